/*
 * Exercises how a client waits for, gathers and releases futures, without a connection. The Client
 * fixture holds a result table and both ends of a request queue; tests claim futures from the
 * table, feed it message batches as a scheduler would send them, then run one bounded wait slice
 * and check how it ended. Requests stay in the queue until a test reads them back as short texts.
 * Order matters: a future must be claimed before the delivery meant to complete it, because a
 * later claim gets a notifier of its own. The first tests cover helpers for timeouts, settings,
 * task numbers and text.
 */
#include "python/client_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "core/messages.hpp"
#include "python/scheduler_dispatch.hpp"

namespace client_core_test {

using namespace velmor::client;
using namespace std::chrono_literals;
using velmor_core::ClientMessage;
using velmor_core::Message;

TEST(ClientCore, TimeoutsThatCannotBeDurationsAreRefused) {
  // The upper limit comes from counting nanoseconds in 64 signed bits, which ends near 9.22e9
  // seconds: 1e9 fits and 9.3e9 does not. Negative zero compares equal to zero, so it passes.
  struct Case {
    double seconds;
    bool ok;
  } cases[] = {{0, true},      {-0.0, true},  {2.5, true},          {1e9, true},          {-1, false},
               {9.3e9, false}, {1e300, false}, {std::nan(""), false}, {INFINITY, false}, {-INFINITY, false}};
  for (auto c : cases) EXPECT_EQ(timeout_duration(c.seconds).has_value(), c.ok) << c.seconds;
  EXPECT_EQ(timeout_duration(2.5)->count(), 2500000000);
}

TEST(ClientCore, MapBatchSizeSetting) {
  // The whole text must be an unsigned decimal, with a leading plus allowed and a leading space
  // not. Zero and numbers past 64 bits fall back to 1000 like malformed text, while the largest
  // 64-bit value is still taken as it is.
  struct Case {
    std::optional<std::string> value;
    uint64_t size;
  } cases[] = {{std::nullopt, 1000}, {"2", 2},     {"+7", 7},    {"0", 1000},  {"-5", 1000},
               {"abc", 1000},        {" 3", 1000}, {"", 1000},   {"+", 1000},  {"99999999999999999999", 1000},
               {"18446744073709551615", UINT64_MAX}};
  for (auto& c : cases) EXPECT_EQ(map_batch_size(c.value), c.size) << c.value.value_or("<unset>");
}

// The counter holds the last number taken and the call returns the first of its block: from 1,
// taking three returns 2 and leaves 4.
TEST(ClientCore, TaskNumbersFitAnI32AndStayUsedWhenTheyDoNot) {
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(take_task_numbers(counter, 1).value(), 1u);
  EXPECT_EQ(take_task_numbers(counter, 3).value(), 2u);
  EXPECT_EQ(counter.load(), 4u);
  counter = kMaxTaskNumber - 1;
  EXPECT_EQ(take_task_numbers(counter, 1).value(), kMaxTaskNumber);
  // The block would be 2147483648 and 2147483649, and the error names its last number. The counter
  // has moved past both all the same, so a refused block is not handed out again.
  auto over = take_task_numbers(counter, 2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "task priority 2147483649 is outside the supported i32 range");
  EXPECT_EQ(counter.load(), kMaxTaskNumber + 2);
  // Adding to this value would wrap around, so the error has no number to name and the counter
  // stays put.
  counter = UINT64_MAX;
  EXPECT_EQ(take_task_numbers(counter, 1).error(), "task priority is outside the supported i32 range");
  EXPECT_EQ(counter.load(), UINT64_MAX);
}

TEST(ClientCore, KeyTokenIsTheNumberThenSixteenHexDigits) {
  const std::string t = client_key_token(7);
  ASSERT_EQ(t.size(), 2 + 16u);
  EXPECT_EQ(t.substr(0, 2), "7-");
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  // The hex part is the same for both numbers within one process, so only the leading number tells
  // these tokens apart.
  EXPECT_EQ(client_key_token(8).substr(2), t.substr(2));
}

TEST(ClientCore, TextsOfTheFuture) {
  EXPECT_EQ(map_group_metadata("inc", 3), R"({"function":"inc","ntasks":3,"op":"map"})");
  EXPECT_EQ(quoted_key("a\"b\\c\t\r\n"), R"("a\"b\\c\t\r\n")");
  // The explicit length keeps the embedded zero byte, which would otherwise end the literal after
  // x.
  EXPECT_EQ(quoted_key(std::string("x\0y", 3)), R"("x\0y")");
  // Printable é passes through, while the control character and the combining accent, which has no
  // width of its own, become escapes.
  EXPECT_EQ(quoted_key("\x01é\u0301"), "\"\\u{1}é\\u{301}\"");
  EXPECT_EQ(html_escape("\"&'<>x"), "&quot;&amp;&#39;&lt;&gt;x");
  EXPECT_EQ(future_card_html("finished", "k<"),
            "<div style=\"font-family: monospace; padding: 4px 8px; border: 1px solid #d0d7de; border-radius: 6px; "
            "display: inline-block; background: #f6f8fa;\"><span style=\"font-weight: 600;\">velmor.Future</span>"
            "&nbsp;<span style=\"color: #1a7f37; font-weight: 600;\">finished</span>&nbsp;<span style=\"color: "
            "#57606a;\">key=</span>k&lt;</div>");
  EXPECT_EQ(debug_text_list({"1", "a\"b"}), R"(["1", "a\"b"])");
}

// A client's state without its threads. The receiving end of the queue is kept here, so a test can
// see which requests were sent.
struct Client {
  ClientResultTable table = ClientResultTable::create();
  std::optional<RequestSender> tx;
  std::optional<RequestReceiver> rx;
  Client() {
    auto [s, r] = make_request_queue();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }
  std::unique_ptr<FutureRecord> future(const char* key) {
    // Claiming comes first because the record needs the notifier it yields. Each call is a claim
    // of its own, so two calls with one key act as two users of that key.
    auto n = claim_keys(table, {TaskKey(key)}).front();
    return std::make_unique<FutureRecord>(TaskKey(key), n, table, *tx, TaskKey("client-0"));
  }
  // Applies the batch on the calling thread, so a test can check the table as soon as this
  // returns.
  void deliver(std::vector<ClientMessage> batch) {
    velmor::scheduler::handle_client_messages(std::move(batch), *table.results, *table.notifiers,
                                              *table.batch_notify, *table.completion_log, *table.first_error,
                                              *table.pending_submissions, *table.pending_restarts,
                                              *table.restart_generation);
  }
  static ClientMessage value(const char* key) {
    return ClientMessage(ClientMessage::TaskResult{TaskKey(key), velmor_core::SerializedValue{}});
  }
  static ClientMessage error(const char* key) {
    // The one-byte payload is what the gather tests compare the reported error with.
    return ClientMessage(ClientMessage::TaskErred{TaskKey(key), velmor_core::Bytes{'e'}});
  }
  // Empties the queue without blocking and stops at the first failed receive. Reading consumes, so
  // a second call reports only newer requests. Just the first key of a message is shown, and
  // scheduler messages of other kinds are skipped.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (;;) {
      auto m = rx->try_recv();
      if (!m.ok()) return out;
      auto& to = std::get<Message::ToScheduler>(m.value());
      if (auto* r = std::get_if<velmor_core::SchedulerMessage::ClientReleasesKeys>(&to.msg))
        out.push_back("release " + std::string(r->keys.at(0).view()));
      else if (auto* d = std::get_if<velmor_core::SchedulerMessage::ClientDesires>(&to.msg))
        out.push_back("desire " + std::string(d->keys.at(0).view()));
    }
  }
};

// Runs one slice from now. Without a timeout only the slice's own end limits the wait, so a
// pending future gives SliceOver, not TimedOut.
WaitOutcome slice(const FutureRecord& f, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  const auto start = Clock::now();
  return future_wait_slice(f, start, timeout, start + kWaitSlice);
}

TEST(ClientCore, FutureWaitOrderOfChecks) {
  Client c;
  auto f = c.future("k");
  EXPECT_EQ(slice(*f).end, WaitEnd::SliceOver);
  c.deliver({Client::value("k")});
  // The deadline comes first: a timeout of 0 never reads an outcome already there.
  EXPECT_EQ(slice(*f, 0ns).end, WaitEnd::TimedOut);
  EXPECT_EQ(slice(*f).end, WaitEnd::Ready);
  EXPECT_EQ(future_status(*f), "finished");
  // A restart outranks a stored value: the future that was just finished now counts as cancelled.
  c.table.restart_generation->fetch_add(1);
  auto o = slice(*f);
  EXPECT_EQ(o.end, WaitEnd::Cancelled);
  EXPECT_EQ(o.key.view(), "k");
  EXPECT_EQ(future_status(*f), "cancelled");

  // Claimed after the restart, so it belongs to the new generation and can only end through the
  // disconnect below.
  auto g = c.future("g");
  // The reason goes in before the mark that wakes waiters, so a woken waiter finds it there.
  record_client_disconnect_reason(*c.table.disconnect_reason, "scheduler recv ended: x");
  mark_client_disconnected(*c.table.connected, *c.table.notifiers, *c.table.batch_notify);
  o = slice(*g);
  EXPECT_EQ(o.end, WaitEnd::Disconnected);
  EXPECT_EQ(o.reason.value(), "scheduler recv ended: x");
  // The disconnect marks the notifier done although no outcome came, so done alone does not mean
  // finished.
  EXPECT_TRUE(future_done(*g));
  EXPECT_EQ(future_status(*g), "cancelled");
}

TEST(ClientCore, ADeliveryWakesTheWaitBeforeItsSliceEnds) {
  Client c;
  auto f = c.future("k");
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.deliver({Client::value("k")});
  });
  const auto t0 = Clock::now();
  // The slice would last 5 s, so ending within 2 s shows that the delivery woke it. The wide
  // margin allows for a busy machine.
  auto o = future_wait_slice(*f, t0, std::nullopt, t0 + 5s);
  t.join();
  EXPECT_EQ(o.end, WaitEnd::Ready);
  EXPECT_LT(Clock::now() - t0, 2s);
}

// A key known to be in memory whose value has not come yet: the wait sleeps until the next batch
// instead of re-checking in a loop (which would spend the slice on this thread's CPU).
TEST(ClientCore, WaitForAValueAfterTheInMemoryNoticeSleeps) {
  Client c;
  auto f = c.future("k");
  // The notice marks the notifier done but stores no value, so a wait that looked only at the
  // notifier would return at once and try again without pause.
  c.deliver({ClientMessage(ClientMessage::KeyInMemory{TaskKey("k")})});
  ASSERT_TRUE(future_done(*f));
  // Counts this thread's CPU time only, so load from other threads or processes does not disturb
  // the limit.
  auto cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  const int64_t cpu0 = cpu_ns();
  const auto t0 = Clock::now();
  EXPECT_EQ(future_wait_slice(*f, t0, std::nullopt, t0 + 100ms).end, WaitEnd::SliceOver);
  // Sleeping, the slice costs next to nothing; spinning, most of its 100 ms.
  EXPECT_LT(cpu_ns() - cpu0, 25'000'000);
  std::thread t([&] { c.deliver({Client::value("k")}); });
  const auto t1 = Clock::now();
  // The long slice is only a guard against hanging; the delivery from the other thread should end
  // it early.
  EXPECT_EQ(future_wait_slice(*f, t1, std::nullopt, t1 + 60s).end, WaitEnd::Ready);
  t.join();
}

TEST(ClientCore, ReleaseIsSentOnceForTheKeysLastFuture) {
  Client c;
  auto a = c.future("k");
  auto b = c.future("k");
  // The other future still claims the key, so this call only gives up its own claim and sends
  // nothing.
  EXPECT_FALSE(send_release(*a));
  destroy_future(*a);  // released already: nothing more
  EXPECT_TRUE(send_release(*b));
  EXPECT_FALSE(send_release(*b));
  EXPECT_EQ(c.queued(), std::vector<std::string>{"release k"});
}

TEST(ClientCore, AKeysFuturesShareOneNotifierAndOnlyTheLastTakesItsOutcome) {
  // Two calls of one client want the same key: whichever lets go first, the other still gets
  // the delivery and the stored outcome.
  for (bool later_goes_first : {true, false}) {
    // Each order starts from a fresh table and queue, so the release counted at the end belongs to
    // this round.
    Client c;
    auto first = c.future("k");
    auto second = c.future("k");
    EXPECT_EQ(first->notifier, second->notifier);
    c.deliver({Client::value("k")});
    // A claim after the delivery waits for its own request's answer.
    auto third = c.future("k");
    EXPECT_NE(third->notifier, first->notifier);
    // Dropping the late claim must not take the outcome that the two earlier futures still share.
    destroy_future(*third);
    destroy_future(*(later_goes_first ? second : first));
    EXPECT_EQ(c.table.results->value.count(TaskKey("k")), 1u);
    EXPECT_EQ(c.table.notifiers->value.count(TaskKey("k")), 1u);
    // The last claim takes the stored outcome and the notifier with it, and sends the only
    // release.
    destroy_future(*(later_goes_first ? first : second));
    EXPECT_EQ(c.table.results->value.count(TaskKey("k")), 0u);
    EXPECT_EQ(c.table.notifiers->value.count(TaskKey("k")), 0u);
    EXPECT_EQ(c.queued(), std::vector<std::string>{"release k"});
  }
}

TEST(ClientCore, AGatherLeavesTheOutcomeToAnotherGatherStillWaitingForIt) {
  Client c;
  auto a = c.future("k");
  auto b = c.future("k");
  // Both gathers are registered before the delivery, so the table knows that two of them need the
  // same outcome.
  GatherWait ga = start_gather(c.table, {a->key}, {a.get()});
  GatherWait gb = start_gather(c.table, {b->key}, {b.get()});
  EXPECT_EQ(ga.to_ask, std::vector<TaskKey>{TaskKey("k")});
  c.deliver({Client::value("k")});
  const auto t0 = Clock::now();
  EXPECT_EQ(gather_wait_slice(ga, t0, std::nullopt, t0 + kWaitSlice).end, WaitEnd::Ready);
  // The outcome stays stored here because the second gather has not read it yet; it is gone once
  // that one finishes too.
  finish_gather(ga);
  // A call claiming the key now waits for the answer to its own request: the gather that ends
  // meanwhile leaves it registered.
  auto late = c.future("k");
  EXPECT_EQ(gather_wait_slice(gb, t0, std::nullopt, t0 + kWaitSlice).end, WaitEnd::Ready);
  finish_gather(gb);
  EXPECT_TRUE(c.table.results->value.empty());
  c.deliver({ClientMessage(ClientMessage::KeyInMemory{TaskKey("k")})});
  // The notice reaches a notifier only through the table, so this shows that the late claim's
  // registration survived the end of the second gather.
  EXPECT_TRUE(late->notifier->done());
}

TEST(ClientCore, AGatherAsksOnlyForWhatIsMissingAndRaisesASettledErrorAtOnce) {
  Client c;
  auto v = c.future("v");
  auto e = c.future("e");
  auto m = c.future("m");
  c.deliver({Client::value("v"), Client::error("e")});
  // "m" still runs: its answer is asked for, and the error waits its turn in order.
  GatherWait g = start_gather(c.table, {m->key, v->key, e->key}, {m.get(), v.get(), e.get()});
  EXPECT_EQ(g.to_ask, std::vector<TaskKey>{TaskKey("m")});
  // An error already stored does not settle the gather while another of its futures is still
  // running.
  EXPECT_FALSE(g.settled_error);
  // With false the stored outcomes stay in place, which is why the next gather still finds the
  // error.
  finish_gather(g, false);
  // "m" is in memory, its value not here: every future is complete, so the error is what the
  // gather ends with, and nothing is asked for.
  c.deliver({ClientMessage(ClientMessage::KeyInMemory{TaskKey("m")})});
  GatherWait g2 = start_gather(c.table, {m->key, v->key, e->key}, {m.get(), v.get(), e.get()});
  EXPECT_TRUE(g2.to_ask.empty());
  EXPECT_EQ(g2.settled_error, velmor_core::Bytes{'e'});
  finish_gather(g2, false);
  // Finishing also removes the gather's own registration, whichever way the flag is set.
  EXPECT_TRUE(c.table.gathers->value.empty());
}

TEST(ClientCore, GatherScansEachKeyOnceAndFailsFastOnANewError) {
  Client c;
  std::vector<std::unique_ptr<FutureRecord>> fs;
  std::vector<const FutureRecord*> ptrs;
  std::vector<TaskKey> keys;
  for (int i = 0; i < 50; ++i) {
    fs.push_back(c.future(("k" + std::to_string(i)).c_str()));
    ptrs.push_back(fs.back().get());
    keys.push_back(fs.back()->key);
  }
  std::vector<ClientMessage> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(Client::value(("k" + std::to_string(i)).c_str()));
  c.deliver(std::move(batch));
  // The scan counter is global and earlier tests may have raised it, so only the difference
  // counts.
  const uint64_t before = g_gather_scanned.load();
  GatherWait g = start_gather(c.table, keys, ptrs);
  const auto t0 = Clock::now();
  EXPECT_EQ(gather_wait_slice(g, t0, std::nullopt, t0 + kWaitSlice).end, WaitEnd::Ready);
  // Fifty keys cost fifty looks. Starting over from the first key after each one would cost far
  // more.
  EXPECT_EQ(g_gather_scanned.load() - before, 50u);
  finish_gather(g);
  // Finishing without the flag takes the outcomes out of the table, unlike the calls with false
  // above.
  EXPECT_TRUE(c.table.results->value.empty());

  // f1 pending, f2 errs after the gather began: the error ends it at once.
  auto f1 = c.future("p1");
  auto f2 = c.future("p2");
  GatherWait g2 = start_gather(c.table, {f1->key, f2->key}, {f1.get(), f2.get()});
  c.deliver({Client::error("p2")});
  const auto t1 = Clock::now();
  auto o = gather_wait_slice(g2, t1, std::nullopt, t1 + kWaitSlice);
  EXPECT_EQ(o.end, WaitEnd::Failed);
  EXPECT_EQ(o.error, velmor_core::Bytes{'e'});
}

TEST(ClientCore, WaitAndAsCompletedSeeAResubmittedKeyThroughItsRegistration) {
  Client c;
  auto old = c.future("k");
  // A gather took the key's registration; a later submission of the key registered its own.
  {
    // The table is edited directly here, so the test takes the lock that guards it.
    std::lock_guard<std::mutex> lock(c.table.notifiers->m);
    c.table.notifiers->value.erase(TaskKey("k"));
  }
  auto fresh = c.future("k");
  c.deliver({ClientMessage(ClientMessage::KeyInMemory{TaskKey("k")})});
  // The old future's notifier is no longer in the table, so the delivery marks only the new one.
  // Completion must therefore also look up the key's current registration.
  EXPECT_FALSE(old->notifier->done());
  EXPECT_TRUE(future_complete(*old));
  WaitAll w{{old.get()}, lifecycle_watches({old.get()}), 0};
  const auto t0 = Clock::now();
  EXPECT_EQ(wait_all_slice(w, t0, 1s, t0 + kWaitSlice).end, WaitEnd::Ready);
  AsCompleted a = start_as_completed({old.get(), fresh.get()}, std::nullopt, false);
  EXPECT_EQ(as_completed_slice(a, t0, 1s, t0 + kWaitSlice).end, WaitEnd::Ready);
  // Ready entries are positions in the list passed in, not keys, so two futures of one key are
  // reported separately.
  EXPECT_EQ(a.ready, (std::vector<size_t>{0, 1}));
}

TEST(ClientCore, AsCompletedCursorReportsOnlyWhatCompletedSince) {
  Client c;
  // The log is optional, and giving it a value turns recording on. This must come before the first
  // delivery, or that completion would be missing from it.
  c.table.completion_log->value.emplace();
  auto a = c.future("a");
  auto b = c.future("b");
  c.deliver({Client::value("a")});
  AsCompleted first = start_as_completed({a.get(), b.get()}, std::nullopt, true);
  const auto t0 = Clock::now();
  // Unlike the wait on a single future, a timeout of 0 still reports what has already completed.
  ASSERT_EQ(as_completed_slice(first, t0, 0ns, t0 + kWaitSlice).end, WaitEnd::Ready);
  EXPECT_EQ(first.ready, std::vector<size_t>{0});
  EXPECT_EQ(first.cursor, 1u);
  // Resumes at cursor 1, behind the entry for a, so a is not reported again although it is still
  // in the list.
  AsCompleted again = start_as_completed({a.get(), b.get()}, first.cursor, true);
  EXPECT_EQ(as_completed_slice(again, t0, 0ns, t0 + kWaitSlice).end, WaitEnd::TimedOut);
  c.deliver({Client::value("b")});
  // The 1 s timeout still counts from t0, while the slice end is taken afresh because time has
  // passed since then.
  ASSERT_EQ(as_completed_slice(again, t0, 1s, Clock::now() + kWaitSlice).end, WaitEnd::Ready);
  EXPECT_EQ(again.ready, std::vector<size_t>{1});
}

TEST(ClientCore, ALifecycleCheckNamesTheOldestFutureOfARestartedClient) {
  Client c;
  auto a = c.future("a");
  c.table.restart_generation->fetch_add(1);
  auto b = c.future("b");
  // The two futures share one client and so collapse into one watch. Although b comes first in the
  // list, the watch keeps a, the one from before the restart.
  auto watches = lifecycle_watches({b.get(), a.get()});
  ASSERT_EQ(watches.size(), 1u);
  auto o = lifecycle_check(watches);
  EXPECT_EQ(o.end, WaitEnd::Cancelled);
  EXPECT_EQ(o.key.view(), "a");
}

// The connection drops after a wait's lifecycle check passed and before its scan: the drop marks
// every notifier done, so the scan finds everything complete. The wait must still report the
// lost connection, not a normal return.
ClientResultTable* g_dropped_table = nullptr;
// A plain function, because the hook holds a bare function pointer and cannot capture the table;
// it finds it through the global instead.
void drop_the_connection() {
  record_client_disconnect_reason(*g_dropped_table->disconnect_reason, "scheduler recv ended: gone");
  mark_client_disconnected(*g_dropped_table->connected, *g_dropped_table->notifiers, *g_dropped_table->batch_notify);
}

TEST(ClientCore, AScanThatFindsEverythingDoneAfterADropReportsTheDrop) {
  using Slice = WaitOutcome (*)(const FutureRecord&);
  // Each entry builds its watches while the client is still connected, so the drop falls between
  // the first check and the scan.
  const std::pair<const char*, Slice> waits[] = {
      {"wait",
       [](const FutureRecord& f) {
         WaitAll w{{&f}, lifecycle_watches({&f}), 0};
         const auto t0 = Clock::now();
         return wait_all_slice(w, t0, 5s, t0 + kWaitSlice);
       }},
      {"as_completed",
       [](const FutureRecord& f) {
         AsCompleted a = start_as_completed({&f}, std::nullopt, false);
         const auto t0 = Clock::now();
         return as_completed_slice(a, t0, 5s, t0 + kWaitSlice);
       }},
  };
  for (const auto& [name, slice] : waits) {
    Client c;
    auto f = c.future("k");
    // The pointer must be set before the hook is armed, since the hook follows it without a check.
    g_dropped_table = &c.table;
    g_wait_scan_hook.store(&drop_the_connection);
    const WaitOutcome o = slice(*f);
    // Disarmed straight after the slice, so that no later wait drops a connection through a table
    // that is gone.
    g_wait_scan_hook.store(nullptr);
    EXPECT_EQ(o.end, WaitEnd::Disconnected) << name;
    EXPECT_EQ(o.reason.value_or(""), "scheduler recv ended: gone") << name;
    EXPECT_TRUE(future_done(*f)) << name;
  }
}

}  // namespace client_core_test
