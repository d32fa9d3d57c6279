/*
 * Checks three JSON reports on data movement: pending transfers with network totals, traffic per
 * prefix, and compression per prefix. The tests write figures into live worker metrics and into
 * the departed_* records of the state, because the reports must add up both. Record order matters
 * in the expected text, so much of the checking compares positions of fragments. Clock values are
 * passed in, so ages are exact.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "observability_fixture.hpp"
#include "scheduler/observability/transfers.hpp"

namespace velmor_scheduler::obs_testing {
namespace {

using observability::compression_prefixes_json;
using observability::transfer_prefixes_json;
using observability::transfers_report_json;
using velmor_core::SpillPrefixMetrics;
using velmor_core::TransferPrefixMetrics;

// Largest signed size, used to show that byte sums stop at the limit instead of overflowing.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Entries are keyed by data key and destination, so one key can be on its way to several workers
// at once, while a second call with the same pair replaces the first.
void pending(Builder& b, std::string_view key, std::string_view dest, std::string_view source, int64_t nbytes,
             uint64_t attempts) {
  vcs::PendingTransfer t;
  t.for_task = K(std::string(key) + "-consumer");
  t.source = W(source);
  t.nbytes = nbytes;
  t.attempts = attempts;
  b.s->pending_transfers[vcs::KeyPair{K(key), W(dest)}] = t;
}

TransferPrefixMetrics tpm(uint64_t send, uint64_t recv) {
  TransferPrefixMetrics m;
  m.send_logical_bytes = send;
  m.recv_logical_bytes = recv;
  return m;
}

TEST(ObservabilityTransfers, EmptyState) {
  Builder b;
  EXPECT_EQ(transfers_report_json(*b.s, 50, 1, 0),
            R"({"timestamp_ms":1,"live_network":{"incoming_bps":0.0,"inter_worker_bps":0.0,"outgoing_bps":0.0,)"
            R"("total_bps":0.0},"cumulative_network":{"incoming_bytes":0,"inter_worker_bytes":0,"outgoing_bytes":0,)"
            R"("total_bytes":0},"total":0,"returned":0,"total_bytes":0,"transfers":[]})");
  EXPECT_EQ(transfer_prefixes_json(*b.s, 1), R"({"timestamp_ms":1,"prefixes":[]})");
  EXPECT_EQ(compression_prefixes_json(*b.s, 1),
            R"({"timestamp_ms":1,"codecs":["raw","lz4","lz4+shuffle","zstd","zstd+shuffle"],"prefixes":[]})");
}

// External traffic is capped by the same worker's net traffic in that direction, and the rest
// counts as inter-worker. Live: w1 receives min(300, 100) = 100 from outside and sends min(50, 0)
// = 0; w2 sends min(20, 200) = 20 outside, which leaves 180 sent and 50 received, or 230 between
// workers.
TEST(ObservabilityTransfers, NetworkRatesAndTotals) {
  Builder b;
  auto& w1 = b.worker("tcp://w1").metrics;
  w1.recv_bandwidth = 100.0;
  w1.external_recv_bandwidth = 300.0;
  w1.send_bandwidth = -5.0;  // counts as 0
  w1.external_send_bandwidth = 50.0;
  w1.cumulative_net_send_bytes = 100;
  w1.cumulative_net_recv_bytes = 1000;
  w1.cumulative_external_send_bytes = 1000;
  w1.cumulative_external_recv_bytes = 10;
  auto& w2 = b.worker("tcp://w2").metrics;
  w2.send_bandwidth = 200.0;
  w2.recv_bandwidth = 50.0;
  w2.external_send_bandwidth = 20.0;
  // The order is net sent, net received, external sent, external received. The cap applies to this
  // record on its own: outgoing is 5 and incoming min(30, 20) = 20, leaving 5 between workers.
  // With w1's 100, 10 and 990 that gives 105, 30 and 995. Capping after summing would give 110 and
  // 40 instead.
  b.s->departed_net_bytes = {10, 20, 5, 30};
  EXPECT_EQ(transfers_report_json(*b.s, 50, 1, 0),
            R"({"timestamp_ms":1,"live_network":{"incoming_bps":100.0,"inter_worker_bps":230.0,"outgoing_bps":20.0,)"
            R"("total_bps":350.0},"cumulative_network":{"incoming_bytes":30,"inter_worker_bytes":995,)"
            R"("outgoing_bytes":105,"total_bytes":1130},"total":0,"returned":0,"total_bytes":0,"transfers":[]})");
  // Totals saturate rather than wrap.
  w2.cumulative_net_send_bytes = std::numeric_limits<uint64_t>::max();
  EXPECT_NE(transfers_report_json(*b.s, 50, 1, 0).find(R"("total_bytes":18446744073709551615})"), std::string::npos);
}

TEST(ObservabilityTransfers, PendingGroupsSortedAndCut) {
  Builder b;
  pending(b, "k-1", "tcp://w2", "tcp://a", 1000, 0);
  pending(b, "k-1", "tcp://w1", "tcp://a", 1000, 3);
  pending(b, "k-1", "tcp://w3", "tcp://b", 1000, 1);
  pending(b, "big-1", "tcp://w1", "tcp://a", kMax, 2);
  b.s->events.push_at(vcs::event::TransferStart{K("k-1"), W("tcp://a"), W("tcp://w1"), 1000, std::nullopt}, 1000);
  b.s->events.push_at(vcs::event::TransferStart{K("k-1"), W("tcp://a"), W("tcp://w2"), 1000, std::nullopt}, 3000);
  b.s->events.push_at(vcs::event::TransferStart{K("big-1"), W("tcp://a"), W("tcp://w1"), 1, std::nullopt}, 20000);

  const std::string head =
      R"("total":4,"returned":3,"total_bytes":9223372036854775807,"transfers":[)"
      R"({"data_key":"big-1","from_worker":"tcp://a","to_workers":["tcp://w1"],"for_task":"big-1-consumer",)"
      R"("nbytes":9223372036854775807,"total_bytes":9223372036854775807,"oldest_age_ms":0},)"
      R"({"data_key":"k-1","from_worker":"tcp://a","to_workers":["tcp://w1","tcp://w2"],"for_task":"k-1-consumer",)"
      R"("nbytes":1000,"total_bytes":4000,"oldest_age_ms":10},)"
      R"({"data_key":"k-1","from_worker":"tcp://b","to_workers":["tcp://w3"],"for_task":"k-1-consumer",)"
      R"("nbytes":1000,"total_bytes":1000}]})";
  const std::string json = transfers_report_json(*b.s, 50, 1, 11000);
  EXPECT_NE(json.find(head), std::string::npos) << json;
  // The limit cuts only the rows; the count and the byte total still cover all pending transfers.
  EXPECT_NE(transfers_report_json(*b.s, 0, 1, 11000)
                .find(R"("total":4,"returned":0,"total_bytes":9223372036854775807,"transfers":[]})"),
            std::string::npos);
}

// Rows sort by bytes, so p with 1 + 10 comes before r with 5, and inside p the source s2 with 7
// comes before s1 with 3. A source record alone makes no row: orphan has 999 bytes but no prefix
// record of its own.
TEST(ObservabilityTransfers, PrefixRowsAndSources) {
  Builder b;
  b.s->departed_transfer_prefixes[W("r")] = tpm(0, 5);
  b.s->departed_transfer_source_prefixes[vcs::KeyPair{K("orphan"), W("s")}] = tpm(0, 999);
  auto& m = b.worker("tcp://w").metrics;
  m.transfer_prefixes.emplace_back("p", tpm(1, 10));
  m.transfer_source_prefixes.emplace_back("p", "s1", tpm(0, 3));
  m.transfer_source_prefixes.emplace_back("p", "s2", tpm(0, 7));
  const std::string json = transfer_prefixes_json(*b.s, 1);
  const size_t p = json.find(R"({"prefix":"p","send_msgs":0.0,"send_keys":0,"send_logical_bytes":1,)");
  const size_t s2 = json.find(R"({"prefix":"s2",)"), s1 = json.find(R"({"prefix":"s1",)");
  const size_t r = json.find(R"({"prefix":"r",)");
  ASSERT_TRUE(p != std::string::npos && s1 != std::string::npos && s2 != std::string::npos && r != std::string::npos)
      << json;
  EXPECT_TRUE(p < s2 && s2 < s1 && s1 < r) << json;
  EXPECT_NE(json.find(R"("codecs":{"logical":[0,0,0,0,0],"wire":[0,0,0,0,0],"count":[0,0,0,0,0]}})"),
            std::string::npos);
  EXPECT_EQ(json.find("orphan"), std::string::npos);
  EXPECT_EQ(json.find("\"sources\"", r), std::string::npos) << "a row without sources has no key";
}

TEST(ObservabilityTransfers, CompressionWeightsAndAttribution) {
  Builder b;
  // No per-source records: the worker's records count under their own prefix.
  b.worker("tcp://a").metrics.transfer_prefixes.emplace_back("x", tpm(10, 5));
  // Per-source records: attributed to the prefix of the data that moved.
  auto& mb = b.worker("tcp://b").metrics;
  // The pair is consumer then source, so these 100 bytes belong to x. The plain y record below
  // describes the same bytes from the consumer's side and must not be counted again: x ends with 5
  // + 100 = 105 received.
  mb.transfer_source_prefixes.emplace_back("y", "x", tpm(0, 100));
  mb.transfer_prefixes.emplace_back("y", tpm(0, 100));
  SpillPrefixMetrics spill;
  spill.spill_logical_bytes = 40;
  spill.unspill_logical_bytes = 10;
  // Slot 3 is zstd in the codecs list that the report prints.
  spill.codecs.count[3] = 2;
  mb.spill_prefixes.emplace_back("z", spill);
  b.s->departed_spill_prefixes[W("z0")] = SpillPrefixMetrics{};
  b.s->departed_transfer_source_prefixes[vcs::KeyPair{K("c"), W("a0")}] = TransferPrefixMetrics{};

  const std::string json = compression_prefixes_json(*b.s, 1);
  const size_t x = json.find(R"({"prefix":"x","net":{"send_msgs":0.0,"send_keys":0,"send_logical_bytes":10,)");
  const size_t z = json.find(
      R"({"prefix":"z","disk":{"spill_keys":0,"spill_logical_bytes":40,"spill_disk_bytes":0,"spill_serialize_ns":0,)"
      R"("spill_compress_ns":0,"spill_write_ns":0,"unspill_keys":0,"unspill_logical_bytes":10,"unspill_read_ns":0,)"
      R"("unspill_decompress_ns":0,"unspill_deserialize_ns":0,"codecs":{"logical":[0,0,0,0,0],"wire":[0,0,0,0,0],)"
      R"("count":[0,0,0,2,0]}}})");
  const size_t a0 = json.find(R"({"prefix":"a0","net":)"), z0 = json.find(R"({"prefix":"z0","disk":)");
  ASSERT_TRUE(x != std::string::npos && z != std::string::npos && a0 != std::string::npos && z0 != std::string::npos)
      << json;
  // Network and disk bytes weigh together: x has 10 + 105 = 115 and z has 40 + 10 = 50. The two
  // departed records are all zero yet still get rows, and their tie is settled by name.
  EXPECT_TRUE(x < z && z < a0 && a0 < z0) << json;
  EXPECT_NE(json.find(R"("recv_logical_bytes":105,)", x), std::string::npos);
  EXPECT_EQ(json.find(R"("prefix":"y")"), std::string::npos) << "y only consumed data";
}

}  // namespace
}  // namespace velmor_scheduler::obs_testing
