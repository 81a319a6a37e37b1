// Gridded CAPE/CIN (surface-based, mixed-layer, most-unstable) over a HRRR-sized grid of 1799 x 1059
// columns and 40 isobaric levels, and gridded entraining CAPE over a cropped domain, on one worker
// and on the whole pool. Columns are Weisman-Klemp soundings with per-column perturbations, so every
// column does the full parcel work. Counter "cols/s/core" is the per-core rate.
//
// The one-worker runs use a strip of the grid (the full grid would take minutes on one core); the
// all-worker runs use the full grid.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cmath>
#include <memory>
#include <vector>

#include "calc/ecape.hpp"
#include "calc/severe.hpp"
#include "weisman_klemp.hpp"

namespace {

constexpr std::size_t kNx = 1799, kNy = 1059, kNz = 40;

struct Volume {
  std::size_t nx, ny, nz;
  std::vector<double> levels, t, q, h, psfc, t2, q2, wind2d;
};

std::unique_ptr<Volume> make_volume(std::size_t nx, std::size_t ny) {
  static const corvane_bench::WkProfile wk;
  auto v = std::make_unique<Volume>();
  v->nx = nx;
  v->ny = ny;
  v->nz = kNz;
  const std::size_t n = nx * ny;
  for (std::size_t k = 0; k < kNz; ++k) v->levels.push_back((1000.0 - 25.0 * static_cast<double>(k)) * 100.0);
  v->t.resize(n * kNz);
  v->q.resize(n * kNz);
  v->h.resize(n * kNz);
  v->psfc.resize(n);
  v->t2.resize(n);
  v->q2.resize(n);
  v->wind2d.assign(n, 0.0);
  for (std::size_t c = 0; c < n; ++c) {
    // Smooth deterministic perturbations: -3..3 K near the ground, 0.6..1.0 of the moisture.
    const double a =
        std::sin(0.0137 * static_cast<double>(c % nx)) * std::cos(0.0091 * static_cast<double>(c / nx));
    const double dt = 3.0 * a, fq = 0.8 + 0.2 * a;
    v->psfc[c] = 101000.0;
    for (std::size_t k = 0; k < kNz; ++k) {
      double tt, ww, zz;
      wk.at(v->levels[k] / 100.0, tt, ww, zz);
      const std::size_t idx = c + k * n;
      v->t[idx] = tt + dt * std::exp(-zz / 1500.0);
      v->q[idx] = ww * fq;
      v->h[idx] = zz + 85.0;
    }
    v->t2[c] = v->t[c] + 273.15 + 0.8;
    v->q2[c] = v->q[c];
  }
  return v;
}

const Volume& full_grid() {
  static const auto v = make_volume(kNx, kNy);
  return *v;
}
const Volume& strip() {
  static const auto v = make_volume(kNx, 8);
  return *v;
}

void run_cape(benchmark::State& state, const char* parcel) {
  const bool one = state.range(0) == 1;
  const Volume& v = one ? strip() : full_grid();
  const std::size_t workers = one ? 1 : tbb::info::default_concurrency();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  // The winds are length-checked only; any volume of the right length serves.
  corvane_calc::VolumeInputs vol{v.levels, v.t, v.q, v.h, v.t, v.t, v.nz};
  corvane_calc::SurfaceInputs sfc{v.psfc, v.t2, v.q2, v.wind2d, v.wind2d};
  const std::size_t n = v.nx * v.ny;
  double cape_sum = 0.0;
  for (auto _ : state) {
    auto r = corvane_calc::severe::compute_cape_cin(v.nx, v.ny, vol, sfc, parcel, std::nullopt);
    cape_sum += r->cape[n / 2];
    benchmark::DoNotOptimize(r);
  }
  state.counters["cols/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cols/s/core"] = benchmark::Counter(static_cast<double>(n) / static_cast<double>(workers),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["cape_mid"] = cape_sum / static_cast<double>(state.iterations());
}

void BM_CapeSB(benchmark::State& s) {
  run_cape(s, "sb");
}
void BM_CapeML(benchmark::State& s) {
  run_cape(s, "ml");
}
void BM_CapeMU(benchmark::State& s) {
  run_cape(s, "mu");
}
BENCHMARK(BM_CapeSB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CapeML)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CapeMU)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Entraining CAPE (three kinds, two ascents each) over a 120 x 100 crop on the whole pool (argument
// 0), and over a 120 x 10 strip of it on one worker (argument 1).
void BM_EcapeCrop(benchmark::State& state) {
  const bool one = state.range(0) == 1;
  static const auto crop = make_volume(120, 100);
  static const auto strip = make_volume(120, 10);
  const Volume& v = one ? *strip : *crop;
  const std::size_t workers = one ? 1 : tbb::info::default_concurrency();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  std::vector<double> u(v.t.size()), vv(v.t.size(), 0.0);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = 0.004 * v.h[i];
  corvane_calc::VolumeInputs vol{v.levels, v.t, v.q, v.h, u, vv, v.nz};
  corvane_calc::SurfaceInputs sfc{v.psfc, v.t2, v.q2, v.wind2d, v.wind2d};
  const std::size_t n = v.nx * v.ny;
  std::size_t failures = 0;
  for (auto _ : state) {
    auto r =
        corvane_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(v.nx, v.ny, vol, sfc, {});
    failures = r->total_failure_count();
    benchmark::DoNotOptimize(r);
  }
  state.counters["cols/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cols/s/core"] = benchmark::Counter(static_cast<double>(n) / static_cast<double>(workers),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_EcapeCrop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
