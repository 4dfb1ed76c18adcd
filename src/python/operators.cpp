// The operator slots and the explicit comparison methods.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "python/binder.hpp"
#include "python/python.hpp"
#include "python/slots.hpp"
#include "python/tensor_object.hpp"

namespace zevra::python {

namespace {

using TensorOp = Result<Tensor> (*)(const Tensor&, const Tensor&);
using ScalarOp = Result<Tensor> (*)(const Tensor&, float);

// The right-hand operand of the arithmetic and comparison operators.
struct ScalarOrTensor {
  // The double keeps the full Python value; it is narrowed to single precision only when a scalar
  // kernel is about to run.
  std::variant<PyObject*, double> value;  // a borrowed Tensor object, or a number
};

// Python's float conversion, or nothing (its error discarded): the slot then declines.
std::optional<double> number(PyObject* obj) {
  // An exact float is read directly, which skips the conversion call and its error check.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double x = PyFloat_AsDouble(obj);
  // -1.0 is also a legitimate result, so only a pending error marks failure. For example,
  // float(-1) gives -1.0 with no error and is returned.
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

// A tensor is tested first; any other object goes through Python's float conversion. Nothing is
// returned when neither applies, and the caller then declines with NotImplemented.
std::optional<ScalarOrTensor> extract(PyObject* obj) {
  if (is_tensor(obj)) return ScalarOrTensor{obj};  // a tensor is never read as a number
  if (std::optional<double> x = number(obj)) return ScalarOrTensor{*x};
  return std::nullopt;
}

// The number of broadcast result elements, used only to decide whether run_sized detaches.
std::size_t elementwise_work(const Tensor& a, const Tensor& b) {
  return broadcast_work(a.shape(), b.shape());
}

// Multiply-adds of a batched product [..., m, k] @ [..., k, n], roughly.
std::size_t matmul_work(const Tensor& a, const Tensor& b) {
  const Shape& sa = a.shape();
  const Shape& sb = b.shape();
  // A 1-d left operand counts as one row and a 0-d right operand as one column. Example: [8, 32,
  // 64] @ [64, 16] gives m 32 and n 16, so left is 16384*16 = 262144 and right is 1024*32 = 32768,
  // making the work 262144.
  std::size_t m = sa.size() >= 2 ? sa[sa.size() - 2] : 1;
  std::size_t n = sb.empty() ? 1 : sb.back();
  std::size_t left, right;
  // If either product overflows, the estimate saturates to SIZE_MAX, which always detaches.
  if (__builtin_mul_overflow(a.size(), n, &left) || __builtin_mul_overflow(b.size(), m, &right))
    return SIZE_MAX;
  return std::max(left, right);
}

PyObject* tensor_tensor(TensorOp op, PyObject* left, PyObject* right, std::size_t work) {
  const Tensor& a = record(left);
  const Tensor& b = record(right);
  // The result object is allocated before op runs. op may run detached, so it works only on the
  // Tensor records, never on Python objects.
  return produce([&] { return run_sized(work, [&] { return op(a, b); }); });
}

PyObject* tensor_scalar(ScalarOp op, PyObject* tensor, double x) {
  const Tensor& t = record(tensor);
  // The number is narrowed once, before any detaching, so the kernel receives a float.
  float s = to_single(x);
  return produce([&] { return run_sized(t.size(), [&] { return op(t, s); }); });
}

// + - * /: a tensor or a number on the right; with `reflected`, also a number on the left.
template <TensorOp op, ScalarOp scalar_op, bool reflected>
PyObject* number_operator(PyObject* left, PyObject* right) {
  return guarded([&]() -> PyObject* {
    // Python calls the slot with the tensor on either side. A tensor on the left is tried first,
    // so both t + u and t + 2 take this path.
    if (is_tensor(left)) {
      if (std::optional<ScalarOrTensor> r = extract(right)) {
        if (auto* t = std::get_if<PyObject*>(&r->value))
          return tensor_tensor(op, left, *t, elementwise_work(record(left), record(*t)));
        return tensor_scalar(scalar_op, left, std::get<double>(r->value));
      }
    }
    // Only + and * pass reflected, because they commute: 2 + t runs as t + 2. For - and /, a
    // number on the left is declined.
    if (reflected && is_tensor(right))
      if (std::optional<double> x = number(left)) return tensor_scalar(scalar_op, right, *x);
    // Declining lets Python try the other operand's reflected method.
    Py_RETURN_NOTIMPLEMENTED;
  });
}

// & | ^ @: tensors on both sides only.
template <TensorOp op, bool is_matmul = false>
PyObject* tensor_operator(PyObject* left, PyObject* right) {
  return guarded([&]() -> PyObject* {
    // A number on either side is declined, so t & 1 and t @ 2 do not reach a kernel.
    if (!is_tensor(left) || !is_tensor(right)) Py_RETURN_NOTIMPLEMENTED;
    // Matmul estimates multiply-adds, while the logical operators count broadcast elements.
    std::size_t work = is_matmul ? matmul_work(record(left), record(right))
                                 : elementwise_work(record(left), record(right));
    return tensor_tensor(op, left, right, work);
  });
}

struct Comparison {
  TensorOp tensor_op;
  ScalarOp scalar_op;
};

Comparison comparison(int op) {
  switch (op) {
    case Py_LT:
      return {lt, scalar_lt};
    case Py_LE:
      return {le, scalar_le};
    case Py_EQ:
      return {eq, scalar_eq};
    case Py_NE:
      return {ne, scalar_ne};
    case Py_GT:
      return {gt, scalar_gt};
    case Py_GE:
      return {ge, scalar_ge};
  }
  // Python passes only the six codes handled above, so any other value is treated as a fatal
  // error.
  fatal("invalid compareop");
}

// A comparison method: `other` converted to single precision, the note on failure.
PyObject* compare_method(ScalarOp op, const char* name, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* params[] = {"other"};
    PyObject* other;
    if (!bind({name, params, 1, true}, args, nargs, kwnames, {&other, 1})) return nullptr;
    // Unlike the operator slots, a value that cannot be converted is an error here rather than
    // NotImplemented; note_parameter names the parameter and nullptr is returned.
    std::optional<float> s = to_scalar(other);
    if (!s) {
      note_parameter("other");
      return nullptr;
    }
    const Tensor& t = record(self);
    return produce([&] { return run_sized(t.size(), [&] { return op(t, *s); }); });
  });
}

}  // namespace

// ~t maps to logical_not, with one unit of work per element.
PyObject* tensor_invert(PyObject* self) {
  return guarded([&] {
    const Tensor& t = record(self);
    return produce([&] { return run_sized(t.size(), [&] { return logical_not(t); }); });
  });
}

PyObject* tensor_add(PyObject* l, PyObject* r) {
  return number_operator<add, scalar_add, true>(l, r);
}
PyObject* tensor_subtract(PyObject* l, PyObject* r) {
  return number_operator<sub, scalar_sub, false>(l, r);
}
PyObject* tensor_multiply(PyObject* l, PyObject* r) {
  return number_operator<mul, scalar_mul, true>(l, r);
}
// A number divided by a tensor has no operation of its own, so it is declined like x - t.
PyObject* tensor_true_divide(PyObject* l, PyObject* r) {
  return number_operator<div, scalar_div, false>(l, r);
}
PyObject* tensor_and(PyObject* l, PyObject* r) {
  return tensor_operator<logical_and>(l, r);
}
PyObject* tensor_or(PyObject* l, PyObject* r) {
  return tensor_operator<logical_or>(l, r);
}
PyObject* tensor_xor(PyObject* l, PyObject* r) {
  return tensor_operator<logical_xor>(l, r);
}
PyObject* tensor_matmul(PyObject* l, PyObject* r) {
  return tensor_operator<matmul, true>(l, r);
}

PyObject* tensor_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    std::optional<ScalarOrTensor> r = extract(other);
    // A value that is neither a tensor nor a number gives NotImplemented. For == and !=, Python
    // then falls back to an identity comparison.
    if (!r) Py_RETURN_NOTIMPLEMENTED;
    Comparison c = comparison(op);
    if (auto* t = std::get_if<PyObject*>(&r->value))
      return tensor_tensor(c.tensor_op, self, *t, elementwise_work(record(self), record(*t)));
    return tensor_scalar(c.scalar_op, self, std::get<double>(r->value));
  });
}

PyObject* tensor_req(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // x == t holds where t == x, so __req__ runs scalar_eq.
  return compare_method(scalar_eq, "Tensor.__req__", self, args, nargs, kwnames);
}
PyObject* tensor_rlt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // x < t holds where t > x, so __rlt__ runs scalar_gt.
  return compare_method(scalar_gt, "Tensor.__rlt__", self, args, nargs, kwnames);
}
PyObject* tensor_rgt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // x > t holds where t < x, so __rgt__ runs scalar_lt.
  return compare_method(scalar_lt, "Tensor.__rgt__", self, args, nargs, kwnames);
}

}  // namespace zevra::python
