/*
 * Drives the worker's task states, its stored data and its idle tracking, checking both the
 * returned instructions and the sets left behind. A recommendation changes a task's state, a
 * change may wake dependents, and free slots are then filled with ready tasks in the same call, so
 * the order of the instructions is part of the contract. Removing or replacing a value has to keep
 * the byte totals, the spill records and the task links in step. Several tests edit that state by
 * hand to reach situations that the normal events would not produce.
 */
#include <gtest/gtest.h>

#include "core/spans.hpp"
#include "core/worker_builder.hpp"

namespace velmor_core::worker {
namespace worker_transitions_test {

using testing::bytes_value;
using testing::describe;
using testing::K;
using testing::WorkerBuilder;
using S = WorkerTaskState;
using V = std::vector<std::string>;

// The dispatch id is taken first and raised afterwards: the task gets 41 and the next one will get
// 42.
TEST(WorkerTransitions, ReleasedToReadyDispatchesWithTheNextId) {
  WorkerBuilder w(1);
  w->next_dispatch_id = 41;
  auto out = w.compute("a");
  ASSERT_EQ(out.size(), 1u);
  auto& ex = std::get<instr::Execute>(out[0]);
  EXPECT_EQ(ex.key, K("a"));
  EXPECT_EQ(ex.dispatch_id, 41u);
  EXPECT_EQ(w->next_dispatch_id, 42u);
  EXPECT_EQ(w.state("a"), S::Executing);
  EXPECT_TRUE(w->executing.contains(K("a")));
}

TEST(WorkerTransitions, UnknownKeyOrSameStateDoesNothing) {
  WorkerBuilder w(1);
  Recommendations recs{{K("ghost"), S::Ready}};
  EXPECT_TRUE(w->process_recs(std::move(recs)).empty());
  // The missing input keeps the task Waiting, so the recommendation below asks for the state it
  // already has.
  w.compute("a", {}, {"missing"});
  Recommendations same{{K("a"), S::Waiting}};
  EXPECT_TRUE(w->process_recs(std::move(same)).empty());
  EXPECT_EQ(w.state("a"), S::Waiting);
}

TEST(WorkerTransitions, AdmissionRespectsFreeSlotsAndPriority) {
  WorkerBuilder w(2);
  w.compute("x1", {0, 0});
  w.compute("x2", {0, 0});
  EXPECT_EQ(w->executing.size(), 2u);
  // Three more ready tasks: no slot is free.
  EXPECT_TRUE(w.compute("r5", {5, 0}).empty());
  EXPECT_TRUE(w.compute("r1", {1, 0}).empty());
  EXPECT_TRUE(w.compute("r3", {3, 0}).empty());
  EXPECT_TRUE(w->maybe_start_executing(w.now).empty());
  // A completion frees one slot, taken by the best ready task in the same call.
  EXPECT_EQ(describe(w.complete("x1")), (V{"TaskFinished x1 released=[]", "Execute r1"}));
}

// A depth above the threads hands that many tasks to the executors (their own queue holds
// the rest); a depth below the threads never lowers the threads' share, and a paused worker
// still runs one task at a time.
TEST(WorkerTransitions, ExecuteDepthAdmitsBeyondTheThreads) {
  // Unless the worker is paused, the number of running tasks is the larger of threads and depth:
  // with two threads, depth 6 gives 6, and depths 1 and 0 give 2.
  for (auto [depth, paused, want] : {std::tuple{6u, false, 6u}, {1u, false, 2u}, {0u, false, 2u}, {6u, true, 1u}}) {
    WorkerBuilder w(2);
    w->execute_depth = depth;
    w->paused = paused;
    for (int i = 0; i < 8; ++i) w.compute("t" + std::to_string(i), {i, 0});
    EXPECT_EQ(w->executing.size(), want) << depth << " paused=" << paused;
    EXPECT_TRUE(w->executing.contains(K("t0")));
  }
}

TEST(WorkerTransitions, EqualPrioritiesStartInArrivalOrder) {
  WorkerBuilder w(1);
  w.compute("busy");
  // The keys arrive in reverse alphabetical order, so a tie broken by name would start a and fail
  // the test.
  w.compute("b", {2, 0});
  w.compute("a", {2, 0});
  EXPECT_EQ(describe(w.complete("busy")), (V{"TaskFinished busy released=[]", "Execute b"}));
}

// Four threads are free, so the pause alone holds b back. Reads and writes in flight count as
// progress just like a running task; only when all three sets are empty may the next one start.
TEST(WorkerTransitions, PausedWorkerRunsOneTaskOnlyWhenNothingElseIsInProgress) {
  WorkerBuilder w(4);
  w->paused = true;
  w.compute("a");
  w.compute("b");
  // Nothing in progress: exactly one starts.
  EXPECT_EQ(w->executing.size(), 1u);
  EXPECT_TRUE(w->maybe_start_executing(w.now).empty());
  // Finished, but a spill write is in flight: nothing starts.
  w->spilling.insert(K("s"));
  auto out = w.complete("a");
  EXPECT_EQ(describe(out), (V{"TaskFinished a released=[]"}));
  w->spilling.clear();
  w->unspilling.insert(K("u"));
  EXPECT_TRUE(w->maybe_start_executing(w.now).empty());
  w->unspilling.clear();
  // Clearing the sets by hand is not an event, so the start has to be asked for explicitly.
  EXPECT_EQ(describe(w->maybe_start_executing(w.now)), (V{"Execute b"}));
}

TEST(WorkerTransitions, DispatchSendsTaskBackWhenAnInputWentToDisk) {
  WorkerBuilder w(1);
  w.compute("busy");
  w.memory("d", 10);
  w.compute("t", {}, {"d"});
  EXPECT_EQ(w.state("t"), S::Ready);
  // The input moves to disk without the usual spill completion path.
  w->data.erase(K("d"));
  w->spilled[K("d")] = SpillRecord{"/spill/1.spill", 10};
  auto out = w.complete("busy");
  // Inputs are checked again at dispatch. Since d is now on disk, t gives up its turn without an
  // Execute and moves to the disk queue with d noted as the input to wait for.
  EXPECT_EQ(describe(out), (V{"TaskFinished busy released=[]"}));
  EXPECT_EQ(w.state("t"), S::WaitingOnDisk);
  EXPECT_TRUE(w->tasks.at(K("t")).deps_on_disk.contains(K("d")));
  // Queue entries are looked up by key and priority; t was added with the default priority, so the
  // empty one matches.
  EXPECT_TRUE(w->waiting_on_disk.contains(ReadyTask{K("t"), {}}));
}

TEST(WorkerTransitions, DispatchFailsATaskWhoseInputIsHeldNowhere) {
  WorkerBuilder w(1);
  w.compute("busy");
  w.memory("m", 10).disk("d", 10);
  w.compute("t", {}, {"m", "d"});
  // Make it Ready by hand, as a wrongly woken task would be.
  w->waiting_on_disk.remove(ReadyTask{K("t"), {}});
  w->tasks.at(K("t")).state = S::Ready;
  w->ready.add(ReadyTask{K("t"), {}});
  w->data.erase(K("m"));
  auto out = w.complete("busy");
  ASSERT_EQ(out.size(), 2u);
  auto& erred = std::get<TaskErred>(std::get<instr::SendToScheduler>(out[1]).message);
  // Only m is listed, because d still has a spill record and so counts as held.
  EXPECT_EQ(erred.traceback, "Worker invariant violation: task t was Ready but missing dependencies [\"m\"]");
  EXPECT_EQ(std::string(erred.exception.begin(), erred.exception.end()), erred.traceback);
  EXPECT_EQ(w.state("t"), S::Error);
  // The failed dispatch must not keep the slot.
  EXPECT_TRUE(w->executing.empty());
}

TEST(WorkerTransitions, CompletionAnswersEarlyClientsBeforeWokenDependents) {
  WorkerBuilder w(1);
  w.compute("a");
  w.compute("b", {}, {"a"});
  // The value does not exist yet, so both requests are parked and answered on completion in the
  // order they came. The run specification is dropped once the result is there.
  w.ev(event::GetData{{K("a")}, K("c1")});
  w.ev(event::GetData{{K("a")}, K("c2")});
  EXPECT_EQ(describe(w.complete("a")), (V{"TaskFinished a released=[]", "SendDataForClients [a] c1",
                                          "SendDataForClients [a] c2", "Execute b"}));
  EXPECT_FALSE(w->pending_sends.contains(K("a")));
  EXPECT_FALSE(w->tasks.at(K("a")).run_spec.has_value());
}

// Going from Executing to Released this way does not free the slot: the key stays in executing.
// Freeing through a FreeKeys event does give the slot back.
TEST(WorkerTransitions, UnhandledPairOnlySetsTheState) {
  WorkerBuilder w(1);
  w.compute("a");
  Recommendations recs{{K("a"), S::Released}};
  EXPECT_TRUE(w->process_recs(std::move(recs)).empty());
  EXPECT_EQ(w.state("a"), S::Released);
  EXPECT_TRUE(w->executing.contains(K("a")));
}

TEST(WorkerTransitions, MemoryToReleasedForgetsTheTaskAndItsSpillFile) {
  WorkerBuilder w(1);
  w.compute("a");
  w.complete("a");
  w->data.erase(K("a"));
  w->spilled[K("a")] = SpillRecord{"/spill/1.spill", 10};
  Recommendations recs{{K("a"), S::Released}};
  // The path must leave as an instruction, since the record that held it disappears along with the
  // task.
  EXPECT_EQ(describe(w->process_recs(std::move(recs))), (V{"DeleteSpillFile /spill/1.spill"}));
  EXPECT_FALSE(w.has_task("a"));
}

TEST(WorkerData, StoreReplacesSizeAndIgnoresNonPositiveSizes) {
  WorkerBuilder w(1);
  // The second store replaces the first, so the total is 40 and not 140.
  w.memory("a", 100).memory("a", 40);
  EXPECT_EQ(w->managed_bytes, 40u);
  // Zero and negative sizes leave the total alone, but the value is kept and its size is recorded
  // as given.
  w.memory("z", 0).memory("n", -5);
  EXPECT_EQ(w->managed_bytes, 40u);
  EXPECT_TRUE(w->data.contains(K("n")));
  EXPECT_EQ(w->data_sizes.at(K("n")), -5);
}

TEST(WorkerData, SizeTotalsSaturate) {
  WorkerBuilder w(1);
  w->managed_bytes = UINT64_MAX - 5;
  w.memory("a", 100);
  // Plain addition would wrap to 94 and make a full worker look empty.
  EXPECT_EQ(w->managed_bytes, UINT64_MAX);
  w->current_spilled_bytes = 3;
  w.disk("d", 50);
  EXPECT_EQ(w->remove_data(K("d")), std::optional<std::string>("/spill/d.in"));
  EXPECT_EQ(w->current_spilled_bytes, 3u);  // 53 - 50
  w->current_spilled_bytes = 10;
  w.disk("e", 50);
  // The total is set below the 50 bytes about to be removed; the subtraction must stop at 0
  // instead of wrapping.
  w->current_spilled_bytes = 10;
  (void)w->remove_data(K("e"));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
}

// Removal returns the path of the value's file, if it had one, and leaves the deletion to the
// caller.
TEST(WorkerData, RemoveAndPlaceReceivedFiles) {
  WorkerBuilder w(1);
  w.disk("d", 30, "/spill/d");
  EXPECT_EQ(w->current_spilled_bytes, 30u);
  EXPECT_EQ(w->remove_data(K("d")), std::optional<std::string>("/spill/d"));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  EXPECT_FALSE(w->data_sizes.contains(K("d")));
  EXPECT_EQ(w->remove_data(K("nowhere")), std::nullopt);
  w.memory("m", 5);
  // The value is already in memory, so the new file is redundant: its own path comes back for
  // deletion and no spill record is made.
  EXPECT_EQ(w->place_received_on_disk(K("m"), "/spill/new", 5), std::optional<std::string>("/spill/new"));
  EXPECT_FALSE(w->spilled.contains(K("m")));
}

TEST(WorkerData, StoringAValueInMemoryDropsItsSpillRecord) {
  WorkerBuilder w(1);
  w.disk("k", 30, "/spill/old");
  // The returned path is the caller's only way to delete the old file. The spilled total drops
  // from 30 to 0 while the managed total takes the new size, 20.
  auto superseded = w->store_data(K("k"), bytes_value(), 20, w.now);
  EXPECT_EQ(superseded, std::optional<std::string>("/spill/old"));
  EXPECT_FALSE(w->spilled.contains(K("k")));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  EXPECT_EQ(w->managed_bytes, 20u);
  EXPECT_EQ(w->data_sizes.at(K("k")), 20);
  // Received into memory: the old file is deleted by instruction.
  w.disk("r", 30, "/spill/r-old");
  std::vector<event::ReceivedInMemoryItem> items;
  items.push_back({K("r"), bytes_value(), 30});
  auto out = w.ev(event::ReceivedInMemory{std::move(items), K("tcp://w2")});
  EXPECT_EQ(describe(out), (V{"DataReceived [r] from tcp://w2", "DeleteSpillFile /spill/r-old"}));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
}

TEST(WorkerData, FreeKeyDefersDuringSpillAndStillForgetsTheTask) {
  WorkerBuilder w(1);
  w.compute("a");
  w.complete("a");
  w->spilling.insert(K("a"));
  w.ev(event::GetData{{K("z")}, K("c")});
  // A write of the value is in flight, so the value stays and the key is only noted for later. The
  // task itself is forgotten at once.
  auto out = handlers::data::free_key(w.st(), K("a"));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(w->freed_while_spilling.contains(K("a")));
  EXPECT_TRUE(w->data.contains(K("a")));
  EXPECT_FALSE(w.has_task("a"));
}

TEST(WorkerData, FreeKeyKeepsOnlyDependentsStillWaitingForIt) {
  WorkerBuilder w(1);
  w.compute("busy");
  w.memory("k", 10);
  w.compute("uses", {}, {"k"});              // Ready: does not wait for k
  w.compute("waits", {}, {"k", "missing"});  // Waiting on "missing" only
  // Entered by hand so that this task really waits for k. Its link must survive the free, or a
  // later arrival of k could not find it.
  w->tasks.at(K("waits")).missing_deps.insert(K("k"));
  handlers::data::free_key(w.st(), K("k"));
  ASSERT_TRUE(w->dependents.contains(K("k")));
  EXPECT_EQ(w->dependents.at(K("k")).size(), 1u);
  EXPECT_TRUE(w->dependents.at(K("k")).contains(K("waits")));
}

TEST(WorkerData, FreeingAnExecutingTaskFreesItsSlot) {
  WorkerBuilder w(1);
  w.compute("a");
  w.compute("b");
  auto out = w.ev(event::FreeKeys{{K("a")}});
  EXPECT_EQ(describe(out), (V{"Execute b"}));
  // The freed execution's late result changes nothing.
  (void)w->store_data(K("a"), bytes_value(), 10, w.now);
  // The execution stored its value before reporting, so the completion of a forgotten task must
  // also throw that value away.
  out = w.ev(event::TaskComplete{K("a"), 10, 1, {}});
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(w->data.contains(K("a")));
  EXPECT_EQ(w.state("b"), S::Executing);
}

TEST(WorkerData, FreeingAReadyTaskLeavesNoGhostInTheQueue) {
  WorkerBuilder w(1);
  w.compute("busy");
  w.memory("in", 10);
  w.compute("r1", {1, 0}, {"in"});
  w.compute("r2", {2, 0});
  w.compute("waits", {}, {"never"});
  // Freeing has to clear the ready queue, the waiting set and the dependents of each input. If r1
  // stayed queued, it would be picked before r2, as (1,0) precedes (2,0).
  w.ev(event::FreeKeys{{K("r1"), K("waits")}});
  EXPECT_EQ(w->ready.len(), 1u);
  EXPECT_TRUE(w->waiting.empty());
  EXPECT_FALSE(w->dependents.contains(K("in")));
  EXPECT_FALSE(w->dependents.contains(K("never")));
  EXPECT_EQ(describe(w.complete("busy")), (V{"TaskFinished busy released=[]", "Execute r2"}));
}

TEST(WorkerData, TaskKeySetSmallAndIndexed) {
  TaskKeySet set;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(set.insert(K("k" + std::to_string(i))));
  EXPECT_FALSE(set.insert(K("k3")));
  // Erasing every second key must leave the others findable, so the loop below looks up all 40:
  // the 20 odd ones are present, the even ones gone.
  for (int i = 0; i < 40; i += 2) EXPECT_EQ(set.erase(K("k" + std::to_string(i))), 1u);
  EXPECT_EQ(set.erase(K("k0")), 0u);
  EXPECT_EQ(set.size(), 20u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(set.contains(K("k" + std::to_string(i))), i % 2 == 1) << i;
  // The copy must own its contents, as clearing the original may not empty it.
  TaskKeySet copy = set;
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(copy.size(), 20u);
  EXPECT_TRUE(copy.contains(K("k39")));
}

TEST(WorkerData, WideFanInRunsWhenTheLastInputArrives) {
  WorkerBuilder w(1);
  std::vector<std::string> deps;
  for (int i = 0; i < 100; ++i) deps.push_back("in-" + std::to_string(i));
  w.compute("sum", {}, deps);
  EXPECT_EQ(w->tasks.at(K("sum")).missing_deps.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    std::vector<event::ReceivedInMemoryItem> items;
    items.push_back({K(deps[i]), bytes_value(), 1});
    auto out = describe(w.ev(event::ReceivedInMemory{std::move(items), K("tcp://w2")}));
    // Each arrival gives one DataReceived. The last one empties missing_deps and adds the Execute,
    // making two.
    EXPECT_EQ(out.size(), i == 99 ? 2u : 1u);
  }
  EXPECT_EQ(w.state("sum"), S::Executing);
}

TEST(WorkerIdle, IdleLongerThanOneMillisecondRecordsASpan) {
  // Off first: enabling while on keeps the capacity an earlier test of the process left.
  spans::disable_tracing();
  spans::enable_tracing(1000);
  (void)spans::take_spans();
  WorkerBuilder w(1);
  // Both fields of Now move forward together, but the end of an idle span is taken from the second
  // one.
  w.now = Now{10'000'000, 50'000'000};
  w->maybe_start_executing(w.now);  // nothing to do: idle from here
  EXPECT_TRUE(w->idle);
  w.now = Now{10'500'000, 50'500'000};
  w.compute("short");  // 0.5 ms idle: no span
  // The clock has not moved since the start, so the next idle stretch begins at 50,500,000. The
  // task at 52,500,000 ends it after 2,000,000 ns, which is long enough for a span.
  w.complete("short");
  w.now = Now{12'500'000, 52'500'000};
  w.compute("long");  // idle since the completion, 2 ms
  auto spans = spans::take_spans();
  std::vector<spans::SpanEvent> idle;
  for (auto& s : spans)
    if (s.name == "worker.idle") idle.push_back(s);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].end_ns, 52'500'000u);
  EXPECT_EQ(idle[0].end_ns - idle[0].start_ns, 2'000'000u);
  spans::disable_tracing();
}

}  // namespace worker_transitions_test
}  // namespace velmor_core::worker
