// The seam between the scheduler service and the expression expander its host installs:
// the expander turns a client's pickled collection expression into ordered task specs on
// a blocking-pool thread, reporting its phases while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/keys.hpp"
#include "core/records.hpp"
#include "core/seeded_hash.hpp"

namespace velmor_scheduler {

using velmor_core::SharedString;

// (name, value) pairs that go with a phase report.
using PhaseAttributes = std::vector<std::pair<std::string, std::string>>;

// Called from the expander's thread, with or without the interpreter lock: copies the
// phase and its attributes onto the submission's phase queue; never waits, never fails.
using PhaseReporterFn = std::function<void(std::string_view phase, const PhaseAttributes& attributes)>;
using PhaseReporter = std::shared_ptr<const PhaseReporterFn>;

// Group names come from clients: tables keyed by them use the seeded hash.
template <typename V>
using GroupTable = std::unordered_map<SharedString, V, velmor_core::SeededHash, velmor_core::TextEqual>;

struct ExpansionOutput {
  // In the order of expansion, ordered and finalised.
  std::vector<velmor_core::TaskSpec> tasks;
  // The keys the client wants, in its order.
  std::vector<SharedString> output_keys;
  // One entry per task: the group of the layer it was decoded from, if any.
  std::vector<std::optional<SharedString>> task_groups;
  // Tasks with block coordinates, in task order.
  std::vector<std::pair<SharedString, std::vector<int64_t>>> task_coords;
  // Per group: its metadata text, and the groups it links to (first description wins).
  GroupTable<SharedString> group_metadata;
  GroupTable<std::vector<SharedString>> group_links;
  // Per task group: how its graph was produced ("python", "native", "python_native").
  GroupTable<SharedString> group_generations;
};

struct ExpansionError {
  // The Python traceback text followed by the error.
  std::string message;
  // True when the client may still submit the collection another way.
  bool recoverable = false;
};

using ExpansionResult = velmor_base::Result<ExpansionOutput, ExpansionError>;

// The expander: the pickled expression (borrowed for the call) and the phase reporter.
using ExpanderFn = std::function<ExpansionResult(std::span<const uint8_t> payload, const PhaseReporter& progress)>;
using Expander = std::shared_ptr<const ExpanderFn>;

}  // namespace velmor_scheduler
