// OpenSSL helpers shared by the TLS and WebSocket sources. Includes OpenSSL headers:
// include it only from those sources.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velmor_comm::tls_detail {

// The text of the oldest queued OpenSSL error (or `fallback` when none is queued);
// clears the queue.
inline std::string take_openssl_error(const char* fallback = "unknown TLS library error") {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e == 0) {
    out = fallback;
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline X509Ptr parse_der_cert(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {  // trailing bytes
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

// RFC 7468 text: base64 in 64-character lines, LF line ends.
std::string pem_encode(const char* label, std::span<const std::uint8_t> der);

}  // namespace velmor_comm::tls_detail
