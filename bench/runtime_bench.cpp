#include <benchmark/benchmark.h>

#include <thread>

#include "base/runtime/loop.hpp"
#include "base/runtime/queue.hpp"
#include "base/runtime/sync.hpp"

namespace rt = velmor_base::rt;

// Items pushed on another thread and received on a loop, waking it as needed.
static void BM_QueueCrossThread(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    auto [tx, rx] = rt::make_queue<int64_t>();
    auto loop = rt::make_loop();
    std::thread producer([tx = std::move(tx), n]() mutable {
      for (int64_t i = 0; i < n; ++i) tx.push(i);
    });
    int64_t sum = rt::block_on(*loop, [](rt::Receiver<int64_t>& r) -> rt::Task<int64_t> {
      int64_t total = 0;
      for (;;) {
        auto batch = co_await r.recv_many(100);
        if (batch.empty()) break;
        for (int64_t v : batch) total += v;
      }
      co_return total;
    }(rx));
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueueCrossThread)->Arg(100000);

static void BM_AsyncMutexUncontended(benchmark::State& state) {
  rt::AsyncMutex m;
  auto loop = rt::make_loop();
  for (auto _ : state) {
    rt::block_on(*loop, [](rt::AsyncMutex& mu, int64_t n) -> rt::Task<void> {
      for (int64_t i = 0; i < n; ++i) {
        auto g = co_await mu.lock();
        benchmark::DoNotOptimize(g);
      }
    }(m, 1000));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AsyncMutexUncontended);
