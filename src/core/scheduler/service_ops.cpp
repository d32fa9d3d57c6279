// State operations behind two worker messages: registration of a new worker, and the
// report of keys copied to a worker (by another worker or by a client's scatter).
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/handlers/common.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/spans.hpp"

namespace velmor_core::scheduler {

using S = SchedulerTaskState;

StepMessages SchedulerState::add_worker_with_transitions(const NewWorker& w) {
  StepMessages out;
  register_worker_record(w, out.second);
  Recommendations recs;
  for (const auto& [key, tp] : tasks) {
    if (tp->state == S::Waiting && tp->waiting_on.empty()) recs.insert_or_assign(key, S::Processing);
  }
  maybe_release_queued(*this, recs);
  append_messages(out, transitions(std::move(recs)));
  return out;
}

namespace {

// ["k1", "k2"]: each key in double quotes with backslash escapes.
std::string key_list_text(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    velmor_base::append_debug_str(out, keys[i].view());
  }
  out += "]";
  return out;
}

}  // namespace

StepMessages SchedulerState::handle_data_received(const std::vector<TaskKey>& keys, const SharedString& from_worker,
                                                  const SharedString& worker) {
  VELMOR_DEBUG("transfers", fmt::format("DataReceived: {} to {}", key_list_text(keys), velmor_base::escape_line_cut(worker.view())));
  auto guard = spans::span("scheduler.data_received");
  StepMessages out;
  auto& [cm, wm] = out;
  SchedWorkerState* ws = this->worker(worker.view());
  std::vector<TaskKey> landed;
  std::vector<TaskKey> replicas;
  std::vector<TaskKey> unwanted;
  auto complete = [&](const TaskKey& key) {
    AttemptRetireOutcome r = retire_transfer_attempt_from(*this, key, worker.view(), from_worker.view());
    events.push(event::TransferComplete{key, worker, r.for_task});
  };
  for (const TaskKey& key : keys) {
    TaskState* t = task(key);
    // Only a registered worker may hold values: a late report from one that has left
    // would leave an address in who_has that no request can ever reach.
    if (!ws || !t) {
      unwanted.push_back(key);
    } else if (t->state == S::Processing && t->processing_on == worker && !t->run_spec) {
      landed.push_back(key);
    } else if (t->state == S::Processing && t->processing_on == worker) {
      // A copy that arrives where the key is being computed again (its source died on the
      // way): freeing it there would take the new compute with it, which then never reports,
      // or drop the value its report is about to announce. The compute's report decides.
      complete(key);
    } else if (t->state == S::Memory) {
      t->who_has.insert(worker);
      if (ws->has_what.insert(t->key).second) {
        const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(t->nbytes, 0));
        ws->nbytes_in_memory = sat_add_u(ws->nbytes_in_memory, n);
        ws->metrics.bytes_received = sat_add_u(ws->metrics.bytes_received, n);
      }
      replicas.push_back(key);
    } else {
      unwanted.push_back(key);
    }
  }
  for (const TaskKey& key : replicas) complete(key);
  for (const TaskKey& key : unwanted) complete(key);
  if (!unwanted.empty()) wm[worker].push_back(WorkerMessage(to_worker::FreeKeys{std::move(unwanted)}));
  drain_outbound(*this, worker, wm);
  Recommendations recs;
  for (const TaskKey& key : landed) recs.insert_or_assign(key, S::Memory);
  refill_worker(*this, worker.view(), recs);
  if (!recs.empty()) append_messages(out, transitions(std::move(recs)));
  return out;
}

}  // namespace velmor_core::scheduler
