// The scheduler's side of the expander seam (expansion.hpp): running the expander on the
// blocking pool, and carrying the phases it reports from its thread to the scheduler's loop.
// Kept apart from expansion.hpp, which the Python layer includes, because it needs the runtime.
#pragma once

#include <string>
#include <string_view>

#include "base/runtime/oneshot.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/queue.hpp"
#include "core/payload.hpp"
#include "scheduler/expansion.hpp"

namespace velmor_scheduler {

namespace rt = velmor_base::rt;

inline constexpr std::string_view kNoExpanderMessage =
    "scheduler does not support expression submission (no expander configured)";
inline constexpr std::string_view kExpansionPanicPrefix = "expression expansion task panicked: ";

// One reported phase, copied off the expander's thread.
struct PhaseReport {
  std::string name;
  PhaseAttributes attributes;
};

// A reporter that copies each phase onto `queue` without waiting; once the queue is closed
// reports are dropped. The queue ends for its reader when the last copy of the reporter is
// released.
PhaseReporter make_phase_reporter(rt::Sender<PhaseReport> queue);

// Runs `expander` on `pool` with the expression and `reporter`; the reporter is released as
// soon as the expander returns. An expander that throws gives an ExpansionError whose message
// is kExpansionPanicPrefix and the exception's text, not recoverable. Cancelling the await
// discards the result; the expansion itself runs to its end on its thread.
rt::Task<ExpansionResult> run_expander(rt::BlockingPool& pool, Expander expander, velmor_core::SharedBytes expr,
                                       PhaseReporter reporter);

// Where the forwarder records a phase: the name and the attributes, ("source", "scheduler")
// first. The service writes it into the client's active phase, one state borrow per record.
using PhaseSink = std::function<void(std::string name, PhaseAttributes attributes)>;

// Records every report in order; ends when the queue has ended and is drained.
rt::Task<void> forward_expansion_phases(rt::Receiver<PhaseReport> queue, PhaseSink sink);

// Starts the forwarder on `ex`. The returned receiver yields (none) once the forwarder has
// recorded the last phase, so a submission can put its clean-up after it.
rt::OneshotReceiver<bool> spawn_phase_forwarder(const rt::Executor& ex, rt::Receiver<PhaseReport> queue,
                                                PhaseSink sink);

}  // namespace velmor_scheduler
