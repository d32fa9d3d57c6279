#include "base/runtime/interval.hpp"

namespace velmor_base::rt {

Interval::Interval(Clock::duration period, MissedTick policy, Clock::time_point start)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      policy_(policy),
      start_(start),
      next_(start) {}

Task<Clock::time_point> Interval::tick() {
  Clock::time_point due = next_;
  if (Clock::now() < due) co_await sleep_until(due);
  Clock::time_point now = Clock::now();
  next_ = due + period_;
  if (policy_ == MissedTick::Skip && next_ <= now) {
    auto periods = (now - start_) / period_ + 1;
    next_ = start_ + periods * period_;
  }
  co_return due;
}

}  // namespace velmor_base::rt
