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

// Gives the interpreter lock up for a scope: other Python threads run while the call's native work
// goes on. A Ctrl-C is still seen: the call's interrupt poll (corvane_core::interrupt_requested) takes
// the lock back for the moment it looks. So the scope must hold no lock of its own that a call
// holding the interpreter lock could wait for.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock();
  ~WithoutInterpreterLock();
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  PyThreadState* saved_;
  bool was_given_up_;
};

}  // namespace corvane_python
