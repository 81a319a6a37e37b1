// Loading a plan against the loopback server standing in for the model-data hosts: the real GFS
// 2.5 degree analysis served as a day's 0.25 degree f000.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

#include "corvane_test/loopback_tree.hpp"
#include "grib/message.hpp"
#include "io/cached_fetch.hpp"
#include "models/urls.hpp"
#include "products/runtime/execution_plan.hpp"
#include "products/runtime/family_fetch.hpp"
#include "products/runtime/plan_load.hpp"
#include "corvane_test/files.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using B = CanonicalBundleDescriptor;

// A file that cannot be opened leaves the stream at its end, so the result is an empty string. The
// tests that need the sample check gfs.empty() and skip instead of failing.
std::string shared_gfs() {
  const fs::path path = corvane_test::shared_testdata_dir() / "grib2-noaa/gfs.t00z.pgrb2.2p50.f000";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An inventory of the file: offsets from the messages' own lengths, names for the lines the
// surface and pressure bundles ask for and a placeholder for every other message.
struct Inventory {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // message start, end
  std::vector<std::string> lines;                          // "NAME:level"
};

// Works in two passes: the first walks the bytes and records each message's start and end, the
// second parses each message alone and writes its line. Both passes keep the same order, so
// lines[i] always describes spans[i].
Inventory inventory_of(const std::string& file) {
  Inventory inv;
  std::size_t pos = 0;
  // A GRIB2 message opens with a 16-byte indicator section, so the size test keeps the length read
  // below from running past the end of the file.
  while ((pos = file.find("GRIB", pos)) != std::string::npos && pos + 16 <= file.size()) {
    std::uint64_t len = 0;
    // Bytes 8 to 15 hold the message length, high byte first. The cast to unsigned char stops a
    // byte of 0x80 or more from being sign-extended and spoiling the bits above it.
    for (int i = 8; i < 16; ++i) len = (len << 8) | static_cast<unsigned char>(file[pos + i]);
    inv.spans.emplace_back(pos, pos + len);
    // Jumping by the whole length means that the letters GRIB inside packed data are not taken for
    // the start of a message.
    pos += len;
  }
  for (std::size_t i = 0; i < inv.spans.size(); ++i) {
    const auto [from, to] = inv.spans[i];
    auto parsed = fieldcodec::grib2::parser::Grib2File::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()) + from, to - from));
    // A message that does not parse, or whose parameter or surface type is not matched below,
    // keeps this text. It still gets a line, so the numbering and offsets stay in step with the
    // file.
    std::string line = "MISC:other";
    if (parsed && !parsed->messages.empty()) {
      const auto& m = parsed->messages.front();
      const auto& p = m.product;
      const auto key = std::tuple(m.discipline, p.parameter_category, p.parameter_number);
      const std::map<std::tuple<int, int, int>, std::string> names = {
          {{0, 3, 0}, "PRES"}, {{0, 3, 5}, "HGT"},  {{0, 3, 4}, "GP"},
          {{0, 0, 0}, "TMP"},  {{0, 1, 0}, "SPFH"}, {{0, 0, 6}, "DPT"},
          {{0, 1, 1}, "RH"},   {{0, 2, 2}, "UGRD"}, {{0, 2, 3}, "VGRD"},
      };
      const auto name = names.find(key);
      if (name != names.end()) {
        // Surface type 1 is the ground, 103 a height in metres above it and 100 a pressure in
        // pascals. A 500 hPa height has the value 50000, which is divided by 100 and gives
        // "HGT:500 mb".
        if (p.first_surface_type == 1) line = name->second + ":surface";
        if (p.first_surface_type == 103)
          line = name->second + ":" + std::to_string(static_cast<int>(p.first_surface_value)) +
                 " m above ground";
        if (p.first_surface_type == 100)
          line = name->second + ":" + std::to_string(static_cast<int>(p.first_surface_value / 100)) + " mb";
      }
    }
    inv.lines.push_back(line);
    // Line numbers start at 1 and each line gives just the message's first byte, so a file that
    // begins with a message starts its inventory with "1:0:".
    inv.text += std::to_string(i + 1) + ":" + std::to_string(from) + ":d=2024030100:" + line + ":anl:\n";
  }
  return inv;
}

// A pattern with a colon must equal the whole line. One without is compared with the name alone,
// so "HGT" matches both "HGT:surface" and "HGT:500 mb".
bool matches(const std::string& line, const std::string& pattern) {
  if (pattern.find(':') != std::string::npos) return line == pattern;
  return line.substr(0, line.find(':')) == pattern;
}

struct PlanLoopback : io_test::LoopbackTree {
  std::string gfs = shared_gfs();
  const CycleSpec cycle{"20240301", 0};

  ExecutionPlan plan(SourceId source) const {
    ExecutionPlanBuilder b(ModelId::Gfs, cycle, 0, source);
    b.require_with_logical_family(BundleRequirement{std::nullopt, 0, B::SurfaceAnalysis}, std::nullopt);
    b.require_with_logical_family(BundleRequirement{std::nullopt, 0, B::PressureAnalysis}, std::nullopt);
    return std::move(b).build();
  }
  // The fetcher captures this, so the options must not outlive the fixture. Every call names the
  // same cache directory, which lets a second load in one test find what the first stored.
  PlanLoadOptions options(bool use_cache) {
    return {dir / "cache", use_cache, std::nullopt,
            [this](const corvane_io::FetchRequest& r, const fs::path& root, bool cache) {
              return corvane_io::fetch_bytes_with_cache(context, r, root, cache);
            }};
  }
  corvane_models::ResolvedUrl location(SourceId source) const {
    const auto urls =
        corvane_models::resolve_urls(corvane_core::ModelRunRequest{ModelId::Gfs, cycle, 0, "pgrb2.0p25"});
    for (const auto& u : *urls) {
      if (u.source == source) return u;
    }
    throw std::runtime_error("no location");
  }
};

TEST_F(PlanLoopback, NomadsTakesTheWholeFileOnceAndBothBundlesDecode) {
  if (gfs.empty()) GTEST_SKIP() << "shared GFS sample missing";
  const auto nomads = location(SourceId::Nomads);
  publish(nomads.grib_url, gfs);
  auto set = load_execution_plan(plan(SourceId::Nomads), options(false));
  ASSERT_TRUE(set);
  // The text after << is evaluated just when the check fails, so begin() is not dereferenced on an
  // empty map in the passing case.
  EXPECT_TRUE(set->fetch_failures.empty()) << set->fetch_failures.begin()->second;
  EXPECT_TRUE(set->bundle_failures.empty()) << set->bundle_failures.begin()->second;
  // Comparing the whole list proves three things at once: one request, no inventory lookup and no
  // byte range.
  EXPECT_EQ(seen(), std::vector<std::string>{"GET " + served_path(nomads.grib_url)});
  ASSERT_EQ(set->surface.size(), 1u);
  const auto& s = set->surface.begin()->second.value;
  EXPECT_EQ(s.nx, 144u);
  EXPECT_TRUE(s.native_mlcape_jkg && s.native_mucape_jkg && s.native_pblh_m);
  ASSERT_EQ(set->pressure.size(), 1u);
  EXPECT_EQ(set->pressure.begin()->second.value.pressure_levels_hpa.size(), 31u);
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(PlanLoopback, AwsTakesOnlyTheInventoryLinesAndTheCacheServesTheNextLoad) {
  if (gfs.empty()) GTEST_SKIP() << "shared GFS sample missing";
  const auto aws = location(SourceId::Aws);
  const Inventory inv = inventory_of(gfs);
  publish(aws.grib_url, gfs);
  publish(*aws.idx_url, inv.text);

  const auto loaded_plan = plan(SourceId::Aws);
  const auto patterns = plan_fetch_patterns(loaded_plan.bundles, loaded_plan.fetch_keys()[0]);
  EXPECT_EQ(patterns.size(), 14u);
  // This total is worked out from the message spans, independently of the loader. The break counts
  // a message once even if two patterns match it.
  std::size_t wanted_bytes = 0;
  for (std::size_t i = 0; i < inv.lines.size(); ++i) {
    for (const auto& p : patterns) {
      if (matches(inv.lines[i], p)) {
        wanted_bytes += inv.spans[i].second - inv.spans[i].first;
        break;
      }
    }
  }

  auto set = load_execution_plan(plan(SourceId::Aws), options(true));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->bundle_failures.empty()) << set->bundle_failures.begin()->second;
  ASSERT_EQ(set->fetched.size(), 1u);
  // Equal sizes mean that no placeholder message was downloaded along with the wanted ones.
  EXPECT_EQ(set->fetched.begin()->second.file.bytes().size(), wanted_bytes);
  EXPECT_LT(wanted_bytes, gfs.size() / 2);
  const auto requests = seen();
  // The inventory has to be read before the ranges can be known, so it comes first. The number of
  // range requests after it is left open, with at least one required.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET " + served_path(*aws.idx_url));
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].rfind("GET " + served_path(aws.grib_url) + " bytes=", 0), 0u) << requests[i];
  const auto& s = set->surface.begin()->second;
  EXPECT_FALSE(s.cache_hit);
  // The native diagnostics are not among the inventory lines.
  EXPECT_FALSE(s.value.native_mlcape_jkg || s.value.native_pblh_m);
  EXPECT_EQ(set->pressure.begin()->second.value.pressure_levels_hpa.size(), 31u);

  server.reset();
  // Same plan and same cache root as before. With seen() empty afterwards, both bundles can have
  // come just from the files the first load stored.
  auto again = load_execution_plan(plan(SourceId::Aws), options(true));
  ASSERT_TRUE(again);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(again->surface.begin()->second.cache_hit);
  EXPECT_TRUE(again->pressure.begin()->second.cache_hit);
}

// Nothing is published here, so the sample file is not needed. The load itself still returns a
// value: one shared fetch key fails once, and both bundles that depend on it report that same
// text.
TEST_F(PlanLoopback, MissingFileFailsEveryBundleWithTheKeysText) {
  auto set = load_execution_plan(plan(SourceId::Aws), options(false));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->fetch_failures.size(), 1u);
  ASSERT_EQ(set->bundle_failures.size(), 2u);
  for (const auto& [id, text] : set->bundle_failures) EXPECT_EQ(text, set->fetch_failures.begin()->second);
  EXPECT_TRUE(set->surface.empty() && set->pressure.empty());
  EXPECT_EQ(set->surface_decode_ms_total + set->pressure_decode_ms_total, 0u);
}

TEST_F(PlanLoopback, FamilyFetchesAndSurfaceGeometry) {
  if (gfs.empty()) GTEST_SKIP() << "shared GFS sample missing";
  const auto nomads = location(SourceId::Nomads);
  publish(nomads.grib_url, gfs);
  const PlannedFamily planned{"pgrb2.0p25", B::SurfaceAnalysis, FamilyKind::Surface};
  // The file is already published, so the refusal comes from the hour 1000 itself, and the empty
  // request list shows that it happens before any download.
  auto refused = fetch_family_file(ModelId::Gfs, cycle, 1000, SourceId::Nomads, planned, dir / "cache", true,
                                   options(true).fetcher);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid forecast hour 1000");
  EXPECT_TRUE(seen().empty());

  const ResolvedRun run{cycle, SourceId::Nomads, ModelId::Gfs};
  auto first =
      load_surface_geometry_from_latest(run, 0, std::nullopt, dir / "cache", true, options(true).fetcher);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->grid.nx(), 144u);
  // From pole to pole at 2.5 degrees: 180 / 2.5 + 1 = 73 rows. Longitude does not repeat its first
  // meridian, hence 144 columns.
  EXPECT_EQ(first->grid.ny(), 73u);
  EXPECT_FALSE(first->decoded.cache_hit);
  const auto info = to_json(runtime_info(first->fetched, first->planned));
  EXPECT_EQ(info["requested_source"].get<std::string>(), "Nomads");
  EXPECT_EQ(info["resolved_url"].get<std::string>(), nomads.grib_url);
  server.reset();
  auto second =
      load_surface_geometry_from_latest(run, 0, std::nullopt, dir / "cache", true, options(true).fetcher);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->decoded.cache_hit);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(second->grid, first->grid);
}

}  // namespace
}  // namespace corvane_products
