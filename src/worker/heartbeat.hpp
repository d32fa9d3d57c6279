// The arithmetic of the worker's heartbeat: the figures gathered on one tick (a snapshot),
// the rates and cumulative totals against the previous tick, the admission and pressure
// decisions, and the `WorkerMetrics` record built from them. The loop that gathers the
// snapshot, takes the state lock and queues the message lives with the other loops.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/metrics.hpp"
#include "worker/metrics.hpp"
#include "worker/sysinfo.hpp"

namespace velmor_core::worker {
struct WorkerStateData;
}

namespace velmor_worker::heartbeat {

// The worker's metric counters as read on one tick (atomics, then each map under its lock).
struct CounterFigures {
  uint64_t metrics_epoch = 0;
  uint64_t serialize_ns = 0;
  uint64_t bytes_sent = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  uint64_t keys_sent = 0;
  uint64_t wire_bytes_sent = 0;
  uint64_t send_queue_ns = 0;
  uint64_t send_write_queue_ns = 0;
  uint64_t compress_ns = 0;
  std::array<uint64_t, kCurrentBytesKinds> gauges{};
  std::vector<velmor_core::NamedTransferMetrics> transfer_prefixes;
  std::vector<velmor_core::PairTransferMetrics> transfer_source_prefixes;
  std::vector<velmor_core::NamedTransferMetrics> transfer_groups;
  std::vector<velmor_core::PairTransferMetrics> transfer_source_groups;
};
// Only the atomics (for baselines, where the maps are not needed).
CounterFigures read_counter_totals(const MetricsCounters& m);
CounterFigures read_counters(MetricsCounters& m);

// The worker state's figures, read under the state lock.
struct StateFigures {
  uint64_t managed_bytes = 0;
  uint64_t data_count = 0;
  uint64_t deserialize_ns = 0;  // of received values
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t spill_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t write_ns = 0;
  uint64_t fsync_ns = 0;
  uint64_t unspill_count = 0;
  uint64_t unspill_bytes = 0;
  uint64_t unspill_compressed_bytes = 0;
  uint64_t read_ns = 0;
  uint64_t recv_bytes = 0;
  uint64_t recv_count = 0;
  uint64_t recv_keys = 0;
  uint64_t recv_wire_ns = 0;
  uint64_t recv_queue_ns = 0;
  uint64_t recv_decompress_ns = 0;
  uint64_t ready_count = 0;
  uint64_t executing_count = 0;
  uint64_t waiting_on_disk_count = 0;
  uint64_t waiting_count = 0;
  bool paused = false;
  uint64_t admission_deferrals = 0;
  bool active_io = false;  // a spill or a read-back in flight
  uint64_t cgroup_current = 0;
  uint64_t cgroup_nonreclaimable = 0;
  std::optional<uint64_t> cgroup_memory_max;
  std::vector<velmor_core::NamedSpillMetrics> spill_prefixes;
  uint64_t error_log_count = 0;
};
// Every figure the state holds. `recv_keys` and `admission_deferrals` are counted by the
// worker service and passed in.
StateFigures read_state(const velmor_core::worker::WorkerStateData& s, uint64_t recv_keys,
                        uint64_t admission_deferrals);

// Process-wide figures outside the worker.
struct ProcessFigures {
  uint64_t stream_bytes_written = 0;
  uint64_t stream_bytes_read = 0;
  uint64_t unix_bytes_written = 0;
  uint64_t unix_bytes_read = 0;
  int64_t inbound_in_flight_bytes = 0;
  uint64_t gil_wait_ns = 0;    // executor interpreter-lock wait, cumulative
  uint64_t exec_call_ns = 0;   // executor call time, cumulative
};
// Reads the stream counters, the inbound gauge and the executor timers.
ProcessFigures read_process_figures();

// Everything one tick gathered.
struct Snapshot {
  uint64_t mono_ns = 0;       // monotonic time of the sample
  uint64_t timestamp_ns = 0;  // span clock
  double cpu_percent = 0.0;
  uint64_t rss_bytes = 0;
  std::optional<sysinfo::HostTotals> host;  // none when the sampling job failed
  ProcessFigures process;
  CounterFigures counters;
  StateFigures state;
  std::optional<sysinfo::AllocatorSnapshot> allocator;
};

// What the first sample of the loop gives as baselines.
struct Start {
  uint64_t mono_ns = 0;
  sysinfo::HostTotals host;  // zeros when the first sampling failed
  ProcessFigures process;
  uint64_t metrics_epoch = 0;
};

// Baselines from the previous tick and the cumulative network totals of the record.
class Tracker {
 public:
  Tracker(const Start& start, uint64_t nthreads);

  // The record for one tick; moves the snapshot's lists into it and the baselines forward.
  velmor_core::WorkerMetrics tick(Snapshot&& snap);

 private:
  // Rates since the previous tick and the cumulative network totals; moves the baselines on.
  void add_rates(velmor_core::WorkerMetrics& m, const Snapshot& snap);
  void add_network_rates(velmor_core::WorkerMetrics& m, const sysinfo::HostTotals& host, const ProcessFigures& process,
                         uint64_t metrics_epoch, double elapsed);

  uint64_t nthreads_;
  uint64_t last_mono_ns_;
  sysinfo::HostTotals host_;
  uint64_t own_written_ = 0, own_read_ = 0;
  uint64_t gil_wait_ns_ = 0;
  uint64_t spill_bytes_ = 0, unspill_bytes_ = 0, recv_bytes_ = 0, sent_bytes_ = 0;
  uint64_t epoch_;
  uint64_t cum_net_send_ = 0, cum_net_recv_ = 0, cum_ext_send_ = 0, cum_ext_recv_ = 0;
};

// (current − previous) / elapsed seconds; 0 when the total went back or elapsed is not above 0.
double rate(uint64_t previous, uint64_t current, double elapsed_secs);

// Whether the admission pass runs: ready tasks and a free executor slot, or the worker has
// just stopped being paused.
bool should_admit(uint64_t ready_count, uint64_t executing_count, uint64_t nthreads, bool pause_changed,
                  bool paused_now);

// Memory pressure, which wakes the I/O-check loop: managed / L above the spill fraction,
// or resident / L above 0.6 with managed / L above the spill target; always when paused.
bool memory_pressure(std::optional<uint64_t> memory_limit, uint64_t managed_bytes, uint64_t rss_bytes,
                     double spill_fraction, double spill_target_fraction, bool paused);
// The same with the state's figures (its last process-memory reading as resident bytes).
bool memory_pressure(const velmor_core::worker::WorkerStateData& s);

// The line written to standard error, whatever the log filter, when the worker is paused for
// memory and its spill writes fail: the worker's address, how full it is and the write's error.
std::string spill_stuck_line(std::string_view address, const velmor_core::worker::WorkerStateData& s);

// No task ready, executing, waiting or waiting on disk.
bool is_idle(const velmor_core::worker::WorkerStateData& s);
// A spill, a read-back or a receive-to-disk in flight.
bool io_in_flight(const velmor_core::worker::WorkerStateData& s);

// Stores a process-memory sample (and control-group figures, when the platform has them)
// where the pause control reads them. Freed blocks kept for reuse (`cached_block_bytes`) are
// resident until the kernel takes them, but they are not the worker's memory.
void store_memory_sample(velmor_core::worker::WorkerStateData& s, uint64_t rss_bytes,
                         const std::optional<sysinfo::CgroupMemory>& cgroup, uint64_t cached_block_bytes = 0);

// "cgroup: current=…MB nonreclaim=…MB max=…MB (…%) | rss=…MB managed=…MB", or none when no
// control-group limit is known.
std::optional<std::string> cgroup_log_line(const StateFigures& state, uint64_t rss_bytes);
// "Heartbeat admission pass; starting {n} ready task(s)".
std::string admission_log_line(size_t started);

}  // namespace velmor_worker::heartbeat
