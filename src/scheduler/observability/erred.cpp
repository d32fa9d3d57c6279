#include "scheduler/observability/erred.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vcs = velmor_core::scheduler;
using velmor_core::SchedulerTaskState;

namespace {

struct PrefixCount {
  std::string_view name;
  uint64_t count = 0;
};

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
  for (;;) {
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
    const bool identifier = std::all_of(type.begin(), type.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
    if (identifier) sig = type;
  }
  // The innermost frame says where it was raised.
  std::string_view where;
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

std::string erred_report_json(const vcs::SchedulerState& s, uint64_t limit, uint64_t timestamp_ms) {
  std::vector<const vcs::TaskState*> erred;
  for (const auto& [key, t] : s.tasks) {
    if (t->state == SchedulerTaskState::Erred) erred.push_back(t.get());
  }

  velmor_base::JsonWriter w;
  w.begin_object();
  w.key("timestamp_ms");
  w.u64(timestamp_ms);
  w.key("total");
  w.u64(erred.size());
  // Failures stay counted after their tasks are released.
  uint64_t since_start = 0;
  for (const auto& p : s.prefixes) since_start = vcs::sat_add_u(since_start, p.erred_transitions);
  w.key("since_start");
  w.u64(since_start);
  // The newest retained task_erred event names each key's worker.
  TextMap<std::string_view> worker_of;
  s.events.for_each([&](const vcs::Event& e) {
    if (const auto* te = std::get_if<vcs::event::TaskErred>(&e.kind)) {
      worker_of.insert_or_assign(te->key.view(), te->worker.view());
    }
  });
  auto known_worker = [&](const vcs::TaskState& t) -> std::optional<std::string_view> {
    auto it = worker_of.find(t.key.view());
    if (it == worker_of.end()) return std::nullopt;
    return it->second;
  };

  // Rows: the first `limit` erred tasks, then the most blocking first.
  const size_t n_rows = static_cast<size_t>(std::min<uint64_t>(limit, erred.size()));
  std::vector<Row> rows;
  rows.reserve(n_rows);
  for (size_t i = 0; i < n_rows; ++i) {
    const vcs::TaskState* t = erred[i];
    uint64_t blocked = 0;
    for (const auto& d : t->dependents) {
      const vcs::TaskState* dt = s.task(d);
      if (dt && dt->state != SchedulerTaskState::Memory) ++blocked;
    }
    rows.push_back(Row{t, blocked});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.n_blocked > b.n_blocked; });

  w.key("returned");
  w.u64(rows.size());
  w.key("tasks");
  w.begin_array();
  for (const Row& r : rows) {
    w.begin_object();
    w.key("key");
    w.string(r.task->key.view());
    if (auto wk = known_worker(*r.task)) {
      w.key("worker");
      w.string(*wk);
    }
    w.key("n_dependents");
    w.u64(r.task->dependents.size());
    w.key("n_dependents_blocked");
    w.u64(r.n_blocked);
    if (r.task->traceback) {
      w.key("exception_text");
      w.string(r.task->traceback->view());
    }
    w.end_object();
  }
  w.end_array();

  // Groups over every erred task by kind of failure, in first-seen order.
  std::vector<KindGroup> groups;
  std::deque<std::string> kinds;  // the texts group_index views
  TextMap<size_t> group_index;
  uint64_t n_secondary = 0;
  for (const vcs::TaskState* t : erred) {
    if (!t->traceback) {
      ++n_secondary;
      continue;
    }
    std::string_view sig = erred_signature(t->traceback->view());
    std::string kind = erred_kind(t->traceback->view());
    std::string_view prefix =
        t->prefix_id < s.prefixes.size() ? s.prefixes[t->prefix_id].name.view() : std::string_view();
    const bool has_worker = worker_of.contains(t->key.view());
    auto it = group_index.find(std::string_view(kind));
    const bool fresh = it == group_index.end();
    if (fresh) {
      it = group_index.try_emplace(std::string_view(kinds.emplace_back(std::move(kind))), groups.size()).first;
      groups.emplace_back();
      groups.back().signature = sig;
      groups.back().sample = t;
      groups.back().sample_has_worker = has_worker;
    }
    KindGroup& g = groups[it->second];
    g.count += 1;
    g.messages.insert(sig);
    if (has_worker) g.n_root += 1;
    auto [pit, pfresh] = g.prefix_index.try_emplace(prefix, g.prefixes.size());
    if (pfresh) g.prefixes.push_back(PrefixCount{prefix, 0});
    g.prefixes[pit->second].count += 1;
    if (has_worker && !g.sample_has_worker) {
      // The headline is the sample's own message, so it matches the traceback shown with it.
      g.signature = sig;
      g.sample = t;
      g.sample_has_worker = true;
    }
  }

  std::vector<KindGroup*> order;
  order.reserve(groups.size());
  for (KindGroup& g : groups) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(), [](const KindGroup* a, const KindGroup* b) { return a->count > b->count; });
  if (order.size() > 20) order.resize(20);

  w.key("n_groups");
  w.u64(groups.size());
  w.key("groups");
  w.begin_array();
  for (KindGroup* g : order) {
    std::stable_sort(g->prefixes.begin(), g->prefixes.end(),
                     [](const PrefixCount& a, const PrefixCount& b) { return a.count > b.count; });
    w.begin_object();
    w.key("signature");
    w.string(g->signature);
    w.key("count");
    w.u64(g->count);
    w.key("n_root");
    w.u64(g->n_root);
    w.key("n_messages");
    w.u64(g->messages.size());
    w.key("prefixes");
    w.begin_array();
    for (const PrefixCount& p : g->prefixes) {
      w.begin_object();
      w.key("name");
      w.string(p.name);
      w.key("count");
      w.u64(p.count);
      w.end_object();
    }
    w.end_array();
    w.key("sample_key");
    w.string(g->sample->key.view());
    if (auto wk = known_worker(*g->sample)) {
      w.key("sample_worker");
      w.string(*wk);
    }
    w.key("traceback");
    w.string(g->sample->traceback->view());
    w.end_object();
  }
  w.end_array();
  w.key("n_secondary");
  w.u64(n_secondary);
  w.end_object();
  return w.take();
}

std::string compute_erred_report(const vcs::SchedulerState& s, uint64_t limit) {
  return erred_report_json(s, limit, timestamp_ms());
}

}  // namespace velmor_scheduler::observability
