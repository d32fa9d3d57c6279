// Task group reports: "/groups" (every group with its counts and totals), "/groups/detail"
// (one group by name) and "/groups/graph" (the graph of groups, upstream first, with the
// transfer volume measured on each edge).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor_core::scheduler {
class SchedulerState;
struct SchedTaskGroup;
}  // namespace velmor_core::scheduler

namespace velmor_base {
class JsonWriter;
}

namespace velmor_scheduler::observability {

// Writes the group's GroupRow object; its metadata only when `metadata` is on.
void group_row(velmor_base::JsonWriter& w, const velmor_core::scheduler::SchedulerState& s,
               const velmor_core::scheduler::SchedTaskGroup& g, bool metadata);

std::string groups_report_json(const velmor_core::scheduler::SchedulerState& s, bool metadata,
                               uint64_t timestamp_ms);
// The bare GroupRow of the named group; none when no group has that name.
std::optional<std::string> compute_group_detail(const velmor_core::scheduler::SchedulerState& s,
                                                std::string_view name, bool metadata);
std::string group_graph_json(const velmor_core::scheduler::SchedulerState& s, bool all, bool metadata,
                             uint64_t timestamp_ms);

// Stamped with the wall clock.
std::string compute_groups(const velmor_core::scheduler::SchedulerState& s, bool metadata);
std::string compute_group_graph(const velmor_core::scheduler::SchedulerState& s, bool all, bool metadata);

}  // namespace velmor_scheduler::observability
