/*
 * Answers the filtered task list and the single-task detail report from a borrowed scheduler
 * state. The list walks the whole task map, testing each task against filters parsed once
 * beforehand. The detail report combines the task's own row, some of the tasks it waits on, and
 * two breadth-first trees made by the same walk, one following dependents and the other
 * dependencies. Rows come from the task_graph functions; the list uses the cheap variant, the
 * detail report the one that may search the event log.
 */
#include "scheduler/observability/tasks.hpp"

#include <algorithm>
#include <deque>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/text.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vs = velmor_core::scheduler;
using velmor_core::TaskKey;

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space as Unicode defines it from both ends.
std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    auto c = velmor_base::decode_utf8_at(s, b, len);
    // Malformed UTF-8 ends the trimming just as an ordinary character does, so such bytes stay in
    // the piece.
    if (!c || !is_unicode_space(*c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last scalar value.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    auto c = velmor_base::decode_utf8_at(s, start, len);
    // The decoded character must end exactly at `e`; otherwise the tail is broken UTF-8 and is
    // kept. For the bytes 61 C2 A0, `start` steps back from 2 to 1, the two-byte space ends at 3,
    // and `e` becomes 1.
    if (!c || start + len != e || !is_unicode_space(*c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Empty pieces are kept: "Memory, erred," in lower case gives "memory", "erred" and "". Empty text
// gives one empty piece, not an empty set, so a filter that is present but blank still filters.
std::vector<std::string> split_set(std::string_view text, bool lower) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    std::string piece(trim_unicode(text.substr(0, comma)));
    // Only ASCII letters change, which leaves the bytes of multi-byte characters intact.
    if (lower)
      for (char& c : piece)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool in(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Lower-case state names, indexed by state number.
const std::array<std::string, 8>& lower_state_names() {
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe. The size 8 must cover every state number, as it also sizes the filter table in
  // compute_tasks, which is indexed by state without a check.
  static const std::array<std::string, 8> names = [] {
    std::array<std::string, 8> a;
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = std::string(state_name(static_cast<velmor_core::SchedulerTaskState>(i)));
      for (char& c : a[i])
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return a;
  }();
  return names;
}

}  // namespace

TasksReport compute_tasks(const vs::SchedulerState& s, const TasksQuery& q) {
  TasksReport r;
  r.timestamp_ms = timestamp_ms();
  // A request for 500 rows gets at most 100, and an absent limit means 20. An explicit 0 gives no
  // rows but still counts the matches.
  const uint64_t limit = q.limit ? std::min<uint64_t>(*q.limit, 100) : 20;
  std::optional<std::vector<std::string>> prefixes;
  // Which states the filter admits, worked out once rather than per task.
  std::optional<std::array<bool, 8>> states;
  if (q.state) {
    const auto names = split_set(*q.state, true);
    states.emplace();
    for (size_t i = 0; i < 8; ++i) (*states)[i] = in(names, lower_state_names()[i]);
  }
  if (q.prefix) prefixes = split_set(*q.prefix, false);
  const std::optional<TaskKey> worker = q.worker ? std::optional<TaskKey>(TaskKey(*q.worker)) : std::nullopt;
  for (const auto& [key, t] : s.tasks) {
    if (states && !(*states)[static_cast<size_t>(t->state)]) continue;
    // Prefixes are compared whole and with case, unlike states.
    if (prefixes && !in(*prefixes, velmor_core::key_split(key.view()))) continue;
    if (worker) {
      // A task matches if it runs on the worker or the worker holds its result. The row shows the
      // running worker or the first holder, so it may name a different worker than the one asked
      // for.
      const bool on = t->processing_on && t->processing_on->view() == worker->view();
      if (!on && !t->who_has.contains(*worker)) continue;
    }
    ++r.total_matching;
    // The walk goes on once the rows are full, because `total_matching` must count every match;
    // only the cost of building rows is saved.
    if (r.tasks.size() >= limit) continue;
    TaskInfo i = make_task_info(s, key.view());
    r.tasks.push_back(TaskRow{std::move(i.key), std::move(i.prefix), std::move(i.state), i.nbytes, std::move(i.worker),
                              i.n_dependencies, i.n_dependents, i.duration_avg});
  }
  return r;
}

// Direct children get depth 0 and no parent, their children depth 1 with the parent's key, and so
// on. Each key appears at most once, under the parent that reached it first, so shared tasks are
// not repeated and a cycle cannot keep the walk going.
std::vector<TaskTreeNode> build_task_tree(const vs::SchedulerState& s, std::string_view root,
                                          std::vector<TaskKey> first_children, const ChildrenOf& children_of) {
  struct Entry {
    std::string_view key;
    uint64_t depth;
    std::optional<std::string_view> parent;
  };
  // Keys are peer text: the seen set hashes with the process secret.
  boost::unordered_flat_set<std::string_view, velmor_core::SeededHash, velmor_core::TextEqual> seen;
  // When the outer vector grows it moves the inner vectors, whose elements stay where they are on
  // the heap, so the views in `queue` and `seen` remain valid.
  std::vector<std::vector<TaskKey>> held;  // keeps the child lists alive for the queued views
  std::deque<Entry> queue;
  std::vector<TaskTreeNode> nodes;
  // Marking the root as seen keeps it out of its own tree.
  seen.insert(root);
  // Picks the children with the largest results, counting a key without a task as 0 bytes; ties
  // keep their given order. Sorting sizes with positions means only the chosen keys are copied.
  auto order = [&](std::vector<TaskKey>& children) {
    std::vector<std::pair<int64_t, size_t>> sized;
    sized.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
      const vs::TaskState* t = s.task(children[i]);
      sized.emplace_back(t ? t->nbytes : 0, i);
    }
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TaskKey> out;
    out.reserve(std::min(children.size(), kTreeChildrenFollowed));
    for (size_t i = 0; i < sized.size() && i < kTreeChildrenFollowed; ++i) out.push_back(children[sized[i].second]);
    return out;
  };
  // The cut comes before the test for seen keys, so a child already listed elsewhere still uses up
  // one of the places.
  auto follow = [&](std::vector<TaskKey> children, uint64_t depth, std::optional<std::string_view> parent) {
    held.push_back(order(children));
    for (const auto& k : held.back())
      if (seen.insert(k.view()).second) queue.push_back(Entry{k.view(), depth, parent});
  };
  follow(std::move(first_children), 0, std::nullopt);
  while (!queue.empty()) {
    Entry e = queue.front();
    queue.pop_front();
    // At the node cap the remaining queue is dropped, and no node is marked for it.
    if (nodes.size() >= kTreeMaxNodes) break;
    std::vector<TaskKey> children;
    if (const vs::TaskState* t = s.task(e.key)) children = children_of(*t);
    TaskTreeNode node;
    node.task = make_detail_task_info(s, e.key);
    node.depth = e.depth;
    if (e.parent) node.parent_key = std::string(*e.parent);
    // Tells only that this node had more children than are followed. It is read here because
    // `children` is moved away below.
    node.has_more_deps = children.size() > kTreeChildrenFollowed;
    nodes.push_back(std::move(node));
    follow(std::move(children), e.depth + 1, e.key);
  }
  return nodes;
}

// The two trees are walked separately, each with its own seen set and node cap, so a key may
// appear in both.
std::optional<TaskDetailReport> compute_task_detail(const vs::SchedulerState& s, std::string_view key) {
  const vs::TaskState* t = s.task(key);
  if (!t) return std::nullopt;
  TaskDetailReport r;
  r.timestamp_ms = timestamp_ms();
  r.task = make_detail_task_info(s, key);
  for (const auto& k : t->waiting_on) {
    if (r.waiting_on.size() >= kWaitingOnRows) break;
    r.waiting_on.push_back(make_detail_task_info(s, k.view()));
  }
  // The walk takes a vector, so these helpers copy the keys; each serves both for the first level
  // and for every level below it.
  auto dependents = [](const vs::TaskState& x) { return std::vector<TaskKey>(x.dependents.begin(), x.dependents.end()); };
  auto dependencies = [](const vs::TaskState& x) {
    return std::vector<TaskKey>(x.dependencies.begin(), x.dependencies.end());
  };
  r.dependents_tree = build_task_tree(s, key, dependents(*t), dependents);
  r.dependency_tree = build_task_tree(s, key, dependencies(*t), dependencies);
  return r;
}

void TaskRow::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("key"); w.string(key);
  w.key("prefix"); w.string(prefix);
  w.key("state"); w.string(state);
  w.key("nbytes"); w.i64(nbytes);
  w.key("worker");
  if (worker) w.string(*worker); else w.null();
  w.key("n_dependencies"); w.u64(n_dependencies);
  w.key("n_dependents"); w.u64(n_dependents);
  w.key("duration_avg"); w.f64(duration_avg);
  w.end_object();
}

void TasksReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("tasks");
  w.begin_array();
  for (const auto& t : tasks) t.write_json(w);
  w.end_array();
  // Counts matches before the row limit, so a reader can tell when the list was cut.
  w.key("total_matching"); w.u64(total_matching);
  w.end_object();
}

void TaskTreeNode::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("task"); task.write_json(w);
  w.key("depth"); w.u64(depth);
  // Null marks a direct child of the task the report is about.
  w.key("parent_key");
  if (parent_key) w.string(*parent_key); else w.null();
  w.key("has_more_deps"); w.boolean(has_more_deps);
  w.end_object();
}

void TaskDetailReport::write_json(velmor_base::JsonWriter& w) const {
  // Writes one tree as a flat array in breadth-first order; a reader rebuilds the nesting from
  // `depth` and `parent_key`.
  auto nodes = [&](std::string_view name, const std::vector<TaskTreeNode>& list) {
    w.key(name);
    w.begin_array();
    for (const auto& n : list) n.write_json(w);
    w.end_array();
  };
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("task"); task.write_json(w);
  w.key("waiting_on");
  w.begin_array();
  for (const auto& t : waiting_on) t.write_json(w);
  w.end_array();
  nodes("dependents_tree", dependents_tree);
  nodes("dependency_tree", dependency_tree);
  w.end_object();
}

}  // namespace velmor_scheduler::observability
