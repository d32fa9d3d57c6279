/*
 * Turns the spill settings into fractions and judges a worker's memory counters against its
 * limits. The settings are cached in function-local statics on first use and copied into each new
 * worker configuration, so a later change of the environment does not reach them. The memory
 * checks read the counters in WorkerStateData, and a limit that is absent or zero counts as no
 * limit. update_pause_state feeds the result of memory_fraction into the paused flag, which the
 * spill planner reads in turn.
 */
#include "core/worker/pause.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "base/text.hpp"

namespace velmor_core::worker {

double fraction_from_text(std::optional<std::string_view> text, double fallback) {
  if (!text) return fallback;
  auto v = velmor_base::settings::parse_f64(*text, velmor_base::settings::FloatWords::Accept);
  // Both ends are excluded, so "0.25" gives 0.25 while "1" gives the fallback, as does text that
  // does not parse. This variant is silent; fraction_from_env repeats the test in order to warn.
  if (!v || !velmor_base::settings::kOpenUnit.contains(*v)) return fallback;
  return *v;
}

double fraction_from_env(std::string_view name, double fallback) {
  auto raw = read_setting_text(name);
  if (!raw) return fallback;
  auto v = velmor_base::settings::parse_f64(*raw, velmor_base::settings::FloatWords::Accept);
  if (!v || !velmor_base::settings::kOpenUnit.contains(*v)) {
    velmor_base::settings::warn_ignored(name, *raw, "not a number strictly between 0 and 1",
                                        velmor_base::f64_plain(fallback));
    return fallback;
  }
  return *v;
}

double spill_fraction_setting() {
  // The static is initialised once, even with several threads calling, so a bad value is also
  // warned about only once.
  static const double v = fraction_from_env("VELMOR_SPILL_FRACTION", 0.5);
  return v;
}

double spill_target_fraction_setting() {
  static const double v = fraction_from_env("VELMOR_SPILL_TARGET_FRACTION", 0.4);
  return v;
}

void warn_inert_spill_target() {
  // The raw text is read again just to quote it in the message; the comparison uses the cached
  // values. With the variable unset nothing is printed, even if the default target of 0.4 is not
  // below a spill fraction of 0.3.
  auto raw = read_setting_text("VELMOR_SPILL_TARGET_FRACTION");
  if (!raw) return;
  const double spill = spill_fraction_setting();
  const double target = spill_target_fraction_setting();
  // Spilling toward the target happens only below the spill fraction: at or above it the
  // target changes nothing, and a user who set it would never learn why.
  if (target < spill) return;
  std::string line = "velmor: VELMOR_SPILL_TARGET_FRACTION=";
  velmor_base::append_debug_str(line, *raw);
  line += fmt::format(" has no effect: it is not below VELMOR_SPILL_FRACTION ({}), where spilling starts anyway",
                      velmor_base::f64_plain(spill));
  velmor_base::settings::write_stderr_line(line);
}

bool legacy_unspill_setting() {
  static const bool v = [] {
    auto raw = read_setting_text("VELMOR_WORKER_UNSPILL");
    // The match is exact: an unset variable or "Legacy" gives false.
    return raw && *raw == "legacy";
  }();
  return v;
}

WorkerConfig worker_config_from_settings(SharedText address, uint64_t nthreads) {
  WorkerConfig c;
  c.address = std::move(address);
  c.nthreads = nthreads;
  c.spill_fraction = spill_fraction_setting();
  c.spill_target_fraction = spill_target_fraction_setting();
  c.legacy_unspill = legacy_unspill_setting();
  return c;
}

namespace {
// The larger of two fractions, ignoring a NaN operand.
double max_ignoring_nan(double a, double b) { return std::fmax(a, b); }
}  // namespace

// Takes the fuller of the two limits. With 700 of 1000 bytes in use and 900 of 1000 in the control
// group the result is 0.9; with one limit known, that one decides.
std::optional<double> memory_fraction(const WorkerStateData& s) {
  bool has_cgroup = s.cgroup_memory_max && *s.cgroup_memory_max != 0;
  double cgroup = has_cgroup ? static_cast<double>(s.cgroup_nonreclaimable) / static_cast<double>(*s.cgroup_memory_max)
                             : 0.0;
  if (s.memory_limit && *s.memory_limit != 0) {
    double f = static_cast<double>(std::max(s.managed_bytes, s.process_memory)) / static_cast<double>(*s.memory_limit);
    return has_cgroup ? max_ignoring_nan(f, cgroup) : f;
  }
  if (has_cgroup) return cgroup;
  return std::nullopt;
}

bool at_memory_limit(const WorkerStateData& s) {
  // Results stored since the last sample are not in the sampled figures yet. The test before the
  // subtraction keeps the unsigned difference from wrapping when managed bytes have shrunk. For
  // example, 700 managed now against 500 at the sample adds 200 to a resident size of 800, which
  // reaches a limit of 1000.
  const uint64_t grown = s.managed_bytes > s.managed_at_memory_sample ? s.managed_bytes - s.managed_at_memory_sample : 0;
  if (s.memory_limit && *s.memory_limit != 0 &&
      std::max(s.managed_bytes, sat_add(std::max(s.process_memory, s.resident_at_memory_sample), grown)) >=
          *s.memory_limit) {
    return true;
  }
  return s.cgroup_memory_max && *s.cgroup_memory_max != 0 &&
         sat_add(s.cgroup_nonreclaimable, grown) >= *s.cgroup_memory_max;
}

bool receive_to_disk(const WorkerStateData& s, uint64_t incoming_bytes) {
  // The control group's maximum plays no part here: without a memory limit of its own the worker
  // receives into memory.
  if (!s.spill_dir || !s.memory_limit || *s.memory_limit == 0 || s.spill_failures != 0) return false;
  uint64_t used = sat_add(std::max(s.managed_bytes, s.process_memory), incoming_bytes);
  return static_cast<double>(used) / static_cast<double>(*s.memory_limit) > s.receive_to_disk_fraction;
}

bool WorkerStateData::update_pause_state(Now now) {
  // Stored before the early returns, since should_spill and remove_data later use this saved time
  // instead of reading a clock.
  now_ = now;
  auto fraction = memory_fraction(*this);
  // Without a known limit the flag keeps its present value, even if the worker is paused.
  if (!fraction) return false;
  double f = *fraction;
  // Two thresholds keep the worker from flapping. With pause at 0.8 and resume at 0.7, a fraction
  // of 0.75 changes nothing in either state; exactly 0.8 does not pause yet, and exactly 0.7 does
  // not resume yet.
  bool next = paused ? f >= resume_fraction : f > pause_fraction;
  if (next == paused) return false;
  paused = next;
  uint64_t t = now.wall_ns;
  if (paused) {
    pause_count += 1;
    paused_since = t;
    if (log_enabled(LogLevel::Warn, "memory")) {
      std::string limit = memory_limit ? fmt::format("{:.0f}MB", static_cast<double>(*memory_limit) / 1e6) : "none";
      std::string max = cgroup_memory_max ? fmt::format("{:.0f}MB", static_cast<double>(*cgroup_memory_max) / 1e6)
                                          : "max";
      log_emit(LogLevel::Warn, "memory",
               fmt::format("Worker paused ({:.1f}%): managed={:.1f}MB process={:.1f}MB limit={} | cgroup "
                           "nonreclaim={:.1f}MB current={:.1f}MB max={} | pause #{}, data={}, ready={}, exec={}",
                           f * 100.0, static_cast<double>(managed_bytes) / 1e6,
                           static_cast<double>(process_memory) / 1e6, limit,
                           static_cast<double>(cgroup_nonreclaimable) / 1e6,
                           static_cast<double>(cgroup_current) / 1e6, max, pause_count, data.size(), ready.len(),
                           executing.size()));
    }
    return true;
  }
  std::optional<uint64_t> since = paused_since;
  paused_since.reset();
  if (since) {
    // Wall time can be set back during a pause, so the length is held at zero instead of wrapping.
    // Pauses of up to one millisecond leave no span.
    uint64_t d = t > *since ? t - *since : 0;
    if (d > 1'000'000) record_plain_span("worker.paused", *since, t);
  }
  if (log_enabled(LogLevel::Info, "memory")) {
    log_emit(LogLevel::Info, "memory",
             fmt::format("Worker resumed: memory {:.1f}% < {:.1f}% threshold", f * 100.0, resume_fraction * 100.0));
  }
  return true;
}

}  // namespace velmor_core::worker
