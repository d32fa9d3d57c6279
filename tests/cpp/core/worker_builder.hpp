// A small builder for worker task-state machine tests: a state with tasks and values,
// and a one-line text per instruction so that expected results read as tables.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "core/worker/pause.hpp"
#include "core/worker/spill_plan.hpp"
#include "core/worker/state.hpp"

namespace velmor_core::worker::testing {

// Drives a worker's state machine in memory and turns what it answers into text a test can
// compare. The builder owns one state, prepares it by writing fields or storing values directly,
// and feeds it events through ev(), which passes the builder's own clock. The resulting
// instructions go through the describe() overloads: the list form calls the single form, which
// hands scheduler messages to the message form. Setup comes first, because an event acts on
// whatever the state holds at that moment.
inline TaskKey K(std::string_view s) { return TaskKey(s); }

// The payload length is independent of the size a test reports: memory("d", 2000) stores one byte
// but is accounted as 2000. Pass n to tell two values of the same key apart.
inline DataValue bytes_value(size_t n = 1) { return DataValue{DataValue::Bytes{velmor_core::Bytes(n, 7)}}; }

inline std::string describe(const SchedulerMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        auto keys = [](const std::vector<TaskKey>& ks) {
          std::string out;
          // The separator depends on the text so far, so {a, b} gives "a,b" and an empty list
          // prints as "[]" in the callers.
          for (const auto& k : ks) out += (out.empty() ? "" : ",") + k.str();
          return out;
        };
        if constexpr (std::is_same_v<T, TaskFinished>) {
          return fmt::format("TaskFinished {} released=[{}]", v.key.view(), keys(v.released_keys));
        } else if constexpr (std::is_same_v<T, TaskErred>) {
          return fmt::format("TaskErred {}", v.key.view());
        } else if constexpr (std::is_same_v<T, DataReceived>) {
          return fmt::format("DataReceived [{}] from {}", keys(v.keys), v.from_worker.view());
        } else if constexpr (std::is_same_v<T, StateCleared>) {
          return fmt::format("StateCleared data={} spilled={}", v.data_count, v.spilled_count);
        } else if constexpr (std::is_same_v<T, TransferFailed>) {
          return fmt::format("TransferFailed [{}]", keys(v.keys));
        } else {
          // Every other message kind gives this same text, so a test that must tell them apart
          // needs its own branch above.
          return "other message";
        }
      },
      m);
}

inline std::string describe(const WorkerInstruction& i) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, instr::Execute>) {
          return fmt::format("Execute {}", v.key.view());
        } else if constexpr (std::is_same_v<T, instr::SendDataToWorker>) {
          // Only the destination is printed; keys, groups and the epoch have to be checked on the
          // instruction itself.
          return fmt::format("SendDataToWorker {}", v.to_worker.view());
        } else if constexpr (std::is_same_v<T, instr::SendToScheduler>) {
          // The wrapper is not shown, so a report reads "TaskErred a" in the expected list.
          return describe(v.message);
        } else if constexpr (std::is_same_v<T, instr::SendDataForClients>) {
          std::string keys;
          for (const auto& k : v.keys) keys += (keys.empty() ? "" : ",") + k.str();
          return fmt::format("SendDataForClients [{}] {}", keys, v.client.view());
        } else if constexpr (std::is_same_v<T, instr::StreamSpillFileToClient>) {
          return fmt::format("StreamSpillFileToClient {} {}", v.key.view(), v.client.view());
        } else if constexpr (std::is_same_v<T, instr::SpillToDisk>) {
          return fmt::format("SpillToDisk {}", v.key.view());
        } else if constexpr (std::is_same_v<T, instr::UnspillFromDisk>) {
          return fmt::format("UnspillFromDisk {}", v.key.view());
        } else {
          // Takes whatever alternative is left, which must have a path member: a new instruction
          // kind without one fails to compile here.
          return fmt::format("DeleteSpillFile {}", v.path);
        }
      },
      i);
}

inline std::vector<std::string> describe(const Instructions& is) {
  std::vector<std::string> out;
  for (const auto& i : is) out.push_back(describe(i));
  return out;
}

// The setup methods return the builder so that they chain, while operator-> reaches the state's
// fields for conditions they don't cover.
struct WorkerBuilder {
  std::unique_ptr<WorkerStateData> s;
  // Time stands still until a test changes this. Tests that call a handler without ev() first copy
  // it into the state's now_.
  Now now{1'000'000'000'000, 1'000'000};

  explicit WorkerBuilder(uint64_t nthreads = 1) {
    WorkerConfig c;
    c.address = K("tcp://w1");
    c.nthreads = nthreads;
    s = std::make_unique<WorkerStateData>(std::move(c));
  }
  WorkerStateData* operator->() { return s.get(); }
  WorkerStateData& st() { return *s; }

  WorkerBuilder& spill_dir(std::string d = "/spill") {
    s->spill_dir = std::move(d);
    return *this;
  }
  // Only writes the field, so set it before adding values: with 10,000 set, storing 9000 then
  // leaves the worker paused.
  WorkerBuilder& limit(uint64_t bytes) {
    s->memory_limit = bytes;
    return *this;
  }

  Instructions ev(WorkerEvent e) { return s->handle_event(std::move(e), now); }

  // Static, so that event factories can build a task without a builder. Keys in release are not
  // added to deps; an input to be freed on completion is named in both.
  static ComputeTaskSpec spec(std::string_view key, Priority p = {}, std::vector<std::string> deps = {},
                              std::vector<std::string> release = {}, int64_t expected = 0) {
    ComputeTaskSpec c;
    c.key = K(key);
    c.priority = p;
    std::vector<TaskKey> d;
    for (const auto& x : deps) d.push_back(K(x));
    c.dependencies = SharedKeyList(std::move(d));
    for (const auto& x : release) c.release_on_complete.push_back(K(x));
    c.expected_nbytes = expected;
    return c;
  }

  Instructions compute(std::string_view key, Priority p = {}, std::vector<std::string> deps = {},
                       std::vector<std::string> release = {}, int64_t expected = 0) {
    return ev(event::ComputeTask{spec(key, p, std::move(deps), std::move(release), expected)});
  }
  // The worker service's order: store the value, then report completion.
  Instructions complete(std::string_view key, int64_t nbytes = 10) {
    // A path returned here names the spill file the new value replaced. It is dropped, so a test
    // that cares about that file calls store_data itself.
    auto superseded = s->store_data(K(key), bytes_value(), nbytes, now);
    (void)superseded;
    return ev(event::TaskComplete{K(key), nbytes, 1, {}});
  }
  // A value in memory that is not a task of this worker (received from a peer).
  WorkerBuilder& memory(std::string_view key, int64_t size) {
    (void)s->store_data(K(key), bytes_value(), size, now);
    return *this;
  }
  // A value held on disk.
  WorkerBuilder& disk(std::string_view key, int64_t size, std::string path = "") {
    // For key d this gives "/spill/d.in". The builder writes no file; the path is just text to
    // look for in later instructions.
    if (path.empty()) path = fmt::format("/spill/{}.in", key);
    (void)s->place_received_on_disk(K(key), std::move(path), size);
    return *this;
  }
  // Needs a key that is still a task; use has_task() where the record may have been forgotten.
  WorkerTaskState state(std::string_view key) const { return s->tasks.at(K(key)).state; }
  bool has_task(std::string_view key) const { return s->tasks.contains(K(key)); }
};

}  // namespace velmor_core::worker::testing
