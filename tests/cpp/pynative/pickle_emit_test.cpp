// The pickle emitter's bytes, opcode by opcode.
#include "python/pickle_emit.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace pickle_emit_test {

using namespace velmor::records_proto;
namespace pe = velmor::pickle_emit;

// Compares the emitter's output, shown as spaced hex, with literal bytes. A single value goes
// through emit_value and comes out bare, while emit_args puts a protocol header before it and a
// stop opcode after it. Many rows sit where the emitter has to change to another opcode.
std::string hex(const pe::Buffer& b) {
  std::string out;
  // Holds two digits, a space and the terminating zero.
  char tmp[4];
  for (uint8_t c : b) {
    std::snprintf(tmp, sizeof tmp, "%02x ", c);
    out += tmp;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string emitted(const PickleValue& v) {
  pe::Buffer b;
  pe::emit_value(b, v);
  return hex(b);
}

TEST(PickleEmit, IntegerFloatAndTextOpcodes) {
  struct Case {
    int64_t v;
    const char* bytes;
  };
  // The smallest form that fits is used: one or two unsigned bytes, four signed bytes, then a
  // length-prefixed integer. 2^31 takes five bytes there, because in four its top bit would read
  // as a minus sign; 2^39 takes six for the same reason.
  const Case ints[] = {
      {0, "4b 00"},
      {255, "4b ff"},
      {256, "4d 00 01"},
      {65535, "4d ff ff"},
      {65536, "4a 00 00 01 00"},
      {-1, "4a ff ff ff ff"},
      {INT32_MIN, "4a 00 00 00 80"},
      {INT32_MAX, "4a ff ff ff 7f"},
      {int64_t{1} << 31, "8a 05 00 00 00 80 00"},
      {-(int64_t{1} << 31) - 1, "8a 05 ff ff ff 7f ff"},
      {int64_t{1} << 39, "8a 06 00 00 00 00 80 00"},
      {INT64_MAX, "8a 08 ff ff ff ff ff ff ff 7f"},
      {INT64_MIN, "8a 08 00 00 00 00 00 00 00 80"},
  };
  for (const auto& c : ints) EXPECT_EQ(emitted({c.v}), c.bytes) << c.v;
  EXPECT_EQ(emitted({1.0}), "47 3f f0 00 00 00 00 00 00");
  EXPECT_EQ(emitted({std::string()}), "8c 00");
  EXPECT_EQ(emitted({PvNone{}}), "4e");
  EXPECT_EQ(emitted({true}) + " " + emitted({false}), "88 89");
  pe::Buffer b;
  pe::emit_str(b, std::string(255, 'a'));
  EXPECT_EQ(b.size(), 257u);
  EXPECT_EQ(hex(pe::Buffer(b.begin(), b.begin() + 2)), "8c ff");
  b.clear();
  // 255 characters fit a one-byte length, 2 + 255 = 257. One more needs a four-byte length, 5 +
  // 256 = 261.
  pe::emit_str(b, std::string(256, 'a'));
  EXPECT_EQ(b.size(), 261u);
  EXPECT_EQ(hex(pe::Buffer(b.begin(), b.begin() + 5)), "58 00 01 00 00");
}

TEST(PickleEmit, ContainersSlicesAndTheWorkedExample) {
  auto i = [](int64_t v) { return PickleValue{v}; };
  EXPECT_EQ(emitted({PvTuple{}}), "29");
  EXPECT_EQ(emitted({PvTuple{{i(1)}}}), "4b 01 85");
  EXPECT_EQ(emitted({PvTuple{{i(1), i(2), i(3), i(4)}}}), "28 4b 01 4b 02 4b 03 4b 04 74");
  EXPECT_EQ(emitted({PvList{}}), "5d");
  EXPECT_EQ(emitted({PvList{{i(1)}}}), "5d 4b 01 61");
  EXPECT_EQ(emitted({PvList{{i(1), i(2)}}}), "5d 28 4b 01 4b 02 65");
  PvList big;
  big.items.assign(5000, i(7));
  pe::Buffer lb;
  pe::emit_value(lb, {big});
  // One list opcode, one mark, 5000 two-byte items and a single append, so long lists are not
  // split into batches.
  EXPECT_EQ(lb.size(), 1 + 1 + 5000 * 2 + 1u);
  EXPECT_EQ(std::count(lb.begin(), lb.end(), 0x65), 1);
  EXPECT_EQ(emitted({PvSlice{std::nullopt, 9, std::nullopt}}),
            "8c 08 62 75 69 6c 74 69 6e 73 8c 05 73 6c 69 63 65 93 4e 4b 09 4e 87 52");

  pe::Buffer out;
  pe::emit_args(out, {PvTuple{{PickleValue{PvDep{velmor_core::TaskKey("('x', 0)")}}, i(5)}}});
  EXPECT_EQ(hex(out),
            "80 04 8c 05 74 79 70 65 73 8c 0f 53 69 6d 70 6c 65 4e 61 6d 65 73 70 61 63 65 93 29 52 7d "
            "8c 15 5f 5f 76 65 6c 6d 6f 72 5f 66 75 74 75 72 65 5f 6b 65 79 5f 5f "
            "8c 08 28 27 78 27 2c 20 30 29 73 62 4b 05 86 2e");
  // out still holds the previous result, so this also shows that emit_args starts the buffer
  // afresh.
  pe::emit_args(out, {PvTuple{}});
  EXPECT_EQ(hex(out), "80 04 29 2e");
}

}  // namespace pickle_emit_test
