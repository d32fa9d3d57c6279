// "/graph" and "/graph/transitions" over fixture states.
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "obs_test_util.hpp"
#include "scheduler/observability/graph.hpp"

using namespace velmor_core::scheduler::testing;
namespace vs = velmor_core::scheduler;
using S = velmor_core::SchedulerTaskState;

TEST(ObservabilityGraph, SnapshotOrderPrefixesAndEdges) {
  Builder empty;
  Builder b;
  // Tasks are created out of order to show the sorting. The second priority number leads: x-0 with
  // {5, 0} comes before x-1 with {0, 1}. Equal priorities fall back to the key as text, giving
  // a-1, a-10, b-9, and n-0, created without a priority, comes last.
  b.task("x-2", {}, velmor_core::Priority{0, 2});
  b.task("x-0", {}, velmor_core::Priority{5, 0});
  b.task("x-1", {}, velmor_core::Priority{0, 1});
  b.task("n-0");
  b.task("b-9", {}, velmor_core::Priority{0, 7});
  b.task("a-10", {}, velmor_core::Priority{0, 7});
  b.task("a-1", {}, velmor_core::Priority{0, 7});
  // d-0 is row 3, so its dependencies lie between dep_indptr[3] = 0 and dep_indptr[4] = 2. They
  // are the rows 0 (x-0) and 4 (a-1); the unknown key is left out.
  b.task("d-0", {"x-0", "gone-0", "a-1"}, velmor_core::Priority{0, 3});  // gone-0 is not a task
  b.s->set_task_state("x-1", S::Memory);
  // Reported as "generation".
  b.s->graph_changes = 2;

  struct Case {
    const Builder* fixture;
    std::string expected;
  };
  // dep_indptr has one entry more than there are keys, hence [0] for the empty state. Prefix names
  // are numbered in the order they first appear in the sorted keys, not alphabetically.
  const std::vector<Case> cases = {
      {&empty, R"({"generation":0,"cursor":0,"keys":[],"prefix_names":[],"prefix":[],"state":[],"dep_indptr":[0],)"
               R"("dep_indices":[],"timestamp_ms":0})"},
      {&b, R"({"generation":2,"cursor":)" + std::to_string(b.s->events.events_total()) +
               R"(,"keys":["x-0","x-1","x-2","d-0","a-1","a-10","b-9","n-0"],"prefix_names":["x","d","a","b","n"],)"
               R"("prefix":[0,0,0,1,2,2,3,4],"state":[0,5,0,0,0,0,0,0],"dep_indptr":[0,0,0,0,2,2,2,2,2],)"
               R"("dep_indices":[0,4],"timestamp_ms":0})"},
  };
  for (const auto& c : cases) {
    auto r = obs_test::get(*c.fixture->s, "/graph?ignored");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.expected);
  }
}

TEST(ObservabilityGraph, TransitionsFromTheCursor) {
  // With room for four events, the fifth push evicts number 0, the first transition of a-0.
  Builder b(quiet_settings(0, 4));
  b.s->events.push(vs::event::Transition{K("a-0"), S::Released, S::Waiting});
  b.s->events.push(vs::event::WorkerAdded{W("tcp://w:1")});
  b.s->events.push(vs::event::TaskErred{K("b-0"), W("tcp://w:1")});
  b.s->events.push(vs::event::Transition{K("c-0"), S::Processing, S::Memory});
  b.s->events.push(vs::event::Transition{K("a-0"), S::Waiting, S::Processing});
  ASSERT_EQ(b.s->events.events_total(), 5u);  // one evicted: the oldest retained is number 1
  b.s->graph_changes = 1;

  struct Case {
    std::string query;
    std::string expected;
  };
  // A cursor is the number of the next event wanted. 0 points at the evicted event, so the reply
  // says "dropped" and lists no changes; a missing cursor acts the same. 1 and 2 give equal
  // replies because event 1, a worker's arrival, changes no task. A cursor at or past the end
  // yields nothing and is answered with 5.
  const std::vector<Case> cases = {
      {"", R"({"cursor":5,"dropped":true,"keys":[],"states":[],"generation":1})"},
      {"since=0", R"({"cursor":5,"dropped":true,"keys":[],"states":[],"generation":1})"},
      {"since=1", R"({"cursor":5,"dropped":false,"keys":["b-0","c-0","a-0"],"states":[6,5,4],"generation":1})"},
      {"since=2", R"({"cursor":5,"dropped":false,"keys":["b-0","c-0","a-0"],"states":[6,5,4],"generation":1})"},
      {"since=4", R"({"cursor":5,"dropped":false,"keys":["a-0"],"states":[4],"generation":1})"},
      {"since=5", R"({"cursor":5,"dropped":false,"keys":[],"states":[],"generation":1})"},
      {"since=9", R"({"cursor":5,"dropped":false,"keys":[],"states":[],"generation":1})"},
  };
  for (const auto& c : cases) {
    auto r = obs_test::get(*b.s, "/graph/transitions?" + c.query);
    EXPECT_EQ(r.status, 200u) << c.query;
    EXPECT_EQ(r.body, c.expected) << c.query;
  }
  EXPECT_EQ(obs_test::get(*b.s, "/graph/transitions?since=x").status, 400u);
  // A repeated parameter is refused, even though each value alone would be valid.
  EXPECT_EQ(obs_test::get(*b.s, "/graph/transitions?since=1&since=2").status, 400u);

  // A restart empties the log and counts it back from 0: a cursor kept across it resumes
  // against the new log, but the generation tells the client its snapshot is stale.
  b.s->reset_for_restart();
  b.s->events.push(vs::event::Transition{K("z-0"), S::Released, S::Waiting});
  auto after = obs_test::get(*b.s, "/graph/transitions?since=0");
  EXPECT_EQ(after.body, R"({"cursor":1,"dropped":false,"keys":["z-0"],"states":[1],"generation":2})");
  // The old cursor 5 lies past the new end 1, so neither "dropped" nor the empty lists reveal the
  // restart; the generation is the only sign.
  EXPECT_EQ(obs_test::get(*b.s, "/graph/transitions?since=5").body,
            R"({"cursor":1,"dropped":false,"keys":[],"states":[],"generation":2})");
}
