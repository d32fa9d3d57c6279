// Sockets opened close-on-exec. Asio opens and accepts sockets without FD_CLOEXEC on Linux, so a
// child process started by any thread (a Python subprocess, say) would inherit them.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>

#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

using ErrorCode = boost::system::error_code;

inline bool is_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Opens `sock` (a socket or an acceptor, not yet open) for `protocol` with close-on-exec set
// atomically. Connect it with its member async_connect, which keeps the descriptor: the free
// asio::async_connect reopens sockets without the flag.
template <typename Socket, typename Protocol>
ErrorCode open_cloexec(Socket& sock, const Protocol& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return ErrorCode(errno, boost::system::system_category());
  ErrorCode ec;
  sock.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Accepts the next connection on `acceptor` into `peer` (not open) with close-on-exec set
// atomically. Errors are those of accept(2); the caller decides which to retry.
template <typename Acceptor, typename Socket>
Task<ErrorCode> accept_cloexec(Acceptor& acceptor, Socket& peer) {
  ErrorCode ec;
  acceptor.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.assign(acceptor.local_endpoint().protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ErrorCode(errno, boost::system::system_category());
    auto [wait_ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return wait_ec;
  }
}

}  // namespace velmor_base::rt
