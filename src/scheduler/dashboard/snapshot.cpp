/*
 * Turns the live scheduler state into updates for a dashboard and renders them as JSON. A caller
 * first takes a SnapshotInputs with read_inputs, then passes it to build_snapshot, which returns a
 * full update, or to record_history, which just extends the stored series. Both work on the
 * DashboardRecord held by the state, where the bookmarks, previous counter values and bounded
 * histories live from one call to the next. Building drains the task stream and moves the
 * bookmarks, so what one update carried from there is not in the next. The JSON half reads
 * finished updates, while history_json reads the record directly to fill charts with the past.
 */
#include "scheduler/dashboard/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "base/json_writer.hpp"
#include "core/metric_counters.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/json_fields.hpp"

namespace velmor_scheduler::dashboard {

namespace tb = velmor_core::timing_buckets;
namespace spans = velmor_core::spans;
using velmor_base::JsonWriter;
using velmor_core::SchedulerTaskState;
using velmor_core::scheduler::SchedulerState;

namespace {

// Caps the task rows of one update. The events come out of the state whether or not they are
// shown, so rows beyond the cap do not appear in a later update either.
constexpr size_t kMaxTaskStreamRows = 1000;
constexpr uint64_t kSpanQueryLimit = 10'000;
// A prefix at or below this many cores is left out of its window, and so out of the window's
// compute total as well.
constexpr double kMinCores = 1e-9;

// Addition that stops at the maximum. The test subtracts instead of adding, so it cannot wrap
// itself: with b = 5, any a above max - 5 gives max.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
// Subtraction that stops at zero: 3 - 5 gives 0, where plain unsigned arithmetic would wrap to a
// value near 2^64 and show up as a huge spike.
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

size_t idx(SchedulerTaskState s) { return static_cast<size_t>(s); }

// ERROR lines of the scheduler's own log (counted as its drain fills the log buffer) plus those
// the workers reported in their heartbeats.
uint64_t error_log_total(const SchedulerState& s) { return sat_add(s.log_buffer.error_count(), s.error_log_count); }

// Fields other parts of the scheduler own, read where the state has them.
template <typename S>
uint64_t clear_generation_of(const S& s) {
  // The test depends on the template parameter, so a state type without this member still compiles
  // and takes the other branch. In a plain function the missing name would be an error.
  if constexpr (requires { s.clear_generation; }) {
    return s.clear_generation;
  } else {
    return 0;
  }
}

// Graphs ingested plus restarts.
template <typename S>
uint64_t graph_generation_of(const S& s) {
  // The sum in the test demands a member that arithmetic works on, not just one of that name.
  if constexpr (requires { s.graph_generation + 1u; }) {
    return s.graph_generation;
  } else {
    // Either kind of change moves the result: 7 graph changes and 2 clears give 9. The sum
    // saturates, so it does not wrap back to small values.
    return sat_add(s.graph_changes, clear_generation_of(s));
  }
}

// Calls f(client id, queue of samples) for every client queue the state holds.
template <typename S, typename F>
void for_each_client_queue(S& s, F&& f) {
  // A state without client_metrics makes this a no-op: f is not called and nothing is reported.
  if constexpr (requires { s.client_metrics; }) {
    for (auto& [client, queue] : s.client_metrics) f(client, queue);
  }
}

// Looks the client up by id. A queue that exists but is empty still counts as present, so its mark
// in the record survives; a state type without client_metrics answers false for every client.
template <typename S>
bool has_client_queue(const S& s, const velmor_core::SharedString& client) {
  if constexpr (requires { s.client_metrics; }) {
    return s.client_metrics.find(client) != s.client_metrics.end();
  } else {
    (void)s;
    (void)client;
    return false;
  }
}

// Flattens one worker into a row of plain values, mixing two sources: the address, thread count,
// memory total, occupancy and task counts come from the scheduler's own entry, the rest from the
// worker's metrics. A new figure has to be added here and in write_worker to reach the JSON.
DashboardWorkerRow worker_row(const velmor_core::scheduler::SchedWorkerState& w) {
  const velmor_core::WorkerMetrics& m = w.metrics;
  DashboardWorkerRow r;
  r.address = std::string(w.address.view());
  r.instance_type = w.instance_type;
  r.nthreads = w.nthreads;
  r.cpu_percent = m.cpu_percent;
  r.memory_used = m.memory_bytes;
  r.memory_total = w.memory_total;
  r.gil_wait_pct = m.gil_wait_pct;
  r.send_bandwidth = m.send_bandwidth;
  r.recv_bandwidth = m.recv_bandwidth;
  r.external_send_bandwidth = m.external_send_bandwidth;
  r.external_recv_bandwidth = m.external_recv_bandwidth;
  r.logical_send_bandwidth = m.logical_send_bandwidth;
  r.logical_recv_bandwidth = m.logical_recv_bandwidth;
  r.spill_bandwidth = m.spill_bandwidth;
  r.unspill_bandwidth = m.unspill_bandwidth;
  r.device_write_bandwidth = m.device_write_bandwidth;
  r.device_read_bandwidth = m.device_read_bandwidth;
  r.tasks_processing = w.processing.size();
  r.tasks_in_memory = w.has_what.size();
  r.occupancy = w.occupancy;
  r.spilled_bytes = m.spilled_bytes;
  r.cumulative_spill_bytes = m.cumulative_spill_bytes;
  r.cumulative_unspill_bytes = m.unspill_bytes;
  r.cumulative_spill_compressed_bytes = m.cumulative_spill_compressed_bytes;
  r.cumulative_unspill_compressed_bytes = m.unspill_compressed_bytes;
  // Write and fsync time are shown as one figure: 3 ms of writing and 2 ms of fsync give 5 ms.
  r.cumulative_spill_write_ns = sat_add(m.spill_write_ns, m.spill_fsync_ns);
  r.cumulative_unspill_read_ns = m.unspill_read_ns;
  r.paused = m.paused;
  // Both byte totals are unsigned in the heartbeat: nothing to clamp.
  r.bytes_sent = m.bytes_sent;
  r.bytes_received = m.bytes_received;
  r.send_count = m.send_count;
  r.wire_bytes_sent = m.wire_bytes_sent;
  r.send_queue_ns = m.send_queue_ns;
  r.send_write_queue_ns = m.send_write_queue_ns;
  r.compress_ns = m.compress_ns;
  r.recv_wire_ns = m.recv_wire_ns;
  r.recv_queue_ns = m.recv_queue_ns;
  r.decompress_ns = m.decompress_ns;
  r.serialize_ns = m.serialize_ns;
  r.deserialize_ns = m.deserialize_ns;
  r.exec_call_ns = m.exec_call_ns;
  r.waiting_count = m.waiting_count;
  r.inbound_in_flight_bytes = m.inbound_in_flight_bytes;
  r.transfer_send_serialized_bytes = m.transfer_send_serialized_bytes;
  r.transfer_send_compressed_bytes = m.transfer_send_compressed_bytes;
  r.spill_serialized_bytes = m.spill_serialized_bytes;
  r.spill_compressed_bytes = m.spill_compressed_bytes;
  r.unspill_current_compressed_bytes = m.unspill_current_compressed_bytes;
  r.unspill_decompressed_bytes = m.unspill_decompressed_bytes;
  r.transient_memory_bytes = m.transient_memory_bytes;
  r.allocator_arena_bytes = m.allocator_arena_bytes;
  r.allocator_allocated_bytes = m.allocator_allocated_bytes;
  r.allocator_free_bytes = m.allocator_free_bytes;
  r.allocator_mmap_bytes = m.allocator_mmap_bytes;
  r.allocator_releasable_top_bytes = m.allocator_releasable_top_bytes;
  return r;
}

SpanPairs copy_pairs(const spans::SpanMetadata& m) { return SpanPairs(m.begin(), m.end()); }

std::string_view action_text(velmor_core::StartstopAction a) {
  // There is no default case, so a compiler that checks switches over enums can point out an
  // action added later without a text here.
  switch (a) {
    case velmor_core::StartstopAction::Compute: return "compute";
    case velmor_core::StartstopAction::Deserialize: return "deserialize";
    case velmor_core::StartstopAction::Transfer: return "transfer";
    case velmor_core::StartstopAction::Disk: return "disk";
    case velmor_core::StartstopAction::Erred: return "erred";
  }
  // Reached just for a value outside the enumerators; without it such a value would run off the
  // end of a non-void function, which is undefined behaviour.
  return "compute";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inputs.

SnapshotInputs read_inputs(velmor_core::process_metrics::ProcessSampler& sampler) {
  // Gathers every outside reading in one place, so that building works from fixed numbers. The
  // atomics are read one by one with relaxed order: each value is whole, but together they are not
  // a single instant, since other threads may add between two loads.
  SnapshotInputs in;
  in.sample = sampler.sample();
  auto load = [](tb::BucketId id) { return tb::bucket(id).total_ns.load(std::memory_order_relaxed); };
  // Stores by the numeric value of the field, so the order of the calls below is free. The same
  // slot number later selects the previous value in append_point and the key in kTimingKeys.
  auto set = [&](TimingField f, uint64_t v) { in.counters[static_cast<size_t>(f)] = v; };
  set(TimingField::Busy, load(tb::BucketId::Busy));
  set(TimingField::SenderBusy, tb::g_sender_busy.busy_total_ns.load(std::memory_order_relaxed));
  set(TimingField::Graph, load(tb::BucketId::Graph));
  set(TimingField::Finished, load(tb::BucketId::Finished));
  set(TimingField::Metrics, load(tb::BucketId::Metrics));
  set(TimingField::Place, load(tb::BucketId::Place));
  set(TimingField::Heartbeat, load(tb::BucketId::Heartbeat));
  set(TimingField::ClientTelemetry, load(tb::BucketId::ClientTelemetry));
  set(TimingField::Release, load(tb::BucketId::Release));
  set(TimingField::Query, load(tb::BucketId::Query));
  set(TimingField::Observability, load(tb::BucketId::Observability));
  set(TimingField::Other, load(tb::BucketId::Other));
  set(TimingField::QueueOutbound, load(tb::BucketId::QueueOutbound));
  set(TimingField::DashboardUpdate, load(tb::BucketId::DashboardUpdate));
  in.sender_busy_since_ns = tb::g_sender_busy.open_since();
  in.tasks_completed = velmor_core::metric_counters::scheduler.tasks_completed.load(std::memory_order_relaxed);
  return in;
}

namespace {

// The scheduler's time-series point for this sample, kept in the record: increases of the
// timing counters since the previous point, floored at 0.
void append_point(SchedulerState& state, DashboardRecord& rec, const SnapshotInputs& in) {
  const auto& sample = in.sample;
  SchedulerTimeseriesPoint point;
  point.timestamp_ns = sample.timestamp_ns;
  point.cpu_percent = sample.cpu_percent;
  point.memory_bytes = sample.memory_bytes;
  for (size_t i = 0; i < kTimingFields; ++i) {
    // A counter that went from 500 to 800 gives 300 for this point; one that went backwards gives
    // 0.
    point.ns[i] = floor_sub(in.counters[i], rec.prev_counters[i]);
  }
  {
    // A sender flush still open counts up to now; what the previous point counted of it is not
    // counted again.
    const size_t sb = static_cast<size_t>(TimingField::SenderBusy);
    // A start of 0 means no flush is open. Example: a flush opens at 100 and the sample is taken
    // at 130, so this point gets 30. It closes at 150 and adds 50 to the total; the next point
    // gets 50 + 0 - 30 = 20, and the two points sum to the true 50.
    uint64_t in_flight = in.sender_busy_since_ns == 0 ? 0 : floor_sub(sample.timestamp_ns, in.sender_busy_since_ns);
    point.ns[sb] = floor_sub(sat_add(point.ns[sb], in_flight), rec.prev_sender_in_flight_ns);
    rec.prev_sender_in_flight_ns = in_flight;
  }
  // Has to follow the loop above, which still needs the old values; done earlier, every increase
  // would come out as 0.
  rec.prev_counters = in.counters;
  // Ready means queued or without a worker, summed over all prefixes. The first operand is widened
  // to 64 bits so the addition cannot overflow a narrower counter type.
  for (const auto& p : state.prefixes) {
    point.ready_tasks += uint64_t{p.state_counts[idx(SchedulerTaskState::Queued)]} +
                         p.state_counts[idx(SchedulerTaskState::NoWorker)];
  }
  // Unlike the timing fields this is the running total, not the increase since the previous point.
  point.tasks_completed = in.tasks_completed;
  // The oldest point leaves before the new one enters, so the series does not grow past its
  // capacity.
  if (rec.scheduler_timeseries.size() >= DashboardRecord::kTimeseriesCapacity) rec.scheduler_timeseries.pop_front();
  rec.scheduler_timeseries.push_back(point);
}

// Each worker's figures for the charts of a tab opened later, at most one sample per period.
void append_worker_sample(const SchedulerState& state, DashboardRecord& rec, uint64_t t) {
  // The first sample is always taken. A clock that stepped back makes floor_sub return 0, which
  // counts as too soon, so no sample is added until time has passed the newest one by a full
  // period.
  if (!rec.worker_history.empty() && floor_sub(t, rec.worker_history.back().timestamp_ns) <
                                         DashboardRecord::kWorkerSamplePeriodNs) {
    return;
  }
  WorkerHistorySample sample;
  sample.timestamp_ns = t;
  sample.workers.reserve(state.workers.size());
  for (const auto& [address, w] : state.workers) {
    const velmor_core::WorkerMetrics& m = w->metrics;
    sample.workers.push_back(WorkerHistoryRow{w->address, m.cpu_percent, m.memory_bytes, m.managed_memory_bytes,
                                              m.spilled_bytes, m.paused, m.bytes_received});
  }
  // A running count of rows over all samples kept. It must go up here and down on each removal
  // below, or the row limit would act on a wrong number.
  rec.worker_history_rows += sample.workers.size();
  rec.worker_history.push_back(std::move(sample));
  // Two limits apply, on samples and on rows in total, because memory grows with the number of
  // workers too. With room for 100 rows and samples of 60, the second push makes 120, so the first
  // leaves and 60 remain. The row limit spares the last sample, so a very large cluster still
  // keeps its newest one.
  while (rec.worker_history.size() > DashboardRecord::kWorkerHistoryCapacity ||
         (rec.worker_history.size() > 1 && rec.worker_history_rows > DashboardRecord::kWorkerHistoryRowCapacity)) {
    rec.worker_history_rows -= rec.worker_history.front().workers.size();
    rec.worker_history.pop_front();
  }
}

}  // namespace

// Creates the record on first use and returns the same one from then on. The reference points into
// an object the state holds, so it is good only while the state keeps that record.
DashboardRecord& dashboard_record(SchedulerState& state) {
  if (!state.dashboard) state.dashboard = std::make_shared<DashboardRecord>();
  return *state.dashboard;
}

// ---------------------------------------------------------------------------------------------
// The build.

namespace {

// A detected cloud waiting in the cell moves into the record, where it stays.
void adopt_cloud(DashboardRecord& rec, std::optional<CloudInfo>& cloud_cell) {
  // The first cloud found wins; once the record has one, the cell is left untouched.
  if (!rec.cloud && cloud_cell) {
    rec.cloud = std::move(cloud_cell);
    // Moving from an optional leaves it engaged with a moved-from value, so it must be emptied by
    // hand.
    cloud_cell.reset();
  }
}

DashboardStatus status_of(const SchedulerState& state, const DashboardRecord& rec,
                          const velmor_core::process_metrics::ProcessSample& sample) {
  DashboardStatus st;
  // Task counts come from the per-prefix tallies, which avoids a walk over every task. The first
  // three are how many tasks are in that state now; the erred figure adds up transitions, so a
  // task that erred and later left that state still counts.
  for (const auto& p : state.prefixes) {
    st.tasks_waiting += p.state_counts[idx(SchedulerTaskState::Waiting)];
    st.tasks_processing += p.state_counts[idx(SchedulerTaskState::Processing)];
    st.tasks_memory += p.state_counts[idx(SchedulerTaskState::Memory)];
    st.tasks_erred_since_start = sat_add(st.tasks_erred_since_start, p.erred_transitions);
  }
  st.workers = state.workers.size();
  st.clients = state.clients.size();
  st.tasks = state.tasks.size();
  st.memory_total = sample.memory_total;
  // Until a cloud is known these two fields keep their defaults. build_snapshot adopts a waiting
  // cloud before this call, so a fresh detection shows in the same update.
  if (rec.cloud) {
    st.cloud = rec.cloud->cloud;
    st.region = rec.cloud->region;
  }
  st.error_log_count = error_log_total(state);
  return st;
}

// The newest rows only: a browser that fell behind gets the recent past, not a backlog.
void add_task_stream(DashboardUpdate& u, std::deque<velmor_core::scheduler::TaskStreamEvent>& events) {
  // With 1250 events the first 250 are skipped and 1000 are sent; with 1000 or fewer nothing is
  // skipped.
  size_t skip = events.size() > kMaxTaskStreamRows ? events.size() - kMaxTaskStreamRows : 0;
  u.task_stream.reserve(events.size() - skip);
  for (size_t i = skip; i < events.size(); ++i) {
    // Taken by reference because the start-stop list and exception text are moved out below; the
    // events must not be read again after this function.
    auto& e = events[i];
    u.task_stream.push_back(TaskStreamRow{std::string(e.key.view()), std::string(e.worker.view()), e.thread_id,
                                          std::move(e.startstops), e.erred, std::move(e.exception_text)});
  }
}

// Prefixes by cores, descending in the total order of floats; then by text, ascending.
void sort_by_cores(std::vector<ActivityPrefixRow>& prefixes) {
  // Comparing doubles with > breaks the ordering std::sort requires as soon as a NaN appears.
  // Comparing their bits as signed integers does not, once negatives are corrected.
  std::sort(prefixes.begin(), prefixes.end(), [](const ActivityPrefixRow& a, const ActivityPrefixRow& b) {
    auto key = [](double d) {
      int64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      // For a negative number the shift yields all ones, then 63 ones after the unsigned shift, so
      // every bit but the sign flips; for a positive one the mask is 0. That reverses the order of
      // negatives, whose raw bits grow with magnitude, so -2.0 sorts below -1.0.
      return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
    };
    auto ka = key(a.cores), kb = key(b.cores);
    if (ka != kb) return ka > kb;
    return a.prefix < b.prefix;
  });
}

// One half-second window; its compute total is the sum of the prefixes shown, so the chart's
// stacked parts add up to it.
WorkerActivityRow activity_row(uint64_t start, const velmor_core::scheduler::WorkerActivityAccum& acc) {
  WorkerActivityRow row;
  row.start_ns = start;
  row.end_ns = start + velmor_core::scheduler::TaskStreamBuffer::kBinNs;
  for (const auto& [prefix, cores] : acc.compute_cores) {
    // A NaN fails this test too, so it neither becomes a row nor spoils the sum.
    if (cores > kMinCores) row.prefixes.push_back(ActivityPrefixRow{std::string(prefix.view()), cores});
  }
  sort_by_cores(row.prefixes);
  // Negative zero is the exact neutral value of floating-point addition. A window with no prefix
  // shown keeps it, and it compares equal to 0. Summing after the sort fixes the order of the
  // additions, so rounding does not depend on the order of the map.
  double sum = -0.0;
  for (const auto& p : row.prefixes) sum += p.cores;
  row.compute_cores = sum;
  row.transfer_cores = acc.transfer_cores;
  row.disk_cores = acc.disk_cores;
  return row;
}

// Spans named `prefix`… recorded since `position`, which moves past them.
std::vector<spans::SpanEvent> spans_since(std::string_view prefix, uint64_t& position) {
  // The position is both input and output: it is a bookmark in the record, one for each prefix
  // asked for, so the scheduler and client streams advance independently.
  spans::SpanFilter f;
  f.name_prefix = std::string(prefix);
  f.limit = kSpanQueryLimit;
  auto got = spans::query_spans_recorded_after(f, position);
  position = got.position;
  // The move is written out because a member of a local object is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(got.spans);
}

// Scheduler spans recorded since the last build; the metrics span moves the bookmark only.
void add_scheduler_spans(DashboardUpdate& u, DashboardRecord& rec) {
  for (auto& s : spans_since("scheduler.", rec.scheduler_span_position)) {
    // The query has already moved the position past this span, so skipping it here means it is not
    // seen again.
    if (s.name == "scheduler.metrics") continue;
    // Cuts the 10 characters of "scheduler." off the name, so "scheduler.place" becomes "place".
    // The filter guarantees the prefix is there.
    u.scheduler_stream.push_back(SchedulerSpanRow{std::string(s.name.substr(10)), s.start_ns, s.end_ns, s.count,
                                                  copy_pairs(s.metadata)});
  }
}

// Client spans, none dropped.
void add_client_spans(DashboardUpdate& u, DashboardRecord& rec) {
  for (auto& s : spans_since("client.", rec.client_span_position)) {
    // Here the prefix "client." is 7 characters long. The keys are moved out of the span, which is
    // a local copy of the query's result.
    u.client_stream.push_back(ClientSpanRow{std::string(s.name.substr(7)), s.start_ns, s.end_ns, s.trace_id,
                                            s.count, std::move(s.keys), copy_pairs(s.metadata)});
  }
}

// Client samples: each client's own clock decides what is new for it. Marks of clients whose
// queue is gone go with them.
void add_client_samples(DashboardUpdate& u, const SchedulerState& state, DashboardRecord& rec) {
  // Keeps the map from growing with every client that ever connected. A client that comes back
  // under the same id has no mark and gets its whole queue sent.
  boost::unordered::erase_if(rec.client_sample_marks,
                             [&](const auto& entry) { return !has_client_queue(state, entry.first); });
  const ClientMetricsPoint* latest = nullptr;
  for_each_client_queue(state, [&](const velmor_core::SharedString& client, const auto& queue) {
    if (queue.empty()) return;
    auto mark = rec.client_sample_marks.find(client);
    const uint64_t after = mark == rec.client_sample_marks.end() ? 0 : mark->second;
    uint64_t newest = after;
    // Tells a client without a mark from one whose mark is 0, so a new client's sample stamped 0
    // is still sent.
    bool any = mark != rec.client_sample_marks.end();
    for (const auto& p : queue) {
      // With a mark of 200 and samples at 100, 200 and 300, only the last is sent and the mark
      // becomes 300. A later sample stamped exactly like the mark counts as already sent.
      if (any && p.timestamp_ns <= after) continue;
      u.client_timeseries.push_back(p);
      newest = std::max(newest, p.timestamp_ns);
    }
    rec.client_sample_marks[client] = newest;
    const ClientMetricsPoint& last = queue.back();
    // Considers the last sample of each queue even if it was sent before, so an update without new
    // samples still carries a latest one. On equal times the client visited later wins. The
    // pointer leads into the state's queue, which stays unchanged until the copy below.
    if (!latest || last.timestamp_ns >= latest->timestamp_ns) latest = &last;
  });
  // Samples were gathered client by client and are merged here by time; the stable sort keeps the
  // gathered order where times are equal.
  std::stable_sort(u.client_timeseries.begin(), u.client_timeseries.end(),
                   [](const ClientMetricsPoint& a, const ClientMetricsPoint& b) { return a.timestamp_ns < b.timestamp_ns; });
  if (latest) u.latest_client_metric = *latest;
}

// Client phases under way, oldest first.
void add_active_client_phases(DashboardUpdate& u, const SchedulerState& state) {
  for (const auto& [client, phase] : state.active_client_phases) {
    ActiveClientPhaseEvent e;
    e.client = std::string(client.view());
    e.name = phase.name;
    e.start_ns = phase.start_ns;
    e.trace_id = phase.trace_id;
    if (phase.key) e.key = std::string(phase.key->view());
    e.metadata = phase.metadata;
    u.active_client_phases.push_back(std::move(e));
  }
  // The phases come out of a per-client container, so their order there says nothing about time;
  // the sort puts the longest-running first.
  std::stable_sort(u.active_client_phases.begin(), u.active_client_phases.end(),
                   [](const ActiveClientPhaseEvent& a, const ActiveClientPhaseEvent& b) { return a.start_ns < b.start_ns; });
}

}  // namespace

// Makes one update and changes the state in doing so: it empties the task stream, advances the
// span and client marks, and adds to the stored series. Two calls in a row therefore do not return
// the same thing, and an update that is thrown away takes its stream rows with it.
std::shared_ptr<DashboardUpdate> build_snapshot(SchedulerState& state, const SnapshotInputs& in,
                                                std::optional<CloudInfo>& cloud_cell) {
  DashboardRecord& rec = dashboard_record(state);
  adopt_cloud(rec, cloud_cell);
  const auto started = std::chrono::steady_clock::now();
  auto u = std::make_shared<DashboardUpdate>();
  const auto& sample = in.sample;

  u->status = status_of(state, rec, sample);
  u->workers.reserve(state.workers.size());
  for (const auto& [address, w] : state.workers) u->workers.push_back(worker_row(*w));

  // Task stream and activity: everything gathered since the last build leaves the state.
  auto [events, bins] = state.task_stream.take();
  add_task_stream(*u, events);
  u->worker_activity.reserve(bins.size());
  for (auto& [start, acc] : bins) u->worker_activity.push_back(activity_row(start, acc));

  add_scheduler_spans(*u, rec);
  add_client_spans(*u, rec);

  // Must come before the loop below, which reads the new point back from the record, and before
  // last_sample_ns moves to the time of this sample.
  append_point(state, rec, in);
  for (const auto& p : rec.scheduler_timeseries) {
    // With a last sample at 500, points at 400 and 500 stay out and one at 600 goes in. Since
    // record_history moves last_sample_ns as well, points it stored are not sent here; they are
    // found through history_json.
    if (p.timestamp_ns > rec.last_sample_ns) u->scheduler_timeseries.push_back(p);
  }
  add_client_samples(*u, state, rec);
  add_active_client_phases(*u, state);

  u->prefixes = observability::compute_task_prefix_progress(state.prefixes);
  append_worker_sample(state, rec, sample.timestamp_ns);
  rec.last_sample_ns = sample.timestamp_ns;
  u->graph_generation = graph_generation_of(state);
  u->clear_generation = clear_generation_of(state);

  // The inputs were read before this build began, so its own duration shows up in a later point,
  // not in this one.
  tb::bucket(tb::BucketId::DashboardUpdate).add_between(started, std::chrono::steady_clock::now());
  return u;
}

// Keeps the charts' past going without producing an update. The task stream, spans and client
// samples are left where they are, for the next build_snapshot to collect.
void record_history(SchedulerState& state, const SnapshotInputs& in) {
  const auto started = std::chrono::steady_clock::now();
  DashboardRecord& rec = dashboard_record(state);
  append_point(state, rec, in);
  append_worker_sample(state, rec, in.sample.timestamp_ns);
  rec.last_sample_ns = in.sample.timestamp_ns;
  tb::bucket(tb::BucketId::DashboardUpdate).add_between(started, std::chrono::steady_clock::now());
}

// ---------------------------------------------------------------------------------------------
// JSON.

namespace {

void write_worker(JsonWriter& w, const DashboardWorkerRow& r) {
  w.begin_object();
  put_string(w, "address", r.address);
  w.key("instance_type");
  string_or_null(w, r.instance_type);
  put_u64(w, "nthreads", r.nthreads);
  put_f64(w, "cpu_percent", r.cpu_percent);
  put_u64(w, "memory_used", r.memory_used);
  put_u64(w, "memory_total", r.memory_total);
  put_f64(w, "gil_wait_pct", r.gil_wait_pct);
  put_f64(w, "send_bandwidth", r.send_bandwidth);
  put_f64(w, "recv_bandwidth", r.recv_bandwidth);
  put_f64(w, "external_send_bandwidth", r.external_send_bandwidth);
  put_f64(w, "external_recv_bandwidth", r.external_recv_bandwidth);
  put_f64(w, "logical_send_bandwidth", r.logical_send_bandwidth);
  put_f64(w, "logical_recv_bandwidth", r.logical_recv_bandwidth);
  put_f64(w, "spill_bandwidth", r.spill_bandwidth);
  put_f64(w, "unspill_bandwidth", r.unspill_bandwidth);
  put_f64(w, "device_write_bandwidth", r.device_write_bandwidth);
  put_f64(w, "device_read_bandwidth", r.device_read_bandwidth);
  put_u64(w, "tasks_processing", r.tasks_processing);
  put_u64(w, "tasks_in_memory", r.tasks_in_memory);
  put_f64(w, "occupancy", r.occupancy);
  put_u64(w, "spilled_bytes", r.spilled_bytes);
  put_u64(w, "cumulative_spill_bytes", r.cumulative_spill_bytes);
  put_u64(w, "cumulative_unspill_bytes", r.cumulative_unspill_bytes);
  put_u64(w, "cumulative_spill_compressed_bytes", r.cumulative_spill_compressed_bytes);
  put_u64(w, "cumulative_unspill_compressed_bytes", r.cumulative_unspill_compressed_bytes);
  put_u64(w, "cumulative_spill_write_ns", r.cumulative_spill_write_ns);
  put_u64(w, "cumulative_unspill_read_ns", r.cumulative_unspill_read_ns);
  put_bool(w, "paused", r.paused);
  put_u64(w, "bytes_sent", r.bytes_sent);
  put_u64(w, "bytes_received", r.bytes_received);
  put_u64(w, "send_count", r.send_count);
  put_u64(w, "wire_bytes_sent", r.wire_bytes_sent);
  put_u64(w, "send_queue_ns", r.send_queue_ns);
  put_u64(w, "send_write_queue_ns", r.send_write_queue_ns);
  put_u64(w, "compress_ns", r.compress_ns);
  put_u64(w, "recv_wire_ns", r.recv_wire_ns);
  put_u64(w, "recv_queue_ns", r.recv_queue_ns);
  put_u64(w, "decompress_ns", r.decompress_ns);
  put_u64(w, "serialize_ns", r.serialize_ns);
  put_u64(w, "deserialize_ns", r.deserialize_ns);
  put_u64(w, "exec_call_ns", r.exec_call_ns);
  put_u64(w, "waiting_count", r.waiting_count);
  put_u64(w, "inbound_in_flight_bytes", r.inbound_in_flight_bytes);
  put_u64(w, "transfer_send_serialized_bytes", r.transfer_send_serialized_bytes);
  put_u64(w, "transfer_send_compressed_bytes", r.transfer_send_compressed_bytes);
  put_u64(w, "spill_serialized_bytes", r.spill_serialized_bytes);
  put_u64(w, "spill_compressed_bytes", r.spill_compressed_bytes);
  put_u64(w, "unspill_current_compressed_bytes", r.unspill_current_compressed_bytes);
  put_u64(w, "unspill_decompressed_bytes", r.unspill_decompressed_bytes);
  put_u64(w, "transient_memory_bytes", r.transient_memory_bytes);
  put_u64(w, "allocator_arena_bytes", r.allocator_arena_bytes);
  put_u64(w, "allocator_allocated_bytes", r.allocator_allocated_bytes);
  put_u64(w, "allocator_free_bytes", r.allocator_free_bytes);
  put_u64(w, "allocator_mmap_bytes", r.allocator_mmap_bytes);
  put_u64(w, "allocator_releasable_top_bytes", r.allocator_releasable_top_bytes);
  w.end_object();
}

// Opens a sample's object with the fields every process sample has.
void begin_process_sample(JsonWriter& w, uint64_t timestamp_ns, double cpu_percent, uint64_t memory_bytes) {
  // The object is left open on purpose: the caller adds its own fields, if it has any, and must
  // close it.
  w.begin_object();
  put_u64(w, "timestamp_ns", timestamp_ns);
  put_f64(w, "cpu_percent", cpu_percent);
  put_u64(w, "memory_bytes", memory_bytes);
}

void write_client_point(JsonWriter& w, const ClientMetricsPoint& p) {
  begin_process_sample(w, p.timestamp_ns, p.cpu_percent, p.memory_bytes);
  w.end_object();
}

// Entry i names counter i, so the order has to follow the values of TimingField. Too many entries
// fail to compile, but a missing one compiles and leaves an empty key at the end.
constexpr std::array<std::string_view, kTimingFields> kTimingKeys{
    "busy_ns",  "sender_busy_ns", "graph_ns",         "finished_ns",  "metrics_ns",
    "place_ns", "heartbeat_ns",   "client_telemetry_ns", "release_ns", "query_ns",
    "observability_ns", "other_ns", "queue_outbound_ns", "dashboard_update_ns"};

void write_point(JsonWriter& w, const SchedulerTimeseriesPoint& p) {
  begin_process_sample(w, p.timestamp_ns, p.cpu_percent, p.memory_bytes);
  for (size_t i = 0; i < kTimingFields; ++i) put_u64(w, kTimingKeys[i], p.ns[i]);
  put_u64(w, "tasks_completed", p.tasks_completed);
  put_u64(w, "ready_tasks", p.ready_tasks);
  w.end_object();
}

void write_status(JsonWriter& w, const DashboardStatus& s) {
  w.begin_object();
  put_u64(w, "workers", s.workers);
  put_u64(w, "clients", s.clients);
  put_u64(w, "tasks", s.tasks);
  put_u64(w, "tasks_processing", s.tasks_processing);
  put_u64(w, "tasks_memory", s.tasks_memory);
  put_u64(w, "tasks_waiting", s.tasks_waiting);
  put_u64(w, "memory_total", s.memory_total);
  w.key("cloud");
  string_or_null(w, s.cloud);
  w.key("region");
  string_or_null(w, s.region);
  put_u64(w, "error_log_count", s.error_log_count);
  put_u64(w, "tasks_erred_since_start", s.tasks_erred_since_start);
  w.end_object();
}

void write_startstop(JsonWriter& w, const velmor_core::Startstop& ss) {
  w.begin_object();
  put_string(w, "action", action_text(ss.action));
  put_start_stop(w, ss.start_ns, ss.stop_ns);
  w.end_object();
}

void write_task_stream_entry(JsonWriter& w, const TaskStreamRow& t) {
  w.begin_object();
  put_string(w, "key", t.key);
  put_string(w, "worker", t.worker);
  put_u64(w, "thread_id", t.thread_id);
  put_array(w, "startstops", t.startstops, write_startstop);
  put_bool(w, "erred", t.erred);
  put_string_if(w, "exception_text", t.exception_text);
  w.end_object();
}

void write_activity_prefix(JsonWriter& w, const ActivityPrefixRow& p) {
  w.begin_object();
  put_string(w, "prefix", p.prefix);
  put_f64(w, "cores", p.cores);
  w.end_object();
}

void write_activity_window(JsonWriter& w, const WorkerActivityRow& a) {
  w.begin_object();
  put_u64(w, "start_ns", a.start_ns);
  put_u64(w, "end_ns", a.end_ns);
  put_f64(w, "compute_cores", a.compute_cores);
  put_f64(w, "transfer_cores", a.transfer_cores);
  put_f64(w, "disk_cores", a.disk_cores);
  put_array(w, "prefixes", a.prefixes, write_activity_prefix);
  w.end_object();
}

void write_scheduler_span(JsonWriter& w, const SchedulerSpanRow& r) {
  w.begin_object();
  put_string(w, "name", r.name);
  put_start_stop(w, r.start_ns, r.stop_ns);
  put_u64_if(w, "count", r.count);
  put_metadata_if_any(w, r.metadata);
  w.end_object();
}

void write_client_span(JsonWriter& w, const ClientSpanRow& r) {
  w.begin_object();
  put_string(w, "name", r.name);
  put_start_stop(w, r.start_ns, r.stop_ns);
  put_u64(w, "trace_id", r.trace_id);
  put_u64_if(w, "count", r.count);
  // A span without keys has no "keys" field at all, rather than an empty list.
  if (!r.keys.empty()) put_strings(w, "keys", r.keys);
  put_metadata_if_any(w, r.metadata);
  w.end_object();
}

void write_client_phase(JsonWriter& w, const ActiveClientPhaseEvent& e) {
  w.begin_object();
  put_string(w, "client", e.client);
  put_string(w, "name", e.name);
  put_u64(w, "start_ns", e.start_ns);
  put_u64(w, "trace_id", e.trace_id);
  // The field is present for every phase, with or without a key, unlike the metadata, which may be
  // left out.
  w.key("key");
  string_or_null(w, e.key);
  put_metadata_if_any(w, e.metadata);
  w.end_object();
}

// Gives the member function the (writer, row) shape that put_array calls for the other lists.
void write_prefix(JsonWriter& w, const TaskPrefixProgress& p) { p.write_json(w); }

}  // namespace

// Writes the update as one object into a writer the caller owns, so it can also be nested in a
// larger document. Scheduler points go through write_point, the same function history_json uses,
// so live and past points have the same fields.
void write_json(JsonWriter& w, const DashboardUpdate& u) {
  w.begin_object();
  w.key("status");
  write_status(w, u.status);
  put_array(w, "workers", u.workers, write_worker);
  put_array(w, "task_stream", u.task_stream, write_task_stream_entry);
  put_array(w, "worker_activity", u.worker_activity, write_activity_window);
  put_array(w, "scheduler_stream", u.scheduler_stream, write_scheduler_span);
  put_array(w, "client_stream", u.client_stream, write_client_span);
  put_array(w, "scheduler_timeseries", u.scheduler_timeseries, write_point);
  put_array(w, "client_timeseries", u.client_timeseries, write_client_point);
  w.key("latest_client_metric");
  w.optional(u.latest_client_metric, write_client_point);
  put_array(w, "active_client_phases", u.active_client_phases, write_client_phase);
  put_array(w, "prefixes", u.prefixes, write_prefix);
  put_u64(w, "graph_generation", u.graph_generation);
  put_u64(w, "clear_generation", u.clear_generation);
  w.end_object();
}

std::string to_json(const DashboardUpdate& u) {
  JsonWriter w;
  write_json(w, u);
  return w.take();
}

// Renders on the first call and shares that text afterwards, so many readers cost one rendering.
// Threads that arrive during it wait for it to finish. The update must not change after the first
// call, or the text would no longer match it, and the reference lives as long as the update. If
// rendering throws, the next call tries again.
const std::string& DashboardUpdate::json() const {
  std::call_once(json_once_, [this] { json_ = to_json(*this); });
  return json_;
}


namespace {

// An upper bound on one worker row's JSON: its keys and punctuation, four integers of at most
// 20 digits, a float of at most 24 characters, a boolean, and the address, whose bytes that
// need escaping take at most six.
size_t worker_row_bound(const WorkerHistoryRow& r) {
  // By field, with key, colon and comma: 14 for the opening brace and empty address, 39 for
  // cpu_percent, 35 for memory_used, 37 each for managed_bytes and spilled_bytes, 15 for paused,
  // 37 for bytes_received, then 2 for the closing brace and a comma. A field added to the rows in
  // history_json must be added here.
  size_t n = 216;
  // An address of three characters with a quote in the middle counts as 1 + 6 + 1 = 8 bytes.
  for (unsigned char c : r.address.view()) n += (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) ? 6 : 1;
  return n;
}

// The index from which the newest of `points` fit in `budget` bytes at `each` bytes a point.
template <typename Seq>
size_t newest_fitting(const Seq& points, size_t each, size_t budget) {
  // The lower limit of 1 prevents a division by zero. With 500 points of 400 bytes and a budget of
  // 100000, 250 fit and the result is index 250.
  const size_t fit = budget / std::max<size_t>(1, each);
  return points.size() > fit ? points.size() - fit : 0;
}

}  // namespace

// Works in two passes: first it estimates sizes to choose where each series starts, then it writes
// from there. It changes nothing in the state, and without a record it returns the same object
// with two empty arrays.
std::string history_json(const SchedulerState& state) {
  // The newest of each series, within the bound: the record of a large cluster holds far more
  // than a tab needs to draw, and every answer is built and held whole.
  size_t first_point = 0;
  size_t first_sample = 0;
  if (state.dashboard) {
    const DashboardRecord& rec = *state.dashboard;
    // The 128 bytes set aside cover the outer braces, the two keys and their brackets, 47 bytes in
    // all.
    size_t left = kHistoryAnswerBytes - 128;
    if (!rec.scheduler_timeseries.empty()) {
      JsonWriter one;
      // Renders the newest point just to measure it; its length, plus a margin, stands for every
      // point.
      write_point(one, rec.scheduler_timeseries.back());
      const size_t each = one.str().size() + 64;  // counters may grow by a few digits
      // Points may use at most half of the answer. What they leave unused stays in the remaining
      // budget for the worker samples.
      first_point = newest_fitting(rec.scheduler_timeseries, each, kHistoryAnswerBytes / 2);
      left -= (rec.scheduler_timeseries.size() - first_point) * each;
    }
    // Walks back from the newest sample and stops at the first that does not fit, so the samples
    // sent are an unbroken run up to the present. If even the newest is too large, the array stays
    // empty.
    first_sample = rec.worker_history.size();
    while (first_sample > 0) {
      // Room for what surrounds the rows of a sample: its two keys, brackets, a timestamp of up to
      // 20 digits and a comma come to 51 bytes.
      size_t bytes = 64;
      for (const auto& r : rec.worker_history[first_sample - 1].workers) bytes += worker_row_bound(r);
      if (bytes > left) break;
      left -= bytes;
      --first_sample;
    }
  }
  JsonWriter w;
  w.begin_object();
  w.key("scheduler_timeseries");
  w.begin_array();
  if (state.dashboard) {
    const auto& points = state.dashboard->scheduler_timeseries;
    // Goes forward from the chosen index, so the reader receives points in the order they were
    // recorded.
    for (size_t i = first_point; i < points.size(); ++i) write_point(w, points[i]);
  }
  w.end_array();
  w.key("worker_samples");
  w.begin_array();
  if (state.dashboard) {
    const auto& samples = state.dashboard->worker_history;
    for (size_t i = first_sample; i < samples.size(); ++i) {
      const auto& sample = samples[i];
      w.begin_object();
      w.key("timestamp_ns");
      w.u64(sample.timestamp_ns);
      w.key("workers");
      w.begin_array();
      // These names belong to this answer alone and differ in part from those of a live worker
      // row: managed_bytes has no counterpart in write_worker.
      for (const auto& r : sample.workers) {
        w.begin_object();
        w.key("address");
        w.string(r.address.view());
        w.key("cpu_percent");
        w.f64(r.cpu_percent);
        w.key("memory_used");
        w.u64(r.memory_used);
        w.key("managed_bytes");
        w.u64(r.managed_bytes);
        w.key("spilled_bytes");
        w.u64(r.spilled_bytes);
        w.key("paused");
        w.boolean(r.paused);
        w.key("bytes_received");
        w.u64(r.bytes_received);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace velmor_scheduler::dashboard
