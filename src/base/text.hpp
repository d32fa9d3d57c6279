// Text helpers: UTF-8 validation, debug forms of values, byte counts, float text,
// one-line escaping of outside text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/result.hpp"

namespace velmor_base {

// ---------------------------------------------------------------------------
// UTF-8.

struct Utf8Error {
  std::size_t valid_up_to = 0;              // bytes before the bad sequence
  std::optional<std::uint8_t> error_len;    // bad sequence length (1-3); nullopt: input ended mid-sequence
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). On
// failure the error is the first bad sequence: its start, and either the length of
// the longest prefix of it that could have begun a valid sequence (at least 1) or
// nullopt when the input ends inside an otherwise valid sequence.
Result<void, Utf8Error> validate_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(const Utf8Error& e);

// Decodes the scalar value starting at s[i]; nullopt when the bytes there do not
// form a valid sequence. `len` receives the sequence length on success.
std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);
void append_utf8(std::string& out, char32_t c);

// `s` with the ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

// ---------------------------------------------------------------------------
// Escaping text from outside to one line.

// Appends `s` with every control character (C0, DEL, C1, U+2028, U+2029) escaped:
// \n, \r, \t, and \u{..} for the others; invalid UTF-8 bytes as \xNN. Everything
// else, backslashes included, is unchanged, so the text stays readable.
void append_escaped_line(std::string& out, std::string_view s);
std::string escape_line(std::string_view s);

// ---------------------------------------------------------------------------
// Bounded texts for log lines.
//
// A log line carries at most about kLogTextMax bytes of any one value's text (a message a
// peer sent, an identity it chose, an error it caused), so that no value makes a line of its
// own size. What is left out is marked " ... (N more bytes)".

inline constexpr std::size_t kLogTextMax = 1024;

// `text` (UTF-8) cut to at most `max` bytes at a character boundary and marked; unchanged when it
// fits. N counts the bytes of `text` left out.
std::string cut_text(std::string text, std::size_t max = kLogTextMax);
// The message of the exception `e` holds: its what() for a std::exception, else
// "unknown exception".
std::string exception_message(std::exception_ptr e);
// escape_line of `s`, stopped before its output passes `max` bytes and marked; N counts the
// bytes of `s` left out. Only the part shown is escaped.
std::string escape_line_cut(std::string_view s, std::size_t max = kLogTextMax);

// ---------------------------------------------------------------------------
// Numbers as text.

// Below 1024 the integer and " B"; else one decimal in the largest fitting unit
// " KiB", " MiB", " GiB" or " TiB" (1536 -> "1.5 KiB").
std::string format_bytes(std::uint64_t n);
// Byte counts in the memory report: below 1024 "N B"; below 1 MiB one decimal and
// " KiB"; below 1 GiB one decimal and " MiB"; else two decimals and " GiB".
std::string human(std::uint64_t n);

// Shortest text that reads back to the same double, never with an exponent, and
// without a fractional part when whole: 30.0 -> "30", 2.5 -> "2.5", 1e21 ->
// "1000000000000000000000", -0.0 -> "-0". NaN -> "NaN", infinities -> "inf"/"-inf".
void append_f64_plain(std::string& out, double v);
std::string f64_plain(double v);

// Debug form of a double: shortest round-trip digits, always with a fraction or
// exponent; exponent form below 1e-4 or from 1e16 on (1.0 -> "1.0", 1e16 ->
// "1e16", 1.5e-7 -> "1.5e-7"). NaN -> "NaN", infinities -> "inf"/"-inf".
void append_f64_debug(std::string& out, double v);

// JSON number form of a finite double: shortest round-trip digits, in fixed
// notation for magnitudes from 1e-7 up to below 1e21 (with ".0" added when whole:
// 1.0 -> "1.0", 1e-4 -> "0.0001"), else with an exponent (1e21 -> "1e+21",
// 1.5e-8 -> "1.5e-8"). Callers write null for non-finite values.
void append_f64_json(std::string& out, double v);

// ---------------------------------------------------------------------------
// Debug forms.
//
// Texts: quoted with escapes (\" \\ \n \r \t \0, other control characters as
// \u{..}, invalid bytes as \xNN): "a\"b\n". Optionals: Some(..) / None. Sequences: [1, 2]. Sets: {"a", "b"}.
// Maps: {"k": 1}. Pairs and tuples: (a, b), a single element as (a,). Records:
// Name { field: value, .. } through DebugStruct, Name(a, b) through DebugTuple.
// A record type joins in by declaring, next to it (same namespace),
//   void debug_append(std::string& out, const Record& r);
// Outside velmor_base, call velmor_base::debug_string / velmor_base::debug_append,
// or put `using velmor_base::debug_append;` in scope: argument-dependent lookup does
// not look in velmor_base for std types such as std::optional<Record>.

void append_debug_str(std::string& out, std::string_view s);
std::string debug_str(std::string_view s);
// A byte string as the list of its byte values: "\x01\xff" -> "[1, 255]".
void append_debug_byte_list(std::string& out, std::string_view bytes);

inline void debug_append(std::string& out, std::string_view s) { append_debug_str(out, s); }
inline void debug_append(std::string& out, const std::string& s) { append_debug_str(out, s); }
inline void debug_append(std::string& out, const char* s) { append_debug_str(out, s); }
inline void debug_append(std::string& out, bool b) { out += b ? "true" : "false"; }
void debug_append(std::string& out, double v);
inline void debug_append(std::string& out, float v) { debug_append(out, static_cast<double>(v)); }
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void debug_append(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    append_i64(out, static_cast<std::int64_t>(v));
  else
    append_u64(out, static_cast<std::uint64_t>(v));
}

namespace debug_detail {
template <typename T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;
template <typename T>
concept SetLike = requires { typename T::key_type; } && !MapLike<T> && std::ranges::range<T>;
template <typename T>
concept ListLike = std::ranges::range<T> && !MapLike<T> && !SetLike<T> &&
                   !std::is_convertible_v<const T&, std::string_view>;
}  // namespace debug_detail

template <typename T>
void debug_append(std::string& out, const std::optional<T>& v);
template <typename A, typename B>
void debug_append(std::string& out, const std::pair<A, B>& v);
template <typename... Ts>
void debug_append(std::string& out, const std::tuple<Ts...>& v);
template <debug_detail::MapLike M>
void debug_append(std::string& out, const M& m);
template <debug_detail::SetLike S>
void debug_append(std::string& out, const S& s);
template <debug_detail::ListLike L>
void debug_append(std::string& out, const L& l);

template <typename T>
void debug_append(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_append(out, *v);
  out += ')';
}

template <typename A, typename B>
void debug_append(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  debug_append(out, v.first);
  out += ", ";
  debug_append(out, v.second);
  out += ')';
}

template <typename... Ts>
void debug_append(std::string& out, const std::tuple<Ts...>& v) {
  out += '(';
  std::size_t i = 0;
  std::apply(
      [&](const auto&... e) {
        ((out += (i++ ? ", " : ""), debug_append(out, e)), ...);
      },
      v);
  if (sizeof...(Ts) == 1) out += ',';
  out += ')';
}

template <debug_detail::MapLike M>
void debug_append(std::string& out, const M& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, k);
    out += ": ";
    debug_append(out, v);
  }
  out += '}';
}

template <debug_detail::SetLike S>
void debug_append(std::string& out, const S& s) {
  out += '{';
  bool first = true;
  for (const auto& e : s) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, e);
  }
  out += '}';
}

template <debug_detail::ListLike L>
void debug_append(std::string& out, const L& l) {
  out += '[';
  bool first = true;
  for (const auto& e : l) {
    if (!first) out += ", ";
    first = false;
    debug_append(out, e);
  }
  out += ']';
}

// The debug form of any value with a debug_append overload.
template <typename T>
std::string debug_string(const T& v) {
  std::string out;
  debug_append(out, v);
  return out;
}

// The debug form of `v` cut for a log line (see cut_text). The whole form is built first.
template <typename T>
std::string debug_string_cut(const T& v, std::size_t max = kLogTextMax) {
  return cut_text(debug_string(v), max);
}

// Name { a: 1, b: "x" }; with no fields just Name.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <typename T>
  DebugStruct& field(std::string_view name, const T& v) {
    begin_field(name);
    debug_append(out_, v);
    return *this;
  }
  // A field whose value text is already formatted (written as is).
  DebugStruct& field_text(std::string_view name, std::string_view text) {
    begin_field(name);
    out_ += text;
    return *this;
  }
  void finish() {
    if (any_) out_ += " }";
  }

 private:
  void begin_field(std::string_view name) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  bool any_ = false;
};

// Name(a, b); with no elements just Name.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <typename T>
  DebugTuple& item(const T& v) {
    begin_item();
    debug_append(out_, v);
    return *this;
  }
  DebugTuple& item_text(std::string_view text) {
    begin_item();
    out_ += text;
    return *this;
  }
  void finish() {
    if (any_) out_ += ')';
  }

 private:
  void begin_item() {
    out_ += any_ ? ", " : "(";
    any_ = true;
  }
  std::string& out_;
  bool any_ = false;
};

}  // namespace velmor_base
