#pragma once
// Argument handling of the module's fast-call functions: the argument sorter (positional and
// keyword arguments matched to the declared parameters) and the conversions of single arguments
// to C++ values.
//
// Conversions run in declaration order and stop at the first failure. A conversion that fails
// with TypeError is raised as TypeError "argument '{name}': {message}"; other failures
// (OverflowError for an integer outside its unsigned range, UnicodeEncodeError for a str that
// holds lone surrogates, ...) are raised unchanged.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace corvane_python {

// One declared parameter. Parameters without a default are required; keyword-only parameters
// come after every positional-or-keyword one.
struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

inline constexpr Param optional_param(const char* name) {
  return Param{name, false, false};
}
inline constexpr Param keyword_only_param(const char* name) {
  return Param{name, false, true};
}

inline constexpr std::size_t kMaxParams = 8;

struct Signature {
  const char* function;  // Python name, used in the binding messages
  std::span<const Param> params;
};

// A read-only view of a 2-D float64 NumPy array, held (buffer and reference) until the holder
// is destroyed. Any memory layout: element (row, col) is read through the strides, so
// transposed, sliced and negatively strided arrays read in the order NumPy indexes them.
class Float64Array {
 public:
  Float64Array() = default;
  explicit Float64Array(HeldBuffer buffer) : buffer_(std::move(buffer)) {}

  std::size_t rows() const { return static_cast<std::size_t>(buffer_.view().shape[0]); }
  std::size_t cols() const { return static_cast<std::size_t>(buffer_.view().shape[1]); }
  std::size_t size() const { return rows() * cols(); }  // checked when converted
  bool empty() const { return rows() == 0 || cols() == 0; }
  double at(std::size_t row, std::size_t col) const;
  // Every element in row-major order (row i, column j at i * cols() + j).
  std::vector<double> copy_row_major() const;

 private:
  HeldBuffer buffer_;
};

// Binds the arguments of one call to the signature's parameters and converts them one by one.
// After the first failure (binding or conversion) the Python exception is set, failed() is true
// and every further conversion returns an empty value without looking at its argument.
class ArgReader {
 public:
  ArgReader(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  bool failed() const { return failed_; }
  // The bound argument (borrowed), nullptr when omitted.
  PyObject* raw(std::size_t index) const { return slots_[index]; }

  std::string text(std::size_t index);                           // str
  std::optional<std::string> optional_text(std::size_t index);   // str or None
  std::uint8_t u8(std::size_t index);                            // int 0..255
  std::uint16_t u16(std::size_t index);                          // int 0..65535
  std::optional<std::uint64_t> optional_u64(std::size_t index);  // int 0..2**64-1 or None
  // Sequence of str (not a str itself) or None.
  std::optional<std::vector<std::string>> optional_text_list(std::size_t index);
  // bool or NumPy's boolean scalar; the default when omitted.
  bool flag(std::size_t index, bool default_value);
  Float64Array array(std::size_t index);                          // 2-D float64 ndarray
  std::optional<Float64Array> optional_array(std::size_t index);  // ... or None
  // Any object, taken as it is (borrowed; nullptr when omitted).
  PyObject* object(std::size_t index) { return failed_ ? nullptr : slots_[index]; }

 private:
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Records a conversion failure of the parameter, adding the name prefix to a TypeError.
  void fail(std::size_t index, const PyError& error);

  const Signature& signature_;
  std::array<PyObject*, kMaxParams> slots_{};
  bool failed_ = false;
};

// Conversions of single values, also used outside argument lists (sys.argv).
PyResult<std::string> convert_text(PyObject* object);
PyResult<std::vector<std::string>> convert_text_list(PyObject* object);
PyResult<std::uint64_t> convert_unsigned(PyObject* object, std::uint64_t maximum, const char* kind);

// The JSON text of a Python value: a str (that encodes as UTF-8) is taken as the JSON text
// itself; anything else goes through json.dumps with its default options. Exceptions of the
// import, the lookup or the call are passed on unchanged (PyErrorKind::Pending).
PyResult<std::string> python_value_to_json(PyObject* value);

// json.loads of the text; its exceptions are passed on unchanged.
PyResult<PyRef> json_to_python(std::string_view text);

}  // namespace corvane_python
