// One core: the sounding profile, the parcel view and the surface-based, mixed-layer (100 hPa) and
// most-unstable (300 hPa) lifts of the 200-level Weisman-Klemp column. run.sh times MetPy's SB/ML/MU
// CAPE/CIN of the same column in the same run.
#include <benchmark/benchmark.h>

#include "soundkit/params/cape.hpp"
#include "soundkit/profile.hpp"
#include "wk82.hpp"

namespace {

namespace cape = soundkit::params::cape;

void BM_ProfileViewAndThreeLifts(benchmark::State& state) {
  const auto c = soundkit_test::weisman_klemp(200);
  const std::vector<double> u(c.p.size(), 10.0), v(c.p.size(), 5.0);
  for (auto _ : state) {
    auto prof = soundkit::profile::Profile::from_uv(c.p, c.z, c.t, c.td, u, v, {}, {});
    const auto view = cape::Profile::create(prof->pres, prof->hght, prof->tmpc, prof->dwpc, prof->sfc_index);
    double sum = 0.0;
    for (const cape::ParcelKind& kind :
         {cape::ParcelKind{cape::Surface{}}, cape::ParcelKind{cape::MixedLayer{100}},
          cape::ParcelKind{cape::MostUnstable{300}}}) {
      const auto r = cape::parcelx(view, cape::define_parcel(view, kind));
      sum += r.cape + r.cinh;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ProfileViewAndThreeLifts)->Unit(benchmark::kMillisecond);

void BM_Wetlift(benchmark::State& state) {
  double t = 20.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t = cape::wetlift(1000.0, 20.0, 500.0 + (t - t)));
  }
}
BENCHMARK(BM_Wetlift);

}  // namespace

BENCHMARK_MAIN();
