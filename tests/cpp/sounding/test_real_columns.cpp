#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "python/sounding_request.hpp"
#include "soundkit/params/cape.hpp"
#include "soundkit/profile.hpp"

namespace {

namespace cape = soundkit::params::cape;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/sounding/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Lifted {
  cape::ParcelResult sb, ml, mu;
};

Lifted lift(const std::string& name) {
  auto column = corvane_python::parse_sounding_column_json(fixture(name));
  EXPECT_TRUE(column) << name;
  EXPECT_TRUE(column->validate()) << name;
  std::vector<double> u, v;
  for (double x : column->u_ms) u.push_back(x * 1.9438444924406046);
  for (double x : column->v_ms) v.push_back(x * 1.9438444924406046);
  auto prof =
      soundkit::profile::Profile::from_uv(column->pressure_hpa, column->height_m_msl, column->temperature_c,
                                          column->dewpoint_c, u, v, column->omega_pa_s, {});
  EXPECT_TRUE(prof);
  const auto view = cape::Profile::create(prof->pres, prof->hght, prof->tmpc, prof->dwpc, prof->sfc_index);
  return {cape::parcelx(view, cape::define_parcel(view, cape::Surface{})),
          cape::parcelx(view, cape::define_parcel(view, cape::MixedLayer{100.0})),
          cape::parcelx(view, cape::define_parcel(view, cape::MostUnstable{300.0}))};
}

// Real model columns sampled by tools/gribcolumn (regenerated and checked against ecCodes by
// tests/data/sounding/make_columns.py). The models' own CAPE at the point is the yardstick: their
// parcel formulas differ from these (virtual temperature, ice, level sets), so the bands are wide.
TEST(RealColumns, GfsTexasUnstable) {
  const auto r = lift("gfs_2p50_32.5N_97.5W.json");
  EXPECT_NEAR(r.sb.cape, 1916.0, 0.05 * 1916.0);  // GFS surface CAPE there (1949 here)
  EXPECT_LT(r.sb.cinh, 0.0);
  EXPECT_GT(r.sb.cinh, -300.0);
  EXPECT_NEAR(r.mu.cape, 1916.0, 0.2 * 1916.0);  // GFS 255-0 hPa most unstable CAPE
  EXPECT_LT(r.sb.lcl_pres, 980.0);
  EXPECT_GT(r.sb.el_hght, 8000.0);
}

TEST(RealColumns, GfsDakotasStable) {
  const auto r = lift("gfs_2p50_45N_100W.json");
  EXPECT_EQ(r.sb.cape, 0.0);
  EXPECT_EQ(r.sb.cinh, 0.0);
  EXPECT_LT(r.mu.cape, 25.0);
}

TEST(RealColumns, NamGulfColumn) {
  const auto r = lift("nam_eta_27.01N_94.18W.json");
  EXPECT_NEAR(r.sb.cape, 3220.0, 0.2 * 3220.0);   // the model's surface CAPE
  EXPECT_NEAR(r.ml.cape, 1980.0, 0.35 * 1980.0);  // its 90 hPa mixed-layer CAPE
}

}  // namespace
