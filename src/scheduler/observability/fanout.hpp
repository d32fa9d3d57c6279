// Asking workers for their spans or logs: one query id per fan-out, a collector registered
// under it in the scheduler's pending-query table, one message per target through the
// connection manager, and the answers gathered until every target replied or time ran out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "core/keys.hpp"
#include "scheduler/local_cell.hpp"
#include "scheduler/query_tables.hpp"

namespace velmor_core {
struct WorkerMessage;
namespace scheduler {
class SchedulerState;
}
}  // namespace velmor_core
namespace velmor_comm {
class ConnectionManager;
}
namespace velmor_base::rt {
class BlockingPool;
}

namespace velmor_scheduler::observability {

namespace rt = velmor_base::rt;

// How long a fan-out may take, sends included.
inline constexpr std::chrono::milliseconds kFanoutTimeout{2000};

// The process-wide query id counter shared by span and log queries; the first id is 1.
std::atomic<uint64_t>& next_query_id() noexcept;

// The pool the span and log merges run on, off the scheduler thread.
rt::BlockingPool& report_pool();

// What a span or log job borrows from the scheduler side.
struct FanoutDeps {
  std::shared_ptr<LocalCell<velmor_core::scheduler::SchedulerState>> state;
  std::shared_ptr<velmor_comm::ConnectionManager> connections;
  SpanQueries span_queries;
  LogQueries log_queries;
  rt::BlockingPool* pool = nullptr;  // none: report_pool()
  rt::Clock::duration timeout = kFanoutTimeout;

  rt::BlockingPool& merge_pool() const { return pool ? *pool : report_pool(); }
};

using BuildQuery = std::function<velmor_core::WorkerMessage(uint64_t query_id)>;

// Sends `build(id)` to each target in order and gathers the replies of this query id, in
// arrival order, until one per target is in, the queue closes, or `timeout` (sends included)
// has passed. Failed sends are ignored. With no targets nothing is drawn, sent or logged. The
// table entry exists only while the fan-out runs; later replies find none and are dropped.
template <typename Reply>
rt::Task<std::vector<Reply>> fanout_query(std::vector<velmor_core::TaskKey> targets, rt::Clock::duration timeout,
                                          std::string kind,
                                          std::shared_ptr<LocalCell<PendingQueries<Reply>>> table,
                                          std::shared_ptr<velmor_comm::ConnectionManager> connections,
                                          BuildQuery build);

extern template rt::Task<std::vector<LogsFanoutReply>> fanout_query<LogsFanoutReply>(
    std::vector<velmor_core::TaskKey>, rt::Clock::duration, std::string, LogQueries,
    std::shared_ptr<velmor_comm::ConnectionManager>, BuildQuery);
extern template rt::Task<std::vector<SpansFanoutReply>> fanout_query<SpansFanoutReply>(
    std::vector<velmor_core::TaskKey>, rt::Clock::duration, std::string, SpanQueries,
    std::shared_ptr<velmor_comm::ConnectionManager>, BuildQuery);

// Addresses of the registered workers, in registration order; only the one equal to `only`
// when it is given.
std::vector<velmor_core::TaskKey> fanout_targets(const velmor_core::scheduler::SchedulerState& s,
                                                 const std::optional<std::string>& only);

}  // namespace velmor_scheduler::observability
