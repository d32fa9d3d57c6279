// Text from outside (peer texts, setting values, log filters): the UTF-8 validator against
// a plain reference, the one-line escaping, and the setting and filter parsers against
// their documented grammars.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "fuzz_util.hpp"

using namespace velmor_base;
using velmor_fuzz::Bytes;

namespace {

// The defaults describe valid text. When ok is false, valid_up_to is the offset at which the bad
// sequence starts, and an empty error_len means the input ended before that sequence could be
// judged wrong.
struct RefUtf8 {
  bool ok = true;
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
};

bool cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Strict UTF-8, one sequence at a time; on error, the length of the longest prefix of the
// bad sequence that could have begun a valid one, or none when the input ends inside it.
RefUtf8 ref_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width 0 marks a byte that can't start a sequence: a stray continuation byte, C0 or C1 (which
    // could only start an overlong form), or F5 and above (past U+10FFFF).
    const std::size_t w = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (w == 0) return {false, i, 1};
    // Only the second byte ever has a narrower range. The limits after E0 and F0 shut out overlong
    // forms, the one after ED shuts out surrogates, and the one after F4 shuts out values above
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return {false, i, std::nullopt};
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return {false, i, 1};
    // The k bytes before a bad one were an acceptable start, so k is the error length: F0 9F 98 41
    // fails at k = 3 and gives 3. E4 B8 at the end of the input gives none instead.
    for (std::size_t k = 2; k < w; ++k) {
      if (i + k >= n) return {false, i, std::nullopt};
      if (!cont(static_cast<unsigned char>(s[i + k]))) return {false, i, static_cast<std::uint8_t>(k)};
    }
    i += w;
  }
  return {};
}

// Empty text is refused, which is what makes a lone sign or an exponent without digits fail in the
// callers.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Optional sign, digits with an optional fraction (not both sides empty), optional exponent.
bool decimal_grammar(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." does not.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(s.substr(i))) return false;
    i = s.size();
  }
  return i == s.size();
}

void check_utf8(std::string_view s) {
  const auto got = validate_utf8(s);
  const RefUtf8 want = ref_utf8(s);
  VELMOR_FUZZ_CHECK(got.ok() == want.ok);
  VELMOR_FUZZ_CHECK(is_valid_utf8(s) == want.ok);
  if (!want.ok) {
    VELMOR_FUZZ_CHECK(got.error().valid_up_to == want.valid_up_to);
    VELMOR_FUZZ_CHECK(got.error().error_len == want.error_len);
    VELMOR_FUZZ_CHECK(!utf8_error_text(got.error()).empty());
    return;
  }
  // Decoding scalar by scalar and writing each back gives the text again.
  std::string again;
  // decode_utf8_at sets len, which is also the loop's step, so it is checked before the step: a
  // zero would keep the loop in place.
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    const auto c = decode_utf8_at(s, i, len);
    VELMOR_FUZZ_CHECK(c.has_value() && len >= 1 && len <= 4);
    append_utf8(again, *c);
  }
  VELMOR_FUZZ_CHECK(again == s);
}

// Takes any bytes, valid UTF-8 or not; both escaped forms must come out as valid UTF-8 either way.
void check_escaping(std::string_view s) {
  const std::string line = escape_line(s);
  // Has to come before the loop, which dereferences each decoded scalar without testing it.
  VELMOR_FUZZ_CHECK(is_valid_utf8(line));
  for (std::size_t i = 0, len = 0; i < line.size(); i += len) {
    const char32_t c = *decode_utf8_at(line, i, len);
    VELMOR_FUZZ_CHECK(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && c != 0x2028 && c != 0x2029);
  }
  const std::string quoted = debug_str(s);
  VELMOR_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  VELMOR_FUZZ_CHECK(is_valid_utf8(quoted));
}

void check_settings(std::string_view s) {
  namespace st = velmor_base::settings;
  const std::string_view t = st::trim(s);
  // The trimmed text must be a view into s itself, even when nothing is left of it.
  VELMOR_FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  VELMOR_FUZZ_CHECK(st::trim(t) == t);

  // std::from_chars takes no leading plus, so it is cut off here. Only one is cut: "++7" leaves
  // "+7", which all_digits refuses.
  const std::string_view unsigned_digits = s.starts_with('+') ? s.substr(1) : s;
  std::optional<std::uint64_t> want_u;
  if (all_digits(unsigned_digits)) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(unsigned_digits.data(), unsigned_digits.data() + unsigned_digits.size(), v);
    // Digits too large for the type leave the expected value empty: 18446744073709551616 must be
    // refused, one less accepted.
    if (ec == std::errc() && end == unsigned_digits.data() + unsigned_digits.size()) want_u = v;
  }
  VELMOR_FUZZ_CHECK(st::parse_u64(s) == want_u);

  std::optional<std::int64_t> want_i;
  const std::string_view signed_digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  if (all_digits(signed_digits)) {
    std::int64_t v = 0;
    // A negative number is read with its sign, because the magnitude of -9223372036854775808 alone
    // would not fit in int64.
    const char* from = s.starts_with('-') ? s.data() : signed_digits.data();
    auto [end, ec] = std::from_chars(from, s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) want_i = v;
  }
  VELMOR_FUZZ_CHECK(st::parse_i64(s) == want_i);

  const auto f = st::parse_f64(s);
  // The grammar is tested first because strtod by itself also takes leading spaces, hex, "inf" and
  // "nan".
  if (decimal_grammar(s)) {
    const double want = std::strtod(std::string(s).c_str(), nullptr);
    // Text can fit the grammar and still overflow, as "1e999" does; the parser must then give no
    // value.
    if (std::isfinite(want)) {
      VELMOR_FUZZ_CHECK(f.has_value() && (*f == want || (std::isnan(*f) && std::isnan(want))));
      // Needed besides the equality above, since -0.0 == 0.0.
      VELMOR_FUZZ_CHECK(std::signbit(*f) == std::signbit(want));
    } else {
      VELMOR_FUZZ_CHECK(!f.has_value());
    }
  } else {
    VELMOR_FUZZ_CHECK(!f.has_value());
  }
  (void)st::parse_f64(s, st::FloatWords::Accept);

  if (auto d = st::parse_duration(s)) VELMOR_FUZZ_CHECK(d->nanos < 1'000'000'000u);
  if (auto d = st::parse_latency_ms(s)) VELMOR_FUZZ_CHECK(d->nanos < 1'000'000'000u);
  for (auto w : st::split_words(s)) VELMOR_FUZZ_CHECK(!w.empty() && w.find(',') == std::string_view::npos);

  const auto filter = log::Filter::parse(s);
  // Directives must come ordered by target length, longest first; equal lengths may stand in any
  // order.
  for (std::size_t i = 1; i < filter.directives.size(); ++i)
    VELMOR_FUZZ_CHECK(filter.directives[i - 1].target.size() >= filter.directives[i].target.size());
  for (const auto& d : filter.directives) VELMOR_FUZZ_CHECK(!d.target.empty());
  (void)filter.enabled(log::Level::Info, t);
}

std::vector<Bytes> seeds() {
  std::vector<std::string> texts = {"", "64k", "+7", "-9223372036854775808", "18446744073709551615", "250ms",
                                    " 10 s ", "1.5e-7", "inf", "info,velmor_comm=debug, velmor_core::order = trace",
                                    "lz4, zstd  raw"};
  std::string mixed;
  // Covers sequences of one to four bytes, along with control and line-separator characters that
  // escape_line must not let through.
  for (char32_t c : {U'a', U'\u00e9', U'\u0085', U'\u2028', U'\u4e2d', U'\U0001F600', U'\n', U'\x7f'}) append_utf8(mixed, c);
  texts.push_back(mixed);
  texts.push_back(escape_line(mixed));
  texts.push_back(debug_str(mixed + "\"\\"));
  texts.push_back(mixed.substr(0, mixed.size() - 1));  // ends inside a sequence
  // Edge values for number text: negative zero, the smallest subnormal and the largest finite
  // double among them.
  for (double v : {0.1, 1e21, -0.0, 5e-324, 1.7976931348623157e308}) {
    std::string s;
    append_f64_json(s, v);
    texts.push_back(s);
    texts.push_back(f64_plain(v));
  }
  texts.push_back(format_bytes(1536));
  std::vector<Bytes> out;
  // Each text is a seed as it stands, since the target reads its whole input as text with no
  // control bytes in front.
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  check_utf8(s);
  check_escaping(s);
  check_settings(s);
  return 0;
}
