// Module initialisation: the single exported entry point and the one execution step.
#include <Python.h>

#include <pthread.h>

#include <atomic>

#include "base/log.hpp"
#include "comm/inproc.hpp"
#include "core/pyref.hpp"
#include "python/binding.hpp"
#include "python/classic_graph.hpp"
#include "python/client.hpp"
#include "python/execution.hpp"
#include "python/future.hpp"
#include "python/host_threads.hpp"
#include "python/ordering.hpp"
#include "python/ref_drain.hpp"
#include "python/scheduler.hpp"
#include "python/tracing.hpp"
#include "python/worker.hpp"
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
  // Taking the lock would end this thread inside a noexcept caller, which aborts the process.
  if (!gil::lock_reachable()) {
    for (size_t i = 0; i < n; ++i) release_ref(static_cast<PyObject*>(objs[i]));
    return;
  }
  GilAcquire lock;
  for (size_t i = 0; i < n; ++i) release_ref(static_cast<PyObject*>(objs[i]));
}

// Runs at interpreter exit, before finalisation: no host thread may touch Python after it.
// Stops every host and joins it (clients, network workers, schedulers, in-process workers)
// with the interpreter lock released, so threads finishing Python work can take it.
PyObject* join_hosts_at_exit(PyObject*, PyObject*) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, []() -> PyObject* {
    gil::mark_interpreter_exiting();
    {
      GilRelease unlocked;
      hosts::join_all();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef join_hosts_def = {"_join_hosts_at_exit", &join_hosts_at_exit, METH_NOARGS, nullptr};

// In a forked child, inside fork(): only the forking thread exists. The parent's host threads
// and drain are forgotten, and the locks other threads may have held at the fork made anew.
void forget_parent_threads_in_child() {
  hosts::forget_in_child();
  ref_drain::forget_in_child();
  gil::reset_deferred_in_child();
  velmor_comm::forget_ledgers_in_child();
}

// In a forked child once the interpreter runs again (os.register_at_fork): the child's drain.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  GilEntry mark;
  (void)ref_drain::restart_in_child();
  Py_RETURN_NONE;
}

PyMethodDef after_fork_def = {"_after_fork_in_child", &after_fork_in_child, METH_NOARGS, nullptr};

PyObject* pause_drain_at_exit(PyObject*, PyObject*) {
  GilEntry mark;
  ref_drain::pause_for_exit();
  Py_RETURN_NONE;
}

PyMethodDef pause_drain_def = {"_pause_drain_at_exit", &pause_drain_at_exit, METH_NOARGS, nullptr};

// threading's exit hooks run when the interpreter begins to exit, before any atexit callback.
int register_drain_pause() {
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire)) return 0;
  PyRef fn = PyRef::steal(PyCFunction_New(&pause_drain_def, nullptr));
  PyRef threading = fn ? PyRef::steal(PyImport_ImportModule("threading")) : PyRef();
  if (!threading) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(threading.get(), "_register_atexit", "O", fn.get()));
  // Too late (the interpreter is exiting already): nothing to pause for.
  if (!done) PyErr_Clear();
  registered.store(true, std::memory_order_release);
  return 0;
}

int register_fork_hooks() {
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire)) return 0;
  if (pthread_atfork(nullptr, nullptr, &forget_parent_threads_in_child) != 0) {
    raise(PyErrorKind::Runtime, "pthread_atfork failed");
    return -1;
  }
  PyRef fn = PyRef::steal(PyCFunction_New(&after_fork_def, nullptr));
  PyRef os = fn ? PyRef::steal(PyImport_ImportModule("os")) : PyRef();
  PyRef reg = os ? PyRef::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : PyRef();
  PyRef kwargs = reg ? PyRef::steal(PyDict_New()) : PyRef();
  PyRef empty = kwargs ? PyRef::steal(PyTuple_New(0)) : PyRef();
  if (!empty || PyDict_SetItemString(kwargs.get(), "after_in_child", fn.get()) < 0) return -1;
  if (!PyRef::steal(PyObject_Call(reg.get(), empty.get(), kwargs.get()))) return -1;
  registered.store(true, std::memory_order_release);
  return 0;
}

// Registered once per process; a function object of its own, not an attribute of the module.
int register_exit_hook() {
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire)) return 0;
  PyRef fn = PyRef::steal(PyCFunction_New(&join_hosts_def, nullptr));
  if (!fn) return -1;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!done) return -1;
  registered.store(true, std::memory_order_release);
  return 0;
}

int add_class(PyObject* module, const char* name, PyObject* type) {
  if (type == nullptr) return -1;
  return PyModule_AddObjectRef(module, name, type);
}

int exec_steps(PyObject* module) {
  // The import-time console output is installed at most once per process, so a second
  // import (another interpreter, a reload) neither prints twice nor fails.
  if (auto installed = velmor_base::log::install_import_console(); !installed.ok()) {
    raise(PyErrorKind::Runtime, installed.error());
    return -1;
  }
  // glibc's allocator is set up for introspection here, on the importing thread, before any
  // worker's thread asks it for figures.
  velmor_worker::sysinfo::init_allocator_introspection();
  velmor_worker::configure_malloc_trim_threshold();
  velmor_core::install_py_ref_ops({&core_incref, &core_decref, &core_decref_now});
  if (PyModule_AddObjectRef(module, "DEBUG_MODE", Py_False) < 0) return -1;
  if (PyModule_AddStringConstant(module, "INNER_MTLS_SNI", "velmor-ws-mtls") < 0) return -1;
  // Classes at their places; the client's classes follow the hosts.
  if (add_class(module, "Scheduler", scheduler_class()) < 0) return -1;
  if (add_class(module, "Worker", worker_class()) < 0) return -1;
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
  if (velmor_add_classic_graph_functions(module) < 0) return -1;
  if (execution::add_execution_functions(module) < 0) return -1;
  if (register_exit_hook() < 0) return -1;
  if (register_fork_hooks() < 0) return -1;
  if (register_drain_pause() < 0) return -1;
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
