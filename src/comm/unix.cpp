/*
 * Carries comm streams over Unix-domain sockets: it binds, accepts and dials them, and wraps each
 * connected socket in a StreamComm. Both listening and dialing first reduce the address to a bare
 * path and check that a socket address can hold it. Listening probes a socket file already at the
 * path and replaces it only when the probe is refused, then records the device and inode of the
 * file it bound. The listener compares that pair again on destruction, before it unlinks anything.
 * Accepted and dialed sockets go through the same wrapping step, so they get the same buffer sizes
 * and byte counters.
 */
#include "comm/unix.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <utility>

#include "comm/tcp_socket.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
namespace rt = velmor_base::rt;
using velmor_base::Err;
using local = asio::local::stream_protocol;

namespace {

// Shared by all transports in the process, so no two generated addresses carry the same number;
// the pid in the name separates processes.
std::atomic<std::uint64_t> COUNTER{0};

std::string path_of(std::string_view address) {
  constexpr std::string_view kScheme = "unix://";
  if (address.substr(0, kScheme.size()) == kScheme) address.remove_prefix(kScheme.size());
  return std::string(address);
}

// The socket address for a path, or the error a socket call would give for it.
std::optional<rt::ErrorCode> endpoint_error(const std::string& path) {
  if (path.find('\0') != std::string::npos) return rt::ErrorCode(EINVAL, boost::system::system_category());
  // Equality is refused too, because the terminating NUL needs a byte. Checking here also keeps
  // the local::endpoint constructor, which throws on a path that is too long, from being reached
  // with one.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return rt::ErrorCode(ENAMETOOLONG, boost::system::system_category());
  return std::nullopt;
}

// Device and inode together name one file, so a file recreated under the same path can be told
// from the earlier one. Empty when stat fails.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

std::unique_ptr<StreamComm> unix_stream_comm(local::socket sock) {
  rt::ErrorCode ec;
  // Errors land in ec and are ignored: the connection works with whatever buffer size the kernel
  // grants.
  sock.set_option(asio::socket_base::send_buffer_size(kUnixSocketBufferBytes), ec);
  sock.set_option(asio::socket_base::receive_buffer_size(kUnixSocketBufferBytes), ec);
  return std::make_unique<StreamComm>(
      std::make_shared<SocketStream<local::socket>>(std::move(sock), &UNIX_BYTES_READ, &UNIX_BYTES_WRITTEN));
}

// The process at the other end, which is all a Unix-domain peer has for an address.
std::string peer_process(local::socket& sock) {
  // The kernel records these credentials when the connection is made. The result is only a label,
  // so a failed lookup falls back to "unix" and does not refuse the peer.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "unix";
  return fmt::format("pid={} uid={}", cred.pid, cred.uid);
}

class UnixListenerWrapper final : public Listener {
 public:
  UnixListenerWrapper(local::acceptor listener, std::string path,
                      std::optional<std::pair<std::uint64_t, std::uint64_t>> identity)
      : listener_(std::move(listener)), path_(std::move(path)), address_("unix://" + path_), identity_(identity) {}

  // Removes the socket file only while it is still the one this listener bound.
  ~UnixListenerWrapper() override {
    // Without a recorded identity nothing is unlinked. This runs before listener_ is destroyed, so
    // the socket is still open while its file is compared and removed.
    if (identity_ && identity_of(path_) == identity_) ::unlink(path_.c_str());
  }

  Task<CommResult<Accepted>> accept_from() override {
    auto sock = co_await accept_with_retry<local::acceptor, local::socket>(listener_, AcceptTarget::Unix);
    if (!sock.ok()) co_return Err(std::move(sock).error());
    Accepted a;
    // Must come before the next line, which moves the socket away.
    a.peer = peer_process(*sock);
    a.pending = ready_connection(unix_stream_comm(std::move(sock).value()));
    co_return a;
  }
  std::string_view address() const override { return address_; }

 private:
  local::acceptor listener_;
  // Declared ahead of address_, whose initializer reads it; members are initialized in declaration
  // order.
  std::string path_;
  std::string address_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_;
};

CommError bind_error(const std::string& path, const rt::ErrorCode& ec) {
  return CommError::io(fmt::format("bind {}: {}", quoted(path), ec.message()));
}

}  // namespace

std::string UnixTransport::new_address() {
  const std::uint64_t n = COUNTER.fetch_add(1);
  const std::string dir = velmor_base::settings::get_raw("TMPDIR").value_or("/tmp");
  return fmt::format("unix://{}/velmor-{}-{}.sock", dir, ::getpid(), n);
}

Task<CommResult<std::unique_ptr<Listener>>> UnixTransport::listen(std::string address) {
  const std::string path = path_of(address);
  if (path.empty()) co_return Err(CommError::io(fmt::format("unix address {} has no socket path", quoted(address))));
  auto ex = co_await asio::this_coro::executor;

  struct stat st {};
  // lstat does not follow symlinks, so a link that points to a socket counts as "not a socket" and
  // is refused. The NUL test comes first because c_str() would otherwise name a shorter path.
  const bool exists = path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISSOCK(st.st_mode))
      co_return Err(CommError::io(fmt::format("{} exists and is not a socket; refusing to replace it", quoted(path))));
    rt::ErrorCode ec;
    if (auto bad = endpoint_error(path)) {
      ec = *bad;
    } else {
      // A trial connection tells a live socket from a stale one: it succeeds while a listener is
      // there and is refused when only the file is left.
      local::socket probe(ex);
      ec = rt::open_cloexec(probe, local());
      if (!ec) std::tie(ec) = co_await probe.async_connect(local::endpoint(path), asio::as_tuple(asio::use_awaitable));
    }
    if (!ec) co_return Err(CommError::io(fmt::format("socket {} already has a live listener", quoted(path))));
    // Cancellation leaves as an exception, so it is not mistaken for a verdict on the socket file.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // Only a refused connection counts as stale. Any other error, such as missing permission,
    // proves nothing about the owner, so the file stays.
    if (ec.value() != ECONNREFUSED || ec.category() != boost::system::system_category())
      co_return Err(CommError::io(fmt::format(
          "socket {} exists but probing it failed ({}); remove it manually if it is stale", quoted(path),
          ec.message())));
    if (::unlink(path.c_str()) != 0)
      co_return Err(CommError::io(fmt::format(
          "removing stale socket {}: {}", quoted(path),
          rt::ErrorCode(errno, boost::system::system_category()).message())));
  }

  // Needed again because the check above runs only when a file already exists at the path.
  if (auto bad = endpoint_error(path)) co_return Err(bind_error(path, *bad));
  local::acceptor acc(ex);
  rt::ErrorCode ec = rt::open_cloexec(acc, local());
  if (!ec) acc.bind(local::endpoint(path), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Err(bind_error(path, ec));
  // Read after bind, which is the call that creates the file.
  auto identity = identity_of(path);
  co_return std::unique_ptr<Listener>(std::make_unique<UnixListenerWrapper>(std::move(acc), path, identity));
}

Task<CommResult<std::unique_ptr<Comm>>> UnixTransport::connect(std::string address) {
  const std::string path = path_of(address);
  auto ex = co_await asio::this_coro::executor;
  rt::ErrorCode ec;
  // Stored, not returned, so that it gets the same "connect" wording as a socket failure; each
  // later step runs only while ec is clear.
  if (auto bad = endpoint_error(path)) ec = *bad;
  local::socket sock(ex);
  if (!ec) ec = rt::open_cloexec(sock, local());
  if (!ec) std::tie(ec) = co_await sock.async_connect(local::endpoint(path), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return Err(CommError::io(fmt::format("connect {}: {}", quoted(path), ec.message())));
  }
  co_return std::unique_ptr<Comm>(unix_stream_comm(std::move(sock)));
}

}  // namespace velmor_comm
