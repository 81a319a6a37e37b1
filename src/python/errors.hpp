#pragma once
// The module's error value and how it becomes a Python exception.
//
// Every function body returns PyResult<T>; the entry point that the interpreter calls raises the
// error as the exception its kind names, with the message as the exception's single argument.
// C++ exceptions never reach the interpreter: the entry guards turn std::bad_alloc into
// MemoryError and every other one into the internal-fault exception (a BaseException subclass,
// so that `except Exception` does not swallow a broken invariant).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane_core {
class JsonError;
}

namespace corvane_python {

enum class PyErrorKind : std::uint8_t {
  Type,      // TypeError
  Value,     // ValueError
  Runtime,   // RuntimeError
  Overflow,  // OverflowError
  Internal,  // the internal-fault exception
  // The interpreter's error indicator is already set (an exception raised by Python code that
  // this module called, e.g. json.dumps); it is passed on unchanged.
  Pending,
  // The function's work is not part of this build: RuntimeError "{name} is not available in
  // this build", the name being the Python function that was called.
  NotAvailable,
};

class PyError {
 public:
  static PyError type_error(std::string message) { return {PyErrorKind::Type, std::move(message)}; }
  static PyError value_error(std::string message) { return {PyErrorKind::Value, std::move(message)}; }
  static PyError runtime_error(std::string message) { return {PyErrorKind::Runtime, std::move(message)}; }
  static PyError overflow_error(std::string message) { return {PyErrorKind::Overflow, std::move(message)}; }
  static PyError internal_fault(std::string message) { return {PyErrorKind::Internal, std::move(message)}; }
  // Use only right after an interpreter call that failed and left its exception set.
  static PyError pending() { return {PyErrorKind::Pending, {}}; }
  static PyError not_available() { return {PyErrorKind::NotAvailable, {}}; }

  PyErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  PyError(PyErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  PyErrorKind kind_;
  std::string message_;
};

template <typename T>
using PyResult = std::expected<T, PyError>;

// The display text of another component's error: its message(), or the text itself for
// errors carried as text.
template <typename E>
std::string error_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else {
    return std::string(error.message());
  }
}

// Errors of other components: their display text, unchanged.
template <typename E>
PyError runtime_error_from(const E& error) {
  return PyError::runtime_error(error_text(error));
}
template <typename E>
PyError value_error_from(const E& error) {
  return PyError::value_error(error_text(error));
}

// A component's result with its error raised as ValueError (refused argument values) or
// RuntimeError (failures while working).
template <typename T, typename E>
PyResult<T> or_value_error(std::expected<T, E> result) {
  if (!result) {
    return std::unexpected(value_error_from(result.error()));
  }
  return std::move(*result);
}
template <typename T, typename E>
PyResult<T> or_runtime_error(std::expected<T, E> result) {
  if (!result) {
    return std::unexpected(runtime_error_from(result.error()));
  }
  return std::move(*result);
}

// A JSON encoding or decoding failure as RuntimeError: "{} at line {} column {}" when the error
// has a position (line above 0), else the bare message.
PyError json_error_to_runtime_error(std::string_view message, std::uint64_t line, std::uint64_t column);
PyError json_error_to_runtime_error(const corvane_core::JsonError& error);

// The ValueError of a request document that does not read, e.g. request_kind "render-maps"
// gives "Invalid render-maps request: {reader text}".
PyError invalid_request_error(std::string_view request_kind, std::string_view reader_text);

// Sets the interpreter's exception for the error; `function` is the Python name of the function
// being called (used by NotAvailable). Always returns nullptr so entry points can
// `return raise_error(...)`.
PyObject* raise_error(const PyError& error, const char* function) noexcept;

// Raises the internal-fault exception with the message (UTF-8, invalid bytes replaced).
PyObject* raise_internal_fault(std::string_view message) noexcept;

// The internal-fault exception type (created on first use, never exported as a module
// attribute). Returns nullptr with the creation's exception set when it cannot be created.
PyObject* internal_fault_type() noexcept;

}  // namespace corvane_python
