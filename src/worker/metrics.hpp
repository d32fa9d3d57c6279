// A worker's transfer and spill statistics: cumulative counters of its peer sends, gauges of
// the bytes held by transfers, spills and unspills in flight, measured bandwidths, per-label
// transfer statistics and per-prefix compression estimates. Shared by every task of one
// worker; counters and gauges are atomics, each map has a mutex of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/metrics.hpp"

namespace velmor_worker {

using velmor_core::SpillPrefixMetrics;
using velmor_core::TransferPrefixMetrics;

// Labels come from peers and task keys: a map takes new labels until it holds this many,
// later new labels are counted under kOtherLabel.
inline constexpr size_t kMaxLabels = 512;
inline constexpr std::string_view kOtherLabel = "(other)";

// One gauge of bytes in flight.
enum class CurrentBytesKind : uint8_t {
  TransferSendSerialized = 0,
  TransferSendCompressed = 1,
  SpillSerialized = 2,
  SpillCompressed = 3,
  UnspillCurrentCompressed = 4,
  UnspillDecompressed = 5,
};
inline constexpr size_t kCurrentBytesKinds = 6;

struct LabelPairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    const size_t a = std::hash<std::string>{}(p.first);
    const size_t b = std::hash<std::string>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

using LabelMap = std::unordered_map<std::string, TransferPrefixMetrics>;
using LabelPairMap =
    std::unordered_map<std::pair<std::string, std::string>, TransferPrefixMetrics, LabelPairHash>;
using SpillPrefixMap = std::unordered_map<std::string, SpillPrefixMetrics>;

// A map with the mutex that guards it.
template <typename M>
struct Guarded {
  std::mutex mutex;
  M map;
};

// Assumed compressed-to-uncompressed ratios of one key prefix, per codec.
struct PrefixEstimates {
  std::optional<double> lz4;
  std::optional<double> zstd;
  std::optional<double> lz4_shuffle;
  std::optional<double> zstd_shuffle;
  friend bool operator==(const PrefixEstimates&, const PrefixEstimates&) = default;
};

struct MetricsCounters {
  Guarded<LabelMap> transfer_prefixes;
  Guarded<LabelPairMap> transfer_source_prefixes;
  Guarded<LabelMap> transfer_groups;
  Guarded<LabelPairMap> transfer_source_groups;
  // Kept across restarts.
  Guarded<std::unordered_map<std::string, PrefixEstimates>> compression_estimates;

  std::atomic<uint64_t> metrics_epoch{0};

  std::atomic<uint64_t> send_serialize_ns{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> counter_bytes_received{0};
  std::atomic<uint64_t> send_count{0};
  std::atomic<uint64_t> send_ns{0};
  std::atomic<uint64_t> keys_sent{0};
  std::atomic<uint64_t> wire_bytes_sent{0};
  std::atomic<uint64_t> send_queue_ns{0};
  std::atomic<uint64_t> send_write_queue_ns{0};
  std::atomic<uint64_t> compress_ns{0};

  // Indexed by CurrentBytesKind.
  std::array<std::atomic<uint64_t>, kCurrentBytesKinds> gauges{};

  // Bytes per second, 0 until measured.
  std::atomic<double> measured_net_bandwidth{0.0};
  std::atomic<double> measured_disk_bandwidth{0.0};

  MetricsCounters() = default;
  MetricsCounters(const MetricsCounters&) = delete;
  MetricsCounters& operator=(const MetricsCounters&) = delete;

  uint64_t gauge(CurrentBytesKind kind) const noexcept {
    return gauges[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  }
  uint64_t gauges_total() const noexcept;

  // Starts a new metrics epoch: zeroes the counters and empties the four transfer maps
  // (one at a time, in field order). Gauges stay, so bytes still in flight are given back
  // by their guards without going below zero; bandwidths and estimates stay too.
  void reset_for_restart(uint64_t epoch);
};

// Accounts `bytes` on one gauge for as long as it lives; moves with the bytes it accounts
// for and is never copied. An empty guard (default-made or moved from) accounts nothing.
class CurrentBytes {
 public:
  CurrentBytes() noexcept = default;
  CurrentBytes(std::shared_ptr<MetricsCounters> metrics, CurrentBytesKind kind, uint64_t bytes) noexcept;
  CurrentBytes(CurrentBytes&& o) noexcept
      : metrics_(std::move(o.metrics_)), bytes_(std::exchange(o.bytes_, 0)), kind_(o.kind_) {}
  CurrentBytes& operator=(CurrentBytes&& o) noexcept;
  CurrentBytes(const CurrentBytes&) = delete;
  CurrentBytes& operator=(const CurrentBytes&) = delete;
  ~CurrentBytes() { reset(); }

  // Gives the bytes back now; the guard is then empty.
  void reset() noexcept;
  uint64_t bytes() const noexcept { return bytes_; }
  CurrentBytesKind kind() const noexcept { return kind_; }

 private:
  std::shared_ptr<MetricsCounters> metrics_;
  uint64_t bytes_ = 0;
  CurrentBytesKind kind_ = CurrentBytesKind::TransferSendSerialized;
};

// Get-or-insert of one label's record; the caller holds the map's mutex (or the worker
// state's, for the spill map). A new label that finds the map full is counted under
// "(other)", so a map holds at most kMaxLabels + 1 entries. Used for the group maps too.
SpillPrefixMetrics& spill_prefix_entry(SpillPrefixMap& map, std::string_view label);
TransferPrefixMetrics& transfer_prefix_entry(LabelMap& map, std::string_view label);
// Keeps the consumer label and folds only the source label into "(other)".
TransferPrefixMetrics& transfer_source_prefix_entry(LabelPairMap& map, std::string_view label,
                                                    std::string_view source_label);

// One disk's cumulative traffic since boot.
struct DiskIo {
  std::string name;
  uint64_t bytes_written = 0;
  uint64_t bytes_read = 0;
};
// (total bytes written, total bytes read), each disk name counted once (the first wins).
std::pair<uint64_t, uint64_t> sum_device_io(const std::vector<DiskIo>& disks);

// The whole disks in a /proc/diskstats text (sectors of 512 bytes); `is_whole_disk`
// decides from a device name.
std::vector<DiskIo> parse_diskstats(std::string_view text, bool (*is_whole_disk)(std::string_view name));
// The system's whole disks: block devices backed by a device (partitions, loop, RAM and
// mapper devices would count the same bytes twice). Empty when unreadable.
std::vector<DiskIo> read_disk_list();

// A decimal gigabytes-per-second setting as bytes per second: none when unset, not a
// number, zero, negative or NaN; infinity passes.
std::optional<double> bandwidth_override(std::string_view env_name);
// VELMOR_DISK_BANDWIDTH_GBPS, read once per process.
std::optional<double> disk_bandwidth_override();

}  // namespace velmor_worker
