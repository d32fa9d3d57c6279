/*
 * Compares the exact text JsonWriter produces, then has Boost.JSON parse the same text, so that an
 * expected string which is not JSON itself cannot pass unnoticed. One test covers nesting,
 * separators and scalars; the other runs a table of strings through the escaping.
 */
#include "base/json_writer.hpp"

#include "base/text.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <limits>

using velmor_base::JsonWriter;

namespace {

TEST(JsonWriter, NestedContainersAndScalars) {
  JsonWriter w;
  w.begin_object();
  w.key("n");
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.key("i");
  w.i64(-5);
  w.key("xs");
  w.begin_array();
  w.f64(1.0);
  // JSON has no NaN or infinity, so both are expected as null, while the 1.0 above keeps its
  // decimal point.
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.f64(-std::numeric_limits<double>::infinity());
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("o");
  w.begin_object();
  w.key("s");
  w.string("x");
  w.key("raw");
  w.raw("[1,2]");
  w.key("opt");
  w.optional(std::optional<double>(16.0), [](JsonWriter& j, double v) { j.f64(v); });
  w.key("none");
  w.optional(std::optional<double>(), [](JsonWriter& j, double v) { j.f64(v); });
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"n":18446744073709551615,"i":-5,"xs":[1.0,null,null,true,null,{},[]],)"
            R"("o":{"s":"x","raw":[1,2],"opt":16.0,"none":null}})");
  EXPECT_NO_THROW(boost::json::parse(w.str()));
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
      {"bad \xff\xe2\x82", "\"bad \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.string(c.in);
    EXPECT_EQ(w.str(), c.want);
    auto v = boost::json::parse(w.str());
    // Each of the three bad bytes in the table's last entry becomes U+FFFD, so only valid UTF-8
    // can be expected back unchanged.
    if (velmor_base::is_valid_utf8(c.in)) {
      EXPECT_EQ(std::string_view(v.as_string()), c.in);
    }
  }
}

}  // namespace
