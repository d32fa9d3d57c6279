/*
 * Builds an alternative task order for graphs with array layers and block coordinates, and swaps
 * it in when its simulated memory peak is low enough or the caller forces it. maybe_stream_order
 * numbers the layers densely, picks an axis per layer from how coordinates move along edges, turns
 * coordinates into steps and ranks tasks by step. simulate_peak then replays both orders. Each
 * pass reads the table of the one before, and inputs_usable must come first because the later
 * helpers index the spans unchecked. The mode setting is parsed separately; maybe_stream_order
 * takes `force` from its caller.
 */
#include "core/order_streaming.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace velmor_core::order_streaming {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Two operands can overflow only when they share a sign, so the sign of b tells which limit was
  // crossed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : std::numeric_limits<int64_t>::min();
  return r;
}

bool non_decreasing(std::span<const uint32_t> v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[i - 1]) return false;
  }
  return true;
}

// Task ids sorted by priority, ties by smaller id.
std::vector<uint32_t> by_priority(std::span<const uint64_t> priorities) {
  std::vector<uint32_t> ids(priorities.size());
  std::iota(ids.begin(), ids.end(), 0u);
  // The tie on id makes this a total order, so equal priorities give the same result on each run.
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    return priorities[a] != priorities[b] ? priorities[a] < priorities[b] : a < b;
  });
  return ids;
}

// Lowest index of the largest value.
size_t argmax(const std::vector<int64_t>& v) {
  // An empty vector also yields 0, so callers test for emptiness first.
  size_t best = 0;
  for (size_t k = 1; k < v.size(); ++k) {
    if (v[k] > v[best]) best = k;
  }
  return best;
}

// Per-layer tallies indexed by axis: the distinct coordinates seen, and the summed distance moved
// along edges into the layer. Both vectors grow on demand, and an empty `movement` means that no
// edge moved.
struct Layer {
  std::vector<std::unordered_set<uint32_t>> axis_values;
  std::vector<int64_t> movement;
};

}  // namespace

// Replays the tasks in priority order, adding a result when its task runs and dropping it when its
// last dependent has run. For a chain A (10 bytes) -> B (20) -> C, the held total is 10 after A,
// 20 after B and 0 after C, so the peak is 20.
uint64_t simulate_peak(std::span<const uint32_t> dep_ends, std::span<const uint32_t> dep_targets,
                       std::span<const int64_t> nbytes, std::span<const uint64_t> priorities) {
  const size_t n = dep_ends.size();
  if (n == 0 || priorities.size() != n || dep_targets.size() != dep_ends.back()) return 0;
  if (!non_decreasing(dep_ends)) return 0;
  // A missing, zero or negative estimate counts as one byte, so results of unknown size still
  // weigh on the comparison. nbytes may be shorter than n.
  auto weight = [&](uint32_t t) -> int64_t {
    const int64_t b = t < nbytes.size() ? nbytes[t] : 0;
    return std::max<int64_t>(b, 1);
  };
  // Counts dependency entries, not distinct dependents. A repeated entry is counted twice here and
  // released twice below, so the two balance.
  std::vector<uint32_t> remaining(n, 0);
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t s = t == 0 ? 0 : dep_ends[t - 1];
    for (uint32_t i = s; i < dep_ends[t]; ++i) {
      const uint32_t p = dep_targets[i];
      if (p < n && p != t) ++remaining[p];
    }
  }
  // A dependency ordered after its consumer is released before it was counted; the
  // wide total keeps that from wrapping.
  __int128 held = 0, peak = 0;
  for (uint32_t t : by_priority(priorities)) {
    // A result that no other task reads is not counted as held.
    if (remaining[t] > 0) held += weight(t);
    const uint32_t s = t == 0 ? 0 : dep_ends[t - 1];
    for (uint32_t i = s; i < dep_ends[t]; ++i) {
      const uint32_t p = dep_targets[i];
      if (p >= n || p == t || remaining[p] == 0) continue;
      if (--remaining[p] == 0) held -= weight(p);
    }
    // Sampled after the releases, so a task's inputs and its own output are not counted together
    // when the task is the last reader of those inputs.
    peak = std::max(peak, held);
  }
  if (peak <= 0) return 0;
  return peak > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(peak);
}

namespace {

constexpr size_t kNoAxis = std::numeric_limits<size_t>::max();

// Any mismatch in the arrays' lengths or order leaves the base order alone, as does a graph
// that holds no estimated bytes (unless forced) or carries no coordinates.
bool inputs_usable(const StructuredGraph& g, const std::vector<uint64_t>& priorities, bool force) {
  const size_t n = g.dep_ends.size();
  if (!force && std::none_of(g.nbytes.begin(), g.nbytes.end(), [](int64_t b) { return b >= 1; })) return false;
  if (g.layers.size() != n || g.nbytes.size() != n) return false;
  if (!g.coord_offs.empty()) {
    // These bounds are what lets coords_of take a subspan without checks of its own.
    if (g.coord_offs.size() != n + 1 || !non_decreasing(g.coord_offs) ||
        g.coord_offs.back() > g.coord_vals.size()) {
      return false;
    }
  }
  if (!non_decreasing(g.dep_ends)) return false;
  if (priorities.size() != n) return false;
  // With n = 0 there is no last entry to read, hence the special case.
  if (g.dep_targets.size() != (n == 0 ? 0 : g.dep_ends.back())) return false;
  return !g.coord_offs.empty();
}

// Layer ids are dense by contract, but a stray large id must not size the tables: only ids
// that occur get a table (their rank among them), which changes no outcome.
struct DenseLayers {
  std::vector<uint32_t> layer_of;  // kNoLayer: no layer
  size_t count = 0;
};

// Layers {7, kNoLayer, 900, 7} give the ids [7, 900], so layer_of is [0, kNoLayer, 1, 0] and count
// is 2. When no task has a layer, layer_of stays empty and count is 0, which the caller must test
// before using the table.
DenseLayers dense_layers(const StructuredGraph& g) {
  const size_t n = g.dep_ends.size();
  std::vector<uint32_t> layer_ids;
  layer_ids.reserve(n);
  for (uint32_t l : g.layers) {
    if (l != kNoLayer) layer_ids.push_back(l);
  }
  DenseLayers out;
  if (layer_ids.empty()) return out;
  std::sort(layer_ids.begin(), layer_ids.end());
  layer_ids.erase(std::unique(layer_ids.begin(), layer_ids.end()), layer_ids.end());
  out.count = layer_ids.size();
  out.layer_of.assign(n, kNoLayer);
  for (size_t i = 0; i < n; ++i) {
    if (g.layers[i] != kNoLayer) {
      out.layer_of[i] = static_cast<uint32_t>(
          std::lower_bound(layer_ids.begin(), layer_ids.end(), g.layers[i]) - layer_ids.begin());
    }
  }
  return out;
}

// A task's coordinates and its dependency row.
std::span<const uint32_t> coords_of(const StructuredGraph& g, size_t i) {
  return g.coord_vals.subspan(g.coord_offs[i], g.coord_offs[i + 1] - g.coord_offs[i]);
}
// dep_ends holds row ends only, so a row starts where the previous one ended and row 0 starts at
// 0.
std::span<const uint32_t> row_of(const StructuredGraph& g, size_t t) {
  const uint32_t s = t == 0 ? 0 : g.dep_ends[t - 1];
  return g.dep_targets.subspan(s, g.dep_ends[t] - s);
}

void axis_values_per_layer(const StructuredGraph& g, const std::vector<uint32_t>& layer_of,
                           std::vector<Layer>& layers) {
  for (size_t i = 0; i < layer_of.size(); ++i) {
    if (layer_of[i] == kNoLayer) continue;
    auto c = coords_of(g, i);
    auto& sets = layers[layer_of[i]].axis_values;
    // Tasks of one layer may differ in their number of coordinates; the table grows to the
    // longest.
    if (sets.size() < c.size()) sets.resize(c.size());
    for (size_t k = 0; k < c.size(); ++k) sets[k].insert(c[k]);
  }
}

// How far coordinates move along each axis from dependency to dependent, per layer into
// `layers` and over the graph as the result.
std::vector<int64_t> movement_sums(const StructuredGraph& g, const std::vector<uint32_t>& layer_of,
                                   std::vector<Layer>& layers) {
  const size_t n = layer_of.size();
  std::vector<int64_t> global;
  for (size_t e = 0; e < n; ++e) {
    auto ce = coords_of(g, e);
    if (ce.empty()) continue;
    for (uint32_t p : row_of(g, e)) {
      if (p >= n || p == e) continue;
      auto cp = coords_of(g, p);
      // Coordinates are compared axis by axis, which needs equally many on both sides; other edges
      // add nothing.
      if (cp.size() != ce.size()) continue;
      for (size_t k = 0; k < ce.size(); ++k) {
        // Skipping unmoved axes before any resize keeps the vectors empty when nothing moved, and
        // streaming_axes relies on that. Coordinates {1, 5} -> {3, 5} add 2 to axis 0 and leave
        // axis 1 alone.
        if (ce[k] == cp[k]) continue;
        // The larger value comes first and is widened, so the unsigned coordinates cannot wrap.
        const int64_t diff = ce[k] > cp[k] ? int64_t{ce[k]} - cp[k] : int64_t{cp[k]} - ce[k];
        if (global.size() <= k) global.resize(k + 1, 0);
        global[k] = sat_add(global[k], diff);
        // An edge counts for the layer of its dependent, even when the dependency lies in another
        // layer.
        if (layer_of[e] != kNoLayer) {
          auto& sums = layers[layer_of[e]].movement;
          if (sums.size() <= k) sums.resize(k + 1, 0);
          sums[k] = sat_add(sums[k], diff);
        }
      }
    }
  }
  return global;
}

// A layer streams along the axis its own edges move most on; else along the graph's axis
// when it spans that axis; else along its widest axis (kNoAxis: none).
std::vector<size_t> streaming_axes(const std::vector<int64_t>& global, const std::vector<Layer>& layers) {
  const size_t global_axis = global.empty() ? kNoAxis : argmax(global);
  std::vector<size_t> stream_axis(layers.size(), kNoAxis);
  for (size_t l = 0; l < layers.size(); ++l) {
    const Layer& layer = layers[l];
    if (!layer.movement.empty()) {
      stream_axis[l] = argmax(layer.movement);
    } else if (global_axis != kNoAxis && layer.axis_values.size() > global_axis &&
               layer.axis_values[global_axis].size() > 1) {
      stream_axis[l] = global_axis;
    } else {
      // Starting the count at 1 rules out axes with a single coordinate, which have nothing to
      // stream along. Counts {1, 4, 4} pick axis 1, the lower of the tied axes.
      size_t best = kNoAxis, best_count = 1;
      for (size_t k = 0; k < layer.axis_values.size(); ++k) {
        if (layer.axis_values[k].size() > best_count) {
          best = k;
          best_count = layer.axis_values[k].size();
        }
      }
      stream_axis[l] = best;
    }
  }
  return stream_axis;
}

// Each task's coordinate on its layer's streaming axis, -1 without one; empty when no task
// has a position.
std::vector<int64_t> stream_positions(const StructuredGraph& g, const std::vector<uint32_t>& layer_of,
                                      const std::vector<size_t>& stream_axis) {
  const size_t n = layer_of.size();
  // -1 keeps "no position" apart from the valid coordinate 0; stream_steps treats the two
  // differently.
  std::vector<int64_t> position(n, -1);
  bool any_position = false;
  for (size_t i = 0; i < n; ++i) {
    if (layer_of[i] == kNoLayer) continue;
    const size_t a = stream_axis[layer_of[i]];
    auto c = coords_of(g, i);
    if (a != kNoAxis && c.size() > a) {
      position[i] = c[a];
      any_position = true;
    }
  }
  if (!any_position) position.clear();
  return position;
}

// A task's step is no earlier than its position or any dependency's step; a task without a
// position is then pulled forward to the earliest step of its dependents.
std::vector<int64_t> stream_steps(const StructuredGraph& g, const std::vector<uint32_t>& base_order,
                                  const std::vector<int64_t>& position) {
  // base_order must list dependencies before their dependents: the forward pass reads step[p] as
  // final, and the backward pass reads bound[t] as complete. Take a task S without a position,
  // read by tasks at positions 2 and 5. It gets step 0 going forward, then bound 2 going back, so
  // it ends at step 2, just in time for its first reader.
  const size_t n = position.size();
  std::vector<int64_t> step(n, 0);
  for (uint32_t t : base_order) {
    int64_t s = std::max<int64_t>(position[t], 0);
    for (uint32_t p : row_of(g, t)) {
      if (p < n && p != t) s = std::max(s, step[p]);
    }
    step[t] = s;
  }
  std::vector<int64_t> bound(n, kI64Max);
  for (size_t i = n; i-- > 0;) {
    const uint32_t t = base_order[i];
    // A task without dependents still has the maximum as its bound and keeps its forward step. The
    // update precedes the loop below so that chains of tasks without positions move together.
    if (position[t] == -1 && bound[t] < kI64Max) step[t] = bound[t];
    for (uint32_t p : row_of(g, t)) {
      if (p < n && p != t) bound[p] = std::min(bound[p], step[t]);
    }
  }
  return step;
}

// Rank by step, then base priority, then id.
std::vector<uint64_t> streaming_ranks(const std::vector<int64_t>& step, const std::vector<uint64_t>& base_prio) {
  const size_t n = step.size();
  std::vector<uint32_t> ranked(n);
  std::iota(ranked.begin(), ranked.end(), 0u);
  // Within one step the base priority decides, so a dependency that shares its dependent's step
  // stays ahead of it if the base order had it so.
  std::sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) {
    if (step[a] != step[b]) return step[a] < step[b];
    if (base_prio[a] != base_prio[b]) return base_prio[a] < base_prio[b];
    return a < b;
  });
  std::vector<uint64_t> stream(n);
  // Inverts the sorted list into a rank per task. Steps {1, 0, 0} with base priorities {0, 1, 2}
  // sort as [1, 2, 0] and give priorities [2, 0, 1].
  for (size_t r = 0; r < n; ++r) stream[ranked[r]] = r;
  return stream;
}

}  // namespace

StreamOrderResult maybe_stream_order(const StructuredGraph& g, std::vector<uint64_t> base,
                                     bool force) {
  StreamOrderResult result;
  // Stored before any check, so each early return hands back the base order unchanged.
  result.priorities = std::move(base);
  if (!inputs_usable(g, result.priorities, force)) return result;
  const DenseLayers dense = dense_layers(g);
  if (dense.count == 0) return result;

  std::vector<Layer> layers(dense.count);
  axis_values_per_layer(g, dense.layer_of, layers);
  const std::vector<int64_t> global = movement_sums(g, dense.layer_of, layers);
  const std::vector<size_t> stream_axis = streaming_axes(global, layers);
  // The coordinate sets can be large and are not read again, so they are freed before the
  // remaining passes.
  layers.clear();
  const std::vector<int64_t> position = stream_positions(g, dense.layer_of, stream_axis);
  if (position.empty()) return result;

  const std::vector<int64_t> step = stream_steps(g, by_priority(result.priorities), position);
  std::vector<uint64_t> stream = streaming_ranks(step, result.priorities);
  result.base_peak = simulate_peak(g.dep_ends, g.dep_targets, g.nbytes, result.priorities);
  result.stream_peak = simulate_peak(g.dep_ends, g.dep_targets, g.nbytes, stream);
  result.attempted = true;
  // Unless forced, the new order must save more than a fifth: with a base peak of 1000, 799 is
  // accepted and 800 is not. The division rounds down, so below 5 any saving is enough.
  result.chosen = force || result.stream_peak < result.base_peak - result.base_peak / 5;
  if (result.chosen) result.priorities = std::move(stream);
  return result;
}

ParsedStreamOrderMode parse_stream_order_mode(std::optional<std::string_view> raw) {
  ParsedStreamOrderMode out;
  // An unset value means Off, with no warning. The comparisons below are exact, so "AUTO" warns
  // and stays Off.
  if (!raw) return out;
  if (*raw == "auto") {
    out.mode = StreamOrderMode::Auto;
  } else if (*raw == "force") {
    out.mode = StreamOrderMode::Force;
  } else if (*raw != "off") {
    out.warning = fmt::format("Unrecognized VELMOR_STREAM_ORDER={} (expected auto|off|force); using off",
                              velmor_base::debug_str(*raw));
  }
  return out;
}

namespace {

// The warning is raised inside the initializer, so it is tied to the one read of the setting and
// not to each call of stream_order_mode.
constinit velmor_base::settings::Once<StreamOrderMode> kStreamOrderMode{[] {
  ParsedStreamOrderMode parsed = parse_stream_order_mode(velmor_base::settings::get("VELMOR_STREAM_ORDER"));
  if (parsed.warning) VELMOR_WARN("scheduling", *parsed.warning);
  return parsed.mode;
}};

}  // namespace

StreamOrderMode stream_order_mode() { return kStreamOrderMode.get(); }

}  // namespace velmor_core::order_streaming
