// The dashboard server over real loopback sockets: its routes and fallback, limits, request
// checks, start and shutdown, and the WebSocket stream of snapshots.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/task_set.hpp"
#include "base/settings.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/dashboard/assets.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/dashboard/snapshot.hpp"
#include "scheduler/dashboard/updates.hpp"

namespace velmor_scheduler::dashboard {
namespace {

namespace rt = velmor_base::rt;
namespace lg = velmor_base::log;
namespace http = velmor_scheduler::http;
using namespace std::chrono_literals;

// Log events of the dashboard thread, kept as "message".
struct Captured final : lg::Layer {
  std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(lg::Level, std::string_view target) const override {
    return target.starts_with("velmor_scheduler::dashboard");
  }
  void on_event(const lg::Event& e) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(e.message.value_or(""));
  }
  bool has(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A connection to the server from `source` (a loopback address), or from the default one.
int connect_from(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(uint16_t port) { return connect_from(nullptr, port); }

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes (or 5 s pass).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Reply {
  unsigned status = 0;
  std::string head;
  std::string body;
  std::string header(std::string_view name) const {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return "";
    auto start = at + 2 + name.size() + 1;
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

Reply parse_reply(const std::string& raw) {
  Reply r;
  auto split = raw.find("\r\n\r\n");
  r.head = raw.substr(0, split == std::string::npos ? raw.size() : split);
  if (split != std::string::npos) r.body = raw.substr(split + 4);
  if (raw.size() > 12) r.status = static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
  return r;
}

// One whole response: its head and a Content-Length body (none for 101), or what came before
// the peer closed.
std::string read_response(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    auto head = out.find("\r\n\r\n");
    if (head != std::string::npos) {
      Reply r = parse_reply(out);
      std::string cl = r.header("content-length");
      size_t len = cl.empty() ? 0 : std::stoul(cl);
      if (out.size() >= head + 4 + len) return out;
    }
    if (::poll(&p, 1, 5000) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One request on a fresh connection.
Reply request(uint16_t port, std::string_view method, std::string_view target, std::string extra = {},
              std::string host = {}) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  bool upgrade = extra.find("Upgrade:") != std::string::npos;
  send_all(fd, std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                   (upgrade ? "" : "Connection: close\r\n") + extra + "\r\n");
  Reply r = parse_reply(read_response(fd));
  ::close(fd);
  return r;
}

struct Server {
  std::unique_ptr<rt::LoopThread> scheduler_loop = std::move(rt::LoopThread::start("sched-test")).value();
  std::shared_ptr<velmor_core::scheduler::LastActive> last_active = std::make_shared<velmor_core::scheduler::LastActive>();
  std::shared_ptr<Captured> logs = std::make_shared<Captured>();
  std::shared_ptr<DashboardState> state = std::make_shared<DashboardState>(DashboardState{make_update_channel()});
  std::unique_ptr<DashboardServer> server;

  explicit Server(ServerOptions options = {}, std::optional<http::Router> api = std::nullopt,
                  std::string address = "127.0.0.1:0") {
    options.log_pipeline = lg::Pipeline{logs};
    auto r = start(address, std::move(options), std::move(api));
    if (!r.ok()) throw std::runtime_error(r.error());
    server = std::move(r).value();
  }
  velmor_base::Result<std::unique_ptr<DashboardServer>, std::string> start(std::string address, ServerOptions options,
                                                                           std::optional<http::Router> api) {
    auto fut = std::make_shared<std::promise<velmor_base::Result<std::unique_ptr<DashboardServer>, std::string>>>();
    auto f = fut->get_future();
    rt::spawn_detached(scheduler_loop->executor(), [](auto fut, auto address, auto st, auto api, auto la, auto options) -> rt::Task<void> {
      fut->set_value(co_await DashboardServer::start(address, st, std::move(api), std::nullopt, la, std::move(options)));
    }(fut, address, std::shared_ptr<const DashboardState>(state), std::move(api), last_active, std::move(options)));
    return f.get();
  }
  uint16_t port() const { return server->port(); }
};

std::string hashed_script() {
  for (const auto& e : Assets::all()) {
    if (e.path.starts_with("assets/index-") && e.path.ends_with(".js")) return std::string(e.path);
  }
  return "";
}

TEST(DashboardAssets, TableSortedWithManifestAndHashedNames) {
  auto all = Assets::all();
  ASSERT_GE(all.size(), 5u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].path, all[i].path);
  const AssetEntry* manifest = Assets::get(".velmor-dashboard-files");
  ASSERT_NE(manifest, nullptr);
  std::string expected;
  for (const auto& e : all) {
    if (e.path != ".velmor-dashboard-files") expected += std::string(e.path) + "\n";
  }
  EXPECT_EQ(manifest->bytes, expected);
  std::string script = hashed_script();
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(Assets::get("assets/index.js"), nullptr);
  std::string_view page = Assets::get("index.html")->bytes;
  EXPECT_NE(page.find("src=\"" + script + "\""), std::string_view::npos);
  EXPECT_EQ(page.find("%INDEX_"), std::string_view::npos);
  EXPECT_EQ(all[0].sha256.size(), 64u);
}

TEST(DashboardAssets, MediaTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},        {"a/b.JS", "text/javascript"},        {"x.css", "text/css"},
      {"d.json", "application/json"},     {"favicon.png", "image/png"},          {"f.woff", "application/font-woff"},
      {"f.woff2", "font/woff2"},          {".velmor-dashboard-files", "application/octet-stream"},
      {"dir.v/noext", "application/octet-stream"}, {"x.unknown", "application/octet-stream"},
      {"..", "application/octet-stream"}, {"x.\xc3\xa9", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(media_type(path), type) << path;
}

TEST(DashboardServer, EdgeCaseTable) {
  Server s;
  std::string script = hashed_script();
  std::string backslashed = "/" + script;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  backslashed[0] = '/';
  struct Case {
    std::string method, target;
    unsigned status;
    std::string type;
    std::string body;  // expected exactly, or "PAGE" for the index page
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html", "PAGE"},
      {"GET", "/index.html", 200, "text/html", "PAGE"},
      {"GET", "/favicon.png", 200, "image/png", ""},
      {"GET", "/health", 200, "application/json", R"({"status":"ok"})"},
      {"GET", "/api", 404, "application/json", R"({"error":"not found","path":"/api"})"},
      {"GET", "/api/", 404, "application/json", R"({"error":"not found","path":"/api/"})"},
      {"GET", "//api/x", 404, "application/json", R"({"error":"not found","path":"/api/x"})"},
      {"GET", "///api/a\"b", 404, "application/json", R"({"error":"not found","path":"/api/a\"b"})"},
      {"GET", "/apix", 200, "text/html", "PAGE"},
      {"GET", "/some/app/path", 200, "text/html", "PAGE"},
      {"GET", "/health/", 200, "text/html", "PAGE"},
      {"GET", "/.velmor-dashboard-files", 200, "application/octet-stream", ""},
      {"GET", backslashed, 200, "text/javascript", ""},
      {"GET", "/Index.html", 200, "text/html", "PAGE"},
      {"GET", "/FAVICON.png", 200, "text/html", "PAGE"},
      {"POST", "/favicon.png", 405, "", ""},
      {"POST", "/some/app/path", 405, "", ""},
      {"FOO", "/", 405, "", ""},
      {"POST", "/api/x", 404, "application/json", R"({"error":"not found","path":"/api/x"})"},
      {"POST", "/health", 405, "", ""},
      // Absolute form: routed by its path, its authority checked as the Host.
      {"GET", "http://127.0.0.1/health", 200, "application/json", R"({"status":"ok"})"},
      {"GET", "HTTP://localhost:1/health?x=1", 200, "application/json", R"({"status":"ok"})"},
      {"GET", "http://127.0.0.1", 200, "text/html", "PAGE"},
      {"GET", "http://attacker.example/health", 403, "", ""},
      {"GET", "http://u@127.0.0.1/health", 400, "", ""},
      {"GET", "ftp://127.0.0.1/health", 400, "", ""},
      {"GET", "health", 400, "", ""},
  };
  std::string page(Assets::get("index.html")->bytes);
  for (const auto& c : cases) {
    Reply r = request(s.port(), c.method, c.target, c.method != "GET" ? "Content-Length: 0\r\n" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    }
    if (c.body == "PAGE") {
      EXPECT_EQ(r.body, page) << c.target;
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  EXPECT_EQ(request(s.port(), "GET", "/favicon.png").body, std::string(Assets::get("favicon.png")->bytes));
}

TEST(DashboardServer, HeadAnswersHeadersOnly) {
  Server s;
  Reply r = request(s.port(), "HEAD", "/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-length"), "15");
  EXPECT_EQ(r.body, "");
}

TEST(DashboardServer, KeepAliveServesSeveralRequests) {
  Server s;
  int fd = connect_to(s.port());
  std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  send_all(fd, "GET /health HTTP/1.1\r\n" + host + "\r\nGET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  std::string raw = read_all(fd);
  ::close(fd);
  size_t n = 0;
  for (size_t at = raw.find("HTTP/1.1 200"); at != std::string::npos; at = raw.find("HTTP/1.1 200", at + 1)) ++n;
  EXPECT_EQ(n, 2u);
}

TEST(DashboardServer, OversizedHeadersAndBodyRefused) {
  Server s;
  Reply big = request(s.port(), "GET", "/health", "X-Big: " + std::string(9 * 1024, 'a') + "\r\n");
  EXPECT_EQ(big.status, 431u);
  Reply body = request(s.port(), "POST", "/favicon.png", "Content-Length: " + std::to_string(65 * 1024) + "\r\n");
  EXPECT_EQ(body.status, 413u);
}

// One peer cannot take every slot: beyond its share, its new connection takes the slot of its
// own longest waiting one while others are served.
TEST(DashboardServer, OneAddressHoldsAtMostItsShare) {
  ServerOptions o;
  o.limits.max_connections = 8;
  o.limits.max_connections_per_address = 3;
  Server s(o);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.2", s.port()));
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 3; }));
  int extra = connect_from("127.0.0.2", s.port());
  ASSERT_GE(extra, 0);
  send_all(extra, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(read_response(extra)).status, 200u);
  ::close(extra);
  EXPECT_EQ(read_all(held[0]), "");  // closed by the server, unanswered
  EXPECT_EQ(request(s.port(), "GET", "/health").status, 200u);  // from 127.0.0.1
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 2; }));
  for (int fd : held) ::close(fd);
}

// Requests the server answers before routing: no Host, two Hosts, a broken chunked body.
TEST(DashboardServer, MalformedRequestsGetAnAnswer) {
  Server s;
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string raw;
    unsigned status;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n", 400},
      // HTTP/1.0 may leave the Host out, but never skips the rebinding check.
      {"GET /health HTTP/1.0\r\n\r\n", 403},
      {"GET /health HTTP/1.0\r\n" + host + "\r\n", 200},
      {"POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY\r\n0\r\n\r\n", 400},
      // Codings the server does not decode leave the body's end unknown.
      {"POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
      {"POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 501},
      {"POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       501},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    send_all(fd, c.raw);
    Reply r = parse_reply(read_response(fd));
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << c.raw;
  }
}

TEST(DashboardServer, RequestTargets) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;
    std::optional<std::string> authority;
  };
  const Case cases[] = {
      {"/a?b", "/a?b", std::nullopt},
      {"http://h:1/a?b", "/a?b", "h:1"},
      {"https://h", "/", "h"},
      {"http://h?q", "/?q", "h"},
      {"http:///a", std::nullopt, std::nullopt},
      {"http://a@h/", std::nullopt, std::nullopt},
      {"*", std::nullopt, std::nullopt},
      {"h:80", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_request_target(c.target);
    EXPECT_EQ(t ? std::optional<std::string>(t->origin_form) : std::nullopt, c.path) << c.target;
    if (t) {
      EXPECT_EQ(t->authority, c.authority) << c.target;
    }
  }
}

TEST(DashboardServer, IdleAndSlowHeaderConnectionsAreClosed) {
  ServerOptions o;
  o.limits.idle_timeout = 50ms;
  o.limits.header_timeout = 50ms;
  Server s(o);
  int idle = connect_to(s.port());
  int slow = connect_to(s.port());
  send_all(slow, "GET /health HTTP/1.1\r\n");  // never finishes its head
  EXPECT_EQ(read_all(idle), "");
  EXPECT_EQ(read_all(slow), "");
  ::close(idle);
  ::close(slow);
  EXPECT_TRUE(eventually([&] { return s.server->open_connections() == 0; }));
}

// Whether the server closes the connection within `limit`, however the peer behaves.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// A new connection's whole first head is due within the header deadline from its opening,
// not after an idle wait for its first byte.
TEST(DashboardServer, FirstHeadIsDueWithinTheHeaderDeadline) {
  ServerOptions o;
  o.limits.idle_timeout = 60s;
  o.limits.header_timeout = 100ms;
  Server s(o);
  int silent = connect_to(s.port());
  EXPECT_TRUE(closed_by_server(silent, 20s));
  ::close(silent);
}

// Whether the server has closed the connection by now (without waiting).
bool closed_now(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

const char* kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// A WebSocket on a plain socket, its 101 read.
int raw_websocket(const char* source, uint16_t port) {
  int fd = connect_from(source, port);
  send_all(fd, kUpgrade);
  return parse_reply(read_response(fd)).status == 101 ? fd : -1;
}

// Sends a masked ping and waits for its pong: the server has heard from this client now.
bool ping_pong(int fd) {
  send_all(fd, std::string_view("\x89\x80\x01\x02\x03\x04", 6));
  char b[2];
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) > 0 && ::recv(fd, b, 2, 0) == 2 && static_cast<unsigned char>(b[0]) == 0x8A;
}

// With every slot taken, a new connection takes the slot of the connection silent longest: a
// slow head by the time it has waited for its request, a WebSocket since its client last
// spoke (a pong counts); each newcomer is served.
TEST(DashboardServer, ANewcomerTakesTheSlotOfTheConnectionSilentLongest) {
  ServerOptions o;
  o.limits.max_connections = 3;
  o.limits.max_connections_per_address = 3;
  Server s(o);
  int spoke = raw_websocket(nullptr, s.port());
  int silent = raw_websocket(nullptr, s.port());
  ASSERT_GE(spoke, 0);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(ping_pong(spoke));  // upgraded first, but heard from after `silent` upgraded
  int head = connect_to(s.port());
  send_all(head, "GET / HTTP/1.1\r\nHo");
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 3; }));

  EXPECT_EQ(request(s.port(), "GET", "/health").status, 200u);
  EXPECT_TRUE(closed_by_server(silent, 5s));
  EXPECT_TRUE(ping_pong(spoke));
  EXPECT_FALSE(closed_now(head));
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 2; }));

  // `head` has waited since before `spoke`'s last ping; a later head comes after both.
  int later = connect_to(s.port());
  send_all(later, "GET / HTTP/1.1\r\nHo");
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 3; }));
  EXPECT_EQ(request(s.port(), "GET", "/health").status, 200u);
  EXPECT_TRUE(closed_by_server(head, 5s));
  EXPECT_FALSE(closed_now(later));
  EXPECT_TRUE(ping_pong(spoke));
  for (int fd : {spoke, silent, head, later}) ::close(fd);
}

// Slow heads, or WebSockets answering pings, from twelve addresses: more than the slots (and
// each address within its share), with the default slots and shares. The ones beyond the slots
// displace the longest waiting of the addresses holding most, so the twelve end up with even
// shares; a tab opened before them from another address, which only listens and answers pings,
// keeps its stream, and a browser's GET / is still served.
TEST(DashboardServer, ABrowserIsServedWhileTwelveAddressesHoldEverySlot) {
  for (bool websockets : {false, true}) {
    ServerOptions o;
    o.limits.header_timeout = 600s;  // the heads stay until displaced, however slow the test runs
    Server s(o);
    const size_t slots = ServerLimits{}.max_connections;
    const size_t each = ServerLimits{}.max_connections_per_address;
    const int tab = raw_websocket("127.0.0.1", s.port());
    ASSERT_GE(tab, 0);
    ASSERT_TRUE(ping_pong(tab));
    std::vector<int> held;
    for (int a = 0; a < 12; ++a) {
      const std::string from = "127.0.0." + std::to_string(2 + a);
      for (size_t i = 0; i < each; ++i) {
        int fd = websockets ? raw_websocket(from.c_str(), s.port()) : connect_from(from.c_str(), s.port());
        ASSERT_GE(fd, 0);
        if (!websockets) send_all(fd, "GET / HTTP/1.1\r\nHo");
        held.push_back(fd);
      }
    }
    ASSERT_GT(held.size() + 1, slots);
    auto closed = [&] {
      size_t n = 0;
      for (int fd : held) n += closed_now(fd);
      return n;
    };
    ASSERT_TRUE(eventually([&] { return closed() == held.size() + 1 - slots; }, 30s)) << websockets;
    EXPECT_EQ(s.server->open_connections(), slots);
    for (size_t a = 0; a < 12; ++a) {
      size_t kept = 0;
      for (size_t i = 0; i < each; ++i) kept += !closed_now(held[a * each + i]);
      EXPECT_GE(kept, (slots - 1) / 12) << a;  // the even share of what the tab leaves
      EXPECT_LE(kept, (slots - 1) / 12 + 1) << a;
      EXPECT_TRUE(closed_now(held[a * each])) << a;  // each address's longest waiting went first
    }
    EXPECT_FALSE(closed_now(tab)) << websockets;
    EXPECT_TRUE(ping_pong(tab)) << websockets;
    EXPECT_EQ(request(s.port(), "GET", "/").status, 200u) << websockets;
    for (int fd : held) ::close(fd);
    ::close(tab);
  }
}

// A route answering 8 MiB, and a peer that asks for it with a small receive buffer and never
// reads: its answer stalls at once.
http::Router big_answer_api() {
  http::Router api;
  api.get("/big", [](http::RequestContext) -> rt::Task<http::Response> {
    http::Response r;
    r.status = 200;
    r.body.assign(8u << 20, 'x');
    co_return r;
  });
  return api;
}
int ask_and_never_read(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  send_all(fd, "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return fd;
}

// Whether the first bytes of the answer have come (they are left unread).
bool answer_started(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 20000) > 0;
}

// Whether the server has ended the connection, once what it sent before is read.
bool ended_after_reading(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// An answer whose reader makes no progress is ended after the write deadline; with the slots
// full, a newcomer takes the slot of a connection not reading its answer; and a new answer
// that would pass the bytes all answers may hold ends the one stalled longest.
TEST(DashboardServer, AnswersThatAreNotReadAreEnded) {
  {
    ServerOptions o;
    o.limits.write_timeout = 200ms;
    Server s(o, big_answer_api());
    const int fd = ask_and_never_read("127.0.0.2", s.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([&] { return s.server->open_connections() == 0; }, 20s));
    ::close(fd);
  }
  {
    ServerOptions o;
    o.limits.write_timeout = 600s;
    o.limits.max_connections = 2;
    Server s(o, big_answer_api());
    const int a = ask_and_never_read("127.0.0.2", s.port());
    const int b = ask_and_never_read("127.0.0.3", s.port());
    ASSERT_TRUE(answer_started(a) && answer_started(b));
    EXPECT_EQ(request(s.port(), "GET", "/health").status, 200u);
    for (int fd : {a, b}) ::close(fd);
  }
  {
    ServerOptions o;
    o.limits.write_timeout = 600s;
    o.limits.response_bytes = 12u << 20;
    Server s(o, big_answer_api());
    const int first = ask_and_never_read("127.0.0.2", s.port());
    ASSERT_TRUE(answer_started(first));
    const int second = ask_and_never_read("127.0.0.3", s.port());
    EXPECT_TRUE(eventually([&] { return s.server->open_connections() == 1 && ended_after_reading(first); }, 20s));
    EXPECT_FALSE(ended_after_reading(second));
    for (int fd : {first, second}) ::close(fd);
  }
}

// Peers that reconnect as soon as their connection is closed to make room keep the server
// busy accepting; a browser's requests are still answered meanwhile.
TEST(DashboardServer, ABrowserIsServedWhilePeersReconnectAsFastAsTheyAreDisplaced) {
  ServerOptions o;
  o.limits.max_connections = 16;
  o.limits.max_connections_per_address = 4;
  o.limits.header_timeout = 600s;
  Server s(o);
  std::atomic<bool> stop{false};
  std::atomic<size_t> reopened{0};
  std::thread churn([&] {
    std::vector<pollfd> fds;
    auto open_one = [&] {
      int fd = connect_from("127.0.0.2", s.port());
      if (fd >= 0) send_all(fd, "GET / HTTP/1.1\r\nHo");
      return fd;
    };
    for (int i = 0; i < 200; ++i) fds.push_back(pollfd{open_one(), POLLIN, 0});
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ::close(p.fd);
        p = pollfd{open_one(), POLLIN, 0};
        ++reopened;
      }
    }
    for (auto& p : fds) ::close(p.fd);
  });
  ASSERT_TRUE(eventually([&] { return reopened.load() > 1000; }, 30s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request(s.port(), "GET", "/health").status, 200u) << i;
  stop = true;
  churn.join();
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread can still be listed for a moment: the join returns once the thread has let go
// of its memory, before the kernel has reaped it (so a count taken just after a join may also
// be one high). A thread left running stays listed.
bool thread_count_returns_to(size_t before) {
  return eventually([&] { return thread_count() <= before; });
}

// A start cancelled while its server thread binds (a scheduler closed during its start-up)
// joins that thread instead of ending the process with a joinable thread; one that won the
// race with the cancellation shuts its server down as usual.
TEST(DashboardServer, CancelledStartJoinsItsThread) {
  // Counted after the first round, which may start threads of the process's own.
  size_t before = 0;
  auto state = std::make_shared<DashboardState>(DashboardState{make_update_channel()});
  auto last_active = std::make_shared<velmor_core::scheduler::LastActive>();
  auto loop = rt::make_loop();
  for (int i = 0; i < 10; ++i) {
    rt::block_on(*loop, [](std::shared_ptr<const DashboardState> st, std::shared_ptr<velmor_core::scheduler::LastActive> la,
                           std::shared_ptr<Captured> logs) -> rt::Task<void> {
      rt::TaskSet set(co_await boost::asio::this_coro::executor);
      auto ended = std::make_shared<bool>(false);
      // Set when the start's frame goes (with the thread it joins), not when the argument
      // passed to it goes: a moved-from mark sets nothing.
      struct Mark {
        std::shared_ptr<bool> ended;
        explicit Mark(std::shared_ptr<bool> e) : ended(std::move(e)) {}
        Mark(Mark&&) noexcept = default;
        ~Mark() {
          if (ended) *ended = true;
        }
      };
      ServerOptions options;
      options.log_pipeline = lg::Pipeline{logs};
      rt::TaskHandle h = set.spawn([](auto st, auto la, auto options, Mark mark) -> rt::Task<void> {
        (void)mark;
        auto started = co_await DashboardServer::start("127.0.0.1:0", st, std::nullopt, std::nullopt, la,
                                                       std::move(options));
        (void)started;
      }(st, la, std::move(options), Mark{ended}));
      co_await rt::yield_now();
      h.abort();
      while (!*ended) co_await rt::yield_now();
    }(state, last_active, std::make_shared<Captured>()));
    if (i == 0) before = thread_count();
  }
  EXPECT_TRUE(thread_count_returns_to(before)) << thread_count() << " threads, " << before << " before";
}

TEST(DashboardServer, BusyPortFailsWithoutAThreadLeft) {
  Server first;
  size_t before = thread_count();
  auto r = first.start(first.server->address(), {}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("in use"), std::string::npos) << r.error();
  EXPECT_TRUE(thread_count_returns_to(before)) << thread_count() << " threads, " << before << " before";
  EXPECT_FALSE(first.start("not an address", {}, std::nullopt).ok());
}

TEST(DashboardServer, ReportsPortAndShutsDownEveryConnection) {
  Server s;
  EXPECT_NE(s.port(), 0);
  EXPECT_EQ(s.server->address(), "127.0.0.1:" + std::to_string(s.port()));
  int held = connect_to(s.port());
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 1; }));
  s.server->shutdown();
  s.server->join();
  EXPECT_EQ(read_all(held), "");  // closed, not left hanging
  ::close(held);
  EXPECT_TRUE(s.logs->has("Dashboard server shutting down"));
  EXPECT_LT(connect_to(s.port()), 0);
}

TEST(DashboardServer, LastActivityOnEveryAnswer) {
  http::Router api;
  api.get("/busy", [](http::RequestContext) -> rt::Task<http::Response> { co_return http::Response::empty(503); });
  Server s({}, std::move(api));
  auto stamp = [&] {
    std::lock_guard<std::mutex> lock(s.last_active->mu);
    return s.last_active->at;
  };
  EXPECT_FALSE(stamp().has_value());
  EXPECT_EQ(request(s.port(), "GET", "/api/nothing").status, 404u);
  auto first = stamp();
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(request(s.port(), "GET", "/api/busy").status, 503u);
  EXPECT_GT(*stamp(), *first);
}

TEST(DashboardServer, HostAndOriginChecks) {
  Server s;
  std::string own = "127.0.0.1:" + std::to_string(s.port());
  std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // DNS rebinding: a loopback bind answers only loopback names.
  EXPECT_EQ(request(s.port(), "GET", "/health", {}, "attacker.example:" + std::to_string(s.port())).status, 403u);
  EXPECT_EQ(request(s.port(), "GET", "/health", {}, "localhost:" + std::to_string(s.port())).status, 200u);
  EXPECT_EQ(request(s.port(), "GET", "/health", {}, "[::1]:" + std::to_string(s.port())).status, 200u);
  // Another site's page opening the stream.
  EXPECT_EQ(request(s.port(), "GET", "/ws", upgrade + "Origin: http://attacker.example\r\n").status, 403u);
  EXPECT_EQ(request(s.port(), "GET", "/ws", upgrade + "Origin: http://127.0.0.1:1\r\n").status, 403u);
  EXPECT_EQ(s.state->updates->receiver_count(), 0u);

  ServerOptions proxied;
  proxied.allowed = AllowedOrigins::parse("dash.example.org, http://other.example:8080");
  Server p(proxied);
  EXPECT_EQ(request(p.port(), "GET", "/health", {}, "dash.example.org").status, 200u);
  EXPECT_EQ(request(p.port(), "GET", "/health", {}, "evil.example").status, 403u);
  Reply ok = request(p.port(), "GET", "/ws", upgrade + "Origin: http://other.example:8080\r\n");
  EXPECT_EQ(ok.status, 101u);
  EXPECT_TRUE(AllowedOrigins::parse("*").admits("anything:1"));
}

TEST(DashboardServer, OriginAndHostPredicates) {
  EXPECT_TRUE(origin_matches_host("http://127.0.0.1:8787", "127.0.0.1:8787"));
  EXPECT_TRUE(origin_matches_host("http://LOCALHOST", "localhost:80"));
  EXPECT_FALSE(origin_matches_host("https://localhost", "localhost:80"));
  EXPECT_FALSE(origin_matches_host("null", "localhost"));
  EXPECT_TRUE(host_is_loopback_name("127.3.4.5:1"));
  EXPECT_TRUE(host_is_loopback_name("app.localhost"));
  EXPECT_FALSE(host_is_loopback_name("127.0.0.1.evil.example"));
  EXPECT_FALSE(host_is_loopback_name("128.0.0.1"));
}

// ---------------------------------------------------------------------------------------------
// WebSocket stream.

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsClient {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit WsClient(uint16_t port) {
    // A small receive window, so that a client that stops reading holds the server up soon.
    ws.next_layer().open(tcp::v4());
    ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  std::string read() {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
};

std::shared_ptr<DashboardUpdate> update_with_workers(size_t n) {
  auto u = std::make_shared<DashboardUpdate>();
  u->workers.resize(n);
  for (size_t i = 0; i < n; ++i) u->workers[i].address = "tcp://10.1.2.3:" + std::to_string(i);
  return u;
}

TEST(DashboardWebSocket, PlainGetRefusedWithoutReceiver) {
  Server s;
  EXPECT_EQ(request(s.port(), "GET", "/ws").status, 400u);
  EXPECT_EQ(request(s.port(), "POST", "/ws", "Content-Length: 0\r\n").status, 405u);
  EXPECT_EQ(s.state->updates->receiver_count(), 0u);
}

TEST(DashboardWebSocket, FramesOnShortTickAndClientMessagesIgnored) {
  Server s;
  auto cell = std::make_shared<SchedulerStateCell>();
  auto cloud = std::make_shared<std::optional<CloudInfo>>();
  rt::spawn_detached(s.scheduler_loop->executor(), run_update_loop(cell, s.state->updates, cloud, 5ms));
  WsClient c(s.port());
  std::string first = c.read();
  EXPECT_TRUE(first.starts_with(R"({"status":{"workers":0,)")) << first;
  c.ws.text(true);
  c.ws.write(boost::asio::buffer(std::string("hello")));
  c.ws.binary(true);
  c.ws.write(boost::asio::buffer(std::string("\x01\x02")));
  EXPECT_TRUE(c.read().starts_with(R"({"status")"));
  // A client message beyond the cap closes the stream.
  c.ws.text(true);
  c.ws.write(boost::asio::buffer(std::string(70 * 1024, 'x')));
  beast::flat_buffer buf;
  beast::error_code ec;
  for (int i = 0; i < 1000 && !ec; ++i) c.ws.read(buf, ec), buf.clear();
  EXPECT_TRUE(ec);
  EXPECT_TRUE(eventually([&] { return s.state->updates->receiver_count() == 0; }));
  s.scheduler_loop->stop();
}

TEST(DashboardWebSocket, SlowReaderGetsLagAndKeepsGoing) {
  Server s;
  WsClient c(s.port());
  ASSERT_TRUE(eventually([&] { return s.state->updates->receiver_count() == 1; }));
  // Large snapshots fill the socket buffers while the client reads nothing.
  for (int i = 0; i < 120; ++i) s.state->updates->send(update_with_workers(100));
  std::this_thread::sleep_for(100ms);
  // At least the 64 held snapshots arrive once the client reads.
  for (int i = 0; i < 64; ++i) c.read();
  EXPECT_TRUE(eventually([&] { return s.logs->has("Dashboard WebSocket lagged "); }));
  EXPECT_TRUE(s.logs->has(" frames; resyncing"));
}

TEST(DashboardWebSocket, CloseLogsDisconnectAndNextTickBuildsNothing) {
  Server s;
  auto cell = std::make_shared<SchedulerStateCell>();
  auto cloud = std::make_shared<std::optional<CloudInfo>>();
  rt::spawn_detached(s.scheduler_loop->executor(), run_update_loop(cell, s.state->updates, cloud, 5ms));
  {
    WsClient c(s.port());
    c.read();
    c.ws.close(websocket::close_code::normal);
  }
  EXPECT_TRUE(eventually([&] { return s.logs->has("Dashboard WebSocket client disconnected"); }));
  EXPECT_TRUE(eventually([&] { return s.state->updates->receiver_count() == 0; }));
  // Nothing builds without a receiver: the task stream is left where it is.
  std::promise<void> recorded;
  boost::asio::post(s.scheduler_loop->executor(), [&] {
    velmor_core::scheduler::TaskStreamEvent e;
    e.key = velmor_core::SharedString("x-1");
    e.worker = velmor_core::SharedString("w");
    cell->borrow()->task_stream.record(std::move(e));
    recorded.set_value();
  });
  recorded.get_future().get();
  std::this_thread::sleep_for(50ms);
  std::promise<size_t> left;
  boost::asio::post(s.scheduler_loop->executor(), [&] { left.set_value(cell->borrow()->task_stream.events().size()); });
  EXPECT_EQ(left.get_future().get(), 1u);
  s.scheduler_loop->stop();
}

// A stream client that sends nothing, not even the answer to a ping, gives its slot back; one
// that reads (and so answers pings) keeps it.
TEST(DashboardWebSocket, SilentClientsAreClosedAfterTheIdleTimeout) {
  ServerOptions o;
  o.limits.ws_idle_timeout = 500ms;
  Server s(o);
  int silent = connect_to(s.port());
  ASSERT_GE(silent, 0);
  send_all(silent, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(parse_reply(read_response(silent)).status, 101u);
  WsClient live(s.port());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    beast::flat_buffer buf;
    beast::error_code ec;
    while (!stop && !ec) live.ws.read(buf, ec), buf.clear();
  });
  ASSERT_TRUE(eventually([&] { return s.state->updates->receiver_count() == 2; }));
  // The silent one is pinged, then closed; nothing else arrives on it.
  std::string rest = read_all(silent);
  EXPECT_NE(rest.find('\x89'), std::string::npos);  // a ping frame
  ::close(silent);
  EXPECT_TRUE(eventually([&] { return s.state->updates->receiver_count() == 1; }));
  EXPECT_EQ(s.server->open_connections(), 1u);
  stop = true;
  s.server->shutdown();
  reader.join();
}

TEST(DashboardWebSocket, ShutdownEndsOpenStreams) {
  Server s;
  WsClient c(s.port());
  ASSERT_TRUE(eventually([&] { return s.state->updates->receiver_count() == 1; }));
  // The server's shutdown drops every connection at once.
  s.server->shutdown();
  s.server->join();
  beast::flat_buffer buf;
  beast::error_code ec;
  c.ws.read(buf, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace velmor_scheduler::dashboard
