// CRC-32 (ISO-HDLC, the polynomial zlib uses) of a raw frame's payload, at memory speed.
//
// The raw frame carries a checksum that the writer must compute before the payload goes
// out and the reader must check after it arrives, so on a fast link it is the one pass over
// the bytes besides the copy the socket makes. The bytes are folded 64 at a time with
// carry-less multiplication (the reflected-domain constants of the folding method for this
// polynomial), the 128-bit remainder is reduced with Barrett's method, and large buffers are
// cut into pieces folded on the compression pool and joined with zlib's crc32_combine.
// Without the instructions, zlib does the work.
#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "comm/compression.hpp"

namespace velmor_comm {

namespace {

// Pieces of this size fold on separate threads; smaller buffers fold on the caller's.
constexpr std::size_t kParallelPiece = std::size_t{4} << 20;

bool have_clmul() {
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return ok;
}

// One fold of a 128-bit remainder over the next 16 bytes.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_16(__m128i acc, __m128i next, __m128i k) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folds `len` bytes (a multiple of 16, at least 64) into `crc` (the bit-inverted running
// value) and returns the new one.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_clmul(const std::uint8_t* buf, std::size_t len,
                                                                   std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  buf += 64;
  len -= 64;

  while (len >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 32)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 48)));
    buf += 64;
    len -= 64;
  }

  // Four lanes into one.
  x1 = fold_16(x1, x2, k3k4);
  x1 = fold_16(x1, x3, k3k4);
  x1 = fold_16(x1, x4, k3k4);
  while (len >= 16) {
    x1 = fold_16(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), k3k4);
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5k0, 0x00), t);

  // Barrett reduction to 32 bits.
  t = _mm_and_si128(x1, mask32);
  t = _mm_clmulepi64_si128(t, poly, 0x10);
  t = _mm_and_si128(t, mask32);
  t = _mm_clmulepi64_si128(t, poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// The CRC of one piece, continuing from `crc` (zlib's convention: 0 to start).
std::uint32_t crc_piece(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  if (n >= 64 && have_clmul()) {
    const std::size_t folded = n & ~std::size_t{15};
    crc = ~fold_clmul(p, folded, ~crc);
    p += folded;
    n -= folded;
  }
  return static_cast<std::uint32_t>(::crc32_z(crc, p, n));
}

}  // namespace

std::uint32_t crc32_of(ByteView data) {
  const std::size_t n = data.size();
  const std::size_t pieces = n / kParallelPiece;
  if (pieces < 2 || compress_parallelism() <= 1) return crc_piece(0, data.data(), n);
  // Whole pieces on the pool, the short tail joined to the last one.
  std::vector<std::uint32_t> crcs(pieces);
  auto bounds = [&](std::size_t i) {
    const std::size_t from = i * kParallelPiece;
    return std::make_pair(from, i + 1 == pieces ? n : from + kParallelPiece);
  };
  run_compress_jobs(pieces, [&](std::size_t i) {
    auto [from, to] = bounds(i);
    crcs[i] = crc_piece(0, data.data() + from, to - from);
    return true;
  });
  uLong crc = crcs[0];
  for (std::size_t i = 1; i < pieces; ++i) {
    auto [from, to] = bounds(i);
    crc = ::crc32_combine(crc, crcs[i], static_cast<z_off_t>(to - from));
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace velmor_comm
