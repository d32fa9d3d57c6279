// Applying recommendations, admitting ready tasks to executor slots, and the event
// dispatch of `handle_event`.
#include <fmt/format.h>

#include "core/worker/pause.hpp"
#include "core/worker/state.hpp"

namespace velmor_core::worker {

namespace {

using S = WorkerTaskState;

// The copy stays valid whatever is later done to the set or to the task record that holds it.
std::vector<TaskKey> snapshot(const TaskKeySet& set) { return std::vector<TaskKey>(set.begin(), set.end()); }

std::string debug_list(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(key_text(keys[i]));
  }
  out += "]";
  return out;
}

// For failures found by the state machine itself: the exception bytes are the plain text, byte for
// byte. Failures that come from an executor are forwarded by on_task_failed with the bytes of
// their event.
SchedulerMessage task_erred(const WorkerStateData& s, const TaskKey& key, std::string_view exception,
                            std::string traceback) {
  return TaskErred{key, s.address, std::vector<uint8_t>(exception.begin(), exception.end()), std::move(traceback)};
}

// Ready -> Executing: hands the task to an executor with its input values, or sends it
// back to wait for inputs that went to disk, or fails it when an input is held nowhere.
Instructions dispatch(WorkerStateData& s, WorkerTaskData& t) {
  // Each input lands in exactly one group. Memory is looked at first, so a value held both in
  // memory and on disk is handed over directly and causes no wait.
  DependencyValues values;
  std::vector<TaskKey> on_disk, missing;
  for (const auto& d : t.dependencies) {
    auto v = s.data.find(d);
    if (v != s.data.end()) {
      values.emplace(d, clone_value(v->second));
    } else if (s.spilled.count(d)) {
      on_disk.push_back(d);
    } else {
      missing.push_back(d);
    }
  }
  ReadyTask member{t.key, ready_priority(t)};
  Instructions out;
  // Missing inputs outweigh those on disk: with one input in memory, one on disk and one held
  // nowhere, the task fails at once instead of waiting for a read that could not complete its
  // inputs.
  if (!missing.empty()) {
    t.state = S::Error;
    t.missing_deps = TaskKeySet(missing.begin(), missing.end());
    t.deps_on_disk = TaskKeySet(on_disk.begin(), on_disk.end());
    s.ready.remove(member);
    std::string text = fmt::format("Worker invariant violation: task {} was Ready but missing dependencies {}",
                                   key_text(t.key), debug_list(missing));
    out.emplace_back(instr::SendToScheduler{task_erred(s, t.key, text, text)});
    return out;
  }
  if (!on_disk.empty()) {
    t.state = S::WaitingOnDisk;
    t.deps_on_disk = TaskKeySet(on_disk.begin(), on_disk.end());
    t.missing_deps.clear();
    s.ready.remove(member);
    s.waiting_on_disk.add(member);
    return out;
  }
  // The same number goes into the task record and the Execute instruction, so a later run of the
  // same key carries a different one.
  uint64_t id = s.next_dispatch_id++;
  t.state = S::Executing;
  t.dispatch_id = id;
  // When maybe_start_executing led here, its pop has already taken the entry out. The removal
  // matters when Executing is recommended for a task that is still queued.
  s.ready.remove(member);
  s.executing.insert(t.key);
  // The run spec is copied, not moved: the record keeps its own until complete() drops it.
  out.emplace_back(instr::Execute{t.key, std::move(values), t.run_spec ? *t.run_spec : empty_run_spec(),
                                  t.trace_ctx, id});
  return out;
}

// Executing -> Memory.
Instructions complete(WorkerStateData& s, WorkerTaskData& t) {
  TaskKey key = t.key;
  s.remove_dependent(key, t.dependencies);
  t.state = S::Memory;
  // The callable is not needed once its result is held; it may be a large pickle.
  t.run_spec.reset();
  // Must come before the start() below, which works out the free slots from the size of this set;
  // otherwise the finished task would still take one.
  s.executing.erase(key);
  Instructions out;
  // Clients that asked through on_get_data while the key was held nowhere. The list is moved out
  // and its entry erased, so each request is answered once, with one instruction per request.
  auto ps = s.pending_sends.find(key);
  if (ps != s.pending_sends.end()) {
    std::vector<SharedText> clients = std::move(ps->second);
    s.pending_sends.erase(ps);
    for (auto& c : clients) out.emplace_back(instr::SendDataForClients{{key}, std::move(c)});
  }
  Recommendations recs;
  handlers::data::wake_waiting_tasks(s, key, recs);
  append(out, s.process_recs(std::move(recs)));
  // Needed even after process_recs: when the result makes no waiting task ready, nothing there
  // calls start(), and the slot just given up would stay empty.
  append(out, s.start());
  return out;
}

// Moves one task to a new state and keeps the heap or set that belongs to each state in step with
// it. An unknown key or an unchanged state does nothing. Each listed move into Ready calls start()
// at once, which may come back here to move tasks on to Executing, so the task can already be
// running when this returns.
Instructions transition(WorkerStateData& s, const TaskKey& key, S to) {
  auto it = s.tasks.find(key);
  if (it == s.tasks.end()) return {};
  WorkerTaskData& t = it->second;
  S from = t.state;
  if (from == to) return {};
  // The heaps take an entry made of key and priority, so it is built from the priority the task
  // has now. Changing the priority of a queued task without requeuing it would break this match.
  ReadyTask member{t.key, ready_priority(t)};
  switch (from) {
    case S::Released:
      if (to == S::Waiting) {
        t.state = to;
        s.waiting.insert(key);
        return {};
      }
      if (to == S::WaitingOnDisk) {
        t.state = to;
        s.waiting_on_disk.add(member);
        return {};
      }
      if (to == S::Ready) {
        t.state = to;
        s.ready.add(member);
        return s.start();
      }
      break;
    case S::Waiting:
      if (to == S::WaitingOnDisk) {
        t.state = to;
        s.waiting.erase(key);
        s.waiting_on_disk.add(member);
        return {};
      }
      if (to == S::Ready) {
        t.state = to;
        s.waiting.erase(key);
        s.ready.add(member);
        return s.start();
      }
      break;
    case S::WaitingOnDisk:
      if (to == S::Ready) {
        t.state = to;
        s.waiting_on_disk.remove(member);
        s.ready.add(member);
        return s.start();
      }
      break;
    case S::Ready:
      if (to == S::WaitingOnDisk) {
        t.state = to;
        s.ready.remove(member);
        s.waiting_on_disk.add(member);
        return {};
      }
      if (to == S::Executing) return dispatch(s, t);
      break;
    case S::Executing:
      if (to == S::Memory) return complete(s, t);
      if (to == S::Error) {
        // The failed task stops counting as a user of its inputs, but its record stays in `tasks`
        // in state Error. Giving up the slot before start() lets the next ready task take it.
        s.remove_dependent(key, t.dependencies);
        t.state = S::Error;
        s.executing.erase(key);
        return s.start();
      }
      break;
    case S::Memory:
      if (to == S::Released) {
        TaskKey k = key;
        auto path = s.remove_data(k);
        // Ends the life of `t`, so nothing below may touch it. The spill path was taken out
        // beforehand and is owned by `path`.
        s.tasks.erase(it);
        Instructions out;
        if (path) out.emplace_back(instr::DeleteSpillFile{std::move(*path)});
        append(out, s.start());
        return out;
      }
      break;
    default:
      break;
  }
  // Reached by each pair of states without a branch above. The check only saves formatting the
  // text when the level is off; the state is set either way.
  if (log_enabled(LogLevel::Warn, "lifecycle")) {
    log_emit(LogLevel::Warn, "lifecycle",
             fmt::format("unhandled worker transition {} -> {} for {} \u2014 setting state without queue update",
                         state_name(from), state_name(to), key_text(key)));
  }
  t.state = to;
  return {};
}

}  // namespace

// Each step sees what the earlier ones left behind. With one free slot and two keys recommended
// Ready, the first is already executing when the second enters the heap.
Instructions WorkerStateData::process_recs(Recommendations recs) {
  Instructions out;
  for (const auto& [key, to] : recs.items()) append(out, transition(*this, key, to));
  return out;
}

// Dropping the recommendations loses nothing: maybe_start_executing returns them empty, having
// applied its transitions itself.
Instructions WorkerStateData::start() { return handlers::transitions::maybe_start_executing(*this).second; }

Instructions WorkerStateData::maybe_start_executing(Now now) {
  // Must be set first: the idle bookkeeping in the admission pass reads both the wall and the span
  // clock from it.
  now_ = now;
  return start();
}

namespace handlers::transitions {

std::pair<Recommendations, Instructions> maybe_start_executing(WorkerStateData& s) {
  size_t slots;
  if (s.paused) {
    // A paused worker still runs one task at a time while no other work is in progress, so that
    // work that frees memory goes on. While its disk refuses writes nothing else frees memory:
    // then a task starts only below the limit, and the rest waits for the disk or runs elsewhere.
    if (!s.spilling.empty() || !s.executing.empty() || !s.unspilling.empty() || s.ready.is_empty() ||
        (s.spill_failures != 0 && at_memory_limit(s))) {
      if (!s.ready.is_empty()) ++s.admission_deferrals;
      // Leaves before the idle bookkeeping at the end, so `idle` and `idle_since_ns` keep their
      // values on this path.
      return {};
    }
    slots = 1;
  } else {
    // For example, nthreads 4 and execute_depth 6 give a limit of 6; with 5 tasks executing, one
    // slot is left. The comparison keeps the unsigned difference from wrapping when more tasks are
    // executing than a lowered limit allows.
    const uint64_t limit = s.execute_limit();
    slots = limit > s.executing.size() ? static_cast<size_t>(limit - s.executing.size()) : 0;
  }
  // Dispatch in the order popped, so that the best priorities start first.
  std::vector<TaskKey> picked;
  // Read before the loop, because popping may empty the heap.
  const bool had_ready = !s.ready.is_empty();
  while (picked.size() < slots) {
    auto next = s.ready.pop();
    if (!next) break;
    auto t = s.tasks.find(next->key);
    // A skipped entry is already popped and is not put back, so entries left behind by a task that
    // is gone or has changed state are cleared out here.
    if (t == s.tasks.end() || t->second.state != S::Ready) continue;  // not a ready task: takes no slot
    picked.push_back(std::move(next->key));
  }
  if (had_ready && picked.empty()) ++s.admission_deferrals;
  Instructions out;
  // Runs only after the picking is over, so `slots`, worked out from the old size of `executing`,
  // bounds the whole pass. dispatch() does not call start(), so no second pass begins inside this
  // one.
  for (const auto& k : picked) append(out, transition(s, k, S::Executing));

  uint64_t t = s.now_.wall_ns;
  if (!s.ready.is_empty() || !s.executing.empty()) {
    if (s.idle) {
      s.idle = false;
      // The length comes from the wall clock and the position from the span clock. Idle since wall
      // time 5,000,000 and busy at 8,000,000 gives d = 3,000,000 and a span covering the last 3 ms
      // up to span_ns. A wall clock that went backwards gives 0, and 1 ms or less records no span.
      uint64_t d = t > s.idle_since_ns ? t - s.idle_since_ns : 0;
      if (d > 1'000'000) {
        uint64_t end = s.now_.span_ns;
        record_plain_span("worker.idle", end > d ? end - d : 0, end);
      }
    }
  } else if (!s.idle) {
    // Set only when idleness begins, so further passes with nothing to do do not shorten the
    // measured period.
    s.idle = true;
    s.idle_since_ns = t;
  }
  return {Recommendations{}, std::move(out)};
}

}  // namespace handlers::transitions

// ---- handle_event -------------------------------------------------------------------

namespace {

using handlers::spill::maybe_do_io;

Instructions on_task_complete(WorkerStateData& s, event::TaskComplete ev) {
  auto it = s.tasks.find(ev.key);
  // The run is no longer wanted: on_cancel_compute leaves a Released record for a task it caught
  // executing, and on_clear_state leaves none. The result is then not reported as finished; its
  // value is dropped and its slot given up.
  if (it == s.tasks.end() || it->second.state == S::Released) {
    s.executing.erase(ev.key);
    Instructions out;
    if (s.data.count(ev.key) || s.spilled.count(ev.key)) {
      append(out, handlers::data::remove_data_honoring_io(s, ev.key));
    }
    // Looked up afresh, so that nothing here relies on the iterator from before the removal.
    it = s.tasks.find(ev.key);
    // A run spec on a Released record means the key has been asked for again, so the record is
    // kept and the new request takes over.
    if (it != s.tasks.end() && it->second.run_spec) {
      append(out, handlers::compute::resume_deferred_compute(s, ev.key));
      return out;
    }
    if (it != s.tasks.end()) s.tasks.erase(it);
    append(out, s.start());
    append(out, maybe_do_io(s));
    return out;
  }
  WorkerTaskData& t = it->second;
  t.nbytes = ev.nbytes;
  // Moved into a local so that the loop does not walk a set inside a record while free_key changes
  // the state.
  TaskKeySet release = std::move(t.release_on_complete);
  t.release_on_complete.clear();
  TraceContext trace = t.trace_ctx;
  Instructions frees;
  std::vector<TaskKey> released;
  {
    [[maybe_unused]] auto span = open_key_span("worker.task_complete", ev.key, trace);
    for (const auto& r : release) {
      auto d = s.dependents.find(r);
      // This task is still listed as a dependent, since complete() removes it only later. An input
      // whose dependents are just this key is therefore freed, while one that a second task also
      // uses stays.
      bool freed = d == s.dependents.end() || d->second.empty() ||
                   (d->second.size() == 1 && d->second.count(ev.key));
      if (!freed) continue;
      append(frees, handlers::data::free_key(s, r));
      released.push_back(r);
    }
  }
  // The inputs are freed first because the message lists them, but the message goes out ahead of
  // the instructions that freeing produced.
  Instructions out;
  out.emplace_back(instr::SendToScheduler{TaskFinished{ev.key, s.address, ev.nbytes, trace, ev.thread_id,
                                                       std::move(ev.startstops), std::move(released)}});
  append(out, std::move(frees));
  Recommendations recs;
  recs.set(ev.key, S::Memory);
  append(out, s.process_recs(std::move(recs)));
  // Comes last so that the spill planner sees the state after the inputs were freed and the next
  // tasks were started.
  append(out, maybe_do_io(s));
  return out;
}

Instructions on_task_failed(WorkerStateData& s, event::TaskFailed ev) {
  auto it = s.tasks.find(ev.key);
  // The failure of a cancelled or cleared run is not reported to the scheduler. Either a newer
  // request for the key takes over, or the leftover record is erased and the slot is refilled.
  if (it == s.tasks.end() || it->second.state == S::Released) {
    s.executing.erase(ev.key);
    if (it != s.tasks.end() && it->second.run_spec) return handlers::compute::resume_deferred_compute(s, ev.key);
    if (it != s.tasks.end()) s.tasks.erase(it);
    Instructions out = s.start();
    append(out, maybe_do_io(s));
    return out;
  }
  Instructions out;
  // Placed first, so the scheduler's message precedes the Execute instructions that the freed slot
  // may bring.
  out.emplace_back(
      instr::SendToScheduler{TaskErred{ev.key, s.address, std::move(ev.exception), std::move(ev.traceback)}});
  Recommendations recs;
  recs.set(ev.key, S::Error);
  append(out, s.process_recs(std::move(recs)));
  return out;
}

Instructions on_received_in_memory(WorkerStateData& s, event::ReceivedInMemory ev) {
  // Collected over the whole batch and applied after the loop: a task that needs two values of one
  // message starts only once both are stored.
  Recommendations recs;
  std::vector<TaskKey> keys;
  Instructions deletions;
  keys.reserve(ev.items.size());
  for (auto& item : ev.items) {
    auto superseded = s.store_value(item.key, std::move(item.value), item.nbytes);
    if (superseded) deletions.emplace_back(instr::DeleteSpillFile{std::move(*superseded)});
    handlers::data::wake_waiting_tasks(s, item.key, recs);
    keys.push_back(item.key);
  }
  Instructions out;
  if (!keys.empty()) out.emplace_back(instr::SendToScheduler{DataReceived{std::move(keys), ev.from_worker, s.address}});
  append(out, std::move(deletions));
  append(out, s.process_recs(std::move(recs)));
  return out;
}

// Counts one receive-to-disk write of the key as ended; true when none is left in flight.
bool end_receive(WorkerStateData& s, const TaskKey& key) {
  auto it = s.receiving_to_disk.find(key);
  if (it == s.receiving_to_disk.end()) return true;
  // An entry is never left at 0. With two writes in flight, the first call lowers 2 to 1 and
  // returns false; the second finds 1, erases the entry and returns true.
  if (it->second < 2) {
    s.receiving_to_disk.erase(it);
    return true;
  }
  it->second -= 1;
  return false;
}

Instructions on_received_to_disk(WorkerStateData& s, event::ReceivedToDisk ev) {
  Instructions out;
  Recommendations recs;
  std::vector<TaskKey> reported;
  for (auto& item : ev.items) {
    // Runs for each item before any `continue`, because the write has ended whatever becomes of
    // its file.
    bool none_left = end_receive(s, item.key);
    // A file parked by an earlier receipt is superseded by this one. Its path is turned into a
    // deletion here, before the entry is lost or overwritten below.
    auto landed = s.landed_while_freed.find(item.key);
    if (landed != s.landed_while_freed.end()) {
      out.emplace_back(instr::DeleteSpillFile{std::move(landed->second.path)});
      s.landed_while_freed.erase(landed);
    }
    // The mark must outlast all writes of the key. If the key is freed with two in flight, both
    // files are deleted on arrival, but the mark and any value still held go only with the second.
    if (s.freed_while_receiving.count(item.key)) {
      out.emplace_back(instr::DeleteSpillFile{std::move(item.path)});
      if (none_left) {
        s.freed_while_receiving.erase(item.key);
        if (auto p = s.remove_data(item.key)) out.emplace_back(instr::DeleteSpillFile{std::move(*p)});
      }
      continue;
    }
    // The freed value still has spill or read-back I/O running, so the new file is parked instead
    // of placed. The key is left out of `reported`, so this message does not announce it.
    if (s.freed_while_spilling.count(item.key) || s.freed_while_unspilling.count(item.key)) {
      s.landed_while_freed[item.key] = LandedFile{std::move(item.path), item.nbytes, ev.from_worker};
      continue;
    }
    // A returned path is a file to delete, and in that case no waiting task is woken from here.
    // The key is reported as received either way.
    if (auto p = s.place_received_on_disk(item.key, std::move(item.path), item.nbytes)) {
      out.emplace_back(instr::DeleteSpillFile{std::move(*p)});
    } else {
      handlers::data::wake_waiting_tasks_for_disk(s, item.key, recs);
    }
    reported.push_back(item.key);
  }
  append(out, s.process_recs(std::move(recs)));
  if (!reported.empty()) {
    out.emplace_back(instr::SendToScheduler{DataReceived{std::move(reported), ev.from_worker, s.address}});
  }
  return out;
}

Instructions on_discard_received(WorkerStateData& s, event::DiscardReceivedToDisk ev) {
  Instructions out;
  for (auto& item : ev.items) {
    out.emplace_back(instr::DeleteSpillFile{std::move(item.path)});
    bool none_left = end_receive(s, item.key);
    // The order of the two tests matters: while another write of the key is in flight, the erase
    // is not evaluated and the freed mark survives for that write.
    if (none_left && s.freed_while_receiving.erase(item.key)) {
      if (auto p = s.remove_data(item.key)) out.emplace_back(instr::DeleteSpillFile{std::move(*p)});
    }
  }
  return out;
}

Instructions on_clear_state(WorkerStateData& s) {
  Instructions out;
  // The keys are copied out first because the removals change the very maps being walked.
  std::vector<TaskKey> keys;
  keys.reserve(s.data.size() + s.spilled.size());
  for (const auto& [k, v] : s.data) keys.push_back(k);
  for (const auto& [k, v] : s.spilled) keys.push_back(k);
  for (const auto& k : keys) append(out, handlers::data::remove_data_honoring_io(s, k));
  // Files still being written have no record to remove yet. The mark makes on_received_to_disk
  // delete them when they arrive.
  for (const auto& [k, n] : s.receiving_to_disk) s.freed_while_receiving.insert(k);
  // The sets for spills, read-backs and receipts in flight, and their freed marks, are not cleared
  // here: that I/O still ends in events whose handlers look the keys up.
  s.tasks.clear();
  s.dependents.clear();
  // Must precede the clear of `executing`. It adds to the set, so keys from an earlier clear are
  // kept.
  s.cancelled_executing.insert(s.executing.begin(), s.executing.end());
  s.executing.clear();
  s.waiting.clear();
  s.pending_sends.clear();
  s.transfer_startstops.clear();
  s.unspill_startstops.clear();
  s.spill_prefixes.clear();
  s.ready = ReadyHeap{};
  s.waiting_on_disk = ReadyHeap{};
  s.paused = false;
  s.paused_since.reset();
  s.idle = false;
  s.spill_count = s.spill_bytes = s.spill_compressed_bytes = s.serialize_ns = s.compress_ns = s.write_ns =
      s.fsync_ns = 0;
  s.unspill_count = s.unspill_bytes = s.unspill_compressed_bytes = s.read_ns = s.decompress_ns =
      s.deserialize_ns = 0;
  s.recv_count = s.recv_bytes = s.recv_keys = s.recv_wire_ns = s.recv_queue_ns = s.recv_decompress_ns = s.recv_deserialize_ns =
      0;
  drain_spans();
  // The sizes are read after the removals, so they tell what is still held, not how much was
  // dropped.
  out.emplace_back(instr::SendToScheduler{StateCleared{s.address, s.data.size(), s.spilled.size()}});
  return out;
}

Instructions on_cancel_compute(WorkerStateData& s, const TaskKey& key) {
  bool was_executing = s.executing.count(key) != 0;
  auto it = s.tasks.find(key);
  bool holds_value = it != s.tasks.end() && (it->second.state == S::Memory || it->second.state == S::Disk);
  // Finished before the cancel arrived: the report of it is on its way, and the scheduler
  // either takes it (and counts on this value) or answers it by freeing the key.
  if (holds_value && !was_executing) return {};
  // Built before the record's priority is reset below, since the heap entry was made with that
  // priority.
  ReadyTask member{key, it != s.tasks.end() ? ready_priority(it->second) : Priority{}};
  s.ready.remove(member);
  s.waiting_on_disk.remove(member);
  s.waiting.erase(key);
  s.pending_sends.erase(key);
  Instructions out;
  if (it != s.tasks.end()) {
    // Copied because the record is either erased or emptied below, while the names are still
    // needed.
    std::vector<TaskKey> deps = snapshot(it->second.dependencies);
    s.remove_dependent(key, deps);
    if (!was_executing) {
      s.tasks.erase(key);
    } else {
      for (const auto& d : deps) {
        s.transfer_startstops.erase(d);
        s.unspill_startstops.erase(d);
      }
      // The key stays in `executing`, so the slot remains taken until the run ends. The record
      // stays as Released, which is how the completion and failure handlers recognise a result
      // nobody wants.
      WorkerTaskData& t = it->second;
      t.state = S::Released;
      t.missing_deps.clear();
      t.deps_on_disk.clear();
      t.dependencies.clear();
      t.release_on_complete.clear();
      t.priority.reset();
      // Required, not just tidy: those handlers take a run spec on a Released record for a new
      // request and would run the cancelled task again.
      t.run_spec.reset();
    }
  }
  // No start() here, since a cancel gives up no executor slot.
  append(out, maybe_do_io(s));
  return out;
}

Instructions on_get_data(WorkerStateData& s, event::GetData ev) {
  Instructions out;
  std::vector<TaskKey> in_memory;
  for (auto& key : ev.keys) {
    // The key has been freed and only waits for its I/O to end. It may still appear in the maps
    // below, so this check comes first, and no instruction or pending request is made for it.
    if (s.freed_while_spilling.count(key) || s.freed_while_unspilling.count(key) ||
        s.freed_while_receiving.count(key)) {
      continue;
    }
    // Memory is preferred over disk. Keys in memory share one instruction, while each spilled key
    // gets its own file stream.
    if (s.data.count(key)) {
      in_memory.push_back(std::move(key));
      continue;
    }
    auto sp = s.spilled.find(key);
    if (sp != s.spilled.end()) {
      out.emplace_back(instr::StreamSpillFileToClient{sp->second.path, key, ev.client});
      continue;
    }
    // Not held here now: complete() answers when the result arrives. The key need not belong to a
    // known task, and a client that asks twice is listed twice.
    s.pending_sends[key].push_back(ev.client);
  }
  if (!in_memory.empty()) out.emplace_back(instr::SendDataForClients{std::move(in_memory), ev.client});
  return out;
}

}  // namespace

Instructions WorkerStateData::handle_event(WorkerEvent ev, Now now) {
  // Set before any handler runs, because the handlers take no time of their own and read it from
  // here.
  now_ = now;
  WorkerStateData& s = *this;
  // The case numbers are positions in the WorkerEvent variant, so adding or reordering an
  // alternative there must be matched here.
  switch (ev.index()) {
    case 0:
      return handlers::compute::handle_compute_task(s, std::move(std::get<0>(ev).spec));
    case 1:
      return on_task_complete(s, std::move(std::get<1>(ev)));
    case 2:
      return on_task_failed(s, std::move(std::get<2>(ev)));
    case 3:
      return on_received_in_memory(s, std::move(std::get<3>(ev)));
    case 4:
      return on_received_to_disk(s, std::move(std::get<4>(ev)));
    case 5:
      return on_discard_received(s, std::move(std::get<5>(ev)));
    // Touches no state: the fields are moved straight into the instruction.
    case 6: {
      auto& e = std::get<6>(ev);
      Instructions out;
      out.emplace_back(instr::SendDataToWorker{std::move(e.keys), std::move(e.consumer_prefixes),
                                               std::move(e.consumer_groups), std::move(e.source_groups),
                                               std::move(e.to_worker), e.metrics_epoch});
      return out;
    }
    case 7: {
      Instructions out;
      // All keys are freed before the slot and I/O checks that follow, which then run once for the
      // whole batch.
      for (const auto& k : std::get<7>(ev).keys) append(out, handlers::data::free_key(s, k));
      append(out, s.start());
      append(out, maybe_do_io(s));
      return out;
    }
    case 8:
      return on_clear_state(s);
    case 9:
      return on_cancel_compute(s, std::get<9>(ev).key);
    case 10:
      return on_get_data(s, std::move(std::get<10>(ev)));
    case 11: {
      // The key is passed by reference into `ev`, which this call owns and keeps alive until the
      // handler returns; only the payload is moved out.
      auto& e = std::get<11>(ev);
      return handlers::spill::handle_spill_complete(s, e.key, std::move(e.path));
    }
    case 12: {
      auto& e = std::get<12>(ev);
      return handlers::spill::handle_unspill_complete(s, e.key, std::move(e.value));
    }
    case 13: {
      auto& e = std::get<13>(ev);
      return handlers::spill::handle_spill_failed(s, e.key, e.error);
    }
    case 14: {
      auto& e = std::get<14>(ev);
      return handlers::spill::handle_unspill_failed(s, e.key, e.error);
    }
  }
  // Reached when the index matches no case, as for a variant left without a value by an exception.
  return {};
}

}  // namespace velmor_core::worker
