/*
 * Fetches URLs over HTTP into memory, as whole bodies, checked text or byte ranges, and plans the
 * ranges a large file is cut into. The byte, text and range getters all come down to the loop in
 * follow, which for each attempt looks for a stop, paces the request, sends it through perform_get
 * and then returns, retries, follows a redirect or gives up. Bodies bypass the return value: they
 * stream into a sink that the getter owns and empties after checking body_error. get_ranges runs
 * that path on several threads over one client, so the agent, the cache and the notice sink are
 * shared between them during the call.
 */
#include "fetch/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/interrupt.hpp"
#include "core/settings.hpp"
#include "fetch/client_parts.hpp"

namespace fetchcore {

using namespace client_parts;

namespace {

// Indexed by the attempt number, capped at the last entry, so further retries keep waiting the
// longest pause.
constexpr std::chrono::milliseconds kBackoff[] = {500ms, 1000ms, 2000ms};
// Used instead of kBackoff, and ten times as long, when a failure looks like the NOMADS rate
// limit.
constexpr std::chrono::milliseconds kRateLimitBackoff[] = {5000ms, 10000ms, 20000ms};

}  // namespace

std::optional<std::chrono::seconds> parse_timeout_seconds(std::string_view text) {
  const auto value = corvane_core::parse_setting_unsigned(text);
  if (!value || *value == 0) return std::nullopt;
  // The count in the result is signed: a larger unsigned value is cut to the signed maximum first,
  // since the cast would otherwise turn it negative.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*value, kMax)));
}

std::optional<std::uint32_t> parse_connections(std::string_view text) {
  const auto value = corvane_core::parse_setting_unsigned(text);
  if (!value || *value == 0) return std::nullopt;
  // Clamped while still 64 bits wide: 4294967297 gives 64, whereas narrowing first would leave 1.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, kMaxConnections));
}

DownloadConfig DownloadConfig::default_config() {
  // Starts from the member defaults; a variable that is absent or does not parse leaves its field
  // as it was.
  DownloadConfig config;
  if (const auto text = detail::env_text("CORVANE_DOWNLOAD_TIMEOUT_SECONDS")) {
    if (const auto seconds = parse_timeout_seconds(*text)) config.timeout = *seconds;
  }
  if (const auto text = detail::env_text("CORVANE_FETCH_CONNECTIONS")) {
    if (const auto connections = parse_connections(*text)) config.connections = *connections;
  }
  return config;
}

std::vector<ByteRange> plan_whole_file_ranges(std::uint64_t size, std::uint32_t connections) {
  std::vector<ByteRange> ranges;
  if (size == 0) return ranges;
  const std::uint64_t first = std::min(size, kFirstRangeSize);
  ranges.push_back({0, first - 1});
  // For 64 MiB over 16 connections this is 32, so the step is 2 MiB: after the first 1 MiB come 31
  // ranges of 2 MiB and a last one of 1 MiB, 33 in all.
  const std::uint64_t per = 2ull * std::clamp<std::uint32_t>(connections, 1, kMaxConnections);
  const std::uint64_t step = std::clamp(size / per, kMinRangeSize, kMaxRangeSize);
  for (std::uint64_t start = first; start < size;) {
    // Ends are inclusive, hence the -1 here and the +1 for the next start. Taking the minimum with
    // what is left keeps the last range inside the file.
    const std::uint64_t end = start + std::min(step, size - start) - 1;
    ranges.push_back({start, end});
    start = end + 1;
  }
  return ranges;
}

std::vector<ByteRange> plan_speculative_ranges(std::uint64_t expected, std::uint32_t connections) {
  std::vector<ByteRange> ranges;
  if (expected == 0) return ranges;
  // One piece per whole MiB expected, but at least one and no more than there are connections.
  const std::uint64_t pieces = std::clamp<std::uint64_t>(
      expected / kMinRangeSize, 1, std::clamp<std::uint32_t>(connections, 1, kMaxConnections));
  // Piece boundaries on 64 KiB.
  constexpr std::uint64_t kAlign = 64 * 1024;
  // Rounds up twice, to whole bytes per piece and then to the alignment, so the loop never makes
  // more than `pieces` ranges. For 20,000,000 bytes and 16 connections: 1,250,000 becomes
  // 1,310,720, giving 15 full pieces and a last one of 339,200 bytes.
  const std::uint64_t step = ((expected + pieces - 1) / pieces + kAlign - 1) / kAlign * kAlign;
  for (std::uint64_t start = 0; start < expected;) {
    const std::uint64_t end = start + std::min(step, expected - start) - 1;
    ranges.push_back({start, end});
    start = end + 1;
  }
  return ranges;
}

void forget_host_sizes() {
  // The table is a single static object, so this affects every client in the process.
  host_sizes().clear();
}

std::string format_delay(std::chrono::milliseconds delay) {
  if (delay < 1s) return fmt::format("{}ms", delay.count());
  // Whole seconds only, the rest is cut off: 1500 ms would read "1s". The back-off tables hold
  // nothing that loses by it.
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

std::expected<std::string, QuorlinError> resolve_redirect_url(std::string_view base,
                                                              std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  const auto uri = parse_base_uri(base);
  if (!uri) {
    return std::unexpected(
        QuorlinError::http(fmt::format("failed to parse redirect source URL {}: {}", base, uri.error()), 0,
                           HttpCause::BadLocation));
  }
  // parse_base_uri succeeds with empty parts when the scheme or the authority is absent, so both
  // are tested here before they are pasted into a URL.
  if (uri->scheme.empty()) {
    return std::unexpected(QuorlinError::http(fmt::format("redirect source URL {} is missing a scheme", base),
                                              0, HttpCause::BadLocation));
  }
  if (uri->authority.empty()) {
    return std::unexpected(QuorlinError::http(
        fmt::format("redirect source URL {} is missing an authority", base), 0, HttpCause::BadLocation));
  }
  // "//host/path" is a network-path reference: another host under the same scheme.
  if (location.starts_with("//")) return fmt::format("{}:{}", uri->scheme, location);
  if (location.starts_with('/')) return fmt::format("{}://{}{}", uri->scheme, uri->authority, location);
  const std::size_t slash = uri->path.rfind('/');
  if (slash != std::string_view::npos && slash != 0) {
    return fmt::format("{}://{}{}/{}", uri->scheme, uri->authority, uri->path.substr(0, slash), location);
  }
  return fmt::format("{}://{}/{}", uri->scheme, uri->authority, location);
}

DownloadClient::DownloadClient(DownloadConfig config, std::shared_ptr<HttpAgent> agent,
                               std::optional<DiskCache> cache, NoticeSink notices)
    : config_(config), agent_(std::move(agent)), cache_(std::move(cache)), notices_(std::move(notices)) {}

DownloadClient DownloadClient::make_default(NoticeSink notices) {
  const DownloadConfig config = DownloadConfig::default_config();
  // The time-out goes into the agent here because perform_get names one only for requests that
  // bring their own.
  return DownloadClient(config, build_agent(config.timeout), std::nullopt, std::move(notices));
}

namespace {

// Writes the request log line of a NOMADS GET as soon as its head has arrived, before the body
// is read, so the line's time and elapsed time describe the exchange rather than the download.
class HeadLogSink final : public BodySink {
 public:
  // Keeps a reference and views, not copies: the inner sink, the URL and the kind must outlive the
  // request.
  HeadLogSink(BodySink& inner, std::string_view url, std::string_view kind, std::uint64_t start)
      : inner_(inner), url_(url), kind_(kind), start_(start) {}

  std::optional<std::string> on_head(const HttpResponse& head) override {
    // Both times are wall-clock readings, so the head can seem to precede the start if the clock
    // is set back; the elapsed time is then 0 rather than a wrapped unsigned value.
    log_nomads_event(url_, kind_, fmt::format("{}", head.status),
                     head.head_ms > start_ ? head.head_ms - start_ : 0);
    // Set before the inner sink sees the head, so that a head it refuses is not logged a second
    // time by perform_get.
    logged = true;
    return inner_.on_head(head);
  }
  std::optional<std::string> on_data(std::span<const std::uint8_t> data) override {
    return inner_.on_data(data);
  }
  std::optional<std::string> on_end() override { return inner_.on_end(); }

  bool logged = false;

 private:
  BodySink& inner_;
  std::string_view url_;
  std::string_view kind_;
  std::uint64_t start_;
};

}  // namespace

HttpOutcome DownloadClient::perform_get(std::string_view url, std::optional<std::string_view> range,
                                        BodySink* sink,
                                        std::optional<std::chrono::milliseconds> timeout) const {
  const auto send = [&](BodySink* s) {
    return timeout ? agent_->get(url, range, s, *timeout) : agent_->get(url, range, s);
  };
  if (!is_nomads_url(url)) return send(sink);
  const std::string_view kind = range ? "get_range" : "get";
  const std::uint64_t start = detail::wall_clock_ms();
  std::optional<HeadLogSink> logging;
  // Without a sink there is nothing to wrap, and the agent must still be given null so that the
  // body stays unread.
  if (sink != nullptr) logging.emplace(*sink, url, kind, start);
  HttpOutcome outcome = send(logging ? &*logging : nullptr);
  // Covers what the wrapper could not log: a request without a sink, or one that ended before its
  // head reached the sink. Together they write one line for each NOMADS GET.
  if (!logging || !logging->logged) {
    const std::uint64_t end = outcome ? outcome->head_ms : outcome.error().fail_ms;
    const std::string status =
        outcome ? fmt::format("{}", outcome->status) : fmt::format("error:{}", outcome.error().message());
    log_nomads_event(url, kind, status, end > start ? end - start : 0);
  }
  return outcome;
}

std::expected<HttpResponse, QuorlinError> DownloadClient::get_response_following_redirects(
    std::string_view url, std::optional<std::string_view> range, BodySink* sink) const {
  // No time-out of its own, so an attempt that times out is retried like other transport failures.
  return follow(url, range, sink, std::nullopt);
}

// The outer loop steps through URLs, the inner one through attempts at one URL. The attempt count
// and the back-off restart at each hop, while the cooldown count runs for the whole call.
std::expected<HttpResponse, QuorlinError> DownloadClient::follow(
    std::string_view url, std::optional<std::string_view> range, BodySink* sink,
    std::optional<std::chrono::milliseconds> timeout) const {
  std::string current(url);
  std::uint32_t cooldowns = 0;
  // Hops 0 to 10 allow ten redirects to be followed; a redirect answered at hop 10 is the error.
  // Asking the same URL again after a cooldown uses up a hop too.
  for (std::uint32_t hop = 0; hop <= kMaxRedirects; ++hop) {
    const std::string hop_url = current;
    std::string last_error;
    std::uint16_t last_status = 0;
    HttpCause last_cause = HttpCause::Other;
    std::optional<HttpResponse> response;
    for (std::uint32_t attempt = 0;; ++attempt) {
      // Once a stop is asked for nothing more is sent: a transfer started now would only learn of it
      // at its first look, up to a second later.
      if (corvane_core::interrupt_requested()) {
        last_error = std::string(kInterruptedTransfer);
        last_status = 0;
        last_cause = HttpCause::Other;
        break;
      }
      // Asked before each attempt, retries included, and with the hop's own URL, since a redirect
      // may lead to another host. A refusal ends the call at once, without back-off.
      if (auto refused = pace_request(hop_url, &notices_))
        return std::unexpected(QuorlinError::http(*refused));
      HttpOutcome outcome = perform_get(hop_url, range, sink, timeout);
      if (outcome) {
        response = std::move(*outcome);
        break;
      }
      const HttpFailure& failure = outcome.error();
      const std::string failure_text = failure.message();
      // Zero tells the caller that no HTTP status stands behind the failure.
      last_status = failure.kind == HttpFailure::Kind::Status ? failure.status : 0;
      last_cause = failure.timed_out ? HttpCause::TimedOut : HttpCause::Other;
      bool rate_limited = false;
      if (is_probable_nomads_rate_limit(hop_url, failure)) {
        mark_nomads_rate_limited(hop_url, "retry_rate_limit_error", &notices_);
        last_error = fmt::format("probable NOMADS rate-limit response for {}: {}", hop_url, failure_text);
        last_cause = HttpCause::RateLimited;
        rate_limited = true;
      } else {
        last_error = failure_text;
      }
      // Attempts count from 0, so 3 retries mean at most four requests per hop. The other
      // conditions end it early: a status not worth repeating, a URL that cannot be sent, a
      // caller's own time-out used up, or a stop.
      const bool give_up =
          attempt >= config_.max_retries ||
          (failure.kind == HttpFailure::Kind::Status && !is_retryable_status(failure.status)) ||
          failure.kind == HttpFailure::Kind::InvalidUrl || (timeout && failure.timed_out) ||
          failure.interrupted;
      if (give_up) break;
      // Attempts 0, 1 and 2 wait 500 ms, 1 s and 2 s; the cap keeps the index inside the tables
      // when more retries are configured.
      const std::size_t slot = std::min<std::size_t>(attempt, 2);
      const std::chrono::milliseconds delay = rate_limited ? kRateLimitBackoff[slot] : kBackoff[slot];
      notices_(fmt::format("  Retry {}/{} for {} after {} ({})\n", attempt + 1, config_.max_retries,
                           redact_url_for_notice(hop_url), format_delay(delay), failure_text));
      // A stop asked for during the pause ends the request as an interrupted transfer does.
      if (!corvane_core::sleep_unless_interrupted(delay)) {
        last_error = std::string(kInterruptedTransfer);
        last_status = 0;
        last_cause = HttpCause::Other;
        break;
      }
    }
    // Still empty only when the attempts ended by a break on failure or a stop, and each of those
    // has set the three last_ values.
    if (!response) {
      return std::unexpected(QuorlinError::http(
          fmt::format("HTTP request failed for {}: {}", hop_url, last_error), last_status, last_cause));
    }
    const std::uint16_t status = response->status;
    if (!is_redirect(status)) return std::move(*response);
    // Tested before the target is resolved, and reported with the URL the caller asked for rather
    // than the hop reached.
    if (hop == kMaxRedirects) return std::unexpected(redirect_loop_error(url));
    auto next = redirect_hop(hop_url, *response);
    if (next) {
      current = std::move(*next);
      continue;
    }
    // `current` is left unchanged, so the next pass asks the same URL again, going through
    // pace_request after the mark below.
    if (is_nomads_location_refusal(next.error()) && cooldowns < config_.max_retries) {
      ++cooldowns;
      mark_nomads_rate_limited(hop_url, "redirect_missing_location", &notices_);
      notices_(fmt::format("  NOMADS cooldown {}/{} for {} (probable over-rate-limit redirect {})\n",
                           cooldowns, config_.max_retries, redact_url_for_notice(hop_url),
                           status_with_reason(status)));
      continue;
    }
    return std::unexpected(std::move(next.error()));
  }
  // The loop returns on every path; a chain longer than the hop limit ended above.
  return std::unexpected(redirect_loop_error(url));
}

std::expected<Bytes, QuorlinError> DownloadClient::get_bytes(std::string_view url) const {
  if (cache_) {
    if (auto hit = cache_->get(url)) return std::move(*hit);
  }
  VectorSink sink(config_.bytes_limit);
  auto response = get_response_following_redirects(url, std::nullopt, &sink);
  if (!response) return std::unexpected(response.error());
  // A transfer that breaks after its head still counts as a response: follow does not retry it,
  // and it shows up only here. Checking before the cache is written keeps a partial body out of
  // it.
  if (response->body_error) return std::unexpected(body_error(url, *response));
  Bytes bytes = sink.take();
  if (cache_) cache_->put(url, bytes);
  return bytes;
}

std::expected<std::string, QuorlinError> DownloadClient::get_text(std::string_view url) const {
  // Has its own, smaller limit and does not use the cache. Text that is not valid UTF-8 is refused
  // rather than repaired.
  VectorSink sink(config_.text_limit);
  auto response = get_response_following_redirects(url, std::nullopt, &sink);
  if (!response) return std::unexpected(response.error());
  if (response->body_error) return std::unexpected(body_error(url, *response));
  const Bytes bytes = sink.take();
  std::string text(bytes.begin(), bytes.end());
  if (!corvane_core::is_valid_utf8(text))
    return std::unexpected(read_error(url, "response body is not valid UTF-8"));
  return text;
}

std::expected<Bytes, QuorlinError> DownloadClient::read_range(std::string_view url, std::uint64_t start,
                                                              std::uint64_t end,
                                                              TotalAgreement* totals) const {
  VectorSink inner(config_.bytes_limit);
  // The range sink stands in front of the collecting one, so status, Content-Range and length are
  // checked before bytes are accepted. `totals`, when given, is shared with the other ranges of
  // the same call.
  RangeSink sink({start, end}, inner, totals);
  const std::string range = range_text(start, end);
  auto response = get_response_following_redirects(url, range, &sink);
  if (!response) return std::unexpected(response.error());
  if (response->body_error) return std::unexpected(body_error(url, *response));
  return inner.take();
}

std::expected<Bytes, QuorlinError> DownloadClient::get_range(std::string_view url, std::uint64_t start,
                                                             std::uint64_t end) const {
  // A single range has no others to agree with on the file size.
  return get_range_agreeing(url, start, end, nullptr);
}

std::expected<Bytes, QuorlinError> DownloadClient::get_range_agreeing(std::string_view url,
                                                                      std::uint64_t start, std::uint64_t end,
                                                                      TotalAgreement* totals) const {
  const std::string key = DiskCache::cache_key_range(url, start, end);
  if (cache_) {
    // An entry for a closed range holds exactly that many bytes; a shorter one (truncated, or cut
    // at the end of the file) is a miss rather than served as the whole range.
    if (auto hit = cache_->get(key); hit && (end == kOpenEnd || hit->size() == end - start + 1)) {
      return std::move(*hit);
    }
  }
  auto bytes = read_range(url, start, end, totals);
  if (!bytes) return bytes;
  if (cache_) cache_->put(key, *bytes);
  return bytes;
}

std::expected<Bytes, QuorlinError> DownloadClient::get_ranges(std::string_view url,
                                                              std::span<const ByteRange> ranges) const {
  if (ranges.empty()) return Bytes{};
  std::string key;
  if (cache_) {
    key = DiskCache::cache_key_ranges(url, ranges);
    // The size a hit must have when every range is closed; an open range leaves it unknown.
    std::uint64_t closed_total = 0;
    // If the loop stops at an open range, closed_total is only a partial sum; this flag keeps it
    // from being compared.
    bool all_closed = true;
    for (const ByteRange& r : ranges) {
      if (r.end == kOpenEnd) {
        all_closed = false;
        break;
      }
      closed_total += r.end - r.start + 1;
    }
    if (auto hit = cache_->get(key); hit && (!all_closed || hit->size() == closed_total)) {
      return std::move(*hit);
    }
  }
  TotalAgreement totals;
  const std::size_t n = ranges.size();
  // Sized up front with one slot per range: each thread writes only its own slot, so no lock is
  // needed, and list order survives whatever order the ranges finish in.
  std::vector<std::expected<Bytes, QuorlinError>> results(
      n, std::unexpected(QuorlinError::http("not requested")));
  std::atomic<std::size_t> finished{0};
  const auto run = [&](std::size_t i) {
    // The crew's tasks must not throw, so exceptions from a fetch become that range's error.
    try {
      results[i] = get_range_agreeing(url, ranges[i].start, ranges[i].end, &totals);
    } catch (const std::bad_alloc&) {
      results[i] = std::unexpected(read_error(url, "out of memory"));
    } catch (...) {
      results[i] = std::unexpected(read_error(url, "unexpected failure"));
    }
    // Counts successes only; fetch_add returns the value before the addition, hence the +1.
    if (results[i]) write_progress(notices_, finished.fetch_add(1) + 1, n);
  };
  if (is_nomads_url(url) || n == 1 || config_.connections <= 1) {
    for (std::size_t i = 0; i < n; ++i) run(i);
  } else {
    std::atomic<std::size_t> next{0};
    // One thread fewer than the ranges in flight, because the calling thread works as well: 16
    // connections and 5 ranges give up to 4 threads plus the caller. What the lambdas refer to is
    // declared earlier and so outlives the crew.
    IoCrew crew(
        [&next, n]() -> std::optional<std::size_t> {
          // Each index is handed out once; the counter runs past n as every worker collects its
          // end signal.
          const std::size_t i = next.fetch_add(1);
          if (i < n) return i;
          return std::nullopt;
        },
        run, std::min<std::size_t>(config_.connections, n) - 1);
    crew.start();
    crew.work();
    // The results may be read only after this: work() returns when no range is left to claim,
    // while others may still be in transfer.
    crew.join();
  }
  std::size_t total = 0;
  // Finds the first failure in list order and adds up the sizes, so that the buffer below is
  // reserved once.
  for (const auto& r : results) {
    if (!r) return std::unexpected(r.error());
    total += r->size();
  }
  Bytes bytes;
  bytes.reserve(total);
  for (const auto& r : results) bytes.insert(bytes.end(), r->begin(), r->end());
  write_done(notices_, n, bytes.size());
  // Reached only when every range succeeded. The joined bytes get a key of their own, beside the
  // entries get_range_agreeing stores for the single ranges.
  if (cache_) cache_->put(key, bytes);
  return bytes;
}

}  // namespace fetchcore
