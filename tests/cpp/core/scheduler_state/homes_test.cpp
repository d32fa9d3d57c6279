/*
 * Builds small task graphs, infers their structure and checks which tasks end up on a common
 * strand, how strands are cut into lanes, and which worker a strand is meant for. Tasks in groups
 * linked one-to-one form strands, and so do chains of single-task groups; ambiguous links form
 * none. One test carries the result on into the scheduler state, where strands become claimed
 * cohorts. The last test reads the environment-style settings that switch homes on and tune them.
 */
#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "core/scheduler/homes.hpp"
#include "core/scheduler/placement.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace homes_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
namespace settings = velmor_base::settings;

namespace {

// Builds tasks "g<group>-<i>" with the given dependencies (by name) and groups.
struct Graph {
  Builder b;
  // The order of insertion matters: the arrays in Structure are read by position in this list, so
  // index 4 means the fifth task added.
  std::vector<TaskKey> keys;
  void add(const std::string& key, uint32_t group, std::vector<std::string> deps = {}) {
    while (b.s->groups.size() <= group) b.s->groups.push_back(SchedTaskGroup{});
    std::vector<std::string_view> dv(deps.begin(), deps.end());
    b.task(key, dv).group_id = group;
    keys.push_back(K(key));
  }
  Structure infer(uint32_t lane_cap, size_t workers = 1) { return infer_structure(*b.s, keys, lane_cap, workers); }
  static std::string name(uint32_t g, int i) { return "g" + std::to_string(g) + "-" + std::to_string(i); }
};

size_t strands(const Structure& st) {
  boost::unordered_flat_set<uint32_t> roots;
  for (uint32_t r : st.strand_root) {
    // Tasks outside any strand carry kNone32 and must not count as one shared strand.
    if (r != kNone32) roots.insert(r);
  }
  return roots.size();
}

}  // namespace

TEST(HomesInference, BijectiveGroupsMakeStrands) {
  Graph g;
  for (int i = 0; i < 4; ++i) g.add(Graph::name(0, i), 0);
  for (int i = 0; i < 4; ++i) g.add(Graph::name(1, i), 1, {Graph::name(0, i)});
  Structure st = g.infer(2);
  EXPECT_EQ(strands(st), 4u);
  // Each strand has two tasks and the cap is two, so every strand fits in one lane. Lane numbers
  // start again at 0 within each strand, while lane_count adds up the lanes of all four.
  EXPECT_EQ(st.lane_count, 4u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(st.paired[i]);
    EXPECT_EQ(st.strand_lane[i], 0u);
  }
  // Inputs of the first group are all inside: no outside input.
  EXPECT_FALSE(st.outside_input[4]);
}

TEST(HomesInference, OverlappingInputsAndSingleLinksMakeNoPairs) {
  Graph g;
  for (int i = 0; i < 4; ++i) g.add(Graph::name(0, i), 0);
  // Each consumer reads two neighbours, so g0-1 and g0-2 have two consumers each and no one-to-one
  // match exists.
  for (int i = 0; i < 3; ++i) g.add(Graph::name(1, i), 1, {Graph::name(0, i), Graph::name(0, i + 1)});
  Structure st = g.infer(1);
  for (bool p : st.paired) EXPECT_FALSE(p);

  Graph one;  // one link between two groups: not joined
  one.add("a-0", 0);
  one.add("a-1", 0);
  one.add("b-0", 1, {"a-0"});
  Structure st1 = one.infer(1);
  EXPECT_FALSE(st1.paired[2]);
}

TEST(HomesInference, NonBijectiveGroupsStayOutOfChains) {
  Graph g;  // two links between groups of 3 and 2: non-bijective
  for (int i = 0; i < 3; ++i) g.add(Graph::name(0, i), 0);
  for (int i = 0; i < 2; ++i) g.add(Graph::name(1, i), 1, {Graph::name(0, i)});
  // The cap of 4 is larger than any chain here, so it cannot be the reason that no strand forms.
  Structure st = g.infer(4);
  for (uint32_t r : st.strand_root) EXPECT_EQ(r, kNone32);
}

TEST(HomesInference, ChainAbsorptionUpToTheLaneCap) {
  Graph g;
  for (uint32_t i = 0; i < 7; ++i) g.add(Graph::name(i, 0), i, i ? std::vector<std::string>{Graph::name(i - 1, 0)} : std::vector<std::string>{});
  Structure st = g.infer(3);
  EXPECT_EQ(strands(st), 2u);
  EXPECT_EQ(st.strand_root[0], st.strand_root[2]);
  EXPECT_EQ(st.strand_root[3], st.strand_root[5]);
  EXPECT_NE(st.strand_root[0], st.strand_root[3]);
  // Seven tasks under a cap of 3 split into 0-2 and 3-5. Task 6 would be a strand of one and gets
  // none.
  EXPECT_EQ(st.strand_root[6], kNone32);
  EXPECT_EQ(st.lane_count, 2u);
  // These strands come from absorbing a chain, not from pairing groups, so the tasks are not
  // marked as paired.
  EXPECT_FALSE(st.paired[1]);
}

TEST(HomesInference, LanesFoldASingleTail) {
  // With a cap of 2, five members would cut into 2, 2 and 1; the single leftover joins the lane
  // before it, giving 2 and 3. Three members become one lane of 3 for the same reason, while four
  // divide evenly.
  for (auto [len, lanes, count] : std::vector<std::tuple<int, std::vector<uint32_t>, uint64_t>>{
           {5, {0, 0, 1, 1, 1}, 2}, {4, {0, 0, 1, 1}, 2}, {3, {0, 0, 0}, 1}}) {
    // `len` groups of two tasks, chained pairwise: two strands of `len` members each.
    Graph g;
    for (int grp = 0; grp < len; ++grp) {
      for (int i = 0; i < 2; ++i) {
        std::vector<std::string> deps;
        if (grp) deps.push_back(Graph::name(grp - 1, i));
        g.add(Graph::name(grp, i), grp, deps);
      }
    }
    Structure st = g.infer(2);
    EXPECT_EQ(st.lane_count, 2 * count) << len;
    std::vector<uint32_t> got;
    // Tasks were added two per group, so index grp * 2 is the first task of each group and the
    // loop walks along one strand.
    for (int grp = 0; grp < len; ++grp) got.push_back(st.strand_lane[grp * 2]);
    EXPECT_EQ(got, lanes) << len;
  }
}

TEST(HomesInference, DeclinedJoinKeepsGroupsApart) {
  // Three groups of two, linked one-to-one A->B, C->A and crosswise C->B: the cross
  // links would put two tasks of one group into one component and are declined.
  Graph g;
  g.add("c-0", 2);
  g.add("c-1", 2);
  g.add("a-0", 0, {"c-0"});
  g.add("a-1", 0, {"c-1"});
  // Suppose c-0, a-0 and b-0 are already joined: this task's second link, to c-1, would then bring
  // c-1 in beside c-0 of the same group.
  g.add("b-0", 1, {"a-0", "c-1"});
  g.add("b-1", 1, {"a-1", "c-0"});
  settings::set("VELMOR_HOMES_DEBUG", "");
  ::testing::internal::CaptureStderr();
  Structure st = g.infer(8);
  std::string err = ::testing::internal::GetCapturedStderr();
  settings::unset("VELMOR_HOMES_DEBUG");
  EXPECT_NE(err.find("homes-debug: n=6 groups=3 lanes=6 pairs=3 bijective_pairs=3 declines="), std::string::npos)
      << err;
  // The number of declines is left open; the test only requires that it does not start with 0.
  EXPECT_EQ(err.find("declines=0"), std::string::npos) << err;
  // No component holds two tasks of one group.
  for (uint32_t i = 0; i < 6; ++i) {
    for (uint32_t j = i + 1; j < 6; ++j) {
      if (st.strand_root[i] != kNone32 && st.strand_root[i] == st.strand_root[j]) {
        EXPECT_NE(g.b.s->task(g.keys[i].view())->group_id, g.b.s->task(g.keys[j].view())->group_id);
      }
    }
  }
}

TEST(HomesInference, CoordinatesGiveSignaturesAndLayout) {
  Graph g;
  // The coordinate table is optional and has to exist before the loops below index into it.
  g.b.s->task_coords.emplace();
  for (int i = 0; i < 4; ++i) {
    g.add(Graph::name(0, i), 0);
    (*g.b.s->task_coords)[K(Graph::name(0, i))] = {i, 0};
  }
  for (int i = 0; i < 4; ++i) {
    g.add(Graph::name(1, i), 1, {Graph::name(0, i)});
    (*g.b.s->task_coords)[K(Graph::name(1, i))] = {i, -1};
  }
  Structure st = g.infer(1, 4);
  ASSERT_TRUE(st.coord_layout);
  EXPECT_EQ(st.layout_axes, std::vector<uint8_t>{0});
  // Each position is the middle of one of four equal slots on a scale of 2^20. Coordinate 1 gives
  // 3/8 of 1048576, which is 393216.
  const uint64_t pos[] = {131072, 393216, 655360, 917504};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(st.signatures[i].size(), 1u);  // the trail axis has extent 1: no entry
    EXPECT_EQ(st.signatures[i][0], (CoordSig{pos[i], 0, 4}));
  }
  EXPECT_EQ(st.strand_signatures.size(), 4u);
  EXPECT_TRUE(st.lead_reliable);
  // Applied: every strand pre-claimed by the worker of its position, one cohort per lane.
  for (auto a : {"w0", "w1", "w2", "w3"}) g.b.worker(a);
  apply_structure(*g.b.s, g.keys, st);
  for (int i = 0; i < 4; ++i) {
    const TaskState& t = *g.b.s->task(Graph::name(1, i));
    ASSERT_TRUE(t.cohort_node);
    EXPECT_EQ(g.b.s->cohorts.claim_of(*t.cohort_node)->view(), "w" + std::to_string(i));
    // The home lookup must agree with the claim on the task's cohort. The second group is the one
    // checked, which shows that the claim covers the whole strand.
    EXPECT_EQ(homes_home(*g.b.s, t.key.view(), t.cohort_node)->worker.view(), "w" + std::to_string(i));
  }
  EXPECT_EQ(g.b.s->preclaimed_nodes.size(), 4u);
  EXPECT_TRUE(g.b.s->cohorts.validate_claim_index().ok());
}

TEST(HomesInference, PositionToWorker) {
  auto sig = [](uint64_t coord) { return std::vector<CoordSig>{{(2 * coord + 1) * 131072, 0, 4}}; };
  std::vector<size_t> eight, three;
  for (uint64_t c = 0; c < 4; ++c) {
    eight.push_back(position_to_worker(sig(c), 8));
    three.push_back(position_to_worker(sig(c), 3));
  }
  // With at least as many workers as slots, the position is scaled: coordinate 1 sits at 3/8, and
  // 3/8 of 8 workers is worker 3.
  EXPECT_EQ(eight, (std::vector<size_t>{1, 3, 5, 7}));
  // With fewer workers than the 4 coordinates the expected result wraps around: coordinate 3 goes
  // to 3 mod 3, worker 0.
  EXPECT_EQ(three, (std::vector<size_t>{0, 1, 2, 0}));
  // Ten tasks over three workers round up to 4. Zero workers is accepted and gives the same cap as
  // one.
  EXPECT_EQ(lane_cap_for(10, 3), 4u);
  EXPECT_EQ(lane_cap_for(10, 0), 10u);
}

TEST(HomesSettings, HomesValueForms) {
  struct Case {
    const char* value;
    bool on;
    double factor;
    bool warns;
  };
  const Case cases[] = {
      {"OFF", false, 0.25, false}, {"Off", false, 0.25, false}, {"0", true, 0.0, false},
      {"-1", true, 0.25, true},    {"nan", true, 0.25, true},   {"", true, 0.25, true},
      {"inf", true, INFINITY, false}, {nullptr, true, 0.25, false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      settings::set("VELMOR_HOMES", c.value);
    } else {
      settings::unset("VELMOR_HOMES");
    }
    ::testing::internal::CaptureStderr();
    PlacementSettings p = read_placement_settings();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.homes_on, c.on) << (c.value ? c.value : "unset");
    // The factor has no bearing once homes are off, so it is compared only for the cases that
    // leave them on.
    if (c.on) {
      EXPECT_EQ(p.homes_factor, c.factor);
    }
    // Only a value that is present but unusable warns; leaving the setting unset gives the same
    // default silently.
    EXPECT_EQ(!err.empty(), c.warns) << err;
    if (c.warns) {
      EXPECT_EQ(err, std::string("velmor: ignoring VELMOR_HOMES=\"") + c.value +
                         "\" (not off or a number from 0); using the default 0.25\n");
    }
  }
  // Settings outlive a test, so they are removed again to keep later tests in this process on the
  // defaults.
  settings::unset("VELMOR_HOMES");
  // Unlike the off value above, this one is case-sensitive: "ALL" falls through to mode 0, as does
  // any unknown word tried here.
  for (auto [v, mode] : std::vector<std::pair<const char*, int>>{{"all", 2}, {"0", 1}, {"ALL", 0}, {"x", 0}}) {
    settings::set("VELMOR_HOMES_BUNDLE", v);
    EXPECT_EQ(read_placement_settings().strand_bundle_mode, mode) << v;
  }
  settings::unset("VELMOR_HOMES_BUNDLE");
}

}  // namespace homes_test
