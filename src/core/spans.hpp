// Process-wide span recorder: timed, named intervals of work with nanosecond start and end.
//
// Recording costs one atomic load while tracing is off and never waits while it is on: the
// buffer's lock is only tried, and a span that finds it busy is dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor_core::spans {

using SpanMetadata = std::vector<std::pair<std::string, std::string>>;

// A finished span as kept in the process buffer. `name` must refer to static text.
struct SpanEvent {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  std::string_view name;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  SpanMetadata metadata;

  bool operator==(const SpanEvent&) const = default;
};

// The form of a span inside messages; fields in wire order.
struct SpanEventWire {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  std::string name;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  SpanMetadata metadata;

  bool operator==(const SpanEventWire&) const = default;
};

// Which spans a query wants; fields in wire order, every one optional.
struct SpanFilter {
  std::optional<std::string> name_prefix;
  std::optional<uint64_t> min_duration_ns;
  std::optional<std::string> task_key;
  std::optional<uint64_t> start_ns;
  std::optional<uint64_t> end_ns;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> min_span_id;

  // `limit` plays no part here; it bounds `query_spans`.
  bool matches(const SpanEvent& event) const;

  bool operator==(const SpanFilter&) const = default;
};

SpanEventWire to_wire(const SpanEvent& event);

// Names under which spans that arrive from outside the system's own code may be recorded.
inline constexpr std::array<std::string_view, 65> known_span_names = {
    "worker.receive_task",
    "worker.task_complete",
    "worker.store_data",
    "worker.handle_event",
    "worker.exec.gil",
    "worker.exec.deserialize",
    "worker.exec.call",
    "worker.deserialize",
    "worker.idle",
    "worker.paused",
    "worker.transfer.recv",
    "worker.send_data_to_scheduler",
    "worker.spill.serialize",
    "worker.spill.compress",
    "worker.spill.write",
    "worker.spill.mutex_wait",
    "worker.unspill.read",
    "worker.unspill.decompress",
    "worker.unspill.deserialize",
    "worker.unspill.mutex_wait",
    "scheduler.handle_message",
    "scheduler.handle_worker_message",
    "scheduler.handle_update_graph",
    "scheduler.transition",
    "scheduler.batch_transitions",
    "scheduler.tasks_finished",
    "scheduler.data_received",
    "scheduler.decide_worker",
    "scheduler.ingest.add_tasks",
    "scheduler.ingest.mark_keys",
    "scheduler.ingest.release",
    "scheduler.ingest.reverse_deps",
    "scheduler.ingest.transitions",
    "scheduler.expand.unpickle",
    "scheduler.expand.build_graph",
    "scheduler.expand.blob_to_pending",
    "scheduler.expand.records_to_pending",
    "scheduler.expand.dask_order",
    "scheduler.expand.build_task_specs",
    "scheduler.expand.output_keys",
    "scheduler.sender.flush_client",
    "scheduler.sender.flush_worker",
    "scheduler.metrics",
    "comm.recv",
    "client.dask_get",
    "client.dask_compute",
    "client.dask_persist",
    "client.dask_gather",
    "client.translate_graph",
    "client.submit_graph",
    "client.dask_order",
    "client.serialize_tasks",
    "client.convert_legacy",
    "client.optimize",
    "client.unpack_collections",
    "client.lower_graph",
    "client.repack_results",
    "client.submit.serialize",
    "client.submit.send",
    "client.gather.wait",
    "client.gather.deserialize",
    "client.gather",
    "client.map.send",
    "client.receive_result",
    "python_unknown",
};

// The static entry of `known_span_names` equal to `name`, so an outside name can back a SpanEvent.
std::optional<std::string_view> find_known_span_name(std::string_view name);

// Distinct outside names kept by `intern_span_name`; later new names share "python_unknown".
inline constexpr size_t kMaxInternedSpanNames = 4096;

// A span name from outside the system's own code (spans recorded from Python) as text that
// lives for the process: the known name when it is one, otherwise a copy kept once per
// distinct name, or "python_unknown" once kMaxInternedSpanNames copies are held.
std::string_view intern_span_name(std::string_view name);

// Largest number of spans the buffer keeps; a larger capacity is lowered to it.
inline constexpr uint64_t kMaxSpanCapacity = uint64_t{1} << 24;

namespace detail {
inline std::atomic<bool> tracing_enabled{false};
inline std::atomic<uint64_t> next_span_id{1};
inline std::atomic<uint64_t> next_trace_id{1};
// Holds the buffer's lock, as a busy recorder elsewhere would; for exercising the drop path.
std::unique_lock<std::mutex> hold_buffer_lock();
}  // namespace detail

inline bool tracing_enabled() { return detail::tracing_enabled.load(std::memory_order_acquire); }

inline uint64_t new_span_id() { return detail::next_span_id.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t new_trace_id() { return detail::next_trace_id.fetch_add(1, std::memory_order_relaxed); }

// Nanoseconds on the span clock: wall clock until tracing is first enabled, then the wall clock
// of that moment advanced by the monotonic clock, so span times never run backwards.
uint64_t now_ns();

void record_span(SpanEvent&& event);

// Records a finished span with no trace and no parent under a fresh span id (nothing while
// tracing is off).
void record_closed_span(std::string_view name, uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count,
                        std::vector<std::string> keys, SpanMetadata metadata);

// A span in progress; records itself when destroyed. The owner may fill `count`, `keys` and
// `metadata` before then.
class SpanGuard {
 public:
  SpanGuard(std::string_view name, uint64_t trace_id, uint64_t parent_span_id)
      : trace_id(trace_id),
        span_id(new_span_id()),
        parent_span_id(parent_span_id),
        name(name),
        start_ns(now_ns()) {}
  SpanGuard(SpanGuard&& other) noexcept
      : trace_id(other.trace_id),
        span_id(other.span_id),
        parent_span_id(other.parent_span_id),
        name(other.name),
        start_ns(other.start_ns),
        count(other.count),
        keys(std::move(other.keys)),
        metadata(std::move(other.metadata)),
        live_(std::exchange(other.live_, false)) {}
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  SpanGuard& operator=(SpanGuard&&) = delete;
  ~SpanGuard() {
    if (live_) finish();
  }

  uint64_t trace_id;
  uint64_t span_id;
  uint64_t parent_span_id;
  std::string_view name;
  uint64_t start_ns;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  SpanMetadata metadata;

 private:
  void finish();
  bool live_ = true;
};

// None while tracing is off, without taking a span id.
inline std::optional<SpanGuard> span(std::string_view name) {
  if (!tracing_enabled()) return std::nullopt;
  return std::optional<SpanGuard>(std::in_place, name, 0, 0);
}

// Like `span`, concerning one task key; the key is copied only while tracing is on.
inline std::optional<SpanGuard> span_with_key(std::string_view name, std::string_view key,
                                              uint64_t trace_id, uint64_t parent_span_id) {
  if (!tracing_enabled()) return std::nullopt;
  std::optional<SpanGuard> guard(std::in_place, name, trace_id, parent_span_id);
  guard->keys.emplace_back(key);
  return guard;
}

// Switches recording on with a new empty buffer of `capacity` spans (a larger capacity than
// kMaxSpanCapacity is lowered to it with a warning). While recording is on already, nothing
// changes.
void enable_tracing(uint64_t capacity);

// Records `capacity` in VELMOR_TRACING_CAPACITY, where a dashboard started later reads it when it
// switches recording on. For the user-facing switch only; the recorder itself never reads it.
void publish_tracing_capacity(uint64_t capacity);

// Switches recording off; the buffer and its spans stay until taken.
inline void disable_tracing() { detail::tracing_enabled.store(false, std::memory_order_seq_cst); }

// Every recorded span, oldest first; the buffer is left empty.
std::vector<SpanEvent> take_spans();

// Copies of the matching spans, newest first.
std::vector<SpanEvent> query_spans(const SpanFilter& filter);

// The newest spans (at most `filter.limit`) that match `filter` among those recorded after
// `position`, a count of spans recorded so far in this process; oldest first, with the count as
// it stands now, the position for the next call. Spans taken or overwritten since are gone.
struct RecordedSpans {
  std::vector<SpanEvent> spans;
  uint64_t position = 0;
};
RecordedSpans query_spans_recorded_after(const SpanFilter& filter, uint64_t position);

// Attributes describing a compressed payload: sizes and both ratios.
SpanMetadata byte_metadata(uint64_t uncompressed, uint64_t compressed);

}  // namespace velmor_core::spans
