// Consistency checks of the scheduler state. The state keeps the same facts in several
// places (holders in a task's who_has and in each worker's has_what, dependencies and
// dependents, counters that summarise the task map, transfer records and the queues that
// mirror them); the validator checks that the copies agree and that each task's fields
// fit its state. It changes nothing and stops at the first broken rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

// One broken rule: a fixed message per check, the values involved one per detail line,
// and the key of the task the check was about, if any.
struct ValidationError {
  std::string message;
  std::vector<std::string> details;
  std::optional<std::string> task;

  // The message; " (task: KEY)" when a task is named; then "\n  - DETAIL" per detail.
  std::string display() const;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

using Validation = velmor_base::Result<void, ValidationError>;

ValidationError err(std::string_view message, std::optional<std::string_view> task,
                    std::vector<std::string> details = {});

// The whole state: tasks, workers, clients, counters, then queues, cohorts, release
// targets and pending transfers. The first broken rule is returned.
Validation try_validate_state(const SchedulerState& s);

// The checks of one task's state, then the links every task must keep.
Validation validate_task(const SchedulerState& s, std::string_view key, const TaskState& t);

// The groups of checks that run last, in this order.
Validation validate_queued_prefix_index(const SchedulerState& s);
Validation validate_cohort_parked(const SchedulerState& s);
Validation validate_cohort_claim_index(const SchedulerState& s);
Validation validate_release_targets(const SchedulerState& s);
Validation validate_pending_transfers(const SchedulerState& s);

}  // namespace velmor_core::scheduler
