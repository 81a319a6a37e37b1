#include "fetch/pacing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <condition_variable>
#include <mutex>

#include "core/settings.hpp"
#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "fetch/error.hpp"
#include "fetch/url_text.hpp"
#include "fetch/util.hpp"

namespace fetchcore {

namespace fs = std::filesystem;
using detail::u128;

namespace {

constexpr std::chrono::milliseconds kLockPoll{50};
constexpr std::int64_t kStaleLockSeconds = 120;
// Attempts to create the lock file when creation fails for a reason other than its existence
// (unwritable folder, a path that names no file). After them pacing goes on without the lock
// rather than waiting forever.
constexpr unsigned kLockCreateAttempts = 3;
// Largest file the readers take in: the state and lock files hold one or two short lines.
constexpr std::size_t kMaxSmallFile = 64 * 1024;
// A paced request held back longer than this says once what it waits for: the default interval
// passes in silence, a cooldown does not, nor do the turns of a run of this process's requests ahead.
constexpr u128 kLongWaitMs = 3000;

// A FIFO, socket or device at the path is treated like an unreadable file: opening never waits
// for a writer, and only a regular file is read.
std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSmallFile) break;
  }
  ::close(fd);
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// False when the user asked to stop during the sleep (its rest is not slept).
[[nodiscard]] bool sleep_ms(u128 ms) {
  constexpr u128 kMax = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  return corvane_core::sleep_unless_interrupted(
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax))));
}

std::string interrupted_pacing(std::string_view url) {
  return fmt::format("interrupted while NOMADS pacing held back {}", url);
}

// "2024-05-01 12:34:56 UTC" of wall-clock milliseconds since the epoch (seconds cut off).
std::string utc_text(u128 ms) {
  // Past the year 9999 a date says nothing a reader can use; such an end comes only from a
  // cooldown length of millennia.
  constexpr u128 kLastDateMs = 253402300799999;
  if (ms > kLastDateMs) return fmt::format("{} ms after 1970 UTC", detail::u128_to_string(ms));
  const std::chrono::sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(ms / 1000))};
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", at);
}

// The one line of a paced request that must wait long: until when, and which setting makes the
// wait shorter. A running cooldown is named as such; otherwise the minimum interval holds it back.
std::string long_wait_line(std::string_view url, const NomadsRateState& state, u128 next, u128 interval,
                           u128 cooldown) {
  const std::string target = redact_url_for_notice(url);
  if (next == state.cooldown_until_ms) {
    return fmt::format(
        "  NOMADS cooldown until {}: waiting to ask {} (CORVANE_NOMADS_COOLDOWN_MS sets its length, now {} "
        "ms)\n",
        utc_text(next), target, detail::u128_to_string(cooldown));
  }
  return fmt::format(
      "  NOMADS pacing: waiting until {} to ask {} (CORVANE_NOMADS_MIN_INTERVAL_MS is {} ms)\n",
      utc_text(next), target, detail::u128_to_string(interval));
}

u128 saturating_add(u128 a, u128 b) {
  const u128 sum = a + b;
  return sum < a ? ~static_cast<u128>(0) : sum;
}

u128 to_u128(std::chrono::milliseconds d) {
  return d.count() <= 0 ? 0 : static_cast<u128>(d.count());
}

std::error_code last_errno() {
  return {errno, std::system_category()};
}

// The folder of the state and lock files.
std::error_code prepare_state_folder(const fs::path& file) {
  if (!file.has_parent_path()) return {};
  return corvane_core::create_folders(file.parent_path());
}

// "  NOMADS pacing degraded: {why}" once per distinct text in a row, so a run of paced requests
// with the same trouble says it once.
void degraded(const NoticeSink* notices, const std::string& why) {
  static std::mutex mutex;
  static std::string last;
  const std::string line = fmt::format("  NOMADS pacing degraded: {}\n", why);
  {
    std::lock_guard lock(mutex);
    if (line == last) return;
    last = line;
  }
  notify(notices, line);
}

void report_write(const NoticeSink* notices, const fs::path& state_path, std::error_code ec) {
  if (ec)
    degraded(notices, fmt::format("cannot write the state {}: {}", state_path.string(), os_error_text(ec)));
}

enum class Holder : std::uint8_t { Gone, Alive, Vanished };

Holder lock_holder(const fs::path& lock_path) {
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) {
    return errno == ENOENT ? Holder::Vanished : Holder::Alive;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::int64_t age = now_s - static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // A lock file dated more than the stale age in the future cannot be a fresh lock either (the
  // clock was set back, or the file was made by hand): without this it would never go stale.
  if (age > kStaleLockSeconds || age < -kStaleLockSeconds) return Holder::Gone;

  const auto text = read_small_file(lock_path);
  if (!text) {
    struct stat again {};
    return ::stat(lock_path.c_str(), &again) != 0 && errno == ENOENT ? Holder::Vanished : Holder::Alive;
  }
  std::string_view rest(*text);
  while (!rest.empty() && detail::is_ascii_ws(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !detail::is_ascii_ws(rest[end])) ++end;
  const auto pid = detail::parse_u32(rest.substr(0, end));
  if (!pid) return Holder::Alive;  // cannot decide: keep waiting
  struct stat proc {};
  const std::string proc_path = fmt::format("/proc/{}", *pid);
  if (::stat(proc_path.c_str(), &proc) != 0) return Holder::Gone;
  return Holder::Alive;
}

}  // namespace

bool is_nomads_url(std::string_view url) {
  return url.find(kNomadsHost) != std::string_view::npos;
}

NomadsRateLock& NomadsRateLock::operator=(NomadsRateLock&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

NomadsRateLock::~NomadsRateLock() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::chrono::milliseconds env_duration_ms(const char* name, std::chrono::milliseconds fallback) {
  const auto text = detail::env_text(name);
  if (!text) return fallback;
  const auto value = corvane_core::parse_setting_unsigned(*text);
  if (!value || *value == 0) return fallback;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*value, kMax)));
}

fs::path nomads_state_path() {
  if (auto value = detail::env_text("CORVANE_NOMADS_RATE_STATE"); value && !value->empty()) {
    return fs::path(*value);
  }
  fs::path dir = "/tmp";
  if (auto tmp = detail::env_text("TMPDIR"); tmp && !tmp->empty()) dir = *tmp;
  // A folder of the user's own: in the shared temporary folder another user's state or lock file
  // (which we may neither replace nor remove) would otherwise stop our pacing.
  const fs::path own = dir / fmt::format("corvane-{}", static_cast<unsigned long>(::getuid()));
  (void)::mkdir(own.c_str(), 0700);  // private when we make it; an existing folder is left as it is
  return own / "corvane_nomads_rate_limit.state";
}

fs::path nomads_lock_path(const fs::path& state_path) {
  fs::path p = state_path;
  p.replace_extension("lock");
  return p;
}

NomadsRateState parse_nomads_state(std::string_view text) {
  NomadsRateState state;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = corvane_core::trim_unicode_whitespace(line.substr(0, eq));
    const auto value = detail::parse_u128(corvane_core::trim_unicode_whitespace(line.substr(eq + 1)));
    if (!value) continue;
    if (key == "last_request_ms") state.last_request_ms = *value;
    if (key == "cooldown_until_ms") state.cooldown_until_ms = *value;
  }
  return state;
}

NomadsRateState read_nomads_state(const fs::path& state_path) {
  const auto text = read_small_file(state_path);
  if (!text) return {};
  return parse_nomads_state(*text);
}

std::error_code write_nomads_state(const fs::path& state_path, NomadsMillis last_request_ms,
                                   NomadsMillis cooldown_until_ms) {
  if (const std::error_code ec = prepare_state_folder(state_path)) return ec;
  const std::string text =
      fmt::format("last_request_ms={}\ncooldown_until_ms={}\n", detail::u128_to_string(last_request_ms),
                  detail::u128_to_string(cooldown_until_ms));
  // The state usually lives in the shared temporary folder: the write never goes through a name
  // another user may have planted, and readers see the old or the new complete file.
  return corvane_core::write_file_atomic(state_path, text, {.fsync = false, .mode = 0666, .temp_name = {}});
}

std::optional<NomadsRateLock> acquire_nomads_rate_lock(const fs::path& state_path) {
  return acquire_nomads_rate_lock(state_path, nullptr);
}

std::optional<NomadsRateLock> acquire_nomads_rate_lock(const fs::path& state_path, std::string* why) {
  const fs::path lock_path = nomads_lock_path(state_path);
  const auto fail = [&](std::string text) -> std::optional<NomadsRateLock> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  if (lock_path == state_path)
    return fail(fmt::format("the lock path {} is the state path itself", lock_path.string()));
  if (const std::error_code ec = prepare_state_folder(lock_path)) {
    return fail(fmt::format("cannot use the folder of {}: {}", lock_path.string(), os_error_text(ec)));
  }
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      const std::string line = fmt::format("{} {}\n", static_cast<long>(::getpid()), detail::wall_clock_ms());
      (void)write_all(fd, line);
      ::close(fd);
      return NomadsRateLock(lock_path);
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      return fail(
          fmt::format("cannot create the lock {}: {}", lock_path.string(), os_error_text(last_errno())));
    }
    // Only a regular file can be a lock of ours; anything else there (a FIFO, a socket, a link)
    // would never go away by itself.
    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(fmt::format("the lock path {} is not a regular file", lock_path.string()));
    }
    switch (lock_holder(lock_path)) {
      case Holder::Vanished:
        continue;
      case Holder::Gone:
        if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
          return fail(fmt::format("cannot remove the stale lock {}: {}", lock_path.string(),
                                  os_error_text(last_errno())));
        }
        continue;
      case Holder::Alive:
        if (!corvane_core::sleep_unless_interrupted(kLockPoll))
          return fail(fmt::format("interrupted while waiting for the lock {}", lock_path.string()));
        continue;
    }
  }
}

namespace {

// The one line of a paced request that waits long for its turn behind another request of this
// process: after which request, and, once that one knows when it may go, the earliest this one may
// follow it (other requests waiting may still go first).
std::string turn_wait_line(std::string_view url, std::string_view holder, u128 earliest, u128 interval) {
  const std::string target = redact_url_for_notice(url);
  if (earliest == 0)
    return fmt::format("  NOMADS pacing: waiting to ask {}, after this process's request to {}\n", target,
                       holder);
  return fmt::format(
      "  NOMADS pacing: waiting until {} or later to ask {}, after this process's request to {} "
      "(CORVANE_NOMADS_MIN_INTERVAL_MS is {} ms)\n",
      utc_text(earliest), target, holder, detail::u128_to_string(interval));
}

// One paced request of the process at a time. The turn is a flag, not a held mutex: the request
// holding it sleeps out its interval and asks for Ctrl-C meanwhile, and the others wait for it asking
// too, so no thread holds a lock of ours while it sleeps, asks or waits, and a stop ends any of them.
// A request that has waited for its turn more than a few seconds, or is bound to (the holder has said
// until when it waits), says so once, as every long wait does.
class InProcessTurn {
 public:
  InProcessTurn(std::string_view url, u128 interval, const NoticeSink* notices) {
    std::string holder = redact_url_for_notice(url);
    Shared& s = shared();
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    std::unique_lock lock(s.mutex);
    while (s.busy) {
      if (!told) {
        const u128 earliest = s.holder_until == 0 ? 0 : saturating_add(s.holder_until, interval);
        const u128 now = detail::wall_clock_ms();
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kLongWaitMs) ||
            (earliest > now && earliest - now > kLongWaitMs)) {
          told = true;
          const std::string line = turn_wait_line(url, s.holder, earliest, interval);
          // Said with nothing of ours held: a sink may be the caller's code.
          lock.unlock();
          notify(notices, line);
          lock.lock();
          continue;
        }
      }
      if (s.freed.wait_for(lock, corvane_core::kInterruptLookEvery, [&] { return !s.busy; })) break;
      // Asked with the lock released: the poll may run the interpreter's signal handlers.
      lock.unlock();
      const bool stop = corvane_core::interrupt_requested();
      lock.lock();
      if (stop && s.busy) return;
    }
    s.busy = true;
    s.holder = std::move(holder);
    s.holder_until = 0;
    taken_ = true;
  }
  ~InProcessTurn() {
    if (!taken_) return;
    Shared& s = shared();
    {
      const std::lock_guard lock(s.mutex);
      s.busy = false;
      s.holder_until = 0;
    }
    s.freed.notify_all();
  }
  InProcessTurn(const InProcessTurn&) = delete;
  InProcessTurn& operator=(const InProcessTurn&) = delete;

  // False when a stop came before the turn.
  bool taken() const { return taken_; }

  // The holder's request waits until `ms` (wall clock), as the requests waiting their turn are told.
  void held_back_until(u128 ms) {
    const std::lock_guard lock(shared().mutex);
    shared().holder_until = ms;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable freed;
    bool busy = false;
    std::string holder;     // the redacted URL of the request holding the turn
    u128 holder_until = 0;  // when that request may go, 0 while it does not know
  };
  static Shared& shared() {
    static Shared s;
    return s;
  }

  bool taken_ = false;
};

}  // namespace

std::optional<std::string> pace_request(std::string_view url, const NoticeSink* notices) {
  if (!is_nomads_url(url)) return std::nullopt;
  const u128 interval = to_u128(env_duration_ms("CORVANE_NOMADS_MIN_INTERVAL_MS", kDefaultNomadsMinInterval));
  const u128 cooldown = to_u128(env_duration_ms("CORVANE_NOMADS_COOLDOWN_MS", kDefaultNomadsCooldown));
  const fs::path state_path = nomads_state_path();
  if (nomads_lock_path(state_path) == state_path) {
    return fmt::format(
        "NOMADS pacing state path {} would be its own lock file (extension \"lock\"); set "
        "CORVANE_NOMADS_RATE_STATE to another path",
        state_path.string());
  }
  // Threads of this process wait their turn here rather than polling the lock file, whose poll
  // interval would otherwise hold back every request that finds it taken by a sibling thread.
  InProcessTurn turn(url, interval, notices);
  // A turn that came as the user asked to stop (the request ahead ended on it) serves no request.
  if (!turn.taken() || corvane_core::interrupt_requested()) return interrupted_pacing(url);
  unsigned lock_failures = 0;
  bool told = false;  // the long wait's line, once per paced request
  for (;;) {
    std::optional<NomadsRateLock> lock;
    if (lock_failures < kLockCreateAttempts) {
      std::string why;
      lock = acquire_nomads_rate_lock(state_path, &why);
      if (!lock && corvane_core::interrupt_requested()) return interrupted_pacing(url);
      if (!lock && ++lock_failures < kLockCreateAttempts) {
        if (!sleep_ms(interval)) return interrupted_pacing(url);
        continue;
      }
      if (!lock)
        degraded(notices, fmt::format("lock not taken after {} attempts: {}", kLockCreateAttempts, why));
    }
    NomadsRateState state = read_nomads_state(state_path);
    const u128 now = detail::wall_clock_ms();
    u128 next = std::max(saturating_add(state.last_request_ms, interval), state.cooldown_until_ms);
    // No request or cooldown of any process can legitimately hold us back longer than one cooldown
    // plus one interval from now. A state beyond that (clock set back, damaged or planted file)
    // would otherwise stop every NOMADS request for as long as it claims: repair it.
    const u128 bound = saturating_add(saturating_add(now, cooldown), interval);
    if (next > bound) {
      state.last_request_ms = std::min(state.last_request_ms, now);
      state.cooldown_until_ms = std::min(state.cooldown_until_ms, saturating_add(now, cooldown));
      report_write(notices, state_path,
                   write_nomads_state(state_path, state.last_request_ms, state.cooldown_until_ms));
      next = std::max(saturating_add(state.last_request_ms, interval), state.cooldown_until_ms);
    }
    if (now >= next) {
      report_write(notices, state_path, write_nomads_state(state_path, now, state.cooldown_until_ms));
      return std::nullopt;
    }
    // The lock is never held while sleeping: others read the state and start cooldowns meanwhile.
    lock.reset();
    turn.held_back_until(next);
    if (!told && next - now > kLongWaitMs) {
      told = true;
      notify(notices, long_wait_line(url, state, next, interval, cooldown));
    }
    if (!sleep_ms(next - now)) return interrupted_pacing(url);
  }
}

void mark_nomads_rate_limited(std::string_view url, std::string_view reason, const NoticeSink* notices) {
  if (!is_nomads_url(url)) return;
  const u128 cooldown = to_u128(env_duration_ms("CORVANE_NOMADS_COOLDOWN_MS", kDefaultNomadsCooldown));
  const fs::path state_path = nomads_state_path();
  if (nomads_lock_path(state_path) == state_path) return;  // refused by pace_request
  std::string why;
  const auto lock = acquire_nomads_rate_lock(state_path, &why);
  // Stopped by the user while another holder had the lock: the cooldown is still recorded, since
  // every process sharing the state must hold back, and the stop is no trouble worth a notice.
  if (!lock && !corvane_core::interrupt_requested())
    degraded(notices, fmt::format("cooldown recorded without the lock: {}", why));
  const NomadsRateState state = read_nomads_state(state_path);
  const u128 now = detail::wall_clock_ms();
  // A cooldown ending further away than one cooldown length cannot have been started by anyone:
  // it is replaced rather than honoured.
  const bool running =
      now < state.cooldown_until_ms && state.cooldown_until_ms <= saturating_add(now, cooldown);
  if (running) {
    log_nomads_event(url, "cooldown_existing", reason, std::nullopt);
  } else {
    report_write(notices, state_path,
                 write_nomads_state(state_path, state.last_request_ms, saturating_add(now, cooldown)));
    log_nomads_event(url, "cooldown", reason, std::nullopt);
  }
}

bool is_probable_nomads_rate_limit(std::string_view url, const HttpFailure& failure) {
  if (!is_nomads_url(url)) return false;
  return failure.message().find("missing a location header") != std::string::npos;
}

std::string nomads_log_line(std::uint64_t ts_ms, long pid, std::string_view url, std::string_view kind,
                            std::string_view status, std::optional<std::uint64_t> elapsed_ms) {
  using nlohmann::json;
  std::string status_text(status);
  std::replace(status_text.begin(), status_text.end(), '"', '\'');
  // Full JSON string escaping (control characters, backslashes, broken UTF-8) so every line
  // stays one valid JSON object whatever a failure text or URL holds.
  const auto quoted = [](std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  return fmt::format("{{\"ts_ms\":{},\"pid\":{},\"kind\":{},\"status\":{},\"elapsed_ms\":{},\"url\":{}}}\n",
                     ts_ms, pid, quoted(kind), quoted(status_text),
                     elapsed_ms ? fmt::format("{}", *elapsed_ms) : std::string("null"), quoted(url));
}

void log_nomads_event(std::string_view url, std::string_view kind, std::string_view status,
                      std::optional<std::uint64_t> elapsed_ms) {
  const auto path = detail::env_text("CORVANE_NOMADS_REQUEST_LOG");
  if (!path) return;
  const std::string line = nomads_log_line(detail::wall_clock_ms(), static_cast<long>(::getpid()),
                                           redact_url_for_notice(url), kind, status, elapsed_ms);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write_all(fd, line);
  ::close(fd);
}

}  // namespace fetchcore
