// Direct batch preparation from a loaded set held in memory: one NAM hour (eta.grb of the shared
// test data, 12 recipes on a 93 x 65 grid) and one HRRR dewpoint map (dpt2m.grib2, 1799 x 1059):
//   cold    prepare_direct_batch_from_loaded without the cache (one parse, the batch's fields unpacked)
//   cached  the same with every field in the selected-field cache (no parse)
//   anchor  Grib2File::from_bytes of the file and unpack_message of every field in it (and apart
//           the same plus every field's coordinates, which the extracted fields carry)
// Best of seven each, on one worker thread and on all of them (oneTBB), in one run; prints the
// times and the ratios ours / anchor.
//
//   direct_prepare_bench [testdata folder]

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/settings.hpp"
#include "products/frame/render_settings.hpp"
#include "products/places/render_environment.hpp"
#include "grib/message.hpp"
#include "io/extract.hpp"
#include "grib/unpack.hpp"
#include "products/direct/direct_prepare.hpp"

#include "bench_support.hpp"

namespace {

using corvane_bench::best_of;

namespace fs = std::filesystem;
using namespace corvane_products;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  const char* file;
  corvane_core::ModelId model;
  corvane_core::CycleSpec cycle;
  std::uint16_t forecast_hour;
  std::string product;
  std::vector<std::string> recipes;
};

LoadedBundleSet loaded_set(const Case& c, std::vector<std::uint8_t> bytes) {
  LoadedBundleSet set;
  set.model = c.model;
  set.cycle = c.cycle;
  set.forecast_hour = c.forecast_hour;
  set.source = corvane_core::SourceId::Nomads;
  BundleFetchKey key{set.model, c.cycle, c.forecast_hour, set.source, c.product};
  FetchedBundleBytes fetched;
  fetched.key = key;
  fetched.file.request.request = {set.model, c.cycle, c.forecast_hour, c.product};
  fetched.file.request.source_override = set.source;
  fetched.file.fetched.result = {"https://nomads.ncep.noaa.gov/bench.grib2", std::move(bytes), set.source};
  set.fetched.emplace(key, std::move(fetched));
  return set;
}

}  // namespace

int run_case(const Case& c, const fs::path& data) {
  std::ifstream in(data / "grib2-noaa" / c.file, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    std::fprintf(stderr, "%s not found under %s\n", c.file, data.c_str());
    return 2;
  }
  const LoadedBundleSet set = loaded_set(c, bytes);
  const fs::path root = fs::temp_directory_path() / ("direct_prepare_bench_" + std::to_string(::getpid()));
  direct::DirectBatchRequest request;
  request.render_settings = corvane_products::render_settings_from_environment();
  request.lane_settings = corvane_products::LaneSettings::from(corvane_core::process_settings());
  request.model = c.model;
  request.date_yyyymmdd = c.cycle.date_yyyymmdd;
  request.forecast_hour = c.forecast_hour;
  request.out_dir = root / "out";
  request.cache_root = root / "cache";
  request.recipe_slugs = c.recipes;

  auto warm = direct::prepare_direct_batch_from_loaded(request, set, root / "cache", true);
  if (!warm) {
    std::fprintf(stderr, "%s\n", warm.error().message().c_str());
    return 1;
  }
  const std::size_t fields = warm->fields.size();

  const std::size_t all = static_cast<std::size_t>(tbb::info::default_concurrency());
  for (const std::size_t threads : {std::size_t{1}, all}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const double cold = best_of(7, [&] {
      auto batch = direct::prepare_direct_batch_from_loaded(request, set, root / "cache", false);
      if (!batch || batch->fields.size() != fields) std::abort();
    });
    const double cached = best_of(7, [&] {
      auto batch = direct::prepare_direct_batch_from_loaded(request, set, root / "cache", true);
      if (!batch || batch->fetches[0].extract_cache_misses != 0) std::abort();
    });
    // The extraction alone, as the cold preparation calls it (all the batch's selectors at once).
    std::vector<corvane_core::FieldSelector> selectors;
    for (const auto& [selector, field] : warm->fields) selectors.push_back(selector);
    const double extract = best_of(7, [&] {
      auto out = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
          c.model, bytes, std::nullopt, selectors, std::nullopt, c.forecast_hour);
      if (!out || out->fields.size() != fields) std::abort();
    });
    std::size_t unpacked = 0;
    const double anchor = best_of(7, [&] {
      auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
      if (!file) std::abort();
      unpacked = 0;
      for (const auto& m : file->messages) {
        auto values = fieldcodec::grib2::unpack::unpack_message(m);
        if (!values) std::abort();
        ++unpacked;
      }
    });
    // The same with every message's coordinates, which extracted fields carry.
    const double anchor_coords = best_of(7, [&] {
      auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
      if (!file) std::abort();
      for (const auto& m : file->messages) {
        auto values = fieldcodec::grib2::unpack::unpack_message(m);
        if (!values) std::abort();
        auto coords = fieldcodec::grib2::grid::latlon_grid(m.grid, m.grid.ni, m.grid.nj, values->size());
        if (coords.lat.size() != values->size()) std::abort();
      }
    });
    std::printf("%s, threads %zu: extraction alone %.2f ms\n", c.name, threads, extract * 1e3);
    std::printf(
        "%s, threads %zu: batch of %zu fields: cold %.2f ms, cached %.2f ms; anchor (parse + unpack %zu "
        "fields) %.2f ms, with coordinates %.2f ms; cold/anchor %.2f (%.2f with coordinates), "
        "cached/anchor %.2f\n",
        c.name, threads, fields, cold * 1e3, cached * 1e3, unpacked, anchor * 1e3, anchor_coords * 1e3,
        cold / anchor, cold / anchor_coords, cached / anchor);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

int main(int argc, char** argv) {
  const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path(CORVANE_COLLECTION_DIR);
  const Case cases[] = {
      {"nam 93x65",
       "eta.grb",
       corvane_core::ModelId::Nam,
       {"20041208", 12},
       24,
       "awip12",
       {"2m_temperature", "2m_temperature_10m_winds", "2m_relative_humidity", "mslp_10m_winds",
        "10m_wind_gusts", "500mb_height_winds", "700mb_temperature_height_winds",
        "850mb_temperature_height_winds", "250mb_height_winds", "precipitable_water", "visibility",
        "cloud_cover_levels"}},
      {"hrrr 1799x1059",
       "dpt2m.grib2",
       corvane_core::ModelId::Hrrr,
       {"20260703", 0},
       28,
       "sfc",
       {"2m_dewpoint"}},
  };
  for (const Case& c : cases) {
    if (const int rc = run_case(c, data); rc != 0) return rc;
  }
  return 0;
}
