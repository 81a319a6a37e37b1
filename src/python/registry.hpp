#pragma once
// The module's function table: 30 entries in registration order.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace corvane_python {

// The static table, in registration order (without a terminating entry).
std::span<PyMethodDef> function_table();

// Adds every function of the table to the module, bound to it, in table order: each name is
// appended to __all__ (created on the first registration) and set as a module attribute.
// Returns false with the exception set at the first failure.
bool register_functions(PyObject* module);

// Makes the process's end wait for the calls of other threads than the main one (daemon threads by
// then) to stop, and keeps their threads from taking the interpreter lock back or returning to Python
// once it has begun: they sleep until the process is gone. Called once, at import; false with the
// exception set on failure.
bool watch_process_end();

// Gives the interpreter lock up for a scope: other Python threads run while the call's native work
// goes on. The call's interrupt poll never takes the lock back to look: on the main thread, while
// the interpreter's SIGINT handler is its default one, a SIGINT during the scope stops the call; on
// any other thread, or with any other handler, the call runs on. When the scope ends, with the lock
// back, the interpreter's handlers run, and what one raises ends the call (the call's stop is asked
// for). Once the process has begun to end (watch_process_end), the scope's thread, when it is not the
// main one, never takes the lock back: it sleeps, at the scope's end, until the process is gone. So
// the scope must end holding no lock of its own.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock();
  ~WithoutInterpreterLock();
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

  // The poll's answer for a Ctrl-C to the scope's call; asked without the lock.
  bool stop_asked() const noexcept;

 private:
  PyThreadState* saved_ = nullptr;
  const WithoutInterpreterLock* outer_ = nullptr;
  bool installed_sigint_counter_ = false;
  bool ctrl_c_stops_ = false;
  unsigned sigints_at_entry_ = 0;
};

}  // namespace corvane_python
