// Pieces shared by the stream connection's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "comm/compression.hpp"
#include "comm/tcp.hpp"
#include "core/encoding.hpp"
#include "core/messages.hpp"
#include "core/spans.hpp"

namespace velmor_comm::tcp_detail {

// A decompressed transfer with the in-flight bytes its record counted. Dropping the
// outcome gives them back; a receiver that takes the message hands them over.
struct DecompressOutcome {
  velmor_base::Result<Message, ReceiveDataDecompressError> result;
  InflightBytes inflight;
};

// How decompression records its spans: as a transfer decompressed after its read
// ("tcp.recv.queue", "tcp.recv.decompress"), or inline in a frame read, which then
// also records the read ("tcp.recv.read", "tcp.recv.decompress").
struct InlineRead {
  std::uint64_t read_start_ns = 0;
  std::uint64_t read_end_ns = 0;
};
DecompressOutcome decompress_guarded(CompressedReceiveData rec, const InlineRead* inline_read);

// Per key: the buffers a send carries (shared, not copied), and the header length.
struct SendBuffers {
  std::vector<std::vector<SharedBytes>> buffers;
  std::vector<std::uint64_t> header_lens;
};
// The compression of a ReceiveData send: item size 1, bandwidth 0, cold estimates.
PreCompressedReceiveData compress_for_send(const SendBuffers& in);

// A kind-2 frame of a message that carries large values, sent from where its bytes lie: a
// compression frame whose payload is the message's encoding, written as the head, the
// encoding's own bytes and the large fields between them. The frame is the raw one when
// nothing can change those fields during the send; else the LZ4 form made of literals only
// (`literal` holds its headers, written between the chunks of the payload).
struct GatheredFrame {
  std::uint8_t head[5 + kRawHeaderLen];
  Bytes small;
  std::vector<velmor_core::EncodedPiece> pieces;
  LiteralHeads literal;
};
// The frame of `m` when it carries large values that would not compress (or compression is
// off); none for any other message, which is framed whole.
std::unique_ptr<GatheredFrame> gather_frame(const Message& m);

// A job for the transfer pool, shared by the task that waits for it and the pool thread
// that runs it: whichever lets go last frees it, so an abandoned wait never frees what
// the job is working on. Run with run_on_transfer_pool.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
  void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<int> refs_{1};
};

// The waiting task's reference.
template <typename J>
class PoolJobRef {
 public:
  explicit PoolJobRef(J* j) : j_(j) {}
  PoolJobRef(const PoolJobRef&) = delete;
  PoolJobRef& operator=(const PoolJobRef&) = delete;
  ~PoolJobRef() { j_->unref(); }
  J* operator->() const { return j_; }
  J& operator*() const { return *j_; }

 private:
  J* j_;
};

// What the pool is handed: a bare pointer (the pool's job wrapper must only be given
// trivially copyable callables; GCC 12 mishandles others moved into it).
struct PoolJobCall {
  PoolJob* job;
  void operator()() const {
    job->run();
    job->unref();
  }
};

// Runs `job` (whose reference the caller keeps) on the transfer pool.
velmor_base::rt::Task<void> run_on_transfer_pool(PoolJob* job);

// True once after fail_next_transfer_job_for_tests.
bool take_injected_job_failure();

// The stall watchdog of one read. Its timer's handler may already be queued when the read
// ends (both finished in the same loop turn), where cancelling the timer no longer stops
// it: once the read is over, the handler does nothing, so it cannot stop the next read.
class StallWatch {
 public:
  // `stop` aborts the read; called at most once, only while the read is under way.
  explicit StallWatch(std::function<void()> stop) : stop_(std::move(stop)) {}
  // The timer's handler (on the read's loop).
  void on_timer(bool expired) {
    if (!expired || over_) return;
    stalled_ = true;
    over_ = true;
    stop_();
  }
  void read_over() { over_ = true; }
  bool stalled() const { return stalled_; }

 private:
  std::function<void()> stop_;
  bool over_ = false;
  bool stalled_ = false;
};



}  // namespace velmor_comm::tcp_detail
