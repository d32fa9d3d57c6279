#include "worker/sysinfo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "worker/memory_sampler.hpp"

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

namespace {

size_t threads_named(std::string_view name) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

}  // namespace

// Workers of one process share one sampler, and so one sampling thread, for as long as any
// holds it; the next worker after the last starts a new one.
TEST(MemorySampler, SharedByEveryHolderWhileAnyHoldsIt) {
  namespace ms = velmor_worker::memory_sampler;
  ASSERT_EQ(threads_named("velmor-sampler"), 0u);
  {
    auto a = ms::Sampler::shared();
    auto b = ms::Sampler::shared();
    EXPECT_EQ(a.get(), b.get());
    // A reading of its thread's: the thread has named itself by then.
    const ms::Reading r = a->wait_after(a->latest().count);
    EXPECT_GT(r.rss_bytes, 0u);
    EXPECT_TRUE(r.host.has_value());
    EXPECT_EQ(threads_named("velmor-sampler"), 1u);
  }
  EXPECT_EQ(threads_named("velmor-sampler"), 0u);
  auto again = ms::Sampler::shared();
  (void)again->wait_after(again->latest().count);
  EXPECT_EQ(threads_named("velmor-sampler"), 1u);
}

// The heap walk is spaced by a hundred times its own duration: a walk of 5 ms is followed
// by none in the next 500 ms however often the rest is sampled.
TEST(MemorySampler, HeapWalkIsRateLimitedByItsOwnCost) {
  namespace ms = velmor_worker::memory_sampler;
  std::atomic<int> walks{0};
  si::SysinfoSource src = fixture_source({{"/proc/net/dev", std::string(kNetDev)}});
  src.allocator = [&walks] {
    ++walks;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < end) {
    }
    return std::optional<si::AllocatorSnapshot>(si::AllocatorSnapshot{1, 2, 3, 4, 5, 6});
  };
  ms::Options o;
  o.period = std::chrono::milliseconds(1);
  o.source = &src;
  ms::Sampler sampler(o);
  ms::Reading first = sampler.latest();
  EXPECT_FALSE(first.allocator.has_value());  // the reading taken on construction
  while (!first.allocator) first = sampler.wait_after(first.count);
  EXPECT_GE(first.allocator_walk_ns, 5'000'000u);
  const ms::Reading later = sampler.wait_after(first.count + 20);
  EXPECT_EQ(walks.load(), 1);
  EXPECT_EQ(later.allocator, first.allocator);  // carried over between walks
}

// glibc's allocator, never used by a process whose allocator is interposed (the sanitizer's),
// is set up by the first introspection call; threads making that call together used to
// corrupt its arena count, which ends the process at thread exit (about one start in four
// under the sanitizer). Each round runs in a fresh process.
TEST(AllocatorIntrospection, ThreadsStartingTogetherEndCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(
        {
          std::barrier start(8);
          std::vector<std::thread> threads;
          for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&start] {
              start.arrive_and_wait();
              (void)si::read_allocator();
            });
          }
          for (auto& t : threads) t.join();
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace sysinfo_test
