/*
 * Builds the JSON report on failed tasks: a limited list of single failures, then all failures
 * grouped by kind. The erred tasks are collected once and the event log is turned into a map from
 * task key to worker; both parts draw on these two. A kind joins the exception type with the
 * innermost traceback frame, so one error with varying messages forms one group. Rows, groups and
 * the map keep views and pointers into the state, which must not change until the text is taken.
 */
#include "scheduler/observability/erred.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/json_fields.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vcs = velmor_core::scheduler;
using velmor_core::SchedulerTaskState;

namespace {

struct PrefixCount {
  std::string_view name;
  uint64_t count = 0;
};

// `prefix_index` holds positions in `prefixes` and is right only until write_group sorts that
// vector, so no task may be added to a group after it is written.
struct KindGroup {
  std::string_view signature;
  TextSet messages;  // distinct signatures of the kind
  uint64_t count = 0;
  uint64_t n_root = 0;
  std::vector<PrefixCount> prefixes;
  TextMap<size_t> prefix_index;
  const vcs::TaskState* sample = nullptr;
  bool sample_has_worker = false;
};

struct Row {
  const vcs::TaskState* task;
  uint64_t n_blocked;
};

}  // namespace

std::string_view erred_signature(std::string_view traceback) {
  // Walk the lines from the last; a "\r" before "\n" is part of the line end and trimmed anyway.
  size_t end = traceback.size();
  // For "A\nB: x\n" the first pass sees the empty text behind the last newline, and the second
  // returns "B: x".
  for (;;) {
    // At 0 the subtraction would wrap to the largest value, a newline at position 0 would be found
    // again and again, and the loop would never end.
    size_t nl = end == 0 ? std::string_view::npos : traceback.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = trim_ascii(traceback.substr(start, end - start));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return "<no message>";
}

std::string erred_kind(std::string_view traceback) {
  std::string_view sig = erred_signature(traceback);
  // "ValueError: bad input 17": the type names the failure, the message varies with the input.
  if (size_t colon = sig.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view type = sig.substr(0, colon);
    // A last line such as "could not open: x" has spaces before its colon, so it is no type name
    // and is kept whole.
    const bool identifier = std::all_of(type.begin(), type.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
    if (identifier) sig = type;
  }
  // The innermost frame says where it was raised.
  std::string_view where;
  // Each match replaces the one before, so the last frame in the text wins.
  for (size_t at = traceback.find("File \""); at != std::string_view::npos; at = traceback.find("File \"", at + 1)) {
    size_t end = traceback.find('\n', at);
    where = trim_ascii(traceback.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  }
  std::string kind(sig);
  if (!where.empty()) {
    kind += " at ";
    kind += where;
  }
  return kind;
}

namespace {

std::vector<const vcs::TaskState*> erred_tasks(const vcs::SchedulerState& s) {
  std::vector<const vcs::TaskState*> erred;
  for (const auto& [key, t] : s.tasks) {
    if (t->state == SchedulerTaskState::Erred) erred.push_back(t.get());
  }
  return erred;
}

// Failures stay counted after their tasks are released.
uint64_t erred_since_start(const vcs::SchedulerState& s) {
  uint64_t since_start = 0;
  for (const auto& p : s.prefixes) since_start = vcs::sat_add_u(since_start, p.erred_transitions);
  return since_start;
}

// The worker each key failed on, as the newest retained task_erred event names it. A key
// without one failed because an input did (or its event left the log).
class ErredWorkers {
 public:
  explicit ErredWorkers(const vcs::SchedulerState& s) {
    s.events.for_each([&](const vcs::Event& e) {
      if (const auto* te = std::get_if<vcs::event::TaskErred>(&e.kind)) {
        // A later visited event replaces an earlier one for the same key. Key and worker are views
        // into the log, so it must not drop events while this map is in use.
        worker_of_.insert_or_assign(te->key.view(), te->worker.view());
      }
    });
  }
  std::optional<std::string_view> of(const vcs::TaskState& t) const {
    auto it = worker_of_.find(t.key.view());
    if (it == worker_of_.end()) return std::nullopt;
    return it->second;
  }
  bool known(const vcs::TaskState& t) const { return worker_of_.contains(t.key.view()); }

 private:
  TextMap<std::string_view> worker_of_;
};

// The first `limit` erred tasks, those holding up the most dependents first.
std::vector<Row> blocking_rows(const vcs::SchedulerState& s, const std::vector<const vcs::TaskState*>& erred,
                               uint64_t limit) {
  // The cut is made in the walk order of the task table, before the sort, so the sort ranks only
  // the chosen rows and dependents are looked up for no more than `limit` tasks.
  const size_t n_rows = static_cast<size_t>(std::min<uint64_t>(limit, erred.size()));
  std::vector<Row> rows;
  rows.reserve(n_rows);
  for (size_t i = 0; i < n_rows; ++i) {
    const vcs::TaskState* t = erred[i];
    uint64_t blocked = 0;
    for (const auto& d : t->dependents) {
      const vcs::TaskState* dt = s.task(d);
      // A dependent in Memory already has its result and one without a record is gone: of 4
      // dependents with one of each, 2 count as blocked.
      if (dt && dt->state != SchedulerTaskState::Memory) ++blocked;
    }
    rows.push_back(Row{t, blocked});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.n_blocked > b.n_blocked; });
  return rows;
}

// An unknown worker and a missing traceback leave their keys out; neither is written as null.
void write_row(velmor_base::JsonWriter& w, const Row& r, const ErredWorkers& workers) {
  w.begin_object();
  put_string(w, "key", r.task->key.view());
  if (auto wk = workers.of(*r.task)) put_string(w, "worker", *wk);
  put_u64(w, "n_dependents", r.task->dependents.size());
  put_u64(w, "n_dependents_blocked", r.n_blocked);
  if (r.task->traceback) put_string(w, "exception_text", r.task->traceback->view());
  w.end_object();
}

// Every erred task by kind of failure, in first-seen order; tasks without a traceback of their
// own failed because an input did and are only counted.
class KindGroups {
 public:
  void add(const vcs::SchedulerState& s, const vcs::TaskState& t, const ErredWorkers& workers) {
    if (!t.traceback) {
      ++n_secondary_;
      return;
    }
    std::string_view sig = erred_signature(t.traceback->view());
    std::string_view prefix = t.prefix_id < s.prefixes.size() ? s.prefixes[t.prefix_id].name.view() : std::string_view();
    // A worker known from the log marks the task as one that failed by itself, which is what
    // `n_root` counts.
    const bool has_worker = workers.known(t);
    KindGroup& g = group_of(erred_kind(t.traceback->view()), sig, t, has_worker);
    g.count += 1;
    g.messages.insert(sig);
    if (has_worker) g.n_root += 1;
    // The stored position is that of the entry about to be appended, so the push for a fresh
    // prefix must follow before anything else touches the vector.
    auto [pit, pfresh] = g.prefix_index.try_emplace(prefix, g.prefixes.size());
    if (pfresh) g.prefixes.push_back(PrefixCount{prefix, 0});
    g.prefixes[pit->second].count += 1;
    // Happens at most once per group: if the first task has no known worker and the second and
    // third have one, the sample moves to the second and stays there.
    if (has_worker && !g.sample_has_worker) {
      // The headline is the sample's own message, so it matches the traceback shown with it.
      g.signature = sig;
      g.sample = &t;
      g.sample_has_worker = true;
    }
  }

  // The 20 largest groups, ties in first-seen order.
  std::vector<KindGroup*> largest() {
    // The pointers lead into `groups_`, so no task may be added while they are in use: a new group
    // could move all the others.
    std::vector<KindGroup*> order;
    order.reserve(groups_.size());
    for (KindGroup& g : groups_) order.push_back(&g);
    std::stable_sort(order.begin(), order.end(), [](const KindGroup* a, const KindGroup* b) { return a->count > b->count; });
    if (order.size() > 20) order.resize(20);
    return order;
  }

  size_t size() const { return groups_.size(); }
  uint64_t n_secondary() const { return n_secondary_; }

 private:
  // The returned reference holds only until the next new group is appended.
  KindGroup& group_of(std::string kind, std::string_view sig, const vcs::TaskState& t, bool has_worker) {
    auto it = index_.find(std::string_view(kind));
    if (it == index_.end()) {
      // The map key must view the stored string, not the argument. A deque leaves its elements in
      // place when it grows at the end; in a vector short strings would move along with their
      // characters and leave the views dangling. The position is taken before the group is
      // appended and so equals its index.
      it = index_.try_emplace(std::string_view(kinds_.emplace_back(std::move(kind))), groups_.size()).first;
      KindGroup& g = groups_.emplace_back();
      g.signature = sig;
      g.sample = &t;
      g.sample_has_worker = has_worker;
    }
    return groups_[it->second];
  }

  std::vector<KindGroup> groups_;
  std::deque<std::string> kinds_;  // the texts index_ views
  TextMap<size_t> index_;
  uint64_t n_secondary_ = 0;
};

void write_prefix_count(velmor_base::JsonWriter& w, const PrefixCount& p) {
  w.begin_object();
  put_string(w, "name", p.name);
  put_u64(w, "count", p.count);
  w.end_object();
}

void write_group(velmor_base::JsonWriter& w, KindGroup& g, const ErredWorkers& workers) {
  std::stable_sort(g.prefixes.begin(), g.prefixes.end(),
                   [](const PrefixCount& a, const PrefixCount& b) { return a.count > b.count; });
  w.begin_object();
  put_string(w, "signature", g.signature);
  put_u64(w, "count", g.count);
  put_u64(w, "n_root", g.n_root);
  put_u64(w, "n_messages", g.messages.size());
  put_array(w, "prefixes", g.prefixes, write_prefix_count);
  put_string(w, "sample_key", g.sample->key.view());
  if (auto wk = workers.of(*g.sample)) put_string(w, "sample_worker", *wk);
  // Read without a check because add makes only tasks with a traceback a sample.
  put_string(w, "traceback", g.sample->traceback->view());
  w.end_object();
}

}  // namespace

std::string erred_report_json(const vcs::SchedulerState& s, uint64_t limit, uint64_t timestamp_ms) {
  const std::vector<const vcs::TaskState*> erred = erred_tasks(s);
  const ErredWorkers workers(s);
  velmor_base::JsonWriter w;
  begin_report(w, timestamp_ms);
  put_u64(w, "total", erred.size());
  put_u64(w, "since_start", erred_since_start(s));

  const std::vector<Row> rows = blocking_rows(s, erred, limit);
  put_u64(w, "returned", rows.size());
  put_array(w, "tasks", rows, [&](velmor_base::JsonWriter& out, const Row& r) { write_row(out, r, workers); });

  KindGroups kinds;
  // Runs over all erred tasks whatever the limit, so the counts of all groups plus `n_secondary`
  // add up to `total`. `n_groups` also includes groups beyond the 20 that are written.
  for (const vcs::TaskState* t : erred) kinds.add(s, *t, workers);
  put_u64(w, "n_groups", kinds.size());
  put_array(w, "groups", kinds.largest(),
            [&](velmor_base::JsonWriter& out, KindGroup* g) { write_group(out, *g, workers); });
  put_u64(w, "n_secondary", kinds.n_secondary());
  w.end_object();
  return w.take();
}

std::string compute_erred_report(const vcs::SchedulerState& s, uint64_t limit) {
  return erred_report_json(s, limit, timestamp_ms());
}

}  // namespace velmor_scheduler::observability
