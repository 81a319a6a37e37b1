// One GFS hour (the shared 2.5 degree analysis, served by the loopback server in place of NOMADS)
// over three domains through the hour runner: ten direct maps per domain at 1400 x 1100, caches
// warm (one untimed cold run first), best of `rounds`, on one core (one domain worker, one render
// thread, a one-thread pool) and on all cores with one and with three domain workers. Prints one
// line per setting, "hour_runner {one_core|all_cores} jobs={} maps={} total_ms={} per_map_ms={}",
// and writes
// the 2 m temperature field it drew (nx, ny, then latitudes, longitudes and values as float32) to
// `field_out` for the anchor script (anchor_maps.py) that run.sh starts in the same run.
//
//   hour_runner_bench [field_out] [rounds=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "core/settings.hpp"
#include "products/frame/render_settings.hpp"
#include "products/places/render_environment.hpp"
#include "corvane_test/loopback_server.hpp"
#include "io/fetch.hpp"
#include "models/recipe.hpp"
#include "models/urls.hpp"
#include "products/lane/lanes.hpp"

namespace {

namespace fs = std::filesystem;
namespace ne = corvane_products::non_ecape;
using corvane_core::ModelId;
using corvane_core::SourceId;
using Clock = std::chrono::steady_clock;

void write_floats(std::ofstream& out, const std::vector<float>& values) {
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path field_out = argc > 1 ? fs::path(argv[1]) : fs::path();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* env = std::getenv("CORVANE_SHARED_TESTDATA");
  const fs::path shared = env ? fs::path(env) : fs::path(CORVANE_COLLECTION_DIR);
  const fs::path gfs = shared / "grib2-noaa" / "gfs.t00z.pgrb2.2p50.f000";
  if (!fs::exists(gfs)) {
    std::fprintf(stderr, "shared test data not found\n");
    return 1;
  }
  const fs::path root =
      fs::temp_directory_path() / ("corvane_hour_runner_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "www");
  corvane_test::LoopbackServer server(root / "www");
  const std::string nomads(corvane_models::endpoint_base(corvane_models::Endpoint::Nomads));
  ::setenv("CORVANE_URL_REWRITE", (nomads + "=" + server.base() + "/nomads").c_str(), 1);
  ::setenv("CORVANE_NOMADS_RATE_STATE", (root / "nomads.state").c_str(), 1);

  const corvane_core::CycleSpec cycle{"20170322", 0};
  const auto urls =
      corvane_models::resolve_urls(corvane_core::ModelRunRequest{ModelId::Gfs, cycle, 0, "pgrb2.0p25"});
  if (!urls) return 1;
  for (const auto& u : *urls) {
    if (u.source != SourceId::Nomads) continue;
    // The URL's path below the endpoint, made relative: it starts with "/", which would replace the
    // folder it is joined to.
    const fs::path target =
        root / "www" / "nomads" / fs::path(u.grib_url.substr(nomads.size())).relative_path();
    fs::create_directories(target.parent_path());
    fs::copy_file(gfs, target);
  }

  ne::NonEcapeMultiDomainRequest r;
  r.render_settings = corvane_products::render_settings_from_environment();
  r.lane_settings = corvane_products::LaneSettings::from(corvane_core::process_settings());
  r.model = ModelId::Gfs;
  r.date_yyyymmdd = cycle.date_yyyymmdd;
  r.cycle_utc = 0;
  r.source = SourceId::Nomads;
  r.domains = {{"conus", -127.0, -66.0, 23.0, 51.5},
               {"europe", -12.0, 35.0, 34.0, 62.0},
               {"australia", 110.0, 156.0, -45.0, -10.0}};
  r.out_dir = root / "maps";
  r.cache_root = root / "cache";
  r.use_cache = true;
  r.direct_recipe_slugs = {"2m_temperature",
                           "2m_temperature_10m_winds",
                           "mslp_10m_winds",
                           "500mb_height_winds",
                           "850mb_temperature_height_winds",
                           "2m_relative_humidity",
                           "2m_dewpoint",
                           "10m_wind_gusts",
                           "700mb_height_winds",
                           "250mb_height_winds"};
  ne::HourRunnerServices services = ne::default_hour_runner_services();

  // Cold run: fills the fetch and decoded-field caches; also tells which recipes this file serves.
  const auto cold_start = Clock::now();
  auto cold = ne::run_model_non_ecape_hour_multi_domain(r, services);
  if (!cold) {
    std::fprintf(stderr, "cold run failed: %s\n", cold.error().message().c_str());
    return 1;
  }
  const auto& first = *cold->domains.front().direct;
  for (const auto& b : first.blockers)
    std::fprintf(stderr, "blocked %s: %s\n", b.recipe_slug.c_str(), b.reason.c_str());
  std::printf("hour_runner cold total_ms=%llu\n",
              static_cast<unsigned long long>(corvane_products::elapsed_ms(cold_start, Clock::now())));

  std::size_t maps = 0;
  for (const auto& d : cold->domains) maps += d.summary.output_count;
  struct Setting {
    std::uint64_t jobs;
    bool one_core;
  };
  // One core (one domain worker, one render thread, a one-thread data-parallel pool) against the
  // single-threaded anchor; then all cores with one and with three domain workers.
  for (const Setting setting : {Setting{1, true}, Setting{1, false}, Setting{3, false}}) {
    const std::uint64_t jobs = setting.jobs;
    r.domain_jobs = jobs;
    std::optional<tbb::global_control> one_thread;
    if (setting.one_core) {
      ::setenv("CORVANE_RENDER_THREADS", "1", 1);
      one_thread.emplace(tbb::global_control::max_allowed_parallelism, 1);
    } else {
      ::unsetenv("CORVANE_RENDER_THREADS");
    }
    std::uint64_t best = UINT64_MAX;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto warm = ne::run_model_non_ecape_hour_multi_domain(r, services);
      const std::uint64_t ms = corvane_products::elapsed_ms(start, Clock::now());
      if (!warm) {
        std::fprintf(stderr, "warm run failed: %s\n", warm.error().message().c_str());
        return 1;
      }
      best = std::min(best, ms);
    }
    std::printf("hour_runner %s jobs=%llu maps=%zu total_ms=%llu per_map_ms=%.1f\n",
                setting.one_core ? "one_core" : "all_cores", static_cast<unsigned long long>(jobs), maps,
                static_cast<unsigned long long>(best), static_cast<double>(best) / static_cast<double>(maps));
  }

  if (!field_out.empty()) {
    // The anchor draws the same grid: the 2 m temperature as the direct lane prepared it.
    corvane_products::PlanLoadOptions options{r.cache_root, true, std::nullopt, {}};
    corvane_products::direct::DirectBatchRequest dr;
    dr.render_settings = r.render_settings;
    dr.lane_settings = r.lane_settings;
    dr.model = r.model;
    dr.date_yyyymmdd = r.date_yyyymmdd;
    dr.recipe_slugs = {"2m_temperature"};
    dr.out_dir = root / "field";
    dr.cache_root = r.cache_root;
    auto groups = corvane_products::direct::plan_direct_fetch_groups(dr);
    if (!groups) return 1;
    auto loaded = corvane_products::load_execution_plan(
        corvane_products::direct::direct_fetch_execution_plan(r.model, cycle, 0, r.source, *groups), options);
    if (!loaded) return 1;
    auto prepared =
        corvane_products::direct::prepare_direct_batch_from_loaded(dr, *loaded, r.cache_root, true);
    if (!prepared) return 1;
    const auto& field = prepared->fields.at(*corvane_models::plot_recipe("2m_temperature")->fill->selector);
    std::ofstream out(field_out, std::ios::binary);
    const std::uint32_t dims[2] = {static_cast<std::uint32_t>(field.grid.nx()),
                                   static_cast<std::uint32_t>(field.grid.ny())};
    out.write(reinterpret_cast<const char*>(dims), sizeof(dims));
    write_floats(out, std::vector<float>(field.grid.lat_deg().begin(), field.grid.lat_deg().end()));
    write_floats(out, std::vector<float>(field.grid.lon_deg().begin(), field.grid.lon_deg().end()));
    write_floats(out, std::vector<float>(field.values.begin(), field.values.end()));
  }
  if (!std::getenv("CORVANE_KEEP_BENCH_MAPS")) fs::remove_all(root);
  return 0;
}
