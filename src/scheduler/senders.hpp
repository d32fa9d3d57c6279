// Outbound senders: every message the scheduler state produces for a worker or a client leaves
// through here. `queue_messages` never waits: it puts each message on its peer's own unbounded
// queue and starts a sender task for the peer when it has none on the peer's current
// connection. A peer's sender drains its queue in batches of at most 100, merges like messages
// and writes each batch with one `send_batch`. Worker writes run under a time limit; a failed
// or timed-out worker write is reported to the send-failure handler, which removes the worker
// only if the failed connection is still the worker's registered one.
//
// Everything here runs on the scheduler's event loop, except the busy clock, which is
// process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime/queue.hpp"
#include "base/runtime/task_set.hpp"
#include "base/settings.hpp"
#include "comm/comm.hpp"
#include "core/messages/to_client.hpp"
#include "core/messages/to_worker.hpp"
#include "core/messages_fwd.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/local_cell.hpp"

namespace velmor_comm {
class ConnectionManager;
}

namespace velmor_scheduler {

namespace rt = velmor_base::rt;
using velmor_comm::Comm;
using velmor_comm::ConnectionManager;
using velmor_core::ClientMessage;
using velmor_core::Message;
using velmor_core::TaskKey;
using velmor_core::WorkerMessage;
using velmor_core::scheduler::ClientMessages;
using velmor_core::scheduler::StepMessages;
using velmor_core::scheduler::WorkerMessages;

// One item of a peer's queue: the messages one producer handed over for the peer in one call,
// in order, all of one kind (a queue holds both kinds only when one id is addressed both
// ways). Handing over a whole list keeps queueing free of per-message work.
using OutboundChunk = std::variant<std::vector<WorkerMessage>, std::vector<ClientMessage>>;

// One drained batch: at most 100 queued messages, each kind in its queue order, as runs of
// the queued lists (the sender's messages stay where they were queued). The client part is
// written before the worker part, so the order between the kinds does not matter.
struct OutboundBatch {
  std::vector<std::span<WorkerMessage>> worker;
  std::vector<std::span<ClientMessage>> client;
};

// A worker write that failed or timed out, on the connection it was made on.
struct SendFailure {
  TaskKey worker;
  std::shared_ptr<Comm> connection;
};

// The worker write a sender has in progress, for its watchdog: a write that takes longer
// than the time limit is cancelled by the watchdog, which wakes once per limit while no write
// is in progress instead of each write arming a timer of its own.
struct WriteWatch {
  uint64_t started_count = 0;  // writes begun
  bool writing = false;
  rt::Clock::time_point started;
  bool timed_out = false;  // set by the watchdog just before it cancels the sender
};

// Limits from which worker writes are timed by a watchdog; shorter ones (tests) arm a timer
// per write, and longer ones than can be added to the clock set no deadline.
inline constexpr std::chrono::milliseconds kWatchedWriteLimitMin{1};

struct PeerSender {
  rt::Sender<OutboundChunk> queue;
  rt::TaskHandle task;
  std::shared_ptr<Comm> connection;
  rt::TaskHandle watchdog;
};

// VELMOR_WORKER_SEND_TIMEOUT (parse_duration), read once per process; 10 s when unset or
// unparsable; 0 is a zero limit (only a write that completes at once succeeds).
velmor_base::settings::Duration worker_send_timeout();

// The peer sender table of one scheduler. Shared by the service and its submission tasks; the
// send-failure handler holds it weakly.
class PeerSenders {
 public:
  struct Table {
    velmor_core::scheduler::KeyMap<PeerSender> entries;
    // Filled by start_worker_send_failure_handler; every sender task gets a copy.
    std::optional<rt::Sender<SendFailure>> send_failures;
  };

  // Sender tasks run on `ex`; worker writes are limited by `worker_timeout`.
  explicit PeerSenders(rt::Executor ex,
                       std::chrono::nanoseconds worker_timeout = worker_send_timeout().to_chrono());

  LocalCell<Table>& table() { return table_; }
  const rt::Executor& executor() const { return ex_; }
  std::chrono::nanoseconds worker_timeout() const { return worker_timeout_; }

  // Cancels the peer's sender task and drops its queue end (what it still held is discarded).
  // Used by the disconnect handling and the send-failure handler.
  void remove(std::string_view peer);
  // Like remove, only when the entry writes to `conn`.
  void remove_if_bound_to(std::string_view peer, const Comm* conn);
  bool has_sender(std::string_view peer);
  // The connection the peer's sender writes to, if it has one.
  std::shared_ptr<Comm> sender_connection(std::string_view peer);

  // Starts a sender for `peer` on `conn` with `first` as its first item (replacing no entry).
  void start_sender(Table& t, const TaskKey& peer, std::shared_ptr<Comm> conn, OutboundChunk first);

 private:
  rt::Executor ex_;
  std::chrono::nanoseconds worker_timeout_;
  LocalCell<Table> table_;
  // Declared last: destroyed first, so sender tasks end before the table goes.
  rt::TaskSet tasks_;
};

// Queues every message of both maps for its peer, folding each client's KeyInMemory messages
// into one KeysInMemory queued after that client's other messages of the call. Never waits,
// never fails; a message for a peer without a registered connection is dropped (debug log).
void queue_messages(PeerSenders& senders, const ConnectionManager& cm, ClientMessages client_msgs,
                    WorkerMessages worker_msgs);
// The same for what one state operation returned.
inline void queue_messages(PeerSenders& senders, const ConnectionManager& cm, StepMessages out) {
  queue_messages(senders, cm, std::move(out.first), std::move(out.second));
}
inline bool no_messages(const StepMessages& out) { return out.first.empty() && out.second.empty(); }

// Moves the pending specs, in order, into ComputeTasks of at most 20 specs each, appended to
// `out` as messages to `worker`; leaves `pending` empty.
void batch_worker_messages(const TaskKey& worker, std::vector<Message>& out,
                           std::vector<velmor_core::ComputeTaskSpec>& pending);

// The body of one sender task: drains the queue in batches of at most 100 messages (taking only
// what is already queued) until it is closed and empty, or until a worker write fails.
rt::Task<void> peer_sender_loop(TaskKey peer, rt::Receiver<OutboundChunk> queue, std::shared_ptr<Comm> conn,
                                std::optional<rt::Sender<SendFailure>> failures,
                                std::chrono::nanoseconds worker_timeout,
                                std::shared_ptr<WriteWatch> watch = nullptr);

// The watchdog of one sender's worker writes: cancels the sender when its write in progress
// has lasted `limit`; ends with the sender.
rt::Task<void> watch_worker_writes(std::shared_ptr<WriteWatch> watch, rt::TaskHandle sender,
                                   std::chrono::nanoseconds limit);

// Writes one drained batch: the client part first (KeysInMemory, TaskResults, then the other
// client messages), then the worker part. False only after a worker write failed or timed out.
// Consumes (moves from) the batch's messages.
// With a watch, the worker write is timed by its watchdog; without one, by a timer of its own.
rt::Task<bool> flush_peer(std::shared_ptr<Comm> conn, TaskKey peer,
                          std::optional<rt::Sender<SendFailure>>& failures, OutboundBatch& batch,
                          std::chrono::nanoseconds worker_timeout, WriteWatch* watch = nullptr);

// Holds the process-wide sender busy clock open for the life of one write, also when its task
// is cancelled in the middle of the write.
class SenderFlushClock {
 public:
  static SenderFlushClock start();
  SenderFlushClock(SenderFlushClock&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  SenderFlushClock(const SenderFlushClock&) = delete;
  SenderFlushClock& operator=(const SenderFlushClock&) = delete;
  SenderFlushClock& operator=(SenderFlushClock&&) = delete;
  ~SenderFlushClock();

 private:
  SenderFlushClock() = default;
  bool live_ = true;
};

inline constexpr std::chrono::seconds kQueryReplyTimeout{5};

// Writes one query reply to its requester under `limit`. A write that fails or times out
// (it may have left half a frame) closes that connection; the registration stays, so the
// disconnect that follows releases the client.
rt::Task<void> send_query_reply(Message reply, std::shared_ptr<Comm> conn, TaskKey requester,
                                std::chrono::nanoseconds limit = kQueryReplyTimeout);

// What the send-failure handler needs of the scheduler state, which the service owns: it is
// held weakly, like the state itself.
class WorkerRemoval {
 public:
  virtual ~WorkerRemoval() = default;
  virtual bool has_worker(std::string_view worker) = 0;
  // Removes the worker from the state, rescheduling its work; the messages that follows.
  virtual StepMessages remove_worker(const TaskKey& worker) = 0;
};

// The send-failure handler's body: for each report, a current failure (the registry still
// names that connection for the worker) unregisters and closes it, removes the worker's
// sender and, when the state still has the worker, removes it and queues what follows; a
// stale one removes only a sender still bound to the failed connection. Ends when the
// channel closes or when any referent is gone.
rt::Task<void> handle_send_failures(rt::Receiver<SendFailure> failures, std::weak_ptr<PeerSenders> senders,
                                    std::weak_ptr<WorkerRemoval> state, std::weak_ptr<ConnectionManager> cm);

// Creates the send-failure channel (its sending end goes into `senders`) and starts the
// handler on the senders' executor. The handler ends when the channel closes or when any of
// the three referents is gone.
void start_worker_send_failure_handler(const std::shared_ptr<PeerSenders>& senders,
                                       std::weak_ptr<WorkerRemoval> state,
                                       std::weak_ptr<ConnectionManager> cm);

// Debug form of a duration: "10s", "250ms", "1.5s", "0ns".
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace velmor_scheduler
