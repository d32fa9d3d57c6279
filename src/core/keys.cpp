/*
 * Implements the shared key text and the rules that derive group names from it. A key's heap block
 * is filled once, with the hash computed up front, so later comparisons and table lookups do not
 * read the text again to hash it. The empty key has no block and takes its hash from a cached
 * static instead. The splitting functions return views into the text they are given, so that text
 * must outlive the result.
 */
#include "core/keys.hpp"

#include "base/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

namespace velmor_core {

namespace {

// Key text has no alignment guarantee, so the word is copied out instead of read through a cast
// pointer.
inline uint64_t read64(const unsigned char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t read32(const unsigned char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// 64x64 -> 128 multiply folded to 64 bits: a cheap, strong mixing step.
inline uint64_t mum(uint64_t a, uint64_t b) noexcept {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t kSeed = 0x2d358dccaa6c78a5ull;

}  // namespace

uint64_t hash_key_text(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  uint64_t seed = kSeed ^ mum(n ^ kP0, kP1);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // The four reads overlap so that all bytes count without a loop. For n = 10 the step is 4
      // and the reads start at 0, 4, 6 and 2; for n = 16 the step is 8 and they start at 0, 8, 12
      // and 4.
      a = (read32(p) << 32) | read32(p + ((n >> 3) << 2));
      b = (read32(p + n - 4) << 32) | read32(p + n - 4 - ((n >> 3) << 2));
    } else if (n > 0) {
      // One to three bytes: first, middle and last, which may be the same byte. The length is
      // mixed in separately and keeps such texts apart.
      a = (uint64_t(p[0]) << 16) | (uint64_t(p[n >> 1]) << 8) | p[n - 1];
    }
  } else {
    size_t i = n;
    while (i > 16) {
      seed = mum(read64(p) ^ kP1, read64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    // The last 16 bytes are read even if the loop has already consumed some of them. With n = 20
    // one round leaves i = 4, and these reads cover bytes 4 to 19. This stays in range because n
    // is above 16.
    a = read64(p + i - 16);
    b = read64(p + i - 8);
  }
  return mum(kP1 ^ n, mum(a ^ kP1, b ^ seed) ^ kP2);
}

uint64_t TaskKey::empty_hash() noexcept {
  static const uint64_t h = hash_key_text(std::string_view());
  return h;
}

TaskKey::TaskKey(std::string_view text) {
  // A block therefore never holds an empty text, and equal empty keys all have a null pointer.
  if (text.empty()) return;
  if (text.size() > UINT32_MAX) {
    // The wire's frame length field is 32 bits, so no peer can send such a key; only a
    // caller inside the process could, and that is a programming error.
    std::fputs("velmor: task key longer than 4 GiB\n", stderr);
    std::abort();
  }
  // The bytes follow the block header directly and no terminator is added, so data() must be used
  // together with size().
  void* mem = ::operator new(sizeof(Block) + text.size());
  auto* b = static_cast<Block*>(mem);
  new (&b->refs) std::atomic<uint32_t>(1);
  b->len = static_cast<uint32_t>(text.size());
  b->hash = hash_key_text(text);
  new (&b->keyed) std::atomic<uint64_t>(0);
  // Epoch 0 marks the keyed hash as not made yet, so callers of keyed_hash() need a nonzero epoch.
  new (&b->keyed_epoch) std::atomic<uint32_t>(0);
  std::memcpy(b->bytes, text.data(), text.size());
  b_ = b;
}

void TaskKey::free_block(Block* b) noexcept {
  b->refs.~atomic();
  b->keyed.~atomic();
  b->keyed_epoch.~atomic();
  ::operator delete(static_cast<void*>(b));
}

namespace {

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void debug_append(std::string& out, const TaskKey& key) {
  velmor_base::append_debug_str(out, key.view());
}

std::ostream& operator<<(std::ostream& os, const TaskKey& key) {
  return os << velmor_base::debug_string(key);
}

// The steps only look for ASCII characters, which never occur inside a multi-byte UTF-8
// sequence, so working on bytes gives the same cuts as working on characters.
std::string_view key_split(std::string_view key) noexcept {
  // Example: ('getitem-4b2f', 0, 3) is cut at the comma, loses its parenthesis and quotes, and
  // gives getitem.
  if (key.empty()) return key;
  std::string_view s = key;
  if (s.front() == '(') {
    size_t comma = s.find(',');
    if (comma != std::string_view::npos) s = s.substr(0, comma);
  }
  while (!s.empty() && (s.front() == '(' || s.front() == '\'' || s.front() == '"')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  if (s.empty()) return s;
  // Cutting at a leading dash would leave an empty prefix, so such a key is kept whole.
  if (s.front() == '-') return s;

  size_t end = s.find('-');
  if (end == std::string_view::npos) return s;
  // Takes in further words while they are purely ASCII letters. read-parquet-9f3a gives
  // read-parquet, as 9f3a contains digits; an empty word, as in a--b, also ends the prefix and
  // gives a.
  while (end < s.size()) {
    size_t word_start = end + 1;
    size_t word_end = s.find('-', word_start);
    if (word_end == std::string_view::npos) word_end = s.size();
    if (word_end == word_start) break;
    bool letters = true;
    for (size_t i = word_start; i < word_end; ++i) {
      if (!is_ascii_alpha(s[i])) {
        letters = false;
        break;
      }
    }
    if (!letters) break;
    end = word_end;
  }
  return s.substr(0, end);
}

std::optional<std::string_view> group_name_from_key(std::string_view key) noexcept {
  if (key.empty() || key.front() != '(') return std::nullopt;
  size_t i = 1;
  while (i < key.size()) {
    size_t len = 0;
    auto cp = velmor_base::decode_utf8_at(key, i, len);
    if (!cp || !is_unicode_white_space(*cp)) break;
    i += len;
  }
  if (i >= key.size()) return std::nullopt;
  char quote = key[i];
  if (quote != '\'' && quote != '"') return std::nullopt;
  size_t close = key.find(quote, i + 1);
  // An unclosed quote or an empty name, as in ('', 0), counts as no group.
  if (close == std::string_view::npos || close == i + 1) return std::nullopt;
  return key.substr(i + 1, close - i - 1);
}

TaskKey unassigned_group_name(std::string_view text) {
  static constexpr std::string_view kPrefix = "__velmor_unassigned__:";
  std::string s;
  s.reserve(kPrefix.size() + text.size());
  s += kPrefix;
  s += text;
  return TaskKey(s);
}

}  // namespace velmor_core
