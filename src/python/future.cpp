/*
 * Exposes a client-side task record to Python as an object that can be awaited, released,
 * displayed and tokenized. A wait runs in slices without the interpreter lock until the key has an
 * outcome, which is then looked up in the shared result table and turned into a Python value or a
 * raised exception. Stored bytes are either copied or lent: lending first removes the outcome from
 * that table, so a writable result is not seen by later readers. The Python object owns its
 * record, and borrowed record pointers are good only while that object lives.
 */
#include "python/future.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/metric_counters.hpp"
#include "python/execution.hpp"
#include "python/serialization.hpp"

namespace velmor {

using client::Clock;
using client::FutureRecord;
using client::WaitEnd;

namespace {

// `rec` is an owning raw pointer: new_future fills it from a unique_ptr and future_dealloc deletes
// it. Python code cannot create instances, because the type spec disallows instantiation, so the
// methods can rely on `rec` being set.
struct FutureObject {
  PyObject_HEAD
  FutureRecord* rec;
};

// Checks neither the type nor a null `rec`. It is meant for the type's own slots, where Python has
// already checked `self`; for an arbitrary object use future_record.
FutureRecord& rec_of(PyObject* self) { return *reinterpret_cast<FutureObject*>(self)->rec; }

void future_dealloc(PyObject* self) {
  GilEntry mark;
  auto* obj = reinterpret_cast<FutureObject*>(self);
  if (obj->rec != nullptr) {
    // A future may be freed while an exception is on its way up: keep it.
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    call_from_python(0, [&] {
      client::destroy_future(*obj->rec);
      return 0;
    });
    // A deallocator has no caller to report to, so an error from the teardown is dropped before
    // the saved one is put back.
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Restore(type, value, trace);
    // The record goes only after destroy_future, which works on it by reference.
    delete obj->rec;
    obj->rec = nullptr;
  }
  dealloc_heap_instance(self);
}

PyObject* future_key(PyObject* self, void*) {
  GilEntry mark;
  return to_py_str(rec_of(self).key.view()).release();
}

PyObject* future_done_get(PyObject* self, void*) {
  GilEntry mark;
  return PyBool_FromLong(client::future_done(rec_of(self)) ? 1 : 0);
}

PyObject* future_status_get(PyObject* self, void*) {
  GilEntry mark;
  return to_py_str(client::future_status(rec_of(self))).release();
}

// The token is the pair ("Future", key), so two futures of the same key tokenize alike, whatever
// their status.
PyObject* future_tokenize(PyObject* self, PyObject*) {
  GilEntry mark;
  PyRef tag = to_py_str("Future");
  PyRef key = to_py_str(rec_of(self).key.view());
  if (!tag || !key) return nullptr;
  return PyTuple_Pack(2, tag.get(), key.get());
}

// Sends the release but keeps the record, so key, status and repr still work on the object
// afterwards. The record itself is freed by future_dealloc.
PyObject* future_release(PyObject* self, PyObject*) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] {
    client::send_release(rec_of(self));
    Py_RETURN_NONE;
  });
}

PyObject* future_repr_html(PyObject* self, PyObject*) {
  GilEntry mark;
  FutureRecord& f = rec_of(self);
  return to_py_str(client::future_card_html(client::future_status(f), f.key.view())).release();
}

PyObject* future_repr(PyObject* self) {
  GilEntry mark;
  FutureRecord& f = rec_of(self);
  return to_py_str(
             fmt::format("<velmor.Future: status={}, key={}>", client::future_status(f), client::quoted_key(f.key.view())))
      .release();
}

// Shared body of `result` and `wait_for_result`. `send_desire` picks the method name used for
// argument errors and whether the key is requested here or was already requested by the caller.
PyObject* result_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool send_desire) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Param params[] = {{"timeout", false}};
    PyObject* parsed[1] = {nullptr};
    if (!parse_args(send_desire ? "result" : "wait_for_result", args, kwargs, params, parsed)) return nullptr;
    // The timeout is converted before anything is sent, so a bad argument raises without a request
    // going out. An omitted timeout leaves `parsed[0]` null, which means waiting without limit.
    double seconds = 0;
    auto timeout = convert_timeout(parsed[0], "timeout", &seconds);
    if (!timeout) return nullptr;
    FutureRecord& f = rec_of(self);
    if (send_desire) {
      client::ensure_notify_registered(f);
      client::desire(f);
    }
    return wait_for_result(f, *timeout, seconds);
  });
}

PyObject* future_result(PyObject* self, PyObject* args, PyObject* kwargs) { return result_impl(self, args, kwargs, true); }
PyObject* future_wait_for(PyObject* self, PyObject* args, PyObject* kwargs) {
  return result_impl(self, args, kwargs, false);
}

PyMethodDef future_methods[] = {
    {"__dask_tokenize__", reinterpret_cast<PyCFunction>(&future_tokenize), METH_NOARGS,
     "__dask_tokenize__($self)\n--\n\nEnable deterministic tokenization for dask graph operations.\n"
     "Returns a tuple that uniquely identifies this future."},
    {"release", reinterpret_cast<PyCFunction>(&future_release), METH_NOARGS,
     "release($self)\n--\n\nExplicitly release this future, telling the scheduler its result is no longer "
     "needed.\nDestroying the future does the same."},
    {"_repr_html_", reinterpret_cast<PyCFunction>(&future_repr_html), METH_NOARGS,
     "_repr_html_($self)\n--\n\nA small pill-styled card showing key and status, coloured so finished and "
     "pending futures are told apart at a glance."},
    {"result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&future_result)),
     METH_VARARGS | METH_KEYWORDS, "result($self, timeout=None)\n--\n\n"},
    {"wait_for_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&future_wait_for)),
     METH_VARARGS | METH_KEYWORDS,
     "wait_for_result($self, timeout=None)\n--\n\nWait for result without sending ClientDesires (used by gather "
     "which sends them in bulk)"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python.
PyGetSetDef future_getset[] = {
    {"key", &future_key, nullptr, "The task key this future stands for.", nullptr},
    {"done", &future_done_get, nullptr, "Whether the client has heard of the key's outcome.", nullptr},
    {"status", &future_status_get, nullptr, "\"pending\", \"finished\", \"error\" or \"cancelled\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&future_dealloc)},
    {Py_tp_methods, future_methods},
    {Py_tp_getset, future_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&future_repr)},
    {Py_tp_doc, const_cast<char*>("A Future representing a pending task result.")},
    {0, nullptr},
};

PyType_Spec future_spec = {
    "Future",
    sizeof(FutureObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    future_slots,
};

HeapTypeCell g_future(&future_spec);

// Returns the type, or null with the error set, after marking it once with `__dask_future__`. The
// flag is stored only after the attribute was set, so a failed attempt is repeated on the next
// call. Two threads that both see it unset merely write the same True twice.
PyObject* future_type_ready() {
  static std::atomic<bool> decorated{false};
  PyObject* t = g_future.get();
  if (t != nullptr && !decorated.load(std::memory_order_acquire)) {
    if (PyObject_SetAttrString(t, "__dask_future__", Py_True) < 0) return nullptr;
    decorated.store(true, std::memory_order_release);
  }
  return t;
}

}  // namespace

PyObject* future_class() { return future_type_ready(); }

// Takes over the record and returns the new object, or an empty reference on failure. Until the
// allocation has succeeded the unique_ptr still owns the record, so both early returns free it.
PyRef new_future(std::unique_ptr<FutureRecord> record) {
  PyObject* type = future_class();
  if (type == nullptr) return {};
  // Allocates through the type's own slot, since calling the type is refused by its
  // disallow-instantiation flag.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return {};
  reinterpret_cast<FutureObject*>(self)->rec = record.release();
  return PyRef::steal(self);
}

// Returns a borrowed record, valid while `obj` lives. Null comes back without a Python error set,
// both for a foreign object and when the type is unavailable, so a caller that wants an exception
// must raise it.
FutureRecord* future_record(PyObject* obj) {
  PyObject* type = future_class();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  return reinterpret_cast<FutureObject*>(obj)->rec;
}

// The outer optional is empty when a Python error is set; the inner one is empty when there is no
// limit. So None gives a filled outer with an empty inner, 1.5 gives 1.5 seconds as nanoseconds,
// and a rejected number gives an empty outer.
std::optional<std::optional<std::chrono::nanoseconds>> convert_timeout(PyObject* obj, const char* name,
                                                                      double* seconds_out) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::chrono::nanoseconds>();
  auto seconds = arg_f64(obj, name);
  if (!seconds) return std::nullopt;
  auto d = client::timeout_duration(*seconds);
  if (!d) {
    raise(PyErrorKind::Value, client::kTimeoutInvalid);
    return std::nullopt;
  }
  // Negative zero compares equal to 0 and is stored as plain 0.0, which keeps its sign out of the
  // timeout message.
  if (seconds_out != nullptr) *seconds_out = *seconds == 0 ? 0.0 : *seconds;
  return std::optional<std::chrono::nanoseconds>(*d);
}

// Always returns null with an error set: the task's own exception, the error from unpickling it,
// or a TypeError when the bytes hold some other object.
PyObject* raise_task_error(std::span<const uint8_t> bytes) {
  PyRef exc = serialization::loads_exception(bytes);
  if (!exc) return nullptr;
  if (PyExceptionInstance_Check(exc.get())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  } else {
    PyErr_SetString(PyExc_TypeError, "task error is not an exception");
  }
  return nullptr;
}

namespace {

// What the caller is handed is writable, as Dask's schedulers give. Bytes that arrived over a
// connection into blocks of this process, held by nothing but the stored outcome, are lent
// to the caller where they lie (see claim_outcome); bytes still in a Python object's memory (a
// worker of this process holds the value) or under an object handed out before are shared:
// the caller gets a copy.
execution::CallerCopy caller_copy(const velmor_core::SerializedValue& v) {
  if (!v.zero_copy_buffers.empty()) return execution::CallerCopy::Copy;
  // Buffers of one value may be parts of one received block: held by those parts alone, the
  // block is still the caller's.
  for (const auto& b : v.buffers) {
    // Counts how many buffers of this value sit in the same block, the buffer itself included.
    // With three parts of one block, a use count of 3 means nobody else holds it; a count of 4
    // means an outside holder, so the caller gets a copy.
    long parts = 0;
    for (const auto& o : v.buffers) parts += b.same_block(o) ? 1 : 0;
    if (b.use_count() != parts) return execution::CallerCopy::Copy;
  }
  return execution::CallerCopy::Lend;
}

// Takes `outcome` out of the result table when it is still the key's stored one: the caller
// lent its bytes may write into them, so no later reader may see them. A later `result` or
// `gather` waits for the value its own request fetches again, as Dask's client does. False
// when another reader took it first (or it was replaced or removed), or while gathers other than
// the caller's own `own_gathers` count on the key (they may have found it stored and asked for
// nothing): that caller copies.
bool claim_outcome(const client::SharedOutcome& outcome, const client::FutureRecord& f, uint64_t own_gathers) {
  // Declared before the locks so that it is destroyed after them: the reference taken out of the
  // table is dropped with both mutexes released.
  client::SharedOutcome taken;
  // Both locks are held together, gathers first and results second. Code that needs both must take
  // them in this order, or two threads can deadlock.
  std::lock_guard<std::mutex> glock(f.table.gathers->m);
  // With `own_gathers` at 1, a count of 1 is the caller alone and the claim goes on; a count of 2
  // means another gather relies on the key, and it is refused.
  if (auto it = f.table.gathers->value.find(f.key); it != f.table.gathers->value.end() && it->second > own_gathers)
    return false;
  std::lock_guard<std::mutex> lock(f.table.results->m);
  auto it = f.table.results->value.find(f.key);
  if (it == f.table.results->value.end() || it->second != outcome) return false;
  taken = std::move(it->second);
  f.table.results->value.erase(it);
  return true;
}

// A worker of this process holds the array the task returned, writable and whole: the
// caller gets that object, as Dask's threaded scheduler hands over a task's own result.
PyRef writable_owner(const velmor_core::SerializedValue& v, const velmor_core::ArrayMeta& meta) {
  if (v.zero_copy_buffers.size() != 1) return {};
  const auto& z = v.zero_copy_buffers.front();
  PyObject* owner = static_cast<PyObject*>(z.owner.get());
  if (owner == nullptr) return {};
  Py_buffer view;
  // A read-only owner refuses this request. The error is cleared because an empty result here only
  // tells outcome_value to build the array another way.
  if (PyObject_GetBuffer(owner, &view, PyBUF_WRITABLE | PyBUF_STRIDES) < 0) {
    PyErr_Clear();
    return {};
  }
  // The owner must match the stored value in address, byte length, C order and shape. A 2x3 owner
  // for a value of shape (3, 2) has equal length but is turned down by the shape loop, which runs
  // only once the dimension counts agree.
  bool whole = view.buf == z.data && static_cast<uint64_t>(view.len) == z.len &&
               PyBuffer_IsContiguous(&view, 'C') && static_cast<size_t>(view.ndim) == meta.shape.size();
  for (int d = 0; whole && d < view.ndim; ++d) whole = static_cast<uint64_t>(view.shape[d]) == meta.shape[d];
  PyBuffer_Release(&view);
  return whole ? PyRef::borrow(owner) : PyRef();
}

// A value a worker of this process handed over as it holds it: the task's own object, as
// Dask's threaded scheduler gives it; an array whose bytes the worker received read-only
// comes as a writable copy.
PyRef in_process_value(const velmor_core::DataValue& dv) {
  if (const auto* py = std::get_if<velmor_core::DataValue::Python>(&dv.v))
    return PyRef::borrow(static_cast<PyObject*>(py->obj.get()));
  if (const auto* arr = std::get_if<velmor_core::DataValue::Array>(&dv.v)) {
    if (std::holds_alternative<velmor_core::ArrayBufferPython>(arr->meta.buffer.v))
      return execution::array_to_pyobject(arr->meta);
    return execution::array_to_pyobject(arr->meta, execution::CallerCopy::Copy);
  }
  const auto& raw = std::get<velmor_core::DataValue::Bytes>(dv.v).bytes;
  return PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw.data()), static_cast<Py_ssize_t>(raw.size())));
}

}  // namespace

// Returns a new reference, or null with the error set; a stored task error is raised. The
// interpreter lock must be held.
PyObject* outcome_value(const client::SharedOutcome& outcome, const client::FutureRecord& f, uint64_t own_gathers) {
  if (const auto* err = std::get_if<client::TaskError>(&*outcome)) return raise_task_error(err->exception);
  const auto& value = std::get<velmor_core::SerializedValue>(*outcome);
  const auto t0 = Clock::now();
  PyRef obj;
  execution::CallerCopy caller = value.in_process ? execution::CallerCopy::Copy : caller_copy(value);
  // Lending depends on the claim: if the outcome cannot be taken out of the table, other readers
  // may still reach the same bytes, so the caller falls back to a copy.
  if (caller == execution::CallerCopy::Lend && !claim_outcome(outcome, f, own_gathers))
    caller = execution::CallerCopy::Copy;
  if (value.in_process) {
    obj = in_process_value(*value.in_process);
  } else if (auto meta = velmor_core::ArrayMeta::from_serialized(value)) {
    // This can succeed only for a value with a zero-copy buffer, which caller_copy has already
    // marked as Copy, so the outcome stays in the table and a later call can return the same
    // object.
    obj = writable_owner(value, *meta);
    if (!obj) obj = execution::array_to_pyobject(*meta, caller);
  } else {
    obj = serialization::loads_value(value, caller);
  }
  if (!obj) return nullptr;
  // Counts the time of every successful conversion, arrays and in-process values included, not
  // just unpickling.
  velmor_core::metric_counters::python.cloudpickle_loads.add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
  return obj.release();
}

Clock::time_point waiting_slice_end(velmor_worker::LentThread& lent) {
  if (!lent.lending()) return Clock::now() + client::kWaitSlice;
  // Tasks this one waits for may be queued for this very thread.
  lent.help_with_queued_task();
  // The clock is read after the helping, so the slice has its full length however long the queued
  // task ran.
  return Clock::now() + kHelpingSlice;
}

PyObject* wait_for_result(FutureRecord& f, std::optional<std::chrono::nanoseconds> timeout, double timeout_seconds) {
  // Taken once, outside the loop, so the timeout covers the whole wait and does not restart with
  // each slice.
  const auto start = Clock::now();
  velmor_worker::LentThread lent;
  for (;;) {
    // Runs between slices with the interpreter lock held, so Ctrl-C ends even an unlimited wait.
    // The slice length therefore bounds how long an interrupt waits, apart from time spent on a
    // queued task.
    if (PyErr_CheckSignals() < 0) return nullptr;
    client::WaitOutcome o;
    {
      // Other Python threads can run during the slice. The lock is also off while
      // waiting_slice_end is evaluated, and hence while it helps with a queued task.
      GilRelease off;
      o = client::future_wait_slice(f, start, timeout, waiting_slice_end(lent));
    }
    switch (o.end) {
      case WaitEnd::SliceOver: continue;
      case WaitEnd::TimedOut: {
        std::string hint;
        {
          GilRelease off;
          hint = client::stall_hint(f.sender, f.queries, {f.key});
        }
        return raise(PyErrorKind::Timeout,
                     fmt::format("Future result not ready after {}s (task: {})\nUse client.dump_state() to inspect "
                                 "scheduler state{}",
                                 velmor_base::f64_plain(timeout_seconds), f.key.view(), hint));
      }
      case WaitEnd::Cancelled:
        return raise(PyErrorKind::Cancelled, fmt::format("Future {} was cancelled by client.restart()", f.key.view()));
      case WaitEnd::Disconnected:
        return raise(PyErrorKind::Connection, fmt::format("Connection to scheduler closed before {} was delivered{}.",
                                                          f.key.view(), client::reason_suffix(o.reason)));
      // A failed task takes the same path as a finished one: its stored outcome holds the error,
      // and outcome_value raises it.
      case WaitEnd::Failed:
      case WaitEnd::Ready: break;
    }
    velmor_core::metric_counters::python.future_result_wait.add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
    client::SharedOutcome outcome;
    {
      // Only the shared handle is copied under the lock. The block must end before outcome_value
      // runs, because claim_outcome locks this same mutex, which is not recursive.
      std::lock_guard<std::mutex> lock(f.table.results->m);
      auto it = f.table.results->value.find(f.key);
      if (it != f.table.results->value.end()) outcome = it->second;
    }
    if (!outcome) return raise(PyErrorKind::Runtime, "No result found");
    return outcome_value(outcome, f);
  }
}

// The returned pointers are borrowed from the futures in `holder`, so the caller must keep
// `holder` for as long as it uses them. Order and duplicates are kept, and an empty sequence gives
// an empty vector.
std::optional<std::vector<const FutureRecord*>> convert_futures(PyObject* obj, PyRef& holder) {
  auto fail = [&]() -> std::optional<std::vector<const FutureRecord*>> {
    // Keeps an error that is already pending, such as one raised while iterating, and sets the
    // generic TypeError only when there is none. Either way the note names the argument.
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(obj).c_str());
    add_note_to_current("while processing 'futures'");
    return std::nullopt;
  };
  // A string is a sequence too, so it is refused by name here; otherwise the message would
  // complain about its first character.
  if (obj == nullptr || PyUnicode_Check(obj) || !PySequence_Check(obj)) return fail();
  // The list is a private snapshot with its own references: changing the caller's sequence later
  // cannot free a record in use.
  holder = PyRef::steal(PySequence_List(obj));
  if (!holder) return fail();
  const Py_ssize_t n = PyList_Size(holder.get());
  std::vector<const FutureRecord*> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(holder.get(), i);
    FutureRecord* rec = future_record(item);
    if (rec == nullptr) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Future'", type_name(item).c_str());
      return fail();
    }
    out.push_back(rec);
  }
  return out;
}

// The module gets its own reference to the type. Returns -1 with the error set on failure, as
// module setup functions do.
int velmor_add_future_class(PyObject* module) {
  PyObject* type = future_class();
  if (type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "Future", type);
}

}  // namespace velmor
