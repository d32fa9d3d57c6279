// The connection interfaces every peer talks through: `Comm` (one bidirectional
// message connection), `Transport` (listeners and outgoing connections of one address
// scheme) and `Listener` (connections arriving at a bound address), plus the records
// of a data transfer whose buffers travel compressed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/settings.hpp"
#include "comm/comm_error.hpp"
#include "comm/compression.hpp"
#include "comm/stream_counters.hpp"
#include "core/messages_fwd.hpp"
#include "core/metrics.hpp"

namespace velmor_comm {

using velmor_core::Message;
using velmor_core::TaskKey;
template <typename T = void>
using Task = velmor_base::rt::Task<T>;

// One key of a received data-transfer frame; its buffers are still compression frames.
struct KeyData {
  TaskKey key;
  TaskKey consumer_prefix;
  TaskKey consumer_group;
  TaskKey source_group;
  Bytes header;
  std::int64_t nbytes = 0;
  std::vector<SharedBytes> buffers;
};

// A data-transfer frame as read, buffers not yet decompressed.
struct CompressedReceiveData {
  std::vector<KeyData> keys;
  TaskKey target;
  TaskKey source;
  std::uint64_t send_start_ns = 0;
  std::uint64_t write_start_ns = 0;
  std::uint64_t metrics_epoch = 0;
  std::uint64_t read_done_ns = 0;
  // The keys' positive nbytes, counted in INBOUND_IN_FLIGHT_BYTES while the frame was
  // read; given back if the record is dropped undecoded.
  InflightBytes inflight;
};

// The buffers of one data transfer compressed ahead of the write; one entry per key.
struct PreCompressedReceiveData {
  std::vector<std::vector<Frame>> compressed;  // per key, one frame per buffer
  std::vector<std::uint64_t> logical_sizes;
  std::vector<std::uint64_t> wire_sizes;
  std::vector<velmor_core::CodecBuckets> codecs;
  std::vector<std::optional<CompressionEstimates>> estimates;
  std::uint64_t total_bytes = 0;
  std::uint64_t sampled_bytes = 0;
  std::uint64_t compress_start_ns = 0;
  std::uint64_t compress_end_ns = 0;
  // The values travel as they are, their buffers shared, and every list of `compressed`
  // is empty: made for a connection that passes values within the process.
  bool as_values = false;
};

// What recv_raw yields: a decoded message, or a data transfer still compressed so the
// receiver can decompress it off its event loop.
struct RawMessage {
  std::variant<std::unique_ptr<Message>, CompressedReceiveData> v;
  bool is_decoded() const { return v.index() == 0; }
};

class Comm;

// Finishes the set-up of one accepted connection when awaited (handshakes run here,
// in a task of the caller's choosing, so the accept loop is never held up).
using PendingConnection = Task<CommResult<std::unique_ptr<Comm>>>;

// A PendingConnection that is already complete.
PendingConnection ready_connection(std::unique_ptr<Comm> comm);

// Write times of send_precompressed, on the span clock.
struct WriteTimes {
  std::uint64_t write_start_ns = 0;
  std::uint64_t write_end_ns = 0;
};

class Comm {
 public:
  virtual ~Comm();

  // Messages sent over one connection arrive in the order their sends took effect.
  virtual Task<CommResult<void>> send(Message msg) = 0;
  virtual Task<CommResult<Message>> recv() = 0;
  // In sequence order; an empty sequence sends nothing.
  virtual Task<CommResult<void>> send_batch(std::vector<Message> msgs) = 0;
  // Waits for one message, then adds those already available while fewer than `max`
  // are collected; never empty (`max` 0 yields one).
  virtual Task<CommResult<std::vector<Message>>> recv_batch(std::size_t max) = 0;
  // Synchronous and idempotent.
  virtual void close() = 0;

  // recv, with data transfers possibly still compressed. By default: recv, decoded.
  virtual Task<CommResult<RawMessage>> recv_raw();

  // Sends one data transfer whose value buffers were compressed ahead of time. All
  // arguments are borrowed until the operation completes; of each value only its
  // header is used, the buffers come from `precompressed`. By default the buffers are
  // decompressed and sent as one ordinary ReceiveData through send.
  virtual Task<CommResult<WriteTimes>> send_precompressed(
      const TaskKey& worker, std::span<const velmor_core::KeyedValue> keys,
      std::span<const TaskKey> consumer_prefixes, std::span<const TaskKey> consumer_groups,
      std::span<const TaskKey> source_groups, const TaskKey& from_worker, std::uint64_t send_start_ns,
      std::uint64_t metrics_epoch, const PreCompressedReceiveData& precompressed);
};

// Tells a connection that its peer has registered: an accepted stream connection then
// takes frames of any size. Does nothing for other connections.
void peer_registered(Comm& comm);

// True for the error of a frame refused by the pre-registration frame limit.
bool is_frame_limit_refusal(const CommError& e);

// True when the connection hands messages over as values within the process: a data
// transfer over it needs no compression (PreCompressedReceiveData::as_values).
bool passes_values(const Comm& comm);

// A connection taken from a listener and where it came from.
struct Accepted {
  PendingConnection pending;
  // The peer's address without its port ("127.0.0.1", "::1"), for a Unix-domain socket
  // its process ("pid=N uid=U"); empty for an in-process peer.
  std::string peer;
  // Ends the connection while its handshake is still pending (wakes whatever the handshake
  // awaits); empty when there is no handshake. Valid only until `pending` completes, and only
  // on the loop that drives it.
  std::function<void()> abort;
  // Whether the peer has sent anything yet; empty when the connection cannot tell before
  // its handshake. Valid on the loop that drives it, for as long as the connection waits.
  std::function<bool()> heard;
};

class Listener {
 public:
  virtual ~Listener();
  // The next incoming connection. An error means the listener can accept no more.
  virtual Task<CommResult<Accepted>> accept_from() = 0;
  // accept_from without the peer.
  Task<CommResult<PendingConnection>> accept();
  // The address as bound (with the port binding chose).
  virtual std::string_view address() const = 0;
};

class Transport {
 public:
  virtual ~Transport();
  virtual Task<CommResult<std::unique_ptr<Listener>>> listen(std::string address) = 0;
  virtual Task<CommResult<std::unique_ptr<Comm>>> connect(std::string address) = 0;
  // A fresh local address of this transport's scheme; by default "127.0.0.1:0".
  virtual std::string new_address();
};

// The injected send delay, VELMOR_COMM_LATENCY_MS, read once per process.
std::optional<velmor_base::settings::Duration> comm_latency();

// Sleeps for a latency on the current loop (durations beyond a century are cut there).
Task<void> sleep_latency(velmor_base::settings::Duration d);

}  // namespace velmor_comm
