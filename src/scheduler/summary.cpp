/*
 * Turns the scheduler's running counters into text blocks on stderr (a periodic summary, a
 * completion report and a stall dump) and into metrics spans. read_counters copies the shared
 * atomics into a plain CounterSnapshot, and the formatters work on such copies; SummaryPrinter
 * subtracts the previously reported copy to get figures for the interval. The run_ loops take
 * their clocks, sleep, counters and output from a ThreadEnv, so they hold no direct tie to real
 * time or stderr. The label and the latest stall snapshot are shared process-wide, each behind its
 * own mutex. init_from_env_once reads the settings once and starts the loops on detached threads.
 */
#include "scheduler/summary.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/settings.hpp"
#include "base/runtime/loop.hpp"
#include "base/text.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/spans.hpp"

namespace velmor_scheduler::summary {

namespace tb = velmor_core::timing_buckets;
using tb::BucketId;
using velmor_base::format_bytes;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps to the maximum instead of wrapping. The division tests for overflow beforehand, and the
// check for a == 0 keeps it from dividing by zero: with a = 2 and b = kMax, b exceeds kMax / 2, so
// the result is kMax.
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
// Growth between two readings, held at 0 when the later one is smaller: delta(9, 5) is 4 and
// delta(5, 9) is 0, where plain unsigned subtraction would wrap to a huge number.
uint64_t delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }
double f(uint64_t v) { return static_cast<double>(v); }
// A percentage of `part` over `whole`; 0 for an empty whole.
double pct(uint64_t part, uint64_t whole) { return whole == 0 ? 0.0 : f(part) / f(whole) * 100.0; }
std::string no_decimals(double v) { return fmt::format("{:.0f}", v); }

// Nanoseconds since the system clock's epoch, or 0 for a time at or before it. It is wall time and
// can be stepped, so callers subtract with delta.
uint64_t wall_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Relaxed order is enough because each counter is read for its own value and none is used to
// publish other data.
uint64_t ld(const tb::Counter& c) { return c.load(std::memory_order_relaxed); }

std::mutex g_label_mu;
// Unset until set_summary_label is called; readers then get "unknown".
std::optional<std::string> g_label;

std::mutex g_snapshot_mu;
// Holds only the latest snapshot; publishing replaces the one before.
std::optional<StallSnapshot> g_snapshot;

// The snapshot text, one entry per line; keys and reasons in it came from peers.
void append_lines(std::vector<std::string>& out, std::string_view text) {
  // A final newline adds no empty entry, while an empty line in the middle is kept: "a\n\nb\n"
  // gives "a", "" and "b". Each piece is escaped after the split, so the newlines that separate
  // entries still work as separators.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(velmor_base::escape_line(text));
      return;
    }
    out.push_back(velmor_base::escape_line(text.substr(0, nl)));
    text.remove_prefix(nl + 1);
  }
}

std::string cluster_line(const CounterSnapshot& c) {
  return fmt::format("  cluster: workers={} {}", c.workers, memory_text(c.mem_used, c.mem_limit));
}

std::string errors_line(const CounterSnapshot& c) { return fmt::format("  errors:  {} tasks failed", c.erred); }

}  // namespace

// Loads the counters one after another without a lock, so fields of one snapshot may come from
// slightly different moments. Many are running totals that mean something per interval only after
// subtraction; others, such as waiting or mem_used, are printed as current values.
CounterSnapshot read_counters() noexcept {
  CounterSnapshot s;
  // The array index is the numeric BucketId, which metrics_span_keys relies on when it casts the
  // index back.
  for (size_t i = 0; i < kBucketCount; ++i) s.bucket_ns[i] = ld(tb::g_buckets[i].total_ns);
  s.sender_busy_ns = ld(tb::g_sender_busy.busy_total_ns);
  const auto& a = tb::g_aggregates;
  s.workers = ld(a.workers);
  s.paused = ld(a.paused);
  s.spill_count = ld(a.spill_count);
  s.spill_bytes = ld(a.spill_bytes);
  s.unspill_count = ld(a.unspill_count);
  s.unspill_bytes = ld(a.unspill_bytes);
  s.disk_write_ns = ld(a.disk_write_ns);
  s.spill_fsync_ns = ld(a.spill_fsync_ns);
  s.disk_read_ns = ld(a.disk_read_ns);
  s.exec_ns = ld(a.exec_ns);
  s.threads = ld(a.threads);
  s.bytes_sent = ld(a.bytes_sent);
  s.bytes_recv = ld(a.bytes_recv);
  s.send_count = ld(a.send_count);
  s.send_ns = ld(a.send_ns);
  s.recv_count = ld(a.recv_count);
  s.in_flight_transfers = ld(a.in_flight_transfers);
  s.in_flight_bytes = ld(a.in_flight_bytes);
  s.mem_used = ld(a.mem_used);
  s.mem_limit = ld(a.mem_limit);
  s.waiting = ld(a.waiting);
  s.processing = ld(a.processing);
  s.memory = ld(a.memory);
  s.erred = ld(a.erred);
  // The progress figures are the state machine's: tasks it accepted as finished, keys of the
  // transfers it failed, and its progress clock.
  s.completed = ld(velmor_core::metric_counters::scheduler.tasks_completed);
  s.transfer_failures = ld(velmor_core::scheduler::transfers_failed_total());
  const velmor_core::scheduler::ProgressClock& clock = velmor_core::scheduler::progress_clock();
  s.first_progress_ns = ld(clock.first_ns);
  s.last_progress_ns = ld(clock.last_ns);
  return s;
}

// Decimal units, with the threshold tested before rounding: 1.5e9 gives "1.5GB/s" and 2.4e6 gives
// "2MB/s", but 999999 is still below the MB step and prints as "1000KB/s".
std::string format_rate(double r) {
  if (r >= 1e9) return fmt::format("{:.1f}GB/s", r / 1e9);
  if (r >= 1e6) return fmt::format("{:.0f}MB/s", r / 1e6);
  if (r >= 1e3) return fmt::format("{:.0f}KB/s", r / 1e3);
  return fmt::format("{:.0f}B/s", r);
}

// The suffix is written once, after the last value present: "3", "5" and " chunks" give "3↓ 5↑
// chunks", and "3" alone gives "3↓ chunks". With neither value the result is empty.
std::string format_pair(const std::optional<std::string>& down, const std::optional<std::string>& up,
                        std::string_view suffix) {
  if (down && up) return fmt::format("{}\u2193 {}\u2191{}", *down, *up, suffix);
  if (down) return fmt::format("{}\u2193{}", *down, suffix);
  if (up) return fmt::format("{}\u2191{}", *up, suffix);
  return {};
}

// Returns nothing when there was no traffic, nothing is in flight and no transfer has ever failed.
// A past failure therefore keeps the line visible through failed_total even in a quiet interval.
std::optional<std::string> format_network_line(uint64_t bytes, uint64_t send_ns, uint64_t sends, uint64_t elapsed_ns,
                                               uint64_t workers, uint64_t in_flight, uint64_t in_flight_bytes,
                                               uint64_t failed_delta, uint64_t failed_total) {
  if (bytes == 0 && in_flight == 0 && failed_delta == 0 && failed_total == 0) return std::nullopt;
  // Send time is summed over the workers, so it is measured against elapsed time multiplied by
  // workers: 5s of sending by 2 workers in 10s is 5 / 20, or 25%. A worker count of 0 is taken as
  // 1 to keep the denominator usable.
  const uint64_t denominator = sat_mul(elapsed_ns, std::max<uint64_t>(workers, 1));
  const double secs = f(elapsed_ns) / 1e9;
  const double rate = secs > 0 ? f(bytes) / secs : 0.0;
  std::vector<std::string> parts;
  parts.push_back(format_bytes(bytes));
  if (send_ns != 0) parts.push_back(no_decimals(pct(send_ns, denominator)) + "%");
  parts.push_back(format_rate(rate));
  // Average size per send; the part is left out when there were no sends, which also avoids
  // dividing by zero.
  if (sends != 0) parts.push_back(format_bytes(bytes / sends) + " msgs");
  if (in_flight != 0) parts.push_back(fmt::format("in-flight={} ({})", in_flight, format_bytes(in_flight_bytes)));
  if (failed_delta != 0 || failed_total != 0) {
    // The split form appears only when it adds something: a delta of 1 with a total of 4 gives
    // "failed=+1 (total 4)", while a delta of 0 or 4 with that total gives plain "failed=4".
    if (failed_delta == 0 || failed_delta == failed_total) {
      parts.push_back(fmt::format("failed={}", failed_total));
    } else {
      parts.push_back(fmt::format("failed=+{} (total {})", failed_delta, failed_total));
    }
  }
  return fmt::format("{}", fmt::join(parts, "  "));
}

// Writes take the down arrow and reads the up arrow, in four groups: bytes, share of worker time,
// rate and average chunk. Returns nothing when no bytes moved either way.
std::optional<std::string> format_disk_line(uint64_t written, uint64_t write_ns, uint64_t writes, uint64_t read,
                                            uint64_t read_ns, uint64_t reads, uint64_t elapsed_ns, uint64_t workers) {
  if (written == 0 && read == 0) return std::nullopt;
  const uint64_t denominator = sat_mul(elapsed_ns, std::max<uint64_t>(workers, 1));
  const double secs = f(elapsed_ns) / 1e9;
  const double write_rate = secs > 0 ? f(written) / secs : 0.0;
  const double read_rate = secs > 0 ? f(read) / secs : 0.0;
  // Both averages are computed even for a direction that will not be shown, so each needs its own
  // guard against a zero count.
  const uint64_t avg_write = writes == 0 ? 0 : written / writes;
  const uint64_t avg_read = reads == 0 ? 0 : read / reads;
  // Whether a direction is shown depends on its bytes, not on the value being formatted. With
  // writes only, all four groups show just the down arrow, even where the figure rounds to 0%.
  auto pair = [&](std::string down, std::string up, std::string_view suffix) {
    return format_pair(written != 0 ? std::optional<std::string>(std::move(down)) : std::nullopt,
                       read != 0 ? std::optional<std::string>(std::move(up)) : std::nullopt, suffix);
  };
  std::vector<std::string> parts;
  parts.push_back(pair(format_bytes(written), format_bytes(read), ""));
  parts.push_back(pair(no_decimals(pct(write_ns, denominator)) + "%", no_decimals(pct(read_ns, denominator)) + "%", ""));
  parts.push_back(pair(format_rate(write_rate), format_rate(read_rate), ""));
  parts.push_back(pair(format_bytes(avg_write), format_bytes(avg_read), " chunks"));
  return fmt::format("{}", fmt::join(parts, "  "));
}

// Without a known limit there is nothing to take a percentage of, so only the used amount is
// printed.
std::string memory_text(uint64_t mem_used, uint64_t mem_limit) {
  if (mem_limit != 0) {
    return fmt::format("memory={}/{} ({}%)", format_bytes(mem_used), format_bytes(mem_limit),
                       no_decimals(pct(mem_used, mem_limit)));
  }
  return "memory=" + format_bytes(mem_used);
}

void set_summary_label(std::string label) {
  std::lock_guard<std::mutex> lock(g_label_mu);
  g_label = std::move(label);
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// label.
std::string summary_label() {
  std::lock_guard<std::mutex> lock(g_label_mu);
  return g_label.value_or("unknown");
}

// The initial snapshot is the baseline: the first report covers growth since construction, not
// since the counters began.
SummaryPrinter::SummaryPrinter(const CounterSnapshot& initial, std::chrono::steady_clock::time_point start)
    : last_(initial), start_(start), last_at_(start) {}

// Compares with the last reported snapshot, not the last one read. Only finished tasks and failed
// transfers count; a change in memory use or bytes sent alone does not trigger a report.
bool SummaryPrinter::has_progress(const CounterSnapshot& now) const {
  return now.completed != last_.completed || now.transfer_failures != last_.transfer_failures;
}

// Reports the interval since the previous call and then makes `c` the new baseline, so each call
// consumes its interval. Sections with nothing to show are skipped, but the header is printed
// regardless.
std::vector<std::string> SummaryPrinter::report(const CounterSnapshot& c, std::chrono::steady_clock::time_point at,
                                                std::string_view label) {
  const auto since = [](auto a, auto b) -> uint64_t {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count();
    return ns > 0 ? static_cast<uint64_t>(ns) : 0;
  };
  const uint64_t dt_ns = since(at, last_at_);
  const uint64_t uptime_ns = since(at, start_);
  // A reference, not a copy, so last_ must not be overwritten until the last line has been built.
  const CounterSnapshot& p = last_;
  std::vector<std::string> out;
  out.push_back(fmt::format("=== Velmor Summary [{}] @ {}s ===", label, no_decimals(f(uptime_ns) / 1e9)));
  if (c.workers != 0) out.push_back(cluster_line(c));

  // Execution time is summed over threads and disk time over workers, hence the two denominators.
  // Over 5s with 8 threads there are 40 thread-seconds, so 10s of execution gives 25%. The lower
  // bound of 1 keeps the denominator above zero when no time has passed.
  const uint64_t per_thread = std::max<uint64_t>(sat_mul(dt_ns, std::max<uint64_t>(c.threads, 1)), 1);
  const uint64_t per_worker = std::max<uint64_t>(sat_mul(dt_ns, std::max<uint64_t>(c.workers, 1)), 1);
  const double exec = pct(delta(c.exec_ns, p.exec_ns), per_thread);
  const double disk_read = pct(delta(c.disk_read_ns, p.disk_read_ns), per_worker);
  // Fsync time is counted as writing, here and in the disk line, so both lines rest on the same
  // total.
  const double disk_write =
      pct(delta(c.disk_write_ns + c.spill_fsync_ns, p.disk_write_ns + p.spill_fsync_ns), per_worker);
  if (exec > 0.1 || disk_read + disk_write > 0.1) {
    out.push_back(fmt::format("  time:    exec={}% disk-read={}% disk-write={}%", no_decimals(exec),
                              no_decimals(disk_read), no_decimals(disk_write)));
  }

  const uint64_t busy = delta(c.bucket(BucketId::Busy), p.bucket(BucketId::Busy));
  const uint64_t sender = delta(c.sender_busy_ns, p.sender_busy_ns);
  if (busy != 0 || sender != 0) {
    // Scheduler and sender time are set against plain elapsed time, with no multiplication by
    // threads or workers.
    const uint64_t span = std::max<uint64_t>(dt_ns, 1);
    // Milliseconds spent in a bucket during this interval, not since the start.
    auto ms = [&](BucketId id) { return no_decimals(f(delta(c.bucket(id), p.bucket(id))) / 1e6); };
    out.push_back(fmt::format(
        "  sched:   busy={:.1f}% sender={:.1f}% (finished={}ms graph={}ms transitions={}ms place={}ms metrics={}ms "
        "heartbeat={}ms telemetry={}ms release={}ms query={}ms observe={}ms other={}ms queue={}ms dash={}ms)",
        pct(busy, span), pct(sender, span), ms(BucketId::Finished), ms(BucketId::Graph), ms(BucketId::Transitions),
        ms(BucketId::Place), ms(BucketId::Metrics), ms(BucketId::Heartbeat), ms(BucketId::ClientTelemetry),
        ms(BucketId::Release), ms(BucketId::Query), ms(BucketId::Observability), ms(BucketId::Other),
        ms(BucketId::QueueOutbound), ms(BucketId::DashboardUpdate)));
  }

  // The finished count is a running total, so once a task has completed this line appears in later
  // reports even when no task is left.
  if (c.waiting != 0 || c.processing != 0 || c.memory != 0 || c.completed != 0) {
    const double secs = f(dt_ns) / 1e9;
    // The rate is for the interval and is rounded to a whole number: 12 tasks in 5s is 2.4, shown
    // as 2/s. The finished figure on the same line is the overall total.
    const double rate = secs > 0 ? std::round(f(delta(c.completed, p.completed)) / secs) : 0.0;
    out.push_back(fmt::format("  tasks:   {:.0f}/s waiting={} processing={} memory={} finished={}", rate, c.waiting,
                              c.processing, c.memory, c.completed));
  }
  const uint64_t failed = delta(c.transfer_failures, p.transfer_failures);
  // Traffic is given as interval growth, while the in-flight figures are current values. The
  // failure count goes in both ways so the line can show new failures beside the total.
  if (auto net = format_network_line(delta(c.bytes_sent, p.bytes_sent), delta(c.send_ns, p.send_ns),
                                     delta(c.send_count, p.send_count), dt_ns, c.workers, c.in_flight_transfers,
                                     c.in_flight_bytes, failed, c.transfer_failures)) {
    out.push_back("  network: " + *net);
  }
  if (auto disk = format_disk_line(
          delta(c.spill_bytes, p.spill_bytes), delta(c.disk_write_ns + c.spill_fsync_ns, p.disk_write_ns + p.spill_fsync_ns),
          delta(c.spill_count, p.spill_count), delta(c.unspill_bytes, p.unspill_bytes),
          delta(c.disk_read_ns, p.disk_read_ns), delta(c.unspill_count, p.unspill_count), dt_ns, c.workers)) {
    out.push_back("  disk:    " + *disk);
  }
  if (c.paused != 0) {
    std::string line = fmt::format("  paused:  {}/{} workers", c.paused, c.workers);
    if (c.mem_limit != 0) line += fmt::format(" ({}% memory)", no_decimals(pct(c.mem_used, c.mem_limit)));
    out.push_back(std::move(line));
  }
  if (c.erred != 0) out.push_back(errors_line(c));
  // Updated last, because `p` and dt_ns above still needed the old values.
  last_ = c;
  last_at_ = at;
  return out;
}

// Uses the totals as they stand, without a baseline, so the figures cover the whole run. Time is
// counted from the first progress, which leaves out the wait before any work was done.
std::vector<std::string> completion_report(const CounterSnapshot& c, uint64_t wall_now_ns, std::string_view label) {
  // With no progress recorded the elapsed time is 1ns rather than 0, which keeps it a usable
  // divisor.
  const uint64_t elapsed = c.first_progress_ns != 0 ? delta(wall_now_ns, c.first_progress_ns) : 1;
  std::vector<std::string> out;
  out.push_back(fmt::format("=== Velmor Complete [{}] ===", label));
  if (c.workers != 0) out.push_back(cluster_line(c));
  out.push_back(fmt::format("  tasks:   memory={} finished={}", c.memory, c.completed));
  // The total is passed as the delta too, which selects the plain "failed=N" form.
  if (auto net = format_network_line(c.bytes_sent, c.send_ns, c.send_count, elapsed, c.workers, c.in_flight_transfers,
                                     c.in_flight_bytes, c.transfer_failures, c.transfer_failures)) {
    out.push_back("  network: " + *net);
  }
  if (auto disk = format_disk_line(c.spill_bytes, c.disk_write_ns + c.spill_fsync_ns, c.spill_count, c.unspill_bytes,
                                   c.disk_read_ns, c.unspill_count, elapsed, c.workers)) {
    out.push_back("  disk:    " + *disk);
  }
  if (c.erred != 0) out.push_back(errors_line(c));
  return out;
}

// Obeys the same off words as the periodic summary, so one setting silences both. The setting is
// read at each call, unlike the one the printer thread was started with.
void maybe_print_completion_report() {
  const auto value = velmor_base::settings::get("VELMOR_SUMMARY");
  if (value && velmor_base::settings::is_one_of(*value, {"0", "false", "off"})) return;
  // One write for the block: a system call per line would cost each completion several.
  std::string block;
  for (const auto& line : completion_report(read_counters(), wall_now(), summary_label())) {
    if (!block.empty()) block += '\n';
    block += line;
  }
  if (!block.empty()) write_stderr(block);
}

void publish_stall_snapshot(StallSnapshot snapshot) {
  std::lock_guard<std::mutex> lock(g_snapshot_mu);
  g_snapshot = std::move(snapshot);
}

std::optional<StallSnapshot> read_stall_snapshot() {
  std::lock_guard<std::mutex> lock(g_snapshot_mu);
  // Copied out under the lock, so the stall detector can format it while a new snapshot is being
  // published.
  return g_snapshot;
}

// A zero or negative duration becomes 0, since the detector compares unsigned nanoseconds.
uint64_t StallDetector::to_ns(Duration d) {
  const auto ns = d.to_chrono().count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Returns a dump when the last progress is older than the timeout, and repeats it at most once per
// timeout while the stall lasts. With a 30s timeout and progress at 100s, a check at 130s is
// silent, one at 131s reports, and the next report needs a check after 161s.
std::optional<std::vector<std::string>> StallDetector::check(uint64_t now, const CounterSnapshot& c,
                                                             const std::optional<StallSnapshot>& snapshot,
                                                             std::string_view label) {
  // Zero means no progress has been recorded yet, so a scheduler that has not begun its work is
  // not called stalled.
  if (c.last_progress_ns == 0) return std::nullopt;
  const uint64_t since = delta(now, c.last_progress_ns);
  if (since <= timeout_ns_) {
    // Progress ends the stall, and clearing the time lets the next one be reported as soon as its
    // own timeout passes.
    last_report_ns_ = 0;
    return std::nullopt;
  }
  if (last_report_ns_ != 0 && delta(now, last_report_ns_) <= timeout_ns_) return std::nullopt;
  // An idle scheduler is not stalled. last_report_ns_ stays as it was, so if work shows up without
  // progress, the next check can report without a further wait. A missing snapshot does not
  // suppress the report.
  if (snapshot && !snapshot->has_work) return std::nullopt;
  std::vector<std::string> out;
  out.emplace_back();
  out.push_back(fmt::format("=== STALL DETECTED [{}]: No progress for {}s ===", label, no_decimals(f(since) / 1e9)));
  if (c.workers != 0) {
    out.push_back(fmt::format("  workers: {} ({} paused) {}", c.workers, c.paused, memory_text(c.mem_used, c.mem_limit)));
  }
  out.push_back(fmt::format("  tasks: waiting={} processing={} memory={} completed={}", c.waiting, c.processing, c.memory,
                            c.completed));
  if (snapshot) {
    // The snapshot is published separately from the counters, so its age tells the reader how far
    // the text below may lag behind them.
    out.push_back(fmt::format("snapshot_age={:.3f}s", f(delta(now, snapshot->published_ns)) / 1e9));
    append_lines(out, snapshot->text);
  } else {
    out.emplace_back("state: no scheduler snapshot has been published yet");
  }
  out.emplace_back("=== END STALL DUMP ===");
  out.emplace_back();
  // Set only when a dump is really returned; the early returns must not start the quiet period.
  last_report_ns_ = now;
  return out;
}

// Builds "name=value" strings from the raw snapshot. Running totals stay totals here, so a reader
// who wants a rate has to subtract neighbouring spans.
std::vector<std::string> metrics_span_keys(const CounterSnapshot& c) {
  std::vector<std::string> keys;
  keys.reserve(29);
  auto add = [&](std::string_view name, uint64_t v) { keys.push_back(fmt::format("{}={}", name, v)); };
  add("waiting", c.waiting);
  add("processing", c.processing);
  add("memory", c.memory);
  add("completed", c.completed);
  add("workers", c.workers);
  add("paused", c.paused);
  add("mem_used", c.mem_used);
  add("mem_limit", c.mem_limit);
  add("spill_bytes", c.spill_bytes);
  add("unspill_bytes", c.unspill_bytes);
  add("bytes_sent", c.bytes_sent);
  add("bytes_recv", c.bytes_recv);
  add("disk_write_ns", c.disk_write_ns);
  add("disk_read_ns", c.disk_read_ns);
  add(tb::bucket_span_name(BucketId::Busy), c.bucket(BucketId::Busy));
  add("scheduler_sender_busy_ns", c.sender_busy_ns);
  // Busy was added above by name, so the loop starts at Graph and runs to the last bucket. It
  // relies on the enum order: a bucket placed before Graph would not be picked up here.
  for (size_t i = static_cast<size_t>(BucketId::Graph); i < kBucketCount; ++i) {
    add(tb::bucket_span_name(static_cast<BucketId>(i)), c.bucket_ns[i]);
  }
  return keys;
}

// Unset gives the default of 5s, an off word gives no interval, and text that cannot be parsed
// gives the default together with a warning for the caller to print.
IntervalSetting parse_summary_setting(const std::optional<std::string>& value) {
  constexpr Duration kDefault = Duration::from_secs(5);
  if (!value) return {kDefault, std::nullopt};
  // Tested before parse_duration, so "0" switches the printer off instead of being read as an
  // interval of zero.
  if (velmor_base::settings::is_one_of(*value, {"0", "false", "off"})) return {std::nullopt, std::nullopt};
  if (auto d = velmor_base::settings::parse_duration(*value)) return {*d, std::nullopt};
  return {kDefault, velmor_base::settings::unusable_line("VELMOR_SUMMARY", *value,
                                                        "not a duration such as 5, 5s or 500ms, nor 0, false or off",
                                                        "the default 5s")};
}

// Stall reports are opt-in: unset means none, and an unusable value also means none but carries a
// warning. Unlike the summary setting, there are no off words here.
IntervalSetting parse_stall_setting(const std::optional<std::string>& value) {
  if (!value) return {};
  if (auto d = velmor_base::settings::parse_duration(*value)) return {*d, std::nullopt};
  return {std::nullopt, velmor_base::settings::unusable_line("VELMOR_STALL_TIMEOUT", *value,
                                                            "not a duration such as 30, 30s or 500ms",
                                                            "the default: no stall reports")};
}

// Binds the loops to the real clocks, counters and stderr. Elapsed time for summaries comes from
// the steady clock, while stall checks and spans use wall time.
ThreadEnv real_env() {
  ThreadEnv env;
  env.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  env.wall_now_ns = wall_now;
  env.read = read_counters;
  env.write_line = write_stderr;
  env.label = summary_label;
  env.snapshot = read_stall_snapshot;
  env.tracing_enabled = [] { return velmor_core::spans::tracing_enabled(); };
  env.record_span = [](uint64_t start, uint64_t end, uint64_t count, std::vector<std::string> keys) {
    velmor_core::spans::record_closed_span("scheduler.metrics", start, end, count, std::move(keys), {});
  };
  // Constantly true, so with this environment the loops run until the process ends.
  env.keep_going = [] { return true; };
  return env;
}

// Sleeps at least one interval before each report and stays silent while nothing progresses. The
// baseline does not move in quiet intervals, so the next report covers them as well: with a 5s
// interval, 15s of quiet and then 40 finished tasks, it shows 40 tasks over 20s, or 2/s.
void run_summary_printer(Duration interval, const ThreadEnv& env) {
  const std::chrono::nanoseconds pause =
      interval.is_zero() ? std::chrono::nanoseconds(kZeroIntervalPause) : interval.to_chrono();
  SummaryPrinter printer(env.read(), env.mono_now());
  for (;;) {
    CounterSnapshot now;
    do {
      // Asked before each sleep, so a request to stop takes effect only after the current sleep
      // and any report that follows it.
      if (!env.keep_going()) return;
      env.sleep(pause);
      now = env.read();
    } while (!printer.has_progress(now));
    for (const auto& line : printer.report(now, env.mono_now(), env.label())) env.write_line(line);
  }
}

// Emits about one span per second while tracing is on. Each span starts where the one before
// ended, so they leave no gaps. While tracing is off t0 stays put, and the first span after it is
// turned on reaches back over the whole pause.
void run_metrics_span_emitter(const ThreadEnv& env) {
  uint64_t t0 = env.wall_now_ns();
  for (;;) {
    do {
      if (!env.keep_going()) return;
      env.sleep(std::chrono::seconds(1));
    } while (!env.tracing_enabled());
    const uint64_t t1 = env.wall_now_ns();
    const CounterSnapshot c = env.read();
    env.record_span(t0, t1, c.completed, metrics_span_keys(c));
    t0 = t1;
  }
}

// Polls every 5s, so a stall is noticed up to about 5s after the timeout has passed, and a timeout
// shorter than that cannot bring reports closer together than the polling.
void run_stall_detector(Duration timeout, const ThreadEnv& env) {
  StallDetector detector(timeout);
  for (;;) {
    if (!env.keep_going()) return;
    env.sleep(std::chrono::seconds(5));
    const CounterSnapshot c = env.read();
    // The detector makes the same test; doing it here first avoids copying the snapshot and label
    // before there is any progress to measure from.
    if (c.last_progress_ns == 0) continue;
    // Read after the counters, so progress made up to the snapshot normally lies at or before this
    // time. If the clock was stepped back, delta gives 0 and no stall is reported.
    const uint64_t now = env.wall_now_ns();
    if (auto dump = detector.check(now, c, env.snapshot(), env.label())) {
      for (const auto& line : *dump) env.write_line(line);
    }
  }
}

// The summary and stall threads start only when their setting gives an interval. The metrics
// thread is launched regardless and merely sleeps while tracing is off.
void start_background_threads(const IntervalSetting& summary, const IntervalSetting& stall,
                              const ThreadStarter& start, const ThreadEnv& env) {
  auto launch = [&](std::string name, std::function<void()> body) {
    auto r = start(name, std::move(body));
    // A thread that cannot start costs only its own reports: the warning is written and the
    // remaining threads are still tried.
    if (!r.ok()) {
      env.write_line(fmt::format("Warning: could not start the {} thread ({}); the scheduler runs on without it", name,
                                 r.error()));
    }
  };
  if (summary.interval) {
    // The interval and the environment are captured by value, because the thread outlives this
    // call and its reference parameters.
    launch("run summary", [d = *summary.interval, env] { run_summary_printer(d, env); });
  }
  launch("metrics span", [env] { run_metrics_span_emitter(env); });
  if (stall.interval) {
    launch("stall detector", [d = *stall.interval, env] { run_stall_detector(d, env); });
  }
}

// Safe to call repeatedly and from several threads: the first call does the work, concurrent
// callers wait for it, and later ones do nothing. Changing the variables afterwards does not
// affect the intervals of running threads.
void init_from_env_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const IntervalSetting summary = parse_summary_setting(velmor_base::settings::get("VELMOR_SUMMARY"));
    const IntervalSetting stall = parse_stall_setting(velmor_base::settings::get("VELMOR_STALL_TIMEOUT"));
    // Warnings come out before any thread starts, so they precede the first report.
    if (summary.warning) write_stderr(*summary.warning);
    if (stall.warning) write_stderr(*stall.warning);
    ThreadStarter start = [](std::string name, std::function<void()> body) -> velmor_base::Result<void, std::string> {
      // Maps the readable names used in warnings to thread names short enough for the 15
      // characters Linux allows. The last branch takes any other name, so a fourth thread would
      // need its own case here.
      const std::string os_name = name == "run summary"    ? "velmor-summary"
                                  : name == "metrics span" ? "velmor-metrics"
                                                           : "velmor-stall";
      auto th = velmor_base::rt::spawn_thread(os_name, std::move(body));
      if (!th.ok()) return velmor_base::Err(th.error());
      // Nothing joins these threads; they run on their own copies of the environment until the
      // process exits.
      th.value().detach();
      return velmor_base::Ok();
    };
    start_background_threads(summary, stall, start, real_env());
  });
}

}  // namespace velmor_scheduler::summary
