// A data-parallel pool for chunk jobs: no event loop, no Asio, so code that only spreads work
// over threads (the codecs) includes this and not the async runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace velmor_base::rt {

// A data-parallel pool: `run` spreads indexed jobs over the pool's threads while the caller waits.
// Called from one of the pool's own threads, it runs the jobs inline, so nested use cannot
// deadlock.
class ParallelPool {
 public:
  // `threads` 0 means one per processor online (at least one). Threads are named
  // `name_prefix` followed by their index.
  static Result<std::unique_ptr<ParallelPool>, std::string> create(size_t threads, std::string name_prefix);
  ~ParallelPool();
  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;

  size_t size() const { return threads_.size(); }
  bool on_own_thread() const;

  // Runs job(0) … job(n-1), each exactly once, and returns when all have finished.
  void run(size_t n, const std::function<void(size_t)>& job);

  // Like run for jobs that may fail (`job` returns none on success). Returns the error of the
  // lowest-numbered failing job; jobs above a known failure are skipped.
  template <typename E, typename F>
  std::optional<E> try_run(size_t n, F&& job) {
    std::mutex m;
    std::optional<E> first;
    std::atomic<size_t> first_index{SIZE_MAX};
    run(n, [&](size_t i) {
      if (i > first_index.load(std::memory_order_relaxed)) return;
      std::optional<E> err = job(i);
      if (!err) return;
      std::lock_guard<std::mutex> lock(m);
      if (i < first_index.load(std::memory_order_relaxed)) {
        first_index.store(i, std::memory_order_relaxed);
        first = std::move(err);
      }
    });
    return first;
  }

 private:
  struct Batch;
  struct Shared;
  ParallelPool() = default;
  static void worker(const std::shared_ptr<Shared>& s, const ParallelPool* self);

  std::shared_ptr<Shared> s_;
  std::vector<std::thread> threads_;
};

}  // namespace velmor_base::rt
