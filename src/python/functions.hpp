// The module's method table (functions.cpp): its private functions.
#pragma once

#include "python/python.hpp"

namespace zevra::python {

extern PyMethodDef module_functions[];

}  // namespace zevra::python
