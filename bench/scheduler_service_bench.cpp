// The scheduler service end to end, over the in-process transport:
// - intake: streams of stale TaskFinished and of Heartbeat from 8 workers through the
//   connection manager and the batch handler, beside the same streams into a handler that
//   only counts (the difference is what the service costs per message);
// - full cycle: a map of 10^5 tasks from a client on 8 workers, submit to KeysInMemory, beside
//   the same map through the pure state-machine driver;
// - the QueryDumpState text of 10^5 tasks.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/loop.hpp"
#include "comm/inproc.hpp"
#include "comm/server.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler_state/sched_driver.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/startup.hpp"
#include "scheduler/summary.hpp"
#include "service_map.hpp"

namespace {

using namespace velmor_bench::service_map;
namespace tb = velmor_core::timing_buckets;

// ---- intake -----------------------------------------------------------------------------------

// A worker that builds its whole stream first, registers, waits for the start, then writes
// `batches` batches of 100 messages.
struct IntakeStart {
  int ready = 0;
  bool go = false;
};

rt::Task<void> streaming_worker(std::shared_ptr<velmor_comm::ChannelTransport> t, std::string address, std::string name,
                                int batches, bool heartbeats, std::shared_ptr<IntakeStart> start) {
  std::vector<std::vector<Message>> stream(static_cast<size_t>(batches));
  for (auto& msgs : stream) {
    msgs.reserve(100);
    for (int i = 0; i < 100; ++i) {
      if (heartbeats) {
        ts::Heartbeat h;
        h.worker = TaskKey(name);
        msgs.push_back(sched(std::move(h)));
      } else {
        ts::TaskFinished f;
        f.key = TaskKey("stale-" + std::to_string(i));
        f.worker = TaskKey(name);
        f.nbytes = 8;
        msgs.push_back(sched(std::move(f)));
      }
    }
  }
  auto dial = t->connect(address);
  auto conn_r = co_await std::move(dial);
  if (!conn_r.ok()) co_return;
  auto conn = std::move(conn_r).value();
  auto hello = conn->send(registration(name, 4));
  (void)co_await std::move(hello);
  start->ready += 1;
  while (!start->go) co_await rt::yield_now();
  for (auto& msgs : stream) {
    auto w = conn->send_batch(std::move(msgs));
    (void)co_await std::move(w);
  }
}

rt::Task<void> nothing() { co_return; }

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

rt::Task<double> intake_run(bool service, bool heartbeats, int batches) {
  auto transport = std::make_shared<velmor_comm::ChannelTransport>();
  const std::string address = transport->new_address();
  // The service is bound on an address nobody dials; the workers dial a manager whose handler
  // counts each chunk and, for the service, hands it to the service's own batch handler.
  std::shared_ptr<velmor_scheduler::Scheduler> sched;
  velmor_comm::BatchHandler inner;
  if (service) {
    velmor_scheduler::SchedulerOptions o;
    o.state_settings = bench_state();
    auto bind = velmor_scheduler::Scheduler::bind_with_expander(transport, transport->new_address(), std::move(o));
    sched = (co_await std::move(bind)).value();
    inner = sched->create_batch_handler();
  }
  auto seen = std::make_shared<uint64_t>(0);
  velmor_comm::BatchHandler counting = [seen, inner](TaskKey peer, std::vector<Message> chunk,
                                                     std::shared_ptr<velmor_comm::ConnectionManager> cm) {
    *seen += chunk.size();
    if (inner) return inner(std::move(peer), std::move(chunk), std::move(cm));
    return nothing();
  };
  auto bind = velmor_comm::ConnectionManager::bind(transport, address, counting);
  auto cm = (co_await std::move(bind)).value();
  const uint64_t expected = static_cast<uint64_t>(kWorkers) * (static_cast<uint64_t>(batches) * 100 + 1);
  auto ex = co_await boost::asio::this_coro::executor;
  auto start = std::make_shared<IntakeStart>();
  for (int w = 0; w < kWorkers; ++w) {
    rt::spawn_detached(ex, streaming_worker(transport, address, "w" + std::to_string(w), batches, heartbeats, start));
  }
  while (start->ready < kWorkers || *seen < static_cast<uint64_t>(kWorkers)) co_await rt::yield_now();
  // Everything runs on this thread: its CPU time is the work, whatever else the machine runs.
  const double t0 = thread_cpu_seconds();
  start->go = true;
  while (*seen < expected) co_await rt::yield_now();
  co_return thread_cpu_seconds() - t0;
}

// Arg 0: stale TaskFinished, 1: Heartbeat. Arg 1: 0 counting handler, 1 the service. The
// time is the loop thread's CPU time from the start of the streams to the last message handled.
void BM_Intake(benchmark::State& state) {
  const bool heartbeats = state.range(0) == 1;
  const bool service = state.range(1) == 1;
  constexpr int kBatches = 100;
  // Stale reports to an idle scheduler meet the completion check each time: its report is
  // formatted but not written.
  velmor_scheduler::summary::set_stderr_writer([](std::string_view) {});
  double wall = 0.0;
  for (auto _ : state) {
    auto loop = rt::make_loop();
    wall = rt::block_on(*loop, intake_run(service, heartbeats, kBatches));
    state.SetIterationTime(wall);
  }
  velmor_scheduler::summary::set_stderr_writer({});
  const double msgs = static_cast<double>(kWorkers) * kBatches * 100;
  state.counters["ns_per_msg"] = wall * 1e9 / msgs;
}
BENCHMARK(BM_Intake)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"heartbeat", "service"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---- full cycle -------------------------------------------------------------------------------

// The service on a loop thread of its own; client and workers on the benchmark's thread.
void BM_ServiceCycleMap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  velmor_scheduler::summary::set_stderr_writer([](std::string_view) {});
  double wall = 0.0;
  uint64_t busy_ns = 0;
  for (auto _ : state) {
    auto transport = std::make_shared<velmor_comm::ChannelTransport>();
    const std::string address = transport->new_address();
    auto thread = rt::LoopThread::start("bench-sched").value();
    auto done = std::make_shared<std::promise<SchedulerStart>>();
    auto fut = done->get_future();
    rt::spawn_detached(thread->executor(), start_on(transport, address, done));
    SchedulerStart start = fut.get();
    const uint64_t busy0 = tb::bucket(tb::BucketId::Busy).total_ns.load() +
                           tb::bucket(tb::BucketId::QueueOutbound).total_ns.load();
    auto loop = rt::make_loop();
    wall = rt::block_on(*loop, cycle_client(transport, address, n));
    busy_ns = tb::bucket(tb::BucketId::Busy).total_ns.load() + tb::bucket(tb::BucketId::QueueOutbound).total_ns.load() -
              busy0;
    state.SetIterationTime(wall);
    thread->stop();
    start.scheduler.reset();
  }
  velmor_scheduler::summary::set_stderr_writer({});
  state.counters["tasks_per_s"] = n / wall;
  state.counters["sched_us_per_task"] = static_cast<double>(busy_ns) / 1e3 / n;
}
BENCHMARK(BM_ServiceCycleMap)->Arg(100'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

rt::Task<double> same_loop_cycle(int n, std::shared_ptr<SchedulerStart> keep) {
  auto transport = std::make_shared<velmor_comm::ChannelTransport>();
  const std::string address = transport->new_address();
  velmor_scheduler::SchedulerOptions o;
  o.state_settings = bench_state();
  velmor_scheduler::StartupOptions startup;
  startup.start_report_threads = [] {};
  auto start = velmor_scheduler::start_scheduler(transport, address, std::move(o), std::move(startup));
  *keep = (co_await std::move(start)).value();
  auto client = cycle_client(transport, address, n);
  co_return co_await std::move(client);
}

// The same with the service, the client and the workers on one loop: no wake-ups across
// threads between a report and the work it releases.
void BM_ServiceCycleMapOneLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  velmor_scheduler::summary::set_stderr_writer([](std::string_view) {});
  double wall = 0.0;
  uint64_t busy_ns = 0;
  for (auto _ : state) {
    auto keep = std::make_shared<SchedulerStart>();
    const uint64_t busy0 = tb::bucket(tb::BucketId::Busy).total_ns.load() +
                           tb::bucket(tb::BucketId::QueueOutbound).total_ns.load();
    auto loop = rt::make_loop();
    wall = rt::block_on(*loop, same_loop_cycle(n, keep));
    busy_ns = tb::bucket(tb::BucketId::Busy).total_ns.load() + tb::bucket(tb::BucketId::QueueOutbound).total_ns.load() -
              busy0;
    state.SetIterationTime(wall);
    keep->scheduler.reset();
  }
  velmor_scheduler::summary::set_stderr_writer({});
  state.counters["tasks_per_s"] = n / wall;
  state.counters["sched_us_per_task"] = static_cast<double>(busy_ns) / 1e3 / n;
}
BENCHMARK(BM_ServiceCycleMapOneLoop)->Arg(100'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same map through the pure state machine: scripted workers, no transport, no service.
void BM_PureCycleMap(benchmark::State& state) {
  using namespace velmor_core::scheduler::testing;
  const int n = static_cast<int>(state.range(0));
  double wall = 0.0, sched = 0.0;
  for (auto _ : state) {
    auto s = std::make_unique<velmor_core::scheduler::SchedulerState>(bench_state());
    Driver d(*s, DriverConfig{});
    for (int i = 0; i < kWorkers; ++i) d.add_worker("w" + std::to_string(i), 4);
    auto tasks = map_tasks(n);
    std::vector<TaskKey> wanted;
    for (const auto& task : tasks) wanted.push_back(task.key);
    const auto t0 = Clock::now();
    d.submit("c1", std::move(tasks), std::move(wanted));
    while (d.step()) {
    }
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    sched = static_cast<double>(d.scheduler_ns) * 1e-9;
    state.SetIterationTime(wall);
  }
  state.counters["tasks_per_s"] = n / wall;
  state.counters["sched_us_per_task"] = sched * 1e6 / n;
}
BENCHMARK(BM_PureCycleMap)->Arg(100'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the dump ---------------------------------------------------------------------------------

void BM_QueryDumpState(benchmark::State& state) {
  using namespace velmor_core::scheduler::testing;
  const int n = static_cast<int>(state.range(0));
  auto s = std::make_unique<velmor_core::scheduler::SchedulerState>(bench_state());
  Driver d(*s, DriverConfig{});
  for (int i = 0; i < kWorkers; ++i) d.add_worker("w" + std::to_string(i), 4);
  auto tasks = map_tasks(n);
  std::vector<TaskKey> wanted;
  for (const auto& task : tasks) wanted.push_back(task.key);
  d.submit("c1", std::move(tasks), std::move(wanted));
  // Half the map worked off: tasks in Memory, Processing and queued.
  for (int i = 0; i < n / 2 && d.step(); ++i) {
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = velmor_scheduler::dump_state_text(*s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The validator's share of the text's time.
  const auto v0 = Clock::now();
  benchmark::DoNotOptimize(velmor_core::scheduler::try_validate_state(*s).ok());
  state.counters["validate_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - v0).count();
}
BENCHMARK(BM_QueryDumpState)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
