// The parts of the Scheduler host that workers and clients of the same process share, and
// that need no interpreter: the endpoint they connect through, the dashboard-URL cell, the
// start report of the scheduler thread and the list of in-process workers made from it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "python/host_threads.hpp"

namespace velmor_comm {
class Transport;
}

namespace velmor::scheduler_host {

// How workers and clients given a Scheduler object reach it: its transport (its own
// in-process transport when it has no address) and its bound address.
struct SchedulerEndpoint {
  std::shared_ptr<velmor_comm::Transport> transport;
  std::string address;
};

// The dashboard URL: not yet known, known to be absent, or known.
class DashboardAddress {
 public:
  // Stores a known state and wakes every waiter.
  void set(std::optional<std::string> url);
  // Blocks until a state is known (call without the interpreter lock).
  std::optional<std::string> wait();
  // The state when known, without waiting.
  std::optional<std::optional<std::string>> peek();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::optional<std::string>> value_;
};

// The threads of in-process workers made from one scheduler, which its close joins.
struct InprocessWorkers {
  std::mutex mu;
  std::vector<hosts::ThreadId> threads;
  void add(hosts::ThreadId id) {
    std::lock_guard lock(mu);
    threads.push_back(id);
  }
  std::vector<hosts::ThreadId> take() {
    std::lock_guard lock(mu);
    return std::exchange(threads, {});
  }
};

}  // namespace velmor::scheduler_host
