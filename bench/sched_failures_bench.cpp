// Scheduler repair paths: removing a worker from a large state, one failed copy retried
// or given up, and the worker count the load asks for. Each beside a floor measured in
// the same run (a bare walk over what the operation must visit, or the plain copy order).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "core/scheduler/state.hpp"

namespace {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using S = SchedulerTaskState;

StateSettings bench_settings() {
  StateSettings st;
  st.event_log_capacity = 1000;
  return st;
}

TaskState& add_task(SchedulerState& s, std::string key) {
  TaskState t;
  t.key = TaskKey(std::move(key));
  t.prefix_id = s.get_or_create_prefix(t.key.view());
  t.run_spec = RunSpec::blob(SharedBytes());
  s.prefixes[t.prefix_id].state_counts[0] += 1;
  return s.put_task(std::move(t));
}

void hold(SchedulerState& s, TaskState& t, std::initializer_list<std::string_view> holders, int64_t nbytes) {
  t.nbytes = nbytes;
  for (auto h : holders) {
    t.who_has.insert(TaskKey(h));
    SchedWorkerState& w = *s.worker(h);
    w.has_what.insert(t.key);
    w.nbytes_in_memory += static_cast<uint64_t>(nbytes);
  }
  s.set_task_state(t.key.view(), S::Memory);
}

void run_on(SchedulerState& s, TaskState& t, std::string_view worker) {
  SchedWorkerState& w = *s.worker(worker);
  t.processing_on = TaskKey(worker);
  w.processing.insert(t.key);
  s.n_processing += 1;
  s.set_task_state(t.key.view(), S::Processing);
}

// 10^6 tasks: 10^5 held by the leaving worker and by another, 10^4 running on the leaving
// worker (wanted, so they are placed again), the rest released filler.
std::unique_ptr<SchedulerState> removal_state() {
  auto s = std::make_unique<SchedulerState>(bench_settings());
  s->tasks.reserve(1'000'000);
  s->add_worker_with_transitions(NewWorker{TaskKey("gone"), 8, std::nullopt, 0});
  s->add_worker_with_transitions(NewWorker{TaskKey("keep"), 8, std::nullopt, 0});
  s->add_client(TaskKey("c"));
  for (size_t i = 0; i < 100'000; ++i) hold(*s, add_task(*s, "held-" + std::to_string(i)), {"gone", "keep"}, 100);
  for (size_t i = 0; i < 10'000; ++i) {
    TaskState& t = add_task(*s, "run-" + std::to_string(i));
    t.who_wants.insert(TaskKey("c"));
    s->clients.at(TaskKey("c")).wants_what.insert(t.key);
    run_on(*s, t, "gone");
  }
  for (size_t i = 0; i < 890'000; ++i) add_task(*s, "filler-" + std::to_string(i));
  s->update_idle(*s->worker("gone"));
  return s;
}

void BM_remove_worker_1e6_tasks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = removal_state();
    state.ResumeTiming();
    auto out = s->remove_worker("gone");
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_remove_worker_1e6_tasks)->Iterations(3)->Unit(benchmark::kMillisecond);

// Floor: one pass over every task's data requests plus the worker's held and running keys.
void BM_remove_worker_floor_walk(benchmark::State& state) {
  auto s = removal_state();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& [k, t] : s->tasks) n += t->pending_data_requests.is_empty() ? 0 : 1;
    const SchedWorkerState& w = *s->worker("gone");
    for (const auto& k : w.has_what) n += s->task(k.view())->who_has.size();
    for (const auto& k : w.processing) n += s->task(k.view())->dependencies.size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_remove_worker_floor_walk)->Iterations(3)->Unit(benchmark::kMillisecond);

// Copies of 10^4 keys held by src and other, each ordered from src to dst.
struct CopyState {
  std::unique_ptr<SchedulerState> s = std::make_unique<SchedulerState>(bench_settings());
  std::vector<TaskKey> keys;
  CopyState() {
    for (auto w : {"src", "other", "dst"}) s->add_worker_with_transitions(NewWorker{TaskKey(w), 4, std::nullopt, 0});
    for (size_t i = 0; i < 10'000; ++i) {
      TaskState& t = add_task(*s, "x-" + std::to_string(i));
      hold(*s, t, {"src", "other"}, 1000);
      keys.push_back(t.key);
    }
  }
  void order(const TaskKey& k, WorkerMessages& out) {
    issue_or_defer_send(*s, TaskKey("src"), k, 1000, TaskKey("dst"), std::nullopt, TaskKey("x"), TaskKey("g"), out);
  }
};

// Floor: ordering the copy and retiring it, as every failure path does at least.
void BM_transfer_order_and_retire_floor(benchmark::State& state) {
  CopyState c;
  size_t i = 0;
  for (auto _ : state) {
    const TaskKey& k = c.keys[i++ % c.keys.size()];
    WorkerMessages out;
    c.order(k, out);
    retire_pending_transfer(*c.s, k, "dst");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_transfer_order_and_retire_floor);

// A copy fails and is ordered again from the other holder (then retired for the next round).
void BM_transfer_failed_retry(benchmark::State& state) {
  CopyState c;
  const TaskKey src("src"), dst("dst");
  size_t i = 0;
  for (auto _ : state) {
    const TaskKey& k = c.keys[i++ % c.keys.size()];
    WorkerMessages out;
    c.order(k, out);
    auto m = c.s->handle_transfer_failed({k}, src, dst, "connection reset");
    retire_pending_transfer(*c.s, k, "dst");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_transfer_failed_retry);

// The source lost the key: it is struck off the holders and the copy comes from the other
// holder (the holding is restored outside the timing).
void BM_transfer_failed_lost_data(benchmark::State& state) {
  CopyState c;
  const TaskKey src("src"), dst("dst");
  size_t i = 0;
  for (auto _ : state) {
    const TaskKey& k = c.keys[i++ % c.keys.size()];
    WorkerMessages out;
    c.order(k, out);
    auto m = c.s->handle_transfer_failed({k}, src, dst, "data not found on source worker");
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    retire_pending_transfer(*c.s, k, "dst");
    TaskState& t = *c.s->task(k.view());
    t.who_has.insert(src);
    c.s->worker("src")->has_what.insert(k);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_transfer_failed_lost_data);

// 512 workers of 4 threads, 10^6 tasks: 4 running per busy worker, half the workers idle
// with data, the rest of the tasks counted as queued.
std::unique_ptr<SchedulerState> load_state() {
  auto s = std::make_unique<SchedulerState>(bench_settings());
  s->tasks.reserve(1'000'000);
  for (size_t w = 0; w < 512; ++w) {
    s->add_worker_with_transitions(NewWorker{TaskKey("w-" + std::to_string(w)), 4, uint64_t{1} << 34, 0});
    s->worker("w-" + std::to_string(w))->nbytes_in_memory = (w % 7) << 20;
  }
  size_t made = 0;
  for (size_t w = 0; w < 512; w += 2) {
    for (size_t j = 0; j < 4; ++j) run_on(*s, add_task(*s, "run-" + std::to_string(made++)), "w-" + std::to_string(w));
  }
  for (; made < 1'000'000; ++made) add_task(*s, "q-" + std::to_string(made));
  return s;
}

void BM_adaptive_target_512_workers(benchmark::State& state) {
  auto s = load_state();
  for (auto _ : state) benchmark::DoNotOptimize(s->adaptive_target());
}
BENCHMARK(BM_adaptive_target_512_workers)->Unit(benchmark::kMicrosecond);

// Floor: the walk over every worker's running keys with their task lookups.
void BM_adaptive_target_floor_walk(benchmark::State& state) {
  auto s = load_state();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& [a, w] : s->workers) {
      for (const auto& k : w->processing) n += s->task(k.view())->waiting_on.empty();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_adaptive_target_floor_walk)->Unit(benchmark::kMicrosecond);

}  // namespace
