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

// The worker count goes out to its readers and to those waiting for workers to come or go.
void publish_worker_count(SchedulerState& s, const SharedString& address) {
  if (!address.view().starts_with("inproc://")) s.n_remote_workers->fetch_sub(1, std::memory_order_relaxed);
  const uint64_t count = s.workers.size();
  s.n_workers->store(count, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(s.worker_count_signal->mu);
    s.worker_count_signal->count = count;
  }
  s.worker_count_signal->cv.notify_all();
}

void lower_totals(SchedulerState& s, const SchedWorkerState& w) {
  s.total_threads -= std::min(s.total_threads, w.nthreads);
  s.n_processing -= std::min<uint64_t>(s.n_processing, w.processing.size());
  s.total_occupancy = std::max(0.0, s.total_occupancy - w.occupancy);
  s.total_pending_bytes = std::max<int64_t>(sat_sub(s.total_pending_bytes, w.pending_incoming_bytes), 0);
}

// Copies into the worker and copies out of it.
struct TransfersOf {
  std::vector<KeyPair> into;
  std::vector<KeyPair> out_of;
};

TransfersOf transfers_of(const SchedulerState& s, const SharedString& address) {
  TransfersOf t;
  for (const auto& [pair, rec] : s.pending_transfers) {
    if (pair.worker == address) {
      t.into.push_back(pair);
    } else if (rec.source == address) {
      t.out_of.push_back(pair);
    }
  }
  return t;
}

// Copies into the worker have nowhere to land; their counters leave with its record.
void drop_transfers_into(SchedulerState& s, const std::vector<KeyPair>& into, const SharedString& address) {
  for (const auto& pair : into) {
    s.pending_transfers.erase(pair);
    if (TaskState* t = s.task(pair.key)) t->pending_transfer_dests.remove(address);
  }
}

// Copies out of the worker are retired; each is issued again from another holder once the
// transitions have run.
struct Retired {
  std::vector<std::pair<KeyPair, RetiredTransfer>> transfers;
  std::vector<SharedString> to_drain;
};

Retired retire_transfers_out_of(SchedulerState& s, const std::vector<KeyPair>& out_of) {
  Retired retired;
  for (const auto& pair : out_of) {
    auto r = retire_pending_transfer(s, pair.key, pair.worker.view());
    if (!r) continue;
    if (r->counters_released &&
        std::find(retired.to_drain.begin(), retired.to_drain.end(), pair.worker) == retired.to_drain.end()) {
      retired.to_drain.push_back(pair.worker);
    }
    retired.transfers.emplace_back(pair, std::move(*r));
  }
  return retired;
}

// Sends other workers had deferred from the departed one are dropped with their bytes.
void drop_deferred_sends_from(SchedulerState& s, const SharedString& address) {
  for (size_t i = 0; i < s.workers.size(); ++i) {
    SchedWorkerState& other = s.workers.at(i);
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
}

void err_scattered_lost(TaskState& t, const std::string& text) {
  t.exception = SharedBytes(Bytes(text.begin(), text.end()));
  t.traceback = SharedString(text);
}

// Tasks the worker was running are released, or err once they have taken down too many
// workers; scattered data that never arrived errs.
void release_running_tasks(SchedulerState& s, const SchedWorkerState& w, const SharedString& address,
                           WorkerExit exit, Recommendations& recs) {
  const FlatKeySet suspects = exit == WorkerExit::Lost ? could_have_been_running(s, w) : FlatKeySet{};
  for (const TaskKey& key : w.processing) {
    TaskState* t = s.task(key);
    if (!t) {
      recs[key] = S::Released;
      continue;
    }
    for (const TaskKey& dk : t->dependencies) {
      TaskState* d = s.task(dk);
      if (d) d->pending_sends.remove(address);
    }
    t->processing_on.reset();
    if (t->run_spec) {
      // A task that takes down every worker it lands on would otherwise go round the whole
      // cluster and never end: past the allowed deaths it errs, and so do its dependents. Only
      // a task that could have been running counts, and only when the worker was lost.
      const bool could_run = suspects.contains(key);
      if (could_run && t->worker_deaths < UINT32_MAX) t->worker_deaths += 1;
      if (could_run && t->worker_deaths >= s.allowed_worker_deaths) {
        err_after_worker_deaths(s, *t, address);
        recs[key] = S::Erred;
      } else {
        recs[key] = S::Released;
      }
    } else {
      err_scattered_lost(*t, fmt::format("Scattered data {} was lost before reaching a worker", key.view()));
      recs[key] = S::Erred;
    }
  }
}

// A value whose only replica was on the worker is computed again; scattered data errs.
void release_lost_values(SchedulerState& s, const SchedWorkerState& w, const SharedString& address,
                         Recommendations& recs) {
  for (const TaskKey& key : w.has_what) {
    TaskState* t = s.task(key);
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
      err_scattered_lost(*t, fmt::format("Scattered data {} was lost after worker receipt", key.view()));
      recs[key] = S::Erred;
    }
  }
}

// A client's data request from the departed worker goes to another holder, if any.
struct Redirect {
  TaskKey key;
  SharedString client;
  SharedString holder;
};

std::vector<Redirect> take_data_requests(SchedulerState& s, const SharedString& address) {
  std::vector<Redirect> redirects;
  for (auto& [key, tp] : s.tasks) {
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
  return redirects;
}

void redirect_data_requests(SchedulerState& s, const std::vector<Redirect>& redirects, WorkerMessages& out) {
  for (const auto& r : redirects) {
    if (TaskState* t = s.task(r.key)) t->pending_data_requests.insert(r.client, r.holder);
    out[r.holder].push_back(WorkerMessage(to_worker::GetData{{r.key}, r.client}));
  }
}

void reissue_retired_transfers(SchedulerState& s, const Retired& retired, WorkerMessages& out) {
  for (const auto& [pair, r] : retired.transfers) {
    SchedWorkerState* dest = s.worker(pair.worker.view());
    if (!dest || s.pending_transfers.contains(pair)) continue;
    reorder_copy_from_holder(s, pair.key, dest->address, r.record.for_task, r.record.consumer_prefix,
                             r.record.consumer_group, out);
  }
  for (const auto& d : retired.to_drain) drain_outbound(s, d, out);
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
  const SchedWorkerState& w = *gone;
  publish_worker_count(*this, address);
  lower_totals(*this, w);
  keep_departed_statistics(*this, w);

  const TransfersOf transfers = transfers_of(*this, address);
  drop_transfers_into(*this, transfers.into, address);
  const Retired retired = retire_transfers_out_of(*this, transfers.out_of);
  drop_deferred_sends_from(*this, address);

  if (vlog::would_log(vlog::Level::Info, kStateTarget)) {
    vlog::emit_event(vlog::Level::Info, kStateTarget,
                     fmt::format("Removing worker {} (processing={}, has_what={})", velmor_base::escape_line_cut(address.view()),
                                 w.processing.size(), w.has_what.size()),
                     {});
  }
  Recommendations recs;
  release_running_tasks(*this, w, address, exit, recs);
  release_lost_values(*this, w, address, recs);
  const std::vector<Redirect> redirects = take_data_requests(*this, address);

  StepMessages out = transitions(std::move(recs));
  redirect_data_requests(*this, redirects, out.second);
  reissue_retired_transfers(*this, retired, out.second);
  return out;
}

}  // namespace velmor_core::scheduler
