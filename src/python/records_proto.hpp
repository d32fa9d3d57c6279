// The binary task-records format of generated task graphs and the records decoded from it;
// task-spec finalisation of decoded and pickled records. Nothing here touches Python, so
// decoding and finalisation run with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/keys.hpp"
#include "core/order_streaming.hpp"
#include "core/payload.hpp"
#include "core/records.hpp"
#include "scheduler/expansion.hpp"

namespace velmor::records_proto {

using velmor_core::SharedBytes;
using velmor_core::TaskKey;

// A tree of values the pickle emitter writes without the interpreter.
struct PickleValue;
struct PvNone {
  friend bool operator==(const PvNone&, const PvNone&) = default;
};
struct PvDep {
  TaskKey key;  // shared with the task's `deps` entry
  friend bool operator==(const PvDep&, const PvDep&) = default;
};
struct PvSlice {
  std::optional<int64_t> start, stop, step;
  friend bool operator==(const PvSlice&, const PvSlice&) = default;
};
struct PvTuple {
  std::vector<PickleValue> items;
  friend bool operator==(const PvTuple&, const PvTuple&);
};
struct PvList {
  std::vector<PickleValue> items;
  friend bool operator==(const PvList&, const PvList&);
};
struct PickleValue {
  std::variant<PvNone, bool, int64_t, double, std::string, PvDep, PvSlice, PvTuple, PvList> v;
  friend bool operator==(const PickleValue&, const PickleValue&) = default;
};
inline bool operator==(const PvTuple& a, const PvTuple& b) { return a.items == b.items; }
inline bool operator==(const PvList& a, const PvList& b) { return a.items == b.items; }

// A task's arguments: a value tree, or finished pickle bytes.
using ArgPayload = std::variant<PickleValue, SharedBytes>;

inline constexpr uint32_t kNoLayer = 0xFFFFFFFFu;

// One task, decoded or pickled, not yet ordered.
struct Pending {
  ArgPayload args;
  std::vector<TaskKey> deps;
  std::vector<uint32_t> coords;
  std::optional<std::string> layer_group;
  TaskKey key;
  SharedBytes func;
  // The lowered arguments that `args` pickles, for a worker of this process (see RunSpec).
  velmor_core::PyObjectRef args_object;
  // `args` is a stand-in: the arguments are `args_object` alone (see RunSpec::Split).
  bool caller_only = false;
  int64_t expected_nbytes = 0;
  uint32_t layer = kNoLayer;
};

// Nesting deeper than this fails with "records nesting too deep".
inline constexpr uint32_t kMaxNesting = 256;

// Read cursor over bytes that are never copied; every read checks its bounds first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : b_(bytes) {}
  velmor_base::Result<uint8_t, std::string> u8();
  velmor_base::Result<uint32_t, std::string> u32();
  velmor_base::Result<int64_t, std::string> i64();
  velmor_base::Result<double, std::string> f64();
  velmor_base::Result<std::vector<uint32_t>, std::string> coord();
  velmor_base::Result<std::string, std::string> string();
  velmor_base::Result<std::span<const uint8_t>, std::string> varbytes();
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return b_.size() - pos_; }

 private:
  velmor_base::Result<const uint8_t*, std::string> take(uint64_t n);
  std::span<const uint8_t> b_;
  uint64_t pos_ = 0;
};

// "('name',)" or "('name', 0, 3)"; the name inserted as it is.
std::string key_string(std::string_view name, std::span<const uint32_t> coords);

// Decodes one slot; every dependency key met is appended to `deps`.
velmor_base::Result<PickleValue, std::string> decode_slot(Reader& r, std::span<const std::string> dep_names,
                                                          std::vector<TaskKey>& deps, uint32_t depth = 0);

// Decodes one layer chunk from the reader's position.
velmor_base::Result<std::vector<Pending>, std::string> decode_layer(
    Reader& r, uint32_t layer, const std::optional<std::string>& group,
    std::optional<std::span<const uint8_t>> identity_func);

// Decodes a whole blob: version 1 in order; version 2 layer by layer from its offset table,
// on the data-parallel pool from 8 layers on.
velmor_base::Result<std::vector<Pending>, std::string> blob_to_pending(
    std::span<const uint8_t> blob, std::span<const std::optional<std::string>> layer_groups,
    std::optional<std::span<const uint8_t>> identity_func);

// "name=count" items, largest count first (ties by name), at most eight, then "+N more".
std::string compact_counts(std::vector<std::pair<std::string, uint64_t>> counts);

}  // namespace velmor::records_proto

// ---------------------------------------------------------------------------
// Task-spec finalisation

namespace velmor::records_proto {

struct FinalizeError {
  enum class Kind { Runtime, Overflow };
  Kind kind = Kind::Runtime;
  std::string message;
};

// The order position as a signed 32-bit priority, or an OverflowError text.
velmor_base::Result<int32_t, FinalizeError> priority_order_i32(__int128 value);

// Orders the tasks (classic order, or the streaming order where it wins or is forced) and
// makes their task specs. Without `progress`, no phase is reported and no span recorded.
velmor_base::Result<std::vector<velmor_core::TaskSpec>, FinalizeError> finalize_task_specs_with_mode(
    std::vector<Pending> tasks, uint64_t trace_id, const velmor_scheduler::PhaseReporter* progress,
    const velmor_scheduler::PhaseAttributes& attributes, velmor_core::order_streaming::StreamOrderMode mode,
    const std::optional<std::string>& dump_path);

// The same with the process's stream-order mode and VELMOR_DUMP_STRUCTURED.
velmor_base::Result<std::vector<velmor_core::TaskSpec>, FinalizeError> finalize_task_specs(
    std::vector<Pending> tasks, uint64_t trace_id, const velmor_scheduler::PhaseReporter* progress,
    const velmor_scheduler::PhaseAttributes& attributes);

// Inputs of the structured-graph dump.
struct DumpTask {
  std::span<const uint32_t> coords;
  std::span<const uint32_t> task_deps;  // ids below n only
  const std::optional<std::string>* group;
  std::string_view key;
  uint32_t layer;
  int64_t nbytes;
  uint64_t prio;
};

// Writes "<path>.<NNN>.jsonl" (NNN from a process-wide counter); logs success or failure.
void dump_structured_seq(const std::string& path, std::span<const DumpTask> tasks);

}  // namespace velmor::records_proto
