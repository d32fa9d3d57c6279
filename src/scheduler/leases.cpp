/*
 * Finds transfers that have been pending for too long, reports them as failed to the scheduler
 * state, and runs the periodic tick that keeps such upkeep going. Each tick asks the state to
 * expire leases and to drop silent workers, then queues the resulting messages for the peers. The
 * tick holds its collaborators weakly and ends once one of them is gone. Process-wide atomic
 * counters record its progress; the stall snapshot combines them with the connection layer's
 * counters and the state's own text.
 */
#include "scheduler/leases.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/runtime/interval.hpp"
#include "comm/server.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/spans.hpp"
#include "scheduler/summary.hpp"

namespace velmor_scheduler {

namespace sch = velmor_core::scheduler;

namespace {

// Wall-clock time of the last claimed publication, shared by the whole process; 0 means none yet.
std::atomic<uint64_t> g_last_publication_ns{0};

// A zero timestamp means the event has not happened. One later than now counts as age 0 instead of
// wrapping around: it prints "0.000s".
std::string age_text(uint64_t now_ns, uint64_t then_ns) {
  if (then_ns == 0) return "never";
  const uint64_t d = now_ns > then_ns ? now_ns - then_ns : 0;
  return fmt::format("{:.3f}s", static_cast<double>(d) / 1e9);
}

// A negative duration becomes 0; cast directly, it would turn into a huge limit.
uint64_t timeout_ns(Duration d) {
  const auto ns = d.to_chrono().count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Counts the tick task's end however it ends, also when its loop drops it mid-wait.
struct EndedGuard {
  ~EndedGuard() { tick_counters().tick_tasks_ended.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace

Duration transfer_timeout() {
  static constinit velmor_base::settings::Once<Duration> kTimeout{[] {
    return velmor_base::settings::read_duration("VELMOR_TRANSFER_TIMEOUT", Duration::from_secs(120),
                                                 velmor_base::settings::Warn::Yes);
  }};
  return kTimeout.get();
}

bool stall_snapshots_enabled() {
  // Tests just whether the setting has a value; what the value says is not looked at.
  static constinit velmor_base::settings::Once<bool> kEnabled{
      [] { return velmor_base::settings::get("VELMOR_STALL_TIMEOUT").has_value(); }};
  return kEnabled.get();
}

// Reads the state without changing it and groups overdue keys by source and destination, so that
// one failure report covers a whole pair.
std::vector<ExpiredLeases> collect_expired_leases(const sch::SchedulerState& s, LeaseClock& clock, uint64_t now_ns) {
  std::vector<ExpiredLeases> groups;
  const uint64_t since = now_ns > clock.last_check_ns ? now_ns - clock.last_check_ns : 0;
  if (since < kLeaseCheckIntervalNs) return groups;
  // Stamped before the tests below, so a pass with nothing to do also uses up the interval. A
  // clock that went backwards gives since = 0 and leaves the stamp alone.
  clock.last_check_ns = now_ns;
  // A zero timeout turns expiry off; without this test every started transfer would count as
  // overdue at once.
  if (clock.timeout.is_zero() || s.pending_transfers.empty()) return groups;
  const uint64_t limit = timeout_ns(clock.timeout);
  size_t total = 0;
  for (const auto& [pair, t] : s.pending_transfers) {
    // A transfer without a start time has no age and is left alone here.
    if (!t.start_time) continue;
    const uint64_t age = now_ns > *t.start_time ? now_ns - *t.start_time : 0;
    if (age < limit) continue;
    // Few distinct pairs per pass: a linear search keeps the first-seen order without a map.
    ExpiredLeases* g = nullptr;
    for (auto& e : groups) {
      if (e.from_worker == t.source && e.to_worker == pair.worker) {
        g = &e;
        break;
      }
    }
    if (!g) {
      groups.push_back(ExpiredLeases{t.source, pair.worker, {}});
      g = &groups.back();
    }
    g->keys.push_back(pair.key);
    // The cap counts keys over all groups. Those left over stay in pending_transfers for a later
    // pass, which bounds the work of one tick.
    if (++total >= kLeaseKeysPerPass) break;
  }
  return groups;
}

std::string lease_timeout_reason(Duration timeout) {
  return fmt::format("transfer timed out after {:.3f}s without DataReceived or TransferFailed",
                     timeout.as_secs_f64());
}

// Collects first and reports afterwards: fail gets the state to modify, which must not happen
// while pending_transfers is being iterated. The groups hold their own key lists for that reason.
StepMessages expire_pending_transfer_leases(sch::SchedulerState& s, LeaseClock& clock, uint64_t now_ns,
                                            const TransferFailedFn& fail) {
  StepMessages out;
  std::vector<ExpiredLeases> groups = collect_expired_leases(s, clock, now_ns);
  if (groups.empty()) return out;
  const std::string reason = lease_timeout_reason(clock.timeout);
  for (const auto& g : groups) sch::append_messages(out, fail(s, g.keys, g.from_worker, g.to_worker, reason));
  return out;
}

StepMessages expire_pending_transfer_leases(sch::SchedulerState& s, LeaseClock& clock, uint64_t now_ns) {
  return expire_pending_transfer_leases(
      s, clock, now_ns,
      [](sch::SchedulerState& st, const std::vector<TaskKey>& keys, const SharedString& from, const SharedString& to,
         std::string_view reason) { return st.handle_transfer_failed(keys, from, to, reason); });
}

bool scheduler_has_work(const sch::SchedulerState& s) {
  if (!s.tasks.empty() || !s.queued.empty() || !s.pending_transfers.empty() || s.total_pending_bytes > 0) return true;
  for (size_t i = 0; i < s.workers.size(); ++i) {
    const sch::SchedWorkerState& w = s.workers.at(i);
    if (!w.processing.empty() || w.pending_incoming_bytes > 0 || w.pending_incoming_count != 0 ||
        !w.outbound_queue.empty()) {
      return true;
    }
  }
  return false;
}

// now must come from the clock that stamps the counters: the tick stores spans::now_ns(), so a
// wall-clock time would give meaningless ages. The loads are relaxed and separate, so the numbers
// need not belong to one instant.
std::string liveness_lines(uint64_t now) {
  const TickCounters& t = tick_counters();
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  std::string out = fmt::format(
      "scheduler_liveness: tick_tasks_started={} tick_tasks_ended={} ticks={} tick_weak_exits={} last_tick_age={}\n",
      ld(t.tick_tasks_started), ld(t.tick_tasks_ended), ld(t.ticks), ld(t.tick_weak_exits),
      age_text(now, ld(t.last_tick_ns)));
  const velmor_comm::InboundCounters& c = velmor_comm::inbound_counters();
  // The connection layer hands chunks straight to the handler, with no queue between them, so
  // it has no queue-full counts or waits: they are always 0.
  out += fmt::format(
      "scheduler_inbound: active_connections={} reader_tasks_started={} reader_tasks_ended={} recv_calls={} "
      "recv_msgs={} reader_forwarded={} reader_tx_full=0 reader_tx_wait_ms=0 handler_batches={} handler_chunks={} "
      "handler_msgs={} last_reader_recv_age={} last_reader_forward_age={} last_handler_start_age={} "
      "last_handler_finish_age={}\n",
      ld(c.active_connections), ld(c.reader_tasks_started), ld(c.reader_tasks_ended), ld(c.recv_calls),
      ld(c.recv_msgs), ld(c.reader_forwarded), ld(c.handler_batches), ld(c.handler_chunks), ld(c.handler_msgs),
      age_text(now, ld(c.last_reader_recv_ns)), age_text(now, ld(c.last_reader_forward_ns)),
      age_text(now, ld(c.last_handler_start_ns)), age_text(now, ld(c.last_handler_finish_ns)));
  return out;
}

bool maybe_publish_stall_snapshot(const sch::SchedulerState& s, bool enabled, uint64_t wall_now_ns,
                                  uint64_t span_now_ns) {
  if (!enabled) return false;
  uint64_t last = g_last_publication_ns.load(std::memory_order_relaxed);
  // Refuses within 5 s of the last publication: after one at 10 s, 14 s is refused and 15 s
  // passes. When the clock is not past the last stamp, it also refuses, except at the initial 0.
  if (wall_now_ns > last ? wall_now_ns - last < 5'000'000'000ull : last != 0) return false;
  // Claims the slot before the costly snapshot is built. Of several callers that read the same
  // last value one wins, and the others return false.
  if (!g_last_publication_ns.compare_exchange_strong(last, wall_now_ns, std::memory_order_relaxed)) return false;
  summary::StallSnapshot snap;
  snap.has_work = scheduler_has_work(s);
  snap.text = s.stall_snapshot();
  snap.text += liveness_lines(span_now_ns);
  snap.published_ns = wall_now_ns;
  summary::publish_stall_snapshot(std::move(snap));
  return true;
}

TickCounters& tick_counters() {
  static TickCounters c;
  return c;
}

void disconnect_silent_workers(const std::vector<SharedString>& addresses, PeerSenders& senders,
                               ConnectionManager& cm) {
  for (const SharedString& w : addresses) {
    if (auto conn = cm.connection(w.view())) cm.remove_if_current(w.view(), conn);
    // Runs whether or not a connection was found, so an address without one still loses its
    // sender.
    senders.remove(w.view());
  }
}

namespace {
// The coroutine's own shared_ptr keeps the interval alive while the tick is awaited.
rt::Task<void> interval_tick(std::shared_ptr<rt::Interval> interval) { co_await interval->tick(); }
}  // namespace

rt::Task<void> start_scheduler_tick(std::weak_ptr<LeaseExpiryTarget> state, std::weak_ptr<PeerSenders> senders,
                                    std::weak_ptr<ConnectionManager> cm, std::chrono::nanoseconds period) {
  auto interval = std::make_shared<rt::Interval>(period, rt::MissedTick::Skip);
  TickWait wait = [interval] { return interval_tick(interval); };
  co_await start_scheduler_tick_with(std::move(state), std::move(senders), std::move(cm), std::move(wait));
}

rt::Task<void> start_scheduler_tick_with(std::weak_ptr<LeaseExpiryTarget> weak_state,
                                         std::weak_ptr<PeerSenders> weak_senders,
                                         std::weak_ptr<ConnectionManager> weak_cm, TickWait next_tick) {
  TickCounters& tc = tick_counters();
  tc.tick_tasks_started.fetch_add(1, std::memory_order_relaxed);
  EndedGuard ended;
  for (;;) {
    co_await next_tick();
    tc.ticks.fetch_add(1, std::memory_order_relaxed);
    tc.last_tick_ns.store(velmor_core::spans::now_ns(), std::memory_order_relaxed);
    // Locked after the wait and released at the end of each round, so a sleeping tick does not
    // keep the state, senders or connections alive.
    auto state = weak_state.lock();
    auto senders = weak_senders.lock();
    auto cm = weak_cm.lock();
    if (!state || !senders || !cm) break;
    StepMessages out = state->expire_leases();
    SilentWorkers silent = state->remove_silent_workers();
    // Silent workers are disconnected before anything is queued, and the messages from their
    // removal go behind those from lease expiry.
    if (!silent.addresses.empty()) {
      disconnect_silent_workers(silent.addresses, *senders, *cm);
      sch::append_messages(out, std::move(silent.messages));
    }
    if (!no_messages(out)) queue_messages(*senders, *cm, std::move(out));
  }
  // Counted on this exit only. A task dropped in mid-wait raises tick_tasks_ended through the
  // guard but not this counter, which tells the two endings apart.
  tc.tick_weak_exits.fetch_add(1, std::memory_order_relaxed);
  VELMOR_WARN("lifecycle", "scheduler tick exiting: scheduler state was dropped");
}

}  // namespace velmor_scheduler
