// "/spans": the recorded spans of the scheduler and its workers, filtered by each process,
// merged, de-duplicated, sorted by start and cut to the newest `limit`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "core/spans.hpp"
#include "scheduler/observability/fanout.hpp"

namespace velmor_base {
class JsonWriter;
}

namespace velmor_scheduler::observability {

// The query string of "/spans".
struct SpansQuery {
  std::optional<std::string> name;
  std::optional<uint64_t> min_duration_ms;
  std::optional<std::string> task;
  std::optional<uint64_t> start_ns;
  std::optional<uint64_t> end_ns;
  std::optional<uint64_t> limit;  // 1000 when absent; not capped
  std::optional<uint64_t> min_span_id;
  std::optional<std::string> worker;  // "scheduler" or one worker's address
};

inline constexpr uint64_t kDefaultSpanLimit = 1000;

// One row of the reply; "duration_ns" is worked out when it is written.
struct SpanInfo {
  velmor_core::spans::SpanEventWire span;
  std::string worker;
};

struct SpansReport {
  uint64_t timestamp_ms = 0;
  std::vector<SpanInfo> spans;
  uint64_t total_in_buffer = 0;
  uint64_t workers_queried = 0;
  uint64_t workers_responded = 0;
  void write_json(velmor_base::JsonWriter& w) const;
};

// The filter every process applies; the millisecond bound saturates when turned to ns.
velmor_core::spans::SpanFilter span_filter(const SpansQuery& q);

struct SpanMerge {
  std::vector<SpanInfo> rows;
  uint64_t total = 0;
};

// The merge, on the blocking pool: the scheduler's own matching spans first (oldest first,
// when `include_scheduler`), then the worker rows; copies of one span dropped (same id, start,
// end, trace and name: the first wins); sorted by start, stable; the newest `limit` kept.
SpanMerge merge_spans(const velmor_core::spans::SpanFilter& filter, std::vector<SpanInfo> worker_rows,
                      uint64_t total, uint64_t limit, bool include_scheduler);

// The span job, spawned on the scheduler thread for each request; answers through `reply`.
rt::Task<void> compute_spans_report_with_workers(SpansQuery query, rt::OneshotSender<SpansReport> reply,
                                                 FanoutDeps deps);

}  // namespace velmor_scheduler::observability
