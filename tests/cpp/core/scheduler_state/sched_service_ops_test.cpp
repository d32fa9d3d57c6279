/*
 * Exercises two scheduler entry points on an in-memory state: adding a worker and running what it
 * unblocks, and handling a report that keys were copied to a worker. Each test sets up tasks,
 * workers and clients through Builder, makes the call, then checks the returned client and worker
 * messages together with the state left behind. Order matters in the setup: a task must exist
 * before a client can want it, and a transfer must be issued before its arrival can settle it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/transitions.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_service_ops_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;
namespace vlog = velmor_base::log;

namespace {

// Enters the want on both sides, who_wants and wants_what, so the two indexes agree. The client is
// created on first use, but the task must already exist, since its pointer is dereferenced here.
void wants(Builder& b, std::string_view key, std::string_view client = "c") {
  if (!b.s->clients.contains(W(client))) b.s->add_client(W(client));
  b.s->task(key)->who_wants.insert(W(client));
  b.s->clients.at(W(client)).wants_what.insert(K(key));
}

// A worker without messages gives an empty list, so a test can compare against "nothing sent"
// without checking the map first.
std::vector<std::string> names(const WorkerMessages& wm, std::string_view w) {
  std::vector<std::string> v;
  auto it = wm.find(W(w));
  if (it == wm.end()) return v;
  for (const auto& m : it->second) v.push_back(std::string(m.name()));
  return v;
}

// The pointers lead into the event log of s, so use them before another handler call changes the
// log.
std::vector<const event::TransferComplete*> completions(const SchedulerState& s) {
  std::vector<const event::TransferComplete*> v;
  for (size_t i = 0; i < s.events.len(); ++i) {
    if (auto* e = std::get_if<event::TransferComplete>(&s.events.at(i).kind)) v.push_back(e);
  }
  return v;
}

}  // namespace

// ---- worker registration -------------------------------------------------------------------

TEST(SchedServiceOps, NewWorkerRunsReadyWaitingTasks) {
  // A nonzero epoch puts a ClearState in front of the work. Epoch 3 therefore expects ClearState
  // then ComputeTask, while epoch 0 expects ComputeTask alone.
  for (uint64_t epoch : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(epoch);
    Builder b;
    b.s->metrics_epoch = epoch;
    b.task("ready");
    wants(b, "ready");
    b.s->set_task_state("ready", S::Waiting);
    // Waits for an input nobody computes yet: not placed.
    b.task("input");
    b.task("blocked", {"input"});
    wants(b, "blocked");
    b.s->set_task_state("blocked", S::Waiting);
    // The wait is filled in by hand in both directions: blocked waits on input, and input lists
    // blocked as a waiter. This open input is what must keep blocked from being placed.
    b.s->task("blocked")->waiting_on.insert(K("input"));
    b.s->task("input")->waiters.insert(K("blocked"));
    auto [cm, wm] = b.s->add_worker_with_transitions(NewWorker{W("w"), 2, std::nullopt, 0});
    std::vector<std::string> want;
    if (epoch != 0) want.push_back("ClearState");
    want.push_back("ComputeTask");
    EXPECT_EQ(names(wm, "w"), want);
    EXPECT_EQ(b.s->task("ready")->state, S::Processing);
    EXPECT_EQ(b.s->task("blocked")->state, S::Waiting);
    EXPECT_EQ(b.s->workers.size(), 1u);
    EXPECT_EQ(b.s->total_threads, 2u);
    EXPECT_EQ(b.s->n_workers->load(), 1u);
    EXPECT_EQ(b.s->worker_count_signal->count, 1u);
  }
}

// ---- keys copied to a worker -----------------------------------------------------------------

TEST(SchedServiceOps, DataReceivedRecordsReplicasAndFreesTheRest) {
  Builder b;
  b.worker("a");
  b.worker("b", 4);
  b.task("k");
  wants(b, "k");
  b.in_memory("k", 10, {"a"});
  b.task("t", {"k"});
  b.task("waits");
  wants(b, "waits");
  b.s->set_task_state("waits", S::Waiting);
  WorkerMessages sent;
  // Opens the transfer that the report below has to settle. Its consumer t should come back in the
  // completion event.
  issue_or_defer_send(*b.s, W("a"), K("k"), 10, W("b"), K("t"), W("t"), W("g"), sent);
  ASSERT_EQ(b.s->worker("b")->pending_incoming_count, 1u);

  auto sink = std::make_shared<LinesSink>();
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("transfers=debug"), false, sink)});
  // The three keys take different paths: k is in memory and gains a replica, ghost has no task,
  // and waits has a task that is still Waiting. The last two go back to b in a single FreeKeys, in
  // the order reported.
  auto [cm, wm] = b.s->handle_data_received({K("k"), K("ghost"), K("waits")}, W("a"), W("b"));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], "DEBUG transfers: DataReceived: [\"k\", \"ghost\", \"waits\"] to b\n");

  const TaskState& k = *b.s->task("k");
  EXPECT_TRUE(k.who_has.contains(W("b")));
  EXPECT_TRUE(b.s->worker("b")->has_what.contains(K("k")));
  EXPECT_EQ(b.s->worker("b")->nbytes_in_memory, 10u);
  EXPECT_EQ(b.s->worker("b")->metrics.bytes_received, 10u);
  EXPECT_FALSE(b.s->pending_transfers.contains(KeyPair{K("k"), W("b")}));
  EXPECT_EQ(b.s->worker("b")->pending_incoming_count, 0u);
  ASSERT_EQ(wm.at(W("b")).size(), 1u);
  EXPECT_EQ(std::get<to_worker::FreeKeys>(wm.at(W("b"))[0]).keys, (std::vector<TaskKey>{K("ghost"), K("waits")}));
  // A completion is logged for each reported key, the freed ones included. No transfer was pending
  // for ghost, so its event has no consumer.
  auto done = completions(*b.s);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]->key, K("k"));
  EXPECT_EQ(done[0]->destination, W("b"));
  EXPECT_EQ(done[0]->consumer, std::optional<TaskKey>(K("t")));
  EXPECT_EQ(done[1]->key, K("ghost"));
  EXPECT_EQ(done[1]->consumer, std::nullopt);

  // The same replica reported twice counts its bytes once.
  b.s->handle_data_received({K("k")}, W("a"), W("b"));
  EXPECT_EQ(b.s->worker("b")->nbytes_in_memory, 10u);
  EXPECT_EQ(b.s->worker("b")->metrics.bytes_received, 10u);
}

TEST(SchedServiceOps, DataReceivedFromAnUnregisteredWorkerIsUnwanted) {
  Builder b;
  b.worker("a");
  b.task("k");
  wants(b, "k");
  b.in_memory("k", 10, {"a"});
  // No worker named gone was added, so the copy can't become a replica and k keeps its one holder.
  // The reply is still addressed to gone and tells it to free k.
  auto [cm, wm] = b.s->handle_data_received({K("k")}, W("a"), W("gone"));
  EXPECT_EQ(b.s->task("k")->who_has.size(), 1u);
  EXPECT_FALSE(b.s->task("k")->who_has.contains(W("gone")));
  ASSERT_EQ(wm.at(W("gone")).size(), 1u);
  EXPECT_EQ(std::get<to_worker::FreeKeys>(wm.at(W("gone"))[0]).keys, std::vector<TaskKey>{K("k")});
}

TEST(SchedServiceOps, DataReceivedLandsScatteredValues) {
  Builder b;
  b.worker("w", 2);
  TaskState& t = b.task("s");
  // Without a run spec nothing can compute this task; Processing on w then stands for a client's
  // value on its way there, and the arrival report itself moves the task to Memory.
  t.run_spec.reset();
  t.nbytes = 4;
  wants(b, "s");
  b.processing("s", "w");
  auto [cm, wm] = b.s->handle_data_received({K("s")}, W("client:c"), W("w"));
  EXPECT_EQ(b.s->task("s")->state, S::Memory);
  EXPECT_TRUE(b.s->task("s")->who_has.contains(W("w")));
  EXPECT_TRUE(b.s->worker("w")->has_what.contains(K("s")));
  EXPECT_EQ(b.s->worker("w")->nbytes_in_memory, 4u);
  // Unlike the replica path, landing a scattered value logs no transfer completion. Client c hears
  // of the key because it wants s.
  EXPECT_TRUE(completions(*b.s).empty());
  ASSERT_TRUE(cm.contains(W("c")));
  EXPECT_TRUE(std::holds_alternative<to_client::KeyInMemory>(cm.at(W("c"))[0]));
  EXPECT_TRUE(names(wm, "w").empty());

  // A task with a run spec Processing on the reporter is not a scattered value, and the copy
  // is not freed there either: that would take the compute of it on the reporter with it.
  b.task("r");
  wants(b, "r");
  b.processing("r", "w");
  auto [cm2, wm2] = b.s->handle_data_received({K("r")}, W("x"), W("w"));
  EXPECT_EQ(b.s->task("r")->state, S::Processing);
  EXPECT_TRUE(names(wm2, "w").empty());
}

TEST(SchedServiceOps, DataReceivedStartsCopiesHeldBackForTheWorker) {
  // A credit count of 1 allows one copy in flight to b, so k1 is sent and k2 is queued.
  Builder b(quiet_settings(1));
  b.worker("a");
  b.worker("b", 4);
  for (auto k : {"k1", "k2"}) {
    b.task(k);
    wants(b, k);
    b.in_memory(k, 10, {"a"});
  }
  WorkerMessages sent;
  issue_or_defer_send(*b.s, W("a"), K("k1"), 10, W("b"), std::nullopt, W("p"), W("g"), sent);
  issue_or_defer_send(*b.s, W("a"), K("k2"), 10, W("b"), std::nullopt, W("p"), W("g"), sent);
  ASSERT_EQ(b.s->worker("b")->outbound_queue.size(), 1u);
  // The arrival of k1 gives back the only credit and the same call drains b's queue. The SendData
  // for k2 goes to a, which holds the data, not to b.
  auto [cm, wm] = b.s->handle_data_received({K("k1")}, W("a"), W("b"));
  EXPECT_TRUE(b.s->worker("b")->outbound_queue.empty());
  EXPECT_EQ(names(wm, "a"), std::vector<std::string>{"SendData"});
  EXPECT_EQ(std::get<to_worker::SendData>(wm.at(W("a"))[0]).keys, std::vector<TaskKey>{K("k2")});
}

}  // namespace sched_service_ops_test
