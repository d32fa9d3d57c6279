// Moving one task between scheduler states. `transition_into` picks the handler for the
// (current, target) pair, routes impossible pairs through Released and forgets tasks that
// nothing refers to any more. Handlers keep every cross-reference of the state in step,
// push the messages peers must receive and add further recommendations.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

// Timed transition pairs, written only while VELMOR_DETAILED_METRICS is "1".
struct TransitionTimer {
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> count{0};
};
struct TransitionMetrics {
  TransitionTimer released_waiting;
  TransitionTimer waiting_processing;
  TransitionTimer processing_memory;
};
TransitionMetrics& transition_metrics() noexcept;
// The process-wide switch, read once.
bool detailed_metrics_enabled() noexcept;

void transition_into(SchedulerState& s, std::string_view key, SchedulerTaskState target, Recommendations& recs,
                     ClientMessages& cm, WorkerMessages& wm);

// Removes the task and walks down to dependencies nothing refers to any more: Memory and
// Erred ones are recommended Released, Released ones are forgotten in the same call.
void forget_task(SchedulerState& s, std::string_view key, Recommendations& recs, WorkerMessages& wm);
void detach_from_dependencies(SchedulerState& s, std::string_view key, Recommendations& recs);
void propagate_error(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm);
void notify_dependents_and_clients(SchedulerState& s, std::string_view key, Recommendations& recs,
                                   ClientMessages& cm, WorkerMessages& wm);

// A client, a waiter or a result request still needs the task.
bool is_wanted(const TaskState& t) noexcept;

}  // namespace velmor_core::scheduler
