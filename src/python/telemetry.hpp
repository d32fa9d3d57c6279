// Client telemetry: events recorded in this process (by Python code, or by the client itself
// when a future is released), the client's own "client." spans and samples of the process's
// CPU and memory travel to the scheduler in one `ClientTelemetry` message every 100 ms. The
// events wait in one process-wide queue; only the client that holds the process's telemetry
// claim forwards them, from its connection thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "core/keys.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "python/client_runtime.hpp"

namespace velmor::telemetry {

// Events waiting at once, at most; later ones are dropped until a flush makes room.
inline constexpr size_t kMaxQueuedEvents = 800;
// Events and spans per message, at most.
inline constexpr size_t kMaxEventsPerFlush = 200;
inline constexpr uint64_t kMaxSpansPerFlush = 200;
inline constexpr std::chrono::milliseconds kFlushInterval{100};
// A process sample is taken on every this many ticks.
inline constexpr uint64_t kSampleEveryTicks = 10;
// Only spans whose name starts so are the client's own.
inline constexpr std::string_view kClientSpanPrefix = "client.";

// The process-wide queue: pending events, oldest first, and the largest span id already
// forwarded. Lock order: this mutex, then the span recorder's.
struct TelemetryQueue {
  std::mutex m;
  std::vector<velmor_core::ClientEventWire> events;
  uint64_t span_cursor = 0;
};
extern TelemetryQueue QUEUE;

// The telemetry claim: 1 while some client of the process forwards telemetry.
extern std::atomic<uint32_t> TELEMETRY_OWNER;

// Takes the claim when nobody holds it; true when the caller now holds it.
bool try_claim() noexcept;
// Gives the claim up; only its holder calls this.
void release_claim() noexcept;
bool claim_held() noexcept;

// Queues one event while some client holds the claim; dropped otherwise, or when 800 wait.
void push_event(std::string kind, std::optional<velmor_core::TaskKey> key,
                std::vector<velmor_core::TextPair> metadata);

// Moves up to 200 events, the newest 200 client spans not yet forwarded and `samples` (left
// empty) into one message on `queue`. Sends nothing when all three are empty; a closed queue
// drops the message.
void flush_once(const velmor_core::TaskKey& client, client::RequestSender& queue,
                std::vector<velmor_core::ClientMetricsPoint>& samples);

// Flushes every 100 ms (the first tick at once; a late tick delays the ones after it instead of
// bunching them), sampling the process on every tenth tick, and once more when `shutdown` fires
// or its sender is gone; then ends.
velmor_base::rt::Task<void> run_forwarder(velmor_core::TaskKey client, client::RequestSender queue,
                                          velmor_base::rt::OneshotReceiver<bool> shutdown);

// The forwarder as the connection thread runs it beside its loops.
client::SideTask forwarder_for(velmor_core::TaskKey client);

}  // namespace velmor::telemetry
