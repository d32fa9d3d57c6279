#include "python/client_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/timeout.hpp"
#include "base/text.hpp"
#include "comm/comm.hpp"
#include "comm/inproc.hpp"
#include "comm/tcp.hpp"
#include "core/messages.hpp"
#include "python/client_send.hpp"
#include "python/scheduler_dispatch.hpp"

namespace velmor::client {

namespace rt = velmor_base::rt;
using velmor_comm::Comm;
using velmor_comm::CommError;
using velmor_core::ClientMessage;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::SchedulerQueryResponse;

namespace {

constexpr const char* kTarget = "velmor::client";
constexpr const char* kRecvTarget = "client";

// Ends the pending queries however the receive loop goes: by a receive error, or with its
// loop when the thread's runtime is destroyed.
struct QueriesEndGuard {
  std::shared_ptr<PendingQueriesCell> pending;
  ~QueriesEndGuard() {
    if (pending) close_pending_queries(*pending);
  }
};

// Tells the connection task that a loop ended, however it ended.
struct EndSignal {
  std::optional<rt::OneshotSender<bool>> done;
  ~EndSignal() {
    if (done) std::move(*done).send(true);
  }
};

void connection_lost(const ClientResultTable& table, std::string reason) {
  record_client_disconnect_reason(*table.disconnect_reason, std::move(reason));
  mark_client_disconnected(*table.connected, *table.notifiers, *table.batch_notify);
}

uint64_t query_id_of(const SchedulerQueryResponse& response) {
  return std::visit([](const auto& r) { return r.query_id; }, static_cast<const SchedulerQueryResponse::Variant&>(response));
}

rt::Task<void> send_loop(std::shared_ptr<Comm> comm, RequestReceiver queue, ClientResultTable table,
                         rt::OneshotSender<bool> done) {
  EndSignal end{std::move(done)};
  std::optional<Message> held_back;
  const TryNextMessage try_next = [&queue]() -> std::optional<Message> {
    auto next = queue.try_recv();
    if (!next.ok()) return std::nullopt;
    return std::move(next).value();
  };
  for (;;) {
    std::optional<Message> first = std::move(held_back);
    held_back.reset();
    if (!first) {
      first = co_await queue.recv();
      // Every sending end is gone, or the queue was closed for the final write: all written.
      if (!first) co_return;
    }
    SendBatch batch = collect_send_cycle(std::move(*first), try_next, held_back);
    // Tasks are named before they are awaited: GCC 12 destroys some temporaries of a
    // co_await expression twice.
    rt::Task<velmor_comm::CommResult<void>> write = comm->send_batch(std::move(batch.messages));
    auto sent = co_await std::move(write);
    if (!sent.ok()) {
      connection_lost(table, "scheduler send failed: " + sent.error().display());
      co_return;
    }
  }
}

// Hands what the scheduler sent to its readers: query answers to their waiting callers (before the
// client messages of the same batch are applied), client messages to the result table.
void apply_received(std::span<Message> received, const ClientResultTable& table, PendingQueriesCell& pending_queries) {
  std::vector<ClientMessage> for_table;
  for (Message& message : received) {
    if (auto* to_client = std::get_if<Message::ToClient>(&message)) {
      if (auto* one = std::get_if<ClientMessage::TaskResult>(&to_client->msg)) {
        VELMOR_INFO(kRecvTarget, fmt::format("Client recv: TaskResult for key {}", one->key.view()));
      } else if (auto* many = std::get_if<ClientMessage::TaskResults>(&to_client->msg)) {
        VELMOR_INFO(kRecvTarget, fmt::format("Client recv: TaskResults batch ({} keys)", many->results.size()));
      }
      for_table.push_back(std::move(to_client->msg));
    } else if (auto* answer = std::get_if<Message::QueryResponse>(&message)) {
      std::optional<rt::OneshotSender<SchedulerQueryResponse>> waiter;
      {
        std::lock_guard<std::mutex> lock(pending_queries.m);
        auto& waiting = pending_queries.value.waiting;
        auto it = waiting.find(query_id_of(answer->msg));
        if (it != waiting.end()) {
          waiter.emplace(std::move(it->second));
          waiting.erase(it);
        }
      }
      // Delivered before the batch's outcomes are applied; dropped when nobody waits.
      if (waiter) std::move(*waiter).send(std::move(answer->msg));
    }
    // Messages for the scheduler or a worker never concern a client.
  }
  if (!for_table.empty()) {
    velmor::scheduler::handle_client_messages(std::move(for_table), *table.results, *table.notifiers,
                                              *table.batch_notify, *table.completion_log, *table.first_error,
                                              *table.pending_submissions, *table.pending_restarts,
                                              *table.restart_generation);
  }
}

rt::Task<void> receive_loop(std::shared_ptr<Comm> comm, ClientResultTable table,
                            std::shared_ptr<PendingQueriesCell> pending_queries, rt::OneshotSender<bool> done) {
  EndSignal end{std::move(done)};
  QueriesEndGuard queries_end{pending_queries};
  for (;;) {
    rt::Task<velmor_comm::CommResult<std::vector<Message>>> read = comm->recv_batch(kReceiveBatchMax);
    auto received = co_await std::move(read);
    if (!received.ok()) {
      const CommError& e = received.error();
      VELMOR_WARN(kRecvTarget, "recv_batch from scheduler ended: " + e.debug());
      connection_lost(table, "scheduler recv ended: " + e.display());
      co_return;
    }
    apply_received(received.value(), table, *pending_queries);
  }
}

// An in-process connection without a configured latency carries messages without this thread:
// what Python threads queue goes straight to the scheduler's queue on their own thread (merged
// into a message still waiting there as a send cycle would merge it), and what the scheduler
// sends is applied on the scheduler's thread as the receive loop would apply it. The loops stay,
// idle, for the end of the connection. Nothing changes but the threads that do the work.
void go_direct(Comm& comm, RequestReceiver& queue, const ClientResultTable& table,
               const std::shared_ptr<PendingQueriesCell>& pending_queries) {
  auto* channel = dynamic_cast<velmor_comm::ChannelComm*>(&comm);
  if (channel == nullptr || !channel->supports_direct()) return;
  channel->deliver_inbound_to([table, pending_queries](std::span<Message> received) {
    // The scheduler's thread works for this client: the client's log statements go where they
    // would go from its own thread, which has no pipeline of its own.
    velmor_base::log::DefaultOutputScope client_output;
    for (size_t at = 0; at < received.size(); at += kReceiveBatchMax) {
      apply_received(received.subspan(at, std::min(kReceiveBatchMax, received.size() - at)), table,
                     *pending_queries);
    }
    return true;
  });
  queue.deliver_to([to_scheduler = channel->direct_sender(), table](std::span<Message> queued) mutable {
    std::vector<Message> requests = direct_requests(queued);
    if (to_scheduler.try_push_all(std::move(requests), merge_into_waiting) == rt::PushStatus::Ok) return true;
    connection_lost(table, "scheduler send failed: " + CommError::channel_closed().display());
    return false;
  });
}

// Stores the failure text (and its underlying error, when there is one) and reports the
// failed start.
void fail_start(ConnectionSetup& setup, std::string text, std::optional<std::string> cause = std::nullopt) {
  if (cause && setup.startup_cause) {
    std::lock_guard<std::mutex> lock(setup.startup_cause->m);
    setup.startup_cause->value = std::move(cause);
  }
  {
    std::lock_guard<std::mutex> lock(setup.startup_error->m);
    setup.startup_error->value = std::move(text);
  }
  if (setup.started) setup.started();
}

std::string not_a_scheduler(const ConnectionSetup& setup, std::string_view what) {
  return fmt::format(
      "connect to {}: the peer does not speak the scheduler's protocol ({}): check that this is the scheduler's "
      "address, not its dashboard's or another service's",
      setup.address, what);
}

// Not a byte back on an open connection: the connection waits in the scheduler's queue of
// connections not yet taken, which is what a scheduler under a flood of new connections (or
// too busy) leaves it in; another service would have answered something or hung up.
std::string not_taken_in_time(const ConnectionSetup& setup, std::string_view waited) {
  return fmt::format(
      "connect to {}: timed out after {}s of registering without a byte from the scheduler: it is not taking new "
      "connections in time, as when it is under a flood of connections or overloaded",
      setup.address, waited);
}

// The scheduler closes a connection it will not take before reading from it; nothing on the
// wire says why, so the text names the reasons it has.
std::string closed_unanswered(const ConnectionSetup& setup) {
  return fmt::format(
      "connect to {}: the scheduler closed the connection before answering: it does so when it is at its limit "
      "of connections awaiting registration (VELMOR_MAX_UNREGISTERED_CONNECTIONS) or shutting down",
      setup.address);
}

// Waits for the answer to the probe sent after the registration. What the scheduler says to
// the client before it (a restart of the cluster) goes to the result table as usual.
rt::Task<bool> await_probe_answer(ConnectionSetup& setup, Comm& comm) {
  std::vector<ClientMessage> early;
  bool answered = false;
  const auto deadline = rt::Clock::now() + setup.connect_duration;
  while (!answered) {
    rt::Task<velmor_comm::CommResult<std::vector<Message>>> read = comm.recv_batch(kReceiveBatchMax);
    auto limited = rt::with_timeout_try_first(deadline - rt::Clock::now(), std::move(read));
    auto received = co_await std::move(limited);
    if (!received) {
      VELMOR_ERROR(kTarget, "No answer from the scheduler after registering at " + setup.address);
      const std::string waited = velmor_base::f64_plain(setup.connect_timeout_seconds);
      fail_start(setup, velmor_comm::peer_sent_nothing(comm)
                            ? not_taken_in_time(setup, waited)
                            : not_a_scheduler(setup, fmt::format("no answer within {}s of registering", waited)));
      co_return false;
    }
    if (!received->ok()) {
      const CommError& e = received->error();
      VELMOR_ERROR(kTarget, "Failed to hear from the scheduler after registering: " + e.debug());
      const bool closed = e.kind == CommError::Kind::ChannelClosed;
      fail_start(setup,
                 velmor_comm::peer_sent_nothing(comm) ? closed_unanswered(setup)
                 : closed                             ? not_a_scheduler(setup, "it closed the connection without answering")
                                                      : not_a_scheduler(setup, "its answer was not a scheduler message"),
                 e.display());
      co_return false;
    }
    for (Message& message : received->value()) {
      if (auto* answer = std::get_if<Message::QueryResponse>(&message)) {
        answered |= query_id_of(answer->msg) == kProbeQueryId;
      } else if (auto* to_client = std::get_if<Message::ToClient>(&message)) {
        early.push_back(std::move(to_client->msg));
      }
    }
  }
  if (!early.empty()) {
    const ClientResultTable& t = setup.table;
    velmor::scheduler::handle_client_messages(std::move(early), *t.results, *t.notifiers, *t.batch_notify,
                                              *t.completion_log, *t.first_error, *t.pending_submissions,
                                              *t.pending_restarts, *t.restart_generation);
  }
  co_return true;
}

// Connects and registers; the connection, or none after a failed start was reported.
rt::Task<std::shared_ptr<Comm>> connect_and_register(ConnectionSetup& setup) {
  rt::Task<velmor_comm::CommResult<std::unique_ptr<Comm>>> dial = setup.transport->connect(setup.dial_address.empty() ? setup.address : setup.dial_address);
  auto dial_limited = rt::with_timeout_try_first(setup.connect_duration, std::move(dial));
  auto attempt = co_await std::move(dial_limited);
  if (!attempt) {
    VELMOR_ERROR(kTarget, "Timed out connecting to scheduler at " + setup.address);
    fail_start(setup, fmt::format("connect to {} timed out after {}s", setup.address,
                                  velmor_base::f64_plain(setup.connect_timeout_seconds)));
    co_return nullptr;
  }
  if (!attempt->ok()) {
    const CommError& e = attempt->error();
    VELMOR_ERROR(kTarget, "Failed to connect to scheduler: " + e.debug());
    fail_start(setup, fmt::format("connect to {}: {}", setup.address, e.display()), e.display());
    co_return nullptr;
  }
  std::shared_ptr<Comm> comm = std::move(*attempt).value();
  Message registration = Message::to_scheduler(SchedulerMessage(SchedulerMessage::RegisterClient{setup.id}));
  rt::Task<velmor_comm::CommResult<void>> register_write = comm->send(std::move(registration));
  auto registered = co_await std::move(register_write);
  if (!registered.ok()) {
    const CommError& e = registered.error();
    VELMOR_ERROR(kTarget, "Failed to register client: " + e.debug());
    const bool unanswered = velmor_comm::peer_sent_nothing(*comm);
    comm->close();
    comm.reset();
    fail_start(setup,
               unanswered ? closed_unanswered(setup)
                          : fmt::format("register client with {}: {}", setup.address, e.display()),
               e.display());
    co_return nullptr;
  }
  // A peer that takes the registration without speaking the protocol (an HTTP server, such as
  // the dashboard's port) is found now rather than at the first request.
  Message probe = Message::to_scheduler(
      SchedulerMessage(SchedulerMessage::QueryTaskState{TaskKey(std::string_view()), kProbeQueryId}));
  rt::Task<velmor_comm::CommResult<void>> probe_write = comm->send(std::move(probe));
  auto probed = co_await std::move(probe_write);
  bool answered = false;
  if (!probed.ok()) {
    const CommError& e = probed.error();
    VELMOR_ERROR(kTarget, "Failed to register client: " + e.debug());
    fail_start(setup,
               velmor_comm::peer_sent_nothing(*comm)
                   ? closed_unanswered(setup)
                   : not_a_scheduler(setup, "it closed the connection after the registration"),
               e.display());
  } else {
    rt::Task<bool> waiting = await_probe_answer(setup, *comm);
    answered = co_await std::move(waiting);
  }
  if (!answered) {
    comm->close();
    co_return nullptr;
  }
  co_return comm;
}

}  // namespace

bool register_query(PendingQueriesCell& pending, uint64_t query_id,
                    rt::OneshotSender<SchedulerQueryResponse> sender) {
  std::optional<rt::OneshotSender<SchedulerQueryResponse>> replaced;
  std::lock_guard<std::mutex> lock(pending.m);
  if (pending.value.closed) return false;
  auto [it, inserted] = pending.value.waiting.try_emplace(query_id, std::move(sender));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(sender);
  }
  return true;
}

bool forget_query(PendingQueriesCell& pending, uint64_t query_id) {
  std::optional<rt::OneshotSender<SchedulerQueryResponse>> dropped;
  std::lock_guard<std::mutex> lock(pending.m);
  auto it = pending.value.waiting.find(query_id);
  if (it == pending.value.waiting.end()) return false;
  dropped.emplace(std::move(it->second));
  pending.value.waiting.erase(it);
  return true;
}

void close_pending_queries(PendingQueriesCell& pending) {
  decltype(PendingQueries::waiting) dropped;
  {
    std::lock_guard<std::mutex> lock(pending.m);
    pending.value.closed = true;
    dropped.swap(pending.value.waiting);
  }
  // The waiters wake here, with no lock held.
}

std::pair<RequestSender, RequestReceiver> make_request_queue() { return rt::make_queue<Message>(rt::kUnbounded); }

rt::Task<void> run_connection(ConnectionSetup setup) {
  rt::Task<std::shared_ptr<Comm>> start = connect_and_register(setup);
  std::shared_ptr<Comm> comm = co_await std::move(start);
  if (!comm) co_return;
  struct InProcessNote {
    std::string id;
    bool noted;
    ~InProcessNote() {
      if (noted) velmor_comm::note_in_process_client(id, false);
    }
  } in_process{std::string(setup.id.view()), dynamic_cast<velmor_comm::ChannelComm*>(comm.get()) != nullptr};
  if (in_process.noted) velmor_comm::note_in_process_client(in_process.id, true);
  // Before the start is reported: every request of the client's own goes the same way.
  go_direct(*comm, setup.queue, setup.table, setup.pending_queries);
  if (setup.started) setup.started();

  auto ex = co_await boost::asio::this_coro::executor;
  auto [recv_done_tx, recv_done] = rt::make_oneshot<bool>();
  auto [send_done_tx, send_done] = rt::make_oneshot<bool>();
  rt::spawn_detached(ex, receive_loop(comm, setup.table, setup.pending_queries, std::move(recv_done_tx)));
  rt::spawn_detached(ex, send_loop(comm, std::move(setup.queue), setup.table, std::move(send_done_tx)));
  comm.reset();

  auto [stop_forwarder, forwarder_stop] = rt::make_oneshot<bool>();
  auto [forwarder_done_tx, forwarder_done] = rt::make_oneshot<bool>();
  const bool has_forwarder = static_cast<bool>(setup.forwarder);
  if (has_forwarder) {
    auto run_forwarder = [](SideTask forwarder, rt::OneshotReceiver<bool> stop, RequestSender queue,
                            rt::OneshotSender<bool> done) -> rt::Task<void> {
      EndSignal end{std::move(done)};
      rt::Task<void> body = forwarder(std::move(stop), std::move(queue));
      co_await std::move(body);
    };
    rt::spawn_detached(ex, run_forwarder(setup.forwarder, std::move(forwarder_stop), setup.queue_sender,
                                         std::move(forwarder_done_tx)));
  }

  auto first_event = rt::race(setup.shutdown.recv(), send_done.recv(), recv_done.recv());
  auto first = co_await std::move(first_event);
  const bool shutdown = first.index() == 0;
  if (shutdown) VELMOR_DEBUG(kTarget, "Client received shutdown signal");

  std::move(stop_forwarder).send(true);
  if (has_forwarder) {
    auto forwarder_end = forwarder_done.recv();
    co_await std::move(forwarder_end);
  }

  if (shutdown) {
    // What was queued before the shutdown (the forwarder's last flush included) is written
    // before the connection goes; closing the queue makes the send loop end once it is empty.
    setup.queue_sender.close();
    auto flushed = rt::with_timeout(kShutdownFlushLimit, send_done.recv());
    co_await std::move(flushed);
  }
}

void run_connection_thread(ConnectionSetup setup) {
  auto loop = rt::make_loop();
  try {
    rt::block_on(*loop, run_connection(std::move(setup)));
  } catch (const std::exception& e) {
    VELMOR_ERROR(kTarget, std::string("Client connection thread failed: ") + e.what());
  }
  loop.reset();
}

}  // namespace velmor::client
