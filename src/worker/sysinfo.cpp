/*
 * Turns the kernel's text tables and glibc's allocator figures into the memory, network and disk
 * numbers a worker samples. The parsers are plain functions over text; the readers get that text
 * through a SysinfoSource, whose host version is wired up in host_source(). A required figure that
 * cannot be read ends the reader with none, while an optional one falls back to a neutral value.
 * The allocator calls made here share one process-wide mutex.
 */
#include "worker/sysinfo.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace velmor_worker::sysinfo {
namespace {

// A longer file is cut, not refused: 256 chunks of 4096 bytes reach this cap, and the chunk read
// after them is dropped.
constexpr size_t kMaxFileBytes = 1 << 20;

std::optional<std::string> read_host_file(const std::string& path) {
  // The "e" is glibc's close-on-exec flag: a child process started meanwhile does not inherit the
  // descriptor.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxFileBytes) out.append(buf, n);
  // fread gives 0 both at the end and on an error, so the stream is asked before it is closed;
  // text cut short by an error is thrown away.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

bool host_whole_disk(std::string_view name) {
  // The name becomes one path component below, so a slash or a dot name would make stat look
  // elsewhere. Partitions fail the test: sda has an entry directly in /sys/block, sda1 does not.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
  struct stat st {};
  const std::string dev = "/sys/block/" + std::string(name) + "/device";
  return ::stat(dev.c_str(), &st) == 0;
}

std::optional<AllocatorSnapshot> host_allocator() { return walk_allocator(); }

uint64_t host_page_size() {
  const long v = ::sysconf(_SC_PAGESIZE);
  return v > 0 ? static_cast<uint64_t>(v) : 4096;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12kB" stops at the k and gives none, as do a sign, a leading
  // blank, an empty text and a number beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Calls `fn` for each line of `text` (without its line feed).
template <typename F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a line feed nl is npos and substr takes the rest. "a\nb\n" gives two lines, with no
    // empty one after the last line feed.
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The `index`-th blank-separated field of `line`, counted from 0; empty when missing.
std::string_view field(std::string_view line, size_t index) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    if (i == index) return line.substr(pos, end - pos);
    pos = end;
  }
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::unique_lock<std::mutex> allocator_introspection_lock() {
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

void init_allocator_introspection() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto lock = allocator_introspection_lock();
    (void)::mallinfo2();
  });
}

AllocatorSnapshot walk_allocator() {
  // The mutex is not recursive, so a caller must not already hold the introspection lock.
  auto lock = allocator_introspection_lock();
  const struct mallinfo2 mi = ::mallinfo2();
  return AllocatorSnapshot{mi.arena, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost};
}

const SysinfoSource& host_source() {
  static const SysinfoSource source{&read_host_file, &host_whole_disk, &host_allocator, host_page_size()};
  return source;
}

std::optional<std::string> parse_cgroup_v2_path(std::string_view text) {
  std::optional<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    // The first "0::" line wins; v1 lines carry another hierarchy number, such as "4:memory:/x".
    if (!out && line.substr(0, 3) == "0::") out = std::string(trim_blank(line.substr(3)));
  });
  // A path that climbs out of the hierarchy would name files elsewhere.
  if (out && (out->empty() || out->front() != '/' || out->find("/..") != std::string::npos)) return std::nullopt;
  return out;
}

std::optional<uint64_t> parse_cgroup_limit(std::string_view text) { return parse_u64(trim_blank(text)); }

std::optional<uint64_t> parse_memory_stat_field(std::string_view memory_stat, std::string_view name) {
  std::optional<uint64_t> out;
  for_each_line(memory_stat, [&](std::string_view line) {
    // The whole first field is compared, so a longer name that merely contains this one does not
    // match.
    if (!out && field(line, 0) == name) out = parse_u64(field(line, 1));
  });
  return out;
}

std::optional<uint64_t> parse_statm_resident(std::string_view statm, uint64_t page_size) {
  const auto pages = parse_u64(field(trim_blank(statm), 1));
  if (!pages) return std::nullopt;
  uint64_t r;
  // With 4096-byte pages, "5000 300 20" gives 300 * 4096 = 1228800; a product that overflows
  // becomes the maximum.
  return __builtin_mul_overflow(*pages, page_size, &r) ? UINT64_MAX : r;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_net_dev(std::string_view text) {
  uint64_t rx = 0, tx = 0;
  bool any = false;
  for_each_line(text, [&](std::string_view line) {
    // Header lines hold a '|'; interface lines are "name: rx_bytes ... (8 receive fields) tx_bytes ...".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) return;
    const std::string_view rest = line.substr(colon + 1);
    const auto r = parse_u64(field(rest, 0));
    const auto t = parse_u64(field(rest, 8));
    // An interface lacking either figure is skipped whole, so both sums cover the same interfaces.
    if (!r || !t) return;
    rx = sat_add(rx, *r);
    tx = sat_add(tx, *t);
    any = true;
  });
  if (!any) return std::nullopt;
  return std::pair{rx, tx};
}

std::optional<CgroupMemory> read_cgroup_memory(const SysinfoSource& src) {
  const auto self = src.read_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  const auto path = parse_cgroup_v2_path(*self);
  if (!path) return std::nullopt;
  // The root path "/" becomes an empty suffix, which avoids a double slash in the file names
  // below.
  const std::string dir = "/sys/fs/cgroup" + (*path == "/" ? std::string() : *path);
  const auto current_text = src.read_file(dir + "/memory.current");
  if (!current_text) return std::nullopt;
  const auto current = parse_u64(trim_blank(*current_text));
  if (!current) return std::nullopt;
  CgroupMemory m;
  m.current = *current;
  if (const auto max_text = src.read_file(dir + "/memory.max")) m.max = parse_cgroup_limit(*max_text);
  uint64_t inactive_file = 0;
  if (const auto stat = src.read_file(dir + "/memory.stat")) {
    inactive_file = parse_memory_stat_field(*stat, "inactive_file").value_or(0);
  }
  // The files are read one after another, so the inactive figure may exceed the earlier current
  // one; the difference then stops at 0. With 100 current and 30 inactive it is 70.
  m.nonreclaimable = m.current > inactive_file ? m.current - inactive_file : 0;
  return m;
}

std::optional<AllocatorSnapshot> read_allocator(const SysinfoSource& src) {
  if (!src.allocator) return std::nullopt;
  return src.allocator();
}

std::optional<uint64_t> read_resident_bytes(const SysinfoSource& src) {
  const auto statm = src.read_file("/proc/self/statm");
  if (!statm) return std::nullopt;
  return parse_statm_resident(*statm, src.page_size);
}

std::optional<HostTotals> sample_host(HostTables& tables, const SysinfoSource& src) {
  const auto net_text = src.read_file("/proc/net/dev");
  if (!net_text) return std::nullopt;
  const auto net = parse_net_dev(*net_text);
  if (!net) return std::nullopt;
  // Cleared only once the network table has parsed, so a failed sample leaves the disks of the
  // last tick in place.
  tables.disks.clear();
  if (const auto disk_text = src.read_file("/proc/diskstats")) {
    tables.disks = parse_diskstats(*disk_text, src.is_whole_disk);
  }
  const auto [written, read] = sum_device_io(tables.disks);
  return HostTotals{net->first, net->second, written, read};
}

}  // namespace velmor_worker::sysinfo
