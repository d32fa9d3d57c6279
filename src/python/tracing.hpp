// Module functions for the process-wide diagnostics: the span recorder, the metric counters,
// the scheduler's validation switch, self-signed TLS material, and the naming of callables.
#pragma once

#include <Python.h>

#include "python/binding.hpp"

namespace velmor {

// Each adds its group of functions in table order; -1 with an exception set on failure.
// `get_metrics` through `new_span_id`:
int velmor_add_tracing_functions(PyObject* module);
// `enable_validation` and `generate_tls_material`:
int velmor_add_validation_and_tls_functions(PyObject* module);
// `funcname`:
int velmor_add_funcname_function(PyObject* module);

// The name of a callable, as `funcname` gives it: the `__name__` of its `func` attribute (a
// `functools.partial`), else its own `__name__`, else its `str()`, else "func"; "<lambda>"
// becomes "lambda". Attribute errors are swallowed; null only when the text cannot be made.
PyRef funcname_of(PyObject* func);

}  // namespace velmor
