/*
 * Turns scheduler state into plain atomic figures that readers can load without walking that
 * state. A full update sums worker metrics and pending transfers into locals, stores each result,
 * then tallies the per-prefix task counts; the lighter refresh repeats just the tally. Sender busy
 * time takes a separate path, where paired open and close calls under a mutex merge overlapping
 * flushes into one interval. All stores are relaxed, so a reader may see new values of some
 * figures beside old values of others.
 */
#include "core/timing_buckets.hpp"

#include <algorithm>
#include <limits>

#include "core/scheduler/state.hpp"
#include "core/scheduler/transitions.hpp"

namespace velmor_core::timing_buckets {

namespace {

struct Names {
  std::string_view span;
  std::string_view label;
};

// Indexed by the numeric value of BucketId, so the rows must stay in the order of its enumerators.
// Swapping two rows still compiles but reports one bucket's time under another's name.
constexpr std::array<Names, kBucketCount> kNames = {{
    {"scheduler_busy_ns", "busy"},
    {"scheduler_graph_ns", "graph"},
    {"scheduler_finished_ns", "finished"},
    {"scheduler_transitions_ns", "transitions"},
    {"scheduler_place_ns", "place"},
    {"scheduler_metrics_ns", "metrics"},
    {"scheduler_heartbeat_ns", "heartbeat"},
    {"scheduler_client_telemetry_ns", "telemetry"},
    {"scheduler_release_ns", "release"},
    {"scheduler_query_ns", "query"},
    {"scheduler_observability_ns", "observe"},
    {"scheduler_other_ns", "other"},
    {"scheduler_queue_outbound_ns", "queue"},
    {"scheduler_dashboard_update_ns", "dash"},
}};

// Tests against max - b before adding, because the unsigned sum itself would wrap to a small
// number. With b = 10, any a above max - 10 gives max.
uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
  // The zero test must come first, since the limit is found by dividing by a.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

void put(Counter& c, uint64_t v) noexcept { c.store(v, std::memory_order_relaxed); }

struct StateCounts {
  uint64_t waiting = 0, processing = 0, memory = 0, erred = 0;
};

// Sums counts already kept per prefix, so the cost grows with the number of prefixes and not of
// tasks. Tasks in the other states, such as Released or Queued, are left out, so the four totals
// need not add up to the number of tasks.
StateCounts count_states(const scheduler::SchedulerState& s) noexcept {
  auto at = [](const scheduler::PrefixState& p, SchedulerTaskState st) {
    return static_cast<uint64_t>(p.state_counts[static_cast<size_t>(st)]);
  };
  StateCounts c;
  for (const auto& p : s.prefixes) {
    c.waiting += at(p, SchedulerTaskState::Waiting);
    c.processing += at(p, SchedulerTaskState::Processing);
    c.memory += at(p, SchedulerTaskState::Memory);
    c.erred += at(p, SchedulerTaskState::Erred);
  }
  return c;
}

void store_state_counts(const StateCounts& c) noexcept {
  put(g_aggregates.waiting, c.waiting);
  put(g_aggregates.processing, c.processing);
  put(g_aggregates.memory, c.memory);
  put(g_aggregates.erred, c.erred);
}

}  // namespace

std::string_view bucket_span_name(BucketId id) noexcept { return kNames[static_cast<size_t>(id)].span; }
std::string_view bucket_label(BucketId id) noexcept { return kNames[static_cast<size_t>(id)].label; }

void SenderBusy::open(uint64_t now_ns) noexcept {
  std::lock_guard<std::mutex> lock(mu);
  // Only the step from 0 to 1 sets the start; later flushes just raise the depth. Opens at 100 and
  // 150 with closes at 180 and 250 give one interval of 150 ns.
  if (active++ == 0) busy_since_ns = now_ns;
}

void SenderBusy::close(uint64_t now_ns) noexcept {
  std::lock_guard<std::mutex> lock(mu);
  // A close without a matching open is ignored; decrementing 0 would wrap the unsigned depth and
  // keep the clock busy from then on.
  if (active == 0) return;
  if (--active != 0) return;
  if (busy_since_ns != 0) {
    // The caller reads the time before the lock is taken, so it can be earlier than the stored
    // start. Such an interval adds 0 ns instead of a wrapped difference, yet still counts as an
    // interval.
    busy_total_ns.fetch_add(now_ns > busy_since_ns ? now_ns - busy_since_ns : 0, std::memory_order_relaxed);
    busy_intervals.fetch_add(1, std::memory_order_relaxed);
  }
  // Back to 0, which open_since() callers take to mean that nothing is being written.
  busy_since_ns = 0;
}

uint64_t SenderBusy::open_since() noexcept {
  std::lock_guard<std::mutex> lock(mu);
  return busy_since_ns;
}

// Sums go into locals first and are stored once at the end, so a concurrent reader sees the
// previous or the new total of a figure, never a partial sum.
void update_aggregate_metrics(const scheduler::SchedulerState& s) noexcept {
  uint64_t workers = 0, paused = 0, spill_count = 0, spill_bytes = 0, unspill_count = 0, unspill_bytes = 0;
  uint64_t disk_write_ns = 0, spill_fsync_ns = 0, disk_read_ns = 0, exec_ns = 0, threads = 0;
  uint64_t bytes_sent = 0, bytes_recv = 0, send_count = 0, send_ns = 0, recv_count = 0;
  uint64_t mem_used = 0, mem_limit = 0;
  for (size_t i = 0; i < s.workers.size(); ++i) {
    const scheduler::SchedWorkerState& w = s.workers.at(i);
    const WorkerMetrics& m = w.metrics;
    ++workers;
    if (m.paused) ++paused;
    spill_count = sat_add(spill_count, m.spill_count);
    spill_bytes = sat_add(spill_bytes, m.cumulative_spill_bytes);
    unspill_count = sat_add(unspill_count, m.unspill_count);
    unspill_bytes = sat_add(unspill_bytes, m.unspill_bytes);
    disk_write_ns = sat_add(disk_write_ns, m.spill_write_ns);
    spill_fsync_ns = sat_add(spill_fsync_ns, m.spill_fsync_ns);
    disk_read_ns = sat_add(disk_read_ns, m.unspill_read_ns);
    exec_ns = sat_add(exec_ns, m.exec_call_ns);
    threads = sat_add(threads, w.nthreads);
    // Unsigned on the wire here, so no reported size is negative.
    bytes_sent = sat_add(bytes_sent, m.bytes_sent);
    bytes_recv = sat_add(bytes_recv, m.bytes_received);
    send_count = sat_add(send_count, m.send_count);
    send_ns = sat_add(send_ns, m.send_ns);
    recv_count = sat_add(recv_count, m.recv_count);
    mem_used = sat_add(mem_used, m.memory_bytes);
    // Workers without a limit add nothing here while their usage still enters mem_used, so usage
    // can exceed the summed limit.
    if (w.memory_limit) mem_limit = sat_add(mem_limit, *w.memory_limit);
  }
  uint64_t in_flight_bytes = 0;
  for (const auto& entry : s.pending_transfers) {
    const scheduler::PendingTransfer& t = entry.second;
    // A size that is not positive counts as 0; casting a negative one directly would yield a huge
    // unsigned number.
    const uint64_t size = t.nbytes > 0 ? static_cast<uint64_t>(t.nbytes) : 0;
    // Each transfer weighs its size times its attempts, with at least one attempt assumed: 1000
    // bytes count 3000 at three attempts and 1000 at zero.
    in_flight_bytes = sat_add(in_flight_bytes, sat_mul(size, std::max<uint64_t>(t.attempts, 1)));
  }
  auto& a = g_aggregates;
  put(a.workers, workers);
  put(a.paused, paused);
  put(a.spill_count, spill_count);
  put(a.spill_bytes, spill_bytes);
  put(a.unspill_count, unspill_count);
  put(a.unspill_bytes, unspill_bytes);
  put(a.disk_write_ns, disk_write_ns);
  put(a.spill_fsync_ns, spill_fsync_ns);
  put(a.disk_read_ns, disk_read_ns);
  put(a.exec_ns, exec_ns);
  put(a.threads, threads);
  put(a.bytes_sent, bytes_sent);
  put(a.bytes_recv, bytes_recv);
  put(a.send_count, send_count);
  put(a.send_ns, send_ns);
  put(a.recv_count, recv_count);
  put(a.in_flight_transfers, s.pending_transfers.size());
  put(a.in_flight_bytes, in_flight_bytes);
  put(a.mem_used, mem_used);
  put(a.mem_limit, mem_limit);
  store_state_counts(count_states(s));
}

// Worker and transfer figures keep the values of the last full update.
void refresh_state_counts(const scheduler::SchedulerState& s) noexcept { store_state_counts(count_states(s)); }

// reset() names every aggregate counter once; a counter added without it would not compile.
static_assert(sizeof(Aggregates) == 24 * sizeof(Counter));

void reset() noexcept {
  for (auto& b : g_buckets) b.reset();
  auto& a = g_aggregates;
  for (Counter* c : {&a.workers, &a.paused, &a.spill_count, &a.spill_bytes, &a.unspill_count, &a.unspill_bytes,
                     &a.disk_write_ns, &a.spill_fsync_ns, &a.disk_read_ns, &a.exec_ns, &a.threads, &a.bytes_sent,
                     &a.bytes_recv, &a.send_count, &a.send_ns, &a.recv_count, &a.in_flight_transfers,
                     &a.in_flight_bytes, &a.mem_used, &a.mem_limit, &a.waiting, &a.processing, &a.memory,
                     &a.erred}) {
    put(*c, 0);
  }
  scheduler::ProgressClock& clock = scheduler::progress_clock();
  put(clock.first_ns, 0);
  put(clock.last_ns, 0);
  put(scheduler::transfers_failed_total(), 0);
  // Only the totals are cleared. The depth and start time stay, because senders may be mid-flush
  // and their close() calls must still find their open. An interval opened at 100 and closed at
  // 300 adds 200 even if the reset came at 200.
  put(g_sender_busy.busy_total_ns, 0);
  put(g_sender_busy.busy_intervals, 0);
}

}  // namespace velmor_core::timing_buckets
