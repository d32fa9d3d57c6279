/*
 * Drives the scheduler's transitions call, which applies a batch of recommended moves and returns
 * messages for clients and workers. The tests cover the order of moves, the moves that follow from
 * them, the repair scan that orders missing input copies, the merging of SendData messages, and
 * validation. Helpers turn events and messages into short strings, so a whole outcome is compared
 * at once. Near the end a small simulated cluster feeds worker messages back into the state until
 * no task can run. Counters, clock, settings and the validation switch are shared by the whole
 * process, so tests compare differences, set starting values or put settings back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_recommend_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;
namespace counters = velmor_core::metric_counters;

namespace {

// Records the wish on both sides, in the task's who_wants and the client's wants_what, so that the
// two agree. The client is added on first use, but the task must already exist.
void wants(Builder& b, std::string_view key, std::string_view client = "c") {
  if (!b.s->clients.contains(W(client))) b.s->add_client(W(client));
  b.s->task(key)->who_wants.insert(W(client));
  b.s->clients.at(W(client)).wants_what.insert(K(key));
}

// "key:From->To" of the Transition events pushed since `from`.
std::vector<std::string> transitions_since(const SchedulerState& s, uint64_t total_before) {
  std::vector<std::string> v;
  // The new events are the last ones in the log: with a total of 10 before and 14 now, the loop
  // starts 4 from the end. All of them must still be held, because the subtraction from len() is
  // unsigned.
  const uint64_t fresh = s.events.events_total() - total_before;
  for (size_t i = s.events.len() - fresh; i < s.events.len(); ++i) {
    if (auto* t = std::get_if<event::Transition>(&s.events.at(i).kind)) {
      v.push_back(t->key.str() + ":" + std::string(to_text(t->from)) + "->" + std::string(to_text(t->to)));
    }
  }
  return v;
}

// Leaves the consumer and source names empty, so a merge has to fill them in from the keys.
to_worker::SendData send(std::vector<std::string> keys, std::string_view to, uint64_t epoch = 0) {
  to_worker::SendData m;
  for (auto& k : keys) m.keys.push_back(K(k));
  m.to_worker = W(to);
  m.metrics_epoch = epoch;
  return m;
}

// "SendData(to#epoch:n keys)" or the message's name, per message.
std::vector<std::string> shape(const std::vector<WorkerMessage>& list) {
  std::vector<std::string> v;
  for (const auto& m : list) {
    if (auto* sd = std::get_if<to_worker::SendData>(&m)) {
      v.push_back("SendData(" + sd->to_worker.str() + "#" + std::to_string(sd->metrics_epoch) + ":" +
                  std::to_string(sd->keys.size()) + ")");
    } else {
      v.push_back(std::string(m.name()));
    }
  }
  return v;
}

std::vector<std::string> numbered(std::string_view prefix, size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back(std::string(prefix) + "-" + std::to_string(i));
  return v;
}

}  // namespace

// ---- passes ----------------------------------------------------------------------------------

TEST(SchedRecommend, AppliesInPriorityOrderWithUnprioritisedAndUnknownKeysLast) {
  Builder b;
  b.task("a", {}, Priority{5, 0});
  b.task("b", {}, Priority{1, 7});
  b.task("c");
  b.task("d", {}, Priority{1, 2});
  for (auto k : {"a", "b", "c", "d"}) wants(b, k);
  const uint64_t before = b.s->events.events_total();
  // Without workers every task waits in Waiting (or NoWorker), so only the first pass moves.
  b.s->transitions({{K("a"), S::Waiting}, {K("b"), S::Waiting}, {K("c"), S::Waiting},
                    {K("d"), S::Waiting}, {K("ghost"), S::Waiting}});
  auto moves = transitions_since(*b.s, before);
  // Stops the test here if fewer than four moves were logged, since the next check reads begin() +
  // 4.
  ASSERT_GE(moves.size(), 4u);
  // Priorities compare by their first number and then by the second, so d (1, 2) goes before b (1,
  // 7), and both before a (5, 0). Only the first four moves are compared, as later passes may log
  // more.
  EXPECT_EQ(std::vector<std::string>(moves.begin(), moves.begin() + 4),
            (std::vector<std::string>{"d:Released->Waiting", "b:Released->Waiting", "a:Released->Waiting",
                                      "c:Released->Waiting"}));
  EXPECT_EQ(b.s->task("ghost"), nullptr);
}

TEST(SchedRecommend, MovesFollowRecommendationsUntilNoneAreLeft) {
  Builder b;
  b.worker("w", 4);
  // y needs x: recommending y Waiting recommends x Waiting, which runs; x's result makes y run.
  b.task("x", {}, Priority{0, 0});
  b.task("y", {"x"}, Priority{0, 1});
  wants(b, "y");
  auto& tt = counters::scheduler.transition_total;
  const uint64_t count0 = tt.count.load();
  auto [cm, wm] = b.s->transitions({{K("y"), S::Waiting}});
  EXPECT_EQ(b.s->task("x")->state, S::Processing);
  // y -> Waiting, x -> Waiting, x -> Processing; placing x also assigns y ahead of its input.
  EXPECT_EQ(tt.count.load() - count0, 3u);
  // y is already Processing although the counter shows three moves, so this early assignment is
  // not counted as a move of its own. Both tasks go to w, which is why two ComputeTask messages
  // and no SendData are expected.
  EXPECT_EQ(b.s->task("y")->state, S::Processing);
  ASSERT_TRUE(wm.contains(W("w")));
  EXPECT_EQ(shape(wm.at(W("w"))), (std::vector<std::string>{"ComputeTask", "ComputeTask"}));
}

TEST(SchedRecommend, EmptyRecommendationsStillPublishProgressAndRepair) {
  Builder b;
  b.worker("a");
  b.worker("b");
  b.task("k");
  b.task("t", {"k"});
  b.in_memory("k", 10, {"a"});
  b.s->task("k")->dependents.insert(K("t"));
  b.s->task("k")->waiters.insert(K("t"));
  b.processing("t", "b");
  // Cleared so that any stamp made by the empty call would show up below.
  b.s->last_active->at.reset();
  auto& tt = counters::scheduler.transition_total;
  const uint64_t count0 = tt.count.load();
  const uint64_t ns0 = tt.total_ns.load();
  b.s->placed_since_publish = true;
  b.s->transfer_rescan = true;
  // With first_ns at 0 the next publication counts as the first one and sets both times to the
  // same moment.
  progress_clock().first_ns.store(0);
  progress_clock().last_ns.store(0);

  auto [cm, wm] = b.s->transitions({});
  EXPECT_FALSE(b.s->last_active->at.has_value());
  EXPECT_EQ(tt.count.load(), count0);
  EXPECT_EQ(tt.total_ns.load(), ns0);
  EXPECT_FALSE(b.s->placed_since_publish);
  const uint64_t first = progress_clock().first_ns.load();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(progress_clock().last_ns.load(), first);
  ASSERT_TRUE(wm.contains(W("a")));
  // t runs on b while its input k lies only on a, so the scan tells a to send one key to b.
  EXPECT_EQ(shape(wm.at(W("a"))), std::vector<std::string>{"SendData(b#0:1)"});
  // The one input has a live holder and its copy is now ordered, so no further scan is needed.
  EXPECT_FALSE(b.s->transfer_rescan);

  // The next publication moves the last time only.
  b.s->placed_since_publish = true;
  b.s->transitions({});
  EXPECT_EQ(progress_clock().first_ns.load(), first);
  EXPECT_GE(progress_clock().last_ns.load(), first);
  // Nothing to publish: the clock stays.
  progress_clock().last_ns.store(1);
  b.s->transitions({});
  EXPECT_EQ(progress_clock().last_ns.load(), 1u);
}

TEST(SchedRecommend, NonEmptyRecommendationsStampActivityAndCountMoves) {
  Builder b;
  b.task("x");
  b.s->last_active->at.reset();
  auto& tt = counters::scheduler.transition_total;
  const uint64_t count0 = tt.count.load();
  // A key that names no task is sorted last, ignored by the move and still counted.
  b.s->transitions({{K("ghost"), S::Waiting}});
  EXPECT_TRUE(b.s->last_active->at.has_value());
  EXPECT_EQ(tt.count.load() - count0, 1u);
}

// ---- transfer repair --------------------------------------------------------------------------

TEST(SchedRecommend, RepairOrdersEachMissingCopyOnceAndKeepsScanningWhileInputsLackHolders) {
  // sends_from_a lists the messages expected for worker a, the only worker that is told to send in
  // these cases. rescan_after tells whether the flag must stay set so that a later call scans
  // again.
  struct Case {
    const char* name;
    std::function<void(Builder&)> setup;
    std::vector<std::string> sends_from_a;
    bool rescan_after;
  };
  auto base = [](Builder& b) {
    b.worker("a");
    b.worker("b", 4);
    b.task("k");
    b.in_memory("k", 10, {"a"});
  };
  auto consumer = [](Builder& b, std::string_view key, std::vector<std::string_view> deps, std::string_view on) {
    b.task(key, deps);
    for (auto d : deps) {
      // An input that the state does not know gets no waiter but stays among the task's
      // dependencies, which is how a case can name a ghost input.
      if (TaskState* dt = b.s->task(d)) dt->waiters.insert(K(key));
    }
    b.processing(key, on);
  };
  // The flag stays set while some input can neither be copied now nor turn up locally: it is
  // unknown, its only holder is not a worker of the state, or it is still running on another
  // worker. An input running on the consumer's own worker needs no copy, so that case clears the
  // flag. Two consumers of k on b share one copy, and a ghost input does not hold back the order
  // for k.
  std::vector<Case> cases = {
      {"one missing copy", [&](Builder& b) { base(b); consumer(b, "t", {"k"}, "b"); }, {"SendData(b#0:1)"}, false},
      {"two consumers of one key on one worker",
       [&](Builder& b) {
         base(b);
         consumer(b, "t", {"k"}, "b");
         consumer(b, "u", {"k"}, "b");
       },
       {"SendData(b#0:1)"}, false},
      {"destination already holds it",
       [&](Builder& b) {
         base(b);
         b.s->task("k")->who_has.insert(W("b"));
         b.s->worker("b")->has_what.insert(K("k"));
         consumer(b, "t", {"k"}, "b");
       },
       {}, false},
      {"input missing from the state",
       [&](Builder& b) {
         base(b);
         consumer(b, "t", {"k", "ghost"}, "b");
       },
       {"SendData(b#0:1)"}, true},
      {"only holder is gone",
       [&](Builder& b) {
         b.worker("a");
         b.worker("b", 4);
         b.task("k");
         b.in_memory("k", 10, {"gone"});
         consumer(b, "t", {"k"}, "b");
       },
       {}, true},
      {"input running on the same worker",
       [&](Builder& b) {
         b.worker("a");
         b.worker("b", 4);
         b.task("k");
         b.processing("k", "b");
         consumer(b, "t", {"k"}, "b");
       },
       {}, false},
      {"input running elsewhere",
       [&](Builder& b) {
         b.worker("a");
         b.worker("b", 4);
         b.task("k");
         b.processing("k", "a");
         consumer(b, "t", {"k"}, "b");
       },
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.setup(b);
    b.s->transfer_rescan = true;
    auto [cm, wm] = b.s->transitions({});
    std::vector<std::string> got;
    // No entry for a means that nothing was ordered from it, which leaves got empty.
    if (wm.contains(W("a"))) got = shape(wm.at(W("a")));
    EXPECT_EQ(got, c.sends_from_a);
    EXPECT_EQ(b.s->transfer_rescan, c.rescan_after);
    if (!c.sends_from_a.empty()) {
      // An ordered copy must also leave a record under its key and destination, the pair under
      // which a merge looks up a transfer's size.
      ASSERT_TRUE(b.s->pending_transfers.contains(KeyPair{K("k"), W("b")}));
    }
  }
}

TEST(SchedRecommend, RepairScanWaitsForItsFlag) {
  Builder b;
  b.worker("a");
  b.worker("b");
  b.task("k");
  b.in_memory("k", 10, {"a"});
  b.task("t", {"k"});
  b.processing("t", "b");
  // This is the same gap as in the first repair case, k on a and t on b, but nobody set
  // transfer_rescan, so no copy is ordered.
  auto [cm, wm] = b.s->transitions({});
  EXPECT_TRUE(wm.empty());
}

// ---- SendData merging -------------------------------------------------------------------------

TEST(SchedSendDataMerge, Table) {
  SchedulerState s(quiet_settings());
  struct Case {
    const char* name;
    std::vector<WorkerMessage> in;
    SendDataCaps caps;
    std::vector<std::string> out;
  };
  auto big = [](std::string_view p) { return WorkerMessage(send(numbered(p, 10'000), "b")); };
  std::vector<Case> cases;
  // A message with nothing to join is not cut, even when it is above the default limit of 4096
  // keys.
  cases.push_back({"10,000 keys alone pass unchanged", {big("x")}, {}, {"SendData(b#0:10000)"}});
  {
    std::vector<WorkerMessage> in;
    in.push_back(big("x"));
    in.push_back(big("y"));
    // Together they hold 20,000 keys, which is 4 * 4096 = 16,384 and a rest of 3,616. The state
    // knows none of these keys, so they count as 0 bytes and only the key limit cuts.
    cases.push_back({"two lists of 10,000 keys",
                     std::move(in),
                     {},
                     {"SendData(b#0:4096)", "SendData(b#0:4096)", "SendData(b#0:4096)", "SendData(b#0:4096)",
                      "SendData(b#0:3616)"}});
  }
  {
    std::vector<WorkerMessage> in;
    in.push_back(WorkerMessage(send({"p"}, "b")));
    in.push_back(WorkerMessage(send({"q"}, "c")));
    in.push_back(WorkerMessage(send({"r"}, "b")));
    in.push_back(WorkerMessage(send({"s"}, "b")));
    // Only neighbours with the same destination are joined. The message to c ends the first run,
    // so p stays apart from r and s.
    cases.push_back({"interleaved destinations", std::move(in), {}, {"SendData(b#0:1)", "SendData(c#0:1)", "SendData(b#0:2)"}});
  }
  {
    std::vector<WorkerMessage> in;
    in.push_back(WorkerMessage(send({"p"}, "b")));
    in.push_back(WorkerMessage(to_worker::FreeKeys{{K("z")}}));
    in.push_back(WorkerMessage(send({"q"}, "b")));
    // Joining p and q would move one of them past the FreeKeys, so any other message ends the run.
    cases.push_back({"a FreeKeys between", std::move(in), {}, {"SendData(b#0:1)", "FreeKeys", "SendData(b#0:1)"}});
  }
  {
    std::vector<WorkerMessage> in;
    in.push_back(WorkerMessage(send({"p"}, "b", 1)));
    in.push_back(WorkerMessage(send({"q"}, "b", 2)));
    in.push_back(WorkerMessage(send({"r"}, "b", 2)));
    // The epoch must match as well as the destination: p has epoch 1 and stands alone, while q and
    // r share epoch 2.
    cases.push_back({"epoch change", std::move(in), {}, {"SendData(b#1:1)", "SendData(b#2:2)"}});
  }
  {
    std::vector<WorkerMessage> in;
    in.push_back(WorkerMessage(send({"p", "q", "r"}, "b")));
    in.push_back(WorkerMessage(send({"s", "t"}, "b")));
    // The five keys are cut afresh into 2, 2 and 1, so the borders of the given messages are not
    // kept. Cutting each message by itself would give 2, 1 and 2.
    cases.push_back({"key cap of two", std::move(in), SendDataCaps{2, 1'048'576},
                     {"SendData(b#0:2)", "SendData(b#0:2)", "SendData(b#0:1)"}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    merge_send_data(s, c.in, c.caps);
    EXPECT_EQ(shape(c.in), c.out);
  }
}

TEST(SchedSendDataMerge, ByteBudgetCountsPendingTransferElseTaskSize) {
  Builder b;
  b.worker("a");
  b.worker("b");
  // Sizes: p from its pending transfer (60, task says 5), q and r from the task (60 each),
  // n negative (counts 0), u unknown (0).
  for (auto k : {"p", "q", "r", "n"}) b.task(k);
  b.s->task("p")->nbytes = 5;
  PendingTransfer rec;
  rec.nbytes = 60;
  b.s->pending_transfers.emplace(KeyPair{K("p"), W("b")}, rec);
  b.s->task("q")->nbytes = 60;
  b.s->task("r")->nbytes = 60;
  b.s->task("n")->nbytes = -1000;
  std::vector<WorkerMessage> list;
  for (auto k : {"p", "q", "r", "n", "u"}) list.push_back(WorkerMessage(send({k}, "b")));
  // With a budget of 100, p and q would need 60 + 60 = 120, and so would q and r, so p and q each
  // go alone. r then takes in n and u, which add nothing. Had p counted with its task size of 5,
  // it would have fitted with q at 65.
  merge_send_data(*b.s, list, SendDataCaps{4096, 100});
  ASSERT_EQ(shape(list), (std::vector<std::string>{"SendData(b#0:1)", "SendData(b#0:1)", "SendData(b#0:3)"}));
  EXPECT_EQ(std::get<to_worker::SendData>(list[2]).keys, (std::vector<TaskKey>{K("r"), K("n"), K("u")}));

  // A key larger than the budget travels alone.
  b.s->task("q")->nbytes = 500;
  std::vector<WorkerMessage> two;
  for (auto k : {"q", "n"}) two.push_back(WorkerMessage(send({k}, "b")));
  // n adds 0 bytes but still may not join q, because the total of 500 is over the budget of 100 in
  // any case.
  merge_send_data(*b.s, two, SendDataCaps{4096, 100});
  EXPECT_EQ(shape(two), (std::vector<std::string>{"SendData(b#0:1)", "SendData(b#0:1)"}));
}

TEST(SchedSendDataMerge, KeepsGivenNamesAndFillsMissingOnes) {
  SchedulerState s(quiet_settings());
  std::vector<WorkerMessage> list;
  auto first = send({"('inc-1a', 0)", "sum-2b"}, "b");
  first.consumer_prefixes = {K("mul")};
  first.consumer_groups = {K("g1")};
  first.source_groups = {K("s1"), K("s2")};
  list.push_back(WorkerMessage(std::move(first)));
  list.push_back(WorkerMessage(send({"x-3c"}, "b")));
  merge_send_data(s, list, {});
  ASSERT_EQ(list.size(), 1u);
  const auto& m = std::get<to_worker::SendData>(list[0]);
  EXPECT_EQ(m.keys, (std::vector<TaskKey>{K("('inc-1a', 0)"), K("sum-2b"), K("x-3c")}));
  // The name lists go by position, one name per key. mul stays with the first key, and the missing
  // second and third names come from the prefixes of sum-2b and x-3c. Without the filling, the
  // names of a later message would slip to the wrong keys.
  EXPECT_EQ(m.consumer_prefixes, (std::vector<TaskKey>{K("mul"), K("sum"), K("x")}));
  EXPECT_EQ(m.consumer_groups,
            (std::vector<TaskKey>{K("g1"), unassigned_group_name("sum"), unassigned_group_name("x")}));
  EXPECT_EQ(m.source_groups, (std::vector<TaskKey>{K("s1"), K("s2"), unassigned_group_name("x")}));
}

TEST(SchedSendDataMerge, TransitionsMergeEachWorkersOrders) {
  Builder b;
  b.worker("a");
  b.worker("b", 4);
  for (auto k : {"k1", "k2"}) {
    b.task(k);
    b.in_memory(k, 10, {"a"});
  }
  b.task("t", {"k1", "k2"});
  b.s->task("k1")->waiters.insert(K("t"));
  b.s->task("k2")->waiters.insert(K("t"));
  b.processing("t", "b");
  b.s->transfer_rescan = true;
  auto [cm, wm] = b.s->transitions({});
  ASSERT_TRUE(wm.contains(W("a")));
  // Both inputs lie on a and are needed on b, and at 10 bytes each they stay far below the limits,
  // so they leave in one message.
  EXPECT_EQ(shape(wm.at(W("a"))), std::vector<std::string>{"SendData(b#0:2)"});
}

TEST(SchedSendDataMerge, CapsFromTheEnvironment) {
  namespace st = velmor_base::settings;
  struct Case {
    const char* keys;
    const char* bytes;
    uint64_t max_keys;
    int64_t max_bytes;
  };
  // A null pointer means that the variable is unset. Zero, negative numbers, a bare sign, empty
  // text, trailing letters and values too large for 64 bits all give the default, while a leading
  // plus is accepted, so "+12" reads as 12.
  const Case cases[] = {
      {nullptr, nullptr, 4096, 1'048'576}, {"0", "-5", 4096, 1'048'576}, {"-1", "0", 4096, 1'048'576},
      {"+", "-", 4096, 1'048'576},          {"", "", 4096, 1'048'576},    {"12x", "1e3", 4096, 1'048'576},
      {"99999999999999999999", "99999999999999999999", 4096, 1'048'576},
      {"+12", "+100", 12, 100},             {"7", "100", 7, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys ? c.keys : "unset") + " / " + (c.bytes ? c.bytes : "unset"));
    if (c.keys) {
      st::set("VELMOR_SENDDATA_MAX_KEYS", c.keys);
    } else {
      st::unset("VELMOR_SENDDATA_MAX_KEYS");
    }
    if (c.bytes) {
      st::set("VELMOR_SENDDATA_MAX_BYTES", c.bytes);
    } else {
      st::unset("VELMOR_SENDDATA_MAX_BYTES");
    }
    // read_senddata_caps reads the settings on every call, so each row takes effect without a
    // reset.
    const SendDataCaps caps = read_senddata_caps();
    EXPECT_EQ(caps.max_keys, c.max_keys);
    EXPECT_EQ(caps.max_bytes, c.max_bytes);
  }
  // Unset again so that later tests see the defaults.
  st::unset("VELMOR_SENDDATA_MAX_KEYS");
  st::unset("VELMOR_SENDDATA_MAX_BYTES");
}

// The caps the loop uses are read once per process; with a 100-byte budget three 60-byte
// keys ordered to one destination each travel alone.
TEST(SchedSendDataMerge, LoopUsesTheProcessCaps) {
  namespace st = velmor_base::settings;
  st::set("VELMOR_SENDDATA_MAX_BYTES", "100");
  // Must come after the new value is set, because the reset is what lets the kept limits be read
  // again.
  st::reset_for_tests();
  Builder b;
  b.worker("a");
  b.worker("b", 4);
  std::vector<std::string_view> ks = {"k1", "k2", "k3"};
  for (auto k : ks) {
    b.task(k);
    b.in_memory(k, 60, {"a"});
  }
  b.task("t", ks);
  for (auto k : ks) b.s->task(k)->waiters.insert(K("t"));
  b.processing("t", "b");
  b.s->transfer_rescan = true;
  auto [cm, wm] = b.s->transitions({});
  // Restored before the first assertion, since a failing ASSERT_TRUE leaves the test at once and
  // the budget of 100 would stay in force for later tests.
  st::unset("VELMOR_SENDDATA_MAX_BYTES");
  st::reset_for_tests();
  ASSERT_TRUE(wm.contains(W("a")));
  EXPECT_EQ(shape(wm.at(W("a"))),
            (std::vector<std::string>{"SendData(b#0:1)", "SendData(b#0:1)", "SendData(b#0:1)"}));
  EXPECT_EQ(senddata_batch_caps().max_bytes, 1'048'576);
}

// ---- validation ------------------------------------------------------------------------------

namespace {

// Holds validation on for a scope, and turns it off even when an assertion leaves the test early.
// The destructor sets it to off and not to the earlier value, so two of these must not be nested.
struct ValidationOn {
  ValidationOn() { set_validation_enabled(true); }
  ~ValidationOn() { set_validation_enabled(false); }
};

// Workers that run what they are told once its inputs are local, copy values as ordered and
// report back, all through the state's own operations.
struct MiniCluster {
  Builder b;
  std::map<std::string, std::set<std::string>> store;  // worker -> keys held
  std::vector<std::pair<std::string, TaskKey>> pending;  // (worker, task) assigned, not yet run
  std::map<std::string, int> in_memory;                  // client notifications per key

  // Acts on the messages as clients and workers would. A SendData is answered at once through
  // handle_data_received, and the messages that come back are taken by recursion before the rest
  // of the list. ComputeTask is only noted in pending, and step runs it later.
  void take(StepMessages out) {
    for (auto& [c, list] : out.first) {
      for (auto& m : list) {
        if (auto* k = std::get_if<to_client::KeyInMemory>(&m)) in_memory[k->key.str()] += 1;
      }
    }
    for (auto& [w, list] : out.second) {
      for (auto& m : list) {
        if (auto* c = std::get_if<to_worker::ComputeTask>(&m)) pending.emplace_back(w.str(), c->key);
        if (auto* f = std::get_if<to_worker::FreeKeys>(&m)) {
          for (auto& k : f->keys) store[w.str()].erase(k.str());
        }
        if (auto* sd = std::get_if<to_worker::SendData>(&m)) {
          std::vector<TaskKey> got;
          for (auto& k : sd->keys) {
            // A key that the sender does not hold is left out of the report, so the state hears
            // only of copies that were really made.
            if (store[w.str()].contains(k.str())) {
              store[sd->to_worker.str()].insert(k.str());
              got.push_back(k);
            }
          }
          take(b.s->handle_data_received(got, w, sd->to_worker));
        }
      }
    }
  }

  // Runs every assigned task whose inputs are local; false when none could run.
  bool step() {
    // Picks the first ready task in order of assignment, and one call runs just that one. A task
    // that the state no longer knows counts as ready, so it cannot stay in pending for good.
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
      const TaskState* t = b.s->task(p.second.view());
      if (!t) return true;
      for (const TaskKey& d : t->dependencies) {
        if (!store[p.first].contains(d.str())) return false;
      }
      return true;
    });
    if (ready == pending.end()) return false;
    // Copied out of the list first, because the erase makes ready invalid.
    auto [w, key] = *ready;
    pending.erase(ready);
    // The result must be in store before the finish is reported. Handling the report can order a
    // copy from this worker straight away, and take sends only what store holds.
    store[w].insert(key.str());
    TaskFinishedSpec r;
    r.key = key;
    r.nbytes = 10;
    r.startstops = {Startstop{StartstopAction::Compute, 1'000, 2'000}};
    std::vector<TaskFinishedSpec> batch;
    batch.push_back(std::move(r));
    take(b.s->handle_tasks_finished(W(w), std::move(batch)));
    return true;
  }
};

}  // namespace

TEST(SchedRecommend, OperationsKeepTheStateValid) {
  ValidationOn on;
  MiniCluster c;
  c.b.worker("w1", 2);
  c.b.worker("w2", 2);
  // Two roots, a join, a tail, and a second join sharing an input.
  c.b.task("a-1", {}, Priority{0, 0});
  c.b.task("b-1", {}, Priority{0, 1});
  c.b.task("c-1", {"a-1", "b-1"}, Priority{0, 2});
  c.b.task("d-1", {"c-1"}, Priority{0, 3});
  c.b.task("e-1", {"b-1", "c-1"}, Priority{0, 4});
  // The dependency links between prefixes, as ingestion counts them.
  for (auto& [k, t] : c.b.s->tasks) {
    for (const TaskKey& d : t->dependencies) {
      const TaskState* dt = c.b.s->task(d.view());
      if (dt->prefix_id != t->prefix_id) {
        // The tasks were added by hand, so the links are counted here, one for each input with
        // another prefix: a gets c, b gets c and e, and c gets d and e.
        c.b.s->prefixes[dt->prefix_id].dependents[c.b.s->prefixes[t->prefix_id].name] += 1;
      }
    }
  }
  // These wishes decide what is kept at the end: a-1, d-1 and e-1 are wanted by a client, while
  // b-1 and c-1 serve only as inputs.
  wants(c.b, "d-1");
  wants(c.b, "e-1");
  wants(c.b, "a-1", "c2");
  Recommendations recs;
  for (auto k : {"a-1", "b-1", "c-1", "d-1", "e-1"}) recs.emplace(K(k), S::Waiting);
  c.take(c.b.s->transitions(std::move(recs)));
  // There are only five tasks, so the limit of 100 is there to keep an endless run from hanging
  // the test.
  int steps = 0;
  while (c.step() && steps < 100) ++steps;
  // One notice for each wanted key, a-1 for client c2 and the other two for c. A second notice for
  // the same key would show as 2.
  EXPECT_EQ(c.in_memory, (std::map<std::string, int>{{"a-1", 1}, {"d-1", 1}, {"e-1", 1}}));
  for (auto k : {"a-1", "d-1", "e-1"}) EXPECT_EQ(c.b.s->task(k)->state, S::Memory) << k;
  // Inputs nobody needs any more are let go (kept as records while dependents exist).
  for (auto k : {"b-1", "c-1"}) {
    EXPECT_EQ(c.b.s->task(k)->state, S::Released) << k;
    EXPECT_TRUE(c.b.s->task(k)->who_has.empty()) << k;
  }
  // A worker joining later, and a replica reported by a worker, keep it valid too.
  c.take(c.b.s->add_worker_with_transitions(NewWorker{W("w3"), 1, std::nullopt, 0}));
  // The arguments are the keys, the sender and the receiver, as in take. The report alone makes w3
  // a holder of a-1, so w3 has to be added first.
  c.take(c.b.s->handle_data_received({K("a-1")}, W("w1"), W("w3")));
  EXPECT_TRUE(c.b.s->task("a-1")->who_has.contains(W("w3")));
}

TEST(SchedRecommendDeathTest, BrokenStateIsFatalUnderValidation) {
  // In this style the child process runs the test again from its start, so the setup below is
  // repeated there. Validation is switched on inside the death statement, which only the child
  // executes, so the parent has nothing to restore.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Builder b;
  b.worker("w");
  b.task("x");
  // A holder that the task does not name.
  b.s->worker("w")->has_what.insert(K("x"));
  b.s->transitions({});  // validation off: nothing checked
  EXPECT_DEATH(
      {
        set_validation_enabled(true);
        b.s->transitions({});
      },
      "scheduler invariant broken: Scheduler state validation failed: ");
}

}  // namespace sched_recommend_test
