// One process-wide sampler of the figures every worker's heartbeat reports about its process
// and host: CPU and resident memory, the host's network and disk totals, control-group memory
// and the allocator's own figures. Workers of one process share it (a hundred in-process
// workers read one set of figures instead of each walking the heap every second); it samples
// on a thread of its own, never on the pool that does the workers' transfers and spill I/O,
// and lives while any worker holds it.
//
// Platform: resident memory comes from /proc/self/statm and CPU time from /proc/self/stat (the
// cheap sources); the allocator's figures from glibc's mallinfo2, whose heap walk grows with the
// heap and holds the arena locks while it runs, so it is rate-limited: after a walk that took
// d, the next waits max(period, 100 x d), at most a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/process_metrics.hpp"
#include "worker/sysinfo.hpp"

namespace velmor_worker::memory_sampler {

// What the sampler read last.
struct Reading {
  uint64_t mono_ns = 0;  // when it was read
  double cpu_percent = 0.0;
  uint64_t rss_bytes = 0;
  std::optional<sysinfo::HostTotals> host;  // none when the network table could not be read
  std::optional<sysinfo::CgroupMemory> cgroup;
  // From the latest heap walk; none before the first.
  std::optional<sysinfo::AllocatorSnapshot> allocator;
  uint64_t allocator_walk_ns = 0;  // how long that walk took
  uint64_t count = 0;              // readings so far
};

struct Options {
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  velmor_core::process_metrics::SystemInfo system = velmor_core::process_metrics::linux_system_info();
  const sysinfo::SysinfoSource* source = &sysinfo::host_source();
};

class Sampler {
 public:
  // The process's sampler with the host's sources, started on first use and stopped when the
  // last holder lets go.
  static std::shared_ptr<Sampler> shared();

  // A sampler of its own (tests, a worker given its own system figures). The first reading,
  // without the allocator's figures, is taken before this returns.
  explicit Sampler(Options options);
  // Stops and joins the sampling thread.
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // The latest reading; never waits for a sample.
  Reading latest() const;
  // Waits until a reading after the `count`-th exists (tests).
  Reading wait_after(uint64_t count) const;

 private:
  void take(bool walk_heap);
  void run();

  const Options options_;
  velmor_core::process_metrics::ProcessSampler process_;
  sysinfo::HostTables tables_;
  std::chrono::steady_clock::time_point next_walk_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Reading latest_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmor_worker::memory_sampler
