#include "core/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace corvane_core {

// The call while the arena lives, no call once it has ended. A worker keeps the link it was given
// until it leaves the arena or enters another one.
struct CallArenaLink {
  explicit CallArenaLink(CallStop* c) noexcept : call(c) {}
  std::atomic<CallStop*> call;
};

namespace {

std::atomic<InterruptPoll> g_poll{nullptr};
CallStop g_process_stop;                  // the stop of work done outside any call
thread_local CallStop* t_call = nullptr;  // the call this thread entered or adopted
// A worker's link to the call of the arena it serves (none outside a call's arena). It outlives the
// arena in a worker that never heard it leave, closed: it then names no call.
thread_local std::shared_ptr<const CallArenaLink> t_worker_link;

CallStop* call_here() noexcept {
  if (t_call != nullptr) return t_call;
  return t_worker_link ? t_worker_link->call.load(std::memory_order_acquire) : nullptr;
}

CallStop& stop_here() noexcept {
  CallStop* const call = call_here();
  return call != nullptr ? *call : g_process_stop;
}

}  // namespace

void set_interrupt_poll(InterruptPoll poll) noexcept {
  g_poll.store(poll, std::memory_order_release);
}

CallStop* current_call() noexcept {
  return call_here();
}

CallScope::CallScope() noexcept : outer_(t_call) {
  CallStop* const outer_call = call_here();
  call_ = outer_call != nullptr ? outer_call : &own_;
  t_call = call_;
}

CallScope::~CallScope() {
  t_call = outer_;
}

// The worker's link is put aside, not consulted: nullptr means no call here, not the arena's.
AdoptCall::AdoptCall(CallStop* call) noexcept
    : outer_(std::exchange(t_call, call)), outer_link_(std::move(t_worker_link)) {}

AdoptCall::~AdoptCall() {
  t_call = outer_;
  t_worker_link = std::move(outer_link_);
}

CallArena::Observer::Observer(tbb::task_arena& arena, CallStop* call)
    : tbb::task_scheduler_observer(arena), link_(std::make_shared<CallArenaLink>(call)) {
  observe(true);
}

CallArena::Observer::~Observer() {
  observe(false);
}

// A worker serves one arena at a time and leaves it before it joins another one; the thread that
// runs `execute` (not a worker here, even when it is one elsewhere) keeps its own call.
void CallArena::Observer::on_scheduler_entry(bool is_worker) {
  if (is_worker) t_worker_link = link_;
}

void CallArena::Observer::on_scheduler_exit(bool is_worker) {
  if (is_worker && t_worker_link == link_) t_worker_link.reset();
}

// Before the observer goes off: a worker that leaves the arena later, unobserved, leaves after the
// link closed (the observer list's lock orders the two), so whatever it serves next sees no call.
void CallArena::Observer::close() noexcept {
  link_->call.store(nullptr, std::memory_order_release);
}

CallArena::CallArena() : observer_(arena_, current_call()) {}

CallArena::CallArena(int threads) : arena_(threads), observer_(arena_, current_call()) {}

CallArena::~CallArena() {
  observer_.close();
}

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
