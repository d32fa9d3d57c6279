// The process-wide switch that makes the scheduler state machine check its invariants after
// every batch of transitions. Off at start; set from Python, read on every scheduler thread.
#pragma once

#include <atomic>

namespace velmor_core::scheduler {

namespace detail {
inline std::atomic<bool> validation_enabled{false};
}  // namespace detail

inline void set_validation_enabled(bool on) noexcept {
  detail::validation_enabled.store(on, std::memory_order_relaxed);
}

inline bool validation_enabled() noexcept { return detail::validation_enabled.load(std::memory_order_relaxed); }

}  // namespace velmor_core::scheduler
