#include "base/runtime/pools.hpp"

#include <condition_variable>
#include <deque>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"

namespace velmor_base::rt {

struct BlockingPool::Shared {
  std::string name;
  size_t max_threads;
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<UniqueFunction> jobs;
  size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

BlockingPool::BlockingPool(std::string name, size_t max_threads) : s_(std::make_shared<Shared>()) {
  s_->name = std::move(name);
  s_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->stopping = true;
    threads.swap(s_->threads);
  }
  s_->cv.notify_all();
  for (auto& t : threads) t.join();
  // Jobs queued with no thread to run them (none could be started) run here.
  std::deque<UniqueFunction> left;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    left.swap(s_->jobs);
  }
  for (auto& job : left) job();
}

void BlockingPool::execute(UniqueFunction job) {
  std::unique_lock<std::mutex> lock(s_->m);
  if (s_->stopping) {
    lock.unlock();
    job();
    return;
  }
  s_->jobs.push_back(std::move(job));
  // A thread woken for an earlier job still counts as idle until it runs, so the idle count alone
  // would queue a whole burst behind it (and deadlock a job that waits on a later one). Grow while
  // the queued jobs outnumber the threads that are free to take them.
  if (s_->jobs.size() <= s_->idle || s_->threads.size() >= s_->max_threads) {
    lock.unlock();
    s_->cv.notify_one();
    return;
  }
  auto s = s_;
  auto t = spawn_thread(fmt::format("{}-{}", s_->name, s_->threads.size()), [s] {
    std::unique_lock<std::mutex> lk(s->m);
    for (;;) {
      if (!s->jobs.empty()) {
        UniqueFunction next = std::move(s->jobs.front());
        s->jobs.pop_front();
        lk.unlock();
        next();
        lk.lock();
        continue;
      }
      if (s->stopping) return;
      ++s->idle;
      s->cv.wait(lk);
      --s->idle;
    }
  });
  if (t) {
    s_->threads.push_back(std::move(*t));
    return;
  }
  if (!s_->threads.empty()) return;  // a running thread will get to it
  UniqueFunction mine = std::move(s_->jobs.back());
  s_->jobs.pop_back();
  lock.unlock();
  VELMOR_WARN("velmor_base::rt", "blocking pool cannot start a thread; running the job inline",
              ("pool", s_->name), ("error", t.error()));
  mine();
}

size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->threads.size();
}

// One call of `run`: jobs are claimed by index until none is left.
struct ParallelPool::Batch {
  size_t n = 0;
  const std::function<void(size_t)>* job = nullptr;
  std::atomic<size_t> next{0};
  std::mutex m;
  std::condition_variable done_cv;
  size_t done = 0;
};

struct ParallelPool::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Batch>> batches;
  bool stopping = false;
};

namespace {
thread_local const ParallelPool* current_parallel_pool = nullptr;
}

Result<std::unique_ptr<ParallelPool>, std::string> ParallelPool::create(size_t threads, std::string name_prefix) {
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  std::unique_ptr<ParallelPool> pool(new ParallelPool());
  pool->s_ = std::make_shared<Shared>();
  for (size_t i = 0; i < threads; ++i) {
    auto s = pool->s_;
    const ParallelPool* self = pool.get();
    auto t = spawn_thread(fmt::format("{}{}", name_prefix, i), [s, self] { worker(s, self); });
    if (!t) return Err(t.error());  // the destructor stops the threads already started
    pool->threads_.push_back(std::move(*t));
  }
  return pool;
}

ParallelPool::~ParallelPool() {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  for (auto& t : threads_) t.join();
}

bool ParallelPool::on_own_thread() const { return current_parallel_pool == this; }

void ParallelPool::worker(const std::shared_ptr<Shared>& s, const ParallelPool* self) {
  current_parallel_pool = self;
  std::unique_lock<std::mutex> lock(s->m);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stopping || !s->batches.empty(); });
    if (s->batches.empty()) return;
    std::shared_ptr<Batch> b = s->batches.front();
    lock.unlock();
    size_t ran = 0;
    for (size_t i; (i = b->next.fetch_add(1, std::memory_order_relaxed)) < b->n; ++ran) (*b->job)(i);
    if (ran > 0) {
      std::lock_guard<std::mutex> g(b->m);
      b->done += ran;
      if (b->done == b->n) b->done_cv.notify_all();
    }
    lock.lock();
    // Every index is claimed: the batch leaves the queue (running jobs finish on their own).
    if (!s->batches.empty() && s->batches.front() == b) s->batches.pop_front();
  }
}

void ParallelPool::run(size_t n, const std::function<void(size_t)>& job) {
  if (n == 0) return;
  if (on_own_thread() || n == 1) {
    for (size_t i = 0; i < n; ++i) job(i);
    return;
  }
  auto b = std::make_shared<Batch>();
  b->n = n;
  b->job = &job;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->batches.push_back(b);
  }
  s_->cv.notify_all();
  std::unique_lock<std::mutex> lock(b->m);
  b->done_cv.wait(lock, [&] { return b->done == b->n; });
}

}  // namespace velmor_base::rt
