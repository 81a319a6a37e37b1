// The satellite batch run's request checks (refused before anything reaches the disk or the
// network), its product and sector rules, and the report document's shape.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane_test/files.hpp"
#include "products/satellite/batch.hpp"

namespace {

namespace fs = std::filesystem;
namespace batch = corvane_products::satellite::batch;

// At namespace scope these can be used inside the table's lambdas without a capture, and a lambda
// with a capture could not become a plain function pointer.
constexpr double kBatchNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBatchInf = std::numeric_limits<double>::infinity();

// Returns a request that passes the checks as it stands, so whatever a case changes is the sole
// cause of its refusal or of its different plan. The zero retry sleep keeps a run from waiting.
batch::GoesSatelliteBatchRequest batch_base_request() {
  batch::GoesSatelliteBatchRequest r;
  r.satellite = "goes16";
  r.domain = "pacific_southwest";
  r.domain_label = "Pacific Southwest";
  r.bounds = {-127.0, -111.0, 30.0, 44.5};
  r.products = {"band_13"};
  r.retry_sleep_ms = 0;
  return r;
}

TEST(SatelliteBatch, RefusalsComeBeforeAnyFolder) {
  const std::string bounds_message =
      "bounds must be finite [west,east,south,north] with valid latitudes and south < north";
  const std::string full_disk_message =
      "full-disk GOES channels C01,C02,C03 are high-resolution and can require very large memory; request "
      "lower-resolution IR/RGB products or set allow_high_resolution_full_disk=true";
  struct Case {
    const char* name;
    // Applied to a fresh base request; the generic lambdas in the table convert to this pointer
    // type because they capture nothing.
    void (*change)(batch::GoesSatelliteBatchRequest&);
    std::string message;
  };
  // The pixel budget is 8192 * 8192 = 67108864, so 8192 x 8193 is one row too many. The largest
  // sizes would multiply to 1 in 32 bits and slip under it, so the product needs wider arithmetic.
  // Full disk is refused whether it comes from the sector or from the product name, and the
  // message lists the high-resolution channels alone: geocolor with band 13 names C01, C02 and
  // C03.
  const std::vector<Case> cases = {
      {"south = north", [](auto& r) { r.bounds = {-100, -90, 40, 40}; }, bounds_message},
      {"north 90.5", [](auto& r) { r.bounds = {-100, -90, 40, 90.5}; }, bounds_message},
      {"south -91", [](auto& r) { r.bounds = {-100, -90, -91, 40}; }, bounds_message},
      {"NaN west", [](auto& r) { r.bounds = {kBatchNaN, -90, 30, 40}; }, bounds_message},
      {"infinite east", [](auto& r) { r.bounds = {-100, kBatchInf, 30, 40}; }, bounds_message},
      {"sector meso_1", [](auto& r) { r.sector = " meso_1 "; },
       "unsupported GOES ABI sector 'meso_1', expected conus, full_disk, meso1, or meso2"},
      {"full disk geocolor", [](auto& r) { r.sector = "full-disk", r.products = {"geocolor", "band_13"}; },
       full_disk_message},
      {"full disk band 5", [](auto& r) { r.abi_product = "ABI-L2-CMIPF", r.products = {"c05"}; },
       "full-disk GOES channels C05 are high-resolution and can require very large memory; request "
       "lower-resolution IR/RGB products or set allow_high_resolution_full_disk=true"},
      {"unknown product", [](auto& r) { r.products = {"geocolor", "x"}; }, "unknown GOES satellite product: x"},
      {"satellite G20", [](auto& r) { r.satellite = "G20"; }, "unsupported GOES satellite: G20"},
      {"width 0", [](auto& r) { r.width = 0; },
       "image size must be at least 1 x 1 and at most 67108864 pixels in all, got 0x1100"},
      {"height 0", [](auto& r) { r.height = 0; },
       "image size must be at least 1 x 1 and at most 67108864 pixels in all, got 1400x0"},
      {"beyond the budget", [](auto& r) { r.width = 4294967295u, r.height = 4294967295u; },
       "image size must be at least 1 x 1 and at most 67108864 pixels in all, got 4294967295x4294967295"},
      {"just beyond", [](auto& r) { r.width = 8192, r.height = 8193; },
       "image size must be at least 1 x 1 and at most 67108864 pixels in all, got 8192x8193"},
      {"scan look-back", [](auto& r) { r.scan_lookback_hours = 4294967295u; },
       "scan_lookback_hours must be at most 168, got 4294967295"},
      {"GLM look-back", [](auto& r) { r.glm_lookback_hours = 169; }, "glm_lookback_hours must be at most 168, got 169"},
      {"retries", [](auto& r) { r.discovery_retries = 21; }, "discovery_retries must be at most 20, got 21"},
      {"retry sleep", [](auto& r) { r.retry_sleep_ms = 18446744073709551615u; },
       "retry_sleep_ms must be at most 60000, got 18446744073709551615"},
  };
  corvane_test::TempDir tmp;
  for (const Case& c : cases) {
    batch::GoesSatelliteBatchRequest r = batch_base_request();
    // Both folders are named but not created, so finding either one after the run would mean that
    // a check came too late.
    r.out_dir = tmp.path() / "out";
    r.cache_dir = tmp.path() / "cache";
    c.change(r);
    auto run = batch::run_goes_satellite_batch(r);
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().message, c.message) << c.name;
    // An error alone would not show when the refusal happened; the absent folders show that it
    // came before any output or cache was set up.
    EXPECT_FALSE(fs::exists(r.out_dir)) << c.name;
    EXPECT_FALSE(fs::exists(r.cache_dir)) << c.name;
  }
}

TEST(SatelliteBatch, DiscoveryLimitsHoldAtTheirValues) {
  // A false result means no error. The limits are inclusive, so 168, 20 and 60000 pass, while one
  // millisecond more is refused below.
  EXPECT_FALSE(batch::discovery_limits_error(168, 20, 60'000, 168));
  EXPECT_FALSE(batch::discovery_limits_error(0, 0, 0));
  EXPECT_EQ(batch::discovery_limits_error(168, 20, 60'001, 168)->message, "retry_sleep_ms must be at most 60000, got 60001");
}

TEST(SatelliteBatch, PlansSectorProductsAndChannels) {
  struct Case {
    const char* name;
    void (*change)(batch::GoesSatelliteBatchRequest&);
    const char* abi_product;
    const char* sector;
    std::vector<std::string> slugs;
    // The channels of all planned products together, without repeats and in ascending order.
    std::vector<std::uint8_t> channels;
  };
  // A sector that is not blank beats the product name: "m2" turns a full-disk product into CMIPM2.
  // A blank one leaves the product, trimmed but with its case kept, to decide. On a full disk an
  // empty or default list shrinks to band 13, while an explicit list is kept. Airmass brings
  // channels 8, 10 and 12, which join 13. Four names collapse to two products in the order of
  // first mention, needing 1, 2, 3 and 13.
  const std::vector<Case> cases = {
      {"across the antimeridian", [](auto& r) { r.bounds = {200, -200, -10, 10}; }, "ABI-L2-CMIPC", "conus",
       {"goes_abi_band_13"}, {13}},
      {"sector with blanks", [](auto& r) { r.sector = " Full-Disk "; }, "ABI-L2-CMIPF", "full_disk",
       {"goes_abi_band_13"}, {13}},
      {"sector MESO", [](auto& r) { r.sector = "MESO"; }, "ABI-L2-CMIPM", "mesoscale", {"goes_abi_band_13"}, {13}},
      {"sector m2 wins over the product", [](auto& r) { r.sector = "m2", r.abi_product = "ABI-L2-CMIPF"; },
       "ABI-L2-CMIPM2", "mesoscale_2", {"goes_abi_band_13"}, {13}},
      {"blank sector", [](auto& r) { r.sector = "  ", r.abi_product = " abi-l2-cmipm2 "; }, "abi-l2-cmipm2",
       "mesoscale_2", {"goes_abi_band_13"}, {13}},
      {"unknown product letter", [](auto& r) { r.abi_product = "ABI-L2-CMIPX"; }, "ABI-L2-CMIPX", "unknown",
       {"goes_abi_band_13"}, {13}},
      {"full disk, empty list", [](auto& r) { r.sector = "fd", r.products = {}; }, "ABI-L2-CMIPF", "full_disk",
       {"goes_abi_band_13"}, {13}},
      {"full disk, the default list", [](auto& r) { r.sector = "f", r.products = batch::default_satellite_products(); },
       "ABI-L2-CMIPF", "full_disk", {"goes_abi_band_13"}, {13}},
      {"full disk, band 13 and airmass", [](auto& r) { r.sector = "full", r.products = {"goes_abi_band_13", "airmass"}; },
       "ABI-L2-CMIPF", "full_disk", {"goes_abi_band_13", "goes_airmass_rgb"}, {8, 10, 12, 13}},
      {"aliases collapse", [](auto& r) { r.products = {"geocolor", "natural_color", "band_13", "c13"}; },
       "ABI-L2-CMIPC", "conus", {"goes_geocolor", "goes_abi_band_13"}, {1, 2, 3, 13}},
  };
  for (const Case& c : cases) {
    batch::GoesSatelliteBatchRequest r = batch_base_request();
    c.change(r);
    auto plan = batch::plan_goes_satellite_batch(r);
    // Stops the test on a refusal, since the lines below read the plan.
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
    EXPECT_EQ(plan->abi_product, c.abi_product) << c.name;
    EXPECT_EQ(plan->abi_sector, c.sector) << c.name;
    std::vector<std::string> slugs;
    for (const auto& p : plan->products) slugs.push_back(p.slug());
    EXPECT_EQ(slugs, c.slugs) << c.name;
    EXPECT_EQ(plan->channels, c.channels) << c.name;
    // No case touches the satellite, so the bucket must still be the one for the base request's
    // "goes16".
    EXPECT_EQ(plan->bucket, "noaa-goes16") << c.name;
  }
  // Allowed full disk keeps the whole default list and every channel.
  batch::GoesSatelliteBatchRequest all = batch_base_request();
  all.sector = "full_disk";
  all.products = {};
  // With this set, the empty list stands for the full default list instead of shrinking to band 13
  // as it does in the table above.
  all.allow_high_resolution_full_disk = true;
  auto plan = batch::plan_goes_satellite_batch(all);
  ASSERT_TRUE(plan);
  // Seven composites and sixteen single bands make 23 products, and the bands alone already call
  // for all 16 channels.
  EXPECT_EQ(plan->products.size(), 23u);
  EXPECT_EQ(plan->channels.size(), 16u);
  // GOES-17 names its own satellite; the bucket name of satellite 18 is a satellite of its own.
  all.satellite = "GOES-17";
  EXPECT_EQ(batch::plan_goes_satellite_batch(all)->satellite.as_str(), "G17");
  all.satellite = "noaa-goes18";
  plan = batch::plan_goes_satellite_batch(all);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->bucket, "noaa-goes18");
  // The bucket spelling finds the right bucket but is not reduced to G18; the satellite keeps it
  // as its own name, in capitals.
  EXPECT_EQ(plan->satellite.as_str(), "NOAA-GOES18");
}

TEST(SatelliteBatch, DefaultProductsAndAutomaticSectors) {
  const auto defaults = batch::default_satellite_products();
  ASSERT_EQ(defaults.size(), 23u);
  EXPECT_EQ(defaults[0], "goes_geocolor");
  EXPECT_EQ(defaults[1], "goes_glm_fed_geocolor");
  // Composites fill positions 0 to 6 and the bands follow in order, so band n sits at n + 6: band
  // 1 at 7 and band 16 at 22.
  EXPECT_EQ(defaults[6], "goes_dust_rgb");
  EXPECT_EQ(defaults[7], "goes_abi_band_01");
  EXPECT_EQ(defaults[22], "goes_abi_band_16");
  // A mesoscale name without a number means the first one here, while the planner above keeps
  // "MESO" as plain "mesoscale". Conus has no domain of its own, and "meso_1" with an underscore
  // is not a known spelling.
  const std::vector<std::pair<const char*, std::optional<std::string>>> sectors = {
      {"full-disk", "goes_full_disk"}, {" FD ", "goes_full_disk"},       {"full disc", "goes_full_disk"},
      {"M2", "goes_mesoscale_2"},      {"mesoscale-2", "goes_mesoscale_2"}, {"meso", "goes_mesoscale_1"},
      {"Mesoscale", "goes_mesoscale_1"}, {"m1", "goes_mesoscale_1"},     {"conus", std::nullopt},
      {"c", std::nullopt},             {"meso_1", std::nullopt},          {"", std::nullopt}};
  for (const auto& [sector, domain] : sectors) {
    EXPECT_EQ(batch::auto_bounds_sector_domain(sector), domain) << sector;
    // The yes-or-no check must agree with the lookup, so a sector counts as automatic exactly when
    // it has a domain.
    EXPECT_EQ(batch::is_auto_bounds_satellite_sector(sector), domain.has_value()) << sector;
  }
}

TEST(SatelliteBatch, ReportDocumentShape) {
  using namespace std::chrono;
  batch::GoesSatelliteBatchReport report;
  report.skipped = true;
  report.generated_at_utc = sys_days{year{2025} / 5 / 2} + hours(12) + milliseconds(250);
  report.satellite = "G18";
  // 17300 ms carries into 17 seconds and 300 ms, giving 12:01:17.300 in the text.
  report.scan_time_utc = sys_days{year{2025} / 5 / 2} + hours(12) + minutes(1) + milliseconds(17300);
  report.bounds = {-127.0, -111.0, 30.0, 44.5};
  report.width = 1400;
  report.height = 1100;
  report.timing.discovery_ms = 7;
  auto text = batch::goes_satellite_report_text(report);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '}');
  // The ordered variant keeps keys as they appear in the text; the default json type sorts them by
  // name, which would hide a change of order.
  const auto doc = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // There is no sequence_gif_path in this list: an unset one is left out, whereas an unset
  // report_path is written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "skipped", "generated_at_utc", "satellite", "source_bucket",
                                            "abi_product", "abi_sector", "scan_id", "scan_time_utc",
                                            "scan_end_time_utc", "domain", "domain_label", "bounds", "width",
                                            "height", "products", "source_keys", "glm_source_keys",
                                            "channel_files", "artifacts", "report_path", "timing"}));
  EXPECT_TRUE(doc["report_path"].is_null());
  EXPECT_EQ(doc["generated_at_utc"].get<std::string>(), "2025-05-02T12:00:00.250Z");
  EXPECT_EQ(doc["scan_time_utc"].get<std::string>(), "2025-05-02T12:01:17.300Z");
  // Searches the raw text because parsing would lose the layout: two-space indentation, one number
  // per line and whole numbers written with ".0".
  EXPECT_NE(text->find("\"bounds\": [\n    -127.0,\n    -111.0,\n    30.0,\n    44.5\n  ]"), std::string::npos);
  EXPECT_NE(text->find("\"channel_files\": {},\n  \"artifacts\": [],"), std::string::npos);

  report.skipped = false;
  report.sequence_gif_path = "out/sequence/goes_satellite_sequence.gif";
  report.report_path = "out/sequence/corvane_satellite_report.json";
  // Inserted with 13 first on purpose: the document must start with "2", which is numeric order.
  // Sorted as text, "13" would come before "2".
  for (const std::uint8_t channel : {13, 2}) {
    batch::GoesSourceFile file;
    file.key = "k" + std::to_string(channel);
    report.channel_files.emplace(channel, file);
  }
  const auto full = nlohmann::ordered_json::parse(*batch::goes_satellite_report_text(report));
  EXPECT_EQ(full["sequence_gif_path"].get<std::string>(), "out/sequence/goes_satellite_sequence.gif");
  EXPECT_EQ(full["channel_files"].begin().key(), "2");
  // A path that is not UTF-8 cannot be written.
  report.report_path = fs::path(std::string("out/\xff/r.json"));
  auto bad = batch::goes_satellite_report_text(report);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
