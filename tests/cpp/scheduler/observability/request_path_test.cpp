// The request path on real threads: a scheduler loop runs the handler over a state cell, the
// HTTP handlers run on the test thread's own loop.
#include <gtest/gtest.h>

// GCC 12 misreads the coroutine frames' sized delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>

#include "base/runtime/loop.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "scheduler/observability/observability.hpp"

namespace http = velmor_scheduler::http;
namespace rt = velmor_base::rt;
namespace asio = boost::asio;
namespace obs = velmor_scheduler::observability;
using velmor_core::scheduler::NewWorker;
using velmor_core::scheduler::SchedulerState;
using velmor_core::scheduler::testing::quiet_settings;
using velmor_core::scheduler::testing::W;

namespace {

// The smallest reply type the fetch helpers can serialize; Count{7} becomes {"n":7}.
struct Count {
  uint64_t n = 0;
  void write_json(velmor_base::JsonWriter& w) const {
    w.begin_object();
    w.key("n");
    w.u64(n);
    w.end_object();
  }
};

// Two loops work together: sched is a thread that runs the request handler over cell, and dash
// runs on the test thread only while block_on drives it. They meet in the request queue, whose
// sender sits in state and whose receiver sits in rx until a handler takes it.
struct Fixture {
  std::shared_ptr<velmor_scheduler::LocalCell<SchedulerState>> cell =
      std::make_shared<velmor_scheduler::LocalCell<SchedulerState>>(quiet_settings());
  std::unique_ptr<rt::LoopThread> sched = rt::LoopThread::start("obs-sched").value();
  std::unique_ptr<asio::io_context> dash = rt::make_loop();
  // Optional so that a test can hand the receiver to the handler, close it, or destroy it with
  // requests still queued.
  std::optional<obs::RequestReceiver> rx;
  std::shared_ptr<obs::ObservabilityState> state;

  Fixture() {
    auto [tx, r] = obs::make_request_queue();
    state = std::make_shared<obs::ObservabilityState>(obs::ObservabilityState{
        std::move(tx), std::make_shared<const obs::Versions>(obs::Versions{{"python", "3.11.2"}, {"dask", "2022.12.1"}})});
    rx.emplace(std::move(r));
    // The borrow ends with the constructor, before any handler can want the state. The one worker
    // added here is what the closures count later.
    auto b = cell->borrow();
    b->add_worker_with_transitions(NewWorker{W("tcp://a:1"), 4, std::nullopt, 0});
  }
  // The loop is stopped before the members are destroyed, so no handler code runs while they go
  // away.
  ~Fixture() { sched->stop(); }

  // Can be called once per fixture, because it moves the receiver out and leaves rx empty. Jobs
  // that need their own task are spawned on the same executor as the handler, so they share its
  // thread with the state.
  void start_handler() {
    obs::SchedulerSide side{cell, nullptr, velmor_scheduler::make_span_queries(), velmor_scheduler::make_log_queries()};
    auto ex = sched->executor();
    obs::Spawner spawn = [ex](rt::Task<void> t) { rt::spawn_detached(ex, std::move(t)); };
    rt::spawn_detached(ex, obs::start_observability_handler(std::move(*rx), side, spawn));
    rx.reset();
  }

  // Holds the scheduler loop until the returned promise is set.
  std::promise<void> stall() {
    std::promise<void> release;
    std::promise<void> entered;
    // The posted lambda outlives this call and therefore holds its own copy of the shared future;
    // entered can be captured by reference because the call waits for it. If a test returns early,
    // destroying the returned promise also makes the future ready, so the loop is not held
    // forever.
    auto f = release.get_future().share();
    asio::post(sched->executor(), [f, &entered] {
      entered.set_value();
      f.wait();
    });
    entered.get_future().wait();
    return release;
  }

  // Drives the HTTP side on the calling thread; a reply from the scheduler thread wakes this loop.
  http::Response get(const http::Router& r, std::string_view target) {
    return rt::block_on(*dash, r.handle(http::Request::from_target(http::Method::Get, target)));
  }
};

}  // namespace

TEST(ObservabilityRequestPath, RoundTripAcrossLoops) {
  Fixture f;
  f.start_handler();
  auto router = obs::api_router(f.state);
  auto r = f.get(router, "/v1/adaptive_target");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  // The target is 0 although one worker is registered, since there are no tasks.
  EXPECT_EQ(r.body, R"({"workers":0})");
  // The versions come out in key order, not in the order the fixture lists them.
  EXPECT_EQ(f.get(router, "/versions").body, R"({"versions":{"dask":"2022.12.1","python":"3.11.2"}})");

  // A span or log job runs as its own task on the scheduler loop and answers through its slot.
  std::atomic<bool> on_sched{false};
  auto spans = rt::block_on(*f.dash, obs::fetch_json<Count, obs::SpansRequest>(f.state, [&](rt::OneshotSender<Count> tx) {
    return obs::FanoutJob([&on_sched, tx = std::move(tx)](const obs::SchedulerSide& side) mutable -> rt::Task<void> {
      // True only if nobody holds the state borrowed while the job runs, so the handler must have
      // let go of it before spawning.
      on_sched = side.state->is_borrowed() == false;
      // The sender moves into the coroutine's own frame before the first suspension. Captures live
      // in the lambda object, which need not exist any more after the yield.
      auto sender = std::move(tx);
      co_await rt::yield_now();
      std::move(sender).send(Count{7});
    });
  }));
  EXPECT_EQ(spans.status, 200u);
  EXPECT_EQ(spans.body, R"({"n":7})");
  EXPECT_TRUE(on_sched);
}

TEST(ObservabilityRequestPath, StalledSchedulerRefusesTheSeventeenthAtOnce) {
  Fixture f;
  f.start_handler();
  auto release = f.stall();
  // Counts closures that really ran; the final 16 shows that the refused request left nothing
  // behind.
  std::atomic<int> ran{0};
  std::vector<rt::OneshotReceiver<Count>> waiting;
  // The handler may already have taken one request out before the stall; fill what is left.
  for (int i = 0; i < 16; ++i) {
    auto rx = obs::run_on_state_request<Count>(*f.state, [&ran](const SchedulerState& s) {
      ++ran;
      return Count{s.workers.size()};
    });
    ASSERT_TRUE(rx) << i;
    waiting.push_back(std::move(*rx));
  }
  auto router = obs::api_router(f.state);
  // A refusal has to come from the full queue, not from a deadline, hence the one second bound.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.get(router, "/v1/adaptive_target").status, 503u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Versions are answered without the scheduler loop, so the stall does not matter.
  auto v = f.get(router, "/versions");
  EXPECT_EQ(v.status, 200u);
  release.set_value();
  for (auto& rx : waiting) {
    // Blocking here is fine because the replies come from the other thread, which was released
    // just above.
    auto c = rx.recv_blocking();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->n, 1u);
  }
  EXPECT_EQ(ran.load(), 16);
}

TEST(ObservabilityRequestPath, DeadlinePassedIs504AndTheClosureStillRuns) {
  Fixture f;
  // Set before any request is made; the stall below outlasts it by design, since the release comes
  // only after the reply.
  f.state->deadline = std::chrono::milliseconds(20);
  f.start_handler();
  auto release = f.stall();
  std::promise<bool> ran;
  auto r = rt::block_on(*f.dash, obs::fetch_state_json<Count>(f.state, [&ran](const SchedulerState&) {
    ran.set_value(true);
    return Count{1};
  }));
  // A timeout is told apart from a refusal by 504 against 503, and carries neither body nor
  // content type.
  EXPECT_EQ(r.status, 504u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.header("content-type"));
  // The request is still queued although its caller has given up. The promise must stay alive
  // until the closure has set it, so the test waits for it before leaving.
  release.set_value();
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(ObservabilityRequestPath, ClosedQueueOrDroppedRequestIs503) {
  {
    Fixture f;
    // With the receiver closed the send itself fails, whereas the versions never touch the queue.
    f.rx->close();
    auto router = obs::api_router(f.state);
    EXPECT_EQ(f.get(router, "/v1/adaptive_target").status, 503u);
    EXPECT_EQ(f.get(router, "/versions").status, 200u);
  }
  {
    // Requests still queued when the receiving side goes are dropped unrun: their slots close.
    Fixture f;
    auto rx = obs::run_on_state_request<Count>(*f.state, [](const SchedulerState&) { return Count{}; });
    ASSERT_TRUE(rx);
    f.rx.reset();
    // Dropping the request destroys its reply sender. The 503 shows that the closed slot was
    // noticed; running out the five seconds would be a timeout instead.
    auto got = rt::block_on(*f.dash, obs::await_reply<Count>(std::move(*rx), std::chrono::seconds(5)));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(obs::fetch_error_status(got.error()), 503u);
  }
}

TEST(ObservabilityRequestPath, VersionsWithAnEmptyMap) {
  EXPECT_EQ(obs::versions_reply({}).body, R"({"versions":{}})");
}
