/*
 * Turns the scheduler's state into the progress report and writes that report as JSON.
 * compute_progress_report gives each worker a row and adds it into the totals, then goes through
 * the prefixes for queued counts, statistics and links between prefixes, and takes the per-prefix
 * rows from compute_task_prefix_progress. Prefix names are copied into the report, while the
 * lookup maps used on the way hold only views. The write_json methods read the finished structs
 * and need no scheduler state.
 */
#include "scheduler/observability/progress.hpp"

#include "core/keys.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vs = velmor_core::scheduler;
using S = velmor_core::SchedulerTaskState;

namespace {
constexpr size_t idx(S s) { return static_cast<size_t>(s); }

// Sums of peer-reported figures saturate.
void add(uint64_t& into, uint64_t v) { into = vs::sat_add_u(into, v); }

// cpu_percent and occupancy are plain sums, not averages: workers at 50 and 70 give 120. A figure
// missing from this list is not summed into the totals; prefixes is filled separately by
// compute_progress_report.
void add_row(WorkerProgress& t, const WorkerProgress& r) {
  t.cpu_percent += r.cpu_percent;
  t.occupancy += r.occupancy;
  // The list's elements are const copies, so they carry pointers through which add can still
  // change the fields of t.
  for (auto [into, v] : std::initializer_list<std::pair<uint64_t*, uint64_t>>{
           {&t.memory_bytes, r.memory_bytes},
           {&t.managed_memory_bytes, r.managed_memory_bytes},
           {&t.data_count, r.data_count},
           {&t.processing, r.processing},
           {&t.in_memory, r.in_memory},
           {&t.bytes_produced, r.bytes_produced},
           {&t.bytes_received, r.bytes_received},
           {&t.bytes_sent, r.bytes_sent},
           {&t.tasks_with_data, r.tasks_with_data},
           {&t.spilled_count, r.spilled_count},
           {&t.spilled_bytes, r.spilled_bytes},
           {&t.spill_count, r.spill_count},
           {&t.spill_write_ns, r.spill_write_ns},
           {&t.unspill_count, r.unspill_count},
           {&t.unspill_bytes, r.unspill_bytes},
           {&t.unspill_read_ns, r.unspill_read_ns},
           {&t.ready_count, r.ready_count},
           {&t.executing_count, r.executing_count},
           {&t.waiting_on_disk_count, r.waiting_on_disk_count},
           {&t.waiting_count, r.waiting_count},
           {&t.inbound_in_flight_bytes, r.inbound_in_flight_bytes},
           {&t.transfer_send_serialized_bytes, r.transfer_send_serialized_bytes},
           {&t.transfer_send_compressed_bytes, r.transfer_send_compressed_bytes},
           {&t.spill_serialized_bytes, r.spill_serialized_bytes},
           {&t.spill_compressed_bytes, r.spill_compressed_bytes},
           {&t.unspill_current_compressed_bytes, r.unspill_current_compressed_bytes},
           {&t.unspill_decompressed_bytes, r.unspill_decompressed_bytes},
           {&t.transient_memory_bytes, r.transient_memory_bytes},
           {&t.allocator_arena_bytes, r.allocator_arena_bytes},
           {&t.allocator_allocated_bytes, r.allocator_allocated_bytes},
           {&t.allocator_free_bytes, r.allocator_free_bytes},
           {&t.allocator_mmap_bytes, r.allocator_mmap_bytes},
           {&t.allocator_releasable_top_bytes, r.allocator_releasable_top_bytes},
       })
    add(*into, v);
}

}  // namespace

std::vector<TaskPrefixProgress> compute_task_prefix_progress(const std::vector<vs::PrefixState>& prefixes) {
  std::vector<TaskPrefixProgress> rows;
  for (const auto& p : prefixes) {
    const auto& c = p.state_counts;
    bool any = false;
    // Forgotten is the loop's bound and not a tested slot, so a prefix with forgotten tasks alone
    // gets no row. This relies on Forgotten coming after the other states in the enum.
    for (size_t i = 0; i < idx(S::Forgotten); ++i) any = any || c[i] != 0;
    if (!any) continue;
    TaskPrefixProgress r;
    r.name = p.name.str();
    for (size_t i = 0; i < 8; ++i) r.state_counts[i] = c[i];
    r.duration_average = p.avg_duration;
    r.memory_bytes = p.memory_bytes;
    r.cumulative_duration = p.total_duration;
    r.cumulative_bytes = as_i64(p.total_nbytes);
    r.finished = p.finished;
    // Without a positive average, time_remaining keeps its default of -1.0, meaning no estimate.
    if (p.avg_duration > 0.0) {
      // The first count is widened so that the sum runs in 64 bits. With an average of 2.0, one
      // waiting and three processing tasks give 4 * 2.0 = 8.0; running tasks count in full, and
      // the result is not divided by the number of threads.
      const uint64_t remaining = uint64_t{c[idx(S::Waiting)]} + c[idx(S::Queued)] + c[idx(S::NoWorker)] + c[idx(S::Processing)];
      r.time_remaining = p.avg_duration * static_cast<double>(remaining);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

ProgressReport compute_progress_report(const vs::SchedulerState& s) {
  ProgressReport r;
  r.timestamp_ms = timestamp_ms();
  r.workers.reserve(s.workers.size());
  for (const auto& [addr, w] : s.workers) {
    r.workers.push_back(worker_progress(*w));
    add_row(r.totals, r.workers.back());
  }
  for (const auto& p : s.prefixes) {
    const auto& c = p.state_counts;
    if (c[idx(S::Processing)] != 0 || c[idx(S::Memory)] != 0)
      r.totals.prefixes.emplace_back(p.name.str(), PrefixCounts{c[idx(S::Processing)], c[idx(S::Memory)]});
    if (c[idx(S::Queued)] != 0) r.queued.emplace_back(p.name.str(), c[idx(S::Queued)]);
  }

  TextMap<size_t> stats_index;
  // Finds or creates the statistics row of a prefix. The map stores positions because prefix_stats
  // may move its elements as it grows; for the same reason a returned reference holds only until
  // the next call that adds a row. The map's keys are views, so the text behind name must outlive
  // the map.
  auto entry = [&](std::string_view name) -> PrefixStats& {
    auto [it, fresh] = stats_index.try_emplace(name, r.prefix_stats.size());
    if (fresh) r.prefix_stats.emplace_back(std::string(name), PrefixStats{});
    return r.prefix_stats[it->second].second;
  };
  for (const auto& p : s.prefixes) {
    const auto& c = p.state_counts;
    // Released, NoWorker and erred counts earn no row here, so a prefix can appear in prefixes yet
    // be absent from prefix_stats.
    if (c[idx(S::Waiting)] == 0 && c[idx(S::Queued)] == 0 && c[idx(S::Processing)] == 0 && c[idx(S::Memory)] == 0 &&
        p.memory_bytes == 0)
      continue;
    PrefixStats& e = entry(p.name.view());
    e.waiting = c[idx(S::Waiting)];
    e.queued = c[idx(S::Queued)];
    e.processing = c[idx(S::Processing)];
    e.memory = c[idx(S::Memory)];
    e.memory_bytes = p.memory_bytes;
    e.duration_avg = p.avg_duration;
    // Stays 0.0 without a positive average. NoWorker tasks are left out, unlike in time_remaining:
    // an average of 0.5 with 2 waiting, 1 queued and 3 processing tasks gives 3.0.
    if (e.duration_avg > 0.0) e.time_estimate = e.duration_avg * static_cast<double>(e.waiting + e.queued + e.processing);
  }
  bool copied = false;
  for (const auto& p : s.prefixes) {
    if (p.dependents.empty()) continue;
    // This may add a row with zero counts for a prefix the loop above passed over, so that its
    // dependents are still reported.
    PrefixStats& e = entry(p.name.view());
    for (const auto& [name, n] : p.dependents) {
      if (n == 0) continue;
      e.dependents.emplace_back(name.str(), n);
      copied = true;
    }
  }
  // Links are counted task by task only if no recorded count was copied. Each dependents list is
  // therefore still empty here, which the positions kept in seen rely on.
  if (!copied && !s.tasks.empty() && s.tasks.size() <= kDependentsScanMaxTasks) {
    // Per prefix: dependent prefix → position in its entry's list.
    TextMap<TextMap<size_t>> seen;
    for (const auto& [key, t] : s.tasks) {
      if (t->dependents.size() == 0) continue;
      const std::string_view prefix = velmor_core::key_split(key.view());
      PrefixStats& e = entry(prefix);
      auto& pos = seen[prefix];
      for (const auto& d : t->dependents) {
        const std::string_view dp = velmor_core::key_split(d.view());
        auto [it, fresh] = pos.try_emplace(dp, e.dependents.size());
        if (fresh) e.dependents.emplace_back(std::string(dp), 0);
        // Counts task-to-task links, not distinct tasks: two tasks of one prefix that share a
        // dependent add 2 to that dependent's prefix.
        e.dependents[it->second].second += 1;
      }
    }
  }
  r.prefixes = compute_task_prefix_progress(s.prefixes);
  namespace mc = velmor_core::metric_counters;
  // The two counters are loaded separately with relaxed order, so they need not reflect one
  // instant.
  r.tasks_completed = mc::scheduler.tasks_completed.load(std::memory_order_relaxed);
  r.tasks_submitted = mc::scheduler.tasks_submitted.load(std::memory_order_relaxed);
  r.total_threads = s.total_threads;
  return r;
}

void TaskPrefixProgress::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("name"); w.string(name);
  w.key("state_counts");
  w.begin_array();
  for (auto c : state_counts) w.u64(c);
  w.end_array();
  w.key("duration_average"); w.f64(duration_average);
  w.key("memory_bytes"); w.i64(memory_bytes);
  w.key("cumulative_duration"); w.f64(cumulative_duration);
  w.key("cumulative_bytes"); w.i64(cumulative_bytes);
  w.key("time_remaining"); w.f64(time_remaining);
  w.key("finished"); w.u64(finished);
  w.end_object();
}

void ProgressReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("tasks_completed"); w.u64(tasks_completed);
  w.key("tasks_submitted"); w.u64(tasks_submitted);
  w.key("total_threads"); w.u64(total_threads);
  w.key("workers");
  w.begin_array();
  for (const auto& row : workers) row.write_json(w);
  w.end_array();
  w.key("totals"); totals.write_json(w);
  w.key("queued");
  w.begin_object();
  for (const auto& [name, n] : queued) {
    w.key(name);
    w.u64(n);
  }
  w.end_object();
  w.key("prefixes");
  w.begin_array();
  for (const auto& p : prefixes) p.write_json(w);
  w.end_array();
  w.key("prefix_stats");
  w.begin_object();
  // entry() keeps the names in this list unique, so no key repeats within the object.
  for (const auto& [name, e] : prefix_stats) {
    w.key(name);
    w.begin_object();
    w.key("waiting"); w.u64(e.waiting);
    w.key("queued"); w.u64(e.queued);
    w.key("processing"); w.u64(e.processing);
    w.key("memory"); w.u64(e.memory);
    w.key("memory_bytes"); w.i64(e.memory_bytes);
    w.key("duration_avg"); w.f64(e.duration_avg);
    w.key("time_estimate"); w.f64(e.time_estimate);
    w.key("dependents");
    w.begin_object();
    for (const auto& [dn, n] : e.dependents) {
      w.key(dn);
      w.u64(n);
    }
    w.end_object();
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

}  // namespace velmor_scheduler::observability
