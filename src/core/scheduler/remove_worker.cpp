// Taking a worker out of the model: its queued and parked work, cohort claims, running
// tasks, the values only it held, transfers into and out of it, clients waiting for data
// from it, and the cluster totals are all repaired in one step.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/transitions.hpp"

namespace velmor_core::scheduler {

namespace vlog = velmor_base::log;

namespace {

using S = SchedulerTaskState;

template <typename Map>
void merge_named(Map& into, const std::vector<NamedTransferMetrics>& list) {
  for (const auto& [name, m] : list) into[SharedString(name)].merge(m);
}

template <typename Map>
void merge_pairs(Map& into, const std::vector<PairTransferMetrics>& pairs,
                 const std::vector<NamedTransferMetrics>& fallback) {
  if (pairs.empty()) {
    // A worker that kept no per-source figures: each name stands as its own source.
    for (const auto& [name, m] : fallback) {
      const SharedString n(name);
      into[KeyPair{n, n}].merge(m);
    }
    return;
  }
  for (const auto& [name, source, m] : pairs) into[KeyPair{SharedString(name), SharedString(source)}].merge(m);
}

void keep_departed_statistics(SchedulerState& s, const SchedWorkerState& w) {
  const WorkerMetrics& hb = w.metrics;
  merge_named(s.departed_transfer_prefixes, hb.transfer_prefixes);
  merge_pairs(s.departed_transfer_source_prefixes, hb.transfer_source_prefixes, hb.transfer_prefixes);
  merge_named(s.departed_transfer_groups, hb.transfer_groups);
  merge_pairs(s.departed_transfer_source_groups, hb.transfer_source_groups, hb.transfer_groups);
  for (const auto& [name, m] : hb.spill_prefixes) add_spill_saturating(s.departed_spill_prefixes[SharedString(name)], m);
  const uint64_t net[4] = {hb.cumulative_net_send_bytes, hb.cumulative_net_recv_bytes,
                           hb.cumulative_external_send_bytes, hb.cumulative_external_recv_bytes};
  for (size_t i = 0; i < 4; ++i) s.departed_net_bytes[i] = sat_add_u(s.departed_net_bytes[i], net[i]);
}

void put_back_parked_work(SchedulerState& s, std::string_view address) {
  auto idx = s.parked_index.find(address);
  if (idx == s.parked_index.end()) return;
  const auto roots = std::move(idx->second);
  s.parked_index.erase(idx);
  for (uint32_t root : roots) {
    auto pit = s.parked.find(root);
    if (pit == s.parked.end()) continue;
    auto heap = std::move(pit->second);
    s.parked.erase(pit);
    // pop() serves live entries only, in priority then insertion order.
    while (auto e = heap.pop()) {
      count_event(cohort_events().drain);
      s.push_queued(e->first, e->second);
    }
  }
}

void err_after_worker_deaths(SchedulerState& s, TaskState& t, const SharedString& last) {
  const std::string text = fmt::format("Task {} was processing on {} workers that died; last: {}", t.key.view(),
                                       t.worker_deaths, last.view());
  VELMOR_ERROR("execution", velmor_base::escape_line_cut(text));
  t.exception = SharedBytes(Bytes(text.begin(), text.end()));
  t.traceback = SharedString(text);
  s.events.push(event::TaskErred{t.key, last});
  // A failure settles a task as much as a result does: it counts as progress.
  s.placed_since_publish = true;
}

// The tasks a lost worker could have been running: those with their inputs in place, at
// most one a thread, the longest placed first (the rest were queued behind them).
FlatKeySet could_have_been_running(const SchedulerState& s, const SchedWorkerState& w) {
  std::vector<const TaskState*> ready;
  for (const TaskKey& key : w.processing) {
    const TaskState* t = s.task(key);
    if (t && t->run_spec && t->waiting_on.empty()) ready.push_back(t);
  }
  const size_t n = std::min<uint64_t>(ready.size(), std::max<uint64_t>(w.nthreads, 1));
  std::partial_sort(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n), ready.end(),
                    [](const TaskState* a, const TaskState* b) {
                      if (a->placed_seq != b->placed_seq) return a->placed_seq < b->placed_seq;
                      return a->key.view() < b->key.view();
                    });
  FlatKeySet out;
  for (size_t i = 0; i < n; ++i) out.insert(ready[i]->key);
  return out;
}

}  // namespace

void add_spill_saturating(SpillPrefixMetrics& a, const SpillPrefixMetrics& b) noexcept {
  a.spill_keys = sat_add_u(a.spill_keys, b.spill_keys);
  a.spill_logical_bytes = sat_add_u(a.spill_logical_bytes, b.spill_logical_bytes);
  a.spill_disk_bytes = sat_add_u(a.spill_disk_bytes, b.spill_disk_bytes);
  a.spill_serialize_ns = sat_add_u(a.spill_serialize_ns, b.spill_serialize_ns);
  a.spill_compress_ns = sat_add_u(a.spill_compress_ns, b.spill_compress_ns);
  a.spill_write_ns = sat_add_u(a.spill_write_ns, b.spill_write_ns);
  a.unspill_keys = sat_add_u(a.unspill_keys, b.unspill_keys);
  a.unspill_logical_bytes = sat_add_u(a.unspill_logical_bytes, b.unspill_logical_bytes);
  a.unspill_read_ns = sat_add_u(a.unspill_read_ns, b.unspill_read_ns);
  a.unspill_decompress_ns = sat_add_u(a.unspill_decompress_ns, b.unspill_decompress_ns);
  a.unspill_deserialize_ns = sat_add_u(a.unspill_deserialize_ns, b.unspill_deserialize_ns);
  for (size_t i = 0; i < kCodecCount; ++i) {
    a.codecs.logical[i] = sat_add_u(a.codecs.logical[i], b.codecs.logical[i]);
    a.codecs.wire[i] = sat_add_u(a.codecs.wire[i], b.codecs.wire[i]);
    a.codecs.count[i] = sat_add_u(a.codecs.count[i], b.codecs.count[i]);
  }
}

StepMessages SchedulerState::remove_worker(std::string_view address_in, WorkerExit exit) {
  // The caller's text may live in the record this call drops.
  const SharedString address(address_in);
  if (closing_workers.erase(address) != 0) exit = WorkerExit::Asked;
  transfer_rescan = true;
  idle.remove(address.view());
  put_back_parked_work(*this, address.view());
  cohorts.drop_claims_of(address.view());
  events.push(event::WorkerRemoved{address});
  std::unique_ptr<SchedWorkerState> gone = workers.remove(address.view());
  if (!gone) return {};
  SchedWorkerState& w = *gone;
  if (!address.view().starts_with("inproc://")) n_remote_workers->fetch_sub(1, std::memory_order_relaxed);

  const uint64_t count = workers.size();
  n_workers->store(count, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(worker_count_signal->mu);
    worker_count_signal->count = count;
  }
  worker_count_signal->cv.notify_all();

  total_threads -= std::min(total_threads, w.nthreads);
  n_processing -= std::min<uint64_t>(n_processing, w.processing.size());
  total_occupancy = std::max(0.0, total_occupancy - w.occupancy);
  total_pending_bytes = std::max<int64_t>(sat_sub(total_pending_bytes, w.pending_incoming_bytes), 0);
  keep_departed_statistics(*this, w);

  // Copies into the worker have nowhere to land; their counters leave with its record.
  std::vector<KeyPair> into;
  std::vector<KeyPair> out_of;
  for (const auto& [pair, rec] : pending_transfers) {
    if (pair.worker == address) {
      into.push_back(pair);
    } else if (rec.source == address) {
      out_of.push_back(pair);
    }
  }
  for (const auto& pair : into) {
    pending_transfers.erase(pair);
    if (TaskState* t = task(pair.key)) t->pending_transfer_dests.remove(address);
  }
  // Copies out of it are retired; each is issued again from another holder below.
  std::vector<std::pair<KeyPair, RetiredTransfer>> retired;
  std::vector<SharedString> to_drain;
  for (const auto& pair : out_of) {
    auto r = retire_pending_transfer(*this, pair.key, pair.worker.view());
    if (!r) continue;
    if (r->counters_released &&
        std::find(to_drain.begin(), to_drain.end(), pair.worker) == to_drain.end()) {
      to_drain.push_back(pair.worker);
    }
    retired.emplace_back(pair, std::move(*r));
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    SchedWorkerState& other = workers.at(i);
    auto& q = other.outbound_queue;
    int64_t dropped = 0;
    auto keep = std::remove_if(q.begin(), q.end(), [&](const DeferredSend& d) {
      if (d.source != address) return false;
      dropped = sat_add(dropped, d.nbytes);
      return true;
    });
    if (keep == q.end()) continue;
    q.erase(keep, q.end());
    other.outbound_bytes = sat_sub(other.outbound_bytes, dropped);
  }

  if (vlog::would_log(vlog::Level::Info, kStateTarget)) {
    vlog::emit_event(vlog::Level::Info, kStateTarget,
                     fmt::format("Removing worker {} (processing={}, has_what={})", velmor_base::escape_line_cut(address.view()),
                                 w.processing.size(), w.has_what.size()),
                     {});
  }

  const FlatKeySet suspects = exit == WorkerExit::Lost ? could_have_been_running(*this, w) : FlatKeySet{};
  Recommendations recs;
  for (const TaskKey& key : w.processing) {
    TaskState* t = task(key);
    if (!t) {
      recs[key] = S::Released;
      continue;
    }
    for (const TaskKey& dk : t->dependencies) {
      TaskState* d = task(dk);
      if (d) d->pending_sends.remove(address);
    }
    t->processing_on.reset();
    if (t->run_spec) {
      // A task that takes down every worker it lands on would otherwise go round the whole
      // cluster and never end: past the allowed deaths it errs, and so do its dependents. Only
      // a task that could have been running counts, and only when the worker was lost.
      const bool could_run = suspects.contains(key);
      if (could_run && t->worker_deaths < UINT32_MAX) t->worker_deaths += 1;
      if (could_run && t->worker_deaths >= allowed_worker_deaths) {
        err_after_worker_deaths(*this, *t, address);
        recs[key] = S::Erred;
      } else {
        recs[key] = S::Released;
      }
    } else {
      const std::string text = fmt::format("Scattered data {} was lost before reaching a worker", key.view());
      t->exception = SharedBytes(Bytes(text.begin(), text.end()));
      t->traceback = SharedString(text);
      recs[key] = S::Erred;
    }
  }
  for (const TaskKey& key : w.has_what) {
    TaskState* t = task(key);
    if (!t) continue;
    t->who_has.erase(address);
    if (!t->who_has.empty() || t->state != S::Memory) continue;
    if (t->run_spec) {
      if (vlog::would_log(vlog::Level::Info, kStateTarget)) {
        vlog::emit_event(vlog::Level::Info, kStateTarget,
                         fmt::format("Task {} lost only replica, will recompute", velmor_base::escape_line_cut(key.view())), {});
      }
      recs[key] = S::Released;
    } else {
      const std::string text = fmt::format("Scattered data {} was lost after worker receipt", key.view());
      t->exception = SharedBytes(Bytes(text.begin(), text.end()));
      t->traceback = SharedString(text);
      recs[key] = S::Erred;
    }
  }

  struct Redirect {
    TaskKey key;
    SharedString client;
    SharedString holder;
  };
  std::vector<Redirect> redirects;
  for (auto& [key, tp] : tasks) {
    TaskState& t = *tp;
    if (t.pending_data_requests.is_empty()) continue;
    std::vector<SharedString> clients_of;
    for (const auto& [client, worker] : t.pending_data_requests) {
      if (worker == address) clients_of.push_back(client);
    }
    for (const auto& c : clients_of) {
      t.pending_data_requests.remove(c);
      if (!t.who_has.empty()) redirects.push_back(Redirect{t.key, c, *t.who_has.begin()});
    }
  }

  StepMessages out = transitions(std::move(recs));
  for (const auto& r : redirects) {
    if (TaskState* t = task(r.key)) t->pending_data_requests.insert(r.client, r.holder);
    out.second[r.holder].push_back(WorkerMessage(to_worker::GetData{{r.key}, r.client}));
  }
  for (const auto& [pair, r] : retired) {
    SchedWorkerState* dest = worker(pair.worker.view());
    if (!dest || pending_transfers.contains(pair)) continue;
    reorder_copy_from_holder(*this, pair.key, dest->address, r.record.for_task, r.record.consumer_prefix,
                             r.record.consumer_group, out.second);
  }
  for (const auto& d : to_drain) drain_outbound(*this, d, out.second);
  return out;
}

}  // namespace velmor_core::scheduler
