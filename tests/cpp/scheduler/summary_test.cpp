/*
 * Checks the scheduler's summary text and the background loops that print it, by comparing exact
 * strings and recorded calls. The formatters and report builders are called directly with counter
 * values, while the thread bodies run on the calling thread with a `Script` in place of clocks,
 * sleeps, counter reads and output. A `Script` feeds its lists through a `ThreadEnv` in call
 * order, so the list lengths also fix how often a loop may read each source. The remaining tests
 * cover how settings are parsed, when the completion report prints and which background threads
 * get started.
 */
#include "scheduler/summary.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/settings.hpp"

namespace velmor_scheduler::summary {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using velmor_core::timing_buckets::BucketId;
using Lines = std::vector<std::string>;

// Snapshot times and durations are plain nanosecond counts, so 3 * kSec stands for three seconds.
constexpr uint64_t kSec = 1'000'000'000;

// The newline follows the last line too, so expected texts end in one and an empty report gives an
// empty string.
std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Summary, Formatters) {
  EXPECT_EQ(format_rate(999), "999B/s");
  // Rates use decimal units rounded to whole numbers (1500 gives 2KB/s), with one decimal from GB
  // up. Sizes such as those in memory_text use 1024-based units instead.
  EXPECT_EQ(format_rate(1500), "2KB/s");
  EXPECT_EQ(format_rate(12e6), "12MB/s");
  EXPECT_EQ(format_rate(2.5e9), "2.5GB/s");
  // A missing side drops out together with its arrow, and the suffix follows whichever side is
  // left. With both sides missing the suffix goes too, leaving an empty string.
  EXPECT_EQ(format_pair(std::nullopt, "5 B", " chunks"), "5 B\u2191 chunks");
  EXPECT_EQ(format_pair("a", "b", ""), "a\u2193 b\u2191");
  EXPECT_EQ(format_pair("a", std::nullopt, "x"), "a\u2193x");
  EXPECT_EQ(format_pair(std::nullopt, std::nullopt, "x"), "");
  EXPECT_EQ(memory_text(1024, 4096), "memory=1.0 KiB/4.0 KiB (25%)");
  // A limit of 0 leaves out both the limit and the percentage, so nothing is divided by it.
  EXPECT_EQ(memory_text(1023, 0), "memory=1023 B");

  struct Net {
    uint64_t bytes, send_ns, sends, elapsed, workers, in_flight, in_flight_bytes, failed_delta, failed_total;
    // Empty means no network line at all, as opposed to a line full of zeros.
    std::optional<std::string> want;
  };
  // Failures alone are enough to give a line. The total is printed plainly when the delta is 0 or
  // equals it; otherwise both appear, as in "+2 (total 5)". In the busy row, half a second of
  // sending over 1 s and 2 workers is 25%, and 2048 bytes in 2 sends is 1.0 KiB per message.
  const std::vector<Net> nets = {
      {0, 0, 0, kSec, 1, 0, 0, 0, 0, std::nullopt},
      {0, 0, 0, kSec, 1, 0, 0, 0, 5, "0 B  0B/s  failed=5"},
      {0, 0, 0, kSec, 1, 0, 0, 5, 5, "0 B  0B/s  failed=5"},
      {0, 0, 0, kSec, 1, 0, 0, 2, 5, "0 B  0B/s  failed=+2 (total 5)"},
      {2048, kSec / 2, 2, kSec, 2, 3, 1536, 0, 0, "2.0 KiB  25%  2KB/s  1.0 KiB msgs  in-flight=3 (1.5 KiB)"},
      // No elapsed time: shares and rates 0.
      {2048, 5, 0, 0, 2, 0, 0, 0, 0, "2.0 KiB  0%  0B/s"},
  };
  for (const auto& n : nets) {
    EXPECT_EQ(format_network_line(n.bytes, n.send_ns, n.sends, n.elapsed, n.workers, n.in_flight, n.in_flight_bytes,
                                  n.failed_delta, n.failed_total),
              n.want);
  }

  // No bytes in either direction means no line, even though times and counts are set.
  EXPECT_EQ(format_disk_line(0, 5, 1, 0, 5, 1, kSec, 1), std::nullopt);
  // The first three arguments make the down-arrow side and the next three the up-arrow side, which
  // is dropped here because it moved nothing. 1 MiB in 2 chunks is 512.0 KiB each.
  EXPECT_EQ(format_disk_line(1048576, kSec / 10, 2, 0, 0, 0, kSec, 1),
            "1.0 MiB\u2193  10%\u2193  1MB/s\u2193  512.0 KiB\u2193 chunks");
  // Shares are taken over elapsed time times workers: 1 s of 2 s is 50% and 0.5 s is 25%. The up
  // side's 1024 bytes in 4 chunks give 256 B.
  EXPECT_EQ(format_disk_line(2048, kSec, 1, 1024, kSec / 2, 4, kSec, 2),
            "2.0 KiB\u2193 1.0 KiB\u2191  50%\u2193 25%\u2191  2KB/s\u2193 1KB/s\u2191  2.0 KiB\u2193 256 B\u2191 chunks");
}

// A scripted world for the thread bodies: counter reads and monotonic times come from lists,
// sleeps and written lines are recorded, and the loop ends once the reads run out.
struct Script {
  // Each list has its own cursor and is read with `at`, so a loop that asks for more values than
  // scripted throws instead of reading past the end.
  std::vector<CounterSnapshot> reads;
  std::vector<std::chrono::steady_clock::time_point> mono;
  std::vector<uint64_t> wall;
  std::vector<bool> tracing;
  std::optional<StallSnapshot> snapshot;
  size_t next_read = 0, next_mono = 0, next_wall = 0, next_tracing = 0;
  std::vector<nanoseconds> sleeps;
  Lines lines;
  struct Span {
    uint64_t start, end, count;
    std::vector<std::string> keys;
  };
  std::vector<Span> spans;

  // The callbacks capture `this`, so the Script must stay in place and outlive the ThreadEnv made
  // from it.
  ThreadEnv env() {
    ThreadEnv e;
    e.sleep = [this](nanoseconds d) { sleeps.push_back(d); };
    e.mono_now = [this] { return mono.at(next_mono++); };
    e.wall_now_ns = [this] { return wall.at(next_wall++); };
    e.read = [this] { return reads.at(next_read++); };
    e.write_line = [this](std::string_view l) { lines.emplace_back(l); };
    e.label = [] { return std::string("tcp://127.0.0.1:8786"); };
    e.snapshot = [this] { return snapshot; };
    e.tracing_enabled = [this] { return tracing.at(next_tracing++); };
    e.record_span = [this](uint64_t s, uint64_t en, uint64_t c, std::vector<std::string> k) {
      spans.push_back({s, en, c, std::move(k)});
    };
    // Using up the last counter read is what ends a loop, so the number of reads decides how many
    // passes it makes.
    e.keep_going = [this] { return next_read < reads.size() && next_tracing <= tracing.size(); };
    return e;
  }
};

// The values are chosen so that shares over one second come out round: 2 s of execution on 4
// threads is 50%, and 1024 of 4096 bytes is 25%.
CounterSnapshot busy_cluster() {
  CounterSnapshot c;
  c.completed = 10;
  c.waiting = 2;
  c.processing = 3;
  c.memory = 5;
  c.workers = 2;
  c.threads = 4;
  c.paused = 1;
  c.erred = 1;
  c.mem_used = 1024;
  c.mem_limit = 4096;
  c.exec_ns = 2 * kSec;
  c.bucket_ns[static_cast<size_t>(BucketId::Busy)] = kSec / 4;
  // This and the next bucket check rounding to whole milliseconds: 1.4 ms prints as 1ms and 2.6 ms
  // as 3ms.
  c.bucket_ns[static_cast<size_t>(BucketId::Finished)] = 1'400'000;
  c.bucket_ns[static_cast<size_t>(BucketId::DashboardUpdate)] = 2'600'000;
  c.sender_busy_ns = kSec / 10;
  return c;
}

// Reports only when finished tasks or failed transfers moved; a report whose completed count
// did not move but whose failures did is still printed.
TEST(Summary, PrinterGoldenTextFromACounterHistory) {
  const auto t0 = std::chrono::steady_clock::time_point(seconds(1000));
  Script s;
  CounterSnapshot idle;
  CounterSnapshot after = busy_cluster();
  CounterSnapshot failed = after;
  failed.transfer_failures = 2;
  // The first read is the baseline, so five reads make four passes. Only the third and fifth reads
  // differ from the one before, and they give the two reports.
  s.reads = {idle, idle, after, after, failed};
  // One time for the start and one for each report: passes without progress must not read the
  // clock. Headings count from the start, hence 1s and 3s rather than 1001s and 1003s.
  s.mono = {t0, t0 + seconds(1), t0 + seconds(3)};
  run_summary_printer(Duration::from_secs(5), s.env());

  EXPECT_EQ(s.sleeps, std::vector<nanoseconds>(4, seconds(5)));
  // The second report has no time or sched line because those counters did not move between the
  // two. The cluster, paused and errors lines show current values, so they stay.
  EXPECT_EQ(joined(s.lines),
            "=== Velmor Summary [tcp://127.0.0.1:8786] @ 1s ===\n"
            "  cluster: workers=2 memory=1.0 KiB/4.0 KiB (25%)\n"
            "  time:    exec=50% disk-read=0% disk-write=0%\n"
            "  sched:   busy=25.0% sender=10.0% (finished=1ms graph=0ms transitions=0ms place=0ms metrics=0ms "
            "heartbeat=0ms telemetry=0ms release=0ms query=0ms observe=0ms other=0ms queue=0ms dash=3ms)\n"
            "  tasks:   10/s waiting=2 processing=3 memory=5 finished=10\n"
            "  paused:  1/2 workers (25% memory)\n"
            "  errors:  1 tasks failed\n"
            "=== Velmor Summary [tcp://127.0.0.1:8786] @ 3s ===\n"
            "  cluster: workers=2 memory=1.0 KiB/4.0 KiB (25%)\n"
            "  tasks:   0/s waiting=2 processing=3 memory=5 finished=10\n"
            "  network: 0 B  0B/s  failed=2\n"
            "  paused:  1/2 workers (25% memory)\n"
            "  errors:  1 tasks failed\n");
}

// After a metrics reset the counters went down: the differences are 0, not huge.
TEST(Summary, CountersThatWentDownGiveZeroDifferences) {
  const auto t0 = std::chrono::steady_clock::time_point(seconds(10));
  CounterSnapshot before = busy_cluster();
  before.completed = 100;
  before.spill_bytes = 5000;
  SummaryPrinter p(before, t0);
  CounterSnapshot after;
  after.completed = 3;
  // Progress is a changed completed count, not a larger one: falling from 100 to 3 counts. The
  // rate is then 0/s, while finished=3 shows the new value itself.
  EXPECT_TRUE(p.has_progress(after));
  EXPECT_EQ(joined(p.report(after, t0 + seconds(2), "x")),
            "=== Velmor Summary [x] @ 2s ===\n"
            "  tasks:   0/s waiting=0 processing=0 memory=0 finished=3\n");
}

TEST(Summary, ZeroIntervalPausesAHundredMilliseconds) {
  Script s;
  CounterSnapshot idle;
  s.reads = {idle, idle, idle};
  // A single time suffices, since an idle loop reads the clock only at its start.
  s.mono = {std::chrono::steady_clock::time_point(seconds(1))};
  run_summary_printer(Duration{}, s.env());
  // A zero interval is replaced by a short pause, which keeps the loop from spinning.
  EXPECT_EQ(s.sleeps, std::vector<nanoseconds>(2, milliseconds(100)));
  EXPECT_TRUE(s.lines.empty());
}

TEST(Summary, CompletionReportGoldenText) {
  CounterSnapshot c = busy_cluster();
  // Cleared so that the first report has no errors line; it is set again further down.
  c.erred = 0;
  c.first_progress_ns = kSec;
  c.bytes_sent = 2ull << 30;
  c.send_ns = kSec;
  c.send_count = 2;
  // The run is measured from first_progress_ns, so 3 s minus 1 s leaves 2 s. 2 GiB over that is
  // 1.1GB/s, and 1 s of sending over 2 s and 2 workers is 25%. The tasks line carries no rate,
  // waiting or processing figures here, and paused workers are not mentioned.
  EXPECT_EQ(joined(completion_report(c, 3 * kSec, "tcp://127.0.0.1:8786")),
            "=== Velmor Complete [tcp://127.0.0.1:8786] ===\n"
            "  cluster: workers=2 memory=1.0 KiB/4.0 KiB (25%)\n"
            "  tasks:   memory=5 finished=10\n"
            "  network: 2.0 GiB  25%  1.1GB/s  1.0 GiB msgs\n");
  // Spill and unspill figures add the disk line; errors their line.
  c.spill_bytes = 1024;
  c.spill_count = 1;
  c.erred = 4;
  auto lines = completion_report(c, 3 * kSec, "l");
  ASSERT_EQ(lines.size(), 6u);
  // 1024 bytes over the same 2 s give 512B/s; the share is 0% because no spill time was set.
  EXPECT_EQ(lines[4], "  disk:    1.0 KiB\u2193  0%\u2193  512B/s\u2193  1.0 KiB\u2193 chunks");
  EXPECT_EQ(lines[5], "  errors:  4 tasks failed");
}

// VELMOR_SUMMARY is read again at every completion, through the settings module.
TEST(Summary, CompletionReportFollowsTheSettingAtEachCompletion) {
  namespace st = velmor_base::settings;
  Lines written;
  std::mutex mu;
  set_stderr_writer([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    written.emplace_back(l);
  });
  struct Case {
    std::optional<std::string> value;
    bool printed;
  };
  // Expected results alternate, so a setting remembered from the previous case would fail the next
  // one. An unreadable value such as "abc" falls back to the default, which prints.
  const std::vector<Case> cases = {
      {"off", false}, {std::nullopt, true}, {"false", false}, {"2s", true}, {"0", false}, {"abc", true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      st::set("VELMOR_SUMMARY", *c.value);
    } else {
      st::unset("VELMOR_SUMMARY");
    }
    written.clear();
    maybe_print_completion_report();
    ASSERT_EQ(!written.empty(), c.printed) << c.value.value_or("(unset)");
    if (c.printed) {
      EXPECT_EQ(written[0].rfind("=== Velmor Complete [", 0), 0u);
    }
  }
  st::unset("VELMOR_SUMMARY");
  // The installed writer refers to `written` and `mu`, so it has to be replaced before they go out
  // of scope.
  set_stderr_writer({});
}

// One dump once no progress was seen for longer than the timeout, the next no earlier than a
// timeout later; nothing while the published snapshot says there is no work.
TEST(Summary, StallDetectorGoldenTextAndPacing) {
  StallDetector d(Duration::from_secs(30));
  CounterSnapshot c;
  c.last_progress_ns = 100 * kSec;
  c.waiting = 4;
  c.completed = 7;
  c.workers = 1;
  c.mem_used = 2048;
  StallSnapshot snap{"=== state ===\nkey=\"a\u0007\"\n", 139 * kSec + 750'000'000, true};
  // Only 20 s have passed since the progress at 100 s, which is under the 30 s timeout.
  EXPECT_EQ(d.check(120 * kSec, c, snap, "L"), std::nullopt);
  auto dump = d.check(140 * kSec, c, snap, "L");
  ASSERT_TRUE(dump);
  EXPECT_EQ(joined(*dump),
            "\n"
            "=== STALL DETECTED [L]: No progress for 40s ===\n"
            "  workers: 1 (0 paused) memory=2.0 KiB\n"
            "  tasks: waiting=4 processing=0 memory=0 completed=7\n"
            "snapshot_age=0.250s\n"
            "=== state ===\n"
            "key=\"a\\u{7}\"\n"
            "=== END STALL DUMP ===\n"
            "\n");
  // Progress is now 50 s old, but the last dump was 10 s ago. The check at 171 s comes 31 s after
  // that dump and reports again, with or without a snapshot.
  EXPECT_EQ(d.check(150 * kSec, c, snap, "L"), std::nullopt);
  EXPECT_TRUE(d.check(171 * kSec, c, std::nullopt, "L"));
  auto none_published = d.check(202 * kSec, c, std::nullopt, "L");
  ASSERT_TRUE(none_published);
  // Element 0 is the blank line that opens the dump, so the state text comes fifth.
  EXPECT_EQ((*none_published)[4], "state: no scheduler snapshot has been published yet");

  StallDetector idle(Duration::from_secs(30));
  snap.has_work = false;
  EXPECT_EQ(idle.check(140 * kSec, c, snap, "L"), std::nullopt);
  // A last_progress_ns of 0 means no progress has been seen yet. It must not be read as a stall of
  // 140 s.
  CounterSnapshot never;
  EXPECT_EQ(idle.check(140 * kSec, never, std::nullopt, "L"), std::nullopt);
}

TEST(Summary, StallThreadSleepsFiveSecondsAndWrites) {
  Script s;
  CounterSnapshot c;
  c.last_progress_ns = kSec;
  s.reads = {c, c};
  // Progress was at 1 s, so the check at 100 s is 99 s later and dumps, and the one at 110 s is
  // too close to it. The loop sleeps before each check, hence two sleeps for two reads.
  s.wall = {100 * kSec, 110 * kSec};
  run_stall_detector(Duration::from_secs(30), s.env());
  EXPECT_EQ(s.sleeps, std::vector<nanoseconds>(2, seconds(5)));
  // A dump at the first check; the second is within a timeout of it.
  EXPECT_EQ(s.lines.size(), 6u);
}

TEST(Summary, MetricsSpanWhileTracing) {
  Script s;
  CounterSnapshot c = busy_cluster();
  s.reads = {c, c};
  // The pass with tracing off records no span, which leaves two spans for the two reads.
  s.tracing = {false, true, true};
  s.wall = {5 * kSec, 7 * kSec, 8 * kSec};
  run_metrics_span_emitter(s.env());
  ASSERT_EQ(s.spans.size(), 2u);
  EXPECT_EQ(s.spans[0].start, 5 * kSec);
  EXPECT_EQ(s.spans[0].end, 7 * kSec);
  // Spans join up: the second starts at the 7 s where the first ended.
  EXPECT_EQ(s.spans[1].start, 7 * kSec);
  EXPECT_EQ(s.spans[0].count, 10u);
  const auto& keys = s.spans[0].keys;
  // Keys are checked by position, so adding or moving one shifts the indexes below. Times are
  // given in raw nanoseconds, not rounded as in the printed summary.
  ASSERT_EQ(keys.size(), 29u);
  EXPECT_EQ(keys[0], "waiting=2");
  EXPECT_EQ(keys[3], "completed=10");
  EXPECT_EQ(keys[14], "scheduler_busy_ns=250000000");
  EXPECT_EQ(keys[15], "scheduler_sender_busy_ns=100000000");
  EXPECT_EQ(keys[16], "scheduler_graph_ns=0");
  EXPECT_EQ(keys[17], "scheduler_finished_ns=1400000");
  EXPECT_EQ(keys[28], "scheduler_dashboard_update_ns=2600000");
}

TEST(Summary, Settings) {
  struct Case {
    std::optional<std::string> value;
    // Empty means switched off. Duration{} is a zero interval that is still on, which is why "0"
    // and "0s" give different results.
    std::optional<Duration> interval;
    std::optional<std::string> warning;
  };
  const std::vector<Case> summary_cases = {
      {std::nullopt, Duration::from_secs(5), std::nullopt},
      {"off", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"false", std::nullopt, std::nullopt},
      {"0s", Duration{}, std::nullopt},
      {" 250ms", Duration::from_millis(250), std::nullopt},
      {"abc", Duration::from_secs(5), "velmor: ignoring VELMOR_SUMMARY=\"abc\" (not a duration such as 5, 5s or 500ms, nor 0, false or off); "
                                         "using the default 5s"},
      {"a\nb", Duration::from_secs(5), "velmor: ignoring VELMOR_SUMMARY=\"a\\nb\" (not a duration such as 5, 5s or 500ms, nor 0, false or "
                                          "off); using the default 5s"},
  };
  // Bad values keep the default and return a warning, in which a newline is escaped so that it
  // stays on one line. Leading blanks are accepted.
  for (const auto& c : summary_cases) {
    auto r = parse_summary_setting(c.value);
    EXPECT_EQ(r.interval, c.interval) << c.value.value_or("(unset)");
    EXPECT_EQ(r.warning, c.warning);
  }
  // Stall reports are off by default, so a bad value gives the same empty interval as an unset
  // one, plus a warning.
  const std::vector<Case> stall_cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"30s", Duration::from_secs(30), std::nullopt},
      {"x", std::nullopt, "velmor: ignoring VELMOR_STALL_TIMEOUT=\"x\" (not a duration such as 30, 30s or 500ms); using the "
                                 "default: no stall reports"},
  };
  for (const auto& c : stall_cases) {
    auto r = parse_stall_setting(c.value);
    EXPECT_EQ(r.interval, c.interval) << c.value.value_or("(unset)");
    EXPECT_EQ(r.warning, c.warning);
  }
}

// A thread that cannot start costs one warning line; the others start; a switched-off printer
// is not started, the metrics emitter always is.
TEST(Summary, ThreadsThatCannotStartWarnOnce) {
  Script s;
  std::vector<std::string> started;
  // The starter drops the function it is given, so no loop runs and the Script only collects
  // warnings through write_line.
  ThreadStarter start = [&](std::string name, std::function<void()>) -> velmor_base::Result<void, std::string> {
    const std::string_view n(name);
    if (n == std::string_view("metrics span")) {
      return velmor_base::Err(std::string("cannot start thread: no resources"));
    }
    started.emplace_back(n);
    return velmor_base::Ok();
  };
  start_background_threads(parse_summary_setting("5s"), parse_stall_setting("30s"), start, s.env());
  EXPECT_EQ(started, (std::vector<std::string>{"run summary", "stall detector"}));
  EXPECT_EQ(s.lines, (Lines{"Warning: could not start the metrics span thread (cannot start thread: no resources); "
                            "the scheduler runs on without it"}));

  started.clear();
  s.lines.clear();
  ThreadStarter ok = [&](std::string name, std::function<void()>) -> velmor_base::Result<void, std::string> {
    started.push_back(name);
    return velmor_base::Ok();
  };
  // An unset stall timeout keeps the stall detector from starting as well, and leaving a thread
  // out on purpose writes no warning.
  start_background_threads(parse_summary_setting("off"), parse_stall_setting(std::nullopt), ok, s.env());
  EXPECT_EQ(started, (std::vector<std::string>{"metrics span"}));
  EXPECT_TRUE(s.lines.empty());
}

TEST(Summary, LabelIsUnknownUntilPublished) {
  // Process-wide: only the published value is checked, not the initial one, when another test
  // ran first.
  set_summary_label("tcp://127.0.0.1:1");
  EXPECT_EQ(summary_label(), "tcp://127.0.0.1:1");
}

}  // namespace
}  // namespace velmor_scheduler::summary
