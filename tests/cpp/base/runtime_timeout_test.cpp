// GCC 12 misreads Asio's coroutine frame allocator when a coroutine lambda is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime/loop.hpp"
#include "base/runtime/timeout.hpp"

namespace rt = velmor_base::rt;
using namespace std::chrono_literals;

namespace {

template <typename T>
T run(rt::Task<T> task) {
  auto loop = rt::make_loop();
  return rt::block_on(*loop, std::move(task));
}

rt::Task<int> at_once() { co_return 7; }

// Counts how it ended: finished normally or stopped by cancellation.
rt::Task<int> after(std::chrono::milliseconds d, int* stopped) {
  try {
    co_await rt::sleep_for(d);
  } catch (...) {
    ++*stopped;
    throw;
  }
  co_return 9;
}

}  // namespace

TEST(RuntimeTimeoutTryFirst, ZeroLimitLetsAnImmediateOperationSucceed) {
  int stopped = 0;
  run([&]() -> rt::Task<void> {
    EXPECT_EQ(co_await rt::with_timeout_try_first(0ns, at_once()), std::optional<int>(7));
    // One that has to wait times out at once and has stopped on return.
    EXPECT_EQ(co_await rt::with_timeout_try_first(0ns, after(0ms, &stopped)), std::nullopt);
    EXPECT_EQ(stopped, 1);
  }());
}

TEST(RuntimeTimeoutTryFirst, DeadlineAgainstSlowAndFastOperations) {
  int stopped = 0;
  run([&]() -> rt::Task<void> {
    const auto start = rt::Clock::now();
    EXPECT_EQ(co_await rt::with_timeout_try_first(10ms, after(1h, &stopped)), std::nullopt);
    EXPECT_LT(rt::Clock::now() - start, 5s);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(co_await rt::with_timeout_try_first(1h, after(1ms, &stopped)), std::optional<int>(9));
    // A limit too large to add to the clock is no deadline at all.
    EXPECT_EQ(co_await rt::with_timeout_try_first(rt::Clock::duration::max(), after(1ms, &stopped)),
              std::optional<int>(9));
    EXPECT_EQ(stopped, 1);
  }());
}
