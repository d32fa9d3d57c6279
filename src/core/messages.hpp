// The closed set of wire messages. `Message` is the envelope; its four families hold
// one record per variant, in declared order (the order is the variant index on the wire
// and is never changed; variants are only ever added at the end). Each variant record
// is also reachable by its family, as in `SchedulerMessage::UpdateGraph`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/field_list.hpp"
#include "core/logs.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/spans.hpp"
#include "core/types.hpp"

namespace velmor_core {

// Element types of ReceiveData, TaskResults and AllTaskStates.
using KeyedValue = std::tuple<TaskKey, SerializedValue, int64_t>;
using KeyValue = std::pair<TaskKey, SerializedValue>;
using KeyState = std::pair<TaskKey, std::string>;

// Records of the log and span modules, in their wire order.
VELMOR_RECORD_FIELDS(logs::LogEntry, timestamp_ns, level, target, message, source);
VELMOR_RECORD_FIELDS(spans::SpanEventWire, trace_id, span_id, parent_span_id, name, start_ns, end_ns, count, keys,
                     metadata);
VELMOR_RECORD_FIELDS(spans::SpanFilter, name_prefix, min_duration_ns, task_key, start_ns, end_ns, limit,
                     min_span_id);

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

namespace to_worker {
// Run one task (the fields of ComputeTaskSpec).
struct ComputeTask {
  TaskKey key;
  Priority priority;
  RunSpec run_spec;
  SharedKeyList dependencies;
  TraceContext trace_ctx;
  std::vector<TaskKey> release_on_complete;
  int64_t expected_nbytes = 0;

  friend bool operator==(const ComputeTask&, const ComputeTask&) = default;
};

// Several assignments in one message, handled in order.
struct ComputeTasks {
  std::vector<ComputeTaskSpec> tasks;

  friend bool operator==(const ComputeTasks&, const ComputeTasks&) = default;
};

struct CancelCompute {
  TaskKey key;

  friend bool operator==(const CancelCompute&, const CancelCompute&) = default;
};

struct FreeKeys {
  std::vector<TaskKey> keys;

  friend bool operator==(const FreeKeys&, const FreeKeys&) = default;
};

// Deliver values for a client, through the scheduler.
struct GetData {
  std::vector<TaskKey> keys;
  TaskKey for_client;

  friend bool operator==(const GetData&, const GetData&) = default;
};

struct Close {
  std::string reason;

  friend bool operator==(const Close&, const Close&) = default;
};

struct ClearState {
  uint64_t metrics_epoch = 0;

  friend bool operator==(const ClearState&, const ClearState&) = default;
};

// The name lists run parallel to `keys` and may be shorter.
struct SendData {
  std::vector<TaskKey> keys;
  std::vector<TaskKey> consumer_prefixes;
  std::vector<TaskKey> consumer_groups;
  std::vector<TaskKey> source_groups;
  TaskKey to_worker;
  uint64_t metrics_epoch = 0;

  friend bool operator==(const SendData&, const SendData&) = default;
};

// Values for the receiving worker: (key, value, size in bytes).
struct ReceiveData {
  std::vector<KeyedValue> keys;
  std::vector<TaskKey> consumer_prefixes;
  std::vector<TaskKey> consumer_groups;
  std::vector<TaskKey> source_groups;
  TaskKey from_worker;
  uint64_t send_start_ns = 0;
  uint64_t write_start_ns = 0;
  uint64_t metrics_epoch = 0;

  friend bool operator==(const ReceiveData&, const ReceiveData&) = default;
};

// `min_level` is a bare level number, not validated.
struct QueryLogs {
  uint64_t query_id = 0;
  std::optional<uint8_t> min_level;
  std::optional<std::string> target_contains;
  std::optional<uint64_t> since_ns;
  uint64_t limit = 0;

  friend bool operator==(const QueryLogs&, const QueryLogs&) = default;
};

struct QuerySpans {
  uint64_t query_id = 0;
  spans::SpanFilter filter;

  friend bool operator==(const QuerySpans&, const QuerySpans&) = default;
};

}  // namespace to_worker

VELMOR_RECORD_FIELDS(to_worker::ComputeTask, key, priority, run_spec, dependencies, trace_ctx,
                     release_on_complete, expected_nbytes);
VELMOR_RECORD_FIELDS(to_worker::ComputeTasks, tasks);
VELMOR_RECORD_FIELDS(to_worker::CancelCompute, key);
VELMOR_RECORD_FIELDS(to_worker::FreeKeys, keys);
VELMOR_RECORD_FIELDS(to_worker::GetData, keys, for_client);
VELMOR_RECORD_FIELDS(to_worker::Close, reason);
VELMOR_RECORD_FIELDS(to_worker::ClearState, metrics_epoch);
VELMOR_RECORD_FIELDS(to_worker::SendData, keys, consumer_prefixes, consumer_groups, source_groups, to_worker,
                     metrics_epoch);
VELMOR_RECORD_FIELDS(to_worker::ReceiveData, keys, consumer_prefixes, consumer_groups, source_groups,
                     from_worker, send_start_ns, write_start_ns, metrics_epoch);
VELMOR_RECORD_FIELDS(to_worker::QueryLogs, query_id, min_level, target_contains, since_ns, limit);
VELMOR_RECORD_FIELDS(to_worker::QuerySpans, query_id, filter);

namespace to_client {
struct KeyInMemory {
  TaskKey key;

  friend bool operator==(const KeyInMemory&, const KeyInMemory&) = default;
};

struct KeysInMemory {
  std::vector<TaskKey> keys;

  friend bool operator==(const KeysInMemory&, const KeysInMemory&) = default;
};

// A pickled exception, or the UTF-8 text of a scheduler rejection.
struct TaskErred {
  TaskKey key;
  Bytes exception;

  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};

struct TaskResult {
  TaskKey key;
  SerializedValue value;

  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

struct TaskResults {
  std::vector<KeyValue> results;

  friend bool operator==(const TaskResults&, const TaskResults&) = default;
};

struct SubmissionIngested {
  uint64_t submission_id = 0;

  friend bool operator==(const SubmissionIngested&, const SubmissionIngested&) = default;
};

struct RestartComplete {
  uint64_t request_id = 0;

  friend bool operator==(const RestartComplete&, const RestartComplete&) = default;
};

struct ClusterRestarted {
  friend bool operator==(const ClusterRestarted&, const ClusterRestarted&) = default;
};

// `exception` is UTF-8 text; `fallback`: the client may submit the graph itself.
struct SubmissionFailed {
  uint64_t submission_id = 0;
  Bytes exception;
  bool fallback = false;

  friend bool operator==(const SubmissionFailed&, const SubmissionFailed&) = default;
};

}  // namespace to_client

VELMOR_RECORD_FIELDS(to_client::KeyInMemory, key);
VELMOR_RECORD_FIELDS(to_client::KeysInMemory, keys);
VELMOR_RECORD_FIELDS(to_client::TaskErred, key, exception);
VELMOR_RECORD_FIELDS(to_client::TaskResult, key, value);
VELMOR_RECORD_FIELDS(to_client::TaskResults, results);
VELMOR_RECORD_FIELDS(to_client::SubmissionIngested, submission_id);
VELMOR_RECORD_FIELDS(to_client::RestartComplete, request_id);
VELMOR_RECORD_FIELDS(to_client::ClusterRestarted);
VELMOR_RECORD_FIELDS(to_client::SubmissionFailed, submission_id, exception, fallback);

namespace query_response {
// `state` is absent when no task has the key.
struct TaskState {
  uint64_t query_id = 0;
  TaskKey key;
  std::optional<std::string> state;

  friend bool operator==(const TaskState&, const TaskState&) = default;
};

struct AllTaskStates {
  uint64_t query_id = 0;
  std::vector<KeyState> states;

  friend bool operator==(const AllTaskStates&, const AllTaskStates&) = default;
};

struct DumpState {
  uint64_t query_id = 0;
  std::string dump;

  friend bool operator==(const DumpState&, const DumpState&) = default;
};

struct SchedulerState {
  uint64_t query_id = 0;
  SchedulerStateInfo state;

  friend bool operator==(const SchedulerState&, const SchedulerState&) = default;
};

}  // namespace query_response

VELMOR_RECORD_FIELDS(query_response::TaskState, query_id, key, state);
VELMOR_RECORD_FIELDS(query_response::AllTaskStates, query_id, states);
VELMOR_RECORD_FIELDS(query_response::DumpState, query_id, dump);
VELMOR_RECORD_FIELDS(query_response::SchedulerState, query_id, state);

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

// Messages for a worker, from the scheduler (ReceiveData also from another worker).
using WorkerMessageVariant = std::variant<
    to_worker::ComputeTask,
    to_worker::ComputeTasks,
    to_worker::CancelCompute,
    to_worker::FreeKeys,
    to_worker::GetData,
    to_worker::Close,
    to_worker::ClearState,
    to_worker::SendData,
    to_worker::ReceiveData,
    to_worker::QueryLogs,
    to_worker::QuerySpans>;

struct WorkerMessage : WorkerMessageVariant {
  using Variant = WorkerMessageVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  WorkerMessage();
  WorkerMessage(const WorkerMessage&);
  WorkerMessage(WorkerMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  WorkerMessage& operator=(const WorkerMessage&);
  WorkerMessage& operator=(WorkerMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~WorkerMessage();

  using ComputeTask = to_worker::ComputeTask;
  using ComputeTasks = to_worker::ComputeTasks;
  using CancelCompute = to_worker::CancelCompute;
  using FreeKeys = to_worker::FreeKeys;
  using GetData = to_worker::GetData;
  using Close = to_worker::Close;
  using ClearState = to_worker::ClearState;
  using SendData = to_worker::SendData;
  using ReceiveData = to_worker::ReceiveData;
  using QueryLogs = to_worker::QueryLogs;
  using QuerySpans = to_worker::QuerySpans;

  // The variant's name, such as "ComputeTask".
  std::string_view name() const noexcept;

  friend bool operator==(const WorkerMessage& a, const WorkerMessage& b);
};

// Messages for a client, from the scheduler.
using ClientMessageVariant = std::variant<
    to_client::KeyInMemory,
    to_client::KeysInMemory,
    to_client::TaskErred,
    to_client::TaskResult,
    to_client::TaskResults,
    to_client::SubmissionIngested,
    to_client::RestartComplete,
    to_client::ClusterRestarted,
    to_client::SubmissionFailed>;

struct ClientMessage : ClientMessageVariant {
  using Variant = ClientMessageVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  ClientMessage();
  ClientMessage(const ClientMessage&);
  ClientMessage(ClientMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  ClientMessage& operator=(const ClientMessage&);
  ClientMessage& operator=(ClientMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~ClientMessage();

  using KeyInMemory = to_client::KeyInMemory;
  using KeysInMemory = to_client::KeysInMemory;
  using TaskErred = to_client::TaskErred;
  using TaskResult = to_client::TaskResult;
  using TaskResults = to_client::TaskResults;
  using SubmissionIngested = to_client::SubmissionIngested;
  using RestartComplete = to_client::RestartComplete;
  using ClusterRestarted = to_client::ClusterRestarted;
  using SubmissionFailed = to_client::SubmissionFailed;

  // The variant's name, such as "KeyInMemory".
  std::string_view name() const noexcept;

  friend bool operator==(const ClientMessage& a, const ClientMessage& b);
};

// The scheduler's answers to a client's state queries.
using SchedulerQueryResponseVariant = std::variant<
    query_response::TaskState,
    query_response::AllTaskStates,
    query_response::DumpState,
    query_response::SchedulerState>;

struct SchedulerQueryResponse : SchedulerQueryResponseVariant {
  using Variant = SchedulerQueryResponseVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  SchedulerQueryResponse();
  SchedulerQueryResponse(const SchedulerQueryResponse&);
  SchedulerQueryResponse(SchedulerQueryResponse&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  SchedulerQueryResponse& operator=(const SchedulerQueryResponse&);
  SchedulerQueryResponse& operator=(SchedulerQueryResponse&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~SchedulerQueryResponse();

  using TaskState = query_response::TaskState;
  using AllTaskStates = query_response::AllTaskStates;
  using DumpState = query_response::DumpState;
  using SchedulerState = query_response::SchedulerState;

  // The variant's name, such as "TaskState".
  std::string_view name() const noexcept;

  friend bool operator==(const SchedulerQueryResponse& a, const SchedulerQueryResponse& b);
};

namespace envelope {

struct ToScheduler {
  SchedulerMessage msg;
  friend bool operator==(const ToScheduler&, const ToScheduler&) = default;
};

// For the worker whose address is `worker`.
struct ToWorker {
  TaskKey worker;
  WorkerMessage msg;
  friend bool operator==(const ToWorker&, const ToWorker&) = default;
};

// For the client whose identity is `client`.
struct ToClient {
  TaskKey client;
  ClientMessage msg;
  friend bool operator==(const ToClient&, const ToClient&) = default;
};

struct QueryResponse {
  SchedulerQueryResponse msg;
  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

}  // namespace envelope

VELMOR_RECORD_FIELDS(envelope::ToScheduler, msg);
VELMOR_RECORD_FIELDS(envelope::ToWorker, worker, msg);
VELMOR_RECORD_FIELDS(envelope::ToClient, client, msg);
VELMOR_RECORD_FIELDS(envelope::QueryResponse, msg);

// Every exchange between scheduler, workers and clients is one Message.
using MessageVariant = std::variant<
    envelope::ToScheduler,
    envelope::ToWorker,
    envelope::ToClient,
    envelope::QueryResponse>;

struct Message : MessageVariant {
  using Variant = MessageVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  Message();
  Message(const Message&);
  Message(Message&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  Message& operator=(const Message&);
  Message& operator=(Message&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~Message();

  using ToScheduler = envelope::ToScheduler;
  using ToWorker = envelope::ToWorker;
  using ToClient = envelope::ToClient;
  using QueryResponse = envelope::QueryResponse;

  static Message to_scheduler(SchedulerMessage msg);
  static Message to_worker(TaskKey worker, WorkerMessage msg);
  static Message to_client(TaskKey client, ClientMessage msg);
  static Message query_response(SchedulerQueryResponse msg);

  // "ToScheduler", "ToWorker", "ToClient" or "QueryResponse".
  std::string_view name() const noexcept;

  friend bool operator==(const Message& a, const Message& b);
};

// Debug forms for log lines: the variant's name and its fields as name-value pairs in
// declared order (ToScheduler and QueryResponse print as a one-element tuple).
std::string debug_text(const Message& r);
void debug_append(std::string& out, const Message& r);
std::string debug_text(const SchedulerMessage& r);
void debug_append(std::string& out, const SchedulerMessage& r);
std::string debug_text(const WorkerMessage& r);
void debug_append(std::string& out, const WorkerMessage& r);
std::string debug_text(const ClientMessage& r);
void debug_append(std::string& out, const ClientMessage& r);
std::string debug_text(const SchedulerQueryResponse& r);
void debug_append(std::string& out, const SchedulerQueryResponse& r);
std::ostream& operator<<(std::ostream& os, const Message& m);

}  // namespace velmor_core
