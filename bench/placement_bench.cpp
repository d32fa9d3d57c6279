// Placement of one ready task by the cost model, across worker counts and input counts,
// and the no-work path of a worker refill.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "core/scheduler/handlers/common.hpp"
#include "core/scheduler/handlers/waiting.hpp"
#include "core/scheduler/state.hpp"

namespace {

using namespace velmor_core;
using namespace velmor_core::scheduler;

constexpr size_t kPool = 50'000;

struct Fixture {
  std::unique_ptr<SchedulerState> s = std::make_unique<SchedulerState>(StateSettings{});
  std::vector<TaskKey> ready;
  WorkerMessages out;

  Fixture(size_t workers, size_t inputs) {
    for (size_t i = 0; i < workers; ++i) {
      // Plenty of threads: root-ish tasks are placed, never queued.
      s->add_worker_with_transitions(NewWorker{SharedString("tcp://10.0.0." + std::to_string(i) + ":9000"),
                                               1'000'000, 8ull << 30, 0});
    }
    std::vector<TaskKey> in;
    for (size_t k = 0; k < inputs; ++k) {
      TaskKey key("('input-77aa', " + std::to_string(k) + ")");
      TaskState t;
      t.key = key;
      t.prefix_id = s->get_or_create_prefix(key.view());
      t.nbytes = 1'000'000;
      // All inputs on one worker: each placement is decided by the cost model and
      // starts no copy, so every iteration measures the same kind of decision.
      SchedWorkerState& w = s->workers.at(0);
      t.who_has.insert(w.address);
      w.has_what.insert(key);
      s->put_task(std::move(t));
      s->set_task_state(key.view(), SchedulerTaskState::Memory);
      in.push_back(key);
    }
    for (size_t i = 0; i < kPool; ++i) {
      TaskKey key("('work-9c1f', " + std::to_string(i) + ")");
      TaskState t;
      t.key = key;
      t.dependencies = SharedKeyList(std::vector<TaskKey>(in));
      t.prefix_id = s->get_or_create_prefix(key.view());
      t.priority = Priority{int64_t(i), 0};
      t.run_spec = RunSpec::blob(SharedBytes());
      t.state = SchedulerTaskState::Waiting;
      s->put_task(std::move(t));
      for (const TaskKey& d : in) {
        TaskState& dt = *s->task(d.view());
        dt.dependents.insert(key);
        dt.waiters.insert(key);
      }
      ready.push_back(key);
    }
  }
};

void BM_scored_placement(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  Recommendations recs;
  size_t i = 0;
  for (auto _ : state) {
    waiting_to_processing(*f.s, f.ready[i].view(), recs, f.out);
    if ((++i & 1023) == 0) f.out.clear();
  }
}
BENCHMARK(BM_scored_placement)
    ->ArgsProduct({{8, 64, 512}, {0, 4, 40}})
    ->Iterations(static_cast<int64_t>(kPool));

void BM_refill_nothing_queued(benchmark::State& state) {
  SchedulerState s{StateSettings{}};
  s.add_worker_with_transitions(NewWorker{SharedString("tcp://10.0.0.1:9000"), 4, std::nullopt, 0});
  Recommendations recs;
  for (auto _ : state) {
    refill_worker(s, "tcp://10.0.0.1:9000", recs);
    benchmark::DoNotOptimize(recs);
  }
}
BENCHMARK(BM_refill_nothing_queued);

}  // namespace
