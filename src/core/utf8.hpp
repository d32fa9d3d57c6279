// UTF-8 validation that reports where and how a text goes wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmor_core {

struct Utf8Check {
  bool ok = true;
  std::size_t valid_up_to = 0;  // byte index of the first bad sequence
  std::size_t error_len = 0;    // bytes of the bad sequence; 0 when the text ends inside it
};

// Finds the first bad sequence; the length reported for it is the maximal prefix of a
// well-formed sequence that the bytes start (1 to 3), or 0 when the input ends first.
inline Utf8Check check_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    auto fail = [&](std::size_t len) { return Utf8Check{false, i, len}; };
    auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return fail(0);
      if (!cont(1)) return fail(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return fail(0);
      std::uint8_t c = s[i + 1];
      bool second_ok = (b == 0xE0)   ? (c >= 0xA0 && c <= 0xBF)
                       : (b == 0xED) ? (c >= 0x80 && c <= 0x9F)
                                     : (c >= 0x80 && c <= 0xBF);
      if (!second_ok) return fail(1);
      if (i + 2 >= n) return fail(0);
      if (!cont(2)) return fail(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return fail(0);
      std::uint8_t c = s[i + 1];
      bool second_ok = (b == 0xF0)   ? (c >= 0x90 && c <= 0xBF)
                       : (b == 0xF4) ? (c >= 0x80 && c <= 0x8F)
                                     : (c >= 0x80 && c <= 0xBF);
      if (!second_ok) return fail(1);
      if (i + 2 >= n) return fail(0);
      if (!cont(2)) return fail(2);
      if (i + 3 >= n) return fail(0);
      if (!cont(3)) return fail(3);
      i += 4;
    } else {
      return fail(1);
    }
  }
  return Utf8Check{true, n, 0};
}

inline Utf8Check check_utf8(std::string_view s) {
  return check_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace velmor_core
