// The dashboard's tasks started through the scheduler's start-up hook: snapshots of the live
// service reach a receiver of the update channel.
#include <gtest/gtest.h>

#include "comm/inproc.hpp"
#include "scheduler/dashboard/snapshot.hpp"
#include "scheduler/startup.hpp"
#include "scheduler_fixture.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;

// The receiver subscribes before the scheduler starts, so the start-up snapshot has a listener.
// The test then registers a worker over a real connection and waits until a later snapshot shows
// it.
rt::Task<void> snapshots_of_the_service() {
  auto transport = std::make_shared<velmor_comm::ChannelTransport>();
  const std::string address = transport->new_address();
  auto updates = dashboard::make_update_channel();
  auto rx = updates->subscribe();
  StartupOptions startup;
  // An hour is far longer than the test runs, so no periodic tick falls due meanwhile.
  startup.tick_period = std::chrono::hours(1);
  startup.start_report_threads = [] {};
  DashboardStartup dash;
  dash.dashboard_updates = [&](Scheduler& s) { s.start_dashboard_updates(address, updates); };
  startup.dashboard = std::move(dash);
  auto started = co_await start_scheduler(transport, address, SchedulerOptions{}, std::move(startup));
  CO_ASSERT(started.ok());
  SchedulerStart s = std::move(started).value();

  auto first = co_await rx.recv();
  auto* u = std::get_if<dashboard::UpdatePtr>(&first);
  CO_ASSERT(u != nullptr);
  EXPECT_EQ((*u)->status.workers, 0u);
  EXPECT_EQ((*u)->scheduler_timeseries.size(), 1u);

  auto conn = co_await transport->connect(address);
  CO_ASSERT(conn.ok());
  auto sent = co_await (*conn)->send(register_worker("w1", 2));
  EXPECT_TRUE(sent.ok());
  bool seen = false;
  // Snapshots taken before the registration may still be queued, so up to 20 messages are read
  // until one shows the worker. Other message kinds are skipped.
  for (int i = 0; i < 20 && !seen; ++i) {
    auto next = co_await rx.recv();
    if (auto* v = std::get_if<dashboard::UpdatePtr>(&next)) seen = (*v)->status.workers == 1;
  }
  EXPECT_TRUE(seen);
  // Stops the scheduler's spawned tasks before this coroutine returns.
  s.scheduler->tasks->tasks.abort_all();
}

TEST(DashboardStartup, SnapshotsOfTheRunningService) { run(snapshots_of_the_service()); }

}  // namespace
}  // namespace velmor_scheduler
