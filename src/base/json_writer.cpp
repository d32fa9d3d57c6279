/*
 * Builds compact JSON by appending to one string as the calls arrive, with no tree kept in memory.
 * Value calls and key() first go through before_value(), which decides on the comma from a stack
 * holding one flag per open container. The caller has to pair begin and end calls and follow each
 * key with exactly one value, as the writer does not check this.
 */
#include "base/json_writer.hpp"

#include <cmath>

#include "base/text.hpp"

namespace velmor_base {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t len = 0;
      if (decode_utf8_at(s, i, len)) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        // One bad byte gives one U+FFFD and a step of one, so decoding is tried again at the very
        // next byte.
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

// A value right after its key takes no comma, since key() has already placed one if needed. In
// [1,2] the flag is false at 1 and true at 2, so only 2 gets a comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  out_ += '}';
  if (!has_items_.empty()) has_items_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  out_ += ']';
  if (!has_items_.empty()) has_items_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  append_u64(out_, v);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  append_i64(out_, v);
}

void JsonWriter::f64(double v) {
  before_value();
  if (std::isfinite(v))
    append_f64_json(out_, v);
  else
    out_ += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
}

}  // namespace velmor_base
