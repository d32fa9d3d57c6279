/*
 * Turns the scheduler state into three JSON reports: pending transfers with network figures,
 * transfer counters per prefix, and network plus spill counters per prefix. The pending report
 * runs in a fixed order: transfers are grouped by key and source, then weighed and sorted, and
 * only then cut to the limit, so its totals cover more than the rows shown. The two prefix reports
 * first merge counters of departed and live workers, then sort rows that point into the merged
 * maps. Much of the text is held as views into the state, which must stay unchanged until the JSON
 * is built. The compute functions at the end supply the clocks.
 */
#include "scheduler/observability/transfers.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/json_fields.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vcs = velmor_core::scheduler;
using velmor_core::SpillPrefixMetrics;
using velmor_core::TransferPrefixMetrics;
using vcs::sat_add_u;

namespace {

// Maps NaN and negative readings to 0, so one such reading can neither turn the cluster sums into
// NaN nor lower them.
double rate(double v) { return std::isnan(v) || v < 0.0 ? 0.0 : v; }

// Writes a complete object, so the caller must already have written its key; the codec buckets go
// in as the last member.
void write_spill(velmor_base::JsonWriter& w, const SpillPrefixMetrics& m) {
  w.begin_object();
  put_u64(w, "spill_keys", m.spill_keys);
  put_u64(w, "spill_logical_bytes", m.spill_logical_bytes);
  put_u64(w, "spill_disk_bytes", m.spill_disk_bytes);
  put_u64(w, "spill_serialize_ns", m.spill_serialize_ns);
  put_u64(w, "spill_compress_ns", m.spill_compress_ns);
  put_u64(w, "spill_write_ns", m.spill_write_ns);
  put_u64(w, "unspill_keys", m.unspill_keys);
  put_u64(w, "unspill_logical_bytes", m.unspill_logical_bytes);
  put_u64(w, "unspill_read_ns", m.unspill_read_ns);
  put_u64(w, "unspill_decompress_ns", m.unspill_decompress_ns);
  put_u64(w, "unspill_deserialize_ns", m.unspill_deserialize_ns);
  w.key("codecs");
  velmor_core::write_json(w, m.codecs);
  w.end_object();
}

// Wraps the members in an object of their own, whereas the prefix report writes the same members
// straight into a row it has already opened.
void write_metrics_object(velmor_base::JsonWriter& w, const TransferPrefixMetrics& m) {
  w.begin_object();
  velmor_core::write_json_members(w, m);
  w.end_object();
}

// Records by text in first-insertion order, so rows of equal weight come out the same way
// for the same input.
template <typename V>
struct Ordered {
  // The index stores positions instead of pointers, because growth of this vector moves its
  // elements.
  std::vector<std::pair<std::string_view, V>> items;
  TextMap<size_t> index;
  // Adds a default value for a new key. The returned reference holds only until the next new key
  // is added, so callers use it at once.
  V& operator[](std::string_view k) {
    auto [it, fresh] = index.try_emplace(k, items.size());
    if (fresh) items.emplace_back(k, V{});
    return items[it->second].second;
  }
  // Looks up without inserting; null means the key was never added.
  V* find(std::string_view k) {
    auto it = index.find(k);
    return it == index.end() ? nullptr : &items[it->second].second;
  }
};

// Orders by received bytes, largest first, and lets sent bytes decide only between equal
// receivers. Full ties compare as equal, which leaves their order to the stable sort.
bool by_recv_then_send(const TransferPrefixMetrics& a, const TransferPrefixMetrics& b) {
  if (a.recv_logical_bytes != b.recv_logical_bytes) return a.recv_logical_bytes > b.recv_logical_bytes;
  return a.send_logical_bytes > b.send_logical_bytes;
}

// One row of the pending report. The views borrow from the scheduler state, and total_bytes stays
// 0 until weigh_transfers has run.
struct TransferGroup {
  std::string_view key;
  std::string_view source;
  std::string_view for_task;
  int64_t nbytes = 0;
  std::vector<std::string_view> to_workers;
  uint64_t copies = 0;
  // Empty when the event log has no start for any transfer in the group; the age is then left out
  // of the JSON.
  std::optional<uint64_t> earliest;
  int64_t total_bytes = 0;
};

}  // namespace

namespace {

// What the cluster's network carries now and has carried, split into traffic from outside,
// between workers and to outside. Departed workers keep their byte totals.
struct NetworkFigures {
  double incoming_bps = 0.0, outgoing_bps = 0.0, total_bps = 0.0, inter_bps = 0.0;
  uint64_t incoming = 0, outgoing = 0, total_bytes = 0, inter_bytes = 0;
};

// Sums sends and receives over the workers, so a byte moved between two workers counts at both
// ends: one sending 100 and another receiving 100, with nothing external, give a total of 200 and
// an inter-worker share of 200.
NetworkFigures network_figures(const vcs::SchedulerState& s) {
  NetworkFigures f;
  double send_sum = 0.0, recv_sum = 0.0;
  const auto& retired = s.departed_net_bytes;  // send, receive, external send, external receive
  uint64_t sent = retired[0], received = retired[1];
  // External bytes are capped by the matching overall counter, so the outside share cannot exceed
  // the traffic it is part of.
  f.incoming = std::min(retired[1], retired[3]);
  f.outgoing = std::min(retired[0], retired[2]);
  for (const auto& [addr, w] : s.workers) {
    const auto& m = w->metrics;
    // The same cap applies per worker before summing: 100 received with 130 reported as external
    // counts as 100 incoming.
    f.incoming_bps += std::min(rate(m.recv_bandwidth), rate(m.external_recv_bandwidth));
    f.outgoing_bps += std::min(rate(m.external_send_bandwidth), rate(m.send_bandwidth));
    send_sum += rate(m.send_bandwidth);
    recv_sum += rate(m.recv_bandwidth);
    sent = sat_add_u(sent, m.cumulative_net_send_bytes);
    received = sat_add_u(received, m.cumulative_net_recv_bytes);
    f.incoming = sat_add_u(f.incoming, std::min(m.cumulative_net_recv_bytes, m.cumulative_external_recv_bytes));
    f.outgoing = sat_add_u(f.outgoing, std::min(m.cumulative_net_send_bytes, m.cumulative_external_send_bytes));
  }
  f.total_bps = send_sum + recv_sum;
  // Whatever is not external is inter-worker traffic; the floor at 0 absorbs small negative
  // results from floating-point rounding.
  f.inter_bps = std::max(f.total_bps - f.incoming_bps - f.outgoing_bps, 0.0);
  f.total_bytes = sat_add_u(sent, received);
  const uint64_t edge = sat_add_u(f.incoming, f.outgoing);
  // The comparison comes first because an unsigned subtraction below zero would wrap to a huge
  // count.
  f.inter_bytes = edge > f.total_bytes ? 0 : f.total_bytes - edge;
  return f;
}

// Adds two keyed objects to an object the caller has already opened.
void write_network(velmor_base::JsonWriter& w, const NetworkFigures& f) {
  w.key("live_network");
  w.begin_object();
  put_f64(w, "incoming_bps", f.incoming_bps);
  put_f64(w, "inter_worker_bps", f.inter_bps);
  put_f64(w, "outgoing_bps", f.outgoing_bps);
  put_f64(w, "total_bps", f.total_bps);
  w.end_object();
  w.key("cumulative_network");
  w.begin_object();
  put_u64(w, "incoming_bytes", f.incoming);
  put_u64(w, "inter_worker_bytes", f.inter_bytes);
  put_u64(w, "outgoing_bytes", f.outgoing);
  put_u64(w, "total_bytes", f.total_bytes);
  w.end_object();
}

// The newest transfer_start of each (key, destination).
TextPairMap<uint64_t> newest_transfer_starts(const vcs::SchedulerState& s) {
  TextPairMap<uint64_t> starts;
  s.events.for_each([&](const vcs::Event& e) {
    if (const auto* ts = std::get_if<vcs::event::TransferStart>(&e.kind)) {
      // A later event overwrites an earlier one for the same pair, so the result is the newest
      // start as long as the log is visited oldest first.
      starts.insert_or_assign(TextPair{ts->key.view(), ts->destination.view()}, e.timestamp_us);
    }
  });
  return starts;
}

// Pending transfers by (key, source), with their copies, destinations and the oldest start.
std::vector<TransferGroup> group_pending_transfers(const vcs::SchedulerState& s) {
  const TextPairMap<uint64_t> starts = newest_transfer_starts(s);
  std::vector<TransferGroup> groups;
  TextPairMap<size_t> group_index;
  for (const auto& [kp, t] : s.pending_transfers) {
    // A transfer with no attempts recorded still counts as one copy, so attempts of 0 and 3 in one
    // group make 4 copies.
    const uint64_t copies = std::max<uint64_t>(t.attempts, 1);
    auto [it, fresh] = group_index.try_emplace(TextPair{kp.key.view(), t.source.view()}, groups.size());
    // The size and the requesting task come from the first transfer met in the group; later ones
    // add only copies, destinations and start times.
    if (fresh) {
      TransferGroup g;
      g.key = kp.key.view();
      g.source = t.source.view();
      g.for_task = t.for_task.view();
      g.nbytes = t.nbytes;
      groups.push_back(std::move(g));
    }
    // Fetched after the possible push_back, which may have moved the groups.
    TransferGroup& g = groups[it->second];
    g.copies = sat_add_u(g.copies, copies);
    g.to_workers.push_back(kp.worker.view());
    auto st = starts.find(TextPair{kp.key.view(), kp.worker.view()});
    // Each destination contributes its newest start, and the group keeps the smallest of these, so
    // its age is that of the longest-waiting destination.
    if (st != starts.end() && (!g.earliest || st->second < *g.earliest)) g.earliest = st->second;
  }
  return groups;
}

// Sets each group's total bytes and orders them, heaviest first; the bytes of all of them.
int64_t weigh_transfers(std::vector<TransferGroup>& groups) {
  int64_t all_bytes = 0;
  for (TransferGroup& g : groups) {
    // With 4 copies of 100 bytes the group weighs 400; both the product and the sum use the
    // saturating helpers instead of plain arithmetic.
    g.total_bytes = vcs::sat_mul(g.nbytes, g.copies);
    all_bytes = vcs::sat_add(all_bytes, g.total_bytes);
  }
  // Groups of equal weight stay in the order in which they were first met.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const TransferGroup& a, const TransferGroup& b) { return a.total_bytes > b.total_bytes; });
  return all_bytes;
}

// Sorts the destinations in place, which is why the group is not const.
void write_transfer(velmor_base::JsonWriter& w, TransferGroup& g, uint64_t now_us) {
  std::sort(g.to_workers.begin(), g.to_workers.end());
  w.begin_object();
  put_string(w, "data_key", g.key);
  put_string(w, "from_worker", g.source);
  put_strings(w, "to_workers", g.to_workers);
  put_string(w, "for_task", g.for_task);
  put_i64(w, "nbytes", g.nbytes);
  put_i64(w, "total_bytes", g.total_bytes);
  // A start later than now gives age 0 instead of wrapping. Microseconds are cut to whole
  // milliseconds: now 5500 and start 2000 give 3.
  if (g.earliest) put_u64(w, "oldest_age_ms", *g.earliest > now_us ? 0 : (now_us - *g.earliest) / 1000);
  w.end_object();
}

}  // namespace

std::string transfers_report_json(const vcs::SchedulerState& s, uint64_t limit, uint64_t timestamp_ms,
                                  uint64_t now_us) {
  const NetworkFigures network = network_figures(s);
  std::vector<TransferGroup> groups = group_pending_transfers(s);
  const int64_t all_bytes = weigh_transfers(groups);
  // A limit of 0 gives an empty list, while the totals are still reported in full.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, groups.size()));

  velmor_base::JsonWriter w;
  begin_report(w, timestamp_ms);
  write_network(w, network);
  // Counts single transfers, while "returned" counts groups: one key going from one source to
  // three workers gives 3 here and 1 there.
  put_u64(w, "total", s.pending_transfers.size());
  put_u64(w, "returned", n);
  // Covers all groups, including those beyond the limit.
  put_i64(w, "total_bytes", all_bytes);
  w.key("transfers");
  w.begin_array();
  for (size_t i = 0; i < n; ++i) write_transfer(w, groups[i], now_us);
  w.end_array();
  w.end_object();
  return w.take();
}

// Rows come from the per-prefix counters alone; the source pairs only add detail, so a prefix
// known solely from the pairs gets no row.
std::string transfer_prefixes_json(const vcs::SchedulerState& s, uint64_t timestamp_ms) {
  // Per (prefix, source prefix), then grouped under the prefix.
  TextPairMap<TransferPrefixMetrics> pairs;
  // Remembers the order in which pairs were first seen, so that ties do not depend on the map's
  // iteration order.
  std::vector<TextPair> pair_order;
  auto pair_at = [&](std::string_view prefix, std::string_view source) -> TransferPrefixMetrics& {
    auto [it, fresh] = pairs.try_emplace(TextPair{prefix, source});
    if (fresh) pair_order.push_back(it->first);
    return it->second;
  };
  for (const auto& [kp, m] : s.departed_transfer_source_prefixes) pair_at(kp.key.view(), kp.worker.view()).merge(m);
  for (const auto& [addr, w] : s.workers) {
    for (const auto& [prefix, source, m] : w->metrics.transfer_source_prefixes) pair_at(prefix, source).merge(m);
  }
  Ordered<std::vector<std::pair<std::string_view, const TransferPrefixMetrics*>>> sources;
  // The pointers into the pair map are taken only after its last insertion, so no later growth can
  // invalidate them.
  for (const TextPair& p : pair_order) sources[p.first].emplace_back(p.second, &pairs.find(p)->second);
  for (auto& [prefix, list] : sources.items) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return by_recv_then_send(*a.second, *b.second); });
  }

  Ordered<TransferPrefixMetrics> per_prefix;
  for (const auto& [name, m] : s.departed_transfer_prefixes) per_prefix[name.view()].merge(m);
  for (const auto& [addr, w] : s.workers) {
    for (const auto& [prefix, m] : w->metrics.transfer_prefixes) per_prefix[prefix].merge(m);
  }
  // Sorts pointers instead of the records, which avoids moving the counters; per_prefix must not
  // grow from here on.
  std::vector<const std::pair<std::string_view, TransferPrefixMetrics>*> rows;
  rows.reserve(per_prefix.items.size());
  for (const auto& item : per_prefix.items) rows.push_back(&item);
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return by_recv_then_send(a->second, b->second); });

  velmor_base::JsonWriter w;
  w.begin_object();
  w.key("timestamp_ms");
  w.u64(timestamp_ms);
  w.key("prefixes");
  w.begin_array();
  for (const auto* row : rows) {
    w.begin_object();
    w.key("prefix");
    w.string(row->first);
    velmor_core::write_json_members(w, row->second);
    // A prefix with no source pairs gets no "sources" member at all, not an empty array.
    if (const auto* list = sources.find(row->first); list && !list->empty()) {
      w.key("sources");
      w.begin_array();
      for (const auto& [source, m] : *list) {
        w.begin_object();
        w.key("prefix");
        w.string(source);
        velmor_core::write_json_members(w, *m);
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string compression_prefixes_json(const vcs::SchedulerState& s, uint64_t timestamp_ms) {
  TextMap<TransferPrefixMetrics> net;
  for (const auto& [addr, w] : s.workers) {
    const auto& m = w->metrics;
    // Each worker adds either its source breakdown or its plain prefix counters, never both, since
    // using both would count the same traffic twice.
    if (!m.transfer_source_prefixes.empty()) {
      // Attributed to the prefix of the data that moved.
      for (const auto& [prefix, source, rec] : m.transfer_source_prefixes) net[source].merge(rec);
    } else {
      for (const auto& [prefix, rec] : m.transfer_prefixes) net[prefix].merge(rec);
    }
  }
  // In this map the worker half of the key carries the source prefix, just as the prefix report
  // above reads it.
  for (const auto& [kp, rec] : s.departed_transfer_source_prefixes) net[kp.worker.view()].merge(rec);
  TextMap<SpillPrefixMetrics> disk;
  for (const auto& [name, rec] : s.departed_spill_prefixes) vcs::add_spill_saturating(disk[name.view()], rec);
  for (const auto& [addr, w] : s.workers) {
    for (const auto& [prefix, rec] : w->metrics.spill_prefixes) vcs::add_spill_saturating(disk[prefix], rec);
  }

  // Joins the two maps by name. Either pointer may be null, but not both, and both maps must stay
  // unchanged while rows exist.
  struct Row {
    std::string_view name;
    const TransferPrefixMetrics* net = nullptr;
    const SpillPrefixMetrics* disk = nullptr;
    uint64_t weight = 0;
  };
  std::vector<Row> rows;
  rows.reserve(net.size() + disk.size());
  for (const auto& [name, rec] : net) rows.push_back(Row{name, &rec, nullptr, 0});
  // Names also present in net already have a row, so only disk-only names are added; the next loop
  // fills in the disk side of the others.
  for (const auto& [name, rec] : disk) {
    auto it = net.find(name);
    if (it == net.end()) rows.push_back(Row{name, nullptr, &rec, 0});
  }
  for (Row& r : rows) {
    if (!r.disk) {
      auto it = disk.find(r.name);
      if (it != disk.end()) r.disk = &it->second;
    }
    // The weight is the sum of logical bytes sent, received, spilled and unspilled, so either side
    // alone can lift a prefix up the list.
    if (r.net) r.weight = sat_add_u(r.weight, sat_add_u(r.net->send_logical_bytes, r.net->recv_logical_bytes));
    if (r.disk) r.weight = sat_add_u(r.weight, sat_add_u(r.disk->spill_logical_bytes, r.disk->unspill_logical_bytes));
  }
  // Sorting by name first and then stably by weight gives a fixed order whatever the map order: b
  // 50, a 50, c 90 comes out as c, a, b.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.weight > b.weight; });

  velmor_base::JsonWriter w;
  w.begin_object();
  w.key("timestamp_ms");
  w.u64(timestamp_ms);
  w.key("codecs");
  w.begin_array();
  // A fixed list, written whether or not any counter mentions these codecs.
  for (const char* c : {"raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle"}) w.string(c);
  w.end_array();
  w.key("prefixes");
  w.begin_array();
  for (const Row& r : rows) {
    w.begin_object();
    w.key("prefix");
    w.string(r.name);
    if (r.net) {
      w.key("net");
      write_metrics_object(w, *r.net);
    }
    if (r.disk) {
      w.key("disk");
      write_spill(w, *r.disk);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Now is read from the event log's own clock, because ages are differences to event timestamps and
// need the same scale.
std::string compute_transfers(const vcs::SchedulerState& s, uint64_t limit) {
  return transfers_report_json(s, limit, timestamp_ms(), s.events.timestamp_now());
}
std::string compute_transfer_prefixes(const vcs::SchedulerState& s) {
  return transfer_prefixes_json(s, timestamp_ms());
}
std::string compute_compression_prefixes(const vcs::SchedulerState& s) {
  return compression_prefixes_json(s, timestamp_ms());
}

}  // namespace velmor_scheduler::observability
