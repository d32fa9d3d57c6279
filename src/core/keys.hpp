// Task keys: immutable, reference-counted UTF-8 text shared by every map, list and
// message that names a task. The same type serves every other "shared string" that
// travels in messages (worker addresses, client identities, group names).
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace velmor_core {

// Hash of a key's text; stable within and across processes (no random seed).
uint64_t hash_key_text(std::string_view text) noexcept;

// A handle of one pointer to a single heap block holding the reference count, the cached
// hash, the length and the bytes. Copying raises the count (atomically: keys cross
// threads). The default key is the empty text and allocates nothing.
class TaskKey {
 public:
  TaskKey() noexcept = default;
  explicit TaskKey(std::string_view text);
  explicit TaskKey(const char* text) : TaskKey(std::string_view(text)) {}
  explicit TaskKey(const std::string& text) : TaskKey(std::string_view(text)) {}

  TaskKey(const TaskKey& o) noexcept : b_(o.b_) { retain(); }
  TaskKey(TaskKey&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  TaskKey& operator=(const TaskKey& o) noexcept {
    if (b_ != o.b_) {
      Block* old = b_;
      b_ = o.b_;
      retain();
      release(old);
    }
    return *this;
  }
  TaskKey& operator=(TaskKey&& o) noexcept {
    if (this != &o) {
      Block* old = b_;
      b_ = o.b_;
      o.b_ = nullptr;
      release(old);
    }
    return *this;
  }
  ~TaskKey() { release(b_); }

  std::string_view view() const noexcept {
    return b_ ? std::string_view(b_->bytes, b_->len) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return b_ ? b_->bytes : ""; }
  size_t size() const noexcept { return b_ ? b_->len : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }
  uint64_t hash() const noexcept { return b_ ? b_->hash : empty_hash(); }

  // A second hash kept beside the first for tables that hash with a secret: `make()` runs
  // once per key (again only after `epoch` moves on), not on every lookup of the key.
  template <typename Make>
  uint64_t keyed_hash(uint32_t epoch, Make&& make) const noexcept {
    if (!b_) return make();
    if (b_->keyed_epoch.load(std::memory_order_acquire) == epoch) {
      return b_->keyed.load(std::memory_order_relaxed);
    }
    const uint64_t h = make();
    b_->keyed.store(h, std::memory_order_relaxed);
    b_->keyed_epoch.store(epoch, std::memory_order_release);
    return h;
  }

  // Number of handles sharing this block (1 for the empty key, which has no block);
  // for tests and memory figures.
  uint32_t use_count() const noexcept {
    return b_ ? b_->refs.load(std::memory_order_relaxed) : 1;
  }
  // Bytes of the heap block behind this key (0 for the empty key).
  size_t block_bytes() const noexcept { return b_ ? sizeof(Block) + b_->len : 0; }

  friend bool operator==(const TaskKey& a, const TaskKey& b) noexcept {
    if (a.b_ == b.b_) return true;
    if (a.hash() != b.hash()) return false;
    return a.view() == b.view();
  }
  friend bool operator==(const TaskKey& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const TaskKey& a, const TaskKey& b) noexcept {
    if (a.b_ == b.b_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const TaskKey& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  struct Block {
    // Pinned once it reaches kPinned: such a block is never freed (a leak instead of a
    // wrap-around that would free a block still in use).
    std::atomic<uint32_t> refs;
    uint32_t len;
    uint64_t hash;
    // The keyed hash and the epoch it was made in (0: not made yet).
    mutable std::atomic<uint64_t> keyed;
    mutable std::atomic<uint32_t> keyed_epoch;
    char bytes[];
  };
  static constexpr uint32_t kPinned = uint32_t(1) << 31;

  static uint64_t empty_hash() noexcept;
  void retain() const noexcept {
    if (b_ && b_->refs.fetch_add(1, std::memory_order_relaxed) >= kPinned) {
      b_->refs.store(kPinned + (kPinned >> 1), std::memory_order_relaxed);
    }
  }
  static void release(Block* b) noexcept {
    if (!b) return;
    if (b->refs.load(std::memory_order_relaxed) >= kPinned) return;
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_block(b);
  }
  static void free_block(Block* b) noexcept;

  Block* b_ = nullptr;
};

static_assert(sizeof(TaskKey) == sizeof(void*));

// Worker addresses, client identities and group names are the same shared text.
using SharedString = TaskKey;

// Debug form: the text in double quotes with escapes.
void debug_append(std::string& out, const TaskKey& key);
inline std::string debug_text(const TaskKey& key) { return velmor_base::debug_string(key); }
std::ostream& operator<<(std::ostream& os, const TaskKey& key);

// The prefix of a key that statistics, queues and placement group by; a sub-range of
// the key's text.
std::string_view key_split(std::string_view key) noexcept;

// The quoted first element of a tuple-like key, such as getitem-4b2f for
// ('getitem-4b2f', 0, 3); none for any other key.
std::optional<std::string_view> group_name_from_key(std::string_view key) noexcept;

// "__velmor_unassigned__:" followed by the text.
TaskKey unassigned_group_name(std::string_view text);

// Transparent hash and equality so that maps keyed by TaskKey can be searched with a
// string_view without making a key.
struct TaskKeyHash {
  using is_transparent = void;
  using is_avalanching = void;
  size_t operator()(const TaskKey& k) const noexcept { return k.hash(); }
  size_t operator()(std::string_view s) const noexcept { return hash_key_text(s); }
};
struct TaskKeyEqual {
  using is_transparent = void;
  bool operator()(const TaskKey& a, const TaskKey& b) const noexcept { return a == b; }
  bool operator()(const TaskKey& a, std::string_view b) const noexcept { return a.view() == b; }
  bool operator()(std::string_view a, const TaskKey& b) const noexcept { return a == b.view(); }
};

}  // namespace velmor_core

template <>
struct std::hash<velmor_core::TaskKey> {
  // The cached hash is already well mixed; hash tables may use it as is.
  using is_avalanching = void;
  size_t operator()(const velmor_core::TaskKey& k) const noexcept { return k.hash(); }
};
