// The Worker class: argument checks in their fixed order, the worker thread's start-up
// hand-over through a threading.Event, and the object's methods and properties.
#include "python/worker.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/settings.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/sync.hpp"
#include "comm/comm.hpp"
#include "core/worker/state.hpp"
#include "python/binding.hpp"
#include "python/host_rules.hpp"
#include "python/host_threads.hpp"
#include "python/ref_drain.hpp"
#include "python/scheduler.hpp"
#include "python/transport.hpp"
#include "python/worker_thread.hpp"

namespace velmor {

namespace worker_object {
namespace {

namespace rt = velmor_base::rt;
using worker_host::StateHandle;
using worker_host::Unit;

// The network worker's stop signal, fired once by close, the exit hook or destruction.
struct ShutdownHolder {
  std::mutex mu;
  std::optional<rt::OneshotSender<Unit>> sender;
  // Fires the signal; a dropped sender counts as one for the worker, so `fire` false drops it.
  void take(bool fire) {
    std::optional<rt::OneshotSender<Unit>> s;
    {
      std::lock_guard lock(mu);
      s = std::exchange(sender, std::nullopt);
    }
    if (s && fire) std::move(*s).send(Unit{});
  }
};

struct PyWorker {
  std::string address;
  std::shared_ptr<ShutdownHolder> shutdown;  // network workers only
  std::optional<hosts::ThreadId> thread;
  std::shared_ptr<worker_host::ExitFlag> exit;
  bool exit_consumed = false;
  std::optional<StateHandle> worker_state;
};

struct WorkerObject {
  PyObject_HEAD
  BorrowFlag borrow;
  PyWorker* w;
};

PyWorker& state_of(PyObject* self) { return *reinterpret_cast<WorkerObject*>(self)->w; }
BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<WorkerObject*>(self)->borrow; }

// Absent and None both count as not given.
bool opt_str(PyObject* obj, const char* name, std::optional<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  out = arg_str(obj, name);
  return out.has_value();
}

// The Worker's own close: signal a network worker and join it; nothing for in-process ones.
void close_worker(PyWorker& w) {
  if (!w.shutdown) return;
  w.shutdown->take(true);
  if (auto id = std::exchange(w.thread, std::nullopt)) {
    GilRelease unlocked;
    hosts::join_thread(*id);
  }
}

// 1 when `obj` (an int) is below zero, 0 when not, -1 with the error set.
int is_negative_int(PyObject* obj) {
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  return zero ? PyObject_RichCompareBool(obj, zero.get(), Py_LT) : -1;
}

// Raises ValueError "{what} (got {repr(obj)})".
PyObject* raise_value_got(std::string_view what, PyObject* obj) {
  PyRef shown = PyRef::steal(PyObject_Repr(obj));
  auto text = shown ? from_py_str(shown.get()) : std::nullopt;
  if (!text) return nullptr;
  return raise(PyErrorKind::Value, fmt::format("{} (got {})", what, *text));
}

// The reason the worker thread gave for a failed start, as the exception behind "Failed to
// start worker"; none when the thread ended without one.
PyRef start_failure_cause(const std::optional<worker_host::StartFailure>& failure) {
  if (!failure) return PyRef();
  using Kind = worker_host::StartFailure::Kind;
  const PyErrorKind kind = failure->kind == Kind::Connect   ? PyErrorKind::Connection
                           : failure->kind == Kind::Timeout ? PyErrorKind::Timeout
                           : failure->kind == Kind::Listen  ? PyErrorKind::OS
                                                            : PyErrorKind::Runtime;
  PyRef cause = new_exception(kind, failure->text);
  if (!cause) PyErr_Clear();
  return cause;
}

// Sets the start event from the worker thread, then lets go of it.
worker_host::StartSignal make_start_signal(PyRef event) {
  auto holder = std::make_shared<PyRef>(std::move(event));
  return [holder] {
    GilAcquire lock;
    PyRef set = PyRef::steal(PyObject_CallMethod(holder->get(), "set", nullptr));
    if (!set) PyErr_Clear();
    *holder = PyRef();
  };
}

// `memory_limit`: None (or absent) for no limit, else a number of bytes. False with the error set.
bool memory_limit_arg(PyObject* obj, std::optional<uint64_t>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  // "4GB" is a common guess: say what the argument takes rather than that a str is no int.
  if (PyUnicode_Check(obj)) {
    raise(PyErrorKind::Type, "memory_limit is a number of bytes (an int, such as 4 * 2**30 for 4 GiB), not a text; "
                             "None means no limit");
    return false;
  }
  // As for nthreads: a negative limit is a wrong value, not a number out of range.
  const int negative = PyLong_Check(obj) ? is_negative_int(obj) : 0;
  if (negative < 0) return false;
  if (negative) {
    raise_value_got("memory_limit must be a number of bytes of at least 0", obj);
    return false;
  }
  out = arg_u64(obj, "memory_limit");
  return out.has_value();
}

// A worker process started by hand hashes str and bytes with a seed of its own unless
// PYTHONHASHSEED fixes one, so a task that groups or splits by hash() (a Dask bag's groupby)
// gives each worker's own answer, and the result is silently wrong. Said once, when a network
// worker starts in a process that runs no scheduler or client (whose workers hash alike).
void warn_random_string_hashing_once() {
  static std::atomic<bool> said{false};
  if (hosts::has_started(hosts::HostKind::Scheduler) || hosts::has_started(hosts::HostKind::Client)) return;
  const auto seed = velmor_base::settings::get_raw("PYTHONHASHSEED");
  if (seed && *seed != "random") return;
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  PyRef randomized = flags ? PyRef::steal(PyObject_GetAttrString(flags, "hash_randomization")) : PyRef();
  if (!randomized) {
    PyErr_Clear();
    return;
  }
  if (PyObject_IsTrue(randomized.get()) != 1 || said.exchange(true)) return;
  velmor_base::settings::write_stderr_line(
      "velmor: this worker process hashes text with a random seed of its own (PYTHONHASHSEED is not set): a task "
      "that groups or splits data by hash() of a str or bytes, such as a Dask bag's groupby, gets a different "
      "answer on each worker and the result is wrong. Start every worker process with the same seed, for "
      "example PYTHONHASHSEED=0 python3 worker.py");
}

// The constructor's arguments once read; absent and None are alike.
struct WorkerArgs {
  PyObject* scheduler = nullptr;
  uint64_t nthreads = 1;
  std::optional<std::string> listen_address, tls_cert, tls_key, tls_ca_file, spill_dir, server_name, contact;
  std::optional<uint64_t> memory_limit;
  double connect_timeout = 5.0;
};

// `nthreads`: a count of at least 1. False with the error set.
bool nthreads_arg(PyObject* obj, uint64_t& out) {
  if (obj == nullptr) return true;
  // A negative count is as wrong as 0 and answered alike, not as a number out of range.
  const int negative = PyLong_Check(obj) ? is_negative_int(obj) : 0;
  if (negative < 0) return false;
  if (negative) {
    out = 0;
  } else {
    auto v = arg_u64(obj, "nthreads");
    if (!v) return false;
    out = *v;
  }
  return true;
}

// Reads the arguments in their fixed order; false with the error set.
bool read_worker_args(PyObject* args, PyObject* kwargs, WorkerArgs& out) {
  static const Param params[] = {
      {"scheduler", true},  {"nthreads", false},        {"listen_address", false},
      {"memory_limit", false}, {"tls_cert", false},     {"tls_key", false},
      {"tls_ca_file", false}, {"connect_timeout", false}, {"spill_dir", false},
      {"tls_server_name_override", false}, {"contact_address", false},
  };
  PyObject* a[11] = {};
  if (!parse_args("Worker", args, kwargs, params, a)) return false;
  // A VELMOR_ variable set but not used as meant would otherwise go without a word.
  hosts::check_settings_once();
  out.scheduler = a[0];
  if (!nthreads_arg(a[1], out.nthreads) || !opt_str(a[2], "listen_address", out.listen_address) ||
      !memory_limit_arg(a[3], out.memory_limit))
    return false;
  if (!opt_str(a[4], "tls_cert", out.tls_cert) || !opt_str(a[5], "tls_key", out.tls_key) ||
      !opt_str(a[6], "tls_ca_file", out.tls_ca_file))
    return false;
  if (a[7] != nullptr) {
    auto v = arg_f64(a[7], "connect_timeout");
    if (!v) return false;
    out.connect_timeout = *v;
  }
  if (!opt_str(a[8], "spill_dir", out.spill_dir) || !opt_str(a[9], "tls_server_name_override", out.server_name) ||
      !opt_str(a[10], "contact_address", out.contact))
    return false;
  // A worker without executor threads could never run a task.
  if (out.nthreads == 0) {
    raise_value_got(hosts::kNthreadsText, a[1]);
    return false;
  }
  return true;
}

// What the worker thread starts from: one of the two kinds, and a network worker's stop signal.
struct WorkerStart {
  worker_host::CommonStart common;
  std::optional<worker_host::NetworkStart> network;
  std::optional<worker_host::InprocessStart> inprocess;
  std::optional<rt::OneshotSender<Unit>> shutdown_tx;
};

// A worker of a Scheduler object of this process: no TLS and no contact address apply.
bool plan_inprocess_start(const WorkerArgs& a, const SchedulerRef& sched, WorkerStart& start) {
  if (a.tls_cert || a.tls_key || a.tls_ca_file || a.server_name) {
    raise(PyErrorKind::Value, "TLS args have no effect for in-process workers");
    return false;
  }
  if (a.contact) {
    raise(PyErrorKind::Value, "contact_address has no effect for in-process workers");
    return false;
  }
  start.common.transport = sched.endpoint->transport;
  start.common.scheduler_address = sched.endpoint->address;
  start.inprocess.emplace();
  start.inprocess->own_address = start.common.transport->new_address();
  return true;
}

// A worker that dials the scheduler at `addr`. False with the error set.
bool plan_network_start(const WorkerArgs& a, const std::string& addr, WorkerStart& start) {
  if (auto port = hosts::check_port(addr, "the scheduler's address"); !port.ok()) {
    raise(PyErrorKind::Value, port.error());
    return false;
  }
  transport::TransportTlsOptions opts{a.tls_cert, a.tls_key, a.tls_ca_file, a.server_name, a.tls_ca_file.has_value()};
  // The transport is built first when the listen address must be derived: whether a wss://
  // scheduler's worker may listen on ws:// depends on the inner mutual-TLS layer it carries.
  std::optional<transport::TransportResult<std::shared_ptr<velmor_comm::Transport>>> built;
  auto build = [&]() -> transport::TransportResult<std::shared_ptr<velmor_comm::Transport>>& {
    if (!built) built.emplace(transport::build_transport(addr, opts));
    return *built;
  };
  auto listen = hosts::check_listen_address(addr, a.listen_address, [&]() -> hosts::RuleResult<std::string> {
    auto& t = build();
    if (!t.ok()) return velmor_base::Err(t.error());
    return transport::default_worker_listen_address(addr, *t.value());
  });
  if (!listen.ok()) {
    raise(PyErrorKind::Value, listen.error());
    return false;
  }
  if (a.contact) {
    if (auto checked = hosts::check_contact_address(addr, *a.contact); !checked.ok()) {
      raise(PyErrorKind::Value, checked.error());
      return false;
    }
  }
  auto& t = build();
  if (!t.ok()) {
    raise(PyErrorKind::Value, t.error());
    return false;
  }
  auto timeout = hosts::check_connect_timeout(a.connect_timeout);
  if (!timeout.ok()) {
    raise(PyErrorKind::Value, timeout.error());
    return false;
  }
  start.common.transport = t.value();
  start.common.scheduler_address = addr;
  start.network.emplace();
  start.network->listen_address = std::move(listen).value();
  start.network->contact_address = a.contact;
  start.network->connect_timeout = timeout.value();
  auto [tx, rx] = rt::make_oneshot<Unit>();
  start.network->shutdown.emplace(std::move(rx));
  start.shutdown_tx.emplace(std::move(tx));
  return true;
}

// Starts the worker thread and registers it for the exit hook; a network worker's stop signal
// goes to `shutdown`. None with the error set.
std::optional<hosts::ThreadId> spawn_worker_thread(WorkerStart& start, std::shared_ptr<ShutdownHolder>& shutdown,
                                                   const std::optional<SchedulerRef>& sched) {
  velmor_base::Result<rt::OsThread, std::string> spawned = velmor_base::Err(std::string());
  // Numbered per process so a profile tells the workers (and their executors) apart.
  static std::atomic<uint64_t> worker_seq{0};
  std::string thread_name = fmt::format("velmor-w{}", worker_seq.fetch_add(1, std::memory_order_relaxed));
  if (start.network) {
    shutdown = std::make_shared<ShutdownHolder>();
    shutdown->sender = std::move(start.shutdown_tx);
    start.network->common = std::move(start.common);
    spawned = rt::spawn_thread(
        std::move(thread_name),
        [s = std::move(*start.network)]() mutable { worker_host::run_network_worker(std::move(s)); },
        rt::kHostThreadStack);
  } else {
    start.inprocess->common = std::move(start.common);
    spawned = rt::spawn_thread(
        std::move(thread_name),
        [s = std::move(*start.inprocess)]() mutable { worker_host::run_inprocess_worker(std::move(s)); },
        rt::kHostThreadStack);
  }
  if (!spawned.ok()) {
    raise(PyErrorKind::Runtime, "failed to spawn thread: " + spawned.error());
    return std::nullopt;
  }
  if (shutdown) {
    return hosts::register_thread(hosts::HostKind::NetworkWorker, std::move(spawned).value(),
                                  [shutdown] { shutdown->take(true); });
  }
  const hosts::ThreadId id =
      hosts::register_thread(hosts::HostKind::InprocessWorker, std::move(spawned).value(), nullptr);
  sched->inprocess_workers->add(id);
  return id;
}

// Waits for the worker thread's start event and takes what it left in the slots. Null with the
// error set; on a failure the thread stays registered (the exit hook joins it) and a network
// worker stops once its shutdown sender is gone.
std::unique_ptr<PyWorker> await_worker_start(PyObject* event, worker_host::StartSlots& slots,
                                             std::shared_ptr<ShutdownHolder> shutdown) {
  // Python's own wait lets go of the interpreter lock and lets a signal handler interrupt it.
  PyRef waited = PyRef::steal(PyObject_CallMethod(event, "wait", nullptr));
  if (!waited) {
    if (shutdown) shutdown->take(false);
    return nullptr;
  }
  std::string address;
  std::optional<StateHandle> handle;
  std::optional<worker_host::StartFailure> failure;
  {
    std::lock_guard lock(slots.mu);
    address = slots.address;
    handle = std::exchange(slots.state, std::nullopt);
    failure = std::exchange(slots.failure, std::nullopt);
  }
  if (address.empty()) {
    if (shutdown) shutdown->take(false);
    raise_from(PyErrorKind::Runtime, "Failed to start worker", start_failure_cause(failure));
    return nullptr;
  }
  auto w = std::make_unique<PyWorker>();
  w->address = std::move(address);
  w->shutdown = std::move(shutdown);
  w->worker_state = std::move(handle);
  return w;
}

PyObject* worker_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  WorkerArgs a;
  if (!read_worker_args(args, kwargs, a)) return nullptr;
  std::optional<SchedulerRef> sched = borrow_scheduler(a.scheduler);
  std::optional<std::string> sched_address;
  if (!sched) {
    if (!PyUnicode_Check(a.scheduler))
      return raise(PyErrorKind::Type, "scheduler must be a Scheduler object or a string address");
    sched_address = from_py_str(a.scheduler);
    if (!sched_address) return nullptr;
  }
  WorkerStart start;
  start.common.memory_limit = a.memory_limit;
  start.common.spill_dir = a.spill_dir;
  start.common.nthreads = a.nthreads;
  start.common.exit = std::make_shared<worker_host::ExitFlag>();
  start.common.slots = std::make_shared<worker_host::StartSlots>();
  if (sched ? !plan_inprocess_start(a, *sched, start) : !plan_network_start(a, *sched_address, start)) return nullptr;

  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return nullptr;
  PyRef event = PyRef::steal(PyObject_CallMethod(threading.get(), "Event", nullptr));
  if (!event) return nullptr;
  start.common.start_signal = make_start_signal(event);
  // The worker's loop lets go of results without the interpreter lock; their memory must come
  // back whatever the main thread is doing.
  (void)ref_drain::start();
  auto slots = start.common.slots;
  auto exit = start.common.exit;
  std::shared_ptr<ShutdownHolder> shutdown;
  std::optional<hosts::ThreadId> id = spawn_worker_thread(start, shutdown, sched);
  if (!id) return nullptr;
  std::unique_ptr<PyWorker> w = await_worker_start(event.get(), *slots, std::move(shutdown));
  if (!w) return nullptr;
  w->thread = *id;
  w->exit = std::move(exit);

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    // Destroying the object's state drops the shutdown sender: a network worker stops.
    if (w->shutdown) w->shutdown->take(false);
    return nullptr;
  }
  new (&reinterpret_cast<WorkerObject*>(self)->borrow) BorrowFlag();
  const bool network_worker = w->shutdown != nullptr;
  reinterpret_cast<WorkerObject*>(self)->w = w.release();
  if (network_worker) warn_random_string_hashing_once();
  return self;
}

PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return worker_new_impl(type, args, kwargs); });
}

void worker_dealloc(PyObject* self) {
  GilEntry mark;
  auto* obj = reinterpret_cast<WorkerObject*>(self);
  if (PyWorker* w = std::exchange(obj->w, nullptr)) {
    if (w->shutdown) w->shutdown->take(false);
    delete w;
  }
  obj->borrow.~BorrowFlag();
  dealloc_heap_instance(self);
}

template <typename F>
PyObject* exclusive_call(PyObject* self, F&& body) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    auto borrow = ExclusiveBorrow::take(flag_of(self));
    if (!borrow) return nullptr;
    return body(state_of(self));
  });
}

PyObject* worker_close(PyObject* self, PyObject*) {
  return exclusive_call(self, [](PyWorker& w) -> PyObject* {
    close_worker(w);
    Py_RETURN_NONE;
  });
}

void join_worker_thread(PyWorker& w) {
  if (auto id = std::exchange(w.thread, std::nullopt)) {
    GilRelease unlocked;
    hosts::join_thread(*id);
  }
}

PyObject* worker_join(PyObject* self, PyObject*) {
  return exclusive_call(self, [](PyWorker& w) -> PyObject* {
    join_worker_thread(w);
    Py_RETURN_NONE;
  });
}

PyObject* worker_wait_closed(PyObject* self, PyObject*) {
  return exclusive_call(self, [](PyWorker& w) -> PyObject* {
    if (!w.exit_consumed) {
      for (;;) {
        if (PyErr_CheckSignals() < 0) {
          w.exit_consumed = true;
          return nullptr;
        }
        if (w.exit->exited.load(std::memory_order_acquire)) break;
        GilRelease unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      w.exit_consumed = true;
    }
    join_worker_thread(w);
    Py_RETURN_NONE;
  });
}

PyObject* worker_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Param params[] = {{"_exc_type", false}, {"_exc_val", false}, {"_exc_tb", false}};
    PyObject* a[3] = {};
    if (!parse_args("__exit__", args, kwargs, params, a)) return nullptr;
    if (a[0] != nullptr && a[0] != Py_None && !PyType_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'", type_name(a[0]).c_str());
      add_note_to_current("while processing '_exc_type'");
      return nullptr;
    }
    auto borrow = ExclusiveBorrow::take(flag_of(self));
    if (!borrow) return nullptr;
    close_worker(state_of(self));
    Py_RETURN_FALSE;
  });
}

// ---- properties ------------------------------------------------------------------------

PyObject* worker_address(PyObject* self, void*) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return to_py_str(state_of(self).address).release(); });
}

// Copies what `read` takes from the worker state under its mutex, with the interpreter lock
// released; `build` makes the Python value. `empty` when the worker published no state.
template <typename Read, typename Build, typename Empty>
PyObject* read_state(PyObject* self, Read read, Build build, Empty empty) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    auto borrow = SharedBorrow::take(flag_of(self));
    if (!borrow) return nullptr;
    PyWorker& w = state_of(self);
    if (!w.worker_state) return empty();
    decltype(read(*w.worker_state->state)) copied;
    {
      GilRelease unlocked;
      auto guard = w.worker_state->mutex->lock_blocking();
      copied = read(*w.worker_state->state);
    }
    return build(copied);
  });
}

using velmor_core::worker::WorkerStateData;

PyObject* u64_value(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

template <typename Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.emplace_back(k.view());
  return out;
}

PyObject* str_list(const std::vector<std::string>& keys) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& k : keys) {
    PyRef s = to_py_str_lossy(k);
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* empty_list() { return PyList_New(0); }
PyObject* zero() { return PyLong_FromLong(0); }

PyObject* worker_data_keys(PyObject* self, void*) {
  return read_state(self, [](const WorkerStateData& s) { return keys_of(s.data); }, str_list, empty_list);
}
PyObject* worker_spilled_keys(PyObject* self, void*) {
  return read_state(self, [](const WorkerStateData& s) { return keys_of(s.spilled); }, str_list, empty_list);
}
PyObject* worker_memory_used(PyObject* self, void*) {
  return read_state(self, [](const WorkerStateData& s) { return s.managed_bytes; }, u64_value, zero);
}
PyObject* worker_memory_limit(PyObject* self, void*) {
  return read_state(
      self, [](const WorkerStateData& s) { return s.memory_limit; },
      [](const std::optional<uint64_t>& v) -> PyObject* { return v ? u64_value(*v) : Py_NewRef(Py_None); },
      [] { return Py_NewRef(Py_None); });
}
PyObject* worker_paused(PyObject* self, void*) {
  return read_state(
      self, [](const WorkerStateData& s) { return s.paused; }, [](bool v) { return PyBool_FromLong(v); },
      [] { return Py_NewRef(Py_False); });
}
PyObject* worker_pause_count(PyObject* self, void*) {
  return read_state(self, [](const WorkerStateData& s) { return s.pause_count; }, u64_value, zero);
}
PyObject* worker_waiting_on_disk_count(PyObject* self, void*) {
  return read_state(
      self, [](const WorkerStateData& s) { return static_cast<uint64_t>(s.waiting_on_disk.len()); }, u64_value, zero);
}
PyObject* worker_ready_count(PyObject* self, void*) {
  return read_state(
      self, [](const WorkerStateData& s) { return static_cast<uint64_t>(s.ready.len()); }, u64_value, zero);
}
PyObject* worker_executing_count(PyObject* self, void*) {
  return read_state(
      self, [](const WorkerStateData& s) { return static_cast<uint64_t>(s.executing.size()); }, u64_value, zero);
}
PyObject* worker_spill_directory(PyObject* self, void*) {
  return read_state(
      self, [](const WorkerStateData& s) { return s.spill_dir; },
      [](const std::optional<std::string>& v) -> PyObject* {
        return v ? to_py_str_lossy(*v).release() : Py_NewRef(Py_None);
      },
      [] { return Py_NewRef(Py_None); });
}

// Inserting an entry that fails is skipped; the dict is returned regardless.
void put_u64(PyObject* dict, const char* key, uint64_t v) {
  PyRef n = PyRef::steal(PyLong_FromUnsignedLongLong(v));
  if (!n || PyDict_SetItemString(dict, key, n.get()) < 0) PyErr_Clear();
}
void put_f64(PyObject* dict, const char* key, double v) {
  PyRef n = PyRef::steal(PyFloat_FromDouble(v));
  if (!n || PyDict_SetItemString(dict, key, n.get()) < 0) PyErr_Clear();
}
double mbps(uint64_t bytes, uint64_t ns) {
  return (static_cast<double>(bytes) / 1048576.0) / (static_cast<double>(ns) / 1e9);
}

struct SpillFigures {
  uint64_t v[11];
};
struct RecvFigures {
  uint64_t v[6];
};

PyObject* worker_spill_metrics(PyObject* self, void*) {
  return read_state(
      self,
      [](const WorkerStateData& s) {
        return SpillFigures{{s.spill_count, s.spill_bytes, s.serialize_ns, s.compress_ns, s.write_ns, s.fsync_ns,
                             s.unspill_count, s.unspill_bytes, s.read_ns, s.decompress_ns, s.deserialize_ns}};
      },
      [](const SpillFigures& f) -> PyObject* {
        static const char* names[] = {"spill_count",   "spill_bytes",   "serialize_ns", "compress_ns",
                                      "write_ns",      "fsync_ns",      "unspill_count", "unspill_bytes",
                                      "read_ns",       "decompress_ns", "deserialize_ns"};
        PyObject* d = PyDict_New();
        if (d == nullptr) return nullptr;
        for (int i = 0; i < 11; ++i) put_u64(d, names[i], f.v[i]);
        const uint64_t spill_t = f.v[2] + f.v[3] + f.v[4] + f.v[5];
        if (f.v[1] != 0 && spill_t != 0) put_f64(d, "spill_mbps", mbps(f.v[1], spill_t));
        const uint64_t unspill_t = f.v[8] + f.v[9] + f.v[10];
        if (f.v[7] != 0 && unspill_t != 0) put_f64(d, "unspill_mbps", mbps(f.v[7], unspill_t));
        return d;
      },
      [] { return PyDict_New(); });
}

PyObject* worker_transfer_metrics(PyObject* self, void*) {
  return read_state(
      self,
      [](const WorkerStateData& s) {
        return RecvFigures{{s.recv_count, s.recv_bytes, s.recv_wire_ns, s.recv_queue_ns, s.recv_decompress_ns,
                            s.recv_deserialize_ns}};
      },
      [](const RecvFigures& f) -> PyObject* {
        static const char* names[] = {"recv_count",    "recv_bytes",    "recv_wire_ns",
                                      "recv_queue_ns", "decompress_ns", "deserialize_ns"};
        PyObject* d = PyDict_New();
        if (d == nullptr) return nullptr;
        for (int i = 0; i < 6; ++i) put_u64(d, names[i], f.v[i]);
        const uint64_t t = f.v[2] + f.v[3] + f.v[4] + f.v[5];
        if (f.v[1] != 0 && t != 0) put_f64(d, "recv_mbps", mbps(f.v[1], t));
        return d;
      },
      [] { return PyDict_New(); });
}

PyMethodDef worker_methods[] = {
    {"close", &worker_close, METH_NOARGS,
     "close($self)\n--\n\nClose the worker and stop the background thread.\n\nTCP workers have an explicit shutdown "
     "channel; signal it and join.\nChannel workers have no per-worker shutdown \xe2\x80\x94 they exit when their\n"
     "scheduler connection drops, so the caller must close the scheduler\nfirst and then call `join()` (or "
     "`wait_closed`) to wait for cleanup."},
    {"join", &worker_join, METH_NOARGS,
     "join($self)\n--\n\nJoin the worker's runtime thread, blocking until it exits.\n\nFor channel workers this only "
     "returns once the scheduler has been\nclosed (since that's what triggers the worker to exit)."},
    {"wait_closed", &worker_wait_closed, METH_NOARGS,
     "wait_closed($self)\n--\n\nWait for the worker to be closed (e.g., by a remote close request from the "
     "scheduler).\nThis blocks until the worker's background thread exits.\nReleases the GIL while waiting but "
     "checks for Ctrl-C periodically."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&worker_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    kEnterMethod,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef worker_getset[] = {
    {"address", &worker_address, nullptr, nullptr, nullptr},
    {"data_keys", &worker_data_keys, nullptr, "Get the keys of data currently stored in memory.", nullptr},
    {"spilled_keys", &worker_spilled_keys, nullptr, "Get the keys of data currently spilled to disk.", nullptr},
    {"memory_used", &worker_memory_used, nullptr, "Get current memory usage in bytes.", nullptr},
    {"memory_limit", &worker_memory_limit, nullptr, "Get memory limit in bytes (None if unlimited).", nullptr},
    {"paused", &worker_paused, nullptr, "Check if worker is paused due to memory pressure.", nullptr},
    {"pause_count", &worker_pause_count, nullptr, "Get count of pause events (for detecting thrashing).", nullptr},
    {"waiting_on_disk_count", &worker_waiting_on_disk_count, nullptr,
     "Get count of tasks waiting on disk (all deps local but some spilled).", nullptr},
    {"ready_count", &worker_ready_count, nullptr, "Get count of tasks in ready queue.", nullptr},
    {"executing_count", &worker_executing_count, nullptr, "Get count of tasks currently executing.", nullptr},
    {"spill_directory", &worker_spill_directory, nullptr, "Get the spill directory path (None if no memory limit).",
     nullptr},
    {"spill_metrics", &worker_spill_metrics, nullptr, "Get detailed spill/unspill metrics.", nullptr},
    {"transfer_metrics", &worker_transfer_metrics, nullptr,
     "Get transfer metrics for this worker.\n\nOnly receive-side counters are exposed here \xe2\x80\x94 send-side "
     "numbers are\ntracked in the transfer pipeline (outside this state lock) and are\nreported via the scheduler "
     "heartbeat (visible in `velmor observe workers`).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot worker_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&worker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&worker_dealloc)},
    {Py_tp_methods, worker_methods},
    {Py_tp_getset, worker_getset},
    {Py_tp_doc,
     const_cast<char*>("Worker(scheduler, nthreads=1, listen_address=None, memory_limit=None, tls_cert=None, "
                       "tls_key=None, tls_ca_file=None, connect_timeout=5.0, spill_dir=None, "
                       "tls_server_name_override=None, contact_address=None)\n--\n\nA unified worker that executes "
                       "tasks assigned by a scheduler.\nWorks with both in-process (Scheduler) and TCP schedulers.")},
    {0, nullptr},
};

PyType_Spec worker_spec = {
    "Worker", sizeof(WorkerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, worker_slots,
};

HeapTypeCell g_worker(&worker_spec);

}  // namespace
}  // namespace worker_object

PyObject* worker_class() { return worker_object::g_worker.get(); }

}  // namespace velmor
