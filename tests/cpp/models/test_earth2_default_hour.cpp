// The forecast hour a render request for the AIFS archive starts from when it names none, and the
// two name rules it shares with the archive resolver (lead files, flat member files).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "models/earth2_probe.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_core::ModelId;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;

// The content is a single letter, so none of these files is real NetCDF and the expected hours
// rest on names alone. Nested paths go into a fresh directory with no create step, so write_file
// has to make the parent folders.
void touch_file(const TempDir& root, const std::string& relative) {
  corvane_test::write_file(root / relative, "x");
}

TEST(ArchiveDefaultHour, NewestRunOfTheDateOrTheDayBeforeGivesItsEarliestLead) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // folders end with '/'
    ModelId model;
    std::string date;
    // Left empty, the newest run is taken; given, only the run of that cycle hour counts, as in
    // the row where hour 0 picks 00Z although 12Z is newer.
    std::optional<std::uint8_t> hour;
    // Empty means a successful call that found no lead, which is not the error tested further
    // down.
    std::optional<std::uint16_t> expected;
  };
  // The run is chosen first and the lead second: with 00Z holding lead 0 and 12Z holding lead 3,
  // the answer is 3. A run without lead files is passed over, so a 20240102T00Z folder with only
  // notes.txt falls back to 20240101T18Z, whose leads 6 and 12 give 6. The step back is by
  // calendar day: 20240301 reaches 20240229, while 20230301 reaches 20230228.
  const std::vector<Case> cases = {
      {"earliest lead of one run",
       {"aifs/20240101T06Z/lead012.nc", "aifs/20240101T06Z/lead000.nc", "aifs/20240101T06Z/lead006.nc"},
       ModelId::Aifs,
       "20240101",
       {},
       0},
      {"later leads only",
       {"aifs/20240101T06Z/lead024.nc", "aifs/20240101T06Z/lead030.nc"},
       ModelId::Aifs,
       "20240101",
       {},
       24},
      {"two digits are no lead file", {"aifs/20240101T06Z/lead5.nc"}, ModelId::Aifs, "20240101", {}, {}},
      {"four digits are",
       {"aifs/20240101T06Z/lead0005.nc", "aifs/20240101T06Z/lead5.nc"},
       ModelId::Aifs,
       "20240101",
       {},
       5},
      {"member and flat lead names",
       {"aifs/20240101T06Z/m03_lead006.nc", "aifs/20240101T06Z/aifs_long_20240101T000000Z_m03_lead00009.nc"},
       ModelId::Aifs,
       "20240101",
       {},
       6},
      {"day before across February of a leap year",
       {"aifs/20240229T12Z/lead018.nc"},
       ModelId::Aifs,
       "20240301",
       {},
       18},
      {"day before across February of a common year",
       {"aifs/20230228T12Z/lead018.nc"},
       ModelId::Aifs,
       "20230301",
       {},
       18},
      {"day before across the year", {"aifs/20231231T18Z/lead003.nc"}, ModelId::Aifs, "20240101", {}, 3},
      {"two days before is too old", {"aifs/20240227T12Z/lead018.nc"}, ModelId::Aifs, "20240229", {}, {}},
      {"an empty newer folder is skipped",
       {"aifs/20240101T18Z/lead006.nc", "aifs/20240101T18Z/lead012.nc", "aifs/20240102T00Z/notes.txt"},
       ModelId::Aifs,
       "20240102",
       {},
       6},
      {"the newest run wins over the smallest lead",
       {"aifs/20240102T00Z/lead000.nc", "aifs/20240102T12Z/lead003.nc"},
       ModelId::Aifs,
       "20240102",
       {},
       3},
      {"a given cycle hour picks its run",
       {"aifs/20240102T00Z/lead000.nc", "aifs/20240102T12Z/lead003.nc"},
       ModelId::Aifs,
       "20240102",
       0,
       0},
      {"a given cycle hour with no run", {"aifs/20240102T12Z/lead003.nc"}, ModelId::Aifs, "20240102", 6, {}},
      {"odd folder names are ignored",
       {"aifs/20240102T6Z/lead001.nc", "aifs/20240102T24Z/lead002.nc", "aifs/20240230T00Z/lead004.nc",
        "aifs/20240102X00Z/lead005.nc"},
       ModelId::Aifs,
       "20240102",
       {},
       {}},
      {"a flat root file counts for aifs",
       {"aifs_long_20240102T060000Z_m07_lead00018.nc"},
       ModelId::Aifs,
       "20240102",
       {},
       18},
      {"a flat root file joins its run folder",
       {"aifs/20240102T06Z/lead024.nc", "aifs_long_20240102T060000Z_m07_lead00018.nc"},
       ModelId::Aifs,
       "20240102",
       {},
       18},
      {"a flat root file counts for no other model",
       {"aifs_long_20240102T060000Z_m07_lead00018.nc"},
       ModelId::Gfs,
       "20240102",
       {},
       {}},
      {"other models read their own folder",
       {"gfs/20240102T06Z/lead009.nc", "aifs/20240102T12Z/lead001.nc"},
       ModelId::Gfs,
       "20240102",
       {},
       9},
      {"a seven-character date matches nothing",
       {"aifs/20240102T06Z/lead009.nc"},
       ModelId::Aifs,
       "2024010",
       {},
       {}},
      {"an empty date matches nothing", {"aifs/20240102T06Z/lead009.nc"}, ModelId::Aifs, "", {}, {}},
      {"no model folder", {}, ModelId::Aifs, "20240102", {}, {}},
  };
  for (const auto& c : cases) {
    // A fresh directory per row keeps the files of one row from changing the newest run of the
    // next.
    TempDir root;
    ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
    for (const auto& file : c.files) touch_file(root, file);
    const auto hour = corvane_models::default_forecast_hour_for_archive(c.model, c.date, c.hour);
    // The outer value separates success from error, the inner optional says whether a lead was
    // found. Stopping here keeps the dereference below off an error result.
    ASSERT_TRUE(hour.has_value()) << c.what << ": " << hour.error();
    EXPECT_EQ(*hour, c.expected) << c.what;
  }
}

TEST(ArchiveDefaultHour, LinksAreNeitherRunFoldersNorFlatFiles) {
  TempDir root;
  TempDir elsewhere;
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
  touch_file(elsewhere, "run/lead001.nc");
  touch_file(elsewhere, "aifs_long_20240102T060000Z_m07_lead00002.nc");
  // create_directory_symlink does not make missing parents, so the model folder has to exist
  // before the link goes in.
  fs::create_directories(root / "aifs");
  fs::create_directory_symlink(elsewhere / "run", root / "aifs/20240102T06Z");
  fs::create_symlink(elsewhere / "aifs_long_20240102T060000Z_m07_lead00002.nc",
                     root / "aifs_long_20240102T060000Z_m07_lead00002.nc");
  // Both link targets hold a valid lead, 1 in the run folder and 2 in the flat file, so following
  // either link would give a number here.
  EXPECT_EQ(*corvane_models::default_forecast_hour_for_archive(ModelId::Aifs, "20240102", {}), std::nullopt);
  touch_file(root, "aifs/20240102T00Z/lead007.nc");
  // This link sits inside a real run folder and names the smaller lead, 3 against 7. The answer
  // stays 7, so linked lead files are passed over too, and the linked 06Z folder still does not
  // outrank the real 00Z run.
  fs::create_symlink(root / "aifs/20240102T00Z/lead007.nc", root / "aifs/20240102T00Z/lead003.nc");
  EXPECT_EQ(*corvane_models::default_forecast_hour_for_archive(ModelId::Aifs, "20240102", {}), 7);
}

TEST(ArchiveDefaultHour, UnsetRootIsTheOnlyError) {
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", std::nullopt);
  // A second archive variable holds a path, which shows that it does not stand in for the missing
  // one.
  ScopedEnv inference("CORVANE_AIFS_INFERENCE_ARCHIVE", "/tmp");
  const auto hour = corvane_models::default_forecast_hour_for_archive(ModelId::Aifs, "20240102", {});
  ASSERT_FALSE(hour.has_value());
  EXPECT_EQ(hour.error(), "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set");
}

TEST(ArchiveLeads, LeadFileNamesInOneFolder) {
  TempDir dir;
  // The result is sorted and free of repeats: lead012.nc and x_lead00012.nc both mean 12, listed
  // once. 65535 is the largest 16-bit lead, and 65536 is left out. A plus sign is refused here, so
  // x_lead+07.nc adds no 7.
  for (const char* name : {"lead012.nc", "lead000.nc", "lead012.nc.tmp", "lead5.nc", "lead0005.nc",
                           "leadabc.nc", "m03_lead006.nc", "x_lead+07.nc", "lead65535.nc", "lead65536.nc",
                           "x_lead00012.nc", "x_lead012.nc.bak", "lead.nc"}) {
    touch_file(dir, name);
  }
  // A directory with a well-formed lead name must not count, or 99 would appear in the list.
  fs::create_directories(dir / "lead099.nc");
  EXPECT_EQ(corvane_models::available_leads_in_dir(dir.path()),
            (std::vector<std::uint16_t>{0, 5, 6, 12, 65535}));
  EXPECT_TRUE(corvane_models::available_leads_in_dir(dir / "missing").empty());
}

TEST(ArchiveFlatName, RunMemberAndLead) {
  using corvane_models::FlatMemberFileName;
  using corvane_models::parse_flat_member_file_name;
  const auto run = [](const char* date, std::uint8_t hour) { return corvane_core::CycleSpec{date, hour}; };
  struct Case {
    const char* name;
    std::optional<FlatMemberFileName> expected;
  };
  // The prefix before the date is optional and may contain underscores. Hour 24, the date
  // 20230229, nonzero minutes or a lead of 65536 each sink the whole name. Unlike the folder scan
  // above, this parser accepts a plus sign.
  const std::vector<Case> cases = {
      {"aifs_long_20240101T060000Z_m03_lead00012.nc", FlatMemberFileName{run("20240101", 6), 3, 12}},
      {"20240101T060000Z_m03_lead00012.nc", FlatMemberFileName{run("20240101", 6), 3, 12}},
      {"x_y_20240101T230000Z_m+65535_lead+65535.nc", FlatMemberFileName{run("20240101", 23), 65535, 65535}},
      {"aifs_long_20240101T240000Z_m03_lead00012.nc", std::nullopt},
      {"aifs_long_20230229T060000Z_m03_lead00012.nc", std::nullopt},
      {"aifs_long_20240101T060100Z_m03_lead00012.nc", std::nullopt},
      {"aifs_long_20240101T060000Z_m03_lead65536.nc", std::nullopt},
      {"aifs_long_20240101T060000Z_m_lead00012.nc", std::nullopt},
      {"aifs_long_20240101T060000Z_m03_lead00012.nc4", std::nullopt},
      {"aifs_long_2024010T060000Z_m03_lead00012.nc", std::nullopt},
      {"m03_lead012.nc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_flat_member_file_name(c.name), c.expected) << c.name;
}

}  // namespace
