// The vocabulary every subsystem shares: task keys (keys.hpp), payloads (payload.hpp),
// task states, priorities, trace contexts, timed phases and task groups.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/keys.hpp"
#include "core/payload.hpp"
#include "core/seeded_hash.hpp"

namespace velmor_core {

// A task's state in the scheduler's task-state machine.
enum class SchedulerTaskState : uint8_t {
  Released = 0,
  Waiting = 1,
  Queued = 2,
  NoWorker = 3,
  Processing = 4,
  Memory = 5,
  Erred = 6,
  Forgotten = 7,
};
inline constexpr size_t kSchedulerTaskStateCount = 8;

// A task's state in a worker's task-state machine.
enum class WorkerTaskState : uint8_t {
  Released = 0,
  Waiting = 1,
  WaitingOnDisk = 2,
  Ready = 3,
  Executing = 4,
  Memory = 5,
  Disk = 6,
  Error = 7,
};
inline constexpr size_t kWorkerTaskStateCount = 8;

// The state's name, as log lines, reports and query answers print it.
std::string_view to_text(SchedulerTaskState s) noexcept;
std::string_view to_text(WorkerTaskState s) noexcept;
std::ostream& operator<<(std::ostream& os, SchedulerTaskState s);
std::ostream& operator<<(std::ostream& os, WorkerTaskState s);
void debug_append(std::string& out, SchedulerTaskState s);
void debug_append(std::string& out, WorkerTaskState s);

// Orders tasks: compared on `first`, then `second`; the smaller runs first.
struct Priority {
  int64_t first = 0;
  int32_t second = 0;
  friend auto operator<=>(const Priority&, const Priority&) = default;
  friend bool operator==(const Priority&, const Priority&) = default;
};
// Debug form "(first, second)".
void debug_append(std::string& out, const Priority& p);
std::ostream& operator<<(std::ostream& os, const Priority& p);

// Follows a task through the cluster so that its spans join one trace; 0 = none.
struct TraceContext {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};
void debug_append(std::string& out, const TraceContext& t);

// Kind of a timed phase of a task run.
enum class StartstopAction : uint8_t {
  Compute = 0,
  Deserialize = 1,
  Transfer = 2,
  Disk = 3,
  Erred = 4,
};
inline constexpr size_t kStartstopActionCount = 5;
std::string_view to_text(StartstopAction a) noexcept;
void debug_append(std::string& out, StartstopAction a);

// One timed phase of a task run on a worker, in nanoseconds on the span clock.
struct Startstop {
  StartstopAction action = StartstopAction::Compute;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;
  friend bool operator==(const Startstop&, const Startstop&) = default;
};
void debug_append(std::string& out, const Startstop& s);

// The debug forms above as one text.
inline std::string debug_text(const Priority& p) { return velmor_base::debug_string(p); }
inline std::string debug_text(const TraceContext& t) { return velmor_base::debug_string(t); }
inline std::string debug_text(const Startstop& s) { return velmor_base::debug_string(s); }

// The scheduler keeps one per group name. These fields track the groups this group's
// tasks depend on; the counting fields of the scheduler state live alongside.
struct TaskGroup {
  // In the order each name was first added; no name twice.
  std::vector<SharedString> inferred_upstream_group_names;
  SharedString name;
  // Dependency edges counted per name; a count at the u64 maximum is pinned there.
  // Group names come from clients, so the table is keyed with the secret hash.
  std::unordered_map<SharedString, uint64_t, SeededHash, TaskKeyEqual> inferred_upstream_counts;
};

// Counts one more dependency edge towards `name`, listing it on first sight.
void add_inferred_upstream_group_name(TaskGroup& group, const SharedString& name);
// Counts one edge less; the name goes from both fields when its count would reach 0.
void remove_inferred_upstream_group_name(TaskGroup& group, std::string_view name);

}  // namespace velmor_core
