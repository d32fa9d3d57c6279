// The `velmor.Future` class object, created once per process on first use. Graph lowering
// only needs its identity and the `key` attribute of its instances.
#pragma once

#include <Python.h>

namespace velmor {

// Borrowed reference to the class; null with the error set when it cannot be made.
PyObject* future_class();

}  // namespace velmor
