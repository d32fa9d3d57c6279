// The scheduler service's map on fake workers, shared by the service and dashboard benchmarks:
// a client submits n independent tasks over the in-process transport to kWorkers workers that
// report each task finished as soon as it arrives.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/loop.hpp"
#include "comm/comm.hpp"
#include "comm/inproc.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/startup.hpp"

namespace velmor_bench::service_map {

namespace rt = velmor_base::rt;
namespace ts = velmor_core::to_scheduler;
namespace tw = velmor_core::to_worker;
namespace tc = velmor_core::to_client;
using velmor_core::Message;
using velmor_core::TaskKey;
using velmor_scheduler::SchedulerStart;
using Clock = std::chrono::steady_clock;

// Both the number of workers cycle_client spawns, named "w0" to "w7", and the count the benchmarks
// use when they wait for registrations or add workers to a driver.
inline constexpr int kWorkers = 8;

inline Message sched(velmor_core::SchedulerMessage m) { return Message::to_scheduler(std::move(m)); }

// The name doubles as the worker's address here, and cycle_worker puts the same name in each
// TaskFinished, so the two must stay equal. The memory stated is 2^34 bytes, 16 GiB.
inline Message registration(const std::string& name, uint64_t nthreads) {
  ts::RegisterWorker r;
  r.address = TaskKey(name);
  r.nthreads = nthreads;
  r.memory_bytes = 1ull << 34;
  return sched(std::move(r));
}

// Keys run from "inc-0" to "inc-(n-1)" without repeats, which lets cycle_client count keys up to
// n. The priority rises with the index. n must not be negative, as the cast for reserve would turn
// it into a huge size.
inline std::vector<velmor_core::TaskSpec> map_tasks(int n) {
  std::vector<velmor_core::TaskSpec> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    velmor_core::TaskSpec t;
    t.key = TaskKey("inc-" + std::to_string(i));
    t.run_spec = velmor_core::RunSpec::blob(velmor_core::Bytes{1});
    t.priority = velmor_core::Priority{i, 0};
    out.push_back(std::move(t));
  }
  return out;
}

// Used for the service and for the pure state-machine driver alike, so that their timings compare
// the same settings.
inline velmor_core::scheduler::StateSettings bench_state() {
  velmor_core::scheduler::StateSettings s;
  s.event_log_capacity = 1000;
  return s;
}

// Registers first, then turns each received chunk into one batch of reports, until a receive or a
// send fails. The parameters are taken by value because the coroutine runs detached and its frame
// must own them.
inline rt::Task<void> cycle_worker(std::shared_ptr<velmor_comm::ChannelTransport> t, std::string address, std::string name) {
  auto dial = t->connect(address);
  auto conn_r = co_await std::move(dial);
  if (!conn_r.ok()) co_return;
  auto conn = std::move(conn_r).value();
  auto hello = conn->send(registration(name, 4));
  (void)co_await std::move(hello);
  for (;;) {
    auto recv = conn->recv_batch(100);
    auto got = co_await std::move(recv);
    if (!got.ok()) co_return;
    std::vector<Message> reports;
    auto report = [&](const TaskKey& key) {
      ts::TaskFinished f;
      f.key = key;
      f.worker = TaskKey(name);
      f.nbytes = 8;
      reports.push_back(sched(std::move(f)));
    };
    // Tasks arrive singly or grouped, and both forms feed the same batch: a chunk with one
    // ComputeTask and a ComputeTasks of three specs gives four reports. Other messages are
    // skipped.
    for (auto& m : got.value()) {
      auto* to = std::get_if<Message::ToWorker>(&m);
      if (!to) continue;
      if (auto* c = std::get_if<tw::ComputeTask>(&to->msg)) report(c->key);
      if (auto* cs = std::get_if<tw::ComputeTasks>(&to->msg)) {
        for (auto& spec : cs->tasks) report(spec.key);
      }
    }
    // A chunk without tasks has nothing to report, so no empty batch is sent.
    if (reports.empty()) continue;
    auto w = conn->send_batch(std::move(reports));
    if (!(co_await std::move(w)).ok()) co_return;
  }
}

// `hold`, when given, keeps the client's connection after the map, so its keys stay wanted.
inline rt::Task<double> cycle_client(std::shared_ptr<velmor_comm::ChannelTransport> t, std::string address, int n,
                                     std::shared_ptr<std::unique_ptr<velmor_comm::Comm>> hold = nullptr) {
  // The workers are spawned on this coroutine's own executor, so client and workers share one
  // loop.
  auto ex = co_await boost::asio::this_coro::executor;
  for (int w = 0; w < kWorkers; ++w) rt::spawn_detached(ex, cycle_worker(t, address, "w" + std::to_string(w)));
  auto dial = t->connect(address);
  auto conn = (co_await std::move(dial)).value();
  auto hello = conn->send(sched(ts::RegisterClient{TaskKey("c1")}));
  (void)co_await std::move(hello);
  // Every worker registered before the graph arrives.
  for (int i = 0; i < 2000; ++i) co_await rt::yield_now();
  // The graph and the wanted keys are built before the clock starts; the keys are copied out
  // before the tasks are moved into the message.
  auto tasks = map_tasks(n);
  std::vector<TaskKey> wanted;
  for (const auto& task : tasks) wanted.push_back(task.key);
  ts::UpdateGraph g;
  g.tasks = std::move(tasks);
  g.keys = std::move(wanted);
  g.client = TaskKey("c1");
  const auto t0 = Clock::now();
  auto submit = conn->send(sched(std::move(g)));
  (void)co_await std::move(submit);
  // Counts keys, not messages: one KeysInMemory with 40 keys adds 40. The loop relies on each key
  // being announced once, and with n of 0 it receives nothing.
  size_t in_memory = 0;
  while (in_memory < static_cast<size_t>(n)) {
    auto recv = conn->recv_batch(100);
    auto got = co_await std::move(recv);
    if (!got.ok()) break;
    for (auto& m : got.value()) {
      auto* to = std::get_if<Message::ToClient>(&m);
      if (to && std::holds_alternative<tc::KeysInMemory>(to->msg)) {
        in_memory += std::get<tc::KeysInMemory>(to->msg).keys.size();
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (hold) *hold = std::move(conn);
  co_return wall;
}

// Runs on the service's loop while another thread blocks on the future; the shared promise stays
// alive for as long as either side holds it.
inline rt::Task<void> start_on(std::shared_ptr<velmor_comm::ChannelTransport> t, std::string address,
                        std::shared_ptr<std::promise<SchedulerStart>> done) {
  velmor_scheduler::SchedulerOptions o;
  o.state_settings = bench_state();
  velmor_scheduler::StartupOptions startup;
  startup.start_report_threads = [] {};
  auto start = velmor_scheduler::start_scheduler(t, std::move(address), std::move(o), std::move(startup));
  // Set only after the start has completed, so the waiting thread can dial the address as soon as
  // get() returns.
  done->set_value((co_await std::move(start)).value());
}

}  // namespace velmor_bench::service_map
