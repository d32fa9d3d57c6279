// Figures the state gives to others (the worker count the load asks for, one task as a
// row) and reports from outside folded into it (client phases, worker heartbeats).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/settings.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

namespace {

using S = SchedulerTaskState;

// Seconds of work one task of the prefix stands for; 0.5 s while unmeasured.
double unit_duration(const SchedulerState& s, uint32_t prefix_id) {
  // A task whose prefix has no entry in the table counts like one whose prefix has no measured
  // time.
  if (prefix_id >= s.prefixes.size()) return 0.5;
  const double avg = s.prefixes[prefix_id].avg_duration;
  return avg >= 0.0 ? avg : 0.5;  // NaN fails the test too
}

// A limit that is set wins even when it is 0; the total serves only when no limit was given.
uint64_t worker_limit(const SchedWorkerState& w) { return w.memory_limit ? *w.memory_limit : w.memory_total; }

// With duplicate names the first pair wins. The pointer leads into attrs, so it holds only while
// the caller's list lives unchanged.
template <typename Attrs>
const std::string* attribute(const Attrs& attrs, std::string_view name) {
  for (const auto& [k, v] : attrs) {
    if (k == name) return &v;
  }
  return nullptr;
}

// A missing attribute and one that does not parse both give 0, which is why callers read a
// trace_id of 0 as "not given".
template <typename Attrs>
uint64_t number_attribute(const Attrs& attrs, std::string_view name) {
  const std::string* v = attribute(attrs, name);
  if (!v) return 0;
  return velmor_base::settings::parse_u64(*v).value_or(0);
}

}  // namespace

uint64_t SchedulerState::adaptive_target() const {
  uint64_t backlog_count = 0;
  double backlog_secs = 0.0;
  for (uint32_t p = 0; p < prefixes.size(); ++p) {
    const auto& counts = prefixes[p].state_counts;
    // The first count is widened so that the sum is made in 64 bits. Reading the prefix counters
    // avoids a walk over the tasks.
    const uint64_t n = uint64_t{counts[static_cast<size_t>(S::Queued)]} + counts[static_cast<size_t>(S::NoWorker)];
    backlog_count += n;
    backlog_secs += static_cast<double>(n) * unit_duration(*this, p);
  }
  const uint64_t n_workers_now = workers.size();
  // Without workers, tasks that wait on nothing may still stand in Waiting, so they join the
  // backlog. This costs a walk over all tasks, made only in this case.
  if (n_workers_now == 0) {
    for (const auto& [key, t] : tasks) {
      if (t->state == S::Waiting && t->waiting_on.empty()) {
        backlog_count += 1;
        backlog_secs += unit_duration(*this, t->prefix_id);
      }
    }
  }
  uint64_t running_count = 0;
  double running_secs = 0.0;
  for (const auto& [addr, w] : workers) {
    for (const auto& k : w->processing) {
      const TaskState* t = task(k);
      // Tasks sent ahead of their inputs cannot run yet and would inflate the demand; keys without
      // a record are skipped.
      if (!t || !t->waiting_on.empty()) continue;
      running_count += 1;
      running_secs += unit_duration(*this, t->prefix_id);
    }
  }
  // Asks for one thread per five seconds of work, but not for more threads than tasks. Three tasks
  // of 60 s give min(3, 180 / 5 = 36) = 3; ten tasks of 0.5 s give min(10, 1) = 1.
  uint64_t cpu = std::min(sat_add_u(backlog_count, running_count), ceil_to_u64((backlog_secs + running_secs) / 5.0));
  if (n_workers_now > 0) {
    if (total_threads > 0) {
      // Turns threads into workers by the present average size: 36 threads wanted, with 4 workers
      // holding 16 threads, give 36 / 16 * 4 = 9 workers.
      cpu = ceil_to_u64(static_cast<double>(cpu) / static_cast<double>(total_threads) *
                        static_cast<double>(n_workers_now));
    }
  } else if (backlog_count > 0) {
    // Prefixes measured at 0.0 s can bring the figure to 0; a backlog still needs one worker to
    // start.
    cpu = std::max<uint64_t>(cpu, 1);
  }
  // Limits, sizes and bytes are worker-reported: their sums saturate.
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t memory = 0;
  if (n_workers_now > 0) {
    for (const auto& [addr, w] : workers) {
      limit = sat_add_u(limit, worker_limit(*w));
      used = sat_add_u(used, w->nbytes_in_memory);
    }
    // Use above 60% of the summed limits asks for twice the workers: 4 become 8. A sum of 0 gives
    // nothing to compare against.
    if (limit != 0 && used >= 1 && static_cast<double>(used) > 0.6 * static_cast<double>(limit)) {
      memory = sat_add_u(n_workers_now, n_workers_now);
    }
  }
  const uint64_t target = std::max(cpu, memory);
  if (target >= n_workers_now) return target;

  // The cluster may shrink, but only by idle workers whose data the rest can hold.
  std::vector<const SchedWorkerState*> order;
  order.reserve(n_workers_now);
  bool any_idle = false;
  for (const auto& [addr, w] : workers) {
    order.push_back(w.get());
    any_idle = any_idle || w->processing.empty();
  }
  if (!any_idle) return n_workers_now;
  auto held = [](const SchedWorkerState* w) {
    return static_cast<int64_t>(w->nbytes_in_memory);  // compared as signed, as reported
  };
  // Busy workers come first, then those holding more data, so the walk from the back meets the
  // idle workers with the least data first. Ties keep the order of the worker table.
  std::stable_sort(order.begin(), order.end(), [&](const SchedWorkerState* a, const SchedWorkerState* b) {
    const bool a_busy = !a->processing.empty();
    const bool b_busy = !b->processing.empty();
    if (a_busy != b_busy) return a_busy;
    return held(a) > held(b);
  });
  // What stays must have room for twice the data in use. The used figure is not lowered on the
  // way, since the data of a removed worker moves to the others. Four idle workers of 10 GB with
  // 12 GB in use: 24 fits in 30, so one may go; 24 does not fit in 20, so the result is 3.
  const double used_twice = 2.0 * static_cast<double>(used);
  uint64_t removable = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const SchedWorkerState* w = *it;
    // Behind the first busy worker met from the back there are only busy ones.
    if (!w->processing.empty()) break;
    const uint64_t wl = worker_limit(*w);
    limit = limit > wl ? limit - wl : 0;
    if (used_twice > static_cast<double>(limit)) break;
    removable += 1;
  }
  return n_workers_now > removable ? n_workers_now - removable : 0;
}

TaskStateInfo SchedulerState::task_to_info(const TaskState& t) const {
  TaskStateInfo info;
  info.key = t.key;
  info.state = std::string(to_text(t.state));
  info.who_wants.assign(t.who_wants.begin(), t.who_wants.end());
  info.who_has.assign(t.who_has.begin(), t.who_has.end());
  info.waiters.assign(t.waiters.begin(), t.waiters.end());
  info.dependencies.assign(t.dependencies.begin(), t.dependencies.end());
  info.dependents.assign(t.dependents.begin(), t.dependents.end());
  info.processing_on = t.processing_on;
  info.nbytes = t.nbytes;
  info.expected_nbytes = t.expected_nbytes;
  return info;
}

// Keeps at most one open phase per client: a start replaces the entry, an end removes it only when
// it matches.
void SchedulerState::update_active_client_phase(const SharedString& client, std::string_view kind,
                                                std::optional<TaskKey> key,
                                                const std::vector<std::pair<std::string, std::string>>& attributes) {
  const bool is_start = kind == "client_phase_start";
  if (!is_start && kind != "client_phase_end") return;
  const std::string* phase = attribute(attributes, "phase");
  if (!phase) return;
  const uint64_t trace_id = number_attribute(attributes, "trace_id");
  auto open = active_client_phases.find(client.view());
  if (!is_start) {
    // An end that arrives late must not close a newer phase of the same name: with trace 7 open,
    // an end for trace 5 changes nothing, while an end without a trace id goes by the name alone.
    if (open != active_client_phases.end() && open->second.name == *phase &&
        (trace_id == 0 || trace_id == open->second.trace_id)) {
      active_client_phases.erase(open);
    }
    return;
  }
  constexpr std::string_view kFallback = "dask_expression_fallback";
  // An open fallback holds its place against starts of other phases until it is closed; a new
  // fallback start may replace it.
  if (open != active_client_phases.end() && open->second.name == kFallback && *phase != kFallback) return;
  ActiveClientPhase next;
  next.name = *phase;
  next.metadata = attributes;
  next.trace_id = trace_id;
  next.start_ns = number_attribute(attributes, "start_ns");
  next.key = std::move(key);
  active_client_phases.insert_or_assign(client, std::move(next));
}

void SchedWorkerState::update_heartbeat(WorkerMetrics hb) {
  last_seen = Clock::now();
  // Placement reads the record's flag: a worker that paused under memory pressure gets no
  // new root-ish work until a heartbeat says it resumed.
  paused = hb.paused;
  // The message is moved from here on, so the paused flag has to be read before. The fields zeroed
  // below are lost to readers of the record: handle_heartbeat compares clear_generation before it
  // calls this.
  metrics = std::move(hb);
  metrics.timestamp_ns = 0;
  metrics.admission_deferrals = 0;
  metrics.cgroup_current_bytes = 0;
  metrics.cgroup_nonreclaimable_bytes = 0;
  metrics.cgroup_memory_max = 0;
  metrics.clear_generation = 0;
}

}  // namespace velmor_core::scheduler
