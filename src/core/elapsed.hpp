#pragma once

// Whole milliseconds of the steady clock between two instants, for the timings every report carries;
// an end before the start (it cannot happen on a steady clock, but a caller may pass its own end) is 0.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace corvane_core {

using SteadyClock = std::chrono::steady_clock;

inline std::uint64_t ms_since(SteadyClock::time_point start, SteadyClock::time_point end = SteadyClock::now()) {
  if (end < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// The text of what a worker threw, for the one error that ends its batch: the exception's own words,
// a thrown string's, or "unknown panic" for anything else.
std::string fault_text(const std::exception_ptr& fault);

}  // namespace corvane_core
