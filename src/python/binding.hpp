// Thin layer over the CPython 3.11 limited API: owned references, interpreter-lock
// bookkeeping, deferred releases, argument parsing and conversion, exception mapping,
// borrow flags and heap-type helpers. Every Python-facing function of the module is
// written with these.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

// ---------------------------------------------------------------------------
// Interpreter lock
//
// The 3.11 limited API cannot ask whether this thread holds the lock, so we keep
// our own per-thread count: every entry from Python (module functions, methods, slots)
// marks the lock held, and every release and acquisition goes through the guards below.

namespace gil {
// True when this thread holds the interpreter lock, as far as this module knows.
bool held();
// Releases references that were dropped by threads without the lock. Call with the lock held.
void drain_deferred();
// Whether references dropped without the lock wait to be released.
bool has_deferred();
// Called (from any thread, without the lock) each time references begin to wait to be
// released: the hook of a thread that drains them. Set once, before threads may drop any.
void set_deferred_hook(void (*hook)());
// In a forked child, at the fork: the deferred references' lock made anew.
void reset_deferred_in_child();
// From the start of the interpreter's exit on, no call queued with the interpreter drops waiting
// references: it would run a released value's finalizer in the middle of an atexit callback
// (a temporary store removing its directory while the callback walks it). Only an entry into
// this module (the exit hook's own, which stops the hosts) still drops them; what is left
// goes with the process.
void leak_deferred_at_exit();
}  // namespace gil

// Marks the lock held for the duration of a call that Python made into us.
class GilEntry {
 public:
  GilEntry();
  ~GilEntry();
  GilEntry(const GilEntry&) = delete;
  GilEntry& operator=(const GilEntry&) = delete;
};

namespace gil {
// Takes the interpreter lock on this thread, or only counts once more when the thread holds
// it already. A thread the interpreter does not know (a service or executor thread) keeps
// one interpreter thread state for its whole life, made on first use and freed when the
// thread ends, so taking the lock only restores it: no thread state is made per call, and
// Python thread-locals survive between calls. Every attach is matched by one detach. The
// thread frees its state itself as it ends, taking the lock for that: never join such a
// thread while holding the lock.
void attach();
void detach();
// Whether this thread keeps such a resident thread state.
bool has_resident_state();
}  // namespace gil

// Takes the interpreter lock for one scope on a thread that may or may not hold it.
class GilAcquire {
 public:
  GilAcquire() { gil::attach(); }
  ~GilAcquire() { gil::detach(); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
};

namespace gil {
// Registers (once per function) what this thread runs as it ends, with the lock taken for the
// last time, before it deletes its resident state: the release of the references the thread
// kept for its life. Nothing runs once the interpreter exits.
void run_at_resident_end(void (*release)());
// Set once the interpreter has begun to shut down (the module's exit hook): from then on
// the worker hooks run no Python code.
bool interpreter_exiting();
// False once the interpreter is finalising on another thread: this thread can no longer hold the
// lock (taking it would end the thread), whatever its count says.
bool lock_reachable();
void mark_interpreter_exiting();
void reset_interpreter_exiting_for_tests();
}  // namespace gil

// Lets go of the interpreter lock for a blocking wait; takes it back at scope end.
class GilRelease {
 public:
  GilRelease();
  // Not noexcept: a thread that takes the lock back while the interpreter finalises is ended by
  // the interpreter with pthread_exit, whose unwinding must pass through this destructor (a
  // noexcept frame would turn it into std::terminate and abort the exiting process).
  ~GilRelease() noexcept(false);
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_ = nullptr;
  int saved_depth_ = 0;
};

// ---------------------------------------------------------------------------
// Owned references

// Drops a strong reference: at once with the lock held, otherwise queued until some
// thread next holds it: the next entry into this module or lock taken through GilAcquire,
// or the interpreter's own pending-call hook, which is asked to run a drain.
void release_ref(PyObject* obj) noexcept;
// Empties a cached reference slot through release_ref.
inline void release_slot(PyObject*& slot) noexcept {
  if (PyObject* o = std::exchange(slot, nullptr)) release_ref(o);
}

// Takes an object this module has just made and filled off the cyclic collector's lists. Only
// for objects that nothing but this module's own structures can ever refer to, so they cannot
// be on a cycle: a graph's many small marker tuples would otherwise be walked by every full
// collection while the graph runs. A caller's object is never passed here.
inline PyObject* untrack_made(PyObject* obj) noexcept {
  if (obj != nullptr && (PyType_GetFlags(Py_TYPE(obj)) & Py_TPFLAGS_HAVE_GC) != 0) PyObject_GC_UnTrack(obj);
  return obj;
}

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new (strong) reference; null stays null.
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() {
    if (p_) release_ref(p_);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// dict[key] = value; false (with the error set) when value is null or the insertion fails.
inline bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// ---------------------------------------------------------------------------
// Errors

enum class PyErrorKind {
  Value,
  Type,
  Overflow,
  Timeout,
  Connection,
  Cancelled,
  Buffer,
  NotImplemented,
  OS,
  Runtime,
};

// A failure on its way to Python: the exception type to raise and its text.
struct PyError {
  PyErrorKind kind = PyErrorKind::Runtime;
  std::string message;
};

// Sets the Python exception for a PyError. Always returns nullptr for `return raise(...)`.
PyObject* raise(const PyError& err);
PyObject* raise(PyErrorKind kind, std::string_view message);
// A new exception of `kind` with `message`, not raised; empty with the error set on failure.
PyRef new_exception(PyErrorKind kind, std::string_view message);
// Raises `kind` with `message` and `cause` as its __cause__, as `raise ... from cause` does
// (an empty `cause` raises without one). Returns nullptr.
PyObject* raise_from(PyErrorKind kind, std::string_view message, PyRef cause);

// Raises the C++ exception being handled as a Python exception; call it only inside a catch
// block. A failed allocation (std::bad_alloc, or std::length_error from a container asked for
// more than it can hold) becomes MemoryError; any other std::exception RuntimeError with its
// what() text; anything else RuntimeError "unknown C++ exception". Returns nullptr.
PyObject* raise_current_cpp_exception() noexcept;

// Runs `body` so that no C++ exception crosses into the interpreter, where it would end the
// process: one that escapes is raised as a Python exception (raise_current_cpp_exception) and
// `on_error` returned. Every entry from Python goes through it (module functions through
// `entry`, below). The one thing let through is the unwinding of a thread the interpreter ends
// at exit (see GilRelease): it must reach the thread's start, so nothing here may be noexcept.
template <typename R, typename F>
R call_from_python(R on_error, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_current_cpp_exception();
    return on_error;
  }
}

// Adds a note to the exception currently set (PEP 678 notes, shown under the traceback).
void add_note_to_current(std::string_view note);

// The process-wide `velmor.CancelledError` type, created on first use; null with an
// exception set when the interpreter cannot create it.
PyObject* cancelled_error_type();

// ---------------------------------------------------------------------------
// Text

// A new Python str from UTF-8 bytes (invalid sequences raise).
PyRef to_py_str(std::string_view s);
// A new Python str from bytes that should be UTF-8 but may come from outside (error texts):
// invalid sequences become U+FFFD instead of failing.
PyRef to_py_str_lossy(std::string_view s);
// The bare name of an object's type, for error texts.
std::string type_name(PyObject* obj);
// UTF-8 view of a Python str; nullopt with an exception set otherwise.
std::optional<std::string> from_py_str(PyObject* obj);
// The same without a copy: a view of the text's UTF-8 bytes, valid while `obj` lives.
std::optional<std::string_view> py_str_view(PyObject* obj);

// ---------------------------------------------------------------------------
// Arguments
//
// Parses (args, kwargs) against the parameter names of a text signature. Positional then
// keyword; missing required, duplicate and unexpected arguments raise TypeError in the
// interpreter's usual wording. `out[i]` is borrowed, or null for an absent optional.

struct Param {
  const char* name;
  bool required;
};

bool parse_args(const char* func_name, PyObject* args, PyObject* kwargs,
                std::span<const Param> params, std::span<PyObject*> out);

// Converters: on failure they set the conversion's own exception with the note
// "while processing '<name>'" and return nullopt. Integers take any object with
// `__index__` (numpy integers included); floats anything with `__float__` or
// `__index__` but None.
std::optional<uint64_t> arg_u64(PyObject* obj, const char* name);
std::optional<int64_t> arg_i64(PyObject* obj, const char* name);
std::optional<uint32_t> arg_u32(PyObject* obj, const char* name);
std::optional<double> arg_f64(PyObject* obj, const char* name);
std::optional<bool> arg_bool(PyObject* obj, const char* name);
std::optional<std::string> arg_str(PyObject* obj, const char* name);
// Any sequence except a text; each item a text.
std::optional<std::vector<std::string>> arg_str_seq(PyObject* obj, const char* name);

// ---------------------------------------------------------------------------
// Borrow flags: methods that change an object's own fields take it exclusively for their
// whole duration, the rest take it shared; a conflicting call fails at once.

class BorrowFlag {
 public:
  // -1: exclusively held; 0: free; n > 0: n shared holders.
  std::atomic<int32_t> state{0};
};

class SharedBorrow {
 public:
  // Fails with RuntimeError "Already mutably borrowed" when held exclusively.
  static std::optional<SharedBorrow> take(BorrowFlag& flag);
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  ~SharedBorrow();

 private:
  explicit SharedBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  // Fails with RuntimeError "Already borrowed" when held in any way.
  static std::optional<ExclusiveBorrow> take(BorrowFlag& flag);
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow();

 private:
  explicit ExclusiveBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

// ---------------------------------------------------------------------------
// Function tables

// Signature of every module function: (module, args tuple, kwargs dict or null).
using ModuleFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// Wraps a module function so that the call marks the interpreter lock as held, releases
// deferred references first, and turns a C++ exception into a Python one (call_from_python).
template <ModuleFunction F>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return F(self, args, kwargs); });
}

// A module function definition; `doc` starts with the text signature, a line "--" and an
// empty line (which the interpreter turns into `__text_signature__`).
struct FunctionDef {
  const char* name;
  ModuleFunction fn;
  const char* doc;
};

// Adds functions to the module as built-ins bound to it, in order.
bool add_functions(PyObject* module, std::span<const FunctionDef> defs);

// ---------------------------------------------------------------------------
// Heap types

// A class created from a PyType_Spec once per process, on first use, and then shared by
// every module object (a second import, another interpreter) for the life of the process.
// The spec's name must be the bare class name: no module prefix.
class HeapTypeCell {
 public:
  constexpr explicit HeapTypeCell(PyType_Spec* spec) : spec_(spec) {}
  HeapTypeCell(const HeapTypeCell&) = delete;
  HeapTypeCell& operator=(const HeapTypeCell&) = delete;

  // Borrowed reference to the type; null with an exception set when it cannot be made.
  PyObject* get();

 private:
  PyType_Spec* spec_;
  std::atomic<PyObject*> type_{nullptr};
};

// Creates a heap type from `spec` (a new reference), refusing a dotted name. The type name
// stays bare; `__module__` is "velmor".
PyObject* make_heap_type(PyType_Spec* spec);

// tp_dealloc of a heap type whose instances hold no references of their own: frees the
// object and drops the instance's reference to its type.
void dealloc_heap_instance(PyObject* self);

// The `__enter__($self)` method shared by the host classes: returns the object itself.
// Put it in a class's Py_tp_methods table.
extern PyMethodDef kEnterMethod;

}  // namespace velmor
