// The fetch side of the AIFS archive: which file serves a request, the archive sources and their
// texts, the ensemble selector's texts and JSON, the member count of a file, the member check, and
// the archive fetch and probe.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "io/earth2_archive.hpp"
#include "io/fetch.hpp"
#include "test_earth2_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using corvane_io::FetchRequest;
using corvane_io::earth2_archive::Earth2EnsembleSelector;
using corvane_io::earth2_archive::Earth2EnsembleStat;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;
namespace archive = corvane_io::earth2_archive;

// Each request is for the 06 UTC cycle of 20240101, which is why the expected paths below contain
// either 20240101T06Z or 20240101T060000Z. The source is an optional so that a test can pass
// nullopt for a request that names no source, while leaving it out selects Earth2Archive.
FetchRequest aifs_fetch(std::uint16_t fh, std::optional<Earth2EnsembleSelector> selector = std::nullopt,
                        std::string product = "oper",
                        std::optional<SourceId> source = SourceId::Earth2Archive) {
  return FetchRequest{
      ModelRunRequest{ModelId::Aifs, CycleSpec{"20240101", 6}, fh, std::move(product)}, source, {}, selector};
}

// Puts a file at a path relative to the root. Without a source file it holds only "x", which is
// enough where just the name and existence count; tests that have the file opened pass a fixture
// to copy.
void place(const TempDir& root, const std::string& relative, const fs::path& from = {}) {
  const fs::path target = root / relative;
  // Neither copy_file nor a plain file write creates missing parents, and most archive names lie
  // two or three folders deep.
  fs::create_directories(target.parent_path());
  if (from.empty()) {
    corvane_test::write_file(target, "x");
  } else {
    fs::copy_file(from, target, fs::copy_options::overwrite_existing);
  }
}

// Each case fills a fresh root, points the environment variable at it and compares the resolved
// path with the expected one. A case without files checks the path that is returned when no
// candidate exists, since resolving succeeds then too.
TEST(Earth2Layout, ResolvesTheFirstExistingCandidateThenScansTheRoot) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> links;  // symbolic links in the root to a file outside it
    // nullopt is a request without a selector, which is distinct from a default-constructed
    // selector, the deterministic one.
    std::optional<Earth2EnsembleSelector> selector;
    std::string product;
    std::uint16_t fh;
    // Relative to the case's temporary root, as are the names in files and links.
    std::string expected;
  };
  const auto m3 = Earth2EnsembleSelector::member(3);
  // Hour 12 is written lead012 in the run folder but lead00012 in flat names; 1234 becomes
  // lead1234 and lead01234. Cases with a single file show that its form is found, not how it
  // ranks. In "first by name" the aa_ file sorts first but belongs to m04, so ab_ wins over zz_
  // for member 3. A member selector overrides the member in the product (2 beats "m05"), while
  // statistic and deterministic selectors leave the product's member in force, so "ens/member7/"
  // leads to m07.
  const std::vector<Case> cases = {
      {"canonical, file or not", {}, {}, std::nullopt, "oper", 12, "aifs/20240101T06Z/lead012.nc"},
      {"member sub-folder",
       {"aifs/20240101T06Z/m03/lead012.nc"},
       {},
       m3,
       "oper",
       12,
       "aifs/20240101T06Z/m03/lead012.nc"},
      {"member file of the run folder",
       {"aifs/20240101T06Z/m03_lead012.nc"},
       {},
       m3,
       "oper",
       12,
       "aifs/20240101T06Z/m03_lead012.nc"},
      {"flat file in the root",
       {"aifs_long_20240101T060000Z_m03_lead00012.nc"},
       {},
       m3,
       "oper",
       12,
       "aifs_long_20240101T060000Z_m03_lead00012.nc"},
      {"flat file in the run folder",
       {"aifs/20240101T06Z/aifs_long_20240101T060000Z_m03_lead00012.nc"},
       {},
       m3,
       "oper",
       12,
       "aifs/20240101T06Z/aifs_long_20240101T060000Z_m03_lead00012.nc"},
      {"canonical file for a member",
       {"aifs/20240101T06Z/lead012.nc"},
       {},
       m3,
       "oper",
       12,
       "aifs/20240101T06Z/lead012.nc"},
      {"four-digit lead, canonical", {}, {}, std::nullopt, "oper", 1234, "aifs/20240101T06Z/lead1234.nc"},
      {"four-digit lead, flat name pads to five",
       {"aifs_long_20240101T060000Z_m03_lead01234.nc"},
       {},
       m3,
       "oper",
       1234,
       "aifs_long_20240101T060000Z_m03_lead01234.nc"},
      {"sub-folder beats flat",
       {"aifs/20240101T06Z/m03/lead012.nc", "aifs_long_20240101T060000Z_m03_lead00012.nc"},
       {},
       m3,
       "oper",
       12,
       "aifs/20240101T06Z/m03/lead012.nc"},
      {"root scan, any prefix",
       {"xyz_20240101T060000Z_m03_lead00012.nc"},
       {},
       m3,
       "oper",
       12,
       "xyz_20240101T060000Z_m03_lead00012.nc"},
      {"root scan, first by name",
       {"zz_20240101T060000Z_m03_lead00012.nc", "ab_20240101T060000Z_m03_lead00012.nc",
        "aa_20240101T060000Z_m04_lead00012.nc"},
       {},
       m3,
       "oper",
       12,
       "ab_20240101T060000Z_m03_lead00012.nc"},
      {"root scan skips links",
       {"zz_20240101T060000Z_m03_lead00012.nc"},
       {"aa_20240101T060000Z_m03_lead00012.nc"},
       m3,
       "oper",
       12,
       "zz_20240101T060000Z_m03_lead00012.nc"},
      {"nothing: the sub-folder file",
       {"aifs/20240101T06Z/m04/lead012.nc"},
       {},
       m3,
       "oper",
       12,
       "aifs/20240101T06Z/m03/lead012.nc"},
      {"member selector over product",
       {},
       {},
       Earth2EnsembleSelector::member(2),
       "m05",
       12,
       "aifs/20240101T06Z/m02/lead012.nc"},
      {"statistic takes the product's member",
       {},
       {},
       Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P90),
       "m05",
       12,
       "aifs/20240101T06Z/m05/lead012.nc"},
      {"a name that is not UTF-8 is read with replacement characters",
       {"\xff_20240101T060000Z_m03_lead00012.nc"},
       {},
       m3,
       "oper",
       12,
       "\xff_20240101T060000Z_m03_lead00012.nc"},
      {"deterministic takes the product's member",
       {},
       {},
       Earth2EnsembleSelector(),
       "ens/member7/",
       12,
       "aifs/20240101T06Z/m07/lead012.nc"},
  };
  for (const auto& c : cases) {
    TempDir root;
    // Holds the link targets, so that the link itself is the only entry for them inside the
    // scanned root.
    TempDir outside;
    // Never a candidate: a link loop, and a folder with the qualifying name.
    fs::create_symlink(root / "aa_20240101T060000Z_m03_lead00012.nc.loop",
                       root / "aa_20240101T060000Z_m03_lead00012.nc.loop");
    // This name fits member 3 at hour 12 and sorts ahead of the aa_, ab_ and zz_ files, so a scan
    // that accepted folders would return it and fail the root scan cases.
    fs::create_directories(root / "a_20240101T060000Z_m03_lead00012.nc");
    ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
    for (const auto& f : c.files) place(root, f);
    for (const auto& l : c.links) {
      // The target really exists, so a link is passed over for being a link and not because it
      // dangles.
      place(outside, "target.nc");
      fs::create_symlink(outside / "target.nc", root / l);
    }
    const auto path = archive::archive_path_for_fetch(aifs_fetch(c.fh, c.selector, c.product));
    // The error text is streamed only when the assertion fails, so error() is not called on a
    // result that holds a path. A failed ASSERT also ends the whole test, leaving later cases
    // unrun.
    ASSERT_TRUE(path.has_value()) << c.what << ": " << path.error().message();
    EXPECT_EQ(*path, root / c.expected) << c.what;
  }
}

// A refusal over the source or an unset root must read the same from fetch and probe. Once a root
// is found they part ways: for a missing file the probe succeeds with available false, while the
// fetch returns an error.
TEST(Earth2Sources, FetchAndProbeRefuseTheSameWay) {
  struct Case {
    const char* what;
    std::optional<SourceId> source;
    // For both variables nullopt means unset during the case, not set to an empty string.
    std::optional<std::string> earth2;
    std::optional<std::string> inference;
    std::optional<std::string> error;  // none: resolves under the root "/e2" or "/inf"
    // The root that the resolved path must start with; it is left empty and not read where an
    // error is expected.
    std::string root;
  };
  // AifsInference prefers its own variable and falls back to the Earth2 one, but Earth2Archive
  // never borrows the inference root. With both unset, the message names the inference variable.
  // The cases that resolve rely on the archive file being absent under /e2 and /inf on the test
  // machine.
  const std::vector<Case> cases = {
      {"aifs-inference own root", SourceId::AifsInference, "/e2", "/inf", std::nullopt, "/inf"},
      {"aifs-inference falls back", SourceId::AifsInference, "/e2", std::nullopt, std::nullopt, "/e2"},
      {"aifs-inference unset", SourceId::AifsInference, std::nullopt, std::nullopt,
       "earth2 archive error: CORVANE_AIFS_INFERENCE_ARCHIVE is not set for aifs-inference source", ""},
      {"earth2-archive ignores the inference root", SourceId::Earth2Archive, std::nullopt, "/inf",
       "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set", ""},
      {"another source", SourceId::Nomads, "/e2", "/inf",
       "earth2 archive error: aifs is local-archive only; requested source nomads", ""},
      {"no source", std::nullopt, "/e2", "/inf",
       "earth2 archive error: aifs local AIFS NetCDF reads require --source aifs-inference or --source "
       "earth2-archive",
       ""},
  };
  for (const auto& c : cases) {
    ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", c.earth2);
    ScopedEnv inference("CORVANE_AIFS_INFERENCE_ARCHIVE", c.inference);
    const auto request = aifs_fetch(12, std::nullopt, "oper", c.source);
    const auto fetched = archive::fetch_archive_bytes(request);
    const auto probed = archive::probe_archive(request);
    if (c.error) {
      ASSERT_FALSE(fetched.has_value()) << c.what;
      ASSERT_FALSE(probed.has_value()) << c.what;
      EXPECT_EQ(fetched.error().message(), *c.error) << c.what;
      EXPECT_EQ(probed.error().message(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(probed.has_value()) << c.what;
      EXPECT_EQ(probed->grib_url, "file://" + c.root + "/aifs/20240101T06Z/lead012.nc") << c.what;
      // The requested source is reported even when the root was borrowed: the fallback case reads
      // under /e2 and still answers AifsInference.
      EXPECT_EQ(probed->source, *c.source) << c.what;
      EXPECT_FALSE(probed->available) << c.what;
      ASSERT_FALSE(fetched.has_value()) << c.what;
      EXPECT_EQ(fetched.error().message(),
                "earth2 archive error: archive file is missing: " + c.root + "/aifs/20240101T06Z/lead012.nc")
          << c.what;
    }
  }
}

TEST(Earth2Selector, TextsAndJson) {
  struct Case {
    Earth2EnsembleSelector selector;
    const char* cache;
    const char* file;
    const char* label;
    const char* json;
  };
  // The cache text pads the member to at least three digits and does not cut longer numbers, so 7
  // gives member007 and 1234 gives member1234. The file text does not pad: 7 gives m7.
  const std::vector<Case> cases = {
      {Earth2EnsembleSelector(), "deterministic", "deterministic", "deterministic", R"("deterministic")"},
      {Earth2EnsembleSelector::member(0), "member000", "m0", "member 0", R"({"member":0})"},
      {Earth2EnsembleSelector::member(7), "member007", "m7", "member 7", R"({"member":7})"},
      {Earth2EnsembleSelector::member(1234), "member1234", "m1234", "member 1234", R"({"member":1234})"},
      {Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P90), "p90", "p90", "ensemble p90",
       R"({"statistic":"p90"})"},
      {Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Std), "std", "std", "ensemble std",
       R"({"statistic":"std"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.selector.cache_slug(), c.cache);
    EXPECT_EQ(c.selector.filename_slug(), c.file);
    EXPECT_EQ(c.selector.label(), c.label);
    const auto json = archive::earth2_ensemble_to_json(c.selector);
    // Compares the compact dump character by character, so a change in key names or value types
    // shows up here even if reading it back would still work.
    EXPECT_EQ(json.dump(), c.json);
    // Parses the literal from the table instead of the value just written, so reader and writer
    // are each held to the same fixed text.
    const auto back = archive::earth2_ensemble_from_json(nlohmann::ordered_json::parse(c.json));
    ASSERT_TRUE(back.has_value()) << c.json;
    EXPECT_EQ(*back, c.selector) << c.json;
  }
  EXPECT_EQ(archive::earth2_ensemble_to_json(std::nullopt).dump(), "null");
  // The dereference opens the outer result and leaves an optional: JSON null is read successfully
  // as "no selector" and is not an error.
  EXPECT_EQ(*archive::earth2_ensemble_from_json(nullptr), std::nullopt);
  // The unit-variant object form other cache records use.
  EXPECT_EQ(*archive::earth2_ensemble_from_json(nlohmann::ordered_json::parse(R"({"deterministic":null})")),
            Earth2EnsembleSelector());
  // Each text is valid JSON, so the refusal has to come from the selector reader. Names are
  // case-sensitive, a member must be a JSON number from 0 to 65535 (65536 is one past the 16-bit
  // limit), and an object may not carry both member and statistic.
  for (const char* bad :
       {R"({"statistic":"P90"})", R"({"statistic":"median"})", R"("Deterministic")", R"({"member":65536})",
        R"({"member":-1})", R"({"member":"3"})", R"({"member":3,"statistic":"p90"})", "3", "[]"}) {
    EXPECT_FALSE(archive::earth2_ensemble_from_json(nlohmann::ordered_json::parse(bad)).has_value()) << bad;
  }
}

TEST(Earth2Members, CountStatedByTheFile) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    const char* file;
    // nullopt means the file was read but gave no usable count, which differs from the error
    // returned for a file that cannot be read.
    std::optional<std::uint64_t> count;
  };
  // Zero is a count in its own right: size_0_4.nc yields 0 while size_0.nc yields none. The two
  // must stay apart, because a count of 0 refuses every member, whereas no count hands the
  // decision to the file's name.
  const std::vector<Case> cases = {
      {"ens50.nc", 50},
      {"ens5.nc", 5},
      {"member_dataset.h5", 7},
      {"classic_members.nc", 4},
      {"size_50_5.nc", 51},
      {"size_0_4.nc", 0},
      {"size_0.nc", std::nullopt},
      {"size_neg.nc", std::nullopt},
      {"size_nan.nc", std::nullopt},
      {"size_inf.nc", std::nullopt},
      {"size_big.nc", std::nullopt},
      {"plain.nc", std::nullopt},
      {"full_cdf1.nc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto count = archive::ensemble_member_count_for_path(earth2_test::fixture(c.file));
    ASSERT_TRUE(count.has_value()) << c.file << ": " << count.error().message();
    // The first dereference opens the result; what is compared is the optional inside it, so an
    // absent count is matched as well.
    EXPECT_EQ(*count, c.count) << c.file;
  }
  // A truncated file may still open (its metadata sits before the cut); it must only not crash.
  (void)archive::ensemble_member_count_for_path(earth2_test::fixture("truncated.nc"));
  // These must come back as errors and not as an absent count. Only the common prefix is compared,
  // leaving the rest of the text free.
  for (const char* broken : {"empty.nc", "garbage.nc", "missing.nc"}) {
    const auto count = archive::ensemble_member_count_for_path(earth2_test::fixture(broken));
    ASSERT_FALSE(count.has_value()) << broken;
    EXPECT_TRUE(count.error().message().starts_with("earth2 archive error: ")) << count.error().message();
  }
}

// Runs the member check through a full fetch: the path is resolved from the environment, then the
// selector is checked against the file found there. A count in the file decides; without one, the
// member has to appear in the path.
TEST(Earth2Members, FetchChecksTheMemberAgainstTheFile) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    const char* what;
    std::string relative;  // where the fixture is placed in the archive
    const char* fixture;
    // Members count from zero, so a file with 50 members accepts 0 to 49.
    std::uint16_t member;
    std::optional<std::string> error;  // "{path}" stands for the resolved path
  };
  const std::string flat3 = "aifs_long_20240101T060000Z_m03_lead00012.nc";
  // ens50.nc takes 49 and refuses 50, and a count of 0 refuses even member 0. plain.nc states no
  // count, so it passes only where a folder or file name carries m03; under the canonical name the
  // same content is refused.
  const std::vector<Case> cases = {
      {"last member of 50", "aifs/20240101T06Z/lead012.nc", "ens50.nc", 49, std::nullopt},
      {"one past the last", "aifs/20240101T06Z/lead012.nc", "ens50.nc", 50,
       "member 50 requested for {path}, but file has 50 members"},
      {"past a count of 0", "aifs/20240101T06Z/lead012.nc", "size_0_4.nc", 0,
       "member 0 requested for {path}, but file has 0 members"},
      {"flat name carries the member", flat3, "plain.nc", 3, std::nullopt},
      {"member sub-folder carries it", "aifs/20240101T06Z/m03/lead012.nc", "plain.nc", 3, std::nullopt},
      {"member file of the run folder carries it", "aifs/20240101T06Z/m03_lead012.nc", "plain.nc", 3,
       std::nullopt},
      {"canonical file states nothing", "aifs/20240101T06Z/lead012.nc", "plain.nc", 3,
       "member 3 requested for {path}, but no member dimension, ensemble_size attribute, or member-specific "
       "file name was found"},
  };
  for (const auto& c : cases) {
    TempDir root;
    ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
    place(root, c.relative, earth2_test::fixture(c.fixture));
    const auto request = aifs_fetch(12, Earth2EnsembleSelector::member(c.member));
    const auto fetched = archive::fetch_archive_bytes(request);
    const std::string path = (root / c.relative).string();
    if (!c.error) {
      ASSERT_TRUE(fetched.has_value()) << c.what << ": " << fetched.error().message();
      EXPECT_EQ(fetched->resolved_url, "file://" + path) << c.what;
      // A successful fetch hands back the location only; the contents are not loaded into bytes.
      EXPECT_TRUE(fetched->bytes.empty());
      EXPECT_EQ(fetched->resolved_source, SourceId::Earth2Archive);
    } else {
      ASSERT_FALSE(fetched.has_value()) << c.what;
      std::string want = *c.error;
      // 6 is the length of "{path}". Every error text in the table has to contain that marker,
      // since replace throws when find returns npos.
      want.replace(want.find("{path}"), 6, path);
      EXPECT_EQ(fetched.error().message(), "earth2 archive error: " + want) << c.what;
      // The probe neither opens the file nor checks the member.
      const auto probed = archive::probe_archive(request);
      ASSERT_TRUE(probed.has_value());
      EXPECT_TRUE(probed->available) << c.what;
    }
  }

  // A flat file of another member fails even though the member sub-folder rule would not apply.
  TempDir root;
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
  place(root, "aifs_long_20240101T060000Z_m04_lead00012.nc", earth2_test::fixture("plain.nc"));
  const fs::path twin = root / "aifs_long_20240101T060000Z_m04_lead00012.nc";
  // Calls the check directly, because resolving a request for member 3 would not pick a file named
  // m04. The file gives no count and its name carries another member, so the message is the same
  // as for a name without a member.
  const auto checked = archive::validate_ensemble_selector_for_path(twin, Earth2EnsembleSelector::member(3));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "earth2 archive error: member 3 requested for " + twin.string() +
                ", but no member dimension, ensemble_size attribute, or member-specific file name was found");
  // Deterministic and statistic selectors pass anything, even a missing file.
  EXPECT_TRUE(archive::validate_ensemble_selector_for_path(root / "nope.nc", Earth2EnsembleSelector()));
  EXPECT_TRUE(archive::validate_ensemble_selector_for_path(
      root / "nope.nc", Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Mean)));
}

// plain.nc states no count, so each outcome here depends on the path alone. The check is given the
// path directly, which allows folders such as x/ that the archive layout does not use.
TEST(Earth2Members, NameRulesOfFilesWithoutACount) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    std::string relative;
    std::uint16_t member;
    bool passes;
  };
  // A member part in the file name is decisive even when it is unusable: 99999 does not fit a
  // 16-bit member, and the m07 folder is still not consulted. The folder counts only when the name
  // has no such part, as with m07/lead012.nc. Numbers are compared by value, so m7 and m07 both
  // mean 7.
  const std::vector<Case> cases = {
      {"x/any_m07_lead012.nc", 7, true},
      {"m07/any_m_lead012.nc", 7, false},  // an empty _m part decides: the folder is not read
      {"m07/any_m99999_lead012.nc", 7, false},
      {"m07/lead012.nc", 7, true},
      {"member12/lead012.nc", 12, true},
      {"m07/lead012.nc4", 7, false},  // not an archive name
      {"x/m7_lead012.nc", 7, true},
      {"x/m7_lead012.nc", 8, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    place(root, c.relative, earth2_test::fixture("plain.nc"));
    const auto checked = archive::validate_ensemble_selector_for_path(
        root / c.relative, Earth2EnsembleSelector::member(c.member));
    // Only the outcome is compared; the wording of a refusal is covered by the test before this
    // one.
    EXPECT_EQ(checked.has_value(), c.passes) << c.relative;
  }
}

TEST(Earth2Fetch, PathsWithoutUtf8AreShownWithReplacementCharacters) {
  TempDir root;
  // The byte 0xFF cannot occur in UTF-8. The folder is never created, so the fetch ends in the
  // missing-file error, which has to print this path.
  const std::string bad_root = (root / "arch\xff").string();
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", bad_root);
  const auto request = aifs_fetch(12);
  const auto fetched = archive::fetch_archive_bytes(request);
  ASSERT_FALSE(fetched.has_value());
  // EF BF BD is the UTF-8 form of U+FFFD, so the single bad byte is shown as one replacement
  // character. This affects only displayed text and URLs; the layout test above expects the
  // resolved path itself to keep the raw byte.
  const std::string shown = (root / "arch\xEF\xBF\xBD").string() + "/aifs/20240101T06Z/lead012.nc";
  EXPECT_EQ(fetched.error().message(), "earth2 archive error: archive file is missing: " + shown);
  const auto probed = archive::probe_archive(request);
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->grib_url, "file://" + shown);
}

// Enters through the general fetch_bytes instead of the archive's own function, to show that an
// archive source is routed there and that the member check still applies on that way.
TEST(Earth2Fetch, TheFetchEntryHandsArchiveSourcesToTheArchive) {
  REQUIRE_AIFS_FIXTURES();
  TempDir root;
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
  place(root, "aifs/20240101T06Z/lead012.nc", earth2_test::fixture("ens50.nc"));
  const auto context = corvane_io::FetchContext::make_default();
  const auto ok = corvane_io::fetch_bytes(context, aifs_fetch(12, Earth2EnsembleSelector::member(49)));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->resolved_url, "file://" + (root / "aifs/20240101T06Z/lead012.nc").string());
  // Same file and same context as the accepted request; only the member differs, and 60 lies
  // outside 0 to 49.
  const auto refused = corvane_io::fetch_bytes(context, aifs_fetch(12, Earth2EnsembleSelector::member(60)));
  ASSERT_FALSE(refused.has_value());
  // Just the ending is compared, because the message also contains the temporary path.
  EXPECT_TRUE(refused.error().message().ends_with("but file has 50 members")) << refused.error().message();
}

// With the root variable unset, looking up the default hour has to fail with the archive's own
// error kind and the same text that a fetch gives, not with a fallback hour.
TEST(Earth2DefaultHour, ErrorsAreArchiveErrors) {
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", std::nullopt);
  const auto hour = archive::default_forecast_hour_for_archive(ModelId::Aifs, "20240101", std::nullopt);
  ASSERT_FALSE(hour.has_value());
  EXPECT_EQ(hour.error().kind(), corvane_io::IoError::Kind::Earth2Archive);
  EXPECT_EQ(hour.error().message(), "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set");
}

}  // namespace
