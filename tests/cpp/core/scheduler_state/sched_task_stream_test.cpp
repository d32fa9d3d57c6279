/*
 * Checks the buffer that turns recorded task phases into a capped list of events and per-bin
 * activity totals, and the helper that finds the last meaningful line of a traceback. A bin is
 * keyed by its start in nanoseconds, and a phase adds the fraction of the bin it covers, so 1.0
 * means one core busy throughout. Tests feed record() and read events() and activity(); take()
 * hands both over and leaves the buffer empty.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/scheduler/task_stream.hpp"

namespace sched_task_stream_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using A = StartstopAction;

namespace {

constexpr uint64_t kB = TaskStreamBuffer::kBinNs;

TaskStreamEvent ev(std::string_view key, std::vector<Startstop> phases) {
  TaskStreamEvent e;
  e.key = SharedString(key);
  e.worker = SharedString("w");
  e.startstops = std::move(phases);
  return e;
}

// A prefix missing from the bin reads as 0.0, but the bin itself must exist, because at() rejects
// an unknown key.
double compute(const TaskStreamBuffer& b, uint64_t bin, std::string_view prefix) {
  const auto& acc = b.activity().at(bin);
  auto it = acc.compute_cores.find(SharedString(prefix));
  return it == acc.compute_cores.end() ? 0.0 : it->second;
}

}  // namespace

TEST(SchedTaskStream, PhasesAreSplitOverHalfSecondBins) {
  TaskStreamBuffer b;
  const std::string key = "('inc-ab12', 0)";
  const std::string prefix(key_split(key));
  // The phase runs from 0.3 s to 1.2 s: 0.2 s of the first bin gives 0.4, the second is covered
  // whole, and 0.2 s of the third gives 0.4.
  b.record(ev(key, {{A::Compute, 300'000'000, 1'200'000'000}}));
  ASSERT_EQ(b.activity().size(), 3u);
  EXPECT_DOUBLE_EQ(compute(b, 0, prefix), 0.4);
  EXPECT_DOUBLE_EQ(compute(b, kB, prefix), 1.0);
  EXPECT_DOUBLE_EQ(compute(b, 2 * kB, prefix), 0.4);

  // Ending exactly on a bin edge leaves the next bin alone; a zero-length phase adds no bin
  // but its event is kept.
  TaskStreamBuffer c;
  c.record(ev("x-1", {{A::Compute, 0, 1'000'000'000}, {A::Erred, 7 * kB, 7 * kB}}));
  EXPECT_EQ(c.activity().size(), 2u);
  EXPECT_EQ(c.events().size(), 1u);
}

TEST(SchedTaskStream, ActionsFeedTheirCounters) {
  TaskStreamBuffer b;
  // Deserialize and Transfer feed the same counter, so half a bin plus a quarter makes 0.75.
  b.record(ev("x-1", {{A::Deserialize, 0, kB / 2},
                      {A::Transfer, 0, kB / 4},
                      {A::Disk, 0, kB},
                      {A::Erred, 3 * kB, 3 * kB + 1}}));
  const auto& a0 = b.activity().at(0);
  EXPECT_DOUBLE_EQ(a0.transfer_cores, 0.75);
  EXPECT_DOUBLE_EQ(a0.disk_cores, 1.0);
  EXPECT_TRUE(a0.compute_cores.empty());
  const auto& a3 = b.activity().at(3 * kB);  // an erred phase makes its bin, empty
  EXPECT_EQ(a3.transfer_cores + a3.disk_cores, 0.0);
  EXPECT_TRUE(a3.compute_cores.empty());
}

TEST(SchedTaskStream, LimitsDropTheOldestAndTakeEmpties) {
  TaskStreamBuffer b;
  // The loop bound is inclusive, so one event too many is recorded, each in its own bin, and k-0
  // has to go.
  for (uint64_t i = 0; i <= TaskStreamBuffer::kMaxEvents; ++i) {
    b.record(ev("k-" + std::to_string(i), {{A::Compute, i * kB, i * kB + 1}}));
  }
  EXPECT_EQ(b.events().size(), TaskStreamBuffer::kMaxEvents);
  EXPECT_EQ(b.events().front().key.view(), "k-1");
  EXPECT_EQ(b.activity().size(), TaskStreamBuffer::kMaxBins);
  // The bins recorded have indexes 0 to kMaxEvents. Keeping the newest kMaxBins of them makes
  // kMaxEvents + 1 - kMaxBins the lowest index left.
  EXPECT_EQ(b.activity().begin()->first, (TaskStreamBuffer::kMaxEvents + 1 - TaskStreamBuffer::kMaxBins) * kB);
  auto [events, activity] = b.take();
  EXPECT_EQ(events.size(), TaskStreamBuffer::kMaxEvents);
  EXPECT_EQ(activity.size(), TaskStreamBuffer::kMaxBins);
  EXPECT_TRUE(b.events().empty());
  EXPECT_TRUE(b.activity().empty());
}

TEST(SchedTaskStream, PhaseOverTheWholeClockKeepsOnlyTheNewestBins) {
  TaskStreamBuffer b;
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  b.record(ev("x-1", {{A::Compute, 0, top}}));
  ASSERT_EQ(b.activity().size(), TaskStreamBuffer::kMaxBins);
  // A phase's end is exclusive, so the newest bin is the one holding top - 1; dividing and
  // multiplying by kB rounds down to its start.
  const uint64_t last = (top - 1) / kB * kB;
  EXPECT_EQ(b.activity().rbegin()->first, last);
  EXPECT_EQ(b.activity().begin()->first, last - (TaskStreamBuffer::kMaxBins - 1) * kB);
  EXPECT_DOUBLE_EQ(compute(b, last - kB, "x"), 1.0);
  // The newest bin is covered only up to top: 209551615 of 500000000 ns, about 0.42.
  EXPECT_DOUBLE_EQ(compute(b, last, "x"), static_cast<double>(top - last) / static_cast<double>(kB));
}

TEST(SchedTaskStream, LastTracebackLine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Traceback:\n  line 1\nValueError: bad\n", "ValueError: bad"},
      {"a\r\nKeyError: 'k'\r\n  \r\n\n", "KeyError: 'k'"},
      {"only", "only"},
      {" \n\t\n", std::nullopt},
      {"", std::nullopt},
  };
  // Blank lines at the end are skipped, also those with only spaces or a carriage return, and the
  // result loses its own line ending. If nothing but blanks is found the answer is nullopt, not an
  // empty string.
  for (const auto& [tb, want] : cases) EXPECT_EQ(last_traceback_line(tb), want) << tb;
}

}  // namespace sched_task_stream_test
