// The store layer against the loopback object store (tests/support/http_server.py) standing in for
// the GOES-R buckets through CORVANE_URL_REWRITE: listings with pages, cached downloads, GLM files,
// scan discovery with a stand-in clock, and the channel downloads of one scan on the pool.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/interrupt.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/loopback_server.hpp"
#include "corvane_test/stop_after.hpp"
#include "products/goes/discovery.hpp"
#include "products/goes/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace batch = corvane_products::satellite::batch;
namespace native = corvane_products::satellite::native_sequence;
namespace goes = corvane_products::satellite::goes;
using batch::S3Object;

// The name is used three ways: as the directory under the server's root, in the rewrite rule, and
// as the first path segment of the logged requests and scripted answers.
constexpr std::string_view kBucket = "noaa-goes16";

// The last argument counts tenths of a second, like the last digit of the time stamps in GOES file
// names: 17, 3 means 17.3 s.
goes::UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int tenth = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::milliseconds(100 * tenth);
}

// Reads in binary mode so that comparisons hold byte for byte. A file that cannot be opened reads
// as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders and replaces an existing file. The temporary stream closes at the end
// of the statement, so the bytes are written out before the caller goes on.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// "sYYYYDDDHHMMSSt" digits of a time.
std::string stamp(goes::UtcTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto jan1 = std::chrono::sys_days{ymd.year() / 1 / 1};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::milliseconds>(t - day)};
  // The day of the year is the number of days since 1 January plus one. For 2 May 2025 at
  // 12:01:17.3 that is 121 + 1, which gives 20251221201173. The last digit is milliseconds divided
  // by 100.
  return fmt::format("{:04}{:03}{:02}{:02}{:02}{}", static_cast<int>(ymd.year()), (day - jan1).count() + 1,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count() / 100);
}

// Key of a CMIP file of a product, channel and start (end 2 min 20 s later).
std::string cmip_key(std::string_view product, int channel, goes::UtcTime start, std::string_view sat = "G16") {
  std::string folder(product);
  // The sector digit leaves the folder name but stays in the file name, so files of M1 and M2 lie
  // side by side under one CMIPM folder.
  if (folder.ends_with("M1") || folder.ends_with("M2")) folder.pop_back();
  const goes::UtcTime end = start + std::chrono::seconds(140);
  // The folder follows the start time: a scan that begins at 12:59 is filed under hour 12 although
  // it ends after 13:00. The creation stamp is 20 s after the end.
  return batch::goes_hour_prefix(folder, start) +
         fmt::format("OR_{}-M6C{:02}_{}_s{}_e{}_c{}.nc", product, channel, sat, stamp(start), stamp(end),
                     stamp(end + std::chrono::seconds(20)));
}

// Gives a test its own bucket directory, cache and server. The code under test asks for the public
// bucket address, the rewrite rule sends those requests to the loopback server, and the helpers
// then read the server's log or the cache to see what happened.
struct StoreFixture : ::testing::Test {
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    root = fs::path(::testing::TempDir()) /
           fmt::format("satstore-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / kBucket);
    // The cache lies beside the server's root and not in it, so downloaded files cannot show up in
    // a listing. It is removed but not created: a download has to make its own folders.
    cache = root.string() + "-cache";
    fs::remove_all(cache);
    // The server starts first because the rewrite rule contains its address, and the client is
    // built last, when the rule is already set.
    server = std::make_unique<corvane_test::LoopbackServer>(root);
    rewrite = std::make_unique<corvane_test::ScopedEnv>(
        "CORVANE_URL_REWRITE", fmt::format("https://{}.s3.amazonaws.com/={}/{}/", kBucket, server->base(), kBucket));
    client = batch::build_agent();
  }
  void TearDown() override {
    // The server goes before its directory does, so it is not left serving files that are being
    // deleted.
    server.reset();
    fs::remove_all(root);
    fs::remove_all(cache);
  }
  void put(const std::string& key, std::string_view bytes) { write_file(root / kBucket / key, bytes); }
  // Sets how many keys the server puts on one listing page. Small pages make a handful of files
  // enough to need continuation tokens.
  void page_size(int n) const {
    const std::string body = nlohmann::json{{"page_size", n}}.dump();
    corvane_test::control_request(server->url("/__config"), &body);
  }
  // Request paths in the order logged, query included. They are the paths after the rewrite, so
  // they begin with the bucket name.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.path);
    return out;
  }
  // Collects the prefix value of the logged listings in request order, still percent-encoded.
  // Requests without a prefix, such as downloads, are skipped. The 7 is the length of "prefix=".
  std::vector<std::string> listing_prefixes() const {
    std::vector<std::string> out;
    for (const auto& p : paths()) {
      const auto from = p.find("prefix=");
      if (from == std::string::npos) continue;
      out.push_back(p.substr(from + 7, p.find('&', from) - from - 7));
    }
    return out;
  }
  // Counts entries under the cache whose name contains ".tmp-", the mark of an unfinished
  // download. A cache that was never created counts as 0, because iterating over it would throw.
  std::size_t temporaries() const {
    std::size_t n = 0;
    if (!fs::exists(cache)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(cache)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    }
    return n;
  }

  fs::path root;
  fs::path cache;
  std::unique_ptr<corvane_test::LoopbackServer> server;
  std::unique_ptr<corvane_test::ScopedEnv> rewrite;
  std::shared_ptr<batch::HttpClient> client;
};

// A clock standing still at one instant that counts the pauses asked of it and keeps the lines said.
struct StillClock {
  // Pauses do not move this time, so it is the same in a call's last attempt as in its first.
  goes::UtcTime now;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> lines;
  // The three functions hold a pointer to this object, so it must outlive the call and stay where
  // it is. The pause returns at once, which lets a test ask for 20 s retries without waiting.
  batch::DiscoveryClock seam() {
    return {[this] { return now; }, [this](std::chrono::milliseconds ms) { pauses.push_back(ms); },
            [this](std::string_view line) { lines.emplace_back(line); }};
  }
};

TEST_F(StoreFixture, RealMesoscaleScanIsDiscoveredAndDownloadedWhole) {
  const fs::path goes_dir = corvane_test::shared_testdata_dir() / "goes";
  // Both names carry the same start, 2017 day 193 at 18:11:26.8, and differ in channel and
  // creation time. The common start is what joins them into one scan.
  const std::vector<std::string> names = {
      "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc",
      "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc"};
  for (const auto& n : names) {
    if (!fs::exists(goes_dir / n)) GTEST_SKIP() << "shared GOES files not present";
    fs::create_directories(root / kBucket / "ABI-L2-CMIPM/2017/193/18");
    fs::copy_file(goes_dir / n, root / kBucket / "ABI-L2-CMIPM/2017/193/18" / n);
  }
  native::DiscoveryRequest request;
  request.start_time_utc = at(2017, 7, 12, 18, 0);
  request.end_time_utc = at(2017, 7, 12, 18, 59, 59);
  request.retry_sleep_ms = 0;
  // The clock stands years after the scan, so the scan can be found only through the explicit
  // window.
  StillClock clock{at(2026, 1, 1, 0, 0)};
  auto scans = native::discover_scans(*client, kBucket, "ABI-L2-CMIPM", {1, 3}, request, clock.seam());
  ASSERT_TRUE(scans) << scans.error().message;
  ASSERT_EQ(scans->size(), 1u);
  const auto& scan = scans->front();
  // The id cuts the start to whole seconds, while scan_time keeps the tenths: 18:11:26.8 appears
  // as 181126Z.
  EXPECT_EQ(scan.scan_id, "G16_ABI-L2-CMIPM_20170712T181126Z");
  EXPECT_EQ(scan.scan_time, at(2017, 7, 12, 18, 11, 26, 8));
  EXPECT_EQ(scan.scan_end_time, at(2017, 7, 12, 18, 11, 32, 6));
  EXPECT_EQ(scan.channels.at(1).size, fs::file_size(goes_dir / names[0]));

  // Sector 2 is looked up in the same folder, where only sector 1 files lie. The listing itself
  // succeeds, so the error speaks of missing groups and not of a failed request.
  auto m2 = native::discover_scans(*client, kBucket, "ABI-L2-CMIPM2", {1, 3}, request, clock.seam());
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().message,
            "no complete GOES ABI scans found for ABI-L2-CMIPM2 channels [1, 3]: listed ABI hours but found no "
            "complete scan/channel groups");

  // The channels are asked for in falling order, and the result is keyed by channel, so the order
  // of the request does not matter.
  auto files = native::download_scan_channels(kBucket, cache, scan, {3, 1}, true, 2);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 2u);
  for (const auto& [channel, object] : *files) {
    EXPECT_FALSE(object.cache_hit);
    EXPECT_EQ(read_file(object.local_path), read_file(goes_dir / names[channel == 1 ? 0 : 1]));
    EXPECT_EQ(object.local_path, cache / "satellite" / kBucket / scan.channels.at(channel).key);
  }
  // The files are complete on disk now, so both come from the cache. A worker count of 0 is
  // accepted.
  auto again = native::download_scan_channels(kBucket, cache, scan, {1, 3}, true, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->at(1).cache_hit && again->at(3).cache_hit);
  // The same scan through the batch: both sectors share the folder, only M1 files are there.
  StillClock batch_clock{at(2017, 7, 12, 18, 30)};
  // The four numbers are the hours to list, the retries, the pause in milliseconds and the number
  // of scans wanted. One hour means the current hour's folder, here 18.
  auto recent = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPM1", {1, 3}, 1, 0, 0, 1,
                                                      batch_clock.seam());
  ASSERT_TRUE(recent) << recent.error().message;
  EXPECT_EQ(recent->front().scan_id, "G16_ABI-L2-CMIPM1_20170712T181126Z");
}

TEST_F(StoreFixture, ListingsFollowTokensAndEncodeQueries) {
  // The file number is also the length, 0 to 4 bytes, so a size tells which key an entry belongs
  // to.
  for (int i = 0; i < 5; ++i) put(fmt::format("ABI-L2-CMIPC/2025/122/12/f{}.nc", i), std::string(i, 'x'));
  // This key sorts before f0.nc and contains a character that XML must escape, which shows whether
  // a lister decodes its keys.
  put("ABI-L2-CMIPC/2025/122/12/a&b.nc", "y");
  put("ABI-L2-CMIPC/2025/122/13/other.nc", "z");
  // Six matching keys at two a page take three requests. The key of hour 13 lies outside the
  // prefix and must not be counted.
  page_size(2);
  auto native_list = native::list_s3_objects(*client, kBucket, "ABI-L2-CMIPC/2025/122/12/");
  ASSERT_TRUE(native_list) << native_list.error().message;
  ASSERT_EQ(native_list->size(), 6u);
  EXPECT_EQ(native_list->front().key, "ABI-L2-CMIPC/2025/122/12/a&b.nc");
  // Index 2 is f1.nc, after a&b.nc and f0.nc, so its size is 1.
  EXPECT_EQ((*native_list)[2].size, 1u);
  EXPECT_FALSE((*native_list)[2].last_modified.empty());
  const auto logged = paths();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "/noaa-goes16/?list-type=2&prefix=ABI-L2-CMIPC%2F2025%2F122%2F12%2F&max-keys=1000");
  // The token is ct+2/x== and has to be encoded: a raw plus in a query may be read as a space, and
  // the store would then not know the token.
  EXPECT_TRUE(logged[1].ends_with("&continuation-token=ct%2B2%2Fx%3D%3D")) << logged[1];

  auto batch_list = batch::list_s3_objects(*client, kBucket, "ABI-L2-CMIPC/2025/122/12/");
  ASSERT_TRUE(batch_list);
  ASSERT_EQ(batch_list->size(), 6u);
  // This lister keeps the key as written in the XML, while the native one above returned a plain
  // ampersand.
  EXPECT_EQ(batch_list->front().key, "ABI-L2-CMIPC/2025/122/12/a&amp;b.nc");

  // An endless body is cut at 10 MiB with the client's error.
  server->set_script({{"/noaa-goes16/", {{"endless", 12 << 20}}}});
  auto huge = batch::list_s3_objects(*client, kBucket, "x/");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "response body exceeds 10485760 bytes");
  // A 503 must come back as an error, since an empty list would look like an hour without files.
  server->set_script({{"/noaa-goes16/", {{"statuses", {503}}}}});
  auto failed = native::list_s3_objects(*client, kBucket, "x/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "http status: 503");
}

TEST_F(StoreFixture, TokensThatNeverEndAreBounded) {
  // Builds a page with one key and a token. The token says that more follows, so no page made here
  // ends a listing by itself.
  const auto page = [](const std::string& token, const std::string& key) {
    return nlohmann::json{{"status", 200},
                          {"body", "<ListBucketResult><Contents><Key>" + key +
                                       "</Key></Contents><NextContinuationToken>" + token +
                                       "</NextContinuationToken></ListBucketResult>"}};
  };
  // A token handed out twice ends the listing.
  server->set_script({{"/noaa-goes16/", {{"steps", {page("a", "k1"), page("b", "k2"), page("a", "k3")}}}}});
  // The third page hands out "a" again. The listing ends there as a success and keeps that page's
  // key: three requests, three keys.
  auto repeated = batch::list_s3_objects(*client, kBucket, "p/");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->size(), 3u);
  EXPECT_EQ(paths().size(), 3u);
  // Ever new tokens fail once the page cap is reached.
  server->reset();
  // The log was just emptied, so the count at the end covers this listing alone.
  nlohmann::json steps = nlohmann::json::array();
  // One page more than the cap is scripted, t0 to t1000, so it is the cap that stops the listing
  // and not a lack of answers.
  for (std::size_t i = 0; i <= batch::kListingPageCap; ++i) steps.push_back(page(fmt::format("t{}", i), "k"));
  server->set_script({{"/noaa-goes16/", {{"steps", steps}}}});
  auto endless = native::list_s3_objects(*client, kBucket, "p/");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "object listing of p/ did not end within 1000 pages");
  // The cap counts requests made: after page 1000 no further one is sent.
  EXPECT_EQ(paths().size(), batch::kListingPageCap);
}

TEST_F(StoreFixture, HostileListingsEndWithinTheirBytesAndTime) {
  for (int i = 0; i < 6; ++i) put(fmt::format("p/f{}.nc", i), "x");
  page_size(2);
  // Pages of about 600 bytes: the third goes past 1000 bytes over the listing.
  auto over = batch::list_all_pages(*client, kBucket, "p/", false, {.total_bytes = 1000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "object listing of p/ exceeds 1000 bytes in total");
  // Six keys at two a page would need three requests. The total is checked while the pages come
  // in, so the last page is never asked for.
  EXPECT_EQ(paths().size(), 2u);
  // The same three pages fit into 4000 bytes, so the failure above came from the limit and not
  // from the listing.
  ASSERT_TRUE(batch::list_all_pages(*client, kBucket, "p/", false, {.total_bytes = 4000}));

  // A page that drips a byte every 50 ms ends at the listing's time limit.
  const nlohmann::json drip = {{"status", 200},
                               {"body", std::string(400, ' ') + "<ListBucketResult></ListBucketResult>"},
                               {"chunk", 1},
                               {"chunk_delay", 0.05}};
  // At 50 ms a byte the 437 bytes would take about 22 s. Data keeps arriving, so a limit on
  // silence alone would not end the transfer. The first answer serves the timed listing, the
  // second the interrupted one.
  server->set_script({{"/noaa-goes16/", {{"steps", {drip, drip}}}}});
  auto slow = batch::list_all_pages(*client, kBucket, "p/", true, {.time = std::chrono::milliseconds(1500)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "object listing of p/ did not finish within 1.5 s");
  // Ctrl-C: the interrupt ends the transfer at once, whatever time is left.
  corvane_core::set_interrupt_poll([]() noexcept { return true; });
  auto interrupted = batch::list_s3_objects(*client, kBucket, "p/");
  // The poll is taken away before the checks, so the request seen next is one that was remembered
  // and not a new answer from the poll.
  corvane_core::set_interrupt_poll(nullptr);
  EXPECT_TRUE(corvane_core::interrupt_requested());
  // The remembered interrupt belongs to the whole process. Left set, it would stop later transfers
  // too.
  corvane_core::clear_interrupt();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message, "interrupted");
}

TEST_F(StoreFixture, RedirectsAreFollowedOrFailNeverTakenForEmpty) {
  put("p/a.nc", "aaaa");
  put("p/b.nc", "bbbbbb");
  // A listing answered 302 without a Location fails naming the status; with one it is followed.
  server->set_script({{"/noaa-goes16/", {{"statuses", {302}}}}});
  auto bare = batch::list_s3_objects(*client, kBucket, "p/");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message,
            "redirect response missing Location header for "
            "https://noaa-goes16.s3.amazonaws.com/?list-type=2&prefix=p%2F&max-keys=1000 (status 302 Found)");
  // The Location is relative and is resolved against the bucket's public address, so the rewrite
  // applies again. One step is scripted, and the request that follows gets the normal listing.
  server->set_script(
      {{"/noaa-goes16/",
        {{"steps", {{{"status", 307}, {"location", "/?list-type=2&prefix=p%2F&max-keys=1000"}}}}}}});
  auto moved = native::list_s3_objects(*client, kBucket, "p/");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->size(), 2u);

  // A download is followed to where the store points; it never commits a redirect as an empty file.
  const fs::path path = cache / "a.nc";
  server->set_script({{"/noaa-goes16/p/a.nc", {{"steps", {{{"status", 301}, {"location", "/p/b.nc"}}}}}}});
  // The listed size 6 is the length of b.nc; a.nc has 4 bytes. The count is checked against the
  // body at the end of the redirect.
  auto followed = batch::download_object_to_path(*client, kBucket, path, S3Object{"p/a.nc", "", 6}, false);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(read_file(path), "bbbbbb");
  // The file from the download above must go, or the checks below that no file exists would fail.
  fs::remove(path);
  nlohmann::json loop = nlohmann::json::array();
  // Eleven answers, all pointing back to the same object, are enough to run into the redirect
  // limit.
  for (int i = 0; i <= 10; ++i) loop.push_back({{"status", 302}, {"location", "/p/a.nc"}});
  // Three ways to fail: no target, a target that leaves https for plain http, and a loop. The
  // messages name the public address and not the loopback one.
  const struct {
    nlohmann::json steps;
    std::string message;
  } failing[] = {
      {{{{"status", 302}}},
       "redirect response missing Location header for https://noaa-goes16.s3.amazonaws.com/p/a.nc (status "
       "302 Found)"},
      {{{{"status", 302}, {"location", "http://127.0.0.1:9/p/b.nc"}}},
       "refusing redirect from https://noaa-goes16.s3.amazonaws.com/p/a.nc to insecure "
       "http://127.0.0.1:9/p/b.nc"},
      {loop, "too many redirects while requesting https://noaa-goes16.s3.amazonaws.com/p/a.nc"},
  };
  for (const auto& f : failing) {
    server->set_script({{"/noaa-goes16/p/a.nc", {{"steps", f.steps}}}});
    // Size 0 means unknown, so no size check can fail before the redirect error does.
    auto failed = batch::download_object_to_path(*client, kBucket, path, S3Object{"p/a.nc", "", 0}, false);
    ASSERT_FALSE(failed) << f.message;
    EXPECT_EQ(failed.error().message, f.message);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(StoreFixture, DownloadsNeverWriteMoreThanListed) {
  put("p/big.nc", std::string(5000, 'b'));
  const fs::path path = cache / "e.nc";
  // A listed size no GOES file has is refused before any request.
  auto huge =
      batch::download_object_to_path(*client, kBucket, path, S3Object{"p/e.nc", "", UINT64_MAX}, true);
  ASSERT_FALSE(huge);
  // The limit in the message is 2048 MiB, the same value download_read_limit gives for an unknown
  // size.
  EXPECT_EQ(huge.error().message,
            "listed size 18446744073709551615 of p/e.nc exceeds the 2147483648 bytes a GOES file may have");
  EXPECT_TRUE(paths().empty());
  // An endless body is cut at the listed size; an announced length over it is refused at the head.
  server->set_script({{"/noaa-goes16/p/e.nc", {{"endless", 1 << 20}}}});
  // The first body has no announced end, so its bytes are counted until they pass 100. The second
  // is a real file of 5000 bytes, and the error names that announced length.
  for (const auto& [key, message] :
       {std::pair<std::string, std::string>{"p/e.nc", "response body exceeds 100 bytes"},
        {"p/big.nc", "downloaded byte count mismatch for p/big.nc: expected 100, got 5000"}}) {
    auto cut = batch::download_object_to_path(*client, kBucket, path, S3Object{key, "", 100}, true);
    ASSERT_FALSE(cut) << key;
    EXPECT_EQ(cut.error().message, message);
    EXPECT_FALSE(fs::exists(path));
  }
  // A refused download must also clean up its temporary, not just keep the final name free.
  EXPECT_EQ(temporaries(), 0u);
}

TEST_F(StoreFixture, DownloadsReuseCompleteFilesAndNeverLeavePartialOnes) {
  const std::string key = "ABI-L2-CMIPC/2025/122/12/f.nc";
  const std::string bytes = corvane_test::pattern_bytes(70000);
  put(key, bytes);
  // The size must equal the real length, because both the cache check and the check after a
  // download compare against it.
  const S3Object object{key, "2025-05-02T12:04:30.000Z", bytes.size()};
  const fs::path path = batch::object_cache_path(cache, kBucket, key);

  auto first = batch::download_object_to_path(*client, kBucket, path, object, true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->cache_hit);
  EXPECT_EQ(read_file(path), bytes);
  // Empties the request log, so an empty list after the next call proves that the hit was decided
  // from the disk alone.
  server->reset();
  auto hit = batch::download_object_to_path(*client, kBucket, path, object, true);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->cache_hit);
  EXPECT_TRUE(paths().empty());
  // Without permission to use the cache the object is fetched again, although the file on disk is
  // complete.
  auto fresh = batch::download_object_to_path(*client, kBucket, path, object, false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->cache_hit);
  EXPECT_EQ(paths().size(), 1u);

  // One byte short on disk: fetched again.
  write_file(path, bytes.substr(1));
  // The log is emptied again so that exactly one request can be tied to the refetch.
  server->reset();
  auto refetched = batch::download_object_to_path(*client, kBucket, path, object, true);
  ASSERT_TRUE(refetched);
  EXPECT_FALSE(refetched->cache_hit);
  EXPECT_EQ(paths().size(), 1u);
  EXPECT_EQ(read_file(path), bytes);

  // Listed size 0: never a hit, the received length is recorded.
  write_file(path, "");
  // The file on disk is empty as well, so comparing sizes alone would match 0 with 0 and wrongly
  // report a hit.
  auto unknown = batch::download_object_to_path(*client, kBucket, path, S3Object{key, "", 0}, true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->cache_hit);
  EXPECT_EQ(unknown->size, bytes.size());
  EXPECT_EQ(read_file(path), bytes);

  // Size off by one either way, and a short body: errors, the old file untouched, no temporary.
  write_file(path, "old");
  // The listed sizes are 69999 and 70001 against a body of 70000. The 3 bytes on disk match
  // neither, so both calls really download.
  for (const std::uint64_t listed : {bytes.size() - 1, bytes.size() + 1}) {
    auto off = batch::download_object_to_path(*client, kBucket, path, S3Object{key, "", listed}, true);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message, fmt::format("downloaded byte count mismatch for {}: expected {}, got {}", key,
                                               listed, bytes.size()));
  }
  server->set_script({{"/noaa-goes16/" + key, {{"short_body", 100}}}});
  auto short_body = batch::download_object_to_path(*client, kBucket, path, object, true);
  ASSERT_FALSE(short_body);
  EXPECT_FALSE(short_body.error().message.empty());
  // The old content survives because a download is written to a temporary and takes the final name
  // only when it is complete.
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(temporaries(), 0u);

  auto missing = batch::download_object_to_path(*client, kBucket, cache / "m.nc", S3Object{"nope.nc", "", 1}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "http status: 404");
  // A 404 must not leave an empty file behind, which a later call could take for the object.
  EXPECT_FALSE(fs::exists(cache / "m.nc"));
}

// A download killed mid-way (its process gone, in this container or another) leaves its temporary
// beside the file; a later run of that folder removes it once nobody has written to it for the
// cache's abandon age, and leaves a temporary still being written (a neighbour's download) alone.
TEST_F(StoreFixture, LaterRunsRemoveAbandonedTemporariesOnly) {
  const std::string key = "ABI-L2-CMIPC/2025/122/12/f.nc";
  const std::string bytes = corvane_test::pattern_bytes(5000);
  put(key, bytes);
  const S3Object object{key, "2025-05-02T12:04:30.000Z", bytes.size()};
  const fs::path path = batch::object_cache_path(cache, kBucket, key);
  // Both temporaries belong to other files, g.nc and h.nc, so the sweep has to look at the whole
  // folder and not just at leftovers of the file being fetched.
  const fs::path abandoned = path.parent_path() / ".g.nc.tmp-999999999-1746187470000";
  const fs::path in_flight = path.parent_path() / ".h.nc.tmp-999999999-1746187470001";
  write_file(abandoned, bytes.substr(0, 100));
  write_file(in_flight, bytes.substr(0, 100));
  // Five seconds beyond the age keeps the test clear of the exact boundary.
  const auto old = std::chrono::file_clock::now() - corvane_io::cache::kAbandonedAfter - std::chrono::seconds(5);
  fs::last_write_time(abandoned, old);
  // The first round downloads the file and the second finds it in the cache. The sweep has to run
  // in both cases, also when nothing is fetched.
  for (const bool use_cache : {false, true}) {
    auto done = batch::download_object_to_path(*client, kBucket, path, object, use_cache);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->cache_hit, use_cache);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(in_flight));
    // Puts the swept file back for the next round. Its time is set after the write, because
    // writing makes the file new again.
    write_file(abandoned, "x");
    fs::last_write_time(abandoned, old);
  }
  EXPECT_EQ(read_file(path), bytes);
}

// A download that wrote nothing for longer than the abandon age (its process stopped, its container
// paused) loses its temporary to the sweep of another call in that folder. It ends saying so, naming
// its temporary, instead of with a bare "No such file or directory"; the other call's file stands,
// nothing is left behind, and the call succeeds when retried.
TEST_F(StoreFixture, ADownloadWhoseTemporaryWasSweptSaysSo) {
  const std::string key = "ABI-L2-CMIPC/2025/122/12/f.nc";
  const std::string bytes = corvane_test::pattern_bytes(70000);
  put(key, bytes);
  const S3Object object{key, "2025-05-02T12:04:30.000Z", bytes.size()};
  const fs::path path = batch::object_cache_path(cache, kBucket, key);
  // The first request's head is sent and its body held until another answer of the key is complete.
  server->set_script({{"/noaa-goes16/" + key, {{"steps", {{{"status", 200}, {"body_after_served", 1}}}}}}});
  // Written by the thread below and read only after the join. An empty optional would mean that
  // the call never returned a result.
  std::optional<std::expected<batch::DownloadedObject, batch::BoxedError>> stalled;
  // Declared after the variable it writes to, so if an assertion leaves the test early, the thread
  // is joined before that variable is destroyed.
  std::jthread first(
      [&] { stalled = batch::download_object_to_path(*client, kBucket, path, object, false); });
  // Its temporary, opened at the head, untouched since: aged past the abandon age.
  fs::path temporary;
  // Waits up to 30 s, 3000 rounds of 10 ms, for the other thread to open its temporary.
  for (int i = 0; i < 3000 && temporary.empty(); ++i) {
    // The folder may not exist yet. With an error code the iterator is simply at its end, where
    // the plain form would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path.parent_path(), ec)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) temporary = e.path();
    }
    if (temporary.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(temporary.empty());
  // Setting the time by hand stands in for half an hour of silence. It must happen before the
  // second call, whose sweep goes by this time.
  fs::last_write_time(temporary, std::chrono::file_clock::now() - corvane_io::cache::kAbandonedAfter -
                                     std::chrono::seconds(5));
  // A client of its own keeps this call independent of the one that is still held in the first
  // transfer.
  const auto other_client = batch::build_agent();
  auto other = batch::download_object_to_path(*other_client, kBucket, path, object, false);
  ASSERT_TRUE(other) << other.error().message;
  // The second answer is complete, so the server lets go of the held body and the first call can
  // run to its end. From here on its result may be read.
  first.join();
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(*stalled);
  EXPECT_EQ(
      stalled->error().message,
      fmt::format("partial download of {} was removed as abandoned: nothing was written to {} for longer "
                  "than 1800 s; the call may be retried",
                  key, temporary.string()));
  EXPECT_EQ(read_file(path), bytes);
  // Neither the swept call nor the one that swept leaves a temporary behind.
  EXPECT_EQ(temporaries(), 0u);
  auto retried = batch::download_object_to_path(*client, kBucket, path, object, false);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(read_file(path), bytes);
}

TEST_F(StoreFixture, ChannelDownloadsOfOneScan) {
  batch::AbiScan scan;
  std::map<std::uint8_t, std::string> bytes;
  for (int c = 1; c <= 16; ++c) {
    const std::string key = cmip_key("ABI-L2-CMIPC", c, at(2025, 5, 2, 12, 1, 17, 3));
    // Lengths run from 3001 to 3016, so a body filed under the wrong channel would show in its
    // size.
    bytes[static_cast<std::uint8_t>(c)] = corvane_test::pattern_bytes(3000 + c, c);
    put(key, bytes[static_cast<std::uint8_t>(c)]);
    scan.channels[static_cast<std::uint8_t>(c)] = S3Object{key, "", 3000u + c};
  }
  std::vector<std::uint8_t> all;
  // Asks for the channels from 16 down to 1, while the results are checked from 1 up, so the order
  // must come from the result map.
  for (int c = 16; c >= 1; --c) all.push_back(static_cast<std::uint8_t>(c));

  auto batch_files = batch::download_abi_channels(*client, kBucket, cache, scan.channels, {13, 2}, true);
  ASSERT_TRUE(batch_files);
  EXPECT_EQ(batch_files->size(), 2u);
  // The map passed in holds channel 1 alone, and the missing channel 7 is named in the error.
  auto missing = batch::download_abi_channels(*client, kBucket, cache, {{1, scan.channels[1]}}, {1, 7}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing ABI C07 in discovered scan");

  for (const std::size_t workers : {std::size_t{0}, std::size_t{4}}) {
    // The cache is off, so the second worker count downloads all files anew instead of finding
    // those of the first.
    auto files = native::download_scan_channels(kBucket, cache, scan, all, false, workers);
    ASSERT_TRUE(files) << files.error().message;
    ASSERT_EQ(files->size(), 16u);
    std::uint8_t expected = 1;
    for (const auto& [channel, object] : *files) {
      EXPECT_EQ(channel, expected++);
      EXPECT_EQ(object.size_bytes, bytes[channel].size());
      EXPECT_EQ(read_file(object.local_path), bytes[channel]);
    }
  }
  // One failing channel of sixteen is the result.
  batch::AbiScan broken = scan;
  // The list now says 3010 bytes for channel 9 while the store holds 3009. The error must be this
  // one, even with the other fifteen channels succeeding beside it.
  broken.channels[9].size += 1;
  auto failed = native::download_scan_channels(kBucket, cache, broken, all, false, 8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, fmt::format("downloaded byte count mismatch for {}: expected {}, got {}",
                                                broken.channels[9].key, broken.channels[9].size, bytes[9].size()));
  // Channel 9 is still wrong here but is not asked for, so the error can only be about the missing
  // channel 7.
  broken.channels.erase(7);
  auto lacking = native::download_scan_channels(kBucket, cache, broken, {7}, true, 0);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().message, "missing ABI C07 in discovered scan");
}

// The channels of a scan download on threads of their own while the calling thread waits asking for
// Ctrl-C: with every answer dripping for half a minute, the calling thread's stop ends them all,
// the result is the interrupted error, and the cache holds neither a file nor a temporary.
TEST_F(StoreFixture, ChannelDownloadsEndOnAStopSeenByTheWaitingThread) {
  batch::AbiScan scan;
  nlohmann::json script = nlohmann::json::object();
  std::vector<std::uint8_t> wanted;
  for (int c = 1; c <= 4; ++c) {
    const std::string key = cmip_key("ABI-L2-CMIPC", c, at(2025, 5, 2, 12, 1, 17, 3));
    const std::string bytes(3000, static_cast<char>('a' + c));
    put(key, bytes);
    scan.channels[static_cast<std::uint8_t>(c)] = S3Object{key, "", 3000u};
    // A body of 3000 bytes in chunks of 100, one a second, takes about 30 s, far longer than the
    // stop needs.
    script["/noaa-goes16/" + key] = {{"steps", {{{"status", 200}, {"body", bytes}, {"chunk", 100}, {"chunk_delay", 1}}}}};
    wanted.push_back(static_cast<std::uint8_t>(c));
  }
  // With four workers all channels are under way when the stop comes. With two, half of them are
  // still waiting and must not be fetched afterwards.
  for (const std::size_t workers : {std::size_t{4}, std::size_t{2}}) {
    // Served steps are used up, so the script is set again for the second round.
    server->set_script(script);
    corvane_test::StopAfter stop(3);
    auto files = native::download_scan_channels(kBucket, cache, scan, wanted, false, workers);
    ASSERT_FALSE(files) << workers;
    EXPECT_EQ(files.error().message, corvane_core::kInterruptedReason) << workers;
    // At least three asks show that the waiting thread keeps polling and does not just look once
    // before it blocks.
    EXPECT_GE(stop.asks(), 3u);
    EXPECT_EQ(temporaries(), 0u) << workers;
    for (const auto& [channel, object] : scan.channels)
      EXPECT_FALSE(fs::exists(batch::object_cache_path(cache, kBucket, object.key))) << workers;
  }
}

TEST_F(StoreFixture, RecentGlmFiles) {
  const fs::path glm = corvane_test::shared_testdata_dir() / "goes" /
                       "OR_GLM-L2-LCFA_G16_s20203662359400_e20210010000004_c20210010000030.nc";
  if (!fs::exists(glm)) GTEST_SKIP() << "shared GOES files not present";
  put("GLM-L2-LCFA/2020/366/23/" + glm.filename().string(), read_file(glm));
  // This newer-looking entry would fall in the listed hour, but its upper-case extension keeps it
  // out of the result.
  put("GLM-L2-LCFA/2020/366/23/OR_GLM-L2-LCFA_G16_s20203662359200_e20203662359400_c20203662359420.NC", "upper");
  put("GLM-L2-LCFA/2020/366/22/OR_GLM-L2-LCFA_G16_s20203662259200_e20203662259400_c20203662259420.nc", "old");
  // Starting after the window end (00:08:00): not eligible.
  put("GLM-L2-LCFA/2021/001/00/OR_GLM-L2-LCFA_G16_s20210010008002_e20210010008202_c20210010008220.nc", "late");
  const fs::path folder = cache / "satellite" / kBucket / "GLM-L2-LCFA" / "latest";

  // At 20:00 there is nothing to list. That is a success without a folder, and the folder must not
  // be created either.
  auto none = batch::download_recent_glm(*client, kBucket, cache, at(2020, 12, 31, 20, 0), 1, 3, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->folder);
  EXPECT_FALSE(fs::exists(folder));

  // Leftovers from an earlier run: files with the nc extension in either case are removed, while
  // the text file stays. Readers of the folder then see the current set alone.
  write_file(folder / "stale.nc", "s");
  write_file(folder / "STALE.NC", "s");
  write_file(folder / "notes.txt", "t");
  server->reset();
  auto got = batch::download_recent_glm(*client, kBucket, cache, at(2021, 1, 1, 0, 3), 2, 1, true);
  ASSERT_TRUE(got) << got.error().message;
  // Two hours are listed, the newest first, and the step back from 00:03 crosses into day 366 of
  // 2020.
  EXPECT_EQ(listing_prefixes(), (std::vector<std::string>{"GLM-L2-LCFA%2F2021%2F001%2F00%2F",
                                                          "GLM-L2-LCFA%2F2020%2F366%2F23%2F"}));
  ASSERT_EQ(got->objects.size(), 1u);
  EXPECT_EQ(got->folder, folder);
  EXPECT_EQ(read_file(folder / glm.filename()), read_file(glm));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{glm.filename().string(), "notes.txt"}));

  // The window end is inclusive to the tenth of a second.
  fs::remove_all(root / kBucket);
  put("GLM-L2-LCFA/2021/082/06/OR_GLM-L2-LCFA_G16_s20210820633400_e20210820634005_c20210820634025.nc", "g");
  // The window reaches five minutes past the given time: 06:28:40 becomes 06:33:40.0, exactly the
  // start in the file name. A tenth less ends it at 06:33:39.9, and the file drops out.
  auto kept = batch::download_recent_glm(*client, kBucket, cache, at(2021, 3, 23, 6, 28, 40), 1, 0, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->objects.size(), 1u);
  auto dropped = batch::download_recent_glm(*client, kBucket, cache,
                                            at(2021, 3, 23, 6, 28, 40) - std::chrono::milliseconds(100), 1, 0, true);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->objects.empty());
}

TEST_F(StoreFixture, BatchDiscoveryWithAStillClock) {
  const std::vector<std::uint8_t> channels = {1, 2, 3, 13};
  for (const int minute : {1, 6, 11, 16}) {
    for (const std::uint8_t c : channels) {
      // Leaves the newest scan without channel 13, so the search has to fall back to 12:11.
      if (minute == 16 && c == 13) continue;
      put(cmip_key("ABI-L2-CMIPC", c, at(2025, 5, 2, 12, minute, 17, 3)), "x");
    }
  }
  // Brings the 12:16 scan to four files again. The count then matches the request but the channels
  // do not, so counting files would be fooled.
  put(cmip_key("ABI-L2-CMIPC", 4, at(2025, 5, 2, 12, 16, 17, 3)), "x");
  // Neither an upper-case extension nor a name outside the grammar completes the 12:16 scan.
  std::string upper = cmip_key("ABI-L2-CMIPC", 13, at(2025, 5, 2, 12, 16, 17, 3));
  // Only the last two letters change, so the name differs from a valid one in nothing but the case
  // of its extension.
  upper.replace(upper.size() - 2, 2, "NC");
  put(upper, "x");
  put("ABI-L2-CMIPC/2025/122/12/OR_ABI-L2-CMIPC-M6C13_G16_s2025122121617_e.nc", "x");
  StillClock clock{at(2025, 5, 2, 12, 20)};
  auto newest = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPC", channels, 1, 0, 0, 1,
                                                      clock.seam());
  ASSERT_TRUE(newest) << newest.error().message;
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().scan_time, at(2025, 5, 2, 12, 11, 17, 3));
  // The end comes from the file name: 140 s after 12:11:17.3 is 12:13:37.3.
  EXPECT_EQ(newest->front().scan_end_time, at(2025, 5, 2, 12, 13, 37, 3));
  // The blank before the product is ignored when matching but kept in the scan id. Five scans are
  // asked for and three are complete, which is no error; they come oldest first.
  auto all = batch::discover_recent_complete_scans(*client, kBucket, " ABI-L2-CMIPC", channels, 1, 0, 0, 5,
                                                   clock.seam());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().scan_id, "G16_ ABI-L2-CMIPC_20250502T120117Z");
  EXPECT_EQ(all->back().scan_time, at(2025, 5, 2, 12, 11, 17, 3));

  // Look-back across the year's end.
  server->reset();
  StillClock new_year{at(2025, 1, 1, 0, 20)};
  // Three hours and two retries give three attempts. A pause of 0 is not passed to the clock at
  // all.
  auto nothing = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPC", channels, 3, 2, 0, 1,
                                                       new_year.seam());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message,
            "no complete GOES ABI scan found for ABI-L2-CMIPC channels [1, 2, 3, 13]: listed recent ABI hours but "
            "did not find a complete channel set");
  const auto prefixes = listing_prefixes();
  ASSERT_EQ(prefixes.size(), 9u);  // three attempts of three hours
  EXPECT_EQ(std::vector<std::string>(prefixes.begin(), prefixes.begin() + 3),
            (std::vector<std::string>{"ABI-L2-CMIPC%2F2025%2F001%2F00%2F", "ABI-L2-CMIPC%2F2024%2F366%2F23%2F",
                                      "ABI-L2-CMIPC%2F2024%2F366%2F22%2F"}));
  EXPECT_TRUE(new_year.pauses.empty());
  auto paused = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPC", channels, 1, 2, 20000, 1,
                                                      new_year.seam());
  ASSERT_FALSE(paused);
  // Three attempts have two gaps between them, and there is no pause after the last.
  EXPECT_EQ(new_year.pauses, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(20000))));

  // A failing listing, then a good one.
  server->set_script({{"/noaa-goes16/", {{"statuses", {500}}}}});
  auto retried = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPC", channels, 1, 1, 0, 1,
                                                       clock.seam());
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->size(), 1u);
}

// Attempts that find nothing: a pause of more than three seconds says, before it begins, why and until
// when it waits and which attempt follows; shorter ones and the last attempt say nothing.
TEST_F(StoreFixture, LongPausesBetweenAttemptsSayWhatTheyWait) {
  struct Case {
    std::uint32_t retries;
    std::uint64_t pause_ms;
    // Counts silent pauses too, so a row can expect a pause and still no line.
    std::size_t pauses;
    std::vector<std::string> lines;
  };
  // The two discovery functions word the same outcome differently, and the line repeats the reason
  // of the one that ran.
  const std::string batch_error = "listed recent ABI hours but did not find a complete channel set";
  const std::string native_error = "listed ABI hours but found no complete scan/channel groups";
  // Builds the expected line. The total number of attempts is the retries plus one.
  const auto line = [](const std::string& error, const char* until, int next, int of, int pause) {
    return fmt::format("  GOES scan discovery: no complete scan yet ({}); waiting until {} UTC to look again, "
                       "attempt {} of {} (retry_sleep_ms is {} ms)\n",
                       error, until, next, of, pause);
  };
  for (const bool native_run : {false, true}) {
    const std::string& error = native_run ? native_error : batch_error;
    // The clock stands still, so both lines of the first row name 12:20:20. With 3001 ms the wait
    // ends at 12:20:03.001, shown without the fraction; exactly 3000 ms still pauses but says
    // nothing.
    const Case cases[] = {
        {2, 20000, 2, {line(error, "2025-05-02 12:20:20", 2, 3, 20000), line(error, "2025-05-02 12:20:20", 3, 3, 20000)}},
        {1, 3001, 1, {line(error, "2025-05-02 12:20:03", 2, 2, 3001)}},
        {1, 3000, 1, {}},
        {0, 20000, 0, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("native {} retries {} pause {}", native_run, c.retries, c.pause_ms));
      StillClock clock{at(2025, 5, 2, 12, 20)};
      bool found = false;
      if (native_run) {
        native::DiscoveryRequest request;
        request.discovery_retries = c.retries;
        request.retry_sleep_ms = c.pause_ms;
        found = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", {1}, request, clock.seam()).has_value();
      } else {
        found = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPC", {1}, 1, c.retries,
                                                      c.pause_ms, 1, clock.seam())
                    .has_value();
      }
      // Nothing was stored, so no attempt can succeed and the retries are used to the end.
      EXPECT_FALSE(found);
      EXPECT_EQ(clock.pauses.size(), c.pauses);
      EXPECT_EQ(clock.lines, c.lines);
    }
  }
}

TEST_F(StoreFixture, MesoscaleSectorsNeverShareAScan) {
  // Sector 2 lacks channel 3, sector 1 lacks channel 1 at the same start: no mixed scan.
  const auto start = at(2025, 5, 2, 12, 1, 17, 3);
  put(cmip_key("ABI-L2-CMIPM1", 1, start), "x");
  put(cmip_key("ABI-L2-CMIPM2", 3, start), "x");
  StillClock clock{at(2025, 5, 2, 12, 20)};
  auto mixed = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPM", {1, 3}, 1, 0, 0, 1,
                                                     clock.seam());
  ASSERT_FALSE(mixed);
  // Completes sector 2 while sector 1 still has channel 1 alone, so only one sector can supply the
  // scan.
  put(cmip_key("ABI-L2-CMIPM2", 1, start), "x");
  auto sector2 = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPM", {1, 3}, 1, 0, 0, 1,
                                                       clock.seam());
  ASSERT_TRUE(sector2);
  // Both files must come from sector 2, although a channel 1 file of sector 1 has the same start.
  EXPECT_NE(sector2->front().channels.at(1).key.find("CMIPM2"), std::string::npos);
  EXPECT_NE(sector2->front().channels.at(3).key.find("CMIPM2"), std::string::npos);
  // Asking for sector 1 by name must fail rather than fall back to the complete scan of sector 2.
  auto only1 = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPM1", {1, 3}, 1, 0, 0, 1,
                                                     clock.seam());
  ASSERT_FALSE(only1);
}

TEST_F(StoreFixture, BatchListingSeesBeyondAThousandKeys) {
  // 1920 sector-1 keys (30-second scans) come first in key order; the sector-2 scan is behind them.
  const auto start = at(2025, 5, 2, 12, 0);
  // 120 starts half a minute apart, times 16 channels, make the 1920 keys. The last start is
  // 12:59:30, so they all stay in one hour folder.
  for (int half = 0; half < 120; ++half) {
    for (int c = 1; c <= 16; ++c) put(cmip_key("ABI-L2-CMIPM1", c, start + std::chrono::seconds(30 * half)), "");
  }
  for (const int c : {1, 2}) put(cmip_key("ABI-L2-CMIPM2", c, start + std::chrono::minutes(30)), "x");
  StillClock clock{at(2025, 5, 2, 12, 59)};
  auto scans = batch::discover_recent_complete_scans(*client, kBucket, "ABI-L2-CMIPM2", {1, 2}, 1, 0, 0, 1,
                                                     clock.seam());
  ASSERT_TRUE(scans) << scans.error().message;
  EXPECT_EQ(scans->front().scan_time, start + std::chrono::minutes(30));
  // 1922 keys at up to 1000 a page take two requests, which shows that the second page was read.
  EXPECT_EQ(paths().size(), 2u);
}

TEST_F(StoreFixture, NativeDiscoveryWindowsSpacingAndRetries) {
  const std::vector<std::uint8_t> channels = {1, 2, 3};
  const auto scan_at = [&](goes::UtcTime start) {
    for (const std::uint8_t c : channels) put(cmip_key("ABI-L2-CMIPC", c, start), "x");
  };
  // Scans every five minutes from 12:01 to 13:56. The three added after them sit on the window's
  // two ends and a tenth of a second past its end.
  for (int m = 1; m < 120; m += 5) scan_at(at(2025, 5, 2, 12, 0) + std::chrono::minutes(m));
  scan_at(at(2025, 5, 2, 12, 10));
  scan_at(at(2025, 5, 2, 13, 5));
  scan_at(at(2025, 5, 2, 13, 5) + std::chrono::milliseconds(100));
  StillClock clock{at(2025, 5, 2, 14, 0)};

  native::DiscoveryRequest window;
  window.start_time_utc = at(2025, 5, 2, 12, 10);
  window.end_time_utc = at(2025, 5, 2, 13, 5);
  window.retry_sleep_ms = 0;
  auto in_window = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, window, clock.seam());
  ASSERT_TRUE(in_window) << in_window.error().message;
  EXPECT_EQ(listing_prefixes(), (std::vector<std::string>{"ABI-L2-CMIPC%2F2025%2F122%2F12%2F",
                                                          "ABI-L2-CMIPC%2F2025%2F122%2F13%2F"}));
  // Both ends are inclusive: the scans at exactly 12:10 and 13:05 are in, and the one at
  // 13:05:00.1 is out.
  EXPECT_EQ(in_window->front().scan_time, at(2025, 5, 2, 12, 10));
  EXPECT_EQ(in_window->back().scan_time, at(2025, 5, 2, 13, 5));
  EXPECT_EQ(in_window->size(), 13u);  // 12:10, 12:11 ... 13:01 (11), 13:05

  native::DiscoveryRequest spaced;
  spaced.start_time_utc = at(2025, 5, 2, 12, 0);
  spaced.end_time_utc = at(2025, 5, 2, 12, 25);
  // A scan is kept when it starts at least ten minutes after the last one kept. After 12:01 the
  // scans at 12:06 and 12:10 are too early, 12:11 fits, and 12:21 is next.
  spaced.min_step_minutes = 10;
  auto thinned = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, spaced, clock.seam());
  ASSERT_TRUE(thinned);
  std::vector<goes::UtcTime> starts;
  for (const auto& s : *thinned) starts.push_back(s.scan_time);
  EXPECT_EQ(starts, (std::vector<goes::UtcTime>{at(2025, 5, 2, 12, 1), at(2025, 5, 2, 12, 11),
                                                at(2025, 5, 2, 12, 21)}));

  native::DiscoveryRequest latest;
  latest.latest_count = 3;
  latest.scan_lookback_hours = 1;
  StillClock late{at(2025, 5, 2, 13, 34)};  // seven scans from 13:01 to 13:31 (13:05 ones included)
  auto newest = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, latest, late.seam());
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 3u);
  // The newest three are chosen but returned oldest first: 13:21, 13:26, 13:31.
  EXPECT_EQ(newest->front().scan_time, at(2025, 5, 2, 13, 21));
  EXPECT_EQ(newest->back().scan_time, at(2025, 5, 2, 13, 31));
  // A count of 0 is treated as 1.
  latest.latest_count = 0;
  EXPECT_EQ(native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, latest, late.seam())->size(), 1u);

  // A one-sided or reversed window fails at once: no listing, no pause.
  server->reset();
  native::DiscoveryRequest one_sided;
  one_sided.end_time_utc = at(2025, 5, 2, 13, 0);
  // Retries are allowed on purpose: if a bad window were handled like a failed listing, the pauses
  // would show up below.
  one_sided.discovery_retries = 3;
  StillClock counted{at(2025, 5, 2, 14, 0)};
  auto refused = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, one_sided, counted.seam());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "no complete GOES ABI scans found for ABI-L2-CMIPC channels [1, 2, 3]: provide both start_time_utc and "
            "end_time_utc, or neither");
  // With the end still at 13:00, the window now has both ends but runs backwards.
  one_sided.start_time_utc = at(2025, 5, 2, 13, 1);
  auto reversed = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, one_sided, counted.seam());
  ASSERT_FALSE(reversed);
  EXPECT_TRUE(reversed.error().message.ends_with(": --end must be after --start"));
  EXPECT_TRUE(paths().empty());
  EXPECT_TRUE(counted.pauses.empty());

  // Retries: a failing listing, then success; and three failing attempts with two pauses.
  server->set_script({{"/noaa-goes16/", {{"statuses", {500}}}}});
  // Reuses the window from the start of the test, whose scans are all there, so only the scripted
  // status can make an attempt fail.
  window.discovery_retries = 1;
  window.retry_sleep_ms = 10000;
  auto retried = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, window, counted.seam());
  ASSERT_TRUE(retried);
  EXPECT_EQ(counted.pauses.size(), 1u);
  server->set_script({{"/noaa-goes16/", {{"statuses", {500, 500, 500}}}}});
  window.discovery_retries = 2;
  auto exhausted = native::discover_scans(*client, kBucket, "ABI-L2-CMIPC", channels, window, counted.seam());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message,
            "no complete GOES ABI scans found for ABI-L2-CMIPC channels [1, 2, 3]: http status: 500");
  // The same clock served both runs: one pause from the first and two from the three failed
  // attempts.
  EXPECT_EQ(counted.pauses.size(), 3u);
}

}  // namespace
