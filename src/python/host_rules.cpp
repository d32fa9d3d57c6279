/*
 * Validates and derives network addresses, ports, timeouts and settings for the hosts, as plain
 * functions that hand back a value or an error text. The address checks share one coarse notion of
 * scheme, so two addresses are compared by transport family before their host and port are parsed.
 * A network worker's listen and contact addresses are checked against the scheduler's first; once
 * its listener is bound, the address to advertise is worked out from the real port, through a
 * route probe the caller supplies. The settings check is the only part that keeps state, a
 * process-wide once flag.
 */
#include "python/host_rules.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "comm/address.hpp"
#include "comm/compression_settings.hpp"
#include "core/worker/pause.hpp"

namespace velmor::hosts {

using velmor_base::Err;
using velmor_base::Ok;

std::string_view scheme_word(std::string_view address) {
  if (address.starts_with("tls://")) return "tls://";
  if (address.starts_with("unix://")) return "unix://";
  return "tcp";
}

RuleResult<std::chrono::nanoseconds> check_connect_timeout(double seconds) {
  // 9.2e9 s is where nanoseconds stop fitting in 64 bits; a century is plenty below it.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  // This must come before the cast below: converting NaN or an out-of-range double to int64_t is
  // undefined. NaN also compares false with both bounds, so only isfinite catches it.
  if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxSeconds) return Err(std::string(kConnectTimeoutText));
  // The cast drops fractions of a nanosecond: 1.5 gives 1,500,000,000 ns, while 1e-10 gives zero.
  // The upper bound comes to about 3.15e18 ns, well under the 64-bit limit.
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

RuleResult<std::string> check_listen_address(std::string_view scheduler_address,
                                             const std::optional<std::string>& listen_address,
                                             const std::function<RuleResult<std::string>()>& derive) {
  if (listen_address) {
    if (scheme_word(*listen_address) != scheme_word(scheduler_address)) {
      return Err(fmt::format("scheduler ({}) and listen_address ({}) must use the same scheme",
                             scheme_word(scheduler_address), scheme_word(*listen_address)));
    }
    return *listen_address;
  }
  // `derive` runs only when no listen address was given, and its result or error is passed on
  // without a scheme comparison.
  return derive();
}

RuleResult<void> check_port(std::string_view address, std::string_view what) {
  if (auto e = velmor_comm::unknown_scheme_error(address)) return Err(fmt::format("{} ({})", *e, what));
  if (address.starts_with("unix://") || address.starts_with("ws://") || address.starts_with("wss://") ||
      address.starts_with("inproc://"))
    return Ok();
  auto parsed = velmor_comm::parse_host_port(address, std::nullopt);
  if (parsed.ok()) {
    // ":8786" would reach the resolver with an empty name and fail there without the address.
    if (parsed.value().host.empty()) {
      const bool listening = what.find("listen") != std::string_view::npos;
      return Err(fmt::format("missing host in address {} ({}): write host:port, as in \"127.0.0.1:{}\"{}",
                             velmor_comm::quoted(address), what, parsed.value().port,
                             listening ? fmt::format(" (this machine only) or \"0.0.0.0:{}\" (every interface)",
                                                     parsed.value().port)
                                       : std::string()));
    }
    return Ok();
  }
  // The parser's text names the port and the address ("invalid port \"99999\" in address ...").
  return Err(fmt::format("{} ({}): a port is a whole number from 0 to 65535 (0 asks the system for a free one)",
                         parsed.error().text, what));
}

std::string listen_address_type_error(std::string_view type, bool is_int) {
  return fmt::format(
      "address must be a text or None, not {}{}: \"host:port\" for TCP (as in \"127.0.0.1:8786\"; port 0 asks "
      "the system for a free one), tls://host:port, ws://host:port, wss://host:port or unix:///path/to/socket; "
      "None keeps the scheduler in this process",
      type, is_int ? " (a port alone is not an address: write \"127.0.0.1:8786\" or \"0.0.0.0:8786\")" : "");
}

RuleResult<void> check_contact_address(std::string_view scheduler_address, std::string_view contact) {
  if (scheme_word(contact) != scheme_word(scheduler_address)) {
    return Err(fmt::format("scheduler ({}) and contact_address ({}) must use the same scheme",
                           scheme_word(scheduler_address), scheme_word(contact)));
  }
  if (contact.starts_with("unix://")) return Ok();
  std::string_view rest = velmor_comm::parse_address(contact).rest;
  rest = rest.substr(0, rest.find('/'));
  auto parsed = velmor_comm::parse_host_port(rest, std::nullopt);
  if (!parsed.ok()) {
    return Err(fmt::format("invalid contact_address {}: {}", velmor_comm::quoted(contact),
                           parsed.error().display()));
  }
  return Ok();
}

namespace {

// True for the IPv4 or IPv6 wildcard literal only; a host name parses as neither and gives false.
// The copy is needed because inet_pton wants a null-terminated string, which a string_view doesn't
// promise.
bool is_unspecified_ip(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return v4.s_addr == 0;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

}  // namespace

RuleResult<std::string> advertised_address(std::string_view bound, const std::optional<std::string>& contact,
                                           std::string_view scheduler_address, const RouteProbe& probe) {
  if (contact) return *contact;
  if (bound.starts_with("unix://")) return std::string(bound);
  std::optional<std::string_view> scheme;
  std::string_view rest = bound;
  if (auto at = bound.find("://"); at != std::string_view::npos) {
    scheme = bound.substr(0, at);
    rest = bound.substr(at + 3);
  }
  const size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  // The npos case needs its own branch, since substr(npos) would throw on an address without a
  // path.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  auto fail = [&](std::string_view why) {
    return Err(fmt::format(
        "Worker bound the wildcard {} but no concrete address could be derived to advertise: {}; pass contact_address",
        bound, why));
  };
  auto parsed = velmor_comm::parse_host_port(hostport, std::nullopt);
  if (!parsed.ok()) return fail(parsed.error().display());
  // A concrete host returns here, before the scheduler address is parsed or the probe is called,
  // so neither can make it fail.
  if (!is_unspecified_ip(parsed.value().host)) return std::string(bound);
  const uint16_t port = parsed.value().port;
  std::string_view sched = velmor_comm::parse_address(scheduler_address).rest;
  sched = sched.substr(0, sched.find('/'));
  // Only the host is read from this result, so port 0 is enough as the fallback.
  auto sched_host = velmor_comm::parse_host_port(sched, uint16_t{0});
  if (!sched_host.ok()) return fail(sched_host.error().display());
  auto local = probe(sched_host.value().host);
  if (!local.ok()) return fail(local.error().display());
  std::string out;
  if (scheme) out = fmt::format("{}://", *scheme);
  out += velmor_comm::unparse_host_port(local.value(), port);
  out += path;
  return out;
}

std::string SocketAddress::text() const {
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

RuleResult<SocketAddress> parse_socket_address(std::string_view text) {
  auto bad = [] { return Err(std::string("invalid socket address syntax")); };
  SocketAddress out;
  std::string_view port_text;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // instead of read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    out.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, out.host.c_str(), &v6) != 1) return bad();
    out.v6 = true;
  } else {
    // Splitting at the last colon turns an unbracketed "::1:80" into host "::1", which the IPv4
    // parse then refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    out.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr v4{};
    if (inet_pton(AF_INET, out.host.c_str(), &v4) != 1) return bad();
  }
  // Five digits at most keep the sum below 100,000, so it can't wrap in 32 bits and slip under the
  // range check. Leading zeros count as digits: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return bad();
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return bad();
  out.port = static_cast<uint16_t>(port);
  return out;
}

uint64_t tracing_capacity_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultTracingCapacity;
  return velmor_base::settings::parse_u64(*value).value_or(kDefaultTracingCapacity);
}

std::string seconds_text(double v) { return velmor_base::f64_plain(v); }

void check_settings_once() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished. If the body throws, the flag stays
  // unset and the next call runs it again.
  std::call_once(once, [] {
    velmor_base::settings::warn_unknown_names_once();
    velmor_comm::warn_unusable_compression_settings();
    (void)velmor_base::settings::read_switch("VELMOR_SPILL_FSYNC", velmor_base::settings::Switch::OnlyOne);
    velmor_core::worker::warn_inert_spill_target();
  });
}

}  // namespace velmor::hosts
