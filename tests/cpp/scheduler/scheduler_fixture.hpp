// A scheduler service without a listener, for driving the batch handler by hand: its state,
// senders and fan-out tables, a connection manager on the in-process transport, and recording
// connections registered as peers. Plus builders of the messages the tests send.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/messages.hpp"
#include "scheduler/scheduler.hpp"
#include "sched_test_util.hpp"

namespace velmor_scheduler::testing_util {

namespace ts_ = velmor_core::to_scheduler;

// Wraps a scheduler message for the wire type that the batch handler takes. The builders below
// that return a Message go through it, so they can be passed straight to Harness::batch.
inline Message sched(velmor_core::SchedulerMessage m) { return Message::to_scheduler(std::move(m)); }

inline velmor_core::scheduler::StateSettings quiet_state() {
  velmor_core::scheduler::StateSettings s;
  s.event_log_capacity = 1000;
  return s;
}

// Returns the bare struct rather than a Message, so a test can still set further fields before
// wrapping it with sched().
inline ts_::TaskFinished finished(std::string_view worker, std::string_view key, int64_t nbytes = 8) {
  ts_::TaskFinished f;
  f.key = TaskKey(key);
  f.worker = TaskKey(worker);
  f.nbytes = nbytes;
  return f;
}

// One thread and 1 GiB of memory (1 << 30 bytes, which still fits a 32-bit int) unless the caller
// gives another thread count.
inline Message register_worker(std::string_view address, uint64_t nthreads = 1) {
  ts_::RegisterWorker r;
  r.address = TaskKey(address);
  r.nthreads = nthreads;
  r.memory_bytes = 1 << 30;
  return sched(std::move(r));
}

inline Message register_client(std::string_view client) { return sched(ts_::RegisterClient{TaskKey(client)}); }

// name-0 → name-1 → … (each depends on the one before).
inline std::vector<velmor_core::TaskSpec> chain(std::string_view name, int n) {
  std::vector<velmor_core::TaskSpec> out;
  for (int i = 0; i < n; ++i) {
    velmor_core::TaskSpec t;
    t.key = TaskKey(std::string(name) + "-" + std::to_string(i));
    t.run_spec = velmor_core::RunSpec::blob(velmor_core::Bytes{1, 2, 3});
    // Task 0 has no dependency. chain("x", 3) gives x-0, then x-1 on x-0, then x-2 on x-1, with
    // priorities rising by one along the chain.
    if (i > 0) t.dependencies.push_back(TaskKey(std::string(name) + "-" + std::to_string(i - 1)));
    t.priority = velmor_core::Priority{i, 0};
    out.push_back(std::move(t));
  }
  return out;
}

inline std::vector<TaskKey> keys(std::initializer_list<const char*> items) {
  std::vector<TaskKey> out;
  for (const char* k : items) out.emplace_back(k);
  return out;
}

inline Message update_graph(std::string_view client, std::vector<velmor_core::TaskSpec> tasks,
                            std::vector<TaskKey> wanted) {
  ts_::UpdateGraph g;
  g.tasks = std::move(tasks);
  g.keys = std::move(wanted);
  g.client = TaskKey(client);
  return sched(std::move(g));
}

// state, senders, the query tables and tasks are also held by ctx, which create() fills from them.
// Assigning a new pointer to one of these members later would leave ctx with the old one.
struct Harness {
  std::shared_ptr<velmor_comm::ConnectionManager> cm;
  SharedState state;
  std::shared_ptr<PeerSenders> senders;
  LogQueries log_queries;
  SpanQueries span_queries;
  std::shared_ptr<ServiceTasks> tasks;
  BatchContext ctx;
  std::map<std::string, std::shared_ptr<RecordingComm>> conns;

  static rt::Task<Harness> create(Expander expander = {}) {
    Harness h;
    // Senders and service tasks run on the loop of the awaiting coroutine, so create() must be
    // awaited inside the loop that the test then drives.
    auto ex = co_await boost::asio::this_coro::executor;
    h.cm = co_await bind_manager();
    h.state = std::make_shared<StateCell>(quiet_state());
    h.senders = std::make_shared<PeerSenders>(ex, std::chrono::seconds(1));
    h.log_queries = make_log_queries();
    h.span_queries = make_span_queries();
    h.tasks = std::make_shared<ServiceTasks>(ex, std::make_shared<rt::BlockingPool>("test-expand", 2));
    h.ctx = BatchContext{h.state, h.senders, h.log_queries, h.span_queries, std::move(expander), h.tasks};
    co_return h;
  }

  // The returned pointer, the one in conns and the registered one are the same object, so a test
  // can change its mode or read its writes through any of them.
  std::shared_ptr<RecordingComm> connect(const std::string& peer) {
    auto c = std::make_shared<RecordingComm>();
    cm->try_register(TaskKey(peer), c);
    conns[peer] = c;
    return c;
  }

  template <typename... M>
  void batch(const std::string& peer, M&&... m) {
    // The fold pushes the arguments from left to right, so the handler sees them in the order
    // written. The call is not awaited; a test lets the loop run before it looks at the
    // connections.
    std::vector<Message> msgs;
    (msgs.push_back(Message(std::forward<M>(m))), ...);
    handle_message_batch(ctx, TaskKey(peer), std::move(msgs), cm);
  }
};

}  // namespace velmor_scheduler::testing_util
