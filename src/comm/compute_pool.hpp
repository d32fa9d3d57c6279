// A small data-parallel thread pool for chunked compression work.
//
// `run(n, job)` calls job(0) … job(n-1) across the pool's threads and the calling
// thread, and returns once every started job has finished. The caller helps with the
// work instead of only waiting, so a call made from a pool thread (nested use) never
// deadlocks: it simply runs its jobs there and on whatever pool threads are idle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace velmor_comm {

class ComputePool {
 public:
  // Starts `threads` workers named "{name_prefix}{index}". Fails when no thread can be
  // started; threads already started are stopped again.
  static velmor_base::Result<std::unique_ptr<ComputePool>, std::string> create(
      std::size_t threads, const std::string& name_prefix);

  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Runs job(i) for every i in [0, n). A job returns false to abandon the jobs that
  // have not started yet (the ones already running finish). Returns true when every
  // job ran and returned true.
  bool run(std::size_t n, const std::function<bool(std::size_t)>& job);

  // Same contract without a pool: runs the jobs in order on the calling thread.
  static bool run_inline(std::size_t n, const std::function<bool(std::size_t)>& job);

 private:
  struct Batch;
  ComputePool() = default;
  void worker_main();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmor_comm
