/*
 * Sends stored values to other workers. A request gathers values under the state lock, serializes
 * them or shares them within the process, reads spilled ones back, and submits one
 * PreparedTransfer to the destination's pipeline. There a compressing coroutine feeds a writing
 * one through a queue, and the writer joins queued transfers into one write. A failed write sets
 * the pipeline's dead flag: the writer then turns what is still queued into failure reports, and
 * the manager connects anew at the next lookup. Per-value lists stay parallel throughout, so one
 * index names the same value in all of them.
 */
#include "worker/transfer.hpp"

// GCC 12 misreads the coroutine frame allocator of Asio awaitables here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/timeout.hpp"
#include "comm/compression_settings.hpp"
#include "comm/inproc.hpp"
#include "comm/tcp.hpp"
#include "core/keys.hpp"
#include "core/pyref.hpp"
#include "core/spans.hpp"
#include "core/worker/state.hpp"
#include "worker/spill.hpp"
#include "worker/worker.hpp"

namespace velmor_worker {

namespace settings = velmor_base::settings;
namespace spans = velmor_core::spans;
using velmor_base::Err;
using velmor_comm::CompressionEstimates;
using velmor_comm::PreCompressedReceiveData;
using velmor_core::worker::sat_add;
using velmor_core::worker::sat_sub;

namespace {

constexpr std::string_view kTarget = "velmor_worker::transfer";

// A share of a duration, truncated toward zero (a product beyond the u64 range saturates).
uint64_t share(double fraction, uint64_t ns) {
  const double v = fraction * static_cast<double>(ns);
  // Written as a negation so that NaN gives 0 too, along with negative products. A quarter of 1000
  // ns gives 250.
  if (!(v > 0)) return 0;
  // As a double this constant rounds up to 2^64; converting a value that large to uint64_t would
  // be undefined behaviour.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void report_failed(OutboundSender& outbound, std::vector<TaskKey> keys, const TaskKey& from,
                   const TaskKey& to, std::string reason) {
  velmor_core::to_scheduler::TransferFailed msg;
  msg.keys = std::move(keys);
  msg.from_worker = from;
  msg.to_worker = to;
  msg.reason = std::move(reason);
  // A closed queue means the worker is going away: nobody is left to tell.
  (void)outbound.push(OutboundMessage(std::move(msg)));
}

// The pool given, else the stream transport's transfer pool (which lives for the process).
std::shared_ptr<rt::BlockingPool> pool_or_default(std::shared_ptr<rt::BlockingPool> pool) {
  if (pool) return pool;
  // Shares ownership with an empty pointer, so the handle points at the pool but owns nothing:
  // dropping the last copy does not delete the process-wide pool.
  return std::shared_ptr<rt::BlockingPool>(std::shared_ptr<void>(), &velmor_comm::transfer_pool());
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------

uint64_t parse_peer_merge_bytes(const std::optional<std::string>& v) {
  if (!v) return kDefaultPeerMergeBytes;
  // A parsed 0 is kept rather than replaced by the default. merge_queued then takes nothing, so 0
  // switches merging off.
  return settings::parse_u64(*v).value_or(kDefaultPeerMergeBytes);
}

settings::Duration parse_peer_send_timeout(const std::optional<std::string>& v) {
  if (!v) return kDefaultPeerSendTimeout;
  return settings::parse_duration(*v).value_or(kDefaultPeerSendTimeout);
}

uint64_t parse_peer_write_concurrency(const std::optional<std::string>& v, bool* clamped) {
  if (clamped) *clamped = false;
  if (!v) return 1;
  const std::optional<uint64_t> n = settings::parse_u64(*v);
  // Unset, unreadable and 0 all mean one write at a time; a limiter with no permits would hold up
  // its writers for good. Only a value above the maximum sets the clamped flag.
  if (!n || *n == 0) return 1;
  if (*n > kMaxWriteLimiterPermits) {
    if (clamped) *clamped = true;
    return kMaxWriteLimiterPermits;
  }
  return *n;
}

uint64_t peer_merge_bytes() {
  static constinit settings::Once<uint64_t> value{
      [] { return parse_peer_merge_bytes(settings::get("VELMOR_PEER_MERGE_BYTES")); }};
  return value.get();
}

settings::Duration peer_send_timeout() {
  static constinit settings::Once<settings::Duration> value{
      [] {
        const auto raw = settings::get("VELMOR_PEER_SEND_TIMEOUT");
        // The parser falls back silently, so the raw text is parsed here as well to tell a bad
        // value, which deserves a warning, from an absent one.
        if (raw && !settings::parse_duration(*raw))
          settings::warn_ignored("VELMOR_PEER_SEND_TIMEOUT", *raw, "not a duration such as 30, 30s or 500ms", "30s");
        return parse_peer_send_timeout(raw);
      }};
  return value.get();
}

uint64_t peer_write_concurrency() {
  static constinit settings::Once<uint64_t> value{[] {
    const std::optional<std::string> raw = settings::get("VELMOR_PEER_WRITE_CONCURRENCY");
    bool clamped = false;
    const uint64_t n = parse_peer_write_concurrency(raw, &clamped);
    if (clamped) {
      // Dereferencing raw is valid here because clamped is set only after a number was parsed from
      // it.
      settings::write_stderr_line(fmt::format(
          "velmor: VELMOR_PEER_WRITE_CONCURRENCY={} is above the write limiter's capacity; using {}", *raw, n));
    }
    return n;
  }};
  return value.get();
}

std::optional<double> net_bandwidth_override() {
  static constinit settings::Once<std::optional<double>> value{
      [] { return bandwidth_override("VELMOR_NET_BANDWIDTH_GBPS"); }};
  return value.get();
}

std::string short_duration(settings::Duration d) {
  if (d.is_zero()) return "0ns";
  // Whole units and nanoseconds of the fraction, written with nine decimals then trimmed.
  uint64_t whole = 0, frac_ns = 0;
  const char* unit = "s";
  if (d.secs > 0) {
    whole = d.secs;
    frac_ns = d.nanos;
  } else {
    whole = d.nanos / 1'000'000u;
    // The remainder is in nanoseconds of a millisecond, six digits; times 1000 it fills the same
    // nine decimals as the fraction of a second. 1,500,000 ns gives whole 1 and fraction
    // 500,000,000, printed as "1.5ms".
    frac_ns = (d.nanos % 1'000'000u) * 1000u;
    unit = "ms";
  }
  std::string out = std::to_string(whole);
  if (frac_ns != 0) {
    // The zero padding keeps the place value: 500 ns gives "000500000", which trims to "0.0005ms".
    // Without the padding it would read "0.5ms".
    std::string frac = fmt::format("{:09}", frac_ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

// ---- merging and recording --------------------------------------------------------------------

void append_transfer(CompressedTransfer& batch, CompressedTransfer&& next) {
  // Every list of next goes behind the same list of batch, which keeps the values and their
  // labels, sizes and codecs aligned. Timings grow by one entry per transfer, and their key counts
  // cut the joined values back into transfers. The target, sender and epoch of batch stand, so the
  // caller must join only transfers that agree on them.
  auto move_all = [](auto& to, auto& from) {
    to.reserve(to.size() + from.size());
    for (auto& x : from) to.push_back(std::move(x));
  };
  move_all(batch.values, next.values);
  move_all(batch.consumer_prefixes, next.consumer_prefixes);
  move_all(batch.consumer_groups, next.consumer_groups);
  move_all(batch.source_groups, next.source_groups);
  move_all(batch.keys, next.keys);
  move_all(batch.serialized_guards, next.serialized_guards);
  move_all(batch.compressed_guards, next.compressed_guards);
  move_all(batch.timings, next.timings);
  PreCompressedReceiveData& p = batch.precompressed;
  PreCompressedReceiveData& q = next.precompressed;
  move_all(p.compressed, q.compressed);
  move_all(p.logical_sizes, q.logical_sizes);
  move_all(p.wire_sizes, q.wire_sizes);
  move_all(p.codecs, q.codecs);
  move_all(p.estimates, q.estimates);
  p.total_bytes = sat_add(p.total_bytes, q.total_bytes);
  p.sampled_bytes = sat_add(p.sampled_bytes, q.sampled_bytes);
  // The joined window runs from the earliest start to the latest end, gaps included: 10 to 20 and
  // 15 to 40 become 10 to 40. The exact stage times of each transfer survive in the timings.
  p.compress_start_ns = std::min(p.compress_start_ns, q.compress_start_ns);
  p.compress_end_ns = std::max(p.compress_end_ns, q.compress_end_ns);
  batch.send_start_ns = std::min(batch.send_start_ns, next.send_start_ns);
}

namespace {

// The labels of value `i` of a batch.
struct ValueLabels {
  std::string_view key_prefix;
  TaskKey consumer_prefix;
  TaskKey consumer_group;
  TaskKey source_group;
};

// A batch whose label lists are shorter than its values is allowed: the missing labels are derived
// from the key, and a missing consumer group from the consumer prefix just chosen. The key prefix
// is only a view, so the batch must outlive the labels.
ValueLabels labels_of(const CompressedTransfer& b, size_t i) {
  ValueLabels l;
  const TaskKey& key = std::get<0>(b.values[i]);
  l.key_prefix = velmor_core::key_split(key.view());
  l.consumer_prefix = i < b.consumer_prefixes.size() ? b.consumer_prefixes[i] : TaskKey(l.key_prefix);
  l.consumer_group = i < b.consumer_groups.size() ? b.consumer_groups[i]
                                                  : velmor_core::unassigned_group_name(l.consumer_prefix.view());
  l.source_group = i < b.source_groups.size() ? b.source_groups[i] : velmor_core::unassigned_group_name(l.key_prefix);
  return l;
}

// A label as a capped map will hold it: a new label that finds the map full is "(other)".
template <typename Map>
std::string_view capped_label(const Map& map, std::string_view label) {
  // The string copy and lookup are made only when the map is full. A label that already has a
  // record keeps it even then.
  if (map.size() >= kMaxLabels && map.find(std::string(label)) == map.end()) return kOtherLabel;
  return label;
}

void fold_estimate(std::optional<double>& est, double sample) {
  if (!(sample > 0) || !std::isfinite(sample)) return;
  // A moving average that gives the new sample a quarter of the weight: 0.8 with a sample of 0.4
  // becomes 0.1 + 0.6 = 0.7. The first usable sample is taken whole; zero, negative, NaN and
  // infinite ones were dropped above.
  est = est ? 0.25 * sample + 0.75 * *est : sample;
}

spans::SpanMetadata with_prefixes(spans::SpanMetadata m, const std::string& prefixes) {
  m.emplace_back("consumer_prefixes", prefixes);
  return m;
}

uint64_t at_or_zero(const std::vector<uint64_t>& v, size_t i) { return i < v.size() ? v[i] : uint64_t{0}; }

// The figures of one written batch that every record of it shares.
struct WriteFigures {
  uint64_t logical_bytes = 0;
  uint64_t wire_bytes = 0;
  uint64_t write_start_ns = 0;
  uint64_t write_ns = 0;
};

// Adds one write to the process totals. A merged batch counts as one send however many transfers
// it holds, while the stage times are added per transfer. The differences saturate at 0, so stamps
// that are out of order cannot wrap a counter round.
void add_send_totals(MetricsCounters& m, const CompressedTransfer& b, const WriteFigures& f) {
  constexpr auto relaxed = std::memory_order_relaxed;
  m.bytes_sent.fetch_add(f.logical_bytes, relaxed);
  m.send_count.fetch_add(1, relaxed);
  m.send_ns.fetch_add(f.write_ns, relaxed);
  m.keys_sent.fetch_add(b.values.size(), relaxed);
  m.wire_bytes_sent.fetch_add(f.wire_bytes, relaxed);
  for (const TransferTiming& t : b.timings) {
    m.send_queue_ns.fetch_add(sat_sub(t.compress_start_ns, t.send_start_ns), relaxed);
    m.compress_ns.fetch_add(sat_sub(t.compress_end_ns, t.compress_start_ns), relaxed);
    // Each transfer waits from the end of its own compression to the start of the shared write, so
    // the time spent waiting for a permit counts as write queue.
    m.send_write_queue_ns.fetch_add(sat_sub(f.write_start_ns, t.compress_end_ns), relaxed);
  }
}

// One value of a batch: its bytes, its share of the batch (which the write's time is split by)
// and of its own transfer (which that transfer's stage times are split by).
struct ValueShare {
  uint64_t logical = 0;
  uint64_t wire = 0;
  double of_batch = 0.0;
  double of_transfer = 0.0;
  const velmor_core::CodecBuckets* codecs = nullptr;
};

// Stage times are split by the value's share of its own transfer, the write time by its share of
// the whole batch, because one write serves all merged transfers. The message count is fractional
// for the same reason: the shares of a batch add up to about 1. Each time share is truncated, so
// the parts may fall a few nanoseconds short of the whole.
void add_value_share(TransferPrefixMetrics& r, const ValueShare& v, const TransferTiming& t, const WriteFigures& f) {
  const double u = v.of_transfer;
  r.send_msgs += v.of_batch;
  r.send_keys = sat_add(r.send_keys, 1);
  r.send_logical_bytes = sat_add(r.send_logical_bytes, v.logical);
  r.send_wire_bytes = sat_add(r.send_wire_bytes, v.wire);
  r.send_serialize_ns = sat_add(r.send_serialize_ns, share(u, sat_sub(t.serialize_end_ns, t.serialize_start_ns)));
  r.send_queue_ns = sat_add(r.send_queue_ns, share(u, sat_sub(t.compress_start_ns, t.send_start_ns)));
  r.send_compress_ns = sat_add(r.send_compress_ns, share(u, sat_sub(t.compress_end_ns, t.compress_start_ns)));
  r.send_write_queue_ns = sat_add(r.send_write_queue_ns, share(u, sat_sub(f.write_start_ns, t.compress_end_ns)));
  r.send_write_ns = sat_add(r.send_write_ns, share(v.of_batch, f.write_ns));
  if (!v.codecs) return;
  for (size_t c = 0; c < velmor_core::kCodecCount; ++c) {
    r.codecs.logical[c] = sat_add(r.codecs.logical[c], v.codecs->logical[c]);
    r.codecs.wire[c] = sat_add(r.codecs.wire[c], v.codecs->wire[c]);
    r.codecs.count[c] = sat_add(r.codecs.count[c], v.codecs->count[c]);
  }
}

// Each value into the records of its consumer prefix and group, alone and paired with its
// source, under the four maps' locks taken together.
void record_label_metrics(MetricsCounters& m, const CompressedTransfer& b, const std::vector<ValueLabels>& labels,
                          const WriteFigures& f) {
  const PreCompressedReceiveData& pre = b.precompressed;
  const size_t n = b.values.size();
  const uint64_t S = f.logical_bytes;
  // scoped_lock takes the four mutexes with deadlock avoidance, whatever order other code uses.
  // Holding them together keeps a reader that locks them all from seeing a value in one map and
  // not yet in another.
  std::scoped_lock lock(m.transfer_prefixes.mutex, m.transfer_source_prefixes.mutex, m.transfer_groups.mutex,
                        m.transfer_source_groups.mutex);
  size_t i = 0;
  for (const TransferTiming& t : b.timings) {
    // The value index runs on across transfers while k counts within one: key counts of 2 and 3
    // give values 0-1 and 2-4. The bound on i stops the walk if the counts add up to more than the
    // values there are.
    for (uint64_t k = 0; k < t.key_count && i < n; ++k, ++i) {
      const ValueLabels& l = labels[i];
      ValueShare v;
      v.logical = at_or_zero(pre.logical_sizes, i);
      v.wire = at_or_zero(pre.wire_sizes, i);
      // For 30 bytes in a transfer of 60 within a batch of 120, the batch share is 0.25 and the
      // transfer share 0.5. With no bytes at all the values share evenly, which also avoids
      // dividing by zero.
      v.of_batch = S != 0 ? static_cast<double>(v.logical) / static_cast<double>(S)
                          : 1.0 / static_cast<double>(std::max<size_t>(n, 1));
      v.of_transfer = t.logical_bytes != 0 ? static_cast<double>(v.logical) / static_cast<double>(t.logical_bytes)
                                           : 1.0 / static_cast<double>(t.key_count);
      v.codecs = i < pre.codecs.size() ? &pre.codecs[i] : nullptr;
      // The cap is decided on the single-label maps and its result reused for the paired ones, so
      // a value is filed under the same consumer label in both.
      const std::string_view prefix = capped_label(m.transfer_prefixes.map, l.consumer_prefix.view());
      const std::string_view group = capped_label(m.transfer_groups.map, l.consumer_group.view());
      // The four pointers lead into four different maps, so making a later entry cannot move a
      // record found earlier.
      TransferPrefixMetrics* recs[4] = {
          &transfer_prefix_entry(m.transfer_prefixes.map, prefix),
          &transfer_source_prefix_entry(m.transfer_source_prefixes.map, prefix, l.key_prefix),
          &transfer_prefix_entry(m.transfer_groups.map, group),
          &transfer_source_prefix_entry(m.transfer_source_groups.map, group, l.source_group.view()),
      };
      for (TransferPrefixMetrics* r : recs) add_value_share(*r, v, t, f);
    }
  }
}

// Each value's measured ratios, then the compressor's final estimates, folded into its key
// prefix's compression estimates (a new prefix finding the map full is not kept).
void fold_compression_estimates(MetricsCounters& m, const PreCompressedReceiveData& pre,
                                const std::vector<ValueLabels>& labels) {
  std::lock_guard<std::mutex> lock(m.compression_estimates.mutex);
  auto& map = m.compression_estimates.map;
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string prefix(labels[i].key_prefix);
    auto it = map.find(prefix);
    if (it == map.end()) {
      // Only the new prefix is passed over; the loop goes on because later values may belong to
      // prefixes already in the map.
      if (map.size() >= kMaxLabels) continue;
      it = map.emplace(prefix, PrefixEstimates{}).first;
    }
    PrefixEstimates& e = it->second;
    if (i < pre.codecs.size()) {
      const velmor_core::CodecBuckets& cb = pre.codecs[i];
      auto sample = [&](size_t codec, std::optional<double>& est) {
        // The ratio is wire over logical bytes, so 40 stored for 100 gives 0.4 and smaller is
        // better. A codec that took no bytes of this value has no ratio and leaves its estimate
        // alone.
        if (cb.logical[codec] != 0)
          fold_estimate(est, static_cast<double>(cb.wire[codec]) / static_cast<double>(cb.logical[codec]));
      };
      // The numbers index the codec buckets, whose order differs from the order of these calls.
      // Bucket 0 holds raw buffers, which need no estimate.
      sample(1, e.lz4);
      sample(3, e.zstd);
      sample(2, e.lz4_shuffle);
      sample(4, e.zstd_shuffle);
    }
    // Folded after the measured ratio and therefore heavier: when both exist for a codec, the old
    // estimate keeps 0.5625 of the weight, the measurement gets 0.1875 and the final estimate
    // 0.25.
    if (i < pre.estimates.size() && pre.estimates[i]) {
      const CompressionEstimates& fin = *pre.estimates[i];
      fold_estimate(e.lz4, fin.lz4);
      fold_estimate(e.zstd, fin.zstd);
      if (fin.lz4_shuffle) fold_estimate(e.lz4_shuffle, *fin.lz4_shuffle);
      if (fin.zstd_shuffle) fold_estimate(e.zstd_shuffle, *fin.zstd_shuffle);
    }
  }
}

// Four spans per transfer of the batch (its queue, write queue, serialization, compression),
// then one for the batch's write.
void record_send_spans(const CompressedTransfer& b, const std::vector<ValueLabels>& labels,
                       const velmor_comm::WriteTimes& times, const WriteFigures& f) {
  const size_t n = b.values.size();
  const uint64_t ws = f.write_start_ns;
  std::vector<std::string> all_keys;
  std::string all_prefixes;
  size_t i = 0;
  // As in record_label_metrics, the key counts cut the batch back into its transfers, so each span
  // names only the keys of its own transfer.
  for (const TransferTiming& t : b.timings) {
    std::vector<std::string> keys;
    std::string prefixes;
    for (uint64_t k = 0; k < t.key_count && i < n; ++k, ++i) {
      keys.emplace_back(std::get<0>(b.values[i]).view());
      if (!prefixes.empty()) prefixes += ',';
      prefixes += labels[i].consumer_prefix.view();
    }
    const spans::SpanMetadata bytes = spans::byte_metadata(t.logical_bytes, t.wire_bytes);
    spans::record_closed_span("tcp.send.queue", t.send_start_ns, t.compress_start_ns, t.logical_bytes, keys,
                with_prefixes(bytes, prefixes));
    spans::record_closed_span("tcp.send.write_queue", t.compress_end_ns, ws, t.logical_bytes, keys, with_prefixes(bytes, prefixes));
    spans::record_closed_span("tcp.send.serialize", t.serialize_start_ns, t.serialize_end_ns, t.logical_bytes, keys,
                with_prefixes({}, prefixes));
    // The last user of keys, which is why it may move the list; the three calls above pass copies.
    // A span added after this one would find the list empty.
    spans::record_closed_span("tcp.send.compress", t.compress_start_ns, t.compress_end_ns, t.logical_bytes, std::move(keys),
                with_prefixes(bytes, prefixes));
  }
  for (size_t j = 0; j < n; ++j) {
    all_keys.emplace_back(std::get<0>(b.values[j]).view());
    if (j != 0) all_prefixes += ',';
    all_prefixes += labels[j].consumer_prefix.view();
  }
  spans::record_closed_span("tcp.send.write", times.write_start_ns, times.write_end_ns, f.logical_bytes,
                            std::move(all_keys),
                            with_prefixes(spans::byte_metadata(f.logical_bytes, f.wire_bytes), all_prefixes));
}

}  // namespace

// Records a finished write in the counters, the label records and the compression estimates, and
// as spans when tracing is on. The times are those the connection reported for the write itself,
// so waiting for the limiter is not part of them.
void record_successful_write(MetricsCounters& m, const CompressedTransfer& b, const velmor_comm::WriteTimes& times) {
  const PreCompressedReceiveData& pre = b.precompressed;
  const size_t n = b.values.size();
  WriteFigures f;
  f.logical_bytes = pre.total_bytes;
  f.write_ns = sat_sub(times.write_end_ns, times.write_start_ns);
  f.write_start_ns = times.write_start_ns;
  for (size_t i = 0; i < n; ++i) f.wire_bytes = sat_add(f.wire_bytes, at_or_zero(pre.wire_sizes, i));
  add_send_totals(m, b, f);

  std::vector<ValueLabels> labels;
  labels.reserve(n);
  // The labels are worked out once, before any metrics lock is taken, then shared by the label
  // records, the estimates and the spans.
  for (size_t i = 0; i < n; ++i) labels.push_back(labels_of(b, i));
  record_label_metrics(m, b, labels, f);
  fold_compression_estimates(m, pre, labels);

  // The counters above are updated even for a batch without logical bytes; such a batch only
  // leaves no spans.
  if (!spans::tracing_enabled() || f.logical_bytes == 0) return;
  record_send_spans(b, labels, times, f);
}

// ---- the two stages ---------------------------------------------------------------------------

namespace {

// What both coroutines of a pipeline need. They hold it through a shared_ptr because they run
// detached and may outlive the PeerSendPipeline object.
struct StageShared {
  std::shared_ptr<MetricsCounters> metrics;
  OutboundSender outbound;
  TaskKey worker_address;
  // The connection hands values over within the process: nothing is compressed.
  bool as_values = false;
};

// A transfer that travels as its values, buffers shared: counted as sent raw.
PreCompressedReceiveData values_record(std::span<const KeyedValue> values) {
  PreCompressedReceiveData out;
  out.as_values = true;
  out.compress_start_ns = spans::now_ns();
  // One empty frame list and one absent estimate per value: nothing is compressed, yet the lists
  // must match the values in length. The compressed-bytes gauge of such a transfer is therefore 0.
  out.compressed.resize(values.size());
  out.estimates.assign(values.size(), std::nullopt);
  for (const KeyedValue& kv : values) {
    const velmor_core::SerializedValue& v = std::get<1>(kv);
    velmor_core::CodecBuckets buckets;
    const uint64_t size = v.logical_size(std::get<2>(kv));
    if (v.in_process) {
      // Shared as it is: counted as one raw buffer of its size.
      buckets.logical[0] = buckets.wire[0] = size;
      buckets.count[0] = 1;
    }
    // A spilled value read back for a worker of this process arrives with buffers rather than as a
    // shared object; each buffer counts as raw, with equal logical and wire bytes.
    for (const velmor_core::SharedBytes& b : v.buffers) {
      buckets.logical[0] = sat_add(buckets.logical[0], b.size());
      buckets.wire[0] = sat_add(buckets.wire[0], b.size());
      buckets.count[0] += 1;
    }
    out.logical_sizes.push_back(size);
    out.wire_sizes.push_back(size);
    out.codecs.push_back(buckets);
    out.total_bytes = sat_add(out.total_bytes, size);
  }
  out.compress_end_ns = spans::now_ns();
  return out;
}

// Frames at least this long time the link well enough to sample its speed from the write:
// shorter ones fit in the sockets' buffers and would look faster than the link.
constexpr uint64_t kSendSampleMin = uint64_t{16} << 20;

// Each value's four compression estimates from its key prefix's record; an estimate the record
// lacks, and every estimate of a prefix without one, is the cold ratio.
std::vector<std::optional<CompressionEstimates>> estimates_for(MetricsCounters& metrics,
                                                               const std::vector<KeyedValue>& values, double cold) {
  std::vector<std::optional<CompressionEstimates>> estimates;
  estimates.reserve(values.size());
  // Held only while the estimates are copied out, so compression itself runs without the lock and
  // works on a snapshot.
  std::lock_guard<std::mutex> lock(metrics.compression_estimates.mutex);
  const auto& map = metrics.compression_estimates.map;
  for (const KeyedValue& v : values) {
    // Every value gets a filled-in set of estimates. A prefix with a measured lz4 ratio of 0.4 and
    // nothing else gets 0.4 for lz4 and the cold ratio for the other three.
    CompressionEstimates e{cold, cold, cold, cold};
    if (!map.empty()) {
      auto it = map.find(std::string(velmor_core::key_split(std::get<0>(v).view())));
      if (it != map.end()) {
        e.lz4 = it->second.lz4.value_or(cold);
        e.zstd = it->second.zstd.value_or(cold);
        e.lz4_shuffle = it->second.lz4_shuffle.value_or(cold);
        e.zstd_shuffle = it->second.zstd_shuffle.value_or(cold);
      }
    }
    estimates.push_back(e);
  }
  return estimates;
}

// Borrowed buffers are Python objects: let go of them together, now that their bytes are
// compressed (only the headers are written from the values).
void release_zero_copy_owners(std::vector<KeyedValue>& values) {
  std::vector<void*> owners;
  for (KeyedValue& v : values) {
    for (auto& z : std::get<1>(v).zero_copy_buffers) {
      // release() gives up the reference without dropping it, so from here until decref_now the
      // list holds those references. A null owner has nothing to drop.
      if (void* o = z.owner.release()) owners.push_back(o);
    }
    std::get<1>(v).zero_copy_buffers.clear();
  }
  if (!owners.empty()) velmor_core::decref_now(owners);
}

// The job the blocking pool runs for one transfer; a failure comes back as its text.
auto compression_job(std::shared_ptr<PreparedTransfer> job, std::vector<std::optional<CompressionEstimates>> estimates,
                     double bandwidth, const PrecompressFn& precompress) {
  // The closure holds its own handle on the transfer, so the values stay alive while the pool
  // thread reads them, even if the waiting coroutine goes away first.
  return [job = std::move(job), estimates = std::move(estimates), bandwidth,
          precompress]() -> velmor_base::Result<PreCompressedReceiveData, std::string> {
    try {
      PreCompressedReceiveData out = precompress(job->values, estimates, bandwidth);
      // Must come after precompress, which still reads the borrowed buffers.
      release_zero_copy_owners(job->values);
      return out;
    } catch (...) {
      // Any exception becomes text here, so compress_stage has a single failure path and can
      // report the keys.
      return Err(velmor_base::exception_message(std::current_exception()));
    }
  };
}

// The transfer as the writer takes it: its compressed bytes held by a guard, its timing, its
// values and labels moved over from `job`.
CompressedTransfer compressed_transfer(PreparedTransfer& job, PreCompressedReceiveData precompressed,
                                       std::vector<CurrentBytes> serialized_guards,
                                       const std::shared_ptr<MetricsCounters>& metrics) {
  CompressedTransfer ct;
  ct.precompressed = std::move(precompressed);
  uint64_t compressed_bytes = 0;
  // The guard counts the bytes of the frames held in memory, while the wire bytes of the timing
  // below come from the recorded wire sizes.
  for (const auto& frames : ct.precompressed.compressed)
    for (const auto& f : frames) compressed_bytes = sat_add(compressed_bytes, f.size());
  ct.compressed_guards.emplace_back(metrics, CurrentBytesKind::TransferSendCompressed, compressed_bytes);
  ct.serialized_guards = std::move(serialized_guards);
  TransferTiming t;
  // The recording functions later cut a merged batch by this count, so keys must have exactly one
  // entry per value, as label_values builds them.
  t.key_count = job.keys.size();
  // Read from ct, because the parameter has already been moved from.
  t.logical_bytes = ct.precompressed.total_bytes;
  for (uint64_t w : ct.precompressed.wire_sizes) t.wire_bytes = sat_add(t.wire_bytes, w);
  t.send_start_ns = job.send_start_ns;
  t.serialize_start_ns = job.serialize_start_ns;
  t.serialize_end_ns = job.serialize_end_ns;
  t.compress_start_ns = ct.precompressed.compress_start_ns;
  t.compress_end_ns = ct.precompressed.compress_end_ns;
  ct.timings.push_back(t);
  ct.values = std::move(job.values);
  ct.target = std::move(job.target);
  ct.from = std::move(job.from);
  ct.consumer_prefixes = std::move(job.consumer_prefixes);
  ct.consumer_groups = std::move(job.consumer_groups);
  ct.source_groups = std::move(job.source_groups);
  ct.keys = std::move(job.keys);
  ct.send_start_ns = job.send_start_ns;
  ct.metrics_epoch = job.metrics_epoch;
  return ct;
}

// Compresses one transfer at a time, so transfers reach the writer in the order they were
// submitted. While the writer is busy this stage can work ahead until the hand-over queue is full,
// then it waits, and so in turn do the submitters.
rt::Task<void> compress_stage(rt::Receiver<PreparedTransfer> rx, rt::Sender<CompressedTransfer> tx,
                              std::shared_ptr<StageShared> shared, std::shared_ptr<rt::BlockingPool> pool,
                              PrecompressFn precompress) {
  const std::shared_ptr<MetricsCounters>& metrics = shared->metrics;
  for (;;) {
    std::optional<PreparedTransfer> next = co_await rx.recv();
    // No transfer means that the sending ends are gone and the queue is drained. Leaving drops tx,
    // which ends the writer the same way.
    if (!next) break;
    auto job = std::make_shared<PreparedTransfer>(std::move(*next));
    std::vector<CurrentBytes> serialized_guards;
    // The guard moves out of the job into this round of the loop, so the serialized bytes stay on
    // the gauge until the transfer has been written or has failed.
    if (job->bytes_guard) serialized_guards.push_back(std::move(*job->bytes_guard));
    job->bytes_guard.reset();
    // Borrowed regions become shared buffers holding their owners, without a copy: a raw
    // frame then sends them from where they lie, and in process they travel as they are.
    for (KeyedValue& v : job->values) std::get<1>(v).adopt_zero_copy_buffers();

    // A configured bandwidth wins over the measured one. It is read anew for each transfer, so a
    // speed learnt from a recent write affects the next compression.
    const double bandwidth =
        net_bandwidth_override().value_or(metrics->measured_net_bandwidth.load(std::memory_order_relaxed));
    const double cold = velmor_comm::get_cold_ratio();
    auto estimates = estimates_for(*metrics, job->values, cold);
    velmor_base::Result<PreCompressedReceiveData, std::string> compressed = Err(std::string());
    if (shared->as_values) {
      // Runs inline: it only counts bytes, so there is nothing worth a trip to the blocking pool.
      compressed = values_record(job->values);
    } else {
      auto compressing = rt::spawn_blocking(*pool, compression_job(job, std::move(estimates), bandwidth, precompress));
      compressed = co_await std::move(compressing);
    }
    if (!compressed) {
      // Reported at once: waiting for the scheduler's transfer lease could mean waiting for
      // ever when the lease is switched off.
      VELMOR_ERROR(kTarget, fmt::format("Peer send compression job failed: {}", compressed.error()));
      // The dead flag stays unset: a compression failure concerns this transfer alone, the
      // connection is untouched, and the loop goes on with the next one.
      report_failed(shared->outbound, std::move(job->keys), shared->worker_address, job->target,
                    "compression failed: " + compressed.error());
      continue;  // the serialized guard goes back here
    }

    CompressedTransfer ct = compressed_transfer(*job, std::move(compressed).value(), std::move(serialized_guards),
                                                metrics);
    // The emptied shell goes before the send, which may wait while the hand-over queue is full.
    job.reset();
    if (!co_await tx.send(std::move(ct))) break;  // the writer is gone
  }
}

struct WriterState {
  settings::Duration limit;
  rt::Receiver<CompressedTransfer> rx;
  std::shared_ptr<velmor_comm::Comm> comm;
  std::shared_ptr<StageShared> shared;
  // Set by the writer and read by the manager through the pipeline object, which holds the same
  // flag.
  std::shared_ptr<std::atomic<bool>> dead;
  // The same limiter serves all pipelines of a manager, so it bounds the writes across
  // destinations and not just within one.
  std::shared_ptr<rt::Semaphore> limiter;
  // When absent, the process-wide peer_merge_bytes() setting applies.
  std::optional<uint64_t> merge_bytes;
};

// Takes the transfers already queued into `batch` while its serialized bytes stay below the
// merge size; a transfer of another metrics epoch is kept for the next batch.
void merge_queued(CompressedTransfer& batch, rt::Receiver<CompressedTransfer>& rx,
                  std::optional<CompressedTransfer>& pending, uint64_t limit) {
  // The size is tested before a transfer is taken, not after, so a batch may pass the limit by one
  // transfer. With a limit of 100 and a batch of 60, a queued 70 is still taken, giving 130, and
  // the next one waits.
  uint64_t total = batch.precompressed.total_bytes;
  while (total < limit) {
    // Does not wait for more: merging uses only what is already there and so does not delay the
    // write.
    auto next = rx.try_recv();
    if (!next) return;
    CompressedTransfer t = std::move(next).value();
    // The writer decides by one epoch whether the whole batch is recorded, so epochs must not mix.
    // The transfer has already left the queue and is parked in pending, which write_worker looks
    // at before the queue; this keeps the order.
    if (t.metrics_epoch != batch.metrics_epoch) {
      pending = std::move(t);
      return;
    }
    const uint64_t bytes = t.precompressed.total_bytes;
    append_transfer(batch, std::move(t));
    total = sat_add(total, bytes);
  }
}

rt::Task<void> write_worker(WriterState st) {
  StageShared& sh = *st.shared;
  auto report = [&](CompressedTransfer& batch, std::string reason) {
    report_failed(sh.outbound, std::move(batch.keys), sh.worker_address, batch.target, std::move(reason));
  };
  std::optional<CompressedTransfer> pending;
  for (;;) {
    std::optional<CompressedTransfer> batch;
    if (pending) {
      batch = std::move(pending);
      pending.reset();
    } else {
      batch = co_await st.rx.recv();
      if (!batch) break;
    }
    // The loop does not stop after a failure but keeps draining the queue, so transfers submitted
    // before the manager noticed still get their keys reported.
    if (st.dead->load()) {
      report(*batch, "peer send pipeline already failed");
      continue;
    }
    if (!st.comm) {
      st.dead->store(true);
      report(*batch, "peer send pipeline connection already closed");
      continue;
    }
    // The permit is awaited before merging, so transfers that arrive during the wait can still
    // join this batch.
    std::optional<rt::SemaphorePermit> permit = co_await st.limiter->acquire();
    if (!permit) {
      st.dead->store(true);
      report(*batch, "peer write limiter closed");
      continue;
    }
    merge_queued(*batch, st.rx, pending, st.merge_bytes ? *st.merge_bytes : peer_merge_bytes());

    // A reference into batch, which therefore has to stay in place until the write and its
    // recording are over; the reset at the end of the loop is the first point where it may go.
    const CompressedTransfer& b = *batch;
    // Three outcomes are told apart below: text in failure means an exception, an empty written
    // with no such text means a timeout, and otherwise written holds the connection's own success
    // or error.
    std::optional<velmor_comm::CommResult<velmor_comm::WriteTimes>> written;
    std::string failure;
    try {
      written = co_await rt::with_timeout_try_first(
          st.limit.to_chrono(),
          st.comm->send_precompressed(b.target, b.values, b.consumer_prefixes, b.consumer_groups, b.source_groups,
                                      b.from, b.send_start_ns, b.metrics_epoch, b.precompressed));
    } catch (...) {
      // Counted as a failed write so that the keys are still reported.
      failure = velmor_comm::CommError::io(velmor_base::exception_message(std::current_exception())).debug();
    }
    if (failure.empty() && !written) {
      const std::string limit = short_duration(st.limit);
      VELMOR_ERROR(kTarget, fmt::format("Pipeline write to {} timed out after {}", b.target.view(), limit));
      // The flag is set before the report goes out, so a request sent in answer to that report
      // already finds the pipeline dead and gets a new connection. A write that was cut off may
      // have left part of a message on the stream, so the connection is closed, not reused.
      st.dead->store(true);
      st.comm->close();
      st.comm.reset();
      report(*batch, "write timed out after " + limit);
    } else if (!failure.empty() || !written->ok()) {
      // No text yet means that the write itself returned an error, rather than throwing one.
      if (failure.empty()) failure = written->error().debug();
      VELMOR_ERROR(kTarget, fmt::format("Pipeline write to {} failed: {}", b.target.view(), failure));
      st.dead->store(true);
      st.comm->close();
      st.comm.reset();
      report(*batch, "write failed: " + failure);
    } else {
      // The write itself times the link, so a worker that only sends learns its speed too.
      const velmor_comm::WriteTimes& t = written->value();
      uint64_t wire = 0;
      for (uint64_t w : b.precompressed.wire_sizes) wire = sat_add(wire, w);
      // Values passed within the process say nothing about a link, less than 16 MiB is too short
      // to time it, and the end must lie after the start so that the elapsed time is not zero or
      // wrapped round.
      if (!sh.as_values && wire >= kSendSampleMin && t.write_end_ns > t.write_start_ns) {
        MetricsCounters& m = *sh.metrics;
        m.measured_net_bandwidth.store(
            updated_bandwidth(m.measured_net_bandwidth.load(), wire, t.write_end_ns - t.write_start_ns));
      }
      // A batch from an older epoch was still sent but is left out of the records: with the
      // counters at epoch 4, a batch of epoch 3 is skipped. The bandwidth sample above does not
      // depend on the epoch.
      if (b.metrics_epoch >= sh.metrics->metrics_epoch.load(std::memory_order_relaxed))
        record_successful_write(*sh.metrics, b, t);
    }
    // Both go before the next wait. A permit kept here would hold up other destinations, and a
    // batch kept would leave its bytes in memory and on the gauges while this writer is idle.
    permit.reset();
    batch.reset();
  }
}

}  // namespace

std::shared_ptr<PeerSendPipeline> PeerSendPipeline::create(const rt::Executor& executor,
                                                           std::shared_ptr<velmor_comm::Comm> comm,
                                                           std::shared_ptr<MetricsCounters> metrics,
                                                           OutboundSender outbound, TaskKey worker_address,
                                                           std::shared_ptr<rt::Semaphore> write_limiter,
                                                           PipelineOptions options) {
  // Each queue holds 8 transfers. When the peer is slow the second fills first, then the first,
  // and then submit() waits, which bounds the data held per destination.
  auto [sub_tx, sub_rx] = rt::make_queue<PreparedTransfer>(8);
  auto [hand_tx, hand_rx] = rt::make_queue<CompressedTransfer>(8);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  const settings::Duration limit = options.send_timeout ? *options.send_timeout : peer_send_timeout();
  // Asked before comm is moved into the writer below.
  const bool as_values = velmor_comm::passes_values(*comm);
  auto shared =
      std::make_shared<StageShared>(StageShared{metrics, std::move(outbound), std::move(worker_address), as_values});
  PrecompressFn precompress = options.precompress ? std::move(options.precompress) : PrecompressFn(
      [](std::span<const KeyedValue> values, std::span<const std::optional<CompressionEstimates>> estimates,
         double bandwidth) { return velmor_comm::precompress_receive_data(values, estimates, bandwidth); });
  // Neither coroutine holds the pipeline object or a sender of its input queue. Once the last
  // sub_tx is dropped, the compressing stage drains and ends, which closes the hand-over queue and
  // ends the writer after it.
  rt::spawn_detached(executor, compress_stage(std::move(sub_rx), std::move(hand_tx), shared,
                                              pool_or_default(std::move(options.pool)),
                                              std::move(precompress)));
  rt::spawn_detached(executor, write_worker(WriterState{limit, std::move(hand_rx), std::move(comm), shared, dead,
                                                        std::move(write_limiter), options.merge_bytes}));
  auto p = std::make_shared<PeerSendPipeline>(PeerSendPipeline{std::move(sub_tx), std::move(metrics), std::move(dead)});
  return p;
}

rt::Task<bool> PeerSendPipeline::submit(PreparedTransfer transfer) {
  // Waits while the queue is full. False means that the transfer was not taken; since it was moved
  // in, a caller that must report its keys needs its own copy of them.
  co_return co_await sender.send(std::move(transfer));
}

// ---- the manager ------------------------------------------------------------------------------

std::shared_ptr<SendPipelineManager> SendPipelineManager::create(const rt::Executor& executor,
                                                                 std::shared_ptr<velmor_comm::Transport> transport,
                                                                 std::shared_ptr<MetricsCounters> metrics,
                                                                 OutboundSender outbound, TaskKey worker_address,
                                                                 PipelineOptions options,
                                                                 std::optional<uint64_t> write_permits) {
  std::shared_ptr<SendPipelineManager> m(new SendPipelineManager());
  m->executor_ = executor;
  m->transport_ = std::move(transport);
  m->metrics_ = std::move(metrics);
  m->outbound_.emplace(std::move(outbound));
  m->worker_address_ = std::move(worker_address);
  // An explicit count is forced into the range from 1 to the maximum, so 0 gives one permit;
  // without one the environment setting decides.
  const uint64_t permits =
      write_permits ? std::clamp<uint64_t>(*write_permits, 1, kMaxWriteLimiterPermits) : peer_write_concurrency();
  m->write_limiter_ = std::make_shared<rt::Semaphore>(permits);
  m->options_ = std::move(options);
  return m;
}

bool SendPipelineManager::shares_values_with(std::string_view destination) const {
  // Both must hold: the option allows sharing and the address lies in this process.
  // execute_send_data_to_worker_pipelined uses the answer to skip serialization.
  return options_.share_in_process && velmor_comm::is_in_process_address(destination);
}

rt::Task<velmor_base::Result<std::shared_ptr<PeerSendPipeline>, std::string>> SendPipelineManager::get_pipeline(
    std::string destination) {
  // Takes the live pipeline, evicting a dead one; none when there is no live one.
  auto live = [&]() -> std::shared_ptr<PeerSendPipeline> {
    // Must run with pipelines_mutex_ held, as both callers do. Erasing a dead pipeline drops only
    // the map's handle; its coroutines still drain what was queued.
    auto it = pipelines_.find(destination);
    if (it == pipelines_.end()) return nullptr;
    if (!it->second->dead->load()) return it->second;
    VELMOR_INFO(kTarget, fmt::format("Evicting dead send pipeline to {}, reconnecting", destination));
    pipelines_.erase(it);
    return nullptr;
  };
  {
    auto g = co_await pipelines_mutex_.lock();
    if (auto p = live()) co_return p;
  }
  std::shared_ptr<rt::AsyncMutex> connect_lock;
  {
    // One lock per destination: several requests for the same peer make one connection, and a slow
    // connect holds up no other peer. The handle is copied out so that the map's mutex is free
    // again before the wait below.
    auto g = co_await connect_locks_mutex_.lock();
    auto& slot = connect_locks_[destination];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    connect_lock = slot;
  }
  auto connecting = co_await connect_lock->lock();
  {
    auto g = co_await pipelines_mutex_.lock();
    // Looked up again, because the request that held the connect lock before this one may have
    // made the pipeline meanwhile. Without this check each waiter would open a connection of its
    // own.
    if (auto p = live()) co_return p;
  }
  // pipelines_mutex_ is not held over the connect, so lookups for other peers go on. On failure
  // nothing is stored, and the next waiter for this peer tries for itself.
  auto comm = co_await transport_->connect(destination);
  if (!comm) {
    co_return Err(fmt::format("Failed to connect to {}: {}", destination, comm.error().debug()));
  }
  auto pipeline = PeerSendPipeline::create(executor_, std::shared_ptr<velmor_comm::Comm>(std::move(comm).value()),
                                           metrics_, *outbound_, worker_address_, write_limiter_, options_);
  {
    auto g = co_await pipelines_mutex_.lock();
    // The connect lock is still held here, so a waiter cannot look before the new pipeline is in
    // the map.
    pipelines_[destination] = pipeline;
  }
  co_return pipeline;
}

// ---- gathering --------------------------------------------------------------------------------

namespace {

struct GatheredValue {
  TaskKey key;
  velmor_core::DataValue value;
  int64_t nbytes = 0;
};

struct SpilledSource {
  std::string path;
  TaskKey key;
  uint64_t size = 0;
};

// A value the serializer refused. report_serialize_failures sends the error text as the traceback
// of the TaskErred message.
struct GatherFailure {
  velmor_core::Bytes exception;
  std::string error;
  TaskKey key;
};

std::string key_list(std::span<const TaskKey> keys) {
  std::vector<std::string_view> v;
  v.reserve(keys.size());
  for (const TaskKey& k : keys) v.push_back(k.view());
  return velmor_base::debug_string(v);
}

// Text by key, paired by position up to the shorter list; a key listed twice takes the later.
std::unordered_map<TaskKey, TaskKey, velmor_core::TaskKeyHash> pair_up(const std::vector<TaskKey>& keys,
                                                                      const std::vector<TaskKey>& texts) {
  std::unordered_map<TaskKey, TaskKey, velmor_core::TaskKeyHash> out;
  const size_t n = std::min(keys.size(), texts.size());
  for (size_t i = 0; i < n; ++i) out[keys[i]] = texts[i];
  return out;
}

void push_failed(OutboundSender& outbound, std::vector<TaskKey> keys, const TaskKey& from, const TaskKey& to,
                 std::string reason) {
  report_failed(outbound, std::move(keys), from, to, std::move(reason));
}

// Keys marked present, by key (a key listed twice is marked once).
using KeyMarks = std::unordered_map<TaskKey, int, velmor_core::TaskKeyHash>;

// The requested keys' values held in memory (cloned) and their spill files, in request order;
// keys freed while in flight and keys held nowhere are left out. The caller holds the state lock.
void gather_sources(const velmor_core::worker::WorkerStateData& s, const std::vector<TaskKey>& keys,
                    std::vector<GatheredValue>& in_memory, std::vector<SpilledSource>& on_disk) {
  for (const TaskKey& key : keys) {
    // A key freed in the middle of a move may still have an entry in one of the tables; it counts
    // as gone, and the caller later reports it as not found.
    if (s.freed_while_spilling.contains(key) || s.freed_while_unspilling.contains(key) ||
        s.freed_while_receiving.contains(key))
      continue;
    // Memory is tried first, so a key that also has a spill file is not read from disk. A value
    // without a recorded size is sent with size 0.
    if (auto it = s.data.find(key); it != s.data.end()) {
      auto size = s.data_sizes.find(key);
      in_memory.push_back(GatheredValue{key, it->second, size == s.data_sizes.end() ? 0 : size->second});
    } else if (auto sp = s.spilled.find(key); sp != s.spilled.end()) {
      on_disk.push_back(SpilledSource{sp->second.path, key, static_cast<uint64_t>(sp->second.size)});
    }
  }
}

// Serializes the values gathered from memory, or, for a worker of this process, shares them as
// they are; a value the hook refuses becomes a failure.
void serialize_gathered(std::vector<GatheredValue>& in_memory, bool in_process, const SerializerHook& serializer,
                        std::vector<KeyedValue>& serialized, std::vector<GatherFailure>& failures) {
  for (GatheredValue& g : in_memory) {
    if (in_process) {
      SerializedValue shared;
      // The clone moves into a shared constant object, so the serializer hook is not called for a
      // worker of this process.
      shared.in_process = std::make_shared<const velmor_core::DataValue>(std::move(g.value));
      serialized.emplace_back(g.key, std::move(shared), g.nbytes);
      continue;
    }
    SerializeResult r = (*serializer)(g.key, g.value);
    if (r) {
      serialized.emplace_back(g.key, std::move(r).value(), g.nbytes);
    } else {
      SerializeFailure e = std::move(r).error();
      failures.push_back(GatherFailure{std::move(e.exception), std::move(e.traceback), g.key});
    }
  }
}

// One error line for the run, then a TaskErred per key (its exception and text move out).
void report_serialize_failures(OutboundSender& outbound, std::vector<GatherFailure>& failures,
                               const std::string& to_worker, const TaskKey& own_address) {
  std::string listed;
  for (const GatherFailure& f : failures) {
    if (!listed.empty()) listed += "; ";
    listed += fmt::format("{}: {}", f.key.view(), f.error);
  }
  VELMOR_ERROR("transfer", fmt::format("failed to serialize {} key(s) for transfer to {}: {}", failures.size(),
                                       to_worker, listed));
  // A second pass, because the exception and text are moved out here and the log line above needed
  // the text of all failures. The key is copied, not moved, since failed_key_marks reads it
  // afterwards.
  for (GatherFailure& f : failures) {
    velmor_core::to_scheduler::TaskErred msg;
    msg.key = f.key;
    msg.worker = own_address;
    msg.exception = std::move(f.exception);
    msg.traceback = std::move(f.error);
    (void)outbound.push(OutboundMessage(std::move(msg)));
  }
}

KeyMarks failed_key_marks(const std::vector<GatherFailure>& failures) {
  KeyMarks failed_keys;
  for (const GatherFailure& f : failures) failed_keys[f.key] = 1;
  return failed_keys;
}

// Nothing to send: every key that did not fail to serialize is reported not found. Without
// serialization failures the report goes out even for an empty request.
void report_nothing_transferable(OutboundSender& outbound, const SendDataRequest& req, const KeyMarks& failed_keys,
                                 bool any_failed, const TaskKey& own_address) {
  VELMOR_WARN(kTarget, fmt::format("SendDataToWorker: no transferable data found for keys {}", key_list(req.keys)));
  std::vector<TaskKey> rest;
  for (const TaskKey& k : req.keys)
    if (!failed_keys.contains(k)) rest.push_back(k);
  // With keys a, b and c where a failed to serialize, b and c are reported. If all three failed,
  // nothing goes out here, as their TaskErred messages have already told the scheduler.
  if (!any_failed || !rest.empty())
    push_failed(outbound, std::move(rest), own_address, req.to_worker, "data not found on source worker");
}

// The labels and key of each value to send: the request's texts for the key, else the ones
// derived from it. Returns the keys labelled.
KeyMarks label_values(const SendDataRequest& req, const std::vector<KeyedValue>& serialized, PreparedTransfer& t) {
  // Matched by key, not position: the values come with those from memory first and the spilled
  // ones after, and some may be absent, so their order can differ from the request's.
  const auto prefix_of = pair_up(req.keys, req.consumer_prefixes);
  const auto group_of = pair_up(req.keys, req.consumer_groups);
  const auto source_of = pair_up(req.keys, req.source_groups);
  t.consumer_prefixes.reserve(serialized.size());
  t.consumer_groups.reserve(serialized.size());
  t.source_groups.reserve(serialized.size());
  t.keys.reserve(serialized.size());
  KeyMarks sent_keys;
  for (const KeyedValue& v : serialized) {
    const TaskKey& key = std::get<0>(v);
    sent_keys[key] = 1;
    auto p = prefix_of.find(key);
    TaskKey prefix = p != prefix_of.end() ? p->second : TaskKey(velmor_core::key_split(key.view()));
    auto g = group_of.find(key);
    // The fallback group builds on the consumer prefix just chosen, which may come from the
    // request; the source group below falls back on the key's own prefix instead.
    TaskKey group = g != group_of.end() ? g->second : velmor_core::unassigned_group_name(prefix.view());
    auto sg = source_of.find(key);
    TaskKey source =
        sg != source_of.end() ? sg->second : velmor_core::unassigned_group_name(velmor_core::key_split(key.view()));
    t.consumer_prefixes.push_back(std::move(prefix));
    t.consumer_groups.push_back(std::move(group));
    t.source_groups.push_back(std::move(source));
    // Each of the four lists gets one entry per value, in the order of the values. The metrics and
    // the batch merging rely on that.
    t.keys.push_back(key);
  }
  return sent_keys;
}

// Requested keys neither sent nor failed to serialize (freed, held nowhere, spill file
// unreadable) are reported not found, in request order.
void report_missing_keys(OutboundSender& outbound, const SendDataRequest& req, const KeyMarks& sent_keys,
                         const KeyMarks& failed_keys, const TaskKey& own_address) {
  std::vector<TaskKey> missing;
  // With a, b, c and d requested, a sent and b failed to serialize, c and d are listed. The failed
  // ones are left out because they were already reported as erred.
  for (const TaskKey& k : req.keys)
    if (!sent_keys.contains(k) && !failed_keys.contains(k)) missing.push_back(k);
  if (missing.empty()) return;
  VELMOR_WARN(kTarget, fmt::format("SendDataToWorker: {} of {} keys not found on source, reporting failed: {}",
                                   missing.size(), req.keys.size(), key_list(missing)));
  push_failed(outbound, std::move(missing), own_address, req.to_worker, "data not found on source worker");
}

uint64_t logical_total(const std::vector<KeyedValue>& values) {
  uint64_t total_bytes = 0;
  for (const KeyedValue& v : values) total_bytes = sat_add(total_bytes, std::get<1>(v).logical_size(std::get<2>(v)));
  return total_bytes;
}

}  // namespace

rt::Task<void> execute_send_data_to_worker_pipelined(std::shared_ptr<rt::AsyncMutex> state_mutex,
                                                     std::shared_ptr<velmor_core::worker::WorkerStateData> state,
                                                     SerializerHook serializer,
                                                     std::shared_ptr<SendPipelineManager> manager,
                                                     OutboundSender outbound, TaskKey own_address,
                                                     std::shared_ptr<rt::BlockingPool> pool, SendDataRequest req) {
  const std::string to_worker(req.to_worker.view());
  VELMOR_DEBUG(kTarget, fmt::format("Sending {} to {} (pipelined)", key_list(req.keys), to_worker));

  std::vector<GatheredValue> in_memory;
  std::vector<SpilledSource> on_disk;
  {
    // Held only to clone the values and note the spill paths, so serialization and disk reads run
    // without the state lock. A key freed after this point is still sent from the clone.
    auto g = co_await state_mutex->lock();
    gather_sources(*state, req.keys, in_memory, on_disk);
  }

  std::vector<KeyedValue> serialized;
  std::vector<GatherFailure> failures;
  // A worker of this process takes the value itself: nothing to pickle or copy.
  const bool in_process = manager->shares_values_with(to_worker);
  const uint64_t serialize_start_ns = spans::now_ns();
  serialize_gathered(in_memory, in_process, serializer, serialized, failures);
  in_memory.clear();  // the clones go before the spill files are read
  // Stamped before the spill files are read, so the serialization time does not include disk
  // reads.
  const uint64_t serialize_end_ns = spans::now_ns();
  manager->metrics()->send_serialize_ns.fetch_add(sat_sub(serialize_end_ns, serialize_start_ns),
                                                  std::memory_order_relaxed);

  for (const SpilledSource& src : on_disk) {
    auto reading = read_spill_file(pool_or_default(pool), src.path);
    auto read = co_await std::move(reading);
    if (!read) {
      VELMOR_WARN(kTarget, fmt::format("Failed to read spill file for {}: {}", src.key.view(), read.error().text));
      // The key is simply left out of serialized; the comparison with the request further down
      // finds it missing and reports it.
      continue;
    }
    serialized.emplace_back(src.key, std::move(read.value().value), static_cast<int64_t>(src.size));
  }

  if (!failures.empty()) report_serialize_failures(outbound, failures, to_worker, own_address);
  const KeyMarks failed_keys = failed_key_marks(failures);
  if (serialized.empty()) {
    report_nothing_transferable(outbound, req, failed_keys, !failures.empty(), own_address);
    co_return;
  }

  PreparedTransfer t;
  // Done while serialized still holds the values, which move into the transfer further down.
  const KeyMarks sent_keys = label_values(req, serialized, t);
  // Sent before the pipeline is fetched, so the report on missing keys does not wait for a
  // connection.
  report_missing_keys(outbound, req, sent_keys, failed_keys, own_address);
  const uint64_t total_bytes = logical_total(serialized);

  auto pipeline = co_await manager->get_pipeline(to_worker);
  if (!pipeline) {
    VELMOR_ERROR(kTarget, fmt::format("Failed to get pipeline for {}: {}", to_worker, pipeline.error()));
    // These are just the labelled keys; the missing and the failed ones have been reported above
    // and must not be reported twice.
    push_failed(outbound, std::move(t.keys), own_address, req.to_worker, pipeline.error());
    co_return;
  }

  t.values = std::move(serialized);
  t.target = req.to_worker;
  t.from = own_address;
  // Stamped after the pipeline was obtained, so the queue time derived from it covers the wait in
  // the pipeline and not the time spent connecting.
  t.send_start_ns = spans::now_ns();
  t.metrics_epoch = req.metrics_epoch;
  t.serialize_start_ns = serialize_start_ns;
  t.serialize_end_ns = serialize_end_ns;
  t.total_bytes = total_bytes;
  // Travels inside the transfer: the compressing stage takes it over and the writer's batch gives
  // it back, so the gauge follows the bytes without a matching call here.
  t.bytes_guard.emplace(manager->metrics(), CurrentBytesKind::TransferSendSerialized, total_bytes);
  // Copied before the submit, which moves the transfer away; if the pipeline refuses it, these are
  // the keys to report.
  std::vector<TaskKey> keys = t.keys;
  const size_t count = t.values.size();
  if (!co_await pipeline.value()->submit(std::move(t))) {
    VELMOR_ERROR(kTarget, fmt::format("Failed to submit {} keys to pipeline for {}", count, to_worker));
    push_failed(outbound, std::move(keys), own_address, req.to_worker, "peer send pipeline closed before write");
  }
}

}  // namespace velmor_worker
