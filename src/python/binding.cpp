#include "python/binding.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace velmor {

namespace {

thread_local int t_gil_depth = 0;

// References dropped by threads that did not hold the interpreter lock.
std::mutex g_deferred_mu;
std::vector<PyObject*> g_deferred;
std::atomic<bool> g_has_deferred{false};

}  // namespace

namespace gil {

bool held() { return t_gil_depth > 0; }

void drain_deferred() {
  if (!g_has_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard lk(g_deferred_mu);
    pending.swap(g_deferred);
    g_has_deferred.store(false, std::memory_order_release);
  }
  for (PyObject* o : pending) Py_DECREF(o);
}

}  // namespace gil

GilEntry::GilEntry() {
  ++t_gil_depth;
  gil::drain_deferred();
}
GilEntry::~GilEntry() { --t_gil_depth; }

GilAcquire::GilAcquire() {
  if (t_gil_depth > 0) return;
  state_ = PyGILState_Ensure();
  took_ = true;
  ++t_gil_depth;
  gil::drain_deferred();
}

GilAcquire::~GilAcquire() {
  if (!took_) return;
  --t_gil_depth;
  PyGILState_Release(state_);
}

GilRelease::GilRelease() : saved_depth_(t_gil_depth) {
  t_gil_depth = 0;
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  PyEval_RestoreThread(state_);
  t_gil_depth = saved_depth_;
}

void release_ref(PyObject* obj) noexcept {
  if (t_gil_depth > 0) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lk(g_deferred_mu);
  g_deferred.push_back(obj);
  g_has_deferred.store(true, std::memory_order_release);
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
    case PyErrorKind::Runtime: break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

PyObject* raise(PyErrorKind kind, std::string_view message) {
  PyObject* type = exception_type(kind);
  if (type == nullptr) return nullptr;  // creating CancelledError failed; that error is set
  PyRef text = to_py_str(message);
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise(const PyError& err) { return raise(err.kind, err.message); }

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

std::optional<std::string> from_py_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(obj).c_str());
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------

bool parse_args(const char* func_name, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                std::span<PyObject*> out) {
  for (auto& o : out) o = nullptr;
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  if (static_cast<size_t>(nargs) > params.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", func_name,
                 params.size(), nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      auto name = from_py_str(k);
      if (!name) return false;
      size_t idx = params.size();
      for (size_t j = 0; j < params.size(); ++j)
        if (*name == params[j].name) idx = j;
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
  std::string missing;
  size_t n_missing = 0;
  for (size_t j = 0; j < params.size(); ++j) {
    if (params[j].required && out[j] == nullptr) {
      if (!missing.empty()) missing += ", ";
      missing += "'";
      missing += params[j].name;
      missing += "'";
      ++n_missing;
    }
  }
  if (n_missing > 0) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required argument%s: %s", func_name, n_missing,
                 n_missing == 1 ? "" : "s", missing.c_str());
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

std::optional<uint64_t> arg_u64(PyObject* obj, const char* name) {
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_name(obj).c_str());
    return fail_with_note<uint64_t>(name);
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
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
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_name(obj).c_str());
    return fail_with_note<int64_t>(name);
  }
  long long v = PyLong_AsLongLong(obj);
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
  out.reserve(static_cast<size_t>(n));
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

}  // namespace velmor
