// Self-signed certificate material: a fresh P-256 key and a certificate that is its own
// issuer, so clients can trust it directly as their CA file.
#include <arpa/inet.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "comm/tls.hpp"
#include "comm/tls_internal.hpp"

namespace velmor_comm {

namespace tls_detail {

// Since 48 is a multiple of 3, only the last chunk can end in "=" padding, so the lines join into
// one valid base64 body. For 100 bytes the chunks are 48, 48 and 4, giving lines of 64, 64 and 8
// characters. Empty input gives just the two marker lines.
std::string pem_encode(const char* label, std::span<const std::uint8_t> der) {
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // 48 input bytes make one 64-character line.
  unsigned char line[65];
  for (std::size_t off = 0; off < der.size(); off += 48) {
    const std::size_t n = std::min<std::size_t>(48, der.size() - off);
    // The return value leaves out the NUL that is also written, which is why the buffer has a 65th
    // byte and the append uses k.
    const int k = EVP_EncodeBlock(line, der.data() + off, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(k));
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

}  // namespace tls_detail

namespace {

using namespace tls_detail;

constexpr const char* kErrPrefix = "certificate generation: ";
constexpr const char* kCommonName = "velmor self-signed";

CommError gen_error(const std::string& what) { return CommError::io(kErrPrefix + what); }
// Reads and clears the OpenSSL error queue, so call it right after the failing step, before other
// library calls can change the queue.
CommError gen_ssl_error(const char* step) { return gen_error(fmt::format("{}: {}", step, take_openssl_error())); }

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

// One subject alternative name entry: an IP literal as iPAddress, other ASCII text as
// dNSName, verbatim.
CommResult<GENERAL_NAME*> general_name(const std::string& name) {
  unsigned char ip[16];
  int ip_len = 0;
  if (::inet_pton(AF_INET, name.c_str(), ip) == 1)
    ip_len = 4;
  else if (::inet_pton(AF_INET6, name.c_str(), ip) == 1)
    ip_len = 16;
  GENERAL_NAME* gen = GENERAL_NAME_new();
  if (!gen) return velmor_base::Err(gen_ssl_error("subject alternative name"));
  if (ip_len) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    if (!os || !ASN1_OCTET_STRING_set(os, ip, ip_len)) {
      ASN1_OCTET_STRING_free(os);
      GENERAL_NAME_free(gen);
      return velmor_base::Err(gen_ssl_error("subject alternative name"));
    }
    // From here gen owns os and frees it with itself; before this call the two must be released
    // separately, as the failure branch does.
    GENERAL_NAME_set0_value(gen, GEN_IPADD, os);
    return gen;
  }
  // An IA5String holds 7-bit characters only, and ASN1_STRING_set copies bytes without checking
  // them.
  for (unsigned char c : name) {
    if (c >= 0x80) {
      GENERAL_NAME_free(gen);
      return velmor_base::Err(
          gen_error(fmt::format("{} is neither an IP address nor an ASCII DNS name", velmor_base::debug_str(name))));
    }
  }
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!s || !ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(s);
    GENERAL_NAME_free(gen);
    return velmor_base::Err(gen_ssl_error("subject alternative name"));
  }
  GENERAL_NAME_set0_value(gen, GEN_DNS, s);
  return gen;
}

// Wipes a DER buffer OpenSSL allocated for key material.
struct SecureDer {
  unsigned char* p = nullptr;
  int len = 0;
  ~SecureDer() {
    if (p) OPENSSL_clear_free(p, static_cast<std::size_t>(len));
  }
};

}  // namespace

// Names are converted before the key is made, so an unusable name fails without the cost of key
// generation.
CommResult<std::pair<std::string, std::string>> generate_self_signed_pems(const std::vector<std::string>& names) {
  using velmor_base::Err;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> gens(sk_GENERAL_NAME_new_null());
  if (!gens) return Err(gen_ssl_error("subject alternative names"));
  for (const std::string& n : names) {
    auto g = general_name(n);
    if (!g.ok()) return Err(std::move(g).error());
    // A successful push passes the entry to the stack, whose deleter frees it; after a failed push
    // it still belongs to this function.
    if (!sk_GENERAL_NAME_push(gens.get(), *g)) {
      GENERAL_NAME_free(*g);
      return Err(gen_ssl_error("subject alternative names"));
    }
  }

  // The default provider draws from the operating system's random source.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Err(gen_ssl_error("key generation"));

  // An uncompressed P-256 point takes 65 bytes: one format byte and two 32-byte coordinates.
  unsigned char point[133];
  std::size_t point_len = 0;
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len))
    return Err(gen_ssl_error("public key"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  // With the top bit set, DER would need a leading zero byte, making 21 bytes, while RFC 5280
  // allows a serial at most 20. A first byte of 0xC3 becomes 0x43.
  digest[0] &= 0x7f;  // a positive serial

  X509Ptr cert(X509_new());
  if (!cert) return Err(gen_ssl_error("certificate"));
  X509* x = cert.get();
  if (!X509_set_version(x, X509_VERSION_3)) return Err(gen_ssl_error("version"));

  BIGNUM* bn = BN_bin2bn(digest, 20, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  const bool serial_ok = serial && X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  if (!serial_ok) return Err(gen_ssl_error("serial number"));

  // This name is owned by the certificate and edited in place. The issuer is a copy of it, so the
  // CN must be added first for both to match.
  X509_NAME* dn = X509_get_subject_name(x);
  if (!X509_NAME_add_entry_by_txt(dn, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                  0) ||
      !X509_set_issuer_name(x, dn))
    return Err(gen_ssl_error("distinguished name"));

  // RFC 5280 time types: UTCTime for 1950-2049, GeneralizedTime otherwise.
  ASN1_TIME* t = ASN1_TIME_new();
  // One time object serves both dates because the set1 calls copy it.
  const bool times_ok = t && ASN1_TIME_set_string_X509(t, "19750101000000Z") && X509_set1_notBefore(x, t) &&
                        ASN1_TIME_set_string_X509(t, "40960101000000Z") && X509_set1_notAfter(x, t);
  ASN1_TIME_free(t);
  if (!times_ok) return Err(gen_ssl_error("validity"));

  if (!X509_set_pubkey(x, key.get())) return Err(gen_ssl_error("public key"));
  // With no names the extension is left out, as an empty name list is not valid there.
  if (sk_GENERAL_NAME_num(gens.get()) > 0 &&
      !X509_add1_ext_i2d(x, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT))
    return Err(gen_ssl_error("subject alternative names"));
  // The signature covers every field set above, so signing must come last.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return Err(gen_ssl_error("signing"));

  unsigned char* cert_der = nullptr;
  // A null output pointer makes OpenSSL allocate the buffer, which is released once its PEM text
  // exists.
  const int cert_len = i2d_X509(x, &cert_der);
  if (cert_len <= 0) return Err(gen_ssl_error("certificate encoding"));
  std::string cert_pem =
      pem_encode("CERTIFICATE", std::span<const std::uint8_t>(cert_der, static_cast<std::size_t>(cert_len)));
  OPENSSL_free(cert_der);

  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (!p8) return Err(gen_ssl_error("key encoding"));
  // Declared before encoding so that the key bytes are wiped on both the error return and the
  // normal one.
  SecureDer kd;
  kd.len = i2d_PKCS8_PRIV_KEY_INFO(p8, &kd.p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (kd.len <= 0) return Err(gen_ssl_error("key encoding"));
  std::string key_pem = pem_encode("PRIVATE KEY", std::span<const std::uint8_t>(kd.p, static_cast<std::size_t>(kd.len)));
  return std::make_pair(std::move(cert_pem), std::move(key_pem));
}

}  // namespace velmor_comm
