// HTTP requests to the dashboard from any browser, tool or page: any bytes through one
// connection of the dashboard server, fed through a socket pair as an accepted connection
// would be. That is the request parser with the server's limits, the checks before routing
// (Host, the target's form), the Host and Origin checks, the router with every report route
// (path parameters and each route's query), the page fallback and the stream upgrade. The
// reports are built from a small scheduler state on the same loop, as the scheduler thread
// would. Whatever the bytes, everything the server writes back is HTTP.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>

#include "base/runtime/loop.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "fuzz_util.hpp"
#include "stream_peer.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/local_cell.hpp"
#include "scheduler/observability/observability.hpp"
#include "scheduler/observability/report_routes.hpp"

using velmor_fuzz::Bytes;
namespace asio = boost::asio;
namespace rt = velmor_base::rt;
namespace obs = velmor_scheduler::observability;
namespace dash = velmor_scheduler::dashboard;
namespace vcs = velmor_core::scheduler;

namespace {

// Input: one byte of options (bit 0: the server is bound to loopback; bit 1: any origin is
// admitted), then the bytes of the connection.
std::vector<Bytes> seeds() {
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nHEAD /favicon.png HTTP/1.1\r\nHost: [::1]:1\r\n\r\n",
      "GET /api/tasks?limit=5&state=memory HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/task/x-1/dependents?limit=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/workers/tcp%3A%2F%2F10.0.0.1%3A1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/groups/detail?name=x&metadata=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/spans?name=a&limit=3&min_duration_ms=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/logs?level=info&since_ns=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/events?limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET http://127.0.0.1/api/graph/transitions?since=0 HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n\x81\x82\x01\x02\x03\x04ij",
      "GET /health HTTP/1.0\r\n\r\n",
  };
  std::vector<Bytes> out;
  for (const auto& r : requests) {
    Bytes b{1};
    b.insert(b.end(), r.begin(), r.end());
    out.push_back(std::move(b));
  }
  return out;
}

// A small state the reports read: tasks in several states, no workers (the span and log
// reports then ask no worker and answer at once).
std::shared_ptr<velmor_scheduler::LocalCell<vcs::SchedulerState>> state_cell() {
  auto cell = std::make_shared<velmor_scheduler::LocalCell<vcs::SchedulerState>>(vcs::testing::quiet_settings());
  auto borrow = cell->borrow();
  // The builder fills the cell's state in place and gives it back.
  vcs::testing::Builder b;
  b.s.reset(&*borrow);
  b.task("x-1");
  b.task("x-2", {"x-1"});
  b.task("('y', 0)", {"x-1"});
  b.s->set_task_state("x-1", velmor_core::SchedulerTaskState::Erred);
  (void)b.s.release();
  return cell;
}

std::shared_ptr<velmor_scheduler::LocalCell<vcs::SchedulerState>>& cell() {
  static auto c = state_cell();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  (void)cell();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  int server_fd = -1, client_fd = -1;
  if (!velmor_fuzz::socket_pair(server_fd, client_fd)) return 0;
  auto loop = rt::make_loop();
  std::string back;
  asio::local::stream_protocol::socket client(*loop);
  client.assign(asio::local::stream_protocol(), client_fd);
  {
    // The senders of the report queue live in this scope only: once it ends, the handler
    // task ends with them, and the loop runs out of work when the peer has read everything.
    auto [tx, rx] = obs::make_request_queue();
    auto versions = std::make_shared<const obs::Versions>(obs::Versions{{"python", "3.11"}, {"velmor", "0"}});
    auto api = std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{tx, versions});
    auto metrics = std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{tx, nullptr});
    auto dstate = std::make_shared<const dash::DashboardState>(dash::DashboardState{dash::make_update_channel()});
    dash::AllowedOrigins allowed;
    allowed.any = (options & 2) != 0;
    auto router = dash::build_router(dstate, obs::api_router(api), obs::metrics_router(metrics),
                                     std::make_shared<vcs::LastActive>(), (options & 1) != 0, allowed);
    obs::SchedulerSide side;
    side.state = cell();
    obs::Spawner spawn = [ex = loop->get_executor()](rt::Task<void> t) { asio::co_spawn(ex, std::move(t), asio::detached); };
    asio::co_spawn(*loop, obs::start_observability_handler(std::move(rx), side, spawn), asio::detached);

    asio::co_spawn(*loop, velmor_fuzz::feed_and_drain(client, data + 1, size - 1, &back), asio::detached);
    rt::block_on(*loop, dash::serve_accepted_connection(server_fd, std::move(router), dstate, dash::ServerLimits{}));
  }
  loop->restart();
  loop->run();
  VELMOR_FUZZ_CHECK(back.empty() || back.starts_with("HTTP/1."));
  return 0;
}
