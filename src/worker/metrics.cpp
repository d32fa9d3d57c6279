/*
 * Keeps the transfer and spill accounts of a worker and reads disk traffic and a bandwidth setting
 * from the system. A CurrentBytes guard adds its bytes to a gauge when made and subtracts the same
 * amount when it is reset, destroyed or assigned over. The label functions find or create a record
 * in a map whose mutex the caller already holds. Disk figures go from /proc/diskstats through
 * parse_diskstats, which keeps whole disks, into a list that sum_device_io can total.
 */
#include "worker/metrics.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "base/settings.hpp"

namespace velmor_worker {

namespace settings = velmor_base::settings;

// Loads the gauges one after another, so the sum is not a snapshot of one instant while guards
// come and go.
uint64_t MetricsCounters::gauges_total() const noexcept {
  uint64_t total = 0;
  for (const auto& g : gauges) total += g.load(std::memory_order_relaxed);
  return total;
}

void MetricsCounters::reset_for_restart(uint64_t epoch) {
  metrics_epoch.store(epoch, std::memory_order_relaxed);
  for (auto* c : {&send_serialize_ns, &bytes_sent, &counter_bytes_received, &send_count, &send_ns, &keys_sent,
                  &wire_bytes_sent, &send_queue_ns, &send_write_queue_ns, &compress_ns}) {
    c->store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> lock(transfer_prefixes.mutex);
    transfer_prefixes.map.clear();
  }
  {
    std::lock_guard<std::mutex> lock(transfer_source_prefixes.mutex);
    transfer_source_prefixes.map.clear();
  }
  {
    std::lock_guard<std::mutex> lock(transfer_groups.mutex);
    transfer_groups.map.clear();
  }
  {
    std::lock_guard<std::mutex> lock(transfer_source_groups.mutex);
    transfer_source_groups.map.clear();
  }
}

CurrentBytes::CurrentBytes(std::shared_ptr<MetricsCounters> metrics, CurrentBytesKind kind, uint64_t bytes) noexcept
    : metrics_(std::move(metrics)), bytes_(bytes), kind_(kind) {
  if (metrics_ && bytes_ != 0) {
    metrics_->gauges[static_cast<size_t>(kind_)].fetch_add(bytes_, std::memory_order_relaxed);
  }
}

CurrentBytes& CurrentBytes::operator=(CurrentBytes&& o) noexcept {
  if (this != &o) {
    // The old bytes go back to their own gauge before the new ones are taken over. Without the
    // self-assignment check this reset would drop the guard's own account.
    reset();
    metrics_ = std::move(o.metrics_);
    bytes_ = std::exchange(o.bytes_, 0);
    kind_ = o.kind_;
  }
  return *this;
}

void CurrentBytes::reset() noexcept {
  if (metrics_ && bytes_ != 0) {
    metrics_->gauges[static_cast<size_t>(kind_)].fetch_sub(bytes_, std::memory_order_relaxed);
  }
  bytes_ = 0;
  metrics_.reset();
}

namespace {

// Looks the label up before checking the size, so labels already present keep their own record
// once the map is full. With 512 entries a new label lands on "(other)", which becomes entry 513.
// The returned reference survives later inserts but not a clear(), so use it while still holding
// the mutex.
template <typename M>
typename M::mapped_type& label_entry(M& map, std::string_view label) {
  if (auto it = map.find(std::string(label)); it != map.end()) return it->second;
  if (map.size() >= kMaxLabels) return map[std::string(kOtherLabel)];
  return map[std::string(label)];
}

}  // namespace

SpillPrefixMetrics& spill_prefix_entry(SpillPrefixMap& map, std::string_view label) {
  return label_entry(map, label);
}

TransferPrefixMetrics& transfer_prefix_entry(LabelMap& map, std::string_view label) {
  return label_entry(map, label);
}

TransferPrefixMetrics& transfer_source_prefix_entry(LabelPairMap& map, std::string_view label,
                                                    std::string_view source_label) {
  std::pair<std::string, std::string> key{std::string(label), std::string(source_label)};
  if (auto it = map.find(key); it != map.end()) return it->second;
  // On a full map a new pair ("a", "b") is counted under ("a", "(other)").
  if (map.size() >= kMaxLabels) key.second = std::string(kOtherLabel);
  return map[std::move(key)];
}

std::pair<uint64_t, uint64_t> sum_device_io(const std::vector<DiskIo>& disks) {
  std::unordered_set<std::string_view> seen;
  uint64_t written = 0, read = 0;
  for (const auto& d : disks) {
    if (!seen.insert(d.name).second) continue;
    written += d.bytes_written;
    read += d.bytes_read;
  }
  return {written, read};
}

namespace {

// Gives a value only when the whole field is decimal digits that fit 64 bits: an empty field,
// "12x" and "-1" give none.
std::optional<uint64_t> parse_field(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Saturates instead of wrapping: 2^55 sectors would be 2^64 bytes, so the result is UINT64_MAX.
uint64_t sectors_to_bytes(uint64_t sectors) {
  return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512;
}

// Refuses names that would lead the path away from an entry of their own under /sys/block. A
// failed lookup counts as not a whole disk and does not throw.
bool sysfs_whole_disk(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
  std::error_code ec;
  const std::filesystem::path dev = std::filesystem::path("/sys/block") / std::string(name) / "device";
  return std::filesystem::exists(dev, ec);
}

}  // namespace

std::vector<DiskIo> parse_diskstats(std::string_view text, bool (*is_whole_disk)(std::string_view)) {
  std::vector<DiskIo> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size() && f.size() < 10) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) f.push_back(line.substr(start, i - start));
    }
    // major minor name reads merged sectors_read ms writes merged sectors_written
    if (f.size() < 10) continue;
    // For "8 0 sda 100 5 2000 30 50 2 800", f[5] is 2000 sectors or 1024000 bytes read, and f[9]
    // is 800 sectors or 409600 bytes written. The numbers are checked first, so a malformed line
    // costs no device lookup.
    auto rd = parse_field(f[5]);
    auto wr = parse_field(f[9]);
    if (!rd || !wr || !is_whole_disk(f[2])) continue;
    out.push_back(DiskIo{std::string(f[2]), sectors_to_bytes(*wr), sectors_to_bytes(*rd)});
  }
  return out;
}

std::vector<DiskIo> read_disk_list() {
  std::ifstream in("/proc/diskstats");
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_diskstats(ss.str(), &sysfs_whole_disk);
}

std::optional<double> bandwidth_override(std::string_view env_name) {
  const auto text = settings::get(env_name);
  if (!text) return std::nullopt;
  const auto v = settings::parse_f64(*text, settings::FloatWords::Accept);
  // Written as a negated comparison so that NaN, for which > is false, is refused too. A setting
  // of 2.5 becomes 2.5e9.
  if (!v || !(*v > 0.0)) return std::nullopt;
  return *v * 1e9;
}

namespace {
constinit settings::Once<std::optional<double>> kDiskBandwidth{
    [] { return bandwidth_override("VELMOR_DISK_BANDWIDTH_GBPS"); }};
}  // namespace

std::optional<double> disk_bandwidth_override() { return kDiskBandwidth.get(); }

}  // namespace velmor_worker
