// The client's connection thread: it connects to the scheduler, registers the client, tells the
// waiting constructor how that went, and then runs the send loop (the client's request queue,
// packed into writes) and the receive loop (the scheduler's replies, applied to the result
// table) side by side until the client shuts down or the connection fails.
//
// Nothing here holds a Python object. The start report is a plain callback; the Python layer
// wraps its start event in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/runtime/oneshot.hpp"
#include "base/runtime/queue.hpp"
#include "base/runtime/runtime.hpp"
#include "python/client_table.hpp"

namespace velmor_core {
struct Message;
struct SchedulerQueryResponse;
}  // namespace velmor_core

namespace velmor_comm {
class Transport;
}

namespace velmor::client {

// Received messages handed to the result table per pass of the receive loop, at most.
inline constexpr size_t kReceiveBatchMax = 100;
// How long a shutdown lets the send loop write what was queued before it, at most.
inline constexpr std::chrono::milliseconds kShutdownFlushLimit{1000};

// Scheduler answers awaited by client queries, by query id. Once the receive loop has ended no
// answer can arrive: every waiting channel is dropped then (its caller sees no answer) and
// later registrations are refused.
struct PendingQueries {
  std::unordered_map<uint64_t, velmor_base::rt::OneshotSender<velmor_core::SchedulerQueryResponse>> waiting;
  bool closed = false;
};
using PendingQueriesCell = Guarded<PendingQueries>;

// Registers the caller's channel under `query_id`; an entry already there under that id is
// replaced (its caller sees no answer). False, and `sender` dropped, once the connection's
// receive loop has ended.
bool register_query(PendingQueriesCell& pending, uint64_t query_id,
                    velmor_base::rt::OneshotSender<velmor_core::SchedulerQueryResponse> sender);
// Removes the entry of `query_id` (dropping its channel); false when there was none.
bool forget_query(PendingQueriesCell& pending, uint64_t query_id);
// Drops every waiting channel and refuses later registrations.
void close_pending_queries(PendingQueriesCell& pending);

// The client's request queue: Python calls push, the send loop drains it.
using RequestSender = velmor_base::rt::Sender<velmor_core::Message>;
using RequestReceiver = velmor_base::rt::Receiver<velmor_core::Message>;
std::pair<RequestSender, RequestReceiver> make_request_queue();

// Fired (or dropped unfired) by the client to stop its connection thread.
using ShutdownSender = velmor_base::rt::OneshotSender<bool>;
using ShutdownReceiver = velmor_base::rt::OneshotReceiver<bool>;

// The start-up error text, absent when the client registered.
using StartupErrorCell = Guarded<std::optional<std::string>>;

// A task run beside the loops on the connection thread (the telemetry forwarder): it gets the
// stop signal and its own sending end of the request queue, and ends after the signal with
// whatever it still has to say queued.
using SideTask = std::function<velmor_base::rt::Task<void>(velmor_base::rt::OneshotReceiver<bool> stop,
                                                            RequestSender queue)>;

// Everything the connection thread takes from the client.
struct ConnectionSetup {
  std::string address;
  // Where the transport connects when that differs from `address` (an in-process route to
  // a scheduler of this process); messages name `address`.
  std::string dial_address;
  // How long the connection attempt may take, and the number the caller gave for it (its
  // text goes into the timeout message).
  velmor_base::rt::Clock::duration connect_duration{};
  double connect_timeout_seconds = 0;
  std::shared_ptr<velmor_comm::Transport> transport;
  TaskKey id;

  std::shared_ptr<StartupErrorCell> startup_error;
  // Called once on the connection thread, after a failure has been stored in
  // `startup_error` or after the client has been registered.
  std::function<void()> started;

  RequestReceiver queue;
  // A sending end of the queue of the thread's own: the side task's, and the one that closes
  // the queue for the final write on shutdown.
  RequestSender queue_sender;
  ShutdownReceiver shutdown;
  // Run only by the client that owns the process's telemetry; empty otherwise.
  SideTask forwarder;

  ClientResultTable table;
  std::shared_ptr<PendingQueriesCell> pending_queries;
  // The underlying error of a failed start, for the exception the constructor chains to its
  // own; may be absent.
  std::shared_ptr<StartupErrorCell> startup_cause;
};

// The question a client asks right after registering, whose answer shows that the peer is a
// scheduler: the state of no key, under a query id no request of the client uses.
inline constexpr uint64_t kProbeQueryId = ~uint64_t{0};

// The connection thread's main task.
velmor_base::rt::Task<void> run_connection(ConnectionSetup setup);

// The connection thread's body: a single-threaded loop runs `run_connection` to its end, and
// is then destroyed with whatever it still holds (the connection included).
void run_connection_thread(ConnectionSetup setup);

}  // namespace velmor::client
