// The derived fields over a real model grid (GFS 2.5 deg, 31 isobaric levels) as the runtime decodes
// it, against references computed independently with numpy (make_derived_gfs_pair.py) and against
// the file's own diagnostics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "calc/derived.hpp"
#include "calc/severe.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/derived/native_thermo.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products::derived {
namespace {

using R = DerivedRecipe;

// CORVANE_SOURCE_ROOT is a compile-time string, so the data files are found whatever directory the
// test runs from.
std::string data_path(const std::string& name) { return std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/" + name; }

// A file that cannot be opened comes back as an empty vector; nothing is reported here.
std::vector<std::uint8_t> read_bytes(const std::string& name) {
  std::ifstream in(data_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unpacks a gzip file of raw 32-bit floats, taken in the machine's own byte order. A file that
// does not open gives an empty vector, which the caller has to catch by checking the size.
std::vector<float> read_f32_gz(const std::string& name) {
  gzFile f = gzopen(data_path(name).c_str(), "rb");
  std::vector<float> out;
  if (!f) return out;
  std::vector<float> buf(4096);
  int n = 0;
  // gzread returns 0 at the end and a negative count on error, and either ends the loop. Its count
  // is in bytes, so it is divided by the float size before it is used as an offset into buf.
  while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size() * sizeof(float)))) > 0) {
    out.insert(out.end(), buf.begin(), buf.begin() + n / static_cast<int>(sizeof(float)));
  }
  gzclose(f);
  return out;
}

// Correlation over the points where both series are finite. The means and the sums must skip the
// same points, hence the same test in both loops. b needs at least as many values as a. With no
// usable pair or a constant series the result is NaN, which fails a greater-than check.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  double sa = 0, sb = 0, n = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!std::isfinite(a[k]) || !std::isfinite(b[k])) continue;
    sa += a[k];
    sb += b[k];
    n += 1;
  }
  const double ma = sa / n, mb = sb / n;
  double cov = 0, va = 0, vb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!std::isfinite(a[k]) || !std::isfinite(b[k])) continue;
    cov += (a[k] - ma) * (b[k] - mb);
    va += (a[k] - ma) * (a[k] - ma);
    vb += (b[k] - mb) * (b[k] - mb);
  }
  return cov / std::sqrt(va * vb);
}

// Decodes the two GRIB files and runs one compute pass for the whole suite, since the tests only
// read the results. The shared objects are static pointers, filled in order by SetUpTestSuite; a
// failed assertion there returns at once and leaves the later ones null.
class DerivedGfsFields : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto sfc_bytes = read_bytes("derived_gfs_2p50_sfc.grib2");
    auto sfc = decode_surface_fields(sfc_bytes);
    ASSERT_TRUE(sfc.has_value()) << sfc.error().message();
    auto prs = decode_pressure_with_shape(read_bytes("derived_gfs_2p50_prs.grib2"));
    ASSERT_TRUE(prs.has_value()) << prs.error().message();
    surface_ = new SurfaceFields(std::move(*sfc));
    pressure_ = new PressureFields(std::move(prs->fields));
    // The composites also bring their ingredients: StpFixed supplies sblcl_m, and
    // ScpMu03km06kmProxy supplies mucape_jkg and srh_03km_m2s2, which the tests below read without
    // asking for them by recipe.
    const std::vector<R> recipes = {R::Sbcape,   R::LiftedIndex, R::BulkShear06km, R::Srh01km, R::Ehi03km,
                                    R::StpFixed, R::ScpMu03km06kmProxy, R::TemperatureAdvection700mb,
                                    R::Wetbulb2m, R::DewpointDepression2m, R::ThetaE2m10mWinds, R::Vpd2m};
    auto fields = compute_derived_fields_generic(*surface_, *pressure_, recipes);
    ASSERT_TRUE(fields.has_value()) << fields.error().message();
    fields_ = new DerivedComputedFields(std::move(*fields));
    // Reads the lifted index from the same surface bytes. The result has two layers, success of
    // the call and presence of the field, and both are needed before the double dereference.
    auto li = extract_native_thermo_field(corvane_core::ModelId::Gfs, NativeThermoKind::SurfaceLiftedIndex, sfc_bytes);
    ASSERT_TRUE(li.has_value() && li->has_value());
    native_li_ = new NativeThermoField(std::move(**li));
  }
  // Deleting a null pointer does nothing, so this also works after a setup that stopped half way.
  static void TearDownTestSuite() {
    delete surface_;
    delete pressure_;
    delete fields_;
    delete native_li_;
  }
  void SetUp() override {
    // fields_ is assigned after surface_ and pressure_, so a non-null value means the two lines
    // below can dereference those. A fatal failure here keeps the test body from running.
    ASSERT_NE(fields_, nullptr);
    ASSERT_EQ(surface_->nx * surface_->ny, 144u * 73u);
    ASSERT_EQ(pressure_->pressure_levels_hpa.size(), 31u);
  }
  static std::size_t points() { return surface_->nx * surface_->ny; }

  static inline SurfaceFields* surface_ = nullptr;
  static inline PressureFields* pressure_ = nullptr;
  static inline DerivedComputedFields* fields_ = nullptr;
  static inline NativeThermoField* native_li_ = nullptr;
};

TEST_F(DerivedGfsFields, ShearAndAdvectionAgainstNumpy) {
  // Looks points up by position because the reference file and the decoded grid start at different
  // longitudes. Rounding to hundredths of a degree makes keys that match exactly between float and
  // double: 37.5 becomes 3750.
  std::map<std::pair<long, long>, std::size_t> index;
  for (std::size_t k = 0; k < points(); ++k) {
    index[{std::lround(surface_->lat_deg[k] * 100), std::lround(surface_->lon_deg[k] * 100)}] = k;
  }
  const auto reference = read_f32_gz("derived_gfs_2p50_reference.f32.gz");
  // Four floats per record: latitude, longitude, shear, advection. The reference holds every
  // seventh point, rounded up: 10512 points give 1502 records, so 6008 floats.
  ASSERT_EQ(reference.size(), 4 * ((points() + 6) / 7));
  std::size_t advection_checked = 0;
  for (std::size_t r = 0; r < reference.size(); r += 4) {
    const auto found = index.find({std::lround(reference[r] * 100.0), std::lround(reference[r + 1] * 100.0)});
    ASSERT_NE(found, index.end()) << reference[r] << ", " << reference[r + 1];
    const std::size_t k = found->second;
    // An absolute plus a relative allowance: at 40 kt it comes to 0.024 kt.
    EXPECT_NEAR(fields_->shear_06km_kt->at(k), reference[r + 2], 0.02 + 1e-4 * reference[r + 2]) << k;
    // Interior points of both grids: the decoded rows start at the dateline, the file's at 0 deg,
    // and each takes one-sided differences at its own first and last columns.
    const std::size_t column = k % surface_->nx;
    if (std::isfinite(reference[r + 3]) && column != 0 && column + 1 != surface_->nx) {
      ++advection_checked;
      EXPECT_NEAR(fields_->temperature_advection_700mb_cph->at(k), reference[r + 3],
                  1e-4 + 1e-3 * std::abs(reference[r + 3]))
          << k;
    }
  }
  // Guards against passing by skipping: of the 1502 records, more than 1000 must have had a
  // finite, interior advection to compare.
  EXPECT_GT(advection_checked, 1000u);
}

TEST_F(DerivedGfsFields, CompositesTakeTheirOwnUnits) {
  const auto& f = *fields_;
  // The stored shear is in knots; this copy goes back to m/s for the kernels.
  std::vector<double> shear_ms(*f.shear_06km_kt);
  for (double& v : shear_ms) v /= 1.9438445;
  const std::size_t nx = surface_->nx, ny = surface_->ny;
  const auto stp = corvane_calc::severe::compute_stp_fixed({*f.sbcape_jkg, *f.sblcl_m, *f.srh_01km_m2s2, shear_ms, nx, ny});
  const auto stp_knots =
      corvane_calc::severe::compute_stp_fixed({*f.sbcape_jkg, *f.sblcl_m, *f.srh_01km_m2s2, *f.shear_06km_kt, nx, ny});
  const auto scp =
      corvane_calc::severe::compute_scp_effective({*f.mucape_jkg, *f.srh_03km_m2s2, shear_ms, nx, ny});
  ASSERT_TRUE(stp && stp_knots && scp);
  std::size_t knots_differ = 0;
  for (std::size_t k = 0; k < points(); ++k) {
    EXPECT_NEAR(f.ehi_03km->at(k), f.sbcape_jkg->at(k) * f.srh_03km_m2s2->at(k) / 160000.0, 1e-9);
    // The added 1 keeps the tolerance above zero where STP is 0; at STP 4 it is 5e-6.
    EXPECT_NEAR(f.stp_fixed->at(k), stp->at(k), 1e-6 * (1 + std::abs(stp->at(k))));
    EXPECT_NEAR(f.scp_mu_03km_06km_proxy->at(k), scp->at(k), 1e-6 * (1 + std::abs(scp->at(k))));
    if (std::abs(stp_knots->at(k) - stp->at(k)) > 1e-3) ++knots_differ;
  }
  EXPECT_GT(knots_differ, 0u);  // the check above would catch a knot-fed STP
}

TEST_F(DerivedGfsFields, TwoMetreThermodynamicsAreOrdered) {
  const auto& f = *fields_;
  for (std::size_t k = 0; k < points(); ++k) {
    const double t_c = surface_->t2_k[k] - 273.15;
    // The dewpoint is recovered from T and the depression, so the ordering check ties separate
    // outputs together.
    const double td_c = t_c - f.dewpoint_depression_2m_c->at(k);
    const double tw = f.wetbulb_2m_c->at(k);
    // Between the dewpoint and T. Where the file's 2 m humidity is at or above saturation the
    // depression is 0 and the wet bulb sits a few hundredths above T.
    const double slack = f.dewpoint_depression_2m_c->at(k) == 0.0 ? 0.1 : 0.01;
    EXPECT_LE(td_c - 0.01, tw) << k;
    EXPECT_LE(tw, t_c + slack) << k;
    // Theta-e is at least the potential temperature (and so at least T wherever the surface
    // pressure is below 1000 hPa; over the cold high-pressure Arctic it is below T).
    const double theta = surface_->t2_k[k] * std::pow(100000.0 / surface_->psfc_pa[k], 0.2857);
    EXPECT_GE(f.theta_e_2m_k->at(k), theta - 0.1) << k;
    if (surface_->psfc_pa[k] <= 100000.0) {
      EXPECT_GE(f.theta_e_2m_k->at(k), surface_->t2_k[k]) << k;
    }
    EXPECT_GE(f.vpd_2m_hpa->at(k), 0.0) << k;
  }
}

TEST_F(DerivedGfsFields, HelicityTakesTheLeftMoverSouthOfTheEquator) {
  // The same kernel run with every column given one hemisphere: northern points must match the
  // right mover, southern ones the left mover.
  const std::size_t n = points();
  std::vector<double> levels_pa;
  // Levels are stored in hPa but the surface pressure is in Pa; both must share a unit to tell
  // which levels lie underground.
  for (const double p : pressure_->pressure_levels_hpa) levels_pa.push_back(p * 100.0);
  const auto agl = height_above_ground_m(pressure_->gh_m_3d, surface_->orog_m, n, pressure_->pressure_levels_hpa.size(),
                                         levels_pa, surface_->psfc_pa);
  const corvane_calc::derived::WindVolumeInputs wind{
      pressure_->u_ms_3d, pressure_->v_ms_3d, agl, surface_->nx, surface_->ny, pressure_->pressure_levels_hpa.size(),
      corvane_calc::derived::WindGround{levels_pa, surface_->psfc_pa, surface_->u10_ms, surface_->v10_ms}};
  // Only the latitude argument differs between the two runs, so any difference in the results
  // comes from the choice of storm motion.
  const auto right = corvane_calc::derived::compute_srh_01km_hemispheric(wind, std::vector<double>(n, 45.0));
  const auto left = corvane_calc::derived::compute_srh_01km_hemispheric(wind, std::vector<double>(n, -45.0));
  ASSERT_TRUE(right && left);
  std::size_t south = 0, sides_differ = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // The equator row itself counts as northern and is expected to match the right mover.
    const bool southern = surface_->lat_deg[k] < 0.0;
    south += southern ? 1 : 0;
    EXPECT_DOUBLE_EQ(fields_->srh_01km_m2s2->at(k), southern ? left->at(k) : right->at(k)) << k;
    if (std::abs(left->at(k) - right->at(k)) > 1.0) ++sides_differ;
  }
  // These two counts keep the comparison meaningful: enough southern points must exist, and the
  // two movers must differ by more than 1 m2/s2 at over a tenth of the grid. Otherwise a kernel
  // that ignored latitude could pass.
  EXPECT_GT(south, n / 3);
  EXPECT_GT(sides_differ, n / 10);
}

TEST_F(DerivedGfsFields, ParcelFieldsFollowTheFilesOwnDiagnostics) {
  // Measure: Pearson correlation over the grid of our surface-based CAPE with the file's surface
  // CAPE, and of our lifted index with the file's 0/7/192 lifted index (same point order).
  ASSERT_TRUE(surface_->native_sbcape_jkg.has_value());
  const double cape_r = pearson(*fields_->sbcape_jkg, *surface_->native_sbcape_jkg);
  ASSERT_EQ(native_li_->values.size(), points());
  // Spot-checks that both decoders order points alike, since pearson pairs values by index alone.
  // The step of 97 shares no factor with the 144 columns, so the samples move across columns
  // instead of staying in a few.
  for (std::size_t k = 0; k < points(); k += 97) {
    ASSERT_FLOAT_EQ(native_li_->grid.lat_deg()[k], static_cast<float>(surface_->lat_deg[k]));
    ASSERT_FLOAT_EQ(native_li_->grid.lon_deg()[k], static_cast<float>(surface_->lon_deg[k]));
  }
  const double li_r = pearson(*fields_->lifted_index_c, native_li_->values);
  // Puts the measured values in the test report, so a drift shows up before it crosses the
  // thresholds below.
  RecordProperty("sbcape_pearson", std::to_string(cape_r));
  RecordProperty("lifted_index_pearson", std::to_string(li_r));
  EXPECT_GT(cape_r, 0.7);
  EXPECT_GT(li_r, 0.8);
}

}  // namespace
}  // namespace corvane_products::derived
