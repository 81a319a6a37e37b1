#pragma once
// How a long call learns that its user asked it to stop (Ctrl-C at the Python prompt or on the
// command line). The entry layer installs a poll that can tell; work that may wait long on the
// outside world (a transfer, a pause between attempts, another holder's lock) or compute long (a
// parcel loop over a large grid, a contour trace, a PNG encode) asks `interrupt_requested()` as it
// goes and ends with an error when told to stop.
//
// A stop belongs to one call: the entry layer enters a `CallScope` for each call, and every thread
// that works for the call (a thread it starts, a worker of its task arena) works under that call's
// `CallStop` (`AdoptCall`, `CallArena`, `for_this_call`). A Ctrl-C that stops one call leaves a call
// on another thread running. Work done outside any call answers to one process-wide stop (the
// command-line tools and the tests).
//
// Only the thread that entered the call can see a Ctrl-C; every other thread of the call learns of
// it once that thread has asked. So the calling thread never waits for other threads without asking
// as it waits: it waits with `wait_asking` (or `ThreadWave` of core/thread_wave.hpp), and work it
// hands to a worker pool is work it takes part in (a parallel loop run from the calling thread runs
// chunks on it).

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace corvane_core {

// Answers whether the user asked to stop. Called from any thread: a poll that can only answer on
// some threads answers false on the others.
using InterruptPoll = bool (*)() noexcept;

// Installs the process's poll (nullptr removes it).
void set_interrupt_poll(InterruptPoll poll) noexcept;

// One call's stop: asked for once the poll has said so on a thread of the call, and seen from then
// on by every thread of that call alone.
class CallStop {
 public:
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
  void request() noexcept { requested_.store(true, std::memory_order_release); }
  void clear() noexcept { requested_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> requested_{false};
};

// The call this thread works for, or nullptr outside any (the process-wide stop then answers).
CallStop* current_call() noexcept;

// A call entered on this thread for the scope's life. A scope entered inside another one on the same
// thread (a call made from within a call) belongs to the outer call.
class CallScope {
 public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  CallStop& stop() noexcept { return *call_; }

 private:
  CallStop own_;
  CallStop* call_;
  CallStop* outer_;
};

// What a worker of a `CallArena` works for (core/interrupt.cpp).
struct CallArenaLink;

// Makes this thread work for `call` (nullptr: for no call) for the object's life, whatever arena's
// worker it is.
class AdoptCall {
 public:
  explicit AdoptCall(CallStop* call) noexcept;
  ~AdoptCall();
  AdoptCall(const AdoptCall&) = delete;
  AdoptCall& operator=(const AdoptCall&) = delete;

 private:
  CallStop* outer_;
  std::shared_ptr<const CallArenaLink> outer_link_;
};

// A task arena whose worker threads work for one call while they serve it, so a parallel loop's
// chunks on the workers stop with the call that runs the loop. Each thread of a call that runs
// parallel loops runs them in an arena of its own call (an arena a thread joins implicitly is shared
// by whatever the workers serve there).
//
// A worker may still be in the arena when the arena ends: switching the observer off does not wait
// for it, and it is never told it left. So the arena's end, not the worker's leaving, ends what its
// workers work for: once the arena has ended none of them answers to its call, whatever arena it
// serves next, and the call's stop may end with the call. (What the arena ran through `execute` has
// ended by then.)
class CallArena {
 public:
  // An arena of the process's default concurrency (or `threads`) for the calling thread's call.
  CallArena();
  explicit CallArena(int threads);
  ~CallArena();
  CallArena(const CallArena&) = delete;
  CallArena& operator=(const CallArena&) = delete;

  template <class F>
  decltype(auto) execute(F&& f) {
    return arena_.execute(std::forward<F>(f));
  }

 private:
  class Observer : public tbb::task_scheduler_observer {
   public:
    Observer(tbb::task_arena& arena, CallStop* call);
    ~Observer() override;
    void on_scheduler_entry(bool is_worker) override;
    void on_scheduler_exit(bool is_worker) override;
    // Ends the link: no worker answers to the call from now on.
    void close() noexcept;

   private:
    std::shared_ptr<CallArenaLink> link_;
  };

  tbb::task_arena arena_;
  Observer observer_;
};

// `work` wrapped to run, on whatever thread calls it, for the call of the thread that wraps it, its
// parallel loops in an arena of that call.
template <class Work>
auto for_this_call(Work work) {
  // Constrained, so that a caller probing what it can pass (std::jthread offers a stop token first)
  // sees only what `work` takes.
  return [call = current_call(), work = std::move(work)]<class... Args>(Args&&... args) mutable -> decltype(auto)
           requires std::invocable<Work&, Args...>
  {
    const AdoptCall adopt(call);
    CallArena arena;
    return arena.execute([&]() -> decltype(auto) { return work(std::forward<Args>(args)...); });
  };
}

// True once the poll has said so on a thread of the calling thread's call, until `clear_interrupt()`:
// every later step of the interrupted call, on every thread of it, stops too.
bool interrupt_requested() noexcept;

// Clears the calling thread's call's stop.
void clear_interrupt() noexcept;

// The reason a step stopped by a Ctrl-C gives: what a report or record of an interrupted call names
// as the cause, never a fault of the data or a source.
inline constexpr std::string_view kInterruptedReason = "interrupted by the user";

// Thrown by work that stops on a Ctrl-C where it has no error channel of its own (inside a parallel
// loop, a row encoder): the step that owns the work catches it and ends with its own interrupted
// outcome. A parallel loop passes it to the thread that started the loop.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return kInterruptedReason.data(); }
};

// Throws `Interrupted` once a stop is asked for. Cheap enough for every chunk of a parallel loop
// (one atomic load, and on the calling thread the poll).
void stop_if_interrupted();

// Runs a call's steps (`steps()` returns a std::expected) so that a stop ends it with the call's own
// interrupted error, `stopped()`: whether a step threw `Interrupted` or failed in its own words (a
// listing or a transfer the stop cut short), once a stop was asked for the stop is the cause.
template <class Steps, class Stopped>
auto ending_on_interrupt(Steps steps, Stopped stopped) -> decltype(steps()) {
  try {
    auto outcome = steps();
    if (!outcome && interrupt_requested()) return std::unexpected(stopped());
    return outcome;
  } catch (const Interrupted&) {
    return std::unexpected(stopped());
  }
}

// How long a wait sleeps between two looks at `interrupt_requested()`: a Ctrl-C ends it within
// about this time.
inline constexpr std::chrono::milliseconds kInterruptLookEvery{100};

// Sleeps `pause` on the steady clock in steps of at most `kInterruptLookEvery`, asking
// `interrupt_requested()` before each step. True once the whole pause has passed; false as soon as a
// stop is asked for (the rest of the pause is not slept). A pause of zero or less only asks; one
// beyond the clock's range lasts until a stop is asked for.
bool sleep_unless_interrupted(std::chrono::milliseconds pause) noexcept;

// Waits on `changed` (with `lock` held on entry and on return) until `ready()` holds, asking
// `interrupt_requested()` every `kInterruptLookEvery` with the lock released (the poll may run the
// interpreter's signal handlers, Python code that may call back into us). True once `ready()` holds; false as
// soon as a stop is asked for with `ready()` still false.
template <class Ready>
bool wait_asking(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Ready ready) {
  while (!changed.wait_for(lock, kInterruptLookEvery, ready)) {
    lock.unlock();
    const bool stop = interrupt_requested();
    lock.lock();
    if (stop && !ready()) return false;
  }
  return true;
}

}  // namespace corvane_core
