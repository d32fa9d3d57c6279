// Periodic ticks on a loop. The first tick is due at once.
#pragma once

#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

// What happens to ticks that fell due while the loop was busy.
enum class MissedTick {
  Burst,  // they fire back to back until the schedule has caught up
  Skip,   // they are dropped: the next tick is due at the next multiple of the period from the start
};

// When the tick after one due at `due` is due, given that it ran at `now`.
Clock::time_point next_tick(Clock::time_point start, Clock::duration period, MissedTick policy,
                            Clock::time_point due, Clock::time_point now);

class Interval {
 public:
  // A period of zero counts as one nanosecond.
  Interval(Clock::duration period, MissedTick policy, Clock::time_point start = Clock::now());

  // Waits for the next tick; returns when it was due.
  Task<Clock::time_point> tick();

  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  MissedTick policy_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace velmor_base::rt
