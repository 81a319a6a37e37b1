// A map and a Skew-T of the same point give the same numbers. At grid points of the real GFS 2.5 deg
// analysis (warm and moist, dry, high ground), the derived pass's CAPE, CIN, LCL, lifted index, DCAPE,
// 700-500 hPa lapse rate and 0-6 km shear are compared with the sounding analysis of the column
// built at that point as tools/gribcolumn builds it: the surface (surface pressure, orography, 2 m
// temperature and dewpoint, 10 m wind), then every isobaric level above the ground (dewpoints from the
// decoded mixing ratios, which is what the map's pass reads too).
//
// The two lanes lift their parcels differently (the map on the reference pseudoadiabat with a
// virtual-temperature buoyancy sum over the model levels, the chart on the Wobus adiabat in 1 hPa
// steps), so the CAPE bands below are what those differences amount to on real columns (see the
// table's comment), far inside a factor of two and far from a zero against a large value. DCAPE comes
// from one function on both sides and must be equal.

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "atmomath/thermo.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"
#include "sounding/bridge.hpp"
#include "soundkit/params/cape.hpp"
#include "soundkit/winds.hpp"

namespace {

namespace derived = corvane_products::derived;
using corvane_sounding::bridge::NativeSounding;
using corvane_sounding::bridge::SoundingColumn;

std::vector<std::uint8_t> read_bytes(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/products/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Point {
  const char* what;
  double lat, lon;  // a grid point of the 2.5 deg grid, longitude east in [-180, 180)
};

// Allowed difference of a quantity: max(absolute, relative * |sounding value|).
struct Band {
  double absolute, relative;
};

// The column of grid point j as tools/gribcolumn builds it: the surface (surface pressure, orography,
// 2 m temperature and dewpoint, 10 m wind), then every isobaric level above the ground.
SoundingColumn column_of(const corvane_products::SurfaceFields& surface,
                         const corvane_products::PressureFields& pressure, std::size_t j) {
  namespace thermo = atmomath::thermo;
  const std::size_t n = surface.lat_deg.size();
  const double psfc = surface.psfc_pa[j] / 100.0;
  SoundingColumn c;
  c.pressure_hpa = {psfc};
  c.height_m_msl = {surface.orog_m[j]};
  c.temperature_c = {surface.t2_k[j] - 273.15};
  c.dewpoint_c = {
      std::min(c.temperature_c[0], thermo::dewpoint_from_mixing_ratio(psfc, surface.q2_kgkg[j], 1e-10))};
  c.u_ms = {surface.u10_ms[j]};
  c.v_ms = {surface.v10_ms[j]};
  for (std::size_t k = 0; k < pressure.pressure_levels_hpa.size(); ++k) {
    const double p = pressure.pressure_levels_hpa[k];
    if (!(p < psfc)) continue;
    const std::size_t i = k * n + j;
    const double t = pressure.temperature_c_3d[i];
    c.pressure_hpa.push_back(p);
    c.height_m_msl.push_back(pressure.gh_m_3d[i]);
    c.temperature_c.push_back(t);
    c.dewpoint_c.push_back(
        std::min(t, thermo::dewpoint_from_mixing_ratio(p, pressure.qvapor_kgkg_3d[i], 1e-10)));
    c.u_ms.push_back(pressure.u_ms_3d[i]);
    c.v_ms.push_back(pressure.v_ms_3d[i]);
  }
  c.metadata.station_id = "grid";
  c.metadata.valid_time = "2017-03-22T00:00:00Z";
  return c;
}

class DerivedAgreesWithSounding : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sfc = corvane_products::decode_surface_fields(read_bytes("derived_gfs_2p50_sfc.grib2"));
    ASSERT_TRUE(sfc.has_value());
    auto prs = corvane_products::decode_pressure_with_shape(read_bytes("derived_gfs_2p50_prs.grib2"));
    ASSERT_TRUE(prs.has_value());
    surface_ = new corvane_products::SurfaceFields(std::move(*sfc));
    pressure_ = new corvane_products::PressureFields(std::move(prs->fields));
    using R = derived::DerivedRecipe;
    const std::vector<R> recipes = {R::Sbcape, R::Mlcape,      R::Mucape,          R::Mucin,
                                    R::Dcape,  R::LiftedIndex, R::LapseRate700500, R::BulkShear06km};
    auto fields = derived::compute_derived_fields_generic(*surface_, *pressure_, recipes);
    ASSERT_TRUE(fields.has_value()) << fields.error().message();
    fields_ = new derived::DerivedComputedFields(std::move(*fields));
  }
  static void TearDownTestSuite() {
    delete surface_;
    delete pressure_;
    delete fields_;
  }

  static std::size_t index_of(const Point& p) {
    for (std::size_t k = 0; k < surface_->lat_deg.size(); ++k) {
      const double lon = std::remainder(surface_->lon_deg[k] - p.lon, 360.0);
      if (std::abs(surface_->lat_deg[k] - p.lat) < 0.01 && std::abs(lon) < 0.01) return k;
    }
    return surface_->lat_deg.size();
  }

  static SoundingColumn column_at(std::size_t j) { return column_of(*surface_, *pressure_, j); }

  static inline corvane_products::SurfaceFields* surface_ = nullptr;
  static inline corvane_products::PressureFields* pressure_ = nullptr;
  static inline derived::DerivedComputedFields* fields_ = nullptr;
};

TEST_F(DerivedAgreesWithSounding, AtWarmDryAndHighPoints) {
  const std::vector<Point> points = {
      {"Dallas, warm and moist", 32.5, -97.5},
      {"Gulf coast", 30.0, -92.5},
      {"Oklahoma City", 35.0, -97.5},
      {"Amazon, tropical", -5.0, -60.0},
      {"Sahara, dry", 22.5, 5.0},
      {"Arizona desert", 32.5, -112.5},
      {"Colorado Rockies, high", 40.0, -105.0},
      {"Altiplano, high", -17.5, -67.5},
      {"Tibetan Plateau, high", 32.5, 90.0},
      {"Great Plains, stable", 45.0, -100.0},
  };
  struct Quantity {
    const char* name;
    Band band;
    const derived::OptionalGrid derived::DerivedComputedFields::*field;
    double (*sounding)(const NativeSounding&);
  };
  using F = derived::DerivedComputedFields;
  // Bands from the lanes' rules. SB and MU CAPE: the map sums the buoyancy of the parcel on the
  // reference pseudoadiabat level by level, the chart follows the Wobus adiabat with its own virtual
  // temperature correction; they differ by 5-20 % on these columns. CIN and the lifted index: the same
  // two adiabats over the layer below the LFC and at 500 hPa. The LCL is the same formula (metres of
  // interpolation). DCAPE is the same function on the same levels: equal. The 700-500 hPa lapse rate
  // and the 0-6 km shear follow the same rule on the same levels: only rounding differs.
  // The mixed-layer parcel is defined differently (the map weights each layer between levels alike,
  // the chart takes the pressure-weighted mean), which moves the CAPE of a marginal parcel a lot and
  // its CIN more (-678 against -221 J/kg on the Gulf coast): ML CAPE gets a wide band, ML CIN none.
  // The most-unstable search ranks levels by a different theta-e, so on a flat theta-e profile the
  // two lanes lift from different levels (Rockies: CIN -32 against -107 J/kg).
  const std::vector<Quantity> quantities = {
      {"sbcape", {100.0, 0.25}, &F::sbcape_jkg, [](const NativeSounding& s) { return s.params.sfcpcl.cape; }},
      {"sbcin", {25.0, 0.15}, &F::sbcin_jkg, [](const NativeSounding& s) { return s.params.sfcpcl.cinh; }},
      {"sblcl", {25.0, 0.02}, &F::sblcl_m, [](const NativeSounding& s) { return s.params.sfcpcl.lcl_hght; }},
      {"mlcape", {300.0, 0.3}, &F::mlcape_jkg, [](const NativeSounding& s) { return s.params.mlpcl.cape; }},
      {"mucape", {100.0, 0.25}, &F::mucape_jkg, [](const NativeSounding& s) { return s.params.mupcl.cape; }},
      {"mucin", {80.0, 0.5}, &F::mucin_jkg, [](const NativeSounding& s) { return s.params.mupcl.cinh; }},
      {"lifted_index",
       {1.0, 0.0},
       &F::lifted_index_c,
       [](const NativeSounding& s) { return s.params.sfcpcl.li_500; }},
      {"dcape", {0.0, 0.0}, &F::dcape_jkg, [](const NativeSounding& s) { return s.params.dcape.dcape; }},
      {"lapse_700_500",
       {0.05, 0.0},
       &F::lapse_rate_700_500_cpkm,
       [](const NativeSounding& s) { return s.params.lapse_rate_700_500.value_or(std::nan("")); }},
      {"shear_0_6km_kt",
       {0.01, 0.0},
       &F::shear_06km_kt,
       [](const NativeSounding& s) { return std::hypot(s.params.shear_0_6km.u, s.params.shear_0_6km.v); }},
  };
  for (const Point& point : points) {
    const std::size_t j = index_of(point);
    ASSERT_LT(j, surface_->lat_deg.size()) << point.what;
    auto sounding = NativeSounding::from_column(column_at(j));
    ASSERT_TRUE(sounding.has_value()) << point.what << ": " << sounding.error().message();
    for (const Quantity& q : quantities) {
      const double map = ((*fields_).*q.field)->at(j);
      const double chart = q.sounding(*sounding);
      const std::string where = std::string(point.what) + " " + q.name;
      RecordProperty(std::string(point.what) + "/" + q.name,
                     std::to_string(map) + " vs " + std::to_string(chart));
      if (std::isnan(chart)) {
        EXPECT_TRUE(std::isnan(map)) << where << ": map " << map;
        continue;
      }
      EXPECT_NEAR(map, chart, std::max(q.band.absolute, q.band.relative * std::abs(chart))) << where;
    }
  }
}

// DCAPE where the map and the chart used to part: a column with two candidate source layers whose mean
// theta-e lies within a few hundredths of a kelvin (the chart's 1 hPa samples chose the upper layer,
// the map's layer mean the lower), and three points where the map once drew a hole inside
// 250-950 J/kg neighbours. The chart now prints the map's number, from the same source layer; its
// downdraft path runs from the surface up to the middle of that layer.
TEST_F(DerivedAgreesWithSounding, DowndraftWhereTheLanesParted) {
  const std::vector<Point> points = {
      {"near-tie of two source layers, Morocco", 30.0, -5.0},
      {"former hole, Louisiana coast", 30.0, -92.5},
      {"former hole, off Sinaloa", 22.5, -112.5},
      {"former hole, Baja California", 25.0, -115.0},
  };
  for (const Point& point : points) {
    const std::size_t j = index_of(point);
    ASSERT_LT(j, surface_->lat_deg.size()) << point.what;
    auto sounding = NativeSounding::from_column(column_at(j));
    ASSERT_TRUE(sounding.has_value()) << point.what;
    const auto& downdraft = sounding->params.dcape;
    const double map = fields_->dcape_jkg->at(j);
    RecordProperty(std::string(point.what) + "/dcape",
                   std::to_string(map) + " vs " + std::to_string(downdraft.dcape));
    EXPECT_EQ(map, downdraft.dcape) << point.what;
    EXPECT_GT(map, 150.0) << point.what;
    ASSERT_EQ(downdraft.trace_pres.size(), downdraft.trace_tmpc.size()) << point.what;
    ASSERT_GE(downdraft.trace_pres.size(), 2u) << point.what;
    EXPECT_EQ(downdraft.trace_pres.front(), surface_->psfc_pa[j] / 100.0) << point.what;
    EXPECT_TRUE(std::is_sorted(downdraft.trace_pres.rbegin(), downdraft.trace_pres.rend())) << point.what;
  }
}

}  // namespace

// Every column of the GFS 2.5 deg analysis (10512) and of the NAM 211 12-hour forecast (6045 on its
// Lambert grid, the whole file's isobaric levels and surface fields): the derived pass's SB, ML and
// MU CAPE and CIN, DCAPE, SB LCL and 0-6 km shear against the sounding analysis of the same column
// (the chart's parcel lifts, downdraft and shear, as its parameter set calls them).
struct Dataset {
  const char* name;
  const char* surface;
  const char* pressure;
};

class EveryColumnAgrees : public testing::TestWithParam<Dataset> {};

// The chart's side of one column, and the map's parcel origins for the explanations below.
struct ColumnPair {
  bool refused = false;
  double sbcape, sbcin, sblcl, mlcape, mlcin, mucape, mucin, dcape, shear_kt;
  std::array<double, 3> el_pres, lfc_pres;  // the chart's SB, ML and MU parcels (hPa)
  double chart_ml_t, chart_ml_td, chart_mu_p;
  double map_ml_t, map_ml_td, map_mu_p;
};

ColumnPair pair_at(const corvane_products::SurfaceFields& surface,
                   const corvane_products::PressureFields& pressure, std::size_t j) {
  namespace cape = soundkit::params::cape;
  namespace thermo = atmomath::thermo;
  ColumnPair out;
  const SoundingColumn column = column_of(surface, pressure, j);
  auto prof = corvane_sounding::bridge::to_soundkit_profile(column);
  if (!prof) {
    out.refused = true;
    return out;
  }
  const auto view = cape::Profile::create(prof->pres, prof->hght, prof->tmpc, prof->dwpc, prof->sfc_index);
  const auto sb = cape::parcelx(view, cape::define_parcel(view, cape::Surface{}));
  const auto ml_start = cape::define_parcel(view, cape::MixedLayer{100.0});
  const auto ml = cape::parcelx(view, ml_start);
  const auto mu_start = cape::define_parcel(view, cape::MostUnstable{300.0});
  const auto mu = cape::parcelx(view, mu_start);
  const double psfc = prof->pres[prof->sfc_index];
  const auto shear =
      soundkit::winds::wind_shear(*prof, psfc, prof->pres_at_height(prof->hght[prof->sfc_index] + 6000.0));
  out.sbcape = sb.cape;
  out.sbcin = sb.cinh;
  out.sblcl = sb.lcl_hght;
  out.mlcape = ml.cape;
  out.mlcin = ml.cinh;
  out.mucape = mu.cape;
  out.mucin = mu.cinh;
  out.el_pres = {sb.el_pres, ml.el_pres, mu.el_pres};
  out.lfc_pres = {sb.lfc_pres, ml.lfc_pres, mu.lfc_pres};
  out.dcape = cape::dcape(view).dcape;
  out.shear_kt = shear ? std::hypot(shear->u, shear->v) : std::nan("");
  out.chart_ml_t = ml_start.tmpc;
  out.chart_ml_td = ml_start.dwpc;
  out.chart_mu_p = mu_start.pres;
  // The map's column: the same levels (dewpoints floored and capped at the temperature as its kernel
  // does) with heights above the ground.
  const std::vector<double> P = column.pressure_hpa, T = column.temperature_c, D = column.dewpoint_c;
  const auto map_ml = thermo::get_mixed_layer_parcel(P, T, D, 100.0);
  const auto map_mu = thermo::get_most_unstable_parcel(P, T, D, 300.0);
  out.map_ml_t = map_ml.temperature;
  out.map_ml_td = map_ml.dewpoint;
  out.map_mu_p = map_mu.pressure;
  return out;
}

TEST_P(EveryColumnAgrees, MapAgainstChart) {
  const Dataset& d = GetParam();
  auto sfc = corvane_products::decode_surface_fields(read_bytes(d.surface));
  ASSERT_TRUE(sfc.has_value());
  auto prs = corvane_products::decode_pressure_with_shape(read_bytes(d.pressure));
  ASSERT_TRUE(prs.has_value());
  const auto& surface = *sfc;
  const auto& pressure = prs->fields;
  using R = derived::DerivedRecipe;
  const std::vector<R> recipes = {R::Sbcape, R::Sbcin, R::Sblcl, R::Mlcape,       R::Mlcin,
                                  R::Mucape, R::Mucin, R::Dcape, R::BulkShear06km};
  auto fields = derived::compute_derived_fields_generic(surface, pressure, recipes);
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  const auto& f = *fields;
  const std::size_t n = surface.lat_deg.size();
  std::vector<ColumnPair> chart(n);
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t j) { chart[j] = pair_at(surface, pressure, j); });

  // Categories of difference, each with its reason; a category that is not expected stays 0.
  std::map<std::string, std::size_t> seen;
  std::size_t compared = 0;
  const auto where = [&](std::size_t j) {
    return std::string(d.name) + " " + std::to_string(surface.lat_deg[j]) + "N " +
           std::to_string(surface.lon_deg[j]) + "E";
  };
  for (std::size_t j = 0; j < n; ++j) {
    const ColumnPair& c = chart[j];
    if (c.refused) {
      // The chart refuses a column whose first level above the ground lies lower than the ground
      // (geopotential height under the orography, NAM along steep coasts); the map raises it to 1 m
      // above the level below.
      ++seen["chart refuses: heights fall at the first level"];
      continue;
    }
    ++compared;
    const double map_sbcape = f.sbcape_jkg->at(j), map_mlcape = f.mlcape_jkg->at(j),
                 map_mucape = f.mucape_jkg->at(j);
    // The same LCL formula; only the interpolation of heights (linear in pressure on the map, in
    // ln p on the chart) differs: metres. A saturated surface parcel's LCL falls a hair under the
    // ground: the map holds it at the ground, the chart has no height there.
    if (std::isnan(c.sblcl)) {
      EXPECT_LT(f.sblcl_m->at(j), 1.0) << where(j);
      ++seen["lcl: saturated at the ground"];
    } else {
      EXPECT_NEAR(f.sblcl_m->at(j), c.sblcl, 15.0) << where(j);
    }
    // The same shear rule on the same levels.
    EXPECT_NEAR(f.shear_06km_kt->at(j), c.shear_kt, 0.01) << where(j);
    // DCAPE: one function for both, so one number, near-ties of two source layers included.
    const double map_dcape = f.dcape_jkg->at(j), chart_dcape = c.dcape;
    EXPECT_EQ(map_dcape, chart_dcape) << where(j) << " DCAPE";
    // CAPE: the map lifts on the reference pseudoadiabat and sums level by level, the chart follows
    // the Wobus adiabat with its virtual-temperature correction in 1 hPa steps below the LCL.
    if (std::fabs(map_sbcape - c.sbcape) > std::max(100.0, 0.25 * c.sbcape))
      ++seen["sbcape: outside the adiabat band"];
    // The mixed layers differ: the map weights each layer between levels alike, the chart takes the
    // 1 hPa pressure-weighted mean, which moves a marginal parcel's CAPE a lot.
    if (std::fabs(map_mlcape - c.mlcape) > std::max(300.0, 0.3 * c.mlcape))
      ++seen["mlcape: outside the mixed-layer band"];
    const bool same_mu = std::fabs(c.map_mu_p - c.chart_mu_p) <= 5.0;
    if (same_mu && std::fabs(map_mucape - c.mucape) > std::max(100.0, 0.25 * c.mucape))
      ++seen["mucape: same origin, outside the adiabat band"];
    // Origins more than 5 hPa apart in about half the columns: in stable air theta-e rises with
    // height and the most unstable sample is the top of the 300 hPa window, which the chart places at
    // the surface pressure - 300 on its 1 hPa samples and the map at the highest model level inside it.
    if (!same_mu) ++seen["mu: origins apart"];
    // CIN wherever either side has CAPE. The lanes count it differently in three ways, each explained
    // by the chart's own parcel: the chart adds every negative layer below 500 hPa, so over a shallow
    // parcel (its EL below 500 hPa, most cold-air convection over the oceans) the stable air above the
    // EL is CIN too, and a cap reaching above 500 hPa (its LFC there) counts only in part; and the two
    // lanes start the mixed-layer and the most-unstable parcels differently (see the CAPE checks).
    const std::array<std::array<double, 4>, 3> cins = {{{map_sbcape, c.sbcape, f.sbcin_jkg->at(j), c.sbcin},
                                                        {map_mlcape, c.mlcape, f.mlcin_jkg->at(j), c.mlcin},
                                                        {map_mucape, c.mucape, f.mucin_jkg->at(j), c.mucin}}};
    const bool ml_apart =
        std::fabs(c.map_ml_t - c.chart_ml_t) > 0.1 || std::fabs(c.map_ml_td - c.chart_ml_td) > 0.1;
    for (std::size_t k = 0; k < cins.size(); ++k) {
      const auto& [mc, cc, mi, ci] = cins[k];
      if (!(mc >= 100.0 || cc >= 100.0) || !(std::fabs(mi - ci) > std::max(50.0, 0.5 * std::fabs(ci))))
        continue;
      if (c.el_pres[k] > 500.0) {
        ++seen["cin: chart counts the stable air over a shallow parcel's EL"];
      } else if (c.lfc_pres[k] < 500.0) {
        ++seen["cin: cap above 500 hPa, where the chart counts none"];
      } else if ((k == 1 && ml_apart) || (k == 2 && !same_mu)) {
        ++seen["cin: parcels start apart"];
      } else {
        ++seen["cin: outside the band"];
      }
    }
    // One side below 50 J/kg and the other above 250 is a fault unless explained.
    const auto apart = [](double a, double b) { return (a < 50.0 && b > 250.0) || (b < 50.0 && a > 250.0); };
    EXPECT_FALSE(apart(map_sbcape, c.sbcape))
        << where(j) << " SB CAPE " << map_sbcape << " against " << c.sbcape;
    EXPECT_FALSE(apart(map_dcape, chart_dcape))
        << where(j) << " DCAPE " << map_dcape << " against " << chart_dcape;
    if (apart(map_mlcape, c.mlcape)) {
      // Explained when the two mixed-layer parcels differ by tenths of a kelvin.
      EXPECT_TRUE(ml_apart) << where(j) << " ML CAPE " << map_mlcape << " against " << c.mlcape;
      ++seen["mlcape 50/250: mixed-layer parcels apart"];
    }
    if (apart(map_mucape, c.mucape)) {
      // Explained when the two searches start the parcel at different levels (the map ranks the model
      // levels by the parcel-table theta-e, the chart 1 hPa samples by the wet-bulb potential
      // temperature, so on a flat theta-e profile they part). Both lift an elevated parcel from its
      // origin up.
      EXPECT_FALSE(same_mu) << where(j) << " MU CAPE " << map_mucape << " against " << c.mucape << " from "
                            << c.map_mu_p;
      ++seen["mucape 50/250: origins apart"];
    }
  }
  for (const auto& [what, count] : seen) RecordProperty(what, static_cast<int>(count));
  // Bounds on the explained differences, as fractions of the columns compared.
  const auto share = [&](const char* what) { return double(seen[what]) / double(compared); };
  EXPECT_LT(share("chart refuses: heights fall at the first level"), 0.002);
  EXPECT_LT(share("sbcape: outside the adiabat band"), 0.01);
  EXPECT_LT(share("mlcape: outside the mixed-layer band"), 0.01);
  EXPECT_LT(share("mucape: same origin, outside the adiabat band"), 0.02);
  EXPECT_LT(share("cin: outside the band"), 0.01);
  EXPECT_LT(share("cin: cap above 500 hPa, where the chart counts none"), 0.02);
  EXPECT_LT(share("cin: parcels start apart"), 0.01);
  EXPECT_LT(share("cin: chart counts the stable air over a shallow parcel's EL"), 0.25);
  EXPECT_GT(compared, n - n / 500);
}

INSTANTIATE_TEST_SUITE_P(RealFiles, EveryColumnAgrees,
                         testing::Values(Dataset{"gfs", "derived_gfs_2p50_sfc.grib2",
                                                 "derived_gfs_2p50_prs.grib2"},
                                         Dataset{"nam", "nam_surface.grib2", "nam_211_isobaric.grib2"}),
                         [](const testing::TestParamInfo<Dataset>& i) { return std::string(i.param.name); });
