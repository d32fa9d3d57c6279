#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/validate.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "core/scheduler_state/sched_driver.hpp"
#include "core/scheduler_state/sched_graphs.hpp"

namespace sched_faulted_run_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;

namespace {

struct Validating {
  Validating() { set_validation_enabled(true); }
  ~Validating() { set_validation_enabled(false); }
};

constexpr std::string_view kLease = "transfer timed out after 120s without DataReceived or TransferFailed";

}  // namespace

// A run on a small cluster with faults injected between batches: a worker removed, a
// source that lost a value, a lease that ran out, a client releasing half its keys and a
// stale report. The validator runs after every batch; every key still wanted ends in
// memory and its client heard of it.
TEST(SchedFaultedRun, RecoversFromInjectedFaults) {
  Validating v;
  // Replies are ordered by the seed and the state's hash order: several seeds reach more interleavings.
  for (uint64_t seed : {3u, 11u, 17u, 23u, 29u, 41u}) {
    SCOPED_TRACE(seed);
    SchedulerState s(quiet_settings(/*credit=*/2));
    Driver d(s, DriverConfig{seed, 8, false});
    for (int i = 0; i < 4; ++i) d.add_worker("tcp://127.0.0.1:" + std::to_string(200 + i), 2);

    Graph g = map_tree_graph(240);
    g.append(diamond_graph(80, 8));
    g.append(chain_graph(60));
    std::vector<TaskKey> wanted = g.wanted;
    std::vector<TaskKey> released(wanted.begin(), wanted.begin() + static_cast<long>(wanted.size() / 2));
    FlatKeySet released_set(released.begin(), released.end());

    uint64_t steps = 0;
    bool removed = false, lost = false, expired = false, let_go = false, stale = false;
    d.before_event = [&](Driver& dr, DriverEvent& e) {
      ++steps;
      if (!removed && steps >= 150) {
        removed = true;
        const std::string gone = "tcp://127.0.0.1:201";
        dr.drop_worker(gone);
        dr.route(s.remove_worker(gone));
        if (e.worker.view() == gone) e.kind = DriverEvent::Kind::Dropped;
        return;
      }
      if (e.kind == DriverEvent::Kind::Deliver && steps >= 60 && !lost && dr.worker(e.from.view())) {
        // The source no longer holds the value it was asked to send.
        lost = true;
        for (const TaskKey& k : e.keys) dr.worker(e.from.view())->data.erase(k);
        e.kind = DriverEvent::Kind::Dropped;
        dr.route(s.handle_transfer_failed(e.keys, e.from, e.worker, "data not found on source worker"));
        return;
      }
      if (e.kind == DriverEvent::Kind::Deliver && steps >= 100 && !expired && s.workers.contains(e.from.view())) {
        expired = true;
        e.kind = DriverEvent::Kind::Dropped;
        dr.route(s.handle_transfer_failed(e.keys, e.from, e.worker, kLease));
        return;
      }
      if (!let_go && steps >= 200) {
        let_go = true;
        dr.route(s.handle_client_releases_keys(released, SharedString("client-1")));
      }
      if (!stale && steps >= 250 && e.kind == DriverEvent::Kind::Report) {
        // A second report of a task that is already in memory.
        for (const auto& [key, t] : s.tasks) {
          if (t->state != S::Memory || t->who_has.empty()) continue;
          stale = true;
          TaskFinishedSpec spec;
          spec.key = key;
          spec.nbytes = 1000;
          dr.route(s.handle_tasks_finished(*t->who_has.begin(), {std::move(spec)}));
          break;
        }
      }
    };
    d.submit("client-1", std::move(g.tasks), wanted);
    d.run();

    EXPECT_TRUE(removed && lost && expired && let_go && stale);
    EXPECT_EQ(s.workers.size(), 3u);
    const FakeClient& c = d.client("client-1");
    for (const TaskKey& k : wanted) {
      if (released_set.contains(k)) continue;
      const TaskState* t = s.task(k.view());
      ASSERT_TRUE(t) << k.view();
      EXPECT_EQ(t->state, S::Memory) << k.view();
      auto it = c.in_memory.find(k);
      // A value lost with its worker is computed again and announced again.
      EXPECT_TRUE(it != c.in_memory.end() && it->second >= 1) << k.view();
      EXPECT_FALSE(c.erred.contains(k)) << k.view();
    }
    EXPECT_TRUE(try_validate_state(s).ok());
  }
}

}  // namespace sched_faulted_run_test
