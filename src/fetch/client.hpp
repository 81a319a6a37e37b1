#pragma once

// The download client: whole files, byte ranges (several connections at once on I/O threads of
// the call, one after another for NOMADS), a whole file cut into ranges fetched in parallel,
// inventory texts and a yes/no availability check, with its own redirect loop, retries with
// back-off and NOMADS pacing. Network waits never hold a worker of the oneTBB compute pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/disk_cache.hpp"
#include "fetch/error.hpp"
#include "fetch/http.hpp"
#include "fetch/notice.hpp"
#include "fetch/pacing.hpp"
#include "fetch/probe.hpp"
#include "fetch/types.hpp"

namespace fetchcore {

inline constexpr std::uint32_t kMaxRedirects = 10;
// Ranges of a whole file: between these sizes, about two per connection. The first request asks
// for the smallest size and learns the file size from its Content-Range; a file that fits in it
// needs no other request.
inline constexpr std::uint64_t kMinRangeSize = 1ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxRangeSize = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kFirstRangeSize = kMinRangeSize;
// Ranges in flight at once. Enough to hide a transatlantic round trip and per-connection limits
// of object stores, few enough to be a polite client.
inline constexpr std::uint32_t kDefaultConnections = 16;
inline constexpr std::uint32_t kMaxConnections = 64;
inline constexpr std::uint64_t kTextReadLimit = 10ull * 1024 * 1024;
inline constexpr std::uint64_t kBytesReadLimit = 8ull * 1024 * 1024 * 1024;
inline constexpr std::string_view kProbeRange = "bytes=0-0";

// Client settings.
struct DownloadConfig {
  std::chrono::seconds timeout{300};                // overall time-out of each single request
  std::uint32_t max_retries = 3;                    // retries after the first attempt
  std::uint64_t bytes_limit = kBytesReadLimit;      // largest body or file image read
  std::uint64_t text_limit = kTextReadLimit;        // largest text (inventory) read
  std::uint32_t connections = kDefaultConnections;  // ranges in flight at once (not for NOMADS)

  // Time-out from CORVANE_DOWNLOAD_TIMEOUT_SECONDS (unsigned decimal, optional "+"; anything else,
  // absent or 0 gives 300 s), 3 retries, connections from CORVANE_FETCH_CONNECTIONS.
  static DownloadConfig default_config();
};

// Parses a CORVANE_DOWNLOAD_TIMEOUT_SECONDS value; nothing means "use 300 s".
std::optional<std::chrono::seconds> parse_timeout_seconds(std::string_view text);
// Parses a CORVANE_FETCH_CONNECTIONS value (unsigned decimal, optional "+"): 0 or anything
// malformed gives nothing (the default, 16); values above 64 give 64.
std::optional<std::uint32_t> parse_connections(std::string_view text);

// The ranges a whole file of `size` bytes is fetched in: first [0, kFirstRangeSize - 1] (the
// request that learnt the size), then the rest in ranges of clamp(size / (2 x connections),
// 1 MiB, 16 MiB). One range when the file fits in the first.
std::vector<ByteRange> plan_whole_file_ranges(std::uint64_t size, std::uint32_t connections);

// A whole-file download from a host whose last file was at least kSpeculateMinSize bytes and whose
// first answer took at least kSpeculateMinLatency asks for the back of a file of that size with
// its first request, instead of a round trip later (see plan_speculative_ranges).
inline constexpr std::uint64_t kSpeculateMinSize = 8ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kSpeculateMinLatency{10};
// What is planned and made resident before the first answer is bounded: a larger file gets the
// rest planned once its size is known, so one huge earlier file never pins gigabytes up front.
inline constexpr std::uint64_t kSpeculateMaxSize = 1ull << 30;

// The ranges a whole file of about `expected` bytes is asked in before its size is known: equal
// pieces of at least kMinRangeSize, one per connection; the first is the first answer's, the
// others are asked at once. A file that turns out smaller cuts or drops the pieces past its end,
// a larger one gets the rest planned as by plan_whole_file_ranges.
std::vector<ByteRange> plan_speculative_ranges(std::uint64_t expected, std::uint32_t connections);

// Forgets what earlier whole-file downloads learnt of their hosts' file sizes and round trips.
void forget_host_sizes();

// Absolute URL of a redirect target `location` answered by `base`.
std::expected<std::string, QuorlinError> resolve_redirect_url(std::string_view base,
                                                              std::string_view location);

// "500ms", "1s", "20s": how back-off delays are written in retry notices.
std::string format_delay(std::chrono::milliseconds delay);

class TotalAgreement;

class DownloadClient {
 public:
  DownloadClient(DownloadConfig config, std::shared_ptr<HttpAgent> agent,
                 std::optional<DiskCache> cache = std::nullopt, NoticeSink notices = stderr_notices());

  // The client the fetch layer uses: DownloadConfig::default_config(), its agent, no disk cache.
  static DownloadClient make_default(NoticeSink notices = stderr_notices());

  const DownloadConfig& config() const { return config_; }
  const std::shared_ptr<HttpAgent>& agent() const { return agent_; }
  const std::optional<DiskCache>& cache() const { return cache_; }
  const NoticeSink& notices() const { return notices_; }

  // One GET (no retry, no redirect); NOMADS GETs are written to the request log.
  HttpOutcome perform_get(std::string_view url, std::optional<std::string_view> range,
                          BodySink* sink = nullptr,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // GETs `url`, retrying and following redirects (at most 10; never from https to plain http),
  // until a response whose status is outside 300-399. Its body goes to `sink` when one is given
  // (check the response's `body_error`); without a sink the body is never read.
  std::expected<HttpResponse, QuorlinError> get_response_following_redirects(
      std::string_view url, std::optional<std::string_view> range, BodySink* sink = nullptr) const;

  std::expected<Bytes, QuorlinError> get_bytes(std::string_view url) const;
  std::expected<std::string, QuorlinError> get_text(std::string_view url) const;
  // Bytes start..end (inclusive; end == kOpenEnd reads to the end of the file). Only an answer of
  // 206 with the matching Content-Range and exactly that many bytes is accepted.
  std::expected<Bytes, QuorlinError> get_range(std::string_view url, std::uint64_t start,
                                               std::uint64_t end) const;
  // The ranges' bytes concatenated in list order; every range is requested even after a failure,
  // and the first failure in list order is returned.
  std::expected<Bytes, QuorlinError> get_ranges(std::string_view url,
                                                std::span<const ByteRange> ranges) const;
  // The whole file, as parallel ranges when its size can be learnt from the first ranged answer.
  std::expected<Bytes, QuorlinError> get_bytes_parallel_whole(std::string_view url) const;
  // Whether the file answers (HEAD, or a one-byte GET for NOMADS); never fails.
  bool head_ok(std::string_view url) const;
  // What `url` answers to a probe under `rules`. Locations that are not http(s) URLs (the local
  // archive pseudo-URLs) are Missing without a request.
  ProbeOutcome probe(std::string_view url, const ProbeRules& rules) const;

 private:
  // The redirect and retry loop. A request with its own time-out (a probe) that runs out of time
  // is not retried.
  std::expected<HttpResponse, QuorlinError> follow(std::string_view url,
                                                   std::optional<std::string_view> range, BodySink* sink,
                                                   std::optional<std::chrono::milliseconds> timeout) const;
  ProbeOutcome probe_pass(std::string_view url, const ProbeRules& rules) const;
  std::expected<Bytes, QuorlinError> read_range(std::string_view url, std::uint64_t start, std::uint64_t end,
                                                TotalAgreement* totals) const;
  std::expected<Bytes, QuorlinError> get_range_agreeing(std::string_view url, std::uint64_t start,
                                                        std::uint64_t end, TotalAgreement* totals) const;

  DownloadConfig config_;
  std::shared_ptr<HttpAgent> agent_;
  std::optional<DiskCache> cache_;
  NoticeSink notices_;
};

}  // namespace fetchcore
