// The classic static order: pruning of data-only nodes, per-node metrics, then a greedy
// walk that targets leaves, backs up along the heaviest dependencies and finishes linear
// chains and ready joins as it goes.
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/order.hpp"
#include "core/order/internal.hpp"

namespace velmor_core::order {

using velmor_base::Err;
using namespace detail;

namespace {

// Large working arrays ask the kernel for huge pages: the ordering touches hundreds of
// megabytes once on big graphs, and with 4 KiB pages the page faults alone can cost
// more than the work. Small arrays come from the usual heap.
constexpr size_t kHugePage = size_t{2} << 20;

template <typename T>
struct BigAlloc {
  using value_type = T;
  BigAlloc() = default;
  template <typename U>
  BigAlloc(const BigAlloc<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHugePage) return std::allocator<T>{}.allocate(n);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the pages are just smaller
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < 2 * kHugePage) {
      std::allocator<T>{}.deallocate(p, n);
    } else {
      std::free(p);
    }
  }
  template <typename U>
  bool operator==(const BigAlloc<U>&) const { return true; }
};

template <typename T>
using BigVec = std::vector<T, BigAlloc<T>>;

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? std::numeric_limits<uint64_t>::max() : r;
}

// Ascending id lists stored once each: nodes whose sets are equal hold the same id.
// Id 0 is the empty set. Unions are looked up by content; singletons are never equal
// to a union (a union is built only when it grows past its first member), so they skip
// the lookup. Contents go into fixed blocks that never move, so storing a set never
// copies the ones before it.
class SetPool {
 public:
  SetPool(const SetPool&) = delete;
  SetPool& operator=(const SetPool&) = delete;
  ~SetPool() {
    for (auto [p, n] : blocks_) BigAlloc<uint32_t>{}.deallocate(p, n);
  }
  SetPool() {
    begin_.push_back(nullptr);
    size_.push_back(0);
    hash_.push_back(0);
  }

  std::span<const uint32_t> get(uint32_t id) const { return {begin_[id], size_[id]}; }
  uint32_t size(uint32_t id) const { return size_[id]; }
  uint32_t count() const { return static_cast<uint32_t>(size_.size()); }

  uint32_t singleton(uint32_t x) { return store(std::span<const uint32_t>(&x, 1), 0); }

  uint32_t intern(std::span<const uint32_t> content) {
    const uint64_t h = hash(content);
    if ((count() + 1) * 2 > table_.size()) grow();
    const size_t mask = table_.size() - 1;
    size_t slot = h & mask;
    for (; table_[slot] != kNone; slot = (slot + 1) & mask) {
      const uint32_t id = table_[slot];
      if (hash_[id] != h) continue;
      auto s = get(id);
      if (s.size() == content.size() && std::equal(s.begin(), s.end(), content.begin())) return id;
    }
    const uint32_t id = store(content, h);
    table_[slot] = id;
    return id;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Blocks grow with the pool, so a small graph does not pay for a large first block.
  static constexpr size_t kFirstBlock = size_t{1} << 14, kLargestBlock = size_t{4} << 20;

  uint32_t store(std::span<const uint32_t> content, uint64_t h) {
    if (content.size() > left_) {
      const size_t len = std::max(block_, content.size());
      block_ = std::min(block_ * 2, kLargestBlock);
      blocks_.reserve(blocks_.size() + 1);  // so that recording the block cannot fail
      next_ = BigAlloc<uint32_t>{}.allocate(len);
      blocks_.emplace_back(next_, len);
      left_ = len;
    }
    std::copy(content.begin(), content.end(), next_);
    const auto id = count();
    begin_.push_back(next_);
    size_.push_back(static_cast<uint32_t>(content.size()));
    hash_.push_back(h);
    next_ += content.size();
    left_ -= content.size();
    return id;
  }
  void grow() {
    std::vector<uint32_t> old = std::move(table_);
    table_.assign(std::max<size_t>(64, old.size() * 2), kNone);
    const size_t mask = table_.size() - 1;
    for (uint32_t id : old) {
      if (id == kNone) continue;
      size_t slot = hash_[id] & mask;
      while (table_[slot] != kNone) slot = (slot + 1) & mask;
      table_[slot] = id;
    }
  }
  static uint64_t hash(std::span<const uint32_t> s) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    for (uint32_t v : s) {
      h ^= v;
      h *= 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h;
  }

  std::vector<std::pair<uint32_t*, size_t>> blocks_;
  size_t block_ = kFirstBlock;
  uint32_t* next_ = nullptr;
  size_t left_ = 0;
  std::vector<const uint32_t*> begin_;
  std::vector<uint32_t> size_;
  std::vector<uint64_t> hash_;   // of unions; 0 for singletons, which are never looked up
  std::vector<uint32_t> table_;  // open addressing over union ids
};

bool is_subset(std::span<const uint32_t> small, std::span<const uint32_t> big) {
  if (small.size() > big.size()) return false;
  if (small.size() * 16 < big.size()) {
    for (uint32_t v : small) {
      if (!std::binary_search(big.begin(), big.end(), v)) return false;
    }
    return true;
  }
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

struct Connected {
  std::vector<uint32_t> set_id;  // per node; 0 (empty) for sources and dead nodes
  std::vector<uint32_t> value;   // per node
};

// The working buffers of one pass of connecting_to_roots, reused from node to node.
class RootSetUnion {
 public:
  RootSetUnion(SetPool& pool, uint32_t total) : pool_(pool), total_(total) {}

  // Collects the distinct source sets of the inward neighbours; returns the largest value.
  uint32_t gather(std::span<const uint32_t> in, const Connected& c, bool with_values) {
    uint32_t value = 0;
    distinct_.clear();
    if (in.size() > 32) {
      seen_.clear();
      for (uint32_t w : in) {
        if (with_values) value = std::max(value, c.value[w]);
        if (seen_.insert(c.set_id[w]).second) distinct_.push_back(c.set_id[w]);
      }
    } else {
      for (uint32_t w : in) {
        if (with_values) value = std::max(value, c.value[w]);
        const uint32_t id = c.set_id[w];
        if (std::find(distinct_.begin(), distinct_.end(), id) == distinct_.end()) distinct_.push_back(id);
      }
    }
    return value;
  }

  // The id of the union of the gathered sets.
  uint32_t union_id() {
    // The union equals the largest set when it holds all the others; checking against
    // the largest (rather than the first) keeps a small set joined to a big shared one
    // from costing a full merge per node.
    size_t base = 0;
    for (size_t i = 1; i < distinct_.size(); ++i) {
      if (pool_.size(distinct_[i]) > pool_.size(distinct_[base])) base = i;
    }
    const uint32_t first = distinct_[base];
    bool contained = true;
    for (size_t i = 0; i < distinct_.size() && contained; ++i) {
      if (i != base) contained = is_subset(pool_.get(distinct_[i]), pool_.get(first));
    }
    if (contained) return first;
    merged_.clear();
    if (distinct_.size() <= 4) {
      merge_few(base);
    } else {
      merge_many();
    }
    return pool_.intern(merged_);
  }

 private:
  // The first union reads the largest set in place rather than copying it first.
  void merge_few(size_t base) {
    bool started = false;
    for (size_t i = 0; i < distinct_.size(); ++i) {
      if (i == base) continue;
      auto s = pool_.get(distinct_[i]);
      if (!started) {
        auto f = pool_.get(distinct_[base]);
        std::set_union(f.begin(), f.end(), s.begin(), s.end(), std::back_inserter(merged_));
        started = true;
        continue;
      }
      scratch_.clear();
      std::set_union(merged_.begin(), merged_.end(), s.begin(), s.end(), std::back_inserter(scratch_));
      merged_.swap(scratch_);
    }
  }

  // Many sets. Each set is ascending, so its ends bound the members; when the members are
  // dense in that range, a bitmap of it yields the union in order with one pass over its
  // words, where sorting costs a logarithm per distinct member.
  void merge_many() {
    uint64_t members = 0;
    uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
    for (uint32_t id : distinct_) {
      auto set = pool_.get(id);
      if (set.empty()) continue;
      members += set.size();
      lo = std::min(lo, set.front());
      hi = std::max(hi, set.back());
    }
    const uint64_t words = members == 0 ? 0 : (hi >> 6) - (lo >> 6) + 1;
    if (members != 0 && words <= members * 4) {
      merge_dense(lo, hi);
    } else {
      merge_sparse();
    }
  }

  void merge_dense(uint32_t lo, uint32_t hi) {
    if (bits_.empty()) bits_.assign((static_cast<size_t>(total_) + 63) / 64, 0);
    for (uint32_t id : distinct_) {
      for (uint32_t x : pool_.get(id)) bits_[x >> 6] |= uint64_t{1} << (x & 63);
    }
    for (uint32_t w = lo >> 6; w <= (hi >> 6); ++w) {
      uint64_t word = bits_[w];
      if (word == 0) continue;
      bits_[w] = 0;
      do {
        merged_.push_back((w << 6) | static_cast<uint32_t>(std::countr_zero(word)));
        word &= word - 1;
      } while (word != 0);
    }
  }

  // Sparse: mark members as they come, so that only distinct members are sorted (a wide
  // join over overlapping sets would otherwise sort every copy).
  void merge_sparse() {
    if (mark_.empty()) mark_.assign(total_, 0);
    ++stamp_;
    for (uint32_t id : distinct_) {
      for (uint32_t x : pool_.get(id)) {
        if (mark_[x] != stamp_) {
          mark_[x] = stamp_;
          merged_.push_back(x);
        }
      }
    }
    std::sort(merged_.begin(), merged_.end());
  }

  SetPool& pool_;
  const uint32_t total_;
  std::vector<uint32_t> distinct_;
  std::unordered_set<uint32_t> seen_;
  std::vector<uint32_t> merged_, scratch_;
  std::vector<uint32_t> mark_;  // per node: the stamp of the last many-set union holding it
  std::vector<uint64_t> bits_;  // one bit per node, all clear between unions
  uint32_t stamp_ = 0;
};

// For every live node, the set of sources (live nodes without inward neighbours) it is
// reached from along the inward direction, and the largest outward row length among
// them (a source's own). `order` lists the live nodes so that inward neighbours come
// first, or last when `backwards`. The values are skipped when `with_values` is false.
Connected connecting_to_roots(const std::vector<uint8_t>& flags, const Csr& inward,
                              const Csr& outward, std::span<const uint32_t> order,
                              bool backwards, bool with_values, SetPool& pool) {
  const uint32_t total = inward.node_count();
  Connected c;
  c.set_id.assign(total, 0);
  if (with_values) c.value.assign(total, 0);
  RootSetUnion unions(pool, total);
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const uint32_t v = backwards ? order[order.size() - 1 - pos] : order[pos];
    if (!(flags[v] & kLive)) continue;
    auto in = inward.row(v);
    if (in.empty()) {
      c.set_id[v] = pool.singleton(v);
      if (with_values) c.value[v] = outward.row_len(v);
      continue;
    }
    const uint32_t value = unions.gather(in, c, with_values);
    if (with_values) c.value[v] = value;
    c.set_id[v] = unions.union_id();
  }
  // Sources report the empty set (their value stays).
  for (uint32_t v : order) {
    if ((flags[v] & kLive) && inward.row_len(v) == 0) c.set_id[v] = 0;
  }
  return c;
}

class ClassicOrder {
 public:
  explicit ClassicOrder(Graph& g, std::span<const uint8_t> is_task) : g_(g), N_(g.total) {
    flags_.assign(N_, kLive);
    for (uint32_t i = 0; i < g_.n; ++i) {
      if (is_task[i]) flags_[i] |= kIsTask;
    }
  }

  velmor_base::Result<std::vector<uint64_t>, OrderError> run();

 private:
  bool has(uint32_t i, uint8_t f) const { return (flags_[i] & f) != 0; }
  void set(uint32_t i, uint8_t f) { flags_[i] |= f; }
  void clear(uint32_t i, uint8_t f) { flags_[i] &= static_cast<uint8_t>(~f); }

  // order_key as a three-way comparison: negative when x sorts before y, 0 when equal.
  int key_compare(uint32_t x, uint32_t y) const {
    if (upstream_weight_[x] != upstream_weight_[y]) return upstream_weight_[x] < upstream_weight_[y] ? -1 : 1;
    const uint32_t dx = deps_.row_len(x), dy = deps_.row_len(y);
    if (dx != dy) return dx < dy ? -1 : 1;
    if (upstream_root_count_[x] != upstream_root_count_[y]) {
      return upstream_root_count_[x] < upstream_root_count_[y] ? -1 : 1;
    }
    if (root_fanout_[x] != root_fanout_[y]) return root_fanout_[x] > root_fanout_[y] ? -1 : 1;
    return g_.node_key(x).compare(g_.node_key(y));
  }

  // order_key with ascending id on equality: sorting lists that start in id order by
  // this gives what a stable sort by order_key gives.
  bool key_then_id(uint32_t x, uint32_t y) const {
    const int c = key_compare(x, y);
    return c != 0 ? c < 0 : x < y;
  }

  void prune();
  void rebuild();
  bool topological_pass();
  void metrics();
  void downstream_from_upstream(std::vector<uint32_t>& up_set, const SetPool& up_pool);
  void strategy_and_buckets();
  void sort_adjacency();
  void main_loop();
  bool choose_target(uint32_t& target);
  void walk_target();
  void give_priority(uint32_t x);
  void assign_priority(uint32_t x);
  void lower_leaf_degrees(uint32_t root);
  void raise_min_degree();
  void apply_pending_degrees();
  void advance_ready();
  // A walk from a ready node: the nodes it passed, and how many branchings deep it is.
  struct Branch {
    uint32_t depth;
    std::vector<uint32_t> path;
  };
  using ParkedPaths = std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>>;
  void walk_branch(Branch& br, std::deque<Branch>& queue);
  void branch_out(const Branch& br, uint32_t c, std::deque<Branch>& queue);
  void join_parked_paths(Branch& br, uint32_t c, ParkedPaths::iterator it, std::deque<Branch>& queue);
  void order_retained_paths(std::deque<std::vector<uint32_t>>& retained);
  struct HeapEntry {
    uint32_t key_class;
    uint32_t node;
    uint32_t pass;
    // The heaps are max-heaps, so "greater" puts the first in order_key and bucket order on top.
    bool operator<(const HeapEntry& o) const {
      if (key_class != o.key_class) return key_class > o.key_class;
      return pass != o.pass ? pass > o.pass : node > o.node;
    }
  };
  void bucket_append(uint32_t degree, uint32_t node);
  void bucket_unlink(uint32_t degree, uint32_t node);
  void heap_push(std::vector<HeapEntry>& heap, uint32_t node);
  void activate(uint32_t degree);
  uint32_t bucket_best(std::vector<HeapEntry>& heap, uint32_t degree);

  Graph& g_;
  const uint32_t N_;
  std::vector<uint8_t> flags_;
  Csr deps_;        // after pruning; rows in order_key order once the main loop starts
  Csr dependents_;  // after pruning
  std::vector<uint64_t> priority_;
  std::vector<uint64_t> upstream_weight_;
  std::vector<uint32_t> pending_deps_;
  std::vector<uint32_t> upstream_root_count_;
  std::vector<uint32_t> root_fanout_;
  // A root's number of downstream leaves, or a bucketed leaf's degree: bucketed leaves
  // are never roots, and a node that is both has no leaves below and no bucket, so one
  // field serves both.
  // A leaf's bucket links and arrival pass sit beside it, so that moving a leaf between
  // buckets touches one line of memory per leaf rather than four.
  struct Slot {
    uint32_t degree;  // or a root's number of downstream leaves
    uint32_t next, prev;
    uint32_t pass;  // the pass that put the leaf in its bucket
  };
  BigVec<Slot> slot_;
  // The roots' leaf counts until the slots are made: the slots come after the stored root
  // sets are freed, so that they do not add to the peak of memory held.
  BigVec<uint32_t> root_leaves_;
  uint32_t& leaf_degree(uint32_t i) { return slot_[i].degree; }
  uint32_t downstream_size(uint32_t i) const { return slot_[i].degree; }
  // Downstream leaves: the leaves with one root set form a group; a root's leaves are
  // those of the groups in its row of `root_groups_`. They are visited group by group,
  // not in id order: what the order of visits could change, the place of a leaf in its
  // new bucket, is kept as the number of the pass that moved it, and within one pass a
  // bucket's arrivals are taken in id order, which is the order an ascending walk gives.
  struct Rows {
    BigVec<uint32_t> row_ends, targets;
    std::span<const uint32_t> row(uint32_t i) const {
      return {targets.data() + row_ends[i], targets.data() + row_ends[i + 1]};
    }
  };
  Rows groups_;       // group -> its leaves
  Rows root_groups_;  // root -> its groups
  template <typename F>
  void for_each_downstream_leaf(uint32_t root, F&& f) const;
  std::vector<uint32_t> branch_scratch_;
  std::vector<uint32_t> topo_;  // live nodes, dependencies first
  std::unordered_map<uint32_t, std::vector<uint32_t>> required_data_;
  ParkedPaths parked_paths_;

  uint64_t next_priority_ = 0;
  uint64_t ordered_count_ = 0;
  uint32_t remaining_ = 0;
  uint32_t leaf_count_ = 0;
  uint32_t root_count_ = 0;
  uint32_t orphans_ = 0;
  bool largest_first_ = true;
  std::vector<uint32_t> leaf_targets_;
  uint64_t frontier_count_ = 0;

  // Degree buckets; degrees never grow, so the tables are sized by the largest initial
  // degree rather than by the node count. Each bucket is a list of its leaves linked
  // through the nodes (a leaf moving down is unlinked from its old bucket and appended to
  // the new one). Bucket order is arrival order: by the pass that moved a leaf in (the
  // initial fill, each root's lowering, each rebuild), then by id. A bucket that a target
  // was chosen from also keeps heaps of its leaves by (order_key class, pass, id): one
  // of all, one of those in the frontier, so
  // later choices cost a logarithm rather than a scan. Heap entries of leaves that were
  // ordered or moved on are dropped when they come to the top.
  std::vector<uint32_t> bucket_count_, bucket_first_, bucket_last_;
  uint32_t pass_ = 0;
  std::vector<uint8_t> active_;
  std::vector<std::vector<HeapEntry>> bucket_all_, bucket_frontier_;
  std::vector<uint32_t> key_class_;  // rank of a leaf's order_key among all leaves
  uint32_t min_degree_ = 0;
  // Roots whose leaf set is every bucketed leaf lower every degree alike; they are
  // counted in `pending_degrees_` and applied in one pass when a root with another set
  // comes, instead of touching every leaf per root. Until then a leaf's degree is its
  // stored degree minus the pending count.
  bool all_leaves_ = false;  // some root reaches every bucketed leaf
  uint32_t pending_degrees_ = 0;
  std::vector<uint32_t> bucketed_leaves_;
  uint32_t max_degree_ = 0;

  std::vector<uint32_t> target_stack_;
  std::vector<uint32_t> ready_list_;
  std::vector<uint32_t> chain_stack_;
};

constexpr uint32_t kNil = std::numeric_limits<uint32_t>::max();

void ClassicOrder::prune() {
  remaining_ = N_;
  bool any_non_task = g_.m > 0;
  for (uint32_t i = 0; i < g_.n && !any_non_task; ++i) any_non_task = !has(i, kIsTask);
  if (!any_non_task) return;  // both rules remove data-only nodes only

  std::vector<uint32_t> live_dependents(N_), unpruned_deps(N_);
  for (uint32_t i = 0; i < N_; ++i) {
    live_dependents[i] = dependents_.row_len(i);
    unpruned_deps[i] = deps_.row_len(i);
  }
  uint64_t rule1_removed = 0;
  bool any_removed = false;
  // A node either rule passes over stays passed over (the counts it fails on only fall,
  // and the flags it fails on stay), so each pass looks only at the nodes that became
  // leaves or roots during the one before, rather than at every node again.
  std::vector<uint32_t> sinks, sources, next_sinks, next_sources;
  for (uint32_t i = 0; i < N_; ++i) {
    if (has(i, kNoDependents)) sinks.push_back(i);
  }
  for (bool first = true;; first = false) {
    bool removed = false;
    for (uint32_t x : sinks) {
      if (has(x, kNoDependencies) || has(x, kIsTask) || unpruned_deps[x] < 2) continue;
      --remaining_;
      // Many sinks over few nodes would step below zero: hold at 0 instead of wrapping.
      priority_[x] = remaining_ >= rule1_removed ? remaining_ - rule1_removed : 0;
      ++rule1_removed;
      set(x, kOrdered);
      clear(x, kNoDependents | kLive);
      --leaf_count_;
      ++ordered_count_;
      for (uint32_t d : deps_.row(x)) {
        --live_dependents[d];
        if (!has(d, kPrunedAsData) && live_dependents[d] == 0) {
          set(d, kNoDependents);
          ++leaf_count_;
          next_sinks.push_back(d);
        }
      }
      removed = any_removed = true;
    }
    if (first) {
      for (uint32_t i = 0; i < N_; ++i) {
        if (has(i, kNoDependencies)) sources.push_back(i);
      }
    }
    for (uint32_t x : sources) {
      if (has(x, kNoDependents) || has(x, kIsTask) || live_dependents[x] < 2) continue;
      clear(x, kLive | kNoDependencies);
      set(x, kPrunedAsData);
      --root_count_;
      --remaining_;
      any_removed = true;
      for (uint32_t z : dependents_.row(x)) {
        --unpruned_deps[z];
        if (!has(z, kLive)) continue;
        required_data_[z].push_back(x);
        if (unpruned_deps[z] == 0 && !has(z, kNoDependencies)) {
          set(z, kNoDependencies);
          ++root_count_;
          next_sources.push_back(z);
        }
      }
    }
    if (!removed) break;
    std::sort(next_sinks.begin(), next_sinks.end());
    std::sort(next_sources.begin(), next_sources.end());
    sinks.swap(next_sinks);
    sources.swap(next_sources);
    next_sinks.clear();
    next_sources.clear();
  }
  // A shared input whose consumers were all removed as data-only sinks is reached by no
  // walk; it is given a priority once the loop is done.
  for (uint32_t i = 0; i < N_; ++i) {
    if (has(i, kPrunedAsData) && live_dependents[i] == 0) ++orphans_;
  }
  if (any_removed) rebuild();
}

void ClassicOrder::rebuild() {
  Csr fresh;
  fresh.row_ends.reserve(static_cast<size_t>(N_) + 1);
  fresh.row_ends.push_back(0);
  fresh.targets.reserve(deps_.targets.size());
  for (uint32_t i = 0; i < N_; ++i) {
    if (has(i, kLive)) {
      for (uint32_t d : deps_.row(i)) {
        if (!has(d, kPrunedAsData)) fresh.targets.push_back(d);
      }
    }
    fresh.row_ends.push_back(static_cast<uint32_t>(fresh.targets.size()));
  }
  fresh.targets.shrink_to_fit();
  deps_ = std::move(fresh);
  dependents_ = Csr{};
  dependents_ = reverse_csr(deps_, N_);
}

bool ClassicOrder::topological_pass() {
  // pending_deps_ serves as the needed count here and is reset afterwards.
  std::vector<uint32_t>& needed = pending_deps_;
  needed.resize(N_);
  uint32_t live = 0;
  for (uint32_t i = 0; i < N_; ++i) {
    needed[i] = deps_.row_len(i);
    if (has(i, kLive)) ++live;
  }
  upstream_weight_.assign(N_, 0);
  topo_.clear();
  topo_.reserve(live);
  std::vector<uint32_t> stack;
  for (uint32_t i = 0; i < N_; ++i) {
    if (!has(i, kLive) || deps_.row_len(i) != 0) continue;
    upstream_weight_[i] = 1;
    topo_.push_back(i);
    for (uint32_t z : dependents_.row(i)) {
      if (--needed[z] == 0) stack.push_back(z);
    }
  }
  while (!stack.empty()) {
    const uint32_t x = stack.back();
    stack.pop_back();
    uint64_t w = 1;
    for (uint32_t d : deps_.row(x)) w = sat_add(w, upstream_weight_[d]);
    upstream_weight_[x] = w;
    topo_.push_back(x);
    for (uint32_t z : dependents_.row(x)) {
      if (--needed[z] == 0) stack.push_back(z);
    }
  }
  for (uint32_t i = 0; i < N_; ++i) needed[i] = deps_.row_len(i);
  return topo_.size() == live;
}

void ClassicOrder::metrics() {
  SetPool up_pool;
  Connected up = connecting_to_roots(flags_, deps_, dependents_, topo_, false, true, up_pool);
  topo_ = std::vector<uint32_t>{};
  upstream_root_count_.resize(N_);
  for (uint32_t i = 0; i < N_; ++i) upstream_root_count_[i] = up_pool.size(up.set_id[i]);
  root_fanout_ = std::move(up.value);
  downstream_from_upstream(up.set_id, up_pool);
}

// A root reaches a leaf exactly when the leaf's root set holds it, so the leaf sets of
// the roots are the leaves' root sets turned around. Going through the leaves' distinct
// root sets touches each root-leaf pair once, where a walk down the graph would carry
// every inner node's whole leaf set. Leaves with one root set form a group; a root's leaf
// set is the union of the groups whose root set holds it, and roots that sit in the same
// groups share one stored set.
void ClassicOrder::downstream_from_upstream(std::vector<uint32_t>& up_set, const SetPool& up_pool) {
  root_leaves_.assign(N_, 0);
  const uint32_t sets = up_pool.count();
  auto is_leaf = [&](uint32_t i) {
    return has(i, kLive) && dependents_.row_len(i) == 0 && up_set[i] != 0;
  };
  // Groups numbered in order of their lowest leaf, so that the groups of one root, taken
  // in that order, usually list their leaves ascending already.
  std::vector<uint32_t> group_of_set(sets, kNil);
  auto& group_ends = groups_.row_ends;
  group_ends.assign(1, 0);
  for (uint32_t i = 0; i < N_; ++i) {
    if (!is_leaf(i)) continue;
    uint32_t& grp = group_of_set[up_set[i]];
    if (grp == kNil) {
      grp = static_cast<uint32_t>(group_ends.size() - 1);
      group_ends.push_back(0);
    }
    ++group_ends[grp + 1];
  }
  const auto groups = static_cast<uint32_t>(group_ends.size() - 1);
  std::vector<uint32_t> group_set(groups);  // the root set shared by a group's leaves
  for (uint32_t s = 0; s < sets; ++s) {
    if (group_of_set[s] != kNil) group_set[group_of_set[s]] = s;
  }
  for (size_t k = 1; k < group_ends.size(); ++k) group_ends[k] += group_ends[k - 1];
  groups_.targets.resize(group_ends.back());
  {
    std::vector<uint32_t> fill(group_ends.begin(), group_ends.end() - 1);
    for (uint32_t i = 0; i < N_; ++i) {
      if (is_leaf(i)) groups_.targets[fill[group_of_set[up_set[i]]]++] = i;
    }
  }
  up_set = std::vector<uint32_t>{};
  group_of_set = std::vector<uint32_t>{};
  // For each root, the groups whose root set holds it, in group order.
  auto& root_ends = root_groups_.row_ends;
  root_ends.assign(static_cast<size_t>(N_) + 1, 0);
  for (uint32_t k = 0; k < groups; ++k) {
    for (uint32_t r : up_pool.get(group_set[k])) ++root_ends[static_cast<size_t>(r) + 1];
  }
  // The rows hold one entry per (root, group) pair; past 2^32 of them the 32-bit row
  // ends cannot address them, which, like any allocation too large to make, is a
  // length error rather than a wrapped count.
  uint64_t pairs = 0;
  for (size_t i = 1; i < root_ends.size(); ++i) pairs += root_ends[i];
  if (pairs > UINT32_MAX) throw std::length_error("order: too many root-leaf pairs");
  for (size_t i = 1; i < root_ends.size(); ++i) root_ends[i] += root_ends[i - 1];
  root_groups_.targets.resize(root_ends.back());
  {
    BigVec<uint32_t> fill(root_ends.begin(), root_ends.end() - 1);
    for (uint32_t k = 0; k < groups; ++k) {
      for (uint32_t r : up_pool.get(group_set[k])) root_groups_.targets[fill[r]++] = k;
    }
  }
  const auto leaves = static_cast<uint32_t>(groups_.targets.size());
  for (uint32_t r = 0; r < N_; ++r) {
    auto row = root_groups_.row(r);
    if (row.empty()) continue;
    uint32_t size = 0;
    for (uint32_t k : row) size += groups_.row_ends[k + 1] - groups_.row_ends[k];
    root_leaves_[r] = size;
    // Every root's leaves are bucketed leaves, so as many as all of them are all of them.
    if (leaves > 1 && size == leaves) all_leaves_ = true;
  }
}

template <typename F>
void ClassicOrder::for_each_downstream_leaf(uint32_t root, F&& f) const {
  // Most groups on long-range graphs hold one leaf, so each visit is a chain of three
  // dependent loads (group end, leaf id, leaf slot) at random places; fetching them a few
  // groups ahead overlaps the waits.
  constexpr size_t kEnds = 16, kLeaf = 8, kSlot = 4;
  auto row = root_groups_.row(root);
  const uint32_t* ends = groups_.row_ends.data();
  const uint32_t* leaves = groups_.targets.data();
  for (size_t j = 0; j < row.size(); ++j) {
    if (j + kEnds < row.size()) __builtin_prefetch(ends + row[j + kEnds]);
    if (j + kLeaf < row.size()) __builtin_prefetch(leaves + ends[row[j + kLeaf]]);
    if (j + kSlot < row.size()) {
      const uint32_t start = ends[row[j + kSlot]];
      if (start < ends[row[j + kSlot] + 1]) {
        __builtin_prefetch(&slot_[leaves[start]]);
        __builtin_prefetch(&flags_[leaves[start]]);
      }
    }
    for (uint32_t p = ends[row[j]]; p < ends[row[j] + 1]; ++p) f(leaves[p]);
  }
}

void ClassicOrder::bucket_append(uint32_t degree, uint32_t node) {
  Slot& s = slot_[node];
  s.prev = bucket_last_[degree];
  s.next = kNil;
  s.pass = pass_;
  if (bucket_last_[degree] == kNil) {
    bucket_first_[degree] = node;
  } else {
    slot_[bucket_last_[degree]].next = node;
  }
  bucket_last_[degree] = node;
  ++bucket_count_[degree];
  if (active_[degree]) {
    heap_push(bucket_all_[degree], node);
    if (has(node, kFrontier)) heap_push(bucket_frontier_[degree], node);
  }
}

void ClassicOrder::bucket_unlink(uint32_t degree, uint32_t node) {
  const uint32_t prev = slot_[node].prev, next = slot_[node].next;
  (prev == kNil ? bucket_first_[degree] : slot_[prev].next) = next;
  (next == kNil ? bucket_last_[degree] : slot_[next].prev) = prev;
}

void ClassicOrder::heap_push(std::vector<HeapEntry>& heap, uint32_t node) {
  heap.push_back(HeapEntry{key_class_[node], node, slot_[node].pass});
  std::push_heap(heap.begin(), heap.end());
}

void ClassicOrder::activate(uint32_t degree) {
  if (active_[degree]) return;
  active_[degree] = 1;
  auto& all = bucket_all_[degree];
  auto& frontier = bucket_frontier_[degree];
  for (uint32_t l = bucket_first_[degree]; l != kNil; l = slot_[l].next) {
    if (!has(l, kNoDependents)) continue;
    all.push_back(HeapEntry{key_class_[l], l, slot_[l].pass});
    if (has(l, kFrontier)) frontier.push_back(all.back());
  }
  std::make_heap(all.begin(), all.end());
  std::make_heap(frontier.begin(), frontier.end());
}

// The bucket's first leaf by order_key that is still in it; among leaves with equal
// order_key the first in bucket order, or, while lowerings are pending, the lowest id.
uint32_t ClassicOrder::bucket_best(std::vector<HeapEntry>& heap, uint32_t degree) {
  auto current = [&](const HeapEntry& h) {
    // Degrees only fall until the buckets are rebuilt (which empties the heaps), so a
    // leaf whose degree is this bucket's is still on its one arrival here.
    return has(h.node, kNoDependents) && leaf_degree(h.node) == degree;
  };
  while (!heap.empty() && !current(heap.front())) {
    std::pop_heap(heap.begin(), heap.end());
    heap.pop_back();
  }
  if (heap.empty()) return kNil;
  uint32_t best = heap.front().node;
  if (pending_degrees_ == 0) return best;
  // Leaves with the same order_key: take them all off to find the lowest id, then put
  // back those still current.
  const uint32_t cls = heap.front().key_class;
  std::vector<HeapEntry> same;
  while (!heap.empty() && heap.front().key_class == cls) {
    const HeapEntry top = heap.front();
    std::pop_heap(heap.begin(), heap.end());
    heap.pop_back();
    if (!current(top)) continue;
    same.push_back(top);
    best = std::min(best, top.node);
  }
  for (const auto& h : same) {
    heap.push_back(h);
    std::push_heap(heap.begin(), heap.end());
  }
  return best;
}

void ClassicOrder::strategy_and_buckets() {
  slot_.resize(N_);
  for (uint32_t i = 0; i < N_; ++i) slot_[i] = Slot{root_leaves_[i], kNil, kNil, 0};
  root_leaves_ = BigVec<uint32_t>{};
  largest_first_ = true;
  if (root_count_ > 0 &&
      std::fabs(static_cast<double>(root_count_) - static_cast<double>(leaf_count_)) /
              static_cast<double>(root_count_) <
          0.8) {
    uint32_t reference = 0;
    for (uint32_t i = 0; i < N_; ++i) {
      if (!has(i, kLive) || !has(i, kNoDependencies)) continue;
      const uint32_t size = downstream_size(i);
      if (reference == 0) {
        reference = size;
      } else if (size != reference) {
        largest_first_ = false;
        break;
      }
    }
  }
  for (uint32_t i = 0; i < N_; ++i) {
    if (has(i, kNoDependents)) leaf_targets_.push_back(i);
  }
  std::sort(leaf_targets_.begin(), leaf_targets_.end(),
            [&](uint32_t a, uint32_t b) { return key_then_id(a, b); });
  // Buckets hold leaves only, so their order_key ranks come from this sort.
  key_class_.assign(N_, 0);
  for (size_t i = 1; i < leaf_targets_.size(); ++i) {
    const uint32_t prev = leaf_targets_[i - 1], cur = leaf_targets_[i];
    key_class_[cur] = key_compare(prev, cur) == 0 ? key_class_[prev] : static_cast<uint32_t>(i);
  }
  if (!largest_first_) std::reverse(leaf_targets_.begin(), leaf_targets_.end());

  uint32_t top = 0;
  bool any = false;
  min_degree_ = remaining_;
  for (uint32_t i = 0; i < N_; ++i) {
    if (has(i, kNoDependents) && !has(i, kNoDependencies)) {
      top = std::max(top, upstream_root_count_[i]);
      min_degree_ = std::min(min_degree_, upstream_root_count_[i]);
      any = true;
    }
  }
  max_degree_ = remaining_;
  if (!any) min_degree_ = max_degree_;
  const size_t slots = any ? static_cast<size_t>(top) + 1 : 1;
  bucket_count_.assign(slots, 0);
  bucket_first_.assign(slots, kNil);
  bucket_last_.assign(slots, kNil);
  active_.assign(slots, 0);
  bucket_all_.resize(slots);
  bucket_frontier_.resize(slots);
  for (uint32_t i = 0; i < N_; ++i) {
    if (has(i, kNoDependents) && !has(i, kNoDependencies)) {
      leaf_degree(i) = upstream_root_count_[i];
      bucket_append(upstream_root_count_[i], i);
      bucketed_leaves_.push_back(i);
    }
  }
  if (!all_leaves_) bucketed_leaves_ = std::vector<uint32_t>{};
}

// The main loop reads dependency rows in order_key order; where it needs them by id it
// re-sorts the few it walks, which saves keeping a second copy of every row.
void ClassicOrder::sort_adjacency() {
  for (uint32_t i = 0; i < N_; ++i) {
    auto first = deps_.targets.begin() + deps_.row_ends[i];
    auto last = deps_.targets.begin() + deps_.row_ends[i + 1];
    if (last - first > 1) {
      std::sort(first, last, [&](uint32_t a, uint32_t b) { return key_then_id(a, b); });
    }
  }
}

velmor_base::Result<std::vector<uint64_t>, OrderError> ClassicOrder::run() {
  deps_ = std::move(g_.deps);
  dependents_ = reverse_csr(deps_, N_);
  priority_.assign(N_, 0);
  for (uint32_t i = 0; i < N_; ++i) {
    if (dependents_.row_len(i) == 0) {
      set(i, kNoDependents);
      ++leaf_count_;
    }
    if (deps_.row_len(i) == 0) {
      set(i, kNoDependencies);
      ++root_count_;
    }
  }
  prune();
  if (!topological_pass()) {
    return Err(OrderError::cycle(find_cycle(g_, deps_, flags_, upstream_weight_)));
  }
  metrics();
  strategy_and_buckets();
  sort_adjacency();
  main_loop();
  priority_.resize(g_.n);
  priority_.shrink_to_fit();
  return std::move(priority_);
}

bool ClassicOrder::choose_target(uint32_t& target) {
  auto from_leaf_targets = [&]() {
    if (leaf_targets_.empty()) return false;
    target = leaf_targets_.back();
    leaf_targets_.pop_back();
    return true;
  };
  if (min_degree_ == max_degree_) return from_leaf_targets();
  const auto limit = static_cast<uint32_t>(std::min<uint64_t>(max_degree_, bucket_count_.size()));
  // Stored degrees up to the pending count stand for degree 0.
  uint32_t d = std::max(min_degree_, pending_degrees_ + 1);
  while (d < limit && bucket_count_[d] == 0) ++d;
  if (d >= limit) {
    min_degree_ = max_degree_;
    return from_leaf_targets();
  }
  min_degree_ = d;
  if (frontier_count_ == 0) return from_leaf_targets();

  activate(d);
  uint32_t best = bucket_best(bucket_frontier_[d], d);
  if (best == kNil) best = bucket_best(bucket_all_[d], d);
  if (best != kNil) {
    target = best;
    return true;
  }
  return from_leaf_targets();
}

void ClassicOrder::main_loop() {
  const uint64_t goal = static_cast<uint64_t>(N_) - orphans_;
  std::vector<uint32_t> next, scratch;
  while (ordered_count_ < goal) {
    uint32_t target = 0;
    if (!choose_target(target)) break;

    target_stack_.push_back(target);
    auto row = deps_.row(target);
    next.assign(row.begin(), row.end());
    while (!next.empty()) {
      // The largest by order_key; among equals the lowest id, i.e. the first one of the
      // row taken in ascending id.
      uint32_t best = next[0];
      for (size_t i = 1; i < next.size(); ++i) {
        const uint32_t c = next[i];
        const int cmp = key_compare(best, c);
        if (cmp < 0 || (cmp == 0 && c < best)) best = c;
      }
      target_stack_.push_back(best);
      scratch.clear();
      for (uint32_t d : deps_.row(best)) {
        if (!has(d, kOrdered)) scratch.push_back(d);
      }
      std::sort(scratch.begin(), scratch.end());
      target_stack_.insert(target_stack_.end(), scratch.begin(), scratch.end());
      next.swap(scratch);
    }
    walk_target();
    advance_ready();
  }
  // Whatever no walk reached (see prune) takes the next priorities in id order.
  for (uint32_t i = 0; i < N_; ++i) {
    if (!has(i, kOrdered)) give_priority(i);
  }
}

void ClassicOrder::walk_target() {
  bool backtracked = false;
  while (!target_stack_.empty()) {
    const uint32_t x = target_stack_.back();
    target_stack_.pop_back();
    if (has(x, kOrdered)) continue;
    if (pending_deps_[x] == 0) {
      if (backtracked && !ready_list_.empty() && ready_list_.size() < target_stack_.size()) {
        advance_ready();
      }
      assign_priority(x);
      continue;
    }
    target_stack_.push_back(x);
    const uint32_t begin = deps_.row_ends[x], end = deps_.row_ends[x + 1];
    uint32_t without_paths = 0;
    for (uint32_t p = begin; p < end; ++p) {
      const uint32_t d = deps_.targets[p];
      if (!has(d, kOrdered) && !parked_paths_.contains(d)) ++without_paths;
    }
    if (without_paths > 1) backtracked = true;
    for (uint32_t p = begin; p < end; ++p) {
      const uint32_t d = deps_.targets[p];
      if (!has(d, kOrdered) && !parked_paths_.contains(d)) target_stack_.push_back(d);
    }
    for (uint32_t p = begin; p < end; ++p) {
      const uint32_t d = deps_.targets[p];
      if (has(d, kOrdered)) continue;
      auto it = parked_paths_.find(d);
      if (it == parked_paths_.end()) continue;
      auto paths = std::move(it->second);
      parked_paths_.erase(it);
      for (const auto& path : paths) target_stack_.insert(target_stack_.end(), path.rbegin(), path.rend());
    }
  }
}

void ClassicOrder::give_priority(uint32_t x) {
  priority_[x] = next_priority_;
  set(x, kOrdered);
  if (x < g_.n) ++next_priority_;
  ++ordered_count_;
}

void ClassicOrder::raise_min_degree() {
  const auto limit = static_cast<uint32_t>(std::min<uint64_t>(max_degree_, bucket_count_.size()));
  uint32_t d = min_degree_;
  while (d < limit && bucket_count_[d] == 0) ++d;
  min_degree_ = d < limit ? d : max_degree_;
}

void ClassicOrder::apply_pending_degrees() {
  if (pending_degrees_ == 0) return;
  std::fill(bucket_count_.begin(), bucket_count_.end(), 0);
  std::fill(bucket_first_.begin(), bucket_first_.end(), kNil);
  std::fill(bucket_last_.begin(), bucket_last_.end(), kNil);
  std::fill(active_.begin(), active_.end(), 0);
  ++pass_;
  for (auto& heap : bucket_all_) heap = std::vector<HeapEntry>{};
  for (auto& heap : bucket_frontier_) heap = std::vector<HeapEntry>{};
  uint32_t lowest = max_degree_;
  for (uint32_t l : bucketed_leaves_) {
    if (!has(l, kNoDependents)) continue;
    const uint32_t g = leaf_degree(l);
    const uint32_t lowered = g > pending_degrees_ ? g - pending_degrees_ : 0;
    leaf_degree(l) = lowered;
    if (lowered == 0) continue;
    bucket_append(lowered, l);
    lowest = std::min(lowest, lowered);
  }
  pending_degrees_ = 0;
  if (min_degree_ != max_degree_) min_degree_ = lowest;
}

void ClassicOrder::lower_leaf_degrees(uint32_t root) {
  if (all_leaves_ && downstream_size(root) == bucketed_leaves_.size()) {
    ++pending_degrees_;
    return;
  }
  apply_pending_degrees();
  ++pass_;
  for_each_downstream_leaf(root, [&](uint32_t l) {
    if (!has(l, kNoDependents)) return;
    const uint32_t g = leaf_degree(l);
    if (g == 0) return;
    --bucket_count_[g];
    bucket_unlink(g, l);
    if (g == 1) {
      leaf_degree(l) = 0;
      if (bucket_count_[1] == 0 && min_degree_ != max_degree_) raise_min_degree();
    } else {
      bucket_append(g - 1, l);
      leaf_degree(l) = g - 1;
      min_degree_ = std::min(min_degree_, g - 1);
    }
  });
}

void ClassicOrder::assign_priority(uint32_t x) {
  chain_stack_.push_back(x);
  while (!chain_stack_.empty()) {
    const uint32_t y = chain_stack_.back();
    chain_stack_.pop_back();
    clear(y, kWalkHull);
    if (has(y, kFrontier)) {
      clear(y, kFrontier);
      --frontier_count_;
    }
    clear(y, kNoDependents);
    if (has(y, kOrdered)) continue;
    if (auto it = required_data_.find(y); it != required_data_.end()) {
      auto& data = it->second;
      while (!data.empty()) {
        const uint32_t r = data.back();
        data.pop_back();
        if (!has(r, kOrdered)) give_priority(r);
      }
      required_data_.erase(it);
    }
    give_priority(y);
    if (has(y, kNoDependencies)) lower_leaf_degrees(y);
    auto dependents = dependents_.row(y);
    for (uint32_t z : dependents) {
      --pending_deps_[z];
      if (!has(z, kFrontier)) {
        set(z, kFrontier);
        ++frontier_count_;
        if (has(z, kNoDependents) && !has(z, kNoDependencies) && leaf_degree(z) != 0 &&
            active_[leaf_degree(z)]) {
          heap_push(bucket_frontier_[leaf_degree(z)], z);
        }
      }
      if (pending_deps_[z] == 0) {
        if (dependents.size() == 1) {
          chain_stack_.push_back(z);
        } else {
          ready_list_.push_back(z);
        }
      }
    }
  }
}

void ClassicOrder::advance_ready() {
  std::deque<Branch> queue;
  std::vector<uint32_t> batch;
  while (!ready_list_.empty()) {
    batch.swap(ready_list_);
    ready_list_.clear();
    for (size_t bi = batch.size(); bi-- > 0;) {
      const uint32_t k = batch[bi];
      if (has(k, kWalkHull) || has(k, kOrdered)) continue;
      if (has(k, kNoDependents)) {
        assign_priority(k);
        continue;
      }
      queue.push_back(Branch{0, {k}});
      while (!queue.empty()) {
        Branch br = std::move(queue.front());
        queue.pop_front();
        walk_branch(br, queue);
      }
    }
    batch.clear();
  }
}

// Follows a branch along single dependents until it ends, splits, or reaches a join.
void ClassicOrder::walk_branch(Branch& br, std::deque<Branch>& queue) {
  for (;;) {
    const uint32_t c = br.path.back();
    set(c, kWalkHull);
    const uint32_t n_dependents = dependents_.row_len(c);
    const uint32_t n_deps = deps_.row_len(c);
    if (n_dependents == 0) {
      if (pending_deps_[c] >= 2) {
        clear(c, kWalkHull);
      } else {
        for (uint32_t p : br.path) assign_priority(p);
      }
      return;
    }
    if (br.path.size() == 1 || n_deps == 1) {
      if (n_dependents == 1) {
        br.path.push_back(dependents_.row(c)[0]);
        continue;
      }
      branch_out(br, c, queue);
      return;
    }
    if (auto it = parked_paths_.find(c); it != parked_paths_.end()) {
      join_parked_paths(br, c, it, queue);
      return;
    }
    if (n_deps > 1 && pending_deps_[c] <= 1) {
      for (uint32_t p : br.path) assign_priority(p);
      return;
    }
    std::vector<std::vector<uint32_t>> parked;
    parked.push_back(std::move(br.path));
    parked_paths_[c] = std::move(parked);
    clear(c, kWalkHull);
    return;
  }
}

// A node branches at most once per walk reaching it, so the dependents it branches into
// (those with no other dependency) are put in order_key order here rather than kept sorted
// for every node.
void ClassicOrder::branch_out(const Branch& br, uint32_t c, std::deque<Branch>& queue) {
  branch_scratch_.clear();
  for (uint32_t d : dependents_.row(c)) {
    if (deps_.row_len(d) == 1) branch_scratch_.push_back(d);
  }
  if (branch_scratch_.size() > 1) {
    std::sort(branch_scratch_.begin(), branch_scratch_.end(), [&](uint32_t x, uint32_t y) { return key_then_id(x, y); });
  }
  for (uint32_t d : branch_scratch_) {
    Branch nb{br.depth + 1, br.path};
    nb.path.push_back(d);
    queue.push_back(std::move(nb));
  }
}

// A path parks at a join until one has arrived per pending dependency; the paths still
// unordered then go on as one branch, or near the walk's start are ordered where they are.
void ClassicOrder::join_parked_paths(Branch& br, uint32_t c, ParkedPaths::iterator it, std::deque<Branch>& queue) {
  it->second.push_back(std::move(br.path));
  clear(c, kWalkHull);
  if (it->second.size() < pending_deps_[c]) return;
  auto taken = std::move(it->second);
  parked_paths_.erase(it);
  std::deque<std::vector<uint32_t>> retained;
  for (auto& path : taken) {
    if (!has(path[path.size() - 2], kOrdered)) retained.push_back(std::move(path));
  }
  if (retained.size() < pending_deps_[c]) {
    parked_paths_[c].assign(std::make_move_iterator(retained.begin()), std::make_move_iterator(retained.end()));
    return;
  }
  if (br.depth <= 1) {
    order_retained_paths(retained);
    return;
  }
  Branch joined{br.depth - 1, {}};
  for (auto& path : retained) joined.path.insert(joined.path.end(), path.begin(), path.end());
  queue.push_back(std::move(joined));
}

// A pass over every retained path without ordering anything would repeat forever; the
// target walk picks such paths up instead.
void ClassicOrder::order_retained_paths(std::deque<std::vector<uint32_t>>& retained) {
  size_t idle = 0;
  while (!retained.empty() && idle < retained.size()) {
    auto path = std::move(retained.front());
    retained.pop_front();
    bool blocked = false;
    bool progressed = false;
    for (uint32_t p : path) {
      if (pending_deps_[p] != 0) {
        blocked = true;
        break;
      }
      if (!has(p, kOrdered)) progressed = true;
      assign_priority(p);
    }
    idle = progressed ? 0 : idle + 1;
    if (blocked) retained.push_back(std::move(path));
  }
}

}  // namespace

velmor_base::Result<std::vector<uint64_t>, OrderError> order_indexed(
    std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
    std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
    std::span<const std::string_view> external_keys) {
  const size_t n = keys.size();
  if (dep_ends.size() != n || is_task.size() != n) {
    return Err(OrderError::invalid(fmt::format("length mismatch: {} keys, {} dep ends, {} is_task flags",
                                                 n, dep_ends.size(), is_task.size())));
  }
  if (n == 0) return std::vector<uint64_t>{};
  auto graph = build_graph(keys, dep_ends, dep_targets, external_keys);
  if (!graph) return Err(std::move(graph).error());
  ClassicOrder order(*graph, is_task);
  return order.run();
}

}  // namespace velmor_core::order
