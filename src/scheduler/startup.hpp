// Start-up of a scheduler on its thread's event loop, in one call: the service and its
// listener, the run-summary label, the process-wide report threads, the send-failure handler
// and the tick; the five shared handles the host reads from other threads; and, with a
// dashboard, the dashboard's tasks and the captured-log drain. Also the pinning of the
// scheduler thread to one core and the reset of the service's process-wide figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logs.hpp"
#include "scheduler/scheduler.hpp"

namespace velmor_scheduler {

// The handles the host keeps; each may outlive the scheduler.
struct SchedulerHandles {
  std::shared_ptr<velmor_core::scheduler::LastActive> last_active;
  std::shared_ptr<std::atomic<uint64_t>> n_tasks;
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen;
  std::shared_ptr<std::atomic<uint64_t>> n_workers;
  std::shared_ptr<std::atomic<uint64_t>> n_remote_workers;
  std::shared_ptr<velmor_core::scheduler::WorkerCountSignal> worker_count_signal;
};

// What the start-up hands the host.
struct SchedulerStart {
  std::shared_ptr<Scheduler> scheduler;
  std::string address;  // the bound listener's address
  SchedulerHandles handles;
};

// A task the start-up starts for the dashboard: given the service, it spawns what it runs
// (through Scheduler::spawn) and returns.
using StartupHook = std::function<void(Scheduler&)>;

// The dashboard part of the start-up. Each hook is optional.
struct DashboardStartup {
  // Called with the start report once the handles are out; the host starts its dashboard
  // server here, before the dashboard's tasks.
  std::function<void(const SchedulerStart&)> start_server;
  StartupHook cloud_probe;
  StartupHook dashboard_updates;
  StartupHook observability_handler;
  // Drained into the state's log buffer every 10 ms, started last.
  std::optional<velmor_core::logs::LogReceiver> log_capture;
};

struct StartupOptions {
  std::chrono::nanoseconds tick_period = std::chrono::seconds(1);
  // Starts the process-wide report threads; empty: summary::init_from_env_once.
  std::function<void()> start_report_threads;
  // Absent: no dashboard.
  std::optional<DashboardStartup> dashboard;
};

// The whole start-up, on the current loop, in this order: bind the listener with the batch
// handler; publish the summary label (the bound address); start the report threads; start the
// send-failure handler; start the tick; take the five handles; then, with a dashboard, the
// host's server, the cloud probe, the dashboard updates, the observability handler and the
// log drain. The transport's error when the listener cannot be bound (nothing else started).
rt::Task<CommResult<SchedulerStart>> start_scheduler(std::shared_ptr<Transport> transport, std::string address,
                                                     SchedulerOptions options = {}, StartupOptions startup = {});

// The five handles, taken in the order last_active, n_tasks, total_tasks_seen, n_workers,
// worker_count_signal.
SchedulerHandles take_handles(Scheduler& scheduler);

// ---- pinning -----------------------------------------------------------------------------

// The core VELMOR_SCHEDULER_CORE asks for on a machine of `n_cores` configured processors:
// none when unset, empty (after trimming), "-1", "none" or "off"; the number when it is a
// core index; else (a number out of range, or not a number) the last core.
std::optional<uint64_t> choose_pin_core(const std::optional<std::string>& value, uint64_t n_cores);

// Configured processors of the machine, at least 1.
uint64_t configured_cores();

// Pins the calling thread as VELMOR_SCHEDULER_CORE asks (read now), logging the outcome;
// called by the scheduler thread before it builds its loop. A failed request only warns.
void pin_event_loop_thread();

// ---- metrics -----------------------------------------------------------------------------

// Zeroes the timing buckets, the aggregate counters, the completed-task count, the
// transfer-failure total, the progress clock and the sender busy totals. The tick's liveness
// counters stay.
void reset_metrics();

}  // namespace velmor_scheduler
