// The records nested in the satellite and lightning answers, written exactly (golden texts): times,
// numbers, bounds, band, channel files, artifacts, timings and paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "products/goes/report_records.hpp"

namespace corvane_products::satellite::batch {
namespace {

using namespace std::chrono;
using goes::UtcTime;

// On a whole second, so each test adds the fraction it needs.
const UtcTime kT = UtcTime(sys_days(year(2025) / June / 1)) + hours(12) + minutes(1) + seconds(17);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ReportRecords, TimeTexts) {
  // The fraction takes no digits, or three, six or nine, whichever is the shortest that loses
  // nothing: 250,001 microseconds needs six. The 1969 time is half a second before the epoch, a
  // negative count, so the seconds must round down to 59 and not towards zero.
  const std::pair<UtcTime, const char*> cases[] = {
      {kT, "2025-06-01T12:01:17Z"},
      {kT + milliseconds(300), "2025-06-01T12:01:17.300Z"},
      {kT + microseconds(250'001), "2025-06-01T12:01:17.250001Z"},
      {kT + nanoseconds(1), "2025-06-01T12:01:17.000000001Z"},
      {UtcTime(sys_days(year(1969) / December / 31)) + hours(23) + minutes(59) + seconds(59) + milliseconds(500),
       "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(utc_text(t), text);
}

TEST(ReportRecords, BoundsBandTimesAndTimings) {
  Json out = Json::object();
  // JSON has no NaN or infinity. Each such bound becomes null in its own place, so the array still
  // has four entries and the others keep their positions.
  write_bounds(out, "bounds", {-127.0, kNaN, 20.5, std::numeric_limits<double>::infinity()});
  // A missing band still writes its key, with null, and so does a missing time below.
  write_band(out, "band", std::nullopt);
  write_band(out, "band7", 7);
  write_optional_time(out, "first", std::nullopt);
  write_optional_time(out, "last", kT + milliseconds(250));
  write_lightning_timing(out, "timing", {1, 2, 3, 4, 10});
  write_satellite_timing(out, "sat_timing", {5, 6, 7, 8, 26});
  // The whole text is compared, so the order of the calls above is the order of the keys, and a
  // whole-number bound must keep its ".0".
  EXPECT_EQ(corvane_core::to_pretty_json(out), R"({
  "bounds": [
    -127.0,
    null,
    20.5,
    null
  ],
  "band": null,
  "band7": 7,
  "first": null,
  "last": "2025-06-01T12:01:17.250Z",
  "timing": {
    "ingest_ms": 1,
    "render_request_ms": 2,
    "render_ms": 3,
    "write_json_ms": 4,
    "total_ms": 10
  },
  "sat_timing": {
    "discovery_ms": 5,
    "abi_download_ms": 6,
    "glm_download_ms": 7,
    "render_ms": 8,
    "total_ms": 26
  }
})");
}

TEST(ReportRecords, ChannelFilesInNumericOrderAndPaths) {
  std::map<std::uint8_t, GoesSourceFile> files;
  // Inserted out of order on purpose. The map sorts by number, giving 2, 7, 13; keys sorted as
  // text would put "13" first.
  for (const std::uint8_t c : {13, 2, 7}) {
    files[c] = GoesSourceFile{"k" + std::to_string(c), "u", 10, "lm", "/c/" + std::to_string(c) + ".nc", c == 2};
  }
  Json out = Json::object();
  ASSERT_TRUE(write_channel_files(out, "channel_files", files));
  ASSERT_TRUE(write_channel_files(out, "none", {}));
  // An empty path is written as null, whereas the absent optional on the next line writes no key
  // at all, which is why sequence_gif_path does not appear in the expected text.
  ASSERT_TRUE(write_optional_path(out, "report_path", ""));
  ASSERT_TRUE(write_path_if_present(out, "sequence_gif_path", std::nullopt));
  ASSERT_TRUE(write_artifacts(out, "artifacts", {}));
  EXPECT_EQ(corvane_core::to_pretty_json(out), R"({
  "channel_files": {
    "2": {
      "key": "k2",
      "url": "u",
      "size_bytes": 10,
      "last_modified": "lm",
      "local_path": "/c/2.nc",
      "cache_hit": true
    },
    "7": {
      "key": "k7",
      "url": "u",
      "size_bytes": 10,
      "last_modified": "lm",
      "local_path": "/c/7.nc",
      "cache_hit": false
    },
    "13": {
      "key": "k13",
      "url": "u",
      "size_bytes": 10,
      "last_modified": "lm",
      "local_path": "/c/13.nc",
      "cache_hit": false
    }
  },
  "none": {},
  "report_path": null,
  "artifacts": []
})");
  // The same two writers given real paths: both now write their key with the path as a string.
  Json more = Json::object();
  ASSERT_TRUE(write_path_if_present(more, "sequence_gif_path", std::filesystem::path("/o/seq.gif")));
  ASSERT_TRUE(write_optional_path(more, "report_path", "/o/report.json"));
  EXPECT_EQ(corvane_core::to_pretty_json(more), "{\n  \"sequence_gif_path\": \"/o/seq.gif\",\n  \"report_path\": \"/o/report.json\"\n}");
}

TEST(ReportRecords, Artifact) {
  GoesSatelliteArtifact a;
  a.product = "goes_abi_band_13";
  a.title = "Band 13";
  a.kind = "abi_single_band";
  a.band = 13;
  a.satellite = "GOES-18";
  a.scan_time_utc = kT;
  a.product_time_utc = kT;
  a.domain = "conus";
  a.domain_label = "CONUS";
  a.bounds = {-127.0, -66.0, 23.0, 50.0};
  a.resolution = "2 km";
  a.png_path = "/o/a.png";
  a.source_keys = {"k1"};
  // Nine significant digits of fraction, so a loss of precision anywhere on the way to the text
  // would show.
  a.generated_at_utc = kT + nanoseconds(123'456'789);
  // A corner off the Earth is null as a whole; a value that is not finite is null on its own.
  a.mapbox_overlay = {"image", a.bounds,
                      {OverlayCorner{{-127.0, 50.0}}, std::nullopt, OverlayCorner{{-66.0, 23.0}},
                       OverlayCorner{{-127.0, kNaN}}},
                      std::numeric_limits<double>::infinity(), kT};
  a.timing_ms = 42;
  Json out = Json::object();
  ASSERT_TRUE(write_artifacts(out, "artifacts", {a}));
  const std::string text = corvane_core::to_pretty_json(out);
  // The checks on pieces of text cover what parsing would hide, such as number format and
  // indentation; the parsed document below covers structure.
  EXPECT_NE(text.find(R"("band": 13,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("generated_at_utc": "2025-06-01T12:01:17.123456789Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("opacity": null,)"), std::string::npos);
  // The corner with a NaN latitude keeps its longitude and stays a pair. The indentation is that
  // of a value nested inside artifacts, the overlay, its coordinates and the corner.
  EXPECT_NE(text.find("[\n            -127.0,\n            null\n          ]"), std::string::npos) << text;
  const Json parsed = Json::parse(text)["artifacts"][0];
  // The missing corner holds its place as null, so the list keeps four entries and the later
  // corners do not move up.
  EXPECT_EQ(parsed["mapbox_overlay"]["coordinates"],
            Json::parse("[[-127.0, 50.0], null, [-66.0, 23.0], [-127.0, null]]"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  // Json keeps keys in the order they were written, also through the parse, so this comparison
  // fixes the order as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "title", "kind", "band", "satellite", "scan_time_utc",
                                            "product_time_utc", "domain", "domain_label", "bounds", "resolution",
                                            "png_path", "source_keys", "generated_at_utc", "mapbox_overlay",
                                            "timing_ms"}));
  std::vector<std::string> overlay_keys;
  for (const auto& [k, v] : parsed["mapbox_overlay"].items()) overlay_keys.push_back(k);
  EXPECT_EQ(overlay_keys, (std::vector<std::string>{"overlay_type", "bounds", "coordinates", "opacity", "timestamp"}));
}

TEST(ReportRecords, PathNotUtf8FailsTheDocument) {
  // The bytes 0xff and 0xfe never occur in UTF-8, yet a POSIX file name may hold them, so such a
  // path can be built but has no JSON string form.
  const std::filesystem::path bad = std::string("/o/\xff\xfe.png");
  Json out = Json::object();
  // All three writers run, left to right, while the list is built, before the first check in the
  // loop.
  for (auto result : {write_path(out, "png_path", bad), write_optional_path(out, "report_path", bad),
                      write_path_if_present(out, "sequence_gif_path", bad)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "path contains invalid UTF-8 characters");
  }
  // The failure of the nested path must pass up through the list writer, and likewise through the
  // channel file map below. Only the path is set, so nothing else in the record is given a bad
  // value.
  GoesSatelliteArtifact a;
  a.png_path = bad;
  EXPECT_FALSE(write_artifacts(out, "artifacts", {a}));
  std::map<std::uint8_t, GoesSourceFile> files{{1, GoesSourceFile{.local_path = bad}}};
  EXPECT_FALSE(write_channel_files(out, "channel_files", files));
}

}  // namespace
}  // namespace corvane_products::satellite::batch
