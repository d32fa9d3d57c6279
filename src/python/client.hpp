// The `velmor.Client` class: one connection to one scheduler, carried by a connection thread of
// its own, and the shared result table into which that thread delivers the scheduler's replies.
#pragma once

#include <Python.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "python/binding.hpp"
#include "python/client_core.hpp"

namespace velmor_comm {
class Transport;
}

namespace velmor {

// How a client reaches a `Scheduler` object of this process: the transport it listens through,
// its bound address, and its dashboard URL (a wait, run with the interpreter lock released,
// until the scheduler thread has published whether it serves one).
struct SchedulerLink {
  std::shared_ptr<velmor_comm::Transport> transport;
  std::string address;
  std::function<std::optional<std::string>()> dashboard;
  // The scheduler's count of workers registered from outside this process; null when unknown.
  std::shared_ptr<std::atomic<uint64_t>> remote_workers = {};
};
// `Scheduler` objects are found by the client itself; this lookup lets another in-process
// scheduler stand in (the tests' stand-in scheduler). None (no error set) for anything else.
using SchedulerLinkLookup = std::optional<SchedulerLink> (*)(PyObject* obj);
void set_scheduler_link_lookup(SchedulerLinkLookup lookup);

// The connection thread's entry in the host-thread registry: joined by `close`, or by the
// interpreter's exit hook when the client was dropped without one.
class ConnectionThread;

// The client's fields; every Python method reads them only (changes go through the members'
// own mutexes and atomics), so any number of threads may use one client at once.
struct ClientCore {
  // Absent only once destruction has begun.
  std::optional<client::RequestSender> backend;
  client::ClientResultTable table;
  std::shared_ptr<client::PendingQueriesCell> pending_queries;
  std::mutex shutdown_m;
  std::optional<client::ShutdownSender> shutdown_sender;
  std::mutex thread_m;
  std::unique_ptr<ConnectionThread> connection_thread;
  client::TaskKey id;
  std::string key_token;
  std::string scheduler_address;
  std::optional<std::string> dashboard_address;
  std::function<std::optional<std::string>()> dashboard_source;
  std::atomic<uint64_t> task_counter{0};
  std::atomic<uint64_t> map_counter{0};
  std::atomic<bool> telemetry_owner{false};
  // Set when the scheduler is reached through an in-process channel: its count of workers
  // registered from outside this process. While it is 0 every worker runs in this process, and a
  // blocking `get` hands tasks the graph's own objects.
  std::shared_ptr<std::atomic<uint64_t>> remote_workers;

  ClientCore();
  ~ClientCore();

  // Queues one request; false once the connection thread's send loop is gone.
  bool send(velmor_core::Message message);
  // A new future record for `key` with `notifier`, both as client::claim_keys gave them (the
  // record owns that lease).
  std::unique_ptr<client::FutureRecord> make_future(const client::TaskKey& key,
                                                    std::shared_ptr<client::KeyNotifier> notifier);
  // Future records for `keys`, claimed: made before the request that asks for the keys is sent,
  // so that no delivery for them finds them unregistered.
  std::vector<std::unique_ptr<client::FutureRecord>> claim_futures(const std::vector<client::TaskKey>& keys);
};

// Why a request could not be sent: the client was closed, or its connection to the scheduler
// ended (with the reason the connection thread recorded); either way a new `Client` is needed.
std::string send_failed_text(ClientCore& c);

// The core of a `Client` instance; null (no error set) for anything else.
ClientCore* client_core(PyObject* obj);

// Methods defined beside the class, each with the calling convention of METH_VARARGS |
// METH_KEYWORDS.
PyObject* client_submit(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_map(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scatter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_gather(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_submit_graph(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_submit_tasks(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_submit_tasks_by_reference(PyObject* self, PyObject* args, PyObject* kwargs);

// The query behind `get_scheduler_state`, also used by scatter. New reference or null.
PyObject* get_scheduler_state(ClientCore& c, std::vector<client::TaskKey> keys, bool include_workers);

// Adds the class to the module.
int velmor_add_client_class(PyObject* module);
// `record_event`:
int velmor_add_record_event_function(PyObject* module);
// `_gather_futures_scanned` through `_as_completed_ready`:
int velmor_add_wait_functions(PyObject* module);

}  // namespace velmor
