#include "python/scheduler_thread.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/race.hpp"
#include "base/text.hpp"
#include "comm/address.hpp"
#include "comm/comm.hpp"
#include "comm/inproc.hpp"
#include "comm/server.hpp"
#include "core/logs.hpp"
#include "python/scheduler_dashboard.hpp"
#include "python/transport.hpp"

namespace velmor::scheduler_host {

namespace rt = velmor_base::rt;

namespace {

// Leaves the dashboard cell known on every way out of the thread, so no reader waits forever.
struct DashboardCellGuard {
  std::shared_ptr<DashboardAddress> cell;
  ~DashboardCellGuard() {
    if (cell && !cell->peek()) cell->set(std::nullopt);
  }
};

// The in-process route to this scheduler, taken down before its listeners close.
struct RouteGuard {
  std::string address;
  std::shared_ptr<velmor_comm::Transport> transport;
  void drop() {
    if (transport) velmor_comm::remove_in_process_route(address, transport.get());
    transport.reset();
  }
  ~RouteGuard() { drop(); }
};

// A client of this process that dials the scheduler's TCP or Unix address reaches it through
// an in-process listener of the same server: the values it gathers are handed over as the
// scheduler received them rather than sent through the socket to the same process.
rt::Task<void> route_in_process(velmor_scheduler::SchedulerStart& start, RouteGuard& route) {
  const auto scheme = velmor_comm::parse_address(start.address).scheme;
  if (scheme && *scheme != "unix") co_return;
  auto channel = std::make_shared<velmor_comm::ChannelTransport>();
  auto adding = start.scheduler->connection_manager->add_listener(channel, channel->new_address());
  auto added = co_await std::move(adding);
  if (!added.ok()) co_return;  // clients then take the socket, as from another process
  velmor_comm::add_in_process_route(start.address, velmor_comm::InProcessRoute{channel, std::move(added).value()});
  route.address = start.address;
  route.transport = std::move(channel);
}

rt::Task<void> main_sequence(SchedulerThreadInputs& in, velmor_core::logs::LogReceiver log_rx, RouteGuard& route) {
  velmor_scheduler::SchedulerOptions options;
  options.expander = in.expander;
  auto starting = velmor_scheduler::start_scheduler(in.transport, in.listen_address, std::move(options));
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    const std::string debug = started.error().debug();
    VELMOR_ERROR("velmor::scheduler", fmt::format("Failed to bind scheduler: {}", debug));
    in.dashboard->set(std::nullopt);
    std::move(*in.start_tx)
        .send(StartReport(fmt::format("could not listen on {} (the address to listen on): {}",
                                      velmor_base::debug_str(in.listen_address), started.error().display())));
    co_return;
  }
  velmor_scheduler::SchedulerStart start = std::move(started).value();
  // Also the dashboard's way of naming the scheduler it belongs to and when it started.
  VELMOR_INFO("velmor::scheduler", fmt::format("Scheduler listening on {}", start.address));
  transport::warn_if_unverified("Scheduler", start.address, in.transport.get());

  std::optional<std::string> ws_bound;
  if (in.ws_listener) {
    auto [ws_transport, ws_address] = std::move(*in.ws_listener);
    in.ws_listener.reset();
    auto adding = start.scheduler->connection_manager->add_listener(ws_transport, ws_address);
    auto added = co_await std::move(adding);
    if (!added.ok()) {
      in.dashboard->set(std::nullopt);
      std::move(*in.start_tx)
          .send(StartReport(fmt::format("ws_listen_address {}: {}", velmor_base::debug_str(ws_address),
                                        added.error().debug())));
      co_return;
    }
    ws_bound = std::move(added).value();
    transport::warn_if_unverified("Scheduler", *ws_bound, ws_transport.get());
  }

  auto routing = route_in_process(start, route);
  co_await std::move(routing);
  std::move(*in.start_tx).send(StartReport(SchedulerStartInfo{ws_bound, start.address, start.handles}));

  std::unique_ptr<DashboardRun> dashboard;
  if (!in.dashboard_enabled) {
    in.dashboard->set(std::nullopt);
  } else {
    DashboardInputs d{start.scheduler, start.address, in.dashboard_bind, in.dashboard_bind_defaulted, in.versions,
                      std::move(log_rx), start.handles.last_active};
    auto starting_dashboard = start_dashboard(std::move(d));
    auto raced = co_await rt::race(std::move(starting_dashboard), in.shutdown_rx->recv());
    if (raced.index() == 1) {
      in.dashboard->set(std::nullopt);
      co_return;
    }
    dashboard = std::move(std::get<0>(raced));
    in.dashboard->set(dashboard ? std::optional<std::string>("http://" + dashboard->address()) : std::nullopt);
  }

  auto waiting = in.shutdown_rx->recv();
  co_await std::move(waiting);
  // The dashboard's server thread is stopped and joined here, so its port is free once the
  // scheduler's close returns.
  dashboard.reset();
}

}  // namespace

void run_scheduler_thread(SchedulerThreadInputs in) {
  DashboardCellGuard cell_guard{in.dashboard};
  try {
    velmor_scheduler::pin_event_loop_thread();
    // Declared before the loop so that it outlives every task the loop still holds.
    auto [capture, log_rx] = velmor_core::logs::LogCaptureLayer::create(velmor_core::logs::LogSource::scheduler());
    auto log_guard = velmor_base::log::install_thread_pipeline({velmor_base::log::make_host_console(), capture});
    auto loop = rt::make_loop();
    RouteGuard route;  // gone before the loop, and with it the listeners
    auto ran = rt::try_block_on(*loop, main_sequence(in, std::move(log_rx), route));
    (void)ran;
    route.drop();
    // Ends the accept loops (closing the listeners and every connection), the tick and the
    // dashboard's tasks.
    loop.reset();
  } catch (const std::exception& e) {
    VELMOR_ERROR("velmor::scheduler", "scheduler thread ended with an error", ("error", velmor_base::cut_text(e.what())));
  } catch (...) {
    VELMOR_ERROR("velmor::scheduler", "scheduler thread ended with an error");
  }
}

}  // namespace velmor::scheduler_host
