/*
 * Tests the queue of tasks that wait for a worker: the running estimate of queued work, the best
 * priority kept for each prefix, and the heaps of parked tasks kept per cohort root. Each test
 * builds a small state by hand, pushes, parks, discards or pops keys, then reads the state's own
 * fields to see that indexes and counts still agree.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/scheduler_state/sched_builder.hpp"

namespace sched_queued_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {
Priority P(int64_t a) { return Priority{a, 0}; }
}  // namespace

TEST(SchedQueued, EstimateFollowsPrefixMeans) {
  struct Case {
    double avg;
    double per_task;
  };
  // A negative or NaN mean falls back to 0.5 per task, while 0.0 is taken as a real mean. With a
  // mean of 2.0 the two tasks add up to 4.0.
  const Case cases[] = {{-1.0, 0.5}, {0.0, 0.0}, {2.0, 2.0}, {std::nan(""), 0.5}};
  for (const auto& c : cases) {
    Builder b;
    b.task("x-1");
    b.task("x-2");
    b.s->prefixes[0].avg_duration = c.avg;
    b.s->push_queued(K("x-1"), P(1));
    b.s->push_queued(K("x-2"), P(2));
    EXPECT_DOUBLE_EQ(b.s->queued_estimate, 2 * c.per_task);
    b.s->push_queued(K("x-1"), P(0));  // already queued: nothing moves
    EXPECT_EQ(b.s->queued_push_count, 2u);
    b.s->push_queued(K("ghost"), P(0));  // no task: nothing at all
    EXPECT_EQ(b.s->queued_push_count, 2u);
    EXPECT_FALSE(b.s->queued_contains("ghost"));
  }
}

TEST(SchedQueued, DiscardKeepsTopsAndEstimate) {
  Builder b;
  b.task("x-1");
  b.task("x-2");
  b.task("y-1");
  b.s->push_queued(K("x-1"), P(1));
  b.s->push_queued(K("x-2"), P(5));
  b.s->push_queued(K("y-1"), P(3));
  uint32_t px = b.s->prefix_ids.at(W("x"));
  uint32_t py = b.s->prefix_ids.at(W("y"));
  // Discarding the best task of a prefix moves its top to the next one.
  b.s->discard_queued("x-1");
  EXPECT_FALSE(b.s->queued_contains("x-1"));
  // With x-1 gone the best priorities are 5 for x and 3 for y, so y comes out first. The pop takes
  // y's entry out of the index, hence the push that puts it back.
  auto top = b.s->queued_tops.pop();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->first, py);
  EXPECT_EQ(top->second, P(3));
  b.s->queued_tops.push(py, P(3));
  // Discarding a key that is not queued still counts as an operation.
  uint32_t ops = b.s->queued_push_count;
  b.s->discard_queued("x-1");
  EXPECT_EQ(b.s->queued_push_count, ops + 1);
  b.s->discard_queued("x-2");
  EXPECT_FALSE(b.s->queued.contains(px));
  b.s->discard_queued("y-1");
  EXPECT_TRUE(b.s->queued.empty());
  EXPECT_EQ(b.s->queued_estimate, 0.0);
  EXPECT_TRUE(b.s->queued_tops.is_empty());
}

TEST(SchedQueued, ExactRecountEvery256Operations) {
  Builder b;
  b.task("x-1");
  b.task("x-2");
  b.s->prefixes[0].avg_duration = 0.1;
  // A repeated push of x-2 is not counted, so 300 rounds make 3 + 299 * 2 = 601 operations. A
  // count below 256 afterwards shows that it was reset on the way.
  for (int i = 0; i < 300; ++i) {
    b.s->push_queued(K("x-1"), P(1));
    b.s->push_queued(K("x-2"), P(2));
    b.s->discard_queued("x-1");
  }
  EXPECT_LT(b.s->queued_push_count, 256u);
  double drift = b.s->queued_estimate;
  b.s->recount_queued_estimate();
  EXPECT_NEAR(drift, b.s->queued_estimate, 1e-9);
  EXPECT_DOUBLE_EQ(b.s->queued_estimate, 0.1);
}

TEST(SchedParked, DiscardAndPopKeepTheIndex) {
  Builder b;
  b.worker("w");
  uint32_t n0 = b.s->cohorts.add_node(false, false, false);
  uint32_t n1 = b.s->cohorts.add_node(false, false, false);
  b.s->cohorts.unite(n0, n1);
  uint32_t root = b.s->cohorts.find_plain(n0);
  b.s->cohorts.claim(n0, W("w"));
  b.task("a-1").cohort_node = n0;
  b.task("a-2").cohort_node = n1;
  auto& ev = cohort_events();
  // The event counters outlive a single test, so only differences from these starting values are
  // compared.
  uint64_t defer0 = ev.defer.load(), drain0 = ev.drain.load();
  b.s->park(K("a-1"), P(1), root, W("w"));
  b.s->park(K("a-2"), P(2), root, W("w"));
  EXPECT_EQ(ev.defer.load() - defer0, 2u);
  EXPECT_FALSE(b.s->queued_contains("a-1"));  // parked tasks are not in prefix queues
  b.s->discard_queued("a-1");
  EXPECT_EQ(ev.drain.load() - drain0, 1u);
  ASSERT_TRUE(b.s->parked.contains(root));
  b.s->discard_queued("a-2");
  EXPECT_EQ(ev.drain.load() - drain0, 2u);
  EXPECT_FALSE(b.s->parked.contains(root));
  EXPECT_FALSE(b.s->parked_index.contains("w"));

  // A heap of stale entries only: none, heap gone, nothing counted.
  b.s->park(K("a-1"), P(1), root, W("w"));
  // Taken out directly, past discard_queued, so it is left to pop_parked to find nothing live and
  // drop the root's heap.
  b.s->parked.at(root).remove(K("a-1"));
  uint64_t drain1 = ev.drain.load();
  EXPECT_FALSE(b.s->pop_parked(root).has_value());
  EXPECT_EQ(ev.drain.load(), drain1);
  EXPECT_FALSE(b.s->parked.contains(root));
  EXPECT_FALSE(b.s->pop_parked(root).has_value());

  b.s->park(K("a-2"), P(2), root, W("w"));
  b.s->park(K("a-1"), P(1), root, W("w"));
  auto got = b.s->pop_parked(root);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.view(), "a-1");
  EXPECT_EQ(ev.drain.load(), drain1 + 1);
  // a-2 is still parked for w, so the worker must stay in the index.
  EXPECT_TRUE(b.s->parked_index.contains("w"));
}

}  // namespace sched_queued_test
