// The ground every file of the binding stands on: the one way it includes the interpreter's
// headers (Py_ssize_t lengths everywhere), an owner for strong references, process-wide caches
// of Python objects, how failures leave the binding (error values as the exception class their
// kind names, fatal errors as the dedicated BaseException subclass, exhausted memory as
// MemoryError), and running long kernels with the thread state detached.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "engine/error.hpp"

namespace zevra::python {

struct DecRef {
  void operator()(PyObject* obj) const { Py_DECREF(obj); }
};

// A strong reference released on scope exit, also when a C++ exception passes.
using Ref = std::unique_ptr<PyObject, DecRef>;

// A Python object made on first need and kept for the process (the result is borrowed).
// Threads that race each make one; the first published wins and the others are dropped, so no
// thread ever waits on another while attached. `make` returns a new reference or nullptr with
// the Python error set.
template <class Make>
PyObject* cached(std::atomic<PyObject*>& slot, Make&& make) {
  if (PyObject* obj = slot.load(std::memory_order_acquire)) return obj;
  PyObject* made = make();
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

// ---- Failures.

// The process-wide fatal-error class (borrowed; it lives until the process ends), created on
// first need. Null with the Python error set when it cannot be created.
PyObject* fatal_error_class();

// Raises an error value: the class its kind names, the message as the only argument.
void raise(const Error& error);

// Raises a fatal error's message as the fatal-error class.
void raise_fatal(const char* message);

// Runs the body of a slot or method; C++ failures become Python exceptions at this boundary.
// `failed` is what the slot returns after raising (nullptr, -1, ...).
template <class F, class R = decltype(std::declval<F>()())>
R guarded(F&& body, R failed = R{}) noexcept {
  try {
    return body();
  } catch (const FatalError& e) {
    raise_fatal(e.what());
  } catch (const OutOfMemory& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  }
  return failed;
}

// ---- Detaching.

// Elements of work below which a kernel finishes sooner than the thread state changes hands.
inline constexpr std::size_t detach_threshold = std::size_t{1} << 15;

class DetachedThreadState {
 public:
  DetachedThreadState() : state_(PyEval_SaveThread()) {}
  ~DetachedThreadState() { PyEval_RestoreThread(state_); }  // also when an exception passes
  DetachedThreadState(const DetachedThreadState&) = delete;
  DetachedThreadState& operator=(const DetachedThreadState&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f, detached when `work` (elements touched) reaches the threshold.
template <class F>
decltype(auto) run_sized(std::size_t work, F&& f) {
  if (work < detach_threshold) return f();
  DetachedThreadState detached;
  return f();
}

// Elements in the broadcast of two shapes (an estimate for shapes that do not broadcast),
// saturating instead of overflowing.
inline std::size_t broadcast_work(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::size_t ea = i < a.size() ? a[a.size() - 1 - i] : 1;
    std::size_t eb = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (__builtin_mul_overflow(n, std::max(ea, eb), &n)) return SIZE_MAX;
  }
  return n;
}

}  // namespace zevra::python
