// Scheduler outbound senders: ComputeTasks to 8 workers over in-process connections, through
// queue_messages (per-peer queues, sender tasks, merging into ComputeTasks runs) beside the same
// batches built ahead and written straight with send_batch. Both include the workers' reads.
// Also one lease-expiry pass that fails 1024 of 100,000 pending transfers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/runtime/loop.hpp"
#include "comm/inproc.hpp"
#include "comm/server.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/leases.hpp"
#include "scheduler/senders.hpp"

namespace {

namespace rt = velmor_base::rt;
namespace tw = velmor_core::to_worker;
using velmor_comm::ChannelComm;
using velmor_comm::Comm;
using velmor_core::Message;
using velmor_core::TaskKey;
using velmor_core::WorkerMessage;

constexpr int kWorkers = 8;
// Has to stay a multiple of 20: prebuilt_writes fills whole runs of 20 without checking the end,
// so 2010 would give 2020 specs there but 2010 messages in state_output.
constexpr int kTasksPerWorker = 2000;

// Holds both ends of the in-process connections. Index i means the same worker in scheduler_side,
// worker_side and names, and the scheduler's end is also registered with the connection manager.
struct Cluster {
  std::shared_ptr<velmor_comm::ConnectionManager> cm;
  std::shared_ptr<velmor_scheduler::PeerSenders> senders;
  std::vector<std::shared_ptr<Comm>> scheduler_side;
  std::vector<std::unique_ptr<Comm>> worker_side;
  std::vector<TaskKey> names;
};

rt::Task<Cluster> make_cluster() {
  Cluster c;
  auto transport = std::make_shared<velmor_comm::ChannelTransport>();
  // Batches that reach the manager are dropped, since these benchmarks only send towards the
  // workers and read there directly.
  velmor_comm::BatchHandler handler = [](TaskKey, std::vector<Message>,
                                         std::shared_ptr<velmor_comm::ConnectionManager>) -> rt::Task<void> {
    co_return;
  };
  c.cm = (co_await velmor_comm::ConnectionManager::bind(transport, transport->new_address(), handler)).value();
  c.senders = std::make_shared<velmor_scheduler::PeerSenders>(co_await rt::asio::this_coro::executor,
                                                              std::chrono::seconds(10));
  for (int i = 0; i < kWorkers; ++i) {
    // One queue per direction, cross-wired below: what the scheduler's end writes to to_w, the
    // worker's end reads from from_s. They are unbounded because sent_straight writes everything
    // before anyone reads; with a small bound that order could stall.
    auto [to_w, from_s] = rt::make_queue<Message>(rt::kUnbounded);
    auto [to_s, from_w] = rt::make_queue<Message>(rt::kUnbounded);
    auto s = std::make_shared<ChannelComm>(std::move(from_w), std::move(to_w), std::nullopt);
    c.worker_side.push_back(std::make_unique<ChannelComm>(std::move(from_s), std::move(to_s), std::nullopt));
    c.names.emplace_back("tcp://10.0.0." + std::to_string(i) + ":4000");
    // Registered under the same name that state_output uses as its map key, which ties the queued
    // messages to this connection. The pointer is moved into the vector only afterwards.
    c.cm->try_register(c.names.back(), s);
    c.scheduler_side.push_back(std::move(s));
  }
  co_return c;
}

// Both input builders take their keys from here, so the two paths carry the same tasks; worker 3,
// task 17 gives inc-3-17.
velmor_core::ComputeTaskSpec spec(int w, int i) {
  velmor_core::ComputeTaskSpec s;
  s.key = TaskKey("inc-" + std::to_string(w) + "-" + std::to_string(i));
  return s;
}

// Reads until `want` compute specs have arrived on one worker.
rt::Task<void> drain(Comm& conn, int want) {
  // Counts specs and not messages, because the two paths may group the same tasks into runs of
  // different length.
  int seen = 0;
  while (seen < want) {
    auto batch = co_await conn.recv_batch(1000);
    if (!batch.ok()) co_return;
    for (const auto& m : *batch) {
      // Throws std::bad_variant_access if the message is not addressed to a worker.
      const auto& tw_env = std::get<Message::ToWorker>(static_cast<const velmor_core::MessageVariant&>(m));
      // Only ComputeTasks runs add to the count. A task that arrived as a single ComputeTask would
      // be skipped, and the loop would go on waiting for it.
      if (auto* cts = std::get_if<tw::ComputeTasks>(&static_cast<const WorkerMessage::Variant&>(tw_env.msg)))
        seen += static_cast<int>(cts->tasks.size());
    }
  }
}

// Reads the workers one after another. Messages for later workers wait in their unbounded queues
// meanwhile, so the order does not hold up the writers.
rt::Task<void> drain_all(Cluster& c) {
  for (auto& w : c.worker_side) co_await drain(*w, kTasksPerWorker);
}

// What the state machine hands over: per worker, its ComputeTask messages.
velmor_scheduler::WorkerMessages state_output(const Cluster& c) {
  velmor_scheduler::WorkerMessages wm;
  for (int w = 0; w < kWorkers; ++w) {
    auto& list = wm[c.names[w]];
    list.reserve(kTasksPerWorker);
    for (int i = 0; i < kTasksPerWorker; ++i) {
      tw::ComputeTask t;
      t.key = spec(w, i).key;
      list.push_back(WorkerMessage(std::move(t)));
    }
  }
  return wm;
}

// The records a sender writes for the same messages: per worker, writes of five ComputeTasks
// of 20 (100 queued items each).
std::vector<std::vector<std::vector<Message>>> prebuilt_writes(const Cluster& c) {
  // Indexed by worker, then by write, then by message within the write.
  std::vector<std::vector<std::vector<Message>>> out(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    std::vector<Message> batch;
    for (int i = 0; i < kTasksPerWorker; i += 20) {
      tw::ComputeTasks run;
      for (int j = i; j < i + 20; ++j) run.tasks.push_back(spec(w, j));
      batch.push_back(Message::to_worker(c.names[w], WorkerMessage(std::move(run))));
      // Five runs of 20 make one write of 100 specs, so 2000 tasks become 20 writes per worker.
      // The moved-from vector is assigned afresh before it is filled again.
      if (batch.size() == 5) {
        out[w].push_back(std::move(batch));
        batch = {};
      }
    }
    // Keeps a last write of fewer than five runs. With 2000 tasks there are 100 runs, which divide
    // evenly, and nothing is left here.
    if (!batch.empty()) out[w].push_back(std::move(batch));
  }
  return out;
}

rt::Task<void> through_queue_messages(Cluster& c, velmor_scheduler::WorkerMessages wm) {
  // Not awaited: this hands the messages over, and the sender tasks get to run on the loop while
  // the drain below waits for data.
  velmor_scheduler::queue_messages(*c.senders, *c.cm, {}, std::move(wm));
  co_await drain_all(c);
}

rt::Task<void> sent_straight(Cluster& c, std::vector<std::vector<std::vector<Message>>> writes) {
  for (int w = 0; w < kWorkers; ++w) {
    // Each write is awaited before the next, which keeps a worker's batches in order; the send
    // result is deliberately discarded.
    for (auto& batch : writes[w]) (void)co_await c.scheduler_side[w]->send_batch(std::move(batch));
  }
  co_await drain_all(c);
}

// Inputs are built with the clock stopped: only the hand-over and the delivery are timed.
void BM_SendersQueueMessages(benchmark::State& state) {
  auto loop = rt::make_loop();
  // The cluster is set up on the same loop that later runs the timed part, since the senders were
  // given that loop's executor.
  Cluster c = rt::block_on(*loop, make_cluster());
  for (auto _ : state) {
    state.PauseTiming();
    auto input = state_output(c);
    state.ResumeTiming();
    // Returns once the workers have read their full counts, so an iteration leaves no specs behind
    // for the next one to count.
    rt::block_on(*loop, through_queue_messages(c, std::move(input)));
  }
  // One item is one task: 8 x 2000 = 16,000 per iteration.
  state.SetItemsProcessed(state.iterations() * kWorkers * kTasksPerWorker);
  // Lets go of the senders while the loop still exists, then gives the loop a turn so that work
  // released by this can run before both are destroyed.
  c.senders.reset();
  rt::block_on(*loop, rt::yield_now());
}

void BM_SendersPrebuiltStraight(benchmark::State& state) {
  auto loop = rt::make_loop();
  Cluster c = rt::block_on(*loop, make_cluster());
  for (auto _ : state) {
    state.PauseTiming();
    auto input = prebuilt_writes(c);
    state.ResumeTiming();
    rt::block_on(*loop, sent_straight(c, std::move(input)));
  }
  state.SetItemsProcessed(state.iterations() * kWorkers * kTasksPerWorker);
}

BENCHMARK(BM_SendersPrebuiltStraight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendersQueueMessages)->Unit(benchmark::kMillisecond);

// One pass over 100,000 pending transfers of which 1024 are expired (the rest started recently
// or held back); the failure handling only counts the keys.
void BM_LeasePassExpiring1024Of100k(benchmark::State& state) {
  using namespace velmor_core::scheduler;
  StateSettings st;
  SchedulerState s(st);
  // Times are in nanoseconds, so this is 1000 s. It has to exceed the 200 s subtracted below, or
  // the unsigned start time would wrap round.
  const uint64_t now = 1'000'000'000'000ull;
  for (int i = 0; i < 100'000; ++i) {
    PendingTransfer t;
    t.source = velmor_core::SharedString("tcp://10.0.0." + std::to_string(i % 8) + ":4000");
    t.nbytes = 1000;
    t.attempts = 1;
    // With a lease of 120 s, the first 1024 transfers are 200 s old and have expired, while the
    // others are 1 s old and have not.
    t.start_time = i < 1024 ? now - 200'000'000'000ull : now - 1'000'000'000ull;
    s.pending_transfers.emplace(
        KeyPair{TaskKey("x-" + std::to_string(i)), velmor_core::SharedString("tcp://10.0.1." + std::to_string(i % 8) + ":4000")},
        std::move(t));
  }
  size_t failed = 0;
  velmor_scheduler::TransferFailedFn fail = [&](SchedulerState&, const std::vector<TaskKey>& keys,
                                                const velmor_core::SharedString&, const velmor_core::SharedString&,
                                                std::string_view) {
    // Adds the number of keys, not 1, because one call may carry several keys. The empty result
    // means no repair messages follow.
    failed += keys.size();
    return StepMessages{};
  };
  uint64_t at = now;
  for (auto _ : state) {
    velmor_scheduler::LeaseClock clock{0, velmor_base::settings::Duration::from_secs(120)};
    // Made anew for each pass, so nothing stored in it carries over from the pass before.
    at += 1;
    // The time moves on by 1 ns per pass, so transfers that began 1 s old stay far below the 120 s
    // limit however many passes are run.
    benchmark::DoNotOptimize(velmor_scheduler::expire_pending_transfer_leases(s, clock, at, fail));
  }
  // Shows how many keys were failed per pass on average, a check that the timed passes met the
  // intended load.
  state.counters["expired_per_pass"] = static_cast<double>(failed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LeasePassExpiring1024Of100k)->Unit(benchmark::kMicrosecond);

// Baseline: the bare walk over the same table, counting the first 1024 expired entries.
void BM_LeaseBareWalk100k(benchmark::State& state) {
  using namespace velmor_core::scheduler;
  StateSettings st;
  SchedulerState s(st);
  const uint64_t now = 1'000'000'000'000ull;
  for (int i = 0; i < 100'000; ++i) {
    PendingTransfer t;
    t.source = velmor_core::SharedString("tcp://10.0.0." + std::to_string(i % 8) + ":4000");
    t.start_time = i < 1024 ? now - 200'000'000'000ull : now - 1'000'000'000ull;
    s.pending_transfers.emplace(
        KeyPair{TaskKey("x-" + std::to_string(i)), velmor_core::SharedString("tcp://10.0.1." + std::to_string(i % 8) + ":4000")},
        std::move(t));
  }
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& [pair, t] : s.pending_transfers) {
      // The order of the tests matters: an unset start time is ruled out before it is read, and n
      // grows only for entries at least 120 s old. The walk stops at the 1024th, wherever the
      // table's order happens to put it.
      if (t.start_time && now - *t.start_time >= 120'000'000'000ull && ++n == 1024) break;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LeaseBareWalk100k)->Unit(benchmark::kMicrosecond);

}  // namespace
