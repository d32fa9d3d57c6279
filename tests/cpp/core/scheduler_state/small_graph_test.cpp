#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/scheduler/validation_switch.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "core/scheduler_state/sched_driver.hpp"
#include "core/scheduler_state/sched_graphs.hpp"

namespace small_graph_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

struct Validating {
  Validating() { set_validation_enabled(true); }
  ~Validating() { set_validation_enabled(false); }
};

// A 4-chunk array sum: four chunks, each summed on its own, then one total; `token` tells
// graphs apart while their prefixes ("part", "piece", "total") stay the same.
Graph sum_graph(std::string_view token, std::optional<TaskKey> input = std::nullopt) {
  Graph g;
  std::vector<TaskKey> pieces;
  for (long i = 0; i < 4; ++i) {
    std::vector<TaskKey> deps;
    if (input) deps.push_back(*input);
    const TaskKey part = g.add(tuple_key("part-" + std::string(token), {i}), deps);
    pieces.push_back(g.add(tuple_key("piece-" + std::string(token), {i}), {part}));
  }
  g.wanted.push_back(g.add(tuple_key("total-" + std::string(token), {0}), pieces));
  return g;
}

void set_durations(SchedulerState& s, double seconds) {
  for (PrefixState& p : s.prefixes) {
    if (p.name.view() == "part" || p.name.view() == "piece" || p.name.view() == "total") p.avg_duration = seconds;
  }
}

struct Outcome {
  std::set<std::string> workers;  // where the tasks ran
  size_t copies = 0;              // values moved between workers
};

// `submitted` runs once the graph is ingested, before any task has run.
Outcome run_graph(Driver& d, Graph g, const std::function<void()>& submitted = nullptr) {
  Outcome o;
  d.before_event = [&](Driver&, DriverEvent& e) {
    if (e.kind == DriverEvent::Kind::Finish) o.workers.insert(e.worker.str());
    if (e.kind == DriverEvent::Kind::Deliver) o.copies += 1;
  };
  const std::vector<TaskKey> wanted = g.wanted;
  d.submit("client-1", std::move(g.tasks), wanted);
  if (submitted) submitted();
  d.run();
  d.before_event = nullptr;
  EXPECT_EQ(d.state().task(wanted[0].view())->state, SchedulerTaskState::Memory);
  return o;
}

constexpr std::string_view kTok1 = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kTok2 = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

}  // namespace

// A small graph on workers of this process runs on one worker (nothing moved between them)
// once its tasks' durations are known and short; over TCP, with long tasks or unknown
// durations it is left to the usual placement.
TEST(SmallGraphHome, OneWorkerOnlyInProcessForShortMeasuredWork) {
  Validating v;
  struct Case {
    std::string scheme;
    std::optional<double> duration;  // none: never measured
    bool together;
  };
  for (const Case& c : std::vector<Case>{{"inproc://", 20e-6, true},
                                         {"tcp://127.0.0.1:", 20e-6, false},
                                         {"inproc://", 5e-3, false},
                                         {"inproc://", std::nullopt, false}}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SchedulerState s(quiet_settings());
      Driver d(s, DriverConfig{seed});
      d.add_worker(c.scheme + "1", 2);
      d.add_worker(c.scheme + "2", 2);
      if (c.duration) {
        run_graph(d, sum_graph(kTok1));
        set_durations(s, *c.duration);
      }
      Graph g = sum_graph(kTok2);
      const TaskKey total = g.wanted[0];
      bool decided = false;
      const Outcome o = run_graph(d, std::move(g), [&] { decided = s.graph_homes.contains(total); });
      const std::string what = c.scheme + " " + std::to_string(c.duration.value_or(-1)) + " seed " +
                               std::to_string(seed);
      EXPECT_EQ(decided, c.together) << what;
      if (c.together) {
        EXPECT_EQ(o.workers.size(), 1u) << what;
        EXPECT_EQ(o.copies, 0u) << what;
      }
    }
  }
}

// The graph goes where the input it reads already is, not to the first idle worker.
TEST(SmallGraphHome, FollowsItsInputInMemory) {
  Validating v;
  SchedulerState s(quiet_settings());
  Driver d(s, DriverConfig{1});
  d.add_worker("inproc://2", 2);
  Graph base;
  const TaskKey input = base.add(tuple_key("input-" + std::string(kTok1), {0}));
  base.wanted.push_back(input);
  run_graph(d, std::move(base));
  d.add_worker("inproc://1", 2);
  run_graph(d, sum_graph(kTok1));
  set_durations(s, 20e-6);
  ASSERT_EQ(s.task(input.view())->who_has.size(), 1u);
  const Outcome o = run_graph(d, sum_graph(kTok2, input));
  EXPECT_EQ(o.workers, std::set<std::string>{"inproc://2"});
  EXPECT_EQ(o.copies, 0u);
}

// A home that leaves once the graph is placed strands none of it: its tasks and those not yet
// placed run on the worker that stays.
TEST(SmallGraphHome, HomeThatLeavesIsPassedOver) {
  Validating v;
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SchedulerState s(quiet_settings());
    Driver d(s, DriverConfig{seed});
    d.add_worker("inproc://1", 2);
    d.add_worker("inproc://2", 2);
    run_graph(d, sum_graph(kTok1));
    set_durations(s, 20e-6);
    Graph g = sum_graph(kTok2);
    const TaskKey total = g.wanted[0];
    std::string home;
    const Outcome o = run_graph(d, std::move(g), [&] {
      ASSERT_TRUE(s.graph_homes.contains(total));
      home = s.graph_homes.find(total)->second.str();
      d.drop_worker(home);
      d.route(s.remove_worker(home));
    });
    const std::string other = home == "inproc://1" ? "inproc://2" : "inproc://1";
    EXPECT_EQ(o.workers, std::set<std::string>{other}) << "seed " << seed;
  }
}

}  // namespace small_graph_test
