#pragma once
// The one probe mechanism: whether a location answers, learnt with a HEAD or a one-byte ranged GET,
// redirects followed by hand, with or without the client's retry loop, and with a time-out of its
// own. The yes/no check of the client and the availability probes of the fetch layer are both
// rule sets of this one mechanism.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/probe.hpp"

namespace fetchcore {

using corvane_core::ProbeAnswer;
using corvane_core::ProbeOutcome;

enum class ProbeMethod : std::uint8_t {
  Head,      // HEAD, neither paced nor logged
  RangeGet,  // GET "bytes=0-0", paced and logged like every NOMADS request
};

// Which failures are "no answer" (and earn the second attempt).
enum class UnansweredRule : std::uint8_t {
  // Availability: 429 (a rate limit), 408, 5xx and transport failures give no answer; every other
  // refusal, a redirect that cannot be followed included, is a definite Missing.
  Availability,
  // The client's yes/no check: transport failures and the retryable statuses 429, 500, 502, 503,
  // 504 give no answer, as does a redirect that cannot be followed; 403, 404 and every other
  // status are Missing.
  Retryable,
};

struct ProbeRules {
  ProbeMethod method = ProbeMethod::Head;
  // Redirect answers are followed (at most 10 hops, never from https to plain http); otherwise a
  // redirect answer is an answer like any other response below 400.
  bool follow_redirects = true;
  // Each request goes through the client's redirect and retry loop (back-off, NOMADS cooldowns)
  // instead of a single attempt per hop.
  bool through_retry_loop = false;
  UnansweredRule unanswered = UnansweredRule::Availability;
  // A second attempt after this pause when the first gave no answer (0: none).
  std::chrono::milliseconds second_attempt_pause{0};
  // Whether a first attempt that ran out of time earns the second one too; availability probes
  // say no, as a stalled server would only cost its time-out again.
  bool repeat_after_timeout = false;
  // Time-out of each request; none: the client's download time-out.
  std::optional<std::chrono::milliseconds> timeout;
};

// What a failing HTTP status says about a location: 429 is a request to slow down, 408 and 5xx
// are no answer, any other status is a definite refusal.
ProbeOutcome classify_failed_status(std::uint16_t status, std::string detail);

// CORVANE_PROBE_TIMEOUT_SECONDS (unsigned decimal; absent, malformed or 0 gives 5 s): the time-out
// of each probe request of the availability queries and the latest-run search.
std::chrono::milliseconds probe_timeout();
inline constexpr std::chrono::seconds kDefaultProbeTimeout{5};

}  // namespace fetchcore
