// The scheduler's whole in-memory model: every task with its TaskState, every registered
// worker, every client, per-prefix and per-group statistics, the root-ish queues and
// parked cohort heaps, pending transfers and the bounded event log. No I/O, no threads,
// no locks of its own: the scheduler service borrows it for one synchronous step at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/collections.hpp"
#include "core/logs.hpp"
#include "core/metrics.hpp"
#include "core/payload.hpp"
#include "core/records.hpp"
#include "core/scheduler/audit.hpp"
#include "core/scheduler/cohort.hpp"
#include "core/scheduler/containers.hpp"
#include "core/scheduler/events.hpp"
#include "core/scheduler/task_stream.hpp"
#include "core/spans.hpp"
#include "core/types.hpp"

namespace velmor_core {
struct WorkerMessage;
struct ClientMessage;
}  // namespace velmor_core

namespace velmor_scheduler::dashboard {
struct DashboardRecord;
}

namespace velmor_core::scheduler {

// The log target of the scheduler state's own lines.
inline constexpr std::string_view kStateTarget = "velmor_core::scheduler::state";

struct GroupAssignment;

using Clock = std::chrono::steady_clock;

// Messages a step produces, per peer, each list in push order.
using WorkerMessages = KeyMap<std::vector<WorkerMessage>>;
using ClientMessages = KeyMap<std::vector<ClientMessage>>;
// Target states recommended for tasks.
using Recommendations = KeyMap<SchedulerTaskState>;
// What one step sends: client messages, then worker messages.
using StepMessages = std::pair<ClientMessages, WorkerMessages>;

// Consumer key prefix and group name of a copy still to be started.
using SendTarget = std::pair<SharedString, SharedString>;

struct TaskState {
  TaskKey key;
  SharedKeyList dependencies;
  KeySet dependents;
  KeySet waiting_on;
  KeySet waiters;
  LazyKeySet who_wants;
  KeySet who_has;
  LazyKeySet pending_transfer_dests;
  LazyKeySet desires_result;
  LazyKeyMap<SharedString> pending_data_requests;
  std::optional<SharedString> processing_on;
  std::optional<RunSpec> run_spec;
  std::optional<std::vector<SharedString>> worker_restrictions;
  LazyKeyMap<SendTarget> pending_sends;
  // A pickled exception or a text.
  std::optional<SharedBytes> exception;
  std::optional<SharedString> traceback;
  SchedulerTaskState state = SchedulerTaskState::Released;
  std::optional<Priority> priority;
  uint32_t prefix_id = 0;
  std::optional<uint32_t> group_id;
  std::optional<uint32_t> cohort_node;
  int64_t nbytes = 0;
  int64_t expected_nbytes = 0;
  TraceContext trace_ctx;
  uint32_t retries = 0;
  // Workers that were removed while the task was processing there (saturates).
  uint32_t worker_deaths = 0;
  // When the task was last sent to a worker, in sends: a lost worker's oldest tasks are
  // the ones it was most likely running.
  uint64_t placed_seq = 0;
  double occupancy = 0.0;
  int64_t processing_bytes = 0;
  bool ever_in_memory = false;
  // Its latest run ended (in Memory or Erred); stays through a release, cleared when it runs again.
  bool finished = false;
};

// A copy held back by admission, in its destination's queue.
struct DeferredSend {
  SharedString source;
  TaskKey key;
  TaskKey for_task;
  SharedString consumer_prefix;
  SharedString consumer_group;
  SharedString source_group;
  int64_t nbytes = 0;
  friend bool operator==(const DeferredSend&, const DeferredSend&) = default;
};

// One ordered copy of a key to a destination.
struct PendingTransfer {
  std::optional<uint64_t> start_time;  // span-clock ns of the latest emission
  TaskKey for_task;
  SharedString source;
  SharedString consumer_prefix;
  SharedString consumer_group;
  SharedString source_group;
  int64_t nbytes = 0;
  uint64_t attempts = 0;
  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// Log queries the scheduler sends on its own (to learn why a worker's spill writes fail) carry
// ids with the top bit set; the observability fan-out counts its ids up from 1.
inline constexpr uint64_t kSpillLogQueryBit = uint64_t{1} << 63;
inline bool is_spill_log_query(uint64_t query_id) { return (query_id & kSpillLogQueryBit) != 0; }

struct SchedWorkerState;
// The worker's threads less those still running tasks a restart cancelled.
uint64_t free_threads(const SchedWorkerState& w);

struct SchedWorkerState {
  SharedString address;
  uint64_t nthreads = 0;
  std::optional<uint64_t> memory_limit;
  uint64_t memory_total = 0;
  Clock::time_point last_seen{};
  FlatKeySet processing;
  FlatKeySet has_what;
  uint64_t processing_unrunnable = 0;
  // Threads a restart left running cancelled tasks, until the worker reports them free.
  uint64_t busy_with_cancelled = 0;
  double occupancy = 0.0;
  int64_t processing_bytes = 0;
  uint64_t nbytes_in_memory = 0;
  uint64_t bytes_produced = 0;
  uint64_t bytes_produced_no_run_spec = 0;
  int64_t bytes_sent = 0;
  std::deque<DeferredSend> outbound_queue;
  int64_t pending_incoming_bytes = 0;
  uint64_t pending_incoming_count = 0;
  int64_t outbound_bytes = 0;
  bool paused = false;
  std::optional<std::string> instance_type;
  // The latest heartbeat's figures (its waiting count feeds the idle rule).
  WorkerMetrics metrics;
  // Why the worker's writes to its spill disk fail, from the newest spill error in its log,
  // until a heartbeat shows a spill that succeeded after it; empty while its disk takes writes.
  std::string spill_error;
  // The worker's spill count when `spill_error` was learnt.
  uint64_t spill_error_spill_count = 0;
  // Capture time of the newest spill error read from the worker's log (its clock).
  uint64_t spill_log_seen_ns = 0;

  // Keeps the heartbeat's figures (the latest replaces the previous; its timestamp,
  // admission deferrals, cgroup figures and clear generation are not kept) and stamps
  // `last_seen`.
  void update_heartbeat(WorkerMetrics hb);
};

// The phase a client announced it is in, until it announces the end.
struct ActiveClientPhase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> metadata;
  uint64_t trace_id = 0;
  uint64_t start_ns = 0;
  std::optional<TaskKey> key;
};

struct PrefixState {
  SharedString name;
  // Per other prefix: dependency links from its tasks to this prefix's tasks.
  KeyMap<uint64_t> dependents;
  double avg_duration = -1.0;
  std::array<uint32_t, kSchedulerTaskStateCount> state_counts{};
  int64_t memory_bytes = 0;
  double total_duration = 0.0;
  uint64_t total_nbytes = 0;
  // Finished tasks that reported a size, beside total_nbytes (their mean result size).
  uint32_t sized_results = 0;
  // Moves into Erred since the scheduler started: the failures a page shows after release.
  uint64_t erred_transitions = 0;
  // Tasks held now whose latest run finished: in Memory, in Erred, or released after either
  // (a reduction's consumed inputs), which the state counts cannot tell from tasks never run.
  uint32_t finished = 0;
  // Finished tasks since forgotten, beside the cumulative Forgotten count.
  uint64_t finished_forgotten = 0;
};

struct SchedTaskGroup {
  TaskGroup group;  // name and inferred upstream groups
  std::array<uint32_t, kSchedulerTaskStateCount> state_counts{};
  int64_t memory_bytes = 0;
  double total_duration = 0.0;
  uint64_t total_nbytes = 0;
  uint64_t erred_transitions = 0;  // as PrefixState's
  uint32_t finished = 0;            // as PrefixState's
  uint64_t finished_forgotten = 0;  // as PrefixState's
  TaskKey example_key;
  std::optional<std::string> group_metadata;
  // How the group's graph was produced; merged, never overwritten.
  std::optional<SharedString> graph_generation;
  std::optional<uint32_t> prefix_id;
};

struct ClientRecord {
  SharedString id;
  FlatKeySet wants_what;
};

struct PendingRestart {
  SharedString client;
  uint64_t request_id = 0;
  FlatKeySet waiting_on;  // workers that have not yet answered
};

// Where a pulled task's placement is pinned; `Cohort` when the pin follows a claim.
enum class PinSource : uint8_t { Pull = 0, Cohort = 1 };
struct ReleasePin {
  SharedString worker;
  PinSource source = PinSource::Pull;
};

struct LastActive {
  std::mutex mu;
  std::optional<Clock::time_point> at;
};

// The worker count with a condition variable that the Python host waits on.
struct WorkerCountSignal {
  std::mutex mu;
  uint64_t count = 0;
  std::condition_variable cv;
};

// Bounds on what a worker may declare at registration: beyond any real machine, low enough
// that sums over every worker stay exact. Larger figures are taken as these.
inline constexpr uint64_t kMaxWorkerThreads = uint64_t{1} << 20;
inline constexpr uint64_t kMaxWorkerMemoryBytes = uint64_t{1} << 50;  // 1 PiB

// What registration knows of a new worker.
struct NewWorker {
  SharedString address;
  uint64_t nthreads = 1;
  std::optional<uint64_t> memory_limit;
  uint64_t memory_total = 0;
};

struct RetiredTransfer {
  PendingTransfer record;
  bool counters_released = false;
  bool was_queued = false;
};

struct AttemptRetireOutcome {
  enum class Kind : uint8_t { Retired, SourceMismatch, AttemptRetired };
  Kind kind = Kind::Retired;
  std::optional<TaskKey> for_task;
};

inline constexpr uint32_t kDefaultAllowedWorkerDeaths = 3;

// Why a worker leaves the model: the cluster asked it to (close, restart, re-registration),
// or it was lost (connection closed, heartbeats stopped, sends failed).
enum class WorkerExit : uint8_t { Asked, Lost };
inline constexpr std::chrono::seconds kDefaultWorkerHeartbeatTimeout{300};

// The settings read when a state is built.
struct StateSettings {
  uint64_t event_log_capacity = kDefaultEventLogCapacity;
  uint64_t speculate_depth = 8;
  uint64_t transfer_credit_count = 0;
  // A task errs once this many workers died while it was processing there.
  uint32_t allowed_worker_deaths = kDefaultAllowedWorkerDeaths;
  // How long a worker's heartbeats may be missing before it is removed; zero: never.
  Clock::duration worker_heartbeat_timeout = kDefaultWorkerHeartbeatTimeout;
  static StateSettings from_env();
};

// ---- diagnostics: fatal invariants and reports ------------------------------------------
// Logs a broken invariant of the state (the one way a scheduler thread dies of one) and
// aborts the process.
[[noreturn]] void fatal_invariant(std::string_view what);
struct MemoryReport;
// ----------------------------------------------------------------------------------------------

class SchedulerState {
 public:
  explicit SchedulerState(const StateSettings& settings = StateSettings::from_env());
  SchedulerState(const SchedulerState&) = delete;
  SchedulerState& operator=(const SchedulerState&) = delete;
  ~SchedulerState();

  // ---- fields ------------------------------------------------------------------------
  OrderedMap<SchedWorkerState> workers;
  HeapMap<uint32_t, Priority> queued_tops;
  uint64_t spread_cursor = 0;
  OrderedSet idle;
  std::vector<PrefixState> prefixes;
  std::vector<SchedTaskGroup> groups;
  EventLog events;
  logs::LogBuffer log_buffer;
  std::vector<PendingRestart> pending_restarts;
  Cohorts cohorts;
  // Records live in their own blocks: the table stays small (a key and a pointer per
  // slot, however empty it is after growing) and a record's address is stable.
  KeyMap<std::unique_ptr<TaskState>> tasks;
  KeyMap<ClientRecord> clients;
  boost::unordered_flat_map<uint32_t, HeapSet<TaskKey, Priority, KeyHash, KeyEqual>> queued;
  boost::unordered_flat_map<uint32_t, HeapSet<TaskKey, Priority, KeyHash, KeyEqual>> parked;
  KeyMap<boost::unordered_flat_set<uint32_t>> parked_index;
  KeyMap<uint32_t> prefix_ids;
  KeyMap<uint32_t> group_ids;
  boost::unordered_flat_map<KeyPair, PendingTransfer, KeyPairHash, KeyPairEqual> pending_transfers;
  std::shared_ptr<LastActive> last_active;
  std::shared_ptr<std::atomic<uint64_t>> n_tasks;
  std::shared_ptr<std::atomic<uint64_t>> n_workers;
  // Workers registered through a connection that is not in-process: while there are none, a
  // client of this process may hand tasks their objects instead of pickles.
  std::shared_ptr<std::atomic<uint64_t>> n_remote_workers;
  // One per ComputeTask sent; read by the host.
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen;
  KeyMap<ReleasePin> release_targets;
  double queued_estimate = 0.0;
  int64_t total_pending_bytes = 0;
  uint64_t total_threads = 0;
  double total_occupancy = 0.0;
  uint64_t n_processing = 0;
  uint64_t speculate_depth = 8;
  uint64_t transfer_credit_count = 0;
  uint32_t allowed_worker_deaths = kDefaultAllowedWorkerDeaths;
  // Workers sent a Close: their disconnect is a departure, not a death.
  FlatKeySet closing_workers;
  uint64_t placement_seq = 0;
  Clock::duration worker_heartbeat_timeout = kDefaultWorkerHeartbeatTimeout;
  std::unique_ptr<AuditLog> audit;
  KeyMap<SharedString> homes;
  KeyMap<SharedString> seed_homes;
  // The one worker each task of a small in-process graph runs on: used up as the task is placed
  // by the usual route, else kept until the task is forgotten.
  KeyMap<SharedString> graph_homes;
  std::optional<KeyMap<std::vector<int64_t>>> task_coords;
  uint32_t queued_push_count = 0;
  bool transfer_rescan = false;
  uint64_t metrics_epoch = 0;
  uint64_t graph_changes = 0;
  boost::unordered_flat_set<uint32_t> preclaimed_nodes;
  std::shared_ptr<WorkerCountSignal> worker_count_signal;
  bool placed_since_publish = false;
  TaskStreamBuffer task_stream;
  // The dashboard's time series, cloud and bookmarks; made by its first snapshot.
  std::shared_ptr<velmor_scheduler::dashboard::DashboardRecord> dashboard;

  // ---- clients, scatter, releases, restarts, worker removal and load figures ---------
  KeyMap<ActiveClientPhase> active_client_phases;
  // Statistics of departed workers, so cluster totals do not drop when a worker leaves.
  KeyMap<TransferPrefixMetrics> departed_transfer_prefixes;
  boost::unordered_flat_map<KeyPair, TransferPrefixMetrics, KeyPairHash, KeyPairEqual>
      departed_transfer_source_prefixes;
  KeyMap<TransferPrefixMetrics> departed_transfer_groups;
  boost::unordered_flat_map<KeyPair, TransferPrefixMetrics, KeyPairHash, KeyPairEqual>
      departed_transfer_source_groups;
  KeyMap<SpillPrefixMetrics> departed_spill_prefixes;
  // Network send, receive, external send, external receive bytes.
  std::array<uint64_t, 4> departed_net_bytes{};

  // Values a client pushes: checked, then each registered as a task Processing on one
  // target worker, which receives it in a ReceiveData.
  StepMessages handle_scatter_data(std::vector<ScatterDataSpec> data, const SharedString& client,
                                   std::optional<std::vector<TaskKey>> workers);
  // The client no longer holds futures on the keys; tasks nobody needs are released.
  StepMessages handle_client_releases_keys(std::vector<TaskKey> keys, const SharedString& client);
  // Strikes the worker off every pending restart; answers the restarts left waiting on nobody.
  ClientMessages complete_restarts_no_longer_waiting_on(std::string_view worker);
  // A copy between workers failed (reported by either end, or its lease ran out).
  StepMessages handle_transfer_failed(const std::vector<TaskKey>& keys, const SharedString& from,
                                      const SharedString& to, std::string_view reason);
  // Takes a worker out of the model and repairs everything that referred to it. A worker
  // that was lost (not asked to leave) counts as a death for the tasks it could have been running.
  StepMessages remove_worker(std::string_view address, WorkerExit exit = WorkerExit::Lost);
  // The number of workers the current load asks for.
  uint64_t adaptive_target() const;
  TaskStateInfo task_to_info(const TaskState& t) const;
  void update_active_client_phase(const SharedString& client, std::string_view kind,
                                  std::optional<TaskKey> key,
                                  const std::vector<std::pair<std::string, std::string>>& attributes);

  // ---- model -------------------------------------------------------------------------
  // The prefix id of the key's prefix, made on first sight.
  uint32_t get_or_create_prefix(std::string_view key);
  // Registers a client with nothing wanted; an id already registered keeps its record.
  void add_client(const SharedString& id);

  TaskState* task(std::string_view key) {
    auto it = tasks.find(key);
    return it == tasks.end() ? nullptr : it->second.get();
  }
  const TaskState* task(std::string_view key) const {
    auto it = tasks.find(key);
    return it == tasks.end() ? nullptr : it->second.get();
  }
  // By a key handle: its keyed hash is made once and kept in the key.
  TaskState* task(const TaskKey& key) {
    auto it = tasks.find(key);
    return it == tasks.end() ? nullptr : it->second.get();
  }
  const TaskState* task(const TaskKey& key) const {
    auto it = tasks.find(key);
    return it == tasks.end() ? nullptr : it->second.get();
  }
  // Stores the record under its key, replacing any record of that key; counters are
  // the caller's business.
  TaskState& put_task(TaskState t);
  // A task that must exist (the one a step is about); absence is fatal.
  TaskState& task_must(std::string_view key);
  TaskState& task_must(const TaskKey& key);
  SchedWorkerState* worker(std::string_view address) { return workers.find(address); }
  const SchedWorkerState* worker(std::string_view address) const { return workers.find(address); }

  // Processing tasks that can run now, by the idle rule.
  static uint64_t runnable_count(const SchedWorkerState& w);
  // Puts the worker into `idle` or takes it out, by the idle rule.
  void update_idle(SchedWorkerState& w);

  // Registration steps of a new worker: record, idle, thread total, worker count and its
  // signal, the WorkerAdded event, and ClearState while the metrics epoch is not 0.
  void register_worker_record(const NewWorker& w, WorkerMessages& out);

  // The only writer of a task's state and of the per-prefix and per-group state counts.
  void set_task_state(std::string_view key, SchedulerTaskState next);

  // ---- queued and parked tasks -------------------------------------------------------
  void push_queued(const TaskKey& key, Priority priority);
  void discard_queued(std::string_view key);
  bool queued_contains(std::string_view key) const;
  std::optional<std::pair<TaskKey, Priority>> pop_parked(uint32_t root);
  void remove_empty_parked(uint32_t root);
  // Parks a task for the worker that claims its cohort root.
  void park(const TaskKey& key, Priority priority, uint32_t root, const SharedString& claimant);
  // One queued task's share of the estimate: its prefix's mean, 0.5 s when unknown.
  double queued_contribution(uint32_t prefix_id) const;
  void recount_queued_estimate();

  // ---- helpers -----------------------------------------------------------------------
  // The group name a consumer's copy is filed under: its group's name, else the
  // unassigned group of its prefix.
  SharedString group_name_of(std::string_view key) const;
  void mark_active();

  // ---- diagnostics: stall snapshot and memory report --------------------------------
  // One text explaining where work is stuck: validation result, totals, transfers,
  // workers, suspects and samples of blocked tasks. Reads the state only.
  std::string stall_snapshot() const;
  // An estimate of the memory the task graph holds, per component.
  MemoryReport memory_report() const;

  // ---- recommendation loop, task completion and worker reports -----------------------
  // (recommend.cpp, completion.cpp, service_ops.cpp)

  // Applies the recommendations and every move they lead to, in priority order, then
  // publishes progress, repairs missing transfers, validates when the switch is on and
  // merges each worker's SendData orders. An empty map still does the batch-level work.
  StepMessages transitions(Recommendations recommendations);
  // Stores the progress clock when a placement or a completion happened since the last
  // publication.
  void publish_progress();

  // Applies one worker's batch of finished-task reports.
  StepMessages handle_tasks_finished(const SharedString& worker, std::vector<TaskFinishedSpec> reports);
  // Forgets the replica of `key` that `worker` dropped on its own, repairing what relied on it.
  void process_speculative_release(const TaskKey& key, const SharedString& worker, Recommendations& recs,
                                   ClientMessages& cm, WorkerMessages& wm);
  // Forwards a value a worker sent for a client as TaskResult.
  StepMessages handle_data_for_client(const TaskKey& key, SerializedValue value, const SharedString& client);

  // Registration of a new worker: its record, idle membership, thread total, worker count
  // and signal, the WorkerAdded event, ClearState while the metrics epoch is not 0, and the
  // placement of the work it makes runnable.
  StepMessages add_worker_with_transitions(const NewWorker& w);
  // Keys copied to `worker` from `from_worker` (a worker, or "client:" and an id).
  StepMessages handle_data_received(const std::vector<TaskKey>& keys, const SharedString& from_worker,
                                    const SharedString& worker);

  // ---- membership, restarts, heartbeats and client telemetry (message_ops.cpp) -------
  // Both grow by one with every restart; `metrics_epoch` travels to the workers.
  uint64_t clear_generation = 0;
  // Error log entries the workers reported in their heartbeats, summed; saturates.
  uint64_t error_log_count = 0;
  // Spill-error log queries sent so far (the low bits of their ids).
  uint64_t spill_log_queries = 0;
  // Each client's newest process samples, oldest first.
  static constexpr size_t kClientMetricsCapacity = 3000;
  KeyMap<std::deque<ClientMetricsPoint>> client_metrics;

  // A client asks for values: GetData to a worker holding or computing each key.
  StepMessages handle_client_desires(const std::vector<TaskKey>& keys, const SharedString& client);
  // A worker reports that a task raised: retried while it has retries, else Erred.
  StepMessages handle_task_erred(const TaskKey& key, const SharedString& worker, Bytes exception,
                                 std::string traceback);
  // Drops every task and everything that refers to one; workers and clients stay registered.
  void reset_for_restart();
  // The restart a client asked for: the reset, ClusterRestarted to the other clients,
  // ClearState to every worker, and RestartComplete once every worker has cleared.
  StepMessages handle_restart(const SharedString& client, uint64_t request_id);
  // A worker carried out ClearState.
  ClientMessages handle_state_cleared(std::string_view worker, uint64_t data_count, uint64_t spilled_count);
  // A worker's periodic report; may hand it queued work. One from an address that is not
  // registered (never, or no longer) is not stored.
  StepMessages handle_heartbeat(const SharedString& worker, WorkerMetrics metrics);
  // A worker's answer to the spill-error log query a heartbeat sent (see
  // `is_spill_log_query`): the newest entry names why its spill writes fail.
  void handle_spill_log_reply(std::string_view worker, const std::vector<logs::LogEntry>& entries);
  // Workers whose latest heartbeat (or registration, before the first) is older than the
  // heartbeat timeout at `now`, in registration order; none while the timeout is zero.
  std::vector<SharedString> silent_workers(Clock::time_point now) const;
  // Takes out a worker whose heartbeats stopped, as if its connection had closed, with a
  // warning naming it. Nothing for an address that is not registered.
  StepMessages remove_silent_worker(std::string_view address, Clock::time_point now);
  // A client's spans, events and process samples.
  void handle_client_telemetry(const SharedString& client, std::vector<spans::SpanEventWire> spans,
                               std::vector<ClientEventWire> client_events, std::vector<ClientMetricsPoint> samples);
  // A registered connection ended: a worker is removed, a client releases everything it held.
  StepMessages handle_peer_disconnected(std::string_view peer_id, std::string_view reason);
  // A worker is gone (its connection ended, or it fell silent): its removal, then the restarts
  // that waited only for it complete.
  StepMessages remove_lost_worker(std::string_view address);

  // ---- graph ingestion (ingest.cpp) ----------------------------------------------------
  // Applies one submission: one task for each submitted task record (new or re-submitted),
  // reverse edges, homes and cohorts of the new tasks, the client's wanted keys, then the
  // recommendation loop. No submission is rejected; tasks on a dependency cycle err.
  StepMessages ingest_graph(std::vector<TaskSpec> tasks, std::vector<TaskKey> keys, const SharedString& client,
                            const GroupAssignment& assignment);
  // Dependents that list a key no task had when they were linked, by that key; linked when
  // an ingestion creates the key. Entries of dependents gone or changed since are dropped
  // then, or by a sweep once the index has grown to twice its size after the last one.
  KeyMap<std::vector<TaskKey>> dangling_dependents;
  uint64_t dangling_edges = 0;
  uint64_t dangling_sweep_at = 1024;

 private:
  void count_queue_op();
  void refresh_top(uint32_t prefix);
  std::optional<uint32_t> prefix_of(std::string_view key) const;
};

// ---- transfers (scheduler-ordered copies between workers) -------------------------------

// Whether a copy of n bytes into the destination must wait.
bool admission_holds_back(const SchedulerState& s, const SchedWorkerState& dest, int64_t n);
void issue_or_defer_send(SchedulerState& s, const SharedString& source, const TaskKey& key,
                         int64_t nbytes, const SharedString& destination,
                         const std::optional<TaskKey>& for_task, const SharedString& consumer_prefix,
                         const SharedString& consumer_group, WorkerMessages& out);
void emit_send_now(SchedulerState& s, const SharedString& source, const TaskKey& key, int64_t nbytes,
                   const SharedString& destination, const std::optional<TaskKey>& for_task,
                   const SharedString& consumer_prefix, const SharedString& consumer_group,
                   const SharedString& source_group, WorkerMessages& out);
void drain_outbound(SchedulerState& s, const SharedString& destination, WorkerMessages& out);
// The first holder of the task that is still a registered worker (other than `except`).
const SharedString* first_registered_holder(const SchedulerState& s, const TaskState& t,
                                            const SharedString* except = nullptr);
// Orders a copy of `key` to `destination` again, from its first registered holder, when the
// task is in memory and the destination does not hold it. False when no copy was ordered.
bool reorder_copy_from_holder(SchedulerState& s, const TaskKey& key, const SharedString& destination,
                              const std::optional<TaskKey>& for_task, const SharedString& consumer_prefix,
                              const SharedString& consumer_group, WorkerMessages& out);
std::optional<RetiredTransfer> retire_pending_transfer(SchedulerState& s, const TaskKey& key,
                                                       std::string_view destination);
AttemptRetireOutcome retire_transfer_attempt_from(SchedulerState& s, const TaskKey& key,
                                                  std::string_view destination,
                                                  std::string_view source);

// Keys of every TransferFailed and expired lease, process-wide; zeroed by reset_metrics.
std::atomic<uint64_t>& transfers_failed_total() noexcept;

// Saturating arithmetic for counters fed by workers.
int64_t sat_add(int64_t a, int64_t b) noexcept;
int64_t sat_sub(int64_t a, int64_t b) noexcept;
// `v` rounded up, 0 for a negative value or NaN, UINT64_MAX past its range.
uint64_t ceil_to_u64(double v);
int64_t sat_mul(int64_t a, uint64_t b) noexcept;
uint64_t sat_add_u(uint64_t a, uint64_t b) noexcept;
// Adds every figure of `b` into `a`, each sum saturating.
void add_spill_saturating(SpillPrefixMetrics& a, const SpillPrefixMetrics& b) noexcept;
// Truncation toward zero that saturates at the i64 range; NaN gives 0.
int64_t f64_to_i64(double v) noexcept;

}  // namespace velmor_core::scheduler
