// The worker's in-memory task states: what it was asked to run, the values it holds in
// memory and on disk, the spill I/O in flight, its memory figures and its pause state.
//
// The machine is pure: it performs no I/O, starts no threads and reads no clock. The
// caller passes the time in (`Now`) with every entry point, applies one event at a time
// and carries out the returned instructions in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/worker/neighbours.hpp"

namespace velmor_core::worker {

// Wall clock (ns since 1970), span clock (ns) and steady clock (ns from an arbitrary start),
// read by the caller.
struct Now {
  uint64_t wall_ns = 0;
  uint64_t span_ns = 0;
  uint64_t steady_ns = 0;
};
// The clocks read now; a wall clock before the Unix epoch counts 0.
Now read_now();
// The steady clock in ns from an arbitrary start: for measuring how long something took.
uint64_t steady_ns();

using KeySet = boost::unordered_flat_set<TaskKey, KeyHash>;
template <typename V>
using KeyMap = boost::unordered_flat_map<TaskKey, V, KeyHash>;

using TaskKeySet = velmor_core::IndexedKeySet<KeyHash>;

struct SpillRecord {
  std::string path;
  int64_t size = 0;
};

struct LandedFile {
  std::string path;
  int64_t size = 0;
  SharedText from_worker;
};

struct WorkerTaskData {
  TaskKey key;
  WorkerTaskState state = WorkerTaskState::Released;
  std::optional<Priority> priority;
  TaskKeySet dependencies;
  TaskKeySet missing_deps;
  TaskKeySet deps_on_disk;
  std::optional<RunSpec> run_spec;
  TaskKeySet release_on_complete;
  int64_t expected_nbytes = 0;
  std::optional<int64_t> nbytes;
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
};

// ---- input events ---------------------------------------------------------------
namespace event {
struct ComputeTask {
  ComputeTaskSpec spec;
};
struct TaskComplete {
  TaskKey key;
  int64_t nbytes = 0;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
};
struct TaskFailed {
  TaskKey key;
  std::vector<uint8_t> exception;
  std::string traceback;
};
struct ReceivedInMemoryItem {
  TaskKey key;
  DataValue value;
  int64_t nbytes = 0;
};
struct ReceivedInMemory {
  std::vector<ReceivedInMemoryItem> items;
  SharedText from_worker;
};
struct ReceivedToDiskItem {
  TaskKey key;
  std::string path;
  int64_t nbytes = 0;
};
struct ReceivedToDisk {
  std::vector<ReceivedToDiskItem> items;
  SharedText from_worker;
};
struct DiscardItem {
  TaskKey key;
  std::string path;
};
struct DiscardReceivedToDisk {
  std::vector<DiscardItem> items;
};
struct SendData {
  std::vector<TaskKey> keys;
  std::vector<SharedText> consumer_prefixes;
  std::vector<SharedText> consumer_groups;
  std::vector<SharedText> source_groups;
  SharedText to_worker;
  uint64_t metrics_epoch = 0;
};
struct FreeKeys {
  std::vector<TaskKey> keys;
};
struct ClearState {};
struct CancelCompute {
  TaskKey key;
};
struct GetData {
  std::vector<TaskKey> keys;
  SharedText client;
};
struct SpillComplete {
  TaskKey key;
  std::string path;
};
struct UnspillComplete {
  TaskKey key;
  DataValue value;
};
struct SpillFailed {
  TaskKey key;
  std::string error;
};
struct UnspillFailed {
  TaskKey key;
  std::string error;
};
}  // namespace event

using WorkerEvent =
    std::variant<event::ComputeTask, event::TaskComplete, event::TaskFailed, event::ReceivedInMemory,
                 event::ReceivedToDisk, event::DiscardReceivedToDisk, event::SendData, event::FreeKeys,
                 event::ClearState, event::CancelCompute, event::GetData, event::SpillComplete,
                 event::UnspillComplete, event::SpillFailed, event::UnspillFailed>;

// ---- output instructions ----------------------------------------------------------
// Input values handed to an execution. Node-based: most tasks have a handful of inputs,
// and a flat table's smallest allocation is far larger than that.
using DependencyValues = std::unordered_map<TaskKey, DataValue, KeyHash>;

namespace instr {
struct Execute {
  TaskKey key;
  DependencyValues dependency_values;
  RunSpec run_spec;
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
};
struct SendDataToWorker {
  std::vector<TaskKey> keys;
  std::vector<SharedText> consumer_prefixes;
  std::vector<SharedText> consumer_groups;
  std::vector<SharedText> source_groups;
  SharedText to_worker;
  uint64_t metrics_epoch = 0;
};
struct SendToScheduler {
  SchedulerMessage message;
};
struct SendDataForClients {
  std::vector<TaskKey> keys;
  SharedText client;
};
struct StreamSpillFileToClient {
  std::string path;
  TaskKey key;
  SharedText client;
};
struct SpillToDisk {
  std::string path;
  TaskKey key;
};
struct UnspillFromDisk {
  std::string path;
  TaskKey key;
};
struct DeleteSpillFile {
  std::string path;
};
}  // namespace instr

using WorkerInstruction =
    std::variant<instr::Execute, instr::SendDataToWorker, instr::SendToScheduler, instr::SendDataForClients,
                 instr::StreamSpillFileToClient, instr::SpillToDisk, instr::UnspillFromDisk,
                 instr::DeleteSpillFile>;
using Instructions = std::vector<WorkerInstruction>;

// Recommended target states, applied in the order the keys were first recommended; a
// second recommendation for a key replaces the first. Most maps hold one or two keys,
// so a hash index is only built for large ones.
class Recommendations {
 public:
  using Item = std::pair<TaskKey, WorkerTaskState>;
  Recommendations() = default;
  Recommendations(std::initializer_list<Item> init) {
    for (const auto& [k, s] : init) set(k, s);
  }
  void set(const TaskKey& key, WorkerTaskState target) {
    if (items_.size() < kLinearLimit) {
      for (auto& item : items_) {
        if (item.first == key) {
          item.second = target;
          return;
        }
      }
    } else {
      if (index_.empty()) {
        for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
      }
      auto [pos, fresh] = index_.try_emplace(key, items_.size());
      if (!fresh) {
        items_[pos->second].second = target;
        return;
      }
    }
    items_.emplace_back(key, target);
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<Item>& items() const { return items_; }

 private:
  static constexpr size_t kLinearLimit = 8;
  std::vector<Item> items_;
  boost::unordered_flat_map<TaskKey, size_t, KeyHash> index_;
};

// Fixed limits of the spill and unspill planner.
inline constexpr size_t kSpillSlots = 4;
inline constexpr size_t kUnspillSlots = 8;
inline constexpr int64_t kMinSpillBytes = 1024;
inline constexpr double kProcessSpillFraction = 0.6;
inline constexpr size_t kUnspillPeekDepth = 16;
// A spill write or read-back that fails this many times for one key gives the value up.
inline constexpr uint32_t kMaxSpillIoFailures = 3;
inline constexpr std::string_view kLostValueReason = "data not found on source worker: spill I/O failed repeatedly";
// After the n-th failed spill write in a row no spill starts for
// min(kSpillRetryFirstNs x 2^(n-1), kSpillRetryMaxNs): a full disk costs no CPU, and space
// that comes back is used within the longest delay.
inline constexpr uint64_t kSpillRetryFirstNs = 1'000'000'000;
inline constexpr uint64_t kSpillRetryMaxNs = 30'000'000'000;
// The error text kept for reports is cut to this many bytes.
inline constexpr size_t kSpillErrorMaxBytes = 300;

// Construction values; `worker_config_from_settings` fills them from the settings.
struct WorkerConfig {
  SharedText address;
  uint64_t nthreads = 1;
  double spill_fraction = 0.5;
  double spill_target_fraction = 0.4;
  bool legacy_unspill = false;
};

struct WorkerStateData {
  // The spill fractions and the planner behaviour come from the process-wide settings.
  WorkerStateData(SharedText address, uint64_t nthreads);
  explicit WorkerStateData(WorkerConfig config);

  SharedText address;
  uint64_t nthreads;
  // How many tasks may be handed to the executors at once: above `nthreads`, the rest wait in
  // the executors' own queue, so a thread that finishes starts the next task without a round
  // trip through the event loop. The worker sets it from measured task durations; at most
  // `nthreads` count while it is 0 or smaller.
  uint64_t execute_depth = 0;
  std::optional<uint64_t> memory_limit;
  std::optional<uint64_t> cgroup_memory_max;
  // Node-based: task records are large, and references to them stay valid across inserts.
  std::unordered_map<TaskKey, WorkerTaskData, KeyHash> tasks;
  KeyMap<DataValue> data;
  KeyMap<int64_t> data_sizes;
  KeyMap<SpillRecord> spilled;
  KeyMap<KeySet> dependents;
  ReadyHeap ready;
  KeySet executing;
  // Tasks a ClearState found executing: their threads stay busy until they end.
  KeySet cancelled_executing;
  KeySet waiting;
  ReadyHeap waiting_on_disk;
  KeyMap<std::vector<SharedText>> pending_sends;
  KeyMap<Startstop> transfer_startstops;
  KeyMap<Startstop> unspill_startstops;
  std::optional<std::string> spill_dir;
  KeySet spilling;
  KeySet unspilling;
  KeySet freed_while_spilling;
  KeySet freed_while_unspilling;
  KeySet restored_while_spilling;
  KeySet restored_while_unspilling;
  KeyMap<uint64_t> receiving_to_disk;
  KeySet freed_while_receiving;
  KeyMap<LandedFile> landed_while_freed;
  std::unordered_map<std::string, SpillPrefixMetrics> spill_prefixes;
  LogBuffer log_buffer;
  uint64_t next_dispatch_id = 0;
  uint64_t managed_bytes = 0;
  uint64_t current_spilled_bytes = 0;
  uint64_t process_memory = 0;
  // The process's whole resident memory at that sample (process_memory leaves out freed blocks
  // kept for reuse), and managed_bytes then: what results added since is not in the sample yet.
  uint64_t resident_at_memory_sample = 0;
  uint64_t managed_at_memory_sample = 0;
  uint64_t cgroup_nonreclaimable = 0;
  uint64_t cgroup_current = 0;
  double spill_fraction;
  double spill_target_fraction;
  double pause_fraction = 0.8;
  double resume_fraction = 0.78;
  double receive_to_disk_fraction = 0.75;
  bool paused = false;
  std::optional<uint64_t> paused_since;
  uint64_t pause_count = 0;
  bool idle = false;
  uint64_t idle_since_ns = 0;
  uint64_t spill_file_counter = 0;
  uint64_t spill_count = 0, spill_bytes = 0, spill_compressed_bytes = 0, serialize_ns = 0, compress_ns = 0,
           write_ns = 0, fsync_ns = 0;
  uint64_t unspill_count = 0, unspill_bytes = 0, unspill_compressed_bytes = 0, read_ns = 0, decompress_ns = 0,
           deserialize_ns = 0;
  uint64_t recv_count = 0, recv_bytes = 0, recv_keys = 0, recv_wire_ns = 0, recv_queue_ns = 0,
           recv_decompress_ns = 0, recv_deserialize_ns = 0;
  // Raised before each receive-to-disk file is named, so two receipts of one key never share a file.
  uint64_t recv_spill_seq = 0;
  // Admission passes that found ready tasks and started none.
  uint64_t admission_deferrals = 0;
  // Failed spill read-backs per key, so that a key whose file cannot be read is given up
  // instead of retried forever.
  KeyMap<uint32_t> spill_io_failures;
  // When a failed spill write was last logged: a disk that keeps failing is reported
  // once in a while, not once per attempt.
  std::optional<uint64_t> spill_failure_logged_ns;
  // Failed spill writes in a row (writes in flight together count once), the steady-clock
  // time before which no spill starts, and the last failure's error; all cleared by a
  // write that succeeds.
  uint32_t spill_failures = 0;
  // The retry time a wake-up of the I/O check is already set for.
  uint64_t spill_retry_armed_ns = 0;
  uint64_t spill_retry_at_ns = 0;
  std::string spill_error;
  bool legacy_unspill;

  // Applies one event and returns what the worker service must carry out, in order.
  Instructions handle_event(WorkerEvent event, Now now);

  // Direct entry points for the worker service (under the same lock as handle_event).
  // Returns the path of a spill file the new value supersedes; the caller deletes it.
  [[nodiscard]] std::optional<std::string> store_data(const TaskKey& key, DataValue value, int64_t size,
                                                      Now now);
  Instructions maybe_start_executing(Now now);
  // The most tasks that may be executing at once (paused workers aside).
  uint64_t execute_limit() const { return execute_depth > nthreads ? execute_depth : nthreads; }
  bool update_pause_state(Now now);
  // Whether spilling waits at `steady_ns` after failed writes. A retry time further away than
  // the longest delay (a clock that is not the one the failure saw) counts as passed.
  bool spill_backing_off(uint64_t steady_ns) const {
    return spill_failures != 0 && spill_retry_at_ns > steady_ns && spill_retry_at_ns - steady_ns <= kSpillRetryMaxNs;
  }
  // Counts a failed write to the spill disk (a spill or a value received straight to disk)
  // and sets when spilling may start again; `now_` must have been set.
  void note_spill_write_failure(const std::string& error);
  // Paused for memory while spilling fails: nothing frees memory but the tasks and clients.
  bool spill_stuck() const { return paused && spill_failures != 0; }

  // Bookkeeping used by the handlers; `now_` must have been set by the entry point.
  Instructions process_recs(Recommendations recs);
  std::optional<std::string> remove_data(const TaskKey& key);
  std::optional<std::string> place_received_on_disk(const TaskKey& key, std::string path, int64_t size);
  void remove_dependent(const TaskKey& key, const std::vector<TaskKey>& deps);
  void remove_dependent(const TaskKey& key, const TaskKeySet& deps);
  std::optional<std::string> store_value(const TaskKey& key, DataValue value, int64_t size);
  Instructions start();

  // The time of the call in progress.
  Now now_;
};

// The priority a task sorts by in the ready heaps: its own, or (0, 0) without one.
inline Priority ready_priority(const WorkerTaskData& t) { return t.priority.value_or(Priority{}); }

// Saturating arithmetic of the byte totals: sizes of 0 or below change nothing.
inline void add_bytes(uint64_t& total, int64_t size) {
  if (size <= 0) return;
  uint64_t s = static_cast<uint64_t>(size);
  total = total > UINT64_MAX - s ? UINT64_MAX : total + s;
}
inline void sub_bytes(uint64_t& total, int64_t size) {
  if (size <= 0) return;
  uint64_t s = static_cast<uint64_t>(size);
  total = total < s ? 0 : total - s;
}
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

inline void append(Instructions& out, Instructions&& more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.reserve(out.size() + more.size());
  for (auto& i : more) out.push_back(std::move(i));
}

// Handlers, grouped as the worker service and the tests call them.
namespace handlers::compute {
Instructions handle_compute_task(WorkerStateData& s, ComputeTaskSpec spec);
std::optional<WorkerTaskState> compute_task_target(WorkerStateData& s, const TaskKey& key);
Instructions resume_deferred_compute(WorkerStateData& s, const TaskKey& key);
}  // namespace handlers::compute

namespace handlers::data {
Instructions remove_data_honoring_io(WorkerStateData& s, const TaskKey& key);
Instructions free_key(WorkerStateData& s, const TaskKey& key);
void wake_waiting_tasks(WorkerStateData& s, const TaskKey& key, Recommendations& recs);
void wake_waiting_tasks_for_disk(WorkerStateData& s, const TaskKey& key, Recommendations& recs);
Instructions apply_deferred_landing(WorkerStateData& s, const TaskKey& key);
}  // namespace handlers::data

namespace handlers::spill {
Instructions maybe_do_io(WorkerStateData& s);
Instructions handle_spill_complete(WorkerStateData& s, const TaskKey& key, std::string path);
Instructions handle_unspill_complete(WorkerStateData& s, const TaskKey& key, DataValue value);
Instructions handle_spill_failed(WorkerStateData& s, const TaskKey& key, const std::string& error);
Instructions handle_unspill_failed(WorkerStateData& s, const TaskKey& key, const std::string& error);
}  // namespace handlers::spill

namespace handlers::transitions {
std::pair<Recommendations, Instructions> maybe_start_executing(WorkerStateData& s);
}  // namespace handlers::transitions

}  // namespace velmor_core::worker
