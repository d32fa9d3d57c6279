/*
 * Checks and decodes UTF-8, and turns text and numbers into strings fit for a single log line. One
 * sequence checker lies under both validation and decoding, so the two agree on what is valid. A
 * walker built on the decoder drives the one-line and the quoted escapes, which differ in the
 * callback they give it. The appending functions write at the end of a string the caller owns, and
 * no state is kept between calls.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmor_base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Width and the allowed range of the second byte for a lead byte; width 0 means
// the byte cannot start a sequence.
struct Lead {
  std::uint8_t width;
  std::uint8_t lo;
  std::uint8_t hi;
};

// The narrowed second-byte ranges make the check strict. 0xC0 and 0xC1 get width 0 because they
// could only start overlong forms, and the limits for 0xE0 and 0xF0 shut out longer overlong
// forms. The 0xED test has to come before the 0xE1 to 0xEF range, which would let surrogates
// through.
Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

enum class SeqStatus { Ok, Bad, Incomplete };

// Checks the sequence starting at s[i] (a non-ASCII byte). On Ok, `len` is its
// width; on Bad, the length of the bad prefix; on Incomplete, unspecified.
SeqStatus check_seq(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const Lead l = lead_of(b0);
  if (l.width == 0) {
    len = 1;
    return SeqStatus::Bad;
  }
  // Incomplete means that the bytes present all fit so far: E2 82 at the end of the input is
  // Incomplete, while E2 41 is Bad.
  if (i + 1 >= s.size()) return SeqStatus::Incomplete;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  // Only the lead counts as the bad prefix here, since the second byte may start a sequence of its
  // own. E2 41 gives length 1, while E2 82 41 fails in the loop below at k = 2 and gives 2.
  if (b1 < l.lo || b1 > l.hi) {
    len = 1;
    return SeqStatus::Bad;
  }
  for (std::size_t k = 2; k < l.width; ++k) {
    if (i + k >= s.size()) return SeqStatus::Incomplete;
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      len = k;
      return SeqStatus::Bad;
    }
  }
  len = l.width;
  return SeqStatus::Ok;
}

void append_hex_escape_u(std::string& out, char32_t c) {
  out += "\\u{";
  // Eight hex digits are the most a 32-bit value can need, so the conversion cannot run out of
  // room and its error code can be ignored.
  char buf[8];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  (void)ec;
  out.append(buf, p);
  out += '}';
}

void append_hex_escape_x(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// U+2028 and U+2029 lie outside these ranges, which is why the escaping callbacks test for them
// separately.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Shared walker for the two escaping forms.
template <typename OnChar>
void walk_escaping(std::string& out, std::string_view s, OnChar on_char) {
  // The callback gets the scalar value together with its source bytes, so it can copy a character
  // through without encoding it again.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      on_char(static_cast<char32_t>(b), s.substr(i, 1));
      ++i;
      continue;
    }
    std::size_t len = 0;
    auto c = decode_utf8_at(s, i, len);
    // A failed sequence costs one byte, and decoding starts afresh at the next: E2 82 41 comes out
    // as \xe2\x82A.
    if (!c) {
      append_hex_escape_x(out, b);
      ++i;
      continue;
    }
    on_char(*c, s.substr(i, len));
    i += len;
  }
}

void append_chars(std::string& out, const char* first, const char* last) { out.append(first, last); }

}  // namespace

// ---------------------------------------------------------------------------

Result<void, Utf8Error> validate_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // Copied rather than read through a cast pointer, because s.data() + i need not be aligned
      // for a 64-bit read.
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On a
      // hit, i stays at the start of the block and the single steps below walk up to the non-ASCII
      // byte.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    switch (check_seq(s, i, len)) {
      case SeqStatus::Ok:
        i += len;
        break;
      case SeqStatus::Bad:
        // i has only moved past whole valid sequences, so it is also the count of valid bytes. len
        // is 1 to 3 here and fits the narrow type.
        return Err(Utf8Error{i, static_cast<std::uint8_t>(len)});
      case SeqStatus::Incomplete:
        return Err(Utf8Error{i, std::nullopt});
    }
  }
  return Ok();
}

bool is_valid_utf8(std::string_view s) { return validate_utf8(s).ok(); }

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len,
                       e.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  if (i >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return static_cast<char32_t>(b0);
  }
  std::size_t w = 0;
  if (check_seq(s, i, w) != SeqStatus::Ok) return std::nullopt;
  // The mask strips the length bits from the lead; for w = 3 it is 0x0F. E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  char32_t c = b0 & (0xFF >> (w + 1));
  for (std::size_t k = 1; k < w; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = w;
  return c;
}

// c must be a Unicode scalar value, which is not checked here: a surrogate would be encoded into
// bytes that validate_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---------------------------------------------------------------------------

void append_escaped_line(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  walk_escaping(out, s, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    if (is_control(c) || c == 0x2028 || c == 0x2029) {
      append_hex_escape_u(out, c);
      return;
    }
    out += bytes;
  });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string escape_line(std::string_view s) {
  std::string out;
  append_escaped_line(out, s);
  return out;
}

namespace {
void append_cut_marker(std::string& out, std::size_t left_out) {
  out += " ... (";
  append_u64(out, left_out);
  out += " more bytes)";
}
}  // namespace

std::string cut_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[keep] is the first byte to be dropped. While it is a continuation byte the cut would
  // split a character, so it moves back to the lead. The three bytes 61 C3 A9 cut at 2 keep only
  // 61 and report 2 bytes left out. The marker comes on top of max.
  std::size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const std::size_t left_out = text.size() - keep;
  text.resize(keep);
  append_cut_marker(text, left_out);
  return text;
}

std::string escape_line_cut(std::string_view s, std::size_t max) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    // Steps exactly as the walker does, by a whole character or by one undecodable byte, so
    // escaping piece by piece gives the same text as escaping all of s.
    const std::size_t step = decode_utf8_at(s, i, len) ? len : 1;
    const std::size_t before = out.size();
    append_escaped_line(out, s.substr(i, step));
    // A piece that crosses max is taken back whole, so the output never ends in half an escape.
    // With max 3, the text a, b, newline keeps "ab" and reports 1 byte left out.
    if (out.size() > max) {
      out.resize(before);
      break;
    }
    i += step;
  }
  if (i < s.size()) append_cut_marker(out, s.size() - i);
  return out;
}

void append_debug_str(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  walk_escaping(out, s, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '"': out += "\\\""; return;
      // The one-line form leaves backslashes alone. Here they are doubled, so that one in the text
      // cannot be taken for the start of an escape.
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case 0: out += "\\0"; return;
      default: break;
    }
    if (is_control(c) || c == 0x2028 || c == 0x2029) {
      append_hex_escape_u(out, c);
      return;
    }
    out += bytes;
  });
  out += '"';
}

std::string exception_message(std::exception_ptr e) {
  try {
    // Rethrowing is how the held exception is reached. e must not be null, as rethrowing a null
    // pointer is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_str(out, s);
  return out;
}

void append_debug_byte_list(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // char may be signed, and without the cast 0xFF would become a huge 64-bit number instead of
    // 255.
    append_u64(out, static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

// ---------------------------------------------------------------------------

void append_u64(std::string& out, std::uint64_t v) {
  // The largest value has 20 digits, so the conversion always fits.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  append_chars(out, buf, p);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  append_chars(out, buf, p);
}

std::string format_bytes(std::uint64_t n) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  constexpr std::uint64_t kTiB = kGiB * 1024;
  // The unit is chosen from the integer before rounding, so 1048575 prints as "1024.0 KiB" and not
  // as "1.0 MiB".
  const double d = static_cast<double>(n);
  if (n >= kTiB) return fmt::format("{:.1f} TiB", d / static_cast<double>(kTiB));
  if (n >= kGiB) return fmt::format("{:.1f} GiB", d / static_cast<double>(kGiB));
  if (n >= kMiB) return fmt::format("{:.1f} MiB", d / static_cast<double>(kMiB));
  if (n >= kKiB) return fmt::format("{:.1f} KiB", d / static_cast<double>(kKiB));
  return fmt::format("{} B", n);
}

std::string human(std::uint64_t n) {
  const double d = static_cast<double>(n);
  // GiB is the largest unit here, so 2 TiB prints as "2048.00 GiB".
  if (n >= 1'073'741'824u) return fmt::format("{:.2f} GiB", d / 1'073'741'824.0);
  if (n >= 1'048'576u) return fmt::format("{:.1f} MiB", d / 1'048'576.0);
  if (n >= 1024u) return fmt::format("{:.1f} KiB", d / 1024.0);
  return fmt::format("{} B", n);
}

namespace {
// Returns true when it has written the text, and the caller must then add nothing. The sign of a
// NaN is dropped.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}
}  // namespace

void append_f64_plain(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // Fixed notation is longest for tiny values, not huge ones: 5e-324 takes 326 characters, plus a
  // sign when negative.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  append_chars(out, buf, p);
}

std::string f64_plain(double v) {
  std::string out;
  append_f64_plain(out, v);
  return out;
}

namespace {
// Shortest round-trip text in fixed notation when `fixed`, else as mantissa,
// "e", the exponent's sign (when `plus_sign` or negative) and its digits without
// leading zeros. A fixed text without a point gets ".0".
void append_f64_styled(std::string& out, double v, bool fixed, bool plus_sign) {
  char buf[400];  // fixed notation of the largest double has 309 digits
  if (fixed) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    (void)ec;
    const std::string_view t(buf, static_cast<std::size_t>(p - buf));
    out += t;
    if (t.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  const std::string_view t(buf, static_cast<std::size_t>(p - buf));
  // Relies on v being finite, since the text of an infinity has no 'e' to split at. 1.5e-07 splits
  // into "1.5e" and "-07", and the steps below reduce the latter to "-7".
  const std::size_t e = t.find('e');
  out += t.substr(0, e + 1);
  std::string_view ex = t.substr(e + 1);
  if (!ex.empty() && ex.front() == '-') {
    out += '-';
    ex.remove_prefix(1);
  } else if (!ex.empty() && ex.front() == '+') {
    if (plus_sign) out += '+';
    ex.remove_prefix(1);
  }
  while (ex.size() > 1 && ex.front() == '0') ex.remove_prefix(1);
  out += ex;
}
}  // namespace

void append_f64_debug(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  const double a = std::fabs(v);
  // Zero needs its own test because it lies below 1e-4 and would otherwise print as "0e0".
  // Negative zero passes it too and prints as "-0.0".
  append_f64_styled(out, v, a == 0.0 || (a >= 1e-4 && a < 1e16), false);
}

void debug_append(std::string& out, double v) { append_f64_debug(out, v); }

void append_f64_json(std::string& out, double v) {
  const double a = std::fabs(v);
  // The fixed range is wider than in the debug form: 1e16 is written out in full with ".0" here,
  // where append_f64_debug gives "1e16".
  append_f64_styled(out, v, a == 0.0 || (a >= 1e-7 && a < 1e21), true);
}

}  // namespace velmor_base
