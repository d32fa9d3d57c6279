// The Python client against a small stand-in scheduler on the in-process transport: it runs
// each task itself, as soon as its dependencies are there, with the worker's own execution
// routines, and answers desires, scatters, restarts and queries the way the scheduler does.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime/loop.hpp"
#include "comm/comm.hpp"
#include "comm/inproc.hpp"
#include "core/messages.hpp"
#include "py_test_util.hpp"
#include "python/classic_graph.hpp"
#include "python/client.hpp"
#include "python/execution.hpp"
#include "python/future.hpp"
#include "python/tracing.hpp"

namespace client_test {
namespace {

namespace rt = velmor_base::rt;
using velmor::PyRef;
using velmor_comm::Comm;
using velmor_core::Bytes;
using velmor_core::ClientMessage;
using velmor_core::DataValue;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::SchedulerQueryResponse;
using velmor_core::TaskKey;

struct FakeCluster {
  std::shared_ptr<velmor_comm::ChannelTransport> transport = std::make_shared<velmor_comm::ChannelTransport>();
  std::unique_ptr<rt::asio::io_context> loop = rt::make_loop();
  std::thread thread;

  // Held by handle() for the whole of a message, Python execution included. A test body must take
  // it before reading the fields below, since the loop thread writes them.
  std::mutex m;
  // Results are kept as values, not as serialized bytes, so that run_ready() can pass them
  // straight in as dependencies. If a key is also in errors, the error wins, because run_ready()
  // and outcome_of() look there first.
  std::map<std::string, DataValue> data;
  std::map<std::string, Bytes> errors;
  // Tasks that could not run yet stay here across messages, so a later graph or scatter can supply
  // the missing input.
  std::vector<velmor_core::TaskSpec> waiting;
  // Keys that announce() may report. A release or a restart does not take keys out again.
  std::set<std::string> wanted;
  // A list rather than a set, so that a test can count repeated releases of one key.
  std::vector<std::string> released;
  size_t graphs = 0;

  // Listening finishes before the thread starts, so a client created after start() finds the
  // address. A failed ASSERT returns only from this method and leaves the thread unstarted, which
  // is why stop() checks joinable().
  void start() {
    auto l = rt::block_on(*loop, transport->listen("inproc://fake"));
    ASSERT_TRUE(l.ok());
    std::shared_ptr<velmor_comm::Listener> listener = std::move(l).value();
    thread = std::thread([this, listener] {
      // block_on() has already driven this io_context, and one that has stopped does no further
      // work until restart() is called.
      loop->restart();
      // Without the guard, run() would return as soon as no handler is pending; with it, the loop
      // lasts until stop().
      auto guard = boost::asio::make_work_guard(*loop);
      rt::spawn_detached(loop->get_executor(), accept_loop(listener));
      loop->run();
    });
  }
  // The GIL is given up before the join because the loop thread may be inside a Python task and
  // need it to finish. Joining while holding it would deadlock.
  void stop() {
    velmor::GilRelease off;
    loop->stop();
    if (thread.joinable()) thread.join();
  }

  // Accepting takes two awaits: one for the pending connection, one to complete it. A failed
  // accept ends the loop, whereas a failed completion drops only that connection.
  rt::Task<void> accept_loop(std::shared_ptr<velmor_comm::Listener> listener) {
    for (;;) {
      auto pending = co_await listener->accept();
      if (!pending.ok()) co_return;
      auto comm = co_await std::move(pending).value();
      if (!comm.ok()) continue;
      auto ex = co_await boost::asio::this_coro::executor;
      rt::spawn_detached(ex, serve(std::shared_ptr<Comm>(std::move(comm).value())));
    }
  }

  // Runs every waiting task whose inputs are present; a failed input fails its dependents.
  void run_ready(std::vector<std::string>& finished) {
    // Each run ends the scan and starts it again from the front, since erase() shifts the indexes
    // and the new result may unblock an earlier task. With waiting = [g(f), f], the first scan
    // skips g and runs f, the second runs g, and the third finds nothing and ends the loop.
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i < waiting.size(); ++i) {
        auto& t = waiting[i];
        velmor_worker::DependencyValues deps;
        bool ready = true;
        std::optional<Bytes> failed;
        // The scan covers all dependencies even after a failure, so with several failed inputs the
        // last one in dependency order supplies the error.
        for (const auto& d : t.dependencies) {
          std::string k(d.view());
          if (errors.count(k)) failed = errors[k];
          else if (data.count(k)) deps.emplace(d, data[k]);
          else ready = false;
        }
        // A failed input settles the task at once, even while other inputs are still missing. The
        // error bytes are copied under the task's own key, so the next scan carries them on to its
        // dependents.
        if (!ready && !failed) continue;
        std::string key(t.key.view());
        if (failed) {
          errors[key] = *failed;
        } else {
          auto outcome = velmor::execution::execute_python_task(t.run_spec, deps, 1, 1, t.key);
          if (outcome.ok()) data[key] = std::move(outcome.success()->value);
          else errors[key] = outcome.failure()->exception;
        }
        // Failed tasks are recorded too; announce() later decides by key whether to send an error
        // or a notice.
        finished.push_back(key);
        waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        progress = true;
        break;
      }
    }
  }

  // The key must already be in errors or data: operator[] on data would otherwise insert an empty
  // entry, and the key would then count as finished.
  ClientMessage outcome_of(const std::string& key) {
    if (errors.count(key)) return ClientMessage(ClientMessage::TaskErred{TaskKey(key), errors[key]});
    auto ser = velmor::execution::serialize_python_value_with_context(TaskKey(key), data[key], "task result");
    return ClientMessage(ClientMessage::TaskResult{TaskKey(key), std::move(ser).value()});
  }

  // Returns the messages addressed to the client and puts query answers into queries, because
  // serve() wraps the two kinds differently. A finished value is not sent at once: the client gets
  // KeyInMemory, and a ClientDesires for that key is answered with the TaskResult. Errors go out
  // directly with their bytes.
  std::vector<ClientMessage> handle(SchedulerMessage& msg, std::vector<Message>& queries) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<ClientMessage> out;
    std::vector<std::string> finished;
    // Captures finished by reference, so it must be called after run_ready() has filled it. Tasks
    // inside a graph that nobody asked for are run but not reported.
    auto announce = [&] {
      for (auto& k : finished) {
        if (!wanted.count(k)) continue;
        if (errors.count(k)) out.push_back(outcome_of(k));
        else out.push_back(ClientMessage(ClientMessage::KeyInMemory{TaskKey(k)}));
      }
    };
    if (auto* g = std::get_if<SchedulerMessage::UpdateGraph>(&msg)) {
      ++graphs;
      // The keys must be in wanted before announce() runs, or their results would be filtered out.
      for (auto& k : g->keys) wanted.insert(std::string(k.view()));
      for (auto& t : g->tasks) waiting.push_back(t);
      run_ready(finished);
      // A requested key may have been settled by an earlier message, in which case nothing ran for
      // it now and finished lacks it. It is added here so the client still hears of it, and the
      // find keeps a key that did just run from being announced twice.
      for (auto& k : g->keys) {
        std::string s(k.view());
        if ((data.count(s) || errors.count(s)) &&
            std::find(finished.begin(), finished.end(), s) == finished.end())
          finished.push_back(s);
      }
      announce();
    } else if (auto* d = std::get_if<SchedulerMessage::ClientDesires>(&msg)) {
      for (auto& k : d->keys) {
        std::string s(k.view());
        // A key with no outcome yet is only remembered; it is announced once run_ready() settles
        // it.
        wanted.insert(s);
        if (data.count(s) || errors.count(s)) out.push_back(outcome_of(s));
      }
    } else if (auto* s = std::get_if<SchedulerMessage::ScatterData>(&msg)) {
      // Any non-empty worker list is refused, one error per entry, and nothing is stored. The
      // error bytes are plain text instead of a pickled exception, which is the case the scatter
      // test wants the client to handle.
      if (s->workers && !s->workers->empty()) {
        const char* text = "Unknown scatter workers: [\"nobody\"]";
        for (auto& e : s->data)
          out.push_back(ClientMessage(ClientMessage::TaskErred{e.key, Bytes(text, text + strlen(text))}));
      } else {
        for (auto& e : s->data) {
          auto v = velmor::execution::deserialize_python_value(e.value);
          data[std::string(e.key.view())] = std::move(v).value();
          wanted.insert(std::string(e.key.view()));
          finished.push_back(std::string(e.key.view()));
        }
        // Runs after all entries are stored, because a waiting task may need several of them. The
        // scattered keys are already in finished, so they are announced ahead of the tasks they
        // unblock.
        run_ready(finished);
        announce();
      }
    } else if (auto* r = std::get_if<SchedulerMessage::Restart>(&msg)) {
      // Results, errors and waiting tasks are dropped together, so no old task can run against the
      // new state. The general notice precedes the reply that carries the request id.
      data.clear();
      errors.clear();
      waiting.clear();
      out.push_back(ClientMessage(ClientMessage::ClusterRestarted{}));
      out.push_back(ClientMessage(ClientMessage::RestartComplete{r->request_id}));
    } else if (auto* rel = std::get_if<SchedulerMessage::ClientReleasesKeys>(&msg)) {
      // Releases are only logged. The value stays in data, so later tasks can still use a released
      // key.
      for (auto& k : rel->keys) released.push_back(std::string(k.view()));
    } else if (auto* q = std::get_if<SchedulerMessage::QuerySchedulerState>(&msg)) {
      SchedulerQueryResponse::SchedulerState st;
      st.query_id = q->query_id;
      // Only keys with a value get a row; failed, waiting and unknown keys are left out silently.
      // An empty key list means every stored key.
      if (q->include_tasks) {
        auto row = [&](const std::string& k) {
          velmor_core::TaskStateInfo t;
          t.key = TaskKey(k);
          t.state = "Memory";
          st.state.tasks.push_back(std::move(t));
        };
        if (q->keys.empty()) {
          for (auto& [k, v] : data) row(k);
        } else {
          for (auto& k : q->keys)
            if (data.count(std::string(k.view()))) row(std::string(k.view()));
        }
      }
      if (q->include_workers) {
        velmor_core::WorkerStateInfo w;
        w.address = TaskKey("inproc://fake-worker");
        w.nthreads = 1;
        st.state.workers.push_back(std::move(w));
      }
      // The totals are fixed and sent even when no worker rows were asked for. The restart test
      // expects them back as (1, 1, 1024).
      st.state.n_workers = 1;
      st.state.total_threads = 1;
      st.state.total_memory = 1024;
      queries.push_back(Message::query_response(SchedulerQueryResponse(std::move(st))));
    } else if (auto* t = std::get_if<SchedulerMessage::QueryTaskState>(&msg)) {
      // Every client asks this once it has registered, to learn that it talks to a scheduler.
      SchedulerQueryResponse::TaskState r{t->query_id, t->key, std::nullopt};
      if (data.count(std::string(t->key.view()))) r.state = "Memory";
      queries.push_back(Message::query_response(SchedulerQueryResponse(std::move(r))));
    } else if (auto* q2 = std::get_if<SchedulerMessage::QueryDumpState>(&msg)) {
      queries.push_back(Message::query_response(
          SchedulerQueryResponse(SchedulerQueryResponse::DumpState{q2->query_id, "fake dump\nline 2"})));
    } else if (auto* e = std::get_if<SchedulerMessage::SubmitExpression>(&msg)) {
      // A failure that is no fallback carries text that must never be unpickled, even when
      // it starts like a pickle.
      const bool fallback = e->output_key_fingerprint.count != 2;
      // Two output keys select the non-fallback failure, any other count the fallback one. The
      // argument test uses both: ['k'] ends in NotImplementedError, ['k', 'k'] in a RuntimeError
      // carrying this text.
      std::string text = fallback ? "expressions are not expanded here" : "\x80\x04 not a pickle";
      out.push_back(ClientMessage(ClientMessage::SubmissionFailed{
          e->submission_id, Bytes(text.begin(), text.end()), fallback}));
    }
    return out;
  }

  // The coroutine owns a share of the connection, which lives until a receive or send fails.
  // RegisterClient has to come first, since its id addresses the later replies. The replies to a
  // whole batch go out together, in the order the messages came.
  rt::Task<void> serve(std::shared_ptr<Comm> comm) {
    TaskKey client;
    for (;;) {
      auto batch = co_await comm->recv_batch(100);
      if (!batch.ok()) co_return;
      std::vector<Message> replies;
      for (auto& m : batch.value()) {
        auto* to = std::get_if<Message::ToScheduler>(&m);
        if (to == nullptr) continue;
        if (auto* reg = std::get_if<SchedulerMessage::RegisterClient>(&to->msg)) {
          client = reg->client;
          continue;
        }
        std::vector<Message> queries;
        for (auto& c : handle(to->msg, queries)) replies.push_back(Message::to_client(client, std::move(c)));
        for (auto& q : queries) replies.push_back(std::move(q));
      }
      if (!replies.empty()) {
        auto sent = co_await comm->send_batch(std::move(replies));
        if (!sent.ok()) co_return;
      }
    }
  }
};

// A global because link_of() is a plain function registered once per process, while each test has
// its own cluster. SetUp() repoints it and TearDown() clears it.
FakeCluster* g_cluster = nullptr;
PyObject* g_marker = nullptr;

// Recognizes the scheduler by object identity alone, so anything but the marker gets no link, and
// neither does the marker between tests.
std::optional<velmor::SchedulerLink> link_of(PyObject* obj) {
  if (obj != g_marker || g_cluster == nullptr) return std::nullopt;
  return velmor::SchedulerLink{g_cluster->transport, "inproc://fake", [] { return std::optional<std::string>(); }, nullptr};
}

// Order matters here: the module is prepared once, then each test starts its cluster before
// creating a client, and Python objects are destroyed before the cluster stops.
struct ClientTest : velmor_test::PyTest {
  FakeCluster cluster;

  void SetUp() override {
    PyTest::SetUp();
    // The module outlives each test, so it is extended only once. The flag is set before the
    // assertions, so a failed setup is not retried by later tests.
    static bool module_ready = false;
    if (!module_ready) {
      module_ready = true;
      PyObject* pkg = PyImport_ImportModule("velmor");
      ASSERT_TRUE(pkg);
      ASSERT_EQ(velmor::velmor_add_client_class(pkg), 0);
      ASSERT_EQ(velmor::velmor_add_future_class(pkg), 0);
      ASSERT_EQ(PyModule_AddObjectRef(pkg, "CancelledError", velmor::cancelled_error_type()), 0);
      ASSERT_EQ(velmor::velmor_add_record_event_function(pkg), 0);
      ASSERT_EQ(velmor::velmor_add_wait_functions(pkg), 0);
      ASSERT_EQ(velmor::execution::add_execution_functions(pkg), 0);
      ASSERT_EQ(velmor::velmor_add_classic_graph_functions(pkg), 0);
      PyRef builtins_mod = PyRef::steal(PyImport_ImportModule("builtins"));
      PyRef dict = PyRef::borrow(PyModule_GetDict(pkg));
      // Runs the package's __init__.py inside the extension module's own namespace, so one module
      // named velmor holds both parts. The replace does nothing if the text is absent, so the
      // import line in __init__.py must keep exactly this form.
      PyRef r = PyRef::steal(PyObject_CallMethod(
          builtins_mod.get(), "exec", "sO",
          "import sys\n"
          "src = open('" VELMOR_SOURCE_DIR "/python/velmor/__init__.py').read()\n"
          "exec(src.replace('from . import velmor as _ext', '_ext = sys.modules[\"velmor\"]'), globals())\n",
          dict.get()));
      if (!r) PyErr_Print();
      ASSERT_TRUE(r);
      g_marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
      velmor::set_scheduler_link_lookup(&link_of);
    }
    set_global("SCHED", g_marker);
    g_cluster = &cluster;
    cluster.start();
    exec("import velmor\n"
         "def inc(x): return x + 1\n"
         "def add(x, y=0): return x + y\n"
         "def boom(x):\n    raise ValueError('bad ' + str(x))\n");
  }
  void TearDown() override {
    // Dropping the globals and collecting cycles destroys clients and futures while the loop still
    // serves, so whatever they send on the way out has a receiver. The names are listed first
    // because a dict cannot shrink while it is being iterated.
    exec("for n in [k for k in globals() if k not in ('__builtins__', '__name__')]:\n"
         "    globals().pop(n)\n__import__('gc').collect()\n");
    cluster.stop();
    g_cluster = nullptr;
    PyTest::TearDown();
  }
};

// map() stops at the shortest iterable: three and two items give only 1+10 and 2+20. The nested
// case shows that futures inside a list and a dict are replaced by their values, 2 + 2. The second
// close() must be harmless.
TEST_F(ClientTest, SubmitMapGatherAndResult) {
  exec("c = velmor.Client(SCHED)\n"
       "import re\n"
       "tok = re.fullmatch(r'<velmor.Client: scheduler=\"inproc://fake\" id=\"client-\\d+-[0-9a-f]{16}\">', repr(c))\n"
       "f = c.submit(inc, 1)\n"
       "key_ok = re.fullmatch(r'inc-\\d+-[0-9a-f]{16}-1', f.key) is not None\n"
       "r1 = f.result(timeout=60)\n"
       "fs = c.map(add, [1, 2, 3], [10, 20])\n"
       "r2 = c.gather(fs, timeout=60)\n"
       "g = c.submit(add, f, y=f)\n"
       "r3 = g.result()\n"
       "nested = c.submit(lambda a, b: a[0] + b['k'], [f], {'k': f}).result()\n"
       "st = f.status\n"
       "c.close(); c.close()\n");
  EXPECT_TRUE(global("tok") != Py_None);
  EXPECT_EQ(str_of(global("key_ok")), "True");
  EXPECT_EQ(str_of(global("r1")), "2");
  EXPECT_EQ(str_of(global("r2")), "[11, 22]");
  EXPECT_EQ(str_of(global("r3")), "4");
  EXPECT_EQ(str_of(global("nested")), "4");
  EXPECT_EQ(str_of(global("st")), "finished");
}

// The exception comes back with its own type, and the remote traceback travels in its notes. The
// gather mixes a good and a bad task and must raise the bad one's error.
TEST_F(ClientTest, RemoteErrorCarriesItsTracebackNoteAndFailsGatherFast) {
  exec("c = velmor.Client(SCHED)\n"
       "f = c.submit(boom, 3)\n"
       "try:\n    f.result(timeout=60)\nexcept ValueError as e:\n    err = e\n"
       "notes = ''.join(getattr(err, '__notes__', []))\n"
       "try:\n    c.gather([c.submit(inc, 1), c.submit(boom, 4)], timeout=60)\nexcept ValueError as e:\n    gerr = str(e)\n"
       "st = f.status\n");
  EXPECT_NE(str_of(global("notes")).find("in boom"), std::string::npos) << str_of(global("notes"));
  EXPECT_EQ(str_of(global("gerr")), "bad 4");
  EXPECT_EQ(str_of(global("st")), "error");
}

// A list gives a list of futures, a dict gives futures under the original keys, and a tuple counts
// as a single value. Dict keys become text, so 7 turns into '7', and 1 and '1' collide. Scattering
// 'a' again is refused because that key exists.
TEST_F(ClientTest, ScatterFormsAndATextRefusalIsNeverUnpickled) {
  exec("c = velmor.Client(SCHED)\n"
       "lst = c.scatter([1, 2, 3])\n"
       "d = c.scatter({'a': 10, 7: 20})\n"
       "one = c.scatter((1, 2))\n"
       "vals = c.gather(lst + [d['a'], d[7], one], timeout=60)\n"
       "keys = [f.key for f in lst] + [d['a'].key, d[7].key]\n"
       "total = c.submit(add, lst[0], y=d[7]).result(timeout=60)\n"
       "try:\n    c.scatter({'a': 1})\nexcept RuntimeError as e:\n    exists = str(e)\n"
       "try:\n    c.scatter({1: 1, '1': 2})\nexcept RuntimeError as e:\n    dup = str(e)\n"
       "try:\n    c.scatter(1, broadcast=True, timeout=1)\nexcept NotImplementedError as e:\n    unsup = str(e)\n"
       "r = c.scatter([5], workers=['nobody'])[0]\n"
       "try:\n    r.result(timeout=60)\nexcept RuntimeError as e:\n    refused = str(e)\n");
  EXPECT_EQ(str_of(global("vals")), "[1, 2, 3, 10, 20, (1, 2)]");
  EXPECT_EQ(str_of(global("total")), "21");
  EXPECT_EQ(str_of(global("exists")), "Cannot scatter to existing keys: [\"a\"]");
  EXPECT_EQ(str_of(global("dup")), "Cannot scatter duplicate keys: [\"1\"]");
  EXPECT_EQ(str_of(global("unsup")), "Client.scatter does not support broadcast, timeout yet");
  EXPECT_EQ(str_of(global("refused")), "Unknown scatter workers: [\"nobody\"]");
  std::string keys = str_of(global("keys"));
  EXPECT_NE(keys.find("scatter-"), std::string::npos) << keys;
  EXPECT_NE(keys.find("'a', '7'"), std::string::npos) << keys;
}

// Results are sorted since as_completed() yields in order of completion. For 20 futures the limit
// of 60 allows three inspections each, while a rescan of all per outcome would come near 400.
TEST_F(ClientTest, AsCompletedWaitAndCounters) {
  exec("c = velmor.Client(SCHED)\n"
       "fs = c.map(inc, range(20))\n"
       "velmor.wait(fs, timeout=60)\n"
       "seen = sorted(f.result() for f in velmor.as_completed(fs, timeout=60))\n"
       "pairs = sorted(v for _, v in velmor.as_completed(c.map(inc, range(5), key='w'), with_results=True))\n"
       "before = velmor._gather_futures_scanned()\n"
       "c.gather(fs)\n"
       "scanned = velmor._gather_futures_scanned() - before\n"
       "ready, cur = velmor._as_completed_ready([], None, 0)\n");
  EXPECT_EQ(str_of(global("seen")), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]");
  EXPECT_EQ(str_of(global("pairs")), "[1, 2, 3, 4, 5]");
  // The outcomes arrive in few batches: about one inspection per future, never N squared.
  EXPECT_LE(PyLong_AsLong(global("scanned")), 60);
  EXPECT_EQ(str_of(global("ready")), "[]");
}

// The state is queried before the restart, while the fake still holds one result to list. The
// submit afterwards proves that the same client goes on working.
TEST_F(ClientTest, RestartCancelsOlderFuturesAndQueriesAnswer) {
  exec("c = velmor.Client(SCHED)\n"
       "f = c.submit(inc, 1)\nf.result(timeout=60)\n"
       "state = c.get_scheduler_state(workers=True)\n"
       "dump = c.dump_state()\n"
       "stats = c._repr_stats()\n"
       "c.restart(timeout=60)\n"
       "st = f.status\n"
       "try:\n    f.result(timeout=1)\nexcept velmor.CancelledError as e:\n    cancelled = str(e)\n"
       "after = c.submit(inc, 5).result(timeout=60)\n"
       "sizes = c._local_result_state_sizes()\n");
  EXPECT_EQ(str_of(global("st")), "cancelled");
  EXPECT_NE(str_of(global("cancelled")).find("was cancelled by client.restart()"), std::string::npos);
  EXPECT_EQ(str_of(global("after")), "6");
  EXPECT_EQ(str_of(global("dump")), "fake dump\nline 2");
  EXPECT_EQ(str_of(global("stats")), "(1, 1, 1024)");
  // Comparing list(w) and list(t) checks the order of the fields as well as their names.
  exec("w = state['workers'][0]\nassert list(w) == ['address', 'processing', 'has_what', 'nthreads', "
       "'cpu_percent', 'memory_total', 'memory_used', 'data_count', 'spilled_count', 'spilled_bytes', "
       "'executing_count', 'last_seen_secs'], list(w)\n"
       "t = state['tasks'][0]\nassert list(t) == ['key', 'state', 'who_wants', 'who_has', 'waiters', "
       "'dependencies', 'dependents', 'processing_on', 'nbytes', 'expected_nbytes'] and t['processing_on'] is None\n");
}

// The numbers sit on the edges: negating -2**63 exceeds the signed 64-bit maximum by one, and
// 2**32 is one past the u32 maximum. 1e300 is finite yet still too large a timeout. The
// 100000-deep list must raise RecursionError and not overflow the C stack.
TEST_F(ClientTest, ArgumentRefusalsComeBeforeAnythingIsQueued) {
  exec("c = velmor.Client(SCHED)\n"
       "def err(fn):\n"
       "    try:\n        fn()\n    except Exception as e:\n        return type(e).__name__ + ': ' + str(e)\n"
       "cases = [\n"
       "  err(lambda: c.submit(inc, 1, priority=-2**63)),\n"
       "  err(lambda: c.submit(inc, 1, retries=-1)),\n"
       "  err(lambda: c.submit(inc, 1, retries=2**32)),\n"
       "  err(lambda: c.map(inc)),\n"
       "  err(lambda: c.restart(timeout=-1)),\n"
       "  err(lambda: c.restart(timeout=float('nan'))),\n"
       "  err(lambda: c.gather([], timeout=float('inf'))),\n"
       "  err(lambda: velmor.wait([], timeout=-0.5)),\n"
       "  err(lambda: c.submit(inc, 1).result(timeout=1e300)),\n"
       "  err(lambda: c.submit_graph([[1, 2, 3, 4]], [])),\n"
       "  err(lambda: c.submit_expression(b'x', ['k'])),\n"
       "  err(lambda: c.submit_expression(bytearray(b'x'), ['k', 'k'])),\n"
       "]\n"
       "deep = []\nfor _ in range(100000):\n    deep = [deep]\n"
       "cases.append(err(lambda: c.submit(inc, deep)).split(':')[0])\n"
       "counter_before = c.submit(inc, 0).key\n");
  // The three escaped bytes are U+FFFD in UTF-8: 0x80 cannot start a UTF-8 character, so the
  // client shows the replacement character, while 0x04 is valid and appears as an escape in the
  // repr.
  EXPECT_EQ(str_of(global("cases")),
            "['OverflowError: priority -9223372036854775808 cannot be negated', "
            "'ValueError: retries must be non-negative', "
            "'OverflowError: retries is outside the supported u32 range', "
            "'TypeError: map() requires at least one iterable', "
            "'ValueError: timeout must be a non-negative finite number', "
            "'ValueError: timeout must be a non-negative finite number', "
            "'ValueError: timeout must be a non-negative finite number', "
            "'ValueError: timeout must be a non-negative finite number', "
            "'ValueError: timeout must be a non-negative finite number', "
            "'TypeError: graph tasks must be (key, run_spec, deps, priority[, expected_nbytes]) tuples', "
            "'NotImplementedError: expressions are not expanded here', "
            "'RuntimeError: \xef\xbf\xbd\\x04 not a pickle', "
            "'RecursionError']");
  // The refused calls took no task number: only the submit whose result was refused did.
  std::string key = str_of(global("counter_before"));
  // The task number is the last part of a key, so the text from the final dash is compared.
  EXPECT_EQ(key.substr(key.rfind('-')), "-2") << key;
}

// Two futures share the key 'k'. Releasing the first sends nothing, releasing the second sends one
// message, and the repeated release and the del add none. Waiting for another task's result gives
// the fake time to handle the release, which was sent earlier on the same connection.
TEST_F(ClientTest, ReleaseIsSentOnceForTheLastFutureOfAKey) {
  exec("c = velmor.Client(SCHED)\n"
       "a = c.submit(inc, 1, key='k')\nb = c.submit(inc, 1, key='k')\n"
       "a.release(); del a\n"
       "b.release(); b.release(); del b\n"
       "c.submit(inc, 2).result(timeout=5)\n"
       "tok = a2 = None\n");
  std::lock_guard<std::mutex> lock(cluster.m);
  EXPECT_EQ(std::count(cluster.released.begin(), cluster.released.end(), "k"), 1);
}

// Leaving the with block closes the client. Sending and querying then raise the same message, but
// _repr_stats() returns None so that a repr cannot fail, and the open future reads as cancelled.
TEST_F(ClientTest, ClosedClientRefusesToSendAndFuturesSeeTheClose) {
  exec("c = velmor.Client(SCHED)\n"
       "f = c.submit(inc, 1, key='never')\n"
       "with c:\n    pass\n"
       "try:\n    c.submit(inc, 1)\nexcept RuntimeError as e:\n    sent = str(e)\n"
       "try:\n    c.get_scheduler_state()\nexcept RuntimeError as e:\n    q = str(e)\n"
       "none = c._repr_stats()\n"
       "st = f.status\n"
       "r = repr(f)\n");
  EXPECT_EQ(str_of(global("sent")), "this Client is closed (Client.close() was called): make a new velmor.Client to send more work");
  EXPECT_EQ(str_of(global("q")), "this Client is closed (Client.close() was called): make a new velmor.Client to send more work");
  EXPECT_EQ(str_of(global("none")), "None");
  EXPECT_EQ(str_of(global("r")), "<velmor.Future: status=cancelled, key=\"never\">");
}

// Each of the 64 elements of x + x.T is 2, so the sum is 128, and x + 1 gives the same for
// persist. The routes differ: c.get as the scheduler function, the client itself in dask's config,
// and the client's own compute and persist.
TEST_F(ClientTest, DaskGraphsComputeThroughTheClient) {
  exec("import dask, dask.array as da\n"
       "c = velmor.Client(SCHED)\n"
       "x = da.ones((8, 8), chunks=(4, 4))\n"
       "y = (x + x.T).sum()\n"
       "via_get = dask.compute(y, scheduler=c.get)[0]\n"
       "with dask.config.set(scheduler=c):\n    via_config = y.compute()\n"
       "fut = c.compute(y)\nvia_compute = fut.result(timeout=5)\n"
       "p = c.persist(x + 1)\nvia_persist = float(p.sum().compute(scheduler=c.get))\n");
  EXPECT_EQ(str_of(global("via_get")), "128.0");
  EXPECT_EQ(str_of(global("via_config")), "128.0");
  EXPECT_EQ(str_of(global("via_compute")), "128.0");
  EXPECT_EQ(str_of(global("via_persist")), "128.0");
}

}  // namespace
}  // namespace client_test
