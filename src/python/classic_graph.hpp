// Conversion of classic (tuple-based) Dask graphs into the task records the package's Python
// side submits: the module functions `_classic_records` and `_classic_convert`.
#pragma once

#include <Python.h>

#include "python/binding.hpp"

namespace velmor {

// Adds `_classic_records` and `_classic_convert` to the module.
int velmor_add_classic_graph_functions(PyObject* module);

}  // namespace velmor
