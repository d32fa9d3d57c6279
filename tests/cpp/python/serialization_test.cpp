// Value pickling, the function-pickle cache and exception rebuilding, on the embedded
// interpreter.
#include "python/serialization.hpp"

#include <thread>

#include "core/metric_counters.hpp"
#include "py_test_util.hpp"

namespace serialization_test {
namespace {

using velmor::PyRef;
namespace ser = velmor::serialization;
namespace counters = velmor_core::metric_counters;

struct Serialization : velmor_test::PyTest {
  uint64_t hits() { return counters::python.func_cache_hits.load(); }
  uint64_t misses() { return counters::python.func_cache_misses.load(); }
  velmor_core::SharedBytes func_pickle(PyObject* f) {
    auto b = ser::get_or_serialize_func(f);
    if (!b) {
      PyErr_Print();
      ADD_FAILURE() << "get_or_serialize_func failed";
      return {};
    }
    return *b;
  }
};

TEST_F(Serialization, LambdaMissesOnceThenHitsUntilAGlobalItReadsIsRebound) {
  exec("g = [1]\nf = lambda x: x + len(g)\n");
  PyObject* f = global("f");
  uint64_t h0 = hits(), m0 = misses();
  auto first = func_pickle(f);
  EXPECT_EQ(misses(), m0 + 1);
  auto second = func_pickle(f);
  EXPECT_EQ(hits(), h0 + 1);
  EXPECT_TRUE(first.same_block(second));  // the cached block itself, nothing pickled
  // Changing the list in place keeps the key; rebinding the name makes a new one.
  exec("g.append(2)");
  EXPECT_TRUE(func_pickle(f).same_block(first));
  exec("g = [5, 6, 7]");
  auto third = func_pickle(f);
  EXPECT_EQ(misses(), m0 + 2);
  EXPECT_FALSE(third.same_block(first));
  // The by-value pickle really carries the function.
  PyRef cp = PyRef::steal(PyImport_ImportModule("cloudpickle"));
  PyRef b = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(third.data()), third.size()));
  PyRef g2 = PyRef::steal(PyObject_CallMethod(cp.get(), "loads", "O", b.get()));
  PyRef r = PyRef::steal(PyObject_CallFunction(g2.get(), "i", 1));
  EXPECT_EQ(PyLong_AsLong(r.get()), 4);
}

TEST_F(Serialization, ClosureWithEmptyCellStaysCacheable) {
  exec("def mk():\n  def inner():\n    return later\n  return inner\n  later = 1\n");
  PyRef inner = eval("mk()");
  ser::FuncCacheKey key;
  EXPECT_EQ(ser::func_cache_key(inner.get(), key, nullptr), ser::KeyOutcome::Key);
}

TEST_F(Serialization, ImportableModuleFunctionIsPickledByReferenceAndNeverCached) {
  PyRef fn = eval("__import__('posixpath').join");
  size_t before = ser::func_cache_size();
  uint64_t m0 = misses(), h0 = hits();
  auto p1 = func_pickle(fn.get());
  auto p2 = func_pickle(fn.get());
  EXPECT_EQ(misses(), m0 + 2);
  EXPECT_EQ(hits(), h0);
  EXPECT_LE(ser::func_cache_size(), before);  // never inserted (a full cache may empty itself)
  auto byval = ser::dumps_func_by_value(fn.get());
  ASSERT_TRUE(byval);
  EXPECT_FALSE(byval->second);
  EXPECT_EQ(p1, p2);
}

TEST_F(Serialization, MainScriptFunctionIsPickledByValueAndCached) {
  exec("def from_main(x):\n  return x * 3\n");
  PyObject* f = global("from_main");
  auto byval = ser::dumps_func_by_value(f);
  ASSERT_TRUE(byval);
  EXPECT_TRUE(byval->second);
  uint64_t h0 = hits();
  func_pickle(f);
  func_pickle(f);
  EXPECT_EQ(hits(), h0 + 1);
}

TEST_F(Serialization, MainIsReadFromThePickleOpcodesAtEveryProtocol) {
  // Globals that really live in __main__ (so that plain pickle can name them), an importable
  // function whose own name is "__main__", and extension codes for one of each.
  exec(R"(
import copyreg, pickle, sys, types
main = sys.modules['__main__']
def script_fn(): pass
class Script: pass
script_fn.__qualname__ = 'script_fn'
main.script_fn, main.Script = script_fn, Script
probe = types.ModuleType('velmor_probe_mod')
sys.modules['velmor_probe_mod'] = probe
def named_main(): pass
named_main.__module__, named_main.__qualname__, named_main.__name__ = 'velmor_probe_mod', '__main__', '__main__'
probe.__main__ = named_main
def ext_main(): pass
main.ext_main = ext_main
copyreg.add_extension('__main__', 'ext_main', 0x7ff0)
copyreg.add_extension('velmor_probe_mod', '__main__', 0x7ff1)
cases = [
  ('text as data', '__main__', False),
  ('text as key and bytes', {'__main__': b'__main__', 2: bytearray(b'__main__')}, False),
  ('text beside a builtin global', ['__main__', len, ('__main__',)], False),
  ('an importable global named __main__', [named_main, '__main__'], False),
  ('extension code of an importable global', ['__main__', named_main], False),
  ('script function', script_fn, True),
  ('script class instance', [1, Script()], True),
  ('module text memoized first, reused by the global', ('__main__', '__main__', Script), True),
  ('extension code of a script function', [ext_main], True),
]
)");
  PyRef cases = PyRef::borrow(global("cases"));
  ASSERT_TRUE(cases);
  for (int protocol = 0; protocol <= 5; ++protocol) {
    for (Py_ssize_t i = 0; i < PyList_Size(cases.get()); ++i) {
      PyObject* c = PyList_GetItem(cases.get(), i);
      const std::string label = str_of(PyTuple_GetItem(c, 0)) + " at protocol " + std::to_string(protocol);
      set_global("obj", PyTuple_GetItem(c, 1));
      // The extension codes apply to one case each: registered ones are used for every global.
      const bool ext = label.starts_with("extension");
      exec(ext ? "pass" : "copyreg.remove_extension('__main__', 'ext_main', 0x7ff0); "
                          "copyreg.remove_extension('velmor_probe_mod', '__main__', 0x7ff1)");
      PyRef b = eval("pickle.dumps(obj, protocol=" + std::to_string(protocol) + ")");
      exec(ext ? "pass" : "copyreg.add_extension('__main__', 'ext_main', 0x7ff0); "
                          "copyreg.add_extension('velmor_probe_mod', '__main__', 0x7ff1)");
      ASSERT_TRUE(b) << label;
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(PyBytes_AsString(b.get())),
                                     static_cast<size_t>(PyBytes_Size(b.get())));
      const auto want = PyObject_IsTrue(PyTuple_GetItem(c, 2)) ? ser::MainReference::Yes : ser::MainReference::No;
      EXPECT_EQ(ser::pickle_names_main(bytes), want) << label;
      if (protocol == 4 && want == ser::MainReference::No) {
        // Cut short, it is no pickle (the caller then decides from the text); a reference
        // found before the cut is found all the same.
        EXPECT_EQ(ser::pickle_names_main(bytes.first(bytes.size() - 1)), ser::MainReference::Undecodable) << label;
      }
    }
  }
  exec("copyreg.remove_extension('__main__', 'ext_main', 0x7ff0); "
       "copyreg.remove_extension('velmor_probe_mod', '__main__', 0x7ff1)");
}

TEST_F(Serialization, AScriptInstanceGoesByValueAndTextAloneDoesNot) {
  exec("import sys, threading\nclass Held:\n  lock = threading.Lock()\nsys.modules['__main__'].Held = Held\n");
  // By value the class takes its lock along, which cloudpickle refuses as it would anywhere.
  PyRef held = eval("Held()");
  EXPECT_FALSE(ser::dumps_func_by_value(held.get()));
  EXPECT_NE(take_error().text.find("cannot pickle '_thread.lock' object"), std::string::npos);
  PyRef text = eval("('__main__', len)");
  auto plain = ser::dumps_func_by_value(text.get());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->second);
}

TEST_F(Serialization, PartialsBuiltinsAndCallableObjectsAreNeverCached) {
  exec("import functools\nclass C:\n  def __call__(self, x): return x\n"
       "objs = [functools.partial(lambda a, b: a, 1), len, C()]\n");
  PyObject* objs = global("objs");
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* o = PyList_GetItem(objs, i);
    ser::FuncCacheKey key;
    EXPECT_EQ(ser::func_cache_key(o, key, nullptr), ser::KeyOutcome::NotCacheable) << i;
    uint64_t h0 = hits();
    func_pickle(o);
    func_pickle(o);
    EXPECT_EQ(hits(), h0) << i;
  }
  // Globals held in a dictionary subclass still make a cacheable function.
  exec("import types\nclass G(dict): pass\n");
  PyRef odd = eval("types.FunctionType((lambda: 1).__code__, G())");
  ser::FuncCacheKey key;
  EXPECT_EQ(ser::func_cache_key(odd.get(), key, nullptr), ser::KeyOutcome::Key);
}

// A by-value pickle of exactly `size` bytes: a function carrying a padding constant.
PyRef function_with_pickle_size(velmor_test::PyTest& t, size_t size, int tag) {
  auto make = [&](size_t pad) {
    t.exec("pad_fn = eval('lambda: (" + std::to_string(tag) + ", \"' + 'x' * " + std::to_string(pad) + " + '\")')");
    return PyRef::borrow(t.global("pad_fn"));
  };
  // Framing makes the size not quite linear in the padding: step towards the target.
  size_t pad = 1000;
  for (int i = 0; i < 20; ++i) {
    PyRef f = make(pad);
    auto p = ser::dumps_func_by_value(f.get());
    size_t got = static_cast<size_t>(PyBytes_Size(p->first.get()));
    if (got == size) return f;
    pad = got < size ? pad + std::max<size_t>(1, (size - got) / 2) : pad - std::max<size_t>(1, (got - size) / 2);
  }
  return make(pad);
}

TEST_F(Serialization, OnlyPicklesUpTo64KiBAreStoredAndAFullCacheEmptiesWholesale) {
  PyRef exact = function_with_pickle_size(*this, 65536, 1);
  ASSERT_EQ(PyBytes_Size(ser::dumps_func_by_value(exact.get())->first.get()), 65536);
  PyRef over = function_with_pickle_size(*this, 65537, 2);
  ASSERT_EQ(PyBytes_Size(ser::dumps_func_by_value(over.get())->first.get()), 65537);
  uint64_t h0 = hits();
  func_pickle(over.get());
  EXPECT_EQ(func_pickle(over.get()).size(), 65537u);
  EXPECT_EQ(hits(), h0);
  func_pickle(exact.get());
  func_pickle(exact.get());
  EXPECT_EQ(hits(), h0 + 1);

  // Fill to capacity with distinct lambdas; the next insertion leaves only itself.
  exec("fns = [eval('lambda: %d' % i) for i in range(300)]");
  PyObject* fns = global("fns");
  Py_ssize_t i = 0;
  while (ser::func_cache_size() < ser::kFuncCacheCapacity) func_pickle(PyList_GetItem(fns, i++));
  ASSERT_LT(i, 300);
  func_pickle(PyList_GetItem(fns, i));
  EXPECT_EQ(ser::func_cache_size(), 1u);
}

TEST_F(Serialization, DumpsValueFallsBackToCloudpickle) {
  exec("import cloudpickle\nv = [lambda: 7]\n");
  PyRef out = ser::dumps_value(global("v"));
  ASSERT_TRUE(out);
  PyRef loaded = PyRef::steal(PyObject_CallMethod(global("cloudpickle"), "loads", "O", out.get()));
  ASSERT_TRUE(loaded);
  PyRef r = PyRef::steal(PyObject_CallNoArgs(PyList_GetItem(loaded.get(), 0)));
  EXPECT_EQ(PyLong_AsLong(r.get()), 7);
  // Plain values keep plain pickle.
  PyRef n = eval("12345");
  PyRef p = ser::dumps_value(n.get());
  PyRef expect = eval("__import__('pickle').dumps(12345)");
  EXPECT_EQ(bytes_of(p.get()), bytes_of(expect.get()));
}

TEST_F(Serialization, LoadsValueUsesBuffersThenFallsBack) {
  exec("import pickle\nbufs = []\n"
       "hdr = pickle.dumps(pickle.PickleBuffer(b'abcdef'), protocol=5, buffer_callback=bufs.append)\n");
  velmor_core::SerializedValue v;
  std::string hdr = bytes_of(global("hdr"));
  v.header.assign(hdr.begin(), hdr.end());
  v.buffers.push_back({'a', 'b', 'c', 'd', 'e', 'f'});
  PyRef out = ser::loads_value(v);
  ASSERT_TRUE(out);
  PyRef mv = PyRef::steal(PyObject_CallMethod(out.get(), "tobytes", nullptr));
  if (!mv) {
    PyErr_Clear();
    mv = PyRef::steal(PyObject_Bytes(out.get()));
  }
  EXPECT_EQ(bytes_of(mv.get()), "abcdef");
  // Without its buffers every fallback fails; the error is cloudpickle's.
  v.buffers.clear();
  EXPECT_FALSE(ser::loads_value(v));
  auto err = take_error();
  EXPECT_FALSE(err.type.empty());
  // A plain pickle without buffers loads through the first call.
  PyRef plain = eval("pickle.dumps({'a': 1})");
  std::string s = bytes_of(plain.get());
  velmor_core::SerializedValue pv;
  pv.header.assign(s.begin(), s.end());
  PyRef d = ser::loads_value(pv);
  ASSERT_TRUE(d);
  EXPECT_EQ(str_of(d.get()), "{'a': 1}");
}

// Out-of-band buffers are handed to the unpickler where they lie: a pickled array comes
// back over the received bytes, read-only as it would be over a bytes object.
TEST_F(Serialization, LoadsValueRebuildsArraysOverTheReceivedBytes) {
  exec("import numpy, pickle\nbufs = []\n"
       "hdr = pickle.dumps(numpy.arange(512.0), protocol=5, buffer_callback=bufs.append)\n"
       "raw = bytes(bufs[0].raw())\n");
  velmor_core::SerializedValue v;
  std::string hdr = bytes_of(global("hdr"));
  v.header.assign(hdr.begin(), hdr.end());
  std::string raw = bytes_of(global("raw"));
  v.buffers.push_back(velmor_core::SharedBytes::copy_of(std::string_view(raw)));
  PyRef out = ser::loads_value(v);
  ASSERT_TRUE(out);
  set_global("out", out.get());
  PyRef address = eval("out.__array_interface__['data'][0]");
  EXPECT_EQ(PyLong_AsVoidPtr(address.get()), static_cast<const void*>(v.buffers[0].data()));
  PyRef same = eval("bool((out == numpy.arange(512.0)).all()) and not out.flags.writeable");
  EXPECT_EQ(same.get(), Py_True);
}

TEST_F(Serialization, LoadsExceptionUnpicklesOnlyPickles) {
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Text (invalid UTF-8 included) is never unpickled: it becomes a RuntimeError.
  std::string text = "boom \xff end";
  PyRef e = ser::loads_exception(bytes(text));
  EXPECT_EQ(velmor::type_name(e.get()), "RuntimeError");
  EXPECT_EQ(str_of(e.get()), "boom \xef\xbf\xbd end");
  EXPECT_FALSE(PyErr_Occurred());

  struct Case {
    const char* pickled_expr;
    const char* type;
    const char* text;
  };
  const Case cases[] = {
      {"cloudpickle.dumps(ValueError('bad'))", "ValueError", "bad"},
      {"cloudpickle.dumps(KeyError)", "KeyError", ""},
      {"cloudpickle.dumps(42)", "TypeError", "exceptions must derive from BaseException"},
      {"cloudpickle.dumps(42)[:-3]", "RuntimeError", ""},  // broken pickle: text of its bytes
  };
  exec("import cloudpickle");
  for (const auto& c : cases) {
    PyRef p = eval(c.pickled_expr);
    std::string b = bytes_of(p.get());
    PyRef ex = ser::loads_exception(bytes(b));
    ASSERT_TRUE(ex) << c.pickled_expr;
    EXPECT_EQ(velmor::type_name(ex.get()), c.type) << c.pickled_expr;
    if (*c.text) {
      EXPECT_EQ(str_of(ex.get()), c.text) << c.pickled_expr;
    }
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST_F(Serialization, SizeofFallsBackToGetsizeofThenZero) {
  exec("class Bad:\n  def __sizeof__(self): raise ValueError('no')\nbad = Bad()\n");
  EXPECT_EQ(velmor::execution::get_sizeof(global("bad")), 0);
  EXPECT_FALSE(PyErr_Occurred());
  // On a thread where dask.sizeof cannot be imported, sizes come from sys.getsizeof.
  exec("import sys\nsaved = sys.modules.get('dask.sizeof')\nsys.modules['dask.sizeof'] = None\n"
       "val = [b'x' * 1000]\nexpected = sys.getsizeof(val)\n");
  int64_t seen = -1;
  {
    velmor::GilRelease unlocked;
    std::thread t([&] {
      velmor::GilAcquire lock;
      PyRef v = PyRef::borrow(PyDict_GetItemString(globals.get(), "val"));
      seen = velmor::execution::get_sizeof(v.get());
    });
    t.join();
  }
  exec("sys.modules['dask.sizeof'] = saved\n");
  EXPECT_EQ(seen, PyLong_AsLongLong(global("expected")));
  EXPECT_GT(velmor::execution::get_sizeof(global("val")), 1000);  // dask counts the items
}

TEST(RunSpecBlob, JoinsLengthFunctionAndArguments) {
  const uint8_t f[] = {1, 2, 3};
  const uint8_t a[] = {9};
  auto spec = ser::encode_run_spec(f, a);
  auto blob = spec.to_blob();
  std::vector<uint8_t> got(blob.data(), blob.data() + blob.size());
  EXPECT_EQ(got, (std::vector<uint8_t>{3, 0, 0, 0, 1, 2, 3, 9}));
}

}  // namespace
}  // namespace serialization_test
