// Clients as the state sees them: registration, values a client scatters to workers, and
// the answers to restarts once every awaited worker has cleared its state.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/spans.hpp"

namespace velmor_core::scheduler {

namespace vlog = velmor_base::log;

namespace {

// ["a", "b"]: each text quoted with escapes.
template <typename Range>
std::string quoted_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& k : items) {
    if (!first) out += ", ";
    first = false;
    velmor_base::append_debug_str(out, std::string_view(k));
  }
  out += ']';
  return out;
}

// A group's id is its index in groups, so it is read from the size before the push and has to stay
// in step with group_ids. The key that creates the group becomes its example.
uint32_t get_or_create_unassigned_group(SchedulerState& s, uint32_t prefix_id, const TaskKey& key) {
  const SharedString name = unassigned_group_name(s.prefixes[prefix_id].name.view());
  if (auto it = s.group_ids.find(name); it != s.group_ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(s.groups.size());
  SchedTaskGroup g;
  g.group.name = name;
  g.example_key = key;
  g.prefix_id = prefix_id;
  s.groups.push_back(std::move(g));
  s.group_ids.emplace(name, id);
  return id;
}

}  // namespace

// Checks the whole batch before creating a task, so a rejected scatter leaves no task behind,
// though the client may have been registered by then. Accepted items are spread over the targets;
// each becomes a Processing task on its worker, which gets the value in a ReceiveData message.
StepMessages SchedulerState::handle_scatter_data(
    std::vector<ScatterDataSpec> data, const SharedString& client, std::optional<std::vector<TaskKey>> targets_in) {
  StepMessages out;
  if (data.empty()) return out;
  if (!clients.contains(client.view())) add_client(client);

  // Every item gets its own error, even when only one key is at fault. The lambda moves out away,
  // so its result has to be returned at once.
  auto reject = [&](std::string_view text) {
    auto& list = out.first[client];
    for (const auto& item : data) {
      list.push_back(ClientMessage(to_client::TaskErred{item.key, Bytes(text.begin(), text.end())}));
    }
    return std::move(out);
  };

  // Holds each repeat after the first sighting: keys a, b, a, a list a twice. The views point into
  // data, whose keys must stay in place until the message is built.
  std::vector<std::string_view> dup;
  {
    boost::unordered_flat_set<std::string_view, velmor_core::SeededHash> seen;
    seen.reserve(data.size());
    for (const auto& item : data) {
      if (!seen.insert(item.key.view()).second) dup.push_back(item.key.view());
    }
  }
  if (!dup.empty()) return reject("Cannot scatter duplicate keys: " + quoted_list(dup));

  std::vector<std::string_view> existing;
  for (const auto& item : data) {
    if (tasks.contains(item.key.view())) existing.push_back(item.key.view());
  }
  if (!existing.empty()) return reject("Cannot scatter to existing keys: " + quoted_list(existing));

  std::vector<SharedString> targets;
  if (targets_in) {
    std::vector<std::string_view> unknown;
    for (const auto& a : *targets_in) {
      if (!workers.contains(a.view())) unknown.push_back(a.view());
    }
    if (!unknown.empty()) return reject("Unknown scatter workers: " + quoted_list(unknown));
    // The registered record's address, so every reference shares one string.
    for (const auto& a : *targets_in) targets.push_back(workers.find(a.view())->address);
  } else {
    for (const auto& [addr, w] : workers) targets.push_back(addr);
  }
  // Sorting by address makes the spread independent of the workers' iteration order. A target
  // named twice stays in the list twice and takes a double share.
  std::sort(targets.begin(), targets.end(),
            [](const SharedString& a, const SharedString& b) { return a.view() < b.view(); });
  // Reached when no worker is registered, and also when the caller passes a present but empty
  // target list.
  if (targets.empty()) {
    if (vlog::would_log(vlog::Level::Warn, "scheduling")) {
      vlog::emit_event(vlog::Level::Warn, "scheduling",
                       fmt::format("scatter from {} dropped because no target workers are registered",
                                   velmor_base::escape_line_cut(client.view())),
                       {});
    }
    return reject("No workers available for scatter");
  }

  const SharedString source = SharedString("client:" + client.str());
  const uint64_t now = spans::now_ns();
  ClientRecord& rec = clients.find(client.view())->second;
  for (size_t i = 0; i < data.size(); ++i) {
    ScatterDataSpec& item = data[i];
    // Round robin: with targets w1 and w2, items 0, 2 and 4 go to w1 and items 1 and 3 to w2.
    const SharedString& target = targets[i % targets.size()];
    const uint32_t prefix_id = get_or_create_prefix(item.key.view());
    const uint32_t group_id = get_or_create_unassigned_group(*this, prefix_id, item.key);
    // The task is counted under Released first; it is set to Processing only further down, once
    // put_task has stored it.
    prefixes[prefix_id].state_counts[static_cast<size_t>(SchedulerTaskState::Released)] += 1;
    groups[group_id].state_counts[static_cast<size_t>(SchedulerTaskState::Released)] += 1;
    total_tasks_seen->fetch_add(1, std::memory_order_relaxed);

    TaskState t;
    t.key = item.key;
    t.prefix_id = prefix_id;
    t.group_id = group_id;
    // The task is tied to the one worker that is sent the value, and processing_on names that same
    // worker.
    t.worker_restrictions = std::vector<SharedString>{target};
    t.processing_on = target;
    t.nbytes = std::max<int64_t>(item.nbytes, 0);
    t.who_wants.insert(client);
    put_task(std::move(t));
    n_tasks->fetch_add(1, std::memory_order_relaxed);
    rec.wants_what.insert(item.key);
    set_task_state(item.key.view(), SchedulerTaskState::Processing);
    SchedWorkerState& w = *workers.find(target.view());
    w.processing.insert(item.key);
    n_processing += 1;
    update_idle(w);

    to_worker::ReceiveData msg;
    const int64_t nbytes = item.nbytes;
    // The value is handed on by move, so the item must not be read for it afterwards.
    msg.keys.emplace_back(item.key, std::move(item.value), nbytes);
    msg.consumer_prefixes = {TaskKey(prefixes[prefix_id].name)};
    msg.consumer_groups = {groups[group_id].group.name};
    msg.source_groups = {groups[group_id].group.name};
    // There is no sending worker, so the client stands in as the source: client c1 appears as
    // "client:c1".
    msg.from_worker = source;
    msg.send_start_ns = now;
    msg.write_start_ns = now;
    msg.metrics_epoch = metrics_epoch;
    out.second[target].push_back(WorkerMessage(std::move(msg)));
  }
  return out;
}

// Strikes the worker off every pending restart and answers those with nobody left to wait for. If
// one restart waits on w1 and another on w1 and w2, a call for w1 completes the first and keeps
// the second.
ClientMessages SchedulerState::complete_restarts_no_longer_waiting_on(std::string_view worker) {
  ClientMessages out;
  for (auto& r : pending_restarts) r.waiting_on.erase(worker);
  // The stable partition keeps both halves in their earlier order, so a client with several
  // finished restarts gets its answers in the order they were queued.
  auto keep = std::stable_partition(pending_restarts.begin(), pending_restarts.end(),
                                    [](const PendingRestart& r) { return !r.waiting_on.empty(); });
  for (auto it = keep; it != pending_restarts.end(); ++it) {
    out[it->client].push_back(ClientMessage(to_client::RestartComplete{it->request_id}));
  }
  // Erased only after the loop above has read the client and request id from these entries.
  pending_restarts.erase(keep, pending_restarts.end());
  return out;
}

}  // namespace velmor_core::scheduler

namespace velmor_core::scheduler {

// Withdraws the client's interest in each key and releases the tasks that nobody needs any more.
// Releases are gathered as recommendations and run together after the loop, so a task's state is
// still the old one while later keys are examined.
StepMessages SchedulerState::handle_client_releases_keys(std::vector<TaskKey> keys, const SharedString& client) {
  if (vlog::would_log(vlog::Level::Debug, "scheduling")) {
    vlog::emit_event(vlog::Level::Debug, "scheduling",
                     fmt::format("Client {} releases keys: {}", velmor_base::escape_line_cut(client.view()), quoted_list(keys)), {});
  }
  StepMessages out;
  Recommendations recs;
  // Stays null for an unregistered client; its name is still removed from the tasks.
  ClientRecord* rec = nullptr;
  if (auto it = clients.find(client.view()); it != clients.end()) rec = &it->second;
  for (const TaskKey& key : keys) {
    TaskState* t = task(key);
    if (!t) continue;
    t->who_wants.remove(client);
    t->desires_result.remove(client);
    t->pending_data_requests.remove(client);
    if (rec) rec->wants_what.erase(key);
    // Another client that wants the key, or a task still waiting for it, keeps the task as it is.
    if (!t->who_wants.is_empty() || !t->desires_result.is_empty() || !t->waiters.empty()) continue;
    switch (t->state) {
      case SchedulerTaskState::Waiting:
      case SchedulerTaskState::Queued:
      case SchedulerTaskState::Processing:
      case SchedulerTaskState::Memory:
      case SchedulerTaskState::Erred:
        // Keyed by task, so a key listed twice still leads to one recommendation.
        recs[t->key] = SchedulerTaskState::Released;
        break;
      case SchedulerTaskState::Released:
        // A task already Released has no release transition left to run, so it is forgotten
        // directly, but only when no dependents refer to it. The view comes from the keys
        // argument, which outlives the task's own copy.
        if (t->dependents.empty()) forget_task(*this, key.view(), recs, out.second);
        break;
      default:
        break;
    }
  }
  // Runs last because forget_task is also given recs and out.second; the transitions' messages are
  // added to what is already there.
  append_messages(out, transitions(std::move(recs)));
  return out;
}

}  // namespace velmor_core::scheduler
