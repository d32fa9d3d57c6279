/*
 * Sorts a batch of scheduler messages into work done at once and work gathered for later.
 * Acknowledgements and restarts act inside the loop, while outcomes and in-memory keys are
 * collected and applied together at the end, or just before a restart clears the results. Applying
 * runs in a fixed order: store results, keep the first error, log completions, wake notifiers,
 * signal the batch. Results are thus in place before anyone waiting for them is woken. The tables
 * belong to the caller, each guarded by its own mutex.
 */
#include "python/scheduler_dispatch.hpp"

#include <string>
#include <utility>

#include "core/messages.hpp"
#include "core/spans.hpp"

namespace velmor::scheduler {

namespace {

using client::SharedOutcome;
using client::TaskError;
using client::TaskOutcome;
using velmor_core::ClientMessage;
using velmor_core::TaskKey;

// Depends on the template parameter, so the static_assert using it fires only when a message type
// has no branch of its own, which makes a newly added variant a compile error.
template <typename>
[[maybe_unused]] inline constexpr bool kUnhandled = false;

struct Tables {
  client::Results& results;
  client::Notifiers& notifiers;
  client::BatchNotify& batch_notify;
  client::CompletionLogCell& completion_log;
  client::FirstErrorCell& first_error;
};

// Outcomes and in-memory keys gathered from the batch, not yet applied.
struct Collected {
  std::vector<std::pair<TaskKey, SharedOutcome>> outcomes;
  std::vector<TaskKey> in_memory;

  bool empty() const { return outcomes.empty() && in_memory.empty(); }
  void clear() {
    outcomes.clear();
    in_memory.clear();
  }
};

SharedOutcome value_outcome(velmor_core::SerializedValue&& value) {
  return std::make_shared<const TaskOutcome>(std::in_place_type<velmor_core::SerializedValue>, std::move(value));
}

// Stores the collected outcomes of registered keys, then records the first error, wakes the
// notifiers, feeds the completion log and signals the batch.
void apply_collected(Collected& c, const Tables& t) {
  // Kept in list order; only keys and error bytes are read after storing.
  std::vector<std::pair<TaskKey, SharedOutcome>> delivered;
  if (!c.outcomes.empty()) {
    auto span = velmor_core::spans::span("client.receive_result");
    delivered.reserve(c.outcomes.size());
    // Replaced outcomes are let go of after both locks are released.
    std::vector<SharedOutcome> replaced;
    {
      // The order is notifiers, then results; code elsewhere that holds both must keep it or risk
      // deadlock. Holding both makes the registration check and the store one step.
      std::lock_guard<std::mutex> notifiers_lock(t.notifiers.m);
      std::lock_guard<std::mutex> results_lock(t.results.m);
      const auto& registered = t.notifiers.value;
      if (!registered.empty()) {
        for (auto& [key, outcome] : c.outcomes) {
          if (!registered.contains(key)) continue;
          // A later outcome for a key wins. With a value and then an error for registered key k in
          // one batch, the table ends with the error, the value goes to `replaced`, and k stands
          // twice in `delivered`, so it can be logged twice.
          auto [it, inserted] = t.results.value.try_emplace(key, outcome);
          if (!inserted) replaced.push_back(std::exchange(it->second, outcome));
          delivered.emplace_back(std::move(key), std::move(outcome));
        }
      }
    }
  }
  // Keys in memory count even when nobody registered them, so such a batch still signals; one of
  // acknowledgements alone stops here.
  if (delivered.empty() && c.in_memory.empty()) return;

  {
    std::lock_guard<std::mutex> lock(t.first_error.m);
    if (!t.first_error.value) {
      for (const auto& [key, outcome] : delivered) {
        if (const auto* err = std::get_if<TaskError>(outcome.get())) {
          t.first_error.value.emplace(key, err->exception);
          break;
        }
      }
    }
  }

  // Woken once the notifiers' lock is let go: a waiter woken under it would at once block on it
  // to read its result, and each wake would cost it a second switch.
  std::vector<std::shared_ptr<client::KeyNotifier>> woken;
  {
    std::lock_guard<std::mutex> notifiers_lock(t.notifiers.m);
    std::vector<TaskKey> completed;
    completed.reserve(delivered.size() + c.in_memory.size());
    woken.reserve(delivered.size() + c.in_memory.size());
    auto wake = [&](const TaskKey& key) {
      // Looked up again because the lock was free in between: a key unregistered meanwhile is
      // neither woken nor logged, though its result was stored.
      auto it = t.notifiers.value.find(key);
      if (it == t.notifiers.value.end()) return;
      // The copied pointer keeps the notifier alive for the wake after the lock is released, even
      // if its entry is erased first.
      woken.push_back(it->second);
      completed.push_back(key);
    };
    for (const auto& entry : delivered) wake(entry.first);
    for (const auto& key : c.in_memory) wake(key);
    if (!completed.empty()) {
      std::lock_guard<std::mutex> log_lock(t.completion_log.m);
      if (t.completion_log.value) {
        auto& log = *t.completion_log.value;
        log.insert(log.end(), std::make_move_iterator(completed.begin()), std::make_move_iterator(completed.end()));
      }
    }
  }
  for (const auto& notifier : woken) notifier->set_done();
  client::signal_batch_notify(t.batch_notify);
}

}  // namespace

void handle_client_messages(std::vector<ClientMessage> messages, client::Results& results,
                            client::Notifiers& notifiers, client::BatchNotify& batch_notify,
                            client::CompletionLogCell& completion_log, client::FirstErrorCell& first_error,
                            client::PendingSubmissionsCell& pending_submissions,
                            client::PendingRestartsCell& pending_restarts,
                            std::atomic<uint64_t>& restart_generation) {
  const Tables tables{results, notifiers, batch_notify, completion_log, first_error};
  Collected c;
  c.outcomes.reserve(messages.size());

  for (auto& message : messages) {
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, ClientMessage::KeyInMemory>) {
            c.in_memory.push_back(std::move(m.key));
          } else if constexpr (std::is_same_v<M, ClientMessage::KeysInMemory>) {
            c.in_memory.insert(c.in_memory.end(), std::make_move_iterator(m.keys.begin()),
                               std::make_move_iterator(m.keys.end()));
          } else if constexpr (std::is_same_v<M, ClientMessage::TaskErred>) {
            c.outcomes.emplace_back(std::move(m.key), std::make_shared<const TaskOutcome>(
                                                          std::in_place_type<TaskError>, TaskError{std::move(m.exception)}));
          } else if constexpr (std::is_same_v<M, ClientMessage::TaskResult>) {
            c.outcomes.emplace_back(std::move(m.key), value_outcome(std::move(m.value)));
          } else if constexpr (std::is_same_v<M, ClientMessage::TaskResults>) {
            for (auto& [key, value] : m.results) c.outcomes.emplace_back(std::move(key), value_outcome(std::move(value)));
          } else if constexpr (std::is_same_v<M, ClientMessage::SubmissionIngested>) {
            std::lock_guard<std::mutex> lock(pending_submissions.m);
            // Extracting removes the entry, so a submission is answered at most once; an unknown
            // or already answered id gives an empty node and is ignored. The answer may go out
            // before outcomes gathered earlier in the batch are stored.
            auto node = pending_submissions.value.extract(m.submission_id);
            // A caller that stopped waiting has dropped its receiver: the send fails, ignored.
            if (!node.empty()) (void)std::move(node.mapped()).send(client::SubmissionAck{});
          } else if constexpr (std::is_same_v<M, ClientMessage::RestartComplete>) {
            std::lock_guard<std::mutex> lock(pending_restarts.m);
            auto node = pending_restarts.value.extract(m.request_id);
            if (!node.empty()) (void)std::move(node.mapped()).send(client::RestartDone{});
          } else if constexpr (std::is_same_v<M, ClientMessage::ClusterRestarted>) {
            // What arrived before the restart belongs to the cleared cluster: apply it now so
            // the clear below removes it, as applying the batch in order would.
            if (!c.empty()) {
              apply_collected(c, tables);
              // Needed because delivered entries were moved from, and the in-memory keys would
              // otherwise be woken a second time at the end.
              c.clear();
            }
            // Raised before the clear, so a thread that locks the results and finds them cleared
            // also sees the new generation.
            restart_generation.fetch_add(1, std::memory_order_acq_rel);
            // Swapping keeps the locked section short: the old outcomes are destroyed when this
            // branch ends, with the results lock free.
            client::ResultMap cleared;
            {
              std::lock_guard<std::mutex> lock(results.m);
              cleared.swap(results.value);
            }
            {
              std::lock_guard<std::mutex> lock(first_error.m);
              first_error.value.reset();
            }
            // Signals even when nothing was stored. A registered result, a restart and another
            // registered result in one batch therefore signal three times: before the clear, here
            // and at the end.
            client::signal_batch_notify(batch_notify);
          } else if constexpr (std::is_same_v<M, ClientMessage::SubmissionFailed>) {
            std::lock_guard<std::mutex> lock(pending_submissions.m);
            auto node = pending_submissions.value.extract(m.submission_id);
            if (!node.empty()) {
              (void)std::move(node.mapped())
                  .send(client::SubmissionAck{false, std::string(m.exception.begin(), m.exception.end()), m.fallback});
            }
          } else {
            static_assert(kUnhandled<M>, "every client message is applied");
          }
        },
        static_cast<ClientMessage::Variant&>(message));
  }

  apply_collected(c, tables);
}

}  // namespace velmor::scheduler
