// Emitted argument pickles read back by Python's own unpickler.
#include "python/pickle_emit.hpp"

#include "py_test_util.hpp"

namespace pickle_emit_py_test {
namespace {

using namespace velmor::records_proto;
namespace pe = velmor::pickle_emit;
using velmor::PyRef;

struct EmittedArgs : velmor_test::PyTest {};

TEST_F(EmittedArgs, UnpickleToTheExpectedTuple) {
  auto i = [](int64_t v) { return PickleValue{v}; };
  // The 300-character string is too long for a pickle opcode with a one-byte length, which stops
  // at 255, so the four-byte form is needed too.
  PvList nested{{i(1), PickleValue{PvTuple{{i(-70000), PickleValue{std::string(300, 'z')}}}}}};
  PickleValue dep{PvDep{velmor_core::TaskKey("('x', 0)")}};
  // The integers sit at pickle's width limits: 255 is the last one-byte value, 256 needs two,
  // 65536 needs four, and 2**31 is one past the signed four-byte range.
  PvTuple args{{i(255), i(256), i(65536), i(-1), i(int64_t{1} << 31), i(INT64_MIN), PickleValue{0.5},
                PickleValue{std::string("h\xc3\xa9")}, PickleValue{PvSlice{1, std::nullopt, -2}}, dep, dep,
                PickleValue{nested}, PickleValue{PvNone{}}, PickleValue{true}}};
  pe::Buffer out;
  pe::emit_args(out, {args});
  PyRef b = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), out.size()));
  set_global("b", b.get());
  PyRef r = eval("__import__('pickle').loads(b)");
  ASSERT_TRUE(r);
  // The placeholders at positions 9 and 10 are checked by type and attributes, then cut out. That
  // leaves 12 of the 14 items to compare with a tuple written as a literal.
  exec("import types\nr = __import__('pickle').loads(b)\n"
       "deps = [r[9], r[10]]\n"
       "ok = all(type(d) is types.SimpleNamespace and vars(d) == {'__velmor_future_key__': \"('x', 0)\"} for d in deps)\n"
       "rest = r[:9] + r[11:]\n");
  EXPECT_EQ(str_of(global("ok")), "True");
  EXPECT_NE(global("r"), nullptr);
  PyRef expected = eval("(255, 256, 65536, -1, 2**31, -2**63, 0.5, 'h\\u00e9', slice(1, None, -2), "
                        "[1, (-70000, 'z' * 300)], None, True)");
  EXPECT_EQ(PyObject_RichCompareBool(global("rest"), expected.get(), Py_EQ), 1);
  EXPECT_NE(PyTuple_GetItem(global("r"), 9), PyTuple_GetItem(global("r"), 10));  // two full placeholders
}

}  // namespace
}  // namespace pickle_emit_py_test
