/*
 * Exercises the scheduler's event log and the helpers that describe an event. The log is a ring of
 * fixed capacity that discards its oldest entries while still counting every push, and it stamps
 * entries in microseconds since a start instant handed to its constructor. Each test builds its
 * own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "core/scheduler/events.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_events_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

TEST(SchedEventLog, EvictsTheOldestAndCountsAll) {
  EventLog log(3, EventLog::Clock::now());
  for (int i = 0; i < 5; ++i) log.push(event::WorkerAdded{W("w" + std::to_string(i))});
  // Five pushes into three slots leave w2, w3 and w4, hence the offset of 2 in the loop below.
  ASSERT_EQ(log.len(), 3u);
  EXPECT_EQ(log.events_total(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<event::WorkerAdded>(log.at(i).kind).worker.view(), "w" + std::to_string(i + 2));
  }
  // A few more wrap the ring again, still oldest first.
  for (int i = 5; i < 9; ++i) log.push(event::WorkerAdded{W("w" + std::to_string(i))});
  EXPECT_EQ(std::get<event::WorkerAdded>(log.at(0).kind).worker.view(), "w6");
  EXPECT_EQ(std::get<event::WorkerAdded>(log.at(2).kind).worker.view(), "w8");
  // The difference is the number evicted: nine pushed, three kept, six gone.
  EXPECT_EQ(log.events_total() - log.len(), 6u);
}

TEST(SchedEventLog, TimestampsStartSmall) {
  EventLog log(10, EventLog::Clock::now());
  log.push(event::WorkerRemoved{W("w")});
  // The log was created just before, so five seconds is a generous bound that a slow machine
  // should still meet.
  EXPECT_LT(log.at(0).timestamp_us, 5'000'000u);
  // A start one hour ahead must give 0, not a negative span wrapped round to a huge unsigned
  // number.
  EventLog future(10, EventLog::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(future.timestamp_now(), 0u);
}

TEST(SchedEventLog, APinnedInstantStampsEveryEventUntilUnpinned) {
  // Starting seven seconds back keeps the two sources apart: a pinned stamp reads exactly
  // 2,500,000, while one from the clock is at least 7,000,000.
  const auto start = EventLog::Clock::now() - std::chrono::seconds(7);
  EventLog log(10, start);
  log.pin_now(start + std::chrono::milliseconds(2500));
  log.push(event::WorkerAdded{W("a")});
  log.push(event::WorkerRemoved{W("a")});
  EXPECT_EQ(log.at(0).timestamp_us, 2'500'000u);
  EXPECT_EQ(log.at(1).timestamp_us, 2'500'000u);
  log.pin_now(std::nullopt);
  log.push(event::WorkerAdded{W("b")});
  EXPECT_GE(log.at(2).timestamp_us, 7'000'000u);  // the clock again
}

TEST(SchedEventLog, InvolvesKeyAndLabels) {
  struct Case {
    EventKind kind;
    std::string_view label;
    std::vector<std::string_view> matches;
  };
  // Only task keys may match. Worker "a" matches nothing although "a" is among the probes, and
  // TransferStart matches "c" only when its optional last key is set.
  const Case cases[] = {
      {event::DepsErred{K("b"), K("a")}, "deps_erred", {"a", "b"}},
      {event::WorkerAdded{W("a")}, "worker_added", {}},
      {event::TransferStart{K("x"), W("s"), W("d"), 5, std::nullopt}, "transfer_start", {"x"}},
      {event::TransferStart{K("x"), W("s"), W("d"), 5, K("c")}, "transfer_start", {"x", "c"}},
      {event::TransferComplete{K("x"), W("d"), K("c")}, "transfer_complete", {"x", "c"}},
      {event::TransferFailed{"r", K("x"), W("s"), W("d")}, "transfer_failed", {"x"}},
      {event::Placed{Pinned{}, K("x"), W("w")}, "placed", {"x"}},
      {event::ClientEvent{"k", {}, W("client-1"), std::nullopt}, "client_event", {}},
      {event::ClientEvent{"k", {}, W("client-1"), K("x")}, "client_event", {"x"}},
      {event::DataFreed{K("x"), W("w")}, "data_freed", {"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label(c.kind), c.label);
    // Every probe is tried on every event, so those absent from `matches` check that worker and
    // client names are not taken for keys.
    for (auto k : {"a", "b", "c", "x", "s", "d", "w", "client-1"}) {
      bool expected = std::find(c.matches.begin(), c.matches.end(), std::string_view(k)) != c.matches.end();
      EXPECT_EQ(involves_key(c.kind, k), expected) << c.label << " " << k;
    }
  }
  // Placement reasons have labels of their own, apart from the "placed" label of the event that
  // carries one.
  EXPECT_EQ(label(PlacementReason{DataLocality{1, 2, 3}}), "data_locality");
  EXPECT_EQ(label(PlacementReason{NoDeps{}}), "no_deps");
  EXPECT_EQ(label(PlacementReason{Pinned{}}), "pinned");
}

}  // namespace sched_events_test
