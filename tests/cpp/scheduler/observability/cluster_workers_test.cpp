// "/cluster", "/workers" and "/workers/{address}" over fixture states.
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "obs_test_util.hpp"
#include "scheduler/observability/cluster.hpp"

using namespace velmor_core::scheduler::testing;
namespace vs = velmor_core::scheduler;
using velmor_core::SchedulerTaskState;
namespace obs = velmor_scheduler::observability;

namespace {

// The compact row of a worker with no heartbeat yet.
std::string row(std::string_view addr, uint64_t processing, uint64_t held, std::string_view occupancy,
                std::string_view prefixes, bool truncated = false, std::string_view memory_limit = "null") {
  // The tests compare whole bodies, so this text fixes the order of the fields and the way numbers
  // are printed. `held` fills both "in_memory" and "tasks_with_data". Occupancy, memory limit and
  // prefixes come in as ready JSON text, which lets a caller write "0.0" or null exactly as the
  // reply must show it.
  std::string s = "{\"address\":\"" + std::string(addr) + "\",\"cpu_percent\":0.0,\"memory_bytes\":0,"
                  "\"managed_memory_bytes\":0,\"data_count\":0,\"processing\":" + std::to_string(processing) +
                  ",\"in_memory\":" + std::to_string(held) + ",\"occupancy\":" + std::string(occupancy) +
                  ",\"bytes_produced\":0,\"bytes_received\":0,\"bytes_sent\":0,\"tasks_with_data\":" +
                  std::to_string(held) +
                  ",\"spilled_count\":0,\"spilled_bytes\":0,\"spill_count\":0,\"spill_write_ns\":0,"
                  "\"unspill_count\":0,\"unspill_bytes\":0,\"unspill_read_ns\":0,\"ready_count\":0,"
                  "\"executing_count\":0,\"waiting_on_disk_count\":0,\"waiting_count\":0,\"paused\":false,"
                  "\"active_io\":false,\"spill_error\":null,\"inbound_in_flight_bytes\":0,\"transfer_send_serialized_bytes\":0,"
                  "\"transfer_send_compressed_bytes\":0,\"spill_serialized_bytes\":0,\"spill_compressed_bytes\":0,"
                  "\"unspill_current_compressed_bytes\":0,\"unspill_decompressed_bytes\":0,"
                  "\"transient_memory_bytes\":0,\"allocator_arena_bytes\":0,\"allocator_allocated_bytes\":0,"
                  "\"allocator_free_bytes\":0,\"allocator_mmap_bytes\":0,\"allocator_releasable_top_bytes\":0,"
                  "\"memory_limit\":" + std::string(memory_limit) + ",\"prefixes\":" + std::string(prefixes) +
                  ",\"prefixes_truncated\":" + (truncated ? "true" : "false") + "}";
  return s;
}

// Adds a transfer of `key` to `dest` without a source or start time. Entries are keyed by (key,
// dest) and emplace keeps an existing one, so a second call with the same pair would change
// nothing; callers vary the destination instead.
void pending(Builder& b, std::string_view key, std::string_view dest, int64_t nbytes, uint64_t attempts) {
  vs::PendingTransfer p;
  p.nbytes = nbytes;
  p.attempts = attempts;
  b.s->pending_transfers.emplace(vs::KeyPair{K(key), W(dest)}, p);
}

}  // namespace

TEST(ObservabilityCluster, Reports) {
  // The expected bodies spell out 0 for transfer failures and for submitted, completed and failed
  // tasks, so counts left by earlier tests in this process must be gone first.
  velmor_core::metric_counters::reset_metrics();
  Builder empty;
  Builder full;
  // c is added before b on purpose: the "idle" list is expected as c, b, while the worker rows are
  // expected sorted by address as b, c. The thread counts 2 and 3 give the total of 5.
  full.worker("tcp://c:1", 2);
  full.worker("tcp://b:1", 3, 1000);
  full.task("x-1");
  full.task("x-2");
  full.in_memory("x-2", 10, {"tcp://b:1"});
  full.task("y-1");
  // The 0.5 shows up both in c's row and in the cluster's total occupancy. c still counts as idle
  // with this one task, hence "workers_idle":2.
  full.processing("y-1", "tcp://c:1", 0.5);
  full.task("q-1");
  // It is part of "tasks_total":4 but of no per-state count: "tasks_queued" stays 0 and the other
  // states add up to 3.
  full.s->set_task_state("q-1", SchedulerTaskState::Queued);  // parked, in no queue
  // Bytes are the size times the number of attempts, with at least one attempt: 100 * 1 + 100 * 2
  // + 0 = 300. All three entries still count in "pending_transfers", the negative one too.
  pending(full, "x-2", "tcp://c:1", 100, 0);  // deferred: counted once
  pending(full, "x-2", "tcp://z:1", 100, 2);  // sent twice
  pending(full, "x-2", "tcp://y:1", -5, 1);   // a negative size counts as 0
  full.s->add_client(W("client-1"));

  struct Case {
    const Builder* fixture;
    std::string route;
    obs::Versions versions;
    std::string expected;
  };
  // The expected text reads events_total() while this table is built, so any change to `full` has
  // to be made above it.
  const std::vector<Case> cases = {
      {&empty, "/cluster", {},
       R"({"timestamp_ms":0,"velmor_version":null,"tasks_total":0,"tasks_released":0,"tasks_waiting":0,)"
       R"("tasks_processing":0,"tasks_memory":0,"tasks_erred":0,"tasks_queued":0,"workers_total":0,"workers_idle":0,)"
       R"("clients_total":0,"total_threads":0,"total_occupancy":0.0,"pending_transfers":0,"pending_transfer_bytes":0,)"
       R"("transfer_failures":0,"event_log_total":0,"tasks_submitted":0,"tasks_completed":0,"tasks_failed":0})"},
      {&full, "/cluster?ignored=1", {{"velmor", "0.3.1"}},
       R"({"timestamp_ms":0,"velmor_version":"0.3.1","tasks_total":4,"tasks_released":1,"tasks_waiting":0,)"
       R"("tasks_processing":1,"tasks_memory":1,"tasks_erred":0,"tasks_queued":0,"workers_total":2,"workers_idle":2,)"
       R"("clients_total":1,"total_threads":5,"total_occupancy":0.5,"pending_transfers":3,"pending_transfer_bytes":300,)"
       R"("transfer_failures":0,"event_log_total":)" + std::to_string(full.s->events.events_total()) +
           R"(,"tasks_submitted":0,"tasks_completed":0,"tasks_failed":0})"},
      {&empty, "/workers", {}, R"({"timestamp_ms":0,"idle":[],"workers":[]})"},
      {&full, "/workers", {},
       R"({"timestamp_ms":0,"idle":["tcp://c:1","tcp://b:1"],"workers":[)" +
           row("tcp://b:1", 0, 1, "0.0", R"({"x":{"processing":0,"memory":1}})", false, "1000") + "," +
           row("tcp://c:1", 1, 0, "0.5", R"({"y":{"processing":1,"memory":0}})") + "]}"},
  };
  for (const auto& c : cases) {
    auto r = obs_test::get(*c.fixture->s, c.route, c.versions);
    EXPECT_EQ(r.status, 200u) << c.route;
    EXPECT_EQ(r.body, c.expected) << c.route;
  }
}

TEST(ObservabilityWorkers, DetailListsOrderingLimitsAndErredAttribution) {
  Builder b;
  b.worker("tcp://a:1", 4);
  b.worker("tcp://b:1", 4);
  // Created out of order so that the reply's order can't come from insertion. Held keys are listed
  // by size, largest first, then by key: m-1 (30), m-2 (30), m-3 (10).
  for (auto k : {"m-3", "m-1", "m-2"}) b.task(k);
  b.in_memory("m-3", 10, {"tcp://a:1"});
  b.in_memory("m-1", 30, {"tcp://a:1"});
  b.in_memory("m-2", 30, {"tcp://a:1"});
  // This one edge gives p-2 its "n_dependencies":1 and m-1 its "n_dependents":1. p-2 is also made
  // before p-1, yet the processing list must start with p-1.
  b.task("p-2", {"m-1"});
  b.task("p-1");
  b.processing("p-2", "tcp://a:1");
  b.processing("p-1", "tcp://a:1");
  // e-1 erred on a, was retried and erred again on b; e-2 erred on a and was released since.
  b.task("e-1");
  b.task("e-2");
  b.s->set_task_state("e-1", SchedulerTaskState::Erred);
  // An erred task belongs to the worker named in its latest TaskErred event, and only while its
  // state is still Erred. So a ends up with none: e-1 moved on to b, and e-2 is no longer Erred. b
  // gets e-1 alone.
  b.s->events.push(vs::event::TaskErred{K("e-1"), W("tcp://a:1")});
  b.s->events.push(vs::event::TaskErred{K("e-2"), W("tcp://a:1")});
  b.s->events.push(vs::event::TaskErred{K("e-1"), W("tcp://b:1")});

  // The address is percent-encoded because its slashes would otherwise be read as path separators.
  auto a = obs_test::get(*b.s, "/workers/tcp%3A%2F%2Fa%3A1");
  ASSERT_EQ(a.status, 200u);
  // Ties the "duration_avg":-1.0 of the expected rows to the value stored for the prefix: any
  // other stored average turns this into "?" and fails the check below.
  const std::string dur = b.s->prefixes[b.s->task("m-1")->prefix_id].avg_duration == -1.0 ? "-1.0" : "?";
  // Only the tail of the body is matched, from the totals on, which leaves the worker's own
  // figures out of this test. The closing brace in the pattern makes "erred" the last field.
  EXPECT_NE(a.body.find(R"("processing_total":2,"in_memory_total":3,"erred_total":0,)"
                        R"("processing":[{"key":"p-1","state":"Processing","nbytes":0,"n_dependencies":0,"n_dependents":0,"duration_avg":-1.0},)"
                        R"({"key":"p-2","state":"Processing","nbytes":0,"n_dependencies":1,"n_dependents":0,"duration_avg":-1.0}],)"
                        R"("in_memory":[{"key":"m-1","state":"Memory","nbytes":30,"n_dependencies":0,"n_dependents":1,"duration_avg":-1.0},)"
                        R"({"key":"m-2","state":"Memory","nbytes":30,"n_dependencies":0,"n_dependents":0,"duration_avg":-1.0},)"
                        R"({"key":"m-3","state":"Memory","nbytes":10,"n_dependencies":0,"n_dependents":0,"duration_avg":-1.0}],)"
                        R"("erred":[]})"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(dur, "-1.0");

  auto bw = obs_test::get(*b.s, "/workers/tcp%3A%2F%2Fb%3A1?limit=5");
  EXPECT_NE(bw.body.find(R"("erred_total":1,"processing":[],"in_memory":[],"erred":[{"key":"e-1","state":"Erred",)"),
            std::string::npos)
      << bw.body;

  // The limit cuts the lists, not the totals: 2 and 3 are still reported next to empty lists.
  auto zero = obs_test::get(*b.s, "/workers/tcp%3A%2F%2Fa%3A1?limit=0");
  EXPECT_NE(zero.body.find(R"("processing_total":2,"in_memory_total":3,"erred_total":0,"processing":[],"in_memory":[],"erred":[]})"),
            std::string::npos);

  EXPECT_EQ(obs_test::get(*b.s, "/workers/tcp%3A%2F%2Fnone%3A1").status, 404u);
  EXPECT_EQ(obs_test::get(*b.s, "/workers/tcp://a:1").status, 404u);  // a raw "/" splits the segment
  // The worker exists here, so the 400 comes from the limit alone.
  EXPECT_EQ(obs_test::get(*b.s, "/workers/tcp%3A%2F%2Fa%3A1?limit=x").status, 400u);
}

TEST(ObservabilityWorkers, PrefixSplitStopsAbove50000Keys) {
  // Both sides of the boundary: 50,000 keys are still split by prefix, one more gives an empty map
  // and sets the truncated flag. The key counts stay exact in both cases.
  for (const size_t n : {size_t{50'000}, size_t{50'001}}) {
    vs::SchedWorkerState w;
    w.address = W("tcp://a:1");
    // Every key has the prefix "k", so a split that runs yields exactly one entry.
    for (size_t i = 0; i < n; ++i) w.has_what.insert(K("k-" + std::to_string(i)));
    auto p = obs::worker_progress(w);
    EXPECT_EQ(p.in_memory, n);
    EXPECT_EQ(p.tasks_with_data, n);
    EXPECT_EQ(p.prefixes_truncated, n > 50'000);
    EXPECT_EQ(p.prefixes.size(), n > 50'000 ? 0u : 1u);
  }
}

TEST(ObservabilityCluster, PendingTransferBytesSaturate) {
  Builder b;
  // Three attempts at half the maximum already overflow in the multiplication; the second entry
  // then overflows the sum as well. Both steps must stop at INT64_MAX instead of wrapping to a
  // negative number.
  pending(b, "x-1", "tcp://a:1", INT64_MAX / 2, 3);
  pending(b, "x-1", "tcp://b:1", INT64_MAX, 1);
  EXPECT_EQ(obs::compute_cluster_summary(*b.s).pending_transfer_bytes, INT64_MAX);
}
