#include "scheduler/observability/cohorts.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vcs = velmor_core::scheduler;
using velmor_core::Priority;
using velmor_core::SchedulerTaskState;

namespace {

void counted_list_header(velmor_base::JsonWriter& w, uint64_t timestamp_ms, uint64_t total, uint64_t returned) {
  w.begin_object();
  w.key("timestamp_ms");
  w.u64(timestamp_ms);
  w.key("total");
  w.u64(total);
  w.key("returned");
  w.u64(returned);
}

constexpr uint32_t kUnresolved = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kNoRoot = kUnresolved - 1;

// Roots of cohort nodes, found by following the parent links without changing them. Each walk
// is bounded by the table size (a damaged table cannot loop it) and every node it passes is
// remembered, so one request follows each link at most once.
class RootFinder {
 public:
  explicit RootFinder(const vcs::Cohorts& c) : parent_(c.parent), memo_(c.parent.size(), kUnresolved) {}

  // The root, or none for a node outside the table or on a loop without a root.
  std::optional<uint32_t> root(uint32_t node) {
    const size_t n = parent_.size();
    if (node >= n) return std::nullopt;
    path_.clear();
    uint32_t cur = node;
    uint32_t found = kNoRoot;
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
      if (p >= n) break;
      cur = p;
    }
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
    total += queue.len();
    for (const auto& key : queue) {
      if (const vcs::TaskState* t = s.task(key)) candidates.push_back(Candidate{t});
    }
  }
  // No priority first, then smaller priorities; ties keep the gathering order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const auto& pa = a.task->priority;
    const auto& pb = b.task->priority;
    if (!pa || !pb) return !pa && pb;
    return *pa < *pb;
  });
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

std::string cohorts_report_json(const vcs::SchedulerState& s, uint64_t limit, uint64_t timestamp_ms) {
  const vcs::Cohorts& c = s.cohorts;
  RootFinder finder(c);
  boost::unordered_flat_map<uint32_t, Agg> aggs;
  uint64_t tasks_in_cohorts = 0;
  uint64_t singleton_tasks = 0;
  for (const auto& [key, tp] : s.tasks) {
    const vcs::TaskState& t = *tp;
    if (!t.cohort_node) continue;
    std::optional<uint32_t> root = finder.root(*t.cohort_node);
    if (!root) continue;
    const uint32_t size = *root < c.size.size() ? c.size[*root] : 0;
    if (size < 2) {
      ++singleton_tasks;
      continue;
    }
    ++tasks_in_cohorts;
    Agg& a = aggs[*root];
    a.live_tasks += 1;
    if (t.dependencies.empty()) a.live_roots += 1;
    if (t.state == SchedulerTaskState::Processing) a.processing += 1;
    if (t.state == SchedulerTaskState::Queued) a.queued += 1;
    if (t.state == SchedulerTaskState::Memory) a.memory += 1;
    a.count_prefix(t.prefix_id);
    if (t.processing_on) a.workers.insert(t.processing_on->view());
    for (const auto& h : t.who_has) a.workers.insert(h.view());
  }

  uint64_t parked_tasks = 0;
  for (const auto& [root, set] : s.parked) parked_tasks += set.len();

  std::vector<CohortRow> rows;
  rows.reserve(aggs.size());
  TextMap<uint64_t> claims;
  uint64_t split_cohorts = 0;
  for (const auto& [root, a] : aggs) {
    CohortRow r;
    r.root = root;
    r.agg = &a;
    auto cl = c.claims.find(root);
    if (cl != c.claims.end()) {
      r.claimant = cl->second.view();
      claims[cl->second.view()] += 1;
    }
    if (a.workers.size() > 1) ++split_cohorts;
    uint32_t best = 0;
    uint64_t best_n = 0;
    for (const auto& [id, n] : a.prefix_counts) {
      if (n >= best_n) {
        best = id;
        best_n = n;
      }
    }
    r.prefix = best < s.prefixes.size() ? s.prefixes[best].name.view() : std::string_view();
    r.parked = parked_count(s, root);
    r.static_size = root < c.size.size() ? c.size[root] : 0;
    r.static_roots = root < c.root_count.size() ? c.root_count[root] : 0;
    rows.push_back(r);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const CohortRow& a, const CohortRow& b) {
    if (a.agg->live_tasks != b.agg->live_tasks) return a.agg->live_tasks > b.agg->live_tasks;
    return a.root < b.root;
  });
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, rows.size()));

  std::vector<std::pair<std::string_view, uint64_t>> by_worker(claims.begin(), claims.end());
  std::sort(by_worker.begin(), by_worker.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (by_worker.size() > 10) by_worker.resize(10);

  velmor_base::JsonWriter w;
  counted_list_header(w, timestamp_ms, rows.size(), n);
  w.key("tasks_in_cohorts");
  w.u64(tasks_in_cohorts);
  w.key("singleton_tasks");
  w.u64(singleton_tasks);
  w.key("split_cohorts");
  w.u64(split_cohorts);
  w.key("parked_tasks");
  w.u64(parked_tasks);
  w.key("claims_by_worker");
  w.begin_array();
  for (const auto& [addr, count] : by_worker) {
    w.begin_array();
    w.string(addr);
    w.u64(count);
    w.end_array();
  }
  w.end_array();
  w.key("cohorts");
  w.begin_array();
  for (size_t i = 0; i < n; ++i) {
    const CohortRow& r = rows[i];
    w.begin_object();
    w.key("root");
    w.u64(r.root);
    w.key("claimant");
    if (r.claimant)
      w.string(*r.claimant);
    else
      w.null();
    w.key("live_tasks");
    w.u64(r.agg->live_tasks);
    w.key("live_roots");
    w.u64(r.agg->live_roots);
    w.key("processing");
    w.u64(r.agg->processing);
    w.key("queued");
    w.u64(r.agg->queued);
    w.key("parked");
    w.u64(r.parked);
    w.key("memory");
    w.u64(r.agg->memory);
    w.key("workers");
    w.u64(r.agg->workers.size());
    w.key("static_size");
    w.u64(r.static_size);
    w.key("static_roots");
    w.u64(r.static_roots);
    w.key("prefix");
    w.string(r.prefix);
    w.end_object();
  }
  w.end_array();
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
