// The dashboard snapshot built directly on a state, with an injected process sample and
// counters: its JSON, what it drains and the bookmarks that make each increment appear once.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "../core/scheduler_state/sched_builder.hpp"
#include "core/spans.hpp"
#include "scheduler/dashboard/snapshot.hpp"

namespace velmor_scheduler::dashboard {
namespace {

namespace spans = velmor_core::spans;
using velmor_core::StartstopAction;
using velmor_core::scheduler::SchedulerState;
using velmor_core::scheduler::TaskStreamEvent;
using velmor_core::scheduler::testing::Builder;

SnapshotInputs inputs(uint64_t ts, uint64_t base = 0) {
  SnapshotInputs in;
  in.sample = {ts, 12.5, 2048, 8192};
  for (size_t i = 0; i < kTimingFields; ++i) in.counters[i] = base + i;
  in.tasks_completed = 7;
  return in;
}

// Bookmarks at the recorder's current end, so spans other tests recorded stay out.
void skip_recorded_spans(SchedulerState& s) {
  uint64_t now = spans::query_spans_recorded_after({}, std::numeric_limits<uint64_t>::max()).position;
  dashboard_record(s).scheduler_span_position = now;
  dashboard_record(s).client_span_position = now;
}

TaskStreamEvent event(std::string key, uint64_t start, uint64_t stop) {
  TaskStreamEvent e;
  e.key = velmor_core::SharedString(key);
  e.worker = velmor_core::SharedString("tcp://w:1");
  e.thread_id = 3;
  e.startstops.push_back({StartstopAction::Compute, start, stop});
  return e;
}

TEST(DashboardSnapshot, FreshStateGoldenJson) {
  Builder b;
  skip_recorded_spans(*b.s);
  std::optional<CloudInfo> cloud;
  auto u = build_snapshot(*b.s, inputs(1000), cloud);
  EXPECT_EQ(u->json(),
            R"({"status":{"workers":0,"clients":0,"tasks":0,"tasks_processing":0,"tasks_memory":0,"tasks_waiting":0,)"
            R"("memory_total":8192,"cloud":null,"region":null,"error_log_count":0,"tasks_erred_since_start":0},"workers":[],"task_stream":[],)"
            R"("worker_activity":[],"scheduler_stream":[],"client_stream":[],"scheduler_timeseries":[{"timestamp_ns":1000,)"
            R"("cpu_percent":12.5,"memory_bytes":2048,"busy_ns":0,"sender_busy_ns":1,"graph_ns":2,"finished_ns":3,)"
            R"("metrics_ns":4,"place_ns":5,"heartbeat_ns":6,"client_telemetry_ns":7,"release_ns":8,"query_ns":9,)"
            R"("observability_ns":10,"other_ns":11,"queue_outbound_ns":12,"dashboard_update_ns":13,"tasks_completed":7,)"
            R"("ready_tasks":0}],"client_timeseries":[],"latest_client_metric":null,"active_client_phases":[],)"
            R"("prefixes":[],"graph_generation":0,"clear_generation":0})");
  // Written once: later callers share the same text.
  EXPECT_EQ(&u->json(), &u->json());
}

TEST(DashboardSnapshot, WorkerRowsStatusPrefixesAndCloud) {
  Builder b;
  skip_recorded_spans(*b.s);
  auto& w = b.worker("tcp://10.0.0.1:1", 4);
  w.metrics.bytes_received = 5;
  w.metrics.spill_write_ns = 3;
  w.metrics.spill_fsync_ns = 4;
  w.instance_type = "m5.large";
  b.task("f-1");
  b.s->set_task_state("f-1", velmor_core::SchedulerTaskState::Waiting);
  std::optional<CloudInfo> cloud = CloudInfo{"gcp", "europe-west1", std::nullopt};
  auto u = build_snapshot(*b.s, inputs(1000), cloud);
  EXPECT_FALSE(cloud.has_value());  // moved into the state
  EXPECT_EQ(u->status.cloud, "gcp");
  EXPECT_EQ(u->status.region, "europe-west1");
  EXPECT_EQ(u->status.tasks_waiting, 1u);
  ASSERT_EQ(u->workers.size(), 1u);
  EXPECT_EQ(u->workers[0].cumulative_spill_write_ns, 7u);
  const std::string& j = u->json();
  EXPECT_NE(j.find(R"("address":"tcp://10.0.0.1:1","instance_type":"m5.large","nthreads":4,"cpu_percent":0.0)"),
            std::string::npos);
  EXPECT_NE(j.find(R"("bytes_sent":0,"bytes_received":5,)"), std::string::npos);
  EXPECT_NE(j.find(R"("prefixes":[{"name":"f","state_counts":[0,1,0,0,0,0,0,0],"duration_average":-1.0,)"
                   R"("memory_bytes":0,"cumulative_duration":0.0,"cumulative_bytes":0,"time_remaining":-1.0,"finished":0}])"),
            std::string::npos);
  // The cloud stays in the state for later snapshots.
  std::optional<CloudInfo> none;
  EXPECT_EQ(build_snapshot(*b.s, inputs(2000), none)->status.cloud, "gcp");
}

TEST(DashboardSnapshot, ErrorLogCountAddsSchedulerAndWorkerErrors) {
  Builder b;
  skip_recorded_spans(*b.s);
  using velmor_core::logs::LogLevel;
  // The scheduler's own ERROR lines (a WARN does not count) and the workers' reported total.
  for (LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Error}) {
    velmor_core::logs::LogEntry e;
    e.level = level;
    e.message = "m";
    b.s->log_buffer.push(e);
  }
  b.s->error_log_count = 4;
  std::optional<CloudInfo> cloud;
  EXPECT_EQ(build_snapshot(*b.s, inputs(1000), cloud)->status.error_log_count, 6u);
  b.s->error_log_count = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(build_snapshot(*b.s, inputs(2000), cloud)->status.error_log_count, std::numeric_limits<uint64_t>::max());
}

TEST(DashboardSnapshot, TaskStreamKeepsNewestThousandAndDrains) {
  Builder b;
  skip_recorded_spans(*b.s);
  for (int i = 0; i < 1500; ++i) b.s->task_stream.record(event("t-" + std::to_string(i), 10, 20));
  std::optional<CloudInfo> cloud;
  auto u = build_snapshot(*b.s, inputs(1000), cloud);
  ASSERT_EQ(u->task_stream.size(), 1000u);
  EXPECT_EQ(u->task_stream.front().key, "t-500");
  EXPECT_EQ(u->task_stream.back().key, "t-1499");
  EXPECT_TRUE(b.s->task_stream.events().empty());
  EXPECT_TRUE(b.s->task_stream.activity().empty());
  EXPECT_TRUE(build_snapshot(*b.s, inputs(2000), cloud)->task_stream.empty());
}

TEST(DashboardSnapshot, ActivityTiesByPrefixAndSmallestFigureKept) {
  Builder b;
  skip_recorded_spans(*b.s);
  // Half a bin each for "b" and "a" (0.5 cores); one nanosecond for "c" (2e-9 cores, above the
  // 1e-9 cut, the smallest figure one phase can add); a zero-length phase adds nothing.
  b.s->task_stream.record(event("b-1", 0, 250'000'000));
  b.s->task_stream.record(event("a-1", 250'000'000, 500'000'000));
  b.s->task_stream.record(event("c-1", 7, 8));
  b.s->task_stream.record(event("d-1", 9, 9));
  std::optional<CloudInfo> cloud;
  auto u = build_snapshot(*b.s, inputs(1000), cloud);
  ASSERT_EQ(u->worker_activity.size(), 1u);
  const auto& bin = u->worker_activity[0];
  ASSERT_EQ(bin.prefixes.size(), 3u);
  EXPECT_EQ(bin.prefixes[0].prefix, "a");
  EXPECT_EQ(bin.prefixes[1].prefix, "b");
  EXPECT_EQ(bin.prefixes[2].prefix, "c");
  EXPECT_DOUBLE_EQ(bin.compute_cores, 1.0 + 2e-9);
  EXPECT_EQ(bin.end_ns, 500'000'000u);
}

TEST(DashboardSnapshot, CounterDeltasFlooredAndSenderInFlight) {
  Builder b;
  skip_recorded_spans(*b.s);
  std::optional<CloudInfo> cloud;
  auto first = build_snapshot(*b.s, inputs(1000, 100), cloud);
  EXPECT_EQ(first->scheduler_timeseries.at(0).ns[0], 100u);  // the full value at first
  auto in = inputs(2000, 150);
  in.counters[static_cast<size_t>(TimingField::Graph)] = 5;  // lower than before: 0
  in.sender_busy_since_ns = 1500;                            // 500 ns of an open flush
  auto second = build_snapshot(*b.s, in, cloud);
  ASSERT_EQ(second->scheduler_timeseries.size(), 1u);
  const auto& p = second->scheduler_timeseries[0];
  EXPECT_EQ(p.ns[static_cast<size_t>(TimingField::Busy)], 50u);
  EXPECT_EQ(p.ns[static_cast<size_t>(TimingField::Graph)], 0u);
  EXPECT_EQ(p.ns[static_cast<size_t>(TimingField::SenderBusy)], 550u);
  // The flush ends: its 700 ns land in the total, of which 500 were shown already.
  auto third_in = inputs(2200, 150);
  third_in.counters[static_cast<size_t>(TimingField::SenderBusy)] = 151 + 700;
  auto third = build_snapshot(*b.s, third_in, cloud);
  EXPECT_EQ(third->scheduler_timeseries.at(0).ns[static_cast<size_t>(TimingField::SenderBusy)], 200u);
}

TEST(DashboardSnapshot, SchedulerSpansMetricsDroppedAndLateSpanStillSent) {
  spans::enable_tracing(100'000);
  Builder b;
  skip_recorded_spans(*b.s);
  std::optional<CloudInfo> cloud;
  // A long span draws its id now and is recorded after a newer one.
  std::optional<spans::SpanGuard> long_span(std::in_place, "scheduler.long", 0, 0);
  spans::record_closed_span("scheduler.metrics", 1, 2, std::nullopt, {}, {});
  spans::record_closed_span("scheduler.transition", 3, 4, 9, {}, {{"k", "v"}});
  spans::record_closed_span("client.submit", 5, 6, std::nullopt, {"x-1"}, {});
  auto u = build_snapshot(*b.s, inputs(1000), cloud);
  ASSERT_EQ(u->scheduler_stream.size(), 1u);
  EXPECT_EQ(u->scheduler_stream[0].name, "transition");
  ASSERT_EQ(u->client_stream.size(), 1u);
  EXPECT_EQ(u->client_stream[0].name, "submit");
  const std::string& j = u->json();
  EXPECT_NE(j.find(R"({"name":"transition","start_ns":3,"stop_ns":4,"count":9,"metadata":[["k","v"]]})"),
            std::string::npos);
  EXPECT_NE(j.find(R"({"name":"submit","start_ns":5,"stop_ns":6,"trace_id":0,"keys":["x-1"]})"), std::string::npos);
  long_span.reset();  // recorded now, with an id older than the ones already sent
  auto next = build_snapshot(*b.s, inputs(2000), cloud);
  ASSERT_EQ(next->scheduler_stream.size(), 1u);
  EXPECT_EQ(next->scheduler_stream[0].name, "long");
  EXPECT_TRUE(build_snapshot(*b.s, inputs(3000), cloud)->scheduler_stream.empty());
}

TEST(DashboardSnapshot, TimeseriesCarriesEachPointOnce) {
  Builder b;
  skip_recorded_spans(*b.s);
  std::optional<CloudInfo> cloud;
  build_snapshot(*b.s, inputs(1000), cloud);
  auto u = build_snapshot(*b.s, inputs(2000), cloud);
  ASSERT_EQ(u->scheduler_timeseries.size(), 1u);
  EXPECT_EQ(u->scheduler_timeseries[0].timestamp_ns, 2000u);
  EXPECT_EQ(b.s->dashboard->scheduler_timeseries.size(), 2u);
}

// While nobody listens the record keeps the scheduler's points and, at most twice a second, the
// workers' figures: a tab opened later draws them from the history, and the next snapshot
// carries only its own point, counted from the last one kept.
TEST(DashboardSnapshot, HistoryKeptWhileNobodyListens) {
  Builder b;
  skip_recorded_spans(*b.s);
  b.worker("tcp://w:1");
  auto& m = b.s->worker("tcp://w:1")->metrics;
  m.cpu_percent = 50.0;
  m.memory_bytes = 300;
  m.managed_memory_bytes = 200;
  m.bytes_received = 7;
  m.paused = true;
  record_history(*b.s, inputs(1'000'000'000, 10));
  record_history(*b.s, inputs(1'200'000'000, 20));  // too soon for another worker sample
  record_history(*b.s, inputs(2'000'000'000, 30));
  std::optional<CloudInfo> cloud;
  auto u = build_snapshot(*b.s, inputs(3'000'000'000, 40), cloud);
  ASSERT_EQ(u->scheduler_timeseries.size(), 1u);
  EXPECT_EQ(u->scheduler_timeseries[0].timestamp_ns, 3'000'000'000u);
  EXPECT_EQ(u->scheduler_timeseries[0].ns[0], 10u);

  const std::string h = history_json(*b.s);
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = h.find(what); at != std::string::npos; at = h.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("busy_ns")"), 4u) << h;
  EXPECT_EQ(count(R"("address":"tcp://w:1")"), 3u) << h;
  EXPECT_EQ(h.rfind(R"({"scheduler_timeseries":[{"timestamp_ns":1000000000,"cpu_percent":12.5,)", 0), 0u) << h;
  EXPECT_NE(h.find(R"("worker_samples":[{"timestamp_ns":1000000000,"workers":[{"address":"tcp://w:1",)"
                   R"("cpu_percent":50.0,"memory_used":300,"managed_bytes":200,"spilled_bytes":0,"paused":true,)"
                   R"("bytes_received":7}]},{"timestamp_ns":2000000000,)"),
            std::string::npos)
      << h;

  // Bounded: the oldest samples go first.
  for (uint64_t i = 0; i < DashboardRecord::kWorkerHistoryCapacity + 5; ++i) {
    record_history(*b.s, inputs(4'000'000'000 + i * 1'000'000'000));
  }
  EXPECT_EQ(b.s->dashboard->worker_history.size(), DashboardRecord::kWorkerHistoryCapacity);
  EXPECT_EQ(b.s->dashboard->worker_history_rows, DashboardRecord::kWorkerHistoryCapacity);
  EXPECT_EQ(b.s->dashboard->worker_history.back().timestamp_ns,
            4'000'000'000 + (DashboardRecord::kWorkerHistoryCapacity + 4) * 1'000'000'000);
}

// A big cluster's full record answers with its newest points and samples, within the bound and
// with the same keys; nothing is cut inside a sample.
TEST(DashboardSnapshot, HistoryAnswerIsBoundedToTheNewest) {
  Builder b;
  skip_recorded_spans(*b.s);
  for (int i = 0; i < 150; ++i) b.worker(("tcp://worker-with-a-long-host-name-" + std::to_string(i) + ":40000").c_str());
  const uint64_t n = DashboardRecord::kWorkerHistoryCapacity;
  for (uint64_t i = 0; i < n; ++i) record_history(*b.s, inputs(1'000'000'000 + i * 1'000'000'000, i));
  ASSERT_EQ(b.s->dashboard->scheduler_timeseries.size(), n);
  const std::string h = history_json(*b.s);
  EXPECT_LE(h.size(), kHistoryAnswerBytes);
  EXPECT_GT(h.size(), kHistoryAnswerBytes / 2);  // the bound is used, not wasted
  const std::string newest = std::to_string(1'000'000'000 + (n - 1) * 1'000'000'000);
  EXPECT_EQ(h.rfind(R"({"scheduler_timeseries":[{"timestamp_ns":)", 0), 0u);
  EXPECT_NE(h.find(R"(],"worker_samples":[{"timestamp_ns":)"), std::string::npos);
  EXPECT_NE(h.find(R"({"timestamp_ns":)" + newest + R"(,"workers":[{"address":"tcp://worker-with-a-long-host-name-0:40000")"),
            std::string::npos);
  EXPECT_EQ(h.find(R"({"timestamp_ns":1000000000,"workers")"), std::string::npos);  // the oldest went
  EXPECT_TRUE(h.ends_with(R"(-149:40000","cpu_percent":0.0,"memory_used":0,"managed_bytes":0,"spilled_bytes":0,"paused":false,"bytes_received":0}]}]})"))
      << "[" << h.substr(h.size() - 120) << "]";
}

// Client samples carry the client's clock: a client far behind the scheduler's clock still has
// every new sample shown once, and its bookmark goes with its queue.
template <typename S>
void client_samples_case(S& s) {
  if constexpr (requires { s.client_metrics; }) {
    skip_recorded_spans(s);
    std::optional<CloudInfo> cloud;
    velmor_core::SharedString slow("client-slow"), fast("client-fast");
    s.client_metrics[slow].push_back({10, 1.0, 1});  // its clock is far behind the scheduler's
    s.client_metrics[fast].push_back({5000, 2.0, 2});
    auto first = build_snapshot(s, inputs(1'000'000), cloud);
    ASSERT_EQ(first->client_timeseries.size(), 2u);
    EXPECT_EQ(first->client_timeseries[0].timestamp_ns, 10u);
    EXPECT_EQ(first->latest_client_metric->timestamp_ns, 5000u);
    s.client_metrics[slow].push_back({20, 1.5, 1});  // arrives late, still behind the scheduler
    auto second = build_snapshot(s, inputs(2'000'000), cloud);
    ASSERT_EQ(second->client_timeseries.size(), 1u);
    EXPECT_EQ(second->client_timeseries[0].timestamp_ns, 20u);
    s.client_metrics.erase(slow);
    build_snapshot(s, inputs(3'000'000), cloud);
    EXPECT_EQ(s.dashboard->client_sample_marks.count(slow), 0u);
  } else {
    GTEST_SKIP() << "the state keeps no client samples";
  }
}

TEST(DashboardSnapshot, ClientSamplesBookmarkedPerClient) {
  Builder b;
  client_samples_case(*b.s);
}

}  // namespace
}  // namespace velmor_scheduler::dashboard
