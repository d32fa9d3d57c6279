// Task keys (memory per key, hashing, copying) and priority heaps (push/pop throughput).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/collections.hpp"
#include "core/types.hpp"

using namespace velmor_core;

namespace {

// Splits i into two indices, so different i give different keys: 12345 ends in ", 345, 12)".
std::string tuple_key(size_t i) {
  return "('getitem-4b2f9c1e2d3a4b5c6d7e8f90a1b2c3d4', " + std::to_string(i % 1000) + ", " +
         std::to_string(i / 1000) + ")";
}

// The short form is "inc-0", "inc-1" and so on; the tuple form is much longer. The two show how
// the costs depend on text length.
std::vector<std::string> key_texts(size_t n, bool tuple) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(tuple ? tuple_key(i) : "inc-" + std::to_string(i));
  return out;
}

// Heap bytes per key, handle included, measured from the allocator's own figures.
void BM_KeyBytesInMemory(benchmark::State& state) {
  const bool tuple = state.range(0) != 0;
  const size_t n = 200000;
  auto texts = key_texts(n, tuple);
  double text_bytes = 0;
  for (auto& t : texts) text_bytes += double(t.size());
  double per_key = 0;
  for (auto _ : state) {
    std::vector<TaskKey> keys;
    // Reserved before the first allocator reading, so the array of handles is not in the
    // difference. sizeof(TaskKey) adds each handle back below.
    keys.reserve(n);
    size_t before = mallinfo2().uordblks;
    for (auto& t : texts) keys.emplace_back(t);
    size_t after = mallinfo2().uordblks;
    // If 200000 keys raise the allocator's figure by 16,000,000 bytes, this gives 80 plus the
    // handle size. Each iteration overwrites it, so the last one is reported.
    per_key = double(after - before) / double(n) + sizeof(TaskKey);
    benchmark::DoNotOptimize(keys.data());
  }
  state.counters["bytes_per_key"] = per_key;
  state.counters["text_bytes_per_key"] = text_bytes / double(n);
}
BENCHMARK(BM_KeyBytesInMemory)->Arg(0)->Arg(1)->ArgNames({"tuple"})->Iterations(3);

void BM_KeyHashText(benchmark::State& state) {
  std::string text(size_t(state.range(0)), 'k');
  for (auto _ : state) {
    // Makes the compiler assume the text may be read or changed elsewhere, so it cannot compute
    // the hash once and reuse it.
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(hash_key_text(text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KeyHashText)->Arg(8)->Arg(16)->Arg(56)->Arg(256);

// One key is hashed again and again; passing it through DoNotOptimize keeps the call from being
// moved out of the loop.
void BM_KeyCachedHash(benchmark::State& state) {
  TaskKey k(tuple_key(12345));
  std::hash<TaskKey> h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(h(k));
  }
}
BENCHMARK(BM_KeyCachedHash);

void BM_KeyCopyDrop(benchmark::State& state) {
  TaskKey k(tuple_key(12345));
  for (auto _ : state) {
    // The copy dies at the end of each pass, so making and dropping it are timed together.
    TaskKey c = k;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_KeyCopyDrop);

void BM_KeyMake(benchmark::State& state) {
  // The text is formatted once outside the loop, which leaves only building and destroying the key
  // in the timing.
  std::string text = tuple_key(12345);
  for (auto _ : state) {
    TaskKey k(text);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_KeyMake);

void BM_KeyEqualDistinctBlocks(benchmark::State& state) {
  // Both keys are constructed separately from equal text, neither copied from the other, so the
  // comparison is true without a shared origin.
  TaskKey a(tuple_key(12345)), b(tuple_key(12345));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a == b);
  }
}
BENCHMARK(BM_KeyEqualDistinctBlocks);

void BM_KeySplit(benchmark::State& state) {
  auto texts = key_texts(1024, true);
  size_t i = 0;
  for (auto _ : state) {
    // 1024 is a power of two, so the mask wraps the index without a division: 1023 is followed by
    // 0.
    benchmark::DoNotOptimize(key_split(texts[i++ & 1023]));
  }
}
BENCHMARK(BM_KeySplit);

// The fixed seed gives the same items on every run. The first priority field has n / 4 + 1
// possible values, so ties are common: 1000 items share 251 values, about four each, and the
// second field (0 to 3) separates some of them.
std::vector<std::pair<TaskKey, Priority>> heap_items(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::pair<TaskKey, Priority>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back(TaskKey("x-" + std::to_string(i)),
                     Priority{int64_t(rng() % (n / 4 + 1)), int32_t(rng() % 4)});
  }
  return out;
}

// n pushes then n pops; items/s counts both.
void BM_HeapSetPushPop(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  // Built once outside the loop; each iteration pushes from the same items into a new heap.
  auto items = heap_items(n);
  for (auto _ : state) {
    HeapSet<TaskKey> h;
    for (auto& [k, p] : items) h.push(k, p);
    while (auto e = h.pop()) benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * n));
}
BENCHMARK(BM_HeapSetPushPop)->Arg(1000)->Arg(100000);

// Half of the members removed before draining: pops pay for the stale entries.
void BM_HeapSetPopWithStale(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  auto items = heap_items(n);
  for (auto _ : state) {
    HeapSet<TaskKey> h;
    for (auto& [k, p] : items) h.push(k, p);
    // Removes the even positions: of 100000 members, 50000 are left to pop.
    for (size_t i = 0; i < n; i += 2) h.remove(items[i].first);
    while (auto e = h.pop()) benchmark::DoNotOptimize(e);
  }
  // Counts members and not operations, although the pushes, removals and pops are all timed.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_HeapSetPopWithStale)->Arg(100000);

void BM_HeapSetPeekTop(benchmark::State& state) {
  auto items = heap_items(100000);
  // Filled once and kept for all iterations, so only peek_top is timed.
  HeapSet<TaskKey> h;
  for (auto& [k, p] : items) h.push(k, p);
  for (auto _ : state) benchmark::DoNotOptimize(h.peek_top(size_t(state.range(0))));
}
BENCHMARK(BM_HeapSetPeekTop)->Arg(1)->Arg(16);

void BM_HeapMapRekeyPop(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  std::mt19937 rng(1);
  for (auto _ : state) {
    HeapMap<uint32_t> m;
    // The later three rounds push ids that are already present, with new priorities. The generator
    // is not reseeded, so each iteration sees different priorities.
    for (uint32_t round = 0; round < 4; ++round)
      for (uint32_t id = 0; id < n; ++id) m.push(id, Priority{int64_t(rng() % 1000), 0});
    while (auto e = m.pop()) benchmark::DoNotOptimize(e);
  }
  // Four pushes and one pop per id: 50000 items for n = 10000.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(5 * n));
}
BENCHMARK(BM_HeapMapRekeyPop)->Arg(10000);

}  // namespace
