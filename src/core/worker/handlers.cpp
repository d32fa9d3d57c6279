// Task intake, data bookkeeping with in-flight I/O, and the results of spill writes
// and read-backs.
#include <fmt/format.h>

#include <algorithm>

#include "core/worker/state.hpp"

namespace velmor_core::worker {

namespace {
using S = WorkerTaskState;

const char* flag(bool b) { return b ? "true" : "false"; }

bool freed_during_io(const WorkerStateData& s, const TaskKey& key) {
  return s.freed_while_spilling.count(key) || s.freed_while_unspilling.count(key) ||
         s.freed_while_receiving.count(key);
}

Instructions plan_then_start(WorkerStateData& s) {
  Instructions out = handlers::spill::maybe_do_io(s);
  append(out, s.start());
  return out;
}

// Takes the key's spill record out of `spilled`, returning its path.
std::optional<std::string> take_spill_record(WorkerStateData& s, const TaskKey& key) {
  auto sp = s.spilled.find(key);
  if (sp == s.spilled.end()) return std::nullopt;
  sub_bytes(s.current_spilled_bytes, sp->second.size);
  std::string path = std::move(sp->second.path);
  s.spilled.erase(sp);
  return path;
}

// The value of `key` cannot be written or read back: drop it and report it to the
// scheduler as missing from this worker, so that it is fetched again or recomputed.
Instructions give_up_value(WorkerStateData& s, const TaskKey& key, const std::string& error) {
  if (log_enabled(LogLevel::Warn, "spill")) {
    log_emit(LogLevel::Warn, "spill",
             fmt::format("Giving up on {} after {} failed spill reads; reporting it missing: {}",
                         key_text(key), kMaxSpillIoFailures, error));
  }
  Instructions out;
  if (auto p = s.remove_data(key)) out.emplace_back(instr::DeleteSpillFile{std::move(*p)});
  s.spill_io_failures.erase(key);
  // Tasks here that relied on the value wait for it again.
  auto deps = s.dependents.find(key);
  if (deps != s.dependents.end()) {
    for (const auto& d : deps->second) {
      auto it = s.tasks.find(d);
      if (it == s.tasks.end()) continue;
      WorkerTaskData& t = it->second;
      if (t.state != S::Waiting && t.state != S::WaitingOnDisk && t.state != S::Ready) continue;
      t.deps_on_disk.erase(key);
      t.missing_deps.insert(key);
      ReadyTask member{t.key, ready_priority(t)};
      s.ready.remove(member);
      s.waiting_on_disk.remove(member);
      s.waiting.insert(t.key);
      t.state = S::Waiting;
    }
  }
  // A record of the key's own task would make a later assignment of it look stale.
  auto own = s.tasks.find(key);
  if (own != s.tasks.end() && (own->second.state == S::Memory || own->second.state == S::Disk)) {
    s.tasks.erase(own);
  }
  out.emplace_back(
      instr::SendToScheduler{TransferFailed{{key}, s.address, s.address, std::string(kLostValueReason)}});
  return out;
}

// A read-back that failed on its own (nothing made it stale): counted, and the value given
// up once the key has failed too often.
Instructions count_io_failure(WorkerStateData& s, const TaskKey& key, const std::string& error) {
  uint32_t& n = s.spill_io_failures[key];
  if (n < UINT32_MAX) n += 1;
  Instructions out;
  if (n >= kMaxSpillIoFailures) out = give_up_value(s, key, error);
  append(out, plan_then_start(s));
  return out;
}

// The sets that follow one direction of spill I/O: the keys in flight, and those freed, or
// restored to memory, while in flight (either makes the I/O's result stale).
struct SpillIoSets {
  KeySet WorkerStateData::*in_flight;
  KeySet WorkerStateData::*freed_while;
  KeySet WorkerStateData::*restored_while;
};
constexpr SpillIoSets kSpillWrite{&WorkerStateData::spilling, &WorkerStateData::freed_while_spilling,
                                  &WorkerStateData::restored_while_spilling};
constexpr SpillIoSets kSpillRead{&WorkerStateData::unspilling, &WorkerStateData::freed_while_unspilling,
                                 &WorkerStateData::restored_while_unspilling};

struct IoEnd {
  bool freed = false;
  bool restored = false;
};

// Takes `key` out of flight in one direction, with what happened to its value meanwhile.
IoEnd end_io(WorkerStateData& s, const SpillIoSets& io, const TaskKey& key) {
  (s.*io.in_flight).erase(key);
  return {(s.*io.freed_while).erase(key) != 0, (s.*io.restored_while).erase(key) != 0};
}

// DEBUG "{what} {key} (freed=…, restored=…)", followed by ": {error}" when one is given.
void log_stale_io(const char* what, const TaskKey& key, IoEnd e, const std::string* error = nullptr) {
  if (!log_enabled(LogLevel::Debug, "spill")) return;
  log_emit(LogLevel::Debug, "spill",
           fmt::format("{} {} (freed={}, restored={}){}{}", what, key_text(key), flag(e.freed), flag(e.restored),
                       error ? ": " : "", error ? *error : std::string()));
}

}  // namespace

void WorkerStateData::note_spill_write_failure(const std::string& error) {
  // Writes that were in flight together fail together: only the first of them lengthens the delay.
  const uint64_t steady = now_.steady_ns;
  if (!spill_backing_off(steady)) {
    if (spill_failures < UINT32_MAX) spill_failures += 1;
    const uint32_t doublings = spill_failures - 1;
    const uint64_t delay =
        doublings >= 5 ? kSpillRetryMaxNs : std::min(kSpillRetryFirstNs << doublings, kSpillRetryMaxNs);
    spill_retry_at_ns = sat_add(steady, delay);
    if (log_enabled(LogLevel::Info, "spill")) {
      log_emit(LogLevel::Info, "spill",
               fmt::format("No spill starts for {:.1f}s after {} failed spill round(s) in a row",
                           static_cast<double>(delay) / 1e9, spill_failures));
    }
  }
  // Cut on a character boundary: the text goes into JSON reports.
  size_t keep = std::min(error.size(), kSpillErrorMaxBytes);
  while (keep < error.size() && keep > 0 && (static_cast<unsigned char>(error[keep]) & 0xC0) == 0x80) --keep;
  spill_error.assign(error, 0, keep);
}

// ---- compute ---------------------------------------------------------------------

namespace handlers::compute {

Instructions handle_compute_task(WorkerStateData& s, ComputeTaskSpec spec) {
  const TaskKey key = spec.key;
  // Once per assignment: the call site caches whether anyone listens.
  VELMOR_LOG_AT(LogLevel::Trace, "execution",
                fmt::format("{}: received with priority ({}, {})", key_text(key), spec.priority.first,
                            spec.priority.second));
  auto it = s.tasks.find(key);
  bool executing = false;
  if (it != s.tasks.end()) {
    if (it->second.state != S::Released) {
      if (log_enabled(LogLevel::Debug, "execution")) {
        log_emit(LogLevel::Debug, "execution",
                 fmt::format("{}: ignoring stale ComputeTask while worker task is {}", key_text(key),
                             state_name(it->second.state)));
      }
      return {};
    }
    executing = s.executing.count(key) != 0;
  }
  [[maybe_unused]] auto span = open_key_span("worker.receive_task", key, spec.trace_ctx);
  if (it == s.tasks.end()) {
    it = s.tasks.emplace(key, WorkerTaskData{}).first;
    it->second.key = key;
  }
  WorkerTaskData& t = it->second;
  t.priority = spec.priority;
  t.run_spec = std::move(spec.run_spec);
  t.dependencies.clear();
  t.dependencies.reserve(spec.dependencies.size());
  for (const auto& d : spec.dependencies) t.dependencies.insert(d);
  t.trace_ctx = spec.trace_ctx;
  t.release_on_complete = TaskKeySet(spec.release_on_complete.begin(), spec.release_on_complete.end());
  t.expected_nbytes = spec.expected_nbytes;
  for (const auto& d : t.dependencies) s.dependents[d].insert(key);

  auto target = compute_task_target(s, key);
  if (!target || executing) return {};
  Recommendations recs;
  recs.set(key, *target);
  Instructions out = s.process_recs(std::move(recs));
  append(out, spill::maybe_do_io(s));
  return out;
}

std::optional<WorkerTaskState> compute_task_target(WorkerStateData& s, const TaskKey& key) {
  auto it = s.tasks.find(key);
  if (it == s.tasks.end()) return std::nullopt;
  WorkerTaskData& t = it->second;
  TaskKeySet missing, on_disk;
  for (const auto& d : t.dependencies) {
    if (freed_during_io(s, d)) {
      missing.insert(d);
    } else if (s.data.count(d)) {
      continue;
    } else if (s.spilled.count(d)) {
      on_disk.insert(d);
    } else {
      missing.insert(d);
    }
  }
  t.missing_deps = std::move(missing);
  t.deps_on_disk = std::move(on_disk);
  if (!t.missing_deps.empty()) return S::Waiting;
  if (t.deps_on_disk.empty()) return S::Ready;
  return S::WaitingOnDisk;
}

Instructions resume_deferred_compute(WorkerStateData& s, const TaskKey& key) {
  auto target = compute_task_target(s, key);
  if (!target) return spill::maybe_do_io(s);
  Recommendations recs;
  recs.set(key, *target);
  Instructions out = s.process_recs(std::move(recs));
  append(out, s.start());
  append(out, spill::maybe_do_io(s));
  return out;
}

}  // namespace handlers::compute

// ---- data ------------------------------------------------------------------------

namespace handlers::data {

Instructions remove_data_honoring_io(WorkerStateData& s, const TaskKey& key) {
  Instructions out;
  auto landed = s.landed_while_freed.find(key);
  if (landed != s.landed_while_freed.end()) {
    out.emplace_back(instr::DeleteSpillFile{std::move(landed->second.path)});
    s.landed_while_freed.erase(landed);
  }
  if (s.spilling.count(key)) {
    if (log_enabled(LogLevel::Debug, "spill")) {
      log_emit(LogLevel::Debug, "spill", fmt::format("Free {} deferred - spill in progress", key_text(key)));
    }
    s.freed_while_spilling.insert(key);
    s.restored_while_spilling.erase(key);
  } else if (s.unspilling.count(key)) {
    if (log_enabled(LogLevel::Debug, "spill")) {
      log_emit(LogLevel::Debug, "spill", fmt::format("Free {} deferred - unspill in progress", key_text(key)));
    }
    s.freed_while_unspilling.insert(key);
    s.restored_while_unspilling.erase(key);
  } else if (s.receiving_to_disk.count(key)) {
    if (log_enabled(LogLevel::Debug, "spill")) {
      log_emit(LogLevel::Debug, "spill",
               fmt::format("Free {} deferred - receive-to-disk in progress", key_text(key)));
    }
    s.freed_while_receiving.insert(key);
  } else if (auto p = s.remove_data(key)) {
    out.emplace_back(instr::DeleteSpillFile{std::move(*p)});
  }
  return out;
}

Instructions free_key(WorkerStateData& s, const TaskKey& key) {
  s.pending_sends.erase(key);
  Instructions out = remove_data_honoring_io(s, key);
  auto deps = s.dependents.find(key);
  if (deps != s.dependents.end()) {
    KeySet& set = deps->second;
    boost::unordered::erase_if(set, [&](const TaskKey& d) {
      auto t = s.tasks.find(d);
      return t == s.tasks.end() || (!t->second.missing_deps.count(key) && !t->second.deps_on_disk.count(key));
    });
    if (set.empty()) s.dependents.erase(deps);
  }
  // A freed task leaves the queues and the links to its inputs with its record, so
  // that no later admission picks a task that is gone.
  auto own = s.tasks.find(key);
  if (own != s.tasks.end()) {
    ReadyTask member{key, ready_priority(own->second)};
    s.ready.remove(member);
    s.waiting_on_disk.remove(member);
    s.waiting.erase(key);
    s.remove_dependent(key, own->second.dependencies);
    s.tasks.erase(own);
  }
  s.executing.erase(key);
  return out;
}

namespace {
// Snapshot of the key's dependents, pruning those that are no longer tasks here.
std::vector<TaskKey> live_dependents(WorkerStateData& s, const TaskKey& key) {
  std::vector<TaskKey> out;
  auto deps = s.dependents.find(key);
  if (deps == s.dependents.end()) return out;
  boost::unordered::erase_if(deps->second, [&](const TaskKey& d) { return !s.tasks.count(d); });
  if (deps->second.empty()) {
    s.dependents.erase(deps);
    return out;
  }
  out.assign(deps->second.begin(), deps->second.end());
  return out;
}
}  // namespace

void wake_waiting_tasks(WorkerStateData& s, const TaskKey& key, Recommendations& recs) {
  for (const auto& d : live_dependents(s, key)) {
    WorkerTaskData& t = s.tasks.find(d)->second;
    if (t.state == S::Waiting) {
      t.missing_deps.erase(key);
      t.deps_on_disk.erase(key);
      if (t.missing_deps.empty()) recs.set(d, t.deps_on_disk.empty() ? S::Ready : S::WaitingOnDisk);
    } else if (t.state == S::WaitingOnDisk) {
      t.deps_on_disk.erase(key);
      if (t.deps_on_disk.empty()) recs.set(d, S::Ready);
    }
  }
}

void wake_waiting_tasks_for_disk(WorkerStateData& s, const TaskKey& key, Recommendations& recs) {
  for (const auto& d : live_dependents(s, key)) {
    WorkerTaskData& t = s.tasks.find(d)->second;
    if ((t.state == S::Waiting || t.state == S::WaitingOnDisk) && t.missing_deps.erase(key)) {
      t.deps_on_disk.insert(key);
      if (t.state == S::Waiting && t.missing_deps.empty()) recs.set(d, S::WaitingOnDisk);
    }
  }
}

Instructions apply_deferred_landing(WorkerStateData& s, const TaskKey& key) {
  auto landed = s.landed_while_freed.find(key);
  if (landed == s.landed_while_freed.end()) return {};
  LandedFile file = std::move(landed->second);
  s.landed_while_freed.erase(landed);
  Instructions out;
  if (auto p = s.place_received_on_disk(key, std::move(file.path), file.size)) {
    out.emplace_back(instr::DeleteSpillFile{std::move(*p)});
  } else {
    Recommendations recs;
    wake_waiting_tasks_for_disk(s, key, recs);
    out = s.process_recs(std::move(recs));
  }
  out.emplace_back(instr::SendToScheduler{DataReceived{{key}, std::move(file.from_worker), s.address}});
  return out;
}

}  // namespace handlers::data

// ---- spill results -----------------------------------------------------------------

namespace {

// A read-back made stale by a free or a restore: the value's spill file goes, unless the value
// back in memory still refers to it.
Instructions drop_stale_read_back(WorkerStateData& s, const TaskKey& key, bool freed) {
  std::optional<std::string> path;
  if (freed) path = s.remove_data(key);
  if (!path) path = take_spill_record(s, key);
  if (path && !s.data.count(key)) s.data_sizes.erase(key);
  Instructions out = handlers::data::apply_deferred_landing(s, key);
  append(out, plan_then_start(s));
  // The unread file is no longer referred to by anything.
  if (path) out.emplace_back(instr::DeleteSpillFile{std::move(*path)});
  return out;
}

}  // namespace

namespace handlers::spill {

Instructions handle_spill_complete(WorkerStateData& s, const TaskKey& key, std::string path) {
  const IoEnd end = end_io(s, kSpillWrite, key);
  // A value that left memory without a free (nothing here does that) makes the file stale too.
  bool gone = !end.freed && !end.restored && !s.data.count(key);
  if (end.freed || end.restored || gone) {
    log_stale_io("Deleting stale spill file for", key, end);
    if (end.freed) (void)s.remove_data(key);
    Instructions out;
    out.emplace_back(instr::DeleteSpillFile{std::move(path)});
    append(out, data::apply_deferred_landing(s, key));
    append(out, plan_then_start(s));
    return out;
  }
  s.spill_io_failures.erase(key);
  // A write that works ends the failing episode: the next failure is logged at once, which is
  // how the scheduler learns of it.
  if (s.spill_failures != 0) s.spill_failure_logged_ns.reset();
  s.spill_failures = 0;
  s.spill_retry_at_ns = 0;
  s.spill_error.clear();
  Instructions out;
  auto sz = s.data_sizes.find(key);
  int64_t size = sz != s.data_sizes.end() ? sz->second : 0;
  s.data.erase(key);
  sub_bytes(s.managed_bytes, size);
  auto old = s.spilled.find(key);
  if (old != s.spilled.end()) {
    sub_bytes(s.current_spilled_bytes, old->second.size);
    if (old->second.path != path) out.emplace_back(instr::DeleteSpillFile{std::move(old->second.path)});
    s.spilled.erase(old);
  }
  s.spilled.emplace(key, SpillRecord{std::move(path), size});
  add_bytes(s.current_spilled_bytes, size);
  s.update_pause_state(s.now_);
  auto own = s.tasks.find(key);
  if (own != s.tasks.end()) own->second.state = S::Disk;

  // Tasks that need the value must now wait for it to be read back.
  Recommendations recs;
  std::vector<TaskKey> ready_dependents;
  auto deps = s.dependents.find(key);
  if (deps != s.dependents.end()) {
    for (const auto& d : deps->second) {
      auto it = s.tasks.find(d);
      if (it == s.tasks.end() || !it->second.dependencies.count(key)) continue;
      WorkerTaskData& t = it->second;
      if (t.state == S::Ready && s.ready.contains(ReadyTask{t.key, ready_priority(t)})) {
        recs.set(d, S::WaitingOnDisk);
        ready_dependents.push_back(d);
      } else if (t.state == S::Waiting || t.state == S::WaitingOnDisk) {
        t.deps_on_disk.insert(key);
      }
    }
  }
  if (!recs.empty()) {
    append(out, s.process_recs(std::move(recs)));
    for (const auto& d : ready_dependents) {
      auto it = s.tasks.find(d);
      if (it != s.tasks.end()) it->second.deps_on_disk.insert(key);
    }
  }
  append(out, plan_then_start(s));
  return out;
}

Instructions handle_unspill_complete(WorkerStateData& s, const TaskKey& key, DataValue value) {
  const IoEnd end = end_io(s, kSpillRead, key);
  if (end.freed || end.restored) {
    log_stale_io("Discarding stale unspill of", key, end);
    { DataValue drop = std::move(value); }
    return drop_stale_read_back(s, key, end.freed);
  }
  s.spill_io_failures.erase(key);
  std::optional<std::string> path;
  int64_t size = 0;
  auto sp = s.spilled.find(key);
  if (sp != s.spilled.end()) {
    path = std::move(sp->second.path);
    size = sp->second.size;
    s.spilled.erase(sp);
    sub_bytes(s.current_spilled_bytes, size);
  }
  s.data[key] = std::move(value);
  add_bytes(s.managed_bytes, size);
  s.update_pause_state(s.now_);
  auto own = s.tasks.find(key);
  if (own != s.tasks.end()) own->second.state = S::Memory;

  Recommendations recs;
  data::wake_waiting_tasks(s, key, recs);
  Instructions out = s.process_recs(std::move(recs));
  if (path) out.emplace_back(instr::DeleteSpillFile{std::move(*path)});
  append(out, s.start());
  append(out, maybe_do_io(s));
  return out;
}

Instructions handle_spill_failed(WorkerStateData& s, const TaskKey& key, const std::string& error) {
  const IoEnd end = end_io(s, kSpillWrite, key);
  if (end.freed || end.restored) {
    log_stale_io("Spill failed for", key, end, &error);
    if (end.freed) (void)s.remove_data(key);
    Instructions out = data::apply_deferred_landing(s, key);
    append(out, plan_then_start(s));
    return out;
  }
  // The value is still in memory: nothing is lost, and the planner tries again once the
  // delay has passed.
  s.note_spill_write_failure(error);
  // One line per failing episode: the retries that follow are counted, not logged, until a
  // write succeeds.
  if (!s.spill_failure_logged_ns) {
    s.spill_failure_logged_ns = s.now_.span_ns;
    if (log_enabled(LogLevel::Error, "spill")) {
      log_emit(LogLevel::Error, "spill", fmt::format("Spill failed: {}", error));
    }
  }
  return plan_then_start(s);
}

Instructions handle_unspill_failed(WorkerStateData& s, const TaskKey& key, const std::string& error) {
  const IoEnd end = end_io(s, kSpillRead, key);
  if (end.freed || end.restored) {
    log_stale_io("Unspill failed for", key, end, &error);
    return drop_stale_read_back(s, key, end.freed);
  }
  if (log_enabled(LogLevel::Error, "spill")) {
    std::string record = "no spill record";
    auto sp = s.spilled.find(key);
    if (sp != s.spilled.end()) record = fmt::format("spill file {}", sp->second.path);
    std::vector<std::string_view> spilling, unspilling;
    for (const auto& k : s.spilling) spilling.push_back(key_text(k));
    for (const auto& k : s.unspilling) unspilling.push_back(key_text(k));
    log_emit(LogLevel::Error, "spill",
             fmt::format("Unspill of {} failed: {} ({}; spilled={}, spilling=[{}], unspilling=[{}])", key_text(key),
                         error, record, s.spilled.size(), fmt::join(spilling, ", "), fmt::join(unspilling, ", ")));
  }
  return count_io_failure(s, key, error);
}

}  // namespace handlers::spill

}  // namespace velmor_core::worker
