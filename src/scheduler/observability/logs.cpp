/*
 * Answers a log query from the scheduler's own buffer and from its workers. The query becomes a
 * filter for the local buffer and a message for the workers; the job gathers both sets of records,
 * has merge_logs cut them on a blocking pool and sends the finished report. Each source's records
 * must reach the merge newest first, with the scheduler's ahead of the workers', because ties in
 * time are settled by that order.
 */
#include "scheduler/observability/logs.hpp"

#include <algorithm>
#include <exception>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/runtime/pools.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace lg = velmor_core::logs;

namespace {

const char* lower_name(lg::LogLevel l) {
  switch (l) {
    case lg::LogLevel::Trace: return "trace";
    case lg::LogLevel::Debug: return "debug";
    case lg::LogLevel::Info: return "info";
    case lg::LogLevel::Warn: return "warn";
    case lg::LogLevel::Error: return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "trace";
}

// Treats an empty text like an absent one, so a blank query field sets no filter.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

void LogsReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms");
  w.u64(timestamp_ms);
  w.key("logs");
  w.begin_array();
  for (const LogEntry& e : logs) {
    w.begin_object();
    w.key("timestamp_ns");
    w.u64(e.timestamp_ns);
    w.key("level");
    w.string(lower_name(e.level));
    w.key("target");
    w.string(e.target);
    w.key("message");
    w.string(e.message);
    w.key("source");
    w.begin_object();
    w.key("type");
    if (e.source.is_scheduler()) {
      w.string("Scheduler");
    } else {
      w.string("Worker");
      w.key("address");
      w.string(e.source.address);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("total_in_buffer");
  w.u64(total_in_buffer);
  w.key("workers_queried");
  w.u64(workers_queried);
  w.key("workers_responded");
  w.u64(workers_responded);
  w.end_object();
}

// A limit of 0 stays 0 and is not replaced by the default; 6,000,000 becomes 5,000,000.
uint64_t effective_log_limit(const LogsQuery& q) { return q.limit ? std::min(*q.limit, kMaxLogLimit) : kDefaultLogLimit; }

lg::LogFilter scheduler_log_filter(const LogsQuery& q) {
  lg::LogFilter f;
  // A level that does not parse sets no minimum instead of failing the query; worker_log_query
  // does the same.
  f.min_level = q.level ? lg::parse_log_level(*q.level) : std::nullopt;
  f.since_ns = q.since_ns;
  f.target_contains = non_empty(q.target);
  f.message_contains = non_empty(q.message_contains);
  if (q.worker) f.source = *q.worker == "scheduler" ? lg::LogSource::scheduler() : lg::LogSource::worker(*q.worker);
  f.limit = effective_log_limit(q);
  return f;
}

velmor_core::WorkerMessage worker_log_query(const LogsQuery& q, uint64_t query_id) {
  velmor_core::to_worker::QueryLogs m;
  m.query_id = query_id;
  if (q.level) {
    if (auto l = lg::parse_log_level(*q.level)) m.min_level = static_cast<uint8_t>(*l);
  }
  m.target_contains = non_empty(q.target);
  m.since_ns = q.since_ns;
  m.limit = non_empty(q.message_contains) ? kMaxLogLimit : effective_log_limit(q);
  return velmor_core::WorkerMessage(std::move(m));
}

// With limit 2 and times 5, 3 from the scheduler and 5, 4 from a worker, the sorted positions are
// 0, 2, 3, 1. The cut keeps 0 and 2, and the output is 2, then 0: on equal times the scheduler's
// record survives the cut first and is listed last.
std::vector<LogEntry> merge_logs(std::vector<LogEntry> records, const std::optional<std::string>& message_contains,
                                 uint64_t limit) {
  const bool filter = message_contains && !message_contains->empty();
  // Records are large: sort (time, position) pairs, newest first and stable, then move out only
  // the records kept, oldest first.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (filter && records[i].message.find(*message_contains) == std::string::npos) continue;
    order.emplace_back(records[i].timestamp_ns, i);
  }
  // Stability keeps equal times in input order, so the reversal below returns each source's tied
  // records to the order they were logged in.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (order.size() > limit) order.resize(static_cast<size_t>(limit));
  std::vector<LogEntry> out;
  out.reserve(order.size());
  // Each position occurs once in `order`, so no record is moved from twice.
  for (auto it = order.rbegin(); it != order.rend(); ++it) out.push_back(std::move(records[it->second]));
  return out;
}

rt::Task<void> compute_logs_report_with_workers(LogsQuery query, rt::OneshotSender<LogsReport> reply,
                                                FanoutDeps deps) {
  LogsReport report;
  report.timestamp_ms = timestamp_ms();
  const uint64_t limit = effective_log_limit(query);
  const lg::LogFilter filter = scheduler_log_filter(query);
  std::vector<LogEntry> records;
  uint64_t scheduler_total = 0;
  std::vector<velmor_core::TaskKey> targets;
  {
    // The block ends the borrow before the first co_await, so the state is not held while the job
    // is suspended; what is needed later is taken out here.
    auto state = deps.state->borrow();
    records = state->log_buffer.query(filter);
    // The buffer answers oldest first (and one record even for a limit of 0); the merge
    // starts from the newest.
    if (limit == 0) records.clear();
    std::reverse(records.begin(), records.end());
    scheduler_total = state->log_buffer.total_pushed();
    // A query for the scheduler alone leaves `targets` empty, so workers_queried is 0.
    if (!(filter.source && filter.source->is_scheduler())) targets = fanout_targets(*state, query.worker);
  }
  report.workers_queried = targets.size();

  auto gathered = fanout_query<LogsFanoutReply>(std::move(targets), deps.timeout, "QueryLogs", deps.log_queries,
                                                deps.connections,
                                                [query](uint64_t id) { return worker_log_query(query, id); });
  std::vector<LogsFanoutReply> replies = co_await std::move(gathered);

  uint64_t worker_total = 0;
  for (LogsFanoutReply& r : replies) {
    // Workers answer oldest first; the merge reads each source newest first.
    for (auto it = r.logs.rbegin(); it != r.logs.rend(); ++it) records.push_back(std::move(*it));
    // Totals count what the sources report, not the records that pass the filter or the cut.
    worker_total = velmor_core::scheduler::sat_add_u(worker_total, r.total_in_buffer);
    report.workers_responded += 1;
  }
  report.total_in_buffer = velmor_core::scheduler::sat_add_u(scheduler_total, worker_total);

  auto merge = rt::spawn_blocking(deps.merge_pool(), [records = std::move(records), contains = query.message_contains,
                                                      limit]() mutable
                                  -> velmor_base::Result<std::vector<LogEntry>, std::string> {
    // Turns an exception from the merge into an error value, so the job goes on to send its reply.
    try {
      return merge_logs(std::move(records), contains, limit);
    } catch (const std::exception& e) {
      return velmor_base::Err(std::string(e.what()));
    }
  });
  auto merged = co_await std::move(merge);
  // If the merge failed, the report still goes out with its counts and an empty log list.
  if (merged.ok()) {
    report.logs = std::move(merged.value());
  } else {
    VELMOR_WARN("velmor_scheduler::observability::logs",
                fmt::format("log report processing task failed: {}", merged.error()));
  }
  (void)std::move(reply).send(std::move(report));
}

}  // namespace velmor_scheduler::observability
