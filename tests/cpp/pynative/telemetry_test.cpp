// The process-wide telemetry queue, its claim, the flush and the forwarder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime/loop.hpp"
#include "core/messages.hpp"
#include "core/spans.hpp"
#include "python/telemetry.hpp"

namespace telemetry_test {

namespace rt = velmor_base::rt;
namespace spans = velmor_core::spans;
namespace client = velmor::client;
using namespace velmor::telemetry;
using velmor_core::ClientMetricsPoint;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::TaskKey;
using Telemetry = SchedulerMessage::ClientTelemetry;

// Takes events from the process-wide queue to messages a scheduler would receive. While the claim
// is held, a pushed event waits in QUEUE until flush_once moves a batch, along with the caller's
// metric samples and new client spans, onto the request queue, where drain collects the messages
// for checking. QUEUE and the claim are global to the process, so the fixture resets both before
// and after each test to keep one test's leftovers out of the next.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // Runs at the start of each test too, when nobody may hold the claim.
    release_claim();
    std::lock_guard<std::mutex> lock(QUEUE.m);
    QUEUE.events.clear();
  }

  // The telemetry messages now on the queue.
  static std::vector<Telemetry> drain(client::RequestReceiver& rx) {
    std::vector<Telemetry> out;
    // Stops at the first receive that yields nothing, so it never waits, and a second drain sees
    // only messages sent after the first.
    for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) {
      out.push_back(std::get<Telemetry>(std::get<Message::ToScheduler>(m.value()).msg));
    }
    return out;
  }
};

TEST_F(TelemetryTest, ClaimIsTakenByOneClientAtATime) {
  EXPECT_TRUE(try_claim());
  // The claim is not re-entrant: even the holder's own second attempt is refused.
  EXPECT_FALSE(try_claim());
  release_claim();
  EXPECT_TRUE(try_claim());
}

TEST_F(TelemetryTest, ThousandEventsQueueEightHundredAndLeaveTwoHundredPerFlushOldestFirst) {
  push_event("before", std::nullopt, {});  // nobody holds the claim: dropped
  ASSERT_TRUE(try_claim());
  // Once the queue is full, new events are dropped and the old ones stay: e0 to e799 are kept,
  // e800 to e999 are lost.
  for (int i = 0; i < 1000; ++i) push_event("e" + std::to_string(i), TaskKey("k"), {{"a", "b"}});
  {
    // The inner scope gives the lock back before the flushes below work on the queue.
    std::lock_guard<std::mutex> lock(QUEUE.m);
    EXPECT_EQ(QUEUE.events.size(), kMaxQueuedEvents);
  }
  auto [tx, rx] = client::make_request_queue();
  std::vector<ClientMetricsPoint> samples;
  for (int flush = 0; flush < 5; ++flush) flush_once(TaskKey("client-3"), tx, samples);
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 4u);  // the fifth flush had nothing to send
  for (size_t m = 0; m < sent.size(); ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(sent[m].client, TaskKey("client-3"));
    ASSERT_EQ(sent[m].events.size(), kMaxEventsPerFlush);
    // Batches follow push order without gaps: message 2 runs from e400 to e599.
    EXPECT_EQ(sent[m].events.front().kind, "e" + std::to_string(m * 200));
    EXPECT_EQ(sent[m].events.back().kind, "e" + std::to_string(m * 200 + 199));
  }
  EXPECT_EQ(sent[0].events[0].metadata, (std::vector<velmor_core::TextPair>{{"a", "b"}}));

  release_claim();
  push_event("after", std::nullopt, {});
  flush_once(TaskKey("client-3"), tx, samples);
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(TelemetryTest, SamplesTravelAloneAndAClosedQueueDropsTheMessage) {
  auto [tx, rx] = client::make_request_queue();
  std::vector<ClientMetricsPoint> samples{{1, 2.5, 3}};
  flush_once(TaskKey("client-0"), tx, samples);
  // The flush takes the samples out of the caller's vector, so the next flush cannot send them
  // twice.
  EXPECT_TRUE(samples.empty());
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metrics, (std::vector<ClientMetricsPoint>{{1, 2.5, 3}}));
  EXPECT_TRUE(sent[0].events.empty());

  ASSERT_TRUE(try_claim());
  push_event("lost", std::nullopt, {});
  tx.close();
  flush_once(TaskKey("client-0"), tx, samples);  // no failure reaches the caller
  std::lock_guard<std::mutex> lock(QUEUE.m);
  // The event left the queue although its message could not be sent: it is lost, not put back for
  // a later flush.
  EXPECT_TRUE(QUEUE.events.empty());
}

TEST_F(TelemetryTest, OnlyTheNewestClientSpansAreForwardedOnce) {
  spans::enable_tracing(10000);
  for (int i = 0; i < 300; ++i) spans::record_closed_span("client.submit_graph", 1, 2, std::nullopt, {}, {});
  // Recorded last, so it would be the newest span if the name did not exclude it.
  spans::record_closed_span("worker.execute", 1, 2, std::nullopt, {}, {});
  auto [tx, rx] = client::make_request_queue();
  std::vector<ClientMetricsPoint> samples;
  flush_once(TaskKey("client-0"), tx, samples);
  // Sends nothing: the 100 client spans that exceeded the first message's 200 are dropped rather
  // than kept for this flush.
  flush_once(TaskKey("client-0"), tx, samples);
  spans::record_closed_span("client.optimize", 3, 4, std::nullopt, {}, {});
  flush_once(TaskKey("client-0"), tx, samples);
  // Tracing is process-wide, so it is switched off here and the recorded spans are taken away for
  // the tests that follow.
  spans::disable_tracing();
  (void)spans::take_spans();

  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].spans.size(), 200u);
  for (const auto& s : sent[0].spans) EXPECT_EQ(s.name, "client.submit_graph");
  ASSERT_EQ(sent[1].spans.size(), 1u);
  EXPECT_EQ(sent[1].spans[0].name, "client.optimize");
  EXPECT_GT(sent[1].spans[0].span_id, sent[0].spans[0].span_id);
}

TEST_F(TelemetryTest, ForwarderFlushesOnceMoreWhenStopped) {
  ASSERT_TRUE(try_claim());
  push_event("a", std::nullopt, {});
  push_event("b", TaskKey("k"), {});
  auto [tx, rx] = client::make_request_queue();
  auto [stop_tx, stop_rx] = rt::make_oneshot<bool>();
  // The stop signal is already waiting when the forwarder starts, so block_on returns soon, and
  // the two events must still go out.
  std::move(stop_tx).send(true);
  auto loop = rt::make_loop();
  rt::block_on(*loop, run_forwarder(TaskKey("client-1"), tx, std::move(stop_rx)));
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);  // the first tick or the last flush, whichever came first
  ASSERT_EQ(sent[0].events.size(), 2u);
  EXPECT_EQ(sent[0].events[1].key, TaskKey("k"));
}

}  // namespace telemetry_test
