// The private module functions behind zevra.functional (python/zevra/functional.py), listed in
// the module's method table (module.cpp). Arguments arrive normalised by the Python module (axes
// as a tuple of ints or None, shapes as lists, class indices as an int64 array, element types by
// name); the checks of meaning are the tensor front's, whose error values name the function and
// the argument.
#pragma once

#include "python/python.hpp"

namespace zevra::python {

PyObject* functional_neg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_exp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_sigmoid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_tanh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_relu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_sum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_mean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_sum_to(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_log_softmax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_cross_entropy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_mse_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* functional_cast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zevra::python
