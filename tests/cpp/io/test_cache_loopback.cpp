// The cached fetch against the loopback server: one download per entry across processes, a holder
// killed in the middle of a download, the cache switched off, archive sources, and a real GFS file
// fetched, extracted, stored and loaded back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>
#include <thread>

#include "io/cached_fetch.hpp"
#include "io/extract.hpp"
#include "io/fetch_cache.hpp"
#include "io/field_cache.hpp"
#include "corvane_test/loopback_tree.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_core::CanonicalField;
using corvane_core::CycleSpec;
using corvane_core::FieldSelector;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using corvane_core::VerticalSelector;
using corvane_io::FetchRequest;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;

// The source is pinned because grib_url dereferences source_override. The empty pattern list asks
// for the whole file rather than single messages.
FetchRequest hrrr_aws() {
  return FetchRequest{
      ModelRunRequest{ModelId::Hrrr, CycleSpec{"20240301", 12}, 6, "sfc"}, SourceId::Aws, {}, {}};
}

// Gives the URL at which the tests publish their file: the resolved location whose source equals
// the one the request names, so the request must carry a source_override. A source that resolves
// to no location throws, which fails the test rather than publishing at a wrong path.
std::string grib_url(const FetchRequest& r) {
  const auto urls = corvane_models::resolve_urls(r.request);
  for (const auto& u : *urls)
    if (u.source == *r.source_override) return u.grib_url;
  throw std::runtime_error("no location");
}

// A missing folder counts as empty, since a run that writes nothing need not create one. A folder
// that exists but cannot be listed gives false, so the expectation fails instead of passing
// unseen.
bool tree_is_empty(const fs::path& dir) {
  std::error_code ec;
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

// Each test gets its own server tree and cache root. The server keeps the request log, so
// downloads made by forked children are counted here too, while the results of a child come back
// through its exit code.
struct CacheLoopback : io_test::LoopbackTree {
  TempDir cache_root;
  std::string grib = io_test::read_data("io/nam_awp211_f012_sfc.grib2");

  // Counts the requests that ask for the file's data. A HEAD, a GET of bytes=0-0 and a plain GET
  // of the same path count as 1; other paths, such as an inventory, are left out.
  std::size_t data_gets(const std::string& url) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path == served_path(url) && r.range != "bytes=0-0")
        ++n;  // not a 1-byte probe
    return n;
  }
  // Runs one cached fetch in a child process; its exit code says hit (10), stored (20) or error (1).
  pid_t spawn_fetch(const FetchRequest& request) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child must end in _exit: returning would run the rest of the test a second time, and a
      // normal exit would run the cleanup inherited from the parent.
      auto r = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), true);
      ::_exit(!r ? 1 : r->cache_hit ? 10 : 20);
    }
    return pid;
  }
  // Blocks until the child ends and reaps it, so it can be called once per child. Exit statuses
  // lie in 0 to 255, which leaves -1 free to mean that a signal ended the child.
  static int exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(CacheLoopback, TwoProcessesDownloadOnce) {
  const FetchRequest request = hrrr_aws();
  const std::string url = grib_url(request);
  publish(url, grib);
  // About three seconds per download, so the second process finds the lock taken.
  server.set_script({{served_path(url), {{"chunk", 2000}, {"chunk_delay", 0.3}}}});
  const pid_t a = spawn_fetch(request);
  // The head start makes it likely that the first child is already downloading; the checks below
  // hold whichever child wins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const pid_t b = spawn_fetch(request);
  const int ca = exit_code(a), cb = exit_code(b);
  // Either child may take the lock, so the codes are compared in sorted order. Two downloads would
  // give 20 and 20, and an error in either child would make the smaller code 1.
  EXPECT_EQ(std::min(ca, cb), 10);
  EXPECT_EQ(std::max(ca, cb), 20);
  EXPECT_EQ(data_gets(url), 1u);
  // And this process is served from the entry without the network.
  auto again = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->cache_hit);
  EXPECT_EQ(std::string(again->result.bytes.begin(), again->result.bytes.end()), grib);
  EXPECT_EQ(data_gets(url), 1u);
  EXPECT_FALSE(fs::exists(again->bytes_path.parent_path() / "fetch.grib2.lock"));
}

TEST_F(CacheLoopback, HolderKilledMidDownloadLeavesNothingServed) {
  const FetchRequest request = hrrr_aws();
  const std::string url = grib_url(request);
  publish(url, grib);
  // Slower than in the test above: 1000 per 0.5 against 2000 per 0.3 is under a third of the rate,
  // so about three seconds become about ten and the kill lands before the last chunk.
  server.set_script({{served_path(url), {{"chunk", 1000}, {"chunk_delay", 0.5}}}});
  const pid_t holder = spawn_fetch(request);
  const auto [bytes_path, meta_path] = corvane_io::cache::fetch_cache_paths(cache_root.path(), request);
  const fs::path lock = bytes_path.parent_path() / "fetch.grib2.lock";
  // A generous deadline for the child to reach its download: a loaded machine may start it late.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (data_gets(url) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Without the lock in place before the kill, the absence checks below would also pass for a
  // child that never got as far as the download.
  ASSERT_TRUE(fs::exists(lock));
  ::kill(holder, SIGKILL);
  // SIGKILL leaves the child no chance to clean up, and -1 confirms that it did not finish first.
  // The wait also matters for the takeover below: a dead child keeps its process id until it is
  // reaped.
  EXPECT_EQ(exit_code(holder), -1);
  EXPECT_FALSE(fs::exists(bytes_path));
  EXPECT_FALSE(fs::exists(meta_path));
  EXPECT_FALSE(corvane_io::cache::load_cached_fetch(cache_root.path(), request));

  // The next process sees the holder gone, takes over at once and downloads.
  server.set_script({{served_path(url), nlohmann::json::object()}});
  // The clock starts after the chunk settings are dropped from the script, so the time measured is
  // that of the takeover and not of a slow transfer.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->cache_hit);
  // Not the wait for a live holder (up to the 45-minute give-up).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(std::string(r->result.bytes.begin(), r->result.bytes.end()), grib);
  EXPECT_FALSE(fs::exists(lock));
}

// A folder, a FIFO or a link to /dev/zero at the entry's image path is a damaged entry: set aside and
// fetched again, after which the entry serves. A NUL in the cache folder is refused, not cut.
TEST_F(CacheLoopback, WhateverSitsAtAnEntryPathIsFetchedAgain) {
  const FetchRequest request = hrrr_aws();
  const std::string url = grib_url(request);
  publish(url, grib);
  const auto [bytes_path, meta_path] = corvane_io::cache::fetch_cache_paths(cache_root.path(), request);
  // The lambdas return void because ASSERT_EQ leaves its function with a plain return; a failure
  // there ends the lambda, not the test. Opened like a normal file, the FIFO would wait for a
  // writer and /dev/zero would never reach an end.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"folder", [&] { fs::create_directories(bytes_path / "inside"); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(bytes_path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", bytes_path); }},
  };
  std::size_t gets = 0;
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Clears the good entry left by the previous case. The folder is then made again, as neither
    // mkfifo nor create_symlink creates parents.
    fs::remove_all(bytes_path.parent_path());
    fs::create_directories(bytes_path.parent_path());
    make();
    // With a record beside it the entry is a complete pair, so the load gets past the check for a
    // missing half.
    corvane_test::write_file(meta_path, "{}");
    auto r = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->cache_hit);
    // The server's log runs across the cases, so the expected total goes 1, 2, 3: one download per
    // case, and none for the repeat below.
    EXPECT_EQ(data_gets(url), ++gets);
    auto again = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), true);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->cache_hit);
    EXPECT_EQ(std::string(again->result.bytes.begin(), again->result.bytes.end()), grib);
  }

  const fs::path cut = cache_root.path() / "sub";
  // As a C string this path ends at the NUL and names the folder "sub", so a cut name would show
  // up as that folder being created.
  const fs::path with_nul(cut.string() + std::string(1, '\0') + "more");
  auto refused = corvane_io::fetch_bytes_with_cache(context, request, with_nul, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cache error: file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(data_gets(url), gets);
}

TEST_F(CacheLoopback, CacheOffAndArchiveSourcesWriteNothing) {
  const FetchRequest request = hrrr_aws();
  publish(grib_url(request), grib);
  // The second round would be a hit if the first had stored anything.
  for (int k = 0; k < 2; ++k) {
    auto r = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->cache_hit);
    // With the cache off, the result still names the place the entry would have.
    EXPECT_EQ(r->bytes_path, corvane_io::cache::fetch_cache_paths(cache_root.path(), request).first);
  }
  EXPECT_TRUE(tree_is_empty(cache_root.path()));

  TempDir archive;
  ScopedEnv earth2{"CORVANE_EARTH2_ARCHIVE", archive.path().string()};
  // The archive's layout for this request: model, then cycle (20240101 and hour 6 give
  // 20240101T06Z), then forecast hour 12 as lead012.
  const fs::path file = archive / "aifs" / "20240101T06Z" / "lead012.nc";
  corvane_test::write_file(file, "netcdf");
  const FetchRequest aifs{
      ModelRunRequest{ModelId::Aifs, CycleSpec{"20240101", 6}, 12, "oper"}, SourceId::Earth2Archive, {}, {}};
  for (bool on : {true, false}) {
    auto r = corvane_io::fetch_bytes_with_cache(context, aifs, cache_root.path(), on);
    ASSERT_TRUE(r) << r.error().message();
    // The path is that of the archive's own file, whether the cache is on or off: nothing is
    // copied into the cache, though the metadata path still points there.
    EXPECT_EQ(r->bytes_path, file);
    EXPECT_FALSE(r->cache_hit);
    EXPECT_EQ(r->metadata_path, corvane_io::cache::fetch_cache_paths(cache_root.path(), aifs).second);
  }
  EXPECT_TRUE(tree_is_empty(cache_root.path()));
}

TEST_F(CacheLoopback, RealGfsFileRoundTrip) {
  const std::string gfs = io_test::read_data("io/gfs_2p50_f000_subset.grib2");
  const FetchRequest request{ModelRunRequest{ModelId::Gfs, CycleSpec{"20170322", 0}, 0, "pgrb2.0p25"},
                             SourceId::Aws,
                             {"TMP:2 m above ground", "UGRD:10 m above ground"},
                             {}};
  publish(grib_url(request), gfs);  // no inventory: the whole file
  auto fetched = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), true);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_FALSE(fetched->cache_hit);
  EXPECT_EQ(fetched->result.bytes.size(), gfs.size());

  // The 500 hPa height is not among the request's patterns; it can be extracted because the whole
  // file was fetched.
  const std::vector<FieldSelector> selectors = {
      {CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}},
      {CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10), {}},
      {CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500), {}},
  };
  auto extracted = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      ModelId::Gfs, fetched->result.bytes, std::nullopt, selectors, std::nullopt, 0);
  ASSERT_TRUE(extracted) << extracted.error().message();
  // A partial extraction may return fewer fields than asked for, and the loop at the end pairs
  // fields[k] with selectors[k], so the count must hold first.
  ASSERT_EQ(extracted->fields.size(), 3u);
  for (const auto& f : extracted->fields) {
    auto stored = corvane_io::cache::store_cached_selected_field(cache_root.path(), request, f);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // One grid record for the three fields.
  const fs::path grids =
      corvane_io::cache::field_cache_path(cache_root.path(), request, selectors[0]).parent_path() / "grids";
  EXPECT_EQ(std::distance(fs::directory_iterator(grids), fs::directory_iterator()), 1);

  // The field and grid records lie below the entry's own folder, and storing them must not disturb
  // the fetched pair.
  auto second = corvane_io::fetch_bytes_with_cache(context, request, cache_root.path(), true);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cache_hit);
  for (std::size_t k = 0; k < selectors.size(); ++k) {
    auto loaded = corvane_io::cache::load_cached_selected_field(cache_root.path(), request, selectors[k]);
    ASSERT_TRUE(loaded) << selectors[k].key();
    EXPECT_TRUE(loaded->cache_hit);
    EXPECT_EQ(loaded->field, extracted->fields[k]);
  }
  // Both fetches together cost one download.
  EXPECT_EQ(data_gets(grib_url(request)), 1u);
}

}  // namespace
