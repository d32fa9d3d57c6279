// The WebSocket transport: "ws://host[:port][/path][?query]" and "wss://…" addresses,
// a listener that serves one request path over plain ws://, dialing with dial hosts and
// outer TLS for wss://, and an optional inner mutual-TLS layer inside the WebSocket.
// The stream framing travels in binary WebSocket messages. The WebSocket and TLS
// libraries stay in the source files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm.hpp"
#include "comm/tls.hpp"

namespace velmor_comm {

// The server name both sides of the inner layer use.
inline constexpr std::string_view INNER_MTLS_SNI = "velmor-ws-mtls";

struct WsAddress {
  std::string host;  // IPv6 without brackets; never empty
  std::uint16_t port = 80;
  std::string path;  // request target: "/…", plus "?kept&params" when any are kept
  bool tls = false;  // "wss://"
  std::vector<std::string> dial_hosts;

  friend bool operator==(const WsAddress&, const WsAddress&) = default;
};

CommResult<WsAddress> parse_ws_address(std::string_view address);

// VELMOR_WS_WRITE_CHUNK_BYTES, read at every call: the largest payload of one outgoing
// binary message (default 8 MiB, never 0).
std::uint64_t ws_write_chunk();

// The inner mutual-TLS layer: a client context verifying the server against the CA
// file for INNER_MTLS_SNI, and, with certificate and key, a server context that
// demands client certificates.
class InnerTls {
 public:
  static CommResult<std::shared_ptr<const InnerTls>> build(const TlsConfig& config);
  explicit InnerTls(std::shared_ptr<TlsContexts> ctx) : ctx_(std::move(ctx)) {}
  bool has_server_config() const;
  const std::shared_ptr<TlsContexts>& contexts() const { return ctx_; }

 private:
  std::shared_ptr<TlsContexts> ctx_;
};

class WsTransport final : public Transport {
 public:
  // `path` is the configured address's path (with its kept query, if any).
  WsTransport(std::string path, std::shared_ptr<const InnerTls> inner);
  ~WsTransport() override;

  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  // "ws://127.0.0.1:0" followed by the transport's path.
  std::string new_address() override;

  const std::string& path() const { return path_; }
  // Whether listeners of this transport demand and verify client certificates (inner layer).
  bool verifies_client_certs() const;

 private:
  std::string path_;
  std::shared_ptr<const InnerTls> inner_;
};

// Makes wss:// dialing trust `roots` instead of the system's public roots (nullptr
// restores them). For tests of the outer TLS path on loopback.
void set_public_roots_for_tests(std::shared_ptr<const RootStore> roots);

}  // namespace velmor_comm
