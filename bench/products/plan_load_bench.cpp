// Plan loading over loopback: load_execution_plan of the GFS 2.5 degree file served as NOMADS
// f000 (surface and pressure bundles, no cache) against the anchor `curl` of the same URL plus the
// two bundle decodes of its bytes. Best of five; prints both times, the ratio (ours / anchor) and
// the process's peak resident memory.
//
//   plan_load_bench [testdata folder]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/loopback_server.hpp"
#include "io/fetch.hpp"
#include "models/urls.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/runtime/plan_load.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"

#include "bench_support.hpp"

namespace {

using corvane_bench::best_of;
using corvane_bench::read_bytes;

namespace fs = std::filesystem;
using namespace corvane_products;
using Clock = std::chrono::steady_clock;

}  // namespace

// Sets up a private www folder and loopback server, puts the GFS bytes where the rewritten NOMADS
// URL will look, then times the two paths one after the other. Any failure during setup returns 1,
// while a failure inside a timed run aborts, so a broken run cannot yield a time.
int main(int argc, char** argv) {
  const fs::path data = (argc > 1 ? fs::path(argv[1]) : fs::path(CORVANE_COLLECTION_DIR)) / "grib2-noaa";
  const auto gfs = read_bytes(data / "gfs.t00z.pgrb2.2p50.f000");
  if (gfs.empty()) return 1;
  corvane_test::TempDir dir;
  corvane_test::LoopbackServer server(dir / "www");
  const std::string nomads_base(corvane_models::endpoint_base(corvane_models::Endpoint::Nomads));
  // The value maps the real NOMADS base to the loopback base plus /nomads. The served URL and the
  // file path below apply the same mapping by hand, so all three have to change together.
  corvane_test::ScopedEnv rewrite("CORVANE_URL_REWRITE", nomads_base + "=" + server.base() + "/nomads");
  corvane_test::ScopedEnv interval("CORVANE_NOMADS_MIN_INTERVAL_MS", "1");
  corvane_test::ScopedEnv state("CORVANE_NOMADS_RATE_STATE", (dir / "nomads.state").string());

  const CycleSpec cycle{"20240301", 0};
  // The product name only shapes the URL. The bytes written at that path are those of the 2.5
  // degree file.
  const corvane_core::ModelRunRequest run{ModelId::Gfs, cycle, 0, "pgrb2.0p25"};
  std::string url;
  const auto urls = corvane_models::resolve_urls(run);
  if (!urls) return 1;
  for (const auto& u : *urls) {
    if (u.source == SourceId::Nomads) url = u.grib_url;
  }
  if (url.empty()) return 1;
  // The prefix is cut by length, so the URL has to begin with nomads_base: base + "/x" becomes the
  // loopback base + "/nomads/x".
  const std::string served = server.base() + "/nomads" + url.substr(nomads_base.size());
  // "nomads" has no leading slash here, because an absolute right-hand side would replace dir/www
  // in the path join.
  const fs::path file = dir / "www" / ("nomads" + url.substr(nomads_base.size()));
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the first request.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(gfs.data()), gfs.size());

  const auto context = corvane_io::FetchContext::make_default([](std::string_view) {});
  // The fetch callback holds context by reference, so context has to outlive every load made with
  // these options.
  PlanLoadOptions options{dir / "cache", false, std::nullopt,
                          [&](const corvane_io::FetchRequest& r, const fs::path& root, bool cache) {
                            return corvane_io::fetch_bytes_with_cache(context, r, root, cache);
                          }};
  const double ours = best_of(5, [&] {
    // build() consumes the builder, so each run makes a new one and plan building counts in our
    // time.
    ExecutionPlanBuilder b(ModelId::Gfs, cycle, 0, SourceId::Nomads);
    b.require_with_logical_family({std::nullopt, 0, CanonicalBundleDescriptor::SurfaceAnalysis},
                                  std::nullopt);
    b.require_with_logical_family({std::nullopt, 0, CanonicalBundleDescriptor::PressureAnalysis},
                                  std::nullopt);
    auto set = load_execution_plan(std::move(b).build(), options);
    if (!set || set->surface.size() != 1 || set->pressure.size() != 1) std::abort();
  });
  const fs::path copy = dir / "curl.grib2";
  // --noproxy '*' keeps a proxy set in the environment from standing between curl and the loopback
  // server.
  const std::string command = "curl -s --noproxy '*' -o '" + copy.string() + "' '" + served + "'";
  const double anchor = best_of(5, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
    const auto bytes = read_bytes(copy);
    if (!decode_surface_fields(bytes) || !decode_pressure_with_shape(bytes)) std::abort();
  });
  std::printf(
      "load_execution_plan (nomads, no cache) ours %.3f s  anchor curl + decode %.3f s  ratio %.2f  "
      "peak RSS %.0f MiB\n",
      ours, anchor, ours / anchor, corvane_bench::peak_rss_mb());
  return 0;
}
