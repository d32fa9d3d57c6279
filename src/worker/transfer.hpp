// Sending task values to other workers. One send pipeline per destination connection: a
// compress stage compresses each submitted transfer on the blocking pool, and a writer merges
// the compressed transfers already queued, takes a permit of the worker's write limiter and
// writes them as one data-transfer frame within a time limit. A failed, timed-out or
// impossible write marks the pipeline dead, closes its connection and reports every key to
// the scheduler as TransferFailed; the manager then replaces the pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/runtime/queue.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/sync.hpp"
#include "base/settings.hpp"
#include "comm/comm.hpp"
#include "core/messages/to_scheduler.hpp"
#include "core/messages_fwd.hpp"
#include "worker/hooks.hpp"
#include "worker/metrics.hpp"

namespace velmor_base::rt {
class BlockingPool;
}

namespace velmor_core::worker {
struct WorkerStateData;
}

namespace velmor_worker {

namespace rt = velmor_base::rt;
using velmor_core::KeyedValue;
using velmor_core::TaskKey;

// One entry of the worker's outbound queue: a scheduler message, and for a DataForClient
// entry the value's trace context, which the single message has no field for but the folded
// DataForClients carries.
struct OutboundMessage : velmor_core::SchedulerMessage {
  OutboundMessage() = default;
  template <typename M, typename = std::enable_if_t<!std::is_same_v<std::decay_t<M>, OutboundMessage> &&
                                                    std::is_constructible_v<velmor_core::SchedulerMessage, M&&>>>
  OutboundMessage(M&& m) : velmor_core::SchedulerMessage(std::forward<M>(m)) {}
  velmor_core::TraceContext trace_ctx;
};
using OutboundSender = rt::Sender<OutboundMessage>;

// ---- settings ---------------------------------------------------------------------------------

inline constexpr uint64_t kDefaultPeerMergeBytes = uint64_t{16} << 20;
inline constexpr velmor_base::settings::Duration kDefaultPeerSendTimeout =
    velmor_base::settings::Duration::from_secs(30);
// The most permits the write limiter is built with.
inline constexpr uint64_t kMaxWriteLimiterPermits = (uint64_t{1} << 61) - 1;

// The parsers behind the process-wide values (none: unset or not valid text).
uint64_t parse_peer_merge_bytes(const std::optional<std::string>& v);
velmor_base::settings::Duration parse_peer_send_timeout(const std::optional<std::string>& v);
// A count above kMaxWriteLimiterPermits is clamped to it and `clamped` set.
uint64_t parse_peer_write_concurrency(const std::optional<std::string>& v, bool* clamped = nullptr);

// VELMOR_PEER_MERGE_BYTES, VELMOR_PEER_SEND_TIMEOUT, VELMOR_PEER_WRITE_CONCURRENCY (a clamped
// value warns once on standard error) and VELMOR_NET_BANDWIDTH_GBPS, each read once per process.
uint64_t peer_merge_bytes();
velmor_base::settings::Duration peer_send_timeout();
uint64_t peer_write_concurrency();
std::optional<double> net_bandwidth_override();

// "1.5s", "250ms", "0ns": seconds from one second up, milliseconds below, with up to nine
// decimals and no trailing zeros.
std::string short_duration(velmor_base::settings::Duration d);

// ---- records ----------------------------------------------------------------------------------

// One submission of values for one destination.
struct PreparedTransfer {
  std::vector<KeyedValue> values;
  std::vector<TaskKey> consumer_prefixes;
  std::vector<TaskKey> consumer_groups;
  std::vector<TaskKey> source_groups;
  std::vector<TaskKey> keys;
  std::optional<CurrentBytes> bytes_guard;  // on transfer_send_serialized_bytes
  TaskKey target;
  TaskKey from;
  uint64_t send_start_ns = 0;
  uint64_t metrics_epoch = 0;
  uint64_t serialize_start_ns = 0;
  uint64_t serialize_end_ns = 0;
  uint64_t total_bytes = 0;
};

// Span-clock timing of one submitted transfer.
struct TransferTiming {
  uint64_t key_count = 0;
  uint64_t logical_bytes = 0;
  uint64_t wire_bytes = 0;
  uint64_t send_start_ns = 0;
  uint64_t serialize_start_ns = 0;
  uint64_t serialize_end_ns = 0;
  uint64_t compress_start_ns = 0;
  uint64_t compress_end_ns = 0;
};

// A compressed transfer, or several merged into one batch (every per-transfer field is a list).
struct CompressedTransfer {
  std::vector<KeyedValue> values;
  TaskKey target;
  TaskKey from;
  std::vector<TaskKey> consumer_prefixes;
  std::vector<TaskKey> consumer_groups;
  std::vector<TaskKey> source_groups;
  velmor_comm::PreCompressedReceiveData precompressed;
  std::vector<TaskKey> keys;
  std::vector<CurrentBytes> serialized_guards;
  std::vector<CurrentBytes> compressed_guards;  // on transfer_send_compressed_bytes
  std::vector<TransferTiming> timings;
  uint64_t send_start_ns = 0;
  uint64_t metrics_epoch = 0;
};

// Appends `next` to `batch` (same destination and epoch): its lists after the batch's, the
// compression window widened to cover both, the earlier send start kept.
void append_transfer(CompressedTransfer& batch, CompressedTransfer&& next);

// Adds one successful write of `batch` to the counters, the per-label statistics and the
// per-prefix compression estimates, and records its spans while tracing. The caller has
// checked the metrics epoch.
void record_successful_write(MetricsCounters& metrics, const CompressedTransfer& batch,
                             const velmor_comm::WriteTimes& times);

// ---- pipelines --------------------------------------------------------------------------------

// Compresses the buffers of one transfer; runs on the blocking pool and may throw (a failed
// job is reported for the transfer's keys).
using PrecompressFn = std::function<velmor_comm::PreCompressedReceiveData(
    std::span<const KeyedValue> values, std::span<const std::optional<velmor_comm::CompressionEstimates>> estimates,
    double bandwidth)>;

struct PipelineOptions {
  std::shared_ptr<rt::BlockingPool> pool;  // where compression runs; none: the transfer pool
  // The write time limit; none reads VELMOR_PEER_SEND_TIMEOUT.
  std::optional<velmor_base::settings::Duration> send_timeout;
  // The merge size; none reads VELMOR_PEER_MERGE_BYTES when the first batch is merged.
  std::optional<uint64_t> merge_bytes;
  // Empty: velmor_comm::precompress_receive_data.
  PrecompressFn precompress;
  // A worker of the same process ("inproc://" address) takes values as they are, neither
  // serialized nor copied.
  bool share_in_process = false;
};

// The handle of one destination's pipeline, shared by the manager and the submitters. The
// pipeline's tasks end once every handle is gone and the queued transfers are written.
struct PeerSendPipeline {
  rt::Sender<PreparedTransfer> sender;  // 8 queued at most
  std::shared_ptr<MetricsCounters> metrics;
  std::shared_ptr<std::atomic<bool>> dead;

  // Starts the compress stage and the writer on `executor` over the connection `comm`.
  static std::shared_ptr<PeerSendPipeline> create(const rt::Executor& executor, std::shared_ptr<velmor_comm::Comm> comm,
                                                  std::shared_ptr<MetricsCounters> metrics, OutboundSender outbound,
                                                  TaskKey worker_address, std::shared_ptr<rt::Semaphore> write_limiter,
                                                  PipelineOptions options);

  // Waits while 8 transfers are queued; false (the transfer dropped) once the pipeline has ended.
  rt::Task<bool> submit(PreparedTransfer transfer);
};

// ---- gathering --------------------------------------------------------------------------------

// The worker's send pipelines, one per destination, created on first use and replaced once
// dead. One per worker, shared by every send-data task.
class SendPipelineManager {
 public:
  // `write_permits` none: VELMOR_PEER_WRITE_CONCURRENCY. Pipelines run on `executor`.
  static std::shared_ptr<SendPipelineManager> create(const rt::Executor& executor,
                                                     std::shared_ptr<velmor_comm::Transport> transport,
                                                     std::shared_ptr<MetricsCounters> metrics, OutboundSender outbound,
                                                     TaskKey worker_address, PipelineOptions options,
                                                     std::optional<uint64_t> write_permits = std::nullopt);

  // The live pipeline to `destination`, connecting first when there is none; for one
  // destination at most one connection attempt runs at a time. An error text when the
  // connection fails.
  rt::Task<velmor_base::Result<std::shared_ptr<PeerSendPipeline>, std::string>> get_pipeline(std::string destination);

  const std::shared_ptr<rt::Semaphore>& write_limiter() const { return write_limiter_; }
  const std::shared_ptr<MetricsCounters>& metrics() const { return metrics_; }
  // Whether values for `destination` go as they are (see PipelineOptions::share_in_process).
  bool shares_values_with(std::string_view destination) const;

 private:
  SendPipelineManager() = default;

  rt::Executor executor_;
  std::shared_ptr<velmor_comm::Transport> transport_;
  std::shared_ptr<MetricsCounters> metrics_;
  std::optional<OutboundSender> outbound_;
  TaskKey worker_address_;
  std::shared_ptr<rt::Semaphore> write_limiter_;
  PipelineOptions options_;
  // Never held together.
  rt::AsyncMutex pipelines_mutex_;
  std::unordered_map<std::string, std::shared_ptr<PeerSendPipeline>> pipelines_;
  rt::AsyncMutex connect_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> connect_locks_;
};

// One SendDataToWorker instruction.
struct SendDataRequest {
  std::vector<TaskKey> keys;
  std::vector<TaskKey> consumer_prefixes;
  std::vector<TaskKey> consumer_groups;
  std::vector<TaskKey> source_groups;
  TaskKey to_worker;
  uint64_t metrics_epoch = 0;
};

// Gathers the values of the request's keys from memory (serialized with `serializer`) and
// from spill files (read on `pool`), reports what cannot be sent (TransferFailed, or
// TaskErred for a value that does not serialize) and submits the rest to the destination's
// pipeline as one transfer. Completes once submitted or reported; never waits for the write.
// The worker state is touched only with `state_mutex` held.
rt::Task<void> execute_send_data_to_worker_pipelined(std::shared_ptr<rt::AsyncMutex> state_mutex,
                                                     std::shared_ptr<velmor_core::worker::WorkerStateData> state,
                                                     SerializerHook serializer,
                                                     std::shared_ptr<SendPipelineManager> manager,
                                                     OutboundSender outbound, TaskKey own_address,
                                                     std::shared_ptr<rt::BlockingPool> pool, SendDataRequest request);

}  // namespace velmor_worker
