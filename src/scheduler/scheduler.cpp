// The service object: building it around a listener, its shared handles, the lease expiry of
// its state cell and the captured-log drain.
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/interval.hpp"
#include "core/spans.hpp"
#include "core/scheduler/transitions.hpp"
#include "scheduler/scheduler.hpp"

namespace velmor_scheduler {

namespace {

// A clock set before the epoch gives a negative count, which the cast would turn into a huge
// value, so it becomes 0.
uint64_t wall_now_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Expansions hold the interpreter lock for most of their run: a few threads are plenty.
constexpr size_t kExpansionThreads = 4;

// Owns the receiver and a share of the state cell, so both outlive the call that started it. A
// closed queue does not end the loop: the drain then moves nothing and the ticks go on. No borrow
// is held while it waits for a tick.
rt::Task<void> log_drain_loop(velmor_core::logs::LogReceiver capture, std::shared_ptr<StateCell> state,
                              std::chrono::nanoseconds period) {
  rt::Interval ticks(std::chrono::duration_cast<rt::Clock::duration>(period), rt::MissedTick::Burst);
  for (;;) {
    co_await ticks.tick();
    drain_log_entries(capture, *state);
  }
}

}  // namespace

// ---- state cell --------------------------------------------------------------------------

StepMessages StateCell::expire_on(SchedulerState& s) {
  // One reading of this clock serves both steps, and the leases expire first, so the snapshot step
  // sees the state after expiry. Wall time is read separately and goes only to the snapshot. The
  // messages are returned for the caller to send.
  const uint64_t now = velmor_core::spans::now_ns();
  StepMessages out = expire_pending_transfer_leases(s, lease_clock, now);
  maybe_publish_stall_snapshot(s, stall_snapshots_enabled(), wall_now_ns(), now);
  return out;
}

// For callers that hold no borrow. Code that already has the state borrowed calls `expire_on` with
// it instead of borrowing a second time.
StepMessages StateCell::expire_leases() {
  auto s = borrow();
  return expire_on(*s);
}

SilentWorkers StateCell::remove_silent_workers() {
  constexpr auto kOnTime = std::chrono::seconds(3);
  const auto now = velmor_core::scheduler::Clock::now();
  // The time is stored before the test, so a late look also counts as the previous one. With looks
  // at 1 s, 9 s and 10 s, the one at 9 s returns nothing (8 s gap) and the one at 10 s checks
  // again.
  const auto previous = std::exchange(last_silence_check, now);
  // The first look has no predecessor and returns nothing. A gap of exactly 3 s still counts as on
  // time.
  if (previous == velmor_core::scheduler::Clock::time_point{} || now - previous > kOnTime) return {};
  auto s = borrow();
  SilentWorkers out;
  // The addresses are collected before the first removal, as removing workers changes the state
  // being searched. Both steps use the same `now`.
  out.addresses = s->silent_workers(now);
  for (const auto& w : out.addresses) velmor_core::scheduler::append_messages(out.messages, s->remove_silent_worker(w.view(), now));
  return out;
}

bool StateCell::has_worker(std::string_view worker) {
  auto s = borrow();
  return s->worker(worker) != nullptr;
}

// Nothing is sent here: the caller must queue the returned messages for the remaining peers.
StepMessages StateCell::remove_worker(const TaskKey& worker) {
  auto s = borrow();
  return s->remove_worker(worker.view());
}

// ---- log drain ---------------------------------------------------------------------------

size_t drain_log_entries(velmor_core::logs::LogReceiver& capture, StateCell& state) {
  size_t moved = 0;
  // The borrow lasts for one entry and is never taken when the queue is empty. Entries keep their
  // queue order.
  while (auto entry = capture.try_recv()) {
    auto s = state.borrow();
    s->log_buffer.push(std::move(*entry));
    ++moved;
  }
  return moved;
}

// ---- the service object ------------------------------------------------------------------

rt::Task<CommResult<std::shared_ptr<Scheduler>>> Scheduler::bind_with_expander(std::shared_ptr<Transport> transport,
                                                                               std::string address,
                                                                               SchedulerOptions options) {
  // The senders and the service's tasks get the executor of the awaiting coroutine, which keeps
  // them on the loop that owns the state.
  auto ex = co_await boost::asio::this_coro::executor;
  auto sched = std::make_shared<Scheduler>();
  sched->state = options.state_settings ? std::make_shared<StateCell>(*options.state_settings)
                                        : std::make_shared<StateCell>();
  sched->peer_senders = std::make_shared<PeerSenders>(ex);
  sched->log_queries = make_log_queries();
  sched->span_queries = make_span_queries();
  sched->expander = std::move(options.expander);
  auto pool = options.expansion_pool ? std::move(options.expansion_pool)
                                     : std::make_shared<rt::BlockingPool>("velmor-expand", kExpansionThreads);
  sched->tasks = std::make_shared<ServiceTasks>(ex, std::move(pool));
  // The handler captures its own clones of the members, so they must all be set before this line;
  // a member replaced later would not reach it.
  velmor_comm::BatchHandler handler = sched->create_batch_handler();
  auto bind = ConnectionManager::bind(std::move(transport), std::move(address), std::move(handler));
  auto bound = co_await std::move(bind);
  // On failure the half-built service is dropped and the caller gets only the error.
  // `connection_manager` is set only after a successful bind.
  if (!bound.ok()) co_return velmor_base::Err(std::move(bound).error());
  sched->connection_manager = std::move(bound).value();
  co_return sched;
}

std::shared_ptr<velmor_core::scheduler::LastActive> Scheduler::last_active() {
  auto s = state->borrow();
  return s->last_active;
}

// The borrow ends with the call, but the returned pointer keeps the counter alive. Being atomic,
// it can be read later without borrowing the state.
std::shared_ptr<std::atomic<uint64_t>> Scheduler::n_tasks() {
  auto s = state->borrow();
  return s->n_tasks;
}

std::shared_ptr<std::atomic<uint64_t>> Scheduler::total_tasks_seen() {
  auto s = state->borrow();
  return s->total_tasks_seen;
}

std::shared_ptr<std::atomic<uint64_t>> Scheduler::n_workers() {
  auto s = state->borrow();
  return s->n_workers;
}

std::shared_ptr<std::atomic<uint64_t>> Scheduler::n_remote_workers() {
  auto s = state->borrow();
  return s->n_remote_workers;
}

std::shared_ptr<velmor_core::scheduler::WorkerCountSignal> Scheduler::worker_count_signal() {
  auto s = state->borrow();
  return s->worker_count_signal;
}

void Scheduler::start_log_drain(velmor_core::logs::LogReceiver capture, std::chrono::nanoseconds period) {
  spawn(log_drain_loop(std::move(capture), state, period));
}

// The task joins the same set as those the batches spawn.
rt::TaskHandle Scheduler::spawn(rt::Task<void> task) { return tasks->tasks.spawn(std::move(task)); }

}  // namespace velmor_scheduler
