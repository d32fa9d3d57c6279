// The in-process transport: a connection is a pair of in-memory message queues, one
// per direction, and a Message crosses it as the very value that was sent (moved,
// never encoded, its buffers not copied). Addresses are "inproc://{n}".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/runtime/queue.hpp"
#include "base/runtime/sync.hpp"
#include "comm/comm.hpp"
#include "core/messages.hpp"

namespace velmor_comm {

// Connections waiting to be accepted by one listener.
inline constexpr std::size_t kInprocPendingConnections = 100;

// Whether `address` names a listener of the in-process transport, whose connections
// pass values as they are.
inline bool is_in_process_address(std::string_view address) { return address.starts_with("inproc://"); }

// Clients of this process whose connection to their scheduler is in-process. A worker whose
// own connection to the scheduler is in-process too hands such a client its values as they
// are: nothing on their way encodes them.
void note_in_process_client(std::string_view id, bool connected);
bool is_in_process_client(std::string_view id);

// A listener of this process that clients of the same process may also reach in-process:
// a client that dials `address` (the listener's bound address, as it is written) takes an
// in-process connection to the same server instead, so a value that reaches the process
// once is handed to the client as it lies, not written to a socket and received again.
// Routes are kept per process: a child made by fork sees none of its parent's.
struct InProcessRoute {
  std::shared_ptr<Transport> transport;
  std::string address;  // the in-process listener's address on `transport`
};
void add_in_process_route(std::string address, InProcessRoute route);
// Removes the route of `address` only while it still leads to `transport`: a later server
// bound to the same address keeps its own.
void remove_in_process_route(std::string_view address, const Transport* transport);
std::optional<InProcessRoute> in_process_route(std::string_view address);

// The releases (FreeKeys messages) a scheduler handed to one in-process worker and those the
// worker has applied. A computation's intermediates are released before its result is reported,
// so a caller that saw the result and then waits for each connection's releases of that moment
// knows its in-process workers have let go of the intermediates' values.
struct ReleaseLedger {
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> applied{0};
  std::atomic<bool> ended{false};  // a connection ended applies nothing more
};

// Counted by the scheduler as it queues releases for the connection's worker.
void note_releases_queued(ReleaseLedger& ledger, uint64_t n);
// Counted by the worker once it applied them (let go of the values they name).
void note_releases_applied(ReleaseLedger& ledger, uint64_t n);
// Waits until every in-process worker of this process applied the releases queued for it when
// the call began, at most `cap` (a connection whose messages were lost would never catch up).
void await_in_process_releases(std::chrono::nanoseconds cap);
// In a forked child, at the fork (only the forking thread runs): the list's lock made anew, as
// a thread of the parent may have held it; the parent's connections are not the child's.
void forget_ledgers_in_child();

class ChannelComm final : public Comm {
 public:
  ChannelComm(velmor_base::rt::Receiver<Message> inbound, velmor_base::rt::Sender<Message> outbound,
              std::optional<velmor_base::settings::Duration> latency,
              std::shared_ptr<ReleaseLedger> ledger = nullptr);
  ~ChannelComm() override;

  Task<CommResult<void>> send(Message msg) override;
  Task<CommResult<Message>> recv() override;
  Task<CommResult<void>> send_batch(std::vector<Message> msgs) override;
  Task<CommResult<std::vector<Message>>> recv_batch(std::size_t max) override;
  // An in-process connection ends only when one of its ends is released.
  void close() override {}

  // Direct delivery, for a peer that can take messages on whichever thread moves them: without a
  // configured latency, messages sent on this end may be pushed from any thread through
  // `direct_sender` (in order with `send`), and messages sent by the other end handed to a sink
  // on the sending thread (`deliver_inbound_to`; see rt::Receiver::deliver_to).
  bool supports_direct() const { return !latency_; }
  velmor_base::rt::Sender<Message> direct_sender() const { return outbound_; }
  void deliver_inbound_to(std::function<bool(std::span<Message>)> sink) { inbound_.deliver_to(std::move(sink)); }
  // Shared by both ends of a connection that delivers directly; null otherwise.
  const std::shared_ptr<ReleaseLedger>& release_ledger() const { return ledger_; }

 private:
  // Held for the whole of one receive, its wait included, so concurrent receives
  // take turns and a batch is never split between them.
  velmor_base::rt::AsyncMutex recv_lock_;
  velmor_base::rt::Receiver<Message> inbound_;
  velmor_base::rt::Sender<Message> outbound_;
  std::optional<velmor_base::settings::Duration> latency_;
  std::shared_ptr<ReleaseLedger> ledger_;
};

class ChannelListener final : public Listener {
 public:
  ChannelListener(std::string address, velmor_base::rt::Receiver<std::unique_ptr<Comm>> pending);
  Task<CommResult<Accepted>> accept_from() override;
  std::string_view address() const override { return address_; }

 private:
  std::string address_;
  velmor_base::rt::AsyncMutex accept_lock_;  // concurrent accepts take turns
  velmor_base::rt::Receiver<std::unique_ptr<Comm>> pending_;
};

// Copies share one registry of listeners; it lives until the last copy is released.
class ChannelTransport final : public Transport {
 public:
  ChannelTransport();
  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  // "inproc://0", "inproc://1", … per transport.
  std::string new_address() override;

 private:
  struct Registry {
    std::mutex mu;  // held for one lookup or insertion, never across a wait
    std::unordered_map<std::string, velmor_base::rt::Sender<std::unique_ptr<Comm>>> listeners;
    std::atomic<std::uint64_t> next_id{0};
  };
  std::shared_ptr<Registry> registry_;
};

}  // namespace velmor_comm
