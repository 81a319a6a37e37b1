// An AIFS archive run through the product runtime: the plan's fetch resolves the archive file, the
// surface and pressure bundles are decoded by its path, and a second load comes from the decoded cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "io/earth2_decode.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/runtime/plan_load.hpp"
#include "test_earth2_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::SourceId;
using corvane_products::BundleRequirement;
using corvane_products::ExecutionPlanBuilder;
using corvane_products::PlanLoadOptions;
using B = corvane_core::CanonicalBundleDescriptor;

// Loads an execution plan of two AIFS bundles, surface and pressure analysis at lead hour 12 of
// the 20240101 06Z cycle, from a temporary archive. Both tests build the same plan and point
// CORVANE_EARTH2_ARCHIVE at their own root before loading, because the archive file is looked up
// under that root. The first test compares the loaded values with a direct decode of the same
// fixture, then loads again over the same cache directory. The second leaves the root empty and
// expects the bundle failure to name the file it looked for.
corvane_products::ExecutionPlan archive_plan() {
  ExecutionPlanBuilder b(ModelId::Aifs, CycleSpec{"20240101", 6}, 12, SourceId::Earth2Archive);
  b.require_with_logical_family(BundleRequirement{std::nullopt, 12, B::SurfaceAnalysis}, std::nullopt);
  b.require_with_logical_family(BundleRequirement{std::nullopt, 12, B::PressureAnalysis}, std::nullopt);
  return std::move(b).build();
}

TEST(Earth2Runtime, ArchiveRunsDecodeByPathAndThenFromTheCache) {
  REQUIRE_AIFS_FIXTURES();
  corvane_test::TempDir root;
  corvane_test::TempDir cache;
  // The directory joins the cycle's date and hour and the file name pads the lead to three digits:
  // cycle 20240101 at 6 with hour 12 gives aifs/20240101T06Z/lead012.nc. Any other layout would
  // end as a missing file.
  fs::create_directories(root / "aifs/20240101T06Z");
  fs::copy_file(earth2_test::fixture("full.nc"), root / "aifs/20240101T06Z/lead012.nc");
  corvane_test::ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());

  const PlanLoadOptions options{cache.path(), true, std::nullopt, {}};
  auto set = corvane_products::load_execution_plan(archive_plan(), options);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_TRUE(set->bundle_failures.empty()) << set->bundle_failures.begin()->second;
  ASSERT_EQ(set->surface.size(), 1u);
  ASSERT_EQ(set->pressure.size(), 1u);

  // The reference is decoded from the fixture without the plan, so the comparisons below show
  // whether the runtime passes the decoder's arrays on unchanged; they do not judge the decoder
  // itself.
  const auto surface_direct =
      corvane_io::earth2_archive::decode_surface_from_path(earth2_test::fixture("full.nc"));
  const auto pressure_direct =
      corvane_io::earth2_archive::decode_pressure_from_path(earth2_test::fixture("full.nc"));
  ASSERT_TRUE(surface_direct && pressure_direct);
  const auto& s = set->surface.begin()->second;
  EXPECT_FALSE(s.cache_hit);
  EXPECT_TRUE(s.value.orog_is_proxy);
  EXPECT_FALSE(s.value.native_sbcape_jkg || s.value.native_mlcape_jkg || s.value.native_mucape_jkg ||
               s.value.native_pblh_m);
  EXPECT_EQ(s.value.t2_k, surface_direct->temperature_2m_k);
  EXPECT_EQ(s.value.psfc_pa, surface_direct->surface_pressure_pa);
  EXPECT_EQ(s.value.lon_deg, surface_direct->lon);
  EXPECT_EQ(s.value.nx, 36u);
  const auto& p = set->pressure.begin()->second;
  EXPECT_EQ(p.value.pressure_levels_hpa, (std::vector<double>{1000, 925, 850, 700, 600, 500}));
  EXPECT_EQ(p.value.gh_m_3d, pressure_direct->geopotential_height_m);
  EXPECT_FALSE(p.value.omega_pa_s_3d.has_value());

  // The archive file is still in place, so only the cache_hit flags show that this load came from
  // the cache; equal values alone would not.
  auto again = corvane_products::load_execution_plan(archive_plan(), options);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->surface.begin()->second.cache_hit);
  EXPECT_TRUE(again->pressure.begin()->second.cache_hit);
  EXPECT_EQ(again->surface.begin()->second.value.t2_k, s.value.t2_k);
  EXPECT_EQ(again->pressure.begin()->second.value, p.value);
}

TEST(Earth2Runtime, AMissingArchiveFileFailsItsBundles) {
  corvane_test::TempDir root;
  corvane_test::TempDir cache;
  corvane_test::ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
  const PlanLoadOptions options{cache.path(), true, std::nullopt, {}};
  auto set = corvane_products::load_execution_plan(archive_plan(), options);
  // A missing file does not fail the load as a whole: the call succeeds and the reason is kept in
  // bundle_failures.
  ASSERT_TRUE(set.has_value());
  ASSERT_FALSE(set->bundle_failures.empty());
  EXPECT_EQ(set->bundle_failures.begin()->second, "earth2 archive error: archive file is missing: " +
                                                      (root / "aifs/20240101T06Z/lead012.nc").string());
}

}  // namespace
