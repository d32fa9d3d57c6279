/*
 * Checks the shared key type, the functions that derive prefix and group names from key text, and
 * the small state and group types built around them. The parsing rules are given as tables of key
 * and expected result, so a change in parsing shows up as a row that no longer matches. Numeric
 * enum values and debug texts are pinned too, which makes reordering or renaming an enumerator a
 * visible change.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"

namespace keys_test {

using namespace velmor_core;

namespace {
TaskKey K(const char* s) { return TaskKey(s); }
}  // namespace

TEST(TaskKey, SharesOneBlockAndComparesByText) {
  TaskKey a("inc-5e1a");
  TaskKey b = a;
  // Copying shares the text block and raises its count, while building a key from equal text makes
  // a new block. Equality and hash must therefore go by the text, not the address.
  EXPECT_EQ(a.use_count(), 2u);
  EXPECT_EQ(a.data(), b.data());
  TaskKey c("inc-5e1a");
  EXPECT_NE(a.data(), c.data());
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), c.hash());
  EXPECT_EQ(a.hash(), hash_key_text("inc-5e1a"));
  EXPECT_NE(a, TaskKey("inc-5e1b"));
  EXPECT_LT(TaskKey("a"), TaskKey("b"));
  EXPECT_LT(TaskKey("a"), TaskKey("ab"));

  TaskKey empty;
  EXPECT_EQ(empty, TaskKey(""));
  EXPECT_EQ(empty.view(), "");
  // An empty key needs no block at all.
  EXPECT_EQ(empty.block_bytes(), 0u);

  {
    TaskKey moved = std::move(b);
    // Moving hands over b's reference, so the count stays at 2. When the moved key goes out of
    // scope a is the sole owner, because b no longer holds anything.
    EXPECT_EQ(a.use_count(), 2u);
  }
  EXPECT_EQ(a.use_count(), 1u);
}

TEST(TaskKey, HoldsArbitraryUtf8AndEmbeddedNul) {
  // The explicit length keeps the text from ending at the embedded NUL: a, NUL, b and the two
  // bytes of one accented letter make 5.
  std::string text("a\0b\xc3\xbc", 5);
  TaskKey k(text);
  EXPECT_EQ(k.size(), 5u);
  EXPECT_EQ(k.view(), text);
  EXPECT_EQ(velmor_base::debug_string(TaskKey("say \"hi\"\n\x01")), "\"say \\\"hi\\\"\\n\\u{1}\"");
}

TEST(TaskKey, HashSpreadsLengthsAndBytes) {
  // Keys that differ in one byte or only in length must not collide.
  std::unordered_map<uint64_t, std::string> seen;
  std::string base;
  // Builds 140 different texts: runs of 0 to 69 x, each ending in a or b. The pairs differ in
  // their last byte and the rounds in length.
  for (int len = 0; len < 70; ++len) {
    for (char c : std::string("ab")) {
      std::string s = base + c;
      auto [it, inserted] = seen.emplace(hash_key_text(s), s);
      EXPECT_TRUE(inserted) << s << " collides with " << it->second;
    }
    base += 'x';
  }
}

TEST(TaskKey, CountIsSafeAcrossThreads) {
  TaskKey k("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each copy and drop the key 100000 times. A lost update would leave the final
    // count at something other than 1, or free the block too early.
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        TaskKey c = k;
        (void)c;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(k.use_count(), 1u);
}

TEST(TaskKey, TransparentLookup) {
  std::unordered_map<TaskKey, int, TaskKeyHash, TaskKeyEqual> m;
  m.emplace(TaskKey("x-1"), 7);
  // The lookup uses plain text without building a TaskKey, which works because the text and the
  // key hash to the same value.
  auto it = m.find(std::string_view("x-1"));
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->second, 7);
}

TEST(KeySplit, Table) {
  struct Case {
    const char* key;
    const char* prefix;
  };
  // Words after a dash are kept while they consist of ASCII letters, and the first other word ends
  // the prefix: "hello-world-1" gives "hello-world", but "a-b_c" gives "a". "x-abcdefab" stays
  // whole because its last word is all letters. A tuple key loses its opening parenthesis and
  // quote and is cut at the comma; a key that is just quoted keeps its comma.
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {"x-1", "x"},
      {"x-1-y", "x"},
      {"hello-world-1", "hello-world"},
      {"a-B-c", "a-B-c"},
      {"x-abcdefab", "x-abcdefab"},
      {"inc-5e1a0c", "inc"},
      {"x--y", "x"},
      {"x-", "x"},
      {"-x-1", "-x-1"},
      {"('getitem-4b2f', 0, 3)", "getitem"},
      {"('a,b', 1)", "a"},
      {"(1, 2)", "1"},
      {"(abc)", "abc)"},
      {"'x-1'", "x"},
      {"(,1)", ""},
      {"x-\xc3\xbc", "x"},
      {"'a,b'", "a,b"},
      {"((''", ""},
      {"\"x-y\"", "x-y"},
      {"x_y-z", "x_y-z"},
      {"a-b_c", "a"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"<lambda>-1", "<lambda>"},
      {"(\"sum-aggregate\", 3)", "sum-aggregate"},
      {"x-(y)", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_split(c.key), c.prefix) << "key " << c.key;
  }
}

TEST(KeySplit, PrefixIsSubRangeOfKey) {
  std::string key = "('getitem-4b2f', 0, 3)";
  auto p = key_split(key);
  // The result points into the key's own characters, so it is valid only as long as that text is.
  EXPECT_GE(p.data(), key.data());
  EXPECT_LE(p.data() + p.size(), key.data() + key.size());
}

TEST(GroupNameFromKey, Table) {
  struct Case {
    const char* key;
    std::optional<std::string_view> name;
  };
  // A name needs an opening parenthesis, optional white space, then a quoted, non-empty text
  // closed by the same kind of quote. In "('a\\'b', 1)" the first matching quote ends the name, so
  // the backslash stays in it.
  const Case cases[] = {
      {"('getitem-4b2f', 0, 3)", "getitem-4b2f"},
      {"( 'a', 1)", "a"},
      {"(\"a\", 1)", "a"},
      {"(\t\n'x-1', 2)", "x-1"},
      {"(\xc2\xa0\xe3\x80\x80'ws', 1)", "ws"},  // U+00A0 and U+3000
      {"('x-1', 2)", "x-1"},
      {"('a\\'b', 1)", "a\\"},  // escapes are not interpreted
      {"('a\", 1)", std::nullopt},  // the other quote kind does not close
      {"('', 1)", std::nullopt},
      {"('abc", std::nullopt},
      {"(", std::nullopt},
      {"(   ", std::nullopt},
      {"(1, 2)", std::nullopt},
      {"x-1", std::nullopt},
      {"'x'", std::nullopt},
      {"", std::nullopt},
      {"(\xe2\x80\x8b'zwsp', 1)", std::nullopt},  // U+200B is not white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_name_from_key(c.key), c.name) << "key " << c.key;
  }
}

TEST(UnassignedGroupName, Prefixes) {
  EXPECT_EQ(unassigned_group_name("inc"), "__velmor_unassigned__:inc");
  // An empty prefix is accepted and leaves the marker with nothing after the colon.
  EXPECT_EQ(unassigned_group_name(""), "__velmor_unassigned__:");
}

TEST(TaskStates, TextFormsAndNumbers) {
  const std::pair<SchedulerTaskState, const char*> s[] = {
      {SchedulerTaskState::Released, "Released"}, {SchedulerTaskState::Waiting, "Waiting"},
      {SchedulerTaskState::Queued, "Queued"},     {SchedulerTaskState::NoWorker, "NoWorker"},
      {SchedulerTaskState::Processing, "Processing"}, {SchedulerTaskState::Memory, "Memory"},
      {SchedulerTaskState::Erred, "Erred"},       {SchedulerTaskState::Forgotten, "Forgotten"},
  };
  const std::pair<WorkerTaskState, const char*> w[] = {
      {WorkerTaskState::Released, "Released"},   {WorkerTaskState::Waiting, "Waiting"},
      {WorkerTaskState::WaitingOnDisk, "WaitingOnDisk"}, {WorkerTaskState::Ready, "Ready"},
      {WorkerTaskState::Executing, "Executing"}, {WorkerTaskState::Memory, "Memory"},
      {WorkerTaskState::Disk, "Disk"},           {WorkerTaskState::Error, "Error"},
  };
  // The position in each table is the expected numeric value, so the rows must stay in enumerator
  // order, 0 to 7.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(static_cast<size_t>(s[i].first), i);
    EXPECT_EQ(to_text(s[i].first), s[i].second);
    EXPECT_EQ(static_cast<size_t>(w[i].first), i);
    EXPECT_EQ(to_text(w[i].first), w[i].second);
  }
  EXPECT_EQ(to_text(StartstopAction::Erred), "Erred");
  EXPECT_EQ(static_cast<int>(StartstopAction::Disk), 3);
}

TEST(Priority, OrdersByFirstThenSecond) {
  // The second number matters only when the first ones are equal: -1 wins here despite the 9.
  EXPECT_LT((Priority{-1, 9}), (Priority{0, 0}));
  EXPECT_LT((Priority{0, -5}), (Priority{0, 1}));
  EXPECT_EQ((Priority{3, 4}), (Priority{3, 4}));
  EXPECT_EQ(velmor_base::debug_string(Priority{-2, 7}), "(-2, 7)");
}

TEST(TaskGroup, InferredUpstreamCounts) {
  TaskGroup g;
  g.name = TaskKey("g");
  SharedString a("a"), b("b"), c("c");
  // Three additions raise the count to 3 but list the name once. The list keeps the order in which
  // names were first added.
  for (int i = 0; i < 3; ++i) add_inferred_upstream_group_name(g, a);
  add_inferred_upstream_group_name(g, b);
  add_inferred_upstream_group_name(g, c);
  EXPECT_EQ(g.inferred_upstream_group_names, (std::vector<SharedString>{a, b, c}));

  remove_inferred_upstream_group_name(g, "a");  // 3 -> 2, still listed
  EXPECT_EQ(g.inferred_upstream_counts.at(a), 2u);
  EXPECT_EQ(g.inferred_upstream_group_names.size(), 3u);

  remove_inferred_upstream_group_name(g, "b");  // 1 -> gone from both, order kept
  // At zero the name must leave the count map and the list together; otherwise the two would
  // disagree about which groups are upstream.
  EXPECT_FALSE(g.inferred_upstream_counts.contains(b));
  EXPECT_EQ(g.inferred_upstream_group_names, (std::vector<SharedString>{a, c}));

  remove_inferred_upstream_group_name(g, "zzz");  // absent: nothing
  EXPECT_EQ(g.inferred_upstream_counts.size(), 2u);

  // The largest value acts as a sticky mark. Adding one would wrap to 0, and counting down from it
  // would treat a pinned entry as an ordinary count.
  g.inferred_upstream_counts[c] = UINT64_MAX;  // pinned: additions and removals leave it
  add_inferred_upstream_group_name(g, c);
  remove_inferred_upstream_group_name(g, "c");
  EXPECT_EQ(g.inferred_upstream_counts.at(c), UINT64_MAX);
  EXPECT_EQ(g.inferred_upstream_group_names, (std::vector<SharedString>{a, c}));
}

TEST(DebugForms, ComposeWithSharedConventions) {
  using velmor_base::debug_string;
  // A key prints as quoted text with inner quotes escaped, also inside containers, whereas enum
  // values such as NoWorker print bare.
  EXPECT_EQ(debug_string(std::vector<TaskKey>{K("a"), K("b\"")}), "[\"a\", \"b\\\"\"]");
  EXPECT_EQ(debug_string(std::optional<TaskKey>(K("w"))), "Some(\"w\")");
  EXPECT_EQ(debug_string(TraceContext{1, 2}), "TraceContext { trace_id: 1, span_id: 2 }");
  EXPECT_EQ(debug_string(Startstop{StartstopAction::Transfer, 5, 9}),
            "Startstop { action: Transfer, start_ns: 5, stop_ns: 9 }");
  EXPECT_EQ(debug_string(std::pair(K("k"), SchedulerTaskState::NoWorker)), "(\"k\", NoWorker)");
}

}  // namespace keys_test
