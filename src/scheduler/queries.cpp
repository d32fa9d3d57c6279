// The synchronous answers of the scheduler: a task's state, every task's state, the state dump
// text and the cluster summary. They read the state only.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.hpp"
#include "core/scheduler/validate.hpp"
#include "core/types.hpp"
#include "scheduler/scheduler.hpp"

namespace velmor_scheduler {

namespace sch = velmor_core::scheduler;
using velmor_core::SchedulerTaskState;

std::string_view task_state_name(SchedulerTaskState s) { return velmor_core::to_text(s); }

namespace {

// Works on any container whose items have `view()`, and writes them in the container's own
// iteration order, without sorting.
template <typename Set>
void append_joined(std::string& out, const Set& set) {
  bool first = true;
  for (const auto& item : set) {
    if (!first) out += ", ";
    first = false;
    out.append(item.view());
  }
}

// The caller passes `empty` because the containers differ: some offer `empty()`, others
// `is_empty()`. An empty set leaves no line at all, so a missing label in the dump means nothing
// was recorded there. A set of a and b under "waiters: " gives "    waiters: a, b".
template <typename Set>
void append_set_line(std::string& out, std::string_view label, const Set& set, bool empty) {
  if (empty) return;
  out += "    ";
  out += label;
  append_joined(out, set);
  out += '\n';
}

// Writes only the relations the task has; a task with none adds nothing below its key.
void append_task_lines(std::string& out, const sch::TaskState& t) {
  if (t.processing_on) {
    out += "    processing_on: ";
    out.append(t.processing_on->view());
    out += '\n';
  }
  append_set_line(out, "waiting_on: ", t.waiting_on, t.waiting_on.empty());
  append_set_line(out, "waiters: ", t.waiters, t.waiters.empty());
  append_set_line(out, "who_has: ", t.who_has, t.who_has.empty());
  append_set_line(out, "who_wants: ", t.who_wants, t.who_wants.is_empty());
  append_set_line(out, "desires_result: ", t.desires_result, t.desires_result.is_empty());
  if (!t.pending_data_requests.is_empty()) {
    out += "    pending_data_requests: ";
    bool first = true;
    // Each entry is a pair, written with an arrow from the first to the second, so (w1, w2) and
    // (w1, w3) read "w1→w2, w1→w3".
    for (const auto& [from, to] : t.pending_data_requests) {
      if (!first) out += ", ";
      first = false;
      out.append(from.view());
      out += "→";
      out.append(to.view());
    }
    out += '\n';
  }
}

}  // namespace

std::string dump_state_text(const SchedulerState& s) {
  std::string out;
  // A failed validation does not stop the dump. Its text goes first and the state is printed after
  // it, since the contents matter most when they are inconsistent.
  if (auto v = sch::try_validate_state(s); !v.ok()) {
    out += "!!! VALIDATION ERROR !!!\n";
    out += v.error().display();
    out += '\n';
  }
  out += "=== Scheduler State ===\n";
  out += "Workers: " + std::to_string(s.workers.size()) + "  Clients: " + std::to_string(s.clients.size()) +
         "  Tasks: " + std::to_string(s.tasks.size()) + "\n";
  if (!s.workers.empty()) {
    out += "\n--- Workers ---\n";
    // Pointers are sorted instead of the workers themselves, so nothing is copied and the output
    // follows the address order whatever the map's order. They point into `s` and are valid only
    // while it stays unchanged.
    std::vector<const sch::SchedWorkerState*> ws;
    ws.reserve(s.workers.size());
    for (const auto& [addr, w] : s.workers) ws.push_back(w.get());
    std::sort(ws.begin(), ws.end(), [](auto* a, auto* b) { return a->address.view() < b->address.view(); });
    for (const auto* w : ws) {
      out.append(w->address.view());
      out += ": processing=" + std::to_string(w->processing.size()) + " has=" + std::to_string(w->has_what.size()) +
             "\n";
    }
  }
  // This array fixes the order of the sections. A task in a state that is not listed still counts
  // in the "Tasks:" total but appears in no section, so the section counts can add up to less than
  // that total.
  constexpr SchedulerTaskState kListed[] = {SchedulerTaskState::Processing, SchedulerTaskState::Waiting,
                                            SchedulerTaskState::Erred, SchedulerTaskState::Memory};
  std::vector<const sch::TaskState*> in_state;
  for (SchedulerTaskState st : kListed) {
    // One vector serves every pass. It must be emptied first, or the tasks of the previous state
    // would be listed again under this one.
    in_state.clear();
    for (const auto& [key, t] : s.tasks) {
      if (t->state == st) in_state.push_back(t.get());
    }
    if (in_state.empty()) continue;
    std::sort(in_state.begin(), in_state.end(), [](auto* a, auto* b) { return a->key.view() < b->key.view(); });
    out += "\n--- ";
    out += task_state_name(st);
    out += " (" + std::to_string(in_state.size()) + ") ---\n";
    // Tasks in memory are listed by key alone on one comma-separated line; the `continue` skips
    // the per-task details that the other states get.
    if (st == SchedulerTaskState::Memory) {
      bool first = true;
      for (const auto* t : in_state) {
        if (!first) out += ", ";
        first = false;
        out.append(t->key.view());
      }
      out += '\n';
      continue;
    }
    for (const auto* t : in_state) {
      out += "\n  ";
      out.append(t->key.view());
      out += '\n';
      append_task_lines(out, *t);
    }
  }
  return out;
}

// Builds the whole answer from one pass over the workers and, if asked, one over the tasks. `now`
// comes from the caller, so all rows measure their age against the same instant.
velmor_core::SchedulerStateInfo scheduler_state_info(const SchedulerState& s, const std::vector<TaskKey>& keys,
                                                     bool include_tasks, bool include_workers,
                                                     sch::Clock::time_point now) {
  velmor_core::SchedulerStateInfo info;
  info.n_workers = s.workers.size();
  for (const auto& [addr, w] : s.workers) {
    info.total_threads = sch::sat_add_u(info.total_threads, w->nthreads);
    info.total_memory = sch::sat_add_u(info.total_memory, w->memory_total);
    // The skip comes after the sums, so the thread and memory totals cover every worker even when
    // no rows are wanted.
    if (!include_workers) continue;
    velmor_core::WorkerStateInfo row;
    row.address = TaskKey(w->address.view());
    row.processing.reserve(w->processing.size());
    for (const auto& k : w->processing) row.processing.emplace_back(k.view());
    row.has_what.reserve(w->has_what.size());
    for (const auto& k : w->has_what) row.has_what.emplace_back(k.view());
    row.nthreads = w->nthreads;
    row.cpu_percent = w->metrics.cpu_percent;
    row.memory_total = w->memory_total;
    row.memory_used = w->metrics.memory_bytes;
    row.data_count = w->metrics.data_count;
    row.spilled_count = w->metrics.spilled_count;
    row.spilled_bytes = w->metrics.spilled_bytes;
    row.executing_count = w->metrics.executing_count;
    // A worker last seen at or after `now` reports 0.0 instead of a negative age; one seen 1500 ms
    // before it reports 1.5.
    row.last_seen_secs =
        now > w->last_seen ? std::chrono::duration<double>(now - w->last_seen).count() : 0.0;
    info.workers.push_back(std::move(row));
  }
  if (include_tasks) {
    // An empty key list asks for every task, not for none. `keys` has no effect when
    // `include_tasks` is false.
    if (keys.empty()) {
      info.tasks.reserve(s.tasks.size());
      for (const auto& [key, t] : s.tasks) info.tasks.push_back(s.task_to_info(*t));
    } else {
      for (const auto& k : keys) {
        // Unknown keys are skipped without an error, so the answer can be shorter than the request
        // and must be matched by key, not by position. A key given twice yields two rows.
        if (const auto* t = s.task(k)) info.tasks.push_back(s.task_to_info(*t));
      }
    }
  }
  return info;
}

}  // namespace velmor_scheduler
