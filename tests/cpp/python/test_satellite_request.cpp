// The satellite batch request built from a read document: defaults, the domain choice (custom box,
// automatic sector domain, fallback, built-in domain) and the paired switches.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/requests.hpp"
#include "python/satellite_request.hpp"

namespace {

namespace batch = corvane_products::satellite::batch;
using corvane_render::PngCompression;

// Takes request text through both steps, reading the document and then converting it. Failures are
// recorded with EXPECT because ASSERT needs a void function; a default request is returned so the
// caller's own checks still run.
batch::GoesSatelliteBatchRequest built(std::string_view text) {
  auto document = corvane_agent::read_render_goes_satellite_request(text);
  EXPECT_TRUE(document) << text;
  if (!document) return {};
  auto request = corvane_python::goes_satellite_batch_request(*document);
  // The conditional matters: error() may be asked for only when the conversion failed, and the
  // message is streamed in either case.
  EXPECT_TRUE(request) << text << ": " << (request ? "" : request.error().message());
  return request ? *request : batch::GoesSatelliteBatchRequest{};
}

// The cache folder depends on CORVANE_CACHE_DIR, so the variable is cleared before the defaults
// are checked, then set to show that it replaces the folder under out_dir, and cleared again so
// that later tests don't inherit it.
TEST(SatelliteRequest, EmptyDocumentGivesTheDefaults) {
  ::unsetenv("CORVANE_CACHE_DIR");
  // An empty array counts as a document without fields, just like an empty object.
  for (const char* text : {"{}", "[]"}) {
    const auto r = built(text);
    EXPECT_EQ(r.satellite, "goes18");
    EXPECT_EQ(r.abi_product, "ABI-L2-CMIPC");
    EXPECT_FALSE(r.sector);
    EXPECT_EQ(r.domain, "pacific_southwest");
    EXPECT_EQ(r.domain_label, "Pacific Southwest");
    // Bounds run west, east, south, north, so this box spans 127 W to 111 W and 30 N to 44.5 N.
    EXPECT_EQ(r.bounds, (batch::BoundsArray{-127.0, -111.0, 30.0, 44.5}));
    EXPECT_EQ(r.width, 1400u);
    EXPECT_EQ(r.height, 1100u);
    EXPECT_EQ(r.out_dir, "corvane_outputs");
    EXPECT_EQ(r.cache_dir, "corvane_outputs/cache");
    EXPECT_EQ(r.products, batch::default_satellite_products());
    EXPECT_EQ(r.sequence_count, 1u);
    EXPECT_EQ(r.scan_lookback_hours, 6u);
    EXPECT_EQ(r.discovery_retries, 2u);
    EXPECT_EQ(r.retry_sleep_ms, 20000u);
    EXPECT_EQ(r.sequence_gif_delay_ms, 180u);
    EXPECT_EQ(r.glm_lookback_hours, 3u);
    EXPECT_EQ(r.glm_fetch_count, 90u);
    EXPECT_EQ(r.glm_max_age_min, 30.0);
    EXPECT_TRUE(r.use_cache);
    EXPECT_TRUE(r.download_glm);
    EXPECT_FALSE(r.auto_bounds);
    EXPECT_FALSE(r.sequence_gif);
    EXPECT_FALSE(r.allow_high_resolution_full_disk);
    EXPECT_EQ(r.png_compression, PngCompression::Fast);
  }
  ::setenv("CORVANE_CACHE_DIR", "/tmp/corvane-cache-x", 1);
  EXPECT_EQ(built("{}").cache_dir, "/tmp/corvane-cache-x");
  ::unsetenv("CORVANE_CACHE_DIR");
}

TEST(SatelliteRequest, DomainChoiceAndDerivedFlags) {
  struct Case {
    const char* text;
    const char* domain;
    batch::BoundsArray bounds;
    bool auto_bounds;
  };
  const batch::BoundsArray all{-180.0, 180.0, -75.0, 75.0};
  const batch::BoundsArray fallback{-127.0, -111.0, 30.0, 44.5};
  // Explicit bounds win over a domain, and a domain wins over the sector's own one. A full-disk or
  // mesoscale sector turns auto_bounds on even beside a custom box, unless the document sets it to
  // false; "conus" does not, so it lands on the fallback. A built-in domain keeps the spelling it
  // was given, while a custom box's name is normalised: "My Box" becomes "my_box".
  const Case cases[] = {
      {R"({"sector":"full-disk"})", "goes_full_disk", all, true},
      {R"({"sector":"M2"})", "goes_mesoscale_2", all, true},
      {R"({"abi_sector":"meso"})", "goes_mesoscale_1", all, true},
      {R"({"sector":"meso1","auto_bounds":false})", "goes_mesoscale_1", all, false},
      {R"({"sector":"conus"})", "pacific_southwest", fallback, false},
      {R"({"domain":"Pacific Southwest"})", "Pacific Southwest", fallback, false},
      {R"({"domain":"pacific-southwest","sector":"m1"})", "pacific-southwest", fallback, true},
      {R"({"bounds":[-100,-90,30,40],"sector":"fd"})", "custom", {-100, -90, 30, 40}, true},
      {R"({"bounds":[-100,-90,30,40],"domain":"My Box"})", "my_box", {-100, -90, 30, 40}, false},
  };
  for (const Case& c : cases) {
    const auto r = built(c.text);
    EXPECT_EQ(r.domain, c.domain) << c.text;
    EXPECT_EQ(r.bounds, c.bounds) << c.text;
    EXPECT_EQ(r.auto_bounds, c.auto_bounds) << c.text;
  }
  // A built-in domain with an automatic sector: the domain's box, automatic framing still on.
  const auto conus = built(R"({"domain":"conus","sector":"meso1"})");
  EXPECT_EQ(conus.domain, "conus");
  // Had meso1 chosen the domain, the box would be the wide one in `all`.
  EXPECT_NE(conus.bounds, all);
  EXPECT_TRUE(conus.auto_bounds);
  EXPECT_EQ(conus.sector, "meso1");
  EXPECT_EQ(built(R"({"label":"Here"})").domain_label, "Here");
}

TEST(SatelliteRequest, PairedSwitchesAndCounts) {
  // no_cache wins when the two switches contradict each other.
  EXPECT_FALSE(built(R"({"use_cache":true,"no_cache":true})").use_cache);
  EXPECT_FALSE(built(R"({"use_cache":false})").use_cache);
  // Either switch alone can turn the download off; no_glm set to false does not bring it back.
  EXPECT_FALSE(built(R"({"download_glm":false,"no_glm":false})").download_glm);
  EXPECT_FALSE(built(R"({"no_glm":true})").download_glm);
  // high_speed_png overrides the named level, giving Fast although "fastest" was asked for.
  EXPECT_EQ(built(R"({"png_compression":"fastest","high_speed_png":true})").png_compression, PngCompression::Fast);
  EXPECT_EQ(built(R"({"png_compression":"fastest"})").png_compression, PngCompression::Fastest);
  EXPECT_EQ(built(R"({"png_compression":"default"})").png_compression, PngCompression::Default);
  // Zero is raised to one, so a sequence has at least one frame.
  EXPECT_EQ(built(R"({"sequence_count":0})").sequence_count, 1u);
  EXPECT_EQ(built(R"({"sequence_count":3})").sequence_count, 3u);
  // An explicit empty list stays empty; only an absent one gets the default products.
  EXPECT_TRUE(built(R"({"products":[]})").products.empty());
}

TEST(SatelliteRequest, DomainRefusalsAreValueErrors) {
  // In turn: three numbers instead of four, south 40 above north 30, and an unknown domain name.
  for (const char* text : {R"({"bounds":[1,2,3]})", R"({"bounds":[-100,-90,40,30]})", R"({"domain":"nowhere_at_all"})"}) {
    auto document = corvane_agent::read_render_goes_satellite_request(text);
    // Reading must succeed here, which pins the refusal on the conversion step.
    ASSERT_TRUE(document) << text;
    auto request = corvane_python::goes_satellite_batch_request(*document);
    ASSERT_FALSE(request) << text;
    EXPECT_EQ(request.error().kind(), corvane_python::PyErrorKind::Value) << text;
  }
}

}  // namespace
