/*
 * Checks that the metric key tables and the values read back from the counters agree slot by slot.
 * One test looks at the key tables alone; the other feeds chosen timers and counters in three
 * groups, reads them and looks the results up by key text. The counters are shared namespace-level
 * state, so that test resets them before adding anything and again before its final zero checks.
 */
#include "core/metric_counters.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mc = velmor_core::metric_counters;

namespace metric_counters_test {

template <size_t N>
void expect_distinct(const std::array<std::string_view, N>& keys) {
  // The set compares text, so a repeated key collapses and leaves fewer than N entries.
  std::set<std::string_view> seen(keys.begin(), keys.end());
  EXPECT_EQ(seen.size(), N);
}

TEST(MetricCounters, KeyTablesHaveTheReportedSizesAndNoDuplicates) {
  expect_distinct(mc::kSchedulerKeys);
  expect_distinct(mc::kWorkerKeys);
  expect_distinct(mc::kPythonKeys);
  EXPECT_EQ(mc::kSchedulerKeys.front(), "transition_total_count");
  EXPECT_EQ(mc::kWorkerKeys.back(), "wire_batches_recv_from_scheduler");
  EXPECT_EQ(mc::kPythonKeys.back(), "func_cache_misses");
}

// Every timer and counter lands under its own key, and reset zeroes every one of them.
TEST(MetricCounters, ValuesLineUpWithKeysAndResetZeroesAll) {
  mc::reset_metrics();
  mc::scheduler.transition_total.add_n(3'000'000, 4);         // 4 transitions in 3 ms
  mc::scheduler.transition_processing_memory.add(5'000);      // 5 us
  mc::bump(mc::scheduler.wire_recv_from_clients, 7);
  mc::worker.exec_serialize_result.add(2'000);
  mc::bump(mc::worker.wire_batches_recv_from_scheduler);
  mc::python.future_result_wait.add(9'000);
  mc::bump(mc::python.func_cache_misses, 2);

  auto s = mc::read_metrics();
  // Finds the key's index and returns the value at that same index, so a table out of step with
  // its values shows up as a wrong number. An unknown key records a failure and yields -1.0, which
  // no expectation below accepts.
  auto value = [](const auto& keys, const auto& values, std::string_view key) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return values[i];
    ADD_FAILURE() << "no key " << key;
    return -1.0;
  };
  EXPECT_EQ(value(mc::kSchedulerKeys, s.scheduler, "transition_total_count"), 4.0);
  EXPECT_EQ(value(mc::kSchedulerKeys, s.scheduler, "transition_total_ms"), 3.0);
  // The _us value is the mean per call, not the total: 3,000,000 ns / 4 calls = 750 us.
  EXPECT_EQ(value(mc::kSchedulerKeys, s.scheduler, "transition_total_us"), 750.0);
  EXPECT_EQ(value(mc::kSchedulerKeys, s.scheduler, "transition_processing_memory_count"), 1.0);
  EXPECT_EQ(value(mc::kSchedulerKeys, s.scheduler, "transition_processing_memory_us"), 5.0);
  EXPECT_EQ(value(mc::kSchedulerKeys, s.scheduler, "wire_recv_from_clients"), 7.0);
  EXPECT_EQ(value(mc::kWorkerKeys, s.worker, "exec_serialize_result_us"), 2.0);
  EXPECT_EQ(value(mc::kWorkerKeys, s.worker, "wire_batches_recv_from_scheduler"), 1.0);
  EXPECT_EQ(value(mc::kPythonKeys, s.python, "future_result_wait_ms"), 0.009);
  EXPECT_EQ(value(mc::kPythonKeys, s.python, "func_cache_misses"), 2.0);
  // The python group's wire counters are apart from the worker's of the same name.
  EXPECT_EQ(value(mc::kPythonKeys, s.python, "wire_sends_to_scheduler"), 0.0);

  // Shows the values were nonzero beforehand, so the zeros after the reset mean something.
  double total = 0;
  for (double v : s.scheduler) total += v;
  EXPECT_GT(total, 0.0);

  mc::reset_metrics();
  s = mc::read_metrics();
  for (double v : s.scheduler) EXPECT_EQ(v, 0.0);
  for (double v : s.worker) EXPECT_EQ(v, 0.0);
  for (double v : s.python) EXPECT_EQ(v, 0.0);
}

}  // namespace metric_counters_test
