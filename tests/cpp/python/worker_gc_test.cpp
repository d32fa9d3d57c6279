/*
 * Runs the garbage collector through python_gc_collect and checks both outcomes: a count of
 * collected objects, or the Python exception as text.
 */
#include "python/worker_gc.hpp"

#include <thread>

#include "py_test_util.hpp"

namespace worker_gc_test {
namespace {

struct WorkerGc : velmor_test::PyTest {};

// From a pool thread that does not hold the interpreter lock, as the heartbeat runs it.
TEST_F(WorkerGc, CollectsCyclesFromAThreadWithoutTheLock) {
  // The first collect clears older garbage. Ten rounds of two nodes pointing at each other then
  // leave 20 unreachable objects.
  exec("import gc\ngc.collect()\nclass Node:\n  pass\nfor _ in range(10):\n  a = Node(); b = Node(); a.b = b; b.a = a\n"
       "del a, b\n");
  velmor_base::Result<uint64_t, std::string> got = velmor_base::Err(std::string("not run"));
  {
    // Without this release the thread would wait for the lock while join waits for the thread.
    velmor::GilRelease unlocked;
    std::thread t([&] { got = velmor::python_gc_collect(); });
    t.join();
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_GE(got.value(), 20u);
}

TEST_F(WorkerGc, PythonErrorBecomesText) {
  exec("import gc\n_saved_collect = gc.collect\ndef _boom():\n  raise ValueError('no collecting')\ngc.collect = _boom\n");
  auto got = velmor::python_gc_collect();
  // Restored before the assertions, because a failing ASSERT returns at once and the gc module is
  // shared by the whole process.
  exec("gc.collect = _saved_collect\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ValueError: no collecting");
}

}  // namespace
}  // namespace worker_gc_test
