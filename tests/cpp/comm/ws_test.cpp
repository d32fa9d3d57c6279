// WebSocket addresses, byte stream, listener and dialing, on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/runtime/race.hpp"
#include "base/settings.hpp"
#include "comm/tcp.hpp"
#include "comm/tls.hpp"
#include "comm/ws.hpp"
#include "comm/ws_internal.hpp"
#include "comm_test_util.hpp"
#include "tls_test_util.hpp"

namespace velmor_comm {
namespace ws_test {

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace settings = velmor_base::settings;
using asio::ip::tcp;
using namespace testing_util;
using Bytes = std::vector<std::uint8_t>;
// Checks WebSocket support from the bottom up: address parsing and settings, then the byte stream
// against a bare Beast peer, then listeners and dialling with and without TLS. Where both ends
// must move at once, one side is spawned as a task and reports through a shared flag or result
// that the test body polls with short sleeps. raw_pair supplies connected bare streams,
// connect_and_accept supplies comm pairs, and exchange proves that such a pair carries traffic.
// This token makes an operation return its error code as a value instead of throwing, for steps
// where failure is expected.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An awaited asio task inherits its caller's executor, so this yields the one the test itself runs
// on, and peers spawned with it share that executor.
Task<rt::Executor> executor() { co_return co_await asio::this_coro::executor; }

std::string port_text(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string_view rest = address.substr(colon + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

// ---------------------------------------------------------------------------
// Addresses.

TEST(WsAddress, ParseTable) {
  struct Case {
    const char* in;
    std::string host;
    std::uint16_t port;
    std::string path;
    bool tls;
    std::vector<std::string> dial;
  };
  const std::vector<Case> ok{
      {"ws://192.0.2.10:8786/cluster?a=1&__velmor_dial_host=198.51.100.7,,198.51.100.8&b=2", "192.0.2.10", 8786,
       "/cluster?a=1&b=2", false, {"198.51.100.7", "198.51.100.8"}},
      {"wss://192.0.2.10", "192.0.2.10", 443, "/", true, {}},
      {"ws://192.0.2.10", "192.0.2.10", 80, "/", false, {}},
      {"192.0.2.10", "192.0.2.10", 80, "/", false, {}},
      {"ws://[::1]:9000/x", "::1", 9000, "/x", false, {}},
      {"ws://h:1/p?__velmor_dial_host=198.51.100.7", "h", 1, "/p", false, {"198.51.100.7"}},
      {"ws://h:1/p?", "h", 1, "/p", false, {}},
      {"ws://h:1/p?__velmor_dial_host", "h", 1, "/p", false, {}},
      {"ws://h:1/p?&&x=1&&", "h", 1, "/p?x=1", false, {}},
      {"ws://h:1/p?__velmor_dial_host=198.51.100.7&__velmor_dial_host=198.51.100.8&__VELMOR_DIAL_HOST=z", "h", 1,
       "/p?__VELMOR_DIAL_HOST=z", false, {"198.51.100.7", "198.51.100.8"}},
      {"ws://h:1/p?x=1&x=1&__velmor_dial_host=a%2Cb, c", "h", 1, "/p?x=1&x=1", false, {"a%2Cb", " c"}},
  };
  for (const Case& c : ok) {
    auto r = parse_ws_address(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, (WsAddress{c.host, c.port, c.path, c.tls, c.dial})) << c.in;
  }
  const std::vector<std::pair<const char*, std::string>> bad{
      {"ws://h:80?x=1", "invalid port \"80?x=1\" in address \"h:80?x=1\""},
      {"ws://:80/x", "address has empty host: ws://:80/x"},
      {"WS://h", "invalid port \"\" in address \"WS:\""},
      {"ws://::1:9000/x", "invalid address \"::1:9000\"; maybe: ipv6 needs brackets like [::1]"},
  };
  for (const auto& [in, text] : bad) {
    auto r = parse_ws_address(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error(), CommError::io(text)) << in;
  }
}

TEST(WsByteStream, ChunkSetting) {
  // A leading plus is accepted. Zero, negative, non-numeric, overflowing and empty values all fall
  // back to the default of 8388608 bytes, which is 8 MiB.
  const std::vector<std::pair<const char*, std::uint64_t>> cases{
      {"1024", 1024}, {"+7", 7}, {"0", 8388608}, {"-5", 8388608}, {"abc", 8388608},
      {"123456789012345678901234567890", 8388608}, {"", 8388608}};
  for (const auto& [v, want] : cases) {
    settings::set("VELMOR_WS_WRITE_CHUNK_BYTES", v);
    EXPECT_EQ(ws_write_chunk(), want) << v;
  }
  // Settings outlive the test, so the value is removed here; the check after it covers the unset
  // case as well.
  settings::unset("VELMOR_WS_WRITE_CHUNK_BYTES");
  EXPECT_EQ(ws_write_chunk(), 8388608u);
}

// ---------------------------------------------------------------------------
// The byte stream against a bare WebSocket peer.

struct RawPair {
  std::unique_ptr<WsTcp> client;  // bare
  std::unique_ptr<WsTcp> server;  // to be wrapped
};

Task<RawPair> raw_pair() {
  auto ex = co_await executor();
  // Port 0 lets the system choose a free port, which local_endpoint then reports to the client.
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RawPair p;
  p.client = std::make_unique<WsTcp>(ex);
  // The kernel completes a TCP connection into the listen queue, so connecting before accepting
  // does not block this single coroutine.
  co_await p.client->next_layer().async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  p.server = std::make_unique<WsTcp>(std::move(s));
  configure_ws(*p.server);
  configure_ws(*p.client);
  auto done = std::make_shared<bool>(false);
  // Unlike the TCP connect, the WebSocket handshake needs both ends running, so the server's half
  // goes into a task of its own while the client's half is awaited here.
  asio::co_spawn(
      ex,
      [](WsTcp& ws, std::shared_ptr<bool> done) -> Task<void> {
        co_await ws.async_accept(asio::use_awaitable);
        *done = true;
      }(*p.server, done),
      asio::detached);
  co_await p.client->async_handshake("x", "/", asio::use_awaitable);
  while (!*done) co_await rt::sleep_for(std::chrono::milliseconds(1));
  // The accept task refers to *p.server and callers soon move that stream away, so the pair is
  // returned only after the accept has finished.
  co_return p;
}

// write_some may take less than it is offered, so the offset advances by the reported count: 20
// MiB with the default chunk takes three calls of 8, 8 and 4 MiB. The loop relies on a successful
// write accepting at least one byte. Empty data returns Ok without any write.
Task<IoResult<void>> write_all(AsyncStream& s, const Bytes& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    IoSlice slice{data.data() + off, data.size() - off};
    auto r = co_await s.write_some(std::span<const IoSlice>(&slice, 1));
    if (!r.ok()) co_return velmor_base::Err(r.error());
    off += *r;
  }
  co_return velmor_base::Ok();
}

TEST(WsByteStream, WritesAreChunkedMessages) {
  run([]() -> Task<void> {
    auto p = co_await raw_pair();
    auto bs = make_ws_byte_stream(std::move(*p.server));
    Bytes data(20 << 20);
    // 251 is prime to the power-of-two chunk size, so a chunk that was swapped, lost or repeated
    // would not line up with the expected pattern.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    auto ex = co_await executor();
    auto wrote = std::make_shared<bool>(false);
    // The data can exceed what the socket buffers hold, so the write may have to wait for the
    // client to read. Awaiting it here, before the read loop, could stall both sides.
    asio::co_spawn(
        ex,
        [](AsyncStream& s, const Bytes& d, std::shared_ptr<bool> w) -> Task<void> {
          auto r = co_await write_all(s, d);
          EXPECT_TRUE(r.ok());
          *w = true;
        }(*bs, data, wrote),
        asio::detached);
    // The limit is above the full 20 MiB, so data sent as one message would show up in sizes
    // instead of as a read error.
    p.client->read_message_max(64 << 20);
    Bytes got;
    std::vector<std::size_t> sizes;
    // Each async_read ends at a message boundary and gets a fresh buffer, so b.size() is the
    // length of exactly one message.
    while (got.size() < data.size()) {
      beast::flat_buffer b;
      co_await p.client->async_read(b, asio::use_awaitable);
      sizes.push_back(b.size());
      const auto* d = static_cast<const std::uint8_t*>(b.data().data());
      got.insert(got.end(), d, d + b.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8388608, 8388608, 4194304}));
    EXPECT_EQ(got, data);
    while (!*wrote) co_await rt::sleep_for(std::chrono::milliseconds(1));

    // The setting is read at each write; a gathered write is one message.
    settings::set("VELMOR_WS_WRITE_CHUNK_BYTES", "1024");
    // With the two head bytes, 3002 bytes are offered. The limit of 1024 applies to the slices
    // together, so a single message of 1024 bytes goes out and the caller is told that count.
    Bytes small(3000, 7);
    const std::uint8_t head[2] = {1, 2};
    IoSlice slices[2] = {{head, 2}, {small.data(), small.size()}};
    auto n = co_await bs->write_some(std::span<const IoSlice>(slices, 2));
    // Unset before the assertions, because a failing CO_ASSERT would leave the coroutine with the
    // small chunk still in force.
    settings::unset("VELMOR_WS_WRITE_CHUNK_BYTES");
    CO_ASSERT(n.ok());
    EXPECT_EQ(*n, 1024u);
    beast::flat_buffer b;
    co_await p.client->async_read(b, asio::use_awaitable);
    EXPECT_EQ(b.size(), 1024u);
    // A zero-length write sends an empty message.
    auto z = co_await bs->write_some({});
    CO_ASSERT(z.ok());
    EXPECT_EQ(*z, 0u);
    beast::flat_buffer e;
    co_await p.client->async_read(e, asio::use_awaitable);
    EXPECT_EQ(e.size(), 0u);
    // got_binary describes the latest message, so this shows that the empty one was sent as binary
    // too.
    EXPECT_TRUE(p.client->got_binary());
  }());
}

TEST(WsByteStream, ReadsSkipControlAndEmptyMessagesAndEndOnClose) {
  run([]() -> Task<void> {
    struct Case {
      const char* what;
      int ending;  // 0 text, 1 close 1000, 2 close without code
      std::string error;
    };
    // Each ending has its own error text. A close frame with a code reports the code and the
    // reason, which is empty here; one without a code reports only the close.
    const std::vector<Case> cases{{"text message", 0, "ws text frame on binary-only transport"},
                                  {"close with code", 1, "ws closed: code=1000 reason="},
                                  {"close without code", 2, "ws closed"}};
    for (const Case& c : cases) {
      auto p = co_await raw_pair();
      auto bs = make_ws_byte_stream(std::move(*p.server));
      Bytes big(1 << 20);
      for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
      const Bytes tail{1, 2, 3};
      // The peer writes from a task of its own: nothing reads until it is done.
      auto ex = co_await executor();
      auto peer_done = std::make_shared<bool>(false);
      // The task borrows big and tail from this loop iteration, so the iteration waits for
      // peer_done before they are destroyed.
      asio::co_spawn(
          ex,
          [](WsTcp& peer, const Bytes& big, const Bytes& tail, int ending, std::shared_ptr<bool> done) -> Task<void> {
            // A Beast stream sends text unless told otherwise, and the choice holds for later
            // messages, so it is set once here and switched back only for the text ending.
            peer.binary(true);
            co_await peer.async_write(asio::buffer(big), asio::use_awaitable);
            // The empty message and the two control frames sit between the data messages, where
            // the reader must pass over them without returning a zero count.
            co_await peer.async_write(asio::const_buffer(), asio::use_awaitable);
            co_await peer.async_ping({}, asio::use_awaitable);
            co_await peer.async_pong({}, asio::use_awaitable);
            co_await peer.async_write(asio::buffer(tail), asio::use_awaitable);
            if (ending == 0) {
              peer.text(true);
              co_await peer.async_write(asio::buffer(std::string("hi")), asio::use_awaitable);
            } else {
              // Beast sends its close frame and then reads until the other side closes, so this
              // completes only after the stream under test has dealt with the close. The result
              // does not matter to the test.
              auto [ec] = co_await peer.async_close(
                  ending == 1 ? websocket::close_reason(websocket::close_code::normal) : websocket::close_reason(),
                  kTuple);
              (void)ec;
            }
            *done = true;
          }(*p.client, big, tail, c.ending, peer_done),
          asio::detached);
      // 1 MiB through reads of at most 256 KiB straight into the destination, then the 3-byte
      // message.
      Bytes got;
      std::vector<std::uint8_t> dst(256 << 10);
      int reads = 0;
      while (got.size() < big.size() + tail.size()) {
        auto r = co_await bs->read_some(dst, {});
        // A count of zero means end of stream, so passing the empty message on as a zero-length
        // read would look like an early end.
        CO_ASSERT(r.ok() && *r > 0);
        got.insert(got.end(), dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(*r));
        ++reads;
      }
      // 1 MiB in reads of at most 256 KiB takes at least four, and the separate 3-byte message at
      // least one more. Short reads may add to that, hence a lower bound.
      EXPECT_GE(reads, 5) << c.what;
      EXPECT_EQ(Bytes(got.begin(), got.begin() + (1 << 20)), big);
      // All data has been delivered by now, so this read is the first to meet the ending and must
      // report it as an error.
      auto end = co_await bs->read_some(dst, {});
      CO_ASSERT(!end.ok());
      EXPECT_EQ(end.error().text, c.error) << c.what;
      if (c.ending != 0) {
        // Every read after the end reports end of stream.
        auto again = co_await bs->read_some(dst, {});
        CO_ASSERT(again.ok());
        EXPECT_EQ(*again, 0u) << c.what;
      }
      while (!*peer_done) co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
  }());
}

TEST(WsByteStream, OversizedMessageFailsTheReaderAndShutdownSendsClose) {
  run([]() -> Task<void> {
    auto p = co_await raw_pair();
    auto bs = make_ws_byte_stream(std::move(*p.server));
    p.client->binary(true);
    // One byte more than 16 MiB, sent as a single message, is enough to pass the stream's read
    // limit.
    Bytes big((16 << 20) + 1);
    auto ex = co_await executor();
    asio::co_spawn(
        ex,
        [](WsTcp& ws, const Bytes& b) -> Task<void> {
          // The reader gives up on this message, so the write may fail; its outcome is taken as
          // values and dropped.
          auto [ec, n] = co_await ws.async_write(asio::buffer(b), kTuple);
          (void)ec;
          (void)n;
        }(*p.client, big),
        asio::detached);
    std::vector<std::uint8_t> dst(1 << 16);
    auto r = co_await bs->read_some(dst, {});
    CO_ASSERT(!r.ok());
    EXPECT_NE(r.error().text.find("exceeded the locally configured limit"), std::string::npos) << r.error().text;
    // The failure is reported once. After it the stream behaves as ended and returns zero.
    auto again = co_await bs->read_some(dst, {});
    CO_ASSERT(again.ok());
    EXPECT_EQ(*again, 0u);

    // Shutdown needs a stream that is still open, and the first pair has already failed, so a
    // second one is made.
    auto q = co_await raw_pair();
    auto qs = make_ws_byte_stream(std::move(*q.server));
    // Runs beside the client's read, so the client can receive and answer the close frame while
    // shutdown is in progress.
    asio::co_spawn(
        ex, [](WsByteStreamBase& s) -> Task<void> { EXPECT_TRUE((co_await s.shutdown()).ok()); }(*qs), asio::detached);
    beast::flat_buffer b;
    auto [ec, rn] = co_await q.client->async_read(b, kTuple);
    (void)rn;
    EXPECT_EQ(ec, websocket::error::closed);
    // Code none means that the close frame carried no status code.
    EXPECT_EQ(q.client->reason().code, websocket::close_code::none);
  }());
}

// ---------------------------------------------------------------------------
// Listener and dialing.

Task<CommResult<std::unique_ptr<Comm>>> accept_one(Listener& l) {
  // Accepting has two stages: the listener's result holds a task, and awaiting that task yields
  // the comm or the error for this one peer.
  auto p = co_await l.accept();
  if (!p.ok()) co_return velmor_base::Err(std::move(p).error());
  co_return co_await std::move(*p);
}

struct Dialled {
  // Both sides start as errors, so one that never completes reads as failed.
  CommResult<std::unique_ptr<Comm>> client = velmor_base::Err(CommError::channel_closed());
  CommResult<std::unique_ptr<Comm>> server = velmor_base::Err(CommError::channel_closed());
};

Task<Dialled> connect_and_accept(Transport& client, Listener& l, std::string address) {
  auto ex = co_await executor();
  auto done = std::make_shared<bool>(false);
  // Flag and result are shared with the accept task, so it can still write to them if it finishes
  // after this function has stopped waiting.
  auto out = std::make_shared<CommResult<std::unique_ptr<Comm>>>(velmor_base::Err(CommError::channel_closed()));
  // connect finishes only when the server answers, so the accept has to be under way at the same
  // time.
  asio::co_spawn(
      ex,
      [](Listener& l, std::shared_ptr<bool> done, std::shared_ptr<CommResult<std::unique_ptr<Comm>>> out) -> Task<void> {
        *out = co_await accept_one(l);
        *done = true;
      }(l, done, out),
      asio::detached);
  Dialled d;
  d.client = co_await client.connect(std::move(address));
  // Waits for about two seconds at most (1000 times 2 ms). If the accept has not finished by then,
  // the server side stays at channel_closed and the test fails instead of hanging.
  for (int i = 0; i < 1000 && !*done; ++i) co_await rt::sleep_for(std::chrono::milliseconds(2));
  d.server = std::move(*out);
  co_return d;
}

Task<void> exchange(Comm& a, Comm& b) {
  // Transfers pass only between peers that have registered (or that dialled).
  peer_registered(a);
  peer_registered(b);
  CO_ASSERT((co_await a.send(client_msg(1))).ok());
  auto m = co_await b.recv();
  CO_ASSERT(m.ok());
  EXPECT_EQ(client_of(*m), "c1");
  CO_ASSERT((co_await b.send_batch(client_batch(10, 20))).ok());
  // A batch may arrive in several pieces, so messages are counted until all 20 are in.
  std::size_t n = 0;
  while (n < 20) {
    auto r = co_await a.recv_batch(100);
    CO_ASSERT(r.ok());
    n += r->size();
  }
  // A transfer larger than one message.
  std::vector<velmor_core::KeyedValue> keys;
  velmor_core::SerializedValue v;
  v.header = {9};
  // 9 MiB and 5 bytes is more than the default 8 MiB chunk, so the transfer spans several
  // WebSocket messages and the receiver has to join them.
  Bytes big((9 << 20) + 5);
  // The product with 31 repeats every 256 bytes; adding i >> 10 shifts the pattern at each KiB, so
  // neighbouring blocks differ and misplaced data is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 10));
  v.buffers.push_back(big);
  keys.emplace_back(TaskKey("x-1"), std::move(v), static_cast<std::int64_t>(big.size()));
  // The estimates run parallel to keys: one key, so one entry, here without an estimate.
  std::vector<std::optional<CompressionEstimates>> est{std::nullopt};
  auto pre = precompress_receive_data(keys, est, 0.0);
  CO_ASSERT((co_await a.send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("s"), 1, 2, pre)).ok());
  auto msg = co_await b.recv();
  CO_ASSERT(msg.ok());
  const auto& rd = std::get<velmor_core::to_worker::ReceiveData>(std::get<Message::ToWorker>(*msg).msg);
  CO_ASSERT(rd.keys.size() == 1u);
  EXPECT_EQ(std::get<1>(rd.keys[0]).buffers.at(0), big);
  inbound_give_back(big.size());
}

TEST(WsTransport, ListenAddressesAndEndToEnd) {
  run([]() -> Task<void> {
    auto t = std::make_shared<WsTransport>("/cluster", nullptr);
    EXPECT_EQ(t->new_address(), "ws://127.0.0.1:0/cluster");
    EXPECT_EQ(WsTransport("/", nullptr).new_address(), "ws://127.0.0.1:0/");
    EXPECT_FALSE(t->verifies_client_certs());
    auto wss = co_await t->listen("wss://127.0.0.1:0/cluster");
    CO_ASSERT(!wss.ok());
    EXPECT_EQ(wss.error(), CommError::io("wss:// listener not supported \u2014 TLS termination belongs at the proxy"));
    // The listener serves the transport's path, whatever path it is given.
    auto l = co_await t->listen("ws://127.0.0.1:0/other");
    CO_ASSERT(l.ok());
    const std::string addr((*l)->address());
    EXPECT_EQ(addr.rfind("ws://127.0.0.1:", 0), 0u);
    // 8 is the length of "/cluster", so this compares the end of the address; the "/other" passed
    // to listen must not appear there.
    EXPECT_EQ(addr.substr(addr.size() - 8), "/cluster");
    auto d = co_await connect_and_accept(*t, **l, addr);
    CO_ASSERT(d.client.ok() && d.server.ok());
    co_await exchange(**d.client, **d.server);
    // Run again with the roles swapped, so the large transfer crosses the connection in both
    // directions.
    co_await exchange(**d.server, **d.client);
    // A query after the served path is accepted.
    auto q = co_await connect_and_accept(*t, **l, addr + "?token=1");
    EXPECT_TRUE(q.client.ok() && q.server.ok());

    // A transport configured with a query accepts its own clients.
    auto tq = std::make_shared<WsTransport>("/cluster?token=1", nullptr);
    auto lq = co_await tq->listen(tq->new_address());
    CO_ASSERT(lq.ok());
    // "/cluster?token=1" has 16 characters, so finding it at size minus 16 means that the address
    // ends with it.
    EXPECT_EQ(std::string((*lq)->address()).find("/cluster?token=1"), std::string((*lq)->address()).size() - 16);
    auto dq = co_await connect_and_accept(*tq, **lq, std::string((*lq)->address()));
    EXPECT_TRUE(dq.client.ok() && dq.server.ok());
  }());
}

// A raw client: sends `request`, returns everything read until the server closes.
Task<std::string> raw_exchange(std::string port, std::string request) {
  auto ex = co_await executor();
  tcp::socket s(ex);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))),
                           asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  std::string got;
  char buf[4096];
  // Reads until the server closes or the connection fails; no bytes are added when a read reports
  // only an error. A refusal that left the connection open would therefore keep the caller
  // waiting, and an empty result means a close without any reply.
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

TEST(WsTransport, NotFoundAndSilentRefusals) {
  run([]() -> Task<void> {
    auto t = std::make_shared<WsTransport>("/cluster", nullptr);
    // No path is given here; the requests below are judged against the transport's own "/cluster".
    auto l = co_await t->listen("ws://127.0.0.1:0");
    CO_ASSERT(l.ok());
    const std::string port = port_text((*l)->address());
    auto upgrade = [](std::string target, std::string extra = "") {
      return "GET " + target +
             " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
             extra + "\r\n";
    };
    struct Case {
      const char* what;
      std::string request;
      std::string reply;
      std::string error_tail;
    };
    // Only an unserved path gets an HTTP answer, and its text names the path without the query.
    // The other refusals close without a byte and explain themselves only in the error on the
    // accepting side. For the bad version, the first "13" in the request is the version number, so
    // replacing it there leaves the rest intact.
    const std::vector<Case> cases{
        {"other path", upgrade("/nope?x=1"), "HTTP/1.1 404 Not Found\r\n\r\npath /nope not served",
         "path /nope not served"},
        {"plain request", "GET /cluster HTTP/1.1\r\nHost: x\r\n\r\n", "", "no Connection: upgrade"},
        {"bad version", upgrade("/cluster").replace(upgrade("/cluster").find("13"), 2, "12"), "",
         "unsupported Sec-WebSocket-Version"},
        {"HTTP/1.0", "GET /cluster HTTP/1.0\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "",
         "upgrade request is not HTTP/1.1"},
        {"POST", "POST /cluster HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "",
         "upgrade request method is not GET"},
    };
    auto ex = co_await executor();
    for (const Case& c : cases) {
      auto out = std::make_shared<CommResult<std::unique_ptr<Comm>>>(velmor_base::Err(CommError::channel_closed()));
      auto done = std::make_shared<bool>(false);
      asio::co_spawn(
          ex,
          [](Listener& l, std::shared_ptr<bool> done, std::shared_ptr<CommResult<std::unique_ptr<Comm>>> out) -> Task<void> {
            *out = co_await accept_one(l);
            *done = true;
          }(**l, done, out),
          asio::detached);
      const std::string reply = co_await raw_exchange(port, c.request);
      EXPECT_EQ(reply, c.reply) << c.what;
      while (!*done) co_await rt::sleep_for(std::chrono::milliseconds(1));
      CO_ASSERT(!out->ok());
      // The error includes the client's temporary port, which the test does not know, so start and
      // end are compared separately.
      EXPECT_EQ(out->error().text.rfind("ws handshake from 127.0.0.1:", 0), 0u) << out->error().text;
      EXPECT_EQ(out->error().text.substr(out->error().text.size() - c.error_tail.size()), c.error_tail) << c.what;
    }
    // The listener goes on.
    auto d = co_await connect_and_accept(*t, **l, std::string((*l)->address()));
    EXPECT_TRUE(d.client.ok() && d.server.ok());
  }());
}

TEST(WsTransport, ClientRequestAndDialHosts) {
  run([]() -> Task<void> {
    auto ex = co_await executor();
    // A raw server that records the request and closes.
    tcp::acceptor raw(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string rport = std::to_string(raw.local_endpoint().port());
    auto seen = std::make_shared<std::string>();
    // Reads up to the blank line that ends the request head. The socket then closes as the
    // coroutine ends, so the client's handshake fails without a response.
    asio::co_spawn(
        ex,
        [](tcp::acceptor& a, std::shared_ptr<std::string> seen) -> Task<void> {
          tcp::socket s = co_await a.async_accept(asio::use_awaitable);
          char buf[4096];
          while (seen->find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            seen->append(buf, n);
            if (ec) break;
          }
        }(raw, seen),
        asio::detached);
    WsTransport t("/", nullptr);
    // Names under .invalid do not resolve, so reaching the server at all shows that the dial host
    // replaced the name for the TCP connection.
    auto r = co_await t.connect("ws://velmor.invalid:" + rport + "/c?a=1&__velmor_dial_host=127.0.0.1");
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().text.rfind("all ws dial attempts failed: ws handshake via 127.0.0.1: ", 0), 0u) << r.error().text;
    // The Host header still carries the name from the address and not the dial host. The dial
    // parameter is gone from the target while a=1 stays.
    const std::string prefix = "GET /c?a=1 HTTP/1.1\r\nHost: velmor.invalid:" + rport +
                               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: ";
    EXPECT_EQ(seen->substr(0, prefix.size()), prefix) << *seen;
    // The key is 16 bytes in base64, which is 24 characters, and the head ends with 4 line-end
    // characters. An exact total shows that no further header follows the key.
    EXPECT_EQ(seen->size(), prefix.size() + 24 + 4) << *seen;
    EXPECT_EQ(seen->substr(seen->size() - 4), "\r\n\r\n");

    // Fallback in order: 127.0.0.2 refuses (the listener binds 127.0.0.1 only).
    auto tr = std::make_shared<WsTransport>("/p", nullptr);
    auto l = co_await tr->listen("ws://127.0.0.1:0");
    CO_ASSERT(l.ok());
    const std::string port = port_text((*l)->address());
    auto d = co_await connect_and_accept(*tr, **l,
                                         "ws://velmor.invalid:" + port + "/p?__velmor_dial_host=127.0.0.2,127.0.0.1");
    EXPECT_TRUE(d.client.ok()) << (d.client.ok() ? "" : d.client.error().text);
    EXPECT_TRUE(d.server.ok());
    auto both = co_await tr->connect("ws://velmor.invalid:" + port + "/p?__velmor_dial_host=127.0.0.2,127.0.0.3");
    CO_ASSERT(!both.ok());
    // Both targets refuse, and the text names just the last one tried.
    EXPECT_EQ(both.error().text, "all ws dial attempts failed: TCP connect to 127.0.0.3:" + port + ": Connection refused");
    // A request that cannot be built ends the connect at its first connected target.
    auto bad = co_await tr->connect("ws://127.0.0.1:" + port + "/a\x01" + "b?__velmor_dial_host=127.0.0.2,127.0.0.1");
    CO_ASSERT(!bad.ok());
    // The text lacks the "all ws dial attempts failed" prefix: this error is returned as it is and
    // not collected as one more failed attempt.
    EXPECT_EQ(bad.error().text.rfind("build ws request: ", 0), 0u) << bad.error().text;
  }());
}

TEST(WsTransport, DialAttemptLimit) {
  set_dial_attempt_limit_for_tests(std::chrono::milliseconds(200));
  run([]() -> Task<void> {
    auto ex = co_await executor();
    // Nothing accepts on this socket, yet the TCP connect succeeds through the listen queue. The
    // WebSocket handshake then gets no answer, so the time limit is what ends an attempt.
    tcp::acceptor silent(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(silent.local_endpoint().port());
    WsTransport t("/", nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await t.connect("ws://127.0.0.1:" + port + "/?__velmor_dial_host=127.0.0.1,127.0.0.1");
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().text, "all ws dial attempts failed: ws handshake via 127.0.0.1: timed out");
    // Two attempts of 200 ms should take about 0.4 s. The wide margin tolerates a slow machine but
    // still fails if the short limit is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }());
  // The limit outlives the test, so it is set again outside the coroutine, where it also runs
  // after a failed CO_ASSERT.
  set_dial_attempt_limit_for_tests(std::chrono::seconds(10));
}

TEST(InnerTls, BuildTable) {
  TempDir dir;
  Material m = make_material(dir, "m");
  struct Case {
    const char* what;
    std::optional<std::string> cert, key, ca;
    std::string error_prefix;
  };
  // config_of throws if loading the files fails, so these combinations pass that step and the
  // refusal under test comes from InnerTls::build.
  const std::vector<Case> cases{
      {"cert only", m.cert, std::nullopt, m.cert, "inner TLS cert and key must be set together"},
      {"key only", std::nullopt, m.key, m.cert, "inner TLS cert and key must be set together"},
      {"no CA with cert and key", m.cert, m.key, std::nullopt, "client verifier: "},
  };
  for (const Case& c : cases) {
    auto r = InnerTls::build(config_of(c.cert, c.key, c.ca));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text.rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error().text;
  }
  // A CA alone is enough to dial out but gives no server side, so the build succeeds and it is
  // listen that refuses.
  auto ca_only = InnerTls::build(config_of(std::nullopt, std::nullopt, m.cert));
  ASSERT_TRUE(ca_only.ok());
  EXPECT_FALSE((*ca_only)->has_server_config());
  auto t = std::make_shared<WsTransport>("/", *ca_only);
  EXPECT_FALSE(t->verifies_client_certs());
  auto l = run(t->listen("ws://127.0.0.1:0"));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), CommError::io("WS listener with inner mTLS requires server cert+key in TlsConfig"));
  auto full = InnerTls::build(config_of(m.cert, m.key, m.cert));
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(WsTransport("/", *full).verifies_client_certs());
}

TEST(WsTransport, InnerMutualTls) {
  TempDir dir;
  Material m = make_material(dir, "m");
  // Self-signed separately, so a check against the first certificate as CA rejects it although its
  // names are the same.
  Material stranger = make_material(dir, "s");
  // One certificate plays all the parts here: server certificate, client certificate and, being
  // self-signed, the CA for both directions.
  auto inner = InnerTls::build(config_of(m.cert, m.key, m.cert)).value();
  run([&]() -> Task<void> {
    auto server = std::make_shared<WsTransport>("/", inner);
    auto l = co_await server->listen("ws://127.0.0.1:0");
    CO_ASSERT(l.ok());
    const std::string addr((*l)->address());
    auto d = co_await connect_and_accept(*server, **l, addr);
    CO_ASSERT(d.client.ok() && d.server.ok());
    co_await exchange(**d.client, **d.server);

    struct Case {
      const char* what;
      TlsConfig client;
    };
    std::vector<Case> cases;
    cases.push_back({"no client certificate", config_of(std::nullopt, std::nullopt, m.cert)});
    cases.push_back({"certificate from elsewhere", config_of(stranger.cert, stranger.key, m.cert)});
    for (Case& c : cases) {
      auto ct = std::make_shared<WsTransport>("/", InnerTls::build(c.client).value());
      auto r = co_await connect_and_accept(*ct, **l, addr);
      // The server must refuse in both cases. What the client sees depends on timing, so both
      // outcomes are handled below.
      CO_ASSERT(!r.server.ok());
      EXPECT_EQ(r.server.error().text.rfind("inner mTLS from 127.0.0.1:", 0), 0u) << r.server.error().text;
      if (!r.client.ok()) {
        EXPECT_EQ(r.client.error().text.rfind("all ws dial attempts failed: inner mTLS handshake via 127.0.0.1: ", 0), 0u)
            << r.client.error().text;
      } else {
        // Under TLS 1.3 the client finishes first; its first read fails.
        EXPECT_FALSE((co_await (*r.client)->recv()).ok()) << c.what;
      }
    }
    // No CA file on the client: the server cannot be verified.
    auto no_ca = std::make_shared<WsTransport>("/", InnerTls::build(config_of(std::nullopt, std::nullopt, std::nullopt)).value());
    auto r = co_await connect_and_accept(*no_ca, **l, addr);
    CO_ASSERT(!r.client.ok());
    EXPECT_EQ(r.client.error().text.rfind("all ws dial attempts failed: inner mTLS handshake via 127.0.0.1: ", 0), 0u)
        << r.client.error().text;
  }());
}

// A test wss endpoint: TLS with the given material, then a WebSocket, then a StreamComm.
Task<CommResult<std::unique_ptr<Comm>>> wss_server_once(tcp::acceptor& acc, asio::ssl::context& ctx) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  WsTls ws(std::move(s), ctx);
  // The layers come up in order: the TLS handshake has to finish before the WebSocket upgrade can
  // travel over it.
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) co_return velmor_base::Err(CommError::io(hec.message()));
  configure_ws(ws);
  auto [aec] = co_await ws.async_accept(kTuple);
  if (aec) co_return velmor_base::Err(CommError::io(aec.message()));
  // The stream is moved into the comm, which from here on owns the socket together with its TLS
  // and WebSocket layers.
  co_return std::unique_ptr<Comm>(std::make_unique<StreamComm>(make_ws_byte_stream(std::move(ws))));
}

TEST(WsTransport, WssOuterTls) {
  TempDir dir;
  Material m = make_material(dir, "m");
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(m.cert);
  ctx.use_private_key_file(m.key, asio::ssl::context::pem);
  run([&]() -> Task<void> {
    auto ex = co_await executor();
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(acc.local_endpoint().port());
    WsTransport t("/", nullptr);
    // The public roots do not know the test CA.
    auto srv = std::make_shared<CommResult<std::unique_ptr<Comm>>>(velmor_base::Err(CommError::channel_closed()));
    // The helper serves a single connection, so it is spawned again for the second successful TCP
    // connect further down. The acceptor and the context are declared outside and shared by both.
    asio::co_spawn(
        ex,
        [](tcp::acceptor& a, asio::ssl::context& c, std::shared_ptr<CommResult<std::unique_ptr<Comm>>> out) -> Task<void> {
          *out = co_await wss_server_once(a, c);
        }(acc, ctx, srv),
        asio::detached);
    auto r = co_await t.connect("wss://127.0.0.1:" + port + "/");
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().text.rfind("all ws dial attempts failed: TLS handshake via 127.0.0.1: ", 0), 0u) << r.error().text;

    auto bad_name = co_await t.connect("wss://bad name:" + port + "/");
    CO_ASSERT(!bad_name.ok());

    // Trusting the test CA, the same endpoint works end to end.
    set_public_roots_for_tests(config_of(std::nullopt, std::nullopt, m.cert).roots);
    asio::co_spawn(
        ex,
        [](tcp::acceptor& a, asio::ssl::context& c, std::shared_ptr<CommResult<std::unique_ptr<Comm>>> out) -> Task<void> {
          *out = co_await wss_server_once(a, c);
        }(acc, ctx, srv),
        asio::detached);
    // The address names localhost and the dial host supplies the IP. make_material puts both into
    // the certificate by default.
    auto ok = co_await t.connect("wss://localhost:" + port + "/?__velmor_dial_host=127.0.0.1");
    // Cleared before the assertions, so an early exit does not leave the test CA in place for
    // later tests.
    set_public_roots_for_tests(nullptr);
    CO_ASSERT(ok.ok());
    // srv holds an error until the server task stores a comm, so its state serves as the flag. The
    // wait ends after about a second.
    for (int i = 0; i < 500 && !srv->ok(); ++i) co_await rt::sleep_for(std::chrono::milliseconds(2));
    CO_ASSERT(srv->ok());
    co_await exchange(**ok, ***srv);
  }());
}

// Three peers stall at once, each in another handshake; all are dropped at the 3 s deadline.
TEST(HandshakeDeadlines, SilentAndStallingPeers) {
  TempDir dir;
  Material m = make_material(dir, "m");
  auto tls = TlsTransport::create(config_of(m.cert, m.key, std::nullopt)).value();
  auto inner = InnerTls::build(config_of(m.cert, m.key, m.cert)).value();
  run([&]() -> Task<void> {
    auto ex = co_await executor();
    auto ws_plain = std::make_shared<WsTransport>("/", nullptr);
    auto ws_inner = std::make_shared<WsTransport>("/", inner);
    auto lt = co_await tls->listen("127.0.0.1:0");
    auto lw = co_await ws_plain->listen("ws://127.0.0.1:0");
    auto li = co_await ws_inner->listen("ws://127.0.0.1:0");
    CO_ASSERT(lt.ok() && lw.ok() && li.ok());
    // Turns a listener's address, with or without scheme and path, into a loopback endpoint.
    auto ep = [](std::string_view a) {
      return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port_text(a))));
    };
    // These two connect and then send nothing, so one stalls the TLS handshake and the other the
    // WebSocket upgrade.
    tcp::socket silent_tls(ex), silent_ws(ex);
    co_await silent_tls.async_connect(ep((*lt)->address()), asio::use_awaitable);
    co_await silent_ws.async_connect(ep((*lw)->address()), asio::use_awaitable);
    WsTcp stall(ex);
    co_await stall.next_layer().async_connect(ep((*li)->address()), asio::use_awaitable);

    struct Out {
      std::vector<std::string> errors;
    };
    auto out = std::make_shared<Out>();
    // Captures nothing and takes its state as parameters, because a coroutine copies parameters
    // into its frame, whereas captures would stay in the lambda object.
    auto drive = [](Listener& l, std::shared_ptr<Out> out) -> Task<void> {
      auto r = co_await accept_one(l);
      out->errors.push_back(r.ok() ? "ok" : r.error().text);
    };
    // The clock starts before the accepts are spawned. They run side by side, so three deadlines
    // of 3 s overlap instead of adding up to 9 s.
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(ex, drive(**lt, out), asio::detached);
    asio::co_spawn(ex, drive(**lw, out), asio::detached);
    asio::co_spawn(ex, drive(**li, out), asio::detached);
    co_await stall.async_handshake("x", "/", asio::use_awaitable);  // then nothing of the inner layer
    while (out->errors.size() < 3) co_await rt::sleep_for(std::chrono::milliseconds(5));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    // Handling even two peers one after the other would take about 6 s, so staying under 5 s shows
    // that the deadlines overlap.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    int tls_timeouts = 0, ws_timeouts = 0;
    // The errors arrive in no fixed order, so they are sorted by their text and counted.
    for (const auto& e : out->errors) {
      if (e.rfind("TLS handshake from 127.0.0.1:", 0) == 0 && e.ends_with(" timed out")) ++tls_timeouts;
      if (e.rfind("ws handshake from 127.0.0.1:", 0) == 0 && e.ends_with(" timed out")) ++ws_timeouts;
    }
    EXPECT_EQ(tls_timeouts, 1) << out->errors[0] << " | " << out->errors[1] << " | " << out->errors[2];
    // The peer that stalled in the inner TLS layer is reported with the WebSocket handshake text
    // too, which makes two.
    EXPECT_EQ(ws_timeouts, 2);
  }());
}

}  // namespace ws_test
}  // namespace velmor_comm
