// Scheduler-thread cost of the observability reports over 10^5 tasks, 100 workers with
// heartbeats and a full event log (JSON writing apart), each beside a bare pass over the same
// map or log reading the same fields; "/graph" beside sorting its (priority, key) pairs alone;
// the request round trip across two loops beside a bare post with a one-shot reply.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/loop.hpp"
#include "core/keys.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/events.hpp"
#include "scheduler/observability/graph.hpp"
#include "scheduler/observability/observability.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/tasks.hpp"

namespace {

namespace vs = velmor_core::scheduler;
namespace obs = velmor_scheduler::observability;
namespace rt = velmor_base::rt;
using namespace velmor_core::scheduler::testing;

constexpr int kTasks = 100'000;
constexpr int kWorkers = 100;
constexpr uint64_t kEvents = 200'000;

Builder& fixture() {
  static Builder* b = [] {
    auto* b = new Builder(quiet_settings(0, kEvents));
    std::vector<std::string> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.push_back("tcp://10.0.0." + std::to_string(w) + ":4000");
      auto& rec = b->worker(workers.back(), 8, uint64_t{1} << 34);
      velmor_core::WorkerMetrics m;
      m.cpu_percent = 50.0 + w;
      m.memory_bytes = uint64_t{1} << 30;
      m.bytes_sent = 1000;
      rec.update_heartbeat(m);
    }
    const char* prefixes[] = {"load", "inc", "add", "sum", "getitem"};
    for (int i = 0; i < kTasks; ++i) {
      const std::string key = std::string(prefixes[i % 5]) + "-" + std::to_string(i);
      std::vector<std::string> deps;
      if (i >= 5) deps.push_back(std::string(prefixes[(i - 5) % 5]) + "-" + std::to_string(i - 5));
      std::vector<std::string_view> dv(deps.begin(), deps.end());
      b->task(key, dv, velmor_core::Priority{0, static_cast<int32_t>((i * 7919) % kTasks)});
      if (i % 2 == 0) b->in_memory(key, 1000 + i, {workers[i % kWorkers]});
    }
    for (uint64_t e = 0; e < kEvents; ++e) {
      const std::string key = std::string(prefixes[e % 5]) + "-" + std::to_string(e % kTasks);
      if (e % 3 == 0)
        b->s->events.push(vs::event::Transition{K(key), velmor_core::SchedulerTaskState::Waiting,
                                                velmor_core::SchedulerTaskState::Memory});
      else if (e % 3 == 1)
        b->s->events.push(vs::event::TaskCompleted{K(key), W(workers[e % kWorkers]), 10, 100});
      else
        b->s->events.push(vs::event::Placed{vs::NoDeps{}, K(key), W(workers[e % kWorkers])});
    }
    return b;
  }();
  return *b;
}

void BM_ClusterReport(benchmark::State& st) {
  auto& s = *fixture().s;
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_cluster_summary(s));
}
BENCHMARK(BM_ClusterReport)->Unit(benchmark::kMicrosecond);

// The bare pass "/cluster" and "/tasks" are held against: every task's state once.
void BM_BareTaskStatePass(benchmark::State& st) {
  auto& s = *fixture().s;
  for (auto _ : st) {
    std::array<uint64_t, 8> counts{};
    for (const auto& [key, t] : s.tasks) ++counts[static_cast<size_t>(t->state)];
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_BareTaskStatePass)->Unit(benchmark::kMicrosecond);

void BM_TasksReportStateFilter(benchmark::State& st) {
  auto& s = *fixture().s;
  obs::TasksQuery q;
  q.state = "memory";
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_tasks(s, q));
}
BENCHMARK(BM_TasksReportStateFilter)->Unit(benchmark::kMicrosecond);

void BM_EventsReportKindFilter(benchmark::State& st) {
  auto& s = *fixture().s;
  obs::EventsQuery q;
  q.kind = "task";
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_events(s, q));
}
BENCHMARK(BM_EventsReportKindFilter)->Unit(benchmark::kMicrosecond);

// The bare pass "/events" is held against: every event's label and timestamp, twice (the
// report counts first, then takes the newest rows).
void BM_BareEventLogPass(benchmark::State& st) {
  auto& s = *fixture().s;
  for (auto _ : st) {
    uint64_t n = 0;
    for (int pass = 0; pass < 2; ++pass)
      s.events.for_each([&](const vs::Event& e) { n += vs::label(e.kind).substr(0, 4) == "task" ? e.timestamp_us & 1 : 0; });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareEventLogPass)->Unit(benchmark::kMicrosecond);

void BM_ProgressReport(benchmark::State& st) {
  auto& s = *fixture().s;
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_progress_report(s));
}
BENCHMARK(BM_ProgressReport)->Unit(benchmark::kMicrosecond);

// The bare pass "/progress" is held against: every worker's processing and held keys split into
// their prefixes.
void BM_BareWorkerKeySplitPass(benchmark::State& st) {
  auto& s = *fixture().s;
  for (auto _ : st) {
    size_t n = 0;
    for (const auto& [addr, w] : s.workers) {
      for (const auto& k : w->processing) n += velmor_core::key_split(k.view()).size();
      for (const auto& k : w->has_what) n += velmor_core::key_split(k.view()).size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareWorkerKeySplitPass)->Unit(benchmark::kMicrosecond);

void BM_GraphReport(benchmark::State& st) {
  auto& s = *fixture().s;
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_graph(s));
}
BENCHMARK(BM_GraphReport)->Unit(benchmark::kMillisecond);

// "/graph"'s baseline: collecting and sorting its (priority, key) pairs alone.
void BM_SortPriorityKeyPairs(benchmark::State& st) {
  auto& s = *fixture().s;
  for (auto _ : st) {
    std::vector<std::pair<int32_t, std::string_view>> pairs;
    pairs.reserve(s.tasks.size());
    for (const auto& [key, t] : s.tasks) pairs.emplace_back(t->priority ? t->priority->second : INT32_MAX, key.view());
    std::sort(pairs.begin(), pairs.end());
    benchmark::DoNotOptimize(pairs.data());
  }
}
BENCHMARK(BM_SortPriorityKeyPairs)->Unit(benchmark::kMillisecond);

void BM_GraphTransitionsAtCursor(benchmark::State& st) {
  auto& s = *fixture().s;
  obs::GraphTransitionsQuery q;
  q.since = s.events.events_total() - 100;
  for (auto _ : st) benchmark::DoNotOptimize(obs::compute_graph_transitions(s, q));
}
BENCHMARK(BM_GraphTransitionsAtCursor)->Unit(benchmark::kMicrosecond);

struct Count {
  uint64_t n = 0;
};

// A request through the queue, run by the handler on the scheduler loop, answered through its
// reply slot, awaited on the calling loop.
void BM_RequestRoundTrip(benchmark::State& st) {
  auto cell = std::make_shared<velmor_scheduler::LocalCell<vs::SchedulerState>>(quiet_settings());
  auto sched = rt::LoopThread::start("bench-sched").value();
  auto [tx, rx] = obs::make_request_queue();
  auto state = std::make_shared<obs::ObservabilityState>(obs::ObservabilityState{std::move(tx), nullptr});
  obs::SchedulerSide side{cell, nullptr, velmor_scheduler::make_span_queries(), velmor_scheduler::make_log_queries()};
  auto ex = sched->executor();
  rt::spawn_detached(ex, obs::start_observability_handler(std::move(rx), side, [ex](rt::Task<void> t) {
                       rt::spawn_detached(ex, std::move(t));
                     }));
  auto loop = rt::make_loop();
  auto one = [](std::shared_ptr<obs::ObservabilityState> s) -> rt::Task<uint64_t> {
    auto r = co_await obs::fetch_state<Count>(s, [](const vs::SchedulerState& x) { return Count{x.workers.size() + 1}; });
    co_return r.ok() ? r.value().n : 0;
  };
  for (auto _ : st) benchmark::DoNotOptimize(rt::block_on(*loop, one(state)));
  state->requests.close();
  sched->stop();
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

// The baseline: a bare post of a closure to the scheduler loop that answers through a one-shot.
void BM_BarePostWithOneshot(benchmark::State& st) {
  auto cell = std::make_shared<velmor_scheduler::LocalCell<vs::SchedulerState>>(quiet_settings());
  auto sched = rt::LoopThread::start("bench-sched").value();
  auto loop = rt::make_loop();
  auto one = [&](void) -> rt::Task<uint64_t> {
    auto [tx, rx] = rt::make_oneshot<Count>();
    boost::asio::post(sched->executor(), [cell, tx = std::move(tx)]() mutable {
      auto b = cell->borrow();
      std::move(tx).send(Count{b->workers.size() + 1});
    });
    auto v = co_await rx.recv();
    co_return v ? v->n : 0;
  };
  for (auto _ : st) benchmark::DoNotOptimize(rt::block_on(*loop, one()));
  sched->stop();
}
BENCHMARK(BM_BarePostWithOneshot)->Unit(benchmark::kMicrosecond);

}  // namespace
