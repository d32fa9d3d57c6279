// Containers of both task-state machines: priority heaps with lazy deletion (`HeapSet`,
// `HeapMap`) and hash containers that allocate nothing until first used (`LazySet`,
// `LazyMap`). None of them is shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include "base/text.hpp"
#include "core/types.hpp"

namespace velmor_core {

namespace detail {

// Array min-heap helpers over entries ordered by `less`.
template <typename E, typename Less>
void sift_up(std::vector<E>& h, size_t i, Less less) {
  E e = std::move(h[i]);
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(e, h[parent])) break;
    h[i] = std::move(h[parent]);
    i = parent;
  }
  h[i] = std::move(e);
}

template <typename E, typename Less>
E pop_top(std::vector<E>& h, Less less) {
  E top = std::move(h.front());
  E last = std::move(h.back());
  h.pop_back();
  if (!h.empty()) {
    size_t n = h.size(), i = 0;
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && less(h[c + 1], h[c])) ++c;
      if (!less(h[c], last)) break;
      h[i] = std::move(h[c]);
      i = c;
    }
    h[i] = std::move(last);
  }
  return top;
}

}  // namespace detail

// A min-heap of items by key, then by insertion counter (earlier first), with a set of
// live members. Removal only forgets the member; stale entries are dropped when they
// reach the top. A push of a member is ignored, even with another key.
template <typename T, typename K = Priority, typename Hash = std::hash<T>,
          typename Eq = std::equal_to<T>>
class HeapSet {
 public:
  struct Entry {
    T item;
    K key;
    uint64_t counter;
  };
  using KeyFn = std::function<K(const T&)>;
  using Members = boost::unordered_flat_set<T, Hash, Eq>;

  HeapSet() = default;
  explicit HeapSet(KeyFn key_fn) : key_fn_(std::move(key_fn)) {}

  void push(T item, K key) {
    if (!members_.insert(item).second) return;
    push_entry(std::move(item), std::move(key));
  }

  // As push, with the key computed by the set's key function.
  void add(T item) {
    if (members_.contains(item)) return;
    if (!key_fn_) {
      std::fputs("add() requires key_fn; use push() instead\n", stderr);
      std::abort();
    }
    K key = key_fn_(item);
    push(std::move(item), std::move(key));
  }

  bool contains(const T& item) const { return members_.contains(item); }
  void remove(const T& item) { members_.erase(item); }
  size_t len() const { return members_.size(); }
  bool is_empty() const { return members_.empty(); }

  // The smallest live entry, or null; drops the stale entries above it.
  const Entry* peek() {
    drop_stale_top();
    return heap_.empty() ? nullptr : &heap_.front();
  }

  std::optional<std::pair<T, K>> pop() {
    while (!heap_.empty()) {
      Entry e = detail::pop_top(heap_, less);
      auto it = members_.find(e.item);
      if (it == members_.end()) continue;
      members_.erase(it);
      return std::pair<T, K>(std::move(e.item), std::move(e.key));
    }
    return std::nullopt;
  }

  // Up to n live items, smallest first, none removed. The returned items are pushed
  // back with fresh counters, so among equal keys they now come after the others.
  std::vector<T> peek_top(size_t n) {
    std::vector<T> items;
    if (n == 0) return items;
    std::vector<K> keys;
    while (items.size() < n && !heap_.empty()) {
      Entry e = detail::pop_top(heap_, less);
      auto it = members_.find(e.item);
      if (it == members_.end()) continue;
      members_.erase(it);
      items.push_back(std::move(e.item));
      keys.push_back(std::move(e.key));
    }
    for (size_t i = 0; i < items.size(); ++i) {
      members_.insert(items[i]);
      push_entry(items[i], keys[i]);
    }
    return items;
  }

  // Iteration over the live members, in no particular order.
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  // Entries in the heap, stale ones included.
  size_t heap_len() const { return heap_.size(); }
  size_t heap_capacity() const { return heap_.capacity(); }
  const Members& members() const { return members_; }
  uint64_t counter() const { return counter_; }

 private:
  static bool less(const Entry& a, const Entry& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.counter < b.counter;
  }

  void push_entry(T item, K key) {
    heap_.push_back(Entry{std::move(item), std::move(key), counter_++});
    detail::sift_up(heap_, heap_.size() - 1, less);
  }

  void drop_stale_top() {
    while (!heap_.empty() && !members_.contains(heap_.front().item)) {
      detail::pop_top(heap_, less);
    }
  }

  std::vector<Entry> heap_;
  Members members_;
  uint64_t counter_ = 0;
  KeyFn key_fn_;
};

// A min-heap of small integer ids by key, then insertion counter. Pushing an id again
// with another key re-keys it: the older entries become stale.
template <typename T = uint32_t, typename K = Priority>
class HeapMap {
 public:
  struct Entry {
    K key;
    uint64_t counter;
    T id;
  };

  void push(T id, K key) {
    auto it = current_.find(id);
    if (it != current_.end()) {
      if (it->second == key) return;
      it->second = key;
    } else {
      current_.emplace(id, key);
    }
    heap_.push_back(Entry{std::move(key), counter_++, id});
    detail::sift_up(heap_, heap_.size() - 1, less);
  }

  std::optional<std::pair<T, K>> pop() {
    while (!heap_.empty()) {
      Entry e = detail::pop_top(heap_, less);
      auto it = current_.find(e.id);
      if (it == current_.end() || !(it->second == e.key)) continue;
      current_.erase(it);
      return std::pair<T, K>(e.id, std::move(e.key));
    }
    return std::nullopt;
  }

  void remove(T id) { current_.erase(id); }
  bool contains(T id) const { return current_.contains(id); }
  // The live id-to-key entries, in no particular order.
  const boost::unordered_flat_map<T, K>& current() const { return current_; }
  size_t len() const { return current_.size(); }
  bool is_empty() const { return current_.empty(); }

  size_t heap_len() const { return heap_.size(); }
  size_t heap_capacity() const { return heap_.capacity(); }
  uint64_t counter() const { return counter_; }

 private:
  static bool less(const Entry& a, const Entry& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.counter < b.counter;
  }

  std::vector<Entry> heap_;
  boost::unordered_flat_map<T, K> current_;
  uint64_t counter_ = 0;
};

// A hash set that allocates nothing until its first insertion; absent counts as empty.
template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class LazySet {
 public:
  using Set = boost::unordered_flat_set<T, Hash, Eq>;
  using const_iterator = typename Set::const_iterator;

  LazySet() noexcept = default;
  LazySet(const LazySet& o) : s_(o.s_ ? std::make_unique<Set>(*o.s_) : nullptr) {}
  LazySet(LazySet&&) noexcept = default;
  LazySet& operator=(const LazySet& o) {
    if (this != &o) s_ = o.s_ ? std::make_unique<Set>(*o.s_) : nullptr;
    return *this;
  }
  LazySet& operator=(LazySet&&) noexcept = default;

  // True when the item was not there before.
  bool insert(T item) {
    if (!s_) s_ = std::make_unique<Set>();
    return s_->insert(std::move(item)).second;
  }
  // True when the item was there.
  template <typename Q>
  bool remove(const Q& item) {
    return s_ && s_->erase(item) > 0;
  }
  template <typename Q>
  bool contains(const Q& item) const {
    return s_ && s_->contains(item);
  }
  size_t len() const { return s_ ? s_->size() : 0; }
  bool is_empty() const { return !s_ || s_->empty(); }
  bool is_allocated() const { return s_ != nullptr; }
  const Set* get() const { return s_.get(); }

  const_iterator begin() const { return s_ ? s_->cbegin() : empty_set().cbegin(); }
  const_iterator end() const { return s_ ? s_->cend() : empty_set().cend(); }

 private:
  static const Set& empty_set() {
    static const Set e;
    return e;
  }
  std::unique_ptr<Set> s_;
};

// A hash map that allocates nothing until its first insertion; absent counts as empty.
template <typename Key, typename V, typename Hash = std::hash<Key>,
          typename Eq = std::equal_to<Key>>
class LazyMap {
 public:
  using Map = boost::unordered_flat_map<Key, V, Hash, Eq>;
  using const_iterator = typename Map::const_iterator;

  LazyMap() noexcept = default;
  LazyMap(const LazyMap& o) : m_(o.m_ ? std::make_unique<Map>(*o.m_) : nullptr) {}
  LazyMap(LazyMap&&) noexcept = default;
  LazyMap& operator=(const LazyMap& o) {
    if (this != &o) m_ = o.m_ ? std::make_unique<Map>(*o.m_) : nullptr;
    return *this;
  }
  LazyMap& operator=(LazyMap&&) noexcept = default;

  // Sets the value; true when the key was not there before.
  bool insert(Key key, V value) {
    if (!m_) m_ = std::make_unique<Map>();
    return m_->insert_or_assign(std::move(key), std::move(value)).second;
  }
  // The value, allocating the map and a default value on first use.
  V& operator[](const Key& key) {
    if (!m_) m_ = std::make_unique<Map>();
    return (*m_)[key];
  }
  template <typename Q>
  bool remove(const Q& key) {
    return m_ && m_->erase(key) > 0;
  }
  template <typename Q>
  const V* get(const Q& key) const {
    if (!m_) return nullptr;
    auto it = m_->find(key);
    return it == m_->end() ? nullptr : &it->second;
  }
  template <typename Q>
  V* get(const Q& key) {
    if (!m_) return nullptr;
    auto it = m_->find(key);
    return it == m_->end() ? nullptr : &it->second;
  }
  template <typename Q>
  bool contains(const Q& key) const {
    return m_ && m_->contains(key);
  }
  size_t len() const { return m_ ? m_->size() : 0; }
  bool is_empty() const { return !m_ || m_->empty(); }
  bool is_allocated() const { return m_ != nullptr; }
  const Map* map() const { return m_.get(); }

  const_iterator begin() const { return m_ ? m_->cbegin() : empty_map().cbegin(); }
  const_iterator end() const { return m_ ? m_->cend() : empty_map().cend(); }

 private:
  static const Map& empty_map() {
    static const Map e;
    return e;
  }
  std::unique_ptr<Map> m_;
};

// "{}" while absent or empty, otherwise the usual set and map forms: {a, b} and {k: v}.
template <typename T, typename H, typename E>
void debug_append(std::string& out, const LazySet<T, H, E>& s) {
  out += '{';
  bool first = true;
  for (const auto& v : s) {
    if (!first) out += ", ";
    first = false;
    using velmor_base::debug_append;
    debug_append(out, v);
  }
  out += '}';
}

template <typename Key, typename V, typename H, typename E>
void debug_append(std::string& out, const LazyMap<Key, V, H, E>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    velmor_base::debug_append(out, k);
    out += ": ";
    using velmor_base::debug_append;
    debug_append(out, v);
  }
  out += '}';
}

// Per-task key sets: a plain list while small (most tasks have a few inputs),
// with a hash index once large, so that wide fan-ins stay linear.
template <typename Hash = TaskKeyHash, typename Eq = TaskKeyEqual>
class IndexedKeySet {
 public:
  IndexedKeySet() = default;
  template <typename It>
  IndexedKeySet(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  IndexedKeySet(const IndexedKeySet& o) : items_(o.items_) {
    if (o.index_) index_ = std::make_unique<Index>(*o.index_);
  }
  IndexedKeySet& operator=(const IndexedKeySet& o) {
    if (this != &o) *this = IndexedKeySet(o);
    return *this;
  }
  IndexedKeySet(IndexedKeySet&&) noexcept = default;
  IndexedKeySet& operator=(IndexedKeySet&&) noexcept = default;

  bool insert(const TaskKey& key) {
    if (contains(key)) return false;
    if (index_) {
      index_->emplace(key, items_.size());
    } else if (items_.size() + 1 > kIndexFrom) {
      index_ = std::make_unique<Index>();
      for (size_t i = 0; i < items_.size(); ++i) index_->emplace(items_[i], i);
      index_->emplace(key, items_.size());
    }
    items_.push_back(key);
    return true;
  }
  size_t erase(const TaskKey& key) {
    size_t pos;
    if (index_) {
      auto it = index_->find(key);
      if (it == index_->end()) return 0;
      pos = it->second;
      index_->erase(it);
    } else {
      auto it = std::find(items_.begin(), items_.end(), key);
      if (it == items_.end()) return 0;
      pos = static_cast<size_t>(it - items_.begin());
    }
    if (pos + 1 != items_.size()) {
      items_[pos] = std::move(items_.back());
      if (index_) (*index_)[items_[pos]] = pos;
    }
    items_.pop_back();
    return 1;
  }
  bool contains(const TaskKey& key) const {
    if (index_) return index_->contains(key);
    return std::find(items_.begin(), items_.end(), key) != items_.end();
  }
  size_t count(const TaskKey& key) const { return contains(key) ? 1 : 0; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.reset();
  }
  void reserve(size_t n) { items_.reserve(std::min<size_t>(n, 1u << 20)); }
  // Memory figures: slots of the list, and of the index (0 while there is none).
  size_t capacity() const { return items_.capacity(); }
  size_t index_slots() const { return index_ ? index_->bucket_count() : 0; }
  static constexpr size_t index_header_bytes() { return sizeof(Index); }
  static constexpr size_t index_entry_bytes() { return sizeof(typename Index::value_type); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  static constexpr size_t kIndexFrom = 16;
  using Index = boost::unordered_flat_map<TaskKey, size_t, Hash, Eq>;
  std::vector<TaskKey> items_;
  std::unique_ptr<Index> index_;
};


}  // namespace velmor_core
