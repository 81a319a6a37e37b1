#pragma once
// How a call of the module stops before its end, and how the process's end and a forked child meet
// the calls in flight. The rules:
// - Python runs its signal handlers (its own SIGINT handler, a program's, an alarm's, asyncio's, the
//   interrupt `_thread.interrupt_main()` notes) on the main thread alone, when that thread holds the
//   interpreter lock and asks. A call asks at every look of its interrupt poll; the store warm, which
//   gives the lock up, builds on a thread of its own while its calling thread waits for it in short
//   turns, taking the lock back between two to ask (once before the build begins, too: a signal noted
//   early is not lost). What a handler raises is the call's own exception: the call's stop is asked
//   for, its work ends, and the call returns with that exception. A handler that returns changes
//   nothing; on any other thread asking runs no handler, so a call there runs to its end.
// - No thread waits for the interpreter lock while it holds a lock of ours, and the store's build
//   never waits for it.
// - Once Python has marked itself finalizing (after every atexit callback, a program's own included,
//   has run as usual), a thread that takes the lock back is ended by a forced unwind, which must not
//   reach our noexcept frames: every place a call takes the lock back or runs Python code catches it
//   right there (`run_python`; the store warm's turns, which first see their build end) and keeps such
//   a thread asleep for good instead, holding nothing of ours. Python code may run wherever the
//   interpreter is called (an argument's `__index__` or iterator, a finalizer run by a release), so a
//   call's whole body and every release of an interpreter object catch it as well.
//   After the interpreter is gone and before the process's static objects are, every call's work is
//   asked to stop, and the builds working without the lock are waited for (a bounded time).
// - A child made by fork() counts none of the parent's builds: their threads did not come along.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <type_traits>
#include <utility>

#include "core/interrupt.hpp"

namespace corvane_python {

// Installs the interrupt poll and what the process's end and a forked child need. Called once, at
// import; false with the exception set on failure.
bool prepare_call_stops();

// Keeps the calling thread asleep until the process is gone, its call's stop asked for (workers of
// the call still running end their steps). For a thread the interpreter is discarding.
[[noreturn]] void sleep_for_good() noexcept;

// Runs `python` (an interpreter call that may run Python code or take the lock back) on a thread of a
// call. Must be the innermost C++ frame around it, so that no noexcept frame lies between.
template <class Python>
decltype(auto) run_python(Python&& python) {
  try {
    return std::forward<Python>(python)();
  } catch (abi::__forced_unwind&) {
    sleep_for_good();
  }
}

// One call of the module on this thread, from its entry to its return: its stop, and the exception
// a signal handler raised during it (a call made from within a call shares the outer one's).
class CallWatch {
 public:
  CallWatch() noexcept;
  // An exception kept by a call that ended without finish() (a native fault) is dropped with it.
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Runs the call's body. Work that stopped by throwing (corvane_core::Interrupted) ends the call with
  // the kept exception, or with a plain KeyboardInterrupt when the stop came without one (a call made
  // from within a call, a poll other than the interpreter's).
  template <typename Body>
  PyObject* run(Body body) {
    PyObject* result = nullptr;
    try {
      // The call's parallel loops run in an arena of its own, whose workers stop with this call.
      corvane_core::CallArena arena;
      result = arena.execute([&] { return run_python([&] { return body(); }); });
    } catch (const corvane_core::Interrupted&) {
      return interrupted();
    }
    return finish(result);
  }

 private:
  // The call's result, or nullptr with the kept exception raised when a handler raised one.
  PyObject* finish(PyObject* result) noexcept;
  PyObject* interrupted() noexcept;

  corvane_core::CallScope scope_;
};

// Runs `work` (which touches nothing of the interpreter) for the calling thread's call on a thread of
// its own, the interpreter lock given up meanwhile but for the short turns in which the calling thread
// takes it back to run Python's handlers (see above). Called with the lock held, inside a call; returns
// with it held. What `work` throws is thrown here. When a handler raised (before the work began, or
// during it), the call's stop is asked for: the caller looks at corvane_core::stop_if_interrupted().
// False when the work was lost: this process is a child forked by a handler while it ran.
bool run_without_interpreter_lock(void (*work)(void*), void* context);

template <class Work>
requires std::is_invocable_v<Work&>
bool run_without_interpreter_lock(Work&& work) {
  return run_without_interpreter_lock(
      [](void* context) { (*static_cast<std::remove_reference_t<Work>*>(context))(); }, &work);
}

}  // namespace corvane_python
