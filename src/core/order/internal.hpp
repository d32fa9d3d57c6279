// Shared pieces of the static order's translation units.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/order.hpp"

namespace velmor_core::order::detail {

// Per-node flag bits, one byte per node.
inline constexpr uint8_t kOrdered = 1;
inline constexpr uint8_t kLive = 2;
inline constexpr uint8_t kPrunedAsData = 4;
inline constexpr uint8_t kIsTask = 8;
inline constexpr uint8_t kNoDependents = 16;
inline constexpr uint8_t kNoDependencies = 32;
inline constexpr uint8_t kWalkHull = 64;
inline constexpr uint8_t kFrontier = 128;

// Checked input: node count, external-key ranks and the dependency rows.
struct Graph {
  std::span<const std::string_view> keys;
  std::span<const std::string_view> external_keys;
  uint32_t n = 0;      // tasks
  uint32_t m = 0;      // external keys
  uint32_t total = 0;  // n + m
  std::vector<uint32_t> ext_by_rank;  // rank -> position in external_keys
  Csr deps;

  std::string_view node_key(uint32_t i) const;
};

// Runs the input checks after the length and empty checks; n must be at least 1.
velmor_base::Result<Graph, OrderError> build_graph(std::span<const std::string_view> keys,
                                                   std::span<const uint32_t> dep_ends,
                                                   std::span<const uint32_t> dep_targets,
                                                   std::span<const std::string_view> external_keys);

// The keys of one cycle among the live nodes the topological pass left unvisited
// (upstream_weight still 0); the first and last entries name the same node.
std::vector<std::string> find_cycle(const Graph& g, const Csr& deps,
                                    const std::vector<uint8_t>& flags,
                                    const std::vector<uint64_t>& upstream_weight);

}  // namespace velmor_core::order::detail
