// The dashboard's cluster snapshot: what the scheduler thread builds every 100 ms while a browser
// listens, and its JSON form, written once per snapshot however many connections send it.
//
// Some fields are complete every time (status, workers, prefixes, open client phases); the others
// carry only what is new since the previous built snapshot (task stream, activity bins, spans,
// time-series points, client samples). The bookmarks that make "new" exact live in the state's
// dashboard record.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/cloud.hpp"
#include "core/metrics.hpp"
#include "core/process_metrics.hpp"
#include "core/scheduler/containers.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/task_stream.hpp"
#include "scheduler/observability/progress.hpp"

namespace velmor_base {
class JsonWriter;
}

namespace velmor_scheduler::dashboard {

// The log target of everything the dashboard logs.
inline constexpr std::string_view kTarget = "velmor_scheduler::dashboard";

using velmor_comm::CloudInfo;
using velmor_core::ClientMetricsPoint;

struct DashboardStatus {
  uint64_t workers = 0;
  uint64_t clients = 0;
  uint64_t tasks = 0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_memory = 0;
  uint64_t tasks_waiting = 0;
  uint64_t memory_total = 0;
  std::optional<std::string> cloud;
  std::optional<std::string> region;
  uint64_t error_log_count = 0;
  // Moves into Erred since the scheduler started, released tasks included.
  uint64_t tasks_erred_since_start = 0;
};

struct DashboardWorkerRow {
  std::string address;
  std::optional<std::string> instance_type;
  uint64_t nthreads = 0;
  double cpu_percent = 0.0;
  uint64_t memory_used = 0;
  uint64_t memory_total = 0;
  double gil_wait_pct = 0.0, send_bandwidth = 0.0, recv_bandwidth = 0.0, external_send_bandwidth = 0.0,
         external_recv_bandwidth = 0.0, logical_send_bandwidth = 0.0, logical_recv_bandwidth = 0.0,
         spill_bandwidth = 0.0, unspill_bandwidth = 0.0, device_write_bandwidth = 0.0, device_read_bandwidth = 0.0;
  uint64_t tasks_processing = 0;
  uint64_t tasks_in_memory = 0;
  double occupancy = 0.0;
  uint64_t spilled_bytes = 0, cumulative_spill_bytes = 0, cumulative_unspill_bytes = 0,
           cumulative_spill_compressed_bytes = 0, cumulative_unspill_compressed_bytes = 0,
           cumulative_spill_write_ns = 0, cumulative_unspill_read_ns = 0;
  bool paused = false;
  uint64_t bytes_sent = 0, bytes_received = 0;
  uint64_t send_count = 0, wire_bytes_sent = 0, send_queue_ns = 0, send_write_queue_ns = 0, compress_ns = 0,
           recv_wire_ns = 0, recv_queue_ns = 0, decompress_ns = 0, serialize_ns = 0, deserialize_ns = 0,
           exec_call_ns = 0;
  uint64_t waiting_count = 0;
  uint64_t inbound_in_flight_bytes = 0, transfer_send_serialized_bytes = 0, transfer_send_compressed_bytes = 0,
           spill_serialized_bytes = 0, spill_compressed_bytes = 0, unspill_current_compressed_bytes = 0,
           unspill_decompressed_bytes = 0, transient_memory_bytes = 0, allocator_arena_bytes = 0,
           allocator_allocated_bytes = 0, allocator_free_bytes = 0, allocator_mmap_bytes = 0,
           allocator_releasable_top_bytes = 0;
};

struct TaskStreamRow {
  std::string key;
  std::string worker;
  uint64_t thread_id = 0;
  std::vector<velmor_core::Startstop> startstops;
  bool erred = false;
  std::optional<std::string> exception_text;
};

struct ActivityPrefixRow {
  std::string prefix;
  double cores = 0.0;
};

struct WorkerActivityRow {
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  double compute_cores = 0.0;
  double transfer_cores = 0.0;
  double disk_cores = 0.0;
  std::vector<ActivityPrefixRow> prefixes;
};

using SpanPairs = std::vector<std::pair<std::string, std::string>>;

struct SchedulerSpanRow {
  std::string name;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;
  std::optional<uint64_t> count;
  SpanPairs metadata;
};

struct ClientSpanRow {
  std::string name;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;
  uint64_t trace_id = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  SpanPairs metadata;
};

// The timing counters a point shows, in the point's key order.
enum class TimingField : uint8_t {
  Busy,
  SenderBusy,
  Graph,
  Finished,
  Metrics,
  Place,
  Heartbeat,
  ClientTelemetry,
  Release,
  Query,
  Observability,
  Other,
  QueueOutbound,
  DashboardUpdate,
};
inline constexpr size_t kTimingFields = 14;

struct SchedulerTimeseriesPoint {
  uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  uint64_t memory_bytes = 0;
  std::array<uint64_t, kTimingFields> ns{};  // in TimingField order
  uint64_t tasks_completed = 0;
  uint64_t ready_tasks = 0;
};

struct ActiveClientPhaseEvent {
  std::string client;
  std::string name;
  uint64_t start_ns = 0;
  uint64_t trace_id = 0;
  std::optional<std::string> key;
  SpanPairs metadata;
};

using velmor_scheduler::observability::TaskPrefixProgress;

struct DashboardUpdate {
  DashboardStatus status;
  std::vector<DashboardWorkerRow> workers;
  std::vector<TaskStreamRow> task_stream;
  std::vector<WorkerActivityRow> worker_activity;
  std::vector<SchedulerSpanRow> scheduler_stream;
  std::vector<ClientSpanRow> client_stream;
  std::vector<SchedulerTimeseriesPoint> scheduler_timeseries;
  std::vector<ClientMetricsPoint> client_timeseries;
  std::optional<ClientMetricsPoint> latest_client_metric;
  std::vector<ActiveClientPhaseEvent> active_client_phases;
  std::vector<TaskPrefixProgress> prefixes;
  uint64_t graph_generation = 0;
  uint64_t clear_generation = 0;

  // The JSON text, written on first use and shared by every later caller (any thread).
  const std::string& json() const;

 private:
  mutable std::once_flag json_once_;
  mutable std::string json_;
};

void write_json(velmor_base::JsonWriter& w, const DashboardUpdate& u);
std::string to_json(const DashboardUpdate& u);

// A worker's figures at one moment, kept for the charts of a tab opened later.
struct WorkerHistoryRow {
  velmor_core::SharedString address;
  double cpu_percent = 0.0;
  uint64_t memory_used = 0;
  uint64_t managed_bytes = 0;
  uint64_t spilled_bytes = 0;
  bool paused = false;
  uint64_t bytes_received = 0;
};
struct WorkerHistorySample {
  uint64_t timestamp_ns = 0;  // the scheduler's process sample, as the time-series points
  std::vector<WorkerHistoryRow> workers;
};

// The dashboard's own part of the scheduler state: written only by the snapshot builder and,
// while nobody listens, by the history sampler.
struct DashboardRecord {
  static constexpr size_t kTimeseriesCapacity = 3000;
  // Ten minutes of worker samples at two a second, and a bound on their rows for big clusters.
  static constexpr size_t kWorkerHistoryCapacity = 1200;
  static constexpr size_t kWorkerHistoryRowCapacity = 200'000;
  static constexpr uint64_t kWorkerSamplePeriodNs = 500'000'000;
  std::deque<SchedulerTimeseriesPoint> scheduler_timeseries;
  std::deque<WorkerHistorySample> worker_history;
  size_t worker_history_rows = 0;
  std::optional<CloudInfo> cloud;
  // Sample time of the previous built snapshot (span clock).
  uint64_t last_sample_ns = 0;
  // Counter values and the open sender interval counted at the previous built snapshot.
  std::array<uint64_t, kTimingFields> prev_counters{};
  uint64_t prev_sender_in_flight_ns = 0;
  // Positions in the span recorder's count of recorded spans (not span ids: an id is drawn when
  // a span starts, so a long span lands after newer ids and an id bookmark would skip spans).
  uint64_t scheduler_span_position = 0;
  uint64_t client_span_position = 0;
  // Per client, the newest sample timestamp already sent, on that client's own clock.
  velmor_core::scheduler::KeyMap<uint64_t> client_sample_marks;
};

// What the builder reads from outside the state, gathered by `read_inputs` in the service and
// injected by tests.
struct SnapshotInputs {
  velmor_core::process_metrics::ProcessSample sample;
  std::array<uint64_t, kTimingFields> counters{};  // running totals, in TimingField order
  uint64_t sender_busy_since_ns = 0;               // 0 while no sender flush is open
  uint64_t tasks_completed = 0;
};

// The process sample and the process-wide timing counters as they stand now.
SnapshotInputs read_inputs(velmor_core::process_metrics::ProcessSampler& sampler);

// Builds one snapshot from the state (one synchronous step, no suspension) and advances the
// dashboard bookmarks; a result waiting in `cloud_cell` moves into the state first.
std::shared_ptr<DashboardUpdate> build_snapshot(velmor_core::scheduler::SchedulerState& state,
                                                const SnapshotInputs& inputs,
                                                std::optional<CloudInfo>& cloud_cell);

// While nobody listens: one time-series point and one worker sample into the record, so that a
// tab opened later draws the time before it; the next built snapshot carries only newer points.
void record_history(velmor_core::scheduler::SchedulerState& state, const SnapshotInputs& inputs);

// The history the record holds, for a tab that opens: {"scheduler_timeseries": [points as in a
// snapshot], "worker_samples": [{"timestamp_ns", "workers": [{"address", "cpu_percent",
// "memory_used", "managed_bytes", "spilled_bytes", "paused", "bytes_received"}]}]}, oldest first.
// The answer holds the newest points and samples that fit in kHistoryAnswerBytes (the points in
// half of it): a tab draws the recent past, and a cap keeps every answer cheap to build and to
// hold for a peer that reads it slowly, where a paging parameter would let a peer ask for all.
inline constexpr size_t kHistoryAnswerBytes = 2u << 20;
std::string history_json(const velmor_core::scheduler::SchedulerState& state);

// The state's dashboard record, made on first use.
DashboardRecord& dashboard_record(velmor_core::scheduler::SchedulerState& state);

}  // namespace velmor_scheduler::dashboard
