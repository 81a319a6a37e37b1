// NOMADS requests on the wire: pacing across requests and processes, cooldowns after redirect
// answers without Location, one-after-another range lists, ranged probes and the request log.
// The logical NOMADS URLs are served by the loopback server through CORVANE_URL_REWRITE.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "fetch/client.hpp"
#include "corvane_test/loopback_server.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "fetch_helpers.hpp"

namespace fetchcore {
namespace {

using namespace std::chrono_literals;
using corvane_test::LoggedRequest;
using corvane_test::LoopbackServer;
using corvane_test::pattern_bytes;
using corvane_test::read_file;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;
using corvane_test::write_file;
using nlohmann::json;

constexpr const char* kHost = "https://nomads.ncep.noaa.gov";
// Requests are let through at least 1000 ms apart here (the exact gap is checked on the pacing state
// in the unit tests). Seen from here both measures of a request (the server notes it when its handler
// thread runs; the log's send time, ts_ms - elapsed_ms, is taken by a thread that may be preempted)
// lag the moment the pacing let it through, by however long the machine kept a thread waiting, so
// the gap between two measured requests can be short by any stall. But the pacing lets the k-th
// request through no sooner than (k - 1) intervals after the first, which went no sooner than the
// test began, and a measure only lags: the k-th is checked against the test's start, which holds
// however loaded the machine is. The slack covers the state's millisecond rounding.
constexpr double kIntervalSeconds = 1.0;
constexpr double kSlackSeconds = 0.01;

class FetchNomadsTest : public ::testing::Test {
 protected:
  ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_upper{"NO_PROXY", "127.0.0.1,localhost"};
  TempDir root;
  TempDir state_dir;
  LoopbackServer server{root.path()};
  ScopedEnv rewrite{"CORVANE_URL_REWRITE", std::string(kHost) + "=" + server.base()};
  ScopedEnv state{"CORVANE_NOMADS_RATE_STATE", (state_dir / "rate.state").string()};
  ScopedEnv interval{"CORVANE_NOMADS_MIN_INTERVAL_MS", "1000"};
  ScopedEnv cooldown{"CORVANE_NOMADS_COOLDOWN_MS", "200"};
  ScopedEnv log{"CORVANE_NOMADS_REQUEST_LOG", (state_dir / "requests.log").string()};
  corvane_test::NoticeLog notices;
  DownloadClient client{DownloadConfig{10s, 3}, build_agent(10s), std::nullopt, notices.sink()};
  // Before any request: the server's clock is the monotonic one, the log's the wall clock.
  const double start_monotonic =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::int64_t start_wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();

  std::string put(std::string_view path, std::string_view content) {
    write_file(root / path.substr(1), content);
    return std::string(kHost) + std::string(path);
  }

  std::vector<json> log_lines() const {
    std::vector<json> out;
    const std::string text = read_file(state_dir / "requests.log");
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      EXPECT_NE(nl, std::string::npos);
      out.push_back(json::parse(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }

  void expect_spaced(std::vector<LoggedRequest> reqs) const {
    std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_GE(reqs[i].t - start_monotonic, double(i) * kIntervalSeconds - kSlackSeconds) << "request " << i;
    }
  }

  // Send times of the logged GETs, in log order.
  std::vector<std::int64_t> send_times() const {
    std::vector<std::int64_t> out;
    for (const json& line : log_lines()) {
      if (line["elapsed_ms"].is_number()) {
        out.push_back(line["ts_ms"].get<std::int64_t>() - line["elapsed_ms"].get<std::int64_t>());
      }
    }
    return out;
  }

  void expect_sends_spaced() const {
    auto sends = send_times();
    std::sort(sends.begin(), sends.end());
    for (std::size_t i = 0; i < sends.size(); ++i) {
      EXPECT_GE(double(sends[i] - start_wall_ms) / 1000.0, double(i) * kIntervalSeconds - kSlackSeconds) << i;
    }
  }
};

TEST_F(FetchNomadsTest, RequestsArePacedAndLogged) {
  const std::string url = put("/pub/data/f.grib2", "grib");
  ASSERT_TRUE(client.get_bytes(url));
  ASSERT_TRUE(client.get_bytes(url));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_spaced(reqs);
  expect_sends_spaced();

  const std::string state_text = read_file(state_dir / "rate.state");
  const auto numbers = fetch_test::exact_state_numbers(state_text);
  ASSERT_TRUE(numbers) << state_text;
  EXPECT_GT(numbers->first, 0u);
  EXPECT_EQ(numbers->second, 0u);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const json& line : lines) {
    EXPECT_EQ(line["kind"].get<std::string>(), "get");
    EXPECT_EQ(line["status"].get<std::string>(), "200");
    EXPECT_EQ(line["url"].get<std::string>(), url);
    EXPECT_TRUE(line["elapsed_ms"].is_number_unsigned());
    EXPECT_EQ(line["pid"].get<pid_t>(), ::getpid());
  }
}

TEST_F(FetchNomadsTest, TwoProcessesSharePacing) {
  const std::string url = put("/pub/data/f.grib2", "grib");
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    std::string helper = CORVANE_FETCH_PACE_HELPER;
    std::string arg = url;
    char* argv[] = {helper.data(), arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_spaced(reqs);
  expect_sends_spaced();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0]["pid"], lines[1]["pid"]);
}

TEST_F(FetchNomadsTest, RangeListsGoOneAfterAnother) {
  const std::string content = pattern_bytes(3000);
  const std::string url = put("/pub/data/f.grib2", content);
  const std::vector<ByteRange> ranges = {{2000, kOpenEnd}, {0, 99}, {1000, 1099}};
  notices.take();
  const auto bytes = client.get_ranges(url, ranges);
  notices.take();
  ASSERT_TRUE(bytes) << bytes.error().message();
  const std::string expected = content.substr(2000) + content.substr(0, 100) + content.substr(1000, 100);
  EXPECT_TRUE(*bytes == Bytes(expected.begin(), expected.end()));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].range, "bytes=2000-");
  EXPECT_EQ(reqs[1].range, "bytes=0-99");
  EXPECT_EQ(reqs[2].range, "bytes=1000-1099");
  expect_spaced(reqs);
  expect_sends_spaced();
  for (const json& line : log_lines()) {
    EXPECT_EQ(line["kind"].get<std::string>(), "get_range");
    EXPECT_EQ(line["status"].get<std::string>(), "206");
  }
}

TEST_F(FetchNomadsTest, WholeFileIsOneStream) {
  const std::string content = pattern_bytes(16777217);
  const std::string url = put("/pub/data/big.grib2", content);
  notices.take();
  const auto bytes = client.get_bytes_parallel_whole(url);
  notices.take();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(*bytes == Bytes(content.begin(), content.end()));
  // One request: the first answer streams the whole file, range after range.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=0-");
}

TEST_F(FetchNomadsTest, RedirectsWithoutLocationStartCooldowns) {
  const std::string url = put("/pub/data/f.grib2", "grib");
  server.set_script({{"/pub/data/f.grib2", {{"statuses", {302, 302, 302, 302}}}}});
  notices.take();
  const auto result = client.get_bytes(url);
  const std::string err = notices.take();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "HTTP error: redirect response missing Location header for " + url + " (status 302 Found)");
  std::string expected;
  for (int i = 1; i <= 3; ++i) {
    expected += "  NOMADS cooldown " + std::to_string(i) + "/3 for " + url +
                " (probable over-rate-limit redirect 302 Found)\n";
  }
  EXPECT_EQ(err, expected);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  expect_spaced(reqs);  // the cooldown (200 ms) ends before the interval (1000 ms) does
  expect_sends_spaced();

  const std::string state_text = read_file(state_dir / "rate.state");
  const auto numbers = fetch_test::exact_state_numbers(state_text);
  ASSERT_TRUE(numbers) << state_text;
  // The last cooldown was recorded, and the last request went out only after it had ended.
  EXPECT_GT(numbers->second, 0u);
  EXPECT_GE(numbers->first, numbers->second);

  std::vector<std::string> kinds;
  for (const json& line : log_lines()) {
    kinds.push_back(line["kind"].get<std::string>());
    if (kinds.back() == "cooldown") {
      EXPECT_EQ(line["status"].get<std::string>(), "redirect_missing_location");
      EXPECT_TRUE(line["elapsed_ms"].is_null());
    } else {
      EXPECT_EQ(line["status"].get<std::string>(), "302");
    }
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"get", "cooldown", "get", "cooldown", "get", "cooldown", "get"}));
}

TEST_F(FetchNomadsTest, ProbesWithOneByteRanges) {
  const std::string url = put("/pub/data/f.grib2", "grib");
  EXPECT_TRUE(client.head_ok(url));
  EXPECT_FALSE(client.head_ok(std::string(kHost) + "/pub/data/missing.grib2"));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.range, "bytes=0-0");
  }
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"].get<std::string>(), "get_range");
  EXPECT_EQ(lines[1]["status"].get<std::string>(), "error:http status: 404");
}

TEST_F(FetchNomadsTest, ProbeSecondPass) {
  const std::string busy = put("/pub/data/busy.grib2", "grib");
  const std::string limited = put("/pub/data/limited.grib2", "grib");
  server.set_script({{"/pub/data/busy.grib2", {{"statuses", {503}}}},
                     {"/pub/data/limited.grib2", {{"statuses", {302, 302}}}}});
  EXPECT_TRUE(client.head_ok(busy));      // pass A ends on 503, pass B answers
  EXPECT_FALSE(client.head_ok(limited));  // both passes end on a redirect without Location
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_GE(reqs[1].t - start_monotonic, kIntervalSeconds - kSlackSeconds);  // the second pass is paced
  std::vector<std::string> reasons;
  for (const json& line : log_lines()) {
    if (line["kind"].get<std::string>() != "get_range")
      reasons.push_back(line["kind"].get<std::string>() + ":" + line["status"].get<std::string>());
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"cooldown:range_probe_redirect_missing_location",
                                               "cooldown:range_probe_redirect_missing_location"}));
}

TEST_F(FetchNomadsTest, LogLinesStayValidJsonForOddUrls) {
  const DownloadClient once(DownloadConfig{5s, 0}, build_agent(5s));
  const std::string odd = std::string(kHost) + "/pub/a\"b\\c d";
  EXPECT_FALSE(once.get_bytes(odd));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["url"].get<std::string>(), odd);
  EXPECT_TRUE(lines[0]["status"].get<std::string>().starts_with("error:") ||
              lines[0]["status"].get<std::string>() == "404")
      << lines[0].dump();
}

// NOMADS ranges go one after another, so the answers below come in this order. The first says the
// file has 50 bytes (range 0-99 legitimately cut at its end), the second that it has 150: the
// two cannot be joined, and a hole between them must never be passed off as the file.
TEST_F(FetchNomadsTest, RangesStatingContradictingFileSizesAreAnError) {
  const std::string url = put("/pub/data/f.grib2", std::string(150, 'x'));
  server.set_script({{"/pub/data/f.grib2",
                      {{"steps",
                        {{{"status", 206},
                          {"headers", {{"Content-Range", "bytes 0-49/50"}}},
                          {"body", std::string(50, 'a')}},
                         {{"status", 206},
                          {"headers", {{"Content-Range", "bytes 100-149/150"}}},
                          {"body", std::string(50, 'b')}}}}}}});
  const std::vector<ByteRange> ranges = {{0, 99}, {100, 149}};
  const auto bytes = client.get_ranges(url, ranges);
  ASSERT_FALSE(bytes);
  EXPECT_THAT(
      bytes.error().message(),
      ::testing::HasSubstr("byte range bytes=100-149 was answered with content-range 'bytes 100-149/150', "
                           "but the file was 50 bytes by another answer"));
}

}  // namespace
}  // namespace fetchcore
