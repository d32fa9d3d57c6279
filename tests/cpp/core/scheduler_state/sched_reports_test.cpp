// The memory report and the stall snapshot.
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "core/scheduler/memory.hpp"
#include "core/scheduler/stall.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_reports_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
namespace vlog = velmor_base::log;

namespace {

using St = SchedulerTaskState;

// Splits on newlines with getline, so a final newline adds no empty last entry and an empty text
// gives no lines. The exact line counts and the indexes into the result below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole lines, so a row that carries an extra column or a longer number does not pass as
// a match, which a substring search would allow.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// Returns the first line with the prefix, or an empty string when there is none. The callers then
// match the result against a pattern or a longer prefix, so an absent line shows up as a failed
// expectation.
std::string line_starting(const std::string& text, std::string_view prefix) {
  for (const auto& l : lines_of(text)) {
    if (l.starts_with(prefix)) return l;
  }
  return "";
}

SharedBytes bytes(std::string_view s) { return SharedBytes::copy_of(s); }

// A blob: u32 little-endian function length, then the bytes that follow.
SharedBytes blob(uint32_t func_len, std::string_view rest) {
  std::string b(4, '\0');
  // Writes the lowest byte first whatever the byte order of the machine. A length of 1000, which
  // is 0x3E8, becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((func_len >> (8 * i)) & 0xff);
  return bytes(b + std::string(rest));
}

}  // namespace

// ---- memory report ----------------------------------------------------------------------------

TEST(SchedMemoryReport, HumanByteCounts) {
  // Takes both sides of the first unit boundary: 1023 stays a plain count without decimals, 1024
  // moves up to KiB. 1572864 is 1.5 * 1024 * 1024, and GiB values carry two decimals where the
  // smaller units carry one.
  EXPECT_EQ(human(1023), "1023 B");
  EXPECT_EQ(human(1024), "1.0 KiB");
  EXPECT_EQ(human(1572864), "1.5 MiB");
  EXPECT_EQ(human(2147483648ull), "2.00 GiB");
}

// With no tasks and a total of zero, both the per-task average and the percentages would divide by
// zero, so the table has to print plain zeros there.
TEST(SchedMemoryReport, EmptyStateTable) {
  Builder b;
  MemoryReport r = b.s->memory_report();
  EXPECT_EQ(r.n_tasks, 0u);
  EXPECT_EQ(r.total, 0u);
  // The inline size of TaskState is put in with sizeof because it varies with platform and
  // library, while the rest of the table is compared character for character, column padding
  // included.
  const std::string expected =
      "scheduler task-graph memory: 0 B across 0 tasks (0 B/task avg)\n"
      "  task table                     0 B    0.0%        0 B/task\n"
      "  run_spec (total)               0 B    0.0%        0 B/task\n"
      "    of which func (dup)          0 B    0.0%        0 B/task\n"
      "  keys                           0 B    0.0%        0 B/task\n"
      "  dependencies                   0 B    0.0%        0 B/task\n"
      "  dep/waiter sets                0 B    0.0%        0 B/task\n"
      "  lazy collections               0 B    0.0%        0 B/task\n"
      "  errors                         0 B    0.0%        0 B/task\n"
      "  restrictions                   0 B    0.0%        0 B/task\n"
      "  scheduling queues              0 B    0.0%        0 B/task\n"
      "  (TaskState inline = " +
      std::to_string(sizeof(TaskState)) + " B; table capacity 0)";
  EXPECT_EQ(r.text(), expected);

  std::string row;
  // 3000 bytes out of a total of 3000 over 2 tasks: 3000 / 1024 rounds to 2.9 KiB, the share is
  // 100.0% and the average is 1500 B. The row is written without a line break.
  write_row(row, "keys", 3000, 3000, 2);
  EXPECT_EQ(row, "  keys                       2.9 KiB  100.0%     1500 B/task");
}

TEST(SchedMemoryReport, ComponentsAndSharedFunctions) {
  Builder b;
  b.task("a-1");
  b.task("b-1", {"a-1"});
  const MemoryReport base = b.s->memory_report();
  EXPECT_EQ(base.n_tasks, 2u);
  // The two keys have three characters each, so a figure above 6 shows that more than the bare
  // characters is counted.
  EXPECT_GT(base.keys, 6u);
  EXPECT_GT(base.dependencies, 0u);
  EXPECT_GT(base.dep_waiter_sets, 0u);  // a-1 lists b-1 among its dependents
  EXPECT_EQ(base.lazy_collections, 0u);
  // The function bytes are left out of this sum because they are already part of run_spec_total,
  // as the "of which func" row in the table says. Adding them would count them twice.
  EXPECT_EQ(base.total, base.task_table + base.run_spec_total + base.keys + base.dependencies +
                            base.dep_waiter_sets + base.lazy_collections + base.errors + base.restrictions +
                            base.scheduling_queues);

  // One function buffer shared by two split run specs is counted once; two blobs that
  // embed the same function count it twice.
  const SharedBytes func = bytes("function-pickle");
  b.s->task("a-1")->run_spec = *RunSpec::split(func, bytes("args-a"));
  const MemoryReport one = b.s->memory_report();
  b.s->task("b-1")->run_spec = *RunSpec::split(func, bytes("args-b"));
  const MemoryReport two = b.s->memory_report();
  // Strictly more than the 15 bytes of the function text, so the buffer is charged with some
  // overhead as well. The next check needs equality: the second task refers to the same buffer and
  // must add nothing.
  EXPECT_GT(one.run_spec_func, func.size());
  EXPECT_EQ(two.run_spec_func, one.run_spec_func);
  b.s->task("a-1")->run_spec = RunSpec::blob(blob(8, "funcbodyargs"));
  b.s->task("b-1")->run_spec = RunSpec::blob(blob(8, "funcbodyARGS"));
  // The blobs replaced both split specs, so the shared buffer no longer counts. Each blob holds
  // its own 8 bytes of "funcbody", giving 8 + 8 = 16.
  EXPECT_EQ(b.s->memory_report().run_spec_func, 16u);
  // A length beyond the blob is capped; a blob too short for the length counts nothing.
  b.s->task("a-1")->run_spec = RunSpec::blob(blob(1000, "abc"));
  b.s->task("b-1")->run_spec = RunSpec::blob(bytes("ab"));
  // The claimed 1000 is cut to the 3 bytes that follow the length field, and "ab" is shorter than
  // the 4-byte field itself, so the sum is 3 + 0.
  EXPECT_EQ(b.s->memory_report().run_spec_func, 3u);

  // Lazily made sets count once made; errors count their texts.
  b.s->task("a-1")->who_wants.insert(W("client-1"));
  b.s->task("a-1")->exception = bytes("boom");
  const MemoryReport more = b.s->memory_report();
  EXPECT_GT(more.lazy_collections, 0u);
  EXPECT_GT(more.errors, 4u);
}

TEST(SchedMemoryReport, SwitchAndLogging) {
  using velmor_base::settings::Switch;
  using velmor_base::settings::switch_from;
  for (const char* off : {"", "0"}) EXPECT_FALSE(switch_from(Switch::NonEmptyNonZero, std::string(off))) << off;
  EXPECT_FALSE(switch_from(Switch::NonEmptyNonZero, std::nullopt));
  // Off means exactly an empty value, "0" or no value at all. The text is not read as a number or
  // a word, so "00" and "false" switch it on.
  for (const char* on : {"1", "yes", "00", "false"}) EXPECT_TRUE(switch_from(Switch::NonEmptyNonZero, std::string(on)));

  Builder b;
  b.task("a-1");
  // Both blocks below write to this one sink, so its line count carries over from the first to the
  // second.
  auto sink = std::make_shared<LinesSink>();
  {
    auto guard = vlog::install_thread_pipeline(
        {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("scheduling=info"), false, sink)});
    // The filter would let an info event through here, so the empty sink shows that the flag alone
    // holds the report back.
    maybe_log_memory_report(*b.s, false);
    EXPECT_TRUE(sink->lines.empty());
    maybe_log_memory_report(*b.s, true);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_NE(sink->lines[0].find("scheduler task-graph memory: "), std::string::npos);
    EXPECT_NE(sink->lines[0].find("across 1 tasks"), std::string::npos);
  }
  {
    // An info event of that target would not be recorded: nothing is logged.
    auto guard = vlog::install_thread_pipeline(
        {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("warn"), false, sink)});
    maybe_log_memory_report(*b.s, true);
    // Still the one line from the first block: with the flag on, the warn filter is enough to
    // suppress the report.
    EXPECT_EQ(sink->lines.size(), 1u);
  }
}

// ---- stall snapshot -----------------------------------------------------------------------------

TEST(SchedStallSnapshot, EmptyStateHasOnlyTotals) {
  Builder b;
  EXPECT_EQ(b.s->stall_snapshot(),
            "state: tasks=0 workers=0 clients=0 queued=0 pending_transfers=0 pending_bytes=0 total_pending_bytes=0 "
            "pending_incoming_count=0 outbound_queued=0 outbound_bytes=0\n");
}

TEST(SchedStallSnapshot, FifteenWorkersByAddress) {
  Builder b;
  // Registers the addresses in descending order, so the ascending rows expected below must come
  // from sorting and cannot be the order of arrival.
  for (int i = 13; i >= 0; --i) b.worker(fmt::format("tcp://h:{:02}", i));
  b.worker("tcp://h:1");  // a prefix of tcp://h:10 sorts before it
  ASSERT_EQ(b.s->workers.size(), 15u);
  const auto lines = lines_of(b.s->stall_snapshot());
  // One state line, one header, twelve worker rows and one line for the rest. Of 15 workers, 3 are
  // left over: those ending in 11, 12 and 13.
  ASSERT_EQ(lines.size(), 1u + 1u + 12u + 1u);
  EXPECT_EQ(lines[1],
            "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count "
            "outbound_q outbound_bytes paused active_io");
  EXPECT_EQ(lines[2], "  tcp://h:00 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[3], "  tcp://h:01 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[4], "  tcp://h:02 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[11], "  tcp://h:09 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[12], "  tcp://h:1 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[13], "  tcp://h:10 0 0 0 0 0 0 0 0 0 false false");
  EXPECT_EQ(lines[14], "  ... 3 more workers");
}

TEST(SchedStallSnapshot, SuspectWorkerAndEscapedAddress) {
  Builder b;
  b.worker("w1");
  b.worker("w\n2\x01");  // a control character in a peer-chosen address
  b.task("t-1");
  b.processing("t-1", "w\n2\x01");
  b.task("t-2");
  b.processing("t-2", "w1");
  // Both workers have one processing task. This count keeps w1 off the suspect list, while the
  // other worker, whose metrics stay at zero, lands on it.
  b.s->worker("w1")->metrics.executing_count = 1;  // its heartbeat says it is busy
  const std::string text = b.s->stall_snapshot();
  // Every line is a section of the snapshot: the address did not break a row.
  for (const auto& l : lines_of(text)) {
    EXPECT_TRUE(l.starts_with("state: ") || l.starts_with("workers: ") || l.starts_with("  ") ||
                l.starts_with("suspect_worker"))
        << l;
  }
  EXPECT_TRUE(has_line(text, "  w\\n2\\u{1} 1 0 0 0 0 0 0 0 0 false false")) << text;
  EXPECT_TRUE(has_line(text, "  w1 1 0 1 0 0 0 0 0 0 false false")) << text;
  EXPECT_TRUE(has_line(text, "suspect_workers: scheduler_has_processing_but_worker_reports_idle=[\"w\\n2\\u{1}\"]"))
      << text;
  EXPECT_TRUE(has_line(text, "suspect_worker_processing_samples: worker=w\\n2\\u{1} total=1 samples=[\"t-1\"]"))
      << text;
}

TEST(SchedStallSnapshot, TransfersCountedByAttempts) {
  // With a credit of 1 the first copy to dst goes out and the second is deferred, so a single
  // snapshot covers both a started and a queued transfer.
  Builder b(quiet_settings(/*credit=*/1));
  WorkerMessages out;
  b.worker("src");
  b.worker("dst");
  b.task("a-1");
  b.in_memory("a-1", 10, {"src"});
  b.task("d-1");
  b.in_memory("d-1", 5, {"src"});
  issue_or_defer_send(*b.s, W("src"), K("a-1"), 10, W("dst"), std::nullopt, W("p"), W("g"), out);
  issue_or_defer_send(*b.s, W("src"), K("d-1"), 5, W("dst"), std::nullopt, W("p"), W("g"), out);

  std::string text = b.s->stall_snapshot();
  // pending_bytes covers both copies, 10 + 5 = 15. total_pending_bytes holds the 10 already sent
  // for, and outbound_bytes the 5 still deferred.
  EXPECT_EQ(lines_of(text)[0],
            "state: tasks=2 workers=2 clients=0 queued=0 pending_transfers=2 pending_bytes=15 total_pending_bytes=10 "
            "pending_incoming_count=1 outbound_queued=1 outbound_bytes=5")
      << text;
  // The ages depend on the clock, so a pattern is used, but regex_match must cover the whole line
  // and the counters are still checked exactly.
  EXPECT_TRUE(std::regex_match(line_starting(text, "pending_transfer_invariants:"),
                               std::regex("pending_transfer_invariants: started=1 queued=1 started_and_queued=0 "
                                          "orphaned=0 dead_source=0 dead_dest=0 source_missing_data=0 "
                                          "dest_already_has_data=0 oldest_started_age=[0-9]+\\.[0-9]{3}s")))
      << text;
  EXPECT_TRUE(std::regex_match(line_starting(text, "pending_transfer_started_samples:"),
                               std::regex("pending_transfer_started_samples: \\[\"a-1 src->dst age=[0-9]+\\.[0-9]{3}s\"\\]")))
      << text;
  EXPECT_TRUE(has_line(text, "pending_transfer_groups: src -> dest count bytes sample_key"));
  EXPECT_TRUE(line_starting(text, "  src -> dst ").starts_with("  src -> dst count=2 bytes=15 sample=")) << text;

  // A retry from the same source: two attempts out, counted twice.
  emit_send_now(*b.s, W("src"), K("a-1"), 10, W("dst"), std::nullopt, W("p"), W("g"), W("g"), out);
  text = b.s->stall_snapshot();
  // The two attempts for a-1 count 10 bytes each and the deferred d-1 adds 5: 2 * 10 + 5 = 25
  // pending, of which 20 are started. The group row likewise counts 2 + 1 = 3.
  EXPECT_NE(text.find("pending_bytes=25 total_pending_bytes=20"), std::string::npos) << text;
  EXPECT_TRUE(line_starting(text, "  src -> dst ").starts_with("  src -> dst count=3 bytes=25 sample=")) << text;

  // A deferred copy whose queue item is gone is an orphan, and the validator says why.
  b.s->worker("dst")->outbound_queue.clear();
  text = b.s->stall_snapshot();
  EXPECT_EQ(lines_of(text)[0].rfind("validation_error: deferred pending transfer is not mirrored in outbound_queue "
                                    "(task: d-1)",
                                    0),
            0u)
      << text;
  EXPECT_TRUE(has_line(text, "  - dest=dst src=src queued_matches=0")) << text;
  EXPECT_TRUE(has_line(text, "pending_transfer_orphans: [\"d-1 src->dst\"]")) << text;
  EXPECT_NE(text.find(" orphaned=1 "), std::string::npos) << text;
}

TEST(SchedStallSnapshot, RemoteInputsAndReadyWaiting) {
  Builder b;
  WorkerMessages out;
  b.worker("w1");
  b.worker("w2");
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back(fmt::format("in-{}", i));
  // These views point into the strings of names, so names must be filled first and left unchanged
  // afterwards; a later push_back could move the strings and leave the views dangling.
  std::vector<std::string_view> deps(names.begin(), names.end());
  for (const auto& n : names) {
    b.task(n);
    b.in_memory(n, 1, {"w1"});
  }
  b.task("up-1");
  b.processing("up-1", "w1");  // still running elsewhere: neither remote nor missing
  deps.push_back("up-1");
  b.task("sum-1", deps);
  b.processing("sum-1", "w2");
  // Gives the first six inputs a pending transfer to w2, sent or deferred. in-6 to in-19 are then
  // the inputs held elsewhere with no transfer on record.
  for (int i = 0; i < 6; ++i) {
    issue_or_defer_send(*b.s, W("w1"), K(names[i]), 1, W("w2"), K("sum-1"), W("sum"), W("g"), out);
  }
  b.task("ready-1");
  // Has no dependencies yet stays in Waiting, which is what puts it in the ready_waiting sample at
  // the end.
  b.s->set_task_state("ready-1", St::Waiting);

  // Builds the list as the snapshot prints it, with from included and to excluded. Names are
  // quoted here, and the callers quote the whole entry again, so the inner quotes come out
  // escaped.
  auto quoted_list = [&](int from, int to, int more) {
    std::string s = "[";
    for (int i = from; i < to; ++i) s += (i > from ? ", " : "") + velmor_base::debug_str(names[i]);
    return s + "] (+" + std::to_string(more) + " more)";
  };
  const std::string text = b.s->stall_snapshot();
  // 20 - 6 = 14 inputs lack a transfer; the list stops after twelve, in-6 to in-17, and reports 2
  // more. up-1 is absent because it has no value to send yet.
  EXPECT_TRUE(has_line(text, "processing_missing_transfers: [" +
                                 velmor_base::debug_str("sum-1 on w2 missing_transfer_for=" + quoted_list(6, 18, 2)) +
                                 "]"))
      << text;
  // A pending transfer does not make an input local, so all 20 count here: in-0 to in-11 are shown
  // and 8 more are reported.
  EXPECT_TRUE(has_line(text, "processing_with_remote_deps: [" +
                                 velmor_base::debug_str("sum-1 on w2 remote_deps=" + quoted_list(0, 12, 8)) + "]"))
      << text;
  EXPECT_TRUE(has_line(text, "ready_waiting_samples: [\"ready-1\"]")) << text;
}

}  // namespace sched_reports_test
