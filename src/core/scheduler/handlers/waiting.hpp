// Placing a task that may run: the choice of a worker (or its queue), speculative
// assignment of dependents, and the inputs a worker may drop when a task completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

// Process-wide time spent in scored placement choices, read by the service's summaries.
struct PlacementTiming {
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> count{0};
};
PlacementTiming& placement_timing() noexcept;

// Decides where a Waiting task (or a Queued one just taken out of its queue) runs: it is
// assigned, queued, deferred, held in Waiting or left where it was. Appends messages to
// `out` and recommendations to `recs`.
void waiting_to_processing(SchedulerState& s, std::string_view key, Recommendations& recs,
                           WorkerMessages& out);

// Assigns dependents of a task that is Processing on the worker ahead of time, along a
// chain of at most `speculate_depth` tasks.
void maybe_speculate_dependent(SchedulerState& s, const TaskKey& key, const SharedString& worker,
                               WorkerMessages& out);

// The inputs the worker may free once the task has run there.
std::vector<TaskKey> compute_release_on_complete(const SchedulerState& s, const TaskKey& task,
                                                 const SharedKeyList& deps, std::string_view worker);

}  // namespace velmor_core::scheduler
