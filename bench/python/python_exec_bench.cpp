// Python task execution, value serialization and expression expansion against their
// plain-Python baselines, in one run on an embedded interpreter.
#include <benchmark/benchmark.h>

#include <Python.h>

#include <string>
#include <vector>

#include "core/pyref.hpp"
#include "pynative/blob_builder.hpp"
#include "python/binding.hpp"
#include "python/execution.hpp"
#include "python/pickle_emit.hpp"
#include "python/records_proto.hpp"
#include "python/records_proto_expand.hpp"
#include "python/serialization.hpp"

namespace {

using velmor::PyRef;
namespace ex = velmor::execution;
namespace rp = velmor::records_proto;

// Namespace shared by all the Python snippets below. main fills it before any benchmark runs, and
// whatever one snippet defines stays visible to later ones: roundtrip finds val here, and
// pickle_all finds recs.
PyObject* g_globals = nullptr;

// Goes through the Python builtins: exec accepts statements and yields None, while eval accepts a
// single expression and yields its value. An exception is printed and comes back as an empty
// reference. The lock is taken here, so callers may call it before taking their own, as most
// benchmarks do, or while holding it, as bytes_of does.
PyRef run(const char* code, bool eval = false) {
  velmor::GilAcquire lock;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef r = PyRef::steal(PyObject_CallMethod(builtins.get(), eval ? "eval" : "exec", "sO", code, g_globals));
  if (!r) PyErr_Print();
  return r;
}

// The expression must evaluate to a bytes object. The pointer from PyBytes_AsStringAndSize refers
// to storage inside that object, so the copy has to be made while b still holds it.
velmor_core::SharedBytes bytes_of(const char* expr) {
  velmor::GilAcquire lock;
  PyRef b = run(expr, true);
  char* d = nullptr;
  Py_ssize_t n = 0;
  PyBytes_AsStringAndSize(b.get(), &d, &n);
  return velmor_core::SharedBytes::copy_of(std::string_view(d, static_cast<size_t>(n)));
}

// ---------------------------------------------------------------------------
// One trivial task: the executor hook against calling the function directly.

void BM_ExecuteTask(benchmark::State& state) {
  // Static, so the pickling happens once and all eight threads share one spec. The two halves are
  // the pickled function and its pickled argument tuple, here adding 1 and 2.
  static velmor_core::RunSpec spec = *velmor_core::RunSpec::split(bytes_of("cloudpickle.dumps(lambda a, b: a + b)"),
                                                                  bytes_of("pickle.dumps((1, 2))"));
  velmor_core::TaskKey key("('add', 0)");
  // The interpreter lock is not held around this loop: a thread keeping it for all its iterations
  // would shut out the other seven.
  for (auto _ : state) {
    auto out = ex::execute_python_task(spec, {}, 0, 0, key);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteTask)->Threads(1)->Threads(8)->UseRealTime();

void BM_DirectCall(benchmark::State& state) {
  PyRef fn = run("lambda a, b: a + b", true);
  PyRef args = run("(1, 2)", true);
  // Taken once outside the loop, so an iteration pays for the call and for dropping its result,
  // but not for acquiring the lock.
  velmor::GilAcquire lock;
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_Call(fn.get(), args.get(), nullptr));
    benchmark::DoNotOptimize(r.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCall)->UseRealTime();

// ---------------------------------------------------------------------------
// Four 16 MiB float64 arrays in a list: the serializer and deserializer hooks against
// pickle protocol 5 with a buffer callback and loads with bytes copies of the buffers.

void BM_SerializeRoundTrip(benchmark::State& state) {
  // Each array is 2 * 1024 * 1024 doubles of 8 bytes, which is 16 MiB, so one round trip handles
  // 64 MiB. The throughput figure counts that payload once, not once per direction.
  PyRef v = run("[np.ones(2 * 1024 * 1024) * i for i in range(4)]", true);
  velmor_core::DataValue dv{velmor_core::DataValue::Python{velmor_core::PyObjectRef::adopt(v.release())}};
  velmor_core::TaskKey key("k");
  for (auto _ : state) {
    auto s = ex::serialize_python_value_with_context(key, dv, "task result");
    auto back = ex::deserialize_python_value(s.value());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * 4 * 16 * 1024 * 1024);
}
BENCHMARK(BM_SerializeRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PickleRoundTripBaseline(benchmark::State& state) {
  // list.append returns None, which tells pickle to keep each buffer out of the stream, so h stays
  // small. The bytes() call then makes one copy per array, so the baseline also pays for moving
  // the data.
  run("val = [np.ones(2 * 1024 * 1024) * i for i in range(4)]\n"
      "def roundtrip():\n"
      "  bufs = []\n"
      "  h = pickle.dumps(val, protocol=5, buffer_callback=bufs.append)\n"
      "  return pickle.loads(h, buffers=[bytes(b.raw()) for b in bufs])\n");
  PyRef fn = run("roundtrip", true);
  velmor::GilAcquire lock;
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(fn.get()));
    benchmark::DoNotOptimize(r.get());
  }
  state.SetBytesProcessed(state.iterations() * 4 * 16 * 1024 * 1024);
}
BENCHMARK(BM_PickleRoundTripBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A 10^5-task generated graph: 100 layers of 1000 tasks, each depending on its block in the
// layer before, with an integer and a slice argument.

constexpr uint32_t kLayers = 100, kPerLayer = 1000, kTasks = kLayers * kPerLayer;

// Built on first use and then shared by the decode, emit and finalize benchmarks, so none of them
// times the construction.
const velmor_test::Bytes& big_blob() {
  static velmor_test::Bytes blob = [] {
    std::vector<velmor_test::Bytes> chunks;
    for (uint32_t l = 0; l < kLayers; ++l) {
      velmor_test::Chunk c;
      c.names = {"layer-" + std::to_string(l)};
      // Layer 5 names layer-4. Layer 0 has no predecessor and names itself, but its tasks get no
      // dependency slot below, so the entry goes unused there.
      c.dep_names = {"layer-" + std::to_string(l ? l - 1 : 0)};
      c.funcs = {std::string(200, 'f')};
      for (uint32_t t = 0; t < kPerLayer; ++t) {
        std::vector<velmor_test::Bytes> slots{velmor_test::int_slot(t),
                                             velmor_test::Bytes().u8(1).u8(1).u8(0).u8(1).i64(0).u8(1).i64(t).u8(0)};
        // Task t reads block t of the previous layer, which gives 99 * 1000 = 99,000 dependencies
        // over the 100,000 tasks.
        if (l) slots.push_back(velmor_test::dep_slot(0, {t}));
        c.task(0, {t}, slots, 0, 8000);
      }
      chunks.push_back(c.bytes());
    }
    return velmor_test::blob_v2(chunks);
  }();
  return blob;
}

void BM_ExpandDecode(benchmark::State& state) {
  const auto& blob = big_blob();
  const std::string id = "identity";
  for (auto _ : state) {
    auto r = rp::blob_to_pending(blob.b, {}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ExpandDecode)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExpandEmit(benchmark::State& state) {
  // Decoding happens once, outside the loop, so only the emitting and the copy out of scratch are
  // timed. std::get throws if a task's arguments are held in another form than PickleValue.
  auto decoded = rp::blob_to_pending(big_blob().b, {}, std::nullopt).value();
  velmor::pickle_emit::Buffer scratch;
  scratch.reserve(256);
  for (auto _ : state) {
    for (const auto& p : decoded) {
      velmor::pickle_emit::emit_args(scratch, std::get<rp::PickleValue>(p.args));
      auto copy = velmor_core::SharedBytes::copy_of(std::span<const uint8_t>(scratch));
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ExpandEmit)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ordering and task specs (emitting included), classic order only.
void BM_ExpandFinalize(benchmark::State& state) {
  auto decoded = rp::blob_to_pending(big_blob().b, {}, std::nullopt).value();
  for (auto _ : state) {
    state.PauseTiming();
    // Finalizing consumes its input, so every iteration needs a fresh copy, made while the clock
    // is stopped.
    auto copy = decoded;
    state.ResumeTiming();
    auto specs = rp::finalize_task_specs_with_mode(std::move(copy), 0, nullptr, {},
                                                   velmor_core::order_streaming::StreamOrderMode::Off, std::nullopt);
    benchmark::DoNotOptimize(specs);
    state.PauseTiming();
    // Overwriting the result with an error frees all the specs while the clock is stopped;
    // otherwise their destruction would count as finalizing time.
    specs = velmor_base::Err(rp::FinalizeError{});
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ExpandFinalize)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10^5 Python records against pickle.dumps of the same arguments in a Python loop.
void BM_RecordsToPending(benchmark::State& state) {
  // Record 5 is the key "('p', 5)", the function f, the arguments (5, ('p', 4)), None and an empty
  // list. Record 0 refers to ('p', -1), which matches no record.
  run("def f(x, y): return x\n"
      "recs = [(\"('p', %d)\" % i, f, (i, ('p', i - 1)), None, []) for i in range(100000)]\n");
  PyRef recs = run("recs", true);
  velmor::GilAcquire lock;
  for (auto _ : state) {
    std::vector<PyRef> items;
    items.reserve(100000);
    // PyList_GetItem returns a borrowed reference, so each item takes its own before the vector is
    // handed over. This rebuild is part of the timed work.
    for (Py_ssize_t i = 0; i < PyList_Size(recs.get()); ++i) items.push_back(PyRef::borrow(PyList_GetItem(recs.get(), i)));
    std::vector<rp::TaskRecord> tr;
    rp::extract_task_records(std::move(items), tr);
    std::vector<rp::Pending> out;
    if (!rp::records_to_pending(std::move(tr), out)) PyErr_Print();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RecordsToPending)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PickleArgsLoopBaseline(benchmark::State& state) {
  // Index 2 is the argument tuple of a record. recs comes from BM_RecordsToPending, so that
  // benchmark must have run earlier in the same process.
  run("def pickle_all():\n  d = pickle.dumps\n  return [d(r[2]) for r in recs]\n");
  PyRef fn = run("pickle_all", true);
  velmor::GilAcquire lock;
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(fn.get()));
    benchmark::DoNotOptimize(r.get());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_PickleArgsLoopBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Zero keeps Python from installing its signal handlers, so an interrupt keeps its default
  // effect on the process.
  Py_InitializeEx(0);
  // These hooks let core code, which knows Python objects only as void pointers, manage their
  // reference counts. They must be in place before any value is wrapped. The last one drops a
  // whole batch under a single lock acquisition.
  velmor_core::install_py_ref_ops({[](void* o) {
                                     velmor::GilAcquire lock;
                                     Py_INCREF(static_cast<PyObject*>(o));
                                   },
                                   [](void* o) { velmor::release_ref(static_cast<PyObject*>(o)); },
                                   [](void* const* objs, size_t n) {
                                     velmor::GilAcquire lock;
                                     for (size_t i = 0; i < n; ++i) Py_DECREF(static_cast<PyObject*>(objs[i]));
                                   }});
  {
    velmor::GilEntry mark;
    g_globals = PyDict_New();
    // Registers a bare velmor package whose path points into the source tree, so submodules can be
    // imported without running the package's own __init__. setdefault leaves an already loaded
    // velmor in place.
    run("import pickle, cloudpickle, numpy as np, sys, types\n"
        "pkg = types.ModuleType('velmor')\npkg.__path__ = ['" VELMOR_SOURCE_DIR "/python/velmor']\n"
        "sys.modules.setdefault('velmor', pkg)\n");
  }
  benchmark::Initialize(&argc, argv);
  {
    // Benchmarks take the interpreter lock themselves, from their own threads.
    PyThreadState* saved = PyEval_SaveThread();
    // The main thread has owned the lock since initialization. Were it still held here, the
    // threads of BM_ExecuteTask would wait for it forever.
    benchmark::RunSpecifiedBenchmarks();
    PyEval_RestoreThread(saved);
  }
  benchmark::Shutdown();
  return 0;
}
