/*
 * Decides which values a worker writes to disk and which it reads back, and returns the decisions
 * as instructions without touching a file. maybe_do_io is the entry point: it tries spills first
 * and plans reads only when no spill came out. Reads are planned in two steps, first for inputs of
 * the most urgent tasks, then for other waiting tasks if the load and memory allow. Chosen keys
 * enter the state's spilling and unspilling sets at once, so later passes and calls see those
 * slots and bytes as taken.
 */
#include "core/worker/spill_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velmor_core::worker {

std::string spill_file_name(uint64_t counter) { return fmt::format("{}.spill", counter); }

std::string spill_file_path(const std::string& dir, uint64_t counter) {
  // "/tmp" and "/tmp/" both give "/tmp/7.spill" for counter 7; an empty directory gives the bare
  // file name, not a path at the root.
  if (dir.empty() || dir.back() == '/') return dir + spill_file_name(counter);
  return dir + "/" + spill_file_name(counter);
}

// Works like memory_fraction with the extra bytes added to both the worker's and the control
// group's usage, because a value read back counts against each. With 600 of 1000 bytes in use, 300
// extra gives 0.9. The additions saturate, so a huge extra reads as too much instead of wrapping
// to a small number. Without a limit nothing exceeds it.
bool unspill_exceeds_pause(const WorkerStateData& s, uint64_t extra) {
  bool has_limit = s.memory_limit && *s.memory_limit != 0;
  bool has_cgroup = s.cgroup_memory_max && *s.cgroup_memory_max != 0;
  double f;
  if (has_limit) {
    f = static_cast<double>(sat_add(std::max(s.managed_bytes, s.process_memory), extra)) /
        static_cast<double>(*s.memory_limit);
    if (has_cgroup) {
      f = std::fmax(f, static_cast<double>(sat_add(s.cgroup_nonreclaimable, extra)) /
                           static_cast<double>(*s.cgroup_memory_max));
    }
  } else if (has_cgroup) {
    f = static_cast<double>(sat_add(s.cgroup_nonreclaimable, extra)) / static_cast<double>(*s.cgroup_memory_max);
  } else {
    return false;
  }
  return f > s.pause_fraction;
}

namespace {

using S = WorkerTaskState;

void debug(std::string_view text) { log_emit(LogLevel::Debug, "spill", text); }
bool debug_on() { return log_enabled(LogLevel::Debug, "spill"); }

// Sizes are signed; a direct cast would turn -1 into an enormous byte count and block each read
// that follows.
uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

std::string quoted_set(const KeySet& keys) {
  std::string out = "{";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(key_text(k));
  }
  return out + "}";
}

// True while a read of the key is in flight or one of the freed-while marks is still set. Keys
// being spilled are not covered; choose_victim tests those itself.
bool io_active(const WorkerStateData& s, const TaskKey& key) {
  return s.unspilling.count(key) || s.freed_while_spilling.count(key) || s.freed_while_unspilling.count(key) ||
         s.freed_while_receiving.count(key);
}

// Bytes about to land in memory: values being read back and results of running tasks.
uint64_t projected_bytes(const WorkerStateData& s) {
  // A key without a spill record or a task entry adds nothing. Two reads of 100 bytes and a
  // running task expected to produce 50 give 250.
  uint64_t total = 0;
  for (const auto& k : s.unspilling) {
    auto sp = s.spilled.find(k);
    if (sp != s.spilled.end()) total = sat_add(total, non_negative(sp->second.size));
  }
  for (const auto& k : s.executing) {
    auto t = s.tasks.find(k);
    if (t != s.tasks.end()) total = sat_add(total, non_negative(t->second.expected_nbytes));
  }
  return total;
}

// A value that could be spilled. An empty dependent_priority means that no dependent task with a
// known priority needs it.
struct Candidate {
  TaskKey key;
  int64_t size = 0;
  std::optional<Priority> dependent_priority;
};

// Whether c is a better victim than v. A value with no prioritised dependent goes first, then the
// one whose soonest dependent has the larger priority and so runs later, then the larger value.
// Full ties return false, so the first one found stays.
bool better(const Candidate& c, const Candidate& v) {
  if (c.dependent_priority.has_value() != v.dependent_priority.has_value()) return !c.dependent_priority;
  if (c.dependent_priority && *c.dependent_priority != *v.dependent_priority) {
    return *c.dependent_priority > *v.dependent_priority;
  }
  return c.size > v.size;
}

// Finds the smallest priority among the dependents, which belongs to the one due to run first.
// Dependents without a task entry or a priority are ignored.
std::optional<Priority> dependent_priority(const WorkerStateData& s, const TaskKey& key) {
  auto deps = s.dependents.find(key);
  if (deps == s.dependents.end()) return std::nullopt;
  std::optional<Priority> best;
  for (const auto& d : deps->second) {
    auto t = s.tasks.find(d);
    if (t == s.tasks.end() || !t->second.priority) continue;
    if (!best || *t->second.priority < *best) best = t->second.priority;
  }
  return best;
}

// Collects the inputs that work in progress or work coming soon needs, then scans the values in
// memory once and keeps the best one outside those sets. It changes no set itself; the caller must
// mark the victim as spilling before asking again, or it would get the same key.
std::optional<Candidate> choose_victim(WorkerStateData& s) {
  size_t n = s.nthreads;
  if (s.legacy_unspill) {
    // The legacy planner protects inputs for idle threads only, but at least for one task: 8
    // threads with 6 busy protect the next 2 ready tasks, and 8 busy threads still protect 1.
    uint64_t free = s.nthreads > s.executing.size() ? s.nthreads - s.executing.size() : 0;
    n = static_cast<size_t>(std::max<uint64_t>(free, 1));
  }
  KeySet ready_deps;
  for (const auto& r : s.ready.peek_top(n)) {
    auto t = s.tasks.find(r.key);
    if (t != s.tasks.end()) ready_deps.insert(t->second.dependencies.begin(), t->second.dependencies.end());
  }
  // Besides the inputs of running tasks, this gathers the values those tasks list for release on
  // completion, so no write is spent on them.
  KeySet exec_deps, release;
  for (const auto& k : s.executing) {
    auto t = s.tasks.find(k);
    if (t == s.tasks.end()) continue;
    exec_deps.insert(t->second.dependencies.begin(), t->second.dependencies.end());
    release.insert(t->second.release_on_complete.begin(), t->second.release_on_complete.end());
  }
  // Inputs already in memory for tasks that wait on disk. Spilling one would give such a task
  // another value to read back before it could run.
  KeySet unspill_wait;
  for (const auto& w : s.waiting_on_disk.members()) {
    auto t = s.tasks.find(w.key);
    if (t == s.tasks.end()) continue;
    for (const auto& d : t->second.dependencies) {
      if (s.data.count(d)) unspill_wait.insert(d);
    }
  }

  // Most of these sets are empty or tiny; skip their lookups then, as every key is tested.
  auto in = [](const auto& set, const TaskKey& key) { return !set.empty() && set.contains(key); };
  const bool any_active = !s.spilling.empty() || !s.unspilling.empty() || !s.freed_while_spilling.empty() ||
                          !s.freed_while_unspilling.empty() || !s.freed_while_receiving.empty();
  // These counts serve the log below. A key is counted under the first reason that matches, so the
  // order of the tests changes the figures but not the victim.
  uint64_t small = 0, active = 0, exec = 0, ready = 0, pending = 0, released = 0, waiting_unspill = 0;
  std::optional<Candidate> victim;
  for (const auto& [key, value] : s.data) {
    auto sz = s.data_sizes.find(key);
    // A value with no recorded size is treated like one too small to be worth a file.
    if (sz == s.data_sizes.end() || sz->second < kMinSpillBytes) {
      ++small;
    } else if (any_active && (s.spilling.count(key) || io_active(s, key))) {
      ++active;
    } else if (in(exec_deps, key)) {
      ++exec;
    } else if (in(ready_deps, key)) {
      ++ready;
    } else if (in(s.pending_sends, key)) {
      ++pending;
    } else if (in(release, key)) {
      ++released;
    } else if (in(unspill_wait, key)) {
      ++waiting_unspill;
    } else {
      Candidate c{key, sz->second, dependent_priority(s, key)};
      if (!victim || better(c, *victim)) victim = std::move(c);
    }
  }
  if (!victim && log_enabled(LogLevel::Info, "spill")) {
    log_emit(LogLevel::Info, "spill",
             fmt::format("spill_candidate rejections: small={}, exec={}, ready={}, pending={}, release={}, "
                         "active={}, waiting_unspill={}",
                         small, exec, ready, pending, released, active, waiting_unspill));
    log_emit(LogLevel::Info, "spill",
             fmt::format("should_spill=true but no spill candidate found (data={}, ready={}, waiting={}, exec={}, "
                         "pending_sends={})",
                         s.data.size(), s.ready.len(), s.waiting.size(), s.executing.size(), s.pending_sends.size()));
  }
  return victim;
}

// Needs the worker's own memory limit, a free spill slot and no back-off after failed writes; the
// back-off is measured from the time last saved in the state.
bool should_spill(const WorkerStateData& s) {
  if (!s.memory_limit || *s.memory_limit == 0 || s.spilling.size() >= kSpillSlots) return false;
  if (s.spill_backing_off(s.now_.steady_ns)) return false;
  double limit = static_cast<double>(*s.memory_limit);
  double m = static_cast<double>(s.managed_bytes) / limit;
  double p = static_cast<double>(s.process_memory) / limit;
  // Managed memory above the spill fraction is enough alone. Between the target and the spill
  // fraction, high process memory is needed too: with 0.4 and 0.5, a managed share of 0.45 spills
  // only when p is above kProcessSpillFraction.
  return m > s.spill_fraction || (p > kProcessSpillFraction && m > s.spill_target_fraction);
}

// Requires a spill directory, which is dereferenced below, and fewer than kSpillSlots spills in
// flight, as the slot count would wrap otherwise. maybe_do_io and should_spill check both first.
Instructions plan_spills(WorkerStateData& s) {
  Instructions out;
  size_t slots = kSpillSlots - s.spilling.size();
  // One call may fill all free slots: the memory test is not repeated between passes, and the loop
  // ends early only when no victim is left.
  for (size_t pass = 0; pass < slots; ++pass) {
    auto victim = choose_victim(s);
    if (!victim) break;
    // Raised before use, so each spill planned from this state gets a new file name.
    s.spill_file_counter += 1;
    std::string path = spill_file_path(*s.spill_dir, s.spill_file_counter);
    s.spilling.insert(victim->key);
    if (log_enabled(LogLevel::Trace, "spill")) {
      log_emit(LogLevel::Trace, "spill",
               fmt::format("Spilling {} (data={}, ready={}, waiting={}, exec={}, concurrent={})",
                           key_text(victim->key), s.data.size(), s.ready.len(), s.waiting.size(), s.executing.size(),
                           s.spilling.size()));
    }
    // The key is moved out last, after the set insertion and the log line have used it.
    out.emplace_back(instr::SpillToDisk{std::move(path), std::move(victim->key)});
  }
  return out;
}

// A place in the merged queue of next tasks. Ready tasks have no key here: they need no read and
// only take up a place.
struct FrontEntry {
  Priority priority;
  std::optional<TaskKey> key;
  size_t position = 0;
};

// Reads back the on-disk inputs of waiting tasks that are among the next tasks to run.
void plan_demand_unspills(WorkerStateData& s, Instructions& out) {
  s.ready.peek();
  s.waiting_on_disk.peek();
  size_t n = s.nthreads;
  std::vector<FrontEntry> front;
  for (const auto& r : s.ready.peek_top(n)) front.push_back(FrontEntry{r.priority, std::nullopt});
  for (const auto& w : s.waiting_on_disk.peek_top(n)) front.push_back(FrontEntry{w.priority, w.key});
  // Stable by position: on equal priority a ready entry stays before a waiting one.
  for (size_t i = 0; i < front.size(); ++i) front[i].position = i;
  // std::sort does not keep equal elements in order, so the recorded position settles ties.
  std::sort(front.begin(), front.end(), [](const FrontEntry& a, const FrontEntry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.position < b.position;
  });
  // With 3 threads, ready priorities 1 and 2 and waiting priorities 2 and 5 merge to 1, 2, 2, 5;
  // the cut keeps the first waiting task and drops the one at 5.
  if (front.size() > n) front.resize(n);

  uint64_t projected = projected_bytes(s);
  for (const auto& entry : front) {
    if (!entry.key) continue;
    auto t = s.tasks.find(*entry.key);
    if (t == s.tasks.end()) continue;
    std::vector<std::pair<TaskKey, uint64_t>> deps;
    for (const auto& d : t->second.deps_on_disk) {
      if (io_active(s, d)) continue;
      auto sp = s.spilled.find(d);
      if (sp == s.spilled.end()) continue;
      deps.emplace_back(d, non_negative(sp->second.size));
    }
    // Keys are distinct, so this order is total.
    std::sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) {
      // Smaller inputs come first, so as many as possible return before a limit stops the plan;
      // the key text makes the order of equal sizes repeatable.
      if (a.second != b.second) return a.second < b.second;
      return key_text(a.first) < key_text(b.first);
    });
    for (auto& [dep, size] : deps) {
      if (s.unspilling.size() >= kUnspillSlots) return;
      uint64_t after = sat_add(projected, size);
      // Leaves the whole plan, not just this input. Otherwise a smaller input of a less urgent
      // task could take the memory that this one is waiting for.
      if (unspill_exceeds_pause(s, after)) return;
      s.unspilling.insert(dep);
      if (debug_on()) {
        debug(fmt::format("Demand unspill: {} for {} (within merged priority front)", key_text(dep),
                          key_text(*entry.key)));
      }
      // The lookup cannot miss: the input was found in spilled while the list was built, and
      // nothing here removes records.
      out.emplace_back(instr::UnspillFromDisk{s.spilled.find(dep)->second.path, dep});
      // Carries this read into the next check. With 100 bytes projected, reads of 50 and 70 are
      // tested at 150 and then 220.
      projected = after;
    }
  }
}

// The worker's load as the unspill decision reads it, after the demand unspills.
struct IoLoad {
  int64_t E = 0;  // executing
  int64_t R = 0;  // ready
  int64_t T = 0;  // threads
  size_t Sp = 0;  // spilling
  size_t D = 0;   // receiving to disk
  size_t W = 0;   // waiting on disk
  bool P = false;
  int64_t free = 0;  // threads left over once the ready tasks start
  // True when the worker cannot keep itself busy; it overrides the memory and pause checks on
  // reads, but not the wait for spills.
  bool stall = false;
  // Whether more reads are useful at all, because of a stall or because threads would stay idle.
  bool want = false;
};

IoLoad io_load(const WorkerStateData& s) {
  IoLoad l;
  l.E = static_cast<int64_t>(s.executing.size());
  l.R = static_cast<int64_t>(s.ready.len());
  // Clamped because the thread count is unsigned and the subtraction below is signed.
  l.T = s.nthreads > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(s.nthreads);
  l.Sp = s.spilling.size();
  l.D = s.receiving_to_disk.size();
  l.W = s.waiting_on_disk.len();
  l.P = s.paused;
  // With 8 threads, 5 running and 1 ready, 2 are left over. The inner clamp keeps a surplus of
  // running tasks from producing a negative count.
  l.free = std::max<int64_t>(std::max<int64_t>(l.T - l.E, 0) - l.R, 0);
  const size_t U = s.unspilling.size();
  // The first case is a worker with nothing running or ready, paused or not. The second therefore
  // matters only when ready tasks exist but none runs, no disk work is in flight and tasks wait on
  // disk; a pause rules it out except under the legacy planner.
  l.stall = (l.R == 0 && l.E == 0) ||
            (l.Sp == 0 && U == 0 && l.D == 0 && l.E == 0 && l.W > 0 && (!l.P || s.legacy_unspill));
  l.want = l.stall || l.free > 0;
  return l;
}

// An unspill that is wanted still waits for spills in flight, and an optional one for memory
// below the spill threshold and for the worker to resume.
bool unspill_held_back(const WorkerStateData& s, const IoLoad& l) {
  // Returning false does not start a read: plan_optional_unspills tests want again and stops
  // there.
  if (!l.want) return false;
  // This holds even for a stalled worker; reads resume once the spills in flight are done.
  if (l.Sp > 0) {
    if (debug_on()) {
      debug(fmt::format("Skipping unspill while spills are in flight: spilling={} waiting_on_disk={}", l.Sp, l.W));
    }
    return true;
  }
  if (s.memory_limit && *s.memory_limit != 0) {
    double limit = static_cast<double>(*s.memory_limit);
    double m = static_cast<double>(s.managed_bytes) / limit;
    double p = static_cast<double>(s.process_memory) / limit;
    // The exact opposite of the memory test in should_spill. The two must change together, or a
    // value could be read back while the same load still calls for spilling.
    bool acceptable = m <= s.spill_fraction && (p <= kProcessSpillFraction || m <= s.spill_target_fraction);
    if (!acceptable && !l.stall) {
      if (debug_on()) debug("Skipping optional unspill while managed memory is above spill threshold");
      return true;
    }
  }
  if (l.P && !l.stall) {
    if (debug_on()) debug(fmt::format("Skipping optional unspill while worker is paused: waiting_on_disk={}", l.W));
    return true;
  }
  return false;
}

// The first spilled, idle input of the next tasks waiting on disk.
std::optional<TaskKey> next_unspill_candidate(WorkerStateData& s) {
  s.waiting_on_disk.peek();
  for (const auto& w : s.waiting_on_disk.peek_top(kUnspillPeekDepth)) {
    auto t = s.tasks.find(w.key);
    if (t == s.tasks.end()) continue;
    for (const auto& d : t->second.deps_on_disk) {
      // Keys already being read are passed over, so once the caller has marked one pick the next
      // call moves on to another. Inputs are taken in stored order, not by size.
      if (!io_active(s, d) && s.spilled.count(d)) return d;
    }
  }
  return std::nullopt;
}

// Reads back inputs of waiting tasks, one per free unspill slot, while memory allows.
void plan_optional_unspills(WorkerStateData& s, const IoLoad& l, Instructions& out) {
  // The test before the subtraction keeps the unsigned slot count from wrapping.
  size_t slots = s.unspilling.size() < kUnspillSlots ? kUnspillSlots - s.unspilling.size() : 0;
  if (s.unspilling.size() > 7 && l.stall && debug_on()) {
    debug(fmt::format("Idle but unspill slots full: unspilling={}", quoted_set(s.unspilling)));
  }
  if (!l.want || slots == 0) {
    if (l.W > 0 && l.stall && debug_on()) {
      debug(fmt::format("Idle/stalled with waiting_on_disk={} but want_unspill={} unspill_slots={}", l.W,
                        l.want ? "true" : "false", slots));
    }
    return;
  }
  for (size_t pass = 0; pass < slots; ++pass) {
    const std::optional<TaskKey> pick = next_unspill_candidate(s);
    if (!pick) {
      if (l.W > 0 && l.stall && debug_on()) {
        debug(fmt::format("Idle/stalled with waiting_on_disk={} but no unspill candidate (already unspilling={})", l.W,
                          quoted_set(s.unspilling)));
      }
      return;
    }
    // The reference stays valid through the loop body, since only the unspilling set changes
    // before its path is used.
    const SpillRecord& rec = s.spilled.find(*pick)->second;
    // Computed anew on each pass, so reads chosen in earlier passes are already included.
    uint64_t after = sat_add(projected_bytes(s), non_negative(rec.size));
    // A stalled worker with no read in flight gets one read even above the pause threshold;
    // without it the waiting tasks might never become runnable. Once that key is in unspilling the
    // exception no longer applies, so later passes obey the threshold.
    if (unspill_exceeds_pause(s, after) && !(s.unspilling.empty() && l.stall)) {
      if (debug_on()) debug(fmt::format("Skipping unspill of {} - would exceed pause threshold", key_text(*pick)));
      return;
    }
    s.unspilling.insert(*pick);
    if (debug_on()) {
      double pct = s.memory_limit && *s.memory_limit != 0
                       ? static_cast<double>(std::max(s.managed_bytes, s.process_memory)) /
                             static_cast<double>(*s.memory_limit) * 100.0
                       : 0.0;
      debug(fmt::format("Unspilling {} (memory={:.1f}%, ready={}/{}, deficit={}, concurrent={})", key_text(*pick), pct,
                        l.R, l.T, l.free, s.unspilling.size()));
    }
    out.emplace_back(instr::UnspillFromDisk{rec.path, *pick});
  }
}


}  // namespace

namespace handlers::spill {

Instructions maybe_do_io(WorkerStateData& s) {
  if (!s.spill_dir) {
    if (debug_on()) debug("No spill directory configured");
    return {};
  }
  if (should_spill(s)) {
    Instructions spills = plan_spills(s);
    // Spills and reads are not mixed in one answer. If memory is high but no victim qualifies,
    // control goes on to the reads.
    if (!spills.empty()) return spills;
  }

  Instructions out;
  // The legacy planner and a paused worker skip this step and rely on the optional reads alone.
  if (!s.legacy_unspill && !s.paused && !s.waiting_on_disk.is_empty()) plan_demand_unspills(s, out);
  // Read after the demand step, so that its reads count as disk work in flight when a stall is
  // judged.
  const IoLoad l = io_load(s);
  // The demand reads are returned even when the optional ones are held back, because their keys
  // are already marked as unspilling.
  if (unspill_held_back(s, l)) return out;
  plan_optional_unspills(s, l, out);
  if (out.empty() && l.R == 0 && l.E == 0 && l.Sp == 0 && s.unspilling.empty() && !s.waiting.empty() && debug_on()) {
    debug(fmt::format("No runnable work: ready=0, exec=0, waiting={}, waiting_on_disk={}, spilled={}",
                      s.waiting.size(), s.waiting_on_disk.len(), s.spilled.size()));
  }
  return out;
}

}  // namespace handlers::spill

}  // namespace velmor_core::worker
