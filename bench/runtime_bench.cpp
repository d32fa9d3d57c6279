#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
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

// One request through two loops and a plain thread and back, as a submitted task travels
// (caller -> scheduler loop -> worker loop -> executor -> worker loop -> scheduler loop -> caller):
// the time of the six hops and the voluntary context switches of the whole process per trip.
static void BM_SixHopRoundTrip(benchmark::State& state) {
  auto [to_a, a_in] = rt::make_queue<int>();
  auto [to_b, b_in] = rt::make_queue<int>();
  auto [to_x, x_in] = rt::make_queue<int>();
  auto [back_b, b_back] = rt::make_queue<int>();
  auto [back_a, a_back] = rt::make_queue<int>();
  auto [to_caller, caller_in] = rt::make_queue<int>();
  auto a = rt::LoopThread::start("bench-a").value();
  auto b = rt::LoopThread::start("bench-b").value();
  // Every real loop holds a timer or a socket, so it sleeps in the reactor: so do these.
  boost::asio::steady_timer ta(a->loop(), std::chrono::hours(1)), tb(b->loop(), std::chrono::hours(1));
  ta.async_wait([](auto) {});
  tb.async_wait([](auto) {});
  auto relay = [](rt::Receiver<int> in, rt::Sender<int> next, rt::Receiver<int> back,
                  rt::Sender<int> prev) -> rt::Task<void> {
    while (auto v = co_await in.recv()) {
      next.push(*v);
      auto r = co_await back.recv();
      if (!r) co_return;
      prev.push(*r);
    }
  };
  boost::asio::co_spawn(a->executor(), relay(std::move(a_in), to_b, std::move(a_back), to_caller), boost::asio::detached);
  boost::asio::co_spawn(b->executor(), relay(std::move(b_in), to_x, std::move(b_back), back_a), boost::asio::detached);
  std::thread executor([x_in = std::move(x_in), back_b = back_b]() mutable {
    while (auto v = x_in.recv_blocking()) {
      if (*v < 0) return;
      back_b.push(*v);
    }
  });
  auto switches = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
  };
  const long before = switches();
  int i = 0;
  for (auto _ : state) {
    to_a.push(i++);
    benchmark::DoNotOptimize(caller_in.recv_blocking());
  }
  state.counters["vcsw/trip"] = benchmark::Counter(static_cast<double>(switches() - before) / static_cast<double>(i));
  to_x.push(-1);
  executor.join();
  a->stop();
  b->stop();
}
BENCHMARK(BM_SixHopRoundTrip)->Iterations(20000)->UseRealTime();
