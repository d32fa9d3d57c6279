/*
 * Exercises the scheduler's time counters, the aggregate figures worked out from a scheduler
 * state, and the busy time of the sender. These figures are process-wide globals, so a test that
 * depends on them first resets them or stores values of its own. The aggregate tests build a small
 * state with Builder, run one refresh and then read the globals back. The busy-time tests pass
 * clock readings in by hand, which makes the expected sums exact.
 */
#include "core/timing_buckets.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/metric_counters.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace tb = velmor_core::timing_buckets;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using velmor_core::SchedulerTaskState;

namespace timing_buckets_test {

uint64_t ld(const tb::Counter& c) { return c.load(); }

// Sets just the two fields that the byte sum reads in these tests; the rest keep their defaults.
PendingTransfer transfer(int64_t nbytes, uint64_t attempts) {
  PendingTransfer t;
  t.nbytes = nbytes;
  t.attempts = attempts;
  return t;
}

// The ids come from different places in the enumeration, so a name table shifted against it would
// give a wrong text for at least one of them.
TEST(TimingBuckets, NamesAndLabelsLineUp) {
  EXPECT_EQ(tb::bucket_span_name(tb::BucketId::Busy), "scheduler_busy_ns");
  EXPECT_EQ(tb::bucket_label(tb::BucketId::ClientTelemetry), "telemetry");
  EXPECT_EQ(tb::bucket_label(tb::BucketId::Observability), "observe");
  EXPECT_EQ(tb::bucket_span_name(tb::BucketId::DashboardUpdate), "scheduler_dashboard_update_ns");
  EXPECT_EQ(tb::bucket_label(tb::BucketId::QueueOutbound), "queue");
}

TEST(TimingBuckets, ABackwardsClockCountsZeroButStillCountsTheEvent) {
  tb::reset();
  const auto t0 = std::chrono::steady_clock::now();
  tb::bucket(tb::BucketId::Query).add_between(t0, t0 + std::chrono::microseconds(5));
  // The end lies 5 microseconds before the start. Taken as unsigned, that difference would be a
  // huge duration; here it adds 0, so the total stays at the 5000 ns of the first call while the
  // count reaches 2.
  tb::bucket(tb::BucketId::Query).add_between(t0, t0 - std::chrono::microseconds(5));
  EXPECT_EQ(ld(tb::bucket(tb::BucketId::Query).total_ns), 5000u);
  EXPECT_EQ(ld(tb::bucket(tb::BucketId::Query).count), 2u);
}

// Sums over workers (saturating, limits only where declared), the pending-transfer bytes
// (negative sizes 0, attempt count at least 1, products saturating) and the four state counts
// (Queued and NoWorker in none of them).
TEST(TimingBuckets, AggregatesFromAState) {
  Builder b;
  auto& w1 = b.worker("w1", 4, 1000);
  // No memory limit is given for this worker, so the limit sum below is the 1000 of w1 alone,
  // while the threads add up to 4 + 2 = 6.
  auto& w2 = b.worker("w2", 2);
  w1.metrics.paused = true;
  // Adding the 10 of w2 would wrap a 64-bit sum round to 8, so the expected maximum shows that the
  // sum stops at the top of the range.
  w1.metrics.bytes_sent = std::numeric_limits<uint64_t>::max() - 1;
  w2.metrics.bytes_sent = 10;
  w1.metrics.memory_bytes = 300;
  w2.metrics.memory_bytes = 200;
  w1.metrics.spill_write_ns = 7;
  w2.metrics.spill_fsync_ns = 9;
  w2.metrics.exec_call_ns = 11;
  // The three transfers give 0 for the negative size whatever its attempts, 40 x 1 because zero
  // attempts count as one, and 100 x 2 = 200: 240 bytes in all.
  b.s->pending_transfers.emplace(KeyPair{K("a"), W("w1")}, transfer(-50, 3));
  b.s->pending_transfers.emplace(KeyPair{K("b"), W("w1")}, transfer(40, 0));
  b.s->pending_transfers.emplace(KeyPair{K("c"), W("w2")}, transfer(100, 2));
  b.task("x-1");
  b.task("x-2");
  b.task("x-3");
  b.task("y-1");
  b.task("y-2");
  b.processing("x-1", "w1");
  b.in_memory("x-2", 5, {"w2"});
  b.s->set_task_state("x-3", SchedulerTaskState::Waiting);
  b.s->set_task_state("y-1", SchedulerTaskState::Queued);
  b.s->set_task_state("y-2", SchedulerTaskState::NoWorker);

  tb::update_aggregate_metrics(*b.s);
  // A reference to the global, so the checks after the second update below read the new figures
  // through it.
  const auto& a = tb::g_aggregates;
  EXPECT_EQ(ld(a.workers), 2u);
  EXPECT_EQ(ld(a.paused), 1u);
  EXPECT_EQ(ld(a.threads), 6u);
  EXPECT_EQ(ld(a.bytes_sent), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ld(a.mem_used), 500u);
  EXPECT_EQ(ld(a.mem_limit), 1000u);
  EXPECT_EQ(ld(a.disk_write_ns), 7u);
  EXPECT_EQ(ld(a.spill_fsync_ns), 9u);
  EXPECT_EQ(ld(a.exec_ns), 11u);
  EXPECT_EQ(ld(a.in_flight_transfers), 3u);
  EXPECT_EQ(ld(a.in_flight_bytes), 0u + 40u + 200u);
  EXPECT_EQ(ld(a.waiting), 1u);
  EXPECT_EQ(ld(a.processing), 1u);
  EXPECT_EQ(ld(a.memory), 1u);
  EXPECT_EQ(ld(a.erred), 0u);

  // A product beyond the range saturates.
  b.s->pending_transfers.emplace(KeyPair{K("d"), W("w2")}, transfer(std::numeric_limits<int64_t>::max(), 3));
  // Three times the largest int64 is about one and a half times the uint64 range, so this product
  // alone passes the limit before the other 240 bytes are added.
  tb::update_aggregate_metrics(*b.s);
  EXPECT_EQ(ld(a.in_flight_bytes), std::numeric_limits<uint64_t>::max());
}

TEST(TimingBuckets, NoWorkersGiveZeroSums) {
  Builder b;
  // Leftover values from an earlier state: the zeros expected below appear only if the update
  // overwrites each figure even when there is no worker to sum over.
  tb::g_aggregates.workers.store(9);
  tb::g_aggregates.mem_used.store(9);
  tb::update_aggregate_metrics(*b.s);
  EXPECT_EQ(ld(tb::g_aggregates.workers), 0u);
  EXPECT_EQ(ld(tb::g_aggregates.mem_used), 0u);
  EXPECT_EQ(ld(tb::g_aggregates.threads), 0u);
}

TEST(TimingBuckets, StateCountRefreshTouchesOnlyTheFourCounts) {
  Builder b;
  b.worker("w1");
  b.task("x-1");
  b.s->set_task_state("x-1", SchedulerTaskState::Erred);
  // The state has one worker, so a full update would write 1 here. Finding 42 afterwards shows
  // that the refresh left the worker figures alone.
  tb::g_aggregates.workers.store(42);
  tb::refresh_state_counts(*b.s);
  EXPECT_EQ(ld(tb::g_aggregates.erred), 1u);
  EXPECT_EQ(ld(tb::g_aggregates.workers), 42u);
}

// Overlapping flushes from 0-10 ms and 5-15 ms are one interval of 15 ms.
TEST(TimingBuckets, SenderBusyCountsOverlapOnce) {
  tb::reset();
  auto& sb = tb::g_sender_busy;
  const uint64_t ms = 1'000'000;
  sb.open(1000 * ms);
  sb.open(1005 * ms);
  // One of the two flushes is still open after this close, so nothing is added yet. The last close
  // adds 1015 - 1000 = 15 ms, where adding the flushes separately would give 20 ms.
  sb.close(1010 * ms);
  EXPECT_EQ(ld(sb.busy_total_ns), 0u);
  sb.close(1015 * ms);
  EXPECT_EQ(ld(sb.busy_total_ns), 15 * ms);
  EXPECT_EQ(ld(sb.busy_intervals), 1u);
  // Zero is the reading when no interval is open.
  EXPECT_EQ(sb.open_since(), 0u);
  // A close without an open changes nothing.
  sb.close(2000 * ms);
  EXPECT_EQ(ld(sb.busy_intervals), 1u);
}

// The module's reset_metrics zeroes every figure here; an interval open at that moment still
// closes normally afterwards.
TEST(TimingBuckets, ResetMetricsZeroesAllAndLeavesOpenIntervals) {
  tb::bucket(tb::BucketId::Graph).add(5);
  tb::g_aggregates.erred.store(3);
  velmor_core::metric_counters::scheduler.tasks_completed.store(4);
  // The accessor returns a reference, so this store changes the counter itself.
  velmor_core::scheduler::transfers_failed_total().store(2);
  velmor_core::scheduler::progress_clock().first_ns.store(77);
  velmor_core::scheduler::progress_clock().last_ns.store(88);
  auto& sb = tb::g_sender_busy;
  sb.open(100);
  // Stands for time already counted while an interval is open. The reset must drop these 6 ns but
  // keep the opening time 100, so the close at 160 gives exactly 60.
  tb::g_sender_busy.busy_total_ns.store(6);

  velmor_core::metric_counters::reset_metrics();
  for (const auto& bk : tb::g_buckets) {
    EXPECT_EQ(ld(bk.total_ns), 0u);
    EXPECT_EQ(ld(bk.count), 0u);
  }
  EXPECT_EQ(ld(tb::g_aggregates.erred), 0u);
  EXPECT_EQ(ld(velmor_core::metric_counters::scheduler.tasks_completed), 0u);
  EXPECT_EQ(ld(velmor_core::scheduler::transfers_failed_total()), 0u);
  EXPECT_EQ(ld(velmor_core::scheduler::progress_clock().first_ns), 0u);
  EXPECT_EQ(ld(velmor_core::scheduler::progress_clock().last_ns), 0u);
  EXPECT_EQ(ld(sb.busy_total_ns), 0u);
  sb.close(160);
  EXPECT_EQ(ld(sb.busy_total_ns), 60u);
  EXPECT_EQ(ld(sb.busy_intervals), 1u);
}

}  // namespace timing_buckets_test
