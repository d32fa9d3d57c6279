/*
 * Checks the scheduler state validator from both sides: states that must pass, and states broken
 * on purpose that must give one exact error text. Valid builds a consistent state by hand, each
 * case damages a fresh copy of it, and first_error turns the validator's answer into a string.
 * Since just the first error is reported, the expected texts also fix the order of the checks, and
 * a mutation has to leave the earlier ones satisfied. A last test lets real transitions change the
 * state and validates it whenever their recommendations are used up.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/scheduler/transitions.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_validate_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

using St = SchedulerTaskState;

// A valid state that exercises every family of checks:
//   a-1  Memory on w1, copied to w2 (in flight) for b-1
//   b-1  Processing on w2, input a-1
//   c-1  Waiting on b-1, pinned to w2
//   d-1  Memory on w1, its copy to w2 deferred by the credit limit
//   r-1  Released;  e-1  Erred;  q-1  Queued;  p-1  Queued, parked for w1 (cohort claimed by w1)
//   client-1 wants a-1
struct Valid {
  // Declared before s, which refers into it; members are initialised in this order. A credit of 1
  // lets one transfer to w2 go out and makes the next one wait.
  Builder b{quiet_settings(/*credit=*/1)};
  SchedulerState& s = *b.s;
  WorkerMessages out;

  Valid() {
    b.worker("w1");
    b.worker("w2");
    b.task("a-1");
    b.task("b-1", {"a-1"});
    b.task("c-1", {"b-1"});
    b.task("d-1");
    b.task("r-1");
    b.task("e-1");
    b.task("q-1");
    b.task("p-1");
    // The validator recounts these links between prefixes from the tasks: b-1 depends on a-1, and
    // c-1 on b-1, so each count is 1.
    s.prefixes[s.prefix_ids.find("a")->second].dependents[W("b")] = 1;
    s.prefixes[s.prefix_ids.find("b")->second].dependents[W("c")] = 1;

    b.in_memory("a-1", 10, {"w1"});
    b.in_memory("d-1", 5, {"w1"});
    // No transition runs in this constructor, so the links that belong to a state are written by
    // hand, on both tasks where the validator compares them.
    s.task("a-1")->waiters.insert(K("b-1"));
    b.processing("b-1", "w2");
    // The order of the two sends matters. a-1 takes the only credit and counts as incoming on w2,
    // with 10 bytes and a count of 1. d-1 then has to wait in w2's outbound_queue; it has a
    // pending record as well, but its 5 bytes are not in the incoming total.
    issue_or_defer_send(s, W("w1"), K("a-1"), 10, W("w2"), K("b-1"), W("b"), W("g"), out);
    issue_or_defer_send(s, W("w1"), K("d-1"), 5, W("w2"), K("b-1"), W("b"), W("g"), out);

    s.task("c-1")->waiting_on.insert(K("b-1"));
    s.task("b-1")->waiters.insert(K("c-1"));
    s.set_task_state("c-1", St::Waiting);
    // A pin is allowed here because c-1 still awaits placement. The same pin on the Released r-1
    // is an error, as one of the cases shows.
    s.release_targets[K("c-1")] = ReleasePin{W("w2"), PinSource::Pull};

    s.set_task_state("e-1", St::Erred);
    s.set_task_state("q-1", St::Queued);
    // The state alone is not enough: a Queued task must also be in its prefix's queue or be
    // parked.
    s.push_queued(K("q-1"), Priority{0, 0});

    const uint32_t node = s.cohorts.add_node(false, false, false);
    s.cohorts.add_node(false, false, false);
    s.task("p-1")->cohort_node = node;
    // A parked cohort needs a claim, and the claimant must be the worker it is parked for. p-1 is
    // therefore Queued without being in the prefix queues.
    s.cohorts.claim(node, W("w1"));
    s.set_task_state("p-1", St::Queued);
    s.park(K("p-1"), Priority{0, 0}, node, W("w1"));

    s.add_client(W("client-1"));
    s.clients.find("client-1")->second.wants_what.insert(K("a-1"));
    s.task("a-1")->who_wants.insert(W("client-1"));
  }

  TaskState& t(std::string_view key) { return *s.task(key); }
  SchedWorkerState& w(std::string_view addr) { return *s.worker(addr); }
};

// Reduces the result to a string, so that a failed comparison prints the validator's own text.
std::string first_error(const SchedulerState& s) {
  auto r = try_validate_state(s);
  return r ? std::string("ok") : r.error().display();
}

}  // namespace

TEST(SchedValidate, EmptyAndFixtureStatesAreValid) {
  Builder empty;
  EXPECT_EQ(first_error(*empty.s), "ok");
  Valid v;
  // Both the emitted and the deferred transfer have a record; only the deferred one is in the
  // queue as well.
  ASSERT_EQ(v.s.pending_transfers.size(), 2u);
  ASSERT_EQ(v.w("w2").outbound_queue.size(), 1u);  // d-1's copy waits for credit
  EXPECT_EQ(first_error(v.s), "ok");
}

// The task is named only if there is one, and details follow on lines of their own. The message
// field stays the bare text, without the task or the details.
TEST(SchedValidate, DisplayForm) {
  EXPECT_EQ(err("m", "k", {"a", "b"}).display(), "m (task: k)\n  - a\n  - b");
  EXPECT_EQ(err("m", std::nullopt).display(), "m");
  ValidationError e = err("Released task has waiters", "x", {"waiters: {}"});
  EXPECT_EQ(e.message, "Released task has waiters");
  EXPECT_EQ(e.task, std::optional<std::string>("x"));
}

TEST(SchedValidate, EachMutationGivesItsFirstError) {
  // `expected` is the full display text, including the detail lines with the counted and the
  // actual values.
  struct Case {
    const char* family;
    std::function<void(Valid&)> mutate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"T1 waiters before holders",
       [](Valid& v) {
         // Breaks two rules on one task. Just the waiters are reported, which fixes that this
         // check runs before the one for holders.
         v.t("r-1").waiters.insert(K("c-1"));
         v.t("r-1").who_has.insert(W("w1"));
       },
       "Released task has waiters (task: r-1)\n  - waiters: {\"c-1\"}"},
      {"T1 processing_on",
       [](Valid& v) { v.t("r-1").processing_on = W("w1"); },
       "Released task has processing_on (task: r-1)\n  - processing_on: Some(\"w1\")"},
      {"T2 dep neither in memory nor waited on",
       [](Valid& v) { v.t("c-1").waiting_on.erase(K("b-1")); },
       "Waiting task has dep neither in memory nor waiting_on (task: c-1)\n  - dep b-1 state=Processing, who_has={}"},
      {"T2 not among the dep's waiters",
       [](Valid& v) { v.t("b-1").waiters.erase(K("c-1")); },
       "Waiting task not in dependency's waiters (task: c-1)\n  - dep b-1 waiters: {}"},
      {"T3 neither queued nor parked",
       [](Valid& v) {
         // This is the only queue, as p-1 is parked. Removing q-1 leaves an empty heap in the map,
         // which the queue checks would reject too, but the error for the task is found first.
         auto& heap = v.s.queued.begin()->second;
         heap.remove(K("q-1"));
       },
       "Queued task not in queued set nor parked (task: q-1)"},
      {"T4 NoWorker with holders",
       [](Valid& v) {
         // Going through set_task_state keeps the prefix's state counts right, so the added holder
         // is what gets reported.
         v.s.set_task_state("r-1", St::NoWorker);
         v.t("r-1").who_has.insert(W("w1"));
       },
       "NoWorker task has who_has (task: r-1)\n  - who_has: {\"w1\"}"},
      {"T5 unknown worker",
       [](Valid& v) { v.t("b-1").processing_on = W("w9"); },
       "Processing task assigned to unknown worker (task: b-1)\n  - worker_id: w9"},
      {"T5 input not deliverable",
       [](Valid& v) { v.s.pending_transfers.erase(KeyPair{K("a-1"), W("w2")}); },
       "Processing task has dep not deliverable to its worker (task: b-1)\n  - dep a-1 state=Memory, "
       "who_has={\"w1\"} \u2014 not resident on w2, no transfer to it, not Processing there"},
      {"T5 result wanted without a request",
       [](Valid& v) { v.t("b-1").desires_result.insert(W("client-1")); },
       "Processing task has client wanting result but no pending_data_request (task: b-1)\n"
       "  - client client-1 in desires_result but not in pending_data_requests\n"
       "  - desires_result: {\"client-1\"}\n  - pending_data_requests: {}"},
      {"T6 missing from the holder's has_what",
       [](Valid& v) { v.w("w1").has_what.erase(K("a-1")); },
       "Memory task not in worker's has_what (task: a-1)\n  - worker w1 has_what: {\"d-1\"}"},
      {"T7 erred with holders",
       [](Valid& v) { v.t("e-1").who_has.insert(W("w1")); },
       "Erred task has who_has (task: e-1)\n  - who_has: {\"w1\"}"},
      {"L waiting on a non-dependency",
       [](Valid& v) { v.t("e-1").waiting_on.insert(K("a-1")); },
       "waiting_on contains non-dependency (task: e-1)\n  - a-1 not in dependencies []"},
      {"L dependent link one way",
       [](Valid& v) { v.t("e-1").dependents.insert(K("r-1")); },
       "dependent link not bidirectional (task: e-1)\n  - r-1 is dependent but doesn't have e-1 in dependencies"},
      {"W has_what not in who_has",
       [](Valid& v) { v.w("w1").has_what.insert(K("r-1")); },
       "Worker has_what not reflected in task who_has\n  - worker w1 has r-1, but task who_has: {}"},
      {"W unrunnable count",
       [](Valid& v) { v.w("w2").processing_unrunnable = 3; },
       "Worker processing_unrunnable count drifted from task scan\n"
       "  - worker w2 counter 3 but 0 processing tasks have non-empty waiting_on"},
      {"CL unknown task",
       [](Valid& v) { v.s.clients.find("client-1")->second.wants_what.insert(K("zz")); },
       "Client wants_what contains unknown task\n  - client client-1 wants unknown task zz"},
      {"CL not in who_wants",
       [](Valid& v) { v.t("a-1").who_wants.remove(W("client-1")); },
       "Client wants_what not reflected in task who_wants\n  - client client-1 wants a-1, but task who_wants: {}"},
      {"S prefix counts",
       [](Valid& v) { v.s.prefixes[v.s.prefix_ids.find("r")->second].state_counts[0] += 1; },
       "prefix state_counts drifted from live task scan\n  - prefix=\"r\" state_index=0 counted=2 actual=1"},
      {"S prefix dependents missing",
       [](Valid& v) { v.s.prefixes[v.s.prefix_ids.find("a")->second].dependents.clear(); },
       "prefix dependents drifted from live task scan\n"
       "  - prefix=\"a\" dependent_prefix=\"b\" counted=0 actual=1"},
      {"S prefix dependents phantom",
       [](Valid& v) { v.s.prefixes[v.s.prefix_ids.find("r")->second].dependents[W("zz")] = 0; },
       "prefix dependents drifted from live task scan\n"
       "  - prefix=\"r\" dependent_prefix=\"zz\" counted=0 actual=0"},
      {"Q empty queue kept",
       [](Valid& v) { v.s.queued[99]; },
       "Empty prefix queue retained (empties must be removed eagerly)\n  - prefix_id=99"},
      {"Q member forgotten",
       [](Valid& v) { v.s.queued.begin()->second.push(K("ghost"), Priority{1, 0}); },
       "Prefix queue task has wrong prefix (task: ghost)\n  - indexed_prefix_id=6 actual_prefix_id=None"},
      {"S group counts",
       [](Valid& v) {
         // Adds a group that no task belongs to, yet which claims one task in slot 1; the recount
         // gives 0.
         SchedTaskGroup g;
         g.group.name = W("g");
         g.state_counts[1] = 1;
         v.s.groups.push_back(std::move(g));
       },
       "group state_counts drifted from live task scan\n  - group=\"g\" state_index=1 counted=1 actual=0"},
      {"Q queue missing from index",
       [](Valid& v) { v.s.queued_tops.remove(v.s.queued.begin()->first); },
       "Prefix queue missing from prefix index\n  - prefix_id=6"},  // prefixes a b c d r e q p
      {"P claimant index",
       [](Valid& v) { v.s.parked_index.clear(); },
       "Parked cohort missing from its claimant's index\n  - root=0 claimant=w1"},
      {"P claim gone",
       [](Valid& v) {
         // Both maps are cleared so that they still agree with each other. Clearing one alone
         // would also break the rule that claim_count matches the claims.
         v.s.cohorts.claims.clear();
         v.s.cohorts.claim_count.clear();
       },
       "Parked cohort has no claim\n  - root=0"},
      {"claim index",
       [](Valid& v) { v.s.cohorts.claim_count[W("w1")] += 1; },
       "claim_count[\"w1\"]=2 but claims holds 1 for it"},
      {"R pin of a settled task",
       [](Valid& v) { v.s.release_targets[K("r-1")] = ReleasePin{W("w2"), PinSource::Cohort}; },
       "release_targets pin for a task not awaiting placement (task: r-1)\n  - state=Released target=w2 source=Cohort"},
      {"transfer phase 1: destination unknown",
       [](Valid& v) {
         v.s.pending_transfers[KeyPair{K("r-1"), W("w9")}] = v.s.pending_transfers.at(KeyPair{K("a-1"), W("w2")});
       },
       "pending transfer targets unknown worker (task: r-1)\n  - dest=w9 src=w1"},
      {"transfer phase 1: deferred mirrored twice",
       [](Valid& v) { v.w("w2").outbound_queue.push_back(v.w("w2").outbound_queue.front()); },
       "deferred pending transfer is not mirrored in outbound_queue (task: d-1)\n  - dest=w2 src=w1 queued_matches=2"},
      {"transfer phase 1: emitted still queued",
       [](Valid& v) {
         // Rebuilds the queue item from the record that was already sent. An emitted transfer must
         // have no match in the queue and a deferred one exactly one, so even a single match is
         // wrong here.
         const auto& r = v.s.pending_transfers.at(KeyPair{K("a-1"), W("w2")});
         v.w("w2").outbound_queue.push_back(
             DeferredSend{r.source, K("a-1"), r.for_task, r.consumer_prefix, r.consumer_group, r.source_group, r.nbytes});
       },
       "emitted pending transfer is still mirrored in outbound_queue (task: a-1)\n  - dest=w2 src=w1 queued_matches=1"},
      {"transfer phase 2: item without record",
       [](Valid& v) {
         // The reverse direction: the item sits in the queue but no record exists for r-1 and w2,
         // so a pass over the records alone would not find it.
         v.w("w2").outbound_queue.push_back(DeferredSend{W("w1"), K("r-1"), K("r-1"), W("r"), W("g"), W("g"), 1});
       },
       "outbound_queue item has no pending transfer (task: r-1)\n  - dest=w2 src=w1"},
      {"transfer phase 3: incoming bytes",
       [](Valid& v) { v.w("w2").pending_incoming_bytes += 1; },
       "worker pending_incoming_bytes drifted from pending transfers\n  - worker=w2 counted=11 actual=10"},
      {"transfer phase 3: incoming count",
       [](Valid& v) { v.w("w2").pending_incoming_count = 2; },
       "worker pending_incoming_count drifted from pending transfers\n  - worker=w2 counted=2 actual=1"},
      {"transfer phase 5: total",
       [](Valid& v) { v.s.total_pending_bytes += 5; },
       "total_pending_bytes drifted from pending transfers\n  - counted=15 actual=10"},
      {"transfer phase 6: destinations index",
       [](Valid& v) { v.t("a-1").pending_transfer_dests.remove(W("w2")); },
       "task pending_transfer_dests drifted from pending transfers (task: a-1)\n  - indexed={} actual={\"w2\"}"},
      {"transfer phase 7: record of a forgotten key",
       [](Valid& v) {
         // Takes a copy, because the record is changed and then stored under another key in the
         // same map.
         PendingTransfer r = v.s.pending_transfers.at(KeyPair{K("a-1"), W("w2")});
         r.attempts = 2;  // two outstanding attempts count twice
         v.s.pending_transfers[KeyPair{K("ghost"), W("w2")}] = r;
         // Keeps the totals consistent with the extra record: two attempts of 10 bytes make 20
         // bytes and a count of 2. w2 then stands at 30 bytes and a count of 3, and the total at
         // 30, so the unknown task is the only thing left to report.
         v.w("w2").pending_incoming_bytes += 20;
         v.w("w2").pending_incoming_count += 2;
         v.s.total_pending_bytes += 20;
       },
       "pending transfer references unknown task (task: ghost)\n  - destinations={\"w2\"}"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since the mutations are not undone.
    Valid v;
    c.mutate(v);
    EXPECT_EQ(first_error(v.s), c.expected) << c.family;
  }
}

TEST(SchedValidate, RulesThatMustPass) {
  // A Waiting task whose input has no task is not checked against it.
  Valid v;
  // gone-1 is added to waiting_on and, below, to the dependencies; without the second step the
  // rule that a task waits only on its dependencies would fail.
  v.t("c-1").waiting_on.insert(K("gone-1"));
  TaskState& c = v.t("c-1");
  c.dependencies = SharedKeyList({K("b-1"), K("gone-1")});
  EXPECT_EQ(first_error(v.s), "ok");

  // A forgotten task leaves its counts in the Forgotten slot, which is not compared.
  Valid f;
  f.s.prefixes[f.s.prefix_ids.find("r")->second].state_counts[7] = 9;
  EXPECT_EQ(first_error(f.s), "ok");

  // Dependents in the same prefix are not counted among the prefix's dependents.
  Builder b;
  // x-2 depends on x-1 and both have the prefix x. The prefix's dependents are left as the Builder
  // made them, and the state must pass.
  b.task("x-1");
  b.task("x-2", {"x-1"});
  EXPECT_TRUE(try_validate_state(*b.s));
}

TEST(SchedValidate, WideFanInIsCheckedOnce) {
  // Every input of a wide reduction asks whether the consumer lists it.
  Builder b;
  std::vector<std::string> names;
  std::vector<std::string_view> deps;
  // All names are stored before any view of them is taken. Growing the vector moves the strings,
  // which could leave earlier views pointing at old storage.
  for (int i = 0; i < 2000; ++i) names.push_back("in-" + std::to_string(i));
  for (const auto& n : names) {
    b.task(n);
    deps.push_back(n);
  }
  b.task("sum-1", deps);
  // Counts links, not distinct tasks: sum-1 alone accounts for 2000, one for each input.
  b.s->prefixes[b.s->prefix_ids.find("in")->second].dependents[W("sum")] = 2000;
  EXPECT_TRUE(try_validate_state(*b.s));
  // Adds the link on the input's side only. sum-2 is created without dependencies, so it does not
  // list in-7.
  b.s->task("in-7")->dependents.insert(K("sum-2"));
  b.task("sum-2");
  // The extra link is counted as well, 2000 plus 1, so the prefix count agrees and the one-way
  // link is the error that shows.
  b.s->prefixes[b.s->prefix_ids.find("in")->second].dependents[W("sum")] = 2001;
  EXPECT_EQ(first_error(*b.s),
            "dependent link not bidirectional (task: in-7)\n  - sum-2 is dependent but doesn't have in-7 in dependencies");
}

// A lookup that must succeed ends the process instead of returning null. No cohort nodes were
// added here, so index 3 is out of range.
TEST(SchedValidateDeathTest, MissingTaskGoesThroughTheFatalPath) {
  Builder b;
  EXPECT_DEATH(b.s->task_must("nope"), "scheduler invariant broken: scheduler state has no task \"nope\"");
  EXPECT_DEATH(b.s->cohorts.find_plain(3), "scheduler invariant broken: cohort node 3 out of range");
}

TEST(SchedValidate, TransitionsKeepTheStateValid) {
  // Two inputs on two workers and a consumer a client wants, moved by the transitions
  // themselves; the state validates after every run of recommendations.
  Builder b;
  b.worker("w1");
  b.worker("w2");
  b.task("x-1", {}, Priority{0, 0});
  b.task("x-2", {}, Priority{0, 1});
  b.task("y-1", {"x-1", "x-2"}, Priority{0, 2});
  SchedulerState& s = *b.s;
  // y-1 depends on two tasks with the prefix x, which makes two links.
  s.prefixes[s.prefix_ids.find("x")->second].dependents[W("y")] = 2;
  s.add_client(W("client-1"));
  s.clients.find("client-1")->second.wants_what.insert(K("y-1"));
  s.task("y-1")->who_wants.insert(W("client-1"));
  ASSERT_EQ(first_error(s), "ok");

  Recommendations recs;
  ClientMessages cm;
  WorkerMessages wm;
  size_t moves = 0;
  // Carries out recommendations until none are left. recs is both the work list and the output of
  // transition_into, so new entries made by a move are picked up by the same loop.
  auto drain = [&] {
    while (!recs.empty()) {
      auto it = recs.begin();
      // Key and target are copied and the entry erased before the move. Erasing ends the
      // iterator's validity, and the move may recommend the same key again; erasing afterwards
      // could lose that.
      const TaskKey key = it->first;
      const St target = it->second;
      recs.erase(it);
      transition_into(s, key.view(), target, recs, cm, wm);
      ++moves;
    }
    // The state holds together again once a run of recommendations is done.
    ASSERT_EQ(first_error(s), "ok") << "after " << moves << " moves";
  };
  // Stands in for a worker reporting a result: the size is set first, then Memory is recommended
  // and everything that follows from it is run.
  auto finish = [&](std::string_view key, int64_t nbytes) {
    s.task(key)->nbytes = nbytes;
    recs[K(key)] = St::Memory;
    drain();
  };
  // One recommendation starts the whole graph. y-1 waits on both inputs, they are recommended for
  // Waiting in turn, and from there they reach Processing.
  recs[K("y-1")] = St::Waiting;
  drain();
  for (auto k : {"x-1", "x-2"}) ASSERT_EQ(s.task(k)->state, St::Processing) << k;
  finish("x-1", 10);
  finish("x-2", 20);
  // Holds only after both inputs are done; after x-1 alone, y-1 still waits on x-2.
  ASSERT_EQ(s.task("y-1")->state, St::Processing);
  finish("y-1", 5);
  EXPECT_EQ(s.task("y-1")->state, St::Memory);
  // The client lets go: everything is released and forgotten.
  s.clients.find("client-1")->second.wants_what.clear();
  s.task("y-1")->who_wants.remove(W("client-1"));
  recs[K("y-1")] = St::Released;
  drain();
  EXPECT_TRUE(s.tasks.empty());
  // Shows that the loop really did the work: three tasks going through Waiting, Processing and
  // Memory make 9 moves even before the release.
  EXPECT_GT(moves, 8u);
}

}  // namespace sched_validate_test
