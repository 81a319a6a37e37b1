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

}  // namespace corvane_python
