// Which transport an address and the constructors' TLS options make, and the rules that
// go with it: every option that is required, allowed or refused for a scheme, whether a
// transport's listeners verify client certificates, and the peer listener a worker binds
// when it is given none. No Python here: failures are the texts the constructors raise
// as ValueError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor_comm {
class Transport;
}

namespace velmor::transport {

// The TLS options a Scheduler, Worker or Client constructor hands over.
struct TransportTlsOptions {
  std::optional<std::string> tls_cert;     // PEM certificate chain
  std::optional<std::string> tls_key;      // PEM private key
  std::optional<std::string> tls_ca_file;  // PEM CA certificates peers are verified against
  std::optional<std::string> tls_server_name_override;  // tls:// only
  bool require_client_cert = false;  // a tls:// server demands client certificates
  // The keyword arguments the files came from, as errors name them ("ws_tls" for ws_tls_cert).
  std::string_view parameter_prefix = "tls";
};

// The failure text a constructor raises as ValueError.
template <typename T>
using TransportResult = velmor_base::Result<T, std::string>;

// "tls://" → TLS over TCP; "ws://", "wss://" → WebSocket with an optional inner mutual-TLS
// layer; "unix://" → Unix-domain socket; anything else → TCP. Prefixes compare exactly
// (an upper-case scheme is TCP). Reads the named PEM files and builds TLS configurations;
// binds and dials nothing.
TransportResult<std::shared_ptr<velmor_comm::Transport>> build_transport(std::string_view address,
                                                                         const TransportTlsOptions& options);

// Whether the transport's listeners demand a client certificate that chains to a CA:
// a TLS server built with a CA file, or a WebSocket transport with an inner mutual-TLS
// server. Plain TCP, Unix, in-process and client-only transports verify nobody.
bool verifies_client_certs(const velmor_comm::Transport& transport);

// Whether a listener bound at `bound_address` lets anyone who reaches it run code: it is
// not a loopback, Unix or in-process address and its transport (null for a listener that
// is not a peer transport, such as the dashboard) does not verify client certificates.
bool admits_unverified_remote_peers(std::string_view bound_address, const velmor_comm::Transport* transport);

// The one warning a host logs for such a peer listener; `what` names it ("Scheduler",
// "Worker").
std::string unverified_listener_warning(std::string_view what, std::string_view bound_address);

// Warns about such a listener: the warning is logged, and written to standard error whatever
// the log filter, since a security warning nobody sees protects nobody. Returns whether it
// warned.
bool warn_if_unverified(std::string_view what, std::string_view bound_address, const velmor_comm::Transport* transport);

// The text of the refusal below.
inline constexpr std::string_view kWssNeedsListenAddress =
    "a wss:// scheduler needs listen_address (a ws:// address behind a TLS proxy) or inner mTLS material";

// Where a network worker's peer listener binds when no listen_address is given, from its
// scheduler's address and the transport built for it. A "wss://" scheduler's worker gets
// a "ws://" listener only when that transport carries an inner mutual-TLS server (its
// peer traffic stays encrypted; the WebSocket listener itself serves no outer TLS);
// otherwise it is refused, never given a plain listener. Other failures are those of
// the local-route derivation.
TransportResult<std::string> default_worker_listen_address(std::string_view scheduler_address,
                                                           const velmor_comm::Transport& transport);

}  // namespace velmor::transport
