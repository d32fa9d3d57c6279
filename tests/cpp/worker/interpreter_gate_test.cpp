// The gate that decides how many executor threads of a process run at once, with plain threads
// standing in for tasks: a mutex taken in short turns stands in for the interpreter lock.
#include "worker/interpreter_gate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor_worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Activity = InterpreterGate::Activity;

void spin_for(std::chrono::nanoseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

TEST(InterpreterGate, ReadsWhatAThreadWaitsFor) {
  constexpr uint64_t lo = 0xa5b800, hi = 0xa5ba00;
  struct Case {
    const char* line;
    uint64_t lo, hi;
    Activity want;
  } cases[] = {
      {"running\n", lo, hi, Activity::Running},
      {"-1 0x7ffd1 0x7f3a2\n", lo, hi, Activity::Running},
      {"202 0xa5b8f0 0x89 0x0 0x7fba4ec56a60 0x0 0xffffffff 0x7fba4ec56910 0x7fba4efd1f16\n", lo, hi,
       Activity::InterpreterWait},
      {"202 0x7fba44000ba0 0x89 0x0 0x7fba4dc50970 0x0 0xffffffff 0x7fba4dc508c0 0x7f\n", lo, hi, Activity::Blocked},
      // Where the lock's waits are is not known yet: any futex wait may be one.
      {"202 0x7fba44000ba0 0x89 0x0 0x0 0x0 0x0 0x7fba4dc508c0 0x7f\n", 0, 0, Activity::InterpreterWait},
      {"230 0x1 0x1 0x7ff145501a30 0x0 0x0 0xa5b8e8 0x7ff1455019f0 0x7ff14588d545\n", lo, hi, Activity::Blocked},
      {"0 0x5 0x7f00 0x10000 0x0 0x0 0x0 0x7ff0 0x7f01\n", lo, hi, Activity::Blocked},
      {"", lo, hi, Activity::Running},
  };
  for (const auto& c : cases) EXPECT_EQ(InterpreterGate::classify(c.line, c.lo, c.hi, nullptr), c.want) << c.line;
  uint64_t learnt = 0;
  (void)InterpreterGate::classify("202 0xa5b8f4 0x89 0x0\n", 0, 0, &learnt);
  EXPECT_EQ(learnt, 0xa5b8f4u);
}

// A thread inside waits for one that can only come in after it: the first is blocked outside the
// interpreter (reading a pipe), so the second is let in beside it.
TEST(InterpreterGate, AThreadBlockedInsideLetsTheOneItWaitsForIn) {
  InterpreterGate gate;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> first_in{false};
  std::thread first([&] {
    InterpreterGate::Seat seat(0);
    gate.enter(seat, "reads");
    first_in = true;
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    gate.leave(seat);
  });
  while (!first_in) std::this_thread::yield();
  std::thread second([&] {
    InterpreterGate::Seat seat(0);
    gate.enter(seat, "writes");
    EXPECT_EQ(gate.limit(), 1u);  // let in beside the blocked one, not by raising the limit
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
    gate.leave(seat);
  });
  first.join();
  second.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(gate.admitted(), 0u);
}

// Threads that keep a CPU busy without the lock get in together, the limit rising to let them.
TEST(InterpreterGate, ThreadsThatLetGoOfTheLockRunTogether) {
  InterpreterGate gate;
  constexpr int kThreads = 2;
  std::atomic<int> inside{0};
  std::atomic<uint64_t> limit_seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      InterpreterGate::Seat seat(0);
      gate.enter(seat, "numeric");
      ++inside;
      while (inside.load() < kThreads) spin_for(50us);
      uint64_t seen = limit_seen.load();
      const uint64_t now = gate.limit();
      while (seen < now && !limit_seen.compare_exchange_weak(seen, now)) {
      }
      gate.leave(seat);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(limit_seen.load(), 2u);
}

// Threads that take turns on one lock gain nothing from running together. The gate is shown
// what a machine with the lock would show whatever else runs on it: the thread that holds the
// lock busy, the other admitted threads waiting for it. A trial of two is undone, the limit stays
// at one, and the failed trial is not repeated at once for the same kind of task.
TEST(InterpreterGate, ThreadsBoundToOneLockRunOneAtATime) {
  std::mutex interpreter;
  std::atomic<const InterpreterGate::Seat*> owner{nullptr};
  InterpreterGate gate([&](InterpreterGate::Seat& seat, Clock::time_point) {
    if (owner.load() == &seat) return InterpreterGate::Observation{Activity::Running, 1.0};
    return InterpreterGate::Observation{Activity::InterpreterWait, 0.0};
  });
  constexpr int kThreads = 4;
  constexpr int kBatches = 60;
  std::atomic<int> beside_another{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      InterpreterGate::Seat seat(0);
      for (int b = 0; b < kBatches; ++b) {
        gate.enter(seat, "python");
        for (int t = 0; t < 10 && gate.may_continue(Clock::now()); ++t) {
          std::lock_guard held(interpreter);
          owner = &seat;
          spin_for(100us);
          owner = nullptr;
        }
        if (gate.admitted() > 1) ++beside_another;
        gate.leave(seat);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gate.limit(), 1u);
  // Only the trial's batches ran beside another (and any a starved machine let in after the
  // longest wait).
  EXPECT_LT(beside_another.load(), kThreads * kBatches / 8);
}

}  // namespace
}  // namespace velmor_worker
