// Start-up of the scheduler service: its order and handles, the dashboard hooks and the log
// drain, the worker-count signal, thread pinning and the reset of the service's figures.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/logs.hpp"
#include "core/metric_counters.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/startup.hpp"
#include "scheduler/summary.hpp"
#include "scheduler_fixture.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;
namespace logs = velmor_core::logs;

// Starts the scheduler with hooks that append to a shared StartupRecord, then compares the
// recorded order and the returned handles with what the state holds. Log entries captured
// beforehand go in through the dashboard options and must come out in the state's buffer. The
// remaining tests cover a refused bind, the worker-count signal, core pinning and the metrics
// reset. Where a test uses a second thread, it joins that thread before reading the results, and
// the tick counters are compared with earlier readings because they are shared between tests.
struct StartupRecord {
  std::vector<std::string> steps;
  // Read inside the hook, so it shows that the label was already set when the report threads were
  // due to start.
  std::string label_at_report_threads;
};

// The layer is installed for this thread only as long as the guard lives, so what start-up logs
// later does not add to the n entries the test counts.
void capture_lines(const std::shared_ptr<logs::LogCaptureLayer>& layer, int n) {
  auto guard = velmor_base::log::install_thread_pipeline({layer});
  for (int i = 0; i < n; ++i) VELMOR_INFO("lifecycle", "captured");
}

rt::Task<void> startup_order() {
  auto rec = std::make_shared<StartupRecord>();
  auto transport = std::make_shared<velmor_comm::ChannelTransport>();
  const std::string address = transport->new_address();
  auto [layer, receiver] = logs::LogCaptureLayer::create(logs::LogSource::scheduler());

  StartupOptions startup;
  // With an hour between ticks only the first one falls within the test, which is what makes the
  // exact tick count below hold.
  startup.tick_period = std::chrono::hours(1);
  // The hooks share ownership of the record, so it stays valid for as long as start-up keeps any
  // of them.
  startup.start_report_threads = [rec] {
    rec->steps.push_back("report threads");
    rec->label_at_report_threads = summary::summary_label();
  };
  DashboardStartup dash;
  dash.start_server = [rec](const SchedulerStart& s) {
    rec->steps.push_back("server");
    EXPECT_TRUE(s.handles.worker_count_signal != nullptr);
  };
  dash.cloud_probe = [rec](Scheduler&) { rec->steps.push_back("cloud probe"); };
  dash.dashboard_updates = [rec](Scheduler&) { rec->steps.push_back("dashboard updates"); };
  dash.observability_handler = [rec](Scheduler&) { rec->steps.push_back("observability"); };
  dash.log_capture = std::move(receiver);
  startup.dashboard = std::move(dash);

  capture_lines(layer, 40);
  // Read before start-up: the counter is global, and earlier tests may already have advanced it.
  const uint64_t ticks_before = tick_counters().tick_tasks_started.load();
  auto start_task = start_scheduler(transport, address, SchedulerOptions{}, std::move(startup));
  auto started = co_await std::move(start_task);
  CO_ASSERT(started.ok());
  SchedulerStart s = std::move(started).value();
  EXPECT_EQ(s.address, address);
  EXPECT_EQ(rec->label_at_report_threads, address);
  // The hooks are separate fields, so this order comes from start_scheduler and not from the order
  // in which they were assigned above.
  EXPECT_EQ(rec->steps, strs({"report threads", "server", "cloud probe", "dashboard updates", "observability"}));
  EXPECT_TRUE(s.scheduler->peer_senders->table().borrow()->send_failures.has_value());
  {
    auto st = s.scheduler->state->borrow();
    // These compare pointers, not counts: a handle must be the very object the state updates, or
    // its reader would see figures that never change.
    EXPECT_EQ(s.handles.n_tasks, st->n_tasks);
    EXPECT_EQ(s.handles.n_workers, st->n_workers);
    EXPECT_EQ(s.handles.total_tasks_seen, st->total_tasks_seen);
    EXPECT_EQ(s.handles.last_active, st->last_active);
  }
  // Before anything ran, the host's last_active holds no instant.
  {
    std::lock_guard<std::mutex> lock(s.handles.last_active->mu);
    EXPECT_FALSE(s.handles.last_active->at.has_value());
  }

  // Entries captured before start-up reach the buffer on the drain's first tick; the tick runs.
  co_await settle();
  EXPECT_EQ(tick_counters().tick_tasks_started.load(), ticks_before + 1);
  {
    auto st = s.scheduler->state->borrow();
    // Both figures at 40 mean that each entry was pushed once and is still held.
    EXPECT_EQ(st->log_buffer.total_pushed(), 40u);
    EXPECT_EQ(st->log_buffer.len(), 40u);
  }

  // The listener is live: a peer can connect and register.
  auto dial = transport->connect(address);
  auto conn = co_await std::move(dial);
  CO_ASSERT(conn.ok());
  auto send = (*conn)->send(register_worker("w1"));
  auto sent = co_await std::move(send);
  EXPECT_TRUE(sent.ok());
  co_await settle(50);
  EXPECT_EQ(s.handles.n_workers->load(), 1u);
  // Start-up leaves tasks running on the loop; they are aborted here so that none stays behind
  // waiting, for instance for the next hourly tick.
  s.scheduler->tasks->tasks.abort_all();
}

TEST(Startup, OrderHandlesHooksAndDrain) { run(startup_order()); }

// Reaches the bind-failure path without needing a real port conflict. The error comes back as a
// value, not an exception.
struct RefusingTransport final : velmor_comm::Transport {
  rt::Task<CommResult<std::unique_ptr<velmor_comm::Listener>>> listen(std::string) override {
    co_return velmor_base::Err(CommError::io("address in use"));
  }
  rt::Task<CommResult<std::unique_ptr<velmor_comm::Comm>>> connect(std::string) override {
    co_return velmor_base::Err(CommError::io("no"));
  }
};

rt::Task<void> bind_failure() {
  bool threads_started = false;
  StartupOptions startup;
  // Stays false only if listening is attempted before the hook runs, so the check below pins that
  // order.
  startup.start_report_threads = [&threads_started] { threads_started = true; };
  auto start_task = start_scheduler(std::make_shared<RefusingTransport>(), "x", SchedulerOptions{}, std::move(startup));
  auto started = co_await std::move(start_task);
  CO_ASSERT(!started.ok());
  EXPECT_EQ(started.error().debug().find("address in use") != std::string::npos, true);
  EXPECT_FALSE(threads_started);
}

TEST(Startup, ABindFailureStartsNothing) { run(bind_failure()); }

// Registering and then removing a worker wakes a waiter twice: with 1, then with 0.
TEST(Startup, WorkerCountSignalWakesWaitersOnEachChange) {
  auto loop = rt::make_loop();
  auto h = rt::block_on(*loop, Harness::create());
  // Taken out of the state on this thread, so the waiter needs only the signal's own mutex and
  // never borrows the state.
  auto signal = h.state->borrow()->worker_count_signal;
  std::vector<uint64_t> seen;
  // Holds back the removal until the waiter has seen 1. Without it the count could go from 0 to 1
  // and back before the waiter looked, and its first wait would never end.
  std::atomic<bool> saw_one{false};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(signal->mu);
    signal->cv.wait(lock, [&] { return signal->count == 1; });
    seen.push_back(signal->count);
    saw_one = true;
    signal->cv.wait(lock, [&] { return signal->count == 0; });
    seen.push_back(signal->count);
  });
  h.connect("w1");
  h.batch("w1", register_worker("w1"));
  while (!saw_one) std::this_thread::yield();
  h.batch("w1", sched(velmor_core::to_scheduler::PeerDisconnected{"w1", "eof"}));
  waiter.join();
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 0}));
}

TEST(Pinning, ChoosesTheCore) {
  struct Case {
    std::optional<std::string> value;
    uint64_t cores;
    std::optional<uint64_t> core;
  };
  // Surrounding spaces and a leading plus are accepted. Text that is no usable number, or a core
  // beyond the range, falls back to the last core: "99" with 8 cores gives 7, and "2" with 1 core
  // gives 0. Unset, blank, "off", "none" and "-1" pin nothing, while "-2" gives 7. The words are
  // case-sensitive, so "OFF" also gives 7.
  const std::vector<Case> cases = {
      {" 2 ", 8, 2},       {"99", 8, 7},     {"abc", 8, 7},       {"+3", 8, 3},   {"0", 8, 0},
      {"7", 8, 7},         {"8", 8, 7},      {"-2", 8, 7},        {"+", 8, 7},    {"1.5", 8, 7},
      {"99999999999999999999", 8, 7},        {"2", 1, 0},         {"off", 8, {}}, {"none", 8, {}},
      {"-1", 8, {}},       {"", 8, {}},      {"  ", 8, {}},       {{}, 8, {}},    {"OFF", 8, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_pin_core(c.value, c.cores), c.core) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(Pinning, PinsTheCallingThreadAndLogs) {
  const uint64_t n = configured_cores();
  if (n < 2) GTEST_SKIP() << "one processor: nothing to choose";
  LogCapture logs;
  velmor_base::settings::set("VELMOR_SCHEDULER_CORE", "1");
  std::string line;
  bool on_core = false;
  // Pinning changes the calling thread's affinity, so it happens on a thread that ends with the
  // test. The log pipeline is per thread as well and has to be installed in here.
  std::thread t([&] {
    auto guard = velmor_base::log::install_thread_pipeline({logs.layer});
    pin_event_loop_thread();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) == 0) {
      // Checks the mask the system reports, not just the log line. The count of 1 rules out a
      // wider mask that merely includes core 1.
      on_core = CPU_ISSET(1, &set) && CPU_COUNT(&set) == 1;
    }
  });
  t.join();
  velmor_base::settings::unset("VELMOR_SCHEDULER_CORE");
  EXPECT_EQ(logs.layer->with_prefix("Pinned scheduler event loop"),
            std::vector<std::string>{"Pinned scheduler event loop to core 1 (of " + std::to_string(n) + " cores)"});
  EXPECT_TRUE(on_core);
}

TEST(Pinning, OffPinsNothingAndLogsNothing) {
  LogCapture logs;
  velmor_base::settings::set("VELMOR_SCHEDULER_CORE", "off");
  pin_event_loop_thread();
  velmor_base::settings::unset("VELMOR_SCHEDULER_CORE");
  EXPECT_TRUE(logs.layer->with_prefix("Pinned").empty());
  // With the failure message absent too, the silence means no attempt was made, not that one
  // failed.
  EXPECT_TRUE(logs.layer->with_prefix("Could not pin").empty());
}

TEST(Metrics, ResetZeroesTheServiceFiguresButNotTheTick) {
  namespace tb = velmor_core::timing_buckets;
  tb::bucket(tb::BucketId::Query).add(5);
  tb::g_aggregates.waiting.store(3);
  velmor_core::metric_counters::scheduler.tasks_completed.store(9);
  tb::g_sender_busy.busy_total_ns.store(4);
  // Makes the tick figure nonzero first, so that a reset which wrongly cleared it would show.
  tick_counters().ticks.fetch_add(1);
  const uint64_t ticks = tick_counters().ticks.load();
  reset_metrics();
  EXPECT_EQ(tb::bucket(tb::BucketId::Query).count.load(), 0u);
  EXPECT_EQ(tb::g_aggregates.waiting.load(), 0u);
  EXPECT_EQ(velmor_core::metric_counters::scheduler.tasks_completed.load(), 0u);
  EXPECT_EQ(tb::g_sender_busy.busy_total_ns.load(), 0u);
  EXPECT_EQ(tick_counters().ticks.load(), ticks);
}

}  // namespace
}  // namespace velmor_scheduler
