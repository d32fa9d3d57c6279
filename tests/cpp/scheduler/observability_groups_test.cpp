/*
 * Pins the JSON of the group reports and the group graph for small hand-built scheduler states.
 * The tests fill a Builder, mostly through add_group, pass its state to the report functions, and
 * compare whole strings, fragments or the positions of fragments. add_group writes counts and
 * upstream names straight into the state, so the slot in the count array decides which task state
 * a number belongs to. The timestamp is an argument, which keeps the output repeatable.
 */
#include <gtest/gtest.h>

#include <string>

#include "observability_fixture.hpp"
#include "scheduler/observability/groups.hpp"

namespace velmor_scheduler::obs_testing {
namespace {

using observability::compute_group_detail;
using observability::group_graph_json;
using observability::groups_report_json;

// The offset array holds one entry more than there are nodes, so an empty graph still prints
// dep_indptr as [0].
TEST(ObservabilityGroups, EmptyState) {
  Builder b;
  EXPECT_EQ(groups_report_json(*b.s, true, 1), R"({"timestamp_ms":1,"groups":[]})");
  EXPECT_EQ(group_graph_json(*b.s, true, true, 1),
            R"({"timestamp_ms":1,"names":[],"prefixes":[],"state":[],"total":[],"metadata":[],"dep_indptr":[0],)"
            R"("dep_indices":[],"dep_transfer_recv_logical_bytes":[],"dep_transfer_recv_wire_ns":[],)"
            R"("dep_transfer_recv_msgs":[]})");
  EXPECT_FALSE(compute_group_detail(*b.s, "x", true));
}

// alpha has one Released and two Memory tasks, so its total is 3; Forgotten tasks stay out of the
// sum, so gone has 9 of them and a total of 0. The order field is the position at which a group
// was added, not its place in the report: alpha is added second and prints 1.
TEST(ObservabilityGroups, RowsOrderAndMetadata) {
  Builder b;
  add_group(b, "beta", {1, 0, 0, 0, 0, 2, 0, 0}, {}, 5);
  add_group(b, "alpha", {1, 0, 0, 0, 0, 2, 0, 0}, {}, 5, std::string("{\"k\":1}"));
  add_group(b, "neg", {1, 0, 0, 0, 0, 2, 0, 0}, {}, -1);
  add_group(b, "gone", {0, 0, 0, 0, 0, 0, 0, 9}).graph_generation = SharedString("python");
  const std::string alpha =
      R"({"name":"alpha","prefix":"alpha","example_key":"alpha-0","released":1,"waiting":0,"queued":0,)"
      R"("no_worker":0,"processing":0,"memory":2,"erred":0,"forgotten":0,"total":3,"erred_since_start":0,"finished":0,"finished_forgotten":0,"memory_bytes":5,)"
      R"("cumulative_duration":0.0,"cumulative_bytes":0,"metadata":"{\"k\":1}","order":1})";
  const std::string json = groups_report_json(*b.s, true, 1);
  EXPECT_EQ(json.find(R"({"timestamp_ms":1,"groups":[)" + alpha), 0u) << json;
  // Equal totals: larger memory first, then name; the negative figure last; Forgotten-only last.
  const size_t a = json.find(R"("name":"alpha")"), be = json.find(R"("name":"beta")"),
               ne = json.find(R"("name":"neg")"), go = json.find(R"("name":"gone")");
  EXPECT_TRUE(a < be && be < ne && ne < go) << json;
  EXPECT_NE(json.find(R"("forgotten":9,"total":0,"erred_since_start":0,"finished":0,"finished_forgotten":0,"memory_bytes":0,"cumulative_duration":0.0,)"
                      R"("cumulative_bytes":0,)"
                      R"("graph_generation":"python","order":3})"),
            std::string::npos);
  EXPECT_EQ(groups_report_json(*b.s, false, 1).find("metadata"), std::string::npos);

  EXPECT_EQ(compute_group_detail(*b.s, "alpha", true).value(), alpha);
  EXPECT_FALSE(compute_group_detail(*b.s, "Alpha", true));
}

TEST(ObservabilityGroups, GraphOrderEdgesAndCycle) {
  Builder b;
  // B depends on A; P and Q on each other; S on itself and on a name no group has; F only Forgotten.
  add_group(b, "B", {0, 0, 0, 0, 1, 1, 0, 0}, {"A"});
  add_group(b, "A", {0, 0, 0, 0, 0, 1, 0, 0}, {}, 0, std::string("m"));
  add_group(b, "Q", {0, 1, 0, 0, 0, 1, 0, 0}, {"P"});
  add_group(b, "P", {0, 0, 0, 0, 0, 0, 1, 0}, {"Q"});
  add_group(b, "S", {1, 0, 0, 0, 0, 0, 0, 5}, {"S", "nowhere"});
  add_group(b, "F", {0, 0, 0, 0, 0, 0, 0, 3}, {"A"});
  // Transfer figures on B <- A: one departed worker plus one live heartbeat.
  velmor_core::TransferPrefixMetrics m;
  m.recv_logical_bytes = 100;
  m.recv_wire_ns = 7;
  m.recv_msgs = 0.5;
  // Both records name the consuming group first and the source second. They carry the same
  // figures, so the edge must show their sums: 200 bytes, 14 ns and 1.0 messages.
  b.s->departed_transfer_source_groups[vcs::KeyPair{K("B"), W("A")}] = m;
  auto& w = b.worker("tcp://w");
  w.metrics.transfer_source_groups.emplace_back("B", "A", m);

  // The edges of node i are the dep_indices entries from dep_indptr[i] up to dep_indptr[i + 1]. P
  // is node 3 with range 1 to 2, which holds 4, the index of Q. S gets an empty range because its
  // self edge and its unknown upstream are dropped.
  EXPECT_EQ(group_graph_json(*b.s, false, true, 1),
            R"({"timestamp_ms":1,"names":["A","B","S","P","Q"],"prefixes":["A","B","S","P","Q"],)"
            R"("state":[5,4,0,6,1],"total":[1,2,1,1,2],"metadata":["m",null,null,null,null],)"
            R"("dep_indptr":[0,0,1,1,2,3],"dep_indices":[0,4,3],)"
            R"("dep_transfer_recv_logical_bytes":[200,0,0],"dep_transfer_recv_wire_ns":[14,0,0],)"
            R"("dep_transfer_recv_msgs":[1.0,0.0,0.0]})");
  // With `all`, the Forgotten-only group is a node too, downstream of A.
  const std::string all = group_graph_json(*b.s, true, false, 1);
  EXPECT_NE(all.find(R"("names":["A","B","F","S","P","Q"])"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("metadata":[null,null,null,null,null,null])"), std::string::npos) << all;
}

}  // namespace
}  // namespace velmor_scheduler::obs_testing
