// "/logs": records captured by the scheduler and by its workers, filtered, merged by time and
// cut to the newest `limit`, listed oldest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "core/logs.hpp"
#include "scheduler/observability/fanout.hpp"

namespace velmor_base {
class JsonWriter;
}

namespace velmor_scheduler::observability {

// The query string of "/logs".
struct LogsQuery {
  std::optional<std::string> level;
  std::optional<std::string> worker;  // "scheduler" or one worker's address
  std::optional<std::string> target;
  std::optional<std::string> message_contains;
  std::optional<uint64_t> limit;  // 50 when absent, at most kMaxLogLimit
  std::optional<uint64_t> since_ns;
};

inline constexpr uint64_t kDefaultLogLimit = 50;
inline constexpr uint64_t kMaxLogLimit = 5'000'000;

// One row of the reply (the captured record as the report writes it).
using LogEntry = velmor_core::logs::LogEntry;

struct LogsReport {
  uint64_t timestamp_ms = 0;
  std::vector<LogEntry> logs;
  uint64_t total_in_buffer = 0;
  uint64_t workers_queried = 0;
  uint64_t workers_responded = 0;
  void write_json(velmor_base::JsonWriter& w) const;
};

uint64_t effective_log_limit(const LogsQuery& q);

// The filter of the scheduler's own buffer.
velmor_core::logs::LogFilter scheduler_log_filter(const LogsQuery& q);

// What workers are asked: the same bounds without message text or source. Workers cannot
// filter by message, so a query with a message text asks for up to kMaxLogLimit records and
// leaves filtering and cutting to the merge.
velmor_core::WorkerMessage worker_log_query(const LogsQuery& q, uint64_t query_id);

// The merge, on the blocking pool, over records newest first per source (scheduler first):
// message filter, stable sort newest first, the first `limit` kept, then oldest first.
std::vector<LogEntry> merge_logs(std::vector<LogEntry> records, const std::optional<std::string>& message_contains,
                                 uint64_t limit);

// The log job, spawned on the scheduler thread for each request; answers through `reply`.
rt::Task<void> compute_logs_report_with_workers(LogsQuery query, rt::OneshotSender<LogsReport> reply,
                                                FanoutDeps deps);

}  // namespace velmor_scheduler::observability
