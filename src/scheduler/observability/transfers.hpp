// How data moves between workers: "/transfers" (pending copies grouped by key and source,
// with the cluster's network rates and totals), "/transfers/prefixes" (transfer counters per
// key prefix with a per-source breakdown) and "/compression/prefixes" (network and spill
// counters per prefix with their per-codec buckets).
#pragma once

#include <cstdint>
#include <string>

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

// `now_us`: microseconds since the state's start instant, the scale of event timestamps.
std::string transfers_report_json(const velmor_core::scheduler::SchedulerState& s, uint64_t limit,
                                  uint64_t timestamp_ms, uint64_t now_us);
std::string transfer_prefixes_json(const velmor_core::scheduler::SchedulerState& s, uint64_t timestamp_ms);
std::string compression_prefixes_json(const velmor_core::scheduler::SchedulerState& s, uint64_t timestamp_ms);

// Stamped with the wall clock (and the monotonic clock for ages).
std::string compute_transfers(const velmor_core::scheduler::SchedulerState& s, uint64_t limit);
std::string compute_transfer_prefixes(const velmor_core::scheduler::SchedulerState& s);
std::string compute_compression_prefixes(const velmor_core::scheduler::SchedulerState& s);

}  // namespace velmor_scheduler::observability
