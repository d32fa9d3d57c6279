// Module functions over many futures (wait, the steps of the Python as_completed iterator and
// their counters) and the client telemetry entry point.
#include <fmt/format.h>

#include "base/text.hpp"
#include "core/messages.hpp"
#include "python/client.hpp"
#include "python/future.hpp"
#include "python/telemetry.hpp"

namespace velmor {

using client::Clock;
using client::FutureRecord;
using client::TaskKey;
using client::WaitEnd;
using velmor_core::Message;
using velmor_core::SchedulerMessage;

namespace {

// Shared body of the three counter functions below. The relaxed load gives one whole value but
// orders nothing else in memory, so a figure read while another thread is scanning may already be
// out of date.
PyObject* counter_value(std::atomic<uint64_t>& c, const char* name, PyObject* args, PyObject* kwargs) {
  if (!parse_args(name, args, kwargs, {}, {})) return nullptr;
  return PyLong_FromUnsignedLongLong(c.load(std::memory_order_relaxed));
}

PyObject* gather_scanned(PyObject*, PyObject* args, PyObject* kwargs) {
  return counter_value(client::g_gather_scanned, "_gather_futures_scanned", args, kwargs);
}
PyObject* wait_scanned(PyObject*, PyObject* args, PyObject* kwargs) {
  return counter_value(client::g_wait_scanned, "_wait_futures_scanned", args, kwargs);
}
PyObject* as_completed_scanned(PyObject*, PyObject* args, PyObject* kwargs) {
  return counter_value(client::g_as_completed_scanned, "_as_completed_futures_scanned", args, kwargs);
}

// Argument reading for the functions that take only `futures`. nullopt means the Python error is
// set and the caller returns nullptr. The caller owns `holder`, declared before the result, so it
// outlives the raw record pointers handed back.
std::optional<std::vector<const FutureRecord*>> futures_arg(const char* name, PyObject* args, PyObject* kwargs,
                                                            PyRef& holder) {
  static const Param params[] = {{"futures", true}};
  PyObject* p[1] = {};
  if (!parse_args(name, args, kwargs, params, p)) return std::nullopt;
  return convert_futures(p[0], holder);
}

// Sends one ClientDesires per client instead of one per future, and returns without waiting for an
// answer. For futures a and b of client X and c of client Y, X's message carries [a, b] and Y's
// carries [c]. Keys keep their argument order, repeats included; an empty list sends nothing.
PyObject* request_results(PyObject*, PyObject* args, PyObject* kwargs) {
  PyRef holder;
  auto futures = futures_arg("_request_results", args, kwargs, holder);
  if (!futures) return nullptr;
  // The futures of one client. `first` stands for them all: its client_id identifies the group and
  // its sender carries the message.
  struct Group {
    FutureRecord* first;
    std::vector<TaskKey> keys;
  };
  std::vector<Group> groups;
  for (const FutureRecord* cf : *futures) {
    auto* f = const_cast<FutureRecord*>(cf);
    // This runs for every future before the second loop pushes the first request; keep the two
    // loops apart to preserve that order.
    client::ensure_notify_registered(*f);
    Group* g = nullptr;
    // At most one group can match, since a group is added only when none did. `g` points into the
    // vector and is used only until the next emplace_back, which may move the elements.
    for (auto& existing : groups) {
      if (existing.first->client_id.view() == f->client_id.view()) g = &existing;
    }
    if (g == nullptr) g = &groups.emplace_back(Group{f, {}});
    g->keys.push_back(f->key);
  }
  for (auto& g : groups) {
    // The keys are moved out, so a group is spent once its message has been pushed.
    g.first->sender.push(Message::to_scheduler(
        SchedulerMessage(SchedulerMessage::ClientDesires{std::move(g.keys), g.first->client_id})));
  }
  Py_RETURN_NONE;
}

PyObject* enable_completion_log(PyObject*, PyObject* args, PyObject* kwargs) {
  PyRef holder;
  auto futures = futures_arg("_enable_completion_log", args, kwargs, holder);
  if (!futures) return nullptr;
  for (const FutureRecord* f : *futures) {
    // The check and the emplace share one lock, so a log that is already on keeps its entries:
    // when futures share a table, or on a second call, a plain emplace would replace it with an
    // empty one.
    std::lock_guard<std::mutex> lock(f->table.completion_log->m);
    if (!f->table.completion_log->value) f->table.completion_log->value.emplace();
  }
  Py_RETURN_NONE;
}

// Waits in short slices and turns the outcome that ends the loop into None or a Python exception.
PyObject* wait_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"futures", true}, {"timeout", false}};
  PyObject* p[2] = {};
  if (!parse_args("wait", args, kwargs, params, p)) return nullptr;
  PyRef holder;
  auto futures = convert_futures(p[0], holder);
  if (!futures) return nullptr;
  double seconds = 0;
  // Two layers of optional: an empty outer one means the conversion failed with the error set,
  // while the inner one may be empty in a valid call. `seconds` is kept only for the timeout
  // message.
  auto timeout = convert_timeout(p[1], "timeout", &seconds);
  if (!timeout) return nullptr;
  // Checked after the timeout is converted, so a bad timeout still raises when there are no
  // futures.
  if (futures->empty()) Py_RETURN_NONE;
  // Taken once, outside the loop, so the timeout covers the whole call and does not begin again
  // with each slice.
  const auto start = Clock::now();
  client::WaitAll w;
  w.futures = std::move(*futures);
  // Built from w.futures because the line above has emptied the local vector; later uses must go
  // through `w` too.
  w.watches = client::lifecycle_watches(w.futures);
  for (;;) {
    // Needs the interpreter lock, so it runs between slices. Ctrl-C is therefore noticed after
    // about one kWaitSlice at the latest, and the handler's exception is the one that propagates.
    if (PyErr_CheckSignals() < 0) return nullptr;
    client::WaitOutcome o;
    {
      // The inner block ends before the switch so that the lock is held again when the cases
      // create Python objects. Other Python threads run during the slice.
      GilRelease off;
      o = client::wait_all_slice(w, start, *timeout, Clock::now() + client::kWaitSlice);
    }
    switch (o.end) {
      case WaitEnd::SliceOver: continue;
      case WaitEnd::Ready: Py_RETURN_NONE;
      case WaitEnd::TimedOut: {
        std::string hint;
        {
          GilRelease off;
          hint = client::stall_hint(w.futures);
        }
        return raise(PyErrorKind::Timeout,
                     fmt::format("wait() timed out after {}s{}", velmor_base::f64_plain(seconds), hint));
      }
      case WaitEnd::Cancelled:
        return raise(PyErrorKind::Cancelled, fmt::format("Future {} was cancelled by client.restart()", o.key.view()));
      case WaitEnd::Disconnected:
        return raise(PyErrorKind::Connection, fmt::format("Connection to scheduler closed before wait completed{}.",
                                                          client::reason_suffix(o.reason)));
      // A failed future ends the wait just as a finished one does; its error is not raised here.
      case WaitEnd::Failed: Py_RETURN_NONE;
    }
  }
}

// Builds the (indices, cursor) pair that as_completed_ready returns.
PyObject* ready_tuple(const std::vector<size_t>& ready, uint64_t cursor) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ready.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ready.size(); ++i) {
    PyObject* v = PyLong_FromSize_t(ready[i]);
    if (v == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to `v`, so it must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  // "N" hands the list's reference to the tuple without adding one, hence release(); "O" would
  // leak the list.
  return Py_BuildValue("(NK)", list.release(), static_cast<unsigned long long>(cursor));
}

// One step of the iterator: waits until something is ready and returns it with a cursor, which the
// caller can pass back as `completion_cursor`.
PyObject* as_completed_ready(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"futures", true}, {"completion_cursor", false}, {"timeout", false}, {"with_results", false}};
  PyObject* p[4] = {};
  if (!parse_args("_as_completed_ready", args, kwargs, params, p)) return nullptr;
  PyRef holder;
  auto futures = convert_futures(p[0], holder);
  if (!futures) return nullptr;
  // "Not given" stays distinct from 0 up to start_as_completed; only the return for an empty list
  // treats them alike.
  std::optional<uint64_t> cursor;
  if (p[1] != nullptr && p[1] != Py_None) {
    if (!PyLong_Check(p[1])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_name(p[1]).c_str());
      add_note_to_current("while processing 'completion_cursor'");
      return nullptr;
    }
    cursor = arg_u64(p[1], "completion_cursor");
    if (!cursor) return nullptr;
  }
  double seconds = 0;
  auto timeout = convert_timeout(p[2], "timeout", &seconds);
  if (!timeout) return nullptr;
  bool with_results = false;
  if (p[3] != nullptr) {
    // Strict, unlike the other optional arguments: 1 and even None are refused. Only the two bool
    // singletons get past this, so comparing with Py_True is enough.
    if (!PyBool_Check(p[3])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", type_name(p[3]).c_str());
      add_note_to_current("while processing 'with_results'");
      return nullptr;
    }
    with_results = p[3] == Py_True;
  }
  // Nothing to wait for, so the cursor comes back unchanged: 7 gives ([], 7), and none gives ([],
  // 0).
  if (futures->empty()) return ready_tuple({}, cursor.value_or(0));
  const auto start = Clock::now();
  // Lives outside the loop, so each slice carries on from the state the last one left, including
  // `ready` and `cursor`.
  client::AsCompleted a = client::start_as_completed(std::move(*futures), cursor, with_results);
  for (;;) {
    if (PyErr_CheckSignals() < 0) return nullptr;
    client::WaitOutcome o;
    {
      GilRelease off;
      o = client::as_completed_slice(a, start, *timeout, Clock::now() + client::kWaitSlice);
    }
    switch (o.end) {
      case WaitEnd::SliceOver: continue;
      case WaitEnd::Ready: return ready_tuple(a.ready, a.cursor);
      case WaitEnd::TimedOut:
        // A timeout of 0 is a poll.
        if (*timeout && (*timeout)->count() == 0) return ready_tuple({}, a.cursor);
        {
          std::string hint;
          {
            GilRelease off;
            hint = client::stall_hint(a.futures);
          }
          return raise(PyErrorKind::Timeout,
                       fmt::format("as_completed() timed out after {}s{}", velmor_base::f64_plain(seconds), hint));
        }
      case WaitEnd::Cancelled:
        return raise(PyErrorKind::Cancelled, fmt::format("Future {} was cancelled by client.restart()", o.key.view()));
      case WaitEnd::Disconnected:
        return raise(PyErrorKind::Connection,
                     fmt::format("Connection to scheduler closed before as_completed yielded{}.",
                                 client::reason_suffix(o.reason)));
      // Unlike in wait, this outcome does not end the call; the next slice runs on the same state.
      case WaitEnd::Failed: continue;
    }
  }
}

// Reads and checks every argument before the single push at the end, so a bad one raises and
// records nothing.
PyObject* record_event(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"kind", true}, {"key", false}, {"metadata", false}};
  PyObject* p[3] = {};
  if (!parse_args("record_event", args, kwargs, params, p)) return nullptr;
  auto kind = arg_str(p[0], "kind");
  if (!kind) return nullptr;
  std::optional<TaskKey> key;
  if (p[1] != nullptr && p[1] != Py_None) {
    auto k = arg_str(p[1], "key");
    if (!k) return nullptr;
    key.emplace(*k);
  }
  std::vector<velmor_core::TextPair> metadata;
  if (p[2] != nullptr && p[2] != Py_None) {
    PyObject* m = p[2];
    // Adds a note to the exception already set, so it must be called after the error is raised.
    auto fail = [] {
      add_note_to_current("while processing 'metadata'");
      return nullptr;
    };
    // A str is itself a sequence and would pass the next check; an empty one would even be
    // accepted as no metadata.
    if (PyUnicode_Check(m)) {
      PyErr_SetString(PyExc_TypeError, "a text cannot be taken as a sequence");
      return fail();
    }
    if (!PySequence_Check(m)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(m).c_str());
      return fail();
    }
    // Works on a list copy, so changes to the caller's sequence cannot shift the indexes. `items`
    // also keeps alive the borrowed references that PyList_GetItem returns.
    PyRef items = PyRef::steal(PySequence_List(m));
    if (!items) return fail();
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      PyObject* item = PyList_GetItem(items.get(), i);
      // Each pair must be a real tuple: ("a", "b") passes, the list ["a", "b"] does not. Pairs
      // keep their order and repeated names are kept.
      if (!PyTuple_Check(item)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", type_name(item).c_str());
        return fail();
      }
      if (PyTuple_Size(item) != 2) {
        PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_Size(item));
        return fail();
      }
      auto a = from_py_str(PyTuple_GetItem(item, 0));
      if (!a) return fail();
      auto b = from_py_str(PyTuple_GetItem(item, 1));
      if (!b) return fail();
      metadata.emplace_back(std::move(*a), std::move(*b));
    }
  }
  telemetry::push_event(std::move(*kind), std::move(key), std::move(metadata));
  Py_RETURN_NONE;
}

// The text before the "--" line is what Python shows as the signature, so it must be kept in step
// with the function's Param table by hand.
const FunctionDef kRecordEvent[] = {
    {"record_event", &entry<&record_event>,
     "record_event(kind, key=None, metadata=None)\n--\n\nPython entry point: record a client event into the global "
     "queue."},
};

const FunctionDef kWaitFunctions[] = {
    {"_gather_futures_scanned", &entry<&gather_scanned>,
     "_gather_futures_scanned()\n--\n\nTotal number of futures inspected by the wait loop of gather since process "
     "start.\nMonotonic and never reset; exposed so the cost of a wide gather can be observed from Python."},
    {"_wait_futures_scanned", &entry<&wait_scanned>, "_wait_futures_scanned()\n--\n\n"},
    {"_as_completed_futures_scanned", &entry<&as_completed_scanned>, "_as_completed_futures_scanned()\n--\n\n"},
    {"_request_results", &entry<&request_results>, "_request_results(futures)\n--\n\n"},
    {"_enable_completion_log", &entry<&enable_completion_log>, "_enable_completion_log(futures)\n--\n\n"},
    {"wait", &entry<&wait_fn>,
     "wait(futures, timeout=None)\n--\n\nWait for futures to complete without fetching results.\nUnlike gather, it "
     "does not send ClientDesires; it only waits for KeyInMemory notifications."},
    {"_as_completed_ready", &entry<&as_completed_ready>,
     "_as_completed_ready(futures, completion_cursor=None, timeout=None, with_results=False)\n--\n\nReturn indices "
     "for futures that have completed, waiting until at least one\nis ready or the timeout expires. Used by the "
     "Python as_completed iterator."},
};

}  // namespace

// Turns the bool into the C API's convention of 0 for success and -1 for failure.
int velmor_add_record_event_function(PyObject* module) { return add_functions(module, kRecordEvent) ? 0 : -1; }
int velmor_add_wait_functions(PyObject* module) { return add_functions(module, kWaitFunctions) ? 0 : -1; }

}  // namespace velmor
