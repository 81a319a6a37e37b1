// Windowed hour planning and the per-hour loaders with their cache files, through an injected
// fetcher serving small GRIB2 subsets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "corvane_test/notices.hpp"
#include "windowed_hour_fixtures.hpp"

namespace corvane_products::windowed::hour_fixtures {
namespace {

std::vector<std::string> quarantined(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// ------------------------------------------------------------------------------------- planning

TEST(WindowedPlan, OneBundlePerHourWithTheKindsPatterns) {
  WindowedHourSets sets;
  sets.apcp = {3, 6};
  sets.uh = {3};
  sets.snapshot = {5};
  EXPECT_EQ(windowed_hour_patterns(sets, 3), (std::vector<std::string>{"APCP:surface", "UPHL", "MXUPHL"}));
  EXPECT_EQ(
      windowed_hour_patterns(sets, 5),
      (std::vector<std::string>{"TMP:2 m above ground", "RH:2 m above ground", "DPT:2 m above ground"}));
  const auto plan = build_windowed_plan(run(), 6, sets);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->forecast_hour, 6);
  ASSERT_EQ(plan->bundles.size(), 3u);
  const auto& first = plan->bundles[0];
  EXPECT_EQ(first.id.forecast_hour, 3);
  EXPECT_EQ(first.id.descriptor, CanonicalBundleDescriptor::NativeAnalysis);
  EXPECT_EQ(first.id.product, "sfc");
  ASSERT_EQ(first.aliases.size(), 1u);
  EXPECT_EQ(first.aliases.begin()->family, "sfc");
  EXPECT_EQ(first.aliases.begin()->variable_patterns,
            (std::vector<std::string>{"APCP:surface", "MXUPHL", "UPHL"}));
  EXPECT_EQ(plan->bundles[1].id.forecast_hour, 5);
  EXPECT_EQ(plan->bundles[2].id.forecast_hour, 6);
  EXPECT_EQ(plan->fetch_keys().size(), 3u);

  std::vector<std::string> list = {"a"};
  push_unique(list, "b");
  push_unique(list, "a");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(WindowedPlan, NoHoursNoPlanAndEveryHourSaysSo) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  const auto request = request_for(folder.path() / "cache", true);
  EXPECT_FALSE(build_windowed_plan(run(), 6, {}));
  auto loaded = load_windowed_plan_for_hours(request, run(), {}, fake.fetcher());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(fake.requests().empty());
  const auto apcp = load_apcp_hours_from_plan(nullptr, request, {1, 2});
  EXPECT_EQ(apcp.decodes.at(1).error(), "planner produced no bundles for hour 1");
  EXPECT_EQ(apcp.decodes.at(2).error(), "planner produced no bundles for hour 2");
  EXPECT_TRUE(apcp.hour_fetches.empty());
  EXPECT_EQ(load_surface_snapshot_hours_from_plan(nullptr, request, {7}).decodes.at(7).error(),
            "planner produced no bundles for hour 7");
}

TEST(WindowedPlan, FetchRecordSources) {
  FetchedBundleBytes fetched;
  fetched.file.request.request = *corvane_core::ModelRunRequest::create(ModelId::Hrrr, run().cycle, 4, "sfc");
  fetched.file.fetched.result.resolved_source = SourceId::Google;
  fetched.file.fetched.result.resolved_url = "https://example.invalid/f4";
  fetched.file.fetched.result.bytes = {1, 2, 3};
  fetched.file.fetched.cache_hit = true;
  // No source override: the requested source is the one that answered.
  auto info = windowed_hour_fetch_info(fetched, 4, "sfc");
  EXPECT_EQ(info.requested_source, SourceId::Google);
  EXPECT_EQ(info.resolved_source, SourceId::Google);
  EXPECT_TRUE(info.fetch_cache_hit);
  ASSERT_TRUE(info.input_fetch);
  EXPECT_EQ(info.input_fetch->bytes_len, 3u);
  EXPECT_TRUE(info.input_fetch->planned_family_aliases.empty());
  // The record names the digest the fetch cache took of the bytes; without one, the bytes are hashed.
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(info.input_fetch->bytes_sha256, sha256_hex(std::span<const std::uint8_t>(bytes)));
  fetched.file.fetched.bytes_sha256 = "digest the cache took";
  EXPECT_EQ(windowed_hour_fetch_info(fetched, 4, "sfc").input_fetch->bytes_sha256, "digest the cache took");
  fetched.file.fetched.bytes_sha256.clear();
  fetched.file.request.source_override = SourceId::Aws;
  info = windowed_hour_fetch_info(fetched, 4, "sfc");
  EXPECT_EQ(info.requested_source, SourceId::Aws);
  EXPECT_EQ(info.resolved_source, SourceId::Google);
}

// ---------------------------------------------------------------------------------------- loads

TEST(WindowedHourLoad, HoursDecodeFailAndRecordTheirFetches) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  fake.fail_hour(2);
  const auto request = request_for(folder.path() / "cache", false);
  WindowedHourSets sets;
  sets.apcp = {1, 2, 3};
  sets.snapshot = {3};
  const auto set = load(request, sets, fake);
  EXPECT_EQ(fake.requests().size(), 3u);

  const auto apcp = load_apcp_hours_from_plan(&set, request, {1, 2, 3, 9});
  ASSERT_EQ(apcp.decodes.size(), 4u);
  ASSERT_TRUE(apcp.decodes.at(1));
  EXPECT_EQ(apcp.decodes.at(1)->fields.at(0).window_hours, 12);
  EXPECT_TRUE(apcp.decodes.at(2).error().starts_with("hour 2 fetch failed: ")) << apcp.decodes.at(2).error();
  ASSERT_TRUE(apcp.decodes.at(3));
  EXPECT_EQ(apcp.decodes.at(9).error(), "planner missed windowed hour 9");
  ASSERT_EQ(apcp.hour_fetches.size(), 2u);
  const auto& info = apcp.hour_fetches[0];
  EXPECT_EQ(info.hour, 1);
  EXPECT_EQ(info.planned_product, "sfc");
  EXPECT_EQ(info.fetched_product, "sfc");
  EXPECT_EQ(info.requested_source, SourceId::Aws);
  EXPECT_EQ(info.resolved_source, SourceId::Aws);
  EXPECT_EQ(info.resolved_url, "https://example.invalid/hrrr.f1");
  EXPECT_FALSE(info.fetch_cache_hit);
  ASSERT_TRUE(info.input_fetch);
  EXPECT_EQ(info.input_fetch->planned_family, "sfc");
  EXPECT_EQ(info.input_fetch->bytes_len, fixture("eta_apcp_t_rh.grib2").size());
  EXPECT_EQ(apcp.hour_fetches[1].hour, 3);

  const auto snapshot = load_surface_snapshot_hours_from_plan(&set, request, {3});
  ASSERT_TRUE(snapshot.decodes.at(3));
  EXPECT_TRUE(snapshot.decodes.at(3)->temperature_2m);
  EXPECT_EQ(load_wind10m_hours_from_plan(&set, request, {3}).decodes.at(3).error(), kNoWindFields);
  EXPECT_EQ(load_uh_hours_from_plan(&set, request, {1}).decodes.at(1).error(), kNoUhFields);

  // With the cache off nothing was created under the cache root.
  EXPECT_FALSE(fs::exists(request.cache_root));
}

TEST(WindowedHourLoad, CachedRecordsAnswerLaterRunsWithoutGrib) {
  TempDir folder;
  const Bytes eta = fixture("eta_apcp_t_rh.grib2");
  HourFetcher fake(eta);
  const auto request = request_for(folder.path(), true);
  WindowedHourSets sets;
  sets.apcp = {1, 2};
  sets.snapshot = {1, 2};
  const auto first_set = load(request, sets, fake);
  const auto apcp = load_apcp_hours_from_plan(&first_set, request, {1, 2});
  const auto snapshot = load_surface_snapshot_hours_from_plan(&first_set, request, {1, 2});
  ASSERT_TRUE(apcp.decodes.at(1));
  ASSERT_TRUE(snapshot.decodes.at(2));
  EXPECT_TRUE(apcp.cache_notes.empty());
  const fs::path apcp_file = cache_file(first_set, request, 1, "windowed_apcp");
  EXPECT_TRUE(fs::exists(apcp_file));
  EXPECT_TRUE(fs::exists(apcp_file.parent_path() / "windowed_surface_snapshot.bin"));
  EXPECT_EQ(apcp_file.parent_path().filename(), "decoded");

  // The next run's files hold no GRIB2 at all (the fetch cache vouching for them as the same file):
  // every hour must come from its record.
  fake.set_bytes(Bytes(64, 0xee));
  fake.set_cache_digest(sha256_hex(std::span<const std::uint8_t>(eta)));
  const auto second_set = load(request, sets, fake);
  const auto again = load_apcp_hours_from_plan(&second_set, request, {1, 2});
  const auto snapshot_again = load_surface_snapshot_hours_from_plan(&second_set, request, {1, 2});
  for (std::uint16_t hour : {1, 2}) {
    ASSERT_TRUE(again.decodes.at(hour)) << again.decodes.at(hour).error();
    EXPECT_EQ(*again.decodes.at(hour), *apcp.decodes.at(hour));
    ASSERT_TRUE(snapshot_again.decodes.at(hour));
    EXPECT_EQ(*snapshot_again.decodes.at(hour), *snapshot.decodes.at(hour));
  }
  EXPECT_EQ(again.hour_fetches.size(), 2u);

  // The provider re-issued the hours with other values: the records of the old bytes are set aside
  // and the hours decoded from the new ones.
  const Bytes reissued = fixture("apcp_f6_windows.grib2");
  fake.set_bytes(reissued);
  fake.set_cache_digest(sha256_hex(std::span<const std::uint8_t>(reissued)));
  const auto third_set = load(request, sets, fake);
  const auto fresh = load_apcp_hours_from_plan(&third_set, request, {1, 2});
  for (std::uint16_t hour : {1, 2}) {
    ASSERT_TRUE(fresh.decodes.at(hour)) << fresh.decodes.at(hour).error();
    EXPECT_NE(fresh.decodes.at(hour)->fields, apcp.decodes.at(hour)->fields);
    const auto direct = decode_apcp_hour(reissued, hour);
    ASSERT_TRUE(direct);
    EXPECT_EQ(fresh.decodes.at(hour)->fields, direct->fields);
  }
  const auto moved = quarantined(apcp_file.parent_path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with("windowed_apcp.bin.corrupt-identity_mismatch-")) << moved[0];
}

// A record is written from where its values lie; the file must be the envelope of its whole payload
// byte for byte, whatever lists it holds or lacks.
TEST(WindowedHourLoad, AStoredRecordIsTheEnvelopeOfItsPayload) {
  TempDir folder;
  WindowedRecordIdentity id;
  id.model = "hrrr";
  id.run_date = "20240501";
  id.forecast_hour = 7;
  id.grid.points = 3;
  const std::vector<double> a = {1.5, std::numeric_limits<double>::quiet_NaN(), -0.0};
  const std::vector<double> b = {4.0, 5.0, 6.0};
  const auto envelope_of = [](const auto& record) {
    using Record = std::decay_t<decltype(record)>;
    return build_cache_envelope(RecordCodec<Record>::size(record), [&](std::span<std::uint8_t> out) {
      RecordCodec<Record>::encode_into(record, out);
    });
  };
  const auto stored = [&](const auto& record, const std::string& name) {
    const fs::path path = folder.path() / "decoded" / name;
    EXPECT_TRUE(store_windowed_hour(path, record));
    const std::string bytes = corvane_test::read_file(path);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  HrrrSurfaceSnapshotDecode all, middle_only;
  all.identity = middle_only.identity = id;
  all.temperature_2m = a;
  all.relative_humidity_2m = b;
  all.dewpoint_2m = a;
  middle_only.relative_humidity_2m = b;
  HrrrApcpDecode two;
  two.identity = id;
  two.fields = {{1, a}, {7, b}};
  HrrrUhDecode none;
  none.identity = id;
  EXPECT_EQ(stored(all, "all.bin"), envelope_of(all));
  EXPECT_EQ(stored(middle_only, "middle.bin"), envelope_of(middle_only));
  EXPECT_EQ(stored(two, "two.bin"), envelope_of(two));
  EXPECT_EQ(stored(none, "none.bin"), envelope_of(none));
  const auto back = load_cache_record<HrrrApcpDecode>(folder.path() / "decoded" / "two.bin");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(std::memcmp((*back)->fields[0].values.data(), a.data(), 3 * sizeof(double)), 0);
  EXPECT_EQ((*back)->fields[1].values, b);
}

TEST(WindowedHourLoad, DamagedAndOlderCacheFiles) {
  TempDir folder;
  const Bytes eta = fixture("eta_apcp_t_rh.grib2");
  HourFetcher fake(eta);
  const auto request = request_for(folder.path(), true);
  WindowedHourSets sets;
  sets.apcp = {1, 2};
  const auto set = load(request, sets, fake);
  const auto fresh = load_apcp_hours_from_plan(&set, request, {1, 2});
  ASSERT_TRUE(fresh.decodes.at(1));
  const fs::path file = cache_file(set, request, 1, "windowed_apcp");
  const Bytes good = read_bytes(file);
  // The record of the next hour, from the same bytes: only its identity tells it apart.
  const Bytes next_hour = read_bytes(cache_file(set, request, 2, "windowed_apcp"));
  ASSERT_NE(next_hour, good);
  EXPECT_EQ(fresh.decodes.at(1)->identity.forecast_hour, 1);
  EXPECT_EQ(fresh.decodes.at(1)->identity.field, "windowed_apcp");
  EXPECT_EQ(fresh.decodes.at(1)->identity.grid.points, 93u * 65u);
  const Bytes payload = encode_payload(*fresh.decodes.at(1));
  ASSERT_GT(good.size(), payload.size());

  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;                 // empty: a hit
    std::optional<HrrrApcpDecode> hit;  // the record a hit gives, when not the fresh one
  };
  Bytes flipped = good;
  flipped.back() ^= 0x01;
  // The digest is judged first whatever the payload decodes to: a layout that no longer reads, and a
  // record of another hour whose values were changed.
  Bytes flipped_layout = good;
  flipped_layout[4 + 8 + 8 + 64 + 8 + 4] ^= 0x01;
  Bytes next_hour_flipped = next_hour;
  next_hour_flipped.back() ^= 0x01;
  Bytes legacy = {1, 0, 0, 0};
  legacy.insert(legacy.end(), payload.begin(), payload.end());
  Bytes legacy_v3 = legacy;
  legacy_v3[0] = 3;
  // A well-attested payload whose count asks for far more than it holds.
  const Bytes huge = build_cache_envelope(18, [](std::span<std::uint8_t> out) {
    const std::uint64_t m = 1, n = std::uint64_t{1} << 59;
    const std::uint16_t window = 1;
    std::memcpy(out.data(), &m, 8);
    std::memcpy(out.data() + 8, &window, 2);
    std::memcpy(out.data() + 10, &n, 8);
  });
  // A bare record is read as such only when it does not also read as an envelope (its leading
  // "CVWH" makes the envelope's payload length run past the file).
  HrrrApcpDecode bare_record{{{1, {5.0, 6.0}}}, fresh.decodes.at(1)->identity};
  bare_record.identity.grid.points = 2;
  Bytes v9 = good;
  v9[0] = 9;
  // A well-attested record one value short of its grid.
  HrrrApcpDecode short_record = *fresh.decodes.at(1);
  short_record.fields.back().values.pop_back();
  const Bytes one_short = build_cache_envelope(payload_size(short_record), [&](std::span<std::uint8_t> out) {
    encode_payload_into(short_record, out);
  });
  // A record of the first layout (no identity), attested.
  const Bytes first_layout = build_cache_envelope(26, [](std::span<std::uint8_t> out) {
    const std::uint64_t m = 1, n = 1;
    const std::uint16_t window = 1;
    const double value = 0.5;
    std::memcpy(out.data(), &m, 8);
    std::memcpy(out.data() + 8, &window, 2);
    std::memcpy(out.data() + 10, &n, 8);
    std::memcpy(out.data() + 18, &value, 8);
  });
  // A record of this hour decoded from other bytes (the provider's earlier issue of the file).
  HrrrApcpDecode earlier_issue = *fresh.decodes.at(1);
  earlier_issue.identity.source_sha256 = std::string(64, '0');
  const Bytes other_source = build_cache_envelope(payload_size(earlier_issue), [&](std::span<std::uint8_t> out) {
    encode_payload_into(earlier_issue, out);
  });
  // Records of this hour's bytes, well attested, whose grid is not the one the file states (a decoder
  // that described grids otherwise wrote them): the window would refuse them on every run.
  const auto regridded = [&](auto change) {
    HrrrApcpDecode record = *fresh.decodes.at(1);
    change(record.identity.grid);
    return build_cache_envelope(payload_size(record),
                                [&](std::span<std::uint8_t> out) { encode_payload_into(record, out); });
  };
  const Case cases[] = {
      {"another dx", regridded([](WindowedGrid& g) { g.dx += 0.5; }), "identity_mismatch"},
      {"the first point moved a hundred-thousandth", regridded([](WindowedGrid& g) { g.la1 += 1e-5; }),
       "identity_mismatch"},
      {"another nx", regridded([](WindowedGrid& g) { g.ni += 1; }), "identity_mismatch"},
      {"flipped payload byte", flipped, "payload_attestation_mismatch"},
      {"flipped layout byte", flipped_layout, "payload_attestation_mismatch"},
      {"the next hour's record, a value changed", next_hour_flipped, "payload_attestation_mismatch"},
      {"legacy version 1", legacy, ""},
      {"bare payload", encode_payload(bare_record), "", bare_record},
      {"legacy version 3", legacy_v3, "schema_mismatch"},
      {"schema 9", v9, "schema_mismatch"},
      {"huge count", huge, "payload_decode_error"},
      {"truncated", Bytes(good.begin(), good.begin() + 50), "decode_error"},
      {"the next hour's record copied over it", next_hour, "identity_mismatch"},
      {"a record of the hour's earlier bytes", other_source, "identity_mismatch"},
      {"one value short", one_short, "payload_decode_error"},
      {"first layout", first_layout, "payload_decode_error"},
  };
  // The loaders judge a file as they read it; the stream hashes the files of several hours ahead of
  // their loads. Both must set a file aside for the same reason.
  const auto load_one = [&](const LoadedBundleSet& from,
                            bool ahead) -> std::expected<HrrrApcpDecode, std::string> {
    if (!ahead) return load_apcp_hours_from_plan(&from, request, {1}).decodes.at(1);
    const auto* fetched = lookup_planner_bundle_for_hour(from, 1, "sfc");
    const std::vector<fs::path> paths{file};
    // Hashed ahead however recently the file was written (the case file is written just before).
    auto prehashed = prehash_cache_files(paths, std::chrono::nanoseconds(0));
    auto one =
        load_windowed_hour<HrrrApcpDecode>(*fetched, request, 1, prehashed[0] ? &*prehashed[0] : nullptr);
    if (one.store_to && one.entry) {
      EXPECT_TRUE(store_windowed_hour(*one.store_to, *one.entry));
    }
    return one.entry;
  };
  for (const bool ahead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (ahead ? ", hashed ahead" : ""));
      for (const auto& name : quarantined(file.parent_path())) fs::remove(file.parent_path() / name);
      fs::remove(file);
      write_bytes(file, c.bytes);
      // Without GRIB2 in the fetched bytes a hit is the only way to a record.
      if (c.reason.empty()) {
        fake.set_bytes(Bytes(8, 0));
        fake.set_cache_digest(sha256_hex(std::span<const std::uint8_t>(eta)));
        const auto hit_set = load(request, sets, fake);
        const auto hit = load_one(hit_set, ahead);
        ASSERT_TRUE(hit) << hit.error();
        EXPECT_EQ(*hit, c.hit ? *c.hit : *fresh.decodes.at(1));
        EXPECT_TRUE(quarantined(file.parent_path()).empty());
        continue;
      }
      fake.set_bytes(eta);
      fake.set_cache_digest("");
      const auto again_set = load(request, sets, fake);
      const auto again = load_one(again_set, ahead);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, *fresh.decodes.at(1));
      const auto moved = quarantined(file.parent_path());
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_TRUE(moved[0].starts_with("windowed_apcp.bin.corrupt-" + c.reason + "-" +
                                       std::to_string(::getpid()) + "-"))
          << moved[0];
      EXPECT_EQ(read_bytes(file), good);  // decoded again and rewritten
    }
  }
}

// A record whose grid is not the one its hour's file states is set aside once: the hour decoded
// again states that grid, is stored, and answers the next run. The note names the member that
// differed, and is said once as a cache warning. What a record must state is what a decode of the
// bytes records, for every kind.
TEST(WindowedHourLoad, ARecordOnAnotherGridThanItsFileIsSetAsideOnce) {
  const Bytes eta = fixture("eta_apcp_t_rh.grib2");
  const auto apcp_direct = decode_apcp_hour(eta, 1);
  const auto snapshot_direct = decode_surface_snapshot_hour(eta);
  ASSERT_TRUE(apcp_direct && snapshot_direct);
  EXPECT_EQ(apcp_hour_grid(eta, 1), apcp_direct->identity.grid);
  EXPECT_EQ(surface_snapshot_hour_grid(eta), snapshot_direct->identity.grid);
  EXPECT_EQ(uh_hour_grid(eta), std::nullopt);  // no field the decode would take
  EXPECT_EQ(wind10m_hour_grid(eta), std::nullopt);
  EXPECT_EQ(apcp_hour_grid(Bytes(64, 0xee), 1), std::nullopt);

  TempDir folder;
  HourFetcher fake(eta);
  corvane_test::NoticeLog notices;
  auto request = request_for(folder.path(), true);
  request.notices = notices.sink();
  WindowedHourSets sets;
  sets.snapshot = {1, 2};
  const auto set = load(request, sets, fake);
  const auto fresh = load_surface_snapshot_hours_from_plan(&set, request, {1, 2});
  ASSERT_TRUE(fresh.decodes.at(1) && fresh.decodes.at(2));
  EXPECT_EQ(notices.take(), "");
  const fs::path file = cache_file(set, request, 2, "windowed_surface_snapshot");
  const Bytes good = read_bytes(file);
  const auto stated = snapshot_direct->identity.grid;
  struct Case {
    const char* name;
    void (*change)(WindowedGrid&);
    std::string differs;
  };
  const Case cases[] = {
      {"nx", [](WindowedGrid& g) { g.ni = 94; }, "nx 94 against 93"},
      {"dx", [](WindowedGrid& g) { g.dx = 12191.0; }, fmt::format("dx 12191 against {}", stated.dx)},
      {"scanning", [](WindowedGrid& g) { g.scanning_mode ^= 0x40; },
       fmt::format("scanning mode {} against {}", stated.scanning_mode ^ 0x40, stated.scanning_mode)},
      {"lov", [](WindowedGrid& g) { g.lov = std::numeric_limits<double>::quiet_NaN(); },
       fmt::format("lov nan against {}", stated.lov)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : quarantined(file.parent_path())) fs::remove(file.parent_path() / name);
    HrrrSurfaceSnapshotDecode record = *fresh.decodes.at(2);
    c.change(record.identity.grid);
    write_bytes(file, build_cache_envelope(payload_size(record), [&](std::span<std::uint8_t> out) {
                  encode_payload_into(record, out);
                }));
    const auto first = load_surface_snapshot_hours_from_plan(&set, request, {1, 2});
    ASSERT_TRUE(first.decodes.at(2)) << first.decodes.at(2).error();
    EXPECT_EQ(*first.decodes.at(2), *fresh.decodes.at(2));
    const std::string note = fmt::format(
        "\"{}\" set aside: its grid is not the one the hour's file states ({})", file.string(), c.differs);
    EXPECT_EQ(first.cache_notes.at(2), note);
    EXPECT_FALSE(first.cache_notes.contains(1));
    EXPECT_EQ(notices.take(), "atmocalc cache: " + note + "\n");
    EXPECT_EQ(read_bytes(file), good);
    // Set aside once: the next run reads the record the decode stored, and says nothing.
    const auto second = load_surface_snapshot_hours_from_plan(&set, request, {1, 2});
    ASSERT_TRUE(second.decodes.at(2));
    EXPECT_TRUE(second.cache_notes.empty());
    EXPECT_EQ(notices.take(), "");
    const auto moved = quarantined(file.parent_path());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].starts_with("windowed_surface_snapshot.bin.corrupt-identity_mismatch-")) << moved[0];
  }
}

// `bytes` with the section 3 of its `index`th message stating `points` points, its shape points x 1
// (a Lambert grid's Nx and Ny), and everything else as it was: a damaged file the decoder still
// takes, its data section holding the values it held.
Bytes with_points_stated(Bytes bytes, std::size_t index, std::uint32_t points) {
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  std::size_t start = 0;
  for (std::size_t k = 0; k < index; ++k) start += std::size_t{be32(start + 12)};  // 8-octet length
  for (std::size_t at = start + 16; at + 5 <= bytes.size() && be32(at) != 0x37373737u; at += be32(at)) {
    if (bytes[at + 4] != 3) continue;
    EXPECT_EQ(std::uint32_t{bytes[at + 12]} << 8 | bytes[at + 13], 30u);  // Lambert: Nx, Ny at octets 31-38
    put32(at + 6, points);
    put32(at + 30, points);
    put32(at + 34, 1);
  }
  return bytes;
}

// A damaged hour whose third message states 22,429 points in section 3 while its data section holds
// the values of the 6,045 points of the grid: the decode takes what the data holds, and its record,
// stated with what the decode takes from the file, answers the later runs. Judged against section
// 3's count it was set aside and decoded again on every run, one more copy left each time.
TEST(WindowedHourLoad, ARecordOfADamagedFileAnswersThatFile) {
  const Bytes damaged = with_points_stated(fixture("eta_apcp_t_rh.grib2"), 2, 22'429);
  const auto direct = decode_apcp_hour(damaged, 1);
  ASSERT_TRUE(direct) << direct.error();
  // 6,045 values of 5 bits and the 7 spare bits of the last octet: one more value, as simple packing
  // reads as many as the data holds (nothing cuts them to the grid here).
  EXPECT_EQ(direct->identity.grid.points, 6'046u);
  EXPECT_EQ(direct->identity.grid.ni, 22'429u);
  EXPECT_EQ(apcp_hour_grid(damaged, 1), direct->identity.grid);

  TempDir folder;
  HourFetcher fake(damaged);
  corvane_test::NoticeLog notices;
  auto request = request_for(folder.path(), true);
  request.notices = notices.sink();
  WindowedHourSets sets;
  sets.apcp = {1};
  const auto set = load(request, sets, fake);
  const fs::path file = cache_file(set, request, 1, "windowed_apcp");
  struct stat stored {};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const auto load = load_apcp_hours_from_plan(&set, request, {1});
    ASSERT_TRUE(load.decodes.at(1)) << load.decodes.at(1).error();
    EXPECT_EQ(load.decodes.at(1)->fields, direct->fields);
    EXPECT_TRUE(load.cache_notes.empty());
    EXPECT_EQ(notices.take(), "");
    EXPECT_TRUE(quarantined(file.parent_path()).empty());
    // Stored by the first run only: the same file answers the others.
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    if (run == 0) stored = now;
    EXPECT_EQ(now.st_ino, stored.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, stored.st_mtim.tv_nsec);
  }
}

// A file hashed ahead is read through the descriptor it was hashed from, and its digest serves only
// while the file's size and times are as they were: a value changed in place afterwards (its
// modification time set to another second, so the change shows whatever the file system's tick) is
// caught by the load's own hash. A file changed within the last ticks is not hashed ahead at all.
TEST(WindowedHourLoad, AFileHashedAheadIsJudgedAgainWhenItChangesBeforeItsLoad) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  const auto request = request_for(folder.path(), true);
  WindowedHourSets sets;
  sets.apcp = {1};
  const auto set = load(request, sets, fake);
  const auto fresh = load_apcp_hours_from_plan(&set, request, {1});
  ASSERT_TRUE(fresh.decodes.at(1));
  const fs::path file = cache_file(set, request, 1, "windowed_apcp");
  const Bytes good = read_bytes(file);
  const std::vector<fs::path> paths{file};
  {
    // Changed within its settle time (here: a modification time an hour ahead): left to the load.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    struct timespec ahead[2] = {st.st_atim, st.st_mtim};
    ahead[1].tv_sec += 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ahead, 0), 0);
    EXPECT_FALSE(prehash_cache_files(paths)[0]);
    struct timespec back[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), back, 0), 0);
  }

  auto prehashed = prehash_cache_files(paths, std::chrono::nanoseconds(0));
  ASSERT_TRUE(prehashed[0]);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(good.size() - 3));
    out.put(static_cast<char>(good[good.size() - 3] ^ 0x40));
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  times[1].tv_sec -= 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto* fetched = lookup_planner_bundle_for_hour(set, 1, "sfc");
  const auto again = load_windowed_hour<HrrrApcpDecode>(*fetched, request, 1, &*prehashed[0]);
  ASSERT_TRUE(again.entry);
  EXPECT_EQ(*again.entry, *fresh.decodes.at(1));  // decoded afresh, not the changed value
  ASSERT_EQ(quarantined(file.parent_path()).size(), 1u);
  EXPECT_TRUE(quarantined(file.parent_path())[0].starts_with(
      "windowed_apcp.bin.corrupt-payload_attestation_mismatch-"));
}

TEST(WindowedHourLoad, CacheTroubleKeepsTheDecode) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  WindowedHourSets sets;
  sets.apcp = {1};
  {
    // The cache root is a file: nothing can be stored under it.
    const fs::path root = folder.path() / "not_a_folder";
    write_bytes(root, Bytes{1});
    const auto request = request_for(root, true);
    const auto set = load(request, sets, fake);
    const auto apcp = load_apcp_hours_from_plan(&set, request, {1});
    ASSERT_TRUE(apcp.decodes.at(1)) << apcp.decodes.at(1).error();
    EXPECT_TRUE(apcp.cache_notes.contains(1));
  }
  {
    // The record's folder cannot be written: the record is kept, the reason noted.
    const auto request = request_for(folder.path() / "cache", true);
    const auto set = load(request, sets, fake);
    const fs::path decoded = cache_file(set, request, 1, "windowed_apcp").parent_path();
    fs::create_directories(decoded.parent_path());
    write_bytes(decoded, Bytes{1});
    const auto apcp = load_apcp_hours_from_plan(&set, request, {1});
    ASSERT_TRUE(apcp.decodes.at(1)) << apcp.decodes.at(1).error();
    EXPECT_TRUE(apcp.cache_notes.contains(1));
  }
}

TEST(WindowedHourLoad, WhatIsNoRecordAtARecordPathIsSetAside) {
  // A FIFO would block the read until a writer came; a folder holds no record. Either is moved aside
  // without being opened, and the hour decoded and stored as usual.
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  WindowedHourSets sets;
  sets.apcp = {1};
  const auto request = request_for(folder.path(), true);
  const auto set = load(request, sets, fake);
  const fs::path file = cache_file(set, request, 1, "windowed_apcp");
  fs::create_directories(file.parent_path());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "folder");
    fs::remove(file);
    for (const auto& name : quarantined(file.parent_path())) fs::remove_all(file.parent_path() / name);
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directories(file / "inside");
    }
    const auto apcp = load_apcp_hours_from_plan(&set, request, {1});
    ASSERT_TRUE(apcp.decodes.at(1)) << apcp.decodes.at(1).error();
    EXPECT_TRUE(apcp.cache_notes.empty());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    const auto moved = quarantined(file.parent_path());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].starts_with("windowed_apcp.bin.corrupt-not_regular_file-")) << moved[0];
  }
}

TEST(WindowedHourLoad, FallbackDecodesFetchedHoursAndPlansTheRest) {
  TempDir folder;
  HourFetcher fake(fixture("eta_apcp_t_rh.grib2"));
  const auto request = request_for(folder.path(), false);
  WindowedHourSets sets;
  sets.uh = {5, 6};
  const auto set = load(request, sets, fake);
  ASSERT_EQ(fake.requests().size(), 2u);

  auto fallback = load_apcp_fallback_hours(&set, request, run(), {3, 4, 5, 6}, fake.fetcher());
  ASSERT_TRUE(fallback) << fallback.error();
  // Only hours 3 and 4 were fetched again, by a plan asking for APCP alone.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(requests[i].request.forecast_hour == 3 || requests[i].request.forecast_hour == 4);
    const auto& patterns = requests[i].variable_patterns;
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), "APCP:surface"), patterns.end());
    EXPECT_EQ(std::find(patterns.begin(), patterns.end(), "UPHL"), patterns.end());
  }
  ASSERT_EQ(fallback->decodes.size(), 4u);
  for (const auto& [hour, decoded] : fallback->decodes) EXPECT_TRUE(decoded) << hour;
  std::vector<std::uint16_t> order;
  for (const auto& fetch : fallback->hour_fetches) order.push_back(fetch.hour);
  EXPECT_EQ(order, (std::vector<std::uint16_t>{5, 6, 3, 4}));

  // Without a first set every hour is planned anew; a planner with no hours gives an empty load.
  auto alone = load_apcp_fallback_hours(nullptr, request, run(), {2}, fake.fetcher());
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->decodes.at(2));
  auto nothing = load_apcp_fallback_hours(nullptr, request, run(), {}, fake.fetcher());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->decodes.empty());
}

}  // namespace
}  // namespace corvane_products::windowed::hour_fixtures
