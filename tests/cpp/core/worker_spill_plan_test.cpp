/*
 * Checks which values the disk planner writes out under memory pressure and which it reads back
 * for waiting tasks. Tests build a worker with stored values, values on disk and tasks, often
 * overwrite managed_bytes to force or lift pressure, then compare the planner's instructions in
 * order. The planner also records what it starts in the spilling and unspilling sets, and adding a
 * task already runs it. For that reason many tests clear those sets before the call they examine.
 * The closing group runs the same setups with the legacy flag off and on.
 */
#include <gtest/gtest.h>

#include "core/worker_builder.hpp"

namespace velmor_core::worker {
namespace worker_spill_plan_test {

using testing::bytes_value;
using testing::describe;
using testing::K;
using testing::WorkerBuilder;
using S = WorkerTaskState;
using V = std::vector<std::string>;

// Calling this changes the worker: chosen keys enter spilling or unspilling, so a second call sees
// them as in flight and may return nothing.
Instructions plan(WorkerBuilder& w) { return handlers::spill::maybe_do_io(w.st()); }

// A worker with a 100,000-byte limit and a spill directory.
WorkerBuilder spilling_worker(uint64_t nthreads = 1) {
  WorkerBuilder w(nthreads);
  w.spill_dir("/spill").limit(100'000);
  return w;
}

TEST(WorkerSpillPlan, NothingWithoutASpillDirectory) {
  WorkerBuilder w(1);
  w.limit(100'000);
  w.memory("a", 90'000);
  EXPECT_TRUE(plan(w).empty());
  EXPECT_TRUE(w->spilling.empty());
  EXPECT_EQ(w->spill_file_counter, 0u);
}

// Two routes lead to a spill: managed above 0.5 of the limit, or process above 0.6 with managed
// above 0.4. With a limit of 100,000, managed 40,001 and process 60,001 spill by the second route,
// while 40,000 and 60,001 do not. All the comparisons are strict.
TEST(WorkerSpillPlan, SpillTrigger) {
  struct Case {
    const char* name;
    std::optional<uint64_t> limit;
    uint64_t managed, process;
    bool spills;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, 90'000, 0, false},
      {"managed exactly at the spill fraction", 100'000, 50'000, 0, false},
      {"managed above the spill fraction", 100'000, 50'001, 0, true},
      {"process pressure with managed above the target", 100'000, 40'001, 60'001, true},
      {"process pressure with managed at the target", 100'000, 40'000, 60'001, false},
      {"process exactly at 0.6", 100'000, 45'000, 60'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerBuilder w(1);
    w.spill_dir();
    w->memory_limit = c.limit;
    w.memory("v", 5000);
    // Set after the value is stored, because storing adds its 5000 bytes to the total.
    w->managed_bytes = c.managed;
    w->process_memory = c.process;
    auto out = plan(w);
    EXPECT_EQ(!out.empty() && std::holds_alternative<instr::SpillToDisk>(out[0]), c.spills);
  }
}

TEST(WorkerSpillPlan, AtMostFourSpillsPerCallNamedByCounter) {
  auto w = spilling_worker();
  // Ten values fill the whole limit, so four spills still leave 60,000 bytes, above the 50,000
  // trigger. The cap on writes in flight ends the list, not a lack of pressure.
  for (int i = 0; i < 10; ++i) w.memory("v" + std::to_string(i), 10'000);
  w->spill_file_counter = 6;
  auto out = plan(w);
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto& sp = std::get<instr::SpillToDisk>(out[i]);
    // The counter is raised before it is used, so starting from 6 the files are numbered 7 to 10.
    EXPECT_EQ(sp.path, "/spill/" + std::to_string(7 + i) + ".spill");
    EXPECT_TRUE(w->spilling.contains(sp.key));
  }
  // Four writes in flight: nothing more until one ends.
  EXPECT_TRUE(plan(w).empty());
}

TEST(WorkerSpillPlan, ProtectedValuesAreNeverChosen) {
  auto w = spilling_worker(1);
  // One byte under the 1024-byte floor, so it is not worth a file. The other stored values are
  // large enough but each has a reason to stay: a running, ready or disk-waiting task, or a
  // client's request.
  w.memory("small", 1023);
  w.memory("exec_in", 5000);
  w.compute("runs", {}, {"exec_in"}, {"released"});
  w.memory("released", 5000);
  w.memory("ready_in", 5000);
  w.compute("next", {1, 0}, {"ready_in"});
  w.memory("asked", 5000);
  w->pending_sends[K("asked")].push_back(K("c"));
  w.memory("disk_wait_in", 5000);
  w.disk("on_disk", 5000);
  w.compute("wod", {2, 0}, {"disk_wait_in", "on_disk"});
  w->unspilling.clear();
  // The stored sizes add up to far less than the trigger, so pressure is forced here. Without it
  // the empty plan would prove nothing about protection.
  w->managed_bytes = 90'000;
  EXPECT_TRUE(plan(w).empty());
  // One value over the size floor becomes the one candidate.
  w.memory("free", 1024);
  w->managed_bytes = 90'000;
  EXPECT_EQ(describe(plan(w)), (V{"SpillToDisk free"}));
}

TEST(WorkerSpillPlan, VictimChoice) {
  {
    // No dependents beats any dependent priority, whatever the sizes.
    auto w = spilling_worker(1);
    w.compute("busy");
    w.compute("blocker", {}, {"never"});
    w.memory("big_needed", 50'000);
    // The missing input keeps this task Waiting, so big_needed is not shielded as the input of a
    // ready task and really competes with lonely.
    w.compute("consumer", {0, 0}, {"big_needed", "never"});
    w.memory("lonely", 2000);
    w->managed_bytes = 90'000;
    EXPECT_EQ(describe(plan(w))[0], "SpillToDisk lonely");
  }
  {
    // The value whose nearest consumer runs latest goes first; equal priorities: larger.
    auto w = spilling_worker(1);
    w.compute("busy");
    w.memory("a", 9000).memory("b", 2000).memory("c", 3000);
    // A missing "x" holds all three tasks back, which leaves their inputs open to spilling.
    // Priority is compared first: (2,-5) runs after (1,0), so b and c go before a although a is
    // the largest. Between b and c the size decides, 3000 before 2000.
    w.compute("ta", {1, 0}, {"a", "x"});
    w.compute("tb", {2, -5}, {"b", "x"});
    w.compute("tc", {2, -5}, {"c", "x"});
    w->managed_bytes = 90'000;
    auto out = describe(plan(w));
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "SpillToDisk c");
    EXPECT_EQ(out[1], "SpillToDisk b");
    EXPECT_EQ(out[2], "SpillToDisk a");
  }
}

TEST(WorkerSpillPlan, KeysOfAnyTextSpillAndComeBack) {
  // File names come from the counter, so slashes, dots, a zero byte or 300 characters in a key
  // never reach the path. The explicit length 8 is needed because a plain literal would end at the
  // zero byte.
  const std::string keys[] = {"a/b", std::string("nul\0byte", 8), std::string(300, 'k'), "../../etc/passwd"};
  auto w = spilling_worker(1);
  for (const auto& k : keys) w.memory(k, 5000);
  w->managed_bytes = 90'000;
  auto out = plan(w);
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::string> paths;
  for (auto& i : out) {
    auto& sp = std::get<instr::SpillToDisk>(i);
    EXPECT_EQ(sp.path, "/spill/" + std::to_string(paths.size() + 1) + ".spill");
    paths.push_back(sp.path);
    w.ev(event::SpillComplete{sp.key, sp.path});
  }
  for (const auto& k : keys) {
    ASSERT_TRUE(w->spilled.contains(K(k)));
    EXPECT_FALSE(w->data.contains(K(k)));
  }
  // Each reads back from its own file.
  w->managed_bytes = 0;
  for (size_t i = 0; i < 4; ++i) {
    auto key = std::get<instr::SpillToDisk>(out[i]).key;
    // No plan asked for this read, so it is marked in flight by hand before its completion is
    // reported.
    w->unspilling.insert(key);
    auto done = w.ev(event::UnspillComplete{key, bytes_value()});
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(describe(done[0]), "DeleteSpillFile " + paths[i]);
    EXPECT_TRUE(w->data.contains(key));
  }
}

// Ready and disk-waiting tasks are merged by priority, here 1, 3, 5, 7, and cut to the number of
// threads. With two threads the cut falls after 3, so w7's input stays on disk.
TEST(WorkerSpillPlan, DemandUnspillFollowsTheMergedFront) {
  auto w = spilling_worker(2);
  w.compute("e1");
  w.compute("e2");  // both slots busy
  w.compute("r1", {1, 0});
  w.compute("r5", {5, 0});
  w.disk("big", 300).disk("small", 100).disk("late", 100);
  w->unspilling.clear();
  w.compute("w3", {3, 0}, {"big", "small"});
  w.compute("w7", {7, 0}, {"late"});
  w->unspilling.clear();
  // Front of two: ready (1,0) and waiting (3,0); only w3's inputs, smallest first.
  auto out = describe(plan(w));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "UnspillFromDisk small");
  EXPECT_EQ(out[1], "UnspillFromDisk big");
  EXPECT_FALSE(w->unspilling.contains(K("late")));
}

// With one thread the front has a single place. Both tasks have priority (3,0); the ready one
// takes it, so the other's input is not fetched.
TEST(WorkerSpillPlan, ReadyEntryWinsAnEqualPriorityInTheFront) {
  auto w = spilling_worker(1);
  w.compute("e1");
  w.compute("r", {3, 0});
  w.disk("d", 100);
  w.compute("wod", {3, 0}, {"d"});
  w->unspilling.clear();
  EXPECT_TRUE(plan(w).empty());
}

TEST(WorkerSpillPlan, UnspillSlotsAreLimited) {
  auto w = spilling_worker(1);
  // Eight reads in flight use up the slots. Adding the task below runs the planner, which must
  // therefore leave d alone.
  for (int i = 0; i < 8; ++i) w->unspilling.insert(K("u" + std::to_string(i)));
  w.disk("d", 100);
  w.compute("wod", {}, {"d"});
  EXPECT_FALSE(w->unspilling.contains(K("d")));
  EXPECT_EQ(w->unspilling.size(), 8u);
}

// Each value alone is 95,000 of 100,000 bytes, above the 0.8 pause threshold. Refusing both would
// leave the worker stuck, so one is let through when nothing else can make progress; the second
// would add to the 95,000 already on their way.
TEST(WorkerSpillPlan, StallMayExceedThePauseThresholdOnlyWithNothingInFlight) {
  auto w = spilling_worker(1);
  w->paused = true;  // no demand phase
  w.disk("d1", 95'000).disk("d2", 95'000);
  w.compute("t", {}, {"d1"});
  w.compute("u", {}, {"d2"});
  w->unspilling.clear();
  // Nothing ready or executing, nothing in flight: one read-back even above the threshold.
  EXPECT_EQ(describe(plan(w)), (V{"UnspillFromDisk d1"}));
  // With that one in flight the next does not fit.
  EXPECT_TRUE(plan(w).empty());
}

TEST(WorkerSpillPlan, NoUnspillInACallThatSpills) {
  auto w = spilling_worker(1);
  w.memory("v", 60'000);
  w.disk("d", 10);
  w.compute("t", {}, {"d"});
  // Adding the task has already planned the write of v. Unless that mark is dropped, v counts as
  // in flight and is not chosen again.
  w->spilling.clear();
  w->unspilling.clear();
  EXPECT_EQ(describe(plan(w)), (V{"SpillToDisk v"}));
  EXPECT_TRUE(w->unspilling.empty());
}

}  // namespace worker_spill_plan_test
}  // namespace velmor_core::worker

namespace velmor_core::worker {
namespace worker_spill_plan_test {

using testing::describe;
using testing::K;
using testing::WorkerBuilder;
using V = std::vector<std::string>;

// The legacy planner differs in exactly three places.
TEST(WorkerSpillPlanLegacy, ProtectsFewerReadyInputs) {
  // The task e must start before the pause so that one of the two threads is taken. The current
  // planner then protects the inputs of both ready tasks and finds nothing to spill; the legacy
  // one protects only a, the input of the earlier task, and spills b.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    WorkerBuilder w(2);
    w.spill_dir().limit(100'000);
    w->legacy_unspill = legacy;
    w.compute("e");
    w.memory("a", 5000).memory("b", 5000);
    w->paused = true;  // ready tasks stay ready
    w.compute("r1", {1, 0}, {"a"});
    w.compute("r2", {2, 0}, {"b"});
    w->managed_bytes = 90'000;
    auto out = describe(handlers::spill::maybe_do_io(w.st()));
    EXPECT_EQ(out, legacy ? V{"SpillToDisk b"} : V{});
  }
}

TEST(WorkerSpillPlanLegacy, NoDemandUnspill) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    WorkerBuilder w(1);
    w.spill_dir().limit(100'000);
    w->legacy_unspill = legacy;
    w.compute("e");
    w.disk("d", 100);
    w.compute("t", {}, {"d"});
    // No explicit plan call: adding the task is enough for the current planner to start the read.
    // The running task e is not part of the front, so t has the single place.
    EXPECT_EQ(w->unspilling.contains(K("d")), !legacy);
  }
}

TEST(WorkerSpillPlanLegacy, StallsWhilePausedWithReadyTasks) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    WorkerBuilder w(1);
    w.spill_dir().limit(100'000);
    w->legacy_unspill = legacy;
    w->paused = true;
    // Paused with nothing executing: one ready task would start, so keep it from running.
    w->spilling.insert(K("s"));
    w.compute("r", {0, 0});
    w.disk("d", 100);
    w.compute("t", {5, 0}, {"d"});
    // The placeholder write has done its work of holding r back. With it gone nothing is in
    // flight, and the ready task is what decides: the current planner sees that r can run and
    // reads nothing, while the legacy one reads d anyway.
    w->spilling.clear();
    auto out = describe(handlers::spill::maybe_do_io(w.st()));
    EXPECT_EQ(out, legacy ? V{"UnspillFromDisk d"} : V{});
  }
}

}  // namespace worker_spill_plan_test
}  // namespace velmor_core::worker
