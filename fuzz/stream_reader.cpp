// The stream reader over bytes from peers: frames of every kind (0, 1, 2 and unknown) read
// through the batch, single and raw receive paths of a stream connection over an in-memory
// byte stream, fed in pieces of the input's choosing, by an accepted peer held to a small
// pre-registration limit or by a registered one. Every receive ends in a message or an
// error with a text; the in-flight gauge comes back to where it started once the received
// transfers are given back; no block of received bytes outlives the connection; and an
// accepted peer's first frame, when it is a compressed message declaring more than the limit
// decoded, is refused as over the limit.
//
// Input: one control byte (bits 0-1 the receive path, bit 2 accepted or registered, bits
// 3-6 the piece size, bit 7 whether compressed messages of any length that may be the LZ4 form
// made of literals only are read block by block), then the stream's bytes.
#include <cstring>

#include "base/runtime/loop.hpp"
#include "base/settings.hpp"
#include "comm/compression.hpp"
#include "comm/stream_test_util.hpp"
#include "core/encoding.hpp"
#include "core/message_samples.hpp"
#include "fuzz_util.hpp"

using namespace velmor_comm;
using velmor_fuzz::Bytes;
namespace rt = velmor_base::rt;

namespace {

constexpr std::uint64_t kLimit = 65536;
// The length above which a registered peer's frames are read block by block, in production.
const std::uint64_t kLiteralReadMin = [] {
  const std::uint64_t v = set_literal_read_min_for_tests(0);
  set_literal_read_min_for_tests(v);
  return v;
}();

// The positive nbytes of a decoded transfer, which its receiver gives back.
std::int64_t transfer_bytes(const Message& m) {
  const auto* tw = std::get_if<Message::ToWorker>(&m);
  const auto* rd = tw ? std::get_if<velmor_core::to_worker::ReceiveData>(&tw->msg) : nullptr;
  if (!rd) return 0;
  std::int64_t sum = 0;
  for (const auto& k : rd->keys)
    if (std::get<2>(k) > 0) sum += std::get<2>(k);
  return sum;
}

void check_error(const CommError& e) {
  VELMOR_FUZZ_CHECK(e.kind == CommError::Kind::ChannelClosed || !e.text.empty());
}

// Receives until the stream ends. The raw path gives back the bytes of every transfer it
// decompresses, so the gauge must come back to where it started. The other paths cannot
// tell a data-transfer frame (counted) from a ReceiveData inside a message frame (not
// counted): the gauge may then have grown by at most the bytes of what they returned.
struct Received {
  std::int64_t returned_transfer_bytes = 0;
  bool first_over_limit = false;  // the first receive failed as a frame over the limit
};

Task<void> receive_all(testing_util::MemoryConn& c, int path, Received& got) {
  auto failed = [&](const CommError& e, int round) {
    if (round == 0) got.first_over_limit = is_frame_limit_refusal(e);
    check_error(e);
  };
  for (int round = 0; round < 64; ++round) {
    if (path == 0) {
      auto r = co_await c.comm->recv_batch(8);
      if (!r.ok()) co_return failed(r.error(), round);
      VELMOR_FUZZ_CHECK(!r->empty());
      for (const Message& m : *r) got.returned_transfer_bytes += transfer_bytes(m);
    } else if (path == 1) {
      auto r = co_await c.comm->recv();
      if (!r.ok()) co_return failed(r.error(), round);
      got.returned_transfer_bytes += transfer_bytes(*r);
    } else {
      auto r = co_await c.comm->recv_raw();
      if (!r.ok()) co_return failed(r.error(), round);
      if (r->is_decoded()) continue;
      auto d = decompress(std::move(std::get<CompressedReceiveData>(r->v)));
      if (d.ok()) {
        inbound_give_back(transfer_bytes(*d));
      } else {
        VELMOR_FUZZ_CHECK(d.error().message.rfind("LZ4 decompress: ", 0) == 0);
        inbound_give_back(static_cast<std::int64_t>(d.error().nbytes));
      }
    }
  }
}

// Hands the stream's bytes over a piece at a time, letting the reader run between pieces.
Task<void> feed(std::shared_ptr<testing_util::Pipe> pipe, Bytes bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    pipe->push(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece))));
    co_await rt::yield_now();
  }
  pipe->end();
}

// Whether the stream begins with a whole compressed-message frame that declares more than the
// limit once decoded.
bool starts_with_over_limit_compressed(const std::uint8_t* p, std::size_t n) {
  if (n < 5 || p[0] != KIND_COMPRESSED_MESSAGE) return false;
  const std::uint64_t len = (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) | (std::uint64_t{p[3]} << 8) | p[4];
  if (len > kLimit || n - 5 < len) return false;
  auto d = decompress(ByteView(p + 5, static_cast<std::size_t>(len)), kLimit);
  return !d.ok() && d.error().kind == DecompressError::Kind::TooLarge;
}

Task<void> run_one(const std::uint8_t* data, std::size_t size, Received& got) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::uint8_t control = data[0];
  const int path = control & 3;
  const bool accepted = (control & 4) != 0;
  const std::size_t piece = 1 + static_cast<std::size_t>((control >> 3) & 15) * 97;
  const std::uint64_t before = set_literal_read_min_for_tests((control & 0x80) != 0 ? 0 : kLiteralReadMin);
  auto c = testing_util::memory_conn(ex, accepted ? PeerSide::Accepted : PeerSide::Dialed);
  rt::spawn_detached(ex, feed(c.from_peer, Bytes(data + 1, data + size), piece));
  co_await receive_all(c, path == 3 ? 0 : path, got);
  if (accepted && starts_with_over_limit_compressed(data + 1, size - 1)) VELMOR_FUZZ_CHECK(got.first_over_limit);
  c.comm->close();
  // Lets the feeder and the close finish before the loop goes.
  for (int i = 0; i < 4 + static_cast<int>(size / piece); ++i) co_await rt::yield_now();
  set_literal_read_min_for_tests(before);
}

std::vector<Bytes> seeds() {
  // Frames as the project's own writer puts them on a stream: every sample message sent
  // singly (a ReceiveData to a worker travels as a data-transfer frame) and as one batch.
  auto loop = rt::make_loop();
  std::vector<Bytes> out;
  rt::block_on(*loop, [](std::vector<Bytes>& out) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto c = testing_util::memory_conn(ex);
    const auto samples = velmor_test::all_samples();
    for (std::uint8_t control : {0, 1, 2, 4, 9}) {
      for (const Message& m : samples) {
        (void)co_await c.comm->send(m);
        Bytes seed{control};
        const Bytes frame = c.to_peer->take();
        seed.insert(seed.end(), frame.begin(), frame.end());
        out.push_back(std::move(seed));
      }
    }
    // Compressed frames that decode to far more than the limit from few bytes.
    const Bytes zeros(1u << 20, 0);
    for (const SharedBytes& z : {compress_zstd(zeros, 1u << 20, 3), compress_parallel(zeros, 128u << 10)}) {
      for (std::uint8_t control : {4, 5, 6, 0x81}) {
        Bytes seed{control, KIND_COMPRESSED_MESSAGE};
        testing_util::be(seed, z.size(), 4);
        seed.insert(seed.end(), z.begin(), z.end());
        out.push_back(std::move(seed));
      }
    }
    // Every sample as the LZ4 form made of literals only, in blocks of 16 bytes, read block by block.
    for (const Message& m : samples) {
      const Bytes enc = velmor_core::encode_message(m);
      const Bytes form = literal_frame(SharedBytes::copy_of(ByteView(enc)), 16).joined().to_bytes();
      // As written, and with a match in its second block (its token at 4 + 26 + 8): read by
      // blocks up to there, then put back together and decoded as any other form.
      Bytes lying = form;
      if (lying.size() > 40) lying[38] |= 0x04;
      for (const Bytes* f : {&form, static_cast<const Bytes*>(&lying)}) {
        for (std::uint8_t control : {0x81, 0x89}) {
          Bytes seed{control, KIND_COMPRESSED_MESSAGE};
          testing_util::be(seed, f->size(), 4);
          seed.insert(seed.end(), f->begin(), f->end());
          out.push_back(std::move(seed));
        }
      }
    }
    std::vector<Message> batch(samples.begin(), samples.end());
    (void)co_await c.comm->send_batch(std::move(batch));
    Bytes seed{0};
    const Bytes frames = c.to_peer->take();
    seed.insert(seed.end(), frames.begin(), frames.end());
    out.push_back(std::move(seed));
  }(out));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  velmor_base::settings::set("VELMOR_PREREGISTRATION_FRAME_LIMIT", std::to_string(kLimit));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::int64_t gauge = INBOUND_IN_FLIGHT_BYTES.load();
  const std::uint64_t blocks = ByteBlock::live_bytes();
  Received got;
  auto loop = rt::make_loop();
  rt::block_on(*loop, run_one(data, size, got));
  loop.reset();
  const std::int64_t grown = INBOUND_IN_FLIGHT_BYTES.load() - gauge;
  VELMOR_FUZZ_CHECK(grown >= 0 && grown <= got.returned_transfer_bytes);
  if ((data[0] & 3) == 2) VELMOR_FUZZ_CHECK(grown == 0);
  INBOUND_IN_FLIGHT_BYTES.store(gauge);
  VELMOR_FUZZ_CHECK(ByteBlock::live_bytes() == blocks);
  return 0;
}
