// TLS material from PEM files, TLS contexts, and the TLS transport over TCP.
#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "base/runtime/race.hpp"
#include "base/text.hpp"
#include "comm/address.hpp"
#include "comm/refusals.hpp"
#include "comm/tcp_socket.hpp"
#include "comm/tls_internal.hpp"
#include "comm/tls_stream.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace rt = velmor_base::rt;
using asio::ip::tcp;
using velmor_base::Err;
using velmor_base::Ok;
using namespace tls_detail;

// Wipes the key before the memory goes back to the allocator. A key whose bytes were moved away is
// empty and has nothing to wipe.
PrivateKeyDer::~PrivateKeyDer() {
  if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
}

// Parses the certificate just to check it, then keeps the DER bytes; add_roots parses them again
// for each context. A refused certificate leaves the store unchanged.
CommResult<void> RootStore::add(DerBytes der) {
  // OpenSSL's error queue belongs to the thread. Clearing it first makes the text taken on failure
  // describe this call and not an earlier one.
  ERR_clear_error();
  if (!parse_der_cert(der)) return Err(CommError::io("add CA cert: " + take_openssl_error("not a certificate")));
  roots_.push_back(std::move(der));
  return Ok();
}

// ---------------------------------------------------------------------------
// PEM files.

namespace {

// The whole file, or "open {path:?}: {os error}". Key files are wiped by the caller.
CommResult<std::string> read_file(const std::string& path) {
  // The "e" flag sets close-on-exec, so a child process does not inherit a descriptor to a key
  // file.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return Err(CommError::io(fmt::format("open {}: {}", velmor_base::debug_str(path), std::strerror(errno))));
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means the end or an error, told apart below. A 10000-byte file takes reads of
    // 8192 and 1808; one of exactly 8192 bytes needs a second read that returns 0.
    if (n < sizeof buf) break;
  }
  // Both values are taken before fclose, which ends the use of f and may change errno.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  // The buffer may have held part of a private key, so it is wiped on success and failure alike.
  OPENSSL_cleanse(buf, sizeof buf);
  if (failed) {
    OPENSSL_cleanse(out.data(), out.size());
    return Err(CommError::io(fmt::format("open {}: {}", velmor_base::debug_str(path), std::strerror(err))));
  }
  return out;
}

// One decoded PEM block. The destructor wipes der whatever the label, since the block may be a
// key; after der has been moved out there is nothing left to wipe.
struct PemSection {
  std::string label;
  std::string header;
  DerBytes der;
  ~PemSection() {
    if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
  }
};

// Reads PEM sections one after the other. The text between sections is skipped.
class PemReader {
 public:
  // The BIO reads straight from text without copying it, so the string must outlive the reader.
  explicit PemReader(const std::string& text) : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}
  ~PemReader() { BIO_free(bio_); }
  // The destructor frees the BIO, so a copy would free it twice.
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;

  // The next section; none at the end; the reader's error text for malformed PEM.
  velmor_base::Result<std::optional<PemSection>, std::string> next() {
    // A BIO that could not be created is reported here, as the constructor has no way to return an
    // error.
    if (!bio_) return Err(take_openssl_error());
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio_, &name, &header, &data, &len)) {
      const unsigned long e = ERR_peek_last_error();
      // OpenSSL reports the normal end of input as "no start line". Text with no PEM block at all
      // looks the same, so it yields none on the first call rather than an error.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        // The expected end must not stay queued and turn up in the text of a later failure.
        ERR_clear_error();
        return std::optional<PemSection>();
      }
      return Err(take_openssl_error("malformed PEM"));
    }
    std::optional<PemSection> s(std::in_place);
    s->label = name;
    s->header = header ? header : "";
    s->der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Cleared before it is freed, because the block may be a private key.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    return s;
  }

 private:
  BIO* bio_;
};

// Keeps the certificates in file order and skips blocks with other labels. Text without any
// certificate gives an empty list, not an error; use_chain_and_key is what refuses an empty chain.
CommResult<std::vector<DerBytes>> certs_of_pem(const std::string& text) {
  std::vector<DerBytes> out;
  PemReader r(text);
  for (;;) {
    auto s = r.next();
    if (!s.ok()) return Err(CommError::io("parse cert PEM: " + s.error()));
    if (!*s) return out;
    if ((*s)->label == "CERTIFICATE") out.push_back(std::move((*s)->der));
  }
}

// Returns the first private key in a supported form. Other blocks, such as the "EC PARAMETERS"
// that may precede an EC key, are skipped, but an encrypted key ends the search with an error even
// if a plain one follows.
CommResult<std::shared_ptr<const PrivateKeyDer>> key_of_pem(const std::string& text) {
  PemReader r(text);
  for (;;) {
    auto s = r.next();
    if (!s.ok()) return Err(CommError::io("parse key PEM: " + s.error()));
    if (!*s) return Err(CommError::io("no private key in PEM"));
    PemSection& sec = **s;
    std::optional<PrivateKeyDer::Encoding> enc;
    // Encrypted PKCS#8 has a label of its own, while the older RSA and EC forms keep their label
    // and mark encryption in the header lines, so both places are checked.
    if (sec.label == "ENCRYPTED PRIVATE KEY" ||
        ((sec.label == "RSA PRIVATE KEY" || sec.label == "EC PRIVATE KEY") &&
         sec.header.find("ENCRYPTED") != std::string::npos))
      return Err(CommError::io("parse key PEM: encrypted private keys are not supported"));
    // The label is what tells the three encodings apart; parse_key later picks its decoder from
    // this value.
    if (sec.label == "PRIVATE KEY") enc = PrivateKeyDer::Encoding::Pkcs8;
    else if (sec.label == "RSA PRIVATE KEY") enc = PrivateKeyDer::Encoding::Pkcs1;
    else if (sec.label == "EC PRIVATE KEY") enc = PrivateKeyDer::Encoding::Sec1;
    if (!enc) continue;
    return std::shared_ptr<const PrivateKeyDer>(std::make_shared<PrivateKeyDer>(*enc, std::move(sec.der)));
  }
}

}  // namespace

CommResult<std::vector<DerBytes>> load_cert_pem(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return Err(std::move(text).error());
  return certs_of_pem(*text);
}

// Loads whichever parts have a path and leaves the others unset. Whether certificate and key come
// as a pair is not checked until build_contexts.
CommResult<TlsConfig> TlsConfig::from_files(const std::optional<std::string>& cert_path,
                                            const std::optional<std::string>& key_path,
                                            const std::optional<std::string>& ca_path) {
  TlsConfig c;
  if (cert_path) {
    auto certs = load_cert_pem(*cert_path);
    if (!certs.ok()) return Err(std::move(certs).error());
    c.cert = std::move(certs).value();
  }
  if (key_path) {
    auto text = read_file(*key_path);
    if (!text.ok()) return Err(std::move(text).error());
    auto key = key_of_pem(*text);
    // Wiped before the result is looked at, so the file's text is cleared whether or not a key was
    // found.
    OPENSSL_cleanse(text->data(), text->size());
    if (!key.ok()) return Err(std::move(key).error());
    c.key = std::move(key).value();
  }
  if (ca_path) {
    auto certs = load_cert_pem(*ca_path);
    if (!certs.ok()) return Err(std::move(certs).error());
    auto store = std::make_shared<RootStore>();
    // A single refused certificate fails the whole load instead of leaving a partial set of roots.
    for (auto& der : *certs) {
      auto r = store->add(std::move(der));
      if (!r.ok()) return Err(std::move(r).error());
    }
    c.roots = std::move(store);
  }
  return c;
}

// ---------------------------------------------------------------------------
// Server names.

namespace {

// Takes bare addresses only: "::1" is a literal, "[::1]" is not. Sixteen bytes are enough for
// either family.
bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool is_dns_name(std::string_view s) {
  // One trailing dot, the form of a fully qualified name, is allowed and not counted towards the
  // 253 characters.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  // The test includes start == size to catch an empty last label. For "a.." one dot is stripped
  // above, leaving "a."; after "a", start is 2, equal to the size, and the empty label is refused.
  // For "a.b" start ends at 4, past the size of 3.
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Underscore is accepted besides letters, digits and hyphen. A "*" is not, so wildcard names
      // are refused.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Limits in milliseconds, 10 seconds for a dial and 3 for a server handshake. They are atomic
// because tests may change them while connections read them; an attempt already under way keeps
// the value it started with.
std::atomic<std::int64_t> g_dial_limit_ms{10000};
std::atomic<std::int64_t> g_server_deadline_ms{3000};

}  // namespace

// None means the name is usable, either as an IP address or as a DNS name.
std::optional<std::string> invalid_server_name_reason(std::string_view name) {
  if (is_ip_literal(std::string(name)) || is_dns_name(name)) return std::nullopt;
  return std::string("invalid dns name");
}

std::chrono::milliseconds dial_attempt_limit() { return std::chrono::milliseconds(g_dial_limit_ms.load()); }
void set_dial_attempt_limit_for_tests(std::chrono::milliseconds d) { g_dial_limit_ms.store(d.count()); }
std::chrono::milliseconds server_handshake_deadline() { return std::chrono::milliseconds(g_server_deadline_ms.load()); }
void set_server_handshake_deadline_for_tests(std::chrono::milliseconds d) { g_server_deadline_ms.store(d.count()); }

namespace tls_detail {

// Tells the connection whom it expects to reach, and must run before the handshake starts. An IP
// address is matched against the certificate's IP entries, and no server name is sent for it.
bool set_client_server_name(SSL* ssl, const std::string& name) {
  ERR_clear_error();
  if (is_ip_literal(name)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  // Names are checked against DNS entries only, never against the subject's CN.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // Two separate settings: the first sends the name to the server so that it can choose a
  // certificate, the second has the certificate checked against it. Without the second, any
  // certificate from a trusted issuer would pass, whatever its name.
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

namespace {

// TLS 1.2 and 1.3; for 1.2 only the ECDHE AEAD suites; key exchange on X25519, P-256
// and P-384. Fails with the library's text.
velmor_base::Result<void, std::string> set_protocols(SSL_CTX* ctx) {
  ERR_clear_error();
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // The cipher list applies to TLS 1.2 and below; the TLS 1.3 suites are configured separately in
  // OpenSSL and stay at the library's defaults.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
    return Err(take_openssl_error());
  return Ok();
}

// Adds the roots to the context's trust store. With as_client_cas their names also go into the
// server's certificate request, which helps a client choose which certificate to send.
velmor_base::Result<void, std::string> add_roots(SSL_CTX* ctx, const RootStore& roots, bool as_client_cas) {
  // The store still belongs to the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const DerBytes& der : roots.roots()) {
    X509Ptr x = parse_der_cert(der);
    // The store takes its own reference, so x can be released at the end of each turn.
    if (!x || X509_STORE_add_cert(store, x.get()) != 1) return Err(take_openssl_error("root certificate refused"));
    if (as_client_cas && SSL_CTX_add_client_CA(ctx, x.get()) != 1) return Err(take_openssl_error());
  }
  return Ok();
}

// Gives null when the bytes do not decode, leaving the reason in OpenSSL's queue for the caller to
// take.
PkeyPtr parse_key(const PrivateKeyDer& k) {
  // The d2i functions advance the pointer they are given, so they work on this local one.
  const unsigned char* p = k.der.data();
  const long n = static_cast<long>(k.der.size());
  switch (k.encoding) {
    // This form and the EC one below hold the bare key, so the key type has to be named; a PKCS#8
    // wrapper states its own algorithm.
    case PrivateKeyDer::Encoding::Pkcs1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n));
    case PrivateKeyDer::Encoding::Sec1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n));
    case PrivateKeyDer::Encoding::Pkcs8: {
      PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
      if (!p8) return nullptr;
      PkeyPtr key(EVP_PKCS82PKEY(p8));
      // The decoded key does not depend on the wrapper, which is freed whether or not the
      // conversion worked.
      PKCS8_PRIV_KEY_INFO_free(p8);
      return key;
    }
  }
  return nullptr;
}

// The chain and key as the context's own certificate.
velmor_base::Result<void, std::string> use_chain_and_key(SSL_CTX* ctx, const std::vector<DerBytes>& chain,
                                                         const PrivateKeyDer& key) {
  ERR_clear_error();
  // Reached when the certificate file was readable PEM but held no certificate.
  if (chain.empty()) return Err(std::string("empty certificate chain"));
  // The first certificate must be the leaf; the rest are sent after it as the chain, in the order
  // given.
  X509Ptr leaf = parse_der_cert(chain[0]);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return Err(take_openssl_error("invalid certificate"));
  // Drops any chain set earlier, so the context ends up with this one alone.
  SSL_CTX_clear_chain_certs(ctx);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509Ptr x = parse_der_cert(chain[i]);
    // The "add1" form takes a reference of its own, so x may go out of scope.
    if (!x || SSL_CTX_add1_chain_cert(ctx, x.get()) != 1) return Err(take_openssl_error("invalid chain certificate"));
  }
  PkeyPtr k = parse_key(key);
  if (!k) return Err(take_openssl_error("invalid private key"));
  // The certificate is loaded before the key so that the two can be compared; a key from another
  // pair is refused here, not at the first handshake.
  if (SSL_CTX_use_PrivateKey(ctx, k.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return Err(take_openssl_error("private key does not match the certificate"));
  return Ok();
}

}  // namespace

// Builds the client context always and the server context only when there is a certificate and
// key, so a null server marks a client-only setup. inner makes client certificates mandatory and
// changes the wording of the errors.
CommResult<std::shared_ptr<TlsContexts>> build_contexts(const TlsConfig& config, bool inner) {
  auto fail = [](const char* prefix, const std::string& why) { return Err(CommError::io(fmt::format("{}{}", prefix, why))); };
  if (config.cert.has_value() != (config.key != nullptr))
    return Err(CommError::io(inner ? "inner TLS cert and key must be set together"
                                   : "TlsConfig.cert and .key must be set together"));
  const bool has_identity = config.key != nullptr;
  // The reference binds to a temporary, a copy of the configured roots or an empty store, which
  // lives until the function returns.
  const RootStore& roots = config.roots ? *config.roots : RootStore();
  std::shared_ptr<TlsContexts> ctx;
  try {
    ctx = std::make_shared<TlsContexts>();
  } catch (const std::exception& e) {
    return fail(inner ? "inner client proto: " : "client protocol versions: ", e.what());
  }
  // For inner contexts require_client_auth has no say: clients are verified in any case.
  const bool verify_clients = inner || config.require_client_auth;

  if (has_identity) {
    try {
      ctx->server = std::make_unique<ssl::context>(ssl::context::tls_server);
    } catch (const std::exception& e) {
      return fail(inner ? "inner server proto: " : "server protocol versions: ", e.what());
    }
    SSL_CTX* s = ctx->server->native_handle();
    if (auto r = set_protocols(s); !r.ok()) return fail(inner ? "inner server proto: " : "server protocol versions: ", r.error());
    if (verify_clients) {
      // The library would build a verifier over an empty store that refuses everyone.
      if (roots.empty()) return fail("client verifier: ", "no root certificates to verify clients against");
      if (auto r = add_roots(s, roots, true); !r.ok()) return fail("client verifier: ", r.error());
      // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag
      // turns that into a failed handshake.
      SSL_CTX_set_verify(s, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      ctx->verifies_client = true;
    } else {
      SSL_CTX_set_verify(s, SSL_VERIFY_NONE, nullptr);
    }
    // The outer server context gets its certificate further down, after the client context. A bad
    // outer certificate is therefore reported as "client auth cert: ", while a bad inner one is
    // reported here.
    if (inner) {
      if (auto r = use_chain_and_key(s, *config.cert, *config.key); !r.ok()) return fail("inner server cert: ", r.error());
    }
  }

  SSL_CTX* c = ctx->client.native_handle();
  if (auto r = set_protocols(c); !r.ok()) return fail(inner ? "inner client proto: " : "client protocol versions: ", r.error());
  if (auto r = add_roots(c, roots, false); !r.ok())
    return fail(inner ? "inner client proto: " : "client protocol versions: ", r.error());
  // Servers are verified whatever the settings. Without configured roots the store is empty, so
  // their certificates cannot be verified and handshakes fail.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  if (has_identity) {
    if (auto r = use_chain_and_key(c, *config.cert, *config.key); !r.ok())
      return fail(inner ? "inner client auth cert: " : "client auth cert: ", r.error());
    if (!inner) {
      if (auto r = use_chain_and_key(ctx->server->native_handle(), *config.cert, *config.key); !r.ok())
        return fail("server config: ", r.error());
    }
  }
  return ctx;
}

// Adds a plain explanation to the library's text for the common certificate failures. Errors from
// outside the TLS library, a null ssl and reasons not listed come back as the library's text
// alone.
std::string explain_tls_error(const boost::system::error_code& ec, SSL* ssl) {
  const std::string library = ec.message();
  if (ec.category() != asio::error::get_ssl_category() || ssl == nullptr) return library;
  // The wording depends on which side this is. For an unknown CA alert on a client it reads "the
  // server does not trust the client certificate (issued by a CA it does not know)".
  const bool server = SSL_is_server(ssl) == 1;
  const char* self = server ? "server" : "client";
  const char* peer = server ? "client" : "server";
  std::string why;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    // This is our own verdict on the peer, and the verify result adds the exact reason, such as
    // expiry. The alert cases below are the opposite: the peer's verdict on us.
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      why = fmt::format("the {}'s certificate is not trusted: {}", peer,
                        X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
      break;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      why = "the client sent no certificate";
      break;
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      why = fmt::format("the {} requires a {} certificate, and none is configured", peer, self);
      break;
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      why = fmt::format("the {} does not trust the {} certificate (issued by a CA it does not know)", peer, self);
      break;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      why = fmt::format("the {} refused the {} certificate", peer, self);
      break;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      why = fmt::format("the {} refused the handshake (it may require a {} certificate)", peer, self);
      break;
    default:
      return library;
  }
  return fmt::format("{} ({})", why, library);
}

// Built once per process and shared by later callers. A failure is stored in the same way and
// returned each time, without another attempt.
CommResult<std::shared_ptr<TlsContexts>> public_client_config() {
  static std::once_flag once;
  // A placeholder that the lambda replaces with the contexts or an error before anyone reads it;
  // concurrent first callers wait in call_once.
  static CommResult<std::shared_ptr<TlsContexts>> built = Err(CommError::io("not built"));
  std::call_once(once, [] {
    // An exception leaving the lambda would make call_once run it again for the next caller, so it
    // is turned into a stored error.
    try {
      auto ctx = std::make_shared<TlsContexts>();
      SSL_CTX* c = ctx->client.native_handle();
      if (auto r = set_protocols(c); !r.ok()) {
        built = Err(CommError::io("client protocol versions: " + r.error()));
        return;
      }
      // The system's public roots (the CA bundle OpenSSL is configured with).
      SSL_CTX_set_default_verify_paths(c);
      // Keeps anything the call above left in the queue from showing up in a later, unrelated
      // error text.
      ERR_clear_error();
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      built = ctx;
    } catch (const std::exception& e) {
      built = Err(CommError::io(std::string("client protocol versions: ") + e.what()));
    }
  });
  return built;
}

}  // namespace tls_detail

// ---------------------------------------------------------------------------
// The transport.

namespace {

// Accepting and handshaking are kept apart: accept_from returns as soon as TCP has a connection,
// and the handshake runs in the pending task, so a slow peer does not hold up the next accept.
class TlsListener final : public Listener {
 public:
  TlsListener(tcp::acceptor acc, std::string address, std::shared_ptr<TlsContexts> ctx)
      : acc_(std::move(acc)), address_(std::move(address)), ctx_(std::move(ctx)) {}

  Task<CommResult<Accepted>> accept_from() override {
    auto r = co_await accept_tcp(acc_);
    if (!r.ok()) co_return Err(std::move(r).error());
    rt::ErrorCode ec;
    r->first.set_option(tcp::no_delay(true), ec);  // best effort
    Accepted a;
    a.peer = r->second.address().to_string();
    // Until the handshake takes the socket, closing it to make room frees the descriptor at
    // once. A stalled handshake waits on a read: shutting the socket down wakes it with an end.
    // The token goes with the socket, so the descriptor is never shut down once closed (and
    // perhaps reused).
    auto open = std::make_shared<int>(0);
    auto held = std::make_shared<tcp::socket>(std::move(r->first));
    auto heard = std::make_shared<bool>(false);
    // Covers two stages. While held still owns the socket it is closed directly. After the
    // handshake has moved it into the TLS stream, held is no longer open, and the raw descriptor
    // is shut down instead, provided the token is still alive. Both pointers are weak, so the
    // callback itself keeps nothing open.
    a.abort = [fd = held->native_handle(), weak = std::weak_ptr<int>(open),
               waiting = std::weak_ptr<tcp::socket>(held)] {
      if (auto sock = waiting.lock(); sock && sock->is_open()) {
        rt::ErrorCode ec;
        sock->close(ec);
      } else if (!weak.expired()) {
        ::shutdown(fd, SHUT_RDWR);
      }
    };
    // Asked when a full pool picks whom to close: a peer on a slow link whose first bytes are
    // in the socket counts as heard even if its handshake task has not run yet, since under a
    // flood that task can lag behind the accepts by longer than the pool takes to turn over.
    // The mark is held here, not only by the handshake: a finished handshake waits in the
    // loop's queue before its connection's task takes it on, and a peer heard must stay heard
    // meanwhile (it is about to register).
    a.heard = [heard, waiting = std::weak_ptr<tcp::socket>(held)] {
      if (!*heard) {
        auto sock = waiting.lock();
        char first = 0;
        // Peeking leaves the byte in the socket for the handshake to read, and the call does not
        // block. A closed connection (0) or no data yet (-1) does not count as heard.
        if (sock && sock->is_open() && ::recv(sock->native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
          *heard = true;
      }
      return *heard;
    };
    // The strong references move into the task here, after the callbacks above have taken their
    // weak ones. From now on the task's lifetime decides when the socket and token go away.
    a.pending = pending(std::move(held), r->second, ctx_, std::move(open), std::move(heard));
    co_return a;
  }
  std::string_view address() const override { return address_; }

 private:
  // A peer that has sent nothing yet costs no TLS state: many may wait, and be closed to make
  // room for others, as cheaply as plain connections.
  static Task<CommResult<std::unique_ptr<Comm>>> handshake(std::shared_ptr<tcp::socket> held,
                                                           std::shared_ptr<TlsContexts> ctx,
                                                           std::shared_ptr<int> /*open*/, std::shared_ptr<bool> heard) {
    // Waits until the socket is readable without taking any data. A closed connection is readable
    // too, which is why the peek below follows.
    auto [wec] = co_await held->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Err(CommError::io(wec.message()));
    // Nor does one that went away (or was closed to make room) without a word.
    char first = 0;
    if (::recv(held->native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
      co_return Err(CommError::io("connection closed before the handshake"));
    *heard = true;
    // Takes the socket out of held, which moves the abort callback to its second stage. ctx is
    // handed over as well as the reference to its server context, because this coroutine's own
    // copy ends with it.
    auto stream = std::make_shared<TlsStream<tcp::socket>>(std::move(*held), *ctx->server, ctx);
    auto r = co_await stream->handshake(ssl::stream_base::server);
    if (!r.ok()) co_return Err(CommError::io(r.error().text));
    co_return std::unique_ptr<Comm>(std::make_unique<StreamComm>(std::move(stream), PeerSide::Accepted));
  }

  // Lazy: the deadline starts when the caller first drives the connection. Under a flood of
  // peers that never finish a handshake, the events about them are written a few times a
  // minute per source rather than once each.
  static PendingConnection pending(std::shared_ptr<tcp::socket> held, tcp::endpoint peer,
                                   std::shared_ptr<TlsContexts> ctx, std::shared_ptr<int> open,
                                   std::shared_ptr<bool> heard) {
    const std::string who = format_endpoint(peer);
    // One deadline covers both the wait for the first byte and the handshake. An empty r means it
    // ran out, while a filled r may still hold a handshake error.
    auto r = co_await rt::with_timeout(server_handshake_deadline(),
                                       handshake(std::move(held), std::move(ctx), std::move(open), std::move(heard)));
    if (!r) {
      const std::string text = fmt::format("TLS handshake from {} timed out", who);
      // Only the log line is limited; the caller gets the error every time.
      if (peer_event_due("tls-handshake-timeout", who)) VELMOR_WARN("velmor_comm::tls", text);
      co_return Err(CommError::io(text));
    }
    if (!r->ok()) {
      if (peer_event_due("tls-handshake-rejected", who))
        VELMOR_WARN("velmor_comm::tls", fmt::format("TLS handshake rejected from {}: {}", who, r->error().text));
      co_return Err(CommError::io(fmt::format("TLS handshake from {}: {}", who, r->error().text)));
    }
    co_return std::move(*r);
  }

  tcp::acceptor acc_;
  std::string address_;
  std::shared_ptr<TlsContexts> ctx_;
};

std::string_view strip_scheme(std::string_view a) {
  if (a.starts_with("tls://")) a.remove_prefix(6);
  return a;
}

// How far a dial has come, so that a timeout can say which part was slow.
enum class DialStep : std::uint8_t { Tcp, Handshake };

// Connects, handshakes and waits for the server's verdict. step is written as the dial advances
// and must stay valid while this task runs; it points into the frame of connect, which awaits it.
Task<CommResult<std::unique_ptr<Comm>>> tls_dial(std::string target, std::string name,
                                                 std::shared_ptr<TlsContexts> ctx, DialStep* step) {
  *step = DialStep::Tcp;
  auto sock = co_await connect_tcp(std::move(target));
  if (!sock.ok()) co_return Err(std::move(sock).error());
  rt::ErrorCode ec;
  sock->set_option(tcp::no_delay(true), ec);  // best effort
  *step = DialStep::Handshake;
  auto stream = std::make_shared<TlsStream<tcp::socket>>(std::move(sock).value(), ctx->client, ctx);
  // The name has to be in place before the handshake, since it goes out in the client's first
  // message.
  if (!set_client_server_name(stream->ssl().native_handle(), name))
    co_return Err(CommError::io("TLS handshake: " + take_openssl_error("server name refused")));
  // Set up before the handshake begins, so that what the server sends during it is seen.
  stream->watch_server_messages();
  auto r = co_await stream->handshake(ssl::stream_base::client);
  if (!r.ok()) co_return Err(CommError::io("TLS handshake: " + r.error().text));
  // In TLS 1.3 the client's handshake completes before the server has checked the client's
  // certificate, so a refusal arrives afterwards. Without this wait such a connection would be
  // returned as good and fail on first use.
  auto verdict = co_await stream->await_server_verdict(kServerVerdictWait);
  if (!verdict.ok()) co_return Err(CommError::io("TLS handshake: " + verdict.error().text));
  co_return std::unique_ptr<Comm>(std::make_unique<StreamComm>(std::move(stream)));
}

}  // namespace

TlsTransport::TlsTransport(std::shared_ptr<TlsContexts> ctx, std::optional<std::string> server_name_override)
    : ctx_(std::move(ctx)), server_name_override_(std::move(server_name_override)) {}
TlsTransport::~TlsTransport() = default;

// The override is moved out of config only after build_contexts has finished reading it.
CommResult<std::shared_ptr<TlsTransport>> TlsTransport::create(TlsConfig config) {
  auto ctx = build_contexts(config, false);
  if (!ctx.ok()) return Err(std::move(ctx).error());
  return std::make_shared<TlsTransport>(std::move(ctx).value(), std::move(config.server_name_override));
}

// Port 0 lets the system choose a free loopback port; the listener's address then shows the real
// one.
std::string TlsTransport::new_address() { return "tls://127.0.0.1:0"; }
// A client-only transport has no server context and so answers false.
bool TlsTransport::verifies_client_certs() const { return ctx_->server && ctx_->verifies_client; }
bool TlsTransport::is_client_only() const { return !ctx_->server; }

Task<CommResult<std::unique_ptr<Listener>>> TlsTransport::listen(std::string address) {
  if (!ctx_->server) co_return Err(CommError::io("TlsTransport is client-only (no cert/key)"));
  auto b = co_await bind_tcp(std::string(strip_scheme(address)));
  if (!b.ok()) co_return Err(std::move(b).error());
  // bind_tcp returns a plain host and port, so the scheme is put back to give an address that
  // connect accepts.
  co_return std::unique_ptr<Listener>(
      std::make_unique<TlsListener>(std::move(b->first), "tls://" + b->second, ctx_));
}

Task<CommResult<std::unique_ptr<Comm>>> TlsTransport::connect(std::string address) {
  const std::string rest(strip_scheme(address));
  auto hp = parse_host_port(rest, std::nullopt);
  if (!hp.ok()) co_return Err(std::move(hp).error());
  // The override changes only the name that is sent and checked; the connection still goes to the
  // host in the address.
  const std::string name = server_name_override_ ? *server_name_override_ : std::string(hp->host);
  // Checked before dialling, so an unusable name fails without any network traffic.
  if (auto why = invalid_server_name_reason(name))
    co_return Err(CommError::io(fmt::format("invalid server name {}: {}", velmor_base::debug_str(name), *why)));
  DialStep step = DialStep::Tcp;
  // One limit spans name lookup, TCP connect, handshake and the wait for the verdict. A host that
  // does not answer gives "timed out"; one that accepts and then stays silent gives "TLS
  // handshake: timed out".
  auto r = co_await rt::with_timeout(dial_attempt_limit(), tls_dial(rest, name, ctx_, &step));
  if (!r) co_return Err(CommError::io(step == DialStep::Tcp ? "timed out" : "TLS handshake: timed out"));
  co_return std::move(*r);
}

}  // namespace velmor_comm
