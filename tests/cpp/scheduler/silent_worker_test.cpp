// A worker whose heartbeats stop (stopped, hung, cut off without the connection ending) is taken
// out as if its connection had closed: the scheduler closes the connection, its tasks go back to
// be placed again, a heartbeat it sends later is refused like any unknown peer's, and its address
// may register again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/runtime/timeout.hpp"
#include "comm/tcp.hpp"
#include "core/messages.hpp"
#include "scheduler/startup.hpp"
#include "scheduler_fixture.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;
using namespace std::chrono_literals;
namespace ts = velmor_core::to_scheduler;
namespace tw = velmor_core::to_worker;
using S = velmor_core::SchedulerTaskState;

rt::Task<std::shared_ptr<velmor_comm::Comm>> dial(velmor_comm::Transport& transport, std::string address,
                                                  Message first) {
  auto connecting = transport.connect(std::move(address));
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return nullptr;
  std::shared_ptr<velmor_comm::Comm> c = std::move(conn).value();
  auto hello = c->send(std::move(first));
  (void)co_await std::move(hello);
  co_return c;
}

// Receives until a ComputeTask (or ComputeTasks) for `key` arrives; false when the connection ends.
rt::Task<bool> until_compute(velmor_comm::Comm& conn, std::string_view key) {
  for (;;) {
    auto recv = conn.recv_batch(100);
    auto got = co_await std::move(recv);
    if (!got.ok()) co_return false;
    for (auto& m : got.value()) {
      auto* to = std::get_if<Message::ToWorker>(&m);
      if (!to) continue;
      if (auto* c = std::get_if<tw::ComputeTask>(&to->msg); c && c->key.view() == key) co_return true;
      if (auto* cs = std::get_if<tw::ComputeTasks>(&to->msg)) {
        for (const auto& t : cs->tasks) {
          if (t.key.view() == key) co_return true;
        }
      }
    }
  }
}

// Receives until the scheduler ends the connection.
rt::Task<void> drain(velmor_comm::Comm& conn) {
  for (;;) {
    auto recv = conn.recv_batch(100);
    auto got = co_await std::move(recv);
    if (!got.ok()) co_return;
  }
}

// Whether the scheduler ended the connection; a scheduler that never does fails the test
// instead of hanging it.
rt::Task<bool> until_closed(velmor_comm::Comm& conn) {
  auto ended = co_await rt::with_timeout_try_first(std::chrono::seconds(60), drain(conn));
  co_return ended.has_value();
}

rt::Task<void> silent_worker_is_removed() {
  LogCapture logs;
  // Over loopback TCP: an in-process connection ignores close, a stream connection ends with it.
  auto transport = std::make_shared<velmor_comm::TcpTransport>();
  SchedulerOptions options;
  auto settings = quiet_state();
  settings.worker_heartbeat_timeout = 200ms;
  options.state_settings = settings;
  StartupOptions startup;
  startup.start_report_threads = [] {};
  startup.tick_period = 20ms;
  auto starting = start_scheduler(transport, "127.0.0.1:0", std::move(options), std::move(startup));
  auto started = co_await std::move(starting);
  CO_ASSERT(started.ok());
  SchedulerStart start = std::move(started).value();
  const std::string address = start.address;

  auto worker = co_await dial(*transport, address, register_worker("w-silent"));
  auto client = co_await dial(*transport, address, register_client("c1"));
  CO_ASSERT(worker && client);
  std::vector<velmor_core::TaskSpec> one = chain("t", 1);
  auto submit = client->send(update_graph("c1", std::move(one), keys({"t-0"})));
  (void)co_await std::move(submit);
  CO_ASSERT(co_await until_compute(*worker, "t-0"));

  // No heartbeat ever comes: the scheduler ends the connection.
  CO_ASSERT(co_await until_closed(*worker));
  {
    auto s = start.scheduler->state->borrow();
    EXPECT_TRUE(s->workers.empty());
    EXPECT_EQ(start.handles.n_workers->load(), 0u);
    const auto* t = s->task("t-0");
    CO_ASSERT(t);
    EXPECT_NE(t->state, S::Processing);
    EXPECT_EQ(t->worker_deaths, 1u);
  }
  const auto warned = logs.layer->with_prefix("Worker w-silent sent no heartbeat for ");
  CO_ASSERT(warned.size() == 1u);
  EXPECT_NE(warned[0].find("s (limit 0.200s); removing it"), std::string::npos) << warned[0];

  // A heartbeat from it now is an unregistered peer's first message: refused.
  ts::Heartbeat hb;
  hb.worker = TaskKey("w-silent");
  hb.metrics = velmor_core::Box<velmor_core::WorkerMetrics>(velmor_core::WorkerMetrics{});
  auto late = co_await dial(*transport, address, sched(std::move(hb)));
  CO_ASSERT(late);
  CO_ASSERT(co_await until_closed(*late));
  EXPECT_TRUE(start.scheduler->state->borrow()->workers.empty());

  // Its address is free: registering again is accepted and gets the task back.
  auto again = co_await dial(*transport, address, register_worker("w-silent"));
  CO_ASSERT(again);
  EXPECT_TRUE(co_await until_compute(*again, "t-0"));
  again->close();
  client->close();
}

TEST(SilentWorker, IsRemovedAsIfItsConnectionHadClosed) { run(silent_worker_is_removed()); }

}  // namespace
}  // namespace velmor_scheduler
