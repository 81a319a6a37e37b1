#include "python/call_stop.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace corvane_python {

namespace {

thread_local int t_entry_depth = 0;
// The exception the call on this thread ends with (a call made from within a call keeps the outer
// one's). Touched only under the lock.
thread_local PyObject* t_kept = nullptr;

// Runs the interpreter's handlers for the signals it noted; true (the raised exception kept as the
// call's) when one raised. Under the lock.
bool check_signals_under_lock() noexcept {
  if (PyErr_Occurred() != nullptr || run_python([] { return PyErr_CheckSignals(); }) == 0) return false;
  PyRef raised = take_raised_exception();
  // A second Ctrl-C while the first one's call cleans up ends nothing more than the first did.
  if (t_kept == nullptr) t_kept = raised.release();
  return true;
}

// Set once the interpreter is gone: from then on every call's work stops at its next look.
std::atomic<bool> g_interpreter_gone{false};

bool poll_interpreter_signals() noexcept {
  if (g_interpreter_gone.load(std::memory_order_acquire)) return true;
  // A thread that works for a call it did not enter learns of a stop from the call's own thread.
  if (t_entry_depth == 0) return false;
  return check_signals_under_lock();
}

// ---------------------------------------------------------------------------------------------
// Work without the interpreter lock

constexpr auto kAskHandlersEvery = std::chrono::milliseconds(50);
constexpr auto kBuildsEndWithin = std::chrono::seconds(2);

// Builds running without the lock, each counted until its thread is joined.
std::atomic<int> g_builds{0};
static_assert(std::atomic<int>::is_always_lock_free, "reset in a forked child");

struct Build {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;  // under mutex
  std::exception_ptr fault;
  // Set in a forked child, whose copy of the build has no thread: its mutex may be held for good.
  std::atomic<bool> lost{false};
};

// The build the calling thread waits for, if any.
thread_local Build* t_build = nullptr;

bool asked_to_stop_by_a_handler() noexcept {
  if (!check_signals_under_lock()) return false;
  if (corvane_core::CallStop* call = corvane_core::current_call()) call->request();
  return true;
}

// Takes the lock back after a turn without it. A thread the interpreter is discarding (it is
// finalizing) first sees its build's thread end, so that nothing of the call works on, and no longer
// counts it.
void take_lock_back(PyThreadState* saved, Build& build, std::jthread& thread) {
  try {
    PyEval_RestoreThread(saved);
  } catch (abi::__forced_unwind&) {
    if (thread.joinable()) {
      if (corvane_core::CallStop* call = corvane_core::current_call()) call->request();
      {
        std::unique_lock lock(build.mutex);
        build.changed.wait(lock, [&] { return build.ended; });
      }
      thread.join();
      g_builds.fetch_sub(1, std::memory_order_release);
    }
    sleep_for_good();
  }
}

void after_fork_in_child() noexcept {
  g_builds.store(0, std::memory_order_relaxed);
  if (t_build != nullptr) t_build->lost.store(true, std::memory_order_relaxed);
}

// The interpreter is gone (Py_FinalizeEx runs this last): no daemon thread will hold the lock again.
// Their calls' work stops, and the builds, whose threads could otherwise still work while the
// process's static objects go, are waited for.
void when_interpreter_gone() {
  g_interpreter_gone.store(true, std::memory_order_release);
  const auto until = std::chrono::steady_clock::now() + kBuildsEndWithin;
  while (g_builds.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

bool prepare_call_stops() {
  corvane_core::set_interrupt_poll(&poll_interpreter_signals);
  if (Py_AtExit(&when_interpreter_gone) != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "corvane could not register its exit function (too many are registered)");
    return false;
  }
  if (const int failed = pthread_atfork(nullptr, nullptr, &after_fork_in_child); failed != 0) {
    errno = failed;
    PyErr_SetFromErrno(PyExc_ImportError);
    return false;
  }
  return true;
}

void sleep_for_good() noexcept {
  if (corvane_core::CallStop* call = corvane_core::current_call()) call->request();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

CallWatch::CallWatch() noexcept {
  ++t_entry_depth;
}

CallWatch::~CallWatch() {
  if (--t_entry_depth == 0) Py_CLEAR(t_kept);
}

PyObject* CallWatch::finish(PyObject* result) noexcept {
  if (t_entry_depth != 1 || t_kept == nullptr) return result;
  Py_XDECREF(result);
  PyErr_Clear();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(t_kept)), t_kept);
  Py_CLEAR(t_kept);
  return nullptr;
}

PyObject* CallWatch::interrupted() noexcept {
  if (t_entry_depth == 1 && t_kept != nullptr) return finish(nullptr);
  PyErr_Clear();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return nullptr;
}

bool run_without_interpreter_lock(void (*work)(void*), void* context) {
  // A signal noted before the lock is given up (while the call read its request) is seen here.
  if (asked_to_stop_by_a_handler()) return true;
  // Both owned through pointers that a forked child gives up without joining or destroying: the
  // thread is not there, and its lock may be.
  auto build = std::make_unique<Build>();
  auto body = corvane_core::for_this_call([&build = *build, work, context] {
    try {
      work(context);
    } catch (...) {
      build.fault = std::current_exception();
    }
  });
  g_builds.fetch_add(1, std::memory_order_relaxed);
  auto thread = std::make_unique<std::jthread>();
  try {
    *thread = std::jthread([&build = *build, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        build.fault = std::current_exception();
      }
      {
        const std::lock_guard lock(build.mutex);
        build.ended = true;
      }
      build.changed.notify_all();
    });
  } catch (...) {
    g_builds.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
  Build* const outer = std::exchange(t_build, build.get());
  const auto join = [&] {
    thread->join();
    g_builds.fetch_sub(1, std::memory_order_release);
  };
  for (;;) {
    PyThreadState* saved = PyEval_SaveThread();
    bool ended = false;
    {
      std::unique_lock lock(build->mutex);
      ended = build->changed.wait_for(lock, kAskHandlersEvery, [&] { return build->ended; });
    }
    if (ended) join();
    take_lock_back(saved, *build, *thread);
    if (ended) break;
    asked_to_stop_by_a_handler();
    if (build->lost.load(std::memory_order_relaxed)) {
      t_build = outer;
      (void)thread.release();
      (void)build.release();
      return false;
    }
    // A build that ended while this thread waited for the lock (a call on another thread held it) is
    // over: giving the lock up again would wait for that thread's next call as well.
    bool ended_meanwhile = false;
    {
      const std::lock_guard lock(build->mutex);
      ended_meanwhile = build->ended;
    }
    if (ended_meanwhile) {
      join();
      break;
    }
  }
  t_build = outer;
  if (build->fault) std::rethrow_exception(build->fault);
  return true;
}

}  // namespace corvane_python
