// The module's private functions, its method table: the fatal-error class, and the functions
// behind zevra.functional (python/zevra/functional.py). Their arguments arrive normalised by the
// Python module (axes as a tuple of ints or None, shapes as lists, class indices as an int64
// array, element types by name); the checks of meaning are the tensor front's, whose error
// values name the function and the argument.
#include <optional>
#include <string>
#include <vector>

#include "python/binder.hpp"
#include "python/functions.hpp"
#include "python/numpy_exchange.hpp"
#include "python/python.hpp"
#include "python/tensor_object.hpp"
#include "tensor/functional.hpp"

namespace zevra::python {

namespace {

// The tensor passed for `param`, or nullptr with TypeError set.
const Tensor* tensor_arg(const char* fn, const char* param, PyObject* obj) {
  // The TypeError names the function, the parameter and the actual type, for example "exp(): 't'
  // must be a Tensor, not list".
  if (is_tensor(obj)) return &record(obj);
  PyErr_Format(PyExc_TypeError, "%s(): '%s' must be a Tensor, not %s", fn, param,
               Py_TYPE(obj)->tp_name);
  return nullptr;
}

// Runs f through run_sized with a work estimate and hands the result to produce, which makes the
// returned object. f is captured by reference, so everything it refers to must outlive this call.
template <class Compute>
PyObject* compute(std::size_t work, Compute&& f) {
  return produce([&] { return run_sized(work, f); });
}

// fn(t): the element-wise functions.
template <Result<Tensor> (*Op)(const Tensor&)>
PyObject* unary(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The single parameter t binds by position or by keyword, and the element count of t is the work
  // estimate passed to compute.
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"t"};
    PyObject* arg;
    if (!bind({fn, params, 1, false}, args, nargs, kwnames, {&arg, 1})) return nullptr;
    const Tensor* t = tensor_arg(fn, "t", arg);
    if (!t) return nullptr;
    return compute(t->size(), [&] { return Op(*t); });
  });
}

// Axes: None, or a tuple of ints (made by the Python module).
std::optional<std::optional<std::vector<std::int64_t>>> axes_arg(PyObject* obj) {
  // The outer optional is empty only when a Python error is set. None becomes an engaged outer
  // holding an empty inner, which differs from an empty tuple, whose result is an empty vector.
  if (obj == Py_None) return std::optional<std::vector<std::int64_t>>{};
  // Any sequence is accepted and copied into a tuple, so the loop can use the unchecked tuple
  // accessors.
  Ref items(PySequence_Tuple(obj));
  if (!items) return std::nullopt;
  std::vector<std::int64_t> axes;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    long long a = PyLong_AsLongLong(PyTuple_GET_ITEM(items.get(), i));
    // -1 is a valid axis, so only a set error marks a failed conversion, such as a non-integer or
    // an overflowing value.
    if (a == -1 && PyErr_Occurred()) return std::nullopt;
    axes.push_back(a);
  }
  return std::optional{std::move(axes)};
}

// fn(t, axes, keepdims): sum and mean.
template <Result<Tensor> (*Op)(const Tensor&, std::optional<std::span<const std::int64_t>>, bool)>
PyObject* reduction(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"t", "axis", "keepdims"};
    PyObject* argv[3];
    if (!bind({fn, params, 3, false}, args, nargs, kwnames, argv)) return nullptr;
    const Tensor* t = tensor_arg(fn, "t", argv[0]);
    if (!t) return nullptr;
    auto axes = axes_arg(argv[1]);
    if (!axes) {
      // axes_arg has already set the Python error; note_parameter is then called with the
      // parameter's name.
      note_parameter("axis");
      return nullptr;
    }
    // PyObject_IsTrue returns -1 on error, so the result is checked before being read as a flag;
    // any truthy object counts as keepdims.
    int keepdims = PyObject_IsTrue(argv[2]);
    if (keepdims < 0) return nullptr;
    std::optional<std::span<const std::int64_t>> view;
    // view points into the vector held by axes, which lives until the lambda returns, so the span
    // stays valid through compute. With None, view stays empty.
    if (*axes) view = std::span<const std::int64_t>(**axes);
    return compute(t->size(), [&] { return Op(*t, view, keepdims == 1); });
  });
}

// Class indices from a one-dimensional int64 array (any object with a C-contiguous buffer of
// 8-byte integers), copied.
std::optional<std::vector<std::int64_t>> indices_arg(PyObject* obj) {
  Py_buffer view;
  // PyBUF_FORMAT asks for the format string; a buffer that cannot be given C-contiguous fails here
  // with its own error.
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return std::nullopt;
  // A missing format is treated as unsigned bytes, which then fails the check below.
  std::string format = view.format ? view.format : "B";
  // Only the last format character is tested, so byte-order prefixes such as '<q' pass. 'l' is
  // accepted only together with the 8-byte itemsize check.
  bool ok = view.itemsize == 8 && view.ndim == 1 && !format.empty() &&
            (format.back() == 'q' || format.back() == 'l');
  std::vector<std::int64_t> out;
  if (ok) {
    const auto* p = static_cast<const std::int64_t*>(view.buf);
    // len counts bytes, so 24 bytes give 3 indices. The elements are copied out before the buffer
    // is released.
    out.assign(p, p + view.len / 8);
  }
  // The buffer is released on both paths before any error is raised.
  PyBuffer_Release(&view);
  if (!ok) {
    PyErr_SetString(PyExc_TypeError, "expected a one-dimensional array of int64 class indices");
    return std::nullopt;
  }
  return out;
}

PyObject* neg_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary<functional::neg>("neg", args, nargs, kwnames);
}

PyObject* exp_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary<functional::exp>("exp", args, nargs, kwnames);
}

PyObject* log_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary<functional::log>("log", args, nargs, kwnames);
}

PyObject* sigmoid_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary<functional::sigmoid>("sigmoid", args, nargs, kwnames);
}

PyObject* tanh_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary<functional::tanh>("tanh", args, nargs, kwnames);
}

PyObject* relu_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary<functional::relu>("relu", args, nargs, kwnames);
}

PyObject* sum_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<functional::sum>("sum", args, nargs, kwnames);
}

PyObject* mean_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<functional::mean>("mean", args, nargs, kwnames);
}

PyObject* sum_to_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"t", "shape"};
    PyObject* argv[2];
    if (!bind({"sum_to", params, 2, false}, args, nargs, kwnames, argv)) return nullptr;
    const Tensor* t = tensor_arg("sum_to", "t", argv[0]);
    if (!t) return nullptr;
    // to_shape sets its own error on failure, and note_parameter then ties it to shape.
    std::optional<Shape> shape = to_shape(argv[1]);
    if (!shape) {
      note_parameter("shape");
      return nullptr;
    }
    return compute(t->size(), [&] { return functional::sum_to(*t, *shape); });
  });
}

PyObject* linear_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"x", "w", "b"};
    PyObject* argv[3];
    // b may be left out: argv[2] is null when it is unbound, and both null and None pass no bias.
    if (!bind({"linear", params, 2, false}, args, nargs, kwnames, argv)) return nullptr;
    const Tensor* x = tensor_arg("linear", "x", argv[0]);
    if (!x) return nullptr;
    const Tensor* w = tensor_arg("linear", "w", argv[1]);
    if (!w) return nullptr;
    const Tensor* b = nullptr;
    if (argv[2] && argv[2] != Py_None && !(b = tensor_arg("linear", "b", argv[2]))) return nullptr;
    // The work estimate is input elements times output features, the last extent of w, or 1 for a
    // scalar w. For example, x with 64 elements and w of shape [16, 10] give 640.
    std::size_t out = w->shape().empty() ? 1 : w->shape().back();
    std::size_t work = x->size() * out;
    return compute(work, [&] { return functional::linear(*x, *w, b); });
  });
}

PyObject* log_softmax_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"t", "axis"};
    PyObject* argv[2];
    if (!bind({"log_softmax", params, 2, false}, args, nargs, kwnames, argv)) return nullptr;
    const Tensor* t = tensor_arg("log_softmax", "t", argv[0]);
    if (!t) return nullptr;
    // -1 is a legitimate axis, so a failed conversion is told apart only by the set error.
    long long axis = PyLong_AsLongLong(argv[1]);
    if (axis == -1 && PyErr_Occurred()) {
      note_parameter("axis");
      return nullptr;
    }
    return compute(t->size(), [&] { return functional::log_softmax(*t, axis); });
  });
}

PyObject* cross_entropy_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"logits", "target"};
    PyObject* argv[2];
    if (!bind({"cross_entropy", params, 2, false}, args, nargs, kwnames, argv)) return nullptr;
    const Tensor* logits = tensor_arg("cross_entropy", "logits", argv[0]);
    if (!logits) return nullptr;
    auto target = indices_arg(argv[1]);
    if (!target) {
      note_parameter("target");
      return nullptr;
    }
    // target is a copy taken from the buffer and is moved into the engine call, so the caller's
    // array is not touched.
    return compute(logits->size(),
                   [&] { return functional::cross_entropy(*logits, std::move(*target)); });
  });
}

PyObject* mse_loss_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"pred", "target"};
    PyObject* argv[2];
    if (!bind({"mse_loss", params, 2, false}, args, nargs, kwnames, argv)) return nullptr;
    const Tensor* pred = tensor_arg("mse_loss", "pred", argv[0]);
    if (!pred) return nullptr;
    const Tensor* target = tensor_arg("mse_loss", "target", argv[1]);
    if (!target) return nullptr;
    return compute(pred->size(), [&] { return functional::mse_loss(*pred, *target); });
  });
}

PyObject* cast_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"t", "dtype"};
    PyObject* argv[2];
    if (!bind({"cast", params, 2, false}, args, nargs, kwnames, argv)) return nullptr;
    const Tensor* t = tensor_arg("cast", "t", argv[0]);
    if (!t) return nullptr;
    if (!PyUnicode_Check(argv[1])) {
      PyErr_Format(PyExc_TypeError, "cast(): 'dtype' must be an element type name, not %s",
                   Py_TYPE(argv[1])->tp_name);
      return nullptr;
    }
    const ElementTypeName* entry = nullptr;
    // The loop does not stop at the first match, so if two entries shared a name the last one
    // would win.
    for (const ElementTypeName& e : element_type_names)
      if (PyUnicode_CompareWithASCIIString(argv[1], e.name) == 0) entry = &e;
    if (!entry) {
      PyErr_Format(PyExc_ValueError,
                   "cast(): 'dtype' '%U' is not an element type name; expected one of "
                   "'float32', 'f32', 'float16', 'f16', 'bfloat16', 'bf16'",
                   argv[1]);
      return nullptr;
    }
    return compute(t->size(), [&] { return functional::cast(*t, entry->dtype); });
  });
}

// The package re-exports the fatal-error class for `except`; the module keeps `Tensor` as its
// only public name and hands the class out through this private function.
PyObject* get_fatal_error_class(PyObject*, PyObject*) {
  // fatal_error_class returns a borrowed reference, so a new one is made for the caller. On
  // failure, the Python error it set passes through.
  PyObject* cls = fatal_error_class();
  return cls ? Py_NewRef(cls) : nullptr;
}

// A fast-call function as the table's function pointer type.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fastcall() {
  // The round trip through a generic function pointer avoids a direct cast between incompatible
  // function types. The METH_FASTCALL | METH_KEYWORDS flags in the table make CPython call it with
  // its real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace

// Each name starts with an underscore for the Python module to wrap. The all-null entry ends the
// table, as CPython requires.
PyMethodDef module_functions[] = {
    {"_fatal_error_class", get_fatal_error_class, METH_NOARGS, nullptr},
    {"_neg", fastcall<neg_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_exp", fastcall<exp_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_log", fastcall<log_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_sigmoid", fastcall<sigmoid_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_tanh", fastcall<tanh_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_relu", fastcall<relu_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_sum", fastcall<sum_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_mean", fastcall<mean_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_sum_to", fastcall<sum_to_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_linear", fastcall<linear_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_log_softmax", fastcall<log_softmax_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_cross_entropy", fastcall<cross_entropy_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_mse_loss", fastcall<mse_loss_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_cast", fastcall<cast_function>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zevra::python
