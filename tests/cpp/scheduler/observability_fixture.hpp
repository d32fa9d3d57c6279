// Scheduler states for the observability report tests, built with the state tests' builder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler_state/sched_builder.hpp"

namespace velmor_scheduler::obs_testing {

using velmor_core::SchedulerTaskState;
using velmor_core::SharedString;
using velmor_core::TaskKey;
using velmor_core::scheduler::testing::Builder;
using velmor_core::scheduler::testing::K;
using velmor_core::scheduler::testing::W;
namespace vcs = velmor_core::scheduler;
namespace event = velmor_core::scheduler::event;

// Puts a task in a state, keeping the per-prefix and per-group counts.
inline vcs::TaskState& set_state(Builder& b, std::string_view key, SchedulerTaskState st) {
  b.s->set_task_state(key, st);
  return *b.s->task(key);
}

inline vcs::TaskState& erred(Builder& b, std::string_view key, std::optional<std::string> traceback) {
  vcs::TaskState& t = set_state(b, key, SchedulerTaskState::Erred);
  if (traceback) t.traceback = SharedString(*traceback);
  return t;
}

}  // namespace velmor_scheduler::obs_testing

namespace velmor_scheduler::obs_testing {

// A task group record with the given counts (Released .. Forgotten) and upstream names.
inline vcs::SchedTaskGroup& add_group(Builder& b, std::string_view name, std::array<uint32_t, 8> counts,
                                      std::vector<std::string_view> upstream = {}, int64_t memory_bytes = 0,
                                      std::optional<std::string> metadata = std::nullopt) {
  vcs::SchedTaskGroup g;
  g.group.name = SharedString(name);
  for (auto u : upstream) velmor_core::add_inferred_upstream_group_name(g.group, SharedString(u));
  g.state_counts = counts;
  g.memory_bytes = memory_bytes;
  g.example_key = K(std::string(name) + "-0");
  g.group_metadata = std::move(metadata);
  g.prefix_id = b.s->get_or_create_prefix(g.example_key.view());
  b.s->group_ids[SharedString(name)] = static_cast<uint32_t>(b.s->groups.size());
  b.s->groups.push_back(std::move(g));
  return b.s->groups.back();
}

}  // namespace velmor_scheduler::obs_testing
