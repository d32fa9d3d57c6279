// StreamComm and the frame format over an in-memory stream: exact bytes, the receive
// rules, close, failures of the stream, and the bounds on what a frame may declare.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>


#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/settings.hpp"
#include "comm/stream_test_util.hpp"
#include "core/encoding.hpp"
#include "core/keys.hpp"

namespace velmor_comm {
namespace stream_test {

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
namespace settings = velmor_base::settings;
using namespace testing_util;
using Bytes = std::vector<std::uint8_t>;

// Log events of the calling thread, kept for inspection.
struct Captured {
  velmor_base::log::Level level;
  std::string target;
  std::string message;
};
// Accepts events of any level and target; the tests filter afterwards. An event without text is
// stored as an empty string.
class CaptureLayer final : public velmor_base::log::Layer {
 public:
  bool enabled(velmor_base::log::Level, std::string_view) const override { return true; }
  void on_event(const velmor_base::log::Event& e) override {
    events.push_back({e.level, std::string(e.target), e.message_text().value_or("")});
  }
  std::vector<Captured> events;
};
// The order of the members matters: the layer has to exist before the guard installs it, and the
// guard is destroyed first, while the layer is still alive.
struct LogCapture {
  std::shared_ptr<CaptureLayer> layer = std::make_shared<CaptureLayer>();
  velmor_base::log::ThreadPipelineGuard guard = velmor_base::log::install_thread_pipeline({layer});
};

Message client_named(std::string name) {
  return Message::to_scheduler(
      velmor_core::SchedulerMessage(velmor_core::to_scheduler::RegisterClient{TaskKey(name)}));
}

// A message whose encoding is exactly `n` bytes.
Message message_of_size(std::size_t n) {
  // The encoding of an empty name is the fixed part; the rest is filled with one-byte characters.
  // n must not be smaller than that part, or the unsigned subtraction wraps round.
  const std::size_t base = velmor_core::encoded_size(client_named(""));
  return client_named(std::string(n - base, 'a'));
}

// Builds the expected bytes independently of the writer: kind, four-byte big-endian length,
// payload. A three-byte payload of kind 2 becomes 02 00 00 00 03 and then its bytes, eight in all.
Bytes frame_of(std::uint8_t kind, const Bytes& payload) {
  Bytes out{kind};
  be(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The current executor can be asked for only inside a coroutine, so this wraps the question for
// use in expressions.
Task<rt::Executor> executor() { co_return co_await asio::this_coro::executor; }

// Fixes the wire format of single messages and the size at which compression begins: 4095 encoded
// bytes go out as kind 0, 4096 as kind 2.
TEST(StreamFrames, SingleSendBytesAndTheCompressionBoundary) {
  run([]() -> Task<void> {
    auto c = memory_conn(co_await executor());
    // Kind 0: kind byte, big-endian length, the encoding.
    const Message small = client_msg(1);
    const Bytes enc = velmor_core::encode_message(small);
    const auto written0 = BYTES_WRITTEN.load();
    CO_ASSERT((co_await c.comm->send(small)).ok());
    EXPECT_EQ(c.to_peer->take(), frame_of(0, enc));
    // Five bytes of overhead: one for the kind and four for the length. The counter covers the
    // header as well as the payload.
    EXPECT_EQ(BYTES_WRITTEN.load() - written0, 5 + enc.size());
    EXPECT_EQ(c.stream->flushes, 1);

    // One byte either side of the threshold, so a change from "at least" to "more than" would be
    // noticed.
    const Message at4095 = message_of_size(4095), at4096 = message_of_size(4096);
    CO_ASSERT((co_await c.comm->send(at4095)).ok());
    Bytes b = c.to_peer->take();
    EXPECT_EQ(b, frame_of(0, velmor_core::encode_message(at4095)));

    struct Case {
      const char* var;
      const char* value;
      CompressionCodec codec;
    };
    // The value "1" turns compression off, through either variable; "0" and "true" leave it on.
    // Even when it is off the frame keeps kind 2, and the codec inside the payload says Raw.
    const Case cases[] = {{"VELMOR_TCP_NO_COMPRESS", "0", CompressionCodec::Lz4},
                          {"VELMOR_TCP_NO_COMPRESS", "true", CompressionCodec::Lz4},
                          {"VELMOR_TCP_NO_COMPRESS", "1", CompressionCodec::Raw},
                          {"VELMOR_NO_COMPRESS", "1", CompressionCodec::Raw}};
    for (const Case& k : cases) {
      settings::set(k.var, k.value);
      const auto before = BYTES_WRITTEN.load();
      CO_ASSERT((co_await c.comm->send(at4096)).ok());
      settings::unset(k.var);
      b = c.to_peer->take();
      // Stops here if the frame is too short, since the lines below index its header and step five
      // bytes in.
      CO_ASSERT(b.size() > 5);
      EXPECT_EQ(b[0], KIND_COMPRESSED_MESSAGE) << k.var << "=" << k.value;
      const Bytes payload(b.begin() + 5, b.end());
      // Rebuilding the frame from its own payload checks the length field without predicting the
      // LZ4 output.
      EXPECT_EQ(b, frame_of(2, payload));
      EXPECT_EQ(codec_of_frame(payload), k.codec) << k.var << "=" << k.value;
      // Whichever codec was used, the reader has to get back the plain encoding.
      EXPECT_EQ(decompress(ByteView(payload)).value(), velmor_core::encode_message(at4096));
      EXPECT_EQ(BYTES_WRITTEN.load() - before, b.size());
      if (k.codec == CompressionCodec::Raw) {
        EXPECT_EQ(payload, raw(velmor_core::encode_message(at4096)));
      }
    }
  }());
}

TEST(StreamFrames, BatchIsTheConcatenationOfItsFrames) {
  run([]() -> Task<void> {
    auto c = memory_conn(co_await executor());
    std::vector<Message> msgs = client_batch(1, 3);
    // Larger than the 4096-byte threshold, so one batch mixes three plain frames with a compressed
    // one.
    msgs.push_back(message_of_size(5000));
    Bytes want;
    for (std::size_t i = 0; i < 3; ++i) {
      Bytes f = frame_of(0, velmor_core::encode_message(msgs[i]));
      want.insert(want.end(), f.begin(), f.end());
    }
    const auto before = BYTES_WRITTEN.load();
    CO_ASSERT((co_await c.comm->send_batch(msgs)).ok());
    Bytes got = c.to_peer->take();
    // All four frames leave in a single write instead of one write each.
    EXPECT_EQ(c.stream->writes, 1);
    EXPECT_EQ(BYTES_WRITTEN.load() - before, got.size());
    CO_ASSERT(got.size() > want.size() + 5);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    // The compressed bytes are not predicted; the tail is tested for its kind and for a length
    // field that matches exactly what follows.
    const Bytes tail(got.begin() + static_cast<std::ptrdiff_t>(want.size()), got.end());
    EXPECT_EQ(tail[0], KIND_COMPRESSED_MESSAGE);
    EXPECT_EQ(tail, frame_of(2, Bytes(tail.begin() + 5, tail.end())));

    // Empty: nothing written, no flush, even with a latency set.
    settings::set("VELMOR_COMM_LATENCY_MS", "10000");
    settings::reset_for_tests();
    // If an empty batch went through the delay, this line would take ten seconds.
    CO_ASSERT((co_await c.comm->send_batch({})).ok());
    settings::unset("VELMOR_COMM_LATENCY_MS");
    settings::reset_for_tests();
    EXPECT_TRUE(c.to_peer->bytes.empty());
    // Still the one flush of the batch above.
    EXPECT_EQ(c.stream->flushes, 1);

    // The batch reads back as the same messages.
    c.from_peer->push(got);
    auto back = co_await c.comm->recv_batch(10);
    CO_ASSERT(back.ok());
    EXPECT_EQ(*back, msgs);
  }());
}

// A message carrying a value of 8 MiB.
Message value_message(Bytes bytes) {
  velmor_core::SerializedValue v;
  // A few header bytes next to a separate buffer, so that small and large parts of one value
  // travel in the same frame.
  v.header = {1, 2, 3};
  v.buffers.push_back(velmor_core::SharedBytes(std::move(bytes)));
  return Message::to_scheduler(velmor_core::SchedulerMessage(
      velmor_core::SchedulerMessage::DataForClient{TaskKey("x-1"), std::move(v), TaskKey("client-1")}));
}

// Values that do not compress are written from where they lie as a raw frame of the same
// encoding, and read back in place, the large buffer aligned; values that compress still are.
TEST(StreamFrames, LargeValuesTravelFromWhereTheyLie) {
  run([]() -> Task<void> {
    auto c = memory_conn(co_await executor());
    Bytes noise(8 << 20);
    // A fixed start gives the same bytes in each run. It must not be zero, because shifting and
    // xoring zero yields zero for ever.
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : noise) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    struct Case {
      Bytes bytes;
      CompressionCodec codec;
    };
    // The noise does not shrink and stays Raw, while a run of one repeated byte compresses well
    // and is sent as LZ4.
    const Case cases[] = {{noise, CompressionCodec::Raw}, {Bytes(8 << 20, 7), CompressionCodec::Lz4}};
    for (const Case& k : cases) {
      // Small messages stand before and after the large one, so a wrong length or leftover byte in
      // the big frame would spoil its neighbour.
      std::vector<Message> msgs{client_named("a"), value_message(k.bytes), client_named("b")};
      CO_ASSERT((co_await c.comm->send_batch(msgs)).ok());
      Bytes got = c.to_peer->take();
      const Bytes first = frame_of(0, velmor_core::encode_message(msgs[0]));
      CO_ASSERT(got.size() > first.size() + 5);
      const std::size_t at = first.size();
      EXPECT_EQ(got[at], KIND_COMPRESSED_MESSAGE);
      // Reads the length by hand, highest byte first: 00 80 00 10 gives 0x00800010, or 8388624.
      // The casts widen each byte before it is shifted.
      const std::size_t n = (std::size_t{got[at + 1]} << 24) | (std::size_t{got[at + 2]} << 16) |
                            (std::size_t{got[at + 3]} << 8) | got[at + 4];
      const ByteView payload(got.data() + at + 5, n);
      EXPECT_EQ(codec_of_frame(payload), k.codec);
      EXPECT_EQ(decompress(payload).value(), velmor_core::encode_message(msgs[1]));

      c.from_peer->push(got);
      std::vector<Message> back;
      // A batch takes in what has already arrived, so the three messages may need more than one
      // call.
      while (back.size() < 3) {
        auto r = co_await c.comm->recv_batch(10);
        CO_ASSERT(r.ok());
        for (auto& m : *r) back.push_back(std::move(m));
      }
      EXPECT_EQ(back, msgs);
      if (k.codec == CompressionCodec::Raw) {
        const auto& sm = std::get<Message::ToScheduler>(back[1]).msg;
        const auto& d = std::get<velmor_core::SchedulerMessage::DataForClient>(sm);
        // Checked for the raw frame alone, where the value is used in place; decompressed data
        // lands in a buffer of its own.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d.value.buffers.at(0).data()) % 64, 0u);
      }
    }
  }());
}

// The data-transfer frame, byte for byte; missing names are filled in.
TEST(StreamFrames, DataTransferFrameBytes) {
  // The expected bytes below rely on this split, so a change in how keys are parsed fails here
  // first, with a clearer message.
  ASSERT_EQ(velmor_core::key_split("x-1"), "x");
  run([]() -> Task<void> {
    auto c = memory_conn(co_await executor());
    std::vector<velmor_core::KeyedValue> keys;
    velmor_core::SerializedValue v;
    v.header = {1, 2};
    keys.emplace_back(TaskKey("x-1"), std::move(v), 7);
    PreCompressedReceiveData pre;
    // One list for the one key, holding one buffer. The two bytes are no real compressed frame;
    // they show that the writer passes buffers on unchanged.
    pre.compressed.emplace_back(1, SharedBytes(Bytes{0xAA, 0xBB}));
    const auto before = BYTES_WRITTEN.load();
    // The three empty lists are the names that the writer has to fill in: prefixes, consumer
    // groups and source groups.
    auto t = co_await c.comm->send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("src"), 11, 13, pre);
    CO_ASSERT(t.ok());
    EXPECT_LE(t->write_start_ns, t->write_end_ns);
    // This kind has no overall length after its kind byte; a reader finds the end by walking
    // through the fields, so their order and widths are the format.
    Bytes want{1};
    be_text(want, "w");
    be_text(want, "src");
    be(want, 11, 8);
    // The writer takes this time itself, so the test uses the value it returned; it sits between
    // the caller's two numbers, 11 and 13.
    be(want, t->write_start_ns, 8);
    be(want, 13, 8);
    be(want, 1, 4);
    be_text(want, "x-1");
    // The prefix comes from the key, and both groups fall back to the unassigned marker followed
    // by that prefix.
    be_text(want, "x");
    be_text(want, "__velmor_unassigned__:x");
    be_text(want, "__velmor_unassigned__:x");
    // The header's length takes four bytes and its two bytes follow. After that come the value's
    // size 7 in eight bytes, a buffer count of 1 and the buffer's length in eight.
    be(want, 2, 4);
    want.insert(want.end(), {1, 2});
    be(want, 7, 8);
    be(want, 1, 4);
    be(want, 2, 8);
    want.insert(want.end(), {0xAA, 0xBB});
    EXPECT_EQ(c.to_peer->take(), want);
    EXPECT_EQ(BYTES_WRITTEN.load() - before, want.size());

    // A key count that disagrees with the buffer lists writes nothing.
    keys.resize(3);
    // Three keys against two buffer lists. The mismatch has to be found before the first byte is
    // written, since half a frame would leave the peer unable to find the next one.
    pre.compressed.resize(2);
    auto bad = co_await c.comm->send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("src"), 0, 0, pre);
    EXPECT_EQ(bad.error(), CommError::serialization("precompressed key count mismatch: keys=3 compressed=2"));
    EXPECT_TRUE(c.to_peer->bytes.empty());
  }());
}

TEST(StreamFrames, ReadingHandAssembledFrames) {
  run([]() -> Task<void> {
    auto c = memory_conn(co_await executor());
    // A kind-0 payload with bytes after the message.
    Bytes payload = velmor_core::encode_message(client_msg(5));
    // The frame's length covers these three bytes too, so the reader skips them along with the
    // message, and what follows still starts at a frame boundary.
    payload.insert(payload.end(), {9, 9, 9});
    c.from_peer->push(frame_of(0, payload));
    auto m = co_await c.comm->recv();
    CO_ASSERT(m.ok());
    EXPECT_EQ(client_of(*m), "c5");

    // Kind 1 with given names, a raw buffer and an LZ4 buffer, then one with no keys.
    const Bytes data(300, 7);
    // Assembled by hand so that reader and writer cannot share a mistake. The order is
    // destination, source, send start, write start, epoch, key count, and then the fields of each
    // key.
    Bytes f{1};
    be_text(f, "to");
    be_text(f, "from");
    be(f, 1, 8);
    be(f, 2, 8);
    be(f, 3, 8);
    be(f, 1, 4);
    for (auto s : {"k", "p", "g", "s"}) be_text(f, s);
    be(f, 1, 4);
    f.push_back(42);
    // A negative size travels as its eight-byte two's complement and has to come back as -5, not
    // as a huge positive number.
    be(f, static_cast<std::uint64_t>(-5), 8);
    be(f, 2, 4);
    // The codec is marked in each buffer's own bytes, so one value may mix raw and compressed
    // buffers.
    for (const SharedBytes& frame : {raw(data), compress_parallel(data)}) {
      be(f, frame.size(), 8);
      f.insert(f.end(), frame.begin(), frame.end());
    }
    Bytes empty{1};
    be_text(empty, "to");
    be_text(empty, "from");
    // One call writes the three eight-byte numbers as 24 zero bytes; the zero key count then ends
    // the frame.
    be(empty, 0, 24);
    be(empty, 0, 4);
    c.from_peer->push(f);
    c.from_peer->push(empty);
    const auto gauge = INBOUND_IN_FLIGHT_BYTES.load();
    auto got = co_await c.comm->recv_batch(10);
    CO_ASSERT(got.ok() && got->size() == 2u);
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge);  // a negative size counts nothing
    const auto& tw = std::get<Message::ToWorker>((*got)[0]);
    EXPECT_EQ(tw.worker, "to");
    const auto& rd = std::get<velmor_core::to_worker::ReceiveData>(tw.msg);
    EXPECT_EQ(rd.from_worker, "from");
    EXPECT_EQ(rd.send_start_ns, 1u);
    EXPECT_EQ(rd.write_start_ns, 2u);
    EXPECT_EQ(rd.metrics_epoch, 3u);
    CO_ASSERT(rd.keys.size() == 1u);
    EXPECT_EQ(std::get<2>(rd.keys[0]), -5);
    EXPECT_EQ(std::get<1>(rd.keys[0]).header, Bytes{42});
    // Both buffers decode to the same 300 bytes, although one was stored raw and the other
    // compressed.
    EXPECT_EQ(std::get<1>(rd.keys[0]).buffers, (std::vector<SharedBytes>{data, data}));
    EXPECT_EQ(rd.consumer_prefixes, std::vector<TaskKey>{TaskKey("p")});
    EXPECT_EQ(rd.consumer_groups, std::vector<TaskKey>{TaskKey("g")});
    EXPECT_EQ(rd.source_groups, std::vector<TaskKey>{TaskKey("s")});
    EXPECT_TRUE(std::get<velmor_core::to_worker::ReceiveData>(std::get<Message::ToWorker>((*got)[1]).msg).keys.empty());

    // Kinds 0, 1 and 2 are in use, so 3 is the first unknown value and 255 the largest a byte can
    // hold. A new connection is used for each, as the error ends the usable stream.
    for (std::uint8_t kind : {3, 255}) {
      auto c2 = memory_conn(co_await executor());
      c2.from_peer->push(Bytes{kind, 0, 0, 0, 0});
      EXPECT_EQ((co_await c2.comm->recv()).error(),
                CommError::serialization("unknown message type: " + std::to_string(kind)));
    }
  }());
}

// A frame with a bad text or an undecodable buffer fails and leaves the gauge as it was.
TEST(StreamFrames, BadTransferFramesGiveTheGaugeBack) {
  run([]() -> Task<void> {
    // Builds a frame of two keys. The first is always named "ok", so a bad text in the second is
    // met after a valid key has been read, when the gauge may already have risen.
    auto frame = [](std::string_view key, const Bytes& buffer) {
      Bytes f{1};
      be_text(f, "to");
      be_text(f, "from");
      be(f, 0, 24);
      be(f, 2, 4);
      for (int k = 0; k < 2; ++k) {
        for (std::string_view s : {k == 0 ? std::string_view("ok") : key, std::string_view("p"),
                                   std::string_view("g"), std::string_view("s")})
          be_text(f, s);
        be(f, 0, 4);
        // The declared size, which is what the gauge adds up, independent of the ten bytes in the
        // buffer.
        be(f, 1000, 8);
        be(f, 1, 4);
        be(f, buffer.size(), 8);
        f.insert(f.end(), buffer.begin(), buffer.end());
      }
      return f;
    };
    const Bytes good = raw(Bytes(10, 1)).to_bytes();
    Bytes corrupt = good;
    // Flipping one bit leaves the length intact, so the checksum is what notices the damage.
    corrupt.back() ^= 1;
    struct Case {
      Bytes frame;
      CommError want;
    };
    // C3 opens a two-byte sequence but 28 cannot continue it, so one byte is invalid at index 0.
    // E2 82 is the start of a three-byte sequence cut short after "k", hence incomplete from index
    // 1.
    const Case cases[] = {
        {frame("\xC3\x28", good), CommError::serialization("invalid utf-8 sequence of 1 bytes from index 0")},
        {frame("k\xE2\x82", good), CommError::serialization("incomplete utf-8 byte sequence from index 1")},
        {frame("k", corrupt),
         CommError::serialization("LZ4 decompress: invalid compressed data: raw checksum mismatch")},
    };
    for (const Case& k : cases) {
      // Runs each case through the single and the batch receive, since both have to undo the count
      // on failure.
      for (int path = 0; path < 2; ++path) {
        auto c = memory_conn(co_await executor());
        c.from_peer->push(k.frame);
        const auto gauge = INBOUND_IN_FLIGHT_BYTES.load();
        if (path == 0)
          EXPECT_EQ((co_await c.comm->recv()).error(), k.want);
        else
          EXPECT_EQ((co_await c.comm->recv_batch(5)).error(), k.want);
        EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge);
      }
    }
    // A good frame read whole stays counted until the receiver gives it back.
    auto c = memory_conn(co_await executor());
    c.from_peer->push(frame("k", good));
    const auto gauge = INBOUND_IN_FLIGHT_BYTES.load();
    CO_ASSERT((co_await c.comm->recv_batch(1)).ok());
    // Two keys of 1000 each. Success leaves them counted, unlike the failures above.
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge + 2000);
    // The test stands in for the receiver here; without this call the gauge would stay 2000 too
    // high for later tests.
    inbound_give_back(2000);
  }());
}

TEST(StreamFrames, WriterRefusesLengthsBeyondTheirField) {
  // The largest value that four bytes can hold is accepted and one more is refused. Calling the
  // check directly avoids building a payload of 4 GiB.
  EXPECT_TRUE(check_u32_field(0xFFFFFFFFull, "message payload").ok());
  EXPECT_EQ(check_u32_field(0x100000000ull, "message payload").error(),
            CommError::serialization("message payload of 4294967296 does not fit its 32-bit length field"));
}

TEST(StreamComm, CloseAndPeerEnd) {
  run([]() -> Task<void> {
    auto ex = co_await executor();
    // The peer ends after a whole frame: that message, then early eof; not closed.
    auto c = memory_conn(ex);
    c.from_peer->push(frame_of(0, velmor_core::encode_message(client_msg(1))));
    c.from_peer->end();
    CO_ASSERT((co_await c.comm->recv()).ok());
    EXPECT_EQ((co_await c.comm->recv()).error(), CommError::io("early eof"));
    // The end of the peer's stream is an error of the receive and does not mark this side as
    // closed.
    EXPECT_FALSE(c.comm->is_closed());

    // A waiting receive ends with ChannelClosed when another task closes.
    auto d = memory_conn(ex);
    // Gives up the test's own share of the stream; otherwise it would stay alive after the close
    // and the last check could not succeed.
    d.stream.reset();
    StreamComm* comm = d.comm.get();
    // The pointer is passed as a parameter because the lambda is a temporary that dies at the end
    // of this statement, while the detached task goes on. The object behind it lives in d, which
    // outlasts the wait below.
    rt::spawn_detached(ex, [](StreamComm* comm) -> Task<void> {
      co_await rt::sleep_for(std::chrono::milliseconds(5));
      comm->close();
      // A second close has to be harmless.
      comm->close();
    }(comm));
    EXPECT_EQ((co_await comm->recv()).error(), CommError::channel_closed());
    EXPECT_TRUE(comm->is_closed());
    // After the close, sends and receives of each form fail at once with the same error instead of
    // touching the stream.
    EXPECT_EQ((co_await comm->send(client_msg(1))).error(), CommError::channel_closed());
    EXPECT_EQ((co_await comm->send_batch(client_batch(1, 1))).error(), CommError::channel_closed());
    EXPECT_EQ((co_await comm->recv_batch(1)).error(), CommError::channel_closed());
    EXPECT_EQ((co_await comm->recv_raw()).error(), CommError::channel_closed());
    // The stream is released by tasks that still have to run, so the loop gets a few turns before
    // the check.
    for (int i = 0; i < 10; ++i) co_await rt::yield_now();
    EXPECT_TRUE(d.to_peer->writer_gone);  // the stream was dropped by the close
  }());
}

TEST(StreamComm, RecvBatchTakesOnlyFramesAlreadyArriving) {
  run([]() -> Task<void> {
    auto ex = co_await executor();
    Bytes three;
    for (int i = 0; i < 3; ++i) {
      Bytes f = frame_of(0, velmor_core::encode_message(client_msg(i)));
      three.insert(three.end(), f.begin(), f.end());
    }
    const Bytes next = frame_of(0, velmor_core::encode_message(client_msg(9)));
    auto c = memory_conn(ex);
    c.from_peer->push(three);
    // Ten are allowed but three are there: the call returns with those and does not wait for more.
    auto r = co_await c.comm->recv_batch(10);
    CO_ASSERT(r.ok());
    EXPECT_EQ(r->size(), 3u);
    c.from_peer->push(three);
    r = co_await c.comm->recv_batch(0);  // max 0 still yields one
    CO_ASSERT(r.ok());
    EXPECT_EQ(r->size(), 1u);
    // The two frames left over from the call above; nothing new was pushed, so they must have been
    // kept in order.
    r = co_await c.comm->recv_batch(2);
    CO_ASSERT(r.ok());
    EXPECT_EQ(r->size(), 2u);

    // A frame that has only begun to arrive is left for the next call, however much of it is
    // buffered; one that is whole joins the batch.
    for (std::size_t buffered : {std::size_t{3}, std::size_t{4}, next.size() - 1, next.size()}) {
      // Three and four bytes are less than the five-byte header, size minus one is a complete
      // header with an unfinished body, and the full size is a whole frame.
      auto d = memory_conn(ex);
      Bytes first = frame_of(0, velmor_core::encode_message(client_msg(1)));
      first.insert(first.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(buffered));
      d.from_peer->push(first);
      auto r1 = co_await d.comm->recv_batch(10);
      CO_ASSERT(r1.ok());
      EXPECT_EQ(r1->size(), buffered == next.size() ? 2u : 1u) << buffered;
      // The whole frame has already been returned, so a second receive would wait for data that
      // never comes.
      if (buffered == next.size()) continue;
      // Supplying just the missing bytes shows that the early part stayed buffered and was not
      // consumed or dropped.
      d.from_peer->push(Bytes(next.begin() + static_cast<std::ptrdiff_t>(buffered), next.end()));
      auto r2 = co_await d.comm->recv_batch(10);
      CO_ASSERT(r2.ok());
      EXPECT_EQ(r2->size(), 1u);
    }

    // An undecodable second frame: the error, not the first message.
    auto e = memory_conn(ex);
    Bytes mixed = frame_of(0, velmor_core::encode_message(client_msg(1)));
    // Kind 7 is unknown. The good frame before it is sacrificed: the caller gets the error and no
    // partial batch.
    mixed.insert(mixed.end(), {7, 0, 0, 0, 0});
    e.from_peer->push(mixed);
    EXPECT_EQ((co_await e.comm->recv_batch(10)).error(), CommError::serialization("unknown message type: 7"));
  }());
}

TEST(StreamComm, WriteAndFlushFailuresNameTheirField) {
  LogCapture logs;
  run([](LogCapture& logs) -> Task<void> {
    auto ex = co_await executor();
    const IoError enobufs{ENOBUFS, "No buffer space available"};
    // The script steers the fake stream's writes, and warns is the number of log lines expected on
    // the transfers target.
    struct Case {
      std::vector<WriteStep> script;
      bool flush_fails;
      std::string want;
      std::size_t warns;
    };
    // The frame is one kind byte, four length bytes and the body, so failing after 0, 1 or 5
    // accepted bytes lands in the type, the length or the body. Running out of buffer space is
    // warned about; a broken pipe and a write of zero bytes are not.
    const std::vector<Case> cases = {
        {{WriteStep{SIZE_MAX, enobufs}}, false, "writing message type: No buffer space available", 1},
        {{WriteStep{1}, WriteStep{SIZE_MAX, enobufs}}, false, "writing message length: No buffer space available", 1},
        {{WriteStep{5}, WriteStep{SIZE_MAX, enobufs}}, false, "writing message body: No buffer space available", 1},
        {{WriteStep{5}, WriteStep{SIZE_MAX, IoError{EPIPE, "Broken pipe"}}}, false,
         "writing message body: Broken pipe", 0},
        {{WriteStep{0}}, false, "writing message type: write zero", 0},
        {{}, true, "flushing message: No buffer space available", 1},
    };
    for (const Case& k : cases) {
      // The layer is shared by the cases, so events of the previous one must not be counted again.
      logs.layer->events.clear();
      auto c = memory_conn(ex);
      c.stream->script.assign(k.script.begin(), k.script.end());
      if (k.flush_fails) c.stream->flush_failure = enobufs;
      EXPECT_EQ((co_await c.comm->send(client_msg(1))).error(), CommError::io(k.want));
      std::size_t warns = 0;
      for (const auto& ev : logs.layer->events) {
        if (ev.level != velmor_base::log::Level::Warn || ev.target != "transfers") continue;
        ++warns;
        // Cuts the field's name out of the expected error: "writing " has 8 characters and the
        // colon stands at 20, so 12 characters from position 8 give "message type".
        EXPECT_EQ(ev.message, k.flush_fails ? "ENOBUFS while flushing message; tearing the connection down"
                                            : "ENOBUFS while writing " + k.want.substr(8, k.want.find(':') - 8) +
                                                  "; tearing the connection down (the transfer is re-issued, "
                                                  "never resumed mid-stream)");
      }
      EXPECT_EQ(warns, k.warns) << k.want;
    }
    // Partial writes of a gathered frame still deliver every byte in order.
    auto c = memory_conn(ex);
    // Three bytes at a time end the first write inside the five-byte header and let the second
    // straddle header and body, so the writer has to resume within and across its pieces.
    for (int i = 0; i < 10; ++i) c.stream->script.push_back(WriteStep{3});
    const Message m = client_msg(12345);
    CO_ASSERT((co_await c.comm->send(m)).ok());
    EXPECT_EQ(c.to_peer->take(), frame_of(0, velmor_core::encode_message(m)));
  }(logs));
}

TEST(StreamComm, NoBufferSpaceByNumberOrText) {
  struct Case {
    IoError e;
    bool want;
  };
  // Either the error number or the text is enough. The text is matched without regard to case and
  // anywhere in the string, which covers errors that arrive with the number 0.
  const Case cases[] = {{{105, "x"}, true},
                        {{55, "x"}, false},  // not ENOBUFS on Linux
                        {{0, "No Buffer Space Available"}, true},
                        {{0, "ws: ENOBUFS"}, true},
                        {{EPIPE, "Broken pipe"}, false}};
  for (const Case& k : cases) EXPECT_EQ(is_no_buffer_space(k.e), k.want) << k.e.code << " " << k.e.text;
}

TEST(StreamComm, LatencyDelaysEachSendInsideTheWriteLock) {
  settings::set("VELMOR_COMM_LATENCY_MS", "50");
  settings::reset_for_tests();
  run([]() -> Task<void> {
    auto p = memory_pair(co_await executor());
    auto t0 = std::chrono::steady_clock::now();
    CO_ASSERT((co_await p.a->send(client_msg(1))).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    // The clock restarts so that the batch has to show a delay of its own. Both checks are lower
    // bounds and leave slow machines room.
    t0 = std::chrono::steady_clock::now();
    CO_ASSERT((co_await p.a->send_batch(client_batch(1, 3))).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    auto got = co_await p.b->recv_batch(10);
    CO_ASSERT(got.ok());
    // One single message and a batch of three, all received from the other end of the pair.
    EXPECT_EQ(got->size(), 4u);
  }());
  // Later tests would otherwise pay the 50 ms on their own sends.
  settings::unset("VELMOR_COMM_LATENCY_MS");
  settings::reset_for_tests();
}

}  // namespace stream_test
}  // namespace velmor_comm
