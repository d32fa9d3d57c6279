// Address grammar shared by the transports and the hosts: scheme splitting, host and
// port parsing (IPv6 literals in brackets), the local address that routes toward a
// host, and the listen address a worker derives from its scheduler's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comm/comm_error.hpp"

namespace velmor_comm {

struct ParsedAddress {
  std::optional<std::string_view> scheme;  // text before the first "://"
  std::string_view rest;                   // text after it, or the whole address
};
ParsedAddress parse_address(std::string_view address);
// Why an address with a scheme no transport serves ("tcp://host:port") cannot be used, with
// the form it may have meant; none for a TCP address (no scheme) or a known scheme.
std::optional<std::string> unknown_scheme_error(std::string_view address);

struct HostPort {
  std::string_view host;  // a piece of the input, without brackets
  std::uint16_t port = 0;
};
// Drops everything up to the first "://", then reads "host:port" or "[v6]:port".
// Without a default, a missing port is an error.
CommResult<HostPort> parse_host_port(std::string_view address, std::optional<std::uint16_t> default_port);

// "[host]:port" when the host holds ':' and is not bracketed yet, else "host:port".
std::string unparse_host_port(std::string_view host, std::uint16_t port);

// The local IP the routing table uses toward `host` (a name or an IP literal, no
// brackets, no port). Sends nothing: a connected UDP socket only picks the route.
CommResult<std::string> local_host_toward(std::string_view host);

// Where a worker listens for its peers, given its scheduler's address: beside the
// scheduler's socket for "unix://", else the local IP toward the scheduler with port 0
// and the scheduler's scheme (TLS schemes stay TLS).
CommResult<std::string> derive_worker_listen_address(std::string_view scheduler_address);

}  // namespace velmor_comm
