/*
 * Checks the keyed SipHash-1-3 used as the hasher of key maps: known values, its dependence on a
 * process-wide secret, equal results for the different text types, and the spread of keys that
 * collide under the fixed hash. Tests that change the secret save the drawn one first and put it
 * back at the end, since every later hash in the process depends on it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/seeded_hash.hpp"

namespace seeded_hash_test {

using namespace velmor_core;

TEST(SeededHash, MatchesSipHash13Vectors) {
  // Reference values: CPython's bytes hash is SipHash-1-3, with an all-zero secret
  // under PYTHONHASHSEED=0.
  struct Case {
    std::string bytes;
    uint64_t expected;
  };
  std::string fifteen;
  // Bytes 0 to 14, starting with a NUL, so the hash has to go by length. With the other cases this
  // covers a tail alone (1 byte), one full 8-byte block (8), three blocks and a tail of 6 (30),
  // and one block with the longest tail, 7 (15).
  for (int i = 0; i < 15; ++i) fifteen.push_back(char(i));
  const Case cases[] = {
      {"a", 4644417185603328019ull},
      {"abcdefgh", 4574395652268504554ull},
      {"hello world, this is 30 bytes!", 4417661707013528091ull},
      {fifteen, 17514137373579004394ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(HashSecret{0, 0}, c.bytes), c.expected) << c.bytes;
  }
}

TEST(SeededHash, SecretChangesEveryHashAndTheHookFixesIt) {
  const HashSecret drawn = hash_secret();
  EXPECT_FALSE(drawn.k0 == 0 && drawn.k1 == 0);
  set_hash_secret_for_testing(HashSecret{1, 2});
  const uint64_t a = seeded_hash("inc-5e1a");
  EXPECT_EQ(a, siphash13(HashSecret{1, 2}, "inc-5e1a"));
  // Only the second half of the secret changes, so a different hash shows that this half takes
  // part too.
  set_hash_secret_for_testing(HashSecret{1, 3});
  EXPECT_NE(seeded_hash("inc-5e1a"), a);
  set_hash_secret_for_testing(drawn);
}

TEST(SeededHash, AKeyKeepsItsHashUntilTheSecretChanges) {
  const HashSecret drawn = hash_secret();
  SeededHash h;
  set_hash_secret_for_testing(HashSecret{1, 2});
  TaskKey k("('x-1', 0)");
  const TaskKey copy = k;  // one block: the hash kept is shared
  EXPECT_EQ(h(k), siphash13(HashSecret{1, 2}, k.view()));
  EXPECT_EQ(h(copy), h(k));
  set_hash_secret_for_testing(HashSecret{1, 3});
  // The shared block still keeps the hash made under {1, 2}; the hasher must notice the new secret
  // and compute again, or maps would look in the wrong place.
  EXPECT_EQ(h(copy), siphash13(HashSecret{1, 3}, k.view()));
  EXPECT_EQ(h(k), h(std::string_view("('x-1', 0)")));
  EXPECT_EQ(h(TaskKey()), siphash13(HashSecret{1, 3}, ""));
  set_hash_secret_for_testing(drawn);
  // The key was last hashed under {1, 3}, so putting the drawn secret back must also make the kept
  // hash stale. Hashing the plain text gives the reference value.
  EXPECT_EQ(h(k), seeded_hash(k.view()));
}

TEST(SeededHash, TransparentAcrossKeyAndTextTypes) {
  SeededHash h;
  TaskKey k("('x-1', 0)");
  EXPECT_EQ(h(k), h(std::string_view("('x-1', 0)")));
  EXPECT_EQ(h(k), h(std::string("('x-1', 0)")));
  EXPECT_EQ(h(k), h("('x-1', 0)"));

  // Lookup by another text type needs both a transparent hasher and a transparent equality, and
  // the two types must hash alike. Otherwise the find would miss and return end().
  std::unordered_map<TaskKey, int, SeededHash, TextEqual> by_key;
  by_key.emplace(k, 7);
  EXPECT_EQ(by_key.find(std::string_view("('x-1', 0)"))->second, 7);
  boost::unordered_flat_map<std::string, int, SeededHash, TextEqual> by_text;
  by_text.emplace("tcp://127.0.0.1:1", 3);
  EXPECT_EQ(by_text.find(std::string_view("tcp://127.0.0.1:1"))->second, 3);
  EXPECT_EQ(by_text.find(TaskKey("tcp://127.0.0.1:1"))->second, 3);
}

TEST(SeededHash, KeysThatCollideUnderTheFixedHashSpread) {
  // With the first 8-byte block equal to the fixed hash's multiplier constant the
  // block's product is zero, so the next 8 bytes no longer count: every such key of
  // one length and tail hashes alike under the fixed hash.
  const uint64_t zeroing = 0xe7037ed1a0b428dbull;
  std::vector<TaskKey> keys;
  for (uint64_t i = 0; i < 256; ++i) {
    // Bytes 0-7 take the constant, bytes 8-15 the counter, and the last 16 stay 'k', so the 256
    // keys differ in the second block alone.
    std::string text(32, 'k');
    std::memcpy(text.data(), &zeroing, 8);
    std::memcpy(text.data() + 8, &i, 8);
    keys.emplace_back(text);
  }
  std::unordered_set<uint64_t> fixed, seeded, buckets;
  SeededHash h;
  for (const auto& k : keys) {
    fixed.insert(hash_key_text(k.view()));
    seeded.insert(h(k));
    // The low ten bits choose one of 1024 buckets. 256 evenly spread keys fill about 227 of them
    // on average, so the bound of 200 leaves room for the chance of a randomly drawn secret.
    buckets.insert(h(k) & 1023);
  }
  // The comparison means something only if the keys really collide under the fixed hash, so the
  // test stops here if they do not.
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(seeded.size(), keys.size());
  EXPECT_GT(buckets.size(), 200u);
}

}  // namespace seeded_hash_test
