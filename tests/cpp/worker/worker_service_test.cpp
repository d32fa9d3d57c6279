// The worker service: its run against a scripted scheduler over an in-process connection,
// instruction dispatch, the outbound fold, received-data statistics, and peers over TCP.
#include "worker_test_util.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/sync.hpp"
#include "comm/inproc.hpp"
#include "comm/stream_counters.hpp"
#include "comm/tcp.hpp"
#include "core/metric_counters.hpp"
#include "base/settings.hpp"
#include "worker/death_dump.hpp"
#include "worker/setup.hpp"
#include "worker/worker.hpp"

namespace velmor_worker {

// Reaches the queue ends the run would otherwise take.
struct WorkerTestAccess {
  // These accessors dereference the worker's queue ends without a check, so they are usable only
  // while the worker still holds them. The dispatch test qualifies because it never starts the
  // run.
  static rt::Receiver<UnspillResult>& unspill_rx(Worker& w) { return *w.unspill_result_rx_; }
  static rt::Receiver<SpillOutcome>& spill_rx(Worker& w) { return *w.spill_result_rx_; }
  static rt::Receiver<OutboundMessage>& outbound_rx(Worker& w) { return *w.outbound_rx_; }
  static ExecutorQueue& executors(Worker& w) { return *w.execute_tx_; }
  static CommonSinks sinks(Worker& w) { return w.common_sinks(); }
};

namespace worker_service_test {

using testing_util::LogCapture;
using testing_util::TempDir;
using velmor_comm::Message;
using velmor_core::SchedulerMessage;
using velmor_core::TaskKey;
using velmor_core::WorkerMessage;
namespace instr = velmor_core::worker::instr;
namespace tw = velmor_core::to_worker;
using namespace std::chrono_literals;

// The text comes back unchanged as the header of the serialized value, which is how the tests
// recognise a value after it has passed through the worker.
DataValue bytes_value(std::string_view s) {
  return DataValue{DataValue::Bytes{velmor_core::Bytes(s.begin(), s.end())}};
}
// Fills the header alone and leaves the other members at their defaults.
SerializedValue serialized(std::string_view s) {
  SerializedValue v;
  v.header.assign(s.begin(), s.end());
  return v;
}
std::string text(const velmor_core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Lets the fake executor finish a "slow-" task only once the test opens its gate.
struct Gates {
  // Guards `open` and `all`, which the test thread writes while executor threads read them.
  std::mutex m;
  std::condition_variable cv;
  // Keys are added and never removed, so a gate opened before its task reaches `wait` still lets
  // that task through.
  std::set<std::string> open;
  bool all = false;
  // Wakes every waiter, since several executor threads may wait on the same condition for
  // different keys. Waking just one could pick a thread whose key is still closed and leave the
  // right one asleep.
  void allow(const std::string& k) {
    std::lock_guard<std::mutex> l(m);
    open.insert(k);
    cv.notify_all();
  }
  void allow_all() {
    std::lock_guard<std::mutex> l(m);
    all = true;
    cv.notify_all();
  }
  // Blocks the calling executor thread, not the loop. The predicate is tested under the lock
  // before sleeping, so an `allow` that comes first is not missed.
  void wait(const std::string& k) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return all || open.count(k) != 0; });
  }
};

// The key's prefix picks the outcome: "slow-a" waits for its gate and then yields "value-slow-a",
// "fail-c" fails with a fixed traceback, and "a" yields "value-a" at once. The run spec and
// dependencies are ignored. The hook shares ownership of the gates, so they live as long as any
// copy of it.
ExecutorHook fake_executor(std::shared_ptr<Gates> gates) {
  return make_executor_hook([gates](const RunSpec&, const DependencyValues&, uint64_t, uint64_t,
                                    const TaskKey& key) -> TaskOutcome {
    const std::string k(key.view());
    if (k.starts_with("slow-")) gates->wait(k);
    if (k.starts_with("fail-")) return TaskOutcome{TaskFailure{velmor_core::Bytes{'x'}, "Traceback: boom"}};
    return TaskOutcome{TaskSuccess{bytes_value("value-" + k), {}, 8, 1}};
  });
}

// The blob's content has no effect here, because the fake executor looks at the key alone.
velmor_core::ComputeTaskSpec compute(std::string_view key) {
  velmor_core::ComputeTaskSpec s;
  s.key = TaskKey(key);
  s.run_spec = RunSpec::blob(velmor_core::Bytes{1, 2, 3});
  return s;
}

// Holding the worker by shared pointer in the coroutine frame keeps it alive for the whole run,
// even if the harness lets go of its own pointer. The push comes after `run` returns, whether that
// was by a close request or an error the worker handled itself.
rt::Task<void> run_and_signal(std::shared_ptr<Worker> w, rt::Sender<int> done) {
  auto running = w->run();
  co_await std::move(running);
  done.push(1);
}

// A worker on the test thread's loop, with a scripted scheduler on the far end of an
// in-process connection.
struct Harness {
  TempDir dir;
  // Declared ahead of the queues and the worker, so it is destroyed after them and their executor
  // stays valid during teardown.
  std::unique_ptr<boost::asio::io_context> loop = rt::make_loop();
  std::shared_ptr<rt::AsyncMutex> mutex = std::make_shared<rt::AsyncMutex>();
  std::shared_ptr<WorkerStateData> state;
  // The scheduler's two queue ends are optional so that a test can drop one. Resetting
  // `from_worker` makes the worker's writes fail as if the scheduler had gone.
  std::optional<rt::Sender<Message>> to_worker;
  std::optional<rt::Receiver<Message>> from_worker;
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::shared_ptr<Worker> worker;
  std::optional<rt::Sender<int>> done_tx;
  std::optional<rt::Receiver<int>> done_rx;
  // Shared by `next` and `wait_heartbeat` and never reset, so a heartbeat that either of them has
  // consumed counts for the rest of the test.
  int heartbeats = 0;

  // Completes the caller's options. The connection, state and mutex are replaced in any case,
  // while the transport and total memory are filled in only when absent. The thread count is fixed
  // at 2, which the registration then reports.
  explicit Harness(std::string address = "inproc://w-test", WorkerOptions o = {},
                   std::shared_ptr<velmor_comm::Transport> transport = nullptr) {
    state = std::make_shared<WorkerStateData>(TaskKey(address), 2);
    auto [tw_tx, tw_rx] = rt::make_queue<Message>();
    auto [fw_tx, fw_rx] = rt::make_queue<Message>();
    to_worker.emplace(std::move(tw_tx));
    from_worker.emplace(std::move(fw_rx));
    // The worker reads from the queue the harness writes to and writes to the one it reads from.
    // The harness keeps the two opposite ends.
    o.comm = std::make_shared<velmor_comm::ChannelComm>(std::move(tw_rx), std::move(fw_tx), std::nullopt);
    o.transport = transport ? transport : std::make_shared<velmor_comm::ChannelTransport>();
    o.state = state;
    o.state_mutex = mutex;
    if (!o.total_memory) o.total_memory = 12345;
    worker = Worker::create(loop->get_executor(), std::move(o));
    // Only the executor is swapped; the other hooks keep their defaults. This happens before
    // `start`, so no task can meet the default executor.
    WorkerHooks hooks = default_hooks();
    hooks.executor = fake_executor(gates);
    worker->set_hooks(hooks);
    auto [d_tx, d_rx] = rt::make_queue<int>();
    done_tx.emplace(std::move(d_tx));
    done_rx.emplace(std::move(d_rx));
  }
  ~Harness() {
    // Opened before the worker is released: releasing it joins the executor threads, and one still
    // blocked at a gate would make that join wait forever. The pointer is null when a test has
    // already given up the gates.
    if (gates) gates->allow_all();
    worker.reset();
  }

  // Passes copies of the worker pointer and of the sender, so it can be called again after a run
  // has ended and `wait_done` works for the second run too. The test must drive the loop for the
  // run to advance.
  void start() { rt::spawn_detached(loop->get_executor(), run_and_signal(worker, *done_tx)); }
  // Pushes on the calling thread and does not wait for the worker to handle the message. One test
  // calls it from a thread of its own while the loop is running.
  void send(WorkerMessage m) { to_worker->push(Message::to_worker(worker->address(), std::move(m))); }
  // The next message to the scheduler (a test fails rather than hang when none comes).
  rt::Task<SchedulerMessage> next() {
    for (;;) {
      auto receiving = from_worker->recv();
      // The result has two layers: the outer one is empty when the time is up, the inner one when
      // the queue has nothing more to give. Both count as no message.
      auto r = co_await rt::with_timeout(10s, std::move(receiving));
      if (!r || !*r) throw std::runtime_error("no message from the worker");
      auto* ts = std::get_if<Message::ToScheduler>(&**r);
      if (!ts) throw std::runtime_error("not a scheduler message");
      // Heartbeats come on their own clock: counted, not returned.
      if (std::holds_alternative<SchedulerMessage::Heartbeat>(ts->msg)) {
        // Remembered so that a later `wait_heartbeat` returns at once instead of waiting for
        // another tick.
        ++heartbeats;
        continue;
      }
      co_return std::move(ts->msg);
    }
  }
  // Waits until a heartbeat has come (other messages are dropped).
  rt::Task<void> wait_heartbeat() {
    // Since other messages are lost here, call this only when no further report is expected, as
    // the first test does just before closing.
    while (heartbeats == 0) {
      auto receiving = from_worker->recv();
      auto r = co_await rt::with_timeout(10s, std::move(receiving));
      if (!r || !*r) throw std::runtime_error("no heartbeat from the worker");
      auto* ts = std::get_if<Message::ToScheduler>(&**r);
      if (ts && std::holds_alternative<SchedulerMessage::Heartbeat>(ts->msg)) ++heartbeats;
    }
  }
  // Strict about order: the next message other than a heartbeat must be a `T`, or the test fails
  // with the name of what came instead. A sequence of these calls therefore also checks the order
  // in which the worker reports.
  template <typename T>
  rt::Task<T> next_of() {
    SchedulerMessage m = co_await next();
    auto* v = std::get_if<T>(&m);
    if (!v) throw std::runtime_error("unexpected message " + std::string(m.name()));
    co_return std::move(*v);
  }
  // Takes one signal, so each `start` needs its own `wait_done`.
  rt::Task<void> wait_done() {
    auto waiting = done_rx->recv();
    auto r = co_await rt::with_timeout(10s, std::move(waiting));
    if (!r) throw std::runtime_error("the run did not end");
  }
  // Drives the loop on the calling thread until the task ends. The worker's coroutines progress
  // inside this call, in turns with the test's own.
  template <typename T>
  T run(rt::Task<T> t) {
    return rt::block_on(*loop, std::move(t));
  }
};

// Polls on the loop until `pred` holds (bounded; each poll yields a millisecond).
template <typename P>
rt::Task<bool> eventually(P pred) {
  // At least five seconds in total when the condition never holds. Sleeping on the loop, rather
  // than blocking the thread, lets the worker's coroutines make the condition true.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) co_return true;
    co_await rt::sleep_for(1ms);
  }
  // One last look, in case the condition became true during the final sleep.
  co_return pred();
}

bool logged(const LogCapture& c, std::string_view prefix) { return !c.layer->with_prefix(prefix).empty(); }

// ---- the run -------------------------------------------------------------------------------

TEST(WorkerRun, RegistersRunsTasksInCompletionOrderAnswersClientsAndJoinsThreadsOnRelease) {
  // Declared before the harness and so destroyed after it, which keeps the capture in place while
  // the worker shuts down.
  LogCapture logs;
  Harness h;
  // The counter is global and other tests in the process raise it too, so only the difference is
  // compared.
  const uint64_t executed_before = velmor_core::metric_counters::worker.task_execute.count.load();
  // The harness is passed as a parameter, not captured: a coroutine's parameters are stored in its
  // frame, while captures stay in the lambda object and would dangle if that object died first.
  h.run([](Harness& h) -> rt::Task<void> {
    h.start();
    auto reg = co_await h.next_of<SchedulerMessage::RegisterWorker>();
    EXPECT_EQ(reg.address.view(), "inproc://w-test");
    EXPECT_EQ(reg.nthreads, 2u);
    EXPECT_EQ(reg.memory_bytes, 12345u);
    EXPECT_FALSE(reg.memory_limit);
    EXPECT_FALSE(reg.instance_type);
    EXPECT_FALSE(reg.prior_death);

    // With two executor threads both tasks can run together, so slow-b can finish although slow-a,
    // listed first, is still held at its gate.
    h.send(tw::ComputeTasks{{compute("slow-a"), compute("slow-b")}});
    h.gates->allow("slow-b");
    std::vector<std::string> finished;
    auto first = co_await h.next_of<SchedulerMessage::TasksFinished>();
    EXPECT_EQ(first.worker.view(), "inproc://w-test");
    for (auto& t : first.tasks) finished.emplace_back(t.key.view());
    // Opened only after slow-b has been reported, which fixes the completion order. The loop below
    // also accepts a report that carries several tasks.
    h.gates->allow("slow-a");
    while (finished.size() < 2) {
      auto more = co_await h.next_of<SchedulerMessage::TasksFinished>();
      for (auto& t : more.tasks) finished.emplace_back(t.key.view());
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"slow-b", "slow-a"}));

    // The stored value comes from the fake executor, so the reply's header must read
    // "value-slow-a".
    h.send(tw::GetData{{TaskKey("slow-a")}, TaskKey("client-1")});
    auto data = co_await h.next_of<SchedulerMessage::DataForClients>();
    CO_ASSERT(data.data.size() == 1u);
    EXPECT_EQ(data.data[0].key.view(), "slow-a");
    EXPECT_EQ(text(data.data[0].value.header), "value-slow-a");
    EXPECT_EQ(data.data[0].client.view(), "client-1");

    // A failing task is reported by its own message type and not in a `TasksFinished`. It also
    // brings the number of executed tasks to the three checked after the run.
    h.send(tw::ComputeTask{TaskKey("fail-c"), {}, RunSpec::blob(velmor_core::Bytes{1}), {}, {}, {}, 0});
    auto erred = co_await h.next_of<SchedulerMessage::TaskErred>();
    EXPECT_EQ(erred.key.view(), "fail-c");
    EXPECT_EQ(erred.traceback, "Traceback: boom");

    // The heartbeat's first tick fires at once (its message follows a sampling job).
    co_await h.wait_heartbeat();
    h.send(tw::Close{"test over"});
    co_await h.wait_done();
  }(h));
  EXPECT_GE(velmor_core::metric_counters::worker.task_execute.count.load() - executed_before, 3u);
  EXPECT_TRUE(logged(logs, "Worker inproc://w-test registered, listening for peers on inproc://w-test"));
  EXPECT_TRUE(logged(logs, "Worker received close request: test over"));
  EXPECT_TRUE(logged(logs, "Worker inproc://w-test run loop exited; shutting down"));
  // The executor threads outlast the run. They end when the worker is released, as the next lines
  // check.
  EXPECT_EQ(h.worker->executor_thread_count(), 2u);
  // Releasing the worker closes the task queue and joins its threads, which drop their hooks.
  std::weak_ptr<Gates> gates = h.gates;
  // The gates are owned by the harness and by copies of the executor hook. Once both the worker
  // and the harness have let go, the weak pointer can be expired only if no thread still holds a
  // hook.
  h.worker.reset();
  h.gates.reset();
  EXPECT_TRUE(gates.expired());
}

// An in-process scheduler hands its messages over on its own thread, where releases and
// assignments may be applied at once; a message behind one the loop still has to handle must
// wait for it. Here a release sent behind a request for the value would otherwise free the
// value before it is read, and the request would be answered with a transfer failure.
TEST(WorkerRun, MessagesHandedOverOnTheSchedulersThreadKeepTheirOrder) {
  Harness h;
  h.run([](Harness& h) -> rt::Task<void> {
    h.start();
    co_await h.next_of<SchedulerMessage::RegisterWorker>();
    h.send(tw::ComputeTasks{{compute("a")}});
    co_await h.next_of<SchedulerMessage::TasksFinished>();
    // Each round ends with "a" computed again, so every round starts from the same state and gives
    // the ordering another chance to go wrong.
    for (int round = 0; round < 20; ++round) {
      // The three messages are sent without giving the loop a turn. The reply must hold the old
      // value, and the report of the recomputation must come after it.
      h.send(tw::GetData{{TaskKey("a")}, TaskKey("client-1")});
      h.send(tw::FreeKeys{{TaskKey("a")}});
      h.send(tw::ComputeTasks{{compute("a")}});
      auto data = co_await h.next_of<SchedulerMessage::DataForClients>();
      CO_ASSERT(data.data.size() == 1u);
      EXPECT_EQ(text(data.data[0].value.header), "value-a");
      auto again = co_await h.next_of<SchedulerMessage::TasksFinished>();
      // Exactly one report for each recomputation; a leftover from an earlier round would show up
      // here or as an unexpected message type.
      CO_ASSERT(again.tasks.size() == 1u);
      EXPECT_EQ(again.tasks[0].key.view(), "a");
    }
    h.send(tw::Close{"test over"});
    co_await h.wait_done();
  }(h));
}

// Assignments pushed from another thread while the executors hand their results over on
// their own threads and the loop answers requests in between: every task is reported finished
// exactly once, none is lost between the three.
TEST(WorkerRun, EveryTaskHandedOverFromOtherThreadsIsReportedOnce) {
  constexpr int kTasks = 3000;
  Harness h;
  h.run([](Harness& h) -> rt::Task<void> {
    h.start();
    co_await h.next_of<SchedulerMessage::RegisterWorker>();
    // Runs beside the loop, so the pushes really do overlap with the executors' results and with
    // the replies.
    std::thread flood([&h] {
      for (int i = 0; i < kTasks; ++i) {
        const std::string key = fmt::format("t-{}", i);
        h.send(tw::ComputeTasks{{compute(key)}});
        // Adds 600 requests among the 3000 assignments. Such a request may arrive before its task
        // has finished; the replies are not checked, as they only keep the loop busy.
        if (i % 5 == 0) h.send(tw::GetData{{TaskKey(key)}, TaskKey("client-1")});
      }
    });
    std::set<std::string> finished;
    size_t twice = 0;
    // Ends only when 3000 distinct keys have been seen, so a lost task cannot pass. A key that was
    // already in the set makes `insert` return false and raises `twice`.
    while (finished.size() < static_cast<size_t>(kTasks)) {
      SchedulerMessage m = co_await h.next();
      if (auto* f = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
        for (auto& t : f->tasks) twice += finished.insert(std::string(t.key.view())).second ? 0 : 1;
      }
    }
    // Needed before the thread object goes out of scope, since destroying a joinable `std::thread`
    // terminates the process.
    flood.join();
    EXPECT_EQ(twice, 0u);
    h.send(tw::Close{"test over"});
    co_await h.wait_done();
  }(h));
}

TEST(WorkerRun, StaleResultsAndTransfersAfterARestartAreDropped) {
  LogCapture logs;
  Harness h;
  h.run([](Harness& h, LogCapture& logs) -> rt::Task<void> {
    h.start();
    (void)co_await h.next_of<SchedulerMessage::RegisterWorker>();
    // Freed while it runs: its result goes nowhere.
    h.send(tw::ComputeTask{TaskKey("slow-x"), {}, RunSpec::blob(velmor_core::Bytes{1}), {}, {}, {}, 0});
    // The task must be running before it is freed; otherwise the free could remove it before an
    // executor took it and no stale result would arise.
    EXPECT_TRUE(co_await eventually([&] { return !h.state->executing.empty(); }));
    h.send(tw::FreeKeys{{TaskKey("slow-x")}});
    // The gate stays shut until the entry is gone, so the result is certain to arrive for a task
    // the state no longer knows.
    EXPECT_TRUE(co_await eventually([&] { return h.state->tasks.count(TaskKey("slow-x")) == 0; }));
    h.gates->allow("slow-x");
    EXPECT_TRUE(co_await eventually([&] { return logged(logs, "Discarding stale result for slow-x"); }));

    // Moves the worker to generation 7, after which a transfer marked 6 counts as coming from
    // before the restart.
    h.send(tw::ClearState{7});
    (void)co_await h.next_of<SchedulerMessage::StateCleared>();
    EXPECT_EQ(h.worker->metrics()->metrics_epoch.load(), 7u);
    // The outdated transfer goes first. If it were accepted, its report for r-6 would arrive ahead
    // of the one for r-7 and the key comparison below would fail.
    for (uint64_t epoch : {6u, 7u}) {
      tw::ReceiveData rd;
      rd.keys.emplace_back(TaskKey(fmt::format("r-{}", epoch)), serialized("payload"), 7);
      rd.from_worker = TaskKey("inproc://peer");
      rd.metrics_epoch = epoch;
      h.send(std::move(rd));
    }
    auto received = co_await h.next_of<SchedulerMessage::DataReceived>();
    EXPECT_EQ(received.keys, std::vector<TaskKey>{TaskKey("r-7")});
    EXPECT_EQ(received.from_worker.view(), "inproc://peer");
    h.send(tw::Close{"done"});
    co_await h.wait_done();
  }(h, logs));
  EXPECT_TRUE(logged(logs, "discarding stale peer transfer from an old restart generation"));
  EXPECT_EQ(h.state->tasks.count(TaskKey("slow-x")), 0u);
}

TEST(WorkerRun, SpillDirectoryIsRemovedAtTheEndAndASecondRunEndsWithAnError) {
  LogCapture logs;
  TempDir base;
  WorkerOptions o;
  // 1 GiB. With a limit set, the registration reports this value as the worker's memory instead of
  // the 12345 bytes the harness gives as total memory.
  o.memory_limit = uint64_t{1} << 30;
  o.spill_base_dir = base.path();
  Harness h("inproc://w-spill", o);
  std::string spill_dir;
  h.run([](Harness& h, std::string& spill_dir) -> rt::Task<void> {
    h.start();
    auto reg = co_await h.next_of<SchedulerMessage::RegisterWorker>();
    EXPECT_EQ(reg.memory_limit, std::optional<uint64_t>(uint64_t{1} << 30));
    EXPECT_EQ(reg.memory_bytes, uint64_t{1} << 30);
    // The directory and its lock file already exist when the registration arrives, so they can be
    // examined before the close is sent.
    CO_ASSERT(h.state->spill_dir.has_value());
    spill_dir = *h.state->spill_dir;
    EXPECT_TRUE(testing_util::exists(spill_dir));
    EXPECT_TRUE(testing_util::exists(spill_dir + ".lock"));
    h.send(tw::Close{"done"});
    co_await h.wait_done();
    // Checked while the harness still holds the worker: the clean-up belongs to the end of the run
    // and does not wait for the worker's destruction.
    EXPECT_FALSE(testing_util::exists(spill_dir));
    EXPECT_FALSE(testing_util::exists(spill_dir + ".lock"));
    // A second run registers again, then finds its queues gone.
    h.start();
    (void)co_await h.next_of<SchedulerMessage::RegisterWorker>();
    co_await h.wait_done();
  }(h, spill_dir));
  EXPECT_TRUE(logged(logs, "run() called twice"));
}

TEST(WorkerRun, ARefusedThreadEndsTheRunWithAnErrorAndTheUsualCleanUp) {
  LogCapture logs;
  TempDir base;
  WorkerOptions o;
  o.memory_limit = uint64_t{1} << 30;
  o.spill_base_dir = base.path();
  // Stands in for thread creation and refuses each request, dropping the function it was given
  // without running it.
  o.spawn_thread = [](rt::UniqueFunction) -> velmor_base::Result<std::thread, std::string> {
    return velmor_base::Err(std::string("Resource temporarily unavailable"));
  };
  Harness h("inproc://w-nothreads", o);
  h.run([](Harness& h) -> rt::Task<void> {
    h.start();
    (void)co_await h.next_of<SchedulerMessage::RegisterWorker>();
    // No close request is sent: the failed spawn has to end the run by itself, after the
    // registration has already gone out.
    co_await h.wait_done();
  }(h));
  EXPECT_TRUE(logged(logs, "failed to spawn thread"));
  // The path stays recorded in the state after the directory has been removed, which is what
  // allows the check on disk.
  ASSERT_TRUE(h.state->spill_dir.has_value());
  EXPECT_FALSE(testing_util::exists(*h.state->spill_dir));
  EXPECT_EQ(h.worker->executor_thread_count(), 0u);
}

TEST(WorkerRun, AFailedRegistrationStartsNoThreadAndNoLoop) {
  LogCapture logs;
  Harness h;
  h.from_worker.reset();  // the scheduler's end is gone: the registration cannot be sent
  h.run([](Harness& h) -> rt::Task<void> {
    // `next` cannot be used here because it reads from the queue end that was just dropped.
    // Waiting for the end of the run is all that is left.
    h.start();
    co_await h.wait_done();
  }(h));
  EXPECT_TRUE(logged(logs, "Failed to register with scheduler: ChannelClosed"));
  EXPECT_EQ(h.worker->executor_thread_count(), 0u);
}

// A recent dump in the dump directory, named and timed like a dying worker's.
std::string write_dump(const std::string& dir, std::string_view worker) {
  // The file name carries the present time, while the timestamp inside lies ten seconds earlier
  // (10'000'000'000 ns), so the dump is recent but not from the future.
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string path = dir + fmt::format("/velmor-worker-sigterm-1-{}.json", now);
  // Doubled braces are fmt's way to write a literal one, so the text is a JSON object with the two
  // fields `timestamp_ns` and `worker`.
  const std::string text = fmt::format(R"({{"timestamp_ns":{},"worker":"{}"}})", now - 10'000'000'000ULL, worker);
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), 0600);
  return path;
}

// Applies the directory for the enclosing scope and clears it even when an assertion leaves the
// test early. It does not bring back an earlier value. Declare it before the harness so that it
// covers the worker's whole life.
struct DumpDirSetting {
  explicit DumpDirSetting(const std::string& dir) { velmor_base::settings::set("VELMOR_DEATH_DUMP_DIR", dir); }
  ~DumpDirSetting() { velmor_base::settings::unset("VELMOR_DEATH_DUMP_DIR"); }
};

TEST(WorkerRun, ARecentDumpIsHandedOverAndDeletedOnlyOnceTheRegistrationIsSent) {
  TempDir dumps;
  DumpDirSetting setting(dumps.path());
  {
    // The registration cannot be sent: the dump stays for the next worker.
    const std::string path = write_dump(dumps.path(), "inproc://w-claim");
    Harness h("inproc://w-claim");
    h.from_worker.reset();
    h.run([](Harness& h) -> rt::Task<void> {
      h.start();
      co_await h.wait_done();
    }(h));
    // Deleting the dump before the send had succeeded would lose it here, with no scheduler having
    // received it.
    EXPECT_TRUE(testing_util::exists(path));
  }
  Harness h("inproc://w-claim");
  h.run([](Harness& h) -> rt::Task<void> {
    h.start();
    // The second worker has the same address as the first, so the dump left behind above is the
    // one it picks up.
    auto reg = co_await h.next_of<SchedulerMessage::RegisterWorker>();
    CO_ASSERT(reg.prior_death.has_value());
    EXPECT_NE(reg.prior_death->find("\"worker\":\"inproc://w-claim\""), std::string::npos);
    h.send(tw::Close{"done"});
    co_await h.wait_done();
  }(h));
  // After a registration that went through, nothing may remain for another worker to report again.
  EXPECT_TRUE(death_dump::list_candidates(dumps.path()).empty());
}

// A metadata server on loopback answering GCP's two requests.
class FakeMetadata {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and `getsockname`
  // reads it back. The thread starts once the socket is listening and serves one connection at a
  // time.
  FakeMetadata() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The way out of the thread: `accept` fails once the destructor has shut the socket down.
        if (c < 0) return;
        std::string req;
        char buf[1024];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers, or until the client closes or an error occurs.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string body;
        if (req.find("/computeMetadata/v1/instance/zone") != std::string::npos) {
          body = "projects/1/zones/europe-west1-b";
        } else if (req.find("/computeMetadata/v1/instance/machine-type") != std::string::npos) {
          body = "projects/1/machineTypes/n2-standard-8";
        }
        // Paths other than the two known ones get a 404. A good reply carries no length header, so
        // closing the connection is what marks the end of its body.
        const std::string resp = body.empty() ? "HTTP/1.1 404 Not Found\r\n\r\n"
                                              : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  // Shutting the socket down wakes the thread blocked in `accept`, which closing alone need not
  // do. The join comes last; before the shutdown it would wait forever.
  ~FakeMetadata() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(WorkerRun, ANonLoopbackWorkerProbesTheCloudAndALoopbackOneDoesNot) {
  FakeMetadata server;
  // Saved so that an endpoint configured outside this test is put back at the end rather than
  // lost.
  const auto previous = velmor_base::settings::get("VELMOR_CLOUD_METADATA_ENDPOINT");
  velmor_base::settings::set("VELMOR_CLOUD_METADATA_ENDPOINT", server.address());
  WorkerOptions o;
  // The server answers at once; a loaded machine may take longer than the real deadline.
  o.cloud_probe_deadline = std::chrono::milliseconds(60'000);
  // Both workers have the same answering server configured. The loopback one reporting no instance
  // type therefore follows from its address and not from an unreachable endpoint.
  for (const std::string address : {"10.9.8.7:4000", "127.0.0.1:4000"}) {
    Harness h(address, o);
    h.run([](Harness& h, bool loopback) -> rt::Task<void> {
      h.start();
      auto reg = co_await h.next_of<SchedulerMessage::RegisterWorker>();
      if (loopback) {
        EXPECT_FALSE(reg.instance_type);
      } else {
        // The server sends a full resource path, "projects/1/machineTypes/n2-standard-8", and the
        // registration holds just its last segment.
        EXPECT_EQ(reg.instance_type, std::optional<std::string>("n2-standard-8"));
      }
      h.send(tw::Close{"done"});
      co_await h.wait_done();
    }(h, address.starts_with("127.")));
  }
  if (previous) {
    velmor_base::settings::set("VELMOR_CLOUD_METADATA_ENDPOINT", *previous);
  } else {
    velmor_base::settings::unset("VELMOR_CLOUD_METADATA_ENDPOINT");
  }
}

// ---- outbound fold -------------------------------------------------------------------------

OutboundMessage finished(std::string_view k) {
  SchedulerMessage::TaskFinished f;
  f.key = TaskKey(k);
  f.nbytes = 3;
  return OutboundMessage(SchedulerMessage(std::move(f)));
}
OutboundMessage client_data(std::string_view k) {
  OutboundMessage m(SchedulerMessage(SchedulerMessage::DataForClient{TaskKey(k), serialized(k), TaskKey("c")}));
  // The trace context sits on the queued entry, not in the message, so the fold has to carry it
  // over to the item it builds.
  m.trace_ctx = velmor_core::TraceContext{5, 6};
  return m;
}
OutboundMessage heartbeat() { return OutboundMessage(SchedulerMessage(SchedulerMessage::Heartbeat{})); }

// Renders a folded list as one line for comparison, for example "TF(w a b) | Heartbeat": the
// worker and its tasks, then any other message by name. Client data shows each key with its trace
// id, as in "x@5".
std::string shape(const std::vector<SchedulerMessage>& ms) {
  std::string out;
  for (const auto& m : ms) {
    if (!out.empty()) out += " | ";
    if (auto* t = std::get_if<SchedulerMessage::TasksFinished>(&m)) {
      out += "TF(" + std::string(t->worker.view());
      for (const auto& s : t->tasks) out += " " + std::string(s.key.view());
      out += ")";
    } else if (auto* d = std::get_if<SchedulerMessage::DataForClients>(&m)) {
      out += "DC(";
      for (const auto& s : d->data) out += std::string(s.key.view()) + fmt::format("@{}", s.trace_ctx.trace_id);
      out += ")";
    } else {
      out += std::string(m.name());
    }
  }
  return out;
}

TEST(OutboundFold, RunsOfReportsAndClientDataFoldAroundOtherMessages) {
  struct Case {
    std::vector<OutboundMessage> in;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({{finished("a")}, "TF(w a)"});
  // a and b are neighbours and share one report. The heartbeat ends that run, so c needs a new
  // one; merging it into the first would move it ahead of the heartbeat.
  cases.push_back({{finished("a"), finished("b"), heartbeat(), finished("c")}, "TF(w a b) | Heartbeat | TF(w c)"});
  // The same holds between the two folded kinds: the report for a keeps x and y in separate
  // messages.
  cases.push_back({{client_data("x"), finished("a"), client_data("y")}, "DC(x@5) | TF(w a) | DC(y@5)"});
  cases.push_back({{heartbeat(), heartbeat()}, "Heartbeat | Heartbeat"});
  for (auto& c : cases) {
    EXPECT_EQ(shape(fold_outbound(std::move(c.in), TaskKey("w"))), c.want);
  }
}

TEST(OutboundFold, TwentyFiveQueuedEntriesLeaveAsTwoWritesAndAFailedWriteEndsTheLoop) {
  auto loop = rt::make_loop();
  LogCapture logs;
  rt::block_on(*loop, []() -> rt::Task<void> {
    auto [q_tx, q_rx] = rt::make_queue<OutboundMessage>();
    auto [tw_tx, tw_rx] = rt::make_queue<Message>();
    auto [fw_tx, fw_rx] = rt::make_queue<Message>();
    auto comm = std::make_shared<velmor_comm::ChannelComm>(std::move(tw_rx), std::move(fw_tx), std::nullopt);
    // All entries are queued before the loop starts, so how they are split does not depend on
    // timing. Heartbeats do not fold, which keeps the number of messages at 25.
    for (int i = 0; i < 25; ++i) q_tx.push(heartbeat());
    const uint64_t sends = velmor_core::metric_counters::worker.wire_sends_to_scheduler.load();
    {
      auto [done_tx, done_rx] = rt::make_queue<int>();
      (void)done_tx;
      auto tx = std::move(q_tx);
      // With its sender closed, the loop returns once the queue is drained; otherwise it would
      // wait for more entries and the test would not get past this block.
      tx.close();
      auto sending = sender_loop(std::move(q_rx), comm, TaskKey("w"));
      co_await std::move(sending);
    }
    EXPECT_EQ(velmor_core::metric_counters::worker.wire_sends_to_scheduler.load() - sends, 2u);
    // Batching reduces the number of writes only; the far end still receives each message
    // separately.
    EXPECT_EQ(fw_rx.size(), 25u);
    // The scheduler's end gone: the write fails, the loop ends.
    auto [q2_tx, q2_rx] = rt::make_queue<OutboundMessage>();
    // This sender stays open, so the loop can return only because of the failed write and not
    // because its queue ended.
    q2_tx.push(finished("a"));
    {
      // Moving the receiver into an inner scope destroys it at the closing brace, which is what
      // closes the channel.
      auto gone = std::move(fw_rx);
    }
    auto sending = sender_loop(std::move(q2_rx), comm, TaskKey("w"));
    co_await std::move(sending);
  }());
  EXPECT_TRUE(logged(logs, "worker w failed to send scheduler messages; closing scheduler connection: ChannelClosed"));
}

// ---- pure pieces ---------------------------------------------------------------------------

TEST(ReceiveStatistics, BandwidthSamplesAndSaturatingCasts) {
  EXPECT_EQ(updated_bandwidth(0.0, 3 << 20, 1'000'000), 0.0);                  // under 4 MiB
  EXPECT_EQ(updated_bandwidth(0.0, kBandwidthSampleMin - 1, 1'000'000), 0.0);  // one byte short
  // The minimum itself counts as a sample; only sizes below it are ignored.
  EXPECT_GT(updated_bandwidth(0.0, kBandwidthSampleMin, 1'000'000), 0.0);
  // 8,000,000 bytes in 0.08 s is 1e8 B/s. With no earlier estimate (0.0) the sample is taken as it
  // is.
  EXPECT_DOUBLE_EQ(updated_bandwidth(0.0, 8'000'000, 80'000'000), 1e8);
  // The sample is 2e8 B/s and gets a quarter of the weight: 0.75 * 1e8 + 0.25 * 2e8 = 1.25e8.
  EXPECT_DOUBLE_EQ(updated_bandwidth(1e8, 8'000'000, 40'000'000), 1.25e8);
  EXPECT_EQ(updated_bandwidth(1e8, 8'000'000, 1), 1e8);  // above 1e11 B/s: ignored
  // A zero duration gives no rate, so the earlier estimate is kept.
  EXPECT_EQ(updated_bandwidth(1e8, 8'000'000, 0), 1e8);
  // Converting a NaN, a negative or a too large double straight to an unsigned integer is
  // undefined in C++. These cases pin the results instead: 0 for the first two, the maximum for
  // the last, and truncation for values in range.
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(-5.0), 0u);
  EXPECT_EQ(saturating_u64(2.9), 2u);
  EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
  EXPECT_EQ(recv_spill_file_name(7), "7_recv.spill");
}

TEST(ReceiveStatistics, PrefixesGroupsWeightsAndTheLabelCap) {
  MetricsCounters m;
  auto K = [](std::string_view s) { return TaskKey(s); };
  // Three keys, two consumer prefixes: the third counts under its own prefix.
  record_recv_prefixes(m, {{K("load-1"), 10}, {K("load-2"), 30}, {K("sum-9"), 60}}, {K("mean"), K("mean")}, {K("g")},
                       {}, 100, 1000, 0, 0, 0);
  // Shares go by size: the two "load" keys bring 10 + 30 of 100 bytes, so "mean" gets 0.4 of the
  // message and 0.4 * 1000 = 400 ns of its wire time.
  EXPECT_DOUBLE_EQ(m.transfer_prefixes.map.at("mean").recv_msgs, 0.4);
  EXPECT_EQ(m.transfer_prefixes.map.at("mean").recv_wire_ns, 400u);
  EXPECT_EQ(m.transfer_prefixes.map.at("mean").recv_keys, 2u);
  EXPECT_EQ(m.transfer_prefixes.map.at("sum").recv_logical_bytes, 60u);
  // Only one group was given for three keys. The first key takes "g"; the second has none and
  // falls to the unassigned group of its consumer prefix "mean".
  EXPECT_EQ(m.transfer_groups.map.at("g").recv_keys, 1u);
  EXPECT_EQ(m.transfer_groups.map.count(std::string(velmor_core::unassigned_group_name("mean").view())), 1u);
  EXPECT_EQ(m.transfer_source_prefixes.map.count({"mean", "load"}), 1u);
  // The second key has no consumer prefix, so its own prefix "sum" takes the place in the list.
  EXPECT_EQ(consumer_prefix_metadata({{K("load-1"), 1}, {K("sum-9"), 1}}, {K("mean")}),
            (velmor_core::spans::SpanMetadata{{"consumer_prefixes", "mean,sum"}}));
  EXPECT_TRUE(consumer_prefix_metadata({}, {}).empty());

  MetricsCounters z;
  // With a total of zero bytes a share by size would divide by zero. The keys then weigh the same,
  // a quarter each, and still add up to one message.
  record_recv_prefixes(z, {{K("a-1"), 0}, {K("a-2"), 0}, {K("a-3"), 0}, {K("a-4"), 0}}, {}, {}, {}, 0, 0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(z.transfer_prefixes.map.at("a").recv_msgs, 1.0);

  MetricsCounters full;
  // Indexing creates empty entries, which fills the map to its limit of 512 labels.
  for (int i = 0; i < 512; ++i) full.transfer_prefixes.map[fmt::format("p{}", i)];
  record_recv_prefixes(full, {{K("new-1"), 1}, {K("p7-1"), 1}}, {}, {}, {}, 2, 0, 0, 0, 0);
  EXPECT_EQ(full.transfer_prefixes.map.count("new"), 0u);
  // "new" finds no room and is counted under "(other)", while "p7" already has an entry and keeps
  // it. Each brought one of the two bytes, hence 0.5.
  EXPECT_DOUBLE_EQ(full.transfer_prefixes.map.at("(other)").recv_msgs, 0.5);
  EXPECT_DOUBLE_EQ(full.transfer_prefixes.map.at("p7").recv_msgs, 0.5);
  // Only the consumer label is replaced; the source prefix keeps its real name in the pair.
  EXPECT_EQ(full.transfer_source_prefixes.map.count({"(other)", "new"}), 1u);
}

// ---- dispatch ------------------------------------------------------------------------------

TEST(Dispatch, ListOrderUnsubmittableUnspillsAndFailureTexts) {
  LogCapture logs;
  Harness h;
  auto& s = *h.state;
  s.spill_dir = h.dir.path();
  h.run([](Harness& h, LogCapture& logs) -> rt::Task<void> {
    auto& s = *h.state;
    // Only a and d are held in memory. c and e are left out on purpose, so that their instructions
    // take the failure paths.
    s.data[TaskKey("a")] = bytes_value("AAA");
    s.data[TaskKey("d")] = bytes_value("DDD");
    instr::Execute b;
    b.key = TaskKey("b");
    b.run_spec = RunSpec::blob(velmor_core::Bytes{9});
    velmor_core::worker::Instructions list;
    list.emplace_back(instr::SpillToDisk{h.dir / "a.spill", TaskKey("a")});
    list.emplace_back(std::move(b));
    list.emplace_back(instr::UnspillFromDisk{h.dir / "c.spill", TaskKey("c")});
    list.emplace_back(instr::SendToScheduler{SchedulerMessage(SchedulerMessage::Heartbeat{})});
    list.emplace_back(instr::SpillToDisk{h.dir / "d.spill", TaskKey("d")});
    list.emplace_back(instr::SpillToDisk{h.dir / "e.spill", TaskKey("e")});
    const uint64_t sent = velmor_core::metric_counters::worker.messages_sent.load();
    // Returns without waiting for the files to be written; the outcomes of the spills arrive later
    // on the result queue.
    auto executing = h.worker->execute_instructions(std::move(list));
    co_await std::move(executing);
    EXPECT_EQ(velmor_core::metric_counters::worker.messages_sent.load() - sent, 1u);
    // The run was never started, so no executor thread competes for the queue and the task is
    // still there to take.
    auto task = WorkerTestAccess::executors(*h.worker).try_next();
    CO_ASSERT(task.has_value());
    EXPECT_EQ(task->key.view(), "b");
    auto out = WorkerTestAccess::outbound_rx(*h.worker).try_recv();
    CO_ASSERT(out.ok());
    EXPECT_TRUE(std::holds_alternative<SchedulerMessage::Heartbeat>(out.value()));
    // Before the run there is no unspill pipeline: the request comes back failed at once.
    auto unspilled = WorkerTestAccess::unspill_rx(*h.worker).try_recv();
    CO_ASSERT(unspilled.ok());
    EXPECT_EQ(unspilled.value().key.view(), "c");
    EXPECT_EQ(unspilled.value().result.error(), "UnspillPipeline not initialized");
    // Spills in list order; a key not held fails at once, the others once written.
    std::vector<std::string> spills;
    // e is last in the list but reports first, since its failure needs no disk work. a and d
    // follow in list order.
    for (int i = 0; i < 3; ++i) {
      auto receiving = WorkerTestAccess::spill_rx(*h.worker).recv();
      auto o = co_await rt::with_timeout(10s, std::move(receiving));
      CO_ASSERT(o && *o);
      auto& so = **o;
      spills.push_back(std::string(so.key.view()) + (so.outcome ? " ok" : " " + so.outcome.error()));
    }
    EXPECT_EQ(spills, (std::vector<std::string>{"e Key not found in data", "a ok", "d ok"}));
    EXPECT_TRUE(testing_util::exists(h.dir / "a.spill"));
    // Bytes serialized for a spill count in this gauge only while they wait to be written, so it
    // must be back at zero now.
    EXPECT_EQ(h.worker->metrics()->gauge(CurrentBytesKind::SpillSerialized), 0u);

    // Unexpected kind in the static context; a missing file to delete.
    execute_common_instruction(WorkerTestAccess::sinks(*h.worker), instr::SpillToDisk{"p", TaskKey("z")});
    execute_common_instruction(WorkerTestAccess::sinks(*h.worker), instr::DeleteSpillFile{h.dir / "missing.spill"});
    // The deletion does not happen within the call, so the log line has to be polled for.
    EXPECT_TRUE(co_await eventually([&] { return logged(logs, "Failed to delete spill file"); }));

    // Values for a client: errors and losses first, memory next, spill files last.
    s.spilled[TaskKey("sp")] = velmor_core::worker::SpillRecord{h.dir / "gone.spill", 4};
    s.data[TaskKey("m")] = bytes_value("MMM");
    s.data[TaskKey("py")] = DataValue{DataValue::Python{}};
    velmor_core::worker::Instructions get;
    // The keys are asked for in an order different from the expected answers, so the check below
    // shows that the answers are grouped by kind and do not follow the request.
    get.emplace_back(instr::SendDataForClients{{TaskKey("m"), TaskKey("sp"), TaskKey("none"), TaskKey("py")},
                                               TaskKey("cl")});
    auto getting = h.worker->execute_instructions(std::move(get));
    co_await std::move(getting);
    std::vector<std::string> got;
    // Once the call has completed all its answers are queued, including the one for the spill
    // file, so the queue can be emptied without waiting.
    while (auto o = WorkerTestAccess::outbound_rx(*h.worker).try_recv()) {
      const SchedulerMessage& m = o.value();
      std::string line(m.name());
      if (auto* f = std::get_if<SchedulerMessage::TransferFailed>(&m)) line += " " + std::string(f->keys.at(0).view()) + " " + f->reason;
      if (auto* d = std::get_if<SchedulerMessage::DataForClient>(&m)) line += " " + std::string(d->key.view());
      if (auto* e = std::get_if<SchedulerMessage::TaskErred>(&m)) line += " " + std::string(e->key.view());
      got.push_back(line);
    }
    // py cannot be turned into bytes and is reported as an erred task. none and sp end with the
    // same reason, although one was unknown from the start and the other failed on reading.
    EXPECT_EQ(got, (std::vector<std::string>{"TaskErred py", "TransferFailed none data not found on source worker",
                                             "DataForClient m",
                                             "TransferFailed sp data not found on source worker"}));
  }(h, logs));
  EXPECT_TRUE(logged(logs, "UnspillPipeline not initialized"));
  EXPECT_TRUE(logged(logs, "SpillToDisk: key e not in data"));
  EXPECT_TRUE(logged(logs, "Unexpected instruction 5"));
  EXPECT_TRUE(logged(logs, "SendDataForClients: key none not in data or spilled"));
  EXPECT_TRUE(logged(logs, "Failed to stream spill file"));
}

}  // namespace worker_service_test
}  // namespace velmor_worker
