// One core: the chart panels of the GFS column fixture, the Skew-T at 1680 x 1120 (its own parcel
// analysis included), the hodograph at 720 x 600 (data and drawing) and the storm slinky at 720 x 520.
// run.sh draws MetPy's SkewT and Hodograph of the same column with matplotlib at the same pixel sizes
// in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "python/sounding_request.hpp"
#include "sounding/bridge.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/hodograph.hpp"
#include "soundkit/render/panels.hpp"
#include "soundkit/render/skewt.hpp"

namespace {

namespace sk = soundkit::render;

const soundkit::profile::Profile& gfs_profile() {
  static const soundkit::profile::Profile prof = [] {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/data/sounding/gfs_2p50_32.5N_97.5W.json");
    std::stringstream text;
    text << in.rdbuf();
    auto column = corvane_python::parse_sounding_column_json(text.str());
    return corvane_sounding::bridge::NativeSounding::from_column(*column)->profile;
  }();
  return prof;
}

void BM_RenderSkewT(benchmark::State& state) {
  const auto& prof = gfs_profile();
  (void)sk::canvas::TEXT_FONT();
  for (auto _ : state) {
    auto pixels = sk::skewt::render_skewt(prof, 1680, 1120);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_RenderSkewT)->Unit(benchmark::kMillisecond);

void BM_Hodograph(benchmark::State& state) {
  const auto& prof = gfs_profile();
  for (auto _ : state) {
    auto data = sk::hodograph::hodograph_data_from_profile(prof);
    auto c = sk::canvas::Canvas::create(720, 600);
    sk::hodograph::draw_hodograph(c, *data, 0, 0, 720, 600);
    benchmark::DoNotOptimize(c.pixels().data());
  }
}
BENCHMARK(BM_Hodograph)->Unit(benchmark::kMillisecond);

void BM_Slinky(benchmark::State& state) {
  const auto& prof = gfs_profile();
  const auto sp = sk::skewt::compute_skewt_params(prof, sk::skewt::parcel_view(prof));
  std::vector<sk::panels::SlinkyPoint> points;
  for (double p : sp.sb_parcel->trace_pres) {
    const double h = prof.interp_by_pressure(prof.hght, p) - prof.hght[prof.sfc_index];
    const double u = prof.interp_by_pressure(prof.u, p), v = prof.interp_by_pressure(prof.v, p);
    if (std::isfinite(h) && h >= 0 && std::isfinite(u) && std::isfinite(v)) {
      points.push_back({h, u - sp.bunkers_right.first, v - sp.bunkers_right.second});
    }
  }
  for (auto _ : state) {
    auto c = sk::canvas::Canvas::create(720, 520);
    sk::panels::draw_storm_slinky(c, points, std::nullopt, 0, 0, 720, 520);
    benchmark::DoNotOptimize(c.pixels().data());
  }
}
BENCHMARK(BM_Slinky)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
