#include "core/process_metrics.hpp"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/spans.hpp"

namespace process_metrics_test {

namespace pm = velmor_core::process_metrics;

namespace {

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Spins until this thread has used `cpu_ns` of CPU time, however loaded the machine is.
void burn_cpu(uint64_t cpu_ns) {
  uint64_t until = thread_cpu_ns() + cpu_ns;
  volatile uint64_t x = 0;
  while (thread_cpu_ns() < until) x = x + 1;
}

}  // namespace

TEST(ProcessSampler, FirstSampleCoversOnlyTheTimeSinceItWasMade) {
  burn_cpu(300'000'000);
  pm::ProcessSampler idle;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A window starting at process start would show the burn above; this one saw only sleep.
  EXPECT_LT(idle.sample().cpu_percent, 30.0);

  auto start = std::chrono::steady_clock::now();
  pm::ProcessSampler busy;
  burn_cpu(200'000'000);
  double busy_pct = busy.sample().cpu_percent;
  // The clock starts before the sampler is made and stops after its sample, so wall_ns covers the
  // sampler's whole window. If it comes to 250 ms, the burn is 80 percent of it and the lower
  // bound below is 40, half of that.
  double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(busy_pct, 0.5 * 200'000'000 / wall_ns * 100.0);
  EXPECT_LT(busy_pct, 100.0 * std::thread::hardware_concurrency() + 10.0);
}

TEST(ProcessSampler, ValuesOnThisProcess) {
  pm::ProcessSampler s;
  uint64_t t0 = velmor_core::spans::now_ns();
  pm::ProcessSample a = s.sample();
  EXPECT_GE(a.timestamp_ns, t0);
  EXPECT_GT(a.memory_bytes, 1u << 20);
  EXPECT_GT(a.memory_total, a.memory_bytes);

  // Touch 64 MiB so resident memory visibly grows; the total must not move.
  std::vector<char> block(64u << 20);
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  pm::ProcessSample b = s.sample();
  // Asking for 48 of the 64 MiB leaves 16 MiB of slack for other memory given back between the
  // samples.
  EXPECT_GE(b.memory_bytes, a.memory_bytes + (48u << 20));
  EXPECT_EQ(b.memory_total, a.memory_total);
  EXPECT_GE(b.timestamp_ns, a.timestamp_ns);
}

TEST(ProcessSampler, UnseenProcessGivesZerosAndACurrentTimestamp) {
  pm::SystemInfo blind{[](uint32_t) -> std::optional<pm::ProcessReading> { return std::nullopt; },
                       [] { return uint64_t{1000}; }};
  pm::ProcessSampler s(blind);
  uint64_t t0 = velmor_core::spans::now_ns();
  pm::ProcessSample x = s.sample();
  EXPECT_EQ(x.cpu_percent, 0.0);
  EXPECT_EQ(x.memory_bytes, 0u);
  // The total comes from the second callable, so it survives a failed process read.
  EXPECT_EQ(x.memory_total, 1000u);
  EXPECT_GE(x.timestamp_ns, t0);
}

TEST(ProcessSampler, LinuxReaderSeesOtherProcessesAndNotMissingOnes) {
  pm::SystemInfo sys = pm::linux_system_info();
  auto parent = sys.read_process(static_cast<uint32_t>(getppid()));
  ASSERT_TRUE(parent.has_value());
  EXPECT_GT(parent->resident_bytes, 0u);
  // This number fits the parameter type but lies far above the largest pid Linux hands out,
  // 4194304.
  EXPECT_FALSE(sys.read_process(4'000'000'000u).has_value());
}

}  // namespace process_metrics_test
