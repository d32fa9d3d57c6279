// Pickling of task functions, arguments and values; the by-value function-pickle cache;
// the run-spec blob; rebuilding values and task exceptions from bytes.
//
// Everything here runs with the interpreter lock held. Functions returning a PyRef give
// null with the Python error set on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/payload.hpp"
#include "python/binding.hpp"

namespace velmor::execution {
// How a value's bytes reach the caller's objects. `Share`: read-only views, for values a task
// receives (several holders may share one received value). `Lend`: writable views, for a
// caller who alone holds the bytes. `Copy`: writable copies, where the bytes are shared.
enum class CallerCopy { Share, Lend, Copy };

}  // namespace velmor::execution

namespace velmor::serialization {

// The thread's `pickle.dumps` / `cloudpickle.dumps`, imported on first use and kept for
// the thread's life; an import failure is returned and retried next time.
PyRef pickle_dumps();
// Drops this thread's own references to the pickling callables (through release_ref): run as
// the thread ends.
void release_thread_references();
PyRef cloudpickle_dumps();

// Plain pickle, or cloudpickle when plain pickling fails (the cloudpickle error is kept).
PyRef dumps_value(PyObject* value);

// Rebuilds a value from its header and out-of-band buffers, which arrays are rebuilt over
// without a copy (`caller` says how: execution.hpp); falls back to the header alone, then to
// cloudpickle.
PyRef loads_value(const velmor_core::SerializedValue& value,
                  execution::CallerCopy caller = execution::CallerCopy::Share);

// Identity of a by-value function pickle: its code, closure, defaults, kwdefaults and a
// digest of the closure cells' contents and the globals its code reads.
struct FuncCacheKey {
  uintptr_t code = 0;
  uintptr_t closure = 0;
  uintptr_t defaults = 0;
  uintptr_t kwdefaults = 0;
  uint64_t digest = 0;
  friend bool operator==(const FuncCacheKey&, const FuncCacheKey&) = default;
};

enum class KeyOutcome { Key, NotCacheable, Error };

// The key of a plain Python function; `held` (when given) receives a strong reference to
// every object whose identity went into the key. Error: a Python error is set.
KeyOutcome func_cache_key(PyObject* func, FuncCacheKey& key, std::vector<PyRef>* held);

enum class MainReference { No, Yes, Undecodable };

// Whether a pickle names a global of the module __main__ (GLOBAL, INST or STACK_GLOBAL with
// that module, or an extension code registered for one), read from its opcodes: the text
// "__main__" as data is no reference. Undecodable: not a well-formed pickle.
MainReference pickle_names_main(std::span<const uint8_t> pickle);

// Pickles a callable by reference when plain pickle can and the pickle names no global of
// __main__, else by value with cloudpickle. Returns (bytes, by_value) or nullopt; where
// cloudpickle is missing, the error says what it was needed for.
std::optional<std::pair<PyRef, bool>> dumps_func_by_value(PyObject* func);

// A task's arguments: by value (as dumps_func_by_value) wherever their plain pickle names a
// global of __main__: a script's own functions and classes, which a worker process lacks.
PyRef dumps_args(PyObject* args);

// The pickle of a task function, from the process-wide cache when an equal by-value
// pickle is held there. nullopt with the Python error set.
std::optional<velmor_core::SharedBytes> get_or_serialize_func(PyObject* func);

// Number of entries in the process-wide function-pickle cache (for tests and metrics).
size_t func_cache_size();
inline constexpr size_t kFuncCacheCapacity = 256;
inline constexpr size_t kFuncCacheMaxPickle = 65536;

// u32 little-endian length of the function pickle, the function pickle, the arguments.
velmor_core::RunSpec encode_run_spec(std::span<const uint8_t> func, std::span<const uint8_t> args);

// The exception a task failure carries: the unpickled exception when the bytes are a
// pickle (first byte 0x80) that yields one, else a RuntimeError of the bytes as text.
// Never fails.
PyRef loads_exception(std::span<const uint8_t> bytes);

}  // namespace velmor::serialization

namespace velmor::execution {
// `dask.sizeof.sizeof`, else `sys.getsizeof`, else 0. Never fails.
int64_t get_sizeof(PyObject* value);
void release_sizeof_for_thread();
}  // namespace velmor::execution
