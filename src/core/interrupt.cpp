#include "core/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace corvane_core {

namespace {

std::atomic<InterruptPoll> g_poll{nullptr};
std::atomic<bool> g_requested{false};

}  // namespace

void set_interrupt_poll(InterruptPoll poll) noexcept {
  g_poll.store(poll, std::memory_order_release);
}

bool interrupt_requested() noexcept {
  if (g_requested.load(std::memory_order_acquire)) return true;
  const InterruptPoll poll = g_poll.load(std::memory_order_acquire);
  if (poll == nullptr || !poll()) return false;
  g_requested.store(true, std::memory_order_release);
  return true;
}

void clear_interrupt() noexcept {
  g_requested.store(false, std::memory_order_release);
}

void stop_if_interrupted() {
  if (interrupt_requested()) throw Interrupted();
}

bool sleep_unless_interrupted(std::chrono::milliseconds pause) noexcept {
  // On the steady clock: a signal that wakes a step early only brings the next look forward, and a
  // wall clock set back cannot stretch the pause.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  const Clock::time_point until = pause <= std::chrono::milliseconds::zero() ? start
                                  : pause >= room
                                      ? Clock::time_point::max()
                                      : start + std::chrono::duration_cast<Clock::duration>(pause);
  for (;;) {
    if (interrupt_requested()) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_until(std::min(until, now + kInterruptLookEvery));
  }
}

}  // namespace corvane_core
