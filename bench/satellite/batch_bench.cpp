// satellite_batch_bench MODE THREADS OUT CACHE [REPORT]: one timed satellite batch on a pool of THREADS
// workers (0: all cores) against the loopback store named by CORVANE_URL_REWRITE.
//   run     a cached rerun of the default mesoscale request (23 products, 1400 x 1100) into OUT;
//           prints the wall seconds, then the report's discovery, download, GLM, render and total ms
//   anchor  render_product for the same scan and products, one after another, from the cached
//           channel files that REPORT (a run's report) names; prints the wall seconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "products/places/render_environment.hpp"
#include "products/satellite/batch.hpp"
#include "products/satellite/render_product.hpp"

namespace {

namespace batch = corvane_products::satellite::batch;
namespace goes = corvane_products::satellite::goes;

// Both modes start from this one request, so a run and its anchor draw the same products over the
// same domain. Fields not assigned here, such as the width, height and PNG compression that anchor
// copies later, keep the struct's own defaults.
batch::GoesSatelliteBatchRequest default_request(const std::string& out, const std::string& cache) {
  batch::GoesSatelliteBatchRequest r;
  r.render_settings = corvane_products::render_settings_from_environment();
  r.satellite = "goes16";
  r.sector = "meso1";
  r.products = batch::default_satellite_products();
  r.domain = "goes_mesoscale_1";
  r.domain_label = "Goes Mesoscale 1";
  // Set together with auto_bounds below; anchor copies the pair, so change both or neither.
  r.bounds = batch::kAutoSectorBounds;
  r.auto_bounds = true;
  r.out_dir = out;
  r.cache_dir = cache;
  // Zero sleep and zero retries keep waiting out of the measured wall time.
  r.retry_sleep_ms = 0;
  r.discovery_retries = 0;
  r.scan_lookback_hours = 1;
  return r;
}

// "YYYY-mm-ddTHH:MM:SS[.fff]Z" of a report.
goes::UtcTime parse_time(const std::string& text) {
  // Fields that sscanf does not reach stay zero.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  // The %lf takes the seconds with or without a fraction, so "07Z" and "07.5Z" both parse.
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lfZ", &y, &mo, &d, &h, &mi, &s);
  using namespace std::chrono;
  // The cast truncates, so adding 0.5 first rounds to the nearest nanosecond: 12.3 s gives
  // 12300000000 even if the product lands just below it.
  return sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + nanoseconds(static_cast<long long>(s * 1e9 + 0.5));
}

}  // namespace

// Exits with 2 for bad arguments, 1 when the batch or a product fails, and 0 once the times are
// printed.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: satellite_batch_bench run|anchor THREADS OUT CACHE [REPORT]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const int threads = std::atoi(argv[2]);
  // The limit holds only while this object lives, so it stays in scope to the end of main. Text
  // that atoi cannot read gives 0, which means all cores.
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                           threads > 0 ? static_cast<std::size_t>(threads)
                                       : static_cast<std::size_t>(tbb::info::default_concurrency()));
  const batch::GoesSatelliteBatchRequest request = default_request(argv[3], argv[4]);
  if (mode == "run") {
    const auto t0 = std::chrono::steady_clock::now();
    auto report = batch::run_goes_satellite_batch(request);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The comma operator prints the message first and then makes 1 the return value; the later
    // error returns work the same way.
    if (!report) return std::cerr << report.error().message << '\n', 1;
    const auto& t = report->timing;
    std::cout << fmt::format("{:.5f} {} {} {} {} {}\n", s, t.discovery_ms, t.abi_download_ms, t.glm_download_ms,
                             t.render_ms, t.total_ms);
    return 0;
  }
  // An unknown mode ends here too.
  if (mode != "anchor" || argc < 6) return std::cerr << "anchor needs the report of a run\n", 2;
  std::ifstream in(argv[5]);
  const auto doc = nlohmann::json::parse(in);
  std::map<std::uint8_t, batch::ChannelFile> files;
  // JSON object keys are strings, so a channel "13" becomes the number 13 that indexes the map.
  for (const auto& [channel, source] : doc.at("channel_files").items())
    files.emplace(static_cast<std::uint8_t>(std::stoi(channel)),
                  batch::ChannelFile{source.at("key").get<std::string>(), source.at("local_path").get<std::string>()});
  const goes::UtcTime start = parse_time(doc.at("scan_time_utc").get<std::string>());
  std::optional<std::filesystem::path> glm;
  // This path is spelled out for goes16 and must agree with the satellite in default_request and
  // the G16 parsed below. CACHE has to be the one the run used.
  const auto glm_dir = std::filesystem::path(argv[4]) / "satellite" / "noaa-goes16" / "GLM-L2-LCFA" / "latest";
  // With no GLM keys in the report, glm stays empty and no directory is passed on.
  if (!doc.at("glm_source_keys").empty()) glm = glm_dir;
  batch::ProductRenderSettings settings;
  settings.render_settings = request.render_settings;
  settings.domain = request.domain;
  settings.domain_label = request.domain_label;
  settings.bounds = request.bounds;
  settings.auto_bounds = request.auto_bounds;
  settings.width = request.width;
  settings.height = request.height;
  settings.glm_max_age_min = request.glm_max_age_min;
  settings.png_compression = request.png_compression;
  // A subfolder of its own keeps these images from overwriting those of a run into the same OUT.
  const std::filesystem::path out = std::filesystem::path(argv[3]) / "anchor";
  std::filesystem::create_directories(out);
  const auto satellite = goes::GoesSatellite::parse("G16");
  // The clock starts after the report is read and the folder made, so only the product loop
  // counts. Products go one at a time, so any parallel work comes from inside a single
  // render_product call.
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& name : request.products) {
    auto product = batch::GoesSatelliteProduct::parse(name);
    if (!product) return std::cerr << product.error().message << '\n', 1;
    auto artifact = batch::render_product(*product, settings, out, files, glm, satellite, start);
    if (!artifact) return std::cerr << artifact.error().message << '\n', 1;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << fmt::format("{:.5f}\n", s);
  return 0;
}
