// CPU and memory of the own process, sampled on demand.
#pragma once

#include <cstdint>
#include <optional>

namespace velmor_core::process_metrics {

struct ProcessSample {
  uint64_t timestamp_ns = 0;  // span clock
  double cpu_percent = 0.0;   // 100 is one fully busy core, over the interval since the last sample
  uint64_t memory_bytes = 0;  // resident
  uint64_t memory_total = 0;  // host physical memory, as read when the sampler was made
};

// Figures read about one process: cumulative CPU time and resident memory.
struct ProcessReading {
  uint64_t cpu_ns = 0;
  uint64_t resident_bytes = 0;
};

// What the sampler asks of the operating system. Replaceable so that a process the system
// does not report can be exercised.
struct SystemInfo {
  // Cumulative CPU time and resident memory of `pid`, or none when it cannot be read.
  std::optional<ProcessReading> (*read_process)(uint32_t pid);
  // Total physical memory in bytes; 0 when unknown.
  uint64_t (*read_total_memory)();
};

SystemInfo linux_system_info();

// Each sample refreshes only the own process, and moves the CPU window forward: one sampler
// per user and thread.
class ProcessSampler {
 public:
  ProcessSampler();
  explicit ProcessSampler(SystemInfo system);

  ProcessSample sample();

  uint32_t pid() const { return pid_; }

 private:
  void refresh();

  SystemInfo system_;
  uint32_t pid_;
  uint64_t memory_total_ = 0;
  // The own process as of the last refresh; none when it was not seen.
  std::optional<ProcessReading> last_;
  uint64_t last_refresh_mono_ns_ = 0;
  float cpu_percent_ = 0.0f;
};

}  // namespace velmor_core::process_metrics
