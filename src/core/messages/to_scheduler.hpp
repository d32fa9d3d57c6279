// Messages for the scheduler (one family of core/messages.hpp, which has the envelope).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/messages/common.hpp"

namespace velmor_core {

namespace to_scheduler {
// A client submits tasks.
struct UpdateGraph {
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> keys;
  TaskKey client;
  std::optional<TaskKey> group;
  std::optional<TaskKey> group_metadata;
  std::optional<TaskKey> graph_generation;

  friend bool operator==(const UpdateGraph&, const UpdateGraph&) = default;
};

// A client submits a pickled collection expression for the scheduler to expand.
struct SubmitExpression {
  SharedBytes expr;
  OutputKeyFingerprint output_key_fingerprint;
  uint64_t submission_id = 0;
  TaskKey client;

  friend bool operator==(const SubmitExpression&, const SubmitExpression&) = default;
};

// A client stores values on workers; absent `workers` means every worker.
struct ScatterData {
  std::vector<ScatterDataSpec> data;
  TaskKey client;
  std::optional<std::vector<TaskKey>> workers;

  friend bool operator==(const ScatterData&, const ScatterData&) = default;
};

// A client asks for a soft restart of the cluster.
struct Restart {
  TaskKey client;
  uint64_t request_id = 0;

  friend bool operator==(const Restart&, const Restart&) = default;
};

// A worker has carried out ClearState.
struct StateCleared {
  TaskKey worker;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;

  friend bool operator==(const StateCleared&, const StateCleared&) = default;
};

// A worker finished one task.
struct TaskFinished {
  TaskKey key;
  TaskKey worker;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::vector<TaskKey> released_keys;

  friend bool operator==(const TaskFinished&, const TaskFinished&) = default;
};

// Consecutive TaskFinished of one worker, folded by the scheduler's intake.
struct TasksFinished {
  TaskKey worker;
  std::vector<TaskFinishedSpec> tasks;

  friend bool operator==(const TasksFinished&, const TasksFinished&) = default;
};

// A client wants the results of keys delivered.
struct ClientDesires {
  std::vector<TaskKey> keys;
  TaskKey client;

  friend bool operator==(const ClientDesires&, const ClientDesires&) = default;
};

// A worker delivers one value for a client.
struct DataForClient {
  TaskKey key;
  SerializedValue value;
  TaskKey client;

  friend bool operator==(const DataForClient&, const DataForClient&) = default;
};

// A worker delivers several values.
struct DataForClients {
  std::vector<DataForClientSpec> data;

  friend bool operator==(const DataForClients&, const DataForClients&) = default;
};

// A task raised on a worker; `exception` is pickled.
struct TaskErred {
  TaskKey key;
  TaskKey worker;
  Bytes exception;
  std::string traceback;

  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};

// A worker's first message; `address` names it from now on.
struct RegisterWorker {
  TaskKey address;
  uint64_t nthreads = 0;
  uint64_t memory_bytes = 0;
  std::optional<uint64_t> memory_limit;
  std::optional<std::string> instance_type;
  std::optional<std::string> prior_death;

  friend bool operator==(const RegisterWorker&, const RegisterWorker&) = default;
};

// A client's first message.
struct RegisterClient {
  TaskKey client;

  friend bool operator==(const RegisterClient&, const RegisterClient&) = default;
};

// A client no longer wants keys.
struct ClientReleasesKeys {
  std::vector<TaskKey> keys;
  TaskKey client;

  friend bool operator==(const ClientReleasesKeys&, const ClientReleasesKeys&) = default;
};

// A client asks the scheduler to close a worker.
struct CloseWorker {
  TaskKey worker;
  std::string reason;

  friend bool operator==(const CloseWorker&, const CloseWorker&) = default;
};

struct QueryTaskState {
  TaskKey key;
  uint64_t query_id = 0;

  friend bool operator==(const QueryTaskState&, const QueryTaskState&) = default;
};

struct QueryAllTaskStates {
  uint64_t query_id = 0;

  friend bool operator==(const QueryAllTaskStates&, const QueryAllTaskStates&) = default;
};

struct QueryDumpState {
  uint64_t query_id = 0;

  friend bool operator==(const QueryDumpState&, const QueryDumpState&) = default;
};

// Empty `keys`: every task.
struct QuerySchedulerState {
  uint64_t query_id = 0;
  std::vector<TaskKey> keys;
  bool include_tasks = false;
  bool include_workers = false;

  friend bool operator==(const QuerySchedulerState&, const QuerySchedulerState&) = default;
};

// Made only by the scheduler's connection layer when a registered connection ends.
struct PeerDisconnected {
  std::string peer_id;
  std::string reason;

  friend bool operator==(const PeerDisconnected&, const PeerDisconnected&) = default;
};

// A worker answers QueryLogs: newest matching entries, oldest first.
struct LogsResponse {
  uint64_t query_id = 0;
  TaskKey worker;
  std::vector<logs::LogEntry> logs;
  uint64_t total_in_buffer = 0;

  friend bool operator==(const LogsResponse&, const LogsResponse&) = default;
};

// A worker answers QuerySpans: matching spans, newest first.
struct SpansResponse {
  uint64_t query_id = 0;
  TaskKey worker;
  std::vector<spans::SpanEventWire> spans;
  uint64_t total_in_buffer = 0;

  friend bool operator==(const SpansResponse&, const SpansResponse&) = default;
};

// A worker has stored data sent to it; `from_worker` is "client:" + id for scattered values.
struct DataReceived {
  std::vector<TaskKey> keys;
  TaskKey from_worker;
  TaskKey worker;

  friend bool operator==(const DataReceived&, const DataReceived&) = default;
};

// Data was not delivered.
struct TransferFailed {
  std::vector<TaskKey> keys;
  TaskKey from_worker;
  TaskKey to_worker;
  std::string reason;

  friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
};

// A worker's periodic report; the record is boxed to keep every message small.
struct Heartbeat {
  TaskKey worker;
  Box<WorkerMetrics> metrics;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// A client's periodic telemetry.
struct ClientTelemetry {
  TaskKey client;
  std::vector<spans::SpanEventWire> spans;
  std::vector<ClientEventWire> events;
  std::vector<ClientMetricsPoint> metrics;

  friend bool operator==(const ClientTelemetry&, const ClientTelemetry&) = default;
};

}  // namespace to_scheduler

VELMOR_RECORD_FIELDS(to_scheduler::UpdateGraph, tasks, keys, client, group, group_metadata, graph_generation);
VELMOR_RECORD_FIELDS(to_scheduler::SubmitExpression, expr, output_key_fingerprint, submission_id, client);
VELMOR_RECORD_FIELDS(to_scheduler::ScatterData, data, client, workers);
VELMOR_RECORD_FIELDS(to_scheduler::Restart, client, request_id);
VELMOR_RECORD_FIELDS(to_scheduler::StateCleared, worker, data_count, spilled_count);
VELMOR_RECORD_FIELDS(to_scheduler::TaskFinished, key, worker, nbytes, trace_ctx, thread_id, startstops,
                     released_keys);
VELMOR_RECORD_FIELDS(to_scheduler::TasksFinished, worker, tasks);
VELMOR_RECORD_FIELDS(to_scheduler::ClientDesires, keys, client);
VELMOR_RECORD_FIELDS(to_scheduler::DataForClient, key, value, client);
VELMOR_RECORD_FIELDS(to_scheduler::DataForClients, data);
VELMOR_RECORD_FIELDS(to_scheduler::TaskErred, key, worker, exception, traceback);
VELMOR_RECORD_FIELDS(to_scheduler::RegisterWorker, address, nthreads, memory_bytes, memory_limit,
                     instance_type, prior_death);
VELMOR_RECORD_FIELDS(to_scheduler::RegisterClient, client);
VELMOR_RECORD_FIELDS(to_scheduler::ClientReleasesKeys, keys, client);
VELMOR_RECORD_FIELDS(to_scheduler::CloseWorker, worker, reason);
VELMOR_RECORD_FIELDS(to_scheduler::QueryTaskState, key, query_id);
VELMOR_RECORD_FIELDS(to_scheduler::QueryAllTaskStates, query_id);
VELMOR_RECORD_FIELDS(to_scheduler::QueryDumpState, query_id);
VELMOR_RECORD_FIELDS(to_scheduler::QuerySchedulerState, query_id, keys, include_tasks, include_workers);
VELMOR_RECORD_FIELDS(to_scheduler::PeerDisconnected, peer_id, reason);
VELMOR_RECORD_FIELDS(to_scheduler::LogsResponse, query_id, worker, logs, total_in_buffer);
VELMOR_RECORD_FIELDS(to_scheduler::SpansResponse, query_id, worker, spans, total_in_buffer);
VELMOR_RECORD_FIELDS(to_scheduler::DataReceived, keys, from_worker, worker);
VELMOR_RECORD_FIELDS(to_scheduler::TransferFailed, keys, from_worker, to_worker, reason);
VELMOR_RECORD_FIELDS(to_scheduler::Heartbeat, worker, metrics);
VELMOR_RECORD_FIELDS(to_scheduler::ClientTelemetry, client, spans, events, metrics);

// Messages for the scheduler, from workers and clients; 26 variants.
using SchedulerMessageVariant = std::variant<
    to_scheduler::UpdateGraph,
    to_scheduler::SubmitExpression,
    to_scheduler::ScatterData,
    to_scheduler::Restart,
    to_scheduler::StateCleared,
    to_scheduler::TaskFinished,
    to_scheduler::TasksFinished,
    to_scheduler::ClientDesires,
    to_scheduler::DataForClient,
    to_scheduler::DataForClients,
    to_scheduler::TaskErred,
    to_scheduler::RegisterWorker,
    to_scheduler::RegisterClient,
    to_scheduler::ClientReleasesKeys,
    to_scheduler::CloseWorker,
    to_scheduler::QueryTaskState,
    to_scheduler::QueryAllTaskStates,
    to_scheduler::QueryDumpState,
    to_scheduler::QuerySchedulerState,
    to_scheduler::PeerDisconnected,
    to_scheduler::LogsResponse,
    to_scheduler::SpansResponse,
    to_scheduler::DataReceived,
    to_scheduler::TransferFailed,
    to_scheduler::Heartbeat,
    to_scheduler::ClientTelemetry>;

struct SchedulerMessage : SchedulerMessageVariant {
  using Variant = SchedulerMessageVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  SchedulerMessage();
  SchedulerMessage(const SchedulerMessage&);
  SchedulerMessage(SchedulerMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  SchedulerMessage& operator=(const SchedulerMessage&);
  SchedulerMessage& operator=(SchedulerMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~SchedulerMessage();

  using UpdateGraph = to_scheduler::UpdateGraph;
  using SubmitExpression = to_scheduler::SubmitExpression;
  using ScatterData = to_scheduler::ScatterData;
  using Restart = to_scheduler::Restart;
  using StateCleared = to_scheduler::StateCleared;
  using TaskFinished = to_scheduler::TaskFinished;
  using TasksFinished = to_scheduler::TasksFinished;
  using ClientDesires = to_scheduler::ClientDesires;
  using DataForClient = to_scheduler::DataForClient;
  using DataForClients = to_scheduler::DataForClients;
  using TaskErred = to_scheduler::TaskErred;
  using RegisterWorker = to_scheduler::RegisterWorker;
  using RegisterClient = to_scheduler::RegisterClient;
  using ClientReleasesKeys = to_scheduler::ClientReleasesKeys;
  using CloseWorker = to_scheduler::CloseWorker;
  using QueryTaskState = to_scheduler::QueryTaskState;
  using QueryAllTaskStates = to_scheduler::QueryAllTaskStates;
  using QueryDumpState = to_scheduler::QueryDumpState;
  using QuerySchedulerState = to_scheduler::QuerySchedulerState;
  using PeerDisconnected = to_scheduler::PeerDisconnected;
  using LogsResponse = to_scheduler::LogsResponse;
  using SpansResponse = to_scheduler::SpansResponse;
  using DataReceived = to_scheduler::DataReceived;
  using TransferFailed = to_scheduler::TransferFailed;
  using Heartbeat = to_scheduler::Heartbeat;
  using ClientTelemetry = to_scheduler::ClientTelemetry;

  // The variant's name, such as "UpdateGraph".
  std::string_view name() const noexcept;

  friend bool operator==(const SchedulerMessage& a, const SchedulerMessage& b);
};

std::string debug_text(const SchedulerMessage& r);
void debug_append(std::string& out, const SchedulerMessage& r);

}  // namespace velmor_core
