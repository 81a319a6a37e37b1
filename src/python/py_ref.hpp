#pragma once
// Small RAII holders for interpreter objects: an owned reference and a held buffer view.
// Everything here must be used with the interpreter lock held. A release may run Python code (a
// finalizer, a buffer's release hook), so it meets the interpreter's end as any such code does.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

#include "python/call_stop.hpp"

namespace corvane_python {

// One strong reference, released when the holder goes out of scope.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (possibly null, e.g. the result of a failed API call).
  static PyRef steal(PyObject* object) noexcept {
    PyRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return steal(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      run_python([old] { Py_XDECREF(old); });
    }
    return *this;
  }
  ~PyRef() {
    run_python([this] { Py_XDECREF(object_); });
  }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Takes the raised exception out of the interpreter as a normalised instance (null when none is
// set), leaving no error set.
inline PyRef take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

// A buffer obtained through the buffer protocol; released (which also drops the exporter's
// reference) when the holder goes out of scope. The view lives on the heap because some
// exporters point its shape into the view itself, so it must never move.
class HeldBuffer {
 public:
  HeldBuffer() noexcept = default;
  // Requests a buffer with the given flags; on failure the interpreter's error is set and the
  // holder stays empty.
  bool acquire(PyObject* exporter, int flags) {
    release();
    auto view = std::make_unique<Py_buffer>();
    if (PyObject_GetBuffer(exporter, view.get(), flags) != 0) {
      return false;
    }
    view_ = std::move(view);
    return true;
  }

  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  HeldBuffer(HeldBuffer&& other) noexcept = default;
  HeldBuffer& operator=(HeldBuffer&& other) noexcept {
    if (this != &other) {
      release();
      view_ = std::move(other.view_);
    }
    return *this;
  }
  ~HeldBuffer() { release(); }

  // Only valid while held().
  const Py_buffer& view() const noexcept { return *view_; }
  bool held() const noexcept { return view_ != nullptr; }

 private:
  void release() noexcept {
    if (view_) {
      run_python([this] { PyBuffer_Release(view_.get()); });
      view_.reset();
    }
  }

  std::unique_ptr<Py_buffer> view_;
};

}  // namespace corvane_python
