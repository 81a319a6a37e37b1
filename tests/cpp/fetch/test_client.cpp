// The download client against the loopback server: retries, redirects, ranges, whole files,
// texts, availability checks and time-outs.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <chrono>
#include <set>
#include <span>

#include "fetch/client.hpp"
#include "corvane_test/loopback_server.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "corvane_test/stop_after.hpp"
#include "fetch_helpers.hpp"

namespace fetchcore {
namespace {

using namespace std::chrono_literals;
using corvane_test::LoggedRequest;
using corvane_test::LoopbackServer;
using corvane_test::pattern_bytes;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;
using corvane_test::write_file;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

Bytes to_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class FetchClientTest : public ::testing::Test {
 protected:
  ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_upper{"NO_PROXY", "127.0.0.1,localhost"};
  ScopedEnv no_rewrite{"CORVANE_URL_REWRITE", std::nullopt};
  TempDir root;
  LoopbackServer server{root.path()};
  // Each test starts without sizes remembered from other tests' servers (a port can come again).
  FetchClientTest() { forget_host_sizes(); }

  corvane_test::NoticeLog notices;
  DownloadClient make_client(std::chrono::seconds timeout = 10s, std::uint32_t retries = 3) {
    return DownloadClient(DownloadConfig{timeout, retries}, build_agent(timeout), std::nullopt,
                          notices.sink());
  }
  DownloadClient client = make_client();

  std::string put(std::string_view name, std::string_view content) {
    write_file(root / name, content);
    return server.url("/" + std::string(name));
  }

  std::vector<std::string> ranges_seen() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.range.value_or("<none>"));
    return out;
  }

  static double gap(const LoggedRequest& a, const LoggedRequest& b) { return b.t - a.t; }
};

TEST_F(FetchClientTest, FourServiceUnavailableAnswersUseAllRetries) {
  const std::string url = put("f.bin", "hello");
  server.set_script({{"/f.bin", {{"statuses", {503, 503, 503, 503}}}}});
  notices.take();
  const auto result = client.get_bytes(url);
  const std::string err = notices.take();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "HTTP error: HTTP request failed for " + url + ": http status: 503");
  ASSERT_TRUE(result.error().get_if<QuorlinError::Http>());
  EXPECT_EQ(result.error().get_if<QuorlinError::Http>()->status, 503);
  EXPECT_EQ(err, "  Retry 1/3 for " + url + " after 500ms (http status: 503)\n" + "  Retry 2/3 for " + url +
                     " after 1s (http status: 503)\n" + "  Retry 3/3 for " + url +
                     " after 2s (http status: 503)\n");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Each retry was sent no sooner than its announced wait (how much later depends on the machine's
  // load; the notices above pin the waits themselves).
  const double expected[] = {0.5, 1.0, 2.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(gap(reqs[i], reqs[i + 1]), expected[i]);
  }
}

struct StatusCase {
  const char* name;
  json step;
  std::size_t requests;
  bool delivered;
  const char* error_tail;
};

class FetchRetryByStatus : public FetchClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FetchRetryByStatus, OnlyTransientFailuresAreRetried) {
  const StatusCase& c = GetParam();
  const std::string url = put("f.bin", "payload");
  server.set_script({{"/f.bin", {{"steps", json::array({c.step})}}}});
  notices.take();
  const auto result = client.get_bytes(url);
  notices.take();
  EXPECT_EQ(server.requests().size(), c.requests);
  if (c.delivered) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, to_bytes("payload"));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "HTTP error: HTTP request failed for " + url + ": " + c.error_tail);
    // Callers (availability probes) classify the failure by this status, not by the text.
    ASSERT_TRUE(result.error().get_if<QuorlinError::Http>());
    EXPECT_EQ(result.error().get_if<QuorlinError::Http>()->status, c.step["status"].get<int>());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchRetryByStatus,
    ::testing::Values(StatusCase{"s404", {{"status", 404}}, 1, false, "http status: 404"},
                      StatusCase{"s501", {{"status", 501}}, 1, false, "http status: 501"},
                      StatusCase{"s400", {{"status", 400}}, 1, false, "http status: 400"},
                      StatusCase{"s429", {{"status", 429}}, 2, true, ""},
                      StatusCase{"s500", {{"status", 500}}, 2, true, ""},
                      StatusCase{"s502", {{"status", 502}}, 2, true, ""},
                      StatusCase{"s504", {{"status", 504}}, 2, true, ""},
                      StatusCase{"dropped_connection", {{"drop", true}}, 2, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class FetchRedirectChain : public FetchClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(FetchRedirectChain, TenAreFollowedElevenAreTooMany) {
  const int hops = GetParam();
  put("f.bin", "end of chain");
  const std::string url = server.url("/chain");
  server.set_script({{"/chain", {{"redirect_hops", hops}, {"final", "/f.bin"}}}});
  const auto result = client.get_bytes(url);
  if (hops <= 10) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, to_bytes("end of chain"));
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(hops + 1));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "HTTP error: too many redirects while requesting " + url);
    EXPECT_EQ(server.requests().size(), 11u);
  }
}

INSTANTIATE_TEST_SUITE_P(Fetch, FetchRedirectChain, ::testing::Values(1, 10, 11));

TEST_F(FetchClientTest, RelativeAndAbsolutePathLocations) {
  put("f.bin", "found");
  server.set_script({{"/a/b/start", {{"steps", {{{"status", 301}, {"location", "next"}}}}}},
                     {"/a/b/next", {{"steps", {{{"status", 307}, {"location", "/f.bin"}}}}}}});
  const auto result = client.get_bytes(server.url("/a/b/start"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, to_bytes("found"));
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/b/start", "/a/b/next", "/f.bin"}));
}

TEST_F(FetchClientTest, RedirectWithoutLocationFails) {
  const std::string url = put("f.bin", "x");
  server.set_script({{"/f.bin", {{"statuses", {302}}}}});
  const auto result = client.get_bytes(url);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "HTTP error: redirect response missing Location header for " + url + " (status 302 Found)");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Logical https URLs are served by the loopback server through CORVANE_URL_REWRITE; messages keep
// the logical URL, and a redirect from https to plain http is refused.
TEST_F(FetchClientTest, RewrittenHttpsUrlsAndDowngradeRefusal) {
  ScopedEnv rewrite("CORVANE_URL_REWRITE", "https://data.example.invalid=" + server.base());
  put("dl/sub/y.bin", "via rewrite");
  put("x.bin", "plain");
  server.set_script({{"/dl/x.bin", {{"steps", {{{"status", 302}, {"location", "sub/y.bin"}}}}}},
                     {"/dl/z.bin", {{"steps", {{{"status", 302}, {"location", server.url("/x.bin")}}}}}}});

  const auto followed = client.get_bytes("https://data.example.invalid/dl/x.bin");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(*followed, to_bytes("via rewrite"));

  const auto refused = client.get_bytes("https://data.example.invalid/dl/z.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "HTTP error: refusing redirect from https://data.example.invalid/dl/z.bin to insecure " +
                server.url("/x.bin"));

  const auto missing = client.get_bytes("https://data.example.invalid/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "HTTP error: HTTP request failed for https://data.example.invalid/nope: http status: 404");

  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dl/x.bin", "/dl/sub/y.bin", "/dl/z.bin", "/nope"}));
}

DownloadClient client_with(std::uint32_t connections, corvane_test::NoticeLog& notices) {
  DownloadConfig config{10s, 3};
  config.connections = connections;
  return DownloadClient(config, build_agent(10s), std::nullopt, notices.sink());
}

// The first answer ("bytes=0-") states the size; while it streams the front of the file slowly,
// the other connections fetch every other range from the back, and the stream is cut where they
// meet. No request is spent on learning the size. (The server holds the stream's body until the
// other eight answers are out, so the stream reaches none of their ranges first, however busy the
// machine.)
TEST_F(FetchClientTest, WholeFileInParallelRanges) {
  const std::string content = pattern_bytes(8 * 1048576 + 1);
  const std::string url = put("big.bin", content);
  server.set_script({{"/big.bin",
                      {{"steps",
                        {{{"serve", true}, {"chunk", 262144}, {"chunk_delay", 0.05}, {"body_after_served", 8}}}}}}});
  const DownloadClient four = client_with(4, notices);
  notices.take();
  const auto result = four.get_bytes_parallel_whole(url);
  const std::string err = notices.take();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result == to_bytes(content));
  const auto seen = ranges_seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "bytes=0-");
  std::set<std::string> expected;
  for (int i = 1; i < 8; ++i) {
    expected.insert("bytes=" + std::to_string(i * 1048576) + "-" + std::to_string((i + 1) * 1048576 - 1));
  }
  expected.insert("bytes=8388608-8388608");
  EXPECT_EQ(std::set<std::string>(seen.begin() + 1, seen.end()), expected);
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_NE(err.find("\r  Downloading chunks 9/9..."), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\r  Downloaded 9 chunks, 8388609 bytes total.    \n")) << err;
}

// With one connection (as for NOMADS) the first answer carries the whole file: one request, and a
// file that fits in the first range is one request as well.
TEST_F(FetchClientTest, WholeFileOnOneConnectionIsOneRequest) {
  const DownloadClient one = client_with(1, notices);
  for (const std::size_t size : {std::size_t{1}, std::size_t{1048576}, std::size_t{3 * 1048576 + 7}}) {
    server.reset();
    const std::string content = pattern_bytes(size);
    const std::string url = put("f.bin", content);
    notices.take();
    const auto result = (size <= 1048576 ? client : one).get_bytes_parallel_whole(url);
    notices.take();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(*result == to_bytes(content)) << size;
    EXPECT_EQ(ranges_seen(), (std::vector<std::string>{"bytes=0-"})) << size;
  }
}

// Network conditions of the server: a latency before every answer, or a cap per connection.
void set_conditions(const LoopbackServer& server, double latency_s, std::uint64_t rate_cap) {
  const std::string body = json{{"latency", latency_s}, {"rate_cap", rate_cap}}.dump();
  corvane_test::control_request(server.url("/__config"), &body);
}

// Where a new request waits long for its answer but the first answer streams fast, nothing is
// gained by asking more: the stream does the whole file alone. Where each connection is capped,
// the others join in.
TEST_F(FetchClientTest, OtherConnectionsJoinOnlyWhereTheyGainTime) {
  const std::string content = pattern_bytes(8 * 1048576 + 3);
  const std::string url = put("f.bin", content);
  const DownloadClient four = client_with(4, notices);

  // A second of latency: the stream's rate is read only half a latency after its first bytes, long
  // after the 8 MiB are in, on a loaded machine too.
  set_conditions(server, 1.0, 0);
  notices.take();
  const auto latent = four.get_bytes_parallel_whole(url);
  const std::string err = notices.take();
  ASSERT_TRUE(latent) << latent.error().message();
  EXPECT_TRUE(*latent == to_bytes(content));
  EXPECT_EQ(ranges_seen(), (std::vector<std::string>{"bytes=0-"}));
  EXPECT_TRUE(err.ends_with("\r  Downloaded 9 chunks, 8388611 bytes total.    \n")) << err;

  server.reset();
  set_conditions(server, 0, 2 * 1048576);
  forget_host_sizes();  // as for a first file: the other connections join as they gain time
  const auto capped = four.get_bytes_parallel_whole(url);
  set_conditions(server, 0, 0);
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_TRUE(*capped == to_bytes(content));
  const auto seen = ranges_seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "bytes=0-");
  // The crew starts from the back (its requests may reach the server in any order).
  EXPECT_NE(std::find(seen.begin() + 1, seen.end(), "bytes=8388608-8388610"), seen.end());
}

// A range asked of another connection whose answer is late (or slower than the stream) is taken
// over by the stream, which never stops to wait for it: the call ends about when that late answer
// begins (its connection is then dropped), not when it would have been complete.
TEST_F(FetchClientTest, TheStreamTakesOverRangesWhoseAnswersAreLate) {
  const std::string content = pattern_bytes(4 * 1048576 + 1);
  const std::string url = put("late.bin", content);
  json steps = json::array({{{"serve", true}, {"chunk", 131072}, {"chunk_delay", 0.01}}});
  for (int i = 0; i < 8; ++i) {
    steps.push_back({{"serve", true}, {"delay_head", 1.5}, {"chunk", 65536}, {"chunk_delay", 1.0}});
  }
  server.set_script({{"/late.bin", {{"steps", steps}}}});
  const DownloadClient four = client_with(4, notices);
  notices.take();
  const auto t0 = Clock::now();
  const auto result = four.get_bytes_parallel_whole(url);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string err = notices.take();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result == to_bytes(content));
  const auto seen = ranges_seen();
  ASSERT_GE(seen.size(), 2u);  // another connection was asked, and answered late
  EXPECT_EQ(seen[0], "bytes=0-");
  // Waiting for a late answer of 1 MiB would take 1.5 s and 16 s more; not waiting, about 1.5 s.
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(err.ends_with("\r  Downloaded 5 chunks, 4194305 bytes total.    \n")) << err;
}

// A whole file from a host whose last file was large and whose answers come after a round trip:
// the ranges of a file of that size are asked together with the first request. Whatever size the
// new file turns out to have, the bytes are exactly the file's: ranges past its end are refused
// (416) and ignored, one reaching past it is cut at its end, and the rest of a larger file is
// asked afterwards. A server that ignores ranges gives the file with its first answer, and the
// host's size is forgotten (the next download asks nothing at once).
struct SpeculationCase {
  const char* name;
  std::size_t last_size;  // the host's previous file
  std::size_t size;       // this one
  json behaviour;
  std::size_t refused;  // answers of 416
};

// A four-connection client on a latency link that has fetched a whole file of `last_size` bytes
// from the host: its next whole-file download from there asks the other ranges at once.
class FetchSpeculation : public FetchClientTest {
 protected:
  DownloadClient warmed_client(std::size_t last_size) {
    DownloadClient four = client_with(4, notices);
    set_conditions(server, 0.03, 0);
    EXPECT_TRUE(four.get_bytes_parallel_whole(put("last.bin", pattern_bytes(last_size))));
    return four;
  }
};

class FetchSpeculativeRanges : public FetchSpeculation, public ::testing::WithParamInterface<SpeculationCase> {};

TEST_P(FetchSpeculativeRanges, GiveExactlyTheFile) {
  const SpeculationCase& c = GetParam();
  const DownloadClient four = warmed_client(c.last_size);

  server.reset();
  std::string content = pattern_bytes(c.size);
  std::reverse(content.begin(), content.end());  // another file's bytes
  const std::string url = put("next.bin", content);
  // Every answer waits until the four requests are in: the ranges asked with the first request are
  // all seen before its answer comes, however the machine schedules the threads that send them.
  json held = c.behaviour;
  held["wait_requests"] = 4;
  server.set_script({{"/next.bin", held}});
  notices.take();
  const auto result = four.get_bytes_parallel_whole(url);
  const std::string err = notices.take();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result == to_bytes(content));
  const auto seen = ranges_seen();
  const std::set<std::string> asked(seen.begin(), seen.end());
  EXPECT_TRUE(asked.contains("bytes=0-"));
  // Every planned piece but the first answer's was asked at once (before that answer came).
  const auto pieces = plan_speculative_ranges(c.last_size, 4);
  for (const ByteRange& r : std::span(pieces).subspan(1)) {
    EXPECT_TRUE(asked.contains(fmt::format("bytes={}-{}", r.start, r.end))) << r.start;
  }
  std::size_t refused = 0;
  for (const auto& r : server.requests()) refused += r.status == "416";
  EXPECT_EQ(refused, c.refused);
  if (c.behaviour.contains("ignore_range")) {
    EXPECT_TRUE(err.empty()) << err;
    server.reset();
    server.set_script({{"/next.bin", c.behaviour}});
    ASSERT_TRUE(four.get_bytes_parallel_whole(url));
    EXPECT_EQ(ranges_seen(), (std::vector<std::string>{"bytes=0-"}));
  } else {
    EXPECT_TRUE(err.ends_with(fmt::format(", {} bytes total.    \n", c.size))) << err;
  }
  set_conditions(server, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchSpeculativeRanges,
    ::testing::Values(
        // Pieces of 3 MiB: the second reaches past the end (cut), the last two are refused.
        SpeculationCase{"smaller", 12 * 1048576, 3 * 1048576 + 5, json::object(), 2},
        SpeculationCase{"same", 12 * 1048576, 12 * 1048576, json::object(), 0},
        // The rest beyond 9 MiB comes in ranges asked once the size is known.
        SpeculationCase{"larger", 9 * 1048576, 20 * 1048576 + 7, json::object(), 0},
        SpeculationCase{"tiny", 12 * 1048576, 100, json::object(), 3},
        SpeculationCase{"range_ignored", 12 * 1048576, 12 * 1048576, {{"ignore_range", true}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers that are not the file fail the download, also when the other ranges were asked at once:
// a first answer whose Content-Range states a smaller file than the bytes it then sends (the
// ranges asked past that size are refused), or answers that end short.
struct SpeculativeFailureCase {
  const char* name;
  json behaviour;
  const char* error;
};

class FetchSpeculativeFailure : public FetchSpeculation,
                                public ::testing::WithParamInterface<SpeculativeFailureCase> {};

TEST_P(FetchSpeculativeFailure, IsAFailure) {
  const SpeculativeFailureCase& c = GetParam();
  const DownloadClient four = warmed_client(12 * 1048576);
  const std::string url = put("bad.bin", pattern_bytes(12 * 1048576));
  server.set_script({{"/bad.bin", c.behaviour}});
  notices.take();
  const DownloadClient once = [&] {
    DownloadConfig config{10s, 0};
    config.connections = 4;
    return DownloadClient(config, build_agent(10s), std::nullopt, notices.sink());
  }();
  const auto result = once.get_bytes_parallel_whole(url);
  notices.take();
  set_conditions(server, 0, 0);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(Fetch, FetchSpeculativeFailure,
                         ::testing::Values(SpeculativeFailureCase{"longer_than_stated",
                                                                  {{"content_range", "bytes 0-99/100"}},
                                                                  "returned more than 100 bytes"},
                                           SpeculativeFailureCase{
                                               "short_answers", {{"short_body", 10}}, "the body ended 10 bytes short of the "}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FallbackCase {
  const char* name;
  json behaviour;
  std::vector<std::string> requests;
};

class FetchFirstAnswerFallback : public FetchClientTest,
                                 public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FetchFirstAnswerFallback, UnknownSizeGivesTheFileAnyway) {
  const FallbackCase& c = GetParam();
  const std::string content = pattern_bytes(20000000);
  const std::string url = put("f.bin", content);
  server.set_script({{"/f.bin", c.behaviour}});
  const auto result = client.get_bytes_parallel_whole(url);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result == to_bytes(content));
  EXPECT_EQ(ranges_seen(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchFirstAnswerFallback,
    ::testing::Values(
        // A server that ignores Range answers with the file itself: nothing more to ask.
        FallbackCase{"range_ignored", {{"ignore_range", true}}, {"bytes=0-"}},
        FallbackCase{"no_total", {{"content_range", "bytes 0-19999999/abc"}}, {"bytes=0-", "<none>"}},
        FallbackCase{
            "not_from_zero", {{"content_range", "bytes 5-19999999/20000000"}}, {"bytes=0-", "<none>"}},
        FallbackCase{"refused", {{"statuses", {404}}}, {"bytes=0-", "<none>"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchClientTest, RangesAndRangeLists) {
  const std::string content = pattern_bytes(1000);
  const std::string url = put("f.bin", content);
  const auto tail = client.get_range(url, 5, kOpenEnd);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_TRUE(*tail == to_bytes(content.substr(5)));
  EXPECT_EQ(ranges_seen(), (std::vector<std::string>{"bytes=5-"}));
  server.reset();

  const auto none = client.get_ranges(url, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(server.requests().empty());

  const std::vector<ByteRange> ranges = {{10, 19}, {0, 4}, {990, kOpenEnd}, {995, 2000}};
  notices.take();
  const auto list = client.get_ranges(url, ranges);
  const std::string err = notices.take();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(*list == to_bytes(content.substr(10, 10) + content.substr(0, 5) + content.substr(990) +
                                content.substr(995)));
  const auto seen = ranges_seen();
  EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()),
            (std::multiset<std::string>{"bytes=10-19", "bytes=0-4", "bytes=990-", "bytes=995-2000"}));
  EXPECT_TRUE(err.ends_with("\r  Downloaded 4 chunks, 30 bytes total.    \n")) << err;
}

// A ranged answer that is not exactly the range asked for fails the download; its bytes are never
// spliced into the result.
struct BadRangeCase {
  const char* name;
  json behaviour;
  const char* error_tail;
};

class FetchBadRangeAnswer : public FetchClientTest, public ::testing::WithParamInterface<BadRangeCase> {};

TEST_P(FetchBadRangeAnswer, IsAFailure) {
  const BadRangeCase& c = GetParam();
  const std::string url = put("f.bin", pattern_bytes(1000));
  server.set_script({{"/f.bin", c.behaviour}});
  const auto one = client.get_range(url, 0, 99);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "HTTP error: failed to read " + url + ": " + c.error_tail);
  const std::vector<ByteRange> ranges = {{0, 99}, {100, 199}};
  notices.take();
  const auto list = client.get_ranges(url, ranges);
  notices.take();
  ASSERT_FALSE(list);
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchBadRangeAnswer,
    ::testing::Values(
        BadRangeCase{"range_ignored",
                     {{"ignore_range", true}},
                     "byte range bytes=0-99 was answered with status 200 instead of 206 Partial Content"},
        BadRangeCase{"other_range",
                     {{"content_range", "bytes 1-100/1000"}},
                     "byte range bytes=0-99 was answered with content-range 'bytes 1-100/1000'"},
        BadRangeCase{"no_total_number",
                     {{"content_range", "bytes 0-99/many"}},
                     "byte range bytes=0-99 was answered without a valid content-range header"},
        BadRangeCase{"short_body", {{"short_body", 10}}, "the body ended 10 bytes short of the 100 bytes announced"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchClientTest, WholeFileRangesIgnoredAfterTheFirstAnswerAreAFailure) {
  const std::string url = put("big.bin", pattern_bytes(16777217));
  server.set_script(
      {{"/big.bin",
        {{"ignore_range", true},
         {"steps",
          {{{"serve", true}, {"ignore_range", false}, {"chunk", 262144}, {"chunk_delay", 0.05}}}}}}});
  notices.take();
  const auto result = client.get_bytes_parallel_whole(url);
  notices.take();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("was answered with status 200 instead of 206 Partial Content"),
            std::string::npos)
      << result.error().message();
}

TEST_F(FetchClientTest, DiskCacheServesRepeatedReads) {
  TempDir cache_dir;
  const DiskCache cache(cache_dir / "cache");
  const DownloadClient cached(DownloadConfig{10s, 3}, build_agent(10s), cache, notices.sink());
  const std::string content = pattern_bytes(16777217);
  const std::string url = put("big.bin", content);
  const std::vector<ByteRange> list = {{0, 4}, {100, 109}};
  notices.take();
  std::size_t first_round = 0;
  for (int round = 0; round < 2; ++round) {
    const auto whole = cached.get_bytes_parallel_whole(url);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_TRUE(*whole == to_bytes(content));
    const auto plain = cached.get_bytes(url);  // same key as the whole file
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), content.size());
    const auto one = cached.get_range(url, 10, 19);
    ASSERT_TRUE(one);
    EXPECT_TRUE(*one == to_bytes(content.substr(10, 10)));
    const auto both = cached.get_ranges(url, list);
    ASSERT_TRUE(both);
    EXPECT_TRUE(*both == to_bytes(content.substr(0, 5) + content.substr(100, 10)));
    // Second round: nothing asked of the server.
    if (round == 0) first_round = server.requests().size();
    EXPECT_EQ(server.requests().size(), first_round) << "round " << round;
  }
  notices.take();
  for (const std::string& key :
       {url, url + "|10-19", url + "|ranges:0-4,100-109", url + "|0-4", url + "|100-109"}) {
    EXPECT_TRUE(std::filesystem::exists(cache.cache_path(key))) << key;
  }
}

TEST_F(FetchClientTest, Texts) {
  const std::string ok = put("a.idx", "1:0:d=2024010100:TMP:2 m above ground:anl:\n");
  const auto text = client.get_text(ok);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "1:0:d=2024010100:TMP:2 m above ground:anl:\n");

  const std::string at_limit = put("limit.idx", std::string(10485760, 'a'));
  EXPECT_TRUE(client.get_text(at_limit));

  const std::string big = put("big.idx", std::string(10485761, 'a'));
  const auto too_big = client.get_text(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "HTTP error: failed to read " + big + ": response body exceeds the limit of 10485760 bytes");

  const std::string binary = put("bin.idx", "abc\xff");
  const auto broken = client.get_text(binary);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "HTTP error: failed to read " + binary + ": response body is not valid UTF-8");
}

struct HeadCase {
  const char* name;
  json behaviour;
  bool available;
  std::size_t requests;
};

class FetchHeadOk : public FetchClientTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(FetchHeadOk, Answers) {
  const HeadCase& c = GetParam();
  const std::string url = put("f.idx", "x");
  if (!c.behaviour.is_null()) server.set_script({{"/f.idx", c.behaviour}});
  EXPECT_EQ(client.head_ok(url), c.available);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), c.requests);
  for (const auto& r : reqs) EXPECT_EQ(r.method, "HEAD");
  if (reqs.size() == 2) {
    EXPECT_GE(gap(reqs[0], reqs[1]), 0.3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchHeadOk,
    ::testing::Values(
        HeadCase{"present", nullptr, true, 1},
        HeadCase{"redirect_not_followed", {{"steps", {{{"status", 301}, {"location", "/gone"}}}}}, true, 1},
        HeadCase{"forbidden", {{"statuses", {403}}}, false, 1},
        HeadCase{"missing", {{"statuses", {404}}}, false, 1},
        HeadCase{"bad_request", {{"statuses", {400}}}, false, 1},
        HeadCase{"busy_then_present", {{"statuses", {503}}}, true, 2},
        HeadCase{"busy_twice", {{"statuses", {503, 500}}}, false, 2},
        HeadCase{"dropped_then_present", {{"steps", {{{"drop", true}}}}}, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchClientTest, UnsendableUrlsFailAtOnce) {
  notices.take();
  EXPECT_FALSE(client.head_ok("file:///etc/hostname"));
  const auto result = client.get_bytes("file:///etc/hostname");
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().message().starts_with("HTTP error: HTTP request failed for file:///etc/hostname: "))
      << result.error().message();
  EXPECT_EQ(notices.take(), "");  // not retried: every retry is announced
}

TEST_F(FetchClientTest, TimeOutsAndTransportFailures) {
  const DownloadClient quick = make_client(1s, 0);
  const std::string slow = put("slow.bin", pattern_bytes(10000));
  const std::string stalled = put("stalled.bin", "x");
  server.set_script(
      {{"/slow.bin", {{"chunk", 1000}, {"chunk_delay", 0.3}}}, {"/stalled.bin", {{"delay_head", 8}}}});

  const auto body = quick.get_bytes(slow);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message().starts_with("HTTP error: failed to read " + slow + ": "))
      << body.error().message();
  EXPECT_NE(body.error().message().find("timed out"), std::string::npos) << body.error().message();

  // The answer comes after 8 s: a failure that says "timed out" ended at the 1 s limit.
  const auto head = quick.get_bytes(stalled);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message().starts_with("HTTP error: HTTP request failed for " + stalled + ": "))
      << head.error().message();
  EXPECT_NE(head.error().message().find("timed out"), std::string::npos) << head.error().message();

  const auto refused = quick.get_bytes("http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("HTTP error: HTTP request failed for http://127.0.0.1:1/x: "))
      << refused.error().message();
}

// A body that never ends is refused at the read limit, quickly, whatever its length would be.
TEST_F(FetchClientTest, EndlessBodyIsRefusedAtTheReadLimit) {
  const std::string url = put("endless.bin", "");
  server.set_script({{"/endless.bin", {{"endless", 512 * 1024 * 1024}}}});
  DownloadConfig config{10s, 0};
  config.bytes_limit = 1024 * 1024;
  const DownloadClient limited(config, build_agent(10s), std::nullopt, notices.sink());
  const auto result = limited.get_bytes(url);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "HTTP error: failed to read " + url + ": response body exceeds the limit of 1048576 bytes");
}

// A first answer that claims a 2 GiB file, sends one byte and ends, while every other range is
// refused: nothing of that size is ever allocated, as no range answered consistently.
TEST_F(FetchClientTest, LyingSizeAllocatesNothingBeforeARangeAnswers) {
  const std::string url = put("liar.bin", "G");
  json steps = json::array();
  steps.push_back(
      {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-2147483647/2147483648"}}}, {"body", "G"}});
  for (int i = 0; i < 140; ++i) steps.push_back({{"status", 416}});
  server.set_script({{"/liar.bin", {{"steps", steps}}}});
  const auto result = client.get_bytes_parallel_whole(url);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::HasSubstr("bytes=0- ended at byte 1 of 2147483648"));
  std::size_t refused = 0;
  for (const auto& r : server.requests()) refused += r.status == "416";
  EXPECT_EQ(refused, 128u);  // every other range was asked, and refused
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024);  // KiB: the process never held anything near 2 GiB
}

// A plain answer that announces 200 MiB, sends 1 MiB, waits, sends another and closes: the
// buffer reserved for the announced length is faulted in ahead of the transfer only by a bounded
// step, so the process never makes that length resident, however long the answer stalls.
TEST_F(FetchClientTest, AnnouncedLengthIsNotMadeResidentAheadOfTheBytes) {
  constexpr std::uint64_t kAnnounced = 200ull << 20, kSent = 2ull << 20;
  const std::string url = put("sparse.bin", "");
  std::filesystem::resize_file(root / "sparse.bin", kAnnounced);  // sparse: no disk, no memory
  server.set_script(
      {{"/sparse.bin", {{"short_body", kAnnounced - kSent}, {"chunk", kSent / 2}, {"chunk_delay", 0.5}}}});
  struct rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  const DownloadClient once = make_client(10s, 0);
  const auto result = once.get_bytes(url);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::EndsWith(fmt::format(": the body ended {} bytes short of the {} bytes announced",
                                              kAnnounced - kSent, kAnnounced)));
  struct rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024);  // KiB
}

// The ranges of a list are in flight as many at a time as the client has connections, also
// when the caller runs on a compute pool with a single worker: the waits are not the pool's.
TEST_F(FetchClientTest, RangesInFlightFollowTheConnectionSetting) {
  const std::string content = pattern_bytes(6000);
  const std::string url = put("f.bin", content);
  // Each answer waits until three requests have come: a client that sends fewer at once would see
  // its answers only after the server's hold limit, and the count of requests in flight shows it.
  server.set_script({{"/f.bin", {{"wait_requests", 3}, {"delay_head", 0.3}}}});
  const DownloadClient three = client_with(3, notices);
  const std::vector<ByteRange> ranges = {{0, 9},       {1000, 1009}, {2000, 2009},
                                         {3000, 3009}, {4000, 4009}, {5000, 5009}};
  std::expected<Bytes, QuorlinError> result = Bytes{};
  tbb::task_arena one_worker(1);
  notices.take();
  one_worker.execute([&] { result = three.get_ranges(url, ranges); });
  notices.take();
  ASSERT_TRUE(result) << result.error().message();
  std::string expected;
  for (const ByteRange& r : ranges) expected += content.substr(r.start, 10);
  EXPECT_TRUE(*result == to_bytes(expected));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Three in flight at once, never more.
  int most = 0;
  for (const auto& r : reqs) most = std::max(most, r.in_flight);
  EXPECT_EQ(most, 3);
}

// A Ctrl-C while the other connections' answers are held back by the server (its head half a minute
// late, or its body stalled halfway), or while one connection's body drips in: the calling thread,
// whether in its own transfer or left to wait for the others, sees it, every transfer ends and the
// call fails naming the stop (not a time-out, not the data), in the same words wherever the stop met
// it. The same call afterwards gives the file.
TEST_F(FetchClientTest, ACtrlCEndsACallWhoseOtherConnectionsAreHeldBack) {
  const std::string content = pattern_bytes(4 * 1048576 + 1);
  const std::string url = put("held.bin", content);
  const std::vector<ByteRange> ranges = {{0, 9}, {1000, 1009}, {2000, 2009}, {3000, 3009}};
  std::string expected_ranges;
  for (const ByteRange& r : ranges) expected_ranges += content.substr(r.start, 10);
  // Long enough a time-out that only the stop ends the held answers.
  DownloadConfig config{60s, 3};
  config.connections = 4;
  const DownloadClient four(config, build_agent(60s), std::nullopt, notices.sink());
  struct Case {
    const char* name;
    json first;  // the first answer to arrive
    json held;   // every later one
    std::function<std::expected<Bytes, QuorlinError>()> call;
    std::string bytes;
    std::size_t stop_on_ask = 3;
  };
  const std::vector<Case> cases = {
      {"range list, heads held", {{"serve", true}}, {{"serve", true}, {"delay_head", 30}},
       [&] { return four.get_ranges(url, ranges); }, expected_ranges},
      {"whole file, heads held", {{"serve", true}, {"chunk", 65536}, {"chunk_delay", 0.02}},
       {{"serve", true}, {"delay_head", 30}}, [&] { return four.get_bytes_parallel_whole(url); }, content},
      {"whole file, bodies stalled", {{"serve", true}, {"chunk", 65536}, {"chunk_delay", 0.02}},
       {{"serve", true}, {"chunk", 524288}, {"chunk_delay", 30}},
       [&] { return four.get_bytes_parallel_whole(url); }, content},
      // One connection, the stop seen between two pieces of its body (the transfer asks at each).
      {"one connection, body dripping", {{"serve", true}, {"chunk", 131072}, {"chunk_delay", 0.03}},
       {{"serve", true}}, [&] { return four.get_bytes(url); }, content, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    forget_host_sizes();
    json steps = json::array({c.first});
    for (int i = 0; i < 12; ++i) steps.push_back(c.held);
    server.set_script({{"/held.bin", {{"steps", steps}}}});
    std::expected<Bytes, QuorlinError> result = Bytes{};
    {
      corvane_test::StopAfter stop(c.stop_on_ask);
      result = c.call();
    }
    notices.take();
    ASSERT_FALSE(result) << "the call ran to its end";
    // One wording wherever the stop met the call: before a request, awaiting a head, reading a body.
    EXPECT_EQ(result.error().message(), "HTTP error: HTTP request failed for " + url + ": interrupted");

    server.reset();
    forget_host_sizes();
    const auto again = c.call();
    notices.take();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again == to_bytes(c.bytes));
  }
}

// A cache entry cut short is a miss for its closed range, never served as the whole range.
TEST_F(FetchClientTest, TruncatedCacheEntryOfAClosedRangeIsAMiss) {
  const std::string content = pattern_bytes(100);
  const std::string url = put("c.bin", content);
  TempDir cache_dir;
  const DiskCache cache(cache_dir / "cache");
  const DownloadClient cached(DownloadConfig{10s, 3}, build_agent(10s), cache, notices.sink());
  cache.put(DiskCache::cache_key_range(url, 10, 59), to_bytes(content.substr(10, 20)));  // 20 of 50 bytes
  const auto bytes = cached.get_range(url, 10, 59);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, to_bytes(content.substr(10, 50)));
  EXPECT_EQ(server.requests().size(), 1u);
  const std::vector<ByteRange> list = {{0, 9}, {20, 29}};
  cache.put(DiskCache::cache_key_ranges(url, list), to_bytes(content.substr(0, 15)));
  const auto joined = cached.get_ranges(url, list);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, to_bytes(content.substr(0, 10) + content.substr(20, 10)));
}

}  // namespace
}  // namespace fetchcore
