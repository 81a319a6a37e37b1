/*
 * Runs one blocking HTTP exchange per call on a libcurl easy handle borrowed from a pool. send()
 * configures the handle and points libcurl's callbacks at a Transfer on its own stack. The header
 * callback collects the final head and picks a plan for the body, and the body callback carries
 * that plan out. Afterwards send() turns this state and libcurl's result code into a response or a
 * failure; trouble after the head of a good answer goes into body_error, or is dropped if nobody
 * wanted the body. Concurrent calls share the idle handles, which a mutex guards.
 */
#include "fetch/http.hpp"

#include "core/interrupt.hpp"
#include "core/version.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "fetch/url_rewrite.hpp"
#include "fetch/util.hpp"

namespace fetchcore {

namespace {

// Bodies we do not want but that are announced this small are drained instead of cutting the
// connection, so the connection can serve the next request.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

// libcurl's global set-up has to be finished before the first easy handle is made. call_once also
// makes agents constructed at the same time on other threads wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts keep bytes of 0x80 and above from becoming negative arguments, for which
    // std::tolower is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What happens to arriving body bytes: handed to the sink, discarded so the connection stays
// usable, or refused so the transfer stops.
enum class BodyPlan : std::uint8_t { Read, Drain, Abort };

// State of one exchange, filled by the callbacks while curl_easy_perform runs and read by send()
// afterwards. The sink is borrowed and may be null. The plan starts as Abort and keeps that value
// if the sink refuses the head.
struct Transfer {
  bool head_request = false;
  BodySink* sink = nullptr;

  HttpResponse response;
  bool in_block = false;   // inside a header block
  bool head_done = false;  // the final head has arrived
  BodyPlan plan = BodyPlan::Abort;
  bool aborted_by_us = false;
  std::optional<std::string> sink_error;
};

std::optional<std::uint64_t> content_length(const HttpResponse& r) {
  const auto v = r.header("content-length");
  if (!v) return std::nullopt;
  return detail::parse_u64(*v);
}

// libcurl calls this once per header line, including the status line and the blank line that
// closes a block. Returning n accepts the line; returning 0 makes libcurl abort the transfer. One
// exchange can bring several blocks, such as "100 Continue" before "200 OK", and the first block
// that is not 1xx is taken as final.
std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->head_done) return n;  // trailers of a chunked body
  std::string_view line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // Each status line starts afresh, so fields of an interim answer cannot mix with those of the
    // final head.
    t->response.headers.clear();
    t->response.status = 0;
    t->in_block = true;
    const std::size_t sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at index 8, so the line needs at least 12
    // characters and substr(9, 3) yields "404". A shorter line leaves the status at 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      const auto code = detail::parse_u32(line.substr(sp + 1, 3));
      if (code) t->response.status = static_cast<std::uint16_t>(*code);
    }
    return n;
  }
  if (!line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      t->response.headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
  }
  // Blank line: the end of one header block.
  if (!t->in_block) return n;
  t->in_block = false;
  const std::uint16_t status = t->response.status;
  if (status >= 100 && status < 200) return n;  // interim answer; the real one follows
  t->head_done = true;
  t->response.head_ms = detail::wall_clock_ms();
  // A HEAD answer carries no body, and its Content-Length describes what a GET would send, so the
  // length check below must not apply to it.
  if (t->head_request) {
    t->plan = BodyPlan::Drain;
    return n;
  }
  // Redirect and error pages never reach the sink, which would otherwise take their bytes for the
  // requested data.
  const bool wanted = status < 300 && t->sink != nullptr;
  if (wanted) {
    // The sink judges the head before the plan becomes Read. After a refusal, send() finds the
    // reason in sink_error, since the plan is still Abort.
    if (auto refused = t->sink->on_head(t->response)) {
      t->sink_error = std::move(refused);
      t->aborted_by_us = true;
      return 0;
    }
    t->plan = BodyPlan::Read;
    return n;
  }
  const auto len = content_length(t->response);
  // A 302 announcing 154 bytes is drained and its connection can be reused. One announcing 65537
  // bytes, or no length, is cut off, which gives up the connection but avoids a download of large
  // or unknown size.
  if (len && *len <= kDrainLimit) {
    t->plan = BodyPlan::Drain;
    return n;
  }
  t->plan = BodyPlan::Abort;
  t->aborted_by_us = true;
  return 0;
}

// Gets the body in pieces, in order. Returning 0 for a non-empty piece makes libcurl end with a
// write error, which send() does not report as such: the plan and sink_error tell it that the stop
// was deliberate.
std::size_t on_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  switch (t->plan) {
    case BodyPlan::Drain:
      return n;
    case BodyPlan::Abort:
      t->aborted_by_us = true;
      return 0;
    case BodyPlan::Read:
      break;
  }
  auto refused = t->sink->on_data({reinterpret_cast<const std::uint8_t*>(buffer), n});
  if (refused) {
    t->sink_error = std::move(refused);
    t->aborted_by_us = true;
    return 0;
  }
  return n;
}

std::string transport_text(CURLcode code, const char* errbuf) {
  if (code == CURLE_ABORTED_BY_CALLBACK) return "interrupted";  // only the progress callback aborts so
  // libcurl's error buffer is more specific than the fixed text for the code, but it can stay
  // empty, hence the fallback.
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

// A body that stops before the length its answer announced (the server closed early). The text is
// this client's own, from the transfer's counts: libcurl words it differently from one version to
// the next.
std::string short_body_text(CURL* h) {
  curl_off_t announced = -1;
  curl_off_t received = 0;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) announced = -1;
  if (curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK) received = -1;
  // libcurl gives -1 for a length that was not announced. With 1000 bytes announced and 400
  // received, the text says the body ended 600 bytes short of the 1000 bytes announced.
  if (announced >= 0 && received >= 0 && received < announced) {
    return fmt::format("the body ended {} bytes short of the {} bytes announced", announced - received,
                       announced);
  }
  return "the body ended before its announced end";
}

// libcurl asks this about once a second even while nothing arrives, so a transfer that waits on a
// silent or dripping server still stops when the user asks.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, the code send()
  // recognises as an interruption.
  return corvane_core::interrupt_requested() ? 1 : 0;
}

}  // namespace

// The returned view points into this response's headers, so it must not outlive them or be used
// after they change.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string HttpFailure::message() const {
  if (kind == Kind::Status) return fmt::format("http status: {}", status);
  return detail;
}

// The phrases are string literals, so the returned view stays valid for the whole run.
std::string_view status_reason(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_with_reason(std::uint16_t status) {
  const std::string_view reason = status_reason(status);
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

// Easy handles are kept between requests: each one keeps its open connections.
struct HttpAgent::Pool {
  // Guards the idle list only. A handle taken from it belongs to one request until release(),
  // because libcurl does not allow one easy handle to be used by two threads at once.
  std::mutex mutex;
  std::vector<CURL*> idle;

  // Frees idle handles only, so no request may still be running when the agent is destroyed.
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // Takes the handle returned last, or creates one when none is idle, so the pool grows with the
  // number of simultaneous requests. The result is null when libcurl cannot create a handle.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Resetting restores the default options but keeps open connections. Without it, a HEAD's
        // CURLOPT_NOBODY, an old Range header list already freed, or pointers into a finished
        // send() would carry over to the next request.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    std::lock_guard lock(mutex);
    idle.push_back(h);
  }
};

HttpAgent::HttpAgent(std::chrono::seconds timeout) : timeout_(timeout), pool_(std::make_unique<Pool>()) {
  global_init();
}

// Defined here because unique_ptr needs the complete Pool type to delete it, and the header only
// declares Pool.
HttpAgent::~HttpAgent() = default;

namespace {

// Seconds as milliseconds without overflow (settings may say up to 2^63 - 1 seconds).
std::chrono::milliseconds saturating_ms(std::chrono::seconds s) {
  // The largest count of seconds that can be multiplied by 1000 within 64 bits. Negative counts
  // become 0, and 30 seconds become 30000 ms.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(s.count(), 0, kMax) * 1000);
}

}  // namespace

HttpOutcome HttpAgent::get(std::string_view url, std::optional<std::string_view> range,
                           BodySink* sink) const {
  return send(url, false, range, sink, saturating_ms(timeout_));
}

HttpOutcome HttpAgent::head(std::string_view url) const {
  return send(url, true, std::nullopt, nullptr, saturating_ms(timeout_));
}

HttpOutcome HttpAgent::get(std::string_view url, std::optional<std::string_view> range, BodySink* sink,
                           std::chrono::milliseconds timeout) const {
  return send(url, false, range, sink, timeout);
}

HttpOutcome HttpAgent::head(std::string_view url, std::chrono::milliseconds timeout) const {
  return send(url, true, std::nullopt, nullptr, timeout);
}

// The outcome depends first on whether a final head arrived: without one it is a failure, with
// status 400 or above a Status failure, otherwise a response. A response can therefore hold an
// incomplete body, and callers must check body_error before using what the sink received.
HttpOutcome HttpAgent::send(std::string_view url, bool head, std::optional<std::string_view> range,
                            BodySink* sink, std::chrono::milliseconds timeout) const {
  const std::string wire = rewrite_url(url);
  // A line break would end the header early and send the rest of the value as further header
  // lines. The check comes before a handle is borrowed, so there is nothing to give back.
  if (range && range->find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::InvalidUrl, 0, "invalid Range header value", detail::wall_clock_ms()});
  }

  CURL* h = pool_->acquire();
  if (h == nullptr) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, 0, "failed to create an HTTP handle",
                                       detail::wall_clock_ms()});
  }
  // Gives back the handle and frees the header list on every way out below. libcurl does not copy
  // that list, so it has to live until the transfer is over.
  struct Lease {
    Pool* pool;
    CURL* h;
    curl_slist* headers = nullptr;
    ~Lease() {
      if (headers != nullptr) curl_slist_free_all(headers);
      pool->release(h);
    }
  } lease{pool_.get(), h};

  Transfer t;
  t.head_request = head;
  t.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, wire.c_str());
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // long can be 32 bits wide, where the cap is 2147483647 ms, about 24.8 days. A value of 0, which
  // negative time-outs also become, means no overall limit to libcurl.
  const long millis =
      static_cast<long>(std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<long>::max()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Sets the lowest TLS version accepted; a newer one can still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_USERAGENT, corvane_core::kUserAgent);
  // Otherwise a proxy's answer to CONNECT would reach on_header as a block of its own, and its 200
  // would be taken for the final head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  // libcurl calls the progress function only with this set to 0; without it, interruption would go
  // unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (range) {
    // The value is sent as given, unit included: "bytes=0-99" becomes "Range: bytes=0-99".
    const std::string line = fmt::format("Range: {}", *range);
    lease.headers = curl_slist_append(nullptr, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lease.headers);
  }

  const CURLcode code = curl_easy_perform(h);

  // A deliberate abort cannot land here, because the callbacks refuse data only after head_done is
  // set. What remains is a transfer that failed, timed out, was interrupted or closed before a
  // complete final head.
  if (!t.head_done) {
    HttpFailure f;
    f.kind = (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)
                 ? HttpFailure::Kind::InvalidUrl
                 : HttpFailure::Kind::Transport;
    f.detail = code == CURLE_OK ? std::string("connection closed before a response head arrived")
                                : transport_text(code, errbuf);
    f.fail_ms = detail::wall_clock_ms();
    f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    f.interrupted = code == CURLE_ABORTED_BY_CALLBACK;
    return std::unexpected(std::move(f));
  }
  // Tested before the result code, since the status alone is the answer here, whether the error
  // page was drained or cut off.
  if (t.response.status >= 400) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::Status, t.response.status, {}, t.response.head_ms});
  }
  HttpResponse response = std::move(t.response);
  // The result code counts only for a body that was wanted; after a deliberate cut it is just the
  // expected write error. sink_error is tested separately because a refusal in on_head leaves the
  // plan at Abort, and it goes first because the code then only reflects that refusal.
  if (t.plan == BodyPlan::Read || t.sink_error) {
    if (t.sink_error) {
      response.body_error = std::move(t.sink_error);
    } else if (code == CURLE_PARTIAL_FILE) {
      response.body_error = short_body_text(h);
    } else if (code != CURLE_OK) {
      response.body_error = transport_text(code, errbuf);
      response.body_interrupted = code == CURLE_ABORTED_BY_CALLBACK;
    } else if (auto refused = sink->on_end()) {
      // on_end runs only after libcurl reports a complete transfer, so a sink can finish its work
      // there, and a refusal still marks the body as bad.
      response.body_error = std::move(refused);
    }
  }
  return response;
}

std::shared_ptr<HttpAgent> build_agent(std::chrono::seconds timeout) {
  return std::make_shared<HttpAgent>(timeout);
}

}  // namespace fetchcore
