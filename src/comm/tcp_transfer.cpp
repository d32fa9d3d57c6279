// Data transfers: compressing a transfer's buffers before the write and decompressing
// them after the read, off the event loops.
#include <fmt/format.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "comm/tcp_internal.hpp"
#include "core/keys.hpp"

namespace velmor_comm {

namespace settings = velmor_base::settings;
namespace spans = velmor_core::spans;

// The holder is constant-initialised, so it is usable even from code that runs during static
// initialisation; the lambda supplies the value, and an empty optional means there is no latency
// to apply.
std::optional<settings::Duration> peer_latency() {
  static constinit settings::Once<std::optional<settings::Duration>> latency{
      [] { return settings::read_latency("VELMOR_PEER_LATENCY_MS"); }};
  return latency.get();
}

// Built on the first call and shared from then on. Host name lookups from resolve_tcp run here
// too, so a slow resolver takes up room that transfer work would use.
velmor_base::rt::BlockingPool& transfer_pool() {
  static velmor_base::rt::BlockingPool pool("velmor-xfer", 4);
  return pool;
}

namespace {
// A one-shot flag: the test hook sets it and take_injected_job_failure clears it as it reads it.
std::atomic<bool> g_fail_next_job{false};


// Adds up the sizes for an error report. Entries of zero or less are skipped, because casting -1
// to unsigned would add 2^64-1; sizes 10, -1 and 5 give 15.
std::uint64_t positive_sum(const std::vector<KeyData>& keys) {
  std::uint64_t sum = 0;
  for (const KeyData& k : keys) {
    if (k.nbytes <= 0) continue;
    const auto n = static_cast<std::uint64_t>(k.nbytes);
    // Saturates instead of wrapping. The test subtracts from the maximum, so it cannot overflow
    // itself, and a sum that has reached the maximum stays there.
    sum = sum > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : sum + n;
  }
  return sum;
}

std::string joined(const std::vector<TaskKey>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i].view();
  }
  return out;
}

}  // namespace

void fail_next_transfer_job_for_tests() { g_fail_next_job.store(true); }

namespace tcp_detail {

// Reading and clearing are one atomic step, so of two jobs asking at the same moment just one gets
// the failure.
bool take_injected_job_failure() { return g_fail_next_job.exchange(false); }

// The extra reference is taken before the raw pointer goes to the pool, so the job does not hang
// on the caller's reference alone if the awaiting side goes away first.
velmor_base::rt::Task<void> run_on_transfer_pool(PoolJob* job) {
  job->ref();
  co_await velmor_base::rt::spawn_blocking(transfer_pool(), PoolJobCall{job});
}

// Turns received frames into one message, or into an error naming the transfer's keys. Both
// outcomes carry the in-flight byte guard back, so the bytes stay accounted for until the caller
// decides to let go.
DecompressOutcome decompress_guarded(CompressedReceiveData rec, const InlineRead* inline_read) {
  InflightBytes inflight = std::move(rec.inflight);
  const std::uint64_t start = spans::now_ns();
  // Headers travel uncompressed and count on both sides. A 100-byte header with one 1000-byte
  // buffer sent as 400 bytes gives logical 1100 and wire 500.
  std::uint64_t logical = 0, wire = 0;
  velmor_core::to_worker::ReceiveData rd;
  rd.keys.reserve(rec.keys.size());
  rd.consumer_prefixes.reserve(rec.keys.size());
  rd.consumer_groups.reserve(rec.keys.size());
  rd.source_groups.reserve(rec.keys.size());
  std::vector<TaskKey> prefixes;
  for (std::size_t i = 0; i < rec.keys.size(); ++i) {
    KeyData& kd = rec.keys[i];
    logical += kd.header.size();
    wire += kd.header.size();
    velmor_core::SerializedValue v;
    v.header = std::move(kd.header);
    v.buffers.reserve(kd.buffers.size());
    for (SharedBytes& b : kd.buffers) {
      // The size has to be read before the buffer is moved into the decoder on the next statement.
      wire += b.size();
      // A raw frame's payload, or the literals of an LZ4 form made of them, stay where they
      // arrived: the buffer becomes a part of the frame's own block, never a copy.
      auto d = decompress_owned(std::move(b));
      // Overwrites the moved-from handle, so rec holds nothing of this buffer while the remaining
      // ones are decoded.
      b = SharedBytes();
      if (!d.ok()) {
        // One bad buffer fails the whole transfer: values decoded so far are dropped with rd. The
        // error lists every key, including those already handled, which works because the loop
        // copies keys and leaves nbytes in place.
        ReceiveDataDecompressError err;
        err.keys.reserve(rec.keys.size());
        for (const KeyData& k : rec.keys) err.keys.push_back(k.key);
        err.message = "LZ4 decompress: " + d.error().display();
        err.target = rec.target;
        err.source = rec.source;
        err.nbytes = positive_sum(rec.keys);
        return DecompressOutcome{velmor_base::Err(std::move(err)), std::move(inflight)};
      }
      logical += d->size();
      v.buffers.push_back(std::move(d).value());
    }
    // The three lists and rd.keys run in parallel: entry i in each belongs to key i, so they must
    // grow together.
    rd.consumer_prefixes.push_back(kd.consumer_prefix);
    rd.consumer_groups.push_back(std::move(kd.consumer_group));
    rd.source_groups.push_back(std::move(kd.source_group));
    rd.keys.emplace_back(kd.key, std::move(v), kd.nbytes);  // the key stays for a later error
  }
  const std::uint64_t end = spans::now_ns();
  // Spans are recorded for successful transfers that carried bytes; the names are collected only
  // when tracing is on.
  if (spans::tracing_enabled() && logical != 0) {
    std::vector<std::string> keys;
    keys.reserve(rd.keys.size());
    for (const auto& k : rd.keys) keys.emplace_back(std::get<0>(k).view());
    auto md = spans::byte_metadata(logical, wire);
    md.emplace_back("consumer_prefixes", joined(rd.consumer_prefixes));
    // With inline_read the caller supplies the read's own times. Otherwise the gap between the end
    // of the read and the start here is shown as queueing: read done at 1000 and start at 1500
    // gives a 500 ns span, and a zero or later read time gives none.
    if (inline_read) {
      spans::record_closed_span("tcp.recv.read", inline_read->read_start_ns, inline_read->read_end_ns, logical, keys, md);
    } else if (rec.read_done_ns != 0 && rec.read_done_ns < start) {
      spans::record_closed_span("tcp.recv.queue", rec.read_done_ns, start, logical, keys, md);
    }
    spans::record_closed_span("tcp.recv.decompress", start, end, logical, std::move(keys), std::move(md));
  }
  // Source and target are moved out only now, since the error path in the loop still copies them.
  rd.from_worker = std::move(rec.source);
  rd.send_start_ns = rec.send_start_ns;
  rd.write_start_ns = rec.write_start_ns;
  rd.metrics_epoch = rec.metrics_epoch;
  return DecompressOutcome{Message::to_worker(std::move(rec.target), velmor_core::WorkerMessage(std::move(rd))),
                           std::move(inflight)};
}

// Compresses without item sizes or measured estimates: it passes item size 1, cold estimates and
// zero bandwidth, and drops any trial result. The estimates list is still filled with one empty
// entry per key to match the other lists. in.header_lens needs an entry for each element of
// in.buffers.
PreCompressedReceiveData compress_for_send(const SendBuffers& in) {
  PreCompressedReceiveData out;
  out.compress_start_ns = spans::now_ns();
  // Read once, so all buffers of this transfer follow the same policy.
  const bool force_raw = tcp_compression_policy();
  const std::size_t n = in.buffers.size();
  out.compressed.reserve(n);
  out.logical_sizes.reserve(n);
  out.wire_sizes.reserve(n);
  out.codecs.reserve(n);
  out.estimates.assign(n, std::nullopt);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t logical = in.header_lens[i], wire = in.header_lens[i];
    out.total_bytes += in.header_lens[i];
    velmor_core::CodecBuckets buckets;
    std::vector<Frame> frames;
    frames.reserve(in.buffers[i].size());
    for (const SharedBytes& b : in.buffers[i]) {
      Frame frame = compress_frame(b, 1, force_raw, cold_estimates(), 0.0).frame;
      // The bucket comes from the finished frame, so a buffer is counted under the codec it really
      // travels with.
      const auto c = static_cast<std::size_t>(codec_of_frame(frame));
      buckets.logical[c] += b.size();
      buckets.wire[c] += frame.size();
      buckets.count[c] += 1;
      logical += b.size();
      wire += frame.size();
      // total_bytes counts uncompressed sizes, headers included, and so equals the sum of
      // logical_sizes.
      out.total_bytes += b.size();
      frames.push_back(std::move(frame));
    }
    out.compressed.push_back(std::move(frames));
    out.logical_sizes.push_back(logical);
    out.wire_sizes.push_back(wire);
    out.codecs.push_back(buckets);
  }
  out.compress_end_ns = spans::now_ns();
  return out;
}

}  // namespace tcp_detail

// Decompresses with no inline read times, then calls hand_over on the guard before it is destroyed
// at the return.
velmor_base::Result<Message, ReceiveDataDecompressError> decompress(CompressedReceiveData rec) {
  auto out = tcp_detail::decompress_guarded(std::move(rec), nullptr);
  out.inflight.hand_over();
  return std::move(out.result);
}

// Compresses a list of values ahead of the send. Every per-key list in the result has one entry
// per key in input order. estimates may be shorter than keys or hold gaps; such keys start from
// the cold estimates.
PreCompressedReceiveData precompress_receive_data(std::span<const velmor_core::KeyedValue> keys,
                                                  std::span<const std::optional<CompressionEstimates>> estimates,
                                                  double bandwidth) {
  PreCompressedReceiveData out;
  out.compress_start_ns = spans::now_ns();
  const bool force_raw = tcp_compression_policy();
  out.compressed.reserve(keys.size());
  out.logical_sizes.reserve(keys.size());
  out.wire_sizes.reserve(keys.size());
  out.codecs.reserve(keys.size());
  out.estimates.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const velmor_core::SerializedValue& v = std::get<1>(keys[i]);
    const CompressionEstimates est =
        i < estimates.size() && estimates[i].has_value() ? *estimates[i] : cold_estimates();
    std::uint64_t logical = v.header.size(), wire = v.header.size();
    out.total_bytes += v.header.size();
    velmor_core::CodecBuckets buckets;
    std::optional<CompressionEstimates> key_estimates;
    std::vector<Frame> frames;
    auto account = [&](std::uint64_t len, std::uint8_t itemsize, const Frame& frame,
                       const std::optional<CompressionEstimates>& trial) {
      // When several buffers of a key run a trial, the last one's estimates are kept, while the
      // sampled bytes of all of them add up.
      if (trial) {
        key_estimates = trial;
        out.sampled_bytes += trial_bytes(len, itemsize);
      }
      const auto c = static_cast<std::size_t>(codec_of_frame(frame));
      buckets.logical[c] += len;
      buckets.wire[c] += frame.size();
      buckets.count[c] += 1;
      logical += len;
      wire += frame.size();
      out.total_bytes += len;
    };
    // Item sizes may be fewer than buffers: with sizes {8} and two buffers, the first uses 8 and
    // the second 1.
    auto itemsize_of = [&](std::size_t k) -> std::uint8_t {
      return k < v.buffer_itemsizes.size() ? v.buffer_itemsizes[k] : 1;
    };
    // Unlike the message encoding, a value holding both kinds sends its zero-copy ones. An
    // owned buffer that travels raw is not copied into its frame.
    if (!v.zero_copy_buffers.empty()) {
      frames.reserve(v.zero_copy_buffers.size());
      for (std::size_t k = 0; k < v.zero_copy_buffers.size(); ++k) {
        const ByteView data = v.zero_copy_buffers[k].span();
        CompressedBuffer cb = compress_buffer(data, itemsize_of(k), force_raw, est, bandwidth);
        Frame frame{std::move(cb.frame), {}};
        account(data.size(), itemsize_of(k), frame, cb.new_estimates);
        frames.push_back(std::move(frame));
      }
    } else {
      frames.reserve(v.buffers.size());
      for (std::size_t k = 0; k < v.buffers.size(); ++k) {
        CompressedFrame cf = compress_frame(v.buffers[k], itemsize_of(k), force_raw, est, bandwidth);
        // The frame is measured here, before the next statement moves it away.
        account(v.buffers[k].size(), itemsize_of(k), cf.frame, cf.new_estimates);
        frames.push_back(std::move(cf.frame));
      }
    }
    out.compressed.push_back(std::move(frames));
    out.logical_sizes.push_back(logical);
    out.wire_sizes.push_back(wire);
    out.codecs.push_back(buckets);
    // Pushed even when empty, which means no trial ran for this key, to keep the index aligned.
    out.estimates.push_back(key_estimates);
  }
  out.compress_end_ns = spans::now_ns();
  return out;
}

}  // namespace velmor_comm
