#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <chrono>
#include <string>
#include <thread>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/net.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task_set.hpp"

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RuntimeMutex, HeldAcrossSuspensionAndServedInArrivalOrder) {
  auto loop = rt::make_loop();
  rt::AsyncMutex mutex;
  std::vector<int> order;
  auto body = [](rt::AsyncMutex& m, std::vector<int>& out) -> rt::Task<void> {
    auto first = co_await m.lock();
    rt::TaskSet tasks(co_await asio::this_coro::executor);
    for (int i = 0; i < 4; ++i) {
      tasks.spawn([](rt::AsyncMutex& m, std::vector<int>& out, int i) -> rt::Task<void> {
        auto g = co_await m.lock();
        out.push_back(i);
        co_await rt::yield_now();  // still held: nobody else may enter
        out.push_back(i);
      }(m, out, i));
      co_await rt::yield_now();  // each waiter queues before the next is spawned
    }
    EXPECT_FALSE(m.try_lock().has_value());
    first.unlock();
    while (tasks.size() > 0) co_await rt::yield_now();
  };
  rt::block_on(*loop, body(mutex, order));
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(RuntimeMutex, BlockingLockFromAnotherThreadWaitsForTheLoopsHolder) {
  rt::AsyncMutex mutex;
  auto loop = rt::LoopThread::start("mutex-holder");
  ASSERT_TRUE(loop.ok());
  auto [held_tx, held_rx] = rt::make_oneshot<bool>();
  std::atomic<bool> released{false};
  rt::spawn_detached((*loop)->executor(),
                     [](rt::AsyncMutex& m, rt::OneshotSender<bool> held, std::atomic<bool>& released) -> rt::Task<void> {
                       auto g = co_await m.lock();
                       std::move(held).send(true);
                       co_await rt::sleep_for(30ms);
                       released = true;
                     }(mutex, std::move(held_tx), released));
  ASSERT_EQ(held_rx.recv_blocking(), std::optional<bool>(true));
  auto g = mutex.lock_blocking();
  EXPECT_TRUE(released.load());
}

TEST(RuntimeMutex, CancelledWaiterDoesNotKeepTheLock) {
  auto loop = rt::make_loop();
  rt::AsyncMutex mutex;
  auto body = [](rt::AsyncMutex& m) -> rt::Task<void> {
    auto held = co_await m.lock();
    auto r = co_await rt::with_timeout(10ms, m.lock());  // gives up while queued
    EXPECT_FALSE(r.has_value());
    held.unlock();
    EXPECT_TRUE(m.try_lock().has_value());
  };
  rt::block_on(*loop, body(mutex));
}

TEST(RuntimeSemaphore, PermitsCloseAndHandOver) {
  auto loop = rt::make_loop();
  rt::Semaphore sem(2);
  auto body = [](rt::Semaphore& s) -> rt::Task<void> {
    auto a = co_await s.acquire();
    auto b = s.try_acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(s.try_acquire().has_value());
    EXPECT_FALSE((co_await rt::with_timeout(5ms, s.acquire())).has_value());
    b->release();
    EXPECT_EQ(s.available_permits(), 1u);
    auto c = co_await s.acquire();
    EXPECT_TRUE(c.has_value());

    rt::TaskSet tasks(co_await asio::this_coro::executor);
    bool waiter_got = true;
    tasks.spawn([](rt::Semaphore& s, bool& got) -> rt::Task<void> { got = (co_await s.acquire()).has_value(); }(s, waiter_got));
    co_await rt::yield_now();
    s.close();
    while (tasks.size() > 0) co_await rt::yield_now();
    EXPECT_FALSE(waiter_got);
    EXPECT_FALSE((co_await s.acquire()).has_value());
  };
  rt::block_on(*loop, body(sem));
}

TEST(RuntimeBroadcast, EveryReceiverSeesEachValueAndLaggardsAreTold) {
  rt::BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto loop = rt::make_loop();
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(std::get<0>(rt::block_on(*loop, fast.recv())), i);
  }
  // `slow` is 6 behind a ring of 4: told it missed 2, then gets 3..6.
  EXPECT_EQ(std::get<1>(rt::block_on(*loop, slow.recv())), rt::BroadcastLagged{2});
  for (int i = 3; i <= 6; ++i) EXPECT_EQ(std::get<0>(rt::block_on(*loop, slow.recv())), i);
  EXPECT_FALSE(slow.try_recv().has_value());

  { auto gone = std::move(slow); }
  EXPECT_EQ(tx.receiver_count(), 1u);

  std::thread t([&tx] {
    std::this_thread::sleep_for(10ms);
    tx.send(7);
  });
  EXPECT_EQ(std::get<0>(rt::block_on(*loop, fast.recv())), 7);
  t.join();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt::block_on(*loop, fast.recv()).index(), 2u);
}

TEST(RuntimeInterval, MissedTickPolicies) {
  using rt::Clock;
  const Clock::time_point t0{};
  const auto p = 10ms;
  struct Case {
    const char* what;
    rt::MissedTick policy;
    Clock::duration due, now, next;  // from the start
  };
  const Case cases[] = {
      {"on time", rt::MissedTick::Burst, 10ms, 10ms, 20ms},
      {"on time", rt::MissedTick::Skip, 10ms, 10ms, 20ms},
      {"slightly late", rt::MissedTick::Skip, 10ms, 15ms, 20ms},
      {"burst catches up tick by tick", rt::MissedTick::Burst, 10ms, 43ms, 20ms},
      {"skip jumps to the next multiple", rt::MissedTick::Skip, 10ms, 43ms, 50ms},
      {"skip from an exact multiple", rt::MissedTick::Skip, 10ms, 40ms, 50ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::next_tick(t0, p, c.policy, t0 + c.due, t0 + c.now), t0 + c.next) << c.what;
  }
}

TEST(RuntimeInterval, FirstTickAtOnceThenOnePeriodApartNeverEarly) {
  auto loop = rt::make_loop();
  rt::block_on(*loop, []() -> rt::Task<void> {
    auto start = rt::Clock::now();
    rt::Interval iv(20ms, rt::MissedTick::Burst, start);
    for (int i = 0; i < 3; ++i) {
      auto due = co_await iv.tick();
      EXPECT_EQ(due, start + i * 20ms);
      EXPECT_GE(rt::Clock::now(), due);
    }
  }());
}

TEST(RuntimeRace, FirstWinsAndLosersAreCancelled) {
  auto loop = rt::make_loop();
  auto [tx, rx] = rt::make_queue<int>();
  auto body = [](rt::Receiver<int>& r, rt::Sender<int>& t) -> rt::Task<void> {
    auto first = co_await rt::race(r.recv(), rt::sleep_for(10ms));
    EXPECT_EQ(first.index(), 1u);  // nothing queued: the timer wins, recv is withdrawn
    t.push(5);
    auto second = co_await rt::race(rt::sleep_for(1h), r.recv());
    EXPECT_EQ(second.index(), 1u);
    if (second.index() == 1) {
      EXPECT_EQ(std::get<1>(second), std::optional<int>(5));
    }
    auto timed = co_await rt::with_timeout(1h, []() -> rt::Task<int> { co_return 3; }());
    EXPECT_EQ(timed, std::optional<int>(3));
  };
  auto start = rt::Clock::now();
  rt::block_on(*loop, body(rx, tx));
  EXPECT_LT(rt::Clock::now() - start, 60s);  // losing sleeps were cancelled, not waited out
  // The withdrawn receive took nothing: a push after the race is still there.
  tx.push(6);
  EXPECT_EQ(*rx.try_recv(), 6);
}

// Runs the loop's ready work until `done` holds. The deadline only ends a hang: each step waits
// for work, not for time to pass.
template <typename Done>
bool run_until(asio::io_context& loop, Done done) {
  const auto give_up = rt::Clock::now() + 60s;
  while (!done() && rt::Clock::now() < give_up) loop.run_one_for(50ms);
  return done();
}

TEST(RuntimeTaskSet, AbortAndLoopEnd) {
  auto loop = rt::make_loop();
  auto [tx, rx] = rt::make_queue<int>();
  rt::TaskHandle waiting;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  struct Count {
    std::shared_ptr<std::atomic<int>> n;
    ~Count() {
      if (n) ++*n;
    }
  };
  {
    rt::TaskSet set(loop->get_executor());
    waiting = set.spawn([](rt::Receiver<int>& r, std::shared_ptr<std::atomic<int>> n,
                           std::shared_ptr<std::atomic<int>> go) -> rt::Task<void> {
      Count c{std::move(n)};
      ++*go;  // suspends on the queue within the same step
      co_await r.recv();
    }(rx, ended, started));
    auto sleeper = set.spawn([](std::shared_ptr<std::atomic<int>> n, std::shared_ptr<std::atomic<int>> go) -> rt::Task<void> {
      Count c{std::move(n)};
      ++*go;
      co_await rt::sleep_for(1h);
    }(ended, started));
    ASSERT_TRUE(run_until(*loop, [&] { return started->load() == 2; }));
    loop->poll();
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(ended->load(), 0);
    sleeper.abort();
    ASSERT_TRUE(run_until(*loop, [&] { return sleeper.is_finished(); }));
    EXPECT_EQ(ended->load(), 1);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(waiting.is_finished());
    loop->stop();
  }
  loop.reset();  // the loop goes: so does the task still waiting on the queue
  EXPECT_EQ(ended->load(), 2);
  EXPECT_TRUE(waiting.is_finished());
  waiting.abort();  // harmless once finished
  EXPECT_TRUE(tx.push(1));
}

TEST(RuntimePools, SpawnBlockingResumesOnTheLoopThread) {
  rt::BlockingPool pool("blk", 2);
  auto loop = rt::make_loop();
  auto loop_thread = std::this_thread::get_id();
  auto r = rt::block_on(*loop, [](rt::BlockingPool& p, std::thread::id home) -> rt::Task<std::string> {
    auto name = co_await rt::spawn_blocking(p, [] { return rt::current_thread_name(); });
    EXPECT_EQ(std::this_thread::get_id(), home);
    co_await rt::spawn_blocking(p, [] {});
    co_return name;
  }(pool, loop_thread));
  EXPECT_EQ(r.rfind("blk-", 0), 0u);
}

// Jobs holding a short string (kept inline) and a shared pointer, and a move-only job: every
// copy is destroyed exactly once, the captures reach the pool thread intact, and none is left
// on the pool thread once the await has completed. The task is
// named before it is awaited: GCC 12 destroys a capturing lambda written inside the `co_await`
// expression itself twice, on the caller's side, whatever the callee takes.
TEST(RuntimePools, SpawnBlockingOwnsTemporaryJobsOnce) {
  struct Tracked {
    std::shared_ptr<std::atomic<int>> live;
    explicit Tracked(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
    Tracked(const Tracked& o) : live(o.live) { ++*live; }
    Tracked(Tracked&& o) noexcept : live(o.live) { ++*live; }
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() {
      // A second destruction of one object would drop the count below zero or touch freed memory
      // (the sanitizer build reports it).
      EXPECT_GT(live->load(), 0);
      --*live;
    }
  };
  rt::BlockingPool pool("blk", 2);
  auto loop = rt::make_loop();
  auto live = std::make_shared<std::atomic<int>>(0);
  auto shared = std::make_shared<std::string>("held");
  auto out = rt::block_on(*loop, [](rt::BlockingPool& p, std::shared_ptr<std::atomic<int>> l,
                                    std::shared_ptr<std::string> sp) -> rt::Task<std::string> {
    auto first = rt::spawn_blocking(p, [s = std::string("short"), sp, t = Tracked(l)] { return s + "/" + *sp; });
    std::string text = co_await std::move(first);
    auto second = rt::spawn_blocking(p, [s = std::string("x"), sp, t = Tracked(l)] { EXPECT_EQ(s + *sp, "xheld"); });
    co_await std::move(second);
    auto third = rt::spawn_blocking(p, [u = std::make_unique<std::string>("unique"), t = Tracked(l)] {
      return std::shared_ptr<std::string>(new std::string(*u));
    });
    auto moved = co_await std::move(third);
    co_return text + "/" + *moved;
  }(pool, live, shared));
  EXPECT_EQ(out, "short/held/unique");
  EXPECT_EQ(live->load(), 0);
  EXPECT_EQ(shared.use_count(), 1);
}

// A burst must not queue behind a thread that was woken but has not yet run: each job of this
// burst waits for every other one, so they finish only if they overlap.
TEST(RuntimePools, BlockingBurstGrowsPastAnIdleThread) {
  constexpr int kBurst = 3;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, met = 0, finished = 0;
  rt::BlockingPool pool("blk", 4);  // after what its jobs use: destruction joins them first
  {
    auto [tx, rx] = rt::make_oneshot<int>();
    pool.execute([tx = std::move(tx)]() mutable { std::move(tx).send(1); });
    ASSERT_EQ(rx.recv_blocking(), std::optional<int>(1));
  }
  // Lets the one thread go back to waiting, the state that used to hold a burst back (the check
  // below holds whether or not it got there).
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(pool.thread_count(), 1u);

  for (int i = 0; i < kBurst; ++i) {
    pool.execute([&] {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      // Bounded, so that a serialised burst fails the test instead of hanging it.
      if (cv.wait_for(lock, 5s, [&] { return arrived == kBurst; })) ++met;
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return finished == kBurst; });
  EXPECT_EQ(met, kBurst);
}

TEST(RuntimePools, ParallelRunsEveryJobKeepsFirstErrorAndNestsInline) {
  auto made = rt::ParallelPool::create(3, "compress-");
  ASSERT_TRUE(made.ok());
  auto& pool = **made;
  std::vector<std::atomic<int>> hits(100);
  std::mutex names_m;
  std::set<std::string> names;
  pool.run(hits.size(), [&](size_t i) {
    ++hits[i];
    std::lock_guard<std::mutex> lock(names_m);
    names.insert(rt::current_thread_name());
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  for (const auto& n : names) EXPECT_EQ(n.rfind("compress-", 0), 0u) << n;

  auto err = pool.try_run<std::string>(50, [](size_t i) -> std::optional<std::string> {
    if (i == 7 || i == 30) return "bad " + std::to_string(i);
    return std::nullopt;
  });
  EXPECT_EQ(err, std::optional<std::string>("bad 7"));

  // A job that uses the pool again runs its inner jobs inline instead of waiting on itself.
  std::atomic<int> inner{0};
  pool.run(6, [&](size_t) {
    EXPECT_TRUE(pool.on_own_thread());
    pool.run(4, [&](size_t) { ++inner; });
  });
  EXPECT_EQ(inner.load(), 24);
}

TEST(RuntimeLoop, ThreadNamesAreCutForTheOsOnly) {
  EXPECT_EQ(rt::os_thread_name("velmor-dashboard"), "velmor-dashboar");
  EXPECT_EQ(rt::os_thread_name("short"), "short");
  EXPECT_EQ(rt::os_thread_name("abcdefghijklmn\xc3\xa9"), "abcdefghijklmn");  // é is not split
  auto here = rt::make_loop();  // outlives the other loop, which still holds work counted on it
  auto lt = rt::LoopThread::start("velmor-scheduler-thread");
  ASSERT_TRUE(lt.ok());
  auto on_loop = []() -> rt::Task<std::string> { co_return rt::current_thread_name(); };
  auto name = rt::block_on(*here, asio::co_spawn((*lt)->executor(), on_loop(), asio::use_awaitable));
  (*lt)->stop();
  EXPECT_EQ(name, "velmor-schedule");
}

TEST(RuntimeLoop, HostThreadsGetTheStackAskedFor) {
  size_t seen = 0;
  std::string name;
  auto t = rt::spawn_thread("velmor-dashboard", [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
    name = rt::current_thread_name();
  }, size_t{16} << 20);
  ASSERT_TRUE(t.ok()) << t.error();
  rt::OsThread th = std::move(t).value();
  EXPECT_TRUE(th.joinable());
  th.join();
  EXPECT_FALSE(th.joinable());
  // glibc may hand a thread a cached stack larger than asked for (up to four times), so the
  // option is checked with a size above the default, which no cached stack can serve.
  EXPECT_EQ(seen, size_t{16} << 20);
  EXPECT_EQ(rt::kHostThreadStack, size_t{2} << 20);
  EXPECT_EQ(name, "velmor-dashboar");
}

TEST(RuntimeLoop, BlockOnALoopStoppedMidTask) {
  auto loop = rt::make_loop();
  auto stops_its_loop = [](asio::io_context& l) -> rt::Task<int> {
    l.stop();
    co_await rt::yield_now();
    co_return 1;
  };
  EXPECT_THROW(rt::block_on(*loop, stops_its_loop(*loop)), std::runtime_error);
  // The loop serves the next call; the stopped task, finishing during it, does not stop it early.
  auto two_steps = []() -> rt::Task<int> {
    co_await rt::yield_now();
    co_await rt::yield_now();
    co_return 2;
  };
  EXPECT_EQ(rt::block_on(*loop, two_steps()), 2);
}

TEST(RuntimeNet, SocketsAreCloseOnExec) {
  auto loop = rt::make_loop();
  auto body = []() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    using tcp = asio::ip::tcp;
    tcp::acceptor acceptor(ex);
    EXPECT_FALSE(rt::open_cloexec(acceptor, tcp::v4()));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    tcp::socket client(ex);
    EXPECT_FALSE(rt::open_cloexec(client, tcp::v4()));
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server(ex);
    EXPECT_FALSE(co_await rt::accept_cloexec(acceptor, server));
    for (int fd : {acceptor.native_handle(), client.native_handle(), server.native_handle()}) {
      EXPECT_TRUE(rt::is_close_on_exec(fd));
    }
    // What Asio does on its own, so the helpers stay needed.
    tcp::socket plain(ex, tcp::v4());
    EXPECT_FALSE(rt::is_close_on_exec(plain.native_handle()));

    asio::ip::udp::socket udp(ex);
    EXPECT_FALSE(rt::open_cloexec(udp, asio::ip::udp::v4()));
    EXPECT_TRUE(rt::is_close_on_exec(udp.native_handle()));
    asio::local::stream_protocol::socket unix_sock(ex);
    EXPECT_FALSE(rt::open_cloexec(unix_sock, asio::local::stream_protocol()));
    EXPECT_TRUE(rt::is_close_on_exec(unix_sock.native_handle()));
  };
  rt::block_on(*loop, body());
}
