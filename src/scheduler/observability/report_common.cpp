/*
 * Reads the system clock and gives the reports their time in whole milliseconds.
 */
#include "scheduler/observability/report_common.hpp"

#include <chrono>

namespace velmor_scheduler::observability {

uint64_t timestamp_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // For example, 12.3456789 s splits into 12 s and 345,678,900 ns, giving 12,000 + 345 = 12,345.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace velmor_scheduler::observability
