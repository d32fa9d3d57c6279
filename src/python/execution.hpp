// The worker's Python hooks: running one task (executor), turning a held value into bytes
// (serializer) and back (deserializer); `WireBytes`, the read-only buffer over shared bytes
// on which received arrays are rebuilt without a copy.
#pragma once

#include <Python.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/payload.hpp"
#include "python/binding.hpp"
#include "python/serialization.hpp"
#include "worker/hooks.hpp"

namespace velmor::execution {

using velmor_worker::DependencyValues;
using velmor_worker::TaskFailure;

// The executor hook. Never fails otherwise than with the failure outcome.
velmor_worker::TaskOutcome execute_python_task(const velmor_core::RunSpec& run_spec, const DependencyValues& data,
                                               uint64_t trace_id, uint64_t span_id,
                                               const velmor_core::TaskKey& key);

// The serializer hook; `context` names what is serialized in failure texts ("task result",
// "scatter data"). With `cause`, a failure also keeps there the Python exception that made the
// value unpicklable (the interpreter lock must be held when `cause` is released).
velmor_worker::SerializeResult serialize_python_value_with_context(const velmor_core::TaskKey& key,
                                                                   const velmor_core::DataValue& value,
                                                                   std::string_view context, PyRef* cause = nullptr);

// The deserializer hook: an array header gives an array without the interpreter; anything
// else is unpickled, and an unreadable pickle becomes raw bytes after an error event.
// Refuses only once the interpreter is shutting down.
velmor_worker::DeserializeResult deserialize_python_value(const velmor_core::SerializedValue& value);

// The three hooks as the worker host installs them.
velmor_worker::WorkerHooks python_worker_hooks();

// `obj` with every dependency placeholder reachable through exact lists, tuples and dicts
// replaced by its value in `data` (a container with none inside is the object itself, any other
// a new one); or the failure text.
velmor_base::Result<PyRef, std::string> resolve_futures(PyObject* obj, const DependencyValues& data);

// The Python object of an array value: the owner itself when Python holds the data, else a
// numpy array over a WireBytes of the shared bytes (read-only unless lent), or a copy of them.
// Null with the error set.
PyRef array_to_pyobject(const velmor_core::ArrayMeta& meta, CallerCopy caller = CallerCopy::Share);

// The failure pair of a message: a pickled RuntimeError (or the text) and the text.
TaskFailure serialize_error_msg(std::string_view text);

// A new WireBytes exposing `bytes`; null with the error set.
PyRef make_wire_bytes(velmor_core::SharedBytes bytes, bool writable = false);
// Whether the memory `obj` exports may still be written by anyone: false only when every
// array and view down its chain of bases is read-only and the chain ends in memory nothing
// can write (a bytes object, a read-only velmor buffer, or a read-only array owning its data).
// Never fails (an error reads as "may change").
bool memory_may_change(PyObject* obj);

// The type's qualified name, ": " and str() of a Python exception.
std::string error_display(PyObject* exc);
// The display text of the pending Python error, which is cleared.
std::string take_error_display();

// Executor-thread identity: SipHash-1-3 (zero keys) of the thread's identity number.
uint64_t current_thread_hash();

// Whether this thread is running a task's function for a worker of this process. A task that
// waits for other tasks of the cluster would hold its thread while they wait for one: a blocking
// `get` called from a task runs its graph in the calling thread instead.
bool in_task();
// Adds `_in_task` (in_task from Python) to the module.
int add_execution_functions(PyObject* module);

// The number of functions cached by this thread's executor function cache (for tests).
size_t thread_func_cache_size();

// The lock under which every task function and argument pickle is unpickled.
std::mutex& unpickle_lock();

}  // namespace velmor::execution
