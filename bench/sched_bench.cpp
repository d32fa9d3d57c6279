// Scheduler state: keyed-hash lookups beside the cached key hash, memory per task of a
// state holding a long chain, and static homes inference beside the static ordering of
// the same blockwise graph.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/order.hpp"
#include "core/scheduler/homes.hpp"
#include "core/scheduler/state.hpp"
#include "core/seeded_hash.hpp"

namespace {

using namespace velmor_core;
using namespace velmor_core::scheduler;

// Both the number of table entries and the bound for the random probe index, so the two stay in
// step: a probe drawn below this value names a key that was inserted.
constexpr size_t kKeys = 1'000'000;

// Built on the first call and kept for the rest of the run, so the two lookup benchmarks read the
// same strings and the cost of making them falls in setup, outside the timed loop.
const std::vector<std::string>& key_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    v.reserve(kKeys);
    // The pair (i % 1000, i / 1000) is different for each i below a million, so no two texts are
    // equal. For example, i = 1234 gives ('getitem-4b2f8c9e', 234, 1).
    for (size_t i = 0; i < kKeys; ++i) v.push_back("('getitem-4b2f8c9e', " + std::to_string(i % 1000) + ", " + std::to_string(i / 1000) + ")");
    return v;
  }();
  return texts;
}

// Table, keys and probes are built the same way for each instantiation, so the hash functor is the
// one thing that differs between the two timings.
template <typename Hash>
void lookups(benchmark::State& state) {
  const auto& texts = key_texts();
  boost::unordered_flat_map<TaskKey, uint64_t, Hash, TaskKeyEqual> table;
  table.reserve(kKeys);
  for (size_t i = 0; i < kKeys; ++i) table.emplace(TaskKey(texts[i]), i);
  // Probes are distinct key objects, as keys decoded from a message are.
  std::vector<TaskKey> probes;
  // The fixed seed gives both hash variants the same probe sequence, run after run.
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < 100'000; ++i) probes.emplace_back(texts[rng() % kKeys]);
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    // The iterator is dereferenced without a check against end(). That holds because each probe
    // was drawn from the inserted texts; a probe from elsewhere would make this undefined
    // behaviour.
    sum += table.find(probes[i])->second;
    // Wraps round after the last of the 100,000 probes, since the library may ask for more
    // iterations than there are probes.
    if (++i == probes.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
}
void BM_lookup_cached_hash(benchmark::State& state) { lookups<TaskKeyHash>(state); }
void BM_lookup_seeded_hash(benchmark::State& state) { lookups<SeededHash>(state); }
BENCHMARK(BM_lookup_cached_hash);
BENCHMARK(BM_lookup_seeded_hash);

// A chain of tasks as ingestion leaves them: Released, linked both ways.
void add_chain(SchedulerState& s, size_t n) {
  // Sized up front so that the table does not grow step by step while the chain is added, which
  // would also disturb the byte counts taken around this call.
  s.tasks.reserve(n);
  TaskKey prev;
  for (size_t i = 0; i < n; ++i) {
    TaskState t;
    t.key = TaskKey("chain-" + std::to_string(i));
    // Task 0 has an empty list; each later task depends on the one just before it, so chain-5
    // lists chain-4.
    t.dependencies = i ? SharedKeyList(std::vector<TaskKey>{prev}) : SharedKeyList();
    t.prefix_id = s.get_or_create_prefix(t.key.view());
    t.run_spec = RunSpec::blob(SharedBytes());
    // Keeps the prefix's count for the starting state equal to the number of tasks added under it.
    s.prefixes[t.prefix_id].state_counts[0] += 1;
    // Copied before the move below, because the key is still needed for the reverse edge and for
    // the next task's dependency.
    const TaskKey key = t.key;
    s.put_task(std::move(t));
    // The previous task is already stored by now, so its lookup succeeds; the first task has no
    // predecessor to update.
    if (i) s.task(prev.view())->dependents.insert(key);
    prev = key;
  }
}

// The counters are the result here and the time is secondary. Three readings of the allocator
// split the cost: before to base is the empty state, base to after is what the chain added.
void BM_state_bytes_per_task(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    malloc_trim(0);
    // Adds the bytes in mapped regions to those in use on the heap, because glibc serves large
    // blocks, such as a big table, through mmap and does not count them in uordblks.
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto s = std::make_unique<SchedulerState>(StateSettings{});
    const size_t base = mallinfo2().uordblks + mallinfo2().hblkhd;
    add_chain(*s, n);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    state.counters["bytes_per_task"] = static_cast<double>(after - base) / static_cast<double>(n);
    state.counters["empty_state_bytes"] = static_cast<double>(base - before);
  }
}
BENCHMARK(BM_state_bytes_per_task)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 2-D blockwise graph: `layers` groups of rows x cols blocks, block (i, j) of a layer
// depending on block (i, j) of the layer before.
struct Blockwise {
  std::vector<std::string> names;
  // Dependencies in compressed form: those of task k are dep_targets from dep_ends[k - 1] (0 for
  // the first task) up to but not including dep_ends[k].
  std::vector<uint32_t> dep_ends, dep_targets;
  uint32_t rows, cols, layers;
  Blockwise(uint32_t r, uint32_t c, uint32_t l) : rows(r), cols(c), layers(l) {
    for (uint32_t layer = 0; layer < l; ++layer) {
      for (uint32_t i = 0; i < r; ++i) {
        for (uint32_t j = 0; j < c; ++j) {
          names.push_back("('layer" + std::to_string(layer) + "-5d1e', " + std::to_string(i) + ", " +
                          std::to_string(j) + ")");
          // names.size() - 1 is this block's own index, and one layer back is r * c lower. In a 2
          // x 3 grid, block (0, 1) of layer 1 has index 7 and depends on index 1.
          if (layer) dep_targets.push_back(static_cast<uint32_t>(names.size() - 1 - r * c));
          // Pushed for layer 0 as well, where it stays 0, so that dep_ends has one entry per task
          // and can be indexed by task number.
          dep_ends.push_back(static_cast<uint32_t>(dep_targets.size()));
        }
      }
    }
  }
  size_t size() const { return names.size(); }
};

// A single shared graph of 100 x 1000 x 10 = 1,000,000 tasks with 900,000 edges, so that ordering
// and inference are timed on the same input.
const Blockwise& blockwise() {
  static const Blockwise g(100, 1000, 10);
  return g;
}

void BM_order_blockwise(benchmark::State& state) {
  const Blockwise& g = blockwise();
  // The views point into the strings of the static graph, which outlives them.
  std::vector<std::string_view> keys(g.names.begin(), g.names.end());
  std::vector<uint8_t> is_task(g.size(), 1);
  for (auto _ : state) {
    auto r = order::order_indexed(keys, g.dep_ends, g.dep_targets, is_task, {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["tasks"] = static_cast<double>(g.size());
}
BENCHMARK(BM_order_blockwise)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_infer_structure_blockwise(benchmark::State& state) {
  const Blockwise& g = blockwise();
  SchedulerState s{StateSettings{}};
  std::vector<TaskKey> keys;
  keys.reserve(g.size());
  s.tasks.reserve(g.size());
  // Creates the empty map first; the reserve and the inserts below go through it.
  s.task_coords.emplace();
  s.task_coords->reserve(g.size());
  for (uint32_t layer = 0; layer < g.layers; ++layer) s.groups.push_back(SchedTaskGroup{});
  for (size_t idx = 0; idx < g.size(); ++idx) {
    TaskState t;
    t.key = TaskKey(g.names[idx]);
    std::vector<TaskKey> deps;
    // Targets lie one layer back, so their index is below idx and their key is already in the
    // list.
    for (uint32_t e = idx ? g.dep_ends[idx - 1] : 0; e < g.dep_ends[idx]; ++e) deps.push_back(keys[g.dep_targets[e]]);
    t.dependencies = SharedKeyList(std::move(deps));
    // Tasks are numbered layer by layer and row by row, so index and position convert by division.
    // Index 250,003 gives group 2 and cell 50,003, hence coordinates (50, 3).
    t.group_id = static_cast<uint32_t>(idx / (g.rows * g.cols));
    const size_t cell = idx % (g.rows * g.cols);
    s.task_coords->emplace(t.key, std::vector<int64_t>{int64_t(cell / g.cols), int64_t(cell % g.cols)});
    keys.push_back(t.key);
    s.put_task(std::move(t));
    // Runs after put_task because it reads the list back from the stored task; t has been moved
    // from.
    for (const TaskKey& d : s.task(keys.back().view())->dependencies) s.task(d.view())->dependents.insert(keys.back());
  }
  for (auto _ : state) {
    Structure st = infer_structure(s, keys, lane_cap_for(keys.size(), 64), 8);
    benchmark::DoNotOptimize(st);
    state.counters["lanes"] = static_cast<double>(st.lane_count);
  }
}
BENCHMARK(BM_infer_structure_blockwise)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
