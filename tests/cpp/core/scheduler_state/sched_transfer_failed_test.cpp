/*
 * Drives handle_transfer_failed through its outcomes: retry from the same or another holder,
 * recompute, release of consumers, or no more than a recorded event. Each test starts from a
 * Fixture with one copy of k in flight from src to dst, changes who holds k or what state it is
 * in, reports a failure, and inspects the pending record, counters, messages and log. Two things
 * steer the result: whether the reporter is the source in the pending record, and whether the
 * reason says the data was not found, which also costs the reporter its place among the holders.
 */
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "core/scheduler_state/sched_log_capture.hpp"

namespace sched_transfer_failed_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

using S = SchedulerTaskState;
constexpr std::string_view kTimeout = "transfer timed out after 120s without DataReceived or TransferFailed";

// k (10 bytes) in memory on src; its consumer c-1 runs on dst and waits for a copy of k.
struct Fixture {
  Builder b;
  // Takes the SendData issued during setup, so the messages returned by fail() hold only what the
  // failure itself caused.
  WorkerMessages out;
  Fixture() {
    b.worker("src");
    b.worker("dst");
    b.worker("other");
    b.task("k");
    b.task("c-1", {"k"});
    b.in_memory("k", 10, {"src"});
    b.processing("c-1", "dst");
    b.s->task("c-1")->waiting_on.insert(K("k"));
    b.s->task("k")->waiters.insert(K("c-1"));
    issue_or_defer_send(*b.s, W("src"), K("k"), 10, W("dst"), K("c-1"), W("c"), W("cg"), out);
  }
  // Null when no copy of k to dst is pending. The pointer leads into the map, so it is fetched
  // again after each handler call.
  const PendingTransfer* record() const {
    auto it = b.s->pending_transfers.find(KeyPair{K("k"), W("dst")});
    return it == b.s->pending_transfers.end() ? nullptr : &it->second;
  }
  StepMessages fail(std::string_view from, std::string_view reason, std::string_view to = "dst") {
    return b.s->handle_transfer_failed({K("k")}, W(from), W(to), reason);
  }
  // Looks at the worker half of the pair and counts SendData alone, so other messages to the same
  // worker don't disturb the result.
  static size_t sends_from(const StepMessages& m, std::string_view w) {
    auto it = m.second.find(W(w));
    if (it == m.second.end()) return 0;
    size_t n = 0;
    for (const auto& msg : it->second) n += std::holds_alternative<to_worker::SendData>(msg);
    return n;
  }
  size_t failed_events() const {
    size_t n = 0;
    b.s->events.for_each([&](const Event& e) { n += std::holds_alternative<event::TransferFailed>(e.kind); });
    return n;
  }
};

}  // namespace

TEST(SchedTransferFailed, DestinationGone) {
  Fixture f;
  // gone is not a registered worker, yet the send still leaves a pending record, and the failure
  // has to clear it.
  issue_or_defer_send(*f.b.s, W("src"), K("k"), 10, W("gone"), std::nullopt, W("c"), W("cg"), f.out);
  LogCapture logs("warn");
  // The counter is shared by the whole process and other tests raise it too, so only the
  // difference is checked.
  const uint64_t before = transfers_failed_total().load();
  auto m = f.fail("src", "data not found on source worker", "gone");
  EXPECT_TRUE(m.first.empty() && m.second.empty());
  EXPECT_FALSE(f.b.s->pending_transfers.contains(KeyPair{K("k"), W("gone")}));
  EXPECT_TRUE(f.b.s->task("k")->who_has.contains(W("src")));  // nothing else changes
  EXPECT_EQ(transfers_failed_total().load(), before + 1);
  EXPECT_EQ(f.failed_events(), 1u);
  EXPECT_TRUE(logs.has(R"(TransferFailed: ["k"] from src to gone: data not found on source worker)"));
  EXPECT_TRUE(logs.has(R"(Dropping retry of ["k"] to gone - destination already removed)"));
}

TEST(SchedTransferFailed, TimeoutFromTheOnlyHolderAddsAnAttempt) {
  Fixture f;
  LogCapture logs("info");
  // src is still the only holder, so the retry goes out from there while the first attempt stays
  // on the record. That makes 2 attempts and 2 * 10 = 20 pending bytes.
  auto m = f.fail("src", kTimeout);
  ASSERT_TRUE(f.record());
  EXPECT_EQ(f.record()->attempts, 2u);
  EXPECT_EQ(f.record()->for_task.view(), "c-1");
  EXPECT_EQ(f.b.s->worker("dst")->pending_incoming_bytes, 20);  // both attempts counted
  EXPECT_EQ(f.b.s->total_pending_bytes, 20);
  EXPECT_EQ(Fixture::sends_from(m, "src"), 1u);
  EXPECT_TRUE(logs.has("Retrying transfer of k from src to dst"));
}

TEST(SchedTransferFailed, RetryFromAnotherHolderKeepsLabels) {
  for (std::string_view reason : {kTimeout, std::string_view("connection reset")}) {
    SCOPED_TRACE(reason);
    Fixture f;
    f.b.s->task("k")->who_has.insert(W("other"));
    f.b.s->worker("other")->has_what.insert(K("k"));
    auto m = f.fail("src", reason);
    ASSERT_TRUE(f.record());
    EXPECT_EQ(f.record()->source.view(), "other");
    // A switch of source replaces the failed attempt instead of adding to it, after a timeout as
    // well, so dst counts 10 bytes and not 20.
    EXPECT_EQ(f.record()->attempts, 1u);
    EXPECT_EQ(f.record()->for_task.view(), "c-1");
    EXPECT_EQ(f.record()->consumer_prefix.view(), "c");
    EXPECT_EQ(f.record()->consumer_group.view(), "cg");
    EXPECT_EQ(f.b.s->worker("dst")->pending_incoming_bytes, 10);
    EXPECT_EQ(Fixture::sends_from(m, "other"), 1u);
  }
}

TEST(SchedTransferFailed, StaleSourceOnlyRecordsTheEvent) {
  for (std::string_view reason : {std::string_view("connection reset"), std::string_view("data not found on source worker")}) {
    SCOPED_TRACE(reason);
    Fixture f;
    f.b.s->task("k")->who_has.insert(W("other"));
    f.b.s->worker("other")->has_what.insert(K("k"));
    // Taken as a copy, since a pointer into the map would follow any change and the comparison
    // would prove nothing.
    const PendingTransfer before = *f.record();
    // other holds k but is not the source on the record, so its report must not retire the copy
    // under way from src or start another.
    auto m = f.fail("other", reason);
    EXPECT_EQ(*f.record(), before);
    EXPECT_EQ(f.failed_events(), 1u);
    EXPECT_EQ(Fixture::sends_from(m, "src") + Fixture::sends_from(m, "other"), 0u);
    // The lost-data branch still strikes the reporter off the holders.
    const bool lost = reason.starts_with("data not found");
    EXPECT_EQ(f.b.s->task("k")->who_has.contains(W("other")), !lost);
    EXPECT_EQ(f.b.s->worker("other")->has_what.contains(K("k")), !lost);
  }
}

TEST(SchedTransferFailed, DataNotFoundWithAnotherHolder) {
  Fixture f;
  f.b.s->task("k")->who_has.insert(W("other"));
  f.b.s->worker("other")->has_what.insert(K("k"));
  LogCapture logs("info");
  auto m = f.fail("src", "data not found on source worker");
  // src is struck off on both sides, the task's holders and the worker's keys. k stays in Memory
  // because other still has it.
  EXPECT_FALSE(f.b.s->task("k")->who_has.contains(W("src")));
  EXPECT_FALSE(f.b.s->worker("src")->has_what.contains(K("k")));
  ASSERT_TRUE(f.record());
  EXPECT_EQ(f.record()->source.view(), "other");
  EXPECT_EQ(f.record()->for_task.view(), "c-1");
  EXPECT_EQ(Fixture::sends_from(m, "other"), 1u);
  EXPECT_EQ(f.b.s->task("k")->state, S::Memory);
  EXPECT_TRUE(logs.has("Source src lost k; retrying transfer to dst from other"));
}

TEST(SchedTransferFailed, DataNotFoundAtTheLastHolder) {
  Fixture f;
  f.b.s->add_client(W("cl"));
  // The client's want keeps c-1 needed, and through it k, so losing the last copy must lead to a
  // recompute and not to k being forgotten.
  f.b.s->clients.at(W("cl")).wants_what.insert(K("c-1"));
  f.b.s->task("c-1")->who_wants.insert(W("cl"));
  LogCapture logs("info");
  f.fail("src", "data not found on source worker");
  EXPECT_FALSE(f.record());
  EXPECT_TRUE(logs.has("Data for k no longer available anywhere; recompute scheduled if still needed"));
  const TaskState* k = f.b.s->task("k");
  ASSERT_TRUE(k);  // still needed by c-1: recomputed
  EXPECT_NE(k->state, S::Memory);
  EXPECT_TRUE(k->who_has.empty());
  // The record went away with the data, so its 10 bytes must leave the counter too.
  EXPECT_EQ(f.b.s->worker("dst")->pending_incoming_bytes, 0);
}

TEST(SchedTransferFailed, NoUsableSourceReleasesConsumers) {
  Fixture f;
  // With the record already retired, the report finds no pending copy and the handler goes on to
  // look for a source.
  retire_pending_transfer(*f.b.s, K("k"), "dst");
  // k is no longer in memory anywhere the scheduler trusts.
  f.b.s->set_task_state("k", S::Erred);
  f.b.s->transfer_rescan = false;
  LogCapture logs("info");
  f.fail("src", "connection reset");
  EXPECT_TRUE(logs.has("No source available for k - task may be stuck"));
  const TaskState* c = f.b.s->task("c-1");
  // Several outcomes are allowed: c-1 may be gone, in another state, or placed elsewhere. It just
  // may not stay Processing on dst, waiting for a copy that will not come.
  EXPECT_TRUE(!c || c->state != S::Processing || !c->processing_on || c->processing_on->view() != "dst");
}

TEST(SchedTransferFailed, OneOfTwoAttemptsRetiredSilently) {
  Fixture f;
  // A direct emit adds a second attempt to the same record, so 20 bytes are pending before the
  // failure.
  emit_send_now(*f.b.s, W("src"), K("k"), 10, W("dst"), std::nullopt, W("c"), W("cg"), W("sg"), f.out);
  ASSERT_EQ(f.record()->attempts, 2u);
  f.b.s->set_task_state("k", S::Erred);
  LogCapture logs("info");
  // The report retires one of the two attempts, which takes the bytes from 20 to 10. The other
  // copy may still arrive, so no new source is sought, although k is Erred, and c-1 stays where it
  // is.
  f.fail("src", "connection reset");
  ASSERT_TRUE(f.record());
  EXPECT_EQ(f.record()->attempts, 1u);
  EXPECT_EQ(f.b.s->worker("dst")->pending_incoming_bytes, 10);
  EXPECT_FALSE(logs.has("No source available"));
  EXPECT_EQ(f.b.s->task("c-1")->state, S::Processing);
}

TEST(SchedTransferFailed, KeyNamedDataNotFoundInAReceiveFailureRetries) {
  Fixture f;
  // Reported by the destination: the reason ends with a client-chosen key.
  f.b.s->task("k")->who_has.insert(W("other"));
  f.b.s->worker("other")->has_what.insert(K("k"));
  // The phrase comes at the end of this reason, not at its start. Taking it for a lost-data report
  // would strike src off as a holder although it still has k.
  auto m = f.fail("src", "receive-to-disk write failed: data not found");
  EXPECT_TRUE(f.b.s->task("k")->who_has.contains(W("src")));  // the source keeps its holding
  EXPECT_TRUE(f.b.s->worker("src")->has_what.contains(K("k")));
  ASSERT_TRUE(f.record());
  // Both workers hold k, yet the retry moves to the one that did not just fail.
  EXPECT_EQ(f.record()->source.view(), "other");
  EXPECT_EQ(Fixture::sends_from(m, "other"), 1u);
}

}  // namespace sched_transfer_failed_test
