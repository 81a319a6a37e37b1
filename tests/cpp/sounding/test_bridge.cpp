#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python/sounding_request.hpp"
#include "sounding/bridge.hpp"

namespace {

using corvane_sounding::bridge::NativeSounding;
using corvane_sounding::bridge::positive_buoyancy_to_depth;
using corvane_sounding::bridge::SoundingColumn;

SoundingColumn column_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/sounding/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return *corvane_python::parse_sounding_column_json(ss.str());
}

TEST(SoundingBridge, PositiveBuoyancyToDepth) {
  // -1 at 0 m, +1 at 1000 m: only the positive half of the layer counts, 0.5 x 1 x 500.
  EXPECT_DOUBLE_EQ(
      positive_buoyancy_to_depth(std::vector<double>{0, 1000}, std::vector<double>{-1, 1}, 5, 3000), 250.0);
  // 0.2 from 2500 to 3500 m above a start at 0 m: cut at 3 km, whole below 6 km.
  const std::vector<double> z = {0, 2500, 3500}, b = {0, 0.2, 0.2};
  const double below_2500 = 2500 * 0.1;
  EXPECT_DOUBLE_EQ(positive_buoyancy_to_depth(z, b, 5, 3000), below_2500 + 100.0);
  EXPECT_DOUBLE_EQ(positive_buoyancy_to_depth(z, b, 5, 6000), below_2500 + 200.0);
  // Unusable profiles: 0 when the run's CAPE is exactly 0, else NaN.
  EXPECT_EQ(positive_buoyancy_to_depth(std::vector<double>{0}, std::vector<double>{1}, 0.0, 3000), 0.0);
  EXPECT_TRUE(
      std::isnan(positive_buoyancy_to_depth(std::vector<double>{0, 1}, std::vector<double>{1}, 1.0, 3000)));
}

TEST(SoundingBridge, RealColumnIsAnalysed) {
  const auto column = column_fixture("gfs_2p50_32.5N_97.5W.json");
  auto sounding = NativeSounding::from_column(column);
  ASSERT_TRUE(sounding) << sounding.error().message();
  EXPECT_EQ(sounding->metadata.station_id, column.metadata.station_id);
  for (const auto& s : sounding->ecape_parcels) {
    EXPECT_TRUE(std::isfinite(s.ecape_jkg));
    EXPECT_TRUE(std::isfinite(s.cape_jkg));
    EXPECT_LE(s.ecape_jkg, s.cape_jkg + 1e-9);  // entrainment only takes energy away
    EXPECT_LE(s.cape_0_3km_jkg, s.cape_0_6km_jkg + 1e-9);
  }
  const auto& sb = sounding->ecape_parcels[0];
  EXPECT_NEAR(sb.cape_jkg, sounding->params.sfcpcl.cape, 0.25 * sounding->params.sfcpcl.cape);
  EXPECT_GT(sb.el_m_agl, sb.lfc_m_agl);
  // The parameter set is filled as well.
  EXPECT_TRUE(std::isfinite(sounding->params.srh_0_3km));
}

TEST(SoundingBridge, ColumnsTheParcelLibraryCannotLift) {
  // Two levels: a profile and parameters, but no parcel-library run.
  SoundingColumn two;
  two.pressure_hpa = {1000, 900};
  two.height_m_msl = {0, 900};
  two.temperature_c = {25, 18};
  two.dewpoint_c = {20, 10};
  two.u_ms = {1, 2};
  two.v_ms = {1, 2};
  auto s2 = NativeSounding::from_column(two);
  ASSERT_TRUE(s2);
  for (const auto& s : s2->ecape_parcels) EXPECT_TRUE(std::isnan(s.ecape_jkg) && std::isnan(s.el_m_agl));

  // Duplicate levels pass the column checks but not the parcel library: NaN summaries, full profile.
  auto dup = column_fixture("gfs_2p50_32.5N_97.5W.json");
  dup.pressure_hpa.insert(dup.pressure_hpa.begin() + 2, dup.pressure_hpa[2]);
  dup.height_m_msl.insert(dup.height_m_msl.begin() + 2, dup.height_m_msl[2]);
  dup.temperature_c.insert(dup.temperature_c.begin() + 2, dup.temperature_c[2]);
  dup.dewpoint_c.insert(dup.dewpoint_c.begin() + 2, dup.dewpoint_c[2]);
  dup.u_ms.insert(dup.u_ms.begin() + 2, dup.u_ms[2]);
  dup.v_ms.insert(dup.v_ms.begin() + 2, dup.v_ms[2]);
  auto sd = NativeSounding::from_column(dup);
  ASSERT_TRUE(sd);
  for (const auto& s : sd->ecape_parcels) EXPECT_TRUE(std::isnan(s.cape_jkg));
  EXPECT_GT(sd->params.sfcpcl.cape, 1000.0);

  // Validation errors come back unchanged.
  auto bad = two;
  bad.temperature_c.push_back(1);
  auto sb = NativeSounding::from_column(bad);
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().message(), "field `temperature_c` length mismatch: expected 2, got 3");
}

}  // namespace
