// "/erred": how many tasks are in Erred, the erred tasks with the dependents each holds up,
// and the errors grouped by exception type and where it was raised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

// The grouping signature of a traceback: its last line holding something besides white
// space, trimmed; "<no message>" when no line does.
std::string_view erred_signature(std::string_view traceback);
// What the errors are grouped by: the signature's exception type (its message often names the
// input, which differs from task to task) and the innermost "File" line of the traceback.
std::string erred_kind(std::string_view traceback);

// The ErredReport as compact JSON, stamped with `timestamp_ms`.
std::string erred_report_json(const velmor_core::scheduler::SchedulerState& s, uint64_t limit,
                              uint64_t timestamp_ms);
// The same, stamped with the wall clock.
std::string compute_erred_report(const velmor_core::scheduler::SchedulerState& s, uint64_t limit);

}  // namespace velmor_scheduler::observability
