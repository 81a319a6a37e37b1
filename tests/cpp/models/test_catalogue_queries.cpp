// The two catalogue queries: model list JSON, candidate-URL JSON (order of argument checks, the
// aifs archive probe) and the archive probe itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "models/earth2_probe.hpp"
#include "models/queries.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;

using corvane_test::ScopedEnv;
using corvane_test::TempDir;

// The single byte is no valid NetCDF, which is enough because the probe reports such a file as
// available. The roots start out empty, so the tests also depend on write_file making the folders
// in between.
void touch(const TempDir& root, const fs::path& relative) {
  corvane_test::write_file(root / relative.string(), "x");
}

// The cycle is fixed at 2024-01-01 06z, which is where the folder 20240101T06Z and the stamp
// 20240101T060000Z in the file names below come from. The default product names no ensemble
// member.
ModelRunRequest aifs_request(std::uint16_t fh, std::string product = "oper") {
  return ModelRunRequest{ModelId::Aifs, CycleSpec{"20240101", 6}, fh, std::move(product)};
}

// The exact start of the text pins indentation, key order and the spelling of ids, which are enum
// names ("Hrrr") and not slugs. Changing any of these changes what readers of the JSON see.
TEST(ListModelsJson, PrettyTextWithKeysInDeclarationOrder) {
  const std::string text = corvane_models::list_models_json();
  EXPECT_TRUE(text.starts_with(
      "[\n  {\n    \"id\": \"Hrrr\",\n    \"description\": \"HRRR 3 km CONUS rapid-refresh forecast\",\n"
      "    \"default_product\": \"sfc\",\n    \"cycle_hours_utc\": [\n      0,\n"))
      << text.substr(0, 300);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(
      text.find("\"sources\": [\n      {\n        \"id\": \"Nomads\",\n        \"idx_available\": true,\n"
                "        \"priority\": 1,\n        \"max_age_hours\": 48,\n        \"notes\": \"Operational "
                "NOMADS feed\"\n"),
      std::string::npos);
  // ordered_json keeps the keys as they stand in the text. The default json type would sort them
  // by name, and the key order check below could not work.
  const auto models = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(models.size(), 23u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : models[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "description", "default_product", "cycle_hours_utc",
                                      "max_forecast_hour", "sources", "runtime_family", "ensemble_mode"}));
  // Entries follow the model order of the catalogue, so these indexes move when a model is
  // inserted: 0 is Hrrr, 9 is the AIFS entry and 22 the last.
  EXPECT_EQ(models[22]["id"].get<std::string>(), "WrfGdex");
  EXPECT_EQ(models[22]["runtime_family"].get<std::string>(), "wrf_netcdf_archive");
  EXPECT_EQ(models[9]["max_forecast_hour"].get<int>(), 43848);
  EXPECT_EQ(models[9]["sources"][2]["id"].get<std::string>(), "Earth2Archive");
  // A source without an age limit still has the key, with null as its value.
  EXPECT_TRUE(models[0]["sources"][1]["max_age_hours"].is_null());
  EXPECT_EQ(models[13]["ensemble_mode"].get<std::string>(), "member_grib_files");
}

// Gives either the JSON text or the refusal text, so a test can compare whichever it expects.
std::expected<std::string, std::string> resolve(ModelId model, const char* date, std::uint8_t hour,
                                                std::uint16_t fh, const char* product) {
  return corvane_models::resolve_urls_json(ModelRunRequest{model, CycleSpec{date, hour}, fh, product});
}

// Hour 7 is refused because it is no multiple of three. The second refusal shows that the product
// name is normalised before it is looked up: "pgrb2.0p50" went in, and the error names
// "pgrb2_0p50".
TEST(ResolveUrlsJson, CatalogueRefusalsCarryTheirDisplayText) {
  EXPECT_EQ(resolve(ModelId::Gefs, "20240101", 12, 7, "pgrb2ap5/gec00").error(),
            "unsupported forecast hour '7' for model 'gefs' cycle '12z': GEFS pgrb2ap5 fields are expected "
            "every 3 hours "
            "through f384");
  EXPECT_EQ(resolve(ModelId::Gdas, "20240101", 0, 6, "pgrb2.0p50").error(),
            "unsupported product 'pgrb2_0p50' for model 'gdas'");
}

TEST(ResolveUrlsJson, EntriesInFetchOrderWithNullInventories) {
  const auto gfs = resolve(ModelId::Gfs, "20240101", 0, 6, "pgrb2.0p25");
  ASSERT_TRUE(gfs.has_value()) << gfs.error();
  const auto doc = nlohmann::ordered_json::parse(*gfs);
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[0]["source"].get<std::string>(), "Nomads");
  // Where a source has an inventory, its address is the GRIB address with ".idx" appended; the
  // last source here has none and gives null instead of a guessed address.
  EXPECT_EQ(doc[0]["idx_url"].get<std::string>(), doc[0]["grib_url"].get<std::string>() + ".idx");
  EXPECT_EQ(doc[3]["source"].get<std::string>(), "Ncei");
  EXPECT_TRUE(doc[3]["idx_url"].is_null());
}

// File and folder are named by valid time, not by cycle. 22z on 31 December plus 5 hours is 03:00
// on 1 January, so the day, the month folder (202401) and the year all roll over.
TEST(ResolveUrlsJson, WrfWrittenAsOneGdexEntry) {
  const auto out = resolve(ModelId::WrfGdex, "20231231", 22, 5, "d612005_hist3d");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "[\n  {\n    \"source\": \"Gdex\",\n    \"grib_url\": "
            "\"https://tds.gdex.ucar.edu/thredds/fileServer/files/g/d612005/hist3D/202401/"
            "wrf3d_d01_2024-01-01_03:00:00.nc\",\n"
            "    \"idx_url\": null\n  }\n]");
}

// ---------------------------------------------------------------------------------------------
// aifs: answered by the local archive probe (source earth2-archive), never by the ECMWF URL.

TEST(ResolveUrlsJson, AifsWithoutArchiveRootIsRefused) {
  // The inference root is set on purpose: a request that names no source must not fall back on it
  // when the Earth2 root is missing.
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", std::nullopt);
  ScopedEnv inference("CORVANE_AIFS_INFERENCE_ARCHIVE", "/somewhere");
  const auto out = resolve(ModelId::Aifs, "20240101", 0, 6, "oper");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set");
}

// Nothing is written into the root, yet the entry comes back, so a listed address is no proof that
// the file exists. The lead time is padded to three digits, 7 giving lead007.
TEST(ResolveUrlsJson, AifsListsTheArchiveFileWhetherOrNotItExists) {
  TempDir root;
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
  const auto out = resolve(ModelId::Aifs, "20240101", 6, 7, "oper");
  ASSERT_TRUE(out.has_value()) << out.error();
  const auto expected_path = (root.path() / "aifs" / "20240101T06Z" / "lead007.nc").string();
  EXPECT_EQ(*out, "[\n  {\n    \"source\": \"Earth2Archive\",\n    \"grib_url\": \"file://" + expected_path +
                      "\",\n    \"idx_url\": null\n  }\n]");
}

// Both variables are removed so that the settings of the machine running the test cannot turn a
// refusal into a hit. The first two calls complain about the source although no root is set
// either, which shows that the source is judged before the root.
TEST(ArchiveProbe, SourceAndRootRefusals) {
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", std::nullopt);
  ScopedEnv inference("CORVANE_AIFS_INFERENCE_ARCHIVE", std::nullopt);
  const auto request = aifs_request(12);
  EXPECT_EQ(corvane_models::probe_archive(request, std::nullopt).error(),
            "earth2 archive error: aifs local AIFS NetCDF reads require --source aifs-inference or --source "
            "earth2-archive");
  EXPECT_EQ(corvane_models::probe_archive(request, SourceId::Nomads).error(),
            "earth2 archive error: aifs is local-archive only; requested source nomads");
  EXPECT_EQ(corvane_models::probe_archive(request, SourceId::AifsInference).error(),
            "earth2 archive error: CORVANE_AIFS_INFERENCE_ARCHIVE is not set for aifs-inference source");
  EXPECT_EQ(corvane_models::probe_archive(request, SourceId::Earth2Archive).error(),
            "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set");
}

// The file is found under the Earth2 root, but the result still names the source that was asked
// for.
TEST(ArchiveProbe, InferenceSourceFallsBackToTheEarth2Root) {
  TempDir root;
  touch(root, "aifs/20240101T06Z/lead012.nc");
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
  ScopedEnv inference("CORVANE_AIFS_INFERENCE_ARCHIVE", std::nullopt);
  const auto probe = corvane_models::probe_archive(aifs_request(12), SourceId::AifsInference);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(probe->source, SourceId::AifsInference);
  EXPECT_TRUE(probe->available);
  EXPECT_EQ(probe->grib_url, "file://" + (root.path() / "aifs/20240101T06Z/lead012.nc").string());
  // A missing file is a normal result with available set to false; errors are kept for requests
  // that give no path to look at.
  EXPECT_FALSE(corvane_models::probe_archive(aifs_request(18), SourceId::AifsInference)->available);
}

TEST(ArchiveProbe, EmptyRootIsRelativeToTheWorkingDirectory) {
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", "");
  const auto probe = corvane_models::probe_archive(aifs_request(12), SourceId::Earth2Archive);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->grib_url, "file://aifs/20240101T06Z/lead012.nc");
}

// Files are added from the lowest rank to the highest and none is removed, so each expectation
// shows that the newest file beats those before it. The order of the steps is the test: swapping
// two would make the earlier expectation fail.
TEST(ArchiveProbe, MemberCandidatesInOrderThenRootScan) {
  TempDir root;
  ScopedEnv earth2("CORVANE_EARTH2_ARCHIVE", root.path().string());
  // The member is read from the last part of the product, ignoring case and the closing slash, and
  // padded in file names: "ens/M3/" gives m03.
  const auto request = aifs_request(12, "ens/M3/");
  const auto path = [&] {
    return corvane_models::archive_path_for_request(request, SourceId::Earth2Archive,
                                                    corvane_models::parse_member_product(request.product));
  };
  // Nothing there: the member sub-folder file comes back although it does not exist.
  EXPECT_EQ(*path(), root.path() / "aifs/20240101T06Z/m03/lead012.nc");
  // A file of another harness in the root, found by the scan (any prefix; the smallest name wins).
  touch(root, "zz_20240101T060000Z_m03_lead00012.nc");
  // This name sorts before the zz_ one but is created after it, so the choice follows the name and
  // not the order of creation.
  touch(root, "aifs_v3_20240101T060000Z_m03_lead00012.nc");
  touch(root, "aifs_v3_20240101T060000Z_m04_lead00012.nc");
  EXPECT_EQ(*path(), root.path() / "aifs_v3_20240101T060000Z_m03_lead00012.nc");
  // The canonical file outranks the scan; the flat names outrank the canonical file.
  touch(root, "aifs/20240101T06Z/lead012.nc");
  EXPECT_EQ(*path(), root.path() / "aifs/20240101T06Z/lead012.nc");
  touch(root, "aifs/20240101T06Z/aifs_long_20240101T060000Z_m03_lead00012.nc");
  EXPECT_EQ(*path(), root.path() / "aifs/20240101T06Z/aifs_long_20240101T060000Z_m03_lead00012.nc");
  // The same file name now exists in both places, and the root wins over the cycle folder.
  touch(root, "aifs_long_20240101T060000Z_m03_lead00012.nc");
  EXPECT_EQ(*path(), root.path() / "aifs_long_20240101T060000Z_m03_lead00012.nc");
  touch(root, "aifs/20240101T06Z/m03_lead012.nc");
  EXPECT_EQ(*path(), root.path() / "aifs/20240101T06Z/m03_lead012.nc");
  touch(root, "aifs/20240101T06Z/m03/lead012.nc");
  EXPECT_EQ(*path(), root.path() / "aifs/20240101T06Z/m03/lead012.nc");
}

// A member is a prefix of m, mem or member followed by digits up to the end, with outer spaces
// ignored and leading zeros allowed: "mem010" gives 10.
TEST(ArchiveProbe, MemberFromProductName) {
  using corvane_models::parse_member_product;
  EXPECT_EQ(parse_member_product("m05"), 5);
  EXPECT_EQ(parse_member_product("M12"), 12);
  EXPECT_EQ(parse_member_product("ens/m7/"), 7);
  EXPECT_EQ(parse_member_product("  member3 "), 3);
  EXPECT_EQ(parse_member_product("mem010"), 10);
  // Near misses must give no member instead of a wrong one: four digits are too many, "m" has
  // none, and "m5a" does not end in a digit.
  for (const char* none : {"m1234", "m", "m5a", "sfc", "oper", "", " / "}) {
    EXPECT_EQ(parse_member_product(none), std::nullopt) << none;
  }
}

}  // namespace
