// Expression expansion through the expander, with hand-written expression classes.
#include "python/records_proto_expand.hpp"

#include "pynative/blob_builder.hpp"
#include "py_test_util.hpp"
#include "core/messages.hpp"
#include "python/future.hpp"

namespace expansion_test {
namespace {

using velmor::PyRef;
using namespace velmor::records_proto;
using velmor_test::Bytes;
using velmor_test::Chunk;

struct Expansion : velmor_test::PyTest {
  void SetUp() override {
    PyTest::SetUp();
    // Expr steers the expander by its arguments. Without a blob the binary method raises
    // NotImplementedError, which leads to __velmor_graph__. Bytes give the regular three-part
    // tuple, and anything else is returned as it is, so that malformed shapes can be tested.
    // __getattr__ offers the external-deps method only when ext was given. It compares the name
    // first, so other lookups never touch self.ext on an instance whose attributes are not yet
    // restored.
    exec("import cloudpickle, types, sys\n"
         "class Expr:\n"
         "  def __init__(self, blob=None, records=(), layers=(), graph=None, out=(), ext=None, binary_error=None):\n"
         "    self.blob, self.records, self.layers, self.graph = blob, list(records), list(layers), graph\n"
         "    self.out, self.ext, self.binary_error = list(out), ext, binary_error\n"
         "  def __velmor_records_binary__(self):\n"
         "    if self.binary_error is not None: raise self.binary_error\n"
         "    if self.blob is None: raise NotImplementedError('no blob')\n"
         "    if isinstance(self.blob, (bytes, bytearray)): return (self.blob, self.records, self.layers)\n"
         "    return self.blob\n"
         "  def __velmor_graph__(self):\n"
         "    return self.graph\n"
         "  def __velmor_output_keys__(self):\n"
         "    return self.out\n"
         "  def __getattr__(self, name):\n"
         "    if name == '__velmor_external_deps__' and self.ext is not None: return lambda: self.ext\n"
         "    raise AttributeError(name)\n"
         "def inc(x):\n  return x + 1\n");
  }

  // After expand exactly one of out and err is set. stages keeps the reports in the order they
  // came, with an empty second text when a report had no attributes.
  struct Run {
    std::optional<velmor_scheduler::ExpansionOutput> out;
    std::optional<velmor_scheduler::ExpansionError> err;
    std::vector<std::pair<std::string, std::string>> stages;  // stage, graph_generation
  };
  Run expand(const std::string& expr_code) {
    // The expression is pickled here under the lock and then copied into a C++ string, so the
    // expander works from bytes alone, and the span passed to it stays valid throughout the call.
    exec("payload = cloudpickle.dumps(" + expr_code + ")");
    std::string payload = bytes_of(global("payload"));
    Run run;
    // The callback writes to run by reference, which is sound because run outlives the call. It
    // touches no Python objects, so it does not matter whether the lock is held when it fires.
    auto reporter = std::make_shared<const velmor_scheduler::PhaseReporterFn>(
        [&](std::string_view s, const velmor_scheduler::PhaseAttributes& a) {
          run.stages.emplace_back(std::string(s), a.empty() ? "" : a[0].second);
        });
    auto expander = make_python_expander();
    // Let go only after the payload has been read and the expander made, both of which come before
    // the call. The expander takes the lock itself when it needs Python.
    velmor::GilRelease unlocked;
    auto r = (*expander)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                         reporter);
    if (r.ok()) {
      run.out = std::move(r.value());
    } else {
      run.err = std::move(r.error());
    }
    return run;
  }
  void set_blob(const char* name, const Bytes& b) {
    PyRef o = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.b.data()), b.size()));
    set_global(name, o.get());
  }
  // A missing group gives a marker text, so a failed comparison prints it instead of dereferencing
  // the end iterator.
  static std::string gen(const velmor_scheduler::ExpansionOutput& o, std::string_view group) {
    auto it = o.group_generations.find(group);
    return it == o.group_generations.end() ? "<none>" : it->second.str();
  }
};

// One layer "blk" of two tasks, the second depending on the first.
Bytes two_task_layer() {
  // The numbers are indexes into the name tables. Name 0 with coordinate {0} becomes the key
  // ('blk', 0), and the second task, ('blk', 1), refers to it through dependency name 0 and the
  // same coordinate.
  Chunk c;
  c.names = {"blk"};
  c.dep_names = {"blk"};
  c.task(0, {0}, {velmor_test::int_slot(1)}).task(0, {1}, {velmor_test::dep_slot(0, {0})});
  return c.bytes();
}

TEST_F(Expansion, FallbackFromPythonRecords) {
  // No blob is given, so the graph records are used. The first has five fields and the second a
  // sixth, the expected size 8.
  auto run = expand("Expr(graph=[(\"('a', 0)\", inc, (1,), None, []), (\"('a', 1)\", inc, (2,), {}, [\"('a', 0)\"], 8)],"
                    " out=[\"('a', 1)\"])");
  ASSERT_TRUE(run.out) << run.err->message;
  auto& o = *run.out;
  ASSERT_EQ(o.tasks.size(), 2u);
  EXPECT_EQ(o.tasks[1].expected_nbytes, 8);
  EXPECT_EQ(o.tasks[1].dependencies.size(), 1u);
  // The group name is taken from the key text: "('a', 0)" belongs to a. Plain Python records get
  // this entry but no coordinates and no task group.
  EXPECT_EQ(gen(o, "a"), "python");
  EXPECT_TRUE(o.task_coords.empty());
  EXPECT_FALSE(o.task_groups[0].has_value());
  // Records sharing one function and one kwargs object pickle the function once.
  EXPECT_TRUE(o.tasks[0].run_spec.as_split()->func == o.tasks[1].run_spec.as_split()->func);
  std::vector<std::pair<std::string, std::string>> expect{
      {"unpickle", ""},           {"build_graph", ""},     {"build_graph", "python_native"},
      {"build_graph", "python"},  {"build_pending", ""},   {"build_pending", "python"},
      {"dask_order", "python"},   {"build_task_specs", "python"}, {"output_keys", "python"}};
  // The whole sequence is compared, so an added, missing or reordered report fails the test. A
  // change to the expander's phases has to be repeated in this list.
  EXPECT_EQ(run.stages, expect);
}

TEST_F(Expansion, NativeAndMixedFormsWithLabelsAndGroups) {
  set_blob("blob1", velmor_test::blob_v1({two_task_layer()}));
  set_blob("blob0", velmor_test::blob_v1({}));
  // Descriptions are matched to blob layers by position, so the single layer takes the first one.
  // The second repeats the name grp with other values, to show what happens to duplicates.
  auto native = expand("Expr(blob=blob1, layers=[('grp', 'meta', ['up']), ('grp', 'other', ['x']), ('g2', 'm2', [])],"
                       " out=[\"('blk', 1)\"])");
  ASSERT_TRUE(native.out) << native.err->message;
  auto& o = *native.out;
  ASSERT_EQ(o.tasks.size(), 2u);
  EXPECT_EQ(o.tasks[0].key.view(), "('blk', 0)");
  // The generation is filed under the described group grp, although the task keys start with blk.
  EXPECT_EQ(gen(o, "grp"), "native");
  EXPECT_EQ(o.task_groups[0]->view(), "grp");
  ASSERT_EQ(o.task_coords.size(), 2u);
  EXPECT_EQ(o.task_coords[1].second, std::vector<int64_t>{1});
  // For a repeated group the first metadata is kept: meta, not other.
  EXPECT_EQ(o.group_metadata.find(std::string_view("grp"))->second.view(), "meta");
  // The links of the two grp entries are not merged, which would give two.
  EXPECT_EQ(o.group_links.find(std::string_view("grp"))->second.size(), 1u);
  EXPECT_EQ(o.group_links.count(std::string_view("g2")), 0u);  // empty links add nothing
  // The labelled build_pending report is at index 4 here and at index 5 in the fallback sequence,
  // which has one more report before it.
  EXPECT_EQ(native.stages[4], (std::pair<std::string, std::string>{"build_pending", "native"}));

  // A Python record whose key names the layer's group: the group becomes python_native.
  auto mixed = expand("Expr(blob=blob1, records=[(\"('grp', 9)\", inc, (1,), None, [\"('blk', 1)\"])],"
                      " layers=[('grp', None, [])], out=[\"('grp', 9)\"])");
  ASSERT_TRUE(mixed.out) << mixed.err->message;
  // The layer is native and the record is Python, and both count towards grp, hence the combined
  // label. The record also depends on a blob task, so keys resolve across the two sources.
  EXPECT_EQ(gen(*mixed.out, "grp"), "python_native");
  EXPECT_EQ(mixed.out->tasks.size(), 3u);
  EXPECT_EQ(mixed.stages[4].second, "python_native");

  // A blob without layers plus Python records is labelled python.
  auto empty_blob = expand("Expr(blob=blob0, records=[(\"('r', 0)\", inc, (1,), None, [])], out=[\"('r', 0)\"])");
  ASSERT_TRUE(empty_blob.out) << empty_blob.err->message;
  EXPECT_EQ(empty_blob.stages[4].second, "python");
  EXPECT_EQ(gen(*empty_blob.out, "r"), "python");
  // Layers beyond the descriptions have no group.
  auto undescribed = expand("Expr(blob=bytearray(blob1), out=[\"('blk', 0)\"])");
  ASSERT_TRUE(undescribed.out);
  EXPECT_FALSE(undescribed.out->task_groups[0].has_value());
  EXPECT_EQ(gen(*undescribed.out, "blk"), "native");
}

TEST_F(Expansion, FailuresAndTheirRecoverableFlags) {
  set_blob("blob1", velmor_test::blob_v1({two_task_layer()}));
  // In this table the failures that end in a NotImplementedError are recoverable, and those that
  // end in a ValueError or TypeError are not. An empty tail leaves the text unchecked and tests
  // only the flag.
  struct Case {
    std::string expr;
    bool recoverable;
    std::string tail;  // the message's end
  };
// The count in the text is real: the case that uses it must have exactly two records, which is why
// it carries the otherwise idle k2.
#define PRODUCED_MSG \
  "which is not produced by the expanded graph (2 tasks) and is not a declared external dependency; falling back"
  // An empty blob is still a blob, so it reaches the parser and fails there, unlike a missing one.
  // In the output-key case e is declared external, which satisfies the dependency check, but an
  // output must be produced by the graph itself.
  std::vector<Case> cases = {
      {"Expr(blob=b'', out=[])", true, "NotImplementedError: unexpected end of records blob"},
      {"Expr(binary_error=ValueError('bad'), out=[])", false, "ValueError: bad"},
      {"Expr(blob=(b'', []), out=[])", false, "ValueError: expected tuple of length 3, but got tuple of length 2"},
      {"Expr(blob=[b'', [], []], out=[])", false, ""},
      {"Expr(graph=[(\"k\", inc, (1,), None, [], -1)], out=[])", false,
       "ValueError: velmor_nbytes must be non-negative"},
      {"Expr(graph=[(\"k\", inc, (1,), None)], out=[])", false,
       "TypeError: task records must be (key, func, args, kwargs, deps[, expected_nbytes]) tuples"},
      {"Expr(graph=[(\"k\", inc, (1,), None, [\"missing\"]), (\"k2\", inc, (1,), None, [])], out=[])", true,
       "NotImplementedError: expression task \"k\" depends on \"missing\", " PRODUCED_MSG},
      {"Expr(graph=[(\"k\", inc, (1,), None, [\"e\"]), (\"k2\", inc, (1,), None, [])], out=[\"e\"], ext=['e'])", true,
       "NotImplementedError: expression output key \"e\" is not produced by the expanded graph (2 tasks) "
       "\xe2\x80\x94 output-key/records lowering mismatch; falling back"},
      {"Expr(graph=[(\"k\", inc, (1,), 5, [])], out=[])", false, ""},
  };
  for (const auto& c : cases) {
    auto run = expand(c.expr);
    ASSERT_TRUE(run.err) << c.expr;
    EXPECT_EQ(run.err->recoverable, c.recoverable) << c.expr << "\n" << run.err->message;
    if (!c.tail.empty()) {
      const auto& m = run.err->message;
      // The end is compared because a traceback may stand in front. The size check comes first,
      // since the subtraction would wrap around for a message shorter than the tail.
      EXPECT_TRUE(m.size() >= c.tail.size() && m.compare(m.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
          << c.expr << "\n" << m;
    }
  }
  // A traceback-bearing failure starts with the interpreter's header line.
  auto tb = expand("Expr(binary_error=ValueError('bad'), out=[])");
  EXPECT_EQ(tb.err->message.rfind("Traceback (most recent call last):\n", 0), 0u) << tb.err->message;
  // Declared external dependencies and the task's own key pass the check.
  auto ok = expand("Expr(graph=[(\"k\", inc, (1,), None, [\"e\", \"k\"])], out=[\"k\"], ext=['e'])");
  ASSERT_TRUE(ok.out) << ok.err->message;
}

struct Lowering : velmor_test::PyTest {};

TEST_F(Lowering, FuturesAndTaskRefsBecomePlaceholdersOnlyInExactContainers) {
  PyObject* fut = velmor::future_class();
  ASSERT_TRUE(fut);
  // Futures of a client that never connected: only their class and key matter here.
  auto [queue, receiver] = velmor::client::make_request_queue();
  auto table = velmor::client::ClientResultTable::create();
  // Creates the globals fa, fb and fd, which the Python value below refers to.
  for (const char* k : {"a", "b", "d"}) {
    velmor::PyRef f = velmor::new_future(std::make_unique<velmor::client::FutureRecord>(
        velmor::client::TaskKey(k), std::make_shared<velmor::client::KeyNotifier>(), table, queue,
        velmor::client::TaskKey("client-t")));
    ASSERT_TRUE(f);
    set_global((std::string("f") + k).c_str(), f.get());
  }
  exec("import types, sys\n"
       "class TR:\n  def __init__(self, k): self.key = k\n"
       "class L(list): pass\n"
       "value = ([fa, {fb: TR(('c', 1))}], L([fd]), 3)\n"
       "me = []\nme.append(me)\n");
  PyObject* tr = global("TR");
  // value mixes places that are lowered with places that are not: a list item and a dict value on
  // one side, a dict key and the content of a list subclass on the other.
  PyRef low = lower_dep_refs(global("value"), fut, tr);
  ASSERT_TRUE(low);
  set_global("low", low.get());
  // k returns None for an object without the placeholder attribute, so a reference that was not
  // lowered shows up in the comparison instead of raising.
  exec("k = lambda o: getattr(o, '__velmor_future_key__', None)\n"
       "got = (k(low[0][0]), [type(x).__name__ for x in low[0][1].keys()], k(list(low[0][1].values())[0]),"
       " type(low[1]).__name__, type(low[1][0]).__name__, low[2])\n");
  // fa became a placeholder with key a, and the task ref under fb one with its tuple key as text.
  // The dict key fb and the item of L are still Futures, and the 3 passed through.
  EXPECT_EQ(str_of(global("got")), "('a', ['Future'], \"('c', 1)\", 'L', 'Future', 3)");
  // A list that contains itself gives an empty result with RecursionError set. take_error on the
  // next line fetches that exception.
  EXPECT_FALSE(lower_dep_refs(global("me"), fut, tr));
  EXPECT_EQ(take_error().type, "RecursionError");
}

TEST_F(Lowering, TaskRefFromDaskOrTheStandIn) {
  exec("import types, sys");
  // With a `dask._task_spec` module its TaskRef is used.
  exec("fake = types.ModuleType('dask._task_spec')\n"
       "class TaskRef:\n  def __init__(self, k): self.key = k\n"
       "fake.TaskRef = TaskRef\nsys.modules['dask._task_spec'] = fake\n");
  PyRef cls = task_ref_class();
  EXPECT_EQ(cls.get(), global("TaskRef"));
  std::vector<TaskRecord> recs(1);
  recs[0].key = velmor_core::TaskKey("t");
  recs[0].func = PyRef::borrow(global("len"));
  // Builtins need not be among the test's globals, so an empty lookup falls back to eval, which
  // also finds builtin names.
  if (!recs[0].func) recs[0].func = eval("len");
  recs[0].args = eval("(TaskRef('up'),)");
  recs[0].kwargs = PyRef::borrow(Py_None);
  std::vector<Pending> out;
  // The records are moved in and must not be used afterwards; the results are read from out.
  ASSERT_TRUE(records_to_pending(std::move(recs), out));
  auto& args = std::get<SharedBytes>(out[0].args);
  PyRef b = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(args.data()), args.size()));
  set_global("b", b.get());
  // The placeholder is found after unpickling, so the TaskRef was replaced before the arguments
  // were pickled.
  exec("import pickle\nloaded = pickle.loads(b)[0].__velmor_future_key__\n");
  EXPECT_EQ(str_of(global("loaded")), "up");
  // Without one, the package's own stand-in (imported without loading the extension).
  PyRef dir = velmor::to_py_str(VELMOR_SOURCE_DIR "/python/velmor");
  set_global("pkg_dir", dir.get());
  // A None entry in sys.modules makes the import of dask._task_spec fail even where dask is
  // installed. The empty velmor module has only a __path__, which lets its _task_spec submodule be
  // found without running the package's own init code.
  exec("sys.modules['dask._task_spec'] = None\n"
       "pkg = types.ModuleType('velmor')\npkg.__path__ = [pkg_dir]\nsaved = sys.modules.get('velmor')\n"
       "sys.modules['velmor'] = pkg\n");
  PyRef stand_in = task_ref_class();
  // sys.modules is put back before the ASSERT, so a failure cannot leave the bare velmor package
  // behind. The submodule is dropped too, or later imports would get the copy loaded through it.
  exec("del sys.modules['dask._task_spec']\nsys.modules.pop('velmor._task_spec', None)\n"
       "if saved is None:\n  del sys.modules['velmor']\nelse:\n  sys.modules['velmor'] = saved\n");
  ASSERT_TRUE(stand_in);
  EXPECT_EQ(str_of(stand_in.get()), "<class 'velmor._task_spec.TaskRef'>");
}

TEST_F(Lowering, RecordsSharingFunctionAndKwargsPickleOnce) {
  exec("def f(a, b=0): return a + b\nkw = {'b': 2}\n");
  // Five records of one function: x and y share the dict kw, z has an equal but separate dict, w
  // an empty one and v none. y also gives None as its expected size, which is read as 0.
  std::vector<PyRef> raw;
  for (const char* r : {"('x', f, (1,), kw, [])", "('y', f, (2,), kw, [], None)", "('z', f, (3,), {'b': 2}, [])",
                        "('w', f, (4,), {}, [])", "('v', f, (5,), None, [])"})
    raw.push_back(eval(r));
  std::vector<TaskRecord> recs;
  ASSERT_TRUE(extract_task_records(std::move(raw), recs));
  EXPECT_EQ(recs[1].expected_nbytes, 0);
  std::vector<Pending> out;
  ASSERT_TRUE(records_to_pending(std::move(recs), out));
  // same_block compares the storage and not the content, so it proves that x and y share one
  // pickle.
  EXPECT_TRUE(out[0].func.same_block(out[1].func));
  EXPECT_FALSE(out[0].func.same_block(out[2].func));  // equal but distinct kwargs: pickled again
  EXPECT_EQ(out[3].func, out[4].func);                 // {} and None both pickle the bare function
  // The pickled function includes the keyword arguments, so f with b=2 differs from the bare f.
  EXPECT_FALSE(out[3].func == out[0].func);
  // Records that come from Python belong to no blob layer and carry this marker in place of an
  // index.
  EXPECT_EQ(out[0].layer, kNoLayer);
}

}  // namespace
}  // namespace expansion_test
