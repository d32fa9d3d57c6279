/*
 * Turns a span query into one filter, sends that filter to the chosen workers, and folds their
 * replies together with the scheduler's own spans into one report. The job borrows the scheduler
 * state just long enough to pick its targets, waits for the fan-out, then hands the rows to the
 * blocking pool, where copies are dropped and the rest sorted and cut. The report is sent through
 * the oneshot sender even when the merge fails, so the waiting request still gets an answer.
 */
#include "scheduler/observability/spans.hpp"

#include <algorithm>
#include <exception>
#include <tuple>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/runtime/pools.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/json_fields.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace sp = velmor_core::spans;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// What makes two rows the same span: copies of one shared buffer match on all five, while
// different spans of two processes that share an id and a start still differ in one of them.
struct SpanIdentity {
  // The name is a view into a row's own string, so an identity is valid only while that row is
  // neither moved nor destroyed.
  uint64_t span_id, start_ns, end_ns, trace_id;
  std::string_view name;
  bool operator==(const SpanIdentity&) const = default;
};
struct SpanIdentityHash {
  using is_avalanching = void;
  // Fields are mixed in one after another, so their order counts. The avalanching mark makes Boost
  // skip its own bit mixing, which leaves the spread of the bits to this function.
  size_t operator()(const SpanIdentity& k) const noexcept {
    uint64_t h = velmor_core::seeded_hash(k.name);
    for (uint64_t v : {k.span_id, k.start_ns, k.end_ns, k.trace_id}) h = (h ^ v) * 0x9e3779b97f4a7c15ull + (h >> 29);
    return static_cast<size_t>(h);
  }
};

// The label is the same word that selects the scheduler in the query's `worker` field.
SpanInfo from_event(const sp::SpanEvent& e) { return SpanInfo{sp::to_wire(e), "scheduler"}; }

}  // namespace

void SpansReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms");
  w.u64(timestamp_ms);
  w.key("spans");
  w.begin_array();
  for (const SpanInfo& r : spans) {
    const sp::SpanEventWire& s = r.span;
    w.begin_object();
    w.key("trace_id");
    w.u64(s.trace_id);
    w.key("span_id");
    w.u64(s.span_id);
    w.key("parent_span_id");
    w.u64(s.parent_span_id);
    w.key("name");
    w.string(s.name);
    w.key("start_ns");
    w.u64(s.start_ns);
    w.key("end_ns");
    w.u64(s.end_ns);
    w.key("duration_ns");
    // An end before the start gives 0 rather than a wrapped unsigned value: start 500 and end 400
    // writes 0, start 400 and end 500 writes 100.
    w.u64(s.end_ns < s.start_ns ? 0 : s.end_ns - s.start_ns);
    w.key("count");
    if (s.count)
      w.u64(*s.count);
    else
      w.null();
    put_strings(w, "keys", s.keys);
    w.key("metadata");
    write_pairs(w, s.metadata);
    w.key("worker");
    w.string(r.worker);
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

sp::SpanFilter span_filter(const SpansQuery& q) {
  sp::SpanFilter f;
  f.name_prefix = q.name;
  if (q.min_duration_ms) {
    // Dividing first keeps the product from overflowing: up to 18446744073709 ms is multiplied
    // exactly, and anything above becomes the largest uint64_t.
    f.min_duration_ns = *q.min_duration_ms > kMax / 1'000'000 ? kMax : *q.min_duration_ms * 1'000'000;
  }
  f.task_key = q.task;
  f.start_ns = q.start_ns;
  f.end_ns = q.end_ns;
  f.limit = q.limit.value_or(kDefaultSpanLimit);
  f.min_span_id = q.min_span_id;
  return f;
}

// `total` arrives holding the workers' buffer sizes; the scheduler's own is added only when its
// spans take part. It counts buffered spans, not matching ones, so it can exceed the number of
// rows.
SpanMerge merge_spans(const sp::SpanFilter& filter, std::vector<SpanInfo> worker_rows, uint64_t total, uint64_t limit,
                      bool include_scheduler) {
  std::vector<SpanInfo> rows;
  if (include_scheduler) {
    sp::SpanQueryResult own = sp::query_spans_counted(filter);
    total = velmor_core::scheduler::sat_add_u(total, own.buffer_len);
    rows.reserve(own.spans.size() + worker_rows.size());
    // The recorder answers newest first; the merge starts from the oldest.
    for (auto it = own.spans.rbegin(); it != own.spans.rend(); ++it) rows.push_back(from_event(*it));
    for (SpanInfo& r : worker_rows) rows.push_back(std::move(r));
  } else {
    rows = std::move(worker_rows);
  }

  // Rows are large: de-duplicate and sort (start, position) pairs, then move only the rows kept.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(rows.size());
  {
    // The set holds views into `rows`, so it lives in a block that ends before any row is moved
    // out below.
    boost::unordered_flat_set<SpanIdentity, SpanIdentityHash> seen;
    seen.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& s = rows[i].span;
      // Only the first row of an identity gets a place in `order`. As the scheduler's rows come
      // first, its copy wins over a worker's.
      if (seen.insert(SpanIdentity{s.span_id, s.start_ns, s.end_ns, s.trace_id, s.name}).second)
        order.emplace_back(s.start_ns, i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorted oldest first, the newest rows are at the tail: 1500 distinct rows with a limit of 1000
  // start at 500. A limit of 0 starts at the end and keeps nothing.
  const size_t from = order.size() > limit ? order.size() - static_cast<size_t>(limit) : 0;
  std::vector<SpanInfo> out;
  out.reserve(order.size() - from);
  for (size_t k = from; k < order.size(); ++k) out.push_back(std::move(rows[order[k].second]));
  return SpanMerge{std::move(out), total};
}

// `reply` is used once, at the very end, after both waits.
rt::Task<void> compute_spans_report_with_workers(SpansQuery query, rt::OneshotSender<SpansReport> reply,
                                                 FanoutDeps deps) {
  SpansReport report;
  report.timestamp_ms = timestamp_ms();
  sp::SpanFilter filter = span_filter(query);
  const bool include_scheduler = !query.worker || *query.worker == "scheduler";
  std::vector<velmor_core::TaskKey> targets;
  {
    // The borrow ends with this block, before the first co_await, so the state is not held while
    // workers answer.
    auto state = deps.state->borrow();
    targets = fanout_targets(*state, query.worker);
  }
  // Must be read before `targets` is moved into the fan-out.
  report.workers_queried = targets.size();

  auto gathered = fanout_query<SpansFanoutReply>(
      std::move(targets), deps.timeout, "QuerySpans", deps.span_queries, deps.connections,
      [filter](uint64_t id) { return velmor_core::WorkerMessage(velmor_core::to_worker::QuerySpans{id, filter}); });
  std::vector<SpansFanoutReply> replies = co_await std::move(gathered);

  std::vector<SpanInfo> rows;
  uint64_t total = 0;
  // A worker's rows stay together and in reply order, which decides the order of rows with equal
  // starts after the stable sort.
  for (SpansFanoutReply& r : replies) {
    // Workers answer newest first; within a reply the merge reads oldest first.
    for (auto it = r.spans.rbegin(); it != r.spans.rend(); ++it) rows.push_back(SpanInfo{std::move(*it), r.worker.str()});
    total = velmor_core::scheduler::sat_add_u(total, r.total_in_buffer);
    report.workers_responded += 1;
  }

  const uint64_t limit = query.limit.value_or(kDefaultSpanLimit);
  // The rows are moved into the closure, and `mutable` lets it move them on into the merge instead
  // of copying them.
  auto merge = rt::spawn_blocking(deps.merge_pool(), [filter, rows = std::move(rows), total, limit,
                                                      include_scheduler]() mutable
                                  -> velmor_base::Result<SpanMerge, std::string> {
    // An exception becomes an error value here, so the coroutine can log it and still send its
    // reply.
    try {
      return merge_spans(filter, std::move(rows), total, limit, include_scheduler);
    } catch (const std::exception& e) {
      return velmor_base::Err(std::string(e.what()));
    }
  });
  auto merged = co_await std::move(merge);
  // On failure `spans` stays empty and `total_in_buffer` 0, while the worker counts already set
  // are still reported.
  if (merged.ok()) {
    report.spans = std::move(merged.value().rows);
    report.total_in_buffer = merged.value().total;
  } else {
    VELMOR_WARN("velmor_scheduler::observability::spans",
                fmt::format("span report processing task failed: {}", merged.error()));
  }
  (void)std::move(reply).send(std::move(report));
}

}  // namespace velmor_scheduler::observability
