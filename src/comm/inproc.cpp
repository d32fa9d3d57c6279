#include "comm/inproc.hpp"

#include <unistd.h>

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
}  // namespace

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

std::optional<InProcessRoute> in_process_route(std::string_view address) {
  auto& t = route_table();
  std::lock_guard lock(t.mu);
  if (t.pid != ::getpid()) return std::nullopt;
  auto it = t.routes.find(std::string(address));
  if (it == t.routes.end()) return std::nullopt;
  return it->second;
}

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
                         std::optional<velmor_base::settings::Duration> latency)
    : inbound_(std::move(inbound)), outbound_(std::move(outbound)), latency_(latency) {}

Task<CommResult<void>> ChannelComm::send(Message msg) {
  if (latency_) co_await sleep_latency(*latency_);
  if (!outbound_.push(std::move(msg))) co_return velmor_base::Err(CommError::channel_closed());
  co_return velmor_base::Ok();
}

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
  auto client = std::make_unique<ChannelComm>(std::move(from_server), std::move(to_server), latency);
  auto server = std::make_unique<ChannelComm>(std::move(from_client), std::move(to_client), latency);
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
