// Process environment and configuration settings.
//
// This is the only code that reads or writes the process environment. Every access
// goes through one process-wide mutex: glibc's getenv is not safe against a
// concurrent setenv, so nothing else may call getenv/setenv/unsetenv.
//
// Three layers:
//   - raw access: get / get_raw / is_present / set / unset;
//   - pure parsers (no environment) for the value syntaxes settings use;
//   - typed readers with a default (read_u64, read_f64, read_switch, ...), and
//     `Once<T>` for values read once per process and cached.
//
// Common rules: a value that is not valid UTF-8 counts as unset; an unset,
// unparsable or out-of-range value yields the default, and a set one that cannot be used
// is named in one warning line on standard error, once per process for a name and value
// (unless the caller passes Warn::No).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_base::settings {

// ---------------------------------------------------------------------------
// Raw environment access (serialised).

// The value when set and valid UTF-8; nullopt when unset or not valid UTF-8.
std::optional<std::string> get(std::string_view name);
// The value's bytes when set, whatever they are (paths such as TMPDIR or a dump
// directory are used unchanged even when they are not UTF-8).
std::optional<std::string> get_raw(std::string_view name);
// Set at all: any bytes, even empty or not UTF-8.
bool is_present(std::string_view name);
// Names containing '=' or NUL are ignored (the environment cannot hold them).
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// ---------------------------------------------------------------------------
// Pure parsers.

// Removes leading and trailing Unicode white space (the White_Space property).
// Invalid UTF-8 bytes are never white space.
std::string_view trim(std::string_view s);

// One or more ASCII digits with an optional single leading "+"; the value must fit.
// Anything else (empty, a lone "+", "-", blanks, "_", overflow) is nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s);
// Like parse_u64 but the value must also lie in [min, max].
std::optional<std::uint64_t> parse_u64_in(std::string_view s, std::uint64_t min, std::uint64_t max);
// ASCII digits with an optional single leading "+" or "-"; must fit in i64.
std::optional<std::int64_t> parse_i64(std::string_view s);

// Whether the words for infinity and not-a-number ("inf", "infinity", "nan", any
// letter case, optional sign) are accepted. Most settings refuse them; the few that take
// infinity as a value accept it explicitly and then range-check the result.
enum class FloatWords : std::uint8_t { Refuse, Accept };
// Ordinary decimal syntax: optional sign, digits with an optional fraction (either
// side of the point may be empty but not both), optional exponent ("e"/"E", optional
// sign, digits). No surrounding white space, no hexadecimal. Values beyond the
// double range round to infinity, which FloatWords::Refuse also refuses.
std::optional<double> parse_f64(std::string_view s, FloatWords words = FloatWords::Refuse);

// A non-negative duration that can hold any whole number of u64 seconds
// (std::chrono::nanoseconds cannot).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always < 1e9

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
  }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Saturates at the largest std::chrono::nanoseconds value.
  std::chrono::nanoseconds to_chrono() const;
  double as_secs_f64() const { return static_cast<double>(secs) + nanos * 1e-9; }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Whole-number duration: trimmed text ending in "ms" (milliseconds) or "s" or
// nothing (seconds), the number re-trimmed after the unit is removed and parsed by
// parse_u64. Units are lower case only. "10", "10s", " 10 s ", "250ms", "+3" parse;
// "1.5s", "3m", "10S", "-1", "", "s", "ms" do not.
std::optional<Duration> parse_duration(std::string_view s);

// Latency: trimmed text; a trailing "ms" (milliseconds) or "s" (seconds) selects
// the unit, no suffix means milliseconds; the rest, re-trimmed, is a float
// (FloatWords::Accept). Zero or less, NaN, infinity or 2^64 s or more: nullopt.
// Otherwise that many seconds rounded to the nearest nanosecond (ties to even); a
// positive value below half a nanosecond is a zero duration, still a latency.
std::optional<Duration> parse_latency_ms(std::string_view s);

// The four switch forms that depend on the value alone. `value` is what get()
// returned (nullopt when unset or not UTF-8).
enum class Switch : std::uint8_t {
  OnlyOne,          // on only for exactly "1"
  UnlessZero,       // on unless exactly "0" (unset is on)
  NonEmptyNonZero,  // on when set to anything but "" or "0"
  Present,          // on whenever set (any UTF-8 value, even empty)
};
bool switch_from(Switch form, const std::optional<std::string>& value);

enum class Case : std::uint8_t { Sensitive, IgnoreAscii };
// Whether `value` equals one of `words` (the fifth form: a switch decided by a list
// of words, e.g. off for "0", "off", "false" or "disable" in any ASCII case).
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words,
               Case c = Case::Sensitive);
// Splits a list-valued setting into its words: separators are commas and/or
// white space; empty words are dropped.
std::vector<std::string_view> split_words(std::string_view s);

// ---------------------------------------------------------------------------
// Typed readers with a default.

enum class Warn : bool { No = false, Yes = true };

// The one line every unusable setting is named in (escaped to one line, no line feed):
// "velmor: ignoring NAME=\"value\" (reason); using INSTEAD". For callers that write it
// themselves.
std::string unusable_line(std::string_view name, std::string_view value, std::string_view reason,
                          std::string_view instead);
// Writes "velmor: ignoring NAME=\"value\" (reason); using the default DEFAULT" and a
// line feed to standard error, the value escaped to one line. Used by the readers
// under Warn::Yes; callers with a text of their own use write_stderr_line.
void warn_ignored(std::string_view name, std::string_view value, std::string_view reason,
                  std::string_view default_text);
// The general form of that line, for a value replaced by something other than a default:
// "velmor: ignoring NAME=\"value\" (reason); using INSTEAD".
void warn_unusable(std::string_view name, std::string_view value, std::string_view reason,
                   std::string_view instead);
// warn_unusable at most once per process for a name and value: for settings read at every use.
void warn_unusable_once(std::string_view name, std::string_view value, std::string_view reason,
                        std::string_view instead);
// Writes one line (control characters escaped) and a line feed to standard error
// in a single write.
void write_stderr_line(std::string_view line);
// Writes `line` as it is and a line feed to standard error in a single write, whatever
// the log filter: the lines an operator must see (run summaries, refused peers). Callers
// escape text from peers themselves.
void write_stderr(std::string_view line);
// Replaces where write_stderr and write_stderr_line go, for tests; an empty writer
// restores standard error.
void set_stderr_writer(std::function<void(std::string_view)> writer);

// parse_u64 within [min, max]; otherwise the default. Warnings (unless Warn::No) cover a
// set value that does not parse or lies out of range, never an unset or non-UTF-8 one.
std::uint64_t read_u64(std::string_view name, std::uint64_t dflt,
                       std::uint64_t min = 0,
                       std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                       Warn warn = Warn::Yes);
std::int64_t read_i64(std::string_view name, std::int64_t dflt,
                      std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                      std::int64_t max = std::numeric_limits<std::int64_t>::max(),
                      Warn warn = Warn::Yes);

// Bounds for float settings; each end open or closed.
struct FloatRange {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool lo_open = false;
  bool hi_open = false;
  bool contains(double v) const;  // NaN is never contained
};
inline constexpr FloatRange kOpenUnit{0.0, 1.0, true, true};  // 0 < v < 1
inline constexpr FloatRange kPositive{0.0, std::numeric_limits<double>::infinity(), true, false};
inline constexpr FloatRange kNonNegative{0.0, std::numeric_limits<double>::infinity(), false,
                                         false};

double read_f64(std::string_view name, double dflt, FloatRange range = {},
                FloatWords words = FloatWords::Refuse, Warn warn = Warn::Yes);
// Like read_f64 but with no default: nullopt when unset or invalid.
std::optional<double> read_f64_opt(std::string_view name, FloatRange range = {},
                                   FloatWords words = FloatWords::Refuse, Warn warn = Warn::Yes);

// parse_duration of the value, else the default.
Duration read_duration(std::string_view name, Duration dflt, Warn warn = Warn::Yes);
// parse_latency_ms of the value; nullopt when unset, not UTF-8 or no latency.
std::optional<Duration> read_latency(std::string_view name);

// A value of an OnlyOne or UnlessZero switch other than "0" and "1" counts as its form says
// and is warned about once.
bool read_switch(std::string_view name, Switch form);

// A capacity (element count) for storage allocated up front. parse_u64 within
// [min, max]; a value above `max` cannot be honoured, so it gives the default with
// a warning whatever `warn` says; other bad values warn unless Warn::No.
std::uint64_t read_capacity(std::string_view name, std::uint64_t dflt, std::uint64_t min,
                            std::uint64_t max, Warn warn = Warn::Yes);

// ---------------------------------------------------------------------------
// Values read once per process.

// Makes every Once value re-read on its next use, and lets every warning be written again.
// For tests; do not call while other threads read Once values.
void reset_for_tests();

// Names, once per process, each VELMOR_ variable of the environment that no setting reads,
// with a setting's name when one is a likely typo of it: "velmor: ignoring VELMOR_X (no setting
// has this name; did you mean VELMOR_Y?)", else "velmor: ignoring VELMOR_X (no setting has this
// name)". Hosts call it when they start.
void warn_unknown_names_once();
// The settings' names (sorted), and the closest of them to `name` by edit distance when it is a
// likely typo of it (empty otherwise).
const std::vector<std::string_view>& known_names();
std::string_view closest_known_name(std::string_view name);

namespace detail {
extern std::atomic<std::uint64_t> g_once_generation;
}

// A process-wide value computed by `read` on first use and cached, thread-safe.
// Constant-initialised, so it can live at namespace scope:
//   constinit settings::Once<double> kSpillFraction{[] {
//     return settings::read_f64("VELMOR_SPILL_FRACTION", 0.5, settings::kOpenUnit); }};
//   double f = kSpillFraction.get();
template <typename T>
class Once {
 public:
  using Reader = T (*)();
  constexpr explicit Once(Reader read) : read_(read) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  const T& get() const {
    const std::uint64_t gen = detail::g_once_generation.load(std::memory_order_acquire);
    if (ready_gen_.load(std::memory_order_acquire) == gen) return *value_;
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_gen_.load(std::memory_order_relaxed) != gen) {
      value_.emplace(read_());
      ready_gen_.store(gen, std::memory_order_release);
    }
    return *value_;
  }

 private:
  Reader read_;
  mutable std::mutex mu_;
  mutable std::optional<T> value_;
  mutable std::atomic<std::uint64_t> ready_gen_{0};  // 0: never read
};

}  // namespace velmor_base::settings
