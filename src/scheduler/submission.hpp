// Expression submission: a client sends a pickled collection expression and a fingerprint of
// the output keys it expects; the scheduler expands it on the blocking pool, checks the keys,
// ingests the tasks and answers SubmissionIngested or SubmissionFailed, exactly once per
// submission, also when its task is cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/runtime/pools.hpp"
#include "core/payload.hpp"
#include "core/records.hpp"
#include "scheduler/expansion.hpp"
#include "scheduler/scheduler.hpp"

namespace velmor_scheduler {

inline constexpr std::string_view kSubmissionInternalError =
    "internal scheduler error while ingesting the submitted expression";

// One SubmitExpression as the batch handler took it.
struct Submission {
  velmor_core::SharedBytes expr;
  velmor_core::OutputKeyFingerprint output_key_fingerprint;
  uint64_t submission_id = 0;
  TaskKey client;
};

// The count of the keys and the FNV-1a digest over each key's length (8 bytes, little-endian)
// and text, in order.
velmor_core::OutputKeyFingerprint fingerprint_output_keys(std::span<const velmor_core::SharedString> keys);

// "OutputKeyFingerprint { count: N, digest: D }".
std::string fingerprint_debug(const velmor_core::OutputKeyFingerprint& f);

// What a submission uses of the service. `pool` runs the expansion.
struct SubmissionContext {
  SharedState state;
  std::shared_ptr<PeerSenders> peer_senders;
  std::shared_ptr<ConnectionManager> connection_manager;
  Expander expander;  // empty: none configured
  std::shared_ptr<rt::BlockingPool> pool;
};

// The submission task: expand, check, ingest, answer. Every path queues exactly one answer
// for the client; a task cancelled before it answered queues the internal-error failure from
// its guard (unless its loop is being torn down). An expansion that returns after the client
// has gone is discarded, not ingested.
rt::Task<void> expression_submission_task(Submission submission, SubmissionContext ctx);

}  // namespace velmor_scheduler
