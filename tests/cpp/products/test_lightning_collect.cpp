// GLM flash collection: which entries of a folder are read and in what order, the packed reads
// (fill, scale, the unsigned view of flagged integers), the start time of a file and each error text.
// Fixtures: small files written with netCDF4-python (tests/data/satellite/glm/make_glm_fixtures.py)
// and copies of real GLM-L2-LCFA files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_test/files.hpp"
#include "products/goes/glm_collect.hpp"

namespace corvane_products::lightning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using satellite::goes::UtcTime;

fs::path fixture(std::string_view name) {
  return corvane_test::test_data("satellite/glm/cases") / name;
}

UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  return UtcTime(sys_days(year_month_day{year(y), month(m), day(d)})) + hours(hh) + minutes(mm) + seconds(ss) +
         nanoseconds(ns);
}

// A folder holding copies of fixtures under the given names.
struct Folder {
  corvane_test::TempDir dir;
  Folder& add(std::string_view fixture_name, std::string_view as) {
    fs::copy_file(fixture(fixture_name), dir / as);
    return *this;
  }
  Folder& text(std::string_view as, std::string_view content) {
    corvane_test::write_file(dir / as, content);
    return *this;
  }
};

TEST(GlmCollect, ReadsNcFilesOfAnyCaseInByteOrderAndPassesOverOtherEntries) {
  Folder f;
  f.add("basic.nc", "b.nc").add("lengths.nc", "a.NC").text(".nc", "not read").text("nc", "not read");
  f.text("notes.txt", "x");
  fs::create_directories(f.dir / "x.nc");  // a folder named like a GLM file
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->flashes.size(), 8u + 2u);
  EXPECT_EQ(got->flashes.front().source_file, "a.NC");
  EXPECT_EQ(got->flashes.back().source_file, "b.nc");
  EXPECT_EQ(got->file_count, 2u);
}

TEST(GlmCollect, ShortestRequiredVariableBoundsTheFlashesAndOptionalOnesArePadded) {
  Folder f;
  f.add("lengths.nc", "g.nc");
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->flashes.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(got->flashes[i].energy_j.has_value(), i < 3) << i;
    EXPECT_FALSE(got->flashes[i].area_m2) << i;
    EXPECT_EQ(got->flashes[i].lat, 20.0 + double(i));
  }
  EXPECT_EQ(*got->flashes[2].energy_j, 3.0);
}

TEST(GlmCollect, FillScaleUnsignedViewAndWrapping) {
  Folder f;
  f.add("packed.nc", "p.nc");
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got) << got.error().message();
  // Latitude 0.4 from the fill is masked (that flash is dropped); 0.5 from it is kept.
  ASSERT_EQ(got->flashes.size(), 4u);
  const auto& fl = got->flashes;
  EXPECT_FLOAT_EQ(static_cast<float>(fl[0].lat), 50.5f);
  EXPECT_EQ(fl[0].lon, 180.0);   // -180 is stored as 180
  EXPECT_EQ(fl[1].lon, -160.0);  // 200
  // int16 flagged unsigned: raw -25536 is 40000, dated 40000 * 0.0003814756 - 5 s after the start
  // (12:00:00.250, from the attribute, fraction kept).
  const double offset = 40000.0 * static_cast<double>(0.0003814756f) + static_cast<double>(-5.0f);
  EXPECT_EQ(fl[1].time_utc, at(2024, 5, 2, 12, 0, 0, 250'000'000) +
                                nanoseconds(static_cast<std::int64_t>(std::round(offset * 1e9))));
  EXPECT_GT(fl[1].time_utc, at(2024, 5, 2, 12, 0, 10));
  // Area: raw -1 is the (unsigned) fill, raw -2 is 65534 (times 2), 7 times 2.
  EXPECT_FALSE(fl[1].area_m2);
  EXPECT_EQ(fl[2].area_m2, 131068.0);
  EXPECT_EQ(fl[3].area_m2, 14.0);
  EXPECT_FALSE(fl[2].energy_j);  // NaN energy is absent
  EXPECT_EQ(fl[3].energy_j, 2.0);
  EXPECT_EQ(got->first_time, at(2024, 5, 2, 12, 0, 0, 250'000'000) - seconds(5));
  EXPECT_EQ(got->last_time, fl[1].time_utc);
}

TEST(GlmCollect, StartTimeFromTheNameElseTheAttribute) {
  struct Case {
    const char* name;
    const char* fixture;
    UtcTime first;
  };
  const Case cases[] = {
      // Day 123 of a leap year; the second flash is 1.5 s later.
      {"OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200225.nc", "basic.nc",
       at(2024, 5, 2, 12, 0, 0)},
      // The first part of 14+ bytes starting with s is no time: the attribute, not the later part.
      {"x_sat12345678901234_s20200010000000.nc", "packed.nc", at(2024, 5, 2, 12, 0, 0, 250'000'000) - seconds(5)},
      {"OR_s20233661200000_e.nc", "packed.nc", at(2024, 5, 2, 12, 0, 0, 250'000'000) - seconds(5)},
      {"OR_s20241232400000_e.nc", "packed.nc", at(2024, 5, 2, 12, 0, 0, 250'000'000) - seconds(5)},
      {"OR_s20241231259600_e.nc", "packed.nc", at(2024, 5, 2, 12, 0, 0, 250'000'000) - seconds(5)},
      // A leading sign is read as ordinary integer parsing does: hour "+1".
      {"OR_s2024123+10000_e.nc", "basic.nc", at(2024, 5, 2, 1, 0, 0)},
      // Year 202 is a date, but not one the nanosecond clock holds: the attribute.
      {"OR_s+2020010000000.nc", "basic.nc", at(2024, 5, 2, 12, 0, 0)},
  };
  for (const auto& c : cases) {
    Folder f;
    f.add(c.fixture, c.name);
    auto got = collect_glm_flashes(f.dir.path());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->flashes.front().time_utc, c.first) << c.name;
  }
  Folder f;
  f.add("basic.nc", "OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200225.nc");
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->flashes[1].time_utc, at(2024, 5, 2, 12, 0, 1, 500'000'000));
  EXPECT_EQ(glm_start_time_from_name("OR_GLM-L2-LCFA_G16_s20241231200000_e2.nc"), at(2024, 5, 2, 12, 0, 0));
  EXPECT_FALSE(glm_start_time_from_name("OR_s2023366120000.nc"));
  EXPECT_FALSE(glm_start_time_from_name("s2024"));
}

TEST(GlmCollect, NonFiniteOffsetDatesTheFlashAtTheStart) {
  Folder f;
  f.add("no_time.nc", "OR_GLM-L2-LCFA_G16_s20241231200000_e1.nc");
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->flashes.at(0).time_utc, at(2024, 5, 2, 12, 0, 0));
}

TEST(GlmCollect, EmptyFilesAreNotCountedOrDated) {
  Folder f;
  f.add("empty.nc", "a.nc").add("basic.nc", "b.nc");
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->file_count, 1u);
  EXPECT_EQ(got->flashes.size(), 2u);
}

TEST(GlmCollect, ErrorTexts) {
  corvane_test::TempDir missing_parent;
  const fs::path missing = missing_parent / "nope";
  Folder none;
  none.text("a.txt", "x");
  Folder empty;
  empty.add("empty.nc", "a.nc");
  Folder no_time;
  no_time.add("no_time.nc", "plain.nc");
  Folder no_lat;
  no_lat.add("no_lat.nc", "a.nc");
  Folder not_nc;
  not_nc.text("a.nc", "this is no NetCDF file at all");
  struct Case {
    fs::path folder;
    std::string expected;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)"},
      {none.dir.path(), "no .nc GLM files found in " + none.dir.path().string()},
      {empty.dir.path(), "no GLM flashes parsed from " + empty.dir.path().string()},
      {no_time.dir.path(), "could not resolve GLM file start time from " + (no_time.dir / "plain.nc").string()},
      {no_lat.dir.path(), "variable not found: flash_lat"},
      {not_nc.dir.path(), "NetCDF read error: ", true},
  };
  for (const auto& c : cases) {
    auto got = collect_glm_flashes(c.folder);
    ASSERT_FALSE(got) << c.folder;
    if (c.prefix) {
      EXPECT_EQ(got.error().message().rfind(c.expected, 0), 0u) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.expected);
    }
  }
}

TEST(GlmCollect, TruncatedFilesFailWithATextNeverACrash) {
  const std::string bytes = corvane_test::read_file(fixture("packed.nc"));
  for (const std::size_t cut : {std::size_t{0}, std::size_t{8}, std::size_t{100}, std::size_t{1000},
                                bytes.size() / 3, bytes.size() / 2, bytes.size() - 200, bytes.size() - 1}) {
    Folder f;
    f.text("a.nc", std::string_view(bytes).substr(0, cut));
    auto got = collect_glm_flashes(f.dir.path());
    if (!got) {
      EXPECT_FALSE(got.error().message().empty()) << cut;
    }
  }
}

TEST(GlmCollect, OlderFilesAreDatedByTheirMillisecondOffsetsAndFilesWithoutTimesAreSkipped) {
  // The 2018 file carries only flash_time_offset_of_first_event, in milliseconds (-116 .. 18102 ms);
  // read as seconds its flashes would spread over five hours.
  const std::string old_name = "OR_GLM-L2-LCFA_G16_s20181591447400_e20181591448000_c20181591448028.nc";
  Folder f;
  f.add("../" + old_name, old_name).add("no_offset.nc", "z.nc");
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->flashes.size(), 71u);
  EXPECT_EQ(got->file_count, 1u);
  EXPECT_EQ(*got->first_time, at(2018, 6, 8, 14, 47, 39, 884'000'000));
  EXPECT_EQ(*got->last_time, at(2018, 6, 8, 14, 47, 58, 102'000'000));
  EXPECT_EQ(got->skipped, (std::vector<SkippedGlmFile>{{"z.nc", "no flash time variable"}}));

  Folder only_untimed;
  only_untimed.add("no_offset.nc", "z.nc");
  auto none = collect_glm_flashes(only_untimed.dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no GLM flashes parsed from " + only_untimed.dir.path().string());
}

TEST(GlmCollect, RealFileOffsetsReadUnsigned) {
  // The G18 file's offsets are int16 flagged unsigned; read signed, flashes late in the 20 s file
  // would be dated about 25 s before its start.
  Folder f;
  f.add("../OR_GLM-L2-LCFA_G18_s20230261900000_e20230261900200_c20230261900213.nc",
        "OR_GLM-L2-LCFA_G18_s20230261900000_e20230261900200_c20230261900213.nc");
  auto got = collect_glm_flashes(f.dir.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->flashes.size(), 34u);
  EXPECT_GE(*got->first_time, at(2023, 1, 26, 19, 0, 0) - seconds(5));
  EXPECT_LE(*got->last_time, at(2023, 1, 26, 19, 0, 21));
  for (const auto& flash : got->flashes) {
    ASSERT_TRUE(flash.area_m2);
    EXPECT_GT(*flash.area_m2, 0.0);
  }
}

TEST(GlmCollect, DefaultFolder) {
  using corvane_core::settings_from;
  const struct {
    corvane_core::SettingLookup settings;
    fs::path want;
  } cases[] = {
      {settings_from({}), "glm"},
      {settings_from({{"HOME", "/h"}}), "/h/lightning-test/data/glm"},
      {settings_from({{"HOME", "/h"}, {"USERPROFILE", "/u"}}), "/u/lightning-test/data/glm"},
      {settings_from({{"USERPROFILE", "/u"}, {"QVN_GLM_DIR", "/q"}}), "/q"},
      {settings_from({{"QVN_GLM_DIR", "/q"}, {"CORVANE_GLM_DIR", ""}}), ""},
      {settings_from({{"QVN_GLM_DIR", "/q"}, {"CORVANE_GLM_DIR", "/c"}}), "/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_glm_data_dir(c.settings), c.want) << c.want;
  auto got = collect_glm_flashes(default_glm_data_dir(corvane_core::settings_from({{"CORVANE_GLM_DIR", ""}})));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "No such file or directory (os error 2)");
}

TEST(GlmCollect, WrapLongitude) {
  const std::pair<double, double> cases[] = {{-180, 180}, {190, -170}, {540, 180}, {180, 180}, {-179.5, -179.5},
                                             {0, 0}, {-540, 180}, {359, -1}};
  for (const auto& [in, out] : cases) EXPECT_EQ(wrap_lon(in), out) << in;
}

}  // namespace
}  // namespace corvane_products::lightning
