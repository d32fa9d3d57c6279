// Scheduler diagnostics on large states: the validator's time per task, the stall snapshot
// and the memory report on a million tasks, and the memory report's estimate beside the
// allocator's bytes in use for the same tasks.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "core/scheduler/memory.hpp"
#include "core/scheduler/stall.hpp"
#include "core/scheduler/validate.hpp"

namespace {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using St = SchedulerTaskState;

constexpr size_t kWorkers = 8;

// Counts mapped blocks along with heap blocks, so large tables are included in the difference
// build() takes.
size_t in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Move-only through its unique_ptr, so a built state is handed over and never duplicated.
// task_bytes stays 0 until build() sets it.
struct Built {
  std::unique_ptr<SchedulerState> s;
  size_t task_bytes = 0;  // allocator bytes in use taken by adding the tasks
};

// Half the tasks are loaded values in memory (one function pickle shared by all their run
// specs); each has one consumer running on the value's worker, except every hundredth,
// which runs on the next worker and waits for a copy.
Built build(size_t n) {
  StateSettings st;
  st.event_log_capacity = 1000;
  Built b;
  b.s = std::make_unique<SchedulerState>(st);
  SchedulerState& s = *b.s;
  WorkerMessages out;
  std::vector<SharedString> workers;
  for (size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back("tcp://10.0.0." + std::to_string(w + 1) + ":4000");
    s.add_worker_with_transitions(NewWorker{workers.back(), 4, std::nullopt, 0});
  }
  malloc_trim(0);
  // Read after the workers are registered, so task_bytes leaves them and the empty state out. The
  // task table, the shared function bytes and the run specs come later and are counted.
  const size_t before = in_use();
  const SharedBytes func = SharedBytes::copy_of(std::string(200, 'f'));
  // Loads and consumers are added in equal numbers, so an odd n yields n - 1 tasks.
  const size_t half = n / 2;
  s.tasks.reserve(n);
  const SharedString consumer_prefix("sum");
  const SharedString consumer_group = unassigned_group_name("sum");
  for (size_t i = 0; i < half; ++i) {
    TaskState t;
    t.key = TaskKey("('load-7a1f', " + std::to_string(i) + ")");
    t.prefix_id = s.get_or_create_prefix(t.key.view());
    t.run_spec = *RunSpec::split(func, SharedBytes::copy_of(std::string(24, 'a')));
    t.nbytes = 1000;
    s.prefixes[t.prefix_id].state_counts[0] += 1;
    // Taken before the move, since the holder's set and the state change below still need the key.
    const TaskKey key = t.key;
    TaskState& stored = s.put_task(std::move(t));
    SchedWorkerState& w = *s.worker(workers[i % kWorkers].view());
    // The task's holders, the worker's keys and the worker's byte total describe the same holding
    // from both sides and have to be changed together. Load 10 goes to worker index 2.
    stored.who_has.insert(w.address);
    w.has_what.insert(key);
    w.nbytes_in_memory += 1000;
    s.set_task_state(key.view(), St::Memory);
  }
  for (size_t i = 0; i < half; ++i) {
    // Must be spelled exactly as in the first loop: the lookup of this key below is dereferenced
    // unchecked.
    const TaskKey dep("('load-7a1f', " + std::to_string(i) + ")");
    TaskState t;
    t.key = TaskKey("('sum-7a1f', " + std::to_string(i) + ")");
    t.dependencies = SharedKeyList(std::vector<TaskKey>{dep});
    t.prefix_id = s.get_or_create_prefix(t.key.view());
    t.run_spec = *RunSpec::split(func, SharedBytes::copy_of(std::string(24, 'b')));
    s.prefixes[t.prefix_id].state_counts[0] += 1;
    const TaskKey key = t.key;
    TaskState& stored = s.put_task(std::move(t));
    TaskState& d = *s.task(dep.view());
    d.dependents.insert(key);
    // The consumer has not finished, so it is listed as a waiter as well as a dependent.
    d.waiters.insert(key);
    s.prefixes[d.prefix_id].dependents[consumer_prefix] += 1;
    const bool remote = i % 100 == 0;
    const SharedString& source = workers[i % kWorkers];
    // Local consumers run where the value is. For i = 100 the source is index 4 and the
    // destination index 5, so a copy is needed; for i = 101 both are index 5.
    const SharedString& dest = workers[(i + (remote ? 1 : 0)) % kWorkers];
    SchedWorkerState& w = *s.worker(dest.view());
    stored.processing_on = dest;
    w.processing.insert(key);
    s.n_processing += 1;
    s.set_task_state(key.view(), St::Processing);
    if (remote) {
      issue_or_defer_send(s, source, dep, 1000, dest, key, consumer_prefix, consumer_group, out);
      // The messages are not delivered anywhere. Dropping them each time keeps them from piling up
      // and being counted in task_bytes.
      out.clear();
    }
  }
  b.task_bytes = in_use() - before;
  return b;
}

// Built on first use and then shared by the benchmarks below, which therefore have to leave the
// state as they found it.
Built& million() {
  static Built b = build(1'000'000);
  return b;
}

// The per_task counter is an inverted rate: elapsed time divided by tasks times iterations. Three
// passes over 1,000,000 tasks in 0.6 s would show as 200 ns.
void BM_validate_state(benchmark::State& state) {
  Built local;
  // The large size borrows the shared state. Another size is built into local, which is declared
  // first so that the reference stays valid to the end of the function.
  Built& b = state.range(0) == 1'000'000 ? million() : (local = build(static_cast<size_t>(state.range(0))));
  // Checked once before timing, so a state with broken bookkeeping is reported as an error instead
  // of producing a time.
  if (auto r = try_validate_state(*b.s); !r) {
    state.SkipWithError(r.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = try_validate_state(*b.s);
    benchmark::DoNotOptimize(r);
  }
  // Seconds per task (printed with an SI prefix).
  state.counters["per_task"] = benchmark::Counter(
      static_cast<double>(b.s->tasks.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_validate_state)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_stall_snapshot(benchmark::State& state) {
  Built& b = million();
  size_t len = 0;
  for (auto _ : state) {
    std::string text = b.s->stall_snapshot();
    len = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_stall_snapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_memory_report(benchmark::State& state) {
  Built& b = million();
  // Declared outside the loop because the counters read the last report after timing ends.
  MemoryReport r;
  for (auto _ : state) {
    r = b.s->memory_report();
    benchmark::DoNotOptimize(r);
  }
  state.counters["report_total"] = static_cast<double>(r.total);
  state.counters["malloc_in_use"] = static_cast<double>(b.task_bytes);
  // Above 1 the report states more than the allocator handed out while the tasks were added, below
  // 1 less; 1.1 means ten percent more.
  state.counters["report_over_malloc"] = static_cast<double>(r.total) / static_cast<double>(b.task_bytes);
  state.counters["report_bytes_per_task"] = static_cast<double>(r.total) / static_cast<double>(r.n_tasks);
  state.counters["task_record_bytes"] = static_cast<double>(task_record_bytes());
}
BENCHMARK(BM_memory_report)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
