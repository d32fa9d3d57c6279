// Spill files and the pipelines that move values to disk and back.
//
// A spill file (all integers u64 little-endian; no magic, version or checksum):
//   H | H header bytes | N | N x (L | L bytes)
// Each stored buffer is one compression frame; bytes after the last record are ignored.
// Readers check every length against the bytes that are there before slicing.
//
// Two process-wide mutexes, taken only on blocking-pool threads and never together: the
// disk mutex around spill-file writes and whole-file reads of the unspill pipeline, the
// codec mutex around spill compression, decompression and the deserializer hook. The codec
// mutex is taken before the Python interpreter lock, never while holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime/queue.hpp"
#include "base/runtime/runtime.hpp"
#include "comm/compression.hpp"
#include "core/metrics.hpp"
#include "worker/hooks.hpp"
#include "worker/metrics.hpp"

namespace velmor_base::rt {
class BlockingPool;
}

namespace velmor_worker {

namespace rt = velmor_base::rt;
using velmor_comm::Frame;
using velmor_core::Bytes;
using velmor_core::CodecBuckets;
using velmor_core::SharedBytes;

std::mutex& disk_mutex();
std::mutex& codec_mutex();

// A spill write that finds a worker's spill directory deleted makes it again, unless the worker
// removed it: the remover calls the first (with disk_mutex() held), set-up the second.
void retire_spill_directory_locked(const std::string& dir);
void open_spill_directory(const std::string& dir);
// Replaces close() of spill files being written (nullptr: the real one), so that tests can
// fail it as a late write error would.
void set_spill_close_hook_for_testing(int (*hook)(int));

// A failed spill-file operation.
struct SpillIoError {
  enum class Kind : uint8_t {
    Os,             // the operating system's error of the failing step
    UnexpectedEof,  // the file is shorter than its size or its own fields say
    InvalidData,    // a stored buffer does not decode
    Other,          // the blocking job itself failed
  };
  Kind kind = Kind::Other;
  std::string text;
};

// Monotonic nanoseconds of one write.
struct SpillWriteTimes {
  uint64_t write_ns = 0;      // opening and writing, without the data sync
  uint64_t fsync_ns = 0;      // from the last write to the end of the data sync
  uint64_t lock_wait_ns = 0;  // waiting for the disk mutex
};

// One spill file of a value spilled from memory, written with as few large writes as the
// system takes (a raw frame's payload straight from where it lies). An existing file at
// `path` is replaced; a file that failed part way is removed. Syncs the data once when
// VELMOR_SPILL_FSYNC is "1".
velmor_base::Result<SpillWriteTimes, SpillIoError> write_compressed_spill(const std::string& path,
                                                                          std::span<const uint8_t> header,
                                                                          const std::vector<Frame>& buffers);
// The same for values received from a peer.
velmor_base::Result<SpillWriteTimes, SpillIoError> write_received_to_disk(const std::string& path,
                                                                          std::span<const uint8_t> header,
                                                                          const std::vector<Frame>& buffers);

// The outcome of a successful spill write.
struct SpillSuccess {
  uint64_t logical_bytes = 0;     // header plus uncompressed buffers
  uint64_t compressed_bytes = 0;  // stored buffers, header not counted
  uint64_t serialize_ns = 0;
  uint64_t compress_ns = 0;
  uint64_t write_ns = 0;
  uint64_t fsync_ns = 0;
  CodecBuckets codecs;
};

// Where the parts of a spill file lie.
struct SpillLayout {
  Bytes header;
  // (offset, length) of every stored buffer, each inside the file.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};
velmor_base::Result<SpillLayout, SpillIoError> parse_spill_layout(std::span<const uint8_t> file);

// A whole file read for the unspill pipeline, in one read into one block placed so that the
// first buffer's raw payload lies aligned; buffers not decoded.
struct FileOnlyRead {
  SharedBytes file;
  Bytes header;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t read_ns = 0;
  uint64_t file_bytes = 0;
  uint64_t lock_wait_ns = 0;
};
velmor_base::Result<FileOnlyRead, SpillIoError> read_file_only(const std::string& path);

// A spilled value read back whole, outside the pipelines (sends to peers and clients).
struct SpillFileRead {
  SerializedValue value;  // header and decoded buffers, no item sizes
  uint64_t read_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t file_bytes = 0;
};
velmor_base::Result<SpillFileRead, SpillIoError> read_spill_file_blocking(const std::string& path);
// Runs read_spill_file_blocking on the pool.
rt::Task<velmor_base::Result<SpillFileRead, SpillIoError>> read_spill_file(std::shared_ptr<rt::BlockingPool> pool,
                                                                          std::string path);

// ---- pipelines --------------------------------------------------------------------------------

// The prefix of the error text when a blocking job fails outright.
inline constexpr std::string_view kBlockingJobFailed = "blocking job failed: ";

struct PreparedSpill {
  TaskKey key;
  std::string path;
  SerializedValue value;
  CurrentBytes gauge;  // on spill_serialized_bytes, set by the worker service
  uint64_t serialize_ns = 0;
};

struct CompressedSpill {
  TaskKey key;
  std::string path;
  Bytes header;
  std::vector<Frame> buffers;  // one compression frame per buffer
  // The Python owners of the value's borrowed buffers, let go once the frames are written.
  std::vector<std::shared_ptr<velmor_core::PyObjectRef>> owners;
  CurrentBytes gauge;          // on spill_compressed_bytes
  uint64_t logical_bytes = 0;
  uint64_t compressed_bytes = 0;
  uint64_t serialize_ns = 0;
  uint64_t compress_ns = 0;
  CodecBuckets codecs;
};

struct SpillOutcome {
  TaskKey key;
  std::string path;
  velmor_base::Result<SpillSuccess, std::string> outcome;
};

struct PreparedUnspill {
  TaskKey key;
  std::string path;
};

struct ReadUnspill {
  TaskKey key;
  SharedBytes file;
  Bytes header;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t read_ns = 0;
  uint64_t file_bytes = 0;
  uint64_t started_ns = 0;
  CurrentBytes gauge;  // on unspill_current_compressed_bytes
};

struct UnspillResult {
  TaskKey key;
  velmor_base::Result<DataValue, std::string> result;
  CurrentBytes gauge;  // on unspill_decompressed_bytes; empty on failure
  uint64_t started_ns = 0;
  uint64_t finished_ns = 0;
  uint64_t logical_bytes = 0;
  uint64_t compressed_bytes = 0;
  uint64_t read_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
};

// Which compression frame a stored buffer is, by its first 16 bytes.
size_t spill_frame_codec(std::span<const uint8_t> frame);

// Compresses one value's buffers for its spill file under the codec mutex (raw frames when
// VELMOR_NO_COMPRESS or VELMOR_SPILL_NO_COMPRESS is "1"; a raw frame keeps the buffer where
// it lies, the owners of borrowed ones in `owners`), and gives back the request's
// serialized-bytes gauge.
CompressedSpill compress_spill(PreparedSpill&& request, double disk_bandwidth);
using CompressSpillFn = CompressedSpill (*)(PreparedSpill&&, double);

struct DecodedUnspill {
  DataValue value;
  uint64_t decompress_ns = 0;
  uint64_t deserialize_ns = 0;
  uint64_t logical_bytes = 0;
  CurrentBytes gauge;  // on unspill_decompressed_bytes
};
// Decodes the buffers and runs the deserializer hook, all under the codec mutex. A raw
// buffer, or one stored as literals only, is handed on as a part of the file's block, not
// copied (the latter only when `file` is the sole handle on that block).
velmor_base::Result<DecodedUnspill, std::string> decompress_and_deserialize(
    SharedBytes file, std::span<const uint8_t> header,
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, const DeserializerFn& deserializer,
    const std::shared_ptr<MetricsCounters>& metrics);

// The sending end of the spill requests (8 queued at most). Every request gives exactly
// one outcome, failures included; dropping every copy shuts the pipeline down.
struct SpillPipeline {
  rt::Sender<PreparedSpill> requests;

  // Starts the compress dispatcher and the writer on `executor`. `compress` replaces the
  // compression step (tests inject failures through it).
  static SpillPipeline create(const rt::Executor& executor, std::shared_ptr<rt::BlockingPool> pool,
                              rt::Sender<SpillOutcome> outcomes, std::shared_ptr<MetricsCounters> metrics,
                              CompressSpillFn compress = &compress_spill);
  // Waits while 8 requests are queued; false when the pipeline is gone.
  rt::Task<bool> submit(PreparedSpill request);
};

// The sending end of the unspill requests (8 queued at most).
struct UnspillPipeline {
  rt::Sender<PreparedUnspill> requests;

  static UnspillPipeline create(const rt::Executor& executor, std::shared_ptr<rt::BlockingPool> pool,
                                DeserializerHook deserializer, std::shared_ptr<MetricsCounters> metrics,
                                rt::Sender<UnspillResult> results);
  rt::Task<bool> submit(PreparedUnspill request);
};

}  // namespace velmor_worker
