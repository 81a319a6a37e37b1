// Every wait on the outside world ends when the user asks to stop: another process's fetch cache lock,
// the NOMADS pacing (its lock, a running cooldown, another thread's paced request ahead), the retry
// pauses and the probe's second-attempt pause. A fake interrupt poll says stop, from the start or from the
// moment the wait has said what it waits for; each wait then ends at once with the interrupt, leaving what
// others hold as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "fetch/client.hpp"
#include "fetch/pacing.hpp"
#include "fetch/util.hpp"
#include "io/cached_fetch.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/loopback_server.hpp"

namespace waits_stop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_io::FetchRequest;
using corvane_test::read_file;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;
using corvane_test::write_file;

std::atomic<bool> g_stop{false};

bool fake_poll() noexcept {
  return g_stop.load();
}

// The fake poll for one case, removed (and the kept stop cleared) when the case ends.
struct FakeInterrupt {
  FakeInterrupt() {
    g_stop = false;
    corvane_core::clear_interrupt();
    corvane_core::set_interrupt_poll(&fake_poll);
  }
  ~FakeInterrupt() {
    corvane_core::set_interrupt_poll(nullptr);
    corvane_core::clear_interrupt();
    g_stop = false;
  }
};

// "2024-05-01 12:34:56 UTC" of milliseconds since 1970.
std::string utc(std::uint64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

TEST(WaitsStop, EveryWaitEndsWithTheInterruptAndLeavesOthersHoldingsAlone) {
  TempDir dir;
  const fs::path state = dir / "pacing" / "rate.state";
  const fs::path pacing_lock = fetchcore::nomads_lock_path(state);
  ScopedEnv state_env{"CORVANE_NOMADS_RATE_STATE", state.string()};
  ScopedEnv interval{"CORVANE_NOMADS_MIN_INTERVAL_MS", "1"};
  ScopedEnv cooldown{"CORVANE_NOMADS_COOLDOWN_MS", "3600000"};
  ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_upper{"NO_PROXY", "127.0.0.1,localhost"};
  TempDir www;
  write_file(www / "busy.grib2", "grib");
  corvane_test::LoopbackServer server{www.path()};
  const std::string busy = server.url("/busy.grib2");
  const std::string nomads = "https://nomads.ncep.noaa.gov/pub/data/f.grib2";

  const fs::path cache_lock = dir / "entry" / "fetch.grib2.lock";
  const FetchRequest request{
      ModelRunRequest{ModelId::Hrrr, CycleSpec{"20240101", 12}, 6, "sfc"}, std::nullopt, {}, std::nullopt};
  const std::string foreign =
      "pid=1 model=hrrr date=20240101 cycle=12 forecast_hour=6 host=elsewhere pidns=1:2";
  corvane_io::cache::FetchLockTiming lock_timing;
  lock_timing.give_up = std::chrono::hours(1);
  lock_timing.notice_after = 0ms;
  const std::uint64_t cooldown_end = fetchcore::detail::wall_clock_ms() + 3'000'000;
  const std::string cooldown_state = fmt::format("last_request_ms=0\ncooldown_until_ms={}\n", cooldown_end);
  const std::string own_holder = fmt::format("{} 1\n", ::getpid());

  // Another thread's paced request, holding the process's turn while it waits; what it ended with.
  const std::string ahead = "https://nomads.ncep.noaa.gov/pub/data/ahead.grib2";
  std::optional<std::jthread> holder;
  std::string holder_ended;
  std::atomic<bool> holder_waits{false}, release_holder{false};
  // Starts it, and returns once it says the text `waits_on` (with the turn held): with `hold`, its
  // notice sink keeps it there until released.
  const auto start_holder = [&](std::string waits_on, bool hold) {
    holder_waits = false;
    release_holder = false;
    holder.emplace([&, waits_on, hold] {
      const fetchcore::NoticeSink sink = [&](std::string_view text) {
        if (text.find(waits_on) == std::string_view::npos || holder_waits) return;
        holder_waits = true;
        while (hold && !release_holder) std::this_thread::sleep_for(1ms);
      };
      holder_ended = fetchcore::pace_request(ahead, &sink).value_or("let through");
    });
    while (!holder_waits) std::this_thread::sleep_for(1ms);
  };
  const auto end_holder = [&] {
    release_holder = true;
    holder.reset();
    return holder_ended;
  };
  // A folder that cannot be made (a file stands in its place): the pacing lock is never taken.
  const fs::path unmakeable = dir / "a-file";
  write_file(unmakeable, "");
  std::optional<ScopedEnv> unmakeable_state;

  struct Case {
    const char* name;
    // The stop is asked for once a notice holding this text was written; empty: from the start.
    std::string stop_on;
    std::function<void()> setup;
    // Runs the wait with the notice sink; what it ended with.
    std::function<std::string(const fetchcore::NoticeSink&)> wait;
    std::string ended;
    std::string notices;  // all the notices written (a prefix when `notices_prefix`)
    bool notices_prefix = false;
    std::function<void()> after = [] {};
  };
  const std::vector<Case> cases = {
      {"another host's holder of a fetch cache lock", "Waiting for fetch cache lock",
       [&] { write_file(cache_lock, foreign + "\n"); },
       [&](const fetchcore::NoticeSink& sink) {
         auto held = corvane_io::cache::FetchCacheLock::acquire(cache_lock, request, lock_timing, &sink);
         return held ? std::string("taken") : held.error().message();
       },
       "cache error: interrupted while waiting for fetch cache lock " + cache_lock.string(),
       fmt::format("  Waiting for fetch cache lock {} held by \"{}\"\n", cache_lock.string(), foreign), false,
       [&] { EXPECT_EQ(read_file(cache_lock), foreign + "\n") << "the holder's lock is left as it was"; }},
      {"a running NOMADS cooldown", "NOMADS cooldown until", [&] { write_file(state, cooldown_state); },
       [&](const fetchcore::NoticeSink& sink) {
         return fetchcore::pace_request(nomads, &sink).value_or("let through");
       },
       "interrupted while NOMADS pacing held back " + nomads,
       fmt::format(
           "  NOMADS cooldown until {}: waiting to ask {} (CORVANE_NOMADS_COOLDOWN_MS sets its length, now "
           "3600000 ms)\n",
           utc(cooldown_end), nomads),
       false,
       [&] {
         EXPECT_EQ(read_file(state), cooldown_state) << "the state is left as it was";
         EXPECT_FALSE(fs::exists(pacing_lock)) << "the pacing lock is not held after the stop";
       }},
      {"a live holder of the NOMADS pacing lock", "", [&] { write_file(pacing_lock, own_holder); },
       [&](const fetchcore::NoticeSink& sink) {
         return fetchcore::pace_request(nomads, &sink).value_or("let through");
       },
       "interrupted while NOMADS pacing held back " + nomads, "", false,
       [&] {
         EXPECT_EQ(read_file(pacing_lock), own_holder) << "the holder's lock is left as it was";
         EXPECT_FALSE(fs::exists(state));
       }},
      // The cooldown must still reach every process sharing the state; the stop is no trouble to report.
      {"a cooldown started while a live holder has the pacing lock", "",
       [&] { write_file(pacing_lock, own_holder); },
       [&](const fetchcore::NoticeSink& sink) {
         fetchcore::mark_nomads_rate_limited(nomads, "redirect_missing_location", &sink);
         return std::string("returned");
       },
       "returned", "", false,
       [&] {
         EXPECT_EQ(read_file(pacing_lock), own_holder);
         EXPECT_GT(fetchcore::read_nomads_state(state).cooldown_until_ms, fetchcore::detail::wall_clock_ms());
       }},
      // The request ahead sleeps out a cooldown: the one behind it says at once until when at least.
      {"another thread's request ahead of it, in a cooldown", "after this process's request to",
       [&] {
         write_file(state, cooldown_state);
         start_holder("NOMADS cooldown until", false);
       },
       [&](const fetchcore::NoticeSink& sink) {
         return fetchcore::pace_request(nomads, &sink).value_or("let through");
       },
       "interrupted while NOMADS pacing held back " + nomads,
       fmt::format("  NOMADS pacing: waiting until {} or later to ask {}, after this process's request to {} "
                   "(CORVANE_NOMADS_MIN_INTERVAL_MS is 1 ms)\n",
                   utc(cooldown_end + 1), nomads, ahead),
       false,
       [&] {
         EXPECT_EQ(end_holder(), "interrupted while NOMADS pacing held back " + ahead);
         EXPECT_EQ(read_file(state), cooldown_state) << "the state is left as it was";
       }},
      // The request ahead does not know until when it waits (here it is kept in its notice of a lock
      // it cannot take): the one behind it says so once it has waited a few seconds.
      {"another thread's request ahead of it, for a time it does not know", "after this process's request to",
       [&] {
         unmakeable_state.emplace("CORVANE_NOMADS_RATE_STATE", (unmakeable / "rate.state").string());
         start_holder("NOMADS pacing degraded: lock not taken", true);
       },
       [&](const fetchcore::NoticeSink& sink) {
         return fetchcore::pace_request(nomads, &sink).value_or("let through");
       },
       "interrupted while NOMADS pacing held back " + nomads,
       fmt::format("  NOMADS pacing: waiting to ask {}, after this process's request to {}\n", nomads, ahead),
       false,
       [&] {
         EXPECT_EQ(end_holder(), "let through");
         unmakeable_state.reset();
       }},
      {"a retry pause", "Retry 1/3",
       [&] {
         server.set_script({{"/busy.grib2", {{"statuses", {503, 503, 503, 503}}}}});
       },
       [&](const fetchcore::NoticeSink& sink) {
         const fetchcore::DownloadClient client{fetchcore::DownloadConfig{10s, 3},
                                                fetchcore::build_agent(10s), std::nullopt, sink};
         auto bytes = client.get_bytes(busy);
         return bytes ? std::string("delivered") : bytes.error().message();
       },
       "HTTP error: HTTP request failed for " + busy + ": interrupted", "  Retry 1/3 for " + busy, true,
       [&] { EXPECT_EQ(server.requests().size(), 1u) << "no attempt after the stop"; }},
      // Nothing listens on the port: the first pass gives no answer and earns the second, an hour later.
      {"the probe's second-attempt pause", "", [] {},
       [&](const fetchcore::NoticeSink& sink) {
         const fetchcore::DownloadClient client{fetchcore::DownloadConfig{10s, 3},
                                                fetchcore::build_agent(10s), std::nullopt, sink};
         fetchcore::ProbeRules rules;
         rules.follow_redirects = false;
         rules.unanswered = fetchcore::UnansweredRule::Retryable;
         rules.second_attempt_pause = std::chrono::hours(1);
         rules.repeat_after_timeout = true;
         return client.probe("http://127.0.0.1:9/f.grib2", rules).answer == fetchcore::ProbeAnswer::Unknown
                    ? std::string("unknown")
                    : std::string("answered");
       },
       "unknown", ""},
      {"a plain pause", "", [] {},
       [](const fetchcore::NoticeSink&) {
         return corvane_core::sleep_unless_interrupted(std::chrono::hours(1)) ? std::string("slept")
                                                                              : std::string("stopped");
       },
       "stopped", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state.parent_path());
    fs::remove_all(cache_lock.parent_path());
    c.setup();
    const FakeInterrupt fake;
    g_stop = c.stop_on.empty();
    std::mutex mutex;
    std::string notices;
    const fetchcore::NoticeSink sink = [&](std::string_view text) {
      std::lock_guard lock(mutex);
      notices += text;
      if (!c.stop_on.empty() && text.find(c.stop_on) != std::string_view::npos) g_stop = true;
    };
    EXPECT_EQ(c.wait(sink), c.ended);
    if (c.notices_prefix) {
      EXPECT_TRUE(notices.starts_with(c.notices)) << notices;
    } else {
      EXPECT_EQ(notices, c.notices);
    }
    c.after();
  }
  // Without a stop, a pause is slept whole.
  EXPECT_TRUE(corvane_core::sleep_unless_interrupted(20ms));
  EXPECT_TRUE(corvane_core::sleep_unless_interrupted(0ms));
}

}  // namespace waits_stop_test
