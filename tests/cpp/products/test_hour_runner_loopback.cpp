// The hour runner end to end on a real GFS file served by the loopback server in place of NOMADS:
// three domains and several direct recipes from one download, each map written once per domain with
// its manifest, and a second run served wholly from the caches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane_test/loopback_tree.hpp"
#include "corvane_test/files.hpp"
#include "models/urls.hpp"
#include "products/lane/lanes.hpp"

namespace corvane_products::non_ecape {
namespace {

namespace fs = std::filesystem;
using corvane_core::ModelId;
using corvane_core::SourceId;

struct HourLoopback : io_test::LoopbackTree {
  HourRunnerServices services() {
    HourRunnerServices s = default_hour_runner_services();
    s.latest_run = [](ModelId, SourceId, std::string_view,
                      std::uint16_t) -> std::expected<corvane_models::LatestRun, corvane_models::ModelError> {
      ADD_FAILURE() << "the latest-run search ran";
      return std::unexpected(
          corvane_models::ModelError(corvane_models::model_error::NoAvailableRun{ModelId::Gfs}));
    };
    s.load_plan = [this](ExecutionPlan plan, const PlanLoadOptions& options) {
      PlanLoadOptions with_context = options;
      with_context.fetcher = [this](const corvane_io::FetchRequest& req, const fs::path& root, bool cache) {
        return corvane_io::fetch_bytes_with_cache(context, req, root, cache);
      };
      return load_execution_plan(std::move(plan), with_context);
    };
    return s;
  }
};

std::size_t gets(const std::vector<std::string>& seen) {
  return std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.starts_with("GET "); });
}

TEST_F(HourLoopback, ThreeDomainsFromOneFetchColdAndNoneWarm) {
  const fs::path file = corvane_test::shared_testdata_dir() / "grib2-noaa" / "gfs.t00z.pgrb2.2p50.f000";
  if (!fs::exists(file)) GTEST_SKIP() << "shared GFS sample missing";
  const corvane_core::CycleSpec cycle{"20170322", 0};
  const auto urls =
      corvane_models::resolve_urls(corvane_core::ModelRunRequest{ModelId::Gfs, cycle, 0, "pgrb2.0p25"});
  ASSERT_TRUE(urls);
  for (const auto& u : *urls)
    if (u.source == SourceId::Nomads) publish(u.grib_url, corvane_test::read_file(file));

  NonEcapeMultiDomainRequest r;
  r.model = ModelId::Gfs;
  r.date_yyyymmdd = "20170322";
  r.cycle_utc = 0;
  r.forecast_hour = 0;
  r.source = SourceId::Nomads;
  r.domains = {{"conus", -127.0, -66.0, 23.0, 51.5},
               {"europe", -12.0, 35.0, 34.0, 62.0},
               {"australia", 110.0, 156.0, -45.0, -10.0}};
  r.domain_jobs = 3;
  r.out_dir = dir / "maps";
  r.cache_root = dir / "cache";
  r.use_cache = true;
  r.direct_recipe_slugs = {"2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds"};
  r.output_width = 1000;
  r.output_height = 780;

  const auto svc = services();
  auto cold = run_model_non_ecape_hour_multi_domain(r, svc);
  ASSERT_TRUE(cold) << cold.error().message();
  EXPECT_EQ(gets(seen()), 1u);
  EXPECT_EQ(cold->shared_timing.shared_fetched_bundle_count, 1u);
  EXPECT_EQ(cold->date_yyyymmdd, "20170322");
  EXPECT_EQ(cold->source, SourceId::Nomads);
  ASSERT_EQ(cold->domains.size(), 3u);
  for (const auto& d : cold->domains) {
    ASSERT_TRUE(d.direct);
    EXPECT_EQ(d.summary.direct_rendered_count, 3u) << d.domain.slug;
    const auto manifest = nlohmann::json::parse(corvane_test::read_file(d.publication_manifest_path));
    EXPECT_EQ(manifest["state"], "complete") << d.domain.slug;
    ASSERT_EQ(manifest["input_fetches"].size(), 1u);
    EXPECT_EQ(manifest["input_fetches"][0]["bytes_sha256"],
              sha256_hex(std::string_view(corvane_test::read_file(file))));
    for (const auto& a : manifest["artifacts"]) {
      const fs::path png = d.publication_manifest_path.parent_path() / a["relative_path"].get<std::string>();
      ASSERT_TRUE(fs::exists(png)) << png;
      EXPECT_EQ(a["content_identity"]["sha256"], sha256_hex(std::string_view(corvane_test::read_file(png))));
      EXPECT_EQ(a["content_identity"]["bytes_len"], fs::file_size(png));
    }
  }

  auto warm = run_model_non_ecape_hour_multi_domain(r, svc);
  ASSERT_TRUE(warm) << warm.error().message();
  EXPECT_EQ(gets(seen()), 1u);
  EXPECT_TRUE(warm->domains[0].direct->fetches.at(0).fetch_cache_hit);
  if (const char* keep = std::getenv("CORVANE_KEEP_HOUR_MAPS"))
    fs::copy(dir / "maps", keep, fs::copy_options::recursive);
}

}  // namespace
}  // namespace corvane_products::non_ecape
