// Debug forms of wire records, generated from their field lists: `Name { field: value,
// ... }`, texts quoted with escapes, lists as [a, b], optional values as Some(x) or None,
// pairs and tuples as (a, b), numbers as written. Used for log lines and test output.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "core/field_list.hpp"

namespace velmor_core::debug_form {

// Turns values into readable text by appending to one output string. The put template selects a
// Debug specialization by type at compile time, and the forms for containers, records and families
// call put again for their parts, so nesting works to any depth. Strings and doubles are delegated
// to the base text helpers, while text wraps it all for callers who want a new string.
inline void put_quoted(std::string& out, std::string_view s) { velmor_base::append_debug_str(out, s); }
inline void put_f64(std::string& out, double v) { velmor_base::debug_append(out, v); }

// Declared without a body, so a type with no matching specialization fails to compile.
template <typename T>
struct Debug;

template <typename T>
void put(std::string& out, const T& v) {
  Debug<T>::put(out, v);
}

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Debug<T> {
  static void put(std::string& out, const T& v) {
    // The longest 64-bit decimals take 20 characters, so the conversion cannot run out of room. No
    // terminator is written, hence the append by end pointer.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
};

template <>
struct Debug<bool> {
  static void put(std::string& out, const bool& v) { out += v ? "true" : "false"; }
};

template <>
struct Debug<double> {
  static void put(std::string& out, const double& v) { put_f64(out, v); }
};

template <>
struct Debug<std::string> {
  static void put(std::string& out, const std::string& v) { put_quoted(out, v); }
};

template <typename It>
void put_seq(std::string& out, It first, It last, char open, char close) {
  out += open;
  bool sep = false;
  for (; first != last; ++first) {
    if (sep) out += ", ";
    sep = true;
    put(out, *first);
  }
  out += close;
}

template <typename T>
struct Debug<std::vector<T>> {
  static void put(std::string& out, const std::vector<T>& v) { put_seq(out, v.begin(), v.end(), '[', ']'); }
};

template <typename T, std::size_t N>
struct Debug<std::array<T, N>> {
  static void put(std::string& out, const std::array<T, N>& v) { put_seq(out, v.begin(), v.end(), '[', ']'); }
};

template <typename T>
struct Debug<std::optional<T>> {
  static void put(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    // Qualified because the static member put hides the namespace function of that name.
    debug_form::put(out, *v);
    out += ')';
  }
};

template <typename A, typename B>
struct Debug<std::pair<A, B>> {
  static void put(std::string& out, const std::pair<A, B>& v) {
    out += '(';
    debug_form::put(out, v.first);
    out += ", ";
    debug_form::put(out, v.second);
    out += ')';
  }
};

template <typename... Ts>
struct Debug<std::tuple<Ts...>> {
  static void put(std::string& out, const std::tuple<Ts...>& v) {
    out += '(';
    bool sep = false;
    // The comma fold runs left to right, and sep is read before it is set, so only the first
    // element lacks a separator: (1, true).
    std::apply(
        [&](const auto&... e) {
          ((out += sep ? ", " : "", sep = true, debug_form::put(out, e)), ...);
        },
        v);
    out += ')';
  }
};

// Records whose debug form is a one-element tuple, `Name(value)`.
template <typename T>
inline constexpr bool kTupleForm = false;

// A record P with fields a = 1 and b = true gives P { a: 1, b: true }; one without fields gives
// just P, since the opening brace comes with the first field.
template <WireRecord T>
struct Debug<T> {
  static void put(std::string& out, const T& v) {
    out += RecordFields<T>::kName;
    if constexpr (kTupleForm<T>) {
      // No separator is written here, so kTupleForm suits only records with a single field.
      out += '(';
      RecordFields<T>::each(v, [&out](std::string_view, const auto& f) {
        debug_form::put(out, f);
        return true;
      });
      out += ')';
    } else {
      bool first = true;
      RecordFields<T>::each(v, [&](std::string_view name, const auto& f) {
        out += first ? " { " : ", ";
        first = false;
        out += name;
        out += ": ";
        debug_form::put(out, f);
        return true;
      });
      if (!first) out += " }";
    }
  }
};

// Families (classes derived from their std::variant `Variant`): the alternative's form.
template <typename T>
  requires requires { typename T::Variant; } && std::is_base_of_v<typename T::Variant, T>
struct Debug<T> {
  static void put(std::string& out, const T& v) {
    // The cast hands std::visit the plain variant base. The output carries the alternative's form
    // only, without the family's name.
    std::visit([&out](const auto& a) { debug_form::put(out, a); }, static_cast<const typename T::Variant&>(v));
  }
};

template <typename T>
std::string text(const T& v) {
  std::string out;
  put(out, v);
  return out;
}

}  // namespace velmor_core::debug_form
