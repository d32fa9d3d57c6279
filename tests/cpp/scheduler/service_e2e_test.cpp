// End to end: the scheduler service started on a loop thread of its own behind an in-process
// listener; two scripted workers and a client on another loop run a 10^4-task graph until the
// client has heard of every key, with the state validated after every batch of transitions.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime/loop.hpp"
#include "comm/inproc.hpp"
#include "core/messages.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "scheduler/startup.hpp"
#include "scheduler/summary.hpp"
#include "scheduler_fixture.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;
namespace ts = velmor_core::to_scheduler;
namespace tw = velmor_core::to_worker;
namespace tc = velmor_core::to_client;

// Runs two loops at once: the scheduler's on a LoopThread, the peers' on the test thread.
// start_on_loop passes the SchedulerStart back through a promise, and the test waits for it before
// any peer dials. peers then leaves two fake workers running in the background and awaits the fake
// client, whose tally ends the run. The counters behind the handles are read while the scheduler
// still runs, but its state is borrowed only after its thread has been stopped.
constexpr int kTasks = 10'000;

// Runs the scheduler's start-up on its own loop and hands the report over.
rt::Task<void> start_on_loop(std::shared_ptr<velmor_comm::ChannelTransport> transport, std::string address,
                             std::shared_ptr<std::promise<SchedulerStart>> done) {
  StartupOptions startup;
  startup.start_report_threads = [] {};
  auto start = start_scheduler(transport, std::move(address), SchedulerOptions{}, std::move(startup));
  auto started = co_await std::move(start);
  done->set_value(std::move(started).value());
}

// A worker that runs every assigned task at once and reports a received batch's tasks in one
// write: all but the last folded into one TasksFinished, the last as a TaskFinished of its own
// (the intake folds the two together).
rt::Task<void> fake_worker(std::shared_ptr<velmor_comm::ChannelTransport> transport, std::string address,
                           std::string name) {
  auto dial = transport->connect(address);
  auto conn_r = co_await std::move(dial);
  if (!conn_r.ok()) co_return;
  std::shared_ptr<velmor_comm::Comm> conn = std::move(conn_r).value();
  ts::RegisterWorker reg;
  reg.address = TaskKey(name);
  reg.nthreads = 512;
  // Shifting a 32-bit int by 32 would be undefined, so the constant is 64 bits wide; the result is
  // 4 GiB.
  reg.memory_bytes = 1ull << 32;
  auto hello = conn->send(sched(std::move(reg)));
  (void)co_await std::move(hello);
  for (;;) {
    auto recv = conn->recv_batch(100);
    auto got = co_await std::move(recv);
    if (!got.ok()) co_return;
    ts::TasksFinished folded;
    folded.worker = TaskKey(name);
    // Collects instead of sending, so single and batched assignments from one received batch end
    // up in the same write. It holds folded by reference and must not be used once folded has been
    // moved from.
    auto report = [&](const TaskKey& key) {
      folded.tasks.push_back(velmor_core::TaskFinishedSpec{key, 8, {}, 0, {}, {}});
    };
    for (auto& m : got.value()) {
      auto* to = std::get_if<Message::ToWorker>(&m);
      if (!to) continue;
      if (auto* c = std::get_if<tw::ComputeTask>(&to->msg)) report(c->key);
      if (auto* cs = std::get_if<tw::ComputeTasks>(&to->msg)) {
        for (auto& spec : cs->tasks) report(spec.key);
      }
      // Returns at once: tasks collected earlier from the same batch are not reported.
      if (std::holds_alternative<tw::Close>(to->msg)) co_return;
    }
    // A batch may hold no assignment at all; back() and pop_back() below are undefined on an empty
    // vector.
    if (folded.tasks.empty()) continue;
    std::vector<Message> reports;
    // With 5 assigned tasks, 4 stay in folded and the fifth goes out alone. With 1, pop_back
    // leaves folded empty and only the single report is sent.
    auto last = std::move(folded.tasks.back());
    folded.tasks.pop_back();
    if (!folded.tasks.empty()) reports.push_back(sched(std::move(folded)));
    reports.push_back(sched(finished(name, last.key.view())));
    auto write = conn->send_batch(std::move(reports));
    if (!(co_await std::move(write)).ok()) co_return;
  }
}

// Keys are counted per announcement, whichever of the two message forms carries them. Everything
// else lands in other_messages, including a message not addressed to a client.
struct ClientResult {
  size_t keys_in_memory = 0;
  size_t other_messages = 0;
};

// Submits the whole graph in one update, then counts. A failed dial returns zeros, which the
// test's key count then reports. The total is compared with kTasks only between batches, so
// surplus announcements in the last batch push it above kTasks and fail the equality check.
rt::Task<ClientResult> fake_client(std::shared_ptr<velmor_comm::ChannelTransport> transport, std::string address) {
  ClientResult r;
  auto dial = transport->connect(address);
  auto conn_r = co_await std::move(dial);
  if (!conn_r.ok()) co_return r;
  std::shared_ptr<velmor_comm::Comm> conn = std::move(conn_r).value();
  auto hello = conn->send(register_client("c1"));
  (void)co_await std::move(hello);
  std::vector<velmor_core::TaskSpec> tasks;
  std::vector<TaskKey> wanted;
  tasks.reserve(kTasks);
  // Every key is also wanted, so each task's completion has to be announced. The key is copied
  // into wanted before the task is moved away.
  for (int i = 0; i < kTasks; ++i) {
    velmor_core::TaskSpec t;
    t.key = TaskKey("inc-" + std::to_string(i));
    t.run_spec = velmor_core::RunSpec::blob(velmor_core::Bytes{1});
    t.priority = velmor_core::Priority{i, 0};
    wanted.push_back(t.key);
    tasks.push_back(std::move(t));
  }
  auto submit = conn->send(update_graph("c1", std::move(tasks), std::move(wanted)));
  (void)co_await std::move(submit);
  while (r.keys_in_memory < static_cast<size_t>(kTasks)) {
    auto recv = conn->recv_batch(100);
    auto got = co_await std::move(recv);
    // A lost connection ends the count early, and the short total fails the test instead of
    // looping on a dead connection.
    if (!got.ok()) break;
    for (auto& m : got.value()) {
      auto* to = std::get_if<Message::ToClient>(&m);
      if (to && std::holds_alternative<tc::KeysInMemory>(to->msg)) {
        r.keys_in_memory += std::get<tc::KeysInMemory>(to->msg).keys.size();
      } else if (to && std::holds_alternative<tc::KeyInMemory>(to->msg)) {
        r.keys_in_memory += 1;
      } else {
        r.other_messages += 1;
      }
    }
  }
  co_return r;
}

// Nothing awaits the workers: they progress only while block_on drives this loop for the client.
// They take the transport and address by value, so their frames do not depend on this coroutine's
// locals.
rt::Task<ClientResult> peers(std::shared_ptr<velmor_comm::ChannelTransport> transport, std::string address) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn_detached(ex, fake_worker(transport, address, "w1"));
  rt::spawn_detached(ex, fake_worker(transport, address, "w2"));
  auto client = fake_client(transport, address);
  co_return co_await std::move(client);
}

TEST(ServiceEndToEnd, TenThousandTasksReachMemory) {
  std::mutex lines_mu;
  std::vector<std::string> lines;
  // The writer refers to two locals, so it is replaced before they go out of scope. The lock is
  // needed because the scheduler runs on another thread.
  summary::set_stderr_writer([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(l);
  });
  velmor_core::scheduler::set_validation_enabled(true);

  auto transport = std::make_shared<velmor_comm::ChannelTransport>();
  const std::string address = transport->new_address();
  auto thread = rt::LoopThread::start("sched-e2e");
  ASSERT_TRUE(thread.ok());
  auto done = std::make_shared<std::promise<SchedulerStart>>();
  auto started_f = done->get_future();
  rt::spawn_detached((*thread)->executor(), start_on_loop(transport, address, done));
  SchedulerStart start = started_f.get();

  auto loop = rt::make_loop();
  ClientResult r = rt::block_on(*loop, peers(transport, address));
  velmor_core::scheduler::set_validation_enabled(false);
  EXPECT_EQ(r.keys_in_memory, static_cast<size_t>(kTasks));
  EXPECT_EQ(r.other_messages, 0u);
  // Both workers still count: their coroutines are suspended on a loop that is no longer being
  // run, not finished, so their connections are still held.
  EXPECT_EQ(start.handles.n_workers->load(), 2u);
  EXPECT_EQ(start.handles.n_tasks->load(), static_cast<uint64_t>(kTasks));
  EXPECT_GE(start.handles.total_tasks_seen->load(), static_cast<uint64_t>(kTasks));

  (*thread)->stop();
  {
    // The inner scope ends the borrow before the scheduler is released below.
    auto s = start.scheduler->state->borrow();
    EXPECT_TRUE(velmor_core::scheduler::try_validate_state(*s).ok());
  }
  summary::set_stderr_writer({});
  size_t reports = 0;
  // rfind with position 0 matches only at the start of the line, so the same text further along
  // would not count. One completion report is expected for the whole graph, not one per batch.
  for (const auto& l : lines) reports += l.rfind("=== Velmor Complete", 0) == 0 ? 1 : 0;
  EXPECT_EQ(reports, 1u);
  start.scheduler.reset();
  loop.reset();
}

}  // namespace
}  // namespace velmor_scheduler
