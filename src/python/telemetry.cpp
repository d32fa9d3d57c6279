/*
 * Gathers queued events, client spans and process samples into scheduler messages on a timed loop.
 * Producers append to the shared queue under its mutex; `flush_once` drains it under that mutex
 * and pushes the message after unlocking. Samples belong to the coroutine and need no lock. The
 * forwarder neither takes nor releases the claim, which is left to its caller.
 */
#include "python/telemetry.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/runtime/race.hpp"
#include "core/messages.hpp"
#include "core/process_metrics.hpp"
#include "core/spans.hpp"

namespace velmor::telemetry {

namespace rt = velmor_base::rt;
using velmor_core::ClientEventWire;
using velmor_core::ClientMetricsPoint;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::TaskKey;

TelemetryQueue QUEUE;
std::atomic<uint32_t> TELEMETRY_OWNER{0};

// Succeeds on the change from 0 to 1, so of two callers racing for a free claim exactly one gets
// true.
bool try_claim() noexcept {
  uint32_t expected = 0;
  return TELEMETRY_OWNER.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void release_claim() noexcept { TELEMETRY_OWNER.store(0, std::memory_order_release); }

bool claim_held() noexcept { return TELEMETRY_OWNER.load(std::memory_order_acquire) != 0; }

void push_event(std::string kind, std::optional<TaskKey> key, std::vector<velmor_core::TextPair> metadata) {
  if (!claim_held()) return;
  std::lock_guard<std::mutex> lock(QUEUE.m);
  if (QUEUE.events.size() >= kMaxQueuedEvents) return;
  QUEUE.events.push_back(ClientEventWire{std::move(kind), std::move(key), std::move(metadata)});
}

void flush_once(const TaskKey& client, client::RequestSender& queue, std::vector<ClientMetricsPoint>& samples) {
  SchedulerMessage::ClientTelemetry message;
  message.client = client;
  {
    std::lock_guard<std::mutex> lock(QUEUE.m);
    velmor_core::spans::SpanFilter filter;
    filter.name_prefix = std::string(kClientSpanPrefix);
    filter.limit = kMaxSpansPerFlush;
    filter.min_span_id = QUEUE.span_cursor;
    auto spans = velmor_core::spans::query_spans(filter);
    message.spans.reserve(spans.size());
    for (const auto& span : spans) {
      // The maximum keeps the cursor from moving backwards whatever order the spans come in.
      QUEUE.span_cursor = std::max(QUEUE.span_cursor, span.span_id);
      message.spans.push_back(velmor_core::spans::to_wire(span));
    }
    // With 450 events waiting, successive flushes take 200, 200 and 50.
    const size_t n = std::min(QUEUE.events.size(), kMaxEventsPerFlush);
    message.events.assign(std::make_move_iterator(QUEUE.events.begin()),
                          std::make_move_iterator(QUEUE.events.begin() + static_cast<std::ptrdiff_t>(n)));
    QUEUE.events.erase(QUEUE.events.begin(), QUEUE.events.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // A moved-from vector has unspecified contents; `clear` makes it empty for reuse.
  message.metrics = std::move(samples);
  samples.clear();
  if (message.spans.empty() && message.events.empty() && message.metrics.empty()) return;
  queue.push(Message::to_scheduler(SchedulerMessage(std::move(message))));
}

rt::Task<void> run_forwarder(TaskKey client, client::RequestSender queue, rt::OneshotReceiver<bool> shutdown) {
  velmor_core::process_metrics::ProcessSampler sampler;
  sampler.sample();  // primes the CPU window; the first figure means nothing
  std::vector<ClientMetricsPoint> samples;
  uint64_t ticks = 0;
  rt::Clock::time_point due = rt::Clock::now();
  for (;;) {
    // Named before they are awaited: GCC 12 destroys some temporaries of a co_await
    // expression twice.
    auto next = rt::race(shutdown.recv(), rt::sleep_until(due));
    auto woke = co_await std::move(next);
    // Index 0 is the shutdown receiver. This last flush is a single one, so events beyond its
    // limit stay queued.
    if (woke.index() == 0) {
      flush_once(client, queue, samples);
      co_return;
    }
    const rt::Clock::time_point now = rt::Clock::now();
    due += kFlushInterval;
    // Due at 100 ms but woken at 250 ms, the next tick would be 200, already past, so it becomes
    // 350.
    if (due < now) due = now + kFlushInterval;
    // The first tick is immediate, so the tenth falls about 900 ms after the start.
    if (++ticks % kSampleEveryTicks == 0) {
      const auto s = sampler.sample();
      samples.push_back(ClientMetricsPoint{s.timestamp_ns, s.cpu_percent, s.memory_bytes});
    }
    flush_once(client, queue, samples);
  }
}

client::SideTask forwarder_for(TaskKey client) {
  // The coroutine takes `client` by value, so its frame does not depend on this closure staying
  // alive.
  return [client](rt::OneshotReceiver<bool> stop, client::RequestSender queue) {
    return run_forwarder(client, std::move(queue), std::move(stop));
  };
}

}  // namespace velmor::telemetry
