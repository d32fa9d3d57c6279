// Socket byte streams and the accept loop with its retry policy, for the transports
// that run over TCP and Unix-domain sockets. Includes Asio's socket headers: include it
// only from transport sources.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/runtime/net.hpp"
#include "comm/stream.hpp"
#include "comm/tcp.hpp"

namespace velmor_comm {

namespace detail {

inline IoError io_error_of(int err) {
  return IoError{err, velmor_base::rt::ErrorCode(err, boost::system::system_category()).message()};
}
inline IoError io_error_of(const velmor_base::rt::ErrorCode& ec) { return IoError{ec.value(), ec.message()}; }

}  // namespace detail

// A connected stream socket (TCP or Unix-domain) as an AsyncStream. Writes are tried at
// once on the non-blocking descriptor and wait for readiness only when it takes nothing;
// reads are the reactor's. Writes never raise SIGPIPE. With `counters`, the bytes
// read and written are also added to those two counters.
template <typename Socket>
class SocketStream final : public AsyncStream {
 public:
  SocketStream(Socket sock, std::atomic<std::uint64_t>* read_counter = nullptr,
               std::atomic<std::uint64_t>* write_counter = nullptr)
      : ex_(sock.get_executor()), sock_(std::move(sock)), read_counter_(read_counter), write_counter_(write_counter) {
    velmor_base::rt::ErrorCode ec;
    sock_.non_blocking(true, ec);
  }

  velmor_base::rt::Executor executor() const override { return ex_; }

  velmor_base::rt::Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf,
                                                         boost::asio::cancellation_slot cancel) override {
    return read_some_then(buf, {}, cancel);
  }

  velmor_base::rt::Task<IoResult<std::size_t>> read_some_then(std::span<std::uint8_t> buf, std::span<std::uint8_t> then,
                                                              boost::asio::cancellation_slot cancel) override {
    namespace asio = boost::asio;
    // The reactor's own read: it tries the descriptor at once and otherwise waits for the next
    // edge without touching the registration. A readiness
    // wait after a read of our own would cost a read that finds nothing, a re-registration
    // (the write readiness registered since the first write that waited then wakes the loop
    // once more for nothing) and the read after the wake.
    const std::array<asio::mutable_buffer, 2> bufs{asio::buffer(buf.data(), buf.size()),
                                                   asio::buffer(then.data(), then.size())};
    auto [ec, got] =
        co_await sock_.async_receive(bufs, asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return velmor_base::Err(detail::io_error_of(ec));
    if (read_counter_) read_counter_->fetch_add(got, std::memory_order_relaxed);
    co_return got;
  }

  velmor_base::rt::Task<IoResult<std::size_t>> write_some(std::span<const IoSlice> slices) override {
    namespace asio = boost::asio;
    constexpr std::size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    const std::size_t n = std::min(slices.size(), kMaxIov);
    for (std::size_t i = 0; i < n; ++i) iov[i] = iovec{const_cast<std::uint8_t*>(slices[i].data), slices[i].len};
    for (;;) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = n;
      const ssize_t w = ::sendmsg(sock_.native_handle(), &m, MSG_NOSIGNAL);
      if (w >= 0) {
        if (write_counter_) write_counter_->fetch_add(static_cast<std::uint64_t>(w), std::memory_order_relaxed);
        co_return static_cast<std::size_t>(w);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return velmor_base::Err(detail::io_error_of(errno));
      auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return velmor_base::Err(detail::io_error_of(ec));
    }
  }

  velmor_base::rt::Task<IoResult<void>> flush() override { co_return velmor_base::Ok(); }

 private:
  velmor_base::rt::Executor ex_;
  Socket sock_;
  std::atomic<std::uint64_t>* read_counter_;
  std::atomic<std::uint64_t>* write_counter_;
};

// Which log target an accept loop reports under.
enum class AcceptTarget : std::uint8_t { Tcp, Unix };

// Logs and classifies one accept error: true when the loop accepts again (after the
// back-off for resource exhaustion, which the caller sleeps when `backoff` is set).
bool accept_error_retries(const velmor_base::rt::ErrorCode& ec, AcceptTarget target, bool& backoff);
velmor_base::rt::Task<void> accept_backoff();

// Accepts the next connection (close-on-exec), retrying connections that died before
// they were taken at once and resource exhaustion after 100 ms. Any other error ends
// with Io carrying the error's text.
template <typename Acceptor, typename Socket>
velmor_base::rt::Task<CommResult<Socket>> accept_with_retry(Acceptor& acceptor, AcceptTarget target) {
  for (;;) {
    Socket peer(acceptor.get_executor());
    velmor_base::rt::ErrorCode ec = co_await velmor_base::rt::accept_cloexec(acceptor, peer);
    if (!ec) co_return std::move(peer);
    bool backoff = false;
    if (!accept_error_retries(ec, target, backoff)) co_return velmor_base::Err(CommError::io(ec.message()));
    if (backoff) co_await accept_backoff();
  }
}

// The accept loop of every TCP listening socket.
velmor_base::rt::Task<CommResult<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint>>>
accept_tcp(boost::asio::ip::tcp::acceptor& acceptor);

// "host:port" / "[v6]:port" of an endpoint.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

// The addresses to try for "host:port": an IP literal directly, a name through the
// system resolver on the blocking pool.
velmor_base::rt::Task<CommResult<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_tcp(std::string address);

// A listening socket (close-on-exec) on the first resolved address that binds, with its
// bound address as "host:port".
velmor_base::rt::Task<CommResult<std::pair<boost::asio::ip::tcp::acceptor, std::string>>> bind_tcp(std::string address);

// A connected socket (close-on-exec) to the first resolved address that answers; the
// last failure's text otherwise.
velmor_base::rt::Task<CommResult<boost::asio::ip::tcp::socket>> connect_tcp(std::string address);

// A StreamComm over a connected TCP socket.
std::unique_ptr<StreamComm> tcp_stream_comm(boost::asio::ip::tcp::socket sock, PeerSide side = PeerSide::Dialed);

}  // namespace velmor_comm
