// The records-blob decoder against hand-built blobs.
#include "python/records_proto.hpp"

#include <gtest/gtest.h>

#include "pynative/blob_builder.hpp"

namespace records_test {

using namespace velmor::records_proto;
using velmor_test::Bytes;
using velmor_test::Chunk;

// Feeds hand-built records blobs to blob_to_pending and checks the Pending list or the single
// error text that comes back for the whole blob. This helper supplies the layers' group names and
// the identity function's bytes, and error_of turns the result into text for comparison. The tests
// move from single broken fields to limits on counts and nesting, then to a full decode, the
// version 2 offset table and the order of layers decoded in parallel. Chunk and the slot helpers
// write well-formed parts, while broken ones are spelled out field by field with Bytes.
auto decode(const Bytes& blob, std::vector<std::optional<std::string>> groups = {},
            std::optional<std::string> identity = std::string("ID")) {
  // The span views the by-value parameter, which is gone when this function returns. Tests read
  // alias function bytes after that, so the records must hold a copy of their own.
  std::optional<std::span<const uint8_t>> id;
  if (identity) id = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(identity->data()), identity->size());
  return blob_to_pending(blob.b, groups, id);
}

// A success becomes "<ok>", so a blob that decodes against expectation shows up as a text mismatch
// and error() is not called on it.
std::string error_of(const Bytes& blob, bool with_identity = true) {
  auto r = with_identity ? decode(blob) : decode(blob, {}, std::nullopt);
  return r.ok() ? "<ok>" : r.error();
}

// Throws when the arguments are bytes or not a tuple. The reference points into p, so p must
// outlive it.
const PvTuple& args_of(const Pending& p) { return std::get<PvTuple>(std::get<PickleValue>(p.args).v); }

TEST(RecordsBlob, EveryErrorText) {
  using velmor_test::dep_slot;
  // Takes the chunk by value, so base stays as it was for the other rows.
  auto one_task = [](Chunk c, Bytes task) {
    c.tasks = {std::move(task)};
    return velmor_test::blob_v1({c.bytes()});
  };
  Chunk base;
  struct Case {
    Bytes blob;
    std::string text;
    // False in the binary alias row alone, which can fail as intended only if no identity bytes
    // are passed.
    bool identity = true;
  };
  // The rows follow the reading order of a task: name index, coordinate count and values, size,
  // compute tag, function index, slot count, slots. Most stop right after the broken field, so the
  // expected text also shows how far the decoder got. In the first task row two coordinates are
  // declared and one is present, which must be reported ahead of the bad name index.
  std::vector<Case> cases = {
      {Bytes(), "unexpected end of records blob"},
      {Bytes().u8(3).u32(0), "records protocol version 3, expected 1 or 2"},
      {Bytes().u8(1).u32(1).u8(4), "records chunk grammar version 4, expected 2 or 3"},
      // The coordinates are read before the name index is checked.
      {one_task(base, Bytes().u32(5).u8(2).u32(0)), "unexpected end of records blob"},
      {one_task(base, Bytes().u32(5).u8(0)), "task name index out of range"},
      {one_task(base, Bytes().u32(0).u8(0).i64(-1)), "negative expected_nbytes -1 in records chunk"},
      {one_task(base, Bytes().u32(0).u8(0).i64(0).u8(1)), "unknown compute tag 1"},
      {[&] {
         Chunk c;
         // With two functions the valid indexes are 0 and 1, so 2 is the first one out of range.
         c.funcs = {"a", "b"};
         c.tasks = {Bytes().u32(0).u8(0).i64(0).u8(0).u32(2).u8(0)};
         return velmor_test::blob_v1({c.bytes()});
       }(),
       "function index 2 out of range for 2 functions"},
      {one_task(base, Bytes().u32(0).u8(0).i64(0).u8(2).u8(0)), "binary alias task requires identity function bytes",
       false},
      {one_task(base, Bytes().u32(0).u8(0).i64(0).u8(0).u32(0).u8(1).raw(dep_slot(1, {}))), "dep name index out of range"},
      {one_task(base, Bytes().u32(0).u8(0).i64(0).u8(0).u32(0).u8(1).u8(1).u8(1).u8(3)), "unknown index-element tag 3"},
      {one_task(base, Bytes().u32(0).u8(0).i64(0).u8(0).u32(0).u8(1).u8(4).u8(2)), "unknown scalar num tag 2"},
      {one_task(base, Bytes().u32(0).u8(0).i64(0).u8(0).u32(0).u8(1).u8(6)), "unsupported slot tag 6 (literal/callkw?)"},
      {Bytes().u8(1).u32(1).u8(3).u32(1).u32(2).u8('a').u8(0xff), "non-utf8 string in records blob"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(error_of(cases[i].blob, cases[i].identity), cases[i].text) << "case " << i;
  }
}

TEST(RecordsBlob, DeclaredCountsAndNestingAreBounded) {
  // A few bytes declaring 2^32 - 1 names, tasks or list items fail at once.
  EXPECT_EQ(error_of(Bytes().u8(1).u32(1).u8(3).u32(0xFFFFFFFF)), "unexpected end of records blob");
  // 2^32 - 1 layers would need 2^32 offsets, a count that itself wraps to 0 in 32 bits; one offset
  // follows.
  EXPECT_EQ(error_of(Bytes().u8(2).u32(0xFFFFFFFF).u32(0)), "unexpected end of records blob");
  Chunk c;
  c.tasks = {Bytes().u32(0).u8(0).i64(0).u8(0).u32(0).u8(1).u8(3).u32(0xFFFFFFFF)};
  EXPECT_EQ(error_of(velmor_test::blob_v1({c.bytes()})), "unexpected end of records blob");
  // Nested sequences: 256 levels decode, 257 fail cleanly.
  auto nested = [](int depth) {
    Bytes s;
    for (int i = 0; i < depth; ++i) s.u8(3).u32(1);
    s.raw(velmor_test::int_slot(1));
    Chunk ch;
    ch.task(0, {}, {s});
    return velmor_test::blob_v1({ch.bytes()});
  };
  EXPECT_TRUE(decode(nested(256)).ok());
  EXPECT_EQ(error_of(nested(257)), "records nesting too deep");
  // A blob of about 500,000 bytes, five for each level. The limit has to end the descent early, as
  // nesting this deep could otherwise use up the stack in a recursive decoder.
  EXPECT_EQ(error_of(nested(100000)), "records nesting too deep");
}

TEST(RecordsBlob, DecodesKeysValuesAndDependencies) {
  using namespace velmor_test;
  Chunk c;
  c.names = {"x", "y"};
  c.dep_names = {"d"};
  c.funcs = {"F0", "F1"};
  // Start and step are flagged 0 for missing. The stop is flagged 7, which shows that a flag other
  // than 1 also counts as present.
  Bytes only_stop = Bytes().u8(1).u8(1).u8(0).u8(0).u8(7).i64(9).u8(0);  // (slice(None, 9, None),)
  // The second task uses name 1 with coordinates {0, 3}, function 1 and size 77, so it must decode
  // as "('y', 0, 3)" with function F1. Its last slot is a list with two more dependencies inside.
  c.task(0, {}, {})
      .task(1, {0, 3}, {dep_slot(0, {1}), int_slot(-5), float_slot(2.5), text_slot("t"), only_stop,
                        Bytes().u8(2).u8(2).i64(4).i64(5), list_slot({dep_slot(0, {1}), dep_slot(0, {})})},
            1, 77)
      .alias(0, {1}, {dep_slot(0, {})})
      .alias(0, {2}, {});
  Chunk g2;
  g2.grammar = 2;
  g2.task(0, {4}, {});
  // One group name for two layers, so the second layer has to come out without a group.
  auto r = decode(blob_v1({c.bytes(), g2.bytes()}), {std::string("grp")});
  ASSERT_TRUE(r.ok()) << r.error();
  auto& ps = r.value();
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0].key.view(), "('x',)");
  EXPECT_TRUE(args_of(ps[0]).items.empty());
  EXPECT_EQ(ps[1].key.view(), "('y', 0, 3)");
  EXPECT_EQ(ps[1].expected_nbytes, 77);
  EXPECT_EQ(ps[1].coords, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ps[1].func.data()), ps[1].func.size()), "F1");
  std::vector<std::string> deps;
  for (auto& d : ps[1].deps) deps.push_back(d.str());
  // Dependencies are collected in slot order, those inside the list included, and a repeated key
  // is kept.
  EXPECT_EQ(deps, (std::vector<std::string>{"('d', 1)", "('d', 1)", "('d',)"}));
  const auto& a = args_of(ps[1]).items;
  ASSERT_EQ(a.size(), 7u);
  // The Dep shares its key text with the deps entry.
  EXPECT_EQ(std::get<PvDep>(a[0].v).key.data(), ps[1].deps[0].data());
  EXPECT_EQ(std::get<int64_t>(a[1].v), -5);
  EXPECT_EQ(std::get<double>(a[2].v), 2.5);
  EXPECT_EQ(std::get<std::string>(a[3].v), "t");
  EXPECT_EQ(std::get<PvTuple>(a[4].v).items[0], (PickleValue{PvSlice{std::nullopt, 9, std::nullopt}}));
  EXPECT_EQ(std::get<PvTuple>(a[5].v).items, (std::vector<PickleValue>{{int64_t{4}}, {int64_t{5}}}));
  EXPECT_EQ(std::get<PvList>(a[6].v).items.size(), 2u);
  // Aliases call the identity function, one shared copy per layer.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ps[2].func.data()), ps[2].func.size()), "ID");
  // Equal bytes would not be enough here: both aliases have to point at the same block.
  EXPECT_TRUE(ps[2].func.same_block(ps[3].func));
  EXPECT_EQ(ps[0].layer_group, std::optional<std::string>("grp"));
  EXPECT_EQ(ps[0].layer, 0u);
  // Grammar 2: no size field; a layer beyond the groups has none.
  EXPECT_EQ(ps[4].expected_nbytes, 0);
  EXPECT_EQ(ps[4].layer, 1u);
  EXPECT_EQ(ps[4].layer_group, std::nullopt);
  // Bytes after the last version-1 chunk are ignored.
  auto padded = blob_v1({c.bytes()});
  padded.u8(0xee).u8(0xee);
  EXPECT_TRUE(decode(padded).ok());
  EXPECT_EQ(decode(Bytes().u8(1).u32(0)).value().size(), 0u);
  // Even with no layers, version 2 carries one offset, since the table has one entry more than
  // there are layers.
  EXPECT_EQ(decode(Bytes().u8(2).u32(0).u32(0)).value().size(), 0u);
}

TEST(RecordsBlob, VersionTwoOffsets) {
  // Data area of 25 bytes.
  auto v2 = [](std::vector<uint32_t> offs, size_t area) {
    Bytes b;
    b.u8(2).u32(static_cast<uint32_t>(offs.size() - 1));
    for (auto o : offs) b.u32(o);
    b.u8(3);  // a grammar byte, then too few bytes for the tables
    for (size_t i = 1; i < area; ++i) b.u8(0);
    return b;
  };
  // The offsets are valid, an empty middle range included, so the failure comes from the chunks,
  // which are too short for their tables.
  EXPECT_EQ(error_of(v2({0, 10, 10, 25}, 25)), "unexpected end of records blob");
  // Here the end, 30, lies past the 25 bytes; in the next line the end, 5, lies before the start,
  // 10.
  EXPECT_EQ(error_of(v2({0, 30}, 25)), "records layer offset out of range");
  EXPECT_EQ(error_of(v2({10, 5}, 25)), "records layer offset out of range");
  // Each layer reads only its own range, even where the blob goes on.
  Chunk c;
  c.task(0, {1}, {});
  Bytes chunk = c.bytes();
  Bytes b;
  uint32_t len = static_cast<uint32_t>(chunk.size());
  // Two layers share the same chunk contents, at 3 to 3 + len and 3 + len to 3 + 2 * len, with
  // stray bytes on both sides that must not be read.
  b.u8(2).u32(2).u32(3).u32(3 + len).u32(3 + 2 * len);
  b.u8(9).u8(9).u8(9).raw(chunk).raw(chunk).u8(9);  // bytes before o[0] and after o[L]
  auto ok = decode(b);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value().size(), 2u);
  EXPECT_EQ(ok.value()[1].layer, 1u);
  Bytes short_range;
  // The whole chunk is in the blob, but its range ends one byte early. The decoder has to stop at
  // the end of the range and not read on.
  short_range.u8(2).u32(1).u32(0).u32(len - 1).raw(chunk);
  EXPECT_EQ(error_of(short_range), "unexpected end of records blob");
}

TEST(RecordsBlob, ManyLayersDecodeInParallelInLayerOrder) {
  std::vector<Bytes> chunks;
  // 40 layers of 50 tasks, each layer with its own name, so a record out of place shows in its
  // key.
  for (uint32_t i = 0; i < 40; ++i) {
    Chunk c;
    c.names = {"l" + std::to_string(i)};
    for (uint32_t t = 0; t < 50; ++t) c.task(0, {t}, {velmor_test::int_slot(t)});
    chunks.push_back(c.bytes());
  }
  auto r = decode(velmor_test::blob_v2(chunks));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 2000u);
  for (uint32_t i = 0; i < 2000; ++i) {
    // Record 123, for example, must be in layer 2 with the key "('l2', 23)", whichever layer
    // finished decoding first.
    EXPECT_EQ(r.value()[i].layer, i / 50);
    EXPECT_EQ(r.value()[i].key.view(), "('l" + std::to_string(i / 50) + "', " + std::to_string(i % 50) + ")");
  }
  // Two failing layers: one of their texts, and no records.
  Chunk bad_grammar;
  bad_grammar.grammar = 7;
  Chunk bad_tag;
  bad_tag.tasks = {Bytes().u32(0).u8(0).i64(0).u8(9)};
  // Layers 5 and 31 now fail for different reasons. Which error is returned may depend on timing,
  // so either text is accepted below.
  chunks[5] = bad_grammar.bytes();
  chunks[31] = bad_tag.bytes();
  auto e = decode(velmor_test::blob_v2(chunks));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error() == "records chunk grammar version 7, expected 2 or 3" || e.error() == "unknown compute tag 9")
      << e.error();
}

TEST(RecordsBlob, CompactCounts) {
  EXPECT_EQ(compact_counts({}), "");
  // Larger counts come first, so b goes ahead of a.
  EXPECT_EQ(compact_counts({{"a", 1}, {"b", 5}}), "b=5, a=1");
  std::vector<std::pair<std::string, uint64_t>> nine;
  // Nine equal counts go in from i down to a, so the expected order can only come from sorting
  // ties by name. Eight are printed, and the ninth, i, appears as "+1 more".
  for (char c = 'i'; c >= 'a'; --c) nine.push_back({std::string(1, c), 2});
  EXPECT_EQ(compact_counts(nine), "a=2, b=2, c=2, d=2, e=2, f=2, g=2, h=2, +1 more");
  // Without coordinates the key keeps the trailing comma, as Python writes a one-element tuple.
  EXPECT_EQ(key_string("x", std::vector<uint32_t>{}), "('x',)");
  EXPECT_EQ(key_string("x", std::vector<uint32_t>{0, 3}), "('x', 0, 3)");
}

}  // namespace records_test
