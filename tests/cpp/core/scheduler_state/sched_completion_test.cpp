/*
 * Exercises what the scheduler does when workers report results, give up replicas or return values
 * for a client. Most tests set up tasks and holders with Builder, then call handle_tasks_finished,
 * process_speculative_release or handle_data_for_client and compare messages, task state,
 * counters, events and log lines. A finished report updates the prefix and group statistics and
 * moves the task to Memory, and the keys it lists as released go through the same replica
 * bookkeeping as a direct speculative release. The direct call only fills a recommendation map,
 * while the batch handler also carries the resulting transitions out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metric_counters.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_completion_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;
using A = StartstopAction;
namespace counters = velmor_core::metric_counters;
namespace vlog = velmor_base::log;

namespace {

void wants(Builder& b, std::string_view key, std::string_view client = "c") {
  // The client is added only when missing, so one client can want several keys through repeated
  // calls.
  if (!b.s->clients.contains(W(client))) b.s->add_client(W(client));
  b.s->task(key)->who_wants.insert(W(client));
  b.s->clients.at(W(client)).wants_what.insert(K(key));
}

TaskFinishedSpec report(std::string_view key, int64_t nbytes, std::vector<Startstop> phases = {},
                        std::vector<std::string_view> released = {}) {
  TaskFinishedSpec r;
  r.key = K(key);
  r.nbytes = nbytes;
  // The fixed thread id is looked for again in the task stream, which shows that it travels from
  // the report to the event.
  r.thread_id = 3;
  r.startstops = std::move(phases);
  for (auto k : released) r.released_keys.push_back(K(k));
  return r;
}

// Builds a compute phase in nanoseconds that starts at one second. compute_s(0.5) runs from
// 1,000,000,000 to 1,500,000,000, which the completion event reports as 500,000 microseconds.
Startstop compute_s(double secs) { return Startstop{A::Compute, 1'000'000'000, 1'000'000'000 + uint64_t(secs * 1e9)}; }

// A wanted task running on the worker.
void running(Builder& b, std::string_view key, std::string_view on) {
  // The client's interest matters: a finished task that nobody wants is released and forgotten in
  // the same call, and a test could no longer look it up in Memory.
  b.task(key);
  wants(b, key);
  b.processing(key, on);
}

std::vector<std::string> names(const std::vector<WorkerMessage>& list) {
  std::vector<std::string> v;
  for (const auto& m : list) v.push_back(std::string(m.name()));
  return v;
}

// Collects the logged events of one kind, oldest index first. The pointers lead into the state's
// own event log, so read them before a further call adds events.
template <typename T>
std::vector<const T*> events_of(const SchedulerState& s) {
  std::vector<const T*> v;
  for (size_t i = 0; i < s.events.len(); ++i) {
    if (auto* e = std::get_if<T>(&s.events.at(i).kind)) v.push_back(e);
  }
  return v;
}

// Routes log lines that pass the filter into a LinesSink for as long as the object lives. The sink
// is declared before the guard because members are initialised in that order and the guard's
// pipeline already needs it.
struct Capture {
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  vlog::ThreadPipelineGuard guard;
  explicit Capture(const char* filter)
      : guard(vlog::install_thread_pipeline(
            {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse(filter), false, sink)})) {}
  // Compares whole lines, so the expected text needs the level, the target and the closing
  // newline. Only the first word of the written line has been cut off by the sink.
  bool has(std::string_view line) const {
    for (const auto& l : sink->lines) {
      if (l == line) return true;
    }
    return false;
  }
};

}  // namespace

// ---- finished tasks ----------------------------------------------------------------------------

// A stale report moves nothing to Memory, but the inputs its worker says it dropped are gone
// from there all the same.
TEST(SchedCompletion, StaleMiddleReportIsSkippedButItsReleasesHold) {
  Builder b;
  b.worker("w", 4);
  running(b, "t1", "w");
  b.task("t2");
  wants(b, "t2");
  b.in_memory("t2", 1, {"w"});
  running(b, "t3", "w");
  b.task("held");
  wants(b, "held");
  b.in_memory("held", 5, {"w"});
  // The counters are shared by the whole process and other tests move them too, so only
  // differences from these starting values are checked.
  const uint64_t done0 = counters::scheduler.tasks_completed.load();
  const uint64_t count0 = counters::scheduler.handle_task_finished.count.load();
  Capture cap("scheduling=debug");
  std::vector<TaskFinishedSpec> batch;
  batch.push_back(report("t1", 10));
  // t2 is already in Memory, which makes its report stale. It stands between two good ones to show
  // that skipping it does not end the batch, and it names "held" to show that its releases still
  // count.
  batch.push_back(report("t2", 10, {}, {"held"}));
  batch.push_back(report("t3", 10));
  auto [cm, wm] = b.s->handle_tasks_finished(W("w"), std::move(batch));
  EXPECT_EQ(b.s->task("t1")->state, S::Memory);
  EXPECT_EQ(b.s->task("t3")->state, S::Memory);
  EXPECT_FALSE(b.s->task("held")->who_has.contains(W("w")));
  EXPECT_EQ(counters::scheduler.tasks_completed.load() - done0, 2u);
  // All three reports count as handled, but only t1 and t3 as completed.
  EXPECT_EQ(counters::scheduler.handle_task_finished.count.load() - count0, 3u);
  EXPECT_TRUE(cap.has("DEBUG scheduling: Ignoring stale TaskFinished for t2 from w\n"));
  ASSERT_TRUE(cm.contains(W("c")));
  EXPECT_EQ(cm.at(W("c")).size(), 2u);  // KeyInMemory for t1 and t3

  // Reports from another worker, or for unknown tasks, are stale too.
  running(b, "t4", "w");
  std::vector<TaskFinishedSpec> other;
  other.push_back(report("t4", 1));
  other.push_back(report("nope", 1));
  // t4 is running on w, so a report from v must not finish it. Neither this nor the unknown key
  // raises the completed count, which stays at 2.
  b.s->handle_tasks_finished(W("v"), std::move(other));
  EXPECT_EQ(b.s->task("t4")->state, S::Processing);
  EXPECT_EQ(counters::scheduler.tasks_completed.load() - done0, 2u);
}

TEST(SchedCompletion, EmptyBatchTouchesNothing) {
  Builder b;
  b.worker("w");
  const uint64_t count0 = counters::scheduler.handle_task_finished.count.load();
  auto [cm, wm] = b.s->handle_tasks_finished(W("w"), {});
  EXPECT_TRUE(cm.empty());
  EXPECT_TRUE(wm.empty());
  EXPECT_EQ(counters::scheduler.handle_task_finished.count.load(), count0);
}

TEST(SchedCompletion, DurationAverageSizesAndStream) {
  struct Case {
    const char* name;
    std::vector<Startstop> phases;
    int64_t nbytes;
    double avg_before;
    double avg_after;
    double total_after;
    uint64_t event_us;
    size_t stream_events;
  };
  // An average of -1 means nothing has been measured yet, so the first duration replaces it. Later
  // ones move it by a tenth of the gap: from 2.0 with a new 1.0 it becomes 0.9 x 2.0 + 0.1 x 1.0 =
  // 1.9. A report without a usable compute phase leaves the average alone and adds nothing to the
  // total. With several compute phases only the first counts, so 0.5 s is used and 3.0 s ignored.
  const Case cases[] = {
      {"first measurement sets the average", {compute_s(2.0)}, 100, -1.0, 2.0, 2.0, 2'000'000, 1},
      {"later ones blend in", {compute_s(1.0)}, 100, 2.0, 1.9, 1.0, 1'000'000, 1},
      {"transfer only: no duration", {Startstop{A::Transfer, 10, 500}}, 100, 2.0, 2.0, 0.0, 0, 1},
      {"compute ending before it starts", {Startstop{A::Compute, 900, 100}}, 100, 2.0, 2.0, 0.0, 0, 1},
      {"the first compute phase counts",
       {Startstop{A::Deserialize, 0, 5}, compute_s(0.5), compute_s(3.0)}, 100, -1.0, 0.5, 0.5, 500'000, 1},
      {"no phases: nothing for the stream", {}, 100, -1.0, -1.0, 0.0, 0, 0},
      {"a negative size counts as 0", {}, -4096, -1.0, -1.0, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.worker("w", 2);
    running(b, "x-1", "w");
    const uint32_t p = b.s->task("x-1")->prefix_id;
    // Only the average is preset, not the total, which is why the total afterwards holds just the
    // one new duration.
    b.s->prefixes[p].avg_duration = c.avg_before;
    std::vector<TaskFinishedSpec> batch;
    batch.push_back(report("x-1", c.nbytes, c.phases));
    b.s->handle_tasks_finished(W("w"), std::move(batch));
    const PrefixState& ps = b.s->prefixes[p];
    EXPECT_DOUBLE_EQ(ps.avg_duration, c.avg_after);
    EXPECT_DOUBLE_EQ(ps.total_duration, c.total_after);
    const uint64_t size = c.nbytes < 0 ? 0 : static_cast<uint64_t>(c.nbytes);
    EXPECT_EQ(ps.total_nbytes, size);
    // A size of 0, even one clamped from a negative number, still counts as a sized result. The
    // same clamped size must show up in the task, worker, prefix and event figures.
    EXPECT_EQ(ps.sized_results, 1u);
    const TaskState& t = *b.s->task("x-1");
    EXPECT_EQ(t.state, S::Memory);
    EXPECT_EQ(t.nbytes, static_cast<int64_t>(size));
    EXPECT_EQ(b.s->worker("w")->nbytes_in_memory, size);
    EXPECT_EQ(b.s->worker("w")->bytes_produced, size);
    EXPECT_EQ(ps.memory_bytes, static_cast<int64_t>(size));
    auto done = events_of<event::TaskCompleted>(*b.s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->compute_us, c.event_us);
    EXPECT_EQ(done[0]->nbytes, size);
    EXPECT_EQ(done[0]->worker, W("w"));
    // The stream gets an event as soon as the report has any phase, even one that yields no
    // duration. It keeps the phases exactly as reported, including a reversed one.
    ASSERT_EQ(b.s->task_stream.events().size(), c.stream_events);
    if (c.stream_events) {
      const TaskStreamEvent& e = b.s->task_stream.events().front();
      EXPECT_EQ(e.thread_id, 3u);
      EXPECT_FALSE(e.erred);
      EXPECT_EQ(e.startstops, c.phases);
    }
  }
}

TEST(SchedCompletion, GroupTotalsAndUnwantedResultsAreReleased) {
  Builder b;
  b.worker("w", 2);
  b.task("x-1");
  b.s->groups.push_back(SchedTaskGroup{});
  b.s->groups[0].group.name = W("g");
  b.s->task("x-1")->group_id = 0;
  // The group is attached after the task was created, so the task is counted in it by hand.
  // Otherwise the move to Processing would take it out of a count that never included it.
  b.s->groups[0].state_counts[0] = 1;
  b.processing("x-1", "w");
  std::vector<TaskFinishedSpec> batch;
  batch.push_back(report("x-1", 7, {compute_s(0.25)}));
  auto [cm, wm] = b.s->handle_tasks_finished(W("w"), std::move(batch));
  // The totals are kept in the group itself, so they outlast the task, which is gone by the time
  // they are read.
  EXPECT_DOUBLE_EQ(b.s->groups[0].total_duration, 0.25);
  EXPECT_EQ(b.s->groups[0].total_nbytes, 7u);
  // Nobody wanted it: released and forgotten in the same call, its holder told to free it.
  EXPECT_EQ(b.s->task("x-1"), nullptr);
  ASSERT_TRUE(wm.contains(W("w")));
  EXPECT_EQ(names(wm.at(W("w"))), std::vector<std::string>{"FreeKeys"});
}

// ---- speculative releases ---------------------------------------------------------------------

TEST(SchedCompletion, SpeculativeReleaseOfTheOnlyReplica) {
  Builder b;
  b.worker("w", 4);
  b.task("k");
  wants(b, "k");
  b.in_memory("k", 8, {"w"});
  // The client has asked for the value and w was to deliver it. With w's copy gone there is no
  // other holder to ask.
  b.s->task("k")->desires_result.insert(W("c"));
  b.s->task("k")->pending_data_requests.insert(W("c"), W("w"));
  Capture cap("velmor_core::scheduler::transitions=debug,scheduling=debug");
  Recommendations recs;
  ClientMessages cm;
  WorkerMessages wm;
  b.s->process_speculative_release(K("k"), W("w"), recs, cm, wm);
  // Released at once; the client's request is dropped, not redirected, and as the client
  // still wants the key it is recommended for computing again.
  const TaskState& k = *b.s->task("k");
  EXPECT_EQ(k.state, S::Released);
  EXPECT_TRUE(k.who_has.empty());
  EXPECT_FALSE(b.s->worker("w")->has_what.contains(K("k")));
  EXPECT_EQ(b.s->worker("w")->nbytes_in_memory, 0u);
  EXPECT_TRUE(k.pending_data_requests.is_empty());
  EXPECT_TRUE(k.desires_result.contains(W("c")));
  // The worker has already dropped the data, so it is not told to free it. The recommendation of
  // Waiting is left for the caller to apply, and desires_result stays so the client can still be
  // served after a new run.
  EXPECT_TRUE(wm.empty());
  EXPECT_EQ(recs.at(K("k")), S::Waiting);
  auto freed = events_of<event::DataFreed>(*b.s);
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0]->key, K("k"));
  EXPECT_EQ(freed[0]->worker, W("w"));
  EXPECT_TRUE(cap.has("DEBUG velmor_core::scheduler::transitions: Task k freed its last replica via speculative release\n"));
  EXPECT_TRUE(cap.has("DEBUG scheduling: Speculative release: k freed from w\n"));
}

TEST(SchedCompletion, ReleasedKeysOfAReportAreApplied) {
  Builder b;
  b.worker("w", 4);
  b.task("k");
  wants(b, "k");
  b.in_memory("k", 8, {"w"});
  running(b, "t", "w");
  std::vector<TaskFinishedSpec> batch;
  batch.push_back(report("t", 1, {}, {"k"}));
  b.s->handle_tasks_finished(W("w"), std::move(batch));
  EXPECT_EQ(b.s->task("t")->state, S::Memory);
  // k lost its only replica and, still wanted, runs again.
  EXPECT_EQ(b.s->task("k")->state, S::Processing);
  // Only the 1 byte of t is left. The 8 bytes of k were taken off when its replica went.
  EXPECT_EQ(b.s->worker("w")->nbytes_in_memory, 1u);
}

TEST(SchedCompletion, SpeculativeReleaseWithAnotherHolderRedirectsRequestsAndReplacesDependents) {
  Builder b;
  b.worker("w1", 4);
  b.worker("w2", 4);
  b.task("k");
  wants(b, "k");
  b.in_memory("k", 8, {"w1", "w2"});
  b.s->task("k")->desires_result.insert(W("c"));
  b.s->task("k")->pending_data_requests.insert(W("c"), W("w1"));
  // The request of d already points at w2 and must stay as it is. Only the request of c, which
  // relied on w1, may cause a new GetData.
  b.s->task("k")->pending_data_requests.insert(W("d"), W("w2"));
  // A dependent already running on the releasing worker, and one running elsewhere.
  b.task("dep1", {"k"});
  wants(b, "dep1");
  b.processing("dep1", "w1");
  b.task("dep2", {"k"});
  wants(b, "dep2");
  b.processing("dep2", "w2");
  Recommendations recs;
  ClientMessages cm;
  WorkerMessages wm;
  b.s->process_speculative_release(K("k"), W("w1"), recs, cm, wm);
  const TaskState& k = *b.s->task("k");
  EXPECT_EQ(k.state, S::Memory);
  EXPECT_EQ(k.who_has.size(), 1u);
  EXPECT_EQ(*k.pending_data_requests.get(W("c")), W("w2"));
  EXPECT_EQ(*k.pending_data_requests.get(W("d")), W("w2"));
  ASSERT_TRUE(wm.contains(W("w2")));
  ASSERT_EQ(wm.at(W("w2")).size(), 1u);
  EXPECT_EQ(std::get<to_worker::GetData>(wm.at(W("w2"))[0]), (to_worker::GetData{{K("k")}, W("c")}));
  // Only dep1 is recommended for release, because it was placed on the worker that just lost its
  // input. dep2 runs on w2, which still holds k.
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs.at(K("dep1")), S::Released);

  // A key the worker does not hold, or an unknown key, is ignored without an event.
  const uint64_t ev = b.s->events.events_total();
  // The first call has already taken w1 off the holders, so repeating it meets a key the worker
  // does not have. The event total must not move for either call.
  b.s->process_speculative_release(K("k"), W("w1"), recs, cm, wm);
  b.s->process_speculative_release(K("ghost"), W("w1"), recs, cm, wm);
  EXPECT_EQ(b.s->events.events_total(), ev);
}

TEST(SchedCompletion, SpeculativeReleaseRetiresCopiesFromTheReleasingWorker) {
  // Credit 1 into d: the first copy starts, the second waits in d's queue.
  Builder b(quiet_settings(1));
  b.worker("w1");
  b.worker("w2");
  b.worker("d", 4);
  for (auto k : {"k1", "k2"}) {
    b.task(k);
    wants(b, k);
    b.in_memory(k, 8, {"w1", "w2"});
  }
  // Messages from setting up the copies go into their own map, so wm later shows only what the
  // releases caused.
  WorkerMessages sent;
  issue_or_defer_send(*b.s, W("w1"), K("k1"), 8, W("d"), std::nullopt, W("p"), W("g"), sent);
  issue_or_defer_send(*b.s, W("w1"), K("k2"), 8, W("d"), std::nullopt, W("p"), W("g"), sent);
  ASSERT_EQ(b.s->worker("d")->outbound_queue.size(), 1u);
  Recommendations recs;
  ClientMessages cm;
  WorkerMessages wm;
  // Dropping k2 on w1 takes its queued copy out and orders it again from w2 (still queued
  // behind the started copy).
  b.s->process_speculative_release(K("k2"), W("w1"), recs, cm, wm);
  ASSERT_EQ(b.s->worker("d")->outbound_queue.size(), 1u);
  EXPECT_EQ(b.s->worker("d")->outbound_queue.front().source, W("w2"));
  // The pending transfer exists for a queued copy as well as a started one, and its source must
  // change together with the queue entry. If they differed, the records would name the wrong
  // sender.
  EXPECT_EQ(b.s->pending_transfers.at(KeyPair{K("k2"), W("d")}).source, W("w2"));
  // Dropping k1 on w1 retires its started copy, which frees d's credit: the queued copy of
  // k2 starts from w2, and k1 is ordered again from w2 only by a later repair.
  b.s->process_speculative_release(K("k1"), W("w1"), recs, cm, wm);
  EXPECT_FALSE(b.s->pending_transfers.contains(KeyPair{K("k1"), W("d")}));
  EXPECT_TRUE(b.s->worker("d")->outbound_queue.empty());
  ASSERT_TRUE(wm.contains(W("w2")));
  EXPECT_EQ(names(wm.at(W("w2"))), std::vector<std::string>{"SendData"});
  // One incoming copy remains, that of k2. The retired copy of k1 has to be taken off the count,
  // or d's single credit would look used and k2 could not start.
  EXPECT_EQ(b.s->worker("d")->pending_incoming_count, 1u);
}

// ---- values for clients -----------------------------------------------------------------------

TEST(SchedCompletion, DataForClientIsForwardedEvenForForgottenKeys) {
  Builder b;
  b.worker("w");
  b.task("k");
  wants(b, "k");
  b.in_memory("k", 3, {"w"});
  b.s->task("k")->desires_result.insert(W("c"));
  b.s->task("k")->pending_data_requests.insert(W("c"), W("w"));
  Capture cap("client=info");
  SerializedValue v;
  // The logged size adds header and buffers: 3 bytes plus one buffer of ten bytes gives the 13 in
  // the log line.
  v.header = Bytes{1, 2, 3};
  v.buffers.push_back(Bytes(10, 7));
  auto [cm, wm] = b.s->handle_data_for_client(K("k"), v, W("c"));
  EXPECT_TRUE(wm.empty());
  ASSERT_EQ(cm.size(), 1u);
  ASSERT_EQ(cm.at(W("c")).size(), 1u);
  const auto& r = std::get<to_client::TaskResult>(cm.at(W("c"))[0]);
  EXPECT_EQ(r.key, K("k"));
  EXPECT_EQ(r.value, v);
  // Delivery closes the request on both records but leaves who_wants alone, since receiving a
  // value does not mean the client has released the key.
  EXPECT_TRUE(b.s->task("k")->desires_result.is_empty());
  EXPECT_TRUE(b.s->task("k")->pending_data_requests.is_empty());
  EXPECT_TRUE(b.s->task("k")->who_wants.contains(W("c")));
  // The line starts with a space because the level is padded to five characters, as wide as DEBUG.
  EXPECT_TRUE(cap.has(" INFO client: Forwarding TaskResult for key k to client c (13 bytes)\n"))
      << ::testing::PrintToString(cap.sink->lines);

  auto [cm2, wm2] = b.s->handle_data_for_client(K("gone"), SerializedValue{}, W("nobody"));
  // Neither the key nor the client is known here, yet the reply is still addressed to the client
  // named in the call.
  ASSERT_EQ(cm2.at(W("nobody")).size(), 1u);
}

}  // namespace sched_completion_test
