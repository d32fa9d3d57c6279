// The Python class `Worker`: one worker of the cluster on a background thread of its own,
// connected to a Scheduler object of this process or to a scheduler's address.
#pragma once

#include <Python.h>

namespace velmor {

// The class, created once per process (borrowed; null with an exception set on failure).
PyObject* worker_class();

}  // namespace velmor
