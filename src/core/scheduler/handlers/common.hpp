// Handing queued root-ish work to workers with free slots: from the parked heaps of
// cohorts a worker claims, from the prefix queues in priority order, or by stealing one
// parked cohort for an idle worker. Nothing here sends a message or changes a state:
// decisions go into the recommendations and `release_targets`.
#pragma once

#include <cstdint>

#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

// Tasks routed to each worker during one pass.
using RoutedCounts = KeyMap<uint64_t>;

void pull_for_worker(SchedulerState& s, std::string_view worker, bool override_pause, Recommendations& recs,
                     RoutedCounts& routed);
// One pass over every worker, in registration order.
void maybe_release_queued(SchedulerState& s, Recommendations& recs);
// The free slots of one worker.
void refill_worker(SchedulerState& s, std::string_view worker, Recommendations& recs);

}  // namespace velmor_core::scheduler
