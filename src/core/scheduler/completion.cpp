// What workers report about finished work: finished tasks (with the replicas they dropped
// on their own) become Memory, and values fetched for clients are passed on to them.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/handlers/common.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/spans.hpp"

namespace velmor_core::scheduler {

using S = SchedulerTaskState;
namespace counters = metric_counters;

namespace {

// Nanoseconds of the first compute phase; 0 without one or when it ends before it starts.
uint64_t compute_ns(const std::vector<Startstop>& phases) {
  for (const Startstop& p : phases) {
    if (p.action != StartstopAction::Compute) continue;
    return p.stop_ns > p.start_ns ? p.stop_ns - p.start_ns : 0;
  }
  return 0;
}

uint64_t message_count(const StepMessages& out, bool workers) {
  uint64_t n = 0;
  if (workers) {
    for (const auto& [w, list] : out.second) n += list.size();
  } else {
    for (const auto& [c, list] : out.first) n += list.size();
  }
  return n;
}

template <typename Stats>
void add_result(Stats& st, double secs, uint64_t nbytes) {
  if (secs > 0.0) st.total_duration += secs;
  st.total_nbytes = sat_add_u(st.total_nbytes, nbytes);
}

// Bytes a value carries: header, owned buffers and zero-copy buffers.
uint64_t value_size(const SerializedValue& value) {
  uint64_t n = value.header.size();
  for (const SharedBytes& b : value.buffers) n = sat_add_u(n, b.size());
  for (const ZeroCopyBuffer& b : value.zero_copy_buffers) n = sat_add_u(n, b.len);
  return n;
}

}  // namespace

StepMessages SchedulerState::handle_tasks_finished(const SharedString& worker, std::vector<TaskFinishedSpec> reports) {
  const auto start = std::chrono::steady_clock::now();
  StepMessages out;
  if (reports.empty()) return out;
  auto guard = spans::span("scheduler.tasks_finished");
  if (guard) guard->count = reports.size();
  auto& [cm, wm] = out;
  Recommendations recs;
  for (TaskFinishedSpec& r : reports) {
    TaskState* t = task(r.key);
    if (!t || t->state != S::Processing || !t->processing_on || *t->processing_on != worker) {
      VELMOR_DEBUG("scheduling", fmt::format("Ignoring stale TaskFinished for {} from {}", velmor_base::escape_line_cut(r.key.view()),
                                             velmor_base::escape_line_cut(worker.view())));
      // The worker dropped the inputs it names whatever became of the task (it finished it
      // before it heard the task was taken back): kept as a holder, it would be counted on for
      // values it no longer has, and work placed on it for them would wait for ever.
      for (const TaskKey& k : r.released_keys) process_speculative_release(k, worker, recs, cm, wm);
      // The worker keeps the value of a task it finished before the task was taken back from
      // it: unless it counts as a holder here, it is told to let the value go.
      if (this->worker(worker.view()) && (!t || !t->who_has.contains(worker)))
        wm[worker].push_back(WorkerMessage(to_worker::FreeKeys{{r.key}}));
      continue;
    }
    counters::bump(counters::scheduler.tasks_completed);
    const uint64_t ns = compute_ns(r.startstops);
    const double secs = static_cast<double>(ns) / 1e9;
    // A negative size from a worker would wrap the unsigned byte totals.
    const int64_t nbytes = std::max<int64_t>(r.nbytes, 0);
    events.push(event::TaskCompleted{t->key, worker, ns / 1000, static_cast<uint64_t>(nbytes)});
    if (!r.startstops.empty()) {
      task_stream.record(TaskStreamEvent{t->key, worker, r.thread_id, std::move(r.startstops), false, std::nullopt});
    }
    if (t->prefix_id < prefixes.size()) {
      PrefixState& p = prefixes[t->prefix_id];
      if (secs > 0.0) p.avg_duration = p.avg_duration < 0.0 ? secs : 0.1 * secs + 0.9 * p.avg_duration;
      add_result(p, secs, static_cast<uint64_t>(nbytes));
      if (p.sized_results < std::numeric_limits<uint32_t>::max()) p.sized_results += 1;
    }
    if (t->group_id && *t->group_id < groups.size()) add_result(groups[*t->group_id], secs, static_cast<uint64_t>(nbytes));
    t->nbytes = nbytes;
    transition_into(*this, r.key.view(), S::Memory, recs, cm, wm);
    for (const TaskKey& k : r.released_keys) process_speculative_release(k, worker, recs, cm, wm);
  }
  append_messages(out, transitions(std::move(recs)));
  Recommendations refill;
  refill_worker(*this, worker.view(), refill);
  if (!refill.empty()) append_messages(out, transitions(std::move(refill)));
  counters::bump(counters::scheduler.messages_sent_to_workers, message_count(out, true));
  counters::bump(counters::scheduler.messages_sent_to_clients, message_count(out, false));
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  counters::scheduler.handle_task_finished.add_n(static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0)),
                                                 reports.size());
  return out;
}

void SchedulerState::process_speculative_release(const TaskKey& key, const SharedString& worker, Recommendations& recs,
                                                 ClientMessages& cm, WorkerMessages& wm) {
  TaskState* t = task(key);
  if (!t || !t->who_has.contains(worker)) return;
  t->who_has.erase(worker);
  std::vector<SharedString> redirected;
  for (const auto& [client, asked] : t->pending_data_requests) {
    if (asked == worker) redirected.push_back(client);
  }
  for (const SharedString& c : redirected) t->pending_data_requests.remove(c);
  std::optional<SharedString> replacement;
  if (!t->who_has.empty()) replacement = *t->who_has.begin();
  const bool lost_last = !replacement && t->state == S::Memory;
  if (SchedWorkerState* ws = this->worker(worker.view())) {
    ws->has_what.erase(t->key);
    const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(t->nbytes, 0));
    ws->nbytes_in_memory = ws->nbytes_in_memory > n ? ws->nbytes_in_memory - n : 0;
  }
  std::vector<SharedString> released_dests;
  if (!t->pending_transfer_dests.is_empty()) {
    const std::vector<SharedString> dests(t->pending_transfer_dests.begin(), t->pending_transfer_dests.end());
    for (const SharedString& d : dests) {
      auto it = pending_transfers.find(KeyPair{key, d});
      if (it == pending_transfers.end() || it->second.source != worker) continue;
      std::optional<RetiredTransfer> r = retire_pending_transfer(*this, key, d.view());
      if (!r) continue;
      if (r->counters_released) released_dests.push_back(d);
      if (!r->was_queued) {
        // A copy already under way from a worker that no longer holds the value may never
        // arrive: have the loop's repair pass order it again from a holder.
        const TaskState* now = task(key);
        if (now && now->state == S::Memory && !now->who_has.contains(d)) transfer_rescan = true;
        continue;
      }
      reorder_copy_from_holder(*this, key, d, r->record.for_task, r->record.consumer_prefix,
                               r->record.consumer_group, wm);
    }
  }
  events.push(event::DataFreed{key, worker});
  if (lost_last) {
    VELMOR_DEBUG("velmor_core::scheduler::transitions",
                 fmt::format("Task {} freed its last replica via speculative release", velmor_base::escape_line_cut(key.view())));
    transition_into(*this, key.view(), S::Released, recs, cm, wm);
  } else if ((t = task(key))) {
    for (const TaskKey& dk : t->dependents) {
      const TaskState* d = task(dk);
      if (d && d->state == S::Processing && d->processing_on == worker) recs.insert_or_assign(dk, S::Released);
    }
    if (replacement) {
      for (const SharedString& c : redirected) {
        t->pending_data_requests.insert(c, *replacement);
        wm[*replacement].push_back(WorkerMessage(to_worker::GetData{{key}, c}));
      }
    }
  }
  for (const SharedString& d : released_dests) drain_outbound(*this, d, wm);
  VELMOR_DEBUG("scheduling", fmt::format("Speculative release: {} freed from {}", velmor_base::escape_line_cut(key.view()),
                                         velmor_base::escape_line_cut(worker.view())));
}

StepMessages SchedulerState::handle_data_for_client(const TaskKey& key, SerializedValue value,
                                                    const SharedString& client) {
  StepMessages out;
  VELMOR_INFO("client", velmor_base::log::later([key, client, n = value_size(value)] {
                return fmt::format("Forwarding TaskResult for key {} to client {} ({} bytes)",
                                   velmor_base::escape_line_cut(key.view()), velmor_base::escape_line_cut(client.view()), n);
              }));
  out.first[client].push_back(ClientMessage(to_client::TaskResult{key, std::move(value)}));
  if (TaskState* t = task(key)) {
    t->desires_result.remove(client);
    t->pending_data_requests.remove(client);
  }
  return out;
}

}  // namespace velmor_core::scheduler
