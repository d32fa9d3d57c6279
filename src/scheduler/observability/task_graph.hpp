// Task rows of the single-task reports, and the relation reports "/task/{key}/dependencies"
// and "/task/{key}/dependents".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

struct TaskInfo {
  std::string key;
  std::string prefix;
  std::optional<std::string> group;           // key left out when absent
  std::optional<std::string> group_metadata;  // key left out when absent
  std::string state;
  int64_t nbytes = 0;
  std::optional<std::string> worker;  // null when absent
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;
  std::optional<std::string> exception_text;  // key left out when absent
  void write_json(velmor_base::JsonWriter& w) const;
};

// The row of any key, in the task map or not ("Unknown"). The worker is where the task runs or
// a holder of its result.
TaskInfo make_task_info(const velmor_core::scheduler::SchedulerState& s, std::string_view key);
// As make_task_info; for a task with neither, the worker of its newest placed, completed or
// erred event still in the log.
TaskInfo make_detail_task_info(const velmor_core::scheduler::SchedulerState& s, std::string_view key);

struct TaskRelationReport {
  uint64_t timestamp_ms = 0;
  std::string key;
  uint64_t total = 0;
  uint64_t returned = 0;
  std::vector<TaskInfo> tasks;
  void write_json(velmor_base::JsonWriter& w) const;
};

// None when the key is not in the task map. The first `limit` relations are taken, then sorted.
std::optional<TaskRelationReport> compute_dependencies(const velmor_core::scheduler::SchedulerState& s,
                                                       std::string_view key, uint64_t limit);
std::optional<TaskRelationReport> compute_dependents(const velmor_core::scheduler::SchedulerState& s,
                                                     std::string_view key, uint64_t limit);

}  // namespace velmor_scheduler::observability
