/*
 * Moves tasks between scheduler states and carries out what each move entails for dependencies,
 * workers and clients. transition_into picks a step from the current and target state, and a pair
 * with no direct step is routed through Released. The steps change SchedulerState in place, append
 * outgoing messages to the client and worker maps, and put follow-up moves for tasks into recs
 * instead of applying them. recs holds one target per key, so a later recommendation replaces an
 * earlier one. Several steps depend on whether the state is set before or after
 * detach_from_dependencies, since that function reads it. Tasks that nothing refers to any more
 * are removed by forget_task.
 */
#include "core/scheduler/transitions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/messages.hpp"
#include "core/scheduler/handlers/waiting.hpp"

namespace velmor_core::scheduler {

namespace vlog = velmor_base::log;
using S = SchedulerTaskState;

// One instance serves the whole process, created on the first call; C++ makes that initialisation
// thread-safe.
TransitionMetrics& transition_metrics() noexcept {
  static TransitionMetrics m;
  return m;
}

// The switch is read once, on the first call, so changing it later has no effect on a running
// process.
bool detailed_metrics_enabled() noexcept {
  static const bool on = velmor_base::settings::read_switch("VELMOR_DETAILED_METRICS",
                                                            velmor_base::settings::Switch::OnlyOne);
  return on;
}

// Dependents alone do not make a task wanted; a dependent counts once it has registered as a
// waiter.
bool is_wanted(const TaskState& t) noexcept {
  return !t.who_wants.is_empty() || !t.desires_result.is_empty() || !t.waiters.empty();
}

namespace {

// Stricter than !is_wanted: a mere dependent also keeps the task, because it still names this key
// as an input and would look it up when it moves to Waiting.
bool forgettable(const TaskState& t) {
  return t.who_wants.is_empty() && t.waiters.empty() && t.dependents.empty() && t.desires_result.is_empty();
}

// Released has nothing left to release, and Erred keeps its error until it is moved explicitly, so
// neither is released just because a consumer went away.
bool releasable_state(S st) {
  return st == S::Waiting || st == S::Queued || st == S::Processing || st == S::Memory;
}

uint64_t dec_u(uint64_t v) { return v > 0 ? v - 1 : 0; }

void push_worker(WorkerMessages& wm, const SharedString& w, WorkerMessage m) { wm[w].push_back(std::move(m)); }

// Draining is worthwhile only when charges were given back. Retiring a copy that was merely queued
// frees no admission room.
void retire_and_drain(SchedulerState& s, const TaskKey& key, const SharedString& dest, WorkerMessages& wm) {
  auto r = retire_pending_transfer(s, key, dest.view());
  if (r && r->counters_released) drain_outbound(s, dest, wm);
}

// The destinations are copied because each retirement removes its entry from
// pending_transfer_dests, the set being walked.
void retire_all_pending(SchedulerState& s, TaskState& t, WorkerMessages& wm) {
  if (t.pending_transfer_dests.is_empty()) return;
  std::vector<SharedString> dests(t.pending_transfer_dests.begin(), t.pending_transfer_dests.end());
  const TaskKey key = t.key;
  for (const SharedString& d : dests) retire_and_drain(s, key, d, wm);
}

// Undoes what placement charged to the worker the task ran on, if it is still registered.
void charge_back(SchedulerState& s, const TaskState& t, const SharedString& w, bool had_waiting_on) {
  SchedWorkerState* ws = s.worker(w.view());
  if (!ws) return;
  ws->processing.erase(t.key);
  if (had_waiting_on) ws->processing_unrunnable = dec_u(ws->processing_unrunnable);
  // Floating-point sums need not cancel exactly, so the result is held at 0 rather than left
  // slightly negative.
  ws->occupancy = std::max(ws->occupancy - t.occupancy, 0.0);
  s.total_occupancy = std::max(s.total_occupancy - t.occupancy, 0.0);
  s.n_processing = dec_u(s.n_processing);
  ws->processing_bytes = std::max<int64_t>(sat_sub(ws->processing_bytes, t.processing_bytes), 0);
  s.update_idle(*ws);
}

// Drops every replica of a task leaving Memory: the holders' records, a DataFreed event
// and a FreeKeys per former holder, registered or not.
void free_replicas(SchedulerState& s, TaskState& t, WorkerMessages& wm) {
  const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(t.nbytes, 0));
  // The set is taken out first so the task has no holders while the messages are built. A
  // moved-from set has no guaranteed contents, hence the explicit reset.
  KeySet holders = std::move(t.who_has);
  t.who_has = KeySet();
  for (const SharedString& w : holders) {
    if (SchedWorkerState* ws = s.worker(w.view())) {
      ws->has_what.erase(t.key);
      ws->nbytes_in_memory = ws->nbytes_in_memory > n ? ws->nbytes_in_memory - n : 0;
    }
  }
  for (const SharedString& w : holders) {
    s.events.push(event::DataFreed{t.key, w});
    push_worker(wm, w, WorkerMessage(to_worker::FreeKeys{{t.key}}));
  }
}

// Dependents first, then waiters that are not dependents.
std::vector<TaskKey> dependents_then_waiters(const TaskState& t) {
  // Returns copies, so callers may change the task's sets while walking the result. A key in both
  // sets appears once.
  std::vector<TaskKey> out(t.dependents.begin(), t.dependents.end());
  for (const TaskKey& w : t.waiters) {
    if (!t.dependents.contains(w)) out.push_back(w);
  }
  return out;
}

// ---- into Released / Waiting --------------------------------------------------------------

void released_to_waiting(SchedulerState& s, std::string_view key, Recommendations& recs) {
  TaskState& t = s.task_must(key);
  s.set_task_state(key, S::Waiting);
  KeySet waiting_on;
  const TaskState* erred = nullptr;
  // The task registers as a waiter on each dependency found, even one already in memory, which
  // keeps that input wanted until this task is done. With A in Memory and B Released, waiting_on
  // becomes {B} and B is recommended to Waiting.
  for (const TaskKey& dk : t.dependencies) {
    TaskState* d = s.task(dk);
    if (!d) {
      if (vlog::would_log(vlog::Level::Warn, "scheduling")) {
        vlog::emit_event(vlog::Level::Warn, "scheduling",
                         fmt::format("Dependency {} not found in task map for task {}", dk.view(), t.key.view()), {});
      }
      // An absent dependency still blocks the task, so it is not placed without that input.
      waiting_on.insert(dk);
      continue;
    }
    d->waiters.insert(t.key);
    if (d->state != S::Memory) waiting_on.insert(dk);
    // The first erred dependency in list order supplies the error. The loop carries on so the
    // waiter links are complete when the task is later detached.
    if (d->state == S::Erred && !erred) erred = d;
  }
  t.waiting_on = std::move(waiting_on);
  if (erred) {
    if (!t.exception) {
      t.exception = erred->exception;
      t.traceback = erred->traceback;
    }
    s.events.push(event::DepsErred{t.key, erred->key});
    // Returning here leaves Released inputs alone, so nothing is computed for a task that is about
    // to fail.
    recs.insert_or_assign(t.key, S::Erred);
    return;
  }
  for (const TaskKey& dk : t.dependencies) {
    if (const TaskState* d = s.task(dk); d && d->state == S::Released) recs.insert_or_assign(dk, S::Waiting);
  }
  // This covers a task with no dependencies as well as one whose inputs are all in memory.
  // Otherwise notify_dependents_and_clients recommends Processing when the last input arrives.
  if (t.waiting_on.empty()) recs.insert_or_assign(t.key, S::Processing);
}

void waiting_to_released(SchedulerState& s, std::string_view key, Recommendations& recs) {
  detach_from_dependencies(s, key, recs);
  s.set_task_state(key, S::Released);
  TaskState& t = s.task_must(key);
  // A task that is still wanted starts over. Its inputs were not recommended for release in the
  // detach above, because that requires no clients and no waiters on this task.
  if (is_wanted(t)) recs.insert_or_assign(t.key, S::Waiting);
}

void queued_to_released(SchedulerState& s, std::string_view key, Recommendations& recs) {
  s.discard_queued(key);
  waiting_to_released(s, key, recs);
}

void processing_to_released(SchedulerState& s, std::string_view key, Recommendations& recs, WorkerMessages& wm) {
  TaskState& t = s.task_must(key);
  // Dependents can be placed before this input exists. Those still waiting for it are pulled back,
  // since the result they were placed for is not coming.
  for (const TaskKey& dk : t.dependents) {
    if (const TaskState* d = s.task(dk); d && d->state == S::Processing && d->waiting_on.contains(t.key)) {
      recs.insert_or_assign(dk, S::Released);
    }
  }
  t.pending_data_requests = {};
  std::optional<SharedString> w = std::move(t.processing_on);
  // Moving from an optional leaves it engaged, so the reset is what actually clears processing_on.
  t.processing_on.reset();
  // Read now because detach_from_dependencies empties waiting_on, and charge_back needs it to
  // correct processing_unrunnable.
  const bool had_waiting_on = !t.waiting_on.empty();
  if (w) {
    const SharedKeyList deps = t.dependencies;
    for (const TaskKey& dk : deps) {
      TaskState* d = s.task(dk);
      bool still_needed = false;
      // Copies of inputs to this worker are cancelled unless another task processing there needs
      // the same input. If the worker already holds the input, the search is skipped and the
      // leftover record is retired.
      if (d && !d->who_has.contains(*w)) {
        if (const SchedWorkerState* ws = s.worker(w->view())) {
          for (const TaskKey& other : ws->processing) {
            if (other == t.key) continue;
            const TaskState* o = s.task(other);
            if (o && o->state == S::Processing && o->processing_on == *w &&
                std::find(o->dependencies.begin(), o->dependencies.end(), dk) != o->dependencies.end()) {
              still_needed = true;
              break;
            }
          }
        }
      }
      if (!still_needed) retire_and_drain(s, dk, *w, wm);
      // Looked up again, since retiring and draining may have changed the scheduler's tables in
      // between.
      if ((d = s.task(dk))) d->pending_sends.remove(*w);
    }
    detach_from_dependencies(s, key, recs);
    s.set_task_state(key, S::Released);
    charge_back(s, t, *w, had_waiting_on);
    if (s.worker(w->view())) push_worker(wm, *w, WorkerMessage(to_worker::CancelCompute{t.key}));
  } else {
    detach_from_dependencies(s, key, recs);
    s.set_task_state(key, S::Released);
  }
  TaskState& again = s.task_must(key);
  if (is_wanted(again)) recs.insert_or_assign(again.key, S::Waiting);
}

void memory_to_released(SchedulerState& s, std::string_view key, Recommendations& recs, WorkerMessages& wm) {
  TaskState& t = s.task_must(key);
  // The state must change before transfers are retired. Retiring can drain queues, and
  // drain_outbound sends a key only while it is in Memory, so this key cannot be sent out again on
  // the way.
  s.set_task_state(key, S::Released);
  free_replicas(s, t, wm);
  retire_all_pending(s, t, wm);
  for (const TaskKey& tk : dependents_then_waiters(t)) {
    TaskState* d = s.task(tk);
    if (!d) continue;
    if (d->state == S::Waiting) {
      // The input had been struck off when it reached memory and has to be waited for again.
      // Recommending Waiting to a task already there changes nothing by itself, but it replaces an
      // earlier Processing entry in recs.
      d->waiting_on.insert(t.key);
      recs.insert_or_assign(tk, S::Waiting);
    } else if (d->state == S::Queued) {
      // Queued to Waiting passes through Released, which takes the task off the queue and rebuilds
      // waiting_on.
      recs.insert_or_assign(tk, S::Waiting);
    } else if (d->state == S::Processing) {
      recs.insert_or_assign(tk, S::Released);
    }
  }
  if (is_wanted(t)) {
    recs.insert_or_assign(t.key, S::Waiting);
  } else if (t.dependents.empty()) {
    forget_task(s, key, recs, wm);
  }
}

void erred_to_released(SchedulerState& s, std::string_view key, Recommendations& recs, WorkerMessages& wm) {
  // Detaching comes before the state change on purpose: while the task is still Erred, its unused
  // inputs may be released even if a client wants this task.
  detach_from_dependencies(s, key, recs);
  s.set_task_state(key, S::Released);
  TaskState& t = s.task_must(key);
  // A leftover exception would survive a retry, because released_to_waiting and propagate_error
  // fill it in only when it is empty.
  t.exception.reset();
  t.traceback.reset();
  if (forgettable(t)) forget_task(s, key, recs, wm);
}

// ---- into Memory ---------------------------------------------------------------------------

void waiting_to_memory(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm,
                       WorkerMessages& wm) {
  s.set_task_state(key, S::Memory);
  // who_has is not filled here; if it is empty, clients are still told but no copies are ordered.
  notify_dependents_and_clients(s, key, recs, cm, wm);
}

void processing_to_memory(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm,
                          WorkerMessages& wm) {
  TaskState* tp = s.task(key);
  if (!tp) return;
  TaskState& t = *tp;
  const SharedKeyList deps = t.dependencies;
  // The sends are set aside until the holder, state and counters are up to date, because issuing
  // one works on the shared scheduler state.
  std::vector<std::pair<SharedString, SendTarget>> sends(t.pending_sends.begin(), t.pending_sends.end());
  t.pending_sends = {};
  std::optional<SharedString> w = std::move(t.processing_on);
  t.processing_on.reset();
  if (w) t.who_has.insert(*w);
  s.set_task_state(key, S::Memory);
  if (w) {
    if (SchedWorkerState* ws = s.worker(w->view())) {
      const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(t.nbytes, 0));
      ws->processing.erase(t.key);
      // waiting_on may still be non-empty here, so this has to run before it is cleared further
      // down.
      if (!t.waiting_on.empty()) ws->processing_unrunnable = dec_u(ws->processing_unrunnable);
      ws->has_what.insert(t.key);
      ws->occupancy = std::max(ws->occupancy - t.occupancy, 0.0);
      s.total_occupancy = std::max(s.total_occupancy - t.occupancy, 0.0);
      s.n_processing = dec_u(s.n_processing);
      ws->processing_bytes = std::max<int64_t>(sat_sub(ws->processing_bytes, t.processing_bytes), 0);
      ws->nbytes_in_memory = sat_add_u(ws->nbytes_in_memory, n);
      if (t.run_spec) {
        ws->bytes_produced = sat_add_u(ws->bytes_produced, n);
      } else {
        ws->bytes_produced_no_run_spec = sat_add_u(ws->bytes_produced_no_run_spec, n);
      }
      s.update_idle(*ws);
    }
    // These go out before the dependents are notified. The records they leave make
    // notify_dependents_and_clients skip a second copy of the key to the same worker.
    for (const auto& [dest, target] : sends) {
      issue_or_defer_send(s, *w, t.key, t.nbytes, dest, std::nullopt, target.first, target.second, wm);
    }
  }
  // A task placed before an input was in memory can finish on a worker that got the input
  // another way (a copy made before the scheduler's holder was lost): it waits for nothing now.
  t.waiting_on = {};
  notify_dependents_and_clients(s, key, recs, cm, wm);
  for (const TaskKey& dk : deps) {
    TaskState* d = s.task(dk);
    if (!d) continue;
    d->waiters.erase(TaskKey(key));
    // This task no longer needs its inputs, so those with no other waiter or client can go.
    if (!is_wanted(*d) && releasable_state(d->state)) recs.insert_or_assign(dk, S::Released);
  }
  TaskState& again = s.task_must(key);
  // A result nobody asked for is let go at once instead of staying in worker memory.
  if (!is_wanted(again)) recs.insert_or_assign(again.key, S::Released);
}

// ---- into Erred ----------------------------------------------------------------------------

void released_to_erred(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm) {
  s.set_task_state(key, S::Erred);
  propagate_error(s, key, recs, cm);
}

void waiting_to_erred(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm) {
  // Here the state is set before detaching, the reverse of waiting_to_released. Being Erred lets
  // the inputs be released although this task may still have waiters or clients.
  s.set_task_state(key, S::Erred);
  detach_from_dependencies(s, key, recs);
  propagate_error(s, key, recs, cm);
}

void queued_to_erred(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm) {
  s.discard_queued(key);
  waiting_to_erred(s, key, recs, cm);
}

void processing_to_erred(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm,
                         WorkerMessages& wm) {
  TaskState& t = s.task_must(key);
  std::optional<SharedString> w = std::move(t.processing_on);
  t.processing_on.reset();
  // Taken before the detach, which clears waiting_on and would leave processing_unrunnable one too
  // high.
  const bool had_waiting_on = !t.waiting_on.empty();
  s.set_task_state(key, S::Erred);
  detach_from_dependencies(s, key, recs);
  if (w) {
    const bool known = s.worker(w->view()) != nullptr;
    charge_back(s, t, *w, had_waiting_on);
    if (known) push_worker(wm, *w, WorkerMessage(to_worker::CancelCompute{t.key}));
  }
  propagate_error(s, key, recs, cm);
}

void memory_to_erred(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm,
                     WorkerMessages& wm) {
  TaskState& t = s.task_must(key);
  s.set_task_state(key, S::Erred);
  // Pending transfer records are not retired in this step. issue_or_defer_send retires one if the
  // same key is later ordered to the same destination.
  free_replicas(s, t, wm);
  propagate_error(s, key, recs, cm);
}

// ---- dispatch ------------------------------------------------------------------------------

template <class F>
void timed(TransitionTimer& timer, F&& f) {
  // With detailed metrics off, the step runs without any clock reads.
  if (!detailed_metrics_enabled()) {
    f();
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  // Relaxed order is enough for plain totals, but the two updates are separate, so a reader may
  // see the time of a step before its count.
  timer.total_ns.fetch_add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)), std::memory_order_relaxed);
  timer.count.fetch_add(1, std::memory_order_relaxed);
}

// The message can name Released outright because transition_into calls this only from its Released
// case.
void no_path(std::string_view key, S target) {
  vlog::emit_event(vlog::Level::Error, "velmor_core::scheduler::transitions",
                   fmt::format("no transition path Released \u2192 {} for {}", to_text(target), key), {});
}

}  // namespace

// An absent key or one already in the target state is a no-op, so stale or repeated
// recommendations do no harm.
void transition_into(SchedulerState& s, std::string_view key, S target, Recommendations& recs, ClientMessages& cm,
                     WorkerMessages& wm) {
  TaskState* t = s.task(key);
  if (!t || t->state == target) return;
  const S from = t->state;
  if (vlog::would_log(vlog::Level::Debug, "scheduling")) {
    vlog::emit_event(vlog::Level::Debug, "scheduling",
                     fmt::format("{}: {} \u2192 {}", key, to_text(from), to_text(target)), {});
  }
  // The key's own storage may go with the task; keep a handle.
  const TaskKey k = t->key;
  const std::string_view kv = k.view();
  // For example, Memory to Waiting becomes Memory to Released, then Released to Waiting. If the
  // first half forgets the task, the second finds no key and does nothing. The Released case never
  // reroutes, so this goes only one level deep.
  auto via_released = [&] {
    transition_into(s, kv, S::Released, recs, cm, wm);
    transition_into(s, kv, target, recs, cm, wm);
  };
  auto& m = transition_metrics();
  switch (from) {
    case S::Released:
      if (target == S::Waiting) {
        timed(m.released_waiting, [&] { released_to_waiting(s, kv, recs); });
      } else if (target == S::Processing) {
        // There is no direct placement from Released. The task is set to Waiting, and Processing
        // is recommended from there if no input is missing or erred.
        released_to_waiting(s, kv, recs);
      } else if (target == S::Erred) {
        released_to_erred(s, kv, recs, cm);
      } else {
        no_path(kv, target);
      }
      break;
    case S::Waiting:
      if (target == S::Released) {
        waiting_to_released(s, kv, recs);
      } else if (target == S::Processing) {
        timed(m.waiting_processing, [&] { waiting_to_processing(s, kv, recs, wm); });
        s.placed_since_publish = true;
      } else if (target == S::Memory) {
        waiting_to_memory(s, kv, recs, cm, wm);
      } else if (target == S::Erred) {
        waiting_to_erred(s, kv, recs, cm);
      } else {
        via_released();
      }
      break;
    case S::Queued:
      if (target == S::Released) {
        queued_to_released(s, kv, recs);
      } else if (target == S::Processing) {
        // The task must leave the queue first, because waiting_to_processing is shared with tasks
        // that were never queued.
        s.discard_queued(kv);
        waiting_to_processing(s, kv, recs, wm);
        s.placed_since_publish = true;
      } else if (target == S::Erred) {
        queued_to_erred(s, kv, recs, cm);
      } else {
        via_released();
      }
      break;
    case S::NoWorker:
      if (target == S::Released) {
        s.set_task_state(kv, S::Released);
      } else {
        via_released();
      }
      break;
    case S::Processing:
      if (target == S::Released) {
        processing_to_released(s, kv, recs, wm);
      } else if (target == S::Memory) {
        timed(m.processing_memory, [&] { processing_to_memory(s, kv, recs, cm, wm); });
        s.placed_since_publish = true;
      } else if (target == S::Erred) {
        processing_to_erred(s, kv, recs, cm, wm);
      } else {
        via_released();
      }
      break;
    case S::Memory:
      if (target == S::Released) {
        memory_to_released(s, kv, recs, wm);
      } else if (target == S::Erred) {
        memory_to_erred(s, kv, recs, cm, wm);
      } else {
        via_released();
      }
      break;
    case S::Erred:
      if (target == S::Released) {
        erred_to_released(s, kv, recs, wm);
      } else {
        via_released();
      }
      break;
    case S::Forgotten:
      break;
  }
  if (target == S::Released) {
    // Most steps into Released do not forget the task themselves. The lookup is repeated because
    // the step above may already have erased it.
    if (TaskState* again = s.task(kv); again && again->state == S::Released && forgettable(*again)) {
      forget_task(s, kv, recs, wm);
    }
  }
}

// ---- shared steps --------------------------------------------------------------------------

namespace {

// Steps of forgetting one task; returns its dependencies (empty when it was absent).
SharedKeyList forget_one(SchedulerState& s, std::string_view key) {
  // These side tables are cleared even when the task itself is absent.
  s.release_targets.erase(key);
  if (!s.graph_homes.empty()) s.graph_homes.erase(key);  // empty but for small in-process graphs
  auto it = s.tasks.find(key);
  if (it == s.tasks.end()) return {};
  TaskState& t = *it->second;
  const auto forgotten = static_cast<size_t>(S::Forgotten);
  // Shifts one task from its current state's count to Forgotten, and from finished to
  // finished_forgotten if it had finished. Decrements stop at 0, since the counts would otherwise
  // wrap.
  auto move_to_forgotten = [&](auto& rec) {
    auto& slot = rec.state_counts[static_cast<size_t>(t.state)];
    slot = slot > 0 ? slot - 1 : 0;
    rec.state_counts[forgotten] += 1;
    if (t.finished) {
      if (rec.finished > 0) --rec.finished;
      ++rec.finished_forgotten;
    }
  };
  if (t.prefix_id < s.prefixes.size()) move_to_forgotten(s.prefixes[t.prefix_id]);
  if (t.group_id && *t.group_id < s.groups.size()) move_to_forgotten(s.groups[*t.group_id]);
  const SharedKeyList deps = t.dependencies;
  for (const TaskKey& dk : deps) {
    TaskState* d = s.task(dk);
    if (!d) continue;
    // The links between prefixes count task pairs. A repeated dependency erases the dependent only
    // once, so the link is lowered only once; a count of 3 becomes 2, and a count of 1 removes the
    // link.
    const bool was_dependent = d->dependents.erase(t.key) > 0;
    if (was_dependent && d->prefix_id != t.prefix_id && d->prefix_id < s.prefixes.size() &&
        t.prefix_id < s.prefixes.size()) {
      auto& links = s.prefixes[d->prefix_id].dependents;
      if (auto li = links.find(s.prefixes[t.prefix_id].name); li != links.end()) {
        if (li->second <= 1) {
          links.erase(li);
        } else {
          li->second -= 1;
        }
      }
    }
    if (t.group_id && d->group_id && *t.group_id != *d->group_id) {
      if (*d->group_id >= s.groups.size()) {
        fatal_invariant(fmt::format("group id {} of task {} is out of range", *d->group_id, dk.view()));
      }
      if (*t.group_id < s.groups.size()) {
        remove_inferred_upstream_group_name(s.groups[*t.group_id].group, s.groups[*d->group_id].group.name.view());
      }
    }
  }
  // The list is held separately from the task, so the caller can still walk it after the task is
  // erased.
  return deps;
}

void finish_forget(SchedulerState& s, std::string_view key, WorkerMessages& wm) {
  auto it = s.tasks.find(key);
  if (it == s.tasks.end()) return;
  // Transfers go while the task is still in the map, since its pending_transfer_dests is the list
  // of what to retire.
  retire_all_pending(s, *it->second, wm);
  s.homes.erase(key);
  if (s.task_coords) s.task_coords->erase(key);
  s.tasks.erase(key);
  uint64_t n = s.n_tasks->load(std::memory_order_relaxed);
  // A plain subtraction could wrap if the count were already 0. A failed exchange reloads n, so
  // the check against 0 is made again each time.
  while (n > 0 && !s.n_tasks->compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

void forget_task(SchedulerState& s, std::string_view key, Recommendations& recs, WorkerMessages& wm) {
  // An explicit stack in place of recursion: a long chain of released tasks is forgotten
  // in one call without growing the thread's stack.
  struct Frame {
    SharedKeyList deps;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto forget_here = [&](std::string_view k) {
    SharedKeyList deps = forget_one(s, k);
    finish_forget(s, k, wm);
    if (!deps.empty()) stack.push_back(Frame{std::move(deps), 0});
  };
  forget_here(key);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.deps.size()) {
      stack.pop_back();
      continue;
    }
    // The key is copied and the position advanced before forget_here can push a frame, because
    // growing the vector invalidates f.
    const TaskKey dk = f.deps[f.next++];
    TaskState* d = s.task(dk);
    // A dependency stays while a client wants it or another task depends on it. In a chain where c
    // needs b and b needs a, all Released and unwanted, forgetting c leaves b without dependents,
    // and then a.
    if (!d || !d->who_wants.is_empty() || !d->dependents.empty()) continue;
    if (d->state == S::Memory || d->state == S::Erred) {
      // Tasks in Memory or Erred hold replicas or an error to clean up, so they are recommended
      // for a proper release instead of being erased here.
      recs.insert_or_assign(dk, S::Released);
    } else if (d->state == S::Released) {
      forget_here(dk.view());
    }
  }
  // With no task left, no cohort node is referred to: the numbering starts again, so the
  // cohort arrays of a long-lived scheduler do not grow with every graph it has run.
  if (s.tasks.empty() && s.parked.empty() && s.cohorts.node_count() > 0) {
    s.cohorts.clear();
    s.preclaimed_nodes.clear();
  }
}

void detach_from_dependencies(SchedulerState& s, std::string_view key, Recommendations& recs) {
  TaskState* t = s.task(key);
  if (!t) return;
  // Inputs may be released if this task has failed or if nobody needs it. The answer depends on
  // the state at the time of the call, so callers must choose whether to set the state before or
  // after. The dependents links stay in place, so the task can still be started again.
  const bool may_release = t->state == S::Erred || (t->who_wants.is_empty() && t->waiters.empty());
  t->waiting_on.clear();
  for (const TaskKey& dk : t->dependencies) {
    TaskState* d = s.task(dk);
    if (!d) continue;
    d->waiters.erase(t->key);
    if (may_release && d->who_wants.is_empty() && d->waiters.empty() && d->desires_result.is_empty() &&
        releasable_state(d->state)) {
      recs.insert_or_assign(dk, S::Released);
    }
  }
}

void propagate_error(SchedulerState& s, std::string_view key, Recommendations& recs, ClientMessages& cm) {
  TaskState& t = s.task_must(key);
  const auto exception = t.exception;
  const auto traceback = t.traceback;
  // A client may be in both sets; it is added once and so gets a single TaskErred.
  std::vector<SharedString> clients(t.who_wants.begin(), t.who_wants.end());
  for (const SharedString& c : t.desires_result) {
    if (!t.who_wants.contains(c)) clients.push_back(c);
  }
  // One-time requests are answered by this error and dropped, while who_wants is kept.
  t.desires_result = {};
  t.pending_data_requests = {};
  for (const SharedString& c : clients) {
    // Without a stored exception the client still gets the message, with empty text.
    Bytes text;
    if (exception) text.assign(exception->span().begin(), exception->span().end());
    cm[c].push_back(ClientMessage(to_client::TaskErred{t.key, std::move(text)}));
  }
  const std::vector<TaskKey> waiters(t.waiters.begin(), t.waiters.end());
  const TaskKey self = t.key;
  for (const TaskKey& wk : waiters) {
    if (TaskState* w = s.task(wk)) {
      // A waiter that already has an error keeps it, so the first cause is the one reported
      // further down the graph.
      if (!w->exception) w->exception = exception;
      if (!w->traceback) w->traceback = traceback;
    }
    s.events.push(event::DepsErred{wk, self});
    // Only direct waiters are handled. Each passes the error on to its own waiters when its move
    // to Erred is carried out.
    recs.insert_or_assign(wk, S::Erred);
  }
}

void notify_dependents_and_clients(SchedulerState& s, std::string_view key, Recommendations& recs,
                                   ClientMessages& cm, WorkerMessages& wm) {
  TaskState& t = s.task_must(key);
  const std::vector<TaskKey> targets = dependents_then_waiters(t);
  std::optional<SharedString> source;
  if (!t.who_has.empty()) source = *t.who_has.begin();
  for (const SharedString& c : t.who_wants) cm[c].push_back(ClientMessage(to_client::KeyInMemory{t.key}));
  std::vector<std::pair<TaskKey, SharedString>> ready;
  for (const TaskKey& tk : targets) {
    TaskState* d = s.task(tk);
    if (!d) continue;
    d->waiting_on.erase(t.key);
    if (!d->waiting_on.empty()) continue;
    // A dependent already placed on a worker needs the data brought to it, while one still Waiting
    // just becomes ready for placement. Dependents lacking another input were skipped above.
    if (d->state == S::Processing && d->processing_on) {
      ready.emplace_back(tk, *d->processing_on);
    } else if (d->state == S::Waiting) {
      recs.insert_or_assign(tk, S::Processing);
    }
  }
  const TaskKey self = t.key;
  for (const auto& [tk, p] : ready) {
    // Looked up on each pass, since ordering a copy or speculating in the previous pass may have
    // changed the task.
    TaskState& cur = s.task_must(self);
    // If two ready dependents sit on the same worker, the first orders the copy and the second
    // finds its record and orders none. processing_unrunnable is still lowered for both.
    if (source && !cur.who_has.contains(p) && !s.pending_transfers.contains(KeyPair{self, p})) {
      issue_or_defer_send(s, *source, self, cur.nbytes, p, tk, SharedString(key_split(tk.view())),
                          s.group_name_of(tk.view()), wm);
    }
    if (SchedWorkerState* ws = s.worker(p.view())) {
      ws->processing_unrunnable = dec_u(ws->processing_unrunnable);
      s.update_idle(*ws);
    }
    maybe_speculate_dependent(s, tk, p, wm);
  }
}

}  // namespace velmor_core::scheduler
