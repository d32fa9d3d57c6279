// A small streaming writer of compact JSON text.
//
// Numbers: integers in decimal; finite doubles in the shortest form that reads back
// to the same value, always with a fraction or an exponent (1.0 -> "1.0", 1e21 ->
// "1e+21"; see append_f64_json); NaN and infinities as null. Strings escape the quotation mark, the
// backslash and control characters below U+0020; other characters are written as
// UTF-8, and bytes that are not valid UTF-8 become U+FFFD so the output stays valid.
// Keys are written in the order given; commas are placed by the writer.
//
//   JsonWriter w;
//   w.begin_object();
//   w.key("n"); w.u64(3);
//   w.key("xs"); w.begin_array(); w.f64(1.0); w.null(); w.end_array();
//   w.end_object();
//   // w.str() == R"({"n":3,"xs":[1.0,null]})"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_base {

// Appends `s` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; the value call that follows completes it.
  void key(std::string_view k);

  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void boolean(bool v);
  void null();
  // A value already rendered as JSON, written unchanged.
  void raw(std::string_view json);

  template <typename T, typename F>
  void optional(const std::optional<T>& v, F&& write) {
    if (v)
      write(*this, *v);
    else
      null();
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> has_items_;  // per open container: a value was written
  bool after_key_ = false;
};

}  // namespace velmor_base
