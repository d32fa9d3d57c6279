// Expansion of a pickled collection expression into ordered task specs, and the steps
// the client's task-record submission shares with it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding.hpp"
#include "python/records_proto.hpp"
#include "scheduler/expansion.hpp"

namespace velmor::records_proto {

// One Python task record: (key, func, args, kwargs, deps[, expected_nbytes]).
struct TaskRecord {
  TaskKey key;
  std::vector<TaskKey> deps;
  PyRef func;
  PyRef args;
  PyRef kwargs;
  int64_t expected_nbytes = 0;
};

// Sets `__velmor_future_key__` of `obj` to `key`; false with the error set.
bool set_future_key(PyObject* obj, std::string_view key);

// `obj` with every instance of either class inside exact lists, tuples and dict values replaced
// by a dependency placeholder of its `key`: a container with nothing replaced inside is the object
// itself, any other a new one. Null with the error set.
PyRef lower_dep_refs(PyObject* obj, PyObject* future_cls, PyObject* task_ref_cls);

// With the interpreter lock held; false with the error set.
bool extract_task_records(std::vector<PyRef> records, std::vector<TaskRecord>& out);
// How a task's arguments travel to a worker of this process.
enum class ArgsMode {
  // As a pickle made now: what the task sees is what the arguments held at the call.
  Pickled,
  // Pickled, and large ones also as the objects themselves (objects that no caller holds).
  PickledSharingLarge,
  // As the objects alone, for a caller that waits for the results; the pickle only tells a
  // worker of another process that they stayed in the caller.
  Objects,
};
bool records_to_pending(std::vector<TaskRecord> records, std::vector<Pending>& out, ArgsMode mode = ArgsMode::Pickled);

// The `TaskRef` class of `dask._task_spec`, or the package's stand-in where Dask has none.
PyRef task_ref_class();

void mark_pending_group_generation(velmor_scheduler::GroupTable<velmor_core::SharedString>& map,
                                   std::span<const Pending> tasks, std::string_view label);
std::string summarize_layer_groups(std::span<const std::optional<std::string>> groups);
std::string summarize_record_prefixes(std::span<const TaskRecord> records);

// Runs without the interpreter lock and takes it phase by phase. On failure the exception
// object (with its traceback) is returned.
velmor_base::Result<velmor_scheduler::ExpansionOutput, PyRef> expand_expression(
    std::span<const uint8_t> payload, const velmor_scheduler::PhaseReporter& progress);

// The expander the scheduler host installs.
velmor_scheduler::Expander make_python_expander();

}  // namespace velmor::records_proto
