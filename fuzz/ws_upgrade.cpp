// WebSocket peers of a scheduler or worker: any bytes through the server side of the WebSocket
// transport (the HTTP upgrade request, then WebSocket frames) and the stream connection over
// it, fed through a socket pair as an accepted connection would be. Whatever the bytes, the
// connection ends when they do, and every message it yields encodes again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>

#include "base/runtime/loop.hpp"
#include "comm/tcp.hpp"
#include "comm/ws_internal.hpp"
#include "core/encoding.hpp"
#include "core/messages.hpp"
#include "fuzz_util.hpp"
#include "stream_peer.hpp"

using velmor_fuzz::Bytes;
namespace asio = boost::asio;
namespace rt = velmor_base::rt;
namespace ts = velmor_core::to_scheduler;
using velmor_comm::Message;

namespace {

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:8786\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// One masked frame of `opcode`, as a client sends it.
Bytes ws_frame(std::uint8_t opcode, const Bytes& payload, bool fin = true) {
  Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.insert(out.end(), mask, mask + 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ mask[i % 4]);
  return out;
}

Bytes frames_of(std::vector<Message> msgs) {
  Bytes out;
  if (!velmor_comm::frame_batch(msgs, out).ok()) std::abort();
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> seeds() {
  const Bytes upgrade(kUpgrade.begin(), kUpgrade.end());
  std::vector<Message> msgs;
  msgs.push_back(Message::to_scheduler(velmor_core::SchedulerMessage(ts::RegisterClient{velmor_core::TaskKey("c1")})));
  ts::Heartbeat hb;
  hb.worker = velmor_core::TaskKey("tcp://127.0.0.1:1");
  msgs.push_back(Message::to_scheduler(velmor_core::SchedulerMessage(std::move(hb))));
  const Bytes stream = frames_of(std::move(msgs));
  const Bytes head(stream.begin(), stream.begin() + 7);
  const Bytes tail(stream.begin() + 7, stream.end());
  const std::string other = "GET /elsewhere HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  return {
      cat({upgrade, ws_frame(0x2, stream)}),
      // A ping, the stream cut across a fragmented message and a second one, then a close.
      cat({upgrade, ws_frame(0x9, {1, 2}), ws_frame(0x2, head, false), ws_frame(0x0, {}, true), ws_frame(0x2, tail),
           ws_frame(0x8, {0x03, 0xe8})}),
      cat({upgrade, ws_frame(0x1, {'h', 'i'})}),
      cat({upgrade, ws_frame(0x2, {0x00, 0xff, 0xff, 0xff, 0xff})}),
      Bytes(other.begin(), other.end()),
  };
}

rt::Task<void> serve(asio::ip::tcp::socket s) {
  auto served = std::make_shared<const std::string>("/");
  auto conn = co_await velmor_comm::ws_accept_upgrade(std::move(s), "fuzz", served, nullptr);
  if (!conn.ok()) co_return;
  // A bound on the messages taken, so that no input keeps one execution long.
  for (int i = 0; i < 256; ++i) {
    auto batch = co_await (*conn)->recv_batch(100);
    if (!batch.ok()) break;
    for (const Message& m : *batch) VELMOR_FUZZ_CHECK(!velmor_core::encode_message(m).empty());
  }
  (*conn)->close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int server_fd = -1, client_fd = -1;
  if (!velmor_fuzz::socket_pair(server_fd, client_fd)) return 0;
  auto loop = rt::make_loop();
  // The server side takes the socket as the listener's accepted TCP socket; a stream socket
  // pair behaves as one for every operation the upgrade and the stream use.
  asio::ip::tcp::socket server(*loop);
  server.assign(asio::ip::tcp::v4(), server_fd);
  asio::local::stream_protocol::socket client(*loop);
  client.assign(asio::local::stream_protocol(), client_fd);
  asio::co_spawn(*loop, velmor_fuzz::feed_and_drain(client, data, size), asio::detached);
  rt::block_on(*loop, serve(std::move(server)));
  // The peer reads what the server wrote to its end.
  loop->restart();
  loop->run();
  return 0;
}
