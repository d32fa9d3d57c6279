/*
 * Calls Python's collector through the C API as the worker's `gc_collect` hook, stopping at the
 * first step that fails.
 */
#include "python/worker_gc.hpp"

#include "python/binding.hpp"
#include "python/execution.hpp"

namespace velmor {

velmor_base::Result<uint64_t, std::string> python_gc_collect() {
  using velmor_base::Err;
  // Checked before locking: a thread that requests the lock during finalization may hang or be
  // terminated.
  if (gil::interpreter_exiting()) return Err(std::string("the interpreter is shutting down"));
  // Declared before the references, so it is released after they are dropped.
  GilAcquire lock;
  PyRef gc = PyRef::steal(PyImport_ImportModule("gc"));
  if (!gc) return Err(execution::take_error_display());
  PyRef collect = PyRef::steal(PyObject_GetAttrString(gc.get(), "collect"));
  if (!collect) return Err(execution::take_error_display());
  PyRef result = PyRef::steal(PyObject_CallNoArgs(collect.get()));
  if (!result) return Err(execution::take_error_display());
  const unsigned long long n = PyLong_AsUnsignedLongLong(result.get());
  // The all-ones value alone is ambiguous; only a pending exception makes it an error.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Err(execution::take_error_display());
  return static_cast<uint64_t>(n);
}

}  // namespace velmor
