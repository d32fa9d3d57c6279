// Graph ingestion. One call applies a whole submission in phases: tasks are made or
// updated (add_tasks), reverse edges follow in one pass per work list (reverse_deps),
// the new tasks' shape may give static homes and cohorts (homes), the client's wanted keys
// are recorded (mark_keys) and the recommendation loop places what is ready
// (transitions, release).
#include "core/scheduler/ingest.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/spans.hpp"
#include "core/scheduler/handlers/common.hpp"
#include "core/scheduler/homes.hpp"
#include "core/scheduler/placement.hpp"
#include "core/scheduler/transitions.hpp"

namespace velmor_core::scheduler {

namespace vlog = velmor_base::log;
namespace mc = velmor_core::metric_counters;
using S = SchedulerTaskState;

namespace {

constexpr std::string_view kIngestTarget = "velmor_core::scheduler::ingest";
// Written as the count of upstream groups named by the assignment's own table, so it stands for a
// given link and is not a tally of edges.
constexpr uint64_t kPinnedCount = std::numeric_limits<uint64_t>::max();
constexpr size_t kCycleKeysShown = 10;

using Entries = std::vector<std::pair<TaskKey, Priority>>;

// A dependency that a re-submitted task's new list no longer names. add_tasks records it by key,
// and reverse_deps applies it once every task of the submission exists.
struct EdgeRemoval {
  TaskKey dependency;
  TaskKey dependent;
};
// One entry for each dependency in a re-submitted task's new list, kept ones included. `new_edge`
// is true only when the old list lacked the key, and it decides whether link also adds the
// upstream group name.
struct EdgeAddition {
  TaskKey dependency;
  TaskKey dependent;
  bool new_edge = false;
};

// Metadata of exactly kMaxGroupMetadataBytes still passes; anything longer is dropped whole, not
// cut.
std::optional<SharedString> metadata_kept(const std::optional<SharedString>& m) {
  if (m && m->size() <= kMaxGroupMetadataBytes) return m;
  return std::nullopt;
}

template <typename V>
const V* table_entry(const GroupNameTable<V>* table, std::string_view name) {
  if (!table) return nullptr;
  auto it = table->find(name);
  return it == table->end() ? nullptr : &it->second;
}

// ByKey and Single carry one label for all their groups, while PerTask looks the label up by group
// name. The last std::get relies on the two checks above having ruled out the other forms.
std::optional<SharedString> generation_label(const GroupAssignment& a, std::string_view group) {
  if (const auto* b = std::get_if<GroupAssignment::ByKey>(&a.form)) return b->graph_generation;
  if (const auto* s = std::get_if<GroupAssignment::Single>(&a.form)) return s->graph_generation;
  const auto& p = std::get<GroupAssignment::PerTask>(a.form);
  if (const SharedString* g = table_entry(p.generations, group)) return *g;
  return std::nullopt;
}

// Pairwise for short lists, through a set for long ones.
bool list_contains(const std::vector<TaskKey>& list, const FlatKeySet* index, const TaskKey& key) {
  if (index) return index->contains(key);
  return std::find(list.begin(), list.end(), key) != list.end();
}

void run_loop(SchedulerState& s, Recommendations&& recs, StepMessages& out) {
  append_messages(out, s.transitions(std::move(recs)));
}

// One ingestion's working state.
class Ingestion {
 public:
  // Client and assignment are held by reference, so both must outlive this object.
  Ingestion(SchedulerState& s, const SharedString& client, const GroupAssignment& a, size_t n)
      : s_(s), client_(client), a_(a) {
    new_keys_.reserve(n);
    entries_.reserve(n);
  }

  // The phases pass their results through the members below, so their order matters: add_tasks
  // fills the task and edge lists, reverse_deps applies the edges and finds the resolved
  // dependents, find_cycles starts from those, and mark_and_transition reads `cycles_` and
  // `wanted_by_waiting_`. homes needs the entries from add_tasks and consumes them.
  void add_tasks(std::vector<TaskSpec>& specs);
  void reverse_deps();
  void homes();
  void find_cycles();
  StepMessages mark_and_transition(std::vector<TaskKey>& keys);

 private:
  uint32_t group_for_new(const TaskSpec& spec, size_t i, uint32_t prefix_id);
  std::optional<std::string_view> candidate_group(const TaskSpec& spec, size_t i) const;
  void link(TaskState& dep, TaskState& dependent, bool add_upstream);
  void index_dangling(const TaskKey& missing, const TaskKey& dependent);
  void resolve_dangling(TaskState& created);
  void sweep_dangling();

  SchedulerState& s_;
  const SharedString& client_;
  const GroupAssignment& a_;
  // Plain pointers to records that the scheduler's task table owns. They are used across the
  // phases, so no phase may drop a task before the last one has run.
  std::vector<TaskState*> new_keys_;
  // Also holds a key listed twice in one submission: the second spec finds the task the first one
  // made, so that task is in `new_keys_` as well.
  std::vector<TaskState*> resubmitted_;
  // One entry per spec, so a repeated key appears more than once until homes removes the extras.
  Entries entries_;
  std::vector<EdgeRemoval> removals_;
  std::vector<EdgeAddition> additions_;
  // Dependents of new keys that were waiting for them (the cycle walk starts there too).
  std::vector<TaskState*> resolved_dependents_;
  // New keys a Waiting dependent was already waiting for.
  std::vector<TaskKey> wanted_by_waiting_;
  std::vector<std::vector<TaskState*>> cycles_;
};

// A view into the assignment or the key: a group that exists needs no copy of its name.
std::optional<std::string_view> Ingestion::candidate_group(const TaskSpec& spec, size_t i) const {
  if (const auto* s = std::get_if<GroupAssignment::Single>(&a_.form)) return s->name.view();
  if (const auto* p = std::get_if<GroupAssignment::PerTask>(&a_.form)) {
    // A missing table, a list shorter than the submission or an empty slot falls through to the
    // group derived from the key.
    if (p->groups && i < p->groups->size() && (*p->groups)[i]) return (*p->groups)[i]->view();
  }
  return group_name_from_key(spec.key.view());
}

// Called for new tasks only, so a re-submitted task keeps the group it first joined. An existing
// group is reused by name, and otherwise one is appended and registered.
uint32_t Ingestion::group_for_new(const TaskSpec& spec, size_t i, uint32_t prefix_id) {
  auto make = [&](SharedString name) {
    // The id is the index the group is about to take, so it has to be read before the push_back.
    const auto id = static_cast<uint32_t>(s_.groups.size());
    SchedTaskGroup g;
    g.group.name = name;
    g.example_key = spec.key;
    g.prefix_id = prefix_id;
    s_.groups.push_back(std::move(g));
    s_.group_ids.emplace(std::move(name), id);
    return id;
  };
  const std::optional<std::string_view> name = candidate_group(spec, i);
  if (!name) {
    // Without a candidate name the task joins a group derived from its prefix's name. This path
    // merges no generation label and reads no metadata.
    const TaskKey unassigned = unassigned_group_name(s_.prefixes[prefix_id].name.view());
    auto it = s_.group_ids.find(unassigned);
    return it != s_.group_ids.end() ? it->second : make(unassigned);
  }
  const std::optional<SharedString> label = generation_label(a_, *name);
  if (auto it = s_.group_ids.find(*name); it != s_.group_ids.end()) {
    // An existing group only has its label merged. Metadata and upstream names are read solely
    // when the group is made, so later submissions do not change them here.
    merge_graph_generation(s_.groups[it->second].graph_generation, label);
    return it->second;
  }
  const uint32_t id = make(SharedString(*name));
  SchedTaskGroup& g = s_.groups[id];
  std::optional<SharedString> metadata;
  if (const auto* single = std::get_if<GroupAssignment::Single>(&a_.form)) {
    metadata = metadata_kept(single->group_metadata);
  } else if (const auto* p = std::get_if<GroupAssignment::PerTask>(&a_.form)) {
    if (const SharedString* m = table_entry(p->metadata, *name)) metadata = metadata_kept(*m);
    if (const auto* ups = table_entry(p->upstream, *name)) {
      for (const SharedString& u : *ups) {
        auto& names = g.group.inferred_upstream_group_names;
        // The name list is searched first so that a name repeated in the table is listed once; the
        // count is simply overwritten.
        if (std::find(names.begin(), names.end(), u) == names.end()) names.push_back(u);
        g.group.inferred_upstream_counts.insert_or_assign(u, kPinnedCount);
      }
    }
  }
  if (metadata) g.group_metadata = metadata->str();
  merge_graph_generation(g.graph_generation, label);
  return id;
}

// Makes or updates the forward side only: records, counts and dependency lists. Dependents wait
// for reverse_deps, because a spec may name a dependency that comes later in the same list.
void Ingestion::add_tasks(std::vector<TaskSpec>& specs) {
  auto guard = spans::span("scheduler.ingest.add_tasks");
  s_.tasks.reserve(s_.tasks.size() + specs.size());
  const bool coords = placement_settings().homes_on;
  // Only the first key is probed, to decide on reserving room. If it is not a tuple key, a later
  // tuple key still creates the table on demand.
  if (coords && !specs.empty() && tuple_key_coords(specs.front().key.view())) {
    // Tuple keys come in whole graphs: room for all of them at once.
    if (!s_.task_coords) s_.task_coords.emplace();
    s_.task_coords->reserve(s_.task_coords->size() + specs.size());
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    TaskSpec& spec = specs[i];
    const uint32_t prefix_id = s_.get_or_create_prefix(spec.key.view());
    TaskState* t = s_.task(spec.key);
    const bool is_new = t == nullptr;
    if (is_new) {
      const uint32_t group_id = group_for_new(spec, i, prefix_id);
      auto rec = std::make_unique<TaskState>();
      rec->key = spec.key;
      rec->prefix_id = prefix_id;
      rec->group_id = group_id;
      // Taken before the move into the table, which leaves `rec` empty.
      t = rec.get();
      s_.tasks.emplace(spec.key, std::move(rec));
      s_.prefixes[prefix_id].state_counts[static_cast<size_t>(S::Released)] += 1;
      s_.groups[group_id].state_counts[static_cast<size_t>(S::Released)] += 1;
      s_.n_tasks->fetch_add(1, std::memory_order_relaxed);
      if (coords) {
        if (auto c = tuple_key_coords(spec.key.view())) {
          if (!s_.task_coords) s_.task_coords.emplace();
          s_.task_coords->insert_or_assign(spec.key, std::move(*c));
        }
      }
    }
    // From here on new and re-submitted tasks are treated alike: the submission's values overwrite
    // the old ones, and the task's state is left alone. The spec is partly moved from, but its key
    // stays usable.
    t->run_spec = std::move(spec.run_spec);
    t->priority = spec.priority;
    // A negative size estimate is stored as 0.
    t->expected_nbytes = std::max<int64_t>(spec.expected_nbytes, 0);
    t->retries = spec.retries;
    t->trace_ctx = spec.trace_ctx;
    t->worker_restrictions = std::move(spec.worker_restrictions);
    entries_.emplace_back(t->key, spec.priority);

    // dedup_dependencies gives nothing when there is no repeat, and then the original list is
    // moved in untouched. [a, b, a] becomes [a, b].
    std::vector<TaskKey> deps =
        dedup_dependencies(spec.dependencies).value_or(std::move(spec.dependencies));
    if (is_new) {
      new_keys_.push_back(t);
    } else {
      resubmitted_.push_back(t);
      const auto& old = t->dependencies;
      // Compares pairwise up to 256 key pairs and builds two sets beyond that: 16 old against 16
      // new keys gives 256 and stays pairwise, 17 against 16 gives 272 and uses the sets.
      const bool wide = old.size() * deps.size() > 256;
      FlatKeySet old_index, new_index;
      if (wide) {
        old_index.insert(old.begin(), old.end());
        new_index.insert(deps.begin(), deps.end());
      }
      // With old list [a, b] and new list [b, c], this records the removal of a, then b as a kept
      // edge and c as a new one.
      for (const TaskKey& d : old) {
        if (!list_contains(deps, wide ? &new_index : nullptr, d)) removals_.push_back({d, t->key});
      }
      for (const TaskKey& d : deps) {
        const bool fresh = wide ? !old_index.contains(d) : std::find(old.begin(), old.end(), d) == old.end();
        additions_.push_back({d, t->key, fresh});
      }
    }
    // Assigned after the comparison, since `old` above refers to the very list replaced here.
    t->dependencies = SharedKeyList(std::move(deps));
  }
}

// Records the reverse edge. The prefix count rises only if the dependent was not in the set yet,
// so linking a kept edge again does not count it twice; the upstream group name is governed by
// `add_upstream` alone.
void Ingestion::link(TaskState& dep, TaskState& dependent, bool add_upstream) {
  const bool inserted = dep.dependents.insert(dependent.key);
  if (inserted && dep.prefix_id != dependent.prefix_id) {
    s_.prefixes[dep.prefix_id].dependents[s_.prefixes[dependent.prefix_id].name] += 1;
  }
  if (add_upstream && dep.group_id && dependent.group_id && *dep.group_id != *dependent.group_id) {
    add_inferred_upstream_group_name(s_.groups[*dependent.group_id].group, s_.groups[*dep.group_id].group.name);
  }
}

// Files a dependent under a dependency that has no task. The list is not checked for repeats, so
// `dangling_edges` counts entries and not distinct edges.
void Ingestion::index_dangling(const TaskKey& missing, const TaskKey& dependent) {
  s_.dangling_dependents[missing].push_back(dependent);
  s_.dangling_edges += 1;
}

// Links a new task to older tasks that named it before it existed. Entries can be stale, because
// dropping a dependency does not clean this index, so each one is checked against the dependent's
// current list before it is linked.
void Ingestion::resolve_dangling(TaskState& created) {
  auto it = s_.dangling_dependents.find(created.key);
  if (it == s_.dangling_dependents.end()) return;
  std::vector<TaskKey> waiting = std::move(it->second);
  s_.dangling_dependents.erase(it);
  // Clamped so that the unsigned count cannot wrap below zero.
  s_.dangling_edges -= std::min<uint64_t>(s_.dangling_edges, waiting.size());
  for (const TaskKey& k : waiting) {
    TaskState* d = s_.task(k);
    // Gone, re-submitted without the key, or linked already (listed twice).
    if (!d || created.dependents.contains(d->key)) continue;
    const auto& deps = d->dependencies;
    if (std::find(deps.begin(), deps.end(), created.key) == deps.end()) continue;
    link(created, *d, true);
    resolved_dependents_.push_back(d);
    // This dependent is already blocked on the new key, so it becomes a waiter, and the key is
    // noted so that mark_and_transition starts it even if no client asked for it.
    if (d->state == S::Waiting && d->waiting_on.contains(created.key)) {
      created.waiters.insert(d->key);
      wanted_by_waiting_.push_back(created.key);
    }
  }
}

// Drops entries whose dependent is gone or no longer lists the missing key. It runs only when the
// entry count reaches a threshold, so most of the cost is spread over many submissions.
void Ingestion::sweep_dangling() {
  if (s_.dangling_edges < s_.dangling_sweep_at) return;
  uint64_t live = 0;
  boost::unordered::erase_if(s_.dangling_dependents, [&](auto& entry) {
    const TaskKey& missing = entry.first;
    std::erase_if(entry.second, [&](const TaskKey& k) {
      const TaskState* d = s_.task(k);
      if (!d) return true;
      const auto& deps = d->dependencies;
      return std::find(deps.begin(), deps.end(), missing) == deps.end();
    });
    live += entry.second.size();
    return entry.second.empty();
  });
  s_.dangling_edges = live;
  // The next sweep waits until the count has doubled, with a floor of 1024: 3000 live entries set
  // it to 6000, while 200 set it to 1024.
  s_.dangling_sweep_at = std::max<uint64_t>(1024, 2 * live);
}

// Runs after add_tasks has handled every spec, so a dependency not found here has no task at all,
// whatever the order of the specs. Such edges go to the dangling index.
void Ingestion::reverse_deps() {
  auto guard = spans::span("scheduler.ingest.reverse_deps");
  for (const EdgeRemoval& e : removals_) {
    TaskState* d = s_.task(e.dependency);
    // No task means there is no reverse edge to erase. An entry left in the dangling index is
    // dropped later by resolve_dangling or sweep_dangling.
    if (!d) continue;
    const bool was = d->dependents.erase(e.dependent) > 0;
    TaskState* k = s_.task(e.dependent);
    // The counts below are lowered only if the edge was really recorded.
    if (!k || !was) continue;
    if (d->prefix_id != k->prefix_id) {
      auto& links = s_.prefixes[d->prefix_id].dependents;
      if (auto it = links.find(s_.prefixes[k->prefix_id].name); it != links.end()) {
        // The last link removes the entry, so no prefix stays listed with a count of zero.
        if (it->second <= 1) {
          links.erase(it);
        } else {
          it->second -= 1;
        }
      }
    }
    if (d->group_id && k->group_id && *d->group_id != *k->group_id) {
      remove_inferred_upstream_group_name(s_.groups[*k->group_id].group, s_.groups[*d->group_id].group.name.view());
    }
  }
  for (const EdgeAddition& e : additions_) {
    TaskState* d = s_.task(e.dependency);
    if (!d) {
      index_dangling(e.dependency, e.dependent);
      continue;
    }
    TaskState* k = s_.task(e.dependent);
    if (!k) continue;
    link(*d, *k, e.new_edge);
  }
  for (TaskState* k : new_keys_) {
    for (const TaskKey& dk : k->dependencies) {
      TaskState* d = s_.task(dk);
      if (!d) {
        index_dangling(dk, k->key);
        continue;
      }
      link(*d, *k, true);
    }
  }
  for (TaskState* k : new_keys_) resolve_dangling(*k);
  sweep_dangling();
}

void Ingestion::find_cycles() {
  // A cycle needs an edge this ingestion added: from a new or re-submitted task's list, or
  // a dependency a new key resolved. When only new keys added edges, a walk leaving them
  // never returns (older tasks depend on older tasks only).
  const bool within = resubmitted_.empty() && resolved_dependents_.empty();
  // A task may appear in several of these lists; the search gives each one a single node.
  std::vector<TaskState*> from = new_keys_;
  from.insert(from.end(), resubmitted_.begin(), resubmitted_.end());
  from.insert(from.end(), resolved_dependents_.begin(), resolved_dependents_.end());
  cycles_ = find_dependency_cycles(s_, from, within);
}

// Tries the cheap answer first, one home for a small graph, and otherwise infers strands and
// lanes. Every early return leaves the tasks without static homes from this step, and they are
// still placed later.
void Ingestion::homes() {
  if (entries_.empty() || !placement_settings().homes_on) return;
  auto guard = spans::span("scheduler.ingest.homes");
  if (s_.workers.size() == 0) return;
  Entries entries = std::move(entries_);
  // A repeated key always puts its task in `resubmitted_`, so this pass can be skipped when that
  // list is empty.
  if (!resubmitted_.empty()) {
    // A key listed twice keeps one entry: its last priority.
    KeyMap<size_t> last;
    for (size_t i = 0; i < entries.size(); ++i) last.insert_or_assign(entries[i].first, i);
    // For keys A, B, A the last positions are A = 2 and B = 1, so the entry at 0 is dropped and B,
    // A remain.
    size_t out = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (last.find(entries[i].first)->second == i) entries[out++] = std::move(entries[i]);
    }
    entries.resize(out);
  }
  // infer_structure uses positions in this order as task indices, so the sort must come before the
  // keys are taken out.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Task and cohort node indices are 32-bit, and their total must stay below kNone32, the largest
  // such value.
  if (s_.cohorts.node_count() + entries.size() >= kNone32) return;
  uint64_t threads = 0;
  for (const auto& [addr, w] : s_.workers) threads = sat_add_u(threads, w->nthreads);
  // The cap is the tasks per thread, rounded up: 1000 tasks on 16 threads give 63.
  const uint32_t cap = lane_cap_for(entries.size(), threads);
  std::vector<TaskKey> keys;
  keys.reserve(entries.size());
  for (auto& e : entries) keys.push_back(std::move(e.first));
  if (auto home = small_graph_home(s_, keys)) {
    for (const TaskKey& k : keys) s_.graph_homes.insert_or_assign(k, *home);
    return;
  }
  const Structure st = infer_structure(s_, keys, cap, s_.workers.size());
  // With fewer lanes than workers the result is discarded: on 8 workers, 8 lanes are applied and 7
  // are not.
  if (st.lane_count < s_.workers.size()) return;
  apply_structure(s_, keys, st);
}

// Records the wanted keys, then runs up to three rounds of transitions: cycle errors, the wanted
// work, and queued tasks that can now be released. All messages gather in one result.
StepMessages Ingestion::mark_and_transition(std::vector<TaskKey>& keys) {
  Recommendations recs;
  std::vector<ClientMessage> answers;
  {
    auto guard = spans::span("scheduler.ingest.mark_keys");
    // The lookup is not checked; ingest_graph adds the client before it reaches this point.
    ClientRecord& c = s_.clients.find(client_)->second;
    for (TaskKey& key : keys) {
      TaskState* t = s_.task(key);
      if (!t) {
        // Recording it would leave a wanted key with no task to want.
        vlog::emit_event(vlog::Level::Warn, kIngestTarget,
                         fmt::format("Client {} wants unknown key {}; not recorded",
                                     velmor_base::debug_str(client_.view()), velmor_base::debug_str(key.view())),
                         {});
        continue;
      }
      t->who_wants.insert(client_);
      // Only a Released task needs a push. A task in memory or erred is answered at once from its
      // record, and in other states being listed in `who_wants` is enough.
      switch (t->state) {
        case S::Released:
          recs.insert_or_assign(t->key, S::Waiting);
          break;
        case S::Memory:
          answers.emplace_back(to_client::KeyInMemory{t->key});
          break;
        case S::Erred: {
          Bytes text;
          // An erred task without a stored exception is reported with empty bytes.
          if (t->exception) text.assign(t->exception->span().begin(), t->exception->span().end());
          answers.emplace_back(to_client::TaskErred{t->key, std::move(text)});
          break;
        }
        default:
          break;
      }
      c.wants_what.insert(std::move(key));
    }
    for (const TaskKey& k : wanted_by_waiting_) {
      // The state is checked again because the key may have been noted for a task that needs no
      // start; a key the client also wants still has one recommendation.
      if (const TaskState* t = s_.task(k); t && t->state == S::Released) recs.insert_or_assign(k, S::Waiting);
    }
  }

  StepMessages out;
  {
    auto guard = spans::span("scheduler.ingest.transitions");
    if (!cycles_.empty()) {
      Recommendations erred;
      for (const auto& cycle : cycles_) {
        const SharedBytes text = SharedBytes::copy_of(cycle_error_text(cycle));
        for (TaskState* t : cycle) {
          // Erased before the state check, so no member of a cycle is sent to Waiting, where it
          // would wait on the others without end.
          recs.erase(t->key);
          if (t->state != S::Released && t->state != S::Waiting) continue;
          t->exception = text;
          // Clears any earlier traceback, which would not belong to the new error text.
          t->traceback.reset();
          erred.insert_or_assign(t->key, S::Erred);
        }
      }
      // Errors run before the wanted work, so tasks that depend on a cycle meet its members
      // already erred.
      run_loop(s_, std::move(erred), out);
    }
    run_loop(s_, std::move(recs), out);
    if (!answers.empty()) {
      // The direct answers go after the messages that the transitions produced for this client.
      auto& list = out.first[client_];
      list.insert(list.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
    }
  }
  {
    auto guard = spans::span("scheduler.ingest.release");
    Recommendations more;
    maybe_release_queued(s_, more);
    if (!more.empty()) run_loop(s_, std::move(more), out);
  }
  return out;
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------------------

GroupAssignment GroupAssignment::for_update_graph(const std::optional<SharedString>& group,
                                                  const std::optional<SharedString>& group_metadata,
                                                  const std::optional<SharedString>& graph_generation) {
  GroupAssignment a;
  if (group) {
    a.form = Single{*group, group_metadata, graph_generation};
  } else {
    a.form = ByKey{graph_generation};
  }
  return a;
}

void merge_graph_generation(std::optional<SharedString>& slot, const std::optional<SharedString>& label) {
  if (!label) return;
  if (!slot) {
    slot = label;
    return;
  }
  // The mixed label absorbs all others: labels x, then y, then x leave the slot mixed.
  if (*slot == *label || slot->view() == kMixedGraphGeneration) return;
  if (label->view() == kMixedGraphGeneration) {
    slot = label;
    return;
  }
  slot = SharedString(kMixedGraphGeneration);
}

// Parses the key's text. For ('x-1a2b', 3, 0) it skips past the closing quote, then reads the item
// after each comma, giving 3 and then 0.
std::optional<std::vector<int64_t>> tuple_key_coords(std::string_view key) {
  if (key.size() < 2 || key.front() != '(' || key.back() != ')') return std::nullopt;
  std::string_view rest = key.substr(1, key.size() - 2);
  // The name: a quoted first element, closed by the same quote.
  size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  const char q = rest[start];
  if (q != '\'' && q != '"') return std::nullopt;
  const size_t close = rest.find(q, start + 1);
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  std::vector<int64_t> out;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    // Only the leading comma is consumed, so the item's text stays in `rest` and the next pass
    // looks for the comma after it.
    const size_t next = rest.find(',');
    std::string_view item = rest.substr(0, next);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The whole item must be an integer that fits in 64 bits. Items such as 1.5, a nested name or
    // the empty one after a trailing comma are skipped, and the others are still collected.
    if (!item.empty() && ec == std::errc() && p == item.data() + item.size()) out.push_back(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<TaskKey>> dedup_dependencies(const std::vector<TaskKey>& deps) {
  const size_t n = deps.size();
  if (n < 2) return std::nullopt;
  // Up to 16 keys need at most 120 comparisons and no allocation when there is no repeat, the
  // usual reason to return early.
  if (n <= 16) {
    bool dup = false;
    for (size_t i = 1; i < n && !dup; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (deps[i] == deps[j]) {
          dup = true;
          break;
        }
      }
    }
    if (!dup) return std::nullopt;
    std::vector<TaskKey> out;
    for (const TaskKey& k : deps) {
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    return out;
  }
  FlatKeySet seen;
  seen.reserve(n);
  size_t first_dup = n;
  for (size_t i = 0; i < n; ++i) {
    if (!seen.insert(deps[i]).second) {
      first_dup = i;
      break;
    }
  }
  if (first_dup == n) return std::nullopt;
  // Everything before the first repeat is distinct and already in `seen`, so it is copied whole.
  // For an order like a, b, a, c, b this starts with a, b, adds c and skips the last b.
  std::vector<TaskKey> out(deps.begin(), deps.begin() + static_cast<ptrdiff_t>(first_dup));
  for (size_t i = first_dup + 1; i < n; ++i) {
    if (seen.insert(deps[i]).second) out.push_back(deps[i]);
  }
  return out;
}

// The explicit stack lets long dependency chains be walked without deep recursion. Each task gets
// one node, and each node's dependencies are scanned once.
std::vector<std::vector<TaskState*>> find_dependency_cycles(SchedulerState& s, const std::vector<TaskState*>& from,
                                                            bool within) {
  // Strongly connected components (Tarjan), walked with an explicit stack.
  constexpr uint32_t kUnvisited = std::numeric_limits<uint32_t>::max();
  // `index` is the order of the visit and `low` the smallest index known to be reachable on the
  // stack. `next_dep` is where the scan resumes after a dependency has been walked.
  struct Node {
    TaskState* t;
    uint32_t index = kUnvisited;
    uint32_t low = 0;
    uint32_t next_dep = 0;
    bool on_stack = false;
    bool self_loop = false;
  };
  std::vector<Node> nodes;
  boost::unordered_flat_map<const TaskState*, uint32_t> id;
  nodes.reserve(from.size());
  id.reserve(from.size());
  for (TaskState* t : from) {
    if (id.emplace(t, static_cast<uint32_t>(nodes.size())).second) nodes.push_back(Node{t});
  }
  // A task in memory waits for nothing and one that erred waits no more: no cycle
  // passes through them, and the walk stops there.
  auto settled = [](const TaskState& t) { return t.state == S::Memory || t.state == S::Erred; };
  std::vector<std::vector<TaskState*>> cycles;
  std::vector<uint32_t> stack, call;
  uint32_t counter = 0;
  auto visit = [&](uint32_t v) {
    nodes[v].index = nodes[v].low = counter++;
    nodes[v].on_stack = true;
    stack.push_back(v);
    call.push_back(v);
  };
  // Fixed before the walk: nodes appended later are visited as soon as they are found and need no
  // turn as roots.
  const size_t roots = nodes.size();
  for (uint32_t r = 0; r < roots; ++r) {
    if (nodes[r].index != kUnvisited || settled(*nodes[r].t)) continue;
    visit(r);
    while (!call.empty()) {
      // Nodes are addressed by number, because the push_back below can move them in memory.
      const uint32_t v = call.back();
      const auto& deps = nodes[v].t->dependencies;
      if (nodes[v].next_dep < deps.size()) {
        TaskState* d = s.task(deps[nodes[v].next_dep++].view());
        if (!d || settled(*d)) continue;
        uint32_t w;
        if (auto it = id.find(d); it != id.end()) {
          w = it->second;
        } else {
          if (within) continue;
          w = static_cast<uint32_t>(nodes.size());
          id.emplace(d, w);
          nodes.push_back(Node{d});
        }
        // Kept as a flag, since a task that depends on itself forms a component of one, just like
        // a task on no cycle.
        if (w == v) {
          nodes[v].self_loop = true;
        } else if (nodes[w].index == kUnvisited) {
          visit(w);
        } else if (nodes[w].on_stack) {
          // A visited node that has left the stack belongs to a finished component, and an edge to
          // it cannot close a cycle.
          nodes[v].low = std::min(nodes[v].low, nodes[w].index);
        }
        continue;
      }
      call.pop_back();
      // Hands the finished node's `low` to the node that led to it, as the return of a recursive
      // call would.
      if (!call.empty()) nodes[call.back()].low = std::min(nodes[call.back()].low, nodes[v].low);
      // A node that reaches an earlier one stays on the stack, to be popped with the component's
      // first node.
      if (nodes[v].low != nodes[v].index) continue;
      std::vector<TaskState*> component;
      uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        nodes[w].on_stack = false;
        component.push_back(nodes[w].t);
      } while (w != v);
      if (component.size() > 1 || nodes[v].self_loop) {
        // Popping gives the latest visit first. If a needs b, b needs c and c needs a, the pops
        // are c, b, a, and the reversal lists a, b, c.
        std::reverse(component.begin(), component.end());
        cycles.push_back(std::move(component));
      }
    }
  }
  return cycles;
}

std::string cycle_error_text(const std::vector<TaskState*>& cycle) {
  std::string out = "Dependency cycle among tasks: [";
  for (size_t i = 0; i < cycle.size() && i < kCycleKeysShown; ++i) {
    if (i) out += ", ";
    velmor_base::append_debug_str(out, cycle[i]->key.view());
  }
  // A cycle of 12 tasks shows 10 keys and then "... 2 more".
  if (cycle.size() > kCycleKeysShown) out += fmt::format(", ... {} more", cycle.size() - kCycleKeysShown);
  out += "]";
  return out;
}

// ---- ingestion ---------------------------------------------------------------------------------

StepMessages SchedulerState::ingest_graph(std::vector<TaskSpec> tasks_in,
                                                                       std::vector<TaskKey> keys,
                                                                       const SharedString& client,
                                                                       const GroupAssignment& assignment) {
  // Runs the phases in order and counts the resulting messages. The specs are consumed on the way,
  // since add_tasks moves run specs, restrictions and dependency lists out of them.
  auto outer = spans::span("scheduler.handle_update_graph");
  if (outer) outer->count = tasks_in.size();
  const auto t0 = std::chrono::steady_clock::now();
  mc::bump(mc::scheduler.tasks_submitted, tasks_in.size());
  graph_changes += 1;
  // mark_and_transition expects a record for this client, so a first-time client is added here.
  if (clients.find(client) == clients.end()) add_client(client);

  Ingestion in(*this, client, assignment, tasks_in.size());
  in.add_tasks(tasks_in);
  in.reverse_deps();
  in.find_cycles();
  // Comes before the transitions, so that homes and cohorts are in place when tasks are assigned.
  in.homes();
  auto out = in.mark_and_transition(keys);

  uint64_t to_workers = 0, to_clients = 0;
  for (const auto& [w, list] : out.second) to_workers += list.size();
  for (const auto& [c, list] : out.first) to_clients += list.size();
  mc::bump(mc::scheduler.messages_sent_to_workers, to_workers);
  mc::bump(mc::scheduler.messages_sent_to_clients, to_clients);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  mc::scheduler.handle_update_graph.add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)));
  return out;
}

}  // namespace velmor_core::scheduler
