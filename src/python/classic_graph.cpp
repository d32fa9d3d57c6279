// The classic (tuple-based) Dask graph turned into task records, as the package's Python side
// (velmor.dask) submits them: every graph entry that is not already a future becomes
// (key, run, (converted entry,), None, sorted dependencies). A converted entry marks tasks
// ("__velmor_task__", func, converted args) and values ("__velmor_value__", value), and names
// other entries by TaskRef so that graph lowering makes them placeholders the worker resolves.
// A persisted part, the entry (held, future), stands for the future's key wherever it appears;
// entries that are futures, bare or persisted, are on the cluster already and make no record.
//
// This is the per-entry hot path of `get`, `compute` and `persist`: one pass in C++ with the
// interpreter lock held, the same objects built as the Python walk would build. What it builds is
// taken off the cyclic collector as it is made (untrack_made); the graph's own objects are not.
#include "python/classic_graph.hpp"

#include "python/future.hpp"

namespace velmor {

namespace {

struct Markers {
  PyRef task;
  PyRef value;
  PyRef key_attr;
};

bool make_markers(Markers& m) {
  m.task = PyRef::steal(PyUnicode_InternFromString("__velmor_task__"));
  m.value = PyRef::steal(PyUnicode_InternFromString("__velmor_value__"));
  m.key_attr = PyRef::steal(PyUnicode_InternFromString("key"));
  return m.task && m.value && m.key_attr;
}

struct Walk {
  PyObject* dsk;       // the graph (any mapping; a dict in practice)
  PyObject* deps;      // list receiving dependency keys
  PyObject* task_ref;  // TaskRef class
  PyObject* held;      // the function of a persisted part's entry (held, future)
  PyObject* future_cls;
  const Markers& m;
};

// `key` when it is a str, else str(key).
PyRef key_text(PyObject* key) {
  if (PyUnicode_Check(key)) return PyRef::borrow(key);
  return PyRef::steal(PyObject_Str(key));
}

// isinstance(obj, Future) (the class has no instance check of its own).
bool is_future(PyObject* obj, PyObject* future_cls) {
  return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(future_cls));
}

// The walk builds only tuples and lists that hold no cycle: the cyclic collector, which a long
// run of allocations would set off again and again over everything alive, waits until it ends.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

// The future of a bare future or of a persisted part (held, future), else none (borrowed).
PyObject* held_future(PyObject* expr, PyObject* held, PyObject* future_cls) {
  if (is_future(expr, future_cls)) return expr;
  if (PyTuple_CheckExact(expr) && PyTuple_Size(expr) == 2 && PyTuple_GetItem(expr, 0) == held &&
      is_future(PyTuple_GetItem(expr, 1), future_cls)) {
    return PyTuple_GetItem(expr, 1);
  }
  return nullptr;
}

// (value marker, TaskRef(key)), with the key listed in the dependencies.
PyRef reference(PyObject* key, const Walk& w) {
  if (PyList_Append(w.deps, key) < 0) return {};
  PyRef ref = PyRef::steal(untrack_made(PyObject_CallFunctionObjArgs(w.task_ref, key, nullptr)));
  if (!ref) return {};
  return PyRef::steal(untrack_made(PyTuple_Pack(2, w.m.value.get(), ref.get())));
}

PyRef pair(PyObject* marker, PyObject* item) { return PyRef::steal(untrack_made(PyTuple_Pack(2, marker, item))); }

// `dsk[expr] if expr in dsk`: the entry, or none when expr is not a key (an unhashable expr is
// not one). `failed` with the error set.
PyRef graph_entry(PyObject* expr, PyObject* dsk, bool& failed) {
  failed = false;
  int found;
  if (PyDict_CheckExact(dsk)) {
    // One look-up does for both.
    PyObject* entry = PyDict_GetItemWithError(dsk, expr);
    if (entry != nullptr) return PyRef::borrow(entry);
    found = PyErr_Occurred() ? -1 : 0;
  } else {
    found = PySequence_Contains(dsk, expr);
    if (found > 0) {
      PyRef entry = PyRef::steal(PyObject_GetItem(dsk, expr));
      failed = !entry;
      return entry;
    }
  }
  if (found < 0) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
    } else {
      failed = true;
    }
  }
  return {};
}

PyRef convert(PyObject* expr, const Walk& w);

// (func, *args) whose first item is callable.
PyRef convert_task(PyObject* expr, const Walk& w) {
  const Py_ssize_t n = PyTuple_Size(expr);
  PyRef args = PyRef::steal(PyTuple_New(n - 1));
  if (!args) return {};
  for (Py_ssize_t i = 1; i < n; ++i) {
    PyRef a = convert(PyTuple_GetItem(expr, i), w);
    if (!a) return {};
    PyTuple_SetItem(args.get(), i - 1, a.release());
  }
  untrack_made(args.get());
  return PyRef::steal(untrack_made(PyTuple_Pack(3, w.m.task.get(), PyTuple_GetItem(expr, 0), args.get())));
}

PyRef convert(PyObject* expr, const Walk& w) {
  if (PyObject* persisted = held_future(expr, w.held, w.future_cls); persisted != nullptr && persisted != expr) {
    PyRef key = PyRef::steal(PyObject_GetAttr(persisted, w.m.key_attr.get()));
    if (!key) return {};
    return reference(key.get(), w);
  }
  if (PyTuple_CheckExact(expr) && PyTuple_Size(expr) > 0 && PyCallable_Check(PyTuple_GetItem(expr, 0))) {
    if (Py_EnterRecursiveCall(" while converting a dask graph") != 0) return {};
    PyRef out = convert_task(expr, w);
    Py_LeaveRecursiveCall();
    return out;
  }
  if (PyList_CheckExact(expr)) {
    if (Py_EnterRecursiveCall(" while converting a dask graph") != 0) return {};
    PyRef out = PyRef::steal(PyList_New(0));
    // The list is read as Python's comprehension reads it: up to its current length.
    for (Py_ssize_t i = 0; out && i < PyList_Size(expr); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(expr, i));
      PyRef c = convert(item.get(), w);
      if (!c || PyList_Append(out.get(), c.get()) < 0) out = PyRef();
    }
    Py_LeaveRecursiveCall();
    untrack_made(out.get());
    return out;
  }
  if (is_future(expr, w.future_cls)) {
    PyRef key = PyRef::steal(PyObject_GetAttr(expr, w.m.key_attr.get()));
    if (!key || PyList_Append(w.deps, key.get()) < 0) return {};
    return pair(w.m.value.get(), expr);
  }
  bool failed = false;
  PyRef target = graph_entry(expr, w.dsk, failed);
  if (failed) return {};
  if (!target) return pair(w.m.value.get(), expr);
  PyObject* on_cluster = held_future(target.get(), w.held, w.future_cls);
  PyRef vk = on_cluster ? PyRef::steal(PyObject_GetAttr(on_cluster, w.m.key_attr.get())) : key_text(expr);
  if (!vk) return {};
  return reference(vk.get(), w);
}

// sorted(set(deps))
PyRef sorted_unique(PyObject* deps) {
  PyRef set = PyRef::steal(PySet_New(deps));
  if (!set) return {};
  PyRef list = PyRef::steal(PySequence_List(set.get()));
  if (!list || PyList_Sort(list.get()) < 0) return {};
  return list;
}

PyObject* classic_convert(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"expr", true}, {"dsk", true}, {"deps", true}, {"task_ref", true}, {"held", true}};
  PyObject* p[5] = {};
  if (!parse_args("_classic_convert", args, kwargs, params, p)) return nullptr;
  if (!PyList_Check(p[2])) return raise(PyErrorKind::Type, "deps must be a list");
  Markers m;
  if (!make_markers(m)) return nullptr;
  PyObject* future_cls = future_class();
  if (future_cls == nullptr) return nullptr;
  const Walk w{p[1], p[2], p[3], p[4], future_cls, m};
  CollectorPaused paused;
  return convert(p[0], w).release();
}

PyObject* classic_records(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"dsk", true}, {"run", true}, {"task_ref", true}, {"held", true}};
  PyObject* p[4] = {};
  if (!parse_args("_classic_records", args, kwargs, params, p)) return nullptr;
  PyObject* dsk = p[0];
  if (!PyDict_Check(dsk)) return raise(PyErrorKind::Type, "dsk must be a dict");
  Markers m;
  if (!make_markers(m)) return nullptr;
  PyObject* future_cls = future_class();
  if (future_cls == nullptr) return nullptr;
  PyRef items = PyRef::steal(PyDict_Items(dsk));
  if (!items) return nullptr;
  const Py_ssize_t n = PyList_Size(items.get());
  PyRef records = PyRef::steal(PyList_New(0));
  if (!records) return nullptr;
  CollectorPaused paused;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(kv, 0);
    PyObject* expr = PyTuple_GetItem(kv, 1);
    if (held_future(expr, p[3], future_cls) != nullptr) continue;
    PyRef deps = PyRef::steal(PyList_New(0));
    if (!deps) return nullptr;
    const Walk w{dsk, deps.get(), p[2], p[3], future_cls, m};
    PyRef converted = convert(expr, w);
    if (!converted) return nullptr;
    PyRef vkey = key_text(key);
    PyRef wrapped = vkey ? PyRef::steal(untrack_made(PyTuple_Pack(1, converted.get()))) : PyRef();
    PyRef dep_list = wrapped ? sorted_unique(deps.get()) : PyRef();
    if (!dep_list) return nullptr;
    PyRef record = PyRef::steal(PyTuple_Pack(5, vkey.get(), p[1], wrapped.get(), Py_None, dep_list.get()));
    if (!record || PyList_Append(records.get(), record.get()) < 0) return nullptr;
  }
  return records.release();
}

const FunctionDef kClassicGraphFunctions[] = {
    {"_classic_records", &entry<&classic_records>,
     "_classic_records(dsk, run, task_ref, held)\n--\n\nTask records (key, run, (entry,), None, deps) for every "
     "entry of the classic graph `dsk` that is not a future, bare or persisted as (held, future)."},
    {"_classic_convert", &entry<&classic_convert>,
     "_classic_convert(expr, dsk, deps, task_ref, held)\n--\n\nOne graph expression with tasks marked and key "
     "references made TaskRefs; the keys referred to are appended to `deps`."},
};

}  // namespace

int velmor_add_classic_graph_functions(PyObject* module) {
  return add_functions(module, kClassicGraphFunctions) ? 0 : -1;
}

}  // namespace velmor
