/*
 * Feeds single messages to handle_scheduler_message on a hand-built scheduler state and checks the
 * outcome from three sides: the messages returned for workers and clients, the state left behind,
 * and the log lines with level and target. The fixture owns the state and a recording log
 * pipeline, and its helpers build tasks and pick messages out of the effects. Messages sent in one
 * test act on the same state in turn, so their order is part of the scenario. Many tests end with
 * try_validate_state, which checks that the cross-linked tables still agree.
 */
#include "scheduler/handlers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/log.hpp"
#include "core/messages.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/summary.hpp"

namespace velmor_scheduler {
namespace {

namespace ts = velmor_core::to_scheduler;
namespace tw = velmor_core::to_worker;
namespace tc = velmor_core::to_client;
namespace vlog = velmor_base::log;
using namespace velmor_core::scheduler;
using velmor_core::Bytes;
using velmor_core::ClientEventWire;
using velmor_core::ClientMessage;
using velmor_core::ClientMetricsPoint;
using velmor_core::SchedulerMessage;
using velmor_core::SchedulerTaskState;
using velmor_core::WorkerMessage;
using velmor_core::WorkerMetrics;
using velmor_core::scheduler::testing::Builder;
using velmor_core::scheduler::testing::K;
using velmor_core::scheduler::testing::W;
using St = SchedulerTaskState;

struct Line {
  vlog::Level level;
  std::string target;
  std::string message;
};

// Accepts events of any level and target, so tests can check trace and debug lines as well as
// warnings. The text is copied out of the event because the line is read after the call has ended.
class Recorder final : public vlog::Layer {
 public:
  bool enabled(vlog::Level, std::string_view) const override { return true; }
  void on_event(const vlog::Event& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(Line{e.level, std::string(e.target), e.message_text().value_or("")});
  }
  // Lines whose message starts with `prefix`.
  std::vector<Line> starting(std::string_view prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      // Searching backwards from position 0 can match only at the start of the message, which
      // makes this a prefix test without scanning the whole text.
      if (l.message.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Lines written to standard error while alive.
struct StderrCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  StderrCapture() {
    // The writer keeps its own shared pointer to the lines, so the vector lives as long as the
    // writer does, whichever goes first.
    auto l = lines;
    summary::set_stderr_writer([l](std::string_view line) { l->emplace_back(line); });
  }
  // An empty writer takes the capture out again, so later tests do not write into this one's
  // lines.
  ~StderrCapture() { summary::set_stderr_writer({}); }
};

// Picks out the messages of one kind in their original order and silently skips the rest. Single
// and batched forms, such as ComputeTask and ComputeTasks, are different kinds, so a test that
// accepts either has to ask for both and add the counts.
template <typename T>
std::vector<T> of_kind(const std::vector<WorkerMessage>& list) {
  std::vector<T> out;
  for (const auto& m : list) {
    if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
  }
  return out;
}
template <typename T>
std::vector<T> of_kind(const std::vector<ClientMessage>& list) {
  std::vector<T> out;
  for (const auto& m : list) {
    if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<velmor_core::TaskKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.str());
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The guard is declared after the recorder it installs and is therefore destroyed before it. Each
// test gets a fresh state and recorder, so line counts start from zero.
struct HandlersTest : ::testing::Test {
  Builder b;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  vlog::ThreadPipelineGuard guard = vlog::install_thread_pipeline({rec});

  SchedulerState& s() { return *b.s; }
  // Applies one message to the fixture's state and returns the effects; nothing is delivered to a
  // peer. The second argument is the peer the message came from, which appears in some log lines.
  // Messages that name their own client or worker can leave it at the default.
  MessageEffects on(SchedulerMessage m, std::string_view from = "peer") {
    return handle_scheduler_message(*b.s, std::move(m), from);
  }
  // Returns a reference into the given effects, which must stay alive while it is used. A peer
  // without messages yields a shared empty list, so tests can check for silence without first
  // looking the peer up.
  const std::vector<WorkerMessage>& to_w(const MessageEffects& e, std::string_view w) {
    static const std::vector<WorkerMessage> none;
    auto it = e.worker_messages.find(w);
    return it == e.worker_messages.end() ? none : it->second;
  }
  const std::vector<ClientMessage>& to_c(const MessageEffects& e, std::string_view c) {
    static const std::vector<ClientMessage> none;
    auto it = e.client_messages.find(c);
    return it == e.client_messages.end() ? none : it->second;
  }
  // A task Processing on `worker`, wanted by client "c".
  TaskState& running(std::string_view key, std::string_view worker, uint32_t retries = 0) {
    TaskState& t = b.task(key);
    t.retries = retries;
    // The wish is recorded on both sides, in the task's who_wants and in the client's wants_what.
    // Setting one alone would leave the two tables disagreeing.
    t.who_wants.insert(W("c"));
    s().add_client(W("c"));
    s().clients.find("c")->second.wants_what.insert(K(key));
    return b.processing(key, worker);
  }
  // Builds a registration with two threads and 1000 bytes of memory unless told otherwise; tests
  // change further fields before sending it.
  ts::RegisterWorker reg(std::string_view address, uint64_t nthreads = 2) {
    ts::RegisterWorker r;
    r.address = K(address);
    r.nthreads = nthreads;
    r.memory_bytes = 1000;
    return r;
  }
};

// ---- the result type ---------------------------------------------------------------------------

TEST(MessageEffectsTest, MergeOverwritesRecommendationsAndAppendsPerPeer) {
  MessageEffects a;
  a.recommendations[K("x")] = St::Waiting;
  a.worker_messages[W("w1")].push_back(WorkerMessage(tw::FreeKeys{{K("a")}}));
  a.client_messages[W("c")].push_back(ClientMessage(tc::KeyInMemory{K("a")}));
  MessageEffects b;
  b.recommendations[K("x")] = St::Processing;
  b.recommendations[K("y")] = St::Memory;
  b.worker_messages[W("w1")].push_back(WorkerMessage(tw::FreeKeys{{K("b")}}));
  b.worker_messages[W("w2")].push_back(WorkerMessage(tw::Close{"bye"}));
  a.merge(std::move(b));
  EXPECT_EQ(a.recommendations.at(K("x")), St::Processing);
  EXPECT_EQ(a.recommendations.at(K("y")), St::Memory);
  const auto& w1 = a.worker_messages.at(W("w1"));
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(std::get<tw::FreeKeys>(w1[0]).keys[0].str(), "a");
  EXPECT_EQ(std::get<tw::FreeKeys>(w1[1]).keys[0].str(), "b");
  EXPECT_EQ(a.worker_messages.at(W("w2")).size(), 1u);

  // A StepMessages pair carries client messages first and worker messages second, with no
  // recommendations. It can be merged into existing effects or turned into new ones, and both ways
  // are checked.
  StepMessages step;
  step.first[W("c")].push_back(ClientMessage(tc::KeyInMemory{K("b")}));
  a.merge(std::move(step));
  ASSERT_EQ(a.client_messages.at(W("c")).size(), 2u);
  EXPECT_EQ(std::get<tc::KeyInMemory>(a.client_messages.at(W("c"))[1]).key.str(), "b");

  StepMessages only;
  only.second[W("w3")].push_back(WorkerMessage(tw::Close{"x"}));
  MessageEffects from(std::move(only));
  EXPECT_TRUE(from.client_messages.empty());
  EXPECT_EQ(from.worker_messages.at(W("w3")).size(), 1u);
  EXPECT_FALSE(from.empty());
  EXPECT_TRUE(MessageEffects().empty());
}

// ---- kinds the batch handler serves itself ---------------------------------------------------------

TEST_F(HandlersTest, KindsServedBeforeDispatchChangeNothing) {
  b.worker("w1");
  running("t", "w1");
  // The total counts events over time, so comparing it before and after shows that none of these
  // messages recorded one.
  const uint64_t events_before = s().events.events_total();
  std::vector<SchedulerMessage> table;
  table.emplace_back(ts::QueryTaskState{K("t"), 1});
  table.emplace_back(ts::QueryAllTaskStates{2});
  table.emplace_back(ts::QueryDumpState{3});
  table.emplace_back(ts::QuerySchedulerState{4, {}, true, true});
  table.emplace_back(ts::LogsResponse{5, K("w1"), {}, 0});
  table.emplace_back(ts::SpansResponse{6, K("w1"), {}, 0});
  table.emplace_back(ts::SubmitExpression{});
  for (auto& m : table) {
    // The name is copied before the message is moved into the handler, as it is needed afterwards
    // for the failure text.
    const std::string name(m.name());
    EXPECT_TRUE(on(std::move(m)).empty()) << name;
  }
  EXPECT_EQ(s().events.events_total(), events_before);
  EXPECT_EQ(s().task("t")->state, St::Processing);
  auto err = rec->starting("SubmitExpression reached handle_scheduler_message");
  // Seven kinds went in and one error is expected: SubmitExpression is the one whose arrival here
  // is reported as a mistake, while the others are ignored without such a line.
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].message,
            "SubmitExpression reached handle_scheduler_message; should be intercepted in handle_message_batch");
  EXPECT_EQ(err[0].level, vlog::Level::Error);
  EXPECT_EQ(err[0].target, "scheduling");
}

// ---- graph, task and data arms ----------------------------------------------------------------------

TEST_F(HandlersTest, UpdateGraphIngestsAndDropsMetadataWithoutGroup) {
  b.worker("w1");
  ts::UpdateGraph g;
  velmor_core::TaskSpec spec;
  spec.key = K("inc-1");
  spec.run_spec = velmor_core::RunSpec::blob(velmor_core::SharedBytes());
  g.tasks.push_back(spec);
  g.keys = {K("inc-1")};
  g.client = K("c");
  // The graph has metadata but no group to attach it to. It must be dropped without failing the
  // graph, and no group record may pick it up.
  g.group_metadata = K("{\"meta\": 1}");
  auto e = on(SchedulerMessage(std::move(g)));
  EXPECT_EQ(s().task("inc-1")->state, St::Processing);
  // The assignment may be sent as a single or as a batched message. The sum must be 1, so the task
  // is sent once in whichever form.
  EXPECT_EQ(of_kind<tw::ComputeTask>(to_w(e, "w1")).size() + of_kind<tw::ComputeTasks>(to_w(e, "w1")).size(), 1u);
  EXPECT_TRUE(s().clients.contains("c"));
  for (const auto& grp : s().groups) EXPECT_FALSE(grp.group_metadata.has_value());
}

TEST_F(HandlersTest, ScatterArmSpreadsItemsAndRejectsAsOneTaskErredPerItem) {
  // No items: nothing, and the client stays unknown.
  EXPECT_TRUE(on(SchedulerMessage(ts::ScatterData{{}, K("c"), std::nullopt})).empty());
  EXPECT_FALSE(s().clients.contains("c"));

  // wB is registered first on purpose. The items still start with wA, so the spreading follows the
  // address order and not the order of registration.
  b.worker("wB");
  b.worker("wA");
  ts::ScatterData sd;
  sd.client = K("c");
  for (int i = 0; i < 5; ++i) sd.data.push_back(velmor_core::ScatterDataSpec{K("x" + std::to_string(i)), {}, 10});
  auto e = on(SchedulerMessage(std::move(sd)));
  std::vector<std::string> to_a, to_b;
  for (const auto& r : of_kind<tw::ReceiveData>(to_w(e, "wA"))) {
    to_a.push_back(std::get<0>(r.keys[0]).str());
    EXPECT_EQ(r.from_worker.str(), "client:c");
  }
  for (const auto& r : of_kind<tw::ReceiveData>(to_w(e, "wB"))) to_b.push_back(std::get<0>(r.keys[0]).str());
  // Five items over two workers alternate: x0, x2 and x4 go to wA, x1 and x3 to wB.
  EXPECT_EQ(to_a, (std::vector<std::string>{"x0", "x2", "x4"}));
  EXPECT_EQ(to_b, (std::vector<std::string>{"x1", "x3"}));

  ts::ScatterData dup;
  dup.client = K("c");
  // Of three items with key d the first is legal and the other two are repeats, so the message
  // lists d twice. The whole scatter is rejected, and the client gets one error per item, three in
  // all.
  for (int i = 0; i < 3; ++i) dup.data.push_back(velmor_core::ScatterDataSpec{K("d"), {}, 1});
  auto r = on(SchedulerMessage(std::move(dup)));
  auto errs = of_kind<tc::TaskErred>(to_c(r, "c"));
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(std::string(errs[0].exception.begin(), errs[0].exception.end()),
            "Cannot scatter duplicate keys: [\"d\", \"d\"]");
}

// The report moves the task to Memory, takes over the reported size and tells the client that
// wants the key. That notice may come in the single or the batched form, so both are counted.
TEST_F(HandlersTest, TaskFinishedArmAppliesOneReport) {
  b.worker("w1");
  running("t", "w1");
  ts::TaskFinished f;
  f.key = K("t");
  f.worker = K("w1");
  f.nbytes = 42;
  auto e = on(SchedulerMessage(std::move(f)));
  EXPECT_EQ(s().task("t")->state, St::Memory);
  EXPECT_EQ(s().task("t")->nbytes, 42);
  auto in_mem = of_kind<tc::KeyInMemory>(to_c(e, "c"));
  auto in_mems = of_kind<tc::KeysInMemory>(to_c(e, "c"));
  EXPECT_EQ(in_mem.size() + in_mems.size(), 1u);
}

// Sizes workers and clients report count 0 when negative.
TEST_F(HandlersTest, NegativeReportedSizesCountZero) {
  b.worker("w1");
  running("t", "w1");
  ts::TaskFinished f;
  f.key = K("t");
  f.worker = K("w1");
  f.nbytes = -5;
  on(SchedulerMessage(std::move(f)));
  EXPECT_EQ(s().task("t")->nbytes, 0);
  EXPECT_EQ(s().worker("w1")->nbytes_in_memory, 0u);

  ts::ScatterData sd;
  sd.client = K("c");
  // A size of -3 stored in an unsigned counter would become a number close to 2^64 and spoil the
  // byte totals, so it is set to 0 when the scatter is taken in. The later copy to w2 then adds
  // nothing to its received bytes.
  sd.data.push_back(velmor_core::ScatterDataSpec{K("s"), {}, -3});
  on(SchedulerMessage(std::move(sd)));
  EXPECT_EQ(s().task("s")->nbytes, 0);
  // The sender "client:c" marks a value that came from the scattering client and not from another
  // worker.
  on(SchedulerMessage(ts::DataReceived{{K("s")}, K("client:c"), K("w1")}));
  EXPECT_EQ(s().task("s")->state, St::Memory);
  b.worker("w2");
  on(SchedulerMessage(ts::DataReceived{{K("s")}, K("w1"), K("w2")}));
  EXPECT_EQ(s().worker("w2")->metrics.bytes_received, 0u);
  EXPECT_TRUE(try_validate_state(s()).ok());
}

// One request names keys in different situations, so the test shows that an unknown or failed key
// does not stop the ones after it.
TEST_F(HandlersTest, ClientDesiresPerKeyOutcomes) {
  b.worker("w1");
  b.worker("w2");
  b.task("erred");
  s().set_task_state("erred", St::Erred);
  s().task("erred")->exception = velmor_core::SharedBytes(bytes("boom"));
  b.task("m1");
  b.in_memory("m1", 8, {"w1"});
  b.task("m2");
  b.in_memory("m2", 8, {"w2"});
  b.task("m3");
  b.in_memory("m3", 8, {"w1"});
  b.task("lost");
  // In Memory but with no holder: there is no worker to fetch from, so the wish must be kept and a
  // warning written.
  b.in_memory("lost", 8, {});
  b.task("later");
  s().set_task_state("later", St::Waiting);

  ts::ClientDesires d;
  d.client = K("c");
  // m1 and m3 are both held by w1 and have other keys between them. They must still end up in a
  // single GetData, in the order the client named them.
  d.keys = {K("m1"), K("nope\nx"), K("erred"), K("m2"), K("lost"), K("later"), K("m3")};
  auto e = on(SchedulerMessage(std::move(d)));

  auto get1 = of_kind<tw::GetData>(to_w(e, "w1"));
  auto get2 = of_kind<tw::GetData>(to_w(e, "w2"));
  ASSERT_EQ(get1.size(), 1u);
  ASSERT_EQ(get2.size(), 1u);
  EXPECT_EQ(texts(get1[0].keys), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(get1[0].for_client.str(), "c");
  EXPECT_EQ(texts(get2[0].keys), (std::vector<std::string>{"m2"}));
  // The request remembers which worker was asked for this client's value.
  EXPECT_EQ(s().task("m1")->pending_data_requests.get(W("c"))->str(), "w1");

  auto errs = of_kind<tc::TaskErred>(to_c(e, "c"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].key.str(), "erred");
  EXPECT_EQ(errs[0].exception, bytes("boom"));
  // The error is the final answer, so no open wish is left on the task. The lost and the waiting
  // task, by contrast, keep theirs, because their results may still come.
  EXPECT_FALSE(s().task("erred")->desires_result.contains(W("c")));

  EXPECT_TRUE(s().task("lost")->desires_result.contains(W("c")));
  EXPECT_TRUE(s().task("later")->desires_result.contains(W("c")));
  EXPECT_TRUE(s().task("later")->pending_data_requests.is_empty());

  auto unknown = rec->starting("ClientDesires for unknown key");
  ASSERT_EQ(unknown.size(), 1u);
  // The peer's key is escaped to one line.
  EXPECT_EQ(unknown[0].message, "ClientDesires for unknown key nope\\nx from client c — silently dropped");
  EXPECT_EQ(unknown[0].level, vlog::Level::Warn);
  EXPECT_EQ(unknown[0].target, "client");
  auto lost = rec->starting("ClientDesires for key lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, vlog::Level::Warn);
  EXPECT_EQ(lost[0].message,
            "ClientDesires for key lost (client c): task in Memory but who_has is empty — result will never be "
            "delivered until who_has populates");
  auto later = rec->starting("ClientDesires for key later");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].level, vlog::Level::Info);
  EXPECT_EQ(later[0].message,
            "ClientDesires for key later (client c): state=Waiting, no worker yet — GetData will fire when the task "
            "is assigned");
  auto sent = rec->starting("ClientDesires for key m2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, "ClientDesires for key m2 (client c): state=Memory, sending GetData to w2");
}

TEST_F(HandlersTest, DataForClientsForwardsEachValue) {
  b.worker("w1");
  b.task("a");
  b.in_memory("a", 1, {"w1"});
  b.task("b");
  b.in_memory("b", 1, {"w1"});
  for (auto k : {"a", "b"}) {
    // Both marks are set by hand to the state that a ClientDesires for a held key leaves behind:
    // the client waits for the value and w1 has been asked for it.
    s().task(k)->desires_result.insert(W("c"));
    s().task(k)->pending_data_requests.insert(W("c"), W("w1"));
  }
  s().add_client(W("c"));
  ts::DataForClients d;
  d.data.push_back(velmor_core::DataForClientSpec{K("a"), {}, K("c"), {}});
  d.data.push_back(velmor_core::DataForClientSpec{K("b"), {}, K("c"), {}});
  auto e = on(SchedulerMessage(std::move(d)));
  std::vector<std::string> got;
  for (const auto& m : to_c(e, "c")) {
    // Results may arrive one by one or batched. Both forms are gathered into one list, which must
    // hold the two keys in the order sent.
    if (auto* r = std::get_if<tc::TaskResult>(&m)) got.push_back(r->key.str());
    if (auto* r = std::get_if<tc::TaskResults>(&m)) {
      for (const auto& [k, v] : r->results) got.push_back(k.str());
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// Goes through a stale report, a failure that uses up the one retry, and a final failure. The
// counts at the end cover the whole sequence.
TEST_F(HandlersTest, TaskErredRetriesThenFails) {
  b.worker("w1");
  b.worker("w2");
  running("t", "w1", /*retries=*/1);
  // Set to zero so that a nonzero value at the end proves the failure handling moved the clock.
  velmor_core::scheduler::progress_clock().last_ns.store(0);

  // A report from a worker that does not run the task is stale.
  auto stale = on(SchedulerMessage(ts::TaskErred{K("t"), K("w2"), bytes("x"), "tb"}));
  EXPECT_TRUE(stale.empty());
  EXPECT_EQ(s().task("t")->state, St::Processing);
  EXPECT_EQ(rec->starting("Ignoring stale TaskErred for t from w2").size(), 1u);

  on(SchedulerMessage(ts::TaskErred{K("t"), K("w1"), bytes("x"), "tb"}));
  TaskState& t = *s().task("t");
  EXPECT_EQ(t.retries, 0u);
  // The exception of a failure that is retried is not kept; a stored one would make the running
  // task look failed.
  EXPECT_FALSE(t.exception.has_value());
  EXPECT_EQ(t.state, St::Processing);  // placed again
  auto retry = rec->starting("Task t failed on worker w1; retrying");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].message, "Task t failed on worker w1; retrying (0 retries remaining)");
  EXPECT_EQ(retry[0].level, vlog::Level::Warn);
  EXPECT_EQ(retry[0].target, "execution");

  // The retry may be placed on either worker, so the second report has to name the one that now
  // runs the task. Any other sender would be ignored as stale.
  const std::string on_worker = s().task("t")->processing_on->str();
  auto e = on(SchedulerMessage(ts::TaskErred{K("t"), K(on_worker), bytes("pickled"),
                                             "Traceback\n  line\nValueError: bad\r\n\n   \n"}));
  EXPECT_EQ(s().task("t")->state, St::Erred);
  EXPECT_EQ(*s().task("t")->exception, velmor_core::SharedBytes(bytes("pickled")));
  auto client_errs = of_kind<tc::TaskErred>(to_c(e, "c"));
  ASSERT_EQ(client_errs.size(), 1u);
  EXPECT_EQ(client_errs[0].exception, bytes("pickled"));
  auto failed = rec->starting("Task t failed on worker " + on_worker);
  ASSERT_FALSE(failed.empty());
  // If the retry went back to w1, the earlier retry warning starts with the same text and is found
  // too. The last line is therefore the one for the final failure.
  EXPECT_EQ(failed.back().level, vlog::Level::Error);
  EXPECT_EQ(failed.back().message, "Task t failed on worker " + on_worker);
  // A failure counts as progress.
  EXPECT_NE(velmor_core::scheduler::progress_clock().last_ns.load(), 0u);

  size_t erred_events = 0;
  s().events.for_each([&](const Event& ev) {
    if (auto* x = std::get_if<event::TaskErred>(&ev.kind)) erred_events += x->key.view() == "t";
  });
  // The retried and the final failure are both recorded; the stale report from w2 leaves no event.
  EXPECT_EQ(erred_events, 2u);
  const auto& stream = s().task_stream.events();
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_TRUE(stream.back().erred);
  // The text shown is the last line of the traceback that is not blank, without its carriage
  // return. The blank lines after "ValueError: bad" are skipped.
  EXPECT_EQ(stream.back().exception_text, std::optional<std::string>("ValueError: bad"));
  ASSERT_EQ(stream.back().startstops.size(), 1u);
  EXPECT_EQ(stream.back().startstops[0].action, velmor_core::StartstopAction::Erred);
  EXPECT_TRUE(try_validate_state(s()).ok());
}

// The retries are for a task that is still running. Here the value already exists when its holder
// reports an error, so the task goes straight to Erred and its count stays at 3. The empty
// traceback leaves the stream entry without an exception text, not with an empty one.
TEST_F(HandlersTest, TaskErredForAHeldValueNeverRetries) {
  b.worker("w1");
  TaskState& t = b.task("m");
  t.retries = 3;
  b.in_memory("m", 4, {"w1"});
  on(SchedulerMessage(ts::TaskErred{K("m"), K("w1"), bytes("e"), ""}));
  EXPECT_EQ(s().task("m")->state, St::Erred);
  EXPECT_EQ(s().task("m")->retries, 3u);
  EXPECT_FALSE(s().task_stream.events().back().exception_text.has_value());
}

TEST_F(HandlersTest, DataReceivedFreesUnknownKeysAndLandsScatteredValues) {
  b.worker("w1");
  b.worker("w2");
  ts::ScatterData sd;
  sd.client = K("c");
  // Naming w1 pins the value there, so the later report from w1 is the expected landing and w2 can
  // serve as a second holder.
  sd.workers = std::vector<velmor_core::TaskKey>{K("w1")};
  sd.data.push_back(velmor_core::ScatterDataSpec{K("s"), {}, 5});
  on(SchedulerMessage(std::move(sd)));
  // Scattering may leave events of its own, so the transfers completed so far are counted first
  // and only the difference is checked.
  const uint64_t completes_before = [&] {
    uint64_t n = 0;
    s().events.for_each([&](const Event& ev) { n += std::holds_alternative<event::TransferComplete>(ev.kind); });
    return n;
  }();

  // One report mixes a scattered key with one the scheduler does not know. The known key lands in
  // Memory, and the worker is told to free the other, which would otherwise take up its memory for
  // nothing.
  auto e = on(SchedulerMessage(ts::DataReceived{{K("s"), K("ghost")}, K("client:c"), K("w1")}));
  EXPECT_EQ(s().task("s")->state, St::Memory);
  auto freed = of_kind<tw::FreeKeys>(to_w(e, "w1"));
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(texts(freed[0].keys), (std::vector<std::string>{"ghost"}));
  uint64_t completes = 0;
  std::vector<std::string> completed_keys;
  s().events.for_each([&](const Event& ev) {
    if (auto* c = std::get_if<event::TransferComplete>(&ev.kind)) {
      ++completes;
      completed_keys.push_back(c->key.str());
    }
  });
  // The unknown key is retired; the landed scattered key is no transfer.
  EXPECT_EQ(completes - completes_before, 1u);
  EXPECT_EQ(completed_keys.back(), "ghost");
  EXPECT_EQ(rec->starting("DataReceived: [\"s\", \"ghost\"] to w1").size(), 1u);

  // A reporter that is not a registered worker never becomes a holder: its keys are unwanted.
  auto r = on(SchedulerMessage(ts::DataReceived{{K("s")}, K("w1"), K("stranger")}));
  EXPECT_FALSE(s().task("s")->who_has.contains(W("stranger")));
  auto freed2 = of_kind<tw::FreeKeys>(to_w(r, "stranger"));
  ASSERT_EQ(freed2.size(), 1u);
  EXPECT_EQ(texts(freed2[0].keys), (std::vector<std::string>{"s"}));

  // A registered worker's copy joins who_has once.
  on(SchedulerMessage(ts::DataReceived{{K("s"), K("s")}, K("w1"), K("w2")}));
  EXPECT_TRUE(s().task("s")->who_has.contains(W("w2")));
  EXPECT_EQ(s().worker("w2")->metrics.bytes_received, 5u);
  EXPECT_TRUE(try_validate_state(s()).ok());
}

TEST_F(HandlersTest, ReleasesAndTransferFailuresReachTheirStateOperations) {
  b.worker("w1");
  running("t", "w1");
  // The client was the last one to want t, so the task is forgotten altogether and w1, still
  // running it, is told to cancel.
  auto e = on(SchedulerMessage(ts::ClientReleasesKeys{{K("t")}, K("c")}));
  EXPECT_EQ(s().task("t"), nullptr);
  EXPECT_EQ(of_kind<tw::CancelCompute>(to_w(e, "w1")).size(), 1u);

  // This counter is shared by the whole process and may already hold failures from other tests, so
  // the difference is checked. It counts keys and not messages: one report with two keys adds 2.
  const uint64_t failed_before = transfers_failed_total().load();
  on(SchedulerMessage(ts::TransferFailed{{K("a"), K("b")}, K("w1"), K("w2"), "gone\nfor good"}));
  EXPECT_EQ(transfers_failed_total().load() - failed_before, 2u);
  // The peer's reason is escaped to one line.
  auto log = rec->starting("TransferFailed: ");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, "TransferFailed: [\"a\", \"b\"] from w1 to w2: gone\\nfor good");
}

// ---- membership ----------------------------------------------------------------------------------------

TEST_F(HandlersTest, RegisterWorkerFreshAfterRestartAndAgain) {
  auto fresh = reg("w1");
  fresh.instance_type = "m5.large";
  auto e = on(SchedulerMessage(std::move(fresh)));
  ASSERT_NE(s().worker("w1"), nullptr);
  EXPECT_EQ(s().worker("w1")->nthreads, 2u);
  EXPECT_EQ(s().worker("w1")->memory_total, 1000u);
  EXPECT_EQ(s().worker("w1")->instance_type, std::optional<std::string>("m5.large"));
  // With no restart so far, a fresh worker has nothing to clear and must not be told to.
  EXPECT_TRUE(of_kind<tw::ClearState>(to_w(e, "w1")).empty());
  EXPECT_EQ(s().n_workers->load(), 1u);
  EXPECT_EQ(s().worker_count_signal->count, 1u);

  // Registering the same address again replaces the record through worker removal.
  running("t", "w1");
  on(SchedulerMessage(reg("w1", 4)));
  EXPECT_EQ(s().workers.size(), 1u);
  EXPECT_EQ(s().worker("w1")->nthreads, 4u);
  // The new record has 4 threads and the old one had 2. A total of 6 would mean the old record's
  // threads were not taken off when it was replaced.
  EXPECT_EQ(s().total_threads, 4u);
  auto again = rec->starting("Worker w1 re-registered; discarding its previous state");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].level, vlog::Level::Warn);
  EXPECT_EQ(again[0].target, "velmor_core::scheduler::transitions");
  EXPECT_TRUE(try_validate_state(s()).ok());

  // After a restart a new worker hears the current epoch before any task.
  on(SchedulerMessage(ts::Restart{K("c"), 1}));
  s().add_client(W("c"));
  b.task("r");
  // A waiting task that somebody wants is ready before w9 joins, so the registration itself can
  // hand it out. This makes the order within w9's list worth checking.
  s().task("r")->who_wants.insert(W("c"));
  s().set_task_state("r", St::Waiting);
  auto late = on(SchedulerMessage(reg("w9")));
  const auto& list = to_w(late, "w9");
  ASSERT_FALSE(list.empty());
  ASSERT_TRUE(std::holds_alternative<tw::ClearState>(list[0]));
  EXPECT_EQ(std::get<tw::ClearState>(list[0]).metrics_epoch, s().metrics_epoch);
  EXPECT_EQ(s().metrics_epoch, 1u);
}

// A worker with no threads could run nothing. It gets no record and no answer, the thread total
// stays at 0, and one log line tells of the refusal.
TEST_F(HandlersTest, RegisterWorkerWithoutThreadsIsRefused) {
  auto e = on(SchedulerMessage(reg("w0", 0)));
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(s().worker("w0"), nullptr);
  EXPECT_EQ(s().total_threads, 0u);
  EXPECT_EQ(rec->starting("Refusing worker w0").size(), 1u);
}

TEST_F(HandlersTest, PriorDeathDumpReachesStandardErrorWhateverTheFilter) {
  StderrCapture err;
  {
    // A pipeline that wants nothing: warnings are hidden.
    class Nothing final : public vlog::Layer {
     public:
      bool enabled(vlog::Level, std::string_view) const override { return false; }
      void on_event(const vlog::Event&) override {}
    };
    // Replaces the fixture's pipeline for this block. When it goes out of scope the recorder hears
    // lines again, which the second half of the test relies on.
    auto quiet = vlog::install_thread_pipeline({std::make_shared<Nothing>()});
    auto r = reg("w1");
    // The dump contains a line break and a terminal escape character. Both must come out as
    // visible text, so the dump stays on one line and cannot change the terminal's colours.
    r.prior_death = "killed by OOM\nat 12:00\x1b[31m";
    on(SchedulerMessage(std::move(r)));
  }
  ASSERT_EQ(err.lines->size(), 1u);
  EXPECT_EQ(err.lines->at(0),
            "VELMOR_WORKER_PRIOR_DEATH Worker w1 restarted after a prior-incarnation death dump: killed by "
            "OOM\\nat 12:00\\u{1b}[31m");
  EXPECT_NE(s().worker("w1"), nullptr);

  // With the recorder active again the same kind of dump is an ordinary warning in the log, and
  // the registration goes through as before.
  auto r = reg("w2");
  r.prior_death = "dump";
  on(SchedulerMessage(std::move(r)));
  auto warn = rec->starting("Worker w2 restarted after a prior-incarnation death dump: dump");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, vlog::Level::Warn);
  EXPECT_EQ(warn[0].target, "lifecycle");
}

TEST_F(HandlersTest, RegisterClientAndCloseWorker) {
  EXPECT_TRUE(on(SchedulerMessage(ts::RegisterClient{K("c1")})).empty());
  EXPECT_TRUE(s().clients.contains("c1"));

  // Any address, registered or not, is asked to close; the state is untouched.
  auto e = on(SchedulerMessage(ts::CloseWorker{K("never"), "scale\ndown"}), "c1");
  auto close = of_kind<tw::Close>(to_w(e, "never"));
  ASSERT_EQ(close.size(), 1u);
  // The worker receives the reason exactly as the client wrote it, line break included; it is
  // escaped only for the log line.
  EXPECT_EQ(close[0].reason, "scale\ndown");
  EXPECT_TRUE(s().workers.size() == 0);
  auto log = rec->starting("Closing worker never");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, "Closing worker never (reason: scale\\ndown); requested by c1");
  EXPECT_EQ(log[0].level, vlog::Level::Info);
  EXPECT_EQ(log[0].target, "lifecycle");
}

TEST_F(HandlersTest, WorkerDisconnectRemovesItAndCompletesRestarts) {
  b.worker("w1");
  b.worker("w2");
  s().add_client(W("c"));
  // The restart waits for both workers. w2 answers and w1 does not, so w1 going away is what must
  // complete it; otherwise the client would wait for an answer that can no longer come.
  on(SchedulerMessage(ts::Restart{K("c"), 7}));
  running("t", "w1");
  auto cleared = on(SchedulerMessage(ts::StateCleared{K("w2"), 0, 0}));
  EXPECT_TRUE(to_c(cleared, "c").empty());

  auto e = on(SchedulerMessage(ts::PeerDisconnected{"w1", "eof"}));
  EXPECT_EQ(s().worker("w1"), nullptr);
  auto done = of_kind<tc::RestartComplete>(to_c(e, "c"));
  ASSERT_EQ(done.size(), 1u);
  // The answer carries the number of the original request, so the client can match it to its own
  // call.
  EXPECT_EQ(done[0].request_id, 7u);
  EXPECT_TRUE(s().pending_restarts.empty());
  auto log = rec->starting("Worker w1 disconnected unexpectedly: eof");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, vlog::Level::Warn);
  EXPECT_TRUE(try_validate_state(s()).ok());
}

TEST_F(HandlersTest, ClientDisconnectReleasesEverythingItHeld) {
  b.worker("w1");
  running("t", "w1");
  b.task("m");
  b.in_memory("m", 1, {"w1"});
  // A second client wants m, so m must survive when c goes, while t, wanted by c alone, is
  // forgotten and cancelled.
  s().add_client(W("other"));
  s().task("m")->who_wants.insert(W("other"));
  s().clients.find("other")->second.wants_what.insert(K("m"));
  s().task("m")->desires_result.insert(W("c"));
  // The open request of c on m must go as well, or a later value would be sent to a client that
  // has left.
  s().task("m")->pending_data_requests.insert(W("c"), W("w1"));
  s().client_metrics[W("c")].push_back(ClientMetricsPoint{});
  s().active_client_phases[W("c")] = ActiveClientPhase{};

  auto e = on(SchedulerMessage(ts::PeerDisconnected{"c", "closed"}));
  EXPECT_FALSE(s().clients.contains("c"));
  EXPECT_EQ(s().task("t"), nullptr);
  EXPECT_EQ(of_kind<tw::CancelCompute>(to_w(e, "w1")).size(), 1u);
  EXPECT_FALSE(s().task("m")->desires_result.contains(W("c")));
  EXPECT_FALSE(s().task("m")->pending_data_requests.contains(W("c")));
  EXPECT_FALSE(s().client_metrics.contains("c"));
  EXPECT_FALSE(s().active_client_phases.contains("c"));
  // One key is released and not two: c wants t, while on m it had only asked for the result.
  auto log = rec->starting("Client c disconnected (closed); releasing 1 keys");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, vlog::Level::Warn);

  // Someone never registered: a debug line and nothing else, bar its telemetry.
  s().client_metrics[W("nobody")].push_back(ClientMetricsPoint{});
  EXPECT_TRUE(on(SchedulerMessage(ts::PeerDisconnected{"nobody", "eof"})).empty());
  EXPECT_FALSE(s().client_metrics.contains("nobody"));
  auto dbg = rec->starting("Client nobody disconnected (eof)");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(dbg[0].level, vlog::Level::Debug);
  EXPECT_TRUE(try_validate_state(s()).ok());
}

// ---- restart -------------------------------------------------------------------------------------------

TEST_F(HandlersTest, RestartWithoutWorkersAnswersAtOnce) {
  s().add_client(W("c"));
  auto e = on(SchedulerMessage(ts::Restart{K("c"), 3}), "c");
  ASSERT_EQ(e.client_messages.size(), 1u);
  auto done = of_kind<tc::RestartComplete>(to_c(e, "c"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].request_id, 3u);
  EXPECT_TRUE(of_kind<tc::ClusterRestarted>(to_c(e, "c")).empty());
  EXPECT_TRUE(s().pending_restarts.empty());
  auto log = rec->starting("Client c requested restart");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, vlog::Level::Info);
  EXPECT_EQ(log[0].target, "lifecycle");
}

// Fills many tables by hand before the restart, so that a table the reset forgets shows up as a
// leftover. The second half follows the workers' answers and heartbeats until the cancelled task's
// thread is free again.
TEST_F(HandlersTest, RestartResetsTheStateAndWaitsForEveryWorker) {
  b.worker("w1");
  b.worker("w2");
  running("t", "w1");
  b.task("m");
  b.in_memory("m", 100, {"w2"});
  s().add_client(W("other"));
  // The edge count has to agree with the table of dangling dependents, so both are set here and
  // both must be back to zero afterwards.
  s().dangling_dependents[K("missing")].push_back(K("t"));
  s().dangling_edges = 1;
  s().client_metrics[W("other")].push_back(ClientMetricsPoint{});
  s().worker("w2")->metrics.memory_bytes = 500;
  s().worker("w2")->metrics.error_log_count = 4;
  // The task is gone after the restart, so its prefix id has to be read now. Prefix records
  // outlive the reset: the average of 2.5 is kept as knowledge about future tasks, while the state
  // counts drop to 0.
  const uint32_t prefix = s().task("t")->prefix_id;
  s().prefixes[prefix].avg_duration = 2.5;
  PendingTransfer pt;
  pt.source = W("w2");
  pt.nbytes = 100;
  s().pending_transfers.insert_or_assign(KeyPair{K("m"), W("w1")}, pt);
  // Matches the one pending transfer of 100 bytes. The restart must clear the total together with
  // the table, or the bytes would count as under way for good.
  s().total_pending_bytes = 100;
  velmor_core::spans::enable_tracing(16);
  // Puts one span into the buffer so that finding it empty after the restart means something.
  velmor_core::spans::record_closed_span("scheduler.transition", 1, 2, std::nullopt, {}, {});

  auto e = on(SchedulerMessage(ts::Restart{K("c"), 9}), "c");

  EXPECT_TRUE(velmor_core::spans::take_spans().empty());
  velmor_core::spans::disable_tracing();
  EXPECT_TRUE(s().tasks.empty());
  EXPECT_EQ(s().n_tasks->load(), 0u);
  EXPECT_TRUE(s().dangling_dependents.empty());
  EXPECT_EQ(s().dangling_edges, 0u);
  EXPECT_TRUE(s().pending_transfers.empty());
  EXPECT_EQ(s().total_pending_bytes, 0);
  EXPECT_TRUE(s().groups.empty());
  EXPECT_TRUE(s().client_metrics.empty());
  EXPECT_EQ(s().events.len(), 0u);
  EXPECT_EQ(s().events.events_total(), 0u);
  EXPECT_EQ(s().clear_generation, 1u);
  // The restart raises the epoch from 0 to 1. Workers get this number with ClearState and send it
  // back in their heartbeats, which is how old figures are told from new ones.
  EXPECT_EQ(s().metrics_epoch, 1u);
  EXPECT_EQ(s().prefixes[prefix].avg_duration, 2.5);
  for (auto n : s().prefixes[prefix].state_counts) EXPECT_EQ(n, 0u);
  EXPECT_TRUE(s().clients.find("c")->second.wants_what.empty());
  EXPECT_TRUE(s().clients.contains("other"));
  for (size_t i = 0; i < s().workers.size(); ++i) {
    const SchedWorkerState& w = s().workers.at(i);
    EXPECT_TRUE(w.processing.empty());
    EXPECT_TRUE(w.has_what.empty());
    EXPECT_EQ(w.nbytes_in_memory, 0u);
    EXPECT_EQ(w.metrics.memory_bytes, 0u);
  }
  // The error count survives, unlike the memory figures. The scheduler adds up the increases
  // between heartbeats, so a record reset to 0 would make the next report count the old four
  // errors again.
  EXPECT_EQ(s().worker("w2")->metrics.error_log_count, 4u);
  // w1's thread still runs the cancelled task: nothing new goes there until w1 says it ended.
  auto idle_workers = [&] {
    std::vector<std::string> idle;
    for (const auto& a : s().idle) idle.push_back(a.str());
    // Sorted so that the comparison does not depend on the order in which the idle set lists its
    // workers.
    std::sort(idle.begin(), idle.end());
    return idle;
  };
  EXPECT_EQ(s().worker("w1")->busy_with_cancelled, 1u);
  EXPECT_EQ(idle_workers(), (std::vector<std::string>{"w2"}));
  EXPECT_TRUE(try_validate_state(s()).ok());

  // The other client learns that its work is gone. The requester gets nothing yet, because its
  // answer is due when both workers have cleared.
  EXPECT_EQ(of_kind<tc::ClusterRestarted>(to_c(e, "other")).size(), 1u);
  EXPECT_TRUE(to_c(e, "c").empty());
  for (auto w : {"w1", "w2"}) {
    auto clear = of_kind<tw::ClearState>(to_w(e, w));
    ASSERT_EQ(clear.size(), 1u) << w;
    EXPECT_EQ(clear[0].metrics_epoch, 1u);
  }

  // One answer is not enough; the second completes the restart.
  EXPECT_TRUE(on(SchedulerMessage(ts::StateCleared{K("w1"), 0, 0})).empty());
  auto last = on(SchedulerMessage(ts::StateCleared{K("w2"), 3, 1}));
  auto done = of_kind<tc::RestartComplete>(to_c(last, "c"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].request_id, 9u);
  EXPECT_EQ(s().worker("w2")->metrics.data_count, 3u);
  EXPECT_EQ(s().worker("w2")->metrics.spilled_count, 1u);

  // A heartbeat of the old run does not free the thread; one after the clear that shows it idle does.
  WorkerMetrics beat;
  // The clear generation is still 0 here while the scheduler's epoch is 1, so this heartbeat
  // describes the time before the clear and its idle thread proves nothing.
  beat.executing_count = 0;
  on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(beat)}));
  EXPECT_EQ(s().worker("w1")->busy_with_cancelled, 1u);
  beat.clear_generation = 1;
  // Now the generation is current but a task is still executing, so the thread stays reserved.
  // Both conditions have to hold before w1 counts as idle again.
  beat.executing_count = 1;
  on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(beat)}));
  EXPECT_EQ(s().worker("w1")->busy_with_cancelled, 1u);
  beat.executing_count = 0;
  on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(beat)}));
  EXPECT_EQ(s().worker("w1")->busy_with_cancelled, 0u);
  EXPECT_EQ(idle_workers(), (std::vector<std::string>{"w1", "w2"}));
}

TEST_F(HandlersTest, StateClearedResetsTheRecordAndAnswersForUnknownWorkers) {
  b.worker("w1");
  // A reference into the worker's own record, so the checks after the message read the updated
  // values. It stays usable because no worker is added or removed in this test.
  WorkerMetrics& m = s().worker("w1")->metrics;
  m.spilled_bytes = 10;
  m.memory_bytes = 20;
  m.managed_memory_bytes = 30;
  m.spill_prefixes.push_back({"p", {}});
  s().worker("w1")->nbytes_in_memory = 40;
  PendingRestart pr;
  pr.client = W("c");
  pr.request_id = 5;
  // "gone" has no worker record, yet the restart waits for it. Its answer must still be taken off
  // the list, or the restart would hang.
  pr.waiting_on.insert(W("gone"));
  s().pending_restarts.push_back(pr);

  // The counts come from the message, 7 held and 2 spilled, while the byte figures and the spill
  // prefixes are set to zero. The result is empty because the pending restart does not wait for
  // w1.
  EXPECT_TRUE(on(SchedulerMessage(ts::StateCleared{K("w1"), 7, 2})).empty());
  EXPECT_EQ(m.data_count, 7u);
  EXPECT_EQ(m.spilled_count, 2u);
  EXPECT_EQ(m.spilled_bytes, 0u);
  EXPECT_EQ(m.memory_bytes, 0u);
  EXPECT_EQ(m.managed_memory_bytes, 0u);
  EXPECT_TRUE(m.spill_prefixes.empty());
  EXPECT_EQ(s().worker("w1")->nbytes_in_memory, 0u);

  auto e = on(SchedulerMessage(ts::StateCleared{K("gone"), 0, 0}));
  auto done = of_kind<tc::RestartComplete>(to_c(e, "c"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].request_id, 5u);
}

// ---- heartbeats ----------------------------------------------------------------------------------------

TEST_F(HandlersTest, HeartbeatsCountErrorLogIncreasesAndSaturate) {
  b.worker("w1");
  auto beat = [&](std::string_view w, uint64_t errors, uint64_t mem = 0) {
    WorkerMetrics m;
    m.error_log_count = errors;
    m.memory_bytes = mem;
    m.cpu_percent = 12.5;
    on(SchedulerMessage(ts::Heartbeat{K(w), velmor_core::Box<WorkerMetrics>(m)}));
  };
  struct Step {
    uint64_t reported;
    uint64_t total_after;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The total grows by increases: 3, then 2 more to 5. The drop to 2 means the worker's counter
  // started again and adds nothing, and 4 then adds 2 to reach 7. The next step would add max - 4
  // to 7, beyond the range, so the total stays at max, and repeating the same value adds nothing.
  for (const Step& st : {Step{3, 3}, Step{5, 5}, Step{2, 5}, Step{4, 7}, Step{max, max}, Step{max, max}}) {
    beat("w1", st.reported, 64);
    EXPECT_EQ(s().error_log_count, st.total_after) << st.reported;
  }
  EXPECT_EQ(s().worker("w1")->metrics.memory_bytes, 64u);
  auto trace = rec->starting("Heartbeat from w1: cpu=12.5% mem=64 bytes");
  // Six heartbeats were sent and each left one trace line, so the steps that add nothing to the
  // total are logged as well.
  EXPECT_EQ(trace.size(), 6u);
  EXPECT_EQ(trace[0].level, vlog::Level::Trace);
  EXPECT_EQ(trace[0].target, "memory");

  // An unregistered worker's heartbeat is not stored and counts nothing.
  beat("ghost", 1000);
  EXPECT_EQ(s().worker("ghost"), nullptr);
  EXPECT_EQ(s().error_log_count, max);
}

TEST_F(HandlersTest, StaleHeartbeatLosesItsCumulativeFiguresAndAggregatesSaturate) {
  b.worker("w1");
  b.worker("w2");
  // The epoch is set by hand to 2, so a heartbeat with generation 1 counts as one sent before the
  // latest clear.
  s().metrics_epoch = 2;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  WorkerMetrics old;
  old.clear_generation = 1;
  old.memory_bytes = 77;
  old.spill_count = 9;
  old.bytes_sent = 100;
  on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(old)}));
  // Memory use is a present reading and is kept. The spill count and the bytes sent add up since
  // the last clear, so values from the old run are taken as 0.
  EXPECT_EQ(s().worker("w1")->metrics.memory_bytes, 77u);
  EXPECT_EQ(s().worker("w1")->metrics.spill_count, 0u);
  EXPECT_EQ(s().worker("w1")->metrics.bytes_sent, 0u);

  WorkerMetrics big;
  big.clear_generation = 2;
  // Together with the 5 from w2 this would pass the largest value, and so would the bytes sent. A
  // wrapped sum would show as 3 or 4, so the aggregates have to stop at max.
  big.spill_count = max - 1;
  big.bytes_sent = max;
  on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(big)}));
  WorkerMetrics more;
  more.clear_generation = 2;
  more.spill_count = 5;
  more.bytes_sent = 5;
  on(SchedulerMessage(ts::Heartbeat{K("w2"), velmor_core::Box<WorkerMetrics>(more)}));
  const auto& a = velmor_core::timing_buckets::g_aggregates;
  EXPECT_EQ(a.workers.load(), 2u);
  EXPECT_EQ(a.spill_count.load(), max);
  EXPECT_EQ(a.bytes_sent.load(), max);
}

// ---- client telemetry ----------------------------------------------------------------------------------

TEST_F(HandlersTest, ClientTelemetryFiltersSpansClosesPhasesAndBoundsSamples) {
  s().add_client(W("c"));
  ActiveClientPhase phase;
  phase.name = "dask_compute";
  phase.trace_id = 77;
  s().active_client_phases[W("c")] = phase;

  ts::ClientTelemetry t;
  t.client = K("c");
  auto span = [](std::string name, uint64_t trace) {
    velmor_core::spans::SpanEventWire w;
    w.name = std::move(name);
    w.trace_id = trace;
    // The client's own number must not be taken over: the recorded span gets a new id, so it
    // cannot clash with the scheduler's spans.
    w.span_id = 424242;
    w.start_ns = 1;
    w.end_ns = 2;
    return w;
  };
  // The first lacks the client prefix and the second has the prefix but an unknown name, so both
  // are dropped, with different log lines. The third is recorded and closes the open phase.
  t.spans = {span("scheduler.transition", 0), span("client.bogus", 0), span("client.dask_compute", 0)};
  ClientEventWire fallback;
  fallback.kind = "dask_expression_fallback";
  // The key "stage" appears twice and the first value wins. Keys that are absent, such as
  // fallback_to, leave an empty field in the log line, and the line break in the reason is
  // escaped.
  fallback.metadata = {{"stage", "lower"}, {"reason", "no\nway"}, {"stage", "ignored"}};
  t.events = {fallback};
  // One more than the queue holds: the sample with timestamp 0 is pushed out, leaving 1 to 3000.
  for (uint64_t i = 0; i < 3001; ++i) t.metrics.push_back(ClientMetricsPoint{i, 0.0, 0});

  // The buffer is emptied right after tracing is turned on, so the spans taken later come from
  // this message.
  velmor_core::spans::enable_tracing(16);
  (void)velmor_core::spans::take_spans();
  EXPECT_TRUE(on(SchedulerMessage(std::move(t))).empty());
  auto recorded = velmor_core::spans::take_spans();
  velmor_core::spans::disable_tracing();

  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "client.dask_compute");
  EXPECT_NE(recorded[0].span_id, 424242u);
  EXPECT_FALSE(s().active_client_phases.contains("c"));

  auto non_client = rec->starting("Dropped client-pushed span with non-client name: ");
  ASSERT_EQ(non_client.size(), 1u);
  EXPECT_EQ(non_client[0].message, "Dropped client-pushed span with non-client name: \"scheduler.transition\"");
  auto unknown = rec->starting("Dropped client span with unknown name: ");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].message, "Dropped client span with unknown name: \"client.bogus\"");
  EXPECT_EQ(unknown[0].target, "lifecycle");
  auto fb = rec->starting("Expression fallback for c");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].message, "Expression fallback for c: stage=lower fallback_to= collections= reason=no\\nway");
  EXPECT_EQ(fb[0].target, "scheduling");

  size_t client_events = 0;
  s().events.for_each([&](const Event& ev) {
    if (auto* c = std::get_if<event::ClientEvent>(&ev.kind)) client_events += c->kind == "dask_expression_fallback";
  });
  EXPECT_EQ(client_events, 1u);

  const auto& q = s().client_metrics.at(W("c"));
  ASSERT_EQ(q.size(), SchedulerState::kClientMetricsCapacity);
  EXPECT_EQ(q.front().timestamp_ns, 1u);
  EXPECT_EQ(q.back().timestamp_ns, 3000u);
  // Peer-named tables hash with the state's keyed hash.
  static_assert(std::is_same_v<std::decay_t<decltype(s().client_metrics)>::hasher, KeyHash>);
}

TEST_F(HandlersTest, ClientSpanClosesOnlyAMatchingPhase) {
  struct Case {
    std::string span;
    uint64_t trace;
    bool closes;
  };
  // The name has to match the open phase, and so does the trace id, except that a span with trace
  // id 0 closes a phase of the same name whatever its trace. The phase has trace 77, so 5 does not
  // close it, and the persist span fails on its name.
  for (const Case& c : {Case{"client.dask_compute", 77, true}, Case{"client.dask_compute", 5, false},
                        Case{"client.dask_persist", 0, false}, Case{"client.dask_compute", 0, true}}) {
    ActiveClientPhase phase;
    phase.name = "dask_compute";
    phase.trace_id = 77;
    // Set anew in each round, because a matching span in the round before has removed it.
    s().active_client_phases[W("c")] = phase;
    ts::ClientTelemetry t;
    t.client = K("c");
    velmor_core::spans::SpanEventWire w;
    w.name = c.span;
    w.trace_id = c.trace;
    t.spans.push_back(w);
    on(SchedulerMessage(std::move(t)));
    EXPECT_EQ(!s().active_client_phases.contains("c"), c.closes) << c.span << " " << c.trace;
  }
}

}  // namespace
}  // namespace velmor_scheduler

namespace velmor_scheduler {
namespace {

// Registering again replaces the worker's record, and removing a worker normally counts as its
// answer to a pending restart. Here that must not happen: the new incarnation is told to clear,
// and the client hears of completion after it has answered.
TEST_F(HandlersTest, ReRegisteredWorkerStaysAwaitedUntilItsNewIncarnationClears) {
  b.worker("w1");
  s().add_client(W("c"));
  on(SchedulerMessage(ts::Restart{K("c"), 4}), "c");
  auto again = on(SchedulerMessage(reg("w1")));
  auto clear = of_kind<tw::ClearState>(to_w(again, "w1"));
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(clear[0].metrics_epoch, 1u);
  ASSERT_EQ(s().pending_restarts.size(), 1u);
  EXPECT_TRUE(s().pending_restarts[0].waiting_on.contains(W("w1")));
  auto done = on(SchedulerMessage(ts::StateCleared{K("w1"), 0, 0}));
  EXPECT_EQ(of_kind<tc::RestartComplete>(to_c(done, "c")).size(), 1u);
}

// A graph wider than the cluster leaves queued roots, cohorts and homes behind; the reset
// must leave a state the validator accepts and that runs the same graph again.
TEST_F(HandlersTest, RestartAfterAWideGraphLeavesAStateThatRunsAgain) {
  // Two workers with one thread each face 40 leaves that are ready at once, so most of them have
  // to queue.
  on(SchedulerMessage(reg("w1", 1)));
  on(SchedulerMessage(reg("w2", 1)));
  auto graph = [] {
    ts::UpdateGraph g;
    g.client = K("c");
    velmor_core::TaskSpec total;
    total.key = K("total-1");
    total.run_spec = velmor_core::RunSpec::blob(velmor_core::SharedBytes());
    for (int i = 0; i < 40; ++i) {
      velmor_core::TaskSpec leaf;
      leaf.key = K("('leaf', " + std::to_string(i) + ")");
      leaf.run_spec = velmor_core::RunSpec::blob(velmor_core::SharedBytes());
      // Leaf i has priority 2i and its inc has 2i + 1, so each pair lies next to each other in the
      // order. The final task's 100 comes after the last inc, at 79.
      leaf.priority = velmor_core::Priority{2 * i, 0};
      velmor_core::TaskSpec inc;
      inc.key = K("('inc', " + std::to_string(i) + ")");
      inc.run_spec = velmor_core::RunSpec::blob(velmor_core::SharedBytes());
      inc.priority = velmor_core::Priority{2 * i + 1, 0};
      inc.dependencies = {leaf.key};
      total.dependencies.push_back(inc.key);
      g.tasks.push_back(std::move(leaf));
      g.tasks.push_back(std::move(inc));
    }
    total.priority = velmor_core::Priority{100, 0};
    g.tasks.push_back(std::move(total));
    g.keys = {K("total-1")};
    return g;
  };
  on(SchedulerMessage(ts::RegisterClient{K("c")}));
  on(SchedulerMessage(graph()));
  // 40 leaves, 40 incs and the total make 81.
  ASSERT_EQ(s().tasks.size(), 81u);
  ASSERT_TRUE(try_validate_state(s()).ok());
  // These checks make sure the graph really filled the tables. Without them the emptiness checked
  // after the restart could pass for a graph that had never used them.
  EXPECT_FALSE(s().queued.empty());
  EXPECT_GT(s().cohorts.node_count(), 0u);
  EXPECT_FALSE(s().groups.empty());

  on(SchedulerMessage(ts::Restart{K("c"), 1}), "c");
  auto valid = try_validate_state(s());
  ASSERT_TRUE(valid.ok()) << valid.error().display();
  EXPECT_TRUE(s().queued.empty());
  EXPECT_TRUE(s().parked.empty());
  EXPECT_EQ(s().cohorts.node_count(), 0u);
  EXPECT_TRUE(s().homes.empty());
  EXPECT_TRUE(s().release_targets.empty());
  for (auto w : {"w1", "w2"}) on(SchedulerMessage(ts::StateCleared{K(w), 0, 0}));

  // The same keys are sent again. Anything left over from the first run under those keys would
  // show here, as a task not assigned or as a state the validator rejects.
  auto e = on(SchedulerMessage(graph()));
  size_t assigned = 0;
  for (auto w : {"w1", "w2"}) {
    assigned += of_kind<tw::ComputeTask>(to_w(e, w)).size();
    // A batched message counts with the number of its tasks, so the sum is the number of tasks
    // handed out in either form.
    for (const auto& m : of_kind<tw::ComputeTasks>(to_w(e, w))) assigned += m.tasks.size();
  }
  EXPECT_GE(assigned, 2u);
  valid = try_validate_state(s());
  EXPECT_TRUE(valid.ok()) << valid.error().display();
}

}  // namespace
}  // namespace velmor_scheduler

namespace velmor_scheduler {
namespace {

// A worker with free slots while work is queued gets some with its next heartbeat.
TEST_F(HandlersTest, HeartbeatRefillsAFreeWorkerFromTheQueue) {
  // w2 has one thread for ten ready roots, so the queue is sure to hold work when w1 joins.
  on(SchedulerMessage(reg("w2", 1)));
  ts::UpdateGraph g;
  g.client = K("c");
  for (int i = 0; i < 10; ++i) {
    velmor_core::TaskSpec t;
    t.key = K("('root', " + std::to_string(i) + ")");
    t.run_spec = velmor_core::RunSpec::blob(velmor_core::SharedBytes());
    t.priority = velmor_core::Priority{i, 0};
    g.keys.push_back(t.key);
    g.tasks.push_back(std::move(t));
  }
  on(SchedulerMessage(std::move(g)));
  ASSERT_FALSE(s().queued.empty());
  // w1 joins without the placement pass registration runs, as if its slots freed up unseen.
  WorkerMessages ignored;
  // Writes the record directly; the messages it produces are dropped, so at this point w1 has free
  // slots and nothing has been assigned to it.
  s().register_worker_record(NewWorker{W("w1"), 1, std::nullopt, 0}, ignored);

  WorkerMetrics m;
  auto e = on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(m)}));
  // The state and the message have to agree: the task is booked as processing on w1, and w1 is
  // sent something in the same step.
  EXPECT_FALSE(s().worker("w1")->processing.empty());
  EXPECT_FALSE(to_w(e, "w1").empty());
  EXPECT_TRUE(try_validate_state(s()).ok());

  // The record follows the worker's pause flag, which placement reads.
  m.paused = true;
  on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(m)}));
  EXPECT_TRUE(s().worker("w1")->paused);
  m.paused = false;
  on(SchedulerMessage(ts::Heartbeat{K("w1"), velmor_core::Box<WorkerMetrics>(m)}));
  EXPECT_FALSE(s().worker("w1")->paused);

  // An unknown worker's heartbeat hands out nothing.
  EXPECT_TRUE(on(SchedulerMessage(ts::Heartbeat{K("ghost"), velmor_core::Box<WorkerMetrics>(m)})).empty());
}

}  // namespace
}  // namespace velmor_scheduler
