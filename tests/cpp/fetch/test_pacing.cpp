// NOMADS pacing through the state and lock files; no requests are sent here.

#include "fetch/pacing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fetch/util.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "fetch_helpers.hpp"

namespace fetchcore {
namespace {

using namespace std::chrono_literals;
using corvane_test::read_file;
using corvane_test::ScopedEnv;
using corvane_test::TempDir;
using corvane_test::write_file;
using Clock = std::chrono::steady_clock;

constexpr const char* kUrl = "https://nomads.ncep.noaa.gov/pub/data/nccf/com/hrrr/prod/f.grib2";

std::string ms_text(std::uint64_t v) {
  return std::to_string(v);
}

class FetchPacingTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path state = dir / "rate.state";
  ScopedEnv state_env{"CORVANE_NOMADS_RATE_STATE", state.string()};
  ScopedEnv interval_env{"CORVANE_NOMADS_MIN_INTERVAL_MS", "300"};
  ScopedEnv cooldown_env{"CORVANE_NOMADS_COOLDOWN_MS", "400"};
  ScopedEnv log_env{"CORVANE_NOMADS_REQUEST_LOG", (dir / "requests.log").string()};

  static double elapsed_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

TEST(FetchNomadsState, TolerantReader) {
  struct Case {
    const char* text;
    NomadsRateState expected;
  };
  const Case cases[] = {
      {"last_request_ms=12\ncooldown_until_ms=34\n", {12, 34}},
      {"cooldown_until_ms = 5", {0, 5}},
      {"  last_request_ms\t=\t+7  \r\n", {7, 0}},
      {"last_request_ms=1\nlast_request_ms=2\n", {2, 0}},
      {"last_request_ms=abc\nother=5\ncooldown_until_ms=-1\n", {0, 0}},
      {"no equals sign\n=\n", {0, 0}},
      {"", {0, 0}},
      {"cooldown_until_ms=340282366920938463463374607431768211455", {0, ~static_cast<NomadsMillis>(0)}},
      {"cooldown_until_ms=340282366920938463463374607431768211456", {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_nomads_state(c.text), c.expected) << c.text;
  EXPECT_EQ(read_nomads_state("/nonexistent/dir/x.state"), (NomadsRateState{0, 0}));
}

TEST(FetchNomadsState, CompanionPathsAndDefaultLocation) {
  EXPECT_EQ(nomads_lock_path("/t/corvane_nomads_rate_limit.state"), "/t/corvane_nomads_rate_limit.lock");
  EXPECT_EQ(nomads_lock_path("/t/noext"), "/t/noext.lock");
  ScopedEnv state("CORVANE_NOMADS_RATE_STATE", std::nullopt);
  const std::string own = "corvane-" + std::to_string(::getuid());
  {
    // The user's own folder under TMPDIR, made private; none where TMPDIR names no folder.
    const TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    EXPECT_EQ(nomads_state_path(), dir / own / "corvane_nomads_rate_limit.state");
    struct stat st {};
    ASSERT_EQ(::stat((dir / own).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto absent = dir / "absent";
    ScopedEnv missing("TMPDIR", absent.string());
    EXPECT_EQ(nomads_state_path(), absent / own / "corvane_nomads_rate_limit.state");
    EXPECT_FALSE(std::filesystem::exists(absent));
  }
  // Without TMPDIR, /tmp: the folder this makes there goes again (an existing one, which may be in
  // use, stays).
  const std::filesystem::path shared = std::filesystem::path("/tmp") / own;
  const bool existed = std::filesystem::exists(shared);
  ScopedEnv tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(nomads_state_path(), shared / "corvane_nomads_rate_limit.state");
  if (!existed) ::rmdir(shared.c_str());
}

// Where pacing must not wait, the interval is a minute: a wrong wait is then told from a busy
// machine's delays with a margin of seconds.
constexpr double kNoWait = 10.0;

TEST_F(FetchPacingTest, FirstRequestPassesAndRecordsItsTime) {
  ScopedEnv minute{"CORVANE_NOMADS_MIN_INTERVAL_MS", "60000"};
  const std::uint64_t before = detail::wall_clock_ms();
  const auto t0 = Clock::now();
  pace_request(kUrl);
  EXPECT_LT(elapsed_since(t0), kNoWait);
  const std::string text = read_file(state);
  const auto numbers = fetch_test::exact_state_numbers(text);
  ASSERT_TRUE(numbers) << text;
  EXPECT_EQ(numbers->second, 0u);
  const std::uint64_t last = numbers->first;
  EXPECT_GE(last, before);
  EXPECT_LE(last, detail::wall_clock_ms());
  EXPECT_FALSE(std::filesystem::exists(nomads_lock_path(state)));
  // Nothing but the state file is left in its folder (no lock, no temporary).
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(state.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(FetchPacingTest, SecondRequestWaitsTheMinimumInterval) {
  pace_request(kUrl);
  const NomadsRateState first = read_nomads_state(state);
  pace_request(kUrl);
  const NomadsRateState second = read_nomads_state(state);
  EXPECT_GE(second.last_request_ms, first.last_request_ms + 300);
}

// Two processes pacing at once: each reads the state right after being let through, which no one
// else can overwrite for the next 300 ms, so it sees its own let-through time.
TEST_F(FetchPacingTest, TwoProcessesAreLetThroughAnIntervalApart) {
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      pace_request(kUrl);
      const std::string text =
          std::to_string(static_cast<std::uint64_t>(read_nomads_state(state).last_request_ms));
      const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::vector<std::uint64_t> let_through;
  for (auto [pid, fd] : children) {
    char buf[64] = {0};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    let_through.push_back(std::stoull(buf));
  }
  const std::uint64_t gap =
      let_through[0] > let_through[1] ? let_through[0] - let_through[1] : let_through[1] - let_through[0];
  EXPECT_GE(gap, 300u);
}

TEST_F(FetchPacingTest, OtherUrlsNeverTouchTheFiles) {
  pace_request("https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x");
  mark_nomads_rate_limited("https://noaa-hrrr-bdp-pds.s3.amazonaws.com/x", "redirect_missing_location");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(FetchPacingTest, CooldownHoldsRequestsAndIsNotExtended) {
  const std::uint64_t before = detail::wall_clock_ms();
  mark_nomads_rate_limited(kUrl, "redirect_missing_location");
  const NomadsRateState marked = read_nomads_state(state);
  EXPECT_GE(marked.cooldown_until_ms, before + 400);
  mark_nomads_rate_limited(kUrl, "retry_rate_limit_error");
  EXPECT_EQ(read_nomads_state(state), marked);

  pace_request(kUrl);
  EXPECT_GE(detail::wall_clock_ms(), static_cast<std::uint64_t>(marked.cooldown_until_ms));

  const std::string log = read_file(dir / "requests.log");
  std::vector<nlohmann::json> lines;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t nl = log.find('\n', pos);
    lines.push_back(nlohmann::json::parse(log.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"].get<std::string>(), "cooldown");
  EXPECT_EQ(lines[0]["status"].get<std::string>(), "redirect_missing_location");
  EXPECT_TRUE(lines[0]["elapsed_ms"].is_null());
  EXPECT_EQ(lines[0]["url"].get<std::string>(), kUrl);
  EXPECT_EQ(lines[0]["pid"].get<pid_t>(), ::getpid());
  EXPECT_EQ(lines[1]["kind"].get<std::string>(), "cooldown_existing");
  EXPECT_EQ(lines[1]["status"].get<std::string>(), "retry_rate_limit_error");
}

TEST_F(FetchPacingTest, ImplausibleFutureStateDoesNotBlock) {
  const std::uint64_t years = 10ull * 365 * 24 * 3600 * 1000;
  const std::uint64_t now = detail::wall_clock_ms();
  write_file(state, "last_request_ms=" + ms_text(now + years) +
                        "\ncooldown_until_ms=" + ms_text(now + years) + "\n");
  const auto t0 = Clock::now();
  pace_request(kUrl);
  // At most one cooldown (400 ms) plus one interval (300 ms), not the ten years the state claims.
  EXPECT_LT(elapsed_since(t0), kNoWait);
  const NomadsRateState repaired = read_nomads_state(state);
  EXPECT_LE(repaired.cooldown_until_ms, detail::wall_clock_ms() + 400);
  EXPECT_LE(repaired.last_request_ms, detail::wall_clock_ms());

  // A far-future cooldown is replaced, not honoured as "running".
  write_file(state, "last_request_ms=0\ncooldown_until_ms=" + ms_text(now + years) + "\n");
  mark_nomads_rate_limited(kUrl, "redirect_missing_location");
  EXPECT_LE(read_nomads_state(state).cooldown_until_ms, detail::wall_clock_ms() + 400);
}

TEST_F(FetchPacingTest, DeadHolderLockIsRemovedAtOnce) {
  write_file(nomads_lock_path(state), "4294967295 1\n");
  const auto t0 = Clock::now();
  auto lock = acquire_nomads_rate_lock(state);
  ASSERT_TRUE(lock);
  EXPECT_LT(elapsed_since(t0), kNoWait);  // not waited for until the lock is stale (two minutes)
  const std::string line = read_file(lock->path());
  EXPECT_TRUE(line.starts_with(std::to_string(::getpid()) + " ")) << line;
  EXPECT_TRUE(line.ends_with("\n"));
  lock.reset();
  EXPECT_FALSE(std::filesystem::exists(nomads_lock_path(state)));
}

TEST_F(FetchPacingTest, OldLockIsRemovedEvenWithALiveHolder) {
  const auto lock_path = nomads_lock_path(state);
  write_file(lock_path, std::to_string(::getpid()) + " 1\n");
  const time_t old = ::time(nullptr) - 121;
  const utimbuf times{old, old};
  ASSERT_EQ(::utime(lock_path.c_str(), &times), 0);
  const auto t0 = Clock::now();
  pace_request(kUrl);
  EXPECT_LT(elapsed_since(t0), kNoWait);  // a live holder's lock would be waited for without end
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

TEST_F(FetchPacingTest, LiveLockIsWaitedFor) {
  const auto lock_path = nomads_lock_path(state);
  write_file(lock_path, std::to_string(::getpid()) + " 1\n");  // held by "another thread" of this process
  const auto t0 = Clock::now();  // before the releaser starts its 300 ms
  std::jthread releaser([&] {
    std::this_thread::sleep_for(300ms);
    std::filesystem::remove(lock_path);
  });
  pace_request(kUrl);
  EXPECT_GE(elapsed_since(t0), 0.29);
  EXPECT_TRUE(std::filesystem::exists(state));
}

TEST_F(FetchPacingTest, UncreatableLockDoesNotHangForever) {
  ScopedEnv unusable("CORVANE_NOMADS_RATE_STATE", "/proc/self/nonexistent/rate.state");
  const auto t0 = Clock::now();
  pace_request(kUrl);
  mark_nomads_rate_limited(kUrl, "redirect_missing_location");
  EXPECT_LT(elapsed_since(t0), kNoWait);  // three attempts an interval apart, never a hang
}

TEST_F(FetchPacingTest, StateWriteNeverFollowsAPlantedLink) {
  const auto victim = dir / "victim.txt";
  write_file(victim, "precious");
  // Links planted at the state path and at a likely temporary name: neither is written through.
  const auto planted = state.parent_path() / "corvane.tmp";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), state.c_str()), 0);
  write_nomads_state(state, 5, 6);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(state));
  EXPECT_EQ(read_file(state), "last_request_ms=5\ncooldown_until_ms=6\n");
}

// Special files and unusable places never hang pacing, and never stop it without a word.
TEST_F(FetchPacingTest, SpecialFilesAndUnwritableStateAreNoticesNotHangs) {
  corvane_test::NoticeLog notices;
  const NoticeSink sink = notices.sink();

  // A FIFO at the state path reads as an absent state, and the state write never replaces it (a
  // rename would put a file where the FIFO stood): pacing goes on and says so.
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(pace_request(kUrl, &sink), std::nullopt);
  EXPECT_LT(elapsed_since(t0), kNoWait);
  EXPECT_TRUE(std::filesystem::is_fifo(state));
  EXPECT_EQ(notices.take(),
            "  NOMADS pacing degraded: cannot write the state " + state.string() + ": not a regular file\n");
  std::filesystem::remove(state);

  // A FIFO at the lock path is no lock of ours: pacing goes on without it after its attempts, and
  // says so.
  ASSERT_EQ(::mkfifo(nomads_lock_path(state).c_str(), 0600), 0);
  t0 = Clock::now();
  EXPECT_EQ(pace_request(kUrl, &sink), std::nullopt);
  EXPECT_LT(elapsed_since(t0), kNoWait);
  EXPECT_EQ(notices.take(), "  NOMADS pacing degraded: lock not taken after 3 attempts: the lock path " +
                                nomads_lock_path(state).string() + " is not a regular file\n");
  std::filesystem::remove(nomads_lock_path(state));

  // A state that cannot be written (a folder where the file should be).
  const auto blocked = dir / "blocked.state";
  std::filesystem::create_directories(blocked / "inside");
  ScopedEnv blocked_env("CORVANE_NOMADS_RATE_STATE", blocked.string());
  EXPECT_EQ(pace_request(kUrl, &sink), std::nullopt);
  EXPECT_THAT(notices.take(), ::testing::StartsWith("  NOMADS pacing degraded: cannot write the state " +
                                                    blocked.string() + ": "));

  // A state path that would be its own lock is refused.
  ScopedEnv own_lock("CORVANE_NOMADS_RATE_STATE", (dir / "rate.lock").string());
  const auto refused = pace_request(kUrl, &sink);
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, ::testing::HasSubstr("would be its own lock file"));
}

TEST(FetchNomadsLog, LinesAreValidJson) {
  // The template, key order and the apostrophe rule for status texts.
  EXPECT_EQ(nomads_log_line(1700000000000, 42, "https://nomads.ncep.noaa.gov/a", "get_range", "206", 12),
            "{\"ts_ms\":1700000000000,\"pid\":42,\"kind\":\"get_range\",\"status\":\"206\",\"elapsed_ms\":12,"
            "\"url\":\"https://nomads.ncep.noaa.gov/a\"}\n");
  const std::string url = "https://nomads.ncep.noaa.gov/a\"b\\c\td\x01\xff";
  const std::string status = "error:transfer \"failed\"\r\n at C:\\path\x7f";
  const std::string line = nomads_log_line(1, 2, url, "get", status, std::nullopt);
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["status"].get<std::string>(), "error:transfer 'failed'\r\n at C:\\path\x7f");
  EXPECT_EQ(j["url"].get<std::string>(), "https://nomads.ncep.noaa.gov/a\"b\\c\td\x01\xef\xbf\xbd");
  EXPECT_TRUE(j["elapsed_ms"].is_null());
}

}  // namespace
}  // namespace fetchcore
