// The gridded parcel loops (CAPE/CIN, entraining CAPE) ask for Ctrl-C per chunk of columns on the
// thread that runs them and stop part-way when told to: a large grid never runs to its end after
// the user asked to stop.

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "atmomath/thermo.hpp"
#include "calc/ecape.hpp"
#include "calc/severe.hpp"
#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"
#include "sounding_fixtures.hpp"

namespace cc = corvane_calc;
namespace th = atmomath::thermo;

namespace {

// `n` copies of one unstable isobaric column (every 50 hPa above a 975 hPa surface).
struct WideGrid {
  std::size_t nx = 0, ny = 1, nz = 0;
  std::vector<double> levels, t, q, h, u, v, psfc, t2, q2, u10, v10;
  cc::VolumeInputs vol() const { return {levels, t, q, h, u, v, nz}; }
  cc::SurfaceInputs sfc() const { return {psfc, t2, q2, u10, v10}; }
};

WideGrid wide_grid(std::size_t n) {
  WideGrid g;
  g.nx = n;
  const auto s = calc_test::weisman_klemp(0.014, 500.0, 14000.0);
  for (double lev = 950.0; lev >= 150.0; lev -= 50.0) g.levels.push_back(lev * 100.0);
  g.nz = g.levels.size();
  for (std::size_t k = 0; k < g.nz; ++k) {
    const double lev = g.levels[k] / 100.0;
    const auto env = th::get_env_at_pres(s.p, s.t, s.td, lev);
    const double z = th::get_height_at_pres(s.p, s.h, lev);
    const double e = 6.112 * std::exp(17.67 * env.dewpoint / (env.dewpoint + 243.5));
    g.t.insert(g.t.end(), n, env.temperature);
    g.q.insert(g.q.end(), n, 0.622 * e / (lev - e));
    g.h.insert(g.h.end(), n, z - 250.0);
    g.u.insert(g.u.end(), n, 0.004 * z);
    g.v.insert(g.v.end(), n, 0.0);
  }
  g.psfc.assign(n, 97500.0);
  g.t2.assign(n, s.t[0] + 273.15);
  g.q2.assign(n, 0.0135);
  g.u10.assign(n, 1.0);
  g.v10.assign(n, 0.0);
  return g;
}

TEST(GridStopTest, ParcelLoopsAskPerChunkAndStopPartWay) {
  // One thread: every chunk runs on the calling thread, so the asks are the chunks it ran.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const WideGrid g = wide_grid(2048);
  struct Case {
    std::string name;
    std::function<bool()> run;  // true when the fields came back whole
  };
  const std::vector<Case> cases = {
      {"surface-based CAPE/CIN",
       [&] { return cc::severe::compute_cape_cin(g.nx, g.ny, g.vol(), g.sfc(), "sb", std::nullopt).has_value(); }},
      {"mixed-layer CAPE/CIN",
       [&] { return cc::severe::compute_cape_cin(g.nx, g.ny, g.vol(), g.sfc(), "ml", 3000.0).has_value(); }},
      {"entraining CAPE",
       [&] {
         return cc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.vol(), g.sfc(), {})
             .has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t whole_run_asks = 0;
    {
      corvane_test::StopAfter count_only(0);
      EXPECT_TRUE(c.run());
      whole_run_asks = count_only.asks();
    }
    // Asked per chunk, not once for the loop and not per column.
    EXPECT_GT(whole_run_asks, 8u);
    EXPECT_LT(whole_run_asks, g.nx);

    corvane_test::StopAfter stop(3);
    EXPECT_THROW(c.run(), corvane_core::Interrupted);
    // The third ask said stop: no chunk ran after it.
    EXPECT_EQ(stop.asks(), 3u);
    EXPECT_TRUE(corvane_core::interrupt_requested());
  }
}

}  // namespace
