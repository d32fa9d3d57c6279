// "/tasks" (a filtered task list) and "/task/{key}" (one task with what it waits on and two
// small breadth-first trees over its dependents and dependencies).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "core/keys.hpp"
#include "scheduler/http/router.hpp"
#include "scheduler/observability/task_graph.hpp"

namespace velmor_core::scheduler {
class SchedulerState;
struct TaskState;
}

namespace velmor_scheduler::observability {

struct TasksQuery {
  std::optional<std::string> state;   // comma-separated state names, any case
  std::optional<std::string> prefix;  // comma-separated key prefixes, exact
  std::optional<std::string> worker;  // one address, exact
  std::optional<uint64_t> limit;      // absent 20, capped at 100
  void fields(http::QueryFields& f) {
    f.text("state", state);
    f.text("prefix", prefix);
    f.text("worker", worker);
    f.u64("limit", limit);
  }
};

struct TaskRow {
  std::string key;
  std::string prefix;
  std::string state;
  int64_t nbytes = 0;
  std::optional<std::string> worker;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  double duration_avg = -1.0;
  void write_json(velmor_base::JsonWriter& w) const;
};

struct TasksReport {
  uint64_t timestamp_ms = 0;
  std::vector<TaskRow> tasks;
  uint64_t total_matching = 0;
  void write_json(velmor_base::JsonWriter& w) const;
};

TasksReport compute_tasks(const velmor_core::scheduler::SchedulerState& s, const TasksQuery& q);

struct TaskTreeNode {
  TaskInfo task;
  uint64_t depth = 0;
  std::optional<std::string> parent_key;
  bool has_more_deps = false;
  void write_json(velmor_base::JsonWriter& w) const;
};

struct TaskDetailReport {
  uint64_t timestamp_ms = 0;
  TaskInfo task;
  std::vector<TaskInfo> waiting_on;
  std::vector<TaskTreeNode> dependents_tree;
  std::vector<TaskTreeNode> dependency_tree;
  void write_json(velmor_base::JsonWriter& w) const;
};

inline constexpr std::size_t kTreeMaxNodes = 20;
inline constexpr std::size_t kTreeChildrenFollowed = 3;
inline constexpr std::size_t kWaitingOnRows = 20;

using ChildrenOf = std::function<std::vector<velmor_core::TaskKey>(const velmor_core::scheduler::TaskState&)>;

// Breadth-first from `root` over at most the 3 largest children of each node, 20 nodes at most;
// each key listed once, where the walk first reaches it.
std::vector<TaskTreeNode> build_task_tree(const velmor_core::scheduler::SchedulerState& s, std::string_view root,
                                          std::vector<velmor_core::TaskKey> first_children, const ChildrenOf& children_of);

// None when the key is not in the task map.
std::optional<TaskDetailReport> compute_task_detail(const velmor_core::scheduler::SchedulerState& s, std::string_view key);

}  // namespace velmor_scheduler::observability
