// Module initialisation of `corvane`.
//
// Single-phase initialisation with one cached module object per process: a second
// initialisation (re-import after removal from sys.modules, reload) returns the object created
// first, and sub-interpreters are refused with ImportError. The definition's m_size is 0, not -1,
// so that the interpreter calls this entry again on re-import instead of building a fresh module
// from a copy of the first one's dictionary.
//
// Nothing else happens at import: no file, thread or cache is touched. The one process-wide
// setting made is the allocator's arena bound (python/memory_policy.hpp), which reads the
// two allocator variables only to leave a user's own choice alone; and the interrupt poll, an exit
// function run once the interpreter is gone and a fork handler are installed, so that calls stop as
// python/call_stop.hpp says.

#include <exception>
#include <new>

#include "python/call_stop.hpp"
#include "python/errors.hpp"
#include "python/memory_policy.hpp"
#include "python/py_ref.hpp"
#include "python/registry.hpp"

namespace corvane_python {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "corvane",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: functions are added one by one after creation
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

PyObject* cached_module = nullptr;

PyObject* initialise() {
  // Only the main interpreter may hold the module: its objects must outlive every user, and a
  // sub-interpreter that imported first would leave them behind when it ends.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "corvane does not support sub-interpreters");
    return nullptr;
  }
  if (cached_module != nullptr) {
    return Py_NewRef(cached_module);
  }

  apply_memory_policy();
  PyRef module = PyRef::steal(PyModule_Create(&module_definition));
  if (!module) {
    return nullptr;
  }
  if (!register_functions(module.get()) || !prepare_call_stops()) {
    return nullptr;  // the partly built module is dropped
  }
  cached_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace corvane_python

PyMODINIT_FUNC PyInit_corvane() {
  try {
    return corvane_python::initialise();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& fault) {
    return corvane_python::raise_internal_fault(fault.what());
  } catch (...) {
    return corvane_python::raise_internal_fault("unknown native exception during import");
  }
}
