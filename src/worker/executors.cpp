#include "worker/executors.hpp"

#include <algorithm>

#include "core/metric_counters.hpp"
#include "core/pyref.hpp"
#include "worker/interpreter_gate.hpp"

namespace velmor_worker {

namespace mc = velmor_core::metric_counters;
using Clock = std::chrono::steady_clock;

namespace {

// A watcher that sees no task taken for this long while tasks wait takes one itself: a task
// that runs far longer than the measured mean must not hold up those queued behind it.
constexpr auto kWatchPeriod = 2 * ExecutorQueue::kHoldBudget;

// Weight of the newest run in the mean.
constexpr uint64_t kMeanWeightShift = 3;  // 1/8

uint64_t ns_since(Clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

}  // namespace

ExecutorQueue::ExecutorQueue(uint64_t nthreads) : nthreads_(std::max<uint64_t>(nthreads, 1)), awake_(nthreads_) {}

uint64_t ExecutorQueue::threads_needed_locked() const {
  if (q_.empty()) return 0;
  const uint64_t n = q_.size();
  const uint64_t mean = mean_ns_.load(std::memory_order_relaxed);
  // Durations unknown yet: one thread per task, as a pool without measurements would.
  if (mean == 0) return std::min(n, nthreads_);
  const auto per_thread = static_cast<uint64_t>(kWorkPerThread.count());
  const uint64_t work = n > UINT64_MAX / mean ? UINT64_MAX : n * mean;
  return std::clamp<uint64_t>(work / per_thread + (work % per_thread != 0), 1, nthreads_);
}

void ExecutorQueue::wake_for_backlog(std::unique_lock<std::mutex>& lock) {
  const uint64_t running = std::min(running_.load(std::memory_order_relaxed), awake_);
  // Awake executors not inside a task: they take from the queue without being woken.
  const uint64_t free_awake = awake_ - running;
  const uint64_t mean = mean_ns_.load(std::memory_order_relaxed);
  const uint64_t spoken_for = tickets_ + (watch_ticket_ ? 1 : 0);
  uint64_t free_idle = idle_ > spoken_for ? idle_ - spoken_for : 0;
  uint64_t grant = 0;
  if (mean == 0) {
    // Durations unknown yet: every queued task may be long, and a thread busy with one is no
    // help to the next.
    const uint64_t n = q_.size();
    if (n > free_awake) grant = std::min(n - free_awake, free_idle);
  } else {
    const uint64_t need = threads_needed_locked();
    if (need > awake_) grant = std::min(need - awake_, free_idle);
  }
  tickets_ += grant;
  awake_ += grant;
  free_idle -= grant;
  uint64_t notify = grant;
  // A watcher wherever some queued task has no free thread on its way to it: the running
  // tasks may run far longer than measured.
  if (q_.size() > free_awake + grant && !watcher_ && !watch_ticket_ && free_idle > 0) {
    watch_ticket_ = true;
    ++notify;
  }
  lock.unlock();
  for (uint64_t i = 0; i < notify; ++i) cv_.notify_one();
}

bool ExecutorQueue::push(std::vector<ExecuteTask>& tasks) {
  if (tasks.empty()) return true;
  std::unique_lock lock(m_);
  if (closed_) {
    lock.unlock();
    tasks.clear();
    return false;
  }
  for (auto& t : tasks) q_.push_back(std::move(t));
  wake_for_backlog(lock);
  tasks.clear();
  return true;
}

bool ExecutorQueue::push(ExecuteTask task) {
  std::vector<ExecuteTask> one;
  one.push_back(std::move(task));
  return push(one);
}

void ExecutorQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t ExecutorQueue::queued() const {
  std::lock_guard lock(m_);
  return q_.size();
}

void ExecutorQueue::task_done() {
  uint64_t n = running_.load(std::memory_order_relaxed);
  while (n > 0 && !running_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

void ExecutorQueue::record_run(uint64_t ns) {
  const uint64_t old = mean_ns_.load(std::memory_order_relaxed);
  const uint64_t v = std::max<uint64_t>(ns, 1);
  const uint64_t next = old == 0 ? v : old - (old >> kMeanWeightShift) + (v >> kMeanWeightShift);
  mean_ns_.store(std::max<uint64_t>(next, 1), std::memory_order_relaxed);
}

uint64_t ExecutorQueue::depth() const {
  const uint64_t mean = mean_run_ns();
  const uint64_t lent = lent_.load(std::memory_order_relaxed);
  if (mean == 0) return nthreads_ + lent;
  const auto work = static_cast<uint64_t>(kQueuedWork.count());
  const uint64_t per_thread = std::clamp<uint64_t>(work / mean, 1, kMaxQueuedPerThread);
  return nthreads_ + lent + per_thread * nthreads_;
}

std::optional<ExecuteTask> ExecutorQueue::try_next() {
  std::unique_lock lock(m_);
  if (q_.empty()) return std::nullopt;
  ExecuteTask t = std::move(q_.front());
  q_.pop_front();
  ++taken_;
  running_.fetch_add(1, std::memory_order_relaxed);
  if (!q_.empty()) wake_for_backlog(lock);
  return t;
}

std::optional<ExecuteTask> ExecutorQueue::next() {
  std::unique_lock lock(m_);
  if (!wait_locked(lock)) return std::nullopt;
  ExecuteTask t = std::move(q_.front());
  q_.pop_front();
  ++taken_;
  running_.fetch_add(1, std::memory_order_relaxed);
  if (!q_.empty()) wake_for_backlog(lock);
  return t;
}

bool ExecutorQueue::wait_ready() {
  std::unique_lock lock(m_);
  return wait_locked(lock);
}

std::string_view ExecutorQueue::front_group() const {
  std::lock_guard lock(m_);
  return q_.empty() ? std::string_view() : velmor_core::key_split(q_.front().key.view());
}

bool ExecutorQueue::wait_locked(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!q_.empty()) return true;
    if (closed_) return false;

    // Block until handed a wake ticket or the watch, or until the queue closes.
    --awake_;
    ++idle_;
    bool watching = false;
    uint64_t mark = 0;
    Clock::time_point deadline;
    for (;;) {
      if (closed_) {
        ++awake_;
        break;
      }
      if (tickets_ > 0) {
        --tickets_;  // counted awake when it was granted
        break;
      }
      if (watch_ticket_) {
        watch_ticket_ = false;
        watching = true;
        watcher_ = true;
        mark = taken_;
        deadline = Clock::now() + kWatchPeriod;
      }
      if (!watching) {
        cv_.wait(lock);
        continue;
      }
      if (q_.empty()) {
        watching = false;
        watcher_ = false;
        continue;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (!q_.empty() && taken_ == mark) {
          ++awake_;
          break;
        }
        mark = taken_;
        deadline = Clock::now() + kWatchPeriod;
      }
    }
    --idle_;
    if (watching) watcher_ = false;
  }
}

// ---- the thread body -------------------------------------------------------------------------

namespace {

// Values that own Python objects go while attached to the interpreter, all in one go.
void release_values(DependencyValues& data) {
  std::vector<void*> objs;
  for (auto& [key, value] : data) {
    if (auto* p = std::get_if<DataValue::Python>(&value.v)) {
      if (void* o = p->obj.release()) objs.push_back(o);
    }
  }
  if (!objs.empty()) velmor_core::decref_now(objs);
  data.clear();
}

// Results wait for the end of the run of tasks unless the earliest has waited this long.
constexpr auto kResultHold = std::chrono::microseconds(200);

}  // namespace

namespace {

// What a waiting task's thread needs to run its worker's queued tasks itself.
struct ExecutorContext {
  ExecutorQueue* tasks;
  const ExecutorHook* executor;
  velmor_base::rt::Sender<ExecuteResult>* results;
};
thread_local ExecutorContext* t_executor = nullptr;

}  // namespace

LentThread::LentThread() {
  if (t_executor == nullptr) return;
  queue_ = t_executor->tasks;
  queue_->lend_thread();
}

LentThread::~LentThread() {
  if (queue_ != nullptr) queue_->return_thread();
}

bool LentThread::help_with_queued_task() {
  if (queue_ == nullptr) return false;
  std::optional<ExecuteTask> task = queue_->try_next();
  if (!task) return false;
  ExecutorContext* ctx = t_executor;
  const auto start = Clock::now();
  TaskOutcome outcome =
      (**ctx->executor)(task->run_spec, task->data, task->trace_ctx.trace_id, task->trace_ctx.span_id, task->key);
  const uint64_t ns = ns_since(start);
  mc::worker.task_execute.add(ns);
  queue_->record_run(ns);
  queue_->task_done();
  std::vector<ExecuteResult> one;
  one.push_back(ExecuteResult{std::move(task->key), std::move(outcome), task->trace_ctx, task->dispatch_id});
  release_values(task->data);
  (void)ctx->results->push_many(one);
  return true;
}

void executor_thread_main(std::shared_ptr<ExecutorQueue> tasks, ExecutorHook executor, InterpreterHold interpreter,
                          velmor_base::rt::Sender<ExecuteResult> results) {
  ExecutorContext ctx{tasks.get(), &executor, &results};
  t_executor = &ctx;
  struct Forget {
    ~Forget() { t_executor = nullptr; }
  } forget;
  std::vector<ExecuteResult> done;
  Clock::time_point first_done;
  auto flush = [&] {
    if (!done.empty()) (void)results.push_many(done);
  };
  // With a gate, a thread waits to be let in before it takes a task, so that while it waits its
  // worker's tasks stay in the queue for the threads that are in.
  InterpreterGate* const gate = interpreter.gate;
  std::optional<InterpreterGate::Seat> seat;
  if (gate != nullptr) seat.emplace(reinterpret_cast<uintptr_t>(tasks.get()));
  bool inside = false;
  for (;;) {
    std::optional<ExecuteTask> task;
    if (gate == nullptr) {
      task = tasks->next();
      if (!task) break;
    } else {
      if (!inside) {
        if (!tasks->wait_ready()) break;
        gate->enter(*seat, tasks->front_group());
        inside = true;
      }
      task = tasks->try_next();
      if (!task) {
        gate->leave(*seat);
        inside = false;
        continue;
      }
    }
    {
      const auto wait_start = Clock::now();
      if (seat) seat->taking_lock(true);
      const HeldInterpreter held(interpreter);
      if (seat) seat->taking_lock(false);
      const auto hold_start = Clock::now();
      if (interpreter.attach) mc::worker.exec_acquire_gil.add(ns_since(wait_start));
      for (;;) {
        const auto start = Clock::now();
        TaskOutcome outcome =
            (*executor)(task->run_spec, task->data, task->trace_ctx.trace_id, task->trace_ctx.span_id, task->key);
        const uint64_t ns = ns_since(start);
        mc::worker.task_execute.add(ns);
        tasks->record_run(ns);
        tasks->task_done();
        if (done.empty()) first_done = Clock::now();
        done.push_back(ExecuteResult{std::move(task->key), std::move(outcome), task->trace_ctx, task->dispatch_id});
        release_values(task->data);
        task.reset();
        const auto now = Clock::now();
        if (now - hold_start >= ExecutorQueue::kHoldBudget) break;
        if (gate != nullptr && !gate->may_continue(now)) break;
        // A result held back while a long task runs would delay its dependents and waiters.
        if (now - first_done >= kResultHold ||
            tasks->mean_run_ns() >= static_cast<uint64_t>(std::chrono::nanoseconds(kResultHold).count())) {
          flush();
        }
        task = tasks->try_next();
        if (!task) break;
      }
    }
    // A thread stays in for its worker's next run of tasks unless another worker's thread waits
    // or the limit came down.
    if (inside && (tasks->queued() == 0 || !gate->may_stay(*seat))) {
      gate->leave(*seat);
      inside = false;
    }
    flush();
  }
  if (inside) gate->leave(*seat);
  flush();
}

}  // namespace velmor_worker
