/*
 * Turns environment variables into typed settings and reports on standard error the ones that
 * cannot be used. A typed reader takes its text from get, which rests on get_raw and its lock,
 * hands it to a parser that does not touch the environment, and falls back to the caller's default
 * or to no value. maybe_warn sends its reports through a record of pairs already named, then to
 * write_stderr_raw, which picks an installed writer or descriptor 2. Separate mutexes guard the
 * environment, the writer and that record, and none of them is held while a line is written.
 */
#include "base/settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace velmor_base::settings {

namespace detail {
// Starts at 1 because a Once begins with ready_gen_ at 0, meaning never read. Were both 0, the
// first get() would take its cached path and dereference an empty optional.
std::atomic<std::uint64_t> g_once_generation{1};
}

namespace {

// Held around each getenv, setenv and unsetenv here and around the walk over environ. It is not
// recursive, so code that holds it must not call get, set or anything else that takes it.
std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

// setenv refuses a name with '='. A NUL would cut the key at c_str(), so a lookup of "A", NUL, "B"
// would silently reach the variable A.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces, U+2000 to U+200A. The zero width space U+200B lies just
      // outside it and so stays part of a value.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z and ignores the locale; bytes of multi-byte characters must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string u64_text(std::uint64_t v) {
  std::string s;
  append_u64(s, v);
  return s;
}

std::string i64_text(std::int64_t v) {
  std::string s;
  append_i64(s, v);
  return s;
}

// Goes through a double, so a very large number of seconds may be shown rounded. The text is used
// only in warnings.
std::string duration_text(Duration d) {
  std::string s;
  append_f64_plain(s, d.as_secs_f64());
  s += 's';
  return s;
}

// A set value that is wrong: warn unless told not to, once per name and value (settings read
// at every use would repeat it).
void maybe_warn(Warn warn, std::string_view name, std::string_view value, std::string_view reason,
                std::string_view default_text) {
  if (warn == Warn::Yes) warn_unusable_once(name, value, reason, "the default " + std::string(default_text));
}

std::string range_reason(std::uint64_t min, std::uint64_t max) {
  // With no upper limit, a value that parsed can only have failed by being too small, so naming
  // the maximum would tell the user nothing.
  if (max == std::numeric_limits<std::uint64_t>::max()) return "out of range: at least " + u64_text(min);
  return "out of range: from " + u64_text(min) + " to " + u64_text(max);
}

std::string range_reason_i64(std::int64_t min, std::int64_t max) {
  if (max == std::numeric_limits<std::int64_t>::max()) return "out of range: at least " + i64_text(min);
  if (min == std::numeric_limits<std::int64_t>::min()) return "out of range: at most " + i64_text(max);
  return "out of range: from " + i64_text(min) + " to " + i64_text(max);
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> get_raw(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  // A string_view need not end in a NUL, which getenv requires, hence the copy. It is made before
  // the lock is taken to keep the locked part short.
  const std::string key(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is still held: a later set or unset may overwrite or free the bytes that
  // v points to.
  return std::string(v);
}

std::optional<std::string> get(std::string_view name) {
  auto v = get_raw(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool is_present(std::string_view name) {
  if (!valid_name(name)) return false;
  const std::string key(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  return ::getenv(key.c_str()) != nullptr;
}

void set(std::string_view name, std::string_view value) {
  if (!valid_name(name)) return;
  const std::string key(name);
  // The environment holds C strings: a value is cut at its first NUL.
  const std::string val(value.substr(0, value.find('\0')));
  std::lock_guard<std::mutex> lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void unset(std::string_view name) {
  if (!valid_name(name)) return;
  const std::string key(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  ::unsetenv(key.c_str());
}

// ---------------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    auto c = decode_utf8_at(s, b, len);
    if (!c || !is_white_space(*c)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Find the start of the last sequence: at most three continuation bytes back.
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len = 0;
    // Decoding stops at e, so a sequence cannot borrow bytes already trimmed, and start + len must
    // land exactly on e, or the tail is a stray byte and stays. For "a" followed by U+3000 (E3 80
    // 80), e is 4, start moves back from 3 to 1, the length is 3, and e becomes 1.
    auto c = decode_utf8_at(s.substr(0, e), start, len);
    if (!c || start + len != e || !is_white_space(*c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Only one sign is dropped: in "++5" the second '+' reaches the digit loop and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests v * 10 + d against the maximum without computing it, since unsigned arithmetic would
    // wrap unnoticed. With v = 1844674407370955161, the digit 5 gives exactly the largest value
    // and passes; for 6 the bound drops to 1844674407370955160 and the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> parse_u64_in(std::string_view s, std::uint64_t min, std::uint64_t max) {
  auto v = parse_u64(s);
  if (!v || *v < min || *v > max) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // parse_u64 accepts a leading '+' of its own, so without this test "-+5" would be read as -5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto mag = parse_u64(s);
  if (!mag) return std::nullopt;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (*mag > kMaxPos + 1) return std::nullopt;
    // The magnitude 2^63 exists only on the negative side. It is returned directly because
    // negating it as a signed number would overflow.
    if (*mag == kMaxPos + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*mag);
  }
  if (*mag > kMaxPos) return std::nullopt;
  return static_cast<std::int64_t>(*mag);
}

// The sign is taken off first, as from_chars does not accept a leading '+', and is put back at the
// end. In between, words are settled on their own, the decimal syntax is checked by hand, and
// from_chars then does the conversion.
std::optional<double> parse_f64(std::string_view s, FloatWords words) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;

  const bool starts_alpha = (body.front() >= 'a' && body.front() <= 'z') ||
                            (body.front() >= 'A' && body.front() <= 'Z');
  // Any text starting with a letter is decided here, so the forms of "inf" and "nan" that
  // from_chars knows never reach it.
  if (starts_alpha) {
    if (words == FloatWords::Refuse) return std::nullopt;
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }

  // Check the decimal syntax ourselves: from_chars accepts forms we do not.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // One side of the point may be empty: "5." and ".5" pass, while "." and "e5" have no digits and
  // stop here.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Left-over text such as the "x" in "1.5x", or a blank, makes the whole value invalid; a valid
  // beginning is not enough.
  if (i != body.size()) return std::nullopt;

  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v unchanged, so the
  // two cases have to be told apart from the text.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range or below its smallest magnitude: the decimal
    // exponent of the leading non-zero digit tells which.
    long long digit_index = 0, lead_exp = 0;
    bool seen_nonzero = false;
    std::size_t j = 0;
    for (; j < body.size() && body[j] != 'e' && body[j] != 'E'; ++j) {
      if (body[j] == '.') continue;
      if (!seen_nonzero && body[j] != '0') {
        seen_nonzero = true;
        // The power of ten of the first non-zero digit, before the written exponent is added. For
        // "1e400" it is 1 - 1 - 0 = 0, and 0 + 400 gives infinity. For "0.001e-400" the digit 1
        // has index 3, so it is 1 - 1 - 3 = -3, and -403 gives zero.
        lead_exp = static_cast<long long>(int_digits) - 1 - digit_index;
      }
      ++digit_index;
    }
    long long exp = 0;
    if (j < body.size()) {
      std::string_view e = body.substr(j + 1);
      const bool eneg = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
      // Digits stop counting once exp reaches a thousand million, which keeps a very long exponent
      // from overflowing; the exact size no longer matters by then.
      for (char c : e)
        if (exp < 1'000'000'000) exp = exp * 10 + (c - '0');
      if (eneg) exp = -exp;
    }
    // The sign of the sum is enough, because a value that does not fit a double lies very far from
    // 1 in one direction or the other.
    v = (seen_nonzero && lead_exp + exp > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  if (neg) v = -v;
  // Catches numbers that overflowed to infinity, such as "1e400". One that underflowed is now a
  // finite zero and is accepted, subject to the caller's range.
  if (words == FloatWords::Refuse && !std::isfinite(v)) return std::nullopt;
  return v;
}

std::chrono::nanoseconds Duration::to_chrono() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  // Compares before multiplying, as secs * 1e9 could wrap. With nanos at 0 the largest secs that
  // fits is 9223372036, about 292 years; 9223372037 saturates. Taking nanos off first leaves room
  // for the addition below.
  if (secs > (kMax - nanos) / 1'000'000'000u) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(secs * 1'000'000'000u + nanos));
}

std::optional<Duration> parse_duration(std::string_view s) {
  s = trim(s);
  // Must come before the test for "s": "250ms" also ends in "s", and removing just that would
  // leave "250m", which does not parse.
  if (ends_with(s, "ms")) {
    auto n = parse_u64(trim(s.substr(0, s.size() - 2)));
    if (!n) return std::nullopt;
    return Duration::from_millis(*n);
  }
  if (ends_with(s, "s")) s = trim(s.substr(0, s.size() - 1));
  auto n = parse_u64(s);
  if (!n) return std::nullopt;
  return Duration::from_secs(*n);
}

std::optional<Duration> parse_latency_ms(std::string_view s) {
  s = trim(s);
  // Turns milliseconds into seconds, the unit used when no suffix is given; only a plain "s"
  // changes it to 1.
  double scale = 0.001;
  if (s.size() >= 2 && ends_with(s, "ms")) {
    s = trim(s.substr(0, s.size() - 2));
  } else if (ends_with(s, "s")) {
    s = trim(s.substr(0, s.size() - 1));
    scale = 1.0;
  }
  auto v = parse_f64(s, FloatWords::Accept);
  if (!v) return std::nullopt;
  const double secs = *v * scale;
  // Written as !(secs > 0) so that NaN is refused too. The upper bound is 2^64, since converting a
  // double that large to uint64_t is undefined.
  if (!(secs > 0) || !std::isfinite(secs) || secs >= 18446744073709551616.0) return std::nullopt;
  double whole = std::floor(secs);
  double nanos = std::nearbyint((secs - whole) * 1e9);  // default rounding: ties to even
  std::uint64_t w = static_cast<std::uint64_t>(whole);
  // Rounding can fill up the second. "999.9999999" is 0.9999999999 s, whose fraction rounds to 1e9
  // nanoseconds; carrying it gives {1, 0} and keeps nanos below 1e9.
  if (nanos >= 1e9) {
    if (w == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++w;
    nanos = 0;
  }
  return Duration{w, static_cast<std::uint32_t>(nanos)};
}

bool switch_from(Switch form, const std::optional<std::string>& value) {
  switch (form) {
    case Switch::OnlyOne:
      return value && *value == "1";
    case Switch::UnlessZero:
      // An unset variable has no value to equal "0", so this form is on by default, unlike the
      // other three.
      return !(value && *value == "0");
    case Switch::NonEmptyNonZero:
      return value && !value->empty() && *value != "0";
    case Switch::Present:
      return value.has_value();
  }
  return false;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words, Case c) {
  for (std::string_view w : words) {
    if (c == Case::Sensitive ? value == w : iequals_ascii(value, w)) return true;
  }
  return false;
}

// The returned words are views into s, so the text must outlive them.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Sets len for ordinary characters as well, so that the loops below move by whole code points.
  // An invalid byte counts as one byte of a word and does not split it.
  auto is_sep = [&](std::size_t at, std::size_t& len) {
    if (s[at] == ',') {
      len = 1;
      return true;
    }
    auto c = decode_utf8_at(s, at, len);
    if (!c) {
      len = 1;
      return false;
    }
    return is_white_space(*c);
  };
  while (i < s.size()) {
    std::size_t len = 0;
    if (is_sep(i, len)) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    // The first pass repeats the test that just failed at i, so at least one character is taken
    // and no empty word is stored. "a,, b" gives "a" and "b".
    while (i < s.size()) {
      std::size_t l = 0;
      if (is_sep(i, l)) break;
      i += l;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// ---------------------------------------------------------------------------

namespace {
std::mutex g_writer_mu;
std::function<void(std::string_view)> g_writer;

// One write, so that lines of concurrent writers do not interleave.
void write_fd2(std::string out) {
  out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // Normally one call takes the whole line. After a short write the loop sends the rest, and a
    // call interrupted by a signal is repeated; on another error the rest of the line is dropped
    // without a report.
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void write_stderr_raw(std::string out) {
  std::function<void(std::string_view)> w;
  {
    std::lock_guard<std::mutex> lock(g_writer_mu);
    // The writer is copied under the lock and called after its release, so it may itself write a
    // line or install another writer without deadlock. A call already under way can therefore
    // still reach the old writer after it has been replaced.
    w = g_writer;
  }
  if (w) {
    // An installed writer receives the text without the line feed, which only write_fd2 adds.
    w(out);
  } else {
    write_fd2(std::move(out));
  }
}
}  // namespace

void write_stderr(std::string_view line) { write_stderr_raw(std::string(line)); }

void set_stderr_writer(std::function<void(std::string_view)> writer) {
  std::lock_guard<std::mutex> lock(g_writer_mu);
  g_writer = std::move(writer);
}

void write_stderr_line(std::string_view line) { write_stderr_raw(escape_line(line)); }

std::string unusable_line(std::string_view name, std::string_view value, std::string_view reason,
                          std::string_view instead) {
  std::string line = "velmor: ignoring ";
  line += name;
  line += '=';
  // Quotes the value alone; escape_line below then runs over the finished text, so the name and
  // the reason are covered as well.
  append_debug_str(line, value);
  line += " (";
  line += reason;
  line += "); using ";
  line += instead;
  return escape_line(line);
}

void warn_unusable(std::string_view name, std::string_view value, std::string_view reason,
                   std::string_view instead) {
  write_stderr_raw(unusable_line(name, value, reason, instead));
}

void warn_ignored(std::string_view name, std::string_view value, std::string_view reason,
                  std::string_view default_text) {
  warn_unusable(name, value, reason, "the default " + std::string(default_text));
}

namespace {
std::mutex g_warned_mu;
// Keeps a copy of each name and value reported, until reset_for_tests clears it. The reason is not
// part of the key: the same value refused later for another reason stays silent.
std::set<std::pair<std::string, std::string>, std::less<>> g_warned;
}  // namespace

void warn_unusable_once(std::string_view name, std::string_view value, std::string_view reason,
                        std::string_view instead) {
  {
    std::lock_guard<std::mutex> lock(g_warned_mu);
    // Checking and recording are one step under the lock, so of two threads that meet the same bad
    // value at once only one writes the line.
    if (!g_warned.emplace(std::string(name), std::string(value)).second) return;
  }
  warn_unusable(name, value, reason, instead);
}

// The default is returned as given and is not checked against [min, max], so a caller may use one
// outside the range to mean that nothing usable was set.
std::uint64_t read_u64(std::string_view name, std::uint64_t dflt, std::uint64_t min,
                       std::uint64_t max, Warn warn) {
  auto v = get(name);
  if (!v) return dflt;
  auto n = parse_u64(*v);
  if (!n) {
    maybe_warn(warn, name, *v, "not an unsigned integer", u64_text(dflt));
    return dflt;
  }
  if (*n < min || *n > max) {
    maybe_warn(warn, name, *v, range_reason(min, max), u64_text(dflt));
    return dflt;
  }
  return *n;
}

std::int64_t read_i64(std::string_view name, std::int64_t dflt, std::int64_t min,
                      std::int64_t max, Warn warn) {
  auto v = get(name);
  if (!v) return dflt;
  auto n = parse_i64(*v);
  if (!n) {
    maybe_warn(warn, name, *v, "not an integer", i64_text(dflt));
    return dflt;
  }
  if (*n < min || *n > max) {
    maybe_warn(warn, name, *v, range_reason_i64(min, max), i64_text(dflt));
    return dflt;
  }
  return *n;
}

bool FloatRange::contains(double v) const {
  if (std::isnan(v)) return false;
  // An open end excludes the bound itself: kOpenUnit refuses both 0 and 1. kPositive has a closed
  // upper end at infinity, so it lets "inf" through when the parser accepted the word.
  if (lo_open ? !(v > lo) : !(v >= lo)) return false;
  if (hi_open ? !(v < hi) : !(v <= hi)) return false;
  return true;
}

namespace {
// Unset and unusable both come back as nullopt, and the caller puts its default in their place.
// default_text serves only the warning, so it has to describe what the caller will really use.
std::optional<double> read_f64_impl(std::string_view name, FloatRange range, FloatWords words,
                                    Warn warn, std::string_view default_text) {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto f = parse_f64(*v, words);
  if (!f) {
    maybe_warn(warn, name, *v, "not a number", default_text);
    return std::nullopt;
  }
  if (!range.contains(*f)) {
    maybe_warn(warn, name, *v, "out of range", default_text);
    return std::nullopt;
  }
  return f;
}
}  // namespace

double read_f64(std::string_view name, double dflt, FloatRange range, FloatWords words, Warn warn) {
  return read_f64_impl(name, range, words, warn, f64_plain(dflt)).value_or(dflt);
}

std::optional<double> read_f64_opt(std::string_view name, FloatRange range, FloatWords words,
                                   Warn warn) {
  // There is no default to show, so the warning ends in "using the default (none)".
  return read_f64_impl(name, range, words, warn, "(none)");
}

Duration read_duration(std::string_view name, Duration dflt, Warn warn) {
  auto v = get(name);
  if (!v) return dflt;
  auto d = parse_duration(*v);
  if (!d) {
    maybe_warn(warn, name, *v, "not a duration", duration_text(dflt));
    return dflt;
  }
  return *d;
}

std::optional<Duration> read_latency(std::string_view name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  // Unlike the other readers, this one gives no warning: a latency that does not parse looks the
  // same to the caller as an unset one.
  return parse_latency_ms(*v);
}

bool read_switch(std::string_view name, Switch form) {
  const auto value = get(name);
  const bool on = switch_from(form, value);
  // Only these two forms have values they do not expect. Under OnlyOne "true" is off, and under
  // UnlessZero "off" is on, so the warning states the result that the user may not have meant. An
  // empty value is reported too.
  if (value && *value != "0" && *value != "1" && (form == Switch::OnlyOne || form == Switch::UnlessZero))
    warn_unusable_once(name, *value, "not 1 (on) or 0 (off)", on ? "on" : "off");
  return on;
}

std::uint64_t read_capacity(std::string_view name, std::uint64_t dflt, std::uint64_t min,
                            std::uint64_t max, Warn warn) {
  auto v = get(name);
  if (!v) return dflt;
  auto n = parse_u64(*v);
  // Does not go through maybe_warn, which Warn::No would silence. The value is not clamped: with a
  // maximum of 1000, "5000" gives the default and not 1000.
  if (n && *n > max) {
    warn_ignored(name, *v, "above the largest capacity " + u64_text(max), u64_text(dflt));
    return dflt;
  }
  if (!n) {
    maybe_warn(warn, name, *v, "not an unsigned integer", u64_text(dflt));
    return dflt;
  }
  if (*n < min) {
    maybe_warn(warn, name, *v, range_reason(min, max), u64_text(dflt));
    return dflt;
  }
  return *n;
}

void reset_for_tests() {
  // No Once holds the new number, so each calls its reader again on its next get(). That replaces
  // the cached object in place, and references handed out earlier must not be in use at that
  // moment.
  detail::g_once_generation.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(g_warned_mu);
  g_warned.clear();
}

// ---------------------------------------------------------------------------
// The names settings read. Every VELMOR_ variable read anywhere is listed here, so that a
// misspelt one can be named when a host starts.

namespace {

// A setting added elsewhere needs its name here too, or warn_unknown_names_once tells users that
// it is being ignored. known_names hands the entries out in this order, so keep them sorted.
constexpr std::string_view kKnownNames[] = {
    "VELMOR_ALLOWED_WORKER_DEATHS",
    "VELMOR_BLOCK_CACHE_BYTES",
    "VELMOR_BYTESHUFFLE",
    "VELMOR_CLOUD_METADATA_ENDPOINT",
    "VELMOR_COLD_RATIO",
    "VELMOR_COMM_LATENCY_MS",
    "VELMOR_COMPRESS_BPS",
    "VELMOR_COMPRESS_CHUNK_KB",
    "VELMOR_COMPRESS_TEST_BUDGET",
    "VELMOR_COMPRESS_THREADS",
    "VELMOR_DASHBOARD_ALLOWED_ORIGINS",
    "VELMOR_DEATH_DUMP_DIR",
    "VELMOR_DETAILED_METRICS",
    "VELMOR_DISK_BANDWIDTH_GBPS",
    "VELMOR_DUMP_STRUCTURED",
    "VELMOR_EVENT_LOG_CAPACITY",
    "VELMOR_EXECUTOR_GATE",
    "VELMOR_EXP_NO_SPEC_RELEASE",
    "VELMOR_EXP_SEED_AFFINITY",
    "VELMOR_FRAME_STALL_TIMEOUT",
    "VELMOR_HOMES",
    "VELMOR_HOMES_ADOPT",
    "VELMOR_HOMES_BUNDLE",
    "VELMOR_HOMES_COORDS",
    "VELMOR_HOMES_DEBUG",
    "VELMOR_HOMES_LAYOUT",
    "VELMOR_HOMES_NOSPILLGATE",
    "VELMOR_HOMES_SEED_GROUPS_ONLY",
    "VELMOR_LOG",
    "VELMOR_LOG_BUFFER_CAPACITY",
    "VELMOR_LOG_CAPTURE_LEVEL",
    "VELMOR_MALLOC_TRIM_AUTO",
    "VELMOR_MALLOC_TRIM_IDLE_SECS",
    "VELMOR_MALLOC_TRIM_INTERVAL_SECS",
    "VELMOR_MALLOC_TRIM_MIN_FREE_BYTES",
    "VELMOR_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES",
    "VELMOR_MALLOC_TRIM_ON_SPILL",
    "VELMOR_MALLOC_TRIM_THRESHOLD_BYTES",
    "VELMOR_MAP_BATCH_SIZE",
    "VELMOR_MAX_UNREGISTERED_CONNECTIONS",
    "VELMOR_MEMORY_REPORT",
    "VELMOR_NET_BANDWIDTH_GBPS",
    "VELMOR_NO_COMPRESS",
    "VELMOR_PEER_LATENCY_MS",
    "VELMOR_PEER_MERGE_BYTES",
    "VELMOR_PEER_SEND_TIMEOUT",
    "VELMOR_PEER_WRITE_CONCURRENCY",
    "VELMOR_PREREGISTRATION_FRAME_LIMIT",
    "VELMOR_PYTHON_GC_ON_PRESSURE",
    "VELMOR_REGISTRATION_TIMEOUT",
    "VELMOR_ROOTISH_GATE_FRACTION",
    "VELMOR_ROOTISH_MIN_MULTIPLIER",
    "VELMOR_ROOTISH_MULTIPLIER",
    "VELMOR_ROOTISH_TARGET_BACKLOG_SECS",
    "VELMOR_ROOTISH_UNKNOWN_MULTIPLIER",
    "VELMOR_SCHEDULER_CORE",
    "VELMOR_SENDDATA_MAX_BYTES",
    "VELMOR_SENDDATA_MAX_KEYS",
    "VELMOR_SIBLING_WIDTH",
    "VELMOR_SPECULATE_DEPENDENT_LIMIT",
    "VELMOR_SPECULATE_DEPTH",
    "VELMOR_SPILL_FRACTION",
    "VELMOR_SPILL_FSYNC",
    "VELMOR_SPILL_NO_COMPRESS",
    "VELMOR_SPILL_TARGET_FRACTION",
    "VELMOR_STALL_TIMEOUT",
    "VELMOR_STREAM_ORDER",
    "VELMOR_SUMMARY",
    "VELMOR_TCP_NO_COMPRESS",
    "VELMOR_TRACING_CAPACITY",
    "VELMOR_TRANSFER_CREDIT_COUNT",
    "VELMOR_TRANSFER_TIMEOUT",
    "VELMOR_UNREGISTERED_BYTES_LIMIT",
    "VELMOR_WORKER_HEARTBEAT_TIMEOUT",
    "VELMOR_WORKER_SEND_TIMEOUT",
    "VELMOR_WORKER_UNSPILL",
    "VELMOR_WS_WRITE_CHUNK_BYTES",
    "VELMOR_ZSTD",
    "VELMOR_ZSTD_LEVEL",
};

// Edits between two names, a swap of neighbouring letters counting as one (the optimal
// string alignment distance): a typo is most often one letter dropped, added, changed or swapped.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the distance table are enough: row is being filled for the first i letters of a,
  // prev belongs to i - 1, and before to i - 2, which only the swap case needs.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Counts two exchanged neighbours as one edit on top of the prefixes before both. For "LGO"
      // and "LOG" the last cell takes before[1] = 0 and becomes 1, where two substitutions would
      // cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    std::swap(before, prev);
    // After both swaps prev holds the row just finished and row holds the oldest buffer, to be
    // overwritten. This is why the result is read from prev, which is also right when a is empty.
    std::swap(prev, row);
  }
  return prev[b.size()];
}

// A name is suggested only when it is a likely typo of the one given: at most two edits, and
// at most one edit per four letters after the shared "VELMOR_". A farther name would send the
// user to an unrelated setting.
bool close_enough(std::string_view given, std::string_view known, std::size_t distance) {
  constexpr std::size_t kPrefix = std::string_view("VELMOR_").size();
  // The longer name counts, less the prefix; taking no more than given.size() off keeps the
  // unsigned subtraction from wrapping when the name is very short.
  const std::size_t letters = std::max(given.size(), known.size()) - std::min(kPrefix, given.size());
  // For VELMOR_ZTSD against VELMOR_ZSTD there are 4 letters and 1 edit, and 4 <= 4 suggests it.
  // VELMOR_LGO against VELMOR_LOG has only 3 letters, so even one edit is too many. Two edits need
  // at least 8 letters.
  return distance <= 2 && distance * 4 <= letters;
}

}  // namespace

const std::vector<std::string_view>& known_names() {
  // Built on the first call and kept for the rest of the process, so the returned reference and
  // the views, which point at string literals, stay valid.
  static const std::vector<std::string_view> names(std::begin(kKnownNames), std::end(kKnownNames));
  return names;
}

std::string_view closest_known_name(std::string_view name) {
  std::string_view best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (std::string_view known : kKnownNames) {
    const std::size_t d = edit_distance(name, known);
    // Strictly less, so of several names at the same distance the first in the table wins. A name
    // that is itself in the table comes back unchanged, at distance 0.
    if (d < best_distance) {
      best_distance = d;
      best = known;
    }
  }
  return close_enough(name, best, best_distance) ? best : std::string_view();
}

void warn_unknown_names_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Names are copied out under the environment lock and reported after its release. The copies
    // do not depend on environ staying as it is, and an installed writer may read settings without
    // deadlock.
    std::vector<std::string> unknown;
    {
      std::lock_guard<std::mutex> lock(env_mutex());
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (!name.starts_with("VELMOR_")) continue;
        // An exact match that respects letter case; a known name in the wrong case after the
        // prefix is reported as unknown.
        if (std::find(std::begin(kKnownNames), std::end(kKnownNames), name) != std::end(kKnownNames)) continue;
        unknown.emplace_back(name);
      }
    }
    // The environment has no useful order of its own; sorting makes the lines come out the same
    // way for the same set of names.
    std::sort(unknown.begin(), unknown.end());
    for (const std::string& name : unknown) {
      const std::string_view closest = closest_known_name(name);
      write_stderr_line("velmor: ignoring " + name + " (no setting has this name" +
                        (closest.empty() ? std::string() : "; did you mean " + std::string(closest) + "?") + ")");
    }
  });
}

}  // namespace velmor_base::settings
