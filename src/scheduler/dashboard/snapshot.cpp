#include "scheduler/dashboard/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json_writer.hpp"
#include "core/metric_counters.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"

namespace velmor_scheduler::dashboard {

namespace tb = velmor_core::timing_buckets;
namespace spans = velmor_core::spans;
using velmor_base::JsonWriter;
using velmor_core::SchedulerTaskState;
using velmor_core::scheduler::SchedulerState;

namespace {

constexpr size_t kMaxTaskStreamRows = 1000;
constexpr uint64_t kSpanQueryLimit = 10'000;
constexpr double kMinCores = 1e-9;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

size_t idx(SchedulerTaskState s) { return static_cast<size_t>(s); }

// ERROR lines of the scheduler's own log (counted as its drain fills the log buffer) plus those
// the workers reported in their heartbeats.
uint64_t error_log_total(const SchedulerState& s) { return sat_add(s.log_buffer.error_count(), s.error_log_count); }

// Fields other parts of the scheduler own, read where the state has them.
template <typename S>
uint64_t clear_generation_of(const S& s) {
  if constexpr (requires { s.clear_generation; }) {
    return s.clear_generation;
  } else {
    return 0;
  }
}

// Graphs ingested plus restarts.
template <typename S>
uint64_t graph_generation_of(const S& s) {
  if constexpr (requires { s.graph_generation + 1u; }) {
    return s.graph_generation;
  } else {
    return sat_add(s.graph_changes, clear_generation_of(s));
  }
}

// Calls f(client id, queue of samples) for every client queue the state holds.
template <typename S, typename F>
void for_each_client_queue(S& s, F&& f) {
  if constexpr (requires { s.client_metrics; }) {
    for (auto& [client, queue] : s.client_metrics) f(client, queue);
  }
}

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
  switch (a) {
    case velmor_core::StartstopAction::Compute: return "compute";
    case velmor_core::StartstopAction::Deserialize: return "deserialize";
    case velmor_core::StartstopAction::Transfer: return "transfer";
    case velmor_core::StartstopAction::Disk: return "disk";
    case velmor_core::StartstopAction::Erred: return "erred";
  }
  return "compute";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inputs.

SnapshotInputs read_inputs(velmor_core::process_metrics::ProcessSampler& sampler) {
  SnapshotInputs in;
  in.sample = sampler.sample();
  auto load = [](tb::BucketId id) { return tb::bucket(id).total_ns.load(std::memory_order_relaxed); };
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
    point.ns[i] = floor_sub(in.counters[i], rec.prev_counters[i]);
  }
  {
    // A sender flush still open counts up to now; what the previous point counted of it is not
    // counted again.
    const size_t sb = static_cast<size_t>(TimingField::SenderBusy);
    uint64_t in_flight = in.sender_busy_since_ns == 0 ? 0 : floor_sub(sample.timestamp_ns, in.sender_busy_since_ns);
    point.ns[sb] = floor_sub(sat_add(point.ns[sb], in_flight), rec.prev_sender_in_flight_ns);
    rec.prev_sender_in_flight_ns = in_flight;
  }
  rec.prev_counters = in.counters;
  for (const auto& p : state.prefixes) {
    point.ready_tasks += uint64_t{p.state_counts[idx(SchedulerTaskState::Queued)]} +
                         p.state_counts[idx(SchedulerTaskState::NoWorker)];
  }
  point.tasks_completed = in.tasks_completed;
  if (rec.scheduler_timeseries.size() >= DashboardRecord::kTimeseriesCapacity) rec.scheduler_timeseries.pop_front();
  rec.scheduler_timeseries.push_back(point);
}

// Each worker's figures for the charts of a tab opened later, at most one sample per period.
void append_worker_sample(const SchedulerState& state, DashboardRecord& rec, uint64_t t) {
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
  rec.worker_history_rows += sample.workers.size();
  rec.worker_history.push_back(std::move(sample));
  while (rec.worker_history.size() > DashboardRecord::kWorkerHistoryCapacity ||
         (rec.worker_history.size() > 1 && rec.worker_history_rows > DashboardRecord::kWorkerHistoryRowCapacity)) {
    rec.worker_history_rows -= rec.worker_history.front().workers.size();
    rec.worker_history.pop_front();
  }
}

}  // namespace

DashboardRecord& dashboard_record(SchedulerState& state) {
  if (!state.dashboard) state.dashboard = std::make_shared<DashboardRecord>();
  return *state.dashboard;
}

// ---------------------------------------------------------------------------------------------
// The build.

std::shared_ptr<DashboardUpdate> build_snapshot(SchedulerState& state, const SnapshotInputs& in,
                                                std::optional<CloudInfo>& cloud_cell) {
  DashboardRecord& rec = dashboard_record(state);
  if (!rec.cloud && cloud_cell) {
    rec.cloud = std::move(cloud_cell);
    cloud_cell.reset();
  }
  const auto started = std::chrono::steady_clock::now();
  auto u = std::make_shared<DashboardUpdate>();
  const auto& sample = in.sample;

  // Status.
  DashboardStatus& st = u->status;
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
  if (rec.cloud) {
    st.cloud = rec.cloud->cloud;
    st.region = rec.cloud->region;
  }
  st.error_log_count = error_log_total(state);

  // Worker rows, in table order.
  u->workers.reserve(state.workers.size());
  for (const auto& [address, w] : state.workers) u->workers.push_back(worker_row(*w));

  // Task stream and activity: everything gathered since the last build leaves the state.
  auto [events, bins] = state.task_stream.take();
  size_t skip = events.size() > kMaxTaskStreamRows ? events.size() - kMaxTaskStreamRows : 0;
  u->task_stream.reserve(events.size() - skip);
  for (size_t i = skip; i < events.size(); ++i) {
    auto& e = events[i];
    u->task_stream.push_back(TaskStreamRow{std::string(e.key.view()), std::string(e.worker.view()), e.thread_id,
                                           std::move(e.startstops), e.erred, std::move(e.exception_text)});
  }
  u->worker_activity.reserve(bins.size());
  for (auto& [start, acc] : bins) {
    WorkerActivityRow row;
    row.start_ns = start;
    row.end_ns = start + velmor_core::scheduler::TaskStreamBuffer::kBinNs;
    for (const auto& [prefix, cores] : acc.compute_cores) {
      if (cores > kMinCores) row.prefixes.push_back(ActivityPrefixRow{std::string(prefix.view()), cores});
    }
    std::sort(row.prefixes.begin(), row.prefixes.end(), [](const ActivityPrefixRow& a, const ActivityPrefixRow& b) {
      // Total order of floats, descending; then the prefix text ascending.
      auto key = [](double d) {
        int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
      };
      auto ka = key(a.cores), kb = key(b.cores);
      if (ka != kb) return ka > kb;
      return a.prefix < b.prefix;
    });
    double sum = -0.0;
    for (const auto& p : row.prefixes) sum += p.cores;
    row.compute_cores = sum;
    row.transfer_cores = acc.transfer_cores;
    row.disk_cores = acc.disk_cores;
    u->worker_activity.push_back(std::move(row));
  }

  // Scheduler spans recorded since the last build; the metrics span moves the bookmark only.
  {
    spans::SpanFilter f;
    f.name_prefix = "scheduler.";
    f.limit = kSpanQueryLimit;
    auto got = spans::query_spans_recorded_after(f, rec.scheduler_span_position);
    rec.scheduler_span_position = got.position;
    for (auto& s : got.spans) {
      if (s.name == "scheduler.metrics") continue;
      u->scheduler_stream.push_back(SchedulerSpanRow{std::string(s.name.substr(10)), s.start_ns, s.end_ns, s.count,
                                                     copy_pairs(s.metadata)});
    }
  }

  // Client spans, none dropped.
  {
    spans::SpanFilter f;
    f.name_prefix = "client.";
    f.limit = kSpanQueryLimit;
    auto got = spans::query_spans_recorded_after(f, rec.client_span_position);
    rec.client_span_position = got.position;
    for (auto& s : got.spans) {
      u->client_stream.push_back(ClientSpanRow{std::string(s.name.substr(7)), s.start_ns, s.end_ns, s.trace_id,
                                               s.count, std::move(s.keys), copy_pairs(s.metadata)});
    }
  }

  append_point(state, rec, in);
  for (const auto& p : rec.scheduler_timeseries) {
    if (p.timestamp_ns > rec.last_sample_ns) u->scheduler_timeseries.push_back(p);
  }

  // Client samples: each client's own clock decides what is new for it. Marks of clients whose
  // queue is gone go with them.
  boost::unordered::erase_if(rec.client_sample_marks,
                             [&](const auto& entry) { return !has_client_queue(state, entry.first); });
  const ClientMetricsPoint* latest = nullptr;
  for_each_client_queue(state, [&](const velmor_core::SharedString& client, const auto& queue) {
    if (queue.empty()) return;
    auto mark = rec.client_sample_marks.find(client);
    const uint64_t after = mark == rec.client_sample_marks.end() ? 0 : mark->second;
    uint64_t newest = after;
    bool any = mark != rec.client_sample_marks.end();
    for (const auto& p : queue) {
      if (any && p.timestamp_ns <= after) continue;
      u->client_timeseries.push_back(p);
      newest = std::max(newest, p.timestamp_ns);
    }
    rec.client_sample_marks[client] = newest;
    const ClientMetricsPoint& last = queue.back();
    if (!latest || last.timestamp_ns >= latest->timestamp_ns) latest = &last;
  });
  std::stable_sort(u->client_timeseries.begin(), u->client_timeseries.end(),
                   [](const ClientMetricsPoint& a, const ClientMetricsPoint& b) { return a.timestamp_ns < b.timestamp_ns; });
  if (latest) u->latest_client_metric = *latest;

  for (const auto& [client, phase] : state.active_client_phases) {
    ActiveClientPhaseEvent e;
    e.client = std::string(client.view());
    e.name = phase.name;
    e.start_ns = phase.start_ns;
    e.trace_id = phase.trace_id;
    if (phase.key) e.key = std::string(phase.key->view());
    e.metadata = phase.metadata;
    u->active_client_phases.push_back(std::move(e));
  }
  std::stable_sort(u->active_client_phases.begin(), u->active_client_phases.end(),
                   [](const ActiveClientPhaseEvent& a, const ActiveClientPhaseEvent& b) { return a.start_ns < b.start_ns; });

  u->prefixes = observability::compute_task_prefix_progress(state.prefixes);
  append_worker_sample(state, rec, sample.timestamp_ns);
  rec.last_sample_ns = sample.timestamp_ns;
  u->graph_generation = graph_generation_of(state);
  u->clear_generation = clear_generation_of(state);

  tb::bucket(tb::BucketId::DashboardUpdate).add_between(started, std::chrono::steady_clock::now());
  return u;
}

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

void write_pairs(JsonWriter& w, const SpanPairs& pairs) {
  w.begin_array();
  for (const auto& [k, v] : pairs) {
    w.begin_array();
    w.string(k);
    w.string(v);
    w.end_array();
  }
  w.end_array();
}

void opt_string(JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void write_worker(JsonWriter& w, const DashboardWorkerRow& r) {
  auto u = [&](std::string_view k, uint64_t v) {
    w.key(k);
    w.u64(v);
  };
  auto f = [&](std::string_view k, double v) {
    w.key(k);
    w.f64(v);
  };
  w.begin_object();
  w.key("address");
  w.string(r.address);
  w.key("instance_type");
  opt_string(w, r.instance_type);
  u("nthreads", r.nthreads);
  f("cpu_percent", r.cpu_percent);
  u("memory_used", r.memory_used);
  u("memory_total", r.memory_total);
  f("gil_wait_pct", r.gil_wait_pct);
  f("send_bandwidth", r.send_bandwidth);
  f("recv_bandwidth", r.recv_bandwidth);
  f("external_send_bandwidth", r.external_send_bandwidth);
  f("external_recv_bandwidth", r.external_recv_bandwidth);
  f("logical_send_bandwidth", r.logical_send_bandwidth);
  f("logical_recv_bandwidth", r.logical_recv_bandwidth);
  f("spill_bandwidth", r.spill_bandwidth);
  f("unspill_bandwidth", r.unspill_bandwidth);
  f("device_write_bandwidth", r.device_write_bandwidth);
  f("device_read_bandwidth", r.device_read_bandwidth);
  u("tasks_processing", r.tasks_processing);
  u("tasks_in_memory", r.tasks_in_memory);
  f("occupancy", r.occupancy);
  u("spilled_bytes", r.spilled_bytes);
  u("cumulative_spill_bytes", r.cumulative_spill_bytes);
  u("cumulative_unspill_bytes", r.cumulative_unspill_bytes);
  u("cumulative_spill_compressed_bytes", r.cumulative_spill_compressed_bytes);
  u("cumulative_unspill_compressed_bytes", r.cumulative_unspill_compressed_bytes);
  u("cumulative_spill_write_ns", r.cumulative_spill_write_ns);
  u("cumulative_unspill_read_ns", r.cumulative_unspill_read_ns);
  w.key("paused");
  w.boolean(r.paused);
  u("bytes_sent", r.bytes_sent);
  u("bytes_received", r.bytes_received);
  u("send_count", r.send_count);
  u("wire_bytes_sent", r.wire_bytes_sent);
  u("send_queue_ns", r.send_queue_ns);
  u("send_write_queue_ns", r.send_write_queue_ns);
  u("compress_ns", r.compress_ns);
  u("recv_wire_ns", r.recv_wire_ns);
  u("recv_queue_ns", r.recv_queue_ns);
  u("decompress_ns", r.decompress_ns);
  u("serialize_ns", r.serialize_ns);
  u("deserialize_ns", r.deserialize_ns);
  u("exec_call_ns", r.exec_call_ns);
  u("waiting_count", r.waiting_count);
  u("inbound_in_flight_bytes", r.inbound_in_flight_bytes);
  u("transfer_send_serialized_bytes", r.transfer_send_serialized_bytes);
  u("transfer_send_compressed_bytes", r.transfer_send_compressed_bytes);
  u("spill_serialized_bytes", r.spill_serialized_bytes);
  u("spill_compressed_bytes", r.spill_compressed_bytes);
  u("unspill_current_compressed_bytes", r.unspill_current_compressed_bytes);
  u("unspill_decompressed_bytes", r.unspill_decompressed_bytes);
  u("transient_memory_bytes", r.transient_memory_bytes);
  u("allocator_arena_bytes", r.allocator_arena_bytes);
  u("allocator_allocated_bytes", r.allocator_allocated_bytes);
  u("allocator_free_bytes", r.allocator_free_bytes);
  u("allocator_mmap_bytes", r.allocator_mmap_bytes);
  u("allocator_releasable_top_bytes", r.allocator_releasable_top_bytes);
  w.end_object();
}

// Opens a sample's object with the fields every process sample has.
void begin_process_sample(JsonWriter& w, uint64_t timestamp_ns, double cpu_percent, uint64_t memory_bytes) {
  w.begin_object();
  w.key("timestamp_ns");
  w.u64(timestamp_ns);
  w.key("cpu_percent");
  w.f64(cpu_percent);
  w.key("memory_bytes");
  w.u64(memory_bytes);
}

void write_client_point(JsonWriter& w, const ClientMetricsPoint& p) {
  begin_process_sample(w, p.timestamp_ns, p.cpu_percent, p.memory_bytes);
  w.end_object();
}

constexpr std::array<std::string_view, kTimingFields> kTimingKeys{
    "busy_ns",  "sender_busy_ns", "graph_ns",         "finished_ns",  "metrics_ns",
    "place_ns", "heartbeat_ns",   "client_telemetry_ns", "release_ns", "query_ns",
    "observability_ns", "other_ns", "queue_outbound_ns", "dashboard_update_ns"};

void write_point(JsonWriter& w, const SchedulerTimeseriesPoint& p) {
  begin_process_sample(w, p.timestamp_ns, p.cpu_percent, p.memory_bytes);
  for (size_t i = 0; i < kTimingFields; ++i) {
    w.key(kTimingKeys[i]);
    w.u64(p.ns[i]);
  }
  w.key("tasks_completed");
  w.u64(p.tasks_completed);
  w.key("ready_tasks");
  w.u64(p.ready_tasks);
  w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const DashboardUpdate& u) {
  w.begin_object();
  const DashboardStatus& s = u.status;
  w.key("status");
  w.begin_object();
  w.key("workers");
  w.u64(s.workers);
  w.key("clients");
  w.u64(s.clients);
  w.key("tasks");
  w.u64(s.tasks);
  w.key("tasks_processing");
  w.u64(s.tasks_processing);
  w.key("tasks_memory");
  w.u64(s.tasks_memory);
  w.key("tasks_waiting");
  w.u64(s.tasks_waiting);
  w.key("memory_total");
  w.u64(s.memory_total);
  w.key("cloud");
  opt_string(w, s.cloud);
  w.key("region");
  opt_string(w, s.region);
  w.key("error_log_count");
  w.u64(s.error_log_count);
  w.key("tasks_erred_since_start");
  w.u64(s.tasks_erred_since_start);
  w.end_object();

  w.key("workers");
  w.begin_array();
  for (const auto& r : u.workers) write_worker(w, r);
  w.end_array();

  w.key("task_stream");
  w.begin_array();
  for (const auto& t : u.task_stream) {
    w.begin_object();
    w.key("key");
    w.string(t.key);
    w.key("worker");
    w.string(t.worker);
    w.key("thread_id");
    w.u64(t.thread_id);
    w.key("startstops");
    w.begin_array();
    for (const auto& ss : t.startstops) {
      w.begin_object();
      w.key("action");
      w.string(action_text(ss.action));
      w.key("start_ns");
      w.u64(ss.start_ns);
      w.key("stop_ns");
      w.u64(ss.stop_ns);
      w.end_object();
    }
    w.end_array();
    w.key("erred");
    w.boolean(t.erred);
    if (t.exception_text) {
      w.key("exception_text");
      w.string(*t.exception_text);
    }
    w.end_object();
  }
  w.end_array();

  w.key("worker_activity");
  w.begin_array();
  for (const auto& a : u.worker_activity) {
    w.begin_object();
    w.key("start_ns");
    w.u64(a.start_ns);
    w.key("end_ns");
    w.u64(a.end_ns);
    w.key("compute_cores");
    w.f64(a.compute_cores);
    w.key("transfer_cores");
    w.f64(a.transfer_cores);
    w.key("disk_cores");
    w.f64(a.disk_cores);
    w.key("prefixes");
    w.begin_array();
    for (const auto& p : a.prefixes) {
      w.begin_object();
      w.key("prefix");
      w.string(p.prefix);
      w.key("cores");
      w.f64(p.cores);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();

  w.key("scheduler_stream");
  w.begin_array();
  for (const auto& r : u.scheduler_stream) {
    w.begin_object();
    w.key("name");
    w.string(r.name);
    w.key("start_ns");
    w.u64(r.start_ns);
    w.key("stop_ns");
    w.u64(r.stop_ns);
    if (r.count) {
      w.key("count");
      w.u64(*r.count);
    }
    if (!r.metadata.empty()) {
      w.key("metadata");
      write_pairs(w, r.metadata);
    }
    w.end_object();
  }
  w.end_array();

  w.key("client_stream");
  w.begin_array();
  for (const auto& r : u.client_stream) {
    w.begin_object();
    w.key("name");
    w.string(r.name);
    w.key("start_ns");
    w.u64(r.start_ns);
    w.key("stop_ns");
    w.u64(r.stop_ns);
    w.key("trace_id");
    w.u64(r.trace_id);
    if (r.count) {
      w.key("count");
      w.u64(*r.count);
    }
    if (!r.keys.empty()) {
      w.key("keys");
      w.begin_array();
      for (const auto& k : r.keys) w.string(k);
      w.end_array();
    }
    if (!r.metadata.empty()) {
      w.key("metadata");
      write_pairs(w, r.metadata);
    }
    w.end_object();
  }
  w.end_array();

  w.key("scheduler_timeseries");
  w.begin_array();
  for (const auto& p : u.scheduler_timeseries) write_point(w, p);
  w.end_array();

  w.key("client_timeseries");
  w.begin_array();
  for (const auto& p : u.client_timeseries) write_client_point(w, p);
  w.end_array();

  w.key("latest_client_metric");
  if (u.latest_client_metric) {
    write_client_point(w, *u.latest_client_metric);
  } else {
    w.null();
  }

  w.key("active_client_phases");
  w.begin_array();
  for (const auto& e : u.active_client_phases) {
    w.begin_object();
    w.key("client");
    w.string(e.client);
    w.key("name");
    w.string(e.name);
    w.key("start_ns");
    w.u64(e.start_ns);
    w.key("trace_id");
    w.u64(e.trace_id);
    w.key("key");
    opt_string(w, e.key);
    if (!e.metadata.empty()) {
      w.key("metadata");
      write_pairs(w, e.metadata);
    }
    w.end_object();
  }
  w.end_array();

  w.key("prefixes");
  w.begin_array();
  for (const auto& p : u.prefixes) p.write_json(w);
  w.end_array();

  w.key("graph_generation");
  w.u64(u.graph_generation);
  w.key("clear_generation");
  w.u64(u.clear_generation);
  w.end_object();
}

std::string to_json(const DashboardUpdate& u) {
  JsonWriter w;
  write_json(w, u);
  return w.take();
}

const std::string& DashboardUpdate::json() const {
  std::call_once(json_once_, [this] { json_ = to_json(*this); });
  return json_;
}


namespace {

// An upper bound on one worker row's JSON: its keys and punctuation, four integers of at most
// 20 digits, a float of at most 24 characters, a boolean, and the address, whose bytes that
// need escaping take at most six.
size_t worker_row_bound(const WorkerHistoryRow& r) {
  size_t n = 216;
  for (unsigned char c : r.address.view()) n += (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) ? 6 : 1;
  return n;
}

// The index from which the newest of `points` fit in `budget` bytes at `each` bytes a point.
template <typename Seq>
size_t newest_fitting(const Seq& points, size_t each, size_t budget) {
  const size_t fit = budget / std::max<size_t>(1, each);
  return points.size() > fit ? points.size() - fit : 0;
}

}  // namespace

std::string history_json(const SchedulerState& state) {
  // The newest of each series, within the bound: the record of a large cluster holds far more
  // than a tab needs to draw, and every answer is built and held whole.
  size_t first_point = 0;
  size_t first_sample = 0;
  if (state.dashboard) {
    const DashboardRecord& rec = *state.dashboard;
    size_t left = kHistoryAnswerBytes - 128;
    if (!rec.scheduler_timeseries.empty()) {
      JsonWriter one;
      write_point(one, rec.scheduler_timeseries.back());
      const size_t each = one.str().size() + 64;  // counters may grow by a few digits
      first_point = newest_fitting(rec.scheduler_timeseries, each, kHistoryAnswerBytes / 2);
      left -= (rec.scheduler_timeseries.size() - first_point) * each;
    }
    first_sample = rec.worker_history.size();
    while (first_sample > 0) {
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
