// The recommendation loop on its own: a pass that takes many ready tasks to their workers,
// the repair scan that orders missing copies, and the merging of single-key SendData
// orders; each beside a floor that does only the bookkeeping the loop cannot avoid (look up
// every task, sort by priority, write the state; scan the tasks; move the messages).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/transitions.hpp"

namespace {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using S = SchedulerTaskState;

constexpr size_t kWorkers = 8;

SharedString worker_name(size_t i) { return SharedString("tcp://10.0.0." + std::to_string(i) + ":9000"); }

std::unique_ptr<SchedulerState> cluster() {
  StateSettings st;
  st.event_log_capacity = 1000;
  auto s = std::make_unique<SchedulerState>(st);
  for (size_t i = 0; i < kWorkers; ++i) s->add_worker_with_transitions(NewWorker{worker_name(i), 4, std::nullopt, 0});
  return s;
}

TaskState& add_task(SchedulerState& s, const std::string& key, std::vector<TaskKey> deps, int64_t priority) {
  TaskState t;
  t.key = TaskKey(key);
  t.dependencies = SharedKeyList(std::move(deps));
  t.prefix_id = s.get_or_create_prefix(key);
  t.priority = Priority{priority, 0};
  t.run_spec = RunSpec::blob(SharedBytes());
  s.prefixes[t.prefix_id].state_counts[0] += 1;
  s.n_tasks->fetch_add(1, std::memory_order_relaxed);
  TaskState& stored = s.put_task(std::move(t));
  for (const TaskKey& d : stored.dependencies) s.task(d.view())->dependents.insert(stored.key);
  return stored;
}

// n inputs held round-robin by the workers and n wanted tasks, each reading one input held
// elsewhere; all of them recommended Waiting in shuffled priority order.
struct ReadyGraph {
  std::unique_ptr<SchedulerState> s = cluster();
  Recommendations recs;

  explicit ReadyGraph(size_t n) {
    s->add_client(SharedString("client-1"));
    s->tasks.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      TaskState& in = add_task(*s, "in-" + std::to_string(i), {}, 0);
      const SharedString w = worker_name(i % kWorkers);
      in.nbytes = 1000;
      in.who_has.insert(w);
      s->worker(w.view())->has_what.insert(in.key);
      s->set_task_state(in.key.view(), S::Memory);
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string key = "work-" + std::to_string(i);
      TaskState& t = add_task(*s, key, {TaskKey("in-" + std::to_string(i))}, static_cast<int64_t>((i * 7919) % n));
      t.who_wants.insert(SharedString("client-1"));
      recs.emplace(t.key, S::Waiting);
    }
  }
};

void BM_transitions_pass(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t moves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<ReadyGraph>(n);
    const uint64_t before = velmor_core::metric_counters::scheduler.transition_total.count.load();
    state.ResumeTiming();
    auto out = g->s->transitions(std::move(g->recs));
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    moves += velmor_core::metric_counters::scheduler.transition_total.count.load() - before;
    out = {};
    g.reset();
    state.ResumeTiming();
  }
  state.counters["moves"] = benchmark::Counter(static_cast<double>(moves), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_transitions_pass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Floor for the pass: the working list (a lookup per key), its sort, and one lookup and
// state write per task for each of the two moves a task makes.
void BM_transitions_pass_floor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  struct Entry {
    Priority p;
    TaskKey key;
    S target;
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<ReadyGraph>(n);
    state.ResumeTiming();
    for (S target : {S::Waiting, S::Processing}) {
      std::vector<Entry> list;
      list.reserve(g->recs.size());
      for (const auto& [k, st] : g->recs) list.push_back(Entry{*g->s->task(k.view())->priority, k, target});
      std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.p < b.p; });
      for (const Entry& e : list) g->s->task(e.key.view())->state = e.target;
      benchmark::DoNotOptimize(list.data());
    }
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_transitions_pass_floor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// n Processing tasks whose input sits on another worker with no copy ordered: one repair
// scan orders them all (and the merge folds them into a few SendData per holder).
struct Unserved {
  std::unique_ptr<SchedulerState> s = cluster();

  explicit Unserved(size_t n) {
    s->tasks.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      TaskState& in = add_task(*s, "in-" + std::to_string(i), {}, 0);
      const SharedString holder = worker_name(i % kWorkers);
      in.nbytes = 1000;
      in.who_has.insert(holder);
      s->worker(holder.view())->has_what.insert(in.key);
      s->set_task_state(in.key.view(), S::Memory);
      TaskState& t = add_task(*s, "work-" + std::to_string(i), {in.key}, static_cast<int64_t>(i));
      const SharedString on = worker_name((i + 1) % kWorkers);
      t.processing_on = on;
      s->worker(on.view())->processing.insert(t.key);
      s->set_task_state(t.key.view(), S::Processing);
    }
  }
};

void BM_repair_scan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto u = std::make_unique<Unserved>(n);
    u->s->transfer_rescan = true;
    state.ResumeTiming();
    auto out = u->s->transitions({});
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out = {};
    u.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_repair_scan)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Floor for the scan: visiting every task and reading its inputs' holders.
void BM_repair_scan_floor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Unserved u(n);
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& [k, t] : u.s->tasks) {
      if (t->state != S::Processing) continue;
      for (const TaskKey& d : t->dependencies) {
        const TaskState* dt = u.s->task(d.view());
        if (dt && !dt->who_has.contains(*t->processing_on)) ++found;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_repair_scan_floor)->Arg(100'000)->Unit(benchmark::kMillisecond);

// n single-key SendData orders from one worker, in runs of 64 per destination.
std::vector<WorkerMessage> send_orders(size_t n) {
  std::vector<WorkerMessage> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    to_worker::SendData m;
    m.keys = {TaskKey("('x-1a2b', " + std::to_string(i) + ")")};
    m.consumer_prefixes = {TaskKey("y")};
    m.consumer_groups = {TaskKey("g")};
    m.source_groups = {TaskKey("h")};
    m.to_worker = worker_name((i / 64) % kWorkers);
    list.emplace_back(std::move(m));
  }
  return list;
}

void BM_merge_send_data(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  SchedulerState s{StateSettings{}};
  const std::vector<WorkerMessage> orders = send_orders(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<WorkerMessage> list = orders;
    state.ResumeTiming();
    merge_send_data(s, list, SendDataCaps{});
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_merge_send_data)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Floor for the merge: moving every message into a new list.
void BM_merge_send_data_floor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<WorkerMessage> orders = send_orders(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<WorkerMessage> list = orders;
    state.ResumeTiming();
    std::vector<WorkerMessage> out;
    out.reserve(list.size());
    for (WorkerMessage& m : list) out.push_back(std::move(m));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_merge_send_data_floor)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
