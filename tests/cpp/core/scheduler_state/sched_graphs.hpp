// Task graphs of the common shapes, as a client would submit them, for the scheduler
// tests and benchmarks: a chain, a map with a tree reduction, a 2-D blockwise stack of
// layers and diamonds on shared inputs. Priorities follow submission order.
#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"

namespace velmor_core::scheduler::testing {

struct Graph {
  std::vector<TaskSpec> tasks;
  std::vector<TaskKey> wanted;

  const TaskKey& add(std::string key, const std::vector<TaskKey>& deps = {}) {
    TaskSpec s;
    s.key = TaskKey(key);
    s.run_spec = RunSpec::blob(SharedBytes());
    s.dependencies = deps;
    s.priority = Priority{static_cast<int64_t>(tasks.size()), 0};
    tasks.push_back(std::move(s));
    return tasks.back().key;
  }
  size_t size() const { return tasks.size(); }
  // Appends another graph (its priorities continue after this one's).
  void append(Graph&& g) {
    const int64_t base = static_cast<int64_t>(tasks.size());
    for (TaskSpec& t : g.tasks) {
      t.priority.first += base;
      tasks.push_back(std::move(t));
    }
    wanted.insert(wanted.end(), g.wanted.begin(), g.wanted.end());
  }
};

inline std::string tuple_key(std::string_view name, std::initializer_list<long> idx) {
  std::string k = "('" + std::string(name) + "'";
  for (long i : idx) k += ", " + std::to_string(i);
  return k + ")";
}

// n tasks, each on the one before; the last is wanted.
inline Graph chain_graph(size_t n, std::string_view name = "chain-7a1c") {
  Graph g;
  TaskKey prev;
  for (size_t i = 0; i < n; ++i) {
    prev = g.add(tuple_key(name, {long(i)}), i ? std::vector<TaskKey>{prev} : std::vector<TaskKey>{});
  }
  if (n) g.wanted.push_back(prev);
  return g;
}

// n leaves reduced `fan_in` at a time down to one wanted root.
inline Graph map_tree_graph(size_t n, size_t fan_in = 4, std::string_view name = "map-2b9e") {
  Graph g;
  std::vector<TaskKey> level;
  for (size_t i = 0; i < n; ++i) level.push_back(g.add(tuple_key(name, {long(i)})));
  int depth = 0;
  while (level.size() > 1) {
    ++depth;
    std::vector<TaskKey> next;
    for (size_t i = 0; i < level.size(); i += fan_in) {
      std::vector<TaskKey> deps(level.begin() + long(i), level.begin() + long(std::min(level.size(), i + fan_in)));
      next.push_back(g.add(tuple_key("reduce-" + std::to_string(depth) + "-4c0d", {long(next.size())}), deps));
    }
    level = std::move(next);
  }
  if (!level.empty()) g.wanted.push_back(level[0]);
  return g;
}

// `layers` layers of rows x cols blocks; block (i, j) depends on the block (i, j) of the
// layer before. The last layer is wanted.
inline Graph blockwise_graph(size_t rows, size_t cols, size_t layers, std::string_view name = "blk") {
  Graph g;
  std::vector<TaskKey> prev;
  for (size_t l = 0; l < layers; ++l) {
    std::vector<TaskKey> cur;
    const std::string layer = std::string(name) + std::to_string(l) + "-5d1e";
    for (size_t i = 0; i < rows; ++i) {
      for (size_t j = 0; j < cols; ++j) {
        std::vector<TaskKey> deps;
        if (l) deps.push_back(prev[i * cols + j]);
        cur.push_back(g.add(tuple_key(layer, {long(i), long(j)}), deps));
      }
    }
    prev = std::move(cur);
  }
  g.wanted = prev;
  return g;
}

// `count` diamonds over `shared` common inputs: top on one input, two middles on the top,
// a wanted bottom on both middles and on the next input.
inline Graph diamond_graph(size_t count, size_t shared, std::string_view name = "dia") {
  Graph g;
  std::vector<TaskKey> inputs;
  for (size_t i = 0; i < shared; ++i) inputs.push_back(g.add(tuple_key(std::string(name) + "in-9f2a", {long(i)})));
  for (size_t d = 0; d < count; ++d) {
    const TaskKey top = g.add(tuple_key(std::string(name) + "top-9f2a", {long(d)}), {inputs[d % shared]});
    const TaskKey l = g.add(tuple_key(std::string(name) + "left-9f2a", {long(d)}), {top});
    const TaskKey r = g.add(tuple_key(std::string(name) + "right-9f2a", {long(d)}), {top});
    g.wanted.push_back(
        g.add(tuple_key(std::string(name) + "bottom-9f2a", {long(d)}), {l, r, inputs[(d + 1) % shared]}));
  }
  return g;
}

}  // namespace velmor_core::scheduler::testing
