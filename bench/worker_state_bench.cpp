// Throughput of the worker task-state machine and cost of its spill planner.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "core/worker/pause.hpp"
#include "core/worker/state.hpp"

namespace {

using namespace velmor_core;
using namespace velmor_core::worker;

std::unique_ptr<WorkerStateData> make_worker(uint64_t nthreads) {
  WorkerConfig c;
  c.address = TaskKey("tcp://127.0.0.1:1");
  c.nthreads = nthreads;
  return std::make_unique<WorkerStateData>(std::move(c));
}

// Keys come out as text such as ('inc-8f3a', 0), differing only in the index. The benchmarks call
// this before their timed loop, so formatting is not part of the measurement.
std::vector<TaskKey> make_keys(size_t n, std::string_view prefix) {
  std::vector<TaskKey> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.emplace_back(fmt::format("('{}-8f3a', {})", prefix, i));
  return keys;
}

DataValue small_value() { return DataValue{DataValue::Bytes{Bytes(8, 1)}}; }

// Only the first priority component varies, and callers pass the loop index, so priorities rise in
// submission order. The dependency list is taken by value and moved into the spec.
ComputeTaskSpec spec_for(const TaskKey& key, int64_t prio, SharedKeyList deps) {
  ComputeTaskSpec s;
  s.key = key;
  s.priority = Priority{prio, 0};
  s.dependencies = std::move(deps);
  return s;
}

// Assign, run, complete and free each task in turn: three events per task.
void BM_WorkerCycleIndependent(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto keys = make_keys(n, "inc");
  uint64_t events = 0;
  for (auto _ : state) {
    // Each pass starts from an empty worker. Building it and destroying it at the end of the pass
    // both fall inside the timed loop.
    auto w = make_worker(4);
    Now now{1, 1};
    for (size_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(w->handle_event(event::ComputeTask{spec_for(keys[i], int64_t(i), {})}, now));
      (void)w->store_data(keys[i], small_value(), 8, now);
      benchmark::DoNotOptimize(w->handle_event(event::TaskComplete{keys[i], 8, 1, {}}, now));
      benchmark::DoNotOptimize(w->handle_event(event::FreeKeys{{keys[i]}}, now));
      // Counts the handle_event calls only; store_data adds to the time but not to the event
      // count.
      events += 3;
    }
  }
  // kIsRate divides the total by the measured time, so 1,000,000 tasks contribute 3,000,000 events
  // to the rate.
  state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkerCycleIndependent)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A chain: each task needs the previous result, which is freed once the next completes.
void BM_WorkerCycleChain(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto keys = make_keys(n, "chain");
  std::vector<SharedKeyList> deps(n);
  // The lists are built ahead of the timed loop, which then only copies them into specs. deps[0]
  // stays empty because the first task has no predecessor.
  for (size_t i = 1; i < n; ++i) deps[i] = SharedKeyList{keys[i - 1]};
  uint64_t events = 0;
  for (auto _ : state) {
    auto w = make_worker(4);
    Now now{1, 1};
    for (size_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(w->handle_event(event::ComputeTask{spec_for(keys[i], int64_t(i), deps[i])}, now));
      (void)w->store_data(keys[i], small_value(), 8, now);
      benchmark::DoNotOptimize(w->handle_event(event::TaskComplete{keys[i], 8, 1, {}}, now));
      events += 2;
      // The predecessor is freed only after its dependent has completed, and the last key is never
      // freed. A pass therefore counts 3n - 1 events: 2,999,999 for n = 1,000,000.
      if (i > 0) {
        benchmark::DoNotOptimize(w->handle_event(event::FreeKeys{{keys[i - 1]}}, now));
        ++events;
      }
    }
  }
  state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkerCycleChain)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Heap bytes the state holds per computed key kept in memory (key text and value excluded;
// hash tables between growth steps count their spare room).
void BM_WorkerBytesPerHeldKey(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto keys = make_keys(n, "held");
  double per_key = 0;
  for (auto _ : state) {
    auto w = make_worker(4);
    Now now{1, 1};
    // glibc reports mmapped blocks (hblkhd) apart from arena memory in use (uordblks). Both are
    // summed because large allocations, such as big hash tables, may be served by mmap.
    auto held = [] {
      auto m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    // Taken once the keys and the empty worker exist, so neither counts towards the growth.
    size_t before = held();
    for (size_t i = 0; i < n; ++i) {
      (void)w->handle_event(event::ComputeTask{spec_for(keys[i], int64_t(i), {})}, now);
      (void)w->store_data(keys[i], DataValue{DataValue::Bytes{}}, 8, now);
      (void)w->handle_event(event::TaskComplete{keys[i], 8, 1, {}}, now);
    }
    size_t after = held();
    per_key = double(after - before) / double(n);
    benchmark::DoNotOptimize(w);
  }
  state.counters["bytes/key"] = per_key;
}
BENCHMARK(BM_WorkerBytesPerHeldKey)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One planner call that picks four spill victims among `n` held values.
void BM_WorkerSpillPlanner(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto keys = make_keys(n, "spill");
  auto w = make_worker(8);
  w->spill_dir = "/tmp/velmor-bench-spill";
  w->memory_limit = 1'000'000'000;
  Now now{1, 1};
  // Declared sizes cycle through 4096 to 5095 and are independent of the tiny real payload.
  for (size_t i = 0; i < n; ++i) (void)w->store_data(keys[i], small_value(), 4096 + int64_t(i % 1000), now);
  // Set after the stores, overriding whatever total they left: the declared sizes sum to only
  // 459,550,000 for 100,000 keys, while this is 90% of memory_limit.
  w->managed_bytes = 900'000'000;  // above the spill threshold, below nothing else
  w->paused = false;
  for (auto _ : state) {
    auto out = handlers::spill::maybe_do_io(*w);
    benchmark::DoNotOptimize(out);
    // Entries left by one call must not carry over into the next; the clearing is timed too.
    w->spilling.clear();
  }
  state.counters["held_keys"] = double(n);
}
BENCHMARK(BM_WorkerSpillPlanner)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
