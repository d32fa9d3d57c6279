// Static ordering over graph shapes at 10^5 and 10^6 nodes, single-threaded: shapes with
// short, local edges, and shapes whose edges reach back anywhere in the graph.
// Counters: nodes per second, and peak resident bytes per node of one ordering run
// (resident high-water mark over the run, freed heap returned to the system first).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/order.hpp"
#include "core/order_streaming.hpp"

namespace {

struct Graph {
  std::vector<std::string> keys;
  std::vector<uint32_t> dep_ends, dep_targets;

  void add(std::string key, std::initializer_list<uint32_t> deps) {
    keys.push_back(std::move(key));
    dep_targets.insert(dep_targets.end(), deps.begin(), deps.end());
    dep_ends.push_back(static_cast<uint32_t>(dep_targets.size()));
  }
  void end_row(std::string key) {
    keys.push_back(std::move(key));
    dep_ends.push_back(static_cast<uint32_t>(dep_targets.size()));
  }
};

Graph chain(uint32_t n) {
  Graph g;
  g.add("chain-0", {});
  for (uint32_t i = 1; i < n; ++i) g.add("chain-" + std::to_string(i), {i - 1});
  return g;
}

// Loads (roots) -> one map task each -> tree reduction of fan-in 8 down to one node.
Graph map_reduce(uint32_t n) {
  Graph g;
  const uint32_t width = static_cast<uint32_t>(n / 2.2857);
  for (uint32_t i = 0; i < width; ++i) g.add("load-" + std::to_string(i), {});
  std::vector<uint32_t> level;
  for (uint32_t i = 0; i < width; ++i) {
    g.add("map-" + std::to_string(i), {i});
    level.push_back(width + i);
  }
  for (int depth = 0; level.size() > 1; ++depth) {
    std::vector<uint32_t> up;
    for (size_t i = 0; i < level.size(); i += 8) {
      for (size_t j = i; j < std::min(level.size(), i + 8); ++j) g.dep_targets.push_back(level[j]);
      up.push_back(static_cast<uint32_t>(g.keys.size()));
      g.end_row("reduce-" + std::to_string(depth) + "-" + std::to_string(i / 8));
    }
    level.swap(up);
  }
  return g;
}

// A 10 x 10 block grid advanced step by step; each block reads itself and its four
// neighbours of the previous step.
Graph stencil(uint32_t n) {
  constexpr uint32_t kSide = 10, kCells = kSide * kSide;
  Graph g;
  const uint32_t steps = n / kCells;
  for (uint32_t t = 0; t < steps; ++t) {
    for (uint32_t x = 0; x < kSide; ++x) {
      for (uint32_t y = 0; y < kSide; ++y) {
        if (t > 0) {
          const uint32_t base = (t - 1) * kCells;
          g.dep_targets.push_back(base + x * kSide + y);
          if (x > 0) g.dep_targets.push_back(base + (x - 1) * kSide + y);
          if (x + 1 < kSide) g.dep_targets.push_back(base + (x + 1) * kSide + y);
          if (y > 0) g.dep_targets.push_back(base + x * kSide + y - 1);
          if (y + 1 < kSide) g.dep_targets.push_back(base + x * kSide + y + 1);
        }
        g.end_row("('stencil', " + std::to_string(t) + ", " + std::to_string(x) + ", " +
                  std::to_string(y) + ")");
      }
    }
  }
  return g;
}

// Every node after the first depends on its predecessor and on two more nodes drawn
// from the previous 1000 (three dependencies on average after duplicates fold).
Graph random_dag(uint32_t n) {
  Graph g;
  std::mt19937 rng(42);
  g.add("rand-0", {});
  for (uint32_t i = 1; i < n; ++i) {
    const uint32_t lo = i > 1000 ? i - 1000 : 0;
    g.add("rand-" + std::to_string(i),
          {i - 1, lo + static_cast<uint32_t>(rng() % (i - lo)), lo + static_cast<uint32_t>(rng() % (i - lo))});
  }
  return g;
}

// Each output reads its own input and a mean over all inputs (every input reaches every
// output): the shape that makes per-root leaf bookkeeping quadratic.
Graph centered(uint32_t n) {
  Graph g;
  const uint32_t width = (n - 1) / 2;
  for (uint32_t i = 0; i < width; ++i) g.add("load-" + std::to_string(i), {});
  for (uint32_t i = 0; i < width; ++i) g.dep_targets.push_back(i);
  g.end_row("mean");
  for (uint32_t i = 0; i < width; ++i) g.add("out-" + std::to_string(i), {i, width});
  return g;
}

// Long-range shapes. Task i is a root with probability `root_share`; otherwise it reads
// 1 to `max_inputs` tasks drawn uniformly from all earlier ones (a repeated draw folds).
void add_uniform(Graph& g, std::mt19937_64& rng, uint32_t n, uint32_t max_inputs, double root_share,
                 uint32_t base = 0) {
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && unit(rng) >= root_share) {
      const uint32_t k = 1 + static_cast<uint32_t>(rng() % max_inputs);
      for (uint32_t j = 0; j < k; ++j) g.dep_targets.push_back(base + static_cast<uint32_t>(rng() % i));
    }
    g.end_row("t-" + std::to_string(base + i));
  }
}

Graph uniform(uint32_t n, uint32_t max_inputs, double root_share) {
  Graph g;
  std::mt19937_64 rng(42);
  add_uniform(g, rng, n, max_inputs, root_share);
  return g;
}
Graph uniform_3(uint32_t n) { return uniform(n, 3, 0.25); }
Graph uniform_10(uint32_t n) { return uniform(n, 10, 0.25); }
Graph roots_1pct(uint32_t n) { return uniform(n, 3, 0.01); }
Graph roots_50pct(uint32_t n) { return uniform(n, 3, 0.50); }

// The 1-3 input shape, except that every 10,000th task reads 10,000 earlier tasks.
Graph wide_fan_in(uint32_t n) {
  constexpr uint32_t kWidth = 10000;
  Graph g;
  std::mt19937_64 rng(42);
  for (uint32_t i = 0; i < n; ++i) {
    if (i % kWidth == kWidth - 1) {
      for (uint32_t j = 0; j < kWidth; ++j) g.dep_targets.push_back(static_cast<uint32_t>(rng() % i));
    } else if (i > 0 && rng() % 4 != 0) {
      const uint32_t k = 1 + static_cast<uint32_t>(rng() % 3);
      for (uint32_t j = 0; j < k; ++j) g.dep_targets.push_back(static_cast<uint32_t>(rng() % i));
    }
    g.end_row("t-" + std::to_string(i));
  }
  return g;
}

// Independent graphs of 5 to 44 tasks, each of the 1-3 input shape, in one submission.
Graph many_small(uint32_t n) {
  Graph g;
  std::mt19937_64 rng(42);
  for (uint32_t i = 0; i < n;) {
    const uint32_t size = std::min<uint32_t>(n - i, 5 + static_cast<uint32_t>(rng() % 40));
    add_uniform(g, rng, size, 3, 0.25, i);
    i += size;
  }
  return g;
}

// The 1-3 input shape whose leaves all feed one final reduction.
Graph final_reduction(uint32_t n) {
  Graph g;
  std::mt19937_64 rng(42);
  add_uniform(g, rng, n - 1, 3, 0.25);
  std::vector<uint8_t> read(n - 1, 0);
  for (uint32_t t : g.dep_targets) read[t] = 1;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (!read[i]) g.dep_targets.push_back(i);
  }
  g.end_row("total");
  return g;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

void run(benchmark::State& state, Graph (*make)(uint32_t)) {
  const Graph g = make(static_cast<uint32_t>(state.range(0)));
  std::vector<std::string_view> keys(g.keys.begin(), g.keys.end());
  const std::vector<uint8_t> is_task(keys.size(), 1);
  const size_t n = keys.size();

  // One measured run for the memory figure, outside the timed loop.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long rss_before = status_kb("VmRSS");
  {
    auto r = velmor_core::order::order_indexed(keys, g.dep_ends, g.dep_targets, is_task, {});
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
  }
  const long hwm = status_kb("VmHWM");

  for (auto _ : state) {
    auto r = velmor_core::order::order_indexed(keys, g.dep_ends, g.dep_targets, is_task, {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes"] = static_cast<double>(n);
  state.counters["nodes_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_bytes_per_node"] = static_cast<double>(hwm - rss_before) * 1024.0 / static_cast<double>(n);
}

void BM_order_chain(benchmark::State& s) { run(s, chain); }
void BM_order_map_reduce(benchmark::State& s) { run(s, map_reduce); }
void BM_order_stencil(benchmark::State& s) { run(s, stencil); }
void BM_order_random_dag(benchmark::State& s) { run(s, random_dag); }
void BM_order_centered(benchmark::State& s) { run(s, centered); }
void BM_order_uniform_3(benchmark::State& s) { run(s, uniform_3); }
void BM_order_uniform_10(benchmark::State& s) { run(s, uniform_10); }
void BM_order_roots_1pct(benchmark::State& s) { run(s, roots_1pct); }
void BM_order_roots_50pct(benchmark::State& s) { run(s, roots_50pct); }
void BM_order_wide_fan_in(benchmark::State& s) { run(s, wide_fan_in); }
void BM_order_many_small(benchmark::State& s) { run(s, many_small); }
void BM_order_final_reduction(benchmark::State& s) { run(s, final_reduction); }

// The streaming selection over the stencil, every block in one layer with coordinates
// (step, x, y): axis inference, steps, ranks and both peak simulations.
void BM_stream_order_stencil(benchmark::State& state) {
  const Graph g = stencil(static_cast<uint32_t>(state.range(0)));
  const size_t n = g.keys.size();
  std::vector<uint32_t> layers(n, 0), coord_offs{0}, coord_vals;
  for (uint32_t i = 0; i < n; ++i) {
    coord_vals.push_back(i / 100);
    coord_vals.push_back(i % 100 / 10);
    coord_vals.push_back(i % 10);
    coord_offs.push_back(static_cast<uint32_t>(coord_vals.size()));
  }
  const std::vector<int64_t> nbytes(n, 1000);
  std::vector<std::string_view> keys(g.keys.begin(), g.keys.end());
  const std::vector<uint8_t> is_task(n, 1);
  auto base = velmor_core::order::order_indexed(keys, g.dep_ends, g.dep_targets, is_task, {});
  if (!base.ok()) return state.SkipWithError("ordering failed");
  const velmor_core::order_streaming::StructuredGraph sg{g.dep_ends, g.dep_targets, layers,
                                                         coord_offs, coord_vals, nbytes};
  for (auto _ : state) {
    auto r = velmor_core::order_streaming::maybe_stream_order(sg, *base, false);
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes_per_s"] = benchmark::Counter(
      static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_stream_order_stencil)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_order_chain)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_map_reduce)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_stencil)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_random_dag)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_centered)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// Long-range shapes (the 1-3 input shape has a quarter of roots unless named otherwise).
BENCHMARK(BM_order_uniform_3)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// Up to ten inputs each: a task reaches a large share of all roots, and the sets of
// reachable roots that the order is defined on grow with about the 1.75th power of the
// size (several GB at 10^6), so this shape runs at 10^5 only.
BENCHMARK(BM_order_uniform_10)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_order_roots_1pct)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_roots_50pct)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_wide_fan_in)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_many_small)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_final_reduction)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
