// Placement arithmetic and queries on the scheduler state: the cost model, root-ish
// slots and routing admission, anchored cohort claims and static home verdicts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/scheduler/placement.hpp"
#include "core/worker/pause.hpp"

namespace velmor_core::scheduler {

namespace settings = velmor_base::settings;

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

uint64_t u64_or(std::string_view name, uint64_t dflt) { return settings::read_u64(name, dflt); }

double positive_or(std::string_view name, double dflt) {
  return settings::read_f64(name, dflt, settings::kPositive);
}

// A counter too large for int64_t becomes the maximum instead of wrapping to a negative number,
// which the later max-with-zero steps would turn into nothing.
int64_t to_i64(uint64_t v) { return v > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(v); }

constinit settings::Once<PlacementSettings> g_settings{[] { return read_placement_settings(); }};

}  // namespace

PlacementSettings read_placement_settings() {
  PlacementSettings p;
  p.sibling_width = u64_or("VELMOR_SIBLING_WIDTH", 8);
  p.speculate_dependent_limit = u64_or("VELMOR_SPECULATE_DEPENDENT_LIMIT", 5);
  p.no_spec_release = settings::read_switch("VELMOR_EXP_NO_SPEC_RELEASE", settings::Switch::OnlyOne);
  p.rootish_multiplier = positive_or("VELMOR_ROOTISH_MULTIPLIER", 8.0);
  p.rootish_min_multiplier = positive_or("VELMOR_ROOTISH_MIN_MULTIPLIER", 2.0);
  p.rootish_unknown_multiplier = positive_or("VELMOR_ROOTISH_UNKNOWN_MULTIPLIER", 2.0);
  // The default is a tenth of the multiplier, so the multiplier must be read first: 8.0 gives 0.8
  // seconds.
  p.rootish_target_backlog = positive_or("VELMOR_ROOTISH_TARGET_BACKLOG_SECS", 0.1 * p.rootish_multiplier);
  p.rootish_gate_fraction = settings::read_f64("VELMOR_ROOTISH_GATE_FRACTION", 0.4, settings::kOpenUnit);
  p.spill_fraction = velmor_core::worker::spill_fraction_setting();
  // Three outcomes: "off" in any letter case turns homes off, a number from 0 replaces the factor,
  // and anything else warns and leaves both fields as they were. NaN fails the comparison with 0
  // and so ends in the warning.
  if (auto raw = settings::get("VELMOR_HOMES")) {
    if (settings::is_one_of(*raw, {"off"}, settings::Case::IgnoreAscii)) {
      p.homes_on = false;
    } else if (auto f = settings::parse_f64(*raw, settings::FloatWords::Accept); f && *f >= 0.0) {
      p.homes_factor = *f;
    } else {
      settings::warn_unusable("VELMOR_HOMES", *raw, "not off or a number from 0", "the default 0.25");
    }
  }
  p.homes_adopt = settings::read_switch("VELMOR_HOMES_ADOPT", settings::Switch::Present);
  p.homes_nospillgate = settings::read_switch("VELMOR_HOMES_NOSPILLGATE", settings::Switch::OnlyOne);
  if (auto raw = settings::get("VELMOR_EXP_SEED_AFFINITY")) {
    // A negative or unreadable value is dropped without a warning, and the field keeps its
    // default.
    if (auto f = settings::parse_f64(*raw); f && *f >= 0.0) p.seed_affinity = *f;
  }
  // "0" and "all" select modes 1 and 2, which strand_roots_follow reads. Any other text leaves the
  // default mode in place.
  if (auto raw = settings::get("VELMOR_HOMES_BUNDLE")) {
    if (*raw == "0") p.strand_bundle_mode = 1;
    if (*raw == "all") p.strand_bundle_mode = 2;
  }
  return p;
}

const PlacementSettings& placement_settings() { return g_settings.get(); }

// ---- worker figures -------------------------------------------------------------------------

double network_bandwidth(const SchedWorkerState& w) {
  const double bw = w.metrics.recv_bandwidth;
  // The measured rate counts only after more than 9,999,999 bytes and only when it reaches the
  // default, so the result never falls below kDefaultBandwidth and callers can divide by it.
  if (w.metrics.bytes_received > 9'999'999 && bw >= kDefaultBandwidth) return bw;
  return kDefaultBandwidth;
}

// Time spent in fsync counts as write time. With 20,000,000 bytes over 100,000,000 ns the rate is
// 200,000,000 bytes a second. Unlike the network figure, a measured rate below the default is used
// as it is.
double disk_write_bandwidth(const SchedWorkerState& w) {
  const uint64_t ns = sat_add_u(w.metrics.spill_write_ns, w.metrics.spill_fsync_ns);
  if (w.metrics.cumulative_spill_bytes > 9'999'999 && ns != 0) {
    return static_cast<double>(w.metrics.cumulative_spill_bytes) / (static_cast<double>(ns) / 1e9);
  }
  return kDefaultBandwidth;
}

double unspill_bandwidth(const SchedWorkerState& w) {
  if (w.metrics.unspill_bytes >= 10'000'000 && w.metrics.unspill_read_ns != 0) {
    return static_cast<double>(w.metrics.unspill_bytes) / (static_cast<double>(w.metrics.unspill_read_ns) / 1e9);
  }
  return kDefaultBandwidth;
}

// None means that the worker has no limit, or a limit of 0. A value therefore guarantees that
// memory_limit is set, which objective_tail relies on when it dereferences the limit.
std::optional<double> spill_threshold(const SchedWorkerState& w) {
  if (!w.memory_limit || *w.memory_limit == 0) return std::nullopt;
  return placement_settings().spill_fraction * static_cast<double>(*w.memory_limit);
}

int64_t worker_nbytes(const SchedWorkerState& w) { return to_i64(w.nbytes_in_memory); }

// Managed memory is the larger of the worker's own report and the scheduler's count of stored,
// incoming, outbound and processing bytes, since either can lag behind. Memory the worker reports
// beyond its managed part is added on top. With 10 bytes in use, 6 of them managed, and a
// scheduler count of 8, the result is 8 + 4 = 12.
int64_t effective_memory(const SchedWorkerState& w) {
  const int64_t m = to_i64(w.metrics.memory_bytes);
  const int64_t g = to_i64(w.metrics.managed_memory_bytes);
  int64_t b = worker_nbytes(w);
  b = sat_add(b, std::max<int64_t>(w.pending_incoming_bytes, 0));
  b = sat_add(b, std::max<int64_t>(w.outbound_bytes, 0));
  b = sat_add(b, std::max<int64_t>(w.processing_bytes, 0));
  return sat_add(std::max(g, b), std::max<int64_t>(m - g, 0));
}

// The best evidence wins: the real size once in memory, then the figure kept while processing,
// then the expected size, then the mean of the prefix's sized results, else 0. A prefix with 300
// bytes over 3 results gives 100. The result is never negative.
int64_t output_estimate(const SchedulerState& s, const TaskState& t) {
  int64_t v;
  if (t.state == SchedulerTaskState::Memory) {
    v = std::max<int64_t>(t.nbytes, 0);
  } else if (t.state == SchedulerTaskState::Processing && t.processing_bytes >= 1) {
    v = std::max(t.processing_bytes, t.nbytes);
  } else if (t.expected_nbytes >= 1) {
    v = t.expected_nbytes;
  } else if (t.prefix_id < s.prefixes.size() && s.prefixes[t.prefix_id].sized_results != 0) {
    const PrefixState& p = s.prefixes[t.prefix_id];
    v = to_i64(p.total_nbytes / p.sized_results);
  } else {
    v = 0;
  }
  return v < 1 ? 0 : v;
}

// Counts the inputs that nothing else needs once this task is done: the task is their only
// dependent and no client wants them. objective_tail subtracts the sum from the memory the task
// would add.
int64_t releasable_input_bytes(const SchedulerState& s, const TaskState& t) {
  int64_t total = 0;
  for (const TaskKey& k : t.dependencies) {
    const TaskState* d = s.task(k);
    if (!d || d->dependents.size() != 1 || !d->dependents.contains(t.key)) continue;
    if (!d->who_wants.is_empty()) continue;
    total = sat_add(total, output_estimate(s, *d));
  }
  return total;
}

// A cap applies only when every registered holder is above its spill threshold, so that the input
// probably has to come from disk. One holder below the threshold, or without one, means no cap.
// Otherwise the fastest holder's unspill rate is the cap; holders no longer registered are
// skipped.
std::optional<double> input_cap(const SchedulerState& s, const TaskState& dep) {
  bool any = false;
  double best = 0.0;
  for (const SharedString& h : dep.who_has) {
    const SchedWorkerState* w = s.worker(h.view());
    if (!w) continue;
    any = true;
    auto thr = spill_threshold(*w);
    if (!thr || !(static_cast<double>(w->nbytes_in_memory) > *thr)) return std::nullopt;
    best = std::max(best, unspill_bandwidth(*w));
  }
  if (!any || !(best > 0.0)) return std::nullopt;
  return best;
}

// ---- objectives ---------------------------------------------------------------------------

Objective worker_objective(const SchedulerState& s, const SchedWorkerState& w,
                           const std::vector<DependencyCost>& deps, int64_t out_est, int64_t releasable) {
  // Sorts each input into present, under way or missing for this one worker, then leaves the
  // scoring to objective_tail. The total includes inputs already present, because the tail needs
  // the missing share of it.
  const double bw = network_bandwidth(w);
  int64_t total = 0, missing = 0;
  double weighted = 0.0;
  bool pending_seen = false;
  std::optional<Prehashed> addr;
  for (const DependencyCost& d : deps) {
    total = sat_add(total, std::max<int64_t>(d.nbytes, 0));
    // A stored hash of 0 is taken as not computed, and the key is hashed here.
    const Prehashed key{d.key.view(), d.key_hash ? d.key_hash : static_cast<size_t>(seeded_hash(d.key.view()))};
    if (!w.has_what.empty() && w.has_what.contains(key)) continue;
    if (d.processing_on && d.processing_on->view() == w.address.view()) continue;
    // The address is hashed at most once, and only when an input is not local and some transfer is
    // pending.
    if (!addr && !s.pending_transfers.empty()) addr = Prehashed::of(w.address.view());
    // A copy already on its way here adds neither missing bytes nor transfer time, so the same
    // bytes are not charged twice.
    if (addr && s.pending_transfers.contains(PrehashedPair{key, *addr})) {
      pending_seen = true;
      continue;
    }
    if (d.nbytes < 1) continue;
    const double b = d.capped ? std::min(bw, d.cap_bandwidth) : bw;
    missing = sat_add(missing, d.nbytes);
    // Transfer seconds are divided by the input's sharing figure: 400,000,000 bytes at 200,000,000
    // bytes a second with a sharing of 2 add 1 second.
    weighted += static_cast<double>(d.nbytes) / b / d.sharing;
  }
  return objective_tail(s, w, missing, pending_seen, out_est, releasable, total, weighted);
}

// Gives the same kind of result as worker_objective from sums prepared once for all workers: this
// worker's held part is subtracted from each sum, so the inputs are not walked again. Pending
// copies are not looked up here, and their bytes count as missing.
Objective worker_objective_aggregate(const SchedulerState& s, const SchedWorkerState& w,
                                     const InputAggregate& agg, int64_t out_est) {
  const double bw = network_bandwidth(w);
  auto get_u = [&](const KeyMap<uint64_t>& m) {
    auto it = m.find(w.address);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  auto get_f = [&](const KeyMap<double>& m) {
    auto it = m.find(w.address);
    return it == m.end() ? 0.0 : it->second;
  };
  const uint64_t local = get_u(agg.held_bytes);
  // The comparison comes first because both figures are unsigned and a larger local sum would wrap
  // around.
  const int64_t missing = agg.total_bytes > local ? to_i64(agg.total_bytes - local) : 0;
  const double weighted = std::max(agg.plain_bytes - get_f(agg.held_plain), 0.0) / bw +
                          std::max(agg.capped_s - get_f(agg.held_capped_s), 0.0);
  return objective_tail(s, w, missing, false, out_est, agg.releasable_bytes, to_i64(agg.total_bytes), weighted);
}

// Turns the missing bytes into three costs in seconds: moving the inputs, spilling what no longer
// fits, and loading a worker that is busier than the mean. Worker and thread counts are raised to
// at least 1, so an empty cluster does not divide by zero.
Objective objective_tail(const SchedulerState& s, const SchedWorkerState& w, int64_t missing,
                         bool pending_seen, int64_t out_est, int64_t releasable, int64_t total_dep_bytes,
                         double weighted) {
  Objective o;
  const double bw = network_bandwidth(w);
  const double t = static_cast<double>(std::max<size_t>(s.workers.size(), 1));
  const double idle = static_cast<double>(s.idle.size());
  const double v = static_cast<double>(std::max<uint64_t>(s.total_threads, 1));
  double q = static_cast<double>(
                 std::max<int64_t>(sat_add(std::max<int64_t>(w.pending_incoming_bytes, 0), w.outbound_bytes), 0)) /
             bw;
  // The wait behind queued traffic shrinks with the share of input already here: a worker missing
  // a quarter of the bytes carries a quarter of it.
  if (total_dep_bytes > 0) {
    q = q * std::min(static_cast<double>(missing) / static_cast<double>(total_dep_bytes), 1.0);
  }
  if (missing != 0) {
    const double u = 1.0 - idle / t;
    const double wp = static_cast<double>(std::max<int64_t>(s.total_pending_bytes, 0)) / t / 2e8;
    // Transfer time is weighted by at least 2, and by more as fewer workers are idle. With 5 of 10
    // workers idle, 20 threads and nothing pending, u is 0.5 and the factor is 2 + 0.5 * 2 * 0.5 =
    // 2.5. The 0.05 keeps the inner denominator above zero when there is neither occupancy nor
    // pending traffic.
    o.transfer_s = q + weighted * (2.0 + u * (v / t) * std::max(wp / (s.total_occupancy / v + wp + 0.05), u));
  } else {
    o.transfer_s = pending_seen ? q : 0.0;
  }
  if (auto thrf = spill_threshold(w)) {
    const int64_t e = effective_memory(w);
    const int64_t thr = f64_to_i64(*thrf);
    const int64_t added = std::max<int64_t>(sat_sub(sat_add(missing, out_est), releasable), 0);
    // Only the overflow that this task itself causes is charged. With a threshold of 80 and 30
    // bytes added, a worker at 70 spills 20; one already at 90 is charged 40 - 10 = 30, not the 10
    // it was over before.
    const int64_t spill_bytes = sat_sub(std::max<int64_t>(sat_add(sat_sub(added, thr), e), 0),
                                        std::max<int64_t>(sat_sub(e, thr), 0));
    if (spill_bytes >= 1) {
      const double l = static_cast<double>(*w.memory_limit);
      // Writes cost more the further the worker already is above its threshold: 1.6 times at a
      // fifth of the limit above it, and at most 10 times.
      const double p = std::min(1.0 + 3.0 * std::max(static_cast<double>(e) - *thrf, 0.0) / l, 10.0);
      o.spill_s = static_cast<double>(spill_bytes) / disk_write_bandwidth(w) * p;
    }
  }
  const double mean = s.total_occupancy / v;
  // A worker registered with no threads is treated as having one.
  const double d = std::max(w.occupancy / static_cast<double>(std::max<uint64_t>(w.nthreads, 1)) - mean, 0.0);
  // The excess over the mean counts in full when nothing is queued, and by half when the queued
  // work per thread equals it, since queued work can even out the load. The floor of 1e-9 avoids 0
  // / 0 for a worker at the mean with an empty queue.
  o.imbalance = d * d / std::max(s.queued_estimate / v + d, 1e-9);
  o.worker_nbytes = worker_nbytes(w);
  o.missing_bytes = missing;
  return o;
}

// Seconds become whole millionths, so scores compare as integers: 0.5 + 1.0 + 0.25 gives
// 1,750,000. sibling_penalty uses the same unit, so the two can be added.
int64_t objective_score(const Objective& o) {
  return f64_to_i64(1'000'000.0 * ((o.imbalance + o.transfer_s) + o.spill_s));
}

// Finds the tasks whose results will be needed together with this one's: the other inputs of its
// waiting dependents, if already running or in memory. A task with too many dependents, or a
// dependent with more inputs than the width, is passed over, which bounds the search. Entries
// point into the scheduler's tasks, so the list must not outlive a change to them.
std::vector<SiblingCost> collect_sibling_costs(const SchedulerState& s, const TaskState& t, int64_t out_est) {
  std::vector<SiblingCost> list;
  const PlacementSettings& ps = placement_settings();
  const uint64_t width = ps.sibling_width, limit = ps.speculate_dependent_limit;
  if (width == 0 || t.dependents.empty() || t.dependents.size() >= limit) return list;
  for (const TaskKey& dk : t.dependents) {
    const TaskState* d = s.task(dk);
    if (!d || d->state != SchedulerTaskState::Waiting) continue;
    const size_t nd = d->dependencies.size();
    if (nd < 2 || nd > width) continue;
    for (const TaskKey& sk : d->dependencies) {
      if (sk == t.key) continue;
      if (list.size() >= width) return list;
      // An input of the task itself is left out, because the transfer cost already accounts for
      // it.
      if (std::find(t.dependencies.begin(), t.dependencies.end(), sk) != t.dependencies.end()) continue;
      // A sibling that shares two dependents with the task is listed once.
      if (std::any_of(list.begin(), list.end(), [&](const SiblingCost& c) { return c.sibling->key == sk; })) {
        continue;
      }
      const TaskState* sib = s.task(sk);
      if (!sib || sib->dependents.size() >= limit) continue;
      int64_t size;
      if (sib->state == SchedulerTaskState::Processing && sib->processing_on) {
        size = output_estimate(s, *sib);
      } else if (sib->state == SchedulerTaskState::Memory && !sib->who_has.empty()) {
        size = std::max<int64_t>(sib->nbytes, 0);
      } else {
        continue;
      }
      if (size < 1) continue;
      // Bringing the two results together needs only the smaller one to move, so the cost is the
      // lesser size: 100 for an output of 100 beside a sibling of 400. With no output estimate the
      // sibling's size stands.
      list.push_back(SiblingCost{sib, out_est > 0 ? std::min(out_est, size) : size});
    }
  }
  return list;
}

// Charges the time to move each sibling that is neither held nor running on this worker, in the
// millionths of a second that objective_score uses.
int64_t sibling_penalty(const std::vector<SiblingCost>& siblings, const SchedWorkerState& w) {
  int64_t sum = 0;
  for (const SiblingCost& c : siblings) {
    if (c.sibling->who_has.contains(w.address)) continue;
    if (c.sibling->processing_on && c.sibling->processing_on->view() == w.address.view()) continue;
    sum = sat_add(sum, c.bytes);
  }
  if (sum == 0) return 0;
  return f64_to_i64(1'000'000.0 * static_cast<double>(sum) / network_bandwidth(w));
}

// Appends up to four neighbouring workers, starting at start modulo the count and wrapping round:
// with 6 idle workers and a start of 11, positions 5, 0, 1 and 2. While any worker is idle only
// idle ones are sampled, and an idle entry that is not registered is skipped without a
// replacement. The vector is not cleared first.
void push_spread_sample(const SchedulerState& s, uint64_t start, std::vector<const SchedWorkerState*>& out) {
  if (!s.idle.empty()) {
    const size_t m = s.idle.size();
    const size_t i0 = static_cast<size_t>(start % m);
    for (size_t k = 0; k < std::min<size_t>(4, m); ++k) {
      if (const SchedWorkerState* w = s.worker(s.idle.at((i0 + k) % m).view())) out.push_back(w);
    }
    return;
  }
  const size_t m = s.workers.size();
  if (m == 0) return;
  const size_t i0 = static_cast<size_t>(start % m);
  for (size_t k = 0; k < std::min<size_t>(4, m); ++k) out.push_back(&s.workers.at((i0 + k) % m));
}

void add_f64(KeyMap<double>& map, const SharedString& address, double x) {
  auto [it, inserted] = map.try_emplace(address, x);
  if (!inserted) it->second += x;
}

// The root must already be resolved, since it is compared directly with each dependent's resolved
// root.
bool any_dependent_in_cohort(const SchedulerState& s, const TaskState& t, uint32_t root) {
  for (const TaskKey& dk : t.dependents) {
    const TaskState* d = s.task(dk);
    if (!d || !d->cohort_node) continue;
    if (s.cohorts.find_plain(*d->cohort_node) == root) return true;
  }
  return false;
}

// ---- root-ish ---------------------------------------------------------------------------

double rootish_multiplier_for_task(const SchedulerState& s, const TaskState& t) {
  const PlacementSettings& p = placement_settings();
  const double mult = p.rootish_multiplier;
  // A negative mean duration marks a prefix with no measurement yet.
  if (t.prefix_id >= s.prefixes.size() || s.prefixes[t.prefix_id].avg_duration < 0.0) {
    return std::fmin(p.rootish_unknown_multiplier, mult);
  }
  const double avg = s.prefixes[t.prefix_id].avg_duration;
  if (avg == 0.0) return mult;
  // Short tasks get a deeper backlog, long ones a shallower one. With the defaults a mean of 0.2 s
  // gives 0.8 / 0.2 = 4, a mean of 2 s is raised from 0.4 to 2, and one of 0.01 s is cut from 80
  // to 8. The floor itself gives way when the multiplier is set below it.
  return std::fmin(std::fmax(p.rootish_target_backlog / avg, std::fmin(p.rootish_min_multiplier, mult)), mult);
}

// Follows rootish_multiplier_for_task, but aims at kRootishWindowSecs of work and allows a ceiling
// kRootishWindowDepth times as high. release_cap uses a window only for workers without a memory
// limit.
double rootish_window_multiplier(const SchedulerState& s, const TaskState& t) {
  const PlacementSettings& p = placement_settings();
  const double mult = p.rootish_multiplier;
  if (t.prefix_id >= s.prefixes.size() || s.prefixes[t.prefix_id].avg_duration < 0.0) {
    return std::fmin(p.rootish_unknown_multiplier, mult);
  }
  const double most = kRootishWindowDepth * mult;
  const double avg = s.prefixes[t.prefix_id].avg_duration;
  if (avg == 0.0) return most;
  return std::fmin(std::fmax(kRootishWindowSecs / avg, std::fmin(p.rootish_min_multiplier, mult)), most);
}

// The result is at least the thread count, even when the multiplier is set to a small fraction;
// zero threads count as one.
uint64_t pull_limit(uint64_t nthreads) {
  const uint64_t threads = std::max<uint64_t>(nthreads, 1);
  return std::max(threads, ceil_to_u64(std::fmax(kRootishWindowDepth * placement_settings().rootish_multiplier, 1.0) *
                                       static_cast<double>(threads)));
}

uint64_t runnable_processing(const SchedWorkerState& w) {
  const uint64_t n = w.processing.size();
  return n > w.processing_unrunnable ? n - w.processing_unrunnable : 0;
}

uint64_t busy_slots(const SchedWorkerState& w) { return SchedulerState::runnable_count(w); }

// Falls in a straight line from 1 with no memory in use to 0 at the gate fraction of the limit.
// With a limit of 1000, a fraction of 0.4 and 100 in use, it is 1 - 100 / 400 = 0.75. Without a
// limit the divisor is 1 and the factor drops to 0 almost at once, so release_cap checks for a
// limit first.
double memory_gate_factor(const SchedWorkerState& w) {
  const double l = static_cast<double>(w.memory_limit.value_or(0));
  const double e = static_cast<double>(static_cast<uint64_t>(effective_memory(w)));
  return std::max(1.0 - e / std::max(placement_settings().rootish_gate_fraction * l, 1.0), 0.0);
}

// Rounding up means that any positive remainder still yields a slot: a multiplier of 2, 4 free
// threads and a factor of 0.75 give 6.
uint64_t release_cap(const SchedWorkerState& w, double m, double window) {
  const double threads = static_cast<double>(free_threads(w));
  if (w.memory_limit && *w.memory_limit > 0) return ceil_to_u64((m * threads) * memory_gate_factor(w));
  return ceil_to_u64(window * threads);
}

uint64_t rootish_release_slots(const SchedWorkerState& w, bool override_pause, double m, double window) {
  uint64_t cap = release_cap(w, m, window);
  // A worker with nothing runnable keeps one slot even when the memory gate has closed, or it
  // could sit idle for as long as its memory stays full. A paused worker gets this slot only with
  // the override.
  if (w.processing.size() <= w.processing_unrunnable && free_threads(w) > 0 && (override_pause || !w.paused)) {
    cap = std::max<uint64_t>(cap, 1);
  }
  const uint64_t runnable = runnable_processing(w);
  return cap > runnable ? cap - runnable : 0;
}

// Routing may go past the release cap by the sibling width. With a cap of 6 and a width of 8, a
// worker with 10 runnable tasks and 3 extra passes, as 13 < 14; one more is refused.
bool can_route_rootish_to(const SchedulerState& s, std::string_view worker, uint64_t extra, double m,
                          double window) {
  const SchedWorkerState* w = s.worker(worker);
  if (!w || w->paused || free_threads(*w) == 0) return false;
  return runnable_processing(*w) + extra < release_cap(*w, m, window) + placement_settings().sibling_width;
}

// ---- claims and homes -------------------------------------------------------------------

bool node_in_strand(const Cohorts& c, uint32_t node) { return node < c.in_strand.size() && c.in_strand[node] != 0; }

// Chooses the worker that will own the cohort. The one holding or running the most sibling bytes
// comes first; without such an anchor the placer takes it, subject to its fair share. None means
// that the placer is over its share and nothing was claimed.
std::optional<SharedString> claim_cohort_anchored(SchedulerState& s, uint32_t node, const TaskKey& task,
                                                  const SharedString& placer) {
  std::optional<SharedString> claimant;
  bool anchored = false;
  if (const TaskState* t = s.task(task)) {
    const auto siblings = collect_sibling_costs(s, *t, output_estimate(s, *t));
    if (!siblings.empty()) {
      KeyMap<int64_t> totals;
      const SharedString* anchor = nullptr;
      auto add = [&](const SharedString& a, int64_t b) {
        int64_t& v = totals[a];
        v = sat_add(v, b);
        if (!anchor) {
          // The first address seen becomes the anchor and is replaced only by a strictly larger
          // total, so a tie keeps the earlier one. The anchor's total is already in the map, so
          // looking it up adds no entry.
          anchor = &a;
        } else if (a.view() != anchor->view() && v > totals[*anchor]) {
          anchor = &a;
        }
      };
      for (const SiblingCost& c : siblings) {
        for (const SharedString& a : c.sibling->who_has) add(a, c.bytes);
        if (c.sibling->processing_on) add(*c.sibling->processing_on, c.bytes);
      }
      // An anchor that is no longer registered is ignored, and the placer is considered instead.
      if (anchor && s.workers.contains(anchor->view())) {
        claimant = *anchor;
        anchored = true;
      }
    }
  }
  if (!claimant) {
    if (!node_in_strand(s.cohorts, node)) {
      const uint32_t workers = static_cast<uint32_t>(std::max<size_t>(s.workers.size(), 1));
      const uint32_t claimed = static_cast<uint32_t>(s.cohorts.claims.size());
      auto it = s.cohorts.claim_count.find(placer);
      const uint32_t own = it == s.cohorts.claim_count.end() ? 0 : it->second;
      // The share is the claim count including this one, divided by the workers and rounded up.
      // With 4 workers and 9 claims it is 3, so a placer owning 2 may claim and one owning 3 may
      // not. Strand nodes and anchored claims skip this limit.
      const uint32_t share = (claimed + 1 + workers - 1) / workers;
      if (own + 1 > share) return std::nullopt;
    }
    claimant = placer;
  }
  count_event(cohort_events().claim);
  if (s.audit) s.audit->append_claim(*claimant, task, s.cohorts.find_plain(node), anchored, false);
  s.cohorts.claim(node, *claimant);
  return claimant;
}

// An entry in the homes table decides first, and a cohort outside any strand then gives none
// without trying its claimant. Without an entry, only a strand cohort that already has a claimant
// gives a home. This is a pure query and claims nothing.
std::optional<HomeVerdict> homes_home(const SchedulerState& s, std::string_view key,
                                      std::optional<uint32_t> cohort_node) {
  auto it = s.homes.find(key);
  if (it != s.homes.end()) {
    if (!cohort_node || node_in_strand(s.cohorts, *cohort_node)) return HomeVerdict{it->second, true};
    return std::nullopt;
  }
  if (!cohort_node) return std::nullopt;
  if (*cohort_node >= s.cohorts.node_count() || !node_in_strand(s.cohorts, *cohort_node)) return std::nullopt;
  auto claimant = s.cohorts.peek_claimant(*cohort_node);
  if (!claimant) return std::nullopt;
  // preclaimed_nodes is looked up by root, so the node has to be resolved first.
  const uint32_t root = s.cohorts.find_plain(*cohort_node);
  return HomeVerdict{*claimant, s.preclaimed_nodes.contains(root)};
}

// Mode 2 always follows. Mode 0 follows when the cohort has fewer than two nodes per root: 5 nodes
// with 3 roots do, 6 do not. Whatever is left, and mode 1 throughout, depends on the root being
// preclaimed. The node must exist, as the arrays are indexed unchecked.
bool strand_roots_follow(const SchedulerState& s, uint32_t node) {
  const uint8_t mode = placement_settings().strand_bundle_mode;
  if (mode == 2) return true;
  const uint32_t root = s.cohorts.find_plain(node);
  if (mode == 0 && s.cohorts.size[root] < 2ull * s.cohorts.root_count[root]) return true;
  return s.preclaimed_nodes.contains(root);
}

// ---- small graphs in-process ----------------------------------------------------------------

namespace {

struct GraphInputs {
  double work = 0.0;        // summed measured durations, seconds
  KeyMap<uint64_t> held;    // bytes of the inputs in memory, by holder
};

// None when a task is restricted or its prefix has never finished a task.
std::optional<GraphInputs> graph_inputs(const SchedulerState& s, const std::vector<TaskKey>& keys) {
  GraphInputs in;
  for (const TaskKey& k : keys) {
    const TaskState* t = s.task(k);
    if (!t) continue;
    if (t->worker_restrictions) return std::nullopt;
    if (t->prefix_id >= s.prefixes.size() || s.prefixes[t->prefix_id].avg_duration < 0.0) return std::nullopt;
    in.work += s.prefixes[t->prefix_id].avg_duration;
    for (const TaskKey& dk : t->dependencies) {
      const TaskState* d = s.task(dk);
      if (!d || d->state != SchedulerTaskState::Memory) continue;
      // An empty input counts as one byte, so its holder still ranks above a worker that holds
      // nothing. An input read by several of the tasks is counted once for each reader.
      const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(d->nbytes, 1));
      for (const SharedString& a : d->who_has) {
        auto [it, fresh] = in.held.try_emplace(a, bytes);
        if (!fresh) it->second = sat_add_u(it->second, bytes);
      }
    }
  }
  return in;
}

uint64_t idle_threads(const SchedWorkerState& w) {
  const uint64_t free = free_threads(w), busy = runnable_processing(w);
  return free > busy ? free - busy : 0;
}

}  // namespace

// Picks one worker to run a whole small graph, provided every worker is in-process and the
// parallelism given up costs little. Tasks must be unrestricted and have measured durations, since
// the loss cannot be estimated otherwise.
std::optional<SharedString> small_graph_home(const SchedulerState& s, const std::vector<TaskKey>& keys) {
  if (keys.empty() || keys.size() > kColocateMaxTasks || s.workers.size() < 2) return std::nullopt;
  uint64_t all_threads = 0;
  for (const auto& [a, w] : s.workers) {
    if (!a.view().starts_with("inproc://")) return std::nullopt;
    all_threads = sat_add_u(all_threads, free_threads(*w));
  }
  const std::optional<GraphInputs> in = graph_inputs(s, keys);
  if (!in) return std::nullopt;
  auto held_by = [&](const SharedString& a) {
    auto it = in->held.find(a);
    return it == in->held.end() ? uint64_t{0} : it->second;
  };
  const SchedWorkerState* best = nullptr;
  for (const auto& [a, w] : s.workers) {
    if (w->paused || free_threads(*w) == 0) continue;
    if (best) {
      // More input bytes held wins, then more idle threads, then the smaller address, so the
      // choice does not depend on the order of the workers.
      const auto mine = std::make_tuple(held_by(a), idle_threads(*w)),
                 theirs = std::make_tuple(held_by(best->address), idle_threads(*best));
      if (mine < theirs || (mine == theirs && best->address.view() < a.view())) continue;
    }
    best = &*w;
  }
  if (!best) return std::nullopt;
  // The loss is the extra time on one worker's threads compared with all of them: 0.4 s of work on
  // 4 of 16 threads loses 0.4 * (1/4 - 1/16) = 0.075 s. The chosen worker has a free thread, so
  // neither divisor is zero.
  const double loss =
      in->work * (1.0 / static_cast<double>(free_threads(*best)) - 1.0 / static_cast<double>(all_threads));
  if (loss > kColocateLossSecs) return std::nullopt;
  return best->address;
}

// A home is used up by the first lookup, even when its worker is gone, paused or without free
// threads; the caller then gets null and must place the task otherwise. The worker is resolved
// before the erase, which invalidates the iterator.
const SchedWorkerState* take_graph_home(SchedulerState& s, const TaskState& t) {
  if (s.graph_homes.empty()) return nullptr;
  auto it = s.graph_homes.find(t.key);
  if (it == s.graph_homes.end()) return nullptr;
  const SchedWorkerState* w = s.worker(it->second.view());
  s.graph_homes.erase(it);
  return w && !w->paused && free_threads(*w) > 0 ? w : nullptr;
}

}  // namespace velmor_core::scheduler
