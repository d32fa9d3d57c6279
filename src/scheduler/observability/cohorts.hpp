// Where work waits: "/queued" (the per-prefix queues of root-like tasks, in priority order),
// "/blocked" (Waiting tasks, the most blocked first) and "/cohorts" (cohorts of related tasks
// with their claimant, their task counts and the workers they sit on).
#pragma once

#include <cstdint>
#include <string>

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

// Each report as compact JSON, stamped with `timestamp_ms`; `limit` is the effective limit.
std::string queued_report_json(const velmor_core::scheduler::SchedulerState& s, uint64_t limit,
                               uint64_t timestamp_ms);
std::string blocked_report_json(const velmor_core::scheduler::SchedulerState& s, uint64_t limit,
                                uint64_t timestamp_ms);
std::string cohorts_report_json(const velmor_core::scheduler::SchedulerState& s, uint64_t limit,
                                uint64_t timestamp_ms);

// The same, stamped with the wall clock.
std::string compute_queued_report(const velmor_core::scheduler::SchedulerState& s, uint64_t limit);
std::string compute_blocked_report(const velmor_core::scheduler::SchedulerState& s, uint64_t limit);
std::string compute_cohorts(const velmor_core::scheduler::SchedulerState& s, uint64_t limit);

}  // namespace velmor_scheduler::observability
