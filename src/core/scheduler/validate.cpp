/*
 * Checks a SchedulerState for contradictions in its duplicated bookkeeping and reports the first
 * one found, with a message, the task concerned if there is one, and detail lines. The state is
 * taken by const reference, and totals are recomputed from the tasks and transfer records, then
 * compared with the stored counters. try_validate_state runs tasks, workers, clients, counters,
 * queues, parked cohorts, claims, pins and transfers in that order, stopping at the first error;
 * the narrower entry points run one part alone. Inside, a check yields an optional error, which
 * the public functions turn into an Err or Ok result. Helper tables keep pointers and views into
 * the state, so it must not change while a check runs.
 */
#include "core/scheduler/validate.hpp"

#include <array>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace velmor_core::scheduler {

namespace {

using S = SchedulerTaskState;
using velmor_base::Err;
using velmor_base::Ok;
// Internally a check yields the error it found, or nothing.
using Found = std::optional<ValidationError>;

// ---- debug forms of the values in detail lines ------------------------------------------

void quoted(std::string& out, std::string_view s) { velmor_base::append_debug_str(out, s); }

// Elements must convert to std::string_view. They print in the container's own iteration order, so
// the order in a detail line carries no meaning; an empty range prints as {}.
template <typename Range>
std::string set_form(const Range& r) {
  std::string out = "{";
  bool first = true;
  for (const auto& e : r) {
    if (!first) out += ", ";
    first = false;
    quoted(out, std::string_view(e));
  }
  out += '}';
  return out;
}

// Prints in list order and keeps repeated keys, with square brackets to tell a dependency list
// from the braces of a set.
std::string list_form(const SharedKeyList& l) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : l) {
    if (!first) out += ", ";
    first = false;
    quoted(out, e.view());
  }
  out += ']';
  return out;
}

// Keys and values must both offer view(); one entry prints as a quoted key, a colon and a quoted
// value.
template <typename Map>
std::string text_map_form(const Map& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    quoted(out, k.view());
    out += ": ";
    quoted(out, v.view());
  }
  out += '}';
  return out;
}

// The text inside is quoted, so a present but empty address prints as Some("") and stays distinct
// from None.
std::string opt_text(const std::optional<SharedString>& a) {
  if (!a) return "None";
  std::string out = "Some(";
  quoted(out, a->view());
  out += ')';
  return out;
}

// The unquoted counterpart of opt_text for values fmt can format directly: root 7 prints as
// Some(7), a missing root as None.
template <typename T>
std::string opt_plain(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string_view name(S st) { return to_text(st); }
// Whatever is not Cohort prints as Pull, so a further PinSource value would need its own branch
// here.
std::string_view pin_source_name(PinSource p) { return p == PinSource::Cohort ? "Cohort" : "Pull"; }

// The returned error converts to an engaged Found at the call sites. Findings about a worker,
// client or counter pass nullopt for the task and name their subject in the details.
ValidationError fail(std::string_view message, std::optional<std::string_view> task,
                     std::vector<std::string> details = {}) {
  return err(message, task, std::move(details));
}

// Decided by the holders, not by the state field, so a dependency whose state disagrees with its
// who_has is judged here by where its data is recorded.
bool in_memory(const TaskState& d) { return !d.who_has.empty(); }

// Membership in dependency lists. Short lists are scanned; a long list (a wide fan-in,
// whose every input asks whether the consumer lists it) gets a set, built once per run.
class ListIndex {
 public:
  // A list of 32 keys is scanned, one of 33 goes through the cached set. The answer is the same
  // either way; only the cost differs.
  bool contains(const TaskState& t, const TaskKey& key) {
    const SharedKeyList& l = t.dependencies;
    if (l.size() <= kScanUpTo) {
      for (const auto& k : l) {
        if (k == key) return true;
      }
      return false;
    }
    // The cache is keyed by the task's address and is not refreshed, so one ListIndex may serve
    // only a stretch in which tasks neither move nor change their dependencies.
    auto it = sets_.find(&t);
    if (it == sets_.end()) {
      FlatKeySet set;
      set.reserve(l.size());
      for (const auto& k : l) set.insert(k);
      it = sets_.emplace(&t, std::move(set)).first;
    }
    return it->second.contains(key);
  }

 private:
  // Largest list that is scanned directly; up to this length no set is built or stored.
  static constexpr size_t kScanUpTo = 32;
  boost::unordered_flat_map<const TaskState*, FlatKeySet> sets_;
};

// The root of a cohort node by its parent links, none for a node outside the union-find.
std::optional<uint32_t> cohort_root(const Cohorts& c, uint32_t node) {
  // The range test has to come before the first read of parent[node], since a task may carry a
  // node number the union-find does not have.
  if (node >= c.node_count()) return std::nullopt;
  uint32_t x = node;
  for (size_t steps = 0; c.parent[x] != x; ++steps) {
    // A sound chain visits a node at most once, so taking more steps than there are nodes means
    // the links form a cycle. With 3 nodes and links 0 to 1 and 1 to 0, the walk gives up at steps
    // = 4 instead of looping forever. A parent outside the range also ends the walk before it is
    // used as an index.
    if (steps > c.node_count() || c.parent[x] >= c.node_count()) return std::nullopt;
    x = c.parent[x];
  }
  return x;
}

// The record is filed under the pair (task key, destination worker), so there is at most one per
// copy target. The pointer leads into the map and holds only while the map is unchanged.
const PendingTransfer* transfer_at(const SchedulerState& s, std::string_view key, std::string_view dest) {
  auto it = s.pending_transfers.find(PrehashedPair{Prehashed::of(key), Prehashed::of(dest)});
  return it == s.pending_transfers.end() ? nullptr : &it->second;
}

// ---- per-state task checks --------------------------------------------------------------

Found check_released(std::string_view k, const TaskState& t) {
  // A Released task takes no part in scheduling: nothing waits for it, it waits for nothing, no
  // worker holds it and none runs it. Its dependency links may remain and are examined by
  // check_links.
  if (!t.waiters.empty()) return fail("Released task has waiters", k, {"waiters: " + set_form(t.waiters)});
  if (!t.waiting_on.empty()) {
    return fail("Released task has waiting_on", k, {"waiting_on: " + set_form(t.waiting_on)});
  }
  if (!t.who_has.empty()) return fail("Released task has who_has", k, {"who_has: " + set_form(t.who_has)});
  if (t.processing_on) {
    return fail("Released task has processing_on", k, {"processing_on: " + opt_text(t.processing_on)});
  }
  return std::nullopt;
}

// A Waiting task has neither a holder nor a worker, and a known dependency must be either in
// memory or listed in waiting_on, exactly one of the two.
Found check_waiting(const SchedulerState& s, std::string_view k, const TaskState& t) {
  if (!t.who_has.empty()) return fail("Waiting task has who_has", k, {"who_has: " + set_form(t.who_has)});
  if (t.processing_on) {
    return fail("Waiting task has processing_on", k, {"processing_on: " + opt_text(t.processing_on)});
  }
  for (const auto& dk : t.dependencies) {
    const TaskState* d = s.task(dk);
    // A dependency key without a task entry has no state to compare with, so it is passed over.
    if (!d) continue;
    const bool mem = in_memory(*d);
    const bool waited = t.waiting_on.contains(dk);
    // With both true the task would go on waiting for an input that already exists.
    if (mem && waited) {
      return fail("Waiting task has dep both in memory and waiting_on", k,
                  {fmt::format("dep {} is in memory but also in waiting_on", dk.view())});
    }
    // With both false the input is missing and yet nothing records that the task needs it, so
    // emptying waiting_on would not mean the inputs are ready.
    if (!mem && !waited) {
      return fail("Waiting task has dep neither in memory nor waiting_on", k,
                  {fmt::format("dep {} state={}, who_has={}", dk.view(), name(d->state), set_form(d->who_has))});
    }
    // The back reference is required for dependencies already in memory as well, not just for
    // those still awaited.
    if (!d->waiters.contains(t.key)) {
      return fail("Waiting task not in dependency's waiters", k,
                  {fmt::format("dep {} waiters: {}", dk.view(), set_form(d->waiters))});
    }
  }
  return std::nullopt;
}

// Shared by Queued and NoWorker, the two states whose inputs must already be held somewhere. The
// caller supplies the message so that the report names the right state.
Found dep_not_in_memory(const SchedulerState& s, std::string_view k, const TaskState& t, std::string_view message) {
  for (const auto& dk : t.dependencies) {
    const TaskState* d = s.task(dk);
    if (d && !in_memory(*d)) {
      return fail(message, k, {fmt::format("dep {} state={}", dk.view(), name(d->state))});
    }
  }
  return std::nullopt;
}

// A Queued task is ready to run but has no worker yet: nothing left to wait for, inputs in memory,
// and a place either in the queued set or in the parked heap of its cohort.
Found check_queued(const SchedulerState& s, std::string_view k, const TaskState& t) {
  if (!t.waiting_on.empty()) return fail("Queued task has waiting_on", k, {"waiting_on: " + set_form(t.waiting_on)});
  if (!t.who_has.empty()) return fail("Queued task has who_has", k, {"who_has: " + set_form(t.who_has)});
  if (t.processing_on) {
    return fail("Queued task has processing_on", k, {"processing_on: " + opt_text(t.processing_on)});
  }
  // Absence from the queued set is acceptable only if the task is parked, so the cohort lookup is
  // made just in that case.
  if (!s.queued_contains(k)) {
    bool parked = false;
    if (t.cohort_node) {
      // Parked heaps are filed under the cohort's root, not the task's own node. Without a node,
      // or with a parent chain that leads to no root, the task counts as not parked.
      if (auto root = cohort_root(s.cohorts, *t.cohort_node)) {
        auto it = s.parked.find(*root);
        parked = it != s.parked.end() && it->second.contains(t.key);
      }
    }
    if (!parked) return fail("Queued task not in queued set nor parked", k);
  }
  return dep_not_in_memory(s, k, t, "Queued task has dep not in memory");
}

// Same readiness rules as for Queued, except that no place in a queue or parked heap is demanded.
Found check_no_worker(const SchedulerState& s, std::string_view k, const TaskState& t) {
  if (!t.waiting_on.empty()) {
    return fail("NoWorker task has waiting_on", k, {"waiting_on: " + set_form(t.waiting_on)});
  }
  if (t.processing_on) {
    return fail("NoWorker task has processing_on", k, {"processing_on: " + opt_text(t.processing_on)});
  }
  if (!t.who_has.empty()) return fail("NoWorker task has who_has", k, {"who_has: " + set_form(t.who_has)});
  return dep_not_in_memory(s, k, t, "NoWorker task has dep not in memory");
}

// A client that asked for the value must have a request out for it.
Found check_result_requests(std::string_view k, const TaskState& t, std::string_view message) {
  // The rule runs one way: a pending request from a client that is not in desires_result passes.
  for (const auto& c : t.desires_result) {
    if (!t.pending_data_requests.contains(c)) {
      return fail(message, k,
                  {fmt::format("client {} in desires_result but not in pending_data_requests", c.view()),
                   "desires_result: " + set_form(t.desires_result),
                   "pending_data_requests: " + text_map_form(t.pending_data_requests)});
    }
  }
  return std::nullopt;
}

// A Processing task needs a live worker that lists it in return. Unlike a Queued task it may still
// have entries in waiting_on, provided those inputs are being produced on the same worker.
Found check_processing(const SchedulerState& s, std::string_view k, const TaskState& t) {
  if (!t.who_has.empty()) return fail("Processing task has who_has", k, {"who_has: " + set_form(t.who_has)});
  if (!t.processing_on) return fail("Processing task has no processing_on", k);
  const SharedString& w = *t.processing_on;
  // The worker is looked up before its processing set is read, so an assignment to a worker that
  // is gone becomes an error and not a null access.
  const SchedWorkerState* ws = s.worker(w.view());
  if (!ws) return fail("Processing task assigned to unknown worker", k, {fmt::format("worker_id: {}", w.view())});
  if (!ws->processing.contains(t.key)) {
    return fail("Processing task not in worker's processing set", k,
                {fmt::format("worker {} processing: {}", w.view(), set_form(ws->processing))});
  }
  // Here an unknown key is an error, whereas the dependency loop below skips it: a task cannot be
  // waiting for something the scheduler has no entry for.
  for (const auto& dk : t.waiting_on) {
    const TaskState* d = s.task(dk);
    if (!d) {
      return fail("Processing task waiting on unknown task", k,
                  {fmt::format("waiting_on contains unknown key {}", dk.view())});
    }
    if (d->state != S::Processing) {
      return fail("Processing task waiting on non-Processing dep", k,
                  {fmt::format("waiting on {} which is {}", dk.view(), name(d->state))});
    }
    // An input running on another worker would not appear on this one by itself. If the task is on
    // w1 and the awaited input on w2, the check fails even if a transfer is recorded.
    if (!d->processing_on || *d->processing_on != w) {
      return fail("Processing task waiting on dep on different worker", k,
                  {fmt::format("waiting on {} which is on {}, but this task is on {}", dk.view(),
                               opt_text(d->processing_on), w.view())});
    }
  }
  for (const auto& dk : t.dependencies) {
    const TaskState* d = s.task(dk);
    if (!d) continue;
    // An input can reach the worker in three ways: it is already there, a copy to it is recorded,
    // or it is being computed there. For a task on w2 with an input held only by w1, the record
    // (input, w2) is what makes the check pass.
    const bool reachable = d->who_has.contains(w) || transfer_at(s, dk.view(), w.view()) != nullptr ||
                           (d->state == S::Processing && d->processing_on && *d->processing_on == w);
    if (!reachable) {
      return fail("Processing task has dep not deliverable to its worker", k,
                  {fmt::format("dep {} state={}, who_has={} \u2014 not resident on {}, no transfer to it, "
                               "not Processing there",
                               dk.view(), name(d->state), set_form(d->who_has), w.view())});
    }
    if (!d->waiters.contains(t.key)) {
      return fail("Processing task not in dependency's waiters", k,
                  {fmt::format("dep {} waiters: {}", dk.view(), set_form(d->waiters))});
    }
  }
  return check_result_requests(k, t, "Processing task has client wanting result but no pending_data_request");
}

// A Memory task has at least one holder, is assigned to no worker and waits for nothing.
Found check_memory(const SchedulerState& s, std::string_view k, const TaskState& t) {
  if (t.who_has.empty()) return fail("Memory task has empty who_has", k);
  if (t.processing_on) {
    return fail("Memory task has processing_on", k, {"processing_on: " + opt_text(t.processing_on)});
  }
  if (!t.waiting_on.empty()) return fail("Memory task has waiting_on", k, {"waiting_on: " + set_form(t.waiting_on)});
  // Checks from task to worker; check_worker covers the way back, so an entry present on just one
  // side is caught in either case.
  for (const auto& w : t.who_has) {
    const SchedWorkerState* ws = s.worker(w.view());
    if (!ws) return fail("Memory task has unknown worker in who_has", k, {fmt::format("worker_id: {}", w.view())});
    if (!ws->has_what.contains(t.key)) {
      return fail("Memory task not in worker's has_what", k,
                  {fmt::format("worker {} has_what: {}", w.view(), set_form(ws->has_what))});
    }
  }
  // Once the value exists, no dependent may still list it as awaited, because that dependent would
  // otherwise wait for an event that has already happened.
  for (const auto& dk : t.dependents) {
    const TaskState* d = s.task(dk);
    if (d && d->waiting_on.contains(t.key)) {
      return fail("Memory task still in dependent's waiting_on", k,
                  {fmt::format("dependent {} waiting_on: {}", dk.view(), set_form(d->waiting_on))});
    }
  }
  return check_result_requests(k, t, "Memory task has client wanting result but no pending_data_request");
}

// Checks the graph edges in both directions. In addition waiting_on must be a subset of
// dependencies and waiters a subset of dependents. Neighbours without a task entry are skipped.
Found check_links(const SchedulerState& s, std::string_view k, const TaskState& t, ListIndex& lists) {
  for (const auto& w : t.waiting_on) {
    if (!lists.contains(t, w)) {
      return fail("waiting_on contains non-dependency", k,
                  {fmt::format("{} not in dependencies {}", w.view(), list_form(t.dependencies))});
    }
  }
  for (const auto& w : t.waiters) {
    if (!t.dependents.contains(w)) {
      return fail("waiters contains non-dependent", k,
                  {fmt::format("{} not in dependents {}", w.view(), set_form(t.dependents))});
    }
  }
  for (const auto& dk : t.dependencies) {
    const TaskState* d = s.task(dk);
    if (d && !d->dependents.contains(t.key)) {
      return fail("dependency link not bidirectional", k,
                  {fmt::format("depends on {} but not in its dependents", dk.view())});
    }
  }
  for (const auto& dk : t.dependents) {
    const TaskState* d = s.task(dk);
    // This asks the dependent's list, not the task's own. A consumer with 10,000 inputs is asked
    // 10,000 times, up to 100 million key comparisons with plain scans, which is why the shared
    // index matters here.
    if (d && !lists.contains(*d, t.key)) {
      return fail("dependent link not bidirectional", k,
                  {fmt::format("{} is dependent but doesn't have {} in dependencies", dk.view(), k)});
    }
  }
  return std::nullopt;
}

// The rules of the state come first and the links second, so a task that breaks both is reported
// by its state error. Link checks apply in every state, including Erred and Forgotten.
Found task_found(const SchedulerState& s, std::string_view k, const TaskState& t, ListIndex& lists) {
  Found f;
  switch (t.state) {
    case S::Released: f = check_released(k, t); break;
    case S::Waiting: f = check_waiting(s, k, t); break;
    case S::Queued: f = check_queued(s, k, t); break;
    case S::NoWorker: f = check_no_worker(s, k, t); break;
    case S::Processing: f = check_processing(s, k, t); break;
    case S::Memory: f = check_memory(s, k, t); break;
    case S::Erred:
      // The one rule specific to Erred: a failed task has no value, hence no holder.
      if (!t.who_has.empty()) f = fail("Erred task has who_has", k, {"who_has: " + set_form(t.who_has)});
      break;
    case S::Forgotten: break;
  }
  if (f) return f;
  return check_links(s, k, t, lists);
}

// ---- workers, clients, counters ---------------------------------------------------------

Found check_worker(const SchedulerState& s, const SchedWorkerState& w) {
  // Walks from the worker's sets to the tasks, the opposite direction to check_memory and
  // check_processing. Together they require both sides to agree.
  const std::string_view a = w.address.view();
  for (const auto& k : w.has_what) {
    const TaskState* t = s.task(k);
    if (!t) {
      return fail("Worker has_what contains unknown task", std::nullopt,
                  {fmt::format("worker {} has unknown task {}", a, k.view())});
    }
    if (!t->who_has.contains(w.address)) {
      return fail("Worker has_what not reflected in task who_has", std::nullopt,
                  {fmt::format("worker {} has {}, but task who_has: {}", a, k.view(), set_form(t->who_has))});
    }
  }
  // Recounts the tasks assigned here that still wait for an input. With three tasks in processing,
  // one of them with a non-empty waiting_on, the stored counter must be 1.
  uint64_t unrunnable = 0;
  for (const auto& k : w.processing) {
    const TaskState* t = s.task(k);
    if (!t) {
      return fail("Worker processing contains unknown task", std::nullopt,
                  {fmt::format("worker {} processing unknown task {}", a, k.view())});
    }
    if (!t->processing_on || *t->processing_on != w.address) {
      return fail("Worker processing not reflected in task processing_on", std::nullopt,
                  {fmt::format("worker {} processing {}, but task processing_on: {}", a, k.view(),
                               opt_text(t->processing_on))});
    }
    if (!t->waiting_on.empty()) ++unrunnable;
  }
  // Compared after the loop, when each listed task is known to exist and to be assigned to this
  // worker, so the recount rests on checked entries.
  if (w.processing_unrunnable != unrunnable) {
    return fail("Worker processing_unrunnable count drifted from task scan", std::nullopt,
                {fmt::format("worker {} counter {} but {} processing tasks have non-empty waiting_on", a,
                             w.processing_unrunnable, unrunnable)});
  }
  return std::nullopt;
}

// Every key a client wants must belong to an existing task that names the client in who_wants.
Found check_client(const SchedulerState& s, const ClientRecord& c) {
  for (const auto& k : c.wants_what) {
    const TaskState* t = s.task(k);
    if (!t) {
      return fail("Client wants_what contains unknown task", std::nullopt,
                  {fmt::format("client {} wants unknown task {}", c.id.view(), k.view())});
    }
    if (!t->who_wants.contains(c.id)) {
      return fail("Client wants_what not reflected in task who_wants", std::nullopt,
                  {fmt::format("client {} wants {}, but task who_wants: {}", c.id.view(), k.view(),
                               set_form(t->who_wants))});
    }
  }
  return std::nullopt;
}

using Counts = std::array<uint32_t, kSchedulerTaskStateCount>;
// Slots Released to Erred; the Forgotten slot is cumulative and not compared.
constexpr size_t kComparedSlots = 7;

// One pass over the tasks rebuilds the per-prefix and per-group numbers; the loops after it
// compare them with the stored ones. Deriving them all from the same pass keeps the cost linear in
// tasks and dependents rather than in tasks times groups.
Found check_counters(const SchedulerState& s) {
  std::vector<Counts> prefix_live(s.prefixes.size(), Counts{});
  std::vector<Counts> group_live(s.groups.size(), Counts{});
  std::vector<uint32_t> prefix_finished(s.prefixes.size(), 0);
  std::vector<uint32_t> group_finished(s.groups.size(), 0);
  // For each prefix, the number of dependents per foreign prefix. The map keys are views, not
  // copies, so the strings they point to must outlive the comparison at the end.
  std::vector<boost::unordered_flat_map<std::string_view, uint64_t>> deps_live(s.prefixes.size());
  for (const auto& [key, tp] : s.tasks) {
    const TaskState& t = *tp;
    // The numeric value of the state is the index into the count arrays, so the enum's order and
    // the arrays' layout have to change together.
    const auto slot = static_cast<size_t>(t.state);
    const bool ended = t.state == SchedulerTaskState::Memory || t.state == SchedulerTaskState::Erred;
    // Memory and Erred tasks must be marked finished, a Released task may or may not be, and the
    // remaining states must not be. A Waiting task with the mark fails, as does a Memory task
    // without it.
    if (t.finished != ended && !(t.finished && t.state == SchedulerTaskState::Released)) {
      return fail("Task finished mark disagrees with its state", t.key.view(),
                  {fmt::format("finished={} state={}", t.finished, static_cast<int>(t.state))});
    }
    // Ids are range-checked before indexing; a task whose prefix or group id lies outside the
    // table adds nothing to the recount.
    if (t.finished && t.prefix_id < s.prefixes.size()) ++prefix_finished[t.prefix_id];
    if (t.finished && t.group_id && *t.group_id < s.groups.size()) ++group_finished[*t.group_id];
    if (t.prefix_id < s.prefixes.size()) {
      ++prefix_live[t.prefix_id][slot];
      const std::string_view own = s.prefixes[t.prefix_id].name.view();
      // Counts edges, not distinct tasks, and leaves out dependents of the same prefix. A task of
      // prefix "load" with three dependents of prefix "sum" and one of prefix "load" adds 3 under
      // "sum" and nothing else.
      for (const auto& d : t.dependents) {
        const std::string_view q = key_split(d.view());
        if (q != own) ++deps_live[t.prefix_id][q];
      }
    }
    if (t.group_id && *t.group_id < s.groups.size()) ++group_live[*t.group_id][slot];
  }
  // Stored counts are compared slot by slot, so moving a task to another state has to lower one
  // slot and raise the other.
  for (size_t p = 0; p < s.prefixes.size(); ++p) {
    for (size_t i = 0; i < kComparedSlots; ++i) {
      if (s.prefixes[p].state_counts[i] != prefix_live[p][i]) {
        return fail("prefix state_counts drifted from live task scan", std::nullopt,
                    {fmt::format("prefix={} state_index={} counted={} actual={}",
                                 velmor_base::debug_str(s.prefixes[p].name.view()), i, s.prefixes[p].state_counts[i],
                                 prefix_live[p][i])});
      }
    }
  }
  // The finished totals are kept apart from the state counts because a Released task can still
  // carry the mark; they cannot be derived by adding the Memory and Erred slots.
  for (size_t p = 0; p < s.prefixes.size(); ++p) {
    if (s.prefixes[p].finished != prefix_finished[p]) {
      return fail("prefix finished count drifted from live task scan", std::nullopt,
                  {fmt::format("prefix={} counted={} actual={}", velmor_base::debug_str(s.prefixes[p].name.view()),
                               s.prefixes[p].finished, prefix_finished[p])});
    }
  }
  // Group totals follow the same rules as prefix totals, but tasks without a group_id are left out
  // of them.
  for (size_t g = 0; g < s.groups.size(); ++g) {
    if (s.groups[g].finished != group_finished[g]) {
      return fail("group finished count drifted from live task scan", std::nullopt,
                  {fmt::format("group={} counted={} actual={}", velmor_base::debug_str(s.groups[g].group.name.view()),
                               s.groups[g].finished, group_finished[g])});
    }
  }
  for (size_t g = 0; g < s.groups.size(); ++g) {
    for (size_t i = 0; i < kComparedSlots; ++i) {
      if (s.groups[g].state_counts[i] != group_live[g][i]) {
        return fail("group state_counts drifted from live task scan", std::nullopt,
                    {fmt::format("group={} state_index={} counted={} actual={}",
                                 velmor_base::debug_str(s.groups[g].group.name.view()), i,
                                 s.groups[g].state_counts[i], group_live[g][i])});
      }
    }
  }
  for (size_t p = 0; p < s.prefixes.size(); ++p) {
    const PrefixState& ps = s.prefixes[p];
    // Finds live edges that are recorded wrongly or not at all; a missing entry is read as 0 and
    // so never equals a live count.
    for (const auto& [q, n] : deps_live[p]) {
      auto it = ps.dependents.find(q);
      const uint64_t recorded = it == ps.dependents.end() ? 0 : it->second;
      if (recorded != n) {
        return fail("prefix dependents drifted from live task scan", std::nullopt,
                    {fmt::format("prefix={} dependent_prefix={} counted={} actual={}",
                                 velmor_base::debug_str(ps.name.view()), velmor_base::debug_str(q), recorded, n)});
      }
    }
    // Finds the opposite case, a recorded prefix pair with no live edge. Only presence is tested,
    // so an entry left behind with the value 0 fails too: it must be erased when its last edge
    // goes.
    for (const auto& [q, n] : ps.dependents) {
      if (!deps_live[p].contains(q.view())) {
        return fail("prefix dependents drifted from live task scan", std::nullopt,
                    {fmt::format("prefix={} dependent_prefix={} counted={} actual=0",
                                 velmor_base::debug_str(ps.name.view()), velmor_base::debug_str(q.view()), n)});
      }
    }
  }
  return std::nullopt;
}

// ---- queues, cohorts, release targets -----------------------------------------------------

Found check_queued_index(const SchedulerState& s) {
  // A prefix has a heap only while it has queued tasks, and the heap holds just tasks of that
  // prefix in the Queued state.
  for (const auto& [p, heap] : s.queued) {
    if (heap.is_empty()) {
      return fail("Empty prefix queue retained (empties must be removed eagerly)", std::nullopt,
                  {fmt::format("prefix_id={}", p)});
    }
    for (const auto& k : heap) {
      const TaskState* t = s.task(k);
      // A key without a task is reported under the same message, with None as the actual prefix;
      // this also makes the state read below possible without another null test.
      if (!t || t->prefix_id != p) {
        return fail("Prefix queue task has wrong prefix", k.view(),
                    {fmt::format("indexed_prefix_id={} actual_prefix_id={}", p,
                                 t ? fmt::format("Some({})", t->prefix_id) : std::string("None"))});
      }
      if (t->state != S::Queued) {
        return fail("Prefix queue task is not in Queued state", k.view(),
                    {fmt::format("prefix_id={} state=Some({})", p, name(t->state))});
      }
    }
  }
  // This loop and the next compare the prefix ids of queued_tops and queued in both directions. An
  // id on one side alone is an error.
  for (const auto& [p, top] : s.queued_tops.current()) {
    if (!s.queued.contains(p)) {
      return fail("Prefix index entry for prefix with no queue", std::nullopt, {fmt::format("prefix_id={}", p)});
    }
  }
  for (const auto& [p, heap] : s.queued) {
    if (!s.queued_tops.contains(p)) {
      return fail("Prefix queue missing from prefix index", std::nullopt, {fmt::format("prefix_id={}", p)});
    }
  }
  return std::nullopt;
}

// Parked tasks hang on a chain: cohort root, its claim, the claiming worker, and that worker's
// entry in parked_index. The first loop follows it from the heaps, the second from the index back
// to the heaps.
Found check_parked(const SchedulerState& s) {
  const Cohorts& c = s.cohorts;
  for (const auto& [r, heap] : s.parked) {
    if (heap.is_empty()) {
      return fail("Parked heap is empty (empties must be removed eagerly)", std::nullopt,
                  {fmt::format("root={}", r)});
    }
    // Heaps must be filed under a current root. If two cohorts were joined and a heap stayed under
    // the old root, lookups by the new root would miss its tasks. The range test precedes the read
    // of parent.
    if (r >= c.node_count() || c.parent[r] != r) {
      return fail("Parked cohort key is not a cohort root", std::nullopt, {fmt::format("key={}", r)});
    }
    auto claim = c.claims.find(r);
    if (claim == c.claims.end()) {
      return fail("Parked cohort has no claim", std::nullopt, {fmt::format("root={}", r)});
    }
    const SharedString& w = claim->second;
    auto idx = s.parked_index.find(w);
    // The index is what leads from a worker to the cohorts parked for it; a root missing there
    // could not be found from its claimant.
    if (idx == s.parked_index.end() || idx->second.empty() || !idx->second.contains(r)) {
      return fail("Parked cohort missing from its claimant's index", std::nullopt,
                  {fmt::format("root={} claimant={}", r, w.view())});
    }
    for (const auto& k : heap) {
      const TaskState* t = s.task(k);
      if (!t) return fail("Parked task does not exist", k.view(), {fmt::format("root={}", r)});
      if (t->state != S::Queued) {
        return fail("Parked task is not in Queued state", k.view(),
                    {fmt::format("root={} state={}", r, name(t->state))});
      }
      // The heap and the queued set exclude each other, as a task listed in both could be picked
      // twice.
      if (s.queued_contains(k.view())) {
        return fail("Parked task is also in the queued set", k.view(), {fmt::format("root={}", r)});
      }
      std::optional<uint32_t> root;
      if (t->cohort_node) root = cohort_root(c, *t->cohort_node);
      // Compares an optional with a number, so an empty root differs from every r. A task without
      // a cohort node, or with a broken parent chain, therefore fails here as well.
      if (root != r) {
        return fail("Parked task's cohort root mismatch", k.view(),
                    {fmt::format("parked_root={} task_root={}", r, opt_plain(root))});
      }
    }
  }
  // The way back: an indexed worker must exist and have at least one root, and each of its roots
  // must have a parked heap.
  for (const auto& [w, roots] : s.parked_index) {
    if (roots.empty()) {
      return fail("Empty parked-index entry (empties must be removed eagerly)", std::nullopt,
                  {fmt::format("worker={}", w.view())});
    }
    if (!s.worker(w.view())) {
      return fail("Parked-index worker is not a live worker", std::nullopt, {fmt::format("worker={}", w.view())});
    }
    for (uint32_t r : roots) {
      if (!s.parked.contains(r)) {
        return fail("Parked-index root has no parked heap", std::nullopt,
                    {fmt::format("worker={} root={}", w.view(), r)});
      }
      auto claim = c.claims.find(r);
      // The claim must name this very worker, so a root whose claim moved elsewhere may not stay
      // in the former claimant's set.
      if (claim == c.claims.end() || claim->second != w) {
        return fail("Parked-index root is not claimed by that worker", std::nullopt,
                    {fmt::format("worker={} root={}", w.view(), r)});
      }
    }
  }
  return std::nullopt;
}

// A pin is valid only while its task exists and is Waiting or Queued. It has to be removed when
// the task is placed or leaves those states for any other reason.
Found check_release_targets(const SchedulerState& s) {
  for (const auto& [k, pin] : s.release_targets) {
    const TaskState* t = s.task(k);
    if (!t) {
      return fail("release_targets pin for missing task", k.view(),
                  {fmt::format("target={} source={}", pin.worker.view(), pin_source_name(pin.source))});
    }
    if (t->state != S::Waiting && t->state != S::Queued) {
      return fail("release_targets pin for a task not awaiting placement", k.view(),
                  {fmt::format("state={} target={} source={}", name(t->state), pin.worker.view(),
                               pin_source_name(pin.source))});
    }
  }
  return std::nullopt;
}

// ---- pending transfers ----------------------------------------------------------------------

bool mirrors(const DeferredSend& i, const TaskKey& key, const PendingTransfer& r) {
  // Equality over every field a queue item shares with its record. The destination is not compared
  // because the caller has already selected the items by (key, destination).
  return i.key == key && i.source == r.source && i.nbytes == r.nbytes && i.for_task == r.for_task &&
         i.consumer_prefix == r.consumer_prefix && i.consumer_group == r.consumer_group &&
         i.source_group == r.source_group;
}

// What the records add up to: per task key the destinations with a record, per destination
// its emitted attempts, and the grand total of bytes.
struct DestTally {
  // Sum of nbytes times attempts over the records to one destination, not the size of its distinct
  // values.
  int64_t bytes = 0;
  uint64_t count = 0;
};
struct TransferTally {
  KeyMap<FlatKeySet> dests_of;          // key -> destinations with a record
  KeyMap<DestTally> by_dest;            // destination -> emitted attempts
  std::vector<SharedString> dest_order;  // destinations in the order first tallied
  int64_t total = 0;

  // A deferred record, with attempts = 0, registers its destination but adds no bytes and no
  // count. One of 100 bytes with 2 attempts adds 200 bytes and a count of 2 to its destination,
  // and 200 to the total.
  void add(const KeyPair& pair, const PendingTransfer& r) {
    dests_of[pair.key].insert(pair.worker);
    const int64_t bytes = sat_mul(r.nbytes, r.attempts);
    total = sat_add(total, bytes);
    if (r.attempts >= 1) {
      auto [it, fresh] = by_dest.try_emplace(pair.worker);
      // Entered in the order list only when the map entry is new, so a destination appears there
      // once however many records it has.
      if (fresh) dest_order.push_back(pair.worker);
      it->second.bytes = sat_add(it->second.bytes, bytes);
      it->second.count = sat_add_u(it->second.count, r.attempts);
    }
  }
};

// Queue items by (destination, key), so that matching a record costs its own items only.
using QueuedItems = boost::unordered_flat_map<KeyPair, std::vector<const DeferredSend*>, KeyPairHash, KeyPairEqual>;

// The table stores pointers into the workers' outbound queues and is valid only as long as those
// queues are not modified.
QueuedItems queued_items_by_pair(const SchedulerState& s) {
  QueuedItems queued_items;
  for (const auto& [addr, w] : s.workers) {
    for (const auto& item : w->outbound_queue) queued_items[KeyPair{item.key, addr}].push_back(&item);
  }
  return queued_items;
}

// One record: known ends, a start time exactly when attempted, and mirrored in its
// destination's queue exactly while deferred.
Found check_transfer_record(const SchedulerState& s, const QueuedItems& queued_items, const KeyPair& pair,
                            const PendingTransfer& r) {
  const std::string_view k = pair.key.view();
  const std::string_view d = pair.worker.view();
  // Both ends must be live workers, so removing a worker has to clear the records that name it as
  // destination or as source.
  if (!s.worker(d)) {
    return fail("pending transfer targets unknown worker", k, {fmt::format("dest={} src={}", d, r.source.view())});
  }
  if (!s.worker(r.source.view())) {
    return fail("pending transfer has unknown source worker", k, {fmt::format("dest={} src={}", d, r.source.view())});
  }
  // This test and the next together say that a start time is present exactly when at least one
  // attempt was made.
  if (r.start_time && r.attempts == 0) {
    return fail("pending transfer has start time but no attempts", k,
                {fmt::format("dest={} src={}", d, r.source.view())});
  }
  if (!r.start_time && r.attempts >= 1) {
    return fail("pending transfer has attempts but no start time", k,
                {fmt::format("dest={} src={} attempts={}", d, r.source.view(), r.attempts)});
  }
  size_t matches = 0;
  // Counts the items instead of stopping at the first, because a duplicate item is an error of its
  // own.
  if (auto it = queued_items.find(pair); it != queued_items.end()) {
    for (const DeferredSend* item : it->second) matches += mirrors(*item, pair.key, r) ? 1 : 0;
  }
  // A deferred record needs exactly one queue item. None would mean that nothing in the queue
  // stands for the copy, two that it is queued twice.
  if (r.attempts == 0 && matches != 1) {
    return fail("deferred pending transfer is not mirrored in outbound_queue", k,
                {fmt::format("dest={} src={} queued_matches={}", d, r.source.view(), matches)});
  }
  // After the first attempt the item must be gone from the queue, or the same copy would still be
  // waiting there.
  if (r.attempts >= 1 && matches >= 1) {
    return fail("emitted pending transfer is still mirrored in outbound_queue", k,
                {fmt::format("dest={} src={} queued_matches={}", d, r.source.view(), matches)});
  }
  return std::nullopt;
}

// Fills the tally while checking. On an error the tally is incomplete, which does no harm because
// check_transfers returns at once.
Found check_transfer_records(const SchedulerState& s, TransferTally& tally) {
  const QueuedItems queued_items = queued_items_by_pair(s);
  for (const auto& [pair, r] : s.pending_transfers) {
    if (Found f = check_transfer_record(s, queued_items, pair, r)) return f;
    tally.add(pair, r);
  }
  return std::nullopt;
}

// Every queued item stands for a deferred record of the same copy.
Found check_queue_items(const SchedulerState& s) {
  // The opposite direction to check_transfer_records, which starts from the records and so cannot
  // see a queue item that has none.
  for (const auto& [addr, w] : s.workers) {
    for (const auto& item : w->outbound_queue) {
      const PendingTransfer* r = transfer_at(s, item.key.view(), addr.view());
      if (!r) {
        return fail("outbound_queue item has no pending transfer", item.key.view(),
                    {fmt::format("dest={} src={}", addr.view(), item.source.view())});
      }
      // The record must still be untouched, with no attempt and no start time, and must describe
      // the same source, size and consumer as the item.
      if (r->attempts >= 1 || r->start_time || r->source != item.source || r->nbytes != item.nbytes ||
          r->for_task != item.for_task || r->consumer_prefix != item.consumer_prefix) {
        return fail("outbound_queue item does not match pending transfer", item.key.view(),
                    {fmt::format("dest={} queue_src={} transfer_src={} attempts={}", addr.view(),
                                 item.source.view(), r->source.view(), r->attempts)});
      }
    }
  }
  return std::nullopt;
}

// Compares the running counters on each worker with the sums taken from the records.
Found check_incoming_counters(const SchedulerState& s, const TransferTally& tallies) {
  for (const auto& [addr, w] : s.workers) {
    // Starts at zero, so a worker with no emitted records must have both counters at exactly 0.
    DestTally tally;
    if (auto it = tallies.by_dest.find(addr); it != tallies.by_dest.end()) tally = it->second;
    if (w->pending_incoming_bytes != tally.bytes) {
      return fail("worker pending_incoming_bytes drifted from pending transfers", std::nullopt,
                  {fmt::format("worker={} counted={} actual={}", addr.view(), w->pending_incoming_bytes, tally.bytes)});
    }
    if (w->pending_incoming_count != tally.count) {
      return fail("worker pending_incoming_count drifted from pending transfers", std::nullopt,
                  {fmt::format("worker={} counted={} actual={}", addr.view(), w->pending_incoming_count, tally.count)});
    }
  }
  return std::nullopt;
}

Found check_tallied_destinations(const SchedulerState& s, const TransferTally& tallies) {
  for (const auto& d : tallies.dest_order) {
    if (!s.worker(d.view())) {
      // The lookup cannot miss: a destination enters dest_order only together with its entry in
      // by_dest.
      const DestTally& tally = tallies.by_dest.find(d)->second;
      return fail("pending transfer targets unknown worker", std::nullopt,
                  {fmt::format("worker={} bytes={} count={}", d.view(), tally.bytes, tally.count)});
    }
  }
  return std::nullopt;
}

// Each task's index of destinations names exactly those with a record for its key.
Found check_task_destinations(const SchedulerState& s, const TransferTally& tally) {
  // One empty set stands in for tasks without records, so the comparison below needs no special
  // case and the reference stays valid.
  static const FlatKeySet kNone;
  for (const auto& [key, tp] : s.tasks) {
    const TaskState& t = *tp;
    auto it = tally.dests_of.find(key);
    const FlatKeySet& actual = it == tally.dests_of.end() ? kNone : it->second;
    bool drifted;
    // An index that was never allocated is read as an empty one and agrees only with a key that
    // has no records.
    if (!t.pending_transfer_dests.is_allocated()) {
      drifted = !actual.empty();
    } else {
      // Equal sizes plus every indexed destination being found in the actual set means the two
      // sets match. Deferred records count here as well as emitted ones.
      drifted = t.pending_transfer_dests.len() != actual.size();
      for (const auto& d : t.pending_transfer_dests) {
        // Skips the lookups once a difference is known, including one already shown by the sizes.
        if (drifted) break;
        drifted = !actual.contains(d);
      }
    }
    if (drifted) {
      return fail("task pending_transfer_dests drifted from pending transfers", key.view(),
                  {fmt::format("indexed={} actual={}", set_form(t.pending_transfer_dests), set_form(actual))});
    }
  }
  return std::nullopt;
}

// Covers keys that check_task_destinations cannot reach, since that check walks existing tasks and
// would not notice a record whose task is gone.
Found check_tallied_keys(const SchedulerState& s, const TransferTally& tally) {
  for (const auto& [key, dests] : tally.dests_of) {
    if (!s.task(key)) {
      return fail("pending transfer references unknown task", key.view(),
                  {fmt::format("destinations={}", set_form(dests))});
    }
  }
  return std::nullopt;
}

// The record check has to run first because it fills the tally that the later checks read; the
// queue check alone does not use it.
Found check_transfers(const SchedulerState& s) {
  TransferTally tally;
  if (Found f = check_transfer_records(s, tally)) return f;
  if (Found f = check_queue_items(s)) return f;
  if (Found f = check_incoming_counters(s, tally)) return f;
  if (Found f = check_tallied_destinations(s, tally)) return f;
  // The grand total must equal the sum over all records, with repeated attempts counted each time,
  // just as in the per-worker byte counters.
  if (s.total_pending_bytes != tally.total) {
    return fail("total_pending_bytes drifted from pending transfers", std::nullopt,
                {fmt::format("counted={} actual={}", s.total_pending_bytes, tally.total)});
  }
  if (Found f = check_task_destinations(s, tally)) return f;
  return check_tallied_keys(s, tally);
}

Validation wrap(Found f) {
  if (f) return Err(std::move(*f));
  return Ok();
}

}  // namespace

// The first line is the message, followed by the task key in parentheses if there is one. Each
// detail then takes a line of its own, indented and led by a dash.
std::string ValidationError::display() const {
  std::string out = message;
  if (task) {
    out += " (task: ";
    out += *task;
    out += ')';
  }
  for (const auto& d : details) {
    out += "\n  - ";
    out += d;
  }
  return out;
}

// Copies the message and the task key into owned strings, so the error remains usable after the
// state it describes has changed or gone.
ValidationError err(std::string_view message, std::optional<std::string_view> task, std::vector<std::string> details) {
  ValidationError e;
  e.message = std::string(message);
  e.details = std::move(details);
  if (task) e.task = std::string(*task);
  return e;
}

// `key` and `t` must belong together: the key is used for reports and the queue lookup, t.key for
// membership tests. The list index lives for this call only, so validating many tasks one by one
// rebuilds the sets of wide consumers each time.
Validation validate_task(const SchedulerState& s, std::string_view key, const TaskState& t) {
  ListIndex lists;
  return wrap(task_found(s, key, t, lists));
}

Validation validate_queued_prefix_index(const SchedulerState& s) { return wrap(check_queued_index(s)); }
Validation validate_cohort_parked(const SchedulerState& s) { return wrap(check_parked(s)); }
// The check itself is done by Cohorts; its error text becomes the message, without a task or
// details.
Validation validate_cohort_claim_index(const SchedulerState& s) {
  auto r = s.cohorts.validate_claim_index();
  if (!r) return Err(err(r.error(), std::nullopt));
  return Ok();
}
Validation validate_release_targets(const SchedulerState& s) { return wrap(check_release_targets(s)); }
Validation validate_pending_transfers(const SchedulerState& s) { return wrap(check_transfers(s)); }

// Returns the first error in a fixed order of parts. Within a part the order is that of the
// container walked, so with several errors present another one may be reported first after a
// rebuild of the maps.
Validation try_validate_state(const SchedulerState& s) {
  // One index for the whole pass over the tasks, so that the inputs of a wide consumer share the
  // set built for the first of them.
  ListIndex lists;
  for (const auto& [key, tp] : s.tasks) {
    if (auto f = task_found(s, key.view(), *tp, lists)) return Err(std::move(*f));
  }
  for (const auto& [addr, w] : s.workers) {
    if (auto f = check_worker(s, *w)) return Err(std::move(*f));
  }
  for (const auto& [id, c] : s.clients) {
    if (auto f = check_client(s, c)) return Err(std::move(*f));
  }
  if (auto f = check_counters(s)) return Err(std::move(*f));
  if (auto r = validate_queued_prefix_index(s); !r) return r;
  if (auto r = validate_cohort_parked(s); !r) return r;
  if (auto r = validate_cohort_claim_index(s); !r) return r;
  if (auto r = validate_release_targets(s); !r) return r;
  return validate_pending_transfers(s);
}

}  // namespace velmor_core::scheduler
