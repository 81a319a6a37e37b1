#pragma once
// What the request loop (client.cpp), the whole-file download engine (client_whole_file.cpp) and the
// probes (client_probe.cpp) share: status tests, the redirect hop step and its texts, the body sinks,
// the Content-Range checks, the range-fetching crew and the remembered host sizes. Internal to fetch.

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "core/thread_wave.hpp"
#include "fetch/client.hpp"
#include "fetch/url_text.hpp"
#include "fetch/util.hpp"

namespace fetchcore {

namespace client_parts {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Largest buffer reserved up front from an announced Content-Length; bigger bodies grow as they come.
constexpr std::uint64_t kMaxReserve = 256ull * 1024 * 1024;

inline bool is_retryable_status(std::uint16_t status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

inline bool is_redirect(std::uint16_t status) {
  return status >= 300 && status <= 399;
}

inline QuorlinError downgrade_error(std::string_view from, std::string_view to) {
  return QuorlinError::http(fmt::format("refusing redirect from {} to insecure {}", from, to), 0,
                            HttpCause::InsecureRedirect);
}

inline QuorlinError redirect_loop_error(std::string_view url) {
  return QuorlinError::http(fmt::format("too many redirects while requesting {}", url), 0,
                            HttpCause::RedirectLoop);
}

inline std::string range_text(std::uint64_t start, std::uint64_t end) {
  if (end == kOpenEnd) return fmt::format("bytes={}-", start);
  return fmt::format("bytes={}-{}", start, end);
}

// Faults in the pages of a freshly reserved buffer on a thread of its own while a transfer fills
// it. The kernel zeroes each new page at its first touch, which for a file image of many MiB costs
// about as much as copying the bytes in; done here, it leaves the receiving thread only the copy.
// The contents are not touched. It keeps at most kAhead bytes ahead of what has arrived (counted
// by add(), from any thread: a whole-file image also counts the bytes other connections bring for
// it), so a server that announces a large body and sends little makes no more memory resident
// than what it sent. stop() (also the destructor) ends it; the buffer must not move or be freed
// before. Huge pages are not asked for: on a busy machine the kernel compacts memory to find
// them, and the receiving thread then stalls for tens of milliseconds.
class Prefault {
 public:
  static constexpr std::size_t kMin = std::size_t{8} << 20;
  static constexpr std::size_t kAhead = std::size_t{16} << 20;
  static constexpr std::size_t kStep = std::size_t{2} << 20;

  Prefault() = default;
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() { stop(); }

  // Starts faulting in [begin + filled, begin + n); the first `filled` bytes are written already.
  void start(const std::uint8_t* begin, std::size_t n, std::size_t filled) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (n < kMin || thread_.joinable()) return;
    constexpr std::uintptr_t kPage = 4096;
    const auto base = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (base + filled + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (base + n) & ~(kPage - 1);
    if (last <= first) return;
    try {
      thread_ = std::jthread([this, base, first, last](std::stop_token stop) {
        std::uintptr_t p = first;
        while (p < last && !stop.stop_requested()) {
          const std::size_t seen = arrived_.load(std::memory_order_acquire);
          const std::uintptr_t until = std::min<std::uintptr_t>(last, base + seen + kAhead);
          if (p >= until) {
            arrived_.wait(seen, std::memory_order_acquire);
            continue;
          }
          const std::uintptr_t end = std::min(until, p + kStep);
          if (::madvise(reinterpret_cast<void*>(p), end - p, MADV_POPULATE_WRITE) != 0) return;
          p = end;
        }
      });
    } catch (...) {
      // No thread to spare: the pages fault in as they are written.
    }
#else
    (void)begin, (void)n, (void)filled;
#endif
  }

  // `n` more bytes have arrived; wakes the thread, when it waits for them, in steps of kStep (a
  // transfer calls this for every block it receives). Safe from any thread.
  void add(std::size_t n) {
    const std::size_t before = arrived_.fetch_add(n, std::memory_order_acq_rel);
    if ((before + n) / kStep != before / kStep) arrived_.notify_one();
  }

  // Only by the owner.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    arrived_.fetch_add(1, std::memory_order_acq_rel);
    arrived_.notify_one();
    thread_.join();
  }

 private:
  std::atomic<std::size_t> arrived_{0};
  std::jthread thread_;
};

// Collects a body in memory up to a limit.
class VectorSink final : public BodySink {
 public:
  explicit VectorSink(std::uint64_t limit) : limit_(limit) {}

  std::optional<std::string> on_head(const HttpResponse& head) override {
    if (const auto len = head.header("content-length")) {
      if (const auto n = detail::parse_u64(*len)) {
        if (*n > limit_) return too_large();
        try {
          bytes_.reserve(static_cast<std::size_t>(std::min(*n, kMaxReserve)));
        } catch (const std::bad_alloc&) {
          return std::string("out of memory");
        }
        prefault_.start(bytes_.data(), bytes_.capacity(), bytes_.size());
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    if (data.size() > limit_ - bytes_.size()) return too_large();
    try {
      // Growth is capped at the limit, so a body that never ends is refused without the buffer
      // ever holding more than the limit (a doubling vector would reach nearly twice it).
      const std::uint64_t need = bytes_.size() + data.size();
      if (need > bytes_.capacity()) {
        prefault_.stop();  // the buffer moves
        const std::uint64_t grown = std::max<std::uint64_t>(need, bytes_.capacity() + bytes_.capacity() / 2);
        bytes_.reserve(static_cast<std::size_t>(std::min(grown, limit_)));
      }
      bytes_.insert(bytes_.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    }
    prefault_.add(data.size());
    return std::nullopt;
  }

  std::optional<std::string> on_end() override {
    prefault_.stop();
    return std::nullopt;
  }

  Bytes take() {
    prefault_.stop();
    return std::move(bytes_);
  }

 private:
  std::string too_large() const { return fmt::format("response body exceeds the limit of {} bytes", limit_); }

  std::uint64_t limit_;
  Bytes bytes_;
  Prefault prefault_;  // declared after the buffer: stopped before it is freed
};

}  // namespace client_parts

// The file size the ranges of one call state in their Content-Range headers: all must agree.
class TotalAgreement {
 public:
  explicit TotalAgreement(std::optional<std::uint64_t> expected = std::nullopt) : total_(expected) {}
  // The total stated earlier when it differs from `total`, else nothing (and `total` is kept).
  std::optional<std::uint64_t> disagreement(std::uint64_t total) {
    std::lock_guard lock(mutex_);
    if (!total_) total_ = total;
    if (*total_ != total) return total_;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> total_;
};

namespace client_parts {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

inline std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!visible_ascii_or_tab(text) || !starts_with_icase(text, "bytes ")) return std::nullopt;
  text.remove_prefix(6);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = detail::parse_u64(text.substr(0, dash));
  const auto last = detail::parse_u64(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange cr{*first, *last, std::nullopt};
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    const auto t = detail::parse_u64(total);
    if (!t || *t <= *last) return std::nullopt;
    cr.total = *t;
  }
  return cr;
}

// A ranged answer is only used when it is exactly the range asked for: 206 with a matching
// Content-Range and that many bytes. A server that ignores Range (200 with the whole file) or
// answers another range would otherwise have its bytes spliced into the image.
class RangeSink final : public BodySink {
 public:
  RangeSink(ByteRange range, BodySink& inner, TotalAgreement* totals = nullptr)
      : range_(range), inner_(inner), totals_(totals) {}

  std::optional<std::string> on_head(const HttpResponse& head) override {
    const std::string asked = range_text(range_.start, range_.end);
    if (head.status != 206) {
      return fmt::format("byte range {} was answered with status {} instead of 206 Partial Content", asked,
                         head.status);
    }
    const auto header = head.header("content-range");
    const auto cr = header ? parse_content_range(*header) : std::nullopt;
    if (!cr) return fmt::format("byte range {} was answered without a valid content-range header", asked);
    bool ok = cr->first == range_.start;
    if (range_.end == kOpenEnd) {
      ok = ok && (!cr->total || cr->last + 1 == *cr->total);
    } else {
      // A range reaching past the end of the file is legitimately cut at its last byte.
      ok = ok &&
           (cr->last == range_.end || (cr->last < range_.end && cr->total && cr->last + 1 == *cr->total));
    }
    if (!ok) return fmt::format("byte range {} was answered with content-range '{}'", asked, *header);
    // Ranges of one file stating different file sizes cannot be joined: the result would have a
    // hole, or bytes of two different files.
    if (totals_ != nullptr && cr->total) {
      if (const auto other = totals_->disagreement(*cr->total)) {
        return fmt::format(
            "byte range {} was answered with content-range '{}', but the file was {} bytes by another answer",
            asked, *header, *other);
      }
    }
    expected_ = cr->last - cr->first + 1;
    return inner_.on_head(head);
  }

  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    if (data.size() > expected_ - received_) {
      return fmt::format("byte range {} returned more than {} bytes", range_text(range_.start, range_.end),
                         expected_);
    }
    received_ += data.size();
    return inner_.on_data(data);
  }

  std::optional<std::string> on_end() override {
    if (received_ != expected_) {
      return fmt::format("byte range {} returned {} bytes, expected {}", range_text(range_.start, range_.end),
                         received_, expected_);
    }
    return inner_.on_end();
  }

 private:
  ByteRange range_;
  BodySink& inner_;
  TotalAgreement* totals_;
  std::uint64_t expected_ = 0;
  std::uint64_t received_ = 0;
};

// What a request read once a stop was asked for: the text of a transfer the stop ended
// (HttpFailure::interrupted), in the request loop's words.
inline constexpr std::string_view kInterruptedTransfer = "interrupted";

// A call a stop ended fails with these words wherever the stop met it: before a request was sent,
// while a head or a body was awaited, or with ranges never asked.
inline QuorlinError interrupted_error(std::string_view url) {
  return QuorlinError::http(fmt::format("HTTP request failed for {}: {}", url, kInterruptedTransfer));
}

inline QuorlinError read_error(std::string_view url, std::string_view text) {
  return QuorlinError::http(fmt::format("failed to read {}: {}", url, text));
}

// Why the body of a response that had its head was not read whole.
inline QuorlinError body_error(std::string_view url, const HttpResponse& response) {
  if (response.body_interrupted) return interrupted_error(url);
  return read_error(url, response.body_error.value_or(std::string()));
}

struct BaseUri {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
};

inline std::expected<BaseUri, std::string> parse_base_uri(std::string_view base) {
  if (base.empty()) return std::unexpected(std::string("empty string"));
  for (char c : base) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || std::strchr("\"<>\\^`{|}", c) != nullptr) {
      return std::unexpected(std::string("invalid uri character"));
    }
  }
  BaseUri uri;
  std::size_t i = 0;
  if (std::isalpha(static_cast<unsigned char>(base[0]))) {
    while (i < base.size() && (std::isalnum(static_cast<unsigned char>(base[i])) || base[i] == '+' ||
                               base[i] == '-' || base[i] == '.')) {
      ++i;
    }
  }
  std::string_view rest;
  if (i > 0 && i < base.size() && base[i] == ':') {
    uri.scheme = base.substr(0, i);
    rest = base.substr(i + 1);
  } else {
    return uri;  // no scheme
  }
  if (!rest.starts_with("//")) return uri;  // no authority
  rest.remove_prefix(2);
  const std::size_t auth_end = rest.find_first_of("/?#");
  uri.authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  std::string_view host_port = uri.authority;
  if (const std::size_t at = host_port.rfind('@'); at != std::string_view::npos)
    host_port.remove_prefix(at + 1);
  std::string_view port;
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid authority"));
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected(std::string("invalid authority"));
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    port = host_port.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("invalid port"));
  }
  uri.path = rest.substr(0, rest.find_first_of("?#"));
  if (uri.path.empty()) uri.path = "/";
  return uri;
}

inline void write_progress(const NoticeSink& notices, std::size_t done, std::size_t total) {
  notices(fmt::format("\r  Downloading chunks {}/{}...", done, total));
}

inline void write_done(const NoticeSink& notices, std::size_t count, std::size_t bytes) {
  notices(fmt::format("\r  Downloaded {} chunks, {} bytes total.    \n", count, bytes));
}

// Ranges of a whole-file plan made before the size was known, the rest of a larger file included.
constexpr std::size_t kMaxPlannedRanges = 1024;

// The rest [from, size) of a file larger than its plan, in ranges as plan_whole_file_ranges makes
// them, larger where more than `room` would be needed.
inline std::vector<ByteRange> plan_tail(std::uint64_t from, std::uint64_t size, std::uint32_t connections,
                                 std::size_t room) {
  std::vector<ByteRange> ranges;
  if (size <= from || room == 0) return ranges;
  const std::uint64_t per = 2ull * std::clamp<std::uint32_t>(connections, 1, kMaxConnections);
  const std::uint64_t left = size - from;
  const std::uint64_t step =
      std::max(std::clamp(size / per, kMinRangeSize, kMaxRangeSize), (left + room - 1) / room);
  for (std::uint64_t start = from; start < size;) {
    const std::uint64_t end = start + std::min(step, size - start) - 1;
    ranges.push_back({start, end});
    start = end + 1;
  }
  return ranges;
}

// "scheme://authority" of a URL: what the sizes of earlier downloads are remembered by.
inline std::string host_key(std::string_view url) {
  const auto uri = parse_base_uri(url);
  if (!uri || uri->scheme.empty() || uri->authority.empty()) return {};
  return corvane_core::ascii_lowercase(fmt::format("{}://{}", uri->scheme, uri->authority));
}

// The size of the last whole file each host gave and how long its first answer took, for the next
// download from that host to ask its ranges at once. Bounded: when full, it starts over.
class HostSizes {
 public:
  // The size to plan a whole file of this host for, when the last one was large and the round
  // trip long enough to be worth saving.
  std::optional<std::uint64_t> expected(const std::string& host) {
    if (host.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = hosts_.find(host);
    if (it == hosts_.end() || it->second.size < kSpeculateMinSize ||
        it->second.latency < kSpeculateMinLatency) {
      return std::nullopt;
    }
    return std::min(it->second.size, kSpeculateMaxSize);
  }
  void note(const std::string& host, std::uint64_t size, Clock::duration latency) {
    if (host.empty()) return;
    std::lock_guard lock(mutex_);
    if (hosts_.size() >= kMaxHosts && !hosts_.contains(host)) hosts_.clear();
    hosts_[host] = {size, latency};
  }
  void forget(const std::string& host) {
    std::lock_guard lock(mutex_);
    hosts_.erase(host);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    hosts_.clear();
  }

 private:
  static constexpr std::size_t kMaxHosts = 256;
  struct Entry {
    std::uint64_t size = 0;
    Clock::duration latency{};
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> hosts_;
};

inline HostSizes& host_sizes() {
  static HostSizes sizes;
  return sizes;
}

// Threads of one call that fetch ranges: each claims the next range when it has finished one,
// so exactly as many requests are in flight as there are threads. They wait on the network, not
// on the compute pool, and are joined before the call returns. `claim`, `task` and `wanted` must
// not throw.
//
// The threads start one another, each one that has claimed a range starting up to two more, up to
// `max_threads` and as many as `wanted` says at the time: starting a thread takes a fraction of a
// millisecond, and started all at once on the calling thread they would hold back the requests
// (or the stream being read) by several milliseconds, while a chain of one at a time would be as
// long on a busy machine.
//
// The calling thread waits for them asking for Ctrl-C (a ThreadWave): only it can see one, and the
// members' transfers and pauses end once it has.
class IoCrew {
 public:
  using Claim = std::function<std::optional<std::size_t>()>;
  using Task = std::function<void(std::size_t)>;
  using Wanted = std::function<std::size_t()>;

  IoCrew(Claim claim, Task task, std::size_t max_threads, Wanted wanted = {})
      : claim_(std::move(claim)), task_(std::move(task)), wanted_(std::move(wanted)), max_(max_threads) {}
  ~IoCrew() { join(); }
  IoCrew(const IoCrew&) = delete;
  IoCrew& operator=(const IoCrew&) = delete;

  // Starts the first thread (none when the system has none to give: the calling thread's own
  // `work` still gets every range done).
  void start() { grow(); }
  void work() {
    while (const auto i = claim_()) {
      grow();
      task_(*i);
    }
  }
  // Waits for every thread, those started while waiting included, and joins them; by the calling
  // thread only.
  void join() noexcept { threads_.wait(); }

 private:
  // Starts up to two more threads when fewer than wanted run.
  void grow() {
    std::lock_guard lock(mutex_);
    const std::size_t target = wanted_ ? std::min(max_, wanted_()) : max_;
    for (int k = 0; k < 2 && started_ < target; ++k) {
      if (threads_.start([this] { work(); })) {
        ++started_;
      } else {
        max_ = started_;  // no thread to spare: the running ones do the rest
      }
    }
  }

  Claim claim_;
  Task task_;
  Wanted wanted_;
  std::mutex mutex_;  // makes the starts one at a time
  std::size_t max_;
  std::size_t started_ = 0;
  corvane_core::ThreadWave threads_;  // last: waited for before anything they use goes
};

// One redirect hop from `hop_url`: the next URL, or why the chain stops there. The download and the
// probe both step through it, so their texts agree; a NOMADS redirect without a usable Location is
// that server's answer to an over-rate client and carries RateLimited.
inline std::expected<std::string, QuorlinError> redirect_hop(std::string_view hop_url,
                                                             const HttpResponse& response) {
  if (const auto target = usable_location(response)) {
    auto next = resolve_redirect_url(hop_url, *target);
    if (!next) return std::unexpected(next.error());
    if (is_downgrade(hop_url, *next)) return std::unexpected(downgrade_error(hop_url, *next));
    return std::move(*next);
  }
  return std::unexpected(
      QuorlinError::http(fmt::format("redirect response missing Location header for {} (status {})", hop_url,
                                     status_with_reason(response.status)),
                         0, is_nomads_url(hop_url) ? HttpCause::RateLimited : HttpCause::MissingLocation));
}

// The hop step's answer to a NOMADS redirect without a usable Location.
inline bool is_nomads_location_refusal(const QuorlinError& error) {
  const auto* http = error.get_if<QuorlinError::Http>();
  return http != nullptr && http->cause == HttpCause::RateLimited;
}

}  // namespace client_parts

}  // namespace fetchcore
