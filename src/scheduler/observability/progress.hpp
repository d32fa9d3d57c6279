// "/progress": worker rows and their totals, queued counts per prefix, one progress row per
// prefix with a remaining-time estimate, and per-prefix statistics with prefix dependencies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "scheduler/observability/workers.hpp"

namespace velmor_core::scheduler {
class SchedulerState;
struct PrefixState;
}

namespace velmor_scheduler::observability {

// Above this many tasks the dependents of prefixes are not found by scanning the tasks.
inline constexpr std::size_t kDependentsScanMaxTasks = 50'000;

struct TaskPrefixProgress {
  std::string name;
  std::array<uint32_t, 8> state_counts{};
  double duration_average = -1.0;
  int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  int64_t cumulative_bytes = 0;
  double time_remaining = -1.0;
  // Tasks held now whose latest run finished, released ones included (the prefix's done work).
  uint64_t finished = 0;
  void write_json(velmor_base::JsonWriter& w) const;
};

// One row per prefix with a task in any state but Forgotten, in prefix-id order.
std::vector<TaskPrefixProgress> compute_task_prefix_progress(const std::vector<velmor_core::scheduler::PrefixState>& prefixes);

struct PrefixStats {
  uint64_t waiting = 0;
  uint64_t queued = 0;
  uint64_t processing = 0;
  uint64_t memory = 0;
  int64_t memory_bytes = 0;
  double duration_avg = 0.0;
  double time_estimate = 0.0;
  std::vector<std::pair<std::string, uint64_t>> dependents;
};

struct ProgressReport {
  uint64_t timestamp_ms = 0;
  uint64_t tasks_completed = 0;
  uint64_t tasks_submitted = 0;
  uint64_t total_threads = 0;
  std::vector<WorkerProgress> workers;
  WorkerProgress totals;
  std::vector<std::pair<std::string, uint64_t>> queued;
  std::vector<TaskPrefixProgress> prefixes;
  std::vector<std::pair<std::string, PrefixStats>> prefix_stats;
  void write_json(velmor_base::JsonWriter& w) const;
};

ProgressReport compute_progress_report(const velmor_core::scheduler::SchedulerState& state);

}  // namespace velmor_scheduler::observability
