/*
 * Exercises the inbound side of the connection manager over an in-process channel transport. The
 * first tests call the chunking and sender-check functions directly. The later ones bind a manager
 * whose batch handler writes what it receives into a shared Recorder, then play the peers and
 * compare that record, the registry and the inbound counters. Peers and connection tasks take
 * turns on one loop, so a test yields through settle(), or awaits a receive, before it looks at an
 * effect. Settings and the log pipeline are global to the process or thread, so the tests that
 * change them also restore them.
 */
#include "comm/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/text.hpp"
#include "comm/comm_test_util.hpp"
#include "comm/inproc.hpp"
#include "comm/refusals.hpp"

namespace velmor_comm {
namespace server_test {

namespace rt = velmor_base::rt;
namespace ts = velmor_core::to_scheduler;
using testing_util::run;

using testing_util::register_client;
using testing_util::register_worker;
using testing_util::sched;
// The worker field is what claimed_sender reads back, so the argument decides whether a connection
// registered under some id may send this message.
Message state_cleared(const char* w) {
  ts::StateCleared s;
  s.worker = TaskKey(w);
  return sched(std::move(s));
}
// Used for two properties: its kind limits how messages are grouped into chunks, and its client
// field names the sender.
Message update_graph(const char* c) {
  ts::UpdateGraph u;
  u.client = TaskKey(c);
  return sched(std::move(u));
}
// A message of this family claims no sender, so the sender check lets it pass for any connection.
Message to_worker() { return Message::to_worker(TaskKey("w"), velmor_core::WorkerMessage(velmor_core::to_worker::Close{"x"})); }

// Kinds of messages, for the chunking table: U UpdateGraph, S another scheduler
// message, W a message of another family.
std::vector<Message> batch_of(std::string_view kinds) {
  std::vector<Message> out;
  // Letters other than U and S fall through to the worker message, so a typing slip in a table row
  // is not reported.
  for (char k : kinds) out.push_back(k == 'U' ? update_graph("c") : k == 'S' ? register_client("c") : to_worker());
  return out;
}

// Reduces the chunks to their lengths, which is enough to show where the cuts fall; order within
// the chunks is checked separately.
std::vector<std::size_t> chunk_sizes(std::string_view kinds) {
  std::vector<std::size_t> sizes;
  for (auto& c : handler_message_chunks(batch_of(kinds))) sizes.push_back(c.size());
  return sizes;
}

// Two rules decide the cuts: a chunk holds at most ten messages, and at most one UpdateGraph. A
// second UpdateGraph starts a new chunk, while other messages may stand before or after the first
// one.
TEST(Chunking, Table) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(chunk_sizes(std::string(25, 'S')), (V{10, 10, 5}));
  // The first U and the S share a chunk; the second U may not join them, which gives 2 and 1.
  EXPECT_EQ(chunk_sizes("USU"), (V{2, 1}));
  // Here the size limit makes the cut: ten S fill the chunk and U is the eleventh. With nine S
  // before it, as in the row two below, U is the tenth and still fits.
  EXPECT_EQ(chunk_sizes(std::string(10, 'S') + "U"), (V{10, 1}));
  EXPECT_EQ(chunk_sizes("UU"), (V{1, 1}));
  EXPECT_EQ(chunk_sizes("SSSSSSSSSU"), (V{10}));
  EXPECT_EQ(chunk_sizes(std::string(12, 'W')), (V{10, 2}));
  // Messages of another family count towards the size but do not separate two UpdateGraphs: U, W,
  // W stay together and the last U is cut off.
  EXPECT_EQ(chunk_sizes("UWWU"), (V{3, 1}));
  // Empty input gives no chunks at all, rather than one empty chunk, so a handler would not be
  // called for nothing.
  EXPECT_EQ(chunk_sizes(""), V{});
  auto chunks = handler_message_chunks(batch_of("USU"));
  // Confirms that the cut falls before the second UpdateGraph, which the sizes alone would not
  // show.
  EXPECT_TRUE(std::holds_alternative<ts::UpdateGraph>(std::get<Message::ToScheduler>(chunks[1][0]).msg));
}

// Covers both functions: claimed_sender yields one name or none, and sender_allowed compares a
// connection's id with the names that a message permits.
TEST(Chunking, ClaimedSender) {
  EXPECT_EQ(claimed_sender(update_graph("c1")), "c1");
  EXPECT_EQ(claimed_sender(state_cleared("w1")), "w1");
  EXPECT_EQ(claimed_sender(register_worker("w2")), "w2");
  ts::TransferFailed tf;
  tf.from_worker = TaskKey("holder");
  tf.to_worker = TaskKey("dest");
  // Of the two workers named, the source counts as the claimed sender, though sender_allowed
  // accepts the destination as well.
  EXPECT_EQ(claimed_sender(sched(tf)), "holder");
  // Both ends of the copy may report it; a third worker may not.
  EXPECT_TRUE(sender_allowed(sched(tf), "holder"));
  EXPECT_TRUE(sender_allowed(sched(tf), "dest"));
  EXPECT_FALSE(sender_allowed(sched(tf), "other"));
  EXPECT_TRUE(sender_allowed(state_cleared("w1"), "w1"));
  EXPECT_FALSE(sender_allowed(state_cleared("w1"), "w2"));
  // No claimed sender means there is nothing to contradict, so the answer is yes for any id.
  EXPECT_TRUE(sender_allowed(to_worker(), "anyone"));
  ts::DataForClient dfc;  // names its destination, not its sender
  dfc.client = TaskKey("c9");
  EXPECT_EQ(claimed_sender(sched(std::move(dfc))), std::nullopt);
  EXPECT_EQ(claimed_sender(to_worker()), std::nullopt);
}

// One invocation of the batch handler, so the number of Calls is also the number of chunks handed
// over.
struct Call {
  std::string id;
  std::vector<std::string> names;
  // Filled when the chunk contains a disconnect notice; if it held several, the last would remain.
  std::optional<ts::PeerDisconnected> disconnect;
};
struct Recorder {
  std::vector<Call> calls;
  int yields_seen = 0;
};

// The parameters are taken by value because a coroutine's frame keeps copies of such parameters;
// references could dangle once the caller has returned.
Task<void> record(std::shared_ptr<Recorder> rec, TaskKey id, std::vector<Message> chunk) {
  Call c;
  c.id = id.str();
  for (auto& m : chunk) {
    auto* s = std::get_if<Message::ToScheduler>(&m);
    // A scheduler message is recorded under the name of its inner message, such as "StateCleared";
    // another family falls back to the name of the outer message.
    c.names.push_back(s ? std::string(s->msg.name()) : std::string(m.name()));
    if (s)
      if (auto* pd = std::get_if<ts::PeerDisconnected>(&s->msg)) c.disconnect = *pd;
  }
  // The Call is appended after the whole chunk has been read, so a test never sees a half-filled
  // record.
  rec->calls.push_back(std::move(c));
  co_return;
}

// The returned lambda is not a coroutine itself. It hands its captured pointer to record(), whose
// frame then owns a share, so the running task does not depend on the lambda staying alive.
BatchHandler recording(std::shared_ptr<Recorder> rec) {
  return [rec](TaskKey id, std::vector<Message> chunk, std::shared_ptr<ConnectionManager>) {
    return record(rec, std::move(id), std::move(chunk));
  };
}

// Lets the loop run the connection tasks until they are idle.
Task<void> settle() {
  // Fifty turns of the loop without any waiting time. That suffices for work that is ready to run,
  // but not for something that waits on a timer, such as the registration deadline.
  for (int i = 0; i < 50; ++i) co_await rt::yield_now();
}

// Members are destroyed in reverse order, so the fixture lets go of the manager before the
// recorder and the transport. The recorder is shared with the handler that the manager holds.
struct Fixture {
  std::shared_ptr<ChannelTransport> transport = std::make_shared<ChannelTransport>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ConnectionManager> manager;
};

// A failed bind is reported but leaves f.manager null, so callers have to check the pointer before
// using it.
Task<void> start(Fixture& f) {
  auto m = co_await ConnectionManager::bind(f.transport, "inproc://0", recording(f.rec));
  EXPECT_TRUE(m.ok());
  if (m.ok()) f.manager = std::move(m).value();
}

// Follows one worker through its whole life: registration, a batch that needs splitting, and
// departure. Calls are indexed in arrival order: 0 is the registration, 1 to 3 the split batch, 4
// the disconnect notice.
TEST(ConnectionManager, RegistersChunksAndDisconnects) {
  Fixture f;
  run([](Fixture& f) -> Task<void> {
    co_await start(f);
    CO_ASSERT(f.manager);
    EXPECT_EQ(f.manager->address(), "inproc://0");
    auto& c = inbound_counters();
    // The counters outlive a single test, so later checks compare with these starting values
    // instead of absolute numbers.
    const auto active0 = c.active_connections.load(), calls0 = c.recv_calls.load();

    auto w = (co_await f.transport->connect("inproc://0")).value();
    std::vector<Message> first;
    first.push_back(register_worker("w1"));
    // Sent in the same batch as the registration, to show that what follows the first message is
    // handed over with it and not lost.
    first.push_back(state_cleared("w1"));
    EXPECT_TRUE((co_await w->send_batch(std::move(first))).ok());
    co_await settle();
    CO_ASSERT(f.rec->calls.size() == 1u);
    EXPECT_EQ(f.rec->calls[0].id, "w1");
    EXPECT_EQ(f.rec->calls[0].names, (std::vector<std::string>{"RegisterWorker", "StateCleared"}));
    EXPECT_EQ(c.active_connections.load(), active0 + 1);
    EXPECT_EQ(c.recv_calls.load(), calls0);  // the first batch is not counted
    EXPECT_TRUE(f.manager->connection("w1"));

    std::vector<Message> many;
    // Twenty-five messages split into 10, 10 and 5. With the registration call that makes four
    // calls, while the receive counter rises by one, since it counts batches and not chunks.
    for (int i = 0; i < 25; ++i) many.push_back(state_cleared("w1"));
    EXPECT_TRUE((co_await w->send_batch(std::move(many))).ok());
    co_await settle();
    CO_ASSERT(f.rec->calls.size() == 4u);
    EXPECT_EQ(f.rec->calls[1].names.size(), 10u);
    EXPECT_EQ(f.rec->calls[2].names.size(), 10u);
    EXPECT_EQ(f.rec->calls[3].names.size(), 5u);
    EXPECT_EQ(c.recv_calls.load(), calls0 + 1);

    // Dropping the peer's end closes the channel, which the manager's pending receive reports as
    // an error; the reason in the notice is that error's text.
    w.reset();  // the worker goes away
    co_await settle();
    CO_ASSERT(f.rec->calls.size() == 5u);
    CO_ASSERT(f.rec->calls[4].disconnect.has_value());
    EXPECT_EQ(f.rec->calls[4].disconnect->peer_id, "w1");
    EXPECT_EQ(f.rec->calls[4].disconnect->reason, "channel closed");
    // The registry entry and the active count have to go along with the notice, otherwise the id
    // could not register again.
    EXPECT_FALSE(f.manager->connection("w1"));
    EXPECT_EQ(c.active_connections.load(), active0);
  }(f));
}

TEST(ConnectionManager, RefusesUnregisteredAndTakeovers) {
  auto& counters = inbound_counters();
  const auto active_before = counters.active_connections.load();
  // Started minus ended is the number of readers still open, so the comparison at the end is
  // unaffected by readers of earlier tests.
  const auto open_readers_before = counters.reader_tasks_started.load() - counters.reader_tasks_ended.load();
  Fixture f;
  run([](Fixture& f) -> Task<void> {
    co_await start(f);
    CO_ASSERT(f.manager);
    const auto active0 = inbound_counters().active_connections.load();

    // A first message that is no registration: closed, nothing handed over.
    auto stranger = (co_await f.transport->connect("inproc://0")).value();
    // The send itself succeeds, because the channel takes the message before the manager has
    // judged it; the refusal shows up at the next receive.
    EXPECT_TRUE((co_await stranger->send(state_cleared("w9"))).ok());
    co_await settle();
    EXPECT_EQ((co_await stranger->recv()).error(), CommError::channel_closed());
    EXPECT_TRUE(f.rec->calls.empty());

    // A second connection registering a live id is refused; the first keeps it.
    auto a = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await a->send(register_client("c1"))).ok());
    co_await settle();
    auto b = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await b->send(register_client("c1"))).ok());
    co_await settle();
    EXPECT_EQ((co_await b->recv()).error(), CommError::channel_closed());
    // The refused registration did not reach the handler: the one call is the first connection's
    // own registration.
    EXPECT_EQ(f.rec->calls.size(), 1u);
    EXPECT_EQ(inbound_counters().active_connections.load(), active0 + 1);

    // Messages naming another sender, and disconnect notices from the peer, are dropped.
    std::vector<Message> mixed;
    mixed.push_back(update_graph("c2"));
    mixed.push_back(sched(ts::PeerDisconnected{"w1", "forged"}));
    mixed.push_back(update_graph("c1"));
    // Three messages go out and one survives: the graph for c2 contradicts the registered id c1,
    // and the notice is not a peer's to send.
    EXPECT_TRUE((co_await a->send_batch(std::move(mixed))).ok());
    co_await settle();
    CO_ASSERT(f.rec->calls.size() == 2u);
    EXPECT_EQ(f.rec->calls[1].names, std::vector<std::string>{"UpdateGraph"});

    // Sending to an id without an entry returns an error to the caller and does not wait for that
    // peer to appear.
    auto none = co_await f.manager->send("nobody", register_client("x"));
    EXPECT_EQ(none.error(), CommError::io("no connection to peer nobody"));
    auto other = (co_await f.transport->connect("inproc://0")).value();
    // Removal compares the connection as well as the id. The one passed here is not the connection
    // stored under c1, so the entry has to stay; this keeps a late cleanup from evicting a
    // successor.
    f.manager->remove_if_current("c1", std::shared_ptr<Comm>(std::move(other)));
    EXPECT_TRUE(f.manager->connection("c1"));
    EXPECT_TRUE((co_await f.manager->send("c1", register_client("y"))).ok());
    // Receiving what the manager sent to c1 shows that the entry still leads to the first
    // connection.
    EXPECT_TRUE((co_await a->recv()).ok());

    // Once the live connection is gone the id can register again.
    a.reset();
    // The manager has to notice the closed channel first; until then the id counts as live and a
    // new registration would be refused.
    co_await settle();
    auto again = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await again->send(register_client("c1"))).ok());
    co_await settle();
    EXPECT_TRUE(f.manager->connection("c1"));
  }(f));
  // The loop is gone with a connection still registered: its task was dropped, and the
  // counters are balanced all the same.
  EXPECT_EQ(counters.active_connections.load(), active_before);
  EXPECT_EQ(counters.reader_tasks_started.load() - counters.reader_tasks_ended.load(), open_readers_before);
}

// Checks two independent endings: the deadline closes a connection that says nothing, while the
// end of the accept loop leaves registered connections running.
TEST(ConnectionManager, RegistrationDeadlineAndListenerEnd) {
  namespace s = velmor_base::settings;
  s::set("VELMOR_REGISTRATION_TIMEOUT", "50ms");
  s::reset_for_tests();
  Fixture f;
  run([](Fixture& f) -> Task<void> {
    co_await start(f);
    CO_ASSERT(f.manager);
    auto silent = (co_await f.transport->connect("inproc://0")).value();
    auto t0 = std::chrono::steady_clock::now();
    // The peer sends nothing, so the deadline is what ends this receive.
    EXPECT_EQ((co_await silent->recv()).error(), CommError::channel_closed());
    // The clock starts after connect has returned, when the 50 ms may already be running, hence
    // the lower bound of 40 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));

    auto w = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await w->send(register_worker("w1"))).ok());
    co_await settle();
    // Taking the address over ends the first accept loop; registered peers go on.
    auto other = co_await f.transport->listen("inproc://0");
    co_await settle();
    EXPECT_TRUE((co_await w->send(state_cleared("w1"))).ok());
    co_await settle();
    // The first call is the registration; the second arrived after the takeover, which shows that
    // the connection outlived its accept loop.
    CO_ASSERT(f.rec->calls.size() == 2u);
    EXPECT_EQ(f.rec->calls[1].names, std::vector<std::string>{"StateCleared"});
  }(f));
  // Without this, later tests in the same process would run with the 50 ms deadline.
  s::unset("VELMOR_REGISTRATION_TIMEOUT");
  s::reset_for_tests();
}

// A connection whose receive ignores cancellation and ends only when closed, as a byte
// stream's read does.
class StubbornComm final : public Comm {
 public:
  Task<CommResult<void>> send(Message) override { co_return velmor_base::Ok(); }
  Task<CommResult<Message>> recv() override { co_return velmor_base::Err(CommError::channel_closed()); }
  Task<CommResult<void>> send_batch(std::vector<Message>) override { co_return velmor_base::Ok(); }
  Task<CommResult<std::vector<Message>>> recv_batch(std::size_t) override {
    // Polls the flag about once a millisecond, so close() takes effect at the next wake-up. A
    // cancelled sleep throws, which is caught inside the loop so that it goes round again.
    while (!closed) {
      try {
        co_await rt::sleep_for(std::chrono::milliseconds(1));
      } catch (const boost::system::system_error&) {
        // Asked to stop: a byte-stream read cannot be, so keep waiting for close.
      }
    }
    co_return velmor_base::Err(CommError::channel_closed());
  }
  void close() override { closed = true; }
  bool closed = false;
};

// The connection ignores being cancelled, so handle_connection can return only if the deadline
// also calls close().
TEST(ConnectionManager, DeadlineClosesAReceiveThatIgnoresCancellation) {
  namespace s = velmor_base::settings;
  s::set("VELMOR_REGISTRATION_TIMEOUT", "30ms");
  s::reset_for_tests();
  Fixture f;
  auto conn = std::make_shared<StubbornComm>();
  run([](Fixture& f, std::shared_ptr<StubbornComm> conn) -> Task<void> {
    co_await start(f);
    CO_ASSERT(f.manager);
    auto t0 = std::chrono::steady_clock::now();
    // Called directly instead of through a listener, so the test waits for the connection's whole
    // run and can inspect its state afterwards.
    co_await handle_connection(conn, f.manager->handler(), f.manager);
    EXPECT_TRUE(conn->closed);
    // The expected time is 30 ms plus a poll or so; the wide margin tolerates a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(f.rec->calls.empty());
  }(f, conn));
  s::unset("VELMOR_REGISTRATION_TIMEOUT");
  s::reset_for_tests();
}

// Records before throwing, so the failed call remains visible. The size is 1 only after the first
// call, so from the second call on the handler succeeds.
Task<void> record_then_throw_once(std::shared_ptr<Recorder> rec, TaskKey id, std::vector<Message> chunk) {
  co_await record(rec, std::move(id), std::move(chunk));
  if (rec->calls.size() == 1) throw std::runtime_error("handler failed");
}

TEST(ConnectionManager, HandlerThatThrowsLeavesNoEntryBehind) {
  Fixture f;
  run([](Fixture& f) -> Task<void> {
    // Captures the recorder's pointer and not the fixture, so the copy held by the manager owns
    // what it uses.
    BatchHandler throwing = [rec = f.rec](TaskKey id, std::vector<Message> chunk, std::shared_ptr<ConnectionManager>) {
      return record_then_throw_once(rec, std::move(id), std::move(chunk));
    };
    auto m = co_await ConnectionManager::bind(f.transport, "inproc://0", throwing);
    CO_ASSERT(m.ok());
    f.manager = std::move(m).value();
    const auto active0 = inbound_counters().active_connections.load();
    auto w = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await w->send(register_worker("w1"))).ok());
    co_await settle();
    // One call in total: the failed chunk is not delivered again, and no disconnect notice follows
    // it.
    EXPECT_EQ(f.rec->calls.size(), 1u);
    // An entry left behind would make the second registration below look like a takeover of a live
    // id.
    CO_ASSERT(!f.manager->connection("w1"));
    EXPECT_EQ((co_await w->recv()).error(), CommError::channel_closed());
    EXPECT_EQ(inbound_counters().active_connections.load(), active0);
    // The identity is free again.
    auto again = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await again->send(register_worker("w1"))).ok());
    co_await settle();
    EXPECT_TRUE(f.manager->connection("w1"));
  }(f));
}

// Keeps the text of events for the server's log target alone, so lines from other components
// cannot disturb the checks.
struct ServerLines : velmor_base::log::Layer {
  std::vector<std::string> lines;
  bool enabled(velmor_base::log::Level, std::string_view target) const override {
    return target == "velmor_comm::server";
  }
  void on_event(const velmor_base::log::Event& e) override { lines.emplace_back(e.message.value_or("")); }
};

// A peer's large message or chosen identity reaches a log line only as a cut, marked prefix.
TEST(ConnectionManager, LogLinesCarryAtMostAKibOfAPeersText) {
  reset_refusal_lines_for_tests();  // events about a refused peer are written once a minute
  auto layer = std::make_shared<ServerLines>();
  auto guard = velmor_base::log::install_thread_pipeline({layer});
  // One MiB without a zero byte, so passing it on as a C string keeps its full length.
  const std::string huge(1 << 20, 'x');
  Fixture f;
  run([](Fixture& f, const std::string& huge) -> Task<void> {
    co_await start(f);
    CO_ASSERT(f.manager);
    auto stranger = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await stranger->send(state_cleared(huge.c_str()))).ok());
    co_await settle();
    auto w = (co_await f.transport->connect("inproc://0")).value();
    EXPECT_TRUE((co_await w->send(register_worker("w1"))).ok());
    EXPECT_TRUE((co_await w->send(state_cleared(huge.c_str()))).ok());  // names another sender
    co_await settle();
  }(f, huge));
  std::size_t checked = 0;
  for (const auto& line : layer->lines) {
    // Twice the limit leaves room for the fixed wording and the truncation mark around the cut
    // text.
    EXPECT_LE(line.size(), 2 * velmor_base::kLogTextMax) << line.substr(0, 80);
    if (line.starts_with("First message was not a registration: Some(") ||
        line.starts_with("Dropping StateCleared from w1: it names xxx")) {
      EXPECT_NE(line.find(" more bytes)"), std::string::npos) << line.substr(0, 80);
      ++checked;
    }
  }
  // One line comes from the refused stranger and one from w1's dropped message. Without this count
  // the loop would also pass if nothing had been logged.
  EXPECT_EQ(checked, 2u);
}

// The second transport is a separate object with its own address, yet its client is found through
// the same manager, so lookups do not depend on which listener accepted a peer.
TEST(ConnectionManager, SecondListenerFeedsTheSameRegistry) {
  Fixture f;
  run([](Fixture& f) -> Task<void> {
    co_await start(f);
    CO_ASSERT(f.manager);
    auto second = std::make_shared<ChannelTransport>();
    auto bound = co_await f.manager->add_listener(second, "inproc://5");
    CO_ASSERT(bound.ok());
    EXPECT_EQ(*bound, "inproc://5");
    auto c = (co_await second->connect("inproc://5")).value();
    EXPECT_TRUE((co_await c->send(register_client("c7"))).ok());
    co_await settle();
    EXPECT_TRUE(f.manager->connection("c7"));
  }(f));
}

}  // namespace server_test
}  // namespace velmor_comm
