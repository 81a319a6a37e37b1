// One core: the sounding profile, the parcel view and the surface-based, mixed-layer (100 hPa) and
// most-unstable (300 hPa) lifts of the 200-level Weisman-Klemp column. run.sh times MetPy's SB/ML/MU
// CAPE/CIN of the same column in the same run.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "python/sounding_request.hpp"
#include "sounding/bridge.hpp"
#include "soundkit/params/cape.hpp"
#include "soundkit/profile.hpp"
#include "wk82.hpp"

namespace {

namespace cape = soundkit::params::cape;

// Times the rebuild of the profile from raw arrays, the parcel view on top of it and three lifts.
// The column and wind vectors are built before the loop and stay out of the measurement.
void BM_ProfileViewAndThreeLifts(benchmark::State& state) {
  const auto c = soundkit_test::weisman_klemp(200);
  // Constant wind at each level, so this column has no shear.
  const std::vector<double> u(c.p.size(), 10.0), v(c.p.size(), 5.0);
  for (auto _ : state) {
    auto prof = soundkit::profile::Profile::from_uv(c.p, c.z, c.t, c.td, u, v, {}, {});
    const auto view = cape::Profile::create(prof->pres, prof->hght, prof->tmpc, prof->dwpc, prof->sfc_index);
    // The sum gathers CAPE and CIN from the three lifts, so a single DoNotOptimize keeps the work
    // of each one alive.
    double sum = 0.0;
    for (const cape::ParcelKind& kind :
         {cape::ParcelKind{cape::Surface{}}, cape::ParcelKind{cape::MixedLayer{100}},
          cape::ParcelKind{cape::MostUnstable{300}}}) {
      // define_parcel picks the starting parcel of this kind from the view, and parcelx then lifts
      // it through that same view.
      const auto r = cape::parcelx(view, cape::define_parcel(view, kind));
      sum += r.cape + r.cinh;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ProfileViewAndThreeLifts)->Unit(benchmark::kMillisecond);

// The whole analysis of one column: profile, parameter set and six parcel-library runs.
void BM_FromColumn(benchmark::State& state, const char* fixture) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/data/sounding/" + fixture);
  std::stringstream text;
  text << in.rdbuf();
  // Reading and parsing the fixture finish before the loop, so only from_column is timed.
  const auto column = *corvane_python::parse_sounding_column_json(text.str());
  for (auto _ : state) {
    auto sounding = corvane_sounding::bridge::NativeSounding::from_column(column);
    benchmark::DoNotOptimize(sounding->ecape_parcels[0].ecape_jkg);
  }
}
// The last argument reaches the function as its fixture, and gfs_texas becomes part of the
// reported benchmark name.
BENCHMARK_CAPTURE(BM_FromColumn, gfs_texas, "gfs_2p50_32.5N_97.5W.json")->Unit(benchmark::kMillisecond);

// The same analysis as BM_FromColumn on the synthetic 200-level column, which needs no fixture
// file.
void BM_FromColumnWk82(benchmark::State& state) {
  const auto c = soundkit_test::weisman_klemp(200);
  corvane_sounding::bridge::SoundingColumn column;
  for (std::size_t i = 0; i < c.p.size(); ++i) {
    column.pressure_hpa.push_back(c.p[i]);
    column.height_m_msl.push_back(c.z[i]);
    column.temperature_c.push_back(c.t[i]);
    column.dewpoint_c.push_back(c.td[i]);
    // The u wind grows by 1 m/s per km of height, 5 m/s at 5000 m for example, while v stays at 5
    // m/s. That gives this column shear.
    column.u_ms.push_back(c.z[i] / 1000.0);
    column.v_ms.push_back(5.0);
  }
  for (auto _ : state) {
    auto sounding = corvane_sounding::bridge::NativeSounding::from_column(column);
    benchmark::DoNotOptimize(sounding->ecape_parcels[0].ecape_jkg);
  }
}
BENCHMARK(BM_FromColumnWk82)->Unit(benchmark::kMillisecond);

void BM_Wetlift(benchmark::State& state) {
  double t = 20.0;
  for (auto _ : state) {
    // Adding t - t leaves the pressure at 500 for a finite t but makes each call depend on the
    // previous result, so the compiler cannot lift the call out of the loop.
    benchmark::DoNotOptimize(t = cape::wetlift(1000.0, 20.0, 500.0 + (t - t)));
  }
}
BENCHMARK(BM_Wetlift);

}  // namespace

BENCHMARK_MAIN();
