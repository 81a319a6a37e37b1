#pragma once
// What a cheap request (HEAD, or a one-byte GET) learnt about one location. Made by the download
// client's probe and read by the latest-run search and the availability queries.

#include <cstdint>
#include <string>

namespace corvane_core {

enum class ProbeAnswer : std::uint8_t {
  Available,  // a success response
  Missing,    // a definite refusal: not found, forbidden, not an HTTP location ...
  Unknown,    // no answer: transport failure, time-out, server error, rate limiting
};

struct ProbeOutcome {
  ProbeAnswer answer = ProbeAnswer::Missing;
  // Why the location is not available (empty when it is).
  std::string detail;
  // The server asked us to slow down (HTTP 429, or NOMADS's redirect without a Location);
  // says nothing about whether the file is published.
  bool rate_limited = false;
  // The request (or one of its hops) ran out of its time-out: the server stalls.
  bool timed_out = false;
  // A server answered (a status, a redirect), as opposed to no request at all (a location that
  // is no HTTP URL) or no answer.
  bool answered = false;
};

}  // namespace corvane_core
