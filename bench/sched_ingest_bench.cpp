// Graph ingestion and whole submit-to-memory cycles of the scheduler state:
// - ingestion of 10^5 and 10^6 tasks (chain, map with tree reduction, 2-D blockwise), with
//   no worker and with 8, beside a floor pass over the same keys (a seeded map of the keys
//   with their dependency lists and reverse edges); `floor_ratio` is ingestion / floor;
// - cycles through the scripted driver on 8 workers x 4 threads: tasks and transitions per
//   second and the scheduler's own time per task (the fake cluster's time left out);
// - scheduler bytes per task (allocator bytes in use) after ingestion and at the cycle's
//   peak, and the validator's time per task.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/messages/to_client.hpp"
#include "core/messages/to_worker.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/ingest.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler_state/sched_driver.hpp"
#include "core/scheduler_state/sched_graphs.hpp"

namespace {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using Clock = std::chrono::steady_clock;

enum Shape : int64_t { kChain = 0, kMapTree = 1, kBlockwise = 2 };

Graph make_graph(int64_t shape, size_t n) {
  switch (shape) {
    case kChain:
      return chain_graph(n);
    case kMapTree:
      return map_tree_graph(n * 3 / 4);  // leaves plus a 4-way reduction: about n tasks
    default:
      return blockwise_graph(100, n / 1000, 10);
  }
}

const char* shape_name(int64_t shape) {
  return shape == kChain ? "chain" : shape == kMapTree ? "map_tree" : "blockwise";
}

size_t allocated() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

StateSettings bench_settings() {
  StateSettings st;
  st.event_log_capacity = 1000;
  return st;
}

// The least a map of these tasks costs: each key with its dependency list, then the
// reverse edges, in a seeded-hash table.
struct FloorTask {
  SharedKeyList dependencies;
  std::vector<TaskKey> dependents;
};

double floor_pass(const Graph& g) {
  std::vector<TaskSpec> specs = g.tasks;
  const auto t0 = Clock::now();
  KeyMap<FloorTask> map;
  map.reserve(specs.size());
  for (TaskSpec& s : specs) map.emplace(s.key, FloorTask{SharedKeyList(std::move(s.dependencies)), {}});
  for (auto& [k, t] : map) {
    for (const TaskKey& d : t.dependencies) {
      if (auto it = map.find(d); it != map.end()) it->second.dependents.push_back(k);
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(map);
  return s;
}

void add_workers(SchedulerState& s, size_t n, uint64_t threads) {
  for (size_t i = 0; i < n; ++i) {
    s.add_worker_with_transitions(NewWorker{SharedString("tcp://127.0.0.1:" + std::to_string(9000 + i)), threads,
                                            std::nullopt, 0});
  }
}

// Args: shape, tasks, workers.
void BM_ingest(benchmark::State& state) {
  const int64_t shape = state.range(0);
  const size_t n = static_cast<size_t>(state.range(1));
  const size_t workers = static_cast<size_t>(state.range(2));
  const Graph g = make_graph(shape, n);
  double floor_s = 0.0, ingest_s = 0.0;
  size_t bytes = 0;
  for (auto _ : state) {
    floor_s = floor_pass(g);
    std::vector<TaskSpec> specs = g.tasks;
    std::vector<TaskKey> wanted = g.wanted;
    malloc_trim(0);
    auto s = std::make_unique<SchedulerState>(bench_settings());
    add_workers(*s, workers, 4);
    const size_t base = allocated();
    const auto t0 = Clock::now();
    auto out = s->ingest_graph(std::move(specs), std::move(wanted), SharedString("client-1"), GroupAssignment{});
    ingest_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(ingest_s);
    bytes = allocated() - base;
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(shape_name(shape));
  state.counters["tasks"] = static_cast<double>(g.size());
  state.counters["floor_ms"] = floor_s * 1e3;
  state.counters["floor_ratio"] = ingest_s / floor_s;
  state.counters["bytes_per_task"] = static_cast<double>(bytes) / static_cast<double>(g.size());
}
BENCHMARK(BM_ingest)
    ->ArgsProduct({{kChain, kMapTree, kBlockwise}, {100'000, 1'000'000}, {0, 8}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A mixed graph through the driver, 8 workers x 4 threads, until every wanted key is in
// memory. Arg: tasks (about).
void BM_driver_cycle(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Graph g = map_tree_graph(n / 4);
  g.append(blockwise_graph(50, n / 1000, 10));
  g.append(diamond_graph(n / 16, 64));
  const size_t tasks = g.size();
  double wall = 0.0, sched = 0.0, transitions = 0.0;
  size_t after_ingest = 0, peak = 0;
  double validate_s = 0.0;
  for (auto _ : state) {
    malloc_trim(0);
    auto s = std::make_unique<SchedulerState>(bench_settings());
    Driver d(*s, DriverConfig{});
    for (int i = 0; i < 8; ++i) d.add_worker("tcp://127.0.0.1:" + std::to_string(9100 + i), 4);
    const size_t base = allocated();
    const uint64_t t_before = metric_counters::scheduler.transition_total.count.load();
    const auto t0 = Clock::now();
    d.submit("client-1", g.tasks, g.wanted);
    after_ingest = allocated() - base;
    peak = after_ingest;
    uint64_t steps = 0;
    while (d.step()) {
      if (++steps % 4096 == 0) peak = std::max(peak, allocated() - base);
    }
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    sched = static_cast<double>(d.scheduler_ns) * 1e-9;
    transitions = static_cast<double>(metric_counters::scheduler.transition_total.count.load() - t_before);
    state.SetIterationTime(wall);
    // The validator over the finished state.
    const auto v0 = Clock::now();
    auto r = try_validate_state(*s);
    validate_s = std::chrono::duration<double>(Clock::now() - v0).count();
    if (!r) state.SkipWithError("state failed validation");
  }
  state.counters["tasks"] = static_cast<double>(tasks);
  state.counters["tasks_per_s"] = static_cast<double>(tasks) / wall;
  state.counters["sched_us_per_task"] = sched * 1e6 / static_cast<double>(tasks);
  state.counters["transitions_per_s"] = transitions / sched;
  state.counters["bytes_per_task_ingested"] = static_cast<double>(after_ingest) / static_cast<double>(tasks);
  state.counters["bytes_per_task_peak"] = static_cast<double>(peak) / static_cast<double>(tasks);
  state.counters["validate_ns_per_task"] = validate_s * 1e9 / static_cast<double>(tasks);
}
BENCHMARK(BM_driver_cycle)->Arg(100'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
