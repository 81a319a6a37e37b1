// Preparing direct batches from real model files served by the loopback server in place of the
// model-data hosts: the files the plan asks for are fetched once each, every field is read once, and
// each recipe that cannot be drawn carries its exact reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "corvane_test/loopback_tree.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "io/field_cache.hpp"
#include "models/urls.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_prepare.hpp"
#include "products/runtime/plan_load.hpp"
#include "corvane_test/files.hpp"

namespace corvane_products::direct {
namespace {

namespace fs = std::filesystem;
using corvane_core::FieldSelector;
using M = corvane_core::ModelId;

// A missing sample gives an empty string, which the tests take as the sign to skip.
std::string shared(std::string_view name) {
  const fs::path path = corvane_test::shared_testdata_dir() / "grib2-noaa" / name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& bytes) {
  return sha256_hex(std::string_view(bytes));
}

// The messages of a GRIB2 file as byte strings, from their own section-0 lengths.
std::vector<std::string> split_messages(const std::string& file) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Section 0 is 16 bytes long, so a marker with fewer bytes left ends the scan instead of reading
  // past the end.
  while ((pos = file.find("GRIB", pos)) != std::string::npos && pos + 16 <= file.size()) {
    std::uint64_t len = 0;
    // Bytes 8 to 15 hold the total message length, most significant byte first: six zero bytes
    // followed by 01 and 2C give 1 * 256 + 44 = 300.
    for (int i = 8; i < 16; ++i) len = (len << 8) | static_cast<unsigned char>(file[pos + i]);
    out.push_back(file.substr(pos, len));
    // Jumps over the whole message, so the letters GRIB occurring by chance inside packed data are
    // not taken for a new message.
    pos += len;
  }
  return out;
}

// The file without the messages holding a field of the given (category, number, surface type,
// surface value). A message may hold several fields; they all go.
std::string without(const std::string& file, std::set<std::tuple<int, int, int, double>> drop) {
  std::string out;
  for (const std::string& m : split_messages(file)) {
    // Each message is parsed on its own as a one-message file, which ties the fields found to the
    // exact bytes that are kept or dropped.
    auto parsed = fieldcodec::grib2::Grib2File::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
    const bool dropped =
        std::any_of(parsed->messages.begin(), parsed->messages.end(), [&](const auto& field) {
          // All four numbers must match exactly, including the surface value as a double. Pressure
          // levels are in pascals, so 500 hPa is written 50000.0, and heights are in metres.
          const auto& p = field.product;
          return drop.contains(
              {p.parameter_category, p.parameter_number, p.first_surface_type, p.first_surface_value});
        });
    if (!dropped) out += m;
  }
  return out;
}

// Drives the whole path from planning through the loopback server and the loader to the prepared
// batch. The helpers share the temporary folder, and `run` ties them together; tests that need a
// special loaded set call the prepare function directly.
struct DirectLoopback : io_test::LoopbackTree {
  // The cycle hour is not part of the request, so callers hand it to `run` separately. Output and
  // cache folders lie in the temporary folder and do not exist until something creates them.
  DirectBatchRequest request(M model, std::string date, std::uint16_t fh,
                             std::vector<std::string> slugs) const {
    DirectBatchRequest r;
    r.model = model;
    r.date_yyyymmdd = std::move(date);
    r.forecast_hour = fh;
    r.recipe_slugs = std::move(slugs);
    r.out_dir = dir / "out";
    r.cache_root = dir / "cache";
    return r;
  }

  // The loader fetches through a callback bound to this fixture's context. The callback captures
  // `this`, so the options must not outlive the fixture.
  PlanLoadOptions options(const DirectBatchRequest& r, bool use_cache) {
    return {r.cache_root, use_cache, r.earth2_ensemble,
            [this](const corvane_io::FetchRequest& req, const fs::path& root, bool cache) {
              return corvane_io::fetch_bytes_with_cache(context, req, root, cache);
            }};
  }

  // Finds the address the loader will ask for, so a file can be published under exactly that
  // location. The entries are searched by source, so their order does not matter.
  std::string nomads_url(M model, const corvane_core::CycleSpec& cycle, std::uint16_t fh,
                         const std::string& product) const {
    const auto urls = corvane_models::resolve_urls(corvane_core::ModelRunRequest{model, cycle, fh, product});
    for (const auto& u : *urls) {
      if (u.source == corvane_core::SourceId::Nomads) return u.grib_url;
    }
    // Records the failure without stopping, because gtest's ASSERT macros return nothing and
    // cannot be used in a function that returns a string.
    ADD_FAILURE() << "no nomads location for " << product;
    return {};
  }

  // Plans the request's files, serves `content(product)` under each (none: left out, so a 404), loads
  // the plan from NOMADS and prepares the batch.
  struct Run {
    ExecutionPlan plan;
    LoadedBundleSet loaded;
    std::expected<PreparedDirectBatch, RuntimeError> prepared;
  };
  // Uses EXPECT and not ASSERT because the function returns a value. The prepare result is handed
  // back unchecked, so callers can look at an error as well as at a batch.
  Run run(const DirectBatchRequest& r, std::uint8_t hour,
          const std::function<std::optional<std::string>(const std::string&)>& content,
          bool use_cache = false) {
    const corvane_core::CycleSpec cycle{r.date_yyyymmdd, hour};
    auto groups = plan_direct_fetch_groups(r);
    EXPECT_TRUE(groups) << groups.error().message();
    // If planning failed, an empty group list is used, so the expectation above reports the
    // failure without an empty result being dereferenced here.
    ExecutionPlan plan =
        direct_fetch_execution_plan(r.model, cycle, r.forecast_hour, corvane_core::SourceId::Nomads,
                                    groups ? *groups : std::vector<FetchGroup>{});
    // The files come from the plan's own keys, so a test does not list products itself; its
    // `content` function decides what each one holds.
    for (const BundleFetchKey& key : plan.fetch_keys()) {
      if (auto bytes = content(key.product))
        publish(nomads_url(r.model, cycle, r.forecast_hour, key.product), *bytes);
    }
    // A file that was not served does not fail the load: it is recorded in the set's fetch
    // failures, which the prepare call then turns into blockers.
    auto loaded = load_execution_plan(plan, options(r, use_cache));
    EXPECT_TRUE(loaded);
    auto prepared = prepare_direct_batch_from_loaded(r, *loaded, dir / "cache", use_cache);
    // The plan and the set are moved only now, after the prepare call has read the set.
    return {std::move(plan), std::move(*loaded), std::move(prepared)};
  }
};

// Keeps the batch's order, so comparing with the requested slugs also checks that ready recipes
// follow the request.
std::vector<std::string> slugs_of(const PreparedDirectBatch& batch) {
  std::vector<std::string> out;
  for (const auto& r : batch.recipes) out.emplace_back(r.recipe->slug);
  return out;
}

// A multimap keeps a second reason for the same recipe, so a recipe blocked twice raises the count
// where a plain map would hide it.
std::multimap<std::string, std::string> blockers_of(const PreparedDirectBatch& batch) {
  std::multimap<std::string, std::string> out;
  for (const auto& b : batch.blockers) out.emplace(b.recipe_slug, b.reason);
  return out;
}

// The order matters, since the ready slugs are compared with this list after the two blocked
// recipes are taken out.
const std::vector<std::string> kNamRecipes = {"2m_temperature",
                                              "2m_temperature_10m_winds",
                                              "2m_relative_humidity",
                                              "mslp_10m_winds",
                                              "10m_wind_gusts",
                                              "500mb_height_winds",
                                              "700mb_temperature_height_winds",
                                              "850mb_temperature_height_winds",
                                              "250mb_height_winds",
                                              "visibility",
                                              "cloud_cover_levels"};

// The values of a message in the extractor's order: north-up rows.
std::vector<float> north_up_values(const fieldcodec::grib2::Grib2Message& m) {
  // Values are unpacked by the library directly, without the selector lookup and extraction under
  // test, which gives the tests an independent reference.
  auto values = fieldcodec::grib2::unpack::unpack_message(m);
  EXPECT_TRUE(values);
  // Bit 0x40 of the scanning mode means that rows run from south to north, so they are flipped to
  // put the northern row first.
  if (m.grid.scanning_mode & 0x40) fieldcodec::grib2::unpack::flip_rows(*values, m.grid.ni, m.grid.nj);
  // Converts to float, the type of the prepared fields, so that the two can be compared for exact
  // equality.
  return {values->begin(), values->end()};
}

TEST_F(DirectLoopback, NamHourFromOneFileWithItsFactsIdentityAndValues) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  auto r = request(M::Nam, "20041208", 24, kNamRecipes);
  // The same bytes are served for whatever product the plan names, so the test does not depend on
  // the product names.
  Run result = run(r, 12, [&](const std::string&) { return eta; });
  ASSERT_TRUE(result.prepared) << result.prepared.error().message();
  const PreparedDirectBatch& batch = *result.prepared;

  // Each file the plan names is fetched once.
  const auto keys = result.plan.fetch_keys();
  ASSERT_FALSE(keys.empty());
  const auto requests = seen();
  // The number of requests and the number of distinct requests must both equal the number of keys:
  // nothing is skipped and nothing is asked for twice.
  EXPECT_EQ(requests.size(), keys.size());
  EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()).size(), keys.size());
  ASSERT_EQ(batch.fetches.size(), keys.size());

  // Visibility is not in the file; the cloud layers neither.
  const auto blockers = blockers_of(batch);
  // Two entries in the multimap mean that each of the two recipes is blocked once, although the
  // cloud composite lacks three layers.
  EXPECT_EQ(blockers.size(), 2u) << ::testing::PrintToString(blockers);
  // The expected texts are built from the recipe catalogue's own selectors, so they follow any
  // change in how a selector writes its key.
  const FieldSelector visibility = *corvane_models::plot_recipe("visibility")->fill->selector;
  const FieldSelector low = *corvane_models::plot_recipe("low_cloud_cover")->fill->selector;
  EXPECT_EQ(blockers.find("visibility")->second,
            "missing GRIB message for filled selector " + visibility.key());
  EXPECT_EQ(blockers.find("cloud_cover_levels")->second,
            "composite component 'low_cloud_cover' missing selector " + low.key());
  // Removing the blocked slugs keeps the order of the others, which is the order the batch must
  // have.
  std::vector<std::string> ready = kNamRecipes;
  std::erase(ready, "visibility");
  std::erase(ready, "cloud_cover_levels");
  EXPECT_EQ(slugs_of(batch), ready);

  // Every fill field is there; cache misses count only the fields found.
  std::size_t selectors = 0;
  // Plans the same request again to count the selectors asked for. The difference from the fields
  // extracted is then the number of fields the file lacks.
  const auto groups_planned = plan_direct_fetch_groups(r);
  for (const auto& g : *groups_planned) selectors += g.selectors.size();
  std::size_t extracted = 0;
  for (const auto& f : batch.fetches) {
    EXPECT_EQ(f.extract_cache_hits, 0u);
    extracted += f.extract_cache_misses;
    EXPECT_FALSE(f.fetch_cache_hit);
    EXPECT_EQ(f.input_fetch.bytes_sha256, sha256_of(eta));
    EXPECT_EQ(f.input_fetch.bytes_len, eta.size());
    const auto& info = f.runtime_fetch;
    // The planned product stands before the arrow and the fetched one after it. The first is
    // checked against the fetch record, the second against the runtime information.
    EXPECT_EQ(info.fetch_key, "nam:20041208:12z:f024:" + f.product + "->" + info.fetched_product);
    EXPECT_EQ(info.planned_product, f.product);
    EXPECT_EQ(info.requested_source, corvane_core::SourceId::Nomads);
    EXPECT_EQ(info.resolved_source, corvane_core::SourceId::Nomads);
    EXPECT_TRUE(info.resolved_url.starts_with("https://nomads.ncep.noaa.gov/")) << info.resolved_url;
    EXPECT_EQ(f.fetch_mode, DirectFetchMode::WholeFileStructuredExtract);
    // The batch also keeps the runtime information by planned product, and both copies must name
    // the same fetch.
    EXPECT_EQ(batch.fetch_runtime.at(f.product).fetch_key, info.fetch_key);
  }
  EXPECT_EQ(extracted, batch.fields.size());
  EXPECT_EQ(extracted, selectors - 4);  // visibility and the three cloud layers are absent
  for (const auto& ready_recipe : batch.recipes)
    EXPECT_TRUE(batch.fields.contains(*ready_recipe.recipe->fill->selector)) << ready_recipe.recipe->slug;
  EXPECT_EQ(batch.date_yyyymmdd, "20041208");
  EXPECT_EQ(batch.cycle_utc, 12);
  EXPECT_EQ(batch.model, M::Nam);
  EXPECT_EQ(batch.source, corvane_core::SourceId::Nomads);
  // With caching off the cache folder is not created, while the output folder is made during
  // preparation, before anything is drawn.
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_TRUE(fs::is_directory(dir / "out"));

  // The values are the file's, north-up.
  auto file = fieldcodec::grib2::Grib2File::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(eta.data()), eta.size()));
  ASSERT_TRUE(file);
  // Returns the first message with the given identity, or null if there is none. The pointer leads
  // into `file`, which must stay alive while the result is used.
  const auto message_of = [&](int category, int number, int surface, double value) {
    for (const auto& m : file->messages) {
      const auto& p = m.product;
      if (m.discipline == 0 && p.parameter_category == category && p.parameter_number == number &&
          p.first_surface_type == surface && p.first_surface_value == value)
        return &m;
    }
    return static_cast<const fieldcodec::grib2::Grib2Message*>(nullptr);
  };
  // One field at a height above ground (type 103, metres) and one on a pressure level (type 100,
  // pascals: 850 hPa is 85000.0).
  const std::pair<std::string, const fieldcodec::grib2::Grib2Message*> checks[] = {
      {"2m_temperature", message_of(0, 0, 103, 2.0)},
      {"850mb_temperature_height_winds", message_of(0, 0, 100, 85000.0)},
  };
  for (const auto& [slug, message] : checks) {
    ASSERT_NE(message, nullptr) << slug;
    const auto& field = batch.fields.at(*corvane_models::plot_recipe(slug)->fill->selector);
    // Exact equality is meant: extraction may reorder rows but must not change a value.
    EXPECT_EQ(field.values, north_up_values(*message)) << slug;
    EXPECT_EQ(field.grid.nx(), 93u);
    EXPECT_EQ(field.grid.ny(), 65u);
  }

  // NAM has no categorical fields: the request fails at planning.
  auto ptype = request(M::Nam, "20041208", 24, {"2m_temperature", "precipitation_type"});
  // One unsupported recipe fails planning for the whole request, even though the temperature map
  // beside it could be drawn.
  auto groups = plan_direct_fetch_groups(ptype);
  ASSERT_FALSE(groups);
  EXPECT_TRUE(
      groups.error().message().starts_with("plot recipe 'precipitation_type' is not supported for nam: "))
      << groups.error().message();
}

TEST_F(DirectLoopback, GfsSurfaceAndUpperAirFromTheGlobalFile) {
  const std::string gfs = shared("gfs.t00z.pgrb2.2p50.f000");
  if (gfs.empty()) GTEST_SKIP() << "shared GFS sample missing";
  auto r = request(M::Gfs, "20240301", 0,
                   {"2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds",
                    "850mb_temperature_height_winds", "2m_relative_humidity"});
  // The coarse sample is served under the planned product's name. The fetch key below therefore
  // says pgrb2.0p25, while the grid has the sample's 144 columns.
  Run result = run(r, 0, [&](const std::string&) { return gfs; });
  ASSERT_TRUE(result.prepared) << result.prepared.error().message();
  // The streamed text is evaluated only when the expectation fails, so front() is reached only if
  // there is a blocker.
  EXPECT_TRUE(result.prepared->blockers.empty()) << result.prepared->blockers.front().reason;
  EXPECT_EQ(slugs_of(*result.prepared), r.recipe_slugs);
  // Surface and pressure-level recipes share one file here, so five recipes need a single fetch.
  ASSERT_EQ(result.prepared->fetches.size(), 1u);
  EXPECT_EQ(seen().size(), 1u);
  const auto& f = result.prepared->fetches.front();
  EXPECT_EQ(f.runtime_fetch.fetch_key, "gfs:20240301:00z:f000:pgrb2.0p25->pgrb2.0p25");
  EXPECT_EQ(f.input_fetch.bytes_sha256, sha256_of(gfs));
  // Rows north-up, each a rotation of the file's row so that it starts in the west.
  const auto& t = result.prepared->fields.at(*corvane_models::plot_recipe("2m_temperature")->fill->selector);
  ASSERT_EQ(t.grid.nx(), 144u);
  auto file = fieldcodec::grib2::Grib2File::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(gfs.data()), gfs.size()));
  const fieldcodec::grib2::Grib2Message* t2m = nullptr;
  for (const auto& m : file->messages) {
    if (m.product.parameter_category == 0 && m.product.parameter_number == 0 &&
        m.product.first_surface_type == 103 && m.product.first_surface_value == 2.0)
      t2m = &m;
  }
  ASSERT_NE(t2m, nullptr);
  const std::vector<float> rows = north_up_values(*t2m);
  const std::size_t nx = 144, ny = t.grid.ny();
  // The first column must lie near the western edge, at negative longitudes, which is what the
  // rotation is for.
  EXPECT_LT(t.grid.lon_deg()[0], -170.0f);
  // The rotation, found on a row of the middle latitudes (the polar rows are constant).
  const std::size_t mid = (ny / 3) * nx;
  // A shift equal to nx means that none was found yet; the loop stops at the first one that fits,
  // and the assertion below fails if none does.
  std::size_t shift = nx;
  for (std::size_t k = 0; k < nx && shift == nx; ++k) {
    // Compares the start of the prepared row with the file row from column k on. With k = 72, 72
    // values are compared. A large k compares only a few values, so the match is merely a
    // candidate until the full check below.
    if (std::equal(t.values.begin() + mid, t.values.begin() + mid + nx - k, rows.begin() + mid + k))
      shift = k;
  }
  ASSERT_LT(shift, nx);
  // Applies the one shift to every row, with the remainder wrapping past the end: for a shift of
  // 72, column 100 must hold file column 172 % 144 = 28.
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i)
      ASSERT_EQ(t.values[j * nx + i], rows[j * nx + (i + shift) % nx]) << j << " " << i;
  }
}

TEST_F(DirectLoopback, PrecipitationTypeFromTheHrrrSurfaceFile) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  // The two single-category recipes are components of the composite, so they add no fields of
  // their own.
  auto r = request(M::Hrrr, "20041208", 24, {"precipitation_type", "categorical_rain", "categorical_snow"});
  Run result = run(r, 12, [&](const std::string&) { return eta; });
  ASSERT_TRUE(result.prepared);
  EXPECT_TRUE(result.prepared->blockers.empty()) << result.prepared->blockers.front().reason;
  EXPECT_EQ(slugs_of(*result.prepared), r.recipe_slugs);
  ASSERT_EQ(result.prepared->fetches.size(), 1u);
  EXPECT_EQ(result.prepared->fetches[0].product, "sfc");
  // Four fields serve all three recipes: the composite needs four, and rain and snow are read once
  // and shared.
  EXPECT_EQ(result.prepared->fields.size(), 4u);

  // Without freezing rain and snow the composite names freezing rain.
  server.reset();
  // Drops two of the composite's components, so the test can see which of several missing ones is
  // reported.
  const std::string partial = without(eta, {{1, 193, 1, 0.0}, {1, 195, 1, 0.0}});
  auto r2 = request(M::Hrrr, "20041208", 24, {"precipitation_type", "categorical_rain"});
  r2.out_dir = dir / "out2";
  Run second = run(r2, 12, [&](const std::string&) { return partial; });
  ASSERT_TRUE(second.prepared);
  ASSERT_EQ(second.prepared->blockers.size(), 1u);
  const FieldSelector frz = *corvane_models::plot_recipe("categorical_freezing_rain")->fill->selector;
  // There is one blocker for the recipe, not one for each missing component, and it names freezing
  // rain although snow is missing too.
  EXPECT_EQ(second.prepared->blockers[0].reason,
            "composite component 'categorical_freezing_rain' missing selector " + frz.key());
  // The missing components do not affect the rain map, which needs only its own field.
  EXPECT_EQ(slugs_of(*second.prepared), std::vector<std::string>{"categorical_rain"});
  // Of the four fields planned, the two not removed are read. The misses count fields found in the
  // file, not fields sought.
  EXPECT_EQ(second.prepared->fetches[0].extract_cache_misses, 2u);
}

TEST_F(DirectLoopback, FailedNativeFileBlocksOnlyTheSmokeRecipe) {
  const std::string dpt = shared("dpt2m.grib2");
  if (dpt.empty()) GTEST_SKIP() << "shared dpt2m.grib2 missing";
  auto r = request(M::Hrrr, "20260703", 28, {"2m_dewpoint", "smoke_pm25_native"});
  // The return type is spelled out because one path returns a string and the other nothing, from
  // which a lambda cannot deduce a common type.
  Run result = run(r, 0, [&](const std::string& product) -> std::optional<std::string> {
    if (product == "sfc") return dpt;
    return std::nullopt;
  });
  ASSERT_TRUE(result.prepared) << result.prepared.error().message();
  const auto& batch = *result.prepared;
  EXPECT_EQ(slugs_of(batch), std::vector<std::string>{"2m_dewpoint"});
  ASSERT_EQ(result.loaded.fetch_failures.size(), 1u);
  // The loader's text is taken from the set, so the test checks that it is passed on unchanged
  // without fixing its wording.
  const std::string failure = result.loaded.fetch_failures.begin()->second;
  // Blocked once, by the fetch's own error, not again by the field it left missing.
  ASSERT_EQ(batch.blockers.size(), 1u);
  EXPECT_EQ(batch.blockers[0],
            (DirectRecipeBlocker{"smoke_pm25_native",
                                 "direct fetch failed for canonical family 'nat' from Nomads: " + failure}));
  // The failed native file gets no fetch record and no runtime entry; the surface file is still
  // reported as usual.
  ASSERT_EQ(batch.fetches.size(), 1u);
  EXPECT_EQ(batch.fetches[0].product, "sfc");
  EXPECT_FALSE(batch.fetch_runtime.contains("nat"));
  // The field covers the full grid of 1799 by 1059 points, so nothing was cropped or thinned
  // during extraction.
  EXPECT_EQ(batch.fields.at(*corvane_models::plot_recipe("2m_dewpoint")->fill->selector).values.size(),
            1799u * 1059u);
}

TEST_F(DirectLoopback, SelectedFieldCacheServesTheSecondRunWithoutParsing) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  auto r = request(M::Nam, "20041208", 24, {"2m_temperature_10m_winds", "500mb_height_winds"});
  // The first run fills both caches: the loader stores the file and the prepare call stores the
  // fields. Hence no hits, and one miss for each field read.
  Run first = run(
      r, 12, [&](const std::string&) { return eta; }, true);
  ASSERT_TRUE(first.prepared);
  ASSERT_EQ(first.prepared->fetches.size(), 1u);
  EXPECT_EQ(first.prepared->fetches[0].extract_cache_hits, 0u);
  const std::uint64_t selectors = first.prepared->fetches[0].extract_cache_misses;
  // 2 m temperature, MSLP, 10 m u and v, 500 hPa height, u and v, and the surface pressure that
  // marks where 500 hPa would lie below ground.
  EXPECT_EQ(selectors, 8u);
  // A failed store would not block a recipe, so it has to be ruled out here; otherwise the hits
  // expected later could fail for an unrelated reason.
  EXPECT_TRUE(first.prepared->cache_store_failures.empty());

  // The second run: the file comes from the fetch cache, the fields from the selected-field cache.
  // Spoil the loaded image to show it is not parsed again.
  server.reset();
  Run second = run(
      r, 12, [&](const std::string&) { return eta; }, true);
  ASSERT_TRUE(second.prepared);
  // No request reached the server during the second run, so the file must have come from the fetch
  // cache.
  EXPECT_TRUE(seen().empty());
  // Spoils a copy, because the last part of the test still needs the intact bytes in
  // second.loaded.
  LoadedBundleSet spoiled = second.loaded;
  for (auto& [key, fetched] : spoiled.fetched)
    std::fill(fetched.file.fetched.result.bytes.begin(), fetched.file.fetched.result.bytes.end(), 0xAB);
  // The overwritten bytes hold no GRIB message, so the fields below can only have come from the
  // selected-field cache.
  auto cached = prepare_direct_batch_from_loaded(r, spoiled, dir / "cache", true);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->blockers.empty());
  ASSERT_EQ(cached->fetches.size(), 1u);
  EXPECT_EQ(cached->fetches[0].extract_cache_hits, selectors);
  EXPECT_EQ(cached->fetches[0].extract_cache_misses, 0u);
  // This flag tells of the file and not of the fields: it comes with the loaded set, whose file
  // was served by the fetch cache.
  EXPECT_TRUE(cached->fetches[0].fetch_cache_hit);
  // Fields restored from the cache must equal the freshly extracted ones in full, not merely in
  // number.
  EXPECT_EQ(cached->fields, first.prepared->fields);
  EXPECT_EQ(second.prepared->fields, first.prepared->fields);

  // A recipe new to the cache: the cached fields are served, the new one is read from the cached file.
  r.recipe_slugs.push_back("850mb_temperature_height_winds");
  // Uses the unspoiled set, since the added recipe's fields are not cached yet and must be read
  // from the file.
  auto more = prepare_direct_batch_from_loaded(r, second.loaded, dir / "cache", true);
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->blockers.empty());
  // Hits and misses can occur in one fetch: 8 cached fields and 4 new ones make the 12 fields of
  // the batch.
  EXPECT_EQ(more->fetches[0].extract_cache_hits, selectors);
  EXPECT_EQ(more->fetches[0].extract_cache_misses, 4u);  // 850 hPa temperature, height, u and v
  EXPECT_EQ(more->fields.size(), selectors + 4);
}

TEST_F(DirectLoopback, WindSpeedFillsNeedBothComponents) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  // No 10 m u and no 500 hPa v: the isotach fills cannot be made, but the temperature map whose
  // barbs are missing still can.
  const std::string partial = without(eta, {{2, 2, 103, 10.0}, {2, 3, 100, 50000.0}});
  // Two recipes whose fill is the wind speed, and one that uses the wind only for barbs, so the
  // same loss has a different effect on each.
  auto r =
      request(M::Nam, "20041208", 24, {"mslp_10m_winds", "500mb_height_winds", "2m_temperature_10m_winds"});
  Run result = run(r, 12, [&](const std::string&) { return partial; });
  ASSERT_TRUE(result.prepared);
  const auto* mslp = corvane_models::plot_recipe("mslp_10m_winds");
  const auto* h500 = corvane_models::plot_recipe("500mb_height_winds");
  // The blocker names the first component missing (u and v may travel in one message).
  const auto first_missing = [&](const corvane_models::PlotRecipe* recipe) {
    // If u is among the fields, v must be the missing one; if not, u is named first even when v
    // went with it. The test thus holds whether the dropped message carried one component or both.
    const auto& u = *recipe->wind_u->selector;
    return result.prepared->fields.contains(u) ? recipe->wind_v->selector->key() : u.key();
  };
  // Makes sure the filtering really removed the component before the blockers are judged.
  EXPECT_FALSE(result.prepared->fields.contains(*h500->wind_v->selector));
  // The blockers come in request order, and the text is the one used for a missing fill, although
  // the fill's own field is present.
  EXPECT_EQ(result.prepared->blockers,
            (std::vector<DirectRecipeBlocker>{
                {"mslp_10m_winds", "missing GRIB message for filled selector " + first_missing(mslp)},
                {"500mb_height_winds", "missing GRIB message for filled selector " + first_missing(h500)}}));
  EXPECT_EQ(slugs_of(*result.prepared), std::vector<std::string>{"2m_temperature_10m_winds"});
  // Both fills themselves were found.
  EXPECT_TRUE(result.prepared->fields.contains(*mslp->fill->selector));
  EXPECT_TRUE(result.prepared->fields.contains(*h500->fill->selector));
}

TEST_F(DirectLoopback, UnreadableFilesBlockOnlyTheirOwnRecipes) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  // A fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const auto messages = split_messages(eta);
  // Whole messages, then a message cut in its data section.
  const std::string cut = messages[0] + messages[9] + messages[10].substr(0, messages[10].size() / 2);
  // Noise behind a GRIB marker is a broken message; noise without one holds no message at all.
  for (const std::string& sfc : {"GRIB" + noise, cut}) {
    // Each broken form of the file gets its own run, so the requirements below must hold for both
    // of them.
    server.reset();
    auto r =
        request(M::Hrrr, "20041208", 24, {"2m_temperature", "500mb_height_winds", "2m_relative_humidity"});
    // Only the surface file is broken. The pressure-level file is sound, so the height map shows
    // that the damage stays with the recipes of the broken file.
    Run result = run(r, 12, [&](const std::string& product) { return product == "sfc" ? sfc : eta; });
    ASSERT_TRUE(result.prepared);
    // The relative humidity recipe is blocked as well, since it depends on the same surface file.
    EXPECT_EQ(slugs_of(*result.prepared), std::vector<std::string>{"500mb_height_winds"});
    const auto blockers = blockers_of(*result.prepared);
    ASSERT_EQ(blockers.count("2m_temperature"), 1u);
    // The test fixes what the reason must not be: an unreadable file must not be reported as a
    // field missing from a readable one. The reader's own wording stays free.
    const std::string reason = blockers.find("2m_temperature")->second;
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(reason.starts_with("missing GRIB message")) << reason;
    ASSERT_EQ(result.prepared->fetches.size(), 1u);
    // A file that cannot be read leaves no fetch record, even though its download succeeded.
    EXPECT_EQ(result.prepared->fetches[0].product, "prs");
  }
  server.reset();
  auto r = request(M::Hrrr, "20041208", 24, {"2m_temperature", "500mb_height_winds"});
  // Without the marker there is nothing to misread: the file counts as one with no messages, and
  // the recipe is blocked for its missing field instead of a read error.
  Run result = run(r, 12, [&](const std::string& product) { return product == "sfc" ? noise : eta; });
  ASSERT_TRUE(result.prepared);
  EXPECT_EQ(slugs_of(*result.prepared), std::vector<std::string>{"500mb_height_winds"});
  ASSERT_EQ(result.prepared->blockers.size(), 1u);
  EXPECT_TRUE(result.prepared->blockers[0].reason.starts_with("missing GRIB message for filled selector "));
}

TEST_F(DirectLoopback, CacheThatCannotBeWrittenKeepsTheFields) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  auto r = request(M::Nam, "20041208", 24, {"2m_temperature"});
  // Runs without the cache to obtain the loaded set and the reference fields for the comparison
  // below.
  Run loaded = run(r, 12, [&](const std::string&) { return eta; });
  ASSERT_TRUE(loaded.prepared);
  // A selected-field cache root that is a regular file: nothing can be stored under it.
  corvane_test::write_file(dir / "blocked", "x");
  r.cache_root = dir / "blocked";
  // The folder passed here and the request's cache_root are different on purpose. The first is
  // created as a folder, while the fields are stored under the second, where storing must fail.
  auto prepared = prepare_direct_batch_from_loaded(r, loaded.loaded, dir / "cache_dir", true);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->blockers.empty());
  EXPECT_EQ(slugs_of(*prepared), std::vector<std::string>{"2m_temperature"});
  EXPECT_EQ(prepared->fields, loaded.prepared->fields);
  // The one field's failed store is recorded with its reason and does not become a blocker, so a
  // broken cache costs time but no map.
  ASSERT_EQ(prepared->cache_store_failures.size(), 1u);
  EXPECT_FALSE(prepared->cache_store_failures.begin()->second.empty());
  EXPECT_TRUE(fs::is_directory(dir / "cache_dir"));
}

TEST_F(DirectLoopback, FolderAndPlanningErrorsFailTheCall) {
  LoadedBundleSet empty;
  corvane_test::write_file(dir / "file", "x");
  auto r = request(M::Hrrr, "20041208", 24, {"2m_temperature"});
  // The parent is a regular file, so the output folder cannot be created.
  r.out_dir = dir / "file" / "out";
  // A folder that cannot be made fails the whole call instead of blocking single recipes, and the
  // error text must contain the path's "out".
  auto refused = prepare_direct_batch_from_loaded(r, empty, dir / "cache", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().find("out") != std::string::npos) << refused.error().message();

  r.out_dir = dir / "out";
  // With caching on, the cache folder is created as well, so the same kind of bad parent now fails
  // the call.
  auto cache_refused = prepare_direct_batch_from_loaded(r, empty, dir / "file" / "cache", true);
  ASSERT_FALSE(cache_refused);
  // Without the cache the cache folder is not made, so its parent does not matter.
  EXPECT_TRUE(prepare_direct_batch_from_loaded(r, empty, dir / "file" / "cache", false));

  r.recipe_slugs = {"2m_temperature", "nope"};
  // An unknown slug fails the call although the other recipe is valid; blockers are kept for
  // recipes that were planned but lack data.
  auto unknown = prepare_direct_batch_from_loaded(r, empty, dir / "cache", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown recipe 'nope'");

  // A plan the loaded set does not hold: every recipe says which family the planner missed.
  r.recipe_slugs = {"2m_temperature"};
  // The set holds neither the file nor a failure for it, which is a third case beside a failed
  // fetch and a missing field. The call succeeds and reports it as a blocker.
  auto missed = prepare_direct_batch_from_loaded(r, empty, dir / "cache", false);
  ASSERT_TRUE(missed);
  ASSERT_EQ(missed->blockers.size(), 1u);
  EXPECT_EQ(missed->blockers[0].reason, "direct planner missed fetch for canonical family 'sfc'");
  EXPECT_TRUE(missed->recipes.empty());
}

#ifdef CORVANE_DIRECTTOOL
// Runs the command-line tool as a separate process, from a JSON request to its JSON report,
// against the file published by the fixture.
TEST_F(DirectLoopback, DirecttoolPreparesAndPrintsFetchesAndBlockers) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  const corvane_core::CycleSpec cycle{"20041208", 12};
  publish(nomads_url(M::Nam, cycle, 24, "awip12"), eta);
  corvane_test::write_file(dir / "request.json",
                           R"({"model": "nam", "date_yyyymmdd": "20041208", "cycle_utc": 12,
    "forecast_hour": 24, "source": "nomads", "use_cache": false,
    "recipe_slugs": ["2m_temperature", "visibility"], "out_dir": ")" +
                               (dir / "out").string() + R"(", "cache_root": ")" + (dir / "cache").string() +
                               R"("})");
  // Standard output and error go to separate files, so the report can be parsed as pure JSON and
  // the error text can be shown when the command fails.
  const std::string command = std::string(CORVANE_DIRECTTOOL) + " prepare " +
                              (dir / "request.json").string() + " > " + (dir / "out.json").string() + " 2> " +
                              (dir / "err.txt").string();
  // Exit status 0 is required although one recipe is blocked: a blocker belongs in the report and
  // is not an error of the tool.
  ASSERT_EQ(std::system(command.c_str()), 0) << corvane_test::read_file(dir / "err.txt");
  const nlohmann::json out = nlohmann::json::parse(corvane_test::read_file(dir / "out.json"));
  EXPECT_EQ(out["recipes"], nlohmann::json::array({"2m_temperature"}));
  EXPECT_EQ(out["blockers"], nlohmann::json::parse(
                                 R"([{"reason": "missing GRIB message for filled selector visibility_surface",
                                      "recipe_slug": "visibility"}])"));
  ASSERT_EQ(out["fetches"].size(), 1u);
  EXPECT_EQ(out["fetches"][0]["runtime_fetch"]["fetch_key"].get<std::string>(),
            "nam:20041208:12z:f024:awip12->awip12");
  EXPECT_EQ(out["fetches"][0]["input_fetch"]["bytes_sha256"].get<std::string>(), sha256_of(eta));
  EXPECT_EQ(out["model"].get<std::string>(), "Nam");
  EXPECT_EQ(out["source"].get<std::string>(), "Nomads");
  // The single request seen shows that the tool reached the loopback server and fetched the file
  // once.
  EXPECT_EQ(seen().size(), 1u);

  // A request naming a recipe the model cannot draw fails with the planner's text.
  corvane_test::write_file(dir / "bad.json", R"({"model": "nam", "date_yyyymmdd": "20041208", "cycle_utc": 12,
    "forecast_hour": 24, "recipe_slugs": ["precipitation_type"], "out_dir": "x", "cache_root": "y"})");
  const std::string bad = std::string(CORVANE_DIRECTTOOL) + " prepare " + (dir / "bad.json").string() +
                          " > /dev/null 2> " + (dir / "err.txt").string();
  // A planning error, unlike a blocker, must give a nonzero exit status, with the reason on
  // standard error.
  EXPECT_NE(std::system(bad.c_str()), 0);
  EXPECT_NE(corvane_test::read_file(dir / "err.txt")
                .find("plot recipe 'precipitation_type' is not supported for nam"),
            std::string::npos);
}

// `run` draws the prepared batch for two domains from one fetch and prints both reports.
TEST_F(DirectLoopback, DirecttoolRunDrawsEveryDomain) {
  const std::string eta = shared("eta.grb");
  if (eta.empty()) GTEST_SKIP() << "shared eta.grb missing";
  const corvane_core::CycleSpec cycle{"20041208", 12};
  publish(nomads_url(M::Nam, cycle, 24, "awip12"), eta);
  // The request names a main domain and a list of further ones. Visibility is absent from the
  // file, so both reports also have a blocker to compare.
  corvane_test::write_file(dir / "request.json",
                           R"({"model": "nam", "date_yyyymmdd": "20041208", "cycle_utc": 12,
    "forecast_hour": 24, "source": "nomads", "use_cache": false,
    "recipe_slugs": ["mslp_10m_winds", "visibility"], "out_dir": ")" +
                               (dir / "out" / "maps").string() + R"(", "cache_root": ")" +
                               (dir / "cache").string() + R"(",
    "domain": {"slug": "conus", "bounds": [-127, -66, 23, 51.5]},
    "domains": [{"slug": "southeast", "bounds": [-95, -75, 24, 37]}], "width": 800, "height": 600})");
  const std::string command = std::string(CORVANE_DIRECTTOOL) + " run " + (dir / "request.json").string() +
                              " > " + (dir / "out.json").string() + " 2> " + (dir / "err.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << corvane_test::read_file(dir / "err.txt");
  const nlohmann::json out = nlohmann::json::parse(corvane_test::read_file(dir / "out.json"));
  // The output is an array with one report for each domain, the main domain first and the listed
  // one after it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["domain"]["slug"].get<std::string>(), "conus");
  EXPECT_EQ(out[1]["domain"]["slug"].get<std::string>(), "southeast");
  // The fetch records, timings included, are identical in both reports, because the batch is
  // prepared once and then drawn twice.
  EXPECT_EQ(out[0]["fetches"], out[1]["fetches"]);
  EXPECT_EQ(out[0]["blockers"], out[1]["blockers"]);
  for (const auto& report : out) {
    ASSERT_EQ(report["recipes"].size(), 1u);
    const auto& rec = report["recipes"][0];
    EXPECT_EQ(rec["input_fetch_keys"], nlohmann::json::array({"nam:20041208:12z:f024:awip12->awip12"}));
    // Reads the written image back and hashes it, so the reported identity must be that of the
    // file on disk.
    EXPECT_EQ(rec["content_identity"]["sha256"].get<std::string>(),
              sha256_of(corvane_test::read_file(rec["output_path"].get<std::string>())));
  }
  // Two domains are drawn, yet the server saw one request.
  EXPECT_EQ(seen().size(), 1u);
}
#endif

}  // namespace
}  // namespace corvane_products::direct
