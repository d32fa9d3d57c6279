// Thread pools: one for blocking work awaited from a loop, one for data-parallel chunk jobs
// (the latter in its own header, which needs no Asio).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "base/runtime/parallel_pool.hpp"
#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

// Runs blocking jobs (file I/O, compression, name resolution) off the event loops. A thread is
// started whenever the queued jobs outnumber the idle threads, up to `max_threads`, and kept, so
// the jobs of a burst overlap; destruction runs what is queued, then joins.
class BlockingPool {
 public:
  BlockingPool(std::string name, size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. When no thread can run it (none could be started, or the pool is shutting
  // down) it runs on the calling thread instead.
  void execute(UniqueFunction job);

  size_t thread_count() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own loop with the result. `fn`
// must not throw. Cancelling the await abandons the result; the job itself runs to its end.
// Under GCC 12 a capturing lambda written inside the `co_await` expression is destroyed twice by
// the awaiting coroutine: name the task (or the job) first, `auto t = spawn_blocking(pool, [..] {..});
// co_await std::move(t);`.
template <typename F>
Task<std::invoke_result_t<F>> spawn_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto w = detail::make_waiter();
  // The job's captures are released before the wake, so the awaiting coroutine resumes with
  // nothing of them still alive on the pool thread.
  if constexpr (std::is_void_v<R>) {
    pool.execute([w, fn = std::optional<F>(std::move(fn))]() mutable {
      (*fn)();
      fn.reset();
      detail::wake(w);
    });
    co_await detail::wait(std::move(w));
  } else {
    // Written by the pool thread before the wake; read by the coroutine only after it.
    auto out = std::make_shared<std::optional<R>>();
    pool.execute([w, out, fn = std::optional<F>(std::move(fn))]() mutable {
      out->emplace((*fn)());
      fn.reset();
      detail::wake(w);
    });
    co_await detail::wait(std::move(w));
    co_return std::move(**out);
  }
}

}  // namespace velmor_base::rt
