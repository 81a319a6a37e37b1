#pragma once
// A Ctrl-C for tests, without signals: while a `StopAfter` lives, the process's interrupt poll answers
// "stop" from the Nth ask on, and only on the thread that made it, as the interpreter's poll answers
// only on the thread that entered the call. Other threads learn of the stop once that thread has
// asked (corvane_core::interrupt_requested keeps it), exactly as in a real interrupted call.
//
//   corvane_test::StopAfter stop(5);    // the 5th ask on this thread says stop
//   auto outcome = run_the_work();
//   EXPECT_GE(stop.asks(), 5u);

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "core/interrupt.hpp"

namespace corvane_test {

class StopAfter {
 public:
  // `n` = 0 never says stop (it only counts the asks: how often a piece of work asks).
  explicit StopAfter(std::size_t n) {
    corvane_core::clear_interrupt();
    state().caller = std::this_thread::get_id();
    state().asks.store(0);
    state().limit = n;
    corvane_core::set_interrupt_poll(&poll);
  }
  ~StopAfter() {
    corvane_core::set_interrupt_poll(nullptr);
    corvane_core::clear_interrupt();
  }
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  // The asks made so far on the thread that made this.
  std::size_t asks() const { return state().asks.load(); }

 private:
  struct State {
    std::thread::id caller;
    std::atomic<std::size_t> asks{0};
    std::size_t limit = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
  static bool poll() noexcept {
    State& s = state();
    if (std::this_thread::get_id() != s.caller) return false;
    const std::size_t n = s.asks.fetch_add(1) + 1;
    return s.limit != 0 && n >= s.limit;
  }
};

// A Ctrl-C pressed on seeing something happen (the first map on disk): while a `StopWhen` lives, the
// poll answers "stop" once `condition()` holds, asked on the thread that made it only.
//
//   corvane_test::StopWhen stop([&] { return fs::exists(first_map); });
class StopWhen {
 public:
  explicit StopWhen(std::function<bool()> condition) {
    corvane_core::clear_interrupt();
    state().caller = std::this_thread::get_id();
    state().condition = std::move(condition);
    corvane_core::set_interrupt_poll(&poll);
  }
  ~StopWhen() {
    corvane_core::set_interrupt_poll(nullptr);
    corvane_core::clear_interrupt();
    state().condition = nullptr;
  }
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;

 private:
  struct State {
    std::thread::id caller;
    std::function<bool()> condition;
  };
  static State& state() {
    static State s;
    return s;
  }
  static bool poll() noexcept {
    State& s = state();
    if (std::this_thread::get_id() != s.caller) return false;
    try {
      return s.condition();
    } catch (...) {
      return false;
    }
  }
};

}  // namespace corvane_test
