// Fetch cache: the tree and its file primitives, the cached fetch record with its damage table,
// the entry lock's rules, and the selected-field and grid records (with byte-wise truncation and
// corruption of every record kind).
#include <gtest/gtest.h>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/files.hpp"
#include "io/cached_fetch.hpp"
#include "io/fetch_cache.hpp"
#include "io/field_cache.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = corvane_io::cache;
using corvane_core::CanonicalField;
using corvane_core::CycleSpec;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::LatLonGrid;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::NativeProjection;
using corvane_core::SelectedField2D;
using corvane_core::SourceId;
using corvane_core::VerticalSelector;
using corvane_io::FetchRequest;
using corvane_io::FetchResult;
using corvane_io::earth2_archive::Earth2EnsembleSelector;
using corvane_io::earth2_archive::Earth2EnsembleStat;
using corvane_test::TempDir;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::vector<std::uint8_t> read_all(const fs::path& p) {
  const std::string t = read_text(p);
  return {t.begin(), t.end()};
}
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// The reason word of the single quarantined copy of `name` in `dir`, or "" when there is none.
std::string quarantine_reason(const fs::path& dir, const std::string& name) {
  for (const auto& f : listing(dir)) {
    const std::string prefix = name + ".corrupt-";
    if (!f.starts_with(prefix)) continue;
    std::string rest = f.substr(prefix.size());
    // reason-pid-ns
    const auto ns = rest.rfind('-');
    const auto pid = rest.rfind('-', ns - 1);
    return rest.substr(0, pid);
  }
  return {};
}

FetchRequest hrrr_request(std::vector<std::string> patterns = {"TMP:2 m above ground"}) {
  return FetchRequest{ModelRunRequest{ModelId::Hrrr, CycleSpec{"20240101", 12}, 6, "sfc"}, std::nullopt,
                      std::move(patterns), std::nullopt};
}
FetchResult abc_result() {
  return FetchResult{
      "https://noaa-hrrr-bdp-pds.s3.amazonaws.com/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
      bytes_of("abc"), SourceId::Aws};
}

// ---------------------------------------------------------------------------------------------
// Tree and primitives

TEST(CacheTree, SanitizeAndPaths) {
  EXPECT_EQ(cache::sanitize_component("TMP:2 m above ground"), "tmp_2_m_above_ground");
  EXPECT_EQ(cache::sanitize_component("hrrr-ak"), "hrrr_ak");
  EXPECT_EQ(cache::sanitize_component("A--B__c"), "a_b_c");
  EXPECT_EQ(cache::sanitize_component("___"), "default");
  EXPECT_EQ(cache::sanitize_component(""), "default");
  EXPECT_EQ(cache::sanitize_component("\xc3\xa9\xc3\xa8"), "default");
  EXPECT_EQ(cache::sanitize_component("x\xc3\xa9y"), "x_y");
  EXPECT_EQ(cache::sanitize_component("pgrb2.0p25"), "pgrb2_0p25");

  const auto [bytes, meta] = cache::fetch_cache_paths("/root", hrrr_request());
  EXPECT_EQ(bytes, fs::path("/root/hrrr/20240101/12z/f006/sfc/auto/tmp_2_m_above_ground/fetch.grib2"));
  EXPECT_EQ(meta, fs::path("/root/hrrr/20240101/12z/f006/sfc/auto/tmp_2_m_above_ground/fetch_meta.json"));

  FetchRequest ak{ModelRunRequest{ModelId::HrrrAk, CycleSpec{"20240101", 6}, 120, "prs"},
                  SourceId::Nomads,
                  {},
                  std::nullopt};
  EXPECT_EQ(cache::fetch_cache_paths("/c", ak).first,
            fs::path("/c/hrrr_ak/20240101/06z/f120/prs/nomads/full/fetch.grib2"));
  ak.request.model = ModelId::Aifs;
  ak.source_override = SourceId::Earth2Archive;
  ak.earth2_ensemble = Earth2EnsembleSelector::member(3);
  EXPECT_EQ(cache::fetch_cache_paths("/c", ak).first,
            fs::path("/c/aifs/20240101/06z/f120/prs/earth2_archive/member003/full/fetch.grib2"));

  // 20 long patterns: 120 characters, two underscores and the count.
  std::vector<std::string> many;
  for (int k = 0; k < 20; ++k) many.push_back("VAR" + std::to_string(k) + ":100 mb above something");
  const fs::path dir = cache::fetch_cache_paths("/c", hrrr_request(many)).first.parent_path();
  const std::string last = dir.filename().string();
  EXPECT_EQ(last.size(), 120u + 8u);
  EXPECT_TRUE(last.ends_with("__20vars")) << last;
  std::vector<std::string> reordered = many;
  std::swap(reordered[0], reordered[1]);
  EXPECT_NE(cache::fetch_cache_paths("/c", hrrr_request(reordered)).first.parent_path(), dir);

  // SREF ensemble products share one entry for every forecast hour, unless an ensemble selector
  // is given.
  FetchRequest sref{ModelRunRequest{ModelId::Sref, CycleSpec{"20240101", 3}, 3, "ensprod/pgrb212/mean_3hrly"},
                    std::nullopt,
                    {},
                    std::nullopt};
  const auto p3 = cache::fetch_cache_paths("/c", sref).first;
  sref.request.forecast_hour = 9;
  EXPECT_EQ(cache::fetch_cache_paths("/c", sref).first, p3);
  EXPECT_EQ(
      p3,
      fs::path("/c/sref/20240101/03z/all_forecast_hours/ensprod_pgrb212_mean_3hrly/auto/full/fetch.grib2"));
  sref.earth2_ensemble = Earth2EnsembleSelector::deterministic();
  EXPECT_NE(cache::fetch_cache_paths("/c", sref).first.parent_path(), p3.parent_path());

  EXPECT_EQ(cache::sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cache::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CacheTree, AtomicWriteAndQuarantine) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "file.bin";
  ASSERT_TRUE(cache::atomic_write_bytes(target, bytes_of("old")));
  ASSERT_TRUE(cache::atomic_write_bytes(target, bytes_of("new")));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(listing(target.parent_path()), std::vector<std::string>{"file.bin"});

  // A failing write (the folder is a file) reports the I/O error and leaves nothing behind.
  write_text(dir / "plain", "x");
  auto failed = cache::atomic_write_bytes(dir / "plain" / "file.bin", bytes_of("x"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("cache error: ")) << failed.error().message();
  EXPECT_EQ(read_text(dir / "plain"), "x");

  // Quarantine: renamed aside with the reason, missing paths skipped, at most three copies kept.
  const fs::path paths[] = {target, dir / "missing.json"};
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(cache::atomic_write_bytes(target, bytes_of("v" + std::to_string(k))));
    cache::quarantine_cache_paths(paths, "fetch_metadata_mismatch");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto names = listing(target.parent_path());
  ASSERT_EQ(names.size(), cache::kQuarantineKeep);
  for (const auto& n : names)
    EXPECT_TRUE(n.starts_with("file.bin.corrupt-fetch_metadata_mismatch-" + std::to_string(::getpid()) + "-"))
        << n;
  // The newest copies are the ones kept.
  std::vector<std::string> kept;
  for (const auto& n : names) kept.push_back(read_text(target.parent_path() / n));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"v2", "v3", "v4"}));
  EXPECT_FALSE(fs::exists(dir / "missing.json"));
}

// ---------------------------------------------------------------------------------------------
// Cached fetch record

TEST(CachedFetchRecord, StoreThenLoadWritesTheExactDocument) {
  TempDir root;
  const auto stored = cache::store_cached_fetch(root.path(), hrrr_request(), abc_result());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->cache_hit);
  const fs::path dir = root / "hrrr/20240101/12z/f006/sfc/auto/tmp_2_m_above_ground";
  EXPECT_EQ(stored->bytes_path, dir / "fetch.grib2");
  EXPECT_EQ(stored->metadata_path, dir / "fetch_meta.json");
  EXPECT_EQ(read_text(dir / "fetch.grib2"), "abc");
  EXPECT_EQ(read_text(dir / "fetch_meta.json"),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"payload\": {\n"
            "    \"request\": {\n"
            "      \"model\": \"Hrrr\",\n"
            "      \"cycle\": {\n"
            "        \"date_yyyymmdd\": \"20240101\",\n"
            "        \"hour_utc\": 12\n"
            "      },\n"
            "      \"forecast_hour\": 6,\n"
            "      \"product\": \"sfc\"\n"
            "    },\n"
            "    \"source_override\": null,\n"
            "    \"variable_patterns\": [\n"
            "      \"TMP:2 m above ground\"\n"
            "    ],\n"
            "    \"resolved_source\": \"Aws\",\n"
            "    \"resolved_url\": \"https://noaa-hrrr-bdp-pds.s3.amazonaws.com/hrrr.20240101/conus/"
            "hrrr.t12z.wrfsfcf06.grib2\",\n"
            "    \"resolved_family\": \"sfc\",\n"
            "    \"bytes_len\": 3,\n"
            "    \"bytes_sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n"
            "  }\n"
            "}");
  const auto loaded = cache::load_cached_fetch(root.path(), hrrr_request());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->cache_hit);
  EXPECT_EQ(loaded->result, abc_result());
  EXPECT_EQ(loaded->bytes_path, stored->bytes_path);
  // The digest written and the one checked are handed on with the image.
  const std::string abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(stored->bytes_sha256, abc_sha256);
  EXPECT_EQ(loaded->bytes_sha256, abc_sha256);

  // Selectors are written in their three forms; empty patterns as [].
  FetchRequest r = hrrr_request({});
  r.source_override = SourceId::Aws;
  r.earth2_ensemble = Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P90);
  auto text = *cache::encode_fetch_metadata(r, abc_result());
  EXPECT_NE(
      text.find("\"source_override\": \"Aws\",\n    \"variable_patterns\": [],\n    \"earth2_ensemble\": {\n"
                "      \"statistic\": \"p90\"\n    },"),
      std::string::npos)
      << text;
  r.earth2_ensemble = Earth2EnsembleSelector::deterministic();
  EXPECT_NE(cache::encode_fetch_metadata(r, abc_result())->find("\"earth2_ensemble\": \"deterministic\","),
            std::string::npos);
  r.earth2_ensemble = Earth2EnsembleSelector::member(7);
  ASSERT_TRUE(cache::store_cached_fetch(root.path(), r, FetchResult{"u", {}, SourceId::Aws}));
  const auto empty = cache::load_cached_fetch(root.path(), r);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->result.bytes.empty());

  // No entry: nothing is created or moved.
  TempDir other;
  EXPECT_FALSE(cache::load_cached_fetch(other.path(), hrrr_request()));
  EXPECT_TRUE(listing(other.path()).empty());
}

// Each row damages a freshly stored entry and names the reason the load moves it aside with (or
// "" when it is served).
TEST(CachedFetchRecord, DamageTable) {
  const std::string legacy_bare =
      R"({"request":{"model":"Hrrr","cycle":{"date_yyyymmdd":"20240101","hour_utc":12},"forecast_hour":6,)"
      R"("product":"sfc"},"source_override":null,"variable_patterns":["TMP:2 m above ground"],)"
      R"("resolved_source":"Aws","resolved_url":"u","bytes_len":3})";
  const std::string current_payload =
      R"({"request":["Hrrr",["20240101",12],6,"sfc"],"source_override":null,)"
      R"("variable_patterns":["TMP:2 m above ground"],"resolved_source":{"Aws":null},"resolved_url":"u",)"
      R"("resolved_family":"sfc","bytes_len":3,)"
      R"("bytes_sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& bytes, const fs::path& meta, std::string& text)> damage;
    FetchRequest request;
    std::string reason;
  };
  const auto edit = [](std::string from, std::string to) {
    return [from, to](const fs::path&, const fs::path&, std::string& t) {
      const auto at = t.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      t.replace(at, from.size(), to);
    };
  };
  FetchRequest with_member = hrrr_request();
  with_member.earth2_ensemble = Earth2EnsembleSelector::member(1);
  const std::vector<Case> cases = {
      {"untouched", [](auto&, auto&, auto&) {}, hrrr_request(), ""},
      {"only image", [](const fs::path&, const fs::path& m, std::string&) { fs::remove(m); }, hrrr_request(),
       "incomplete_fetch_cache"},
      {"only record", [](const fs::path& b, const fs::path&, std::string&) { fs::remove(b); }, hrrr_request(),
       "incomplete_fetch_cache"},
      {"trailing text", [](auto&, auto&, std::string& t) { t += "x"; }, hrrr_request(),
       "fetch_metadata_decode_error"},
      {"trailing blanks", [](auto&, auto&, std::string& t) { t += " \n\t\r"; }, hrrr_request(), ""},
      {"length +1", edit("\"bytes_len\": 3", "\"bytes_len\": 4"), hrrr_request(), "fetch_metadata_mismatch"},
      {"length -1", edit("\"bytes_len\": 3", "\"bytes_len\": 2"), hrrr_request(), "fetch_metadata_mismatch"},
      {"uppercase digest", edit("ba7816bf", "BA7816BF"), hrrr_request(), "fetch_metadata_mismatch"},
      {"another hour", edit("\"forecast_hour\": 6", "\"forecast_hour\": 7"), hrrr_request(),
       "fetch_metadata_mismatch"},
      {"another source", edit("\"source_override\": null", "\"source_override\": \"Aws\""), hrrr_request(),
       "fetch_metadata_mismatch"},
      {"patterns reordered", edit("\"TMP:2 m above ground\"", "\"b\", \"a\""), hrrr_request(),
       "fetch_metadata_mismatch"},
      {"duplicate key", edit("\"bytes_len\": 3", "\"bytes_len\": 3, \"bytes_len\": 3"), hrrr_request(),
       "fetch_metadata_decode_error"},
      {"negative number", edit("\"bytes_len\": 3", "\"bytes_len\": -3"), hrrr_request(),
       "fetch_metadata_decode_error"},
      {"unknown keys skipped", edit("\"bytes_len\": 3", "\"extra\": {\"x\": [1]}, \"bytes_len\": 3"),
       hrrr_request(), ""},
      {"array and object variant forms",
       [&](auto&, auto&, std::string& t) { t = "[2, " + current_payload + "]"; }, hrrr_request(), ""},
      {"bare legacy record", [&](auto&, auto&, std::string& t) { t = legacy_bare; }, hrrr_request(), ""},
      {"legacy envelope, any version",
       [&](auto&, auto&, std::string& t) { t = R"({"schema_version": 1, "payload": )" + legacy_bare + "}"; },
       hrrr_request(), ""},
      {"legacy asked with an ensemble selector", [&](auto&, auto&, std::string& t) { t = legacy_bare; },
       with_member, "fetch_metadata_mismatch"},
      {"schema 3 with the current keys is legacy", edit("\"schema_version\": 2", "\"schema_version\": 3"),
       hrrr_request(), ""},
      // A schema-2 document that lost its digest is damaged, not legacy.
      {"schema 2 without digest",
       edit(",\n    \"bytes_sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"",
            ""),
       hrrr_request(), "fetch_metadata_decode_error"},
      {"schema 2 with a bare member string",
       edit("\"resolved_source\"", "\"earth2_ensemble\": \"member\", \"resolved_source\""), hrrr_request(),
       "fetch_metadata_decode_error"},
      // Whatever else sits at an entry path is never read as the entry (nor read for ever).
      {"a folder at the image path",
       [](const fs::path& b, const fs::path&, std::string&) {
         fs::remove(b);
         write_text(b / "inside", "x");
       },
       hrrr_request(), "fetch_bytes_read_error"},
      {"a FIFO at the image path",
       [](const fs::path& b, const fs::path&, std::string&) {
         fs::remove(b);
         ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0);
       },
       hrrr_request(), "fetch_bytes_read_error"},
      {"a link to /dev/zero at the image path",
       [](const fs::path& b, const fs::path&, std::string&) {
         fs::remove(b);
         fs::create_symlink("/dev/zero", b);
       },
       hrrr_request(), "fetch_bytes_read_error"},
      {"a link to the image itself at the image path",
       [](const fs::path& b, const fs::path&, std::string&) {
         fs::rename(b, b.string() + ".real");
         fs::create_symlink(b.string() + ".real", b);
       },
       hrrr_request(), "fetch_bytes_read_error"},
      {"a folder at the record path",
       [](const fs::path&, const fs::path& m, std::string&) {
         fs::remove(m);
         fs::create_directory(m);
       },
       hrrr_request(), "fetch_metadata_read_error"},
      {"a link to /dev/zero at the record path",
       [](const fs::path&, const fs::path& m, std::string&) {
         fs::remove(m);
         fs::create_symlink("/dev/zero", m);
       },
       hrrr_request(), "fetch_metadata_read_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto stored = cache::store_cached_fetch(
        root.path(), c.request.earth2_ensemble ? hrrr_request() : c.request, abc_result());
    ASSERT_TRUE(stored);
    const fs::path bytes = stored->bytes_path, meta = stored->metadata_path;
    std::string text = read_text(meta);
    c.damage(bytes, meta, text);
    if (fs::exists(meta)) write_text(meta, text);
    FetchRequest asked = c.request;
    if (asked.earth2_ensemble) {
      // The entry of a request with a selector lives in its own folder: put the pair there.
      const auto [b2, m2] = cache::fetch_cache_paths(root.path(), asked);
      fs::create_directories(b2.parent_path());
      fs::rename(bytes, b2);
      fs::rename(meta, m2);
    }
    const auto [bytes_at, meta_at] = cache::fetch_cache_paths(root.path(), asked);
    const auto loaded = cache::load_cached_fetch(root.path(), asked);
    if (c.reason.empty()) {
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(std::string(loaded->result.bytes.begin(), loaded->result.bytes.end()), "abc");
      EXPECT_EQ(read_text(meta_at), text) << "a served document is never rewritten";
    } else {
      EXPECT_FALSE(loaded.has_value());
      std::string reason = quarantine_reason(bytes_at.parent_path(), "fetch.grib2");
      if (reason.empty()) reason = quarantine_reason(bytes_at.parent_path(), "fetch_meta.json");
      EXPECT_EQ(reason, c.reason);
      EXPECT_FALSE(fs::exists(bytes_at));
      EXPECT_FALSE(fs::exists(meta_at));
      EXPECT_FALSE(cache::load_cached_fetch(root.path(), asked));
    }
  }
}

void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CachedFetchRecord, AbandonedTemporariesGoWhenTheEntryIsOpened) {
  struct Name {
    std::string name;
    std::optional<long> pid;
  };
  const Name names[] = {
      {".fetch_meta.json.tmp-4242-7", 4242},
      {".fetch.grib2.tmp-4242-1765843200123", 4242},
      {".pressure.bin.tmp-4242-1765843200123-3", 4242},
      {".a.tmp-b.tmp-17-0", 17},  // the last mark counts
      {"fetch_meta.json.tmp-4242-7", std::nullopt},
      {".tmp-4242-7", std::nullopt},
      {"..tmp-4242-7", std::nullopt},
      {".fetch_meta.json.tmp-4242", std::nullopt},
      {".fetch_meta.json.tmp-4242-", std::nullopt},
      {".fetch_meta.json.tmp--7", std::nullopt},
      {".fetch_meta.json.tmp-0-7", std::nullopt},
      {".fetch_meta.json.tmp-4242-7-8-9", std::nullopt},
      {".fetch_meta.json.tmp-4242-7x", std::nullopt},
      {".fetch_meta.json.tmp-12345678901-7", std::nullopt},
      {"fetch_meta.json.corrupt-fetch_metadata_decode_error-4242-7", std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(cache::temporary_writer_pid(n.name), n.pid) << n.name;

  TempDir root;
  ASSERT_TRUE(cache::store_cached_fetch(root.path(), hrrr_request(), abc_result()));
  const fs::path dir = root / "hrrr/20240101/12z/f006/sfc/auto/tmp_2_m_above_ground";
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Whose process id the name holds does not matter (the same number may be a live writer in
  // another container); how long the file has stood untouched does.
  const std::string abandoned_meta = fmt::format(".fetch_meta.json.tmp-{}-0", gone);
  const std::string abandoned_own = fmt::format(".fetch.grib2.tmp-{}-1", ::getpid());
  const std::string fresh_of_gone = fmt::format(".fetch.grib2.tmp-{}-2", gone);
  for (const auto& name : {abandoned_meta, abandoned_own, fresh_of_gone}) write_text(dir / name, "partial");
  for (const auto& name : {abandoned_meta, abandoned_own})
    set_age(dir / name, cache::kAbandonedAfter + std::chrono::seconds(1));
  ASSERT_TRUE(cache::load_cached_fetch(root.path(), hrrr_request()));
  EXPECT_EQ(listing(dir), (std::vector<std::string>{fresh_of_gone, "fetch.grib2", "fetch_meta.json"}));
}

// Two writers of one cache entry in two PID namespaces (two containers sharing the cache volume):
// the neighbour's writer is a process this one cannot see, whose temporary names a process id that
// does not run here. Its temporary is left alone while it writes, and both writes complete.
TEST(CachedFetchRecord, WritersInTwoPidNamespacesBothComplete) {
  TempDir root;
  const auto [bytes_path, meta_path] = cache::fetch_cache_paths(root.path(), hrrr_request());
  fs::create_directories(bytes_path.parent_path());
  const fs::path neighbour_temp = bytes_path.parent_path() / ".fetch.grib2.tmp-999999999-1765843200123";
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The neighbour: half its file, a pause while this side works, the rest, then its rename.
    const int fd = ::open(neighbour_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    const bool first = fd >= 0 && ::write(fd, "abc", 3) == 3;
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
    const bool rest = first && ::write(fd, "def", 3) == 3 && ::close(fd) == 0;
    ::_exit(rest && ::rename(neighbour_temp.c_str(), bytes_path.c_str()) == 0 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // This side: a reader that misses (only the neighbour's temporary is there), then a whole write.
  EXPECT_FALSE(cache::load_cached_fetch(root.path(), hrrr_request()));
  auto stored = cache::store_cached_fetch(root.path(), hrrr_request(), abc_result());
  EXPECT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(cache::load_cached_fetch(root.path(), hrrr_request()));
  EXPECT_TRUE(fs::exists(neighbour_temp));
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the neighbour's rename failed: its temporary was swept";
  EXPECT_EQ(read_text(bytes_path), "abcdef");
  for (const int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
}

TEST(CachedFetchRecord, SrefEntryServesEveryForecastHour) {
  TempDir root;
  FetchRequest sref{ModelRunRequest{ModelId::Sref, CycleSpec{"20240101", 3}, 3, "ensprod/pgrb212/mean_3hrly"},
                    std::nullopt,
                    {},
                    std::nullopt};
  ASSERT_TRUE(cache::store_cached_fetch(root.path(), sref, abc_result()));
  sref.request.forecast_hour = 9;
  EXPECT_TRUE(cache::load_cached_fetch(root.path(), sref));
  EXPECT_TRUE(cache::cached_fetch_request_matches(
      ModelRunRequest{ModelId::Sref, CycleSpec{"20240101", 3}, 3, "ensprod/pgrb212/mean_3hrly"}, sref.request,
      sref));
  sref.earth2_ensemble = Earth2EnsembleSelector::deterministic();
  EXPECT_FALSE(cache::cached_fetch_request_matches(
      ModelRunRequest{ModelId::Sref, CycleSpec{"20240101", 3}, 3, "ensprod/pgrb212/mean_3hrly"}, sref.request,
      sref));
}

TEST(CachedFetchRecord, DamagedPairIsLeftAloneWhileAWriterHoldsTheLock) {
  TempDir root;
  auto stored = cache::store_cached_fetch(root.path(), hrrr_request(), abc_result());
  ASSERT_TRUE(stored);
  fs::remove(stored->metadata_path);  // a writer between its two renames
  write_text(stored->bytes_path.parent_path() / "fetch.grib2.lock", "pid=1 model=hrrr\n");
  EXPECT_FALSE(cache::load_cached_fetch(root.path(), hrrr_request()));
  EXPECT_TRUE(fs::exists(stored->bytes_path));
  fs::remove(stored->bytes_path.parent_path() / "fetch.grib2.lock");
  EXPECT_FALSE(cache::load_cached_fetch(root.path(), hrrr_request()));
  EXPECT_FALSE(fs::exists(stored->bytes_path));
}

// ---------------------------------------------------------------------------------------------
// Lock rules (ages are set on the file, never waited for)

// How old the file last modified at `mtime` is now.
std::chrono::system_clock::duration age_since(const struct timespec& mtime) {
  return std::chrono::system_clock::now().time_since_epoch() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec));
}

// Extends the file at `p` to `size` bytes without writing them (a sparse tail that costs no disk).
void extend_sparse(const fs::path& p, std::uint64_t size) {
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
}

TEST(FetchLock, HoldersDeadLiveElsewhereAndAhead) {
  TempDir dir;
  const fs::path lock = dir / "fetch.grib2.lock";
  const cache::FetchLockTiming quick{std::chrono::milliseconds(20), std::chrono::seconds(1800),
                                     std::chrono::milliseconds(300), std::chrono::seconds(60)};
  const FetchRequest req = hrrr_request();
  const auto& identity = cache::process_namespace_identity();
  if (!identity) GTEST_SKIP() << "missing system feature: /proc/self/ns/pid";
  const std::string here = fmt::format("host={} pidns={}", identity->host, identity->pid_namespace);
  const std::string own = std::to_string(::getpid());
  const std::string dead = "pid=999999999 model=hrrr date=20240101 cycle=12 forecast_hour=6";
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::string line;
    seconds age;             // negative: ahead of the clock
    std::uint64_t size = 0;  // extended sparse to this size
    bool taken = false;      // at once; otherwise waited for until the time-out, then stale at 1801 s
  };
  const std::vector<Case> cases = {
      {"dead holder here", dead + " " + here, seconds(0), 0, true},
      {"dead holder here, 3 GiB sparse", dead + " " + here + "\n", seconds(0), 3ull << 30, true},
      // A line that does not say where its holder runs is judged here by its number.
      {"dead holder without identity", dead, seconds(0), 0, true},
      {"holder 0 without identity", "pid=0 model=hrrr", seconds(0), 0, true},
      {"live holder without identity", "pid=1 model=hrrr", seconds(0)},
      {"this process without identity", "model=x pid=" + own + " other", seconds(0)},
      // A process id means nothing outside its own host and PID namespace, however absent it is here.
      {"dead holder in another namespace", dead + " host=" + identity->host + " pidns=1:2", seconds(1790)},
      {"dead holder on another host",
       dead + " host=" + identity->host + "-other pidns=" + identity->pid_namespace, seconds(1790)},
      {"dead holder naming only a namespace", dead + " pidns=" + identity->pid_namespace, seconds(1790)},
      {"this process here", "model=x pid=" + own + " other " + here, seconds(1790)},
      {"live holder here", "model=x pid=+1 other " + here, seconds(1790)},
      {"no holder here", "model=x pid=none other " + here, seconds(1790)},
      {"no holder line, 1 GiB sparse", "", seconds(1790), 1ull << 30},
      // A time ahead of the clock never ages: beyond a few minutes it is stale.
      {"another host's holder an hour ahead", dead + " host=elsewhere pidns=1:2", seconds(-3600), 0, true},
      {"no holder line ten years ahead", "", seconds(-315360000), 0, true},
      {"another host's holder two minutes ahead", dead + " host=elsewhere pidns=1:2", seconds(-120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(lock, c.line);
    if (c.size) extend_sparse(lock, c.size);
    set_age(lock, c.age);
    {
      auto first = cache::FetchCacheLock::acquire(lock, req, quick);
      ASSERT_EQ(first.has_value(), c.taken);
      if (first) {
        EXPECT_EQ(read_text(lock),
                  fmt::format("pid={} model=hrrr date=20240101 cycle=12 forecast_hour=6 {}\n", own, here));
      } else {
        EXPECT_EQ(first.error().message(),
                  "cache error: timed out waiting for fetch cache lock " + lock.string());
      }
    }
    if (c.taken) {
      EXPECT_FALSE(fs::exists(lock)) << "released";
      continue;
    }
    EXPECT_EQ(fs::file_size(lock), std::max<std::uint64_t>(c.size, c.line.size())) << "left as it was";
    set_age(lock, seconds(1801));
    EXPECT_TRUE(cache::FetchCacheLock::acquire(lock, req, quick));
    EXPECT_FALSE(fs::exists(lock));
  }

  // Exactly 1800 s old is not stale; 1801 s is. The lock ages while it is waited for, so a machine
  // that stalls the wait for a second sees it turn stale; what must hold however late the wait runs
  // is that a lock taken had passed 1801 s by then.
  write_text(lock, "model=x pid=" + own + " other\n");
  set_age(lock, seconds(1800));
  struct stat boundary {};
  ASSERT_EQ(::stat(lock.c_str(), &boundary), 0);
  if (auto early = cache::FetchCacheLock::acquire(lock, req, quick)) {
    EXPECT_GE(age_since(boundary.st_mtim), seconds(1801)) << "taken while 1800 s old";
  }
}

// A lock file is read only as far as its holder's line could reach, whatever its size: it is read
// again on every poll while the lock is waited for.
TEST(FetchLock, OnlyTheHoldersLineIsRead) {
  TempDir dir;
  const fs::path lock = dir / "fetch.grib2.lock";
  const std::size_t limit = cache::kLockReadLimit;
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t size;  // extended sparse to this size
    std::string line;
  };
  const std::string filler(limit - 10, 'a');
  const std::vector<Case> cases = {
      {"one line of several", "pid=7 host=a\npid=8 host=b\n", 0, "pid=7 host=a"},
      {"no line end", "pid=7 host=a", 0, "pid=7 host=a"},
      {"a line before 3 GiB of nothing", "pid=7 host=a\n", 3ull << 30, "pid=7 host=a"},
      {"1 GiB of nothing", "", 1ull << 30, ""},
      // The number would read 12345 where the limit cuts it: the cut token is left out.
      {"a token cut at the limit", filler + " pid=123456789 host=a", 0, filler + " "},
      {"one token past the limit", std::string(2 * limit, 'a'), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(lock, c.text);
    if (c.size) extend_sparse(lock, c.size);
    const auto line = cache::read_lock_line(lock);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    fs::remove(lock);
  }
  // Nothing but a regular file is read.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_FALSE(cache::read_lock_line(lock)) << "FIFO";
  fs::remove(lock);
  fs::create_symlink("/dev/zero", lock);
  EXPECT_FALSE(cache::read_lock_line(lock)) << "link";
  fs::remove(lock);
  EXPECT_FALSE(cache::read_lock_line(lock)) << "missing";
}

// Anything but a regular file at the lock path is an unreadable lock: never read (a FIFO would block,
// /dev/zero never ends), waited on until it is stale and then removed. One that cannot be removed (a
// folder that is not empty) would hold every fetch of its entry until the time limit, on every call:
// the fetch fails at once instead, naming the lock and why it stays.
TEST(FetchLock, WhateverSitsAtTheLockPathIsAnUnreadableLock) {
  const cache::FetchLockTiming quick{std::chrono::milliseconds(20), std::chrono::seconds(1800),
                                     std::chrono::milliseconds(200), std::chrono::seconds(60)};
  const std::string waited = "cache error: timed out waiting for fetch cache lock ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::chrono::seconds age;
    std::string error;  // the error's text before the lock path and after it; empty: taken
    std::string after = {};
  };
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  const auto full_folder = [](const fs::path& p) { write_text(p / "inside", "x"); };
  const auto empty_folder = [](const fs::path& p) { fs::create_directory(p); };
  const std::vector<Case> cases = {
      {"fresh FIFO", fifo, std::chrono::seconds(0), waited},
      {"stale FIFO", fifo, std::chrono::seconds(1801), ""},
      {"fresh link to /dev/zero", zero, std::chrono::seconds(0), waited},
      {"stale link to /dev/zero", zero, std::chrono::seconds(1801), ""},
      {"fresh folder holding a file", full_folder, std::chrono::seconds(0), waited},
      {"stale folder holding a file", full_folder, std::chrono::seconds(1801),
       "cache error: cannot remove the stale fetch cache lock ",
       ": " + std::generic_category().message(ENOTEMPTY)},
      {"stale empty folder", empty_folder, std::chrono::seconds(1801), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path lock = dir / "fetch.grib2.lock";
    c.make(lock);
    set_age(lock, c.age);
    const auto t0 = std::chrono::steady_clock::now();
    auto held = cache::FetchCacheLock::acquire(lock, hrrr_request(), quick);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(held.has_value(), c.error.empty());
    if (!held) {
      EXPECT_EQ(held.error().message(), c.error + lock.string() + c.after);
    }
  }
}

TEST(FetchLock, ReleaseRemovesOnlyItsOwnFileAndRefreshesWhileHeld) {
  TempDir dir;
  const fs::path lock = dir / "fetch.grib2.lock";
  cache::FetchLockTiming timing;
  timing.refresh = std::chrono::seconds(1);
  {
    auto held = cache::FetchCacheLock::acquire(lock, hrrr_request(), timing);
    ASSERT_TRUE(held);
    set_age(lock, std::chrono::seconds(1000));
    // The holder touches its file every second; a generous deadline, as a loaded machine may run the
    // holder's refresh late.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    } while (age_since(st.st_mtim) > std::chrono::seconds(10) && std::chrono::steady_clock::now() < give_up);
    EXPECT_LT(age_since(st.st_mtim), std::chrono::seconds(10)) << "not refreshed while held";
    // Someone took the lock over (stale rule): our release must not remove theirs.
    fs::remove(lock);
    write_text(lock, "pid=1 model=hrrr\n");
  }
  EXPECT_EQ(read_text(lock), "pid=1 model=hrrr\n");
}

// ---------------------------------------------------------------------------------------------
// Selected-field and grid records

SelectedField2D field_on(FieldSelector s, std::size_t nx, std::size_t ny, std::vector<float> lat,
                         std::vector<float> lon, std::vector<float> values,
                         std::optional<NativeProjection> projection = std::nullopt) {
  auto grid = LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
  EXPECT_TRUE(grid);
  auto f = SelectedField2D::create(s, "K", *grid, std::move(values));
  EXPECT_TRUE(f);
  f->native_projection = projection;
  return *f;
}

const FieldSelector kT2{CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}};
const FieldSelector kTd2{CanonicalField::Dewpoint, VerticalSelector::height_above_ground_meters(2), {}};

std::string as_hex(const std::vector<std::uint8_t>& b, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < std::min(n, b.size()); ++k) out += fmt::format("{:02x} ", b[k]);
  return out;
}

TEST(FieldRecords, LayoutsAndGridKeys) {
  const auto f = field_on(kT2, 1, 1, {0}, {0}, {1.5f});
  const auto key = cache::grid_cache_key(f.grid);
  EXPECT_EQ(key, "2dd106cd67fe9f85");
  const auto rec = cache::encode_field_record(f, key);
  EXPECT_EQ(rec.size(), 75u);
  // Schema 5, field, height above ground 2 m, default product, the rule that picked the message, then
  // the source digest (none here: an empty text).
  EXPECT_EQ(as_hex(rec, 30),
            "05 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 ");
  EXPECT_EQ(cache::encode_field_record(f, key, std::string(64, 'a')).size(), 75u + 64u);
  EXPECT_EQ(cache::encode_grid_record(f.grid, std::nullopt).size(), 45u);
  EXPECT_EQ(cache::encode_grid_record(f.grid, NativeProjection{NativeProjection::LatLon{}}).size(), 49u);
  const auto g2 = field_on(kT2, 2, 1, {10, 10}, {-100, -99}, {1, 2});
  EXPECT_EQ(cache::grid_cache_key(g2.grid), "77858dd9f65c3438");
  EXPECT_TRUE(cache::is_grid_cache_key("77858dd9f65c3438"));
  for (const char* bad : {"77858DD9F65C3438", "77858dd9f65c343", "../../../../etc/", "77858dd9f65c3438x"})
    EXPECT_FALSE(cache::is_grid_cache_key(bad)) << bad;
}

// Storing remembers the key of the grids it has seen (copies of a grid share its coordinates): a
// grid freed and another made in its place, with other coordinates, must get its own key.
TEST(FieldRecords, GridKeysFollowTheGridNotItsAddress) {
  TempDir root;
  const FetchRequest req = hrrr_request();
  for (int k = 0; k < 6; ++k) {
    const auto f = field_on(kT2, 2, 1, {10.0f + k, 10.0f + k}, {-100, -99}, {1, 2});
    const auto copy = f;
    EXPECT_EQ(copy.grid.lat_storage(), f.grid.lat_storage());
    ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, copy));
    ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, f));
    EXPECT_TRUE(fs::exists(cache::grid_cache_path(root.path(), req, cache::grid_cache_key(f.grid)))) << k;
    auto loaded = cache::load_cached_selected_field(root.path(), req, kT2);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->field.grid, f.grid) << k;
  }
}

TEST(FieldRecords, StoreLoadAndTheQuarantineTable) {
  TempDir root;
  const FetchRequest req = hrrr_request();
  const NativeProjection lcc{NativeProjection::LambertConformal{38.5, 38.5, -97.5}};
  const auto t2 = field_on(kT2, 2, 2, {40, 40, 39, 39}, {-100, -99, -100, -99}, {1, 2, 3, 4}, lcc);
  const auto td2 = field_on(kTd2, 2, 2, {40, 40, 39, 39}, {-100, -99, -100, -99}, {0, 1, 2, 3},
                            NativeProjection{NativeProjection::LatLon{}});
  auto s1 = cache::store_cached_selected_field(root.path(), req, t2);
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_FALSE(s1->cache_hit);
  EXPECT_EQ(s1->path,
            root / "hrrr/20240101/12z/f006/sfc/auto/tmp_2_m_above_ground/fields/temperature_2m_agl.bin");
  const fs::path grid_path = cache::grid_cache_path(root.path(), req, cache::grid_cache_key(t2.grid));
  set_age(grid_path, std::chrono::seconds(100));
  const auto before = fs::last_write_time(grid_path);
  ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, td2));
  EXPECT_EQ(fs::last_write_time(grid_path), before) << "the shared grid record is written once";
  EXPECT_EQ(listing(grid_path.parent_path()).size(), 1u);

  auto l1 = cache::load_cached_selected_field(root.path(), req, kT2);
  ASSERT_TRUE(l1);
  EXPECT_TRUE(l1->cache_hit);
  EXPECT_EQ(l1->field, t2);
  auto l2 = cache::load_cached_selected_field(root.path(), req, kTd2);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->field.native_projection, lcc) << "the first stored projection stays with the grid";

  // Asked with another product: the record is foreign.
  FieldSelector mean = kT2;
  mean.product = FieldProduct::of(FieldProduct::Kind::EnsembleMean);
  auto m = t2;
  m.selector = mean;
  ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, m));
  const fs::path mean_path = cache::field_cache_path(root.path(), req, mean);
  // Rename the record so that it answers the Default key.
  fs::rename(s1->path, s1->path.string() + ".keep");
  fs::copy_file(mean_path, s1->path);
  EXPECT_FALSE(cache::load_cached_selected_field(root.path(), req, kT2));
  EXPECT_EQ(quarantine_reason(s1->path.parent_path(), "temperature_2m_agl.bin"),
            "selected_field_selector_mismatch");
  fs::rename(s1->path.string() + ".keep", s1->path);

  // The grid record deleted: both files are moved aside (the grid is gone already).
  fs::remove(grid_path);
  EXPECT_FALSE(cache::load_cached_selected_field(root.path(), req, kTd2));
  EXPECT_FALSE(fs::exists(cache::field_cache_path(root.path(), req, kTd2)));
}

// Fields of one grid loaded one after another share its coordinates, while the record still decides:
// a grid record rewritten with other coordinates is served as it now is, and one damaged is moved
// aside, however recently its grid was served.
TEST(FieldRecords, LoadedFieldsOfOneGridShareItsCoordinates) {
  TempDir root;
  const FetchRequest req = hrrr_request();
  const auto t2 = field_on(kT2, 2, 2, {40, 40, 39, 39}, {-100, -99, -100, -99}, {1, 2, 3, 4});
  const auto td2 = field_on(kTd2, 2, 2, {40, 40, 39, 39}, {-100, -99, -100, -99}, {0, 1, 2, 3});
  ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, t2));
  ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, td2));
  auto l1 = cache::load_cached_selected_field(root.path(), req, kT2);
  auto l2 = cache::load_cached_selected_field(root.path(), req, kTd2);
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(l1->field, t2);
  EXPECT_EQ(l2->field, td2);
  EXPECT_TRUE(l2->field.grid.shares_coordinates_with(l1->field.grid));

  // Other coordinates under the same name: the new ones, on arrays of their own.
  const fs::path grid_path = cache::grid_cache_path(root.path(), req, cache::grid_cache_key(t2.grid));
  const auto moved = field_on(kT2, 2, 2, {41, 41, 39, 39}, {-100, -99, -100, -99}, {1, 2, 3, 4});
  const auto bytes = cache::encode_grid_record(moved.grid, std::nullopt);
  {
    std::ofstream out(grid_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto l3 = cache::load_cached_selected_field(root.path(), req, kT2);
  ASSERT_TRUE(l3);
  EXPECT_EQ(l3->field.grid, moved.grid);
  EXPECT_FALSE(l3->field.grid.shares_coordinates_with(l1->field.grid));

  // Damaged (cut short): a miss, both records moved aside.
  fs::resize_file(grid_path, bytes.size() - 3);
  EXPECT_FALSE(cache::load_cached_selected_field(root.path(), req, kTd2));
  EXPECT_FALSE(fs::exists(grid_path));
}

TEST(FieldRecords, CanonicalGridsAndRefusedStores) {
  EXPECT_TRUE(cache::is_canonical_grid(3, 1, std::vector<float>{0, 0, 0}, std::vector<float>{-1, -1, 0}));
  EXPECT_FALSE(cache::is_canonical_grid(3, 1, std::vector<float>{0, 0, 0}, std::vector<float>{-1, -2, 0}));
  EXPECT_FALSE(cache::is_canonical_grid(2, 1, std::vector<float>{0, 0}, std::vector<float>{179, 181}));
  EXPECT_FALSE(cache::is_canonical_grid(1, 1, std::vector<float>{NAN}, std::vector<float>{0}));
  EXPECT_FALSE(cache::is_canonical_grid(0, 1, std::vector<float>{}, std::vector<float>{}));

  // Rows of every width from 1 to 11 (the check goes four points at a time), with one flaw at each
  // place in turn: a latitude NaN or infinite, a longitude NaN, past 180 or below -180, a longitude
  // smaller than the one before (at each step, the first included), in the first row or the second.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (std::size_t nx = 1; nx <= 11; ++nx) {
    std::vector<float> lat(2 * nx, 40.0f), lon(2 * nx);
    for (std::size_t k = 0; k < lon.size(); ++k) lon[k] = -100.0f + float(k % nx);
    ASSERT_TRUE(cache::is_canonical_grid(nx, 2, lat, lon)) << nx;
    for (std::size_t k = 0; k < lon.size(); ++k) {
      for (const float bad_lat : {nan, inf, -inf}) {
        auto l = lat;
        l[k] = bad_lat;
        EXPECT_FALSE(cache::is_canonical_grid(nx, 2, l, lon)) << nx << " lat " << k << " " << bad_lat;
      }
      for (const float bad_lon : {nan, 180.5f, -180.5f, inf}) {
        auto l = lon;
        l[k] = bad_lon;
        EXPECT_FALSE(cache::is_canonical_grid(nx, 2, lat, l)) << nx << " lon " << k << " " << bad_lon;
      }
      if (k % nx == 0) continue;
      auto falling = lon;
      falling[k] = falling[k - 1] - 0.5f;
      EXPECT_FALSE(cache::is_canonical_grid(nx, 2, lat, falling)) << nx << " falls at " << k;
      // Equal neighbours and the edges themselves are fine.
      auto level = lon;
      level[k] = level[k - 1];
      level[0] = -180.0f;
      level[lon.size() - 1] = 180.0f;
      EXPECT_TRUE(cache::is_canonical_grid(nx, 2, lat, level)) << nx << " level at " << k;
    }
  }

  TempDir root;
  const FetchRequest req = hrrr_request();
  // 0..360 longitudes: never stored, so nothing can be moved aside later.
  auto wide = field_on(kT2, 2, 1, {0, 0}, {90, 270}, {1, 2});
  auto refused = cache::store_cached_selected_field(root.path(), req, wide);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->written);
  EXPECT_TRUE(listing(root.path()).empty());

  // A grid record written by another writer with 0..360 longitudes is not served.
  auto ok = field_on(kT2, 2, 1, {0, 0}, {90, 100}, {1, 2});
  auto stored = cache::store_cached_selected_field(root.path(), req, ok);
  ASSERT_TRUE(stored);
  const fs::path grid_path = cache::grid_cache_path(root.path(), req, cache::grid_cache_key(ok.grid));
  const auto wide_grid = cache::encode_grid_record(wide.grid, std::nullopt);
  ASSERT_TRUE(cache::atomic_write_bytes(grid_path, wide_grid));
  EXPECT_FALSE(cache::load_cached_selected_field(root.path(), req, kT2));
  EXPECT_EQ(quarantine_reason(stored->path.parent_path(), "temperature_2m_agl.bin"),
            "selected_field_grid_noncanonical");
  EXPECT_EQ(quarantine_reason(grid_path.parent_path(), grid_path.filename().string()),
            "selected_field_grid_noncanonical");
}

// Writes a little-endian record by hand (the unversioned legacy field and the schema-1 grid).
struct Bytes {
  std::vector<std::uint8_t> b;
  template <class T>
  Bytes& put(T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
    return *this;
  }
  Bytes& text(std::string_view s) {
    put<std::uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& floats(std::vector<float> v) {
    put<std::uint64_t>(v.size());
    for (float f : v) put(f);
    return *this;
  }
};

TEST(FieldRecords, LegacyRecords) {
  TempDir root;
  const FetchRequest req = hrrr_request();
  const fs::path path = cache::field_cache_path(root.path(), req, kT2);
  Bytes legacy;
  legacy.put<std::uint32_t>(2).put<std::uint32_t>(2).put<std::uint16_t>(2).text("K");
  legacy.put<std::uint64_t>(2).put<std::uint64_t>(1).floats({10, 10}).floats({-100, -99}).floats({280, 281});
  ASSERT_TRUE(cache::atomic_write_bytes(path, legacy.b));
  auto l = cache::load_cached_selected_field(root.path(), req, kT2);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->field.values, (std::vector<float>{280, 281}));
  EXPECT_FALSE(l->field.native_projection);
  EXPECT_EQ(fs::file_size(path), legacy.b.size()) << "not rewritten";
  FieldSelector mean = kT2;
  mean.product = FieldProduct::of(FieldProduct::Kind::EnsembleMean);
  // Stored under the ensemble-mean name: asked for with that product, the legacy record is foreign.
  const fs::path mean_path = cache::field_cache_path(root.path(), req, mean);
  ASSERT_TRUE(cache::atomic_write_bytes(mean_path, legacy.b));
  EXPECT_FALSE(cache::load_cached_selected_field(root.path(), req, mean));
  EXPECT_EQ(quarantine_reason(mean_path.parent_path(), mean_path.filename().string()),
            "legacy_selected_field_selector_mismatch");

  // A schema-1 grid record loads with no projection.
  auto f = field_on(kT2, 2, 1, {10, 10}, {-100, -99}, {1, 2});
  ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, f));
  Bytes grid1;
  grid1.put<std::uint32_t>(1).put<std::uint64_t>(2).put<std::uint64_t>(1).floats({10, 10}).floats(
      {-100, -99});
  ASSERT_TRUE(cache::atomic_write_bytes(
      cache::grid_cache_path(root.path(), req, cache::grid_cache_key(f.grid)), grid1.b));
  auto g = cache::load_cached_selected_field(root.path(), req, kT2);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->field.native_projection);
  EXPECT_EQ(g->field.values, f.values);
}

// A field record says which rule picked its message; a record picked by another rule than today's
// for its selector (the total precipitation taken from the last bucket before the run's total was
// preferred) is extracted again, while fields whose picking never changed keep their records.
TEST(FieldRecords, ServedOnlyWhenPickedByTodaysRule) {
  const FieldSelector apcp{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}};
  const FetchRequest req = hrrr_request();
  const auto field_of = [](const FieldSelector& s) {
    return field_on(s, 2, 1, {10, 10}, {-100, -99}, {1, 2});
  };
  // The record of today's layout with the rule word (after the selector, at `at`) set to `rule`, or
  // removed with the (empty) source digest after it and the schema set to 4 (the layout before the
  // rule was kept) when `rule` is 0.
  const auto record = [&](const FieldSelector& s, std::size_t at, std::uint32_t rule) {
    const auto f = field_of(s);
    auto bytes = cache::encode_field_record(f, cache::grid_cache_key(f.grid));
    if (rule == 0) {
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at) + 12);
      bytes[0] = 4;
    } else {
      std::memcpy(bytes.data() + at, &rule, 4);
    }
    return bytes;
  };
  Bytes legacy_apcp;
  legacy_apcp.put<std::uint32_t>(static_cast<std::uint32_t>(CanonicalField::TotalPrecipitation))
      .put<std::uint32_t>(static_cast<std::uint32_t>(VerticalSelector::Kind::Surface))
      .text("K");
  legacy_apcp.put<std::uint64_t>(2).put<std::uint64_t>(1).floats({10, 10}).floats({-100, -99}).floats({1, 2});
  struct Case {
    const char* name;
    FieldSelector selector;
    std::vector<std::uint8_t> bytes;
    std::string reason;  // empty: served
  };
  const std::vector<Case> cases = {
      {"total precipitation picked today", apcp, record(apcp, 16, 2), ""},
      {"total precipitation picked by the first rule", apcp, record(apcp, 16, 1),
       "selected_field_rule_mismatch"},
      {"total precipitation of the layout before rules", apcp, record(apcp, 16, 0),
       "selected_field_rule_mismatch"},
      {"total precipitation of the unversioned layout", apcp, legacy_apcp.b,
       "legacy_selected_field_rule_mismatch"},
      {"2 m temperature of the layout before rules", kT2, record(kT2, 18, 0), ""},
      {"2 m temperature naming a rule it never had", kT2, record(kT2, 18, 2), "selected_field_rule_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, field_of(c.selector)));
    const fs::path path = cache::field_cache_path(root.path(), req, c.selector);
    ASSERT_TRUE(cache::atomic_write_bytes(path, c.bytes));
    const auto loaded = cache::load_cached_selected_field(root.path(), req, c.selector);
    EXPECT_EQ(loaded.has_value(), c.reason.empty());
    if (loaded) {
      EXPECT_EQ(loaded->field.values, (std::vector<float>{1, 2}));
    }
    EXPECT_EQ(quarantine_reason(path.parent_path(), path.filename().string()), c.reason);
  }
}

// A field record names the fetched file it was extracted from: a load naming the file the entry holds
// now is served only a record of those bytes, so an hour fetched again (the provider re-issued it) is
// extracted from its new values; a load that knows no digest (an archive run) does not check.
TEST(FieldRecords, ServedOnlyForTheBytesTheyCameFrom) {
  const FetchRequest req = hrrr_request();
  const std::string a(64, 'a'), b(64, 'b');
  const auto f = field_on(kT2, 2, 1, {10, 10}, {-100, -99}, {1, 2});
  auto before_sources = cache::encode_field_record(f, cache::grid_cache_key(f.grid));
  before_sources.erase(before_sources.begin() + 18, before_sources.begin() + 30);  // rule and digest
  before_sources[0] = 4;
  Bytes legacy;
  legacy.put<std::uint32_t>(2).put<std::uint32_t>(2).put<std::uint16_t>(2).text("K");
  legacy.put<std::uint64_t>(2).put<std::uint64_t>(1).floats({10, 10}).floats({-100, -99}).floats({1, 2});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
    std::string asked;
    std::string reason;  // empty: served
  };
  const std::vector<Case> cases = {
      {"the same bytes", cache::encode_field_record(f, cache::grid_cache_key(f.grid), a), a, ""},
      {"the hour fetched again", cache::encode_field_record(f, cache::grid_cache_key(f.grid), a), b,
       "selected_field_source_mismatch"},
      {"a record naming no source", cache::encode_field_record(f, cache::grid_cache_key(f.grid)), a,
       "selected_field_source_mismatch"},
      {"the layout before sources", before_sources, a, "selected_field_source_mismatch"},
      {"the unversioned layout", legacy.b, a, "legacy_selected_field_source_mismatch"},
      {"no digest known", cache::encode_field_record(f, cache::grid_cache_key(f.grid), a), "", ""},
      {"no digest known, the layout before sources", before_sources, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, f, a));
    const fs::path path = cache::field_cache_path(root.path(), req, kT2);
    ASSERT_TRUE(cache::atomic_write_bytes(path, c.record));
    EXPECT_EQ(cache::load_cached_selected_field(root.path(), req, kT2, c.asked).has_value(),
              c.reason.empty());
    EXPECT_EQ(quarantine_reason(path.parent_path(), path.filename().string()), c.reason);
  }
  // A store names its source, and a load of that source is served.
  TempDir root;
  ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, f, b));
  EXPECT_EQ(read_all(cache::field_cache_path(root.path(), req, kT2)),
            cache::encode_field_record(f, cache::grid_cache_key(f.grid), b));
  EXPECT_TRUE(cache::load_cached_selected_field(root.path(), req, kT2, b));
}

// The records a store writes are, byte for byte, the encoded records (their coordinate and value
// arrays are written from where they lie, not from an encoded copy).
TEST(FieldRecords, StoredRecordsAreTheEncodedRecords) {
  TempDir root;
  const FetchRequest req = hrrr_request();
  for (const auto& projection :
       {std::optional<NativeProjection>{},
        std::optional{NativeProjection{NativeProjection::LambertConformal{33, 45, -97.5}}}}) {
    fs::remove_all(root.path());
    const auto f = field_on(kT2, 3, 2, {41, 41, 41, 40, 40, 40}, {-101, -100, -99, -101, -100, -99},
                            {1, 2, 3, 4, 5, 6}, projection);
    ASSERT_TRUE(cache::store_cached_selected_field(root.path(), req, f));
    const auto key = cache::grid_cache_key(f.grid);
    EXPECT_EQ(read_all(cache::field_cache_path(root.path(), req, kT2)), cache::encode_field_record(f, key));
    EXPECT_EQ(read_all(cache::grid_cache_path(root.path(), req, key)),
              cache::encode_grid_record(f.grid, projection));
  }
}

// Every truncation and many single-byte corruptions of each record kind: a miss or a field equal
// to a well-formed one, never a crash (the sanitizer tree runs this too).
TEST(FieldRecords, TruncatedAndCorruptedRecordsAreMisses) {
  TempDir root;
  const FetchRequest req = hrrr_request();
  const auto f =
      field_on(kT2, 3, 2, {41, 41, 41, 40, 40, 40}, {-101, -100, -99, -101, -100, -99}, {1, 2, 3, 4, 5, 6},
               NativeProjection{NativeProjection::PolarStereographic{60, -105, true}});
  const auto key = cache::grid_cache_key(f.grid);
  const auto field_rec = cache::encode_field_record(f, key);
  const auto grid_rec = cache::encode_grid_record(f.grid, f.native_projection);
  Bytes legacy;
  legacy.put<std::uint32_t>(2).put<std::uint32_t>(2).put<std::uint16_t>(2).text("K");
  legacy.put<std::uint64_t>(3)
      .put<std::uint64_t>(2)
      .floats(f.grid.lat_deg())
      .floats(f.grid.lon_deg())
      .floats(f.values);
  const fs::path field_path = cache::field_cache_path(root.path(), req, kT2);
  const fs::path grid_path = cache::grid_cache_path(root.path(), req, key);

  const auto attempt = [&](const std::vector<std::uint8_t>& field_bytes,
                           const std::vector<std::uint8_t>& grid_bytes) {
    fs::remove_all(root.path());
    ASSERT_TRUE(cache::atomic_write_bytes(field_path, field_bytes));
    ASSERT_TRUE(cache::atomic_write_bytes(grid_path, grid_bytes));
    auto l = cache::load_cached_selected_field(root.path(), req, kT2);
    if (l) {
      EXPECT_EQ(l->field.grid.nx() * l->field.grid.ny(), l->field.values.size());
    }
  };
  for (const std::vector<std::uint8_t>* rec :
       {&field_rec, const_cast<const std::vector<std::uint8_t>*>(&legacy.b)}) {
    for (std::size_t n = 0; n < rec->size(); ++n) {
      attempt(std::vector<std::uint8_t>(rec->begin(), rec->begin() + n), grid_rec);
      if (n % 2) continue;
      auto bad = *rec;
      bad[n] ^= 0xFF;
      attempt(bad, grid_rec);
    }
  }
  for (std::size_t n = 0; n < grid_rec.size(); ++n) {
    attempt(field_rec, std::vector<std::uint8_t>(grid_rec.begin(), grid_rec.begin() + n));
    auto bad = grid_rec;
    bad[n] ^= 0x80;
    attempt(field_rec, bad);
  }
  // Truncated inside the values: neither layout decodes.
  fs::remove_all(root.path());
  ASSERT_TRUE(cache::atomic_write_bytes(
      field_path, std::vector<std::uint8_t>(field_rec.begin(), field_rec.begin() + 40)));
  EXPECT_FALSE(cache::load_cached_selected_field(root.path(), req, kT2));
  EXPECT_EQ(quarantine_reason(field_path.parent_path(), field_path.filename().string()),
            "selected_field_decode_error");
  // A key that would lead out of the cache: only the field record is moved.
  fs::remove_all(root.path());
  auto hostile = cache::encode_field_record(f, "../../../../../x");
  ASSERT_TRUE(cache::atomic_write_bytes(field_path, hostile));
  EXPECT_FALSE(cache::load_cached_selected_field(root.path(), req, kT2));
  EXPECT_EQ(quarantine_reason(field_path.parent_path(), field_path.filename().string()),
            "selected_field_decode_error");
}

}  // namespace
