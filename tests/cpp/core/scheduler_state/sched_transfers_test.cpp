/*
 * Checks how copies between workers are admitted, queued, counted and retired. issue_or_defer_send
 * either emits a SendData or puts the copy in the destination's outbound queue, emit_send_now adds
 * an attempt directly, and the retire functions give the counters back. Retiring takes no message
 * map, so queued copies go out only when drain_outbound is called afterwards. Fixture::check_sums
 * recomputes the totals from the records and holds them against the running counters.
 */
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"

namespace sched_transfers_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

struct Fixture {
  Builder b;
  WorkerMessages out;
  // A credit of 0 puts no cap on the number of copies here, and an empty limit switches off the
  // memory check, so a default Fixture sends at once.
  explicit Fixture(uint64_t credit = 0, std::optional<uint64_t> limit = std::nullopt)
      : b(quiet_settings(credit)) {
    b.worker("src");
    b.worker("dst", 1, limit);
  }
  // The task is created in memory on src only the first time. Issuing the same key again, even
  // with another size, meets the existing task and record.
  void issue(std::string_view key, int64_t n) {
    if (!b.s->task(key)) {
      b.task(key);
      b.in_memory(key, n, {"src"});
    }
    issue_or_defer_send(*b.s, W("src"), K(key), n, W("dst"), std::nullopt, W("p"), W("g"), out);
  }
  size_t sends() const {
    auto it = out.find(W("src"));
    return it == out.end() ? 0 : it->second.size();
  }
  // The pending-transfer invariants: per-destination sums, the total and the dests sets.
  void check_sums() {
    int64_t bytes = 0, total = 0;
    uint64_t count = 0;
    for (const auto& [pair, rec] : b.s->pending_transfers) {
      // Two attempts count the bytes twice. A queued copy is in the map too, but with 0 attempts
      // and no start time, so it adds nothing to the in-flight sums.
      total += rec.nbytes * int64_t(rec.attempts);
      if (pair.worker.view() == "dst") {
        bytes += rec.nbytes * int64_t(rec.attempts);
        count += rec.attempts;
      }
      EXPECT_TRUE(b.s->task(pair.key.view())->pending_transfer_dests.contains(pair.worker));
      EXPECT_EQ(rec.start_time.has_value(), rec.attempts >= 1);
    }
    const SchedWorkerState& d = *b.s->worker("dst");
    EXPECT_EQ(d.pending_incoming_bytes, bytes);
    EXPECT_EQ(d.pending_incoming_count, count);
    EXPECT_EQ(b.s->total_pending_bytes, total);
    // Bytes waiting in the queue are tracked apart from those in flight.
    int64_t queued = 0;
    for (const auto& item : d.outbound_queue) queued += item.nbytes;
    EXPECT_EQ(d.outbound_bytes, queued);
  }
};

}  // namespace

TEST(SchedTransfers, CreditLimitDefersAndDrains) {
  Fixture f(2);
  f.issue("a", 10);
  f.issue("b", 10);
  f.issue("c", 10);
  EXPECT_EQ(f.sends(), 2u);
  EXPECT_EQ(f.b.s->worker("dst")->outbound_queue.size(), 1u);
  f.check_sums();
  auto r = retire_transfer_attempt_from(*f.b.s, K("a"), "dst", "src");
  EXPECT_EQ(r.kind, AttemptRetireOutcome::Kind::Retired);
  // The copy was issued without a consumer, so for_task falls back to the key itself.
  EXPECT_EQ(r.for_task->view(), "a");
  drain_outbound(*f.b.s, W("dst"), f.out);
  EXPECT_EQ(f.sends(), 3u);
  // Index 2 is the third message to src, the one the drain produced.
  const auto& msg = std::get<to_worker::SendData>(f.out.at(W("src"))[2]);
  EXPECT_EQ(msg.keys, std::vector<TaskKey>{K("c")});
  EXPECT_EQ(msg.to_worker.view(), "dst");
  f.check_sums();
}

// A limit of 1000 gives a threshold of 200 for the bytes in flight plus the new copy. A
// destination with nothing in flight skips the check, which lets the 5000 through; otherwise a
// copy above the threshold could never be sent.
TEST(SchedTransfers, MemoryLimitAdmission) {
  struct Case {
    std::optional<uint64_t> limit;
    int64_t first, second;
    size_t emitted;
  };
  const Case cases[] = {
      {1000, 5000, 1, 1},  // idle destination admits anything once; then nothing more fits
      {1000, 50, 150, 2},  // 50 + 150 = 200 is not above the threshold 200
      {1000, 50, 151, 1},
      {0, 1, 1, 1},        // a zero limit admits one copy at a time
      {std::nullopt, 1 << 30, 1 << 30, 2},
  };
  for (const auto& c : cases) {
    Fixture f(0, c.limit);
    f.issue("a", c.first);
    f.issue("b", c.second);
    EXPECT_EQ(f.sends(), c.emitted) << c.first << "+" << c.second;
    f.check_sums();
  }
}

TEST(SchedTransfers, BlockedFrontHoldsTheQueue) {
  Fixture f(0, 1000);
  f.issue("a", 100);
  // 100 + 900 is above the threshold of 200, so big is queued. small then has to line up behind
  // it, as the queue is served strictly from the front.
  f.issue("big", 900);
  f.issue("small", 150);
  EXPECT_EQ(f.sends(), 1u);
  EXPECT_EQ(f.b.s->worker("dst")->outbound_queue.front().key.view(), "big");
  retire_pending_transfer(*f.b.s, K("a"), "dst");
  drain_outbound(*f.b.s, W("dst"), f.out);
  // big goes (nothing in flight), small waits behind it again.
  EXPECT_EQ(f.sends(), 2u);
  EXPECT_EQ(f.b.s->worker("dst")->outbound_queue.size(), 1u);
  f.check_sums();
}

TEST(SchedTransfers, DoubleAttemptsCountTwiceAndRetireOneByOne) {
  Fixture f;
  f.issue("a", 10);
  emit_send_now(*f.b.s, W("src"), K("a"), 10, W("dst"), std::nullopt, W("p"), W("g"), W("sg"), f.out);
  EXPECT_EQ(f.b.s->pending_transfers.at(KeyPair{K("a"), W("dst")}).attempts, 2u);
  EXPECT_EQ(f.b.s->worker("dst")->pending_incoming_bytes, 20);
  f.check_sums();
  // A report that names the wrong source changes nothing: both attempts and all 20 bytes stay.
  EXPECT_EQ(retire_transfer_attempt_from(*f.b.s, K("a"), "dst", "other").kind,
            AttemptRetireOutcome::Kind::SourceMismatch);
  EXPECT_EQ(f.b.s->worker("dst")->pending_incoming_bytes, 20);
  auto r1 = retire_transfer_attempt_from(*f.b.s, K("a"), "dst", "src");
  // AttemptRetired means that another attempt is still in flight; Retired means that the record is
  // gone.
  EXPECT_EQ(r1.kind, AttemptRetireOutcome::Kind::AttemptRetired);
  f.check_sums();
  auto r2 = retire_transfer_attempt_from(*f.b.s, K("a"), "dst", "src");
  EXPECT_EQ(r2.kind, AttemptRetireOutcome::Kind::Retired);
  EXPECT_TRUE(f.b.s->pending_transfers.empty());
  // Retiring a copy that is already gone also answers Retired. Only the empty for_task tells the
  // two cases apart.
  auto r3 = retire_transfer_attempt_from(*f.b.s, K("a"), "dst", "src");
  EXPECT_EQ(r3.kind, AttemptRetireOutcome::Kind::Retired);
  EXPECT_FALSE(r3.for_task.has_value());
  f.check_sums();
}

TEST(SchedTransfers, ReissueOverAnExistingRecordKeepsTheSums) {
  // A key that left memory without retiring its copy and was recomputed meets its old
  // record when its pending sends go out again.
  Fixture f;
  f.issue("a", 10);
  // The second issue replaces the first one's share, so dst counts 30 bytes with 1 attempt, not 40
  // bytes.
  f.issue("a", 30);
  ASSERT_EQ(f.b.s->pending_transfers.size(), 1u);
  EXPECT_EQ(f.b.s->pending_transfers.at(KeyPair{K("a"), W("dst")}).attempts, 1u);
  EXPECT_EQ(f.b.s->worker("dst")->pending_incoming_bytes, 30);
  f.check_sums();
}

TEST(SchedTransfers, RetireOutcomes) {
  Fixture f(1);
  f.issue("a", 10);
  f.issue("b", 7);  // deferred
  auto deferred = retire_pending_transfer(*f.b.s, K("b"), "dst");
  ASSERT_TRUE(deferred);
  // A deferred copy had not reached the in-flight counters, so only its 7 queued bytes are given
  // back and counters_released is false.
  EXPECT_TRUE(deferred->was_queued);
  EXPECT_FALSE(deferred->counters_released);
  EXPECT_EQ(f.b.s->worker("dst")->outbound_bytes, 0);
  auto flying = retire_pending_transfer(*f.b.s, K("a"), "dst");
  ASSERT_TRUE(flying);
  EXPECT_FALSE(flying->was_queued);
  EXPECT_TRUE(flying->counters_released);
  // Nothing is left to retire the second time, so the result is empty.
  EXPECT_FALSE(retire_pending_transfer(*f.b.s, K("a"), "dst"));
  f.check_sums();
}

TEST(SchedTransfers, DrainReissuesFromAnotherHolderOrDrops) {
  Fixture f(1);
  f.b.worker("other");
  f.issue("a", 10);
  f.issue("b", 5);  // deferred from src
  // src loses b; other holds it.
  TaskState& tb = *f.b.s->task("b");
  // The queued item still names src. Changing who_has is enough to make the drain pick the new
  // holder.
  tb.who_has.erase(W("src"));
  tb.who_has.insert(W("other"));
  retire_pending_transfer(*f.b.s, K("a"), "dst");
  drain_outbound(*f.b.s, W("dst"), f.out);
  const auto& rec = f.b.s->pending_transfers.at(KeyPair{K("b"), W("dst")});
  EXPECT_EQ(rec.source.view(), "other");
  EXPECT_EQ(rec.attempts, 1u);
  EXPECT_EQ(f.out.at(W("other")).size(), 1u);
  // bytes_sent is charged when a copy is emitted, not when it is queued: src has only the 10 of a,
  // and the 5 of b fall to other.
  EXPECT_EQ(f.b.s->worker("src")->bytes_sent, 10);
  EXPECT_EQ(f.b.s->worker("other")->bytes_sent, 5);
  f.check_sums();
}

TEST(SchedTransfers, UnknownDestinationIsEmittedWithoutCounters) {
  Fixture f(1);
  f.b.task("a");
  f.b.in_memory("a", 10, {"src"});
  // No worker record exists for gone, so there is no credit to check and no queue to wait in, and
  // the copy goes out at once. The global total still rises by 10.
  issue_or_defer_send(*f.b.s, W("src"), K("a"), 10, W("gone"), K("c"), W("p"), W("g"), f.out);
  EXPECT_EQ(f.sends(), 1u);
  EXPECT_EQ(f.b.s->total_pending_bytes, 10);
  EXPECT_EQ(f.b.s->pending_transfers.at(KeyPair{K("a"), W("gone")}).for_task.view(), "c");
  const auto& ev = std::get<event::TransferStart>(f.b.s->events.at(f.b.s->events.len() - 1).kind);
  EXPECT_EQ(ev.consumer->view(), "c");
}

}  // namespace sched_transfers_test
