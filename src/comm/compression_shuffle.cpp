// Byte shuffle filter. Item sizes 4 and 8 move 16 items per step with SSE2: each
// round of byte unpacks riffles two registers, which rotates the bits of a byte's
// index within the pair; a fixed sequence of such rounds (then 32/64-bit unpacks)
// transposes a 16-item block into its byte planes. The scalar loops are the reference.
#include <emmintrin.h>

#include <cstring>

#include "comm/compression.hpp"

namespace velmor_comm {

namespace {

inline __m128i lo8(__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); }
inline __m128i hi8(__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); }

// 16 items of 4 bytes at `src` -> 16 bytes into each of 4 planes (stride k).
inline void shuffle4_block(const std::uint8_t* src, std::uint8_t* dst, std::size_t k) {
  __m128i s[4], t[4];
  for (int i = 0; i < 4; ++i) s[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
  for (int r = 0; r < 3; ++r) {
    for (int p = 0; p < 2; ++p) {
      t[2 * p] = lo8(s[2 * p], s[2 * p + 1]);
      t[2 * p + 1] = hi8(s[2 * p], s[2 * p + 1]);
    }
    for (int i = 0; i < 4; ++i) s[i] = t[i];
  }
  for (int j1 = 0; j1 < 2; ++j1) {
    __m128i p = s[j1], q = s[2 + j1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j1) * k), _mm_unpacklo_epi64(p, q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j1 + 1) * k), _mm_unpackhi_epi64(p, q));
  }
}

// 16 items of 8 bytes -> 16 bytes into each of 8 planes.
inline void shuffle8_block(const std::uint8_t* src, std::uint8_t* dst, std::size_t k) {
  __m128i s[8], t[8];
  for (int i = 0; i < 8; ++i) s[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
  for (int r = 0; r < 2; ++r) {
    for (int p = 0; p < 4; ++p) {
      t[2 * p] = lo8(s[2 * p], s[2 * p + 1]);
      t[2 * p + 1] = hi8(s[2 * p], s[2 * p + 1]);
    }
    for (int i = 0; i < 8; ++i) s[i] = t[i];
  }
  // s is now indexed (i3 i2 j2); pair registers differing in i2.
  for (int i3 = 0; i3 < 2; ++i3) {
    for (int j2 = 0; j2 < 2; ++j2) {
      __m128i p = s[4 * i3 + j2], q = s[4 * i3 + 2 + j2];
      t[4 * i3 + 2 * j2] = _mm_unpacklo_epi32(p, q);
      t[4 * i3 + 2 * j2 + 1] = _mm_unpackhi_epi32(p, q);
    }
  }
  // t is indexed (i3 j2 j1); pair registers differing in i3.
  for (int j2 = 0; j2 < 2; ++j2) {
    for (int j1 = 0; j1 < 2; ++j1) {
      __m128i p = t[2 * j2 + j1], q = t[4 + 2 * j2 + j1];
      int plane = 4 * j2 + 2 * j1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + plane * k), _mm_unpacklo_epi64(p, q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (plane + 1) * k), _mm_unpackhi_epi64(p, q));
    }
  }
}

// 16 bytes from each of 4 planes -> 16 items of 4 bytes.
inline void unshuffle4_block(const std::uint8_t* src, std::size_t k, std::uint8_t* dst) {
  __m128i x[4], y[4];
  for (int j = 0; j < 4; ++j) x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j * k));
  for (int j0 = 0; j0 < 2; ++j0) {
    y[j0] = lo8(x[j0], x[2 + j0]);
    y[2 + j0] = hi8(x[j0], x[2 + j0]);
  }
  for (int i3 = 0; i3 < 2; ++i3) {
    __m128i p = y[2 * i3], q = y[2 * i3 + 1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * i3) * 16), lo8(p, q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * i3 + 1) * 16), hi8(p, q));
  }
}

// 16 bytes from each of 8 planes -> 16 items of 8 bytes.
inline void unshuffle8_block(const std::uint8_t* src, std::size_t k, std::uint8_t* dst) {
  __m128i x[8], y[8], z[8];
  for (int j = 0; j < 8; ++j) x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j * k));
  for (int j1 = 0; j1 < 2; ++j1) {
    for (int j0 = 0; j0 < 2; ++j0) {
      __m128i p = x[2 * j1 + j0], q = x[4 + 2 * j1 + j0];
      y[2 * j1 + j0] = lo8(p, q);
      y[4 + 2 * j1 + j0] = hi8(p, q);
    }
  }
  for (int i3 = 0; i3 < 2; ++i3) {
    for (int j0 = 0; j0 < 2; ++j0) {
      __m128i p = y[4 * i3 + j0], q = y[4 * i3 + 2 + j0];
      z[4 * i3 + j0] = lo8(p, q);
      z[4 * i3 + 2 + j0] = hi8(p, q);
    }
  }
  for (int i3 = 0; i3 < 2; ++i3) {
    for (int i2 = 0; i2 < 2; ++i2) {
      __m128i p = z[4 * i3 + 2 * i2], q = z[4 * i3 + 2 * i2 + 1];
      int item_pair = 4 * i3 + 2 * i2;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + item_pair * 16), lo8(p, q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (item_pair + 1) * 16), hi8(p, q));
    }
  }
}

// Copies the bytes after the last whole item unchanged.
void copy_tail(ByteView in, std::uint8_t* out, std::size_t whole) {
  if (in.size() > whole) std::memcpy(out + whole, in.data() + whole, in.size() - whole);
}

// Scalar tail: items [from, k) of a buffer of k items.
void shuffle_items(const std::uint8_t* in, std::uint8_t* out, std::size_t s, std::size_t k, std::size_t from) {
  for (std::size_t i = from; i < k; ++i)
    for (std::size_t j = 0; j < s; ++j) out[j * k + i] = in[i * s + j];
}
void unshuffle_items(const std::uint8_t* in, std::uint8_t* out, std::size_t s, std::size_t k, std::size_t from) {
  for (std::size_t i = from; i < k; ++i)
    for (std::size_t j = 0; j < s; ++j) out[i * s + j] = in[j * k + i];
}

}  // namespace

void shuffle_scalar(ByteView in, std::uint8_t* out, std::size_t s) {
  const std::size_t k = in.size() / s;
  shuffle_items(in.data(), out, s, k, 0);
  copy_tail(in, out, k * s);
}

void unshuffle_scalar(ByteView in, std::uint8_t* out, std::size_t s) {
  const std::size_t k = in.size() / s;
  unshuffle_items(in.data(), out, s, k, 0);
  copy_tail(in, out, k * s);
}

void shuffle_into(ByteView in, std::uint8_t* out, std::size_t s) {
  if (s <= 1 || in.size() < s) {
    if (!in.empty()) std::memcpy(out, in.data(), in.size());
    return;
  }
  if (s != 4 && s != 8) return shuffle_scalar(in, out, s);
  const std::size_t k = in.size() / s;
  const std::size_t blocks = k / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (s == 4)
      shuffle4_block(in.data() + b * 64, out + b * 16, k);
    else
      shuffle8_block(in.data() + b * 128, out + b * 16, k);
  }
  shuffle_items(in.data(), out, s, k, blocks * 16);
  copy_tail(in, out, k * s);
}

void unshuffle_into(ByteView in, std::uint8_t* out, std::size_t s) {
  if (s <= 1 || in.size() < s) {
    if (!in.empty()) std::memcpy(out, in.data(), in.size());
    return;
  }
  if (s != 4 && s != 8) return unshuffle_scalar(in, out, s);
  const std::size_t k = in.size() / s;
  const std::size_t blocks = k / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (s == 4)
      unshuffle4_block(in.data() + b * 16, k, out + b * 64);
    else
      unshuffle8_block(in.data() + b * 16, k, out + b * 128);
  }
  unshuffle_items(in.data(), out, s, k, blocks * 16);
  copy_tail(in, out, k * s);
}

Bytes shuffle(ByteView bytes, std::size_t itemsize) {
  Bytes out(bytes.size());
  shuffle_into(bytes, out.data(), itemsize);
  return out;
}

Bytes unshuffle(ByteView bytes, std::size_t itemsize) {
  Bytes out(bytes.size());
  unshuffle_into(bytes, out.data(), itemsize);
  return out;
}

}  // namespace velmor_comm
