/*
 * Checks the queued, blocked and cohort reports by building small scheduler states and comparing
 * the JSON text they produce. Most tests call the report functions directly with a row limit and a
 * fixed timestamp, so the output is repeatable. Tasks are created through the builder and then
 * given priorities, states, missing dependencies or cohort nodes by hand, because the reports read
 * these records together. The totals describe the whole state even when the limit leaves the row
 * list empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "observability_fixture.hpp"
#include "scheduler/observability/cohorts.hpp"

namespace velmor_scheduler::obs_testing {
namespace {

using observability::blocked_report_json;
using observability::cohorts_report_json;
using observability::queued_report_json;
using velmor_core::Priority;

TEST(ObservabilityQueuedBlockedCohorts, EmptyState) {
  Builder b;
  // The queued and blocked reports share this empty form. The 3 is the timestamp passed in,
  // written out unchanged.
  const std::string empty_list = R"({"timestamp_ms":3,"total":0,"returned":0,"tasks":[]})";
  EXPECT_EQ(queued_report_json(*b.s, 50, 3), empty_list);
  EXPECT_EQ(blocked_report_json(*b.s, 50, 3), empty_list);
  EXPECT_EQ(cohorts_report_json(*b.s, 50, 3),
            R"({"timestamp_ms":3,"total":0,"returned":0,"tasks_in_cohorts":0,"singleton_tasks":0,)"
            R"("split_cohorts":0,"parked_tasks":0,"claims_by_worker":[],"cohorts":[]})");
}

TEST(ObservabilityQueuedBlockedCohorts, QueuedPriorityOrder) {
  // A task without a priority comes first, then the pairs in ascending order: [-4,0], [1,2],
  // [1,5].
  Builder b;
  b.task("x-1", {}, Priority{1, 5});
  b.task("x-2", {}, Priority{1, 2});
  b.task("x-3", {}, std::nullopt);
  b.task("y-1", {}, Priority{-4, 0});
  b.task("gone-1", {}, Priority{0, 0});
  // Each key is queued with the same default priority, so the expected order can only come from
  // the task records.
  for (const char* k : {"x-1", "x-2", "x-3", "y-1", "gone-1"}) b.s->push_queued(K(k), Priority{});
  b.s->tasks.erase(std::string_view("gone-1"));  // a member without a record: counted, not listed

  struct Case {
    uint64_t limit;
    std::string json;
  };
  // total stays 5 throughout because it counts queue members; at most four can be listed, since
  // one has no record.
  const Case cases[] = {
      {50, R"({"timestamp_ms":1,"total":5,"returned":4,"tasks":[{"key":"x-3","n_dependencies":0,"n_dependents":0},)"
           R"({"key":"y-1","n_dependencies":0,"n_dependents":0,"priority":[-4,0]},)"
           R"({"key":"x-2","n_dependencies":0,"n_dependents":0,"priority":[1,2]},)"
           R"({"key":"x-1","n_dependencies":0,"n_dependents":0,"priority":[1,5]}]})"},
      {1, R"({"timestamp_ms":1,"total":5,"returned":1,"tasks":[{"key":"x-3","n_dependencies":0,"n_dependents":0}]})"},
      {0, R"({"timestamp_ms":1,"total":5,"returned":0,"tasks":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(queued_report_json(*b.s, c.limit, 1), c.json) << c.limit;
}

TEST(ObservabilityQueuedBlockedCohorts, BlockedOrderAndExample) {
  Builder b;
  for (const char* k : {"d-1", "d-2", "d-3", "d-4", "d-5"}) b.task(k);
  set_state(b, "d-1", SchedulerTaskState::Processing);
  // Creates a task that depends on deps and still waits for the first n_waiting of them, so
  // n_waiting must not exceed the length of deps. The two counts are set apart to allow tasks
  // marked Waiting that wait for nothing.
  auto waiting = [&](const char* key, std::vector<std::string_view> deps, size_t n_waiting) {
    vcs::TaskState& t = b.task(key, deps);
    for (size_t i = 0; i < n_waiting; ++i) t.waiting_on.insert(K(deps[i]));
    set_state(b, key, SchedulerTaskState::Waiting);
  };
  waiting("three-1", {"d-1", "d-2", "d-3"}, 3);
  waiting("five-1", {"d-1", "d-2", "d-3", "d-4", "d-5"}, 5);
  waiting("held-1", {}, 0);
  waiting("held-2", {"d-2", "d-3"}, 0);
  // A dependency with no task record still blocks, and its state is reported as Unknown.
  waiting("lost-1", {"nowhere-1"}, 1);

  // The tasks waiting for the most keys come first. held-1 and held-2 both wait for none, so the
  // number of dependencies decides and held-2 leads with two. Rows that wait for nothing have no
  // blocking example.
  EXPECT_EQ(blocked_report_json(*b.s, 50, 1),
            R"({"timestamp_ms":1,"total":5,"returned":5,"tasks":[)"
            R"({"key":"five-1","n_waiting_on":5,"n_dependencies":5,"n_dependents":0,)"
            R"("blocking_example_key":"d-1","blocking_example_state":"Processing"},)"
            R"({"key":"three-1","n_waiting_on":3,"n_dependencies":3,"n_dependents":0,)"
            R"("blocking_example_key":"d-1","blocking_example_state":"Processing"},)"
            R"({"key":"lost-1","n_waiting_on":1,"n_dependencies":1,"n_dependents":0,)"
            R"("blocking_example_key":"nowhere-1","blocking_example_state":"Unknown"},)"
            R"({"key":"held-2","n_waiting_on":0,"n_dependencies":2,"n_dependents":0},)"
            R"({"key":"held-1","n_waiting_on":0,"n_dependencies":0,"n_dependents":0}]})");
  EXPECT_EQ(blocked_report_json(*b.s, 0, 1), R"({"timestamp_ms":1,"total":5,"returned":0,"tasks":[]})");
}

// Builds one cohort of `n` tasks named prefix-i, united, and returns its root.
uint32_t cohort(Builder& b, const std::string& prefix, int n) {
  // n must be at least 1, or first would not name a node made here.
  uint32_t first = 0;
  for (int i = 0; i < n; ++i) {
    std::string key = prefix + "-" + std::to_string(i);
    vcs::TaskState& t = b.task(key);
    uint32_t node = b.s->cohorts.add_node(false, false, false);
    t.cohort_node = node;
    if (i == 0)
      first = node;
    else
      b.s->cohorts.unite(first, node);
  }
  // Uniting may leave a node other than the first as root, so the root is looked up at the end.
  // Claims and expected rows need that id.
  return b.s->cohorts.find_plain(first);
}

TEST(ObservabilityQueuedBlockedCohorts, CohortRowsCountsAndClaims) {
  Builder b;
  b.worker("tcp://a");
  b.worker("tcp://b");
  const uint32_t r1 = cohort(b, "split", 3);
  const uint32_t r2 = cohort(b, "big", 5);
  cohort(b, "single", 1);
  b.task("loose-1");  // no cohort node: counted nowhere
  // One task on each of two workers makes this the single split cohort, with "workers":2.
  b.processing("split-0", "tcp://a");
  b.in_memory("split-1", 10, {"tcp://b"});
  set_state(b, "big-0", SchedulerTaskState::Queued);
  // The claim and the parked task both use the root id r2. They show up as the claimant, as parked
  // 1 and in claims_by_worker.
  b.s->cohorts.claim(r2, W("tcp://b"));
  b.s->park(K("big-1"), Priority{}, r2, W("tcp://b"));
  // A stale node beyond the table is skipped.
  b.task("odd-1").cohort_node = 999;

  // Only cohorts of two or more tasks get rows or count in the totals: 5 + 3 = 8 tasks in 2
  // cohorts, with the lone one counted as a singleton. The larger cohort is listed first.
  EXPECT_EQ(cohorts_report_json(*b.s, 50, 1),
            R"({"timestamp_ms":1,"total":2,"returned":2,"tasks_in_cohorts":8,"singleton_tasks":1,)"
            R"("split_cohorts":1,"parked_tasks":1,"claims_by_worker":[["tcp://b",1]],"cohorts":[)"
            R"({"root":)" + std::to_string(r2) +
                R"(,"claimant":"tcp://b","live_tasks":5,"live_roots":5,"processing":0,"queued":1,"parked":1,)"
                R"("memory":0,"workers":0,"static_size":5,"static_roots":5,"prefix":"big"},)"
                R"({"root":)" + std::to_string(r1) +
                R"(,"claimant":null,"live_tasks":3,"live_roots":3,"processing":1,"queued":0,"parked":0,)"
                R"("memory":1,"workers":2,"static_size":3,"static_roots":3,"prefix":"split"}]})");
  EXPECT_NE(cohorts_report_json(*b.s, 0, 1).find(R"("total":2,"returned":0,)"), std::string::npos);
}

// A damaged parent table (two nodes pointing at each other) cannot hold the walk: the tasks
// on the loop are skipped, the others still counted.
TEST(ObservabilityQueuedBlockedCohorts, RootWalkStopsOnALoop) {
  Builder b;
  cohort(b, "ok", 2);
  const uint32_t x = b.s->cohorts.add_node(false, false, false);
  const uint32_t y = b.s->cohorts.add_node(false, false, false);
  // x leads to y and y back to x, so following parents never meets a root and the walk needs a
  // stop of its own.
  b.s->cohorts.parent[x] = y;
  b.s->cohorts.parent[y] = x;
  b.task("loop-1").cohort_node = x;
  b.task("loop-2").cohort_node = y;
  // Only the two "ok" tasks are counted; the looped ones do not turn into singletons either.
  EXPECT_NE(cohorts_report_json(*b.s, 50, 1).find(R"("total":1,"returned":1,"tasks_in_cohorts":2,"singleton_tasks":0,)"),
            std::string::npos);
}

TEST(ObservabilityQueuedBlockedCohorts, CohortOrderAndClaimCap) {
  Builder b;
  // Sizes 4, 4, 9: the largest first, then the smaller root id.
  const uint32_t a = cohort(b, "a", 4);
  const uint32_t c = cohort(b, "c", 4);
  const uint32_t big = cohort(b, "n", 9);
  const std::string json = cohorts_report_json(*b.s, 50, 1);
  // The comma after the number keeps root 1 from matching root 10.
  const size_t pa = json.find(R"({"root":)" + std::to_string(a) + ",");
  const size_t pc = json.find(R"({"root":)" + std::to_string(c) + ",");
  const size_t pb = json.find(R"({"root":)" + std::to_string(big) + ",");
  ASSERT_TRUE(pa != std::string::npos && pc != std::string::npos && pb != std::string::npos) << json;
  EXPECT_LT(pb, pa);
  EXPECT_LT(pa, pc);

  Builder many;
  for (int i = 0; i < 12; ++i) {
    char addr[16];
    // Addresses run backwards, from w11 for the first cohort to w00 for the last, so creation
    // order cannot pass for the sorted order.
    std::snprintf(addr, sizeof addr, "tcp://w%02d", 11 - i);
    uint32_t root = cohort(many, "k" + std::to_string(i), 2);
    many.s->cohorts.claim(root, W(addr));
  }
  // Each worker has one claim, so the address breaks the tie and the list stops after ten, leaving
  // out w10 and w11. The row limit of 0 does not shorten it.
  const std::string claims = cohorts_report_json(*many.s, 0, 1);
  EXPECT_NE(claims.find(R"("claims_by_worker":[["tcp://w00",1],["tcp://w01",1],["tcp://w02",1],["tcp://w03",1],)"
                        R"(["tcp://w04",1],["tcp://w05",1],["tcp://w06",1],["tcp://w07",1],["tcp://w08",1],)"
                        R"(["tcp://w09",1]],)"),
            std::string::npos)
      << claims;
}

}  // namespace
}  // namespace velmor_scheduler::obs_testing
