/*
 * Works up from raw environment access through parsers that take plain text to the readers, which
 * join the two and add a default, a range and a warning, and ends with a value cached across
 * threads. Parser tests are tables of text and expected result and leave the environment alone.
 * Reader tests set a variable, read it, and capture standard error where the warning matters. The
 * environment, the record of warnings already given and the cached value belong to the whole
 * process, so tests clear the variables they set and reset the other two where the result depends
 * on them.
 */
#include "base/settings.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace s = velmor_base::settings;
using s::Duration;

namespace {

// Sets a variable for one test and removes it afterwards.
struct ScopedEnv {
  // The body has to use name_: by the time it runs, the parameter has been moved from.
  ScopedEnv(std::string name, std::string_view value) : name_(std::move(name)) { s::set(name_, value); }
  // The variable is removed, not put back to an earlier value, so a nested guard on the same name
  // would leave it unset for the outer one.
  ~ScopedEnv() { s::unset(name_); }
  // An own copy, since the destructor needs the name after the caller's argument may be gone.
  std::string name_;
};

// Pins down three views of one variable. For the bytes "a\xff", get gives nothing because 0xff
// cannot occur in UTF-8, is_present still says true, and get_raw hands back both bytes.
TEST(SettingsEnv, GetTreatsNonUtf8AsUnsetButPresent) {
  // Clears anything inherited from the shell that started the test, which would break the unset
  // checks.
  s::unset("VELMOR_TEST_ENV");
  EXPECT_EQ(s::get("VELMOR_TEST_ENV"), std::nullopt);
  EXPECT_FALSE(s::is_present("VELMOR_TEST_ENV"));

  {
    // An empty value is a set value: get returns an empty string, not nullopt.
    ScopedEnv e("VELMOR_TEST_ENV", "");
    EXPECT_EQ(s::get("VELMOR_TEST_ENV"), std::optional<std::string>(""));
    EXPECT_TRUE(s::is_present("VELMOR_TEST_ENV"));
  }
  {
    ScopedEnv e("VELMOR_TEST_ENV", "caf\xc3\xa9");
    EXPECT_EQ(s::get("VELMOR_TEST_ENV"), std::optional<std::string>("caf\xc3\xa9"));
  }
  {
    ScopedEnv e("VELMOR_TEST_ENV", "a\xff");
    EXPECT_EQ(s::get("VELMOR_TEST_ENV"), std::nullopt);
    EXPECT_TRUE(s::is_present("VELMOR_TEST_ENV"));
    EXPECT_EQ(s::get_raw("VELMOR_TEST_ENV"), std::optional<std::string>("a\xff"));
    // Every reader sees such a value as unset.
    EXPECT_EQ(s::read_u64("VELMOR_TEST_ENV", 7), 7u);
    // Switch::Present goes by what get returns, so it is false here although is_present is true.
    // UnlessZero is true because that is its answer for an unset variable.
    EXPECT_FALSE(s::read_switch("VELMOR_TEST_ENV", s::Switch::Present));
    EXPECT_TRUE(s::read_switch("VELMOR_TEST_ENV", s::Switch::UnlessZero));
  }
  // The last guard has gone out of scope, so this also checks that its destructor removed the
  // variable.
  EXPECT_FALSE(s::is_present("VELMOR_TEST_ENV"));
}

// An '=' ends the name in an environment entry, so a name holding one cannot be stored, and
// neither can an empty name or one with a NUL inside. Such names are ignored quietly: set does
// nothing and the lookups find nothing.
TEST(SettingsEnv, NamesTheEnvironmentCannotHoldAreIgnored) {
  s::set("VELMOR_TEST=X", "1");
  EXPECT_FALSE(s::is_present("VELMOR_TEST=X"));
  // Fails if set had passed the text through as an entry, which would define VELMOR_TEST with the
  // value "X=1".
  EXPECT_FALSE(s::is_present("VELMOR_TEST"));
  // The length is given because a view built from the literal alone would stop at the NUL and test
  // the ordinary name VELMOR_TEST. It is 11 letters, the NUL and the X.
  EXPECT_EQ(s::get(std::string_view("VELMOR_TEST\0X", 13)), std::nullopt);
  EXPECT_EQ(s::get(""), std::nullopt);
}

// A reader racing a writer that keeps growing the environment (which moves it) and rewriting
// the variable read sees only whole values that were written, never a torn or stale one.
TEST(SettingsEnv, ConcurrentSetAndGetAreSafe) {
  constexpr int kRounds = 2000;
  // Gives the reader a valid value before the first round; without it the first read would be
  // reported as "<unset>".
  s::set("VELMOR_TEST_RACE_7", "0");
  std::atomic<bool> stop{false};
  // The writer starts once the reader has read: on a loaded machine it could otherwise finish
  // all its rounds before the reader first runs, and the test would check nothing.
  std::atomic<bool> reading{false};
  std::thread writer([&] {
    while (!reading.load()) std::this_thread::yield();
    // Values written to the watched variable only rise, from 1 to 2000, which lets the reader
    // recognise a stale one by a number lower than the last.
    for (int i = 1; i <= kRounds; ++i) {
      // Name 7 is the one being watched, so the round that would hit it writes to 8 instead.
      // Otherwise the reader would meet "v" and count it as a bad value.
      s::set("VELMOR_TEST_RACE_" + std::to_string(i % 50 == 7 ? 8 : i % 50), "v");
      s::set("VELMOR_TEST_RACE_7", std::to_string(i));
    }
    // Set after the final write. The reader may leave its loop without having seen that write, so
    // the final value is checked again after the join.
    stop = true;
  });
  int last = 0;
  std::size_t reads = 0;
  std::optional<std::string> bad;  // the first value read that was never written, or went back
  while (!stop && !bad) {
    const auto v = s::get("VELMOR_TEST_RACE_7");
    // The limit of four digits covers 2000 and keeps std::stoi from throwing on a long run of
    // digits. Anything else becomes -1 and is recorded as bad.
    const bool digits = v && !v->empty() && v->size() <= 4 &&
                        v->find_first_not_of("0123456789") == std::string::npos;
    const int n = digits ? std::stoi(*v) : -1;
    // Turning the number back into text catches leading zeros: "0012" reads as 12, but "12"
    // differs from it. Equal neighbours are fine, since the reader can see one value several
    // times.
    if (!digits || std::to_string(n) != *v || n < last || n > kRounds) bad = v.value_or("<unset>");
    last = n;
    ++reads;
    // Reached even when the value was bad. If the loop could end without it, the writer would spin
    // for ever and the join would hang.
    reading.store(true);
  }
  writer.join();
  EXPECT_EQ(bad, std::nullopt);
  EXPECT_EQ(s::get("VELMOR_TEST_RACE_7"), std::optional<std::string>(std::to_string(kRounds)));
  EXPECT_GT(reads, 0u);
  // Covers all 50 names, including 7, so later tests start with a small environment.
  for (int i = 0; i < 50; ++i) s::unset("VELMOR_TEST_RACE_" + std::to_string(i));
}

// Only the ends are trimmed: the space inside "a b" stays, and text made of white space alone
// becomes empty. Unicode white space goes as whole characters, so the two bytes of U+00A0
// disappear together.
TEST(SettingsParse, Trim) {
  EXPECT_EQ(s::trim("  a b \t\n"), "a b");
  EXPECT_EQ(s::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // U+00A0, U+3000
  EXPECT_EQ(s::trim(" \xff "), "\xff");             // an invalid byte is not white space
  EXPECT_EQ(s::trim("\xe2\x80\x8b"), "\xe2\x80\x8b");  // U+200B is not white space
  EXPECT_EQ(s::trim(" \t "), "");
}

// The accepted form is an optional single '+' and then ASCII decimal digits up to the end. Leading
// zeros do not mean octal ("0042" is 42), spaces are not trimmed, and a minus is refused even for
// zero. One above the maximum gives no value; it neither wraps nor clamps.
TEST(SettingsParse, UnsignedIntegers) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},        {"+20", 20},       {"0042", 42},  {"18446744073709551615", kMax},
      {"18446744073709551616", {}}, {"99999999999999999999", {}},
      {"", {}},        {"+", {}},         {"-5", {}},    {"-0", {}},
      {" 5", {}},      {"5 ", {}},        {"1_000", {}}, {"++1", {}},
      {"0x10", {}},    {"1e3", {}},       {"\xd9\xa3", {}},  // Arabic-Indic digit three
  };
  for (const auto& c : cases) EXPECT_EQ(s::parse_u64(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(s::parse_u64_in("5", 1, 10), std::optional<std::uint64_t>(5));
  // A number outside the range gives no value, not the nearest bound.
  EXPECT_EQ(s::parse_u64_in("0", 1, 10), std::nullopt);
  EXPECT_EQ(s::parse_u64_in("11", 1, 10), std::nullopt);
}

// Here "-0" is valid, unlike in the unsigned parser. The smallest value needs its own row: its
// digits, 9223372036854775808, are one more than the largest positive value, so reading the digits
// as a signed number and negating afterwards would refuse it.
TEST(SettingsParse, SignedIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"-5", -5}, {"+7", 7}, {"0", 0}, {"-0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", {}}, {"-9223372036854775809", {}},
      {"-", {}}, {"+-1", {}}, {"--1", {}}, {"", {}}, {" -1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s::parse_i64(c.text), c.want) << '"' << c.text << '"';
}

// The two modes differ for infinity and NaN, and a number too large for a double counts as
// infinity: "1e400" is refused in one mode and infinite in the other. Too small a number becomes
// zero in both. The whole value decides, not the exponent alone: "12345e-310" is 1.2345e-306, an
// ordinary double.
TEST(SettingsParse, Floats) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> refuse;  // FloatWords::Refuse
    std::optional<double> accept;  // FloatWords::Accept
  } cases[] = {
      {"0.65", 0.65, 0.65},   {".5", 0.5, 0.5},       {"5.", 5.0, 5.0},
      {"1e3", 1000.0, 1000.0}, {"1E-3", 0.001, 0.001}, {"-0.2", -0.2, -0.2},
      {"+1.5", 1.5, 1.5},      {"2.5e+2", 250.0, 250.0},
      {"inf", {}, kInf},       {"-Infinity", {}, -kInf}, {"INF", {}, kInf},
      {"1e400", {}, kInf},     {"-1e400", {}, -kInf},  {"1e-400", 0.0, 0.0},
      {"0.0001e-400", 0.0, 0.0}, {"12345e-310", 1.2345e-306, 1.2345e-306},
      {"", {}, {}},   {" 0.7", {}, {}}, {"0.7 ", {}, {}}, {".", {}, {}}, {"e5", {}, {}},
      {"1e", {}, {}}, {"1e+", {}, {}},  {"1.5.2", {}, {}}, {"0x1p3", {}, {}},
      {"+-1", {}, {}}, {"infinit", {}, {}}, {"1,5", {}, {}}, {"abc", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s::parse_f64(c.text, s::FloatWords::Refuse), c.refuse) << '"' << c.text << '"';
    EXPECT_EQ(s::parse_f64(c.text, s::FloatWords::Accept), c.accept) << '"' << c.text << '"';
  }
  // NaN is not equal to itself, so it cannot be a row of the table, which compares with ==.
  auto nan = s::parse_f64("NaN", s::FloatWords::Accept);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // With no mode given, the words are refused.
  EXPECT_EQ(s::parse_f64("nan"), std::nullopt);
  // Negative zero equals zero, so only the sign bit shows that the minus survived the underflow.
  EXPECT_TRUE(std::signbit(*s::parse_f64("-1e-400")));
}

// Takes a whole number with an optional lower-case "s" or "ms"; a bare number means seconds. White
// space may stand around the number and the unit but not between digits. The largest millisecond
// count splits into 18446744073709551 seconds and 615 milliseconds, so it must be divided before
// anything is multiplied up to nanoseconds.
TEST(SettingsParse, Durations) {
  struct Case {
    const char* text;
    std::optional<Duration> want;
  } cases[] = {
      {"10", Duration::from_secs(10)},     {"10s", Duration::from_secs(10)},
      {" 10 s ", Duration::from_secs(10)}, {"\xc2\xa0" "10\xe3\x80\x80", Duration::from_secs(10)},
      {"250ms", Duration::from_millis(250)}, {"250 ms", Duration::from_millis(250)},
      {"1500ms", Duration{1, 500'000'000}},  {"+3", Duration::from_secs(3)},
      {"0", Duration{}},                     {"0ms", Duration{}},
      {"18446744073709551615", Duration::from_secs(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551615ms", Duration{18446744073709551ull, 615'000'000}},
      {"1.5s", {}}, {"3m", {}},  {"10S", {}}, {"10MS", {}}, {"-1", {}}, {"", {}},
      {"s", {}},    {"ms", {}},  {"+", {}},   {"1 0", {}},  {"10ss", {}},
      {"18446744073709551616", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s::parse_duration(c.text), c.want) << '"' << c.text << '"';
}

// Differs from the duration parser in three ways: a bare number means milliseconds, fractions and
// exponents are allowed, and zero is refused. So "1.5" is 1,500,000 ns. The check for zero applies
// to the number before rounding: 0.0000001 ms is 0.1 ns, which passes and then rounds to zero,
// while 0.0000016 ms is 1.6 ns and rounds to 2. Values beyond 64-bit seconds give nothing.
TEST(SettingsParse, Latencies) {
  struct Case {
    const char* text;
    std::optional<Duration> want;
  } cases[] = {
      {"50", Duration::from_millis(50)},  {" 5 ms ", Duration::from_millis(5)},
      {"1.5", Duration::from_nanos(1'500'000)}, {"2s", Duration::from_secs(2)},
      {"0.25 s", Duration::from_millis(250)}, {"1e-3s", Duration::from_millis(1)},
      {"+10", Duration::from_millis(10)},
      // Positive but below half a nanosecond: still a latency, of zero.
      {"0.0000001", Duration{}},
      {"0", {}}, {"-1", {}}, {"-0", {}}, {"nan", {}}, {"inf", {}}, {"infs", {}},
      {"s", {}}, {"ms", {}}, {"", {}}, {"5 MS", {}}, {"abc", {}},
      {"18446744073709551616s", {}}, {"1e30", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s::parse_latency_ms(c.text), c.want) << '"' << c.text << '"';
  // Rounded to the nearest nanosecond.
  EXPECT_EQ(s::parse_latency_ms("0.0000016"), Duration::from_nanos(2));
}

// Duration counts whole seconds in 64 bits, far more than chrono nanoseconds can hold. The
// conversion stops at the maximum, where a plain multiplication would wrap to an unrelated time.
TEST(SettingsParse, DurationToChronoSaturates) {
  EXPECT_EQ(Duration::from_millis(1500).to_chrono(), std::chrono::milliseconds(1500));
  EXPECT_EQ(Duration::from_secs(std::numeric_limits<std::uint64_t>::max()).to_chrono(),
            std::chrono::nanoseconds::max());
}

// The text is compared as it stands, neither trimmed nor read as a number: "00" is not zero and "
// 1" is not one. Unset and empty differ only for Present, and UnlessZero is the one form that is
// on when the variable is unset.
TEST(SettingsParse, SwitchForms) {
  using S = s::Switch;
  const std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> value;
    bool only_one, unless_zero, non_empty_non_zero, present;
  } cases[] = {
      {unset, false, true, false, false},
      {std::string(""), false, true, false, true},
      {std::string("0"), false, false, false, true},
      {std::string("1"), true, true, true, true},
      {std::string("00"), false, true, true, true},
      {std::string("true"), false, true, true, true},
      {std::string(" 1"), false, true, true, true},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the four checks below print only true and false.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(s::switch_from(S::OnlyOne, c.value), c.only_one);
    EXPECT_EQ(s::switch_from(S::UnlessZero, c.value), c.unless_zero);
    EXPECT_EQ(s::switch_from(S::NonEmptyNonZero, c.value), c.non_empty_non_zero);
    EXPECT_EQ(s::switch_from(S::Present, c.value), c.present);
  }
}

// Words must match whole and untrimmed, so " off" fails. Case counts unless IgnoreAscii is passed.
TEST(SettingsParse, Words) {
  // Deduced as a std::initializer_list, which needs every element to have the same type; hence
  // each literal is wrapped.
  const auto off = {std::string_view("0"), std::string_view("off"), std::string_view("false"),
                    std::string_view("disable")};
  EXPECT_TRUE(s::is_one_of("OFF", off, s::Case::IgnoreAscii));
  EXPECT_TRUE(s::is_one_of("Disable", off, s::Case::IgnoreAscii));
  EXPECT_FALSE(s::is_one_of("no", off, s::Case::IgnoreAscii));
  EXPECT_FALSE(s::is_one_of("OFF", off));
  EXPECT_FALSE(s::is_one_of(" off", off, s::Case::IgnoreAscii));

  using V = std::vector<std::string_view>;
  // Commas and white space both separate words, and runs of them yield no empty words. An '='
  // stays within its word.
  EXPECT_EQ(s::split_words("info,velmor_comm=debug"), (V{"info", "velmor_comm=debug"}));
  EXPECT_EQ(s::split_words(" a ,, b\tc\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(s::split_words(",  ,"), V{});
}

// Runs `f` and returns what it wrote to standard error.
template <typename F>
std::string stderr_of(F&& f) {
  // GoogleTest allows one capture of standard error at a time, so f must not call this helper
  // itself.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Both ends of the range are allowed: 0 and 100 pass, while 101 gives the default 8. An empty
// value is set but unusable, so it warns where an unset one is silent.
TEST(SettingsRead, IntegersWithDefaultRangeAndWarnings) {
  s::unset("VELMOR_TEST_N");
  EXPECT_EQ(s::read_u64("VELMOR_TEST_N", 8, 0, 100, s::Warn::Yes), 8u);  // unset: silent
  struct Case {
    const char* value;
    std::uint64_t want;
    bool warns;
  } cases[] = {
      {"+20", 20, false}, {"0", 0, false}, {"100", 100, false},
      {"101", 8, true},   {"", 8, true},   {"-5", 8, true}, {"20 ", 8, true},
  };
  for (const auto& c : cases) {
    ScopedEnv e("VELMOR_TEST_N", c.value);
    // Filled in by the lambda, because stderr_of returns the captured text and drops the result of
    // the call.
    std::uint64_t got = 0;
    const std::string err =
        stderr_of([&] { got = s::read_u64("VELMOR_TEST_N", 8, 0, 100, s::Warn::Yes); });
    EXPECT_EQ(got, c.want) << c.value;
    EXPECT_EQ(!err.empty(), c.warns) << c.value;
    // Under Warn::No, never a word.
    EXPECT_EQ(stderr_of([&] { got = s::read_u64("VELMOR_TEST_N", 8, 0, 100, s::Warn::No); }), "");
    EXPECT_EQ(got, c.want);
  }
  ScopedEnv e("VELMOR_TEST_N", "-5");
  // The third argument is the lower bound, so -5 gives way to the default 1. The next call has no
  // bound and returns -5.
  EXPECT_EQ(s::read_i64("VELMOR_TEST_N", 1, 1), 1);
  EXPECT_EQ(s::read_i64("VELMOR_TEST_N", 1), -5);
}

// A set value that cannot be used is named by default, in one line saying why and what is used
// instead, once per process for a name and value; an out-of-range one names the range.
TEST(SettingsRead, UnusableValuesAreNamedOnceByDefault) {
  // Forgets the warnings given by earlier tests; a pair already reported would print nothing and
  // fail its row.
  s::reset_for_tests();
  struct Case {
    const char* name;
    const char* value;
    // Wraps each call so that readers with different argument and result types fit in one table.
    std::function<void()> read;
    const char* line;
  } cases[] = {
      {"VELMOR_TEST_CAP", "0", [] { (void)s::read_capacity("VELMOR_TEST_CAP", 50000, 1, 1'000'000); },
       "velmor: ignoring VELMOR_TEST_CAP=\"0\" (out of range: from 1 to 1000000); using the default 50000\n"},
      {"VELMOR_TEST_N", "0", [] { (void)s::read_u64("VELMOR_TEST_N", 4096, 1); },
       "velmor: ignoring VELMOR_TEST_N=\"0\" (out of range: at least 1); using the default 4096\n"},
      {"VELMOR_TEST_N", "-3", [] { (void)s::read_i64("VELMOR_TEST_N", 7, 0, 9); },
       "velmor: ignoring VELMOR_TEST_N=\"-3\" (out of range: from 0 to 9); using the default 7\n"},
      {"VELMOR_TEST_F", "1.5", [] { (void)s::read_f64("VELMOR_TEST_F", 0.4, s::kOpenUnit); },
       "velmor: ignoring VELMOR_TEST_F=\"1.5\" (out of range); using the default 0.4\n"},
      {"VELMOR_TEST_D", "3m", [] { (void)s::read_duration("VELMOR_TEST_D", Duration::from_secs(10)); },
       "velmor: ignoring VELMOR_TEST_D=\"3m\" (not a duration); using the default 10s\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv e(c.name, c.value);
    EXPECT_EQ(stderr_of(c.read), c.line) << c.name << "=" << c.value;
    // The value is still unusable, but this pair has been reported. The two VELMOR_TEST_N rows
    // show that the same name with another value is reported afresh.
    EXPECT_EQ(stderr_of(c.read), "") << "named twice: " << c.name << "=" << c.value;
  }
  // Lets later tests that use one of these pairs get their warning again.
  s::reset_for_tests();
}

// Each pair is a given name and the expected suggestion, with an empty string for none.
TEST(SettingsNames, ClosestKnownNameOnlyForLikelyTypos) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"VELMOR_SPILL_FRACTON", "VELMOR_SPILL_FRACTION"},  // a letter dropped
      {"VELMOR_SPILL_FRACITON", "VELMOR_SPILL_FRACTION"},  // two letters swapped: one edit
      {"VELMOR_ZSTD_LEVELS", "VELMOR_ZSTD_LEVEL"},
      {"VELMOR_NO_COMPRES", "VELMOR_NO_COMPRESS"},
      {"VELMOR_LOGS", "VELMOR_LOG"},
      // Nearest by edit count, yet unrelated: no suggestion.
      {"VELMOR_DASHBOARD_PORT", ""},
      {"VELMOR_MEMORY_LIMT", ""},
      {"VELMOR_LOG_CAPTURE", ""},
      {"VELMOR_X", ""},
      {"VELMOR_", ""},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(s::closest_known_name(given), expected) << given;
  const auto& names = s::known_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A correct name is its own nearest match, so a caller can tell it from a typo by comparing the
  // result with the input.
  for (std::string_view n : names) EXPECT_EQ(s::closest_known_name(n), n);
}

// The newline, the escape byte and the quote in the value are written out as text, so a value can
// neither split the warning over two lines nor change the terminal's colours.
TEST(SettingsRead, WarningIsOneEscapedLine) {
  ScopedEnv e("VELMOR_TEST_N", "1\n2\x1b[31m\"");
  const std::string err = stderr_of([] { (void)s::read_u64("VELMOR_TEST_N", 8, 0, 10, s::Warn::Yes); });
  EXPECT_EQ(err,
            "velmor: ignoring VELMOR_TEST_N=\"1\\n2\\u{1b}[31m\\\"\" (not an unsigned integer); "
            "using the default 8\n");
}

// kOpenUnit leaves out both ends, so 0 and 1 fall back to 0.5 just as unparsable text does.
TEST(SettingsRead, FloatsAndFractions) {
  struct Case {
    const char* value;
    double want;
  } cases[] = {
      {"0.65", 0.65}, {"1", 0.5}, {"0", 0.5}, {"-0.2", 0.5}, {"1.5", 0.5},
      {"abc", 0.5},   {" 0.7", 0.5}, {"NaN", 0.5}, {"1e-3", 0.001},
  };
  for (const auto& c : cases) {
    ScopedEnv e("VELMOR_TEST_F", c.value);
    EXPECT_EQ(s::read_f64("VELMOR_TEST_F", 0.5, s::kOpenUnit), c.want) << c.value;
  }
  {
    ScopedEnv e("VELMOR_TEST_F", "inf");
    // Infinity is above zero, but as a word it is refused before the range matters. With Accept it
    // passes, so kPositive sets no finite upper limit.
    EXPECT_EQ(s::read_f64("VELMOR_TEST_F", 0.5, s::kPositive), 0.5);
    EXPECT_EQ(s::read_f64("VELMOR_TEST_F", 0.5, s::kPositive, s::FloatWords::Accept),
              std::numeric_limits<double>::infinity());
    // The _opt reader has no default, so an unusable value comes back as nullopt.
    EXPECT_EQ(s::read_f64_opt("VELMOR_TEST_F", s::kNonNegative), std::nullopt);
  }
  {
    ScopedEnv e("VELMOR_TEST_F", "0");
    EXPECT_EQ(s::read_f64_opt("VELMOR_TEST_F", s::kNonNegative), std::optional<double>(0.0));
    EXPECT_EQ(s::read_f64_opt("VELMOR_TEST_F", s::kPositive), std::nullopt);
  }
}

// Reads one variable through three readers to show where they disagree about the same text.
TEST(SettingsRead, DurationsLatenciesAndSwitches) {
  const Duration dflt = Duration::from_secs(10);
  s::unset("VELMOR_TEST_D");
  EXPECT_EQ(s::read_duration("VELMOR_TEST_D", dflt), dflt);
  EXPECT_EQ(s::read_latency("VELMOR_TEST_D"), std::nullopt);
  EXPECT_FALSE(s::read_switch("VELMOR_TEST_D", s::Switch::Present));
  {
    ScopedEnv e("VELMOR_TEST_D", "250ms");
    EXPECT_EQ(s::read_duration("VELMOR_TEST_D", dflt), Duration::from_millis(250));
    EXPECT_EQ(s::read_latency("VELMOR_TEST_D"), Duration::from_millis(250));
  }
  {
    ScopedEnv e("VELMOR_TEST_D", "1.5s");
    Duration got;
    // Depends on this name and value not having been reported earlier in the process, as a second
    // report would be silent.
    EXPECT_NE(stderr_of([&] { got = s::read_duration("VELMOR_TEST_D", dflt); }), "");
    EXPECT_EQ(got, dflt);
    // The fraction that read_duration refuses is valid as a latency: 1.5 s is 1500 ms.
    EXPECT_EQ(s::read_latency("VELMOR_TEST_D"), Duration::from_millis(1500));
  }
  {
    ScopedEnv e("VELMOR_TEST_D", "");
    EXPECT_TRUE(s::read_switch("VELMOR_TEST_D", s::Switch::Present));
    EXPECT_FALSE(s::read_switch("VELMOR_TEST_D", s::Switch::NonEmptyNonZero));
  }
}

TEST(SettingsRead, CapacityTooLargeFallsBackWithWarning) {
  {
    ScopedEnv e("VELMOR_TEST_CAP", "1000000000000");
    std::uint64_t got = 0;
    const std::string err =
        stderr_of([&] { got = s::read_capacity("VELMOR_TEST_CAP", 200, 1, 1'000'000); });
    // The value is above the limit of 1,000,000, yet the result is the default 200, not the limit.
    EXPECT_EQ(got, 200u);
    EXPECT_NE(err.find("VELMOR_TEST_CAP=\"1000000000000\""), std::string::npos) << err;
  }
  {
    ScopedEnv e("VELMOR_TEST_CAP", "0");
    std::uint64_t got = 0;
    EXPECT_EQ(stderr_of([&] { got = s::read_capacity("VELMOR_TEST_CAP", 200, 1, 1'000'000, s::Warn::No); }), "");
    EXPECT_EQ(got, 200u);
  }
  ScopedEnv e("VELMOR_TEST_CAP", "+3");
  EXPECT_EQ(s::read_capacity("VELMOR_TEST_CAP", 200, 1, 1'000'000), 3u);
}

// Counts how often the function below really runs, which the returned value alone could not show.
std::atomic<int> g_reads{0};
// constinit makes compilation fail if the object needs set-up at run time. The environment is
// therefore not read at program start but on the first get.
constinit s::Once<std::uint64_t> g_once_value{[] {
  g_reads.fetch_add(1);
  return s::read_u64("VELMOR_TEST_ONCE", 5);
}};

TEST(SettingsOnce, ReadsOnceUntilReset) {
  s::set("VELMOR_TEST_ONCE", "7");
  // Drops any value cached before the variable was set; in the other order a get in between could
  // cache the old one.
  s::reset_for_tests();
  // The counter is never set back to zero, so the checks below use differences.
  const int before = g_reads.load();
  std::vector<std::thread> threads;
  std::atomic<bool> wrong{false};
  // Eight threads race for the first get. Of their 8000 calls, exactly one may run the reading
  // function, and the others must still see 7.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (g_once_value.get() != 7) wrong = true;
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(g_reads.load() - before, 1);

  s::set("VELMOR_TEST_ONCE", "9");
  EXPECT_EQ(g_once_value.get(), 7u);  // cached: the change is not seen
  s::reset_for_tests();
  EXPECT_EQ(g_once_value.get(), 9u);
  EXPECT_EQ(g_reads.load() - before, 2);
  s::unset("VELMOR_TEST_ONCE");
  s::reset_for_tests();
  // The variable is gone and the cache is empty, so the third read yields the default.
  EXPECT_EQ(g_once_value.get(), 5u);
}

}  // namespace
