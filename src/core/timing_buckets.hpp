// Process-wide figures of the scheduler service that other threads read without touching the
// scheduler state: timing buckets (time spent on the scheduler thread per kind of work),
// aggregate counters (a summary of the workers, the pending transfers and the task states)
// and the sender busy clock's totals. The progress figures the run summary also reads are the
// state machine's own: its progress clock, its transfer-failure total and the
// tasks_completed metric counter.
//
// Every figure is its own 64-bit atomic: writers on the scheduler thread add or store with
// relaxed operations, readers load each on its own, so one report need not be consistent
// across figures. Several schedulers in one process share them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_core::timing_buckets {

using Counter = std::atomic<uint64_t>;

// Total nanoseconds and number of timed events, added together.
struct Bucket {
  Counter total_ns{0};
  Counter count{0};

  void add(uint64_t ns) noexcept {
    total_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  // The time from `start` to `end` on a monotonic clock; a negative difference counts 0.
  void add_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) noexcept {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    add(d > 0 ? static_cast<uint64_t>(d) : 0);
  }
  void reset() noexcept {
    total_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
  }
};

// The buckets, in the order of the metrics span. The sender's busy time is not a bucket of its
// own: it is SenderBusy below.
enum class BucketId : uint8_t {
  Busy,
  Graph,
  Finished,
  Transitions,
  Place,
  Metrics,
  Heartbeat,
  ClientTelemetry,
  Release,
  Query,
  Observability,
  Other,
  QueueOutbound,
  DashboardUpdate,
};
inline constexpr size_t kBucketCount = 14;

// Name in the metrics span ("scheduler_busy_ns", ...) and label in the run summary ("busy", ...).
std::string_view bucket_span_name(BucketId id) noexcept;
std::string_view bucket_label(BucketId id) noexcept;

inline std::array<Bucket, kBucketCount> g_buckets;
inline Bucket& bucket(BucketId id) noexcept { return g_buckets[static_cast<size_t>(id)]; }

// Measures one event into a bucket from construction to destruction.
class BucketTimer {
 public:
  explicit BucketTimer(BucketId id) noexcept : id_(id), start_(std::chrono::steady_clock::now()) {}
  BucketTimer(const BucketTimer&) = delete;
  BucketTimer& operator=(const BucketTimer&) = delete;
  ~BucketTimer() { bucket(id_).add_between(start_, std::chrono::steady_clock::now()); }

 private:
  BucketId id_;
  std::chrono::steady_clock::time_point start_;
};

// Overwritten as a whole by update_aggregate_metrics; the four state counts also by
// refresh_state_counts.
struct Aggregates {
  Counter workers{0};
  Counter paused{0};
  Counter spill_count{0};
  Counter spill_bytes{0};
  Counter unspill_count{0};
  Counter unspill_bytes{0};
  Counter disk_write_ns{0};
  Counter spill_fsync_ns{0};
  Counter disk_read_ns{0};
  Counter exec_ns{0};
  Counter threads{0};
  Counter bytes_sent{0};
  Counter bytes_recv{0};
  Counter send_count{0};
  Counter send_ns{0};
  Counter recv_count{0};
  Counter in_flight_transfers{0};
  Counter in_flight_bytes{0};
  Counter mem_used{0};
  Counter mem_limit{0};
  Counter waiting{0};
  Counter processing{0};
  Counter memory{0};
  Counter erred{0};
};
inline Aggregates g_aggregates;

// Wall time during which at least one peer sender was writing. `active` and `busy_since_ns`
// change only under `mu`; the two totals are read without it.
struct SenderBusy {
  std::mutex mu;
  uint64_t active = 0;
  uint64_t busy_since_ns = 0;  // span clock; 0 while no interval is open
  Counter busy_total_ns{0};
  Counter busy_intervals{0};

  // A flush starts / ends at span-clock time `now_ns`. Overlapping flushes count once.
  void open(uint64_t now_ns) noexcept;
  void close(uint64_t now_ns) noexcept;
  // busy_since_ns read under the mutex (for the dashboard, which adds the open interval).
  uint64_t open_since() noexcept;
};
inline SenderBusy g_sender_busy;

// Recomputes every aggregate counter from the state: one pass over the workers, one over the
// pending transfers and one over the per-prefix records. Sums of worker figures saturate.
void update_aggregate_metrics(const scheduler::SchedulerState& state) noexcept;
// Only the four state counts, from the per-prefix records.
void refresh_state_counts(const scheduler::SchedulerState& state) noexcept;

// Zeroes the buckets, the aggregate counters, the state machine's progress clock and
// transfer-failure total, and the sender busy totals (an open busy interval still closes
// normally). Part of the module's reset_metrics, which zeroes tasks_completed itself.
void reset() noexcept;

}  // namespace velmor_core::timing_buckets
