#pragma once

// The HTTP layer: one blocking HTTP/1.1 (+TLS) exchange per call on libcurl, redirects never
// followed, status 400 and above reported as failures, proxies from the standard environment
// variables, the system's root certificates, one overall time-out per request. A transfer stops as
// soon as corvane_core::interrupt_requested() says so (asked about once a second or sooner). Every request
// sends `rewrite_url(url)` on the wire.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fetchcore {

// Head of a response with a status below 400 (redirect answers included).
struct HttpResponse {
  std::uint16_t status = 0;
  // Header names in lower case, values with surrounding blanks removed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the body could not be read completely (transport failure after the head, the
  // body sink refused it, size limit ...). Only a body that was asked for is read.
  std::optional<std::string> body_error;
  // Set with `body_error` when the transfer stopped because the user asked the running call to stop
  // (Ctrl-C): the text then reads "interrupted", as HttpFailure's does.
  bool body_interrupted = false;
  // Wall clock (ms since the epoch) when the head had arrived.
  std::uint64_t head_ms = 0;

  // First header of that name (case-insensitive), raw bytes.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A failed exchange: a status failure (400 and above) or a transport failure.
struct HttpFailure {
  enum class Kind : std::uint8_t {
    Status,
    Transport,
    // A URL that cannot be sent at all (unsupported scheme, malformed); retrying cannot help.
    InvalidUrl,
  };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // for Status
  std::string detail;        // transport text
  std::uint64_t fail_ms = 0;
  // A transport failure because the request's time-out ran out.
  bool timed_out = false;
  // A transport failure because the user asked the running call to stop (Ctrl-C); the detail
  // reads "interrupted". Retrying cannot help.
  bool interrupted = false;

  // "http status: 404" for status failures, the transport's own text otherwise.
  std::string message() const;
};

using HttpOutcome = std::expected<HttpResponse, HttpFailure>;

// Receives the body of a response that is read. Returning a text refuses and stops the transfer;
// the text becomes the response's `body_error`.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the final head has arrived (status below 300), before any body byte.
  virtual std::optional<std::string> on_head(const HttpResponse& head) = 0;
  virtual std::optional<std::string> on_data(std::span<const std::uint8_t> data) = 0;
  // Called after the whole body has arrived.
  virtual std::optional<std::string> on_end() = 0;
};

// Standard reason phrase of a status code ("Found" for 302), empty when it has none.
std::string_view status_reason(std::uint16_t status);
// "302 Found", or just "399" when the code has no phrase.
std::string status_with_reason(std::uint16_t status);

// Thread-safe HTTP agent; connections are kept and reused between requests.
class HttpAgent {
 public:
  explicit HttpAgent(std::chrono::seconds timeout);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  std::chrono::seconds timeout() const { return timeout_; }

  // One GET, with a "Range" header when `range` is given. The body of a response below 300 is
  // handed to `sink`; without a sink, and for redirect answers, the body is never read.
  HttpOutcome get(std::string_view url, std::optional<std::string_view> range,
                  BodySink* sink = nullptr) const;
  // One HEAD.
  HttpOutcome head(std::string_view url) const;
  // The same with a time-out of their own (probes), instead of the agent's.
  HttpOutcome get(std::string_view url, std::optional<std::string_view> range, BodySink* sink,
                  std::chrono::milliseconds timeout) const;
  HttpOutcome head(std::string_view url, std::chrono::milliseconds timeout) const;

 private:
  struct Pool;
  HttpOutcome send(std::string_view url, bool head, std::optional<std::string_view> range, BodySink* sink,
                   std::chrono::milliseconds timeout) const;

  std::chrono::seconds timeout_;
  std::unique_ptr<Pool> pool_;
};

// The agent of a client: HTTP/1.1 with TLS, overall time-out per request, no automatic redirects.
std::shared_ptr<HttpAgent> build_agent(std::chrono::seconds timeout);

}  // namespace fetchcore
