/*
 * Sets glibc's allocator thresholds, decides on each heartbeat tick whether a trim or a Python
 * collection is due, and carries out both jobs. The settings come from environment texts;
 * hygiene_step weighs them against the tick's figures and the clocks kept in HygieneInstants, and
 * only returns a decision. The heartbeat then queues run_trim_job or run_gc_job on the pool, where
 * figures are read before and after the work and logged. Threshold changes and trims hold the
 * allocator introspection lock. The instants have no lock, so a single loop must own them.
 */
#include "worker/malloc_trim.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <climits>

#include "base/log.hpp"
#include "base/settings.hpp"

namespace velmor_worker {

namespace malloc_trim {

namespace settings = velmor_base::settings;

// The range stops at INT_MAX because mallopt takes an int; a larger count is refused, not clamped.
// The value returned is the one parsed, whether or not the allocator accepted it.
std::optional<int> parse_trim_threshold(std::string_view text) {
  auto v = settings::parse_u64_in(text, 0, static_cast<std::uint64_t>(INT_MAX));
  if (!v) return std::nullopt;
  int value = static_cast<int>(*v);
  // An allocator that ignores the threshold (a sanitizer's, say) is not an error.
  auto lock = sysinfo::allocator_introspection_lock();
  (void)mallopt(M_TRIM_THRESHOLD, value);
  return value;
}

bool release_free_memory() {
  auto lock = sysinfo::allocator_introspection_lock();
  // The argument is the padding to leave at the top of the heap: 0 keeps no extra.
  return ::malloc_trim(0) != 0;
}

// The product's own variable is in the list too, so a threshold set through apply_from_environment
// is not overwritten by the worker defaults.
bool allocator_untuned(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  for (std::string_view name : {"VELMOR_MALLOC_TRIM_THRESHOLD_BYTES", "MALLOC_TRIM_THRESHOLD_",
                                "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_", "MALLOC_ARENA_MAX"}) {
    if (lookup(name)) return false;
  }
  // GLIBC_TUNABLES also carries settings for other parts of glibc, so only a glibc.malloc. entry
  // counts as tuning the allocator.
  const auto tunables = lookup("GLIBC_TUNABLES");
  return !tunables || tunables->find("glibc.malloc.") == std::string::npos;
}

bool apply_worker_allocator_defaults() {
  // A static's initializer runs once even when threads race here; later calls return the stored
  // answer and do not look at the environment again. It is false when the user tuned the allocator
  // or when either mallopt call is refused.
  static const bool applied = [] {
    if (!allocator_untuned([](std::string_view name) { return settings::get(name); })) return false;
    auto lock = sysinfo::allocator_introspection_lock();
    // The mapping threshold first: setting either fixes both, and glibc's moving threshold
    // stops following the sizes freed.
    const bool ok = mallopt(M_MMAP_THRESHOLD, kWorkerMmapThreshold) != 0 &&
                    mallopt(M_TRIM_THRESHOLD, kWorkerTrimThreshold) != 0;
    VELMOR_DEBUG("memory", fmt::format("worker allocator thresholds: mmap {} trim {} applied={}",
                                       kWorkerMmapThreshold, kWorkerTrimThreshold, ok));
    return ok;
  }();
  return applied;
}

// A variable that is set decides alone: if its text does not parse, the result is none and the
// second variable is not tried.
std::optional<int> apply_from_environment() {
  if (auto v = settings::get("VELMOR_MALLOC_TRIM_THRESHOLD_BYTES")) return parse_trim_threshold(*v);
  if (auto m = settings::get("MALLOC_TRIM_THRESHOLD_")) return parse_trim_threshold(*m);
  return std::nullopt;
}

// ---- memory hygiene ------------------------------------------------------------------------

HygieneSettings hygiene_settings_from(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  HygieneSettings s;
  s.trim_on_spill = settings::switch_from(settings::Switch::OnlyOne, lookup("VELMOR_MALLOC_TRIM_ON_SPILL"));
  // On unless switched off: an unrecognised text leaves automatic trims enabled.
  if (const auto v = lookup("VELMOR_MALLOC_TRIM_AUTO")) {
    s.trim_auto = !settings::is_one_of(*v, {"0", "off", "false", "disable"}, settings::Case::IgnoreAscii);
  }
  s.gc_on_pressure = settings::switch_from(settings::Switch::OnlyOne, lookup("VELMOR_PYTHON_GC_ON_PRESSURE"));
  auto whole = [&](std::string_view name, uint64_t dflt) {
    const auto v = lookup(name);
    if (!v) return dflt;
    return settings::parse_u64(*v).value_or(dflt);
  };
  // Zero is raised to 1, so an interval or idle wait of no length cannot be configured.
  s.interval_secs = std::max<uint64_t>(whole("VELMOR_MALLOC_TRIM_INTERVAL_SECS", 10), 1);
  s.idle_secs = std::max<uint64_t>(whole("VELMOR_MALLOC_TRIM_IDLE_SECS", 10), 1);
  // The defaults here are the struct's own initial values. retained_free_bytes has no variable;
  // the heartbeat sets it once the worker thresholds are applied.
  s.min_rss_excess_bytes = whole("VELMOR_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", s.min_rss_excess_bytes);
  s.min_free_bytes = whole("VELMOR_MALLOC_TRIM_MIN_FREE_BYTES", s.min_free_bytes);
  return s;
}

HygieneSettings read_hygiene_settings() {
  return hygiene_settings_from([](std::string_view name) { return settings::get(name); });
}

std::string_view reason_text(TrimReason r) { return r == TrimReason::Pressure ? "pressure" : "idle"; }

namespace {

// Seconds as a steady-clock duration, saturating (a setting may be any u64).
std::chrono::steady_clock::duration secs(uint64_t s) {
  // The longest whole number of seconds the clock's duration can hold. Clamping to it keeps the
  // conversion to clock ticks from overflowing.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::steady_clock::duration::max())
                                                      .count());
  return std::chrono::seconds(static_cast<int64_t>(std::min(s, kMax)));
}

// With no earlier run there is nothing to wait for. The bound is inclusive: after a run at 100 s
// with an interval of 10, one at 110 s passes.
bool interval_passed(const std::optional<Instant>& last, Instant now, uint64_t interval_secs) {
  return !last || now - *last >= secs(interval_secs);
}

// A worker whose allocator keeps freed blocks (HygieneSettings::retained_free_bytes) and
// has freed that much since its last trim of this idle spell (or at all, while busy).
bool kept_blocks_to_give_back(const HygieneSettings& s, const HygieneInstants& t, const HygieneInputs& in) {
  // The last test also guards the unsigned subtraction below, which would wrap if free memory had
  // dropped under the baseline. With a 64 MiB limit and 100 MiB free at the last idle trim, 150
  // MiB free now is not enough (50), but 170 MiB is (70).
  if (!s.trim_auto || s.retained_free_bytes == 0 || in.allocator_free_bytes < t.free_at_idle_trim) return false;
  return in.allocator_free_bytes - t.free_at_idle_trim >= s.retained_free_bytes;
}

}  // namespace

HygieneDecision hygiene_step(const HygieneSettings& s, HygieneInstants& t, const HygieneInputs& in, Instant now) {
  HygieneDecision d;
  // Collection and trim keep separate clocks, so both may start on one tick.
  if (in.pressure && s.gc_on_pressure && interval_passed(t.last_gc, now, s.interval_secs)) {
    t.last_gc = now;
    d.run_gc = true;
  }

  std::optional<std::chrono::steady_clock::duration> idle_for;
  // Disk or inbound traffic ends an idle spell just as a task does. On the first idle tick
  // idle_for is zero but present, which the retained-block check below relies on.
  if (in.idle && !in.io && in.inbound_in_flight_bytes == 0) {
    if (!t.idle_since) t.idle_since = now;
    idle_for = now - *t.idle_since;
  } else {
    t.idle_since.reset();
    t.free_at_idle_trim = 0;
  }

  std::optional<TrimReason> reason;
  if (in.pressure && s.trim_on_spill) {
    // This switch skips the free-byte and excess minimums; the interval still applies.
    reason = TrimReason::Pressure;
  } else if (in.allocator_free_bytes >= s.min_free_bytes && s.trim_auto) {
    // The sum saturates: a wrapped total would look small and make the excess look huge.
    const uint64_t accounted = in.allocator_allocated_bytes > UINT64_MAX - in.allocator_mmap_bytes
                                   ? UINT64_MAX
                                   : in.allocator_allocated_bytes + in.allocator_mmap_bytes;
    // Resident memory the allocator's live blocks do not explain. With 1000 MiB resident, 500
    // allocated and 200 mapped, the excess is 300 MiB, above the default minimum of 256.
    const uint64_t excess = in.rss_bytes > accounted ? in.rss_bytes - accounted : 0;
    if (excess >= s.min_rss_excess_bytes) {
      if (in.pressure) {
        reason = TrimReason::Pressure;
      } else if (idle_for && *idle_for >= secs(s.idle_secs)) {
        reason = TrimReason::Idle;
      }
    }
  }

  // Reached when the minimums gave no reason. It does not wait for idle_secs, so a worker can trim
  // on its first idle tick.
  if (!reason && (idle_for || in.pressure) && kept_blocks_to_give_back(s, t, in)) {
    reason = in.pressure ? TrimReason::Pressure : TrimReason::Idle;
  }

  // Both reasons share one interval, so a pressure trim also delays an idle one. A reason held
  // back records nothing and is judged afresh next tick.
  if (reason && interval_passed(t.last_trim, now, s.interval_secs)) {
    t.last_trim = now;
    d.trim = reason;
    // The trim has not run yet, so this is the free count before it.
    if (idle_for) t.free_at_idle_trim = in.allocator_free_bytes;
  }
  return d;
}

// A source that cannot be read leaves its figures at 0, so a zero in the log may mean no reading.
MemoryFigures read_memory_figures(const sysinfo::SysinfoSource& src) {
  MemoryFigures f;
  f.rss = sysinfo::read_resident_bytes(src).value_or(0);
  if (const auto cg = sysinfo::read_cgroup_memory(src)) {
    f.cgroup_nonreclaimable = cg->nonreclaimable;
    f.cgroup_current = cg->current;
  }
  if (const auto a = sysinfo::read_allocator(src)) {
    f.arena_free = a->free_bytes;
    f.arena = a->arena_bytes;
    f.mmap = a->mmap_bytes;
  }
  return f;
}

namespace {

// Decimal megabytes: 64 MiB prints as 67.1MB.
double mb(uint64_t b) { return static_cast<double>(b) / 1e6; }

std::string figures_text(const MemoryFigures& b, const MemoryFigures& a) {
  return fmt::format(
      "rss={:.1f}->{:.1f}MB cgroup_nonreclaim={:.1f}->{:.1f}MB cgroup_current={:.1f}->{:.1f}MB "
      "arena_free={:.1f}->{:.1f}MB arena={:.1f}->{:.1f}MB mmap={:.1f}->{:.1f}MB",
      mb(b.rss), mb(a.rss), mb(b.cgroup_nonreclaimable), mb(a.cgroup_nonreclaimable), mb(b.cgroup_current),
      mb(a.cgroup_current), mb(b.arena_free), mb(a.arena_free), mb(b.arena), mb(a.arena), mb(b.mmap), mb(a.mmap));
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string gc_log_line(uint64_t collected, double elapsed_ms, uint64_t managed_bytes, const MemoryFigures& before,
                        const MemoryFigures& after) {
  return fmt::format("python_gc_on_pressure collected={} elapsed_ms={:.1f} managed={:.1f}MB {}", collected,
                     elapsed_ms, mb(managed_bytes), figures_text(before, after));
}

std::string trim_log_line(TrimReason reason, bool released, double elapsed_ms, uint64_t managed_bytes,
                          const MemoryFigures& before, const MemoryFigures& after) {
  return fmt::format("malloc_trim_on_{} released={} elapsed_ms={:.1f} managed={:.1f}MB {}", reason_text(reason),
                     released, elapsed_ms, mb(managed_bytes), figures_text(before, after));
}

// The figures are read outside the timed span, so elapsed covers the trim alone. managed_bytes is
// the value from the tick that queued the job, not a new reading.
void run_trim_job(TrimReason reason, uint64_t managed_bytes, const sysinfo::SysinfoSource& src,
                  const std::function<bool()>& trim) {
  const MemoryFigures before = read_memory_figures(src);
  const auto start = std::chrono::steady_clock::now();
  const bool released = trim();
  const double elapsed = ms_since(start);
  const MemoryFigures after = read_memory_figures(src);
  VELMOR_DEBUG("memory", trim_log_line(reason, released, elapsed, managed_bytes, before, after));
}

// The collect function must not be empty; the heartbeat checks that before queuing. A failed
// collection logs only its error, without figures.
void run_gc_job(const GcCollect& collect, uint64_t managed_bytes, const sysinfo::SysinfoSource& src) {
  const MemoryFigures before = read_memory_figures(src);
  const auto start = std::chrono::steady_clock::now();
  auto result = collect();
  const double elapsed = ms_since(start);
  if (!result) {
    VELMOR_WARN("memory", fmt::format("python_gc_on_pressure failed: {}", result.error()));
    return;
  }
  const MemoryFigures after = read_memory_figures(src);
  VELMOR_INFO("memory", gc_log_line(result.value(), elapsed, managed_bytes, before, after));
}

}  // namespace malloc_trim

void configure_malloc_trim_threshold() { (void)malloc_trim::apply_from_environment(); }

}  // namespace velmor_worker
