/*
 * Turns PyError values into interpreter exceptions and builds the ones with fixed wording. Entry
 * points hand their error to raise_error, which picks the exception from the kind, sets it and
 * returns nullptr for the entry point to pass on. Broken invariants go through
 * raise_internal_fault, whose exception type is created at first use and then shared by later
 * calls.
 */
#include "python/errors.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "python/py_ref.hpp"

namespace corvane_python {

namespace {

// Internal and Pending have no type here because raise_error deals with both before it would ask.
PyObject* exception_type(PyErrorKind kind) noexcept {
  switch (kind) {
    case PyErrorKind::Type:
      return PyExc_TypeError;
    case PyErrorKind::Value:
      return PyExc_ValueError;
    case PyErrorKind::Runtime:
    case PyErrorKind::NotAvailable:
      return PyExc_RuntimeError;
    case PyErrorKind::Overflow:
      return PyExc_OverflowError;
    case PyErrorKind::Internal:
    case PyErrorKind::Pending:
      break;
  }
  return nullptr;
}

// The exception is created lazily from a single str argument, so `args == (message,)`.
void set_exception(PyObject* type, std::string_view message) noexcept {
  PyRef text =
      PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) {
    return;  // the decoder's own exception (memory) stays set
  }
  PyErr_SetObject(type, text.get());
}

}  // namespace

PyError json_error_to_runtime_error(std::string_view message, std::uint64_t line, std::uint64_t column) {
  if (line > 0) {
    return PyError::runtime_error(fmt::format("{} at line {} column {}", message, line, column));
  }
  return PyError::runtime_error(std::string(message));
}

PyError json_error_to_runtime_error(const corvane_core::JsonError& error) {
  return json_error_to_runtime_error(error.text(), error.line(), error.column());
}

PyError invalid_request_error(std::string_view request_kind, std::string_view reader_text) {
  return PyError::value_error(fmt::format("Invalid {} request: {}", request_kind, reader_text));
}

PyObject* internal_fault_type() noexcept {
  static PyObject* type = nullptr;
  // The pointer stays null after a failed creation, so the next call tries again. Once set, the
  // static keeps its reference and callers must not release it.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "corvane_runtime.InternalFault",
        "A broken invariant inside corvane's native code. Derives from BaseException so that "
        "handlers of ordinary errors do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_internal_fault(std::string_view message) noexcept {
  PyObject* type = internal_fault_type();
  // Without a type, the exception left by its failed creation stays set, so the nullptr returned
  // below still has one behind it.
  if (type != nullptr) {
    set_exception(type, message);
  }
  return nullptr;
}

PyObject* raise_error(const PyError& error, const char* function) noexcept {
  switch (error.kind()) {
    case PyErrorKind::Pending:
      // A null result with no exception set would surface as the interpreter's own SystemError, so
      // the missing exception is reported as an internal fault naming the function.
      if (!PyErr_Occurred()) {
        return raise_internal_fault(fmt::format("{} reported a Python exception but none was set", function));
      }
      return nullptr;
    case PyErrorKind::Internal:
      return raise_internal_fault(error.message());
    case PyErrorKind::NotAvailable:
      set_exception(PyExc_RuntimeError, fmt::format("{} is not available in this build", function));
      return nullptr;
    default:
      set_exception(exception_type(error.kind()), error.message());
      return nullptr;
  }
}

}  // namespace corvane_python
