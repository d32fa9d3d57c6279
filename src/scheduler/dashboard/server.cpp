// The one translation unit holding Beast: the listener, HTTP/1.1 connections and the WebSocket
// stream of the dashboard thread.
#include "scheduler/dashboard/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/json_writer.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/net.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "comm/server.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/dashboard/assets.hpp"
#include "scheduler/dashboard/snapshot.hpp"

namespace velmor_scheduler::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace http = velmor_scheduler::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kThreadName = "velmor-dashboard";
// The ws route answers with this status to ask the connection layer for the upgrade.
constexpr unsigned kUpgradeStatus = 101;

// "host:port" split; the port is empty when absent. Brackets of an IPv6 literal are kept.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return {hp, {}};
    std::string_view host = hp.substr(0, close + 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, rest.substr(1)};
    return {host, {}};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return {hp, {}};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

bool is_ipv4_loopback(std::string_view host) {
  // 127.x.y.z with decimal octets.
  int parts = 0;
  size_t i = 0;
  std::string_view first;
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    i = end + 1;
    if (end == host.size()) break;
  }
  return parts == 4 && first == "127";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request checks.

AllowedOrigins AllowedOrigins::parse(std::string_view text) {
  AllowedOrigins out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find(',', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = velmor_base::settings::trim(text.substr(i, end - i));
    // An origin given with its scheme counts as its host[:port].
    if (auto s = entry.find("://"); s != std::string_view::npos) entry = entry.substr(s + 3);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry == "*") {
      out.any = true;
    } else if (!entry.empty()) {
      out.entries.push_back(velmor_base::ascii_lower(entry));
    }
    if (end == text.size()) break;
    i = end + 1;
  }
  return out;
}

AllowedOrigins AllowedOrigins::from_settings() {
  auto v = velmor_base::settings::get("VELMOR_DASHBOARD_ALLOWED_ORIGINS");
  return v ? parse(*v) : AllowedOrigins{};
}

bool AllowedOrigins::admits(std::string_view host_port) const {
  if (any) return true;
  std::string hp = velmor_base::ascii_lower(host_port);
  auto [host, port] = split_host_port(hp);
  for (const auto& e : entries) {
    if (e == hp) return true;
    auto [eh, ep] = split_host_port(e);
    if (ep.empty() && eh == host) return true;
  }
  return false;
}

bool host_is_loopback_name(std::string_view host_header) {
  std::string hp = velmor_base::ascii_lower(velmor_base::settings::trim(host_header));
  auto [host, port] = split_host_port(hp);
  if (host.ends_with(".")) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == "[::1]") return true;
  return is_ipv4_loopback(host);
}

bool origin_matches_host(std::string_view origin, std::string_view host_header) {
  std::string o = velmor_base::ascii_lower(velmor_base::settings::trim(origin));
  std::string h = velmor_base::ascii_lower(velmor_base::settings::trim(host_header));
  auto scheme_end = o.find("://");
  if (scheme_end == std::string::npos) return false;  // "null" and the like
  std::string_view scheme = std::string_view(o).substr(0, scheme_end);
  std::string_view rest = std::string_view(o).substr(scheme_end + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view default_port = scheme == "https" || scheme == "wss" ? "443" : "80";
  auto [oh, op] = split_host_port(rest);
  auto [hh, hport] = split_host_port(h);
  if (op.empty()) op = default_port;
  if (hport.empty()) hport = default_port;
  return oh == hh && op == hport;
}

std::optional<RequestTarget> parse_request_target(std::string_view target) {
  if (target.starts_with('/')) return RequestTarget{std::string(target), std::nullopt};
  const std::string scheme = velmor_base::ascii_lower(target.substr(0, 8));
  std::string_view rest;
  if (scheme.starts_with("http://")) {
    rest = target.substr(7);
  } else if (scheme.starts_with("https://")) {
    rest = target.substr(8);
  } else {
    return std::nullopt;
  }
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  // No user information: it has no place in an HTTP target and would hide the real host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string path = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (path.front() == '?') path.insert(0, "/");
  return RequestTarget{std::move(path), std::string(authority)};
}

// ---------------------------------------------------------------------------------------------
// Router.

namespace {

http::Response bytes_response(unsigned status, std::string_view content_type, std::string_view bytes) {
  http::Response r;
  r.status = status;
  r.set_header("content-type", std::string(content_type));
  r.body.assign(bytes.data(), bytes.size());
  return r;
}

http::Response serve_asset(std::string_view path) {
  if (const AssetEntry* e = Assets::get(path)) return bytes_response(200, media_type(e->path), e->bytes);
  if (const AssetEntry* page = Assets::get("index.html")) return bytes_response(200, "text/html", page->bytes);
  return bytes_response(404, "text/plain; charset=utf-8", "Not found");
}

rt::Task<http::Response> health_handler(http::RequestContext) {
  co_return bytes_response(200, "application/json", R"({"status":"ok"})");
}

rt::Task<http::Response> index_handler(http::RequestContext) { co_return serve_asset("index.html"); }

rt::Task<http::Response> static_handler(http::RequestContext ctx) {
  std::string_view rest = ctx.request.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest == "api" || rest.starts_with("api/")) {
    velmor_base::JsonWriter w;
    w.begin_object();
    w.key("error");
    w.string("not found");
    w.key("path");
    w.string(std::string("/") + std::string(rest));
    w.end_object();
    co_return bytes_response(404, "application/json", w.str());
  }
  // The page and its files are read-only: no other method is answered with them.
  if (ctx.request.method != http::Method::Get && ctx.request.method != http::Method::Head) {
    http::Response r = http::Response::empty(405);
    r.set_header("allow", "GET,HEAD");
    co_return r;
  }
  co_return serve_asset(rest);
}

// Refusals of the upgrade before it is taken; the connection layer performs it on success.
rt::Task<http::Response> ws_handler(http::RequestContext ctx, AllowedOrigins allowed) {
  const http::Request& req = ctx.request;
  auto has_token = [](std::optional<std::string_view> v, std::string_view token) {
    if (!v) return false;
    std::string l = velmor_base::ascii_lower(*v);
    size_t i = 0;
    while (i <= l.size()) {
      size_t end = l.find(',', i);
      if (end == std::string::npos) end = l.size();
      if (velmor_base::settings::trim(std::string_view(l).substr(i, end - i)) == token) return true;
      if (end == l.size()) break;
      i = end + 1;
    }
    return false;
  };
  if (!has_token(req.header("connection"), "upgrade") || !has_token(req.header("upgrade"), "websocket") ||
      req.header("sec-websocket-version") != std::optional<std::string_view>("13") || !req.header("sec-websocket-key")) {
    co_return http::Response::text(400, "WebSocket upgrade expected");
  }
  if (auto origin = req.header("origin")) {
    auto host = req.header("host").value_or("");
    bool own = origin_matches_host(*origin, host);
    std::string_view o = *origin;
    if (auto s = o.find("://"); s != std::string_view::npos) o = o.substr(s + 3);
    if (!own && !allowed.admits(o)) co_return http::Response::text(403, "Origin not allowed");
  }
  http::Response r;
  r.status = kUpgradeStatus;
  co_return r;
}

}  // namespace

http::Router build_router(std::shared_ptr<const DashboardState> state, std::optional<http::Router> api_router,
                          std::optional<http::Router> metrics_router,
                          std::shared_ptr<velmor_core::scheduler::LastActive> last_active, bool loopback_bind,
                          AllowedOrigins allowed) {
  (void)state;  // the connection layer reads the update channel from the server's state
  http::Router router;
  router.get("/health", health_handler);
  router.get("/ws", [allowed](http::RequestContext ctx) { return ws_handler(std::move(ctx), allowed); });
  router.get("/", index_handler);
  if (api_router) router.nest("/api", std::move(*api_router));
  if (metrics_router) router.nest("/api", std::move(*metrics_router));
  router.fallback(static_handler);
  if (loopback_bind) {
    // A request without a Host is checked as one naming no loopback host: it never skips the check.
    router.layer([allowed](http::RequestContext ctx, http::Next next) -> rt::Task<http::Response> {
      const std::string_view host = ctx.request.header("host").value_or("");
      if (!host_is_loopback_name(host) && !allowed.admits(velmor_base::settings::trim(host))) {
        co_return http::Response::text(403, "Host not allowed");
      }
      co_return co_await next(std::move(ctx));
    });
  }
  if (last_active) {
    router.layer([last_active](http::RequestContext ctx, http::Next next) -> rt::Task<http::Response> {
      {
        std::lock_guard<std::mutex> lock(last_active->mu);
        last_active->at = std::chrono::steady_clock::now();
      }
      co_return co_await next(std::move(ctx));
    });
  }
  return router;
}

// ---------------------------------------------------------------------------------------------
// The server thread.

struct DashboardServer::Shared {
  std::atomic<size_t> open{0};
};

namespace {

using Stream = beast::tcp_stream;
using WsStream = websocket::stream<beast::tcp_stream>;
using SteadyClock = std::chrono::steady_clock;

// One open connection as the slots see it.
struct OpenConnection {
  tcp::socket* socket;
  std::string address;  // its source (an IPv6 peer by its /64)
  // Waiting: for a request (its head or body), since `since`. Busy: being answered or
  // upgraded. Writing: its answer being sent, last progress at `since`. WebSocket: a stream
  // whose client was last heard from at `since`.
  enum class Phase : std::uint8_t { Waiting, Busy, Writing, WebSocket } phase = Phase::Waiting;
  SteadyClock::time_point since = SteadyClock::now();
  bool holds_slot = true;  // false once a newer connection took its slot
  size_t answer_bytes = 0;  // of the answer being written, counted in the server's total
};

struct ServeContext {
  http::Router router;
  std::shared_ptr<const DashboardState> state;
  ServerLimits limits;
  std::shared_ptr<DashboardServer::Shared> shared;
  // Every open connection, so that shutdown closes them at once and a full server can make room.
  std::list<OpenConnection> connections;
  // Slots held per source address.
  std::unordered_map<std::string, size_t> per_address;
  // Bytes of the answers being written, over all connections.
  size_t answer_bytes = 0;
};

// Gives a connection's answer bytes back to the server's total (once).
void give_back_answer(ServeContext& ctx, OpenConnection& c) {
  ctx.answer_bytes -= std::min(ctx.answer_bytes, c.answer_bytes);
  c.answer_bytes = 0;
}

// Gives a connection's slot back (once).
void give_back_slot(ServeContext& ctx, OpenConnection& c) {
  give_back_answer(ctx, c);
  if (!c.holds_slot) return;
  c.holds_slot = false;
  ctx.shared->open.fetch_sub(1, std::memory_order_relaxed);
  auto n = ctx.per_address.find(c.address);
  if (n != ctx.per_address.end() && --n->second == 0) ctx.per_address.erase(n);
}

// The connection whose slot a newcomer takes when the slots are full: of those waiting for a
// request, not reading their answer or holding a WebSocket (never one whose answer is being
// made), from the source holding most slots, the one that has waited longest or whose peer
// has been silent longest (a tab's stream, which only listens, counts from its last pong).
// From `address` only when given. None when every other connection is being answered.
OpenConnection* slot_to_take(ServeContext& ctx, const OpenConnection& newcomer, const std::string* address) {
  OpenConnection* victim = nullptr;
  size_t victim_held = 0;
  for (auto& c : ctx.connections) {
    if (&c == &newcomer || !c.holds_slot || c.phase == OpenConnection::Phase::Busy) continue;
    if (address && c.address != *address) continue;
    auto it = ctx.per_address.find(c.address);
    const size_t held = it == ctx.per_address.end() ? 0 : it->second;
    if (!victim || held > victim_held || (held == victim_held && c.since < victim->since)) {
      victim = &c;
      victim_held = held;
    }
  }
  return victim;
}

// Closes the connection and takes its slot: its task ends when it next wakes.
void take_slot(ServeContext& ctx, OpenConnection& victim) {
  give_back_slot(ctx, victim);
  const char* what = victim.phase == OpenConnection::Phase::WebSocket ? "silent WebSocket"
                     : victim.phase == OpenConnection::Phase::Writing ? "connection not reading its answer"
                                                                       : "connection awaiting its request";
  VELMOR_DEBUG(kTarget, fmt::format("Closing a {} from {} to make room for a new connection", what, victim.address));
  beast::error_code ignored;
  victim.socket->shutdown(tcp::socket::shutdown_both, ignored);
  victim.socket->cancel(ignored);
}

// Room for an answer of `bytes` within the bytes all answers may hold: the answers whose
// readers have made no progress for longest are ended until it fits (or none is left).
void make_room_for_answer(ServeContext& ctx, const OpenConnection& self, size_t bytes) {
  while (ctx.answer_bytes + bytes > ctx.limits.response_bytes) {
    OpenConnection* stalled = nullptr;
    for (auto& c : ctx.connections) {
      if (&c == &self || c.answer_bytes == 0 || c.phase != OpenConnection::Phase::Writing) continue;
      if (!stalled || c.since < stalled->since) stalled = &c;
    }
    if (!stalled) return;
    take_slot(ctx, *stalled);
  }
}

// The request as the router takes it, or the answer refusing it before any route sees it: an
// HTTP/1.1 request must name one Host, and the target must be in origin or absolute form (whose
// authority then stands for the Host, as HTTP asks).
velmor_base::Result<http::Request, http::Response> admit_request(const bhttp::request<bhttp::string_body>& req) {
  const size_t hosts = req.count(bhttp::field::host);
  if (hosts > 1) return velmor_base::Err(http::Response::text(400, "More than one Host header"));
  if (hosts == 0 && req.version() >= 11) return velmor_base::Err(http::Response::text(400, "Missing Host header"));
  auto target = parse_request_target(std::string_view(req.target().data(), req.target().size()));
  if (!target) return velmor_base::Err(http::Response::text(400, "Bad request target"));
  http::Request out = http::Request::from_target(http::parse_method(req.method_string()), target->origin_form);
  for (const auto& f : req) {
    std::string name = velmor_base::ascii_lower(f.name_string());
    if (target->authority && name == "host") continue;
    out.headers.push_back(http::Header{std::move(name), std::string(f.value())});
  }
  if (target->authority) out.headers.push_back(http::Header{"host", std::move(*target->authority)});
  out.body = req.body();
  return out;
}

bhttp::response<bhttp::string_body> to_beast(http::Response r, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
  for (auto& h : r.headers) res.set(h.name, h.value);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Sends every snapshot of `rx` as one text frame until a send fails or the channel closes.
rt::Task<void> ws_sender(std::shared_ptr<WsStream> ws, std::shared_ptr<rt::BroadcastReceiver<UpdatePtr>> rx) {
  for (;;) {
    auto got = co_await rx->recv();
    if (auto* update = std::get_if<UpdatePtr>(&got)) {
      UpdatePtr keep = *update;
      const std::string* json = nullptr;
      try {
        json = &keep->json();
      } catch (const std::exception& e) {
        VELMOR_ERROR(kTarget, fmt::format("Failed to serialize dashboard update: {}", e.what()));
        continue;
      }
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(*json), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    } else if (auto* lag = std::get_if<rt::BroadcastLagged>(&got)) {
      VELMOR_DEBUG(kTarget, fmt::format("Dashboard WebSocket lagged {} frames; resyncing", lag->missed));
    } else {
      break;
    }
  }
  co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
}

rt::Task<void> handle_websocket(std::shared_ptr<WsStream> ws, const DashboardState& state, OpenConnection& slot) {
  // Any frame from the client, a pong included, shows it is still there.
  slot.phase = OpenConnection::Phase::WebSocket;
  slot.since = SteadyClock::now();
  ws->control_callback([&slot](websocket::frame_type, beast::string_view) { slot.since = SteadyClock::now(); });
  auto rx = std::make_shared<rt::BroadcastReceiver<UpdatePtr>>(state.updates->subscribe());
  auto ex = co_await asio::this_coro::executor;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto sender_done = std::make_shared<bool>(false);
  asio::co_spawn(ex, ws_sender(ws, rx),
                 asio::bind_cancellation_slot(cancel->slot(), [sender_done, cancel](std::exception_ptr) { *sender_done = true; }));
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    buf.clear();
    if (ec) break;
    slot.since = SteadyClock::now();
  }
  // The sender's closing handshake may outlive this connection's slot.
  ws->control_callback();
  if (!*sender_done) cancel->emit(asio::cancellation_type::terminal);
  VELMOR_DEBUG(kTarget, "Dashboard WebSocket client disconnected");
}

// Removes the connection from the open set when it ends however it ends.
struct OpenGuard {
  ServeContext& ctx;
  std::list<OpenConnection>::iterator it;
  ~OpenGuard() {
    give_back_slot(ctx, *it);
    ctx.connections.erase(it);
  }
};

// Writes the answer (its head only for HEAD). A write that makes no progress for `stalled` ends
// it; meanwhile the connection counts as waiting since its last progress, so that a full server
// may take the slot of a peer that asked and does not read.
rt::Task<beast::error_code> write_answer(Stream& stream, bhttp::response<bhttp::string_body>& res, bool head_only,
                                         OpenConnection& slot, std::chrono::milliseconds stalled) {
  bhttp::response_serializer<bhttp::string_body> sr{res};
  sr.split(head_only);  // the head goes alone, so that writing stops right after it
  slot.phase = OpenConnection::Phase::Writing;
  slot.since = SteadyClock::now();
  beast::error_code out;
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    stream.expires_after(stalled);
    auto [ec, n] = co_await bhttp::async_write_some(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out = ec;
      break;
    }
    if (n > 0) slot.since = SteadyClock::now();
  }
  stream.expires_never();
  slot.phase = OpenConnection::Phase::Busy;
  co_return out;
}

using Request = bhttp::request<bhttp::string_body>;

// Ends the sending side: the peer reads what was written, then the end of the stream.
void shutdown_send(Stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Answers `status` with a short text and closes the connection.
rt::Task<void> refuse(Stream& stream, unsigned status, std::string text) {
  auto res = to_beast(http::Response::text(status, std::move(text)), 11, false);
  stream.expires_after(std::chrono::seconds(1));
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  shutdown_send(stream);
}

// The answer to a request that could not be read, if it deserves one: a peer that went away
// or stalled gets none, bytes that are no HTTP get 400.
std::optional<std::pair<unsigned, std::string>> read_failure_answer(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return std::make_pair(413u, std::string("Payload too large"));
  if (ec == bhttp::error::header_limit) return std::make_pair(431u, std::string("Request header fields too large"));
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::eof)
    return std::nullopt;
  return std::make_pair(400u, std::string("Bad request"));
}

// A request names no transfer coding, or the chunked one alone: the only one the server decodes.
bool transfer_coding_understood(const bhttp::request<bhttp::string_body>& req) {
  const size_t n = req.count(bhttp::field::transfer_encoding);
  if (n == 0) return true;
  if (n > 1) return false;
  const auto v = req[bhttp::field::transfer_encoding];
  return velmor_base::ascii_lower(velmor_base::settings::trim(std::string_view(v.data(), v.size()))) == "chunked";
}

// Full slots make room rather than turn the newcomer away: a few hosts holding slow heads or
// silent WebSockets must not keep a browser out. Only when every other connection (from
// `address`, when given) is being answered is the newcomer refused with `refusal`; then false.
rt::Task<bool> make_room_or_refuse(ServeContext& ctx, Stream& stream, const OpenConnection& slot,
                                   const std::string* address, std::string refusal) {
  OpenConnection* victim = slot_to_take(ctx, slot, address);
  if (!victim) {
    co_await refuse(stream, 503, std::move(refusal));
    co_return false;
  }
  take_slot(ctx, *victim);
  co_return true;
}

// Whether a new connection may stay: within the slots of its source, then of the server.
rt::Task<bool> admit_connection(ServeContext& ctx, Stream& stream, const OpenConnection& slot,
                                const std::string& address, size_t from_address) {
  const ServerLimits& lim = ctx.limits;
  if (from_address > lim.max_connections_per_address) {
    if (!co_await make_room_or_refuse(ctx, stream, slot, &address, "Too many connections from one address"))
      co_return false;
  }
  if (ctx.shared->open.load(std::memory_order_relaxed) > lim.max_connections) {
    if (!co_await make_room_or_refuse(ctx, stream, slot, nullptr, "Too many connections")) co_return false;
  }
  co_return true;
}

// Reads a request whole; answers one that cannot be read, if it deserves an answer. None when
// the connection is to end.
rt::Task<std::optional<Request>> read_request(ServeContext& ctx, Stream& stream, beast::flat_buffer& buf,
                                              OpenConnection& slot, bool first) {
  const ServerLimits& lim = ctx.limits;
  // A new connection's first head is due within the header deadline from its opening; a
  // kept-alive one may idle until its next request starts, then the same bound holds.
  if (!first) {
    slot.phase = OpenConnection::Phase::Waiting;
    slot.since = SteadyClock::now();
  }
  if (buf.size() == 0 && !first) {
    stream.expires_after(lim.idle_timeout);
    auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    buf.commit(n);
  }
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(lim.header_bytes));
  parser.body_limit(lim.body_bytes);
  stream.expires_after(lim.header_timeout);
  auto [ec_h, n_h] = co_await bhttp::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)n_h;
  if (ec_h) {
    if (auto answer = read_failure_answer(ec_h)) co_await refuse(stream, answer->first, std::move(answer->second));
    co_return std::nullopt;
  }
  if (!transfer_coding_understood(parser.get())) {
    // Where such a body ends is unknown: reading on would swallow whatever follows it.
    co_await refuse(stream, 501, "Unsupported transfer coding");
    co_return std::nullopt;
  }
  if (!parser.is_done()) {
    // Inside the body (a malformed chunk, say) the same answers hold.
    auto [ec_b, n_b] = co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    (void)n_b;
    if (ec_b) {
      if (auto answer = read_failure_answer(ec_b)) co_await refuse(stream, answer->first, std::move(answer->second));
      co_return std::nullopt;
    }
  }
  stream.expires_never();
  slot.phase = OpenConnection::Phase::Busy;
  co_return parser.release();
}

// Hands the connection to the dashboard's WebSocket stream until either side ends it.
rt::Task<void> upgrade_to_websocket(ServeContext& ctx, Stream&& stream, OpenConnection& slot, const Request& req) {
  const ServerLimits& lim = ctx.limits;
  auto ws = std::make_shared<WsStream>(std::move(stream));
  ws->read_message_max(lim.ws_message_bytes);
  websocket::stream_base::timeout to{};
  to.handshake_timeout = lim.header_timeout;
  // A client that sends nothing, not even the answer to a ping, lets its slot go.
  to.idle_timeout = lim.ws_idle_timeout;
  to.keep_alive_pings = true;
  ws->set_option(to);
  // The socket moved into the WebSocket: shutdown must close that one.
  slot.socket = &beast::get_lowest_layer(*ws).socket();
  auto [ec_a] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec_a) co_return;
  co_await handle_websocket(ws, *ctx.state, slot);
}

// Writes a routed answer within the bytes all answers may hold; false when the connection
// ends with it.
rt::Task<bool> send_answer(ServeContext& ctx, Stream& stream, OpenConnection& slot, http::Response answer,
                           const Request& req, bool head) {
  const bool keep = req.keep_alive();
  auto res = to_beast(std::move(answer), req.version(), keep);
  const size_t bytes = head ? 0 : res.body().size();
  make_room_for_answer(ctx, slot, bytes);
  slot.answer_bytes = bytes;
  ctx.answer_bytes += bytes;
  const beast::error_code ec_w = co_await write_answer(stream, res, head, slot, ctx.limits.write_timeout);
  give_back_answer(ctx, slot);
  if (ec_w || !keep) {
    shutdown_send(stream);
    co_return false;
  }
  co_return true;
}

// Answers one request: refused before routing, upgraded to the WebSocket, or routed. False
// when the connection ends with it.
rt::Task<bool> answer_request(ServeContext& ctx, Stream& stream, OpenConnection& slot, const Request& req) {
  auto admitted = admit_request(req);
  if (!admitted.ok()) {
    auto res = to_beast(std::move(admitted).error(), req.version(), false);
    stream.expires_after(ctx.limits.write_timeout);
    co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    shutdown_send(stream);
    co_return false;
  }
  http::Request routed = std::move(admitted).value();
  const bool ws_path = routed.path == "/ws";
  // HEAD is answered as GET, with the GET body's length and no body.
  const bool head = req.method() == bhttp::verb::head;
  if (head) routed.method = http::Method::Get;
  http::Response answer = co_await ctx.router.handle(std::move(routed));
  if (ws_path && answer.status == kUpgradeStatus) {
    co_await upgrade_to_websocket(ctx, std::move(stream), slot, req);
    co_return false;
  }
  co_return co_await send_answer(ctx, stream, slot, std::move(answer), req, head);
}

rt::Task<void> serve_connection(ServeContext& ctx, tcp::socket sock) {
  beast::error_code peer_ec;
  const auto peer = sock.remote_endpoint(peer_ec);
  std::string address = peer_ec ? std::string() : velmor_comm::peer_source(peer.address().to_string());
  Stream stream(std::move(sock));
  ctx.shared->open.fetch_add(1, std::memory_order_relaxed);
  const size_t from_address = ++ctx.per_address[address];
  OpenGuard guard{ctx, ctx.connections.insert(ctx.connections.end(), OpenConnection{&stream.socket(), address})};
  OpenConnection& slot = *guard.it;
  if (!co_await admit_connection(ctx, stream, slot, address, from_address)) co_return;

  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    std::optional<Request> req = co_await read_request(ctx, stream, buf, slot, first);
    if (!req || !co_await answer_request(ctx, stream, slot, *req)) co_return;
  }
}

rt::Task<void> accept_loop(ServeContext& ctx, tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    tcp::socket peer(ex);
    auto ec = co_await rt::accept_cloexec(acceptor, peer);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: back off briefly rather than spin.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        co_await rt::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      throw boost::system::system_error(ec);
    }
    asio::co_spawn(ex, serve_connection(ctx, std::move(peer)), asio::detached);
    // The accept takes queued connections without waiting: let the others run between two,
    // or peers reconnecting as fast as their connections are closed would keep every
    // request (and every closing) waiting.
    co_await rt::yield_now();
  }
}

struct BindReport {
  std::string address;
  uint16_t port = 0;
};
using BindResult = velmor_base::Result<BindReport, std::string>;

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

velmor_base::Result<tcp::endpoint, std::string> parse_endpoint(std::string_view text) {
  auto [host, port] = split_host_port(text);
  if (port.empty()) return velmor_base::Err(fmt::format("invalid socket address syntax: {}", text));
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  auto p = velmor_base::settings::parse_u64_in(port, 0, 65535);
  if (ec || !p || port.front() == '+') return velmor_base::Err(fmt::format("invalid socket address syntax: {}", text));
  return tcp::endpoint(addr, static_cast<uint16_t>(*p));
}

void run_server_thread(tcp::endpoint endpoint, std::shared_ptr<ServeContext> ctx, rt::OneshotSender<BindResult> report,
                       rt::OneshotReceiver<bool> shutdown, std::optional<velmor_base::log::Pipeline> pipeline) {
  std::optional<velmor_base::log::ThreadPipelineGuard> log_guard;
  if (pipeline) log_guard.emplace(velmor_base::log::install_thread_pipeline(std::move(*pipeline)));
  auto loop = rt::make_loop();
  {
    tcp::acceptor acceptor(*loop);
    auto fail = [&](const boost::system::error_code& ec) { std::move(report).send(velmor_base::Err(ec.message())); };
    if (auto ec = rt::open_cloexec(acceptor, endpoint.protocol())) return fail(ec);
    boost::system::error_code ec;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail(ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail(ec);
    if (!std::move(report).send(BindReport{endpoint_text(local), local.port()})) return;

    // Shutdown fires, or serving ends by itself; whichever comes first stops the loop.
    asio::co_spawn(*loop, [](rt::OneshotReceiver<bool> rx, asio::io_context& l) -> rt::Task<void> {
      co_await rx.recv();
      VELMOR_DEBUG(kTarget, "Dashboard server shutting down");
      l.stop();
    }(std::move(shutdown), *loop), asio::detached);
    asio::co_spawn(*loop, accept_loop(*ctx, acceptor), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          VELMOR_ERROR(kTarget, fmt::format("Dashboard server error: {}", err.what()));
        }
      }
      loop->stop();
    });
    loop->run();
    acceptor.close(ec);
    // Every connection closes at once, before any of their coroutine frames go.
    for (auto& c : ctx->connections) c.socket->close(ec);
  }
  loop.reset();
}

}  // namespace

rt::Task<void> serve_accepted_connection(int fd, http::Router router, std::shared_ptr<const DashboardState> state,
                                         ServerLimits limits) {
  ServeContext ctx{std::move(router), std::move(state), limits, std::make_shared<DashboardServer::Shared>(), {}, {}};
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  co_await serve_connection(ctx, std::move(sock));
}

rt::Task<velmor_base::Result<std::unique_ptr<DashboardServer>, std::string>> DashboardServer::start(
    std::string address, std::shared_ptr<const DashboardState> state, std::optional<http::Router> api_router,
    std::optional<http::Router> metrics_router, std::shared_ptr<velmor_core::scheduler::LastActive> last_active,
    ServerOptions options) {
  auto endpoint = parse_endpoint(address);
  if (!endpoint.ok()) co_return velmor_base::Err(endpoint.error());
  const tcp::endpoint ep = endpoint.value();
  bool loopback = ep.address().is_loopback();

  auto shared = std::make_shared<Shared>();
  auto ctx = std::make_shared<ServeContext>(ServeContext{
      build_router(state, std::move(api_router), std::move(metrics_router), std::move(last_active), loopback,
                   options.allowed),
      state, options.limits, shared, {}});
  // Declared before the channel ends: when this start is cancelled (the scheduler closes while
  // the server binds), the ends go first, which ends the thread, and then it is joined.
  struct JoinOnExit {
    std::optional<rt::OsThread> t;
    ~JoinOnExit() {
      if (t && t->joinable()) t->join();
    }
  } joiner;
  auto [report_tx, report_rx] = rt::make_oneshot<BindResult>();
  auto [stop_tx, stop_rx] = rt::make_oneshot<bool>();

  auto thread = rt::spawn_thread(
      std::string(kThreadName),
      [ep, ctx, report = std::make_shared<rt::OneshotSender<BindResult>>(std::move(report_tx)),
       stop = std::make_shared<rt::OneshotReceiver<bool>>(std::move(stop_rx)),
       pipeline = std::move(options.log_pipeline)]() mutable {
        run_server_thread(ep, ctx, std::move(*report), std::move(*stop), std::move(pipeline));
      },
      rt::kHostThreadStack);
  if (!thread.ok()) co_return velmor_base::Err(thread.error());
  rt::OsThread& th = joiner.t.emplace(std::move(thread).value());

  auto got = co_await report_rx.recv();
  if (!got || !got->ok()) {
    // The thread has nothing left to do after a failed bind: join it so none stays behind.
    if (th.joinable()) th.join();
    if (!got) co_return velmor_base::Err(std::string("dashboard thread exited before binding"));
    co_return velmor_base::Err(got->error());
  }
  auto server = std::unique_ptr<DashboardServer>(new DashboardServer());
  server->address_ = got->value().address;
  server->port_ = got->value().port;
  server->state_ = std::move(state);
  server->shutdown_.emplace(std::move(stop_tx));
  server->shared_ = shared;
  server->thread_ = std::move(th);
  VELMOR_INFO(kTarget, fmt::format("Dashboard server listening on http://{}", server->address_));
  co_return std::move(server);
}

DashboardServer::~DashboardServer() {
  shutdown();
  join();
}

void DashboardServer::shutdown() {
  if (shutdown_) {
    std::move(*shutdown_).send(true);
    shutdown_.reset();
  }
}

void DashboardServer::join() {
  if (thread_.joinable() && !thread_.is_current()) thread_.join();
}

size_t DashboardServer::open_connections() const { return shared_ ? shared_->open.load(std::memory_order_relaxed) : 0; }

}  // namespace velmor_scheduler::dashboard
