/*
 * Tests the in-process transport, in which Comm endpoints are joined by an address string inside
 * one ChannelTransport. The usual path is listen, then connect, then accept, after which either
 * end can send and receive. The order matters because connecting to an address with no listener
 * fails at once instead of waiting. A connect can finish before its accept, and sends can finish
 * before the peer receives, so one coroutine can play both sides. One test puts the peers on
 * separate loop threads; the others drive their coroutine through run.
 */
#include "comm/inproc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "base/runtime/loop.hpp"
#include "comm/comm_test_util.hpp"

namespace velmor_comm {
namespace inproc_test {

namespace rt = velmor_base::rt;
using testing_util::client_batch;
using testing_util::client_msg;
using testing_util::client_of;
using testing_util::run;

TEST(Inproc, AddressesPerTransport) {
  ChannelTransport a, b;
  EXPECT_EQ(a.new_address(), "inproc://0");
  EXPECT_EQ(a.new_address(), "inproc://1");
  EXPECT_EQ(b.new_address(), "inproc://0");
  run([&]() -> Task<void> {
    auto l = co_await a.listen("inproc://0");
    EXPECT_TRUE(l.ok());
    auto c = co_await b.connect("inproc://0");  // b does not see a's listener
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.error(), CommError::io("no listener at inproc://0"));
  }());
}

TEST(Inproc, MessagesBatchesAndRelease) {
  run([]() -> Task<void> {
    ChannelTransport t;
    auto listener = (co_await t.listen("inproc://0")).value();
    auto client = (co_await t.connect("inproc://0")).value();
    // Accepting takes two awaits: the first yields a result whose value is itself awaitable, and
    // awaiting that gives the server end.
    auto server = (co_await (co_await listener->accept()).value()).value();

    EXPECT_TRUE((co_await client->send(client_msg(1))).ok());
    EXPECT_TRUE((co_await client->send_batch(client_batch(2, 3))).ok());
    auto first = co_await server->recv_batch(0);  // a maximum of 0 still yields one
    EXPECT_EQ(first->size(), 1u);
    // Four messages were queued, c1 to c4, and c1 is already taken. The call returns the three
    // that are left and does not wait until it has 100.
    auto rest = co_await server->recv_batch(100);
    // The gtest ASSERT macros use a plain return, which a coroutine may not contain. The size has
    // to hold before the elements are indexed.
    CO_ASSERT(rest->size() == 3u);
    EXPECT_EQ(client_of((*rest)[0]), "c2");
    EXPECT_EQ(client_of((*rest)[2]), "c4");

    // close is a no-op: both directions keep working.
    server->close();
    server->close();
    EXPECT_TRUE((co_await server->send(client_msg(5))).ok());
    EXPECT_EQ(client_of((co_await client->recv()).value()), "c5");

    // Releasing one end: the other drains what was queued, then sees ChannelClosed.
    EXPECT_TRUE((co_await client->send_batch(client_batch(6, 2))).ok());
    client.reset();
    EXPECT_EQ(client_of((co_await server->recv()).value()), "c6");
    // Of c6 and c7 only c7 is still queued. The closed state shows up only once the queue is
    // empty.
    EXPECT_EQ((co_await server->recv_batch(100))->size(), 1u);
    EXPECT_EQ((co_await server->recv()).error(), CommError::channel_closed());
    EXPECT_EQ((co_await server->send(client_msg(8))).error(), CommError::channel_closed());
    EXPECT_EQ((co_await server->send_batch(client_batch(9, 1))).error(), CommError::channel_closed());
    // An empty batch succeeds even though the peer is gone, unlike the one-message batch just
    // before it.
    EXPECT_TRUE((co_await server->send_batch(client_batch(0, 0))).ok());
  }());
}

TEST(Inproc, PeersOnTwoLoopThreads) {
  ChannelTransport t;
  auto server_loop = rt::LoopThread::start("inproc-srv").value();
  auto client_loop = rt::LoopThread::start("inproc-cli").value();
  // Named, so the closures outlive the coroutines that use their captures.
  auto serve = [&]() -> Task<int> {
        auto listener = (co_await t.listen("inproc://0")).value();
        auto conn = (co_await (co_await listener->accept()).value()).value();
        int n = 0;
        for (;;) {
          auto m = co_await conn->recv();
          // This is the normal way out: when echo finishes, its conn is destroyed and recv here
          // reports an error. The count n then reaches 200.
          if (!m.ok()) break;
          ++n;
          if (!(co_await conn->send(std::move(m).value())).ok()) break;  // echo
        }
        co_return n;
      };
  auto echo = [&]() -> Task<int> {
        // Starts out as an error, so c holds a result before the first attempt; each pass of the
        // loop overwrites it.
        CommResult<std::unique_ptr<Comm>> c = velmor_base::Err(CommError::channel_closed());
        // The listener may not be registered yet.
        for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < give_up;) {
          c = co_await t.connect("inproc://0");
          if (c.ok()) break;
          // Suspends the coroutine between attempts instead of spinning on the loop thread.
          co_await rt::sleep_for(std::chrono::milliseconds(1));
        }
        auto conn = std::move(c).value();
        int got = 0;
        for (int i = 0; i < 200; ++i) {
          EXPECT_TRUE((co_await conn->send(client_msg(i))).ok());
          // Each reply is awaited before the next send, so one message is in flight at a time and
          // the i-th reply must be "c" followed by i.
          if (client_of((co_await conn->recv()).value()) == "c" + std::to_string(i)) ++got;
        }
        co_return got;
      };
  auto served = boost::asio::co_spawn(server_loop->executor(), serve(), boost::asio::use_future);
  auto echoed = boost::asio::co_spawn(client_loop->executor(), echo(), boost::asio::use_future);
  // Each get blocks until its coroutine has finished, which keeps t and the closures alive for as
  // long as they are used.
  EXPECT_EQ(echoed.get(), 200);
  EXPECT_EQ(served.get(), 200);
}

TEST(Inproc, PendingQueueHoldsOneHundred) {
  run([]() -> Task<void> {
    ChannelTransport t;
    auto listener = (co_await t.listen("inproc://0")).value();
    std::vector<std::unique_ptr<Comm>> clients;
    // Nothing is accepted here, so each connection takes one place in the pending queue. The
    // vector keeps the client ends alive.
    for (std::size_t i = 0; i < kInprocPendingConnections; ++i) clients.push_back((co_await t.connect("inproc://0")).value());
    auto ex = co_await boost::asio::this_coro::executor;
    bool done = false;
    // Takes its references as parameters, not captures: parameters are stored in the coroutine's
    // own frame, while captures would stay in the closure object.
    auto connect_101st = [](ChannelTransport& tr, bool& flag) -> Task<void> {
      auto c = co_await tr.connect("inproc://0");
      EXPECT_TRUE(c.ok());
      flag = true;
    };
    // Runs on its own because awaiting it here would block forever: the accept that makes room
    // comes later in this same coroutine.
    rt::spawn_detached(ex, connect_101st(t, done));
    co_await rt::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);  // the 101st waits for room
    (void)co_await listener->accept();
    // The accept freed one place, but the waiting connect still needs the loop to run before it
    // can set done.
    co_await rt::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done);
  }());
}

TEST(Inproc, ListenerReleaseAndTakeover) {
  run([]() -> Task<void> {
    ChannelTransport t;
    auto old_listener = (co_await t.listen("inproc://0")).value();
    auto queued = (co_await t.connect("inproc://0")).value();
    // Listening again on an address in use succeeds and takes it over; connections made from now
    // on go to the new listener.
    auto new_listener = (co_await t.listen("inproc://0")).value();
    // The old listener still yields what was queued for it, then ends.
    EXPECT_TRUE((co_await old_listener->accept()).ok());
    EXPECT_EQ((co_await old_listener->accept()).error(), CommError::channel_closed());
    auto later = (co_await t.connect("inproc://0")).value();
    EXPECT_TRUE((co_await new_listener->accept()).ok());
    new_listener.reset();
    // A released listener gives channel_closed, not the "no listener" error of an address that was
    // never registered.
    EXPECT_EQ((co_await t.connect("inproc://0")).error(), CommError::channel_closed());
  }());
}

TEST(Inproc, LatencyIsSleptOncePerBatch) {
  namespace s = velmor_base::settings;
  s::set("VELMOR_COMM_LATENCY_MS", "200");
  s::reset_for_tests();
  run([]() -> Task<void> {
    ChannelTransport t;
    auto listener = (co_await t.listen("inproc://0")).value();
    auto client = (co_await t.connect("inproc://0")).value();
    std::vector<Message> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(client_msg(i));
    // The clock starts after connecting, so only the batch send is measured.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((co_await client->send_batch(std::move(ten))).ok());
    auto took = std::chrono::steady_clock::now() - t0;
    // Once is 200 ms; once per message would be 2 s.
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }());
  // The setting outlives this test, so it is removed here and the last check confirms that no
  // latency remains.
  s::unset("VELMOR_COMM_LATENCY_MS");
  s::reset_for_tests();
  EXPECT_FALSE(comm_latency().has_value());
}

TEST(Inproc, BorrowedBuffersArriveIntact) {
  // Static storage keeps the bytes valid for the whole program, since the buffer below is given
  // only a pointer and a length.
  static const std::uint8_t kBytes[] = {1, 2, 3, 4};
  run([]() -> Task<void> {
    ChannelTransport t;
    auto listener = (co_await t.listen("inproc://0")).value();
    auto client = (co_await t.connect("inproc://0")).value();
    auto server = (co_await (co_await listener->accept()).value()).value();
    velmor_core::SerializedValue v;
    v.header = Bytes(1, 9);
    velmor_core::ZeroCopyBuffer zc;
    zc.data = kBytes;
    zc.len = sizeof kBytes;
    v.zero_copy_buffers.push_back(std::move(zc));
    // Parentheses mean count and value: one item size of 4, the same as the braced {4} compared
    // below.
    v.buffer_itemsizes = std::vector<std::uint8_t>(1, 4);
    velmor_core::to_worker::ReceiveData rd;
    rd.keys.emplace_back(TaskKey("x-1"), std::move(v), 4);
    EXPECT_TRUE((co_await client->send(Message::to_worker(TaskKey("w"), velmor_core::WorkerMessage(std::move(rd))))).ok());
    auto got = (co_await server->recv()).value();
    auto& tw = std::get<Message::ToWorker>(got);
    auto& arrived = std::get<1>(std::get<velmor_core::to_worker::ReceiveData>(tw.msg).keys[0]);
    CO_ASSERT(arrived.zero_copy_buffers.size() == 1u);
    // Compares addresses, not contents: the receiver sees the very same memory, so nothing was
    // copied on the way.
    EXPECT_EQ(arrived.zero_copy_buffers[0].data, kBytes);
    EXPECT_EQ(arrived.buffer_itemsizes, std::vector<std::uint8_t>{4});
  }());
}

// One list of frames per key, the first made by compress_parallel and the second by raw, so the
// receiving checks cover both forms.
std::vector<std::vector<Frame>> two_frames() {
  std::vector<std::vector<Frame>> out(2);
  out[0].emplace_back(compress_parallel(Bytes{1, 1}));
  out[1].emplace_back(raw(Bytes{3}));
  return out;
}
Bytes seven() { return Bytes{5, 6, 7}; }
std::vector<std::string> key_names() { return {"a-1", "b-2", "c-3"}; }

TEST(Inproc, DefaultSendPrecompressed) {
  run([]() -> Task<void> {
    ChannelTransport t;
    auto listener = (co_await t.listen("inproc://0")).value();
    auto client = (co_await t.connect("inproc://0")).value();
    auto server = (co_await (co_await listener->accept()).value()).value();

    std::vector<velmor_core::KeyedValue> keys;
    for (std::string k : key_names()) {
      velmor_core::SerializedValue v;
      v.header = Bytes(1, 7);
      keys.emplace_back(TaskKey(k), std::move(v), 10);
    }
    PreCompressedReceiveData pre;
    pre.compressed = two_frames();
    // Three keys against two frame lists fails on the count. The same keys and pre are used again
    // by the two later calls.
    auto mismatch = co_await client->send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("src"), 1, 2, pre);
    EXPECT_EQ(mismatch.error(), CommError::serialization("precompressed key count mismatch: keys=3 compressed=2"));

    // The counts now match, so this attempt gets past that check and fails on decompression.
    pre.compressed.push_back(std::vector<Frame>(1, SharedBytes(Bytes(2, 1))));  // no frame at all
    auto corrupt = co_await client->send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("src"), 1, 2, pre);
    // A match at position 0 means "starts with"; the rest of the text is left unchecked.
    EXPECT_EQ(corrupt.error().text.rfind("LZ4 decompress: invalid compressed data: ", 0), 0u);

    pre.compressed[2] = std::vector<Frame>(1, compress_zstd(seven()));
    // One prefix for three keys: the first key uses "given", and a key without one falls back to
    // its own name, so "b-2" gives "b".
    std::vector<TaskKey> prefixes(1, TaskKey("given"));
    auto ok = co_await client->send_precompressed(TaskKey("w"), keys, prefixes, {}, {}, TaskKey("src"), 11, 12, pre);
    CO_ASSERT(ok.ok());
    EXPECT_LE(ok->write_start_ns, ok->write_end_ns);

    // Nothing of the failed attempts was sent: the first message is the good one.
    auto got = (co_await server->recv()).value();
    auto& rd = std::get<velmor_core::to_worker::ReceiveData>(std::get<Message::ToWorker>(got).msg);
    CO_ASSERT(rd.keys.size() == 3u);
    // The payloads arrive already decompressed in buffers, joined to the headers that came from
    // keys.
    EXPECT_EQ(std::get<1>(rd.keys[0]).buffers[0], Bytes(2, 1));
    EXPECT_EQ(std::get<1>(rd.keys[2]).buffers[0], seven());
    EXPECT_EQ(std::get<1>(rd.keys[2]).header, Bytes(1, 7));
    EXPECT_EQ(rd.consumer_prefixes[0], "given");
    EXPECT_EQ(rd.consumer_prefixes[1], "b");
    EXPECT_EQ(rd.consumer_groups[0], "__velmor_unassigned__:given");
    // The source group ignores the given prefix and is built from the key itself: "a-1" gives "a".
    EXPECT_EQ(rd.source_groups[0], "__velmor_unassigned__:a");
    EXPECT_EQ(rd.from_worker, "src");
    EXPECT_EQ(rd.send_start_ns, 11u);
    // The write start carried in the message is the same value the sender got back, while 11 and
    // 12 pass through unchanged.
    EXPECT_EQ(rd.write_start_ns, ok->write_start_ns);
    EXPECT_EQ(rd.metrics_epoch, 12u);
  }());
}

}  // namespace inproc_test
}  // namespace velmor_comm
