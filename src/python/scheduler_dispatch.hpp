// Applies what the scheduler tells a client about its tasks to the client's result table.
// The client's receive loop calls it once per received batch, on the connection thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "python/client_table.hpp"

namespace velmor_core {
struct ClientMessage;
}

namespace velmor::scheduler {

// Takes the batch in arrival order. Acknowledgements and restart completions are answered at
// once; outcomes are stored only for keys some future registered (others are dropped), the
// registered notifiers of delivered and in-memory keys are set done, the first error is kept,
// the completion log (when present) grows and the batch counter advances once. A batch that
// delivered nothing and named no key in memory leaves the counter alone. Each map is locked
// once per pass, not once per message. Cannot fail.
//
// A `ClusterRestarted` splits the batch: what came before it is applied first, so the
// restart's clear removes it, and nothing from the cleared cluster outlives the restart.
void handle_client_messages(std::vector<velmor_core::ClientMessage> messages, client::Results& results,
                            client::Notifiers& notifiers, client::BatchNotify& batch_notify,
                            client::CompletionLogCell& completion_log, client::FirstErrorCell& first_error,
                            client::PendingSubmissionsCell& pending_submissions,
                            client::PendingRestartsCell& pending_restarts,
                            std::atomic<uint64_t>& restart_generation);

}  // namespace velmor::scheduler
