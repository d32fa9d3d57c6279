// WebSocket addresses, the listener, dialing and the inner mutual-TLS layer.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <mutex>

#include "base/log.hpp"
#include "base/runtime/race.hpp"
#include "base/text.hpp"
#include "comm/address.hpp"
#include "comm/refusals.hpp"
#include "comm/tcp_socket.hpp"
#include "comm/tls_internal.hpp"
#include "comm/tls_stream.hpp"
#include "comm/ws.hpp"
#include "comm/ws_internal.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace rt = velmor_base::rt;
using asio::ip::tcp;
using velmor_base::Err;
using velmor_base::Ok;

// ---------------------------------------------------------------------------
// Addresses.

CommResult<WsAddress> parse_ws_address(std::string_view address) {
  WsAddress a;
  std::string_view rest = address;
  std::uint16_t default_port = 80;
  if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
    a.tls = true;
    default_port = 443;
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  const std::string_view path_query = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto hp = parse_host_port(authority, default_port);
  if (!hp.ok()) return Err(std::move(hp).error());
  if (hp->host.empty()) return Err(CommError::io("address has empty host: " + std::string(address)));
  a.host = std::string(hp->host);
  a.port = hp->port;
  const std::size_t q = path_query.find('?');
  if (q == std::string_view::npos) {
    a.path = std::string(path_query);
    return a;
  }
  a.path = std::string(path_query.substr(0, q));
  std::string kept;
  // Cuts one parameter per round. When no '&' is left, substr takes the whole rest and the loop
  // ends after handling it. Empty parameters vanish, so "x&&y" is kept as "x&y".
  std::string_view query = path_query.substr(q + 1);
  constexpr std::string_view kDialHost = "__velmor_dial_host";
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!param.empty()) {
      const std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && param.substr(0, eq) == kDialHost) {
        std::string_view hosts = param.substr(eq + 1);
        while (true) {
          const std::size_t comma = hosts.find(',');
          const std::string_view h = hosts.substr(0, comma);
          // Empty entries are skipped, so "a,,b" yields two hosts. A repeated parameter adds to
          // the same list, in order.
          if (!h.empty()) a.dial_hosts.emplace_back(h);
          if (comma == std::string_view::npos) break;
          hosts.remove_prefix(comma + 1);
        }
      } else if (param != kDialHost) {
        // Reached by ordinary parameters only. A bare "__velmor_dial_host" without '=' matches
        // neither branch and is dropped, so it is never sent to the server.
        if (!kept.empty()) kept.push_back('&');
        kept.append(param);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The '?' comes back only if something was kept: "/p?__velmor_dial_host=a" becomes plain "/p".
  if (!kept.empty()) a.path += "?" + kept;
  return a;
}

// ---------------------------------------------------------------------------
// The inner layer.

CommResult<std::shared_ptr<const InnerTls>> InnerTls::build(const TlsConfig& config) {
  auto ctx = tls_detail::build_contexts(config, true);
  if (!ctx.ok()) return Err(std::move(ctx).error());
  return std::shared_ptr<const InnerTls>(std::make_shared<InnerTls>(std::move(ctx).value()));
}

// WsTransport::listen asks this before it creates a listener, because ws_accept_upgrade
// dereferences the server context without a null check.
bool InnerTls::has_server_config() const { return ctx_->server != nullptr; }

namespace {

// An AsyncStream seen as an Asio byte stream, so TLS can run over a WebSocket byte stream.
class AsyncStreamAdapter {
 public:
  using executor_type = rt::Executor;
  using lowest_layer_type = AsyncStreamAdapter;

  // The signal is shared so that a read task still running keeps it alive after the adapter is
  // moved or destroyed. There is one signal per adapter and its slot holds one handler, so only
  // one read may be in flight at a time.
  explicit AsyncStreamAdapter(std::shared_ptr<AsyncStream> s)
      : s_(std::move(s)), read_sig_(std::make_shared<asio::cancellation_signal>()) {}

  executor_type get_executor() const { return s_->executor(); }
  // The adapter is its own lowest layer, since the TLS stream above asks its next layer for one.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  rt::Task<IoResult<void>> flush_stream() { return s_->flush(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
    // Only the first non-empty buffer is used, as a "read some" operation may return less than was
    // asked for. With buffers of 0, 5 and 9 bytes, at most 5 bytes are read and the caller comes
    // back for more.
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
      if (it->size()) {
        b = *it;
        break;
      }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_, sig = read_sig_](auto handler, asio::mutable_buffer b) {
          // Cancelling the caller's operation is passed on through the shared signal, whose slot
          // read_task hands to the underlying read.
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([sig](asio::cancellation_type t) { sig->emit(t); });
          asio::co_spawn(s->executor(), read_task(s, b, sig),
                         [h = std::move(handler), slot](std::exception_ptr e, Outcome r) mutable {
                           // Cleared before the handler runs, because the handler may start
                           // another operation that uses the same slot.
                           if (slot.is_connected()) slot.clear();
                           // An exception cannot pass through a handler that takes an error code,
                           // so it is reported as an aborted operation.
                           if (e) r.first = asio::error::operation_aborted;
                           std::move(h)(r.first, r.second);
                         });
        },
        token, b);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
    // Same rule as for reads: the first non-empty buffer is sent, and the byte count tells the
    // caller where to go on.
    asio::const_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
      if (it->size()) {
        b = *it;
        break;
      }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, asio::const_buffer b) {
          // Unlike a read, this does not forward the handler's cancellation slot, so cancelling
          // through it does not reach a write that has started.
          asio::co_spawn(s->executor(), write_task(s, b), [h = std::move(handler)](std::exception_ptr e, Outcome r) mutable {
            if (e) r.first = asio::error::operation_aborted;
            std::move(h)(r.first, r.second);
          });
        },
        token, b);
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  static boost::system::error_code ec_of(const IoError& e) {
    // A code of 0 means the error carries no system number. Passed on as it is, it would read as
    // success, so connection_aborted stands in for it.
    if (e.code != 0) return boost::system::error_code(e.code, boost::system::system_category());
    return asio::error::connection_aborted;
  }

  static rt::Task<Outcome> read_task(std::shared_ptr<AsyncStream> s, asio::mutable_buffer b,
                                     std::shared_ptr<asio::cancellation_signal> sig) {
    // Returns before reading, because a zero count further down is taken as the end of the stream.
    if (b.size() == 0) co_return Outcome{};
    auto r = co_await s->read_some(std::span<std::uint8_t>(static_cast<std::uint8_t*>(b.data()), b.size()), sig->slot());
    // Detaches whatever the finished read left in the slot, so a late cancellation cannot reach
    // it.
    sig->slot().clear();
    if (!r.ok()) co_return Outcome{ec_of(r.error()), 0};
    // The buffer is known to be non-empty here, so zero bytes means the peer has ended the stream;
    // Asio callers expect that as an eof error.
    if (*r == 0) co_return Outcome{asio::error::eof, 0};
    co_return Outcome{{}, *r};
  }

  static rt::Task<Outcome> write_task(std::shared_ptr<AsyncStream> s, asio::const_buffer b) {
    if (b.size() == 0) co_return Outcome{};
    // Lives in the coroutine frame, so the span over it stays valid across the await. The bytes
    // themselves belong to the caller, who must keep them until completion.
    IoSlice slice{static_cast<const std::uint8_t*>(b.data()), b.size()};
    auto r = co_await s->write_some(std::span<const IoSlice>(&slice, 1));
    if (!r.ok()) co_return Outcome{ec_of(r.error()), 0};
    co_return Outcome{{}, *r};
  }

  std::shared_ptr<AsyncStream> s_;
  std::shared_ptr<asio::cancellation_signal> read_sig_;
};

// Races `task` against a deadline. When the deadline passes first, `on_expire` shuts the
// socket under the task down, so that every library operation it waits in ends at once.
template <typename T>
rt::Task<std::optional<T>> run_with_deadline(rt::Clock::duration d, rt::Task<T> task, std::function<void()> on_expire) {
  // The delay and callback are parameters, so they are copied into the coroutine frame and do not
  // depend on the lambda object.
  auto timer = [](rt::Clock::duration d, std::function<void()> f) -> rt::Task<void> {
    co_await rt::sleep_for(d);
    f();
  };
  auto r = co_await rt::race(std::move(task), timer(d, std::move(on_expire)));
  // Index 1 is the timer, the second argument of race. An empty result therefore means the
  // deadline passed, while a task that failed by itself reports that inside T.
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Shuts down without closing, so the socket object that owns the descriptor still closes it. A
// negative value means no socket exists yet.
void shutdown_fd(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Why Beast would refuse this upgrade request (it would answer 400 or 426; we answer nothing).
std::optional<std::string> upgrade_refusal(const http::request<http::empty_body>& req) {
  if (req.method() != http::verb::get) return "upgrade request method is not GET";
  // Beast encodes the version as major times ten plus minor, so HTTP/1.1 is 11 and HTTP/1.0, at
  // 10, is refused.
  if (req.version() < 11) return "upgrade request is not HTTP/1.1";
  if (req.find(http::field::host) == req.end()) return "upgrade request has no Host";
  // These headers are comma-separated lists compared without regard to case, so "keep-alive,
  // Upgrade" passes.
  if (!http::token_list(req[http::field::connection]).exists("upgrade")) return "no Connection: upgrade";
  if (!http::token_list(req[http::field::upgrade]).exists("websocket")) return "no Upgrade: websocket";
  const auto key = req[http::field::sec_websocket_key];
  // The key is 16 bytes in base64, which takes 24 characters. Only emptiness and length are
  // checked, not the encoding.
  if (key.empty() || key.size() > 24) return "missing or invalid Sec-WebSocket-Key";
  if (req[http::field::sec_websocket_version] != "13") return "unsupported Sec-WebSocket-Version";
  return std::nullopt;
}

}  // namespace

// Reads the request itself, so that it can be refused or its path checked before Beast answers,
// then passes it to Beast for the upgrade. With `inner` set, a TLS handshake follows inside the
// WebSocket stream. The coroutine owns the socket throughout, so an early return also closes the
// connection.
rt::Task<CommResult<std::unique_ptr<Comm>>> ws_accept_upgrade(tcp::socket sock, std::string who,
                                                      std::shared_ptr<const std::string> served,
                                                      std::shared_ptr<TlsContexts> inner) {
  // `who` is a coroutine parameter and lives in the frame, so the reference holds across the
  // awaits.
  auto reject = [&who](const std::string& why) {
    VELMOR_DEBUG("velmor_comm::ws", fmt::format("ws handshake rejected from {}: {}", who, why));
    return Err(CommError::io(fmt::format("ws handshake from {}: {}", who, why)));
  };
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return reject(rec.message());
  http::request<http::empty_body> req = parser.release();
  if (auto why = upgrade_refusal(req)) co_return reject(*why);  // closed without a reply
  const std::string_view target(req.target().data(), req.target().size());
  // The query takes no part in the match: "/p?x=1" is served when the path is "/p". The comparison
  // below is exact, so "/p/" is not.
  std::string path(target.substr(0, target.find('?')));
  if (path.empty()) path = "/";
  if (path != *served) {
    const std::string body = fmt::format("path {} not served", path);
    // No length header is sent; the body ends where the connection does, and the socket is closed
    // when this coroutine returns.
    const std::string resp = "HTTP/1.1 404 Not Found\r\n\r\n" + body;
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    // The handshake fails whether or not the reply went out; only the reported reason differs.
    if (wec) co_return reject(wec.message());
    co_return reject(body);
  }
  WsTcp ws(std::move(sock));
  configure_ws(ws);
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return reject(aec.message());
  std::shared_ptr<AsyncStream> bytes = make_ws_byte_stream(std::move(ws));
  if (!inner) co_return std::unique_ptr<Comm>(std::make_unique<StreamComm>(std::move(bytes), PeerSide::Accepted));
  auto tls = std::make_shared<TlsStream<AsyncStreamAdapter>>(AsyncStreamAdapter(bytes), *inner->server, inner);
  auto hs = co_await tls->handshake(ssl::stream_base::server);
  if (!hs.ok()) {
    // Only the log line is limited per peer. The error below is returned each time.
    if (peer_event_due("inner-mtls-rejected", who))
      VELMOR_WARN("velmor_comm::ws", fmt::format("inner mTLS handshake rejected from {}: {}", who, hs.error().text));
    co_return Err(CommError::io(fmt::format("inner mTLS from {}: {}", who, hs.error().text)));
  }
  co_return std::unique_ptr<Comm>(std::make_unique<StreamComm>(std::move(tls), PeerSide::Accepted));
}

namespace {

// Awaits `task`, keeping `token` alive exactly as long as the task's frame (and so its socket).
rt::Task<CommResult<std::unique_ptr<Comm>>> holding(rt::Task<CommResult<std::unique_ptr<Comm>>> task,
                                                    std::shared_ptr<int> /*token*/) {
  // The token is never read: as a coroutine parameter it sits in the frame, and that alone ties
  // its lifetime to the task.
  co_return co_await std::move(task);
}

// `open` lives as long as the socket does: a shutdown by descriptor once it is gone could hit
// another connection's socket that took the number.
PendingConnection ws_pending(tcp::socket sock, tcp::endpoint peer, std::shared_ptr<const std::string> served,
                             std::shared_ptr<TlsContexts> inner, std::shared_ptr<int> open) {
  const std::string who = format_endpoint(peer);
  // Taken before the socket is moved into the task; moving the socket object does not change its
  // descriptor number.
  const int fd = sock.native_handle();
  // Holds a weak reference on purpose. A shared one would keep the token alive after the socket
  // had gone, and the test would then pass for a reused descriptor.
  std::function<void()> expire = [fd, weak = std::weak_ptr<int>(open)] {
    if (!weak.expired()) shutdown_fd(fd);
  };
  rt::Task<CommResult<std::unique_ptr<Comm>>> task =
      holding(ws_accept_upgrade(std::move(sock), who, served, inner), std::move(open));
  // One limit covers the request, the upgrade and the inner TLS handshake together, so a peer
  // cannot gain time by being slow in each stage.
  const rt::Clock::duration limit = server_handshake_deadline();
  auto r = co_await run_with_deadline(limit, std::move(task), std::move(expire));
  if (!r) {
    const std::string text = fmt::format("ws handshake from {} timed out", who);
    // A few a minute per source, however many peers a flood leaves stalled.
    if (peer_event_due("ws-handshake-timeout", who)) VELMOR_WARN("velmor_comm::ws", text);
    co_return Err(CommError::io(text));
  }
  co_return std::move(*r);
}

class WsListener final : public Listener {
 public:
  WsListener(tcp::acceptor acc, std::string address, std::shared_ptr<const std::string> served,
             std::shared_ptr<TlsContexts> inner)
      : acc_(std::move(acc)), address_(std::move(address)), served_(std::move(served)), inner_(std::move(inner)) {}

  Task<CommResult<Accepted>> accept_from() override {
    auto r = co_await accept_tcp(acc_);
    if (!r.ok()) co_return Err(std::move(r).error());
    rt::ErrorCode ec;
    r->first.set_option(tcp::no_delay(true), ec);  // best effort
    Accepted a;
    a.peer = r->second.address().to_string();
    // The value 0 means nothing; only the lifetime of this object matters. The abort callback
    // watches it, and the pending task owns it.
    auto open = std::make_shared<int>(0);
    // Must be built before the socket is moved out of r->first below, since the descriptor is read
    // from it here.
    a.abort = [fd = r->first.native_handle(), weak = std::weak_ptr<int>(open)] {
      if (!weak.expired()) shutdown_fd(fd);
    };
    // The handshake is handed over without being awaited, so a slow peer does not keep this
    // listener from accepting the next one.
    a.pending = ws_pending(std::move(r->first), r->second, served_, inner_, std::move(open));
    co_return a;
  }
  std::string_view address() const override { return address_; }

 private:
  tcp::acceptor acc_;
  std::string address_;
  // Shared with each pending handshake, as is inner_, so a handshake can finish after the listener
  // is destroyed.
  std::shared_ptr<const std::string> served_;
  std::shared_ptr<TlsContexts> inner_;
};

// ---------------------------------------------------------------------------
// Dialing.

std::mutex g_public_mu;
// Guarded by g_public_mu. Null means that dialing uses the regular public client configuration.
std::shared_ptr<TlsContexts> g_public_override;
std::vector<std::shared_ptr<TlsContexts>> g_public_retired;  // streams may still use them

CommResult<std::shared_ptr<TlsContexts>> outer_contexts() {
  {
    // The lock covers only the look at the override and is released before the regular
    // configuration is fetched.
    std::lock_guard<std::mutex> lock(g_public_mu);
    if (g_public_override) return g_public_override;
  }
  return tls_detail::public_client_config();
}

// Refuses spaces, control characters and DEL, since a space or line break would end the request
// line or header early. "/a b" fails while "/a%20b" passes. The unsigned type matters: bytes from
// 0x80 up are let through, where a signed char would make them negative and refuse them.
bool valid_request_text(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The phase an attempt is in, written just before the phase starts so that a timeout can say where
// it stopped.
enum class Step : std::uint8_t { Tcp, Tls, Ws, Inner };

// Kept outside the attempt's coroutine because the deadline callback and the timeout message read
// it too.
struct AttemptState {
  Step step = Step::Tcp;
  // Stays -1 until the TCP connection is up; shutdown_fd ignores a negative descriptor.
  int fd = -1;
};

struct AttemptOutcome {
  CommResult<std::unique_ptr<Comm>> result = Err(CommError::channel_closed());
  // Set for failures that come from the address or configuration and not from the target, where
  // trying the next host would fail the same way.
  bool fatal = false;  // ends the whole connect
};

AttemptOutcome failed(std::string text, bool fatal = false) {
  AttemptOutcome o;
  o.result = Err(CommError::io(std::move(text)));
  o.fatal = fatal;
  return o;
}

// The WebSocket client handshake with the request fields in a fixed order and no
// User-Agent; Beast's own key (from its secure generator) is kept.
template <typename WS>
rt::Task<beast::error_code> ws_client_handshake(WS& ws, const std::string& authority, const std::string& path) {
  configure_ws(ws);
  ws.set_option(websocket::stream_base::decorator([authority](websocket::request_type& req) {
    // Copied out before clear() erases it. Beast checks the server's answer against the key it
    // generated, so a different key would make the handshake fail.
    const std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    // clear() has removed the Host field too, so it is set again; the fields go out in the order
    // they are set here.
    req.set(http::field::host, authority);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, authority, path, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// What stays the same across all targets of one connect. The authority comes from the address and
// not from the dial host, so the server sees the same Host whichever target is used.
struct DialPlan {
  WsAddress address;
  std::string authority;
  std::shared_ptr<const InnerTls> inner;
};

// Builds one connection from the bottom up: TCP, outer TLS for wss, WebSocket, then inner TLS if
// configured. The parameters are references and a raw pointer, so the caller must keep all three
// alive until the task ends; connect does so by awaiting it in the same scope.
rt::Task<AttemptOutcome> attempt(const DialPlan& plan, const std::string& target, AttemptState* st) {
  const WsAddress& a = plan.address;
  st->step = Step::Tcp;
  // Only the host varies between targets. The port is always the one from the address.
  auto sock = co_await connect_tcp(unparse_host_port(target, a.port));
  if (!sock.ok()) co_return failed(fmt::format("TCP connect to {}:{}: {}", target, a.port, sock.error().text));
  // From here on the deadline can shut the connection down. The number stays right when the socket
  // is moved into the WebSocket stream.
  st->fd = sock->native_handle();
  rt::ErrorCode nd;
  sock->set_option(tcp::no_delay(true), nd);  // best effort

  // Fatal because every target would be sent the same path and Host value.
  if (!valid_request_text(a.path)) co_return failed("build ws request: invalid request target", true);
  if (!valid_request_text(plan.authority)) co_return failed("build ws request: invalid Host header value", true);

  std::shared_ptr<AsyncStream> bytes;
  if (a.tls) {
    if (auto why = invalid_server_name_reason(a.host))
      co_return failed(fmt::format("invalid server name {}: {}", velmor_base::debug_str(a.host), *why), true);
    st->step = Step::Tls;
    auto ctx = outer_contexts();
    if (!ctx.ok()) co_return failed(fmt::format("TLS handshake via {}: {}", target, ctx.error().text));
    WsTls ws(std::move(sock).value(), (*ctx)->client);
    // Must precede the handshake, whose first message carries the name. It is the host of the
    // address, not the dial target, so a server reached through a dial host is still asked for the
    // original name.
    if (!tls_detail::set_client_server_name(ws.next_layer().native_handle(), a.host))
      co_return failed(fmt::format("TLS handshake via {}: {}", target, tls_detail::take_openssl_error("server name refused")));
    auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return failed(fmt::format("TLS handshake via {}: {}", target, tec.message()));
    st->step = Step::Ws;
    auto wec = co_await ws_client_handshake(ws, plan.authority, a.path);
    if (wec) co_return failed(fmt::format("wss handshake via {}: {}", target, wec.message()));
    bytes = make_ws_byte_stream(std::move(ws));
  } else {
    st->step = Step::Ws;
    WsTcp ws(std::move(sock).value());
    auto wec = co_await ws_client_handshake(ws, plan.authority, a.path);
    if (wec) co_return failed(fmt::format("ws handshake via {}: {}", target, wec.message()));
    bytes = make_ws_byte_stream(std::move(ws));
  }

  if (!plan.inner) {
    AttemptOutcome o;
    o.result = std::unique_ptr<Comm>(std::make_unique<StreamComm>(std::move(bytes)));
    co_return o;
  }
  // The inner layer uses one fixed name whatever host was dialed, so a bad name is fatal for all
  // targets.
  const std::string sni(INNER_MTLS_SNI);
  if (auto why = invalid_server_name_reason(sni)) co_return failed("bad inner SNI: " + *why, true);
  st->step = Step::Inner;
  const auto& ictx = plan.inner->contexts();
  // Runs over the WebSocket byte stream, so with wss the inner records travel encrypted a second
  // time by the outer TLS.
  auto tls = std::make_shared<TlsStream<AsyncStreamAdapter>>(AsyncStreamAdapter(bytes), ictx->client, ictx);
  if (!tls_detail::set_client_server_name(tls->ssl().native_handle(), sni))
    co_return failed("bad inner SNI: " + tls_detail::take_openssl_error("server name refused"), true);
  auto hs = co_await tls->handshake(ssl::stream_base::client);
  if (!hs.ok()) co_return failed(fmt::format("inner mTLS handshake via {}: {}", target, hs.error().text));
  AttemptOutcome o;
  o.result = std::unique_ptr<Comm>(std::make_unique<StreamComm>(std::move(tls)));
  co_return o;
}

// Matches the wording attempt uses for failures in the same phase: a wss dial through target a
// that stalls in the upgrade gives "wss handshake via a: timed out".
std::string timed_out_text(const AttemptState& st, const DialPlan& plan, const std::string& target) {
  switch (st.step) {
    case Step::Tcp:
      return fmt::format("TCP connect to {}:{}: timed out", target, plan.address.port);
    case Step::Tls:
      return fmt::format("TLS handshake via {}: timed out", target);
    case Step::Ws:
      return fmt::format("{} handshake via {}: timed out", plan.address.tls ? "wss" : "ws", target);
    case Step::Inner:
      return fmt::format("inner mTLS handshake via {}: timed out", target);
  }
  // Each enumerator returns above; this line gives the function a result for any other value.
  return "timed out";
}

}  // namespace

void set_public_roots_for_tests(std::shared_ptr<const RootStore> roots) {
  // Stays null when no roots are given, and storing that below removes the override. The contexts
  // are built before the lock is taken, so dialers do not wait for it.
  std::shared_ptr<TlsContexts> ctx;
  if (roots) {
    TlsConfig c;
    c.roots = std::move(roots);
    auto built = tls_detail::build_contexts(c, false);
    if (built.ok()) ctx = std::move(built).value();
  }
  std::lock_guard<std::mutex> lock(g_public_mu);
  if (g_public_override) g_public_retired.push_back(g_public_override);
  g_public_override = std::move(ctx);
}

// ---------------------------------------------------------------------------
// The transport.

WsTransport::WsTransport(std::string path, std::shared_ptr<const InnerTls> inner)
    : path_(std::move(path)), inner_(std::move(inner)) {}
WsTransport::~WsTransport() = default;

// Port 0 lets the system pick a free port; the listener's address() then reports the one it got.
std::string WsTransport::new_address() { return "ws://127.0.0.1:0" + path_; }

bool WsTransport::verifies_client_certs() const { return inner_ && inner_->has_server_config(); }

Task<CommResult<std::unique_ptr<Listener>>> WsTransport::listen(std::string address) {
  auto a = parse_ws_address(address);
  if (!a.ok()) co_return Err(std::move(a).error());
  if (a->tls) co_return Err(CommError::io("wss:// listener not supported \u2014 TLS termination belongs at the proxy"));
  auto b = co_await bind_tcp(unparse_host_port(a->host, a->port));
  if (!b.ok()) co_return Err(std::move(b).error());
  // A client-only configuration is enough to dial but not to accept, so it is refused here and not
  // at the first handshake.
  if (inner_ && !inner_->has_server_config())
    co_return Err(CommError::io("WS listener with inner mTLS requires server cert+key in TlsConfig"));
  // The served path is compared with request paths, which never hold a query.
  auto served = std::make_shared<const std::string>(path_.substr(0, path_.find('?')));
  // The advertised address joins the endpoint that was really bound with path_, query included.
  // The path in the requested address is not used: this transport serves its own.
  co_return std::unique_ptr<Listener>(std::make_unique<WsListener>(
      std::move(b->first), "ws://" + b->second + path_, std::move(served), inner_ ? inner_->contexts() : nullptr));
}

Task<CommResult<std::unique_ptr<Comm>>> WsTransport::connect(std::string address) {
  auto a = parse_ws_address(address);
  if (!a.ok()) co_return Err(std::move(a).error());
  DialPlan plan;
  // Computed before the next line moves the parsed address away.
  plan.authority = unparse_host_port(a->host, a->port);
  plan.address = std::move(a).value();
  plan.inner = inner_;
  std::vector<std::string> targets = plan.address.dial_hosts;
  // Without dial hosts the address's own host is the single target, so the list is never empty.
  if (targets.empty()) targets.push_back(plan.address.host);
  std::optional<std::string> last_error;
  for (const std::string& target : targets) {
    // Named, not temporaries inside the co_await: GCC 12 destroys some of those twice.
    auto st = std::make_shared<AttemptState>();
    std::function<void()> expire = [st] { shutdown_fd(st->fd); };
    rt::Task<AttemptOutcome> task = attempt(plan, target, st.get());
    // Each target gets a full limit of its own, so three stalled targets can take three times as
    // long as one.
    const rt::Clock::duration limit = dial_attempt_limit();
    auto r = co_await run_with_deadline(limit, std::move(task), std::move(expire));
    if (!r) {
      // The state outlives the abandoned attempt, so the phase it reached can still be read.
      last_error = timed_out_text(*st, plan, target);
      continue;
    }
    // The first success ends the loop, and so does a fatal error, which is returned unchanged.
    // Other errors only replace the previous one.
    if (r->result.ok() || r->fatal) co_return std::move(r->result);
    last_error = r->result.error().text;
  }
  // Carries only the error of the last target tried. As the list has at least one entry,
  // last_error is set whenever the loop runs out.
  co_return Err(CommError::io("all ws dial attempts failed: " + last_error.value_or("no dial targets")));
}

}  // namespace velmor_comm
