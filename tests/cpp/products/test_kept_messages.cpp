// A fetched file cut down to the messages of the fields a lane reads: what is read from the cut
// bytes is what is read from the whole file, a file that cannot be cut safely stays whole, and the
// loader cuts only the files no other reader decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "io/extract.hpp"
#include "io/fetch_cache.hpp"
#include "products/runtime/kept_messages.hpp"
#include "products/runtime/plan_load.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using M = corvane_core::ModelId;
using S = corvane_core::SourceId;
using Bytes = std::vector<std::uint8_t>;

// Lambert NAM: surface pressure, orography, 2 m temperature and humidity, grid-relative 10 m u and v.
Bytes nam_surface() {
  // A file that can't be opened gives empty bytes here, not an error, so a missing sample shows up
  // only in the checks that use it.
  std::ifstream in(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/nam_surface.grib2", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const FieldSelector kT2{CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}};
const FieldSelector kU10{CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10), {}};
const FieldSelector kV10{CanonicalField::VWind, VerticalSelector::height_above_ground_meters(10), {}};
const FieldSelector kPsfc{CanonicalField::Pressure, VerticalSelector::surface(), {}};
// The sample has no message for this field; it stands for a wanted field that can't be found.
const FieldSelector kMslp{CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}};

// The parse borrows the bytes, so they must outlive it; only the count leaves this function.
// Unreadable bytes count as 0, which fails any check expecting at least one message.
std::size_t message_count(std::span<const std::uint8_t> bytes) {
  auto file = fieldcodec::grib2::Grib2File::from_bytes_borrowed(bytes);
  return file ? file->messages.size() : 0;
}

// Fields that aren't found are listed in `missing` and don't fail the call, so a wanted list may
// name a field the file lacks. A real error is recorded as a test failure and an empty result is
// returned, letting the caller run on.
corvane_io::PartialExtraction extract(std::span<const std::uint8_t> bytes, std::span<const FieldSelector> wanted) {
  auto got = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      M::Nam, bytes, std::nullopt, wanted, std::nullopt, std::nullopt);
  EXPECT_TRUE(got) << got.error().message();
  return got ? std::move(*got) : corvane_io::PartialExtraction{};
}

TEST(KeptMessages, ReadingTheCutGivesWhatTheWholeFileGives) {
  const Bytes whole = nam_surface();
  struct Case {
    const char* name;
    std::vector<FieldSelector> wanted;
    // Messages expected in the cut, which can differ from the number of fields wanted: u alone
    // keeps 2, while the pair with the absent field keeps 1.
    std::size_t kept;
  };
  const Case cases[] = {
      {"one field", {kT2}, 1},
      // u alone still needs v: the grid-relative wind is turned with its partner.
      {"grid-relative u alone", {kU10}, 2},
      {"both winds and pressure", {kU10, kV10, kPsfc}, 3},
      {"a field the file lacks", {kMslp, kT2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = kept_messages(whole, c.wanted);
    ASSERT_TRUE(kept);
    EXPECT_EQ(message_count(*kept), c.kept);
    // Strictly smaller, since even the widest case keeps three of the sample's six messages.
    EXPECT_LT(kept->size(), whole.size());
    const auto from_whole = extract(whole, c.wanted);
    const auto from_kept = extract(*kept, c.wanted);
    EXPECT_EQ(from_kept.missing, from_whole.missing);
    ASSERT_EQ(from_kept.fields.size(), from_whole.fields.size());
    for (std::size_t i = 0; i < from_kept.fields.size(); ++i) {
      const auto& a = from_kept.fields[i];
      const auto& b = from_whole.fields[i];
      EXPECT_EQ(a.selector, b.selector);
      EXPECT_TRUE(a.grid == b.grid);
      ASSERT_EQ(a.values.size(), b.values.size());
      // Compared bit for bit, so NaN points match themselves, which they would not under ==.
      EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)), 0);
    }
  }
}

TEST(KeptMessages, FilesThatCannotBeCutSafelyStayWhole) {
  const Bytes whole = nam_surface();
  // Bytes outside messages are skipped by the reader, and so here.
  Bytes padded(100, 'x');
  padded.insert(padded.end(), whole.begin(), whole.end());
  padded.insert(padded.end(), 10, 'y');
  const auto cut = kept_messages(padded, std::vector{kT2});
  ASSERT_TRUE(cut);
  EXPECT_EQ(message_count(*cut), 1u);

  Bytes truncated(whole.begin(), whole.end() - 40);
  // In GRIB2 the message length is a big-endian 64-bit number in bytes 8 to 15, so byte 11 has
  // weight 256^4 = 2^32. Setting it to 1 adds 4 GiB to the claimed length.
  Bytes lying = whole;
  lying[11] = 0x01;  // the first message claims 4 GiB more than the file has
  Bytes edition = whole;
  // Byte 7 holds the edition number. Only the first message is altered, yet the whole file is
  // refused.
  edition[7] = 1;
  const std::string page = "<html>503 Service Unavailable</html>";
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<FieldSelector> wanted;
  };
  const Case cases[] = {
      {"truncated", truncated, {kT2}},
      {"a length past the end", lying, {kT2}},
      {"another edition", edition, {kT2}},
      {"no GRIB at all", Bytes(page.begin(), page.end()), {kT2}},
      {"nothing wanted", whole, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result means no cut was made. Wanting nothing gives the same answer, not a file of
    // zero messages.
    EXPECT_FALSE(kept_messages(c.bytes, c.wanted));
  }
}

// Runs the loader without a network: `plan` decides which bundles read the file, `options` names
// the fields to keep and supplies the sample as the download. Both tests use the same options, so
// only the plan decides whether the file is cut.
struct Loader : ::testing::Test {
  const corvane_core::CycleSpec cycle{"20070124", 0};

  ExecutionPlan plan(bool surface_too) const {
    ExecutionPlanBuilder builder(M::Nam, cycle, 12, S::Nomads);
    builder.require_with_logical_family(
        BundleRequirement{"awip12", 12, CanonicalBundleDescriptor::NativeAnalysis}, std::string("awip12"));
    // This bundle asks for the same product and hour as the first, so both share one fetched file,
    // and it is the reader that needs every message.
    if (surface_too)
      builder.require_with_logical_family(
          BundleRequirement{"awip12", 12, CanonicalBundleDescriptor::SurfaceAnalysis}, std::string("sfc"));
    return std::move(builder).build();
  }

  PlanLoadOptions options() const {
    PlanLoadOptions o;
    o.use_cache = false;
    // Two fields, each in one message and neither a wind needing its partner, so a cut file holds
    // exactly 2 messages.
    o.kept_fields["awip12"] = {kT2, kPsfc};
    // Every request gets a fresh copy of the sample; the cache folder and cache flag are ignored.
    o.fetcher = [](const corvane_io::FetchRequest& request, const fs::path&, bool) {
      corvane_io::CachedFetchResult out;
      out.result = {"https://example.invalid/" + request.request.product, nam_surface(), S::Nomads};
      return std::expected<corvane_io::CachedFetchResult, corvane_io::IoError>(std::move(out));
    };
    return o;
  }
};

TEST_F(Loader, AFileOnlyReadBySelectorKeepsItsMessagesAndNamesTheWholeFile) {
  auto set = fetch_execution_plan(plan(false), options());
  ASSERT_TRUE(set);
  // Checked before begin() is dereferenced below; `file` then refers into `set`, which must stay
  // alive.
  ASSERT_EQ(set->fetched.size(), 1u);
  const FetchedModelFile& file = set->fetched.begin()->second.file;
  const Bytes whole = nam_surface();
  EXPECT_EQ(message_count(file.bytes()), 2u);
  ASSERT_TRUE(file.whole_file);
  // Length and digest describe the file as fetched, not the shorter bytes now held, so the source
  // can still be identified after the cut.
  EXPECT_EQ(file.whole_file->len, whole.size());
  EXPECT_EQ(file.whole_file->sha256, corvane_io::cache::sha256_hex(whole));
}

TEST_F(Loader, AFileAnotherBundleDecodesStaysWhole) {
  auto set = fetch_execution_plan(plan(true), options());
  ASSERT_TRUE(set);
  ASSERT_EQ(set->fetched.size(), 1u);
  const FetchedModelFile& file = set->fetched.begin()->second.file;
  EXPECT_EQ(file.bytes().size(), nam_surface().size());
  // Set only when a file was cut; here the bytes held are already the whole file.
  EXPECT_FALSE(file.whole_file);
}

}  // namespace
}  // namespace corvane_products
