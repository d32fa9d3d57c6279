/*
 * Drives tasks through placement on a hand-built scheduler state. A ready task goes into
 * waiting_to_processing, which either assigns it to a worker and appends messages for the workers
 * involved, queues it, or holds it in Waiting. Queued tasks leave by the other path: refill_worker
 * pulls them for one worker and leaves recommendations, often with a release target that pins the
 * task when it is placed later. Tests compare states, messages, recorded reasons and counters, so
 * both the choice and its side effects are covered.
 */
#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "core/scheduler/handlers/common.hpp"
#include "core/scheduler/handlers/waiting.hpp"
#include "core/scheduler/placement.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace placement_choice_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

using S = SchedulerTaskState;

// A task that is ready (Waiting with nothing missing) with its inputs linked.
TaskState& ready(Builder& b, std::string_view key, std::vector<std::string_view> deps = {},
                 std::optional<Priority> p = std::nullopt) {
  b.task(key, deps, p);
  b.s->set_task_state(key, S::Waiting);
  for (auto d : deps) {
    // Links are made only to inputs that the builder already knows; a name without a task is
    // skipped.
    if (TaskState* dt = b.s->task(d)) dt->waiters.insert(K(key));
  }
  return *b.s->task(key);
}

// Reduces one worker's messages to short strings in sending order, so a test can compare order and
// content at once. Message types not listed here are dropped, a SendData shows only its first key,
// and a worker without messages gives an empty list.
std::vector<std::string> kinds(const WorkerMessages& out, std::string_view w) {
  std::vector<std::string> v;
  auto it = out.find(W(w));
  if (it == out.end()) return v;
  for (const auto& m : it->second) {
    if (auto* c = std::get_if<to_worker::ComputeTask>(&m)) v.push_back("Compute " + c->key.str());
    if (auto* g = std::get_if<to_worker::GetData>(&m)) v.push_back("GetData " + g->for_client.str());
    if (auto* sd = std::get_if<to_worker::SendData>(&m)) v.push_back("SendData " + sd->keys[0].str() + " to " + sd->to_worker.str());
  }
  return v;
}

const event::Placed* last_placed(const SchedulerState& s) {
  // Walks from newest to oldest. The decrement sits in the condition because the index is
  // unsigned: it tests the old value, visits index 0 and then stops. Callers dereference the
  // result at once, so they need at least one Placed event in the log.
  for (size_t i = s.events.len(); i-- > 0;) {
    if (auto* p = std::get_if<event::Placed>(&s.events.at(i).kind)) return p;
  }
  return nullptr;
}

}  // namespace

TEST(PlacementChoice, OutcomesByEntryState) {
  // Waiting with a missing input: nothing at all.
  {
    Builder b;
    b.worker("w");
    TaskState& t = ready(b, "x-1");
    t.waiting_on.insert(K("ghost"));
    Recommendations recs;
    WorkerMessages out;
    // The event total is taken before the call, so a transition that was logged and then undone
    // would still show up.
    size_t events = b.s->events.events_total();
    waiting_to_processing(*b.s, "x-1", recs, out);
    EXPECT_EQ(t.state, S::Waiting);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(b.s->events.events_total(), events);
  }
  // Root-ish without room anywhere: queued; with a pin the pinned worker takes it.
  {
    Builder b;
    SchedWorkerState& w = b.worker("w", 1);
    // Two tasks on a single thread fill the worker, since the window is twice the threads while
    // durations are unknown.
    w.processing.insert(K("busy-1"));
    w.processing.insert(K("busy-2"));
    ready(b, "x-1", {}, Priority{3, 0});
    ready(b, "x-2");
    Recommendations recs;
    WorkerMessages out;
    waiting_to_processing(*b.s, "x-1", recs, out);
    EXPECT_EQ(b.s->task("x-1")->state, S::Queued);
    EXPECT_TRUE(b.s->queued_contains("x-1"));
    // The worker is still full here, so x-2 can only run because the pin skips the check for room.
    // The pin is used up by the placement, which the last check of this block confirms.
    b.s->release_targets.insert_or_assign(K("x-2"), ReleasePin{W("w"), PinSource::Pull});
    waiting_to_processing(*b.s, "x-2", recs, out);
    EXPECT_EQ(b.s->task("x-2")->state, S::Processing);
    EXPECT_TRUE(std::holds_alternative<Pinned>(last_placed(*b.s)->reason));
    EXPECT_FALSE(b.s->release_targets.contains(K("x-2")));
  }
  // No registered worker satisfies the restrictions: Waiting stays, Queued goes back.
  {
    Builder b;
    b.worker("w");
    b.task("a");
    b.in_memory("a", 1, {"w"});
    TaskState& t = ready(b, "x-1", {"a"});
    // An empty list is not the same as no list: it allows no worker at all, whereas an unset value
    // allows every one.
    t.worker_restrictions = std::vector<SharedString>{};
    Recommendations recs;
    WorkerMessages out;
    waiting_to_processing(*b.s, "x-1", recs, out);
    EXPECT_EQ(t.state, S::Waiting);
    // Only the state is set by hand, with no push_queued beside it, so the queue entry checked
    // below is not this test's own doing.
    b.s->set_task_state("x-1", S::Queued);
    waiting_to_processing(*b.s, "x-1", recs, out);
    EXPECT_EQ(t.state, S::Queued);
    EXPECT_TRUE(b.s->queued_contains("x-1"));
    EXPECT_TRUE(out.empty());
  }
}

TEST(PlacementChoice, AssignsWithLocalityTransfersAndPreemptiveRequests) {
  Builder b;
  b.worker("w");
  b.worker("v");
  b.task("a");
  b.in_memory("a", 1000, {"w"});
  b.task("c");
  b.in_memory("c", 500, {"w"});
  TaskState& t = ready(b, "x-1", {"a", "c"});
  t.desires_result.insert(W("client-1"));
  t.desires_result.insert(W("client-2"));
  // The second client already has a request under way to v. Only client-1 should therefore get a
  // new GetData, and it must follow the Compute message for the same task.
  t.pending_data_requests.insert(W("client-2"), W("v"));
  Recommendations recs;
  WorkerMessages out;
  waiting_to_processing(*b.s, "x-1", recs, out);
  ASSERT_EQ(t.state, S::Processing);
  EXPECT_EQ(t.processing_on->view(), "w");
  EXPECT_EQ(kinds(out, "w"), (std::vector<std::string>{"Compute x-1", "GetData client-1"}));
  const auto& dl = std::get<DataLocality>(last_placed(*b.s)->reason);
  // Both of the two inputs are on w, and their sizes add up as 1000 + 500 = 1500 bytes.
  EXPECT_EQ(dl, (DataLocality{2, 2, 1500}));
  EXPECT_EQ(b.s->n_processing, 1u);
  EXPECT_EQ(b.s->total_tasks_seen->load(), 1u);
  EXPECT_FALSE(b.s->idle.contains("w"));
  const auto& ct = std::get<to_worker::ComputeTask>(out.at(W("w"))[0]);
  // x-1 is the only waiter on either input here, so the worker may drop both once the task
  // completes.
  EXPECT_EQ(ct.release_on_complete, (std::vector<TaskKey>{K("a"), K("c")}));
  EXPECT_EQ(ct.priority, (Priority{0, 0}));
}

TEST(PlacementChoice, StartsTransfersOnceAndForwardsRunningInputs) {
  Builder b;
  b.worker("w");
  b.worker("v");
  b.task("big");
  b.in_memory("big", 4'000'000'000, {"w"});  // pulls the task to w
  b.task("a");
  b.in_memory("a", 10, {"v"});
  b.task("p");
  b.processing("p", "v");
  b.task("q");
  b.in_memory("q", 10, {"v"});
  // A transfer of q to w is already recorded. Input a lives on v as well, so the single SendData
  // expected below shows that q is not requested twice.
  b.s->pending_transfers.emplace(KeyPair{K("q"), W("w")}, PendingTransfer{});
  TaskState& t = ready(b, "x-1", {"big", "a", "q"});
  t.waiting_on.clear();
  Recommendations recs;
  WorkerMessages out;
  // p is still running: add it as an input the task waits for on the same worker.
  waiting_to_processing(*b.s, "x-1", recs, out);
  ASSERT_EQ(t.processing_on->view(), "w");
  EXPECT_EQ(kinds(out, "v"), (std::vector<std::string>{"SendData a to w"}));
  EXPECT_TRUE(b.s->pending_transfers.contains(KeyPair{K("a"), W("w")}));
  // A running input gets the destination as a pending send.
  b.task("y-1", {"p"});
  TaskState& y = ready(b, "y-1", {"p"});
  // The restriction forces y-1 onto w while its input p runs on v, so the result has to cross
  // workers. There is nothing to send until p finishes, hence a note on p instead of a message.
  y.worker_restrictions = std::vector<SharedString>{W("w")};
  waiting_to_processing(*b.s, "y-1", recs, out);
  EXPECT_TRUE(b.s->task("p")->pending_sends.contains(W("w")));
}

TEST(PlacementChoice, UndeliverableInputsHoldTheTask) {
  Builder b;
  b.worker("w");
  // This input is neither in memory nor running, so no worker could deliver it.
  b.task("gone-in");
  b.task("ok");
  b.in_memory("ok", 1, {"w"});
  TaskState& t = ready(b, "x-1", {"ok", "gone-in"});
  // The task claims to miss nothing although gone-in has no data. Placement has to notice this
  // contradiction itself instead of relying on waiting_on.
  t.waiting_on.clear();
  auto sink = std::make_shared<LinesSink>();
  // The guard is held in a variable so that the pipeline stays installed during the call below;
  // without it the warning would not reach the sink.
  auto guard = velmor_base::log::install_thread_pipeline(
      {std::make_shared<velmor_base::log::TerminalLayer>(velmor_base::log::Filter::parse("warn"), false, sink)});
  Recommendations recs;
  WorkerMessages out;
  waiting_to_processing(*b.s, "x-1", recs, out);
  EXPECT_EQ(t.state, S::Waiting);
  // The missing link is restored in both directions: the task waits for the input again, and the
  // input knows its waiter. The recommendation then sends the input itself back to Waiting so that
  // it can be computed.
  EXPECT_TRUE(t.waiting_on.contains(K("gone-in")));
  EXPECT_TRUE(b.s->task("gone-in")->waiters.contains(K("x-1")));
  EXPECT_EQ(recs.at(W("gone-in")), S::Waiting);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0],
            " WARN scheduling: refusing to place x-1 on w with undeliverable deps [\"gone-in\"]; holding in "
            "Waiting\n");
}

TEST(PlacementChoice, AdmissionDefersIntoTheQueue) {
  Builder b(quiet_settings(3));
  SchedWorkerState& w = b.worker("w");
  b.worker("v");
  // Three incoming transfers reach the limit of 3 given in the settings. The input sits on v and
  // the task may only run on w, so placing it would need a fourth.
  w.pending_incoming_count = 3;
  b.task("a");
  b.in_memory("a", 1, {"v"});
  TaskState& t = ready(b, "x-1", {"a"});
  t.waiting_on.clear();
  t.worker_restrictions = std::vector<SharedString>{W("w")};
  Recommendations recs;
  WorkerMessages out;
  waiting_to_processing(*b.s, "x-1", recs, out);
  EXPECT_EQ(t.state, S::Queued);
  EXPECT_TRUE(b.s->queued_contains("x-1"));
  // Deferring must happen before any transfer is recorded, or the entry would stay behind for a
  // task that was never placed.
  EXPECT_TRUE(b.s->pending_transfers.empty());
}

TEST(PlacementChoice, HomeTolerance) {
  struct Case {
    int64_t input_bytes;  // transfer cost to the home: 2 x bytes / 2e8 seconds
    bool firm;
    std::string expected;
  };
  // Costs are in microseconds. For 110'000'000 bytes the transfer takes 2 x 1.1e8 / 2e8 = 1.1 s,
  // or 1.1e6. The limit is the best worker's cost times one plus the factor: 1e6 x 1.25 for an
  // ordinary home and 1e6 x 2 for a firm one. The last case costs 2.1e6 and so loses even as a
  // firm home.
  const Case cases[] = {
      {110'000'000, false, "home"},  // K_H 1.1e6 <= 1.25e6
      {130'000'000, false, "best"},  // 1.3e6 > 1.25e6
      {130'000'000, true, "home"},   // firm: factor 1.0, limit 2e6
      {210'000'000, true, "best"},
  };
  for (const auto& c : cases) {
    Builder b;
    SchedWorkerState& best = b.worker("best");
    b.worker("home");
    best.occupancy = 2.0;  // imbalance 1.0 s: K_best = 1e6
    // The total has to be set along with the worker's own value. Over two workers it averages 1.0
    // s, which puts best 1.0 s above the mean.
    b.s->total_occupancy = 2.0;
    b.task("d");
    b.in_memory("d", c.input_bytes, {"best"});
    TaskState& t = ready(b, "x-1", {"d"});
    t.waiting_on.clear();
    if (c.firm) {
      b.s->homes.emplace(W("x-1"), W("home"));
    } else {
      uint32_t n = b.s->cohorts.add_node(true, false, true);
      uint32_t m = b.s->cohorts.add_node(true, false, true);
      // Two nodes are joined because a claim on a single node is not reported as a claimant and
      // would give the task no home.
      b.s->cohorts.unite(n, m);
      b.s->cohorts.claim(n, W("home"));
      t.cohort_node = n;
    }
    Recommendations recs;
    WorkerMessages out;
    waiting_to_processing(*b.s, "x-1", recs, out);
    ASSERT_TRUE(t.processing_on);
    EXPECT_EQ(t.processing_on->view(), c.expected) << c.input_bytes << " firm=" << c.firm;
  }
}

TEST(PlacementChoice, ThirtyTwoAgainstThirtyThreeInputs) {
  // The scoring path changes between these two sizes: up to 32 inputs the record names Scored,
  // from 33 on ScoredAggregate. Both paths must still choose the worker that holds the data.
  for (int n : {32, 33}) {
    Builder b;
    b.worker("w");
    b.worker("v");
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("in-" + std::to_string(i));
    // The views point into the strings in names, so they are taken only after that vector has
    // stopped growing; a later push_back could move the strings and leave the views dangling.
    std::vector<std::string_view> deps(names.begin(), names.end());
    for (auto& k : names) {
      b.task(k);
      b.in_memory(k, 100, {"v"});
    }
    TaskState& t = ready(b, "x-1", deps);
    t.waiting_on.clear();
    b.s->audit = std::make_unique<AuditLog>();
    Recommendations recs;
    WorkerMessages out;
    waiting_to_processing(*b.s, "x-1", recs, out);
    ASSERT_EQ(b.s->audit->placements.size(), 1u);
    const PlacementRecord& rec = b.s->audit->placements[0];
    EXPECT_EQ(rec.site, n == 32 ? Site::Scored : Site::ScoredAggregate);
    EXPECT_EQ(rec.worker.view(), "v");  // where the inputs are
    EXPECT_EQ(rec.candidates.size(), 2u);
    EXPECT_EQ(rec.dependencies.size(), size_t(n));
  }
}

TEST(PlacementChoice, SameDecisionsWithAndWithoutAudit) {
  // One run builds a fresh state, places six tasks in turn and returns the chosen workers followed
  // by all messages. The state carries over between placements, so one differing choice would also
  // affect the later ones.
  auto run = [](bool audit) {
    Builder b;
    for (auto a : {"w0", "w1", "w2"}) b.worker(a, 2);
    for (int i = 0; i < 6; ++i) {
      std::string in = "in-" + std::to_string(i);
      b.task(in);
      b.in_memory(in, 1000 * (i + 1), {i % 2 ? "w1" : "w2"});
    }
    if (audit) b.s->audit = std::make_unique<AuditLog>();
    std::vector<std::string> got;
    Recommendations recs;
    WorkerMessages out;
    for (int i = 0; i < 6; ++i) {
      std::string key = "x-" + std::to_string(i);
      // Neighbouring inputs live on different workers, and x-5 wraps around to in-0. Every task
      // therefore has one input on w1 and one on w2, and no worker holds both.
      std::string in = "in-" + std::to_string(i), in2 = "in-" + std::to_string((i + 1) % 6);
      TaskState& t = ready(b, key, {in, in2});
      t.waiting_on.clear();
      waiting_to_processing(*b.s, key, recs, out);
      got.push_back(key + "@" + t.processing_on->str());
    }
    for (auto a : {"w0", "w1", "w2"}) {
      for (auto& k : kinds(out, a)) got.push_back(std::string(a) + ":" + k);
    }
    return got;
  };
  EXPECT_EQ(run(false), run(true));
}

TEST(PlacementSpeculation, ChainEightDeep) {
  // Depth 0 switches speculation off, which shows that the extra messages come from this setting
  // alone.
  for (uint64_t depth : {8u, 0u}) {
    StateSettings st = quiet_settings();
    st.speculate_depth = depth;
    Builder b(st);
    b.worker("w");
    ready(b, "c-0");
    for (int i = 1; i <= 10; ++i) {
      std::string k = "c-" + std::to_string(i), prev = "c-" + std::to_string(i - 1);
      b.task(k, {prev});
      b.s->set_task_state(k, S::Waiting);
      b.s->task(k)->waiting_on.insert(K(prev));
      b.s->task(prev)->waiters.insert(K(k));
    }
    Recommendations recs;
    WorkerMessages out;
    waiting_to_processing(*b.s, "c-0", recs, out);
    // At depth 8 the ready c-0 brings c-1 to c-8 along, 9 messages in all; at depth 0 only c-0 is
    // sent.
    EXPECT_EQ(out.at(W("w")).size(), 1 + depth) << depth;
    if (depth == 8) {
      EXPECT_EQ(b.s->task("c-8")->state, S::Processing);
      EXPECT_EQ(b.s->task("c-9")->state, S::Waiting);
      // The eight speculative tasks cannot run before their inputs exist, so the worker counts
      // them apart; c-0 is runnable and is not among them.
      EXPECT_EQ(b.s->worker("w")->processing_unrunnable, 8u);
    }
  }
}

TEST(PlacementPull, RefillWithNothingQueuedDoesNothing) {
  Builder b;
  b.worker("w");
  Recommendations recs;
  refill_worker(*b.s, "w", recs);
  EXPECT_TRUE(recs.empty());
}

// Queues root tasks x-0 .. x-(n-1), in priority order.
void queue_roots(Builder& b, int n) {
  for (int i = 0; i < n; ++i) {
    std::string k = "x-" + std::to_string(i);
    // Smaller numbers come first, so x-0 is handed out before x-1.
    b.task(k, {}, Priority{i, 0});
    b.s->set_task_state(k, S::Queued);
    b.s->push_queued(K(k), Priority{i, 0});
  }
}

TEST(PlacementPull, PerPullLimitAndTasksWithInputs) {
  Builder b;
  b.worker("w", 4);
  queue_roots(b, 10);
  b.task("dep-in");
  // Priority -1 puts this task at the front of the queue, ahead of x-0, yet it must not use up one
  // of the worker's slots.
  b.task("y-0", {"dep-in"}, Priority{-1, 0});
  b.s->set_task_state("y-0", S::Queued);
  b.s->push_queued(K("y-0"), Priority{-1, 0});
  // Durations unknown: the window is twice the threads, 8 own slots; the task with an input
  // is released to ordinary placement beside them.
  Recommendations recs;
  refill_worker(*b.s, "w", recs);
  EXPECT_EQ(recs.size(), 9u);
  EXPECT_TRUE(recs.contains(K("y-0")));
  EXPECT_FALSE(b.s->release_targets.contains(K("y-0")));  // placed like any ready task
  EXPECT_EQ(b.s->release_targets.at(K("x-0")).worker.view(), "w");
  EXPECT_EQ(b.s->release_targets.at(K("x-7")).worker.view(), "w");
  EXPECT_TRUE(b.s->queued_contains("x-8"));
}

// The window follows the prefix's measured duration: tiny tasks get the deepest window
// (kRootishWindowDepth times the largest multiplier, times the threads), which is also what
// one pull may hand out; tasks of kRootishWindowSecs and more get twice the threads.
TEST(PlacementPull, WindowFollowsMeasuredDurations) {
  struct Case {
    double avg;
    size_t handed;
  };
  // An average of 0.0 counts as a measured, tiny duration and gives the full 128, unlike the unset
  // average in the test above, which gives 8. A quarter of kRootishWindowSecs gives 16, twice the
  // window of a task that takes 1.0 s.
  for (const Case& c : {Case{0.0, 128}, Case{1e-5, 128}, Case{kRootishWindowSecs / 4, 16}, Case{1.0, 8}}) {
    Builder b;
    b.worker("w", 4);
    // With 200 tasks queued the supply exceeds the largest window of 128, so the window and not
    // the queue sets the number handed out.
    queue_roots(b, 200);
    b.s->prefixes[b.s->task("x-0")->prefix_id].avg_duration = c.avg;
    EXPECT_EQ(pull_limit(4), 128u);
    Recommendations recs;
    refill_worker(*b.s, "w", recs);
    EXPECT_EQ(recs.size(), c.handed) << c.avg;
    // Keys count from 0 in priority order, so the key numbered c.handed is the first one that must
    // stay behind.
    EXPECT_TRUE(b.s->queued_contains("x-" + std::to_string(c.handed))) << c.avg;
  }
}

TEST(PlacementPull, RoutesToClaimantParksAndSteals) {
  Builder b;
  b.worker("puller", 1);
  SchedWorkerState& full = b.worker("full", 1);
  Cohorts& c = b.s->cohorts;
  uint32_t n0 = c.add_node(false, false, false);
  uint32_t n1 = c.add_node(false, false, false);
  c.unite(n0, n1);
  c.claim(n0, W("full"));
  b.task("x-0", {}, Priority{0, 0}).cohort_node = n0;
  b.task("x-1", {}, Priority{1, 0}).cohort_node = n1;
  for (auto k : {"x-0", "x-1"}) {
    b.s->set_task_state(k, S::Queued);
    b.s->push_queued(K(k), *b.s->task(k)->priority);
  }
  // The claimant can take both (cap 2 + sibling width 8): routed.
  Recommendations recs;
  // These counters are shared by the whole process and may already hold counts from other tests,
  // so only the difference is compared.
  uint64_t route0 = cohort_events().route.load();
  // The puller asks for work, but both queued tasks belong to a cohort claimed by another worker.
  // They are pinned to that claimant, so the puller gets nothing from this call.
  refill_worker(*b.s, "puller", recs);
  EXPECT_EQ(cohort_events().route.load() - route0, 2u);
  EXPECT_EQ(b.s->release_targets.at(K("x-0")).worker.view(), "full");
  EXPECT_EQ(b.s->release_targets.at(K("x-0")).source, PinSource::Cohort);
  EXPECT_EQ(b.s->release_targets.at(K("x-1")).worker.view(), "full");

  // A paused claimant: later members are parked under the root; an idle puller steals the
  // best of them.
  uint32_t n2 = c.add_node(false, false, false);
  uint32_t n3 = c.add_node(false, false, false);
  c.unite(n0, n2);
  c.unite(n0, n3);
  b.task("x-2", {}, Priority{2, 0}).cohort_node = n2;
  b.task("x-3", {}, Priority{3, 0}).cohort_node = n3;
  for (auto k : {"x-2", "x-3"}) {
    b.s->set_task_state(k, S::Queued);
    b.s->push_queued(K(k), *b.s->task(k)->priority);
  }
  // Pausing comes after the first refill on purpose: the claimant could take work then and cannot
  // now, while the claim itself still stands.
  full.paused = true;
  Recommendations recs2;
  uint64_t defer0 = cohort_events().defer.load(), steal0 = cohort_events().steal.load();
  refill_worker(*b.s, "puller", recs2);
  EXPECT_EQ(cohort_events().defer.load() - defer0, 2u);
  // Both members are parked first, then x-2 is stolen because its priority is the better one. The
  // theft moves the claim of the whole cohort to the puller, and x-3 is not handed out in this
  // call.
  EXPECT_EQ(cohort_events().steal.load() - steal0, 1u);
  EXPECT_EQ(recs2.size(), 1u);
  EXPECT_EQ(c.claim_of(n0)->view(), "puller");
  EXPECT_EQ(b.s->release_targets.at(K("x-2")).worker.view(), "puller");
  EXPECT_TRUE(c.validate_claim_index().ok());
}

TEST(PlacementPull, ReleasedClaimReturnsParkedMembersToTheQueue) {
  Builder b;
  b.worker("w");
  Cohorts& c = b.s->cohorts;
  uint32_t n0 = c.add_node(false, false, false);
  uint32_t n1 = c.add_node(false, false, false);
  c.unite(n0, n1);
  // Parked tasks and claims are looked up by root, so the root is fetched after the union.
  uint32_t root = c.find_plain(n0);
  c.claim(n0, W("w"));
  b.task("x-0").cohort_node = n0;
  b.task("x-1", {}, Priority{5, 0}).cohort_node = n1;
  // x-1 reached memory once, then was lost and recomputed: it is parked again while
  // x-0 brings the remaining count to zero.
  b.s->set_task_state("x-1", S::Memory);
  b.s->set_task_state("x-1", S::Queued);
  // The task is parked directly under the root and on behalf of w, so there is an entry both by
  // root and by worker to clean up.
  b.s->park(K("x-1"), Priority{5, 0}, root, W("w"));
  uint64_t drain0 = cohort_events().drain.load();
  // This state change alone sets off the release: no handler is called. It drops the claim,
  // empties both parking tables for this cohort and puts x-1 back in the queue, where any worker
  // can pull it.
  b.s->set_task_state("x-0", S::Memory);
  EXPECT_FALSE(c.claim_at_root(root).has_value());
  EXPECT_FALSE(b.s->parked.contains(root));
  EXPECT_FALSE(b.s->parked_index.contains("w"));
  EXPECT_TRUE(b.s->queued_contains("x-1"));
  EXPECT_EQ(cohort_events().drain.load() - drain0, 1u);
}

}  // namespace placement_choice_test
