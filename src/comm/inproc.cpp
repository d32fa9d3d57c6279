/*
 * Joins two ends within one process: connect() builds both over two crossed queues, passes the
 * server end through the queue that listen() registered under the address, and returns the client
 * end, so listening must come first. Beside the transport stand three process-wide tables, each
 * under its own lock: connected client ids, routes and release ledgers. Both ends of a connection
 * without latency share a ledger, whose counters only grow; await_in_process_releases sleeps until
 * they reach the values it noted. Routes and ledgers carry the pid that filled them, so a lookup
 * or insertion in a forked child does not use inherited entries.
 */
#include "comm/inproc.hpp"

#include <unistd.h>

#include <condition_variable>
#include <new>
#include <utility>
#include <vector>

namespace velmor_comm {

namespace rt = velmor_base::rt;

namespace {
std::mutex g_in_process_clients_mu;
std::unordered_map<std::string, int>& in_process_clients() {
  static auto* m = new std::unordered_map<std::string, int>();  // outlives every client thread
  return *m;
}

struct RouteTable {
  std::mutex mu;
  pid_t pid = 0;  // the process that filled the table; a forked child starts empty
  std::unordered_map<std::string, InProcessRoute> routes;
};
RouteTable& route_table() {
  static auto* t = new RouteTable();  // outlives every scheduler and client thread
  return *t;
}
// Every live connection's ledger, and the wake-up of callers waiting on them.
struct Ledgers {
  std::mutex mu;
  std::condition_variable applied;
  pid_t pid = 0;  // the process that filled the list; a forked child has none of its parent's workers
  std::vector<std::weak_ptr<ReleaseLedger>> live;
  std::atomic<int> waiting{0};
};
Ledgers& ledgers() {
  static auto* l = new Ledgers();  // outlives every scheduler and worker thread
  return *l;
}

std::shared_ptr<ReleaseLedger> new_ledger() {
  auto ledger = std::make_shared<ReleaseLedger>();
  auto& l = ledgers();
  std::lock_guard lock(l.mu);
  if (l.pid != ::getpid()) {
    l.live.clear();
    l.pid = ::getpid();
  }
  std::erase_if(l.live, [](const std::weak_ptr<ReleaseLedger>& w) { return w.expired(); });
  l.live.push_back(ledger);
  return ledger;
}

// Call it after changing a counter and without holding l.mu. A waiter raises waiting and then
// reads the counters; this side changes a counter and then reads waiting. In the single order of
// sequentially consistent operations at least one sees the other's change, so the early return
// loses no wake.
void wake_waiters() {
  auto& l = ledgers();
  // Only a caller that waits pays for the lock: the count is read after the change it waits for.
  if (l.waiting.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard lock(l.mu); }
  // A waiter that found its condition false holds the lock until it sleeps. Passing through the
  // lock first puts this notification after that moment; otherwise it could fall in between and be
  // lost.
  l.applied.notify_all();
}
}  // namespace

// Wakes nobody: a waiter's target is fixed when it starts, so a higher queued cannot satisfy it.
void note_releases_queued(ReleaseLedger& ledger, uint64_t n) { ledger.queued.fetch_add(n, std::memory_order_seq_cst); }

void note_releases_applied(ReleaseLedger& ledger, uint64_t n) {
  ledger.applied.fetch_add(n, std::memory_order_seq_cst);
  wake_waiters();
}

// Blocks the calling thread. With queued at 7 and applied at 5 the mark is 7: the wait ends when
// applied reaches 7, even if queued has risen to 9 by then. Running into the cap looks the same to
// the caller as success.
void await_in_process_releases(std::chrono::nanoseconds cap) {
  auto& l = ledgers();
  std::vector<std::pair<std::shared_ptr<ReleaseLedger>, uint64_t>> marks;
  std::unique_lock lock(l.mu);
  if (l.pid != ::getpid()) return;
  for (const auto& w : l.live) {
    auto ledger = w.lock();
    if (!ledger) continue;
    const uint64_t queued = ledger->queued.load(std::memory_order_seq_cst);
    if (ledger->applied.load(std::memory_order_seq_cst) < queued) marks.emplace_back(std::move(ledger), queued);
  }
  if (marks.empty()) return;
  // Raised before the predicate first reads the counters; raised later, a change in between would
  // see zero waiters and send no wake, leaving this call asleep until the cap.
  l.waiting.fetch_add(1, std::memory_order_seq_cst);
  (void)l.applied.wait_for(lock, cap, [&] {
    for (const auto& [ledger, queued] : marks) {
      if (!ledger->ended.load(std::memory_order_seq_cst) && ledger->applied.load(std::memory_order_seq_cst) < queued)
        return false;
    }
    return true;
  });
  l.waiting.fetch_sub(1, std::memory_order_seq_cst);
}

void forget_ledgers_in_child() {
  auto& l = ledgers();
  // Built in place, neither locked nor destroyed first: destroying a locked mutex is undefined,
  // and locking it would hang if its owner exists only in the parent.
  new (&l.mu) std::mutex();
  new (&l.applied) std::condition_variable();
  l.waiting.store(0, std::memory_order_relaxed);
  // Leaked, not destroyed: destroying the parent's references could take locks a parent's
  // thread held at the fork.
  new (&l.live) std::vector<std::weak_ptr<ReleaseLedger>>();
  l.pid = ::getpid();
}

void add_in_process_route(std::string address, InProcessRoute route) {
  auto& t = route_table();
  std::lock_guard lock(t.mu);
  if (t.pid != ::getpid()) {
    t.routes.clear();
    t.pid = ::getpid();
  }
  t.routes.insert_or_assign(std::move(address), std::move(route));
}

void remove_in_process_route(std::string_view address, const Transport* transport) {
  auto& t = route_table();
  std::lock_guard lock(t.mu);
  auto it = t.routes.find(std::string(address));
  if (it != t.routes.end() && it->second.transport.get() == transport) t.routes.erase(it);
}

// Returns a copy, whose shared_ptr keeps the transport alive even if the route is removed right
// after the lock is released.
std::optional<InProcessRoute> in_process_route(std::string_view address) {
  auto& t = route_table();
  std::lock_guard lock(t.mu);
  if (t.pid != ::getpid()) return std::nullopt;
  auto it = t.routes.find(std::string(address));
  if (it == t.routes.end()) return std::nullopt;
  return it->second;
}

// Two connects and one disconnect leave a count of 1; the next disconnect reaches 0 and erases the
// id, so presence alone means connected. A disconnect for an unknown id does nothing.
void note_in_process_client(std::string_view id, bool connected) {
  std::lock_guard lock(g_in_process_clients_mu);
  auto& m = in_process_clients();
  if (connected) {
    ++m[std::string(id)];
  } else if (auto it = m.find(std::string(id)); it != m.end() && --it->second <= 0) {
    m.erase(it);
  }
}

bool is_in_process_client(std::string_view id) {
  std::lock_guard lock(g_in_process_clients_mu);
  return in_process_clients().contains(std::string(id));
}

ChannelComm::ChannelComm(rt::Receiver<Message> inbound, rt::Sender<Message> outbound,
                         std::optional<velmor_base::settings::Duration> latency,
                         std::shared_ptr<ReleaseLedger> ledger)
    : inbound_(std::move(inbound)), outbound_(std::move(outbound)), latency_(latency), ledger_(std::move(ledger)) {}

// Whichever end goes first ends the shared ledger, so callers waiting on it stop counting on this
// connection. The flag is set before the wake so that they see it.
ChannelComm::~ChannelComm() {
  if (!ledger_) return;
  ledger_->ended.store(true, std::memory_order_seq_cst);
  wake_waiters();
}

Task<CommResult<void>> ChannelComm::send(Message msg) {
  if (latency_) co_await sleep_latency(*latency_);
  if (!outbound_.push(std::move(msg))) co_return velmor_base::Err(CommError::channel_closed());
  co_return velmor_base::Ok();
}

// An empty batch succeeds at once, without delay and without noticing a closed peer; otherwise the
// latency is slept once per batch, not per message.
Task<CommResult<void>> ChannelComm::send_batch(std::vector<Message> msgs) {
  if (msgs.empty()) co_return velmor_base::Ok();
  if (latency_) co_await sleep_latency(*latency_);
  // One push for the batch: one wake of the receiver; a peer gone discards all of it.
  if (outbound_.try_push_all(std::move(msgs)) != rt::PushStatus::Ok) co_return velmor_base::Err(CommError::channel_closed());
  co_return velmor_base::Ok();
}

Task<CommResult<Message>> ChannelComm::recv() {
  auto lock = co_await recv_lock_.lock();
  auto m = co_await inbound_.recv();
  if (!m) co_return velmor_base::Err(CommError::channel_closed());
  co_return std::move(*m);
}

Task<CommResult<std::vector<Message>>> ChannelComm::recv_batch(std::size_t max) {
  auto lock = co_await recv_lock_.lock();
  auto batch = co_await inbound_.recv_many(max);
  if (batch.empty()) co_return velmor_base::Err(CommError::channel_closed());
  co_return batch;
}

ChannelListener::ChannelListener(std::string address, rt::Receiver<std::unique_ptr<Comm>> pending)
    : address_(std::move(address)), pending_(std::move(pending)) {}

Task<CommResult<Accepted>> ChannelListener::accept_from() {
  auto lock = co_await accept_lock_.lock();
  auto next = co_await pending_.recv();
  if (!next) co_return velmor_base::Err(CommError::channel_closed());
  Accepted a;
  a.pending = ready_connection(std::move(*next));
  co_return a;
}

ChannelTransport::ChannelTransport() : registry_(std::make_shared<Registry>()) {}

// Unique within one registry only: separate transports both start at 0, so an address means
// something only together with its transport.
std::string ChannelTransport::new_address() {
  return "inproc://" + std::to_string(registry_->next_id.fetch_add(1, std::memory_order_relaxed));
}

Task<CommResult<std::unique_ptr<Listener>>> ChannelTransport::listen(std::string address) {
  auto [tx, rx] = rt::make_queue<std::unique_ptr<Comm>>(kInprocPendingConnections);
  {
    std::lock_guard<std::mutex> lock(registry_->mu);
    // Replacing an entry releases the earlier listener's registry sender.
    registry_->listeners.insert_or_assign(address, std::move(tx));
  }
  co_return std::unique_ptr<Listener>(std::make_unique<ChannelListener>(std::move(address), std::move(rx)));
}

Task<CommResult<std::unique_ptr<Comm>>> ChannelTransport::connect(std::string address) {
  auto latency = comm_latency();
  auto [to_server, from_client] = rt::make_queue<Message>(rt::kUnbounded);
  auto [to_client, from_server] = rt::make_queue<Message>(rt::kUnbounded);
  // Only a connection that delivers directly is a worker's that applies releases as they come.
  auto ledger = latency ? nullptr : new_ledger();
  auto client = std::make_unique<ChannelComm>(std::move(from_server), std::move(to_server), latency, ledger);
  auto server = std::make_unique<ChannelComm>(std::move(from_client), std::move(to_client), latency, ledger);
  // The sender is copied out under the lock, so the send below can wait on a full queue without
  // holding a mutex across a suspension.
  std::optional<rt::Sender<std::unique_ptr<Comm>>> pending;
  {
    std::lock_guard<std::mutex> lock(registry_->mu);
    auto it = registry_->listeners.find(address);
    if (it != registry_->listeners.end()) pending.emplace(it->second);
  }
  if (!pending) co_return velmor_base::Err(CommError::io("no listener at " + address));
  if (!co_await pending->send(std::unique_ptr<Comm>(std::move(server))))
    co_return velmor_base::Err(CommError::channel_closed());
  co_return std::unique_ptr<Comm>(std::move(client));
}

bool passes_values(const Comm& comm) { return dynamic_cast<const ChannelComm*>(&comm) != nullptr; }

}  // namespace velmor_comm
