// The few things the worker task-state machine takes from the core types, messages,
// spans, logging and settings modules, gathered in one place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor_core::worker {

// ---- shared text -------------------------------------------------------------
class SharedText {
 public:
  SharedText() : p_(empty()) {}
  SharedText(std::string_view s) : p_(std::make_shared<const std::string>(s)) {}
  SharedText(const char* s) : SharedText(std::string_view(s)) {}
  std::string_view view() const { return *p_; }
  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.p_ == b.p_ || *a.p_ == *b.p_;
  }

 private:
  static const std::shared_ptr<const std::string>& empty() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> p_;
};
using TaskKey = SharedText;
inline std::string_view key_text(const TaskKey& k) { return k.view(); }

struct KeyHash {
  size_t operator()(const TaskKey& k) const noexcept { return std::hash<std::string_view>{}(k.view()); }
};

// ---- priorities, states, payloads ---------------------------------------------
struct Priority {
  int64_t first = 0;
  int32_t second = 0;
  friend bool operator==(const Priority&, const Priority&) = default;
  friend auto operator<=>(const Priority&, const Priority&) = default;
};

enum class WorkerTaskState : uint8_t { Released, Waiting, WaitingOnDisk, Ready, Executing, Memory, Disk, Error };
inline std::string_view state_name(WorkerTaskState s) {
  static constexpr std::string_view names[] = {"Released", "Waiting", "WaitingOnDisk", "Ready",
                                               "Executing", "Memory", "Disk", "Error"};
  return names[static_cast<int>(s)];
}

struct TraceContext {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

enum class StartstopAction : uint8_t { Compute, Deserialize, Transfer, Disk, Erred };
struct Startstop {
  StartstopAction action = StartstopAction::Compute;
  uint64_t start_ns = 0;
  uint64_t stop_ns = 0;
  friend bool operator==(const Startstop&, const Startstop&) = default;
};

struct RunSpec {
  std::shared_ptr<const std::vector<uint8_t>> blob;
  friend bool operator==(const RunSpec& a, const RunSpec& b) { return a.blob == b.blob; }
};
inline RunSpec empty_run_spec() { return RunSpec{std::make_shared<const std::vector<uint8_t>>()}; }

struct DataValue {
  std::vector<uint8_t> bytes;
  DataValue clone() const { return DataValue{bytes}; }
};
inline DataValue clone_value(const DataValue& v) { return v.clone(); }

struct ComputeTaskSpec {
  TaskKey key;
  Priority priority;
  RunSpec run_spec;
  std::shared_ptr<const std::vector<TaskKey>> dependencies;
  TraceContext trace_ctx;
  std::vector<TaskKey> release_on_complete;
  int64_t expected_nbytes = 0;
};

// ---- scheduler-bound messages built by the machine ------------------------------
struct TaskFinished {
  TaskKey key;
  SharedText worker;
  int64_t nbytes = 0;
  TraceContext trace_ctx;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::vector<TaskKey> released_keys;
};
struct TaskErred {
  TaskKey key;
  SharedText worker;
  std::vector<uint8_t> exception;
  std::string traceback;
};
struct DataReceived {
  std::vector<TaskKey> keys;
  SharedText from_worker;
  SharedText worker;
};
struct StateCleared {
  SharedText worker;
  uint64_t data_count = 0;
  uint64_t spilled_count = 0;
};
struct TransferFailed {
  std::vector<TaskKey> keys;
  SharedText from_worker;
  SharedText to_worker;
  std::string reason;
};
using SchedulerMessage = std::variant<TaskFinished, TaskErred, DataReceived, StateCleared, TransferFailed>;

// ---- heaps --------------------------------------------------------------------------
struct ReadyTask {
  TaskKey key;
  Priority priority;
  friend bool operator==(const ReadyTask&, const ReadyTask&) = default;
};
struct ReadyTaskHash {
  size_t operator()(const ReadyTask& t) const noexcept {
    return KeyHash{}(t.key) ^ (std::hash<int64_t>{}(t.priority.first) * 31) ^ static_cast<size_t>(t.priority.second);
  }
};

class ReadyHeap {
 public:
  void add(ReadyTask t) {
    if (members_.count(t)) return;
    heap_.push_back(Entry{t, counter_++});
    std::push_heap(heap_.begin(), heap_.end(), Greater{});
    members_.insert(std::move(t));
  }
  bool contains(const ReadyTask& t) const { return members_.count(t) != 0; }
  void remove(const ReadyTask& t) { members_.erase(t); }
  size_t len() const { return members_.size(); }
  bool is_empty() const { return members_.empty(); }
  std::optional<ReadyTask> pop() {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), Greater{});
      Entry e = std::move(heap_.back());
      heap_.pop_back();
      if (members_.erase(e.item)) return std::move(e.item);
    }
    return std::nullopt;
  }
  std::optional<ReadyTask> peek() {
    while (!heap_.empty() && !members_.count(heap_.front().item)) {
      std::pop_heap(heap_.begin(), heap_.end(), Greater{});
      heap_.pop_back();
    }
    if (heap_.empty()) return std::nullopt;
    return heap_.front().item;
  }
  std::vector<ReadyTask> peek_top(size_t n) {
    std::vector<ReadyTask> out;
    while (out.size() < n) {
      auto t = pop();
      if (!t) break;
      out.push_back(std::move(*t));
    }
    for (auto& t : out) add(t);
    return out;
  }
  const std::unordered_set<ReadyTask, ReadyTaskHash>& members() const { return members_; }

 private:
  struct Entry {
    ReadyTask item;
    uint64_t counter;
  };
  struct Greater {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.item.priority != b.item.priority) return b.item.priority < a.item.priority;
      return a.counter > b.counter;
    }
  };
  std::vector<Entry> heap_;
  std::unordered_set<ReadyTask, ReadyTaskHash> members_;
  uint64_t counter_ = 0;
};

struct LogBuffer {};
struct SpillPrefixMetrics {};

// ---- logging ------------------------------------------------------------------
enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error };
inline bool log_enabled(LogLevel, std::string_view) { return false; }
inline void log_emit(LogLevel, std::string_view, std::string_view) {}

// ---- spans --------------------------------------------------------------------
struct SpanScope {};
inline SpanScope open_key_span(const char*, const TaskKey&, const TraceContext&) { return {}; }
inline void record_plain_span(const char*, uint64_t, uint64_t) {}
inline void drain_spans() {}

// ---- settings -------------------------------------------------------------------
inline std::optional<std::string> read_setting_text(std::string_view) { return std::nullopt; }

}  // namespace velmor_core::worker

namespace velmor_core::worker {
// Debug form of a text: double quotes, with quotes, backslashes and control characters escaped.
inline std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 0xf];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}
}  // namespace velmor_core::worker
