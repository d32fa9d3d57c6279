// The allocator's trim threshold, taken from the environment at import, and the memory
// hygiene of every heartbeat tick: when to ask the allocator to give free memory back and
// when to run Python's garbage collector.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "worker/sysinfo.hpp"

namespace velmor_worker {

// Reads VELMOR_MALLOC_TRIM_THRESHOLD_BYTES, else MALLOC_TRIM_THRESHOLD_, and applies the
// first one that is set (the first wins even when both are).
void configure_malloc_trim_threshold();

namespace malloc_trim {
// The work of configure_malloc_trim_threshold, returning the value it applied.
std::optional<int> apply_from_environment();
}  // namespace malloc_trim

namespace malloc_trim {

// Applies a threshold text (decimal bytes) to glibc's allocator. Returns the value applied;
// nothing is applied for a text that is not a byte count that fits the allocator's field.
std::optional<int> parse_trim_threshold(std::string_view text);

// Asks glibc to give free memory at the top of every arena back to the system; true when
// some was released.
bool release_free_memory();

// A worker's large values (numpy chunks of a few MB, pickled results) come and go by the
// thousand. glibc's own defaults hand each such block back to the system as it is freed and
// take fresh zero-filled pages for the next: on a run of 8 MB chunks the page faults cost
// more than the copies the data needs. A worker process whose allocator nobody tuned serves
// blocks below kWorkerMmapThreshold from its heaps and trims a heap only above
// kWorkerTrimThreshold; the memory hygiene's trims still give free memory back when the
// worker is idle or under pressure. Blocks from kWorkerMmapThreshold up are mapped on their
// own and go back to the system as they are freed: malloc_trim cannot reach the free top of
// a thread's heap, so what a heap keeps stays bounded by the trim threshold.
inline constexpr int kWorkerMmapThreshold = 16 << 20;
inline constexpr int kWorkerTrimThreshold = 64 << 20;  // one thread heap's size

// True when none of the variables through which a user tunes glibc's allocator is set.
bool allocator_untuned(const std::function<std::optional<std::string>(std::string_view)>& lookup);

// Applies the worker thresholds above, once per process, when allocator_untuned holds for
// the environment. Returns whether this process runs with them.
bool apply_worker_allocator_defaults();

// ---- memory hygiene ------------------------------------------------------------------------

using Instant = std::chrono::steady_clock::time_point;

struct HygieneSettings {
  bool trim_on_spill = false;   // VELMOR_MALLOC_TRIM_ON_SPILL
  bool trim_auto = true;        // VELMOR_MALLOC_TRIM_AUTO
  bool gc_on_pressure = false;  // VELMOR_PYTHON_GC_ON_PRESSURE
  uint64_t interval_secs = 10;  // VELMOR_MALLOC_TRIM_INTERVAL_SECS, at least 1
  uint64_t idle_secs = 10;      // VELMOR_MALLOC_TRIM_IDLE_SECS, at least 1
  uint64_t min_rss_excess_bytes = 256ULL << 20;
  uint64_t min_free_bytes = 512ULL << 20;
  // Set when the allocator keeps freed blocks for reuse (apply_worker_allocator_defaults):
  // an idle worker, or one under memory pressure, with at least this much free in the
  // allocator trims at once, without the minimums above, so what a run kept goes back as it
  // ends. 0: no such trim.
  uint64_t retained_free_bytes = 0;
  friend bool operator==(const HygieneSettings&, const HygieneSettings&) = default;
};

// The settings from a lookup of their texts (none: unset or not UTF-8). Bad values give
// the defaults silently.
HygieneSettings hygiene_settings_from(const std::function<std::optional<std::string>(std::string_view)>& lookup);
// The same from the environment.
HygieneSettings read_hygiene_settings();

// Kept by the heartbeat across ticks; all absent at start.
struct HygieneInstants {
  std::optional<Instant> last_trim;
  std::optional<Instant> last_gc;
  std::optional<Instant> idle_since;
  // Allocator free bytes at the last trim of this idle spell (0 while busy): freed memory the
  // trim already gave back stays counted as free, so only what was freed since counts anew.
  uint64_t free_at_idle_trim = 0;
};

// One tick's figures.
struct HygieneInputs {
  bool pressure = false;  // memory pressure or paused
  bool idle = false;      // no task ready, executing, waiting or waiting on disk
  bool io = false;        // a spill, read-back or receive-to-disk in flight
  int64_t inbound_in_flight_bytes = 0;
  uint64_t rss_bytes = 0;
  uint64_t managed_bytes = 0;
  // From the allocator snapshot; 0 when there is none.
  uint64_t allocator_free_bytes = 0;
  uint64_t allocator_allocated_bytes = 0;
  uint64_t allocator_mmap_bytes = 0;
};

enum class TrimReason : uint8_t { Pressure, Idle };
std::string_view reason_text(TrimReason r);  // "pressure" or "idle"

struct HygieneDecision {
  bool run_gc = false;
  std::optional<TrimReason> trim;
  friend bool operator==(const HygieneDecision&, const HygieneDecision&) = default;
};

// What to start on this tick; records the starts (and the idle clock) in `instants`.
HygieneDecision hygiene_step(const HygieneSettings& settings, HygieneInstants& instants, const HygieneInputs& in,
                             Instant now);

// Process and allocator figures before and after a job.
struct MemoryFigures {
  uint64_t rss = 0;
  uint64_t cgroup_nonreclaimable = 0;
  uint64_t cgroup_current = 0;
  uint64_t arena_free = 0;
  uint64_t arena = 0;
  uint64_t mmap = 0;
};
MemoryFigures read_memory_figures(const sysinfo::SysinfoSource& src = sysinfo::host_source());

// The trim job, on the blocking pool: trims and logs what it gave back (debug, "memory").
void run_trim_job(TrimReason reason, uint64_t managed_bytes,
                  const sysinfo::SysinfoSource& src = sysinfo::host_source(),
                  const std::function<bool()>& trim = &release_free_memory);

// Runs Python's gc.collect (supplied by the host, which owns the interpreter): the count
// of collected objects, or the Python error's text.
using GcCollect = std::function<velmor_base::Result<uint64_t, std::string>()>;
// The garbage-collection job, on the blocking pool: collects and logs (info, "memory"), or
// warns with the failure.
void run_gc_job(const GcCollect& collect, uint64_t managed_bytes,
                const sysinfo::SysinfoSource& src = sysinfo::host_source());

// The log lines of the two jobs.
std::string gc_log_line(uint64_t collected, double elapsed_ms, uint64_t managed_bytes, const MemoryFigures& before,
                        const MemoryFigures& after);
std::string trim_log_line(TrimReason reason, bool released, double elapsed_ms, uint64_t managed_bytes,
                          const MemoryFigures& before, const MemoryFigures& after);

}  // namespace malloc_trim
}  // namespace velmor_worker
