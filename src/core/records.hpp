// Records carried inside wire messages: tasks as submitted and as assigned, finished-
// task reports, values scattered or delivered, the output-key fingerprint, client
// telemetry events and the rows of state-query answers. Fields are declared in wire
// order, and the VELMOR_RECORD_FIELDS list after each one is what the binary form,
// the debug form and the sizes are generated from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/field_list.hpp"
#include "core/types.hpp"

namespace velmor_core {

// An immutable list of task keys in one reference-counted block: handing it to another
// record or message raises a count instead of copying the keys. An empty list holds no
// block.
class SharedKeyList {
 public:
  SharedKeyList() noexcept = default;
  explicit SharedKeyList(std::vector<TaskKey>&& keys)
      : b_(keys.empty() ? nullptr : std::make_shared<const std::vector<TaskKey>>(std::move(keys))) {}
  SharedKeyList(std::initializer_list<TaskKey> keys) : SharedKeyList(std::vector<TaskKey>(keys)) {}

  std::span<const TaskKey> span() const noexcept {
    return b_ ? std::span<const TaskKey>(*b_) : std::span<const TaskKey>();
  }
  const TaskKey* begin() const noexcept { return span().data(); }
  const TaskKey* end() const noexcept { return span().data() + size(); }
  const TaskKey& operator[](std::size_t i) const noexcept { return (*b_)[i]; }
  std::size_t size() const noexcept { return b_ ? b_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  long use_count() const noexcept { return b_.use_count(); }
  bool same_block(const SharedKeyList& o) const noexcept { return b_ == o.b_; }

  friend bool operator==(const SharedKeyList& a, const SharedKeyList& b) noexcept {
    if (a.b_ == b.b_) return true;
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const std::vector<TaskKey>> b_;
};

// A value held behind one pointer so that a rarely sent, large record does not widen
// every message; copies are deep and comparison is by value. Moving leaves the source
// empty (only assignment and destruction are then valid on it).
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

using TextPair = std::pair<std::string, std::string>;

// Shared types whose wire form is their fields in this order.
VELMOR_RECORD_FIELDS(Priority, first, second);
VELMOR_RECORD_FIELDS(TraceContext, trace_id, span_id);
VELMOR_RECORD_FIELDS(Startstop, action, start_ns, stop_ns);

// One task as a client submits it.
struct TaskSpec {
  TaskKey key;
  RunSpec run_spec;
  std::vector<TaskKey> dependencies;
  Priority priority;
  // The submitter's estimate of the result size; 0 = none. Negative counts as 0.
  int64_t expected_nbytes = 0;
  // Further runs allowed after a failure on a worker.
  uint32_t retries = 0;
  // Absent: any worker. Present and empty is a different value.
  std::optional<std::vector<TaskKey>> worker_restrictions;
  TraceContext trace_ctx;

  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};

VELMOR_RECORD_FIELDS(TaskSpec, key, run_spec, dependencies, priority, expected_nbytes, retries,
                     worker_restrictions, trace_ctx);

// One task as the scheduler assigns it to a worker.
struct ComputeTaskSpec {
  TaskKey key;
  Priority priority;
  RunSpec run_spec;
  // The scheduler's own list for the task, shared rather than copied.
  SharedKeyList dependencies;
  TraceContext trace_ctx;
  // Keys the worker may free once this task has finished.
  std::vector<TaskKey> release_on_complete;
  int64_t expected_nbytes = 0;

  friend bool operator==(const ComputeTaskSpec&, const ComputeTaskSpec&) = default;
};

VELMOR_RECORD_FIELDS(ComputeTaskSpec, key, priority, run_spec, dependencies, trace_ctx, release_on_complete,
                     expected_nbytes);

// A worker's report of one finished task.
struct TaskFinishedSpec {
  TaskKey key;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  // Executor thread that ran the task, unique within the worker's process.
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  // Freed after the task finished because they were in its release_on_complete.
  std::vector<TaskKey> released_keys;

  friend bool operator==(const TaskFinishedSpec&, const TaskFinishedSpec&) = default;
};

VELMOR_RECORD_FIELDS(TaskFinishedSpec, key, nbytes, trace_ctx, thread_id, startstops, released_keys);

// One value scattered by a client.
struct ScatterDataSpec {
  TaskKey key;
  SerializedValue value;
  int64_t nbytes = 0;

  friend bool operator==(const ScatterDataSpec&, const ScatterDataSpec&) = default;
};

VELMOR_RECORD_FIELDS(ScatterDataSpec, key, value, nbytes);

// One value a worker delivers through the scheduler to a client.
struct DataForClientSpec {
  TaskKey key;
  SerializedValue value;
  // The `for_client` of the worker's GetData.
  TaskKey client;
  TraceContext trace_ctx;

  friend bool operator==(const DataForClientSpec&, const DataForClientSpec&) = default;
};

VELMOR_RECORD_FIELDS(DataForClientSpec, key, value, client, trace_ctx);

// A check of the ordered list of output keys of a submitted expression.
struct OutputKeyFingerprint {
  uint64_t count = 0;
  uint64_t digest = 0;

  friend bool operator==(const OutputKeyFingerprint&, const OutputKeyFingerprint&) = default;
};

VELMOR_RECORD_FIELDS(OutputKeyFingerprint, count, digest);

// Count and 64-bit FNV-1a over each key's length (8 bytes, little-endian) and text;
// depends on the order of the keys.
OutputKeyFingerprint output_key_fingerprint(std::span<const TaskKey> keys) noexcept;
OutputKeyFingerprint output_key_fingerprint(std::span<const std::string_view> keys) noexcept;

// One telemetry event recorded in a client process.
struct ClientEventWire {
  std::string kind;
  std::optional<TaskKey> key;
  // Name and value pairs in the caller's order.
  std::vector<TextPair> metadata;

  friend bool operator==(const ClientEventWire&, const ClientEventWire&) = default;
};

VELMOR_RECORD_FIELDS(ClientEventWire, kind, key, metadata);

// One task's row in the answers to state queries.
struct TaskStateInfo {
  TaskKey key;
  // Text form of the task's SchedulerTaskState, such as "Memory".
  std::string state;
  std::vector<TaskKey> who_wants;
  std::vector<TaskKey> who_has;
  std::vector<TaskKey> waiters;
  std::vector<TaskKey> dependencies;
  std::vector<TaskKey> dependents;
  std::optional<TaskKey> processing_on;
  int64_t nbytes = 0;
  int64_t expected_nbytes = 0;

  friend bool operator==(const TaskStateInfo&, const TaskStateInfo&) = default;
};

VELMOR_RECORD_FIELDS(TaskStateInfo, key, state, who_wants, who_has, waiters, dependencies, dependents,
                     processing_on, nbytes, expected_nbytes);

// One worker's row in the scheduler-state answer.
struct WorkerStateInfo {
  TaskKey address;
  std::vector<TaskKey> processing;
  std::vector<TaskKey> has_what;
  uint64_t nthreads = 0;
  double cpu_percent = 0.0;
  // As registered (memory_bytes of RegisterWorker).
  uint64_t memory_total = 0;
  // From the latest heartbeat.
  uint64_t memory_used = 0;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t executing_count = 0;
  // Monotonic seconds since the scheduler last heard from the worker.
  double last_seen_secs = 0.0;

  friend bool operator==(const WorkerStateInfo&, const WorkerStateInfo&) = default;
};

VELMOR_RECORD_FIELDS(WorkerStateInfo, address, processing, has_what, nthreads, cpu_percent, memory_total,
                     memory_used, data_count, spilled_count, spilled_bytes, executing_count, last_seen_secs);

// The answer to a scheduler-state query; the totals are filled whatever was asked.
struct SchedulerStateInfo {
  std::vector<TaskStateInfo> tasks;
  std::vector<WorkerStateInfo> workers;
  uint64_t n_workers = 0;
  uint64_t total_threads = 0;
  uint64_t total_memory = 0;

  friend bool operator==(const SchedulerStateInfo&, const SchedulerStateInfo&) = default;
};

VELMOR_RECORD_FIELDS(SchedulerStateInfo, tasks, workers, n_workers, total_threads, total_memory);

// Debug forms: the record's name and its fields in declared order. debug_append lets
// velmor_base::debug_string print containers of these records.
std::string debug_text(const TaskSpec& r);
void debug_append(std::string& out, const TaskSpec& r);
std::string debug_text(const ComputeTaskSpec& r);
void debug_append(std::string& out, const ComputeTaskSpec& r);
std::string debug_text(const TaskFinishedSpec& r);
void debug_append(std::string& out, const TaskFinishedSpec& r);
std::string debug_text(const ScatterDataSpec& r);
void debug_append(std::string& out, const ScatterDataSpec& r);
std::string debug_text(const DataForClientSpec& r);
void debug_append(std::string& out, const DataForClientSpec& r);
std::string debug_text(const OutputKeyFingerprint& r);
void debug_append(std::string& out, const OutputKeyFingerprint& r);
std::string debug_text(const ClientEventWire& r);
void debug_append(std::string& out, const ClientEventWire& r);
std::string debug_text(const TaskStateInfo& r);
void debug_append(std::string& out, const TaskStateInfo& r);
std::string debug_text(const WorkerStateInfo& r);
void debug_append(std::string& out, const WorkerStateInfo& r);
std::string debug_text(const SchedulerStateInfo& r);
void debug_append(std::string& out, const SchedulerStateInfo& r);
std::string debug_text(const SharedKeyList& r);
void debug_append(std::string& out, const SharedKeyList& r);

}  // namespace velmor_core
