// The worker's Python hooks on real threads against the embedded interpreter.
#include "python/execution.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "core/metric_counters.hpp"
#include "py_test_util.hpp"
#include "python/serialization.hpp"

namespace execution_test {
namespace {

using velmor::PyRef;
namespace ex = velmor::execution;
using velmor_core::DataValue;
using velmor_core::RunSpec;
using velmor_core::SharedBytes;
using velmor_core::TaskKey;
using velmor_worker::DependencyValues;
using velmor_worker::TaskOutcome;

// Collects the events of the thread that installs it.
struct Capture : velmor_base::log::Layer {
  // Taken by both on_event and count_starting, so an event logged while a count is under way
  // cannot change the vector being walked.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // target, message
  // Accepts all levels and targets, so tests tell events apart by message text alone.
  bool enabled(velmor_base::log::Level, std::string_view) const override { return true; }
  void on_event(const velmor_base::log::Event& e) override {
    std::lock_guard lk(mu);
    // Both texts are copied into strings, so the stored pair does not depend on the event staying
    // alive. An event without a message is kept as an empty string and matches no non-empty
    // prefix.
    events.emplace_back(std::string(e.target), std::string(e.message.value_or("")));
  }
  // rfind with position 0 can match only at the start, so this is a starts-with test that adds 0
  // or 1 per event. Events are never cleared, so a caller that wants the events of one step must
  // subtract a count taken before it.
  size_t count_starting(std::string_view prefix) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [t, m] : events) n += m.rfind(prefix, 0) == 0;
    return n;
  }
};

struct Execution : velmor_test::PyTest {
  // Defines two kinds of placeholder. ph returns a SimpleNamespace, which is unhashable and so
  // fits only in lists, tuples and dict values. hph returns an HP instance, which hashes by
  // identity and can also be a set member or a dict key.
  void SetUp() override {
    PyTest::SetUp();
    exec("import pickle, cloudpickle, numpy as np, types\n"
         "def ph(k):\n  n = types.SimpleNamespace()\n  n.__velmor_future_key__ = k\n  return n\n"
         "class HP:\n  pass\n"
         "def hph(k):\n  n = HP()\n  n.__velmor_future_key__ = k\n  return n\n");
  }

  SharedBytes bytes_global(const std::string& expr) {
    PyRef b = eval(expr);
    EXPECT_TRUE(b) << expr;
    return SharedBytes::copy_of(bytes_of(b.get()));
  }
  // A run spec of the cloudpickled function `fn_expr` and the pickled arguments `args_expr`.
  RunSpec spec(const std::string& fn_expr, const std::string& args_expr) {
    // Nothing here checks that args_expr gives a tuple. That is left to the executor, and the
    // failure test passes a list on purpose. Lambdas and functions made by exec travel by value,
    // builtins such as len by reference.
    return *RunSpec::split(bytes_global("cloudpickle.dumps(" + fn_expr + ")"),
                           bytes_global("cloudpickle.dumps(" + args_expr + ")"));
  }
  // Runs the executor on a fresh thread while this one lets the interpreter go.
  TaskOutcome run(const RunSpec& s, const DependencyValues& data = {}, const char* key = "k") {
    // The lock must be let go before the join. The new thread needs it to run Python, and a join
    // made while holding it would leave the two threads waiting for each other.
    TaskOutcome out;
    velmor::GilRelease unlocked;
    std::thread t([&] { out = ex::execute_python_task(s, data, 1, 2, TaskKey(key)); });
    t.join();
    return out;
  }
  // release gives up the reference that v owns and adopt takes it over, so the count stays
  // balanced without an extra increment. The caller must hold the interpreter lock.
  DataValue py_value(const std::string& expr) {
    PyRef v = eval(expr);
    return DataValue{DataValue::Python{velmor_core::PyObjectRef::adopt(v.release())}};
  }
  // Returns a borrowed pointer that is good only while the outcome lives. Call it only after
  // checking that the task succeeded with a plain Python value, because std::get throws for an
  // array or bytes result.
  PyObject* value_obj(const TaskOutcome& o) {
    return static_cast<PyObject*>(std::get<DataValue::Python>(o.success()->value.v).obj.get());
  }
  // Works for either outcome, so it can be streamed into an assertion message without first
  // checking which one it is.
  std::string failure_text(const TaskOutcome& o) { return o.failure() ? o.failure()->traceback : "<success>"; }
};

TEST_F(Execution, RunsAFunctionAndRecordsItsPhases) {
  // The counter is shared by the whole process and may already be above zero, so the test compares
  // the difference, one call, and not the absolute value.
  uint64_t calls = velmor_core::metric_counters::worker.exec_call.count.load();
  auto out = run(spec("lambda a, b: a * b", "(6, 7)"));
  ASSERT_TRUE(out.ok()) << failure_text(out);
  EXPECT_EQ(PyLong_AsLong(value_obj(out)), 42);
  auto& ss = out.success()->startstops;
  ASSERT_EQ(ss.size(), 2u);
  EXPECT_EQ(ss[0].action, velmor_core::StartstopAction::Deserialize);
  EXPECT_EQ(ss[1].action, velmor_core::StartstopAction::Compute);
  // Equal stamps are allowed, since two clock readings taken close together may be the same.
  EXPECT_LE(ss[0].stop_ns, ss[1].start_ns);
  EXPECT_EQ(velmor_core::metric_counters::worker.exec_call.count.load(), calls + 1);
  EXPECT_GT(out.success()->nbytes, 0);
  // One identity per thread; different threads differ.
  EXPECT_NE(out.success()->thread_id, ex::current_thread_hash());
}

TEST_F(Execution, FailureTextsOfTheRunSpecAndArguments) {
  struct Case {
    RunSpec spec;
    std::string prefix;
  };
  // Two bytes cannot hold the four-byte length prefix that the next case spells out, so this spec
  // already fails at the function.
  std::vector<uint8_t> short_blob{1, 2};
  // Length prefix beyond the blob: the function is the rest, the arguments are empty.
  std::string fn = bytes_of(eval("cloudpickle.dumps(len)").get());
  // In either byte order these four bytes give at least 65535, far more than the pickled len that
  // follows. The function therefore still loads, and the failure moves on to the empty arguments.
  std::vector<uint8_t> long_prefix{0xff, 0xff, 0, 0};
  long_prefix.insert(long_prefix.end(), fn.begin(), fn.end());
  std::vector<Case> cases;
  cases.push_back({RunSpec::blob(std::move(short_blob)), "failed to unpickle func: "});
  cases.push_back({RunSpec::blob(std::move(long_prefix)), "failed to unpickle args: "});
  // Function and arguments both unpickle here, so this case reaches the type check that comes
  // before the call.
  cases.push_back({spec("len", "[1]"), "args is not a tuple: 'list' object is not an instance of 'tuple'"});
  for (auto& c : cases) {
    auto out = run(c.spec);
    ASSERT_FALSE(out.ok());
    // Only the start is compared, because what follows the first two prefixes is the text of the
    // underlying Python error.
    EXPECT_EQ(out.failure()->traceback.rfind(c.prefix, 0), 0u) << out.failure()->traceback;
    // The exception bytes are a pickled RuntimeError carrying the same text.
    PyRef e = velmor::serialization::loads_exception(out.failure()->exception);
    EXPECT_EQ(velmor::type_name(e.get()), "RuntimeError");
    EXPECT_EQ(str_of(e.get()), out.failure()->traceback);
  }
}

TEST_F(Execution, PlaceholdersAreReplacedOnlyInsideExactContainers) {
  // L is a list subclass, so it is not an exact container. probe returns type names for b, c and d
  // because an unreplaced placeholder has no fixed printed form that the test could compare.
  exec("class L(list): pass\n"
       "def probe(a, b, c, d, e):\n"
       "  return (a, type(next(iter(b))).__name__, type(c[0]).__name__, type(next(iter(d))).__name__, e)\n");
  DependencyValues data;
  data.emplace(TaskKey("x"), py_value("'X'"));
  auto out = run(spec("probe", "([ph('x'), {'k': (ph('x'),)}], {hph('x')}, L([ph('x')]), {hph('x'): 1}, ph('x'))"),
                 data);
  ASSERT_TRUE(out.ok()) << failure_text(out);
  // The placeholders in a, nested through list, dict value and tuple, and the bare one in e became
  // 'X'. The set member, the item of L and the dict key kept their own types: HP, SimpleNamespace
  // and HP.
  EXPECT_EQ(str_of(value_obj(out)), "(['X', {'k': ('X',)}], 'HP', 'SimpleNamespace', 'HP', 'X')");
  // With no dependency data the placeholders reach the function unchanged.
  auto bare = run(spec("lambda a: type(a).__name__", "(ph('x'),)"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(str_of(value_obj(bare)), "SimpleNamespace");

  struct Case {
    std::string args;
    DataValue dep;
    std::string text;
  };
  std::vector<Case> cases;
  // Each case runs with a value stored under x only. The first asks for y and misses, the second
  // finds x but as raw bytes, and the third has the integer 5 where a string key is needed.
  cases.push_back({"(ph('y'),)", py_value("1"), "missing dependency data for key: y"});
  cases.push_back({"(ph('x'),)", DataValue{DataValue::Bytes{{1, 2}}},
                   "dependency x holds raw bytes where a Python value was expected"});
  cases.push_back({"(ph(5),)", py_value("1"), "failed to get future key: "});
  for (auto& c : cases) {
    DependencyValues d;
    // The map must not be empty, or the placeholder would reach the function untouched and the
    // task would succeed. Moving dep out leaves the case usable only once.
    d.emplace(TaskKey("x"), std::move(c.dep));
    auto o = run(spec("lambda a: a", c.args), d);
    ASSERT_FALSE(o.ok()) << c.args;
    EXPECT_EQ(o.failure()->traceback.rfind(c.text, 0), 0u) << o.failure()->traceback;
  }
}

TEST_F(Execution, ASelfContainingListFailsWithRecursionErrorNotACrash) {
  DependencyValues d;
  // The list does not refer to x. The entry is there because without dependency data no
  // placeholders are replaced, and the walk that must hit the recursion limit would not be made.
  d.emplace(TaskKey("x"), py_value("1"));
  // append returns None, so the expression yields l itself after l has been put into l. Pickle
  // keeps such cycles, so the worker receives a list that contains itself.
  auto o = run(spec("lambda a: a", "(eval('[l.append(l) or l for l in [[]]][0]'),)"), d);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.failure()->traceback.find("RecursionError"), std::string::npos) << o.failure()->traceback;
}

TEST_F(Execution, ArrayDependenciesArriveAsTheHeldObjectOrReadOnlyOverWireBytes) {
  exec("held = np.arange(6.0)\n");
  PyObject* held = global("held");
  // Classified as an array held by reference when a task returns it.
  auto produced = run(spec("lambda: __import__('numpy').arange(6.0)", "()"));
  ASSERT_TRUE(produced.ok());
  ASSERT_TRUE(std::holds_alternative<DataValue::Array>(produced.success()->value.v));
  // Six float64 items of 8 bytes each make 48.
  EXPECT_EQ(produced.success()->nbytes, 48);

  velmor_core::ArrayMeta here;
  // held is a borrowed pointer, and adopt takes over a reference. Py_NewRef creates the one that
  // is given away; without it the count would fall one too low when the metadata is destroyed.
  here.buffer.v = velmor_core::ArrayBufferPython{nullptr, velmor_core::PyObjectRef::adopt(Py_NewRef(held))};
  here.dtype = "<f8";
  here.shape = {6};
  here.itemsize = 8;
  DependencyValues d;
  // here is copied into the map, so it can still be passed to array_to_pyobject further down.
  d.emplace(TaskKey("h"), DataValue{DataValue::Array{here}});
  // A received array: owned bytes.
  velmor_core::ArrayMeta received;
  // Room for four doubles, 0.5, 1.5, 2.5 and 3.5. With the shape {2, 2} set below they read row by
  // row as [[0.5, 1.5], [2.5, 3.5]].
  std::vector<uint8_t> raw(4 * 8);
  for (int i = 0; i < 4; ++i) {
    double v = i + 0.5;
    std::memcpy(raw.data() + 8 * i, &v, 8);
  }
  received.buffer.v = velmor_core::ArrayBufferOwned{SharedBytes(std::move(raw))};
  received.dtype = "<f8";
  received.shape = {2, 2};
  received.itemsize = 8;
  d.emplace(TaskKey("r"), DataValue{DataValue::Array{received}});
  set_global("held_ref", held);
  // Writing to a read-only array raises ValueError, which sets wrote to False. The loop then
  // follows base through any chain of arrays and unwraps a memoryview, to reach the object that
  // really owns the memory.
  exec("def check(h, r):\n"
       "  try:\n    r[0, 0] = 1.0\n    wrote = True\n  except ValueError:\n    wrote = False\n"
       "  b = r\n  while isinstance(b, np.ndarray):\n    b = b.base\n  b = b.obj if isinstance(b, memoryview) else b\n"
       "  return (h is held_ref, r.shape, r.tolist(), r.flags.writeable, type(b).__name__, wrote)\n");
  auto o = run(spec("check", "(ph('h'), ph('r'))"), d);
  ASSERT_TRUE(o.ok()) << failure_text(o);
  EXPECT_EQ(str_of(value_obj(o)), "(False, (2, 2), [[0.5, 1.5], [2.5, 3.5]], False, 'WireBytes', False)");
  // `check` was pickled by value, so its global `held_ref` is a copy; compare identity directly.
  auto same = ex::array_to_pyobject(here);
  // Pointer equality shows that an array held by reference is handed back as the same object and
  // not rebuilt from its dtype and shape.
  EXPECT_EQ(same.get(), held);
  auto passed = run(spec("lambda h: h", "(ph('h'),)"), d);
  ASSERT_TRUE(passed.ok());
  auto& meta = std::get<DataValue::Array>(passed.success()->value.v).meta;
  // The owner is still held after the array has gone in as an argument and come out as a result,
  // so neither direction copied it.
  EXPECT_EQ(std::get<velmor_core::ArrayBufferPython>(meta.buffer.v).owner.get(), held);
  // WireBytes refuses writable exports and gives read-only ones of full length.
  PyRef wb = ex::make_wire_bytes(SharedBytes::copy_of(std::string_view("abc")));
  Py_buffer view;
  // A refused request fills no view, so there is nothing to release. It does leave a Python
  // exception set, which take_error must fetch before more Python calls are made.
  EXPECT_LT(PyObject_GetBuffer(wb.get(), &view, PyBUF_WRITABLE), 0);
  EXPECT_EQ(take_error().type, "BufferError");
  ASSERT_EQ(PyObject_GetBuffer(wb.get(), &view, PyBUF_SIMPLE), 0);
  EXPECT_EQ(view.len, 3);
  // Each successful PyObject_GetBuffer needs exactly one release, since the view holds a reference
  // to its exporter.
  PyBuffer_Release(&view);
  // Not constructible from Python.
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(wb.get())));
  EXPECT_FALSE(PyRef::steal(PyObject_CallNoArgs(type.get())));
  EXPECT_EQ(take_error().type, "TypeError");
}

TEST_F(Execution, ResultClassification) {
  struct Case {
    const char* expr;
    bool array;
    int64_t nbytes;  // -1: whatever get_sizeof says
  };
  // The expected sizes are item count times item size: 3 * 4 * 4 = 48 for the i4 array, 2 * 1 for
  // the booleans, 8 for one datetime. An empty array still counts as an array, with 0 bytes.
  // Foreign byte order, text, bytes, object and structured dtypes and the matrix subclass stay
  // plain Python values.
  const Case cases[] = {
      {"np.zeros((3, 4), dtype='i4')", true, 48},
      {"np.zeros(0)", true, 0},
      {"np.array([True, False])", true, 2},
      {"np.array(['2020-01-01'], dtype='M8[s]')", true, 8},
      {"np.zeros(3, dtype='>f8')", false, -1},
      {"np.array(['a'])", false, -1},
      {"np.array([b'a'])", false, -1},
      {"np.array([object()])", false, -1},
      {"np.zeros(2, dtype=[('a', 'i4')])", false, -1},
      {"np.matrix([[1, 2]])", false, -1},
      {"[1, 2, 3]", false, -1},
  };
  for (const auto& c : cases) {
    // The expression is evaluated by the task on the worker thread, with np supplied through the
    // globals dict. It is placed between double quotes, so a new case may use only single quotes
    // inside.
    auto o = run(spec("eval", std::string("(\"") + c.expr + "\", {'np': __import__('numpy')})"));
    ASSERT_TRUE(o.ok()) << c.expr << ": " << failure_text(o);
    bool is_array = std::holds_alternative<DataValue::Array>(o.success()->value.v);
    EXPECT_EQ(is_array, c.array) << c.expr;
    // Zero is a real expectation for the empty array, so only negative values select the
    // comparison with get_sizeof.
    if (c.nbytes >= 0) {
      EXPECT_EQ(o.success()->nbytes, c.nbytes) << c.expr;
    } else {
      EXPECT_EQ(o.success()->nbytes, ex::get_sizeof(value_obj(o))) << c.expr;
    }
  }
}

TEST_F(Execution, TaskExceptionsCarryTheTracebackAsANote) {
  auto o = run(spec("lambda: 1 / 0", "()"));
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.failure()->traceback.find("Traceback (most recent call last)"), std::string::npos);
  EXPECT_NE(o.failure()->traceback.find("ZeroDivisionError: division by zero"), std::string::npos);
  PyRef e = velmor::serialization::loads_exception(o.failure()->exception);
  EXPECT_EQ(velmor::type_name(e.get()), "ZeroDivisionError");
  PyRef notes = PyRef::steal(PyObject_GetAttrString(e.get(), "__notes__"));
  ASSERT_TRUE(notes);
  // PyList_GetItem returns a borrowed reference, so notes has to stay alive until the text has
  // been compared.
  EXPECT_EQ(str_of(PyList_GetItem(notes.get(), 0)), o.failure()->traceback);

  // An exception cloudpickle cannot pickle arrives as its display text; the traceback stays.
  exec("import threading\nclass Unpicklable(Exception):\n"
       "  def __init__(self):\n    super().__init__('held a lock')\n    self.lock = threading.Lock()\n"
       "def raiser():\n  raise Unpicklable()\n");
  // The lock stored in the exception cannot be pickled, which forces the text fallback.
  auto u = run(spec("raiser", "()"));
  ASSERT_FALSE(u.ok());
  std::string exc(u.failure()->exception.begin(), u.failure()->exception.end());
  EXPECT_EQ(exc, "Unpicklable: held a lock");
  // These bytes are plain text and not a pickle, yet loads_exception still gives a usable
  // exception: a RuntimeError with that text as its message.
  PyRef ue = velmor::serialization::loads_exception(u.failure()->exception);
  EXPECT_EQ(velmor::type_name(ue.get()), "RuntimeError");
  EXPECT_EQ(str_of(ue.get()), "Unpicklable: held a lock");
  EXPECT_NE(u.failure()->traceback.find("in raiser"), std::string::npos);
}

TEST_F(Execution, PerThreadFunctionCacheBoundsAndWholesaleClear) {
  // pickle.loads stops at STOP, so trailing padding sets the function bytes' size exactly.
  std::string fn = bytes_of(eval("pickle.dumps(len)").get());
  SharedBytes args = bytes_global("pickle.dumps(('ab',))");
  // A different size or fill gives different function bytes and so a separate cache entry, though
  // every variant loads len. The size must not be below fn.size(), or resize would cut into the
  // pickle.
  auto padded = [&](size_t size, char fill) {
    std::string b = fn;
    b.resize(size, fill);
    return *RunSpec::split(SharedBytes::copy_of(b), args);
  };
  size_t exact_size = 0, over_size = 0, after_fill = 0, after_overflow = 0;
  {
    velmor::GilRelease unlocked;
    std::thread t([&] {
      // All runs share one thread because the cache belongs to the thread. It starts empty, and
      // 65536 bytes is the largest function that is still stored.
      auto a = ex::execute_python_task(padded(65536, 'a'), {}, 0, 0, TaskKey("k"));
      exact_size = ex::thread_func_cache_size();
      // One byte over the limit: the task must still succeed, but the cache stays at one entry.
      auto b = ex::execute_python_task(padded(65537, 'b'), {}, 0, 0, TaskKey("k"));
      over_size = ex::thread_func_cache_size();
      // Each pass pads by one more byte and so adds a new entry. Starting from the one entry
      // already stored, 255 passes bring the cache to 256.
      for (int i = 0; ex::thread_func_cache_size() < 256; ++i)
        (void)ex::execute_python_task(padded(fn.size() + 1 + i, 'c'), {}, 0, 0, TaskKey("k"));
      after_fill = ex::thread_func_cache_size();
      (void)ex::execute_python_task(padded(fn.size() + 5000, 'd'), {}, 0, 0, TaskKey("k"));
      after_overflow = ex::thread_func_cache_size();
      EXPECT_TRUE(a.ok() && b.ok());
    });
    t.join();
  }
  EXPECT_EQ(exact_size, 1u);
  EXPECT_EQ(over_size, 1u);
  EXPECT_EQ(after_fill, 256u);
  // A new function arriving at a full cache empties it and is then stored itself, which leaves 1
  // and not 256 or 257.
  EXPECT_EQ(after_overflow, 1u);
}

TEST_F(Execution, OutOfBandRoundTripAndTheLargeValueEvent) {
  auto capture = std::make_shared<Capture>();
  // The pipeline covers only this thread, so the calls below are made here and not through run.
  // The guard has to stay in scope for as long as events are to be captured.
  auto guard = velmor_base::log::install_thread_pipeline({capture});
  struct Case {
    const char* expr;
    size_t buffers;
    size_t events;
  };
  // The first two rows sit on either side of the limit: 125000 * 8 = 1,000,000 bytes logs nothing,
  // one byte more logs one event.
  const Case cases[] = {
      {"[np.arange(125000, dtype='u8'), 'x']", 1, 0},    // exactly 1,000,000 bytes
      {"{'a': np.zeros(1000001, dtype='u1')}", 1, 1},    // 1,000,001 bytes
      {"[lambda: 3]", 0, 0},                             // cloudpickle, in band
  };
  for (const auto& c : cases) {
    size_t before = capture->count_starting("serialize: gil=");
    auto v = py_value(c.expr);
    // The lambda bounds the time without the lock. It is taken back before the next py_value needs
    // it, while the serializer has to acquire it for itself.
    velmor_worker::SerializeResult s = [&] {
      velmor::GilRelease unlocked;
      return ex::serialize_python_value_with_context(TaskKey("k"), v, "task result");
    }();
    ASSERT_TRUE(s.ok()) << c.expr;
    EXPECT_EQ(s.value().zero_copy_buffers.size(), c.buffers) << c.expr;
    EXPECT_EQ(capture->count_starting("serialize: gil=") - before, c.events) << c.expr;
    auto back = [&] {
      velmor::GilRelease unlocked;
      return ex::deserialize_python_value(s.value());
    }();
    ASSERT_TRUE(back.ok());
    auto* py = std::get_if<DataValue::Python>(&back.value().v);
    ASSERT_TRUE(py) << c.expr;
    (void)py;
  }
  // The item size of each exported buffer is kept beside it.
  auto v = py_value("np.zeros(10, dtype='f4')");
  auto s = ex::serialize_python_value_with_context(TaskKey("k"), py_value("[np.zeros(10, dtype='f4')]"), "task result");
  ASSERT_TRUE(s.ok());
  // One entry per buffer, here 4 for float32.
  EXPECT_EQ(s.value().buffer_itemsizes, std::vector<uint8_t>{4});
  // An unpicklable value fails with the context and key in the text.
  auto bad = ex::serialize_python_value_with_context(TaskKey("key1"), py_value("__import__('threading').Lock()"),
                                                     "scatter data");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().traceback.rfind("failed to serialize scatter data key1: ", 0), 0u) << bad.error().traceback;
}

TEST_F(Execution, ABufferThatCannotBeExportedIsPickledInBand) {
  // The second object releases the first one's buffer after the pickler has handed it out.
  exec("class A:\n  def __reduce_ex__(self, p):\n    global pb\n    pb = pickle.PickleBuffer(bytearray(b'data'))\n"
       "    return (bytearray, (pb,))\n"
       "class B:\n  def __reduce_ex__(self, p):\n    pb.release()\n    return (int, (0,))\n");
  // The order in the list matters: A creates pb and hands it out, then B releases it before its
  // memory can be exported.
  auto s = ex::serialize_python_value_with_context(TaskKey("k"), py_value("[A(), B()]"), "task result");
  ASSERT_TRUE(s.ok()) << s.error().traceback;
  // No buffer is left over from the first attempt. In band, the pickler writes the data as it
  // meets pb, before B runs, so the release does no harm and the round trip below still gives
  // b'data'.
  EXPECT_TRUE(s.value().zero_copy_buffers.empty());
  auto back = ex::deserialize_python_value(s.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(str_of(static_cast<PyObject*>(std::get<DataValue::Python>(back.value().v).obj.get())),
            "[bytearray(b'data'), 0]");
}

TEST_F(Execution, DeserializerTurnsAnUnreadablePickleIntoRawBytes) {
  auto capture = std::make_shared<Capture>();
  auto guard = velmor_base::log::install_thread_pipeline({capture});
  velmor_core::SerializedValue v;
  // Sixty bytes that are no pickle, chosen to be longer than the fifty that the log message
  // prints.
  v.header.assign(60, 7);
  auto out = ex::deserialize_python_value(v);
  ASSERT_TRUE(out.ok());
  auto* raw = std::get_if<DataValue::Bytes>(&out.value().v);
  ASSERT_TRUE(raw);
  // The value returned holds the full header; only the log text is shortened.
  EXPECT_EQ(raw->bytes, v.header);
  ASSERT_EQ(capture->count_starting("deserialize failed (header=60B, buffers=0): "), 1u);
  std::string msg = capture->events.back().second;
  std::string fifty = "[7";
  // Starts from one 7 and adds 49. The closing bracket searched for below then proves that the
  // list stops at fifty numbers.
  for (int i = 1; i < 50; ++i) fifty += ", 7";
  EXPECT_NE(msg.find(". Header bytes: " + fifty + "]"), std::string::npos) << msg;
}

TEST_F(Execution, EightThreadsUnpicklingWhileTheMainThreadRunsPython) {
  RunSpec s = spec("lambda x: sum(range(x))", "(1000,)");
  std::atomic<int> done{0}, ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The spec is shared by all threads and only read, while each thread fills its own function
      // cache. ok sums booleans, so 8 threads with 50 successes each reach 400.
      for (int j = 0; j < 50; ++j) ok += ex::execute_python_task(s, {}, 0, 0, TaskKey("k")).ok();
      ++done;
    });
  }
  // The main thread keeps running Python (holding and yielding the lock) until all finish.
  while (done.load() < 8) exec("x = sum(range(2000))");
  // An ending thread frees its interpreter state under the lock: join with the lock let go.
  velmor::GilRelease unlocked;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
}

TEST_F(Execution, NoPythonRunsOnceTheInterpreterIsShuttingDown) {
  RunSpec s = spec("len", "('ab',)");
  // The flag outlives this test, so it is reset below before the first ASSERT. An ASSERT that
  // returned early with it still set would make later tests fail.
  velmor::gil::mark_interpreter_exiting();
  auto out = run(s);
  velmor_core::SerializedValue v;
  v.header = {0x80, 4, 0x4b, 1, 0x2e};
  auto d = ex::deserialize_python_value(v);
  auto ser = ex::serialize_python_value_with_context(TaskKey("k"), py_value("1"), "task result");
  velmor::gil::reset_interpreter_exiting_for_tests();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure()->traceback, "interpreter is shutting down");
  // The exception field holds the plain text, since pickling a real exception would itself need
  // Python.
  EXPECT_EQ(std::string(out.failure()->exception.begin(), out.failure()->exception.end()),
            "interpreter is shutting down");
  // Unlike an unreadable pickle, which comes back as raw bytes, a refusal during shutdown is
  // reported as a failure.
  EXPECT_FALSE(d.ok());
  EXPECT_FALSE(ser.ok());
  // The same spec runs again after the reset, so the refusal came from the flag and not from the
  // spec.
  EXPECT_TRUE(run(s).ok());
}

}  // namespace
}  // namespace execution_test
