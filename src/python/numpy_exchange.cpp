#include "python/numpy_exchange.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <numpy/arrayobject.h>

#include "engine/exchange.hpp"
#include "python/python.hpp"

namespace zevra::python {

namespace {

std::atomic<PyObject*> numpy_slot{nullptr};
std::atomic<PyObject*> bfloat16_slot{nullptr};

// The dtype NumPy resolves for "bfloat16" (borrowed), or nullptr, error cleared, when no
// package has registered one. A failed lookup is not kept: the package may be imported later.
PyArray_Descr* bfloat16_descr() {
  PyObject* descr = cached(bfloat16_slot, []() -> PyObject* {
    Ref name(PyUnicode_FromString("bfloat16"));
    PyArray_Descr* d = nullptr;
    if (!name || !PyArray_DescrConverter(name.get(), &d)) return nullptr;
    return reinterpret_cast<PyObject*>(d);
  });
  if (!descr) PyErr_Clear();
  return reinterpret_cast<PyArray_Descr*>(descr);
}

// A new reference to the NumPy dtype of an element type, or nullptr (no error set) for a BF16
// that NumPy does not know.
PyArray_Descr* descr_of(DType dtype) {
  // NumPy's own type numbers, in DType order; BF16 has none.
  constexpr int numpy_types[] = {NPY_FLOAT16, -1, NPY_FLOAT32, NPY_BOOL};
  if (dtype != DType::BF16) return PyArray_DescrFromType(numpy_types[int(dtype)]);
  PyArray_Descr* d = bfloat16_descr();
  Py_XINCREF(d);
  return d;
}

// Whether an array of dtype `given` holds elements of dtype `wanted` (a new reference or
// nullptr). NumPy hands out one dtype object per built-in type, so most checks end at the
// pointers; the full comparison costs more than copying a small array.
bool same_type(PyArray_Descr* given, PyObject* wanted) {
  auto* w = reinterpret_cast<PyArray_Descr*>(wanted);
  return w != nullptr && (given == w || PyArray_EquivTypes(given, w));
}

std::string type_name(PyObject* obj) {
  return Py_TYPE(obj)->tp_name;
}

}  // namespace

bool import_numpy_api() {
  return PyArray_ImportNumPyAPI() == 0;
}

PyObject* numpy_module() {
  return cached(numpy_slot, [] { return PyImport_ImportModule("numpy"); });
}

bool is_numpy_bool(PyObject* obj) {
  return PyArray_IsScalar(obj, Bool);
}

std::optional<CpuStorage> from_numpy(PyObject* obj, const ElementTypeName& entry) {
  if (!PyArray_Check(obj)) {
    raise(Error{ErrorKind::TypeError, "Expected a numpy.ndarray, got " + type_name(obj)});
    return std::nullopt;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  int nd = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  Shape shape(dims, dims + nd);

  DType dtype = entry.dtype;
  Ref expected(reinterpret_cast<PyObject*>(descr_of(dtype)));
  if (!same_type(PyArray_DESCR(array), expected.get())) {
    Ref got(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    const char* got_name = got ? PyUnicode_AsUTF8(got.get()) : nullptr;
    if (!got_name) return std::nullopt;
    raise(Error{ErrorKind::TypeError, "Expected a numpy.ndarray of dtype " +
                                          std::string(entry.numpy_name) +
                                          ", got an array of dtype " + got_name});
    return std::nullopt;
  }

  std::size_t width = dtype_width(dtype);
  std::size_t work = element_count(shape);
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    if (!PyArray_ISALIGNED(array)) {
      raise(Error{ErrorKind::TypeError, "The given array is not contiguous or is misaligned."});
      return std::nullopt;
    }
    const void* data = PyArray_DATA(array);
    return run_sized(work, [&] { return storage_from_block(dtype, data, std::move(shape)); });
  }
  // Any other layout is read element by element in row-major order, which needs strides in
  // whole, aligned elements; NumPy first lays out anything else (views of packed records).
  const npy_intp* byte_strides = PyArray_STRIDES(array);
  Strides strides(std::size_t(nd), 0);
  bool whole = PyArray_ISALIGNED(array);
  for (int i = 0; i < nd; ++i) {
    whole = whole && byte_strides[i] % npy_intp(width) == 0;
    strides[std::size_t(i)] = byte_strides[i] / npy_intp(width);
  }
  if (!whole) {
    Ref copy(PyArray_NewCopy(array, NPY_CORDER));
    if (!copy) return std::nullopt;
    const void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get()));
    return run_sized(work, [&] { return storage_from_block(dtype, data, std::move(shape)); });
  }
  const void* data = PyArray_DATA(array);
  return run_sized(work,
                   [&] { return storage_from_strided(dtype, data, std::move(shape), strides); });
}

bool casts_directly(PyObject* data, DType dtype) {
  return PyArray_CheckExact(data) && (dtype != DType::BF16 || bfloat16_descr());
}

std::optional<CpuStorage> cast_from_numpy(PyObject* data, DType dtype) {
  auto* source = reinterpret_cast<PyArrayObject*>(data);
  // A same-type array goes through the engine's copies, without the interpreter's lock: a
  // transposed one in tiles (NumPy's copy would go element by element), a large contiguous one
  // streamed to memory. NumPy copies a misaligned contiguous one.
  if (!PyArray_IS_C_CONTIGUOUS(source) || PyArray_ISALIGNED(source)) {
    Ref descr(reinterpret_cast<PyObject*>(descr_of(dtype)));
    if (same_type(PyArray_DESCR(source), descr.get()))
      return from_numpy(data,
                        *std::ranges::find(element_type_names, dtype, &ElementTypeName::dtype));
  }
  int nd = PyArray_NDIM(source);
  npy_intp* dims = PyArray_DIMS(source);
  auto [storage, elements] = storage_to_fill(dtype, Shape(dims, dims + nd));
  // A view of the new elements that lives only for this copy.
  Ref view(PyArray_NewFromDescr(&PyArray_Type, descr_of(dtype), nd, dims, nullptr, elements,
                                NPY_ARRAY_CARRAY, nullptr));
  if (!view || PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(view.get()), source) < 0)
    return std::nullopt;
  view.reset();
  if (dtype == DType::Bool)
    run_sized(storage.size(), [&] { normalise_bools(elements, storage.size()); });
  return std::move(storage);
}

PyObject* to_numpy(const CpuStorage& storage) {
  DType dtype = storage.dtype();
  const Shape& shape = storage.shape();
  ExportLayout layout = export_layout(storage);
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  std::vector<npy_intp> strides;
  if (layout != ExportLayout::RowMajorCopy)
    for (std::ptrdiff_t s : storage.strides())
      strides.push_back(npy_intp(s) * npy_intp(dtype_width(dtype)));
  PyArray_Descr* descr = descr_of(dtype);
  if (!descr)
    fatal(
        "A package providing a `bfloat16` data type for NumPy is required to hand out bf16 "
        "tensors (for example ml_dtypes).");
  // Steals the reference to descr, also on failure.
  Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, int(dims.size()), dims.data(),
                                 strides.empty() ? nullptr : strides.data(), nullptr, 0, nullptr));
  if (!array) return nullptr;
  // NumPy lays out an array without elements that it allocates itself with zero strides.
  if (storage.size() == 0)
    std::copy(strides.begin(), strides.end(),
              PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(array.get())));
  void* dst = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
  run_sized(storage.size(), [&] { export_elements(storage, layout, dst); });
  return array.release();
}

}  // namespace zevra::python
