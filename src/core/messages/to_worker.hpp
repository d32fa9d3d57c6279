// Messages for a worker (one family of core/messages.hpp, which has the envelope).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/messages/common.hpp"

namespace velmor_core {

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

std::string debug_text(const WorkerMessage& r);
void debug_append(std::string& out, const WorkerMessage& r);

}  // namespace velmor_core
