/*
 * Fills a worker's free slots by deciding which queued tasks may start, on it or on the worker
 * they belong with. A pull drains the heaps parked for the worker, then walks the global queue,
 * and steals only when both gave nothing. Decisions gather in `recs`, which also keeps a task from
 * being handed out twice, while pins in `release_targets` name the worker for
 * `waiting_to_processing` to use later. `routed` is shared by the pulls of one pass, because
 * worker state does not yet show what that pass has given away.
 */
#include "core/scheduler/handlers/common.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/scheduler/placement.hpp"

namespace velmor_core::scheduler {

namespace {

// `recs` and `routed` belong to the caller; the counters and sets start empty for each pull, and
// the first two phases share them.
struct Pull {
  SchedulerState& s;
  const SchedWorkerState& me;
  const SharedString addr;
  bool override_pause;
  Recommendations& recs;
  RoutedCounts& routed;
  uint64_t limit;
  // Tasks sent to other workers count as well, so `limit` bounds the decisions of the first two
  // phases, not just what this worker receives.
  uint64_t handed_out = 0;
  boost::unordered_flat_map<uint32_t, uint64_t> prefix_pulls;
  // Prefixes with no slot left on this worker; `next_queued` passes over their queues for the rest
  // of the pull.
  boost::unordered_flat_set<uint32_t> exhausted;
  std::vector<std::pair<uint32_t, Priority>> set_aside;

  void hand_out(const TaskKey& t, const SharedString& w, bool claimed, Site site) {
    if (s.audit) s.audit->note_site(t, site);
    s.release_targets.insert_or_assign(t, ReleasePin{w, claimed ? PinSource::Cohort : PinSource::Pull});
    recs.insert_or_assign(t, SchedulerTaskState::Processing);
    handed_out += 1;
  }
  uint64_t routed_of(const SharedString& w) {
    auto it = routed.find(w);
    return it == routed.end() ? 0 : it->second;
  }

  // Phase 1: the parked heaps of the cohorts this worker claims. False: the call is over.
  bool claimed_cohorts() {
    if (me.paused && !override_pause) return true;
    auto idx = s.parked_index.find(addr);
    if (idx == s.parked_index.end()) return true;
    // Copied, so the loop does not depend on `parked_index` staying unchanged while heaps are
    // drained and removed.
    const std::vector<uint32_t> roots(idx->second.begin(), idx->second.end());
    for (uint32_t r : roots) {
      while (handed_out < limit) {
        auto hit = s.parked.find(r);
        if (hit == s.parked.end()) break;
        auto& heap = hit->second;
        const auto* top = heap.peek();
        if (!top) break;
        const TaskKey t = top->item;
        if (recs.contains(t)) {
          heap.remove(t);
          if (heap.is_empty()) s.remove_empty_parked(r);
          count_event(cohort_events().drain);
          continue;
        }
        const TaskState* ts = s.task(t);
        if (!ts || ts->state != SchedulerTaskState::Queued) {
          s.pop_parked(r);
          continue;
        }
        const double m = rootish_multiplier_for_task(s, *ts);
        const uint64_t slots = rootish_release_slots(me, override_pause, m, rootish_window_multiplier(s, *ts));
        uint64_t& p = prefix_pulls[ts->prefix_id];
        // Handing out does not change `me`, so `p` has to carry what this pull already gave. With
        // `slots` at 2 the first two tasks raise `p` to 2; the third stays parked and the next
        // root is tried.
        if (p >= slots) {
          exhausted.insert(ts->prefix_id);
          break;
        }
        p += 1;
        routed[addr] += 1;
        s.pop_parked(r);
        hand_out(t, addr, true, Site::PulledParked);
        if (handed_out >= limit) return false;
      }
      if (handed_out >= limit) return false;
    }
    return true;
  }

  // The next live queued task in global priority order, taken out of its queue.
  std::optional<TaskKey> next_queued() {
    // Entries of `queued_tops` are hints that may be out of date, so each one is checked against
    // the real heap before its task is taken.
    while (auto top = s.queued_tops.pop()) {
      const auto [q, prio] = *top;
      if (exhausted.contains(q)) {
        // Pushing the entry straight back would make this loop pop it again without end;
        // `prefix_queues` restores it after the search.
        set_aside.emplace_back(q, prio);
        continue;
      }
      auto qit = s.queued.find(q);
      if (qit == s.queued.end()) continue;
      auto& heap = qit->second;
      const auto* best = heap.peek();
      if (!best) {
        s.queued.erase(qit);
        continue;
      }
      // The queue's best task has changed since the hint was made. It goes back under its current
      // priority, so that queues still compete in the right order.
      if (!(best->key == prio)) {
        s.queued_tops.push(q, best->key);
        continue;
      }
      const TaskKey t = best->item;
      const TaskState* ts = s.task(t);
      if (!ts || ts->state != SchedulerTaskState::Queued) {
        s.discard_queued(t.view());
        continue;
      }
      heap.remove(t);
      if (q < s.prefixes.size()) s.queued_estimate = std::max(0.0, s.queued_estimate - s.queued_contribution(q));
      if (const auto* next = heap.peek()) {
        s.queued_tops.push(q, next->key);
      } else {
        s.queued.erase(qit);
      }
      // A full recount at every 256th step bounds the error that the running sum gathers from
      // small additions and subtractions.
      if (++s.queued_push_count >= 256) {
        s.queued_push_count = 0;
        s.recount_queued_estimate();
      }
      if (s.queued.empty()) s.queued_estimate = 0.0;
      return t;
    }
    return std::nullopt;
  }

  void prefix_queues() {
    while (handed_out < limit) {
      auto found = next_queued();
      // Restored before the return below, or the queues skipped for this worker would be lost to
      // the workers that pull after it.
      for (const auto& [q, p] : set_aside) s.queued_tops.push(q, p);
      set_aside.clear();
      if (!found) return;
      const TaskKey t = *found;
      const TaskState* ts = s.task(t);
      if (recs.contains(t) || !ts) continue;
      const double m = rootish_multiplier_for_task(s, *ts);
      const double window = rootish_window_multiplier(s, *ts);
      // Tasks with inputs get here through `hold_for_admission`. They receive no pin, so the
      // worker is chosen anew from where the inputs are by then.
      if (!ts->dependencies.empty()) {
        recs.insert_or_assign(t, SchedulerTaskState::Processing);
        handed_out += 1;
        continue;
      }
      if (ts->cohort_node) {
        const uint32_t n = *ts->cohort_node;
        const uint32_t root = s.cohorts.find_halving(n);
        if (s.cohorts.size[root] >= 2) {
          auto c = s.cohorts.claim_of(n);
          if (c && c->view() != addr.view()) {
            if (node_in_strand(s.cohorts, n) && !strand_roots_follow(s, n)) {
              // A strand that does not follow its claim is pulled like a task without a cohort.
            } else if (can_route_rootish_to(s, c->view(), routed_of(*c), m, window)) {
              count_event(cohort_events().route);
              routed[*c] += 1;
              hand_out(t, *c, true, Site::RoutedToClaimant);
              continue;
            } else if (override_pause) {
              // With every worker paused the claimant cannot be waited for; the task is released
              // without a pin and placed afresh.
              if (s.audit) s.audit->note_site(t, Site::ReleasedAllPaused);
              recs.insert_or_assign(t, SchedulerTaskState::Processing);
              handed_out += 1;
              continue;
            } else {
              // The claimant has no room: the task waits in the cohort's heap until the claimant
              // pulls it or an idle worker steals the cohort. This does not count towards `limit`.
              s.park(t, ts->priority.value_or(Priority{0, 0}), s.cohorts.find_halving(n), *c);
              continue;
            }
          } else if (!c) {
            // The claim is made before a slot is found, and it stands even if the task then goes
            // to a home or back to its queue.
            claim_cohort_anchored(s, n, t, addr);
          }
        }
      }
      if (auto h = s.homes.find(t); h != s.homes.end() && h->second.view() != addr.view() &&
                                    (!ts->cohort_node || node_in_strand(s.cohorts, *ts->cohort_node))) {
        if (can_route_rootish_to(s, h->second.view(), routed_of(h->second), m, window)) {
          const SharedString home = h->second;
          routed[home] += 1;
          hand_out(t, home, false, Site::Home);
          continue;
        }
      }
      if (auto h = s.seed_homes.find(t); h != s.seed_homes.end() && h->second.view() != addr.view()) {
        if (can_route_rootish_to(s, h->second.view(), routed_of(h->second), m, window)) {
          const SharedString home = h->second;
          routed[home] += 1;
          hand_out(t, home, false, Site::Home);
          continue;
        }
      }
      const uint64_t slots = rootish_release_slots(me, override_pause, m, window);
      uint64_t& p = prefix_pulls[ts->prefix_id];
      if (p < slots) {
        p += 1;
        routed[addr] += 1;
        hand_out(t, addr, false, Site::PulledOwnSlot);
      } else {
        // `next_queued` already removed the task, so it must be pushed back. Marking the prefix
        // first is what ends the loop, since the same task would otherwise come up again.
        exhausted.insert(ts->prefix_id);
        s.push_queued(t, ts->priority.value_or(Priority{0, 0}));
      }
    }
  }

  void steal() {
    // A paused worker never steals, even under `override_pause`.
    if (handed_out != 0 || s.parked.empty() || !me.processing.empty() || me.paused) return;
    std::optional<uint32_t> best_root;
    Priority best{};
    for (auto& [r, heap] : s.parked) {
      const auto* top = heap.peek();
      if (!top) continue;
      const TaskState* ts = s.task(top->item);
      if (!ts || !ts->priority) continue;
      if (!best_root || *ts->priority < best) {
        best_root = r;
        best = *ts->priority;
      }
    }
    if (!best_root) return;
    const uint32_t r = *best_root;
    count_event(cohort_events().steal);
    // The claim and its index entry move together. Empty sets are erased because `refill_worker`
    // takes a key in `parked_index` as a sign of waiting work.
    if (auto o = s.cohorts.claim_at_root(r)) {
      if (auto it = s.parked_index.find(*o); it != s.parked_index.end()) {
        it->second.erase(r);
        if (it->second.empty()) s.parked_index.erase(it);
      }
    }
    s.cohorts.claim(r, addr);
    s.parked_index[addr].insert(r);
    // One task is taken now; what remains in the heap reaches this worker through
    // `claimed_cohorts` in later pulls. A stale entry is dropped, but the claim stays moved.
    auto got = s.pop_parked(r);
    if (!got || recs.contains(got->first)) return;
    const TaskState* ts = s.task(got->first);
    if (!ts || ts->state != SchedulerTaskState::Queued) return;
    if (s.audit) {
      s.audit->record_claim(r, addr, got->first);
      s.audit->note_site(got->first, Site::Stolen);
    }
    s.release_targets.insert_or_assign(got->first, ReleasePin{addr, PinSource::Cohort});
    recs.insert_or_assign(got->first, SchedulerTaskState::Processing);
  }
};

// Also true when there are no workers at all, as the loop then finds nothing against it.
bool all_paused_and_idle(const SchedulerState& s) {
  for (const auto& [a, w] : s.workers) {
    if (!w->processing.empty() || !w->paused) return false;
  }
  return true;
}

}  // namespace

void pull_for_worker(SchedulerState& s, std::string_view worker, bool override_pause, Recommendations& recs,
                     RoutedCounts& routed) {
  const SchedWorkerState* me = s.worker(worker);
  if (!me) return;
  Pull p{s, *me, me->address, override_pause, recs, routed, pull_limit(me->nthreads)};
  if (!p.claimed_cohorts()) return;
  p.prefix_queues();
  p.steal();
}

void maybe_release_queued(SchedulerState& s, Recommendations& recs) {
  if (s.queued.empty() && s.parked.empty()) return;
  const bool override_pause = all_paused_and_idle(s);
  // One set of counts for the whole pass: two tasks routed to a worker during an earlier pull
  // weigh on its room in the later ones.
  RoutedCounts routed;
  std::vector<SharedString> order;
  order.reserve(s.workers.size());
  for (const auto& [a, w] : s.workers) order.push_back(a);
  for (const SharedString& a : order) {
    if (s.queued.empty() && s.parked.empty()) return;
    pull_for_worker(s, a.view(), override_pause, recs, routed);
  }
}

void refill_worker(SchedulerState& s, std::string_view worker, Recommendations& recs) {
  const SchedWorkerState* w = s.worker(worker);
  const bool free_worker = w && w->processing.empty() && !w->paused;
  // Leaves early unless one of the three phases could find something: a queue, a heap parked for
  // this worker, or a cohort that it is free to steal.
  if (s.queued.empty() && !s.parked_index.contains(worker) && !(!s.parked.empty() && free_worker)) return;
  const bool override_pause = w && w->paused && w->processing.empty() && all_paused_and_idle(s);
  RoutedCounts routed;
  pull_for_worker(s, worker, override_pause, recs, routed);
}

}  // namespace velmor_core::scheduler
