/*
 * Turns a pickled expression into the scheduler's expansion output: task specs, groups, block
 * coordinates and output keys. expand_expression drives the phases in a fixed order: unpickle,
 * build the graph, make Pending tasks, finalise them, then check that dependencies and outputs are
 * covered. The graph arrives as a binary blob, decoded without the interpreter lock, or as Python
 * records that are lowered and pickled under it, and both end in one Pending vector. Phases take
 * the lock themselves, while the helpers working on Python objects expect it held. A failing phase
 * hands back an exception object, which the expander made at the end turns into text and a
 * recoverable flag.
 */
#include "python/records_proto_expand.hpp"

#include <climits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/seeded_hash.hpp"
#include "core/spans.hpp"
#include "python/future.hpp"
#include "python/serialization.hpp"

namespace velmor::records_proto {

using velmor_base::Err;
using velmor_core::SharedString;
namespace spans = velmor_core::spans;

namespace {

// types.SimpleNamespace, kept per thread for its life (never released: a thread may end
// without the interpreter lock).
thread_local PyObject* t_simple_namespace = nullptr;

// The result is lent: the thread's slot keeps the reference, so callers must not release it. A
// failed import or lookup leaves the slot null with the exception pending, and the next call tries
// again.
PyObject* simple_namespace() {
  if (t_simple_namespace == nullptr) {
    PyRef types = PyRef::steal(PyImport_ImportModule("types"));
    if (!types) return nullptr;
    t_simple_namespace = PyObject_GetAttrString(types.get(), "SimpleNamespace");
  }
  return t_simple_namespace;
}

// Any sequence but a text, as its items; null with TypeError otherwise.
std::optional<std::vector<PyRef>> read_sequence(PyObject* obj) {
  // A str also passes PySequence_Check. Without the first test a lone key "abc" given as a
  // dependency list would be read as the three keys "a", "b" and "c".
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", type_name(obj).c_str());
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return std::nullopt;
  std::vector<PyRef> out;
  out.reserve(static_cast<size_t>(n));
  // Going through the sequence protocol accepts lists, tuples and user-defined sequences alike. An
  // item that can't be fetched ends the read with its exception pending.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return std::nullopt;
    out.push_back(std::move(item));
  }
  return out;
}

// Converts the items one by one and gives up at the first that is no text, so a caller gets the
// full list or nothing.
std::optional<std::vector<std::string>> read_texts(PyObject* obj) {
  auto items = read_sequence(obj);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (auto& i : *items) {
    auto s = from_py_str(i.get());
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}


// None or a text.
bool read_optional_text(PyObject* obj, std::optional<std::string>& out) {
  // None counts as success and leaves `out` as it was, so callers pass an empty optional.
  if (obj == Py_None) return true;
  auto s = from_py_str(obj);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// The type is tested before the size because PyTuple_Size on another type raises an internal-call
// error, which would hide the TypeError meant here.
bool check_tuple_len(PyObject* t, Py_ssize_t want) {
  if (!PyTuple_Check(t)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", type_name(t).c_str());
    return false;
  }
  Py_ssize_t n = PyTuple_Size(t);
  if (n != want) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", want, n);
    return false;
  }
  return true;
}

// The pending exception with its traceback attached.
PyRef fetch_exception() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  // A caller may report failure with nothing pending. An exception is made up then, so that the
  // code below has something to normalise.
  if (t == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "expansion failed without an exception");
    PyErr_Fetch(&t, &v, &tb);
  }
  // PyErr_Fetch may yield a class with a bare value or none at all. Normalising makes `v` an
  // instance, which the traceback call here and the instance test in expansion_error need.
  PyErr_NormalizeException(&t, &v, &tb);
  if (v != nullptr && tb != nullptr) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return PyRef::steal(v);
}

// The exception is built but not raised, so nothing becomes pending and it has no traceback. If
// building it fails, the null result makes phase_failed take the pending exception in its place.
PyRef make_exception(PyObject* type, std::string_view text) {
  PyRef msg = to_py_str_lossy(text);
  return PyRef::steal(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr));
}

void report(const velmor_scheduler::PhaseReporter& progress, std::string_view stage,
            const velmor_scheduler::PhaseAttributes& attrs = {}) {
  // Both the holder and the callable inside it may be empty. Either way the phase goes unreported.
  if (progress && *progress) (*progress)(stage, attrs);
}

std::optional<spans::SpanGuard> start_span(std::string_view name) { return spans::span(name); }

}  // namespace

// Marks an object with the same attribute that lower_inner puts on the placeholders it makes for
// references.
bool set_future_key(PyObject* obj, std::string_view key) {
  PyRef text = to_py_str(key);
  return text && PyObject_SetAttrString(obj, "__velmor_future_key__", text.get()) == 0;
}

namespace {

// Values of these exact types are never references, so they skip the class tests.
bool plain_leaf(PyObject* obj) {
  // Types are compared exactly, so an instance of a str or int subclass still goes through the
  // reference class tests.
  PyTypeObject* t = Py_TYPE(obj);
  return t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBytes_Type ||
         t == &PyBool_Type || obj == Py_None;
}

// Lowers one value recursively and returns a reference the caller owns, or null with an exception
// pending. Getting the same object back means that nothing inside it changed, and the enclosing
// container relies on that identity to decide whether it must be rebuilt.
PyRef lower_inner(PyObject* obj, PyObject* future_cls, PyObject* task_ref_cls) {
  if (plain_leaf(obj)) return PyRef::borrow(obj);
  PyTypeObject* t = Py_TYPE(obj);
  // An exact list, tuple or dict is no instance of either reference class.
  const bool container = t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type;
  for (PyObject* cls : {future_cls, task_ref_cls}) {
    if (container) break;
    int is = PyObject_IsInstance(obj, cls);
    if (is < 0) return {};
    if (is == 0) continue;
    // The key is taken as its str() text, so a reference whose key is the tuple ('x', 0, 1)
    // becomes a SimpleNamespace carrying "('x', 0, 1)", the form that key_string gives block keys.
    PyRef key = PyRef::steal(PyObject_GetAttrString(obj, "key"));
    PyRef text = key ? PyRef::steal(PyObject_Str(key.get())) : PyRef();
    if (!text) return {};
    PyObject* ns_cls = simple_namespace();
    if (ns_cls == nullptr) return {};
    PyRef ns = PyRef::steal(PyObject_CallNoArgs(ns_cls));
    if (!ns || PyObject_SetAttrString(ns.get(), "__velmor_future_key__", text.get()) < 0) return {};
    untrack_made(ns.get());
    return ns;
  }
  // Other objects go through whole, without a look inside. That includes instances of list, tuple
  // and dict subclasses, such as named tuples.
  if (!container) return PyRef::borrow(obj);
  // A container holding itself has no finite lowering: the depth bound turns it into a
  // RecursionError instead of a stack overflow.
  if (Py_EnterRecursiveCall(" while lowering task arguments") != 0) return {};
  PyRef out;
  if (t == &PyList_Type) {
    // A list or dict with no reference inside stays the object itself, so a task that takes
    // its arguments as objects gets the caller's own.
    std::vector<PyRef> items;
    bool changed = false, failed = false;
    // The size is read again on each turn and the item gets its own reference, because the
    // instance test and str() can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(obj, i));
      PyRef low = lower_inner(item.get(), future_cls, task_ref_cls);
      if (!low) {
        // Leaving by a flag rather than a return keeps Py_LeaveRecursiveCall paired with the enter
        // call above. `out` then stays null and the exception stays pending.
        failed = true;
        break;
      }
      // In [1, [f]] with a reference f, 1 comes back as itself but the inner list is a new object,
      // so the outer list is rebuilt too. In [1, [2]] both lists stay as they are.
      changed = changed || low.get() != item.get();
      items.push_back(std::move(low));
    }
    if (!failed && !changed) {
      out = PyRef::borrow(obj);
    } else if (!failed) {
      out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      // PyList_SetItem takes over the reference it is given, hence the release().
      for (size_t i = 0; out && i < items.size(); ++i) PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
  } else if (t == &PyTuple_Type) {
    // A tuple is immutable: when nothing inside it changes, it is its own lowering.
    Py_ssize_t n = PyTuple_Size(obj);
    std::vector<PyRef> items;
    items.reserve(static_cast<size_t>(n));
    bool changed = false, failed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GetItem(obj, i);
      PyRef low = lower_inner(item, future_cls, task_ref_cls);
      if (!low) {
        failed = true;
        break;
      }
      changed = changed || low.get() != item;
      items.push_back(std::move(low));
    }
    if (!failed && !changed) {
      out = PyRef::borrow(obj);
    } else if (!failed) {
      out = PyRef::steal(PyTuple_New(n));
      for (Py_ssize_t i = 0; out && i < n; ++i) PyTuple_SetItem(out.get(), i, items[i].release());
    }
  } else {
    // Works on a snapshot of the pairs, so Python code run while lowering can't disturb the
    // iteration. Values are lowered and keys are kept as they are, which means a reference used as
    // a key is left alone.
    PyRef items = PyRef::steal(PyDict_Items(obj));
    std::vector<PyRef> lows;
    bool changed = false, failed = !items;
    for (Py_ssize_t i = 0; !failed && i < PyList_Size(items.get()); ++i) {
      PyObject* value = PyTuple_GetItem(PyList_GetItem(items.get(), i), 1);
      PyRef low = lower_inner(value, future_cls, task_ref_cls);
      if (!low) failed = true;
      // On failure `low` is null and counts as changed, which does no harm: the loop ends on
      // `failed` and neither branch below runs.
      changed = changed || low.get() != value;
      lows.push_back(std::move(low));
    }
    if (!failed && !changed) {
      out = PyRef::borrow(obj);
    } else if (!failed) {
      out = PyRef::steal(PyDict_New());
      for (size_t i = 0; out && i < lows.size(); ++i) {
        PyObject* pair = PyList_GetItem(items.get(), static_cast<Py_ssize_t>(i));
        // Unlike the list and tuple setters, PyDict_SetItem takes its own references, so `lows`
        // keeps its own. Hashing a key may raise; emptying `out` then ends the loop and passes the
        // failure on.
        if (PyDict_SetItem(out.get(), PyTuple_GetItem(pair, 0), lows[i].get()) < 0) out = PyRef();
      }
    }
  }
  Py_LeaveRecursiveCall();
  // A container rebuilt here holds the caller's objects but only this module refers to it.
  if (out && out.get() != obj) untrack_made(out.get());
  return out;
}

}  // namespace

PyRef lower_dep_refs(PyObject* obj, PyObject* future_cls, PyObject* task_ref_cls) {
  return lower_inner(obj, future_cls, task_ref_cls);
}

// Appends one TaskRecord for each tuple. On failure an exception is pending and `out` keeps the
// records read before the bad one, so callers must drop it.
bool extract_task_records(std::vector<PyRef> records, std::vector<TaskRecord>& out) {
  out.reserve(out.size() + records.size());
  for (auto& rec : records) {
    PyObject* t = rec.get();
    // A non-tuple gets size -1, which sends a wrong type and a wrong length to the same error.
    Py_ssize_t n = PyTuple_Check(t) ? PyTuple_Size(t) : -1;
    if (n != 5 && n != 6) {
      PyErr_SetString(PyExc_TypeError, "task records must be (key, func, args, kwargs, deps[, expected_nbytes]) tuples");
      return false;
    }
    TaskRecord r;
    if (n == 6) {
      PyObject* nb = PyTuple_GetItem(t, 5);
      // None in the sixth place means the same as a five-item tuple: the size keeps its default.
      if (nb != Py_None) {
        long long v = PyLong_AsLongLong(nb);
        // -1 is both a possible value and the error mark, so the pending exception tells them
        // apart. A real -1 is refused by the next test.
        if (v == -1 && PyErr_Occurred()) return false;
        if (v < 0) {
          PyErr_SetString(PyExc_ValueError, "velmor_nbytes must be non-negative");
          return false;
        }
        r.expected_nbytes = v;
      }
    }
    auto key = py_str_view(PyTuple_GetItem(t, 0));
    if (!key) return false;
    r.key = TaskKey(*key);
    auto deps = read_sequence(PyTuple_GetItem(t, 4));
    if (!deps) return false;
    r.deps.reserve(deps->size());
    for (auto& d : *deps) {
      auto text = py_str_view(d.get());
      if (!text) return false;
      r.deps.emplace_back(*text);
    }
    // The tuple lends its items, and borrow takes a reference for the record. records_to_pending
    // relies on this when it uses object addresses as cache keys.
    r.func = PyRef::borrow(PyTuple_GetItem(t, 1));
    r.args = PyRef::borrow(PyTuple_GetItem(t, 2));
    r.kwargs = PyRef::borrow(PyTuple_GetItem(t, 3));
    out.push_back(std::move(r));
  }
  return true;
}

// Finds the TaskRef class to look for in arguments: Dask's own when its module is loaded or can be
// imported, else the one in velmor._task_spec. Returns null with an exception pending on failure.
PyRef task_ref_class() {
  // Python does not remember a failed import: on a Dask without the module every submission
  // would search the import path again (a tenth of a small compute). The failure is kept here
  // while the same `dask` package stays loaded; a module put in sys.modules is still seen.
  static PyObject* missing_under = nullptr;  // the `dask` module the import failed under (held)
  PyRef name = to_py_str("dask._task_spec");
  PyRef dask_name = to_py_str("dask");
  if (!name || !dask_name) return {};
  // This lookup reads sys.modules and imports nothing. Null without an exception just means the
  // module isn't loaded.
  PyRef mod = PyRef::steal(PyImport_GetModule(name.get()));
  if (!mod && PyErr_Occurred()) return {};
  // None in sys.modules is Python's mark for a blocked import, so it leads straight to the
  // fallback module.
  bool missing = mod && mod.get() == Py_None;
  if (!mod) {
    PyRef dask_mod = PyRef::steal(PyImport_GetModule(dask_name.get()));
    if (!dask_mod && PyErr_Occurred()) return {};
    // `missing_under` starts null, and `dask_mod` is null while Dask isn't loaded. Without the
    // first test those two would match and the import would never be tried.
    if (dask_mod && dask_mod.get() == missing_under) {
      missing = true;
    } else {
      mod = PyRef::steal(PyImport_ImportModule("dask._task_spec"));
      if (!mod) {
        // ImportError covers a missing module. Any other exception comes from code run by the
        // import and is passed on, not taken as absence.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return {};
        PyErr_Clear();
        missing = true;
        // Looked up again because the failed import may itself have loaded the `dask` package,
        // which was perhaps absent before.
        dask_mod = PyRef::steal(PyImport_GetModule(dask_name.get()));
        if (!dask_mod && PyErr_Occurred()) return {};
        if (dask_mod) {
          // The old module is released and the new one held. Holding it keeps its address from
          // being reused, so the identity test above can't match a different module.
          Py_XDECREF(missing_under);
          missing_under = dask_mod.release();
        }
      }
    }
  }
  if (missing) {
    mod = PyRef::steal(PyImport_ImportModule("velmor._task_spec"));
    if (!mod) return {};
  }
  PyRef cls = PyRef::steal(PyObject_GetAttrString(mod.get(), "TaskRef"));
  if (!cls) return {};
  if (!PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'", type_name(cls.get()).c_str());
    return {};
  }
  return cls;
}

namespace {

// The pickled arguments of a task whose arguments stay objects: a worker of another process that
// gets one (it registered after the caller found every worker in its own process) fails the
// task with the reason when it unpickles them.
const SharedBytes& args_left_in_caller() {
  static const SharedBytes bytes = SharedBytes::copy_of(std::string_view(
      "\x80\x02"
      "cvelmor\n_args_left_in_caller\n)R."));
  return bytes;
}

// Pickled arguments at least this long also travel as objects to a worker of this process, in
// ArgsMode::PickledSharingLarge.
constexpr size_t kInProcessArgsMinPickle = 256;

}  // namespace

// Turns records into Pending tasks: the function is pickled once per distinct pair of function and
// kwargs, the arguments are lowered and then pickled or kept as objects according to `mode`. The
// interpreter lock must be held. On failure `out` may already hold some of the new tasks.
bool records_to_pending(std::vector<TaskRecord> records, std::vector<Pending>& out, ArgsMode mode) {
  PyObject* future_cls = future_class();
  if (future_cls == nullptr) return false;
  PyRef task_ref = task_ref_class();
  if (!task_ref) return false;
  struct PairHash {
    size_t operator()(const std::pair<uintptr_t, uintptr_t>& p) const noexcept {
      return std::hash<uintptr_t>()(p.first) * 31 + std::hash<uintptr_t>()(p.second);
    }
  };
  // The records hold their function and kwargs objects, so identities stay valid here.
  std::unordered_map<std::pair<uintptr_t, uintptr_t>, SharedBytes, PairHash> funcs;
  PyRef partial;
  out.reserve(out.size() + records.size());
  for (auto& rec : records) {
    // The pair is compared by address, not by value. Two records with the same function and None
    // as kwargs share one pickle, while the same function with two separate empty dicts is pickled
    // twice.
    auto id = std::make_pair(reinterpret_cast<uintptr_t>(rec.func.get()), reinterpret_cast<uintptr_t>(rec.kwargs.get()));
    auto it = funcs.find(id);
    if (it == funcs.end()) {
      PyObject* kw = rec.kwargs.get();
      PyRef callable;
      // Without keyword arguments the function goes as it is, which spares the worker a
      // functools.partial wrapper.
      if (kw == Py_None || (PyDict_Check(kw) && PyDict_Size(kw) == 0)) {
        callable = rec.func;
      } else if (PyDict_Check(kw)) {
        if (!partial) {
          PyRef functools = PyRef::steal(PyImport_ImportModule("functools"));
          if (!functools) return false;
          partial = PyRef::steal(PyObject_GetAttrString(functools.get(), "partial"));
          if (!partial) return false;
        }
        PyRef args = PyRef::steal(PyTuple_Pack(1, rec.func.get()));
        if (!args) return false;
        // Calls partial(func, **kwargs). The keywords become part of the pickled function, so
        // Pending needs no field for them.
        callable = PyRef::steal(PyObject_Call(partial.get(), args.get(), kw));
        if (!callable) return false;
      } else {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(kw).c_str());
        return false;
      }
      auto pickled = serialization::dumps_func_by_value(callable.get());
      if (!pickled) return false;
      char* d = nullptr;
      Py_ssize_t n = 0;
      // The pointer leads into the bytes object held by `pickled`, so the copy below must be made
      // before that goes out of scope.
      if (PyBytes_AsStringAndSize(pickled->first.get(), &d, &n) < 0) return false;
      it = funcs.emplace(id, SharedBytes::copy_of(std::string_view(d, static_cast<size_t>(n)))).first;
    }
    // Lowering comes before pickling so that the pickle holds placeholders with key texts instead
    // of the live future and reference objects.
    PyRef lowered = lower_dep_refs(rec.args.get(), future_cls, task_ref.get());
    if (!lowered) return false;
    Pending p;
    if (mode == ArgsMode::Objects) {
      // The caller waits for the results and keeps the graph: its tasks run on its own objects,
      // as a task of a thread pool would, and nothing is pickled.
      p.args = args_left_in_caller();
      p.caller_only = true;
      // adopt takes over the reference that `lowered` gives up, so `lowered` is empty from here
      // on.
      p.args_object = velmor_core::PyObjectRef::adopt(lowered.release());
    } else {
      // Pickled now: the call returns before the tasks run, and what they see is what the
      // arguments held at the call, whatever the caller writes into them afterwards.
      PyRef args = serialization::dumps_args(lowered.get());
      if (!args) return false;
      char* d = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(args.get(), &d, &n) < 0) return false;
      p.args = SharedBytes::copy_of(std::string_view(d, static_cast<size_t>(n)));
      // Objects no caller holds (an expression unpickled here) may go as they are too, where
      // unpickling would cost more than holding them: a small pickle comes back quickly, while
      // its objects, kept alive until the task is done, would weigh on the cyclic collector of
      // a graph of many tiny tasks.
      if (mode == ArgsMode::PickledSharingLarge && static_cast<size_t>(n) >= kInProcessArgsMinPickle) {
        p.args_object = velmor_core::PyObjectRef::adopt(lowered.release());
      }
    }
    // Key and dependencies are moved out, but the function and kwargs stay in the record. If they
    // were freed here, a later object could get the same address and match a wrong entry in
    // `funcs`.
    p.deps = std::move(rec.deps);
    p.key = std::move(rec.key);
    p.func = it->second;
    p.expected_nbytes = rec.expected_nbytes;
    // These tasks belong to no blob layer. `layer_group` and `coords` stay empty too, so their
    // group has to come from the key text.
    p.layer = kNoLayer;
    out.push_back(std::move(p));
  }
  return true;
}

// Notes for each group how its tasks were made. A group first marked "native" and then met with
// the label "python" becomes "python_native", and that value stays whatever comes later.
void mark_pending_group_generation(velmor_scheduler::GroupTable<SharedString>& map, std::span<const Pending> tasks,
                                   std::string_view label) {
  for (const auto& t : tasks) {
    std::string_view group;
    // The group given by the layer goes before the one read from the key. A task with neither is
    // left out of the table.
    if (t.layer_group) {
      group = *t.layer_group;
    } else if (auto g = velmor_core::group_name_from_key(t.key.view())) {
      group = *g;
    } else {
      continue;
    }
    auto it = map.find(group);
    if (it == map.end()) {
      map.emplace(SharedString(group), SharedString(label));
    } else if (it->second.view() != label && it->second.view() != "python_native") {
      it->second = SharedString("python_native");
    }
  }
}

// Counts how many layers each group has. `counts` keeps the names in order of first sight and `at`
// maps a name to its index there, so the groups a, none, a give a=2 and <unnamed>=1.
std::string summarize_layer_groups(std::span<const std::optional<std::string>> groups) {
  std::vector<std::pair<std::string, uint64_t>> counts;
  std::unordered_map<std::string, size_t> at;
  for (const auto& g : groups) {
    std::string name = g ? *g : "<unnamed>";
    auto [it, fresh] = at.try_emplace(name, counts.size());
    if (fresh) counts.emplace_back(name, 0);
    ++counts[it->second].second;
  }
  return compact_counts(std::move(counts));
}

std::string summarize_record_prefixes(std::span<const TaskRecord> records) {
  std::vector<std::pair<std::string, uint64_t>> counts;
  std::unordered_map<std::string, size_t> at;
  for (const auto& r : records) {
    auto g = velmor_core::group_name_from_key(r.key.view());
    // A key without a group name is counted under its key_split part, so that each record adds to
    // some count.
    std::string name(g ? *g : velmor_core::key_split(r.key.view()));
    auto [it, fresh] = at.try_emplace(name, counts.size());
    if (fresh) counts.emplace_back(name, 0);
    ++counts[it->second].second;
  }
  return compact_counts(std::move(counts));
}

// ---------------------------------------------------------------------------
// Expansion

namespace {

struct LayerDescription {
  std::optional<std::string> group;
  std::optional<std::string> metadata;
  std::vector<std::string> links;
};

// What the graph phase produced.
struct Graph {
  bool fast = false;
  PyRef blob_obj;                  // a bytes blob, used in place
  std::vector<uint8_t> blob_copy;  // a bytearray blob, copied
  std::vector<TaskRecord> records;
  std::vector<LayerDescription> layers;

  // Gives a view into this Graph, valid until the Graph is reassigned or destroyed. Call it with
  // the interpreter lock held, since it may ask a Python object for its buffer.
  std::span<const uint8_t> blob() const {
    if (blob_obj) {
      char* d = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(blob_obj.get(), &d, &n) < 0) return {};
      return {reinterpret_cast<const uint8_t*>(d), static_cast<size_t>(n)};
    }
    return blob_copy;
  }
};

// Reads the triple (blob, records, layer descriptions), where each description is again a triple
// of group, metadata and links. On failure an exception is pending and `g` is partly filled.
bool read_fast_form(PyObject* value, Graph& g) {
  if (!check_tuple_len(value, 3)) return false;
  PyObject* blob = PyTuple_GetItem(value, 0);
  if (PyBytes_Check(blob)) {
    g.blob_obj = PyRef::borrow(blob);
  } else if (PyByteArray_Check(blob)) {
    const char* d = PyByteArray_AsString(blob);
    // A bytearray can be changed or resized by Python code once the lock is released, so decoding
    // needs a copy. A bytes object can't change and is just held.
    g.blob_copy.assign(d, d + PyByteArray_Size(blob));
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", type_name(blob).c_str());
    return false;
  }
  auto records = read_sequence(PyTuple_GetItem(value, 1));
  if (!records) return false;
  auto descs = read_sequence(PyTuple_GetItem(value, 2));
  if (!descs) return false;
  for (auto& d : *descs) {
    if (!check_tuple_len(d.get(), 3)) return false;
    LayerDescription ld;
    if (!read_optional_text(PyTuple_GetItem(d.get(), 0), ld.group)) return false;
    if (!read_optional_text(PyTuple_GetItem(d.get(), 1), ld.metadata)) return false;
    auto links = read_texts(PyTuple_GetItem(d.get(), 2));
    if (!links) return false;
    ld.links = std::move(*links);
    g.layers.push_back(std::move(ld));
  }
  g.fast = true;
  return extract_task_records(std::move(*records), g.records);
}

// Reads the four bytes after the first as a little-endian count: 03 00 00 00 gives 3 and 00 01 00
// 00 gives 256. A blob shorter than 5 bytes counts as having no layers.
uint32_t blob_layer_count(std::span<const uint8_t> b) {
  if (b.size() < 5) return 0;
  return uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
}

// A phase of the expansion succeeds, or fails with the exception to report, taken with the
// interpreter lock held.
using Step = velmor_base::Result<void, PyRef>;

// The given exception, else the pending one.
Step phase_failed(PyRef exc = {}) { return Err(exc ? std::move(exc) : fetch_exception()); }

using ExternalKeys = std::unordered_set<std::string, velmor_core::SeededHash, velmor_core::TextEqual>;

Step unpickle_expression(std::span<const uint8_t> payload, PyRef& expr) {
  // Declared first and so destroyed last: the Python references below are released while the lock
  // is still held. The other phases depend on the same order.
  GilAcquire lock;
  auto span = start_span("scheduler.expand.unpickle");
  // A larger size would turn negative in the cast to Py_ssize_t below.
  if (payload.size() > static_cast<size_t>(LLONG_MAX)) {
    return phase_failed(make_exception(PyExc_OverflowError, "expression payload is too large"));
  }
  // The view reads the payload in place, without a copy. It is read-only, so nothing writes
  // through the cast-away const.
  PyRef view = PyRef::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<uint8_t*>(payload.data())),
                                                    static_cast<Py_ssize_t>(payload.size()), PyBUF_READ));
  if (!view) return phase_failed();
  PyRef cp = PyRef::steal(PyImport_ImportModule("cloudpickle"));
  if (!cp) return phase_failed();
  expr = PyRef::steal(PyObject_CallMethod(cp.get(), "loads", "O", view.get()));
  if (!expr) return phase_failed();
  return velmor_base::Ok();
}

// The fast binary form where the expression has one, else its Python records.
Step build_graph(PyObject* expr, const velmor_scheduler::PhaseReporter& progress, Graph& g) {
  GilAcquire lock;
  auto span = start_span("scheduler.expand.build_graph");
  report(progress, "build_graph", {{"graph_generation", "python_native"}});
  PyRef value = PyRef::steal(PyObject_CallMethod(expr, "__velmor_records_binary__", nullptr));
  if (value) {
    // Once the method has returned a value there is no way back to the Python records: a malformed
    // one fails the phase.
    if (!read_fast_form(value.get(), g)) return phase_failed();
    return velmor_base::Ok();
  }
  // AttributeError is what an expression without the method gives, and NotImplementedError is how
  // one that has it can decline. Other exceptions are real failures and end the expansion.
  if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
    return phase_failed();
  PyErr_Clear();
  // Reported a second time because the first report named the binary form before it was known
  // whether the expression has one.
  report(progress, "build_graph", {{"graph_generation", "python"}});
  PyRef graph = PyRef::steal(PyObject_CallMethod(expr, "__velmor_graph__", nullptr));
  if (!graph) return phase_failed();
  auto records = read_sequence(graph.get());
  if (!records || !extract_task_records(std::move(*records), g.records)) return phase_failed();
  return velmor_base::Ok();
}

// Appends the tasks of Python records to `pending`, their groups marked as made in Python.
Step python_records_to_pending(std::vector<TaskRecord> records, std::vector<Pending>& pending,
                               velmor_scheduler::ExpansionOutput& out) {
  // The new tasks are gathered apart from `pending`, so that the "python" label below is applied
  // to them and not to tasks already decoded from the blob.
  std::vector<Pending> py;
  {
    // Started before the lock is taken, so the span includes the wait for it.
    auto span = start_span("scheduler.expand.records_to_pending");
    GilAcquire lock;
    // The records are moved into the call, which ends inside this block, so their Python
    // references are released under the lock.
    if (!records_to_pending(std::move(records), py, ArgsMode::PickledSharingLarge)) return phase_failed();
  }
  mark_pending_group_generation(out.group_generations, py, "python");
  if (pending.empty()) {
    pending = std::move(py);
  } else {
    for (auto& p : py) pending.push_back(std::move(p));
  }
  return velmor_base::Ok();
}

// The metadata and links the layers give their groups; the first word on a group stands.
void collect_group_metadata_and_links(const std::vector<LayerDescription>& layers,
                                      velmor_scheduler::ExpansionOutput& out) {
  for (auto& d : layers) {
    if (!d.group) continue;
    SharedString group(*d.group);
    if (d.metadata) out.group_metadata.try_emplace(group, SharedString(*d.metadata));
    // An empty link list doesn't claim the group's entry, so a later layer of the same group can
    // still supply links.
    if (!d.links.empty()) {
      std::vector<SharedString> links;
      for (auto& l : d.links) links.emplace_back(l);
      out.group_links.try_emplace(group, std::move(links));
    }
  }
}

// The pickle of `lambda x: x`, which the blob's pass-through tasks run.
Step identity_function_bytes(velmor_core::Bytes& identity) {
  GilAcquire lock;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  // eval takes its globals from the running Python frame when none are given, and a thread entered
  // from C++ may have no such frame. The fresh dict serves instead.
  PyRef scope = PyRef::steal(PyDict_New());
  PyRef fn = builtins && scope
                 ? PyRef::steal(PyObject_CallMethod(builtins.get(), "eval", "sO", "lambda x: x", scope.get()))
                 : PyRef();
  if (!fn) return phase_failed();
  auto pickled = serialization::dumps_func_by_value(fn.get());
  if (!pickled) return phase_failed();
  char* d = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(pickled->first.get(), &d, &n) < 0) return phase_failed();
  // Copied out of the Python object so that decoding can use the bytes after the lock is released.
  identity.assign(d, d + n);
  return velmor_base::Ok();
}

// The tasks of the fast form: the blob's, decoded without the interpreter lock, then those of
// any Python records beside it. `label` names how the graph was made.
Step native_blob_to_pending(Graph& g, std::vector<Pending>& pending, std::string& label,
                            velmor_scheduler::ExpansionOutput& out) {
  std::span<const uint8_t> blob;
  {
    GilAcquire lock;
    blob = g.blob();
  }
  const uint32_t nlayers = blob_layer_count(blob);
  // Records beside a blob with layers give "python_native", records beside an empty blob "python".
  // Without records the label is "native", even when the blob has no layers.
  if (!g.records.empty()) {
    label = blob.size() >= 5 && nlayers != 0 ? "python_native" : "python";
  } else {
    label = "native";
  }
  std::vector<std::optional<std::string>> layer_groups;
  layer_groups.reserve(g.layers.size());
  for (auto& d : g.layers) layer_groups.push_back(d.group);
  // The records are summarised here because they are moved away at the end of this function.
  if (!g.records.empty()) {
    VELMOR_WARN("scheduling",
                fmt::format("Expression graph generation used Python + native: native_layers={} "
                            "native_layer_groups=[{}] python_records={} python_record_prefixes=[{}]",
                            nlayers, summarize_layer_groups(layer_groups), g.records.size(),
                            summarize_record_prefixes(g.records)));
  }
  collect_group_metadata_and_links(g.layers, out);
  velmor_core::Bytes identity;
  if (auto step = identity_function_bytes(identity); !step.ok()) return step;
  {
    auto span = start_span("scheduler.expand.blob_to_pending");
    // The blob object is held alive by `g` and never changes; no Python runs here.
    auto decoded = blob_to_pending(blob, layer_groups, std::span<const uint8_t>(identity));
    if (!decoded.ok()) {
      GilAcquire lock;
      // A blob that can't be decoded is reported as NotImplementedError, the type that
      // expansion_error marks as recoverable. The lock is taken for this failure alone.
      return phase_failed(make_exception(PyExc_NotImplementedError, decoded.error()));
    }
    pending = std::move(decoded.value());
  }
  // The blob's groups are marked before the Python records are added. A group with tasks from both
  // sides therefore starts as "native" and ends as "python_native".
  mark_pending_group_generation(out.group_generations, pending, "native");
  if (g.records.empty()) return velmor_base::Ok();
  return python_records_to_pending(std::move(g.records), pending, out);
}

// The graph's tasks as pending specs; the graph is let go of with the lock held.
Step build_pending(Graph& g, std::vector<Pending>& pending, std::string& label,
                   velmor_scheduler::ExpansionOutput& out) {
  Step step;
  if (!g.fast) {
    label = "python";
    // The warning has to come before the move below, which empties the records it counts.
    VELMOR_WARN("scheduling",
                fmt::format("Expression graph generation used Python records: python_records={} python_record_prefixes=[{}]",
                            g.records.size(), summarize_record_prefixes(g.records)));
    step = python_records_to_pending(std::move(g.records), pending, out);
  } else {
    step = native_blob_to_pending(g, pending, label, out);
  }
  if (!step.ok()) return step;
  GilAcquire lock;
  g = Graph();
  return step;
}

// Each task's group, in order, and the block coordinates of those that have them.
void collect_groups_and_coords(const std::vector<Pending>& pending, velmor_scheduler::ExpansionOutput& out) {
  out.task_groups.reserve(pending.size());
  for (const auto& p : pending) {
    // Each task gets an entry, empty when it has no layer group, so positions match `pending`.
    // Coordinates are stored beside their key instead, since tasks without any are skipped.
    out.task_groups.push_back(p.layer_group ? std::optional<SharedString>(SharedString(*p.layer_group)) : std::nullopt);
    if (!p.coords.empty()) out.task_coords.emplace_back(p.key, std::vector<int64_t>(p.coords.begin(), p.coords.end()));
  }
}

// Ordering and spec making run without the interpreter lock, which is taken just to build the
// exception. Both exception types used here count as not recoverable in expansion_error.
Step finalize(std::vector<Pending> pending, const velmor_scheduler::PhaseReporter& progress,
              const velmor_scheduler::PhaseAttributes& attrs, velmor_scheduler::ExpansionOutput& out) {
  auto specs = finalize_task_specs(std::move(pending), 0, &progress, attrs);
  if (!specs.ok()) {
    GilAcquire lock;
    PyObject* type =
        specs.error().kind == FinalizeError::Kind::Overflow ? PyExc_OverflowError : PyExc_RuntimeError;
    return phase_failed(make_exception(type, specs.error().message));
  }
  out.tasks = std::move(specs.value());
  return velmor_base::Ok();
}

// Keys the expression's tasks may depend on without producing them; none when it declares none.
Step external_dependencies(PyObject* expr, ExternalKeys& external) {
  GilAcquire lock;
  PyRef ext = PyRef::steal(PyObject_CallMethod(expr, "__velmor_external_deps__", nullptr));
  if (ext) {
    auto texts = read_texts(ext.get());
    if (!texts) return phase_failed();
    for (auto& t : *texts) external.insert(std::move(t));
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    return phase_failed();
  }
  return velmor_base::Ok();
}

// Unlike the external dependencies, output keys are required: an expression without the method
// fails here.
Step output_keys(PyObject* expr, velmor_scheduler::ExpansionOutput& out) {
  GilAcquire lock;
  auto span = start_span("scheduler.expand.output_keys");
  PyRef keys = PyRef::steal(PyObject_CallMethod(expr, "__velmor_output_keys__", nullptr));
  if (!keys) return phase_failed();
  auto texts = read_texts(keys.get());
  if (!texts) return phase_failed();
  out.output_keys.reserve(texts->size());
  for (auto& t : *texts) out.output_keys.emplace_back(t);
  return velmor_base::Ok();
}

// Every dependency and output key must be produced here or exist already.
Step check_graph_closed(const velmor_scheduler::ExpansionOutput& out, const ExternalKeys& external) {
  // The set holds views into the keys of `out.tasks`, so the tasks must not be changed while it is
  // in use.
  std::unordered_set<std::string_view, velmor_core::SeededHash, velmor_core::TextEqual> produced;
  produced.reserve(out.tasks.size());
  for (const auto& t : out.tasks) produced.insert(t.key.view());
  for (const auto& t : out.tasks) {
    for (const auto& d : t.dependencies) {
      // A dependency may be produced by this graph or declared external. The check runs without
      // the interpreter lock and takes it just to build the error.
      if (produced.count(d.view()) || external.count(d.view())) continue;
      GilAcquire lock;
      return phase_failed(make_exception(
          PyExc_NotImplementedError,
          fmt::format("expression task {} depends on {}, which is not produced by the expanded graph ({} tasks) and "
                      "is not a declared external dependency; falling back",
                      velmor_core::debug_text(t.key), velmor_core::debug_text(d), out.tasks.size())));
    }
  }
  for (const auto& k : out.output_keys) {
    // An output key has to be among the produced keys; being a declared external key isn't enough.
    if (produced.count(k.view())) continue;
    GilAcquire lock;
    return phase_failed(make_exception(PyExc_NotImplementedError,
                                       fmt::format("expression output key {} is not produced by the expanded graph "
                                                   "({} tasks) \xe2\x80\x94 output-key/records lowering mismatch; "
                                                   "falling back",
                                                   velmor_core::debug_text(k), out.tasks.size())));
  }
  return velmor_base::Ok();
}

}  // namespace

// Call without relying on the interpreter lock being held between phases: each phase takes and
// releases it. The first failure ends the run and its exception is returned, so no partly filled
// output gets out.
velmor_base::Result<velmor_scheduler::ExpansionOutput, PyRef> expand_expression(
    std::span<const uint8_t> payload, const velmor_scheduler::PhaseReporter& progress) {
  velmor_scheduler::ExpansionOutput out;
  PyRef expr;
  // The expression goes with the interpreter lock held, whatever the outcome.
  struct DropUnderLock {
    PyRef& ref;
    ~DropUnderLock() {
      if (!ref) return;
      GilAcquire lock;
      ref = PyRef();
    }
  } drop_expr{expr};

  report(progress, "unpickle");
  if (auto step = unpickle_expression(payload, expr); !step.ok()) return Err(std::move(step.error()));
  report(progress, "build_graph");
  Graph g;
  if (auto step = build_graph(expr.get(), progress, g); !step.ok()) return Err(std::move(step.error()));
  report(progress, "build_pending");
  std::vector<Pending> pending;
  std::string label;
  if (auto step = build_pending(g, pending, label, out); !step.ok()) return Err(std::move(step.error()));
  const velmor_scheduler::PhaseAttributes attrs{{"graph_generation", label}};
  // The phase is reported again now that the label is known. The later phases carry the same
  // attributes.
  report(progress, "build_pending", attrs);

  // Groups and coordinates are read here because the next step moves `pending` away.
  collect_groups_and_coords(pending, out);
  if (auto step = finalize(std::move(pending), progress, attrs, out); !step.ok()) return Err(std::move(step.error()));
  ExternalKeys external;
  if (auto step = external_dependencies(expr.get(), external); !step.ok()) return Err(std::move(step.error()));
  report(progress, "output_keys", attrs);
  if (auto step = output_keys(expr.get(), out); !step.ok()) return Err(std::move(step.error()));
  if (auto step = check_graph_closed(out, external); !step.ok()) return Err(std::move(step.error()));
  return out;
}

namespace {

// Builds text in the shape Python prints: the traceback if there is one, then the type name and
// the message. Errors met on the way are cleared and replaced by fallback words, so an
// ExpansionError always comes out.
velmor_scheduler::ExpansionError expansion_error(PyRef exc) {
  GilAcquire lock;
  velmor_scheduler::ExpansionError err;
  // NotImplementedError and its subclasses are recoverable. The instance test can itself fail with
  // -1, which counts as not recoverable, and the clear below removes its error.
  err.recoverable = PyObject_IsInstance(exc.get(), PyExc_NotImplementedError) == 1;
  PyErr_Clear();
  std::string message;
  PyRef tb = PyRef::steal(PyException_GetTraceback(exc.get()));
  // Exceptions from make_exception were never raised and have no traceback, so their message is
  // the last line alone, such as "NotImplementedError: expression output key ...".
  if (tb && tb.get() != Py_None) {
    PyRef io = PyRef::steal(PyImport_ImportModule("io"));
    PyRef sio = io ? PyRef::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : PyRef();
    if (sio && PyTraceBack_Print(tb.get(), sio.get()) == 0) {
      PyRef text = PyRef::steal(PyObject_CallMethod(sio.get(), "getvalue", nullptr));
      auto s = text ? from_py_str(text.get()) : std::nullopt;
      if (s) message = std::move(*s);
    }
    PyErr_Clear();
  }
  PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
  auto name = qual ? from_py_str(qual.get()) : std::nullopt;
  PyErr_Clear();
  message += name.value_or("object");
  PyRef str = PyRef::steal(PyObject_Str(exc.get()));
  auto s = str ? from_py_str(str.get()) : std::nullopt;
  if (s) {
    message += ": " + *s;
  } else {
    PyErr_Clear();
    message += ": <exception str() failed>";
  }
  err.message = std::move(message);
  // A parameter outlives the local lock, so the exception is released by hand while the lock is
  // still held.
  exc = PyRef();
  return err;
}

}  // namespace

velmor_scheduler::Expander make_python_expander() {
  return std::make_shared<const velmor_scheduler::ExpanderFn>(
      [](std::span<const uint8_t> payload, const velmor_scheduler::PhaseReporter& progress)
          -> velmor_scheduler::ExpansionResult {
        // Tested before anything takes the interpreter lock, since a thread that asks for it
        // during shutdown may hang or be ended by Python. The false marks the error as not
        // recoverable.
        if (gil::interpreter_exiting()) {
          return Err(velmor_scheduler::ExpansionError{"interpreter is shutting down", false});
        }
        auto r = expand_expression(payload, progress);
        if (r.ok()) return std::move(r.value());
        return Err(expansion_error(std::move(r.error())));
      });
}

}  // namespace velmor::records_proto
