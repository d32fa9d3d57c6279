// The dashboard's HTTP server: its own thread ("velmor-dashboard") with one single-threaded loop
// serving the embedded front end, "/health", the API routers under "/api" and the "/ws" stream of
// cluster snapshots. The scheduler thread publishes snapshots on the update channel; each
// WebSocket connection subscribes one receiver.
//
// The host starts the server with `DashboardServer::start`, keeps the returned object for the
// scheduler's lifetime and joins the thread: `shutdown` closes every connection at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "scheduler/dashboard/channel.hpp"
#include "scheduler/http/router.hpp"

namespace velmor_core::scheduler {
struct LastActive;
}

namespace velmor_scheduler::dashboard {

namespace rt = velmor_base::rt;

struct ServerLimits {
  std::size_t header_bytes = 8 * 1024;
  std::size_t body_bytes = 64 * 1024;
  // From a connection's opening to its first request's last header, and from the first byte of
  // each later request to its last header, so that a peer trickling bytes lets its slot go.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};    // between requests on a kept-alive connection
  // A response whose write makes no progress for this long is ended: a peer that asks and never
  // reads must not hold its slot and its answer for ever.
  std::chrono::milliseconds write_timeout{10'000};
  // Unsent answers held at once over all connections. A new answer that would pass it first
  // ends the answers whose readers have made no progress for longest.
  std::size_t response_bytes = 32u << 20;
  std::size_t max_connections = 256;                 // HTTP and WebSocket together
  // Small enough that a handful of addresses cannot take every slot, large enough for a few
  // browser tabs (each opens about six connections and one WebSocket).
  std::size_t max_connections_per_address = 24;
  std::size_t ws_message_bytes = 64 * 1024;          // client messages are discarded; larger ones close
  // A WebSocket client is pinged after half of this without a frame from it, and closed
  // after all of it; browsers answer pings by themselves.
  std::chrono::milliseconds ws_idle_timeout{60'000};
};

// A request target as the router takes it: the origin form ("/path?query"), and the
// authority an absolute-form target ("http://host:port/path") names, which stands for the
// Host header. None for any other form, which is refused.
struct RequestTarget {
  std::string origin_form;
  std::optional<std::string> authority;
};
std::optional<RequestTarget> parse_request_target(std::string_view target);

// Hosts (and origins) admitted beside the server's own: VELMOR_DASHBOARD_ALLOWED_ORIGINS, a
// comma-separated list of host[:port] entries, or "*" for any. An entry without a port admits
// every port of that host.
struct AllowedOrigins {
  bool any = false;
  std::vector<std::string> entries;  // lower case
  static AllowedOrigins parse(std::string_view text);
  static AllowedOrigins from_settings();
  bool admits(std::string_view host_port) const;
};

// Request checks against cross-site reads: a WebSocket Origin naming another host:port than the
// request's Host, and, on a loopback bind, a Host that is not a loopback name or literal
// (DNS rebinding). Both answer 403; admitted hosts pass.
bool host_is_loopback_name(std::string_view host_header);
bool origin_matches_host(std::string_view origin, std::string_view host_header);

struct ServerOptions {
  ServerLimits limits;
  AllowedOrigins allowed = AllowedOrigins::from_settings();
  // The log destination of the server thread; none keeps the process default.
  std::optional<velmor_base::log::Pipeline> log_pipeline;
};

// The dashboard router: "/health", "/ws", "/", the API routers under "/api", the embedded files as
// fallback, the request checks and, when a cell is given, the last-activity stamp on every request.
velmor_scheduler::http::Router build_router(std::shared_ptr<const DashboardState> state,
                                            std::optional<velmor_scheduler::http::Router> api_router,
                                            std::optional<velmor_scheduler::http::Router> metrics_router,
                                            std::shared_ptr<velmor_core::scheduler::LastActive> last_active,
                                            bool loopback_bind, AllowedOrigins allowed);

// Serves one connection already accepted (`fd`, a connected stream socket it takes over) on the
// calling loop, as the server's thread serves each of its connections, until it ends. For the
// fuzz target, which feeds requests through a socket pair.
rt::Task<void> serve_accepted_connection(int fd, velmor_scheduler::http::Router router,
                                         std::shared_ptr<const DashboardState> state, ServerLimits limits);

class DashboardServer {
 public:
  // Binds `address` ("ip:port", "[v6]:port"; port 0 asks the system) on a new thread and waits
  // (without blocking the calling loop) for the bind. The error is the system's text or "dashboard
  // thread exited before binding"; no thread is left running after an error.
  static rt::Task<velmor_base::Result<std::unique_ptr<DashboardServer>, std::string>> start(
      std::string address, std::shared_ptr<const DashboardState> state,
      std::optional<velmor_scheduler::http::Router> api_router,
      std::optional<velmor_scheduler::http::Router> metrics_router,
      std::shared_ptr<velmor_core::scheduler::LastActive> last_active, ServerOptions options = {});

  // Fires the shutdown signal and joins the thread.
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // The bound address, "127.0.0.1:PORT" or "[::1]:PORT", with the port the system chose.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  const std::shared_ptr<const DashboardState>& state() const { return state_; }
  // The update channel, for the snapshot loop.
  const UpdateSender& updates() const { return state_->updates; }

  // Stops serving at once: the listener and every connection (WebSocket streams too) close.
  // Idempotent; callable from any thread.
  void shutdown();
  // Waits for the thread to end (after shutdown, or after serving failed). Idempotent.
  void join();
  // Open connections right now (HTTP and WebSocket), for tests.
  std::size_t open_connections() const;

  struct Shared;

 private:
  DashboardServer() = default;
  std::string address_;
  uint16_t port_ = 0;
  std::shared_ptr<const DashboardState> state_;
  std::optional<rt::OneshotSender<bool>> shutdown_;
  std::shared_ptr<Shared> shared_;
  velmor_base::rt::OsThread thread_;
};

}  // namespace velmor_scheduler::dashboard
