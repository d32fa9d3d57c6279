// Moving one task between scheduler states. `transition_into` picks the handler for the
// (current, target) pair, routes impossible pairs through Released and forgets tasks that
// nothing refers to any more. Handlers keep every cross-reference of the state in step,
// push the messages peers must receive and add further recommendations.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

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

// ---- the recommendation loop's process-wide values ----------------------------------------

// Wall-clock nanoseconds since the Unix epoch of the latest and of the first published
// progress; 0 until then (and again after reset_metrics). Read by the stall detector and the
// run summary on other threads.
struct ProgressClock {
  std::atomic<uint64_t> last_ns{0};
  std::atomic<uint64_t> first_ns{0};
};
ProgressClock& progress_clock() noexcept;

// Bounds of one merged SendData: VELMOR_SENDDATA_MAX_KEYS and VELMOR_SENDDATA_MAX_BYTES,
// read once per process.
struct SendDataCaps {
  uint64_t max_keys = 4096;
  int64_t max_bytes = 1'048'576;
};
SendDataCaps read_senddata_caps();
const SendDataCaps& senddata_batch_caps();

// Merges runs of SendData to one destination and epoch in a worker's message list into
// messages within the caps; a list holding fewer than two SendData is left as it is.
void merge_send_data(const SchedulerState& s, std::vector<WorkerMessage>& list, const SendDataCaps& caps);

// Orders the copies that Processing tasks still miss from a registered holder; returns
// whether some input had no holder to copy from.
bool repair_transfers(SchedulerState& s, WorkerMessages& wm);

// Appends the messages of `from` to `into`, list by list.
void append_messages(StepMessages& into, StepMessages&& from);

}  // namespace velmor_core::scheduler
