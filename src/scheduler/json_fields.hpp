// The shapes the dashboard's update and the observability reports repeat, each with one home:
// a keyed scalar, a member present only with its value, a keyed array of rows written by one
// row writer, a list of texts, metadata pairs, a span's start and stop.
//
//   begin_report(w, timestamp_ms);                  // {"timestamp_ms":…
//   put_u64(w, "total", n);
//   put_array(w, "tasks", rows, write_row);          // "tasks":[write_row(w, row)…]
//   w.end_object();
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_writer.hpp"

namespace velmor_scheduler {

using velmor_base::JsonWriter;

inline void put_u64(JsonWriter& w, std::string_view k, uint64_t v) {
  w.key(k);
  w.u64(v);
}
inline void put_i64(JsonWriter& w, std::string_view k, int64_t v) {
  w.key(k);
  w.i64(v);
}
inline void put_f64(JsonWriter& w, std::string_view k, double v) {
  w.key(k);
  w.f64(v);
}
inline void put_bool(JsonWriter& w, std::string_view k, bool v) {
  w.key(k);
  w.boolean(v);
}
inline void put_string(JsonWriter& w, std::string_view k, std::string_view v) {
  w.key(k);
  w.string(v);
}

// A text that may be absent, as the text or null.
template <typename T>
void string_or_null(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    w.string(*v);
  else
    w.null();
}

// Members that readers find missing rather than null when there is no value.
template <typename T>
void put_string_if(JsonWriter& w, std::string_view k, const std::optional<T>& v) {
  if (v) put_string(w, k, *v);
}
inline void put_u64_if(JsonWriter& w, std::string_view k, const std::optional<uint64_t>& v) {
  if (v) put_u64(w, k, *v);
}

// `k` and an array of `items`, each written by `write_one(w, item)`.
template <typename Seq, typename F>
void put_array(JsonWriter& w, std::string_view k, const Seq& items, F&& write_one) {
  w.key(k);
  w.begin_array();
  for (const auto& item : items) write_one(w, item);
  w.end_array();
}

template <typename Seq>
void put_strings(JsonWriter& w, std::string_view k, const Seq& texts) {
  put_array(w, k, texts, [](JsonWriter& out, std::string_view t) { out.string(t); });
}

// Metadata as [[name, value], …], in its own order.
template <typename Pairs>
void write_pairs(JsonWriter& w, const Pairs& pairs) {
  w.begin_array();
  for (const auto& [name, value] : pairs) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
}

// "metadata", left out when there is none.
template <typename Pairs>
void put_metadata_if_any(JsonWriter& w, const Pairs& pairs) {
  if (pairs.empty()) return;
  w.key("metadata");
  write_pairs(w, pairs);
}

inline void put_start_stop(JsonWriter& w, uint64_t start_ns, uint64_t stop_ns) {
  put_u64(w, "start_ns", start_ns);
  put_u64(w, "stop_ns", stop_ns);
}

// Opens a report's object with the moment it was taken.
inline void begin_report(JsonWriter& w, uint64_t timestamp_ms) {
  w.begin_object();
  put_u64(w, "timestamp_ms", timestamp_ms);
}

}  // namespace velmor_scheduler
