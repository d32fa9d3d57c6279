// The rules of the Scheduler and Worker hosts that need no interpreter: argument checks,
// the scheme words of the worker's address checks, the address a worker advertises, the
// dashboard bind address, the tracing capacity a dashboard start reads, the timeout text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "comm/comm_error.hpp"

namespace velmor::hosts {

template <typename T>
using RuleResult = velmor_base::Result<T, std::string>;

// "tls://", "unix://", or "tcp" for every other form (ws://, wss://, inproc://, bare).
std::string_view scheme_word(std::string_view address);

// A connect timeout the worker thread can count down: finite, not negative, and small
// enough to be a duration in nanoseconds.
inline constexpr std::string_view kConnectTimeoutText = "connect_timeout must be a non-negative finite number";
RuleResult<std::chrono::nanoseconds> check_connect_timeout(double seconds);

inline constexpr std::string_view kNthreadsText = "nthreads must be at least 1";

// A host-and-port address (bare or "tls://") must carry a port from 0 to 65535; the transport
// would refuse any other only once the host's thread runs. `what` says whose address it is
// ("the scheduler's address"). Other schemes pass: their own parsers check them.
RuleResult<void> check_port(std::string_view address, std::string_view what);

// The TypeError of a Scheduler address that is not a text (a port number given alone, most
// often): names the argument and the forms it takes.
std::string listen_address_type_error(std::string_view type, bool is_int);

// The network worker's checks before any thread starts: its listen address (given, or
// derived from the scheduler's through `derive`), then its contact address. The texts are
// the ValueErrors the constructor raises.
RuleResult<std::string> check_listen_address(std::string_view scheduler_address,
                                             const std::optional<std::string>& listen_address,
                                             const std::function<RuleResult<std::string>()>& derive);
RuleResult<void> check_contact_address(std::string_view scheduler_address, std::string_view contact_address);

// Finds the local host that routes toward a host (no brackets, no port).
using RouteProbe = std::function<velmor_comm::CommResult<std::string>(std::string_view host)>;

// The address a network worker advertises for a listener bound at `bound`: the contact
// address when given; a "unix://" address unchanged; an unspecified host (0.0.0.0, ::)
// replaced by the local host that routes toward the scheduler, keeping scheme, real port
// and path; any other address unchanged. The error is the log line's text.
RuleResult<std::string> advertised_address(std::string_view bound, const std::optional<std::string>& contact,
                                           std::string_view scheduler_address, const RouteProbe& probe);

// A socket address literal: an IPv4 literal and a port, or a bracketed IPv6 literal and a
// port. Host names are refused with "invalid socket address syntax".
struct SocketAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool v6 = false;
  std::string text() const;  // "1.2.3.4:80" or "[::1]:80"
};
RuleResult<SocketAddress> parse_socket_address(std::string_view text);

// VELMOR_TRACING_CAPACITY as a dashboard start reads it: digits with an optional leading
// "+", no white space, fitting u64; anything else (or unset) 1,000,000.
inline constexpr uint64_t kDefaultTracingCapacity = 1'000'000;
uint64_t tracing_capacity_from(const std::optional<std::string>& value);

// Once per process, when a host starts: names the VELMOR_ variables that are set but will not
// be used as the user meant (an unknown name; an unusable value of a setting that is read only
// later, at the first compression or spill; a spill target that cannot matter).
void check_settings_once();

// Shortest decimal that reads back as `v`, whole numbers without a fraction ("5", "0.3").
std::string seconds_text(double v);

}  // namespace velmor::hosts
