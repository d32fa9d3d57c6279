/*
 * Sums the scheduler state up in one flat object and writes that object as JSON. The task table is
 * walked once for the per-state counts, the other figures come from container sizes and running
 * totals of the state, and the last few are read from process-wide atomic counters. The summary
 * holds plain values and nothing that points into the state, so it can be written after the state
 * has moved on.
 */
#include "scheduler/observability/cluster.hpp"

#include "core/metric_counters.hpp"
#include "core/scheduler/state.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

using velmor_core::SchedulerTaskState;

ClusterSummary compute_cluster_summary(const velmor_core::scheduler::SchedulerState& s) {
  ClusterSummary c;
  c.timestamp_ms = timestamp_ms();
  c.tasks_total = s.tasks.size();
  for (const auto& [key, t] : s.tasks) {
    switch (t->state) {
      case SchedulerTaskState::Released: ++c.tasks_released; break;
      case SchedulerTaskState::Waiting: ++c.tasks_waiting; break;
      case SchedulerTaskState::Processing: ++c.tasks_processing; break;
      case SchedulerTaskState::Memory: ++c.tasks_memory; break;
      case SchedulerTaskState::Erred: ++c.tasks_erred; break;
      // A Queued task ends up here, so the five state counts need not add up to tasks_total.
      default: break;
    }
  }
  // Members, not heap entries: the heaps may still hold stale ones.
  for (const auto& [prefix, queue] : s.queued) c.tasks_queued += queue.len();
  c.workers_total = s.workers.size();
  c.workers_idle = s.idle.size();
  c.clients_total = s.clients.size();
  c.total_threads = s.total_threads;
  c.total_occupancy = s.total_occupancy;
  c.pending_transfers = s.pending_transfers.size();
  // Sizes come from workers: the sum saturates and a negative size counts as 0.
  namespace vs = velmor_core::scheduler;
  // Each entry weighs its size times its attempts, with at least one attempt: 100 bytes at 3
  // attempts add 300, 100 bytes at 0 attempts add 100, and a size of -5 adds 0.
  for (const auto& [pair, p] : s.pending_transfers)
    c.pending_transfer_bytes = vs::sat_add(c.pending_transfer_bytes,
                                           vs::sat_mul(p.nbytes > 0 ? p.nbytes : 0, p.attempts > 1 ? p.attempts : 1));
  c.transfer_failures = velmor_core::scheduler::transfers_failed_total().load(std::memory_order_relaxed);
  c.event_log_total = s.events.events_total();
  namespace mc = velmor_core::metric_counters;
  // These atomics are loaded one by one with relaxed order, so together they are no exact snapshot
  // of a single moment.
  c.tasks_submitted = mc::scheduler.tasks_submitted.load(std::memory_order_relaxed);
  c.tasks_completed = mc::scheduler.tasks_completed.load(std::memory_order_relaxed);
  // The Erred total the service stores at the end of every message batch.
  c.tasks_failed = velmor_core::timing_buckets::g_aggregates.erred.load(std::memory_order_relaxed);
  return c;
}

// Each key must be followed by exactly one value. The byte total is the one signed integer and
// therefore goes through i64.
void ClusterSummary::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("velmor_version");
  if (velmor_version) w.string(*velmor_version); else w.null();
  w.key("tasks_total"); w.u64(tasks_total);
  w.key("tasks_released"); w.u64(tasks_released);
  w.key("tasks_waiting"); w.u64(tasks_waiting);
  w.key("tasks_processing"); w.u64(tasks_processing);
  w.key("tasks_memory"); w.u64(tasks_memory);
  w.key("tasks_erred"); w.u64(tasks_erred);
  w.key("tasks_queued"); w.u64(tasks_queued);
  w.key("workers_total"); w.u64(workers_total);
  w.key("workers_idle"); w.u64(workers_idle);
  w.key("clients_total"); w.u64(clients_total);
  w.key("total_threads"); w.u64(total_threads);
  w.key("total_occupancy"); w.f64(total_occupancy);
  w.key("pending_transfers"); w.u64(pending_transfers);
  w.key("pending_transfer_bytes"); w.i64(pending_transfer_bytes);
  w.key("transfer_failures"); w.u64(transfer_failures);
  w.key("event_log_total"); w.u64(event_log_total);
  w.key("tasks_submitted"); w.u64(tasks_submitted);
  w.key("tasks_completed"); w.u64(tasks_completed);
  w.key("tasks_failed"); w.u64(tasks_failed);
  w.end_object();
}

}  // namespace velmor_scheduler::observability
