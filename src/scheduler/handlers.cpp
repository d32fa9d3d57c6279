// One dispatch over the scheduler message kinds. Each arm calls one state operation (or,
// for the few that touch no state, builds its message here); none waits or fails.
#include "scheduler/handlers.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/ingest.hpp"
#include "scheduler/summary.hpp"

namespace velmor_scheduler {

namespace ts = velmor_core::to_scheduler;
using velmor_core::ClientMessage;
using velmor_core::SchedulerMessage;
using velmor_core::TaskFinishedSpec;
using velmor_core::WorkerMessage;
using velmor_core::scheduler::GroupAssignment;
using velmor_core::scheduler::kMaxWorkerMemoryBytes;
using velmor_core::scheduler::kMaxWorkerThreads;
using velmor_core::scheduler::NewWorker;
using velmor_core::scheduler::SchedulerState;

namespace {

// Appends each peer's list in from behind the list that into already holds for that peer, so
// earlier messages stay first: [a, b] and [c] give [a, b, c]. A peer new to into, or one with an
// empty list, takes the whole vector without moving its elements one by one. The moved-from lists
// must not be read afterwards.
template <typename Lists>
void append_lists(Lists& into, Lists&& from) {
  for (auto& [peer, list] : from) {
    auto& dst = into[peer];
    if (dst.empty()) {
      dst = std::move(list);
    } else {
      dst.insert(dst.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
}


// Checks run before the state is touched, then any old worker at this address is removed before
// the new one is added. The view in address points into the message, not into the state's worker,
// so it outlives that removal; for the same reason m.address is copied into NewWorker rather than
// moved, as the view is used again afterwards.
MessageEffects register_worker(SchedulerState& s, ts::RegisterWorker m) {
  const std::string_view address = m.address.view();
  if (m.prior_death) {
    VELMOR_WARN("lifecycle", fmt::format("Worker {} restarted after a prior-incarnation death dump: {}",
                                         velmor_base::escape_line_cut(address), velmor_base::escape_line_cut(*m.prior_death)));
    // Written whatever the log filter: the operator must see that a worker died before.
    summary::write_stderr(
        fmt::format("VELMOR_WORKER_PRIOR_DEATH Worker {} restarted after a prior-incarnation death dump: {}",
                    velmor_base::escape_line(address), velmor_base::escape_line(*m.prior_death)));
  }
  // Placement divides by thread counts; the connection layer refuses such a worker before it
  // gets here, and the state never holds one.
  if (m.nthreads == 0) {
    // Returning here, ahead of the removal below, leaves a worker already registered at this
    // address as it was. A prior death has been reported by now even though the registration is
    // refused.
    VELMOR_WARN("lifecycle", fmt::format("Refusing worker {}: it registered with 0 threads", velmor_base::escape_line_cut(address)));
    return {};
  }
  if (m.nthreads > kMaxWorkerThreads || m.memory_bytes > kMaxWorkerMemoryBytes ||
      (m.memory_limit && *m.memory_limit > kMaxWorkerMemoryBytes)) {
    // This branch only logs; the declared figures go on unchanged to add_worker_with_transitions.
    // The memory shown is the larger of the two declared values: 8 bytes with a limit of 16 logs
    // 16, and an absent limit counts as 0.
    VELMOR_WARN("lifecycle", fmt::format("Worker {} declared {} threads and {} bytes of memory; counting at most {} "
                                         "threads and {} bytes",
                                         velmor_base::escape_line_cut(address), m.nthreads,
                                         std::max(m.memory_bytes, m.memory_limit.value_or(0)), kMaxWorkerThreads,
                                         kMaxWorkerMemoryBytes));
  }
  MessageEffects out;
  if (s.worker(address)) {
    VELMOR_WARN("velmor_core::scheduler::transitions",
                fmt::format("Worker {} re-registered; discarding its previous state", velmor_base::escape_line_cut(address)));
    // The removal's effects are merged first, so its messages to a peer precede those caused by
    // the new registration, and where both recommend a state for the same key the later one
    // stands.
    out.merge(s.remove_worker(address, velmor_core::scheduler::WorkerExit::Asked));
  }
  out.merge(s.add_worker_with_transitions(NewWorker{m.address, m.nthreads, m.memory_limit, m.memory_bytes}));
  // NewWorker is built without the instance type, so it is set on the stored worker, looked up
  // again because the add may have replaced the entry found earlier.
  if (auto* w = s.worker(address)) w->instance_type = std::move(m.instance_type);
  return out;
}

}  // namespace

// A step is a pair with client messages first and worker messages second; recommendations start
// empty.
MessageEffects::MessageEffects(StepMessages&& step)
    : client_messages(std::move(step.first)), worker_messages(std::move(step.second)) {}

// Merge in the order the operations ran. For a key recommended on both sides the state from other
// replaces the present one, while messages are never replaced, only appended per peer.
void MessageEffects::merge(MessageEffects&& other) {
  for (auto& [key, state] : other.recommendations) recommendations.insert_or_assign(key, state);
  merge_client_messages(std::move(other.client_messages));
  merge_worker_messages(std::move(other.worker_messages));
}

// A step carries no recommendations, so those gathered so far are left alone.
void MessageEffects::merge(StepMessages&& step) {
  merge_client_messages(std::move(step.first));
  merge_worker_messages(std::move(step.second));
}

// With nothing gathered yet the whole table is taken over, which spares the per-peer walk for the
// first merge into a fresh result.
void MessageEffects::merge_client_messages(ClientMessages&& messages) {
  if (client_messages.empty()) {
    client_messages = std::move(messages);
    return;
  }
  append_lists(client_messages, std::move(messages));
}

void MessageEffects::merge_worker_messages(WorkerMessages&& messages) {
  if (worker_messages.empty()) {
    worker_messages = std::move(messages);
    return;
  }
  append_lists(worker_messages, std::move(messages));
}

// The message is taken by value and visited as an rvalue, so an arm may move its fields out; a
// field that is still needed, such as a worker address used after the payload, is passed without a
// move. The returned effects are for the caller to deliver: nothing is sent from here. The peer
// name serves only the log line of a close request.
MessageEffects handle_scheduler_message(SchedulerState& s, SchedulerMessage msg, std::string_view from_peer) {
  auto arm = [&](auto&& m) -> MessageEffects {
    using M = std::decay_t<decltype(m)>;
    if constexpr (std::is_same_v<M, ts::UpdateGraph>) {
      return MessageEffects(s.ingest_graph(std::move(m.tasks), std::move(m.keys), m.client,
                                           GroupAssignment::for_update_graph(m.group, m.group_metadata,
                                                                             m.graph_generation)));
    } else if constexpr (std::is_same_v<M, ts::SubmitExpression>) {
      VELMOR_ERROR("scheduling",
                   "SubmitExpression reached handle_scheduler_message; should be intercepted in handle_message_batch");
      // The submission is dropped with only the log line: no task is ingested and the client gets
      // no message from this arm.
      return {};
    } else if constexpr (std::is_same_v<M, ts::ScatterData>) {
      return MessageEffects(s.handle_scatter_data(std::move(m.data), m.client, std::move(m.workers)));
    } else if constexpr (std::is_same_v<M, ts::Restart>) {
      return MessageEffects(s.handle_restart(m.client, m.request_id));
    } else if constexpr (std::is_same_v<M, ts::StateCleared>) {
      MessageEffects out;
      // This operation yields client messages alone, so they are assigned directly and the other
      // two parts stay empty.
      out.client_messages = s.handle_state_cleared(m.worker.view(), m.data_count, m.spilled_count);
      return out;
    } else if constexpr (std::is_same_v<M, ts::TaskFinished>) {
      // A single finish becomes a batch of one, so both message kinds go through
      // handle_tasks_finished and follow the same rules.
      std::vector<TaskFinishedSpec> one;
      one.push_back(TaskFinishedSpec{std::move(m.key), m.nbytes, m.trace_ctx, m.thread_id, std::move(m.startstops),
                                     std::move(m.released_keys)});
      return MessageEffects(s.handle_tasks_finished(m.worker, std::move(one)));
    } else if constexpr (std::is_same_v<M, ts::TasksFinished>) {
      return MessageEffects(s.handle_tasks_finished(m.worker, std::move(m.tasks)));
    } else if constexpr (std::is_same_v<M, ts::ClientDesires>) {
      return MessageEffects(s.handle_client_desires(m.keys, m.client));
    } else if constexpr (std::is_same_v<M, ts::DataForClient>) {
      return MessageEffects(s.handle_data_for_client(m.key, std::move(m.value), m.client));
    } else if constexpr (std::is_same_v<M, ts::DataForClients>) {
      MessageEffects out;
      // Items are handled in message order and merged as they go, so a client that appears more
      // than once gets its messages in that order.
      for (auto& item : m.data) out.merge(s.handle_data_for_client(item.key, std::move(item.value), item.client));
      return out;
    } else if constexpr (std::is_same_v<M, ts::TaskErred>) {
      return MessageEffects(s.handle_task_erred(m.key, m.worker, std::move(m.exception), std::move(m.traceback)));
    } else if constexpr (std::is_same_v<M, ts::RegisterWorker>) {
      return register_worker(s, std::move(m));
    } else if constexpr (std::is_same_v<M, ts::RegisterClient>) {
      s.add_client(m.client);
      return {};
    } else if constexpr (std::is_same_v<M, ts::ClientReleasesKeys>) {
      return MessageEffects(s.handle_client_releases_keys(std::move(m.keys), m.client));
    } else if constexpr (std::is_same_v<M, ts::CloseWorker>) {
      // A cluster-wide action: the log names who asked for it.
      VELMOR_INFO("lifecycle", fmt::format("Closing worker {} (reason: {}); requested by {}", velmor_base::escape_line_cut(m.worker.view()),
                                           velmor_base::escape_line_cut(m.reason), velmor_base::escape_line_cut(from_peer)));
      // Its disconnect that follows is a departure: the tasks it held are not to blame.
      if (s.worker(m.worker.view())) s.closing_workers.insert(m.worker);
      // The close goes out even when the state does not know the address; only the closing mark
      // above depends on that. The worker is not removed in this arm, so its tasks stay in place
      // until its disconnect is handled. The reason is moved last because the log line reads it
      // first.
      MessageEffects out;
      out.worker_messages[m.worker].push_back(WorkerMessage(velmor_core::to_worker::Close{std::move(m.reason)}));
      return out;
    } else if constexpr (std::is_same_v<M, ts::PeerDisconnected>) {
      return MessageEffects(s.handle_peer_disconnected(m.peer_id, m.reason));
    } else if constexpr (std::is_same_v<M, ts::DataReceived>) {
      return MessageEffects(s.handle_data_received(m.keys, m.from_worker, m.worker));
    } else if constexpr (std::is_same_v<M, ts::TransferFailed>) {
      return MessageEffects(s.handle_transfer_failed(m.keys, m.from_worker, m.to_worker, m.reason));
    } else if constexpr (std::is_same_v<M, ts::Heartbeat>) {
      // The metrics must be present by now, since they are dereferenced here and moved out of the
      // message.
      return MessageEffects(s.handle_heartbeat(m.worker, std::move(*m.metrics)));
    } else if constexpr (std::is_same_v<M, ts::ClientTelemetry>) {
      s.handle_client_telemetry(m.client, std::move(m.spans), std::move(m.events), std::move(m.metrics));
      return {};
    } else {
      // Queries and the workers' log and span answers are served before dispatch.
      static_assert(std::is_same_v<M, ts::QueryTaskState> || std::is_same_v<M, ts::QueryAllTaskStates> ||
                    std::is_same_v<M, ts::QueryDumpState> || std::is_same_v<M, ts::QuerySchedulerState> ||
                    std::is_same_v<M, ts::LogsResponse> || std::is_same_v<M, ts::SpansResponse>);
      // The six kinds named above give empty effects. A kind added to the variant without an arm
      // of its own fails the assertion at compile time instead of being silently ignored here.
      return {};
    }
  };
  return std::visit(arm, std::move(static_cast<SchedulerMessage::Variant&>(msg)));
}

}  // namespace velmor_scheduler
