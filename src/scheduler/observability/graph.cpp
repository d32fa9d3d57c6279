/*
 * Exports the task graph as flat, index-based arrays and reports later state changes, so a reader
 * can load the graph once and then follow it. compute_graph records the event total as a cursor;
 * passing that back as `since` to compute_graph_transitions yields the changes logged after it.
 * Both carry a generation, which shows whether the graph behind the arrays has changed in the
 * meantime.
 */
#include "scheduler/observability/graph.hpp"

#include <algorithm>
#include <limits>

#include "core/keys.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vs = velmor_core::scheduler;

// Sums two counters, so a rise in either one gives a new generation.
uint64_t graph_generation(const vs::SchedulerState& s) { return s.graph_changes + s.clear_generation; }

GraphReport compute_graph(const vs::SchedulerState& s) {
  GraphReport r;
  r.timestamp_ms = timestamp_ms();
  r.cursor = s.events.events_total();
  r.generation = graph_generation(s);
  const size_t n = s.tasks.size();
  // What the walk needs is read in the map's own order, so the walk after the sort does not
  // chase each task record again.
  struct Entry {
    int32_t order;
    uint8_t state;
    std::string_view key;
    const velmor_core::SharedKeyList* deps;
  };
  // The entries hold views and pointers into s.tasks, so the task map must stay unchanged until
  // the walk is done.
  std::vector<Entry> order;
  order.reserve(n);
  for (const auto& [key, t] : s.tasks)
    order.push_back({t->priority ? t->priority->second : std::numeric_limits<int32_t>::max(),
                     static_cast<uint8_t>(t->state), key.view(), &t->dependencies});
  // Tasks without a priority carry the largest int32 and sort to the end. Ties are settled by key,
  // which makes the order the same from call to call for the same tasks.
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.key < b.key;
  });
  // Keys are peer text: the index hashes with the process secret.
  TextMap<uint32_t> index;
  index.reserve(n);
  // Filled completely before the walk, because a dependency may sort after the task that needs it.
  for (size_t i = 0; i < n; ++i) index.emplace(order[i].key, static_cast<uint32_t>(i));
  TextMap<uint32_t> prefixes;
  r.keys.reserve(n);
  r.prefix.reserve(n);
  r.state.reserve(n);
  r.dep_indptr.reserve(n + 1);
  // Task i's dependencies are dep_indices from dep_indptr[i] up to, not including, dep_indptr[i +
  // 1]. Three tasks with 0, 2 and 1 dependencies give 0, 0, 2, 3. The leading 0 makes the rule
  // hold for the first task too.
  r.dep_indptr.push_back(0);
  for (const auto& e : order) {
    r.keys.emplace_back(e.key);
    const std::string_view p = velmor_core::key_split(e.key);
    // The candidate id is the position the name will take in prefix_names, so names must be
    // appended only when the insert is fresh. Prefixes a, b, a give ids 0, 1, 0.
    auto [it, fresh] = prefixes.try_emplace(p, static_cast<uint32_t>(r.prefix_names.size()));
    if (fresh) r.prefix_names.emplace_back(p);
    r.prefix.push_back(it->second);
    r.state.push_back(e.state);
    for (const auto& d : *e.deps) {
      auto found = index.find(d.view());
      // A dependency that is no longer among the tasks is left out, so each index written refers
      // to an existing entry of keys.
      if (found != index.end()) r.dep_indices.push_back(found->second);
    }
    r.dep_indptr.push_back(static_cast<uint32_t>(r.dep_indices.size()));
  }
  return r;
}

GraphTransitionsReport compute_graph_transitions(const vs::SchedulerState& s, const GraphTransitionsQuery& q) {
  GraphTransitionsReport r;
  const uint64_t since = q.since.value_or(0);
  const uint64_t total = s.events.events_total();
  const uint64_t retained = s.events.len();
  // The log position of the oldest event still held. With 1000 logged and 300 retained it is 700.
  const uint64_t oldest = total - retained;
  r.cursor = total;
  r.generation = graph_generation(s);
  // Events after `since` have already left the log, so a partial list would mislead; the caller
  // gets the flag, cursor and generation but no changes.
  if (since < oldest) {
    r.dropped = true;
    return r;
  }
  // Continuing that example, a `since` of 990 starts at i = 290 and reads the last 10 events. A
  // `since` at or past the total reads none.
  for (uint64_t i = since - oldest; i < retained; ++i) {
    const auto& kind = s.events.at(static_cast<size_t>(i)).kind;
    if (const auto* t = std::get_if<vs::event::Transition>(&kind)) {
      r.keys.push_back(t->key.str());
      r.states.push_back(static_cast<uint8_t>(t->to));
    } else if (const auto* e = std::get_if<vs::event::TaskErred>(&kind)) {
      r.keys.push_back(e->key.str());
      r.states.push_back(static_cast<uint8_t>(velmor_core::SchedulerTaskState::Erred));
    }
  }
  return r;
}

namespace {
template <typename V>
void numbers(velmor_base::JsonWriter& w, const std::vector<V>& v) {
  w.begin_array();
  // The writer takes each value as an unsigned integer, so the uint8_t states come out as numbers
  // and not as characters.
  for (auto x : v) w.u64(x);
  w.end_array();
}
void texts(velmor_base::JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& x : v) w.string(x);
  w.end_array();
}
}  // namespace

void GraphReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("generation"); w.u64(generation);
  w.key("cursor"); w.u64(cursor);
  w.key("keys"); texts(w, keys);
  w.key("prefix_names"); texts(w, prefix_names);
  w.key("prefix"); numbers(w, prefix);
  w.key("state"); numbers(w, state);
  w.key("dep_indptr"); numbers(w, dep_indptr);
  w.key("dep_indices"); numbers(w, dep_indices);
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.end_object();
}

// keys and states run in parallel: entry i of one belongs to entry i of the other.
void GraphTransitionsReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("cursor"); w.u64(cursor);
  w.key("dropped"); w.boolean(dropped);
  w.key("keys"); texts(w, keys);
  w.key("states"); numbers(w, states);
  w.key("generation"); w.u64(generation);
  w.end_object();
}

}  // namespace velmor_scheduler::observability
