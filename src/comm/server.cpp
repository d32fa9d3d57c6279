// GCC 12 misreads Asio's coroutine frame allocator in some coroutines and warns of a new/delete
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "comm/server.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/text.hpp"
#include "comm/refusals.hpp"
#include "comm/tcp.hpp"
#include "core/messages.hpp"
#include "core/spans.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
namespace rt = velmor_base::rt;
namespace ts = velmor_core::to_scheduler;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "velmor_comm::server";
// Connections an accept loop takes one after the other before it lets the loop's other tasks run.
constexpr std::size_t kAcceptsPerTurn = 8;

std::uint64_t now() { return velmor_core::spans::now_ns(); }

// Keeps the counters balanced on every way out of a connection task, cancellation
// (the loop dropping the task) included.
class CounterGuard {
 public:
  explicit CounterGuard(std::atomic<std::uint64_t>& c, bool decrement) : c_(&c), decrement_(decrement) {}
  CounterGuard(const CounterGuard&) = delete;
  CounterGuard& operator=(const CounterGuard&) = delete;
  ~CounterGuard() {
    if (decrement_)
      c_->fetch_sub(1, std::memory_order_relaxed);
    else
      c_->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t>* c_;
  bool decrement_;
};

// Takes a registered connection out of the registry (if it is still the one under its id) and
// closes it on every way out of its task: a handler that throws must not leave an entry behind,
// since a live entry refuses the identity to every later connection.
class RegistrationGuard {
 public:
  RegistrationGuard(std::shared_ptr<ConnectionManager> manager, TaskKey id, std::shared_ptr<Comm> conn)
      : manager_(std::move(manager)), id_(std::move(id)), conn_(std::move(conn)) {}
  RegistrationGuard(const RegistrationGuard&) = delete;
  RegistrationGuard& operator=(const RegistrationGuard&) = delete;
  ~RegistrationGuard() {
    manager_->remove_if_same(id_.view(), conn_.get());
    conn_->close();
  }

 private:
  std::shared_ptr<ConnectionManager> manager_;
  TaskKey id_;
  std::shared_ptr<Comm> conn_;
};

const ts::RegisterWorker* as_register_worker(const Message& m) {
  auto* s = std::get_if<Message::ToScheduler>(&m);
  return s ? std::get_if<ts::RegisterWorker>(&s->msg) : nullptr;
}
const ts::RegisterClient* as_register_client(const Message& m) {
  auto* s = std::get_if<Message::ToScheduler>(&m);
  return s ? std::get_if<ts::RegisterClient>(&s->msg) : nullptr;
}
bool is_update_graph(const Message& m) {
  auto* s = std::get_if<Message::ToScheduler>(&m);
  return s && std::holds_alternative<ts::UpdateGraph>(s->msg);
}
bool is_peer_disconnected(const Message& m) {
  auto* s = std::get_if<Message::ToScheduler>(&m);
  return s && std::holds_alternative<ts::PeerDisconnected>(s->msg);
}

std::optional<TaskKey> registration_id(const Message& m) {
  if (auto* w = as_register_worker(m)) return w->address;
  if (auto* c = as_register_client(m)) return c->client;
  return std::nullopt;
}

// Cut to a log line's share: the debug form shows a message whole, payloads included.
std::string first_message_debug(const std::vector<Message>& batch) {
  if (batch.empty()) return "None";
  return velmor_base::cut_text("Some(" + velmor_core::debug_text(batch.front()) + ")");
}

// A peer's identity or other text, escaped and cut for a log line.
std::string shown(std::string_view peer_text) { return velmor_base::escape_line_cut(peer_text); }

std::string message_name(const Message& m) {
  if (auto* s = std::get_if<Message::ToScheduler>(&m)) return std::string(s->msg.name());
  return std::string(m.name());
}

std::string_view role_name(PeerRole r) { return r == PeerRole::Worker ? "worker" : "client"; }

bool is_own_goodbye(const Message& m, std::string_view id) {
  auto* s = std::get_if<Message::ToScheduler>(&m);
  if (!s) return false;
  auto* close = std::get_if<ts::CloseWorker>(&static_cast<const velmor_core::SchedulerMessage::Variant&>(s->msg));
  return close && close->worker.view() == id;
}

// Drops what a peer may not send under its registered identity and role.
std::vector<Message> admit(const TaskKey& id, PeerRole role, std::string_view peer, std::vector<Message> batch) {
  std::vector<Message> out;
  out.reserve(batch.size());
  for (auto& m : batch) {
    if (is_peer_disconnected(m)) {
      VELMOR_WARN(kTarget, fmt::format("Dropping PeerDisconnected sent by peer {}: only the connection layer makes it",
                                       shown(id.view())));
      note_refusal(RefusalKind::ForgedSender, peer);
      continue;
    }
    // A worker leaving on its own asks to be closed, as a client may; it may close only itself.
    if (role == PeerRole::Worker && is_own_goodbye(m, id.view())) {
      out.push_back(std::move(m));
      continue;
    }
    if (auto r = sender_role(m); r && *r != role) {
      VELMOR_WARN(kTarget, fmt::format("Dropping {} from {}: a {} connection may not send it", message_name(m),
                                       shown(id.view()), role_name(role)));
      note_refusal(RefusalKind::RoleViolation, peer);
      continue;
    }
    if (auto claimed = claimed_sender(m); claimed && !sender_allowed(m, id.view())) {
      VELMOR_WARN(kTarget, fmt::format("Dropping {} from {}: it names {} as its sender", message_name(m),
                                       shown(id.view()), shown(*claimed)));
      note_refusal(RefusalKind::ForgedSender, peer);
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Task<void> connection_task(Accepted accepted, std::shared_ptr<ConnectionManager> manager, BatchHandler handler,
                           UnregisteredSlot slot) {
  // Displaced before its first step: its socket is closed already, and dropping the pending
  // connection lets the rest go.
  if (slot.displaced()) co_return;
  auto done = co_await std::move(accepted.pending);
  // The handshake's socket now belongs to the connection, or is closed: no way back to it.
  slot.on_displaced({});
  if (slot.displaced()) co_return;
  if (!done.ok()) {
    VELMOR_DEBUG(kTarget, fmt::format("Inbound handshake failed: {}", shown(done.error().display())));
    note_refusal(RefusalKind::HandshakeFailed, accepted.peer);
    co_return;
  }
  // A finished handshake is a peer that spoke.
  if (accepted.heard) slot.heard_by([] { return true; });
  co_await handle_connection(std::shared_ptr<Comm>(std::move(done).value()), std::move(handler), std::move(manager),
                             std::move(accepted.peer), std::move(slot));
}

// Counts a failed receive that stands for a refused peer.
void note_receive_refusal(const CommError& e, std::string_view peer) {
  RefusalKind kind{};
  if (refusal_of_receive_error(e, kind)) note_refusal(kind, peer);
}

// Closes the connection once the registration deadline passes. Closing wakes a
// receive that does not itself stop when the race against it is decided.
Task<void> close_after(std::shared_ptr<Comm> conn, std::chrono::nanoseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  conn->close();
}

// Ends when the timer is cancelled (or the wait is).
Task<void> until_cancelled(std::shared_ptr<asio::steady_timer> timer) {
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Hands the chunks of one batch over in order, yielding between two chunks. False when
// the connection was superseded (the remaining chunks are dropped).
Task<bool> hand_over(const TaskKey& id, PeerRole role, std::string_view peer, const std::shared_ptr<Comm>& conn,
                     std::vector<Message> batch, const BatchHandler& handler,
                     const std::shared_ptr<ConnectionManager>& manager, bool counted, const char* stale_text) {
  auto& c = inbound_counters();
  auto chunks = handler_message_chunks(admit(id, role, peer, std::move(batch)));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!manager->is_current(id.view(), conn.get())) {
      VELMOR_DEBUG(kTarget, fmt::format(fmt::runtime(stale_text), shown(id.view())));
      co_return false;
    }
    if (counted) {
      c.handler_chunks.fetch_add(1, std::memory_order_relaxed);
      c.handler_msgs.fetch_add(chunks[i].size(), std::memory_order_relaxed);
      c.last_handler_start_ns.store(now(), std::memory_order_relaxed);
    }
    co_await handler(id, std::move(chunks[i]), manager);
    if (counted) c.last_handler_finish_ns.store(now(), std::memory_order_relaxed);
    if (i + 1 < chunks.size()) co_await rt::yield_now();
  }
  co_return true;
}

// Ties a waiting connection to its slot: displacing it cancels the returned timer, which cuts
// the wait for its registration short, and closes it, which wakes a receive that does not
// itself stop when the race is decided. The slot hears from the peer through it.
std::shared_ptr<asio::steady_timer> watch_slot(const asio::any_io_executor& ex, const std::shared_ptr<Comm>& conn,
                                               UnregisteredSlot& slot) {
  auto displaced = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  slot.on_displaced([weak = std::weak_ptr<Comm>(conn), displaced] {
    displaced->cancel();
    if (auto live = weak.lock()) live->close();
  });
  slot.heard_by([weak = std::weak_ptr<Comm>(conn)] {
    auto live = weak.lock();
    return live && !peer_sent_nothing(*live);
  });
  return displaced;
}

// The first batch, which must arrive within the registration deadline. None when the
// connection is to end: displaced by a newer one, silent past the deadline, or lost.
Task<std::optional<std::vector<Message>>> first_batch(std::shared_ptr<Comm> conn, UnregisteredSlot& slot,
                                                      std::string_view peer,
                                                      std::shared_ptr<asio::steady_timer> displaced) {
  auto raced = co_await (conn->recv_batch(kRecvBatchMax) || close_after(conn, registration_timeout()) ||
                         until_cancelled(std::move(displaced)));
  if (slot.displaced()) {
    // A newer connection took its place; whatever it sent is not looked at.
    conn->close();
    co_return std::nullopt;
  }
  if (raced.index() == 1) {
    if (note_refusal(RefusalKind::RegistrationTimeout, peer))
      VELMOR_WARN(kTarget, "Connection sent no registration before the deadline; closing it");
    conn->close();
    co_return std::nullopt;
  }
  auto first = std::get<0>(std::move(raced));
  if (!first.ok()) {
    VELMOR_DEBUG(kTarget,
                 fmt::format("Connection closed before identity: {}", velmor_base::cut_text(first.error().debug())));
    note_receive_refusal(first.error(), peer);
    co_return std::nullopt;
  }
  co_return std::move(first).value();
}

// Registers the peer under the identity its first batch claims; none (the connection closed)
// when the batch is no registration or the registration is refused.
std::optional<TaskKey> register_peer(ConnectionManager& manager, const std::shared_ptr<Comm>& conn,
                                     const std::vector<Message>& batch, std::string_view peer) {
  auto id = batch.empty() ? std::nullopt : registration_id(batch.front());
  if (!id) {
    if (note_refusal(RefusalKind::NotARegistration, peer))
      VELMOR_WARN(kTarget, fmt::format("First message was not a registration: {}", first_message_debug(batch)));
    conn->close();
    return std::nullopt;
  }
  // Placement divides by thread counts: a worker without threads is never admitted.
  if (auto* w = as_register_worker(batch.front()); w && w->nthreads == 0) {
    if (note_refusal(RefusalKind::ZeroThreadWorker, peer))
      VELMOR_WARN(kTarget, fmt::format("Refusing worker {}: it registered with 0 threads", shown(id->view())));
    conn->close();
    return std::nullopt;
  }
  if (!manager.try_register(*id, conn)) {
    if (note_refusal(RefusalKind::IdentityTaken, peer))
      VELMOR_WARN(kTarget,
                  fmt::format("Refusing a second registration as {}: its connection is still open", shown(id->view())));
    conn->close();
    return std::nullopt;
  }
  return id;
}

void count_received(InboundCounters& c, std::size_t n_messages) {
  c.recv_calls.fetch_add(1, std::memory_order_relaxed);
  c.recv_msgs.fetch_add(n_messages, std::memory_order_relaxed);
  const std::uint64_t t = now();
  c.last_reader_recv_ns.store(t, std::memory_order_relaxed);
  c.last_reader_forward_ns.store(t, std::memory_order_relaxed);
  c.reader_forwarded.fetch_add(1, std::memory_order_relaxed);
  c.handler_batches.fetch_add(1, std::memory_order_relaxed);
}

// Hands every later batch over until the connection ends. Why it ended; none when a newer
// connection under the same identity took over.
Task<std::optional<std::string>> forward_batches(const TaskKey& id, PeerRole role, std::string_view peer,
                                                 const std::shared_ptr<Comm>& conn, const BatchHandler& handler,
                                                 const std::shared_ptr<ConnectionManager>& manager) {
  for (;;) {
    auto next = co_await conn->recv_batch(kRecvBatchMax);
    if (!next.ok()) {
      std::string reason = next.error().display();
      note_receive_refusal(next.error(), peer);
      co_return reason;
    }
    count_received(inbound_counters(), next->size());
    if (!co_await hand_over(id, role, peer, conn, std::move(next).value(), handler, manager, true,
                            "Dropping stale inbound batch for {} after same-id reconnect"))
      co_return std::nullopt;
  }
}

// Tells the handler the peer left, unless a newer connection holds its identity now.
Task<void> report_disconnect(const TaskKey& id, const std::shared_ptr<Comm>& conn, std::string reason,
                             const BatchHandler& handler, const std::shared_ptr<ConnectionManager>& manager) {
  const std::string shown_id = shown(id.view());
  VELMOR_DEBUG(kTarget, fmt::format("Connection {} closed: {}", shown_id, shown(reason)));
  if (!manager->is_current(id.view(), conn.get())) {
    VELMOR_DEBUG(kTarget, fmt::format("Ignoring stale disconnect for {} after same-id reconnect", shown_id));
    co_return;
  }
  std::vector<Message> notice;
  notice.push_back(Message::to_scheduler(velmor_core::SchedulerMessage(ts::PeerDisconnected{id.str(), std::move(reason)})));
  co_await handler(id, std::move(notice), manager);
}

}  // namespace

InboundCounters& inbound_counters() {
  static InboundCounters counters;
  return counters;
}

std::size_t max_unregistered_connections() {
  namespace s = velmor_base::settings;
  static constinit s::Once<std::uint64_t> cap{[] {
    return s::read_u64("VELMOR_MAX_UNREGISTERED_CONNECTIONS", kDefaultMaxUnregisteredConnections, 1,
                       std::uint64_t{1} << 20, s::Warn::Yes);
  }};
  return static_cast<std::size_t>(cap.get());
}

std::size_t unregistered_share_per_address(std::size_t cap) { return std::max<std::size_t>(1, cap / 8); }

std::string peer_source(std::string_view peer) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(peer), ec);
  if (ec) {
    // A Unix-domain peer is "pid=N uid=U": one user may run any number of processes.
    if (peer.starts_with("pid=")) {
      if (auto at = peer.find(" uid="); at != std::string_view::npos) return std::string(peer.substr(at + 1));
    }
    return std::string(peer);
  }
  if (a.is_v4()) return a.to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::make_address_v6(bytes).to_string() + "/64";
}

UnregisteredSlot& UnregisteredSlot::operator=(UnregisteredSlot&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::move(other.manager_);
    place_ = std::move(other.place_);
  }
  return *this;
}

void UnregisteredSlot::release() {
  if (place_ && place_->linked) manager_->unlink(*place_);
  place_.reset();
  manager_.reset();
}

void UnregisteredSlot::on_displaced(std::function<void()> close) {
  if (place_) place_->close = std::move(close);
}

void UnregisteredSlot::heard_by(std::function<bool()> heard) {
  if (!place_ || !heard) return;
  if (!place_->heard) {
    place_->heard = std::move(heard);
    return;
  }
  place_->heard = [earlier = std::move(place_->heard), later = std::move(heard)] { return earlier() || later(); };
}

std::size_t ConnectionManager::unregistered_from(const std::string& peer) const {
  const std::string source = peer_source(peer);
  std::size_t n = 0;
  for (const auto& pool : pools_)
    if (auto it = pool.sources.find(source); it != pool.sources.end()) n += it->second.size();
  return n;
}

std::size_t ConnectionManager::add_pool() {
  pools_.emplace_back();
  return pools_.size() - 1;
}

void ConnectionManager::unlink(WaitingPlace& place) {
  auto& pool = pools_[place.pool];
  pool.order.erase(place.in_order);
  auto src = pool.sources.find(place.source);
  src->second.erase(place.in_source);
  if (src->second.empty()) pool.sources.erase(src);
  place.linked = false;
  --unregistered_;
}

void ConnectionManager::displace(WaitingPlace& place) {
  unlink(place);
  place.displaced = true;
  VELMOR_DEBUG(kTarget, fmt::format("Closing a connection from {} that awaits registration to make room for a "
                                    "newer one",
                                    place.peer.empty() ? std::string("an in-process peer") : shown(place.peer)));
  note_refusal(RefusalKind::OverUnregisteredCap, place.peer);
  // The connection's task sees the mark when it next wakes; closing wakes it now.
  auto close = std::move(place.close);
  place.close = {};
  if (close) close();
}

namespace {

bool has_spoken(const WaitingPlace& p) { return p.heard && p.heard(); }

// The longest waiting of `places` that has said nothing yet, else the longest waiting.
WaitingPlace* longest_silent(const std::list<WaitingPlace*>& places) {
  for (WaitingPlace* p : places)
    if (!has_spoken(*p)) return p;
  return places.front();
}

}  // namespace

std::size_t ConnectionManager::unregistered_heard() const {
  std::size_t n = 0;
  for (const auto& pool : pools_)
    for (const WaitingPlace* p : pool.order) n += has_spoken(*p) ? 1 : 0;
  return n;
}

// The place a newcomer takes in a full pool: from the source holding most places there (by
// its longest-waiting connection on a tie), its longest waiting that has said nothing; when
// all of that source's have spoken, the longest waiting silent one of the pool, and only
// when every waiting peer has spoken, the crowded source's longest waiting.
WaitingPlace* ConnectionManager::place_to_take(WaitingPool& pool) {
  const std::list<WaitingPlace*>* crowded = nullptr;
  for (auto& [src, places] : pool.sources) {
    if (!crowded || places.size() > crowded->size() ||
        (places.size() == crowded->size() && places.front()->since < crowded->front()->since))
      crowded = &places;
  }
  if (!crowded) return nullptr;
  WaitingPlace* victim = longest_silent(*crowded);
  if (!has_spoken(*victim)) return victim;
  for (WaitingPlace* p : pool.order)
    if (!has_spoken(*p)) return p;
  return crowded->front();
}

UnregisteredSlot ConnectionManager::admit_unregistered(std::size_t pool_index, std::string peer) {
  const std::size_t cap = max_unregistered_connections();
  const std::size_t pool_share = std::max<std::size_t>(1, cap / std::max<std::size_t>(1, pools_.size()));
  auto& pool = pools_[pool_index];
  std::string source = peer.empty() ? std::string() : peer_source(peer);

  WaitingPlace* victim = nullptr;
  if (auto own = pool.sources.find(source);
      !peer.empty() && own != pool.sources.end() && pool.order.size() >= pool_share / 2 &&
      own->second.size() >= unregistered_share_per_address(pool_share)) {
    victim = longest_silent(own->second);
  } else if (pool.order.size() >= pool_share) {
    victim = place_to_take(pool);
  } else if (unregistered_ >= cap) {
    // Another listener holds more than its share (a listener added since it filled up).
    WaitingPool* fullest = nullptr;
    for (auto& p : pools_)
      if (!fullest || p.order.size() > fullest->order.size()) fullest = &p;
    victim = place_to_take(*fullest);
  }
  if (victim) displace(*victim);

  UnregisteredSlot slot;
  slot.manager_ = shared_from_this();
  slot.place_ = std::make_unique<WaitingPlace>();
  WaitingPlace& place = *slot.place_;
  place.pool = pool_index;
  place.peer = std::move(peer);
  place.since = ++accepted_;
  auto& members = pool.sources[source];
  place.source = std::move(source);
  place.in_order = pool.order.insert(pool.order.end(), &place);
  place.in_source = members.insert(members.end(), &place);
  place.linked = true;
  ++unregistered_;
  return slot;
}

std::chrono::nanoseconds registration_timeout() {
  namespace s = velmor_base::settings;
  static constinit s::Once<s::Duration> timeout{[] {
    auto d = s::read_duration("VELMOR_REGISTRATION_TIMEOUT", s::Duration::from_secs(30), s::Warn::Yes);
    return d.is_zero() ? s::Duration::from_secs(30) : d;
  }};
  constexpr auto kMax = std::chrono::hours(24 * 365);
  auto ns = timeout.get().to_chrono();
  return ns > kMax ? std::chrono::duration_cast<std::chrono::nanoseconds>(kMax) : ns;
}

std::optional<std::string_view> claimed_sender(const Message& m) {
  auto* s = std::get_if<Message::ToScheduler>(&m);
  if (!s) return std::nullopt;
  return std::visit(
      [](const auto& r) -> std::optional<std::string_view> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ts::UpdateGraph> || std::is_same_v<R, ts::SubmitExpression> ||
                      std::is_same_v<R, ts::ScatterData> || std::is_same_v<R, ts::Restart> ||
                      std::is_same_v<R, ts::ClientDesires> || std::is_same_v<R, ts::ClientReleasesKeys> ||
                      std::is_same_v<R, ts::ClientTelemetry> || std::is_same_v<R, ts::RegisterClient>) {
          return r.client.view();
        } else if constexpr (std::is_same_v<R, ts::StateCleared> || std::is_same_v<R, ts::TaskFinished> ||
                             std::is_same_v<R, ts::TasksFinished> || std::is_same_v<R, ts::TaskErred> ||
                             std::is_same_v<R, ts::LogsResponse> || std::is_same_v<R, ts::SpansResponse> ||
                             std::is_same_v<R, ts::DataReceived> || std::is_same_v<R, ts::Heartbeat>) {
          return r.worker.view();
        } else if constexpr (std::is_same_v<R, ts::TransferFailed>) {
          return r.from_worker.view();
        } else if constexpr (std::is_same_v<R, ts::RegisterWorker>) {
          return r.address.view();
        } else {
          return std::nullopt;
        }
      },
      static_cast<const velmor_core::SchedulerMessage::Variant&>(s->msg));
}

bool sender_allowed(const Message& m, std::string_view id) {
  if (auto* s = std::get_if<Message::ToScheduler>(&m)) {
    // Either end of a copy reports its failure: the source when it lacks the data, the
    // destination when receiving failed.
    const auto& v = static_cast<const velmor_core::SchedulerMessage::Variant&>(s->msg);
    if (auto* tf = std::get_if<ts::TransferFailed>(&v)) {
      return tf->from_worker.view() == id || tf->to_worker.view() == id;
    }
  }
  auto claimed = claimed_sender(m);
  return !claimed || *claimed == id;
}

std::optional<PeerRole> sender_role(const Message& m) {
  auto* s = std::get_if<Message::ToScheduler>(&m);
  if (!s) return std::nullopt;
  return std::visit(
      [](const auto& r) -> std::optional<PeerRole> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ts::RegisterWorker> || std::is_same_v<R, ts::StateCleared> ||
                      std::is_same_v<R, ts::TaskFinished> || std::is_same_v<R, ts::TasksFinished> ||
                      std::is_same_v<R, ts::DataForClient> || std::is_same_v<R, ts::DataForClients> ||
                      std::is_same_v<R, ts::TaskErred> || std::is_same_v<R, ts::LogsResponse> ||
                      std::is_same_v<R, ts::SpansResponse> || std::is_same_v<R, ts::DataReceived> ||
                      std::is_same_v<R, ts::TransferFailed> || std::is_same_v<R, ts::Heartbeat>) {
          return PeerRole::Worker;
        } else if constexpr (std::is_same_v<R, ts::PeerDisconnected>) {
          return std::nullopt;
        } else {
          return PeerRole::Client;
        }
      },
      static_cast<const velmor_core::SchedulerMessage::Variant&>(s->msg));
}

std::vector<std::vector<Message>> handler_message_chunks(std::vector<Message> batch) {
  std::vector<std::vector<Message>> chunks;
  std::vector<Message> current;
  bool has_update_graph = false;
  for (auto& m : batch) {
    const bool ug = is_update_graph(m);
    if (!current.empty() && (current.size() >= kChunkMax || (ug && has_update_graph))) {
      chunks.push_back(std::move(current));
      current = {};
      has_update_graph = false;
    }
    current.push_back(std::move(m));
    has_update_graph = has_update_graph || ug;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

ConnectionManager::ConnectionManager(TaskKey address, std::shared_ptr<Transport> transport, BatchHandler handler)
    : address_(std::move(address)), transport_(std::move(transport)), handler_(std::move(handler)) {
  add_pool();
}

Task<CommResult<std::shared_ptr<ConnectionManager>>> ConnectionManager::bind(std::shared_ptr<Transport> transport,
                                                                            std::string address,
                                                                            BatchHandler handler) {
  auto listener = co_await transport->listen(std::move(address));
  if (!listener.ok()) co_return velmor_base::Err(std::move(listener).error());
  std::shared_ptr<ConnectionManager> manager(
      new ConnectionManager(TaskKey((*listener)->address()), std::move(transport), handler));
  auto ex = co_await asio::this_coro::executor;
  rt::spawn_detached(ex, accept_loop(std::move(listener).value(), manager, std::move(handler)));
  co_return manager;
}

Task<CommResult<std::string>> ConnectionManager::add_listener(std::shared_ptr<Transport> transport,
                                                              std::string address) {
  auto listener = co_await transport->listen(std::move(address));
  if (!listener.ok()) co_return velmor_base::Err(std::move(listener).error());
  std::string bound((*listener)->address());
  auto ex = co_await asio::this_coro::executor;
  const std::size_t pool = add_pool();
  rt::spawn_detached(ex, accept_loop(std::move(listener).value(), shared_from_this(), handler_, pool));
  co_return bound;
}

std::shared_ptr<Comm> ConnectionManager::connection(std::string_view peer_id) const {
  auto it = connections_.find(peer_id);
  return it == connections_.end() ? nullptr : it->second;
}

Task<CommResult<void>> ConnectionManager::send(std::string peer_id, Message msg) {
  auto conn = connection(peer_id);
  if (!conn) co_return velmor_base::Err(CommError::io("no connection to peer " + peer_id));
  co_return co_await conn->send(std::move(msg));
}

void ConnectionManager::remove_if_current(std::string_view peer_id, const std::shared_ptr<Comm>& conn) {
  auto it = connections_.find(peer_id);
  if (it == connections_.end() || it->second.get() != conn.get()) return;
  connections_.erase(it);
  conn->close();
}

bool ConnectionManager::is_current(std::string_view peer_id, const Comm* conn) const {
  auto it = connections_.find(peer_id);
  return it != connections_.end() && it->second.get() == conn;
}

bool ConnectionManager::try_register(const TaskKey& peer_id, std::shared_ptr<Comm> conn) {
  return connections_.try_emplace(peer_id, std::move(conn)).second;
}

void ConnectionManager::remove_if_same(std::string_view peer_id, const Comm* conn) {
  auto it = connections_.find(peer_id);
  if (it != connections_.end() && it->second.get() == conn) connections_.erase(it);
}

Task<void> accept_loop(std::unique_ptr<Listener> listener, std::shared_ptr<ConnectionManager> manager,
                       BatchHandler handler, std::size_t pool) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t accepted_since_yield = 0;
  for (;;) {
    auto next = co_await listener->accept_from();
    if (!next.ok()) {
      VELMOR_DEBUG(kTarget, fmt::format("Listener closed: {}", velmor_base::cut_text(next.error().debug())));
      co_return;
    }
    Accepted accepted = std::move(next).value();
    UnregisteredSlot slot = manager->admit_unregistered(pool, accepted.peer);
    // From now on a displacement closes the socket at once, even before the connection's task
    // first runs: under a flood the accepts outpace the tasks, and every socket closed late is
    // a descriptor held.
    slot.on_displaced(std::move(accepted.abort));
    slot.heard_by(accepted.heard);
    rt::spawn_detached(ex, connection_task(std::move(accepted), manager, handler, std::move(slot)));
    // Accepts that find connections queued do not wait: under a flood, let the tasks of the
    // peers already taken (their handshakes and registrations) run between a few of them.
    if (++accepted_since_yield >= kAcceptsPerTurn) {
      accepted_since_yield = 0;
      co_await rt::yield_now();
    }
  }
}

Task<void> handle_connection(std::shared_ptr<Comm> conn, BatchHandler handler,
                             std::shared_ptr<ConnectionManager> manager, std::string peer, UnregisteredSlot slot) {
  auto& c = inbound_counters();
  if (slot.displaced()) {
    conn->close();
    co_return;
  }
  auto displaced = watch_slot(co_await asio::this_coro::executor, conn, slot);
  std::optional<std::vector<Message>> first = co_await first_batch(conn, slot, peer, displaced);
  if (!first) co_return;
  std::vector<Message> batch = std::move(*first);
  const std::optional<TaskKey> id = register_peer(*manager, conn, batch, peer);
  if (!id) co_return;
  slot.release();
  RegistrationGuard registered(manager, *id, conn);
  peer_registered(*conn);
  c.active_connections.fetch_add(1, std::memory_order_relaxed);
  CounterGuard active(c.active_connections, /*decrement=*/true);

  const PeerRole role = as_register_worker(batch.front()) ? PeerRole::Worker : PeerRole::Client;
  if (!co_await hand_over(*id, role, peer, conn, std::move(batch), handler, manager, false,
                          "Dropping stale initial batch for {} after same-id reconnect"))
    co_return;

  c.reader_tasks_started.fetch_add(1, std::memory_order_relaxed);
  CounterGuard reader(c.reader_tasks_ended, /*decrement=*/false);
  std::optional<std::string> reason = co_await forward_batches(*id, role, peer, conn, handler, manager);
  if (!reason) co_return;
  co_await report_disconnect(*id, conn, std::move(*reason), handler, manager);
  // The registration guard removes the entry, if it still holds this connection.
}

}  // namespace velmor_comm
