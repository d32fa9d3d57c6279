/*
 * Turns raw worker counters into the metrics record of one heartbeat. The read functions copy
 * atomics, guarded maps and state fields into plain figures, and those, gathered in a Snapshot, go
 * to Tracker::tick(), which builds the record without touching the live state again. The tracker
 * keeps the previous tick's totals as baselines: rates are computed against them first, and only
 * then do they move on, so the order inside a tick matters. Differences between totals are clamped
 * at 0, so a counter that went back never shows up as a huge unsigned number. The remaining
 * functions are stateless decisions and log lines over the same figures, plus the one that writes
 * a memory sample into the state.
 */
#include "worker/heartbeat.hpp"

#include <fmt/format.h>

#include "comm/stream_counters.hpp"
#include "core/metric_counters.hpp"
#include "core/worker/pause.hpp"
#include "core/worker/state.hpp"

namespace velmor_worker::heartbeat {
namespace {

using velmor_core::worker::sat_add;

// Relaxed order gives no ordering between counters: figures read one after another may come from
// slightly different moments, so code that subtracts one from another has to tolerate a mismatch.
uint64_t load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// Clamped subtraction: 100 to 140 gives 40, while 100 to 40 gives 0 where a plain unsigned
// difference would wrap. It serves for growth over time and also for taking a part away from a
// whole.
uint64_t increase(uint64_t previous, uint64_t current) { return current > previous ? current - previous : 0; }

// Copies the entries out while holding the map's mutex, so that the record can be built later
// without the lock. The lock covers the size read too, which keeps the reservation in step with
// the entries copied.
template <typename Map>
std::vector<velmor_core::NamedTransferMetrics> copy_named(Guarded<Map>& g) {
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<velmor_core::NamedTransferMetrics> out;
  out.reserve(g.map.size());
  for (const auto& [name, m] : g.map) out.emplace_back(name, m);
  return out;
}

// As copy_named(), for maps keyed by a pair of names: both halves of the key become separate
// leading arguments of the entry.
template <typename Map>
std::vector<velmor_core::PairTransferMetrics> copy_pairs(Guarded<Map>& g) {
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<velmor_core::PairTransferMetrics> out;
  out.reserve(g.map.size());
  for (const auto& [names, m] : g.map) out.emplace_back(names.first, names.second, m);
  return out;
}

// Decimal megabytes (1,000,000 bytes), not mebibytes; used for log text only.
double mb(uint64_t b) { return static_cast<double>(b) / 1e6; }

}  // namespace

// Takes no lock, which is why it can work on const counters; the transfer lists of the result stay
// empty.
CounterFigures read_counter_totals(const MetricsCounters& m) {
  CounterFigures c;
  c.metrics_epoch = load(m.metrics_epoch);
  c.serialize_ns = load(m.send_serialize_ns);
  c.bytes_sent = load(m.bytes_sent);
  c.send_count = load(m.send_count);
  c.send_ns = load(m.send_ns);
  c.keys_sent = load(m.keys_sent);
  c.wire_bytes_sent = load(m.wire_bytes_sent);
  c.send_queue_ns = load(m.send_queue_ns);
  c.send_write_queue_ns = load(m.send_write_queue_ns);
  c.compress_ns = load(m.compress_ns);
  // The position in this array is the only label a gauge has. copy_transient_figures() picks the
  // gauges out by fixed index, so a change in their order must be made there as well.
  for (size_t i = 0; i < kCurrentBytesKinds; ++i) c.gauges[i] = load(m.gauges[i]);
  return c;
}

// The totals come first, then each map under its own lock, one at a time. The lists and the totals
// are therefore not a single consistent cut: a transfer recorded in between can be in one and not
// in the other.
CounterFigures read_counters(MetricsCounters& m) {
  CounterFigures c = read_counter_totals(m);
  c.transfer_prefixes = copy_named(m.transfer_prefixes);
  c.transfer_source_prefixes = copy_pairs(m.transfer_source_prefixes);
  c.transfer_groups = copy_named(m.transfer_groups);
  c.transfer_source_groups = copy_pairs(m.transfer_source_groups);
  return c;
}

// Copies by value, so nothing in the result points into the state and it stays usable after the
// state lock is released.
StateFigures read_state(const velmor_core::worker::WorkerStateData& s, uint64_t recv_keys,
                        uint64_t admission_deferrals) {
  StateFigures f;
  f.managed_bytes = s.managed_bytes;
  f.data_count = s.data.size();
  f.deserialize_ns = s.recv_deserialize_ns;
  f.spilled_count = s.spilled.size();
  f.spilled_bytes = s.current_spilled_bytes;
  f.spill_count = s.spill_count;
  f.spill_bytes = s.spill_bytes;
  f.spill_compressed_bytes = s.spill_compressed_bytes;
  f.write_ns = s.write_ns;
  f.fsync_ns = s.fsync_ns;
  f.unspill_count = s.unspill_count;
  f.unspill_bytes = s.unspill_bytes;
  f.unspill_compressed_bytes = s.unspill_compressed_bytes;
  f.read_ns = s.read_ns;
  f.recv_bytes = s.recv_bytes;
  f.recv_count = s.recv_count;
  f.recv_keys = recv_keys;
  f.recv_wire_ns = s.recv_wire_ns;
  f.recv_queue_ns = s.recv_queue_ns;
  f.recv_decompress_ns = s.recv_decompress_ns;
  f.ready_count = s.ready.len();
  // Threads still running tasks a restart cancelled are busy all the same.
  f.executing_count = s.executing.size() + s.cancelled_executing.size();
  f.waiting_on_disk_count = s.waiting_on_disk.len();
  f.waiting_count = s.waiting.size();
  f.paused = s.paused;
  f.admission_deferrals = admission_deferrals;
  // Receives that go straight to disk are left out here; io_in_flight() includes them.
  f.active_io = !s.spilling.empty() || !s.unspilling.empty();
  f.cgroup_current = s.cgroup_current;
  f.cgroup_nonreclaimable = s.cgroup_nonreclaimable;
  f.cgroup_memory_max = s.cgroup_memory_max;
  f.spill_prefixes.reserve(s.spill_prefixes.size());
  for (const auto& [name, m] : s.spill_prefixes) f.spill_prefixes.emplace_back(name, m);
  f.error_log_count = s.log_buffer.error_count();
  return f;
}

ProcessFigures read_process_figures() {
  namespace c = velmor_comm;
  ProcessFigures p;
  p.stream_bytes_written = load(c::BYTES_WRITTEN);
  p.stream_bytes_read = load(c::BYTES_READ);
  p.unix_bytes_written = load(c::UNIX_BYTES_WRITTEN);
  p.unix_bytes_read = load(c::UNIX_BYTES_READ);
  // This gauge is signed, so it is loaded directly and not through load(); a value below 0 is
  // turned into 0 when the record is built.
  p.inbound_in_flight_bytes = c::INBOUND_IN_FLIGHT_BYTES.load(std::memory_order_relaxed);
  p.gil_wait_ns = load(velmor_core::metric_counters::worker.exec_acquire_gil.total_ns);
  p.exec_call_ns = load(velmor_core::metric_counters::worker.exec_call.total_ns);
  return p;
}

// The negated comparison also catches a NaN, which `elapsed_secs <= 0.0` would let through to the
// division. Example: a total going from 1,000,000 to 3,000,000 in 0.5 s gives 4,000,000 per
// second.
double rate(uint64_t previous, uint64_t current, double elapsed_secs) {
  if (!(elapsed_secs > 0.0)) return 0.0;
  return static_cast<double>(increase(previous, current)) / elapsed_secs;
}

namespace {
// Own stream traffic: all stream connections minus the Unix-domain ones.
uint64_t own_written(const ProcessFigures& p) { return increase(p.unix_bytes_written, p.stream_bytes_written); }
// In both functions the Unix-domain total is the part taken away. The two counters are loaded
// separately, so the part may briefly read higher than the whole; the clamp then gives 0.
uint64_t own_read(const ProcessFigures& p) { return increase(p.unix_bytes_read, p.stream_bytes_read); }
}  // namespace

// Taking the epoch from the start sample keeps the first tick from being mistaken for a new epoch.
// The sent, received, spill and unspill baselines are not part of Start and begin at 0.
Tracker::Tracker(const Start& start, uint64_t nthreads)
    : nthreads_(nthreads),
      last_mono_ns_(start.mono_ns),
      host_(start.host),
      own_written_(own_written(start.process)),
      own_read_(own_read(start.process)),
      gil_wait_ns_(start.process.gil_wait_ns),
      epoch_(start.metrics_epoch) {}

namespace {

// The figures of the state, as sampled under its lock.
void copy_state_figures(velmor_core::WorkerMetrics& m, const StateFigures& st) {
  m.managed_memory_bytes = st.managed_bytes;
  m.data_count = st.data_count;
  m.deserialize_ns = st.deserialize_ns;
  m.spilled_count = st.spilled_count;
  m.spilled_bytes = st.spilled_bytes;
  m.spill_count = st.spill_count;
  m.cumulative_spill_bytes = st.spill_bytes;
  m.cumulative_spill_compressed_bytes = st.spill_compressed_bytes;
  m.spill_write_ns = st.write_ns;
  m.spill_fsync_ns = st.fsync_ns;
  m.unspill_count = st.unspill_count;
  m.unspill_bytes = st.unspill_bytes;
  m.unspill_compressed_bytes = st.unspill_compressed_bytes;
  m.bytes_received = st.recv_bytes;
  m.recv_count = st.recv_count;
  m.unspill_read_ns = st.read_ns;
  m.ready_count = st.ready_count;
  m.executing_count = st.executing_count;
  m.waiting_on_disk_count = st.waiting_on_disk_count;
  m.waiting_count = st.waiting_count;
  m.paused = st.paused;
  m.admission_deferrals = st.admission_deferrals;
  m.active_io = st.active_io;
  m.cgroup_current_bytes = st.cgroup_current;
  m.cgroup_nonreclaimable_bytes = st.cgroup_nonreclaimable;
  // The record has no empty state for the limit: 0 stands for an unknown one.
  m.cgroup_memory_max = st.cgroup_memory_max.value_or(0);
  m.recv_keys = st.recv_keys;
  m.recv_wire_ns = st.recv_wire_ns;
  m.recv_queue_ns = st.recv_queue_ns;
  m.decompress_ns = st.recv_decompress_ns;
  m.error_log_count = st.error_log_count;
}

// The send counters' totals and epoch.
void copy_counter_figures(velmor_core::WorkerMetrics& m, const CounterFigures& c) {
  m.serialize_ns = c.serialize_ns;
  m.bytes_sent = c.bytes_sent;
  m.send_count = c.send_count;
  m.send_ns = c.send_ns;
  m.keys_sent = c.keys_sent;
  m.wire_bytes_sent = c.wire_bytes_sent;
  m.send_queue_ns = c.send_queue_ns;
  m.send_write_queue_ns = c.send_write_queue_ns;
  m.compress_ns = c.compress_ns;
  // The epoch is sent along with the totals it belongs to. A change of the same value makes
  // add_network_rates() restart its cumulative totals.
  m.clear_generation = c.metrics_epoch;
}

// Bytes held outside the managed data: inbound frames, the six gauges (their sum is the
// transient memory) and the allocator's snapshot.
void copy_transient_figures(velmor_core::WorkerMetrics& m, const Snapshot& snap) {
  const CounterFigures& c = snap.counters;
  // Without the check, a negative gauge would become an enormous unsigned count in the cast and
  // would swamp the transient sum below.
  m.inbound_in_flight_bytes =
      snap.process.inbound_in_flight_bytes > 0 ? static_cast<uint64_t>(snap.process.inbound_in_flight_bytes) : 0;
  m.transfer_send_serialized_bytes = c.gauges[0];
  m.transfer_send_compressed_bytes = c.gauges[1];
  m.spill_serialized_bytes = c.gauges[2];
  m.spill_compressed_bytes = c.gauges[3];
  m.unspill_current_compressed_bytes = c.gauges[4];
  m.unspill_decompressed_bytes = c.gauges[5];
  // The sum runs over the whole array, while the named fields above take fixed entries. Inbound
  // 100 with gauges 10, 20, 30, 0, 0 and 5 gives 165.
  uint64_t transient = m.inbound_in_flight_bytes;
  for (uint64_t g : c.gauges) transient = sat_add(transient, g);
  m.transient_memory_bytes = transient;
  // Without an allocator snapshot these fields keep the values the record was created with.
  if (snap.allocator) {
    m.allocator_arena_bytes = snap.allocator->arena_bytes;
    m.allocator_allocated_bytes = snap.allocator->allocated_bytes;
    m.allocator_free_bytes = snap.allocator->free_bytes;
    m.allocator_mmap_bytes = snap.allocator->mmap_bytes;
    m.allocator_releasable_top_bytes = snap.allocator->releasable_top_bytes;
  }
}

}  // namespace

// Reads host_, own_written_ and own_read_ as the previous tick's values, so add_rates() must call
// it before moving them on. The epoch and the cumulative totals are the only members it changes.
void Tracker::add_network_rates(velmor_core::WorkerMetrics& m, const sysinfo::HostTotals& host,
                                const ProcessFigures& process, uint64_t metrics_epoch, double elapsed) {
  const uint64_t sent_inc = increase(host_.net_sent, host.net_sent);
  const uint64_t recv_inc = increase(host_.net_recv, host.net_recv);
  // The inner call is the growth of the worker's own stream traffic; the outer one takes it away
  // from the host's growth. Host up 100 and own up 30 leaves 70 external; own up 120 leaves 0.
  const uint64_t ext_sent_inc = increase(increase(own_written_, own_written(process)), sent_inc);
  const uint64_t ext_recv_inc = increase(increase(own_read_, own_read(process)), recv_inc);
  m.send_bandwidth = rate(host_.net_sent, host.net_sent, elapsed);
  m.recv_bandwidth = rate(host_.net_recv, host.net_recv, elapsed);
  // rate() expects two totals, but this is already an increase, so the division and its guard
  // against a zero interval are written out.
  m.external_send_bandwidth = elapsed > 0.0 ? static_cast<double>(ext_sent_inc) / elapsed : 0.0;
  m.external_recv_bandwidth = elapsed > 0.0 ? static_cast<double>(ext_recv_inc) / elapsed : 0.0;
  // Any difference counts as a new epoch, not just a higher number. Only the cumulative totals
  // restart; the rates above still cover the whole interval.
  if (metrics_epoch != epoch_) {
    // A new epoch starts the totals from 0, without this tick's increases.
    epoch_ = metrics_epoch;
    cum_net_send_ = cum_net_recv_ = cum_ext_send_ = cum_ext_recv_ = 0;
  } else {
    cum_net_send_ = sat_add(cum_net_send_, sent_inc);
    cum_net_recv_ = sat_add(cum_net_recv_, recv_inc);
    cum_ext_send_ = sat_add(cum_ext_send_, ext_sent_inc);
    cum_ext_recv_ = sat_add(cum_ext_recv_, ext_recv_inc);
  }
  m.cumulative_net_send_bytes = cum_net_send_;
  m.cumulative_net_recv_bytes = cum_net_recv_;
  m.cumulative_external_send_bytes = cum_ext_send_;
  m.cumulative_external_recv_bytes = cum_ext_recv_;
}

void Tracker::add_rates(velmor_core::WorkerMetrics& m, const Snapshot& snap) {
  // A clock reading that is equal to or behind the last one gives 0, and every rate of this tick
  // then comes out as 0.
  const uint64_t elapsed_ns = increase(last_mono_ns_, snap.mono_ns);
  const double elapsed = static_cast<double>(elapsed_ns) / 1e9;

  // A failed sampling job reuses the previous host totals: this tick's host rates are 0.
  const sysinfo::HostTotals host = snap.host.value_or(host_);
  add_network_rates(m, host, snap.process, snap.counters.metrics_epoch, elapsed);
  m.device_write_bandwidth = rate(host_.disk_written, host.disk_written, elapsed);
  m.device_read_bandwidth = rate(host_.disk_read, host.disk_read, elapsed);
  const uint64_t gil_inc = increase(gil_wait_ns_, snap.process.gil_wait_ns);
  // The wait is summed over all executor threads, so the time available is the interval times the
  // thread count: 0.5 s of waiting in 1 s with 2 threads is 25%. No upper cap is applied.
  m.gil_wait_pct = elapsed_ns == 0 || nthreads_ == 0
                       ? 0.0
                       : static_cast<double>(gil_inc) /
                             (static_cast<double>(elapsed_ns) * static_cast<double>(nthreads_)) * 100.0;

  const StateFigures& st = snap.state;
  const CounterFigures& c = snap.counters;
  // Sent bytes come from the metric counters, received bytes from the worker state; both are
  // compared with baselines kept here, apart from the host's network totals.
  m.logical_send_bandwidth = rate(sent_bytes_, c.bytes_sent, elapsed);
  m.logical_recv_bandwidth = rate(recv_bytes_, st.recv_bytes, elapsed);
  m.spill_bandwidth = rate(spill_bytes_, st.spill_bytes, elapsed);
  m.unspill_bandwidth = rate(unspill_bytes_, st.unspill_bytes, elapsed);

  // The baselines move only after every rate has been computed. Moving one earlier would compare
  // the new total with itself and give a rate of 0.
  host_ = host;
  own_written_ = own_written(snap.process);
  own_read_ = own_read(snap.process);
  gil_wait_ns_ = snap.process.gil_wait_ns;
  last_mono_ns_ = snap.mono_ns;
  sent_bytes_ = c.bytes_sent;
  recv_bytes_ = st.recv_bytes;
  spill_bytes_ = st.spill_bytes;
  unspill_bytes_ = st.unspill_bytes;
}

// Call it once per snapshot: add_rates() advances the baselines, so a second call with the same
// sample would measure an interval of 0. The lists are moved out last, and the caller must not
// rely on their contents afterwards.
velmor_core::WorkerMetrics Tracker::tick(Snapshot&& snap) {
  velmor_core::WorkerMetrics m;
  add_rates(m, snap);
  m.timestamp_ns = snap.timestamp_ns;
  m.cpu_percent = snap.cpu_percent;
  m.memory_bytes = snap.rss_bytes;
  m.exec_call_ns = snap.process.exec_call_ns;
  copy_state_figures(m, snap.state);
  copy_counter_figures(m, snap.counters);
  copy_transient_figures(m, snap);
  m.transfer_prefixes = std::move(snap.counters.transfer_prefixes);
  m.transfer_source_prefixes = std::move(snap.counters.transfer_source_prefixes);
  m.transfer_groups = std::move(snap.counters.transfer_groups);
  m.transfer_source_groups = std::move(snap.counters.transfer_source_groups);
  m.spill_prefixes = std::move(snap.state.spill_prefixes);
  return m;
}

// With 2 threads, 3 ready tasks and 1 executing, the pass runs; with 2 executing it runs only on
// the tick where the pause ended. That second case does not look at the ready count or the free
// slots.
bool should_admit(uint64_t ready_count, uint64_t executing_count, uint64_t nthreads, bool pause_changed,
                  bool paused_now) {
  return (ready_count > 0 && executing_count < nthreads) || (pause_changed && !paused_now);
}

// The pause is checked before the limit, so a paused worker reports pressure even when no limit is
// set. A limit of 0 counts as none, which also keeps the divisions below valid.
bool memory_pressure(std::optional<uint64_t> memory_limit, uint64_t managed_bytes, uint64_t rss_bytes,
                     double spill_fraction, double spill_target_fraction, bool paused) {
  if (paused) return true;
  if (!memory_limit || *memory_limit == 0) return false;
  const double limit = static_cast<double>(*memory_limit);
  const double managed = static_cast<double>(managed_bytes) / limit;
  const double rss = static_cast<double>(rss_bytes) / limit;
  // Both comparisons are strict. With a spill fraction of 0.7 and a target of 0.6, managed at 0.65
  // is no pressure alone, but becomes pressure once resident memory is above 0.6, for example at
  // 0.7.
  return managed > spill_fraction || (rss > 0.6 && managed > spill_target_fraction);
}

// Here the resident figure is as old as the last store_memory_sample() and has the cached blocks
// taken off, while the managed bytes are current.
bool memory_pressure(const velmor_core::worker::WorkerStateData& s) {
  return memory_pressure(s.memory_limit, s.managed_bytes, s.process_memory, s.spill_fraction, s.spill_target_fraction,
                         s.paused);
}

// Disk traffic plays no part in this answer; io_in_flight() covers it separately.
bool is_idle(const velmor_core::worker::WorkerStateData& s) {
  return s.ready.len() == 0 && s.executing.empty() && s.waiting.empty() && s.waiting_on_disk.len() == 0;
}

bool io_in_flight(const velmor_core::worker::WorkerStateData& s) {
  return !s.spilling.empty() || !s.unspilling.empty() || !s.receiving_to_disk.empty();
}

void store_memory_sample(velmor_core::worker::WorkerStateData& s, uint64_t rss_bytes,
                         const std::optional<sysinfo::CgroupMemory>& cgroup, uint64_t cached_block_bytes) {
  // The two readings are passed in separately, so cached blocks may exceed the resident figure;
  // the result is then 0 instead of wrapping. Example: 900 resident with 200 cached stores 700.
  s.process_memory = rss_bytes > cached_block_bytes ? rss_bytes - cached_block_bytes : 0;
  // The unreduced resident size is kept next to the managed size of the same moment, so the two
  // can be compared with each other later.
  s.resident_at_memory_sample = rss_bytes;
  s.managed_at_memory_sample = s.managed_bytes;
  // Without a control-group reading the earlier figures stay in place; they are not cleared.
  if (cgroup) {
    s.cgroup_memory_max = cgroup->max;
    s.cgroup_current = cgroup->current;
    s.cgroup_nonreclaimable = cgroup->nonreclaimable;
  }
}

// The percentage uses the non-reclaimable bytes, not the current usage: 500 MB of a 2000 MB limit
// prints 25.0%, however high the current figure is. A limit of 0 is treated as unknown, which
// avoids dividing by it.
std::optional<std::string> cgroup_log_line(const StateFigures& st, uint64_t rss_bytes) {
  if (!st.cgroup_memory_max || *st.cgroup_memory_max == 0) return std::nullopt;
  const double pct = static_cast<double>(st.cgroup_nonreclaimable) * 100.0 / static_cast<double>(*st.cgroup_memory_max);
  return fmt::format("cgroup: current={:.0f}MB nonreclaim={:.0f}MB max={:.0f}MB ({:.1f}%) | rss={:.0f}MB managed={:.0f}MB",
                     mb(st.cgroup_current), mb(st.cgroup_nonreclaimable), mb(*st.cgroup_memory_max), pct,
                     mb(rss_bytes), mb(st.managed_bytes));
}

std::string spill_stuck_line(std::string_view address, const velmor_core::worker::WorkerStateData& s) {
  // When no memory fraction is available, the line shows 0%.
  const double pct = velmor_core::worker::memory_fraction(s).value_or(0.0) * 100.0;
  return fmt::format(
      "velmor: Worker {} is paused: its memory is at {:.0f}% of its limit and it cannot spill to disk ({}). It keeps "
      "its values in memory, runs one task at a time and tries spilling again with a growing delay; releasing "
      "results or making room on its spill disk lets it go on.",
      address, pct, s.spill_error);
}

std::string admission_log_line(size_t started) {
  return fmt::format("Heartbeat admission pass; starting {} ready task(s)", started);
}

}  // namespace velmor_worker::heartbeat
