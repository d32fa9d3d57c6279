#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler_state/sched_log_capture.hpp"

namespace sched_remove_worker_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

using S = SchedulerTaskState;

void want(Builder& b, std::string_view key, std::string_view client) {
  b.s->add_client(W(client));
  b.s->clients.at(W(client)).wants_what.insert(K(key));
  b.s->task(key)->who_wants.insert(W(client));
}

template <typename M>
size_t count_of(const StepMessages& m, std::string_view worker) {
  auto it = m.second.find(W(worker));
  if (it == m.second.end()) return 0;
  size_t n = 0;
  for (const auto& msg : it->second) n += std::holds_alternative<M>(msg);
  return n;
}

// The whole state still holds together after the repair.
void expect_valid(const SchedulerState& s) {
  auto v = try_validate_state(s);
  EXPECT_TRUE(v.ok()) << (v.ok() ? std::string() : v.error().display());
}

std::vector<std::string> order(const SchedulerState& s) {
  std::vector<std::string> v;
  for (const auto& [a, w] : s.workers) v.push_back(a.str());
  return v;
}

}  // namespace

TEST(SchedRemoveWorker, OnlyHolderIsRecomputed) {
  Builder b;
  b.worker("a");
  b.worker("b");
  b.task("x-1");
  b.in_memory("x-1", 5, {"a"});
  want(b, "x-1", "c1");
  LogCapture logs("info");
  auto m = b.s->remove_worker("a");
  EXPECT_TRUE(logs.has("Removing worker a (processing=0, has_what=1)"));
  EXPECT_TRUE(logs.has("Task x-1 lost only replica, will recompute"));
  const TaskState& t = *b.s->task("x-1");
  EXPECT_EQ(t.state, S::Processing);
  EXPECT_EQ(t.processing_on->view(), "b");
  EXPECT_TRUE(t.who_has.empty());
  EXPECT_GE(count_of<to_worker::ComputeTask>(m, "b") + count_of<to_worker::ComputeTasks>(m, "b"), 1u);
  EXPECT_EQ(b.s->n_workers->load(), 1u);
  EXPECT_EQ(b.s->worker_count_signal->count, 1u);
  expect_valid(*b.s);
}

TEST(SchedRemoveWorker, OtherHolderKeepsTheValueAndServesTheClient) {
  Builder b;
  b.worker("a");
  b.worker("b");
  b.task("x-1");
  TaskState& t = b.in_memory("x-1", 5, {"a", "b"});
  want(b, "x-1", "c1");
  t.desires_result.insert(W("c1"));
  t.pending_data_requests.insert(W("c1"), W("a"));
  auto m = b.s->remove_worker("a");
  EXPECT_EQ(t.state, S::Memory);
  EXPECT_FALSE(t.who_has.contains(W("a")));
  ASSERT_EQ(count_of<to_worker::GetData>(m, "b"), 1u);
  const auto& get = std::get<to_worker::GetData>(m.second.at(W("b")).back());
  EXPECT_EQ(get.keys, std::vector<TaskKey>{K("x-1")});
  EXPECT_EQ(get.for_client.view(), "c1");
  EXPECT_EQ(t.pending_data_requests.get(W("c1"))->view(), "b");
  expect_valid(*b.s);
}

TEST(SchedRemoveWorker, RunningTasksArePlacedAgainAndTheirSendsCancelled) {
  Builder b;
  b.worker("a");
  b.worker("b");
  b.task("in-1");
  b.task("run-1", {"in-1"});
  b.s->prefixes[b.s->task("in-1")->prefix_id].dependents[W("run")] = 1;  // as ingestion counts the link
  want(b, "run-1", "c1");
  TaskState& in = b.in_memory("in-1", 5, {"a"});
  in.waiters.insert(K("run-1"));
  b.processing("run-1", "b", 0.5);
  in.pending_sends[W("b")] = SendTarget{W("run"), W("g")};
  // A copy out of b to a, and one into b from a.
  WorkerMessages out;
  b.task("y-1");
  b.in_memory("y-1", 7, {"b"});
  issue_or_defer_send(*b.s, W("b"), K("y-1"), 7, W("a"), std::nullopt, W("p"), W("g"), out);
  issue_or_defer_send(*b.s, W("a"), K("in-1"), 5, W("b"), K("run-1"), W("p"), W("g"), out);
  auto m = b.s->remove_worker("b");
  EXPECT_FALSE(in.pending_sends.get(W("b")));
  const TaskState& run = *b.s->task("run-1");
  EXPECT_EQ(run.state, S::Processing);
  EXPECT_EQ(run.processing_on->view(), "a");
  EXPECT_EQ(b.s->n_processing, 1u);
  EXPECT_DOUBLE_EQ(b.s->total_occupancy, b.s->worker("a")->occupancy);
  EXPECT_TRUE(b.s->pending_transfers.empty());
  EXPECT_EQ(b.s->worker("a")->pending_incoming_bytes, 0);
  EXPECT_EQ(b.s->total_pending_bytes, 0);
  EXPECT_EQ(b.s->total_threads, 1u);
  expect_valid(*b.s);
}

TEST(SchedRemoveWorker, TransferFromItIsIssuedAgainFromAnotherHolder) {
  Builder b;
  b.worker("a");
  b.worker("b");
  b.worker("c");
  b.task("x-1");
  b.in_memory("x-1", 9, {"a", "c"});
  WorkerMessages out;
  issue_or_defer_send(*b.s, W("a"), K("x-1"), 9, W("b"), K("use-1"), W("use"), W("ug"), out);
  auto m = b.s->remove_worker("a");
  auto it = b.s->pending_transfers.find(KeyPair{K("x-1"), W("b")});
  ASSERT_NE(it, b.s->pending_transfers.end());
  EXPECT_EQ(it->second.source.view(), "c");
  EXPECT_EQ(it->second.for_task.view(), "use-1");
  EXPECT_EQ(it->second.consumer_prefix.view(), "use");
  EXPECT_EQ(count_of<to_worker::SendData>(m, "c"), 1u);
  EXPECT_EQ(b.s->worker("b")->pending_incoming_bytes, 9);
  expect_valid(*b.s);
}

// The order that left a compute waiting for ever after a worker died: `a` receives x-1 from `b`
// and runs use-1, freeing its own input h-1 as told; `b` dies before the scheduler hears of the
// copy, so use-1 is taken back to be placed again and a's report of it comes late. Whether
// use-1 is by then on another worker (the report is stale) or on `a` again (the report is taken),
// h-1 is gone from `a`: kept listed there, work placed on `a` for it would wait for ever.
TEST(SchedRemoveWorker, ALateReportStillDropsTheInputsItsWorkerFreed) {
  for (const bool other_worker : {true, false}) {
    SCOPED_TRACE(other_worker);
    Builder b;
    b.worker("a");
    b.worker("b");
    if (other_worker) {
      b.worker("c");
      b.task("busy-1");
      b.processing("busy-1", "a");
    }
    b.task("h-1");
    b.task("x-1");
    b.task("use-1", {"h-1", "x-1"});
    for (auto dep : {"h-1", "x-1"}) b.s->prefixes[b.s->task(dep)->prefix_id].dependents[W("use")] = 1;
    want(b, "use-1", "c1");
    TaskState& h = b.in_memory("h-1", 5, {"a"});
    TaskState& x = b.in_memory("x-1", 5, {"b"});
    h.waiters.insert(K("use-1"));
    x.waiters.insert(K("use-1"));
    b.processing("use-1", "a");
    WorkerMessages out;
    issue_or_defer_send(*b.s, W("b"), K("x-1"), 5, W("a"), K("use-1"), W("use"), W("ug"), out);

    (void)b.s->remove_worker("b");
    const TaskState& use = *b.s->task("use-1");
    // Back to waiting for x-1 to be computed again, or (with `a` alone) placed on `a` again
    // beside it, as the scheduler's choice falls.
    const bool taken = use.state == S::Processing && use.processing_on == W("a");
    ASSERT_TRUE(taken || use.state == S::Waiting);
    ASSERT_FALSE(other_worker && taken);

    TaskFinishedSpec late;
    late.key = K("use-1");
    late.nbytes = 8;
    late.released_keys = {K("h-1")};
    auto m = b.s->handle_tasks_finished(W("a"), {late});
    EXPECT_FALSE(h.who_has.contains(W("a")));
    EXPECT_FALSE(b.s->worker("a")->has_what.contains(K("h-1")));
    if (!taken) {
      // Stale: `a` is told to drop the value it kept, and use-1 waits for h-1, held nowhere,
      // to be computed again.
      ASSERT_EQ(count_of<to_worker::FreeKeys>(m, "a"), 1u);
      for (const auto& msg : m.second.at(W("a"))) {
        if (auto* f = std::get_if<to_worker::FreeKeys>(&msg)) {
          EXPECT_EQ(f->keys, std::vector<TaskKey>{K("use-1")});
        }
      }
      EXPECT_EQ(use.state, S::Waiting);
      EXPECT_TRUE(use.waiting_on.contains(K("h-1")));
      EXPECT_EQ(h.state, S::Processing);
    } else {
      // Taken: the value on `a` is the result, and nothing needs h-1 any more.
      EXPECT_EQ(count_of<to_worker::FreeKeys>(m, "a"), 0u);
      EXPECT_EQ(use.state, S::Memory);
      EXPECT_TRUE(use.who_has.contains(W("a")));
      EXPECT_NE(h.state, S::Memory);
    }
    expect_valid(*b.s);
  }
}

// The other order the same deaths produced: `a` receives x-1 from `b`, `b` dies before a's
// report of the copy arrives, and x-1, held nowhere now, is computed again on `a`. The late
// report finds x-1 processing on `a`: telling `a` to free it would take the new compute (or
// the value it is about to report) with it, and use-1 would wait for ever.
TEST(SchedRemoveWorker, ALateCopyWhereItsKeyIsComputedAgainIsNotFreed) {
  Builder b;
  b.worker("a");
  b.worker("b");
  b.task("x-1");
  b.task("use-1", {"x-1"});
  b.s->prefixes[b.s->task("x-1")->prefix_id].dependents[W("use")] = 1;
  want(b, "use-1", "c1");
  TaskState& x = b.in_memory("x-1", 5, {"b"});
  x.waiters.insert(K("use-1"));
  b.processing("use-1", "a");
  WorkerMessages out;
  issue_or_defer_send(*b.s, W("b"), K("x-1"), 5, W("a"), K("use-1"), W("use"), W("ug"), out);

  (void)b.s->remove_worker("b");
  ASSERT_EQ(x.state, S::Processing);
  ASSERT_EQ(x.processing_on, W("a"));
  auto m = b.s->handle_data_received({K("x-1")}, W("b"), W("a"));
  EXPECT_EQ(count_of<to_worker::FreeKeys>(m, "a"), 0u);
  EXPECT_EQ(x.state, S::Processing);

  TaskFinishedSpec done;
  done.key = K("x-1");
  done.nbytes = 5;
  (void)b.s->handle_tasks_finished(W("a"), {done});
  EXPECT_EQ(x.state, S::Memory);
  EXPECT_TRUE(x.who_has.contains(W("a")));
  expect_valid(*b.s);
}

TEST(SchedRemoveWorker, ScatteredDataLostErrs) {
  Builder b;
  b.worker("a");
  b.worker("b");
  std::vector<ScatterDataSpec> items;
  items.push_back(ScatterDataSpec{K("s-0"), SerializedValue{}, 4});
  items.push_back(ScatterDataSpec{K("s-1"), SerializedValue{}, 4});
  b.s->handle_scatter_data(std::move(items), W("c1"), std::vector<TaskKey>{K("a")});
  // s-1 arrived; s-0 is still on its way.
  b.s->handle_data_received({K("s-1")}, W("client:c1"), W("a"));
  ASSERT_EQ(b.s->task("s-1")->state, S::Memory);
  auto m = b.s->remove_worker("a");
  auto text = [&](std::string_view key) {
    const TaskState& t = *b.s->task(key);
    EXPECT_EQ(t.state, S::Erred);
    return std::string(reinterpret_cast<const char*>(t.exception->data()), t.exception->size());
  };
  EXPECT_EQ(text("s-0"), "Scattered data s-0 was lost before reaching a worker");
  EXPECT_EQ(text("s-1"), "Scattered data s-1 was lost after worker receipt");
  EXPECT_EQ(b.s->task("s-0")->traceback->view(), "Scattered data s-0 was lost before reaching a worker");
  size_t erred = 0;
  for (const auto& msg : m.first.at(W("c1"))) erred += std::holds_alternative<to_client::TaskErred>(msg);
  EXPECT_EQ(erred, 2u);
  expect_valid(*b.s);
}

TEST(SchedRemoveWorker, OrderAndUnregisteredAddress) {
  Builder b;
  b.worker("W1");
  b.worker("W2");
  b.worker("W3");
  b.s->remove_worker("W1");
  EXPECT_EQ(order(*b.s), (std::vector<std::string>{"W3", "W2"}));
  b.s->transfer_rescan = false;
  const uint64_t events = b.s->events.events_total();
  auto m = b.s->remove_worker("nobody");
  EXPECT_TRUE(m.first.empty() && m.second.empty());
  EXPECT_TRUE(b.s->transfer_rescan);
  EXPECT_EQ(b.s->events.events_total(), events + 1);
  EXPECT_TRUE(std::holds_alternative<event::WorkerRemoved>(b.s->events.at(b.s->events.len() - 1).kind));
}

TEST(SchedRemoveWorker, ParkedWorkGoesBackToItsQueue) {
  Builder b;
  b.worker("a");
  b.worker("b");
  TaskState& t = b.task("q-1", {}, Priority{1, 0});
  t.cohort_node = b.s->cohorts.add_node(false, false, false);
  b.s->set_task_state("q-1", S::Queued);
  b.s->cohorts.claim(*t.cohort_node, W("a"));
  b.s->park(t.key, Priority{1, 0}, *t.cohort_node, W("a"));
  const uint64_t drains = cohort_events().drain.load();
  b.s->remove_worker("a");
  EXPECT_TRUE(b.s->parked.empty());
  EXPECT_FALSE(b.s->parked_index.contains(W("a")));
  EXPECT_FALSE(b.s->cohorts.claim_count.contains(W("a")));
  EXPECT_TRUE(b.s->cohorts.claims.empty());
  EXPECT_GE(cohort_events().drain.load(), drains + 1);
  // Back in the prefix queue, or placed on the remaining worker from there.
  EXPECT_TRUE(b.s->queued_contains("q-1") || b.s->task("q-1")->state == S::Processing);
}

TEST(SchedRemoveWorker, WorkersOutsideTheProcessAreCounted) {
  // Only workers not reached through an in-process channel count, each once however often it
  // registers, until it is removed.
  Builder b;
  b.worker("inproc://0/1");
  EXPECT_EQ(b.s->n_remote_workers->load(), 0u);
  b.worker("tcp://127.0.0.1:5");
  b.worker("tcp://127.0.0.1:5");
  b.worker("tcp://127.0.0.1:6");
  EXPECT_EQ(b.s->n_remote_workers->load(), 2u);
  b.s->remove_worker("tcp://127.0.0.1:5");
  b.s->remove_worker("tcp://127.0.0.1:5");
  b.s->remove_worker("inproc://0/1");
  EXPECT_EQ(b.s->n_remote_workers->load(), 1u);
  b.s->remove_worker("tcp://127.0.0.1:6");
  EXPECT_EQ(b.s->n_remote_workers->load(), 0u);
}

TEST(SchedRemoveWorker, DepartedTotals) {
  Builder b;
  SchedWorkerState& a = b.worker("a");
  WorkerMetrics hb;
  TransferPrefixMetrics x;
  x.send_keys = 3;
  hb.transfer_prefixes = {{"x", x}};
  hb.transfer_groups = {{"gx", x}};
  hb.transfer_source_groups = {{"gx", "gy", x}};
  SpillPrefixMetrics sp;
  sp.spill_keys = 2;
  hb.spill_prefixes = {{"x", sp}};
  hb.cumulative_net_send_bytes = UINT64_MAX - 1;
  hb.cumulative_external_recv_bytes = 4;
  a.update_heartbeat(hb);
  b.s->departed_net_bytes[0] = 5;
  b.s->remove_worker("a");
  EXPECT_EQ(b.s->departed_transfer_prefixes.at(W("x")).send_keys, 3u);
  // No per-source list: each prefix counts as its own source.
  EXPECT_EQ(b.s->departed_transfer_source_prefixes.at(KeyPair{W("x"), W("x")}).send_keys, 3u);
  EXPECT_EQ(b.s->departed_transfer_groups.at(W("gx")).send_keys, 3u);
  EXPECT_EQ(b.s->departed_transfer_source_groups.size(), 1u);
  EXPECT_EQ(b.s->departed_transfer_source_groups.at(KeyPair{W("gx"), W("gy")}).send_keys, 3u);
  EXPECT_EQ(b.s->departed_spill_prefixes.at(W("x")).spill_keys, 2u);
  EXPECT_EQ(b.s->departed_net_bytes, (std::array<uint64_t, 4>{UINT64_MAX, 0, 0, 4}));
}

// A worker declaring absurd figures is taken at the bounds, so the thread total stays exact
// however workers come and go.
TEST(SchedRemoveWorker, ExtremeDeclaredFiguresKeepTheThreadTotalExact) {
  Builder b;
  b.worker("a", 4);
  SchedWorkerState& x = b.worker("x", UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(x.nthreads, kMaxWorkerThreads);
  EXPECT_EQ(x.memory_limit, std::optional<uint64_t>(kMaxWorkerMemoryBytes));
  EXPECT_EQ(b.s->total_threads, 4 + kMaxWorkerThreads);
  b.s->remove_worker("x");
  EXPECT_EQ(b.s->total_threads, 4u);
  b.worker("y", UINT64_MAX);
  b.s->remove_worker("a");
  EXPECT_EQ(b.s->total_threads, kMaxWorkerThreads);
  b.s->remove_worker("y");
  EXPECT_EQ(b.s->total_threads, 0u);
}

}  // namespace sched_remove_worker_test
