// The executor threads and the worker-local ready queue that feeds them. The event loop hands
// tasks over in batches; a thread that wakes runs consecutive tasks under one hold of the
// interpreter (time-boxed, so other Python threads get their turn) and reports their results
// as one batch with one wake-up of the result loop. Only as many threads are woken as the
// queued work needs, judged by the measured task durations: a burst of tiny tasks runs on one
// thread instead of waking every thread to contend for the interpreter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/runtime/queue.hpp"
#include "core/types.hpp"
#include "worker/hooks.hpp"
#include "worker/lent_thread.hpp"

namespace velmor_worker {

using velmor_core::TraceContext;

// One task for the executor threads.
struct ExecuteTask {
  TaskKey key;
  RunSpec run_spec;
  DependencyValues data;
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
};

// The outcome of one execution, exactly as the executor hook gave it.
struct ExecuteResult {
  TaskKey key;
  TaskOutcome outcome;
  TraceContext trace_ctx;
  uint64_t dispatch_id = 0;
};

// The ready queue of one worker's executor threads. Any thread may push; the executor threads
// take. Closing it lets the threads drain what is queued and then end.
class ExecutorQueue {
 public:
  // How long one executor keeps the interpreter for consecutive tasks before it lets go.
  // Tasks of any length share a hold within it: a task that lets go of the interpreter inside
  // (numeric libraries do) gives other threads their turn there, and one that does not is
  // interrupted at the interpreter's own switch points; only the hand-off between tasks is
  // saved, which with many threads is a sleep and a wake-up per task.
  static constexpr std::chrono::nanoseconds kHoldBudget = std::chrono::milliseconds(1);
  // How much queued work (by measured durations) one woken executor is expected to get
  // through before another is woken to help.
  static constexpr std::chrono::nanoseconds kWorkPerThread = std::chrono::microseconds(500);
  // Tasks queued beyond the running ones: about this much work per thread, at most
  // kMaxQueuedPerThread tasks per thread.
  static constexpr std::chrono::nanoseconds kQueuedWork = std::chrono::milliseconds(1);
  static constexpr uint64_t kMaxQueuedPerThread = 32;

  explicit ExecutorQueue(uint64_t nthreads);
  ExecutorQueue(const ExecutorQueue&) = delete;
  ExecutorQueue& operator=(const ExecutorQueue&) = delete;

  // Queues the tasks in order (the list is left empty) and wakes the executors the work needs.
  // False once closed: the tasks are dropped.
  bool push(std::vector<ExecuteTask>& tasks);
  bool push(ExecuteTask task);
  // Lets the executors drain what is queued and end; pushes fail from now on.
  void close();

  // Executor side: blocks for the next task; none once closed and drained.
  std::optional<ExecuteTask> next();
  // Executor side: blocks, as next() does, until a task is queued (true) or the queue is closed
  // and drained (false), and takes nothing.
  bool wait_ready();
  // The task group of the first queued task (empty when none); valid while that task is queued.
  std::string_view front_group() const;
  // Executor side: the next task if one is queued, without waiting.
  std::optional<ExecuteTask> try_next();
  // Executor side: one task took `ns` to run.
  void record_run(uint64_t ns);
  // Executor side: the task taken last by this thread has ended.
  void task_done();

  size_t queued() const;
  // Mean run time of recent tasks in nanoseconds; 0 until one has run.
  uint64_t mean_run_ns() const { return mean_ns_.load(std::memory_order_relaxed); }
  // How many tasks the worker may hand to the executors at once, for its state's
  // `execute_depth`: the threads plus a queue sized from the measured durations.
  uint64_t depth() const;
  uint64_t nthreads() const { return nthreads_; }
  // A task's thread that waits for other tasks (a compute from inside a task) lends its place:
  // the worker takes one more task on while it waits, and the waiting thread runs queued tasks
  // itself (help_with_queued_task), so a worker of one thread never waits on itself.
  void lend_thread() { lent_.fetch_add(1, std::memory_order_relaxed); }
  void return_thread() { lent_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  // With m_ held: wakes idle executors until the awake ones suffice for the queued work, and
  // a watcher when the queue is not empty and one is idle (see next()). Lets go of `lock`
  // before the wake-ups, so that a woken thread does not block at once on the lock its waker
  // still holds.
  void wake_for_backlog(std::unique_lock<std::mutex>& lock);
  // With m_ held: blocks until a task is queued (true) or the queue is closed and drained.
  bool wait_locked(std::unique_lock<std::mutex>& lock);
  uint64_t threads_needed_locked() const;

  const uint64_t nthreads_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<ExecuteTask> q_;
  uint64_t awake_;         // executors not blocked, or granted a wake-up
  uint64_t idle_ = 0;      // executors blocked on cv_
  uint64_t tickets_ = 0;   // wake-ups granted to idle executors and not yet taken
  bool watch_ticket_ = false;  // the watch, granted to an idle executor and not yet taken
  bool watcher_ = false;   // an idle executor waits with a deadline while tasks are queued
  uint64_t taken_ = 0;     // tasks taken so far: the watcher's progress mark
  std::atomic<uint64_t> running_{0};  // tasks taken and not yet done
  bool closed_ = false;
  std::atomic<uint64_t> mean_ns_{0};
  std::atomic<uint64_t> lent_{0};
};


// The body of one executor thread: runs tasks until the queue is closed and drained, reporting
// each run of consecutive tasks as one batch of results.
void executor_thread_main(std::shared_ptr<ExecutorQueue> tasks, ExecutorHook executor, InterpreterHold interpreter,
                          velmor_base::rt::Sender<ExecuteResult> results);

}  // namespace velmor_worker
