// Turning Python calls into tasks: submit, map, submit_graph, submit_tasks and scatter, and
// gather, which fetches many values at once.
#include <fmt/format.h>

#include <limits>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/spans.hpp"
#include "python/client.hpp"
#include "python/execution.hpp"
#include "python/future.hpp"
#include "python/records_proto.hpp"
#include "python/records_proto_expand.hpp"
#include "python/serialization.hpp"
#include "python/tracing.hpp"

namespace velmor {

using client::Clock;
using client::FutureRecord;
using client::TaskKey;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::TaskSpec;
namespace counters = velmor_core::metric_counters;

namespace {

uint64_t since_ns(Clock::time_point t0) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

// A call of the form f(func, *rest, name=..., ..., **extra): the named keywords are taken out,
// the rest of the keywords stay in `extra`.
struct CallArgs {
  PyObject* func = nullptr;
  PyRef rest;
  std::vector<PyObject*> named;
  PyRef extra;  // null when no other keyword was given
};

bool split_call(const char* fname, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                CallArgs& out) {
  out.named.assign(names.size(), nullptr);
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs > 0) out.func = PyTuple_GetItem(args, 0);
  out.rest = PyRef::steal(nargs > 0 ? PyTuple_GetSlice(args, 1, nargs) : PyTuple_New(0));
  if (!out.rest) return false;
  if (kwargs != nullptr) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      size_t i = 0;
      bool named = false;
      for (const char* n : names) {
        if (PyUnicode_CompareWithASCIIString(k, n) == 0) {
          out.named[i] = v;
          named = true;
        }
        ++i;
      }
      if (named) continue;
      if (PyUnicode_CompareWithASCIIString(k, "func") == 0 && out.func == nullptr) {
        out.func = v;
        continue;
      }
      if (!out.extra) out.extra = PyRef::steal(PyDict_New());
      if (!out.extra || PyDict_SetItem(out.extra.get(), k, v) < 0) return false;
    }
  }
  if (out.func == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'func'", fname);
    return false;
  }
  return true;
}

std::optional<std::optional<int64_t>> opt_i64(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<int64_t>();
  auto v = arg_i64(obj, name);
  if (!v) return std::nullopt;
  return std::optional<int64_t>(*v);
}

// retries, velmor_nbytes and priority, checked as submit and map check them.
struct TaskOptions {
  int64_t neg_priority = 0;
  uint32_t retries = 0;
  int64_t nbytes = 0;
};

bool task_options(PyObject* priority, PyObject* retries, PyObject* nbytes, TaskOptions& out) {
  int64_t p = 0;
  if (priority != nullptr) {
    if (priority == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'NoneType' object cannot be interpreted as an integer");
      add_note_to_current("while processing 'priority'");
      return false;
    }
    auto v = arg_i64(priority, "priority");
    if (!v) return false;
    p = *v;
  }
  auto r = opt_i64(retries, "retries");
  if (!r) return false;
  auto nb = opt_i64(nbytes, "velmor_nbytes");
  if (!nb) return false;
  if (r->value_or(0) < 0) {
    raise(PyErrorKind::Value, "retries must be non-negative");
    return false;
  }
  if (r->value_or(0) > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    raise(PyErrorKind::Overflow, "retries is outside the supported u32 range");
    return false;
  }
  if (nb->value_or(0) < 0) {
    raise(PyErrorKind::Value, "velmor_nbytes must be non-negative");
    return false;
  }
  if (p == std::numeric_limits<int64_t>::min()) {
    // The priority is negated so that higher runs first; its minimum has no negation.
    raise(PyErrorKind::Overflow, fmt::format("priority {} cannot be negated", p));
    add_note_to_current("while processing 'priority'");
    return false;
  }
  out.neg_priority = -p;
  out.retries = static_cast<uint32_t>(r->value_or(0));
  out.nbytes = nb->value_or(0);
  return true;
}

PyRef placeholder(const TaskKey& key) {
  PyRef types = PyRef::steal(PyImport_ImportModule("types"));
  if (!types) return {};
  PyRef ns = PyRef::steal(PyObject_CallMethod(types.get(), "SimpleNamespace", nullptr));
  if (!ns) return {};
  PyRef k = to_py_str(key.view());
  if (!k || PyObject_SetAttrString(ns.get(), "__velmor_future_key__", k.get()) < 0) return {};
  return ns;
}

// Replaces every Future reachable through exact lists, tuples and dicts (values only) by a
// placeholder the worker resolves, and lists each replaced future's key in `deps`.
PyRef extract_futures(PyObject* value, std::vector<TaskKey>& deps) {
  if (FutureRecord* f = future_record(value)) {
    deps.push_back(f->key);
    return placeholder(f->key);
  }
  const bool is_list = PyList_CheckExact(value), is_tuple = PyTuple_CheckExact(value),
             is_dict = PyDict_CheckExact(value);
  if (!is_list && !is_tuple && !is_dict) return PyRef::borrow(value);
  if (Py_EnterRecursiveCall(" while walking submitted arguments") != 0) return {};
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  if (is_list) {
    const Py_ssize_t start_len = PyList_Size(value);
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < start_len && i < PyList_Size(value); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(value, i));
      PyRef walked = extract_futures(item.get(), deps);
      if (!walked || PyList_Append(out.get(), walked.get()) < 0) return {};
    }
    return out;
  }
  if (is_tuple) {
    const Py_ssize_t n = PyTuple_Size(value);
    PyRef out = PyRef::steal(PyTuple_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef walked = extract_futures(PyTuple_GetItem(value, i), deps);
      if (!walked) return {};
      PyTuple_SetItem(out.get(), i, walked.release());
    }
    return out;
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  PyRef items = PyRef::steal(PyDict_Items(value));
  if (!items) return {};
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* kv = PyList_GetItem(items.get(), i);
    PyRef walked = extract_futures(PyTuple_GetItem(kv, 1), deps);
    if (!walked || PyDict_SetItem(out.get(), PyTuple_GetItem(kv, 0), walked.get()) < 0) return {};
  }
  return out;
}

// functools.partial(velmor._apply_kwargs, func)
PyRef kwargs_callable(PyObject* func) {
  PyRef velmor_mod = PyRef::steal(PyImport_ImportModule("velmor"));
  if (!velmor_mod) return {};
  PyRef apply = PyRef::steal(PyObject_GetAttrString(velmor_mod.get(), "_apply_kwargs"));
  if (!apply) return {};
  PyRef functools = PyRef::steal(PyImport_ImportModule("functools"));
  if (!functools) return {};
  return PyRef::steal(PyObject_CallMethod(functools.get(), "partial", "OO", apply.get(), func));
}

std::optional<velmor_core::SharedBytes> bytes_of(PyObject* b) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(b, &data, &len) < 0) return std::nullopt;
  return velmor_core::SharedBytes::copy_of(std::string_view(data, static_cast<size_t>(len)));
}

std::optional<velmor_core::RunSpec> run_spec_of(const velmor_core::SharedBytes& func, PyObject* arg_tuple) {
  PyRef args = serialization::dumps_args(arg_tuple);
  if (!args) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(args.get(), &data, &len) < 0) return std::nullopt;
  return serialization::encode_run_spec(
      func.span(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
}

std::optional<std::string> func_name_text(PyObject* func) {
  PyRef name = funcname_of(func);
  if (!name) return std::nullopt;
  return from_py_str(name.get());
}

PyRef list_of(std::vector<PyRef>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return list;
}

PyObject* submit_impl(ClientCore& c, PyObject* args, PyObject* kwargs) {
  CallArgs a;
  if (!split_call("submit", args, kwargs, {"key", "workers", "priority", "retries", "velmor_nbytes"}, a)) return nullptr;
  std::optional<std::string> key_arg;
  if (a.named[0] != nullptr && a.named[0] != Py_None) {
    key_arg = arg_str(a.named[0], "key");
    if (!key_arg) return nullptr;
  }
  std::optional<std::vector<std::string>> workers;
  if (a.named[1] != nullptr && a.named[1] != Py_None) {
    workers = arg_str_seq(a.named[1], "workers");
    if (!workers) return nullptr;
  }
  TaskOptions opts;
  if (!task_options(a.named[2], a.named[3], a.named[4], opts)) return nullptr;
  counters::bump(counters::python.submits);
  const auto t_submit = Clock::now();

  const auto t_pickle = Clock::now();
  std::vector<TaskKey> deps;
  PyRef callable = PyRef::borrow(a.func);
  PyRef walked_kwargs;
  if (a.extra && PyDict_Size(a.extra.get()) > 0) {
    walked_kwargs = extract_futures(a.extra.get(), deps);
    if (!walked_kwargs) return nullptr;
    callable = kwargs_callable(a.func);
    if (!callable) return nullptr;
  }
  auto func_bytes = serialization::get_or_serialize_func(callable.get());
  if (!func_bytes) return nullptr;
  const Py_ssize_t npos = PyTuple_Size(a.rest.get());
  const Py_ssize_t offset = walked_kwargs ? 1 : 0;
  PyRef arg_tuple = PyRef::steal(PyTuple_New(npos + offset));
  if (!arg_tuple) return nullptr;
  if (walked_kwargs) PyTuple_SetItem(arg_tuple.get(), 0, walked_kwargs.release());
  for (Py_ssize_t i = 0; i < npos; ++i) {
    PyRef w = extract_futures(PyTuple_GetItem(a.rest.get(), i), deps);
    if (!w) return nullptr;
    PyTuple_SetItem(arg_tuple.get(), i + offset, w.release());
  }
  auto run_spec = run_spec_of(*func_bytes, arg_tuple.get());
  if (!run_spec) return nullptr;
  counters::python.cloudpickle_dumps.add(since_ns(t_pickle));

  auto number = client::take_task_numbers(c.task_counter, 1);
  if (!number.ok()) return raise(PyErrorKind::Overflow, number.error());
  const uint64_t s = number.value();
  TaskKey key;
  if (key_arg) {
    key = TaskKey(*key_arg);
  } else {
    auto f = func_name_text(a.func);
    if (!f) return nullptr;
    key = TaskKey(fmt::format("{}-{}-{}", *f, c.key_token, s));
  }
  std::unique_ptr<FutureRecord> record = std::move(c.claim_futures({key}).front());

  TaskSpec spec;
  spec.key = key;
  spec.run_spec = std::move(*run_spec);
  spec.dependencies = std::move(deps);
  spec.priority = velmor_core::Priority{opts.neg_priority, static_cast<int32_t>(s)};
  spec.expected_nbytes = opts.nbytes;
  spec.retries = opts.retries;
  if (workers) {
    std::vector<TaskKey> w;
    for (auto& name : *workers) w.emplace_back(name);
    spec.worker_restrictions = std::move(w);
  }
  spec.trace_ctx = {velmor_core::spans::new_trace_id(), velmor_core::spans::new_span_id()};
  SchedulerMessage::UpdateGraph graph;
  graph.tasks.push_back(std::move(spec));
  graph.keys.push_back(key);
  graph.client = c.id;
  if (!c.send(Message::to_scheduler(SchedulerMessage(std::move(graph))))) return raise(PyErrorKind::Runtime, send_failed_text(c));
  counters::python.submit_total.add(since_ns(t_submit));
  return new_future(std::move(record)).release();
}

// One map task's pickled arguments and dependencies. The bytes object is kept alive here, so
// its data can be read with the interpreter lock released.
struct PickledArgs {
  PyRef bytes;
  char* data = nullptr;
  Py_ssize_t len = 0;
  std::vector<TaskKey> deps;
};

// The specs of one batch of map tasks (numbers from `first_number`), their keys registered and
// their future records made. Touches no Python object but the pickled bytes it reads.
// `given`, when set, holds the caller's keys of the batch's tasks, in order.
SchedulerMessage::UpdateGraph build_map_batch(ClientCore& c, const velmor_core::SharedBytes& func,
                                              const std::string& base, uint64_t first_number,
                                              const TaskOptions& opts, std::vector<PickledArgs>& pickled,
                                              std::vector<std::unique_ptr<FutureRecord>>& records,
                                              const std::string* given) {
  SchedulerMessage::UpdateGraph graph;
  graph.tasks.reserve(pickled.size());
  graph.keys.reserve(pickled.size());
  for (size_t i = 0; i < pickled.size(); ++i) {
    const uint64_t s = first_number + i;
    TaskKey key(given != nullptr ? given[i] : fmt::format("{}-{}", base, s));
    TaskSpec spec;
    spec.key = key;
    spec.run_spec = serialization::encode_run_spec(
        func.span(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pickled[i].data),
                                              static_cast<size_t>(pickled[i].len)));
    spec.dependencies = std::move(pickled[i].deps);
    spec.priority = velmor_core::Priority{opts.neg_priority, static_cast<int32_t>(s)};
    spec.expected_nbytes = opts.nbytes;
    spec.retries = opts.retries;
    spec.trace_ctx = {velmor_core::spans::new_trace_id(), velmor_core::spans::new_span_id()};
    graph.tasks.push_back(std::move(spec));
    graph.keys.push_back(std::move(key));
  }
  records = c.claim_futures(graph.keys);
  return graph;
}

// map's arguments once read: the call, the caller's keys (one prefix, or Dask's list of one key
// per element) and the task options.
struct MapArgs {
  CallArgs call;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> key_list;
  TaskOptions opts;
};

bool read_map_args(PyObject* args, PyObject* kwargs, MapArgs& out) {
  CallArgs& a = out.call;
  if (!split_call("map", args, kwargs, {"key", "priority", "retries", "velmor_nbytes"}, a)) return false;
  if (a.named[0] != nullptr && a.named[0] != Py_None) {
    if (PyList_Check(a.named[0])) {
      out.key_list = arg_str_seq(a.named[0], "key");
      if (!out.key_list) return false;
    } else {
      out.key = arg_str(a.named[0], "key");
      if (!out.key) return false;
    }
  }
  return task_options(a.named[1], a.named[2], a.named[3], out.opts);
}

// Tasks per batch as VELMOR_MAP_BATCH_SIZE asks, with a word when it cannot be used.
uint64_t map_batch_setting() {
  const auto batch_text = velmor_base::settings::get("VELMOR_MAP_BATCH_SIZE");
  const uint64_t batch = client::map_batch_size(batch_text);
  if (batch_text) {
    const auto asked = velmor_base::settings::parse_u64(*batch_text);
    if (!asked || *asked == 0)
      velmor_base::settings::warn_unusable_once("VELMOR_MAP_BATCH_SIZE", *batch_text,
                                                "not a whole number of tasks above 0",
                                                fmt::format("the default {}", client::kDefaultMapBatch));
  }
  return batch;
}

// The iterables as lists, and the length of the shortest. False with the error set.
bool map_iterables(PyObject* rest, std::vector<PyRef>& lists, Py_ssize_t& m) {
  const Py_ssize_t niter = PyTuple_Size(rest);
  if (niter == 0) {
    raise(PyErrorKind::Type, "map() requires at least one iterable");
    return false;
  }
  m = PY_SSIZE_T_MAX;
  for (Py_ssize_t i = 0; i < niter; ++i) {
    PyRef l = PyRef::steal(PySequence_List(PyTuple_GetItem(rest, i)));
    if (!l) return false;
    m = std::min(m, PyList_Size(l.get()));
    lists.push_back(std::move(l));
  }
  return true;
}

// What every task of one map call shares: the pickled function (with the keyword arguments
// bound), the futures among those keywords, and the key prefix, group and group metadata.
struct MapShared {
  PyRef callable;  // held for the call, as the function pickle was made from it
  std::vector<TaskKey> base_deps;
  PyRef walked_kwargs;  // null without keyword arguments; then the first argument slot is free
  velmor_core::SharedBytes func;
  std::string base;
  TaskKey group, metadata;
};

bool map_shared(ClientCore& c, const MapArgs& args, Py_ssize_t m, MapShared& out) {
  const CallArgs& a = args.call;
  out.callable = PyRef::borrow(a.func);
  if (a.extra && PyDict_Size(a.extra.get()) > 0) {
    out.walked_kwargs = extract_futures(a.extra.get(), out.base_deps);
    if (!out.walked_kwargs) return false;
    out.callable = kwargs_callable(a.func);
    if (!out.callable) return false;
  }
  auto func_bytes = serialization::get_or_serialize_func(out.callable.get());
  if (!func_bytes) return false;
  out.func = std::move(*func_bytes);
  auto f = func_name_text(a.func);
  if (!f) return false;
  out.base = args.key ? *args.key : fmt::format("{}-{}", *f, c.key_token);
  const uint64_t g = c.map_counter.fetch_add(1) + 1;
  out.group = TaskKey(fmt::format("{}-call{}", out.base, g));
  out.metadata = TaskKey(client::map_group_metadata(*f, static_cast<uint64_t>(m)));
  return true;
}

// Walks and pickles the arguments of elements [begin, end) with the interpreter lock held.
// False at the first failure, with the error set; the elements before it stay in `pickled`.
bool pickle_map_args(const std::vector<PyRef>& lists, const MapShared& shared, Py_ssize_t begin, Py_ssize_t end,
                     std::vector<PickledArgs>& pickled) {
  const Py_ssize_t niter = static_cast<Py_ssize_t>(lists.size());
  pickled.clear();
  pickled.reserve(static_cast<size_t>(end - begin));
  bool failed = false;
  for (Py_ssize_t i = begin; i < end && !failed; ++i) {
    PickledArgs& p = pickled.emplace_back();
    p.deps = shared.base_deps;
    PyRef arg_tuple = PyRef::steal(PyTuple_New(niter + (shared.walked_kwargs ? 1 : 0)));
    failed = !arg_tuple;
    Py_ssize_t slot = 0;
    if (!failed && shared.walked_kwargs)
      PyTuple_SetItem(arg_tuple.get(), slot++, Py_NewRef(shared.walked_kwargs.get()));
    for (Py_ssize_t j = 0; j < niter && !failed; ++j) {
      PyRef w = extract_futures(PyList_GetItem(lists[static_cast<size_t>(j)].get(), i), p.deps);
      failed = !w;
      if (!failed) PyTuple_SetItem(arg_tuple.get(), slot++, w.release());
    }
    if (!failed) p.bytes = serialization::dumps_args(arg_tuple.get());
    failed = failed || !p.bytes || PyBytes_AsStringAndSize(p.bytes.get(), &p.data, &p.len) < 0;
    if (failed) pickled.pop_back();
  }
  return !failed;
}

// Registers one batch's tasks (numbers from `first_number`) with the interpreter lock released,
// so that tasks of earlier batches can start running meanwhile, and appends their futures. A
// failed pickling (`failed`, its error set) keeps what the tasks before it did: registered,
// and their futures made and then dropped with the others (which releases their keys); the
// first error is the one raised. False with the error set.
bool register_map_batch(ClientCore& c, const MapShared& shared, uint64_t first_number, const TaskOptions& opts,
                        const std::string* given, std::vector<PickledArgs>& pickled,
                        SchedulerMessage::UpdateGraph& graph, PyObject* futures, bool failed) {
  PyObject *err_type = nullptr, *err_value = nullptr, *err_trace = nullptr;
  if (failed) PyErr_Fetch(&err_type, &err_value, &err_trace);
  std::vector<std::unique_ptr<FutureRecord>> records;
  {
    GilRelease off;
    graph = build_map_batch(c, shared.func, shared.base, first_number, opts, pickled, records, given);
  }
  for (auto& r : records) {
    PyRef fut = new_future(std::move(r));
    if (!fut || PyList_Append(futures, fut.get()) < 0) {
      if (failed) PyErr_Restore(err_type, err_value, err_trace);
      return false;
    }
  }
  if (failed) PyErr_Restore(err_type, err_value, err_trace);
  return !failed;
}

PyObject* map_impl(ClientCore& c, PyObject* args, PyObject* kwargs) {
  MapArgs a;
  if (!read_map_args(args, kwargs, a)) return nullptr;
  const uint64_t batch = map_batch_setting();
  std::vector<PyRef> lists;
  Py_ssize_t m = 0;
  if (!map_iterables(a.call.rest.get(), lists, m)) return nullptr;
  if (a.key_list && a.key_list->size() != static_cast<size_t>(m))
    return raise(PyErrorKind::Value, fmt::format("map() got {} keys for {} elements", a.key_list->size(), m));
  uint64_t first = 0;
  if (m > 0) {
    auto numbers = client::take_task_numbers(c.task_counter, static_cast<uint64_t>(m));
    if (!numbers.ok()) return raise(PyErrorKind::Overflow, numbers.error());
    first = numbers.value();
  }
  MapShared shared;
  if (!map_shared(c, a, m, shared)) return nullptr;

  // Tasks go in batches of `batch`: their arguments are walked and pickled with the
  // interpreter lock held; their keys, specs and registrations are made, and the batch queued,
  // with the lock released; then the Python futures are made.
  PyRef futures = PyRef::steal(PyList_New(0));
  if (!futures) return nullptr;
  const size_t per_batch = static_cast<size_t>(std::min<uint64_t>(batch, static_cast<uint64_t>(m)));
  std::vector<PickledArgs> pickled;
  for (Py_ssize_t begin = 0; begin < m;) {
    const Py_ssize_t end = std::min<Py_ssize_t>(m, begin + static_cast<Py_ssize_t>(per_batch));
    const bool failed = !pickle_map_args(lists, shared, begin, end, pickled);
    SchedulerMessage::UpdateGraph graph;
    if (!register_map_batch(c, shared, first + static_cast<uint64_t>(begin), a.opts,
                            a.key_list ? a.key_list->data() + begin : nullptr, pickled, graph, futures.get(), failed))
      return nullptr;
    pickled.clear();
    graph.client = c.id;
    graph.group = shared.group;
    graph.group_metadata = shared.metadata;
    bool sent = false;
    {
      GilRelease off;
      sent = c.send(Message::to_scheduler(SchedulerMessage(std::move(graph))));
    }
    if (!sent) return raise(PyErrorKind::Runtime, send_failed_text(c));
    begin = end;
  }
  return futures.release();
}

// Registers the output keys, sends the graph and makes one future per output key.
PyObject* dispatch(ClientCore& c, std::vector<TaskSpec> specs, std::vector<TaskKey> output_keys,
                   std::optional<TaskKey> generation) {
  std::vector<std::unique_ptr<FutureRecord>> records = c.claim_futures(output_keys);
  SchedulerMessage::UpdateGraph graph;
  graph.tasks = std::move(specs);
  graph.keys = output_keys;
  graph.client = c.id;
  graph.graph_generation = std::move(generation);
  if (!c.send(Message::to_scheduler(SchedulerMessage(std::move(graph))))) return raise(PyErrorKind::Runtime, send_failed_text(c));
  std::vector<PyRef> futures;
  for (auto& rec : records) {
    PyRef f = new_future(std::move(rec));
    if (!f) return nullptr;
    futures.push_back(std::move(f));
  }
  return list_of(futures).release();
}

struct GraphArgs {
  PyRef tasks;  // a list
  std::vector<TaskKey> output_keys;
  uint64_t trace_id = 0;
};

bool graph_args(const char* fname, PyObject* args, PyObject* kwargs, GraphArgs& out) {
  static const Param params[] = {{"tasks", true}, {"output_keys", true}, {"trace_id", false}};
  PyObject* p[3] = {};
  if (!parse_args(fname, args, kwargs, params, p)) return false;
  out.tasks = PyRef::steal(PySequence_List(p[0]));
  if (!out.tasks) {
    add_note_to_current("while processing 'tasks'");
    return false;
  }
  auto keys = arg_str_seq(p[1], "output_keys");
  if (!keys) return false;
  for (auto& k : *keys) out.output_keys.emplace_back(k);
  if (p[2] != nullptr) {
    auto t = arg_u64(p[2], "trace_id");
    if (!t) return false;
    out.trace_id = *t;
  }
  return true;
}

PyObject* submit_graph_impl(ClientCore& c, PyObject* args, PyObject* kwargs) {
  GraphArgs g;
  if (!graph_args("submit_graph", args, kwargs, g)) return nullptr;
  struct Rec {
    std::string key;
    velmor_core::SharedBytes spec;
    std::vector<std::string> deps;
    int64_t priority;
    int64_t nbytes;
  };
  std::vector<Rec> recs;
  const Py_ssize_t n = PyList_Size(g.tasks.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PyList_GetItem(g.tasks.get(), i);
    const Py_ssize_t len = PyTuple_Check(t) ? PyTuple_Size(t) : -1;
    if (len != 4 && len != 5)
      return raise(PyErrorKind::Type, "graph tasks must be (key, run_spec, deps, priority[, expected_nbytes]) tuples");
    Rec r{};
    if (len == 5) {
      PyObject* nb = PyTuple_GetItem(t, 4);
      if (nb != Py_None) {
        if (!PyLong_Check(nb)) {
          PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_name(nb).c_str());
          return nullptr;
        }
        auto v = arg_i64(nb, "expected_nbytes");
        if (!v) return nullptr;
        if (*v < 0) return raise(PyErrorKind::Value, "velmor_nbytes must be non-negative");
        r.nbytes = *v;
      }
    }
    auto key = arg_str(PyTuple_GetItem(t, 0), "key");
    if (!key) return nullptr;
    r.key = std::move(*key);
    PyObject* spec = PyTuple_GetItem(t, 1);
    if (PyUnicode_Check(spec)) {
      PyErr_SetString(PyExc_TypeError, "a text cannot be taken as a sequence");
      return nullptr;
    }
    PyRef as_bytes = PyRef::steal(PyBytes_FromObject(spec));
    if (!as_bytes) return nullptr;
    auto b = bytes_of(as_bytes.get());
    if (!b) return nullptr;
    r.spec = std::move(*b);
    auto deps = arg_str_seq(PyTuple_GetItem(t, 2), "deps");
    if (!deps) return nullptr;
    r.deps = std::move(*deps);
    auto prio = arg_i64(PyTuple_GetItem(t, 3), "priority");
    if (!prio) return nullptr;
    r.priority = *prio;
    recs.push_back(std::move(r));
  }
  std::vector<TaskSpec> specs;
  specs.reserve(recs.size());
  for (auto& r : recs) {
    const uint64_t trace = g.trace_id != 0 ? g.trace_id : velmor_core::spans::new_trace_id();
    if (r.priority < std::numeric_limits<int32_t>::min() || r.priority > std::numeric_limits<int32_t>::max())
      return raise(PyErrorKind::Overflow, fmt::format("task priority {} is outside the supported i32 range", r.priority));
    TaskSpec s;
    s.key = TaskKey(r.key);
    s.run_spec = velmor_core::RunSpec::blob(std::move(r.spec));
    for (auto& d : r.deps) s.dependencies.emplace_back(d);
    s.priority = velmor_core::Priority{0, static_cast<int32_t>(r.priority)};
    s.expected_nbytes = r.nbytes;
    s.trace_ctx = {trace, velmor_core::spans::new_span_id()};
    specs.push_back(std::move(s));
  }
  return dispatch(c, std::move(specs), std::move(g.output_keys), std::nullopt);
}

// `by_reference`: the tasks take the argument objects themselves while every worker runs in this
// process (for `get`, which waits for the results); otherwise they are pickled at the call.
PyObject* submit_records(ClientCore& c, const char* fname, PyObject* args, PyObject* kwargs, bool by_reference_asked) {
  GraphArgs g;
  if (!graph_args(fname, args, kwargs, g)) return nullptr;
  std::vector<PyRef> items;
  const Py_ssize_t n = PyList_Size(g.tasks.get());
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyRef::borrow(PyList_GetItem(g.tasks.get(), i)));
  std::vector<records_proto::TaskRecord> records;
  if (!records_proto::extract_task_records(std::move(items), records)) return nullptr;
  std::vector<records_proto::Pending> pending;
  // By reference only while every worker is in this process: a task that goes over a connection
  // needs its pickle.
  const bool by_reference = by_reference_asked && c.remote_workers && c.remote_workers->load() == 0;
  if (!records_proto::records_to_pending(std::move(records), pending,
                                         by_reference ? records_proto::ArgsMode::Objects
                                                      : records_proto::ArgsMode::Pickled))
    return nullptr;
  auto specs = records_proto::finalize_task_specs(std::move(pending), g.trace_id, nullptr, {});
  if (!specs.ok()) {
    return raise(specs.error().kind == records_proto::FinalizeError::Kind::Overflow ? PyErrorKind::Overflow
                                                                                      : PyErrorKind::Runtime,
                 specs.error().message);
  }
  return dispatch(c, std::move(specs).value(), std::move(g.output_keys), TaskKey("python"));
}

PyObject* submit_tasks_impl(ClientCore& c, PyObject* args, PyObject* kwargs) {
  return submit_records(c, "submit_tasks", args, kwargs, false);
}

PyObject* submit_tasks_by_reference_impl(ClientCore& c, PyObject* args, PyObject* kwargs) {
  return submit_records(c, "_submit_tasks_by_reference", args, kwargs, true);
}

// ---------------------------------------------------------------------------
// Scatter

struct ScatterEntry {
  PyRef future;
};

bool scatter_one(ClientCore& c, PyObject* value, std::optional<std::string> given_key,
                 std::vector<velmor_core::ScatterDataSpec>& data, PyRef& future_out) {
  const uint64_t n = c.task_counter.fetch_add(1) + 1;
  TaskKey key(given_key ? *given_key : fmt::format("scatter-{}-{}", c.key_token, n));
  const int64_t nbytes = execution::get_sizeof(value);
  velmor_core::DataValue dv;
  dv.v = velmor_core::DataValue::Python{velmor_core::PyObjectRef::adopt(Py_NewRef(value))};
  PyRef cause;
  auto ser = execution::serialize_python_value_with_context(key, dv, "scatter data", &cause);
  if (!ser.ok()) {
    // The readable text, with the pickler's own exception behind it.
    raise_from(PyErrorKind::Runtime, ser.error().traceback, std::move(cause));
    return false;
  }
  velmor_core::SerializedValue sv = std::move(ser).value();
  sv.materialize_buffers();
  future_out = new_future(std::move(c.claim_futures({key}).front()));
  data.push_back(velmor_core::ScatterDataSpec{key, std::move(sv), nbytes});
  return static_cast<bool>(future_out);
}

const Param kScatterParams[] = {{"data", true},    {"workers", false}, {"broadcast", false},
                                {"direct", false}, {"timeout", false}, {"asynchronous", false}};

// Parts scatter's keywords into its own parameters (`named`) and the others (`extra`).
bool split_scatter_keywords(PyObject* kwargs, PyObject* named,
                            std::vector<std::pair<PyObject*, PyObject*>>& extra) {
  if (kwargs == nullptr) return true;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &k, &v)) {
    bool is_param = false;
    for (const auto& prm : kScatterParams) is_param |= PyUnicode_CompareWithASCIIString(k, prm.name) == 0;
    if (is_param) {
      if (PyDict_SetItem(named, k, v) < 0) return false;
    } else {
      extra.emplace_back(k, v);
    }
  }
  return true;
}

// Dask's options this scatter does not support are refused together, by name; `hash` is the
// one other keyword taken (and ignored). False with the error set.
bool refuse_unsupported_scatter_options(PyObject* const* p, bool broadcast,
                                        const std::vector<std::pair<PyObject*, PyObject*>>& extra) {
  std::vector<std::string> refused;
  if (broadcast) refused.emplace_back("broadcast");
  if (p[3] != nullptr && p[3] != Py_None) refused.emplace_back("direct");
  if (p[4] != nullptr && p[4] != Py_None) refused.emplace_back("timeout");
  if (p[5] != nullptr && p[5] != Py_None) refused.emplace_back("asynchronous");
  if (!refused.empty()) {
    std::string names;
    for (size_t i = 0; i < refused.size(); ++i) names += (i ? ", " : "") + refused[i];
    raise(PyErrorKind::NotImplemented, fmt::format("Client.scatter does not support {} yet", names));
    return false;
  }
  for (auto& [k, v] : extra) {
    auto name = from_py_str(k);
    if (!name) return false;
    if (*name != "hash") {
      raise(PyErrorKind::Type, fmt::format("scatter() got an unexpected keyword argument '{}'", *name));
      return false;
    }
    if (!arg_bool(v, "hash")) return false;
  }
  return true;
}

// Reads scatter's arguments: the data, and the workers it may go to. False with the error set.
bool read_scatter_args(PyObject* args, PyObject* kwargs, PyObject*& data,
                       std::optional<std::vector<TaskKey>>& worker_keys) {
  PyObject* p[6] = {};
  PyRef named = PyRef::steal(PyDict_New());
  std::vector<std::pair<PyObject*, PyObject*>> extra;
  if (!named) return false;
  if (!split_scatter_keywords(kwargs, named.get(), extra)) return false;
  if (!parse_args("scatter", args, named.get(), kScatterParams, p)) return false;
  std::optional<std::vector<std::string>> workers;
  if (p[1] != nullptr && p[1] != Py_None) {
    workers = arg_str_seq(p[1], "workers");
    if (!workers) return false;
  }
  bool broadcast = false;
  if (p[2] != nullptr) {
    auto b = arg_bool(p[2], "broadcast");
    if (!b) return false;
    broadcast = *b;
  }
  if (p[3] != nullptr && p[3] != Py_None && !arg_bool(p[3], "direct")) return false;
  if (p[4] != nullptr && p[4] != Py_None && !arg_f64(p[4], "timeout")) return false;
  if (p[5] != nullptr && p[5] != Py_None && !arg_bool(p[5], "asynchronous")) return false;
  if (!refuse_unsupported_scatter_options(p, broadcast, extra)) return false;
  if (workers) {
    worker_keys.emplace();
    for (auto& w : *workers) worker_keys->emplace_back(w);
  }
  data = p[0];
  return true;
}

// A list scatters item by item, into a list of futures; items appended meanwhile are left out.
PyRef scatter_list(ClientCore& c, PyObject* data, std::vector<velmor_core::ScatterDataSpec>& entries) {
  const Py_ssize_t start_len = PyList_Size(data);
  std::vector<PyRef> futures;
  for (Py_ssize_t i = 0; i < start_len && i < PyList_Size(data); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(data, i));
    PyRef f;
    if (!scatter_one(c, item.get(), std::nullopt, entries, f)) return {};
    futures.push_back(std::move(f));
  }
  return list_of(futures);
}

// The text of each of a dict's keys, in its items' order.
std::optional<std::vector<std::string>> scatter_key_texts(PyObject* items) {
  const Py_ssize_t n = PyList_Size(items);
  std::vector<std::string> texts;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef s = PyRef::steal(PyObject_Str(PyTuple_GetItem(PyList_GetItem(items, i), 0)));
    if (!s) return std::nullopt;
    auto t = from_py_str(s.get());
    if (!t) return std::nullopt;
    texts.push_back(std::move(*t));
  }
  return texts;
}

// Keys given to scatter must be new: neither repeated nor known to the scheduler. False with
// the error set.
bool check_new_scatter_keys(ClientCore& c, const std::vector<std::string>& texts) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> repeats;
  for (auto& t : texts) {
    if (!seen.insert(t).second) repeats.push_back(t);
  }
  if (!repeats.empty()) {
    raise(PyErrorKind::Runtime, "Cannot scatter duplicate keys: " + client::debug_text_list(repeats));
    return false;
  }
  if (texts.empty()) return true;
  std::vector<TaskKey> keys;
  for (auto& t : texts) keys.emplace_back(t);
  PyRef state = PyRef::steal(get_scheduler_state(c, std::move(keys), false));
  if (!state) return false;
  PyObject* tasks = PyDict_GetItemString(state.get(), "tasks");
  if (tasks == nullptr || PyList_Size(tasks) <= 0) return true;
  std::vector<std::string> existing;
  for (Py_ssize_t i = 0; i < PyList_Size(tasks); ++i) {
    PyObject* k = PyDict_GetItemString(PyList_GetItem(tasks, i), "key");
    if (k == nullptr) continue;
    auto t = from_py_str(k);
    if (!t) return false;
    existing.push_back(std::move(*t));
  }
  raise(PyErrorKind::Runtime, "Cannot scatter to existing keys: " + client::debug_text_list(existing));
  return false;
}

// A dict scatters each value under the text of its key, into a dict of futures by the same keys.
PyRef scatter_dict(ClientCore& c, PyObject* data, std::vector<velmor_core::ScatterDataSpec>& entries) {
  PyRef items = PyRef::steal(PyDict_Items(data));
  if (!items) return {};
  auto texts = scatter_key_texts(items.get());
  if (!texts || !check_new_scatter_keys(c, *texts)) return {};
  PyRef result = PyRef::steal(PyDict_New());
  if (!result) return {};
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* kv = PyList_GetItem(items.get(), i);
    PyRef f;
    if (!scatter_one(c, PyTuple_GetItem(kv, 1), (*texts)[static_cast<size_t>(i)], entries, f)) return {};
    if (PyDict_SetItem(result.get(), PyTuple_GetItem(kv, 0), f.get()) < 0) return {};
  }
  return result;
}

PyObject* scatter_impl(ClientCore& c, PyObject* args, PyObject* kwargs) {
  PyObject* data = nullptr;
  std::optional<std::vector<TaskKey>> worker_keys;
  if (!read_scatter_args(args, kwargs, data, worker_keys)) return nullptr;
  std::vector<velmor_core::ScatterDataSpec> entries;
  PyRef result;
  if (PyList_CheckExact(data)) {
    result = scatter_list(c, data, entries);
  } else if (PyDict_CheckExact(data)) {
    result = scatter_dict(c, data, entries);
  } else if (!scatter_one(c, data, std::nullopt, entries, result)) {
    return nullptr;
  }
  if (!result) return nullptr;
  SchedulerMessage::ScatterData msg{std::move(entries), c.id, std::move(worker_keys)};
  if (!c.send(Message::to_scheduler(SchedulerMessage(std::move(msg))))) return raise(PyErrorKind::Runtime, send_failed_text(c));
  return result.release();
}

// ---------------------------------------------------------------------------
// Gather

// The values of a flat sequence of futures, as a list.
PyObject* gather_list(ClientCore& c, PyObject* seq, PyObject* timeout_arg) {
  PyRef holder;
  auto futures = convert_futures(seq, holder);
  if (!futures) return nullptr;
  double seconds = 0;
  auto timeout = convert_timeout(timeout_arg, "timeout", &seconds);
  if (!timeout) return nullptr;
  std::vector<TaskKey> keys;
  keys.reserve(futures->size());
  for (const FutureRecord* f : *futures) keys.push_back(f->key);
  const auto start = Clock::now();
  client::GatherWait g = client::start_gather(c.table, std::move(keys), *futures);
  // Any way out but the end leaves the keys' outcomes where they are.
  struct Uncount {
    client::GatherWait& g;
    ~Uncount() { client::finish_gather(g, false); }
  } uncount{g};
  if (g.settled_error) return raise_task_error(*g.settled_error);
  // Only what is not here yet is asked for: an answer for a key whose outcome is already stored
  // would arrive after the caller may have let the key go and reused its name.
  if (!g.to_ask.empty()) {
    c.send(Message::to_scheduler(SchedulerMessage(SchedulerMessage::ClientDesires{std::move(g.to_ask), c.id})));
  }
  velmor_worker::LentThread lent;
  for (bool done = false; !done;) {
    if (PyErr_CheckSignals() < 0) return nullptr;
    client::WaitOutcome o;
    {
      GilRelease off;
      o = client::gather_wait_slice(g, start, *timeout, waiting_slice_end(lent));
    }
    switch (o.end) {
      case client::WaitEnd::SliceOver: break;
      case client::WaitEnd::Ready: done = true; break;
      case client::WaitEnd::TimedOut: {
        std::string hint;
        {
          GilRelease off;
          hint = client::stall_hint(*c.backend, c.pending_queries, g.keys);
        }
        return raise(PyErrorKind::Timeout,
                     fmt::format("gather() timed out after {}s{}", velmor_base::f64_plain(seconds), hint));
      }
      case client::WaitEnd::Cancelled:
        return raise(PyErrorKind::Cancelled, fmt::format("Future {} was cancelled by client.restart()", o.key.view()));
      case client::WaitEnd::Disconnected:
        return raise(PyErrorKind::Connection, fmt::format("Connection to scheduler closed before gather completed{}.",
                                                          client::reason_suffix(o.reason)));
      case client::WaitEnd::Failed: return raise_task_error(o.error);
    }
  }
  // Every outcome is stored by now: they are taken under one lock and made into values in one
  // pass, and only one that went missing meanwhile (a restart, a destroyed future) goes
  // through the full wait.
  const std::vector<client::SharedOutcome> outcomes = client::stored_outcomes(*futures);
  PyRef values = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(futures->size())));
  if (!values) return nullptr;
  for (size_t i = 0; i < futures->size(); ++i) {
    FutureRecord& f = const_cast<FutureRecord&>(*(*futures)[i]);
    PyObject* v = outcomes[i] ? outcome_value(outcomes[i], f, 1) : wait_for_result(f, *timeout, seconds);
    if (v == nullptr) return nullptr;
    PyList_SetItem(values.get(), static_cast<Py_ssize_t>(i), v);
  }
  client::finish_gather(g);
  return values.release();
}

// Dask's Client takes one future, or futures anywhere inside lists, tuples and dicts, and gives
// the values in the same structure. Nesting beyond this depth is left as it is.
constexpr int kGatherNestingLimit = 64;

bool is_gather_container(PyObject* obj) {
  return PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj);
}

// Appends the futures inside `obj`, in walk order (a dict's values in its order).
bool collect_futures(PyObject* obj, PyObject* out, int depth) {
  if (future_record(obj) != nullptr) return PyList_Append(out, obj) == 0;
  if (depth >= kGatherNestingLimit || !is_gather_container(obj)) return true;
  if (PyDict_CheckExact(obj)) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &k, &v))
      if (!collect_futures(v, out, depth + 1)) return false;
    return true;
  }
  PyRef items = PyRef::steal(PySequence_List(obj));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i)
    if (!collect_futures(PyList_GetItem(items.get(), i), out, depth + 1)) return false;
  return true;
}

// `obj` with each future replaced by the next of `values`, containers rebuilt as their kind.
PyRef replace_futures(PyObject* obj, PyObject* values, Py_ssize_t& next, int depth) {
  if (future_record(obj) != nullptr) return PyRef::borrow(PyList_GetItem(values, next++));
  if (depth >= kGatherNestingLimit || !is_gather_container(obj)) return PyRef::borrow(obj);
  if (PyDict_CheckExact(obj)) {
    PyRef out = PyRef::steal(PyDict_New());
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (out && PyDict_Next(obj, &pos, &k, &v)) {
      PyRef r = replace_futures(v, values, next, depth + 1);
      if (!r || PyDict_SetItem(out.get(), k, r.get()) < 0) return {};
    }
    return out;
  }
  PyRef items = PyRef::steal(PySequence_List(obj));
  if (!items) return {};
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyRef r = replace_futures(PyList_GetItem(items.get(), i), values, next, depth + 1);
    if (!r) return {};
    PyList_SetItem(items.get(), i, r.release());
  }
  return PyTuple_CheckExact(obj) && depth > 0 ? PyRef::steal(PyList_AsTuple(items.get())) : items;
}

// A flat sequence of futures gives a list of their values; any other structure (one future, a
// dict, nested containers, other objects beside the futures) comes back in its own shape.
PyObject* gather_impl(ClientCore& c, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"futures", true}, {"timeout", false}};
  PyObject* p[2] = {};
  if (!parse_args("gather", args, kwargs, params, p)) return nullptr;
  PyObject* arg = p[0];
  bool flat = !PyDict_Check(arg) && future_record(arg) == nullptr && is_gather_container(arg);
  for (Py_ssize_t i = 0; flat && i < PySequence_Size(arg); ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(arg, i));
    flat = item && future_record(item.get()) != nullptr;
  }
  PyErr_Clear();
  if (flat || (future_record(arg) == nullptr && !is_gather_container(arg))) return gather_list(c, arg, p[1]);
  PyRef found = PyRef::steal(PyList_New(0));
  if (!found || !collect_futures(arg, found.get(), 0)) return nullptr;
  PyRef values = PyRef::steal(gather_list(c, found.get(), p[1]));
  if (!values) return nullptr;
  Py_ssize_t next = 0;
  return replace_futures(arg, values.get(), next, 0).release();
}

template <PyObject* (*F)(ClientCore&, PyObject*, PyObject*)>
PyObject* entry_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  GilEntry mark;
  return call_from_python<PyObject*>(nullptr, [&] { return F(*client_core(self), args, kwargs); });
}

}  // namespace

PyObject* client_submit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_method<&submit_impl>(self, args, kwargs);
}
PyObject* client_map(PyObject* self, PyObject* args, PyObject* kwargs) { return entry_method<&map_impl>(self, args, kwargs); }
PyObject* client_scatter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_method<&scatter_impl>(self, args, kwargs);
}
PyObject* client_gather(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_method<&gather_impl>(self, args, kwargs);
}
PyObject* client_submit_graph(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_method<&submit_graph_impl>(self, args, kwargs);
}
PyObject* client_submit_tasks(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_method<&submit_tasks_impl>(self, args, kwargs);
}
PyObject* client_submit_tasks_by_reference(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_method<&submit_tasks_by_reference_impl>(self, args, kwargs);
}

}  // namespace velmor
