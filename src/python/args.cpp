/*
 * Turns the raw arguments of a fast call into C++ values. Binding first places each borrowed
 * argument in the slot of its declared parameter, then the typed readers convert slots on demand
 * through the single-value converters. A converter reports failure as a PyError, which the reader
 * turns into a Python exception; one shared failure flag then makes later reads return empty
 * values, so a caller can read everything and check once at the end. The JSON helpers at the end
 * do not use the reader and go through Python's own json module. All of it needs the interpreter
 * lock.
 */
#include "python/args.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "python/call_stop.hpp"

namespace corvane_python {

namespace {

const char* type_name(PyObject* object) {
  return Py_TYPE(object)->tp_name;
}

// A static type with exactly this name somewhere in the object's type hierarchy. NumPy's types
// are static types, so a Python class that merely borrows the name does not pass.
bool has_static_base_named(PyObject* object, std::string_view name) {
  // The hierarchy starts with the object's own type, so a plain array matches at the first entry
  // and an instance of an array subclass matches further along.
  PyObject* mro = Py_TYPE(object)->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) {
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    // A class written in Python is a heap type and is skipped here, but its static bases are still
    // examined.
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 && type->tp_name != nullptr && name == type->tp_name) {
      return true;
    }
  }
  return false;
}

// Matching by name avoids importing NumPy or building against its headers, so the module also
// works where NumPy is absent.
bool is_numpy_array(PyObject* object) {
  return has_static_base_named(object, "numpy.ndarray");
}

// Looks at the exact type only, unlike the array test, which accepts subclasses.
bool is_numpy_bool(PyObject* object) {
  // NumPy 2 names the scalar type numpy.bool, NumPy 1 numpy.bool_.
  const PyTypeObject* type = Py_TYPE(object);
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 || type->tp_name == nullptr) {
    return false;
  }
  std::string_view name = type->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

// Native-order 64-bit float in the struct-module notation of the buffer protocol.
bool is_native_float64_format(const char* format) {
  if (format == nullptr) {
    return false;  // unformatted bytes
  }
  // A plain or "@" prefix means native order and size, "=" native order with standard size; a
  // double has 8 bytes in each case. The explicit byte-order prefixes below count only when they
  // name this machine's own order.
  std::string_view text = format;
  if (text == "d" || text == "@d" || text == "=d") {
    return true;
  }
#if PY_LITTLE_ENDIAN
  return text == "<d";
#else
  return text == ">d" || text == "!d";
#endif
}

// Sets TypeError with the text of the given exception replaced by the prefixed text.
void reraise_type_error_with_prefix(const char* parameter) {
  // Taking the exception also clears the error indicator, which must be unset before str() may run
  // Python code.
  PyRef value = take_raised_exception();
  PyRef text = value ? PyRef::steal(PyObject_Str(value.get())) : PyRef();
  if (!text) {
    // The text could not be read, so a fixed one stands in. If even that cannot be created, the
    // function returns with that failure's exception set, so the caller still leaves with an
    // exception.
    PyErr_Clear();
    text = PyRef::steal(PyUnicode_FromString("invalid argument type"));
    if (!text) {
      return;
    }
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, text.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Float64Array

double Float64Array::at(std::size_t row, std::size_t col) const {
  // Strides are byte distances and may be negative, hence the signed arithmetic. For a 3 by 4
  // array in C order the strides are 32 and 8, so element (1, 2) lies 1 * 32 + 2 * 8 = 48 bytes
  // after the start. The indices are not checked; the caller keeps them below rows() and cols().
  const Py_buffer& view = buffer_.view();
  const char* element = static_cast<const char*>(view.buf) + static_cast<Py_ssize_t>(row) * view.strides[0] +
                        static_cast<Py_ssize_t>(col) * view.strides[1];
  double value;
  // The buffer request does not demand alignment, so the bytes are copied instead of being read
  // through a double pointer.
  std::memcpy(&value, element, sizeof value);
  return value;
}

std::vector<double> Float64Array::copy_row_major() const {
  const std::size_t row_count = rows();
  const std::size_t col_count = cols();
  // Guards the multiplication below: a wrapped product would reserve too little. The test for zero
  // columns avoids dividing by zero.
  if (col_count != 0 && row_count > SIZE_MAX / col_count) {
    throw std::bad_alloc();
  }
  std::vector<double> values;
  values.reserve(row_count * col_count);
  for (std::size_t i = 0; i < row_count; ++i) {
    for (std::size_t j = 0; j < col_count; ++j) {
      values.push_back(at(i, j));
    }
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Single-value conversions

PyResult<std::string> convert_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    return std::unexpected(PyError::type_error(fmt::format("expected str, got {}", type_name(object))));
  }
  Py_ssize_t size = 0;
  // The bytes belong to the str object, so they are copied out. The explicit size keeps embedded
  // NUL characters.
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) {
    return std::unexpected(PyError::pending());  // UnicodeEncodeError for lone surrogates
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyResult<std::vector<std::string>> convert_text_list(PyObject* object) {
  // A str is itself a sequence of one-character strings, so without this test "abc" would be read
  // as three items.
  if (PyUnicode_Check(object)) {
    return std::unexpected(PyError::type_error("expected a sequence of str, got a single str"));
  }
  if (!PySequence_Check(object)) {
    return std::unexpected(
        PyError::type_error(fmt::format("expected a sequence of str, got {}", type_name(object))));
  }
  // A snapshot (the object itself for lists and tuples), so a sequence changing while it is
  // read cannot move items under us.
  PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence of str"));
  if (!items) {
    return std::unexpected(PyError::pending());
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Tested here as well as in convert_text so that the message can name the position of the bad
    // item.
    if (!PyUnicode_Check(item)) {
      return std::unexpected(
          PyError::type_error(fmt::format("expected a sequence of str, item {} is {}", i, type_name(item))));
    }
    auto text = convert_text(item);
    if (!text) {
      return std::unexpected(text.error());
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

PyResult<std::uint64_t> convert_unsigned(PyObject* object, std::uint64_t maximum, const char* kind) {
  // Accepts an int or any object with __index__, such as NumPy integers, and refuses floats
  // instead of truncating them. A bool is an int, so True reads as 1.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    return std::unexpected(PyError::pending());  // TypeError: not an integer
  }
  int overflow = 0;
  // A result of -1 is ambiguous: it may be the number itself, an overflow in either direction, or
  // an error. The overflow flag and the error indicator together tell these apart.
  const long long signed_value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (signed_value == -1 && overflow == 0 && PyErr_Occurred()) {
    return std::unexpected(PyError::pending());
  }
  if (overflow < 0 || (overflow == 0 && signed_value < 0)) {
    return std::unexpected(PyError::overflow_error(fmt::format("can't convert negative int to {}", kind)));
  }
  std::uint64_t value = static_cast<std::uint64_t>(signed_value);
  bool too_large = false;
  // The number lies above the signed 64-bit range but may still fit unsigned. 2**63 is read here
  // as 9223372036854775808, while 2**64 fails and is marked too large.
  if (overflow > 0) {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(index.get());
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // The interpreter's exception is dropped in favour of the message below, which names the
      // target type and its maximum.
      PyErr_Clear();
      too_large = true;
    } else {
      value = wide;
    }
  }
  if (too_large || value > maximum) {
    return std::unexpected(
        PyError::overflow_error(fmt::format("int too large to convert to {} (maximum {})", kind, maximum)));
  }
  return value;
}

namespace {

// Deliberately strict: the integers 0 and 1, None and other values with a truth value are refused
// with TypeError.
PyResult<bool> convert_flag(PyObject* object) {
  if (PyBool_Check(object)) {
    return object == Py_True;
  }
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) {
      return std::unexpected(PyError::pending());
    }
    return truth == 1;
  }
  return std::unexpected(PyError::type_error(fmt::format("expected bool, got {}", type_name(object))));
}

PyResult<Float64Array> convert_array(PyObject* object) {
  constexpr const char* kExpected = "expected a 2-D float64 NumPy array";
  if (!is_numpy_array(object)) {
    return std::unexpected(PyError::type_error(fmt::format("{}, got {}", kExpected, type_name(object))));
  }
  HeldBuffer buffer;
  // Asking for strides also asks for the shape, and asking for the format lets the element type be
  // checked. Writable memory is not requested, so read-only arrays are accepted.
  if (!buffer.acquire(object, PyBUF_STRIDES | PyBUF_FORMAT)) {
    // NumPy refuses to export some element types (datetimes, ...): a type problem of the
    // argument, not a failure of the call.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
      // Running out of memory, or an exception outside Exception such as KeyboardInterrupt, must
      // reach the caller unchanged and not be reported as a wrong argument type.
      return std::unexpected(PyError::pending());
    }
    PyErr_Clear();
    return std::unexpected(
        PyError::type_error(fmt::format("{}, got an array whose elements are not float64", kExpected)));
  }
  const Py_buffer& view = buffer.view();
  // Float64Array indexes the first two entries of shape and strides without checking, so this test
  // has to pass before one is built.
  if (view.ndim != 2 || view.shape == nullptr || view.strides == nullptr) {
    return std::unexpected(PyError::type_error(fmt::format("{}, got a {}-D array", kExpected, view.ndim)));
  }
  // Element reads copy 8 bytes without swapping them, so an array in the other byte order is
  // refused along with other element types.
  if (view.itemsize != 8 || !is_native_float64_format(view.format)) {
    return std::unexpected(PyError::type_error(fmt::format("{}, got an array with element format '{}'",
                                                           kExpected, view.format ? view.format : "B")));
  }
  return Float64Array(std::move(buffer));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ArgReader

ArgReader::ArgReader(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : signature_(signature) {
  // The slot array has a fixed size, so a longer signature would write past its end. This can only
  // come from a wrong declaration in the module, never from a caller's arguments.
  if (signature.params.size() > kMaxParams) {
    throw std::logic_error("corvane: a function declares more parameters than the argument sorter holds");
  }
  // The slots borrow the caller's references and the signature is held by reference, so both must
  // outlive the reader.
  failed_ = !bind(args, nargs, kwnames);
}

// Messages follow the interpreter's own wording for built-in functions.
bool ArgReader::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The argument array holds the nargs positional values first, then one value for each name in
  // kwnames, in the same order. A parameter's index is also its slot index, which works for
  // positional values because keyword-only parameters are declared last.
  const auto& params = signature_.params;
  const char* function = signature_.function;
  Py_ssize_t positional = 0;
  Py_ssize_t required_positional = 0;
  for (const Param& param : params) {
    if (!param.keyword_only) {
      ++positional;
      if (param.required) {
        ++required_positional;
      }
    }
  }

  // With two positional parameters of which one is required, three values give "takes at most 2
  // positional arguments (3 given)"; with both required it says "exactly 2".
  if (nargs > positional) {
    if (positional == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", function);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", function,
                   required_positional < positional ? "at most" : "exactly", positional,
                   positional == 1 ? "" : "s", nargs);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    slots_[static_cast<std::size_t>(i)] = args[i];
  }

  const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
      return false;
    }
    std::size_t match = params.size();
    for (std::size_t j = 0; j < params.size(); ++j) {
      if (PyUnicode_CompareWithASCIIString(key, params[j].name) == 0) {
        match = j;
        break;
      }
    }
    if (match == params.size()) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, function);
      return false;
    }
    // Positional values fill the slots below nargs, so a filled slot below that index was given by
    // position and one above it by an earlier keyword.
    if (slots_[match] != nullptr) {
      if (static_cast<Py_ssize_t>(match) < nargs) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", function,
                     params[match].name, static_cast<Py_ssize_t>(match) + 1);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     params[match].name);
      }
      return false;
    }
    // With two positional values, the first keyword's value is args[2] and the second's is
    // args[3].
    slots_[match] = args[nargs + k];
  }

  // Runs after both kinds of argument are placed, since a required positional parameter may also
  // be given by name. Omitted optional parameters keep a null slot, which the readers treat as
  // absent.
  for (std::size_t j = 0; j < params.size(); ++j) {
    if (params[j].required && slots_[j] == nullptr) {
      if (params[j].keyword_only) {
        PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument '%s'", function,
                     params[j].name);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function,
                     params[j].name, static_cast<Py_ssize_t>(j) + 1);
      }
      return false;
    }
  }
  return true;
}

void ArgReader::fail(std::size_t index, const PyError& error) {
  failed_ = true;
  const char* name = signature_.params[index].name;
  // The converter built this error itself and nothing is set in the interpreter yet, so the prefix
  // can go straight into the message.
  if (error.kind() == PyErrorKind::Type) {
    raise_error(PyError::type_error(fmt::format("argument '{}': {}", name, error.message())),
                signature_.function);
  } else if (error.kind() == PyErrorKind::Pending && PyErr_ExceptionMatches(PyExc_TypeError)) {
    // Here the TypeError is already set in the interpreter, for example by __index__, so its text
    // has to be fetched and set again with the prefix.
    reraise_type_error_with_prefix(name);
  } else {
    raise_error(error, signature_.function);
  }
}

// The slot is converted without a null test, so this reader is for required parameters, whose
// slots binding has filled. The same holds for u8, u16 and array.
std::string ArgReader::text(std::size_t index) {
  if (failed_) {
    return {};
  }
  auto value = convert_text(slots_[index]);
  if (!value) {
    fail(index, value.error());
    return {};
  }
  return std::move(*value);
}

// None counts as omitted. When the conversion fails the result still holds a value, an empty
// string, so failed() tells of the error and has_value() does not.
std::optional<std::string> ArgReader::optional_text(std::size_t index) {
  if (failed_ || slots_[index] == nullptr || slots_[index] == Py_None) {
    return std::nullopt;
  }
  return text(index);
}

std::uint8_t ArgReader::u8(std::size_t index) {
  if (failed_) {
    return 0;
  }
  auto value = convert_unsigned(slots_[index], UINT8_MAX, "unsigned 8-bit integer");
  if (!value) {
    fail(index, value.error());
    return 0;
  }
  // The narrowing loses nothing, because the conversion has already refused values above 255.
  return static_cast<std::uint8_t>(*value);
}

std::uint16_t ArgReader::u16(std::size_t index) {
  if (failed_) {
    return 0;
  }
  auto value = convert_unsigned(slots_[index], UINT16_MAX, "unsigned 16-bit integer");
  if (!value) {
    fail(index, value.error());
    return 0;
  }
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint64_t> ArgReader::optional_u64(std::size_t index) {
  if (failed_ || slots_[index] == nullptr || slots_[index] == Py_None) {
    return std::nullopt;
  }
  auto value = convert_unsigned(slots_[index], UINT64_MAX, "unsigned 64-bit integer");
  if (!value) {
    fail(index, value.error());
    return std::nullopt;
  }
  return *value;
}

std::optional<std::vector<std::string>> ArgReader::optional_text_list(std::size_t index) {
  if (failed_ || slots_[index] == nullptr || slots_[index] == Py_None) {
    return std::nullopt;
  }
  auto value = convert_text_list(slots_[index]);
  if (!value) {
    fail(index, value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

bool ArgReader::flag(std::size_t index, bool default_value) {
  if (failed_) {
    return default_value;
  }
  // Only an omitted argument takes the default. None does not count as omitted here and fails with
  // TypeError.
  if (slots_[index] == nullptr) {
    return default_value;
  }
  auto value = convert_flag(slots_[index]);
  if (!value) {
    fail(index, value.error());
    return default_value;
  }
  return *value;
}

// The value returned after a failure holds no acquired buffer, so check failed() before asking for
// its shape or elements.
Float64Array ArgReader::array(std::size_t index) {
  if (failed_) {
    return {};
  }
  auto value = convert_array(slots_[index]);
  if (!value) {
    fail(index, value.error());
    return {};
  }
  return std::move(*value);
}

std::optional<Float64Array> ArgReader::optional_array(std::size_t index) {
  if (failed_ || slots_[index] == nullptr || slots_[index] == Py_None) {
    return std::nullopt;
  }
  // As with optional_text, a failed conversion comes back as an engaged optional around an empty
  // array.
  return array(index);
}

// ---------------------------------------------------------------------------------------------
// JSON through the interpreter's json module: Python code run inside a call (run_python)

namespace {

PyResult<PyRef> json_function(const char* name) {
  PyRef module_name = PyRef::steal(PyUnicode_FromString("json"));
  if (!module_name) {
    return std::unexpected(PyError::pending());
  }
  // The import may run Python code, so it goes through run_python, which catches the forced unwind
  // of a finalizing interpreter.
  PyRef module = PyRef::steal(run_python([&] { return PyImport_Import(module_name.get()); }));
  if (!module) {
    return std::unexpected(PyError::pending());
  }
  PyRef function = PyRef::steal(PyObject_GetAttrString(module.get(), name));
  if (!function) {
    return std::unexpected(PyError::pending());
  }
  return function;
}

}  // namespace

PyResult<std::string> python_value_to_json(PyObject* value) {
  // The text of a str is returned as it stands, without checking that it is valid JSON: the str
  // {"a": 1} comes back unchanged, whereas a dict is serialized.
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 != nullptr) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Only an encoding failure leads on to json.dumps; others, such as a MemoryError, end the
    // conversion.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      return std::unexpected(PyError::pending());
    }
    PyErr_Clear();  // not valid UTF-8 text: dumps writes it as an escaped JSON string
  }
  auto dumps = json_function("dumps");
  if (!dumps) {
    return std::unexpected(dumps.error());
  }
  PyRef call_args = PyRef::steal(PyTuple_Pack(1, value));
  if (!call_args) {
    return std::unexpected(PyError::pending());
  }
  PyRef text =
      PyRef::steal(run_python([&] { return PyObject_Call(dumps->get(), call_args.get(), nullptr); }));
  if (!text) {
    return std::unexpected(PyError::pending());
  }
  // The function is looked up by name at run time and could have been replaced by a program, so
  // its result type is checked before it is read as text.
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "json.dumps returned %s, expected str", type_name(text.get()));
    return std::unexpected(PyError::pending());
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    return std::unexpected(PyError::pending());
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyResult<PyRef> json_to_python(std::string_view text) {
  auto loads = json_function("loads");
  if (!loads) {
    return std::unexpected(loads.error());
  }
  // The view need not end in NUL, so its length is passed along. Bytes that are not valid UTF-8
  // fail here, before json.loads is called.
  PyRef argument =
      PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!argument) {
    return std::unexpected(PyError::pending());
  }
  PyRef call_args = PyRef::steal(PyTuple_Pack(1, argument.get()));
  if (!call_args) {
    return std::unexpected(PyError::pending());
  }
  PyRef result =
      PyRef::steal(run_python([&] { return PyObject_Call(loads->get(), call_args.get(), nullptr); }));
  if (!result) {
    return std::unexpected(PyError::pending());
  }
  // The caller receives an owned reference. JSON null arrives as None, a non-null object, so it is
  // not confused with failure.
  return result;
}

}  // namespace corvane_python
