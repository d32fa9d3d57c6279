// Hostile and misconfigured peers: the cap on connections awaiting registration, and the
// standard-error lines that make refusals visible whatever the log filter.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/runtime/loop.hpp"
#include "base/settings.hpp"
#include "comm/comm_test_util.hpp"
#include "comm/inproc.hpp"
#include "comm/refusals.hpp"
#include "comm/server.hpp"
#include "comm/tcp.hpp"
#include "comm/tls.hpp"
#include "comm/tls_test_util.hpp"
#include "comm/ws.hpp"

namespace velmor_comm {
namespace server_refusal_test {

namespace asio = boost::asio;
namespace rt = velmor_base::rt;
namespace s = velmor_base::settings;
namespace ts = velmor_core::to_scheduler;
using testing_util::run;

using testing_util::register_client;
using testing_util::register_worker;
using testing_util::sched;

Message heartbeat(const char* w) {
  ts::Heartbeat hb;
  hb.worker = TaskKey(w);
  return sched(std::move(hb));
}
Message releases_keys(const char* c) {
  ts::ClientReleasesKeys r;
  r.client = TaskKey(c);
  return sched(std::move(r));
}

// A worker without threads, then a first message that registers nothing.
Message refused_first_message(int i) { return i == 0 ? register_worker("w0", 0) : sched(ts::QueryDumpState{}); }

// Standard error as the refusal lines see it.
struct Stderr {
  std::mutex mu;
  std::vector<std::string> lines;
  Stderr() {
    reset_refusal_lines_for_tests();
    s::set_stderr_writer([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l);
    });
  }
  ~Stderr() { s::set_stderr_writer({}); }
  std::vector<std::string> refused() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.starts_with("VELMOR_REFUSED ")) out.push_back(l);
    return out;
  }
};

// A setting for the length of one test; the cached values are read again on both sides.
struct ScopedSetting {
  std::string name;
  ScopedSetting(std::string n, std::string_view value) : name(std::move(n)) {
    s::set(name, value);
    s::reset_for_tests();
  }
  ~ScopedSetting() {
    s::unset(name);
    s::reset_for_tests();
  }
};

BatchHandler counting(std::shared_ptr<std::vector<std::string>> seen) {
  return [seen](TaskKey id, std::vector<Message> chunk, std::shared_ptr<ConnectionManager>) -> Task<void> {
    for (auto& m : chunk)
      if (auto* sm = std::get_if<Message::ToScheduler>(&m)) seen->push_back(id.str() + ":" + std::string(sm->msg.name()));
    co_return;
  };
}

// Polls for a condition the loop's other tasks bring about, with a generous bound.
Task<bool> eventually(std::function<bool()> pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) co_return true;
    co_await rt::sleep_for(std::chrono::milliseconds(1));
  }
  co_return pred();
}

TEST(UnregisteredCap, ANewcomerTakesThePlaceOfTheLongestWaitingAndRegisteringFreesAPlace) {
  ScopedSetting cap("VELMOR_MAX_UNREGISTERED_CONNECTIONS", "2");
  Stderr err;
  run([](Stderr& err) -> Task<void> {
    auto transport = std::make_shared<ChannelTransport>();
    auto seen = std::make_shared<std::vector<std::string>>();
    auto m = co_await ConnectionManager::bind(transport, "inproc://0", counting(seen));
    CO_ASSERT(m.ok());
    auto manager = std::move(m).value();
    auto a = (co_await transport->connect("inproc://0")).value();
    auto b = (co_await transport->connect("inproc://0")).value();
    CO_ASSERT(co_await eventually([&] { return manager->unregistered_count() == 2; }));
    auto c = (co_await transport->connect("inproc://0")).value();
    // The third is over the cap: the longest waiting is closed to make room for it.
    EXPECT_EQ((co_await a->recv()).error(), CommError::channel_closed());
    EXPECT_EQ(manager->unregistered_count(), 2u);
    CO_ASSERT((co_await c->send(register_worker("w1", 2))).ok());
    CO_ASSERT(co_await eventually([&] { return manager->unregistered_count() == 1; }));

    // Registering gave a place back: the next connection takes it without displacing b.
    auto d = (co_await transport->connect("inproc://0")).value();
    CO_ASSERT((co_await d->send(register_worker("w2", 2))).ok());
    CO_ASSERT(co_await eventually([&] { return seen->size() == 2; }));
    EXPECT_EQ(manager->unregistered_count(), 1u);  // b still waits
    EXPECT_TRUE(manager->connection("w1"));
    EXPECT_TRUE(manager->connection("w2"));
    // A connection that ends unregistered gives its place back too.
    b.reset();
    CO_ASSERT(co_await eventually([&] { return manager->unregistered_count() == 0; }));
    auto lines = err.refused();
    CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0].rfind("VELMOR_REFUSED over-unregistered-cap peer=in-process count=1 total=1: closed to make "
                             "room for a newer connection",
                             0),
              0u)
        << lines[0];
  }(err));
}

Task<void> read_to_end(asio::ip::tcp::socket& sock) {
  std::array<char, 256> buf;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

// Silent connections to 127.0.0.1:port, the i-th from 127.0.0.{2 + i % sources}; each is
// marked once the other end has closed it.
struct Flood {
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks;
  std::shared_ptr<std::vector<bool>> closed = std::make_shared<std::vector<bool>>();
  std::size_t closed_count() const { return static_cast<std::size_t>(std::count(closed->begin(), closed->end(), true)); }
  void close() {
    for (auto& s : socks) {
      boost::system::error_code ec;
      s->close(ec);
    }
  }
};
Task<Flood> flood(std::uint16_t port, int sources, int count) {
  auto ex = co_await asio::this_coro::executor;
  Flood f;
  f.closed->assign(static_cast<std::size_t>(count), false);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
    sock->open(asio::ip::tcp::v4());
    sock->bind(asio::ip::tcp::endpoint(asio::ip::make_address(fmt::format("127.0.0.{}", 2 + i % sources)), 0));
    co_await sock->async_connect(ep, asio::use_awaitable);
    rt::spawn_detached(ex, [](std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::vector<bool>> closed,
                              std::size_t at) -> Task<void> {
      co_await read_to_end(*s);
      (*closed)[at] = true;
    }(sock, f.closed, static_cast<std::size_t>(i)));
    f.socks.push_back(std::move(sock));
  }
  co_return f;
}

std::uint16_t port_of(std::string_view bound) {
  auto rest = bound.substr(bound.rfind(':') + 1);
  return static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(0, rest.find('/')))));
}

// A manager listening on TCP, the handler's record of what it was given, and where it listens.
struct TcpManager {
  std::shared_ptr<TcpTransport> transport = std::make_shared<TcpTransport>();
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ConnectionManager> manager;
  std::string addr;
  asio::ip::tcp::endpoint ep;
};
Task<std::optional<TcpManager>> tcp_manager() {
  TcpManager t;
  auto m = co_await ConnectionManager::bind(t.transport, "127.0.0.1:0", counting(t.seen));
  if (!m.ok()) co_return std::nullopt;
  t.manager = std::move(m).value();
  t.addr = std::string(t.manager->address().view());
  t.ep = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<std::uint16_t>(std::stoi(t.addr.substr(t.addr.rfind(':') + 1))));
  co_return t;
}

// One host filling the cap locks nobody else out: once half the cap is taken, a connection
// from an address already holding its share takes the place of that address's longest waiting,
// while a client from another address gets in.
TEST(UnregisteredCap, OneAddressHoldsAtMostItsShare) {
  ScopedSetting cap("VELMOR_MAX_UNREGISTERED_CONNECTIONS", "16");
  Stderr err;
  run([](Stderr& err) -> Task<void> {
    auto bound = co_await tcp_manager();
    CO_ASSERT(bound.has_value());
    auto& transport = bound->transport;
    auto& seen = bound->seen;
    auto& manager = bound->manager;
    const std::string& addr = bound->addr;
    // As many silent connections as the cap, all from 127.0.0.2.
    const std::uint64_t refused_before = refusal_total(RefusalKind::OverUnregisteredCap);
    Flood silent = co_await flood(bound->ep.port(), 1, 16);
    CO_ASSERT(co_await eventually([&] { return refusal_total(RefusalKind::OverUnregisteredCap) - refused_before == 8; }));
    CO_ASSERT(co_await eventually([&] { return silent.closed_count() == 8; }));
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*silent.closed)[i], i < 8) << i;  // the longest waiting went
    EXPECT_EQ(manager->unregistered_count(), 8u);
    EXPECT_EQ(manager->unregistered_from("127.0.0.2"), 8u);

    auto c = (co_await transport->connect(addr)).value();
    CO_ASSERT((co_await c->send(register_client("c1"))).ok());
    CO_ASSERT(co_await eventually([&] { return seen->size() == 1; }));
    EXPECT_TRUE(manager->connection("c1"));
    EXPECT_EQ(silent.closed_count(), 8u);  // the client took a free place
    bool line = false;
    for (const auto& l : err.refused()) line |= l.starts_with("VELMOR_REFUSED over-unregistered-cap peer=127.0.0.2 ");
    EXPECT_TRUE(line);
    silent.close();
    CO_ASSERT(co_await eventually([&] { return manager->unregistered_count() == 0; }));
  }(err));
}

// Silent TCP connections, stalled TLS handshakes and silent WebSocket upgrades from eight
// addresses, four times as many as a listener may hold waiting: a client and a worker still
// register on every listener, the flooded one included, and the flood takes no place of the
// other listeners.
TEST(UnregisteredCap, SilentConnectionsFromManyAddressesLockNoListenerOut) {
  ScopedSetting cap("VELMOR_MAX_UNREGISTERED_CONNECTIONS", "24");  // 8 for each of the 3 listeners
  set_server_handshake_deadline_for_tests(std::chrono::seconds(120));  // stalled handshakes stay
  testing_util::TempDir dir;
  const testing_util::Material m = testing_util::make_material(dir, "s");
  run([](const testing_util::Material& m) -> Task<void> {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto tls = TlsTransport::create(testing_util::config_of(m.cert, m.key, m.cert));
    CO_ASSERT(tls.ok());
    std::vector<std::shared_ptr<Transport>> transports;
    transports.push_back(std::make_shared<TcpTransport>());
    transports.push_back(*tls);
    transports.push_back(std::make_shared<WsTransport>("/", nullptr));
    std::vector<std::string> wanted;
    wanted.push_back("tls://127.0.0.1:0");
    wanted.push_back("ws://127.0.0.1:0/");
    auto bound = co_await ConnectionManager::bind(transports[0], "127.0.0.1:0", counting(seen));
    CO_ASSERT(bound.ok());
    auto manager = *bound;
    std::vector<std::string> addrs;
    addrs.emplace_back(manager->address().view());
    for (const std::string& a : wanted) {
      auto added = co_await manager->add_listener(transports[addrs.size()], a);
      CO_ASSERT(added.ok());
      addrs.push_back(*added);
    }
    std::vector<std::unique_ptr<Comm>> peers;
    for (std::size_t flooded = 0; flooded < addrs.size(); ++flooded) {
      const std::uint64_t displaced_before = refusal_total(RefusalKind::OverUnregisteredCap);
      Flood f = co_await flood(port_of(addrs[flooded]), 8, 32);
      CO_ASSERT(co_await eventually([&] { return f.closed_count() == 24 && manager->unregistered_count() == 8; }));
      EXPECT_EQ(refusal_total(RefusalKind::OverUnregisteredCap) - displaced_before, 24u);
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        for (int role = 0; role < 2; ++role) {
          const std::string id = fmt::format("{}-{}-{}", role == 0 ? "client" : "worker", flooded, i);
          auto conn = co_await transports[i]->connect(addrs[i]);
          CO_ASSERT(conn.ok());
          Message reg = role == 0 ? register_client(id.c_str()) : register_worker(id.c_str());
          CO_ASSERT((co_await (*conn)->send(std::move(reg))).ok());
          CO_ASSERT(co_await eventually([&] { return manager->connection(id) != nullptr; }));
          peers.push_back(std::move(conn).value());
        }
      }
      f.close();
      CO_ASSERT(co_await eventually([&] { return manager->unregistered_count() == 0 && f.closed_count() == 32; }));
    }
  }(m));
  set_server_handshake_deadline_for_tests(std::chrono::seconds(3));
}

// Descriptors the process holds open right now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Connections queued faster than the loop takes them: each one closed to make room frees its
// descriptor as it is displaced, before its task has run, so the scheduler never holds many
// more sockets than its places (the flood's own ends aside).
TEST(UnregisteredCap, DisplacedSocketsAreClosedAtOnce) {
  ScopedSetting cap("VELMOR_MAX_UNREGISTERED_CONNECTIONS", "4");
  Stderr err;
  run([]() -> Task<void> {
    auto bound = co_await tcp_manager();
    CO_ASSERT(bound.has_value());
    const std::size_t before = open_descriptors();
    const std::uint64_t displaced_before = refusal_total(RefusalKind::OverUnregisteredCap);
    // All queued in the listener's backlog within one turn of the loop.
    constexpr int kQueued = 200;
    std::vector<int> fds;
    for (int i = 0; i < kQueued; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(bound->ep.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      CO_ASSERT(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
      fds.push_back(fd);
    }
    // Sampled at every turn of the loop until every connection beyond the places was displaced.
    std::size_t most = 0;
    for (int turn = 0; turn < 100000; ++turn) {
      most = std::max(most, open_descriptors() - before - kQueued);
      const std::uint64_t displaced = refusal_total(RefusalKind::OverUnregisteredCap) - displaced_before;
      if (displaced + bound->manager->unregistered_count() == kQueued) break;
      co_await rt::yield_now();
    }
    // The places, the few accepted in one turn, and those displaced after their task began,
    // whose sockets go when it next wakes.
    EXPECT_LE(most, 4u + 3 * 8u);
    for (int fd : fds) ::close(fd);
    CO_ASSERT(co_await eventually([&] { return bound->manager->unregistered_count() == 0; }));
  }());
}

// A peer that has begun to speak (part of its registration, or the first bytes of a TLS
// handshake, as a peer on a slow link has) keeps its place while silent connections from its
// own address come and displace one another.
TEST(UnregisteredCap, APeerThatSpokeIsDisplacedAfterSilentOnes) {
  ScopedSetting cap("VELMOR_MAX_UNREGISTERED_CONNECTIONS", "8");
  set_server_handshake_deadline_for_tests(std::chrono::seconds(120));
  testing_util::TempDir dir;
  const testing_util::Material m = testing_util::make_material(dir, "s");
  run([](const testing_util::Material& m) -> Task<void> {
    for (const bool tls : {false, true}) {
      auto seen = std::make_shared<std::vector<std::string>>();
      std::shared_ptr<Transport> transport = std::make_shared<TcpTransport>();
      if (tls) transport = *TlsTransport::create(testing_util::config_of(m.cert, m.key, m.cert));
      auto bound = co_await ConnectionManager::bind(transport, tls ? "tls://127.0.0.1:0" : "127.0.0.1:0",
                                                    counting(seen));
      CO_ASSERT(bound.ok());
      auto manager = *bound;
      // The speaker: a TLS record header, or the first bytes of a frame, from 127.0.0.2.
      Flood speaker = co_await flood(port_of(manager->address().view()), 1, 1);
      const std::string_view first = tls ? std::string_view("\x16\x03\x01\x00\x80", 5) : std::string_view("\x00", 1);
      co_await asio::async_write(*speaker.socks[0], asio::buffer(first.data(), first.size()), asio::use_awaitable);
      CO_ASSERT(co_await eventually([&] { return manager->unregistered_heard() == 1; }));
      const std::uint64_t displaced_before = refusal_total(RefusalKind::OverUnregisteredCap);
      Flood silent = co_await flood(port_of(manager->address().view()), 1, 32);  // 127.0.0.2 too
      // Beyond half of the places, each newcomer from the address takes the place of its
      // longest-waiting silent one.
      CO_ASSERT(co_await eventually([&] {
        return refusal_total(RefusalKind::OverUnregisteredCap) - displaced_before == 29u && silent.closed_count() == 29;
      }));
      EXPECT_EQ(speaker.closed_count(), 0u) << tls;
      EXPECT_EQ(manager->unregistered_count(), 4u) << tls;
      speaker.close();
      silent.close();
      CO_ASSERT(co_await eventually([&] { return manager->unregistered_count() == 0; }));
    }
  }(m));
  set_server_handshake_deadline_for_tests(std::chrono::seconds(3));
}

// Sources as the per-address share counts them.
TEST(UnregisteredCap, PeerSources) {
  struct Case {
    std::string_view peer, source;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"pid=41 uid=1000", "uid=1000"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_source(c.peer), c.source) << c.peer;
}

// Built outside the coroutine: brace lists of temporaries inside one trip GCC 12.
std::vector<std::string> expected_kinds() {
  return {"forged-sender",  "not-a-registration", "registration-timeout",
          "role-violation", "undecodable-frame",  "zero-thread-worker"};
}

// Default log filter: nothing but these lines reaches the operator, so every kind writes one.
TEST(RefusalLines, EachKindOfHostilePeerWritesOneLineWithItsAddress) {
  ScopedSetting deadline("VELMOR_REGISTRATION_TIMEOUT", "100ms");
  Stderr err;
  run([](Stderr& err) -> Task<void> {
    auto bound = co_await tcp_manager();
    CO_ASSERT(bound.has_value());
    auto& transport = bound->transport;
    auto& seen = bound->seen;
    const std::string& addr = bound->addr;
    const asio::ip::tcp::endpoint& ep = bound->ep;
    auto ex = co_await asio::this_coro::executor;

    // Garbage: an unknown frame kind; then silence until the deadline.
    for (int i = 0; i < 2; ++i) {
      const std::string_view bytes = i == 0 ? std::string_view("\xff\0\0\0\0", 5) : std::string_view();
      asio::ip::tcp::socket raw(ex);
      co_await raw.async_connect(ep, asio::use_awaitable);
      if (!bytes.empty()) co_await asio::async_write(raw, asio::buffer(bytes), asio::use_awaitable);
      co_await read_to_end(raw);  // the scheduler closes it
    }
    // A worker without threads, and a first message that registers nothing.
    for (int i = 0; i < 2; ++i) {
      auto w = (co_await transport->connect(addr)).value();
      CO_ASSERT((co_await w->send(refused_first_message(i))).ok());
      EXPECT_FALSE((co_await w->recv()).ok());
    }
    // A client sending a worker's message, and a message naming another client.
    auto c = (co_await transport->connect(addr)).value();
    CO_ASSERT((co_await c->send(register_client("c1"))).ok());
    CO_ASSERT((co_await c->send(heartbeat("w9"))).ok());
    CO_ASSERT((co_await c->send(releases_keys("c2"))).ok());
    CO_ASSERT((co_await c->send(sched(ts::QueryDumpState{}))).ok());
    CO_ASSERT(co_await eventually([&] { return seen->size() == 2; }));  // registration, query

    std::vector<std::string> kinds;
    for (const auto& l : err.refused()) {
      EXPECT_NE(l.find(" peer=127.0.0.1 count=1 total=1: "), std::string::npos) << l;
      kinds.push_back(l.substr(15, l.find(' ', 15) - 15));
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, expected_kinds());
  }(err));
}

TEST(RefusalLines, AtMostOneLinePerKindAndPeerAMinute) {
  Stderr err;
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  note_refusal_at(RefusalKind::UndecodableFrame, "10.0.0.1", t0);
  note_refusal_at(RefusalKind::UndecodableFrame, "10.0.0.1", t0 + seconds(30));   // counted, quiet
  note_refusal_at(RefusalKind::RoleViolation, "10.0.0.1", t0 + seconds(31));      // another kind
  note_refusal_at(RefusalKind::UndecodableFrame, "10.0.0.2\n", t0 + seconds(32));  // another peer, escaped
  note_refusal_at(RefusalKind::UndecodableFrame, "10.0.0.1", t0 + seconds(61));
  auto lines = err.refused();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("VELMOR_REFUSED undecodable-frame peer=10.0.0.1 count=1 total=1: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("VELMOR_REFUSED role-violation peer=10.0.0.1 count=1 total=1: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("VELMOR_REFUSED undecodable-frame peer=10.0.0.2\\n count=1 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("VELMOR_REFUSED undecodable-frame peer=10.0.0.1 count=2 total=3: ", 0), 0u) << lines[3];
}

// Many distinct peers write at most the overall bound of lines a minute; the first line after
// says how many were left out.
TEST(RefusalLines, AtMostTheOverallBoundOfLinesAMinute) {
  Stderr err;
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t peers = kMaxRefusalLinesPerMinute + 50;
  for (std::size_t i = 0; i < peers; ++i)
    note_refusal_at(RefusalKind::UndecodableFrame, fmt::format("10.1.{}.{}", i / 256, i % 256), t0);
  EXPECT_EQ(err.refused().size(), kMaxRefusalLinesPerMinute);
  note_refusal_at(RefusalKind::UndecodableFrame, "10.2.0.1", t0 + std::chrono::seconds(61));
  auto lines = err.refused();
  ASSERT_EQ(lines.size(), kMaxRefusalLinesPerMinute + 2);
  EXPECT_EQ(lines[kMaxRefusalLinesPerMinute].rfind("VELMOR_REFUSED lines-left-out count=50: ", 0), 0u)
      << lines[kMaxRefusalLinesPerMinute];
  EXPECT_EQ(lines.back().rfind("VELMOR_REFUSED undecodable-frame peer=10.2.0.1 count=1 total=1: ", 0), 0u)
      << lines.back();
}

// Handshake events about a flood's peers: one per kind and source a minute, whatever the rate
// and whichever port each peer used, and at most the overall bound over all sources.
TEST(RefusalLines, PeerEventsAreWrittenOncePerKindAndSourceAMinute) {
  Stderr err;
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  struct Case {
    std::string_view what, peer;
    int at_seconds;
    bool due;
  };
  const Case cases[] = {
      {"tls-timeout", "10.0.0.1:5000", 0, true},
      {"tls-timeout", "10.0.0.1:5001", 1, false},  // the same source
      {"tls-timeout", "10.0.0.1", 2, false},
      {"tls-rejected", "10.0.0.1:5002", 3, true},  // another kind
      {"tls-timeout", "10.0.0.2:5000", 4, true},   // another source
      {"tls-timeout", "[2001:db8::1]:7", 5, true},
      {"tls-timeout", "[2001:db8::2]:8", 6, false},  // the same /64
      {"tls-timeout", "10.0.0.1:5003", 61, true},    // a minute on
  };
  for (const Case& c : cases)
    EXPECT_EQ(peer_event_due_at(c.what, c.peer, t0 + seconds(c.at_seconds)), c.due) << c.what << " " << c.peer;
  std::size_t written = 0;
  for (std::size_t i = 0; i < 1000; ++i)
    written += peer_event_due_at("flood", fmt::format("10.1.{}.{}:1", i / 256, i % 256), t0 + seconds(62));
  EXPECT_EQ(written, kMaxRefusalLinesPerMinute - 1);  // one of this minute's went above
}

TEST(RefusalLines, ReceiveErrorsThatStandForARefusal) {
  struct Case {
    CommError error;
    std::optional<RefusalKind> kind;
  };
  const std::vector<Case> cases = {
      {CommError::serialization("unknown message type: 255"), RefusalKind::UndecodableFrame},
      {CommError::serialization("frame of 4294967295 bytes exceeds the pre-registration limit of 1048576 bytes"),
       RefusalKind::FrameOverLimit},
      {CommError::io("peer sent nothing for 30s in the middle of a frame"), RefusalKind::StalledFrame},
      {CommError::io("frame larger than VELMOR_PREREGISTRATION_FRAME_LIMIT before registration"),
       RefusalKind::FrameOverLimit},
      {CommError::io("peer stalled mid-frame for 30s"), RefusalKind::StalledFrame},
      {CommError::serialization("frame refused: frames of peers awaiting registration would hold more than their "
                                "share of 268435456 bytes"),
       RefusalKind::OverUnregisteredBytes},
      {CommError::serialization("compressed frame exceeds the pre-registration limit of 65536 bytes: decompressed "
                                "size 1048576 exceeds the limit of 65536 bytes"),
       RefusalKind::FrameOverLimit},
      {CommError::io("early eof"), std::nullopt},
      {CommError::channel_closed(), std::nullopt},
  };
  for (const auto& c : cases) {
    RefusalKind k{};
    const bool is = refusal_of_receive_error(c.error, k);
    EXPECT_EQ(is ? std::optional<RefusalKind>(k) : std::nullopt, c.kind) << c.error.display();
  }
}

}  // namespace server_refusal_test
}  // namespace velmor_comm
