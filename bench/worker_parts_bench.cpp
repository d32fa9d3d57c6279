// The worker's heartbeat and termination dump:
//  - one heartbeat tick: the host sample (/proc/net/dev and /proc/diskstats), the state
//    figures and the record built from them, beside a bare read of /proc/net/dev;
//  - the locked termination dump of a worker holding 10^6 keys (built and serialized),
//    beside one plain pass over the same value table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "core/worker/state.hpp"
#include "worker/death_dump.hpp"
#include "worker/heartbeat.hpp"
#include "worker/sysinfo.hpp"

namespace {

namespace hb = velmor_worker::heartbeat;
namespace si = velmor_worker::sysinfo;
namespace dd = velmor_worker::death_dump;
using velmor_core::TaskKey;
using velmor_core::worker::WorkerStateData;

// One open, one read of at most 16 KiB and one close, with no parsing: the kernel's share of
// sampling this file.
void BM_ProcNetDevRawRead(benchmark::State& st) {
  char buf[16384];
  for (auto _ : st) {
    const int fd = ::open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ProcNetDevRawRead);

void BM_HeartbeatTick(benchmark::State& st) {
  WorkerStateData s(velmor_core::SharedString("tcp://127.0.0.1:1"), 4);
  // Both prefix maps get 64 entries, so reading the state and the counters has something to walk
  // in each tick.
  for (int i = 0; i < 64; ++i) s.spill_prefixes["prefix-" + std::to_string(i)] = {};
  velmor_worker::MetricsCounters counters;
  for (int i = 0; i < 64; ++i) counters.transfer_prefixes.map["prefix-" + std::to_string(i)] = {};
  // Kept outside the loop, so every sample works with the same tables object.
  si::HostTables tables;
  hb::Start start;
  // If the host cannot be sampled, the tracker starts from default totals and the benchmark still
  // runs.
  start.host = si::sample_host(tables).value_or(si::HostTotals{});
  hb::Tracker tracker(start, 4);
  uint64_t mono = 0;
  for (auto _ : st) {
    hb::Snapshot snap;
    // The clock is simulated: each tick advances it by one second in nanoseconds, however fast the
    // loop really runs.
    snap.mono_ns = (mono += 1'000'000'000);
    snap.host = si::sample_host(tables);
    snap.process = hb::read_process_figures();
    snap.counters = hb::read_counters(counters);
    snap.state = hb::read_state(s, 0, 0);
    snap.allocator = si::read_allocator();
    auto m = tracker.tick(std::move(snap));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_HeartbeatTick)->Unit(benchmark::kMicrosecond);

// Reads no /proc file, process figures, counters or allocator data, and its prefix maps are empty.
// What remains is the state read and the tracker's own work.
void BM_HeartbeatArithmeticOnly(benchmark::State& st) {
  WorkerStateData s(velmor_core::SharedString("tcp://127.0.0.1:1"), 4);
  hb::Tracker tracker(hb::Start{}, 4);
  uint64_t mono = 0;
  for (auto _ : st) {
    hb::Snapshot snap;
    snap.mono_ns = (mono += 1'000'000'000);
    // Made-up totals that each grow by 10^9 per tick, so the tracker sees steady progress.
    snap.host = si::HostTotals{mono, mono, mono, mono};
    snap.state = hb::read_state(s, 0, 0);
    auto m = tracker.tick(std::move(snap));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_HeartbeatArithmeticOnly);

// A worker holding `n` values in memory, one task each; built once per size.
WorkerStateData& held_keys_state(int64_t n) {
  // The states live until the process exits, so a returned reference stays valid and both
  // benchmarks below share one state per size.
  static std::map<int64_t, std::unique_ptr<WorkerStateData>> states;
  // The first lookup of a size inserts a null pointer, which is the sign that the state has yet to
  // be built.
  auto& slot = states[n];
  if (!slot) {
    auto st = std::make_unique<WorkerStateData>(velmor_core::SharedString("tcp://127.0.0.1:1"), 8);
    // Reserving the tables up front avoids repeated growth while up to a million entries go in.
    st->data.reserve(static_cast<size_t>(n));
    st->data_sizes.reserve(static_cast<size_t>(n));
    st->tasks.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      TaskKey k("x-" + std::to_string(i));
      st->data.emplace(k, velmor_core::DataValue{});
      // Spreads the sizes over 1000 to 100999: i = 0 gives 1000, i = 1 gives 8919, i = 13 gives
      // 3947. Since 7919 and 100000 share no factor, sizes repeat only every 100000 keys.
      st->data_sizes[k] = 1000 + (i * 7919) % 100'000;
      velmor_core::worker::WorkerTaskData t;
      t.key = k;
      t.state = velmor_core::WorkerTaskState::Memory;
      st->tasks.emplace(k, std::move(t));
    }
    // Stored only once complete, so a slot that is not null holds a full state.
    slot = std::move(st);
  }
  return *slot;
}

void BM_ValueTablePass(benchmark::State& st) {
  // The state is fetched before the loop, so building it is not timed.
  const auto& s = held_keys_state(st.range(0));
  for (auto _ : st) {
    uint64_t total = 0;
    // Visits each value and looks up its size, without sorting or building output. That is a lower
    // bound to hold the dump against.
    for (const auto& [k, v] : s.data) {
      if (auto it = s.data_sizes.find(k); it != s.data_sizes.end()) total += static_cast<uint64_t>(it->second);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ValueTablePass)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_LockedDump(benchmark::State& st) {
  const auto& s = held_keys_state(st.range(0));
  dd::DumpContext ctx;
  bool truncated = false;
  for (auto _ : st) {
    auto doc = dd::build_locked_dump(s, ctx, {}, 0);
    // Set if either of the two lists was cut short. Each iteration overwrites the flag, so the
    // counter reports the last dump.
    truncated = doc.at("top_in_memory_truncated").as_bool() || doc.at("spill").at("spillable_estimate_truncated").as_bool();
    // Part of the timed work, as is destroying the document and the text at the end of the pass.
    auto text = dd::to_sorted_json(doc);
    benchmark::DoNotOptimize(text);
  }
  st.counters["truncated"] = truncated ? 1 : 0;
}
BENCHMARK(BM_LockedDump)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
