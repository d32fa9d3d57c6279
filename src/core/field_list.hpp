// One description per wire record: the ordered list of its fields.
//
// `VELMOR_RECORD_FIELDS(Type, a, b, c)` (at namespace velmor_core scope) declares that
// Type's fields, in wire order, are a, b and c. Encoding, decoding, sizing and the
// debug form are all generated from that list, so they cannot disagree with one
// another. The list must name every member of Type: a structured binding with one name
// per listed field fails to compile (the compiler says Type "decomposes into" more
// elements) when a member is missing, even one that fits in padding and leaves Type's
// size unchanged. A record with no fields must be an empty struct.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace velmor_core {

// Specialised by VELMOR_RECORD_FIELDS for every record.
template <typename T>
struct RecordFields;

// The debug form names a record without its namespace.
constexpr std::string_view record_short_name(std::string_view qualified) {
  auto pos = qualified.rfind("::");
  return pos == std::string_view::npos ? qualified : qualified.substr(pos + 2);
}

template <typename T>
concept WireRecord = requires { RecordFields<T>::kName; };

}  // namespace velmor_core

#define VELMOR_FL_PARENS ()
#define VELMOR_FL_EXPAND(...) VELMOR_FL_EXPAND4(VELMOR_FL_EXPAND4(VELMOR_FL_EXPAND4(VELMOR_FL_EXPAND4(__VA_ARGS__))))
#define VELMOR_FL_EXPAND4(...) VELMOR_FL_EXPAND3(VELMOR_FL_EXPAND3(VELMOR_FL_EXPAND3(VELMOR_FL_EXPAND3(__VA_ARGS__))))
#define VELMOR_FL_EXPAND3(...) VELMOR_FL_EXPAND2(VELMOR_FL_EXPAND2(VELMOR_FL_EXPAND2(VELMOR_FL_EXPAND2(__VA_ARGS__))))
#define VELMOR_FL_EXPAND2(...) VELMOR_FL_EXPAND1(VELMOR_FL_EXPAND1(VELMOR_FL_EXPAND1(VELMOR_FL_EXPAND1(__VA_ARGS__))))
#define VELMOR_FL_EXPAND1(...) __VA_ARGS__
#define VELMOR_FL_FOR_EACH(m, T, ...) __VA_OPT__(VELMOR_FL_EXPAND(VELMOR_FL_HELPER(m, T, __VA_ARGS__)))
#define VELMOR_FL_HELPER(m, T, a1, ...) m(T, a1) __VA_OPT__(VELMOR_FL_AGAIN VELMOR_FL_PARENS(m, T, __VA_ARGS__))
#define VELMOR_FL_AGAIN() VELMOR_FL_HELPER

#define VELMOR_FL_VISIT(T, f) &&v(#f, r.f)
#define VELMOR_FL_ONE(T, f) +1
#define VELMOR_FL_SUM(T, f) +C<std::remove_cvref_t<decltype(T::f)>>::kMinSize

// `sum_min_size<C>()` adds C<field type>::kMinSize over the fields.
// `each(record, visitor)` calls visitor(name, field) for every field in order and
// stops at the first call that returns false; it returns whether all returned true.
#define VELMOR_RECORD_FIELDS(Type, ...)                                          \
  template <>                                                                    \
  struct RecordFields<Type> {                                                    \
    static constexpr std::string_view kName = record_short_name(#Type);          \
    template <typename R, typename V>                                            \
    static bool each([[maybe_unused]] R& r, [[maybe_unused]] V&& v) {            \
      return true VELMOR_FL_FOR_EACH(VELMOR_FL_VISIT, Type, __VA_ARGS__);        \
    }                                                                            \
    template <template <typename> class C>                                       \
    static constexpr std::size_t sum_min_size() {                                \
      return 0 VELMOR_FL_FOR_EACH(VELMOR_FL_SUM, Type, __VA_ARGS__);             \
    }                                                                            \
    static void every_member_is_listed([[maybe_unused]] const Type& velmor_fl_r) { \
      __VA_OPT__([[maybe_unused]] auto& [__VA_ARGS__] = velmor_fl_r;)           \
    }                                                                            \
    static_assert((0 VELMOR_FL_FOR_EACH(VELMOR_FL_ONE, Type, __VA_ARGS__)) != 0 || \
                      std::is_empty_v<Type>,                                     \
                  "a record with no listed fields must have no members");        \
  }
