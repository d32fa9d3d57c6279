// Registration of the ordering module functions (`dask_order`, `order_structured`).
#pragma once

#include <Python.h>

namespace velmor {

// Adds both functions to the module, in that order; -1 with an exception set on failure.
int velmor_add_ordering_functions(PyObject* module);

}  // namespace velmor
