/*
 * Checks the worker's metric bookkeeping: byte gauges tied to the lifetime of their holders,
 * counters that a restart clears, label maps with a cap, disk totals and a bandwidth override.
 * Gauges and counters share one object but follow different rules, since a holder that outlives a
 * restart still has its bytes to give back. The label tests fill a map to its cap first and then
 * watch where new labels go. The disk tests use fixed text and lists for their figures.
 */
#include "worker/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/settings.hpp"

namespace velmor_worker {
namespace metrics_test {

namespace settings = velmor_base::settings;

// A holder adds its bytes when made and takes them back when destroyed, so a move has to transfer
// the bytes without counting them twice.
TEST(CurrentBytes, AddsOnMakeSubtractsOnDropAndMoves) {
  auto m = std::make_shared<MetricsCounters>();
  {
    CurrentBytes zero(m, CurrentBytesKind::SpillCompressed, 0);
    EXPECT_EQ(m->gauge(CurrentBytesKind::SpillCompressed), 0u);
    CurrentBytes a(m, CurrentBytesKind::SpillCompressed, 100);
    CurrentBytes b(m, CurrentBytesKind::UnspillDecompressed, 7);
    EXPECT_EQ(m->gauge(CurrentBytesKind::SpillCompressed), 100u);
    EXPECT_EQ(m->gauges_total(), 107u);
    CurrentBytes moved(std::move(a));
    // The source of a move is left with 0 bytes, so its destructor has nothing to subtract from
    // the gauge.
    EXPECT_EQ(a.bytes(), 0u);
    EXPECT_EQ(m->gauge(CurrentBytesKind::SpillCompressed), 100u);
    b = std::move(moved);  // b's 7 bytes go back, the 100 move over
    EXPECT_EQ(m->gauge(CurrentBytesKind::UnspillDecompressed), 0u);
    EXPECT_EQ(m->gauge(CurrentBytesKind::SpillCompressed), 100u);
  }
  // Of the holders going out of scope, b alone still had bytes, the 100 it was assigned.
  EXPECT_EQ(m->gauges_total(), 0u);
}

// A restart clears counters and the four transfer maps and takes the new epoch, but keeps whatever
// describes live memory or measured behaviour.
TEST(MetricsCounters, ResetKeepsGaugesBandwidthsAndEstimates) {
  auto m = std::make_shared<MetricsCounters>();
  CurrentBytes inflight(m, CurrentBytesKind::TransferSendSerialized, 50);
  m->bytes_sent = 10;
  m->compress_ns = 3;
  m->measured_disk_bandwidth = 5.0;
  transfer_prefix_entry(m->transfer_prefixes.map, "x").send_keys = 1;
  transfer_prefix_entry(m->transfer_groups.map, "g").send_keys = 1;
  transfer_source_prefix_entry(m->transfer_source_prefixes.map, "x", "y").send_keys = 1;
  transfer_source_prefix_entry(m->transfer_source_groups.map, "g", "h").send_keys = 1;
  m->compression_estimates.map["x"].lz4 = 0.3;
  m->reset_for_restart(7);
  EXPECT_EQ(m->metrics_epoch.load(), 7u);
  EXPECT_EQ(m->bytes_sent.load(), 0u);
  EXPECT_EQ(m->compress_ns.load(), 0u);
  EXPECT_TRUE(m->transfer_prefixes.map.empty());
  EXPECT_TRUE(m->transfer_source_prefixes.map.empty());
  EXPECT_TRUE(m->transfer_groups.map.empty());
  EXPECT_TRUE(m->transfer_source_groups.map.empty());
  EXPECT_EQ(m->gauge(CurrentBytesKind::TransferSendSerialized), 50u);
  EXPECT_EQ(m->measured_disk_bandwidth.load(), 5.0);
  EXPECT_EQ(m->compression_estimates.map.size(), 1u);
  // The holder still owns its 50 bytes here. Had the restart zeroed the gauge, this subtraction
  // would wrap it to a huge value.
  inflight.reset();
  EXPECT_EQ(m->gauges_total(), 0u);  // no underflow after the reset
}

TEST(LabelMaps, NewLabelsFoldIntoOtherOnceFull) {
  LabelMap map;
  transfer_prefix_entry(map, "early").send_keys = 5;
  // "early" already takes one place, so the loop runs on the map's size rather than a fixed count.
  for (int i = 0; map.size() < kMaxLabels; ++i) transfer_prefix_entry(map, "p" + std::to_string(i));
  transfer_prefix_entry(map, "late").send_keys += 1;
  transfer_prefix_entry(map, "later").send_keys += 1;
  // The extra entry is "(other)" itself: both late labels share it, so the map stops growing one
  // past the cap.
  EXPECT_EQ(map.size(), kMaxLabels + 1);
  EXPECT_EQ(map.count("late"), 0u);
  EXPECT_EQ(map.at("(other)").send_keys, 2u);
  EXPECT_EQ(transfer_prefix_entry(map, "early").send_keys, 5u);  // kept its own record

  SpillPrefixMap spill;
  for (size_t i = 0; i < kMaxLabels; ++i) spill_prefix_entry(spill, "s" + std::to_string(i));
  spill_prefix_entry(spill, "new").spill_keys = 3;
  EXPECT_EQ(spill.at("(other)").spill_keys, 3u);
  EXPECT_EQ(spill.size(), kMaxLabels + 1);
}

// Once the map is full, a new source becomes "(other)" but the first label of the pair survives,
// so "d" and "e" get separate records.
TEST(LabelMaps, SourcePairFoldsOnlyTheSourceLabel) {
  LabelPairMap map;
  for (size_t i = 0; i < kMaxLabels; ++i) transfer_source_prefix_entry(map, "c", "s" + std::to_string(i));
  transfer_source_prefix_entry(map, "d", "fresh").send_keys = 1;
  transfer_source_prefix_entry(map, "e", "fresh").send_keys = 1;
  EXPECT_EQ(map.count({"d", "fresh"}), 0u);
  EXPECT_EQ(map.at({"d", "(other)"}).send_keys, 1u);
  EXPECT_EQ(map.at({"e", "(other)"}).send_keys, 1u);
  // A pair that was present before the map filled still finds its own record, untouched by the
  // folded ones.
  EXPECT_EQ(transfer_source_prefix_entry(map, "c", "s3").send_keys, 0u);
  EXPECT_EQ(map.size(), kMaxLabels + 2);
}

TEST(LabelMaps, GroupMapsShareTheCap) {
  // Group labels come from peers: the same get-or-insert keeps them bounded.
  MetricsCounters m;
  // Each label adds one, so the overflow record ends up with 2000 less the number of labels that
  // got a place of their own. The pairs all share the first label "g", so they fold into a single
  // extra entry.
  for (int i = 0; i < 2000; ++i) {
    transfer_prefix_entry(m.transfer_groups.map, "g" + std::to_string(i)).send_keys += 1;
    transfer_source_prefix_entry(m.transfer_source_groups.map, "g", "s" + std::to_string(i)).send_keys += 1;
  }
  EXPECT_EQ(m.transfer_groups.map.size(), kMaxLabels + 1);
  EXPECT_EQ(m.transfer_groups.map.at("(other)").send_keys, 2000u - kMaxLabels);
  EXPECT_EQ(m.transfer_source_groups.map.size(), kMaxLabels + 1);
}

TEST(DeviceIo, FirstDiskOfANameWins) {
  EXPECT_EQ(sum_device_io({}), std::make_pair(uint64_t{0}, uint64_t{0}));
  // The repeated "sda" is ignored: reads are 10 + 1 and writes 20 + 2.
  std::vector<DiskIo> disks{{"sda", 10, 20}, {"sdb", 1, 2}, {"sda", 1000, 2000}};
  EXPECT_EQ(sum_device_io(disks), std::make_pair(uint64_t{11}, uint64_t{22}));
}

TEST(DeviceIo, ParsesWholeDisksFromDiskstats) {
  const char* text =
      "   8       0 sda 100 0 4 0 200 0 6 0 0 0 0\n"
      "   8       1 sda1 100 0 4 0 200 0 6 0 0 0 0\n"
      "   7       0 loop0 1 0 8 0 0 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 1 0 2 0 3 0 10 0 0 0 0\n"
      "garbage line\n";
  // The unary plus turns the lambda into a plain function pointer. This filter drops the partition
  // and the loop device, so the result does not depend on the disks of the machine running the
  // test.
  auto whole = +[](std::string_view n) { return n == "sda" || n == "nvme0n1"; };
  auto disks = parse_diskstats(text, whole);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].name, "sda");
  // After the name, the third number is sectors read and the seventh sectors written, in units of
  // 512 bytes: 4 and 6 for sda.
  EXPECT_EQ(disks[0].bytes_read, 4u * 512);
  EXPECT_EQ(disks[0].bytes_written, 6u * 512);
  EXPECT_EQ(disks[1].bytes_written, 10u * 512);
  (void)read_disk_list();  // must not fail where /proc or /sys is sparse
}

// Text in gigabytes becomes bytes per second times 1e9, so "2.5" gives 2.5e9. Zero, negatives, NaN
// and a leading space give no override, while infinity counts as positive and is accepted.
TEST(BandwidthOverride, StrictPositiveGigabytes) {
  const char* var = "VELMOR_TEST_BANDWIDTH_GBPS";
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{"2.5", 2.5e9}, Case{"0", {}}, Case{"-1", {}}, Case{"nan", {}}, Case{" 2", {}},
                        Case{"abc", {}}, Case{"inf", inf}, Case{"", {}}}) {
    settings::set(var, c.text);
    EXPECT_EQ(bandwidth_override(var), c.want) << c.text;
  }
  // An unset variable gives the same result as unusable text, and the setting does not linger for
  // later tests.
  settings::unset(var);
  EXPECT_EQ(bandwidth_override(var), std::nullopt);
}

}  // namespace metrics_test
}  // namespace velmor_worker
