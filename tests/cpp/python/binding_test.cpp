// The binding layer against a live interpreter embedded in this test binary.
#include "python/binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace binding_test {
namespace {

using velmor::PyRef;

// Runs the binding layer inside an interpreter that starts before the first test and ends after
// the last. The main thread holds the interpreter lock except inside GilRelease blocks, which let
// helper threads attach. Each test gets its own globals dict for eval and exec, and take_error
// turns the pending exception into plain strings, so C++ results can be compared with Python's own
// behaviour. Helper threads that need the lock must be joined inside a GilRelease block, or both
// sides would wait forever.
class Interpreter : public ::testing::Environment {
 public:
  // The argument 0 keeps Python from installing its signal handlers in the test process.
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { Py_FinalizeEx(); }
};
// Registers during static initialisation, before the tests run, so no main function of its own is
// needed. gtest takes ownership of the object, and the variable exists only for its initialiser.
[[maybe_unused]] const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Every test runs on the main thread, which holds the interpreter lock from initialisation on.
struct Binding : ::testing::Test {
  void SetUp() override {
    // A new dict for each test, so names defined by one test's Python code are not visible to the
    // next.
    globals = PyRef::steal(PyDict_New());
    builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    ASSERT_TRUE(globals && builtins);
  }
  // An exception left pending by a failed test would otherwise surface in the next test's first
  // Python call.
  void TearDown() override { PyErr_Clear(); }

  // Returns an empty reference on failure. The traceback is printed, which also clears the
  // exception, so callers cannot read it with take_error afterwards.
  PyRef eval(const std::string& expr) {
    PyRef r = PyRef::steal(PyObject_CallMethod(builtins.get(), "eval", "sO", expr.c_str(), globals.get()));
    if (!r) PyErr_Print();
    return r;
  }
  void exec(const std::string& code) {
    PyRef r = PyRef::steal(PyObject_CallMethod(builtins.get(), "exec", "sO", code.c_str(), globals.get()));
    if (!r) PyErr_Print();
    // Inside a helper a failed ASSERT leaves only the helper: the test is marked as failed but
    // goes on after the exec call.
    ASSERT_TRUE(r) << code;
  }
  // On success it also binds the module as np in the test's globals, which the table's expressions
  // rely on. A failed import is cleared so that it does not count as an error of the code under
  // test.
  bool have_numpy() {
    PyRef np = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!np) {
      PyErr_Clear();
      return false;
    }
    return PyDict_SetItemString(globals.get(), "np", np.get()) == 0;
  }

  // Type name, text and notes of the pending exception, which is cleared.
  struct Raised {
    std::string type, text;
    std::vector<std::string> notes;
  };
  Raised take_error() {
    Raised out;
    // With nothing pending the fields stay empty, so a missing exception shows up as a text
    // mismatch and not as a crash.
    if (!PyErr_Occurred()) return out;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may not be an exception instance yet, and both the text and the notes have
    // to be read from an instance.
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetch handed over ownership of all three. The traceback may be null.
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    out.type = velmor::type_name(v.get());
    PyRef text = PyRef::steal(PyObject_Str(v.get()));
    out.text = *velmor::from_py_str(text.get());
    // The attribute exists only once a note has been added, so its absence is normal and the
    // lookup error is cleared.
    PyRef notes = PyRef::steal(PyObject_GetAttrString(v.get(), "__notes__"));
    if (!notes) PyErr_Clear();
    for (Py_ssize_t i = 0; notes && i < PyList_Size(notes.get()); ++i)
      out.notes.push_back(*velmor::from_py_str(PyList_GetItem(notes.get(), i)));
    return out;
  }

  velmor::GilEntry mark;  // as though Python had called into the module
  // Declared after mark and therefore destroyed before it, so these references are dropped while
  // the entry is still in force.
  PyRef globals, builtins;
};

TEST_F(Binding, ArgumentErrorsMatchTheInterpretersOwnWording) {
  // The second field tells whether the parameter is required: a and b are, c may be left out.
  const velmor::Param three[] = {{"a", true}, {"b", true}, {"c", false}};
  const velmor::Param all_required[] = {{"a", true}, {"b", true}, {"c", true}};
  const velmor::Param one[] = {{"a", true}};
  // C++ has no empty arrays, so the case without parameters takes a span of length 0 over this
  // dummy entry.
  const velmor::Param none[] = {{"unused", false}};
  struct Case {
    std::span<const velmor::Param> params;
    const char* python_def;  // the same parameters as a Python function named f
    const char* call;        // "(args, kwargs)"
  } cases[] = {
      {three, "def f(a, b, c=None): pass", "((1, 2, 3, 4), {})"},
      {three, "def f(a, b, c=None): pass", "((), {})"},
      {three, "def f(a, b, c=None): pass", "((1,), {'c': 3})"},
      {three, "def f(a, b, c=None): pass", "((1, 2), {'a': 3})"},
      {three, "def f(a, b, c=None): pass", "((1, 2), {'d': 3})"},
      {all_required, "def f(a, b, c): pass", "((), {})"},
      {all_required, "def f(a, b, c): pass", "((1, 2, 3, 4, 5), {})"},
      {one, "def f(a): pass", "((1, 2), {})"},
      {std::span<const velmor::Param>(none, 0), "def f(): pass", "((1,), {})"},
  };
  // The expected text is not written down: a real Python function with the same parameters is
  // called with the same arguments, and its error is the model. The wording therefore follows
  // whichever interpreter is embedded.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.python_def) + " called with " + c.call);
    exec(c.python_def);
    PyRef call = eval(c.call);
    ASSERT_TRUE(call);
    // Borrowed from the call tuple, so they stay valid only as long as call does.
    PyObject* args = PyTuple_GetItem(call.get(), 0);
    PyObject* kwargs = PyTuple_GetItem(call.get(), 1);
    PyRef expected = PyRef::steal(PyObject_Call(eval("f").get(), args, kwargs));
    ASSERT_FALSE(expected);
    // Takes and clears Python's own error first, so the one read below can only come from
    // parse_args.
    const Raised want = take_error();

    PyObject* out[3];
    ASSERT_FALSE(velmor::parse_args("f", args, kwargs, c.params, std::span<PyObject*>(out, c.params.size())));
    const Raised got = take_error();
    EXPECT_EQ(got.type, "TypeError");
    EXPECT_EQ(got.text, want.text);
  }

  // The success case: 1 fills a by position, 2 fills b by keyword, and the missing c is reported
  // as a null pointer rather than as None.
  PyRef call = eval("((1,), {'b': 2})");
  PyObject* out[3];
  ASSERT_TRUE(velmor::parse_args("f", PyTuple_GetItem(call.get(), 0), PyTuple_GetItem(call.get(), 1), three, out));
  EXPECT_EQ(PyLong_AsLong(out[0]), 1);
  EXPECT_EQ(PyLong_AsLong(out[1]), 2);
  EXPECT_EQ(out[2], nullptr);
}

TEST_F(Binding, ConvertersKeepTheirOwnErrorAndNameTheArgument) {
  const bool numpy = have_numpy();
  using Convert = std::function<std::optional<std::string>(PyObject*)>;
  // Turns each converter's result into text so that one table can cover all types: {"a", "b"}
  // becomes "a;b;", 0.5 becomes "0.500000" and true becomes "1". A failed conversion stays
  // nullopt.
  auto show = [](auto v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::vector<std::string>>) {
      std::string s;
      for (const auto& e : *v) s += e + ";";
      return s;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return *v;
    } else {
      return std::to_string(*v);
    }
  };
  const Convert u64 = [&](PyObject* o) { return show(velmor::arg_u64(o, "x")); };
  const Convert u32 = [&](PyObject* o) { return show(velmor::arg_u32(o, "x")); };
  const Convert i64 = [&](PyObject* o) { return show(velmor::arg_i64(o, "x")); };
  const Convert f64 = [&](PyObject* o) { return show(velmor::arg_f64(o, "x")); };
  const Convert boolean = [&](PyObject* o) { return show(velmor::arg_bool(o, "x")); };
  const Convert text = [&](PyObject* o) { return show(velmor::arg_str(o, "x")); };
  const Convert texts = [&](PyObject* o) { return show(velmor::arg_str_seq(o, "x")); };
  // Rows sit on the edges of each range: 4294967295 is the last value that fits u32, and
  // 4294967296 overflows. Conversion is not symmetric: True is accepted as an integer, but 1 is
  // not accepted as a boolean. A str is itself a Python sequence, so without a check of its own
  // 'ab' would turn into the list a, b.
  struct Case {
    const Convert* convert;
    const char* expr;
    bool needs_numpy;
    const char* value;  // null: fails
    const char* error_type;
    // Null leaves the text unchecked, but the exception type still has to match.
    const char* error_text;
  } cases[] = {
      {&u64, "18446744073709551615", false, "18446744073709551615", nullptr, nullptr},
      {&u64, "True", false, "1", nullptr, nullptr},
      {&u64, "np.int64(7)", true, "7", nullptr, nullptr},
      {&u64, "-1", false, nullptr, "OverflowError", "can't convert negative int to unsigned"},
      {&u64, "2**64", false, nullptr, "OverflowError", nullptr},
      {&u64, "1.0", false, nullptr, "TypeError", "'float' object cannot be interpreted as an integer"},
      {&u64, "'1'", false, nullptr, "TypeError", "'str' object cannot be interpreted as an integer"},
      {&u32, "4294967295", false, "4294967295", nullptr, nullptr},
      {&u32, "4294967296", false, nullptr, "OverflowError", "out of range integral type conversion attempted"},
      {&i64, "-2**63", false, "-9223372036854775808", nullptr, nullptr},
      {&i64, "2**63", false, nullptr, "OverflowError", nullptr},
      {&i64, "None", false, nullptr, "TypeError", "'NoneType' object cannot be interpreted as an integer"},
      {&f64, "2", false, "2.000000", nullptr, nullptr},
      {&f64, "np.float32(0.5)", true, "0.500000", nullptr, nullptr},
      {&f64, "None", false, nullptr, "TypeError", "must be real number, not NoneType"},
      {&f64, "'1.5'", false, nullptr, "TypeError", "must be real number, not str"},
      {&boolean, "True", false, "1", nullptr, nullptr},
      {&boolean, "np.bool_(False)", true, "0", nullptr, nullptr},
      {&boolean, "1", false, nullptr, "TypeError", nullptr},
      {&boolean, "np.int8(1)", true, nullptr, "TypeError", nullptr},
      {&text, "'caf\\u00e9'", false, "caf\xc3\xa9", nullptr, nullptr},
      {&text, "b'x'", false, nullptr, "TypeError", nullptr},
      {&text, "'\\ud800'", false, nullptr, "UnicodeEncodeError", nullptr},
      {&texts, "['a', 'b']", false, "a;b;", nullptr, nullptr},
      {&texts, "('a',)", false, "a;", nullptr, nullptr},
      {&texts, "'ab'", false, nullptr, "TypeError", "a text cannot be taken as a sequence"},
      {&texts, "{'a': 1}", false, nullptr, "TypeError", nullptr},
      {&texts, "['a', 1]", false, nullptr, "TypeError", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // Without numpy only the rows that need it are passed over.
    if (c.needs_numpy && !numpy) continue;
    PyRef obj = eval(c.expr);
    ASSERT_TRUE(obj);
    const auto got = (*c.convert)(obj.get());
    if (c.value) {
      EXPECT_EQ(got, std::optional<std::string>(c.value));
      // A value returned with an exception still pending would break the C API's convention and
      // surface later in unrelated code.
      EXPECT_FALSE(PyErr_Occurred());
      // Keeps a failure in this row from spilling into the next.
      PyErr_Clear();
      continue;
    }
    EXPECT_EQ(got, std::nullopt);
    const Raised err = take_error();
    EXPECT_EQ(err.type, c.error_type);
    if (c.error_text) {
      EXPECT_EQ(err.text, c.error_text);
    }
    // The argument's name travels as a note, which leaves the original type and text of the
    // exception unchanged.
    EXPECT_EQ(err.notes, std::vector<std::string>{"while processing 'x'"});
  }
}

TEST_F(Binding, BorrowFlagsRefuseTheOtherKindAtOnce) {
  velmor::BorrowFlag flag;
  {
    auto a = velmor::SharedBorrow::take(flag);
    // Shared borrows can overlap, so the flag has to count them and is free only after the last
    // one ends.
    auto b = velmor::SharedBorrow::take(flag);
    ASSERT_TRUE(a && b);
    // The refusal comes back at once with a Python exception set, which take_error must clear
    // before the next attempt.
    EXPECT_FALSE(velmor::ExclusiveBorrow::take(flag));
    const Raised err = take_error();
    EXPECT_EQ(err.type, "RuntimeError");
    EXPECT_EQ(err.text, "Already borrowed");
  }
  {
    auto x = velmor::ExclusiveBorrow::take(flag);
    ASSERT_TRUE(x);
    EXPECT_FALSE(velmor::ExclusiveBorrow::take(flag));
    EXPECT_EQ(take_error().text, "Already borrowed");
    EXPECT_FALSE(velmor::SharedBorrow::take(flag));
    EXPECT_EQ(take_error().text, "Already mutably borrowed");
  }
  // Succeeds only if the blocks above gave back their borrows. The temporary is destroyed within
  // this statement, so the flag is free again on the next line.
  EXPECT_TRUE(velmor::ExclusiveBorrow::take(flag));
  // Zero means no borrow of either kind, so the refused attempts left nothing behind in the count.
  EXPECT_EQ(flag.state.load(), 0);
}

// Module functions that throw, as their C++ code may; entry<> must stop every one at the boundary.
struct NotAStdException {};
// The kind is a template argument because entry<> takes the function at compile time, so each
// exception needs an instantiation of its own.
template <int kKind>
PyObject* throws(PyObject*, PyObject*, PyObject*) {
  if constexpr (kKind == 0) throw std::out_of_range("index 7 out of range");
  if constexpr (kKind == 1) throw std::bad_alloc();
  if constexpr (kKind == 2) throw std::length_error("vector too long");
  if constexpr (kKind == 3) throw NotAStdException{};
  return nullptr;
}

TEST_F(Binding, CppExceptionsBecomePythonExceptionsAtTheBoundary) {
  // A general std::exception becomes RuntimeError with its own text, while bad_alloc and
  // length_error both become MemoryError without one. length_error is a std::exception too, so it
  // has to be recognised before the general case, or its row would give RuntimeError with "vector
  // too long".
  struct Case {
    velmor::ModuleFunction fn;
    const char* type;
    const char* text;
  } cases[] = {
      {&velmor::entry<throws<0>>, "RuntimeError", "index 7 out of range"},
      {&velmor::entry<throws<1>>, "MemoryError", ""},
      {&velmor::entry<throws<2>>, "MemoryError", ""},
      {&velmor::entry<throws<3>>, "RuntimeError", "unknown C++ exception"},
  };
  for (const auto& c : cases) {
    PyObject* r = nullptr;
    EXPECT_NO_THROW(r = c.fn(nullptr, nullptr, nullptr)) << c.type;
    // A null result with an exception set is how a C function tells Python that it failed.
    EXPECT_EQ(r, nullptr);
    Raised err = take_error();
    EXPECT_EQ(err.type, c.type);
    EXPECT_EQ(err.text, c.text);
  }
}

TEST_F(Binding, ErrorKindsAndTexts) {
  // Threads racing for the first creation of CancelledError all get the one type.
  std::vector<PyObject*> seen(4, nullptr);
  {
    // The threads below need the lock, so holding it here would leave them blocked and the joins
    // waiting forever.
    velmor::GilRelease unlocked;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the results need no further protection.
    for (auto& slot : seen)
      threads.emplace_back([&slot] {
        velmor::GilAcquire lock;
        slot = velmor::cancelled_error_type();
      });
    for (auto& th : threads) th.join();
  }

  // The byte 0xff is not valid UTF-8, so it is replaced by U+FFFD, encoded as ef bf bd, instead of
  // making the raise itself fail.
  velmor::raise(velmor::PyErrorKind::Runtime, "bad \xff byte");
  Raised err = take_error();
  EXPECT_EQ(err.type, "RuntimeError");
  EXPECT_EQ(err.text, "bad \xef\xbf\xbd byte");

  velmor::raise(velmor::PyErrorKind::Cancelled, "gone");
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Fetched by hand because take_error returns only strings, and the checks below need the type
  // object itself.
  PyErr_Fetch(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  ASSERT_EQ(type, velmor::cancelled_error_type());
  EXPECT_EQ(PyObject_IsSubclass(type, PyExc_Exception), 1);
  PyDict_SetItemString(globals.get(), "E", type);
  PyRef facts = eval("(E.__module__, E.__qualname__, E.__doc__)");
  ASSERT_TRUE(facts);
  EXPECT_EQ(*velmor::from_py_str(PyTuple_GetItem(facts.get(), 0)), "velmor");
  EXPECT_EQ(*velmor::from_py_str(PyTuple_GetItem(facts.get(), 1)), "CancelledError");
  EXPECT_EQ(PyTuple_GetItem(facts.get(), 2), Py_None);
  // Had two threads each created a type, an except clause naming one would miss errors raised with
  // the other.
  for (PyObject* s : seen) EXPECT_EQ(s, type);
}

TEST_F(Binding, LockBookkeeping) {
  EXPECT_TRUE(velmor::gil::held());
  {
    velmor::GilRelease unlocked;
    EXPECT_FALSE(velmor::gil::held());
    // A new thread starts without the lock even though another thread may have held it before.
    std::thread([] {
      EXPECT_FALSE(velmor::gil::held());
      velmor::GilAcquire lock;
      EXPECT_TRUE(velmor::gil::held());
      {
        velmor::GilAcquire nested;  // already held: a no-op
        EXPECT_TRUE(velmor::gil::held());
      }
      // The end of the nested acquire must not release the lock that the outer one still holds.
      EXPECT_TRUE(velmor::gil::held());
    }).join();
  }
  // The end of the GilRelease block has taken the lock back for the main thread.
  EXPECT_TRUE(velmor::gil::held());
}

// A plain pointer that owns one reference. Being thread_local, it is a separate slot in each
// thread, so the release function must run on the thread that filled it.
thread_local PyObject* t_cached_marker = nullptr;
void release_cached_marker() { velmor::release_slot(t_cached_marker); }

// A thread the interpreter does not know keeps one interpreter thread state across every
// attach (its per-thread dict survives between them: nothing is made per call), and the thread
// frees that state itself as it ends, with the references it cached for its life: once it is
// joined (with the lock released, as every joiner of such a thread does), both are gone.
TEST_F(Binding, ResidentThreadStateLivesAsLongAsItsThread) {
  exec("import weakref\nclass Marker: pass\n");
  PyRef marker_type = PyRef::borrow(PyDict_GetItemString(globals.get(), "Marker"));
  // Written by the thread and read here only after the join, so it needs no lock of its own.
  PyRef probe;
  bool kept = false;
  // Two signals hold the thread at a known point: worked says that both attaches are done, may_end
  // lets it finish.
  std::promise<void> worked, may_end;
  std::thread t([&] {
    {
      velmor::GilAcquire lock;
      // Declared after the lock, so this reference is dropped while the lock is still held. The
      // marker then has two owners, the per-thread dict and the cached slot.
      PyRef m = PyRef::steal(PyObject_CallNoArgs(marker_type.get()));
      probe = PyRef::steal(PyWeakref_NewRef(m.get(), nullptr));
      PyDict_SetItemString(PyThreadState_GetDict(), "velmor-test-marker", m.get());
      t_cached_marker = Py_NewRef(m.get());
      // Without this registration the cached reference would outlive the thread and the probe
      // would stay alive.
      velmor::gil::run_at_resident_end(&release_cached_marker);
    }
    velmor::gil::attach();
    // The entry was stored under the earlier attach, so finding it shows that the same thread
    // state is in use again.
    kept = PyDict_GetItemString(PyThreadState_GetDict(), "velmor-test-marker") != nullptr;
    EXPECT_TRUE(velmor::gil::has_resident_state());
    velmor::gil::detach();
    worked.set_value();
    // Waits detached, so the sleeping thread does not keep the lock from the main thread.
    may_end.get_future().wait();
  });
  {
    // The thread cannot finish its first attach while the main thread holds the lock.
    velmor::GilRelease unlocked;
    worked.get_future().wait();
  }
  may_end.set_value();
  {
    velmor::GilRelease unlocked;
    // The ending thread takes the lock to free its state, so joining with the lock held would
    // never return.
    t.join();
  }
  EXPECT_TRUE(kept);
  ASSERT_TRUE(probe);
  // The weak reference is dead only if both owners let go: the dict went with the thread state,
  // the slot through its registered function.
  EXPECT_EQ(PyWeakref_GetObject(probe.get()), Py_None);
}

struct DeferredRelease : Binding {
  // A fresh object and a weak reference that tells whether it still lives.
  void make_object() {
    exec("import weakref\nclass C: pass\nobj = C()\nprobe = weakref.ref(obj)");
    // The lookup returns a borrowed reference, so stealing it is right only together with the
    // increment on the next line, which supplies the count that obj will give back. Removing the
    // name from globals then leaves obj as the sole owner.
    obj = PyRef::steal(PyDict_GetItemString(globals.get(), "obj"));
    Py_INCREF(obj.get());
    PyDict_DelItemString(globals.get(), "obj");
  }
  // Asked through the C API: running bytecode would let the interpreter drain the queue.
  bool alive() { return PyWeakref_GetObject(PyDict_GetItemString(globals.get(), "probe")) != Py_None; }
  PyRef obj;
};

TEST_F(DeferredRelease, DropWithoutTheLockWaitsForTheNextHolder) {
  make_object();
  {
    velmor::GilRelease unlocked;
    // Moving obj into the thread makes this the last reference, and it is dropped by a thread that
    // does not hold the lock.
    std::thread([o = std::move(obj)]() mutable { o = PyRef(); }).join();
  }
  // The main thread already has the lock back here, so returning from a GilRelease does not by
  // itself run the deferred releases.
  EXPECT_TRUE(alive());  // the dropping thread did not touch the count

  {
    velmor::GilRelease unlocked;
    // Attaching is enough: the thread makes no Python call of its own, yet the waiting release is
    // carried out.
    std::thread([] { velmor::GilAcquire lock; }).join();
  }
  EXPECT_FALSE(alive());
}

TEST_F(DeferredRelease, InterpreterRunsTheDrainWithoutAnEntryIntoTheModule) {
  make_object();
  {
    velmor::GilRelease unlocked;
    std::thread([o = std::move(obj)]() mutable { o = PyRef(); }).join();
  }
  // Plain Python code on the main thread, no call into this layer: the pending call runs.
  exec("for _ in range(100000): pass\nprobe_result = probe() is None");
  // The script asked the weak reference itself after a loop long enough for the interpreter to run
  // its pending calls.
  EXPECT_EQ(PyDict_GetItemString(globals.get(), "probe_result"), Py_True);
}

TEST_F(DeferredRelease, ManyThreadsDroppingAtOnceLoseNoReference) {
  make_object();
  // Measured rather than assumed, so the test depends only on the difference.
  const Py_ssize_t base = Py_REFCNT(obj.get());
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<PyRef>> refs(kThreads);
  for (auto& r : refs)
    for (int i = 0; i < kEach; ++i) r.push_back(obj);
  // 8 threads with 500 references each add 4000 to the count.
  EXPECT_EQ(Py_REFCNT(obj.get()), base + kThreads * kEach);
  {
    velmor::GilRelease unlocked;
    std::vector<std::thread> threads;
    // Each thread empties its own vector, so what they contend for is the shared queue of deferred
    // releases.
    for (auto& r : refs) threads.emplace_back([&r] { r.clear(); });
    for (auto& th : threads) th.join();
  }
  velmor::gil::drain_deferred();
  // A lost release would leave the count above base, and one carried out twice would bring it
  // below.
  EXPECT_EQ(Py_REFCNT(obj.get()), base);
}

// These tables have static lifetime because the type keeps pointing at its method table after
// creation.
PyMethodDef kProbeMethods[] = {velmor::kEnterMethod, {nullptr, nullptr, 0, nullptr}};
PyType_Slot kProbeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(velmor::dealloc_heap_instance)},
    {Py_tp_methods, kProbeMethods},
    {0, nullptr},
};
// The name has no module part, and instances have no fields beyond the object header.
PyType_Spec kProbeSpec = {"Probe", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kProbeSlots};
velmor::HeapTypeCell g_probe_type{&kProbeSpec};

TEST_F(Binding, HeapTypeWithSharedEnter) {
  // Created quietly even where warnings are errors.
  exec("import warnings\nwarnings.simplefilter('error')");
  PyObject* type = g_probe_type.get();
  ASSERT_NE(type, nullptr);
  // The cell creates the type once and hands out that same object afterwards.
  EXPECT_EQ(g_probe_type.get(), type);
  PyDict_SetItemString(globals.get(), "Probe", type);
  // Taken after the type went into globals, so that reference is already part of the baseline.
  const Py_ssize_t type_refs = Py_REFCNT(type);

  // The := makes each instance replace the one before it, so 99 are freed along the way and the
  // last stays bound to p until it is deleted below.
  PyRef facts = eval(
      "(Probe.__module__, Probe.__qualname__, Probe.__enter__.__doc__, "
      "Probe.__enter__.__text_signature__, all((p := Probe()).__enter__() is p for _ in range(100)))");
  ASSERT_TRUE(facts);
  EXPECT_EQ(*velmor::from_py_str(PyTuple_GetItem(facts.get(), 0)), "velmor");
  EXPECT_EQ(*velmor::from_py_str(PyTuple_GetItem(facts.get(), 1)), "Probe");
  EXPECT_EQ(*velmor::from_py_str(PyTuple_GetItem(facts.get(), 2)), "__enter__($self)");
  // The interpreter finds no signature in this doc text, so it shows the text whole and reports
  // None here.
  EXPECT_EQ(PyTuple_GetItem(facts.get(), 3), Py_None);
  EXPECT_EQ(PyTuple_GetItem(facts.get(), 4), Py_True);
  exec("del p");
  EXPECT_EQ(Py_REFCNT(type), type_refs);  // instances give their type reference back
  // The type name itself is bare: it is what the interpreter's own messages show.
  PyRef probe = PyRef::steal(PyObject_CallNoArgs(type));
  PyRef not_callable = PyRef::steal(PyObject_CallNoArgs(probe.get()));
  EXPECT_EQ(take_error().text, "'Probe' object is not callable");

  // The filter belongs to the whole interpreter, so leaving it at error would affect later tests.
  exec("warnings.resetwarnings()");

  // A name with a dot is refused with an exception and no type is made.
  PyType_Spec dotted = {"velmor.Probe", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kProbeSlots};
  EXPECT_EQ(velmor::make_heap_type(&dotted), nullptr);
  EXPECT_EQ(take_error().type, "RuntimeError");
}

}  // namespace
}  // namespace binding_test
