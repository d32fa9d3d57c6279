// Graph ingestion: how one client submission (or one expanded expression) becomes tasks of
// the scheduler state, which group each task joins, and the helpers ingestion shares with
// the tests: the generation label merge, the block coordinates of tuple keys and the search
// for dependency cycles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/scheduler/state.hpp"
#include "core/seeded_hash.hpp"

namespace velmor_core::scheduler {

// The label of a group whose tasks came both from client records and from the
// expression expander's own expansion; the expander gives it to such graphs too.
inline constexpr std::string_view kMixedGraphGeneration = "python_native";
// Longer group metadata is dropped when a group is made.
inline constexpr size_t kMaxGroupMetadataBytes = 16384;

// Tables keyed by group names (chosen by clients, so hashed with the secret).
template <typename V>
using GroupNameTable = std::unordered_map<SharedString, V, SeededHash, TextEqual>;

// How each task of a submission gets its task group.
struct GroupAssignment {
  // Each task's group comes from its key.
  struct ByKey {
    std::optional<SharedString> graph_generation;
  };
  // Every task joins one named group.
  struct Single {
    SharedString name;
    std::optional<SharedString> group_metadata;
    std::optional<SharedString> graph_generation;
  };
  // The expander's output: one optional group per task (by position) and tables read by
  // group name. Everything stays owned by the caller; absent tables count as empty.
  struct PerTask {
    const std::vector<std::optional<SharedString>>* groups = nullptr;
    const GroupNameTable<SharedString>* metadata = nullptr;
    const GroupNameTable<std::vector<SharedString>>* upstream = nullptr;
    const GroupNameTable<SharedString>* generations = nullptr;
  };
  std::variant<ByKey, Single, PerTask> form = ByKey{};

  // What a client's UpdateGraph asks for: `Single` with a group, else `ByKey` (the
  // metadata then goes).
  static GroupAssignment for_update_graph(const std::optional<SharedString>& group,
                                          const std::optional<SharedString>& group_metadata,
                                          const std::optional<SharedString>& graph_generation);
};

// Merges a generation label into a group's slot: no label changes nothing, an empty slot
// takes it, a different label makes the slot the mixed label.
void merge_graph_generation(std::optional<SharedString>& slot, const std::optional<SharedString>& label);

// Block coordinates of a tuple key: its integer elements after the name, in order
// (('x-1a2b', 3, 0) gives [3, 0]); none for other keys or when there is no integer.
std::optional<std::vector<int64_t>> tuple_key_coords(std::string_view key);

// The dependency list without repeated keys, first occurrences in order; none when the
// list has no duplicate (it is then kept as it is).
std::optional<std::vector<TaskKey>> dedup_dependencies(const std::vector<TaskKey>& deps);

// Dependency cycles among the tasks reachable from `from` along dependencies: each set of
// tasks that wait on one another (a task that depends on itself included), in the order
// the walk closes them. Tasks in Memory or Erred end the walk. With `within` set, the walk
// stays inside the `from` tasks.
std::vector<std::vector<TaskState*>> find_dependency_cycles(SchedulerState& s, const std::vector<TaskState*>& from,
                                                            bool within);

// The error text of the tasks on one cycle.
std::string cycle_error_text(const std::vector<TaskState*>& cycle);

}  // namespace velmor_core::scheduler
