#include <gtest/gtest.h>

#include <functional>

#include "core/scheduler_state/sched_log_capture.hpp"
#include "core/worker_builder.hpp"

namespace velmor_core::worker {
namespace worker_handlers_test {

using testing::bytes_value;
using testing::describe;
using testing::K;
using testing::WorkerBuilder;
using S = WorkerTaskState;
using V = std::vector<std::string>;

std::vector<event::ReceivedToDiskItem> to_disk(std::vector<std::tuple<std::string, std::string, int64_t>> items) {
  std::vector<event::ReceivedToDiskItem> out;
  for (auto& [k, p, n] : items) out.push_back({K(k), p, n});
  return out;
}

// Each event kind from a prepared state gives its instructions in order.
struct EventCase {
  const char* name;
  std::function<void(WorkerBuilder&)> setup;
  std::function<WorkerEvent()> event;
  V expected;
};

TEST(WorkerEvents, EachEventGivesItsInstructionsInOrder) {
  const std::vector<EventCase> cases = {
      {"compute with inputs in memory runs at once", [](WorkerBuilder& w) { w.memory("d", 10); },
       [] { return WorkerEvent{event::ComputeTask{WorkerBuilder::spec("t", {}, {"d"})}}; }, V{"Execute t"}},
      {"compute waiting for a missing input", [](WorkerBuilder&) {},
       [] { return WorkerEvent{event::ComputeTask{WorkerBuilder::spec("t", {}, {"x"})}}; }, V{}},
      {"second compute of a waiting key is stale", [](WorkerBuilder& w) { w.compute("t", {}, {"x"}); },
       [] { return WorkerEvent{event::ComputeTask{WorkerBuilder::spec("t", {}, {})}}; }, V{}},
      {"compute of an executing key is stale", [](WorkerBuilder& w) { w.compute("t"); },
       [] { return WorkerEvent{event::ComputeTask{WorkerBuilder::spec("t")}}; }, V{}},
      {"completion reports first, then wakes dependents",
       [](WorkerBuilder& w) {
         w.compute("a");
         w.compute("b", {}, {"a"});
         (void)w->store_data(K("a"), bytes_value(), 10, w.now);
       },
       [] { return WorkerEvent{event::TaskComplete{K("a"), 10, 1, {}}}; },
       V{"TaskFinished a released=[]", "Execute b"}},
      {"failure reports and frees the slot without planning",
       [](WorkerBuilder& w) {
         w.compute("a");
         w.compute("b");
       },
       [] { return WorkerEvent{event::TaskFailed{K("a"), {1, 2}, "tb"}}; }, V{"TaskErred a", "Execute b"}},
      {"stale completion of an unknown task starts nothing new", [](WorkerBuilder&) {},
       [] { return WorkerEvent{event::TaskComplete{K("gone"), 10, 1, {}}}; }, V{}},
      {"data into memory reports before the woken task runs",
       [](WorkerBuilder& w) { w.compute("t", {}, {"d"}); },
       [] {
         std::vector<event::ReceivedInMemoryItem> items;
         items.push_back({K("d"), bytes_value(), 10});
         return WorkerEvent{event::ReceivedInMemory{std::move(items), K("tcp://w2")}};
       },
       V{"DataReceived [d] from tcp://w2", "Execute t"}},
      {"data onto disk moves waiting tasks to wait on disk, then reports",
       [](WorkerBuilder& w) {
         w.compute("t", {}, {"d"});
         w->receiving_to_disk[K("d")] = 1;
       },
       [] { return WorkerEvent{event::ReceivedToDisk{to_disk({{"d", "/in/d", 10}}), K("tcp://w2")}}; },
       V{"DataReceived [d] from tcp://w2"}},
      {"data onto disk for a key in memory deletes the file and still reports",
       [](WorkerBuilder& w) { w.memory("d", 10); },
       [] { return WorkerEvent{event::ReceivedToDisk{to_disk({{"d", "/in/d", 10}}), K("tcp://w2")}}; },
       V{"DeleteSpillFile /in/d", "DataReceived [d] from tcp://w2"}},
      {"discarded receive files are deleted", [](WorkerBuilder&) {},
       [] { return WorkerEvent{event::DiscardReceivedToDisk{{{K("d"), "/in/d"}}}}; }, V{"DeleteSpillFile /in/d"}},
      {"send data passes through", [](WorkerBuilder&) {},
       [] { return WorkerEvent{event::SendData{{K("a")}, {}, {}, {}, K("tcp://w3"), 4}}; },
       V{"SendDataToWorker tcp://w3"}},
      {"free keys deletes spill files, then starts",
       [](WorkerBuilder& w) {
         w.disk("d", 10, "/spill/d");
         w.compute("busy");
         w.compute("next");
       },
       [] { return WorkerEvent{event::FreeKeys{{K("d"), K("busy")}}}; },
       V{"DeleteSpillFile /spill/d", "Execute next"}},
      {"clear state deletes held files and reports last",
       [](WorkerBuilder& w) {
         w.disk("d", 10, "/spill/d");
         w.memory("m", 10);
       },
       [] { return WorkerEvent{event::ClearState{}}; },
       V{"DeleteSpillFile /spill/d", "StateCleared data=0 spilled=0"}},
      {"cancel of a task finished and spilled keeps its file",
       [](WorkerBuilder& w) {
         w.compute("a");
         w.complete("a");
         w->data.erase(K("a"));
         w->spilled[K("a")] = SpillRecord{"/spill/a", 10};
         w->tasks.at(K("a")).state = S::Disk;
       },
       [] { return WorkerEvent{event::CancelCompute{K("a")}}; }, V{}},
      {"get data streams spilled keys, then sends those in memory",
       [](WorkerBuilder& w) {
         w.memory("m", 10);
         w.disk("d", 10);
       },
       [] { return WorkerEvent{event::GetData{{K("m"), K("d"), K("x")}, K("c1")}}; },
       V{"StreamSpillFileToClient d c1", "SendDataForClients [m] c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerBuilder w(1);
    c.setup(w);
    EXPECT_EQ(describe(w.ev(c.event())), c.expected);
  }
}

TEST(WorkerEvents, FreshStateDefaultsAndPendingClient) {
  WorkerBuilder w(4);
  w.s = std::make_unique<WorkerStateData>(K("tcp://w1"), 4);
  EXPECT_FALSE(w->memory_limit);
  EXPECT_FALSE(w->spill_dir);
  EXPECT_EQ(w->spill_fraction, 0.5);
  EXPECT_EQ(w->spill_target_fraction, 0.4);
  EXPECT_EQ(w->pause_fraction, 0.8);
  EXPECT_EQ(w->resume_fraction, 0.78);
  EXPECT_EQ(w->receive_to_disk_fraction, 0.75);
  EXPECT_TRUE(w.ev(event::GetData{{K("x")}, K("c1")}).empty());
  EXPECT_EQ(w->pending_sends.at(K("x")).size(), 1u);
}

TEST(WorkerEvents, SendDataCarriesItsFieldsUnchanged) {
  WorkerBuilder w(1);
  auto out = w.ev(event::SendData{{K("a"), K("b")}, {K("p")}, {K("g")}, {K("s1"), K("s2")}, K("tcp://w3"), 9});
  ASSERT_EQ(out.size(), 1u);
  auto& send = std::get<instr::SendDataToWorker>(out[0]);
  EXPECT_EQ(send.keys, (std::vector<TaskKey>{K("a"), K("b")}));
  EXPECT_EQ(send.consumer_prefixes, (std::vector<TaskKey>{K("p")}));
  EXPECT_EQ(send.consumer_groups, (std::vector<TaskKey>{K("g")}));
  EXPECT_EQ(send.source_groups, (std::vector<TaskKey>{K("s1"), K("s2")}));
  EXPECT_EQ(send.metrics_epoch, 9u);
  EXPECT_TRUE(w->tasks.empty());
}

TEST(WorkerEvents, CompletionFreesOnlyInputsNoOtherTaskNeeds) {
  WorkerBuilder w(1);
  w.memory("a", 10).memory("b", 10);
  w.compute("t", {}, {"a", "b"}, {"a", "b"});
  w.compute("other", {}, {"a", "x"});
  auto out = w.complete("t");
  EXPECT_EQ(describe(out), (V{"TaskFinished t released=[b]"}));
  EXPECT_TRUE(w->data.contains(K("a")));
  EXPECT_FALSE(w->data.contains(K("b")));
}

TEST(WorkerEvents, ReleasedInputOnDiskIsDeletedAfterTheReport) {
  WorkerBuilder w(1);
  w.memory("b", 10);
  w.compute("t", {}, {"b"}, {"b"});
  w->data.erase(K("b"));
  w->spilled[K("b")] = SpillRecord{"/spill/b", 10};
  EXPECT_EQ(describe(w.complete("t")), (V{"TaskFinished t released=[b]", "DeleteSpillFile /spill/b"}));
}

TEST(WorkerEvents, CancelledExecutionResumesTheNextAssignment) {
  WorkerBuilder w(1);
  w.compute("a");
  EXPECT_TRUE(w.ev(event::CancelCompute{K("a")}).empty());
  EXPECT_EQ(w.state("a"), S::Released);
  EXPECT_TRUE(w->executing.contains(K("a")));
  // The new assignment waits for the old execution to end.
  EXPECT_TRUE(w.compute("a", {3, 0}).empty());
  EXPECT_TRUE(w->tasks.at(K("a")).run_spec.has_value());
  // The old execution's result is dropped and the new one starts.
  (void)w->store_data(K("a"), bytes_value(), 10, w.now);
  auto out = w.ev(event::TaskComplete{K("a"), 10, 1, {}});
  EXPECT_EQ(describe(out), (V{"Execute a"}));
  EXPECT_FALSE(w->data.contains(K("a")));
  EXPECT_EQ(w.state("a"), S::Executing);
  EXPECT_EQ(w->managed_bytes, 0u);
}

// A cancel that crosses the report of the finished task: the report is on its way and the
// scheduler either takes it, counting on this value (and then assigns nothing new for it), or
// frees the key. Dropping the value here would leave the scheduler counting on a value that is
// gone, and the inputs freed with the task would not come back for a second run.
TEST(WorkerEvents, CancelOfAFinishedTaskKeepsItsValueForItsReport) {
  WorkerBuilder w(1);
  w.memory("h", 10);
  w.compute("t", {}, {"h"}, {"h"});
  EXPECT_EQ(describe(w.complete("t", 7)), (V{"TaskFinished t released=[h]"}));
  EXPECT_EQ(describe(w.ev(event::CancelCompute{K("t")})), V{});
  EXPECT_EQ(w.state("t"), S::Memory);
  EXPECT_TRUE(w->data.contains(K("t")));
  // Assigned again before the report was taken: nothing runs, the value stays.
  EXPECT_EQ(describe(w.compute("t", {}, {"h"})), V{});
  EXPECT_EQ(w.state("t"), S::Memory);
  // Or freed once the report was found stale.
  (void)w.ev(event::FreeKeys{{K("t")}});
  EXPECT_FALSE(w->data.contains(K("t")));
  EXPECT_FALSE(w.has_task("t"));
}

TEST(WorkerEvents, StaleFailureWithoutDeferredComputeForgetsTheRecord) {
  WorkerBuilder w(1);
  w.compute("a");
  w.compute("b");
  w.ev(event::CancelCompute{K("a")});
  auto out = w.ev(event::TaskFailed{K("a"), {}, ""});
  EXPECT_EQ(describe(out), (V{"Execute b"}));
  EXPECT_FALSE(w.has_task("a"));
}

TEST(WorkerEvents, ReceivedToDiskWhileFreedDuringReceive) {
  WorkerBuilder w(1);
  w->receiving_to_disk[K("k")] = 2;
  w->freed_while_receiving.insert(K("k"));
  auto out = w.ev(event::ReceivedToDisk{to_disk({{"k", "/in/1", 10}}), K("tcp://w2")});
  EXPECT_EQ(describe(out), (V{"DeleteSpillFile /in/1"}));
  EXPECT_TRUE(w->freed_while_receiving.contains(K("k")));
  // The last landing also drops what the key held.
  w.disk("k", 5, "/spill/k");
  out = w.ev(event::ReceivedToDisk{to_disk({{"k", "/in/2", 10}}), K("tcp://w2")});
  EXPECT_EQ(describe(out), (V{"DeleteSpillFile /in/2", "DeleteSpillFile /spill/k"}));
  EXPECT_FALSE(w->freed_while_receiving.contains(K("k")));
  EXPECT_FALSE(w->receiving_to_disk.contains(K("k")));
}

TEST(WorkerEvents, LandingParkedDuringSpillIsPlacedWhenTheSpillEnds) {
  WorkerBuilder w(1);
  w.spill_dir();
  w.memory("k", 2000);
  w->spilling.insert(K("k"));
  handlers::data::free_key(w.st(), K("k"));
  auto out = w.ev(event::ReceivedToDisk{to_disk({{"k", "/in/k", 30}}), K("tcp://w2")});
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(w->landed_while_freed.contains(K("k")));
  out = w.ev(event::SpillComplete{K("k"), "/spill/7.spill"});
  EXPECT_EQ(describe(out), (V{"DeleteSpillFile /spill/7.spill", "DataReceived [k] from tcp://w2"}));
  EXPECT_FALSE(w->data.contains(K("k")));
  EXPECT_EQ(w->spilled.at(K("k")).path, "/in/k");
  EXPECT_EQ(w->current_spilled_bytes, 30u);
  EXPECT_EQ(w->managed_bytes, 0u);
}

TEST(WorkerEvents, ClearStateKeepsInFlightSpillUntilItEnds) {
  WorkerBuilder w(1);
  w.spill_dir();
  w.compute("a");
  w.complete("a");
  w->spilling.insert(K("a"));
  w->next_dispatch_id = 17;
  w->paused = true;
  auto out = w.ev(event::ClearState{});
  EXPECT_EQ(describe(out), (V{"StateCleared data=1 spilled=0"}));
  EXPECT_TRUE(w->tasks.empty());
  EXPECT_FALSE(w->paused);
  EXPECT_EQ(w->next_dispatch_id, 17u);
  out = w.ev(event::SpillComplete{K("a"), "/spill/1.spill"});
  EXPECT_EQ(describe(out), (V{"DeleteSpillFile /spill/1.spill"}));
  EXPECT_TRUE(w->data.empty());
  EXPECT_EQ(w->managed_bytes, 0u);
}

TEST(WorkerEvents, SpillCompleteSendsReadyDependentsBackToWaitOnDisk) {
  WorkerBuilder w(1);
  w.spill_dir();
  w.compute("busy");
  w.memory("d", 2000);
  w.compute("t", {}, {"d"});
  w.compute("w", {}, {"d", "x"});
  w->spilling.insert(K("d"));
  // The planner at once asks for the value back for the task that is next to run.
  auto out = w.ev(event::SpillComplete{K("d"), "/spill/1.spill"});
  EXPECT_EQ(describe(out), (V{"UnspillFromDisk d"}));
  EXPECT_EQ(w.state("t"), S::WaitingOnDisk);
  EXPECT_TRUE(w->tasks.at(K("t")).deps_on_disk.contains(K("d")));
  EXPECT_TRUE(w->tasks.at(K("w")).deps_on_disk.contains(K("d")));
  EXPECT_EQ(w->managed_bytes, 0u);
  EXPECT_EQ(w->current_spilled_bytes, 2000u);
  EXPECT_EQ(w->data_sizes.at(K("d")), 2000);
  // Reading it back wakes the task, deletes the file and lets it run when a slot frees.
  out = w.ev(event::UnspillComplete{K("d"), bytes_value()});
  EXPECT_EQ(describe(out), (V{"DeleteSpillFile /spill/1.spill"}));
  EXPECT_EQ(w.state("t"), S::Ready);
  EXPECT_EQ(w->managed_bytes, 2000u);
}

TEST(WorkerEvents, UnspillOfARestoredKeyKeepsTheFreshValue) {
  WorkerBuilder w(1);
  w.spill_dir();
  w.disk("k", 50, "/spill/k");
  w->unspilling.insert(K("k"));
  auto superseded = w->store_data(K("k"), bytes_value(3), 40, w.now);
  EXPECT_EQ(superseded, std::optional<std::string>("/spill/k"));
  EXPECT_TRUE(w->restored_while_unspilling.contains(K("k")));
  auto out = w.ev(event::UnspillComplete{K("k"), bytes_value(9)});
  EXPECT_TRUE(out.empty());  // the superseded file was handed back at the store
  auto& v = std::get<DataValue::Bytes>(w->data.at(K("k")).v);
  EXPECT_EQ(v.bytes.size(), 3u);
  EXPECT_EQ(w->managed_bytes, 40u);
  EXPECT_EQ(w->current_spilled_bytes, 0u);
}

TEST(WorkerEvents, StaleUnspillFailureOfAFreedKeyDeletesItsFile) {
  WorkerBuilder w(1);
  w.spill_dir();
  w.disk("k", 50, "/spill/k");
  w->unspilling.insert(K("k"));
  handlers::data::free_key(w.st(), K("k"));
  auto out = w.ev(event::UnspillFailed{K("k"), "boom"});
  EXPECT_EQ(describe(out), (V{"DeleteSpillFile /spill/k"}));
  EXPECT_TRUE(w->spilled.empty());
  EXPECT_EQ(w->current_spilled_bytes, 0u);
}

// A failed write loses nothing: however often it fails, the value stays in memory and is not
// reported missing (that would have it computed again only to fail the same way).
TEST(WorkerEvents, SpillFailureLeavesTheValueInMemory) {
  WorkerBuilder w(1);
  w.spill_dir();
  w.memory("k", 2000);
  w.compute("t", {}, {"k", "x"});
  for (uint32_t i = 0; i < 2 * kMaxSpillIoFailures; ++i) {
    w->spilling.insert(K("k"));
    EXPECT_TRUE(w.ev(event::SpillFailed{K("k"), "disk full"}).empty());
    EXPECT_TRUE(w->data.contains(K("k")));
  }
  EXPECT_EQ(w->managed_bytes, 2000u);
  EXPECT_FALSE(w->tasks.at(K("t")).missing_deps.contains(K("k")));
}

// A disk that keeps refusing writes is tried again only after a delay that doubles from 1 s to
// 30 s; writes that were in flight together lengthen it once; a write that succeeds ends it.
// The values stay in memory throughout.
TEST(WorkerEvents, FailedSpillsBackOffWithAGrowingDelay) {
  constexpr uint64_t kSec = 1'000'000'000;
  WorkerBuilder w(1);
  w.spill_dir().limit(10'000);
  w.now.steady_ns = 50 * kSec;
  w.memory("a", 3000).memory("b", 3000);
  auto plan = [&] {
    w->now_ = w.now;
    return describe(handlers::spill::maybe_do_io(w.st()));
  };
  const std::vector<uint64_t> delays = {1, 2, 4, 8, 16, 30, 30};
  for (size_t round = 0; round < delays.size(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(plan(), (V{"SpillToDisk a", "SpillToDisk b"}));
    EXPECT_EQ(describe(w.ev(event::SpillFailed{K("a"), "No space left on device (os error 28)"})), V{});
    EXPECT_EQ(describe(w.ev(event::SpillFailed{K("b"), "No space left on device (os error 28)"})), V{});
    EXPECT_EQ(w->spill_failures, round + 1);
    EXPECT_EQ(w->spill_error, "No space left on device (os error 28)");
    // Nothing is tried until the delay has passed: the heartbeat's wake-ups find nothing to do.
    w.now.steady_ns += delays[round] * kSec - 1;
    EXPECT_EQ(plan(), V{});
    w.now.steady_ns += 1;
  }
  EXPECT_TRUE(w->data.contains(K("a")));
  EXPECT_TRUE(w->data.contains(K("b")));
  EXPECT_EQ(w->managed_bytes, 6000u);

  // Space is back: one write that succeeds ends the back-off and the next failure starts over.
  ASSERT_EQ(plan(), (V{"SpillToDisk a", "SpillToDisk b"}));
  (void)w.ev(event::SpillComplete{K("a"), "/spill/1.spill"});
  EXPECT_EQ(w->spill_failures, 0u);
  EXPECT_EQ(w->spill_error, "");
  (void)w.ev(event::SpillFailed{K("b"), "No space left on device (os error 28)"});
  EXPECT_EQ(w->spill_failures, 1u);
  EXPECT_EQ(w->spill_retry_at_ns, w.now.steady_ns + kSec);
}

// A disk that keeps refusing writes for a minute is one error line, not one every few seconds;
// the next episode, after a write that succeeded, has its own.
TEST(WorkerEvents, OneSpillFailureLineAnEpisode) {
  constexpr uint64_t kSec = 1'000'000'000;
  WorkerBuilder w(1);
  w.spill_dir().limit(10'000);
  w.memory("a", 6000);
  velmor_core::scheduler::testing::LogCapture logs("error");
  auto fail_at = [&](uint64_t t) {
    w.now.steady_ns = w.now.span_ns = t * kSec;
    w->now_ = w.now;
    w->spilling.insert(K("a"));
    (void)w.ev(event::SpillFailed{K("a"), "No space left on device (os error 28)"});
  };
  for (uint64_t t = 10; t <= 70; t += 15) fail_at(t);
  EXPECT_EQ(logs.count("Spill failed: No space left on device"), 1u);
  w->spilling.insert(K("a"));
  (void)w.ev(event::SpillComplete{K("a"), "/spill/a"});
  w.memory("b", 6000);
  w->spilling.insert(K("b"));
  (void)w.ev(event::SpillFailed{K("b"), "No space left on device (os error 28)"});
  EXPECT_EQ(logs.count("Spill failed: No space left on device"), 2u);
}

// A paused worker runs one task at a time while no write is in flight: with spills backing off
// its ready task starts, where an immediate retry of the failed write would hold it for ever.
TEST(WorkerEvents, PausedWorkerRunsItsTaskWhileSpillsBackOff) {
  WorkerBuilder w(2);
  w.spill_dir().limit(10'000);
  w.now.steady_ns = 7'000'000'000;
  w.memory("a", 9000);
  ASSERT_TRUE(w->paused);
  w->now_ = w.now;
  ASSERT_EQ(describe(handlers::spill::maybe_do_io(w.st())), V{"SpillToDisk a"});
  EXPECT_EQ(describe(w.compute("t")), V{});
  EXPECT_FALSE(w->spill_stuck());
  EXPECT_EQ(describe(w.ev(event::SpillFailed{K("a"), "File too large (os error 27)"})), V{"Execute t"});
  EXPECT_TRUE(w->spill_stuck());
  EXPECT_TRUE(w->data.contains(K("a")));
}

// While the disk refuses writes, the one task at a time of a paused worker never starts at or
// past the memory limit (managed or process memory): the rest waits, and starts once a write
// succeeds and memory falls. A worker whose disk works keeps its one task at a time.
TEST(WorkerEvents, PausedWorkerWithAFullDiskStartsNothingAtItsLimit) {
  constexpr uint64_t kSec = 1'000'000'000;
  WorkerBuilder w(2);
  w.spill_dir().limit(10'000);
  w.now.steady_ns = 7 * kSec;
  w.memory("a", 9000);
  w->now_ = w.now;
  ASSERT_EQ(describe(handlers::spill::maybe_do_io(w.st())), V{"SpillToDisk a"});
  (void)w.compute("t");
  (void)w.compute("u");
  ASSERT_EQ(describe(w.ev(event::SpillFailed{K("a"), "No space left on device (os error 28)"})), V{"Execute t"});
  // Its result takes the worker to its limit: nothing more starts.
  EXPECT_EQ(describe(w.complete("t", 1000)), (V{"TaskFinished t released=[]"}));
  EXPECT_EQ(describe(w->maybe_start_executing(w.now)), V{});
  // Process memory counts as well, with what results added since it was sampled.
  (void)w->remove_data(K("t"));
  w->process_memory = 9500;
  w->managed_at_memory_sample = 8000;
  EXPECT_EQ(describe(w->maybe_start_executing(w.now)), V{});
  w->process_memory = 0;
  w->managed_at_memory_sample = 0;
  w.memory("t", 1000);
  EXPECT_EQ(w->managed_bytes, 10'000u);
  // The disk takes writes again: the value goes, memory falls and the waiting task starts.
  w.now.steady_ns += 30 * kSec;
  w->now_ = w.now;
  ASSERT_EQ(describe(handlers::spill::maybe_do_io(w.st())), (V{"SpillToDisk a"}));
  EXPECT_EQ(describe(w.ev(event::SpillComplete{K("a"), "/spill/a"})), V{"Execute u"});
  EXPECT_TRUE(w->spilled.contains(K("a")));

  // The same limit with a disk that works: the paused worker's one task starts.
  WorkerBuilder ok(2);
  ok.limit(10'000);
  ok.memory("a", 10'000);
  ASSERT_TRUE(ok->paused);
  EXPECT_EQ(describe(ok.compute("t")), V{"Execute t"});
}

TEST(WorkerEvents, ReadBackThatKeepsFailingGivesTheValueUp) {
  WorkerBuilder w(1);
  w.spill_dir();
  w.disk("d", 50, "/spill/d");
  w.compute("t", {}, {"d"});
  EXPECT_EQ(w.state("t"), S::WaitingOnDisk);
  Instructions out;
  for (uint32_t i = 0; i < kMaxSpillIoFailures; ++i) {
    // The planner retries the read-back until the limit.
    ASSERT_TRUE(w->unspilling.contains(K("d")));
    out = w.ev(event::UnspillFailed{K("d"), "bad header"});
  }
  EXPECT_EQ(describe(out), (V{"DeleteSpillFile /spill/d", "TransferFailed [d]"}));
  EXPECT_FALSE(w->spilled.contains(K("d")));
  EXPECT_EQ(w->current_spilled_bytes, 0u);
  EXPECT_EQ(w.state("t"), S::Waiting);
  EXPECT_TRUE(w->waiting.contains(K("t")));
  // A fresh copy from a peer wakes the task.
  std::vector<event::ReceivedInMemoryItem> items;
  items.push_back({K("d"), bytes_value(), 50});
  out = w.ev(event::ReceivedInMemory{std::move(items), K("tcp://w2")});
  EXPECT_EQ(describe(out), (V{"DataReceived [d] from tcp://w2", "Execute t"}));
}

}  // namespace worker_handlers_test
}  // namespace velmor_core::worker
