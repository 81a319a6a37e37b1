// Normalisation of render-maps requests into plans: defaults, domains, option words, the
// ensemble selector, the forecast hour and the mended refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/requests.hpp"
#include "python/render_maps_plan.hpp"

namespace corvane_python {
namespace {

using corvane_core::ModelId;
using corvane_core::SourceId;

RenderMapsRequestJson read(std::string_view text) {
  auto request = corvane_agent::read_render_maps_request(text);
  EXPECT_TRUE(request) << request.error().message();
  return request.value_or(RenderMapsRequestJson{});
}

// Archive lookups that record their calls.
struct FakeArchive {
  int calls = 0;
  std::expected<std::optional<std::uint16_t>, std::string> answer = std::optional<std::uint16_t>(6);
  NormalizeOptions options() {
    NormalizeOptions o;
    o.archive_forecast_hour = [this](ModelId, const std::string&, std::optional<std::uint8_t>) {
      ++calls;
      return answer;
    };
    return o;
  }
};

class CacheDirEnv : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("CORVANE_CACHE_DIR")) saved_ = v;
    unsetenv("CORVANE_CACHE_DIR");
  }
  void TearDown() override {
    if (saved_) {
      setenv("CORVANE_CACHE_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("CORVANE_CACHE_DIR");
    }
  }
  std::optional<std::string> saved_;
};

using RenderMapsPlanDefaults = CacheDirEnv;

TEST_F(RenderMapsPlanDefaults, DateOnly) {
  auto plan = normalize_render_maps_request(read(R"({"date":"20240101"})"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->model, ModelId::Hrrr);
  EXPECT_EQ(plan->source, SourceId::Nomads);
  EXPECT_EQ(plan->date_yyyymmdd, "20240101");
  EXPECT_FALSE(plan->cycle_utc.has_value());
  EXPECT_EQ(plan->forecast_hour, 0);
  ASSERT_EQ(plan->domains.size(), 1u);
  EXPECT_EQ(plan->domains[0].slug, "conus");
  EXPECT_EQ(plan->output_width, 1400u);
  EXPECT_EQ(plan->output_height, 1100u);
  EXPECT_EQ(plan->place_label_density, 2);
  EXPECT_EQ(plan->source_mode, DerivedSourceMode::Canonical);
  EXPECT_TRUE(plan->use_cache);
  EXPECT_EQ(plan->out_dir, std::filesystem::path("corvane_outputs/maps"));
  EXPECT_EQ(plan->cache_root, std::filesystem::path("corvane_outputs/cache"));
  EXPECT_EQ(plan->png_compression, corvane_render::PngCompression::Fast);
  EXPECT_EQ(plan->direct_recipe_slugs, std::vector<std::string>{"2m_temperature_10m_winds"});
  ASSERT_TRUE(plan->place_label_overlay.has_value());
  EXPECT_TRUE(plan->place_label_overlay->place_slugs.empty());
  EXPECT_EQ(plan->place_label_overlay->density, corvane_products::PlaceLabelDensity::MajorAndAux);
  EXPECT_FALSE(plan->earth2_ensemble.has_value());
  EXPECT_FALSE(plan->allow_large_heavy_domain);

  setenv("CORVANE_CACHE_DIR", "", 1);
  EXPECT_EQ(normalize_render_maps_request(read(R"({"date":"20240101"})"))->cache_root,
            std::filesystem::path("corvane_outputs/cache"));
  setenv("CORVANE_CACHE_DIR", "/tmp/c d", 1);
  EXPECT_EQ(normalize_render_maps_request(read(R"({"date":"20240101"})"))->cache_root,
            std::filesystem::path("/tmp/c d"));
  EXPECT_EQ(normalize_render_maps_request(read(R"({"date":"20240101","cache_dir":"mine"})"))->cache_root,
            std::filesystem::path("mine"));
}

TEST(RenderMapsPlan, CacheSwitches) {
  struct Case {
    const char* json;
    bool use_cache;
  };
  const Case cases[] = {
      {R"({"date":"20240101","no_cache":true,"use_cache":true})", false},
      {R"({"date":"20240101","no_cache":false,"use_cache":false})", false},
      {R"({"date":"20240101","no_cache":false})", true},
      {R"({"date":"20240101","use_cache":null})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_render_maps_request(read(c.json))->use_cache, c.use_cache) << c.json;
  }
}

TEST(RenderMapsPlan, Domains) {
  struct Case {
    const char* json;
    std::vector<std::string> slugs;
    bool overlay;
  };
  const Case cases[] = {
      {R"({"date":"20240101","bounds":[-100,-90,30,40],"region":"Kansas City","domains":["conus"]})",
       {"kansas_city"},
       false},
      {R"({"date":"20240101","bounds":[-100,-90,30,40]})", {"custom"}, false},
      {R"({"date":"20240101","bounds":[-100,-90,30,40],"domain":"My Box","region":"x"})", {"my_box"}, false},
      {R"({"date":"20240101","domains":["conus","conus"],"domain":"x"})", {"conus", "conus"}, true},
      {R"({"date":"20240101","region":"conus"})", {"conus"}, true},
      {R"({"date":"20240101","bounds":[-100,-90,30,40],"domain":"nowhere_special"})", {"nowhere_special"}, false},
  };
  for (const Case& c : cases) {
    auto plan = normalize_render_maps_request(read(c.json));
    ASSERT_TRUE(plan) << c.json << ": " << plan.error().message();
    std::vector<std::string> slugs;
    for (const auto& d : plan->domains) slugs.push_back(d.slug);
    EXPECT_EQ(slugs, c.slugs) << c.json;
    EXPECT_EQ(plan->place_label_overlay.has_value(), c.overlay) << c.json;
  }
  // Only the first domain decides the overlay.
  auto first_without_plan =
      normalize_render_maps_request(read(R"({"date":"20240101","bounds":[-100,-90,30,40],"domain":"zz"})"));
  ASSERT_TRUE(first_without_plan);
  EXPECT_FALSE(first_without_plan->place_label_overlay.has_value());
}

TEST(RenderMapsPlan, OptionWords) {
  struct Case {
    const char* json;
    DerivedSourceMode mode;
    std::uint8_t density;
  };
  const Case cases[] = {
      {R"({"date":"20240101","source_mode":"FASTEST"})", DerivedSourceMode::Fastest, 2},
      {R"({"date":"20240101","place_label_density":"Major_And_Aux"})", DerivedSourceMode::Canonical, 2},
      {R"({"date":"20240101","place_label_density":"major+aux"})", DerivedSourceMode::Canonical, 2},
      {R"({"date":"20240101","place_label_density":"OFF"})", DerivedSourceMode::Canonical, 0},
      {R"({"date":"20240101","place_label_density":"full"})", DerivedSourceMode::Canonical, 3},
      {R"({"date":"20240101","place_label_density":"1"})", DerivedSourceMode::Canonical, 1},
  };
  for (const Case& c : cases) {
    auto plan = normalize_render_maps_request(read(c.json));
    ASSERT_TRUE(plan) << c.json << ": " << plan.error().message();
    EXPECT_EQ(plan->source_mode, c.mode) << c.json;
    EXPECT_EQ(plan->place_label_density, c.density) << c.json;
  }
}

TEST(RenderMapsPlan, Refusals) {
  const std::string composites =
      "custom JSON composites/grid_overlays are not implemented in corvane v0.5.0; use built-in direct "
      "recipes "
      "with fill/contour/isopleth layers such as 500mb_height_winds, mslp_10m_winds, cloud_cover_levels, and "
      "precipitation_type";
  struct Case {
    const char* json;
    std::string message;
  };
  const Case cases[] = {
      {R"({})", "render-maps request requires date_yyyymmdd"},
      {R"({"model":"Nope"})", "unknown model 'nope'"},
      // The date is named before any source is probed for the run (no cycle given).
      {R"({"date":"2024-01-01"})", "invalid cycle date '2024-01-01', expected YYYYMMDD"},
      {R"({"date":"20240230","cycle":12})", "invalid cycle date '20240230', expected YYYYMMDD"},
      {R"({"date":"2024-01-01","source":"ftp"})", "invalid cycle date '2024-01-01', expected YYYYMMDD"},
      {R"({"date":"20240101","source":"ftp"})", "unknown source 'ftp'"},
      {R"({"date":"20240101","domains":[],"domain":"conus"})", "domains must not be empty"},
      {R"({"date":"20240101","domains":["conus","atlantis"]})",
       "unknown bounded domain 'atlantis'; use corvane list-domains or pass bounds=[west,east,south,north]"},
      {R"({"date":"20240101","bounds":[1,2,3]})", "bounds must be [west,east,south,north]"},
      {R"({"date":"20240101","bounds":[1,2,40,30]})",
       "bounds must be finite [west,east,south,north] values with south < north and valid latitudes"},
      {R"({"date":"20240101","source_mode":" fastest"})",
       "unsupported source_mode ' fastest'; expected canonical or fastest"},
      {R"({"date":"20240101","place_label_density":"major_aux"})", "unsupported place_label_density 'major-aux'"},
      {R"({"date":"20240101","place_label_density":"4"})", "unsupported place_label_density '4'"},
      {R"({"date":"20240101","composites":[{}],"products":["nonsense"]})", composites},
      {R"({"date":"20240101","grid_overlays":[1]})", composites},
      {R"({"date":"20240101","model":"gfs","ensemble":{"selector":"member","member_index":1}})",
       "ensemble selectors currently apply only to model=aifs"},
      {R"({"date":"20240101","model":"aifs","ensemble":{}})", "ensemble selector=stat requires stat"},
      {R"({"date":"20240101","model":"aifs","ensemble":{"selector":"member"}})",
       "ensemble selector=member requires member_index"},
      {R"({"date":"20240101","model":"aifs","ensemble":{"selector":"Deterministic"}})",
       "unknown ensemble selector 'deterministic', expected member or stat"},
      {R"({"date":"20240101","model":"aifs","ensemble":{"stat":"p95"}})", "unknown Earth2 ensemble stat 'p95'"},
      {R"({"date":"20240101","model":"aifs","forecast_hour":0,"derived_recipes":["sbcape"],"ensemble":{"stat":"mean"}})",
       "AIFS ensemble selectors are currently supported only for direct map products"},
  };
  for (const Case& c : cases) {
    auto plan = normalize_render_maps_request(read(c.json));
    ASSERT_FALSE(plan) << c.json;
    EXPECT_EQ(plan.error().kind(), PyErrorKind::Value) << c.json;
    EXPECT_EQ(plan.error().message(), c.message) << c.json;
  }
}

TEST(RenderMapsPlan, UnsafeDomainSlugsAndCanvasSizesAreRefused) {
  const std::string labels[] = {"../x", "a/b", R"(a\\b)", "..", ".hidden", "a..b", "a\\u0000b", "/abs", "",
                                ".", "..."};
  for (const std::string& label : labels) {
    const std::string json =
        std::string(R"({"date":"20240101","bounds":[-100,-90,30,40],"domain":")") + label + "\"}";
    auto plan = normalize_render_maps_request(read(json));
    ASSERT_FALSE(plan) << json;
    EXPECT_EQ(plan.error().kind(), PyErrorKind::Value);
    EXPECT_THAT(plan.error().message(), testing::HasSubstr("cannot name an output folder")) << json;
  }
  // Plain letters, one byte too many: the length is the cause named.
  const std::string long_slug(101, 'a');
  auto too_long = normalize_render_maps_request(
      read(R"({"date":"20240101","bounds":[-100,-90,30,40],"domain":")" + long_slug + "\"}"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), PyErrorKind::Value);
  EXPECT_EQ(too_long.error().message(),
            "domain slug \"" + long_slug + "\" is too long to name an output folder: 101 bytes, at most 100");
  // The names the lanes accept pass the entry too (the same rule: test_direct_render_names.cpp).
  for (const std::string& label :
       {std::string("conus"), std::string("south_texas"), std::string("a.b"), std::string("s\\u00fcdtirol"),
        std::string(100, 'a')}) {
    const std::string json =
        std::string(R"({"date":"20240101","bounds":[-100,-90,30,40],"domain":")") + label + "\"}";
    auto plan = normalize_render_maps_request(read(json));
    ASSERT_TRUE(plan) << json << ": " << plan.error().message();
    EXPECT_EQ(plan->domains.front().slug, label == "s\\u00fcdtirol" ? "s\xc3\xbc" "dtirol" : label) << json;
  }
  struct Case {
    const char* json;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"date":"20240101","width":0})", "output_width must be between 1 and 16384 pixels, got 0"},
      {R"({"date":"20240101","height":16385})", "output_height must be between 1 and 16384 pixels, got 16385"},
      {R"({"date":"20240101","output_width":4294967295})",
       "output_width must be between 1 and 16384 pixels, got 4294967295"},
      {R"({"date":"20240101","width":16384,"height":1})", ""},
  };
  for (const Case& c : cases) {
    auto plan = normalize_render_maps_request(read(c.json));
    if (c.message.empty()) {
      EXPECT_TRUE(plan) << c.json;
    } else {
      ASSERT_FALSE(plan) << c.json;
      EXPECT_EQ(plan.error().message(), c.message);
    }
  }
}

TEST(RenderMapsPlan, EnsembleSelectors) {
  struct Case {
    const char* ensemble;
    Earth2EnsembleSelector expected;
  };
  using S = corvane_io::earth2_archive::Earth2EnsembleStat;
  const Case cases[] = {
      {R"({"selector":"Member","member_index":3})", Earth2EnsembleSelector::member(3)},
      {R"({"member_index":0})", Earth2EnsembleSelector::member(0)},
      {R"({"stat":"Standard-Deviation"})", Earth2EnsembleSelector::statistic(S::Std)},
      {R"({"selector":" statistic ","stat":"median","member_index":2})",
       Earth2EnsembleSelector::statistic(S::P50)},
      {R"(["stat",null,"p90"])", Earth2EnsembleSelector::statistic(S::P90)},
  };
  for (const Case& c : cases) {
    const std::string json =
        std::string(R"({"date":"20240101","model":"aifs","forecast_hour":0,"ensemble":)") + c.ensemble + "}";
    auto plan = normalize_render_maps_request(read(json));
    ASSERT_TRUE(plan) << json << ": " << plan.error().message();
    EXPECT_EQ(plan->earth2_ensemble, c.expected) << json;
    EXPECT_EQ(plan->source, SourceId::Earth2Archive);
  }
}

TEST(RenderMapsPlan, ForecastHourFromTheArchiveOnlyForAifsFromTheArchive) {
  struct Case {
    const char* json;
    int calls;
    std::uint16_t hour;
  };
  const Case cases[] = {
      {R"({"date":"20240101","model":"aifs"})", 1, 6},
      {R"({"date":"20240101","model":"aifs","forecast_hour":12})", 0, 12},
      {R"({"date":"20240101","model":"aifs","source":"aifs-inference"})", 0, 0},
      {R"({"date":"20240101","model":"gfs","source":"earth2-archive"})", 0, 0},
  };
  for (const Case& c : cases) {
    FakeArchive archive;
    auto plan = normalize_render_maps_request(read(c.json), archive.options());
    ASSERT_TRUE(plan) << c.json << ": " << plan.error().message();
    EXPECT_EQ(archive.calls, c.calls) << c.json;
    EXPECT_EQ(plan->forecast_hour, c.hour) << c.json;
  }
  FakeArchive none;
  none.answer = std::optional<std::uint16_t>();
  EXPECT_EQ(
      normalize_render_maps_request(read(R"({"date":"20240101","model":"aifs"})"), none.options())->forecast_hour,
      0);

  FakeArchive failing;
  failing.answer = std::unexpected(std::string("earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set"));
  auto failed = normalize_render_maps_request(read(R"({"date":"20240101","model":"aifs"})"), failing.options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), PyErrorKind::Runtime);
  EXPECT_EQ(failed.error().message(), "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set");
}

TEST(RenderMapsPlan, ListsAndOverridesCarriedOver) {
  auto plan = normalize_render_maps_request(read(
      R"({"date":"20240101","cycle":30,"domain_jobs":0,"products":["sbecape","qpf_total","500mb_height_winds"],)"
      R"("direct_product_overrides":{"a":"b"},"surface_product_override":"s","allow_large_heavy_domain":true})"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->cycle_utc, 30);  // the run step checks the hour
  EXPECT_EQ(plan->domain_jobs, 0u);
  EXPECT_EQ(plan->heavy_derived_recipe_slugs, std::vector<std::string>{"sbecape"});
  EXPECT_EQ(plan->direct_recipe_slugs, std::vector<std::string>{"500mb_height_winds"});
  EXPECT_EQ(plan->windowed_products, std::vector<HrrrWindowedProduct>{HrrrWindowedProduct::QpfTotal});
  EXPECT_EQ(plan->direct_product_overrides, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(plan->surface_product_override, "s");
  EXPECT_TRUE(plan->allow_large_heavy_domain);
}

}  // namespace
}  // namespace corvane_python
