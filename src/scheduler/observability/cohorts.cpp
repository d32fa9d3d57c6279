/*
 * Builds three JSON reports on waiting work from a state it only reads. Each gathers its rows,
 * sorts them and writes at most the given limit of them behind a header with the counts. The
 * cohort report has a stage more: the cohort node of each task is resolved to its root, the tasks
 * are tallied per root, and each tally becomes a row. Rows hold pointers and string views into the
 * state and the tally, so both must stay unchanged until the text is taken.
 */
#include "scheduler/observability/cohorts.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/json_fields.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vcs = velmor_core::scheduler;
using velmor_core::Priority;
using velmor_core::SchedulerTaskState;

namespace {

// Leaves the report object open: the caller adds its own fields and closes it. `total` is the
// count before the limit was applied, so a reader can tell when the list was cut.
void counted_list_header(velmor_base::JsonWriter& w, uint64_t timestamp_ms, uint64_t total, uint64_t returned) {
  begin_report(w, timestamp_ms);
  put_u64(w, "total", total);
  put_u64(w, "returned", returned);
}

// Two marks at the top of the uint32_t range share the memo with real node numbers: this one means
// not looked up yet, the next one looked up and without a root.
constexpr uint32_t kUnresolved = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kNoRoot = kUnresolved - 1;

// Roots of cohort nodes, found by following the parent links without changing them. Each walk
// is bounded by the table size (a damaged table cannot loop it) and every node it passes is
// remembered, so one request follows each link at most once.
class RootFinder {
 public:
  // The parent table is held by reference while the memo is sized once here, so the table must
  // neither go away nor grow while the finder is in use.
  explicit RootFinder(const vcs::Cohorts& c) : parent_(c.parent), memo_(c.parent.size(), kUnresolved) {}

  // The root, or none for a node outside the table or on a loop without a root.
  std::optional<uint32_t> root(uint32_t node) {
    const size_t n = parent_.size();
    if (node >= n) return std::nullopt;
    path_.clear();
    uint32_t cur = node;
    uint32_t found = kNoRoot;
    // With parents {0, 0, 1}, root(2) passes 2, 1 and 0, stops at 0 because it is its own parent,
    // and stores 0 for all three nodes. A later root(1) is answered from the memo in its first
    // step.
    for (size_t steps = 0; steps <= n; ++steps) {
      if (memo_[cur] != kUnresolved) {
        found = memo_[cur];
        break;
      }
      path_.push_back(cur);
      uint32_t p = parent_[cur];
      if (p == cur) {
        found = cur;
        break;
      }
      // A parent outside the table ends the walk without a root; going on would index the memo and
      // the table out of bounds.
      if (p >= n) break;
      cur = p;
    }
    // The memo is filled only after the walk, so a loop is not noticed through it but runs into
    // the step bound. Its nodes are then stored as kNoRoot, and later walks that reach them stop
    // at once.
    for (uint32_t v : path_) memo_[v] = found;
    if (found == kNoRoot) return std::nullopt;
    return found;
  }

 private:
  const std::vector<uint32_t>& parent_;
  std::vector<uint32_t> memo_;
  std::vector<uint32_t> path_;
};

struct Agg {
  TextSet workers;
  std::vector<std::pair<uint32_t, uint64_t>> prefix_counts;  // first-seen order
  uint64_t live_tasks = 0;
  uint64_t live_roots = 0;
  uint64_t processing = 0;
  uint64_t queued = 0;
  uint64_t memory = 0;

  // A linear search over the prefixes seen so far. New ones go to the end, and main_prefix relies
  // on that order to settle ties.
  void count_prefix(uint32_t prefix_id) {
    for (auto& [id, n] : prefix_counts) {
      if (id == prefix_id) {
        ++n;
        return;
      }
    }
    prefix_counts.emplace_back(prefix_id, 1);
  }
};

// `agg` points into the map of the tally. Rows may be built only once the tally is complete,
// because a flat map moves its elements when it grows.
struct CohortRow {
  uint32_t root = 0;
  std::optional<std::string_view> claimant;
  const Agg* agg = nullptr;
  uint64_t parked = 0;
  uint32_t static_size = 0;
  uint32_t static_roots = 0;
  std::string_view prefix;
};

uint64_t parked_count(const vcs::SchedulerState& s, uint32_t root) {
  auto it = s.parked.find(root);
  return it == s.parked.end() ? 0 : it->second.len();
}

}  // namespace

std::string queued_report_json(const vcs::SchedulerState& s, uint64_t limit, uint64_t timestamp_ms) {
  struct Candidate {
    const vcs::TaskState* task;
  };
  uint64_t total = 0;
  std::vector<Candidate> candidates;
  for (const auto& [prefix, queue] : s.queued) {
    // The total takes the whole queue length, while a key without a task record is skipped below,
    // so fewer rows than `total` can come out even under a large limit.
    total += queue.len();
    for (const auto& key : queue) {
      if (const vcs::TaskState* t = s.task(key)) candidates.push_back(Candidate{t});
    }
  }
  // No priority first, then smaller priorities; ties keep the gathering order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const auto& pa = a.task->priority;
    const auto& pb = b.task->priority;
    // Two missing priorities must compare false in both directions, as the sort needs a strict
    // ordering; such tasks then count as equal.
    if (!pa || !pb) return !pa && pb;
    return *pa < *pb;
  });
  // The minimum is taken in 64 bits before narrowing. A limit of 0 gives an empty array, and one
  // beyond the list gives the whole list.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, candidates.size()));

  velmor_base::JsonWriter w;
  counted_list_header(w, timestamp_ms, total, n);
  w.key("tasks");
  w.begin_array();
  for (size_t i = 0; i < n; ++i) {
    const vcs::TaskState& t = *candidates[i].task;
    w.begin_object();
    w.key("key");
    w.string(t.key.view());
    w.key("n_dependencies");
    w.u64(t.dependencies.size());
    w.key("n_dependents");
    w.u64(t.dependents.size());
    // Without a priority the key is left out altogether, not written as null.
    if (t.priority) {
      w.key("priority");
      w.begin_array();
      w.i64(t.priority->first);
      w.i64(t.priority->second);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string blocked_report_json(const vcs::SchedulerState& s, uint64_t limit, uint64_t timestamp_ms) {
  std::vector<const vcs::TaskState*> waiting;
  for (const auto& [key, t] : s.tasks) {
    if (t->state == SchedulerTaskState::Waiting) waiting.push_back(t.get());
  }
  // A task waiting on 3 keys comes before one waiting on 2. At equal counts the one with more
  // dependencies in total goes first, and full ties keep the walk order of the task table.
  std::stable_sort(waiting.begin(), waiting.end(), [](const vcs::TaskState* a, const vcs::TaskState* b) {
    if (a->waiting_on.size() != b->waiting_on.size()) return a->waiting_on.size() > b->waiting_on.size();
    return a->dependencies.size() > b->dependencies.size();
  });
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, waiting.size()));

  velmor_base::JsonWriter w;
  counted_list_header(w, timestamp_ms, waiting.size(), n);
  w.key("tasks");
  w.begin_array();
  for (size_t i = 0; i < n; ++i) {
    const vcs::TaskState& t = *waiting[i];
    w.begin_object();
    w.key("key");
    w.string(t.key.view());
    w.key("n_waiting_on");
    w.u64(t.waiting_on.size());
    w.key("n_dependencies");
    w.u64(t.dependencies.size());
    w.key("n_dependents");
    w.u64(t.dependents.size());
    // Only the first key of the set is shown, as one example of possibly many. A key that has no
    // task record is reported with the state "Unknown".
    if (!t.waiting_on.empty()) {
      const auto& example = *t.waiting_on.begin();
      const vcs::TaskState* et = s.task(example);
      w.key("blocking_example_key");
      w.string(example.view());
      w.key("blocking_example_state");
      w.string(et ? velmor_core::to_text(et->state) : std::string_view("Unknown"));
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

namespace {

// Live tasks by the cohort they belong to; tasks of one-task cohorts are only counted.
struct CohortTally {
  boost::unordered_flat_map<uint32_t, Agg> aggs;
  uint64_t tasks_in_cohorts = 0;
  uint64_t singleton_tasks = 0;
};

// The worker processing the task and the workers holding its result go into one set, so each
// counts once: processing on A with results on A and B makes two workers, and the cohort counts as
// split.
void tally_task(Agg& a, const vcs::TaskState& t) {
  a.live_tasks += 1;
  if (t.dependencies.empty()) a.live_roots += 1;
  if (t.state == SchedulerTaskState::Processing) a.processing += 1;
  if (t.state == SchedulerTaskState::Queued) a.queued += 1;
  if (t.state == SchedulerTaskState::Memory) a.memory += 1;
  a.count_prefix(t.prefix_id);
  if (t.processing_on) a.workers.insert(t.processing_on->view());
  for (const auto& h : t.who_has) a.workers.insert(h.view());
}

CohortTally tally_cohorts(const vcs::SchedulerState& s) {
  const vcs::Cohorts& c = s.cohorts;
  RootFinder finder(c);
  CohortTally tally;
  for (const auto& [key, tp] : s.tasks) {
    const vcs::TaskState& t = *tp;
    // Tasks without a cohort node, or whose node leads to no root, appear in neither of the two
    // counts.
    if (!t.cohort_node) continue;
    std::optional<uint32_t> root = finder.root(*t.cohort_node);
    if (!root) continue;
    // This is the size recorded in the cohort table, not the number of live tasks: a cohort
    // recorded with 5 tasks keeps its row when one is left. A root beyond the size table counts as
    // 0 and so as a singleton.
    const uint32_t size = *root < c.size.size() ? c.size[*root] : 0;
    if (size < 2) {
      ++tally.singleton_tasks;
      continue;
    }
    ++tally.tasks_in_cohorts;
    tally_task(tally.aggs[*root], t);
  }
  return tally;
}

// Covers every parked set, also those whose cohort gets no row, so it can exceed the sum of the
// `parked` figures in the rows.
uint64_t parked_total(const vcs::SchedulerState& s) {
  uint64_t parked_tasks = 0;
  for (const auto& [root, set] : s.parked) parked_tasks += set.len();
  return parked_tasks;
}

// The prefix most of the cohort's live tasks share; the last seen among equals.
std::string_view main_prefix(const vcs::SchedulerState& s, const Agg& a) {
  uint32_t best = 0;
  uint64_t best_n = 0;
  for (const auto& [id, n] : a.prefix_counts) {
    if (n >= best_n) {
      best = id;
      best_n = n;
    }
  }
  // An id outside the prefix table gives an empty name.
  return best < s.prefixes.size() ? s.prefixes[best].name.view() : std::string_view();
}

CohortRow cohort_row(const vcs::SchedulerState& s, uint32_t root, const Agg& a) {
  const vcs::Cohorts& c = s.cohorts;
  CohortRow r;
  r.root = root;
  r.agg = &a;
  if (auto cl = c.claims.find(root); cl != c.claims.end()) r.claimant = cl->second.view();
  r.prefix = main_prefix(s, a);
  r.parked = parked_count(s, root);
  r.static_size = root < c.size.size() ? c.size[root] : 0;
  r.static_roots = root < c.root_count.size() ? c.root_count[root] : 0;
  return r;
}

// The largest cohorts first, then the smaller root.
void sort_by_live_tasks(std::vector<CohortRow>& rows) {
  // Each root has one row, so the second comparison settles every tie and the output does not
  // depend on the order of the hash map.
  std::stable_sort(rows.begin(), rows.end(), [](const CohortRow& a, const CohortRow& b) {
    if (a.agg->live_tasks != b.agg->live_tasks) return a.agg->live_tasks > b.agg->live_tasks;
    return a.root < b.root;
  });
}

// The ten workers claiming the most cohorts, most first, then by address.
std::vector<std::pair<std::string_view, uint64_t>> top_claimants(const std::vector<CohortRow>& rows) {
  TextMap<uint64_t> claims;
  for (const CohortRow& r : rows) {
    if (r.claimant) claims[*r.claimant] += 1;
  }
  std::vector<std::pair<std::string_view, uint64_t>> by_worker(claims.begin(), claims.end());
  // Addresses are unique as map keys, so no two entries compare equal and a stable sort is not
  // needed.
  std::sort(by_worker.begin(), by_worker.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (by_worker.size() > 10) by_worker.resize(10);
  return by_worker;
}

// One claimant becomes a two-element array, address first and then its number of cohorts.
void write_claims(velmor_base::JsonWriter& w, const std::pair<std::string_view, uint64_t>& claims) {
  w.begin_array();
  w.string(claims.first);
  w.u64(claims.second);
  w.end_array();
}

// `agg` is read without a null check, so rows must come from cohort_row, which sets it.
void write_cohort_row(velmor_base::JsonWriter& w, const CohortRow& r) {
  w.begin_object();
  put_u64(w, "root", r.root);
  w.key("claimant");
  string_or_null(w, r.claimant);
  put_u64(w, "live_tasks", r.agg->live_tasks);
  put_u64(w, "live_roots", r.agg->live_roots);
  put_u64(w, "processing", r.agg->processing);
  put_u64(w, "queued", r.agg->queued);
  put_u64(w, "parked", r.parked);
  put_u64(w, "memory", r.agg->memory);
  put_u64(w, "workers", r.agg->workers.size());
  put_u64(w, "static_size", r.static_size);
  put_u64(w, "static_roots", r.static_roots);
  put_string(w, "prefix", r.prefix);
  w.end_object();
}

}  // namespace

std::string cohorts_report_json(const vcs::SchedulerState& s, uint64_t limit, uint64_t timestamp_ms) {
  const CohortTally tally = tally_cohorts(s);
  std::vector<CohortRow> rows;
  rows.reserve(tally.aggs.size());
  uint64_t split_cohorts = 0;
  // Split cohorts are counted over all rows, and the claims below are too; the limit shortens only
  // the `cohorts` array.
  for (const auto& [root, a] : tally.aggs) {
    rows.push_back(cohort_row(s, root, a));
    if (a.workers.size() > 1) ++split_cohorts;
  }
  sort_by_live_tasks(rows);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, rows.size()));

  velmor_base::JsonWriter w;
  counted_list_header(w, timestamp_ms, rows.size(), n);
  put_u64(w, "tasks_in_cohorts", tally.tasks_in_cohorts);
  put_u64(w, "singleton_tasks", tally.singleton_tasks);
  put_u64(w, "split_cohorts", split_cohorts);
  put_u64(w, "parked_tasks", parked_total(s));
  put_array(w, "claims_by_worker", top_claimants(rows), write_claims);
  // first(n) requires n to be no larger than the number of rows, which the minimum above ensures.
  put_array(w, "cohorts", std::span(rows).first(n), write_cohort_row);
  w.end_object();
  return w.take();
}

std::string compute_queued_report(const vcs::SchedulerState& s, uint64_t limit) {
  return queued_report_json(s, limit, timestamp_ms());
}
std::string compute_blocked_report(const vcs::SchedulerState& s, uint64_t limit) {
  return blocked_report_json(s, limit, timestamp_ms());
}
std::string compute_cohorts(const vcs::SchedulerState& s, uint64_t limit) {
  return cohorts_report_json(s, limit, timestamp_ms());
}

}  // namespace velmor_scheduler::observability
