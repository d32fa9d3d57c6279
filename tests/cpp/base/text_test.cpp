/*
 * Runs tables of inputs through helpers that check and convert UTF-8, make text fit for one log
 * line, print values in a debug form, and format sizes and floating-point numbers. The append
 * functions add to a string the caller owns, so several can build one line in turn. Two small
 * types defined here bring their own debug_append, which lets debug_string print them alone or
 * inside containers. No state passes from one test to the next.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace velmor_base;

namespace {

// An error holds the index where the bad sequence starts and its length, or no length when the
// input ends inside a character. In "ab\xe2\x28\xa1" the bad part starts at 2 and is 1 byte long,
// because 0x28 cannot continue 0xe2. Overlong forms, surrogates and values above U+10FFFF also
// have length 1, since their second byte is already outside the range allowed after that first
// byte.
TEST(Utf8, ValidationReportsFirstBadSequence) {
  const std::optional<std::uint8_t> incomplete;
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> want;  // nullopt: valid
  } cases[] = {
      {"", {}},
      {"plain ascii text", {}},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", {}},
      {"\xf4\x8f\xbf\xbf", {}},                         // U+10FFFF
      {"\xff", Utf8Error{0, 1}},
      {"\xe2\x82", Utf8Error{0, incomplete}},
      {"ab\xe2\x28\xa1", Utf8Error{2, 1}},
      {"\xf0\x9f\x98", Utf8Error{0, incomplete}},
      {"\xf0\x9f\x28", Utf8Error{0, 2}},
      {"\xf0\x9f\x98\x28", Utf8Error{0, 3}},
      {"\x80", Utf8Error{0, 1}},                          // a lone continuation byte
      {"\xc0\x80", Utf8Error{0, 1}},                      // overlong
      {"\xe0\x80\x80", Utf8Error{0, 1}},                  // overlong
      {"\xed\xa0\x80", Utf8Error{0, 1}},                  // surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},              // above U+10FFFF
      {"\xf5\x80\x80\x80", Utf8Error{0, 1}},
      {"0123456789abcdefg\xc3", Utf8Error{17, incomplete}},  // past the ASCII fast path
      {"0123456789abcdef\xc3\xa9\xff", Utf8Error{18, 1}},
  };
  for (const auto& c : cases) {
    auto r = validate_utf8(c.bytes);
    // The bytes may not be printable, so they are escaped for the failure message.
    SCOPED_TRACE(escape_line(c.bytes));
    if (!c.want) {
      EXPECT_TRUE(r.ok());
    } else {
      // Has to stop the test here: reading error() from a successful result would make no sense.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.want);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.want.has_value());
  }
}

// The index is where the bad sequence starts, so the valid "abc" gives 3. The word "bytes" stays
// plural even for one.
TEST(Utf8, ErrorTexts) {
  EXPECT_EQ(utf8_error_text(validate_utf8("\xff").error()),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_error_text(validate_utf8("\xe2\x82").error()),
            "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(utf8_error_text(validate_utf8("abc\xf0\x9f\x98\x28").error()),
            "invalid utf-8 sequence of 3 bytes from index 3");
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // Covers each encoded length from one to four bytes, and the last valid code point.
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    std::size_t len = 0;
    // Also sets len to the number of bytes used, which must match what append_utf8 wrote.
    EXPECT_EQ(decode_utf8_at(s, 0, len), std::optional<char32_t>(c));
    EXPECT_EQ(len, s.size());
  }
  std::size_t len = 0;
  EXPECT_EQ(decode_utf8_at("\xe2\x82", 0, len), std::nullopt);
}

// Besides control characters, U+0085 and U+2028 are escaped because some programs break lines at
// them. Quotes, backslashes and other valid text stay unchanged, unlike in the debug form.
TEST(TextEscape, OneLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x85 ls \xe2\x80\xa8", "c1 \\u{85} ls \\u{2028}"},
      {"caf\xc3\xa9 \"q\" C:\\dir", "caf\xc3\xa9 \"q\" C:\\dir"},
      {"bad \xff byte", "bad \\xff byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_line(c.in), c.want);
}

// The limit applies to the text kept, and the note about the rest comes on top. For "ab\xc3\xa9z"
// a limit of 3 falls inside the two-byte character, so the cut moves back to 2 and leaves 3 bytes.
// In escape_line_cut the limit counts escaped output but the note counts input: "a\nbc" fills 4
// with a, \, n and b, leaving 1 byte.
TEST(TextEscape, CutForALogLine) {
  EXPECT_EQ(cut_text("short", 5), "short");
  EXPECT_EQ(cut_text("abcdef", 4), "abcd ... (2 more bytes)");
  EXPECT_EQ(cut_text("ab\xc3\xa9z", 3), "ab ... (3 more bytes)");  // é is not split
  EXPECT_EQ(escape_line_cut("a\nb", 4), "a\\nb");
  EXPECT_EQ(escape_line_cut("a\nbc", 4), "a\\nb ... (1 more bytes)");
  EXPECT_EQ(escape_line_cut("ab\n", 3), "ab ... (1 more bytes)");  // an escape is not split
  EXPECT_EQ(escape_line_cut("\xff\xff", 5), "\\xff ... (1 more bytes)");
  const std::string huge(1 << 20, 'x');
  // Without a limit argument, kLogTextMax applies. The extra 32 leaves room for the note, which
  // takes 25 bytes for a seven-digit count.
  EXPECT_LE(cut_text(huge).size(), kLogTextMax + 32);
  EXPECT_LE(escape_line_cut(huge).size(), kLogTextMax + 32);
  // Here the count is of debug text: 1048576 letters plus brackets and quotes make 1048580 bytes,
  // less the 8 kept.
  EXPECT_EQ(debug_string_cut(std::vector<std::string>{huge}, 8), "[\"xxxxxx ... (1048572 more bytes)");
}

TEST(DebugForm, Strings) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a\"b\n", R"("a\"b\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tcr\r", R"("tab\tcr\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"it's caf\xc3\xa9", "\"it's caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.want);
}

struct Point {
  std::int32_t x;
  std::optional<std::string> label;
};
// Must be in the same namespace as Point, so that debug_string finds it by argument-dependent
// lookup. Each field call returns the builder, and finish closes the braces.
void debug_append(std::string& out, const Point& p) {
  DebugStruct(out, "Point").field("x", p.x).field("label", p.label).finish();
}

struct Unit {};
// With no fields, finish leaves the bare name without braces.
void debug_append(std::string& out, const Unit&) { DebugStruct(out, "Unit").finish(); }

TEST(DebugForm, ComposedValues) {
  EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_string(std::vector<std::string>{}), "[]");
  // std::set iterates in sorted order, so the output does not follow the order of insertion.
  EXPECT_EQ(debug_string(std::set<std::string>{"b", "a"}), R"({"a", "b"})");
  EXPECT_EQ(debug_string(std::map<std::string, int>{{"k", 1}, {"l", -2}}), R"({"k": 1, "l": -2})");
  EXPECT_EQ(debug_string(std::optional<std::string>("w")), R"(Some("w"))");
  EXPECT_EQ(debug_string(std::optional<int>()), "None");
  EXPECT_EQ(debug_string(std::pair<std::string, std::uint64_t>("k", 3)), R"(("k", 3))");
  // The trailing comma marks a tuple of one, as opposed to a value in parentheses.
  EXPECT_EQ(debug_string(std::tuple<std::string>("k")), R"(("k",))");
  EXPECT_EQ(debug_string(std::tuple<int, bool, double>(1, true, 2.0)), "(1, true, 2.0)");
  EXPECT_EQ(debug_string(std::vector<std::optional<std::vector<std::uint8_t>>>{
                std::vector<std::uint8_t>{7}, std::nullopt}),
            "[Some([7]), None]");
  EXPECT_EQ(debug_string(Point{-3, "a\"b"}), R"(Point { x: -3, label: Some("a\"b") })");
  EXPECT_EQ(debug_string(std::vector<Point>{{1, std::nullopt}}), "[Point { x: 1, label: None }]");
  EXPECT_EQ(debug_string(Unit{}), "Unit");

  std::string out;
  DebugTuple(out, "Blob").item(std::vector<std::uint8_t>{1, 2}).finish();
  out += ' ';
  DebugTuple(out, "Scheduler").finish();
  out += ' ';
  // field_text inserts its text as it is, so the length shows as 4 and not as a quoted string.
  DebugStruct(out, "ZeroCopyBuffer").field_text("len", "4").finish();
  out += ' ';
  // Bytes are printed unsigned: 0xff is 255 even where char is signed.
  append_debug_byte_list(out, "\x01\xff");
  EXPECT_EQ(out, "Blob([1, 2]) Scheduler ZeroCopyBuffer { len: 4 } [1, 255]");
}

// The unit is chosen before rounding: 1048575 is just under 1 MiB, so it stays in KiB and rounds
// up to 1024.0. TiB is the largest unit, so the greatest input gives 2^24 of them.
TEST(NumberText, FormatBytes) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {1ull << 40, "1.0 TiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.want) << c.n;
}

// Uses two decimals for GiB and has no larger unit, so 2^40 bytes print as 1024.00 GiB.
TEST(NumberText, Human) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1572864, "1.5 MiB"},
      {2147483648ull, "2.00 GiB"},
      {1ull << 40, "1024.00 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

// The three forms switch to an exponent at different sizes. 1.5e-7 has one in the debug form but
// not in JSON, which starts at 1.5e-8; the plain form writes out all the digits. Debug and JSON
// keep ".0" on whole numbers written without an exponent.
TEST(NumberText, Floats) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    const char* plain;
    const char* debug;
    const char* json;  // nullptr: not finite
  } cases[] = {
      {30.0, "30", "30.0", "30.0"},
      {2.5, "2.5", "2.5", "2.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1.5e-7, "0.00000015", "1.5e-7", "0.00000015"},
      {1.5e-8, "0.000000015", "1.5e-8", "1.5e-8"},
      {1e16, "10000000000000000", "1e16", "10000000000000000.0"},
      {123456789.0, "123456789", "123456789.0", "123456789.0"},
      {1e21, "1000000000000000000000", "1e21", "1e+21"},
      {kInf, "inf", "inf", nullptr},
      {-kInf, "-inf", "-inf", nullptr},
      {kNaN, "NaN", "NaN", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(f64_plain(c.v), c.plain);
    std::string d;
    append_f64_debug(d, c.v);
    EXPECT_EQ(d, c.debug);
    // JSON has no way to write infinity or NaN, so those rows skip the call.
    if (c.json) {
      std::string j;
      append_f64_json(j, c.v);
      EXPECT_EQ(j, c.json);
    }
  }
  // Shortest text reads back to the same value.
  for (double v : {0.1 + 0.2, 5e-324, 1.7976931348623157e308, 2.0 / 3}) {
    // The values include a sum that needs 17 digits and the smallest and largest positive doubles,
    // where a lost digit would change the result.
    EXPECT_EQ(std::strtod(f64_plain(v).c_str(), nullptr), v);
    std::string j;
    append_f64_json(j, v);
    EXPECT_EQ(std::strtod(j.c_str(), nullptr), v);
  }
}

}  // namespace
