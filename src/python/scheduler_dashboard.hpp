// The dashboard of a scheduler: its bind candidates, the server on its own thread, and the
// tasks that feed it on the scheduler thread (updates, observability requests, log drain,
// cloud probe).
#pragma once

#include <memory>
#include <string>

#include "base/runtime/runtime.hpp"
#include "core/logs.hpp"
#include "python/host_rules.hpp"
#include "python/scheduler_thread.hpp"

namespace velmor::scheduler_host {

struct DashboardInputs {
  std::shared_ptr<velmor_scheduler::Scheduler> scheduler;
  std::string scheduler_address;  // the main listener's bound address
  hosts::SocketAddress bind;
  bool bind_defaulted = false;    // then "127.0.0.1:0" is tried after `bind`
  std::shared_ptr<const Versions> versions;
  velmor_core::logs::LogReceiver log_rx;
  std::shared_ptr<velmor_core::scheduler::LastActive> last_active;
};

// A running dashboard; destroying it stops its server and joins the server's thread.
class DashboardRun {
 public:
  virtual ~DashboardRun() = default;
  // The bound socket address ("127.0.0.1:8787").
  virtual const std::string& address() const = 0;
};

// Tries the bind candidates in order and starts the dashboard's tasks on the scheduler's
// loop; null when every candidate failed (each failure warned).
velmor_base::rt::Task<std::unique_ptr<DashboardRun>> start_dashboard(DashboardInputs in);

}  // namespace velmor::scheduler_host
