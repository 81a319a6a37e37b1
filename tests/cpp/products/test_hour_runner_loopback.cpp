// The hour runner end to end on a real GFS file served by the loopback server in place of NOMADS:
// three domains and several direct recipes from one download, each map written once per domain with
// its manifest, and a second run served wholly from the caches; and the records a Ctrl-C leaves at
// every point of a run of the real lanes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane_test/env.hpp"
#include "corvane_test/loopback_tree.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/stop_after.hpp"
#include "models/urls.hpp"
#include "products/lane/lanes.hpp"
#include "run_record_checks.hpp"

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

  // Publishes `file` as the NOMADS file of the GFS analysis of 2017-03-22 00Z and returns a request
  // of that hour over `domains`, its maps and cache in the test's folder.
  NonEcapeMultiDomainRequest gfs_analysis_request(const fs::path& file, std::vector<DomainSpec> domains) {
    const corvane_core::CycleSpec cycle{"20170322", 0};
    const auto urls =
        corvane_models::resolve_urls(corvane_core::ModelRunRequest{ModelId::Gfs, cycle, 0, "pgrb2.0p25"});
    EXPECT_TRUE(urls);
    if (urls) {
      for (const auto& u : *urls)
        if (u.source == SourceId::Nomads) publish(u.grib_url, corvane_test::read_file(file));
    }
    NonEcapeMultiDomainRequest r;
    r.model = ModelId::Gfs;
    r.date_yyyymmdd = "20170322";
    r.cycle_utc = 0;
    r.forecast_hour = 0;
    r.source = SourceId::Nomads;
    r.domains = std::move(domains);
    r.out_dir = dir / "maps";
    r.cache_root = dir / "cache";
    r.use_cache = true;
    return r;
  }
};

std::size_t gets(const std::vector<std::string>& seen) {
  return std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.starts_with("GET "); });
}

TEST_F(HourLoopback, ThreeDomainsFromOneFetchColdAndNoneWarm) {
  const fs::path file = corvane_test::shared_testdata_dir() / "grib2-noaa" / "gfs.t00z.pgrb2.2p50.f000";
  if (!fs::exists(file)) GTEST_SKIP() << "shared GFS sample missing";
  NonEcapeMultiDomainRequest r = gfs_analysis_request(file, {{"conus", -127.0, -66.0, 23.0, 51.5},
                                                             {"europe", -12.0, 35.0, 34.0, 62.0},
                                                             {"australia", 110.0, 156.0, -45.0, -10.0}});
  r.domain_jobs = 3;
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
    EXPECT_EQ(manifest["state"].get<std::string>(), "complete") << d.domain.slug;
    ASSERT_EQ(manifest["input_fetches"].size(), 1u);
    EXPECT_EQ(manifest["input_fetches"][0]["bytes_sha256"].get<std::string>(),
              sha256_hex(std::string_view(corvane_test::read_file(file))));
    for (const auto& a : manifest["artifacts"]) {
      const fs::path png = d.publication_manifest_path.parent_path() / a["relative_path"].get<std::string>();
      ASSERT_TRUE(fs::exists(png)) << png;
      EXPECT_EQ(a["content_identity"]["sha256"].get<std::string>(),
                sha256_hex(std::string_view(corvane_test::read_file(png))));
      EXPECT_EQ(a["content_identity"]["bytes_len"].get<std::uintmax_t>(), fs::file_size(png));
    }
  }

  auto warm = run_model_non_ecape_hour_multi_domain(r, svc);
  ASSERT_TRUE(warm) << warm.error().message();
  EXPECT_EQ(gets(seen()), 1u);
  EXPECT_TRUE(warm->domains[0].direct->fetches.at(0).fetch_cache_hit);
  if (const char* keep = std::getenv("CORVANE_KEEP_HOUR_MAPS"))
    fs::copy(dir / "maps", keep, fs::copy_options::recursive);
}

// Every file of `folder` by name, with the file it is (a map written again is a new file: the
// writer renames a new one into place).
std::map<std::string, ino_t> files_by_name(const fs::path& folder) {
  std::map<std::string, ino_t> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0) out[entry.path().filename().string()] = st.st_ino;
  }
  return out;
}

// A run of the real direct and derived lanes stopped by a Ctrl-C at each ask the calling thread
// makes, from the first to the one after the last (when the run is no longer stopped), over an empty
// folder and over one holding the record and maps of an earlier run of the same hour with other
// products, one of them requested again. Read as a script would: the folder's record, which the
// attempt file repeats, lists complete every map of the request found in the folder, with the digest
// of the file there, and fails the rest with the stop; it is complete once every map is. With the
// lanes on threads of their own the calling thread asks only while it waits. An earlier record that
// is damaged, of another run or of a request drawn at another size, or an earlier map changed or
// removed by hand, vouches for nothing: the folder's record then calls complete only what the stopped
// run wrote.
TEST_F(HourLoopback, EveryStopLeavesRecordsThatTellWhichMapsAreWhole) {
  const fs::path file = fs::path(CORVANE_SOURCE_ROOT) / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000";
  if (!fs::exists(file)) GTEST_SKIP() << "demo GFS file missing";
  NonEcapeMultiDomainRequest r = gfs_analysis_request(file, {{"conus", -127.0, -66.0, 23.0, 51.5}});
  r.output_width = 320;
  r.output_height = 240;
  r.direct_recipe_slugs = {"500mb_height_winds", "mslp_10m_winds"};
  r.derived_recipe_slugs = {"sbcape"};
  const fs::path folder = r.out_dir / "conus";
  const std::string label = "corvane_gfs_20170322_0z_f000_conus_non_ecape_hour";
  const fs::path record = folder / (label + "_run_manifest.json");
  const auto svc = services();

  // The earlier run: the derived map requested again, and a direct map that is not.
  auto other = r;
  other.direct_recipe_slugs = {"2m_temperature"};
  const fs::path earlier = dir / "earlier";
  ASSERT_TRUE(run_model_non_ecape_hour_multi_domain(other, svc));
  fs::rename(folder, earlier);
  // The same earlier run drawn at another size.
  const fs::path earlier_sized = dir / "earlier_sized";
  other.output_width = 400;
  ASSERT_TRUE(run_model_non_ecape_hour_multi_domain(other, svc));
  fs::rename(folder, earlier_sized);

  // The request's artifact keys by file name.
  std::map<std::string, std::string> keys;
  for (const auto& slug : r.direct_recipe_slugs)
    keys[expected_output_relative_path(r.model, "20170322", 0, 0, "conus", slug)] = "direct:" + slug;
  keys[expected_output_relative_path(r.model, "20170322", 0, 0, "conus", "sbcape")] = "derived:sbcape";

  const fs::path earlier_map =
      folder / expected_output_relative_path(r.model, "20170322", 0, 0, "conus", "sbcape");
  const auto edit_record = [&](const char* key, const char* value) {
    auto json = nlohmann::json::parse(corvane_test::read_file(record));
    json[key] = value;
    corvane_test::write_file(record, json.dump(2));
  };
  struct Case {
    const char* lanes;  // CORVANE_PREPARED_LANE_CONCURRENCY
    std::uint64_t render_threads;
    bool over_earlier;
    const char* spoiled = nullptr;  // how the earlier run's folder was changed by hand
    std::function<void()> spoil = [] {};
    const fs::path* from = nullptr;  // the earlier run's folder, when not `earlier`
  };
  const std::vector<Case> cases = {
      {"off", 1, false},
      {"off", 1, true},
      {"on", 1, false},
      {"on", 1, true},
      {"off", 2, false},
      {"off", 2, true},
      {"off", 1, true, "damaged record",
       [&] { corvane_test::write_file(record, "{\"state\": \"complete\""); }},
      {"off", 1, true, "record of another run", [&] { edit_record("run_label", "corvane_gfs_other"); }},
      {"off", 1, true, "map changed", [&] { corvane_test::write_file(earlier_map, "not the map"); }},
      {"off", 1, true, "map removed", [&] { fs::remove(earlier_map); }},
      {"off", 1, true, "earlier run at another size", [] {}, &earlier_sized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("lanes concurrent {}, {} render threads{}{}", c.lanes, c.render_threads,
                             c.over_earlier ? ", over an earlier run" : "", c.spoiled ? c.spoiled : ""));
    corvane_test::ScopedEnv concurrency{"CORVANE_PREPARED_LANE_CONCURRENCY", c.lanes};
    r.lane_settings.render_threads = c.render_threads;
    bool finished = false;
    for (std::size_t n = 1; !finished; ++n) {
      SCOPED_TRACE("stopped at ask " + std::to_string(n));
      fs::remove_all(folder);
      if (c.over_earlier) fs::copy(c.from ? *c.from : earlier, folder, fs::copy_options::recursive);
      c.spoil();
      const auto before = files_by_name(folder);
      std::expected<NonEcapeMultiDomainReport, HourError> run;
      {
        corvane_test::StopAfter stop(n);
        run = run_model_non_ecape_hour_multi_domain(r, svc);
      }
      finished = run.has_value();
      if (!finished) {
        ASSERT_EQ(run.error().message(), corvane_core::kInterruptedReason);
      }
      const auto after = files_by_name(folder);

      std::set<std::string> written, whole;
      std::optional<std::string> attempt;
      for (const auto& [name, inode] : after) {
        const auto was = before.find(name);
        const bool new_file = was == before.end() || was->second != inode;
        if (keys.contains(name)) {
          whole.insert(keys.at(name));
          if (new_file) written.insert(keys.at(name));
        } else if (new_file && name.starts_with(label + "_run_manifest.") && name != record.filename()) {
          ASSERT_FALSE(attempt) << "a second attempt file";
          attempt = corvane_test::read_file(folder / name);
        }
      }
      if (!attempt) {
        // Stopped before the domain began: the folder is as it was.
        EXPECT_FALSE(finished);
        EXPECT_EQ(after, before);
        continue;
      }
      // The earlier run's record never holds for this request's maps: the attempt publishes its own,
      // in both files.
      const std::string text = corvane_test::read_file(record);
      EXPECT_EQ(*attempt, text);
      const auto folder_record = nlohmann::json::parse(text);
      const auto complete = run_record_checks::complete_maps(folder_record, folder, !finished);
      EXPECT_EQ(complete, c.spoiled ? written : whole);
      EXPECT_EQ(folder_record["state"].get<std::string>(),
                complete.size() == keys.size() ? "complete" : "failed");
    }
  }
}

}  // namespace
}  // namespace corvane_products::non_ecape
