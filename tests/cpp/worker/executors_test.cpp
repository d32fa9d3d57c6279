// The executors' ready queue and thread body with a counting interpreter hold and hooks that
// do not touch Python.
#include "worker/executors.hpp"
#include "worker/interpreter_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace velmor_worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ExecuteTask task(std::string_view key) {
  ExecuteTask t;
  t.key = TaskKey(key);
  return t;
}

std::vector<ExecuteTask> tasks(int n) {
  std::vector<ExecuteTask> out;
  for (int i = 0; i < n; ++i) out.push_back(task("t-" + std::to_string(i)));
  return out;
}

void busy_for(std::chrono::nanoseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

// `nthreads` executor threads on one queue, whose hook runs `body` for each task's key.
struct Pool {
  explicit Pool(uint64_t nthreads, std::function<void(const TaskKey&)> body, InterpreterGate* gate = nullptr)
      : queue(std::make_shared<ExecutorQueue>(nthreads)) {
    auto [tx, rx] = velmor_base::rt::make_queue<ExecuteResult>();
    results.emplace(std::move(rx));
    ExecutorHook hook = make_executor_hook(
        [body = std::move(body)](const RunSpec&, const DependencyValues&, uint64_t, uint64_t, const TaskKey& key) {
          body(key);
          return TaskOutcome{TaskSuccess{}};
        });
    InterpreterHold hold{[this] { ++attaches; }, [] {}, gate};
    for (uint64_t i = 0; i < nthreads; ++i) {
      threads.emplace_back([q = queue, hook, hold, tx = tx] { executor_thread_main(q, hook, hold, tx); });
    }
  }
  ~Pool() {
    queue->close();
    for (auto& t : threads) t.join();
  }
  // Waits for `n` results; their keys.
  std::set<std::string> take(size_t n) {
    std::set<std::string> keys;
    while (keys.size() < n) {
      auto r = results->recv_blocking();
      if (!r) break;
      keys.insert(std::string(r->key.view()));
    }
    return keys;
  }

  std::shared_ptr<ExecutorQueue> queue;
  std::optional<velmor_base::rt::Receiver<ExecuteResult>> results;
  std::atomic<int> attaches{0};
  std::vector<std::thread> threads;
};

// Two workers of one process behind one gate: a task of the first waits (outside the
// interpreter) for a task that only the second worker can run, and both finish; every task of
// both workers runs.
TEST(ExecutorQueue, WorkersBehindOneGateGetThroughWhenATaskWaitsForAnother) {
  InterpreterGate gate;
  std::promise<void> other_ran;
  std::shared_future<void> ran = other_ran.get_future().share();
  Pool first(2, [&](const TaskKey& key) {
    if (key.view() == "t-0") ran.wait();
  }, &gate);
  Pool second(2, [&](const TaskKey& key) {
    if (key.view() == "t-0") other_ran.set_value();
  }, &gate);
  auto a = tasks(20);
  ASSERT_TRUE(first.queue->push(a));
  auto b = tasks(20);
  ASSERT_TRUE(second.queue->push(b));
  EXPECT_EQ(first.take(20).size(), 20u);
  EXPECT_EQ(second.take(20).size(), 20u);
}

TEST(ExecutorQueue, DepthFollowsTheMeasuredDurations) {
  struct Case {
    uint64_t mean_ns;  // 0: nothing measured yet
    uint64_t depth;
  };
  // Four threads: about 1 ms of queued work per thread, 1 to 32 tasks each.
  for (const Case& c : {Case{0, 4}, Case{1'000, 132}, Case{100'000, 44}, Case{300'000, 16}, Case{400'000, 12},
                        Case{600'000, 8}, Case{50'000'000, 8}}) {
    ExecutorQueue q(4);
    if (c.mean_ns != 0) q.record_run(c.mean_ns);
    EXPECT_EQ(q.depth(), c.depth) << c.mean_ns;
  }
}

// How many holds of the interpreter `n` tasks queued at once took, with `mean_ns` measured.
int holds_for(uint64_t nthreads, std::function<void(const TaskKey&)> body, uint64_t mean_ns, int n) {
  Pool pool(nthreads, std::move(body));
  pool.queue->record_run(mean_ns);
  auto batch = tasks(n);
  EXPECT_TRUE(pool.queue->push(batch));
  EXPECT_EQ(pool.take(static_cast<size_t>(n)).size(), static_cast<size_t>(n));
  return pool.attaches.load();
}

// Tasks queued together run back to back on one thread under one hold of the interpreter,
// instead of one wake-up and one hold each, whatever their measured length: tiny ones, and
// numeric ones of a hundred microseconds. The hold is time-boxed: tasks taking 400 us each
// run at most three to a hold, so another Python thread gets the interpreter every few
// milliseconds, and tasks longer than the box take it each for themselves.
TEST(ExecutorQueue, QueuedTasksShareATimeBoxedHold) {
  EXPECT_LT(holds_for(4, [](const TaskKey&) {}, 1'000, 64), 64);
  EXPECT_LT(holds_for(1, [](const TaskKey&) { busy_for(100us); }, 100'000, 40), 30);
  EXPECT_GE(holds_for(1, [](const TaskKey&) { busy_for(400us); }, 1'000, 12), 4);
  EXPECT_EQ(holds_for(1, [](const TaskKey&) { busy_for(1200us); }, 1'200'000, 5), 5);
}

// A task far longer than the measured mean does not hold up the queue behind it: an idle
// executor watching the queue takes the next task. Here the first task can only end once
// the second has run.
TEST(ExecutorQueue, ALongTaskDoesNotHoldUpTheQueue) {
  std::promise<void> second_ran;
  std::shared_future<void> released = second_ran.get_future().share();
  std::atomic<bool> waited_out{false};
  Pool pool(2, [&](const TaskKey& key) {
    if (key.view() == "long") {
      // Bounded, so a failure shows as a failed expectation instead of a hung test.
      waited_out = released.wait_for(60s) != std::future_status::ready;
    } else {
      second_ran.set_value();
    }
  });
  pool.queue->record_run(1'000);
  std::vector<ExecuteTask> batch;
  batch.push_back(task("long"));
  batch.push_back(task("short"));
  ASSERT_TRUE(pool.queue->push(batch));
  EXPECT_EQ(pool.take(2), (std::set<std::string>{"long", "short"}));
  EXPECT_FALSE(waited_out.load());
}

// Before anything is measured every task may be long: each gets a thread of its own. Here
// each task waits until all three run at once.
TEST(ExecutorQueue, UnmeasuredTasksSpreadOverTheThreads) {
  std::atomic<int> running{0};
  std::promise<void> all_in;
  std::shared_future<void> together = all_in.get_future().share();
  std::atomic<int> waited_out{0};
  Pool pool(3, [&](const TaskKey&) {
    if (++running == 3) all_in.set_value();
    if (together.wait_for(60s) != std::future_status::ready) ++waited_out;
  });
  auto batch = tasks(3);
  ASSERT_TRUE(pool.queue->push(batch));
  EXPECT_EQ(pool.take(3).size(), 3u);
  EXPECT_EQ(waited_out.load(), 0);
}

// A task queued while a long one runs gets the idle thread, whether durations are measured
// yet or not: the long task here ends only once the short one has run.
TEST(ExecutorQueue, ATaskQueuedBesideARunningLongTaskGetsTheIdleThread) {
  for (uint64_t mean_ns : {uint64_t{0}, uint64_t{1'000}}) {
    SCOPED_TRACE(mean_ns);
    std::promise<void> long_started;
    std::promise<void> short_ran;
    std::shared_future<void> released = short_ran.get_future().share();
    std::atomic<bool> waited_out{false};
    Pool pool(2, [&](const TaskKey& key) {
      if (key.view() == "long") {
        long_started.set_value();
        // Bounded, so a failure shows as a failed expectation instead of a hung test.
        waited_out = released.wait_for(20s) != std::future_status::ready;
      } else {
        short_ran.set_value();
      }
    });
    if (mean_ns != 0) pool.queue->record_run(mean_ns);
    ASSERT_TRUE(pool.queue->push(task("long")));
    long_started.get_future().wait();
    ASSERT_TRUE(pool.queue->push(task("short")));
    EXPECT_EQ(pool.take(2), (std::set<std::string>{"long", "short"}));
    EXPECT_FALSE(waited_out.load());
  }
}

TEST(ExecutorQueue, ClosedQueueDrainsThenEndsTheThreads) {
  std::atomic<int> ran{0};
  {
    Pool pool(2, [&](const TaskKey&) { ++ran; });
    auto batch = tasks(5);
    ASSERT_TRUE(pool.queue->push(batch));
    pool.queue->close();
    auto late = tasks(1);
    EXPECT_FALSE(pool.queue->push(late));
  }  // joins: the threads ended
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace velmor_worker
