// Probing whether a URL is available, and the classification of its failures.
#include "fetch/client.hpp"

#include "core/interrupt.hpp"
#include "fetch/client_parts.hpp"

namespace fetchcore {

using namespace client_parts;

namespace {

// A positive pause is what makes probe() run a second pass; head_ok() picks between these two
// values by host.
constexpr auto kHeadRetryPause = 300ms;
constexpr auto kNomadsProbePause = 500ms;

}  // namespace

// Splits a failed status into "may work later" and "not there": 503 gives Unknown, 404 and 403
// give Missing. The answered flag is left to the caller, as only the caller knows whether a server
// replied.
ProbeOutcome classify_failed_status(std::uint16_t status, std::string detail) {
  if (status == 429) return {ProbeAnswer::Unknown, std::move(detail), true};
  if (status == 408 || status >= 500) return {ProbeAnswer::Unknown, std::move(detail), false};
  return {ProbeAnswer::Missing, std::move(detail), false};
}

std::chrono::milliseconds probe_timeout() {
  if (const auto text = detail::env_text("CORVANE_PROBE_TIMEOUT_SECONDS")) {
    if (const auto seconds = parse_timeout_seconds(*text)) {
      // Capping before the multiplication keeps it from overflowing: 9223372036854775 seconds is
      // the largest value whose thousandfold still fits in 64 signed bits.
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
      return std::chrono::milliseconds(std::min<std::int64_t>(seconds->count(), kMax) * 1000);
    }
  }
  // Reached when the variable is unset and also when its text does not parse, so a malformed
  // setting is not reported here.
  return kDefaultProbeTimeout;
}

namespace {

ProbeOutcome missing(std::string detail) {
  return {ProbeAnswer::Missing, std::move(detail), false};
}
ProbeOutcome unknown(std::string detail, bool rate_limited = false) {
  return {ProbeAnswer::Unknown, std::move(detail), rate_limited};
}

// A failure of the redirect and retry loop, classified by the values the client's error carries.
ProbeOutcome classify_loop_failure(const QuorlinError& error) {
  std::string text = error.message();
  const auto* http = error.get_if<QuorlinError::Http>();
  if (http == nullptr) return unknown(std::move(text));
  switch (http->cause) {
    case HttpCause::RateLimited:
    case HttpCause::MissingLocation:  // how NOMADS answers an over-rate client
      return unknown(std::move(text), true);
    case HttpCause::BadLocation:
    case HttpCause::RedirectLoop:
    case HttpCause::InsecureRedirect:
      return missing(std::move(text));
    case HttpCause::TimedOut:
    case HttpCause::Other:
      break;
  }
  // Status 0 means the error carries no status. Without this test it would fall through
  // classify_failed_status() to Missing, although nothing was learned about the file.
  if (http->status != 0) return classify_failed_status(http->status, std::move(text));
  return unknown(std::move(text));
}

}  // namespace

// Makes one pass, either through follow() or by walking the redirects here. Results decided by a
// server's reply go through answered(); a refused pace, an invalid URL or a transport failure does
// not.
ProbeOutcome DownloadClient::probe_pass(std::string_view url, const ProbeRules& rules) const {
  if (!is_http_url(url)) return missing(fmt::format("{} is not an HTTP URL", url));
  const bool availability = rules.unanswered == UnansweredRule::Availability;
  const auto answered = [](ProbeOutcome outcome) {
    outcome.answered = true;
    return outcome;
  };
  if (rules.through_retry_loop) {
    auto response = follow(url, kProbeRange, nullptr, rules.timeout);
    if (response) return answered({ProbeAnswer::Available, {}, false});
    ProbeOutcome outcome = classify_loop_failure(response.error());
    const auto* http = response.error().get_if<QuorlinError::Http>();
    outcome.timed_out = http != nullptr && http->cause == HttpCause::TimedOut;
    // Every failure of the loop but a transport failure or a time-out carries a server's answer.
    outcome.answered = http != nullptr && (http->status != 0 || http->cause != HttpCause::Other) &&
                       http->cause != HttpCause::TimedOut;
    return outcome;
  }
  std::string current(url);
  // The bound is inclusive: with a limit of 5, six requests may go out, and the sixth may still
  // succeed but not redirect again.
  for (std::uint32_t hop = 0; hop <= kMaxRedirects; ++hop) {
    HttpOutcome outcome;
    if (rules.method == ProbeMethod::RangeGet) {
      // Pacing sits inside the loop because each hop is a request of its own, possibly to another
      // host. A refusal says nothing about the file, hence Unknown.
      if (auto refused = pace_request(current, &notices_)) return unknown(std::move(*refused));
      outcome = perform_get(current, kProbeRange, nullptr, rules.timeout);
    } else {
      outcome = rules.timeout ? agent_->head(current, *rules.timeout) : agent_->head(current);
    }
    if (!outcome) {
      const HttpFailure& failure = outcome.error();
      std::string detail =
          fmt::format("HTTP error: HTTP request failed for {}: {}", current, failure.message());
      switch (failure.kind) {
        case HttpFailure::Kind::InvalidUrl:
          return missing(std::move(detail));
        case HttpFailure::Kind::Status:
          // The two rules differ in who judges the status: classify_failed_status() here,
          // is_retryable_status() below.
          if (availability) return answered(classify_failed_status(failure.status, std::move(detail)));
          if (is_retryable_status(failure.status)) {
            return answered(unknown(std::move(detail), failure.status == 429));
          }
          return answered(missing(std::move(detail)));
        case HttpFailure::Kind::Transport: {
          // Tested before the time-out is recorded, so a failure taken for rate limiting returns
          // without timed_out copied from it, and probe() does not treat it as a time-out.
          if (is_probable_nomads_rate_limit(current, failure)) {
            mark_nomads_rate_limited(current, "range_probe_rate_limit_error", &notices_);
            return unknown(std::move(detail), true);
          }
          ProbeOutcome result = unknown(std::move(detail));
          result.timed_out = failure.timed_out;
          return result;
        }
      }
      return unknown(std::move(detail));
    }
    const std::uint16_t status = outcome->status;
    // With redirects not followed, a 302 itself counts as Available and its target is never
    // requested.
    if (!is_redirect(status) || !rules.follow_redirects) return answered({ProbeAnswer::Available, {}, false});
    if (hop == kMaxRedirects) return answered(missing(redirect_loop_error(url).message()));
    auto next = redirect_hop(current, *outcome);
    if (!next) {
      std::string detail = next.error().message();
      if (is_nomads_location_refusal(next.error())) {
        // NOMADS answers an over-rate client this way: hold every NOMADS request back.
        mark_nomads_rate_limited(current, "range_probe_redirect_missing_location", &notices_);
        return answered(unknown(std::move(detail), true));
      }
      // An unusable redirect is final under Availability; otherwise it stays Unknown, which lets
      // probe() try again.
      return answered(availability ? missing(std::move(detail)) : unknown(std::move(detail)));
    }
    current = std::move(*next);
  }
  return answered(missing(redirect_loop_error(url).message()));
}

// Repeats only an Unknown first pass. The second pass's outcome replaces the first entirely, even
// when it is Unknown again.
ProbeOutcome DownloadClient::probe(std::string_view url, const ProbeRules& rules) const {
  ProbeOutcome first = probe_pass(url, rules);
  if (first.answer != ProbeAnswer::Unknown || rules.second_attempt_pause.count() <= 0 ||
      (first.timed_out && !rules.repeat_after_timeout)) {
    return first;
  }
  // A stop asked for during the pause leaves the first pass's answer (unknown).
  if (!corvane_core::sleep_unless_interrupted(rules.second_attempt_pause)) return first;
  return probe_pass(url, rules);
}

// Unknown collapses to false here, so callers cannot tell a missing file from an unreachable
// server.
bool DownloadClient::head_ok(std::string_view url) const {
  ProbeRules rules;
  rules.unanswered = UnansweredRule::Retryable;
  rules.repeat_after_timeout = true;
  if (is_nomads_url(url)) {
    // The ranged GET branch of probe_pass() is the one that calls pace_request(); the HEAD branch
    // does not.
    rules.method = ProbeMethod::RangeGet;
    rules.second_attempt_pause = kNomadsProbePause;
  } else {
    rules.method = ProbeMethod::Head;
    rules.follow_redirects = false;
    rules.second_attempt_pause = kHeadRetryPause;
  }
  return probe(url, rules).answer == ProbeAnswer::Available;
}

}  // namespace fetchcore
