// Object-store listing parsing, query encoding, hour prefixes, key safety, read limits and the
// discovery window: the pure parts of the store layer, with garbled and binary listings.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "products/goes/discovery.hpp"
#include "products/goes/store.hpp"

namespace {

namespace batch = corvane_products::satellite::batch;
namespace native = corvane_products::satellite::native_sequence;
namespace goes = corvane_products::satellite::goes;
using batch::S3Object;

// The last argument counts tenths of a second, so a call ending in 59, 9 means 59.9 s. Durations
// are added to a calendar day, so a value past its unit's range carries into the next unit.
goes::UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int tenth = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::milliseconds(100 * tenth);
}

// Wraps the text in one listing entry without escaping it, so the cases can place entities and
// broken fields in it as they are.
std::string block(std::string_view inner) {
  return "<Contents>" + std::string(inner) + "</Contents>";
}

TEST(SatelliteStoreListing, BlocksOfBothListers) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<S3Object> batch;
    std::vector<S3Object> native;
  };
  // The key is escaped twice. One decoding pass turns &amp;lt; into &lt;, while a second pass
  // would give a bare <, so the expected native key shows that decoding runs once.
  const std::string amp = block("<Key>a/x&amp;lt;y.nc</Key><Size>5</Size>");
  // Unreadable sizes become 0 and the object stays in the list: 12x is not a number, and
  // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer holds. A
  // leading plus is accepted.
  const std::vector<Case> cases = {
      {"no contents", "<ListBucketResult><KeyCount>0</KeyCount></ListBucketResult>", {}, {}},
      {"empty and missing key skipped",
       block("<Key></Key><Size>1</Size>") + block("<Size>2</Size>") + block("<Key>k/a.nc</Key>"),
       {{"k/a.nc", "", 0}},
       {{"k/a.nc", "", 0}}},
      {"sizes",
       block("<Key>a</Key><Size>12x</Size>") + block("<Key>b</Key><Size>+12</Size>") +
           block("<Key>c</Key><Size>18446744073709551616</Size><LastModified>2025-05-02T12:00:00.000Z</LastModified>"),
       {{"a", "", 0}, {"b", "", 12}, {"c", "2025-05-02T12:00:00.000Z", 0}},
       {{"a", "", 0}, {"b", "", 12}, {"c", "2025-05-02T12:00:00.000Z", 0}}},
      {"entities", amp, {{"a/x&amp;lt;y.nc", "", 5}}, {{"a/x&lt;y.nc", "", 5}}},
      {"unclosed block reads to the next", "<Contents><Key>a</Key><Size>3</Size><Contents><Key>b</Key>",
       {{"a", "", 3}, {"b", "", 0}},
       {{"a", "", 3}, {"b", "", 0}}},
      {"unsafe keys skipped",
       block("<Key>/abs.nc</Key>") + block("<Key>a/../b.nc</Key>") + block("<Key>a//b.nc</Key>") +
           block("<Key>./a.nc</Key>") + block("<Key>folder/</Key>") + block("<Key>..</Key>") +
           block("<Key>ok/f.nc</Key>"),
       {{"ok/f.nc", "", 0}},
       {{"ok/f.nc", "", 0}}},
      {"decoded key made unsafe", block("<Key>a/&#46;&#46;/b</Key>") + block("<Key>a&#47;..</Key>"),
       {{"a/&#46;&#46;/b", "", 0}, {"a&#47;..", "", 0}},
       {{"a/&#46;&#46;/b", "", 0}, {"a&#47;..", "", 0}}},
  };
  for (const Case& c : cases) {
    // The flag decides whether entities in the key are decoded. The same body is parsed both ways
    // because the two listers expect different keys from it.
    EXPECT_EQ(batch::parse_listing_page(c.body, false), c.batch) << c.name;
    EXPECT_EQ(batch::parse_listing_page(c.body, true), c.native) << c.name;
  }
}

TEST(SatelliteStoreListing, TagsAndEntities) {
  EXPECT_EQ(batch::extract_xml_tag("<a>x</a><a>y</a>", "a"), "x");
  EXPECT_EQ(batch::extract_xml_tag("<a>x", "a"), std::nullopt);
  // A closing tag that stands before the opening one does not count, so the search for the end has
  // to begin after the opening tag.
  EXPECT_EQ(batch::extract_xml_tag("</a><a>", "a"), std::nullopt);
  EXPECT_EQ(batch::extract_xml_tag("<a x='1'>v</a>", "a"), std::nullopt);
  EXPECT_EQ(batch::extract_xml_tag("<a>&amp;</a>", "a"), "&amp;");
  // Five named entities are decoded in a single pass. The numeric reference &#38; and the &amp
  // without its semicolon stay as they are.
  EXPECT_EQ(native::extract_xml_tag("<a>&amp;lt;&lt;&gt;&quot;&apos;&#38;&amp</a>", "a"), "&lt;<>\"'&#38;&amp");
  // An empty element gives an empty string and not nullopt, which keeps it distinct from a missing
  // tag.
  EXPECT_EQ(native::extract_xml_tag("<b></b>", "b"), "");
}

TEST(SatelliteStoreListing, QueryEncodingAndPrefixes) {
  // Slashes are encoded too, because the prefix travels as a query value and not as a path. A
  // space becomes %20, not a plus.
  EXPECT_EQ(batch::url_query_encode("ABI-L2-CMIPC/2025/122/12/"), "ABI-L2-CMIPC%2F2025%2F122%2F12%2F");
  EXPECT_EQ(batch::url_query_encode("a=b/c+d ~._-"), "a%3Db%2Fc%2Bd%20~._-");
  // Encoding works byte by byte: the two UTF-8 bytes of one accented letter give two escapes.
  EXPECT_EQ(batch::url_query_encode("\xc3\xa9&#"), "%C3%A9%26%23");

  // The sector digit is dropped because both mesoscale sectors share a folder. The day is the day
  // of the year: 31 December of the leap year 2024 is 366.
  EXPECT_EQ(batch::goes_hour_prefix("ABI-L2-CMIPM1", at(2024, 12, 31, 23, 10)), "ABI-L2-CMIPM/2024/366/23/");
  EXPECT_EQ(batch::goes_hour_prefix("GLM-L2-LCFA", at(2025, 1, 1, 0, 59)), "GLM-L2-LCFA/2025/001/00/");
  EXPECT_EQ(batch::goes_hour_prefix("  ABI-L2-CMIPC \t", at(2025, 5, 2, 12, 0)), "ABI-L2-CMIPC/2025/122/12/");
  EXPECT_EQ(batch::goes_hour_prefix("abi-l2-cmipm2", at(2017, 7, 12, 18, 11)), "abi-l2-cmipm/2017/193/18/");
  // A one-letter name is too short to end in a sector suffix and must come through uncut.
  EXPECT_EQ(batch::goes_hour_prefix("M", at(2017, 7, 12, 18, 11)), "M/2017/193/18/");

  // The second argument is the product asked for. Without a sector digit it takes M1 and M2 but
  // not M3; with a digit it takes that sector alone. Case and outer blanks do not matter.
  EXPECT_TRUE(batch::abi_product_matches("ABI-L2-CMIPM1", " abi-l2-cmipm "));
  EXPECT_TRUE(batch::abi_product_matches("ABI-L2-CMIPM2", "ABI-L2-CMIPM"));
  EXPECT_TRUE(batch::abi_product_matches("ABI-L2-CMIPM1", "ABI-L2-CMIPM1"));
  EXPECT_FALSE(batch::abi_product_matches("ABI-L2-CMIPM2", "ABI-L2-CMIPM1"));
  EXPECT_FALSE(batch::abi_product_matches("ABI-L2-CMIPM3", "ABI-L2-CMIPM"));
  EXPECT_EQ(batch::format_channel_list({1, 2, 3, 13}), "[1, 2, 3, 13]");
  EXPECT_EQ(batch::format_channel_list({}), "[]");

  // A run of other characters collapses into one underscore, and a name with nothing usable left
  // becomes "default".
  EXPECT_EQ(batch::sanitize_component("GOES-18 / Full Disk"), "goes_18_full_disk");
  EXPECT_EQ(batch::sanitize_component("?!"), "default");
}

TEST(SatelliteStoreDownload, ReadLimitsAndPaths) {
  constexpr std::uint64_t MiB = 1 << 20;
  // Never more than the listed size, and never more than a GOES file can be (also when unknown).
  EXPECT_EQ(batch::download_read_limit(0), 2048 * MiB);
  EXPECT_EQ(batch::download_read_limit(1), 1u);
  EXPECT_EQ(batch::download_read_limit(100 * MiB), 100 * MiB);
  // The cap must also hold near the top of the 64-bit range, where adding just 6 to this size
  // would wrap to 0.
  EXPECT_EQ(batch::download_read_limit(UINT64_MAX - 5), 2048 * MiB);
  EXPECT_EQ(batch::object_cache_path("/c", "noaa-goes18", "ABI-L2-CMIPC/2024/123/18/f.nc"),
            std::filesystem::path("/c/satellite/noaa-goes18/ABI-L2-CMIPC/2024/123/18/f.nc"));
  EXPECT_EQ(batch::bucket_base_url("noaa-goes16"), "https://noaa-goes16.s3.amazonaws.com/");
}

TEST(SatelliteStoreDiscovery, Window) {
  native::DiscoveryRequest r;
  const auto now = at(2025, 5, 2, 12, 30);
  // A look-back of 0 hours counts as one hour, so at 12:30 the window starts at 11:30.
  r.scan_lookback_hours = 0;
  auto w = native::discovery_window(r, now);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->start, at(2025, 5, 2, 11, 30));
  EXPECT_EQ(w->end, now);
  r.start_time_utc = at(2025, 5, 2, 12, 10);
  EXPECT_EQ(native::discovery_window(r, now).error().message,
            "provide both start_time_utc and end_time_utc, or neither");
  // Equal ends are a valid window; one nanosecond less at the end is already refused.
  r.end_time_utc = r.start_time_utc;
  EXPECT_TRUE(native::discovery_window(r, now));
  r.end_time_utc = *r.start_time_utc - std::chrono::nanoseconds(1);
  EXPECT_EQ(native::discovery_window(r, now).error().message, "--end must be after --start");
  EXPECT_EQ(native::floor_to_hour(at(2025, 5, 2, 12, 59, 59, 9)), at(2025, 5, 2, 12, 0));
}

// Garbled and binary listings give objects or nothing, never a crash (run under the sanitizers).
TEST(SatelliteStoreListing, FuzzedBodies) {
  const std::string valid =
      "<?xml version=\"1.0\"?><ListBucketResult><Contents><Key>ABI-L2-CMIPC/2025/122/12/"
      "OR_ABI-L2-CMIPC-M6C01_G18_s20251221201173_e20251221203546_c20251221204005.nc</Key>"
      "<LastModified>2025-05-02T12:04:30.000Z</LastModified><Size>+123</Size></Contents>"
      "<Contents><Key>a&amp;b&lt;</Key><Size>7</Size></Contents>"
      "<NextContinuationToken>t=/+</NextContinuationToken></ListBucketResult>";
  // The fixed seed lets a failing round be repeated by running the test again.
  std::mt19937 rng(64);
  const std::string alphabet = "<>/&;Contents Key Size amp lt +0123456789\0\xff";
  for (int round = 0; round < 4000; ++round) {
    std::string body = valid;
    // One to twelve edits pile up on the same body. The loop stops once the body is empty, since
    // taking the remainder by a size of 0 is undefined.
    const int edits = 1 + static_cast<int>(rng() % 12);
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t pos = rng() % body.size();
      switch (rng() % 4) {
        case 0: body.erase(pos, 1 + rng() % 16); break;
        case 1: body.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: body[pos] = static_cast<char>(rng() & 0xff); break;
        // Copies up to 39 bytes of the body to another place, which can double tags or nest
        // blocks.
        default: body.insert(pos, body.substr(rng() % body.size(), rng() % 40)); break;
      }
    }
    for (const bool decode : {false, true}) {
      for (const S3Object& o : batch::parse_listing_page(body, decode)) {
        // The expected objects are unknown after random edits, so the test checks a rule instead:
        // whatever key is returned must pass the key check, also when decoding changed it.
        EXPECT_TRUE(batch::is_safe_object_key(o.key));
      }
    }
    (void)native::extract_xml_tag(body, "NextContinuationToken");
  }
  std::string binary(70000, '\0');
  for (char& c : binary) c = static_cast<char>(rng() & 0xff);
  EXPECT_TRUE(batch::parse_listing_page(binary, true).empty());
  EXPECT_TRUE(batch::parse_listing_page(std::string(5000, '<') + "<Contents>", false).empty());
}

}  // namespace
