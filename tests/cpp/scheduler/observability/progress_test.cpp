// "/progress" over fixture states.
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "obs_test_util.hpp"
#include "scheduler/observability/progress.hpp"

using namespace velmor_core::scheduler::testing;
namespace vs = velmor_core::scheduler;
namespace obs = velmor_scheduler::observability;
using S = velmor_core::SchedulerTaskState;

namespace {
// Gives a state's slot in state_counts. The expected rows below fix the order: Released is slot 0,
// Waiting 1, Queued 2, NoWorker 3, Processing 4.
constexpr size_t I(S s) { return static_cast<size_t>(s); }

// A prefix is created from a task key, so "-0" is appended and "x" goes in as "x-0". The result is
// a reference into the state's prefix table, and the tests finish with one before they create the
// next prefix.
vs::PrefixState& prefix(Builder& b, std::string_view name) {
  return b.s->prefixes[b.s->get_or_create_prefix(std::string(name) + "-0")];
}
}  // namespace

TEST(ObservabilityProgress, EmptyState) {
  // The counters are not part of the builder's state, so counts left by tests that ran earlier in
  // the process would show up in the zeros expected below.
  velmor_core::metric_counters::reset_metrics();
  Builder b;
  auto r = obs_test::get(*b.s, "/progress?x=1");
  ASSERT_EQ(r.status, 200u);
  // Position 0 means the body has to begin with this text; the query "x=1" changes nothing.
  EXPECT_EQ(r.body.find(R"({"timestamp_ms":0,"tasks_completed":0,"tasks_submitted":0,"total_threads":0,"workers":[],"totals":{"address":"","cpu_percent":0.0,)"), 0u) << r.body;
  EXPECT_NE(r.body.find(R"("memory_limit":null,"prefixes":{},"prefixes_truncated":false},"queued":{},"prefixes":[],"prefix_stats":{}})"),
            std::string::npos)
      << r.body;
}

TEST(ObservabilityProgress, PrefixRowsStatsAndTotals) {
  Builder b;
  // The totals row adds the workers up, so 50 and 70 give 120, and its address stays empty.
  b.worker("tcp://a:1", 2).metrics.cpu_percent = 50.0;
  b.worker("tcp://b:1", 2).metrics.cpu_percent = 70.0;
  auto& x = prefix(b, "x");
  x.avg_duration = 2.0;
  x.state_counts[I(S::Waiting)] = 3;
  x.state_counts[I(S::Queued)] = 1;
  x.state_counts[I(S::NoWorker)] = 2;
  x.state_counts[I(S::Processing)] = 4;
  auto& gone = prefix(b, "gone");
  // A prefix with only forgotten tasks gets no row at all.
  gone.state_counts[I(S::Forgotten)] = 5;
  auto& rel = prefix(b, "rel");
  rel.state_counts[I(S::Released)] = 1;
  rel.finished = 1;  // released after it finished
  // The zero entry must vanish from the output, while "dep":2 stays.
  prefix(b, "x").dependents[W("dep")] = 2;
  prefix(b, "x").dependents[W("zero")] = 0;
  b.s->prefixes[b.s->get_or_create_prefix("dep-0")].dependents[W("x")] = 1;  // enters through dependents only

  auto r = obs::compute_progress_report(*b.s);
  EXPECT_EQ(r.totals.cpu_percent, 120.0);
  EXPECT_EQ(r.totals.address, "");
  velmor_base::JsonWriter w;
  r.write_json(w);
  const std::string body = w.take();
  EXPECT_NE(body.find(R"("totals":{"address":"","cpu_percent":120.0,)"), std::string::npos);
  // time_remaining covers waiting, queued, no-worker and processing tasks: (3+1+2+4) * 2.0 = 20.
  // time_estimate leaves out the two no-worker tasks: (3+1+4) * 2.0 = 16. An unknown average is
  // -1.0 in the rows but 0.0 in prefix_stats.
  EXPECT_NE(body.find(R"("prefixes":{"x":{"processing":4,"memory":0}},"prefixes_truncated":false},"queued":{"x":1},)"
                      R"("prefixes":[{"name":"x","state_counts":[0,3,1,2,4,0,0,0],"duration_average":2.0,"memory_bytes":0,)"
                      R"("cumulative_duration":0.0,"cumulative_bytes":0,"time_remaining":20.0,"finished":0},)"
                      R"({"name":"rel","state_counts":[1,0,0,0,0,0,0,0],"duration_average":-1.0,"memory_bytes":0,)"
                      R"("cumulative_duration":0.0,"cumulative_bytes":0,"time_remaining":-1.0,"finished":1}],)"
                      R"("prefix_stats":{"x":{"waiting":3,"queued":1,"processing":4,"memory":0,"memory_bytes":0,)"
                      R"("duration_avg":2.0,"time_estimate":16.0,"dependents":{"dep":2}},)"
                      R"("dep":{"waiting":0,"queued":0,"processing":0,"memory":0,"memory_bytes":0,"duration_avg":0.0,)"
                      R"("time_estimate":0.0,"dependents":{"x":1}}}})"),
            std::string::npos)
      << body;
}

TEST(ObservabilityProgress, DependentsScanStopsAbove50000Tasks) {
  Builder b;
  // 24,999 pairs make 49,998 tasks, and the two added after the loop bring the state to exactly
  // 50,000, the largest size still scanned.
  for (int i = 0; i < 24'999; ++i) {
    const std::string a = "a-" + std::to_string(i);
    b.task(a);
    b.task("b-" + std::to_string(i), {a});
  }
  b.task("a-100000");
  b.task("a-100001", {"a-100000"});  // same prefix: counted by the scan
  ASSERT_EQ(b.s->tasks.size(), 50'000u);
  auto r = obs::compute_progress_report(*b.s);
  ASSERT_EQ(r.prefix_stats.size(), 1u);
  EXPECT_EQ(r.prefix_stats[0].first, "a");
  auto deps = r.prefix_stats[0].second.dependents;
  // Sorted because the test does not rely on the order of the dependents.
  std::sort(deps.begin(), deps.end());
  EXPECT_EQ(deps, (std::vector<std::pair<std::string, uint64_t>>{{"a", 1}, {"b", 24'999}}));

  // Task 50,001 turns the scan off. No task here is active, so without dependents no prefix has
  // any stats left to report.
  b.task("c-0");
  auto over = obs::compute_progress_report(*b.s);
  EXPECT_TRUE(over.prefix_stats.empty());
}
