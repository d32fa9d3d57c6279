// Observability merges and the metrics text, each beside a bare pass over the same data: the
// span merge of ten workers' 1000 spans (beside sorting the rows by start alone), the log merge
// of 50,000 records (beside sorting them by time alone) and the Prometheus text of 10^4
// prefixes (beside appending each prefix's name and two numbers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/logs.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/spans.hpp"

namespace {

namespace obs = velmor_scheduler::observability;
namespace sp = velmor_core::spans;
namespace lg = velmor_core::logs;
using velmor_core::scheduler::SchedulerState;

// Builds the same 10,000 rows on every call, so the merge and its bare-sort baseline work on equal
// data.
std::vector<obs::SpanInfo> span_rows() {
  std::vector<obs::SpanInfo> rows;
  rows.reserve(10'000);
  for (uint64_t w = 0; w < 10; ++w) {
    for (uint64_t i = 0; i < 1000; ++i) {
      obs::SpanInfo r;
      // Ids run from 1 to 1000 and repeat for every worker; the trace id, set to the worker's
      // number, is what differs between them.
      r.span.span_id = i + 1;
      r.span.trace_id = w;
      r.span.name = "task.execute";
      // Scatters the starts so that rows do not arrive sorted: for worker 0, i = 126 gives 997,794
      // and i = 127 wraps round to 5,713. The second term shifts each worker's sequence, so worker
      // 1 begins at 104,729.
      r.span.start_ns = (i * 7919 + w * 104729) % 1'000'000;
      r.span.end_ns = r.span.start_ns + 1000;
      r.span.keys = {"inc-" + std::to_string(i)};
      r.worker = "tcp://10.0.0." + std::to_string(w) + ":4000";
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

void BM_SpanMerge10x1000(benchmark::State& st) {
  const auto rows = span_rows();
  sp::SpanFilter f;
  for (auto _ : st) {
    // The limit of 1000 matches the number of rows the baseline keeps.
    auto m = obs::merge_spans(f, rows, 0, 1000, false);
    benchmark::DoNotOptimize(m.rows.data());
  }
  // The rate counts the rows going in, not the 1000 that come out.
  st.SetItemsProcessed(st.iterations() * int64_t(rows.size()));
}
BENCHMARK(BM_SpanMerge10x1000)->Unit(benchmark::kMicrosecond);

void BM_SpanMerge10x1000_BareSort(benchmark::State& st) {
  const auto rows = span_rows();
  for (auto _ : st) {
    // The copy is timed and needed: sorting in place would hand the next iteration input that is
    // already sorted.
    auto copy = rows;
    std::stable_sort(copy.begin(), copy.end(),
                     [](const obs::SpanInfo& a, const obs::SpanInfo& b) { return a.span.start_ns < b.span.start_ns; });
    // The order is ascending, so dropping all but the last 1000 keeps the latest starts: 9,000 of
    // 10,000 rows go.
    copy.erase(copy.begin(), copy.end() - 1000);
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetItemsProcessed(st.iterations() * int64_t(rows.size()));
}
BENCHMARK(BM_SpanMerge10x1000_BareSort)->Unit(benchmark::kMicrosecond);

// 7919 shares no factor with 50,000, so each offset from 0 to 49,999 occurs exactly once:
// timestamps are unique but out of order, with i = 6 giving 47,514 and i = 7 giving 5,433.
std::vector<lg::LogEntry> log_records() {
  std::vector<lg::LogEntry> recs;
  recs.reserve(50'000);
  for (uint64_t i = 0; i < 50'000; ++i) {
    recs.push_back(lg::LogEntry{1'700'000'000'000'000'000ull + (i * 7919) % 50'000, lg::LogLevel::Info,
                                "velmor_worker::execution", "task inc-" + std::to_string(i) + " finished",
                                i % 2 ? lg::LogSource::scheduler() : lg::LogSource::worker("tcp://10.0.0.1:4000")});
  }
  return recs;
}

void BM_LogMerge50000(benchmark::State& st) {
  const auto recs = log_records();
  for (auto _ : st) {
    auto rows = obs::merge_logs(recs, std::nullopt, 50);
    benchmark::DoNotOptimize(rows.data());
  }
  st.SetItemsProcessed(st.iterations() * int64_t(recs.size()));
}
BENCHMARK(BM_LogMerge50000)->Unit(benchmark::kMicrosecond);

void BM_LogMerge50000_BareSort(benchmark::State& st) {
  const auto recs = log_records();
  for (auto _ : st) {
    // A fresh copy, strings included, keeps the input unsorted for every iteration and is part of
    // the time.
    auto copy = recs;
    // Newest first, so the resize below keeps the 50 latest records, the same number the merge is
    // asked for.
    std::stable_sort(copy.begin(), copy.end(),
                     [](const lg::LogEntry& a, const lg::LogEntry& b) { return a.timestamp_ns > b.timestamp_ns; });
    copy.resize(50);
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetItemsProcessed(st.iterations() * int64_t(recs.size()));
}
BENCHMARK(BM_LogMerge50000_BareSort)->Unit(benchmark::kMicrosecond);

std::unique_ptr<SchedulerState> state_with_prefixes(size_t n) {
  velmor_core::scheduler::StateSettings settings;
  settings.event_log_capacity = 16;
  auto s = std::make_unique<SchedulerState>(settings);
  for (size_t i = 0; i < n; ++i) {
    // The returned id is the index into prefixes, through which the record is then filled in.
    uint32_t id = s->get_or_create_prefix("prefix_" + std::to_string(i) + "-0");
    auto& p = s->prefixes[id];
    p.state_counts[5] = 3;
    // Values grow with i so that the printed numbers differ in length: prefix 4 gets 4000 bytes
    // and a duration of 1.0.
    p.memory_bytes = int64_t(i) * 1000;
    p.total_duration = double(i) * 0.25;
  }
  return s;
}

void BM_Prometheus10k(benchmark::State& st) {
  auto s = state_with_prefixes(10'000);
  for (auto _ : st) {
    auto text = obs::compute_prometheus_metrics(*s);
    benchmark::DoNotOptimize(text.data());
  }
  // Counts prefixes, so the factor must equal the number passed to state_with_prefixes.
  st.SetItemsProcessed(st.iterations() * 10'000);
}
BENCHMARK(BM_Prometheus10k)->Unit(benchmark::kMicrosecond);

void BM_Prometheus10k_BarePass(benchmark::State& st) {
  auto s = state_with_prefixes(10'000);
  for (auto _ : st) {
    // Starts empty in each iteration, so the string's growth is included in the baseline.
    std::string out;
    for (const auto& p : s->prefixes) {
      out += p.name.view();
      out += ' ';
      velmor_base::append_f64_plain(out, p.total_duration);
      out += ' ';
      velmor_base::append_i64(out, p.memory_bytes);
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * 10'000);
}
BENCHMARK(BM_Prometheus10k_BarePass)->Unit(benchmark::kMicrosecond);

}  // namespace
