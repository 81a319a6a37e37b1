// The render-maps report records built by hand and converted: one golden document compared byte
// for byte, and the rules a golden file alone would not show (omitted versus null members, variant
// names, whole milliseconds, paths that are not UTF-8).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "corvane_test/files.hpp"
#include "python/render_maps_records.hpp"

namespace corvane_python {
namespace {

namespace fs = std::filesystem;
namespace direct = corvane_products::direct;
namespace derived = corvane_products::derived;
namespace windowed = corvane_products::windowed;
namespace ne = corvane_products::non_ecape;
namespace e2 = corvane_io::earth2_archive;
using corvane_core::ModelId;
using corvane_core::SourceId;
using WP = windowed::HrrrWindowedProduct;

corvane_products::PublishedFetchIdentity identity() {
  corvane_products::PublishedFetchIdentity id;
  id.fetch_key = "wrf:20240101:18z:f006:d612005-hist2d->d612005-hist2d";
  id.planned_family = "d612005-hist2d";
  id.request = {ModelId::WrfGdex, {"20240101", 18}, 6, "d612005-hist2d"};
  id.resolved_source = SourceId::Gdex;
  id.resolved_url = "https://example/wrf.grib2";
  id.resolved_family = "d612005-hist2d";
  id.bytes_len = 1234;
  id.bytes_sha256 = std::string(64, 'a');
  return id;
}

direct::DirectBatchReport direct_report(const corvane_products::DomainSpec& domain) {
  direct::DirectBatchReport r;
  r.model = ModelId::WrfGdex;
  r.date_yyyymmdd = "20240101";
  r.cycle_utc = 18;
  r.forecast_hour = 6;
  r.source = SourceId::Gdex;
  r.domain = domain;
  r.total_ms = 812;
  direct::DirectFetchTiming f;
  f.product = "d612005-hist2d";
  f.fetch_mode = direct::DirectFetchMode::IndexedSubset;
  f.fetch_ms = 40;
  f.total_ms = 55;
  f.extract_cache_misses = 2;
  f.runtime_fetch.fetch_key = identity().fetch_key;
  f.runtime_fetch.planned_product = "d612005-hist2d";
  f.runtime_fetch.fetched_product = "d612005-hist2d";
  f.runtime_fetch.requested_source = SourceId::Gdex;
  f.runtime_fetch.resolved_source = SourceId::Gdex;
  f.runtime_fetch.resolved_url = "https://example/wrf.grib2";
  f.runtime_fetch.earth2_ensemble = e2::Earth2EnsembleSelector::member(3);
  f.input_fetch = identity();
  r.fetches.push_back(f);
  direct::DirectRenderedRecipe recipe;
  recipe.recipe_slug = "2m_temperature";
  recipe.title = "2m Temperature";
  recipe.source_route = "direct_native_exact";
  recipe.grib_product = "d612005-hist2d";
  recipe.fetched_grib_product = "d612005-hist2d";
  recipe.resolved_source = SourceId::Gdex;
  recipe.resolved_url = "https://example/wrf.grib2";
  recipe.output_path = "out/" + domain.slug + "/t2m.png";
  recipe.content_identity = {99, std::string(64, 'b')};
  recipe.input_fetch_keys = {identity().fetch_key};
  recipe.timing.total_ms = 300;
  recipe.timing.image_timing.domain_clip_rect = corvane_render::DomainClipRect{1, 2, 3, 4};
  recipe.timing.image_timing.map_w = 1000;
  r.recipes.push_back(recipe);
  return r;
}

ne::NonEcapeMultiDomainReport hand_built() {
  ne::NonEcapeMultiDomainReport report;
  report.model = ModelId::WrfGdex;
  report.date_yyyymmdd = "20240101";
  report.cycle_utc = 18;
  report.forecast_hour = 6;
  report.source = SourceId::Gdex;
  report.out_dir = "out";
  report.cache_root = "cache";
  report.source_mode = derived::DerivedSourceMode::Fastest;
  report.requested = {{"2m_temperature"}, {"sbcape"}, {WP::Qpf1h}};
  report.shared_timing.total_prepare_ms = 120;
  report.fanout_timing = {0, 900, 1100, 900, 0, 1100, 900};
  report.total_ms = 1020;

  ne::NonEcapeDomainReport full;
  full.domain = {"kansas_city", -95.5, -93.5, 38.0, 40.0};
  full.publication_manifest_path = "out/kansas_city/m.json";
  full.attempt_manifest_path = "out/kansas_city/m.0123456789abcdef.json";
  full.direct = direct_report(full.domain);
  full.direct->blockers.push_back({"precipitation_type", "no field"});
  derived::HrrrDerivedBatchReport d;
  d.date_yyyymmdd = "20240101";
  d.cycle_utc = 18;
  d.forecast_hour = 6;
  d.source = SourceId::Gdex;
  d.domain = full.domain;
  d.source_mode = derived::DerivedSourceMode::Fastest;
  d.total_ms = 5;
  full.derived = d;
  windowed::HrrrWindowedBatchReport w;
  w.model = ModelId::WrfGdex;
  w.date_yyyymmdd = "20240101";
  w.cycle_utc = 18;
  w.forecast_hour = 6;
  w.source = SourceId::Gdex;
  w.domain = full.domain;
  windowed::HrrrWindowedRenderedProduct p;
  p.product = WP::Qpf1h;
  p.output_path = "out/kansas_city/qpf.png";
  p.metadata.strategy = "accumulation";
  p.metadata.contributing_forecast_hours = {6};
  p.metadata.window_hours = 1;
  w.products.push_back(p);
  w.blockers.push_back({WP::Rh2m24to48hRange, "window beyond forecast hour"});
  full.windowed = w;
  full.summary = {3, 1, 0, 1, 1, 2, {"out/kansas_city/t2m.png", "out/kansas_city/qpf.png"}};
  full.total_ms = 900;

  ne::NonEcapeDomainReport lean;
  lean.domain = {"edge", -100.0, std::nan(""), 30.0, INFINITY};
  lean.publication_manifest_path = "out/edge/m.json";
  lean.direct = direct_report(lean.domain);
  lean.summary = {1, 1, 0, 0, 0, 1, {"out/edge/t2m.png"}};
  lean.total_ms = 200;

  report.domains = {full, lean};
  return report;
}

std::vector<std::string> keys(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Every member whose key ends in "_ms" holds an unsigned whole number.
void expect_whole_ms(const nlohmann::json& value, const std::string& where) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (k.ends_with("_ms")) {
        EXPECT_TRUE(v.is_number_unsigned()) << where << "." << k;
      }
      expect_whole_ms(v, where + "." + k);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) expect_whole_ms(v, where + "[]");
  }
}

TEST(RenderMapsRecords, GoldenDocumentByteForByte) {
  auto value = hour_report_value(hand_built());
  ASSERT_TRUE(value) << value.error();
  const std::string text = print_report(*value);
  const fs::path golden = fs::path(CORVANE_SOURCE_ROOT) / "tests/data/python/render_maps_records_golden.json";
  if (std::getenv("CORVANE_WRITE_GOLDEN")) corvane_test::write_file(golden, text);
  EXPECT_EQ(text, corvane_test::read_file(golden));
  EXPECT_FALSE(text.ends_with("\n"));
  expect_whole_ms(*value, "report");

  EXPECT_EQ(keys(*value),
            (std::vector<std::string>{"cache_root", "cycle_utc", "date_yyyymmdd", "domains", "fanout_timing",
                                      "forecast_hour", "model", "out_dir", "requested", "shared_timing",
                                      "source", "source_mode", "total_ms", "use_cache"}));
  const auto& full = (*value)["domains"][0];
  const auto& lean = (*value)["domains"][1];
  EXPECT_EQ(keys(full),
            (std::vector<std::string>{"attempt_manifest_path", "derived", "direct", "domain",
                                      "publication_manifest_path", "summary", "total_ms", "windowed"}));
  EXPECT_FALSE(lean.contains("attempt_manifest_path"));
  EXPECT_TRUE(lean["derived"].is_null() && lean["windowed"].is_null());
  EXPECT_EQ(lean["domain"]["bounds"].dump(), "[-100.0,null,30.0,null]");
  EXPECT_EQ((*value)["model"].get<std::string>(), "WrfGdex");
  EXPECT_EQ((*value)["requested"]["windowed_products"], nlohmann::json::parse(R"(["Qpf1h"])"));

  // Direct: blockers only when there are some; the identity's override null, aliases left out.
  EXPECT_TRUE(full["direct"].contains("blockers"));
  EXPECT_FALSE(lean["direct"].contains("blockers"));
  const auto& input = full["direct"]["fetches"][0]["input_fetch"];
  EXPECT_TRUE(input["source_override"].is_null());
  EXPECT_FALSE(input.contains("planned_family_aliases"));
  EXPECT_EQ(full["direct"]["fetches"][0]["fetch_mode"].get<std::string>(), "IndexedSubset");
  EXPECT_EQ(full["direct"]["fetches"][0]["runtime_fetch"]["earth2_ensemble"],
            nlohmann::json::parse(R"({"member": 3})"));
  // Derived: no blockers, no native artifacts, no model; empty input fetches still written.
  EXPECT_EQ(
      keys(full["derived"]),
      (std::vector<std::string>{"cycle_utc", "date_yyyymmdd", "domain", "forecast_hour", "input_fetches",
                                "recipes", "shared_timing", "source", "source_mode", "total_ms"}));
  EXPECT_EQ(full["derived"]["input_fetches"], nlohmann::json::array());
  // Windowed: blockers always, grid fetch facts null, no grid identity.
  EXPECT_TRUE(full["windowed"]["shared_timing"]["geometry_fetch"].is_null());
  EXPECT_FALSE(full["windowed"]["shared_timing"].contains("geometry_input_fetch"));
  EXPECT_EQ(full["windowed"]["blockers"][0]["product"].get<std::string>(), "Rh2m24to48hRange");
}

TEST(RenderMapsRecords, OptionalMembersWhenPresent) {
  derived::DerivedBatchReport heavy;
  heavy.model = ModelId::RrfsFireWx;
  heavy.blockers.push_back({"sbecape", derived::DerivedSourceRoute::BlockedNoFastRoute, "no fast route"});
  heavy.native_thermo_artifacts.push_back({"sbcape", derived::DerivedSourceRoute::NativeProxy,
                                           derived::NativeSemantics::ProxyEquivalent, true, "CAPE",
                                           "sfc CAPE", "nat"});
  heavy.shared_timing.heavy_timing = derived::HeavyComputeTiming{};
  heavy.shared_timing.heavy_timing->crop_kind = derived::HeavyCropKind::Empty;
  auto value = derived_batch_report_value(heavy);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["model"].get<std::string>(), "RrfsFireWx");
  EXPECT_EQ((*value)["blockers"][0]["source_route"].get<std::string>(), "blocked_no_fast_route");
  EXPECT_EQ((*value)["native_thermo_artifacts"][0]["semantics"].get<std::string>(), "proxy_equivalent");
  EXPECT_EQ((*value)["shared_timing"]["heavy_timing"]["crop_kind"].get<std::string>(), "empty");
  EXPECT_FALSE((*value)["shared_timing"].contains("memory_profile"));
  EXPECT_FALSE((*value)["shared_timing"].contains("fetch_decode"));
  EXPECT_FALSE(derived_report_value(heavy)->contains("model"));

  auto id = identity();
  id.source_override = SourceId::AifsInference;
  id.planned_family_aliases = {"nat"};
  const auto id_value = fetch_identity_value(id);
  EXPECT_EQ(id_value["source_override"].get<std::string>(), "AifsInference");
  EXPECT_EQ(id_value["planned_family_aliases"], nlohmann::json::parse(R"(["nat"])"));
  EXPECT_EQ(id_value["request"]["model"].get<std::string>(), "WrfGdex");

  windowed::HrrrWindowedBatchReport w;
  w.shared_timing.geometry_input_fetch = identity();
  windowed::HrrrWindowedHourFetchInfo hour;
  hour.hour = 3;
  w.shared_timing.uh_hour_fetches.push_back(hour);
  auto wv = windowed_report_value(w);
  ASSERT_TRUE(wv);
  EXPECT_TRUE((*wv)["shared_timing"].contains("geometry_input_fetch"));
  EXPECT_FALSE((*wv)["shared_timing"]["uh_hour_fetches"][0].contains("input_fetch"));
  EXPECT_EQ((*wv)["blockers"], nlohmann::json::array());
}

TEST(RenderMapsRecords, EnsembleSelectorForms) {
  EXPECT_EQ(earth2_ensemble_value(e2::Earth2EnsembleSelector::deterministic()),
            nlohmann::json("deterministic"));
  EXPECT_EQ(earth2_ensemble_value(e2::Earth2EnsembleSelector::member(3)),
            nlohmann::json::parse(R"({"member": 3})"));
  EXPECT_EQ(earth2_ensemble_value(e2::Earth2EnsembleSelector::statistic(e2::Earth2EnsembleStat::P90)),
            nlohmann::json::parse(R"({"statistic": "p90"})"));
}

TEST(RenderMapsRecords, AllWindowedProductsByVariantName) {
  const std::vector<std::string> expected = {"Qpf1h",
                                             "Qpf6h",
                                             "Qpf12h",
                                             "Qpf24h",
                                             "QpfTotal",
                                             "Uh25km1h",
                                             "Uh25km3h",
                                             "Uh25kmRunMax",
                                             "Wind10m1hMax",
                                             "Wind10mRunMax",
                                             "Wind10m0to24hMax",
                                             "Wind10m24to48hMax",
                                             "Wind10m0to48hMax",
                                             "Temp2m0to24hMax",
                                             "Temp2m24to48hMax",
                                             "Temp2m0to48hMax",
                                             "Temp2m0to24hMin",
                                             "Temp2m24to48hMin",
                                             "Temp2m0to48hMin",
                                             "Temp2m0to24hRange",
                                             "Temp2m24to48hRange",
                                             "Temp2m0to48hRange",
                                             "Rh2m0to24hMax",
                                             "Rh2m24to48hMax",
                                             "Rh2m0to48hMax",
                                             "Rh2m0to24hMin",
                                             "Rh2m24to48hMin",
                                             "Rh2m0to48hMin",
                                             "Rh2m0to24hRange",
                                             "Rh2m24to48hRange",
                                             "Rh2m0to48hRange",
                                             "Dewpoint2m0to24hMax",
                                             "Dewpoint2m24to48hMax",
                                             "Dewpoint2m0to48hMax",
                                             "Dewpoint2m0to24hMin",
                                             "Dewpoint2m24to48hMin",
                                             "Dewpoint2m0to48hMin",
                                             "Dewpoint2m0to24hRange",
                                             "Dewpoint2m24to48hRange",
                                             "Dewpoint2m0to48hRange",
                                             "Vpd2m0to24hMax",
                                             "Vpd2m24to48hMax",
                                             "Vpd2m0to48hMax",
                                             "Vpd2m0to24hMin",
                                             "Vpd2m24to48hMin",
                                             "Vpd2m0to48hMin",
                                             "Vpd2m0to24hRange",
                                             "Vpd2m24to48hRange",
                                             "Vpd2m0to48hRange"};
  ne::NonEcapeMultiDomainReport report;
  const auto all = windowed::all_windowed_products();
  report.requested.windowed_products.assign(all.begin(), all.end());
  auto value = hour_report_value(report);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["requested"]["windowed_products"], nlohmann::json(expected));
}

// The direct lane's own JSON form (its tools print it) is the object the report prints: no empty
// "blockers", the selector in its lower-case tagged form.
TEST(RenderMapsRecords, DirectLaneFormIsThePrintedForm) {
  const auto report = hand_built();
  for (const auto& domain : report.domains) {
    const auto printed = direct_report_value(*domain.direct);
    ASSERT_TRUE(printed) << domain.domain.slug;
    EXPECT_EQ(direct::to_json(*domain.direct).dump(), printed->dump()) << domain.domain.slug;  // NaN bounds
  }
  auto bad = *report.domains[0].direct;
  bad.recipes[0].output_path = "out/\xff.png";
  EXPECT_EQ(direct::to_json(bad), nlohmann::json("path contains invalid UTF-8 characters"));
}

TEST(RenderMapsRecords, PathsThatAreNotUtf8FailTheConversion) {
  const std::string bad = "out/\xff\xfe.png";
  const std::vector<std::function<void(ne::NonEcapeMultiDomainReport&)>> breaks = {
      [&](auto& r) { r.out_dir = bad; },
      [&](auto& r) { r.cache_root = bad; },
      [&](auto& r) { r.domains[0].publication_manifest_path = bad; },
      [&](auto& r) { r.domains[0].attempt_manifest_path = bad; },
      [&](auto& r) { r.domains[0].summary.output_paths.push_back(bad); },
      [&](auto& r) { r.domains[0].direct->recipes[0].output_path = bad; },
      [&](auto& r) { r.domains[0].windowed->products[0].output_path = bad; },
      [&](auto& r) {
        derived::DerivedRenderedRecipe recipe;
        recipe.output_path = bad;
        r.domains[0].derived->recipes.push_back(recipe);
      },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    auto report = hand_built();
    breaks[i](report);
    auto value = hour_report_value(report);
    ASSERT_FALSE(value) << i;
    EXPECT_EQ(value.error(), "path contains invalid UTF-8 characters") << i;
  }
}

}  // namespace
}  // namespace corvane_python
