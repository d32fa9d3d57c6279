// The stall snapshot: one text, built from the scheduler state alone, that shows where
// work is stuck when a cluster stops making progress (tasks assigned to workers that say
// they are idle, copies never started or never finished, tasks waiting for data that
// nobody moves). The builder is `SchedulerState::stall_snapshot`; the stall detector of
// the service calls it at most once every few seconds and prints the text.
//
// Every list in the text is capped, so the text stays small for any cluster. Keys and
// addresses come from peers: each is escaped to one line, so that the text keeps one row
// per line whatever they contain.
#pragma once

#include <cstddef>

#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

// Rows and samples per list of the snapshot.
inline constexpr size_t kStallSampleLimit = 12;

}  // namespace velmor_core::scheduler
