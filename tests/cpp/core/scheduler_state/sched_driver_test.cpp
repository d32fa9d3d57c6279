#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/cohort.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "core/scheduler_state/sched_driver.hpp"
#include "core/scheduler_state/sched_graphs.hpp"

namespace sched_driver_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;

namespace {

// Validation after every run of the recommendation loop, for one test.
struct Validating {
  Validating() { set_validation_enabled(true); }
  ~Validating() { set_validation_enabled(false); }
};

TaskSpec one(std::string_view key, std::vector<std::string_view> deps = {}) {
  TaskSpec s;
  s.key = K(key);
  s.run_spec = RunSpec::blob(SharedBytes());
  for (auto d : deps) s.dependencies.push_back(K(d));
  return s;
}

}  // namespace

// The dependent arrives first and waits; once its input is submitted both run and the
// client hears of its key once.
TEST(SchedDriver, DependentSubmittedBeforeItsInputCompletes) {
  Validating v;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SchedulerState s(quiet_settings());
    Driver d(s, DriverConfig{seed});
    d.add_worker("tcp://127.0.0.1:1", 1);
    d.add_worker("tcp://127.0.0.1:2", 1);
    d.submit("client-1", {one("out-1", {"in-1", "side-1"})}, {K("out-1")});
    d.run();
    EXPECT_EQ(s.task("out-1")->state, S::Waiting);
    d.submit("client-2", {one("in-1"), one("side-1")}, {});
    d.run();
    EXPECT_EQ(s.task("out-1")->state, S::Memory) << seed;
    EXPECT_EQ(d.client("client-1").in_memory[K("out-1")], 1u) << seed;
    // Inputs nobody wants any more are released once their dependent is done.
    EXPECT_NE(s.task("in-1") ? s.task("in-1")->state : S::Forgotten, S::Memory) << seed;
    EXPECT_TRUE(try_validate_state(s).ok());
  }
}

// A tree reduction: an input its dependent has consumed is released and still counts as
// finished, while other tasks of its prefix are left to run. The validator checks the counts
// against a scan of the tasks after every batch of transitions.
TEST(SchedDriver, ConsumedInputsStayFinishedOnceReleased) {
  Validating v;
  SchedulerState s(quiet_settings());
  Driver d(s, DriverConfig{3});
  d.add_worker("tcp://127.0.0.1:1", 2);
  d.add_worker("tcp://127.0.0.1:2", 2);
  Graph g = map_tree_graph(64);
  const TaskKey leaf = g.tasks[0].key;
  const std::vector<TaskKey> wanted = g.wanted;
  d.submit("client-1", std::move(g.tasks), wanted);
  const PrefixState& p = s.prefixes[s.task(leaf.view())->prefix_id];
  auto count = [&](S st) { return p.state_counts[static_cast<size_t>(st)]; };
  bool released_while_left = false;
  d.before_event = [&](Driver&, DriverEvent&) {
    const uint32_t left = count(S::Waiting) + count(S::Queued) + count(S::NoWorker) + count(S::Processing);
    if (left > 0 && p.finished > count(S::Memory) + count(S::Erred)) released_while_left = true;
    EXPECT_LE(p.finished, count(S::Memory) + count(S::Erred) + count(S::Released));
  };
  d.run();
  EXPECT_TRUE(released_while_left);
  EXPECT_EQ(s.task(wanted[0].view())->state, S::Memory);
  EXPECT_EQ(count(S::Released), 64u);
  EXPECT_EQ(p.finished, 64u);
  EXPECT_TRUE(try_validate_state(s).ok());
}

// A few thousand tasks in four shapes, each shape on a fresh small, tight cluster (the
// validator's cost grows with the tasks held): queues, deferred copies, cohorts and
// speculative assignment all occur, the validator runs after every batch of transitions,
// and every wanted key is reported in memory exactly once.
TEST(SchedDriver, LongRunOfFourShapes) {
  Validating v;
  bool queued = false, deferred = false, speculated = false;
  const uint64_t claims = cohort_events().claim.load();
  size_t total = 0;
  uint64_t seed = 7;
  for (Graph g : {chain_graph(500), map_tree_graph(450), blockwise_graph(8, 12, 6), diamond_graph(150, 16)}) {
    SchedulerState s(quiet_settings(/*credit=*/2));
    Driver d(s, DriverConfig{seed++, 8, true});
    for (int i = 0; i < 4; ++i) d.add_worker("tcp://127.0.0.1:" + std::to_string(100 + i), 2, 20'000);
    d.before_event = [&](Driver& dr, DriverEvent&) {
      queued = queued || !s.queued.empty();
      for (const auto& [a, w] : s.workers) deferred = deferred || !w->outbound_queue.empty();
      for (const auto& w : dr.workers()) {
        for (const auto& t : w->waiting) {
          for (const TaskKey& dep : t.dependencies) {
            const TaskState* ds = s.task(dep.view());
            speculated = speculated || (ds && ds->state != S::Memory);
          }
        }
      }
    };
    total += g.size();
    const std::vector<TaskKey> wanted = g.wanted;
    // Half first, the rest later: the second ingestion meets a busy cluster.
    const size_t half = g.size() / 2;
    std::vector<TaskSpec> first(std::make_move_iterator(g.tasks.begin()),
                                std::make_move_iterator(g.tasks.begin() + static_cast<long>(half)));
    std::vector<TaskSpec> rest(std::make_move_iterator(g.tasks.begin() + static_cast<long>(half)),
                               std::make_move_iterator(g.tasks.end()));
    FlatKeySet in_first;
    for (const TaskSpec& t : first) in_first.insert(t.key);
    std::vector<TaskKey> wanted_first, wanted_rest;
    for (const TaskKey& k : wanted) (in_first.contains(k) ? wanted_first : wanted_rest).push_back(k);
    d.submit("client-1", std::move(first), wanted_first);
    d.run(300);
    d.submit("client-1", std::move(rest), wanted_rest);
    d.run();

    const FakeClient& c = d.client("client-1");
    for (const TaskKey& k : wanted) {
      auto it = c.in_memory.find(k);
      EXPECT_TRUE(it != c.in_memory.end() && it->second == 1) << k.view();
      EXPECT_EQ(s.task(k.view())->state, S::Memory) << k.view();
    }
    EXPECT_EQ(c.in_memory.size(), wanted.size());
    EXPECT_TRUE(c.erred.empty());
    EXPECT_TRUE(try_validate_state(s).ok());
  }
  EXPECT_GT(total, 2000u);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(deferred);
  EXPECT_TRUE(speculated);
  EXPECT_GT(cohort_events().claim.load(), claims);
}

}  // namespace sched_driver_test
