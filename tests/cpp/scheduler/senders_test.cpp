/*
 * Tests how outbound messages are merged, queued and written to peers, and what happens when a
 * write fails, stalls or is cancelled. The first tests hand a batch straight to flush_peer or
 * batch_worker_messages and compare one-line summaries of the result. The later ones register
 * recording connections, call queue_messages and then yield to the loop with settle(), since the
 * sender tasks write only when the loop runs them. Failure tests also pass reports through a queue
 * to handle_send_failures, with a small fake in place of the scheduler state. The timing buckets
 * and settings are process-wide, so tests that read or change them reset them.
 */
#include "scheduler/senders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/runtime/race.hpp"
#include "base/settings.hpp"
#include "core/timing_buckets.hpp"
#include "sched_test_util.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;
namespace tc = velmor_core::to_client;
namespace tw = velmor_core::to_worker;
using velmor_core::ClientMessage;
using velmor_core::WorkerMessage;

// ---- message builders and a one-line summary of what was written --------------------------

ClientMessage key_in_memory(std::string_view k) { return ClientMessage(tc::KeyInMemory{TaskKey(k)}); }
ClientMessage client_erred(std::string_view k) { return ClientMessage(tc::TaskErred{TaskKey(k), {}}); }
ClientMessage task_result(std::string_view k) { return ClientMessage(tc::TaskResult{TaskKey(k), {}}); }
ClientMessage task_results(std::string_view k) {
  tc::TaskResults r;
  r.results.emplace_back(TaskKey(k), velmor_core::SerializedValue{});
  return ClientMessage(std::move(r));
}
WorkerMessage compute(std::string_view k) {
  tw::ComputeTask t;
  t.key = TaskKey(k);
  return WorkerMessage(std::move(t));
}
WorkerMessage free_keys(std::string_view k) { return WorkerMessage(tw::FreeKeys{{TaskKey(k)}}); }

// The comma goes in front of a key once out holds text, so one key gives "a", two give "a,b" and
// an empty list gives an empty string.
std::string keys_text(const std::vector<TaskKey>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k.str();
  return out;
}

// "KeysInMemory(b,c)", "TaskErred(a)", "TaskResults(x,y)", "ComputeTasks(a,b)", "FreeKeys(k)".
std::string summary(const Message& m) {
  // The cast views the message as its underlying variant, and get_if gives null when another
  // alternative is held. The same pattern is used one level down for the client and worker message
  // inside.
  if (auto* c = std::get_if<Message::ToClient>(static_cast<const velmor_core::MessageVariant*>(&m))) {
    const auto& v = static_cast<const ClientMessage::Variant&>(c->msg);
    if (auto* k = std::get_if<tc::KeysInMemory>(&v)) return "KeysInMemory(" + keys_text(k->keys) + ")";
    if (auto* e = std::get_if<tc::TaskErred>(&v)) return "TaskErred(" + e->key.str() + ")";
    if (auto* r = std::get_if<tc::TaskResults>(&v)) {
      std::vector<TaskKey> ks;
      for (const auto& p : r->results) ks.push_back(p.first);
      return "TaskResults(" + keys_text(ks) + ")";
    }
    if (auto* s = std::get_if<tc::SubmissionFailed>(&v)) return "SubmissionFailed(" + std::to_string(s->submission_id) + ")";
    // Client messages without a case above are shown by their own name, without keys. A worker
    // message without a case gets one fixed text, so an expectation cannot tell two such kinds
    // apart.
    return std::string(c->msg.name());
  }
  if (auto* w = std::get_if<Message::ToWorker>(static_cast<const velmor_core::MessageVariant*>(&m))) {
    const auto& v = static_cast<const WorkerMessage::Variant&>(w->msg);
    if (auto* cts = std::get_if<tw::ComputeTasks>(&v)) {
      std::vector<TaskKey> ks;
      for (const auto& s : cts->tasks) ks.push_back(s.key);
      return "ComputeTasks(" + keys_text(ks) + ")";
    }
    if (auto* f = std::get_if<tw::FreeKeys>(&v)) return "FreeKeys(" + keys_text(f->keys) + ")";
    return "worker message";
  }
  return "other";
}

std::vector<std::string> summaries(const std::vector<Message>& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch) out.push_back(summary(m));
  return out;
}

std::string numbered(std::string_view prefix, int n) { return std::string(prefix) + std::to_string(n); }

// ---- flush_peer merges ----------------------------------------------------------------------

// The messages a batch's runs point into.
struct Owned {
  std::vector<WorkerMessage> worker;
  std::vector<ClientMessage> client;
};

// The batch is a function rather than a ready value, because flushing may move out of the
// messages; calling it builds them afresh. In writes, the outer list is the send_batch calls and
// the inner list the messages within one call.
struct MergeCase {
  const char* name;
  std::function<Owned()> batch;
  std::vector<std::vector<std::string>> writes;  // one entry per send_batch call
};

Owned client_items(std::vector<ClientMessage> ms) {
  Owned b;
  b.client = std::move(ms);
  return b;
}
Owned worker_items(std::vector<WorkerMessage> ms) {
  Owned b;
  b.worker = std::move(ms);
  return b;
}

// Owned is taken by value so that the vectors live in this coroutine's frame. The spans in the
// batch point into them and must stay valid until flush_peer has finished, across any suspension.
rt::Task<std::vector<std::vector<std::string>>> flush_once(Owned owned) {
  auto conn = std::make_shared<RecordingComm>();
  // Left empty: this flush has nowhere to report a failed write, and the recording connection
  // accepts every write here.
  std::optional<rt::Sender<SendFailure>> no_failures;
  OutboundBatch batch;
  // Split in two runs, as a batch taken from two queued lists is.
  const std::size_t half = owned.worker.size() / 2;
  std::span<WorkerMessage> all(owned.worker);
  // The halves need not be equal or filled: one item gives an empty run and a run of one, three
  // give 1 and 2, and 45 give 22 and 23. Merging therefore has to work across the border between
  // runs and cope with an empty one.
  if (!all.empty()) {
    batch.worker.push_back(all.first(half));
    batch.worker.push_back(all.subspan(half));
  }
  if (!owned.client.empty()) batch.client.push_back(std::span<ClientMessage>(owned.client));
  const bool go_on = co_await flush_peer(conn, TaskKey("p"), no_failures, batch, std::chrono::seconds(1));
  // A flush whose writes succeed must tell the sender to carry on.
  EXPECT_TRUE(go_on);
  std::vector<std::vector<std::string>> out;
  for (const auto& b : conn->batches) out.push_back(summaries(b));
  co_return out;
}

TEST(Senders, FlushMergesLikeMessages) {
  std::vector<std::string> cts_20a, cts_20b, cts_5;
  std::vector<std::string> many;
  const std::vector<MergeCase> cases = {
      {"keys first, then the other client messages",
       [] { return client_items({client_erred("a"), key_in_memory("b"), key_in_memory("c")}); },
       {{"KeysInMemory(b,c)", "TaskErred(a)"}}},
      {"single results merge; a TaskResults passes unchanged after them",
       [] {
         // The full TaskResults for z stands between the single results, yet y and w still join x
         // in one message and z comes after it.
         return client_items({task_result("x"), task_results("z"), task_result("y"), task_result("w")});
       },
       {{"TaskResults(x,y,w)", "TaskResults(z)"}}},
      {"KeysInMemory and KeyInMemory join one list",
       [] {
         std::vector<ClientMessage> ms;
         ms.push_back(key_in_memory("a"));
         ms.push_back(ClientMessage(tc::KeysInMemory{{TaskKey("b"), TaskKey("c")}}));
         return client_items(std::move(ms));
       },
       {{"KeysInMemory(a,b,c)"}}},
      {"another worker message cuts the compute run",
       [] { return worker_items({compute("a"), free_keys("k"), compute("b")}); },
       {{"ComputeTasks(a)", "FreeKeys(k)", "ComputeTasks(b)"}}},
      {"client part before worker part, each its own write",
       [] {
         // The worker item is added before the client item, so the expected order of writes comes
         // from flush_peer and not from the order of building.
         auto items = worker_items({compute("a")});
         items.client.push_back(key_in_memory("b"));
         return items;
       },
       {{"KeysInMemory(b)"}, {"ComputeTasks(a)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run() makes a new loop for the case and flush_once a new connection, so no write carries
    // over from one case to the next.
    EXPECT_EQ(run(flush_once(c.batch())), c.writes);
  }
}

// Calls the cutting step alone: 45 specs become messages of 20, 20 and 5, and the last starts at
// t40. The pending list must be left empty, since its specs now belong to the messages.
TEST(Senders, BatchWorkerMessagesCutsRunsOfTwenty) {
  std::vector<velmor_core::ComputeTaskSpec> pending(45);
  for (int i = 0; i < 45; ++i) pending[i].key = TaskKey(numbered("t", i));
  std::vector<Message> out;
  batch_worker_messages(TaskKey("w"), out, pending);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(summary(out[2]), "ComputeTasks(t40,t41,t42,t43,t44)");
}

// The same 45 tasks, now through flush_peer and split in runs of 22 and 23. The second message has
// to take the last two of the first run and 18 of the second, so the limit of 20 is counted over
// the whole batch. The three messages still go out in one write.
TEST(Senders, ComputeRunsOfAtMostTwenty) {
  std::vector<WorkerMessage> ms;
  for (int i = 0; i < 45; ++i) ms.push_back(compute(numbered("t", i)));
  auto writes = run(flush_once(worker_items(std::move(ms))));
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 3u);
  // Counts the separators and adds one, which is right for a list with at least one key and no
  // comma inside a key.
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), ',') + 1; };
  EXPECT_EQ(count(writes[0][0]), 20);
  EXPECT_EQ(count(writes[0][1]), 20);
  EXPECT_EQ(count(writes[0][2]), 5);
  EXPECT_EQ(writes[0][2], "ComputeTasks(t40,t41,t42,t43,t44)");
}

// ---- queue_messages and the sender tasks ---------------------------------------------------

struct Fixture {
  std::shared_ptr<velmor_comm::ConnectionManager> cm;
  std::shared_ptr<PeerSenders> senders;
};

// The default of ten seconds is far longer than a few rounds of yielding take, so the timeout
// stays out of the way unless a test passes a shorter one.
rt::Task<Fixture> fixture(std::chrono::nanoseconds worker_timeout = std::chrono::seconds(10)) {
  Fixture f;
  f.cm = co_await bind_manager();
  // The senders get the executor of the loop that run() created for this test, so settle() in the
  // test body gives their tasks a turn.
  f.senders = std::make_shared<PeerSenders>(co_await rt::asio::this_coro::executor, worker_timeout);
  co_return f;
}

// Checks two rules on one queue_messages call: key notices for a client are folded and moved to
// the front, and a worker's long queue is written in portions of at most a hundred.
rt::Task<void> queue_order_and_batches() {
  Fixture f = co_await fixture();
  auto client = std::make_shared<RecordingComm>();
  auto worker = std::make_shared<RecordingComm>();
  f.cm->try_register(TaskKey("c"), client);
  f.cm->try_register(TaskKey("w"), worker);

  ClientMessages cmsgs;
  cmsgs[TaskKey("c")].push_back(client_erred("a"));
  cmsgs[TaskKey("c")].push_back(key_in_memory("b"));
  cmsgs[TaskKey("c")].push_back(key_in_memory("c"));
  WorkerMessages wmsgs;
  for (int i = 0; i < 150; ++i) wmsgs[TaskKey("w")].push_back(free_keys(numbered("k", i)));
  queue_messages(*f.senders, *f.cm, std::move(cmsgs), std::move(wmsgs));
  // Checked before the loop gets a turn: the sender must exist as soon as queue_messages returns,
  // although it has written nothing yet.
  CO_ASSERT(f.senders->has_sender("c"));
  co_await settle();

  // The count is a CO_ASSERT because the next line indexes the vector; going on with an empty one
  // would be undefined behaviour.
  CO_ASSERT(client->batches.size() == 1u);
  EXPECT_EQ(summaries(client->batches[0]), strs({"KeysInMemory(b,c)", "TaskErred(a)"}));
  // 150 items queued before the sender first ran: writes of 100 and 50.
  CO_ASSERT(worker->batches.size() == 2u);
  EXPECT_EQ(worker->batches[0].size(), 100u);
  EXPECT_EQ(worker->batches[1].size(), 50u);
  // The last item queued is the last one written, so the cut into two writes keeps the order.
  EXPECT_EQ(summary(worker->batches[1].back()), "FreeKeys(k149)");
}

TEST(Senders, QueueMessagesFoldsKeysAndBatchesAHundred) { run(queue_order_and_batches()); }

rt::Task<void> departed_and_replaced() {
  LogCapture logs;
  Fixture f = co_await fixture();
  // No connection and no sender: dropped with a debug line.
  WorkerMessages wm;
  // The newline in the name is deliberate: the log line must show it escaped, as a backslash and
  // an n, and so stay on one line.
  wm[TaskKey("gone\n")].push_back(free_keys("a"));
  queue_messages(*f.senders, *f.cm, {}, std::move(wm));
  EXPECT_EQ(logs.layer->with_prefix("Dropping outbound message for departed peer"),
            strs({"Dropping outbound message for departed peer gone\\n"}));

  // A sender on the old connection is replaced when the registration changes, and removed
  // when the registration is gone.
  auto c1 = std::make_shared<RecordingComm>();
  auto c2 = std::make_shared<RecordingComm>();
  f.cm->try_register(TaskKey("w"), c1);
  WorkerMessages a;
  a[TaskKey("w")].push_back(free_keys("a"));
  queue_messages(*f.senders, *f.cm, {}, std::move(a));
  co_await settle();
  // The registration changes while the sender for c1 still exists. The next queue_messages call
  // has to notice that the sender's connection is no longer the registered one.
  f.cm->remove_if_current("w", c1);
  f.cm->try_register(TaskKey("w"), c2);
  WorkerMessages b;
  b[TaskKey("w")].push_back(free_keys("b"));
  queue_messages(*f.senders, *f.cm, {}, std::move(b));
  // Read before settle(), so the replacement has to happen inside queue_messages and not later in
  // a sender task.
  EXPECT_EQ(f.senders->sender_connection("w"), c2);
  co_await settle();
  // Still the single write from before the change: the second message must not reach the old
  // connection.
  EXPECT_EQ(c1->batches.size(), 1u);
  CO_ASSERT(c2->batches.size() == 1u);
  EXPECT_EQ(summary(c2->batches[0][0]), "FreeKeys(b)");

  f.cm->remove_if_current("w", c2);
  WorkerMessages c;
  c[TaskKey("w")].push_back(free_keys("c"));
  queue_messages(*f.senders, *f.cm, {}, std::move(c));
  EXPECT_FALSE(f.senders->has_sender("w"));
  // Two lines in total, one for the unknown peer at the start and one for w, whose registration
  // has just been removed.
  EXPECT_EQ(logs.layer->with_prefix("Dropping outbound message for departed peer").size(), 2u);
}

TEST(Senders, DepartedPeersAndChangedConnections) { run(departed_and_replaced()); }

// A failed client write closes that connection (it may hold half a frame) and the sender goes
// on; the client's registration is left for the disconnect to release.
rt::Task<void> client_write_failure() {
  LogCapture logs;
  Fixture f = co_await fixture();
  // Every write on this connection ends in an Io error until the mode is changed further down.
  auto conn = std::make_shared<RecordingComm>(RecordingComm::Mode::Fail);
  f.cm->try_register(TaskKey("c"), conn);
  ClientMessages cm;
  cm[TaskKey("c")].push_back(client_erred("a"));
  cm[TaskKey("c")].push_back(key_in_memory("b"));
  queue_messages(*f.senders, *f.cm, std::move(cm), {});
  co_await settle();
  EXPECT_EQ(logs.layer->with_prefix("send_batch to client"),
            strs({"send_batch to client c failed (lost 2 messages): Io(\"boom\")"}));
  EXPECT_EQ(conn->closes, 1);
  // Closing the connection must not unregister it. The later message finds the same registration
  // and so the same sender.
  EXPECT_EQ(f.cm->connection("c"), conn);
  // Still the same sender, still taking messages.
  conn->mode = RecordingComm::Mode::Ok;
  ClientMessages more;
  more[TaskKey("c")].push_back(client_erred("z"));
  queue_messages(*f.senders, *f.cm, std::move(more), {});
  co_await settle();
  // One and not two, because a write in Fail mode returns before it is recorded.
  EXPECT_EQ(conn->batches.size(), 1u);
}

TEST(Senders, ClientWriteFailureClosesTheConnection) { run(client_write_failure()); }

// The state as the send-failure handler sees it.
struct FakeState final : WorkerRemoval {
  // Removal erases the name from workers, so has_worker answers false for a later report, while
  // removed keeps the full history. That lets a test tell one removal from two.
  std::set<std::string> workers;
  std::vector<std::string> removed;
  bool has_worker(std::string_view w) override { return workers.contains(std::string(w)); }
  StepMessages remove_worker(const TaskKey& w) override {
    removed.push_back(w.str());
    workers.erase(w.str());
    StepMessages out;
    // A message for client c stands for what a removal produces. The test can then check that the
    // handler passes such messages on to the senders.
    out.first[TaskKey("c")].push_back(client_erred("lost"));
    return out;
  }
};

// The number of compute tasks to queue, and the key list expected in the log line.
struct ComputeTextCase {
  int keys;
  std::string text;
};

// Runs in two stages. First the write fails and its report waits in the queue, since no handler is
// running yet. Then the handler starts and works through the reports, so the state between failure
// and removal can be checked.
rt::Task<void> worker_write_failure(ComputeTextCase c) {
  LogCapture logs;
  Fixture f = co_await fixture();
  auto state = std::make_shared<FakeState>();
  state->workers.insert("w");
  auto failing = std::make_shared<RecordingComm>(RecordingComm::Mode::Fail);
  auto client = std::make_shared<RecordingComm>();
  f.cm->try_register(TaskKey("w"), failing);
  f.cm->try_register(TaskKey("c"), client);
  auto [tx, rx] = rt::make_queue<SendFailure>();
  // Must be set before messages are queued, so that the failing sender has a channel for its
  // report. The receiving end stays here until the handler is started.
  f.senders->table().borrow()->send_failures = std::move(tx);

  WorkerMessages wm;
  for (int i = 0; i < c.keys; ++i) wm[TaskKey("w")].push_back(compute(numbered("k", i)));
  queue_messages(*f.senders, *f.cm, {}, std::move(wm));
  co_await settle();
  auto lines = logs.layer->with_prefix("send_batch to worker w failed");
  CO_ASSERT(lines.size() == 1u);
  // Division rounded up: 3 keys give 22 / 20 = 1 and 25 give 44 / 20 = 2. The log line counts
  // messages after merging, not the tasks inside them.
  const std::size_t runs = (static_cast<std::size_t>(c.keys) + 19) / 20;
  EXPECT_EQ(lines[0], fmt::format("send_batch to worker w failed (lost {} messages, compute_tasks={}): Io(\"boom\")",
                                  runs, c.text));

  // Queued while the registration still names the failed connection: a new sender on it.
  WorkerMessages again;
  // The report has not been handled yet, so w is still registered with the failing connection and
  // a message for it is queued rather than dropped.
  again[TaskKey("w")].push_back(free_keys("x"));
  queue_messages(*f.senders, *f.cm, {}, std::move(again));
  EXPECT_EQ(f.senders->sender_connection("w"), failing);

  // The handler: the first report is current (registration removed and closed, sender
  // removed, worker removed once, its messages queued); later reports are stale.
  rt::spawn_detached(co_await rt::asio::this_coro::executor,
                     handle_send_failures(std::move(rx), f.senders, state, f.cm));
  co_await settle();
  // Exactly one entry, even if the second sender on the same connection reports a failure as well.
  EXPECT_EQ(state->removed, strs({"w"}));
  EXPECT_EQ(f.cm->connection("w"), nullptr);
  // Only a lower bound, so a further close of the same connection does not fail the test.
  EXPECT_GE(failing->closes, 1);
  EXPECT_FALSE(f.senders->has_sender("w"));
  EXPECT_EQ(logs.layer->with_prefix("Removing worker w after scheduler outbound send failure").size(), 1u);
  // The client had nothing queued by this test, so its one write must be the message returned by
  // remove_worker().
  CO_ASSERT(client->batches.size() == 1u);
  EXPECT_EQ(summary(client->batches[0][0]), "TaskErred(lost)");
  // Gives up the sending end kept in the table, so that it no longer holds the failure queue open
  // for the detached handler.
  f.senders->table().borrow()->send_failures.reset();
}

TEST(Senders, CurrentWorkerFailureRemovesTheWorkerOnce) {
  std::string twenty;
  // Builds the quoted names from "k0" to "k19", with a comma and a space between them.
  for (int i = 0; i < 20; ++i) twenty += (i ? ", " : "") + fmt::format("\"k{}\"", i);
  // Three keys are listed in full. With 25, the first twenty are listed and the remaining five
  // appear as a count.
  const std::vector<ComputeTextCase> cases = {
      {3, "[\"k0\", \"k1\", \"k2\"]"},
      {25, "[" + twenty + "] (+5 more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    run(worker_write_failure(c));
  }
}

// A report about a connection the worker no longer uses removes only a sender still bound to
// it; the worker and its new sender stay.
rt::Task<void> stale_failure() {
  // Uses three connections for one worker: old_conn, which was never registered here, new_conn, to
  // which the sender is bound, and a third that is registered by the time the reports are read.
  LogCapture logs;
  Fixture f = co_await fixture();
  auto state = std::make_shared<FakeState>();
  state->workers.insert("w");
  auto old_conn = std::make_shared<RecordingComm>();
  auto new_conn = std::make_shared<RecordingComm>();
  f.cm->try_register(TaskKey("w"), new_conn);
  auto [tx, rx] = rt::make_queue<SendFailure>();
  WorkerMessages wm;
  wm[TaskKey("w")].push_back(free_keys("a"));
  queue_messages(*f.senders, *f.cm, {}, std::move(wm));
  // The two reports test different things. The first names a connection that the sender does not
  // use, so it must change nothing; the second names the sender's own connection, so the sender
  // goes.
  tx.try_push(SendFailure{TaskKey("w"), old_conn});
  tx.try_push(SendFailure{TaskKey("w"), new_conn});
  // Done after queuing the reports and before the handler runs, so new_conn was current when its
  // report was made but is stale when it is read.
  f.cm->remove_if_current("w", new_conn);
  f.cm->try_register(TaskKey("w"), std::make_shared<RecordingComm>());
  // The handler is awaited here, so the queue must be closed first; otherwise it would wait for a
  // further report and the test would hang. The two reports already queued are still delivered.
  tx.close();
  co_await handle_send_failures(std::move(rx), f.senders, state, f.cm);
  EXPECT_TRUE(state->removed.empty());
  // The sender bound to new_conn (no longer registered) went with the second report.
  EXPECT_FALSE(f.senders->has_sender("w"));
  EXPECT_EQ(logs.layer->with_prefix("Ignoring stale outbound send failure for w").size(), 2u);
  // The third connection must remain registered, as neither report was about it.
  EXPECT_NE(f.cm->connection("w"), nullptr);
}

TEST(Senders, StaleWorkerFailureKeepsTheWorker) { run(stale_failure()); }

rt::Task<void> handler_ends_without_referents() {
  Fixture f = co_await fixture();
  // The inner block holds the sole owning pointer, so the weak pointer has expired by the time the
  // handler receives it.
  std::weak_ptr<FakeState> gone;
  {
    auto s = std::make_shared<FakeState>();
    gone = s;
  }
  auto [tx, rx] = rt::make_queue<SendFailure>();
  // Two reports are queued although the handler stops at the first, so the early return cannot be
  // mistaken for the end of an emptied queue.
  tx.try_push(SendFailure{TaskKey("w"), nullptr});
  tx.try_push(SendFailure{TaskKey("w"), nullptr});
  // Returns at the first report (the state is gone) although the channel is still open; its
  // receiving end goes with it.
  co_await handle_send_failures(std::move(rx), f.senders, gone, f.cm);
  // tx was not closed by this test, so it can be closed only because the handler let go of the
  // receiving end.
  EXPECT_TRUE(tx.is_closed());
}

TEST(Senders, FailureHandlerEndsWhenTheStateIsGone) { run(handler_ends_without_referents()); }

// With a zero limit a write that completes at once succeeds and one that must wait times out;
// the timed-out write's busy clock is closed when it is cancelled.
rt::Task<void> zero_timeout() {
  LogCapture logs;
  // The buckets are global and may hold intervals from tests run earlier in the same process.
  velmor_core::timing_buckets::reset();
  Fixture f = co_await fixture(std::chrono::nanoseconds(0));
  auto quick = std::make_shared<RecordingComm>();
  auto stalled = std::make_shared<RecordingComm>(RecordingComm::Mode::Stall);
  f.cm->try_register(TaskKey("quick"), quick);
  f.cm->try_register(TaskKey("slow"), stalled);
  WorkerMessages wm;
  wm[TaskKey("quick")].push_back(compute("a"));
  wm[TaskKey("slow")].push_back(compute("b"));
  queue_messages(*f.senders, *f.cm, {}, std::move(wm));
  // Yielding is enough here: with a zero limit the stalled write times out without any time having
  // to pass.
  co_await settle();
  EXPECT_EQ(quick->batches.size(), 1u);
  EXPECT_EQ(logs.layer->with_prefix("send_batch to worker slow timed out"),
            strs({"send_batch to worker slow timed out after 0ns (lost 1 messages, compute_tasks=[\"b\"])"}));
  // The quick write must not be logged as failed or timed out, even though its limit was zero as
  // well.
  EXPECT_TRUE(logs.layer->with_prefix("send_batch to worker quick").empty());
  auto& sb = velmor_core::timing_buckets::g_sender_busy;
  // Both writes held the clock; whether they overlapped depends on which sender ran first.
  EXPECT_GE(sb.busy_intervals.load(), 1u);
  // Zero means that no write holds the clock. The cancelled write has to release it too, or the
  // sender would look busy from then on.
  EXPECT_EQ(sb.open_since(), 0u);
}

TEST(Senders, ZeroWorkerTimeoutTriesTheWriteFirst) { run(zero_timeout()); }

// With an ordinary limit a worker's writes are timed by its sender's watchdog, not by a timer
// per write: writes that complete at once go on being written, and one that stalls is cut off
// at its limit, reported and logged as before, with its busy clock closed.
rt::Task<void> watchdog_timeout() {
  LogCapture logs;
  velmor_core::timing_buckets::reset();
  Fixture f = co_await fixture(std::chrono::milliseconds(20));
  auto [failures_tx, failures_rx] = rt::make_queue<SendFailure>();
  // A copy of the sending end goes into the table; this coroutine keeps its own, so the queue
  // stays open while it waits below.
  f.senders->table().borrow()->send_failures = failures_tx;
  auto quick = std::make_shared<RecordingComm>();
  auto stalled = std::make_shared<RecordingComm>(RecordingComm::Mode::Stall);
  f.cm->try_register(TaskKey("quick"), quick);
  f.cm->try_register(TaskKey("slow"), stalled);
  // The settle() in each round lets the quick sender write before the next message is queued.
  // Without it the three messages could merge into one write, and the count of three below would
  // fail. The stalled peer gets its message in the first round only.
  for (int i = 0; i < 3; ++i) {
    WorkerMessages wm;
    wm[TaskKey("quick")].push_back(compute(numbered("a", i)));
    if (i == 0) wm[TaskKey("slow")].push_back(compute("b"));
    queue_messages(*f.senders, *f.cm, {}, std::move(wm));
    co_await settle();
  }
  auto waiting = failures_rx.recv();
  // The timeout of 20 ms has to pass in real time, so this waits for the report instead of
  // yielding. The sixty seconds merely keep a broken watchdog from hanging the test.
  auto failure = co_await rt::with_timeout(std::chrono::seconds(60), std::move(waiting));
  // Two levels: the outer check fails when the wait timed out, the inner one when the receive gave
  // no report.
  CO_ASSERT(failure && *failure);
  EXPECT_EQ((*failure)->worker.view(), "slow");
  EXPECT_EQ(quick->batches.size(), 3u);
  // No settle() comes after the report, so the log line has to be written by the time the report
  // has been received.
  EXPECT_EQ(logs.layer->with_prefix("send_batch to worker slow timed out"),
            strs({"send_batch to worker slow timed out after 20ms (lost 1 messages, compute_tasks=[\"b\"])"}));
  EXPECT_TRUE(logs.layer->with_prefix("send_batch to worker quick").empty());
  EXPECT_EQ(velmor_core::timing_buckets::g_sender_busy.open_since(), 0u);
}

TEST(Senders, StalledWorkerWriteTimesOutThroughTheWatchdog) { run(watchdog_timeout()); }

// Cancelling a sender in the middle of a write still closes its busy clock.
rt::Task<void> cancelled_mid_write() {
  velmor_core::timing_buckets::reset();
  Fixture f = co_await fixture();
  auto stalled = std::make_shared<RecordingComm>(RecordingComm::Mode::Stall);
  f.cm->try_register(TaskKey("c"), stalled);
  ClientMessages cm;
  cm[TaskKey("c")].push_back(client_erred("a"));
  queue_messages(*f.senders, *f.cm, std::move(cm), {});
  // Lets the sender start its write and stop in the connection's long sleep, so that the removal
  // below hits it in the middle.
  co_await settle();
  auto& sb = velmor_core::timing_buckets::g_sender_busy;
  // Shows that the clock was really running before the cancel; without this check the zero further
  // down would prove nothing.
  EXPECT_NE(sb.open_since(), 0u);
  f.senders->remove("c");
  // Needed for the cancellation to take effect, since the sender's coroutine unwinds when the loop
  // runs it.
  co_await settle();
  EXPECT_EQ(sb.open_since(), 0u);
  // The interrupted write counts as one finished busy interval, although it never completed.
  EXPECT_EQ(sb.busy_intervals.load(), 1u);
}

TEST(Senders, CancelledWriteClosesTheBusyClock) { run(cancelled_mid_write()); }

// A query reply that fails or cannot finish at once under a zero limit closes the
// requester's connection; one that is written leaves it open.
rt::Task<void> query_replies() {
  LogCapture logs;
  // log is the start of the expected line, or null where no line is looked for. The capture is
  // shared by the three cases, which works because their prefixes differ.
  struct Case {
    RecordingComm::Mode mode;
    int closes;
    const char* log;
  };
  const std::vector<Case> cases = {
      {RecordingComm::Mode::Ok, 0, nullptr},
      {RecordingComm::Mode::Fail, 1, "query response send to q failed: Io(\"boom\")"},
      {RecordingComm::Mode::Stall, 1, "query response send to q timed out"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<RecordingComm>(c.mode);
    Message reply = Message::query_response(velmor_core::SchedulerQueryResponse(
        velmor_core::query_response::TaskState{1, TaskKey("k"), std::nullopt}));
    // The reply is awaited directly and not queued, so the results can be checked at once without
    // settle().
    co_await send_query_reply(std::move(reply), conn, TaskKey("q"), std::chrono::nanoseconds(0));
    EXPECT_EQ(conn->closes, c.closes);
    // Read from singles, because a reply goes through send() and not send_batch(). Failed and
    // stalled replies are never recorded there.
    EXPECT_EQ(conn->singles.size(), c.mode == RecordingComm::Mode::Ok ? 1u : 0u);
    if (c.log) {
      EXPECT_EQ(logs.layer->with_prefix(c.log).size(), 1u) << c.log;
    }
  }
}

TEST(Senders, QueryRepliesCloseOnFailureOrTimeout) { run(query_replies()); }

// Unset and unreadable values both give the default of ten seconds, and spaces around a value are
// ignored. A plain "0" is accepted as a zero limit and does not fall back to the default.
TEST(Senders, WorkerSendTimeoutSetting) {
  namespace st = velmor_base::settings;
  struct Case {
    std::optional<std::string> value;
    st::Duration want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, st::Duration::from_secs(10)},
      {"abc", st::Duration::from_secs(10)},
      {" 250ms ", st::Duration::from_millis(250)},
      {"0", st::Duration{}},
  };
  for (const auto& c : cases) {
    if (c.value) {
      st::set("VELMOR_WORKER_SEND_TIMEOUT", *c.value);
    } else {
      st::unset("VELMOR_WORKER_SEND_TIMEOUT");
    }
    // The order is change, reset, read, so that a case is not judged by the value of the one
    // before it.
    st::reset_for_tests();
    EXPECT_EQ(worker_send_timeout(), c.want) << c.value.value_or("(unset)");
  }
  // Leaves the variable unset, so that tests run later in this process start from the default.
  st::unset("VELMOR_WORKER_SEND_TIMEOUT");
  st::reset_for_tests();
}

// The unit is the largest one that gives at least 1, with a decimal part where needed: 1500 ms
// becomes 1.5s, while 250 ms stays in milliseconds. Zero is shown in nanoseconds, as in the
// timeout log line tested above.
TEST(Senders, DurationDebugText) {
  using namespace std::chrono;
  EXPECT_EQ(duration_debug(seconds(10)), "10s");
  EXPECT_EQ(duration_debug(milliseconds(250)), "250ms");
  EXPECT_EQ(duration_debug(milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_debug(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace velmor_scheduler
