// Module functions over the process-wide diagnostics. None starts a thread or talks to a
// peer: each runs on the calling thread, holding the interpreter lock.
#include "python/tracing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/tls.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "core/spans.hpp"

namespace velmor {
namespace {

namespace spans = velmor_core::spans;
namespace metrics = velmor_core::metric_counters;

// Rejects every argument of a function that takes none.
bool no_args(const char* name, PyObject* args, PyObject* kwargs) {
  return parse_args(name, args, kwargs, std::span<const Param>{}, std::span<PyObject*>{});
}

// `Py_RETURN_NONE` is a macro with its own return statement, so it needs a function around it to
// be usable in a `return` expression.
PyObject* none() { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// Metrics

// Key objects made once per process: `get_metrics` builds three dictionaries per call.
template <size_t N>
class KeyCache {
 public:
  // Null with an exception set when a key cannot be made.
  PyObject* const* get(const std::array<std::string_view, N>& names) {
    // Once every slot is filled, later calls return the array without looking at the names. The
    // flag and slots have no lock of their own; the interpreter lock held by the callers keeps
    // them consistent.
    if (ready_) return objs_.data();
    for (size_t i = 0; i < N; ++i) {
      // A call that failed part way leaves its finished keys in place, so the next call makes just
      // the missing ones instead of leaking the old objects.
      if (objs_[i] != nullptr) continue;
      objs_[i] = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
      if (objs_[i] == nullptr) return nullptr;
    }
    ready_ = true;
    return objs_.data();
  }

 private:
  // The braces null every slot, which the test in `get` relies on. These are raw owned references
  // with no release, so the keys live as long as the process and nothing touches Python when the
  // static caches are destroyed.
  std::array<PyObject*, N> objs_{};
  bool ready_ = false;
};

KeyCache<metrics::kSchedulerKeyCount> g_scheduler_keys;
KeyCache<metrics::kWorkerKeyCount> g_worker_keys;
KeyCache<metrics::kPythonKeyCount> g_python_keys;

// Builds a dictionary by pairing `names[i]` with `values[i]`; the shared `N` makes a length
// mismatch a compile error. An empty result means that a Python exception is set.
template <size_t N>
PyRef metric_dict(KeyCache<N>& cache, const std::array<std::string_view, N>& names,
                  const std::array<double, N>& values) {
  PyObject* const* keys = cache.get(names);
  if (keys == nullptr) return {};
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  for (size_t i = 0; i < N; ++i) {
    PyRef v = PyRef::steal(PyFloat_FromDouble(values[i]));
    // `PyDict_SetItem` takes its own references to key and value, so `v` still releases its own
    // and the cached key stays owned by the cache.
    if (!v || PyDict_SetItem(d.get(), keys[i], v.get()) < 0) return {};
  }
  return d;
}

PyObject* get_metrics(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("get_metrics", args, kwargs)) return nullptr;
  // One snapshot feeds all three dictionaries, so they come from the same read of the counters.
  const metrics::MetricsSnapshot s = metrics::read_metrics();
  PyRef sched = metric_dict(g_scheduler_keys, metrics::kSchedulerKeys, s.scheduler);
  if (!sched) return nullptr;
  PyRef work = metric_dict(g_worker_keys, metrics::kWorkerKeys, s.worker);
  if (!work) return nullptr;
  PyRef py = metric_dict(g_python_keys, metrics::kPythonKeys, s.python);
  if (!py) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  // As above, the outer dictionary holds its own references, and the three inner `PyRef`s drop
  // theirs on every path. A failure returns null with the exception left set for the interpreter.
  if (!out || PyDict_SetItemString(out.get(), "scheduler", sched.get()) < 0 ||
      PyDict_SetItemString(out.get(), "worker", work.get()) < 0 ||
      PyDict_SetItemString(out.get(), "python", py.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

PyObject* reset_metrics(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("reset_metrics", args, kwargs)) return nullptr;
  metrics::reset_metrics();
  return none();
}

// ---------------------------------------------------------------------------
// Spans

PyObject* enable_tracing(PyObject*, PyObject* args, PyObject* kwargs) {
  // The flag beside each name says whether the argument is required. An optional one that was not
  // passed leaves its slot null, which is why `a[0]` is tested before it is converted.
  static constexpr Param params[] = {{"capacity", false}};
  PyObject* a[1];
  if (!parse_args("enable_tracing", args, kwargs, params, a)) return nullptr;
  // This default is repeated by hand in the signature text of `kEnableTracingDoc`; change both
  // together.
  uint64_t capacity = 1000000;
  if (a[0] != nullptr) {
    auto c = arg_u64(a[0], "capacity");
    if (!c) return nullptr;
    capacity = *c;
  }
  // A scheduler started later with its dashboard reads the capacity back from here; the
  // settings module serialises the write against every reader of the environment.
  spans::publish_tracing_capacity(capacity);
  spans::enable_tracing(capacity);
  return none();
}

PyObject* disable_tracing(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("disable_tracing", args, kwargs)) return nullptr;
  spans::disable_tracing();
  return none();
}

// A span whose end precedes its start counts as zero. With start 500 and end 200, plain unsigned
// subtraction would wrap to a number close to 2^64 and ruin the average and maximum.
uint64_t duration_of(const spans::SpanEvent& e) { return e.end_ns > e.start_ns ? e.end_ns - e.start_ns : 0; }

PyRef u64_obj(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

// Converts one span into a dictionary, giving an empty `PyRef` with an exception set on the first
// failure. Texts go through the lossy conversion, the one `get_trace_report` uses too.
PyRef span_dict(const spans::SpanEvent& e) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  // The list is created at full length with null slots, and the loop must fill each before Python
  // code sees it. Leaving early is fine, since freeing a list tolerates null slots.
  PyRef keys = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(e.keys.size())));
  if (!keys) return {};
  for (size_t i = 0; i < e.keys.size(); ++i) {
    PyRef k = to_py_str_lossy(e.keys[i]);
    if (!k) return {};
    // `PyList_SetItem` steals the reference, even when it fails, hence `release`. Passing
    // `k.get()` would leave two owners for one reference and free the string too early.
    PyList_SetItem(keys.get(), static_cast<Py_ssize_t>(i), k.release());
  }
  PyRef meta = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(e.metadata.size())));
  if (!meta) return {};
  for (size_t i = 0; i < e.metadata.size(); ++i) {
    PyRef k = to_py_str_lossy(e.metadata[i].first);
    PyRef v = to_py_str_lossy(e.metadata[i].second);
    if (!k || !v) return {};
    // Unlike `PyList_SetItem`, `PyTuple_Pack` takes new references, so `k` and `v` still drop
    // theirs at the end of the iteration. The new tuple itself is handed over to the list.
    PyObject* pair = PyTuple_Pack(2, k.get(), v.get());
    if (pair == nullptr) return {};
    PyList_SetItem(meta.get(), static_cast<Py_ssize_t>(i), pair);
  }
  // An absent count becomes `None`, which keeps it distinct from a recorded count of 0.
  PyRef count = e.count ? u64_obj(*e.count) : PyRef::borrow(Py_None);
  // The chain stops at the first entry that fails, so later entries are not stored and that first
  // exception is the one reported.
  if (!set_item(d.get(), "trace_id", u64_obj(e.trace_id)) || !set_item(d.get(), "span_id", u64_obj(e.span_id)) ||
      !set_item(d.get(), "parent_span_id", u64_obj(e.parent_span_id)) ||
      !set_item(d.get(), "name", to_py_str_lossy(e.name)) || !set_item(d.get(), "start_ns", u64_obj(e.start_ns)) ||
      !set_item(d.get(), "end_ns", u64_obj(e.end_ns)) || !set_item(d.get(), "duration_ns", u64_obj(duration_of(e))) ||
      !set_item(d.get(), "count", std::move(count)) || !set_item(d.get(), "keys", std::move(keys)) ||
      !set_item(d.get(), "metadata", std::move(meta))) {
    return {};
  }
  return d;
}

PyObject* get_spans(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("get_spans", args, kwargs)) return nullptr;
  // The batch is copied out as native values before any Python object is made. If a later
  // conversion fails, the partly filled list is dropped and the caller gets the exception rather
  // than a shortened list.
  std::vector<spans::SpanEvent> taken = spans::take_spans();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(taken.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < taken.size(); ++i) {
    PyRef d = span_dict(taken[i]);
    if (!d) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list.release();
}

// Per name in byte order: average, median and 99th percentile and maximum of the durations,
// in microseconds.
std::string trace_report(const std::vector<spans::SpanEvent>& taken) {
  if (taken.empty()) return "No spans collected. Call enable_tracing() before running tasks.";
  // The keys are views and not copies, so the names they point at must outlive the map. The
  // ordered map is what gives the report its byte order.
  std::map<std::string_view, std::vector<uint64_t>> by_name;
  for (const auto& e : taken) by_name[e.name].push_back(duration_of(e));
  std::string out = fmt::format("=== Trace Analysis ({} spans) ===\n\n", taken.size());
  out += "Span Timings (\u03bcs):\n";
  out += fmt::format("{:30} {:>10} {:>10} {:>10} {:>10}\n", "", "avg", "p50", "p99", "max");
  for (auto& [name, durations] : by_name) {
    // Both percentiles index into the sorted order, and `back()` is the maximum only after this
    // sort.
    std::sort(durations.begin(), durations.end());
    const size_t n = durations.size();
    // Summed wide: many long spans would overflow 64 bits.
    unsigned __int128 sum = 0;
    for (uint64_t d : durations) sum += d;
    // A group exists only once a duration has been pushed into it, so `n` is at least 1 and the
    // division is defined. Dividing by 1000 turns nanoseconds into microseconds.
    const double avg = static_cast<double>(sum) / static_cast<double>(n) / 1000.0;
    // For an even count this is the upper of the two middle values: durations of 1000, 2000, 3000
    // and 4000 ns give index 2, so 3.0.
    const double p50 = static_cast<double>(durations[n / 2]) / 1000.0;
    // The index rounds down and stays below `n`. With 200 durations it is 198, the second largest;
    // with 100 or fewer it is `n - 1`, so p99 equals the maximum.
    const double p99 = static_cast<double>(durations[n * 99 / 100]) / 1000.0;
    const double max = static_cast<double>(durations.back()) / 1000.0;
    // The widths match the heading line above. A name longer than 30 characters is not cut and
    // pushes its row's figures to the right.
    out += fmt::format("{:<30} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f}\n", name, avg, p50, p99, max);
  }
  return out;
}

PyObject* get_trace_report(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("get_trace_report", args, kwargs)) return nullptr;
  // If the text cannot be converted, the empty `PyRef` releases as null, which tells the
  // interpreter that an exception is set.
  return to_py_str_lossy(trace_report(spans::take_spans())).release();
}

PyObject* record_span(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"name", true},     {"start_ns", true},        {"end_ns", true},
                                     {"trace_id", false}, {"parent_span_id", false}, {"count", false},
                                     {"keys", false}};
  PyObject* a[7];
  if (!parse_args("record_span", args, kwargs, params, a)) return nullptr;
  if (!PyUnicode_Check(a[0])) {
    arg_str(a[0], "name");  // raises the conversion's TypeError with its note
    return nullptr;
  }
  Py_ssize_t name_len = 0;
  // The pointer refers to a UTF-8 buffer cached inside the string object. It is valid while that
  // argument lives, which covers the rest of this call, so the name is not copied.
  const char* name_p = PyUnicode_AsUTF8AndSize(a[0], &name_len);
  // Reached for a string that UTF-8 cannot encode, such as one with a lone surrogate. The note
  // tells the caller which argument was at fault.
  if (name_p == nullptr) {
    add_note_to_current("while processing 'name'");
    return nullptr;
  }
  auto start = arg_u64(a[1], "start_ns");
  if (!start) return nullptr;
  auto end = arg_u64(a[2], "end_ns");
  if (!end) return nullptr;
  uint64_t trace_id = 0, parent = 0;
  // Left out, the two ids stay 0. An explicit `None` is not treated as left out here, unlike for
  // `count` and `keys` below, and goes to the integer conversion.
  if (a[3] != nullptr) {
    auto v = arg_u64(a[3], "trace_id");
    if (!v) return nullptr;
    trace_id = *v;
  }
  if (a[4] != nullptr) {
    auto v = arg_u64(a[4], "parent_span_id");
    if (!v) return nullptr;
    parent = *v;
  }
  std::optional<uint64_t> count;
  if (a[5] != nullptr && a[5] != Py_None) {
    count = arg_u64(a[5], "count");
    // `count` was just assigned from the conversion, so empty here means failure, not a missing
    // argument; that case never enters this block.
    if (!count) return nullptr;
  }
  std::vector<std::string> keys;
  if (a[6] != nullptr && a[6] != Py_None) {
    auto k = arg_str_seq(a[6], "keys");
    if (!k) return nullptr;
    keys = std::move(*k);
  }
  spans::SpanEvent event;
  event.span_id = spans::new_span_id();
  event.trace_id = trace_id;
  event.parent_span_id = parent;
  event.start_ns = *start;
  event.end_ns = *end;
  event.count = count;
  event.keys = std::move(keys);
  // Interning takes a lock; with recording off the record is dropped anyway.
  if (spans::tracing_enabled()) {
    // The view points into the caller's string, so the event is given the interned name and not
    // the view itself.
    event.name = spans::intern_span_name(std::string_view(name_p, static_cast<size_t>(name_len)));
    spans::record_span(std::move(event));
  }
  return none();
}

PyObject* now_ns(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("now_ns", args, kwargs)) return nullptr;
  return PyLong_FromUnsignedLongLong(spans::now_ns());
}

PyObject* new_trace_id(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("new_trace_id", args, kwargs)) return nullptr;
  return PyLong_FromUnsignedLongLong(spans::new_trace_id());
}

PyObject* new_span_id(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_args("new_span_id", args, kwargs)) return nullptr;
  return PyLong_FromUnsignedLongLong(spans::new_span_id());
}

// ---------------------------------------------------------------------------
// Validation and TLS material

PyObject* enable_validation(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"enabled", true}};
  PyObject* a[1];
  if (!parse_args("enable_validation", args, kwargs, params, a)) return nullptr;
  auto on = arg_bool(a[0], "enabled");
  // This tests whether the conversion worked, not the flag's value: `enable_validation(False)`
  // yields an optional holding false, passes here and switches validation off.
  if (!on) return nullptr;
  velmor_core::scheduler::set_validation_enabled(*on);
  return none();
}

PyObject* generate_tls_material(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"subject_alt_names", true}};
  PyObject* a[1];
  if (!parse_args("generate_tls_material", args, kwargs, params, a)) return nullptr;
  auto names = arg_str_seq(a[0], "subject_alt_names");
  if (!names) return nullptr;
  auto pems = velmor_comm::generate_self_signed_pems(*names);
  // A generation failure carries its own text into the Python exception. No tuple is built, so the
  // caller never receives a certificate without its key.
  if (!pems.ok()) return raise(PyErrorKind::Runtime, pems.error().display());
  PyRef cert = to_py_str(pems.value().first);
  if (!cert) return nullptr;
  PyRef key = to_py_str(pems.value().second);
  if (!key) return nullptr;
  // The order is part of the interface: certificate first, private key second. The tuple takes its
  // own references and the two locals release theirs.
  return PyTuple_Pack(2, cert.get(), key.get());
}

// ---------------------------------------------------------------------------
// funcname

// The attribute when it can be read, else null; a lookup error is cleared, never raised.
PyRef attr_or_null(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  // Clears whatever the lookup raised, including an error thrown by a property. Left pending, it
  // would turn a later successful return into a `SystemError`.
  if (v == nullptr) PyErr_Clear();
  return PyRef::steal(v);
}

// `obj.__name__` when it is a text.
PyRef text_name(PyObject* obj) {
  PyRef n = attr_or_null(obj, "__name__");
  // A `__name__` that is not a string counts as missing, so the caller moves on to its next
  // fallback.
  if (n && PyUnicode_Check(n.get())) return n;
  return {};
}

PyObject* funcname(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"func", true}};
  PyObject* a[1];
  if (!parse_args("funcname", args, kwargs, params, a)) return nullptr;
  return funcname_of(a[0]).release();
}

// ---------------------------------------------------------------------------

constexpr const char* kGetMetricsDoc = "get_metrics()\n--\n\nGet all metrics as a dictionary.";
// CPython splits a docstring at the `--` line: the part before it becomes the function's text
// signature and the rest its visible help. The separator and the blank line after it must stay
// exactly so.
constexpr const char* kResetMetricsDoc = "reset_metrics()\n--\n\nReset all metrics to zero.";
constexpr const char* kEnableTracingDoc =
    "enable_tracing(capacity=1000000)\n--\n\nEnable span collection with given capacity";
constexpr const char* kDisableTracingDoc = "disable_tracing()\n--\n\nDisable span collection";
constexpr const char* kGetSpansDoc = "get_spans()\n--\n\nGet collected spans as list of dicts";
constexpr const char* kGetTraceReportDoc = "get_trace_report()\n--\n\nGet trace report as formatted string";
constexpr const char* kRecordSpanDoc =
    "record_span(name, start_ns, end_ns, trace_id=0, parent_span_id=0, count=None, keys=None)\n--\n\n"
    "Record a span measured in Python.\n\n"
    "trace_id links related client spans and the scheduler and worker spans they lead to\n"
    "into one trace (0 when the caller does not care). count is the number of items\n"
    "processed (for example tasks serialized). keys lists the task keys the span pertains\n"
    "to, so that per-task story queries find it.";
constexpr const char* kNowNsDoc =
    "now_ns()\n--\n\nGet current timestamp in nanoseconds (for manual span recording)";
constexpr const char* kNewTraceIdDoc = "new_trace_id()\n--\n\nAllocate a fresh trace id (Python-facing).";
constexpr const char* kNewSpanIdDoc =
    "new_span_id()\n--\n\nAllocate a fresh span id.\n\n"
    "Pair it with record_span when a parent span id is wanted that other spans can reference.";
constexpr const char* kEnableValidationDoc =
    "enable_validation(enabled)\n--\n\nEnable or disable scheduler state validation.\n\n"
    "When enabled, invariants are checked after every transition batch.";
constexpr const char* kGenerateTlsMaterialDoc =
    "generate_tls_material(subject_alt_names)\n--\n\n"
    "Generate a self-signed certificate and its private key.\n\n"
    "Each name becomes a DNS name unless it parses as an IP address (then an IP name).\n"
    "Returns (cert_pem, key_pem). The package's Python side uses it when bringing up a\n"
    "hosted cluster: with the scheduler's public IP address as a name, certificate and key\n"
    "go to the scheduler side and the certificate alone to the client as its tls_ca_file.";
constexpr const char* kFuncnameDoc =
    "funcname(func)\n--\n\nGet the name of a Python function (similar to dask.utils.funcname)";

// Each row ties the Python name to a wrapped function and its docstring. The functions repeat
// their name as a literal when parsing arguments, so a rename must change both places.
constexpr FunctionDef kTracingFunctions[] = {
    {"get_metrics", &entry<get_metrics>, kGetMetricsDoc},
    {"reset_metrics", &entry<reset_metrics>, kResetMetricsDoc},
    {"enable_tracing", &entry<enable_tracing>, kEnableTracingDoc},
    {"disable_tracing", &entry<disable_tracing>, kDisableTracingDoc},
    {"get_spans", &entry<get_spans>, kGetSpansDoc},
    {"get_trace_report", &entry<get_trace_report>, kGetTraceReportDoc},
    {"record_span", &entry<record_span>, kRecordSpanDoc},
    {"now_ns", &entry<now_ns>, kNowNsDoc},
    {"new_trace_id", &entry<new_trace_id>, kNewTraceIdDoc},
    {"new_span_id", &entry<new_span_id>, kNewSpanIdDoc},
};

constexpr FunctionDef kValidationAndTlsFunctions[] = {
    {"enable_validation", &entry<enable_validation>, kEnableValidationDoc},
    {"generate_tls_material", &entry<generate_tls_material>, kGenerateTlsMaterialDoc},
};

constexpr FunctionDef kFuncnameFunctions[] = {
    {"funcname", &entry<funcname>, kFuncnameDoc},
};

}  // namespace

PyRef funcname_of(PyObject* func) {
  PyRef name;
  // The inner callable comes first, so `functools.partial(f, 1)` is named after `f`. When `func`
  // exists but has no text name, the object's own name is tried next.
  if (PyRef inner = attr_or_null(func, "func")) name = text_name(inner.get());
  if (!name) name = text_name(func);
  if (name) {
    // The comparison returns 0 on equality and does not raise, so no error check is needed.
    // `functools.partial(lambda x: x)` therefore gives "lambda" as well.
    const int is_lambda = PyUnicode_CompareWithASCIIString(name.get(), "<lambda>");
    return is_lambda == 0 ? to_py_str("lambda") : name;
  }
  PyObject* s = PyObject_Str(func);
  if (s != nullptr) return PyRef::steal(s);
  // A `__str__` that raises must not leave its exception pending beside a valid result, so it is
  // cleared before the fixed name is used.
  PyErr_Clear();
  return to_py_str("func");
}

int velmor_add_tracing_functions(PyObject* module) {
  return add_functions(module, kTracingFunctions) ? 0 : -1;
}

int velmor_add_validation_and_tls_functions(PyObject* module) {
  return add_functions(module, kValidationAndTlsFunctions) ? 0 : -1;
}

int velmor_add_funcname_function(PyObject* module) {
  return add_functions(module, kFuncnameFunctions) ? 0 : -1;
}

}  // namespace velmor
