/*
 * Turns an address and a set of TLS options into a transport, or into an error text when the two
 * do not fit. `build_transport` picks the branch by address prefix, and the TLS and WebSocket
 * builders check the options before any file is loaded. The remaining functions ask a finished
 * transport whether it verifies client certificates, to decide on the listener warning and on the
 * address a worker may listen on.
 */
#include "python/transport.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "comm/address.hpp"
#include "comm/cloud.hpp"
#include "comm/comm.hpp"
#include "comm/tcp.hpp"
#include "comm/tls.hpp"
#include "comm/unix.hpp"
#include "comm/ws.hpp"

namespace velmor::transport {

using velmor_base::Err;
using velmor_comm::Transport;

namespace {

bool any_tls_file(const TransportTlsOptions& o) { return o.tls_cert || o.tls_key || o.tls_ca_file; }

// A certificate is useless without its key and the other way round: the error names the
// arguments, not the configuration fields they fill.
std::optional<std::string> unpaired_cert_and_key(const TransportTlsOptions& o) {
  // Equal presence means both or neither. Neither is accepted, since a client may give a CA file
  // alone.
  if (o.tls_cert.has_value() == o.tls_key.has_value()) return std::nullopt;
  // With prefix "ws_tls" and just a certificate, the error names `ws_tls_cert` and `ws_tls_key`
  // and ends "only ws_tls_cert was given".
  const std::string_view p = o.parameter_prefix;
  return fmt::format("{0}_cert and {0}_key must be given together (a certificate and its private key); only {0}_{1} was given",
                     p, o.tls_cert ? "cert" : "key");
}

TransportResult<std::shared_ptr<Transport>> build_tls(const TransportTlsOptions& o) {
  if (!any_tls_file(o))
    return Err(std::string(
        "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)"));
  if (auto e = unpaired_cert_and_key(o)) return Err(std::move(*e));
  auto config = velmor_comm::TlsConfig::from_files(o.tls_cert, o.tls_key, o.tls_ca_file);
  if (!config.ok()) return Err("TLS config: " + config.error().display());
  // Both fields must be set before `create`, which is given the configuration by move.
  config->server_name_override = o.tls_server_name_override;
  config->require_client_auth = o.require_client_cert;
  auto t = velmor_comm::TlsTransport::create(std::move(config).value());
  if (!t.ok()) return Err("TlsTransport: " + t.error().display());
  return std::shared_ptr<Transport>(std::move(t).value());
}

TransportResult<std::shared_ptr<Transport>> build_ws(std::string_view address, const TransportTlsOptions& o) {
  auto parsed = velmor_comm::parse_ws_address(address);
  if (!parsed.ok()) return Err("ws address: " + parsed.error().display());
  // Without TLS files the transport has a null inner layer; `require_client_cert` has no effect on
  // this path.
  if (!any_tls_file(o)) return std::shared_ptr<Transport>(std::make_shared<velmor_comm::WsTransport>(parsed->path, nullptr));
  if (auto e = unpaired_cert_and_key(o)) return Err(std::move(*e));
  auto config = velmor_comm::TlsConfig::from_files(o.tls_cert, o.tls_key, o.tls_ca_file);
  if (!config.ok()) return Err("inner TLS: " + config.error().display());
  // The inner server always demands client certificates, whatever the caller asked.
  config->require_client_auth = true;
  auto inner = velmor_comm::InnerTls::build(*config);
  if (!inner.ok()) return Err("ws mTLS: " + inner.error().display());
  return std::shared_ptr<Transport>(std::make_shared<velmor_comm::WsTransport>(parsed->path, std::move(inner).value()));
}

}  // namespace

TransportResult<std::shared_ptr<Transport>> build_transport(std::string_view address, const TransportTlsOptions& options) {
  if (address.starts_with("tls://")) return build_tls(options);
  if (options.tls_server_name_override) return Err(std::string("tls_server_name_override requires a tls:// address"));
  if (address.starts_with("ws://") || address.starts_with("wss://")) return build_ws(address, options);
  if (any_tls_file(options)) return Err(std::string("tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"));
  if (address.starts_with("unix://")) return std::shared_ptr<Transport>(std::make_shared<velmor_comm::UnixTransport>());
  return std::shared_ptr<Transport>(std::make_shared<velmor_comm::TcpTransport>());
}

bool verifies_client_certs(const Transport& transport) {
  // The pointer form of `dynamic_cast` gives null for another type instead of throwing, so
  // unmatched transports fall through to false.
  if (auto* tls = dynamic_cast<const velmor_comm::TlsTransport*>(&transport)) return tls->verifies_client_certs();
  if (auto* ws = dynamic_cast<const velmor_comm::WsTransport*>(&transport)) return ws->verifies_client_certs();
  return false;
}

bool admits_unverified_remote_peers(std::string_view bound_address, const Transport* transport) {
  if (velmor_comm::is_loopback(bound_address)) return false;
  // The null test must come first, as the second operand dereferences the pointer.
  return transport == nullptr || !verifies_client_certs(*transport);
}

std::string unverified_listener_warning(std::string_view what, std::string_view bound_address) {
  return fmt::format(
      "{} listens on {}, which is not a loopback address, without TLS client-certificate verification: anyone who "
      "can connect can run code in this process (give a CA file for client certificates to admit remote peers)",
      what, bound_address);
}

bool warn_if_unverified(std::string_view what, std::string_view bound_address, const Transport* transport) {
  if (!admits_unverified_remote_peers(bound_address, transport)) return false;
  const std::string text = unverified_listener_warning(what, bound_address);
  VELMOR_WARN("velmor::transport", text);
  velmor_base::settings::write_stderr_line("velmor: warning: " + text);
  return true;
}

TransportResult<std::string> default_worker_listen_address(std::string_view scheduler_address,
                                                           const Transport& transport) {
  const bool wss = scheduler_address.starts_with("wss://");
  // Refused before any address is derived, so this error wins over a routing failure.
  if (wss && !verifies_client_certs(transport)) return Err(std::string(kWssNeedsListenAddress));
  auto derived = velmor_comm::derive_worker_listen_address(scheduler_address);
  if (!derived.ok())
    return Err(fmt::format("could not work out which local address reaches the scheduler at {}: {}",
                           velmor_comm::quoted(scheduler_address), derived.error().display()));
  std::string out = std::move(derived).value();
  // The WebSocket listener serves plain ws://; the inner layer carries the encryption.
  if (wss && out.starts_with("wss://")) out.erase(2, 1);
  return out;
}

}  // namespace velmor::transport
