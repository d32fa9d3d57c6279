// The scheduler service: the one object on the scheduler thread that changes the scheduler
// state in answer to peers. The connection manager hands it every inbound chunk; the batch
// handler folds runs of like reports, drives the state machine one message at a time under a
// single borrow of the state, expires transfer leases, answers queries and hands everything
// the batch produced to the peer senders in one step.
//
// Everything here lives on the scheduler's single event loop. The cells (state, sender table,
// pending fan-outs) are borrowed for one synchronous step at a time and never across a
// suspension; only the timing buckets and aggregate counters are read from other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/pools.hpp"
#include "base/runtime/queue.hpp"
#include "base/runtime/task_set.hpp"
#include "comm/comm.hpp"
#include "comm/server.hpp"
#include "core/logs.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/dashboard/channel.hpp"
#include "scheduler/expansion.hpp"
#include "scheduler/handlers.hpp"
#include "scheduler/leases.hpp"
#include "scheduler/local_cell.hpp"
#include "scheduler/query_tables.hpp"
#include "scheduler/senders.hpp"

namespace velmor_scheduler {

using velmor_comm::CommResult;
using velmor_comm::Transport;
using velmor_core::scheduler::SchedulerState;

// The scheduler state in its single-threaded cell, with the lease expiry's own clock. The tick
// and the send-failure handler hold it weakly through the two interfaces.
class StateCell final : public LocalCell<SchedulerState>, public LeaseExpiryTarget, public WorkerRemoval {
 public:
  explicit StateCell(const velmor_core::scheduler::StateSettings& settings =
                         velmor_core::scheduler::StateSettings::from_env())
      : LocalCell<SchedulerState>(settings) {}

  LeaseClock lease_clock;
  // When the tick last looked for silent workers; none before its first look.
  velmor_core::scheduler::Clock::time_point last_silence_check{};

  // One lease pass on an already borrowed state (the batch handler's borrow), with the stall
  // snapshot step.
  StepMessages expire_on(SchedulerState& s);

  StepMessages expire_leases() override;
  // Only on a tick that came on time (the previous look at most a few seconds before): after a
  // stall of the scheduler's own loop, the heartbeats that queued up meanwhile are read first.
  SilentWorkers remove_silent_workers() override;
  bool has_worker(std::string_view worker) override;
  StepMessages remove_worker(const TaskKey& worker) override;
};

using SharedState = std::shared_ptr<StateCell>;

// Tasks of one scheduler spawned by its batches (submissions, query replies) and its start-up
// (tick, send-failure handler, log drain, dashboard hooks); the blocking pool that runs
// expansions off the loop.
struct ServiceTasks {
  explicit ServiceTasks(rt::Executor ex, std::shared_ptr<rt::BlockingPool> blocking)
      : executor(ex), pool(std::move(blocking)), tasks(std::move(ex)) {}
  rt::Executor executor;
  std::shared_ptr<rt::BlockingPool> pool;
  rt::TaskSet tasks;
};

// What the batch handler captures: its own clones of the service's members.
struct BatchContext {
  SharedState state;
  std::shared_ptr<PeerSenders> peer_senders;
  LogQueries log_queries;
  SpanQueries span_queries;
  Expander expander;  // empty: no expander configured
  std::shared_ptr<ServiceTasks> tasks;
};

// ---- coalescing --------------------------------------------------------------------------

// Folds runs of like reports: TaskFinished/TasksFinished into one TasksFinished per worker,
// DataForClient/DataForClients into one DataForClients (each item with a fresh trace
// context), and consecutive DataReceived of one (source, destination) pair into one. A
// message of another group first flushes the pending one, so groups keep their relative order.
std::vector<Message> batch_inbound_scheduler_messages(std::vector<Message> messages);

// ---- dispatch ----------------------------------------------------------------------------

// Appends each peer's list to the accumulator's list for the peer, keeping order.
void merge_msgs(WorkerMessages& acc, WorkerMessages map);
void merge_msgs(ClientMessages& acc, ClientMessages map);

// One message into the state machine: registrations are logged, the four queries answered
// (one reply appended to `replies`), everything else goes to the message handlers.
MessageEffects handle_message_inner(SchedulerState& state, std::string_view peer_id, Message message,
                                    std::vector<Message>& replies);

// The whole batch: coalescing, dispatch under one state borrow with per-kind timing, lease
// expiry, then the spawned submissions and query replies and one hand-over to the senders.
void handle_message_batch(const BatchContext& ctx, const TaskKey& peer_id, std::vector<Message> messages,
                          const std::shared_ptr<ConnectionManager>& cm);

// After each TasksFinished: the four state counts from the per-prefix records, and the
// completion check (the aggregates when nothing waits, runs or is queued). True when the graph
// was found worked off: the caller then prints the completion report.
bool refresh_counts_and_check_completion(const SchedulerState& state);

// ---- queries -----------------------------------------------------------------------------

// The debug name of a task state ("Memory"), as queries answer it.
std::string_view task_state_name(velmor_core::SchedulerTaskState s);
// The QueryDumpState text: validation result, counts, workers, then the tasks in Processing,
// Waiting, Erred and Memory.
std::string dump_state_text(const SchedulerState& state);
// QuerySchedulerState's answer at monotonic time `now`.
velmor_core::SchedulerStateInfo scheduler_state_info(const SchedulerState& state,
                                                     const std::vector<TaskKey>& keys, bool include_tasks,
                                                     bool include_workers,
                                                     velmor_core::scheduler::Clock::time_point now);

// ---- log drain ---------------------------------------------------------------------------

// Takes every entry queued right now (none once the queue is closed) into `buffer`, one
// exclusive borrow per entry; returns how many were moved.
size_t drain_log_entries(velmor_core::logs::LogReceiver& capture, StateCell& state);

// ---- the service object ------------------------------------------------------------------

// What a scheduler is started with, beside its listener.
struct SchedulerOptions {
  Expander expander;  // empty: submissions are refused with fallback
  // Runs expansions; a pool of its own when none is given.
  std::shared_ptr<rt::BlockingPool> expansion_pool;
  // Settings of the state; read from the environment when none are given.
  std::optional<velmor_core::scheduler::StateSettings> state_settings;
};

class Scheduler {
 public:
  SharedState state;
  std::shared_ptr<PeerSenders> peer_senders;
  std::shared_ptr<ConnectionManager> connection_manager;
  LogQueries log_queries;
  SpanQueries span_queries;
  Expander expander;
  std::shared_ptr<ServiceTasks> tasks;

  // Builds the service on the current loop and binds its listener through the connection
  // manager with the batch handler (the accept loop starts). The transport's listen error
  // when the listener cannot be bound.
  static rt::Task<CommResult<std::shared_ptr<Scheduler>>> bind_with_expander(std::shared_ptr<Transport> transport,
                                                                             std::string address,
                                                                             SchedulerOptions options = {});

  // The callback the connection manager calls per chunk. Its task completes without
  // suspending: the whole batch is handled on its first run.
  velmor_comm::BatchHandler create_batch_handler() const;
  BatchContext batch_context() const;

  // The shared handles, each cloned under a shared borrow of the state.
  std::shared_ptr<velmor_core::scheduler::LastActive> last_active();
  std::shared_ptr<std::atomic<uint64_t>> n_tasks();
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen();
  std::shared_ptr<std::atomic<uint64_t>> n_workers();
  std::shared_ptr<std::atomic<uint64_t>> n_remote_workers();
  std::shared_ptr<velmor_core::scheduler::WorkerCountSignal> worker_count_signal();

  // Moves captured log entries into the state's log buffer, which the log route reads, every
  // `period` (first at once, missed periods delivered back to back), one exclusive borrow per
  // entry. Ends with the loop.
  void start_log_drain(velmor_core::logs::LogReceiver capture,
                       std::chrono::nanoseconds period = std::chrono::milliseconds(10));

  // Starts a task of the service (start-up hooks use it).
  rt::TaskHandle spawn(rt::Task<void> task);

  // The dashboard's tasks: the cloud detection unless `listen_address` is a loopback address,
  // then the snapshot loop publishing on `updates` every 100 ms while a browser listens.
  void start_dashboard_updates(std::string_view listen_address, dashboard::UpdateSender updates);
};

}  // namespace velmor_scheduler
