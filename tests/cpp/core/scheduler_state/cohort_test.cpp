/*
 * Exercises a union-find over cohort nodes in which a root can carry a worker's claim. A second
 * table, claim_count, holds the number of claims per worker and has to stay in step as claims
 * move, merge or vanish. Some tests drive this through claims and unions, others write the tables
 * by hand to set up a long chain or a mismatch.
 */
#include <gtest/gtest.h>

#include "core/scheduler/cohort.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace cohort_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {
Cohorts with_nodes(int n) {
  Cohorts c;
  for (int i = 0; i < n; ++i) c.add_node(i % 2 == 1, false, false);
  return c;
}
}  // namespace

TEST(CohortClaims, ClaimMovesAndCounts) {
  Cohorts c = with_nodes(4);
  c.claim(0, W("a"));
  c.claim(0, W("a"));
  EXPECT_EQ(c.claim_count.at(W("a")), 1u);
  c.claim(0, W("b"));
  // Losing its last claim erases a worker's entry; one left at zero is what validate_claim_index
  // calls a phantom.
  EXPECT_FALSE(c.claim_count.contains("a"));
  EXPECT_EQ(c.claim_count.at(W("b")), 1u);
  c.dec_claim("nobody");
  c.dec_claim("b");
  EXPECT_TRUE(c.claim_count.empty());
}

TEST(CohortClaims, UnionMovesOrDropsClaims) {
  Cohorts c = with_nodes(4);
  c.claim(1, W("a"));  // node 1 claimed, node 0 not
  c.unite(0, 1);       // equal sizes: 1 goes under 0, the claim moves with it
  EXPECT_EQ(c.find_plain(1), 0u);
  EXPECT_EQ(c.claim_at_root(0)->view(), "a");
  EXPECT_EQ(c.size[0], 2u);
  // Of the two merged nodes only node 1 was added with the first flag true, so the sum is 1.
  EXPECT_EQ(c.root_count[0], 1u);
  c.claim(2, W("b"));
  c.unite(0, 2);  // both claimed: the survivor keeps its claim, b loses a count
  EXPECT_EQ(c.claim_at_root(0)->view(), "a");
  EXPECT_FALSE(c.claim_count.contains("b"));
  EXPECT_TRUE(c.validate_claim_index().ok());
  EXPECT_FALSE(c.peek_claimant(3).has_value());  // single node
  c.claim(3, W("c"));
  EXPECT_FALSE(c.peek_claimant(3).has_value());  // claimed, but a single node
  EXPECT_EQ(c.peek_claimant(2)->view(), "a");
}

TEST(CohortClaims, PathHalvingKeepsRoots) {
  Cohorts c = with_nodes(8);
  // A hand-made chain 7 -> 6 -> ... -> 0.
  for (uint32_t i = 1; i < 8; ++i) c.parent[i] = i - 1;
  EXPECT_EQ(c.find_plain(7), 0u);
  EXPECT_EQ(c.parent[7], 6u);
  EXPECT_EQ(c.find_halving(7), 0u);
  // Halving points each visited node at its grandparent: 7 skips 6 and now hangs under 5. The
  // plain find above left the chain as it was.
  EXPECT_EQ(c.parent[7], 5u);
  EXPECT_EQ(c.find_halving(7), 0u);
}

TEST(CohortClaims, ValidateClaimIndexTexts) {
  Cohorts c = with_nodes(3);
  c.claims.emplace(0, W("w\"1"));
  c.claim_count.emplace(W("w\"1"), 2);
  EXPECT_EQ(c.validate_claim_index().error(), "claim_count[\"w\\\"1\"]=2 but claims holds 1 for it");
  c.claim_count.at(W("w\"1")) = 0;
  // The count also disagrees with the one claim held, so the zero check has to win over the
  // mismatch text.
  EXPECT_EQ(c.validate_claim_index().error(), "claim_count[\"w\\\"1\"] is a phantom zero entry");
  c.claim_count.clear();
  EXPECT_EQ(c.validate_claim_index().error(), "claim_count has 0 workers, claims implies 1");
}

TEST(CohortClaims, OutOfRangeNodeIsFatal) {
  Cohorts c = with_nodes(1);
  EXPECT_DEATH(c.claim(5, W("a")), "cohort node 5 out of range");
}

}  // namespace cohort_test
