// Real columns (crops of a GFS 2.5-degree analysis and a NAM grid-211 forecast, see
// tests/data/calc/make_reference.py) against an independent numpy computation from textbook formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "atmomath/thermo.hpp"
#include "sounding_fixtures.hpp"

namespace th = atmomath::thermo;

namespace {

struct Column {
  std::vector<double> p, t, td, h;
  double psfc, t2, td2;
};

// The column above ground, as the oracle sees it: levels at or below the surface pressure dropped.
Column above_ground(const nlohmann::json& c, std::size_t pt) {
  const std::size_t n = c["nx"].get<std::size_t>() * c["ny"].get<std::size_t>();
  Column col;
  col.psfc = c["psfc_pa"][pt].get<double>() / 100.0;
  col.t2 = c["t2_k"][pt].get<double>() - 273.15;
  col.td2 =
      th::dewpoint_from_mixing_ratio(col.psfc, c["q2_kgkg"][pt].get<double>(), th::kCapeMixingRatioFloor);
  const auto& levels = c["levels_hpa"];
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const double p = levels[k].get<double>();
    if (p >= col.psfc) continue;
    col.p.push_back(p);
    col.t.push_back(c["temperature_c"][k * n + pt].get<double>());
    col.td.push_back(th::dewpoint_from_mixing_ratio(p, c["qvapor_kgkg"][k * n + pt].get<double>(),
                                                    th::kCapeMixingRatioFloor));
    col.h.push_back(c["height_agl_m"][k * n + pt].get<double>());
  }
  return col;
}

}  // namespace

// Tolerances: CAPE within 12 % + 60 J/kg, CIN within 25 % + 30 J/kg, LCL height within 60 m + 3 %. The
// library's LFC search follows the parcel-table adiabat while its integral and the oracle follow the
// reference pseudoadiabat, and the oracle's LCL is Bolton's. The most-unstable parcel is compared
// only where both pick the same level (the theta-e formulas differ, so near-ties may split); both
// follow an elevated parcel from its origin up.
class RealColumnsTest : public testing::TestWithParam<const char*> {};

TEST_P(RealColumnsTest, AgreesWithNumpyOracle) {
  const std::string name = GetParam();
  const auto cols = calc_test::load_json(name + "_columns.json");
  const auto ref = calc_test::load_json(name + "_reference.json");
  const int npts = static_cast<int>(ref["columns"].size());
  int compared = 0, with_cape = 0, mu_split = 0, mu_elevated = 0, marginal = 0, layer_split = 0;
  for (const auto& rec : ref["columns"]) {
    const std::size_t pt = rec["point"].get<std::size_t>();
    const Column c = above_ground(cols, pt);
    std::vector<double> P = {c.psfc}, T = {c.t2}, D = {std::min(c.t2, c.td2)};
    P.insert(P.end(), c.p.begin(), c.p.end());
    T.insert(T.end(), c.t.begin(), c.t.end());
    for (std::size_t k = 0; k < c.td.size(); ++k) D.push_back(std::min(c.td[k], c.t[k]));
    const double mu_origin = th::get_most_unstable_parcel(P, T, D, 300.0).pressure;
    for (const char* kind : {"sb", "ml", "mu"}) {
      const auto& o = rec[kind];
      const bool mu = std::string_view(kind) == "mu";
      if (mu && std::fabs(o["origin_hpa"].get<double>() - mu_origin) > 1e-6) {
        ++mu_split;
        continue;
      }
      mu_elevated += mu && mu_origin != c.psfc;
      const auto r =
          th::cape_cin_core(c.p, c.t, c.td, c.psfc, c.t2, c.td2, 100.0, 300.0, c.h, kind, std::nullopt);
      const double cape = o["cape"].get<double>();
      if (std::isnan(r.lfc_m)) {
        // No LFC on the parcel-table adiabat, which runs a few tenths of a kelvin colder than the
        // reference pseudoadiabat: only a marginal positive area may be missed that way.
        EXPECT_EQ(r.cape, 0.0);
        EXPECT_LT(cape, 100.0) << "point " << pt << " " << kind;
        marginal += cape > 10.0;
      } else if (std::fabs(r.cape - cape) > 0.12 * cape + 60.0 ||
                 (cape >= 100.0 && std::fabs(r.cin - o["cin"].get<double>()) >
                                       0.25 * std::fabs(o["cin"].get<double>()) + 30.0)) {
        // A level within a few hundredths of a kelvin of neutral, buoyant on one of the parcel-table
        // and reference adiabats and not on the other, below the main buoyant layer: the first
        // buoyant layer, where CAPE starts and CIN ends, is not the same one on both. Then, and only
        // then, the LFCs lie far apart.
        EXPECT_TRUE(!o["lfc_m"].is_null() && std::fabs(r.lfc_m - o["lfc_m"].get<double>()) > 1000.0)
            << "point " << pt << " " << kind << ": CAPE " << r.cape << " against " << cape << ", CIN "
            << r.cin << " against " << o["cin"].get<double>();
        ++layer_split;
        continue;
      }
      // CIN is compared where there is real CAPE: on a marginal sliver the two parcel models may
      // find their last rise at different levels, and without an LFC the library reports no CIN.
      if (cape >= 100.0) {
        EXPECT_FALSE(std::isnan(r.lfc_m)) << "point " << pt << " " << kind;
        const double cin = o["cin"].get<double>();
        EXPECT_NEAR(r.cin, cin, 0.25 * std::fabs(cin) + 30.0) << "point " << pt << " " << kind;
      }
      const double lcl = o["lcl_m"].get<double>();
      // (Bolton's fit and the parcel table part ways for very dry parcels whose LCL is far aloft.)
      if (lcl < 6000.0) {
        EXPECT_NEAR(r.lcl_m, lcl, 60.0 + 0.03 * lcl) << "point " << pt << " " << kind;
      }
      ++compared;
      with_cape += cape > 100.0;
    }
  }
  RecordProperty("compared", compared);
  RecordProperty("mu_split", mu_split);
  RecordProperty("mu_elevated", mu_elevated);
  RecordProperty("marginal", marginal);
  RecordProperty("layer_split", layer_split);
  EXPECT_LT(mu_split, npts / 4);
  EXPECT_LT(marginal, npts / 6);
  EXPECT_LE(layer_split, npts / 50);
  EXPECT_GT(compared, 3 * npts - npts / 4);
  EXPECT_GT(mu_elevated, 0);  // the crops hold elevated most-unstable parcels, and they are compared
  EXPECT_GT(with_cape, 10);   // the crop holds real convective columns, not only stable ones
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealColumnsTest, testing::Values("gfs", "nam"));

// Elevated most-unstable parcels (850 and 800 hPa) over a cold, saturated surface layer under an
// inversion, NAM January warm advection over northern Mexico: on its own path the parcel is nowhere
// buoyant (the oracle and MetPy find 0). Its dry adiabat extended down to the ground would be warmer
// than the cold layer and once counted that layer as CAPE (714 and 1198 J/kg): the parcel's CAPE starts
// at its own level, and without a free level it has no CIN and no LFC either.
TEST(RealColumnsTest, ElevatedParcelStartsAtItsOrigin) {
  const auto cols = calc_test::load_json("nam_columns.json");
  for (std::size_t pt : {34u, 57u}) {
    const Column c = above_ground(cols, pt);
    const auto r =
        th::cape_cin_core(c.p, c.t, c.td, c.psfc, c.t2, c.td2, 100.0, 300.0, c.h, "mu", std::nullopt);
    EXPECT_EQ(r.cape, 0.0) << pt;
    EXPECT_EQ(r.cin, 0.0) << pt;
    EXPECT_TRUE(std::isnan(r.lfc_m)) << pt;
  }
}
