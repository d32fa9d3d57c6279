/*
 * Checks the message types on the properties that other code builds on: key fingerprints, debug
 * text, field order, copying, merging and resetting of metrics, and JSON output. The shared
 * samples feed the checks that run over every variant, while hand-written values give exact
 * expected texts. Field order is compared with the memory layout of each struct, because the field
 * lists also define the wire order. The metric tests lean on the particular numbers in the sample
 * heartbeat, so the two have to change together.
 */
#include "core/messages.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/message_samples.hpp"

using namespace velmor_core;
using namespace velmor_test;

namespace messages_test {

// A second, independent computation of the digest to compare with. It xors before it multiplies
// (the FNV-1a order), and swapping the two gives other results. Unsigned arithmetic wraps modulo
// 2^64, which the hash depends on.
uint64_t fnv_bytes(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

TEST(OutputKeyFingerprint, CountsAndHashesLengthThenText) {
  // No keys means no bytes hashed, so the digest is the unchanged starting value and the count is
  // 0.
  EXPECT_EQ(output_key_fingerprint(std::span<const TaskKey>()), (OutputKeyFingerprint{0, 0xcbf29ce484222325ull}));
  auto a = Keys({"a"});
  // Each key contributes its length as eight bytes, lowest first, and then its text: "a" is 1,
  // seven zeros, 0x61.
  EXPECT_EQ(output_key_fingerprint(a), (OutputKeyFingerprint{1, fnv_bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x61})}));

  auto ab = output_key_fingerprint(Keys({"ab"}));
  auto a_b = output_key_fingerprint(Keys({"a", "b"}));
  EXPECT_EQ(ab.count, 1u);
  EXPECT_EQ(a_b.count, 2u);
  // Both lists hold the same letters; the lengths hashed ahead of each text keep {"ab"} and {"a",
  // "b"} apart. The next check shows that order counts as well.
  EXPECT_NE(ab.digest, a_b.digest);
  EXPECT_NE(output_key_fingerprint(Keys({"b", "a"})).digest, a_b.digest);

  // Views and TaskKeys with the same text must agree, so a fingerprint does not depend on which of
  // the two forms the caller holds.
  std::vector<std::string_view> views = {"('x', 0)", "y"};
  EXPECT_EQ(output_key_fingerprint(views), output_key_fingerprint(Keys({"('x', 0)", "y"})));
}

TEST(MessageDebugForm, NamesVariantsAndFieldsInOrder) {
  // The expected texts are raw strings, so a backslash in them is a real character of the output:
  // the key k"q prints as k\"q and a newline as \n. Optionals print as Some(...) or None, and
  // bytes as numbers, so the header "h" reads [104]. A SharedKeyList prints like an ordinary list,
  // and a KeyValue as a pair in parentheses without field names.
  struct Case {
    Message msg;
    std::string text;
  } cases[] = {
      {Message::to_scheduler(SchedulerMessage::RegisterClient{K("c1")}), R"(ToScheduler(RegisterClient { client: "c1" }))"},
      {Message::to_client(K("c"), ClientMessage::ClusterRestarted{}), R"(ToClient { client: "c", msg: ClusterRestarted })"},
      {Message::to_worker(K("w"), WorkerMessage::QueryLogs{5, 2, std::nullopt, 7, 10}),
       R"(ToWorker { worker: "w", msg: QueryLogs { query_id: 5, min_level: Some(2), target_contains: None, since_ns: Some(7), limit: 10 } })"},
      {Message::query_response(SchedulerQueryResponse::TaskState{1, K("k\"q"), std::nullopt}),
       R"(QueryResponse(TaskState { query_id: 1, key: "k\"q", state: None }))"},
      {Message::to_scheduler(SchedulerMessage::LogsResponse{
           3, K("w"), {logs::LogEntry{1, logs::LogLevel::Warn, "t", "m\n", logs::LogSource::worker("w")}}, 9}),
       R"(ToScheduler(LogsResponse { query_id: 3, worker: "w", logs: [LogEntry { timestamp_ns: 1, level: Warn, target: "t", message: "m\n", source: Worker { address: "w" } }], total_in_buffer: 9 }))"},
      {Message::to_scheduler(SchedulerMessage::TaskFinished{K("k"), K("w"), -4, Trace(1), 2,
                                                            {Startstop{StartstopAction::Transfer, 3, 4}}, {}}),
       R"(ToScheduler(TaskFinished { key: "k", worker: "w", nbytes: -4, trace_ctx: TraceContext { trace_id: 1, span_id: 2 }, thread_id: 2, startstops: [Startstop { action: Transfer, start_ns: 3, stop_ns: 4 }], released_keys: [] }))"},
      {Message::to_client(K("c"), ClientMessage::TaskResults{{KeyValue{K("a"), Value("h", {"b"})}}}),
       R"(ToClient { client: "c", msg: TaskResults { results: [("a", SerializedValue { header: [104], buffers: [[98]], zero_copy_buffers: [], buffer_itemsizes: [] })] } })"},
      {Message::to_worker(K("w"), WorkerMessage::ComputeTask{K("t"), Priority{1, -2}, Blob("\x01"),
                                                             SharedKeyList(Keys({"d"})), {}, {}, 0}),
       R"(ToWorker { worker: "w", msg: ComputeTask { key: "t", priority: (1, -2), run_spec: Blob([1]), dependencies: ["d"], trace_ctx: TraceContext { trace_id: 0, span_id: 0 }, release_on_complete: [], expected_nbytes: 0 } })"},
  };
  for (auto& c : cases) EXPECT_EQ(debug_text(c.msg), c.text);

  ClientMetricsPoint p{1, 2.0, 3};
  // The whole number 2.0 keeps its fraction, which tells a floating-point field from an integer
  // one in the text.
  EXPECT_EQ(debug_text(p), "ClientMetricsPoint { timestamp_ns: 1, cpu_percent: 2.0, memory_bytes: 3 }");
  std::vector<ClientMetricsPoint> points{p};
  EXPECT_EQ(velmor_base::debug_string(points), "[" + debug_text(p) + "]");
}

TEST(MessageDebugForm, EveryVariantNamesItself) {
  // These views are read after the loop, when the sample messages are gone, so name() has to
  // return text that is not stored in the message.
  std::vector<std::string_view> names;
  for (const auto& m : all_samples()) {
    std::string_view inner = std::visit(
        [](const auto& e) -> std::string_view {
          // Envelopes are told apart at compile time: if the wrapped msg has a name(), that inner
          // name is used and not the envelope's.
          if constexpr (requires { e.msg.name(); }) return e.msg.name();
          return "";
        },
        static_cast<const Message::Variant&>(m));
    auto text = debug_text(m);
    auto at = text.find(inner);
    ASSERT_NE(at, std::string::npos) << text;
    // The name must stand right where the envelope opens its payload. In
    // "ToScheduler(RegisterClient" it is found at 12 with the bracket at 11; the worker and client
    // envelopes put "msg: " before it, hence the look five characters back.
    EXPECT_TRUE(text.compare(at - 1, 1, "(") == 0 || text.compare(at - 5, 5, "msg: ") == 0) << text;
    names.push_back(inner);
  }
  EXPECT_EQ(names.front(), "UpdateGraph");
  // Positions come from the sizes of the sample lists: 26 scheduler messages at 0 to 25, 11 worker
  // at 26 to 36, 9 client at 37 to 45 and 4 query responses at 46 to 49. Checking the ends of each
  // group catches a sample added or lost.
  EXPECT_EQ(names[25], "ClientTelemetry");
  EXPECT_EQ(names[26], "ComputeTask");
  EXPECT_EQ(names[36], "QuerySpans");
  EXPECT_EQ(names[45], "SubmissionFailed");
  EXPECT_EQ(names[49], "SchedulerState");
  // Called on the envelope itself, name() gives the envelope's kind and not that of the message
  // inside.
  EXPECT_EQ(all_samples()[30].name(), "ToWorker");
}

// The field lists must follow the declaration order of their structs, so that the
// declared order is the wire order.
template <typename T>
void expect_declaration_order() {
  // Visits the fields of a default value in list order and requires each address to be higher than
  // the one before, since members declared later lie later in the object. Swapping two entries in
  // a field list makes the second address the lower one and fails. A struct with no fields passes.
  T v{};
  std::uintptr_t last = 0;
  bool ordered = true;
  RecordFields<T>::each(v, [&](std::string_view, const auto& f) {
    auto at = reinterpret_cast<std::uintptr_t>(&f);
    ordered = ordered && at > last;
    last = at;
    return true;
  });
  EXPECT_TRUE(ordered) << RecordFields<T>::kName;
}

// Expands to one check per alternative of the variant, using the index pack to name each type in
// turn.
template <typename V, std::size_t... I>
void expect_alternatives_ordered(std::index_sequence<I...>) {
  (expect_declaration_order<std::variant_alternative_t<I, V>>(), ...);
}

template <typename F>
void expect_family_ordered() {
  using V = typename F::Variant;
  expect_alternatives_ordered<V>(std::make_index_sequence<std::variant_size_v<V>>{});
}

TEST(FieldLists, FollowDeclarationOrder) {
  // The family checks cover each alternative of the variant, so a new message type is included by
  // itself. They do not go down into the structs that messages carry; those are listed one by one
  // below, and a new one needs its own line.
  expect_family_ordered<Message>();
  expect_family_ordered<SchedulerMessage>();
  expect_family_ordered<WorkerMessage>();
  expect_family_ordered<ClientMessage>();
  expect_family_ordered<SchedulerQueryResponse>();
  expect_declaration_order<TaskSpec>();
  expect_declaration_order<ComputeTaskSpec>();
  expect_declaration_order<TaskFinishedSpec>();
  expect_declaration_order<ScatterDataSpec>();
  expect_declaration_order<DataForClientSpec>();
  expect_declaration_order<OutputKeyFingerprint>();
  expect_declaration_order<ClientEventWire>();
  expect_declaration_order<TaskStateInfo>();
  expect_declaration_order<WorkerStateInfo>();
  expect_declaration_order<SchedulerStateInfo>();
  expect_declaration_order<CodecBuckets>();
  expect_declaration_order<TransferPrefixMetrics>();
  expect_declaration_order<SpillPrefixMetrics>();
  expect_declaration_order<WorkerMetrics>();
  expect_declaration_order<ClientMetricsPoint>();
  expect_declaration_order<Priority>();
  expect_declaration_order<TraceContext>();
  expect_declaration_order<Startstop>();
  expect_declaration_order<logs::LogEntry>();
  expect_declaration_order<spans::SpanEventWire>();
  expect_declaration_order<spans::SpanFilter>();
}

TEST(SharedKeyList, CopiesShareOneBlockAndCompareByContent) {
  SharedKeyList a(Keys({"x", "y"}));
  SharedKeyList b = a;
  EXPECT_TRUE(a.same_block(b));
  // Exactly two holders, a and b. The list c is built separately, so it equals a in content while
  // having a block of its own.
  EXPECT_EQ(a.use_count(), 2);
  SharedKeyList c(Keys({"x", "y"}));
  EXPECT_FALSE(a.same_block(c));
  EXPECT_EQ(a, c);
  // The same keys in another order make a different list.
  EXPECT_NE(a, SharedKeyList(Keys({"y", "x"})));
  EXPECT_TRUE(SharedKeyList().empty());
}

TEST(Heartbeat, CopiesItsMetricsDeeply) {
  SchedulerMessage::Heartbeat a{K("w"), rich_metrics()};
  // The metrics are reached through a pointer, so copying the message has to clone what it points
  // to. With a shared record, writing 99 through b would change a as well, and the two would still
  // compare equal.
  auto b = a;
  b.metrics->cpu_percent = 99;
  EXPECT_EQ(a.metrics->cpu_percent, 12.5);
  EXPECT_NE(a, b);
  auto c = std::move(b);
  EXPECT_EQ(c.metrics->cpu_percent, 99);
}

TEST(WorkerMetrics, ResetZeroesCumulativeFiguresOnly) {
  WorkerMetrics m = rich_metrics();
  // These three are zero in the sample, so without a value here their survival through the reset
  // could not be seen.
  m.exec_call_ns = 5;
  m.device_read_bandwidth = 6.5;
  m.allocator_releasable_top_bytes = 7;
  // Remembers where the list's storage is, to show afterwards that the reset empties the list but
  // keeps its allocation for reuse.
  auto* list_storage = m.transfer_prefixes.data();
  m.reset_cumulative();

  // Lists only what must survive. Whatever the sample sets and this leaves out, such as
  // data_count, spilled_bytes, decompress_ns, both flags and all the per-prefix and per-group
  // lists, has to be back at its default for the comparison to hold.
  WorkerMetrics expected;
  expected.timestamp_ns = 11;
  expected.cpu_percent = 12.5;
  expected.memory_bytes = 13;
  expected.gil_wait_pct = 0.25;
  expected.exec_call_ns = 5;
  expected.send_bandwidth = 1e9;
  expected.device_read_bandwidth = 6.5;
  expected.admission_deferrals = 9;
  expected.cgroup_memory_max = 1 << 30;
  expected.allocator_free_bytes = 5;
  expected.allocator_releasable_top_bytes = 7;
  expected.clear_generation = 3;
  expected.error_log_count = 4;
  EXPECT_EQ(m, expected) << debug_text(m);
  EXPECT_FALSE(m.paused);
  EXPECT_FALSE(m.active_io);
  EXPECT_EQ(m.transfer_prefixes.data(), list_storage);
  EXPECT_GE(m.transfer_source_prefixes.capacity(), 2u);
}

TEST(TransferPrefixMetrics, MergeAddsAndSaturates) {
  TransferPrefixMetrics a;
  a.send_msgs = 0.5;
  // Integer counters stop at the maximum instead of wrapping: adding 1 here leaves UINT64_MAX, and
  // so does UINT64_MAX - 1 plus 5 in the codec slot. The message counts are floating point and
  // simply add, 0.5 + 0.25 = 0.75.
  a.send_keys = UINT64_MAX;
  a.recv_deserialize_ns = 10;
  a.codecs.count[3] = UINT64_MAX - 1;
  TransferPrefixMetrics b;
  b.send_msgs = 0.25;
  b.recv_msgs = 1.5;
  b.send_keys = 1;
  b.recv_deserialize_ns = 5;
  b.codecs.count[3] = 5;
  b.codecs.wire[0] = 7;
  a.merge(b);
  EXPECT_EQ(a.send_msgs, 0.75);
  EXPECT_EQ(a.recv_msgs, 1.5);
  EXPECT_EQ(a.send_keys, UINT64_MAX);
  EXPECT_EQ(a.recv_deserialize_ns, 15u);
  EXPECT_EQ(a.codecs.count[3], UINT64_MAX);
  EXPECT_EQ(a.codecs.wire[0], 7u);

  // Takes a copy, because the metrics object returned by rich_metrics() is gone at the end of the
  // statement.
  TransferPrefixMetrics c = rich_metrics().transfer_prefixes[0].second;
  TransferPrefixMetrics doubled = c;
  // Merging a record into itself must double it, so send_keys goes from 2 to 4. This works only if
  // no field is changed before its value as the other operand has been read.
  doubled.merge(doubled);
  EXPECT_EQ(doubled.send_msgs, 2 * c.send_msgs);
  EXPECT_EQ(doubled.send_keys, 2 * c.send_keys);
  EXPECT_EQ(doubled.codecs.logical, (CodecCounters{2, 4, 6, 8, 10}));
}

// A report row with its own "prefix" member followed by the record's members, read back.
boost::json::object transfer_row(const TransferPrefixMetrics& m) {
  velmor_base::JsonWriter w;
  w.begin_object();
  w.key("prefix");
  w.string("inc");
  // Writes the members without braces of their own, so the caller opens and closes the object and
  // can put its own members first. Parsing the result also checks the commas between the two
  // parts, as malformed text makes parse throw.
  write_json_members(w, m);
  w.end_object();
  return boost::json::parse(w.str()).as_object();
}

TEST(MetricsJson, TransferMembersFollowTheRowsOwn) {
  boost::json::object row = transfer_row(TransferPrefixMetrics{});
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so the collected keys show the order in the
  // written text, with "prefix" first.
  for (const auto& kv : row) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "prefix", "send_msgs", "send_keys", "send_logical_bytes", "send_wire_bytes",
                      "send_serialize_ns", "send_queue_ns", "send_compress_ns", "send_write_queue_ns",
                      "send_write_ns", "recv_msgs", "recv_keys", "recv_logical_bytes", "recv_wire_ns",
                      "recv_queue_ns", "recv_decompress_ns", "recv_deserialize_ns", "codecs"}));
  EXPECT_EQ(boost::json::serialize(row["codecs"]),
            R"({"logical":[0,0,0,0,0],"wire":[0,0,0,0,0],"count":[0,0,0,0,0]})");

  boost::json::object filled = transfer_row(rich_metrics().transfer_prefixes[0].second);
  EXPECT_EQ(filled["send_msgs"].as_double(), 0.5);
  // The parser stores a small non-negative number as a signed integer, so the value is converted
  // with to_number; as_uint64 would reject it. as_double above, in turn, insists that the number
  // was written as floating point.
  EXPECT_EQ(filled["send_keys"].to_number<uint64_t>(), 2u);
  EXPECT_EQ(boost::json::serialize(filled["codecs"].at("logical")), "[1,2,3,4,5]");
}

TEST(MetricsJson, WriterFormsPrintFloatsWithAFraction) {
  // Compares the text itself, where the difference shows between 0.0 for the two floating-point
  // message counts and 0 for the integer fields.
  velmor_base::JsonWriter w;
  w.begin_object();
  w.key("prefix");
  w.string("inc");
  write_json_members(w, TransferPrefixMetrics{});
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"prefix":"inc","send_msgs":0.0,"send_keys":0,"send_logical_bytes":0,"send_wire_bytes":0,)"
            R"("send_serialize_ns":0,"send_queue_ns":0,"send_compress_ns":0,"send_write_queue_ns":0,)"
            R"("send_write_ns":0,"recv_msgs":0.0,"recv_keys":0,"recv_logical_bytes":0,"recv_wire_ns":0,)"
            R"("recv_queue_ns":0,"recv_decompress_ns":0,"recv_deserialize_ns":0,)"
            R"("codecs":{"logical":[0,0,0,0,0],"wire":[0,0,0,0,0],"count":[0,0,0,0,0]}})");

  velmor_base::JsonWriter p;
  // Unlike write_json_members, this writes a complete object with its braces, so it can go
  // straight into a fresh writer.
  write_json(p, ClientMetricsPoint{123, 45.5, 678});
  EXPECT_EQ(p.str(), R"({"timestamp_ns":123,"cpu_percent":45.5,"memory_bytes":678})");
}

TEST(MetricsJson, ClientPointHasThreeMembersInOrder) {
  velmor_base::JsonWriter w;
  write_json(w, ClientMetricsPoint{123, 45.5, 678});
  auto o = boost::json::parse(w.str()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Compares the whole key list, so an extra member fails the test as surely as a missing or
  // misplaced one.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp_ns", "cpu_percent", "memory_bytes"}));
  EXPECT_EQ(o["timestamp_ns"].to_number<uint64_t>(), 123u);
  EXPECT_EQ(o["cpu_percent"].as_double(), 45.5);
  EXPECT_EQ(o["memory_bytes"].to_number<uint64_t>(), 678u);
}

}  // namespace messages_test
