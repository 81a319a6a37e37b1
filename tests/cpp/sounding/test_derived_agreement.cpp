// A map and a Skew-T of the same point give the same numbers. At grid points of the real GFS 2.5 deg
// analysis (warm and moist, dry, high ground), the derived pass's CAPE, CIN, LCL, lifted index, DCAPE,
// 700-500 hPa lapse rate and 0-6 km shear are compared with the sounding analysis of the column
// built at that point as tools/gribcolumn builds it: the surface (surface pressure, orography, 2 m
// temperature and dewpoint, 10 m wind), then every isobaric level above the ground (dewpoints from the
// decoded mixing ratios, which is what the map's pass reads too).
//
// The two lanes integrate differently (the map lifts its parcels on the reference pseudoadiabat with
// a virtual-temperature buoyancy sum over the model levels, the chart on the Wobus adiabat in 1 hPa
// steps; the map's DCAPE averages theta-e by trapezoids between the levels, the chart in 1 hPa
// samples), so the bands below are what those differences amount to on real columns (see the table's
// comment), far inside a factor of two and far from a zero against a large value.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atmomath/thermo.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"
#include "sounding/bridge.hpp"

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
    const std::vector<R> recipes = {R::Sbcape, R::Mlcape, R::Mucape, R::Mucin,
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

  static SoundingColumn column_at(std::size_t j) {
    namespace thermo = atmomath::thermo;
    const std::size_t n = surface_->lat_deg.size();
    const double psfc = surface_->psfc_pa[j] / 100.0;
    SoundingColumn c;
    c.pressure_hpa = {psfc};
    c.height_m_msl = {surface_->orog_m[j]};
    c.temperature_c = {surface_->t2_k[j] - 273.15};
    c.dewpoint_c = {std::min(c.temperature_c[0], thermo::dewpoint_from_mixing_ratio(psfc, surface_->q2_kgkg[j], 1e-10))};
    c.u_ms = {surface_->u10_ms[j]};
    c.v_ms = {surface_->v10_ms[j]};
    for (std::size_t k = 0; k < pressure_->pressure_levels_hpa.size(); ++k) {
      const double p = pressure_->pressure_levels_hpa[k];
      if (!(p < psfc)) continue;
      const std::size_t i = k * n + j;
      const double t = pressure_->temperature_c_3d[i];
      c.pressure_hpa.push_back(p);
      c.height_m_msl.push_back(pressure_->gh_m_3d[i]);
      c.temperature_c.push_back(t);
      c.dewpoint_c.push_back(std::min(t, thermo::dewpoint_from_mixing_ratio(p, pressure_->qvapor_kgkg_3d[i], 1e-10)));
      c.u_ms.push_back(pressure_->u_ms_3d[i]);
      c.v_ms.push_back(pressure_->v_ms_3d[i]);
    }
    c.metadata.station_id = "grid";
    c.metadata.valid_time = "2017-03-22T00:00:00Z";
    return c;
  }

  static inline corvane_products::SurfaceFields* surface_ = nullptr;
  static inline corvane_products::PressureFields* pressure_ = nullptr;
  static inline derived::DerivedComputedFields* fields_ = nullptr;
};

TEST_F(DerivedAgreesWithSounding, AtWarmDryAndHighPoints) {
  const std::vector<Point> points = {
      {"Dallas, warm and moist", 32.5, -97.5},      {"Gulf coast", 30.0, -92.5},
      {"Oklahoma City", 35.0, -97.5},               {"Amazon, tropical", -5.0, -60.0},
      {"Sahara, dry", 22.5, 5.0},                   {"Arizona desert", 32.5, -112.5},
      {"Colorado Rockies, high", 40.0, -105.0},     {"Altiplano, high", -17.5, -67.5},
      {"Tibetan Plateau, high", 32.5, 90.0},        {"Great Plains, stable", 45.0, -100.0},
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
  // interpolation). DCAPE, the 700-500 hPa lapse rate and the 0-6 km shear follow the same rule on the
  // same levels: only the layer mean of theta-e (Simpson against 1 hPa samples) and rounding differ.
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
      {"lifted_index", {1.0, 0.0}, &F::lifted_index_c, [](const NativeSounding& s) { return s.params.sfcpcl.li_500; }},
      {"dcape", {15.0, 0.03}, &F::dcape_jkg, [](const NativeSounding& s) { return s.params.dcape.dcape; }},
      {"lapse_700_500", {0.05, 0.0}, &F::lapse_rate_700_500_cpkm,
       [](const NativeSounding& s) { return s.params.lapse_rate_700_500.value_or(std::nan("")); }},
      {"shear_0_6km_kt", {0.01, 0.0}, &F::shear_06km_kt,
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
      RecordProperty(std::string(point.what) + "/" + q.name, std::to_string(map) + " vs " + std::to_string(chart));
      if (std::isnan(chart)) {
        EXPECT_TRUE(std::isnan(map)) << where << ": map " << map;
        continue;
      }
      EXPECT_NEAR(map, chart, std::max(q.band.absolute, q.band.relative * std::abs(chart))) << where;
    }
  }
}

}  // namespace
