// The client's result table: applying scheduler batches, waking waiters, disconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/messages.hpp"
#include "core/spans.hpp"
#include "python/client_table.hpp"
#include "python/scheduler_dispatch.hpp"

namespace client_table_test {

using namespace velmor::client;
using velmor_core::ClientMessage;
using velmor_core::KeyValue;
using namespace std::chrono_literals;

// Feeds batches of scheduler messages to a client's result table and checks the state they leave
// behind. Client owns a table, registers keys with notifiers and passes the parts of the table to
// handle_client_messages; its other methods copy the state into plain strings that are easy to
// compare. Keys have to be registered before a batch arrives, since outcomes for unknown keys are
// dropped. Later tests cover disconnection and threads that sleep on a notifier or on the batch
// counter while a signal arrives.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Only the header is filled in; it is the part that describe reads back.
SerializedValue value(std::string_view header) {
  SerializedValue v;
  v.header = bytes(header);
  return v;
}

ClientMessage result(const char* k, const char* v) { return ClientMessage::TaskResult{TaskKey(k), value(v)}; }
ClientMessage erred(const char* k, const char* e) { return ClientMessage::TaskErred{TaskKey(k), bytes(e)}; }
ClientMessage in_memory(const char* k) { return ClientMessage::KeyInMemory{TaskKey(k)}; }
ClientMessage many_in_memory(std::vector<const char*> ks) {
  ClientMessage::KeysInMemory m;
  for (auto* k : ks) m.keys.emplace_back(k);
  return m;
}
ClientMessage many_results(std::vector<std::pair<const char*, const char*>> kvs) {
  ClientMessage::TaskResults m;
  for (auto& [k, v] : kvs) m.results.emplace_back(TaskKey(k), value(v));
  return m;
}
ClientMessage restarted() { return ClientMessage::ClusterRestarted{}; }
ClientMessage ingested(uint64_t id) { return ClientMessage::SubmissionIngested{id}; }
ClientMessage failed(uint64_t id, const char* text, bool fallback) {
  return ClientMessage::SubmissionFailed{id, bytes(text), fallback};
}
ClientMessage restart_complete(uint64_t id) { return ClientMessage::RestartComplete{id}; }

// "v:" + value header or "e:" + exception bytes.
std::string describe(const TaskOutcome& o) {
  if (const auto* e = std::get_if<TaskError>(&o)) return "e:" + std::string(e->exception.begin(), e->exception.end());
  // An outcome that is not an error has to be a value here, as std::get throws otherwise.
  const auto& h = std::get<SerializedValue>(o).header;
  return "v:" + std::string(h.begin(), h.end());
}

struct Client {
  ClientResultTable t = ClientResultTable::create();
  // Shares each notifier with the table, so a test can ask whether a key was woken without going
  // through the table.
  std::map<std::string, std::shared_ptr<KeyNotifier>> registered;

  // Registering a key again replaces its notifier in both maps, so done() then no longer reports
  // on the old one.
  void register_key(const std::string& k) {
    auto n = std::make_shared<KeyNotifier>();
    registered[k] = n;
    std::lock_guard<std::mutex> lock(t.notifiers->m);
    t.notifiers->value.insert_or_assign(TaskKey(k), n);
  }
  // The log is optional and off in a new table. An existing log is left alone, so a second call
  // does not erase the recorded keys.
  void enable_log() {
    std::lock_guard<std::mutex> lock(t.completion_log->m);
    if (!t.completion_log->value) t.completion_log->value.emplace();
  }
  // Leases, the connected flag and the disconnect reason are not passed on, so a batch has no
  // access to them through these arguments.
  void apply(std::vector<ClientMessage> batch) {
    velmor::scheduler::handle_client_messages(std::move(batch), *t.results, *t.notifiers, *t.batch_notify,
                                              *t.completion_log, *t.first_error, *t.pending_submissions,
                                              *t.pending_restarts, *t.restart_generation);
  }
  // Copies under the lock into a sorted map, so comparisons do not depend on the table's own
  // order.
  std::map<std::string, std::string> results() {
    std::lock_guard<std::mutex> lock(t.results->m);
    std::map<std::string, std::string> out;
    for (auto& [k, o] : t.results->value) out[k.str()] = describe(*o);
    return out;
  }
  // An absent log and an empty one both come back as an empty vector; a test that must tell them
  // apart has to look at the optional itself.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(t.completion_log->m);
    std::vector<std::string> out;
    if (t.completion_log->value)
      for (auto& k : *t.completion_log->value) out.push_back(k.str());
    return out;
  }
  std::optional<std::pair<std::string, std::string>> first_error() {
    std::lock_guard<std::mutex> lock(t.first_error->m);
    if (!t.first_error->value) return std::nullopt;
    auto& [k, b] = *t.first_error->value;
    return std::pair{k.str(), std::string(b.begin(), b.end())};
  }
  // Keys come out in alphabetical order, not in the order they were woken.
  std::vector<std::string> done() {
    std::vector<std::string> out;
    for (auto& [k, n] : registered)
      if (n->done()) out.push_back(k);
    return out;
  }
};

using Err = std::optional<std::pair<std::string, std::string>>;

// Describes the state before a batch, the batch, and the full state expected after it.
// want_signals is the batch counter, which starts at 0 in a new table, and want_done must be
// sorted because done() is.
struct DispatchCase {
  const char* name;
  std::vector<std::string> registered;
  Err first_error_before;
  std::vector<ClientMessage> batch;
  std::map<std::string, std::string> want_results;
  uint64_t want_signals;
  std::vector<std::string> want_log;
  Err want_first_error;
  uint64_t want_generation;
  std::vector<std::string> want_done;
};

TEST(HandleClientMessages, AppliesBatches) {
  // A run of messages that stores or announces something signals once, however many keys it holds,
  // and a restart ends the run and signals once itself. So result, restart, result, restart,
  // result gives 3 + 2 = 5. A restart clears results and the first error, but not the log or the
  // notifiers already woken. Within a run, outcomes are logged before in-memory keys, and a key is
  // logged once for each message that names it.
  const std::vector<DispatchCase> cases = {
      {"result of a registered key is stored and wakes it", {"a"}, {}, {result("a", "1")},
       {{"a", "v:1"}}, 1, {"a"}, {}, 0, {"a"}},
      {"result nobody registered is dropped without a signal", {"a"}, {}, {result("x", "1")},
       {}, 0, {}, {}, 0, {}},
      {"an unregistered result beside a delivered one", {"a"}, {}, {result("x", "1"), result("a", "2")},
       {{"a", "v:2"}}, 1, {"a"}, {}, 0, {"a"}},
      {"no registrations at all drops every outcome", {}, {}, {result("a", "1"), erred("b", "E")},
       {}, 0, {}, {}, 0, {}},
      {"in-memory notices for unregistered keys only signal", {"a"}, {}, {in_memory("x"), many_in_memory({"y", "z"})},
       {}, 1, {}, {}, 0, {}},
      {"in-memory notices wake registered keys", {"a", "b", "c"}, {}, {many_in_memory({"a", "b"})},
       {}, 1, {"a", "b"}, {}, 0, {"a", "b"}},
      {"acknowledgements alone leave the counter", {"a"}, {}, {ingested(1), failed(2, "no", true), restart_complete(3)},
       {}, 0, {}, {}, 0, {}},
      {"two outcomes for one key: the later stays, logged twice", {"a"}, {}, {result("a", "1"), result("a", "2")},
       {{"a", "v:2"}}, 1, {"a", "a"}, {}, 0, {"a"}},
      {"error then value: value stays, error still first", {"a"}, {}, {erred("a", "E"), result("a", "1")},
       {{"a", "v:1"}}, 1, {"a", "a"}, Err{{"a", "E"}}, 0, {"a"}},
      {"two errors: the first in batch order is kept", {"a", "b"}, {}, {erred("b", "Eb"), erred("a", "Ea")},
       {{"a", "e:Ea"}, {"b", "e:Eb"}}, 1, {"b", "a"}, Err{{"b", "Eb"}}, 0, {"a", "b"}},
      {"a present first error is never replaced", {"a", "b"}, Err{{"z", "Z"}}, {erred("a", "Ea"), erred("b", "Eb")},
       {{"a", "e:Ea"}, {"b", "e:Eb"}}, 1, {"a", "b"}, Err{{"z", "Z"}}, 0, {"a", "b"}},
      {"outcome keys precede in-memory keys in the log", {"a", "b", "c"}, {},
       {in_memory("a"), result("b", "1"), many_in_memory({"c"}), many_results({{"a", "2"}})},
       {{"a", "v:2"}, {"b", "v:1"}}, 1, {"b", "a", "a", "c"}, {}, 0, {"a", "b", "c"}},
      {"a restart clears results and first error", {"a"}, Err{{"z", "Z"}}, {restarted()},
       {}, 1, {}, {}, 1, {}},
      // Applied in order: what came before the restart is cleared with the old cluster.
      {"a result before a restart is cleared by it", {"a"}, {}, {result("a", "old"), restarted()},
       {}, 2, {"a"}, {}, 1, {"a"}},
      {"an error before a restart does not stay the first error", {"a"}, {}, {erred("a", "E"), restarted()},
       {}, 2, {"a"}, {}, 1, {"a"}},
      {"a result after a restart is kept", {"a"}, {}, {restarted(), result("a", "new")},
       {{"a", "v:new"}}, 2, {"a"}, {}, 1, {"a"}},
      {"results around two restarts", {"a", "b"}, {},
       {result("a", "1"), restarted(), result("b", "2"), restarted(), result("a", "3")},
       {{"a", "v:3"}}, 5, {"a", "b", "a"}, {}, 2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, so signal and restart counts start from zero.
    Client cl;
    for (auto& k : c.registered) cl.register_key(k);
    cl.enable_log();
    // Set directly and without the lock, as no other thread knows this table yet.
    if (c.first_error_before)
      cl.t.first_error->value.emplace(TaskKey(c.first_error_before->first), bytes(c.first_error_before->second));
    cl.apply(c.batch);
    EXPECT_EQ(cl.results(), c.want_results);
    EXPECT_EQ(cl.t.batch_notify->current(), c.want_signals);
    EXPECT_EQ(cl.log(), c.want_log);
    EXPECT_EQ(cl.first_error(), c.want_first_error);
    EXPECT_EQ(cl.t.restart_generation->load(), c.want_generation);
    EXPECT_EQ(cl.done(), c.want_done);
  }
}

// enable_log is not called here: a batch must not create the log, yet the result is still stored.
TEST(HandleClientMessages, AbsentCompletionLogStaysAbsent) {
  Client cl;
  cl.register_key("a");
  cl.apply({result("a", "1")});
  EXPECT_FALSE(cl.t.completion_log->value.has_value());
  EXPECT_EQ(cl.results().size(), 1u);
}

TEST(HandleClientMessages, RestartKeepsRegistrationsSoLaterBatchesStore) {
  Client cl;
  cl.register_key("a");
  // Gives the key a lease, to show that a restart leaves leases as well as registrations in place.
  cl.t.leases->value[TaskKey("a")] = 1;
  cl.apply({result("a", "1"), restarted()});
  // This result is stored only because "a" is still registered; otherwise it would be dropped as
  // unknown.
  cl.apply({result("a", "2")});
  EXPECT_EQ(cl.results(), (std::map<std::string, std::string>{{"a", "v:2"}}));
  EXPECT_EQ(cl.t.notifiers->value.size(), 1u);
  EXPECT_EQ(cl.t.leases->value.size(), 1u);
}

// Storing outcomes is traced as a client span; a batch without outcomes records none.
TEST(HandleClientMessages, TracesStoringOutcomes) {
  namespace spans = velmor_core::spans;
  // Tracing state is shared by the whole process, so spans left by earlier code are taken out
  // first and tracing is turned off again at the end.
  spans::enable_tracing(64);
  (void)spans::take_spans();
  Client cl;
  cl.register_key("a");
  // Both messages are handled but carry no outcome, so this batch must add no span.
  cl.apply({in_memory("a"), ingested(5)});
  // Two outcomes, one of them for an unregistered key, still give a single span: it covers the
  // batch, not each result.
  cl.apply({result("a", "1"), result("x", "2")});
  auto recorded = spans::take_spans();
  spans::disable_tracing();
  // An assertion, not an expectation, because the next line indexes the first element.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "client.receive_result");
}

TEST(HandleClientMessages, AnswersPendingSubmissionsAndRestarts) {
  Client cl;
  // The sending half goes into the table under the request id, where the batch finds it; the
  // receiving half stays here as the waiting caller.
  auto [ok_tx, ok_rx] = velmor_base::rt::make_oneshot<SubmissionAck>();
  auto [fail_tx, fail_rx] = velmor_base::rt::make_oneshot<SubmissionAck>();
  auto [gone_tx, gone_rx] = velmor_base::rt::make_oneshot<SubmissionAck>();
  auto [restart_tx, restart_rx] = velmor_base::rt::make_oneshot<RestartDone>();
  cl.t.pending_submissions->value.emplace(1, std::move(ok_tx));
  cl.t.pending_submissions->value.emplace(2, std::move(fail_tx));
  cl.t.pending_submissions->value.emplace(3, std::move(gone_tx));
  cl.t.pending_restarts->value.emplace(7, std::move(restart_tx));
  { auto dropped = std::move(gone_rx); }  // its caller stopped waiting

  // Unknown ids (a caller that timed out and removed its entry) are ignored.
  cl.apply({ingested(1), failed(2, "cannot expand", true), ingested(3), ingested(99), failed(98, "lost", false),
            restart_complete(7), restart_complete(97)});

  // try_recv does not wait, so the answer must already have been sent when apply returns.
  auto ok = ok_rx.try_recv();
  ASSERT_TRUE(ok.ok());
  // The outer ok says that an answer arrived, the inner one that the scheduler accepted the
  // submission. In the failed case below the first is true and the second false.
  EXPECT_TRUE(ok.value().ok);
  auto bad = fail_rx.try_recv();
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad.value().ok);
  EXPECT_EQ(bad.value().exception, "cannot expand");
  EXPECT_TRUE(bad.value().fallback);
  EXPECT_TRUE(restart_rx.try_recv().ok());
  // Id 3 is removed too, although its receiver was gone, so an abandoned request leaves no entry
  // behind.
  EXPECT_TRUE(cl.t.pending_submissions->value.empty());
  EXPECT_TRUE(cl.t.pending_restarts->value.empty());
  // Answers reach their callers through the channels, so the batch counter does not move.
  EXPECT_EQ(cl.t.batch_notify->current(), 0u);
}

TEST(ClientTable, DisconnectReasonKeepsTheFirst) {
  auto t = ClientResultTable::create();
  record_client_disconnect_reason(*t.disconnect_reason, "scheduler recv ended: channel closed");
  record_client_disconnect_reason(*t.disconnect_reason, "scheduler send failed: channel closed");
  EXPECT_EQ(t.disconnect_reason->value, "scheduler recv ended: channel closed");
}

TEST(ClientTable, DisconnectWithoutFuturesClearsConnectedAndSignals) {
  auto t = ClientResultTable::create();
  ASSERT_TRUE(t.connected->load());
  // The counter must move even with no notifier registered, or a thread waiting on it would not
  // learn of the disconnection.
  mark_client_disconnected(*t.connected, *t.notifiers, *t.batch_notify);
  EXPECT_FALSE(t.connected->load());
  EXPECT_EQ(t.batch_notify->current(), 1u);
}

// A future asleep on its own notifier wakes on disconnection and already sees it.
TEST(ClientTable, DisconnectWakesNotifierWaiters) {
  Client cl;
  cl.register_key("a");
  cl.register_key("b");
  auto waiting = std::async(std::launch::async, [&] {
    // Reads the flag right after waking, so connected has to be cleared before the notifiers are
    // set. The 60 seconds only keep a failure from hanging the test.
    const bool woke = cl.registered["a"]->wait_done_for(60s);
    return woke && !cl.t.connected->load();
  });
  mark_client_disconnected(*cl.t.connected, *cl.t.notifiers, *cl.t.batch_notify);
  EXPECT_TRUE(waiting.get());
  // Disconnection marks keys done without any outcome, so a done notifier alone does not prove
  // that a result exists.
  EXPECT_EQ(cl.done(), (std::vector<std::string>{"a", "b"}));
}

// The counter is read, then a batch lands, then the waiter goes to sleep: it must not sleep
// through that batch. Each round forces the signal between the read and the wait.
TEST(BatchNotify, SignalBetweenReadAndWaitIsNotLost) {
  for (int round = 0; round < 200; ++round) {
    Client cl;
    cl.register_key("a");
    // The first latch tells the main thread that the counter was read; the second keeps the waiter
    // from its wait until the batch has been applied.
    std::latch read(1), signalled(1);
    auto waiter = std::async(std::launch::async, [&] {
      const uint64_t seen = cl.t.batch_notify->current();
      read.count_down();
      signalled.wait();
      // wait_past returns the counter it saw, so a value equal to seen means that the time ran
      // out.
      return cl.t.batch_notify->wait_past(seen, 60s) != seen;
    });
    read.wait();
    // The key must be registered: a dropped result would not move the counter, and the waiter
    // would sleep until the timeout.
    cl.apply({result("a", "1")});
    signalled.count_down();
    ASSERT_TRUE(waiter.get()) << "round " << round;
  }
}

// The waiter may already sleep when the batch lands, or not yet: either way it wakes.
TEST(BatchNotify, SignalRacingTheWaitIsNotLost) {
  // Repeated because the order of signal and wait is left to chance here, and one round would try
  // just one order.
  for (int round = 0; round < 200; ++round) {
    BatchNotify notify;
    std::latch read(1);
    auto waiter = std::async(std::launch::async, [&] {
      const uint64_t seen = notify.current();
      read.count_down();
      return notify.wait_past(seen, 60s) != seen;
    });
    // The signal has to come after the read. If it came first, seen would already hold the new
    // value and the waiter would wait for a second signal that is not sent.
    read.wait();
    signal_batch_notify(notify);
    ASSERT_TRUE(waiter.get()) << "round " << round;
  }
}

}  // namespace client_table_test
