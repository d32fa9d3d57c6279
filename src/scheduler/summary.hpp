// Operator output of the scheduler on standard error, built from process-wide counters alone
// (timing_buckets.hpp, and the state machine's progress clock, transfer-failure total and
// tasks_completed): the periodic run summary, the completion report, the stall dump,
// and the once-a-second "scheduler.metrics" span while tracing is on.
//
// The texts are pure functions of counter snapshots and clocks; the three background threads
// are loops over an environment (sleep, clocks, counter reads, the line writer) that tests
// replace. Lines are handed over without their line feed; each is written with one write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "core/timing_buckets.hpp"

namespace velmor_scheduler::summary {

using velmor_base::settings::Duration;
using velmor_core::timing_buckets::kBucketCount;

// Every counter the reports read, each loaded once.
struct CounterSnapshot {
  std::array<uint64_t, kBucketCount> bucket_ns{};  // in BucketId order
  uint64_t sender_busy_ns = 0;
  uint64_t workers = 0, paused = 0, spill_count = 0, spill_bytes = 0, unspill_count = 0, unspill_bytes = 0;
  uint64_t disk_write_ns = 0, spill_fsync_ns = 0, disk_read_ns = 0, exec_ns = 0, threads = 0;
  uint64_t bytes_sent = 0, bytes_recv = 0, send_count = 0, send_ns = 0, recv_count = 0;
  uint64_t in_flight_transfers = 0, in_flight_bytes = 0, mem_used = 0, mem_limit = 0;
  uint64_t waiting = 0, processing = 0, memory = 0, erred = 0;
  uint64_t completed = 0, transfer_failures = 0, first_progress_ns = 0, last_progress_ns = 0;

  uint64_t bucket(velmor_core::timing_buckets::BucketId id) const { return bucket_ns[static_cast<size_t>(id)]; }
};
CounterSnapshot read_counters() noexcept;

// ---- formatters ------------------------------------------------------------------------------

// Decimal prefixes, no space: "2.5GB/s", "12MB/s", "2KB/s", "999B/s".
std::string format_rate(double bytes_per_sec);
// "{down}↓ {up}↑{suffix}", or the one that is present followed by its arrow and the suffix.
std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view suffix);
std::optional<std::string> format_network_line(uint64_t bytes, uint64_t send_ns, uint64_t sends, uint64_t elapsed_ns,
                                               uint64_t workers, uint64_t in_flight, uint64_t in_flight_bytes,
                                               uint64_t failed_delta, uint64_t failed_total);
std::optional<std::string> format_disk_line(uint64_t written, uint64_t write_ns, uint64_t writes, uint64_t read,
                                            uint64_t read_ns, uint64_t reads, uint64_t elapsed_ns, uint64_t workers);
// "memory=used/limit (p%)" or "memory=used".
std::string memory_text(uint64_t mem_used, uint64_t mem_limit);

// ---- the summary label ------------------------------------------------------------------------

// The bound address of the latest scheduler started in the process; "unknown" before any.
void set_summary_label(std::string label);
std::string summary_label();

// ---- reports ----------------------------------------------------------------------------------

// The periodic summary: remembers the values it prints as differences.
class SummaryPrinter {
 public:
  SummaryPrinter(const CounterSnapshot& initial, std::chrono::steady_clock::time_point start);
  // Whether finished tasks or failed transfers moved since the last report.
  bool has_progress(const CounterSnapshot& now) const;
  // The block for `now` at `at`; the values and the instant become the new reference.
  std::vector<std::string> report(const CounterSnapshot& now, std::chrono::steady_clock::time_point at,
                                  std::string_view label);

 private:
  CounterSnapshot last_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_at_;
};

// The block printed when a graph has been worked off, from cumulative values.
std::vector<std::string> completion_report(const CounterSnapshot& now, uint64_t wall_now_ns, std::string_view label);

// Prints the completion report unless VELMOR_SUMMARY, read again at each call, is "0",
// "false" or "off".
void maybe_print_completion_report();

// What the stall detector reads of the latest published scheduler snapshot.
struct StallSnapshot {
  std::string text;
  uint64_t published_ns = 0;  // wall clock
  bool has_work = false;
};
void publish_stall_snapshot(StallSnapshot snapshot);
std::optional<StallSnapshot> read_stall_snapshot();

// One dump per timeout period while no progress is seen and the scheduler has work.
class StallDetector {
 public:
  explicit StallDetector(Duration timeout) : timeout_ns_(to_ns(timeout)) {}
  // The dump for this check, if one is due.
  std::optional<std::vector<std::string>> check(uint64_t wall_now_ns, const CounterSnapshot& now,
                                                const std::optional<StallSnapshot>& snapshot, std::string_view label);

 private:
  static uint64_t to_ns(Duration d);
  uint64_t timeout_ns_;
  uint64_t last_report_ns_ = 0;
};

// The 29 "name=value" keys of the "scheduler.metrics" span.
std::vector<std::string> metrics_span_keys(const CounterSnapshot& now);

// ---- settings ---------------------------------------------------------------------------------

struct IntervalSetting {
  std::optional<Duration> interval;  // none: switched off
  std::optional<std::string> warning;
};
// VELMOR_SUMMARY's value (none when unset or not UTF-8): "0", "false", "off" switch the printer
// off; a duration is the interval; anything else warns and gives 5 s.
IntervalSetting parse_summary_setting(const std::optional<std::string>& value);
// VELMOR_STALL_TIMEOUT's value: a duration, or no detector (with a warning when set but bad).
IntervalSetting parse_stall_setting(const std::optional<std::string>& value);

// A zero printer interval would spin: the printer then pauses this long between checks.
inline constexpr std::chrono::milliseconds kZeroIntervalPause{100};

// ---- the background threads ----------------------------------------------------------------

// What a thread body uses of the world; tests script it.
struct ThreadEnv {
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> mono_now;
  std::function<uint64_t()> wall_now_ns;
  std::function<CounterSnapshot()> read;
  std::function<void(std::string_view)> write_line;
  std::function<std::string()> label;
  std::function<std::optional<StallSnapshot>()> snapshot;
  std::function<bool()> tracing_enabled;
  std::function<void(uint64_t start_ns, uint64_t end_ns, uint64_t count, std::vector<std::string> keys)> record_span;
  // Checked before each sleep; the real threads never stop.
  std::function<bool()> keep_going;
};
// The process's real clocks, counters, standard error and span recorder.
ThreadEnv real_env();

void run_summary_printer(Duration interval, const ThreadEnv& env);
void run_metrics_span_emitter(const ThreadEnv& env);
void run_stall_detector(Duration timeout, const ThreadEnv& env);

// Starts a named background thread running `body`; an error text when it cannot.
using ThreadStarter = std::function<velmor_base::Result<void, std::string>(std::string name, std::function<void()> body)>;

// Starts the printer (unless switched off), the metrics span emitter and the stall detector
// (when a timeout is set). A thread that cannot start costs one warning line; the others and
// the scheduler go on.
void start_background_threads(const IntervalSetting& summary, const IntervalSetting& stall,
                              const ThreadStarter& start, const ThreadEnv& env);

// Reads the two settings (writing their warnings) and starts the threads, once per process.
void init_from_env_once();

// Standard error, one write per line; tests replace it (an empty writer restores it).
using velmor_base::settings::set_stderr_writer;
using velmor_base::settings::write_stderr;

}  // namespace velmor_scheduler::summary
