/*
 * Turns the scheduler state into one diagnostic text without changing that state. The snapshot
 * method at the end owns the output string: it puts a validation error first if there is one, then
 * a line of totals, and then passes the string through the section helpers in a fixed order. The
 * helpers compare records that should agree, such as pending transfers against outbound queues and
 * assigned tasks against the counts a worker reports, and print totals beside capped samples. Text
 * that is collected into a sample list stays raw until the list is printed, which is where it gets
 * quoted and escaped.
 */
#include "core/scheduler/stall.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "core/scheduler/validate.hpp"
#include "core/spans.hpp"

namespace velmor_core::scheduler {

namespace {

using S = SchedulerTaskState;
// Applies to each list separately: to table rows, to samples, and to the keys named inside one
// sample.
constexpr size_t kCap = kStallSampleLimit;

// A value from a peer written plain: one line, control characters escaped.
std::string one_line(std::string_view s) { return velmor_base::escape_line(s); }

// The debug form of a list of texts: ["a", "b"] (quoting escapes control characters).
std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    velmor_base::append_debug_str(out, items[i]);
  }
  out += ']';
  return out;
}

// Nanoseconds as seconds with three decimals: 1,500,000,000 prints as 1.500.
std::string seconds(uint64_t ns) { return fmt::format("{:.3f}", static_cast<double>(ns) / 1e9); }

// A key list with the count of those left out: ["a", "b"] (+3 more).
std::string key_list(const std::vector<std::string>& shown, size_t total) {
  // The total includes the keys shown, so 12 shown of 15 ends in (+3 more), and equal numbers add
  // no suffix.
  std::string out = list_form(shown);
  if (total > shown.size()) out += fmt::format(" (+{} more)", total - shown.size());
  return out;
}

// The validation error, each of its lines kept to one line.
std::string validation_line(const ValidationError& e) {
  // The line breaks are added after the pieces are escaped, so a break inside a message or detail
  // cannot start a row of its own.
  std::string out = "validation_error: " + one_line(e.message);
  if (e.task) out += " (task: " + one_line(*e.task) + ")";
  for (const auto& d : e.details) out += "\n  - " + one_line(d);
  out += '\n';
  return out;
}

// (key, destination) -> sources of the items queued for it.
using QueuedSources =
    boost::unordered_flat_map<KeyPair, std::vector<std::string_view>, KeyPairHash, KeyPairEqual>;

// Checks each pending record against the outbound queues, the registered workers and the holders
// of the key. The counters overlap on purpose, so one record can raise several of them.
void pending_transfer_section(const SchedulerState& s, std::string& out) {
  const uint64_t now = spans::now_ns();
  // Built once up front, so that the loop below does one lookup per record instead of scanning a
  // worker's queue. The views point into the queue items, which stay put because the state is
  // const here.
  QueuedSources queued;
  for (const auto& [addr, w] : s.workers) {
    for (const auto& item : w->outbound_queue) queued[KeyPair{item.key, addr}].push_back(item.source.view());
  }
  uint64_t started = 0, n_queued = 0, both = 0, orphaned = 0, dead_source = 0, dead_dest = 0, source_missing = 0,
           dest_has = 0, oldest = 0;
  std::vector<std::string> started_samples, orphan_samples;
  for (const auto& [pair, r] : s.pending_transfers) {
    const bool is_started = r.start_time.has_value();
    // A start time later than now gives age 0; the unsigned subtraction would otherwise wrap to a
    // huge age.
    const uint64_t age = is_started && now > *r.start_time ? now - *r.start_time : 0;
    bool is_queued = false;
    if (s.worker(pair.worker.view())) {
      if (auto it = queued.find(pair); it != queued.end()) {
        // The same key can be queued for one destination from several sources, so the source must
        // match too before the record counts as queued.
        is_queued = std::find(it->second.begin(), it->second.end(), r.source.view()) != it->second.end();
      }
    }
    // The flags add 0 or 1. With 10 records, 6 started, 3 queued and 1 of them both, 2 are
    // orphaned: 6 + 3 - 1 + 2 = 10.
    started += is_started;
    n_queued += is_queued;
    both += is_started && is_queued;
    if (!is_started && !is_queued) ++orphaned;
    if (!s.worker(r.source.view())) ++dead_source;
    if (!s.worker(pair.worker.view())) ++dead_dest;
    const TaskState* t = s.task(pair.key);
    // Also counts a record whose task is unknown or no longer in Memory, not just one whose source
    // lost the value.
    if (!t || t->state != S::Memory || !t->who_has.contains(r.source)) ++source_missing;
    if (t && t->who_has.contains(pair.worker)) ++dest_has;
    if (is_started) {
      // Taken over all started records, so the oldest age is right even when that record is not
      // among the samples.
      oldest = std::max(oldest, age);
      if (started_samples.size() < kCap) {
        started_samples.push_back(fmt::format("{} {}->{} age={}s", pair.key.view(), r.source.view(),
                                              pair.worker.view(), seconds(age)));
      }
    }
    if (!is_started && !is_queued && orphan_samples.size() < kCap) {
      orphan_samples.push_back(fmt::format("{} {}->{}", pair.key.view(), r.source.view(), pair.worker.view()));
    }
  }
  out += fmt::format(
      "pending_transfer_invariants: started={} queued={} started_and_queued={} orphaned={} dead_source={} "
      "dead_dest={} source_missing_data={} dest_already_has_data={} oldest_started_age={}s\n",
      started, n_queued, both, orphaned, dead_source, dead_dest, source_missing, dest_has, seconds(oldest));
  if (!orphan_samples.empty()) out += "pending_transfer_orphans: " + list_form(orphan_samples) + "\n";
  if (!started_samples.empty()) out += "pending_transfer_started_samples: " + list_form(started_samples) + "\n";
}

// Goes by these four counts alone; a nonzero active_io does not stop a worker from counting as
// idle.
bool reports_idle(const SchedWorkerState& w) {
  const auto& m = w.metrics;
  return m.ready_count == 0 && m.executing_count == 0 && m.waiting_count == 0 && m.waiting_on_disk_count == 0;
}

// Expects the list already sorted by address, since the rows come out in the order given.
void worker_sections(const std::vector<const SchedWorkerState*>& by_address, std::string& out) {
  if (by_address.empty()) return;
  out += "workers: addr sched_proc worker_ready worker_exec worker_wait worker_disk pending_in pending_count "
         "outbound_q outbound_bytes paused active_io\n";
  for (size_t i = 0; i < by_address.size() && i < kCap; ++i) {
    const SchedWorkerState& w = *by_address[i];
    const auto& m = w.metrics;
    out += fmt::format("  {} {} {} {} {} {} {} {} {} {} {} {}\n", one_line(w.address.view()),
                       w.processing.size(), m.ready_count, m.executing_count, m.waiting_count, m.waiting_on_disk_count,
                       w.pending_incoming_bytes, w.pending_incoming_count, w.outbound_queue.size(), w.outbound_bytes,
                       w.paused, m.active_io);
  }
  // With 30 workers the table has 12 rows and this line says 18 more.
  if (by_address.size() > kCap) {
    out += fmt::format("  ... {} more workers\n", by_address.size() - kCap);
  }

  std::vector<const SchedWorkerState*> suspects;
  // Searches the whole list, not just the rows printed above, so a suspect may be missing from the
  // table.
  for (const SchedWorkerState* w : by_address) {
    if (suspects.size() == kCap) break;
    if (!w->processing.empty() && reports_idle(*w)) suspects.push_back(w);
  }
  if (suspects.empty()) return;
  std::vector<std::string> addrs;
  for (const SchedWorkerState* w : suspects) addrs.emplace_back(w->address.view());
  out += "suspect_workers: scheduler_has_processing_but_worker_reports_idle=" + list_form(addrs) + "\n";
  for (const SchedWorkerState* w : suspects) {
    std::vector<std::string> keys;
    for (const auto& k : w->processing) {
      if (keys.size() == kCap) break;
      keys.emplace_back(k.view());
    }
    out += fmt::format("suspect_worker_processing_samples: worker={} total={} samples={}\n",
                       one_line(w->address.view()), w->processing.size(), list_form(keys));
  }
}

// Sums pending transfers per source and destination, to show which routes carry the most bytes.
void transfer_group_section(const SchedulerState& s, std::string& out) {
  struct Group {
    std::string_view source, dest, sample;
    uint64_t count = 0;
    int64_t bytes = 0;
  };
  std::vector<Group> groups;
  boost::unordered_flat_map<KeyPair, size_t, KeyPairHash, KeyPairEqual> index;
  for (const auto& [pair, r] : s.pending_transfers) {
    // The pair type is reused with the source address in the key's place. The index stores
    // positions, not pointers, because the vector may move its elements as it grows.
    auto [it, fresh] = index.try_emplace(KeyPair{r.source, pair.worker}, groups.size());
    if (fresh) groups.push_back(Group{r.source.view(), pair.worker.view(), pair.key.view()});
    Group& g = groups[it->second];
    // A record with zero attempts still counts once; three attempts of 100 bytes add 3 to the
    // count and 300 to the bytes.
    const uint64_t n = std::max<uint64_t>(r.attempts, 1);
    g.count = sat_add_u(g.count, n);
    g.bytes = sat_add(g.bytes, sat_mul(r.nbytes, n));
  }
  // Largest first, so the cap cuts off the smallest groups. The positions in the index no longer
  // hold after this sort.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
  out += "pending_transfer_groups: src -> dest count bytes sample_key\n";
  for (size_t i = 0; i < groups.size() && i < kCap; ++i) {
    const Group& g = groups[i];
    out += fmt::format("  {} -> {} count={} bytes={} sample={}\n", one_line(g.source),
                       one_line(g.dest), g.count, g.bytes, one_line(g.sample));
  }
}

// Finds tasks assigned to a worker whose inputs are in memory elsewhere, and among those inputs
// the ones with no pending transfer to that worker.
void remote_input_section(const SchedulerState& s, std::string& out) {
  std::vector<std::string> missing_samples, remote_samples;
  for (const auto& [key, tp] : s.tasks) {
    // One full list is not enough to stop, as the other may still need samples.
    if (missing_samples.size() >= kCap && remote_samples.size() >= kCap) break;
    const TaskState& t = *tp;
    if (t.state != S::Processing || !t.processing_on) continue;
    const SharedString& w = *t.processing_on;
    std::vector<std::string> remote, missing;
    size_t n_remote = 0, n_missing = 0;
    for (const auto& dk : t.dependencies) {
      const TaskState* d = s.task(dk);
      // Passes over inputs that need no copy now: unknown, not in memory, or already on the
      // worker.
      if (!d || d->state != S::Memory || d->who_has.contains(w)) continue;
      ++n_remote;
      if (remote.size() < kCap) remote.emplace_back(dk.view());
      // The missing keys are a subset of the remote ones: with 3 remote inputs and a transfer
      // pending for one, the counts are 3 and 2.
      if (!s.pending_transfers.contains(KeyPair{dk, w})) {
        ++n_missing;
        if (missing.size() < kCap) missing.emplace_back(dk.view());
      }
    }
    if (n_missing > 0 && missing_samples.size() < kCap) {
      missing_samples.push_back(
          fmt::format("{} on {} missing_transfer_for={}", key.view(), w.view(), key_list(missing, n_missing)));
    }
    if (n_remote > 0 && remote_samples.size() < kCap) {
      remote_samples.push_back(fmt::format("{} on {} remote_deps={}", key.view(), w.view(), key_list(remote, n_remote)));
    }
  }
  if (!missing_samples.empty()) out += "processing_missing_transfers: " + list_form(missing_samples) + "\n";
  if (!remote_samples.empty()) out += "processing_with_remote_deps: " + list_form(remote_samples) + "\n";
}

// Lists tasks still in Waiting though they wait on nothing, the same test that
// add_worker_with_transitions uses to recommend Processing.
void ready_waiting_section(const SchedulerState& s, std::string& out) {
  std::vector<std::string> keys;
  for (const auto& [key, tp] : s.tasks) {
    if (keys.size() == kCap) break;
    if (tp->state == S::Waiting && tp->waiting_on.empty()) keys.emplace_back(key.view());
  }
  if (!keys.empty()) out += "ready_waiting_samples: " + list_form(keys) + "\n";
}

}  // namespace

std::string SchedulerState::stall_snapshot() const {
  std::string out;
  // A failed validation is reported but does not end the snapshot, since the sections below are
  // still useful then.
  if (auto v = try_validate_state(*this); !v) out += validation_line(v.error());

  uint64_t n_queued = 0;
  for (const auto& [p, heap] : queued) n_queued += heap.len();
  int64_t pending_bytes = 0;
  for (const auto& [pair, r] : pending_transfers) {
    // Recomputed from the records with the same weight per attempt as the transfer groups, and
    // printed beside the stored total_pending_bytes so that the two can be compared.
    pending_bytes = sat_add(pending_bytes, sat_mul(r.nbytes, std::max<uint64_t>(r.attempts, 1)));
  }
  uint64_t incoming_count = 0, outbound_items = 0;
  int64_t outbound = 0;
  for (const auto& [addr, w] : workers) {
    incoming_count = sat_add_u(incoming_count, w->pending_incoming_count);
    outbound_items += w->outbound_queue.size();
    outbound = sat_add(outbound, w->outbound_bytes);
  }
  out += fmt::format(
      "state: tasks={} workers={} clients={} queued={} pending_transfers={} pending_bytes={} "
      "total_pending_bytes={} pending_incoming_count={} outbound_queued={} outbound_bytes={}\n",
      tasks.size(), workers.size(), clients.size(), n_queued, pending_transfers.size(), pending_bytes,
      total_pending_bytes, incoming_count, outbound_items, outbound);

  if (!pending_transfers.empty()) pending_transfer_section(*this, out);

  std::vector<const SchedWorkerState*> by_address;
  by_address.reserve(workers.size());
  for (const auto& [addr, w] : workers) by_address.push_back(w.get());
  // Sorting makes the rows of two snapshots comparable, whatever order the worker container
  // yields.
  std::sort(by_address.begin(), by_address.end(), [](const SchedWorkerState* a, const SchedWorkerState* b) {
    return a->address.view() < b->address.view();
  });
  worker_sections(by_address, out);

  if (!pending_transfers.empty()) transfer_group_section(*this, out);
  remote_input_section(*this, out);
  ready_waiting_section(*this, out);
  return out;
}

}  // namespace velmor_core::scheduler
