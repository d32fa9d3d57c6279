#include "core/spans.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_set>

namespace velmor_core::spans {
namespace {

// Spans are kept in chunks of this many, each allocated when the one before is full: the
// buffer grows lazily up to its limit, so a huge capacity cannot allocate everything up front,
// and growing never moves the spans already held (a vector that doubled would move them all,
// under the lock that makes spans of other threads be dropped meanwhile, into fresh pages).
constexpr size_t kChunkLen = 4096;

// A ring of spans, oldest first. Until the first eviction it fills in order (head 0); once
// full, the slot at `head` holds the oldest span.
struct SpanBuffer {
  std::vector<std::vector<SpanEvent>> chunks;
  size_t len = 0;
  size_t head = 0;
  size_t max_len = 0;

  size_t limit() const { return max_len == 0 ? 1 : max_len; }
  size_t size() const { return len; }

  void push(SpanEvent&& event) {
    if (len < limit()) {
      if (chunks.empty() || chunks.back().size() == kChunkLen) {
        chunks.emplace_back().reserve(std::min(kChunkLen, limit() - len));
      }
      chunks.back().push_back(std::move(event));
      ++len;
      return;
    }
    slot(head) = std::move(event);
    head = (head + 1) % len;
  }

  void clear() {
    chunks.clear();
    len = 0;
    head = 0;
  }

  SpanEvent& slot(size_t i) { return chunks[i / kChunkLen][i % kChunkLen]; }
  // i-th span counted from the oldest.
  SpanEvent& at(size_t i) { return slot((head + i) % len); }
};

struct Recorder {
  std::mutex mutex;
  std::optional<SpanBuffer> buffer;
  // Spans ever pushed into a buffer of this process; never goes back.
  uint64_t recorded = 0;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

// The span clock's epoch, written once under the buffer lock before `epoch_set` is released.
std::atomic<bool> epoch_set{false};
uint64_t epoch_wall_ns = 0;
std::chrono::steady_clock::time_point epoch_mono;

uint64_t wall_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Lets a set of owned texts be searched with a view, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

namespace detail {
std::unique_lock<std::mutex> hold_buffer_lock() { return std::unique_lock<std::mutex>(recorder().mutex); }
}  // namespace detail

uint64_t now_ns() {
  if (!epoch_set.load(std::memory_order_acquire)) return wall_ns();
  auto advanced = std::chrono::steady_clock::now() - epoch_mono;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(advanced).count();
  if (ns <= 0) return epoch_wall_ns;
  uint64_t step = static_cast<uint64_t>(ns);
  uint64_t max = std::numeric_limits<uint64_t>::max();
  return step > max - epoch_wall_ns ? max : epoch_wall_ns + step;
}

bool SpanFilter::matches(const SpanEvent& e) const {
  if (name_prefix && !e.name.starts_with(*name_prefix)) return false;
  if (min_duration_ns) {
    uint64_t duration = e.end_ns > e.start_ns ? e.end_ns - e.start_ns : 0;
    if (duration < *min_duration_ns) return false;
  }
  if (task_key && std::find(e.keys.begin(), e.keys.end(), *task_key) == e.keys.end()) return false;
  if (start_ns && !(e.end_ns > *start_ns)) return false;
  if (end_ns && !(e.start_ns < *end_ns)) return false;
  if (min_span_id && !(e.span_id > *min_span_id)) return false;
  return true;
}

SpanEventWire to_wire(const SpanEvent& e) {
  return SpanEventWire{e.trace_id, e.span_id, e.parent_span_id, std::string(e.name), e.start_ns,
                       e.end_ns,   e.count,   e.keys,           e.metadata};
}

std::optional<std::string_view> find_known_span_name(std::string_view name) {
  for (std::string_view known : known_span_names) {
    if (known == name) return known;
  }
  return std::nullopt;
}

std::string_view intern_span_name(std::string_view name) {
  static const std::unordered_set<std::string_view> known(known_span_names.begin(), known_span_names.end());
  if (auto it = known.find(name); it != known.end()) return *it;
  static std::mutex mutex;
  // Node-based: a kept copy never moves, so views of it stay valid for the process.
  static std::unordered_set<std::string, TextHash, std::equal_to<>> kept;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = kept.find(name); it != kept.end()) return *it;
  if (kept.size() >= kMaxInternedSpanNames) return known_span_names.back();
  return *kept.emplace(name).first;
}

void record_span(SpanEvent&& event) {
  if (!tracing_enabled()) return;
  Recorder& r = recorder();
  std::unique_lock<std::mutex> lock(r.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !r.buffer) return;
  r.buffer->push(std::move(event));
  ++r.recorded;
}

void SpanGuard::finish() {
  record_span(SpanEvent{trace_id, span_id, parent_span_id, name, start_ns, now_ns(), count,
                        std::move(keys), std::move(metadata)});
}

void enable_tracing(uint64_t capacity) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (tracing_enabled() && r.buffer) return;
  if (!epoch_set.load(std::memory_order_relaxed)) {
    epoch_wall_ns = wall_ns();
    epoch_mono = std::chrono::steady_clock::now();
    epoch_set.store(true, std::memory_order_release);
  }
  if (capacity > kMaxSpanCapacity) {
    VELMOR_WARN("velmor_core::spans", "span buffer capacity lowered", ("requested", capacity),
                ("capacity", kMaxSpanCapacity));
  }
  SpanBuffer fresh;
  fresh.max_len = static_cast<size_t>(std::min(capacity, kMaxSpanCapacity));
  r.buffer = std::move(fresh);
  detail::tracing_enabled.store(true, std::memory_order_seq_cst);
}

void publish_tracing_capacity(uint64_t capacity) {
  velmor_base::settings::set("VELMOR_TRACING_CAPACITY", fmt::format("{}", capacity));
}

std::vector<SpanEvent> take_spans() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<SpanEvent> out;
  if (!r.buffer) return out;
  SpanBuffer& b = *r.buffer;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) out.push_back(std::move(b.at(i)));
  b.clear();
  return out;
}

SpanQueryResult query_spans_counted(const SpanFilter& filter) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  SpanQueryResult res;
  if (!r.buffer) return res;
  SpanBuffer& b = *r.buffer;
  res.buffer_len = b.size();
  if (filter.limit && *filter.limit == 0) return res;
  std::vector<SpanEvent>& out = res.spans;
  for (size_t i = b.size(); i-- > 0;) {
    const SpanEvent& e = b.at(i);
    // A mark ends the walk outright: spans older in the buffer are never visited.
    if (filter.min_span_id && e.span_id <= *filter.min_span_id) break;
    if (!filter.matches(e)) continue;
    out.push_back(e);
    if (filter.limit && out.size() >= *filter.limit) break;
  }
  return res;
}

std::vector<SpanEvent> query_spans(const SpanFilter& filter) { return query_spans_counted(filter).spans; }

RecordedSpans query_spans_recorded_after(const SpanFilter& filter, uint64_t position) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  RecordedSpans out;
  out.position = r.recorded;
  if (!r.buffer || position >= r.recorded || (filter.limit && *filter.limit == 0)) return out;
  SpanBuffer& b = *r.buffer;
  // The held spans are the newest `size` recorded: the i-th from the oldest has position
  // recorded - size + i + 1.
  const uint64_t size = b.size();
  const uint64_t newer = std::min<uint64_t>(r.recorded - position, size);
  for (uint64_t i = size; i-- > size - newer;) {
    const SpanEvent& e = b.at(static_cast<size_t>(i));
    if (!filter.matches(e)) continue;
    out.spans.push_back(e);
    if (filter.limit && out.spans.size() >= *filter.limit) break;
  }
  std::reverse(out.spans.begin(), out.spans.end());
  return out;
}

SpanMetadata byte_metadata(uint64_t uncompressed, uint64_t compressed) {
  double u = static_cast<double>(uncompressed);
  double c = static_cast<double>(compressed);
  double ratio = uncompressed == 0 ? 0.0 : c / u;
  double factor = compressed == 0 ? 0.0 : u / c;
  SpanMetadata out;
  out.reserve(4);
  out.emplace_back("uncompressed_bytes", fmt::format("{}", uncompressed));
  out.emplace_back("compressed_bytes", fmt::format("{}", compressed));
  out.emplace_back("compression_ratio", fmt::format("{:.6f}", ratio));
  out.emplace_back("compression_factor", fmt::format("{:.6f}", factor));
  return out;
}

void record_closed_span(std::string_view name, uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count,
                        std::vector<std::string> keys, SpanMetadata metadata) {
  if (!tracing_enabled()) return;
  SpanEvent e;
  e.span_id = new_span_id();
  e.name = name;
  e.start_ns = start_ns;
  e.end_ns = end_ns;
  e.count = count;
  e.keys = std::move(keys);
  e.metadata = std::move(metadata);
  record_span(std::move(e));
}

}  // namespace velmor_core::spans
