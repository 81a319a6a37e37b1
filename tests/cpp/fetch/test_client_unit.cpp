// Client pieces that need no server: redirect resolution, URL rewriting, settings from the
// environment, notice and error texts, the range crew's threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fetch/client.hpp"
#include "fetch/client_parts.hpp"
#include "fetch/url_rewrite.hpp"
#include "fetch/url_text.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "corvane_test/stop_after.hpp"
#include "fetch_helpers.hpp"

namespace fetchcore {
namespace {

using corvane_test::ScopedEnv;

struct ResolveCase {
  const char* base;
  const char* location;
  const char* expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.base << " + " << c.location;
}

class FetchResolveRedirect : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(FetchResolveRedirect, Table) {
  const auto& c = GetParam();
  const auto resolved = resolve_redirect_url(c.base, c.location);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, FetchResolveRedirect,
    ::testing::Values(
        ResolveCase{"https://h.example/a/b/f.grib2", "g.idx", "https://h.example/a/b/g.idx"},
        ResolveCase{"https://h.example/f.grib2", "g", "https://h.example/g"},
        ResolveCase{"https://h.example/a/b/f.grib2", "/p/q", "https://h.example/p/q"},
        ResolveCase{"http://127.0.0.1:8080/x", "/p/q", "http://127.0.0.1:8080/p/q"},
        ResolveCase{"https://h.example/a/b?x=1&y=/z", "g", "https://h.example/a/g"},
        ResolveCase{"https://h.example", "g", "https://h.example/g"},
        ResolveCase{"https://h.example?q", "g", "https://h.example/g"},
        ResolveCase{"https://h.example/a/b/", "g", "https://h.example/a/b/g"},
        ResolveCase{"https://h.example/a/f", "../g", "https://h.example/a/../g"},
        ResolveCase{"https://h.example/a/f", "https://other.example/z", "https://other.example/z"},
        ResolveCase{"https://h.example/a/f", "http://other.example/z", "http://other.example/z"},
        ResolveCase{"not a url", "https://other.example/z", "https://other.example/z"},
        ResolveCase{"https://user@h.example:443/a/f", "g", "https://user@h.example:443/a/g"},
        ResolveCase{"http://[::1]:8080/a/f", "g", "http://[::1]:8080/a/g"},
        // A network-path reference names another host under the same scheme.
        ResolveCase{"https://h.example/a/f", "//cdn.example/x/y", "https://cdn.example/x/y"}));

TEST(FetchResolveRedirect, BadBases) {
  const auto error = [](std::string_view base) { return resolve_redirect_url(base, "g").error().message(); };
  EXPECT_EQ(error("/just/a/path"), "HTTP error: redirect source URL /just/a/path is missing a scheme");
  EXPECT_EQ(error("mailto:someone"),
            "HTTP error: redirect source URL mailto:someone is missing an authority");
  EXPECT_EQ(error("http:///x"), "HTTP error: redirect source URL http:///x is missing an authority");
  EXPECT_EQ(error(""), "HTTP error: failed to parse redirect source URL : empty string");
  EXPECT_EQ(error("http://h/a b"),
            "HTTP error: failed to parse redirect source URL http://h/a b: invalid uri character");
  EXPECT_EQ(error("http://h:port/x"),
            "HTTP error: failed to parse redirect source URL http://h:port/x: invalid port");
}

TEST(FetchUrlRewrite, Rules) {
  const std::string rules =
      "https://nomads.ncep.noaa.gov=http://127.0.0.1:9, "
      "https://noaa-hrrr-bdp-pds.s3.amazonaws.com=http://127.0.0.1:9/s3,https://=http://fallback";
  EXPECT_EQ(rewrite_url_with(rules, "https://nomads.ncep.noaa.gov/pub/x"), "http://127.0.0.1:9/pub/x");
  EXPECT_EQ(rewrite_url_with(rules, "https://noaa-hrrr-bdp-pds.s3.amazonaws.com/hrrr.20240101/f"),
            "http://127.0.0.1:9/s3/hrrr.20240101/f");
  EXPECT_EQ(rewrite_url_with(rules, "https://other.example/f"),
            "http://fallbackother.example/f");  // first match wins
  EXPECT_EQ(rewrite_url_with(rules, "ftp://x/y"), "ftp://x/y");
  EXPECT_EQ(rewrite_url_with("", "https://a/b"), "https://a/b");
  EXPECT_EQ(rewrite_url_with("no-equals-sign,=empty-prefix", "https://a/b"), "https://a/b");
  {
    ScopedEnv env("CORVANE_URL_REWRITE", "https://a=http://b");
    EXPECT_EQ(rewrite_url("https://a/x"), "http://b/x");
  }
  ScopedEnv unset("CORVANE_URL_REWRITE", std::nullopt);
  EXPECT_EQ(rewrite_url("https://a/x"), "https://a/x");
}

// Pre-signed object-store redirects carry credentials in the query: notices and the request log
// must never show them.
TEST(FetchUrlText, NoticesHideQueryStrings) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://nomads.ncep.noaa.gov/pub/a.grib2", "https://nomads.ncep.noaa.gov/pub/a.grib2"},
      {"https://bucket.s3.amazonaws.com/a.grib2?X-Amz-Signature=abc&X-Amz-Credential=k",
       "https://bucket.s3.amazonaws.com/a.grib2?<redacted>"},
      {"https://host/a?", "https://host/a?<redacted>"},
      {"https://host/a#frag", "https://host/a"},
      {"https://host/a?token=1#frag", "https://host/a?<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_for_notice(c.url), c.shown) << c.url;
}

TEST(FetchDownloadConfig, TimeoutFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t seconds;
  };
  const Case cases[] = {{std::nullopt, 300}, {"0", 300},  {"abc", 300},
                        {" 5", 300},         {"5 ", 300}, {"-5", 300},
                        {"+60", 60},         {"60", 60},  {"18446744073709551616", 300},
                        {"\xff", 300},       {"1", 1}};
  for (const Case& c : cases) {
    ScopedEnv env("CORVANE_DOWNLOAD_TIMEOUT_SECONDS", c.value);
    const DownloadConfig config = DownloadConfig::default_config();
    EXPECT_EQ(config.timeout.count(), c.seconds) << c.value.value_or("<unset>");
    EXPECT_EQ(config.max_retries, 3u);
  }
}

TEST(FetchConfig, ConnectionsFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t connections;
  };
  const Case cases[] = {{std::nullopt, 16},
                        {"0", 16},
                        {"letters", 16},
                        {" 4", 16},
                        {"", 16},
                        {"-2", 16},
                        {"+4", 4},
                        {"1", 1},
                        {"64", 64},
                        {"65", 64},
                        {"18446744073709551616", 16}};
  for (const Case& c : cases) {
    ScopedEnv env("CORVANE_FETCH_CONNECTIONS", c.value);
    EXPECT_EQ(DownloadConfig::default_config().connections, c.connections) << c.value.value_or("<unset>");
  }
}

// Whole-file plans: the first range is the first answer's; the rest come in ranges of
// clamp(size / (2 x connections), 1 MiB, 16 MiB), the last one cut at the end of the file.
TEST(FetchConfig, WholeFilePlans) {
  constexpr std::uint64_t MiB = 1048576;
  struct Case {
    std::uint64_t size;
    std::uint32_t connections;
    std::size_t count;
    std::uint64_t step;  // size of the ranges after the first (but the last)
  };
  const Case cases[] = {
      {1, 16, 1, 0},
      {MiB, 16, 1, 0},
      {MiB + 1, 16, 2, 1},             // a one-byte second range
      {100 * MiB, 16, 33, 3276800},    // 100 MiB / 32
      {100 * MiB, 1, 8, 16 * MiB},     // one connection: the 16 MiB ceiling
      {1024 * MiB, 16, 65, 16 * MiB},  // 1 GiB / 32 = 32 MiB: the ceiling
      {10 * MiB, 64, 10, MiB},         // 10 MiB / 128: the 1 MiB floor
      {10 * MiB, 0, 3, 5 * MiB},       // 0 connections count as one: 10 MiB / 2 = 5 MiB
  };
  for (const Case& c : cases) {
    const auto ranges = plan_whole_file_ranges(c.size, c.connections);
    ASSERT_EQ(ranges.size(), c.count) << c.size << " " << c.connections;
    EXPECT_EQ(ranges.front().start, 0u);
    EXPECT_EQ(ranges.front().end, std::min(c.size, MiB) - 1);
    EXPECT_EQ(ranges.back().end, c.size - 1);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].start, ranges[i - 1].end + 1);
      if (i + 1 < ranges.size()) {
        EXPECT_EQ(ranges[i].end - ranges[i].start + 1, c.step) << c.size;
      }
    }
    if (c.count == 2) {
      EXPECT_EQ(ranges[1].end - ranges[1].start + 1, c.step);
    }
  }
  EXPECT_TRUE(plan_whole_file_ranges(0, 16).empty());
}

// Ranges asked before the size is known: one piece per connection, at least 1 MiB each, on
// 64 KiB boundaries, covering the expected size exactly.
TEST(FetchPlan, SpeculativeRangesCoverTheExpectedSize) {
  constexpr std::uint64_t MiB = 1048576;
  struct Case {
    std::uint64_t expected;
    std::uint32_t connections;
    std::size_t count;
    std::uint64_t step;
  };
  const Case cases[] = {
      {64 * MiB, 16, 16, 4 * MiB},
      {64 * MiB + 1, 16, 16, 4 * MiB + 65536},  // rounded up: the last piece is the short one
      {9 * MiB, 4, 4, 2 * MiB + 262144},        // 2.25 MiB
      {3 * MiB + 5, 16, 3, MiB + 65536},        // no piece below 1 MiB: three pieces
      {100, 16, 1, 65536},
      {64 * MiB, 0, 1, 64 * MiB},  // 0 connections count as one
  };
  for (const Case& c : cases) {
    const auto ranges = plan_speculative_ranges(c.expected, c.connections);
    ASSERT_EQ(ranges.size(), c.count) << c.expected << " " << c.connections;
    EXPECT_EQ(ranges.front().start, 0u);
    EXPECT_EQ(ranges.back().end, c.expected - 1);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].end - ranges[i].start + 1, c.step) << c.expected;
      EXPECT_EQ(ranges[i + 1].start, ranges[i].end + 1);
    }
  }
  EXPECT_TRUE(plan_speculative_ranges(0, 16).empty());
}

TEST(FetchPacing, DurationsFromEnvironment) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    std::int64_t ms;
  };
  const Case cases[] = {{std::nullopt, 2500}, {"0", 2500},    {"letters", 2500}, {"+100", 100},
                        {"100", 100},         {" 100", 2500}, {"", 2500}};
  for (const Case& c : cases) {
    ScopedEnv env("CORVANE_NOMADS_MIN_INTERVAL_MS", c.value);
    EXPECT_EQ(env_duration_ms("CORVANE_NOMADS_MIN_INTERVAL_MS", milliseconds(2500)).count(), c.ms)
        << c.value.value_or("<unset>");
  }
}

TEST(FetchTexts, DelaysStatusesAndErrors) {
  using namespace std::chrono_literals;
  EXPECT_EQ(format_delay(500ms), "500ms");
  EXPECT_EQ(format_delay(1000ms), "1s");
  EXPECT_EQ(format_delay(2000ms), "2s");
  EXPECT_EQ(format_delay(20000ms), "20s");
  EXPECT_EQ(status_with_reason(302), "302 Found");
  EXPECT_EQ(status_with_reason(307), "307 Temporary Redirect");
  EXPECT_EQ(status_with_reason(399), "399");
  EXPECT_EQ((HttpFailure{HttpFailure::Kind::Status, 404, {}, 0}.message()), "http status: 404");

  EXPECT_EQ(QuorlinError::grib2_parse("x").message(), "GRIB2 parse error: x");
  EXPECT_EQ(QuorlinError::grib2_unpack("x").message(), "GRIB2 unpack error: x");
  EXPECT_EQ(QuorlinError::unsupported_template(40, "jpeg").message(), "Unsupported template 40: jpeg");
  EXPECT_EQ(QuorlinError::http("x").message(), "HTTP error: x");
  EXPECT_EQ(QuorlinError::http_status(503, "busy").message(), "HTTP status 503: busy");
  EXPECT_EQ(QuorlinError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(QuorlinError::model_not_found("x").message(), "Model not found: x");
  EXPECT_EQ(QuorlinError::no_data("x").message(), "No data: x");
  EXPECT_EQ(QuorlinError::invalid_argument("x").message(), "Invalid argument: x");
  // The status and cause travel as values of the Http kind only.
  const QuorlinError limited = QuorlinError::http("a \"b\"", 429, HttpCause::RateLimited);
  EXPECT_EQ(limited.debug(), "Http { text: \"a \\\"b\\\"\", status: 429, cause: RateLimited }");
  EXPECT_EQ(limited.kind(), QuorlinError::Kind::Http);
  EXPECT_EQ(QuorlinError::http_status(503, "busy").get_if<QuorlinError::Http>(), nullptr);
}

TEST(FetchNomads, SubstringTest) {
  EXPECT_TRUE(is_nomads_url("https://nomads.ncep.noaa.gov/pub/data"));
  EXPECT_TRUE(is_nomads_url("http://127.0.0.1:9/mirror/nomads.ncep.noaa.gov/x"));
  EXPECT_FALSE(is_nomads_url("https://NOMADS.ncep.noaa.gov/pub/data"));
  EXPECT_FALSE(is_nomads_url("https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x"));
}

// A crew whose members wait on ranges that never come unless a stop ends their waits (a stalled
// server, another host's lock, a cooldown), while the calling thread's own share was at hand: the
// calling thread, left to wait for the members, asks for Ctrl-C as it waits, and once it has seen
// one every member's wait ends, every range is handed out once and every thread is joined.
TEST(FetchIoCrew, ACtrlCSeenWhileWaitingForTheMembersEndsTheirWaits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::size_t ranges;
    std::size_t members;
    std::size_t stop_on_ask;
  };
  const Case cases[] = {
      {"one member", 2, 1, 1},
      {"members starting one another", 12, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<std::size_t> next = 0, tasks = 0, on_members = 0, waited_whole = 0;
    {
      corvane_test::StopAfter stop(c.stop_on_ask);
      client_parts::IoCrew crew(
          [&]() -> std::optional<std::size_t> {
            const std::size_t i = next.fetch_add(1);
            if (i < c.ranges) return i;
            return std::nullopt;
          },
          [&](std::size_t) {
            ++tasks;
            if (std::this_thread::get_id() == caller) {
              // Holds its range until a member holds one (bounded, so that a crew that never starts
              // a member fails the test rather than hangs it).
              for (int waited = 0; on_members.load() == 0 && waited < 20000; ++waited)
                std::this_thread::sleep_for(1ms);
              return;
            }
            ++on_members;
            if (corvane_core::sleep_unless_interrupted(24h)) ++waited_whole;
          },
          c.members);
      crew.start();
      crew.work();
      crew.join();
      // Only the wait asked: the tasks on the calling thread never do.
      EXPECT_EQ(stop.asks(), c.stop_on_ask);
    }
    EXPECT_EQ(tasks.load(), c.ranges);
    EXPECT_GE(on_members.load(), 1u);
    EXPECT_EQ(waited_whole.load(), 0u);
  }
}

}  // namespace
}  // namespace fetchcore
