/*
 * Checks the path from inventory text to byte ranges. parse_idx turns colon-separated lines into
 * entries, find_entries selects entries by a pattern and hands back pointers, and byte_ranges
 * combines the full list with such a selection to give inclusive start and end offsets.
 * Hand-written lines fix the rules for single fields, real inventories run the same calls at full
 * length, and mangled copies check that the output stays consistent. Selections point into the
 * parsed vector, so it has to stay alive and unchanged until the ranges are computed.
 */
#include "fetch/idx.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "fetch_helpers.hpp"

namespace fetchcore {
namespace {

using corvane_test::read_file;
using fetch_test::data_path;

// One inventory line with the fields expected from it. The last three members are optional, and an
// empty initialiser there means the parser must leave that field unset, not set it to zero or to
// an empty string.
struct LineCase {
  // Becomes the last part of the generated test name, so it must be unique within the suite and
  // use only letters, digits and underscores.
  const char* name;
  const char* line;
  // Only the whole part of the number: "12.2" is expected as 12, so sub-messages of one message
  // share it.
  std::uint32_t message;
  std::uint64_t offset;
  const char* date;
  const char* variable;
  const char* level;
  const char* forecast;
  // Expected in lower case whatever the line uses: "0-6 HR AVG" gives "avg".
  std::optional<std::string> statistic;
  // The number without its sign: "ENS=+1", "ENS=-1" and "ENS=1:" are all expected as 1. Text such
  // as "low-res ctl" leaves it unset.
  std::optional<std::uint32_t> member;
  // Start and end hour, set only when an "a-b" word is followed by a word beginning with
  // lower-case "hr": "0-6 hr" gives {0, 6}, while "0-6 hour" and "0-6 HR" give nothing.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> hours;
};

class FetchParseIdxLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FetchParseIdxLine, Fields) {
  const LineCase& c = GetParam();
  const auto entries = parse_idx(c.line);
  // Has to be an ASSERT: a rejected line gives an empty vector, and entries[0] below would then
  // read out of bounds.
  ASSERT_EQ(entries.size(), 1u) << c.line;
  const IdxEntry& e = entries[0];
  EXPECT_EQ(e.message_number, c.message);
  EXPECT_EQ(e.byte_offset, c.offset);
  EXPECT_EQ(e.date, c.date);
  EXPECT_EQ(e.variable, c.variable);
  EXPECT_EQ(e.level, c.level);
  EXPECT_EQ(e.forecast, c.forecast);
  // Comparing optionals checks presence as well as value, so an unset expectation fails if the
  // parser fills the field in.
  EXPECT_EQ(e.statistic, c.statistic);
  EXPECT_EQ(e.ensemble_member, c.member);
  EXPECT_EQ(e.hour_range, c.hours);
}

using HR = std::pair<std::uint32_t, std::uint32_t>;

// The cases come in groups: number and date forms, ensemble members, then statistics and hour
// ranges, then blanks. The statistic and the hour range are found independently, so "0-6 hour acc
// fcst" has "acc" but no range, and "x-y hr 3-4 hrs fcst" has a range but no statistic. A forecast
// that is just "acc" gives no statistic. Blanks around the whole line are dropped, yet blanks
// inside a field survive, as in " UGRD ". The "d=" before the date is optional.
INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchParseIdxLine,
    ::testing::Values(LineCase{"analysis",
                               "1:0:d=2024010112:PRMSL:mean sea level:anl:",
                               1,
                               0,
                               "2024010112",
                               "PRMSL",
                               "mean sea level",
                               "anl",
                               {},
                               {},
                               {}},
                      LineCase{"sub_message",
                               "12.2:1048576:d=2024010100:VGRD:10 m above ground:6 hour fcst:",
                               12,
                               1048576,
                               "2024010100",
                               "VGRD",
                               "10 m above ground",
                               "6 hour fcst",
                               {},
                               {},
                               {}},
                      LineCase{"plus_signs",
                               "+5:+100:d=2024010100:TMP:2 m above ground:anl:",
                               5,
                               100,
                               "2024010100",
                               "TMP",
                               "2 m above ground",
                               "anl",
                               {},
                               {},
                               {}},
                      LineCase{"date_without_prefix",
                               "3:77:2024010100:TMP:2 m above ground:anl",
                               3,
                               77,
                               "2024010100",
                               "TMP",
                               "2 m above ground",
                               "anl",
                               {},
                               {},
                               {}},
                      LineCase{"member_plus",
                               "1:0:d=2025080100:VIS:surface:15 hour fcst:ENS=+1",
                               1,
                               0,
                               "2025080100",
                               "VIS",
                               "surface",
                               "15 hour fcst",
                               {},
                               1u,
                               {}},
                      LineCase{"member_minus",
                               "1:0:d=2025080100:VIS:surface:15 hour fcst:ENS=-1",
                               1,
                               0,
                               "2025080100",
                               "VIS",
                               "surface",
                               "15 hour fcst",
                               {},
                               1u,
                               {}},
                      LineCase{"member_bare",
                               "1:0:d=2025080100:VIS:surface:15 hour fcst:ENS=1:",
                               1,
                               0,
                               "2025080100",
                               "VIS",
                               "surface",
                               "15 hour fcst",
                               {},
                               1u,
                               {}},
                      LineCase{"member_control",
                               "1:0:d=2025080100:HGT:10 mb:432 hour fcst:ENS=low-res ctl",
                               1,
                               0,
                               "2025080100",
                               "HGT",
                               "10 mb",
                               "432 hour fcst",
                               {},
                               {},
                               {}},
                      LineCase{"member_empty",
                               "1:0:d=2025080100:HGT:10 mb:anl:ENS=",
                               1,
                               0,
                               "2025080100",
                               "HGT",
                               "10 mb",
                               "anl",
                               {},
                               {},
                               {}},
                      // Only six separators split: the seventh field keeps its own colons.
                      LineCase{"seventh_field_whole",
                               "1:0:d=2025080100:HGT:10 mb:anl:ENS=+2:extra",
                               1,
                               0,
                               "2025080100",
                               "HGT",
                               "10 mb",
                               "anl",
                               {},
                               {},
                               {}},
                      LineCase{"hr_range",
                               "7:500:d=2024010100:APCP:surface:0-6 hr acc fcst:",
                               7,
                               500,
                               "2024010100",
                               "APCP",
                               "surface",
                               "0-6 hr acc fcst",
                               "acc",
                               {},
                               HR{0, 6}},
                      LineCase{"hour_word_gives_no_range",
                               "7:500:d=2024010100:APCP:surface:0-6 hour acc fcst:",
                               7,
                               500,
                               "2024010100",
                               "APCP",
                               "surface",
                               "0-6 hour acc fcst",
                               "acc",
                               {},
                               {}},
                      LineCase{"bare_acc_no_statistic",
                               "7:500:d=2024010100:APCP:surface:acc:",
                               7,
                               500,
                               "2024010100",
                               "APCP",
                               "surface",
                               "acc",
                               {},
                               {},
                               {}},
                      LineCase{"max_statistic",
                               "38:25787063:d=2025080100:MAXUVV:100-1000 mb above ground:7-8 hour max fcst:",
                               38,
                               25787063,
                               "2025080100",
                               "MAXUVV",
                               "100-1000 mb above ground",
                               "7-8 hour max fcst",
                               "max",
                               {},
                               {}},
                      LineCase{"upper_case_avg_at_end",
                               "2:9:d=2024010100:TMP:surface:0-6 HR AVG",
                               2,
                               9,
                               "2024010100",
                               "TMP",
                               "surface",
                               "0-6 HR AVG",
                               "avg",
                               {},
                               {}},
                      LineCase{"three_piece_word_skipped",
                               "2:9:d=2024010100:TMP:surface:1-2-3 hr min fcst:",
                               2,
                               9,
                               "2024010100",
                               "TMP",
                               "surface",
                               "1-2-3 hr min fcst",
                               "min",
                               {},
                               {}},
                      LineCase{"second_word_gives_range",
                               "2:9:d=2024010100:TMP:surface:x-y hr 3-4 hrs fcst",
                               2,
                               9,
                               "2024010100",
                               "TMP",
                               "surface",
                               "x-y hr 3-4 hrs fcst",
                               {},
                               {},
                               HR{3, 4}},
                      LineCase{"crlf_and_blanks",
                               "  4:120:d=2024010100:UGRD:10 m above ground:anl:\r\n",
                               4,
                               120,
                               "2024010100",
                               "UGRD",
                               "10 m above ground",
                               "anl",
                               {},
                               {},
                               {}},
                      LineCase{"fields_kept_untrimmed",
                               "4:120:d=2024010100: UGRD :10 m :anl:",
                               4,
                               120,
                               "2024010100",
                               " UGRD ",
                               "10 m ",
                               "anl",
                               {},
                               {},
                               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad line is dropped on its own and parsing goes on with the next, so the good lines at both
// ends survive. Message 7 depends on its neighbours: a negative offset can stand for a wrapped
// 32-bit value, but here message 8 has the offset 3000000000, which no signed 32-bit field could
// print, so -5 is rejected instead of being restored.
TEST(FetchParseIdx, SkipsUnusableLines) {
  const std::string text =
      "1:0:d=2024010100:PRMSL:mean sea level:anl:\n"
      "\n"
      "   \n"
      "2:abc:d=2024010100:TMP:2 m above ground:anl:\n"          // offset not a number
      "3:100:d=2024010100:TMP:2 m above ground\n"               // five fields
      "x:200:d=2024010100:TMP:2 m above ground:anl:\n"          // message number not a number
      "4294967296:300:d=2024010100:TMP:surface:anl:\n"          // message number past 32 bits
      "5:18446744073709551616:d=2024010100:TMP:surface:anl:\n"  // offset past 64 bits
      "6: 400:d=2024010100:TMP:surface:anl:\n"                  // blank inside the number
      "7:-5:d=2024010100:TMP:surface:anl:\n"                    // negative offset, but others exceed 2 GiB
      "8:3000000000:d=2024010100:HGT:500 mb:anl:\r\n";
  const auto entries = parse_idx(text);
  // Eleven lines go in and only messages 1 and 8 come out.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message_number, 1u);
  EXPECT_EQ(entries[1].message_number, 8u);
  EXPECT_EQ(entries[1].byte_offset, 3000000000u);
  EXPECT_TRUE(parse_idx("").empty());
  EXPECT_TRUE(parse_idx("\n\n\r\n").empty());
}

TEST(FetchByteRanges, NextLargerOffsetOrOpenEnd) {
  const auto entries = parse_idx(
      "1:100:d=2024010100:TMP:2 m above ground:anl:\n"
      "12.1:2500:d=2024010100:UGRD:10 m above ground:anl:\n"
      "12.2:2500:d=2024010100:VGRD:10 m above ground:anl:\n"
      "13:9000:d=2024010100:APCP:surface:0-6 hr acc fcst:\n");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].message_number, 12u);
  EXPECT_EQ(entries[2].message_number, 12u);
  // Selection order is kept; shared offsets give the same range; the last message is open-ended.
  const auto ranges = byte_ranges(entries, {&entries[3], &entries[0], &entries[1], &entries[2]});
  // The end of {100, 2499} comes from the 2500 that follows it in the inventory, although the
  // selection lists 9000 first. Nothing lies beyond 9000, so that range stays open.
  const std::vector<ByteRange> expected = {{9000, kOpenEnd}, {100, 2499}, {2500, 8999}, {2500, 8999}};
  EXPECT_EQ(ranges, expected);
  EXPECT_TRUE(byte_ranges(entries, {}).empty());
}

// A pattern is a variable name, optionally followed by a colon and a piece of the level. The
// sample repeats variables and levels so that a match on one part alone shows up as extra message
// numbers.
TEST(FetchFindEntries, Patterns) {
  const auto entries = parse_idx(
      "1:0:d=2024010100:TMP:2 m above ground:anl:\n"
      "2:10:d=2024010100:HGT:500 mb:anl:\n"
      "3:20:d=2024010100:TMP:500 mb:anl:\n"
      "4:30:d=2024010100:HGT:1500 mb:anl:\n"
      "5:40:d=2024010100:APCP:surface:0-6 hr acc fcst:\n"
      "6:50:d=2024010100:APCP:surface:0-1 hr acc fcst:\n");
  // Reduces the returned pointers to message numbers, which also makes the order of the matches
  // part of each comparison.
  const auto numbers = [&](std::string_view pattern) {
    std::vector<std::uint32_t> out;
    for (const IdxEntry* e : find_entries(entries, pattern)) out.push_back(e->message_number);
    return out;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(numbers("TMP"), (V{1, 3}));
  // With nothing after the colon the level does not restrict the match, so the result equals that
  // of plain "TMP".
  EXPECT_EQ(numbers("TMP:"), (V{1, 3}));
  // Variable names are matched with regard to case.
  EXPECT_EQ(numbers("tmp"), V{});
  EXPECT_EQ(numbers("TMP:2 m above ground"), V{1});
  // "1500 mb" contains "500 mb", so message 4 matches along with message 2. Callers who want one
  // level only cannot rely on the pattern alone.
  EXPECT_EQ(numbers("HGT:500 mb"), (V{2, 4}));  // a substring of the level
  EXPECT_EQ(numbers("APCP"), (V{5, 6}));
  // Text after a second colon is not ignored: the surface entries that "APCP" finds no longer
  // match.
  EXPECT_EQ(numbers("APCP:surface:extra"), V{});
  EXPECT_EQ(numbers(""), V{});
}

// Real inventories published beside model files: every line parses and the ranges tile the file.
struct InventoryCase {
  // File name inside the test data folder; it also supplies the test name once its punctuation is
  // replaced.
  const char* file;
  // Expected number of entries. Messages are numbered from 1 without gaps in these files, so it is
  // also the last message number.
  std::size_t lines;
  // Expected offset of the last message after any wrapped values have been restored, which can
  // differ from the number printed in the file.
  std::uint64_t last_offset;
};

class FetchRealInventory : public ::testing::TestWithParam<InventoryCase> {};

// Selects every entry and compares each range with the offset of its neighbour. Together the
// checks show that the ranges cover the file from the first offset on, without gaps or overlaps.
TEST_P(FetchRealInventory, EveryLineParsesAndRangesTileTheFile) {
  const InventoryCase& c = GetParam();
  const auto entries = parse_idx(read_file(data_path(c.file)));
  // Stops the test on a wrong count, since back() on an empty vector is undefined.
  ASSERT_EQ(entries.size(), c.lines);
  EXPECT_EQ(entries.back().byte_offset, c.last_offset);
  std::vector<const IdxEntry*> all;
  // These pointers stay valid only while entries is neither resized nor destroyed.
  for (const auto& e : entries) all.push_back(&e);
  const auto ranges = byte_ranges(entries, all);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].message_number, i + 1) << c.file << " line " << i + 1;
    if (i + 1 < entries.size()) {
      // Offsets must rise strictly here. With two equal offsets the next larger one would not
      // belong to entry i + 1, and the expected end below would be wrong.
      ASSERT_LT(entries[i].byte_offset, entries[i + 1].byte_offset) << c.file << " line " << i + 1;
      // Ends are inclusive, hence the - 1: the next range starts at the very next byte.
      EXPECT_EQ(ranges[i], (ByteRange{entries[i].byte_offset, entries[i + 1].byte_offset - 1}));
    } else {
      EXPECT_EQ(ranges[i], (ByteRange{entries[i].byte_offset, kOpenEnd}));
    }
  }
}

// The inventories differ in length, in ensemble fields and in offset size. The one ending at
// 5007283138 already goes past 32 bits as written. In the rrfs file the last offset is two wraps
// up: 8589934592 - 1310669231 = 7279265361.
INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchRealInventory,
    ::testing::Values(InventoryCase{"hrrr.t00z.wrfsfcf08.grib2.idx", 173, 151737378},
                      InventoryCase{"gfs.t00z.pgrb2.0p25.f007.idx", 743, 540196960},
                      InventoryCase{"gep01.t00z.pgrb2s.0p25.f015.idx", 38, 17007489},
                      InventoryCase{"gec00.t00z.pgrb2a.0p50.f432.idx", 85, 14503753},
                      InventoryCase{"geavg.t00z.pgrb2s.0p25.f000.idx", 26, 13675595},
                      InventoryCase{"ref_fv3lam.t00z.prslev.f000.grib2.inv", 849, 5007283138},
                      // Written with 32-bit signed offsets that wrap past 2 GiB and again past 6 GiB.
                      InventoryCase{"ref_rrfs.t18z.prslev.f000.grib2.inv", 1078,
                                    4294967296ull * 2 - 1310669231},
                      InventoryCase{"ref_gdaswave.t00z.wcoast.0p16.f000.grib2.inv", 19, 259223}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in parameter names, so
      // "gfs.t00z.pgrb2.0p25.f007.idx" becomes "gfs_t00z_pgrb2_0p25_f007_idx". Two files that
      // differ only in punctuation would end up with the same name and clash.
      std::string name = info.param.file;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(FetchRealInventory, SeventhFieldMembers) {
  const auto members = parse_idx(read_file(data_path("gep01.t00z.pgrb2s.0p25.f015.idx")));
  // This loop would also pass on an empty list; the line counts in the parameterised test above
  // guard against that, and they cover all three files used here.
  for (const auto& e : members) EXPECT_EQ(e.ensemble_member, 1u);
  for (const char* file : {"gec00.t00z.pgrb2a.0p50.f432.idx", "geavg.t00z.pgrb2s.0p25.f000.idx"}) {
    for (const auto& e : parse_idx(read_file(data_path(file)))) EXPECT_FALSE(e.ensemble_member) << file;
  }
}

// Follows one inventory across two wraps of a signed 32-bit offset. The printed number turns
// negative beyond 2 GiB and comes back to small positive values beyond 4 GiB, and the parser has
// to return the true 64-bit offset in both stretches.
TEST(FetchRealInventory, WrappedOffsetsAreRestored) {
  const auto entries = parse_idx(read_file(data_path("ref_rrfs.t18z.prslev.f000.grib2.inv")));
  ASSERT_EQ(entries.size(), 1078u);
  // Line 368 ends just below 2 GiB; line 369 was printed as -2144868154.
  EXPECT_EQ(entries[367].byte_offset, 2139356990u);
  // Adding 2^32 to the printed value gives 2150099142, a little above the 2139356990 of the line
  // before, so the order of the offsets is kept.
  EXPECT_EQ(entries[368].byte_offset, 4294967296ull - 2144868154ull);
  // The text given to parse_idx was a temporary and is gone by now, so this comparison needs
  // entries that own their strings.
  EXPECT_EQ(entries[368].variable, "TMP");
  EXPECT_EQ(entries[368].level, "425 mb");
  // Line 662 was printed as 823283 after passing 4 GiB.
  EXPECT_EQ(entries[661].byte_offset, 4294967296ull + 823283ull);
  const auto ranges = byte_ranges(entries, {&entries[367]});
  // Only one entry was selected, yet its end comes from the restored offset of the unselected next
  // line: 2150099142 - 1 = 2150099141.
  EXPECT_EQ(ranges[0], (ByteRange{2139356990u, 4294967296ull - 2144868154ull - 1}));
}

// With the file the inventory describes, every range is exactly one GRIB2 message.
TEST(FetchRealInventory, RangesAreWholeGribMessages) {
  const std::string grib = read_file(data_path("gdaswave.t00z.wcoast.0p16.f000.grib2"));
  // Pins the data file to the size that goes with its inventory. The last offset is 259223, so the
  // final message covers bytes 259223 to 281649.
  ASSERT_EQ(grib.size(), 281650u);
  const auto entries = parse_idx(read_file(data_path("ref_gdaswave.t00z.wcoast.0p16.f000.grib2.inv")));
  const auto swdir = find_entries(entries, "SWDIR");
  ASSERT_EQ(swdir.size(), 3u);
  std::vector<const IdxEntry*> all;
  for (const auto& e : entries) all.push_back(&e);
  for (const ByteRange& r : byte_ranges(entries, all)) {
    // The last range has no end of its own, so the final byte of the file stands in for it; ends
    // are inclusive, hence size - 1.
    const std::uint64_t end = r.end == kOpenEnd ? grib.size() - 1 : r.end;
    // Checked before the substr calls, which throw when the start position lies beyond the string.
    ASSERT_LT(end, grib.size());
    // A GRIB2 message opens with the four letters "GRIB", so a start that is off by even one byte
    // fails here.
    EXPECT_EQ(grib.substr(r.start, 4), "GRIB") << r.start;
    // A message closes with "7777". As end is the last byte itself, the marker begins at end - 3:
    // for the final message, 281649 - 3 = 281646.
    EXPECT_EQ(grib.substr(end - 3, 4), "7777") << end;
  }
}

// Garbled inventories never crash the parser, and whatever it keeps is self-consistent.
TEST(FetchParseIdx, GarbledInputs) {
  const std::string base = read_file(data_path("hrrr.t00z.wrfsfcf08.grib2.idx"));
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  // Mostly characters the parser gives meaning to: separators, line ends, signs, digits and the
  // letters of "d=" and "ENS". Damage therefore tends to produce nearly valid lines, while the
  // bytes above 127 test handling of non-ASCII input.
  const std::string alphabet = ":\n\r.-+=0123456789 dENSa\t\xc2\xa0\xff";
  for (int round = 0; round < 300; ++round) {
    // Cuts the text at a random length from 0 to size - 1, often in the middle of a line. base
    // must not be empty, or the modulo would divide by zero.
    std::string text = base.substr(0, rng() % base.size());
    for (int k = 0; k < 40; ++k) {
      // A cut at length 0 leaves nothing to overwrite, and the modulo below would divide by zero.
      if (text.empty()) break;
      text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    const auto entries = parse_idx(text);
    std::vector<const IdxEntry*> all;
    for (const auto& e : entries) all.push_back(&e);
    const auto ranges = byte_ranges(entries, all);
    // One range per selected entry, in the same order; the loop below pairs the two vectors by
    // index and relies on it.
    ASSERT_EQ(ranges.size(), entries.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].start, entries[i].byte_offset);
      // Holds even when damage leaves offsets out of order or repeated, because an end is derived
      // only from a strictly larger offset. The tightest case, 100 followed by 101, gives the
      // one-byte range 100-100.
      EXPECT_GE(ranges[i].end, ranges[i].start);
    }
  }
}

}  // namespace
}  // namespace fetchcore
