/*
 * Builds the task group JSON from a scheduler state that it only reads. group_row writes one group
 * as an object and serves both the full listing and the lookup by name. The graph path picks the
 * groups to show, sums transfer figures per pair of group names, turns upstream names into edges,
 * sorts the nodes and writes parallel arrays. Three numberings meet there, all plain uint32_t: the
 * group id (index in s.groups), the node (index among the picked groups) and the position (place
 * in the sorted order). Sorting works on string views of the names, so the state must not change
 * during a call.
 */
#include "scheduler/observability/groups.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/json_fields.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vcs = velmor_core::scheduler;

namespace {

// A group without a prefix id, or with one past the end of s.prefixes, yields an empty name, so
// the reports still write the field.
std::string_view prefix_name(const vcs::SchedulerState& s, const vcs::SchedTaskGroup& g) {
  if (!g.prefix_id || *g.prefix_id >= s.prefixes.size()) return {};
  return s.prefixes[*g.prefix_id].name.view();
}

// Released through Erred; Forgotten is not counted.
uint64_t live_total(const vcs::SchedTaskGroup& g) {
  // Stops before index 7, the forgotten count. A group whose tasks are all forgotten therefore
  // totals 0, and the graph leaves it out unless `all` is set.
  uint64_t t = 0;
  for (size_t i = 0; i < 7; ++i) t += g.state_counts[i];
  return t;
}

// One code for the whole group, by the first count that is not zero: erred, processing, any of the
// three waiting kinds, memory, else 0. With 3 tasks in memory and 1 queued the code is 1; one
// erred task more makes it 6. Code 5 thus means that nothing is erred, running or waiting, though
// released tasks may remain.
uint8_t state_code(const vcs::SchedTaskGroup& g) {
  const auto& c = g.state_counts;
  if (c[6] != 0) return 6;
  if (c[4] != 0) return 4;
  if (uint64_t(c[1]) + c[2] + c[3] != 0) return 1;
  if (c[5] != 0) return 5;
  return 0;
}

// The running sum for one edge. The zero defaults matter, because edge_figures creates an entry on
// first access and adds to it at once.
struct EdgeFigures {
  uint64_t recv_logical_bytes = 0;
  uint64_t recv_wire_ns = 0;
  double recv_msgs = 0.0;
  void add(const velmor_core::TransferPrefixMetrics& m) {
    recv_logical_bytes = vcs::sat_add_u(recv_logical_bytes, m.recv_logical_bytes);
    recv_wire_ns = vcs::sat_add_u(recv_wire_ns, m.recv_wire_ns);
    recv_msgs += m.recv_msgs;
  }
};

}  // namespace

// Writes one complete object, so the writer must be at a place where a value may stand: the array
// of groups_report_json or the document root in compute_group_detail. The metadata and
// graph_generation keys are left out when there is nothing to write, so readers must treat both as
// optional.
void group_row(velmor_base::JsonWriter& w, const vcs::SchedulerState& s, const vcs::SchedTaskGroup& g,
               bool metadata) {
  // The names are in the index order of state_counts, which live_total and state_code also rely
  // on; reordering them would put counts under the wrong keys.
  static constexpr const char* kCountNames[8] = {"released", "waiting", "queued", "no_worker",
                                                 "processing", "memory", "erred", "forgotten"};
  w.begin_object();
  w.key("name");
  w.string(g.group.name.view());
  w.key("prefix");
  w.string(prefix_name(s, g));
  w.key("example_key");
  w.string(g.example_key.view());
  for (size_t i = 0; i < 8; ++i) {
    w.key(kCountNames[i]);
    w.u64(g.state_counts[i]);
  }
  // Can be less than the sum of the eight counts above: 3 in memory and 2 forgotten give a total
  // of 3.
  w.key("total");
  w.u64(live_total(g));
  w.key("erred_since_start");
  w.u64(g.erred_transitions);
  // Tasks whose latest run finished, released ones included; and those since forgotten.
  w.key("finished");
  w.u64(g.finished);
  w.key("finished_forgotten");
  w.u64(g.finished_forgotten);
  w.key("memory_bytes");
  w.i64(g.memory_bytes);
  w.key("cumulative_duration");
  w.f64(g.total_duration);
  w.key("cumulative_bytes");
  w.u64(g.total_nbytes);
  if (metadata && g.group_metadata) {
    w.key("metadata");
    w.string(*g.group_metadata);
  }
  if (g.graph_generation) {
    w.key("graph_generation");
    w.string(g.graph_generation->view());
  }
  // When the group was made, among the scheduler's groups (0 first): a page lists the newest
  // work first by it.
  w.key("order");
  // The index comes from the address, so `g` must be a reference to an element of s.groups itself;
  // for a copy of the group the subtraction is undefined.
  w.u64(static_cast<uint64_t>(&g - s.groups.data()));
  w.end_object();
}

std::string groups_report_json(const vcs::SchedulerState& s, bool metadata, uint64_t timestamp_ms) {
  std::vector<const vcs::SchedTaskGroup*> order;
  order.reserve(s.groups.size());
  for (const auto& g : s.groups) order.push_back(&g);
  // Larger live totals come first, then larger memory, then the name. Totals 5, 5 and 9 with
  // memory 10, 20 and 0 are listed as third, second, first.
  std::stable_sort(order.begin(), order.end(), [](const vcs::SchedTaskGroup* a, const vcs::SchedTaskGroup* b) {
    const uint64_t ta = live_total(*a), tb = live_total(*b);
    if (ta != tb) return ta > tb;
    if (a->memory_bytes != b->memory_bytes) return a->memory_bytes > b->memory_bytes;
    return a->group.name.view() < b->group.name.view();
  });
  velmor_base::JsonWriter w;
  w.begin_object();
  w.key("timestamp_ms");
  w.u64(timestamp_ms);
  w.key("groups");
  w.begin_array();
  for (const auto* g : order) group_row(w, s, *g, metadata);
  w.end_array();
  w.end_object();
  return w.take();
}

std::optional<std::string> compute_group_detail(const vcs::SchedulerState& s, std::string_view name, bool metadata) {
  auto it = s.group_ids.find(name);
  if (it == s.group_ids.end() || it->second >= s.groups.size()) return std::nullopt;
  velmor_base::JsonWriter w;
  group_row(w, s, s.groups[it->second], metadata);
  return w.take();
}

namespace {

// The graph's nodes: the selected groups in group-id order, and each group's node.
struct GraphNodes {
  std::vector<uint32_t> node_group;
  std::vector<uint32_t> group_node;  // UINT32_MAX for a group left out

  // Numbers the picked groups without gaps. If group 1 of three is left out, node_group is {0, 2}
  // and group_node is {0, UINT32_MAX, 1}.
  GraphNodes(const vcs::SchedulerState& s, bool all) : group_node(s.groups.size(), UINT32_MAX) {
    for (uint32_t gid = 0; gid < s.groups.size(); ++gid) {
      if (all || live_total(s.groups[gid]) != 0) {
        group_node[gid] = static_cast<uint32_t>(node_group.size());
        node_group.push_back(gid);
      }
    }
  }
  size_t size() const { return node_group.size(); }
};

// Edge figures by (consumer group, source group): departed workers' totals plus every live
// worker's latest heartbeat.
TextPairMap<EdgeFigures> edge_figures(const vcs::SchedulerState& s) {
  TextPairMap<EdgeFigures> edges;
  // The `key` half of the departed pair takes the consumer's place and the `worker` half the
  // source's, the same order as {group, source} below.
  for (const auto& [pair, m] : s.departed_transfer_source_groups) edges[{pair.key.view(), pair.worker.view()}].add(m);
  for (const auto& [addr, w] : s.workers) {
    for (const auto& [group, source, m] : w->metrics.transfer_source_groups) edges[{group, source}].add(m);
  }
  return edges;
}

// Upstream nodes of each node, sorted, without repeats or self-edges.
std::vector<std::vector<uint32_t>> upstream_nodes(const vcs::SchedulerState& s, const GraphNodes& nodes) {
  std::vector<std::vector<uint32_t>> upstream(nodes.size());
  for (uint32_t k = 0; k < nodes.size(); ++k) {
    const auto& g = s.groups[nodes.node_group[k]];
    for (const auto& name : g.group.inferred_upstream_group_names) {
      auto it = s.group_ids.find(name.view());
      // Names that match no group are skipped, as are groups left out of the graph just below. A
      // path through a left-out group is not bridged: its two neighbours get no edge between them.
      if (it == s.group_ids.end() || it->second >= nodes.group_node.size()) continue;
      const uint32_t up = nodes.group_node[it->second];
      // A self-edge would keep the node's pending count above zero, so topological_order could
      // never place it as ready.
      if (up == UINT32_MAX || up == k) continue;
      upstream[k].push_back(up);
    }
    std::sort(upstream[k].begin(), upstream[k].end());
    upstream[k].erase(std::unique(upstream[k].begin(), upstream[k].end()), upstream[k].end());
  }
  return upstream;
}

// Topological order, upstream first; ready nodes by (name, node). Nodes on a cycle, or below
// one, follow by name.
template <typename NameOf>
std::vector<uint32_t> topological_order(const std::vector<std::vector<uint32_t>>& upstream, NameOf name_of) {
  // Counts each node's unplaced upstream nodes and releases a node when its count reaches 0. If a
  // depends on c and b on nothing, b and c start ready and the order is b, c, a.
  const size_t n = upstream.size();
  std::vector<std::vector<uint32_t>> downstream(n);
  std::vector<size_t> pending(n);
  for (uint32_t k = 0; k < n; ++k) {
    pending[k] = upstream[k].size();
    for (uint32_t up : upstream[k]) downstream[up].push_back(k);
  }
  using Ready = std::pair<std::string_view, uint32_t>;
  // std::greater makes the smallest pair come out first, so the result does not depend on the
  // order in which nodes became ready.
  std::priority_queue<Ready, std::vector<Ready>, std::greater<Ready>> ready;
  for (uint32_t k = 0; k < n; ++k) {
    if (pending[k] == 0) ready.emplace(name_of(k), k);
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  std::vector<bool> placed(n, false);
  while (!ready.empty()) {
    const uint32_t k = ready.top().second;
    ready.pop();
    order.push_back(k);
    placed[k] = true;
    for (uint32_t d : downstream[k]) {
      if (--pending[d] == 0) ready.emplace(name_of(d), d);
    }
  }
  // Adding the unplaced nodes keeps `order` a full permutation, which dependency_rows needs to
  // fill its positions. Among these nodes an upstream one may stand after its consumer.
  std::vector<uint32_t> rest;
  for (uint32_t k = 0; k < n; ++k) {
    if (!placed[k]) rest.push_back(k);
  }
  std::stable_sort(rest.begin(), rest.end(), [&](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); });
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

// The dependencies in compressed rows over the order's positions, each edge with its figures
// (none when no transfer along it was reported).
struct DependencyRows {
  // Row p covers indices from indptr[p] up to, but not including, indptr[p + 1]; the leading 0
  // makes that hold for the first row.
  std::vector<uint32_t> indptr{0};
  std::vector<uint32_t> indices;
  // Parallel to `indices`. The pointers lead into the edge map, which must outlive the rows.
  std::vector<const EdgeFigures*> figures;
};

// For order {2, 0, 1}, where node 0 depends on 2 and node 1 on 0 and 2, the positions are {1, 2,
// 0}, indptr is {0, 0, 1, 3} and indices is {0, 0, 1}.
template <typename NameOf>
DependencyRows dependency_rows(const std::vector<uint32_t>& order, const std::vector<std::vector<uint32_t>>& upstream,
                               const TextPairMap<EdgeFigures>& edges, NameOf name_of) {
  std::vector<uint32_t> position(order.size());
  for (uint32_t p = 0; p < order.size(); ++p) position[order[p]] = p;
  DependencyRows deps;
  for (uint32_t node : order) {
    std::vector<uint32_t> ups;
    ups.reserve(upstream[node].size());
    for (uint32_t up : upstream[node]) ups.push_back(position[up]);
    // The upstream lists are sorted by node, which is not the order of positions, so each row is
    // sorted again.
    std::sort(ups.begin(), ups.end());
    for (uint32_t up_pos : ups) {
      deps.indices.push_back(up_pos);
      // The consumer's name goes first, as in edge_figures; swapped names would miss the entry or
      // find the opposite direction's.
      auto it = edges.find({name_of(node), name_of(order[up_pos])});
      deps.figures.push_back(it == edges.end() ? nullptr : &it->second);
    }
    deps.indptr.push_back(static_cast<uint32_t>(deps.indices.size()));
  }
  return deps;
}

// An edge without figures is written as 0, keeping the transfer arrays as long as dep_indices.
void write_dependency_rows(velmor_base::JsonWriter& w, const DependencyRows& deps) {
  using velmor_base::JsonWriter;
  auto index = [](JsonWriter& out, uint32_t v) { out.u64(v); };
  put_array(w, "dep_indptr", deps.indptr, index);
  put_array(w, "dep_indices", deps.indices, index);
  put_array(w, "dep_transfer_recv_logical_bytes", deps.figures,
            [](JsonWriter& out, const EdgeFigures* f) { out.u64(f ? f->recv_logical_bytes : 0); });
  put_array(w, "dep_transfer_recv_wire_ns", deps.figures,
            [](JsonWriter& out, const EdgeFigures* f) { out.u64(f ? f->recv_wire_ns : 0); });
  put_array(w, "dep_transfer_recv_msgs", deps.figures,
            [](JsonWriter& out, const EdgeFigures* f) { out.f64(f ? f->recv_msgs : 0.0); });
}

}  // namespace

std::string group_graph_json(const vcs::SchedulerState& s, bool all, bool metadata, uint64_t timestamp_ms) {
  const GraphNodes nodes(s, all);
  // Kept in a local because the dependency rows written at the end point into it.
  const TextPairMap<EdgeFigures> edges = edge_figures(s);
  const std::vector<std::vector<uint32_t>> upstream = upstream_nodes(s, nodes);
  auto name_of = [&](uint32_t node) { return s.groups[nodes.node_group[node]].group.name.view(); };
  const std::vector<uint32_t> order = topological_order(upstream, name_of);

  velmor_base::JsonWriter w;
  begin_report(w, timestamp_ms);
  // One array per field, the nodes in the order above.
  auto column = [&](const char* key, auto&& write_one) {
    put_array(w, key, order,
              [&](velmor_base::JsonWriter&, uint32_t node) { write_one(s.groups[nodes.node_group[node]]); });
  };
  column("names", [&](const vcs::SchedTaskGroup& g) { w.string(g.group.name.view()); });
  column("prefixes", [&](const vcs::SchedTaskGroup& g) { w.string(prefix_name(s, g)); });
  column("state", [&](const vcs::SchedTaskGroup& g) { w.u64(state_code(g)); });
  column("total", [&](const vcs::SchedTaskGroup& g) { w.u64(live_total(g)); });
  column("metadata", [&](const vcs::SchedTaskGroup& g) {
    // Writes null where group_row drops the key, since every column needs one entry per node to
    // stay aligned.
    if (metadata && g.group_metadata)
      w.string(*g.group_metadata);
    else
      w.null();
  });
  write_dependency_rows(w, dependency_rows(order, upstream, edges, name_of));
  w.end_object();
  return w.take();
}

std::string compute_groups(const vcs::SchedulerState& s, bool metadata) {
  return groups_report_json(s, metadata, timestamp_ms());
}
std::string compute_group_graph(const vcs::SchedulerState& s, bool all, bool metadata) {
  return group_graph_json(s, all, metadata, timestamp_ms());
}

}  // namespace velmor_scheduler::observability
