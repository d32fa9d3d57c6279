// The few things the worker task-state machine takes from the core types, messages,
// spans, logging and settings modules, gathered in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/collections.hpp"
#include "core/logs.hpp"
#include "core/messages/to_scheduler.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/payload.hpp"
#include "core/spans.hpp"
#include "core/types.hpp"

namespace velmor_core::worker {

using velmor_core::DataValue;
using velmor_core::Priority;
using velmor_core::RunSpec;
using velmor_core::SharedString;
using velmor_core::Startstop;
using velmor_core::StartstopAction;
using velmor_core::TaskKey;
using velmor_core::TraceContext;
using velmor_core::WorkerTaskState;
using velmor_core::logs::LogBuffer;
using SharedText = velmor_core::SharedString;
using KeyHash = velmor_core::TaskKeyHash;

// Both views point into existing storage or text, so no string is built here; a key's view must
// not outlive the key it was taken from.
inline std::string_view key_text(const TaskKey& k) { return k.view(); }
inline std::string_view state_name(WorkerTaskState s) { return velmor_core::to_text(s); }
inline std::string debug_quote(std::string_view s) { return velmor_base::debug_str(s); }

// A task with the priority it sorts by, the element of the worker's two task heaps.
struct ReadyTask {
  TaskKey key;
  Priority priority;
  // Both fields take part, so the same key at two priorities makes two unequal tasks.
  friend bool operator==(const ReadyTask&, const ReadyTask&) = default;
};
struct ReadyTaskHash {
  using is_avalanching = void;
  // Mixes the key's hash with both parts of the priority, the fields that equality compares, so
  // equal tasks hash alike. The is_avalanching mark tells the Boost containers to use this result
  // without mixing it again, so the bits have to be well spread here.
  size_t operator()(const ReadyTask& t) const noexcept {
    uint64_t h = t.key.hash();
    h ^= static_cast<uint64_t>(t.priority.first) * 0x9e3779b97f4a7c15ULL;
    // The narrowing to 32 bits comes first so that a negative second part is not sign-extended: -1
    // enters the product as 4294967295, not as 64 set bits.
    h ^= static_cast<uint64_t>(static_cast<uint32_t>(t.priority.second)) * 0xc2b2ae3d27d4eb4fULL;
    // Multiplication carries bits upward only; folding the high bits down lets them affect the low
    // ones too.
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// A heap of tasks ordered by the priority each task carries: the constructor gives the base a
// function that reads the field, and add pushes with the same value.
class ReadyHeap : public velmor_core::HeapSet<ReadyTask, Priority, ReadyTaskHash> {
 public:
  ReadyHeap() : HeapSet([](const ReadyTask& t) { return t.priority; }) {}
  void add(ReadyTask t) {
    // Copied out before the move, because call arguments are evaluated in an unspecified order and
    // the task could be moved from first.
    Priority p = t.priority;
    push(std::move(t), p);
  }
  // Hides the base's pop and returns the task alone, which still carries its priority; an empty
  // heap gives nullopt.
  std::optional<ReadyTask> pop() {
    auto e = HeapSet::pop();
    if (!e) return std::nullopt;
    return std::move(e->first);
  }
};

inline DataValue clone_value(const DataValue& v) { return v; }
inline RunSpec empty_run_spec() { return RunSpec::blob(velmor_core::SharedBytes()); }

// ---- messages ----------------------------------------------------------------------
using velmor_core::ComputeTaskSpec;
using velmor_core::SchedulerMessage;
using velmor_core::SpillPrefixMetrics;
using velmor_core::to_scheduler::DataReceived;
using velmor_core::to_scheduler::StateCleared;
using velmor_core::to_scheduler::TaskErred;
using velmor_core::to_scheduler::TaskFinished;
using velmor_core::to_scheduler::TransferFailed;

// ---- logging ------------------------------------------------------------------------
using LogLevel = velmor_base::log::Level;
inline bool log_enabled(LogLevel level, std::string_view target) {
  return velmor_base::log::would_log(level, target);
}
inline void log_emit(LogLevel level, std::string_view target, std::string_view text) {
  velmor_base::log::emit_event(level, target, text, {});
}

// ---- spans --------------------------------------------------------------------------
inline std::optional<velmor_core::spans::SpanGuard> open_key_span(std::string_view name, const TaskKey& key,
                                                                  const TraceContext& trace) {
  return velmor_core::spans::span_with_key(name, key.view(), trace.trace_id, trace.span_id);
}
// Records a finished interval in one step, with a fresh span id and no key or trace ids set. Both
// times must come from the same clock; the pause code passes wall-clock nanoseconds.
inline void record_plain_span(std::string_view name, uint64_t start_ns, uint64_t end_ns) {
  velmor_core::spans::SpanEvent ev;
  ev.span_id = velmor_core::spans::new_span_id();
  ev.name = name;
  ev.start_ns = start_ns;
  ev.end_ns = end_ns;
  velmor_core::spans::record_span(std::move(ev));
}
// Takes the recorded spans and discards them; the cast marks the dropped result as intended.
inline void drain_spans() { (void)velmor_core::spans::take_spans(); }

// ---- settings -----------------------------------------------------------------------
inline std::optional<std::string> read_setting_text(std::string_view name) {
  return velmor_base::settings::get(name);
}

}  // namespace velmor_core::worker
