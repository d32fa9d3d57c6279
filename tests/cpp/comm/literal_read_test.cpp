// A message frame in the LZ4 form made of literals only is read block by block, each block's
// literals straight into their decoded place. Whatever the frame holds and however its bytes
// are cut into reads, the reader must come to what the plain decoder makes of the same bytes
// (the same message, or an error), and leave the stream at the next frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/compression.hpp"
#include "core/encoding.hpp"
#include "core/message_samples.hpp"
#include "stream_test_util.hpp"

namespace velmor_comm::literal_read_test {
namespace {

namespace asio = boost::asio;
namespace ts = velmor_core::to_scheduler;
using namespace testing_util;
using Bytes = std::vector<std::uint8_t>;

Task<velmor_base::rt::Executor> executor() { co_return co_await asio::this_coro::executor; }

constexpr std::uint64_t kChunk = 1000;

// The path is taken by frames of any length for these tests.
struct AllFramesByBlocks {
  AllFramesByBlocks() : before(set_literal_read_min_for_tests(0)) {}
  ~AllFramesByBlocks() { set_literal_read_min_for_tests(before); }
  std::uint64_t before;
};

// A result for a client with a value buffer of `n` bytes, as its encoding.
Bytes encoding_with_value(std::size_t n, bool half_zeros = false) {
  std::string big(n, '\0');
  for (std::size_t i = 0; i < (half_zeros ? n / 2 : n); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const Message m = Message::to_scheduler(velmor_core::SchedulerMessage(
      ts::DataForClient{velmor_test::K("k"), velmor_test::Value("h", {big}), velmor_test::K("client-1")}));
  return velmor_core::encode_message(m);
}

Bytes literal_form(const Bytes& enc, std::uint64_t chunk) {
  return literal_frame(SharedBytes::copy_of(ByteView(enc)), chunk).joined().to_bytes();
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Offset of block i's size field in a chunked form.
std::size_t block_at(const Bytes& form, std::size_t i) {
  std::size_t at = 4;
  while (i-- > 0) at += 4 + le32(form, at);
  return at;
}

// The frames under test: the form as this side writes it, forms other writers may send, and
// forms whose lengths lie.
std::vector<std::pair<std::string, Bytes>> forms() {
  std::vector<std::pair<std::string, Bytes>> out;
  const Bytes enc = encoding_with_value(8'000);
  out.emplace_back("as written", literal_form(enc, kChunk));
  out.emplace_back("last block under 15 literals", literal_form(encoding_with_value(8'000 - enc.size() % kChunk + 7), kChunk));
  out.emplace_back("longer headers", literal_form(enc, 3000));
  {
    Bytes f = literal_form(enc, kChunk);
    const Bytes empty{5, 0, 0, 0, 0, 0, 0, 0, 0};
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(block_at(f, 3)), empty.begin(), empty.end());
    put_le32(f, 0, le32(f, 0) + 1);
    out.emplace_back("an empty block among them", std::move(f));
  }
  out.emplace_back("one empty block alone", Bytes{1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  {
    Bytes f = literal_form(enc, kChunk);
    f.insert(f.end(), 37, 0xab);
    out.emplace_back("bytes after the last block", std::move(f));
  }
  out.emplace_back("literal blocks, then compressed ones",
                   compress_parallel(encoding_with_value(8'000, true), kChunk).to_bytes());
  out.emplace_back("compressed from the start", compress_parallel(encoding_with_value(8'000, true), 2 * 8'000).to_bytes());
  out.emplace_back("raw frame", raw(ByteView(enc)).to_bytes());
  auto lie = [&](const char* name, auto&& change) {
    Bytes f = literal_form(enc, kChunk);
    change(f);
    out.emplace_back(name, std::move(f));
  };
  lie("a length one more than its literals", [](Bytes& f) { put_le32(f, block_at(f, 3) + 4, kChunk + 1); });
  lie("a length with a size to match", [](Bytes& f) {
    put_le32(f, block_at(f, 3), le32(f, block_at(f, 3)) + 1);
    put_le32(f, block_at(f, 3) + 4, kChunk + 1);
  });
  lie("a size past the end", [](Bytes& f) { put_le32(f, block_at(f, 5), 0x7fffffff); });
  lie("more blocks counted than sent", [](Bytes& f) { put_le32(f, 0, le32(f, 0) + 5); });
  lie("fewer blocks counted than sent", [](Bytes& f) { put_le32(f, 0, le32(f, 0) - 2); });
  lie("a header byte changed", [](Bytes& f) { f[block_at(f, 2) + 9] = 254; });
  lie("a match in the last block", [](Bytes& f) { f[block_at(f, le32(f, 0) - 1) + 8] |= 0x04; });
  return out;
}

// What the plain decoder makes of a form: the message's encoding, or none for an error.
std::optional<Bytes> plain(const Bytes& form) {
  auto d = decompress(ByteView(form));
  if (!d.ok()) return std::nullopt;
  auto m = velmor_core::decode_message(d->span());
  if (!m.ok()) return std::nullopt;
  return velmor_core::encode_message(*m);
}

// One form as a kind-2 frame, then a small message frame behind it.
Bytes wire(const Bytes& form, const Bytes& next) {
  Bytes out{KIND_COMPRESSED_MESSAGE};
  be(out, form.size(), 4);
  out.insert(out.end(), form.begin(), form.end());
  out.push_back(KIND_MESSAGE);
  be(out, next.size(), 4);
  out.insert(out.end(), next.begin(), next.end());
  return out;
}

TEST(LiteralRead, EveryFormInEveryCutComesToWhatThePlainDecoderMakesOfIt) {
  AllFramesByBlocks by_blocks;
  const std::size_t block = 8 + literal_block_header_len(kChunk) + kChunk;
  // Reads of the whole, of one byte, ending at each block's end (after the kind, length and
  // count: 9 bytes), ending inside each block's header, and of assorted lengths.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {1}, {9, block}, {9 + 8 + 2, block}, {3, 7, 1, 300, 13, 1100, 2, 5000}};
  const Message next = Message::to_scheduler(velmor_core::SchedulerMessage(ts::QueryAllTaskStates{42}));
  const Bytes next_enc = velmor_core::encode_message(next);
  for (const auto& [name, form] : forms()) {
    const std::optional<Bytes> expected = plain(form);
    for (const auto& cut : cuts) {
      SCOPED_TRACE(name + ", cut " + std::to_string(cut.empty() ? 0 : cut[0]) + "," +
                   std::to_string(cut.size() > 1 ? cut[1] : 0));
      run([](const Bytes& bytes, std::vector<std::size_t> cut, const std::optional<Bytes>& expected,
             const Bytes& next_enc) -> Task<void> {
        auto conn = memory_conn(co_await executor());
        conn.stream->read_caps = std::move(cut);
        conn.from_peer->push(bytes);
        auto got = co_await conn.comm->recv();
        EXPECT_EQ(got.ok(), expected.has_value()) << (got.ok() ? std::string() : got.error().text);
        if (got.ok() && expected) {
          EXPECT_TRUE(velmor_core::encode_message(*got) == *expected);
        }
        auto after = co_await conn.comm->recv();
        CO_ASSERT(after.ok());
        EXPECT_TRUE(velmor_core::encode_message(*after) == next_enc);
      }(wire(form, next_enc), cut, expected, next_enc));
    }
  }
}

// The payload of a form read by blocks is where its literals landed: its value buffers are
// parts of one block, with the first placed 64-byte aligned (arrays are rebuilt over it).
TEST(LiteralRead, TheValueLandsInOneAlignedBlockWithoutACopy) {
  AllFramesByBlocks by_blocks;
  const Bytes enc = encoding_with_value(300'000);
  run([](Bytes bytes) -> Task<void> {
    auto conn = memory_conn(co_await executor());
    conn.stream->read_caps = {4096};
    conn.from_peer->push(bytes);
    auto got = co_await conn.comm->recv();
    CO_ASSERT(got.ok());
    const auto* d = std::get_if<ts::DataForClient>(&std::get<Message::ToScheduler>(*got).msg);
    CO_ASSERT(d != nullptr && d->value.buffers.size() == 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d->value.buffers[0].data()) % 64, 0u);
  }(wire(literal_form(enc, 128 * 1024), {})));
}

}  // namespace
}  // namespace velmor_comm::literal_read_test
