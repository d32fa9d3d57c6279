// Building blocks of the binary message form: a writer that appends to a byte list,
// a bounds-checked reader with a sticky error, and `Codec<T>` for every kind of value
// (numbers, texts, byte strings, lists, optionals, pairs, tuples, arrays, records
// described by VELMOR_RECORD_FIELDS, and tagged families). Used by encoding.cpp.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoding.hpp"
#include "core/field_list.hpp"
#include "base/text.hpp"

namespace velmor_core {
class SharedBytes;
}

namespace velmor_core::wire {

// Value buffers of at least this many bytes are read in place from a shared block.
inline constexpr std::size_t kSharedBufferMin = std::size_t{64} << 10;

// Lists reserve at most this many bytes of elements ahead of the elements read.
inline constexpr std::size_t kMaxListReserveBytes = 1u << 20;

inline constexpr char kEofText[] = "io error: unexpected end of file";
inline constexpr char kLengthText[] = "io error: ";

// Appends to `out`. Small items gather in a staging block and reach the list in one
// insert, so a record of many numbers costs few calls into the vector; call finish()
// once at the end.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  // Byte fields of kSharedBufferMin bytes or more are listed in `pieces`, not copied.
  Writer(std::vector<std::uint8_t>& out, std::vector<EncodedPiece>& pieces) : out_(out), pieces_(&pieces) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // `may_change`: the bytes' owner may still write them (kept with a piece left in place).
  void bytes(const void* p, std::size_t n, bool may_change = false) {
    if (n <= kSmall) {
      if (used_ + n > sizeof stage_) flush();
      if (n != 0) std::memcpy(stage_ + used_, p, n);
      used_ += n;
      return;
    }
    flush();
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (pieces_ != nullptr && n >= kSharedBufferMin) {
      pieces_->push_back(EncodedPiece{out_.size(), b, n, may_change});
      return;
    }
    out_.insert(out_.end(), b, b + n);
  }
  template <typename T>
  void le(T v) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    if (used_ + sizeof(T) > sizeof stage_) flush();
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(stage_ + used_, &u, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) stage_[used_ + i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
    used_ += sizeof(T);
  }
  void finish() { flush(); }

 private:
  static constexpr std::size_t kSmall = 64;
  void flush() {
    out_.insert(out_.end(), stage_, stage_ + used_);
    used_ = 0;
  }
  std::vector<std::uint8_t>& out_;
  std::vector<EncodedPiece>* pieces_ = nullptr;
  std::size_t used_ = 0;
  std::uint8_t stage_[512];
};

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool failed = false;
  std::string error;
  // The shared block the bytes lie in, when there is one: large value buffers are then read
  // as parts of it instead of copies.
  const SharedBytes* backing = nullptr;
  // Set to look only for where the first large value buffer begins: the read stops there,
  // recording the offset from `p`'s start in `*probe`.
  const std::uint8_t* probe_start = nullptr;
  std::size_t* probe = nullptr;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  bool fail(std::string text) {
    if (!failed) {
      failed = true;
      error = std::move(text);
    }
    return false;
  }
  bool eof() { return fail(kEofText); }

  bool take(void* dst, std::size_t n) {
    if (remaining() < n) return eof();
    if (n != 0) std::memcpy(dst, p, n);
    p += n;
    return true;
  }
  template <typename T>
  bool le(T& v) {
    static_assert(std::is_integral_v<T>);
    if (remaining() < sizeof(T)) return eof();
    using U = std::make_unsigned_t<T>;
    U u = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&u, p, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(p[i]) << (8 * i);
    }
    p += sizeof(T);
    v = static_cast<T>(u);
    return true;
  }
  // A length in front of text: it must fit in what remains before anything is made.
  bool text_length(std::size_t& n) {
    std::uint64_t len = 0;
    if (!le(len)) return false;
    if (len > remaining()) return fail(kLengthText);
    n = static_cast<std::size_t>(len);
    return true;
  }
  bool utf8(const std::uint8_t* s, std::size_t n) {
    auto res = velmor_base::validate_utf8(std::string_view(reinterpret_cast<const char*>(s), n));
    if (res.ok()) return true;
    return fail("string is not valid utf8: " + velmor_base::utf8_error_text(res.error()));
  }
  bool variant_index(std::uint32_t& idx, std::size_t count) {
    if (!le(idx)) return false;
    if (idx >= count) {
      return fail("invalid value: integer `" + std::to_string(idx) +
                  "`, expected variant index 0 <= i < " + std::to_string(count));
    }
    return true;
  }
  bool presence(bool& present) {
    std::uint8_t t = 0;
    if (!le(t)) return false;
    if (t > 1) return fail("tag for enum is not valid, found " + std::to_string(t));
    present = t == 1;
    return true;
  }
};

// Codec<T>: size(v) is the exact encoded length, write appends it, read fills a
// default-made value (false with the reader's error set on failure), and kMinSize is
// the fewest bytes any value of T can take (bounds list reservations).
template <typename T>
struct Codec;

template <typename T>
concept WireInt = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                  std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint64_t> ||
                  std::is_same_v<T, std::int64_t>;

template <WireInt T>
struct Codec<T> {
  static constexpr std::size_t kMinSize = sizeof(T);
  static std::size_t size(const T&) { return sizeof(T); }
  static void write(Writer& w, const T& v) { w.le(v); }
  static bool read(Reader& r, T& v) { return r.le(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::size_t kMinSize = 1;
  static std::size_t size(const bool&) { return 1; }
  static void write(Writer& w, const bool& v) { w.le(static_cast<std::uint8_t>(v ? 1 : 0)); }
  static bool read(Reader& r, bool& v) {
    std::uint8_t b = 0;
    if (!r.le(b)) return false;
    if (b > 1) return r.fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
    v = b == 1;
    return true;
  }
};

template <>
struct Codec<double> {
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const double&) { return 8; }
  static void write(Writer& w, const double& v) { w.le(std::bit_cast<std::uint64_t>(v)); }
  static bool read(Reader& r, double& v) {
    std::uint64_t bits = 0;
    if (!r.le(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const std::string& s) { return 8 + s.size(); }
  static void write(Writer& w, const std::string& s) {
    w.le(static_cast<std::uint64_t>(s.size()));
    w.bytes(s.data(), s.size());
  }
  static bool read(Reader& r, std::string& s) {
    std::size_t n = 0;
    if (!r.text_length(n)) return false;
    if (!r.utf8(r.p, n)) return false;
    s.assign(reinterpret_cast<const char*>(r.p), n);
    r.p += n;
    return true;
  }
};

// Reads a byte string that the wire form treats as a list of single bytes: running out
// of input is an end-of-file error, and nothing is reserved beyond what is present.
inline bool read_byte_list(Reader& r, const std::uint8_t*& data, std::size_t& n) {
  std::uint64_t count = 0;
  if (!r.le(count)) return false;
  if (count > r.remaining()) {
    r.p = r.end;
    return r.eof();
  }
  n = static_cast<std::size_t>(count);
  data = r.p;
  r.p += n;
  return true;
}

// An owned byte list.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const std::vector<std::uint8_t>& v) { return 8 + v.size(); }
  static void write(Writer& w, const std::vector<std::uint8_t>& v) {
    w.le(static_cast<std::uint64_t>(v.size()));
    w.bytes(v.data(), v.size());
  }
  static bool read(Reader& r, std::vector<std::uint8_t>& v) {
    const std::uint8_t* data = nullptr;
    std::size_t n = 0;
    if (!read_byte_list(r, data, n)) return false;
    v.assign(data, data + n);
    return true;
  }
};

template <typename T>
std::size_t list_reserve(std::uint64_t count, std::size_t remaining) {
  std::uint64_t cap = kMaxListReserveBytes / sizeof(T);
  std::uint64_t fit = remaining / Codec<T>::kMinSize;
  std::uint64_t n = count;
  if (cap < n) n = cap;
  if (fit < n) n = fit;
  return static_cast<std::size_t>(n);
}

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const std::vector<T>& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      return 8 + v.size() * sizeof(T);
    } else {
      std::size_t n = 8;
      for (const auto& e : v) n += Codec<T>::size(e);
      return n;
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.le(static_cast<std::uint64_t>(v.size()));
    for (const auto& e : v) Codec<T>::write(w, e);
  }
  static bool read(Reader& r, std::vector<T>& v) {
    std::uint64_t count = 0;
    if (!r.le(count)) return false;
    v.clear();
    v.reserve(list_reserve<T>(count, r.remaining()));
    for (std::uint64_t i = 0; i < count; ++i) {
      T e{};
      if (!Codec<T>::read(r, e)) return false;
      v.push_back(std::move(e));
    }
    return true;
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t kMinSize = 1;
  static std::size_t size(const std::optional<T>& v) { return 1 + (v ? Codec<T>::size(*v) : 0); }
  static void write(Writer& w, const std::optional<T>& v) {
    w.le(static_cast<std::uint8_t>(v ? 1 : 0));
    if (v) Codec<T>::write(w, *v);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    bool present = false;
    if (!r.presence(present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::read(r, *v);
  }
};

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static constexpr std::size_t kMinSize = Codec<A>::kMinSize + Codec<B>::kMinSize;
  static std::size_t size(const std::pair<A, B>& v) { return Codec<A>::size(v.first) + Codec<B>::size(v.second); }
  static void write(Writer& w, const std::pair<A, B>& v) {
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
  }
  static bool read(Reader& r, std::pair<A, B>& v) {
    return Codec<A>::read(r, v.first) && Codec<B>::read(r, v.second);
  }
};

template <typename... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr std::size_t kMinSize = (Codec<Ts>::kMinSize + ... + 0);
  static std::size_t size(const std::tuple<Ts...>& v) {
    return std::apply([](const auto&... e) { return (Codec<std::remove_cvref_t<decltype(e)>>::size(e) + ... + 0); }, v);
  }
  static void write(Writer& w, const std::tuple<Ts...>& v) {
    std::apply([&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::write(w, e), ...); }, v);
  }
  static bool read(Reader& r, std::tuple<Ts...>& v) {
    return std::apply([&](auto&... e) { return (Codec<std::remove_cvref_t<decltype(e)>>::read(r, e) && ...); }, v);
  }
};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
  static constexpr std::size_t kMinSize = N * Codec<T>::kMinSize;
  static std::size_t size(const std::array<T, N>& v) {
    std::size_t n = 0;
    for (const auto& e : v) n += Codec<T>::size(e);
    return n;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    for (const auto& e : v) Codec<T>::write(w, e);
  }
  static bool read(Reader& r, std::array<T, N>& v) {
    for (auto& e : v) {
      if (!Codec<T>::read(r, e)) return false;
    }
    return true;
  }
};

// Records: their fields in declared order, nothing between them.
template <WireRecord T>
struct Codec<T> {
  static constexpr std::size_t kMinSize = RecordFields<T>::template sum_min_size<Codec>() > 0
                                              ? RecordFields<T>::template sum_min_size<Codec>()
                                              : 1;
  static std::size_t size(const T& v) {
    std::size_t n = 0;
    RecordFields<T>::each(v, [&n](std::string_view, const auto& f) {
      n += Codec<std::remove_cvref_t<decltype(f)>>::size(f);
      return true;
    });
    return n;
  }
  static void write(Writer& w, const T& v) {
    RecordFields<T>::each(v, [&w](std::string_view, const auto& f) {
      Codec<std::remove_cvref_t<decltype(f)>>::write(w, f);
      return true;
    });
  }
  static bool read(Reader& r, T& v) {
    return RecordFields<T>::each(v, [&r](std::string_view, auto& f) {
      return Codec<std::remove_cvref_t<decltype(f)>>::read(r, f);
    });
  }
};

// Families: a class derived from its std::variant `Variant` of records; written as the
// u32 index of the alternative followed by the alternative's fields.
template <typename T>
concept WireFamily = requires { typename T::Variant; } && std::is_base_of_v<typename T::Variant, T>;

template <WireFamily T>
struct Codec<T> {
  using V = typename T::Variant;
  static constexpr std::size_t kCount = std::variant_size_v<V>;
  static constexpr std::size_t kMinSize = 4;

  static std::size_t size(const T& v) {
    return 4 + std::visit([](const auto& a) { return Codec<std::remove_cvref_t<decltype(a)>>::size(a); },
                          static_cast<const V&>(v));
  }
  static void write(Writer& w, const T& v) {
    w.le(static_cast<std::uint32_t>(v.index()));
    std::visit([&w](const auto& a) { Codec<std::remove_cvref_t<decltype(a)>>::write(w, a); },
               static_cast<const V&>(v));
  }
  template <std::size_t I>
  static bool read_alt(Reader& r, T& v) {
    auto& a = static_cast<V&>(v).template emplace<I>();
    return Codec<std::variant_alternative_t<I, V>>::read(r, a);
  }
  template <std::size_t... I>
  static constexpr auto make_table(std::index_sequence<I...>) {
    return std::array<bool (*)(Reader&, T&), sizeof...(I)>{&read_alt<I>...};
  }
  static bool read(Reader& r, T& v) {
    std::uint32_t idx = 0;
    if (!r.variant_index(idx, kCount)) return false;
    static constexpr auto table = make_table(std::make_index_sequence<kCount>{});
    return table[idx](r, v);
  }
};

// Unit-only enumerations: u32 index; EnumCount<E> gives the number of enumerators.
template <typename E>
struct EnumCount;

template <typename E>
  requires std::is_enum_v<E>
struct Codec<E> {
  static constexpr std::size_t kMinSize = 4;
  static std::size_t size(const E&) { return 4; }
  static void write(Writer& w, const E& v) { w.le(static_cast<std::uint32_t>(v)); }
  static bool read(Reader& r, E& v) {
    std::uint32_t idx = 0;
    if (!r.variant_index(idx, EnumCount<E>::value)) return false;
    v = static_cast<E>(idx);
    return true;
  }
};

}  // namespace velmor_core::wire
