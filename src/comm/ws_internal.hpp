// WebSocket stream types and the byte stream over them, for the WebSocket sources and
// their tests. Includes the WebSocket, TLS and socket libraries: include it nowhere else.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "comm/comm.hpp"
#include "comm/stream.hpp"

namespace velmor_comm {

using WsTcp = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using WsTls = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// Message limit (the frame limit: one limit covers both here), output buffer.
inline constexpr std::size_t kWsReadMessageMax = std::size_t{16} << 20;
inline constexpr std::size_t kWsWriteBufferBytes = std::size_t{128} << 10;

// Binary messages, no automatic fragmentation, the limits above.
void configure_ws(WsTcp& ws);
void configure_ws(WsTls& ws);

// A byte stream over a WebSocket after its handshake: reads concatenate binary message
// payloads (empty ones, pings and pongs skipped); each write sends one binary message
// of at most ws_write_chunk() bytes.
class WsByteStreamBase : public AsyncStream {
 public:
  // Sends a close frame without code or reason; a closed connection counts as done.
  virtual velmor_base::rt::Task<IoResult<void>> shutdown() = 0;
};
std::shared_ptr<WsByteStreamBase> make_ws_byte_stream(WsTcp ws);
std::shared_ptr<WsByteStreamBase> make_ws_byte_stream(WsTls ws);

struct TlsContexts;

// The server side of one accepted connection: reads the upgrade request, upgrades on the
// `served` path (anything else is answered 404 or closed), then runs the inner mutual-TLS
// layer when `inner` is given. `who` names the peer in errors. No deadline of its own.
velmor_base::rt::Task<CommResult<std::unique_ptr<Comm>>> ws_accept_upgrade(boost::asio::ip::tcp::socket sock,
                                                                           std::string who,
                                                                           std::shared_ptr<const std::string> served,
                                                                           std::shared_ptr<TlsContexts> inner);

}  // namespace velmor_comm
