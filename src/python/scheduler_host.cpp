/*
 * Hands a value from one thread to others, which block for it or peek, under one mutex.
 */
#include "python/scheduler_host.hpp"

namespace velmor::scheduler_host {

void DashboardAddress::set(std::optional<std::string> url) {
  {
    std::lock_guard lock(mu_);
    // Fills the outer optional even when `url` is nullopt, so a known absence also ends the wait.
    value_.emplace(std::move(url));
  }
  cv_.notify_all();
}

std::optional<std::string> DashboardAddress::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value(); });
  return *value_;
}

std::optional<std::optional<std::string>> DashboardAddress::peek() {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace velmor::scheduler_host
