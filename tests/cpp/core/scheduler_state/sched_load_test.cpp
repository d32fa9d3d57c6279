#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"

namespace sched_load_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

constexpr uint64_t kGB = 1'000'000'000ull;

// n tasks of one prefix counted as Queued (adaptive_target reads only the counts).
void queued(Builder& b, std::string_view prefix_key, uint32_t n, double avg) {
  const uint32_t p = b.s->get_or_create_prefix(prefix_key);
  b.s->prefixes[p].avg_duration = avg;
  b.s->prefixes[p].state_counts[static_cast<size_t>(SchedulerTaskState::Queued)] += n;
}

}  // namespace

TEST(SchedLoad, AdaptiveTargetExamples) {
  {
    Builder b;
    EXPECT_EQ(b.s->adaptive_target(), 0u);  // no workers, no work
    queued(b, "x-1", 3, -1.0);
    EXPECT_EQ(b.s->adaptive_target(), 1u);  // min(3, ceil(1.5 / 5))
  }
  {
    Builder b;  // Waiting tasks with nothing to wait for count only without workers
    b.task("r-1");
    b.s->set_task_state("r-1", SchedulerTaskState::Waiting);
    EXPECT_EQ(b.s->adaptive_target(), 1u);
    b.worker("w", 1);
    b.s->worker("w")->processing.insert(K("busy"));  // keeps the worker from being removable
    EXPECT_EQ(b.s->adaptive_target(), 1u);
  }
  {
    Builder b;
    b.worker("w", 4);
    queued(b, "x-1", 100, 1.0);
    EXPECT_EQ(b.s->adaptive_target(), 5u);  // min(100, 20) threads on 4-thread workers
  }
  {
    Builder b;  // idle workers shrink while the rest can hold twice the data
    b.worker("a").memory_total = 10 * kGB;
    b.worker("b").memory_total = 10 * kGB;
    b.s->worker("a")->nbytes_in_memory = kGB / 2;
    b.s->worker("b")->nbytes_in_memory = kGB / 2;
    EXPECT_EQ(b.s->adaptive_target(), 1u);
  }
  {
    Builder b;  // memory pressure: over 60% of the summed limits
    b.worker("a", 1, 10 * kGB).nbytes_in_memory = 7 * kGB;
    b.worker("b", 1, 10 * kGB).nbytes_in_memory = 6 * kGB;
    EXPECT_EQ(b.s->adaptive_target(), 4u);
  }
  {
    Builder b;  // a busy worker stops the walk; it is never removed
    b.worker("a").memory_total = kGB;
    b.worker("b").memory_total = kGB;
    b.task("t-1");
    b.processing("t-1", "b");
    EXPECT_EQ(b.s->adaptive_target(), 1u);  // a idle and empty: removable
    b.s->worker("a")->processing.insert(K("t-2"));
    EXPECT_EQ(b.s->adaptive_target(), 2u);  // nobody idle
  }
}

TEST(SchedLoad, AdaptiveTargetSumsSaturate) {
  Builder b;
  const uint64_t half = uint64_t{1} << 63;
  b.worker("a", 1, half).nbytes_in_memory = half;
  b.worker("b", 1, half).nbytes_in_memory = half;
  // Both sums pin at the u64 maximum instead of wrapping to 0: the used share reads
  // 100%, so the pressure rule asks for twice the workers.
  EXPECT_EQ(b.s->adaptive_target(), 4u);
}

TEST(SchedLoad, TaskToInfo) {
  Builder b;
  b.worker("w");
  b.task("a-1");
  b.task("b-1", {"a-1"});
  TaskState& a = b.in_memory("a-1", 42, {"w"});
  a.who_wants.insert(W("c1"));
  a.waiters.insert(K("b-1"));
  b.s->task("b-1")->processing_on = W("w");
  b.s->task("b-1")->expected_nbytes = 7;
  auto ia = b.s->task_to_info(a);
  EXPECT_EQ(ia.key.view(), "a-1");
  EXPECT_EQ(ia.state, "Memory");
  EXPECT_EQ(ia.who_wants, std::vector<TaskKey>{K("c1")});
  EXPECT_EQ(ia.who_has, std::vector<TaskKey>{K("w")});
  EXPECT_EQ(ia.waiters, std::vector<TaskKey>{K("b-1")});
  EXPECT_EQ(ia.dependents, std::vector<TaskKey>{K("b-1")});
  EXPECT_EQ(ia.nbytes, 42);
  EXPECT_FALSE(ia.processing_on);
  auto ib = b.s->task_to_info(*b.s->task("b-1"));
  EXPECT_EQ(ib.state, "Released");
  EXPECT_TRUE(ib.who_wants.empty());
  EXPECT_EQ(ib.dependencies, std::vector<TaskKey>{K("a-1")});
  EXPECT_EQ(ib.processing_on->view(), "w");
  EXPECT_EQ(ib.expected_nbytes, 7);
}

TEST(SchedLoad, ClientPhases) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  Builder b;
  SchedulerState& s = *b.s;
  const SharedString c = W("c1");
  auto open_name = [&]() -> std::string {
    auto it = s.active_client_phases.find(c);
    return it == s.active_client_phases.end() ? "-" : it->second.name;
  };
  s.update_active_client_phase(c, "client_phase_start", K("k"),
                               Attrs{{"phase", "load"}, {"trace_id", "+17"}, {"start_ns", "x"}});
  ASSERT_EQ(open_name(), "load");
  const ActiveClientPhase& p = s.active_client_phases.at(c);
  EXPECT_EQ(p.trace_id, 17u);
  EXPECT_EQ(p.start_ns, 0u);  // malformed reads 0
  EXPECT_EQ(p.key->view(), "k");
  EXPECT_EQ(p.metadata.size(), 3u);
  s.update_active_client_phase(c, "client_phase_end", std::nullopt, Attrs{{"phase", "load"}, {"trace_id", "5"}});
  EXPECT_EQ(open_name(), "load");  // another non-zero trace id closes nothing
  s.update_active_client_phase(c, "other", std::nullopt, Attrs{{"phase", "x"}});
  s.update_active_client_phase(c, "client_phase_start", std::nullopt, Attrs{{"nophase", "x"}});
  EXPECT_EQ(open_name(), "load");
  s.update_active_client_phase(c, "client_phase_end", std::nullopt, Attrs{{"phase", "load"}});
  EXPECT_EQ(open_name(), "-");  // trace id 0 closes whatever its id

  s.update_active_client_phase(c, "client_phase_start", std::nullopt,
                               Attrs{{"phase", "dask_expression_fallback"}, {"trace_id", "1"}});
  s.update_active_client_phase(c, "client_phase_start", std::nullopt, Attrs{{"phase", "compute"}});
  EXPECT_EQ(open_name(), "dask_expression_fallback");
  s.update_active_client_phase(c, "client_phase_start", std::nullopt,
                               Attrs{{"phase", "dask_expression_fallback"}, {"trace_id", "2"}});
  EXPECT_EQ(s.active_client_phases.at(c).trace_id, 2u);
  // The trace id must fit in u64.
  s.update_active_client_phase(c, "client_phase_end", std::nullopt,
                               Attrs{{"phase", "dask_expression_fallback"}, {"trace_id", "18446744073709551616"}});
  EXPECT_EQ(open_name(), "-");
}

TEST(SchedLoad, HeartbeatReplacesFigures) {
  Builder b;
  SchedWorkerState& w = b.worker("w");
  const auto registered = w.last_seen;
  WorkerMetrics hb;
  hb.memory_bytes = 100;
  hb.bytes_sent = 5;
  hb.timestamp_ns = 9;
  hb.clear_generation = 3;
  hb.cgroup_memory_max = 4;
  hb.transfer_prefixes = {{"x", TransferPrefixMetrics{}}, {"y", TransferPrefixMetrics{}}};
  hb.spill_prefixes = {{"x", SpillPrefixMetrics{}}};
  w.update_heartbeat(hb);
  EXPECT_GE(w.last_seen, registered);
  EXPECT_EQ(w.metrics.memory_bytes, 100u);
  EXPECT_EQ(w.metrics.bytes_sent, 5u);
  EXPECT_EQ(w.bytes_sent, 0);  // the scheduler's own figure is separate
  EXPECT_EQ(w.metrics.timestamp_ns, 0u);
  EXPECT_EQ(w.metrics.clear_generation, 0u);
  EXPECT_EQ(w.metrics.cgroup_memory_max, 0u);
  WorkerMetrics next;
  next.transfer_prefixes = {{"y", TransferPrefixMetrics{}}};
  w.update_heartbeat(next);
  ASSERT_EQ(w.metrics.transfer_prefixes.size(), 1u);
  EXPECT_EQ(w.metrics.transfer_prefixes[0].first, "y");
  EXPECT_TRUE(w.metrics.spill_prefixes.empty());
  EXPECT_EQ(w.metrics.memory_bytes, 0u);
}

}  // namespace sched_load_test
