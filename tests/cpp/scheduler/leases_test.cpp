#include "scheduler/leases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/scheduler_state/sched_builder.hpp"
#include "sched_test_util.hpp"
#include "scheduler/summary.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;
using namespace velmor_core::scheduler;
using velmor_core::scheduler::testing::Builder;
using velmor_core::scheduler::testing::K;
using velmor_core::scheduler::testing::W;

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kMs = 1'000'000;

void pend(SchedulerState& s, std::string_view key, std::string_view from, std::string_view to,
          std::optional<uint64_t> start) {
  PendingTransfer t;
  t.source = W(from);
  t.start_time = start;
  t.nbytes = 10;
  t.attempts = start ? 1 : 0;
  s.pending_transfers.insert_or_assign(KeyPair{K(key), W(to)}, std::move(t));
}

struct Call {
  std::vector<std::string> keys;
  std::string from, to, reason;
};

// Records each call and, like the state's own handling, retires the reported transfers.
struct FailRecorder {
  std::vector<Call> calls;
  TransferFailedFn fn() {
    return [this](SchedulerState& s, const std::vector<TaskKey>& keys, const SharedString& from,
                  const SharedString& to, std::string_view reason) {
      Call c{{}, from.str(), to.str(), std::string(reason)};
      for (const auto& k : keys) {
        c.keys.push_back(k.str());
        s.pending_transfers.erase(KeyPair{k, to});
      }
      calls.push_back(std::move(c));
      StepMessages out;
      out.second[from].push_back(velmor_core::WorkerMessage(velmor_core::to_worker::FreeKeys{keys}));
      return out;
    };
  }
};

// One pass at t = 100 s with a 2 s timeout: only started transfers at least 2 s old expire;
// those of one (source, destination) pair are reported in one call.
TEST(Leases, ExpiryPicksOldStartedTransfersAndGroupsThem) {
  Builder b;
  const uint64_t now = 100 * kSec;
  pend(*b.s, "old-1", "a", "b", now - 2 * kSec);
  pend(*b.s, "old-2", "a", "b", now - 3 * kSec);
  pend(*b.s, "old-3", "a", "c", now - 5 * kSec);
  pend(*b.s, "young", "a", "b", now - kSec);
  pend(*b.s, "held-back", "a", "b", std::nullopt);
  LeaseClock clock{0, Duration::from_secs(2)};
  FailRecorder rec;
  StepMessages out = expire_pending_transfer_leases(*b.s, clock, now, rec.fn());
  ASSERT_EQ(rec.calls.size(), 2u);
  std::map<std::string, std::vector<std::string>> by_dest;
  for (auto& c : rec.calls) {
    std::sort(c.keys.begin(), c.keys.end());
    by_dest[c.to] = c.keys;
    EXPECT_EQ(c.from, "a");
    EXPECT_EQ(c.reason, "transfer timed out after 2.000s without DataReceived or TransferFailed");
  }
  EXPECT_EQ(by_dest["b"], (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(by_dest["c"], (std::vector<std::string>{"old-3"}));
  EXPECT_EQ(b.s->pending_transfers.size(), 2u);
  // The messages of both calls are merged per peer.
  ASSERT_EQ(out.second.size(), 1u);
  EXPECT_EQ(out.second.begin()->second.size(), 2u);
}

// Without a handler given, an expired lease goes through the state's own TransferFailed
// handling: counted, logged as an event with the timeout reason, and retired (here its
// destination is not registered, so nothing is retried).
TEST(Leases, ExpiryFailsThroughTheStatesTransferFailedHandling) {
  Builder b;
  const uint64_t now = 100 * kSec;
  pend(*b.s, "old-1", "a", "gone", now - 3 * kSec);
  pend(*b.s, "old-2", "a", "gone", now - 3 * kSec);
  LeaseClock clock{0, Duration::from_secs(2)};
  const uint64_t before = transfers_failed_total().load();
  StepMessages out = expire_pending_transfer_leases(*b.s, clock, now);
  EXPECT_TRUE(no_messages(out));
  EXPECT_TRUE(b.s->pending_transfers.empty());
  EXPECT_EQ(transfers_failed_total().load(), before + 2);
  size_t events = 0;
  b.s->events.for_each([&](const Event& e) {
    const auto* f = std::get_if<event::TransferFailed>(&e.kind);
    if (!f) return;
    ++events;
    EXPECT_EQ(f->reason, "transfer timed out after 2.000s without DataReceived or TransferFailed");
  });
  EXPECT_EQ(events, 2u);
}

// Throttling, a clock that went backwards, and a zero timeout.
TEST(Leases, PassesAreThrottledAndZeroSwitchesOff) {
  struct Step {
    uint64_t at;
    size_t calls_after;
  };
  Builder b;
  for (int i = 0; i < 4; ++i) pend(*b.s, "k" + std::to_string(i), "a", std::string("d") + char('0' + i), kSec);
  LeaseClock clock{0, Duration::from_secs(1)};
  FailRecorder rec;
  // Each pass fails the keys it finds; re-adding one key before each pass shows whether a walk
  // ran (`calls_after` counts the walks that reported it).
  const std::vector<Step> steps = {
      {10 * kSec, 1},               // first pass
      {10 * kSec + 50 * kMs, 1},    // 50 ms later: no walk
      {10 * kSec - kSec, 1},        // backwards: no walk
      {10 * kSec + 100 * kMs, 2},   // 100 ms after the last walk
  };
  for (const auto& st : steps) {
    pend(*b.s, "again", "a", "z", kSec);
    expire_pending_transfer_leases(*b.s, clock, st.at, rec.fn());
    size_t n = 0;
    for (const auto& c : rec.calls) n += static_cast<size_t>(std::count(c.keys.begin(), c.keys.end(), "again"));
    EXPECT_EQ(n, st.calls_after) << st.at;
    b.s->pending_transfers.erase(KeyPair{K("again"), W("z")});
  }

  LeaseClock off{0, Duration{}};
  pend(*b.s, "x", "a", "b", 0);
  FailRecorder none;
  expire_pending_transfer_leases(*b.s, off, 1000 * kSec, none.fn());
  EXPECT_TRUE(none.calls.empty());
}

// 3000 expired transfers take three passes, at most 1024 keys each.
TEST(Leases, AtMost1024KeysPerPass) {
  Builder b;
  for (int i = 0; i < 3000; ++i) pend(*b.s, "k" + std::to_string(i), "a", "w" + std::to_string(i % 7), 0);
  LeaseClock clock{0, Duration::from_secs(1)};
  FailRecorder rec;
  std::vector<size_t> per_pass;
  for (int pass = 1; pass <= 4; ++pass) {
    const size_t before = b.s->pending_transfers.size();
    expire_pending_transfer_leases(*b.s, clock, static_cast<uint64_t>(pass) * 10 * kSec, rec.fn());
    per_pass.push_back(before - b.s->pending_transfers.size());
  }
  EXPECT_EQ(per_pass, (std::vector<size_t>{1024, 1024, 952, 0}));
}

TEST(Leases, Settings) {
  namespace st = velmor_base::settings;
  struct Case {
    std::optional<std::string> value;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, Duration::from_secs(120)},
                                         {"x", Duration::from_secs(120)},
                                         {"0", Duration{}},
                                         {"2s", Duration::from_secs(2)}}) {
    if (c.value) {
      st::set("VELMOR_TRANSFER_TIMEOUT", *c.value);
    } else {
      st::unset("VELMOR_TRANSFER_TIMEOUT");
    }
    st::reset_for_tests();
    EXPECT_EQ(transfer_timeout(), c.want);
  }
  st::unset("VELMOR_TRANSFER_TIMEOUT");
  st::set("VELMOR_STALL_TIMEOUT", "nonsense");
  st::reset_for_tests();
  EXPECT_TRUE(stall_snapshots_enabled());
  st::unset("VELMOR_STALL_TIMEOUT");
  st::reset_for_tests();
  EXPECT_FALSE(stall_snapshots_enabled());
}

TEST(Leases, HasWork) {
  Builder b;
  EXPECT_FALSE(scheduler_has_work(*b.s));
  auto& w = b.worker("w1");
  EXPECT_FALSE(scheduler_has_work(*b.s));
  w.pending_incoming_count = 1;
  EXPECT_TRUE(scheduler_has_work(*b.s));
  w.pending_incoming_count = 0;
  b.task("t-1");
  EXPECT_TRUE(scheduler_has_work(*b.s));
}

// Nothing is published while switched off; otherwise at most one snapshot per 5 s, and
// before the first tick the liveness line says "never".
TEST(Leases, StallSnapshotPublication) {
  Builder b;
  b.task("t-1");
  // The last publication is process-wide: start well after any earlier run's.
  static uint64_t base = 1000 * kSec;
  base += 100 * kSec;
  EXPECT_FALSE(maybe_publish_stall_snapshot(*b.s, false, base, 1));
  ASSERT_TRUE(maybe_publish_stall_snapshot(*b.s, true, base, 1));
  auto snap = summary::read_stall_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->has_work);
  EXPECT_EQ(snap->published_ns, base);
  // The state's own stall text comes first; the liveness lines follow it.
  const std::string own = b.s->stall_snapshot();
  const std::string own_first_line = own.substr(0, own.find('\n') + 1);
  EXPECT_EQ(snap->text.rfind(own_first_line, 0), 0u);
  EXPECT_NE(snap->text.find("\nscheduler_liveness: tick_tasks_started="), std::string::npos);
  if (tick_counters().last_tick_ns.load() == 0) {
    EXPECT_NE(snap->text.find(" last_tick_age=never\nscheduler_inbound: active_connections="), std::string::npos);
  }
  EXPECT_FALSE(maybe_publish_stall_snapshot(*b.s, true, base + 4 * kSec, 1));
  EXPECT_TRUE(maybe_publish_stall_snapshot(*b.s, true, base + 5 * kSec, 1));
}

struct FakeTarget final : LeaseExpiryTarget {
  int passes = 0;
  StepMessages expire_leases() override {
    ++passes;
    StepMessages out;
    if (passes == 1) out.second[TaskKey("w")].push_back(velmor_core::WorkerMessage(velmor_core::to_worker::FreeKeys{}));
    return out;
  }
};

rt::Task<void> tick_life() {
  LogCapture logs;
  auto cm = co_await bind_manager();
  auto ex = co_await rt::asio::this_coro::executor;
  auto senders = std::make_shared<PeerSenders>(ex, std::chrono::seconds(1));
  auto conn = std::make_shared<RecordingComm>();
  cm->try_register(TaskKey("w"), conn);
  auto target = std::make_shared<FakeTarget>();
  TickCounters& tc = tick_counters();
  const uint64_t started = tc.tick_tasks_started.load(), ended = tc.tick_tasks_ended.load();
  const uint64_t exits = tc.tick_weak_exits.load();
  // Each tick is one turn of the loop: no clock is involved.
  TickWait turn = [] { return rt::yield_now(); };
  rt::spawn_detached(ex, start_scheduler_tick_with(target, senders, cm, turn));
  co_await settle(40);
  EXPECT_GE(target->passes, 2);
  EXPECT_EQ(conn->batches.size(), 1u);
  EXPECT_NE(tc.last_tick_ns.load(), 0u);
  target.reset();
  co_await settle(40);
  EXPECT_EQ(tc.tick_tasks_started.load(), started + 1);
  EXPECT_EQ(tc.tick_tasks_ended.load(), ended + 1);
  EXPECT_EQ(tc.tick_weak_exits.load(), exits + 1);
  EXPECT_EQ(logs.layer->with_prefix("scheduler tick exiting: scheduler state was dropped").size(), 1u);
}

TEST(Leases, TickRunsPassesAndEndsWhenTheSchedulerIsGone) { run(tick_life()); }

}  // namespace
}  // namespace velmor_scheduler
