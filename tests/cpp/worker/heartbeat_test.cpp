#include "worker/heartbeat.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/worker/state.hpp"

namespace heartbeat_test {

namespace hb = velmor_worker::heartbeat;
namespace si = velmor_worker::sysinfo;

namespace {

constexpr uint64_t kSec = 1'000'000'000;

hb::Start start_at(uint64_t mono_ns, si::HostTotals host, uint64_t epoch = 0) {
  hb::Start s;
  s.mono_ns = mono_ns;
  s.host = host;
  s.metrics_epoch = epoch;
  return s;
}

hb::Snapshot snap_at(uint64_t mono_ns, std::optional<si::HostTotals> host, uint64_t epoch = 0) {
  hb::Snapshot s;
  s.mono_ns = mono_ns;
  s.host = host;
  s.counters.metrics_epoch = epoch;
  return s;
}

}  // namespace

TEST(HeartbeatArithmetic, FirstTickMeasuresAgainstStartBaselines) {
  hb::Tracker t(start_at(0, {1000, 2000, 3000, 4000}), 2);
  auto s = snap_at(kSec / 10, si::HostTotals{1100, 2200, 3300, 4400});
  s.process.stream_bytes_written = 50;  // own traffic: all streams minus Unix-domain ones
  s.process.unix_bytes_written = 20;
  s.process.stream_bytes_read = 500;   // more than the host saw: external saturates at 0
  s.process.gil_wait_ns = kSec / 10;   // 0.1 s of waiting over 0.1 s and 2 threads
  s.counters.bytes_sent = 10;
  s.state.spill_bytes = 40;
  auto m = t.tick(std::move(s));
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 1000.0);
  EXPECT_DOUBLE_EQ(m.send_bandwidth, 2000.0);
  EXPECT_DOUBLE_EQ(m.external_send_bandwidth, (200.0 - 30.0) * 10);
  EXPECT_DOUBLE_EQ(m.external_recv_bandwidth, 0.0);
  EXPECT_DOUBLE_EQ(m.device_write_bandwidth, 3000.0);
  EXPECT_DOUBLE_EQ(m.device_read_bandwidth, 4000.0);
  EXPECT_DOUBLE_EQ(m.gil_wait_pct, 50.0);
  EXPECT_DOUBLE_EQ(m.logical_send_bandwidth, 100.0);
  EXPECT_DOUBLE_EQ(m.spill_bandwidth, 400.0);
  EXPECT_EQ(m.cumulative_net_send_bytes, 200u);
  EXPECT_EQ(m.cumulative_net_recv_bytes, 100u);
  EXPECT_EQ(m.cumulative_external_send_bytes, 170u);
  EXPECT_EQ(m.cumulative_external_recv_bytes, 0u);
}

TEST(HeartbeatArithmetic, CatchUpBackwardsCountersFailedSamplesAndEpochs) {
  hb::Tracker t(start_at(0, {0, 0, 0, 0}, 7), 1);
  // A tick that took 3 s, then two catch-up ticks 1 µs apart: small elapsed, finite rates.
  auto m = t.tick(snap_at(3 * kSec, si::HostTotals{300, 300, 0, 0}, 7));
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 100.0);
  m = t.tick(snap_at(3 * kSec + 1000, si::HostTotals{301, 300, 0, 0}, 7));
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 1e6);
  EXPECT_DOUBLE_EQ(m.send_bandwidth, 0.0);
  // The same monotonic instant again: no elapsed time, every rate 0.
  m = t.tick(snap_at(3 * kSec + 1000, si::HostTotals{400, 400, 0, 0}, 7));
  EXPECT_EQ(m.recv_bandwidth, 0.0);
  EXPECT_EQ(m.cumulative_net_recv_bytes, 400u);

  // An interface removed: the totals go back; the rate is 0, not a wrapped figure.
  m = t.tick(snap_at(4 * kSec, si::HostTotals{10, 10, 0, 0}, 7));
  EXPECT_EQ(m.recv_bandwidth, 0.0);
  EXPECT_EQ(m.external_recv_bandwidth, 0.0);
  EXPECT_EQ(m.cumulative_net_recv_bytes, 400u);
  // ... and the next tick counts from the lower totals.
  m = t.tick(snap_at(5 * kSec, si::HostTotals{20, 10, 0, 0}, 7));
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 10.0);
  EXPECT_EQ(m.cumulative_net_recv_bytes, 410u);

  // A failed sampling job: this tick's host rates are 0; the next one measures the whole
  // increase since the last good totals over its own elapsed time.
  m = t.tick(snap_at(6 * kSec, std::nullopt, 7));
  EXPECT_EQ(m.recv_bandwidth, 0.0);
  EXPECT_EQ(m.cumulative_net_recv_bytes, 410u);
  m = t.tick(snap_at(7 * kSec, si::HostTotals{40, 10, 0, 0}, 7));
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 20.0);
  EXPECT_EQ(m.cumulative_net_recv_bytes, 430u);

  // A new epoch: the four totals are 0 on the first tick that sees it, without its
  // increases, and grow again from the next.
  m = t.tick(snap_at(8 * kSec, si::HostTotals{50, 20, 0, 0}, 8));
  EXPECT_EQ(m.cumulative_net_recv_bytes, 0u);
  EXPECT_EQ(m.cumulative_net_send_bytes, 0u);
  EXPECT_EQ(m.cumulative_external_recv_bytes, 0u);
  EXPECT_EQ(m.cumulative_external_send_bytes, 0u);
  EXPECT_DOUBLE_EQ(m.recv_bandwidth, 10.0);
  EXPECT_EQ(m.clear_generation, 8u);
  m = t.tick(snap_at(9 * kSec, si::HostTotals{55, 20, 0, 0}, 8));
  EXPECT_EQ(m.cumulative_net_recv_bytes, 5u);
  EXPECT_EQ(m.cumulative_external_recv_bytes, 5u);

  // Cumulative sums saturate.
  m = t.tick(snap_at(10 * kSec, si::HostTotals{UINT64_MAX, 20, 0, 0}, 8));
  m = t.tick(snap_at(11 * kSec, si::HostTotals{0, 20, 0, 0}, 8));
  m = t.tick(snap_at(12 * kSec, si::HostTotals{UINT64_MAX, 20, 0, 0}, 8));
  EXPECT_EQ(m.cumulative_net_recv_bytes, UINT64_MAX);
}

TEST(HeartbeatArithmetic, RecordFromSnapshot) {
  hb::Tracker t(start_at(0, {}), 1);
  auto s = snap_at(kSec, si::HostTotals{});
  s.timestamp_ns = 123;
  s.cpu_percent = 12.5;
  s.rss_bytes = 1000;
  s.process.inbound_in_flight_bytes = -5;  // a negative gauge reads as 0
  s.process.exec_call_ns = 77;
  s.counters.gauges = {1, 2, 3, 4, 5, UINT64_MAX - 3};
  s.counters.transfer_prefixes = {{"x", {}}};
  s.state.cgroup_memory_max = std::nullopt;
  s.state.spill_prefixes = {{"p", {}}};
  s.state.ready_count = 3;
  s.state.recv_decompress_ns = 9;
  s.state.error_log_count = 2;
  s.allocator = si::AllocatorSnapshot{10, 11, 12, 13, 14, 15};
  auto m = t.tick(std::move(s));
  EXPECT_EQ(m.timestamp_ns, 123u);
  EXPECT_EQ(m.memory_bytes, 1000u);
  EXPECT_EQ(m.inbound_in_flight_bytes, 0u);
  EXPECT_EQ(m.exec_call_ns, 77u);
  EXPECT_EQ(m.unspill_decompressed_bytes, UINT64_MAX - 3);
  EXPECT_EQ(m.transient_memory_bytes, UINT64_MAX);  // the sum saturates
  EXPECT_EQ(m.cgroup_memory_max, 0u);
  EXPECT_EQ(m.allocator_arena_bytes, 10u);
  EXPECT_EQ(m.allocator_allocated_bytes, 13u);
  EXPECT_EQ(m.allocator_free_bytes, 14u);
  EXPECT_EQ(m.allocator_mmap_bytes, 12u);
  EXPECT_EQ(m.allocator_releasable_top_bytes, 15u);
  EXPECT_EQ(m.ready_count, 3u);
  EXPECT_EQ(m.decompress_ns, 9u);
  EXPECT_EQ(m.error_log_count, 2u);
  ASSERT_EQ(m.transfer_prefixes.size(), 1u);
  ASSERT_EQ(m.spill_prefixes.size(), 1u);

  s = snap_at(2 * kSec, si::HostTotals{});
  s.process.inbound_in_flight_bytes = 40;
  s.counters.gauges = {1, 0, 0, 0, 0, 0};
  m = t.tick(std::move(s));
  EXPECT_EQ(m.transient_memory_bytes, 41u);
  EXPECT_EQ(m.allocator_arena_bytes, 0u);  // no snapshot: 0
}

TEST(HeartbeatArithmetic, Admission) {
  struct Case {
    uint64_t ready, executing, nthreads;
    bool changed, paused, want;
  } cases[] = {
      {5, 1, 2, false, false, true},   // a free slot, pause unchanged
      {5, 2, 2, false, false, false},  // all slots busy
      {0, 0, 2, false, false, false},  // nothing ready
      {0, 0, 2, true, false, true},    // the tick on which the worker stops being paused
      {0, 0, 2, true, true, false},    // the tick on which it pauses
      {5, 0, 2, false, true, true},    // ready tasks and free slots: the state machine decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hb::should_admit(c.ready, c.executing, c.nthreads, c.changed, c.paused), c.want)
        << c.ready << " " << c.executing << " " << c.nthreads << " " << c.changed << " " << c.paused;
  }
}

TEST(HeartbeatArithmetic, Pressure) {
  struct Case {
    std::optional<uint64_t> limit;
    uint64_t managed, rss;
    bool paused, want;
  } cases[] = {
      {std::nullopt, 900, 900, false, false},  // no limit known
      {0, 900, 900, false, false},
      {std::nullopt, 0, 0, true, true},  // paused: always
      {1000, 501, 0, false, true},       // managed above the spill fraction 0.5
      {1000, 500, 0, false, false},
      {1000, 401, 601, false, true},  // resident above 0.6 and managed above the target 0.4
      {1000, 400, 601, false, false},
      {1000, 401, 600, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hb::memory_pressure(c.limit, c.managed, c.rss, 0.5, 0.4, c.paused), c.want)
        << c.limit.value_or(0) << " " << c.managed << " " << c.rss << " " << c.paused;
  }
}

TEST(HeartbeatArithmetic, StateSampleAndFlags) {
  velmor_core::worker::WorkerStateData s(velmor_core::SharedString("tcp://127.0.0.1:1"), 2);
  s.memory_limit = 1000;
  hb::store_memory_sample(s, 700, std::nullopt);
  EXPECT_EQ(s.process_memory, 700u);
  // Freed blocks kept for reuse are not the worker's own memory.
  hb::store_memory_sample(s, 700, std::nullopt, 300);
  EXPECT_EQ(s.process_memory, 400u);
  hb::store_memory_sample(s, 700, std::nullopt, 900);
  EXPECT_EQ(s.process_memory, 0u);
  EXPECT_FALSE(s.cgroup_memory_max);
  hb::store_memory_sample(s, 700, si::CgroupMemory{2'000'000'000, 1'500'000'000, 1'000'000'000});
  EXPECT_EQ(s.cgroup_memory_max, 2'000'000'000u);
  EXPECT_EQ(s.cgroup_nonreclaimable, 1'000'000'000u);
  EXPECT_TRUE(hb::is_idle(s));
  EXPECT_FALSE(hb::io_in_flight(s));
  EXPECT_FALSE(hb::memory_pressure(s));
  s.managed_bytes = 600;
  EXPECT_TRUE(hb::memory_pressure(s));

  auto f = hb::read_state(s, 4, 5);
  EXPECT_EQ(f.recv_keys, 4u);
  EXPECT_EQ(f.admission_deferrals, 5u);
  EXPECT_EQ(hb::cgroup_log_line(f, 123'456'789),
            "cgroup: current=1500MB nonreclaim=1000MB max=2000MB (50.0%) | rss=123MB managed=0MB");
  f.cgroup_memory_max.reset();
  EXPECT_EQ(hb::cgroup_log_line(f, 0), std::nullopt);
  EXPECT_EQ(hb::admission_log_line(3), "Heartbeat admission pass; starting 3 ready task(s)");
}

}  // namespace heartbeat_test
