/*
 * Implements the Python Client class: it connects to a scheduler on a host thread, turns method
 * calls into messages on that thread's queue, and waits for the answers. A request that expects an
 * answer first stores a one-shot sender under a fresh number in tables shared with the connection
 * thread, then sends, then waits with a deadline or in short slices. Construction blocks until the
 * thread reports success or failure; close marks the client disconnected, fires the shutdown
 * signal and joins the thread. Collection work (get, compute, persist) is passed on to Python
 * functions in velmor.dask.
 */
#include "python/client.hpp"

#include <fmt/format.h>

#include "base/settings.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/text.hpp"
#include "comm/comm.hpp"
#include "comm/inproc.hpp"
#include "core/messages.hpp"
#include "core/spans.hpp"
#include "python/future.hpp"
#include "python/host_rules.hpp"
#include "python/host_threads.hpp"
#include "python/scheduler.hpp"
#include "python/telemetry.hpp"
#include "python/transport.hpp"

namespace velmor {

namespace rt = velmor_base::rt;
using client::Clock;
using client::FutureRecord;
using client::TaskKey;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::SchedulerQueryResponse;

// ---------------------------------------------------------------------------
// Connection thread: a host thread with a 2 MiB stack in the process-wide registry, so that
// close joins it and the interpreter's exit hook joins it when nobody closed the client.

class ConnectionThread {
 public:
  // Holds just the registry's id of the thread. Destroying a ConnectionThread therefore neither
  // stops nor joins anything: join() is the one call that waits, and close_client is where it is
  // made.
  explicit ConnectionThread(hosts::ThreadId id) : id_(id) {}
  void join() { hosts::join_thread(id_); }

 private:
  hosts::ThreadId id_;
};

namespace {

// These counters are process-wide, not per client, so two clients cannot draw the same number: if
// one client's question takes query id 0, the next question takes 1 whichever client or stall hint
// asks it. Answers are matched to waiters by these numbers.
std::atomic<uint64_t> g_client_counter{0};
std::atomic<uint64_t> g_query_id{0};
std::atomic<uint64_t> g_restart_id{0};
std::atomic<uint64_t> g_submission_id{0};
std::atomic<SchedulerLinkLookup> g_scheduler_link{nullptr};

// The Python object owns its core through a plain pointer: client_new_impl hands it over as its
// last step and client_dealloc deletes it. PyObject_HEAD has to stay first, because the
// interpreter and the casts below treat the object's address as that of its header.
struct ClientObject {
  PyObject_HEAD
  ClientCore* core;
};

// Has no null or type check: self must be a fully constructed Client, which holds for the methods
// and getters of the class. Code that starts from an arbitrary object goes through client_core
// instead.
ClientCore& core_of(PyObject* self) { return *reinterpret_cast<ClientObject*>(self)->core; }

void release_telemetry(ClientCore& c) {
  // The exchange lets one caller alone see true, so the process-wide claim is given back once even
  // when close is called twice or is followed by deallocation. A client that never won the claim
  // has false here and gives nothing back.
  if (c.telemetry_owner.exchange(false)) telemetry::release_claim();
}

}  // namespace

void set_scheduler_link_lookup(SchedulerLinkLookup lookup) { g_scheduler_link.store(lookup); }

// Constructor and destructor are defined in this source file because the core owns a
// ConnectionThread through a unique_ptr, and that class is complete only here.
ClientCore::ClientCore() = default;

ClientCore::~ClientCore() {
  // The queue first, then the shutdown signal (dropped unfired, which stops the thread), then
  // the thread, which is left to end on its own.
  backend.reset();
  // Resetting the sender without sending is itself the signal: the receiving end sees the channel
  // closed. After close_client it is already empty and this does nothing.
  shutdown_sender.reset();
  connection_thread.reset();
}

bool ClientCore::send(Message message) {
  // Once the connection is known lost the request would go nowhere, even while the send loop is
  // still winding down: refuse it, as after close.
  if (!table.connected->load(std::memory_order_acquire)) return false;
  // True means the message was queued, not that the scheduler has received it. Callers that need
  // an outcome wait for an answer of their own; the others report success at this point.
  return backend && backend->push(std::move(message));
}

// Callers use it after send() has returned false, to tell a client closed on purpose from one
// whose connection was lost. The sign is whether the shutdown sender is still there, read under
// the same lock under which close_client takes it.
std::string send_failed_text(ClientCore& c) {
  bool closed = false;
  {
    // close() takes the shutdown sender; a connection that ended on its own leaves it.
    std::lock_guard<std::mutex> lock(c.shutdown_m);
    closed = !c.shutdown_sender.has_value();
  }
  if (closed) return "this Client is closed (Client.close() was called): make a new velmor.Client to send more work";
  return fmt::format(
      "this Client lost its scheduler at {}{}: a Client does not reconnect; make a new velmor.Client once the "
      "scheduler is reachable",
      c.scheduler_address, client::reason_suffix(client::disconnect_reason_of(c.table)));
}

std::unique_ptr<FutureRecord> ClientCore::make_future(const TaskKey& key, std::shared_ptr<client::KeyNotifier> notifier) {
  // Dereferences the queue, so it may be called only once the core has its backend. The record
  // gets its own way to send and, below, the shared query table: stall_hint can then question the
  // scheduler from a future alone, without a reference to the client.
  auto f = std::make_unique<FutureRecord>(key, std::move(notifier), table, *backend, id);
  f->queries = pending_queries;
  return f;
}

std::vector<std::unique_ptr<FutureRecord>> ClientCore::claim_futures(const std::vector<TaskKey>& keys) {
  // All keys are claimed in one call, and the notifiers come back in the order of the keys:
  // notifiers[i] belongs to keys[i], and so does out[i]. Callers rely on that order when they pair
  // futures with the keys they asked for.
  std::vector<std::shared_ptr<client::KeyNotifier>> notifiers = client::claim_keys(table, keys);
  std::vector<std::unique_ptr<FutureRecord>> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out.push_back(make_future(keys[i], std::move(notifiers[i])));
  return out;
}

namespace client {

// A worker pauses once its memory passes this share of its limit; the answer to a state query
// carries each worker's last memory reading and limit, not the flag itself.
constexpr double kPauseFraction = 0.8;

// The worker running one of the asked-for tasks whose memory is over its pause threshold, else
// any such worker; none when every worker is below it.
const velmor_core::WorkerStateInfo* worker_over_pause_threshold(const velmor_core::SchedulerStateInfo& info) {
  const velmor_core::WorkerStateInfo* any = nullptr;
  for (const auto& w : info.workers) {
    // Skips workers without a known limit, which also keeps the percentage in stall_hint from
    // dividing by zero. The comparison lets equality pass as fine: with a limit of 1000 bytes, 800
    // used is skipped and 801 counts as over the threshold.
    if (w.memory_total == 0 || static_cast<double>(w.memory_used) <= kPauseFraction * static_cast<double>(w.memory_total))
      continue;
    for (const auto& t : info.tasks)
      if (t.processing_on && *t.processing_on == w.address) return &w;
    // Remembers the first overloaded worker as a fallback but keeps looking, since a later one may
    // be running a task the caller waits for and explains the delay better.
    if (!any) any = &w;
  }
  return any;
}

std::string stall_hint(RequestSender sender, const std::shared_ptr<PendingQueriesCell>& queries,
                       std::vector<TaskKey> keys) {
  // A hint is an extra for another error's text, so each failure on the way here yields an empty
  // string and not an error. The non-empty texts begin with a newline so that they can be appended
  // to a message as they are.
  if (!queries) return {};
  constexpr size_t kMaxAsked = 20;
  if (keys.size() > kMaxAsked) keys.resize(kMaxAsked);
  auto [tx, rx] = rt::make_oneshot<SchedulerQueryResponse>();
  const uint64_t qid = g_query_id.fetch_add(1);
  // Registered before the question is pushed: an answer that came back faster than the
  // registration would find nobody to give it to.
  if (!register_query(*queries, qid, std::move(tx))) return {};
  SchedulerMessage::QuerySchedulerState q;
  q.query_id = qid;
  q.keys = std::move(keys);
  q.include_tasks = true;
  q.include_workers = true;
  // From here on the table holds an entry for this id, so the paths that give up, on a failed push
  // and on a missing answer, take it out again. Otherwise the entry would stay behind for a
  // question nobody waits on.
  if (!sender.push(Message::to_scheduler(SchedulerMessage(std::move(q))))) {
    forget_query(*queries, qid);
    return {};
  }
  // The wait is capped at one second, which is the most a hint can add to the error it decorates.
  // A deadline that passes and a sender that is dropped are treated alike.
  auto r = rx.recv_blocking_until(rt::Clock::now() + std::chrono::seconds(1));
  if (!r.ok()) {
    forget_query(*queries, qid);
    return {};
  }
  const auto* answer = std::get_if<SchedulerQueryResponse::SchedulerState>(
      &static_cast<SchedulerQueryResponse::Variant&>(r.value()));
  if (answer == nullptr) return {};
  const auto& info = answer->state;
  // Tested before the tasks: without workers a ready task is unplaced too, and the loop below
  // would then blame worker restrictions and speak of none of the 0 connected workers.
  if (info.n_workers == 0)
    return "\nThe cluster has no workers: nothing runs until a worker connects to the scheduler.";
  for (const auto& t : info.tasks) {
    // Placement runs as soon as a task is ready: one still unplaced with no inputs to wait for
    // has no worker it may run on.
    const bool unplaced_root = t.state == velmor_core::to_text(velmor_core::SchedulerTaskState::Waiting) &&
                               t.dependencies.empty() && !t.processing_on;
    // Either sign is enough. A task in state Waiting that still has dependencies is not reported,
    // since it may just be waiting for its inputs; the same task with no dependencies and no
    // worker is.
    if (unplaced_root || t.state == velmor_core::to_text(velmor_core::SchedulerTaskState::NoWorker))
      return fmt::format(
          "\nTask {} can run on none of the {} connected workers: the workers it was restricted to (workers=) are "
          "unknown to the scheduler or gone.",
          t.key.view(), info.n_workers);
  }
  // Reached only when no returned task is unplaceable, as a task that cannot run anywhere explains
  // a stall better than a busy worker. With 900 of 1000 bytes used the text says 90%.
  if (const auto* w = worker_over_pause_threshold(info)) {
    // Peer text (the address) is escaped to one line.
    return "\n" + velmor_base::escape_line(fmt::format(
        "Worker {} uses {:.0f}% of its memory limit ({} of {} bytes): over its pause threshold it runs one task at "
        "a time until results are released or it spills to disk (the dashboard's Workers view says when its "
        "spill disk refuses writes).",
        w->address.view(), 100.0 * static_cast<double>(w->memory_used) / static_cast<double>(w->memory_total),
        w->memory_used, w->memory_total));
  }
  return {};
}

std::string stall_hint(const std::vector<const FutureRecord*>& futures) {
  std::vector<TaskKey> keys;
  const FutureRecord* any = nullptr;
  for (const FutureRecord* f : futures) {
    // Null entries and futures that are already complete are left out, so the hint is about what
    // the caller still waits for. When nothing is left, no question is sent at all.
    if (f == nullptr || future_complete(*f)) continue;
    any = f;
    keys.push_back(f->key);
    // Stops at the same limit of 20 that the other overload enforces, so a gather over many
    // thousands of futures does not copy all their keys for an error text.
    if (keys.size() == 20) break;
  }
  if (any == nullptr) return {};
  // Any of the incomplete futures can carry the question; the last one collected is used. The
  // futures are therefore expected to come from one client, since one scheduler is asked about all
  // the keys.
  return stall_hint(any->sender, any->queries, std::move(keys));
}

}  // namespace client

// ---------------------------------------------------------------------------
// Construction and close

namespace {

// The outer optional tells failure, the inner one absence. None or a missing argument gives a
// filled outer with an empty inner; a str gives both filled; an object arg_str refuses, such as 5,
// gives an empty outer with the Python error set.
std::optional<std::optional<std::string>> opt_str(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
  auto s = arg_str(obj, name);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

void close_client(ClientCore& c) {
  // A wait cut short by close says why; a connection already lost keeps its own reason.
  client::record_client_disconnect_reason(*c.table.disconnect_reason, "Client.close() was called");
  // Comes after the reason is recorded, so that a waiter woken by this call already finds a reason
  // to report. It also makes send() refuse new work before the connection thread is told to stop.
  client::mark_client_disconnected(*c.table.connected, *c.table.notifiers, *c.table.batch_notify);
  {
    std::lock_guard<std::mutex> lock(c.shutdown_m);
    // Whoever takes the sender out is the one that fires it; a second or concurrent close finds it
    // empty and skips this. Its absence is also what send_failed_text reads as closed by the user.
    if (c.shutdown_sender) {
      auto s = std::move(*c.shutdown_sender);
      c.shutdown_sender.reset();
      std::move(s).send(true);
    }
  }
  std::unique_ptr<ConnectionThread> thread;
  {
    std::lock_guard<std::mutex> lock(c.thread_m);
    // Moved out under the lock and joined after the lock is gone, so one closer alone joins the
    // thread and another does not block on thread_m for the length of the join.
    thread = std::move(c.connection_thread);
  }
  if (thread) {
    // The connection thread never needs the interpreter lock once started, but the final
    // write may take up to a second: other Python threads run meanwhile.
    GilRelease off;
    // The interpreter lock must be free here. A thread that took it through GilAcquire, as
    // set_event does, keeps a thread state and takes the lock a last time to free it as it ends;
    // joining it with the lock held would deadlock.
    thread->join();
  }
  release_telemetry(c);
}

// The constructor's arguments once read; absent and None are alike.
struct ClientArgs {
  PyObject* scheduler = nullptr;
  std::optional<std::string> tls_ca_file, tls_cert, tls_key, dashboard_address, server_name;
  double connect_timeout = 5.0;
  std::chrono::nanoseconds connect_duration{};
};

// Reads the arguments in their fixed order; false with the error set.
bool read_client_args(PyObject* args, PyObject* kwargs, ClientArgs& out) {
  static const Param params[] = {{"scheduler", true},       {"tls_ca_file", false},
                                 {"tls_cert", false},        {"tls_key", false},
                                 {"connect_timeout", false}, {"dashboard_address", false},
                                 {"tls_server_name_override", false}};
  PyObject* p[7] = {};
  if (!parse_args("Client", args, kwargs, params, p)) return false;
  // A VELMOR_ variable set but not used as meant would otherwise go without a word.
  hosts::check_settings_once();
  out.scheduler = p[0];
  // Reads one optional text. On failure the target keeps its value and false is returned with the
  // error set, so the chains below stop at the first bad argument and that one is reported.
  auto read_text = [](PyObject* obj, const char* name, std::optional<std::string>& to) {
    auto v = opt_str(obj, name);
    if (v) to = std::move(*v);
    return v.has_value();
  };
  if (!read_text(p[1], "tls_ca_file", out.tls_ca_file) || !read_text(p[2], "tls_cert", out.tls_cert) ||
      !read_text(p[3], "tls_key", out.tls_key))
    return false;
  // Only a missing connect_timeout keeps the default of 5.0. An explicit None reaches arg_f64,
  // which refuses it, unlike the text arguments, where None means absent.
  if (p[4] != nullptr) {
    auto v = arg_f64(p[4], "connect_timeout");
    if (!v) return false;
    out.connect_timeout = *v;
  }
  if (!read_text(p[5], "dashboard_address", out.dashboard_address) ||
      !read_text(p[6], "tls_server_name_override", out.server_name))
    return false;
  // The number is checked after all arguments have been converted, so a wrong type in a later
  // argument is reported before an unusable timeout. The original double is kept as well, next to
  // the converted duration.
  auto duration = client::timeout_duration(out.connect_timeout);
  if (!duration) {
    raise(PyErrorKind::Value, client::kConnectTimeoutInvalid);
    return false;
  }
  out.connect_duration = *duration;
  return true;
}

// The link to a scheduler object of this process (or the stand-in the lookup knows); none, with
// or without an error set, for anything else.
std::optional<SchedulerLink> scheduler_link(PyObject* scheduler) {
  // The link takes copies of what it needs, including the dashboard handle captured by value,
  // because the borrow of the scheduler ends with this branch while the client goes on using the
  // link.
  if (auto sched = borrow_scheduler(scheduler)) {
    auto dashboard = sched->dashboard;
    return SchedulerLink{sched->endpoint->transport, sched->endpoint->address,
                         [dashboard]() -> std::optional<std::string> {
                           if (!dashboard) return std::nullopt;
                           return dashboard->wait();
                         },
                         sched->remote_workers};
  }
  // The lookup may be unset, and it may fail with a Python error set. Both give an empty result,
  // so the caller has to check PyErr_Occurred before it reads an empty result as not a scheduler
  // object.
  if (SchedulerLinkLookup lookup = g_scheduler_link.load(); lookup != nullptr) return lookup(scheduler);
  return std::nullopt;
}

// The transport to the scheduler the arguments name; sets the core's scheduler address and what
// comes with a scheduler of this process. False with the error set.
bool scheduler_transport(const ClientArgs& a, ClientCore& core, std::shared_ptr<velmor_comm::Transport>& transport) {
  std::optional<SchedulerLink> link = scheduler_link(a.scheduler);
  // Has to come before the string handling: an empty link with an error set is a failed lookup,
  // and going on would hide that error behind the TypeError below.
  if (PyErr_Occurred()) return false;
  if (link) {
    if (a.tls_ca_file || a.tls_cert || a.tls_key || a.server_name) {
      raise(PyErrorKind::Value, "tls_* args are only valid with a tls:// string address");
      return false;
    }
    transport = link->transport;
    core.scheduler_address = link->address;
    // An address passed by the caller wins over the scheduler's own dashboard. The source is
    // stored as a function and called only when the property is read, because asking it may block.
    if (!a.dashboard_address) core.dashboard_source = link->dashboard;
    // The counter is kept only for an in-process link. For a client that reaches its scheduler any
    // other way the pointer stays null, and _workers_local then answers False.
    if (link->address.starts_with("inproc://")) core.remote_workers = link->remote_workers;
    return true;
  }
  if (!PyUnicode_Check(a.scheduler)) {
    raise(PyErrorKind::Type, "scheduler must be a Scheduler object or a string address such as \"127.0.0.1:8786\"");
    return false;
  }
  auto address = from_py_str(a.scheduler);
  if (!address) return false;
  transport::TransportTlsOptions tls;
  tls.tls_cert = a.tls_cert;
  tls.tls_key = a.tls_key;
  tls.tls_ca_file = a.tls_ca_file;
  tls.tls_server_name_override = a.server_name;
  // Both checks on the address text, building the transport and checking its port, end in a
  // ValueError. The outputs are written only after both have passed.
  auto built = transport::build_transport(*address, tls);
  if (!built.ok()) {
    raise(PyErrorKind::Value, built.error());
    return false;
  }
  if (auto port = hosts::check_port(*address, "the scheduler's address"); !port.ok()) {
    raise(PyErrorKind::Value, port.error());
    return false;
  }
  transport = std::move(built).value();
  core.scheduler_address = *address;
  return true;
}

// The start-up hand-over with the connection thread: the event the constructor waits on, set
// once by the thread, and what the thread leaves for the constructor.
struct StartupHandover {
  // The remaining members sit behind shared pointers since the connection thread may outlive the
  // constructor's stack frame, for example when Ctrl-C ends the wait. `reported` says whether the
  // event has been set, which tells the thread's closing code if the constructor still needs an
  // answer.
  PyRef event;
  std::shared_ptr<client::StartupErrorCell> error = std::make_shared<client::StartupErrorCell>();
  std::shared_ptr<client::StartupErrorCell> cause = std::make_shared<client::StartupErrorCell>();
  std::shared_ptr<std::atomic<bool>> reported = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> set_event;
};

// False with the error set.
bool make_startup_handover(StartupHandover& h) {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  // A failed import leaves the event empty, as a failed call does, so the one check below covers
  // both with the right error set.
  h.event = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "Event", nullptr)) : PyRef();
  if (!h.event) return false;
  // Wrapped in a shared_ptr so that copying the callback copies a C++ pointer. Copying a PyRef
  // changes the object's reference count and needs the interpreter lock, which the threads that
  // copy or move this function may not hold.
  auto shared_event = std::make_shared<PyRef>(h.event);
  h.set_event = [shared_event, reported = h.reported]() {
    // Stored before the interpreter lock is taken, so the flag is up even while this thread still
    // waits for the lock. An error from `set` is cleared below because there is no Python caller
    // on this thread to receive it.
    reported->store(true);
    GilAcquire lock;
    PyRef r = PyRef::steal(PyObject_CallMethod(shared_event->get(), "set", nullptr));
    if (!r) PyErr_Clear();
  };
  return true;
}

// Starts the connection thread, registered for the exit hook. At interpreter exit the queue is
// closed: the send loop writes what is queued and ends, and so does the thread. Null with the
// error set.
std::unique_ptr<ConnectionThread> spawn_connection_thread(client::ConnectionSetup setup, const StartupHandover& h,
                                                          client::RequestSender stopper) {
  // The setup is shared with the closure by pointer, so the closure can be copied without copying
  // the setup. The thread moves the setup out when it starts and drops the cell once the
  // connection has ended.
  auto setup_cell = std::make_shared<client::ConnectionSetup>(std::move(setup));
  auto spawned = rt::spawn_thread(
      "velmor-client",
      [setup_cell, startup_error = h.error, reported = h.reported, set_event = h.set_event]() mutable {
        client::run_connection_thread(std::move(*setup_cell));
        setup_cell.reset();
        // Covers a connection run that returns without ever calling `started`. The constructor
        // waits on the event without a timeout and would hang, so the thread leaves an error and
        // sets the event itself. The text must be written first, because await_connection reads it
        // as soon as the event is set.
        if (!reported->load()) {
          {
            std::lock_guard<std::mutex> lock(startup_error->m);
            startup_error->value = "client connection thread ended before it connected";
          }
          set_event();
        }
      },
      rt::kHostThreadStack);
  if (!spawned.ok()) {
    raise(PyErrorKind::Runtime, "failed to spawn thread: " + spawned.error());
    return nullptr;
  }
  // The registry takes over the thread, and the stored callback closes the request queue to make
  // it stop. The stopper is one more handle on the queue that the core and the connection use.
  return std::make_unique<ConnectionThread>(hosts::register_thread(
      hosts::HostKind::Client, std::move(spawned).value(), [stopper]() mutable { stopper.close(); }));
}

// Waits for the connection thread to connect or fail. False with the error set; the thread is
// then left with the core and stops at its shutdown wait.
bool await_connection(const StartupHandover& h) {
  // Event.wait gives up the interpreter lock while it blocks, which is what lets set_event on the
  // other thread take it. A null result means a Python exception, such as KeyboardInterrupt from a
  // signal handler, and is passed on.
  PyRef waited = PyRef::steal(PyObject_CallMethod(h.event.get(), "wait", nullptr));
  if (!waited) return false;
  std::optional<std::string> failed;
  std::optional<std::string> cause;
  {
    std::lock_guard<std::mutex> lock(h.error->m);
    failed = std::move(h.error->value);
  }
  {
    std::lock_guard<std::mutex> lock(h.cause->m);
    cause = std::move(h.cause->value);
  }
  // An empty error cell is the sign of success; the cause alone does not make the start a failure.
  if (!failed) return true;
  PyRef underlying = cause ? new_exception(PyErrorKind::Connection, *cause) : PyRef();
  // If the cause cannot be built, its error is dropped and the main ConnectionError is raised
  // without a __cause__. That is better than replacing the reason for the failed connection with
  // an unrelated one.
  if (cause && !underlying) PyErr_Clear();
  raise_from(PyErrorKind::Connection, *failed, std::move(underlying));
  return false;
}

PyObject* client_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ClientArgs a;
  if (!read_client_args(args, kwargs, a)) return nullptr;
  // Drawn after the arguments have been read, so a call refused for a bad argument uses up no
  // number. The token made from it ends up in the client's id, behind the prefix "client-".
  const uint64_t n = g_client_counter.fetch_add(1);
  auto core = std::make_unique<ClientCore>();
  core->key_token = client::client_key_token(n);
  core->id = TaskKey("client-" + core->key_token);
  std::shared_ptr<velmor_comm::Transport> transport;
  if (!scheduler_transport(a, *core, transport)) return nullptr;
  core->dashboard_address = a.dashboard_address;
  // A scheduler of this process is reached in-process whatever address names it.
  std::string dial_address;
  // The route replaces what is dialled and the transport used for it, while
  // core->scheduler_address keeps the address as the caller named it. That is the one shown by
  // repr, the property and the error texts.
  if (auto route = velmor_comm::in_process_route(core->scheduler_address)) {
    transport = std::move(route->transport);
    dial_address = std::move(route->address);
  }

  // Shared members, the queue and the shutdown channel.
  core->table = client::ClientResultTable::create();
  core->pending_queries = std::make_shared<client::PendingQueriesCell>();
  auto [queue_tx, queue_rx] = client::make_request_queue();
  core->backend = queue_tx;
  auto [shutdown_tx, shutdown_rx] = rt::make_oneshot<bool>();
  core->shutdown_sender.emplace(std::move(shutdown_tx));
  // The claim decides whether this client gets the telemetry forwarder: the winner passes one in
  // the setup below, and a client without the claim passes an empty side task.
  core->telemetry_owner.store(telemetry::try_claim());
  StartupHandover h;
  if (!make_startup_handover(h)) {
    release_telemetry(*core);
    return nullptr;
  }
  // Everything the thread needs is handed over here, as shared pointers, copies or moved channel
  // ends. The receiving ends of the queue and of the shutdown channel move to the thread; the
  // sending ends stay with the core.
  client::ConnectionSetup setup{
      .address = core->scheduler_address,
      .dial_address = std::move(dial_address),
      .connect_duration = std::chrono::duration_cast<rt::Clock::duration>(a.connect_duration),
      .connect_timeout_seconds = a.connect_timeout,
      .transport = transport,
      .id = core->id,
      .startup_error = h.error,
      .started = h.set_event,
      .queue = std::move(queue_rx),
      .queue_sender = queue_tx,
      .shutdown = std::move(shutdown_rx),
      .forwarder = core->telemetry_owner.load() ? telemetry::forwarder_for(core->id) : client::SideTask(),
      .table = core->table,
      .pending_queries = core->pending_queries,
      .startup_cause = h.cause,
  };
  std::unique_ptr<ConnectionThread> thread = spawn_connection_thread(std::move(setup), h, queue_tx);
  // The short circuit matters: with no thread there is nobody to set the event, and waiting for it
  // would never end. After a failed wait the thread is not joined; the core going out of scope
  // drops the shutdown sender, which tells it to stop.
  if (!thread || !await_connection(h)) {
    release_telemetry(*core);
    return nullptr;
  }
  core->connection_thread = std::move(thread);
  // The limited API hides the fields of PyTypeObject, so the allocator is fetched through
  // PyType_GetSlot. The allocation comes last so that no half-built Client is ever visible to
  // Python.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Ownership passes from the unique_ptr to the Python object here; from now on client_dealloc
  // frees the core.
  reinterpret_cast<ClientObject*>(self)->core = core.release();
  return self;
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return client_new_impl(type, args, kwargs); });
}

// Dropping the last reference stops the connection without waiting for it: ~ClientCore lets go of
// the queue and the shutdown sender and leaves the thread to end by itself. close() is the way to
// wait for the final write.
void client_dealloc(PyObject* self) {
  GilEntry mark;
  auto* obj = reinterpret_cast<ClientObject*>(self);
  if (obj->core != nullptr) {
    release_telemetry(*obj->core);
    delete obj->core;
    obj->core = nullptr;
  }
  dealloc_heap_instance(self);
}

PyObject* client_close(PyObject* self, PyObject*) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] {
    close_client(core_of(self));
    Py_RETURN_NONE;
  });
}

PyObject* client_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Param params[] = {{"_exc_type", false}, {"_exc_val", false}, {"_exc_tb", false}};
    PyObject* p[3] = {};
    if (!parse_args("__exit__", args, kwargs, params, p)) return nullptr;
    // Accepts what the with statement passes: None for a block that ended normally, or the
    // exception's class. Anything else is refused before the client is closed.
    if (p[0] != nullptr && p[0] != Py_None && !PyType_Check(p[0])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'", type_name(p[0]).c_str());
      add_note_to_current("while processing '_exc_type'");
      return nullptr;
    }
    close_client(core_of(self));
    // Returning False lets an exception raised inside the with block go on to the caller after the
    // client has been closed.
    Py_RETURN_FALSE;
  });
}

PyObject* client_repr(PyObject* self) {
  GilEntry mark;
  ClientCore& c = core_of(self);
  std::string out = "<velmor.Client: scheduler=";
  velmor_base::append_debug_str(out, c.scheduler_address);
  out += " id=";
  velmor_base::append_debug_str(out, c.id.view());
  out += '>';
  return to_py_str(out).release();
}

PyObject* client_asynchronous(PyObject*, void*) { Py_RETURN_FALSE; }

PyObject* client_scheduler_address(PyObject* self, void*) {
  GilEntry mark;
  return to_py_str(core_of(self).scheduler_address).release();
}

PyObject* client_dashboard_address(PyObject* self, void*) {
  GilEntry mark;
  ClientCore& c = core_of(self);
  // An address given to the constructor is returned at once. Otherwise the in-process scheduler is
  // asked, which may wait for its dashboard to come up, so the interpreter lock is released for
  // that call and taken back before the str is made.
  if (c.dashboard_address) return to_py_str(*c.dashboard_address).release();
  if (c.dashboard_source) {
    std::optional<std::string> url;
    {
      GilRelease off;
      url = c.dashboard_source();
    }
    if (url) return to_py_str(*url).release();
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Waits that do not end on their own deadline: 100 ms slices, signal handlers between them.

template <typename T>
struct SliceWait {
  // The answer, or none when its sending end is gone. Null outer: a signal handler raised.
  enum class End { Answer, Closed, Signal, Slice };
  // Slice, the default, means the time ran out with neither an answer nor a closed channel, and
  // the caller loops. `value` is filled for Answer alone.
  End end = End::Slice;
  std::optional<T> value;
};

template <typename T>
SliceWait<T> wait_one_slice(rt::OneshotReceiver<T>& rx) {
  SliceWait<T> w;
  // Runs while the interpreter lock is still held, as PyErr_CheckSignals needs it. Ctrl-C pressed
  // during a slice is therefore seen at the start of the next one, at most about 100 ms later, and
  // the handler's exception is left set for the caller to return.
  if (PyErr_CheckSignals() < 0) {
    w.end = SliceWait<T>::End::Signal;
    return w;
  }
  GilRelease off;
  // With 100 ms slices, an answer that arrives 250 ms into the wait is returned by the third call.
  // The receiver stays usable between calls, so nothing is lost when a slice runs out.
  auto r = rx.recv_blocking_until(rt::Clock::now() + client::kWaitSlice);
  if (r.ok()) {
    w.end = SliceWait<T>::End::Answer;
    w.value.emplace(std::move(r).value());
  } else if (r.error() == rt::TryRecvError::Closed) {
    w.end = SliceWait<T>::End::Closed;
  }
  return w;
}

// Sends a question and waits for its answer: the answer, or null with the error set.
std::optional<SchedulerQueryResponse> query_exchange(ClientCore& c, SchedulerMessage question, uint64_t query_id,
                                                     rt::OneshotReceiver<SchedulerQueryResponse> rx) {
  if (!c.send(Message::to_scheduler(std::move(question)))) {
    raise(PyErrorKind::Runtime, send_failed_text(c));
    return std::nullopt;
  }
  // There is no deadline here: the loop ends with an answer, a raised signal handler or a closed
  // channel. Unlike restart_m it does not look at the connected flag, so a lost connection has to
  // show itself by the sender being dropped.
  for (;;) {
    auto w = wait_one_slice(rx);
    switch (w.end) {
      case SliceWait<SchedulerQueryResponse>::End::Answer: return std::move(w.value);
      case SliceWait<SchedulerQueryResponse>::End::Closed:
        raise(PyErrorKind::Runtime, "Query failed");
        return std::nullopt;
      case SliceWait<SchedulerQueryResponse>::End::Signal:
        client::forget_query(*c.pending_queries, query_id);
        return std::nullopt;
      case SliceWait<SchedulerQueryResponse>::End::Slice: break;
    }
  }
}

template <typename Q>
std::optional<SchedulerQueryResponse> ask(ClientCore& c, Q question_body) {
  auto [tx, rx] = rt::make_oneshot<SchedulerQueryResponse>();
  const uint64_t qid = g_query_id.fetch_add(1);
  question_body.query_id = qid;
  // The sender is put in the table before the question goes out, so that a quick answer finds it.
  // The id set above overwrites whatever the question held, and the caller need not fill it.
  client::register_query(*c.pending_queries, qid, std::move(tx));
  return query_exchange(c, SchedulerMessage(std::move(question_body)), qid, std::move(rx));
}

PyRef str_list(const std::vector<TaskKey>& keys) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return {};
  for (size_t i = 0; i < keys.size(); ++i) {
    PyRef s = to_py_str_lossy(keys[i].view());
    if (!s) return {};
    // PyList_SetItem takes over the reference, hence the release(). Returning early with some
    // slots still unset is allowed, since freeing a list skips its null slots.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

PyRef u64(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }
PyRef i64(int64_t v) { return PyRef::steal(PyLong_FromLongLong(v)); }
PyRef f64(double v) { return PyRef::steal(PyFloat_FromDouble(v)); }

PyRef task_dict(const velmor_core::TaskStateInfo& t) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  // The converters are nested without checks of their own because set_item treats a null value as
  // a failure. The chain stops at the first one, with that converter's error still set, and the
  // partly filled dict is freed.
  if (!set_item(o, "key", to_py_str_lossy(t.key.view())) || !set_item(o, "state", to_py_str_lossy(t.state)) ||
      !set_item(o, "who_wants", str_list(t.who_wants)) || !set_item(o, "who_has", str_list(t.who_has)) ||
      !set_item(o, "waiters", str_list(t.waiters)) || !set_item(o, "dependencies", str_list(t.dependencies)) ||
      !set_item(o, "dependents", str_list(t.dependents)) ||
      !set_item(o, "processing_on",
                t.processing_on ? to_py_str_lossy(t.processing_on->view()) : PyRef::borrow(Py_None)) ||
      !set_item(o, "nbytes", i64(t.nbytes)) || !set_item(o, "expected_nbytes", i64(t.expected_nbytes)))
    return {};
  return d;
}

PyRef worker_dict(const velmor_core::WorkerStateInfo& w) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  if (!set_item(o, "address", to_py_str_lossy(w.address.view())) ||
      !set_item(o, "processing", str_list(w.processing)) || !set_item(o, "has_what", str_list(w.has_what)) ||
      !set_item(o, "nthreads", u64(w.nthreads)) || !set_item(o, "cpu_percent", f64(w.cpu_percent)) ||
      !set_item(o, "memory_total", u64(w.memory_total)) || !set_item(o, "memory_used", u64(w.memory_used)) ||
      !set_item(o, "data_count", u64(w.data_count)) || !set_item(o, "spilled_count", u64(w.spilled_count)) ||
      !set_item(o, "spilled_bytes", u64(w.spilled_bytes)) ||
      !set_item(o, "executing_count", u64(w.executing_count)) ||
      !set_item(o, "last_seen_secs", f64(w.last_seen_secs)))
    return {};
  return d;
}

}  // namespace

PyObject* get_scheduler_state(ClientCore& c, std::vector<TaskKey> keys, bool include_workers) {
  SchedulerMessage::QuerySchedulerState q;
  q.keys = std::move(keys);
  q.include_tasks = true;
  q.include_workers = true;
  q.include_workers = include_workers;
  auto answer = ask(c, std::move(q));
  if (!answer) return nullptr;
  auto* state = std::get_if<SchedulerQueryResponse::SchedulerState>(&static_cast<SchedulerQueryResponse::Variant&>(*answer));
  // The answer is matched by query id alone, so its kind is checked here: any other alternative of
  // the variant is an error and is not read as a state.
  if (state == nullptr) return raise(PyErrorKind::Runtime, "Unexpected response");
  PyRef tasks = PyRef::steal(PyList_New(0));
  PyRef workers = PyRef::steal(PyList_New(0));
  PyRef out = PyRef::steal(PyDict_New());
  if (!tasks || !workers || !out) return nullptr;
  for (const auto& t : state->state.tasks) {
    PyRef d = task_dict(t);
    if (!d || PyList_Append(tasks.get(), d.get()) < 0) return nullptr;
  }
  for (const auto& w : state->state.workers) {
    PyRef d = worker_dict(w);
    if (!d || PyList_Append(workers.get(), d.get()) < 0) return nullptr;
  }
  // The result has both keys whatever was asked for; a part the scheduler sent nothing for is an
  // empty list.
  if (!set_item(out.get(), "tasks", tasks) || !set_item(out.get(), "workers", workers)) return nullptr;
  return out.release();
}

namespace {

template <PyObject* (*F)(ClientCore&, PyObject*, PyObject*)>
PyObject* method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The mark is placed outside call_from_python so that it still stands while a C++ exception is
  // turned into a Python one. The same order is used in the methods that are written without this
  // template.
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return F(core_of(self), args, kwargs); });
}

PyObject* get_scheduler_state_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"keys", false}, {"workers", false}};
  PyObject* p[2] = {};
  if (!parse_args("get_scheduler_state", args, kwargs, params, p)) return nullptr;
  std::vector<TaskKey> keys;
  if (p[0] != nullptr && p[0] != Py_None) {
    auto texts = arg_str_seq(p[0], "keys");
    if (!texts) return nullptr;
    for (auto& t : *texts) keys.emplace_back(t);
  }
  bool workers = false;
  if (p[1] != nullptr && p[1] != Py_None) {
    auto b = arg_bool(p[1], "workers");
    if (!b) return nullptr;
    workers = *b;
  }
  return get_scheduler_state(c, std::move(keys), workers);
}

PyObject* dump_state_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  if (!parse_args("dump_state", args, kwargs, {}, {})) return nullptr;
  auto answer = ask(c, SchedulerMessage::QueryDumpState{});
  if (!answer) return nullptr;
  auto* dump = std::get_if<SchedulerQueryResponse::DumpState>(&static_cast<SchedulerQueryResponse::Variant&>(*answer));
  if (dump == nullptr) return raise(PyErrorKind::Runtime, "Unexpected response");
  return to_py_str_lossy(dump->dump).release();
}

// Bounded by one second: the wait itself has the deadline, so no helper thread is needed.
PyObject* repr_stats_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  if (!parse_args("_repr_stats", args, kwargs, {}, {})) return nullptr;
  auto [tx, rx] = rt::make_oneshot<SchedulerQueryResponse>();
  const uint64_t qid = g_query_id.fetch_add(1);
  client::register_query(*c.pending_queries, qid, std::move(tx));
  SchedulerMessage::QuerySchedulerState q;
  q.query_id = qid;
  // A display helper must not raise because the scheduler is away, so a refused send, a late
  // answer and an answer of another kind all become None. The first two also take the query out of
  // the table.
  if (!c.send(Message::to_scheduler(SchedulerMessage(std::move(q))))) {
    client::forget_query(*c.pending_queries, qid);
    Py_RETURN_NONE;
  }
  std::optional<SchedulerQueryResponse> answer;
  {
    GilRelease off;
    // One wait of a second and not a row of slices: signal handlers do not run in between, which
    // the short limit makes bearable.
    auto r = rx.recv_blocking_until(rt::Clock::now() + std::chrono::seconds(1));
    if (r.ok()) answer.emplace(std::move(r).value());
  }
  if (!answer) {
    client::forget_query(*c.pending_queries, qid);
    Py_RETURN_NONE;
  }
  auto* state = std::get_if<SchedulerQueryResponse::SchedulerState>(&static_cast<SchedulerQueryResponse::Variant&>(*answer));
  if (state == nullptr) Py_RETURN_NONE;
  // The K format reads unsigned long long from a variable argument list, where nothing converts
  // the types, so the casts are required.
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(state->state.n_workers),
                       static_cast<unsigned long long>(state->state.total_threads),
                       static_cast<unsigned long long>(state->state.total_memory));
}

PyObject* workers_local_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  if (!parse_args("_workers_local", args, kwargs, {}, {})) return nullptr;
  // True needs both a counter, which scheduler_transport sets only for an in-process link, and a
  // count of zero. With no counter, or with 2 remote workers, the answer is False.
  return PyBool_FromLong(c.remote_workers && c.remote_workers->load() == 0);
}

PyObject* local_sizes_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  if (!parse_args("_local_result_state_sizes", args, kwargs, {}, {})) return nullptr;
  size_t results = 0, notifiers = 0;
  {
    // The two maps are locked one after the other and never together, so the pair is not a
    // snapshot of a single moment while results are still arriving.
    std::lock_guard<std::mutex> lock(c.table.results->m);
    results = c.table.results->value.size();
  }
  {
    std::lock_guard<std::mutex> lock(c.table.notifiers->m);
    notifiers = c.table.notifiers->value.size();
  }
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(results), static_cast<Py_ssize_t>(notifiers));
}

// ---------------------------------------------------------------------------
// Restart and worker close

PyObject* restart_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"timeout", false}};
  PyObject* p[1] = {};
  if (!parse_args("restart", args, kwargs, params, p)) return nullptr;
  double timeout = 30.0;
  if (p[0] != nullptr) {
    auto v = arg_f64(p[0], "timeout");
    if (!v) return nullptr;
    timeout = *v;
  }
  // A bad timeout is refused before the cluster is asked to restart.
  auto duration = client::timeout_duration(timeout);
  if (!duration) return raise(PyErrorKind::Value, client::kTimeoutInvalid);
  const uint64_t request_id = g_restart_id.fetch_add(1);
  auto [tx, rx] = rt::make_oneshot<client::RestartDone>();
  {
    // The sender has to be in the table before the request is sent, or the acknowledgement could
    // arrive with nobody to receive it.
    std::lock_guard<std::mutex> lock(c.table.pending_restarts->m);
    c.table.pending_restarts->value.insert_or_assign(request_id, std::move(tx));
  }
  auto forget = [&] {
    // Declared before the lock guard on purpose. Locals are destroyed in reverse order, so the
    // sender dies after the mutex is released, and whatever its destruction wakes does not run
    // under the table's lock.
    std::optional<rt::OneshotSender<client::RestartDone>> dropped;
    std::lock_guard<std::mutex> lock(c.table.pending_restarts->m);
    auto it = c.table.pending_restarts->value.find(request_id);
    if (it != c.table.pending_restarts->value.end()) {
      dropped.emplace(std::move(it->second));
      c.table.pending_restarts->value.erase(it);
    }
  };
  if (!c.send(Message::to_scheduler(SchedulerMessage(SchedulerMessage::Restart{c.id, request_id})))) {
    forget();
    return raise(PyErrorKind::Runtime, send_failed_text(c));
  }
  // The clock starts once the request is queued. The deadline is looked at between slices, so a
  // timeout of 0.25 is noticed after the third slice, at about 300 ms, and a timeout of 0 still
  // waits one slice for an answer.
  const auto deadline = Clock::now() + *duration;
  bool closed = false;
  for (;;) {
    auto w = wait_one_slice(rx);
    using End = SliceWait<client::RestartDone>::End;
    if (w.end == End::Answer) break;
    if (w.end == End::Signal) {
      forget();
      return nullptr;
    }
    // Checked before the deadline, so a connection lost in the last slice is reported as a
    // ConnectionError and not as a timeout.
    if (w.end == End::Closed || !c.table.connected->load()) {
      closed = true;
    } else if (Clock::now() >= deadline) {
      forget();
      // The conditional turns a negative zero into a plain zero, since -0.0 == 0 holds, and the
      // text does not say "-0s".
      return raise(PyErrorKind::Timeout, fmt::format("client.restart() did not complete within {}s",
                                                     velmor_base::f64_plain(timeout == 0 ? 0.0 : timeout)));
    }
    if (closed) {
      forget();
      return raise(PyErrorKind::Connection, fmt::format("Connection to scheduler closed before restart completed{}.",
                                                        client::reason_suffix(client::disconnect_reason_of(c.table))));
    }
  }
  // Reached only with an acknowledgement in hand. A timeout, a signal or a lost connection has
  // returned above and leaves the generation and the stored results as they were.
  c.table.restart_generation->fetch_add(1, std::memory_order_acq_rel);
  {
    // The old results are swapped out under the lock and destroyed after it is released, because
    // the map is declared before the guard. Freeing many large results would otherwise hold up the
    // delivery of new ones.
    client::ResultMap dropped;
    std::lock_guard<std::mutex> lock(c.table.results->m);
    dropped.swap(c.table.results->value);
  }
  {
    std::lock_guard<std::mutex> lock(c.table.first_error->m);
    c.table.first_error->value.reset();
  }
  // Sent last, so that a waiter on the batch signal wakes to the new generation, the emptied
  // results and the cleared first error.
  client::signal_batch_notify(*c.table.batch_notify);
  (void)velmor_core::spans::take_spans();
  Py_RETURN_NONE;
}

PyObject* close_worker_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"worker", true}, {"reason", true}};
  PyObject* p[2] = {};
  if (!parse_args("close_worker", args, kwargs, params, p)) return nullptr;
  auto worker = arg_str(p[0], "worker");
  if (!worker) return nullptr;
  auto reason = arg_str(p[1], "reason");
  if (!reason) return nullptr;
  // Fire and forget: None tells the caller that the request was queued, not that the worker has
  // closed or even exists.
  if (!c.send(Message::to_scheduler(SchedulerMessage(SchedulerMessage::CloseWorker{TaskKey(*worker), *reason}))))
    return raise(PyErrorKind::Runtime, send_failed_text(c));
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Expression submission

// Forgets the submission's acknowledgement; its keys' registrations go with their futures.
void cleanup_submission(ClientCore& c, uint64_t id) {
  // Declared ahead of the guard so that the dropped sender is destroyed after the mutex is
  // released. An id that is no longer in the table is fine and changes nothing.
  std::optional<rt::OneshotSender<client::SubmissionAck>> dropped;
  std::lock_guard<std::mutex> lock(c.table.pending_submissions->m);
  auto it = c.table.pending_submissions->value.find(id);
  if (it != c.table.pending_submissions->value.end()) {
    dropped.emplace(std::move(it->second));
    c.table.pending_submissions->value.erase(it);
  }
}

PyObject* submit_expression_m(ClientCore& c, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"expr", true}, {"output_keys", true}};
  PyObject* p[2] = {};
  if (!parse_args("submit_expression", args, kwargs, params, p)) return nullptr;
  // Checked by hand because both bytes and bytearray are accepted and each is read with its own
  // calls further down.
  if (!PyBytes_Check(p[0]) && !PyByteArray_Check(p[0])) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", type_name(p[0]).c_str());
    add_note_to_current("while processing 'expr'");
    return nullptr;
  }
  auto texts = arg_str_seq(p[1], "output_keys");
  if (!texts) return nullptr;
  std::vector<TaskKey> keys;
  keys.reserve(texts->size());
  for (auto& t : *texts) keys.emplace_back(t);
  const uint64_t id = g_submission_id.fetch_add(1);
  auto [tx, rx] = rt::make_oneshot<client::SubmissionAck>();
  {
    std::lock_guard<std::mutex> lock(c.table.pending_submissions->m);
    c.table.pending_submissions->value.insert_or_assign(id, std::move(tx));
  }
  std::vector<PyRef> futures;
  // The keys are claimed before the expression is sent, so results that come in right after the
  // expansion already have notifiers. On each failure path below, dropping these futures undoes
  // the claims.
  for (auto& rec : c.claim_futures(keys)) {
    PyRef f = new_future(std::move(rec));
    if (!f) {
      cleanup_submission(c, id);
      return nullptr;
    }
    futures.push_back(std::move(f));
  }
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_Check(p[0])) {
    PyBytes_AsStringAndSize(p[0], &data, &len);
  } else {
    data = PyByteArray_AsString(p[0]);
    len = PyByteArray_Size(p[0]);
  }
  SchedulerMessage::SubmitExpression msg;
  // Copies the bytes while the interpreter lock is held. The pointer belongs to the caller's
  // object, and a bytearray can be resized or changed once the wait below lets other threads run.
  msg.expr = velmor_core::SharedBytes::copy_of(std::string_view(data, static_cast<size_t>(len)));
  // The keys themselves are not sent, only a digest of them for comparison. The expression has to
  // produce the keys the caller named, since the futures above were made for exactly those.
  msg.output_key_fingerprint = velmor_core::output_key_fingerprint(std::span<const TaskKey>(keys));
  msg.submission_id = id;
  msg.client = c.id;
  if (!c.send(Message::to_scheduler(SchedulerMessage(std::move(msg))))) {
    cleanup_submission(c, id);
    // The futures go before the error is raised, so whatever their release does runs with no
    // Python exception set.
    futures.clear();
    return raise(PyErrorKind::Runtime, send_failed_text(c));
  }
  std::optional<client::SubmissionAck> ack;
  for (;;) {
    auto w = wait_one_slice(rx);
    using End = SliceWait<client::SubmissionAck>::End;
    if (w.end == End::Answer) {
      ack = std::move(w.value);
      break;
    }
    if (w.end == End::Signal) {
      cleanup_submission(c, id);
      futures.clear();
      return nullptr;
    }
    // Leaves the loop with an empty ack, which the code below turns into a ConnectionError. There
    // is no deadline: expanding a large graph may take long, and Ctrl-C or a lost connection are
    // the ways out.
    if (w.end == End::Closed || !c.table.connected->load()) break;
  }
  if (ack && ack->ok) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(futures.size())));
    if (!list) return nullptr;
    // release() empties each PyRef as the list takes its reference, so the vector's destructor has
    // nothing left to drop. The futures stand in the order of output_keys.
    for (size_t i = 0; i < futures.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), futures[i].release());
    return list.release();
  }
  cleanup_submission(c, id);
  futures.clear();
  if (ack) {
    // This refusal has an exception type of its own, so a caller can tell an expression the
    // scheduler does not take this way from one that failed.
    if (ack->fallback) return raise(PyErrorKind::NotImplemented, ack->exception);
    // The scheduler's text is never unpickled.
    return raise(PyErrorKind::Runtime, ack->exception);
  }
  return raise(PyErrorKind::Connection,
               fmt::format("Connection to scheduler closed before the expression submission was acknowledged{}.",
                           client::reason_suffix(client::disconnect_reason_of(c.table))));
}

// ---------------------------------------------------------------------------
// Collection delegation

PyRef dask_function(const char* name) {
  // Imported at the call, so neither loading this code nor creating a Client requires velmor.dask.
  // After the first call the import is a look-up among the loaded modules.
  PyRef mod = PyRef::steal(PyImport_ImportModule("velmor.dask"));
  if (!mod) return {};
  return PyRef::steal(PyObject_GetAttrString(mod.get(), name));
}

PyObject* delegate(const char* fn_name, PyObject* positional, PyObject* kw) {
  PyRef fn = dask_function(fn_name);
  if (!fn) return nullptr;
  return PyObject_Call(fn.get(), positional, kw);
}

// Splits (args, kwargs) into the named parameters and the rest of the keywords.
bool split_kwargs(const char* fname, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                  std::span<PyObject*> out, PyRef& rest) {
  rest = PyRef::steal(PyDict_New());
  if (!rest) return false;
  PyRef named = PyRef::steal(PyDict_New());
  if (!named) return false;
  if (kwargs != nullptr) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      bool is_param = false;
      for (const auto& prm : params) {
        // Sorts each keyword into one of two dicts. For compute(c, sync=True, retries=2), sync
        // goes to `named` and retries to `rest`; without the split, parse_args would refuse
        // retries as unexpected.
        if (PyUnicode_CompareWithASCIIString(k, prm.name) == 0) is_param = true;
      }
      if (PyDict_SetItem(is_param ? named.get() : rest.get(), k, v) < 0) return false;
    }
  }
  // The pointers written to `out` stay valid although `named` is freed on return: the same objects
  // are held by the caller's args and kwargs, which live for the whole call.
  return parse_args(fname, args, named.get(), params, out);
}

PyObject* compute_like(PyObject* self, PyObject* args, PyObject* kwargs, bool with_sync) {
  static const Param compute_params[] = {{"collections", true}, {"sync", false}, {"optimize_graph", false}};
  static const Param persist_params[] = {{"collections", true}, {"optimize_graph", false}};
  PyObject* p[3] = {};
  PyRef rest;
  std::span<const Param> params = with_sync ? std::span<const Param>(compute_params) : std::span<const Param>(persist_params);
  // The span is cut to the parameters in use, three for compute and two for persist. That is why
  // optimize_graph is read from p[2] in one case and p[1] in the other, and p[2] stays null for
  // persist.
  if (!split_kwargs(with_sync ? "compute" : "persist", args, kwargs, params, std::span<PyObject*>(p, params.size()), rest))
    return nullptr;
  bool sync = false, optimize = true;
  PyObject* opt_obj = with_sync ? p[2] : p[1];
  if (with_sync && p[1] != nullptr) {
    auto b = arg_bool(p[1], "sync");
    if (!b) return nullptr;
    sync = *b;
  }
  if (opt_obj != nullptr) {
    auto b = arg_bool(opt_obj, "optimize_graph");
    if (!b) return nullptr;
    optimize = *b;
  }
  PyRef kw = PyRef::steal(PyDict_New());
  if (!kw) return nullptr;
  if (with_sync && PyDict_SetItemString(kw.get(), "sync", sync ? Py_True : Py_False) < 0) return nullptr;
  if (PyDict_SetItemString(kw.get(), "optimize_graph", optimize ? Py_True : Py_False) < 0) return nullptr;
  // The extra keywords cannot overwrite the values set above, because split_kwargs has taken the
  // named parameters out of them. A name that is no parameter of the method is forwarded:
  // persist(c, sync=True) passes sync on to the Python function.
  if (PyDict_Update(kw.get(), rest.get()) < 0) return nullptr;
  PyRef positional = PyRef::steal(PyTuple_Pack(2, self, p[0]));
  if (!positional) return nullptr;
  return delegate(with_sync ? "client_compute" : "persist", positional.get(), kw.get());
}

PyObject* client_compute(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return compute_like(self, args, kwargs, true); });
}

PyObject* client_persist(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return compute_like(self, args, kwargs, false); });
}

PyObject* client_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Param params[] = {{"dsk", true}, {"keys", true}};
    PyObject* p[2] = {};
    PyRef rest;
    if (!split_kwargs("get", args, kwargs, params, p, rest)) return nullptr;
    bool sync = true;
    // `sync` is the one extra keyword looked at; the others are accepted and not passed on. A
    // value arg_bool refuses has its error cleared and counts as the default, True.
    PyObject* s = PyDict_GetItemString(rest.get(), "sync");
    if (s != nullptr) {
      auto b = arg_bool(s, "sync");
      if (b) sync = *b;
      else PyErr_Clear();
    }
    PyRef kw = PyRef::steal(PyDict_New());
    if (!kw || PyDict_SetItemString(kw.get(), "sync", sync ? Py_True : Py_False) < 0) return nullptr;
    PyRef positional = PyRef::steal(PyTuple_Pack(3, self, p[0], p[1]));
    if (!positional) return nullptr;
    return delegate("get", positional.get(), kw.get());
  });
}

// Fills two fields of a PyMethodDef at once, the function and its flags. The step through void
// (*)() lets a three-argument function be stored as a PyCFunction without a compiler warning;
// METH_KEYWORDS makes the interpreter call it with all three.
#define VELMOR_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS

// Has to live as long as the class, since the method descriptors keep pointers to these entries.
// The table is not const because the `__enter__` row is overwritten at start-up, and the null row
// at the end stops the interpreter's scan.
PyMethodDef client_methods[] = {
    {"submit", VELMOR_KW(&client_submit),
     "submit($self, func, *args, key=None, workers=None, priority=0, retries=None, velmor_nbytes=None, **kwargs)\n--\n\n"
     "Run func(*args, **kwargs) on a worker; returns a Future for its result.\n\n"
     "Futures among the arguments (also inside lists, tuples and dicts) are replaced by their results, and "
     "the task waits for them. `key` names the task (by default one is made from the function's name and a "
     "token); `workers` is a list of worker addresses the task may run on only; a higher `priority` runs "
     "earlier; `retries` is how many times a failed run is tried again; `velmor_nbytes` is the expected "
     "size of the result in bytes, used for placement."},
    {"map", VELMOR_KW(&client_map),
     "map($self, func, *iterables, key=None, priority=0, retries=None, velmor_nbytes=None, **kwargs)\n--\n\n"
     "Run func on each item (or each tuple of items, zipped, with several iterables); returns a list of "
     "Futures in the same order.\n\n"
     "`kwargs` are passed to every call. `key` is a list of keys, one per task, or a prefix for the keys "
     "made. `priority`, `retries` and `velmor_nbytes` apply to every task, as in submit. The tasks are "
     "sent in batches of VELMOR_MAP_BATCH_SIZE (1000)."},
    {"scatter", VELMOR_KW(&client_scatter),
     "scatter($self, data, workers=None, broadcast=False, direct=None, timeout=None, asynchronous=None, "
     "**kwargs)\n--\n\n"
     "Send local data to the workers; returns Futures that tasks can take as arguments.\n\n"
     "`data` is a list (a list of Futures is returned), a dict (a dict of Futures under the same keys, which "
     "must not name keys the scheduler already holds) or a single object (one Future). `workers` limits "
     "where the data is placed. `broadcast`, `direct`, `timeout` and `asynchronous` are accepted for "
     "compatibility and raise NotImplementedError when set; `hash` is accepted and ignored."},
    {"gather", VELMOR_KW(&client_gather),
     "gather($self, futures, timeout=None)\n--\n\n"
     "Wait for futures and return their results, in the same structure: a Future gives its result, a list "
     "or tuple a list of results.\n\n"
     "The first failed task's exception is raised. With `timeout` (seconds), TimeoutError is raised when "
     "the results are not all there in time; its text says when the cluster has no workers, when a task "
     "can run on none of them, or when a worker is over its memory's pause threshold."},
    {"submit_graph", VELMOR_KW(&client_submit_graph),
     "submit_graph($self, tasks, output_keys, trace_id=0)\n--\n\nSubmit a dask-style graph with specific keys.\n\n"
     "`tasks` holds (key, run_spec, deps, priority[, expected_nbytes]) tuples whose run specs are already "
     "encoded; returns one Future per entry of `output_keys`."},
    {"submit_tasks", VELMOR_KW(&client_submit_tasks),
     "submit_tasks($self, tasks, output_keys, trace_id=0)\n--\n\nSubmit per-task records of a "
     "generated graph.\n\n"
     "Each record is (key, func, args, kwargs, deps[, expected_nbytes]); functions are pickled once per "
     "distinct (function, kwargs) pair, dependency references in the arguments become placeholders, and the "
     "tasks are ordered before they are sent. The arguments are pickled at the call, so later changes to them "
     "are not seen."},
    {"_submit_tasks_by_reference", VELMOR_KW(&client_submit_tasks_by_reference),
     "_submit_tasks_by_reference($self, tasks, output_keys, trace_id=0)\n--\n\nAs submit_tasks, but while "
     "every worker runs in this process the tasks take the argument objects themselves and nothing is pickled: "
     "for velmor.dask's get, which waits for the results."},
    {"submit_expression", VELMOR_KW(&method<&submit_expression_m>),
     "submit_expression($self, expr, output_keys)\n--\n\nSubmit a pickled collection expression that the "
     "scheduler expands locally.\n\nThe output keys are compared by a compact fingerprint. The call blocks "
     "until the scheduler has expanded and ingested the graph, so the client cannot outrun the expansion and a "
     "later gather cannot race the keys' creation."},
    {"restart", VELMOR_KW(&method<&restart_m>),
     "restart($self, timeout=30.0)\n--\n\nSoft, global restart of the cluster.\n\nClears all computation "
     "state on the scheduler and every worker (in-flight work is cancelled, stored and spilled data dropped, "
     "accumulated telemetry and spans wiped) while the workers and this client stay connected. Blocks until "
     "every worker has acknowledged, then invalidates outstanding futures: gathering one raises "
     "CancelledError. Raises TimeoutError when the cluster does not finish within `timeout` seconds.\n\n"
     "Soft: worker processes stay alive, so a task already running is not interrupted; it runs to completion "
     "and its result is discarded (a per-dispatch id keeps a late result from landing on a resubmitted key). "
     "Global: all cluster state is cleared whichever client submitted it, so other clients' in-flight futures "
     "become invalid too.\n\nLogs are preserved; spans and other accumulated telemetry are not."},
    {"close_worker", VELMOR_KW(&method<&close_worker_m>),
     "close_worker($self, worker, reason)\n--\n\nRequest scheduler to close a worker"},
    {"_workers_local", VELMOR_KW(&method<&workers_local_m>),
     "_workers_local($self)\n--\n\nWhether every worker of the scheduler runs in this process and is reached "
     "through in-process channels, so that tasks can take objects as they are."},
    {"_local_result_state_sizes", VELMOR_KW(&method<&local_sizes_m>),
     "_local_result_state_sizes($self)\n--\n\nInternal test/debug hook for client-local result delivery state."},
    {"dump_state", VELMOR_KW(&method<&dump_state_m>), "dump_state($self)\n--\n\nDump scheduler state (for debugging)"},
    {"get_scheduler_state", VELMOR_KW(&method<&get_scheduler_state_m>),
     "get_scheduler_state($self, keys=None, workers=None)\n--\n\nGet structured scheduler state"},
    {"get", VELMOR_KW(&client_get),
     "get($self, dsk, keys, **kwargs)\n--\n\nCompute a dask graph (dask scheduler interface).\n\nThis method "
     "allows using the client with dask.config.set(scheduler=client)."},
    {"compute", VELMOR_KW(&client_compute),
     "compute($self, collections, sync=False, optimize_graph=True, **kwargs)\n--\n\nCompute dask collections on "
     "the scheduler.\n\nSubmits the graph with a finalization task and returns futures, like the distributed "
     "client's compute."},
    {"persist", VELMOR_KW(&client_persist),
     "persist($self, collections, optimize_graph=True, **kwargs)\n--\n\nPersist dask collections on the "
     "scheduler.\n\nReturns new collections backed by futures; lets the client be used with dask.persist."},
    {"_repr_stats", VELMOR_KW(&method<&repr_stats_m>),
     "_repr_stats($self)\n--\n\nCheap aggregate cluster stats for the Python `_repr_html_` card:\n"
     "`(n_workers, total_threads, total_memory_bytes)`, or `None` when the\nscheduler does not answer within the "
     "timeout. The card markup itself\nnow lives in Python (`velmor._repr`), shared with `LocalCluster` so the\n"
     "two cannot drift; this method just supplies the numbers. Bounded by a\n1 s timeout so an unreachable "
     "scheduler degrades to a header-and-\nscheduler card instead of hanging Jupyter."},
    {"close", reinterpret_cast<PyCFunction>(&client_close), METH_NOARGS,
     "close($self)\n--\n\nClose the connection to the scheduler."},
    {"__enter__", nullptr, 0, nullptr},  // filled with the shared entry before the class is made
    {"__exit__", VELMOR_KW(&client_exit), "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef VELMOR_KW

// The null after each getter is the missing setter, which makes these attributes read-only:
// assigning to one raises AttributeError.
PyGetSetDef client_getset[] = {
    {"asynchronous", &client_asynchronous, nullptr,
     "Whether this client is running in async mode (for dask compatibility).", nullptr},
    {"scheduler_address", &client_scheduler_address, nullptr, "Scheduler address this client is connected to.",
     nullptr},
    {"dashboard_address", &client_dashboard_address, nullptr,
     "Dashboard URL, if known. Auto-detected from a `Scheduler` object or\nsupplied via the `dashboard_address` "
     "constructor kwarg.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)},
    {Py_tp_methods, client_methods},
    {Py_tp_getset, client_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&client_repr)},
    {Py_tp_doc, const_cast<char*>(
                    "Client(scheduler, tls_ca_file=None, tls_cert=None, tls_key=None, connect_timeout=5.0, "
                    "dashboard_address=None, tls_server_name_override=None)\n--\n\nUnified client for submitting "
                    "tasks to a scheduler.\n\n`scheduler` is a Scheduler object of this process, or the address of a scheduler "
                    "elsewhere: \"host:port\" for TCP (no scheme), or tls://, ws://, wss:// or unix:// "
                    "addresses. The tls_* arguments are the client's certificate, key and CA file for tls:// "
                    "and wss:// addresses. Use it as a context manager, or call close().")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is left out, so Python code cannot subclass Client and client_new is never
// asked to make a derived type. The name carries no module prefix because HeapTypeCell requires a
// bare one.
PyType_Spec client_spec = {"Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, client_slots};
HeapTypeCell g_client(&client_spec);

}  // namespace

// Answers null for anything that is not a Client, with no Python error set, so callers can use it
// as a test. The pointer is borrowed and valid only while the object lives.
ClientCore* client_core(PyObject* obj) {
  PyObject* type = g_client.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  return reinterpret_cast<ClientObject*>(obj)->core;
}

int velmor_add_client_class(PyObject* module) {
  for (auto& m : client_methods) {
    // Must run before g_client.get() first creates the class, which reads the table: a null
    // function there would not be usable as a method. The name check skips the closing row, whose
    // name is null.
    if (m.ml_name != nullptr && std::string_view(m.ml_name) == "__enter__") m = kEnterMethod;
  }
  PyObject* type = g_client.get();
  if (type == nullptr) return -1;
  // PyModule_AddObjectRef adds a reference of its own, which suits the borrowed pointer from
  // get(). A second import of the module gets the same class, so Clients made through either pass
  // the type check in client_core.
  return PyModule_AddObjectRef(module, "Client", type);
}

}  // namespace velmor
