// The TCP transport on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/net.hpp"
#include "comm/stream_manager_check.hpp"
#include "comm/tcp.hpp"
#include "comm_test_util.hpp"

namespace velmor_comm {
namespace tcp_test {

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
using namespace testing_util;

// Tells whether the IPv6 part of the address test can run. Creating the socket is not enough,
// since a host can support the address family and still have no ::1 address, so the answer comes
// from binding to it.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is still 0 from the zero-initialised struct, so the kernel picks a free one and the
  // probe cannot fail on a port already in use.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:4242" gives
// 4242. The text after it must start with a number, or std::stoi throws.
std::uint16_t port_of(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Comm> client;
  std::unique_ptr<Comm> server;
};

// Connecting before accepting works within one coroutine because the kernel completes the
// handshake from the listen queue. accept() yields a pending connection that has to be awaited in
// turn to get the Comm. The transport is a local, so the returned connections outlive it.
Task<Pair> tcp_pair() {
  TcpTransport t;
  Pair p;
  p.listener = (co_await t.listen("127.0.0.1:0")).value();
  p.client = (co_await t.connect(std::string(p.listener->address()))).value();
  auto pending = (co_await p.listener->accept()).value();
  p.server = (co_await std::move(pending)).value();
  co_return p;
}

TEST(TcpTransport, ListenAndConnectAddresses) {
  run([]() -> Task<void> {
    TcpTransport t;
    EXPECT_EQ(t.new_address(), "127.0.0.1:0");
    auto v4 = co_await t.listen("127.0.0.1:0");
    CO_ASSERT(v4.ok());
    const std::string a((*v4)->address());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the port
    // after it is picked at bind time and differs from run to run.
    EXPECT_EQ(a.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(port_of(a), 0);
    auto named = co_await t.listen("localhost:0");
    EXPECT_TRUE(named.ok());
    if (has_ipv6_loopback()) {
      auto v6 = co_await t.listen("[::1]:0");
      CO_ASSERT(v6.ok());
      const std::string b((*v6)->address());
      EXPECT_EQ(b.rfind("[::1]:", 0), 0u);
      EXPECT_NE(port_of(b), 0);
      auto c6 = co_await t.connect(b);
      EXPECT_TRUE(c6.ok());
    }
    struct Case {
      const char* address;
      const char* want;
    };
    // Each address must fail with the same text from listen and connect. Without a colon the whole
    // address is invalid; with one, the port is at fault, as in 65536, one above the largest
    // 16-bit port.
    const Case bad[] = {{"localhost", "invalid socket address"},
                        {"127.0.0.1:65536", "invalid port value"},
                        {"127.0.0.1:", "invalid port value"},
                        {"127.0.0.1:x1", "invalid port value"},
                        {"localhost:-1", "invalid port value"}};
    for (const Case& k : bad) {
      EXPECT_EQ((co_await t.listen(k.address)).error(), CommError::io(k.want)) << k.address;
      EXPECT_EQ((co_await t.connect(k.address)).error(), CommError::io(k.want)) << k.address;
    }

    // Nothing listens on a port whose listener is gone.
    std::string gone;
    {
      auto l = co_await t.listen("127.0.0.1:0");
      // The address is copied into a string declared outside the block, as the listener is
      // destroyed at the closing brace.
      gone = std::string((*l)->address());
    }
    EXPECT_EQ((co_await t.connect(gone)).error(), CommError::io("Connection refused"));
  }());
}

TEST(TcpTransport, MessagesBothWaysAndEveryDescriptorCloseOnExec) {
  run([]() -> Task<void> {
    Pair p = co_await tcp_pair();
    CO_ASSERT((co_await p.client->send(client_msg(1))).ok());
    auto big = client_msg(2);
    std::get<velmor_core::to_scheduler::RegisterClient>(std::get<Message::ToScheduler>(big).msg).client =
        TaskKey(std::string(600000, 'z'));
    // All three sends are awaited before the first receive is called, so even the message with the
    // 600000-character name must finish sending without the test reading on the other side.
    CO_ASSERT((co_await p.server->send_batch(client_batch(10, 3))).ok());
    CO_ASSERT((co_await p.client->send(big)).ok());
    auto m = co_await p.server->recv();
    CO_ASSERT(m.ok());
    EXPECT_EQ(client_of(*m), "c1");
    auto b = co_await p.server->recv();
    CO_ASSERT(b.ok());
    EXPECT_EQ(*b, big);
    auto batch = co_await p.client->recv_batch(10);
    CO_ASSERT(batch.ok());
    EXPECT_EQ(batch->size(), 3u);

    // Listening, accepted and connected sockets (and every other socket of the process).
    int sockets = 0;
    // Each entry is a link whose target starts with "socket:" for a socket. An entry that can no
    // longer be read is skipped, since descriptors may close during the walk.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (ec || target.string().rfind("socket:", 0) != 0) continue;
      ++sockets;
      EXPECT_TRUE(rt::is_close_on_exec(std::stoi(e.path().filename().string()))) << e.path();
    }
    EXPECT_GE(sockets, 3);
  }());
}

// close() from another thread ends a receive waiting on the connection's loop, and a
// connection made on one loop serves tasks of another.
TEST(TcpTransport, CloseFromAnotherThreadAndUseFromAnotherLoop) {
  auto home = rt::LoopThread::start("tcp-home").value();
  // The pair is built on the home loop while this thread blocks on the future, so its sockets
  // belong to that loop and not to the one the test body runs on.
  auto p = asio::co_spawn(home->executor(), tcp_pair(), asio::use_future).get();
  run([](Pair& p) -> Task<void> {
    CO_ASSERT((co_await p.client->send(client_msg(4))).ok());  // runs on the home loop
    auto m = co_await p.server->recv();
    CO_ASSERT(m.ok());
    EXPECT_EQ(client_of(*m), "c4");
    Comm* server = p.server.get();
    // The delay lets the receive below start waiting first. The thread holds only a raw pointer,
    // so p.server must stay in place until the join.
    std::thread closer([server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      server->close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((co_await p.server->recv()).error(), CommError::channel_closed());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Leaving the coroutine with the thread still joinable would call std::terminate, so nothing
    // between its start and this join may return early.
    closer.join();
    // The client sees the stream end.
    EXPECT_EQ((co_await p.client->recv()).error(), CommError::io("early eof"));
  }(p));
  // Sockets go with the loop they belong to.
  asio::co_spawn(home->executor(), [](Pair q) -> Task<void> { q = Pair{}; co_return; }(std::move(p)), asio::use_future).get();
  // Stopping comes last: the get() above has already waited for the pair to be destroyed on this
  // loop.
  home->stop();
}

// The test binary does not ignore SIGPIPE: a write to a gone peer must fail, not kill it.
TEST(TcpTransport, WriteToGonePeerFailsWithoutSignal) {
  run([]() -> Task<void> {
    Pair p = co_await tcp_pair();
    p.server.reset();
    p.listener.reset();
    std::vector<Message> chunk = client_batch(0, 2000);
    CommResult<void> r = velmor_base::Ok();
    // The first writes to a closed peer can still succeed, because the kernel merely buffers them.
    // The loop therefore repeats until one fails, with a short sleep for the peer's reset to
    // arrive, and gives up after 200 batches.
    for (int i = 0; i < 200 && r.ok(); ++i) {
      r = co_await p.client->send_batch(chunk);
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().kind, CommError::Kind::Io);
    // Only the prefix is compared, as the system's part of the text may be a broken pipe or a
    // connection reset, depending on timing.
    EXPECT_EQ(r.error().text.rfind("writing message batch: ", 0), 0u) << r.error().text;
  }());
}

TEST(TcpTransport, ConnectionManagerOverTcp) {
  run(check_manager_over(std::make_shared<TcpTransport>(), "127.0.0.1:0"));
}

}  // namespace tcp_test
}  // namespace velmor_comm
