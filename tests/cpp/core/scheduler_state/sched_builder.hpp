// A small builder for scheduler state tests: registers workers as the service will and
// adds tasks in a given state with their cross-references.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/messages/to_client.hpp"
#include "core/messages/to_worker.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler::testing {

inline TaskKey K(std::string_view s) { return TaskKey(s); }
inline SharedString W(std::string_view s) { return SharedString(s); }

// Log sink that keeps lines in memory under a mutex. It drops the first word of each line, up to
// and including the first space. A line without a space is kept whole, because find then returns
// npos and npos + 1 wraps to 0.
struct LinesSink final : velmor_base::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write_line(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line.substr(line.find(' ') + 1));
  }
};

inline StateSettings quiet_settings(uint64_t credit = 0, uint64_t capacity = 1000) {
  StateSettings s;
  s.event_log_capacity = capacity;
  s.transfer_credit_count = credit;
  return s;
}

struct Builder {
  std::unique_ptr<SchedulerState> s;
  // Messages produced by registering workers land here, so the message maps a test gets from its
  // own calls hold only what those calls caused.
  WorkerMessages out;

  explicit Builder(const StateSettings& st = quiet_settings()) : s(std::make_unique<SchedulerState>(st)) {}

  SchedWorkerState& worker(std::string_view addr, uint64_t nthreads = 1,
                           std::optional<uint64_t> memory_limit = std::nullopt) {
    auto step = s->add_worker_with_transitions(NewWorker{W(addr), nthreads, memory_limit, 0});
    for (auto& [w, list] : step.second) {
      auto& dst = out[w];
      for (auto& m : list) dst.push_back(std::move(m));
    }
    return *s->worker(addr);
  }

  // A task in Released with its prefix (and optional group), counted like ingestion does.
  TaskState& task(std::string_view key, std::vector<std::string_view> deps = {},
                  std::optional<Priority> priority = std::nullopt) {
    TaskState t;
    t.key = K(key);
    std::vector<TaskKey> d;
    for (auto k : deps) d.push_back(K(k));
    t.dependencies = SharedKeyList(std::move(d));
    t.prefix_id = s->get_or_create_prefix(key);
    t.priority = priority;
    t.run_spec = RunSpec::blob(SharedBytes());
    s->prefixes[t.prefix_id].state_counts[0] += 1;
    TaskState& stored = s->put_task(std::move(t));
    s->n_tasks->fetch_add(1);
    for (auto dk : deps) {
      // The reverse link is set only for inputs already stored, so add inputs before the tasks
      // that use them. For an unknown input the name stays in dependencies and no dependents entry
      // is made.
      if (TaskState* dep = s->task(dk)) dep->dependents.insert(K(key));
    }
    return stored;
  }

  // Puts a task in Memory on the given holders.
  TaskState& in_memory(std::string_view key, int64_t nbytes, std::vector<std::string_view> holders) {
    TaskState& t = *s->task(key);
    t.nbytes = nbytes;
    for (auto h : holders) {
      t.who_has.insert(W(h));
      if (auto* w = s->worker(h)) {
        w->has_what.insert(t.key);
        // The size is cast to unsigned, so a negative nbytes would wrap to a huge total. Naming
        // the same holder again, in one call or two, adds the bytes again although the sets do not
        // grow.
        w->nbytes_in_memory += static_cast<uint64_t>(nbytes);
      }
    }
    s->set_task_state(key, SchedulerTaskState::Memory);
    return t;
  }

  // Charges a Processing task to a worker.
  TaskState& processing(std::string_view key, std::string_view addr, double occupancy = 0.0) {
    TaskState& t = *s->task(key);
    SchedWorkerState& w = *s->worker(addr);
    t.processing_on = W(addr);
    t.occupancy = occupancy;
    // Each placement takes the next sequence number, so a task charged later has a higher
    // placed_seq than one charged before it.
    t.placed_seq = ++s->placement_seq;
    w.processing.insert(t.key);
    w.occupancy += occupancy;
    s->total_occupancy += occupancy;
    s->n_processing += 1;
    // Idleness is recomputed only after the processing set and the occupancies hold the new task.
    // Called earlier, it would judge the worker by its old load.
    s->update_idle(w);
    s->set_task_state(key, SchedulerTaskState::Processing);
    return t;
  }

  std::vector<std::string> idle() const {
    std::vector<std::string> v;
    for (const auto& a : s->idle) v.push_back(a.str());
    return v;
  }
};

}  // namespace velmor_core::scheduler::testing
