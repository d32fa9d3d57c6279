/*
 * Gives the shared task types their text forms and keeps each group's tally of upstream groups.
 * Stream output and debug output of the task states both go through to_text, so the two print the
 * same words; the structs build theirs from the debug helpers of the base library. The upstream
 * tally lives in two fields, a count map and an ordered name list, which the add and remove
 * functions change together so that both hold the same names.
 */
#include "core/types.hpp"

#include <ostream>

#include "base/text.hpp"

namespace velmor_core {

std::string_view to_text(SchedulerTaskState s) noexcept {
  switch (s) {
    case SchedulerTaskState::Released: return "Released";
    case SchedulerTaskState::Waiting: return "Waiting";
    case SchedulerTaskState::Queued: return "Queued";
    case SchedulerTaskState::NoWorker: return "NoWorker";
    case SchedulerTaskState::Processing: return "Processing";
    case SchedulerTaskState::Memory: return "Memory";
    case SchedulerTaskState::Erred: return "Erred";
    case SchedulerTaskState::Forgotten: return "Forgotten";
  }
  // Reached only by a value outside the enumerators, such as one cast from a larger integer.
  return "?";
}

std::string_view to_text(WorkerTaskState s) noexcept {
  switch (s) {
    case WorkerTaskState::Released: return "Released";
    case WorkerTaskState::Waiting: return "Waiting";
    case WorkerTaskState::WaitingOnDisk: return "WaitingOnDisk";
    case WorkerTaskState::Ready: return "Ready";
    case WorkerTaskState::Executing: return "Executing";
    case WorkerTaskState::Memory: return "Memory";
    case WorkerTaskState::Disk: return "Disk";
    case WorkerTaskState::Error: return "Error";
  }
  return "?";
}

std::string_view to_text(StartstopAction a) noexcept {
  switch (a) {
    case StartstopAction::Compute: return "Compute";
    case StartstopAction::Deserialize: return "Deserialize";
    case StartstopAction::Transfer: return "Transfer";
    case StartstopAction::Disk: return "Disk";
    case StartstopAction::Erred: return "Erred";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, SchedulerTaskState s) { return os << to_text(s); }
std::ostream& operator<<(std::ostream& os, WorkerTaskState s) { return os << to_text(s); }

void debug_append(std::string& out, SchedulerTaskState s) { out += to_text(s); }
void debug_append(std::string& out, WorkerTaskState s) { out += to_text(s); }
void debug_append(std::string& out, StartstopAction a) { out += to_text(a); }

void debug_append(std::string& out, const Priority& p) {
  // Copied into a pair so that the library's pair form does the printing.
  velmor_base::debug_append(out, std::pair(p.first, p.second));
}

std::ostream& operator<<(std::ostream& os, const Priority& p) {
  return os << velmor_base::debug_string(p);
}

void debug_append(std::string& out, const TraceContext& t) {
  velmor_base::DebugStruct(out, "TraceContext")
      .field("trace_id", t.trace_id)
      .field("span_id", t.span_id)
      .finish();
}

void debug_append(std::string& out, const Startstop& s) {
  velmor_base::DebugStruct(out, "Startstop")
      .field("action", s.action)
      .field("start_ns", s.start_ns)
      .field("stop_ns", s.stop_ns)
      .finish();
}

// The entry starts at 0 and is raised below, so new and known names share one path: adding the
// same name twice leaves a count of 2 and one list entry.
void add_inferred_upstream_group_name(TaskGroup& group, const SharedString& name) {
  auto [it, inserted] = group.inferred_upstream_counts.try_emplace(name, 0);
  if (inserted) group.inferred_upstream_group_names.push_back(name);
  // Stops at the maximum, as wrapping to 0 would make a heavily used group look unused.
  if (it->second != UINT64_MAX) ++it->second;
}

void remove_inferred_upstream_group_name(TaskGroup& group, std::string_view name) {
  auto it = group.inferred_upstream_counts.find(name);
  if (it == group.inferred_upstream_counts.end()) return;
  // A pinned count no longer tells how many edges there are, so it is never lowered and the name
  // stays for good.
  if (it->second == UINT64_MAX) return;
  // From 2 the count drops to 1 and the name stays; from 1 it falls through and the name leaves
  // both fields.
  if (it->second >= 2) {
    --it->second;
    return;
  }
  group.inferred_upstream_counts.erase(it);
  // A linear scan, run only when the last edge goes; the remaining names keep their order.
  std::erase_if(group.inferred_upstream_group_names,
                [&](const SharedString& n) { return n.view() == name; });
}

}  // namespace velmor_core
