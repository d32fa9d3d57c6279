/*
 * Renders the scheduler's state as Prometheus text by appending to a single string.
 * compute_prometheus_metrics handles one metric family at a time: header writes its HELP and TYPE
 * lines, then plain or sample adds the values, with labelled_start and label_value making label
 * text fit the format. Most figures come from the state passed in, but the cohort event counts
 * come from counters reached through cohort_events().
 */
#include "scheduler/observability/prometheus.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.hpp"
#include "core/scheduler/cohort.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_scheduler::observability {

namespace vcs = velmor_core::scheduler;

namespace {

// Must run before the family's first sample, as the format wants TYPE ahead of the values. The
// help text goes in unescaped, so it must hold no line feed or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void plain(std::string& out, std::string_view name, uint64_t v) {
  out += name;
  out += ' ';
  velmor_base::append_u64(out, v);
  out += '\n';
}

// Leaves the line open after the closing brace and a space; the caller must append the value and
// the line feed. Only the label's value is escaped, not its name.
void labelled_start(std::string& out, std::string_view name, std::string_view label, std::string_view value) {
  out += name;
  out += '{';
  out += label;
  out += "=\"";
  // Most names need no escape: plain ASCII goes in as it stands.
  const bool plain_ascii = std::all_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return static_cast<unsigned char>(c) < 0x80 && c != '\\' && c != '\n' && c != '"';
  });
  if (plain_ascii)
    out += value;
  else
    out += label_value(value);
  out += "\"} ";
}

}  // namespace

std::string label_value(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    auto c = velmor_base::decode_utf8_at(text, i, len);
    if (c) {
      valid.append(text.substr(i, len));
      i += len;
    } else {
      // Skipping a single byte keeps the loop moving and lets decoding resume at the next one, so
      // two stray 0xFF bytes become two replacement characters.
      velmor_base::append_utf8(valid, U'\uFFFD');
      i += 1;
    }
  }
  std::string out;
  out.reserve(valid.size() + 8);
  // Escaping byte by byte cannot split a character: in valid UTF-8 every byte of a multi-byte
  // sequence is 0x80 or above, so none equals a backslash, line feed or quote. The text a"b
  // becomes a\"b.
  for (char ch : valid) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else if (ch == '"')
      out += "\\\"";
    else
      out += ch;
  }
  return out;
}

void sample(std::string& out, std::string_view name, std::string_view label, std::string_view value, uint64_t v) {
  labelled_start(out, name, label, value);
  velmor_base::append_u64(out, v);
  out += '\n';
}

std::string compute_prometheus_metrics(const vcs::SchedulerState& s) {
  std::string out;
  out.reserve(2048 + s.prefixes.size() * 160);

  header(out, "dask_scheduler_clients", "gauge", "Number of clients connected");
  plain(out, "dask_scheduler_clients", s.clients.size());

  const uint64_t n_idle = s.idle.size();
  uint64_t n_paused = 0, n_partial = 0;
  for (const auto& [addr, w] : s.workers) {
    if (w->paused) ++n_paused;
    // Busy without being idle or paused; a worker both idle and paused counts once, as idle.
    if (!w->paused && !s.idle.contains(addr.view())) ++n_partial;
  }
  header(out, "dask_scheduler_workers", "gauge", "Number of workers known by scheduler");
  constexpr std::string_view kWorkers = "dask_scheduler_workers";
  sample(out, kWorkers, "state", "idle", n_idle);
  sample(out, kWorkers, "state", "partially_saturated", n_partial);
  sample(out, kWorkers, "state", "saturated", 0);
  sample(out, kWorkers, "state", "paused", n_paused);
  sample(out, kWorkers, "state", "retiring", 0);

  header(out, "dask_scheduler_desired_workers", "gauge", "Number of workers scheduler needs for task graph");
  plain(out, "dask_scheduler_desired_workers", s.adaptive_target());

  std::array<uint64_t, velmor_core::kSchedulerTaskStateCount> counts{};
  uint64_t live_prefixes = 0;
  for (const auto& p : s.prefixes) {
    bool live = false;
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] += p.state_counts[i];
      // Slot 7 holds the forgotten tasks, so a prefix with nothing else is not live, though its
      // count still goes into the sum.
      if (i < 7 && p.state_counts[i] != 0) live = true;
    }
    if (live) ++live_prefixes;
  }
  header(out, "dask_scheduler_tasks", "gauge", "Number of tasks known by scheduler");
  constexpr std::string_view kTasks = "dask_scheduler_tasks";
  // The literal slots follow the numeric order of the task states and not the order of these
  // lines. Changing that enum means changing the slots here too, or figures appear under the wrong
  // label.
  sample(out, kTasks, "state", "memory", counts[5]);
  sample(out, kTasks, "state", "released", counts[0]);
  sample(out, kTasks, "state", "queued", counts[2]);
  sample(out, kTasks, "state", "processing", counts[4]);
  sample(out, kTasks, "state", "waiting", counts[1]);
  sample(out, kTasks, "state", "no-worker", counts[3]);
  sample(out, kTasks, "state", "erred", counts[6]);

  header(out, "dask_scheduler_tasks_forgotten_total", "counter",
         "Total number of processed tasks no longer in memory and already removed from the scheduler job queue");
  plain(out, "dask_scheduler_tasks_forgotten_total", counts[7]);

  header(out, "dask_scheduler_task_groups", "gauge", "Number of task groups known by scheduler");
  // The figure is the number of live prefixes counted above.
  plain(out, "dask_scheduler_task_groups", live_prefixes);

  constexpr std::string_view kCompute = "dask_scheduler_tasks_compute_seconds_total";
  header(out, kCompute, "counter", "Total amount of compute time spent in each prefix");
  for (const auto& p : s.prefixes) {
    labelled_start(out, kCompute, "task_prefix_name", p.name.view());
    // NaN needs its own test because it compares false with 0.0. Both NaN and negative totals are
    // written as 0.
    const double d = std::isnan(p.total_duration) || p.total_duration < 0.0 ? 0.0 : p.total_duration;
    velmor_base::append_f64_plain(out, d);
    out += '\n';
  }

  constexpr std::string_view kOutput = "dask_scheduler_tasks_output_bytes";
  header(out, kOutput, "gauge", "Current number of bytes in memory (without duplicates) for each prefix");
  for (const auto& p : s.prefixes) {
    // A negative figure must be caught before the cast, which would turn -1 into
    // 18446744073709551615.
    sample(out, kOutput, "task_prefix_name", p.name.view(), p.memory_bytes < 0 ? 0 : uint64_t(p.memory_bytes));
  }

  const auto& ev = vcs::cohort_events();
  // The order here must match kind_names below, since the two arrays are paired by index. Each
  // counter is loaded on its own, so the five need not reflect one instant.
  const uint64_t kinds[5] = {ev.claim.load(std::memory_order_relaxed), ev.route.load(std::memory_order_relaxed),
                             ev.defer.load(std::memory_order_relaxed), ev.drain.load(std::memory_order_relaxed),
                             ev.steal.load(std::memory_order_relaxed)};
  constexpr std::string_view kEvents = "velmor_scheduler_cohort_events_total";
  header(out, kEvents, "counter", "Cohort placement events by kind (claim/route/defer/drain/steal)");
  const char* kind_names[5] = {"claim", "route", "defer", "drain", "steal"};
  for (size_t i = 0; i < 5; ++i) sample(out, kEvents, "kind", kind_names[i], kinds[i]);

  uint64_t parked = 0;
  for (const auto& [root, set] : s.parked) parked += set.len();
  header(out, "velmor_scheduler_cohort_parked_tasks", "gauge", "Tasks currently parked for their cohort's claimed worker");
  plain(out, "velmor_scheduler_cohort_parked_tasks", parked);
  return out;
}

}  // namespace velmor_scheduler::observability
