#include "core/interrupt.hpp"

#include <atomic>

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

}  // namespace corvane_core
