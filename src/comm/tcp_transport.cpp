// The TCP transport: address resolution, listening, accepting and connecting.
#include <netdb.h>
#include <netinet/tcp.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "base/log.hpp"
#include "base/runtime/pools.hpp"
#include "comm/refusals.hpp"
#include "comm/tcp_internal.hpp"
#include "comm/tcp_socket.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
namespace rt = velmor_base::rt;
using asio::ip::tcp;
using velmor_base::Err;

// Sorts a failed accept: true means try again, with backoff saying whether to wait first, and
// false leaves the error to the caller. backoff is written only when the result is true.
bool accept_error_retries(const rt::ErrorCode& ec, AcceptTarget target, bool& backoff) {
  // A cancelled accept ends the awaiting task the way every cancelled wait does.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // Errno values mean something only in the system category. An error from another category
  // becomes 0, which matches none of the cases below and so is not retried.
  const int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
  // These concern one connection or an interrupted call, not the listener, so the next accept can
  // follow at once.
  if (e == ECONNRESET || e == ECONNABORTED || e == EINTR) {
    if (target == AcceptTarget::Tcp)
      VELMOR_DEBUG("velmor_comm::tcp", fmt::format("connection died before accept: {}", ec.message()));
    else
      VELMOR_DEBUG("velmor_comm::unix", fmt::format("connection died before accept: {}", ec.message()));
    backoff = false;
    return true;
  }
  // The waiting connection stays in the queue when descriptors or memory run out, so an immediate
  // retry would fail again and spin; the caller is told to pause.
  if (e == ENOMEM || e == ENFILE || e == EMFILE || e == ENOBUFS) {
    // Retried every 100 ms while it lasts: said once a minute.
    const bool say = peer_event_due(target == AcceptTarget::Tcp ? "tcp-accept-resources" : "unix-accept-resources", "");
    if (say && target == AcceptTarget::Tcp)
      VELMOR_WARN("velmor_comm::tcp", fmt::format("accept out of resources ({}); retrying in 100ms", ec.message()));
    else if (say)
      VELMOR_WARN("velmor_comm::unix", fmt::format("accept out of resources ({}); retrying in 100ms", ec.message()));
    backoff = true;
    return true;
  }
  return false;
}

rt::Task<void> accept_backoff() { co_await rt::sleep_for(std::chrono::milliseconds(100)); }

rt::Task<CommResult<std::pair<tcp::socket, tcp::endpoint>>> accept_tcp(tcp::acceptor& acceptor) {
  auto sock = co_await accept_with_retry<tcp::acceptor, tcp::socket>(acceptor, AcceptTarget::Tcp);
  if (!sock.ok()) co_return Err(std::move(sock).error());
  rt::ErrorCode ec;
  tcp::endpoint peer = sock->remote_endpoint(ec);
  co_return std::make_pair(std::move(sock).value(), peer);
}

// Wraps a connected socket for both directions of use: connections accepted here and connections
// dialled from here differ only in side. A failure to switch off Nagle's delay is ignored.
std::unique_ptr<StreamComm> tcp_stream_comm(tcp::socket sock, PeerSide side) {
  rt::ErrorCode ec;
  sock.set_option(tcp::no_delay(true), ec);  // best effort
  return std::make_unique<StreamComm>(std::make_shared<SocketStream<tcp::socket>>(std::move(sock)), side);
}

std::string format_endpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

namespace {

// Accepts digits only, up to 65535: "80" and "00080" give 80, while "65536", "80x", "+80" and
// service names such as "http" give none.
std::optional<std::uint16_t> parse_numeric_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checking that parsing stopped at the end of the text is what refuses "80x", which from_chars
  // alone would read as 80.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Either error is set or eps holds what was found. Both can be empty, which resolve_tcp reports as
// an error of its own.
struct Lookup {
  std::vector<tcp::endpoint> eps;
  std::string error;
};

// Name resolution through the system resolver, for the blocking pool.
struct LookupJob final : tcp_detail::PoolJob {
  LookupJob(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}
  std::string host;
  std::uint16_t port = 0;
  Lookup out;

  // Runs on a pool thread because getaddrinfo blocks. The result is left in out, which the
  // coroutine reads after the job has ended.
  void run() override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for stream sockets keeps the resolver from listing the same address once per socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      // EAI_SYSTEM means the real cause is in errno, so it is read before any other call can
      // change it.
      out.error = rc == EAI_SYSTEM ? rt::ErrorCode(errno, boost::system::system_category()).message()
                                   : std::string(::gai_strerror(rc));
      return;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
      tcp::endpoint ep;
      // The copy below would overrun the endpoint's storage with a larger address.
      if (a->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      // Set after the raw address is in place, since the family copied with it decides where the
      // port is stored. The lookup was given no service, so it returns no port itself.
      ep.port(port);
      out.eps.push_back(ep);
    }
    ::freeaddrinfo(res);
  }
};

}  // namespace

// Tries the host as an IP literal first and asks the system resolver otherwise. A successful
// result holds at least one endpoint, which bind_tcp and connect_tcp rely on.
rt::Task<CommResult<std::vector<tcp::endpoint>>> resolve_tcp(std::string address) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return Err(CommError::io("invalid socket address"));
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  rt::ErrorCode ec;
  asio::ip::address ip = asio::ip::make_address(literal, ec);
  auto port = parse_numeric_port(port_text);
  if (!ec && (host.front() == '[') == ip.is_v6()) {
    if (!port) co_return Err(CommError::io("invalid port value"));
    co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, *port)};
  }
  if (!port) co_return Err(CommError::io("invalid port value"));
  // The reference held here keeps the job, and with it the result, alive after the pool has
  // finished.
  tcp_detail::PoolJobRef<LookupJob> job(new LookupJob(std::move(host), *port));
  co_await tcp_detail::run_on_transfer_pool(&*job);
  Lookup& found = job->out;
  if (!found.error.empty()) co_return Err(CommError::io("failed to lookup address information: " + found.error));
  if (found.eps.empty()) co_return Err(CommError::io("could not resolve to any address"));
  co_return std::move(found.eps);
}

namespace {

class TcpListenerWrapper final : public Listener {
 public:
  TcpListenerWrapper(tcp::acceptor listener, std::string address)
      : listener_(std::move(listener)), address_(std::move(address)) {}

  Task<CommResult<Accepted>> accept_from() override {
    auto r = co_await accept_tcp(listener_);
    if (!r.ok()) co_return Err(std::move(r).error());
    Accepted a;
    a.peer = r->second.address().to_string();
    // Until its task takes the socket, closing it to make room frees the descriptor at once.
    auto held = std::make_shared<tcp::socket>(std::move(r->first));
    // Holds the socket weakly, so keeping the abort callback does not keep the descriptor open.
    // Once the pending connection has let go of the socket, calling it does nothing.
    a.abort = [weak = std::weak_ptr<tcp::socket>(held)] {
      if (auto sock = weak.lock()) {
        rt::ErrorCode ec;
        sock->close(ec);
      }
    };
    a.pending = take_socket(std::move(held));
    co_return a;
  }
  std::string_view address() const override { return address_; }

 private:
  // Lazy: the socket moves into its connection when the connection's task first drives it.
  static PendingConnection take_socket(std::shared_ptr<tcp::socket> held) {
    // Moving out of *held gives the new comm sole ownership of the descriptor.
    co_return std::unique_ptr<Comm>(tcp_stream_comm(std::move(*held), PeerSide::Accepted));
  }

  tcp::acceptor listener_;
  std::string address_;
};

}  // namespace

// Listens on the first resolved address that works and returns the address really bound: asking
// for port 0 yields the port the system chose.
rt::Task<CommResult<std::pair<tcp::acceptor, std::string>>> bind_tcp(std::string address) {
  auto eps = co_await resolve_tcp(std::move(address));
  if (!eps.ok()) co_return Err(std::move(eps).error());
  auto ex = co_await asio::this_coro::executor;
  rt::ErrorCode last;
  for (const tcp::endpoint& ep : *eps) {
    tcp::acceptor acc(ex);
    rt::ErrorCode ec = rt::open_cloexec(acc, ep.protocol());
    // Each step runs only if those before it succeeded, and address reuse has to be set before
    // bind to have an effect.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = acc.local_endpoint(ec);
    // A failed acceptor closes as the iteration ends. Only the last address's error survives to be
    // reported.
    if (ec) {
      last = ec;
      continue;
    }
    std::string bound = format_endpoint(local);
    co_return std::make_pair(std::move(acc), std::move(bound));
  }
  co_return Err(CommError::io(last.message()));
}

// Tries the resolved addresses one after the other, with a fresh socket for each, and returns the
// first that connects.
rt::Task<CommResult<tcp::socket>> connect_tcp(std::string address) {
  auto eps = co_await resolve_tcp(std::move(address));
  if (!eps.ok()) co_return Err(std::move(eps).error());
  auto ex = co_await asio::this_coro::executor;
  rt::ErrorCode last;
  for (const tcp::endpoint& ep : *eps) {
    tcp::socket sock(ex);
    rt::ErrorCode ec = rt::open_cloexec(sock, ep.protocol());
    if (!ec) std::tie(ec) = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancellation ends the task here; treating it as an ordinary failure would start a connect
      // to the next address.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      last = ec;
      continue;
    }
    co_return std::move(sock);
  }
  co_return Err(CommError::io(last.message()));
}

Task<CommResult<std::unique_ptr<Listener>>> TcpTransport::listen(std::string address) {
  auto b = co_await bind_tcp(std::move(address));
  if (!b.ok()) co_return Err(std::move(b).error());
  co_return std::unique_ptr<Listener>(std::make_unique<TcpListenerWrapper>(std::move(b->first), std::move(b->second)));
}

Task<CommResult<std::unique_ptr<Comm>>> TcpTransport::connect(std::string address) {
  auto sock = co_await connect_tcp(std::move(address));
  if (!sock.ok()) co_return Err(std::move(sock).error());
  co_return std::unique_ptr<Comm>(tcp_stream_comm(std::move(sock).value()));
}

}  // namespace velmor_comm
