// The host and allocator figures a worker samples: control-group memory, the allocator's
// snapshot, resident memory and the host's network and disk totals. Every reader goes
// through `SysinfoSource`, so tests hand in fixture text instead of the host's files.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/metrics.hpp"

namespace velmor_worker::sysinfo {

// Memory of the control group the process runs in (cgroup v2).
struct CgroupMemory {
  std::optional<uint64_t> max;  // none for "max" (no limit)
  uint64_t current = 0;
  // What the kernel cannot take back without swapping: current minus inactive file pages.
  uint64_t nonreclaimable = 0;
  friend bool operator==(const CgroupMemory&, const CgroupMemory&) = default;
};

// glibc's mallinfo2, main arena and mapped chunks.
struct AllocatorSnapshot {
  uint64_t arena_bytes = 0;     // bytes obtained from the system with brk
  uint64_t mmap_regions = 0;    // chunks mapped on their own
  uint64_t mmap_bytes = 0;      // bytes in those chunks
  uint64_t allocated_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t releasable_top_bytes = 0;
  friend bool operator==(const AllocatorSnapshot&, const AllocatorSnapshot&) = default;
};

// Host-wide cumulative byte counts.
struct HostTotals {
  uint64_t net_recv = 0;
  uint64_t net_sent = 0;
  uint64_t disk_written = 0;
  uint64_t disk_read = 0;
  friend bool operator==(const HostTotals&, const HostTotals&) = default;
};

// What the readers ask of the system. The defaults read the host.
struct SysinfoSource {
  // The whole content of a small file under /proc or /sys; none when unreadable.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  // Whether a /proc/diskstats device name is a whole disk backed by a device.
  bool (*is_whole_disk)(std::string_view name) = nullptr;
  std::function<std::optional<AllocatorSnapshot>()> allocator;
  uint64_t page_size = 4096;
};
const SysinfoSource& host_source();

// ---- parsers of the kernel's texts --------------------------------------------------------

// The unified hierarchy's path from /proc/self/cgroup ("0::/path"); none on a v1-only host.
std::optional<std::string> parse_cgroup_v2_path(std::string_view proc_self_cgroup);
// A memory.max text: none for "max" or an unreadable value.
std::optional<uint64_t> parse_cgroup_limit(std::string_view text);
// One "name value" line of memory.stat.
std::optional<uint64_t> parse_memory_stat_field(std::string_view memory_stat, std::string_view name);
// Resident bytes from /proc/<pid>/statm (second field, in pages).
std::optional<uint64_t> parse_statm_resident(std::string_view statm, uint64_t page_size);
// (received, transmitted) bytes summed over every interface of a /proc/net/dev text;
// none when the text holds no interface line.
std::optional<std::pair<uint64_t, uint64_t>> parse_net_dev(std::string_view text);

// ---- the allocator's own figures ------------------------------------------------------------

// glibc's allocator introspection (mallinfo2, malloc_trim, mallopt) runs one call at a time in
// the process. Under an interposed allocator (the sanitizer's preload) the first such call
// initialises glibc's own allocator, and two threads doing that at once corrupt its arena
// bookkeeping (an assertion at thread exit); a heap walk also holds the arena locks for as long
// as it takes. Held around every such call.
std::unique_lock<std::mutex> allocator_introspection_lock();
// Initialises glibc's allocator on the calling thread, once per process (the module's import).
void init_allocator_introspection();
// mallinfo2 under the lock.
AllocatorSnapshot walk_allocator();

// ---- readers ------------------------------------------------------------------------------

// The process's cgroup v2 memory figures; none when the process is in no v2 group or the
// group has no memory controller (the root group has neither limit nor current figure).
std::optional<CgroupMemory> read_cgroup_memory(const SysinfoSource& src = host_source());
std::optional<AllocatorSnapshot> read_allocator(const SysinfoSource& src = host_source());
// Resident bytes of this process; none when unreadable.
std::optional<uint64_t> read_resident_bytes(const SysinfoSource& src = host_source());

// The disk table, kept by the sampler between ticks.
struct HostTables {
  std::vector<DiskIo> disks;
};
// Refreshes the tables and sums them; none when the network table cannot be read (the
// caller then keeps its previous totals). Unreadable disk statistics count as no disks.
std::optional<HostTotals> sample_host(HostTables& tables, const SysinfoSource& src = host_source());

}  // namespace velmor_worker::sysinfo
