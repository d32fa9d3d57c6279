#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "core/order.hpp"
#include "core/order_streaming.hpp"

namespace {

using velmor_core::order::Csr;
using velmor_core::order::order_indexed;
using velmor_core::order::OrderError;
using velmor_core::order::reverse_csr;
namespace os = velmor_core::order_streaming;

// A graph written as key -> dependency names; names not among the keys are external.
struct G {
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> deps;
  std::vector<std::string> external;
  std::vector<uint8_t> is_task;  // empty: all tasks

  std::vector<uint32_t> dep_ends, dep_targets;

  void encode() {
    dep_ends.clear();
    dep_targets.clear();
    for (const auto& row : deps) {
      for (const auto& d : row) {
        uint32_t id = 0;
        bool found = false;
        for (uint32_t i = 0; i < keys.size() && !found; ++i) {
          if (keys[i] == d) id = i, found = true;
        }
        for (uint32_t j = 0; j < external.size() && !found; ++j) {
          if (external[j] == d) id = static_cast<uint32_t>(keys.size()) + j, found = true;
        }
        EXPECT_TRUE(found) << d;
        dep_targets.push_back(id);
      }
      dep_ends.push_back(static_cast<uint32_t>(dep_targets.size()));
    }
  }
};

struct Views {
  std::vector<std::string_view> keys, external;
};

Views views(const std::vector<std::string>& keys, const std::vector<std::string>& external) {
  Views v;
  for (const auto& k : keys) v.keys.emplace_back(k);
  for (const auto& k : external) v.external.emplace_back(k);
  return v;
}

velmor_base::Result<std::vector<uint64_t>, OrderError> run(G g) {
  g.encode();
  if (g.is_task.empty()) g.is_task.assign(g.keys.size(), 1);
  Views v = views(g.keys, g.external);
  return order_indexed(v.keys, g.dep_ends, g.dep_targets, g.is_task, v.external);
}

std::vector<uint64_t> order_of(G g) {
  auto r = run(std::move(g));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : std::vector<uint64_t>{};
}

std::string error_of(const std::vector<std::string>& keys, std::vector<uint32_t> ends,
                     std::vector<uint32_t> targets, std::vector<uint8_t> is_task,
                     const std::vector<std::string>& external) {
  Views v = views(keys, external);
  auto r = order_indexed(v.keys, ends, targets, is_task, v.external);
  return r.ok() ? std::string("<ok>") : r.error().display();
}

TEST(OrderInput, ChecksRunInOrderWithExactTexts) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<uint32_t> ends, targets;
    std::vector<uint8_t> is_task;
    std::vector<std::string> external;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, {0}, {}, {1, 1}, {}, "order(): length mismatch: 2 keys, 1 dep ends, 2 is_task flags"},
      {{"a"}, {0}, {}, {1, 1}, {}, "order(): length mismatch: 1 keys, 1 dep ends, 2 is_task flags"},
      {{"a"}, {2}, {0}, {1}, {}, "order(): dep_ends end at 2 but there are 1 dep targets"},
      // Duplicate external keys fail even when nothing refers to them; checked before rows.
      {{"a"}, {1}, {7}, {1}, {"x", "y", "x"}, "order(): duplicate external key: x"},
      // The end check passes (1 == 1 target) but task 0 ends past the targets.
      {{"a", "b"}, {2, 1}, {0}, {1, 1}, {}, "order(): dep_ends not monotonic at task 0"},
      {{"a", "b", "c"}, {1, 0, 1}, {1}, {1, 1, 1}, {}, "order(): dep_ends not monotonic at task 1"},
      // N counts the external keys; an id equal to N is out of range.
      {{"a", "b"}, {0, 1}, {3}, {1, 1}, {"e"}, "order(): dep id 3 out of range for 3 nodes"},
      {{"a", "b"}, {1, 1}, {9}, {1, 1}, {}, "order(): dep id 9 out of range for 2 nodes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.keys, c.ends, c.targets, c.is_task, c.external), c.expected);
  }
}

TEST(OrderInput, EmptyGraphSkipsTheRemainingChecks) {
  Views v = views({}, {"x", "x"});
  std::vector<uint32_t> targets = {5, 6};
  auto r = order_indexed(v.keys, {}, targets, {}, v.external);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(OrderInput, ReverseCsrListsDependentsAscending) {
  Csr deps;
  deps.row_ends = {0, 0, 1, 3, 5, 5};
  deps.targets = {0, 0, 1, 1, 2};
  Csr rev = reverse_csr(deps, 5);
  EXPECT_EQ(rev.row_ends, (std::vector<uint32_t>{0, 2, 4, 5, 5, 5}));
  EXPECT_EQ(rev.targets, (std::vector<uint32_t>{1, 2, 2, 3, 3}));
}

TEST(OrderCycle, ReportsTheKeysOnOneCycle) {
  // Self-dependency: the header and the key twice.
  auto self = run(G{{"a"}, {{"a"}}});
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().display(), "Cycle detected between the following keys:\n  -> a\n  -> a");
  EXPECT_EQ(self.error().kind, OrderError::Kind::Cycle);

  // a -> b -> c -> a, entered at a.
  auto ring = run(G{{"a", "b", "c"}, {{"b"}, {"c"}, {"a"}}});
  ASSERT_FALSE(ring.ok());
  EXPECT_EQ(ring.error().keys, (std::vector<std::string>{"a", "b", "c", "a"}));

  // x (lowest id) depends on the ring; the walk starts there but reports only the ring.
  auto tail = run(G{{"x", "a", "b", "c", "ok"}, {{"a"}, {"b"}, {"c"}, {"a"}, {}}});
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error().keys, (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(OrderClassic, SmallGraphs) {
  // Single task; a chain runs from its first dependency to its last dependent.
  EXPECT_EQ(order_of(G{{"a"}, {{}}}), (std::vector<uint64_t>{0}));
  EXPECT_EQ(order_of(G{{"c", "b", "a"}, {{"b"}, {"a"}, {}}}), (std::vector<uint64_t>{2, 1, 0}));
  // Diamond: the walk back from d follows c (equal weight, larger key).
  EXPECT_EQ(order_of(G{{"a", "b", "c", "d"}, {{}, {"a"}, {"a"}, {"b", "c"}}}),
            (std::vector<uint64_t>{0, 2, 1, 3}));
  // Listing a dependency twice is the same as listing it once.
  EXPECT_EQ(order_of(G{{"a", "b", "c", "d"}, {{}, {"a", "a"}, {"a"}, {"b", "c", "b"}}}),
            (std::vector<uint64_t>{0, 2, 1, 3}));
}

TEST(OrderClassic, ExternalKeysTakeNoPriorityOfTheirOwn) {
  // The only dependency is external: the task still gets 0.
  EXPECT_EQ(order_of(G{{"t"}, {{"ext"}}, {"ext"}}), (std::vector<uint64_t>{0}));
  // An external key feeding two tasks (removed as shared data) takes the value of the
  // first of them without advancing the counter.
  EXPECT_EQ(order_of(G{{"t1", "t2"}, {{"ext"}, {"ext"}}, {"ext"}}), (std::vector<uint64_t>{1, 0}));
}

TEST(OrderClassic, ExternalKeysAreRenumberedByByteOrder) {
  // The externals come in reverse byte order; the smaller text becomes node n. A cycle
  // cannot involve them, so check through the ordering: both orders must agree.
  auto a = order_of(G{{"p", "q"}, {{"zz"}, {"aa", "zz"}}, {"zz", "aa"}});
  auto b = order_of(G{{"p", "q"}, {{"zz"}, {"aa", "zz"}}, {"aa", "zz"}});
  EXPECT_EQ(a, b);
}

TEST(OrderClassic, DataOnlyNodes) {
  // Tasks a, b, c; non-task sinks s1 (a, b) and s2 (b, c): sinks get 4 and 2 from pruning,
  // the main loop gives c 0, b 1, a 2.
  G g{{"a", "b", "c", "s1", "s2"}, {{}, {}, {}, {"a", "b"}, {"b", "c"}}};
  g.is_task = {1, 1, 1, 0, 0};
  EXPECT_EQ(order_of(g), (std::vector<uint64_t>{2, 1, 0, 4, 2}));

  // Sink priorities step down by two per removal; past zero they hold at 0 instead of
  // wrapping around to the top of the range.
  G sinks{{"a", "b", "s1", "s2", "s3", "s4"}, {{}, {}, {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}}};
  sinks.is_task = {1, 1, 0, 0, 0, 0};
  EXPECT_EQ(order_of(sinks), (std::vector<uint64_t>{1, 0, 5, 3, 1, 0}));

  // A non-task root of keys feeding two tasks runs just before the first of them.
  G shared{{"d", "t1", "t2"}, {{}, {"d"}, {"d"}}};
  shared.is_task = {0, 1, 1};
  auto p = order_of(shared);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0] + 1, std::min(p[1], p[2]));
  EXPECT_EQ(std::max(p[1], p[2]), 2u);

  // A non-task node with one dependency is ordered like a task.
  G alias{{"a", "alias"}, {{}, {"a"}}};
  alias.is_task = {1, 0};
  EXPECT_EQ(order_of(alias), (std::vector<uint64_t>{0, 1}));
}

TEST(OrderClassic, SharedDataWhoseConsumersAreAllPrunedStillGetsAPriority) {
  // r feeds x1 and x2 (removed as shared data), y consumes x1 and x2 and is removed as a
  // data sink, which turns x1 and x2 into data sinks over a and b: nothing live depends
  // on r any more and no walk reaches it.
  G g{{"a", "b", "r", "x1", "x2", "y"},
      {{}, {}, {}, {"r", "a", "b"}, {"r", "a", "b"}, {"x1", "x2"}}};
  g.is_task = {1, 1, 0, 0, 0, 0};
  auto p = order_of(g);
  ASSERT_EQ(p.size(), 6u);
  // a and b are ordered by the main loop (0 and 1), r right after them.
  EXPECT_EQ(std::min(p[0], p[1]), 0u);
  EXPECT_EQ(std::max(p[0], p[1]), 1u);
  EXPECT_EQ(p[2], 2u);
}

TEST(OrderClassic, InputsJoinedToAGlobalReduction) {
  // Each output reads its own input and the mean of all inputs: every input reaches every
  // output. The walk back from out-1 takes the mean, then both loads.
  EXPECT_EQ(order_of(G{{"load-0", "load-1", "mean", "out-0", "out-1"},
                       {{}, {}, {"load-0", "load-1"}, {"load-0", "mean"}, {"load-1", "mean"}}}),
            (std::vector<uint64_t>{1, 0, 2, 4, 3}));
  // The same shape wide: every task ordered, dependencies first.
  G wide;
  const int r = 3000;
  for (int i = 0; i < r; ++i) wide.keys.push_back("load-" + std::to_string(i)), wide.deps.push_back({});
  wide.keys.push_back("mean");
  wide.deps.emplace_back(wide.keys.begin(), wide.keys.begin() + r);
  for (int i = 0; i < r; ++i) {
    wide.keys.push_back("out-" + std::to_string(i));
    wide.deps.push_back({"load-" + std::to_string(i), "mean"});
  }
  auto p = order_of(wide);
  ASSERT_EQ(p.size(), static_cast<size_t>(2 * r + 1));
  for (int i = 0; i < r; ++i) {
    EXPECT_LT(p[i], p[r]);
    EXPECT_GT(p[r + 1 + i], p[r]);
  }
}

TEST(OrderClassic, EqualKeysStayDistinctAndKeepIdOrder) {
  // Two isolated tasks with the same key: both ordered, in reverse id order (leaf
  // targets are taken from the end of the ascending list).
  EXPECT_EQ(order_of(G{{"k", "k"}, {{}, {}}}), (std::vector<uint64_t>{1, 0}));
}

// Structural checks over generated graphs: each task gets a priority, dependencies run
// before their dependents, and every task of keys advances the counter once.
void check_topological(const std::vector<uint32_t>& ends, const std::vector<uint32_t>& targets,
                       const std::vector<uint64_t>& prio) {
  const size_t n = ends.size();
  ASSERT_EQ(prio.size(), n);
  std::vector<uint64_t> sorted(prio);
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
  uint32_t s = 0;
  for (uint32_t t = 0; t < n; ++t) {
    for (uint32_t i = s; i < ends[t]; ++i) ASSERT_LT(prio[targets[i]], prio[t]) << t;
    s = ends[t];
  }
}

TEST(OrderClassic, GeneratedGraphsAreTopological) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const uint32_t n = 2 + rng() % 300;
    std::vector<std::string> keys;
    std::vector<uint32_t> ends, targets;
    const uint32_t window = 1 + rng() % 20;
    const uint32_t max_deps = 1 + rng() % 5;
    for (uint32_t i = 0; i < n; ++i) {
      keys.push_back("k-" + std::to_string(rng() % 50));
      const uint32_t k = i == 0 ? 0 : rng() % (max_deps + 1);
      for (uint32_t j = 0; j < k; ++j) {
        const uint32_t lo = i > window ? i - window : 0;
        targets.push_back(lo + rng() % (i - lo));
      }
      ends.push_back(static_cast<uint32_t>(targets.size()));
    }
    std::vector<uint8_t> is_task(n, 1);
    Views v = views(keys, {});
    auto r = order_indexed(v.keys, ends, targets, is_task, v.external);
    ASSERT_TRUE(r.ok());
    check_topological(ends, targets, *r);
  }
}

// Long-range graphs of several shapes with repeated key texts, data-only nodes and
// external keys: the cases where the leaf choice, its ties and pruning all matter.
struct LongRange {
  std::vector<std::string> keys, external;
  std::vector<uint32_t> ends, targets;
  std::vector<uint8_t> is_task;
};

LongRange long_range(int shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  LongRange g;
  const uint32_t n = 300 + static_cast<uint32_t>(rng() % 300);
  const uint32_t m = shape % 2 == 0 ? 3 : 0;
  const uint32_t max_inputs = shape == 1 ? 10 : 3;
  const uint32_t root_pct = shape == 2 ? 1 : shape == 3 ? 50 : 25;
  const uint32_t block = shape == 4 ? 5 + static_cast<uint32_t>(rng() % 20) : n;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t start = i / block * block;
    if (shape == 5 && i + 1 == n) {
      std::vector<uint8_t> read(n, 0);
      for (uint32_t t : g.targets) {
        if (t < n) read[t] = 1;
      }
      for (uint32_t j = 0; j + 1 < n; ++j) {
        if (!read[j]) g.targets.push_back(j);
      }
    } else if (i > start && rng() % 100 >= root_pct) {
      const uint32_t k = 1 + static_cast<uint32_t>(rng() % max_inputs);
      for (uint32_t j = 0; j < k; ++j) {
        g.targets.push_back(m > 0 && rng() % 10 == 0 ? n + static_cast<uint32_t>(rng() % m)
                                                     : start + static_cast<uint32_t>(rng() % (i - start)));
      }
    }
    g.ends.push_back(static_cast<uint32_t>(g.targets.size()));
    if (shape == 6) {
      g.keys.push_back("k");
    } else {
      // Drawn one by one: compilers evaluate the operands of one expression in different orders,
      // and the expected priorities below come from this one.
      const auto number = rng() % 4;
      const auto letter = rng() % 3;
      g.keys.push_back(std::string(1, static_cast<char>('a' + letter)) + std::to_string(number));
    }
    g.is_task.push_back(rng() % 100 >= (shape == 0 || shape == 3 ? 20u : 0u));
  }
  for (uint32_t j = 0; j < m; ++j) g.external.push_back("ext-" + std::to_string(j));
  return g;
}

uint64_t fnv(const std::vector<uint64_t>& prio) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t p : prio) {
    for (int b = 0; b < 8; ++b) {
      h ^= (p >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

// Priorities of long-range graphs as the straightforward form of the order gave them
// (per-leaf degree updates, bucket scans, stored leaf sets per root). The faster
// structures must reproduce them bit for bit: a change here is a change of behaviour.
TEST(OrderClassic, LongRangeGraphsKeepTheirPriorities) {
  constexpr uint64_t kExpected[7][3] = {
      {0xfdb84b5fe4685df9ull, 0x0b5c606c539070aaull, 0xb9e019b105908531ull},
      {0x9fd882f6fc5cbd99ull, 0x8d44a9eeeab77495ull, 0x27f82142d9e8db99ull},
      {0x35169a45123523c4ull, 0x219cd6d8a4c29915ull, 0x07dacb0b6e3abe1cull},
      {0xadbae08fe6405fdaull, 0x4ce2d2710bb3ee48ull, 0x9dd9cbf55b7d8f6bull},
      {0x699bdd9716f6a9e9ull, 0x93a81c4107007c05ull, 0xde6a2bfab8da11a8ull},
      {0xac9d6738ae073b15ull, 0xcad0b578bbc80c8dull, 0x5d7a48b686dd2a39ull},
      {0xb58362b87624a280ull, 0x2d5c68456985a36dull, 0xdcc0b8d2cf185df4ull},
  };
  for (int shape = 0; shape < 7; ++shape) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      const LongRange g = long_range(shape, seed * 100 + shape);
      Views v = views(g.keys, g.external);
      auto r = order_indexed(v.keys, g.ends, g.targets, g.is_task, v.external);
      ASSERT_TRUE(r.ok()) << shape;
      EXPECT_EQ(fnv(*r), kExpected[shape][seed - 1]) << "shape " << shape << " seed " << seed;
    }
  }
}

// Every key equal and half the tasks roots: leaves tie on order_key inside a degree
// bucket, so the choice among them rests on the order they came into the bucket across
// many roots' lowerings. Hashes are of the priorities the straightforward form gave.
TEST(OrderClassic, EqualKeyLeavesKeepTheirBucketOrder) {
  constexpr uint64_t kExpected[4] = {0xe6a70727c9f9bec1ull, 0xe33ef597212b03a9ull,
                                     0x41c6ad884edaba25ull, 0x2ebb9ea1aad29912ull};
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    const uint32_t n = 1000 + static_cast<uint32_t>(rng() % 1000);
    std::vector<uint32_t> ends, targets;
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0 && rng() % 2 == 0) {
        const uint32_t k = 1 + static_cast<uint32_t>(rng() % 3);
        for (uint32_t j = 0; j < k; ++j) targets.push_back(static_cast<uint32_t>(rng() % i));
      }
      ends.push_back(static_cast<uint32_t>(targets.size()));
    }
    const std::vector<std::string_view> keys(n, "k");
    const std::vector<uint8_t> is_task(n, 1);
    auto r = order_indexed(keys, ends, targets, is_task, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(fnv(*r), kExpected[seed - 1]) << "seed " << seed;
  }
}

// ---------------------------------------------------------------------------
// Streaming order

TEST(StreamOrder, SimulatedPeak) {
  // Chain a -> b -> c with sizes 10, 20, 30: a is released when b runs, c is final.
  std::vector<uint32_t> ends = {0, 1, 2}, targets = {0, 1};
  EXPECT_EQ(os::simulate_peak(ends, targets, std::vector<int64_t>{10, 20, 30},
                              std::vector<uint64_t>{0, 1, 2}),
            20u);
  // Sizes of 0 or below weigh one byte.
  EXPECT_EQ(os::simulate_peak(ends, targets, std::vector<int64_t>{0, -5, 30},
                              std::vector<uint64_t>{0, 1, 2}),
            1u);
  // Priorities shorter than the tasks, or targets not matching the ends: 0.
  EXPECT_EQ(os::simulate_peak(ends, targets, std::vector<int64_t>{1, 1, 1},
                              std::vector<uint64_t>{0, 1}),
            0u);
  EXPECT_EQ(os::simulate_peak(ends, std::vector<uint32_t>{0}, std::vector<int64_t>{1, 1, 1},
                              std::vector<uint64_t>{0, 1, 2}),
            0u);
  // Two inputs held together before the join: 10 + 20.
  std::vector<uint32_t> j_ends = {0, 0, 2}, j_targets = {0, 1};
  EXPECT_EQ(os::simulate_peak(j_ends, j_targets, std::vector<int64_t>{10, 20, 5},
                              std::vector<uint64_t>{0, 1, 2}),
            30u);
}

// Layer-less fixture builder for the streaming selection.
struct Structured {
  std::vector<uint32_t> dep_ends, dep_targets, layers, coord_offs{0}, coord_vals;
  std::vector<int64_t> nbytes;

  uint32_t add(std::vector<uint32_t> deps, uint32_t layer, std::vector<uint32_t> coords,
               int64_t size) {
    dep_targets.insert(dep_targets.end(), deps.begin(), deps.end());
    dep_ends.push_back(static_cast<uint32_t>(dep_targets.size()));
    layers.push_back(layer);
    coord_vals.insert(coord_vals.end(), coords.begin(), coords.end());
    coord_offs.push_back(static_cast<uint32_t>(coord_vals.size()));
    nbytes.push_back(size);
    return static_cast<uint32_t>(layers.size() - 1);
  }
  os::StructuredGraph view() const {
    return {dep_ends, dep_targets, layers, coord_offs, coord_vals, nbytes};
  }
};

TEST(StreamOrder, PreconditionsFallBackToTheBaseOrder) {
  Structured s;
  s.add({}, 0, {0}, 0);
  s.add({0}, 0, {1}, 0);
  const std::vector<uint64_t> base = {1, 0};  // deliberately odd, must come back unchanged

  // Auto with every size 0: not attempted.
  auto r = os::maybe_stream_order(s.view(), base, false);
  EXPECT_FALSE(r.attempted);
  EXPECT_FALSE(r.chosen);
  EXPECT_EQ(r.priorities, base);
  EXPECT_EQ(r.base_peak, 0u);

  // Force without coordinates.
  Structured bare = s;
  bare.coord_offs.clear();
  EXPECT_FALSE(os::maybe_stream_order(bare.view(), base, true).attempted);

  // Every task without a layer.
  Structured nolayer = s;
  nolayer.layers = {os::kNoLayer, os::kNoLayer};
  EXPECT_FALSE(os::maybe_stream_order(nolayer.view(), base, true).attempted);

  // Offsets pointing past the values, decreasing offsets, wrong lengths.
  Structured past = s;
  past.coord_offs.back() = 99;
  EXPECT_FALSE(os::maybe_stream_order(past.view(), base, true).attempted);
  Structured down = s;
  down.coord_offs = {0, 2, 1};
  EXPECT_FALSE(os::maybe_stream_order(down.view(), base, true).attempted);
  EXPECT_FALSE(os::maybe_stream_order(s.view(), {0}, true).attempted);

  // A huge sparse layer id is fine: it does not size anything.
  Structured sparse = s;
  sparse.layers = {4000000000u, 4000000000u};
  EXPECT_TRUE(os::maybe_stream_order(sparse.view(), base, true).attempted);
}

// Positions are revealed through the forced streaming ranks of independent tasks (no
// dependencies, so steps equal positions).
std::vector<uint64_t> forced_ranks(const Structured& s) {
  std::vector<uint64_t> base(s.layers.size());
  for (size_t i = 0; i < base.size(); ++i) base[i] = i;
  auto r = os::maybe_stream_order(s.view(), base, true);
  EXPECT_TRUE(r.attempted);
  return r.priorities;
}

TEST(StreamOrder, StreamingAxisChoice) {
  {
    // Tasks of one layer differ on axis 1 and depend on each other along it: axis 1.
    Structured s;
    const uint32_t a = s.add({}, 0, {0, 2}, 1);
    const uint32_t b = s.add({a}, 0, {0, 1}, 1);
    s.add({b}, 0, {0, 0}, 1);
    // Steps: a 2, b max(1, 2) = 2, c max(0, 2) = 2: ties keep base order.
    EXPECT_EQ(forced_ranks(s), (std::vector<uint64_t>{0, 1, 2}));
  }
  {
    // No dependencies, no global axis: axis 0 holds 3 values, axis 1 holds 5 -> axis 1.
    Structured s;
    const uint32_t xs[] = {2, 1, 0, 0, 1};
    const uint32_t ys[] = {0, 4, 1, 3, 2};
    for (int i = 0; i < 5; ++i) s.add({}, 0, {xs[i], ys[i]}, 1);
    EXPECT_EQ(forced_ranks(s), (std::vector<uint64_t>{0, 4, 1, 3, 2}));
  }
  {
    // Equal movement sums on axes 0 and 2 (2 each): axis 0 wins. By axis 0 the steps are
    // 5, max(3, 5) = 5 and 0; by axis 2 they would follow id order.
    Structured s;
    const uint32_t a = s.add({}, 0, {5, 0, 5}, 1);
    s.add({a}, 0, {3, 0, 3}, 1);
    s.add({}, 0, {0, 7, 9}, 1);
    EXPECT_EQ(forced_ranks(s), (std::vector<uint64_t>{1, 2, 0}));
  }
}

TEST(StreamOrder, TaskWithoutPositionRunsAtItsConsumersStep) {
  Structured s;
  const uint32_t p2 = s.add({}, 0, {2}, 1);               // step 2
  const uint32_t mid = s.add({}, os::kNoLayer, {}, 1);   // no position
  s.add({mid, p2}, 0, {5}, 1);                            // step 5
  s.add({}, 0, {3}, 1);                                   // step 3
  // Base order 0, 1, 2, 3. Steps: p2 2, mid 0 -> bound 5, consumer 5, other 3.
  // Ranks by (step, base): p2 0, other 1, mid 2, consumer 3.
  EXPECT_EQ(forced_ranks(s), (std::vector<uint64_t>{0, 2, 3, 1}));
}

// Two independent columns of a two-step pipeline: x0 -> y0, x1 -> y1, x sizes 100.
// Base order runs both x first (peak 200); streaming by column holds one at a time.
Structured two_columns(int64_t x_size) {
  Structured s;
  const uint32_t x0 = s.add({}, 0, {0}, x_size);
  const uint32_t x1 = s.add({}, 0, {1}, x_size);
  s.add({x0}, 1, {0}, 1);
  s.add({x1}, 1, {1}, 1);
  return s;
}

TEST(StreamOrder, ChoiceNeedsAFifthLess) {
  const std::vector<uint64_t> base = {0, 1, 2, 3};
  auto won = os::maybe_stream_order(two_columns(100).view(), base, false);
  EXPECT_TRUE(won.attempted);
  EXPECT_EQ(won.base_peak, 200u);
  EXPECT_EQ(won.stream_peak, 100u);
  EXPECT_TRUE(won.chosen);
  EXPECT_EQ(won.priorities, (std::vector<uint64_t>{0, 2, 1, 3}));

  // A base order that already runs column by column: nothing to gain, base kept.
  const std::vector<uint64_t> columnwise = {0, 2, 1, 3};
  auto kept = os::maybe_stream_order(two_columns(100).view(), columnwise, false);
  EXPECT_TRUE(kept.attempted);
  EXPECT_FALSE(kept.chosen);
  EXPECT_EQ(kept.base_peak, 100u);
  EXPECT_EQ(kept.stream_peak, 100u);
  EXPECT_EQ(kept.priorities, columnwise);

  // One layer streaming along the step axis runs both inputs first: a higher peak that
  // auto rejects and force takes.
  Structured worse;
  const uint32_t x0 = worse.add({}, 0, {0, 0}, 100);
  const uint32_t x1 = worse.add({}, 0, {0, 1}, 100);
  worse.add({x0}, 0, {1, 0}, 1);
  worse.add({x1}, 0, {1, 1}, 1);
  auto rejected = os::maybe_stream_order(worse.view(), columnwise, false);
  EXPECT_TRUE(rejected.attempted);
  EXPECT_FALSE(rejected.chosen);
  EXPECT_EQ(rejected.stream_peak, 200u);
  auto forced = os::maybe_stream_order(worse.view(), columnwise, true);
  EXPECT_TRUE(forced.chosen);
  EXPECT_EQ(forced.base_peak, 100u);
  EXPECT_EQ(forced.stream_peak, 200u);
  EXPECT_EQ(forced.priorities, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(StreamOrder, ThresholdBoundary) {
  // Base order x0, x1, z, y0, y1 holds x0 + x1 + z; the stream runs z with the first
  // column (z has no position and takes its earliest consumer's step) and holds x + z.
  // Sizes give a base peak of 100 and a stream peak of 80 (rejected) or 79 (chosen).
  auto build = [](int64_t a, int64_t z) {
    Structured s;
    const uint32_t x0 = s.add({}, 0, {0}, a);
    const uint32_t x1 = s.add({}, 0, {1}, a);
    const uint32_t zz = s.add({}, os::kNoLayer, {}, z);
    s.add({x0, zz}, 1, {0}, 1);
    s.add({x1, zz}, 1, {1}, 1);
    return s;
  };
  struct Case {
    int64_t a, z;
    bool chosen;
  };
  for (auto c : {Case{20, 60, false}, Case{21, 58, true}}) {
    auto s = build(c.a, c.z);
    auto r = os::maybe_stream_order(s.view(), {0, 1, 2, 3, 4}, false);
    ASSERT_TRUE(r.attempted);
    EXPECT_EQ(r.base_peak, 100u);
    EXPECT_EQ(r.stream_peak, static_cast<uint64_t>(c.a + c.z));
    EXPECT_EQ(r.chosen, c.chosen) << c.a;
    EXPECT_EQ(r.priorities, c.chosen ? (std::vector<uint64_t>{0, 3, 1, 2, 4})
                                     : (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  }
}

TEST(StreamOrder, ModeSetting) {
  EXPECT_EQ(os::parse_stream_order_mode(std::nullopt).mode, os::StreamOrderMode::Off);
  EXPECT_FALSE(os::parse_stream_order_mode(std::nullopt).warning);
  EXPECT_EQ(os::parse_stream_order_mode("auto").mode, os::StreamOrderMode::Auto);
  EXPECT_EQ(os::parse_stream_order_mode("force").mode, os::StreamOrderMode::Force);
  EXPECT_FALSE(os::parse_stream_order_mode("off").warning);
  auto bad = os::parse_stream_order_mode("Auto \"x\"");
  EXPECT_EQ(bad.mode, os::StreamOrderMode::Off);
  EXPECT_EQ(*bad.warning,
            "Unrecognized VELMOR_STREAM_ORDER=\"Auto \\\"x\\\"\" (expected auto|off|force); using off");
}

TEST(StreamOrder, ModeIsReadOncePerProcess) {
  namespace settings = velmor_base::settings;
  settings::set("VELMOR_STREAM_ORDER", "force");
  settings::reset_for_tests();
  EXPECT_EQ(os::stream_order_mode(), os::StreamOrderMode::Force);
  settings::set("VELMOR_STREAM_ORDER", "auto");
  EXPECT_EQ(os::stream_order_mode(), os::StreamOrderMode::Force);
  settings::reset_for_tests();
  EXPECT_EQ(os::stream_order_mode(), os::StreamOrderMode::Auto);
  settings::set("VELMOR_STREAM_ORDER", "AUTO");
  settings::reset_for_tests();
  EXPECT_EQ(os::stream_order_mode(), os::StreamOrderMode::Off);
  settings::unset("VELMOR_STREAM_ORDER");
  settings::reset_for_tests();
  EXPECT_EQ(os::stream_order_mode(), os::StreamOrderMode::Off);
}

}  // namespace
