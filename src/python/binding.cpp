#include "python/binding.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <unistd.h>

namespace velmor {

namespace {

thread_local int t_gil_depth = 0;

// References dropped by threads that did not hold the interpreter lock. Never destroyed: a
// daemon thread that the interpreter ends at exit drops its references as it unwinds, which
// can be while exit() runs the static destructors.
struct DeferredRefs {
  std::mutex mu;
  std::vector<PyObject*> refs;
};
DeferredRefs& deferred_refs() {
  static auto* d = new DeferredRefs();
  return *d;
}
std::atomic<bool> g_has_deferred{false};
// Set by the exit hook under the deferred references' lock: from then on no thread queues a
// call with the interpreter, which finalisation is about to tear down.
std::atomic<bool> g_exiting{false};
// Set on the thread that runs the exit hook: the thread that goes on to finalise the interpreter.
thread_local bool t_finalizes = false;

// Whether this thread can be holding the interpreter lock at all. Once finalisation has begun
// only the finalising thread can: the interpreter ends any other thread that takes the lock
// (pthread_exit), also inside a call into Python made while this module counted the lock as
// held, and that thread then unwinds through our frames without it.
bool lock_within_reach() {
  return !g_exiting.load(std::memory_order_acquire) || t_finalizes || Py_IsInitialized();
}

// Drops a reference with the interpreter lock held. A finalizer it runs may let go of the lock
// and take it back after the interpreter began to finalise on another thread, which ends this
// thread with pthread_exit. That unwinding cannot pass our noexcept frames (destructors,
// containers, this function's callers) without aborting the exiting process, so the thread
// waits here for the process to end instead, as newer interpreters make such a thread
// do themselves. It does not hold the lock: the interpreter ends it before taking it.
void drop_held(PyObject* obj) noexcept {
  try {
    Py_DECREF(obj);
  } catch (abi::__forced_unwind&) {
    for (;;) ::pause();
  }
}

std::atomic<void (*)()> g_deferred_hook{nullptr};
// Set as the interpreter begins to exit: from then on no queued call drops waiting references.
std::atomic<bool> g_leak_deferred{false};
// A drain is queued with the interpreter, so the references go even when no thread calls
// into this module again.
std::atomic<bool> g_drain_scheduled{false};

int drain_pending_call(void*) {
  g_drain_scheduled.store(false, std::memory_order_release);
  // It would run between two steps of whatever Python code the main thread runs, an atexit
  // callback's included.
  if (g_leak_deferred.load(std::memory_order_acquire)) return 0;
  GilEntry mark;  // runs on a thread that holds the lock; the entry drains
  return 0;
}

void schedule_drain() {
  if (g_drain_scheduled.exchange(true, std::memory_order_acq_rel)) return;
  // Nothing runs queued calls once the interpreter is going away; the references then
  // stay queued, which is harmless at exit. The lock keeps the exit hook from starting
  // between the check and the call.
  std::lock_guard lk(deferred_refs().mu);
  if (g_exiting.load(std::memory_order_acquire) || g_leak_deferred.load(std::memory_order_acquire) ||
      !Py_IsInitialized() ||
      Py_AddPendingCall(&drain_pending_call, nullptr) != 0)
    g_drain_scheduled.store(false, std::memory_order_release);
}

}  // namespace

namespace gil {

bool held() { return t_gil_depth > 0; }

bool has_deferred() { return g_has_deferred.load(std::memory_order_acquire); }

void set_deferred_hook(void (*hook)()) { g_deferred_hook.store(hook, std::memory_order_release); }

void reset_deferred_in_child() {
  // A thread of the parent may have held the lock at the fork; no other thread runs here yet.
  new (&deferred_refs().mu) std::mutex();
  g_drain_scheduled.store(false, std::memory_order_release);
}

void leak_deferred_at_exit() { g_leak_deferred.store(true, std::memory_order_release); }

void drain_deferred() {
  if (!g_has_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard lk(deferred_refs().mu);
    pending.swap(deferred_refs().refs);
    g_has_deferred.store(false, std::memory_order_release);
  }
  for (PyObject* o : pending) drop_held(o);
}

}  // namespace gil

GilEntry::GilEntry() {
  ++t_gil_depth;
  gil::drain_deferred();
}
GilEntry::~GilEntry() { --t_gil_depth; }

namespace {
// The thread state a thread the interpreter does not know keeps for its life.
thread_local PyThreadState* t_resident = nullptr;
// How the outermost attach of this thread took the lock: through the resident state, or
// through PyGILState_Ensure on a thread the interpreter made its own state for.
thread_local bool t_took_resident = false;
thread_local PyGILState_STATE t_ensure_state{};
// What the thread runs as it ends (a plain array: it must outlive the reaper, which a
// thread-local with a destructor made after it would not).
constexpr size_t kMaxResidentReleases = 4;
thread_local std::array<void (*)(), kMaxResidentReleases> t_at_resident_end{};
thread_local size_t t_at_resident_end_count = 0;

// Frees the resident thread state of an ending thread on that thread itself: the state is the
// thread's entry in the interpreter's per-thread table, and from 3.12 on deleting it from any
// other thread clears that other thread's entry instead (its next PyGILState_Ensure then aborts
// the process). So the ending thread takes the lock once more, and whoever joins it must not
// hold the lock while joining. Once the exit hook has begun, the state is left to the
// interpreter's own clean-up: a thread taking the lock during finalisation would be ended.
struct ResidentReaper {
  ~ResidentReaper() {
    PyThreadState* ts = std::exchange(t_resident, nullptr);
    const size_t releases = std::exchange(t_at_resident_end_count, 0);
    if (ts == nullptr || t_gil_depth > 0 || g_exiting.load(std::memory_order_acquire) || !Py_IsInitialized()) return;
    PyEval_RestoreThread(ts);
    t_gil_depth = 1;
    for (size_t i = 0; i < releases; ++i) t_at_resident_end[i]();
    gil::drain_deferred();
    t_gil_depth = 0;
    // The state was made by PyGILState_Ensure with its count left at one: this release takes
    // it to zero, which clears and deletes the current state and lets go of the lock.
    PyGILState_Release(PyGILState_UNLOCKED);
  }
};
thread_local ResidentReaper t_reaper;
}  // namespace

bool gil::interpreter_exiting() { return g_exiting.load(std::memory_order_acquire); }
void gil::mark_interpreter_exiting() {
  t_finalizes = true;
  std::lock_guard lk(deferred_refs().mu);
  g_exiting.store(true, std::memory_order_release);
}
bool gil::lock_reachable() { return lock_within_reach(); }
void gil::reset_interpreter_exiting_for_tests() { g_exiting.store(false, std::memory_order_release); }

void gil::run_at_resident_end(void (*release)()) {
  const auto end = t_at_resident_end.begin() + t_at_resident_end_count;
  if (std::find(t_at_resident_end.begin(), end, release) != end) return;
  if (t_at_resident_end_count == kMaxResidentReleases) std::abort();  // a new caller needs a bigger array
  t_at_resident_end[t_at_resident_end_count++] = release;
}

bool gil::has_resident_state() { return t_resident != nullptr; }

void gil::attach() {
  if (t_gil_depth++ > 0) return;
  if (t_resident != nullptr) {
    PyEval_RestoreThread(t_resident);
    t_took_resident = true;
  } else if (PyGILState_GetThisThreadState() != nullptr) {
    // A thread of the interpreter's own (the main thread, a threading.Thread).
    t_ensure_state = PyGILState_Ensure();
    t_took_resident = false;
  } else {
    // The state made here keeps its count above zero, so no later release deletes it; the
    // reaper frees it when the thread ends.
    (void)PyGILState_Ensure();
    t_resident = PyThreadState_Get();
    (void)&t_reaper;  // constructs this thread's reaper
    t_took_resident = true;
  }
  gil::drain_deferred();
}

void gil::detach() {
  if (--t_gil_depth > 0) return;
  // Ended by the interpreter while it held the lock: the lock was taken from it already, and
  // releasing it now would release the finalising thread's.
  if (!lock_within_reach()) return;
  if (t_took_resident) {
    (void)PyEval_SaveThread();
  } else {
    PyGILState_Release(t_ensure_state);
  }
}

GilRelease::GilRelease() : saved_depth_(t_gil_depth) {
  t_gil_depth = 0;
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() noexcept(false) {
  PyEval_RestoreThread(state_);
  t_gil_depth = saved_depth_;
}

void release_ref(PyObject* obj) noexcept {
  if (t_gil_depth > 0 && lock_within_reach()) {
    drop_held(obj);
    return;
  }
  bool first;
  {
    DeferredRefs& d = deferred_refs();
    std::lock_guard lk(d.mu);
    first = d.refs.empty();
    d.refs.push_back(obj);
    g_has_deferred.store(true, std::memory_order_release);
  }
  // The interpreter's pending calls run on the main thread only, which may be blocked in C
  // for as long as the process lives (a worker script's wait_closed): the drain thread does
  // not depend on it. One wake per batch: only the first reference of a batch rings.
  if (first) {
    if (auto* hook = g_deferred_hook.load(std::memory_order_acquire)) hook();
  }
  schedule_drain();
}

// ---------------------------------------------------------------------------

namespace {

PyObject* exception_type(PyErrorKind kind) {
  switch (kind) {
    case PyErrorKind::Value: return PyExc_ValueError;
    case PyErrorKind::Type: return PyExc_TypeError;
    case PyErrorKind::Overflow: return PyExc_OverflowError;
    case PyErrorKind::Timeout: return PyExc_TimeoutError;
    case PyErrorKind::Connection: return PyExc_ConnectionError;
    case PyErrorKind::Buffer: return PyExc_BufferError;
    case PyErrorKind::NotImplemented: return PyExc_NotImplementedError;
    case PyErrorKind::Cancelled: return cancelled_error_type();
    case PyErrorKind::OS: return PyExc_OSError;
    case PyErrorKind::Runtime: break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

PyObject* raise(PyErrorKind kind, std::string_view message) {
  PyObject* type = exception_type(kind);
  if (type == nullptr) return nullptr;  // creating CancelledError failed; that error is set
  PyRef text = to_py_str_lossy(message);
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise(const PyError& err) { return raise(err.kind, err.message); }

PyRef new_exception(PyErrorKind kind, std::string_view message) {
  PyObject* type = exception_type(kind);
  if (type == nullptr) return PyRef();
  PyRef text = to_py_str_lossy(message);
  if (!text) return PyRef();
  return PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
}

PyObject* raise_from(PyErrorKind kind, std::string_view message, PyRef cause) {
  PyRef error = new_exception(kind, message);
  if (!error) return nullptr;
  // Sets __cause__ and __suppress_context__, as the raise statement's "from" does.
  if (cause) PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

PyObject* raise_current_cpp_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise(PyErrorKind::Runtime, e.what());
  } catch (...) {
    return raise(PyErrorKind::Runtime, "unknown C++ exception");
  }
}

void add_note_to_current(std::string_view note) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    PyRef text = to_py_str(note);
    if (text) {
      PyRef r = PyRef::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
      if (!r) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

PyObject* cancelled_error_type() {
  // Creation needs the interpreter lock, while a thread waiting for another thread's
  // creation must not hold it: wait with the lock released, then create holding it.
  static std::mutex mu;
  static std::atomic<PyObject*> type{nullptr};
  if (PyObject* t = type.load(std::memory_order_acquire)) return t;
  {
    GilRelease unlocked;
    mu.lock();
  }
  std::unique_lock lk(mu, std::adopt_lock);
  if (type.load(std::memory_order_relaxed) == nullptr) {
    PyObject* t = PyErr_NewExceptionWithDoc("velmor.CancelledError", nullptr, PyExc_Exception, nullptr);
    if (t == nullptr) {
      PyErr_Clear();
      PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
      return nullptr;
    }
    type.store(t, std::memory_order_release);  // kept for the life of the process
  }
  return type.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  auto s = from_py_str(name.get());
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return *s;
}

PyRef to_py_str(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyRef to_py_str_lossy(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

std::optional<std::string_view> py_str_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(obj).c_str());
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (p == nullptr) return std::nullopt;
  return std::string_view(p, static_cast<size_t>(n));
}

std::optional<std::string> from_py_str(PyObject* obj) {
  auto v = py_str_view(obj);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// ---------------------------------------------------------------------------

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own listing.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

}  // namespace

bool parse_args(const char* func_name, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                std::span<PyObject*> out) {
  for (auto& o : out) o = nullptr;
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  if (static_cast<size_t>(nargs) > params.size()) {
    size_t required = 0;
    for (const auto& p : params) required += p.required ? 1 : 0;
    std::string takes = required == params.size()
                            ? std::to_string(params.size())
                            : "from " + std::to_string(required) + " to " + std::to_string(params.size());
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", func_name, takes.c_str(),
                 params.size() == 1 && required == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func_name);
        return false;
      }
      // Compared in place: no copy of the keyword on the way in.
      size_t idx = params.size();
      for (size_t j = 0; j < params.size() && idx == params.size(); ++j)
        if (PyUnicode_CompareWithASCIIString(k, params[j].name) == 0) idx = j;
      auto name = idx == params.size() || out[idx] != nullptr ? from_py_str(k) : std::optional<std::string>("");
      if (!name) return false;
      if (idx == params.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func_name, name->c_str());
        return false;
      }
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func_name, name->c_str());
        return false;
      }
      out[idx] = v;
    }
  }
  std::vector<const char*> missing;
  for (size_t j = 0; j < params.size(); ++j)
    if (params[j].required && out[j] == nullptr) missing.push_back(params[j].name);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", func_name, missing.size(),
                 missing.size() == 1 ? "" : "s", quoted_names(missing).c_str());
    return false;
  }
  return true;
}

namespace {

template <typename T>
std::optional<T> fail_with_note(const char* name) {
  add_note_to_current(std::string("while processing '") + name + "'");
  return std::nullopt;
}

bool is_numpy_bool(PyObject* obj) {
  // Look numpy up in sys.modules so that a type test never imports it.
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* np = modules ? PyDict_GetItemString(modules, "numpy") : nullptr;
  if (np == nullptr) return false;
  PyRef bool_t = PyRef::steal(PyObject_GetAttrString(np, "bool_"));
  if (!bool_t) {
    PyErr_Clear();
    return false;
  }
  int r = PyObject_IsInstance(obj, bool_t.get());
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

}  // namespace

namespace {

// The integer behind `obj` through `__index__`: Python ints, bools and numpy integers,
// never floats or texts.
PyRef index_of(PyObject* obj) {
  if (PyLong_Check(obj)) return PyRef::borrow(obj);
  return PyRef::steal(PyNumber_Index(obj));
}

}  // namespace

std::optional<uint64_t> arg_u64(PyObject* obj, const char* name) {
  PyRef n = index_of(obj);
  if (!n) return fail_with_note<uint64_t>(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative values raise OverflowError too, as they do for any unsigned field.
    return fail_with_note<uint64_t>(name);
  }
  return static_cast<uint64_t>(v);
}

std::optional<uint32_t> arg_u32(PyObject* obj, const char* name) {
  auto v = arg_u64(obj, name);
  if (!v) return std::nullopt;
  if (*v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return fail_with_note<uint32_t>(name);
  }
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> arg_i64(PyObject* obj, const char* name) {
  PyRef n = index_of(obj);
  if (!n) return fail_with_note<int64_t>(name);
  long long v = PyLong_AsLongLong(n.get());
  if (v == -1 && PyErr_Occurred()) return fail_with_note<int64_t>(name);
  return static_cast<int64_t>(v);
}

std::optional<double> arg_f64(PyObject* obj, const char* name) {
  if (obj == Py_None) {
    PyErr_SetString(PyExc_TypeError, "must be real number, not NoneType");
    return fail_with_note<double>(name);
  }
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return fail_with_note<double>(name);
  return v;
}

std::optional<bool> arg_bool(PyObject* obj, const char* name) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) return fail_with_note<bool>(name);
    return r == 1;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'", type_name(obj).c_str());
  return fail_with_note<bool>(name);
}

std::optional<std::string> arg_str(PyObject* obj, const char* name) {
  auto s = from_py_str(obj);
  if (!s) return fail_with_note<std::string>(name);
  return s;
}

std::optional<std::vector<std::string>> arg_str_seq(PyObject* obj, const char* name) {
  using R = std::vector<std::string>;
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a text cannot be taken as a sequence");
    return fail_with_note<R>(name);
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(obj).c_str());
    return fail_with_note<R>(name);
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return fail_with_note<R>(name);
  R out;
  // A reported length is not trusted for allocation; grow with what is actually read.
  out.reserve(std::min(static_cast<size_t>(n), size_t{4096}));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return fail_with_note<R>(name);
    auto s = from_py_str(item.get());
    if (!s) return fail_with_note<R>(name);
    out.push_back(std::move(*s));
  }
  return out;
}

// ---------------------------------------------------------------------------

std::optional<SharedBorrow> SharedBorrow::take(BorrowFlag& flag) {
  int32_t cur = flag.state.load(std::memory_order_relaxed);
  do {
    if (cur < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
  } while (!flag.state.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
  return SharedBorrow(&flag);
}

SharedBorrow::~SharedBorrow() {
  if (flag_) flag_->state.fetch_sub(1, std::memory_order_release);
}

std::optional<ExclusiveBorrow> ExclusiveBorrow::take(BorrowFlag& flag) {
  int32_t expected = 0;
  if (!flag.state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  return ExclusiveBorrow(&flag);
}

ExclusiveBorrow::~ExclusiveBorrow() {
  if (flag_) flag_->state.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------

bool add_functions(PyObject* module, std::span<const FunctionDef> defs) {
  // Method definitions must outlive every module object that refers to them.
  static std::mutex mu;
  static std::deque<PyMethodDef> storage;
  PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
  if (!modname) return false;
  for (const auto& d : defs) {
    PyMethodDef* md;
    {
      std::lock_guard lk(mu);
      md = &storage.emplace_back(
          PyMethodDef{d.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(d.fn)),
                      METH_VARARGS | METH_KEYWORDS, d.doc});
    }
    PyRef fn = PyRef::steal(PyCFunction_NewEx(md, module, modname.get()));
    if (!fn) return false;
    if (PyModule_AddObjectRef(module, d.name, fn.get()) < 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

PyObject* make_heap_type(PyType_Spec* spec) {
  if (spec == nullptr || spec->name == nullptr || std::strchr(spec->name, '.') != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "a class name must be bare, without a module prefix");
    return nullptr;
  }
  // The interpreter warns (DeprecationWarning) about a bare name, which becomes an import
  // failure under `-W error`; the module name is set just below instead.
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  PyRef guard = PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  PyRef entered = PyRef::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  PyRef ignored = PyRef::steal(
      PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  PyRef type = ignored ? PyRef::steal(PyType_FromSpec(spec)) : PyRef();
  {
    PyObject *err_type = nullptr, *err_value = nullptr, *err_tb = nullptr;
    PyErr_Fetch(&err_type, &err_value, &err_tb);  // a failed creation's error outlives the exit
    PyRef exited = PyRef::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!exited) PyErr_Clear();
    PyErr_Restore(err_type, err_value, err_tb);
  }
  if (!type) return nullptr;
  // Without it the class has no `__module__` at all, which introspection and pickling trip on.
  PyRef module_name = to_py_str("velmor");
  if (!module_name || PyObject_SetAttrString(type.get(), "__module__", module_name.get()) < 0) return nullptr;
  return type.release();
}

PyObject* HeapTypeCell::get() {
  if (PyObject* t = type_.load(std::memory_order_acquire)) return t;
  // Creation holds the interpreter lock, but may let it go (a collection running
  // finalizers): another thread can finish first, and then its type is the one kept.
  PyObject* made = make_heap_type(spec_);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (!type_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;  // kept for the life of the process
}

void dealloc_heap_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

namespace {

PyObject* enter_self(PyObject* self, PyObject*) {
  GilEntry mark;
  return Py_NewRef(self);
}

}  // namespace

PyMethodDef kEnterMethod = {"__enter__", &enter_self, METH_NOARGS, "__enter__($self)"};

}  // namespace velmor
