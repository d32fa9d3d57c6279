// The Scheduler class: its constructor's checks in their fixed order, the start of the
// scheduler thread and the wait for its start report, the cheap reads of the counters the
// thread keeps, the wait for workers, and the synchronous close.
#include "python/scheduler.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/settings.hpp"
#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "comm/inproc.hpp"
#include "core/scheduler/state.hpp"
#include "python/host_rules.hpp"
#include "python/host_threads.hpp"
#include "python/records_proto_expand.hpp"
#include "python/scheduler_thread.hpp"
#include "python/transport.hpp"

namespace velmor {

namespace scheduler_object {
namespace {

namespace rt = velmor_base::rt;
using scheduler_host::DashboardAddress;
using scheduler_host::SchedulerEndpoint;
using scheduler_host::Unit;

// Carries the one-time stop signal to the scheduler thread. The Python object and the stop
// callback registered with the thread share it through a shared_ptr, so either may fire it, in any
// order and from any thread; the first call sends and later ones find the optional empty and do
// nothing.
struct ShutdownHolder {
  std::mutex mu;
  std::optional<rt::OneshotSender<Unit>> sender;
  void fire() {
    std::optional<rt::OneshotSender<Unit>> s;
    {
      // The exchange under the lock lets just one of two racing callers get the sender, and it
      // resets the optional, which a plain move would leave engaged. The send itself happens after
      // the lock is released.
      std::lock_guard lock(mu);
      s = std::exchange(sender, std::nullopt);
    }
    if (s) std::move(*s).send(Unit{});
  }
};

// The C++ half of a Scheduler object. start_scheduler_thread builds it only after a good start
// report, so the getters can follow its pointers without checking them.
struct PyScheduler {
  std::optional<std::string> ws_listen_address;
  std::shared_ptr<const SchedulerEndpoint> endpoint;
  std::shared_ptr<ShutdownHolder> shutdown;
  std::shared_ptr<DashboardAddress> dashboard;
  velmor_scheduler::SchedulerHandles handles;
  // Engaged until the first close takes it. An empty value tells close_scheduler that the thread
  // has already been joined.
  std::optional<hosts::ThreadId> thread;
  std::shared_ptr<scheduler_host::InprocessWorkers> inprocess_workers;
};

// The memory comes from the type's tp_alloc, which runs no C++ constructors: scheduler_new_impl
// constructs `borrow` in place and scheduler_dealloc destroys it by hand. `s` is an owning raw
// pointer, deleted in scheduler_dealloc.
struct SchedulerObject {
  PyObject_HEAD
  BorrowFlag borrow;
  PyScheduler* s;
};

// Dereferences without a null check: the constructor returns an object only once `s` is set, and
// only scheduler_dealloc clears it.
PyScheduler& state_of(PyObject* self) { return *reinterpret_cast<SchedulerObject*>(self)->s; }
BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<SchedulerObject*>(self)->borrow; }

// The interpreter's version as "major.minor.patch" and the `__version__` of every imported
// top-level third-party module. A failure to read sys only warns.
scheduler_host::Versions collect_imported_versions() {
  // Gets its "python" entry first, so the map has that key on every path, including the ones that
  // return through fail().
  scheduler_host::Versions out;
  // The running interpreter's own numbers (an abi3 module may load into a later one than it
  // was built against); the pre-release suffix is left out.
  {
    // The zeros stand in for whatever can't be read: if sys can't be imported the entry is
    // "0.0.0". For a version_info of (3, 12, 4, 'final', 0) the loop reads the first three items
    // and gives "3.12.4".
    long v[3] = {0, 0, 0};
    PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
    PyRef info = sys ? PyRef::steal(PyObject_GetAttrString(sys.get(), "version_info")) : PyRef();
    for (int i = 0; info && i < 3; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(info.get(), i));
      if (item) v[i] = PyLong_AsLong(item.get());
    }
    // A pending error must not stay set here, or the Python calls further down would start with it
    // and report it as their own.
    if (PyErr_Occurred()) PyErr_Clear();
    out["python"] = fmt::format("{}.{}.{}", v[0], v[1], v[2]);
  }
  // Ends a snapshot that can't go on: it takes the pending Python error as text, logs it and gives
  // back a map with just the "python" entry. The error is gone afterwards, so the constructor
  // carries on.
  auto fail = [&] {
    const std::string text = PyErr_Occurred() ? [] {
      PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      // PyErr_Fetch hands over owned references and clears the error indicator, so each one is
      // stolen into a PyRef. The PyErr_Clear below covers a str() of the exception that fails in
      // its turn.
      PyRef value = PyRef::steal(v), type = PyRef::steal(t), trace = PyRef::steal(tb);
      PyRef s = value ? PyRef::steal(PyObject_Str(value.get())) : PyRef();
      auto text = s ? from_py_str(s.get()) : std::nullopt;
      PyErr_Clear();
      return text.value_or(std::string());
    }()
                                              : std::string();
    VELMOR_WARN("velmor::scheduler", fmt::format("version snapshot of sys.modules failed: {}", text));
    scheduler_host::Versions only;
    only["python"] = out["python"];
    return only;
  };
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return fail();
  PyRef stdlib = PyRef::steal(PyObject_GetAttrString(sys.get(), "stdlib_module_names"));
  if (!stdlib) return fail();
  if (!PySet_Check(stdlib.get()) && !PyFrozenSet_Check(stdlib.get())) {
    // Set only to give fail() a text to log; fail() fetches it again, so it never reaches the
    // caller of the constructor.
    PyErr_SetString(PyExc_TypeError, "sys.stdlib_module_names is not a set");
    return fail();
  }
  PyRef modules = PyRef::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return fail();
  if (!PyDict_Check(modules.get())) {
    PyErr_SetString(PyExc_TypeError, "sys.modules is not a dict");
    return fail();
  }
  // PyDict_Next needs a dict that doesn't change size during the walk, and sys.modules changes
  // with any import. The copy also keeps the borrowed keys and values alive until the loop ends.
  PyRef copy = PyRef::steal(PyDict_Copy(modules.get()));
  if (!copy) return fail();
  // The type of sys is the module type. The check against it in the loop skips entries of
  // sys.modules that are no modules, such as None, before PyModule_GetDict is called on them.
  PyRef module_type = PyRef::steal(PyObject_Type(sys.get()));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(copy.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    auto name = py_str_view(key);
    if (!name) {
      PyErr_Clear();
      continue;
    }
    // Keeps public top-level names: "numpy" passes, "numpy.linalg" falls out by its dot and
    // "_pytest" by its underscore.
    if (name->empty() || name->find('.') != std::string_view::npos || name->starts_with("_")) continue;
    // The result is 1 for a standard library module, 0 for another and -1 for an error. Both
    // non-zero cases skip the module, and the error is cleared so that one bad name doesn't end
    // the snapshot.
    int in_stdlib = PySet_Contains(stdlib.get(), key);
    if (in_stdlib != 0) {
      if (in_stdlib < 0) PyErr_Clear();
      continue;
    }
    if (!PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(module_type.get()))) continue;
    // Looks in the module's dict rather than asking for the attribute, so a module-level
    // __getattr__ doesn't run. Both the dict and the version found in it are borrowed references
    // and are not released here.
    PyObject* dict = PyModule_GetDict(value);
    if (dict == nullptr) {
      PyErr_Clear();
      continue;
    }
    PyObject* version = PyDict_GetItemString(dict, "__version__");
    if (version == nullptr || !PyUnicode_Check(version)) continue;
    auto text = py_str_view(version);
    if (!text) {
      PyErr_Clear();
      continue;
    }
    out[std::string(*name)] = std::string(*text);
  }
  return out;
}

// Absent and None succeed and leave `out` empty; otherwise the result is false exactly when
// arg_str yields no string, and the caller then stops reading.
bool opt_str(PyObject* obj, const char* name, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  out = arg_str(obj, name);
  return out.has_value();
}

// Signals first and joins second, since a join on a thread that was never told to stop would not
// end. Callers hold the exclusive borrow. On a second call the signal is spent and `thread` is
// empty, so it returns before any join.
void close_scheduler(PyScheduler& s) {
  s.shutdown->fire();
  std::vector<hosts::ThreadId> workers;
  // The id is taken out, not just read, so no later close joins the same thread again. The
  // in-process workers are taken along with it, in that first close only.
  auto id = std::exchange(s.thread, std::nullopt);
  if (id) workers = s.inprocess_workers->take();
  if (!id && workers.empty()) return;
  // Joining with the interpreter lock held could block for good if a joined thread needed that
  // lock to finish.
  GilRelease unlocked;
  if (id) hosts::join_thread(*id);
  // The in-process workers end once the scheduler's connections are gone; no thread made from
  // this scheduler outlives its close.
  for (auto w : workers) hosts::join_thread(w);
}

// The constructor's arguments once read; absent and None are alike.
struct SchedulerArgs {
  // Whether a value is present, not what it holds, drives the later choices: an engaged `address`
  // goes to build_transport, and only an empty optional gives the in-process transport.
  std::optional<std::string> address, dashboard_address, tls_cert, tls_key, tls_ca_file, ws_listen, ws_cert, ws_key,
      ws_ca;
  // Three-valued: when empty, scheduler_new_impl decides by whether an address was given.
  std::optional<bool> dashboard;
};

// Reads the arguments in their fixed order; false with the error set.
bool read_scheduler_args(PyObject* args, PyObject* kwargs, SchedulerArgs& out) {
  // The position of a name here is its index in `a`, and the reads below use those indices as
  // plain numbers, so a name put in the middle shifts all the ones after it.
  static const Param params[] = {
      {"address", false},     {"dashboard", false},        {"dashboard_address", false}, {"tls_cert", false},
      {"tls_key", false},     {"tls_ca_file", false},      {"ws_listen_address", false}, {"ws_tls_cert", false},
      {"ws_tls_key", false},  {"ws_tls_ca_file", false},
  };
  PyObject* a[10] = {};
  if (!parse_args("Scheduler", args, kwargs, params, a)) return false;
  // A VELMOR_ variable set but not used as meant would otherwise go without a word.
  hosts::check_settings_once();
  // Comes before opt_str so that a wrong type gets the message made for addresses, which also
  // depends on whether the value was an int. Strings, None and an absent argument go on to
  // opt_str.
  if (a[0] != nullptr && a[0] != Py_None && !PyUnicode_Check(a[0])) {
    // Scheduler(8786) is a common slip: the port alone is not an address.
    raise(PyErrorKind::Type, hosts::listen_address_type_error(type_name(a[0]), PyLong_Check(a[0])));
    add_note_to_current("while processing 'address'");
    return false;
  }
  if (!opt_str(a[0], "address", out.address)) return false;
  if (a[1] != nullptr && a[1] != Py_None) {
    out.dashboard = arg_bool(a[1], "dashboard");
    if (!out.dashboard) return false;
  }
  // The && chain stops at the first argument that fails, so that one's error is the one the caller
  // sees and no further conversion runs with an error pending.
  return opt_str(a[2], "dashboard_address", out.dashboard_address) && opt_str(a[3], "tls_cert", out.tls_cert) &&
         opt_str(a[4], "tls_key", out.tls_key) && opt_str(a[5], "tls_ca_file", out.tls_ca_file) &&
         opt_str(a[6], "ws_listen_address", out.ws_listen) && opt_str(a[7], "ws_tls_cert", out.ws_cert) &&
         opt_str(a[8], "ws_tls_key", out.ws_key) && opt_str(a[9], "ws_tls_ca_file", out.ws_ca);
}

// The transport the scheduler listens on and its address: the given address's, else a fresh
// in-process one. False with the error set.
bool listen_transport(const SchedulerArgs& a, std::shared_ptr<velmor_comm::Transport>& transport,
                      std::string& listen_address) {
  // No address means a new in-process channel transport that picks its own address. TLS options
  // are refused here rather than ignored, so nobody believes a connection is encrypted when it
  // isn't.
  if (!a.address) {
    if (a.tls_cert || a.tls_key || a.tls_ca_file) {
      raise(PyErrorKind::Value, "tls_cert/tls_key/tls_ca_file require a tls:// address");
      return false;
    }
    transport = std::make_shared<velmor_comm::ChannelTransport>();
    listen_address = transport->new_address();
    return true;
  }
  transport::TransportTlsOptions opts{a.tls_cert, a.tls_key, a.tls_ca_file, std::nullopt, a.tls_ca_file.has_value()};
  auto built = transport::build_transport(*a.address, opts);
  if (!built.ok()) {
    raise(PyErrorKind::Value, built.error());
    return false;
  }
  // Runs after build_transport, so an address that can't be used at all is reported as such before
  // its port is looked at. The two output parameters are written only once both checks have
  // passed.
  if (auto port = hosts::check_port(*a.address, "the address to listen on"); !port.ok()) {
    raise(PyErrorKind::Value, port.error());
    return false;
  }
  transport = built.value();
  listen_address = *a.address;
  return true;
}

using WsListener = std::optional<std::pair<std::shared_ptr<velmor_comm::Transport>, std::string>>;

// The WebSocket listener, when one is asked for. False with the error set.
bool ws_listener_of(const SchedulerArgs& a, WsListener& out) {
  // True when at least one of the three ws_tls_* options was given. Without a listen address that
  // is an error; with one it is passed on in the TLS options.
  const bool any = a.ws_cert || a.ws_key || a.ws_ca;
  if (!a.ws_listen) {
    if (any) {
      raise(PyErrorKind::Value, "ws_tls_* requires ws_listen_address");
      return false;
    }
    return true;
  }
  if (!a.ws_listen->starts_with("ws://") && !a.ws_listen->starts_with("wss://")) {
    raise(PyErrorKind::Value, "ws_listen_address must start with ws:// (or wss://)");
    return false;
  }
  transport::TransportTlsOptions opts{a.ws_cert, a.ws_key, a.ws_ca, std::nullopt, any, "ws_tls"};
  auto built = transport::build_transport(*a.ws_listen, opts);
  if (!built.ok()) {
    raise(PyErrorKind::Value, built.error());
    return false;
  }
  out.emplace(built.value(), *a.ws_listen);
  return true;
}

// Starts the scheduler thread, registered for the exit hook, and waits for its start report.
// Null with the error set; on a failure the thread stays registered and is joined at exit.
std::unique_ptr<PyScheduler> start_scheduler_thread(scheduler_host::SchedulerThreadInputs in,
                                                    rt::OneshotReceiver<scheduler_host::StartReport> start_rx,
                                                    std::shared_ptr<ShutdownHolder> shutdown) {
  // Copies of the two shared pointers, taken before `in` is moved into the thread's lambda; the
  // PyScheduler built at the end needs both.
  auto transport = in.transport;
  auto dashboard = in.dashboard;
  auto spawned = rt::spawn_thread(
      "velmor-sched", [in = std::move(in)]() mutable { scheduler_host::run_scheduler_thread(std::move(in)); },
      rt::kHostThreadStack);
  if (!spawned.ok()) {
    raise(PyErrorKind::Runtime, "failed to spawn thread: " + spawned.error());
    return nullptr;
  }
  // The stop callback holds its own reference to the ShutdownHolder, so it can still fire after
  // the Python object and its PyScheduler are gone.
  const hosts::ThreadId id =
      hosts::register_thread(hosts::HostKind::Scheduler, std::move(spawned).value(), [shutdown] { shutdown->fire(); });

  // The scheduler thread never needs the interpreter before it reports, so the wait keeps it.
  std::optional<scheduler_host::StartReport> report = start_rx.recv_blocking();
  // An empty result means the sending end went away without a report, so the thread ended before
  // it got as far as success or an error text.
  if (!report) {
    shutdown->fire();
    raise(PyErrorKind::Runtime, "Scheduler thread died");
    return nullptr;
  }
  // A string in the report is the thread's reason for not starting and becomes the text of the
  // RuntimeError. The stop signal goes out first, as no object will exist to send it later.
  if (auto* text = std::get_if<std::string>(&*report)) {
    shutdown->fire();
    raise(PyErrorKind::Runtime, *text);
    return nullptr;
  }
  auto& info = std::get<scheduler_host::SchedulerStartInfo>(*report);
  auto s = std::make_unique<PyScheduler>();
  s->ws_listen_address = info.ws_listen_address;
  // Uses the address the thread reported, not the one asked for, so the `address` getter and
  // borrow_scheduler both give the address the scheduler really has.
  s->endpoint = std::make_shared<const SchedulerEndpoint>(SchedulerEndpoint{transport, info.address});
  s->shutdown = shutdown;
  s->dashboard = dashboard;
  s->handles = info.handles;
  s->thread = id;
  s->inprocess_workers = std::make_shared<scheduler_host::InprocessWorkers>();
  return s;
}

// Every check of an argument comes before the thread starts, so a bad value raises with nothing to
// stop. After the start, a failure has to fire the shutdown.
PyObject* scheduler_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  SchedulerArgs a;
  if (!read_scheduler_args(args, kwargs, a)) return nullptr;
  auto versions = std::make_shared<const scheduler_host::Versions>(collect_imported_versions());
  std::shared_ptr<velmor_comm::Transport> transport;
  std::string listen_address;
  if (!listen_transport(a, transport, listen_address)) return nullptr;
  const bool dashboard_enabled = a.dashboard ? *a.dashboard : a.address.has_value();
  auto dashboard = std::make_shared<DashboardAddress>();
  // Settles the answer at once, so the dashboard_address getter, which waits on this object, gives
  // None instead of waiting for a dashboard that won't start.
  if (!dashboard_enabled) dashboard->set(std::nullopt);
  // Parsed even with the dashboard off, so a malformed dashboard_address raises in either case.
  auto bind = hosts::parse_socket_address(a.dashboard_address.value_or("127.0.0.1:8787"));
  if (!bind.ok()) return raise(PyErrorKind::Value, "Invalid dashboard address: " + bind.error());
  WsListener ws_listener;
  if (!ws_listener_of(a, ws_listener)) return nullptr;

  // Two one-shot channels in opposite directions: the first brings the start report from the
  // thread to this constructor, the second takes the stop signal from the ShutdownHolder to the
  // thread.
  auto [start_tx, start_rx] = rt::make_oneshot<scheduler_host::StartReport>();
  auto [shutdown_tx, shutdown_rx] = rt::make_oneshot<Unit>();
  auto shutdown = std::make_shared<ShutdownHolder>();
  shutdown->sender.emplace(std::move(shutdown_tx));
  scheduler_host::SchedulerThreadInputs in;
  in.start_tx.emplace(std::move(start_tx));
  in.ws_listener = std::move(ws_listener);
  in.dashboard_bind = bind.value();
  in.transport = transport;
  in.listen_address = listen_address;
  in.dashboard = dashboard;
  in.versions = versions;
  in.shutdown_rx.emplace(std::move(shutdown_rx));
  in.dashboard_enabled = dashboard_enabled;
  in.dashboard_bind_defaulted = !a.dashboard_address.has_value();
  in.expander = records_proto::make_python_expander();
  std::unique_ptr<PyScheduler> s = start_scheduler_thread(std::move(in), std::move(start_rx), shutdown);
  if (!s) return nullptr;

  // Takes the allocator of `type`, which may be a Python subclass, so the instance gets the size
  // that subclass needs.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  // The thread is already running by now, so it is told to stop; the unique_ptr frees the
  // PyScheduler.
  if (self == nullptr) {
    shutdown->fire();
    return nullptr;
  }
  new (&reinterpret_cast<SchedulerObject*>(self)->borrow) BorrowFlag();
  // Ownership passes to the object in the last step, after which scheduler_dealloc is what deletes
  // it.
  reinterpret_cast<SchedulerObject*>(self)->s = s.release();
  return self;
}

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return scheduler_new_impl(type, args, kwargs); });
}

// Takes no borrow, since the last reference is gone and no other call can be using the object. `s`
// goes first, then the flag, then the memory that held both.
void scheduler_dealloc(PyObject* self) {
  GilEntry mark;
  auto* obj = reinterpret_cast<SchedulerObject*>(self);
  if (PyScheduler* s = std::exchange(obj->s, nullptr)) {
    // Never waits: the thread winds down in the background and is joined at exit.
    s->shutdown->fire();
    delete s;
  }
  obj->borrow.~BorrowFlag();
  dealloc_heap_instance(self);
}

// Runs a getter's body under a shared borrow, and returns null without running it when the borrow
// is refused. The borrow lasts as long as the body does, even while the body has let go of the
// interpreter lock, so close(), which needs the exclusive borrow, can't run in between.
template <typename F>
PyObject* shared_call(PyObject* self, F&& body) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    auto borrow = SharedBorrow::take(flag_of(self));
    if (!borrow) return nullptr;
    return body(state_of(self));
  });
}

PyObject* scheduler_address(PyObject* self, void*) {
  return shared_call(self, [](PyScheduler& s) { return to_py_str(s.endpoint->address).release(); });
}
PyObject* scheduler_dashboard_address(PyObject* self, void*) {
  return shared_call(self, [](PyScheduler& s) -> PyObject* {
    std::optional<std::string> url;
    {
      // The wait can last until the address is settled, so other Python threads run meanwhile.
      // Only a C++ string is filled in here; the Python string is made after the scope ends and
      // the lock is held again.
      GilRelease unlocked;
      url = s.dashboard->wait();
    }
    return url ? to_py_str(*url).release() : Py_NewRef(Py_None);
  });
}
PyObject* scheduler_ws_listen_address(PyObject* self, void*) {
  return shared_call(self, [](PyScheduler& s) -> PyObject* {
    return s.ws_listen_address ? to_py_str(*s.ws_listen_address).release() : Py_NewRef(Py_None);
  });
}
PyObject* scheduler_last_active_seconds(PyObject* self, void*) {
  return shared_call(self, [](PyScheduler& s) -> PyObject* {
    std::optional<double> secs;
    {
      // The mutex guards `at`, which the getter reads while keeping the interpreter lock. An empty
      // `at` leaves `secs` empty and gives None.
      std::lock_guard lock(s.handles.last_active->mu);
      if (auto at = s.handles.last_active->at) {
        auto now = std::chrono::steady_clock::now();
        // A time stamp later than `now` counts as 0.0, so the result is never negative. With `at`
        // at 12.0 s and `now` at 14.5 s it is 2.5.
        secs = *at > now ? 0.0 : std::chrono::duration<double>(now - *at).count();
      }
    }
    return secs ? PyFloat_FromDouble(*secs) : Py_NewRef(Py_None);
  });
}
// This counter and the two below are each read by a single load, with no mutex across them, so
// values read one after another may belong to different moments.
PyObject* scheduler_n_tasks(PyObject* self, void*) {
  return shared_call(self, [](PyScheduler& s) { return PyLong_FromUnsignedLongLong(s.handles.n_tasks->load()); });
}
PyObject* scheduler_total_tasks_seen(PyObject* self, void*) {
  return shared_call(self,
                     [](PyScheduler& s) { return PyLong_FromUnsignedLongLong(s.handles.total_tasks_seen->load()); });
}
PyObject* scheduler_n_workers(PyObject* self, void*) {
  return shared_call(self, [](PyScheduler& s) { return PyLong_FromUnsignedLongLong(s.handles.n_workers->load()); });
}

PyObject* scheduler_wait_for_workers(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Param params[] = {{"count", true}, {"timeout", false}};
    PyObject* a[2] = {};
    if (!parse_args("wait_for_workers", args, kwargs, params, a)) return nullptr;
    auto count = arg_u64(a[0], "count");
    if (!count) return nullptr;
    std::optional<double> timeout;
    if (a[1] != nullptr && a[1] != Py_None) {
      timeout = arg_f64(a[1], "timeout");
      if (!timeout) return nullptr;
      // NaN and infinity are refused along with negative numbers because the deadline is computed
      // by adding the timeout to a clock time, which has no value for them.
      if (!std::isfinite(*timeout) || *timeout < 0.0)
        return raise(PyErrorKind::Value, "timeout must be a non-negative finite number");
      if (*timeout == 0.0) *timeout = 0.0;  // negative zero counts as zero, in the text too
    }
    // Held for the whole wait, so a close() from another thread is refused during it instead of
    // ending the scheduler under the waiter.
    auto borrow = SharedBorrow::take(flag_of(self));
    if (!borrow) return nullptr;
    PyScheduler& s = state_of(self);
    auto signal = s.handles.worker_count_signal;
    using Clock = std::chrono::steady_clock;
    // Stays empty without a timeout; the loop then ends only when the count is reached or a signal
    // handler raises.
    std::optional<Clock::time_point> deadline;
    if (timeout) {
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
    }
    // Waits in slices of at most 100 ms with the signal handlers run between them, so a
    // keyboard interrupt ends the wait.
    for (;;) {
      bool reached = false;
      bool timed_out = false;
      {
        // The interpreter lock is let go before the signal's mutex is taken, and scope order gives
        // the mutex back before the interpreter lock is taken again. This thread therefore never
        // waits for the interpreter while holding a mutex that whoever updates the count needs.
        GilRelease unlocked;
        std::unique_lock lock(signal->mu);
        auto slice_end = Clock::now() + std::chrono::milliseconds(100);
        // Cuts the last slice short: a timeout of 0.25 s gives slices ending at about 100, 200 and
        // 250 ms. With a timeout of 0 the deadline has already passed, so the count is checked
        // once and the call returns or raises.
        if (deadline && *deadline < slice_end) slice_end = *deadline;
        // The predicate is tested before sleeping, so a count already reached, or a `count` of 0,
        // returns at once; it also absorbs spurious wake-ups.
        signal->cv.wait_until(lock, slice_end, [&] { return signal->count >= *count; });
        reached = signal->count >= *count;
        // Reaching the count wins over the deadline, so workers that arrive just as time runs out
        // still make the call succeed.
        timed_out = !reached && deadline && Clock::now() >= *deadline;
      }
      if (reached) Py_RETURN_NONE;
      if (timed_out) {
        return raise(PyErrorKind::Timeout,
                     fmt::format("Only {} of {} workers registered within {}s", s.handles.n_workers->load(), *count,
                                 hosts::seconds_text(*timeout)));
      }
      // Python runs signal handlers only in the main thread, so in other threads this does
      // nothing. A handler that raises, as Ctrl-C does by default, makes the call return with that
      // exception.
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
  });
}

PyObject* scheduler_close(PyObject* self, PyObject*) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    // Refused while a getter, a wait_for_workers or a SchedulerRef holds a shared borrow, and held
    // through the joins, so no call sees the scheduler half closed.
    auto borrow = ExclusiveBorrow::take(flag_of(self));
    if (!borrow) return nullptr;
    close_scheduler(state_of(self));
    Py_RETURN_NONE;
  });
}

PyObject* scheduler_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Param params[] = {{"_exc_type", false}, {"_exc_val", false}, {"_exc_tb", false}};
    PyObject* a[3] = {};
    if (!parse_args("__exit__", args, kwargs, params, a)) return nullptr;
    // Only the first argument is checked, and None is accepted because a with block that ends
    // normally passes it. A wrong type returns before the scheduler is closed.
    if (a[0] != nullptr && a[0] != Py_None && !PyType_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'", type_name(a[0]).c_str());
      add_note_to_current("while processing '_exc_type'");
      return nullptr;
    }
    auto borrow = ExclusiveBorrow::take(flag_of(self));
    if (!borrow) return nullptr;
    close_scheduler(state_of(self));
    // False tells Python not to swallow an exception raised in the with block.
    Py_RETURN_FALSE;
  });
}

// Functions that take keywords have three parameters, so they are cast through void (*)() to fit
// the PyCFunction field; METH_KEYWORDS makes Python call them with all three. The first line of
// each doc string, up to "--", is what Python shows as the signature.
PyMethodDef scheduler_methods[] = {
    {"wait_for_workers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scheduler_wait_for_workers)),
     METH_VARARGS | METH_KEYWORDS,
     "wait_for_workers($self, count, timeout=None)\n--\n\nWait until at least `count` workers have registered with "
     "the scheduler."},
    {"close", &scheduler_close, METH_NOARGS,
     "close($self)\n--\n\nSynchronously shut down the scheduler.\n\nIdempotent: second and later calls are no-ops. "
     "Releases the bound port (TCP listener,\nTLS acceptor) and lets per-worker resources (notably spill locks) be\n"
     "released before returning, so that a later scheduler can bind the same\nfixed port."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scheduler_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    kEnterMethod,
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, which makes the attribute read-only.
PyGetSetDef scheduler_getset[] = {
    {"address", &scheduler_address, nullptr, "Get the scheduler address", nullptr},
    {"dashboard_address", &scheduler_dashboard_address, nullptr,
     "Get the dashboard address (if dashboard is enabled)", nullptr},
    {"ws_listen_address", &scheduler_ws_listen_address, nullptr,
     "The bound, port-resolved WebSocket listener address, or None if no\n`ws_listen_address` was passed at "
     "construction.",
     nullptr},
    {"last_active_seconds", &scheduler_last_active_seconds, nullptr,
     "Seconds since the scheduler last saw activity (a non-empty batch of\ntransitions or an inbound dashboard "
     "request), or None if nothing has\nhappened since it started. An outside Dask scheduler host uses it to\n"
     "decide that the cluster is not idle.",
     nullptr},
    {"n_tasks", &scheduler_n_tasks, nullptr,
     "Number of tasks currently tracked by the scheduler (live, in memory or\nerred: anything not yet forgotten). "
     "Cheap to read from any thread.",
     nullptr},
    {"total_tasks_seen", &scheduler_total_tasks_seen, nullptr,
     "Cumulative, monotonic number of compute tasks dispatched by the\nscheduler; feeds Dask-compatible task totals.",
     nullptr},
    {"n_workers", &scheduler_n_workers, nullptr,
     "Number of workers currently registered. Workers register\nasynchronously after a cluster's constructor "
     "returns, so this is how\na cluster waits for its workers. Cheap to read from any thread.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot scheduler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&scheduler_dealloc)},
    {Py_tp_methods, scheduler_methods},
    {Py_tp_getset, scheduler_getset},
    {Py_tp_doc,
     const_cast<char*>("Scheduler(address=None, dashboard=None, dashboard_address=None, tls_cert=None, tls_key=None, "
                       "tls_ca_file=None, ws_listen_address=None, ws_tls_cert=None, ws_tls_key=None, "
                       "ws_tls_ca_file=None)\n--\n\nA unified scheduler that works with both in-process channels "
                       "and TCP.")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets Python code subclass Scheduler, which is why the constructor allocates
// through the type it is given.
PyType_Spec scheduler_spec = {
    "Scheduler", sizeof(SchedulerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, scheduler_slots,
};

HeapTypeCell g_scheduler(&scheduler_spec);

}  // namespace
}  // namespace scheduler_object

PyObject* scheduler_class() { return scheduler_object::g_scheduler.get(); }

// Gives nullopt alike for an object that is no Scheduler, a class that can't be had and a refused
// borrow. Each of these paths clears the Python error, so the caller can go on to treat `obj` as
// something else.
std::optional<SchedulerRef> borrow_scheduler(PyObject* obj) {
  PyObject* type = scheduler_object::g_scheduler.get();
  if (type == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Instances of subclasses count too. The result is 1, 0 or -1, and only -1 leaves an error to
  // clear.
  int is = PyObject_IsInstance(obj, type);
  if (is <= 0) {
    if (is < 0) PyErr_Clear();
    return std::nullopt;
  }
  auto borrow = SharedBorrow::take(scheduler_object::flag_of(obj));
  if (!borrow) {
    PyErr_Clear();
    return std::nullopt;
  }
  scheduler_object::PyScheduler& s = scheduler_object::state_of(obj);
  // The borrow moves into the result, so close() is refused for as long as the SchedulerRef holds
  // it.
  return SchedulerRef{std::move(*borrow), s.endpoint, s.dashboard, s.inprocess_workers, s.handles.n_remote_workers};
}

}  // namespace velmor
