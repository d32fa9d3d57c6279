/*
 * Spreads the indices of one call over worker threads and the calling thread through a shared
 * atomic counter. run queues a Batch under mu_, wakes workers, drains the batch itself and then
 * waits until no thread is inside drain. Workers take the front batch without removing it, so
 * several can help with the same one, and it leaves the queue once nothing in it can be claimed.
 */
#include "comm/compute_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>

namespace velmor_comm {

// job borrows the function passed to run. A worker may enter drain after run has returned: shared
// ownership keeps the Batch alive, and with no index left to claim, job is not touched.
struct ComputePool::Batch {
  std::size_t n = 0;
  const std::function<bool(std::size_t)>* job = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandoned{false};
  std::atomic<bool> failed{false};
  // Jobs that were claimed and have not finished yet, plus claimers still inside
  // `drain`; the submitting thread waits for this to reach zero.
  std::mutex mu;
  std::condition_variable done_cv;
  std::size_t active = 0;

  // Claims and runs jobs until none is left. Returns when this thread can claim no more.
  void drain() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Counted before claiming, so the submitter cannot see zero while a claimed job is still
      // running.
      ++active;
    }
    for (;;) {
      if (abandoned.load(std::memory_order_acquire)) break;
      // Each index goes to one thread; next may pass n, as with n = 3 and two threads, where it
      // ends at 5.
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      if (!(*job)(i)) {
        failed.store(true, std::memory_order_relaxed);
        abandoned.store(true, std::memory_order_release);
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    if (--active == 0) done_cv.notify_all();
  }

  bool exhausted() const {
    return abandoned.load(std::memory_order_acquire) || next.load(std::memory_order_relaxed) >= n;
  }
};

velmor_base::Result<std::unique_ptr<ComputePool>, std::string> ComputePool::create(
    std::size_t threads, const std::string& name_prefix) {
  std::unique_ptr<ComputePool> pool(new ComputePool());
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      pool->threads_.emplace_back([p = pool.get()] { p->worker_main(); });
    } catch (const std::system_error&) {
      // Keeps the threads that did start, so size() can be below the requested count.
      break;
    }
    // Linux caps thread names at 15 bytes; the OS name is truncated, nothing else.
    std::string name = name_prefix + std::to_string(i);
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pool->threads_.back().native_handle(), name.c_str());
  }
  if (pool->threads_.empty()) return velmor_base::Err(std::string("Failed to create compression thread pool"));
  return pool;
}

ComputePool::~ComputePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ComputePool::worker_main() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a worker; queued batches are emptied first.
      if (queue_.empty()) return;
      batch = queue_.front();
      if (batch->exhausted()) {
        queue_.pop_front();
        continue;
      }
    }
    batch->drain();
    std::lock_guard<std::mutex> lock(mu_);
    // Another thread may have removed this batch already, leaving a different one in front.
    if (!queue_.empty() && queue_.front() == batch) queue_.pop_front();
  }
}

bool ComputePool::run(std::size_t n, const std::function<bool(std::size_t)>& job) {
  if (n == 0) return true;
  if (n == 1) return job(0);
  auto batch = std::make_shared<Batch>();
  batch->n = n;
  batch->job = &job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(batch);
  }
  // Wake no more helpers than there are jobs besides the caller's own share.
  if (n - 1 >= threads_.size()) {
    cv_.notify_all();
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) cv_.notify_one();
  }
  batch->drain();
  {
    std::unique_lock<std::mutex> lock(batch->mu);
    batch->done_cv.wait(lock, [&] { return batch->active == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == batch) {
        queue_.erase(it);
        break;
      }
    }
  }
  // Relaxed is enough, since the wait on the batch's mutex already orders this read after a
  // failing job's store.
  return !batch->failed.load(std::memory_order_relaxed);
}

bool ComputePool::run_inline(std::size_t n, const std::function<bool(std::size_t)>& job) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!job(i)) return false;
  }
  return true;
}

}  // namespace velmor_comm
