// The extension module zevra_core: multi-phase initialisation whose exec step publishes the
// Tensor class.
#include "python/functional.hpp"
#include "python/numpy_exchange.hpp"
#include "python/python.hpp"
#include "python/tensor_object.hpp"

namespace zevra::python {

namespace {

// Appends "Tensor" to the module's __all__, making the list first when there is none.
int add_to_all(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  Ref owned(all);
  if (!PyList_Check(all)) {
    PyErr_Format(PyExc_TypeError, "__all__ must be a list, not %s", Py_TYPE(all)->tp_name);
    return -1;
  }
  Ref name(PyUnicode_FromString("Tensor"));
  if (!name) return -1;
  if (PyList_Append(all, name.get()) < 0) {
    PyErr_Clear();
    fatal("could not append to the module's __all__");
  }
  return 0;
}

int exec(PyObject* module) {
  return guarded(
      [&] {
        if (!import_numpy_api()) return -1;
        PyTypeObject* type = ensure_tensor_type();
        if (!type) return -1;
        if (add_to_all(module) < 0) return -1;
        return PyModule_AddObjectRef(module, "Tensor", reinterpret_cast<PyObject*>(type));
      },
      -1);
}

// The package re-exports the fatal-error class for `except`; the module keeps `Tensor` as its
// only public name and hands the class out through this private function.
PyObject* get_fatal_error_class(PyObject*, PyObject*) {
  PyObject* cls = fatal_error_class();
  return cls ? Py_NewRef(cls) : nullptr;
}

// A fast-call function as the table's function pointer type.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The private functions: the fatal-error class, and those behind zevra.functional.
PyMethodDef functions[] = {
    {"_fatal_error_class", get_fatal_error_class, METH_NOARGS, nullptr},
    {"_neg", fastcall<functional_neg>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_exp", fastcall<functional_exp>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_log", fastcall<functional_log>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_sigmoid", fastcall<functional_sigmoid>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_tanh", fastcall<functional_tanh>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_relu", fastcall<functional_relu>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_sum", fastcall<functional_sum>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_mean", fastcall<functional_mean>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_sum_to", fastcall<functional_sum_to>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_linear", fastcall<functional_linear>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_log_softmax", fastcall<functional_log_softmax>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_cross_entropy", fastcall<functional_cross_entropy>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_mse_loss", fastcall<functional_mse_loss>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_cast", fastcall<functional_cast>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The class and caches are kept per process, not per interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "zevra_core", "", 0, functions, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace zevra::python

PyMODINIT_FUNC PyInit_zevra_core() {
  return PyModuleDef_Init(&zevra::python::definition);
}
