// "/workers" and "/workers/{address}": one progress row per worker, and one worker's row with
// bounded lists of its processing, held and erred tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"

namespace velmor_core::scheduler {
// Declared only by name, which is enough for the references below and spares users of this header
// the full state definition.
class SchedulerState;
struct SchedWorkerState;
}

namespace velmor_scheduler::observability {

// Above this many processing plus held keys a worker's row is not split by prefix.
inline constexpr std::size_t kPrefixSplitMaxKeys = 50'000;

// Key counts for one prefix on one worker. A key that is in both the processing and the held set
// counts once in each field.
struct PrefixCounts {
  uint64_t processing = 0;
  uint64_t memory = 0;
};

// A self-contained copy of one worker's figures; it holds no references to the scheduler state.
struct WorkerProgress {
  std::string address;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  uint64_t managed_memory_bytes = 0;
  uint64_t data_count = 0;
  uint64_t processing = 0;
  uint64_t in_memory = 0;
  double occupancy = 0.0;
  uint64_t bytes_produced = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  // Filled from the same set as in_memory, so the two are equal.
  uint64_t tasks_with_data = 0;
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t spill_write_ns = 0;
  uint64_t unspill_count = 0;
  uint64_t unspill_bytes = 0;
  uint64_t unspill_read_ns = 0;
  uint64_t ready_count = 0;
  uint64_t executing_count = 0;
  uint64_t waiting_on_disk_count = 0;
  uint64_t waiting_count = 0;
  bool paused = false;
  bool active_io = false;
  // Why the worker's spill writes fail while they keep failing; empty while they work.
  std::string spill_error;
  uint64_t inbound_in_flight_bytes = 0;
  uint64_t transfer_send_serialized_bytes = 0;
  uint64_t transfer_send_compressed_bytes = 0;
  uint64_t spill_serialized_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t unspill_current_compressed_bytes = 0;
  uint64_t unspill_decompressed_bytes = 0;
  uint64_t transient_memory_bytes = 0;
  uint64_t allocator_arena_bytes = 0;
  uint64_t allocator_allocated_bytes = 0;
  uint64_t allocator_free_bytes = 0;
  uint64_t allocator_mmap_bytes = 0;
  uint64_t allocator_releasable_top_bytes = 0;
  // Absent when the worker has no limit; written as null.
  std::optional<uint64_t> memory_limit;
  // One entry per prefix in first-seen order, with no sorting applied.
  std::vector<std::pair<std::string, PrefixCounts>> prefixes;
  // Tells an unsplit row from a worker without keys, since prefixes is empty in both cases.
  bool prefixes_truncated = false;

  void write_json(velmor_base::JsonWriter& w) const;
};

// Reads only the given worker, and takes time proportional to its keys up to the split bound.
WorkerProgress worker_progress(const velmor_core::scheduler::SchedWorkerState& w);

struct WorkerTaskRow {
  std::string key;
  std::string state;
  int64_t nbytes = 0;
  uint64_t n_dependencies = 0;
  uint64_t n_dependents = 0;
  // Stays at -1 when the task or its prefix entry cannot be found.
  double duration_avg = -1.0;
  void write_json(velmor_base::JsonWriter& w) const;
};

// Workers are sorted by address; idle holds addresses only, in the order of the scheduler's idle
// set.
struct WorkerListReport {
  uint64_t timestamp_ms = 0;
  std::vector<std::string> idle;
  std::vector<WorkerProgress> workers;
  void write_json(velmor_base::JsonWriter& w) const;
};

// Each list holds at most the requested limit of rows, while the totals are taken before that cut.
struct WorkerDetailReport {
  uint64_t timestamp_ms = 0;
  WorkerProgress worker;
  uint64_t processing_total = 0;
  uint64_t in_memory_total = 0;
  // Unlike the other two totals, this depends on the event log: an erred task whose event has been
  // dropped from it is not counted.
  uint64_t erred_total = 0;
  std::vector<WorkerTaskRow> processing;
  std::vector<WorkerTaskRow> in_memory;
  std::vector<WorkerTaskRow> erred;
  void write_json(velmor_base::JsonWriter& w) const;
};

// Returns one row for each worker in the state, with no limit on their number.
WorkerListReport compute_workers_list(const velmor_core::scheduler::SchedulerState& state);
// None when no worker has that address.
std::optional<WorkerDetailReport> compute_worker_detail(const velmor_core::scheduler::SchedulerState& state,
                                                        std::string_view address, uint64_t limit);

}  // namespace velmor_scheduler::observability
