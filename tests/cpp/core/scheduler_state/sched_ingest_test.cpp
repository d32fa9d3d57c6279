/*
 * Exercises graph ingestion into a scheduler state: task specs go in, and the tests read both the
 * messages handed back for clients and workers and the tables the submission changed. Most cases
 * go through `ingest`, which submits and then validates, and many submit twice to one Builder
 * because re-submission must rewrite edges, counts and fields rather than add to them. Small
 * readers turn messages and edge sets into strings that compare easily. The helper cases call
 * deduplication, label merging, coordinate parsing and position mapping directly, without a state.
 * The homes cases also steer ingestion through settings and read its debug lines from stderr, so
 * each setting is unset again right after use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/homes.hpp"
#include "core/scheduler/ingest.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_ingest_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;
namespace settings = velmor_base::settings;
namespace vlog = velmor_base::log;
namespace mc = velmor_core::metric_counters;

namespace {

// Dependencies are passed on exactly as given, with repeats and keys that name no task, so a test
// can hand ingestion a list it has to sort out itself.
TaskSpec spec(std::string_view key, std::vector<std::string_view> deps = {}, Priority p = {}) {
  TaskSpec s;
  s.key = K(key);
  s.run_spec = RunSpec::blob(SharedBytes());
  for (auto d : deps) s.dependencies.push_back(K(d));
  s.priority = p;
  return s;
}

std::vector<TaskKey> keys(std::vector<std::string_view> ks) {
  std::vector<TaskKey> out;
  for (auto k : ks) out.push_back(K(k));
  return out;
}

using Out = StepMessages;

// The validator is called directly here, so the check does not depend on the validation switch. A
// failed check is an EXPECT, so the messages are still returned and the calling test goes on to
// its own assertions.
Out ingest(Builder& b, std::vector<TaskSpec> specs, std::vector<std::string_view> wanted,
           const GroupAssignment& a = GroupAssignment{}, std::string_view client = "client-1") {
  StepMessages out = b.s->ingest_graph(std::move(specs), keys(wanted), W(client), a);
  // Every ingestion leaves a state that passes the validator.
  auto v = try_validate_state(*b.s);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().display());
  return out;
}

// "Kind(key)" per client message of one client, in order.
std::string client_list(const Out& o, std::string_view client = "client-1") {
  // An empty result means the client got no KeyInMemory and no TaskErred: either it has no entry
  // in the message map or its entry holds neither kind. An exception's bytes are copied as text,
  // so an erred key "e-1" with the bytes "boom" reads Erred(e-1,boom).
  std::string out;
  auto it = o.first.find(W(client));
  if (it == o.first.end()) return out;
  for (const auto& m : it->second) {
    if (!out.empty()) out += " ";
    if (auto* k = std::get_if<to_client::KeyInMemory>(&m)) out += "InMemory(" + k->key.str() + ")";
    if (auto* e = std::get_if<to_client::TaskErred>(&m)) {
      out += "Erred(" + e->key.str() + "," + std::string(e->exception.begin(), e->exception.end()) + ")";
    }
  }
  return out;
}

// Sums over all workers, so a test can ask whether anything was sent to run without knowing where
// it was placed.
size_t computes(const Out& o) {
  size_t n = 0;
  for (const auto& [w, list] : o.second) {
    for (const auto& m : list) n += std::holds_alternative<to_worker::ComputeTask>(m) ? 1 : 0;
  }
  return n;
}

// Sorted so that the comparison does not hang on the set's iteration order. The key must name an
// existing task, since the looked-up pointer is dereferenced unchecked; `deps_of` has the same
// precondition.
std::vector<std::string> dependents(const SchedulerState& s, std::string_view key) {
  std::vector<std::string> v;
  for (const auto& k : s.task(key)->dependents) v.push_back(k.str());
  std::sort(v.begin(), v.end());
  return v;
}

// Left in stored order, unlike `dependents`: the order of a task's dependency list is part of what
// the tests check.
std::string deps_of(const SchedulerState& s, std::string_view key) {
  std::string out;
  for (const auto& k : s.task(key)->dependencies) out += (out.empty() ? "" : ",") + k.str();
  return out;
}

// Collects the log lines of this thread at "warn" and above while it lives. `sink` has to be
// declared before `guard`: members are initialized in declaration order and the guard's
// initializer uses the sink, and destruction in reverse drops the guard first.
struct CaptureLog {
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  vlog::ThreadPipelineGuard guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("warn"), false, sink)});
};

}  // namespace

// ---- the Part's main cases --------------------------------------------------------------

TEST(SchedIngest, NewWantedTaskIsPlacedWithoutAClientMessage) {
  Builder b;
  b.worker("w1");
  // The counter is a global shared with other tests in the process, so the test keeps its starting
  // value and checks the difference.
  const uint64_t submitted = mc::scheduler.tasks_submitted.load();
  const uint64_t changes = b.s->graph_changes;
  Out o = ingest(b, {spec("x-1")}, {"x-1"});
  const TaskState& t = *b.s->task("x-1");
  EXPECT_EQ(t.state, S::Processing);
  EXPECT_EQ(computes(o), 1u);
  // The task has been sent to a worker but has no result yet, so there is nothing to announce to
  // the client.
  EXPECT_EQ(client_list(o), "");
  EXPECT_EQ(b.s->n_tasks->load(), 1u);
  EXPECT_EQ(mc::scheduler.tasks_submitted.load() - submitted, 1u);
  EXPECT_EQ(b.s->graph_changes, changes + 1);
  EXPECT_TRUE(b.s->clients.at(W("client-1")).wants_what.contains(K("x-1")));
  EXPECT_TRUE(t.who_wants.contains(W("client-1")));
  // The prefix keeps a tally per state, which has to follow the task into Processing and not stay
  // at the state it was created in.
  EXPECT_EQ(b.s->prefixes[t.prefix_id].state_counts[static_cast<size_t>(S::Processing)], 1u);
  EXPECT_EQ(b.s->groups[*t.group_id].group.name.view(), "__velmor_unassigned__:x");
}

// Both tasks are put into their end states by hand, then asked for twice. Each round must answer
// from the stored state, in the order the keys were wanted, and leave the states alone; the second
// round shows that a client already told is told again.
TEST(SchedIngest, ResubmittedMemoryAndErredKeysAnswerAtOnce) {
  Builder b;
  b.worker("w1");
  ingest(b, {spec("m-1"), spec("e-1")}, {});
  b.in_memory("m-1", 10, {"w1"});
  TaskState& e = *b.s->task("e-1");
  // These bytes are what the Erred message has to carry back to the client.
  e.exception = SharedBytes::copy_of(std::string_view("boom"));
  b.s->set_task_state("e-1", S::Erred);
  for (int round = 0; round < 2; ++round) {
    Out o = ingest(b, {spec("m-1"), spec("e-1")}, {"m-1", "e-1"});
    EXPECT_EQ(client_list(o), "InMemory(m-1) Erred(e-1,boom)") << round;
    EXPECT_EQ(b.s->task("m-1")->state, S::Memory);
    EXPECT_EQ(b.s->task("e-1")->state, S::Erred);
  }
  // Four re-submitted specs in two rounds create no task, so the map and the published count both
  // stay at two.
  EXPECT_EQ(b.s->tasks.size(), 2u);
  EXPECT_EQ(b.s->n_tasks->load(), 2u);
}

TEST(SchedIngest, DependencyListsAndReverseEdges) {
  Builder b;
  // a, b, a keeps the first occurrences; a missing key stays listed without reverse edges.
  ingest(b, {spec("a-1"), spec("b-1"), spec("c-1", {"a-1", "b-1", "a-1", "nope-1"})}, {});
  EXPECT_EQ(deps_of(*b.s, "c-1"), "a-1,b-1,nope-1");
  EXPECT_EQ(dependents(*b.s, "a-1"), std::vector<std::string>{"c-1"});
  EXPECT_EQ(b.s->task("nope-1"), nullptr);
  const auto& pa = b.s->prefixes[b.s->task("a-1")->prefix_id];
  // The prefix of a-1 counts edges by the dependent's prefix name. The repeated "a-1" in c-1's
  // list must count once, otherwise this would be 2.
  EXPECT_EQ(pa.dependents.at(W("c")), 1u);
  // Re-submission re-threads the edges: a dropped, d added.
  ingest(b, {spec("d-1"), spec("c-1", {"b-1", "d-1"})}, {});
  EXPECT_EQ(deps_of(*b.s, "c-1"), "b-1,d-1");
  EXPECT_TRUE(dependents(*b.s, "a-1").empty());
  // When the last edge between the two prefixes goes, the entry itself has to disappear; a
  // leftover entry with a count of 0 would fail here.
  EXPECT_FALSE(pa.dependents.contains(W("c")));
  EXPECT_EQ(dependents(*b.s, "d-1"), std::vector<std::string>{"c-1"});
  // Group links follow: c's group lists b's and d's group, no longer a's.
  const auto& up = b.s->groups[*b.s->task("c-1")->group_id].group.inferred_upstream_group_names;
  std::vector<std::string> names;
  for (const auto& n : up) names.push_back(n.str());
  EXPECT_EQ(names, (std::vector<std::string>{"__velmor_unassigned__:b", "__velmor_unassigned__:d"}));
}

// Four specs with three distinct keys: the second k-1 replaces the dependencies and priority of
// the first, so {5, 0} and a-1 leave no trace, and the task counters see k-1 once.
TEST(SchedIngest, KeyTwiceInOneListIsACreationThenAResubmission) {
  Builder b;
  ingest(b, {spec("a-1"), spec("b-1"), spec("k-1", {"a-1"}, {5, 0}), spec("k-1", {"b-1"}, {1, 0})}, {});
  EXPECT_EQ(b.s->tasks.size(), 3u);
  EXPECT_EQ(b.s->n_tasks->load(), 3u);
  EXPECT_EQ(deps_of(*b.s, "k-1"), "b-1");
  EXPECT_EQ((b.s->task("k-1")->priority), (Priority{1, 0}));
  EXPECT_TRUE(dependents(*b.s, "a-1").empty());
  EXPECT_EQ(dependents(*b.s, "b-1"), std::vector<std::string>{"k-1"});
  // The dropped first list never linked a's group, so nothing is taken off k's group.
  const auto& g = b.s->groups[*b.s->task("k-1")->group_id].group;
  ASSERT_EQ(g.inferred_upstream_group_names.size(), 1u);
  EXPECT_EQ(g.inferred_upstream_group_names[0].view(), "__velmor_unassigned__:b");
}

TEST(SchedIngest, GroupsMetadataAndGenerationLabels) {
  Builder b;
  auto single = [](std::optional<std::string_view> label, std::string metadata = "m") {
    std::optional<SharedString> l;
    if (label) l = W(*label);
    return GroupAssignment::for_update_graph(W("grp"), W(metadata), l);
  };
  // A metadata string of 20000 characters is not stored, although the group is still created; the
  // one-letter "m" used below is stored.
  ingest(b, {spec("big-1")}, {}, GroupAssignment::for_update_graph(W("big"), W(std::string(20000, 'x')), {}));
  EXPECT_FALSE(b.s->groups[*b.s->task("big-1")->group_id].group_metadata.has_value());

  // The rows build on each other: all tasks join the group "grp", so each row starts from the
  // label the row before left. "python" then "native" gives "python_native", and from there
  // neither single label nor a missing one changes it.
  struct Row {
    std::optional<std::string_view> label;
    std::optional<std::string> slot_after;
  };
  const Row rows[] = {
      {"python", "python"},          {"native", "python_native"}, {"python", "python_native"},
      {"native", "python_native"},   {std::nullopt, "python_native"},
  };
  int i = 0;
  for (const Row& r : rows) {
    // A fresh key in each row makes every submission a creation, so the label change comes from a
    // new task joining the group and not from a re-submission.
    ingest(b, {spec("t-" + std::to_string(i++))}, {}, single(r.label));
    const auto& g = b.s->groups[b.s->group_ids.at(W("grp"))];
    ASSERT_TRUE(g.graph_generation.has_value());
    EXPECT_EQ(g.graph_generation->str(), *r.slot_after) << i;
    EXPECT_EQ(g.group_metadata, std::optional<std::string>("m"));
  }
  // A key with no group name joins its prefix's unassigned group, which carries no label.
  ingest(b, {spec("plain-1")}, {}, GroupAssignment::for_update_graph({}, {}, W("python")));
  const auto& u = b.s->groups[*b.s->task("plain-1")->group_id];
  EXPECT_EQ(u.group.name.view(), "__velmor_unassigned__:plain");
  EXPECT_FALSE(u.graph_generation.has_value());
  // A tuple key names its group.
  ingest(b, {spec("('arr-1a', 0, 1)")}, {}, GroupAssignment::for_update_graph({}, {}, W("native")));
  const auto& t = b.s->groups[*b.s->task("('arr-1a', 0, 1)")->group_id];
  EXPECT_EQ(t.group.name.view(), "arr-1a");
  EXPECT_EQ(t.graph_generation->view(), "native");
}

// The assignment holds pointers to four local tables, so these must outlive the `ingest` call.
// Group names go by position: x-1 takes "lay-b", and the empty second entry leaves ('y-2', 0) to
// the name inside its key.
TEST(SchedIngest, PerTaskGroupsPinDeclaredUpstreams) {
  Builder b;
  std::vector<std::optional<SharedString>> groups{W("lay-b"), std::nullopt};
  GroupNameTable<SharedString> metadata{{W("lay-b"), W("{\"k\":1}")}};
  // "lay-a" is declared twice and must be listed once, which is why two names are expected below
  // and not three.
  GroupNameTable<std::vector<SharedString>> upstream{{W("lay-b"), {W("lay-a"), W("lay-a"), W("lay-0")}}};
  GroupNameTable<SharedString> generations{{W("lay-b"), W("native")}};
  GroupAssignment a;
  a.form = GroupAssignment::PerTask{&groups, &metadata, &upstream, &generations};
  ingest(b, {spec("x-1"), spec("('y-2', 0)")}, {}, a);
  const auto& g = b.s->groups[*b.s->task("x-1")->group_id];
  EXPECT_EQ(g.group.name.view(), "lay-b");
  EXPECT_EQ(g.group_metadata, std::optional<std::string>("{\"k\":1}"));
  EXPECT_EQ(g.graph_generation->view(), "native");
  ASSERT_EQ(g.group.inferred_upstream_group_names.size(), 2u);
  // A declared upstream holds the maximum value in place of an edge count. No task of "lay-a"
  // exists here, so the entry cannot have come from real edges.
  EXPECT_EQ(g.group.inferred_upstream_counts.at(W("lay-a")), UINT64_MAX);
  // Past the list, the key names the group.
  EXPECT_EQ(b.s->groups[*b.s->task("('y-2', 0)")->group_id].group.name.view(), "y-2");
}

// Fields the second spec leaves unset fall back to their defaults instead of keeping the first
// spec's values: retries go from 2 to 0 and the worker restrictions vanish. `t` is read again
// after the second submission, so the test relies on the task object being updated in place.
TEST(SchedIngest, SpecFieldsAreOverwrittenOnResubmission) {
  Builder b;
  TaskSpec first = spec("a-1", {}, {3, 1});
  first.expected_nbytes = -5;
  first.retries = 2;
  first.worker_restrictions = keys({"w1"});
  ingest(b, {first}, {});
  const TaskState& t = *b.s->task("a-1");
  // A negative size estimate is stored as 0, here from -5.
  EXPECT_EQ(t.expected_nbytes, 0);
  EXPECT_EQ(t.retries, 2u);
  ASSERT_TRUE(t.worker_restrictions.has_value());
  TaskSpec second = spec("a-1", {}, {1, 0});
  second.expected_nbytes = 100;
  ingest(b, {second}, {});
  EXPECT_EQ(t.expected_nbytes, 100);
  EXPECT_EQ(t.retries, 0u);
  EXPECT_FALSE(t.worker_restrictions.has_value());
  EXPECT_EQ(t.priority, (Priority{1, 0}));
}

// ---- pure helpers ---------------------------------------------------------------------------

TEST(SchedIngestHelpers, TupleKeyCoordinates) {
  struct Row {
    std::string_view key;
    std::optional<std::vector<int64_t>> coords;
  };
  // The first element must be a quoted string, and a comma inside its quotes does not split it.
  // Later elements that are not integers are skipped, so ('x', 'a', 7) gives {7}. No integer at
  // all, or one too large for 64 bits, gives no coordinates.
  const Row rows[] = {
      {"('x-1a2b', 3, 0)", std::vector<int64_t>{3, 0}},
      {"(\"x\", -2)", std::vector<int64_t>{-2}},
      {"('x', 'a', 7)", std::vector<int64_t>{7}},
      {"('a,b', 1)", std::vector<int64_t>{1}},
      {"('x',)", std::nullopt},
      {"x-1", std::nullopt},
      {"(1, 2)", std::nullopt},
      {"('x', 99999999999999999999)", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(tuple_key_coords(r.key), r.coords) << r.key;
}

TEST(SchedIngestHelpers, DependencyDeduplication) {
  // No value means the list had no repeats and can be used as it is; a returned list is the
  // shortened copy.
  EXPECT_FALSE(dedup_dependencies(keys({"a", "b"})).has_value());
  EXPECT_EQ(dedup_dependencies(keys({"a", "b", "a"})), keys({"a", "b"}));
  std::vector<TaskKey> wide, want;
  // Forty entries over 25 names: k0 to k24, then k0 to k14 again. The 15 repeats must go and the
  // first 25 stay in order. Cut to 25 entries below, the same list has no repeats and yields no
  // value.
  for (int i = 0; i < 40; ++i) wide.push_back(K("k" + std::to_string(i % 25)));
  for (int i = 0; i < 25; ++i) want.push_back(K("k" + std::to_string(i)));
  EXPECT_EQ(dedup_dependencies(wide), want);
  wide.resize(25);
  EXPECT_FALSE(dedup_dependencies(wide).has_value());
}

// An empty slot takes the label, a missing label leaves the slot, and two different labels become
// "python_native", which then absorbs any further label. The slot is both input and output, so
// each row gets its own.
TEST(SchedIngestHelpers, MergeGenerationLabels) {
  struct Row {
    std::optional<std::string_view> slot, label, after;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {std::nullopt, "a", "a"},   {"a", std::nullopt, "a"},
      {"a", "a", "a"},                           {"a", "b", "python_native"}, {"python_native", "a", "python_native"},
      {"a", "python_native", "python_native"},
  };
  for (const Row& r : rows) {
    std::optional<SharedString> slot, label;
    if (r.slot) slot = W(*r.slot);
    if (r.label) label = W(*r.label);
    merge_graph_generation(slot, label);
    EXPECT_EQ(slot.has_value(), r.after.has_value());
    if (slot && r.after) {
      EXPECT_EQ(slot->view(), *r.after);
    }
  }
}

// The position rule: the last coordinate picks a cell, the first splits a cell's workers
// when there are more workers than cells.
TEST(SchedIngestPosition, PositionRule) {
  struct Row {
    std::vector<CoordSig> coords;
    size_t workers;
    size_t index;
  };
  // The first number is a fraction of 1048576 and the last is the extent e; x is f * e - 0.5. In
  // row 0, f is 0.75 and e is 2, so x is 1 and the cell is 1. Four workers over two cells make 2
  // per cell, the sub-slot is 0.75 * 2 cut to 1, and the index is 2 * 1 + 1 = 3.
  const Row rows[] = {
      {{{786432, 0, 2}}, 4, 3},
      {{{524288, 255, 8}}, 3, 1},
      {{{0, 255, 8}}, 3, 0},          // x = -0.5 rounds to -1: counts as 0
      {{{1048576, 255, 8}}, 3, 1},    // x = 7.5 rounds to 8, capped at e - 1 = 7
      {{{262144, 0, 2}, {786432, 255, 2}}, 8, 5},  // per 4, f = 0.25: sub 1, 4 * 1 + 1
      {{{524288, 255, 0}}, 2, 1},     // extent 0 counts as 1: per 2, f 0.5, sub 1
  };
  int i = 0;
  for (const Row& r : rows) EXPECT_EQ(position_to_worker(r.coords, r.workers), r.index) << "row " << i++;
}

// ---- homes ----------------------------------------------------------------------------------

namespace {

// A 4x4 blockwise pair of arrays: b(i, j) depends on a(i, j); tuple keys carry the blocks.
std::vector<TaskSpec> blockwise(int n = 4) {
  // Gives 2 * n * n specs, 32 for the default, with each a(i, j) directly before the b(i, j) that
  // needs it. Priorities run on through both arrays, so each pair sits next to its partner in
  // priority order too.
  std::vector<TaskSpec> out;
  int p = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const std::string a = "('a-1f', " + std::to_string(i) + ", " + std::to_string(j) + ")";
      const std::string bk = "('b-2e', " + std::to_string(i) + ", " + std::to_string(j) + ")";
      out.push_back(spec(a, {}, {p++, 0}));
      out.push_back(spec(bk, {a}, {p++, 0}));
    }
  }
  return out;
}

// The capture surrounds a single ingestion, so the text holds nothing from the setup. Nothing is
// wanted, so what the caller sees comes from laying out the graph.
std::string run_with_stderr(Builder& b, std::vector<TaskSpec> specs) {
  ::testing::internal::CaptureStderr();
  ingest(b, std::move(specs), {});
  return ::testing::internal::GetCapturedStderr();
}

// Splits on newlines and keeps lines that contain the marker anywhere; a last line without a
// newline counts as well.
std::vector<std::string> lines_with(const std::string& text, std::string_view marker) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.find(marker) != std::string::npos) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

}  // namespace

// Every key is wanted, then released by its one client, so all 32 tasks are forgotten and their
// cohort nodes must go with them. Nodes left over from the first round would make the second count
// 64 instead of 32.
TEST(SchedIngestHomes, CohortNodesAreFreedWithTheLastTask) {
  Builder b;
  for (int i = 0; i < 4; ++i) b.worker("w" + std::to_string(i));
  std::vector<TaskSpec> specs = blockwise();
  std::vector<std::string> names;
  // The keys are copied into `names` because the string views built from it in each round need
  // storage that outlives the calls.
  for (const auto& t : specs) names.push_back(t.key.str());
  for (int round = 0; round < 2; ++round) {
    ingest(b, blockwise(), std::vector<std::string_view>(names.begin(), names.end()));
    ASSERT_EQ(b.s->cohorts.node_count(), 32u) << round;  // as many as the graph, not the rounds
    b.s->handle_client_releases_keys(keys(std::vector<std::string_view>(names.begin(), names.end())),
                                     W("client-1"));
    EXPECT_TRUE(b.s->tasks.empty());
    EXPECT_EQ(b.s->cohorts.node_count(), 0u);
    EXPECT_TRUE(b.s->preclaimed_nodes.empty());
    // The release does not go through `ingest`, so the emptied state is validated here explicitly.
    auto v = try_validate_state(*b.s);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().display());
  }
}

TEST(SchedIngestHomes, StaticLayoutWritesDebugLinesAndHomes) {
  Builder b;
  for (int i = 0; i < 4; ++i) b.worker("w" + std::to_string(i));
  settings::set("VELMOR_HOMES_DEBUG", "");
  const std::string err = run_with_stderr(b, blockwise());
  // Unset before the first expectation, so the setting cannot carry over into tests that run later
  // in the process.
  settings::unset("VELMOR_HOMES_DEBUG");
  EXPECT_NE(err.find("homes-debug: trust lead=true trail=true layout_axes=[0, 255] sigs=16\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("homes-debug: static position homes for 32 tasks; 16 group pre-claims\n"), std::string::npos)
      << err;
  // Each of the 32 tasks gets a home, while the 16 pre-claims match the 16 a-b pairs, one per
  // block position.
  EXPECT_EQ(b.s->homes.size(), 32u);
  EXPECT_EQ(b.s->preclaimed_nodes.size(), 16u);
  // Each pair shares one cohort; the coordinates came from the keys.
  EXPECT_EQ(b.s->cohorts.node_count(), 32u);
  const auto* a = b.s->task("('a-1f', 2, 3)");
  const auto* bb = b.s->task("('b-2e', 2, 3)");
  // Every task has a cohort node of its own, so a pair is recognized by both nodes resolving to
  // the same result in `find_plain`, not by equal node ids.
  EXPECT_EQ(b.s->cohorts.find_plain(*a->cohort_node), b.s->cohorts.find_plain(*bb->cohort_node));
  EXPECT_EQ(b.s->homes.at(a->key), b.s->homes.at(bb->key));
  EXPECT_EQ(b.s->task_coords->at(a->key), (std::vector<int64_t>{2, 3}));
}

// The setting's value is matched by case: "claim" turns off the position homes and both debug
// lines, while "CLAIM" leaves them on. Cohorts are built either way, hence 32 nodes in both runs.
TEST(SchedIngestHomes, ClaimLayoutKeepsCohortsOnly) {
  for (std::string_view word : {"claim", "CLAIM"}) {
    Builder b;
    for (int i = 0; i < 4; ++i) b.worker("w" + std::to_string(i));
    settings::set("VELMOR_HOMES_DEBUG", "");
    settings::set("VELMOR_HOMES_LAYOUT", word);
    const std::string err = run_with_stderr(b, blockwise());
    settings::unset("VELMOR_HOMES_LAYOUT");
    settings::unset("VELMOR_HOMES_DEBUG");
    const bool disabled = word == "claim";
    EXPECT_EQ(lines_with(err, "homes-debug: trust").size(), disabled ? 0u : 1u) << word;
    EXPECT_EQ(lines_with(err, "homes-debug: static position").size(), disabled ? 0u : 1u) << word;
    EXPECT_EQ(b.s->homes.empty(), disabled) << word;
    EXPECT_EQ(b.s->cohorts.node_count(), 32u) << word;
  }
}

// Both conditions have to leave cohorts untouched as well as homes; the 4x4 graph offers 16 lanes,
// fewer than the 20 workers of the second case.
TEST(SchedIngestHomes, SkippedWithoutWorkersOrEnoughLanes) {
  Builder none;
  ingest(none, blockwise(), {});
  EXPECT_EQ(none.s->cohorts.node_count(), 0u);
  // 16 lanes cannot serve 20 workers.
  Builder many;
  for (int i = 0; i < 20; ++i) many.worker("w" + std::to_string(i));
  ingest(many, blockwise(), {});
  EXPECT_EQ(many.s->cohorts.node_count(), 0u);
  EXPECT_TRUE(many.s->homes.empty());
}

// ---- decisions --------------------------------------------------------------------------------

// A dependent submitted before its input waits for it; the input's arrival links the edge
// and makes it wanted.
TEST(SchedIngestDecisions, DependentBeforeItsInputIsLinkedWhenTheInputArrives) {
  Builder b;
  b.worker("w1");
  ingest(b, {spec("dep-1", {"in-1"})}, {"dep-1"});
  EXPECT_EQ(b.s->task("dep-1")->state, S::Waiting);
  // The missing input is remembered in an index, which is how the later arrival of in-1 can find
  // dep-1 without a search through all tasks.
  EXPECT_EQ(b.s->dangling_dependents.size(), 1u);
  // No client wants in-1 itself; it must still run because the waiting dep-1 needs it.
  Out o = ingest(b, {spec("in-1")}, {});
  const TaskState& in = *b.s->task("in-1");
  EXPECT_TRUE(in.dependents.contains(K("dep-1")));
  EXPECT_TRUE(in.waiters.contains(K("dep-1")));
  EXPECT_EQ(in.state, S::Processing);
  // The input runs (its dependent may be sent ahead of it, speculatively).
  EXPECT_GE(computes(o), 1u);
  ASSERT_TRUE(o.second.contains(W("w1")));
  EXPECT_TRUE(std::holds_alternative<to_worker::ComputeTask>(o.second.at(W("w1"))[0]));
  // The input has to be the first message to the worker, even if its dependent is sent in the same
  // batch.
  EXPECT_EQ(std::get<to_worker::ComputeTask>(o.second.at(W("w1"))[0]).key, K("in-1"));
  EXPECT_TRUE(b.s->dangling_dependents.empty());
  const auto& pin = b.s->prefixes[in.prefix_id];
  // An edge linked late must be counted in the prefix tally just like one whose input was there at
  // submission.
  EXPECT_EQ(pin.dependents.at(W("dep")), 1u);
}

TEST(SchedIngestDecisions, DanglingIndexDropsStaleEntries) {
  Builder b;
  // Re-submitted without the missing key: its arrival links nothing.
  ingest(b, {spec("d-1", {"m-1"})}, {});
  ingest(b, {spec("d-1")}, {});
  ingest(b, {spec("m-1")}, {});
  EXPECT_TRUE(b.s->task("m-1")->dependents.empty());
  // Many edges to keys that never come, from tasks re-submitted without them: a sweep
  // keeps the index to the live edges.
  for (int i = 0; i < 1500; ++i) {
    const std::string k = "x-" + std::to_string(i);
    // Each turn adds one edge to a missing key and then makes it stale, so without a sweep the
    // index would reach 1500. The bounds of 1100 leave room for stale entries that a sweep has not
    // reached yet. Calling ingest_graph directly avoids a validation after each of the 3000
    // submissions.
    b.s->ingest_graph({spec(k, {"never-" + std::to_string(i)})}, {}, W("client-1"), GroupAssignment{});
    b.s->ingest_graph({spec(k)}, {}, W("client-1"), GroupAssignment{});
  }
  EXPECT_LT(b.s->dangling_edges, 1100u);
  EXPECT_LT(b.s->dangling_dependents.size(), 1100u);
}

TEST(SchedIngestDecisions, CyclesErrAndWantingClientsHear) {
  Builder b;
  b.worker("w1");
  Out self = ingest(b, {spec("s-1", {"s-1"})}, {"s-1"});
  EXPECT_EQ(b.s->task("s-1")->state, S::Erred);
  EXPECT_EQ(client_list(self), "Erred(s-1,Dependency cycle among tasks: [\"s-1\"])");

  // A 3-cycle closed by one submission, with a dependent outside the cycle.
  Out three = ingest(b, {spec("a-1", {"c-1"}), spec("b-1", {"a-1"}), spec("c-1", {"b-1"}), spec("z-1", {"c-1"})},
                     {"a-1", "z-1"});
  // z-1 is not on the cycle but depends on c-1, so it can never run and must err along with it.
  for (auto k : {"a-1", "b-1", "c-1", "z-1"}) EXPECT_EQ(b.s->task(k)->state, S::Erred) << k;
  const std::string list = client_list(three);
  EXPECT_NE(list.find("Erred(a-1,Dependency cycle among tasks: ["), std::string::npos) << list;
  // The members may be listed in any order, so each is searched for separately. The quotes matter:
  // `client_list` writes keys bare, so a quoted key must come from the error text.
  for (auto k : {"\"a-1\"", "\"b-1\"", "\"c-1\""}) EXPECT_NE(list.find(k), std::string::npos) << list;
  EXPECT_NE(list.find("Erred(z-1,"), std::string::npos) << list;
  EXPECT_EQ(computes(three), 0u);

  // A cycle closed through a dependency that arrives later: q waits on p, p depends on q.
  ingest(b, {spec("q-1", {"p-1"})}, {"q-1"});
  Out late = ingest(b, {spec("p-1", {"q-1"})}, {});
  EXPECT_EQ(b.s->task("p-1")->state, S::Erred);
  EXPECT_EQ(b.s->task("q-1")->state, S::Erred);
  // The closing submission wants nothing; the client hears of q-1 because it asked for it in the
  // earlier one.
  EXPECT_NE(client_list(late).find("Erred(q-1,"), std::string::npos) << client_list(late);
}

TEST(SchedIngestDecisions, CycleSearchFindsOnlyCycles) {
  Builder b;
  // A diamond is no cycle.
  ingest(b, {spec("r-1"), spec("l-1", {"r-1"}), spec("m-1", {"r-1"}), spec("t-1", {"l-1", "m-1"})}, {});
  std::vector<TaskState*> all;
  for (auto& [k, t] : b.s->tasks) all.push_back(t.get());
  // t-1 reaches r-1 along two paths, so a search that took any task seen twice for a cycle would
  // report one here.
  EXPECT_TRUE(find_dependency_cycles(*b.s, all, false).empty());
  // A 20,000-task chain closed at its end is one cycle, found without deep recursion.
  Builder c;
  std::vector<TaskSpec> specs;
  // The remainder closes the ring: n-19999 depends on n-0. The other specs each depend on the one
  // after them in the list, so their dependency does not exist yet when they are read in order.
  for (int i = 0; i < 20000; ++i) specs.push_back(spec("n-" + std::to_string(i), {"n-" + std::to_string((i + 1) % 20000)}));
  ingest(c, std::move(specs), {});
  EXPECT_EQ(c.s->task("n-0")->state, S::Erred);
  EXPECT_EQ(c.s->task("n-19999")->state, S::Erred);
  const std::string text(c.s->task("n-5")->exception->span().begin(), c.s->task("n-5")->exception->span().end());
  // The error text names ten members and counts the rest, 20000 - 10 = 19990, which keeps the
  // message short for a huge cycle.
  EXPECT_NE(text.find(", ... 19990 more]"), std::string::npos) << text;
}

TEST(SchedIngestDecisions, WantedUnknownKeyIsNotRecorded) {
  Builder b;
  b.worker("w1");
  CaptureLog log;
  // The loop validates the state after the ingestion: a recorded unknown key would be fatal.
  set_validation_enabled(true);
  ingest(b, {spec("a-1")}, {"a-1", "ghost-1"});
  // Switched off again before the checks, so that later tests run with validation off.
  set_validation_enabled(false);
  EXPECT_TRUE(try_validate_state(*b.s).ok());
  const auto& wants = b.s->clients.at(W("client-1")).wants_what;
  EXPECT_TRUE(wants.contains(K("a-1")));
  EXPECT_FALSE(wants.contains(K("ghost-1")));
  // Exactly one warning: the known key a-1 must not produce a line.
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_NE(log.sink->lines[0].find("Client \"client-1\" wants unknown key \"ghost-1\""), std::string::npos)
      << log.sink->lines[0];
}

}  // namespace sched_ingest_test
