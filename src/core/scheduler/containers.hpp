// Containers of the scheduler state. Every table keyed by peer-chosen text (task keys,
// worker addresses, client ids, prefix and group names) hashes with the process secret.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/collections.hpp"
#include "core/keys.hpp"
#include "core/seeded_hash.hpp"

namespace velmor_core::scheduler {

// A key with its keyed hash worked out once, for a key looked up in many tables in a row.
struct Prehashed {
  std::string_view text;
  size_t hash = 0;
  static Prehashed of(std::string_view t) { return Prehashed{t, static_cast<size_t>(seeded_hash(t))}; }
};

struct KeyHash : velmor_core::SeededHash {
  using velmor_core::SeededHash::operator();
  size_t operator()(const Prehashed& p) const noexcept { return p.hash; }
};
struct KeyEqual : velmor_core::TaskKeyEqual {
  using velmor_core::TaskKeyEqual::operator();
  bool operator()(const TaskKey& a, const Prehashed& b) const noexcept { return a.view() == b.text; }
  bool operator()(const Prehashed& a, const TaskKey& b) const noexcept { return a.text == b.view(); }
};

// Per-task sets of keys or addresses: a short list, indexed once it grows wide.
using KeySet = velmor_core::IndexedKeySet<KeyHash, KeyEqual>;
using LazyKeySet = velmor_core::LazySet<SharedString, KeyHash, KeyEqual>;
template <typename V>
using LazyKeyMap = velmor_core::LazyMap<SharedString, V, KeyHash, KeyEqual>;

using FlatKeySet = boost::unordered_flat_set<SharedString, KeyHash, KeyEqual>;
template <typename V>
using KeyMap = boost::unordered_flat_map<SharedString, V, KeyHash, KeyEqual>;

// (key, worker address): the key of a pending transfer.
struct KeyPair {
  TaskKey key;
  SharedString worker;
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};
// A pair lookup with both halves already hashed.
struct PrehashedPair {
  Prehashed key;
  Prehashed worker;
};
struct KeyPairHash {
  using is_transparent = void;
  using is_avalanching = void;
  static size_t combine(uint64_t a, uint64_t b) noexcept {
    // Both halves are keyed hashes; an odd multiplier keeps the pair order significant.
    uint64_t h = a * 0x9e3779b97f4a7c15ull + b;
    return static_cast<size_t>(h ^ (h >> 32));
  }
  size_t operator()(const KeyPair& p) const noexcept {
    return combine(velmor_core::seeded_hash(p.key.view()), velmor_core::seeded_hash(p.worker.view()));
  }
  size_t operator()(const PrehashedPair& p) const noexcept { return combine(p.key.hash, p.worker.hash); }
};
struct KeyPairEqual {
  using is_transparent = void;
  bool operator()(const KeyPair& a, const KeyPair& b) const noexcept { return a == b; }
  bool operator()(const KeyPair& a, const PrehashedPair& b) const noexcept {
    return a.key.view() == b.key.text && a.worker.view() == b.worker.text;
  }
  bool operator()(const PrehashedPair& a, const KeyPair& b) const noexcept { return (*this)(b, a); }
};

// Records under text keys, kept in insertion order; removal moves the last record into
// the gap. Records live in their own blocks, so a reference stays valid until that
// record is removed.
template <typename V>
class OrderedMap {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : items_[it->second].second.get();
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : items_[it->second].second.get();
  }
  bool contains(std::string_view key) const { return index_.contains(key); }
  // Position of the key, or size() when absent.
  size_t position(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? items_.size() : it->second;
  }
  const SharedString& key_at(size_t i) const { return items_[i].first; }
  V& at(size_t i) { return *items_[i].second; }
  const V& at(size_t i) const { return *items_[i].second; }
  // Appends; an existing key's record is replaced in place.
  V& insert(SharedString key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      *items_[it->second].second = std::move(value);
      return *items_[it->second].second;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::make_unique<V>(std::move(value)));
    return *items_.back().second;
  }
  // Removes and returns the record; null when absent.
  std::unique_ptr<V> remove(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    size_t pos = it->second;
    index_.erase(it);
    std::unique_ptr<V> out = std::move(items_[pos].second);
    if (pos + 1 != items_.size()) {
      items_[pos] = std::move(items_.back());
      index_[items_[pos].first] = pos;
    }
    items_.pop_back();
    return out;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<SharedString, std::unique_ptr<V>>> items_;
  boost::unordered_flat_map<SharedString, size_t, KeyHash, KeyEqual> index_;
};

// A set of text in insertion order with swap-remove and positional access.
class OrderedSet {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(std::string_view key) const { return index_.contains(key); }
  const SharedString& at(size_t i) const { return items_[i]; }
  // True when added (at the end).
  bool insert(const SharedString& key) {
    if (!index_.emplace(key, items_.size()).second) return false;
    items_.push_back(key);
    return true;
  }
  // True when it was there; the last member takes its place.
  bool remove(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    size_t pos = it->second;
    index_.erase(it);
    if (pos + 1 != items_.size()) {
      items_[pos] = std::move(items_.back());
      index_[items_[pos]] = pos;
    }
    items_.pop_back();
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<SharedString> items_;
  boost::unordered_flat_map<SharedString, size_t, KeyHash, KeyEqual> index_;
};

}  // namespace velmor_core::scheduler
