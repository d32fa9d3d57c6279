// What a Scheduler host's thread does: pin itself, build its event loop and log pipeline,
// start the scheduler service and its listeners, send the one start report the constructor
// waits for, run the optional dashboard, and wait for the shutdown signal.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/runtime/oneshot.hpp"
#include "python/host_rules.hpp"
#include "python/scheduler_host.hpp"
#include "scheduler/expansion.hpp"
#include "scheduler/startup.hpp"

namespace velmor::scheduler_host {

// The one successful report of the scheduler thread.
struct SchedulerStartInfo {
  std::optional<std::string> ws_listen_address;
  std::string address;
  velmor_scheduler::SchedulerHandles handles;
};
// A start report, or the error text the constructor raises.
using StartReport = std::variant<SchedulerStartInfo, std::string>;

struct Unit {};

// Package name to version text, sorted by name.
using Versions = std::map<std::string, std::string>;

struct SchedulerThreadInputs {
  std::optional<velmor_base::rt::OneshotSender<StartReport>> start_tx;  // always present
  std::optional<std::pair<std::shared_ptr<velmor_comm::Transport>, std::string>> ws_listener;
  hosts::SocketAddress dashboard_bind;
  std::shared_ptr<velmor_comm::Transport> transport;
  std::string listen_address;
  std::shared_ptr<DashboardAddress> dashboard;
  std::shared_ptr<const Versions> versions;
  std::optional<velmor_base::rt::OneshotReceiver<Unit>> shutdown_rx;  // always present
  bool dashboard_enabled = false;
  bool dashboard_bind_defaulted = false;
  velmor_scheduler::Expander expander;
};

// The thread body. Sends exactly one start report (or ends without one, which the
// constructor reads as a dead thread), and leaves the dashboard cell known on every path.
void run_scheduler_thread(SchedulerThreadInputs in);

}  // namespace velmor::scheduler_host
