// Module initialisation: the single exported entry point and the one execution step.
#include <Python.h>

#include "base/log.hpp"
#include "core/pyref.hpp"
#include "python/binding.hpp"
#include "python/client.hpp"
#include "python/future.hpp"
#include "python/ordering.hpp"
#include "python/tracing.hpp"
#include "worker/malloc_trim.hpp"

namespace velmor {
namespace {

// Values outside this layer (zero-copy buffers, Python-held arrays) count their Python
// references through these, from any thread.
void core_incref(void* obj) {
  GilAcquire lock;
  Py_INCREF(static_cast<PyObject*>(obj));
}
void core_decref(void* obj) { release_ref(static_cast<PyObject*>(obj)); }
void core_decref_now(void* const* objs, size_t n) {
  GilAcquire lock;
  for (size_t i = 0; i < n; ++i) Py_DECREF(static_cast<PyObject*>(objs[i]));
}

int exec_steps(PyObject* module) {
  // The import-time console output is installed at most once per process, so a second
  // import (another interpreter, a reload) neither prints twice nor fails.
  if (auto installed = velmor_base::log::install_import_console(); !installed.ok()) {
    raise(PyErrorKind::Runtime, installed.error());
    return -1;
  }
  velmor_worker::configure_malloc_trim_threshold();
  velmor_core::install_py_ref_ops({&core_incref, &core_decref, &core_decref_now});
  if (PyModule_AddObjectRef(module, "DEBUG_MODE", Py_False) < 0) return -1;
  if (PyModule_AddStringConstant(module, "INNER_MTLS_SNI", "velmor-ws-mtls") < 0) return -1;
  if (velmor_add_client_class(module) < 0) return -1;
  if (velmor_add_future_class(module) < 0) return -1;
  PyObject* cancelled = cancelled_error_type();
  if (cancelled == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "CancelledError", cancelled) < 0) return -1;
  // Functions in table order; those of later work join at their places.
  if (velmor_add_tracing_functions(module) < 0) return -1;
  if (velmor_add_record_event_function(module) < 0) return -1;
  if (velmor_add_validation_and_tls_functions(module) < 0) return -1;
  if (velmor_add_ordering_functions(module) < 0) return -1;
  if (velmor_add_funcname_function(module) < 0) return -1;
  if (velmor_add_wait_functions(module) < 0) return -1;
  return 0;
}

int velmor_exec(PyObject* module) {
  GilEntry mark;
  return call_from_python(-1, [&] { return exec_steps(module); });
}

PyModuleDef_Slot velmor_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(velmor_exec)},
    {0, nullptr},
};

PyModuleDef velmor_def = {
    PyModuleDef_HEAD_INIT, "velmor", "", 0, nullptr, velmor_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmor

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmor() {
  return PyModuleDef_Init(&velmor::velmor_def);
}
