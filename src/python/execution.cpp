/*
 * Runs Python tasks for a worker and moves values between Python objects and their serialized
 * form. A task's function and arguments are unpickled, future placeholders in the arguments give
 * way to dependency values, the function is called, and its result is kept as an array description
 * or an object reference. Serializing and deserializing are separate hooks that take the
 * interpreter lock themselves where they need it. Pickle's functions, numpy's array type and
 * unpickled functions are cached per thread, and must be used and released with that lock held.
 * python_worker_hooks hands all of this to a worker.
 */
#include "python/execution.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "comm/inproc.hpp"
#include "core/metric_counters.hpp"
#include "core/seeded_hash.hpp"
#include "core/spans.hpp"
#include "python/serialization.hpp"
#include "worker/interpreter_gate.hpp"

namespace velmor::execution {

namespace counters = velmor_core::metric_counters;
namespace spans = velmor_core::spans;
using velmor_base::Err;
using velmor_core::ArrayMeta;
using velmor_core::DataValue;
using velmor_core::PyObjectRef;
using velmor_core::SharedBytes;
using velmor_worker::TaskOutcome;
using velmor_worker::TaskSuccess;

namespace {

constexpr std::string_view kShuttingDown = "interpreter is shutting down";

// A steady clock, so the difference of two readings on one thread is never negative.
uint64_t mono_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

velmor_core::Bytes bytes_of_text(std::string_view s) { return velmor_core::Bytes(s.begin(), s.end()); }

// A view into the object's own storage, valid only while the caller keeps `b` alive. For an object
// that is not bytes it is empty and leaves a Python error set, which is why both callers check the
// type first.
std::span<const uint8_t> bytes_view(PyObject* b) {
  char* d = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(b, &d, &n) < 0) return {};
  return {reinterpret_cast<const uint8_t*>(d), static_cast<size_t>(n)};
}

// Copies the span, so the result does not depend on the memory it came from; null with the error
// set when the allocation fails.
PyRef new_bytes(std::span<const uint8_t> b) {
  return PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

std::mutex g_unpickle_mu;

// Per-thread executor state, released as the thread ends (release_thread_state).
thread_local PyObject* t_pickle_loads = nullptr;
thread_local PyObject* t_ndarray_type = nullptr;
// Tells a failed look-up from one not yet made, as both leave t_ndarray_type null.
thread_local bool t_ndarray_looked_up = false;
// Maps a function's pickled bytes to an owned reference to the unpickled function; null until
// first used. A plain pointer has no destructor, so release_thread_state has to drop the
// references and the map.
thread_local std::unordered_map<std::string, PyObject*>* t_func_cache = nullptr;
// Set while this thread runs a task's function: a blocking `get` called from it runs its graph
// here (see in_task).
thread_local bool t_in_task = false;

// A full cache is emptied whole before the next new function goes in: with 256 entries held, the
// 257th function leaves a cache of one.
constexpr size_t kThreadFuncCacheEntries = 256;
// A longer pickle is not cached but unpickled for every task. This bounds the key bytes of one
// thread's cache to 256 * 65536, which is 16 MiB.
constexpr size_t kThreadFuncCacheMaxBytes = 65536;

// `pickle` and its `dumps` with the keyword 5 of its protocol, for the result serializer.
thread_local PyObject* t_pickle_module = nullptr;
// The `dumps` of velmor._values where that can be imported, otherwise pickle's own; the first
// pickle5 call on the thread chooses and the choice is kept.
thread_local PyObject* t_dumps = nullptr;
thread_local PyObject* t_protocol5 = nullptr;

// Runs as the thread ends: without it, every worker that comes and goes would leave its
// threads' unpickled functions (with their globals) behind for good.
void release_thread_state() {
  if (t_func_cache != nullptr) {
    for (auto& [_, f] : *t_func_cache) release_ref(f);
    delete std::exchange(t_func_cache, nullptr);
  }
  release_slot(t_pickle_loads);
  release_slot(t_ndarray_type);
  // Without this reset, a later call on the same thread would skip the look-up and work from the
  // released slot.
  t_ndarray_looked_up = false;
  release_slot(t_pickle_module);
  release_slot(t_dumps);
  release_slot(t_protocol5);
}

}  // namespace

std::mutex& unpickle_lock() { return g_unpickle_mu; }

// Gives the type's qualified name, a colon and the str() text: ValueError("bad") becomes
// "ValueError: bad". A step that fails falls back to a fixed text and clears the error it raised,
// so a broken __str__ cannot leave an error pending for the caller.
std::string error_display(PyObject* exc) {
  std::string out;
  PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  auto name = qual ? from_py_str(qual.get()) : std::nullopt;
  if (!name) PyErr_Clear();
  out = name ? *name : "object";
  PyRef s = PyRef::steal(PyObject_Str(exc));
  std::optional<std::string> text = s ? from_py_str(s.get()) : std::nullopt;
  if (!text) {
    PyErr_Clear();
    return out + ": <exception str() failed>";
  }
  return out + ": " + *text;
}

// Takes the pending error out of the interpreter's state, so none is set afterwards, and returns
// its text. The fetched value may be missing or not yet an exception instance; normalizing makes
// it one before its type and str() are read. With no error pending the text is "unknown error".
std::string take_error_display() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) return "unknown error";
  PyErr_NormalizeException(&t, &v, &tb);
  PyRef type = PyRef::steal(t), value = PyRef::steal(v), trace = PyRef::steal(tb);
  return value ? error_display(value.get()) : "unknown error";
}

uint64_t current_thread_hash() {
  // A thread's identity never changes: hash it once per thread.
  thread_local const uint64_t cached = [] {
    uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
    uint8_t le[8];
    // Lays the id out lowest byte first whatever the machine's own order, so equal ids hash alike
    // everywhere: 258 gives the bytes 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(id >> (8 * i));
    return velmor_core::siphash13({0, 0}, std::string_view(reinterpret_cast<const char*>(le), 8));
  }();
  return cached;
}

// Counts the calling thread's entries only; 0 before its first cached function.
size_t thread_func_cache_size() { return t_func_cache ? t_func_cache->size() : 0; }

// Wraps a text as a failure whose exception is a cloudpickled RuntimeError. Each step runs only if
// the one before it succeeded, so the single check at the end covers them all. When any step fails
// the exception bytes are the bare text, so a reader must not count on being able to unpickle
// them. The caller must hold the interpreter lock.
TaskFailure serialize_error_msg(std::string_view text) {
  TaskFailure out;
  out.traceback = std::string(text);
  PyRef msg = to_py_str_lossy(text);
  PyRef exc = msg ? PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, msg.get(), nullptr)) : PyRef();
  PyRef cp = exc ? PyRef::steal(PyImport_ImportModule("cloudpickle")) : PyRef();
  PyRef pickled = cp ? PyRef::steal(PyObject_CallMethod(cp.get(), "dumps", "O", exc.get())) : PyRef();
  if (pickled && PyBytes_Check(pickled.get())) {
    auto b = bytes_view(pickled.get());
    out.exception.assign(b.begin(), b.end());
  } else {
    PyErr_Clear();
    out.exception = bytes_of_text(text);
  }
  return out;
}

namespace {

TaskOutcome failure_outcome(std::string_view text) { return TaskOutcome{serialize_error_msg(text)}; }

// Makes no Python call, unlike failure_outcome: it is returned once the interpreter is exiting,
// and on one path before the interpreter lock has been taken.
TaskOutcome shutdown_outcome() {
  return TaskOutcome{TaskFailure{bytes_of_text(kShuttingDown), std::string(kShuttingDown)}};
}

// The failure of a task's own exception: the formatted traceback, which also goes onto the
// exception as a note so the client shows where it was raised, and the pickled exception.
TaskOutcome task_exception_outcome() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  // The fetched traceback comes beside the exception, while format_exception below is given the
  // exception alone; without this step its text could lack the stack frames.
  if (v != nullptr && tb != nullptr) PyException_SetTraceback(v, tb);
  PyRef type = PyRef::steal(t), value = PyRef::steal(v), trace = PyRef::steal(tb);
  if (!value) return failure_outcome("unknown error");
  // Made up front because it may be needed twice: as the traceback when formatting fails and as
  // the exception bytes when pickling fails.
  std::string display = error_display(value.get());
  TaskFailure out;
  PyRef tbmod = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef lines = tbmod ? PyRef::steal(PyObject_CallMethod(tbmod.get(), "format_exception", "O", value.get())) : PyRef();
  PyRef empty = to_py_str("");
  PyRef joined = lines && empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
  std::optional<std::string> text = joined ? from_py_str(joined.get()) : std::nullopt;
  if (text) {
    out.traceback = *text;
    // Done before the pickling below, so the pickled exception can carry the note. A failure here
    // costs the note and nothing else.
    PyRef note = PyRef::steal(PyObject_CallMethod(value.get(), "add_note", "O", joined.get()));
    if (!note) PyErr_Clear();
  } else {
    PyErr_Clear();
    out.traceback = display;
  }
  PyRef cp = PyRef::steal(PyImport_ImportModule("cloudpickle"));
  PyRef pickled = cp ? PyRef::steal(PyObject_CallMethod(cp.get(), "dumps", "O", value.get())) : PyRef();
  if (pickled && PyBytes_Check(pickled.get())) {
    auto b = bytes_view(pickled.get());
    out.exception.assign(b.begin(), b.end());
  } else {
    PyErr_Clear();
    out.exception = bytes_of_text(display);
  }
  return TaskOutcome{std::move(out)};
}

// pickle.loads of the bytes under the process-wide unpickle lock, which is never waited for
// while holding the interpreter lock: taken at once when it is free (no hand-off of the
// interpreter), and only when another thread holds it (its unpickling may need the
// interpreter to finish) after letting go of the interpreter.
PyRef unpickle(PyObject* loads, std::span<const uint8_t> bytes) {
  std::unique_lock lk(g_unpickle_mu, std::try_to_lock);
  if (!lk.owns_lock()) {
    // The block ends after the lock is won, so the interpreter is taken back while the unpickle
    // lock is held. This order relies on every other taker letting go of the interpreter before it
    // waits for the lock; one that waited while holding the interpreter would deadlock with this
    // thread.
    GilRelease unlocked;
    lk.lock();
  }
  PyRef data = new_bytes(bytes);
  if (!data) return {};
  // Giving the lock back never waits, so it is done holding the interpreter lock.
  return PyRef::steal(PyObject_CallFunctionObjArgs(loads, data.get(), nullptr));
}

// Looks the function up by its exact pickled bytes, so tasks that send the same bytes to one
// thread share one function object, together with any state it keeps between calls. Returns a
// reference of the caller's own either way.
PyRef cached_function(PyObject* loads, std::span<const uint8_t> bytes) {
  if (bytes.size() > kThreadFuncCacheMaxBytes) return unpickle(loads, bytes);
  if (t_func_cache == nullptr) t_func_cache = new std::unordered_map<std::string, PyObject*>();
  std::string k(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto it = t_func_cache->find(k); it != t_func_cache->end()) return PyRef::borrow(it->second);
  PyRef fn = unpickle(loads, bytes);
  // A failed unpickling is not cached, so the next task with these bytes tries again.
  if (!fn) return fn;
  if (t_func_cache->size() >= kThreadFuncCacheEntries) {
    std::unordered_map<std::string, PyObject*> old;
    // Swapped out before any reference is dropped: dropping a function can run Python code, which
    // then finds the cache already empty and not half released.
    old.swap(*t_func_cache);
    for (auto& [_, f] : old) Py_DECREF(f);
  }
  t_func_cache->emplace(std::move(k), Py_NewRef(fn.get()));
  return fn;
}

// Returns a borrowed reference, or null when numpy cannot be imported, which callers take as "no
// object is an array". The flag is set before the import, so a failed import is not repeated on
// this thread.
PyObject* ndarray_type() {
  if (!t_ndarray_looked_up) {
    t_ndarray_looked_up = true;
    if (PyRef np = PyRef::steal(PyImport_ImportModule("numpy"))) {
      t_ndarray_type = PyObject_GetAttrString(np.get(), "ndarray");
    }
    if (t_ndarray_type == nullptr) PyErr_Clear();
  }
  return t_ndarray_type;
}

// A one-character text attribute that is one of `allowed`.
bool char_attr_in(PyObject* obj, const char* name, std::string_view allowed) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
  // A false answer can leave a Python error pending; classify_array clears it through its `fail`.
  if (!v) return false;
  auto s = from_py_str(v.get());
  return s && s->size() == 1 && allowed.find((*s)[0]) != std::string_view::npos;
}

// An exact numpy array of a plain numeric kind in native or no byte order, as an array
// held by reference; none otherwise (any error discarded).
std::optional<ArrayMeta> classify_array(PyObject* r) {
  PyObject* nd = ndarray_type();
  // An exact match of the type: a subclass may carry attributes or behaviour that a dtype, a shape
  // and strides could not bring back.
  if (nd == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(r)) != nd) return std::nullopt;
  // Refusals past this point go through here, because the caller goes on to treat `r` as a plain
  // object and must not find an error pending.
  auto fail = [] {
    PyErr_Clear();
    return std::nullopt;
  };
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(r, "dtype"));
  if (!dtype) return fail();
  // Lets through booleans, signed and unsigned integers, floats, complex numbers, datetimes and
  // timedeltas. Object, string and structured arrays are refused and stay plain Python objects.
  if (!char_attr_in(dtype.get(), "kind", "biufcMm")) return fail();
  if (!char_attr_in(dtype.get(), "byteorder", "<=|")) return fail();
  PyRef dstr = PyRef::steal(PyObject_GetAttrString(dtype.get(), "str"));
  auto dtext = dstr ? from_py_str(dstr.get()) : std::nullopt;
  if (!dtext) return fail();
  PyRef isz = PyRef::steal(PyObject_GetAttrString(dtype.get(), "itemsize"));
  if (!isz) return fail();
  unsigned long long itemsize = PyLong_AsUnsignedLongLong(isz.get());
  // The value the conversion returns on failure is also a possible number, so the error indicator
  // decides. That works only because no error is pending before the call.
  if (PyErr_Occurred()) return fail();
  ArrayMeta meta;
  meta.dtype = *dtext;
  meta.itemsize = itemsize;
  PyRef shape = PyRef::steal(PyObject_GetAttrString(r, "shape"));
  PyRef strides = PyRef::steal(PyObject_GetAttrString(r, "strides"));
  if (!shape || !strides || !PyTuple_Check(shape.get()) || !PyTuple_Check(strides.get())) return fail();
  for (Py_ssize_t i = 0; i < PyTuple_Size(shape.get()); ++i) {
    unsigned long long e = PyLong_AsUnsignedLongLong(PyTuple_GetItem(shape.get(), i));
    if (PyErr_Occurred()) return fail();
    meta.shape.push_back(e);
  }
  for (Py_ssize_t i = 0; i < PyTuple_Size(strides.get()); ++i) {
    // Strides are signed: the reversed view a[::-1] of 8-byte items has the stride -8.
    long long s = PyLong_AsLongLong(PyTuple_GetItem(strides.get(), i));
    if (PyErr_Occurred()) return fail();
    meta.strides.push_back(s);
  }
  PyRef iface = PyRef::steal(PyObject_GetAttrString(r, "__array_interface__"));
  PyRef data = iface ? PyRef::steal(PyObject_GetItem(iface.get(), PyRef::steal(PyUnicode_FromString("data")).get()))
                     : PyRef();
  if (!data || !PyTuple_Check(data.get()) || PyTuple_Size(data.get()) < 1) return fail();
  // The first item is the address of element zero, not the lowest address in use. For a[::-1] it
  // is the last item of `a`, and the others are reached from it through the negative stride.
  unsigned long long addr = PyLong_AsUnsignedLongLong(PyTuple_GetItem(data.get(), 0));
  if (PyErr_Occurred()) return fail();
  // The new reference to `r` is what keeps the memory behind the raw address alive for as long as
  // this description is held.
  meta.buffer.v = velmor_core::ArrayBufferPython{reinterpret_cast<const uint8_t*>(addr),
                                                 PyObjectRef::adopt(Py_NewRef(r)), memory_may_change(r)};
  return meta;
}

}  // namespace

// ---------------------------------------------------------------------------
// resolve_futures

namespace {

velmor_base::Result<PyRef, std::string> resolve_inner(PyObject* obj, const DependencyValues& data);

// Runs one level of container walking under Python's recursion guard, so arguments nested too
// deeply, or a list that contains itself, end in an error text instead of overflowing the native
// stack. `build` has to report failure through its return value, since each successful enter must
// be matched by the leave call.
template <typename Build>
velmor_base::Result<PyRef, std::string> resolve_container(const char* what, Build&& build) {
  if (Py_EnterRecursiveCall(" while resolving task arguments") != 0) {
    return Err(std::string("failed to build ") + what + ": " + take_error_display());
  }
  auto r = build();
  Py_LeaveRecursiveCall();
  return r;
}

// Replaces placeholders found through exact lists, tuples and dicts with their dependency values;
// the contents of any other container are not looked into. A placeholder is known by its
// `__velmor_future_key__` attribute, whatever its type. With key "x" holding 5, the list [f, 1]
// whose `f` names "x" becomes a new list [5, 1], while [2, 1] comes back as the same object.
velmor_base::Result<PyRef, std::string> resolve_inner(PyObject* obj, const DependencyValues& data) {
  PyTypeObject* t = Py_TYPE(obj);
  // A container with no placeholder inside stays the object itself: a task that takes its
  // arguments as objects gets the caller's own, and nothing is rebuilt for nothing.
  if (t == &PyList_Type) {
    return resolve_container("list", [&]() -> velmor_base::Result<PyRef, std::string> {
      std::vector<PyRef> items;
      bool changed = false;
      // The size is read on every pass and the item is held by a reference of its own, because the
      // attribute look-ups further down can run Python code that changes the list.
      for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
        PyRef item = PyRef::borrow(PyList_GetItem(obj, i));
        auto r = resolve_inner(item.get(), data);
        if (!r.ok()) return Err(std::move(r.error()));
        // Compared by identity, since an untouched child comes back as the very same object. One
        // changed child is enough to rebuild this level and, through the same test, the levels
        // above it.
        changed = changed || r.value().get() != item.get();
        items.push_back(std::move(r.value()));
      }
      if (!changed) return PyRef::borrow(obj);
      PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!out) return Err("failed to build list: " + take_error_display());
      // PyList_SetItem takes over the reference it is given, hence the release(); PyTuple_SetItem
      // in the tuple branch does the same.
      for (size_t i = 0; i < items.size(); ++i) PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), items[i].release());
      return out;
    });
  }
  if (t == &PyTuple_Type) {
    return resolve_container("tuple", [&]() -> velmor_base::Result<PyRef, std::string> {
      // A tuple's length is fixed, so it is read once, and the items are used as borrowed
      // references that the tuple itself keeps alive.
      Py_ssize_t n = PyTuple_Size(obj);
      std::vector<PyRef> items;
      items.reserve(static_cast<size_t>(n));
      bool changed = false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GetItem(obj, i);
        auto r = resolve_inner(item, data);
        if (!r.ok()) return Err(std::move(r.error()));
        changed = changed || r.value().get() != item;
        items.push_back(std::move(r.value()));
      }
      if (!changed) return PyRef::borrow(obj);
      PyRef out = PyRef::steal(PyTuple_New(n));
      if (!out) return Err("failed to build tuple: " + take_error_display());
      for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(out.get(), i, items[static_cast<size_t>(i)].release());
      return out;
    });
  }
  if (t == &PyDict_Type) {
    return resolve_container("dict", [&]() -> velmor_base::Result<PyRef, std::string> {
      // Walks a copied list of pairs, since the look-ups can run Python code that changes the
      // dict. The copy also keeps the keys alive and in order until the new dict is filled. Only
      // values are resolved: a placeholder used as a key stays as it is.
      PyRef snapshot = PyRef::steal(PyDict_Items(obj));
      if (!snapshot) return Err("failed to build dict: " + take_error_display());
      std::vector<PyRef> values;
      bool changed = false;
      for (Py_ssize_t i = 0; i < PyList_Size(snapshot.get()); ++i) {
        PyObject* value = PyTuple_GetItem(PyList_GetItem(snapshot.get(), i), 1);
        auto r = resolve_inner(value, data);
        if (!r.ok()) return Err(std::move(r.error()));
        changed = changed || r.value().get() != value;
        values.push_back(std::move(r.value()));
      }
      if (!changed) return PyRef::borrow(obj);
      PyRef out = PyRef::steal(PyDict_New());
      if (!out) return Err("failed to build dict: " + take_error_display());
      for (size_t i = 0; i < values.size(); ++i) {
        PyObject* pair = PyList_GetItem(snapshot.get(), static_cast<Py_ssize_t>(i));
        // PyDict_SetItem adds references of its own, so the values are not released to it as in
        // the list and tuple branches. It can fail because it hashes the key, which may run Python
        // code.
        if (PyDict_SetItem(out.get(), PyTuple_GetItem(pair, 0), values[i].get()) < 0)
          return Err("failed to build dict: " + take_error_display());
      }
      return out;
    });
  }
  // Instances of these exact types can carry no attribute of their own: the look-up below
  // would only fail, and building its error costs more than the rest of the walk.
  if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyBytes_Type ||
      t == &PySlice_Type || t == &PyCFunction_Type || obj == Py_None) {
    return PyRef::borrow(obj);
  }
  PyRef attr = PyRef::steal(PyObject_GetAttrString(obj, "__velmor_future_key__"));
  // Any error from the look-up, not just a missing attribute, makes the object an ordinary value
  // that is passed on unchanged.
  if (!attr) {
    PyErr_Clear();
    return PyRef::borrow(obj);
  }
  if (!PyUnicode_Check(attr.get())) {
    // Raised only to be taken back on the next line, which gives the message the same "TypeError:
    // ..." form as an error that came from Python.
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", type_name(attr.get()).c_str());
    return Err("failed to get future key: " + take_error_display());
  }
  auto key = from_py_str(attr.get());
  if (!key) return Err("failed to get future key: " + take_error_display());
  auto it = data.find(velmor_core::TaskKey(*key));
  if (it == data.end()) return Err("missing dependency data for key: " + *key);
  const DataValue& dv = it->second;
  if (auto* py = std::get_if<DataValue::Python>(&dv.v)) {
    // The task gets the stored object itself and not a copy, so tasks in this process that depend
    // on the same key can see each other's changes to it.
    return PyRef::borrow(static_cast<PyObject*>(py->obj.get()));
  }
  if (auto* arr = std::get_if<DataValue::Array>(&dv.v)) {
    PyRef a = array_to_pyobject(arr->meta);
    if (!a) return Err("failed to rebuild array dep: " + take_error_display());
    return a;
  }
  // Raw bytes are also how deserialize_python_value hands back a value it could not decode, so a
  // task that depends on such a value fails here instead of being given the bytes.
  return Err("dependency " + *key + " holds raw bytes where a Python value was expected");
}

}  // namespace

velmor_base::Result<PyRef, std::string> resolve_futures(PyObject* obj, const DependencyValues& data) {
  return resolve_inner(obj, data);
}

// ---------------------------------------------------------------------------
// WireBytes

namespace {

// A Python object that owns one SharedBytes and lends its memory through the buffer protocol,
// which lets numpy build an array over received bytes without copying them. make_wire_bytes
// creates it.
struct WireBytesObject {
  PyObject_HEAD
  SharedBytes* bytes;
  // Lent to a caller who alone holds the bytes: arrays over them may be written.
  bool writable;
};

int wire_bytes_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* w = reinterpret_cast<WireBytesObject*>(self);
  // Stands in for a null data pointer, so that an empty buffer still has a valid address to
  // report.
  static char empty = 0;
  void* data = w->bytes && w->bytes->data() ? const_cast<uint8_t*>(w->bytes->data()) : static_cast<void*>(&empty);
  Py_ssize_t len = w->bytes ? static_cast<Py_ssize_t>(w->bytes->size()) : 0;
  // The filled view holds a new reference to `self`, so the bytes outlive every export of them.
  // With the read-only argument at 1, a request for a writable buffer is refused with a
  // BufferError.
  if (PyBuffer_FillInfo(view, self, data, len, w->writable ? 0 : 1, flags) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_BufferError, "failed to fill buffer view");
    return -1;
  }
  return 0;
}

// Has nothing to free: the view borrows the object's memory, and PyBuffer_Release itself drops the
// reference the view held.
void wire_bytes_releasebuffer(PyObject*, Py_buffer*) {}

void wire_bytes_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<WireBytesObject*>(self);
  // No exported view can still point at these bytes, as each one holds a reference to the object.
  delete w->bytes;
  w->bytes = nullptr;
  dealloc_heap_instance(self);
}

PyType_Slot wire_bytes_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&wire_bytes_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(&wire_bytes_releasebuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&wire_bytes_dealloc)},
    {0, nullptr},
};

// Python code cannot instantiate the type, so no instance reaches it with `bytes` unset.
PyType_Spec wire_bytes_spec = {
    "WireBytes",
    sizeof(WireBytesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wire_bytes_slots,
};

HeapTypeCell g_wire_bytes_type(&wire_bytes_spec);

}  // namespace

namespace {

bool wire_bytes_may_change(PyObject* o) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != g_wire_bytes_type.get()) return true;
  const auto* w = reinterpret_cast<WireBytesObject*>(o);
  // Being read-only through this object is not enough: the shared bytes can themselves report that
  // their memory may change.
  return w->writable || (w->bytes != nullptr && w->bytes->may_change());
}

// The return value says whether the look-up worked and `out` holds the answer. On false `out` is
// untouched and a Python error is left for memory_may_change to clear.
bool is_true_attr(PyObject* o, const char* name, bool& out) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(o, name));
  const int t = v ? PyObject_IsTrue(v.get()) : -1;
  if (t < 0) return false;
  out = t == 1;
  return true;
}

// Whether `o`'s memory may be written through `o` (`open`), and the object that memory comes
// from (`next`: an array's base, a view's exporter). False on an error.
bool step_down(PyObject* o, bool array, bool& open, PyRef& next) {
  bool flag = false;
  if (array) {
    PyRef flags = PyRef::steal(PyObject_GetAttrString(o, "flags"));
    if (!flags || !is_true_attr(flags.get(), "writeable", flag)) return false;
    open = flag;
    next = PyRef::steal(PyObject_GetAttrString(o, "base"));
  } else {
    if (!is_true_attr(o, "readonly", flag)) return false;
    // A memoryview reports `readonly` where an array reports `writeable`, hence the negation.
    open = !flag;
    next = PyRef::steal(PyObject_GetAttrString(o, "obj"));
  }
  return static_cast<bool>(next);
}

}  // namespace

// Follows the chain of bases and exporters down to the owner of the memory. It answers false only
// if every layer passed is read-only and the chain ends in exact bytes, in a WireBytes that cannot
// change, or in an array that owns its memory; an unknown exporter or an error counts as may
// change. A read-only array whose base is a read-only memoryview of a bytes object takes three
// passes and gives false; with a bytearray at the bottom the answer is true.
bool memory_may_change(PyObject* obj) {
  PyObject* nd = ndarray_type();
  PyRef cur = PyRef::borrow(obj);
  // Bounded: a chain longer than this is taken as one that may change.
  for (int depth = 0; depth < 64 && cur; ++depth) {
    PyObject* o = cur.get();
    if (PyBytes_CheckExact(o)) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) == g_wire_bytes_type.get()) return wire_bytes_may_change(o);
    const bool view = PyMemoryView_Check(o);
    // Subclasses count here, unlike in classify_array, because only the flags and the base are
    // read.
    const bool array = nd != nullptr && PyType_IsSubtype(Py_TYPE(o), reinterpret_cast<PyTypeObject*>(nd));
    if (!view && !array) return true;
    bool open = true;
    PyRef next;
    if (!step_down(o, array, open, next)) {
      PyErr_Clear();
      return true;
    }
    // One writable layer settles it, since whoever holds that object can write to the same memory.
    if (open) return true;
    // A read-only array at the end of its chain owns memory nobody else holds.
    if (next.get() == Py_None) return !array;
    cur = std::move(next);
  }
  return true;
}

// Allocates through the type's own slot, because calling the type is disallowed. Returns null when
// the type or the object cannot be made. Pass `writable` only when the caller alone holds the
// bytes, as arrays built over the object will then write straight into them.
PyRef make_wire_bytes(SharedBytes bytes, bool writable) {
  PyObject* type = g_wire_bytes_type.get();
  if (type == nullptr) return {};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (obj == nullptr) return {};
  // Both fields are set before the object is handed out, since the buffer and dealloc functions
  // read them.
  reinterpret_cast<WireBytesObject*>(obj)->bytes = new SharedBytes(std::move(bytes));
  reinterpret_cast<WireBytesObject*>(obj)->writable = writable;
  return PyRef::steal(obj);
}

// Turns an array description back into a numpy array; null with the error set on failure. An array
// held by reference comes back as the original object, whatever `caller` says. Over owned bytes,
// Lend gives a writable array on the shared memory, Copy gives one with memory of its own, and any
// other choice gives a read-only array on the shared memory.
PyRef array_to_pyobject(const ArrayMeta& meta, CallerCopy caller) {
  if (auto* py = std::get_if<velmor_core::ArrayBufferPython>(&meta.buffer.v)) {
    return PyRef::borrow(static_cast<PyObject*>(py->owner.get()));
  }
  const auto& owned = std::get<velmor_core::ArrayBufferOwned>(meta.buffer.v);
  PyRef np = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!np) return {};
  PyRef dtype_text = to_py_str(meta.dtype);
  if (!dtype_text) return {};
  PyRef dtype = PyRef::steal(PyObject_CallMethod(np.get(), "dtype", "O", dtype_text.get()));
  if (!dtype) return {};
  PyRef wb = make_wire_bytes(owned.bytes, caller == CallerCopy::Lend);
  if (!wb) return {};
  // The flat array keeps `wb` alive and `wb` keeps the bytes alive, so the memory outlasts this
  // function without a copy.
  PyRef flat = PyRef::steal(PyObject_CallMethod(np.get(), "frombuffer", "OO", wb.get(), dtype.get()));
  if (!flat) return {};
  if (caller == CallerCopy::Copy) {
    flat = PyRef::steal(PyObject_CallMethod(flat.get(), "copy", nullptr));
    if (!flat) return {};
  }
  // An empty shape is valid and turns a single item into a zero-dimensional array.
  PyRef shape = PyRef::steal(PyList_New(0));
  if (!shape) return {};
  for (uint64_t e : meta.shape) {
    PyRef n = PyRef::steal(PyLong_FromUnsignedLongLong(e));
    if (!n || PyList_Append(shape.get(), n.get()) < 0) return {};
  }
  // The description's strides play no part here: reshape fills the shape in row-major order, so
  // six items 0 to 5 with the shape [2, 3] become the rows 0 1 2 and 3 4 5.
  return PyRef::steal(PyObject_CallMethod(flat.get(), "reshape", "O", shape.get()));
}

// ---------------------------------------------------------------------------
// Executor hook

TaskOutcome execute_python_task(const velmor_core::RunSpec& run_spec, const DependencyValues& data,
                                uint64_t trace_id, uint64_t span_id, const velmor_core::TaskKey& key) {
  // From here on a failure at any stage is returned as an outcome, never left as a pending Python
  // error. Only an exception raised by the task's function keeps its traceback and its own pickled
  // form; the earlier stages report a text wrapped in a RuntimeError.
  const uint64_t thread_id = current_thread_hash();
  std::span<const uint8_t> func_bytes, args_bytes;
  // When set, it takes the place of args_bytes, which are then not read.
  PyObject* args_object = nullptr;
  if (const auto* split = run_spec.as_split()) {
    func_bytes = split->func.span();
    args_bytes = split->args.span();
    args_object = static_cast<PyObject*>(split->args_object.get());
  } else if (const auto* blob = run_spec.as_blob(); blob && blob->bytes.size() >= 4) {
    auto b = blob->bytes.span();
    // A blob is a 4-byte length, lowest byte first, then that many bytes of function, then the
    // arguments. In a blob of 14 bytes that starts 3, 0, 0, 0, n is 3 and end is 7, which leaves 3
    // bytes of function and 7 of arguments. A blob shorter than 4 bytes leaves both spans empty,
    // and the unpickling below reports it.
    uint64_t n = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
    // The sum is made in 64 bits, so the largest 32-bit length cannot wrap. A length past the end
    // is cut to the blob's size and leaves the arguments empty.
    size_t end = static_cast<size_t>(std::min<uint64_t>(4 + n, b.size()));
    func_bytes = b.subspan(4, end - 4);
    args_bytes = b.subspan(end);
  }
  if (gil::interpreter_exiting()) return shutdown_outcome();

  // An executor running a batch of tasks holds the interpreter already (its wait is counted
  // where it was taken); only a lone call waits here.
  const bool had_lock = gil::held();
  const uint64_t t0 = mono_ns();
  auto gil_span = spans::span_with_key("worker.exec.gil", key.view(), trace_id, span_id);
  GilAcquire attached;
  gil_span.reset();
  if (!had_lock) counters::worker.exec_acquire_gil.add(mono_ns() - t0);
  // Asked a second time, because the interpreter can begin to exit while this thread waits for the
  // lock.
  if (gil::interpreter_exiting()) return shutdown_outcome();

  // The clean-up is registered along with the first look-up of `loads`. A failed import leaves the
  // slot null, so the next task on this thread tries again.
  if (t_pickle_loads == nullptr) {
    gil::run_at_resident_end(&release_thread_state);
    PyRef pickle = PyRef::steal(PyImport_ImportModule("pickle"));
    if (pickle) t_pickle_loads = PyObject_GetAttrString(pickle.get(), "loads");
    if (t_pickle_loads == nullptr) return failure_outcome("failed to import pickle: " + take_error_display());
  }
  PyObject* loads = t_pickle_loads;

  std::vector<velmor_core::Startstop> startstops;
  // Two clocks are read for each stage: this one stamps the interval reported with the result, and
  // mono_ns feeds the counter.
  const uint64_t d0 = spans::now_ns();
  const uint64_t t1 = mono_ns();
  PyRef func, args;
  {
    auto deser_span = spans::span_with_key("worker.exec.deserialize", key.view(), trace_id, span_id);
    func = cached_function(loads, func_bytes);
    if (!func) return failure_outcome("failed to unpickle func: " + take_error_display());
    // Submitted in this process: the arguments themselves, as a task of Dask's threaded
    // scheduler gets them, with no pickle round trip.
    args = args_object != nullptr ? PyRef::borrow(args_object) : unpickle(loads, args_bytes);
    if (!args) return failure_outcome("failed to unpickle args: " + take_error_display());
    // PyObject_Call needs a tuple, while the pickle or the submitted object could be of any type.
    if (!PyTuple_Check(args.get())) {
      PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(args.get())));
      auto name = qual ? from_py_str(qual.get()) : std::nullopt;
      if (!name) PyErr_Clear();
      return failure_outcome("args is not a tuple: '" + name.value_or("object") +
                             "' object is not an instance of 'tuple'");
    }
    // With no dependencies the argument tuple goes to the function as it is. Otherwise a new outer
    // tuple is built and each item resolved on its own, while items without a placeholder remain
    // the same objects.
    if (!data.empty()) {
      Py_ssize_t n = PyTuple_Size(args.get());
      PyRef resolved = PyRef::steal(PyTuple_New(n));
      if (!resolved) return failure_outcome("failed to create args tuple: " + take_error_display());
      for (Py_ssize_t i = 0; i < n; ++i) {
        auto r = resolve_futures(PyTuple_GetItem(args.get(), i), data);
        if (!r.ok()) return failure_outcome(r.error());
        PyTuple_SetItem(resolved.get(), i, r.value().release());
      }
      args = std::move(resolved);
    }
  }
  // Reached only when the stage succeeded: the failures above return without counting their time.
  counters::worker.exec_deserialize.add(mono_ns() - t1);
  startstops.push_back({velmor_core::StartstopAction::Deserialize, d0, spans::now_ns()});

  const uint64_t c0 = spans::now_ns();
  const uint64_t t2 = mono_ns();
  PyRef result;
  {
    auto call_span = spans::span_with_key("worker.exec.call", key.view(), trace_id, span_id);
    // The former value is kept, since a blocking `get` inside the function can run further tasks
    // on this thread; resetting to false after an inner task would make the outer one look
    // finished.
    const bool outer = std::exchange(t_in_task, true);
    result = PyRef::steal(PyObject_Call(func.get(), args.get(), nullptr));
    // Restored before the result is examined, so a function that raised leaves the flag right as
    // well.
    t_in_task = outer;
    if (!result) return task_exception_outcome();
  }
  counters::worker.exec_call.add(mono_ns() - t2);
  startstops.push_back({velmor_core::StartstopAction::Compute, c0, spans::now_ns()});

  TaskSuccess ok;
  ok.startstops = std::move(startstops);
  ok.thread_id = thread_id;
  if (auto meta = classify_array(result.get())) {
    // The size is the item size times every extent: the shape (3, 4) with 8-byte items gives 96,
    // and any zero extent gives 0. A view into a larger array counts its own elements, not the
    // memory it keeps alive.
    uint64_t n = meta->itemsize;
    for (uint64_t e : meta->shape) n *= e;
    ok.nbytes = static_cast<int64_t>(n);
    ok.value.v = DataValue::Array{std::move(*meta)};
  } else {
    // Measured before release() below gives the reference away and leaves `result` null.
    ok.nbytes = get_sizeof(result.get());
    ok.value.v = DataValue::Python{PyObjectRef::adopt(result.release())};
  }
  func = PyRef();
  args = PyRef();
  return TaskOutcome{std::move(ok)};
}

// ---------------------------------------------------------------------------
// Serializer and deserializer hooks

namespace {

struct Pickled {
  velmor_core::Bytes header;
  PyRef buffers;  // the list the buffer callback filled, or null
};

// pickle.dumps(v, protocol=5[, buffer_callback=L.append]); null with the error set.
PyRef pickle5(PyObject* pickle, PyObject* v, PyObject* callback_list) {
  if (t_dumps == nullptr) {
    // The package's own dumps sends date and duration arrays out of band too; plain pickle
    // serves where the package's Python side is missing.
    if (PyRef values = PyRef::steal(PyImport_ImportModule("velmor._values")))
      t_dumps = PyObject_GetAttrString(values.get(), "dumps");
    if (t_dumps == nullptr) {
      PyErr_Clear();
      t_dumps = PyObject_GetAttrString(pickle, "dumps");
    }
  }
  if (t_dumps == nullptr) return {};
  PyRef dumps = PyRef::borrow(t_dumps);
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (t_protocol5 == nullptr) t_protocol5 = PyLong_FromLong(5);
  if (!kwargs || t_protocol5 == nullptr || PyDict_SetItemString(kwargs.get(), "protocol", t_protocol5) < 0) return {};
  // The callback is the list's `append`, which returns None; pickle takes a false answer to mean
  // that the buffer stays out of the stream, so the list gathers it. Without a callback the
  // buffers are written into the stream.
  if (callback_list != nullptr) {
    PyRef append = PyRef::steal(PyObject_GetAttrString(callback_list, "append"));
    if (!append || PyDict_SetItemString(kwargs.get(), "buffer_callback", append.get()) < 0) return {};
  }
  PyRef args = PyRef::steal(PyTuple_Pack(1, v));
  if (!args) return {};
  return PyRef::steal(PyObject_Call(dumps.get(), args.get(), kwargs.get()));
}

using SerializeOut = velmor_base::Result<velmor_core::SerializedValue, std::string>;

// Exports every collected buffer's raw view without a copy; false when one cannot be made.
bool export_buffers(PyObject* list, velmor_core::SerializedValue& out, uint64_t& total) {
  // Adds one entry per buffer to both of `out`'s lists, in the order pickle produced them, which
  // is the order unpickling needs them in. On false `out` can hold the entries made so far, so the
  // caller has to start again from an empty value.
  if (PyList_Size(list) == 0) return true;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef memview = builtins ? PyRef::steal(PyObject_GetAttrString(builtins.get(), "memoryview")) : PyRef();
  if (!memview) PyErr_Clear();
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* b = PyList_GetItem(list, i);
    // Stays at 1 when the look-up below fails: a missing item size does not fail the export.
    long itemsize = 1;
    if (memview) {
      PyRef mv = PyRef::steal(PyObject_CallFunctionObjArgs(memview.get(), b, nullptr));
      PyRef isz = mv ? PyRef::steal(PyObject_GetAttrString(mv.get(), "itemsize")) : PyRef();
      long v = isz ? PyLong_AsLong(isz.get()) : -1;
      if (v == -1 && PyErr_Occurred()) PyErr_Clear();
      if (isz && v >= 0) itemsize = v;
      if (mv) {
        // Released at once, so that this short-lived view does not keep an export open on the
        // buffer.
        PyRef released = PyRef::steal(PyObject_CallMethod(mv.get(), "release", nullptr));
        if (!released) PyErr_Clear();
      }
      PyErr_Clear();
    }
    // The size is stored in one byte, so it is held to 1 through 255: 16 stays 16, 0 becomes 1 and
    // 400 becomes 255.
    itemsize = std::clamp<long>(itemsize, 1, 255);
    // raw() gives a flat view of bytes and refuses memory that is not contiguous, which is one way
    // to reach the caller's retry with everything in the stream.
    PyRef raw = PyRef::steal(PyObject_CallMethod(b, "raw", nullptr));
    if (!raw) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(raw.get(), &view, PyBUF_SIMPLE) < 0) return false;
    // The raw view keeps its own export of the memory alive; ours only reads the address.
    const uint8_t* data = static_cast<const uint8_t*>(view.buf);
    uint64_t len = static_cast<uint64_t>(view.len);
    PyBuffer_Release(&view);
    // Asked while `raw` still holds its reference; the next line gives that reference to the
    // entry, which keeps the address valid.
    const bool may_change = memory_may_change(raw.get());
    out.zero_copy_buffers.push_back({PyObjectRef::adopt(raw.release()), data, len, may_change});
    out.buffer_itemsizes.push_back(static_cast<uint8_t>(itemsize));
    total += len;
  }
  return true;
}

// False, with the Python error set, when the pickler returned something other than bytes.
bool copy_header(PyObject* r, velmor_core::Bytes& out) {
  char* d = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(r, &d, &n) < 0) return false;
  out.assign(d, d + n);
  return true;
}

// Pickles `v` with its buffers out of band. If dumps refuses the value, cloudpickle writes it
// whole into the stream; if a buffer cannot be exported, dumps runs again without a callback, with
// cloudpickle behind it. A failure comes back as an error naming the context and the key, and
// `cause`, when given, can receive the last pickler's exception as an object.
velmor_worker::SerializeResult serialize_object(const velmor_core::TaskKey& key, PyObject* v,
                                               std::string_view context, PyRef* cause) {
  const uint64_t t0 = mono_ns();
  GilAcquire lock;
  const uint64_t gil_ns = mono_ns() - t0;
  auto fail = [&](std::string_view what) {
    return Err(serialize_error_msg(fmt::format("failed to serialize {} {}: {}", context, key.view(), what)));
  };
  if (gil::interpreter_exiting()) return fail(kShuttingDown);
  // Imported once per thread: the module stays in sys.modules for the interpreter's life.
  if (t_pickle_module == nullptr) {
    t_pickle_module = PyImport_ImportModule("pickle");
    // Registered here as well, because a thread can serialize values without ever having run a
    // task, and its cached references need the same release.
    gil::run_at_resident_end(&release_thread_state);
  }
  if (t_pickle_module == nullptr) return fail(take_error_display());
  PyRef pickle = PyRef::borrow(t_pickle_module);

  velmor_core::SerializedValue out;
  const uint64_t t1 = mono_ns();
  PyRef collected = PyRef::steal(PyList_New(0));
  if (!collected) return fail(take_error_display());
  PyRef r = pickle5(pickle.get(), v, collected.get());
  bool in_band_only = false;
  // Returns nothing on success, with the header filled in, and a message on failure. `e1`, the
  // first pickler's message, shows up only when cloudpickle cannot be imported; otherwise
  // cloudpickle's own error is the one reported.
  auto cloudpickle_in_band = [&](const std::string& e1) -> std::optional<std::string> {
    PyRef cp = PyRef::steal(PyImport_ImportModule("cloudpickle"));
    if (!cp) return "pickle failed: " + e1 + "; cloudpickle unavailable: " + take_error_display();
    PyRef c = PyRef::steal(PyObject_CallMethod(cp.get(), "dumps", "O", v));
    if (!c || !copy_header(c.get(), out.header)) {
      // The last pickler's refusal is the reason the value cannot travel.
      if (cause != nullptr && PyErr_Occurred()) {
        PyObject *t = nullptr, *e = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &e, &tb);
        PyErr_NormalizeException(&t, &e, &tb);
        if (e != nullptr && tb != nullptr) PyException_SetTraceback(e, tb);
        *cause = PyRef::steal(e);
        // PyErr_Fetch handed over references to the type and the traceback too; these wrappers
        // drop them when the block ends.
        PyRef keep_type = PyRef::steal(t), keep_tb = PyRef::steal(tb);
        return *cause ? error_display(cause->get()) : std::string("unknown error");
      }
      return take_error_display();
    }
    return std::nullopt;
  };
  if (r) {
    if (!copy_header(r.get(), out.header)) return fail(take_error_display());
  } else {
    std::string e1 = take_error_display();
    if (auto err = cloudpickle_in_band(e1)) return fail(*err);
    // dumps may have passed some buffers to the callback before it failed. This flag keeps them
    // from being attached to a pickle that does not refer to them.
    in_band_only = true;
  }
  const uint64_t dumps_ns = mono_ns() - t1;
  const uint64_t t2 = mono_ns();
  uint64_t total = 0;
  if (!in_band_only && !export_buffers(collected.get(), out, total)) {
    // A buffer whose memory cannot be exported would leave the value without it: pickle
    // the whole value again with every buffer inside the pickle.
    PyErr_Clear();
    // Starts afresh, because export_buffers may have added some entries before it failed, and the
    // new pickle already contains every buffer.
    out = velmor_core::SerializedValue{};
    total = 0;
    PyRef again = pickle5(pickle.get(), v, nullptr);
    if (again) {
      if (!copy_header(again.get(), out.header)) return fail(take_error_display());
    } else {
      std::string e1 = take_error_display();
      if (auto err = cloudpickle_in_band(e1)) return fail(*err);
    }
  }
  const uint64_t zerocopy_ns = mono_ns() - t2;
  // `total` counts out-of-band bytes alone, so a large value pickled wholly into the stream is not
  // logged.
  if (total > 1'000'000) {
    auto ms = [](uint64_t ns) { return static_cast<double>(ns) / 1e6; };
    VELMOR_DEBUG("velmor::execution", fmt::format("serialize: gil={}ms dumps={}ms zerocopy={}ms ({}MB)", ms(gil_ns),
                                                  ms(dumps_ns), ms(zerocopy_ns), static_cast<double>(total) / 1e6));
  }
  return out;
}

}  // namespace

// Picks the route by the kind of value. Only a Python object goes through pickle under the
// interpreter lock taken in serialize_object, and only that route can fill `cause`.
velmor_worker::SerializeResult serialize_python_value_with_context(const velmor_core::TaskKey& key,
                                                                   const DataValue& value, std::string_view context,
                                                                   PyRef* cause) {
  if (auto* arr = std::get_if<DataValue::Array>(&value.v)) {
    auto s = arr->meta.to_serialized();
    if (!s.ok()) {
      // The exception is plain text here, since this route has not taken the interpreter lock that
      // pickling an exception would need.
      return Err(TaskFailure{bytes_of_text(s.error()),
                             fmt::format("failed to serialize {} {}: {}", context, key.view(), s.error())});
    }
    return std::move(s.value());
  }
  if (auto* raw = std::get_if<DataValue::Bytes>(&value.v)) {
    velmor_core::SerializedValue out;
    // The bytes go out unchanged as the header, with no buffers: the reverse of what
    // deserialize_python_value does with a header it cannot decode.
    out.header = raw->bytes;
    return out;
  }
  const auto& py = std::get<DataValue::Python>(value.v);
  return serialize_object(key, static_cast<PyObject*>(py.obj.get()), context, cause);
}

// An array is recognized from the serialized form and kept as a description, before the
// interpreter lock is taken; anything else is unpickled under it. A value that cannot be unpickled
// does not fail this hook: it is logged and returned as its raw header bytes, and resolve_futures
// then refuses it when a task needs it.
velmor_worker::DeserializeResult deserialize_python_value(const velmor_core::SerializedValue& value) {
  if (auto meta = ArrayMeta::from_serialized(value)) return DataValue{DataValue::Array{std::move(*meta)}};
  if (gil::interpreter_exiting()) return Err(std::string(kShuttingDown));
  GilAcquire lock;
  PyRef obj = serialization::loads_value(value);
  if (obj) return DataValue{DataValue::Python{PyObjectRef::adopt(obj.release())}};
  std::string err = take_error_display();
  size_t nbuf = value.zero_copy_buffers.empty() ? value.buffers.size() : value.zero_copy_buffers.size();
  std::string head = "[";
  // Shows at most the first 50 bytes, as decimal numbers, so that a large header does not fill the
  // log.
  for (size_t i = 0; i < std::min<size_t>(50, value.header.size()); ++i) {
    if (i) head += ", ";
    head += std::to_string(value.header[i]);
  }
  head += "]";
  VELMOR_ERROR("velmor::execution", fmt::format("deserialize failed (header={}B, buffers={}): {}. Header bytes: {}",
                                                value.header.size(), nbuf, err, head));
  return DataValue{DataValue::Bytes{value.header}};
}

bool in_task() { return t_in_task; }

namespace {

PyObject* in_task_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!parse_args("_in_task", args, kwargs, {}, {})) return nullptr;
  return PyBool_FromLong(t_in_task);
}

// Long enough for a worker thread that a loaded machine has not run for a while; reached only
// when releases were lost with a connection that has not ended yet.
constexpr auto kReleasesWaitCap = std::chrono::seconds(5);

PyObject* let_go_of_released_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!parse_args("_let_go_of_released", args, kwargs, {}, {})) return nullptr;
  {
    // The wait is made without the interpreter, because the worker threads it waits for may need
    // it to make progress.
    GilRelease unlocked;
    velmor_comm::await_in_process_releases(kReleasesWaitCap);
  }
  // Comes after the wait, with the interpreter held again, so that the values let go of meanwhile
  // are dropped in this thread before the call returns.
  gil::drain_deferred();
  Py_RETURN_NONE;
}

const FunctionDef kExecutionFunctions[] = {
    {"_in_task", &entry<&in_task_fn>,
     "_in_task()\n--\n\nWhether the calling thread is running a task of a worker of this process."},
    {"_let_go_of_released", &entry<&let_go_of_released_fn>,
     "_let_go_of_released()\n--\n\nWaits until the workers of this process have applied the releases the "
     "scheduler sent them so far, and drops the values they let go of in the calling thread."},
};

}  // namespace

// Follows the C API's convention for module set-up: 0 on success, -1 on failure.
int add_execution_functions(PyObject* module) { return add_functions(module, kExecutionFunctions) ? 0 : -1; }

// Gives an executor the calls to take and let go of the interpreter around a batch of tasks, so
// that execute_python_task finds it already held and does not count a wait of its own. With the
// switch at "0", `gate` is left at its default.
velmor_worker::InterpreterHold interpreter_hold() {
  velmor_worker::InterpreterHold h;
  h.attach = [] { gil::attach(); };
  h.detach = [] { gil::detach(); };
  // The executor threads of the process's workers go through one gate that admits as many at
  // once as the interpreter lock lets work: eight threads that all want the lock run slower
  // than one. "0" lets every thread run as a thread pool's does.
  if (velmor_base::settings::read_switch("VELMOR_EXECUTOR_GATE", velmor_base::settings::Switch::UnlessZero)) {
    h.gate = &velmor_worker::interpreter_gate();
  }
  return h;
}

// Ties the hooks to the functions above. The serializer hook passes "task result" as its context,
// so a value that cannot be pickled is reported as "failed to serialize task result", followed by
// the key and the reason.
velmor_worker::WorkerHooks python_worker_hooks() {
  return {velmor_worker::make_executor_hook(&execute_python_task),
          velmor_worker::make_serializer_hook([](const velmor_core::TaskKey& k, const DataValue& v) {
            return serialize_python_value_with_context(k, v, "task result");
          }),
          velmor_worker::make_deserializer_hook(&deserialize_python_value), interpreter_hold()};
}

}  // namespace velmor::execution
