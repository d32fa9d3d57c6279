// The dashboard branch of a scheduler's start-up. The server itself runs on its own thread
// (built by the dashboard library); here the bind candidates are tried in order, span
// recording is switched on, and the scheduler-side tasks that feed the server are started.
#include "python/scheduler_dashboard.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "comm/address.hpp"
#include "core/spans.hpp"
#include "python/transport.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/dashboard/updates.hpp"
#include "scheduler/observability/observability.hpp"
#include "scheduler/observability/report_routes.hpp"
#include "scheduler/scheduler.hpp"

namespace velmor::scheduler_host {

namespace rt = velmor_base::rt;
namespace dash = velmor_scheduler::dashboard;
namespace obs = velmor_scheduler::observability;

namespace {

class RunningDashboard final : public DashboardRun {
 public:
  explicit RunningDashboard(std::unique_ptr<dash::DashboardServer> server) : server_(std::move(server)) {}
  // Stops serving and joins the server's thread, so the port is free when this returns.
  ~RunningDashboard() override {
    server_->shutdown();
    server_->join();
  }
  const std::string& address() const override { return server_->address(); }

 private:
  std::unique_ptr<dash::DashboardServer> server_;
};

}  // namespace

rt::Task<std::unique_ptr<DashboardRun>> start_dashboard(DashboardInputs in) {
  std::vector<hosts::SocketAddress> candidates{in.bind};
  if (in.bind_defaulted) candidates.push_back(hosts::SocketAddress{"127.0.0.1", 0, false});
  auto [requests_tx, requests_rx] = obs::make_request_queue();
  std::optional<std::string> first_refusal;
  for (const auto& candidate : candidates) {
    const std::string where = candidate.text();
    auto state = std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{requests_tx, in.versions});
    auto api = obs::api_router(state);
    // Span recording is on for the whole process from the first attempt on.
    velmor_core::spans::enable_tracing(
        hosts::tracing_capacity_from(velmor_base::settings::get("VELMOR_TRACING_CAPACITY")));
    auto dstate = std::make_shared<const dash::DashboardState>(dash::DashboardState{dash::make_update_channel()});
    // The metrics router's state carries no versions snapshot.
    auto metrics = obs::metrics_router(
        std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{requests_tx, {}}));
    auto starting = dash::DashboardServer::start(where, dstate, std::move(api), std::move(metrics), in.last_active);
    auto started = co_await std::move(starting);
    if (!started.ok()) {
      VELMOR_WARN("velmor::scheduler", fmt::format("Failed to start dashboard on {}: {}", where, started.error()));
      if (!first_refusal) first_refusal = fmt::format("{} ({})", where, started.error());
      continue;
    }
    std::unique_ptr<dash::DashboardServer> server = std::move(started).value();
    VELMOR_INFO("velmor_scheduler::dashboard", fmt::format("Dashboard server listening on http://{}", server->address()));
    // Whoever opens the usual address now sees another process's page: say where this one is,
    // whatever the log filter.
    if (first_refusal) {
      velmor_base::settings::write_stderr_line(fmt::format(
          "velmor: the dashboard could not listen on {}; it listens on http://{} instead", *first_refusal,
          server->address()));
    }
    transport::warn_if_unverified("Dashboard", server->address(), nullptr);
    auto sched = in.scheduler;
    auto spawn = [sched](rt::Task<void> t) { sched->spawn(std::move(t)); };
    dash::start_dashboard_tasks(spawn, in.scheduler_address, sched->state, server->updates());
    obs::SchedulerSide side{sched->state, sched->connection_manager, sched->span_queries, sched->log_queries};
    sched->spawn(obs::start_observability_handler(std::move(requests_rx), std::move(side), spawn));
    sched->start_log_drain(std::move(in.log_rx));
    co_return std::make_unique<RunningDashboard>(std::move(server));
  }
  co_return nullptr;
}

}  // namespace velmor::scheduler_host
