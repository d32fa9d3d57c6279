/*
 * Splits and builds transport addresses, and works out from the scheduler's address one that a
 * worker can listen on. That derivation ties the parts together: it takes off the scheme, then
 * either names a new socket file beside a unix scheduler's, or reads the host and asks the kernel
 * which local address leads to it. Bad input and failed system calls come back as error values.
 * The only state kept between calls is an atomic counter used in socket names.
 */
#include "comm/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmor_comm {

namespace {

std::atomic<std::uint64_t> g_worker_socket_counter{0};

CommError brackets_hint(std::string_view addr) {
  return CommError::io(fmt::format("invalid address {}; maybe: ipv6 needs brackets like [::1]", quoted(addr)));
}

// Takes one leading plus and any leading zeros, so "+080" is 80. Empty text or a plus alone gives
// nullopt.
std::optional<std::uint16_t> parse_port(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v at 655359 or less, so a long run of digits cannot wrap
    // round to a valid port.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string os_error(int err) { return std::strerror(err); }

// Closes the descriptor whichever return is taken, and leaves a negative one from a failed call
// alone. A copy would close the same descriptor a second time, so keep it as a single local.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The parent directory of a socket path, as the path's text without its last
// component and the separators before it; nullopt when there is none.
std::optional<std::string_view> parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  // A bare name such as "a.sock" gives an empty parent rather than nullopt.
  if (slash == std::string_view::npos) return std::string_view{};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The last separator was the leading one, as in "/a.sock", so the parent is the root.
  if (parent.empty()) return std::string_view{"/"};
  return parent;
}

}  // namespace

ParsedAddress parse_address(std::string_view address) {
  // A missing scheme gives nullopt, which differs from the empty scheme of "://host".
  auto pos = address.find("://");
  if (pos == std::string_view::npos) return {std::nullopt, address};
  return {address.substr(0, pos), address.substr(pos + 3)};
}

// Returns the error text, so nullopt means that the address has no scheme or a known one. The
// comparison is exact, and "TLS" counts as unknown.
std::optional<std::string> unknown_scheme_error(std::string_view address) {
  const auto parsed = parse_address(address);
  if (!parsed.scheme) return std::nullopt;
  for (std::string_view known : {"tls", "ws", "wss", "unix", "inproc"})
    if (*parsed.scheme == known) return std::nullopt;
  return fmt::format(
      "address {} begins with \"{}://\", a scheme this system does not use: a TCP address has no scheme, as in {}; "
      "the other transports are written tls://host:port, ws://host:port, wss://host:port, unix:///path/to/socket",
      quoted(address), *parsed.scheme, quoted(parsed.rest));
}

CommResult<HostPort> parse_host_port(std::string_view address, std::optional<std::uint16_t> default_port) {
  std::string_view r = address;
  if (auto pos = r.find("://"); pos != std::string_view::npos) r = r.substr(pos + 3);
  std::string_view host, port_text;
  bool have_port = false;
  if (!r.empty() && r.front() == '[') {
    auto close = r.find(']', 1);
    if (close == std::string_view::npos) return velmor_base::Err(brackets_hint(address));
    host = r.substr(1, close - 1);
    // After the closing bracket only the end of the text or a colon is accepted.
    if (close + 1 == r.size()) {
      have_port = false;
    } else if (r[close + 1] != ':') {
      return velmor_base::Err(brackets_hint(address));
    } else {
      port_text = r.substr(close + 2);
      have_port = true;
    }
  } else {
    auto colon = r.rfind(':');
    if (colon == std::string_view::npos) {
      host = r;
    } else {
      host = r.substr(0, colon);
      port_text = r.substr(colon + 1);
      have_port = true;
      // A second colon means an IPv6 address without brackets. Otherwise "::1" would be read as
      // host ":" and port 1.
      if (host.find(':') != std::string_view::npos) return velmor_base::Err(brackets_hint(address));
    }
  }
  // The default stands in only when the port part is absent altogether: "host" takes it, while
  // "host:" goes on to fail on its empty port.
  if (!have_port) {
    if (!default_port)
      return velmor_base::Err(CommError::io(fmt::format("missing port number in address {}", quoted(address))));
    return HostPort{host, *default_port};
  }
  auto port = parse_port(port_text);
  if (!port)
    return velmor_base::Err(
        CommError::io(fmt::format("invalid port {} in address {}", quoted(port_text), quoted(address))));
  return HostPort{host, *port};
}

std::string unparse_host_port(std::string_view host, std::uint16_t port) {
  // An already bracketed host is not wrapped again; "::1" with port 80 gives "[::1]:80".
  if (host.find(':') != std::string_view::npos && (host.empty() || host.front() != '['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Connecting a datagram socket sends nothing to the host. It only makes the kernel choose a route
// and a source address, which getsockname then reads, so nothing has to listen there. Resolving a
// name may still use the network and block.
CommResult<std::string> local_host_toward(std::string_view host) {
  // The family follows from the spelling: a host name has no colon and so gets an IPv4 socket,
  // whatever it resolves to.
  const bool v6 = host.find(':') != std::string_view::npos;
  FdGuard sock{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return velmor_base::Err(CommError::io("bind route-probe socket: " + os_error(errno)));
  int rc;
  if (v6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    rc = ::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  if (rc != 0) return velmor_base::Err(CommError::io("bind route-probe socket: " + os_error(errno)));

  auto no_route = [&](const std::string& e) {
    return CommError::io(fmt::format("no route toward {}: {}", quoted(host), e));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string host_z(host);
  int gai = ::getaddrinfo(host_z.c_str(), "80", &hints, &res);
  if (gai != 0) {
    // errno holds the reason only for EAI_SYSTEM; the other codes have their own texts.
    std::string e = gai == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(gai);
    return velmor_base::Err(no_route(e));
  }
  std::optional<std::string> last_error;
  bool connected = false;
  // Tries the resolved addresses in order until one connects. An interrupted call is repeated on
  // the same address, and any other failure moves on, so the error reported is that of the last
  // address.
  for (addrinfo* ai = res; ai != nullptr && !connected; ai = ai->ai_next) {
    for (;;) {
      if (::connect(sock.fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        connected = true;
        break;
      }
      if (errno == EINTR) continue;
      last_error = os_error(errno);
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!connected) return velmor_base::Err(no_route(last_error.value_or("could not resolve to any addresses")));

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return velmor_base::Err(CommError::io(os_error(errno)));
  char buf[INET6_ADDRSTRLEN] = {};
  bool unspecified;
  if (local.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    unspecified = IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    unspecified = a->sin_addr.s_addr == htonl(INADDR_ANY);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  }
  // Peers cannot reach this machine through a wildcard address, so it is an error and not a
  // result.
  if (unspecified)
    return velmor_base::Err(
        CommError::io(fmt::format("routing table gave the wildcard {} toward {}", buf, quoted(host))));
  return std::string(buf);
}

CommResult<std::string> derive_worker_listen_address(std::string_view scheduler_address) {
  auto parsed = parse_address(scheduler_address);
  if (parsed.scheme && *parsed.scheme == "unix") {
    auto parent = parent_dir(parsed.rest);
    // An empty parent would turn the path built below into one in the root directory.
    if (!parent || parent->empty())
      return velmor_base::Err(CommError::io(
          fmt::format("unix scheduler address {} needs an absolute socket path to place worker sockets next to",
                      quoted(scheduler_address))));
    std::uint64_t n = g_worker_socket_counter.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("unix://{}/worker-{}-{}.sock", *parent, ::getpid(), n);
  }
  std::string_view authority = parsed.rest.substr(0, parsed.rest.find('/'));
  // The scheduler's port is not used below. The default of 0 only keeps a missing one from being
  // an error; a malformed one still fails.
  auto hp = parse_host_port(authority, std::uint16_t{0});
  if (!hp.ok()) return velmor_base::Err(std::move(hp).error());
  if (hp->host.empty())
    return velmor_base::Err(
        CommError::io(fmt::format("scheduler address {} has no host part", quoted(scheduler_address))));
  auto local = local_host_toward(hp->host);
  if (!local.ok()) return velmor_base::Err(std::move(local).error());
  // A worker of a TLS cluster (tls://, wss://) keeps TLS: its peers' data must not
  // travel in the clear.
  std::string prefix = parsed.scheme ? std::string(*parsed.scheme) + "://" : std::string();
  return prefix + unparse_host_port(*local, 0);
}

}  // namespace velmor_comm
