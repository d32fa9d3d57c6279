/*
 * Checks the scheduler state's basic bookkeeping: settings parsing, the worker and idle tables,
 * prefix and group counters, cohort claims, the seeded key hash and saturating arithmetic. State
 * tests typically drive a mutator such as set_task_state or update_idle and compare the counters
 * it keeps up to date with expected values. Settings are changed through free functions and not on
 * the state, so tests that set one also unset it, to keep it from leaking into later tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <thread>

#include "base/settings.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_state_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
namespace settings = velmor_base::settings;
namespace vlog = velmor_base::log;

// Surrounding blanks, a leading plus and underscores between digits are accepted, so " 1_000 "
// gives 1000 and "1_0_0" gives 100. Zero, negative, empty, non-numeric and unset values give
// 200000. So does 99999999999: a value that is too large falls back to the default and is not
// clamped.
TEST(SchedSettings, EventLogCapacityParsing) {
  struct Case {
    const char* value;  // null: unset
    uint64_t expected;
  };
  const Case cases[] = {
      {" 1_000 ", 1000}, {"+3", 3},        {"0", 200000}, {"-5", 200000},  {"word", 200000},
      {nullptr, 200000}, {"1_0_0", 100},   {"", 200000},  {"99999999999", 200000},
  };
  for (const auto& c : cases) {
    if (c.value) {
      settings::set("VELMOR_EVENT_LOG_CAPACITY", c.value);
    } else {
      settings::unset("VELMOR_EVENT_LOG_CAPACITY");
    }
    EXPECT_EQ(event_log_capacity_setting(), c.expected) << (c.value ? c.value : "(unset)");
  }
  settings::unset("VELMOR_EVENT_LOG_CAPACITY");
}

TEST(SchedSettings, SizeSettingsWarnAndFallBack) {
  auto sink = std::make_shared<LinesSink>();
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("warn"), false, sink)});
  // Empty text is not treated as unset: it warns and falls back to 8. "+4" parses without a
  // warning, so the two settings leave one line in the sink.
  settings::set("VELMOR_SPECULATE_DEPTH", "");
  settings::set("VELMOR_TRANSFER_CREDIT_COUNT", "+4");
  StateSettings a = StateSettings::from_env();
  EXPECT_EQ(a.speculate_depth, 8u);
  EXPECT_EQ(a.transfer_credit_count, 4u);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0],
            " WARN velmor_core::scheduler::state: VELMOR_SPECULATE_DEPTH=\"\" is not a valid unsigned "
            "size; using the default 8\n");

  // An explicit 0 is a valid depth and must not turn into the default 8. Only "two" warns, which
  // brings the sink, still holding the earlier line, to two.
  settings::set("VELMOR_SPECULATE_DEPTH", "0");
  settings::set("VELMOR_TRANSFER_CREDIT_COUNT", "two");
  StateSettings b = StateSettings::from_env();
  EXPECT_EQ(b.speculate_depth, 0u);
  EXPECT_EQ(b.transfer_credit_count, 0u);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[1].find("VELMOR_TRANSFER_CREDIT_COUNT=\"two\""), std::string::npos);
  EXPECT_NE(sink->lines[1].find("default 0"), std::string::npos);
  settings::unset("VELMOR_SPECULATE_DEPTH");
  settings::unset("VELMOR_TRANSFER_CREDIT_COUNT");
}

TEST(SchedState, FreshStateIsEmpty) {
  // The capacity is read while the state is being constructed, so the setting can be removed
  // straight afterwards and the log still has room for 7.
  settings::set("VELMOR_EVENT_LOG_CAPACITY", "7");
  SchedulerState s;
  settings::unset("VELMOR_EVENT_LOG_CAPACITY");
  EXPECT_TRUE(s.workers.empty());
  EXPECT_TRUE(s.tasks.empty());
  EXPECT_EQ(s.events.len(), 0u);
  EXPECT_EQ(s.events.capacity(), 7u);
  EXPECT_FALSE(s.last_active->at.has_value());
  EXPECT_EQ(s.n_tasks->load(), 0u);
  EXPECT_FALSE(s.audit);
  EXPECT_EQ(s.speculate_depth, 8u);
}

TEST(SchedState, PrefixesAndClients) {
  Builder b;
  // The trailing hash or index is not part of the prefix: inc-5e1a and ('inc-77', 0) both reduce
  // to inc and share an id, while sum-1 gets its own.
  uint32_t a = b.s->get_or_create_prefix("inc-5e1a");
  uint32_t c = b.s->get_or_create_prefix("('inc-77', 0)");
  uint32_t d = b.s->get_or_create_prefix("sum-1");
  EXPECT_EQ(a, c);
  EXPECT_NE(a, d);
  EXPECT_EQ(b.s->prefixes[a].name.view(), "inc");
  EXPECT_EQ(b.s->prefixes[a].avg_duration, -1.0);

  b.s->add_client(W("client-1"));
  b.s->clients.at(W("client-1")).wants_what.insert(K("x"));
  b.s->add_client(W("client-1"));  // a repeated registration keeps the record
  EXPECT_TRUE(b.s->clients.at(W("client-1")).wants_what.contains(K("x")));
}

// A worker is idle while it has fewer runnable tasks than threads. Runnable is processing minus
// the larger of unrunnable and reported waiting, floored at zero: with 4 threads, 6 - max(3, 1) =
// 3 is idle and 6 - max(1, 2) = 4 is not. The floor matters for 2 processing against 5 unrunnable,
// where a plain unsigned subtraction would wrap to a huge number.
TEST(SchedState, IdleRule) {
  struct Case {
    uint64_t nthreads, processing, unrunnable, reported_waiting;
    bool idle;
  };
  const Case cases[] = {
      {4, 6, 3, 1, true},   // 3 runnable
      {4, 6, 2, 1, false},  // 4 runnable
      {4, 6, 1, 2, false},  // reported waiting counts when larger: 4 runnable
      {1, 2, 5, 0, true},   // more unrunnable than processing: 0 runnable
      {2, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    Builder b;
    SchedWorkerState& w = b.worker("tcp://w", c.nthreads);
    // No tasks stand behind these keys; the rule needs only the size of the set.
    for (uint64_t i = 0; i < c.processing; ++i) w.processing.insert(K("t" + std::to_string(i)));
    w.processing_unrunnable = c.unrunnable;
    w.metrics.waiting_count = c.reported_waiting;
    // The fields above were edited directly, so the idle table is stale until the worker is
    // evaluated again.
    b.s->update_idle(w);
    EXPECT_EQ(b.s->idle.contains("tcp://w"), c.idle) << c.processing << "/" << c.unrunnable;
  }
}

// Removal moves the last entry into the freed slot: taking w1 out of w1, w2, w3 leaves w3, w2, and
// putting it back appends it at the end. Code that walks these tables can't count on registration
// order once something has been removed.
TEST(SchedState, IdleIsInsertionOrderedWithSwapRemove) {
  Builder b;
  for (auto a : {"w1", "w2", "w3"}) b.worker(a);
  EXPECT_EQ(b.idle(), (std::vector<std::string>{"w1", "w2", "w3"}));
  SchedWorkerState& w1 = *b.s->worker("w1");
  // One processing key is enough to fill this worker, so it drops out of idle.
  w1.processing.insert(K("x"));
  b.s->update_idle(w1);
  EXPECT_EQ(b.idle(), (std::vector<std::string>{"w3", "w2"}));
  w1.processing.clear();
  b.s->update_idle(w1);
  EXPECT_EQ(b.idle(), (std::vector<std::string>{"w3", "w2", "w1"}));
  // The worker table removes by the same swap, so w3 lands in slot 0 and w2 keeps slot 1. The
  // reference w1 must not be used after this point.
  auto removed = b.s->workers.remove("w1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(b.s->workers.key_at(0).view(), "w3");
  EXPECT_EQ(b.s->workers.key_at(1).view(), "w2");
  EXPECT_EQ(b.s->workers.position("w2"), 1u);
}

TEST(SchedState, AddWorkerWithTransitions) {
  Builder b;
  b.worker("tcp://a", 4, 1000);
  EXPECT_TRUE(b.out.empty());  // epoch 0: no ClearState
  EXPECT_EQ(b.s->total_threads, 4u);
  EXPECT_EQ(b.s->n_workers->load(), 1u);
  EXPECT_EQ(b.s->worker_count_signal->count, 1u);
  EXPECT_EQ(b.idle(), (std::vector<std::string>{"tcp://a"}));
  ASSERT_EQ(b.s->events.len(), 1u);
  EXPECT_EQ(label(b.s->events.at(0).kind), "worker_added");

  b.s->metrics_epoch = 3;
  b.worker("tcp://b", 2);
  ASSERT_EQ(b.out.at(W("tcp://b")).size(), 1u);
  EXPECT_EQ(b.out.at(W("tcp://b"))[0], WorkerMessage(to_worker::ClearState{3}));
  EXPECT_EQ(b.s->total_threads, 6u);
}

TEST(SchedState, WorkerCountSignalWakesAWaiter) {
  Builder b;
  // The waiter takes its own copy of the pointer, so its thread touches only the signal and not
  // the scheduler state, which this thread is changing.
  auto signal = b.s->worker_count_signal;
  std::thread waiter([signal] {
    std::unique_lock lock(signal->mu);
    // The predicate covers both timings. If the two workers join before the wait begins, count is
    // already 2 and the call returns at once; if it wakes after the first worker, it goes back to
    // waiting.
    signal->cv.wait(lock, [&] { return signal->count >= 2; });
  });
  b.worker("w1");
  b.worker("w2");
  waiter.join();
  EXPECT_EQ(signal->count, 2u);
}

TEST(SchedState, SetTaskStateCountsAndLogs) {
  Builder b;
  b.worker("w");
  b.task("x-1");
  TaskState& t = *b.s->task("x-1");
  t.nbytes = 40;
  b.s->groups.push_back(SchedTaskGroup{});
  t.group_id = 0;
  // The group is attached by hand, so its count for the starting state must be set to 1 to match
  // the task, which the first transition then moves out of that state.
  b.s->groups[0].state_counts[0] = 1;
  for (auto st : {SchedulerTaskState::Waiting, SchedulerTaskState::Processing, SchedulerTaskState::Memory}) {
    b.s->set_task_state("x-1", st);
  }
  b.s->set_task_state("x-1", SchedulerTaskState::Memory);  // same state: nothing
  b.s->set_task_state("nope", SchedulerTaskState::Memory);  // absent: nothing
  // p is read again after later transitions; that works because no new prefix is created in
  // between.
  const PrefixState& p = b.s->prefixes[t.prefix_id];
  EXPECT_EQ(p.state_counts[size_t(SchedulerTaskState::Memory)], 1u);
  EXPECT_EQ(p.state_counts[size_t(SchedulerTaskState::Released)], 0u);
  EXPECT_EQ(p.memory_bytes, 40);
  EXPECT_EQ(b.s->groups[0].memory_bytes, 40);
  EXPECT_TRUE(t.ever_in_memory);
  EXPECT_EQ(b.s->events.events_total(), 4u);  // worker_added + three transitions
  const auto& last = std::get<event::Transition>(b.s->events.at(3).kind);
  EXPECT_EQ(last.from, SchedulerTaskState::Processing);
  EXPECT_EQ(last.to, SchedulerTaskState::Memory);
  // Leaving Memory takes off the same 40 bytes that entering it added.
  b.s->set_task_state("x-1", SchedulerTaskState::Released);
  EXPECT_EQ(p.memory_bytes, 0);
  // An out-of-range group id is skipped by the counters.
  t.group_id = 9;
  // Only group 0 exists, so id 9 matches no group, yet the prefix counter still has to follow the
  // change.
  b.s->set_task_state("x-1", SchedulerTaskState::Waiting);
  EXPECT_EQ(p.state_counts[size_t(SchedulerTaskState::Waiting)], 1u);
}

// A task counts as finished, in its prefix and its group, from its entry into Memory or Erred
// until it runs again; a release in between keeps it (a reduction's consumed inputs are done).
TEST(SchedState, FinishedCountFollowsTheLatestRun) {
  using enum SchedulerTaskState;
  struct Case {
    const char* name;
    std::vector<std::pair<SchedulerTaskState, uint32_t>> steps;  // state entered, finished count after
  };
  const Case cases[] = {
      {"finished, then released", {{Waiting, 0}, {Processing, 0}, {Memory, 1}, {Released, 1}}},
      {"result lost and run again", {{Processing, 0}, {Memory, 1}, {Released, 1}, {Waiting, 0}, {Processing, 0}, {Memory, 1}}},
      {"erred, released, retried", {{Processing, 0}, {Erred, 1}, {Released, 1}, {Waiting, 0}, {Queued, 0}}},
      {"released before it ran", {{Waiting, 0}, {Queued, 0}, {Released, 0}, {NoWorker, 0}}},
      {"memory, then erred", {{Processing, 0}, {Memory, 1}, {Erred, 1}, {Released, 1}, {Processing, 0}}},
  };
  for (const Case& c : cases) {
    Builder b;
    b.task("x-1");
    b.task("x-2");
    b.s->groups.push_back(SchedTaskGroup{});
    b.s->task("x-1")->group_id = 0;
    b.s->groups[0].state_counts[0] = 1;
    // x-2 shares the prefix but is not put in the group, which keeps the prefix count one above
    // the group's. A counter that was reset instead of decremented would show up here.
    b.s->set_task_state("x-2", SchedulerTaskState::Memory);  // another finished task of the prefix
    // In "result lost and run again" the count goes 0, 1, 1, 0, 0, 1: Released keeps it and
    // Waiting takes it back. In "memory, then erred" it stays at 1, since a task that is already
    // finished is not counted a second time.
    for (const auto& [state, finished] : c.steps) {
      b.s->set_task_state("x-1", state);
      EXPECT_EQ(b.s->groups[0].finished, finished) << c.name << " at " << static_cast<int>(state);
      EXPECT_EQ(b.s->prefixes[b.s->task("x-1")->prefix_id].finished, finished + 1) << c.name;
      EXPECT_EQ(b.s->task("x-1")->finished, finished == 1) << c.name;
    }
  }
}

// United members share one claim, which lasts until each of them has entered Memory once. Entry of
// a-1 leaves one member remaining, its second entry changes nothing, and b-1 then releases the
// claim.
TEST(SchedState, FirstEntryIntoMemoryReleasesTheCohortClaim) {
  Builder b;
  b.worker("w");
  uint32_t n0 = b.s->cohorts.add_node(false, false, false);
  uint32_t n1 = b.s->cohorts.add_node(true, false, false);
  b.s->cohorts.unite(n0, n1);
  b.s->cohorts.claim(n1, W("w"));
  b.task("a-1").cohort_node = n0;
  b.task("b-1").cohort_node = n1;
  b.s->set_task_state("a-1", SchedulerTaskState::Memory);
  // remaining is indexed by the root of the united set, so a member has to be resolved with
  // find_plain first.
  EXPECT_EQ(b.s->cohorts.remaining[b.s->cohorts.find_plain(n0)], 1u);
  // A second entry of the same member does not count again.
  b.s->set_task_state("a-1", SchedulerTaskState::Released);
  b.s->set_task_state("a-1", SchedulerTaskState::Memory);
  EXPECT_TRUE(b.s->cohorts.claim_of(n0).has_value());
  b.s->set_task_state("b-1", SchedulerTaskState::Memory);
  EXPECT_FALSE(b.s->cohorts.claim_of(n0).has_value());
  // The per-worker entry has to be erased when its last claim goes, not left behind at zero.
  EXPECT_TRUE(b.s->cohorts.claim_count.empty());
}

TEST(SchedState, SeededTablesSpreadKeysThatCollideUnderTheFixedHash) {
  // Keys whose first 8-byte block zeroes the fixed hash's multiply collide there; in the
  // state's task table they must still spread.
  const uint64_t zeroing = 0xe7037ed1a0b428dbull;
  Builder b;
  SeededHash h;
  boost::unordered_flat_set<uint64_t> fixed, seeded;
  for (uint64_t i = 0; i < 512; ++i) {
    std::string text(32, 'k');
    // Each 32-byte key holds the colliding constant in bytes 0 to 7, the counter i in bytes 8 to
    // 15 and 'k' in the rest. That gives 512 distinct keys with the same first block.
    std::memcpy(text.data(), &zeroing, 8);
    std::memcpy(text.data() + 8, &i, 8);
    TaskKey k(text);
    fixed.insert(hash_key_text(text));
    seeded.insert(h(k));
    TaskState t;
    t.key = k;
    b.s->put_task(std::move(t));
  }
  EXPECT_EQ(fixed.size(), 1u);
  EXPECT_EQ(seeded.size(), 512u);
  EXPECT_EQ(b.s->tasks.size(), 512u);
  // Separate hasher objects must agree, and a TaskKey must hash like its plain text. Otherwise a
  // table could not be searched by string_view, or with a hasher other than the one that filled
  // it.
  EXPECT_EQ(h(TaskKey("group-a")), SeededHash{}(std::string_view("group-a")));
}

// Conversion truncates toward zero, maps NaN to 0 and clamps the rest to the int64 range. The case
// 9223372036854775808.0 is 2^63, one more than INT64_MAX, where a plain cast would be undefined
// behaviour.
TEST(SchedState, SaturatingConversions) {
  struct Case {
    double v;
    int64_t expected;
  };
  const Case cases[] = {
      {std::nan(""), 0},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {-2.9, -2},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_to_i64(c.v), c.expected) << c.v;
  EXPECT_EQ(sat_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_sub(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(sat_mul(INT64_MAX / 2, 3), INT64_MAX);
  EXPECT_EQ(sat_add_u(UINT64_MAX, 5), UINT64_MAX);
}

}  // namespace sched_state_test
