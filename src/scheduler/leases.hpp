// Transfer leases and the scheduler tick. A copy between workers that never reports back
// would leave its dependents waiting for ever: after the transfer timeout it is failed as if
// its holder had reported TransferFailed, so the state machine retries or recomputes. The
// expiry runs after every inbound batch and on a 1 s tick, at most once per 100 ms and for at
// most 1024 keys per pass. The same step publishes, at most every 5 s and only when the stall
// detector is configured, a text snapshot for the stall detector.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/senders.hpp"

namespace velmor_scheduler {

using velmor_base::settings::Duration;
using velmor_core::SharedString;

// VELMOR_TRANSFER_TIMEOUT (parse_duration), read once per process; 120 s when unset or
// unparsable; zero switches the expiry off.
Duration transfer_timeout();
// Whether VELMOR_STALL_TIMEOUT is set at all (read once per process).
bool stall_snapshots_enabled();

inline constexpr uint64_t kLeaseCheckIntervalNs = 100'000'000;
inline constexpr size_t kLeaseKeysPerPass = 1024;

// Expired transfers of one (source, destination) pair, keys in walk order.
struct ExpiredLeases {
  SharedString from_worker;
  SharedString to_worker;
  std::vector<TaskKey> keys;
};

// The expiry's own memory: when the table was last walked (span clock), and the timeout.
struct LeaseClock {
  uint64_t last_check_ns = 0;
  Duration timeout = transfer_timeout();
};

// The walk of one pass at span-clock time `now_ns`: nothing when the last walk was less than
// 100 ms ago (a clock that went backwards counts as no time), when the timeout is zero or when
// nothing is pending; else the started transfers at least `timeout` old, grouped by
// (source, destination) in first-seen order, at most 1024 keys in all. Transfers held back by
// the destination's transfer credit (not started) never expire here.
std::vector<ExpiredLeases> collect_expired_leases(const velmor_core::scheduler::SchedulerState& s, LeaseClock& clock,
                                                  uint64_t now_ns);

// "transfer timed out after 2.000s without DataReceived or TransferFailed".
std::string lease_timeout_reason(Duration timeout);

// A whole pass: every expired group handed to the state's TransferFailed handling in grouping
// order, the messages appended per peer.
StepMessages expire_pending_transfer_leases(velmor_core::scheduler::SchedulerState& s, LeaseClock& clock,
                                            uint64_t now_ns);

// The same pass with the handling given: tests and benchmarks observe the groups through it.
using TransferFailedFn = std::function<StepMessages(velmor_core::scheduler::SchedulerState&,
                                                    const std::vector<TaskKey>& keys, const SharedString& from_worker,
                                                    const SharedString& to_worker, std::string_view reason)>;
StepMessages expire_pending_transfer_leases(velmor_core::scheduler::SchedulerState& s, LeaseClock& clock,
                                            uint64_t now_ns, const TransferFailedFn& fail);

// ---- stall snapshot --------------------------------------------------------------------------

// Whether the scheduler still has anything to do: tasks, queued tasks, pending transfers or
// their bytes, or a worker with processing tasks, incoming transfers or deferred sends.
bool scheduler_has_work(const velmor_core::scheduler::SchedulerState& s);

// The lines after the state's own text: tick liveness and the connection manager's inbound
// counters, ages as "never" or seconds with three decimals.
std::string liveness_lines(uint64_t span_now_ns);

// Publishes a snapshot (the state's own stall text, then the liveness lines) when enabled and
// 5 s (wall clock) have passed since the last publication. True when one was published.
bool maybe_publish_stall_snapshot(const velmor_core::scheduler::SchedulerState& s, bool enabled,
                                  uint64_t wall_now_ns, uint64_t span_now_ns);

// ---- the tick --------------------------------------------------------------------------------

// Process-wide liveness counters of the tick tasks; not cleared by reset_metrics.
struct TickCounters {
  std::atomic<uint64_t> tick_tasks_started{0};
  std::atomic<uint64_t> tick_tasks_ended{0};
  std::atomic<uint64_t> ticks{0};
  std::atomic<uint64_t> tick_weak_exits{0};
  std::atomic<uint64_t> last_tick_ns{0};  // span clock; 0 before the first tick
};
TickCounters& tick_counters();

// Workers whose heartbeats stopped, already taken out of the state, and what their removal sent.
struct SilentWorkers {
  std::vector<SharedString> addresses;
  StepMessages messages;
};

// What the tick does with the scheduler state: borrow it, run one expiry pass (with the stall
// snapshot step), and hand back the messages. Implemented by the service over its state cell.
class LeaseExpiryTarget {
 public:
  virtual ~LeaseExpiryTarget() = default;
  virtual StepMessages expire_leases() = 0;
  // Removes the workers whose heartbeats have been missing too long, as if their connections had
  // closed; the tick then closes those connections.
  virtual SilentWorkers remove_silent_workers() { return {}; }
};

// Closes the connections of workers removed for silence and drops their senders: a removed
// worker must not keep a registration that refuses its address to a new connection, and what it
// sends afterwards is dropped as from any stale connection.
void disconnect_silent_workers(const std::vector<SharedString>& addresses, PeerSenders& senders,
                               ConnectionManager& cm);

// The tick task: every `period` (first tick at once, missed ticks skipped) runs one pass and
// queues what it produced; ends on the first tick after any referent is gone.
rt::Task<void> start_scheduler_tick(std::weak_ptr<LeaseExpiryTarget> state, std::weak_ptr<PeerSenders> senders,
                                    std::weak_ptr<ConnectionManager> cm,
                                    std::chrono::nanoseconds period = std::chrono::seconds(1));

// The same loop with the wait for the next tick given (tests step it without a clock).
using TickWait = std::function<rt::Task<void>()>;
rt::Task<void> start_scheduler_tick_with(std::weak_ptr<LeaseExpiryTarget> state, std::weak_ptr<PeerSenders> senders,
                                         std::weak_ptr<ConnectionManager> cm, TickWait next_tick);

}  // namespace velmor_scheduler
