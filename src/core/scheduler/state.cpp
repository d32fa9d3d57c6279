/*
 * Implements the bookkeeping under the scheduler's transitions: saturating arithmetic, settings,
 * task and worker records, and the places where tasks wait. A state change goes through one method
 * that also moves the prefix and group counts and pushes an event. Queued tasks sit in one heap
 * per prefix, mirrored by a record of heap tops and a running duration estimate, while parked
 * tasks sit in one heap per cohort root, mirrored by an index from claimant to roots. Each heap
 * must change together with its mirrors. The two sides meet when a cohort's claim ends and its
 * parked tasks are pushed back to their queues.
 */
#include "core/scheduler/state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"

namespace velmor_core::scheduler {

namespace settings = velmor_base::settings;

namespace {

// An unset variable gives the default silently; one that does not parse gives the default too, but
// with a warning.
uint64_t read_size_warn(std::string_view name, uint64_t dflt) {
  auto raw = settings::get(name);
  if (!raw) return dflt;
  if (auto v = settings::parse_u64(*raw)) return *v;
  std::string msg = fmt::format("{}={} is not a valid unsigned size; using the default {}", name,
                                velmor_base::debug_str(*raw), dflt);
  velmor_base::log::emit_event(velmor_base::log::Level::Warn, kStateTarget, msg, {});
  // Also in the one line every unusable setting gets, whatever the log filter.
  settings::warn_unusable_once(name, *raw, "not an unsigned integer", fmt::format("the default {}", dflt));
  return dflt;
}

// Moves one unit between two state counters. The source stops at zero, as an unsigned count would
// wrap, and the target is raised even then.
template <typename Counts>
void move_count(Counts& counts, SchedulerTaskState from, SchedulerTaskState to) {
  auto& f = counts[static_cast<size_t>(from)];
  if (f > 0) --f;
  ++counts[static_cast<size_t>(to)];
}

}  // namespace

// ---- arithmetic ----------------------------------------------------------------------------

int64_t sat_add(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum overflows only when both operands have the same sign, so the sign of b tells the
    // direction.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}
int64_t sat_sub(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    // The reverse of addition: taking away a negative b can only overflow upward.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}
uint64_t ceil_to_u64(double v) {
  if (!(v > 0.0)) return 0;  // negative or NaN
  const double c = std::ceil(v);
  // The bound is 2^64; casting a double at or above it would be undefined, so it is tested before
  // the cast. An input of 0.2 gives 1.
  return c >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(c);
}

int64_t sat_mul(int64_t a, uint64_t b) noexcept {
  int64_t r;
  // A b above the int64 maximum is caught first, because the cast in the second test would change
  // its value.
  if (b > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(a, static_cast<int64_t>(b), &r)) {
    // Zero times a huge b is 0, not the maximum; this path is reached because b alone can trigger
    // the branch.
    if (a == 0 || b == 0) return 0;
    return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}
uint64_t sat_add_u(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
int64_t f64_to_i64(double v) noexcept {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// ---- construction ------------------------------------------------------------------------

StateSettings StateSettings::from_env() {
  StateSettings s;
  s.event_log_capacity = event_log_capacity_setting();
  s.speculate_depth = read_size_warn("VELMOR_SPECULATE_DEPTH", 8);
  s.transfer_credit_count = read_size_warn("VELMOR_TRANSFER_CREDIT_COUNT", 0);
  // The upper bound handed over is the largest 32-bit value, to match the narrowing cast.
  s.allowed_worker_deaths = static_cast<uint32_t>(settings::read_u64(
      "VELMOR_ALLOWED_WORKER_DEATHS", kDefaultAllowedWorkerDeaths, 1, UINT32_MAX, settings::Warn::Yes));
  s.worker_heartbeat_timeout = settings::read_duration("VELMOR_WORKER_HEARTBEAT_TIMEOUT",
                                                       settings::Duration::from_secs(300), settings::Warn::Yes)
                                   .to_chrono();
  return s;
}

// The counters and signals are held by shared pointers, so another holder can keep using them
// after the state is gone. Limits are applied here as well, for settings that did not come from
// the environment: allowed deaths of 0 become 1, and a negative heartbeat timeout becomes zero.
SchedulerState::SchedulerState(const StateSettings& st)
    : events(st.event_log_capacity, Clock::now()),
      last_active(std::make_shared<LastActive>()),
      n_tasks(std::make_shared<std::atomic<uint64_t>>(0)),
      n_workers(std::make_shared<std::atomic<uint64_t>>(0)),
      n_remote_workers(std::make_shared<std::atomic<uint64_t>>(0)),
      total_tasks_seen(std::make_shared<std::atomic<uint64_t>>(0)),
      speculate_depth(st.speculate_depth),
      transfer_credit_count(st.transfer_credit_count),
      allowed_worker_deaths(std::max<uint32_t>(st.allowed_worker_deaths, 1)),
      worker_heartbeat_timeout(std::max(st.worker_heartbeat_timeout, Clock::duration::zero())),
      worker_count_signal(std::make_shared<WorkerCountSignal>()) {}

SchedulerState::~SchedulerState() = default;

// The id is the index into prefixes, so it must be taken before the push and the elements must
// keep their positions.
uint32_t SchedulerState::get_or_create_prefix(std::string_view key) {
  std::string_view name = key_split(key);
  auto it = prefix_ids.find(name);
  if (it != prefix_ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(prefixes.size());
  PrefixState p;
  p.name = SharedString(name);
  // Has to come before the next line, which moves p and its name away.
  prefix_ids.emplace(p.name, id);
  prefixes.push_back(std::move(p));
  return id;
}

void SchedulerState::add_client(const SharedString& id) {
  // A repeated registration keeps the wanted keys: replacing the record would leave tasks
  // naming a client whose release could no longer reach them.
  clients.try_emplace(id, ClientRecord{id, {}});
}

// Does not return, so callers may use their lookup result right after the check.
void fatal_invariant(std::string_view what) {
  velmor_base::log::emit_event(velmor_base::log::Level::Error, kStateTarget,
                               fmt::format("scheduler invariant broken: {}", what), {});
  // A string_view need not end in a zero byte, hence the explicit length.
  std::fprintf(stderr, "velmor: scheduler invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// For callers that know the key exists: an absent one ends the process, where task() would give a
// null pointer to test.
TaskState& SchedulerState::task_must(std::string_view key) {
  auto it = tasks.find(key);
  if (it == tasks.end()) {
    fatal_invariant(fmt::format("scheduler state has no task {}", velmor_base::debug_str(key)));
  }
  return *it->second;
}

TaskState& SchedulerState::task_must(const TaskKey& key) {
  auto it = tasks.find(key);
  if (it == tasks.end()) {
    fatal_invariant(fmt::format("scheduler state has no task {}", velmor_base::debug_str(key.view())));
  }
  return *it->second;
}

TaskState& SchedulerState::put_task(TaskState t) {
  // Copied out first, because t is moved from below while the key is still needed for the slot.
  const TaskKey key = t.key;
  auto& slot = tasks[key];
  // An existing record is overwritten in place, so pointers to it stay valid; a new key finds the
  // empty slot just created.
  if (slot) {
    *slot = std::move(t);
  } else {
    slot = std::make_unique<TaskState>(std::move(t));
  }
  return *slot;
}

// Without a task, or with one that has no valid group, the name is derived from the key's prefix.
SharedString SchedulerState::group_name_of(std::string_view key) const {
  if (const TaskState* t = task(key); t && t->group_id && *t->group_id < groups.size()) {
    return groups[*t->group_id].group.name;
  }
  return unassigned_group_name(key_split(key));
}

void SchedulerState::mark_active() {
  std::lock_guard<std::mutex> lock(last_active->mu);
  last_active->at = Clock::now();
}

// ---- workers --------------------------------------------------------------------------------

uint64_t free_threads(const SchedWorkerState& w) {
  // Capped so that 4 threads with 6 busy give 0 instead of wrapping.
  return w.nthreads - std::min(w.nthreads, w.busy_with_cancelled);
}

// Takes off the larger of the two blocked counts, not their sum: 10 processing with 3 and 5
// blocked leaves 5. A blocked count above the total gives 0.
uint64_t SchedulerState::runnable_count(const SchedWorkerState& w) {
  const uint64_t n = w.processing.size();
  const uint64_t blocked = std::max(w.processing_unrunnable, w.metrics.waiting_count);
  return n > blocked ? n - blocked : 0;
}

// Idle means fewer runnable tasks than free threads: with 3 free threads, 2 runnable tasks keep
// the worker in the set and a third removes it. With no free thread it is not idle even when it
// has no tasks.
void SchedulerState::update_idle(SchedWorkerState& w) {
  if (runnable_count(w) < free_threads(w)) {
    idle.insert(w.address);
  } else {
    idle.remove(w.address);
  }
}

void SchedulerState::register_worker_record(const NewWorker& nw, WorkerMessages& out) {
  SchedWorkerState rec;
  rec.address = nw.address;
  const uint64_t nthreads = std::min(nw.nthreads, kMaxWorkerThreads);
  rec.nthreads = nthreads;
  if (nw.memory_limit) rec.memory_limit = std::min(*nw.memory_limit, kMaxWorkerMemoryBytes);
  rec.memory_total = std::min(nw.memory_total, kMaxWorkerMemoryBytes);
  rec.last_seen = Clock::now();
  // Must be worked out before the insert, after which the address would be found and no worker
  // would count as new.
  const bool remote = !nw.address.view().starts_with("inproc://") && !workers.contains(nw.address.view());
  workers.insert(nw.address, std::move(rec));
  idle.insert(nw.address);
  if (remote) n_remote_workers->fetch_add(1, std::memory_order_relaxed);
  // Bounded counts cannot reach the saturation point, so removal takes off exactly what
  // was added.
  total_threads = sat_add_u(total_threads, nthreads);
  const uint64_t count = workers.size();
  n_workers->store(count, std::memory_order_relaxed);
  {
    // The count changes under the mutex, so a waiter cannot miss the wakeup between testing the
    // count and going to sleep.
    std::lock_guard<std::mutex> lock(worker_count_signal->mu);
    worker_count_signal->count = count;
  }
  worker_count_signal->cv.notify_all();
  events.push(event::WorkerAdded{nw.address});
  // Epoch 0 sends nothing. Otherwise the message is put in the caller's map and not sent from
  // here.
  if (metrics_epoch != 0) {
    out[nw.address].push_back(WorkerMessage(to_worker::ClearState{metrics_epoch}));
  }
}

// ---- task state -----------------------------------------------------------------------------

void SchedulerState::set_task_state(std::string_view key, SchedulerTaskState next) {
  TaskState* t = task(key);
  // An unknown key or an unchanged state does nothing, so a repeated call cannot count twice.
  if (!t || t->state == next) return;
  const SchedulerTaskState prev = t->state;
  std::optional<uint32_t> first_memory_node;
  // True once per task record, so a recomputed value does not report to its cohort a second time.
  if (next == SchedulerTaskState::Memory && !t->ever_in_memory) {
    t->ever_in_memory = true;
    first_memory_node = t->cohort_node;
  }
  // Finishing counts on entry into Memory or Erred; a release keeps it, running again ends it.
  const bool was_finished = t->finished;
  // Processing to Memory adds one finished, Memory to Released keeps it, and Released to Waiting
  // takes it off again.
  const bool now_finished = next == SchedulerTaskState::Memory || next == SchedulerTaskState::Erred ||
                            (next == SchedulerTaskState::Released && was_finished);
  t->finished = now_finished;
  auto count = [&](auto& rec) {
    move_count(rec.state_counts, prev, next);
    if (now_finished && !was_finished) ++rec.finished;
    if (was_finished && !now_finished && rec.finished > 0) --rec.finished;
    // Takes off the size that entry into Memory added, so a change of nbytes in between must
    // adjust memory_bytes as well.
    if (prev == SchedulerTaskState::Memory) {
      rec.memory_bytes = std::max<int64_t>(sat_sub(rec.memory_bytes, t->nbytes), 0);
    }
    if (next == SchedulerTaskState::Memory) rec.memory_bytes = sat_add(rec.memory_bytes, t->nbytes);
    if (next == SchedulerTaskState::Erred) ++rec.erred_transitions;
  };
  if (t->prefix_id < prefixes.size()) count(prefixes[t->prefix_id]);
  if (t->group_id && *t->group_id < groups.size()) count(groups[*t->group_id]);
  t->state = next;
  events.push(event::Transition{t->key, prev, next});
  if (!first_memory_node) return;
  auto released = cohorts.member_done(*first_memory_node);
  if (!released) return;
  // A member recomputed after the count ran out can still be parked under the root;
  // with the claim gone no pull would ever reach it, so it goes back to its queue.
  const auto& [root, claimant] = *released;
  auto pit = parked.find(root);
  if (pit == parked.end()) return;
  auto heap = std::move(pit->second);
  parked.erase(pit);
  // Each task popped counts as one drain, the counterpart of the defer counted when it was parked.
  while (auto e = heap.pop()) {
    count_event(cohort_events().drain);
    push_queued(e->first, e->second);
  }
  // Cleared by hand with the returned claimant, because remove_empty_parked looks the claimant up
  // from the claim, which is gone by now.
  if (auto it = parked_index.find(claimant); it != parked_index.end()) {
    it->second.erase(root);
    if (it->second.empty()) parked_index.erase(it);
  }
}

// ---- queued and parked ----------------------------------------------------------------------

double SchedulerState::queued_contribution(uint32_t prefix_id) const {
  // Indexes without a range check; the callers here test the prefix id first. A prefix without a
  // usable average counts as 0.5 per task.
  const double avg = prefixes[prefix_id].avg_duration;
  return avg >= 0.0 ? avg : 0.5;  // NaN fails the test too
}

// Rebuilds the sum from the heaps: 3 tasks averaging 2.0 and 2 with no average give 7.0.
void SchedulerState::recount_queued_estimate() {
  double total = 0.0;
  for (const auto& [p, heap] : queued) {
    if (p < prefixes.size()) total += static_cast<double>(heap.len()) * queued_contribution(p);
  }
  queued_estimate = total;
}

void SchedulerState::count_queue_op() {
  // The running sum drifts when an average changes between push and removal: a task added at 0.5
  // may be taken off at 2.0. A recount on the 256th operation clears that.
  if (++queued_push_count >= 256) {
    queued_push_count = 0;
    recount_queued_estimate();
  }
}

// Call after the heap has changed. It adds nothing for an absent or empty heap, so whoever erases
// a heap must also remove its prefix from the tops.
void SchedulerState::refresh_top(uint32_t prefix) {
  auto it = queued.find(prefix);
  if (it == queued.end()) return;
  if (const auto* top = it->second.peek()) queued_tops.push(prefix, top->key);
}

// Falls back to the key's name when the task record is gone, and does not create a prefix for it.
std::optional<uint32_t> SchedulerState::prefix_of(std::string_view key) const {
  if (const TaskState* t = task(key)) return t->prefix_id;
  auto it = prefix_ids.find(key_split(key));
  if (it == prefix_ids.end()) return std::nullopt;
  return it->second;
}

void SchedulerState::push_queued(const TaskKey& key, Priority priority) {
  const TaskState* t = task(key);
  if (!t) return;
  const uint32_t p = t->prefix_id;
  auto& heap = queued[p];
  // A key already queued keeps its old priority, and the estimate is not raised twice.
  if (heap.contains(key)) return;
  heap.push(key, priority);
  refresh_top(p);
  if (p < prefixes.size()) queued_estimate += queued_contribution(p);
  count_queue_op();
}

// Removes the key from its queue and also from its parked heap, whichever holds it; a key in
// neither place is left alone.
void SchedulerState::discard_queued(std::string_view key) {
  if (auto p = prefix_of(key)) {
    auto it = queued.find(*p);
    if (it != queued.end()) {
      auto& heap = it->second;
      // The heap removes by its own key type, so the stored key is looked up from the text first.
      const TaskKey* live = nullptr;
      auto m = heap.members().find(key);
      if (m != heap.members().end()) live = &*m;
      if (live) {
        if (*p < prefixes.size()) {
          queued_estimate = std::max(0.0, queued_estimate - queued_contribution(*p));
        }
        heap.remove(*live);
      }
      if (!heap.is_empty()) {
        refresh_top(*p);
      } else {
        queued.erase(it);
        queued_tops.remove(*p);
      }
      // With nothing queued the estimate is set to exactly zero, dropping any rounding left over.
      if (queued.empty()) queued_estimate = 0.0;
      count_queue_op();
      if (queued.empty()) queued_estimate = 0.0;
    }
  }
  const TaskState* t = task(key);
  if (!t || !t->cohort_node) return;
  // The parked heaps are filed under the cohort's root, so the task's own node has to be resolved
  // to it.
  const uint32_t root = cohorts.find_plain(*t->cohort_node);
  auto pit = parked.find(root);
  if (pit == parked.end() || !pit->second.contains(t->key)) return;
  pit->second.remove(t->key);
  count_event(cohort_events().drain);
  if (pit->second.is_empty()) remove_empty_parked(root);
}

bool SchedulerState::queued_contains(std::string_view key) const {
  auto p = prefix_of(key);
  if (!p) return false;
  auto it = queued.find(*p);
  if (it == queued.end()) return false;
  return it->second.members().contains(key);
}

std::optional<std::pair<TaskKey, Priority>> SchedulerState::pop_parked(uint32_t root) {
  auto it = parked.find(root);
  if (it == parked.end()) return std::nullopt;
  auto got = it->second.pop();
  // Erases the heap, so the iterator must not be used after this; the popped entry was already
  // taken out.
  if (it->second.is_empty()) remove_empty_parked(root);
  if (got) count_event(cohort_events().drain);
  return got;
}

void SchedulerState::remove_empty_parked(uint32_t root) {
  parked.erase(root);
  // The index is reached through the current claim, so this has to run while the claim still
  // stands.
  auto claimant = cohorts.claim_at_root(root);
  if (!claimant) return;
  auto it = parked_index.find(claimant->view());
  if (it == parked_index.end()) return;
  it->second.erase(root);
  if (it->second.empty()) parked_index.erase(it);
}

// The claimant must be the one holding the claim at this root, or remove_empty_parked would later
// clear the wrong index entry.
void SchedulerState::park(const TaskKey& key, Priority priority, uint32_t root,
                          const SharedString& claimant) {
  parked[root].push(key, priority);
  parked_index[claimant].insert(root);
  count_event(cohort_events().defer);
}

}  // namespace velmor_core::scheduler
