// "/graph" (every task as flat arrays with its dependency edges in compressed sparse rows) and
// "/graph/transitions" (the state changes since a cursor into the event log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "scheduler/http/router.hpp"

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

struct GraphReport {
  uint64_t generation = 0;
  uint64_t cursor = 0;
  std::vector<std::string> keys;
  std::vector<std::string> prefix_names;
  std::vector<uint32_t> prefix;
  std::vector<uint8_t> state;
  std::vector<uint32_t> dep_indptr;
  std::vector<uint32_t> dep_indices;
  uint64_t timestamp_ms = 0;
  void write_json(velmor_base::JsonWriter& w) const;
};

struct GraphTransitionsQuery {
  std::optional<uint64_t> since;
  void fields(http::QueryFields& f) { f.u64("since", since); }
};

struct GraphTransitionsReport {
  uint64_t cursor = 0;
  bool dropped = false;
  std::vector<std::string> keys;
  std::vector<uint8_t> states;
  // The generation of the graph the cursor counts in: a client whose snapshot holds another
  // one reloads "/graph" (a cursor kept across a restart would otherwise resume silently
  // against the new log).
  uint64_t generation = 0;
  void write_json(velmor_base::JsonWriter& w) const;
};

// Graphs ingested plus cluster restarts: it changes whenever the graph is added to or reset.
uint64_t graph_generation(const velmor_core::scheduler::SchedulerState& s);

GraphReport compute_graph(const velmor_core::scheduler::SchedulerState& s);
GraphTransitionsReport compute_graph_transitions(const velmor_core::scheduler::SchedulerState& s,
                                                 const GraphTransitionsQuery& q);

}  // namespace velmor_scheduler::observability
