// The scheduler's side of every worker and client connection: listens, accepts, learns
// who is on the other end from the first message (a registration), keeps a registry
// from peer id to connection, and hands every received batch, cut into small chunks,
// to the scheduler's batch handler, ending with a PeerDisconnected notice.
//
// A connection is its registered identity: messages that claim another sender, and
// disconnect notices from peers, are dropped; a registration under an id whose
// connection is still open is refused; a connection that does not register first, or
// not within the registration deadline, is closed.
//
// Everything runs on the scheduler's single event loop; only the inbound counters are
// touched from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/comm.hpp"
#include "core/keys.hpp"

namespace velmor_comm {

class ConnectionManager;

// Called for every chunk (and the disconnect notice) with the peer id, the chunk and
// the manager; the connection task awaits the returned task before its next step.
using BatchHandler =
    std::function<Task<void>(TaskKey peer_id, std::vector<Message> chunk, std::shared_ptr<ConnectionManager> manager)>;

inline constexpr std::size_t kRecvBatchMax = 100;
inline constexpr std::size_t kChunkMax = 10;

// Process-wide inbound counters; timestamps are span-clock ns, 0 when not yet set.
struct InboundCounters {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> reader_tasks_started{0};
  std::atomic<std::uint64_t> reader_tasks_ended{0};
  std::atomic<std::uint64_t> recv_calls{0};
  std::atomic<std::uint64_t> recv_msgs{0};
  std::atomic<std::uint64_t> reader_forwarded{0};
  std::atomic<std::uint64_t> handler_batches{0};
  std::atomic<std::uint64_t> handler_chunks{0};
  std::atomic<std::uint64_t> handler_msgs{0};
  std::atomic<std::uint64_t> last_reader_recv_ns{0};
  std::atomic<std::uint64_t> last_reader_forward_ns{0};
  std::atomic<std::uint64_t> last_handler_start_ns{0};
  std::atomic<std::uint64_t> last_handler_finish_ns{0};
};
InboundCounters& inbound_counters();

// How long a new connection may take to send its registration:
// VELMOR_REGISTRATION_TIMEOUT (a duration, default 30 s), read once per process.
std::chrono::nanoseconds registration_timeout();

// How many connections of one manager may await registration at once (handshakes
// included): VELMOR_MAX_UNREGISTERED_CONNECTIONS (default 512), read once per process. Each
// listener holds an equal share of it, so that a flood on one transport leaves the others
// open. A connection beyond its listener's share does not wait for a place: it takes the place
// of the one from the source holding most there that has waited longest, which is closed.
std::size_t max_unregistered_connections();
inline constexpr std::size_t kDefaultMaxUnregisteredConnections = 512;
// One source's share of a listener's places: once half of them are taken, a new connection
// from a source that already has this many waiting takes the place of that source's oldest,
// so that one host cannot crowd the others out.
std::size_t unregistered_share_per_address(std::size_t cap);
// The source a peer's address (Accepted::peer) counts as for a per-address share: an IPv6
// address by its /64 (one host commonly holds a whole /64), an IPv4-mapped one as its IPv4
// address, a Unix-domain peer ("pid=N uid=U") by its user; anything else as it is.
std::string peer_source(std::string_view peer);

// One connection's place among those awaiting registration (kept by its manager's pool).
struct WaitingPlace {
  std::size_t pool = 0;
  std::string source;
  std::string peer;
  std::uint64_t since = 0;  // the accept's sequence number: lower waited longer
  std::function<void()> close;
  // Whether the peer has sent anything yet (none: not known to have). A place is taken from
  // peers that have said nothing before one that is mid-handshake or mid-registration: a
  // flood of silent connections then cannot displace a real peer on a slow link.
  std::function<bool()> heard;
  bool displaced = false;
  bool linked = false;
  std::list<WaitingPlace*>::iterator in_order;
  std::list<WaitingPlace*>::iterator in_source;
};

// A connection's place among those awaiting registration: given back when it registers
// or ends. An empty slot holds no place.
class UnregisteredSlot {
 public:
  UnregisteredSlot() = default;
  UnregisteredSlot(UnregisteredSlot&& other) noexcept = default;
  UnregisteredSlot& operator=(UnregisteredSlot&& other) noexcept;
  UnregisteredSlot(const UnregisteredSlot&) = delete;
  UnregisteredSlot& operator=(const UnregisteredSlot&) = delete;
  ~UnregisteredSlot() { release(); }
  void release();
  // Whether a newer connection took this place: the connection is to end.
  bool displaced() const { return place_ && place_->displaced; }
  // How to end the connection should it be displaced (replaces the previous way; empty for
  // none). Runs on the manager's loop.
  void on_displaced(std::function<void()> close);
  // A further way to tell that the peer has spoken (any of them telling so counts).
  void heard_by(std::function<bool()> heard);

 private:
  friend class ConnectionManager;
  std::shared_ptr<ConnectionManager> manager_;
  std::unique_ptr<WaitingPlace> place_;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  // Listens through `transport` and starts the accept loop as a task of the current
  // loop. A failed listen returns the transport's error and starts nothing.
  static Task<CommResult<std::shared_ptr<ConnectionManager>>> bind(std::shared_ptr<Transport> transport,
                                                                   std::string address, BatchHandler handler);

  // A further listener feeding the same registry and handler; returns its bound address.
  Task<CommResult<std::string>> add_listener(std::shared_ptr<Transport> transport, std::string address);

  // The connection registered under the id, or none.
  std::shared_ptr<Comm> connection(std::string_view peer_id) const;
  // Sends one message to a registered peer; "no connection to peer {}" when none.
  Task<CommResult<void>> send(std::string peer_id, Message msg);
  // Removes and closes the id's connection only if it is that very connection.
  void remove_if_current(std::string_view peer_id, const std::shared_ptr<Comm>& conn);

  const TaskKey& address() const { return address_; }
  const BatchHandler& handler() const { return handler_; }
  std::size_t connection_count() const { return connections_.size(); }
  // Connections accepted that have not registered (nor ended) yet.
  std::size_t unregistered_count() const { return unregistered_; }
  // Those of them from one source (an address, or its /64; see peer_source).
  std::size_t unregistered_from(const std::string& peer) const;
  // Those of them known to have sent something: the last to be displaced.
  std::size_t unregistered_heard() const;

  // A place for a connection just accepted by listener `pool` from `peer` (empty for an
  // in-process peer), made by displacing another when the shares are taken.
  UnregisteredSlot admit_unregistered(std::size_t pool, std::string peer);

  // Internal steps of the connection tasks (public for the free task functions).
  bool is_current(std::string_view peer_id, const Comm* conn) const;
  bool try_register(const TaskKey& peer_id, std::shared_ptr<Comm> conn);
  void remove_if_same(std::string_view peer_id, const Comm* conn);

 private:
  ConnectionManager(TaskKey address, std::shared_ptr<Transport> transport, BatchHandler handler);

  TaskKey address_;
  std::shared_ptr<Transport> transport_;
  std::unordered_map<TaskKey, std::shared_ptr<Comm>, velmor_core::TaskKeyHash, velmor_core::TaskKeyEqual> connections_;
  BatchHandler handler_;
  // Connections awaiting registration, one pool per listener.
  struct WaitingPool {
    std::list<WaitingPlace*> order;  // longest waiting first
    std::unordered_map<std::string, std::list<WaitingPlace*>> sources;
  };
  std::deque<WaitingPool> pools_;  // a deque: adding a pool moves none of the others
  std::size_t unregistered_ = 0;
  std::uint64_t accepted_ = 0;
  std::size_t add_pool();
  WaitingPlace* place_to_take(WaitingPool& pool);
  void unlink(WaitingPlace& place);
  void displace(WaitingPlace& place);
  friend class UnregisteredSlot;
};

// Accepts until the listener fails, one task per accepted connection; `pool` is the
// listener's share of the places of connections awaiting registration.
Task<void> accept_loop(std::unique_ptr<Listener> listener, std::shared_ptr<ConnectionManager> manager,
                       BatchHandler handler, std::size_t pool = 0);
// The life of one accepted connection, after its handshake. `peer` is where it came from
// (Accepted::peer), for the lines about refusals; `slot` is given back once it registers.
Task<void> handle_connection(std::shared_ptr<Comm> conn, BatchHandler handler,
                             std::shared_ptr<ConnectionManager> manager, std::string peer = {},
                             UnregisteredSlot slot = {});
// Chunks of at most 10 messages, each holding at most one UpdateGraph, in batch order.
std::vector<std::vector<Message>> handler_message_chunks(std::vector<Message> batch);

// The identity a peer's message claims as its sender, if it names one.
std::optional<std::string_view> claimed_sender(const Message& m);
// Whether a connection registered as `id` may send the message: it names no sender, or
// names `id` (a TransferFailed may come from either end of its copy).
bool sender_allowed(const Message& m, std::string_view id);

// The role a connection registered as (RegisterWorker or RegisterClient); it keeps it for
// its life, and a message of the other role's kinds is dropped.
enum class PeerRole : std::uint8_t { Worker, Client };
// The role whose kind the message is; none for messages that are not a peer's to the scheduler.
std::optional<PeerRole> sender_role(const Message& m);

}  // namespace velmor_comm
