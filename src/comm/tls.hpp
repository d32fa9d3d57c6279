// TLS over TCP: certificate material loaded from PEM files, the TLS transport
// ("tls://host:port") and self-signed certificate generation. The TLS library stays in
// the source files; this header holds only plain values and opaque handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm.hpp"

namespace velmor_comm {

using DerBytes = std::vector<std::uint8_t>;

// A private key in DER, tagged with its encoding. The bytes are wiped when released.
struct PrivateKeyDer {
  enum class Encoding : std::uint8_t { Pkcs1, Sec1, Pkcs8 };
  Encoding encoding = Encoding::Pkcs8;
  DerBytes der;

  PrivateKeyDer() = default;
  PrivateKeyDer(Encoding e, DerBytes d) : encoding(e), der(std::move(d)) {}
  PrivateKeyDer(const PrivateKeyDer&) = delete;
  PrivateKeyDer& operator=(const PrivateKeyDer&) = delete;
  ~PrivateKeyDer();
};

// Trusted root certificates (DER), each checked to parse as a certificate when added.
class RootStore {
 public:
  // Fails with "add CA cert: {}" when `der` is not a certificate.
  CommResult<void> add(DerBytes der);
  const std::vector<DerBytes>& roots() const { return roots_; }
  bool empty() const { return roots_.empty(); }

 private:
  std::vector<DerBytes> roots_;
};

struct TlsConfig {
  std::optional<std::vector<DerBytes>> cert;         // chain in file order
  std::optional<std::string> server_name_override;   // replaces the dialled host
  std::shared_ptr<const RootStore> roots = std::make_shared<RootStore>();
  std::shared_ptr<const PrivateKeyDer> key;
  bool require_client_auth = false;

  // Reads certificate, then key, then CA file; the first failure ends the call.
  static CommResult<TlsConfig> from_files(const std::optional<std::string>& cert_path,
                                          const std::optional<std::string>& key_path,
                                          const std::optional<std::string>& ca_path);
};

// Every certificate section of a PEM file, in file order (none is not an error).
CommResult<std::vector<DerBytes>> load_cert_pem(const std::string& path);

// Built TLS configurations (client, optional server); opaque outside the TLS sources.
struct TlsContexts;

// Whether `name` may be a TLS server name: a DNS name or an IPv4/IPv6 literal (IPv6
// without brackets). The reason when it may not.
std::optional<std::string> invalid_server_name_reason(std::string_view name);

// Each dial attempt (TCP connect plus handshakes) is bounded so a silent server cannot
// hold a connect for ever. Process-wide; tests lower it.
std::chrono::milliseconds dial_attempt_limit();
void set_dial_attempt_limit_for_tests(std::chrono::milliseconds d);

// The server-side handshake deadline of the TLS and WebSocket listeners (3 s).
std::chrono::milliseconds server_handshake_deadline();
void set_server_handshake_deadline_for_tests(std::chrono::milliseconds d);

class TlsTransport final : public Transport {
 public:
  static CommResult<std::shared_ptr<TlsTransport>> create(TlsConfig config);
  ~TlsTransport() override;

  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  // "tls://127.0.0.1:0".
  std::string new_address() override;

  // Whether listeners of this transport demand and verify client certificates.
  bool verifies_client_certs() const;
  bool is_client_only() const;

  explicit TlsTransport(std::shared_ptr<TlsContexts> ctx, std::optional<std::string> server_name_override);

 private:
  std::shared_ptr<TlsContexts> ctx_;
  std::optional<std::string> server_name_override_;
};

// A fresh ECDSA P-256 key and a self-signed certificate naming `subject_alt_names`
// (IPv4/IPv6 literals as IP entries, other ASCII text as DNS entries), as
// (certificate PEM, PKCS #8 key PEM).
CommResult<std::pair<std::string, std::string>> generate_self_signed_pems(const std::vector<std::string>& subject_alt_names);

}  // namespace velmor_comm
