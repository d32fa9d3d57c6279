// One message of every variant, each field set to a value other than its default.
#pragma once

#include <string>
#include <vector>

#include "core/messages.hpp"

namespace velmor_test {

using namespace velmor_core;

inline TaskKey K(const char* s) { return TaskKey(s); }
// Order and duplicates are kept as given, which matters because key lists are compared and
// fingerprinted in order.
inline std::vector<TaskKey> Keys(std::initializer_list<const char*> ks) {
  std::vector<TaskKey> v;
  for (auto* k : ks) v.emplace_back(k);
  return v;
}
// Copies the characters as raw bytes with no terminator, so "b" becomes the single byte 98.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Sets the header and the buffers, one Bytes per string; the other members of SerializedValue stay
// at their defaults and print as empty lists in the debug form.
inline SerializedValue Value(std::string_view header, std::initializer_list<std::string_view> bufs) {
  SerializedValue v;
  v.header = B(header);
  for (auto b : bufs) v.buffers.push_back(B(b));
  return v;
}
inline RunSpec Blob(std::string_view s) { return RunSpec::blob(B(s)); }
// The span id follows from the trace id, so Trace(1) is trace 1, span 2. Even Trace(0) differs
// from a default context, as its span id is 1.
inline TraceContext Trace(uint64_t t) { return TraceContext{t, t + 1}; }

// The numbers here are part of other tests: the heartbeat, reset, merge and JSON tests compare
// against them literally, so a changed value has to be changed there too. The fractions are exact
// in binary, which lets those tests use plain equality. exec_call_ns, device_read_bandwidth and
// allocator_releasable_top_bytes are left alone; the reset test sets them itself.
inline WorkerMetrics rich_metrics() {
  WorkerMetrics m;
  m.timestamp_ns = 11;
  m.cpu_percent = 12.5;
  m.memory_bytes = 13;
  m.managed_memory_bytes = 14;
  m.data_count = 15;
  m.gil_wait_pct = 0.25;
  m.send_bandwidth = 1e9;
  m.spilled_bytes = 77;
  m.paused = true;
  m.active_io = true;
  m.admission_deferrals = 9;
  m.cgroup_memory_max = 1 << 30;
  m.allocator_free_bytes = 5;
  m.clear_generation = 3;
  m.error_log_count = 4;
  m.decompress_ns = 99;
  TransferPrefixMetrics t;
  t.send_msgs = 0.5;
  t.send_keys = 2;
  t.recv_deserialize_ns = 8;
  t.codecs.logical = {1, 2, 3, 4, 5};
  // Index 4 is the last of the five slots in each codec array.
  t.codecs.count[4] = 6;
  // Each entry pairs a name with its figures, so readers take the record from .second. The same
  // record t is used in all four transfer lists.
  m.transfer_prefixes = {{"inc", t}};
  // Two rows, the second with all-default figures. The reset test relies on there being two when
  // it checks that the list's capacity is kept.
  m.transfer_source_prefixes = {{"inc", "add", t}, {"x", "y", TransferPrefixMetrics{}}};
  m.transfer_groups = {{"g", t}};
  m.transfer_source_groups = {{"g", "h", t}};
  SpillPrefixMetrics s;
  s.spill_keys = 1;
  s.unspill_deserialize_ns = 2;
  s.codecs.wire[2] = 3;
  m.spill_prefixes = {{"inc", s}};
  return m;
}

inline spans::SpanEventWire rich_span() {
  spans::SpanEventWire s;
  s.trace_id = 1;
  s.span_id = 2;
  s.parent_span_id = 3;
  s.name = "client.gather";
  s.start_ns = 4;
  s.end_ns = 5;
  s.count = 6;
  s.keys = {"k1", "k2"};
  s.metadata = {{"a", "b"}};
  return s;
}

// Filled by position, as is the worker row below. A field added or moved in the struct shifts
// every later value, and neighbours of the same type would still compile.
inline TaskStateInfo rich_task_row() {
  return TaskStateInfo{K("t"), "Processing", Keys({"c1"}), Keys({"w1", "w2"}), Keys({"u"}),
                       Keys({"d"}), Keys({"e", "f"}), K("w1"), 100, 200};
}

inline WorkerStateInfo rich_worker_row() {
  return WorkerStateInfo{K("tcp://w1"), Keys({"p"}), Keys({"h1", "h2"}), 4, 55.5, 1000, 500, 3, 2, 64, 1, 0.75};
}

// One entry per message type, 26 in all. The naming test looks samples up by position in the
// combined list, so inserting, removing or moving an entry here means adjusting the indexes there.
inline std::vector<SchedulerMessage> scheduler_samples() {
  using S = SchedulerMessage;
  TaskSpec task{K("inc-1"), Blob("fn+args"), Keys({"a", "b"}), Priority{-3, 7}, 128, 2, Keys({"w1"}), Trace(9)};
  // The bare counterpart to task: empty blob, no dependencies, and nullopt where task has a list
  // of workers, so that UpdateGraph carries both the present and the absent form of the optional
  // field.
  TaskSpec plain{K("x"), Blob(""), {}, Priority{1, 0}, 0, 0, std::nullopt, Trace(0)};
  // Used twice in TasksFinished, so the batch has more than one element and its elements are
  // equal.
  TaskFinishedSpec fin{K("k"), 42, Trace(5), 77, {Startstop{StartstopAction::Erred, 1, 2}}, Keys({"r"})};
  return {
      S::UpdateGraph{{task, plain}, Keys({"inc-1"}), K("client-1"), K("grp"), K("meta"), K("gen")},
      S::SubmitExpression{SharedBytes(B("expr")), OutputKeyFingerprint{2, 0xdeadbeef}, 17, K("client-1")},
      S::ScatterData{{ScatterDataSpec{K("s"), Value("hdr", {"buf"}), 3}}, K("client-2"), Keys({"w1", "w2"})},
      S::Restart{K("client-1"), 5},
      S::StateCleared{K("w1"), 6, 7},
      S::TaskFinished{K("k"), K("w1"), -1, Trace(3), 8, {Startstop{StartstopAction::Transfer, 10, 20}},
                      Keys({"rel"})},
      S::TasksFinished{K("w1"), {fin, fin}},
      S::ClientDesires{Keys({"a"}), K("client-3")},
      S::DataForClient{K("k"), Value("h", {"b1", "b2"}), K("client-1")},
      S::DataForClients{{DataForClientSpec{K("k"), Value("h", {}), K("c"), Trace(2)}}},
      S::TaskErred{K("k"), K("w1"), B("pickled"), "Traceback (most recent call last):\n"},
      S::RegisterWorker{K("tcp://127.0.0.1:1"), 4, 1 << 20, 1 << 19, "m5.large", "{\"dump\":1}"},
      S::RegisterClient{K("client-9")},
      S::ClientReleasesKeys{Keys({"a", "b"}), K("client-1")},
      S::CloseWorker{K("w1"), "too slow"},
      S::QueryTaskState{K("k"), 8},
      S::QueryAllTaskStates{9},
      S::QueryDumpState{10},
      S::QuerySchedulerState{11, Keys({"k"}), true, false},
      S::PeerDisconnected{"client-1", "connection reset"},
      S::LogsResponse{12, K("w1"),
                      {logs::LogEntry{1, logs::LogLevel::Warn, "velmor", "hot", logs::LogSource::worker("w1")},
                       logs::LogEntry{2, logs::LogLevel::Error, "dev", "", logs::LogSource::scheduler()}},
                      5},
      S::SpansResponse{13, K("w1"), {rich_span()}, 14},
      S::DataReceived{Keys({"a"}), K("client:client-1"), K("w2")},
      S::TransferFailed{Keys({"a", "b"}), K("w1"), K("w2"), "data not found on source worker"},
      S::Heartbeat{K("w1"), rich_metrics()},
      S::ClientTelemetry{K("client-1"),
                         {rich_span()},
                         {ClientEventWire{"submit", K("k"), {{"n", "1"}}}, ClientEventWire{"bare", std::nullopt, {}}},
                         {ClientMetricsPoint{1, 2.5, 3}}},
  };
}

// Eleven entries, which follow the scheduler's 26 in the combined list and so take positions 26 to
// 36.
inline std::vector<WorkerMessage> worker_samples() {
  using W = WorkerMessage;
  // Copies of a SharedKeyList share one block, so the two specs in ComputeTasks refer to the same
  // dependency list in memory.
  ComputeTaskSpec spec{K("t"), Priority{2, -1}, Blob("payload"), SharedKeyList(Keys({"d1", "d2"})), Trace(4),
                       Keys({"d1"}), 64};
  spans::SpanFilter filter{"worker.", 10, "k", 1, 2, 3, 4};
  return {
      W::ComputeTask{K("t"), Priority{5, 6}, Blob("blob"), SharedKeyList(Keys({"d"})), Trace(1), Keys({"d"}), 9},
      W::ComputeTasks{{spec, spec}},
      W::CancelCompute{K("t")},
      W::FreeKeys{Keys({"a", "b"})},
      W::GetData{Keys({"a"}), K("client-1")},
      W::Close{"bye"},
      W::ClearState{3},
      W::SendData{Keys({"a", "b", "c"}), Keys({"inc"}), Keys({"g1"}), Keys({"g2"}), K("w2"), 4},
      W::ReceiveData{{KeyedValue{K("a"), Value("h", {"data"}), 4}}, Keys({"inc"}), Keys({"g"}), Keys({"s"}),
                     K("w1"), 100, 200, 5},
      W::QueryLogs{6, 3, "velmor", 1000, 50},
      W::QuerySpans{7, filter},
  };
}

// Nine entries, at positions 37 to 45 of the combined list. They include edge shapes:
// ClusterRestarted has no fields at all, and the second task result has an empty header and an
// empty last buffer.
inline std::vector<ClientMessage> client_samples() {
  using C = ClientMessage;
  return {
      C::KeyInMemory{K("k")},
      C::KeysInMemory{Keys({"a", "b"})},
      C::TaskErred{K("k"), B("exc")},
      C::TaskResult{K("k"), Value("h", {"b"})},
      C::TaskResults{{KeyValue{K("a"), Value("x", {})}, KeyValue{K("b"), Value("", {"y", ""})}}},
      C::SubmissionIngested{1},
      C::RestartComplete{2},
      C::ClusterRestarted{},
      C::SubmissionFailed{3, B("no"), true},
  };
}

// Four entries, closing the combined list at positions 46 to 49. The optional state is set in the
// TaskState sample; its absent form is covered by the debug form test.
inline std::vector<SchedulerQueryResponse> query_samples() {
  using Q = SchedulerQueryResponse;
  return {
      Q::TaskState{1, K("k"), "Memory"},
      Q::AllTaskStates{2, {KeyState{K("a"), "Waiting"}, KeyState{K("b"), "Erred"}}},
      Q::DumpState{3, "=== Scheduler State ===\n"},
      Q::SchedulerState{4, SchedulerStateInfo{{rich_task_row()}, {rich_worker_row()}, 1, 4, 1000}},
  };
}

// Every variant of every family, wrapped in its envelope.
inline std::vector<Message> all_samples() {
  // The order of the four loops fixes the positions that tests use: scheduler, worker, client,
  // then query responses, 50 in all. Each helper returns a fresh vector that lives until its loop
  // ends, so moving the messages out of it disturbs no other caller.
  std::vector<Message> out;
  for (auto& m : scheduler_samples()) out.push_back(Message::to_scheduler(std::move(m)));
  for (auto& m : worker_samples()) out.push_back(Message::to_worker(K("tcp://w"), std::move(m)));
  for (auto& m : client_samples()) out.push_back(Message::to_client(K("client-1"), std::move(m)));
  for (auto& m : query_samples()) out.push_back(Message::query_response(std::move(m)));
  return out;
}

}  // namespace velmor_test
