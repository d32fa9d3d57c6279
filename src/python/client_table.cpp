/*
 * Builds the shared cells of a client's delivery state and carries out the steps that end a
 * connection. mark_client_disconnected touches only the flag, the notifiers and the batch counter;
 * the reason is stored by a separate call, so a waiter it wakes finds a reason only if one was
 * recorded before.
 */
#include "python/client_table.hpp"

namespace velmor::client {

ClientResultTable ClientResultTable::create() {
  ClientResultTable t;
  t.results = std::make_shared<Results>();
  t.notifiers = std::make_shared<Notifiers>();
  t.leases = std::make_shared<Leases>();
  t.gathers = std::make_shared<Leases>();
  t.batch_notify = std::make_shared<BatchNotify>();
  t.completion_log = std::make_shared<CompletionLogCell>();
  t.first_error = std::make_shared<FirstErrorCell>();
  t.pending_submissions = std::make_shared<PendingSubmissionsCell>();
  t.pending_restarts = std::make_shared<PendingRestartsCell>();
  t.restart_generation = std::make_shared<std::atomic<uint64_t>>(0);
  t.connected = std::make_shared<std::atomic<bool>>(true);
  t.disconnect_reason = std::make_shared<DisconnectReasonCell>();
  return t;
}

void signal_batch_notify(BatchNotify& batch_notify) { batch_notify.signal(); }

void mark_client_disconnected(std::atomic<bool>& connected, Notifiers& notifiers, BatchNotify& batch_notify) {
  // Cleared before any waiter is woken, so a woken waiter sees it.
  connected.store(false, std::memory_order_seq_cst);
  {
    std::lock_guard<std::mutex> lock(notifiers.m);
    for (auto& [key, notifier] : notifiers.value) notifier->set_done();
  }
  // The inner scope has let go of the notifiers lock by now, since the batch mutex is taken with
  // no other table lock held.
  signal_batch_notify(batch_notify);
}

void record_client_disconnect_reason(DisconnectReasonCell& disconnect_reason, std::string reason) {
  std::lock_guard<std::mutex> lock(disconnect_reason.m);
  if (!disconnect_reason.value) disconnect_reason.value = std::move(reason);
}

}  // namespace velmor::client
