// Start-up order of the scheduler service, thread pinning and the reset of its figures.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/metric_counters.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/startup.hpp"
#include "scheduler/summary.hpp"

namespace velmor_scheduler {

// Brings the service up in one coroutine, picks and applies the core for the thread that calls the
// pinning code, and clears process-wide counters. Start-up depends on its order: the bind yields
// the shared scheduler, whose connection manager, senders and state are then lent weakly to the
// background tasks, and the start report is filled before a dashboard hook sees it. Pinning is
// separate and touches no scheduler object: a pure choice of core is followed by the system call
// that applies it.
SchedulerHandles take_handles(Scheduler& scheduler) {
  SchedulerHandles h;
  h.last_active = scheduler.last_active();
  h.n_tasks = scheduler.n_tasks();
  h.total_tasks_seen = scheduler.total_tasks_seen();
  h.n_workers = scheduler.n_workers();
  h.n_remote_workers = scheduler.n_remote_workers();
  h.worker_count_signal = scheduler.worker_count_signal();
  return h;
}

// The bind is the only await, so once it succeeds this coroutine runs to its end without
// suspending.
rt::Task<CommResult<SchedulerStart>> start_scheduler(std::shared_ptr<Transport> transport, std::string address,
                                                     SchedulerOptions options, StartupOptions startup) {
  // All three arguments are moved away here; the address is therefore read back from the
  // connection manager below.
  auto bind = Scheduler::bind_with_expander(std::move(transport), std::move(address), std::move(options));
  auto bound = co_await std::move(bind);
  if (!bound.ok()) co_return velmor_base::Err(std::move(bound).error());
  std::shared_ptr<Scheduler> sched = std::move(bound).value();

  SchedulerStart start;
  start.address = sched->connection_manager->address().str();
  summary::set_summary_label(start.address);
  if (startup.start_report_threads) {
    startup.start_report_threads();
  } else {
    summary::init_from_env_once();
  }
  // Fills the send-failure channel that sender tasks copy, so it has to run before a sender that
  // should report failures starts.
  start_worker_send_failure_handler(sched->peer_senders, std::weak_ptr<WorkerRemoval>(sched->state),
                                    std::weak_ptr<ConnectionManager>(sched->connection_manager));
  sched->spawn(start_scheduler_tick(std::weak_ptr<LeaseExpiryTarget>(sched->state),
                                    std::weak_ptr<PeerSenders>(sched->peer_senders),
                                    std::weak_ptr<ConnectionManager>(sched->connection_manager),
                                    startup.tick_period));
  start.handles = take_handles(*sched);
  start.scheduler = sched;

  // Runs last because start_server receives the report, with its scheduler and handles already
  // set.
  if (startup.dashboard) {
    DashboardStartup& d = *startup.dashboard;
    if (d.start_server) d.start_server(start);
    if (d.cloud_probe) d.cloud_probe(*sched);
    if (d.dashboard_updates) d.dashboard_updates(*sched);
    if (d.observability_handler) d.observability_handler(*sched);
    if (d.log_capture) sched->start_log_drain(std::move(*d.log_capture));
  }
  co_return start;
}

// ---- pinning -----------------------------------------------------------------------------

std::optional<uint64_t> choose_pin_core(const std::optional<std::string>& value, uint64_t n_cores) {
  if (!value) return std::nullopt;
  const std::string_view text = velmor_base::settings::trim(*value);
  if (text.empty() || text == "-1" || text == "none" || text == "off") return std::nullopt;
  // Counting zero cores as one keeps n - 1 from wrapping round.
  const uint64_t n = n_cores == 0 ? 1 : n_cores;
  const auto requested = velmor_base::settings::parse_u64(text);
  // With 8 cores, "3" gives 3, while "8" and "abc" both give 7.
  if (requested && *requested < n) return *requested;
  return n - 1;
}

uint64_t configured_cores() {
  // Counts configured processors, including offline ones, so a core in range can still be refused
  // when pinning; sysconf returns -1 on failure, which becomes 1.
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

void pin_event_loop_thread() {
  const uint64_t n = configured_cores();
  const auto raw = velmor_base::settings::get("VELMOR_SCHEDULER_CORE");
  const auto core = choose_pin_core(raw, n);
  if (!core) return;
  // A core that does not exist (or no number at all) falls back to the last core: say so.
  if (const auto asked = velmor_base::settings::parse_u64(velmor_base::settings::trim(*raw)); !asked || *asked != *core)
    velmor_base::settings::warn_unusable_once(
        "VELMOR_SCHEDULER_CORE", *raw,
        asked ? fmt::format("this machine has {} cores, numbered from 0", n) : std::string("not a core number"),
        fmt::format("the last core, {}", *core));
  bool pinned = false;
  // cpu_set_t has a fixed size; a core index beyond it skips the call and ends in the warning
  // below.
  if (*core < CPU_SETSIZE) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(*core), &set);
    // Returns an error number directly, zero meaning success. Threads created later by this one
    // inherit the mask.
    pinned = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
  }
  if (pinned) {
    VELMOR_INFO("lifecycle", fmt::format("Pinned scheduler event loop to core {} (of {} cores)", *core, n));
  } else {
    VELMOR_WARN("lifecycle",
                fmt::format("Could not pin scheduler event loop to core {} (affinity unsupported?)", *core));
  }
}

// ---- metrics -----------------------------------------------------------------------------

void reset_metrics() {
  velmor_core::timing_buckets::reset();
  // A relaxed store orders nothing else, so a concurrent reader may see this reset and the bucket
  // reset at different moments.
  velmor_core::metric_counters::scheduler.tasks_completed.store(0, std::memory_order_relaxed);
}

}  // namespace velmor_scheduler
