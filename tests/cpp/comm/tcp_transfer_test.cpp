// Data transfers: precompressed sends, raw receives, decompression and the in-flight gauge.
#include <cstring>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/loop.hpp"
#include "base/runtime/race.hpp"
#include "base/settings.hpp"
#include "comm/stream_test_util.hpp"
#include "comm/tcp.hpp"
#include "core/keys.hpp"
#include "core/spans.hpp"

namespace velmor_comm {
namespace tcp_transfer_test {

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
namespace settings = velmor_base::settings;
namespace tw = velmor_core::to_worker;
using namespace testing_util;
using Bytes = std::vector<std::uint8_t>;
using velmor_core::KeyedValue;
using velmor_core::SerializedValue;

// Static storage keeps these 8 bytes valid for as long as any zero-copy buffer points at them.
const std::uint8_t kBorrowed[] = {5, 6, 7, 8, 9, 10, 11, 12};

// Values of every shape: owned buffers (one compressible, one empty), borrowed
// zero-copy buffers only, and no buffers at all.
std::vector<KeyedValue> sample_keys() {
  // The last argument of each entry is its declared size, and the gauge checks add these up: 20003
  // is 3 header bytes plus 20000, 9 is 1 plus 8, and the bare value declares 0 despite its 2
  // header bytes. Changing a sample means changing the sums in the tests too.
  std::vector<KeyedValue> keys;
  SerializedValue owned;
  owned.header = {1, 2, 3};
  owned.buffers.push_back(Bytes(20000, 'a'));
  owned.buffers.push_back(Bytes{});
  owned.buffer_itemsizes = {4};
  keys.emplace_back(TaskKey("own-1"), std::move(owned), 20003);
  SerializedValue borrowed;
  borrowed.header = {4};
  velmor_core::ZeroCopyBuffer z;
  // The buffer refers to the array without copying it, so the sender reads straight from
  // kBorrowed.
  z.data = kBorrowed;
  z.len = sizeof kBorrowed;
  borrowed.zero_copy_buffers.push_back(std::move(z));
  keys.emplace_back(TaskKey("zc-2"), std::move(borrowed), 9);
  SerializedValue bare;
  bare.header = {7, 7};
  keys.emplace_back(TaskKey("bare-3"), std::move(bare), 0);
  return keys;
}

// What each value arrives as: its header and its bytes, borrowed ones materialised.
std::vector<SharedBytes> expected_buffers(const SerializedValue& v) {
  // Owned buffers win and borrowed ones are then ignored, which is enough here because no sample
  // value has both kinds.
  if (!v.buffers.empty()) return v.buffers;
  std::vector<SharedBytes> out;
  for (const auto& z : v.zero_copy_buffers) out.push_back(SharedBytes::copy_of(z.span()));
  return out;
}

// Compares a received transfer with the values sent, by position. The ASSERTs guard the indexing
// below them, but they leave only this function: the calling test carries on after a mismatch in
// size.
void expect_values(const tw::ReceiveData& rd, const std::vector<KeyedValue>& sent) {
  ASSERT_EQ(rd.keys.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(std::get<0>(rd.keys[i]), std::get<0>(sent[i]));
    EXPECT_EQ(std::get<1>(rd.keys[i]).header, std::get<1>(sent[i]).header);
    EXPECT_EQ(std::get<1>(rd.keys[i]).buffers, expected_buffers(std::get<1>(sent[i]))) << i;
    EXPECT_EQ(std::get<2>(rd.keys[i]), std::get<2>(sent[i]));
  }
  // There must be one prefix per key even where the sender gave fewer. One caller passes no
  // prefixes at all and still expects "own", taken from the key "own-1"; group 1 is the "grp" both
  // callers supply; no caller supplies source groups, so the third falls back to the name for
  // "bare", from "bare-3".
  ASSERT_EQ(rd.consumer_prefixes.size(), sent.size());
  EXPECT_EQ(rd.consumer_prefixes[0], "own");
  EXPECT_EQ(rd.consumer_groups[1], "grp");
  EXPECT_EQ(rd.source_groups[2], velmor_core::unassigned_group_name("bare"));
}

// Hands a test body the executor it is itself running on, so that the in-memory streams it builds
// put their timers on the same loop.
Task<rt::Executor> executor() { co_return co_await asio::this_coro::executor; }

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Comm> a;
  std::unique_ptr<Comm> b;
};
// Here a is the dialing end and b the accepted one. Only b needs to be marked as registered, and
// this has to happen before the first transfer.
Task<Pair> tcp_pair() {
  TcpTransport t;
  Pair p;
  p.listener = (co_await t.listen("127.0.0.1:0")).value();
  p.a = (co_await t.connect(std::string(p.listener->address()))).value();
  p.b = (co_await (co_await p.listener->accept()).value()).value();
  peer_registered(*p.b);  // transfers pass only once the accepted peer has registered
  co_return p;
}

TEST(Transfers, PrecompressedSendRawReceiveAndDecompressOverTcp) {
  run([]() -> Task<void> {
    Pair p = co_await tcp_pair();
    const auto keys = sample_keys();
    const std::vector<TaskKey> groups{TaskKey("g0"), TaskKey("grp")};
    // A single empty estimate is given for three keys, yet the result must hold three, so a short
    // list is accepted and filled up.
    std::vector<std::optional<CompressionEstimates>> est{std::nullopt};
    auto pre = precompress_receive_data(keys, est, 0.0);
    CO_ASSERT(pre.compressed.size() == 3u);
    // The empty buffer keeps its place, so compressed buffers still match the value's own by
    // index.
    EXPECT_EQ(pre.compressed[0].size(), 2u);
    EXPECT_EQ(pre.compressed[1].size(), 1u);  // the zero-copy buffer
    EXPECT_TRUE(pre.compressed[2].empty());
    EXPECT_EQ(pre.logical_sizes[2], 2u);
    EXPECT_EQ(pre.wire_sizes[2], 2u);
    EXPECT_EQ(pre.codecs[2], velmor_core::CodecBuckets{});
    // This total counts real bytes, header included: 20003 for the first key, 9 for the second and
    // 2 for the third, 20014 in all. The gauge goes by declared sizes and so reaches only 20012.
    EXPECT_EQ(pre.total_bytes, 3u + 20000 + 1 + 8 + 2);
    CO_ASSERT(pre.estimates.size() == 3u);

    // The gauge is shared by the whole process, so each check compares against a starting value
    // and not against zero.
    const auto gauge = INBOUND_IN_FLIGHT_BYTES.load();
    auto t = co_await p.a->send_precompressed(TaskKey("dest"), keys, {}, groups, {}, TaskKey("src"), 77, 5, pre);
    CO_ASSERT(t.ok());
    auto raw_msg = co_await p.b->recv_raw();
    CO_ASSERT(raw_msg.ok() && !raw_msg->is_decoded());
    // A reference into raw_msg, which must stay alive until the record is moved into decompress;
    // the fields are therefore checked first.
    auto& rec = std::get<CompressedReceiveData>(raw_msg->v);
    EXPECT_EQ(rec.target, "dest");
    // The sender's own start stamp travels with the record, so both sides report the same number.
    EXPECT_EQ(rec.write_start_ns, t->write_start_ns);
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge + 20003 + 9);
    auto m = decompress(std::move(rec));
    CO_ASSERT(m.ok());
    const auto& rd = std::get<tw::ReceiveData>(std::get<Message::ToWorker>(*m).msg);
    expect_values(rd, keys);
    EXPECT_EQ(rd.send_start_ns, 77u);
    EXPECT_EQ(rd.metrics_epoch, 5u);
    // The bytes passed to the receiver with the message; it gives them back.
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge + 20003 + 9);
    inbound_give_back(20003 + 9);

    // An ordinary message through recv_raw arrives decoded.
    CO_ASSERT((co_await p.a->send(client_msg(3))).ok());
    auto plain = co_await p.b->recv_raw();
    CO_ASSERT(plain.ok() && plain->is_decoded());
    EXPECT_EQ(client_of(*std::get<0>(plain->v)), "c3");
  }());
}

TEST(Transfers, SendOfReceiveDataCarriesEveryValueAndRecvDecompresses) {
  run([]() -> Task<void> {
    Pair p = co_await tcp_pair();
    tw::ReceiveData rd;
    rd.keys = sample_keys();
    rd.consumer_prefixes = {TaskKey("own")};
    rd.consumer_groups = {TaskKey("g0"), TaskKey("grp")};
    rd.from_worker = TaskKey("src");
    rd.send_start_ns = 3;
    // Copied for the comparison below. Each send wraps a fresh copy of rd, which is why the same
    // transfer can be sent again and again in this test.
    const auto keys = rd.keys;
    const auto gauge = INBOUND_IN_FLIGHT_BYTES.load();
    CO_ASSERT((co_await p.a->send(Message::to_worker(TaskKey("dest"), velmor_core::WorkerMessage(rd)))).ok());
    auto m = co_await p.b->recv();
    CO_ASSERT(m.ok());
    expect_values(std::get<tw::ReceiveData>(std::get<Message::ToWorker>(*m).msg), keys);
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge + 20003 + 9);
    inbound_give_back(20003 + 9);

    // A blocking job that fails: the send reports it; the receive reports it and gives
    // the frame's bytes back.
    fail_next_transfer_job_for_tests();
    // The injected failure is used up by one job: the same send right after it must succeed, over
    // the same connection.
    EXPECT_EQ((co_await p.a->send(Message::to_worker(TaskKey("dest"), velmor_core::WorkerMessage(rd)))).error(),
              CommError::io("failed blocking compression task: injected failure"));
    CO_ASSERT((co_await p.a->send(Message::to_worker(TaskKey("dest"), velmor_core::WorkerMessage(rd)))).ok());
    // Armed only after the send has completed, since otherwise the sender's compression job would
    // take the failure meant for the receiver.
    fail_next_transfer_job_for_tests();
    EXPECT_EQ((co_await p.b->recv()).error(), CommError::io("failed blocking decompression task: injected failure"));
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge);

    // A record dropped undecoded gives its bytes back.
    CO_ASSERT((co_await p.a->send(Message::to_worker(TaskKey("dest"), velmor_core::WorkerMessage(rd)))).ok());
    {
      // raw_msg owns the undecoded record, so the end of this block is what drops it and lowers
      // the gauge again.
      auto raw_msg = co_await p.b->recv_raw();
      CO_ASSERT(raw_msg.ok());
      EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge + 20003 + 9);
    }
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge);
  }());
}

// A corrupt buffer: every key of the frame, the sum of the positive sizes, the decoder's
// text; the raw fast path's own checks.
TEST(Transfers, DecompressErrors) {
  // Each bad buffer breaks one thing. Dropping the last byte makes the length wrong, while
  // flipping one bit of it keeps the length right so that only the checksum can notice. The short
  // one starts with the right magic but ends after 20 bytes, before a full header.
  const Bytes good = raw(Bytes(40, 3)).to_bytes();
  Bytes truncated = good;
  truncated.pop_back();
  Bytes flipped = good;
  flipped.back() ^= 0x10;
  Bytes too_short(kRawMagic.begin(), kRawMagic.end());
  too_short.resize(20);
  // An empty want means that only the common "LZ4 decompress: " prefix is checked and the rest of
  // the message is left open.
  struct Case {
    Bytes bad;
    std::string want;
  };
  const Case cases[] = {{too_short, "raw data too short"},
                        {truncated, "raw data truncated"},
                        {flipped, "raw checksum mismatch"},
                        {Bytes{1, 2, 3}, ""}};
  for (const Case& k : cases) {
    CompressedReceiveData rec;
    rec.target = TaskKey("t");
    rec.source = TaskKey("s");
    const std::int64_t sizes[] = {10, -4, 6};
    for (int i = 0; i < 3; ++i) {
      KeyData kd;
      kd.key = TaskKey("k" + std::to_string(i));
      kd.nbytes = sizes[i];
      // Only k1 carries the bad buffer, and it comes second, after an empty one that must pass.
      // The error still names all three keys, and its size is 10 + 6 = 16, because the -4 is left
      // out of the sum.
      kd.buffers = {Bytes{}, i == 1 ? k.bad : good};
      rec.keys.push_back(std::move(kd));
    }
    auto r = decompress(std::move(rec));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().keys, (std::vector<TaskKey>{TaskKey("k0"), TaskKey("k1"), TaskKey("k2")}));
    EXPECT_EQ(r.error().nbytes, 16u);
    EXPECT_EQ(r.error().target, "t");
    if (!k.want.empty()) {
      EXPECT_EQ(r.error().message, "LZ4 decompress: invalid compressed data: " + k.want);
    } else {
      EXPECT_EQ(r.error().message.rfind("LZ4 decompress: ", 0), 0u);
    }
  }
  // Empty and raw buffers pass; the raw payload stays in the received block, which the
  // reader places so that the payload lies aligned.
  CompressedReceiveData rec;
  KeyData kd;
  ByteBlock block = ByteBlock::allocate(good.size(), kRawHeaderLen);
  std::memcpy(block.data(), good.data(), good.size());
  kd.buffers = {Bytes{}, std::move(block).share()};
  // Taken before the record is moved away, so that the last check can compare addresses: the
  // decoded payload must start exactly kRawHeaderLen bytes into this same block, which a copy
  // would not.
  const std::uint8_t* where = kd.buffers[1].data();
  rec.keys.push_back(std::move(kd));
  auto r = decompress(std::move(rec));
  ASSERT_TRUE(r.ok());
  const auto& rd = std::get<tw::ReceiveData>(std::get<Message::ToWorker>(*r).msg);
  EXPECT_EQ(std::get<1>(rd.keys[0]).buffers, (std::vector<SharedBytes>{Bytes{}, Bytes(40, 3)}));
  EXPECT_EQ(std::get<1>(rd.keys[0]).buffers[1].data(), where + kRawHeaderLen);
}

// A read abandoned partway gives back what it had counted.
TEST(Transfers, AbandonedReadGivesTheGaugeBack) {
  run([]() -> Task<void> {
    auto c = memory_conn(co_await executor());
    Bytes f{1};
    be_text(f, "to");
    be_text(f, "from");
    // Writes 24 zero bytes. The helper emits a plain 0 for each position from 8 up, since shifting
    // a 64-bit value that far would be undefined.
    be(f, 0, 24);
    be(f, 2, 4);
    for (auto s : {"k", "p", "g", "s"}) be_text(f, s);
    be(f, 0, 4);
    be(f, 500, 8);  // the first key's size, then nothing more arrives
    c.from_peer->push(f);
    const auto gauge = INBOUND_IN_FLIGHT_BYTES.load();
    // The pipe is never ended, so the reader waits for more bytes instead of seeing the end of the
    // stream, and the timeout is the only way out. An empty result means that the read was
    // abandoned.
    auto r = co_await rt::with_timeout(std::chrono::milliseconds(20), c.comm->recv_raw());
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(INBOUND_IN_FLIGHT_BYTES.load(), gauge);
  }());
}

TEST(Transfers, LatencyStampsAndSpans) {
  // The two delays add up on the raw send: 5 ms + 10 ms gives the 15'000'000 ns expected between
  // its write stamps. The reset follows the changes both here and in the cleanup.
  settings::set("VELMOR_COMM_LATENCY_MS", "5");
  settings::set("VELMOR_PEER_LATENCY_MS", "10");
  settings::reset_for_tests();
  // Spans left from earlier work are drained right after this, so the names collected at the end
  // come from this test.
  velmor_core::spans::enable_tracing(1000);
  (void)velmor_core::spans::take_spans();
  run([]() -> Task<void> {
    // Unlike the TCP pair, these two ends are built with the default side and pass transfers
    // without a peer_registered call.
    auto p = memory_pair(co_await executor());
    const auto keys = sample_keys();
    auto pre = precompress_receive_data(keys, {}, 0.0);
    auto t = co_await p.a->send_precompressed(TaskKey("d"), keys, {}, {}, {}, TaskKey("s"), 0, 0, pre);
    CO_ASSERT(t.ok());
    EXPECT_GE(t->write_end_ns - t->write_start_ns, 15'000'000u);
    auto got = co_await p.b->recv_raw();
    CO_ASSERT(got.ok());
    auto& rec = std::get<CompressedReceiveData>(got->v);
    // hand_over moves the count out of the record to the caller, who then has to give it back by
    // hand.
    inbound_give_back(rec.inflight.hand_over());

    tw::ReceiveData rd;
    rd.keys = keys;
    // Read from the spans clock so that it can be compared with the write stamp. The ordinary send
    // must show at least 5 ms between this moment and the start of its write.
    const auto before = velmor_core::spans::now_ns();
    CO_ASSERT((co_await p.a->send(Message::to_worker(TaskKey("d"), velmor_core::WorkerMessage(rd)))).ok());
    auto m = co_await p.b->recv();
    CO_ASSERT(m.ok());
    EXPECT_GE(std::get<tw::ReceiveData>(std::get<Message::ToWorker>(*m).msg).write_start_ns, before + 5'000'000u);
    inbound_give_back(20003 + 9);
  }());
  std::vector<std::string> names;
  // The names are copied because the spans themselves go away after the loop. Tracing and settings
  // are restored before the checks, so a failed check cannot leave the delays on for later tests.
  for (const auto& s : velmor_core::spans::take_spans()) names.emplace_back(s.name);
  velmor_core::spans::disable_tracing();
  settings::unset("VELMOR_COMM_LATENCY_MS");
  settings::unset("VELMOR_PEER_LATENCY_MS");
  settings::reset_for_tests();
  // Each name has to occur at least once; order and number are not checked.
  for (const char* want : {"tcp.recv.read", "tcp.send.compress", "tcp.send.write", "tcp.recv.decompress"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
}

}  // namespace tcp_transfer_test
}  // namespace velmor_comm
