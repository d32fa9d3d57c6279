/*
 * Builds a task's report row by looking its key up in the scheduler state and following its ids
 * into the group and prefix tables. The two relation reports take a task's dependencies or
 * dependents, cut them to the limit, turn each into such a row and then sort the rows. Everything
 * is copied into owned strings, so a finished report no longer refers to the state.
 */
#include "scheduler/observability/task_graph.hpp"

#include <algorithm>

#include "core/keys.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vs = velmor_core::scheduler;

namespace {

// `from_events` allows a backward search of the event log, which costs up to the whole log for one
// row; the relation reports therefore go through the variant without it.
TaskInfo task_info(const vs::SchedulerState& s, std::string_view key, bool from_events) {
  TaskInfo i;
  i.key = std::string(key);
  i.prefix = std::string(velmor_core::key_split(key));
  const vs::TaskState* t = s.task(key);
  // A key without a task still gives a usable row: the prefix comes from the key text alone, and
  // the other fields keep their defaults, such as 0 bytes and an average of -1.
  if (!t) {
    i.state = "Unknown";
    return i;
  }
  // The id is checked against the table size, so an id out of range leaves the group fields absent
  // instead of reading past the end.
  if (t->group_id && *t->group_id < s.groups.size()) {
    const auto& g = s.groups[*t->group_id];
    i.group = g.group.name.str();
    i.group_metadata = g.group_metadata;
  }
  i.state = std::string(state_name(t->state));
  i.nbytes = t->nbytes;
  // The worker running the task takes precedence over a holder of its result; of several holders,
  // the first in iteration order is shown.
  if (t->processing_on) {
    i.worker = t->processing_on->str();
  } else if (!t->who_has.empty()) {
    i.worker = t->who_has.begin()->str();
  } else if (from_events) {
    // Counting down from len() and reading n - 1 visits the newest event first and ends cleanly on
    // an empty log, where an unsigned index tested for >= 0 would never stop.
    for (size_t n = s.events.len(); n > 0; --n) {
      const auto& kind = s.events.at(n - 1).kind;
      const velmor_core::SharedString* w = nullptr;
      if (const auto* p = std::get_if<vs::event::Placed>(&kind)) w = &p->worker;
      else if (const auto* c = std::get_if<vs::event::TaskCompleted>(&kind)) w = &c->worker;
      else if (const auto* e = std::get_if<vs::event::TaskErred>(&kind)) w = &e->worker;
      // Event kinds other than the three above leave `w` null and are passed over, even if they
      // concern this key.
      if (w && vs::involves_key(kind, key)) {
        i.worker = w->str();
        break;
      }
    }
  }
  i.n_dependencies = t->dependencies.size();
  i.n_dependents = t->dependents.size();
  if (t->prefix_id < s.prefixes.size()) i.duration_avg = s.prefixes[t->prefix_id].avg_duration;
  if (t->traceback) i.exception_text = t->traceback->str();
  return i;
}

}  // namespace

TaskInfo make_task_info(const vs::SchedulerState& s, std::string_view key) { return task_info(s, key, false); }
TaskInfo make_detail_task_info(const vs::SchedulerState& s, std::string_view key) { return task_info(s, key, true); }

void TaskInfo::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("key"); w.string(key);
  w.key("prefix"); w.string(prefix);
  if (group) { w.key("group"); w.string(*group); }
  if (group_metadata) { w.key("group_metadata"); w.string(*group_metadata); }
  w.key("state"); w.string(state);
  w.key("nbytes"); w.i64(nbytes);
  w.key("worker");
  if (worker) w.string(*worker); else w.null();
  w.key("n_dependencies"); w.u64(n_dependencies);
  w.key("n_dependents"); w.u64(n_dependents);
  w.key("duration_avg"); w.f64(duration_avg);
  if (exception_text) { w.key("exception_text"); w.string(*exception_text); }
  w.end_object();
}

void TaskRelationReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("key"); w.string(key);
  w.key("total"); w.u64(total);
  w.key("returned"); w.u64(returned);
  w.key("tasks");
  w.begin_array();
  for (const auto& t : tasks) t.write_json(w);
  w.end_array();
  w.end_object();
}

// `total` is the full number of dependencies and `returned` the number of rows: 5 dependencies
// with a limit of 2 give 5 and 2. A limit of 0 gives no rows but still the total.
std::optional<TaskRelationReport> compute_dependencies(const vs::SchedulerState& s, std::string_view key, uint64_t limit) {
  const vs::TaskState* t = s.task(key);
  if (!t) return std::nullopt;
  TaskRelationReport r;
  r.timestamp_ms = timestamp_ms();
  r.key = std::string(key);
  r.total = t->dependencies.size();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, r.total));
  r.tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) r.tasks.push_back(make_task_info(s, t->dependencies[i].view()));
  // Rows not in memory come first, then larger results before smaller ones. Waiting with 0 bytes,
  // Memory with 500 and Memory with 900 become Waiting, 900, 500. The test compares the text from
  // state_name, so a new spelling there must be matched here. "Unknown" rows count as not in
  // memory.
  std::stable_sort(r.tasks.begin(), r.tasks.end(), [](const TaskInfo& a, const TaskInfo& b) {
    const bool am = a.state == "Memory", bm = b.state == "Memory";
    if (am != bm) return !am;
    return a.nbytes > b.nbytes;
  });
  r.returned = r.tasks.size();
  return r;
}

std::optional<TaskRelationReport> compute_dependents(const vs::SchedulerState& s, std::string_view key, uint64_t limit) {
  const vs::TaskState* t = s.task(key);
  if (!t) return std::nullopt;
  TaskRelationReport r;
  r.timestamp_ms = timestamp_ms();
  r.key = std::string(key);
  r.total = t->dependents.size();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, r.total));
  r.tasks.reserve(n);
  // The cut follows the container's iteration order, so the rows kept are not necessarily the
  // largest dependents.
  for (const auto& d : t->dependents) {
    if (r.tasks.size() >= n) break;
    r.tasks.push_back(make_task_info(s, d.view()));
  }
  // Unlike the dependencies, these are ordered by size alone, whatever their state.
  std::stable_sort(r.tasks.begin(), r.tasks.end(), [](const TaskInfo& a, const TaskInfo& b) { return a.nbytes > b.nbytes; });
  r.returned = r.tasks.size();
  return r;
}

}  // namespace velmor_scheduler::observability
