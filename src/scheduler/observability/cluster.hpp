// "/cluster": task counts by state, worker, client and thread counts, pending transfers and the
// process-wide task counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.hpp"

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

struct ClusterSummary {
  uint64_t timestamp_ms = 0;
  std::optional<std::string> velmor_version;
  uint64_t tasks_total = 0;
  uint64_t tasks_released = 0;
  uint64_t tasks_waiting = 0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_memory = 0;
  uint64_t tasks_erred = 0;
  uint64_t tasks_queued = 0;
  uint64_t workers_total = 0;
  uint64_t workers_idle = 0;
  uint64_t clients_total = 0;
  uint64_t total_threads = 0;
  double total_occupancy = 0.0;
  uint64_t pending_transfers = 0;
  int64_t pending_transfer_bytes = 0;
  uint64_t transfer_failures = 0;
  uint64_t event_log_total = 0;
  uint64_t tasks_submitted = 0;
  uint64_t tasks_completed = 0;
  uint64_t tasks_failed = 0;

  void write_json(velmor_base::JsonWriter& w) const;
};

// Every figure but `velmor_version`, which the HTTP side fills from the versions map.
ClusterSummary compute_cluster_summary(const velmor_core::scheduler::SchedulerState& state);

}  // namespace velmor_scheduler::observability
