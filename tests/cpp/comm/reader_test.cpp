// The stream reader's bounds and batches: a frame is handed over as soon as it is whole,
// whatever follows it; an accepted peer that has not registered is held to the
// pre-registration frame limit, with storage that grows only with what has arrived; a
// registered peer that stalls inside a frame is given up.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include "base/runtime/queue.hpp"
#include "base/runtime/race.hpp"
#include "base/settings.hpp"
#include "comm/compression.hpp"
#include "comm/refusals.hpp"
#include "comm/server.hpp"
#include "comm/tcp_internal.hpp"
#include "core/encoding.hpp"
#include "core/process_metrics.hpp"
#include "stream_test_util.hpp"

namespace velmor_comm::reader_test {
namespace {

namespace asio = boost::asio;
namespace rt = velmor_base::rt;
namespace s = velmor_base::settings;
namespace ts = velmor_core::to_scheduler;
using namespace testing_util;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::tcp;

Task<rt::Executor> executor() { co_return co_await asio::this_coro::executor; }

// Sets a setting for one test and puts it back after.
struct ScopedSetting {
  ScopedSetting(const char* name, const char* value) : name_(name) {
    s::set(name, value);
    s::reset_for_tests();
  }
  ~ScopedSetting() {
    s::unset(name_);
    s::reset_for_tests();
  }
  const char* name_;
};

// A kind-0 frame of `m`.
Bytes frame_of(const Message& m) {
  const Bytes enc = velmor_core::encode_message(m);
  Bytes out{KIND_MESSAGE};
  be(out, enc.size(), 4);
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

Message query(std::uint64_t id) {
  ts::QuerySchedulerState q;
  q.query_id = id;
  return Message::to_scheduler(velmor_core::SchedulerMessage(std::move(q)));
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Frame starts refused before registration with a 65536-byte limit, and why.
struct OverLimit {
  const char* what;
  Bytes bytes;
  std::string error;
};
std::string over_limit_text(std::uint64_t declared) {
  return fmt::format("frame of {} bytes exceeds the pre-registration limit of 65536 bytes", declared);
}
std::vector<OverLimit> over_limit_frames() {
  Bytes message{KIND_MESSAGE}, compressed{KIND_COMPRESSED_MESSAGE};
  be(message, 65536, 4);
  be(compressed, 0xffffffff, 4);
  // A transfer from "from" to "to" whose one key has a buffer of 1 MiB.
  Bytes transfer{KIND_RECEIVE_DATA};
  be(transfer, 2, 4);
  transfer.insert(transfer.end(), {'t', 'o'});
  be(transfer, 4, 4);
  transfer.insert(transfer.end(), {'f', 'r', 'o', 'm'});
  be(transfer, 0, 24);  // send start, write start, metrics epoch
  be(transfer, 1, 4);   // one key
  for (int i = 0; i < 5; ++i) be(transfer, 0, 4);  // empty names and header
  be(transfer, 0, 8);   // nbytes
  be(transfer, 1, 4);   // one buffer
  be(transfer, 1 << 20, 8);
  // A transfer's buffers may decode to far more than they take: none is taken at all.
  return {{"message", message, over_limit_text(5 + 65536)},
          {"compressed message", compressed, over_limit_text(5 + std::uint64_t{0xffffffff})},
          {"transfer", transfer,
           "a data transfer frame exceeds the pre-registration limit: no transfer is taken before registration"}};
}

// A kind-2 frame of `payload` compressed by `codec` ("zstd", "lz4" or "shuffled").
Bytes compressed_frame(const Bytes& payload, std::string_view codec) {
  const SharedBytes c = codec == "zstd" ? compress_zstd(payload, 1u << 20, 3)
                        : codec == "lz4" ? compress_parallel(payload, 1u << 20)
                                         : compress_shuffled(payload, 8, true, 1u << 20, 3);
  Bytes out{KIND_COMPRESSED_MESSAGE};
  be(out, c.size(), 4);
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Message client_with_name_of(std::size_t n) {
  return Message::to_scheduler(velmor_core::SchedulerMessage(ts::RegisterClient{TaskKey(std::string(n, 'n'))}));
}

struct Handed {
  std::string id;
  std::vector<std::string> names;
};

// A scheduler's connection manager over TCP and a client socket that writes raw bytes to it.
// Every chunk handed over is queued for the test to wait on.
struct ManagerAndPeer {
  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<rt::Receiver<Handed>> handed;
  std::shared_ptr<tcp::socket> sock;

  Task<void> write(Bytes b) { co_await asio::async_write(*sock, asio::buffer(b), asio::use_awaitable); }
  // Each hand-over is an event; the limit only bounds how long a failing run waits.
  Task<std::optional<Handed>> next_handed() {
    auto got = co_await rt::with_timeout(std::chrono::seconds(20), handed->recv());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  }
};

Task<std::optional<ManagerAndPeer>> manager_and_peer() {
  auto ex = co_await executor();
  auto [tx, rx] = rt::make_queue<Handed>();
  BatchHandler handler = [tx = tx](TaskKey id, std::vector<Message> chunk,
                                   std::shared_ptr<ConnectionManager>) mutable -> Task<void> {
    Handed h{id.str(), {}};
    for (auto& m : chunk) h.names.emplace_back(std::get<Message::ToScheduler>(m).msg.name());
    (void)tx.push(std::move(h));
    co_return;
  };
  auto manager = co_await ConnectionManager::bind(std::make_shared<TcpTransport>(), "127.0.0.1:0", handler);
  if (!manager.ok()) co_return std::nullopt;
  const std::string bound((*manager)->address().view());
  const auto colon = bound.rfind(':');
  auto sock = std::make_shared<tcp::socket>(ex);
  auto [ec] = co_await sock->async_connect(
      tcp::endpoint(asio::ip::make_address(bound.substr(0, colon)),
                    static_cast<std::uint16_t>(std::stoi(bound.substr(colon + 1)))),
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return ManagerAndPeer{std::move(manager).value(), std::make_shared<rt::Receiver<Handed>>(std::move(rx)),
                           std::move(sock)};
}

// A batch used to read on into a frame that had only begun to arrive, so a peer that
// registered and then began its next frame was held until the registration deadline. Each
// whole frame must be handed over at once.
TEST(StreamReader, RegistrationIsNotHeldBackByAPartialNextFrame) {
  ScopedSetting deadline("VELMOR_REGISTRATION_TIMEOUT", "120s");
  run([]() -> Task<void> {
    auto p = co_await manager_and_peer();
    CO_ASSERT(p.has_value());
    const Bytes q = frame_of(query(1));
    Bytes first = frame_of(client_msg(1));
    first.insert(first.end(), q.begin(), q.begin() + 7);
    co_await p->write(std::move(first));
    auto h = co_await p->next_handed();
    CO_ASSERT(h.has_value());
    EXPECT_EQ(h->id, "c1");
    EXPECT_EQ(h->names, std::vector<std::string>{"RegisterClient"});
    co_await p->write(slice(q, 7, q.size()));
    h = co_await p->next_handed();
    CO_ASSERT(h.has_value());
    EXPECT_EQ(h->names, std::vector<std::string>{"QuerySchedulerState"});
  }());
}

// Likewise a registered peer's query waited for whatever frame followed it to complete.
TEST(StreamReader, QueryIsNotHeldBackByAPartialNextFrame) {
  run([]() -> Task<void> {
    auto p = co_await manager_and_peer();
    CO_ASSERT(p.has_value());
    co_await p->write(frame_of(client_msg(1)));
    auto h = co_await p->next_handed();
    CO_ASSERT(h.has_value());
    const Bytes q1 = frame_of(query(1)), q2 = frame_of(query(2));
    Bytes ask = q1;
    ask.insert(ask.end(), q2.begin(), q2.begin() + 7);
    co_await p->write(std::move(ask));
    h = co_await p->next_handed();
    CO_ASSERT(h.has_value());
    EXPECT_EQ(h->names, std::vector<std::string>{"QuerySchedulerState"});
    co_await p->write(slice(q2, 7, q2.size()));
    h = co_await p->next_handed();
    CO_ASSERT(h.has_value());
    EXPECT_EQ(h->names, std::vector<std::string>{"QuerySchedulerState"});
  }());
}

TEST(StreamReader, UnregisteredPeersAreHeldToTheLimitAndToWhatArrived) {
  ScopedSetting limit("VELMOR_PREREGISTRATION_FRAME_LIMIT", "65536");
  run([]() -> Task<void> {
    auto ex = co_await executor();
    const std::uint64_t before = ByteBlock::live_bytes();

    // Frames that declare more than the limit are refused before anything is allocated.
    for (const OverLimit& c : over_limit_frames()) {
      auto conn = memory_conn(ex, PeerSide::Accepted);
      conn.from_peer->push(c.bytes);
      auto r = co_await conn.comm->recv_batch(10);
      CO_ASSERT(!r.ok());
      EXPECT_EQ(r.error(), CommError::serialization(c.error)) << c.what;
      EXPECT_TRUE(is_frame_limit_refusal(r.error()));
      EXPECT_EQ(ByteBlock::live_bytes(), before) << c.what;
    }

    // Frames within the limit of which little has arrived hold about what arrived.
    constexpr int kPeers = 40;
    std::vector<MemoryConn> conns;
    auto pending = std::make_shared<int>(0);
    for (int i = 0; i < kPeers; ++i) {
      conns.push_back(memory_conn(ex, PeerSide::Accepted));
      Bytes start{KIND_MESSAGE};
      be(start, 65000, 4);
      start.resize(start.size() + 100, 7);
      conns.back().from_peer->push(start);
      ++*pending;
      rt::spawn_detached(ex, [](StreamComm* comm, std::shared_ptr<int> pending) -> Task<void> {
        auto r = co_await comm->recv_batch(10);
        --*pending;
        EXPECT_EQ(r.error(), CommError::channel_closed());
      }(conns.back().comm.get(), pending));
    }
    for (int i = 0; i < 1000; ++i) {
      bool drained = true;
      for (auto& c : conns) drained = drained && c.from_peer->bytes.empty();
      if (drained) break;
      co_await rt::yield_now();
    }
    for (auto& c : conns) EXPECT_TRUE(c.from_peer->bytes.empty());
    EXPECT_LE(ByteBlock::live_bytes() - before, kPeers * (READ_BUFFER_SIZE + 64));
    for (auto& c : conns) c.comm->close();
    while (*pending > 0) co_await rt::yield_now();

    // Once registered, a peer's frames take any size.
    auto conn = memory_conn(ex, PeerSide::Accepted);
    conn.comm->peer_registered();
    const Bytes long_name = frame_of(client_with_name_of(100000));
    conn.from_peer->push(long_name);
    auto r = co_await conn.comm->recv_batch(10);
    CO_ASSERT(r.ok());
    EXPECT_EQ(client_of(r->front()).size(), 100000u);
  }());
}

// A compressed frame from a peer that has not registered decodes to at most the frame limit:
// one declaring more is refused before its output is allocated, however few bytes it takes.
// Once registered, a peer's compressed frames take any size (large ones decode off the loop,
// in order).
TEST(StreamReader, CompressedFramesBeforeRegistrationDecodeToAtMostTheLimit) {
  ScopedSetting limit("VELMOR_PREREGISTRATION_FRAME_LIMIT", "65536");
  run([]() -> Task<void> {
    auto ex = co_await executor();
    const Bytes zeros(1u << 20, 0);
    for (const char* codec : {"zstd", "lz4", "shuffled"}) {
      const std::uint64_t before = ByteBlock::live_bytes();
      auto conn = memory_conn(ex, PeerSide::Accepted);
      conn.from_peer->push(compressed_frame(zeros, codec));
      auto r = co_await conn.comm->recv_batch(10);
      CO_ASSERT(!r.ok());
      EXPECT_EQ(r.error(), CommError::serialization(
                               "compressed frame exceeds the pre-registration limit of 65536 bytes: decompressed "
                               "size 1048576 exceeds the limit of 65536 bytes"))
          << codec;
      EXPECT_TRUE(is_frame_limit_refusal(r.error()));
      EXPECT_EQ(ByteBlock::live_bytes(), before) << codec;
    }
    // A registration that decodes within the limit is taken.
    auto small = memory_conn(ex, PeerSide::Accepted);
    small.from_peer->push(compressed_frame(velmor_core::encode_message(client_with_name_of(20000)), "zstd"));
    auto r = co_await small.comm->recv_batch(10);
    CO_ASSERT(r.ok());
    EXPECT_EQ(client_of(r->front()).size(), 20000u);

    auto big = memory_conn(ex, PeerSide::Accepted);
    big.comm->peer_registered();
    Bytes both = compressed_frame(velmor_core::encode_message(client_with_name_of(6u << 20)), "lz4");
    const Bytes q = frame_of(query(7));
    both.insert(both.end(), q.begin(), q.end());
    big.from_peer->push(both);
    r = co_await big.comm->recv_batch(10);
    CO_ASSERT(r.ok());
    EXPECT_EQ(client_of(r->front()).size(), 6u << 20);
    if (r->size() == 1) r = co_await big.comm->recv_batch(10);
    CO_ASSERT(r.ok());
    EXPECT_EQ(std::string(std::get<Message::ToScheduler>(r->back()).msg.name()), "QuerySchedulerState");
  }());
}

// Frames of peers that have not registered share one budget of bytes held: past it their
// frames are refused, what a connection held goes back when its frame ends, and registered
// peers are not counted.
TEST(StreamReader, UnregisteredPeersShareOneBudgetOfHeldBytes) {
  ScopedSetting budget("VELMOR_UNREGISTERED_BYTES_LIMIT", "1048576");
  run([]() -> Task<void> {
    auto ex = co_await executor();
    const std::uint64_t held = unregistered_bytes_held();
    // 600 KiB of a 4 MiB frame: its block grows one read step ahead, to 1 MiB, of which
    // what lies beyond the first step (768 KiB) is counted.
    Bytes part{KIND_MESSAGE};
    be(part, 4u << 20, 4);
    part.resize(part.size() + (600u << 10), 7);
    auto first = memory_conn(ex, PeerSide::Accepted);
    auto first_done = std::make_shared<std::optional<CommResult<std::vector<Message>>>>();
    first.from_peer->push(part);
    rt::spawn_detached(ex, [](StreamComm* comm, decltype(first_done) out) -> Task<void> {
      out->emplace(co_await comm->recv_batch(10));
    }(first.comm.get(), first_done));
    for (int i = 0; i < 10000 && !first.from_peer->bytes.empty(); ++i) co_await rt::yield_now();
    EXPECT_EQ(unregistered_bytes_held() - held, 768u << 10);

    auto second = memory_conn(ex, PeerSide::Accepted);
    second.from_peer->push(part);
    auto r = co_await second.comm->recv_batch(10);
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error(), CommError::serialization("frame refused: frames of peers awaiting registration would hold "
                                                  "more than their share of 1048576 bytes"));
    RefusalKind kind{};
    EXPECT_TRUE(refusal_of_receive_error(r.error(), kind));
    EXPECT_EQ(kind, RefusalKind::OverUnregisteredBytes);
    EXPECT_EQ(unregistered_bytes_held() - held, 768u << 10);

    first.comm->close();
    while (!first_done->has_value()) co_await rt::yield_now();
    EXPECT_EQ(unregistered_bytes_held(), held);

    // A registered peer's frames are not counted.
    auto registered = memory_conn(ex, PeerSide::Accepted);
    registered.comm->peer_registered();
    registered.from_peer->push(frame_of(client_with_name_of(3u << 20)));
    auto got = co_await registered.comm->recv_batch(10);
    CO_ASSERT(got.ok());
    EXPECT_EQ(client_of(got->front()).size(), 3u << 20);
    EXPECT_EQ(unregistered_bytes_held(), held);
  }());
}

TEST(StreamReader, RegisteredPeerStalledInsideAFrameIsGivenUp) {
  ScopedSetting stall("VELMOR_FRAME_STALL_TIMEOUT", "100ms");
  run([]() -> Task<void> {
    auto ex = co_await executor();
    const Bytes whole = frame_of(client_msg(3));

    // Quiet between frames is no stall.
    auto idle = memory_conn(ex);
    auto got = std::make_shared<std::optional<CommResult<Message>>>();
    rt::spawn_detached(ex, [](StreamComm* comm, decltype(got) out) -> Task<void> {
      out->emplace(co_await comm->recv());
    }(idle.comm.get(), got));
    co_await rt::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(got->has_value());
    idle.from_peer->push(whole);
    while (!got->has_value()) co_await rt::yield_now();
    CO_ASSERT((*got)->ok());
    EXPECT_EQ(client_of(***got), "c3");

    // A frame begun and left: the receive fails once the peer has sent nothing for the
    // stall timeout.
    auto stalled = memory_conn(ex);
    stalled.from_peer->push(slice(whole, 0, whole.size() - 2));
    auto r = co_await stalled.comm->recv_batch(10);
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error(), CommError::io("peer sent nothing for 100ms in the middle of a frame"));

    // Before registration the registration deadline governs instead.
    auto unregistered = memory_conn(ex, PeerSide::Accepted);
    unregistered.from_peer->push(slice(whole, 0, whole.size() - 2));
    auto racing = co_await rt::with_timeout(std::chrono::milliseconds(400), unregistered.comm->recv());
    EXPECT_FALSE(racing.has_value());
  }());
}

// Resident bytes of this process.
std::uint64_t resident_bytes() {
  const auto r = velmor_core::process_metrics::linux_system_info().read_process(static_cast<std::uint32_t>(::getpid()));
  return r ? r->resident_bytes : 0;
}

// A registered peer may announce a frame of gigabytes; until its bytes come, that costs
// address space, not memory.
TEST(StreamReader, AnAnnouncedFrameTakesMemoryOnlyAsItsBytesArrive) {
  run([]() -> Task<void> {
    auto ex = co_await executor();
    constexpr std::uint64_t kAnnounced = std::uint64_t{3} << 30;
    const std::uint64_t blocks = ByteBlock::live_bytes();
    const std::uint64_t resident = resident_bytes();
    CO_ASSERT(resident > 0);
    auto conn = memory_conn(ex);
    Bytes start{KIND_MESSAGE};
    be(start, kAnnounced, 4);
    start.resize(start.size() + 1000, 7);
    conn.from_peer->push(start);
    auto done = std::make_shared<bool>(false);
    rt::spawn_detached(ex, [](StreamComm* comm, std::shared_ptr<bool> done) -> Task<void> {
      auto r = co_await comm->recv_batch(10);
      EXPECT_EQ(r.error(), CommError::channel_closed());
      *done = true;
    }(conn.comm.get(), done));
    while (!conn.from_peer->bytes.empty()) co_await rt::yield_now();
    EXPECT_GE(ByteBlock::live_bytes() - blocks, kAnnounced);
    // Read once: a page that comes between two readings would make the difference wrap.
    const std::uint64_t now = resident_bytes();
    EXPECT_LT(now - std::min(resident, now), std::uint64_t{256} << 20);
    conn.comm->close();
    while (!*done) co_await rt::yield_now();
    EXPECT_EQ(ByteBlock::live_bytes(), blocks);
  }());
}

// The watchdog's timer can expire in the same loop turn as its read completes: its handler is
// then already queued and cancelling the timer does not stop it. Run in that order, it must
// not abort the read that comes next, nor call the read stalled.
TEST(StallWatch, AHandlerRunAfterItsReadEndedDoesNothing) {
  int stops = 0;
  tcp_detail::StallWatch late([&] { ++stops; });
  late.read_over();
  late.on_timer(true);
  EXPECT_EQ(stops, 0);
  EXPECT_FALSE(late.stalled());

  tcp_detail::StallWatch live([&] { ++stops; });
  live.on_timer(false);  // cancelled while the read was under way
  EXPECT_EQ(stops, 0);
  live.on_timer(true);
  live.on_timer(true);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(live.stalled());
}

}  // namespace
}  // namespace velmor_comm::reader_test
