// Static task ordering: one priority per task of a graph given as integer-indexed
// dependency arrays (lower runs first).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmor_core::order {

// Compressed sparse rows over 32-bit node ids.
struct Csr {
  std::vector<uint32_t> row_ends;  // node count + 1 entries, entry 0 is 0
  std::vector<uint32_t> targets;

  uint32_t node_count() const {
    return row_ends.empty() ? 0 : static_cast<uint32_t>(row_ends.size() - 1);
  }
  // Aborts for a node outside the rows: callers only ask for nodes they own.
  std::span<const uint32_t> row(uint32_t i) const;
  uint32_t row_len(uint32_t i) const { return row_ends[i + 1] - row_ends[i]; }
};

// The dependents of every node: row t lists, ascending, each node whose row holds t.
Csr reverse_csr(const Csr& deps, uint32_t n_nodes);

struct OrderError {
  enum class Kind { Cycle, Invalid };
  Kind kind = Kind::Invalid;
  std::vector<std::string> keys;  // Cycle: the keys on the cycle, first and last equal
  std::string message;            // Invalid: the first failed check

  static OrderError cycle(std::vector<std::string> keys) {
    return OrderError{Kind::Cycle, std::move(keys), {}};
  }
  static OrderError invalid(std::string message) {
    return OrderError{Kind::Invalid, {}, std::move(message)};
  }
  std::string display() const;
};

// Orders the tasks of a graph.
//   keys:          n task keys; task i is position i (keys may repeat)
//   dep_ends:      n cumulative row ends into dep_targets
//   dep_targets:   dependency ids; an id j >= n names external_keys[j - n]
//   is_task:       n flags; 0 marks a data-only node
//   external_keys: keys of data that already exists; they get no priority
// Returns n priorities or the first input error / a dependency cycle.
velmor_base::Result<std::vector<uint64_t>, OrderError> order_indexed(
    std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
    std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
    std::span<const std::string_view> external_keys);

}  // namespace velmor_core::order
