/*
 * Pins the byte format of messages and the exact errors of the decoder. Messages are encoded,
 * compared with hand-written hex or with another encoding, then decoded and compared with the
 * original. Other cases start from valid bytes and cut, overwrite or extend them, or declare huge
 * counts, to show that the decoder reports an error instead of reading on or reserving memory for
 * a false count. The shared sample list has to cover each message variant for the broad checks to
 * mean anything.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "alloc_watch.hpp"
#include "core/message_samples.hpp"

using namespace velmor_core;
using namespace velmor_test;

namespace encoding_test {

// Spaces just group the fields and are dropped before the digits are read in pairs, so "01 02" and
// "0102" give the same two bytes. A leftover single digit at the end is ignored.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// A successful decode gives the marker "<decoded>", so a case that should have failed shows up as
// a plain text mismatch.
std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto r = decode_message(bytes);
  return r.ok() ? std::string("<decoded>") : r.error().text;
}

// Numbers are little-endian. Bytes 0-3 select the envelope, 4-11 hold the worker name's length, 12
// is "w", 13-16 select FreeKeys, 17-24 count the keys, 25-32 hold the key's length and 33 is "a".
// Later cases patch and cut at these offsets.
const char kFreeKeysHex[] = "01000000 0100000000000000 77 03000000 0100000000000000 0100000000000000 61";
const char kEof[] = "io error: unexpected end of file";

Message free_keys_message() { return Message::to_worker(K("w"), WorkerMessage::FreeKeys{Keys({"a"})}); }

TEST(Encoding, GoldenVectors) {
  struct Case {
    const char* name;
    Message msg;
    const char* hex;
  } cases[] = {
      {"FreeKeys", free_keys_message(), kFreeKeysHex},
      {"RegisterClient", Message::to_scheduler(SchedulerMessage::RegisterClient{K("c1")}),
       "00000000 0c000000 0200000000000000 6331"},
      {"ClusterRestarted", Message::to_client(K("c"), ClientMessage::ClusterRestarted{}),
       "02000000 0100000000000000 63 07000000"},
      {"SubmissionFailed", Message::to_client(K("c"), ClientMessage::SubmissionFailed{7, {}, true}),
       "02000000 0100000000000000 63 08000000 0700000000000000 0000000000000000 01"},
      {"QueryLogs", Message::to_worker(K("w"), WorkerMessage::QueryLogs{5, 2, std::nullopt, std::nullopt, 10}),
       "01000000 0100000000000000 77 09000000 0500000000000000 0102 00 00 0a00000000000000"},
      {"Restart", Message::to_scheduler(SchedulerMessage::Restart{K("c"), 1}),
       "00000000 03000000 0100000000000000 63 0100000000000000"},
      {"Close", Message::to_worker(K("w"), WorkerMessage::Close{""}),
       "01000000 0100000000000000 77 05000000 0000000000000000"},
  };
  // In the QueryLogs vector an optional is one presence byte followed by its value if there is
  // one: 01 02 is a present 2, and each 00 after it is an absent field.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_message(c.msg);
    EXPECT_EQ(bytes, hex(c.hex));
    // Capacity equal to size shows that the buffer was sized exactly. That depends on
    // encoded_size() agreeing with what the encoder writes, so a change to one needs the same
    // change in the other.
    EXPECT_EQ(bytes.capacity(), bytes.size());
    EXPECT_EQ(encoded_size(c.msg), bytes.size());
    auto back = decode_message(bytes);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, c.msg);
  }
  EXPECT_EQ(hex(kFreeKeysHex).size(), 34u);
}

TEST(Encoding, EveryVariantRoundTrips) {
  auto samples = all_samples();
  // The decoder's index limits give the total: 26 scheduler, 11 worker, 9 client and 4 query
  // variants make 50. A new variant needs a sample and a new count here.
  ASSERT_EQ(samples.size(), 50u);
  std::set<std::pair<std::size_t, std::size_t>> seen;
  for (const auto& m : samples) {
    SCOPED_TRACE(debug_text(m));
    std::size_t inner = std::visit(
        [](const auto& e) {
          // An envelope whose message has no index of its own counts as 0. Both returns are
          // std::size_t because the deduced return type must be the same on either path.
          if constexpr (requires { e.msg.index(); }) return e.msg.index();
          return std::size_t{0};
        },
        static_cast<const Message::Variant&>(m));
    seen.emplace(m.index(), inner);
    auto bytes = encode_message(m);
    EXPECT_EQ(bytes.capacity(), bytes.size());
    auto back = decode_message(bytes);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, m);
    // Encoding the decoded message again must give identical bytes, which also catches differences
    // that operator== might not notice.
    EXPECT_EQ(encode_message(*back), bytes);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Encoding, IntoAppendsAfterExistingBytes) {
  std::vector<uint8_t> out = {0xAA, 0xBB};
  auto samples = all_samples();
  std::vector<uint8_t> expected = out;
  for (const auto& m : samples) {
    // The two bytes already in the buffer must survive, and successive messages follow one another
    // with no separator or padding.
    encode_message_into(m, out);
    auto one = encode_message(m);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(out, expected);
}

TEST(Encoding, TrailingBytesAreIgnored) {
  auto bytes = hex(kFreeKeysHex);
  // Decoding stops at the end of the message, so the four extra bytes neither fail nor alter the
  // result.
  bytes.insert(bytes.end(), {1, 2, 3, 0xff});
  auto back = decode_message(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, free_keys_message());
}

TEST(Encoding, SplitRunSpecTravelsAsItsBlob) {
  auto split = RunSpec::split(SharedBytes(B("FN")), SharedBytes(B("ARGS")));
  ASSERT_TRUE(split.has_value());
  auto blob = RunSpec::blob(split->to_blob());
  auto with = [](RunSpec rs) {
    return Message::to_worker(K("w"), WorkerMessage::ComputeTask{K("t"), {}, std::move(rs), {}, {}, {}, 0});
  };
  // The split form and its joined blob must produce the same bytes. Nothing on the wire tells them
  // apart, so the decoded message is compared with the blob form.
  auto a = encode_message(with(*split));
  auto b = encode_message(with(blob));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.capacity(), a.size());
  auto back = decode_message(a);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, with(blob));
  // Empty function part: 00 00 00 00 then the arguments.
  auto empty_fn = RunSpec::split(SharedBytes(), SharedBytes(B("A")));
  auto c = encode_message(with(*empty_fn));
  // After envelope, worker, variant, key and priority: the blob's length and bytes.
  std::vector<uint8_t> run_spec(c.begin() + 38, c.begin() + 38 + 13);
  EXPECT_EQ(run_spec, hex("0500000000000000 00000000 41"));
}

TEST(Encoding, ZeroCopyBuffersTravelWithTheirBytes) {
  // Static storage keeps the pointer valid for the whole test, since the buffer below is given a
  // default PyObjectRef as its owner.
  static const uint8_t kData[] = {1, 2, 3, 4, 5};
  SerializedValue v;
  v.header = B("hdr");
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef(), kData, sizeof kData});
  // A null pointer with size 0 is allowed and still takes its place in the list: it arrives as a
  // second, empty buffer.
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef(), nullptr, 0});
  v.buffer_itemsizes = {8};
  auto m = Message::to_client(K("c"), ClientMessage::TaskResult{K("k"), v});
  auto bytes = encode_message(m);
  EXPECT_EQ(bytes.capacity(), bytes.size());
  auto back = decode_message(bytes);
  ASSERT_TRUE(back.ok());
  // After decoding, the data sits in the owned buffers. The zero-copy list and the item sizes are
  // empty on this side, so a receiver can't rely on buffer_itemsizes.
  const auto& got = std::get<ClientMessage::TaskResult>(std::get<Message::ToClient>(*back).msg);
  EXPECT_EQ(got.value.header, B("hdr"));
  ASSERT_EQ(got.value.buffers.size(), 2u);
  EXPECT_EQ(got.value.buffers[0], Bytes(kData, kData + 5));
  EXPECT_TRUE(got.value.buffers[1].empty());
  EXPECT_TRUE(got.value.zero_copy_buffers.empty());
  EXPECT_TRUE(got.value.buffer_itemsizes.empty());
  // The same bytes as the materialized value.
  SerializedValue owned;
  owned.header = B("hdr");
  owned.buffers = {Bytes(kData, kData + 5), Bytes()};
  EXPECT_EQ(bytes, encode_message(Message::to_client(K("c"), ClientMessage::TaskResult{K("k"), owned})));
}

TEST(Encoding, DecodeErrorsHaveTheirTexts) {
  auto free_keys = hex(kFreeKeysHex);
  // Overwrites bytes in place without lengthening the copy, so the offset plus the new bytes must
  // fit within the 34 of the original.
  auto replaced = [&](std::size_t at, std::vector<uint8_t> with) {
    auto b = free_keys;
    std::copy(with.begin(), with.end(), b.begin() + at);
    return b;
  };
  auto failed = hex("02000000 0100000000000000 63 08000000 0700000000000000 0000000000000000 01");
  // The last byte is the bool, for which 2 is neither of the two accepted values.
  failed.back() = 2;
  auto query_logs = hex("01000000 0100000000000000 77 09000000 0500000000000000 0202 00 00 0a00000000000000");
  auto text_of = [](std::vector<uint8_t> raw) {
    // RegisterClient whose client text is `raw`.
    auto b = hex("00000000 0c000000");
    uint64_t n = raw.size();
    // The length goes out as eight little-endian bytes, and the raw bytes follow unchecked so that
    // malformed UTF-8 reaches the decoder.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    b.insert(b.end(), raw.begin(), raw.end());
    return b;
  };
  auto log_entry = [](std::string level_and_source) {
    // LogsResponse with one entry whose level and source bytes follow its timestamp.
    return hex("00000000 14000000 0100000000000000 0100000000000000 77 0100000000000000 0100000000000000" +
               level_and_source);
  };
  // Texts are compared whole. Cutting at 30 lands inside the key's length and gives the
  // end-of-file text; cutting at 33 leaves a complete length of 1 with no byte behind it and gives
  // the bare "io error: ". For UTF-8, the index is where the bad sequence starts and the count is
  // how much of it was still plausible: in a b e2 82 x, that is 2 bytes from index 2.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {"empty input", {}, kEof},
      {"key longer than the rest", std::vector<uint8_t>(free_keys.begin(), free_keys.begin() + 33), "io error: "},
      {"cut inside a length", std::vector<uint8_t>(free_keys.begin(), free_keys.begin() + 30), kEof},
      {"envelope index", replaced(0, {4, 0, 0, 0}),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"worker index", replaced(13, {0x0b, 0, 0, 0}),
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"scheduler index", hex("00000000 1a000000"),
       "invalid value: integer `26`, expected variant index 0 <= i < 26"},
      {"client index", hex("02000000 0100000000000000 63 09000000"),
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"query index", hex("03000000 04000000"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"bool", failed, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"presence tag", query_logs, "tag for enum is not valid, found 2"},
      {"bad byte", text_of({0xff}), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"incomplete", text_of({0xe2, 0x82}), "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"bad continuation", text_of({'a', 'b', 0xe2, 0x82, 'x'}),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 2"},
      {"surrogate", text_of({'a', 0xed, 0xa0, 0x80}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"log level", log_entry("05000000"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"log source", log_entry("02000000 0000000000000000 0000000000000000 02000000"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"startstop action",
       hex("00000000 06000000 0100000000000000 77 0100000000000000 0100000000000000 6b"
           "0000000000000000 0000000000000000 0000000000000000 0000000000000000 0100000000000000 05000000"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      // Run specs, expressions and exceptions are byte lists: too long a count is an end of file.
      {"exception too long", hex("02000000 0100000000000000 63 02000000 0100000000000000 6b 0500000000000000 0102"),
       kEof},
      // SerializedValue byte strings are length-checked like texts.
      {"value header too long", hex("02000000 0100000000000000 63 03000000 0100000000000000 6b 0900000000000000 01"),
       "io error: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.bytes), c.text);
  }
}

TEST(Encoding, HugeCountFailsWithoutLargeReservation) {
  // FreeKeys declaring 2^60 keys, then a few bytes; and ComputeTasks likewise.
  auto keys = hex("01000000 0100000000000000 77 03000000 0000000000000010 0100000000000000 61 0102");
  auto tasks = hex("01000000 0100000000000000 77 01000000 0000000000000010 01020304");
  auto bytes = hex("02000000 0100000000000000 63 02000000 0100000000000000 6b 0000000000000010 0102");
  for (const auto& input : {keys, tasks, bytes}) {
    g_largest = 0;
    // The watch is on just around the decode call, so allocations made by the assertions stay out
    // of the figure.
    g_watch = true;
    auto r = decode_message(input);
    g_watch = false;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kEof);
    // The limit shows that the declared count isn't used as a reservation size; the failure has to
    // come from running out of input.
    EXPECT_LE(g_largest.load(), 4096u);
  }
  // A long honest list still decodes (reservation grows as elements arrive).
  std::vector<TaskKey> many;
  for (int i = 0; i < 200000; ++i) many.emplace_back(std::to_string(i));
  auto m = Message::to_worker(K("w"), WorkerMessage::FreeKeys{many});
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

TEST(Encoding, EveryTruncationFailsCleanly) {
  for (const auto& m : {all_samples()[0], all_samples()[24], all_samples()[27], all_samples()[34],
                        all_samples()[49]}) {
    SCOPED_TRACE(debug_text(m));
    auto bytes = encode_message(m);
    // The full length is left out because it would decode. Any shorter prefix must fail, which
    // also shows that the decoder needs the very last byte.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
      auto r = decode_message(cut);
      ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes decoded";
      ASSERT_TRUE(r.error().text == kEof || r.error().text == "io error: ") << r.error().text;
    }
  }
}

// Corrupting any one byte of any message either decodes to something that encodes
// again, or fails with one of the decoder's texts; nothing reads past the input.
TEST(Encoding, CorruptedBytesDecodeOrFailCleanly) {
  // These are beginnings of error texts, because the rest varies with the offending value or
  // position.
  const std::vector<std::string> prefixes = {"io error: ", "string is not valid utf8: ", "invalid u8 while decoding bool",
                                             "tag for enum is not valid", "invalid value: integer `"};
  for (const auto& m : all_samples()) {
    auto bytes = encode_message(m);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // 0x02 is invalid as a bool or presence byte, 0x80 is a UTF-8 continuation byte that can't
      // start a character, and 0xff never occurs in UTF-8 and makes a length huge when it hits a
      // high byte.
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x02}, uint8_t{0x80}, uint8_t{0xff}}) {
        auto bad = bytes;
        bad[i] = v;
        auto r = decode_message(bad);
        if (r.ok()) {
          // A damaged count can make the message shorter, with the remainder ignored as trailing
          // bytes, but the result can't need more bytes than were supplied.
          EXPECT_LE(encoded_size(*r), bad.size());
          continue;
        }
        bool known = false;
        for (const auto& p : prefixes) known = known || r.error().text.rfind(p, 0) == 0;
        ASSERT_TRUE(known) << r.error().text;
      }
    }
  }
}

TEST(Encoding, OptionalAndEmptyForms) {
  // Absent restrictions write one 00; an empty list is a present list with count 0.
  auto with = [](std::optional<std::vector<TaskKey>> r) {
    TaskSpec t{K("t"), {}, {}, {}, 0, 0, std::move(r), {}};
    return Message::to_scheduler(SchedulerMessage::UpdateGraph{{t}, {}, K("c"), {}, {}, {}});
  };
  auto absent = encode_message(with(std::nullopt));
  auto empty = encode_message(with(std::vector<TaskKey>{}));
  // Absent is the single byte 00. A present empty list is 01 plus an 8-byte count of 0, so it is 8
  // bytes longer, and the two must stay different after decoding.
  EXPECT_EQ(empty.size(), absent.size() + 8);
  auto back = decode_message(empty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, with(std::vector<TaskKey>{}));
  EXPECT_NE(*back, with(std::nullopt));
}

}  // namespace encoding_test
