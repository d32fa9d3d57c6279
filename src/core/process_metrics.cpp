/*
 * Turns two readings of a process's cumulative CPU time, taken at different monotonic times, into
 * a percentage, and pairs it with resident memory and the host total. The sampler's constructor
 * takes the first reading; each sample() then calls refresh(), which compares a new reading with
 * the stored one and replaces it. The operating system is reached through the function pointers in
 * SystemInfo, whose Linux versions use /proc, sysconf and the process CPU clock. A failed read
 * travels up as an empty optional and ends as zero CPU and zero resident memory.
 */
#include "core/process_metrics.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/spans.hpp"

namespace velmor_core::process_metrics {
namespace {

uint64_t mono_ns() {
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

// Reads a small /proc file whole; none when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 64 * 1024) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The whole text must be digits: "12" gives 12, while "12a", "-1" and the empty view that field()
// returns for a missing field give none.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The `index`-th blank-separated field of `s`, counted from 0.
std::string_view field(std::string_view s, size_t index) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = s.find_first_not_of(" \n", pos);
    if (pos == std::string_view::npos) return {};
    size_t end = s.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = s.size();
    if (i == index) return s.substr(pos, end - pos);
    pos = end;
  }
}

uint64_t page_size() {
  long v = sysconf(_SC_PAGESIZE);
  return v > 0 ? static_cast<uint64_t>(v) : 4096;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::optional<uint64_t> cpu_ns_from_proc(uint32_t pid) {
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name is in parentheses and may hold blanks; fields are counted after it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Index 0 here is the process state, the third field of the full line, so 11 and 12 are fields
  // 14 and 15: user and system time in clock ticks.
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  auto utime = parse_u64(field(rest, 11));
  auto stime = parse_u64(field(rest, 12));
  long tck = sysconf(_SC_CLK_TCK);
  if (!utime || !stime || tck <= 0) return std::nullopt;
  // At 100 ticks per second one tick is 10,000,000 ns, so 250 ticks become 2.5 seconds.
  return saturating_mul(*utime + *stime, 1'000'000'000ULL / static_cast<uint64_t>(tck));
}

std::optional<ProcessReading> linux_read_process(uint32_t pid) {
  auto statm = read_small_file("/proc/" + std::to_string(pid) + "/statm");
  if (!statm) return std::nullopt;
  auto pages = parse_u64(field(*statm, 1));
  if (!pages) return std::nullopt;

  std::optional<uint64_t> cpu;
  if (pid == static_cast<uint32_t>(getpid())) {
    // The own process's CPU clock has nanosecond resolution, unlike /proc's clock ticks.
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
      cpu = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
    }
  }
  if (!cpu) cpu = cpu_ns_from_proc(pid);
  if (!cpu) return std::nullopt;
  return ProcessReading{*cpu, saturating_mul(*pages, page_size())};
}

uint64_t linux_total_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? saturating_mul(static_cast<uint64_t>(pages), page_size()) : 0;
}

}  // namespace

SystemInfo linux_system_info() { return SystemInfo{linux_read_process, linux_total_memory}; }

ProcessSampler::ProcessSampler() : ProcessSampler(linux_system_info()) {}

// system_ is declared before memory_total_, so its function pointers are already set when the
// total is read.
ProcessSampler::ProcessSampler(SystemInfo system)
    : system_(system), pid_(static_cast<uint32_t>(getpid())), memory_total_(system_.read_total_memory()) {
  // Prime the CPU window so the first sample covers the time since the sampler was made.
  refresh();
}

void ProcessSampler::refresh() {
  uint64_t now = mono_ns();
  std::optional<ProcessReading> reading = system_.read_process(pid_);
  cpu_percent_ = 0.0f;
  // Without an earlier reading, elapsed time or a counter that has not gone backwards, the
  // percentage stays 0; the unsigned subtractions below would otherwise wrap.
  if (reading && last_ && now > last_refresh_mono_ns_ && reading->cpu_ns >= last_->cpu_ns) {
    double used = static_cast<double>(reading->cpu_ns - last_->cpu_ns);
    double elapsed = static_cast<double>(now - last_refresh_mono_ns_);
    // 50 ms of CPU time over 200 ms gives 25; two cores busy throughout give 200.
    cpu_percent_ = static_cast<float>(used / elapsed * 100.0);
  }
  // Stored even when empty, so after a failed read the next good one reports 0 percent and only
  // sets a new baseline.
  last_ = reading;
  last_refresh_mono_ns_ = now;
}

ProcessSample ProcessSampler::sample() {
  refresh();
  ProcessSample s;
  if (last_) {
    s.cpu_percent = static_cast<double>(cpu_percent_);
    s.memory_bytes = last_->resident_bytes;
  }
  s.timestamp_ns = spans::now_ns();
  s.memory_total = memory_total_;
  return s;
}

}  // namespace velmor_core::process_metrics
