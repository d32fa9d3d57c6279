// Records of worker heartbeats and client process samples, with the per-name transfer
// and spill counters a heartbeat carries. Fields are declared in wire order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "core/field_list.hpp"

namespace velmor_core {

// Counters per compression codec, indexed by codec id: 0 raw, 1 LZ4, 2 LZ4 with byte
// shuffle, 3 zstd, 4 zstd with byte shuffle.
inline constexpr std::size_t kCodecCount = 5;
using CodecCounters = std::array<uint64_t, kCodecCount>;

struct CodecBuckets {
  CodecCounters logical{};  // bytes before compression
  CodecCounters wire{};     // bytes after compression, as written
  CodecCounters count{};    // buffers handled

  friend bool operator==(const CodecBuckets&, const CodecBuckets&) = default;
};
VELMOR_RECORD_FIELDS(CodecBuckets, logical, wire, count);

// Data moved between workers for one name (key prefix or group) since the worker's
// counters were last cleared. A message of n keys adds 1/n to each key's *_msgs.
struct TransferPrefixMetrics {
  double send_msgs = 0.0;
  uint64_t send_keys = 0;
  uint64_t send_logical_bytes = 0;
  uint64_t send_wire_bytes = 0;
  uint64_t send_serialize_ns = 0;
  uint64_t send_queue_ns = 0;
  uint64_t send_compress_ns = 0;
  uint64_t send_write_queue_ns = 0;
  uint64_t send_write_ns = 0;
  double recv_msgs = 0.0;
  uint64_t recv_keys = 0;
  uint64_t recv_logical_bytes = 0;
  uint64_t recv_wire_ns = 0;
  uint64_t recv_queue_ns = 0;
  uint64_t recv_decompress_ns = 0;
  uint64_t recv_deserialize_ns = 0;
  CodecBuckets codecs;

  // Adds `other` field by field. Integer counters saturate at the u64 maximum: figures
  // come from peers, and a wrapped total would read as a small one.
  void merge(const TransferPrefixMetrics& other) noexcept;

  friend bool operator==(const TransferPrefixMetrics&, const TransferPrefixMetrics&) = default;
};
VELMOR_RECORD_FIELDS(TransferPrefixMetrics, send_msgs, send_keys, send_logical_bytes, send_wire_bytes,
                     send_serialize_ns, send_queue_ns, send_compress_ns, send_write_queue_ns, send_write_ns,
                     recv_msgs, recv_keys, recv_logical_bytes, recv_wire_ns, recv_queue_ns, recv_decompress_ns,
                     recv_deserialize_ns, codecs);

// Values written to and read back from a worker's disk for one key prefix.
struct SpillPrefixMetrics {
  uint64_t spill_keys = 0;
  uint64_t spill_logical_bytes = 0;
  uint64_t spill_disk_bytes = 0;
  uint64_t spill_serialize_ns = 0;
  uint64_t spill_compress_ns = 0;
  uint64_t spill_write_ns = 0;
  uint64_t unspill_keys = 0;
  uint64_t unspill_logical_bytes = 0;
  uint64_t unspill_read_ns = 0;
  uint64_t unspill_decompress_ns = 0;
  uint64_t unspill_deserialize_ns = 0;
  CodecBuckets codecs;

  friend bool operator==(const SpillPrefixMetrics&, const SpillPrefixMetrics&) = default;
};
VELMOR_RECORD_FIELDS(SpillPrefixMetrics, spill_keys, spill_logical_bytes, spill_disk_bytes, spill_serialize_ns,
                     spill_compress_ns, spill_write_ns, unspill_keys, unspill_logical_bytes, unspill_read_ns,
                     unspill_decompress_ns, unspill_deserialize_ns, codecs);

using NamedTransferMetrics = std::pair<std::string, TransferPrefixMetrics>;
using PairTransferMetrics = std::tuple<std::string, std::string, TransferPrefixMetrics>;
using NamedSpillMetrics = std::pair<std::string, SpillPrefixMetrics>;

// One worker heartbeat. Durations are nanoseconds, bandwidths bytes per second;
// cumulative figures count from the worker's start or its last ClearState.
struct WorkerMetrics {
  // Process and execution.
  uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  uint64_t managed_memory_bytes = 0;
  uint64_t data_count = 0;
  double gil_wait_pct = 0.0;
  uint64_t serialize_ns = 0;
  uint64_t deserialize_ns = 0;
  uint64_t exec_call_ns = 0;
  // Network.
  double send_bandwidth = 0.0;
  double recv_bandwidth = 0.0;
  double external_send_bandwidth = 0.0;
  double external_recv_bandwidth = 0.0;
  uint64_t cumulative_net_send_bytes = 0;
  uint64_t cumulative_net_recv_bytes = 0;
  uint64_t cumulative_external_send_bytes = 0;
  uint64_t cumulative_external_recv_bytes = 0;
  double logical_send_bandwidth = 0.0;
  double logical_recv_bandwidth = 0.0;
  // Disk and spill.
  double spill_bandwidth = 0.0;
  double unspill_bandwidth = 0.0;
  double device_write_bandwidth = 0.0;
  double device_read_bandwidth = 0.0;
  uint64_t spilled_count = 0;
  uint64_t spilled_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t cumulative_spill_bytes = 0;
  uint64_t cumulative_spill_compressed_bytes = 0;
  uint64_t spill_write_ns = 0;
  uint64_t spill_fsync_ns = 0;
  uint64_t unspill_count = 0;
  uint64_t unspill_bytes = 0;
  uint64_t unspill_compressed_bytes = 0;
  // Transfers and task counts.
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  uint64_t recv_count = 0;
  uint64_t unspill_read_ns = 0;
  uint64_t ready_count = 0;
  uint64_t executing_count = 0;
  uint64_t waiting_on_disk_count = 0;
  uint64_t waiting_count = 0;
  bool paused = false;
  uint64_t admission_deferrals = 0;
  bool active_io = false;
  // In-flight memory.
  uint64_t inbound_in_flight_bytes = 0;
  uint64_t transfer_send_serialized_bytes = 0;
  uint64_t transfer_send_compressed_bytes = 0;
  uint64_t spill_serialized_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t unspill_current_compressed_bytes = 0;
  uint64_t unspill_decompressed_bytes = 0;
  uint64_t transient_memory_bytes = 0;
  // Host memory and allocator (0 where the platform has no such figure).
  uint64_t cgroup_current_bytes = 0;
  uint64_t cgroup_nonreclaimable_bytes = 0;
  uint64_t cgroup_memory_max = 0;
  uint64_t allocator_arena_bytes = 0;
  uint64_t allocator_allocated_bytes = 0;
  uint64_t allocator_free_bytes = 0;
  uint64_t allocator_mmap_bytes = 0;
  uint64_t allocator_releasable_top_bytes = 0;
  // Transfer totals and bookkeeping.
  uint64_t keys_sent = 0;
  uint64_t wire_bytes_sent = 0;
  uint64_t send_queue_ns = 0;
  uint64_t send_write_queue_ns = 0;
  uint64_t compress_ns = 0;
  uint64_t recv_keys = 0;
  uint64_t recv_wire_ns = 0;
  uint64_t recv_queue_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t clear_generation = 0;
  std::vector<NamedTransferMetrics> transfer_prefixes;
  std::vector<PairTransferMetrics> transfer_source_prefixes;
  std::vector<NamedTransferMetrics> transfer_groups;
  std::vector<PairTransferMetrics> transfer_source_groups;
  std::vector<NamedSpillMetrics> spill_prefixes;
  uint64_t error_log_count = 0;

  // Zeroes the cumulative and task figures and empties the per-name lists (keeping
  // their storage); process, host, allocator and bookkeeping figures stay.
  void reset_cumulative();

  friend bool operator==(const WorkerMetrics&, const WorkerMetrics&) = default;
};
VELMOR_RECORD_FIELDS(WorkerMetrics, timestamp_ns, cpu_percent, memory_bytes, managed_memory_bytes, data_count,
                     gil_wait_pct, serialize_ns, deserialize_ns, exec_call_ns, send_bandwidth, recv_bandwidth,
                     external_send_bandwidth, external_recv_bandwidth, cumulative_net_send_bytes,
                     cumulative_net_recv_bytes, cumulative_external_send_bytes,
                     cumulative_external_recv_bytes, logical_send_bandwidth, logical_recv_bandwidth,
                     spill_bandwidth, unspill_bandwidth, device_write_bandwidth, device_read_bandwidth,
                     spilled_count, spilled_bytes, spill_count, cumulative_spill_bytes,
                     cumulative_spill_compressed_bytes, spill_write_ns, spill_fsync_ns, unspill_count,
                     unspill_bytes, unspill_compressed_bytes, bytes_sent, bytes_received, send_count, send_ns,
                     recv_count, unspill_read_ns, ready_count, executing_count, waiting_on_disk_count,
                     waiting_count, paused, admission_deferrals, active_io, inbound_in_flight_bytes,
                     transfer_send_serialized_bytes, transfer_send_compressed_bytes, spill_serialized_bytes,
                     spill_compressed_bytes, unspill_current_compressed_bytes, unspill_decompressed_bytes,
                     transient_memory_bytes, cgroup_current_bytes, cgroup_nonreclaimable_bytes,
                     cgroup_memory_max, allocator_arena_bytes, allocator_allocated_bytes,
                     allocator_free_bytes, allocator_mmap_bytes, allocator_releasable_top_bytes, keys_sent,
                     wire_bytes_sent, send_queue_ns, send_write_queue_ns, compress_ns, recv_keys,
                     recv_wire_ns, recv_queue_ns, decompress_ns, clear_generation, transfer_prefixes,
                     transfer_source_prefixes, transfer_groups, transfer_source_groups, spill_prefixes,
                     error_log_count);

// One process sample of a client.
struct ClientMetricsPoint {
  uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;

  friend bool operator==(const ClientMetricsPoint&, const ClientMetricsPoint&) = default;
};
VELMOR_RECORD_FIELDS(ClientMetricsPoint, timestamp_ns, cpu_percent, memory_bytes);

// JSON forms, written through velmor_base::JsonWriter so floats print as the reports show them.
//
// {"logical": [5], "wire": [5], "count": [5]}, shared by every report of per-codec counters.
void write_json(velmor_base::JsonWriter& w, const CodecBuckets& c);
// The record's 16 counters and "codecs", flattened into a report row after the row's own
// members: the row's object must be open.
void write_json_members(velmor_base::JsonWriter& w, const TransferPrefixMetrics& m);
// {"timestamp_ns", "cpu_percent", "memory_bytes"}.
void write_json(velmor_base::JsonWriter& w, const ClientMetricsPoint& p);

// Debug forms: the record's name and its fields in declared order.
std::string debug_text(const CodecBuckets& r);
void debug_append(std::string& out, const CodecBuckets& r);
std::string debug_text(const TransferPrefixMetrics& r);
void debug_append(std::string& out, const TransferPrefixMetrics& r);
std::string debug_text(const SpillPrefixMetrics& r);
void debug_append(std::string& out, const SpillPrefixMetrics& r);
std::string debug_text(const WorkerMetrics& r);
void debug_append(std::string& out, const WorkerMetrics& r);
std::string debug_text(const ClientMetricsPoint& r);
void debug_append(std::string& out, const ClientMetricsPoint& r);

}  // namespace velmor_core
