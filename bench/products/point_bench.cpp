// Point sampling speed on the HRRR CONUS grid (1799 x 1059): the nearest-cell search for 200
// points over the whole grid, and 10,000 samples from a grid store warmed for a CONUS box, one
// core. The grid's coordinates are written to OUT_DIR (lat.f64, lon.f64) so that numpy_nearest.py
// can time numpy's vectorised argmin of the same distance as the anchor.
//
//   point_bench HRRR_DPT2M_GRIB2 OUT_DIR
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "io/cached_fetch.hpp"
#include "io/extract.hpp"
#include "products/point_timeseries/grid_store.hpp"
#include "products/point_timeseries/sampling.hpp"
#include "products/point_timeseries/variables.hpp"

namespace pt = corvane_products::point_timeseries;
using Clock = std::chrono::steady_clock;

// Runs in three stages on one decoded grid: dump its coordinates, time the bare nearest-cell
// search, then build a store from a seeded cache and time sampling from it. Returns 2 on missing
// arguments and 1 when extraction, seeding or the store build fails.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: point_bench HRRR_DPT2M_GRIB2 OUT_DIR\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const corvane_core::FieldSelector td{corvane_core::CanonicalField::Dewpoint,
                                       corvane_core::VerticalSelector::height_above_ground_meters(2),
                                       {}};
  auto r = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      corvane_core::ModelId::Hrrr, bytes, std::nullopt, std::vector{td}, std::nullopt, std::nullopt);
  if (!r || r->fields.empty()) return 1;
  // A reference into r, which therefore has to live until the final print.
  const auto& grid = r->fields[0].grid;
  const std::filesystem::path out = argv[2];
  std::filesystem::create_directories(out);
  for (const auto& [name, arr] :
       {std::pair{"lat.f64", &grid.lat_deg()}, std::pair{"lon.f64", &grid.lon_deg()}}) {
    // Widened to double to match the .f64 names. The files are headerless and in native byte
    // order: 1799 x 1059 values take 15,241,128 bytes each.
    std::vector<double> d(arr->begin(), arr->end());
    std::ofstream(out / name, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size() * 8);
  }

  // The fixed seed repeats the same points on every run. The ranges stay one degree inside the
  // store's bounds below, so samples keep clear of the box edge.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> lat(25, 49), lon(-124, -67);
  constexpr int kNearest = 200;
  auto t0 = Clock::now();
  // Collects something from every result and is used in the final print, so the optimiser cannot
  // drop the timed calls.
  std::size_t sink = 0;
  for (int k = 0; k < kNearest; ++k) {
    const double la = lat(rng), lo = lon(rng);
    // The longitude scale depends on the point's latitude, so it is computed for each point and
    // counts in the time.
    sink += pt::nearest_grid_point(grid, la, lo, pt::longitude_scale(la))->index;
  }
  const double nearest_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kNearest;

  // A store over the CONUS box from a cache seeded with this file as the HRRR surface fetch.
  const auto root =
      std::filesystem::temp_directory_path() / ("corvane_point_bench_" + std::to_string(::getpid()));
  // Model, date, cycle, hour and source are repeated in sreq below. Change them together, or the
  // store build will not be asking for the seeded record.
  corvane_io::FetchRequest req{
      corvane_core::ModelRunRequest{corvane_core::ModelId::Hrrr, corvane_core::CycleSpec{"20240501", 12}, 0,
                                    "sfc"},
      corvane_core::SourceId::Nomads,
      {},
      std::nullopt};
  for (auto p : pt::hrrr_surface_patterns()) req.variable_patterns.emplace_back(p);
  if (!corvane_io::cache::store_cached_fetch(root, req, {"seeded", bytes, corvane_core::SourceId::Nomads}))
    return 1;
  pt::PointTimeseriesGridStoreRequest sreq;
  sreq.model = corvane_core::ModelId::Hrrr;
  sreq.date_yyyymmdd = "20240501";
  sreq.cycle_utc = 12;
  sreq.source = corvane_core::SourceId::Nomads;
  // West, east, south, north, in degrees.
  sreq.bounds = {-125, -66, 24, 50};
  sreq.forecast_hours = {0};
  sreq.variables = {"td2m"};
  sreq.cache_dir = root;
  auto store = pt::build_point_timeseries_grid_store(sreq);
  // Removed before the result is checked, so a failed build leaves no folder behind either. The
  // samples below then cannot be reading from these files.
  std::filesystem::remove_all(root);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  constexpr int kSamples = 10000;
  t0 = Clock::now();
  for (int k = 0; k < kSamples; ++k) {
    // The one-element hour list is built anew for each sample and is part of the measured time.
    auto s = pt::sample_point_timeseries_grid_store(store->first, corvane_core::PointSampleMethod::Nearest,
                                                    std::vector<std::uint16_t>{0}, lat(rng), lon(rng));
    sink += s->hours.size();
  }
  const double store_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Seconds become milliseconds per sample: 0.5 s for 10,000 samples prints as 0.050 ms each.
  std::printf(
      "nearest cell over %zu cells: %.2f ms per point | store of %zu cells: %d samples in %.2f s (%.3f ms "
      "each)%s\n",
      grid.len(), nearest_ms, store->second.grid_points, kSamples, store_s, store_s * 1e3 / kSamples,
      sink == 0 ? " " : "");
  return 0;
}
