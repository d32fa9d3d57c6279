// A scripted cluster around one SchedulerState, in one thread: fake workers that run each
// ComputeTask once its inputs are local and report in TasksFinished batches, copies that
// arrive as DataReceived, and fake clients that submit graphs and record what they hear.
// A seeded generator picks which pending reply happens next, so one seed is one
// interleaving. Used by the scheduler tests and by the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/messages/to_worker.hpp"
#include "core/scheduler/ingest.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler::testing {

struct DriverConfig {
  uint64_t seed = 1;
  // Most reports folded into one TasksFinished.
  size_t batch = 8;
  // Whether a busy worker holds its reports until it has a full batch (else each finished
  // task asks for a report at once, and reports fold only what is done by then).
  bool hold_reports = false;
  // The size a finished task reports; by default 1000 bytes.
  std::function<int64_t(const TaskKey&)> nbytes;
};

// A reply that has not happened yet.
struct DriverEvent {
  enum class Kind : uint8_t {
    Finish,     // a running task ends on `worker`
    Report,     // `worker` sends its finished tasks
    Deliver,    // a copy of `keys` from `from` reaches `worker`
    ClientData,  // `worker` answers a GetData of `keys` for `client`
    Dropped,    // taken out by a hook: nothing happens
  };
  Kind kind = Kind::Dropped;
  SharedString worker;
  SharedString from;
  SharedString client;
  TaskKey key;
  std::vector<TaskKey> keys;
};

struct FakeWorker {
  SharedString address;
  uint64_t nthreads = 1;
  KeyMap<int64_t> data;
  // Assigned, some input not yet local.
  std::vector<to_worker::ComputeTask> waiting;
  // Inputs local, waiting for a thread.
  std::deque<to_worker::ComputeTask> ready;
  KeyMap<to_worker::ComputeTask> running;
  std::vector<TaskFinishedSpec> done;
  bool report_pending = false;
};

struct FakeClient {
  // KeyInMemory (and KeysInMemory) per key.
  KeyMap<uint64_t> in_memory;
  // TaskErred per key, with the last text.
  KeyMap<uint64_t> erred;
  KeyMap<std::string> erred_text;
  KeyMap<uint64_t> results;
};

class Driver {
 public:
  Driver(SchedulerState& s, DriverConfig cfg = {});

  SchedulerState& state() { return s_; }
  std::mt19937_64& rng() { return rng_; }

  void add_worker(std::string_view address, uint64_t nthreads, std::optional<uint64_t> memory_limit = std::nullopt);
  // Takes the fake worker away with its pending replies (the scheduler side is the
  // caller's: a faulted run removes it from the state itself).
  void drop_worker(std::string_view address);
  FakeWorker* worker(std::string_view address);
  const std::vector<std::unique_ptr<FakeWorker>>& workers() const { return workers_; }

  // Submits a graph as the client's UpdateGraph would.
  void submit(std::string_view client, std::vector<TaskSpec> tasks, std::vector<TaskKey> wanted,
              const GroupAssignment& assignment = GroupAssignment{});
  FakeClient& client(std::string_view id) { return clients_[SharedString(id)]; }
  const KeyMap<FakeClient>& clients() const { return clients_; }

  // Carries out what one scheduler step sent.
  void route(StepMessages&& out);

  // Lets one pending reply happen; false when none is left.
  bool step();
  // Steps until nothing is pending or `max_steps` steps; returns the steps taken.
  uint64_t run(uint64_t max_steps = UINT64_MAX);

  std::vector<DriverEvent>& pending() { return pending_; }

  // Called before each reply with the event about to happen (a hook may drop it or call
  // the state itself and route the result): where a faulted run injects its faults.
  std::function<void(Driver&, DriverEvent&)> before_event;

  // Time spent inside the scheduler state's operations, and their number.
  uint64_t scheduler_ns = 0;
  uint64_t scheduler_calls = 0;
  uint64_t reports_sent = 0;

 private:
  template <typename F>
  auto timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = f();
    scheduler_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    scheduler_calls += 1;
    return r;
  }
  void to_worker(FakeWorker& w, WorkerMessage&& m);
  void assign(FakeWorker& w, to_worker::ComputeTask&& t);
  void start_ready(FakeWorker& w);
  void wake_waiting(FakeWorker& w);
  bool inputs_local(const FakeWorker& w, const to_worker::ComputeTask& t) const;
  bool needed_locally(const FakeWorker& w, const TaskKey& key) const;
  void apply(DriverEvent& e);
  void finish(FakeWorker& w, const TaskKey& key);
  void report(FakeWorker& w);
  void cancel(FakeWorker& w, const TaskKey& key);

  SchedulerState& s_;
  DriverConfig cfg_;
  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<FakeWorker>> workers_;
  KeyMap<FakeClient> clients_;
  std::vector<DriverEvent> pending_;
};

}  // namespace velmor_core::scheduler::testing
