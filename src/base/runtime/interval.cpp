/*
 * Computes when periodic ticks fall due and waits for them: each tick sleeps until its due time if
 * that is still ahead, then schedules its successor from that due time, so late wakeups don't
 * accumulate as drift.
 */
#include "base/runtime/interval.hpp"

namespace velmor_base::rt {

Interval::Interval(Clock::duration period, MissedTick policy, Clock::time_point start)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      policy_(policy),
      start_(start),
      next_(start) {}

Clock::time_point next_tick(Clock::time_point start, Clock::duration period, MissedTick policy,
                            Clock::time_point due, Clock::time_point now) {
  Clock::time_point next = due + period;
  // With start 0, period 10, due 10 and now 35, next is 20, already past, so Skip gives (35 / 10 +
  // 1) * 10 = 40.
  if (policy == MissedTick::Skip && next <= now) next = start + ((now - start) / period + 1) * period;
  return next;
}

Task<Clock::time_point> Interval::tick() {
  Clock::time_point due = next_;
  if (Clock::now() < due) co_await sleep_until(due);
  next_ = next_tick(start_, period_, policy_, due, Clock::now());
  co_return due;
}

}  // namespace velmor_base::rt
