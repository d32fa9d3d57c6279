#include <gtest/gtest.h>

#include <cmath>

#include "core/scheduler/placement.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace placement_cost_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

TEST(PlacementCost, NetworkBandwidthIgnoresSlowOrThinMeasurements) {
  struct Case {
    double recv;
    uint64_t received;
    double expected;
  };
  const Case cases[] = {
      {5e7, 1'000'000'000, 2e8}, {3e8, 1'000'000'000, 3e8}, {3e8, 9'999'999, 2e8}, {std::nan(""), 1'000'000'000, 2e8},
  };
  for (const auto& c : cases) {
    SchedWorkerState w;
    w.metrics.recv_bandwidth = c.recv;
    w.metrics.bytes_received = c.received;
    EXPECT_EQ(network_bandwidth(w), c.expected);
  }
}

TEST(PlacementCost, SpreadSampleRotates) {
  for (auto [n, start, expected] : std::vector<std::tuple<int, uint64_t, std::vector<std::string>>>{
           {2, 7, {"w1", "w0"}}, {9, 7, {"w7", "w8", "w0", "w1"}}}) {
    Builder b;
    for (int i = 0; i < n; ++i) b.worker("w" + std::to_string(i));
    std::vector<const SchedWorkerState*> out;
    push_spread_sample(*b.s, start, out);
    std::vector<std::string> got;
    for (auto* w : out) got.push_back(w->address.str());
    EXPECT_EQ(got, expected);
  }
}

TEST(PlacementCost, LocalInputsAndPendingTransfers) {
  Builder b;
  b.worker("w");
  b.worker("other");
  SchedWorkerState& w = *b.s->worker("w");
  w.pending_incoming_bytes = 200'000'000;  // one second of backlog
  b.task("a");
  b.in_memory("a", 0, {"other"});
  b.task("c");
  b.in_memory("c", 100, {"w"});
  b.s->pending_transfers.emplace(KeyPair{K("a"), W("w")}, PendingTransfer{});

  auto cost = [&](std::vector<std::string_view> keys) {
    std::vector<DependencyCost> deps;
    for (auto k : keys) {
      const TaskState& t = *b.s->task(k);
      deps.push_back(DependencyCost{false, 0, t.key, output_estimate(*b.s, t), nullptr, 1.0});
    }
    return worker_objective(*b.s, w, deps, 0, 0);
  };
  // Every input local: nothing missing, no transfer time despite the backlog.
  EXPECT_EQ(cost({"c"}).transfer_s, 0.0);
  EXPECT_EQ(cost({"c"}).missing_bytes, 0);
  // One input already on its way and inputs of total size 0: the backlog term.
  EXPECT_DOUBLE_EQ(cost({"a"}).transfer_s, 1.0);
  // With a sized local input the backlog is scaled by the missing share (0).
  EXPECT_EQ(cost({"a", "c"}).transfer_s, 0.0);
}

TEST(PlacementCost, MissingBytesCostTransferTime) {
  Builder b;
  b.worker("w");
  b.worker("holder");
  b.task("a");
  b.in_memory("a", 400'000'000, {"holder"});
  const TaskState& a = *b.s->task("a");
  std::vector<DependencyCost> deps{{false, 0, a.key, 400'000'000, nullptr, 1.0}};
  Objective o = worker_objective(*b.s, *b.s->worker("w"), deps, 0, 0);
  EXPECT_EQ(o.missing_bytes, 400'000'000);
  // Both workers idle: u = 0, so the transfer costs twice its raw time (2 s x 2).
  EXPECT_DOUBLE_EQ(o.transfer_s, 4.0);
  EXPECT_EQ(objective_score(o), 4'000'000);
  // Capped by a slow disk: min(bw, cap).
  deps[0].capped = true;
  deps[0].cap_bandwidth = 1e8;
  EXPECT_DOUBLE_EQ(worker_objective(*b.s, *b.s->worker("w"), deps, 0, 0).transfer_s, 8.0);
}

TEST(PlacementCost, SpillOnlyWithALimitAndBoundedPressure) {
  Builder b;
  SchedWorkerState& free = b.worker("free");
  SchedWorkerState& tight = b.worker("tight", 1, 1000);  // threshold 500
  Objective none = objective_tail(*b.s, free, 10'000, false, 10'000, 0, 10'000, 0.0);
  EXPECT_EQ(none.spill_s, 0.0);
  // Effective memory 600 is already above 500: only the new 100 bytes are charged.
  tight.nbytes_in_memory = 600;
  Objective some = objective_tail(*b.s, tight, 0, false, 100, 0, 0, 0.0);
  const double p = std::min(1.0 + 3.0 * 100.0 / 1000.0, 10.0);
  EXPECT_DOUBLE_EQ(some.spill_s, 100.0 / 2e8 * p);
  // Far above the threshold the pressure factor stops at 10.
  tight.nbytes_in_memory = 1'000'000;
  Objective capped = objective_tail(*b.s, tight, 0, false, 100, 0, 0, 0.0);
  EXPECT_DOUBLE_EQ(capped.spill_s, 100.0 / 2e8 * 10.0);
}

TEST(PlacementCost, ImbalanceWithNaNHugeAndZeroThreads) {
  Builder b;
  SchedWorkerState& w = b.worker("w", 2);
  b.worker("v", 2);
  w.occupancy = 4.0;
  b.s->total_occupancy = 4.0;
  // mean 1.0, own 2.0: d = 1, imbalance = 1 / (0 + 1).
  EXPECT_DOUBLE_EQ(objective_tail(*b.s, w, 0, false, 0, 0, 0, 0.0).imbalance, 1.0);
  w.nthreads = 0;  // divides by one thread instead of zero
  EXPECT_TRUE(std::isfinite(objective_tail(*b.s, w, 0, false, 0, 0, 0, 0.0).imbalance));
  w.nthreads = 2;
  w.occupancy = 1e300;
  EXPECT_EQ(objective_score(objective_tail(*b.s, w, 0, false, 0, 0, 0, 0.0)), INT64_MAX);
  Objective nan;
  nan.imbalance = std::nan("");
  EXPECT_EQ(objective_score(nan), 0);
  Objective tiny;
  tiny.imbalance = 0.0000015;
  EXPECT_EQ(objective_score(tiny), 1);
}

TEST(PlacementCost, SiblingsAndPenalty) {
  Builder b;
  b.worker("w");
  b.worker("x");
  b.task("s");
  b.in_memory("s", 1000, {"x"});
  b.task("t");
  b.task("d", {"t", "s"});
  b.s->set_task_state("d", SchedulerTaskState::Waiting);
  const TaskState& t = *b.s->task("t");
  auto sib = collect_sibling_costs(*b.s, t, 400);
  ASSERT_EQ(sib.size(), 1u);
  EXPECT_EQ(sib[0].sibling->key.view(), "s");
  EXPECT_EQ(sib[0].bytes, 400);  // min(output estimate, size)
  EXPECT_EQ(sibling_penalty(sib, *b.s->worker("x")), 0);
  EXPECT_EQ(sibling_penalty(sib, *b.s->worker("w")), 2);  // 400 B at 2e8 B/s in µs
  // A dependent with one dependency contributes nothing.
  b.task("u");
  b.task("e", {"u"});
  b.s->set_task_state("e", SchedulerTaskState::Waiting);
  EXPECT_TRUE(collect_sibling_costs(*b.s, *b.s->task("u"), 0).empty());
}

TEST(PlacementRootish, MultiplierSlotsAndRouting) {
  Builder b;
  b.task("x-1");
  const TaskState& t = *b.s->task("x-1");
  struct M {
    double avg, expected;
  };
  for (auto m : std::vector<M>{{-1.0, 2.0}, {0.2, 4.0}, {0.0, 8.0}, {0.05, 8.0}, {0.4, 2.0}, {3.0, 2.0}}) {
    b.s->prefixes[t.prefix_id].avg_duration = m.avg;
    EXPECT_DOUBLE_EQ(rootish_multiplier_for_task(*b.s, t), m.expected) << m.avg;
  }

  SchedWorkerState& w = b.worker("w", 4);
  for (int i = 0; i < 3; ++i) w.processing.insert(K("p" + std::to_string(i)));
  EXPECT_EQ(rootish_release_slots(w, false, 8.0), 5u);

  SchedWorkerState& lim = b.worker("lim", 4, 1'000'000);
  lim.metrics.memory_bytes = 80'000;  // 0.2 x GATE x L with GATE 0.4: factor 0.8
  lim.metrics.managed_memory_bytes = 80'000;
  EXPECT_EQ(release_cap(lim, 8.0), 26u);  // ceil(32 x 0.8) = 26 (25.6 up)
  lim.metrics.memory_bytes = lim.metrics.managed_memory_bytes = 200'000;  // half of the gate
  EXPECT_EQ(release_cap(lim, 8.0), 16u);
  lim.metrics.memory_bytes = lim.metrics.managed_memory_bytes = 400'000;  // gate closed
  EXPECT_EQ(release_cap(lim, 8.0), 0u);
  EXPECT_EQ(rootish_release_slots(lim, false, 8.0), 1u);  // idle worker still gets one
  lim.paused = true;
  EXPECT_EQ(rootish_release_slots(lim, false, 8.0), 0u);
  EXPECT_EQ(rootish_release_slots(lim, true, 8.0), 1u);

  SchedWorkerState& r = b.worker("r", 1);  // cap ceil(min(2,2) x 1) = 2
  EXPECT_TRUE(can_route_rootish_to(*b.s, "r", 9, 2.0));
  EXPECT_FALSE(can_route_rootish_to(*b.s, "r", 10, 2.0));
  r.paused = true;
  EXPECT_FALSE(can_route_rootish_to(*b.s, "r", 0, 2.0));
  EXPECT_FALSE(can_route_rootish_to(*b.s, "ghost", 0, 2.0));
}

TEST(CohortClaims, AnchoredClaimFairShare) {
  Builder b;
  for (auto a : {"w0", "w1", "w2", "w3"}) b.worker(a);
  Cohorts& c = b.s->cohorts;
  for (int i = 0; i < 20; ++i) c.add_node(false, false, false);
  // Seven claimed roots, two of them by w0.
  for (uint32_t i = 0; i < 7; ++i) c.claim(i, W(i < 2 ? "w0" : (i < 4 ? "w1" : "w2")));
  b.task("t-1");
  EXPECT_FALSE(claim_cohort_anchored(*b.s, 10, K("t-1"), W("w0")).has_value());  // 3 > ceil(8/4)
  c.claim(7, W("w3"));
  auto got = claim_cohort_anchored(*b.s, 10, K("t-1"), W("w0"));  // 3 <= ceil(9/4)
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "w0");
  EXPECT_EQ(c.claim_count.at(W("w0")), 3u);
  // A strand node is claimed by the placer regardless of the share.
  c.in_strand[11] = 1;
  b.s->audit = std::make_unique<AuditLog>();
  EXPECT_TRUE(claim_cohort_anchored(*b.s, 11, K("t-1"), W("w0")).has_value());
  ASSERT_EQ(b.s->audit->claims.size(), 1u);
  EXPECT_FALSE(b.s->audit->claims[0].anchored);
  EXPECT_TRUE(c.validate_claim_index().ok());
}

TEST(CohortClaims, AnchorFollowsSiblingData) {
  Builder b;
  b.worker("placer");
  b.worker("holder");
  b.task("s");
  b.in_memory("s", 1000, {"holder"});
  b.task("t");
  b.task("d", {"t", "s"});
  b.s->set_task_state("d", SchedulerTaskState::Waiting);
  uint32_t n = b.s->cohorts.add_node(false, false, false);
  uint64_t claims0 = cohort_events().claim.load();
  auto got = claim_cohort_anchored(*b.s, n, K("t"), W("placer"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "holder");
  EXPECT_EQ(cohort_events().claim.load(), claims0 + 1);
}

TEST(HomesQueries, HomeVerdictsAndStrandFollowing) {
  Builder b;
  b.worker("h");
  Cohorts& c = b.s->cohorts;
  uint32_t plain = c.add_node(false, false, false);
  uint32_t a = c.add_node(false, false, true);
  uint32_t a2 = c.add_node(true, false, true);
  c.unite(a, a2);
  b.s->homes.emplace(W("k"), W("h"));
  EXPECT_EQ(homes_home(*b.s, "k", std::nullopt)->firm, true);
  EXPECT_FALSE(homes_home(*b.s, "k", plain).has_value());
  EXPECT_TRUE(homes_home(*b.s, "k", a)->firm);
  EXPECT_FALSE(homes_home(*b.s, "other", std::nullopt).has_value());
  EXPECT_FALSE(homes_home(*b.s, "other", a).has_value());  // unclaimed
  c.claim(a, W("h"));
  EXPECT_FALSE(homes_home(*b.s, "other", a)->firm);  // claimed at run time
  b.s->preclaimed_nodes.insert(c.find_plain(a));
  EXPECT_TRUE(homes_home(*b.s, "other", a2)->firm);

  // Mode 0: more than half of the cohort without dependencies follows; else pre-claims decide.
  Cohorts& cc = b.s->cohorts;
  uint32_t r = cc.add_node(false, false, true);
  for (int i = 0; i < 3; ++i) cc.unite(r, cc.add_node(i > 1, false, true));
  EXPECT_TRUE(strand_roots_follow(*b.s, r));  // 4 members, 3 roots
  uint32_t q = cc.add_node(false, false, true);
  for (int i = 0; i < 3; ++i) cc.unite(q, cc.add_node(i > 0, false, true));
  EXPECT_FALSE(strand_roots_follow(*b.s, q));  // 4 members, 2 roots, not pre-claimed
  b.s->preclaimed_nodes.insert(cc.find_plain(q));
  EXPECT_TRUE(strand_roots_follow(*b.s, q));
}

}  // namespace placement_cost_test
