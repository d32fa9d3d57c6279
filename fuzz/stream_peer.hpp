// The far end of the socket pair through which a fuzz target feeds one server connection, as
// a peer connected over the network would: it writes the input, ends its side, then reads
// whatever comes back until the server closes.
#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "base/runtime/runtime.hpp"

namespace velmor_fuzz {

// A connected pair of stream sockets: `server` for the code under test (which takes it over),
// `client` for the peer. False when the system gives none.
inline bool socket_pair(int& server, int& client) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  server = fds[0];
  client = fds[1];
  return true;
}

// Writes `data`, ends the sending side, reads to the end; the first `keep` bytes read go to
// `head`.
inline velmor_base::rt::Task<void> feed_and_drain(boost::asio::local::stream_protocol::socket& s,
                                                  const std::uint8_t* data, std::size_t size, std::string* head = nullptr,
                                                  std::size_t keep = 64) {
  namespace asio = boost::asio;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  (void)wec;
  (void)wn;
  boost::system::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (head && head->size() < keep) head->append(buf.data(), std::min(n, keep - head->size()));
  }
}

}  // namespace velmor_fuzz
