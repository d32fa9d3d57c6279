// The three callables through which a worker runs tasks and turns held values into bytes
// and back. The worker knows nothing of Python: the host installs its own hooks in place
// of the defaults (setup.hpp), and the worker calls them from its executor threads, its
// event loop and the blocking pool, possibly from several threads at once. A hook holds
// no per-call state; each attaches to the Python interpreter itself when it needs to, and
// is called without the interpreter lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/keys.hpp"
#include "core/payload.hpp"
#include "core/types.hpp"

namespace velmor_worker {

class InterpreterGate;

using velmor_core::DataValue;
using velmor_core::RunSpec;
using velmor_core::SerializedValue;
using velmor_core::Startstop;
using velmor_core::TaskKey;

// A task's input values by dependency key (the same type as the worker state's
// `DependencyValues`).
using DependencyValues = std::unordered_map<TaskKey, DataValue, velmor_core::TaskKeyHash>;

// A failure in the form a client turns back into an exception: `exception` holds a
// pickled exception, or the UTF-8 bytes of a message when pickling was impossible;
// `traceback` the formatted traceback or message.
struct TaskFailure {
  velmor_core::Bytes exception;
  std::string traceback;
};

// A task that ran to completion.
struct TaskSuccess {
  DataValue value;
  // The timed phases of the run, on the span clock.
  std::vector<Startstop> startstops;
  // The result's size in bytes.
  int64_t nbytes = 0;
  // Identity of the executor thread that ran the task.
  uint64_t thread_id = 0;
};

// What the executor hook gives for one task.
struct TaskOutcome {
  std::variant<TaskSuccess, TaskFailure> v;

  bool ok() const noexcept { return v.index() == 0; }
  TaskSuccess* success() noexcept { return std::get_if<TaskSuccess>(&v); }
  const TaskSuccess* success() const noexcept { return std::get_if<TaskSuccess>(&v); }
  TaskFailure* failure() noexcept { return std::get_if<TaskFailure>(&v); }
  const TaskFailure* failure() const noexcept { return std::get_if<TaskFailure>(&v); }
};

// A serializer failure carries the same two parts as a task failure.
using SerializeFailure = TaskFailure;
using SerializeResult = velmor_base::Result<SerializedValue, SerializeFailure>;
// A deserializer may refuse a value with an error text; the host's hook never does.
using DeserializeResult = velmor_base::Result<DataValue, std::string>;

// Runs one task: its run spec, its dependency values, the trace id and span id of its
// trace context, and its key; all borrowed.
using ExecutorFn = std::function<TaskOutcome(const RunSpec& run_spec, const DependencyValues& data,
                                             uint64_t trace_id, uint64_t span_id, const TaskKey& key)>;
// Turns a held value into bytes: the task key and the value, both borrowed.
using SerializerFn = std::function<SerializeResult(const TaskKey& key, const DataValue& value)>;
// Rebuilds a held value from bytes, borrowed.
using DeserializerFn = std::function<DeserializeResult(const SerializedValue& value)>;

// Shared, reference-counted handles to one boxed function each; copying shares it.
using ExecutorHook = std::shared_ptr<const ExecutorFn>;
using SerializerHook = std::shared_ptr<const SerializerFn>;
using DeserializerHook = std::shared_ptr<const DeserializerFn>;

inline ExecutorHook make_executor_hook(ExecutorFn fn) {
  return std::make_shared<const ExecutorFn>(std::move(fn));
}
inline SerializerHook make_serializer_hook(SerializerFn fn) {
  return std::make_shared<const SerializerFn>(std::move(fn));
}
inline DeserializerHook make_deserializer_hook(DeserializerFn fn) {
  return std::make_shared<const DeserializerFn>(std::move(fn));
}

// Holds the interpreter on the calling thread across several hook calls, so that a run of
// consecutive tasks or of values to serialize takes the interpreter lock once: `attach` takes
// it (keeping one interpreter thread state per thread), `detach` gives it back, and hooks
// called in between find it held and take nothing more. Both empty: each hook attaches
// itself. `gate`, when set, decides how many executor threads of the process run tasks at once
// (interpreter_gate.hpp).
struct InterpreterHold {
  std::function<void()> attach;
  std::function<void()> detach;
  InterpreterGate* gate = nullptr;
};

// The hooks a worker holds; the host replaces them all at once.
struct WorkerHooks {
  ExecutorHook executor;
  SerializerHook serializer;
  DeserializerHook deserializer;
  InterpreterHold interpreter;
};

// Holds the interpreter for one scope (nothing when the hold is empty).
class HeldInterpreter {
 public:
  explicit HeldInterpreter(const InterpreterHold& hold) : hold_(hold) {
    if (hold_.attach) hold_.attach();
  }
  ~HeldInterpreter() {
    if (hold_.detach) hold_.detach();
  }
  HeldInterpreter(const HeldInterpreter&) = delete;
  HeldInterpreter& operator=(const HeldInterpreter&) = delete;

 private:
  const InterpreterHold& hold_;
};

}  // namespace velmor_worker
