// Input side of the static order: checks, external-key renumbering, adjacency rows,
// the topological pass and the cycle report.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/order.hpp"
#include "core/order/internal.hpp"

namespace velmor_core::order {

using velmor_base::Err;

// The returned span points into `targets`, so it stays valid only until that vector changes.
std::span<const uint32_t> Csr::row(uint32_t i) const {
  // The index is widened before adding one, so i = UINT32_MAX cannot wrap to 0 and pass. A row
  // needs both its start and its end entry in row_ends.
  if (static_cast<size_t>(i) + 1 >= row_ends.size()) {
    std::fprintf(stderr, "velmor: adjacency row %u outside %zu nodes\n", i,
                 row_ends.empty() ? size_t{0} : row_ends.size() - 1);
    std::abort();
  }
  return {targets.data() + row_ends[i], targets.data() + row_ends[i + 1]};
}

// Each target must be below n_nodes, since the fill indexes slot t + 1 unchecked. With 3 nodes and
// rows {}, {0}, {0, 1} the counts are [0, 0, 2, 1] and their sums [0, 0, 2, 3]; after filling,
// row_ends is [0, 2, 3, 3] over targets [1, 2, 2].
Csr reverse_csr(const Csr& deps, uint32_t n_nodes) {
  Csr out;
  // Counts go one slot ahead so that filling advances each slot from its row start to
  // its row end, leaving the cumulative ends without a second cursor array.
  out.row_ends.assign(static_cast<size_t>(n_nodes) + 1, 0);
  for (uint32_t t : deps.targets) {
    // The last node's count is dropped: no row starts after it, so it has no slot.
    if (static_cast<size_t>(t) + 2 <= n_nodes) ++out.row_ends[static_cast<size_t>(t) + 2];
  }
  for (size_t i = 2; i < out.row_ends.size(); ++i) out.row_ends[i] += out.row_ends[i - 1];
  out.targets.resize(deps.targets.size());
  const uint32_t rows = deps.node_count();
  // Visiting rows in ascending order leaves each reversed row sorted by dependent id.
  for (uint32_t j = 0; j < rows; ++j) {
    for (uint32_t t : deps.row(j)) out.targets[out.row_ends[static_cast<size_t>(t) + 1]++] = j;
  }
  return out;
}

std::string OrderError::display() const {
  if (kind == Kind::Invalid) return "order(): " + message;
  std::string out = "Cycle detected between the following keys:";
  for (const auto& k : keys) {
    out += "\n  -> ";
    out += k;
  }
  return out;
}

namespace detail {

// Ids from n up are external keys numbered by rank, so they go back through ext_by_rank to the
// caller's position. The view points into the caller's key storage.
std::string_view Graph::node_key(uint32_t i) const {
  return i < n ? keys[i] : external_keys[ext_by_rank[i - n]];
}

velmor_base::Result<Graph, OrderError> build_graph(std::span<const std::string_view> keys,
                                                   std::span<const uint32_t> dep_ends,
                                                   std::span<const uint32_t> dep_targets,
                                                   std::span<const std::string_view> external_keys) {
  Graph g;
  g.keys = keys;
  g.external_keys = external_keys;
  const size_t n = keys.size();
  const size_t m = external_keys.size();
  const size_t t_len = dep_targets.size();
  if (dep_ends.back() != t_len) {
    return Err(OrderError::invalid(
        fmt::format("dep_ends end at {} but there are {} dep targets", dep_ends.back(), t_len)));
  }
  // Node ids are 32-bit and N itself must be representable.
  if (n + m > UINT32_MAX) {
    return Err(OrderError::invalid(
        fmt::format("{} keys and {} external keys exceed the 32-bit node space", n, m)));
  }
  g.n = static_cast<uint32_t>(n);
  g.m = static_cast<uint32_t>(m);
  g.total = static_cast<uint32_t>(n + m);

  g.ext_by_rank.resize(m);
  for (uint32_t j = 0; j < m; ++j) g.ext_by_rank[j] = j;
  // Sorting puts equal keys side by side, so the duplicate check need only compare neighbours.
  std::sort(g.ext_by_rank.begin(), g.ext_by_rank.end(),
            [&](uint32_t a, uint32_t b) { return external_keys[a] < external_keys[b]; });
  for (size_t r = 1; r < m; ++r) {
    if (external_keys[g.ext_by_rank[r - 1]] == external_keys[g.ext_by_rank[r]]) {
      return Err(OrderError::invalid(
          fmt::format("duplicate external key: {}", external_keys[g.ext_by_rank[r]])));
    }
  }
  // The inverse of ext_by_rank. With n = 2 and external keys {"b", "a"}, rank is [1, 0], so
  // dependency id 2 ("b") becomes node 3.
  std::vector<uint32_t> rank(m);
  for (uint32_t r = 0; r < m; ++r) rank[g.ext_by_rank[r]] = r;

  g.deps.row_ends.reserve(static_cast<size_t>(g.total) + 1);
  g.deps.row_ends.push_back(0);
  g.deps.targets.reserve(t_len);
  uint32_t start = 0;
  for (uint32_t i = 0; i < g.n; ++i) {
    const uint32_t end = dep_ends[i];
    // The upper bound is tested on each row, not just the last, because the loop below reads
    // dep_targets up to `end` before a later drop could show.
    if (end < start || end > t_len) {
      return Err(OrderError::invalid(fmt::format("dep_ends not monotonic at task {}", i)));
    }
    const size_t row_start = g.deps.targets.size();
    for (uint32_t p = start; p < end; ++p) {
      uint32_t id = dep_targets[p];
      if (id >= g.total) {
        return Err(OrderError::invalid(
            fmt::format("dep id {} out of range for {} nodes", id, g.total)));
      }
      if (id >= g.n) id = g.n + rank[id - g.n];
      g.deps.targets.push_back(id);
    }
    // Sorting comes after renumbering so that rows are ordered by final id: {3, 1, 3} becomes {1,
    // 3}. A task that names itself keeps that entry.
    auto first = g.deps.targets.begin() + static_cast<ptrdiff_t>(row_start);
    std::sort(first, g.deps.targets.end());
    g.deps.targets.erase(std::unique(first, g.deps.targets.end()), g.deps.targets.end());
    g.deps.row_ends.push_back(static_cast<uint32_t>(g.deps.targets.size()));
    start = end;
  }
  // External nodes get empty rows, so row() accepts each id below total.
  g.deps.row_ends.resize(static_cast<size_t>(g.total) + 1, g.deps.row_ends.back());
  return g;
}

std::vector<std::string> find_cycle(const Graph& g, const Csr& deps,
                                    const std::vector<uint8_t>& flags,
                                    const std::vector<uint64_t>& upstream_weight) {
  auto open = [&](uint32_t i) { return (flags[i] & kLive) && upstream_weight[i] == 0; };
  uint32_t first = 0;
  while (first < g.total && !open(first)) ++first;
  std::vector<std::string> out;
  if (first == g.total) return out;

  constexpr uint32_t kNotInWalk = UINT32_MAX;
  std::vector<uint32_t> position(g.total, kNotInWalk);
  std::vector<uint32_t> walk{first};
  position[first] = 0;
  uint32_t repeat_at = 0;
  // Follows the first open dependency until a node repeats, which takes at most `total` steps. For
  // 0 -> 1 -> 2 -> 1 the walk is [0, 1, 2, 1] and repeat_at is 1, so the lead-in node 0 is left
  // out of the report.
  for (;;) {
    const uint32_t last = walk.back();
    uint32_t next = kNotInWalk;
    for (uint32_t d : deps.row(last)) {
      if (open(d)) {
        next = d;
        break;
      }
    }
    // Every unvisited live node keeps an unvisited dependency; the guard only stops a
    // walk over inconsistent state.
    if (next == kNotInWalk) {
      repeat_at = static_cast<uint32_t>(walk.size() - 1);
      walk.push_back(last);
      break;
    }
    if (position[next] != kNotInWalk) {
      repeat_at = position[next];
      walk.push_back(next);
      break;
    }
    position[next] = static_cast<uint32_t>(walk.size());
    walk.push_back(next);
  }
  for (size_t i = repeat_at; i < walk.size(); ++i) out.emplace_back(g.node_key(walk[i]));
  return out;
}

}  // namespace detail
}  // namespace velmor_core::order
