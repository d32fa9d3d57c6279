// The scheduler's message dispatcher: applies one message from a worker or a client to the
// scheduler state and returns what must be sent because of it, per peer. It never waits and
// never fails: unknown keys, unregistered peers and stale reports are logged and change
// nothing.
//
// The full message variant stays out of this header: callers that build or destroy a
// MessageEffects, or pass a SchedulerMessage, include core/messages.hpp themselves.
#pragma once

#include <string_view>

#include "core/scheduler/state.hpp"

namespace velmor_core {
struct SchedulerMessage;
}

namespace velmor_scheduler {

using velmor_core::scheduler::ClientMessages;
using velmor_core::scheduler::Recommendations;
using velmor_core::scheduler::StepMessages;
using velmor_core::scheduler::WorkerMessages;

// What one handled message (or one state operation) produces. The service ignores
// `recommendations`: every arm that needs transitions applies them itself.
struct MessageEffects {
  Recommendations recommendations;
  ClientMessages client_messages;
  WorkerMessages worker_messages;

  MessageEffects() = default;
  // The result of a state operation: client messages, then worker messages.
  explicit MessageEffects(StepMessages&& step);

  bool empty() const noexcept {
    return recommendations.empty() && client_messages.empty() && worker_messages.empty();
  }

  // Recommendations of `other` overwrite ours key by key; its message lists are appended
  // behind ours, peer by peer (each peer's list keeps production order).
  void merge(MessageEffects&& other);
  void merge(StepMessages&& step);
  void merge_client_messages(ClientMessages&& messages);
  void merge_worker_messages(WorkerMessages&& messages);
};

// Applies one message to the state. `from_peer` is the identity of the connection the message
// arrived on (a worker address or a client id); it is named in the log lines of cluster-wide
// actions a peer asks for. Runs synchronously with the state held exclusively.
MessageEffects handle_scheduler_message(velmor_core::scheduler::SchedulerState& state,
                                        velmor_core::SchedulerMessage msg, std::string_view from_peer);

}  // namespace velmor_scheduler
