// The lightning map: domain rules (folder names, bounds, the date line and the whole circle), the
// frame grid, the run end to end on real GLM files with its files and report, the failures, and two
// maps compared with reviewed references (CORVANE_UPDATE_LIGHTNING_REFERENCES=1 rewrites them).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>
#include <tbb/global_control.h>

#include "core/interrupt.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/stop_after.hpp"
#include "corvane_test/reference_maps.hpp"
#include "products/places/render_environment.hpp"
#include "products/lightning/lightning_map.hpp"
#include "products/places/domains.hpp"

namespace corvane_products::lightning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

fs::path real(std::string_view id) {
  for (const auto& e : fs::directory_iterator(corvane_test::test_data("satellite/glm"))) {
    if (e.path().filename().string().find(id) != std::string::npos) return e.path();
  }
  return {};
}

// A GLM folder holding copies of real files.
struct GlmFolder {
  corvane_test::TempDir dir;
  explicit GlmFolder(std::initializer_list<std::string_view> ids) {
    for (const auto id : ids) fs::copy_file(real(id), dir / real(id).filename().string());
  }
};

GlmLightningRenderRequest request_for(const fs::path& data, const fs::path& out, std::string domain,
                                      LightningBounds bounds) {
  GlmLightningRenderRequest r;
  r.render_settings = corvane_products::render_settings_from_environment();
  r.domain = domain;
  r.domain_label = domain_label_for_slug(domain);
  r.bounds = bounds;
  r.data_dir = data;
  r.out_dir = out;
  return r;
}

TEST(LightningMap, DomainFolders) {
  const std::pair<const char*, const char*> cases[] = {
      {"Nor-Cal 2", "nor-cal_2"}, {" Bay Area!", "bay_area"}, {"!!!", ""}, {"a__b", "a__b"},
      {"Zürich", "z_rich"},       {"southern_plains", "southern_plains"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(lightning_domain_folder(in), out) << in;
}

TEST(LightningMap, BoundsAndDomainTest) {
  EXPECT_EQ(*normalized_bounds({190, -180, 10, 20}), (LightningBounds{-170, 180, 10, 20}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const LightningBounds& bad : std::initializer_list<LightningBounds>{
           {0, 1, 10, 10}, {0, 1, nan, 10}, {0, 1, 10, 91}, {0, 1, -91, 10}, {0, 1, 20, 10}}) {
    ASSERT_FALSE(normalized_bounds(bad));
    EXPECT_EQ(normalized_bounds(bad).error().message(), kBoundsMessage);
    EXPECT_FALSE(flash_in_domain(15, 0.5, bad));
  }
  struct Case {
    LightningBounds bounds;
    double lat, lon;
    bool inside;
  };
  const Case cases[] = {
      {{170, -170, -10, 10}, 0, 175, true},   {{170, -170, -10, 10}, 0, -175, true},
      {{170, -170, -10, 10}, 0, 0, false},    {{170, -170, -10, 10}, 10, 180, true},
      {{170, -170, -10, 10}, 10.001, 180, false},
      {{-180, 180, -90, 90}, 5, 0, true},     {{-180, 180, -90, 90}, -5, 97, true},
      {{-179.5, 179.5, -90, 90}, 5, 0, true}, {{-100, -90, 30, 40}, 30, -100, true},
      {{-100, -90, 30, 40}, 35, -89.99, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flash_in_domain(c.lat, c.lon, c.bounds), c.inside) << c.bounds[0] << " " << c.lon;
  }
}

TEST(LightningMap, FrameGridAndCentre) {
  auto dateline = lightning_frame({170, -170, -10, 10});
  EXPECT_EQ(dateline.lon0, 180.0);
  EXPECT_EQ(dateline.lat0, 0.0);
  ASSERT_EQ(dateline.lon.size(), 48u * 48u);
  EXPECT_FLOAT_EQ(dateline.lon[0], 170.0f);
  EXPECT_FLOAT_EQ(dateline.lon[47], -170.0f);
  EXPECT_FLOAT_EQ(dateline.lat[0], -10.0f);
  EXPECT_FLOAT_EQ(dateline.lat[48 * 47], 10.0f);
  EXPECT_GT(dateline.lon[20], 170.0f);
  EXPECT_LT(dateline.lon[30], -170.0f);
  EXPECT_EQ(lightning_frame({-179.5, 179.5, -60, 60}).lon0, 0.0);
  // -180..180 is the whole circle, not one longitude.
  auto globe = lightning_frame({-180, 180, -60, 60});
  EXPECT_TRUE(globe.whole_circle);
  EXPECT_EQ(globe.lon0, 0.0);
  EXPECT_LT(globe.lon[0], -179.0f);
  EXPECT_GT(globe.lon[47], 179.0f);
  EXPECT_EQ(lightning_frame({-100, -90, 30, 40}).lon0, -95.0);
}

TEST(LightningMap, SubtitlesAndCanvas) {
  const auto t = satellite::goes::UtcTime(sys_days(year(2024) / May / 2)) + hours(12);
  EXPECT_EQ(lightning_left_subtitle("Southern Plains", t - minutes(28), t + seconds(30)),
            "Southern Plains | 11:32-12:00Z");
  EXPECT_EQ(lightning_right_subtitle(338, 30.0), "338 flashes | recency <= 30 min");
  EXPECT_EQ(lightning_right_subtitle(0, 12.6), "0 flashes | recency <= 13 min");
  EXPECT_FALSE(check_lightning_canvas(1, 16384));
  EXPECT_EQ(check_lightning_canvas(0, 10)->message(), "width must be between 1 and 16384 pixels, got 0");
  EXPECT_EQ(check_lightning_canvas(10, 4294967295u)->message(),
            "height must be between 1 and 16384 pixels, got 4294967295");
}

TEST(LightningMap, RunOnRealFilesWritesBothFilesAndTheReport) {
  GlmFolder data({"G16_s20203662359400", "G16_s20210820633400", "G17_s20200160612000", "G18_s20230261900000"});
  corvane_test::TempDir out;
  auto domain = resolve_named_domain("southern_plains");
  ASSERT_TRUE(domain);
  auto req = request_for(data.dir.path(), out.path(), "southern_plains",
                         {domain->west, domain->east, domain->south, domain->north});
  req.width = 600;
  req.height = 500;
  req.high_speed_png = true;
  auto report = render_glm_lightning_map(req);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->flash_count_total, 338u);
  EXPECT_EQ(report->n_files, 3u);
  EXPECT_EQ(report->flash_count_in_domain, 34u);
  EXPECT_EQ(report->flash_count_drawn, 34u);
  const fs::path run = out / "lightning/southern_plains/20230126T1900Z/raw";
  EXPECT_EQ(report->png_path, run / "glm_flashes.png");
  EXPECT_EQ(report->data_json_path, run / "glm_flashes.json");
  EXPECT_TRUE(fs::is_regular_file(report->png_path));
  const auto data_file = nlohmann::ordered_json::parse(corvane_test::read_file(report->data_json_path));
  std::vector<std::string> keys;
  for (const auto& [k, v] : data_file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "domain_label", "bounds", "time_window", "flash_count_total",
                                            "flash_count_in_domain", "flashes"}));
  ASSERT_EQ(data_file["flashes"].size(), 34u);
  std::vector<std::string> flash_keys;
  for (const auto& [k, v] : data_file["flashes"][0].items()) flash_keys.push_back(k);
  EXPECT_EQ(flash_keys, (std::vector<std::string>{"lat", "lon", "energy_j", "area_m2", "time_utc", "source_file"}));
  // No temporary is left beside the data file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(run)) ++entries;
  EXPECT_EQ(entries, 2u);

  auto text = glm_lightning_report_json(*report);
  ASSERT_TRUE(text);
  const auto answer = nlohmann::ordered_json::parse(*text);
  keys.clear();
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "domain", "domain_label", "bounds", "png_path", "data_json_path",
                                            "flash_count_total", "flash_count_in_domain", "flash_count_drawn",
                                            "n_files", "time_window", "data_dir", "timing"}));

  // A domain of punctuation only adds no folder level.
  auto punct = request_for(data.dir.path(), out.path(), "!!!", {-180, 180, -90, 90});
  punct.width = 200;
  punct.height = 150;
  auto whole = render_glm_lightning_map(punct);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->png_path, out / "lightning/20230126T1900Z/raw/glm_flashes.png");
  EXPECT_EQ(whole->flash_count_in_domain, 338u);  // -180..180 is the whole circle

  // California holds none of these flashes: an empty list, no error.
  auto ca = resolve_named_domain("california");
  auto none = render_glm_lightning_map(
      request_for(data.dir.path(), out.path(), "california", {ca->west, ca->east, ca->south, ca->north}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->flash_count_in_domain, 0u);
  EXPECT_EQ(nlohmann::json::parse(corvane_test::read_file(none->data_json_path))["flashes"].size(), 0u);
}

// Every file under a folder, by its path below it, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = corvane_test::read_file(e.path());
  }
  return out;
}

// Told to stop after any number of asks, the run ends with the interrupted error and leaves only
// whole files: the map it finished (the same bytes as an uninterrupted run's), never a data file
// without its map, never a temporary; asked all along but never told to stop, it writes the same.
TEST(LightningMap, AStoppedRunLeavesOnlyWholeFiles) {
  GlmFolder data({"G16_s20203662359400", "G16_s20210820633400", "G17_s20200160612000", "G18_s20230261900000"});
  corvane_test::TempDir out;
  auto domain = resolve_named_domain("southern_plains");
  ASSERT_TRUE(domain);
  // One worker: every ask is made on the calling thread, so each run asks as often as the first.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const auto request = [&](const fs::path& folder) {
    auto req = request_for(data.dir.path(), folder, "southern_plains",
                           {domain->west, domain->east, domain->south, domain->north});
    req.width = 600;
    req.height = 500;
    return req;
  };
  ASSERT_TRUE(render_glm_lightning_map(request(out / "whole")));
  // Counted once the map's shared builds (its static base, its line plan) are made: the first run
  // also asks while it makes them, the later ones find them made.
  std::size_t asks = 0;
  {
    corvane_test::StopAfter counting(0);
    ASSERT_TRUE(render_glm_lightning_map(request(out / "counted")));
    asks = counting.asks();
  }
  const auto whole = files_below(out / "whole");
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_GE(asks, 6u);  // a file at a time, then the map and its encode
  for (std::size_t n = 1; n <= asks; ++n) {
    const fs::path folder = out / ("stopped" + std::to_string(n));
    {
      corvane_test::StopAfter stop(n);
      auto report = render_glm_lightning_map(request(folder));
      ASSERT_FALSE(report) << n;
      EXPECT_EQ(report.error().message(), corvane_core::kInterruptedReason) << n;
    }
    const auto left = files_below(folder);
    for (const auto& [name, bytes] : left) {
      ASSERT_TRUE(whole.contains(name)) << n << " " << name;
      EXPECT_EQ(bytes, whole.at(name)) << n << " " << name;
    }
    EXPECT_FALSE(left.contains("lightning/southern_plains/20230126T1900Z/raw/glm_flashes.json")) << n;
    // The same call again writes what the uninterrupted one wrote.
    ASSERT_TRUE(render_glm_lightning_map(request(folder))) << n;
    EXPECT_EQ(files_below(folder), whole) << n;
  }
}

TEST(LightningMap, Failures) {
  corvane_test::TempDir out;
  GlmFolder data({"G18_s20230261900000"});
  auto missing = render_glm_lightning_map(request_for(out / "nope", out.path(), "x", {0, 1, 2, 3}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GLM data dir not found: " + (out / "nope").string());
  corvane_test::write_file(out / "plain", "x");
  auto plain = render_glm_lightning_map(request_for(out / "plain", out.path(), "x", {0, 1, 2, 3}));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "Not a directory (os error 20)");
  // An output folder that is a file, or that is under one, is named with what went wrong, the one
  // given before the flashes are read, the run's own folder once they are.
  auto blocked = render_glm_lightning_map(request_for(data.dir.path(), out / "plain", "x", {0, 1, 2, 3}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "cannot create output folder " + (out / "plain").string() + ": Not a directory (os error 20)");
  fs::create_directories(out / "run/lightning");
  corvane_test::write_file(out / "run/lightning/x", "x");
  auto under_file = render_glm_lightning_map(request_for(data.dir.path(), out / "run", "x", {0, 1, 2, 3}));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "cannot create output folder " +
                                              (out / "run/lightning/x/20230126T1900Z/raw").string() +
                                              ": Not a directory (os error 20)");
  // Invalid bounds fail after the collection, before any folder is made.
  auto bad = render_glm_lightning_map(request_for(data.dir.path(), out.path(), "Bad One", {0, 1, 5, 5}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kBoundsMessage);
  EXPECT_FALSE(fs::exists(out / "lightning"));
  auto req = request_for(data.dir.path(), out.path(), "x", {0, 1, 2, 3});
  req.width = 0;
  auto zero = render_glm_lightning_map(req);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "width must be between 1 and 16384 pixels, got 0");
}

// Reviewed references at a quarter of the size, drawn under a fixed plot style.
class LightningReferenceMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* style = std::getenv("CORVANE_PLOT_STYLE");
    saved_style_ = style ? std::optional<std::string>(style) : std::nullopt;
    ::setenv("CORVANE_PLOT_STYLE", "operational_fast", 1);
  }
  void TearDown() override {
    if (saved_style_) {
      ::setenv("CORVANE_PLOT_STYLE", saved_style_->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_PLOT_STYLE");
    }
  }
  void check(std::string_view id, std::string domain, LightningBounds bounds, std::size_t in_domain,
             const char* reference) {
    GlmFolder data({id});
    corvane_test::TempDir out;
    auto report = render_glm_lightning_map(request_for(data.dir.path(), out.path(), domain, bounds));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->flash_count_in_domain, in_domain);
    corvane_test::check_map_reference(corvane_test::read_png_rgba(report->png_path),
                                      corvane_test::test_data("satellite/glm") / reference,
                                      "CORVANE_UPDATE_LIGHTNING_REFERENCES");
  }

 private:
  std::optional<std::string> saved_style_;
};

TEST_F(LightningReferenceMaps, SouthernPlains) {
  auto d = resolve_named_domain("southern_plains");
  ASSERT_TRUE(d);
  check("G16_s20210820633400", "southern_plains", {d->west, d->east, d->south, d->north}, 34u,
        "ref_lightning_southern_plains.png");
}

TEST_F(LightningReferenceMaps, AcrossTheDateLine) {
  check("G18_s20230261900000", "pacific", {150, -120, -30, 45}, 34u, "ref_lightning_dateline.png");
}

}  // namespace
}  // namespace corvane_products::lightning
