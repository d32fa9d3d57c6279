// Pending worker fan-outs of the observability requests. A request that asks every worker for
// its logs or spans registers a collector under its query id before it sends the queries; the
// batch handler pushes each worker's answer into the collector registered under the answer's
// id and drops answers for ids no longer registered (the request gave up on them). The request
// removes its entry once every answer is in or its time is up.
//
// The tables belong to one scheduler's event loop and are borrowed for one synchronous step at
// a time, like the scheduler state.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/runtime/queue.hpp"
#include "core/keys.hpp"
#include "core/logs.hpp"
#include "core/spans.hpp"
#include "scheduler/local_cell.hpp"

namespace velmor_scheduler {

// One worker's answer to a log query, as it arrived.
struct LogsFanoutReply {
  uint64_t query_id = 0;
  velmor_core::TaskKey worker;
  std::vector<velmor_core::logs::LogEntry> logs;
  uint64_t total_in_buffer = 0;
};

// One worker's answer to a span query, as it arrived.
struct SpansFanoutReply {
  uint64_t query_id = 0;
  velmor_core::TaskKey worker;
  std::vector<velmor_core::spans::SpanEventWire> spans;
  uint64_t total_in_buffer = 0;
};

// Query id → sending end of the request's unbounded collector queue. Query ids are chosen by
// the scheduler, never by a peer.
template <typename Reply>
using PendingQueries = std::unordered_map<uint64_t, velmor_base::rt::Sender<Reply>>;

using LogQueries = std::shared_ptr<LocalCell<PendingQueries<LogsFanoutReply>>>;
using SpanQueries = std::shared_ptr<LocalCell<PendingQueries<SpansFanoutReply>>>;

inline LogQueries make_log_queries() { return std::make_shared<LocalCell<PendingQueries<LogsFanoutReply>>>(); }
inline SpanQueries make_span_queries() { return std::make_shared<LocalCell<PendingQueries<SpansFanoutReply>>>(); }

// Hands `reply` to the collector registered under its query id. False when none is registered
// or its queue is closed: the reply is then dropped.
template <typename Reply>
bool deliver_fanout_reply(LocalCell<PendingQueries<Reply>>& table, Reply reply) {
  auto t = table.borrow();
  auto it = t->find(reply.query_id);
  if (it == t->end()) return false;
  return it->second.push(std::move(reply));
}

}  // namespace velmor_scheduler
