/*
 * Exercises the priority containers HeapSet and HeapMap and the lazily allocated LazySet and
 * LazyMap. Removal from a heap changes membership alone, so the dead entry stays until a pop or
 * peek reaches it; this is why len(), which counts members, and heap_len(), which counts entries,
 * are checked separately. Short cases pin order, renumbering and stale entries by hand. A long
 * random run then applies the same operations to HeapSet and to a plain list model, and the two
 * must agree after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/collections.hpp"

namespace collections_test {

using namespace velmor_core;

namespace {

TaskKey K(const char* s) { return TaskKey(s); }

// Pops until the heap reports empty, so the caller's heap has no members left afterwards.
std::vector<std::string> drain(HeapSet<TaskKey>& h) {
  std::vector<std::string> out;
  while (auto e = h.pop()) out.push_back(e->first.str());
  return out;
}

}  // namespace

TEST(HeapSet, OrdersByKeyThenInsertion) {
  HeapSet<TaskKey> h;
  h.push(K("c"), {1, 0});
  h.push(K("a"), {0, 5});
  h.push(K("b"), {0, 5});
  h.push(K("d"), {0, -1});
  // The first number decides, so {-3, 9} beats {0, -1}. Items a and b tie at {0, 5} and come out
  // in push order.
  h.push(K("e"), {-3, 9});
  EXPECT_EQ(h.len(), 5u);
  ASSERT_NE(h.peek(), nullptr);
  EXPECT_EQ(h.peek()->item, "e");
  EXPECT_EQ(drain(h), (std::vector<std::string>{"e", "d", "a", "b", "c"}));
  EXPECT_TRUE(h.is_empty());
  EXPECT_FALSE(h.pop());
  EXPECT_EQ(h.peek(), nullptr);
}

TEST(HeapSet, PushOfMemberKeepsOldKey) {
  HeapSet<TaskKey> h;
  h.push(K("x"), {5, 0});
  uint64_t counter = h.counter();
  // A push of a present item is ignored even though {0, 0} is smaller than {5, 0}: no entry is
  // added and no counter is used up. So y at 3 pops before x, which is still at 5.
  h.push(K("x"), {0, 0});
  EXPECT_EQ(h.counter(), counter);
  EXPECT_EQ(h.heap_len(), 1u);
  h.push(K("y"), {3, 0});
  auto top = h.pop();
  EXPECT_EQ(top->first, "y");
}

TEST(HeapSet, RemoveThenPushIsServedOnceAtSmallerKey) {
  for (bool smaller_first : {true, false}) {
    HeapSet<TaskKey> h;
    Priority first = smaller_first ? Priority{1, 0} : Priority{9, 0};
    Priority second = smaller_first ? Priority{9, 0} : Priority{1, 0};
    h.push(K("x"), first);
    h.push(K("m"), {5, 0});
    h.remove(K("x"));
    EXPECT_FALSE(h.contains(K("x")));
    h.push(K("x"), second);
    EXPECT_EQ(h.len(), 2u);
    // Three entries for two members: both pushes of x, plus m. Liveness depends on x being a
    // member, not on which push made the entry, so the one at {1, 0} is served in both orders and
    // the one at {9, 0} goes stale once x is popped.
    EXPECT_EQ(h.heap_len(), 3u);
    auto a = h.pop();
    EXPECT_EQ(a->first, "x");
    EXPECT_EQ(a->second, (Priority{1, 0}));
    EXPECT_EQ(drain(h), (std::vector<std::string>{"m"}));
    EXPECT_EQ(h.heap_len(), 0u);  // the second entry of x was dropped as stale
  }
}

TEST(HeapSet, PeekTopRenumbersReturnedItems) {
  HeapSet<TaskKey> h;
  for (const char* s : {"X", "Y", "Z"}) h.push(K(s), {0, 0});
  // The returned item is popped and pushed back with a fresh counter, which puts X behind Y and Z
  // although all three keys are equal.
  auto top = h.peek_top(1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0], "X");
  EXPECT_EQ(h.len(), 3u);
  EXPECT_EQ(drain(h), (std::vector<std::string>{"Y", "Z", "X"}));

  // Two successive peek_top(1) return the two smallest of equal key in turn.
  HeapSet<TaskKey> g;
  g.push(K("a"), {0, 0});
  g.push(K("b"), {0, 0});
  g.push(K("c"), {1, 0});
  // The pushes used counters 0 to 2. Peeking gives a counter 3, so b is next; b then gets 4, which
  // leaves a in front for the pop.
  EXPECT_EQ(g.peek_top(1)[0], "a");
  EXPECT_EQ(g.peek_top(1)[0], "b");
  EXPECT_EQ(g.pop()->first, "a");
}

TEST(HeapSet, PeekTopSkipsStaleAndDuplicateEntries) {
  HeapSet<TaskKey> h;
  h.push(K("a"), {1, 0});
  h.push(K("b"), {2, 0});
  h.push(K("c"), {3, 0});
  h.remove(K("a"));
  h.remove(K("b"));
  h.push(K("b"), {0, 0});  // b now has entries at 0 and 2
  // The entries come up as b at 0, a at 1, b at 2, c at 3. The second b is dropped because b has
  // just been taken out, and asking for 5 yields just the two members.
  auto top = h.peek_top(5);
  EXPECT_EQ(top, (std::vector<TaskKey>{K("b"), K("c")}));
  EXPECT_EQ(h.len(), 2u);
  EXPECT_EQ(h.heap_len(), 2u);  // stale a and b's second entry are gone
  EXPECT_TRUE(h.peek_top(0).empty());
  EXPECT_EQ(h.pop()->second, (Priority{0, 0}));
}

TEST(HeapSet, PeekOnAllStaleEmptiesTheHeap) {
  HeapSet<TaskKey> h;
  h.push(K("a"), {1, 0});
  h.push(K("b"), {2, 0});
  h.remove(K("a"));
  h.remove(K("b"));
  EXPECT_EQ(h.len(), 0u);
  EXPECT_EQ(h.heap_len(), 2u);
  // Finding a live top means discarding the dead entries above it, so peek can shrink the heap
  // while len() stays the same.
  EXPECT_EQ(h.peek(), nullptr);
  EXPECT_EQ(h.heap_len(), 0u);
}

TEST(HeapSet, AddUsesKeyFunction) {
  // Equality covers the priority as well as the key, so the same key with another priority would
  // be a separate member. The hash uses parts of the same two fields, so equal items hash alike.
  struct Ready {
    TaskKey key;
    Priority priority;
    bool operator==(const Ready&) const = default;
  };
  struct ReadyHash {
    size_t operator()(const Ready& r) const { return r.key.hash() ^ size_t(r.priority.first); }
  };
  HeapSet<Ready, Priority, ReadyHash> h([](const Ready& r) { return r.priority; });
  h.add(Ready{K("late"), {5, 0}});
  h.add(Ready{K("early"), {1, 0}});
  h.add(Ready{K("early"), {1, 0}});  // member: nothing changes
  EXPECT_EQ(h.len(), 2u);
  EXPECT_EQ(h.counter(), 2u);
  EXPECT_EQ(h.pop()->first.key, "early");

  std::vector<std::string> members;
  // Iteration walks the members; "early" was popped and no longer shows up.
  for (const Ready& r : h) members.push_back(r.key.str());
  EXPECT_EQ(members, (std::vector<std::string>{"late"}));
}

TEST(HeapSetDeathTest, AddWithoutKeyFunctionStops) {
  HeapSet<TaskKey> h;
  h.push(K("x"), {0, 0});
  h.add(K("x"));  // a member: allowed even without a key function
  // The statement runs in a child process and its error output is matched as a regular expression,
  // hence the escaped parentheses.
  EXPECT_DEATH(h.add(K("y")), "add\\(\\) requires key_fn; use push\\(\\) instead");
}

namespace {

// A slow reference: every entry in a flat list, the smallest found by a scan.
struct ModelHeapSet {
  // The defaulted comparison follows declaration order: key, then counter, then item. Reordering
  // these fields would change which entry the model pops first.
  struct Entry {
    Priority key;
    uint64_t counter;
    uint32_t item;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> entries;
  std::set<uint32_t> members;
  uint64_t counter = 0;

  void push(uint32_t item, Priority key) {
    if (members.insert(item).second) entries.push_back({key, counter++, item});
  }
  std::optional<std::pair<uint32_t, Priority>> pop() {
    while (!entries.empty()) {
      auto it = std::min_element(entries.begin(), entries.end());
      Entry e = *it;
      entries.erase(it);
      // An entry counts only while its item is a member; otherwise it is dropped and the scan goes
      // on.
      if (members.erase(e.item)) return std::pair(e.item, e.key);
    }
    return std::nullopt;
  }
  std::vector<uint32_t> peek_top(size_t n) {
    std::vector<std::pair<uint32_t, Priority>> got;
    // All items are taken out before any goes back in. Pushing inside this loop could hand out the
    // same item twice.
    while (got.size() < n) {
      auto e = pop();
      if (!e) break;
      got.push_back(*e);
    }
    std::vector<uint32_t> items;
    for (auto& [item, key] : got) {
      push(item, key);
      items.push_back(item);
    }
    return items;
  }
};

}  // namespace

TEST(HeapSet, MatchesReferenceModelUnderRandomOperations) {
  // The fixed seed repeats the same sequence, so a reported step number can be reproduced.
  std::mt19937 rng(7);
  HeapSet<uint32_t> h;
  ModelHeapSet model;
  for (int step = 0; step < 20000; ++step) {
    // With 48 items and 18 possible keys, repeated pushes and equal keys are frequent.
    uint32_t item = rng() % 48;
    Priority key{int64_t(rng() % 6), int32_t(rng() % 3)};
    switch (rng() % 6) {
      case 0:
      case 1:
        h.push(item, key);
        model.push(item, key);
        break;
      case 2:
        h.remove(item);
        // Erasing the membership alone leaves the model's entry behind, so a later push can bring
        // the old key back to life just as in HeapSet.
        model.members.erase(item);
        break;
      case 3:
        ASSERT_EQ(h.pop(), model.pop()) << "step " << step;
        break;
      case 4: {
        size_t n = rng() % 4;
        ASSERT_EQ(h.peek_top(n), model.peek_top(n)) << "step " << step;
        break;
      }
      case 5: {
        auto p = h.peek();
        // The model has no peek, so it pops and restores the entry. Going through push() would
        // assign a new counter and move the item behind its equals.
        auto m = model.pop();
        ASSERT_EQ(p != nullptr, m.has_value());
        if (m) {
          EXPECT_EQ(p->item, m->first);
          EXPECT_EQ(p->key, m->second);
          model.entries.push_back({m->second, 0, m->first});  // put it back unchanged
          model.members.insert(m->first);
          // Its counter must stay the smallest among equal keys: reuse the popped one.
          model.entries.back().counter = p->counter;
        }
        break;
      }
    }
    ASSERT_EQ(h.len(), model.members.size());
  }
}

TEST(HeapMap, RekeyAndStaleEntries) {
  HeapMap<uint32_t> m;
  m.push(1, {5, 0});
  m.push(2, {3, 0});
  uint64_t counter = m.counter();
  m.push(2, {3, 0});  // same key: nothing changes
  EXPECT_EQ(m.counter(), counter);
  EXPECT_EQ(m.heap_len(), 2u);

  m.push(1, {1, 0});  // re-key 1: its entry at 5 goes stale
  m.push(1, {5, 0});  // and back: three entries for id 1
  EXPECT_EQ(m.heap_len(), 4u);
  EXPECT_EQ(m.len(), 2u);
  // Entries surface at 1, 3, 5 and 5. The one at 1 is skipped because id 1 is now at {5, 0}, so id
  // 2 comes out first; the spare entry at 5 is cleared by the last pop.
  auto a = m.pop();
  EXPECT_EQ(a->first, 2u);
  auto b = m.pop();
  EXPECT_EQ(b->first, 1u);
  EXPECT_EQ(b->second, (Priority{5, 0}));
  EXPECT_FALSE(m.pop());
  EXPECT_EQ(m.heap_len(), 0u);
}

TEST(HeapMap, EqualKeysPopInPushOrder) {
  HeapMap<uint32_t> m;
  for (uint32_t id : {7u, 3u, 9u}) m.push(id, {0, 0});
  std::vector<uint32_t> order;
  while (auto e = m.pop()) order.push_back(e->first);
  EXPECT_EQ(order, (std::vector<uint32_t>{7, 3, 9}));
}

TEST(HeapMap, RemoveEverythingThenPop) {
  HeapMap<uint32_t> m;
  m.push(1, {0, 0});
  m.push(2, {1, 0});
  m.remove(1);
  m.remove(2);
  EXPECT_TRUE(m.is_empty());
  // With no live entry left, pop clears both dead ones before it reports empty.
  EXPECT_FALSE(m.pop());
  EXPECT_EQ(m.heap_len(), 0u);
}

TEST(LazySet, AbsentBehavesAsEmpty) {
  LazySet<TaskKey> s;
  EXPECT_EQ(s.len(), 0u);
  EXPECT_TRUE(s.is_empty());
  EXPECT_FALSE(s.contains(K("x")));
  EXPECT_FALSE(s.remove(K("x")));
  EXPECT_EQ(s.begin(), s.end());
  // Neither the queries nor the failed remove above may allocate.
  EXPECT_FALSE(s.is_allocated());
  EXPECT_EQ(velmor_base::debug_string(s), "{}");
  EXPECT_EQ(sizeof(s), sizeof(void*));

  EXPECT_TRUE(s.insert(K("x")));
  EXPECT_FALSE(s.insert(K("x")));
  EXPECT_TRUE(s.contains(K("x")));
  EXPECT_EQ(velmor_base::debug_string(s), "{\"x\"}");
  // The copy has its own contents: removing x from s leaves it in the copy. The emptied s keeps
  // its allocation, so being empty and being unallocated are different states.
  LazySet<TaskKey> copy = s;
  EXPECT_TRUE(s.remove(K("x")));
  EXPECT_TRUE(s.is_empty());
  EXPECT_TRUE(s.is_allocated());
  EXPECT_TRUE(copy.contains(K("x")));
}

TEST(LazyMap, AbsentBehavesAsEmpty) {
  LazyMap<TaskKey, uint64_t> m;
  EXPECT_TRUE(m.is_empty());
  EXPECT_EQ(m.get(K("a")), nullptr);
  EXPECT_EQ(velmor_base::debug_string(m), "{}");
  EXPECT_EQ(sizeof(m), sizeof(void*));
  EXPECT_TRUE(m.insert(K("a"), 1));
  // Returns false because the key exists, yet the value is still replaced by 2.
  EXPECT_FALSE(m.insert(K("a"), 2));
  EXPECT_EQ(*m.get(K("a")), 2u);
  // A missing key starts from zero, so b ends at 3.
  m[K("b")] += 3;
  EXPECT_EQ(m.len(), 2u);
  EXPECT_TRUE(m.remove(K("a")));
  EXPECT_EQ(velmor_base::debug_string(m), "{\"b\": 3}");
}

}  // namespace collections_test
