// TLS material, self-signed generation and the TLS transport on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <sstream>

#include "base/runtime/race.hpp"
#include "comm/tcp.hpp"
#include "comm/tls.hpp"
#include "comm_test_util.hpp"
#include "tls_test_util.hpp"

namespace velmor_comm {
namespace tls_test {

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
using namespace testing_util;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Self-signed generation, parsed back with OpenSSL.

struct Parsed {
  X509* x = nullptr;
  EVP_PKEY* key = nullptr;
  Bytes key_der;
  ~Parsed() {
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

void parse_back(const std::string& cert_pem, const std::string& key_pem, Parsed& out) {
  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  out.x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(out.x, nullptr);
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(b, &name, &header, &data, &len), 1);
  BIO_free(b);
  EXPECT_STREQ(name, "PRIVATE KEY");
  out.key_der.assign(data, data + len);
  const unsigned char* p = data;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  ASSERT_NE(p8, nullptr);
  out.key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ASSERT_NE(out.key, nullptr);
}

// "ip:<n bytes>" or "dns:<text>", in certificate order.
std::vector<std::string> san_entries(X509* x) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!gens) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_IPADD)
      out.push_back("ip:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)));
    else if (g->type == GEN_DNS)
      out.push_back("dns:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
    else
      out.push_back("other");
  }
  GENERAL_NAMES_free(gens);
  return out;
}

void expect_pem_lines(const std::string& pem, const std::string& label) {
  std::istringstream in(pem);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
  EXPECT_EQ(lines.back(), "-----END " + label + "-----");
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << label << " line " << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_EQ(pem.find('\r'), std::string::npos);
}

TEST(SelfSigned, CertificateAndKeyParseBack) {
  const std::vector<std::string> names{"127.0.0.1",        "::1",          "localhost", "scheduler.internal",
                                       "10.0.0.1.example", "[::1]",        "fe80::1%eth0"};
  auto r = generate_self_signed_pems(names);
  ASSERT_TRUE(r.ok()) << r.error().text;
  Parsed p;
  parse_back(r->first, r->second, p);
  expect_pem_lines(r->first, "CERTIFICATE");
  expect_pem_lines(r->second, "PRIVATE KEY");

  EXPECT_EQ(X509_get_version(p.x), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(p.x), X509_get_issuer_name(p.x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(p.x)), 1);
  EXPECT_EQ(san_entries(p.x), (std::vector<std::string>{"ip:4", "ip:16", "dns:localhost", "dns:scheduler.internal",
                                                        "dns:10.0.0.1.example", "dns:[::1]", "dns:fe80::1%eth0"}));
  // SAN is the only extension: no CA flag, no key usages, no key identifiers.
  EXPECT_EQ(X509_get_ext_count(p.x), 1);

  // Validity: a UTCTime in 1975, a GeneralizedTime in 4096.
  const ASN1_TIME* nb = X509_get0_notBefore(p.x);
  const ASN1_TIME* na = X509_get0_notAfter(p.x);
  EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nb))), "750101000000Z");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(na))), "40960101000000Z");

  // P-256 key, ECDSA-SHA256 signature made by it, PKCS #8 of 138 bytes.
  EXPECT_EQ(p.key_der.size(), 138u);
  EXPECT_EQ(EVP_PKEY_get_base_id(p.key), EVP_PKEY_EC);
  char group[64];
  std::size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(p.key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(p.x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(p.x, p.key), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(p.x), p.key), 1);

  // Serial: first 20 bytes of SHA-256 of the uncompressed point, top bit cleared.
  unsigned char point[65];
  std::size_t plen = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(p.key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen), 1);
  ASSERT_EQ(plen, 65u);
  EXPECT_EQ(point[0], 0x04);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(point, plen, d);
  d[0] &= 0x7f;
  BIGNUM* want = BN_bin2bn(d, 20, nullptr);
  BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(p.x), nullptr);
  EXPECT_EQ(BN_cmp(want, got), 0);
  EXPECT_FALSE(BN_is_negative(got));
  BN_free(want);
  BN_free(got);
}

TEST(SelfSigned, EmptyListFreshKeysAndRefusedNames) {
  auto a = generate_self_signed_pems({});
  auto b = generate_self_signed_pems({});
  ASSERT_TRUE(a.ok() && b.ok());
  Parsed pa, pb;
  parse_back(a->first, a->second, pa);
  parse_back(b->first, b->second, pb);
  EXPECT_TRUE(san_entries(pa.x).empty());
  EXPECT_EQ(X509_get_ext_count(pa.x), 0);
  EXPECT_NE(a->second, b->second);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(pa.x), X509_get0_serialNumber(pb.x)), 0);

  auto bad = generate_self_signed_pems({"localhost", "b\xc3\xa4r.example"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, CommError::Kind::Io);
  EXPECT_EQ(bad.error().text.rfind("certificate generation: ", 0), 0u) << bad.error().text;
}

// ---------------------------------------------------------------------------
// PEM files.

std::string pem_of(const std::string& label, const Bytes& der, const std::string& header = "") {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, label.c_str(), header.c_str(), der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// A key section's DER from a PEM text.
Bytes der_of(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PEM_read_bio(b, &name, &header, &data, &len);
  Bytes out(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(b);
  return out;
}

std::string sec1_pem(const std::string& pkcs8_pem) {
  Bytes der = der_of(pkcs8_pem);
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = EVP_PKCS82PKEY(p8);
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(k, &out);  // an EC key in its traditional (SEC1) form
  Bytes sec1(out, out + n);
  OPENSSL_free(out);
  EVP_PKEY_free(k);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return pem_of("EC PRIVATE KEY", sec1);
}

TEST(TlsConfigFiles, PemTables) {
  TempDir dir;
  Material m = make_material(dir, "m");
  const std::string two = dir.write("two.crt", "junk before\n" + m.cert_pem + "text between\n" + m.cert_pem);
  const std::string none = dir.write("none.crt", "no sections here\n");
  const std::string bad_b64 = dir.write("bad.crt", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const std::string unterminated = dir.write("unterminated.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  const std::string not_cert = dir.write("notcert.crt", pem_of("CERTIFICATE", Bytes{1, 2, 3}));
  const std::string cert_then_key = dir.write("ck.key", m.cert_pem + m.key_pem, 0600);
  const std::string sec1 = dir.write("sec1.key", sec1_pem(m.key_pem), 0600);
  const std::string only_certs = dir.write("oc.key", m.cert_pem + pem_of("PUBLIC KEY", Bytes{1}), 0600);
  const std::string encrypted = dir.write("enc.key", pem_of("ENCRYPTED PRIVATE KEY", Bytes{1, 2, 3}), 0600);
  const std::string legacy_enc = dir.write(
      "legacy.key", pem_of("EC PRIVATE KEY", Bytes{1, 2}, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00000000000000000000000000000000\n"),
      0600);
  const std::string bad_key = dir.write("badkey.key", "-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n", 0600);
  const std::string missing = dir.path() + "/missing.pem";

  auto certs = load_cert_pem(two);
  ASSERT_TRUE(certs.ok());
  EXPECT_EQ(certs->size(), 2u);
  auto empty = load_cert_pem(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* what;
    std::optional<std::string> cert, key, ca;
    std::string error_prefix;  // empty: success
  };
  const std::vector<Case> cases{
      {"cert file missing", missing, std::nullopt, std::nullopt, "open \"" + missing + "\": No such file or directory"},
      {"key file missing", m.cert, missing, std::nullopt, "open \"" + missing + "\": No such file or directory"},
      {"CA file missing", std::nullopt, std::nullopt, missing, "open \"" + missing + "\": No such file or directory"},
      {"cert read first", missing, bad_key, std::nullopt, "open "},
      {"malformed cert PEM", bad_b64, std::nullopt, std::nullopt, "parse cert PEM: "},
      {"unterminated cert PEM", unterminated, std::nullopt, std::nullopt, "parse cert PEM: "},
      {"malformed CA PEM", std::nullopt, std::nullopt, bad_b64, "parse cert PEM: "},
      {"malformed key PEM", m.cert, bad_key, std::nullopt, "parse key PEM: "},
      {"key file without a key", m.cert, only_certs, std::nullopt, "no private key in PEM"},
      {"encrypted PKCS #8 key", m.cert, encrypted, std::nullopt, "parse key PEM: encrypted private keys are not supported"},
      {"encrypted SEC1 key", m.cert, legacy_enc, std::nullopt, "parse key PEM: encrypted private keys are not supported"},
      {"CA that is not a certificate", std::nullopt, std::nullopt, not_cert, "add CA cert: "},
      {"cert, then PKCS #8 key", m.cert, cert_then_key, m.cert, ""},
      {"SEC1 key", m.cert, sec1, std::nullopt, ""},
      {"CA file without certificates", std::nullopt, std::nullopt, none, ""},
  };
  for (const Case& c : cases) {
    auto r = TlsConfig::from_files(c.cert, c.key, c.ca);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, CommError::Kind::Io) << c.what;
    EXPECT_EQ(r.error().text.rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error().text;
    // Never key material in an error.
    EXPECT_EQ(r.error().text.find("BEGIN"), std::string::npos) << c.what;
  }

  auto ok = TlsConfig::from_files(m.cert, cert_then_key, two);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->cert->size(), 1u);
  EXPECT_EQ(ok->key->encoding, PrivateKeyDer::Encoding::Pkcs8);
  EXPECT_EQ(ok->key->der, der_of(m.key_pem));
  EXPECT_EQ(ok->roots->roots().size(), 2u);
  EXPECT_FALSE(ok->require_client_auth);
  EXPECT_FALSE(ok->server_name_override);
  auto s = TlsConfig::from_files(m.cert, sec1, std::nullopt);
  EXPECT_EQ(s->key->encoding, PrivateKeyDer::Encoding::Sec1);
  EXPECT_TRUE(s->roots->empty());
}

TEST(TlsTransportNew, FailureOrderAndRoles) {
  TempDir dir;
  Material m = make_material(dir, "m");
  Material other = make_material(dir, "o");
  const std::string none = dir.write("none.crt", "\n");
  TlsConfig mismatched = config_of(m.cert, other.key, std::nullopt);
  TlsConfig empty_chain = config_of(none, m.key, m.cert);

  struct Case {
    const char* what;
    TlsConfig config;
    std::string error_prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"cert without key", config_of(m.cert, std::nullopt, m.cert), "TlsConfig.cert and .key must be set together"});
  cases.push_back({"key without cert", config_of(std::nullopt, m.key, m.cert), "TlsConfig.cert and .key must be set together"});
  cases.push_back({"pairing before verifier", config_of(m.cert, std::nullopt, none, true),
                   "TlsConfig.cert and .key must be set together"});
  cases.push_back({"client auth over an empty CA", config_of(m.cert, m.key, none, true), "client verifier: "});
  cases.push_back({"client auth without a CA", config_of(m.cert, m.key, std::nullopt, true), "client verifier: "});
  cases.push_back({"key not matching the cert", std::move(mismatched), "client auth cert: "});
  cases.push_back({"empty chain file", std::move(empty_chain), "client auth cert: "});
  for (Case& c : cases) {
    auto r = TlsTransport::create(std::move(c.config));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text.rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error().text;
  }

  auto ca_only = TlsTransport::create(config_of(std::nullopt, std::nullopt, m.cert));
  ASSERT_TRUE(ca_only.ok());
  EXPECT_TRUE((*ca_only)->is_client_only());
  EXPECT_FALSE((*ca_only)->verifies_client_certs());
  EXPECT_EQ((*ca_only)->new_address(), "tls://127.0.0.1:0");
  auto l = run((*ca_only)->listen("tls://127.0.0.1:0"));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), CommError::io("TlsTransport is client-only (no cert/key)"));

  auto mutual = TlsTransport::create(config_of(m.cert, m.key, m.cert, true));
  ASSERT_TRUE(mutual.ok());
  EXPECT_TRUE((*mutual)->verifies_client_certs());
  auto plain = TlsTransport::create(config_of(m.cert, m.key, std::nullopt));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->verifies_client_certs());
  EXPECT_FALSE((*plain)->is_client_only());
}

// ---------------------------------------------------------------------------
// Loopback connections.

std::shared_ptr<TlsTransport> transport_of(TlsConfig c) {
  auto t = TlsTransport::create(std::move(c));
  if (!t.ok()) throw std::runtime_error(t.error().text);
  return *t;
}

Task<rt::Executor> executor() { co_return co_await asio::this_coro::executor; }

// Accepts one connection and drives its handshake.
Task<CommResult<std::unique_ptr<Comm>>> accept_one(Listener& l) {
  auto p = co_await l.accept();
  if (!p.ok()) co_return velmor_base::Err(std::move(p).error());
  co_return co_await std::move(*p);
}

struct Dialled {
  CommResult<std::unique_ptr<Comm>> client = velmor_base::Err(CommError::channel_closed());
  CommResult<std::unique_ptr<Comm>> server = velmor_base::Err(CommError::channel_closed());
};

// Runs connect and accept side by side and collects both outcomes.
Task<Dialled> connect_and_accept(TlsTransport& client, Listener& l, std::string address) {
  auto ex = co_await executor();
  Dialled d;
  auto server_done = std::make_shared<bool>(false);
  auto server_result = std::make_shared<CommResult<std::unique_ptr<Comm>>>(velmor_base::Err(CommError::channel_closed()));
  asio::co_spawn(
      ex,
      [](Listener& l, std::shared_ptr<bool> done, std::shared_ptr<CommResult<std::unique_ptr<Comm>>> out) -> Task<void> {
        *out = co_await accept_one(l);
        *done = true;
      }(l, server_done, server_result),
      asio::detached);
  d.client = co_await client.connect(std::move(address));
  for (int i = 0; i < 500 && !*server_done; ++i) co_await rt::sleep_for(std::chrono::milliseconds(2));
  d.server = std::move(*server_result);
  co_return d;
}

TEST(TlsTransport, MessagesBatchAndTransferThroughStreamComm) {
  TempDir dir;
  Material m = make_material(dir, "m");
  auto server = transport_of(config_of(m.cert, m.key, m.cert, true));
  auto client = transport_of(config_of(m.cert, m.key, m.cert));
  run([&]() -> Task<void> {
    auto l = co_await server->listen("tls://127.0.0.1:0");
    CO_ASSERT(l.ok());
    const std::string addr((*l)->address());
    EXPECT_EQ(addr.rfind("tls://127.0.0.1:", 0), 0u);
    EXPECT_NE(addr, "tls://127.0.0.1:0");
    auto d = co_await connect_and_accept(*client, **l, addr);
    CO_ASSERT(d.client.ok() && d.server.ok());
    auto& a = *d.client;
    auto& b = *d.server;
    peer_registered(*b);  // transfers pass only once the accepted peer has registered
    CO_ASSERT((co_await a->send(client_msg(1))).ok());
    auto m1 = co_await b->recv();
    CO_ASSERT(m1.ok());
    EXPECT_EQ(client_of(*m1), "c1");
    CO_ASSERT((co_await b->send_batch(client_batch(10, 50))).ok());
    std::vector<Message> got;
    while (got.size() < 50) {
      auto r = co_await a->recv_batch(100);
      CO_ASSERT(r.ok());
      for (auto& x : *r) got.push_back(std::move(x));
    }
    EXPECT_EQ(client_of(got.front()), "c10");
    EXPECT_EQ(client_of(got.back()), "c59");

    // A data transfer of a few MiB crosses many TLS records.
    std::vector<velmor_core::KeyedValue> keys;
    velmor_core::SerializedValue v;
    v.header = {1, 2, 3};
    Bytes big(3 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    v.buffers.push_back(big);
    keys.emplace_back(TaskKey("x-1"), std::move(v), static_cast<std::int64_t>(big.size()));
    std::vector<std::optional<CompressionEstimates>> est{std::nullopt};
    auto pre = precompress_receive_data(keys, est, 0.0);
    auto t = co_await a->send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("src"), 1, 2, pre);
    CO_ASSERT(t.ok());
    auto msg = co_await b->recv();
    CO_ASSERT(msg.ok());
    const auto& rd = std::get<velmor_core::to_worker::ReceiveData>(std::get<Message::ToWorker>(*msg).msg);
    CO_ASSERT(rd.keys.size() == 1u);
    EXPECT_EQ(std::get<1>(rd.keys[0]).buffers.at(0), big);
    inbound_give_back(big.size());

    // The peer going away ends the other side's reads.
    a->close();
    d.client = velmor_base::Err(CommError::channel_closed());
    auto end = co_await b->recv();
    EXPECT_FALSE(end.ok());
  }());
}

TEST(TlsTransport, VerificationFailures) {
  TempDir dir;
  Material m = make_material(dir, "m");
  Material stranger = make_material(dir, "s");
  Material wrong_name = make_material(dir, "w", {"elsewhere.example", "10.9.9.9"});
  run([&]() -> Task<void> {
    struct Case {
      const char* what;
      TlsConfig server, client;
      std::optional<std::string> override_name;
      bool server_fails;  // the server side sees the failure (else only the client)
      const char* client_text;  // the client's error begins with it
    };
    std::vector<Case> cases;
    // A trusted chain whose names miss the dialled host.
    cases.push_back({"names miss the host", config_of(wrong_name.cert, wrong_name.key, std::nullopt),
                     config_of(std::nullopt, std::nullopt, wrong_name.cert), std::nullopt, false,
                     "TLS handshake: the server's certificate is not trusted: "});
    cases.push_back({"override names another host", config_of(m.cert, m.key, std::nullopt),
                     config_of(std::nullopt, std::nullopt, m.cert), std::string("other.example"), false,
                     "TLS handshake: the server's certificate is not trusted: "});
    // Certificate and key but no CA file: nothing verifies.
    cases.push_back({"no roots on the client", config_of(m.cert, m.key, std::nullopt),
                     config_of(m.cert, m.key, std::nullopt), std::nullopt, false,
                     "TLS handshake: the server's certificate is not trusted: "});
    // The client learns why the server refused it when it connects, not at its first receive.
    cases.push_back({"client without certificate", config_of(m.cert, m.key, m.cert, true),
                     config_of(std::nullopt, std::nullopt, m.cert), std::nullopt, true,
                     "TLS handshake: the server requires a client certificate, and none is configured ("});
    cases.push_back({"client certificate from elsewhere", config_of(m.cert, m.key, m.cert, true),
                     config_of(stranger.cert, stranger.key, m.cert), std::nullopt, true,
                     "TLS handshake: the server does not trust the client certificate (issued by a CA it does not "
                     "know) ("});
    for (Case& c : cases) {
      auto server = transport_of(std::move(c.server));
      c.client.server_name_override = c.override_name;
      auto client = transport_of(std::move(c.client));
      auto l = co_await server->listen("127.0.0.1:0");
      CO_ASSERT(l.ok());
      auto d = co_await connect_and_accept(*client, **l, std::string((*l)->address()));
      EXPECT_FALSE(d.client.ok()) << c.what;
      if (!d.client.ok()) {
        EXPECT_EQ(d.client.error().text.rfind(c.client_text, 0), 0u) << c.what << ": " << d.client.error().text;
      }
      EXPECT_FALSE(d.server.ok()) << c.what;
      if (c.server_fails && !d.server.ok()) {
        EXPECT_EQ(d.server.error().text.rfind("TLS handshake from 127.0.0.1:", 0), 0u) << d.server.error().text;
      }
    }
  }());
}

TEST(TlsTransport, AddressesNamesAndPlaintextPeers) {
  TempDir dir;
  Material m = make_material(dir, "m", {"127.0.0.1", "::1", "localhost"});
  auto server = transport_of(config_of(m.cert, m.key, std::nullopt));
  auto client = transport_of(config_of(std::nullopt, std::nullopt, m.cert));
  run([&]() -> Task<void> {
    // Names are checked before any connection is made.
    for (const char* bad : {"tls://bad name:1", "tls://a..b:1", "tls://-x.example:1"}) {
      auto r = co_await client->connect(bad);
      CO_ASSERT(!r.ok());
      EXPECT_EQ(r.error().text.rfind("invalid server name \"", 0), 0u) << bad << ": " << r.error().text;
    }
    auto no_port = co_await client->connect("tls://127.0.0.1");
    CO_ASSERT(!no_port.ok());
    EXPECT_EQ(no_port.error().text, "missing port number in address \"127.0.0.1\"");

    auto l = co_await server->listen("127.0.0.1:0");
    CO_ASSERT(l.ok());
    const std::string addr((*l)->address());
    const std::string port = addr.substr(addr.rfind(':') + 1);

    // A plaintext peer is refused; the listener goes on.
    TcpTransport tcp;
    auto plain = co_await tcp.connect("127.0.0.1:" + port);
    CO_ASSERT(plain.ok());
    auto ex = co_await executor();
    auto plain_send = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [](Comm& c, std::shared_ptr<bool> done) -> Task<void> {
          (void)co_await c.send(client_msg(1));
          *done = true;
        }(**plain, plain_send),
        asio::detached);
    auto refused = co_await accept_one(**l);
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error().text.rfind("TLS handshake from 127.0.0.1:", 0), 0u) << refused.error().text;

    // IP literal and DNS name of the certificate, both on the same listener.
    for (std::string a : {"tls://127.0.0.1:" + port, "tls://localhost:" + port, "127.0.0.1:" + port}) {
      auto d = co_await connect_and_accept(*client, **l, a);
      EXPECT_TRUE(d.client.ok()) << a << ": " << (d.client.ok() ? "" : d.client.error().text);
      EXPECT_TRUE(d.server.ok()) << a;
    }
    auto l6 = co_await server->listen("tls://[::1]:0");
    if (l6.ok()) {
      const std::string a6((*l6)->address());
      EXPECT_EQ(a6.rfind("tls://[::1]:", 0), 0u);
      auto d = co_await connect_and_accept(*client, **l6, a6);
      EXPECT_TRUE(d.client.ok()) << (d.client.ok() ? "" : d.client.error().text);
    }
  }());
}

TEST(TlsTransport, DialAttemptLimit) {
  TempDir dir;
  Material m = make_material(dir, "m");
  auto client = transport_of(config_of(std::nullopt, std::nullopt, m.cert));
  set_dial_attempt_limit_for_tests(std::chrono::milliseconds(200));
  run([&]() -> Task<void> {
    // A server that takes the TCP connection (in its backlog) and never answers.
    auto ex = co_await executor();
    asio::ip::tcp::acceptor silent(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await client->connect("tls://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error(), CommError::io("TLS handshake: timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }());
  set_dial_attempt_limit_for_tests(std::chrono::seconds(10));
}

// A full pool asks whether a waiting peer has said anything before its handshake task has had a
// turn: the first bytes sitting in the socket must count.
TEST(TlsTransport, AcceptedPeerCountsAsHeardOnceItsBytesArriveBeforeTheHandshakeRuns) {
  TempDir dir;
  Material m = make_material(dir, "m");
  auto server = transport_of(config_of(m.cert, m.key, m.cert, true));
  run([&]() -> Task<void> {
    auto l = co_await server->listen("tls://127.0.0.1:0");
    CO_ASSERT(l.ok());
    const std::string addr((*l)->address());
    const auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    auto ex = co_await executor();
    asio::ip::tcp::socket raw(ex);
    raw.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto a = co_await (*l)->accept_from();
    CO_ASSERT(a.ok() && a->heard);
    EXPECT_FALSE(a->heard());
    const char hello = 0x16;  // a handshake record's first byte
    raw.send(asio::buffer(&hello, 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!a->heard() && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(a->heard());
  }());
}

// A finished handshake waits in the loop's queue before its connection's task takes it on: the
// peer must still count as heard then, or a full pool closes it just as it registers.
TEST(TlsTransport, AcceptedPeerStaysHeardOnceItsHandshakeIsDone) {
  TempDir dir;
  Material m = make_material(dir, "m");
  auto server = transport_of(config_of(m.cert, m.key, m.cert, true));
  auto client = transport_of(config_of(m.cert, m.key, m.cert));
  run([&]() -> Task<void> {
    auto l = co_await server->listen("tls://127.0.0.1:0");
    CO_ASSERT(l.ok());
    auto dialled = std::make_shared<CommResult<std::unique_ptr<Comm>>>(velmor_base::Err(CommError::channel_closed()));
    asio::co_spawn(
        co_await executor(),
        [](std::shared_ptr<TlsTransport> t, std::string address,
           std::shared_ptr<CommResult<std::unique_ptr<Comm>>> out) -> Task<void> {
          *out = co_await t->connect(std::move(address));
        }(client, std::string((*l)->address()), dialled),
        asio::detached);
    auto a = co_await (*l)->accept_from();
    CO_ASSERT(a.ok() && a->heard);
    auto done = co_await std::move(a->pending);
    CO_ASSERT(done.ok());
    EXPECT_TRUE(a->heard());
  }());
}

}  // namespace tls_test
}  // namespace velmor_comm
