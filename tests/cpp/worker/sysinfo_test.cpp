#include "worker/sysinfo.hpp"

#include <gtest/gtest.h>

#include <map>

namespace sysinfo_test {

namespace si = velmor_worker::sysinfo;

namespace {

// A source that serves fixture files and nothing of the host.
si::SysinfoSource fixture_source(std::map<std::string, std::string> files) {
  si::SysinfoSource src;
  src.read_file = [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  src.is_whole_disk = [](std::string_view name) { return name == "sda" || name == "nvme0n1"; };
  src.allocator = [] { return si::AllocatorSnapshot{1, 2, 3, 4, 5, 6}; };
  src.page_size = 4096;
  return src;
}

constexpr std::string_view kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0 "
    "         0\n"
    "  eth0:123456789012 20    0    0    0     0          0         0   500  5    0    0    0     0       0          0\n";

constexpr std::string_view kDiskstats =
    "   8       0 sda 100 0 2000 0 50 0 4000 0 0 0 0\n"
    "   8       1 sda1 100 0 2000 0 50 0 4000 0 0 0 0\n"
    " 259       0 nvme0n1 1 0 10 0 1 0 20 0 0 0 0\n"
    "   7       0 loop0 1 0 999 0 1 0 999 0 0 0 0\n";

}  // namespace

TEST(Sysinfo, Parsers) {
  EXPECT_EQ(si::parse_cgroup_v2_path("12:cpu:/x\n0::/user.slice/w.scope\n"), "/user.slice/w.scope");
  EXPECT_EQ(si::parse_cgroup_v2_path("0::/\n"), "/");
  EXPECT_EQ(si::parse_cgroup_v2_path("4:memory:/docker/abc\n"), std::nullopt);  // v1 only
  EXPECT_EQ(si::parse_cgroup_v2_path("0::/../../etc\n"), std::nullopt);

  EXPECT_EQ(si::parse_cgroup_limit("max\n"), std::nullopt);
  EXPECT_EQ(si::parse_cgroup_limit("2147483648\n"), 2147483648ULL);
  EXPECT_EQ(si::parse_cgroup_limit(""), std::nullopt);

  constexpr std::string_view stat = "anon 100\nfile 50\ninactive_file_x 1\ninactive_file 30\n";
  EXPECT_EQ(si::parse_memory_stat_field(stat, "inactive_file"), 30u);
  EXPECT_EQ(si::parse_memory_stat_field(stat, "active_file"), std::nullopt);

  EXPECT_EQ(si::parse_statm_resident("1000 250 30 1 0 200 0\n", 4096), 250u * 4096);
  EXPECT_EQ(si::parse_statm_resident("1000\n", 4096), std::nullopt);
  EXPECT_EQ(si::parse_statm_resident("1 18446744073709551615 0", 4096), UINT64_MAX);  // saturates

  // All interfaces, loopback included, and a receive count that runs into the colon.
  auto net = si::parse_net_dev(kNetDev);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->first, 1000u + 123456789012u);
  EXPECT_EQ(net->second, 1500u);
  EXPECT_EQ(si::parse_net_dev("Inter-| header only\n"), std::nullopt);
}

TEST(Sysinfo, CgroupReading) {
  auto src = fixture_source({{"/proc/self/cgroup", "0::/w\n"},
                             {"/sys/fs/cgroup/w/memory.max", "1000000\n"},
                             {"/sys/fs/cgroup/w/memory.current", "600000\n"},
                             {"/sys/fs/cgroup/w/memory.stat", "anon 1\ninactive_file 100000\n"}});
  EXPECT_EQ(si::read_cgroup_memory(src), (si::CgroupMemory{1000000, 600000, 500000}));

  // No limit, and more inactive file pages than current memory (figures read apart).
  src = fixture_source({{"/proc/self/cgroup", "0::/w\n"},
                        {"/sys/fs/cgroup/w/memory.max", "max\n"},
                        {"/sys/fs/cgroup/w/memory.current", "10\n"},
                        {"/sys/fs/cgroup/w/memory.stat", "inactive_file 20\n"}});
  EXPECT_EQ(si::read_cgroup_memory(src), (si::CgroupMemory{std::nullopt, 10, 0}));

  // The root group has no memory files; a v1 host has no unified path.
  EXPECT_EQ(si::read_cgroup_memory(fixture_source({{"/proc/self/cgroup", "0::/\n"}})), std::nullopt);
  EXPECT_EQ(si::read_cgroup_memory(fixture_source({{"/proc/self/cgroup", "3:memory:/a\n"}})), std::nullopt);
  EXPECT_EQ(si::read_cgroup_memory(fixture_source({})), std::nullopt);
}

TEST(Sysinfo, HostSample) {
  auto src = fixture_source({{"/proc/net/dev", std::string(kNetDev)}, {"/proc/diskstats", std::string(kDiskstats)}});
  si::HostTables tables;
  auto t = si::sample_host(tables, src);
  ASSERT_TRUE(t);
  // Whole disks only: partitions and loop devices would count the same bytes twice.
  EXPECT_EQ(t->disk_read, (2000u + 10u) * 512);
  EXPECT_EQ(t->disk_written, (4000u + 20u) * 512);
  EXPECT_EQ(t->net_sent, 1500u);
  EXPECT_EQ(tables.disks.size(), 2u);

  // Without disk statistics the network totals still count; without network none do.
  t = si::sample_host(tables, fixture_source({{"/proc/net/dev", std::string(kNetDev)}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->disk_read, 0u);
  EXPECT_EQ(si::sample_host(tables, fixture_source({{"/proc/diskstats", std::string(kDiskstats)}})), std::nullopt);

  EXPECT_EQ(si::read_resident_bytes(fixture_source({{"/proc/self/statm", "9 3 1"}})), 3u * 4096);
  EXPECT_EQ(si::read_allocator(fixture_source({})), (si::AllocatorSnapshot{1, 2, 3, 4, 5, 6}));
}

}  // namespace sysinfo_test
