#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/loop.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/queue.hpp"

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Sets a flag when destroyed: shows that a suspended coroutine's frame was released.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  DropFlag(DropFlag&& o) noexcept : flag(std::move(o.flag)) {}
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() {
    if (flag) *flag = true;
  }
};

}  // namespace

TEST(RuntimeQueue, PushFromOtherThreadsWakesReceiverOnItsLoop) {
  auto [tx, rx] = rt::make_queue<int>();
  auto loop = rt::make_loop();
  std::vector<std::thread> producers;
  constexpr int kPer = 500;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(tx.push(p * kPer + i));
    });
  }
  { auto drop = std::move(tx); }  // only the producers' copies keep the queue open
  auto got = rt::block_on(*loop, [](rt::Receiver<int>& r) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  for (auto& t : producers) t.join();
  ASSERT_EQ(got.size(), size_t{4 * kPer});
  // Each producer's items arrive in its own order.
  std::vector<int> last(4, -1);
  for (int v : got) {
    EXPECT_GT(v, last[v / kPer]);
    last[v / kPer] = v;
  }
}

TEST(RuntimeQueue, CloseDrainsThenEnds) {
  auto [tx, rx] = rt::make_queue<int>();
  EXPECT_TRUE(tx.push(1));
  EXPECT_TRUE(tx.push(2));
  rx.close();
  EXPECT_EQ(tx.try_push(3), rt::PushStatus::Closed);
  EXPECT_EQ(*rx.try_recv(), 1);
  auto loop = rt::make_loop();
  EXPECT_EQ(rt::block_on(*loop, rx.recv()), std::optional<int>(2));
  EXPECT_EQ(rt::block_on(*loop, rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
}

TEST(RuntimeQueue, ReleasingEitherEnd) {
  {
    auto [tx, rx] = rt::make_queue<int>();
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
    tx.push(7);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_blocking(), std::optional<int>(7));  // queued before the release
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  }
  {
    auto [tx, rx] = rt::make_queue<int>();
    tx.push(1);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.push(2));
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(RuntimeQueue, RecvManyTakesWhatIsQueuedUpToMax) {
  auto [tx, rx] = rt::make_queue<int>();
  auto loop = rt::make_loop();
  for (int i = 0; i < 5; ++i) tx.push(i);
  EXPECT_EQ(rt::block_on(*loop, rx.recv_many(3)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(rt::block_on(*loop, rx.recv_many(0)), (std::vector<int>{3}));
  EXPECT_EQ(rt::block_on(*loop, rx.recv_many(100)), (std::vector<int>{4}));

  // With nothing queued it waits for the next push, from another thread.
  std::thread later([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.push(9);
  });
  EXPECT_EQ(rt::block_on(*loop, rx.recv_many(100)), (std::vector<int>{9}));
  later.join();
  tx.close();
  EXPECT_TRUE(rt::block_on(*loop, rx.recv_many(100)).empty());
}

TEST(RuntimeQueue, BoundedSendWaitsForRoom) {
  auto [tx, rx] = rt::make_queue<int>(2);
  EXPECT_EQ(tx.try_push(1), rt::PushStatus::Ok);
  EXPECT_EQ(tx.try_push(2), rt::PushStatus::Ok);
  EXPECT_EQ(tx.try_push(3), rt::PushStatus::Full);

  auto sender = rt::LoopThread::start("q-sender");
  ASSERT_TRUE(sender.ok());
  std::atomic<bool> sent{false};
  rt::spawn_detached((*sender)->executor(), [](rt::Sender<int> t, std::atomic<bool>& done) -> rt::Task<void> {
    EXPECT_TRUE(co_await t.send(4));
    done = true;
  }(tx, sent));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv_blocking(), std::optional<int>(1));
  // The sender's loop resumes it on its own thread: wait for that, bounded only against a hang.
  for (auto give_up = rt::Clock::now() + 60s; !sent && rt::Clock::now() < give_up;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv_blocking(), std::optional<int>(2));
  EXPECT_EQ(rx.recv_blocking(), std::optional<int>(4));
}

TEST(RuntimeQueue, DestroyedLoopReleasesWaitingReceiverAndPushStillWorks) {
  auto [tx, rx] = rt::make_queue<int>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto loop = rt::make_loop();
    rt::spawn_detached(loop->get_executor(), [](rt::Receiver<int>& r, DropFlag f) -> rt::Task<void> {
      co_await r.recv();
      ADD_FAILURE() << "resumed after its loop was destroyed";
      (void)f;
    }(rx, DropFlag{flag}));
    loop->poll();  // runs the task until it suspends in recv
    EXPECT_FALSE(flag->load());
  }
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(tx.push(1));  // the dropped waiter is skipped, not woken
  EXPECT_EQ(*rx.try_recv(), 1);
}

// A wake is marked under the queue's lock and posted after it: a loop destroyed in between
// drops the waiting coroutine and hands the wake back once, and the late post finds nothing to
// do.
TEST(RuntimeQueue, DeferredWakeOfALoopDestroyedInBetweenIsHandedBack) {
  auto handed_back = std::make_shared<std::atomic<int>>(0);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  rt::detail::WaiterPtr w = rt::detail::make_waiter([handed_back] { ++*handed_back; });
  rt::detail::WaiterPtr notify;
  {
    auto loop = rt::make_loop();
    rt::spawn_detached(loop->get_executor(), [](rt::detail::WaiterPtr w, DropFlag f) -> rt::Task<void> {
      co_await rt::detail::wait(w);
      ADD_FAILURE() << "resumed after its loop was destroyed";
      (void)f;
    }(w, DropFlag{flag}));
    loop->poll();  // suspended in its wait
    ASSERT_TRUE(rt::detail::wake_deferred(w, notify));
    EXPECT_EQ(notify, w);
  }
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(handed_back->load(), 1);
  rt::detail::notify_woken(notify);
  EXPECT_EQ(handed_back->load(), 1);
}

TEST(RuntimeQueue, WakeLostWithItsLoopPassesToAReceiverElsewhere) {
  auto [tx, rx] = rt::make_queue<int>();
  auto other = rt::LoopThread::start("q-other");
  ASSERT_TRUE(other.ok());
  auto doomed = rt::make_loop();
  auto waits = [](rt::Receiver<int>& r) -> rt::Task<void> { co_await r.recv(); };
  rt::spawn_detached(doomed->get_executor(), waits(rx));
  doomed->poll();  // runs the receiver until it waits: first in line
  auto [got_tx, got_rx] = rt::make_oneshot<int>();
  rt::spawn_detached((*other)->executor(),
                     [](rt::Receiver<int>& r, rt::OneshotSender<int> out) -> rt::Task<void> {
                       auto v = co_await r.recv();
                       std::move(out).send(v.value_or(-1));
                     }(rx, std::move(got_tx)));
  // A step posted after the receiver's start runs once that receiver waits: second in line.
  asio::post((*other)->executor(), asio::use_future).get();
  tx.push(42);                        // wakes the first, whose loop never runs again
  doomed.reset();
  EXPECT_EQ(got_rx.recv_blocking_until(rt::Clock::now() + 5s), 42);
}

TEST(RuntimeOneshot, SendFromAnotherThreadAwaitedOrBlocked) {
  {
    auto [tx, rx] = rt::make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(std::move(tx).send("ready"));
    });
    auto loop = rt::make_loop();
    EXPECT_EQ(rt::block_on(*loop, rx.recv()), std::optional<std::string>("ready"));
    t.join();
  }
  {
    auto [tx, rx] = rt::make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { std::move(tx).send(5); });
    EXPECT_EQ(rx.recv_blocking(), std::optional<int>(5));
    t.join();
  }
}

TEST(RuntimeOneshot, DroppedEndsAndTimeouts) {
  {
    auto [tx, rx] = rt::make_oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
    EXPECT_EQ(rx.recv_blocking_until(rt::Clock::now() + 10ms).error(), rt::TryRecvError::Empty);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
  }
  {
    auto [tx, rx] = rt::make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(std::move(tx).send(1));
  }
}

// A loop destroyed while another thread pushes to the queue its receiver waits on: the push
// either wakes that receiver before the loop goes or finds it dropped, and never posts into a
// loop that is being freed.
TEST(RuntimeQueue, LoopDestroyedWhileAnotherThreadPushes) {
  for (int round = 0; round < 1000; ++round) {
    auto [tx, rx] = rt::make_queue<int>();
    auto loop = rt::make_loop();
    rt::spawn_detached(loop->get_executor(), [](rt::Receiver<int>& r) -> rt::Task<void> {
      while (co_await r.recv()) {
      }
    }(rx));
    loop->poll();  // the receiver waits
    std::atomic<int> ready{0};
    std::thread producer([&ready, tx = tx]() mutable {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      tx.push(1);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    loop.reset();
    producer.join();
  }
}

TEST(RuntimeQueue, SinkTakesPushesOnThePushingThreadInOrder) {
  auto [tx, rx] = rt::make_queue<int>();
  tx.push(1);
  tx.push(2);
  std::vector<int> got;
  std::vector<std::thread::id> threads;
  rx.deliver_to([&](std::span<int> items) {
    for (int v : items) got.push_back(v);
    threads.push_back(std::this_thread::get_id());
    return got.size() < 6;
  });
  // What was queued goes first; later pushes, single or many, on the pushing thread.
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(tx.push(3));
  std::thread([&, t = tx]() mutable { EXPECT_EQ(t.try_push_all({4, 5}), rt::PushStatus::Ok); }).join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_NE(threads.back(), std::this_thread::get_id());
  EXPECT_EQ(rx.size(), 0u);
  // A refusal closes the queue: nothing more reaches the sink.
  EXPECT_FALSE(tx.push(6));
  EXPECT_FALSE(tx.push(7));
  EXPECT_EQ(got.size(), 6u);
  auto loop = rt::make_loop();
  EXPECT_FALSE(rt::block_on(*loop, rx.recv()).has_value());
}

TEST(RuntimeQueue, PushAllQueuesTogetherAndMergesIntoTheLastWaiting) {
  auto [tx, rx] = rt::make_queue<int>();
  auto odd_into_last = [](int& last, int& next) {
    if (next % 2 == 0) return false;
    last += next;
    return true;
  };
  EXPECT_EQ(tx.try_push_all({2, 1, 4}, odd_into_last), rt::PushStatus::Ok);  // 1 folds into 2
  EXPECT_EQ(tx.try_push_all({3, 6}, odd_into_last), rt::PushStatus::Ok);     // 3 folds into 4
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(*rx.try_recv(), 7);
  EXPECT_EQ(*rx.try_recv(), 6);
  auto [btx, brx] = rt::make_queue<int>(2);
  EXPECT_EQ(btx.try_push_all({1, 2, 3}), rt::PushStatus::Full);  // all or nothing
  EXPECT_EQ(brx.size(), 0u);
  rx.close();
  EXPECT_EQ(tx.try_push_all({1}), rt::PushStatus::Closed);
}
