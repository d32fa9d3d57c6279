// The client's connection thread against a scripted scheduler on the in-process transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/loop.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/timeout.hpp"
#include "comm/inproc.hpp"
#include "comm/tcp.hpp"
#include "core/messages.hpp"
#include "python/client_runtime.hpp"

namespace client_runtime_test {

namespace rt = velmor_base::rt;
using namespace velmor::client;
using namespace std::chrono_literals;
using velmor_comm::ChannelTransport;
using velmor_comm::Comm;
using velmor_comm::CommError;
using velmor_comm::CommResult;
using velmor_comm::Listener;
using velmor_core::ClientMessage;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::SchedulerQueryResponse;
using velmor_core::TaskSpec;
using UpdateGraph = SchedulerMessage::UpdateGraph;

Message graph(size_t tasks, const std::string& prefix) {
  UpdateGraph g;
  for (size_t i = 0; i < tasks; ++i) {
    TaskSpec t;
    t.key = TaskKey(prefix + std::to_string(i));
    g.tasks.push_back(std::move(t));
    g.keys.emplace_back(prefix + std::to_string(i));
  }
  g.client = TaskKey("client-0");
  return Message::to_scheduler(SchedulerMessage(std::move(g)));
}

Message desires(const std::string& key) {
  return Message::to_scheduler(SchedulerMessage(SchedulerMessage::ClientDesires{{TaskKey(key)}, TaskKey("client-0")}));
}

std::string describe(const Message& m) {
  const auto& s = std::get<Message::ToScheduler>(m).msg;
  if (auto* r = std::get_if<SchedulerMessage::RegisterClient>(&s)) return "Register " + r->client.str();
  if (auto* g = std::get_if<UpdateGraph>(&s)) return "G" + std::to_string(g->tasks.size());
  if (auto* d = std::get_if<SchedulerMessage::ClientDesires>(&s)) return "D " + d->keys.front().str();
  if (auto* t = std::get_if<SchedulerMessage::ClientTelemetry>(&s)) return "Telemetry " + t->client.str();
  return "other";
}

Message probe_answer() {
  return Message::query_response(
      SchedulerQueryResponse(SchedulerQueryResponse::TaskState{kProbeQueryId, TaskKey(), std::nullopt}));
}

bool is_probe(const Message& m) {
  const auto* to = std::get_if<Message::ToScheduler>(&m);
  const auto* q = to ? std::get_if<SchedulerMessage::QueryTaskState>(&to->msg) : nullptr;
  return q != nullptr && q->query_id == kProbeQueryId;
}

// A transport whose connections never come up, or come up with a connection that fails.
struct FakeTransport final : velmor_comm::Transport {
  enum class Mode { Hang, SendFails, BatchFails } mode;
  explicit FakeTransport(Mode m) : mode(m) {}

  struct FailingComm final : Comm {
    Mode mode;
    bool answered = false;
    explicit FailingComm(Mode m) : mode(m) {}
    rt::Task<CommResult<void>> send(Message) override {
      if (mode == Mode::SendFails) co_return velmor_base::Err(CommError::io("boom"));
      co_return velmor_base::Ok();
    }
    rt::Task<CommResult<Message>> recv() override { co_return velmor_base::Err(CommError::channel_closed()); }
    rt::Task<CommResult<void>> send_batch(std::vector<Message>) override {
      co_return velmor_base::Err(CommError::io("pipe"));
    }
    rt::Task<CommResult<std::vector<Message>>> recv_batch(size_t) override {
      if (!std::exchange(answered, true)) {
        std::vector<Message> answer;
        answer.push_back(probe_answer());
        co_return answer;
      }
      co_await rt::sleep_for(24h);  // silent scheduler
      co_return velmor_base::Err(CommError::channel_closed());
    }
    void close() override {}
  };

  rt::Task<CommResult<std::unique_ptr<Listener>>> listen(std::string) override {
    co_return velmor_base::Err(CommError::channel_closed());
  }
  rt::Task<CommResult<std::unique_ptr<Comm>>> connect(std::string) override {
    if (mode == Mode::Hang) co_await rt::sleep_for(24h);
    co_return std::unique_ptr<Comm>(std::make_unique<FailingComm>(mode));
  }
};

// One client connection thread plus the scheduler's end of its connection, driven from the
// test thread with bounded waits.
struct Harness {
  std::shared_ptr<velmor_comm::Transport> transport;
  std::unique_ptr<rt::asio::io_context> loop = rt::make_loop();
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Comm> server;
  std::vector<std::string> early;  // what the scheduler received before it answered the probe

  ClientResultTable table = ClientResultTable::create();
  std::shared_ptr<PendingQueriesCell> queries = std::make_shared<PendingQueriesCell>();
  std::shared_ptr<StartupErrorCell> startup_error = std::make_shared<StartupErrorCell>();
  std::optional<RequestSender> queue;
  std::optional<ShutdownSender> shutdown;
  std::optional<rt::OneshotReceiver<bool>> started;
  std::thread thread;

  explicit Harness(std::shared_ptr<velmor_comm::Transport> t = std::make_shared<ChannelTransport>())
      : transport(std::move(t)) {}

  ~Harness() {
    shutdown.reset();
    queue.reset();
    if (thread.joinable()) thread.join();
  }

  template <typename T>
  T run(rt::Task<T> task, rt::Clock::duration limit = 5s) {
    auto r = rt::block_on(*loop, rt::with_timeout(limit, std::move(task)));
    if (!r) throw std::runtime_error("timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  void listen(const std::string& address) {
    auto l = run(transport->listen(address));
    ASSERT_TRUE(l.ok());
    listener = std::move(l).value();
  }

  void start(const std::string& address, SideTask forwarder = {},
             rt::Clock::duration connect = 2s, double connect_seconds = 2, std::vector<Message> queued = {}) {
    auto [tx, rx] = make_request_queue();
    for (auto& m : queued) tx.push(std::move(m));
    auto [stop_tx, stop_rx] = rt::make_oneshot<bool>();
    auto [started_tx, started_rx] = rt::make_oneshot<bool>();
    auto started_cell = std::make_shared<std::optional<rt::OneshotSender<bool>>>(std::move(started_tx));
    ConnectionSetup setup{
        .address = address,
        .connect_duration = connect,
        .connect_timeout_seconds = connect_seconds,
        .transport = transport,
        .id = TaskKey("client-0"),
        .startup_error = startup_error,
        .started = [started_cell] { std::move(**started_cell).send(true); },
        .queue = std::move(rx),
        .queue_sender = tx,
        .shutdown = std::move(stop_rx),
        .forwarder = std::move(forwarder),
        .table = table,
        .pending_queries = queries,
    };
    queue.emplace(std::move(tx));
    shutdown.emplace(std::move(stop_tx));
    started.emplace(std::move(started_rx));
    auto spawned = rt::spawn_thread("", [s = std::move(setup)]() mutable { run_connection_thread(std::move(s)); });
    ASSERT_TRUE(spawned.ok());
    thread = std::move(spawned).value();
  }

  // The start report: the error text, or none on success.
  std::optional<std::string> wait_started() {
    EXPECT_TRUE(started->recv_blocking_until(rt::Clock::now() + 5s).ok());
    std::lock_guard<std::mutex> lock(startup_error->m);
    return startup_error->value;
  }

  // Takes the client's connection; with `answer`, answers the question the client asks after
  // registering, as a scheduler does.
  void accept(bool answer = true) {
    auto pending = run(listener->accept());
    ASSERT_TRUE(pending.ok());
    auto comm = run(std::move(pending).value());
    ASSERT_TRUE(comm.ok());
    server = std::move(comm).value();
    if (!answer) return;
    for (;;) {
      auto m = run(server->recv());
      ASSERT_TRUE(m.ok());
      if (is_probe(m.value())) break;
      early.push_back(describe(m.value()));
    }
    ASSERT_TRUE(run(server->send(probe_answer())).ok());
  }

  // Messages the scheduler received, until `n` have arrived.
  std::vector<std::string> receive(size_t n) {
    std::vector<std::string> seen = std::exchange(early, {});
    while (seen.size() < n) {
      auto m = run(server->recv());
      if (!m.ok()) break;
      seen.push_back(describe(m.value()));
    }
    return seen;
  }

  // Listens, starts the client, accepts its connection and takes its registration.
  void connect_in_process() {
    listen("inproc://sched");
    start("inproc://sched");
    accept();
    ASSERT_EQ(wait_started(), std::nullopt);
    EXPECT_EQ(receive(1), (std::vector<std::string>{"Register client-0"}));
  }

  // Registers a notifier for `key`, as a submission does.
  std::shared_ptr<KeyNotifier> watch(const char* key) {
    auto notifier = std::make_shared<KeyNotifier>();
    std::lock_guard<std::mutex> lock(table.notifiers->m);
    table.notifiers->value.emplace(TaskKey(key), notifier);
    return notifier;
  }

  void join() {
    if (thread.joinable()) thread.join();
  }
  std::optional<std::string> reason() {
    std::lock_guard<std::mutex> lock(table.disconnect_reason->m);
    return table.disconnect_reason->value;
  }
};

TEST(ClientRuntime, RegistersFirstThenWritesMergedRequestsInQueueOrder) {
  Harness h;
  h.listen("inproc://sched");
  // Queued before the connection is up: three small submissions merge to 800 + 400 tasks,
  // and the request queued behind them opens a cycle of its own.
  std::vector<Message> queued;
  queued.push_back(graph(400, "a"));
  queued.push_back(graph(400, "b"));
  queued.push_back(graph(400, "c"));
  queued.push_back(desires("x"));
  h.start("inproc://sched", {}, 2s, 2, std::move(queued));
  h.accept();
  EXPECT_EQ(h.wait_started(), std::nullopt);
  EXPECT_EQ(h.receive(4), (std::vector<std::string>{"Register client-0", "G800", "G400", "D x"}));
  h.queue->push(desires("y"));
  EXPECT_EQ(h.receive(1), (std::vector<std::string>{"D y"}));
}

TEST(ClientRuntime, RepliesReachQueriesAndTheResultTable) {
  Harness h;
  h.connect_in_process();
  auto notifier = h.watch("k");
  auto [answer_tx, answer_rx] = rt::make_oneshot<SchedulerQueryResponse>();
  ASSERT_TRUE(register_query(*h.queries, 7, std::move(answer_tx)));

  std::vector<Message> batch;
  batch.push_back(Message::query_response(SchedulerQueryResponse(SchedulerQueryResponse::DumpState{7, "dump"})));
  batch.push_back(Message::to_client(TaskKey("client-0"), ClientMessage(ClientMessage::TaskErred{TaskKey("k"), {}})));
  // Answers nobody waits for and messages for other peers are dropped.
  batch.push_back(Message::query_response(SchedulerQueryResponse(SchedulerQueryResponse::DumpState{8, "late"})));
  batch.push_back(desires("stray"));
  ASSERT_TRUE(h.run(h.server->send_batch(std::move(batch))).ok());

  auto answer = answer_rx.recv_blocking_until(rt::Clock::now() + 5s);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(std::get<SchedulerQueryResponse::DumpState>(answer.value()).dump, "dump");
  EXPECT_TRUE(notifier->wait_done_for(5s));
  std::lock_guard<std::mutex> lock(h.table.first_error->m);
  ASSERT_TRUE(h.table.first_error->value.has_value());
  EXPECT_EQ(h.table.first_error->value->first, TaskKey("k"));
}

// In process, requests reach the scheduler's queue and replies the result table on the thread
// that moves them: nothing waits for the connection thread in between.
TEST(ClientRuntime, InProcessMessagesNeedNoConnectionThreadHop) {
  Harness h;
  h.connect_in_process();
  h.watch("k");
  ASSERT_TRUE(h.queue->push(desires("x")));
  // Already queued at the scheduler when the push returned: the receive completes without waiting.
  auto now = rt::block_on(*h.loop, rt::with_timeout_try_first(0ns, h.server->recv()));
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(describe(now->value()), "D x");
  std::vector<Message> batch;
  batch.push_back(Message::to_client(
      TaskKey("client-0"), ClientMessage(ClientMessage::TaskResult{TaskKey("k"), velmor_core::SerializedValue{}})));
  ASSERT_TRUE(h.run(h.server->send_batch(std::move(batch))).ok());
  // Applied by the time the scheduler's write returned.
  std::lock_guard<std::mutex> lock(h.table.results->m);
  EXPECT_EQ(h.table.results->value.count(TaskKey("k")), 1u);
}

TEST(ClientRuntime, StartFailuresAreReportedWithTheirText) {
  struct Case {
    const char* name;
    std::shared_ptr<velmor_comm::Transport> transport;
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {"no listener", std::make_shared<ChannelTransport>(), "inproc://nobody",
       "connect to inproc://nobody: io error: no listener at inproc://nobody"},
      {"timeout", std::make_shared<FakeTransport>(FakeTransport::Mode::Hang), "tcp://127.0.0.1:1",
       "connect to tcp://127.0.0.1:1 timed out after 0.05s"},
      {"register", std::make_shared<FakeTransport>(FakeTransport::Mode::SendFails), "tcp://127.0.0.1:2",
       "register client with tcp://127.0.0.1:2: io error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.transport);
    h.start(c.address, {}, 50ms, 0.05);
    EXPECT_EQ(h.wait_started(), c.expected);
    h.join();  // the thread ends on its own
    EXPECT_EQ(h.reason(), std::nullopt);
    EXPECT_TRUE(h.table.connected->load());
  }
}

// A peer that takes the registration but does not answer as a scheduler (a silent one, or
// one that hangs up) fails the start with a text that says so; a scheduler's restart notice
// that comes before the answer reaches the result table.
TEST(ClientRuntime, StartWaitsForTheSchedulersAnswer) {
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hangs up" : "silent");
    Harness h;
    h.listen("inproc://sched");
    h.start("inproc://sched", {}, 200ms, 0.2);
    h.accept(false);
    EXPECT_EQ(h.receive(2), (std::vector<std::string>{"Register client-0", "other"}));
    if (hang_up) h.server.reset();
    const std::string why =
        hang_up ? "it closed the connection without answering" : "no answer within 0.2s of registering";
    EXPECT_EQ(h.wait_started(),
              "connect to inproc://sched: the peer does not speak the scheduler's protocol (" + why +
                  "): check that this is the scheduler's address, not its dashboard's or another service's");
    h.join();
  }
  Harness h;
  h.listen("inproc://sched");
  h.start("inproc://sched");
  h.accept(false);
  EXPECT_EQ(h.receive(2), (std::vector<std::string>{"Register client-0", "other"}));
  std::vector<Message> batch;
  batch.push_back(Message::to_client(TaskKey("client-0"), ClientMessage(ClientMessage::ClusterRestarted{})));
  batch.push_back(probe_answer());
  ASSERT_TRUE(h.run(h.server->send_batch(std::move(batch))).ok());
  EXPECT_EQ(h.wait_started(), std::nullopt);
  EXPECT_EQ(h.table.restart_generation->load(), 1u);
}

// A scheduler that has not taken the connection from its queue (as under a flood of new
// connections) answers nothing at all: the start fails saying so, not blaming the protocol.
TEST(ClientRuntime, AConnectionNeverTakenIsReportedAsSuch) {
  Harness h(std::make_shared<velmor_comm::TcpTransport>());
  h.listen("127.0.0.1:0");  // queued by the system, never accepted
  const std::string address(h.listener->address());
  h.start(address, {}, 200ms, 0.2);
  EXPECT_EQ(h.wait_started(),
            "connect to " + address +
                ": timed out after 0.2s of registering without a byte from the scheduler: it is not taking new "
                "connections in time, as when it is under a flood of connections or overloaded");
  h.join();
}

TEST(ClientRuntime, LostConnectionWakesWaitersAndEndsQueries) {
  Harness h;
  h.connect_in_process();
  auto notifier = h.watch("k");
  auto [answer_tx, answer_rx] = rt::make_oneshot<SchedulerQueryResponse>();
  ASSERT_TRUE(register_query(*h.queries, 1, std::move(answer_tx)));

  h.server.reset();  // the scheduler drops the connection
  EXPECT_TRUE(notifier->wait_done_for(5s));
  // The query ends without an answer, and no later one can wait for an answer that cannot come.
  auto answer = answer_rx.recv_blocking_until(rt::Clock::now() + 5s);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), rt::TryRecvError::Closed);
  h.join();
  EXPECT_FALSE(h.table.connected->load());
  EXPECT_EQ(h.reason(), "scheduler recv ended: channel closed");
  auto [late_tx, late_rx] = rt::make_oneshot<SchedulerQueryResponse>();
  EXPECT_FALSE(register_query(*h.queries, 2, std::move(late_tx)));
  // The send loop went with the thread: requests can no longer be queued.
  EXPECT_FALSE(h.queue->push(desires("after")));
}

TEST(ClientRuntime, FailedWriteRecordsTheReason) {
  Harness h(std::make_shared<FakeTransport>(FakeTransport::Mode::BatchFails));
  h.start("tcp://127.0.0.1:3");
  ASSERT_EQ(h.wait_started(), std::nullopt);
  h.queue->push(desires("x"));
  h.join();
  EXPECT_FALSE(h.table.connected->load());
  EXPECT_EQ(h.reason(), "scheduler send failed: io error: pipe");
}

TEST(ClientRuntime, ShutdownWritesWhatWasQueuedAndTheForwardersLastFlush) {
  Harness h;
  h.listen("inproc://sched");
  std::atomic<bool> forwarder_stopped{false};
  SideTask forwarder = [&forwarder_stopped](rt::OneshotReceiver<bool> stop, RequestSender queue) -> rt::Task<void> {
    co_await stop.recv();
    forwarder_stopped = true;
    queue.push(Message::to_scheduler(SchedulerMessage(SchedulerMessage::ClientTelemetry{TaskKey("client-0"), {}, {}, {}})));
  };
  h.start("inproc://sched", std::move(forwarder));
  h.accept();
  ASSERT_EQ(h.wait_started(), std::nullopt);
  for (int i = 0; i < 150; ++i) h.queue->push(desires(std::to_string(i)));
  std::move(*h.shutdown).send(true);
  h.shutdown.reset();
  h.join();
  EXPECT_TRUE(forwarder_stopped);

  auto seen = h.receive(152);
  ASSERT_EQ(seen.size(), 152u);
  EXPECT_EQ(seen[0], "Register client-0");
  EXPECT_EQ(seen[1], "D 0");
  EXPECT_EQ(seen[150], "D 149");
  EXPECT_EQ(seen[151], "Telemetry client-0");
  // Then the connection is gone; a shutdown records no reason.
  EXPECT_FALSE(h.run(h.server->recv()).ok());
  EXPECT_EQ(h.reason(), std::nullopt);
  EXPECT_FALSE(h.queue->push(desires("after")));
}

TEST(ClientRuntime, DroppedShutdownSenderStopsTheThread) {
  Harness h(std::make_shared<FakeTransport>(FakeTransport::Mode::BatchFails));
  h.start("tcp://127.0.0.1:4");
  ASSERT_EQ(h.wait_started(), std::nullopt);
  h.shutdown.reset();  // the client was freed
  h.join();
  EXPECT_EQ(h.reason(), std::nullopt);
}

}  // namespace client_runtime_test
