#include "core/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace corvane_core {

namespace {

std::atomic<InterruptPoll> g_poll{nullptr};
CallStop g_process_stop;  // the stop of work done outside any call
thread_local CallStop* t_call = nullptr;

CallStop& stop_here() noexcept {
  return t_call != nullptr ? *t_call : g_process_stop;
}

}  // namespace

void set_interrupt_poll(InterruptPoll poll) noexcept {
  g_poll.store(poll, std::memory_order_release);
}

CallStop* current_call() noexcept {
  return t_call;
}

CallScope::CallScope() noexcept : call_(t_call != nullptr ? t_call : &own_), outer_(t_call) {
  t_call = call_;
}

CallScope::~CallScope() {
  t_call = outer_;
}

AdoptCall::AdoptCall(CallStop* call) noexcept : outer_(std::exchange(t_call, call)) {}

AdoptCall::~AdoptCall() {
  t_call = outer_;
}

CallArena::Observer::Observer(tbb::task_arena& arena, CallStop* call)
    : tbb::task_scheduler_observer(arena), call_(call) {
  observe(true);
}

CallArena::Observer::~Observer() {
  observe(false);
}

// A worker serves one arena at a time and leaves it before it joins another one.
void CallArena::Observer::on_scheduler_entry(bool is_worker) {
  if (is_worker) t_call = call_;
}

void CallArena::Observer::on_scheduler_exit(bool is_worker) {
  if (is_worker) t_call = nullptr;
}

CallArena::CallArena() : observer_(arena_, current_call()) {}

CallArena::CallArena(int threads) : arena_(threads), observer_(arena_, current_call()) {}

CallArena::~CallArena() = default;

bool interrupt_requested() noexcept {
  CallStop& stop = stop_here();
  if (stop.requested()) return true;
  const InterruptPoll poll = g_poll.load(std::memory_order_acquire);
  if (poll == nullptr || !poll()) return false;
  stop.request();
  return true;
}

void clear_interrupt() noexcept {
  stop_here().clear();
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
