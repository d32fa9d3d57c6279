// Framed message connections over byte streams, and the TCP transport.
//
// Frame format (framing integers big-endian; the message encoding and compression
// frames inside are little-endian):
//   kind 0  u32 N, N bytes of one encoded Message (N < 4096)
//   kind 2  u32 N, one compression frame of an encoded Message (encoding >= 4096 bytes)
//   kind 1  a data transfer (ReceiveData to a worker), fields laid out flat:
//           u32+target, u32+source, u64 send_start_ns, u64 write_start_ns,
//           u64 metrics_epoch, u32 K, then K entries of u32+key, u32+consumer prefix,
//           u32+consumer group, u32+source group, u32+header, i64 nbytes, u32 B and
//           B buffers each as u64 length + one compression frame.
// A batch is kind-0/2 frames concatenated, with nothing around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/pools.hpp"
#include "comm/comm.hpp"
#include "comm/stream.hpp"

namespace velmor_comm {

inline constexpr std::uint8_t KIND_MESSAGE = 0;
inline constexpr std::uint8_t KIND_RECEIVE_DATA = 1;
inline constexpr std::uint8_t KIND_COMPRESSED_MESSAGE = 2;
inline constexpr std::size_t COMPRESS_MIN_LEN = 4096;
inline constexpr std::size_t READ_BUFFER_SIZE = 262144;

// Bounds on what a received frame may declare. A registered peer's payloads and buffers
// are allocated at their declared size, touched only as bytes arrive; an unregistered
// peer's grow with what has arrived, one read buffer ahead at most.
inline constexpr std::uint64_t kMaxFrameText = std::uint64_t{1} << 20;  // names and keys
inline constexpr std::uint64_t kMaxFrameBuffer = kMaxDecompressedFrame + (kMaxDecompressedFrame >> 6);
inline constexpr std::size_t kMaxReservedKeys = 1024;
inline constexpr std::size_t kMaxReservedBuffers = 64;

// Before an accepted peer registers, no frame may declare more (VELMOR_PREREGISTRATION_FRAME_LIMIT):
// a worker's registration carries its predecessor's death text, at most 16 MiB.
inline constexpr std::uint64_t kDefaultPreregistrationFrameLimit = std::uint64_t{32} << 20;
// What the frames of all peers awaiting registration may hold together, beyond one read step
// each (VELMOR_UNREGISTERED_BYTES_LIMIT); past it their new frames are refused.
inline constexpr std::uint64_t kDefaultUnregisteredBytesLimit = std::uint64_t{256} << 20;
// Bytes the frames of peers awaiting registration hold now, over the whole process.
std::uint64_t unregistered_bytes_held();
// A registered peer that sends nothing this long in the middle of a frame is given up
// (VELMOR_FRAME_STALL_TIMEOUT; 0 waits for ever).
inline constexpr velmor_base::settings::Duration kDefaultFrameStallTimeout =
    velmor_base::settings::Duration::from_secs(60);

// The length of the kind-1 frame body at the front of `bytes` (the bytes after the kind
// byte), or none when they do not hold all of it.
std::optional<std::uint64_t> receive_data_frame_length(ByteView bytes);

// True when stream payloads must travel uncompressed (as raw compression frames):
// VELMOR_NO_COMPRESS or VELMOR_TCP_NO_COMPRESS is exactly "1". Read at every call.
bool tcp_compression_policy();

// A length or count that must fit a u32 field; Serialization naming the field otherwise.
CommResult<void> check_u32_field(std::uint64_t n, std::string_view field);

// ENOBUFS (by number, or by its text from layers that lose the number).
bool is_no_buffer_space(const IoError& e);

// Kind and payload of one message frame: the encoding, compressed when 4096 bytes or
// longer. Fails (Serialization) when the payload does not fit a u32 length.
struct MessagePayload {
  std::uint8_t kind = KIND_MESSAGE;
  Bytes encoding;          // the payload of kind 0
  SharedBytes compressed;  // the payload of kind 2
  ByteView payload() const { return kind == KIND_MESSAGE ? ByteView(encoding) : compressed.span(); }
};
CommResult<MessagePayload> message_payload(const Message& msg);

// Appends the frames of `msgs`, in order, to `out`. Fails (Serialization) when a
// payload does not fit a u32 length; `out` is then unspecified.
CommResult<void> frame_batch(std::span<const Message> msgs, Bytes& out);

// The failure of decompressing a received data transfer.
struct ReceiveDataDecompressError {
  std::vector<TaskKey> keys;  // every key of the frame, in frame order
  std::string message;        // "LZ4 decompress: {decoder's error}"
  TaskKey target;
  TaskKey source;
  std::uint64_t nbytes = 0;   // sum of the keys' positive nbytes
};

// Decodes the buffers of a received transfer into a ToWorker(ReceiveData). Runs on the
// calling thread (callers use the blocking pool). The record's counted in-flight bytes
// pass to the caller in both outcomes: on success with the message, on failure as the
// error's nbytes; the caller gives them back when done.
velmor_base::Result<Message, ReceiveDataDecompressError> decompress(CompressedReceiveData rec);

// Compresses the buffers of a transfer for send_precompressed: per key the given
// estimates (else cold ones), the zero-copy buffers when the value has any, otherwise
// the owned ones. Reads the values without changing them; never fails.
PreCompressedReceiveData precompress_receive_data(std::span<const velmor_core::KeyedValue> keys,
                                                  std::span<const std::optional<CompressionEstimates>> estimates,
                                                  double bandwidth);

// VELMOR_PEER_LATENCY_MS, read once per process.
std::optional<velmor_base::settings::Duration> peer_latency();

// The pool on which stream connections compress and decompress data transfers.
velmor_base::rt::BlockingPool& transfer_pool();

// Makes the next blocking transfer job of a stream connection fail as if it had ended
// abnormally. For tests of that path.
void fail_next_transfer_job_for_tests();

// Message frames longer than this that may be the LZ4 form made of literals only are read
// block by block, each block's literals straight into their decoded place (by default, those
// too large to decode on the loop). Tests lower it to reach that path with small frames;
// returns the previous threshold.
std::uint64_t set_literal_read_min_for_tests(std::uint64_t bytes);

// One message connection over one byte stream. Any number of tasks may send and
// receive at once: sends are serialised by a write lock, receives by a read lock. The
// stream is touched only on its own loop; operations awaited from another loop run
// there and resume on their caller's loop.
// Whether this side dialled the connection or accepted it. An accepted peer is held to the
// pre-registration frame limit until its registration is taken (peer_registered).
enum class PeerSide : std::uint8_t { Dialed, Accepted };

class StreamComm final : public Comm {
 public:
  explicit StreamComm(std::shared_ptr<AsyncStream> stream, PeerSide side = PeerSide::Dialed);
  ~StreamComm() override;

  Task<CommResult<void>> send(Message msg) override;
  Task<CommResult<Message>> recv() override;
  Task<CommResult<void>> send_batch(std::vector<Message> msgs) override;
  Task<CommResult<std::vector<Message>>> recv_batch(std::size_t max) override;
  // Any thread. Sets the closed flag, aborts a waiting receive (it fails with
  // ChannelClosed) and drops the stream on its loop once the current frame of each
  // direction is done. No orderly shutdown is written.
  void close() override;
  Task<CommResult<RawMessage>> recv_raw() override;
  Task<CommResult<WriteTimes>> send_precompressed(const TaskKey& worker, std::span<const velmor_core::KeyedValue> keys,
                                                  std::span<const TaskKey> consumer_prefixes,
                                                  std::span<const TaskKey> consumer_groups,
                                                  std::span<const TaskKey> source_groups, const TaskKey& from_worker,
                                                  std::uint64_t send_start_ns, std::uint64_t metrics_epoch,
                                                  const PreCompressedReceiveData& precompressed) override;

  bool is_closed() const;
  // Whether any byte has come from the peer yet. Any thread.
  bool peer_has_sent() const;
  // Lifts the pre-registration frame limit. Any thread.
  void peer_registered();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Whether the peer of a stream connection has not sent a single byte yet; false for other
// connections, which cannot tell.
bool peer_sent_nothing(const Comm& comm);

// Plain TCP: addresses are host:port (IPv4 literal, [IPv6] literal or a name).
class TcpTransport final : public Transport {
 public:
  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
};

}  // namespace velmor_comm
