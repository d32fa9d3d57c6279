#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/transitions.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "core/scheduler_state/sched_driver.hpp"
#include "core/scheduler_state/sched_graphs.hpp"

namespace sched_faulted_run_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;

namespace {

struct Validating {
  Validating() { set_validation_enabled(true); }
  ~Validating() { set_validation_enabled(false); }
};

constexpr std::string_view kLease = "transfer timed out after 120s without DataReceived or TransferFailed";

}  // namespace

// A run on a small cluster with faults injected between batches: a worker removed, a
// source that lost a value, a lease that ran out, a client releasing half its keys and a
// stale report. The validator runs after every batch; every key still wanted ends in
// memory and its client heard of it.
TEST(SchedFaultedRun, RecoversFromInjectedFaults) {
  Validating v;
  // Replies are ordered by the seed and the state's hash order: several seeds reach more interleavings.
  for (uint64_t seed : {3u, 11u, 17u, 23u, 29u, 41u}) {
    SCOPED_TRACE(seed);
    SchedulerState s(quiet_settings(/*credit=*/2));
    Driver d(s, DriverConfig{seed, 8, false});
    for (int i = 0; i < 4; ++i) d.add_worker("tcp://127.0.0.1:" + std::to_string(200 + i), 2);

    Graph g = map_tree_graph(240);
    g.append(diamond_graph(80, 8));
    g.append(chain_graph(60));
    std::vector<TaskKey> wanted = g.wanted;
    std::vector<TaskKey> released(wanted.begin(), wanted.begin() + static_cast<long>(wanted.size() / 2));
    FlatKeySet released_set(released.begin(), released.end());

    uint64_t steps = 0;
    bool removed = false, lost = false, expired = false, let_go = false, stale = false;
    d.before_event = [&](Driver& dr, DriverEvent& e) {
      ++steps;
      if (!removed && steps >= 150) {
        removed = true;
        const std::string gone = "tcp://127.0.0.1:201";
        dr.drop_worker(gone);
        dr.route(s.remove_worker(gone));
        if (e.worker.view() == gone) e.kind = DriverEvent::Kind::Dropped;
        return;
      }
      if (e.kind == DriverEvent::Kind::Deliver && steps >= 60 && !lost && dr.worker(e.from.view())) {
        // The source no longer holds the value it was asked to send.
        lost = true;
        for (const TaskKey& k : e.keys) dr.worker(e.from.view())->data.erase(k);
        e.kind = DriverEvent::Kind::Dropped;
        dr.route(s.handle_transfer_failed(e.keys, e.from, e.worker, "data not found on source worker"));
        return;
      }
      if (e.kind == DriverEvent::Kind::Deliver && steps >= 100 && !expired && s.workers.contains(e.from.view())) {
        expired = true;
        e.kind = DriverEvent::Kind::Dropped;
        dr.route(s.handle_transfer_failed(e.keys, e.from, e.worker, kLease));
        return;
      }
      if (!let_go && steps >= 200) {
        let_go = true;
        dr.route(s.handle_client_releases_keys(released, SharedString("client-1")));
      }
      if (!stale && steps >= 250 && e.kind == DriverEvent::Kind::Report) {
        // A second report of a task that is already in memory.
        for (const auto& [key, t] : s.tasks) {
          if (t->state != S::Memory || t->who_has.empty()) continue;
          stale = true;
          TaskFinishedSpec spec;
          spec.key = key;
          spec.nbytes = 1000;
          dr.route(s.handle_tasks_finished(*t->who_has.begin(), {std::move(spec)}));
          break;
        }
      }
    };
    d.submit("client-1", std::move(g.tasks), wanted);
    d.run();

    EXPECT_TRUE(removed && lost && expired && let_go && stale);
    EXPECT_EQ(s.workers.size(), 3u);
    const FakeClient& c = d.client("client-1");
    for (const TaskKey& k : wanted) {
      if (released_set.contains(k)) continue;
      const TaskState* t = s.task(k.view());
      ASSERT_TRUE(t) << k.view();
      EXPECT_EQ(t->state, S::Memory) << k.view();
      auto it = c.in_memory.find(k);
      // A value lost with its worker is computed again and announced again.
      EXPECT_TRUE(it != c.in_memory.end() && it->second >= 1) << k.view();
      EXPECT_FALSE(c.erred.contains(k)) << k.view();
    }
    EXPECT_TRUE(try_validate_state(s).ok());
  }
}

// A task whose run kills its worker: each worker it lands on dies while running it. It errs at
// the third death, naming itself, the count and the last worker; its dependent errs with it; the
// fourth worker survives and runs what is submitted later. A task that shared a dying worker with
// it counts that death too, and errs once it has shared three.
TEST(SchedFaultedRun, ATaskThatKillsItsWorkersErrsAfterThreeDeaths) {
  Validating v;
  SchedulerState s(quiet_settings());
  Driver d(s, DriverConfig{5, 8, false});
  for (int i = 0; i < 4; ++i) d.add_worker("w" + std::to_string(i), 2);
  std::vector<std::string> deaths;
  d.before_event = [&](Driver& dr, DriverEvent& e) {
    if (e.kind != DriverEvent::Kind::Finish || !e.key.view().starts_with("poison")) return;
    const std::string gone(e.worker.view());
    deaths.push_back(gone);
    dr.drop_worker(gone);
    dr.route(s.remove_worker(gone));
    e.kind = DriverEvent::Kind::Dropped;
  };
  Graph g;
  const TaskKey poison = g.add("poison-1");
  const TaskKey after = g.add("after-1", {poison});
  g.wanted = {after, poison};
  d.submit("c", std::move(g.tasks), g.wanted);
  d.run();

  ASSERT_EQ(deaths.size(), 3u);
  EXPECT_EQ(s.workers.size(), 1u);
  const FakeClient& c = d.client("c");
  const std::string text = "Task poison-1 was processing on 3 workers that died; last: " + deaths.back();
  EXPECT_EQ(c.erred_text.at(poison), text);
  EXPECT_EQ(c.erred_text.at(after), text);
  EXPECT_EQ(s.task("poison-1")->state, S::Erred);
  EXPECT_EQ(s.task("after-1")->state, S::Erred);

  Graph later;
  g.wanted = {later.add("fine-1")};
  d.submit("c", std::move(later.tasks), g.wanted);
  d.run();
  EXPECT_EQ(s.task("fine-1")->state, S::Memory);
  EXPECT_EQ(c.in_memory.at(K("fine-1")), 1u);
  EXPECT_TRUE(try_validate_state(s).ok());
}

TEST(SchedFaultedRun, AWorkerDeathCountsForEveryTaskProcessingThere) {
  StateSettings st = quiet_settings();
  st.allowed_worker_deaths = 2;
  Builder b(st);
  for (const char* w : {"a", "b", "c", "d", "e"}) b.worker(w, 2);
  b.task("p-1");
  b.task("q-1");
  b.task("r-1");
  for (const char* k : {"p-1", "q-1", "r-1"}) b.s->task(k)->who_wants.insert(W("c1"));
  b.processing("p-1", "a");
  b.processing("q-1", "a");
  b.processing("r-1", "b");
  b.s->remove_worker("a");
  EXPECT_EQ(b.s->task("p-1")->worker_deaths, 1u);
  EXPECT_EQ(b.s->task("q-1")->worker_deaths, 1u);
  EXPECT_EQ(b.s->task("r-1")->worker_deaths, 0u);
  // Wherever they were placed again, those workers die too.
  std::vector<std::string> second;
  for (const char* k : {"p-1", "q-1"}) {
    const TaskState& t = *b.s->task(k);
    ASSERT_EQ(t.state, S::Processing);
    second.emplace_back(t.processing_on->view());
  }
  StepMessages out;
  for (const auto& w : second) {
    if (b.s->worker(w)) append_messages(out, b.s->remove_worker(w));
  }
  for (const char* k : {"p-1", "q-1"}) {
    EXPECT_EQ(b.s->task(k)->state, S::Erred) << k;
    EXPECT_EQ(b.s->task(k)->worker_deaths, 2u) << k;
  }
  EXPECT_EQ(b.s->task("r-1")->state, S::Processing);
  size_t erred = 0;
  for (const auto& m : out.first[W("c1")]) erred += std::holds_alternative<to_client::TaskErred>(m);
  EXPECT_EQ(erred, 2u);
  EXPECT_TRUE(try_validate_state(*b.s).ok());
}

// A lost worker is blamed only for what its threads could have been running: the tasks
// with their inputs in place, one a thread, the longest placed first. A worker asked to
// leave is blamed for nothing.
TEST(SchedFaultedRun, OnlyWhatALostWorkerCouldRunCountsAndDeparturesCountNothing) {
  struct Case {
    const char* name;
    WorkerExit exit;
    bool close_sent;
    std::vector<uint32_t> deaths;  // of q-0 .. q-4
  };
  // Placed in the order q-0 (waiting for an input), q-3, q-1, q-4, q-2 on two threads.
  const Case cases[] = {
      {"lost", WorkerExit::Lost, false, {0, 1, 0, 1, 0}},
      {"asked", WorkerExit::Asked, false, {0, 0, 0, 0, 0}},
      {"close sent, then lost", WorkerExit::Lost, true, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b(quiet_settings());
    b.worker("a", 2);
    b.worker("b", 2);
    b.task("dep-1");
    b.s->task("dep-1")->who_wants.insert(W("c1"));
    b.processing("dep-1", "b");
    for (int i = 0; i < 5; ++i) {
      const std::string k = "q-" + std::to_string(i);
      b.task(k, i == 0 ? std::vector<std::string_view>{"dep-1"} : std::vector<std::string_view>{});
      b.s->task(k)->who_wants.insert(W("c1"));
    }
    // Placed ahead of its input: it cannot have been running.
    b.s->task("q-0")->waiting_on.insert(K("dep-1"));
    b.s->task("dep-1")->waiters.insert(K("q-0"));
    for (const char* k : {"q-0", "q-3", "q-1", "q-4", "q-2"}) b.processing(k, "a");
    if (c.close_sent) b.s->closing_workers.insert(W("a"));
    b.s->remove_worker("a", c.exit);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(b.s->task("q-" + std::to_string(i))->worker_deaths, c.deaths[i]) << i;
    }
    EXPECT_TRUE(b.s->closing_workers.empty());
  }
}

}  // namespace sched_faulted_run_test
