/*
 * Sends one query to a set of workers and gathers their replies within a time limit. fanout_query
 * draws an id, registers the sending end of a queue under it and runs send_and_gather under the
 * timeout; whoever finds the id in the table can push replies into that queue. The replies build
 * up in a shared Gathering, so those that arrived before a timeout are still there to return.
 */
#include "scheduler/observability/fanout.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/queue.hpp"
#include "base/runtime/timeout.hpp"
#include "comm/server.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_scheduler::observability {

namespace {

constexpr std::string_view kTarget = "velmor_scheduler::observability";

template <typename Reply>
struct Gathering {
  uint64_t id = 0;
  std::vector<velmor_core::TaskKey> targets;
  std::string kind;
  std::shared_ptr<velmor_comm::ConnectionManager> connections;
  BuildQuery build;
  std::optional<rt::Receiver<Reply>> rx;
  std::vector<Reply> replies;
};

// Takes its own share of the gathering, which keeps the targets, queue and replies alive while
// this coroutine is suspended.
template <typename Reply>
rt::Task<void> send_and_gather(std::shared_ptr<Gathering<Reply>> g) {
  for (const auto& target : g->targets) {
    velmor_core::Message msg(velmor_core::envelope::ToWorker{target, g->build(g->id)});
    // Without a connection manager nothing is sent, and the wait below lasts until the queue
    // closes or the caller's timeout ends it.
    if (g->connections) {
      auto sent = g->connections->send(target.str(), std::move(msg));
      (void)co_await std::move(sent);
    }
  }
  VELMOR_DEBUG(kTarget, fmt::format("Sent {} to {} workers", g->kind, g->targets.size()));
  while (g->replies.size() < g->targets.size()) {
    std::optional<Reply> r = co_await g->rx->recv();
    // An empty result means the queue has closed and no more replies can come, so what has been
    // gathered stands.
    if (!r) break;
    if (r->query_id != g->id) continue;
    g->replies.push_back(std::move(*r));
  }
}

}  // namespace

// fetch_add on this one atomic gives each fan-out a different id, even when log and span queries
// overlap.
std::atomic<uint64_t>& next_query_id() noexcept {
  static std::atomic<uint64_t> id{1};
  return id;
}

// Created on the first call and shared by later callers.
rt::BlockingPool& report_pool() {
  static rt::BlockingPool pool("velmor-reports", 2);
  return pool;
}

template <typename Reply>
rt::Task<std::vector<Reply>> fanout_query(std::vector<velmor_core::TaskKey> targets, rt::Clock::duration timeout,
                                          std::string kind,
                                          std::shared_ptr<LocalCell<PendingQueries<Reply>>> table,
                                          std::shared_ptr<velmor_comm::ConnectionManager> connections,
                                          BuildQuery build) {
  if (targets.empty()) co_return std::vector<Reply>{};
  auto g = std::make_shared<Gathering<Reply>>();
  g->id = next_query_id().fetch_add(1);
  g->targets = std::move(targets);
  g->kind = std::move(kind);
  g->connections = std::move(connections);
  g->build = std::move(build);
  auto [tx, rx] = rt::make_queue<Reply>();
  g->rx.emplace(std::move(rx));
  // Registered before the first send, so that even a very quick reply finds its queue. The borrow
  // ends with this statement and is not held across the co_await below.
  table->borrow()->insert_or_assign(g->id, std::move(tx));

  auto job = send_and_gather<Reply>(g);
  auto done = co_await rt::with_timeout_try_first(timeout, std::move(job));
  if (!done) VELMOR_DEBUG(kTarget, fmt::format("{} timed out, returning partial results", g->kind));

  // Dropping the entry drops the sending end; the receiving end goes with the gathering.
  table->borrow()->erase(g->id);
  std::vector<Reply> out = std::move(g->replies);
  g.reset();
  co_return out;
}

// The template body lives in this file, so each reply type needs an instantiation here and a
// matching extern declaration in the header.
template rt::Task<std::vector<LogsFanoutReply>> fanout_query<LogsFanoutReply>(
    std::vector<velmor_core::TaskKey>, rt::Clock::duration, std::string, LogQueries,
    std::shared_ptr<velmor_comm::ConnectionManager>, BuildQuery);
template rt::Task<std::vector<SpansFanoutReply>> fanout_query<SpansFanoutReply>(
    std::vector<velmor_core::TaskKey>, rt::Clock::duration, std::string, SpanQueries,
    std::shared_ptr<velmor_comm::ConnectionManager>, BuildQuery);

// Returns copies of the addresses, which stay valid if workers leave during the fan-out. An `only`
// that matches no worker gives an empty list, and fanout_query then returns at once.
std::vector<velmor_core::TaskKey> fanout_targets(const velmor_core::scheduler::SchedulerState& s,
                                                 const std::optional<std::string>& only) {
  std::vector<velmor_core::TaskKey> out;
  for (const auto& [addr, w] : s.workers) {
    if (!only || addr.view() == *only) out.push_back(addr);
  }
  return out;
}

}  // namespace velmor_scheduler::observability
