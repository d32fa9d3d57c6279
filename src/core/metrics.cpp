/*
 * Adds up transfer counters, resets the running totals of a heartbeat record, and writes codec,
 * transfer and client-sample records as JSON. Merging goes through a saturating add, applied to
 * single fields and to each slot of the codec arrays. In the JSON half, a transfer record writes
 * its members into the caller's row and passes its codec buckets on to their own writer. The
 * functions keep no state and take no lock, so a caller that shares a record between threads must
 * guard it.
 */
#include "core/metrics.hpp"

namespace velmor_core {

namespace {

// Unsigned addition wraps modulo 2^64, so a sum smaller than an operand means it overflowed:
// UINT64_MAX + 2 wraps to 1, which is below a, and UINT64_MAX is returned.
uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

void add_counters(CodecCounters& a, const CodecCounters& b) noexcept {
  for (std::size_t i = 0; i < kCodecCount; ++i) a[i] = sat_add(a[i], b[i]);
}

}  // namespace

// Fields are listed by hand, so one added to the record must be added here too, or the merged
// total silently leaves out the other side's share.
void TransferPrefixMetrics::merge(const TransferPrefixMetrics& o) noexcept {
  // A double holding fractional shares, so it takes plain addition: three keys of one message
  // bring 1/3 each and sum to about 1.
  send_msgs += o.send_msgs;
  send_keys = sat_add(send_keys, o.send_keys);
  send_logical_bytes = sat_add(send_logical_bytes, o.send_logical_bytes);
  send_wire_bytes = sat_add(send_wire_bytes, o.send_wire_bytes);
  send_serialize_ns = sat_add(send_serialize_ns, o.send_serialize_ns);
  send_queue_ns = sat_add(send_queue_ns, o.send_queue_ns);
  send_compress_ns = sat_add(send_compress_ns, o.send_compress_ns);
  send_write_queue_ns = sat_add(send_write_queue_ns, o.send_write_queue_ns);
  send_write_ns = sat_add(send_write_ns, o.send_write_ns);
  recv_msgs += o.recv_msgs;
  recv_keys = sat_add(recv_keys, o.recv_keys);
  recv_logical_bytes = sat_add(recv_logical_bytes, o.recv_logical_bytes);
  recv_wire_ns = sat_add(recv_wire_ns, o.recv_wire_ns);
  recv_queue_ns = sat_add(recv_queue_ns, o.recv_queue_ns);
  recv_decompress_ns = sat_add(recv_decompress_ns, o.recv_decompress_ns);
  recv_deserialize_ns = sat_add(recv_deserialize_ns, o.recv_deserialize_ns);
  add_counters(codecs.logical, o.codecs.logical);
  add_counters(codecs.wire, o.codecs.wire);
  add_counters(codecs.count, o.codecs.count);
}

void WorkerMetrics::reset_cumulative() {
  // Start from a zeroed record so that any figure not named below is reset.
  WorkerMetrics fresh;
  fresh.timestamp_ns = timestamp_ns;
  fresh.cpu_percent = cpu_percent;
  fresh.memory_bytes = memory_bytes;
  fresh.gil_wait_pct = gil_wait_pct;
  fresh.exec_call_ns = exec_call_ns;
  fresh.send_bandwidth = send_bandwidth;
  fresh.recv_bandwidth = recv_bandwidth;
  fresh.external_send_bandwidth = external_send_bandwidth;
  fresh.external_recv_bandwidth = external_recv_bandwidth;
  fresh.device_write_bandwidth = device_write_bandwidth;
  fresh.device_read_bandwidth = device_read_bandwidth;
  fresh.admission_deferrals = admission_deferrals;
  fresh.cgroup_current_bytes = cgroup_current_bytes;
  fresh.cgroup_nonreclaimable_bytes = cgroup_nonreclaimable_bytes;
  fresh.cgroup_memory_max = cgroup_memory_max;
  fresh.allocator_arena_bytes = allocator_arena_bytes;
  fresh.allocator_allocated_bytes = allocator_allocated_bytes;
  fresh.allocator_free_bytes = allocator_free_bytes;
  fresh.allocator_mmap_bytes = allocator_mmap_bytes;
  fresh.allocator_releasable_top_bytes = allocator_releasable_top_bytes;
  fresh.clear_generation = clear_generation;
  fresh.error_log_count = error_log_count;
  // Clearing must come before the moves below, or the old entries would travel into the reset
  // record.
  transfer_prefixes.clear();
  transfer_source_prefixes.clear();
  transfer_groups.clear();
  transfer_source_groups.clear();
  spill_prefixes.clear();
  // The lists in fresh own no storage yet; without these moves the final assignment would replace
  // the grown buffers with empty ones.
  fresh.transfer_prefixes = std::move(transfer_prefixes);
  fresh.transfer_source_prefixes = std::move(transfer_source_prefixes);
  fresh.transfer_groups = std::move(transfer_groups);
  fresh.transfer_source_groups = std::move(transfer_source_groups);
  fresh.spill_prefixes = std::move(spill_prefixes);
  *this = std::move(fresh);
}

namespace {

// Zero slots are written too, so a reader can index by codec id: [0,0,0,7,0] is 7 for zstd. It
// writes a key first, so an object must be open.
void write_counters(velmor_base::JsonWriter& w, std::string_view name, const CodecCounters& c) {
  w.key(name);
  w.begin_array();
  for (uint64_t v : c) w.u64(v);
  w.end_array();
}

}  // namespace

void write_json(velmor_base::JsonWriter& w, const CodecBuckets& c) {
  w.begin_object();
  write_counters(w, "logical", c.logical);
  write_counters(w, "wire", c.wire);
  write_counters(w, "count", c.count);
  w.end_object();
}

void write_json_members(velmor_base::JsonWriter& w, const TransferPrefixMetrics& m) {
  // Covers the integer fields; the two message counts are doubles and go through f64 instead.
  auto u = [&w](std::string_view k, uint64_t v) {
    w.key(k);
    w.u64(v);
  };
  w.key("send_msgs");
  w.f64(m.send_msgs);
  u("send_keys", m.send_keys);
  u("send_logical_bytes", m.send_logical_bytes);
  u("send_wire_bytes", m.send_wire_bytes);
  u("send_serialize_ns", m.send_serialize_ns);
  u("send_queue_ns", m.send_queue_ns);
  u("send_compress_ns", m.send_compress_ns);
  u("send_write_queue_ns", m.send_write_queue_ns);
  u("send_write_ns", m.send_write_ns);
  w.key("recv_msgs");
  w.f64(m.recv_msgs);
  u("recv_keys", m.recv_keys);
  u("recv_logical_bytes", m.recv_logical_bytes);
  u("recv_wire_ns", m.recv_wire_ns);
  u("recv_queue_ns", m.recv_queue_ns);
  u("recv_decompress_ns", m.recv_decompress_ns);
  u("recv_deserialize_ns", m.recv_deserialize_ns);
  // The codec buckets stay a nested object: the key is written here and write_json supplies its
  // value.
  w.key("codecs");
  write_json(w, m.codecs);
}

// Opens and closes its own object, unlike write_json_members, so call it where a whole value is
// expected.
void write_json(velmor_base::JsonWriter& w, const ClientMetricsPoint& p) {
  w.begin_object();
  w.key("timestamp_ns");
  w.u64(p.timestamp_ns);
  w.key("cpu_percent");
  w.f64(p.cpu_percent);
  w.key("memory_bytes");
  w.u64(p.memory_bytes);
  w.end_object();
}

}  // namespace velmor_core
