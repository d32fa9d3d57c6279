/*
 * Takes a task that is ready to run, picks its worker and sends it there with the copies of its
 * inputs. `waiting_to_processing` tries the sources of a worker in a fixed order, from a pin left
 * by a pull to full cost scoring, and stops at the first that gives one. The choice may then move
 * the cohort's claim, and the state of the inputs decides whether the task is sent, queued again
 * or put back to waiting. Once it is sent, `maybe_speculate_dependent` may send a chain of
 * dependents after it. Worker totals are charged on each send, so the next decision sees the load
 * of the one before.
 */
#include "core/scheduler/handlers/waiting.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/placement.hpp"
#include "core/spans.hpp"

namespace velmor_core::scheduler {

namespace vlog = velmor_base::log;

// One instance for the whole process, created on first use. Its counters are updated with relaxed
// atomics, so the total and the count may be read slightly out of step.
PlacementTiming& placement_timing() noexcept {
  static PlacementTiming t;
  return t;
}

namespace {

// How a worker was found. Later steps depend on it: only a `Scored` choice can move a strand
// cohort or be reported with data locality.
enum class Way : uint8_t { Pinned, Shortcut, Scored };

// A task whose arguments exist only as objects of the submitting process (a blocking get whose
// workers all ran there when it began) stays on that process's workers, whoever joins later.
bool caller_only(const TaskState& t) {
  const RunSpec::Split* split = t.run_spec ? t.run_spec->as_split() : nullptr;
  return split != nullptr && split->caller_only;
}

// Addresses are compared whole. A restriction list that is present but empty admits no worker,
// unlike a missing list, which admits all that pass the first test.
bool satisfies(const TaskState& t, std::string_view worker) {
  if (caller_only(t) && !worker.starts_with("inproc://")) return false;
  if (!t.worker_restrictions) return true;
  for (const auto& a : *t.worker_restrictions) {
    if (a.view() == worker) return true;
  }
  return false;
}

Priority priority_of(const TaskState& t) { return t.priority.value_or(Priority{0, 0}); }

bool registered_and_active(const SchedulerState& s, std::string_view w) {
  const SchedWorkerState* r = s.worker(w);
  return r && !r->paused;
}

// Holders of a task as the audit lists them: who_has, then processing_on when new.
std::vector<SharedString> holders_of(const TaskState& d) {
  std::vector<SharedString> h(d.who_has.begin(), d.who_has.end());
  if (d.processing_on && !d.who_has.contains(*d.processing_on)) h.push_back(*d.processing_on);
  return h;
}

PlacementRecord audit_record(const SchedulerState& s, const TaskState& t, const SharedString& w, Site site,
                             std::vector<CandidateObjective> candidates) {
  PlacementRecord rec;
  for (const TaskKey& k : t.dependencies) {
    if (const TaskState* d = s.task(k)) rec.dependencies.emplace_back(k, holders_of(*d));
  }
  rec.candidates = std::move(candidates);
  if (t.cohort_node) rec.cohort_root = s.cohorts.find_plain(*t.cohort_node);
  rec.task = t.key;
  rec.worker = w;
  rec.site = site;
  return rec;
}

// A missing or out-of-range group id falls back to a name derived from the key's prefix.
SharedString group_of(const SchedulerState& s, const TaskState& t) {
  if (t.group_id && *t.group_id < s.groups.size()) return s.groups[*t.group_id].group.name;
  return unassigned_group_name(key_split(t.key.view()));
}

// A negative average counts as no measurement, so such a prefix is charged 0.1 per task, as is a
// prefix id outside the table.
double duration_of(const SchedulerState& s, const TaskState& t) {
  if (t.prefix_id < s.prefixes.size() && s.prefixes[t.prefix_id].avg_duration >= 0.0) {
    return s.prefixes[t.prefix_id].avg_duration;
  }
  return 0.1;
}

// Charges a freshly assigned task to its worker and sends it there.
void assign_and_send(SchedulerState& s, TaskState& t, const SharedString& w, bool speculative,
                     WorkerMessages& out) {
  // Both amounts are kept on the task as well as added to the worker, so what was charged stays
  // known after the prefix average or the size estimate moves on.
  const double dur = duration_of(s, t);
  const int64_t est = output_estimate(s, t);
  t.occupancy = dur;
  t.processing_bytes = est;
  t.placed_seq = ++s.placement_seq;
  // An unregistered worker is charged nothing, yet its messages are still queued below.
  if (SchedWorkerState* wr = s.worker(w.view())) {
    wr->processing.insert(t.key);
    // A speculative task is counted apart as well, because it occupies the worker's list while its
    // input is still being made.
    if (speculative) wr->processing_unrunnable += 1;
    wr->occupancy += dur;
    s.total_occupancy += dur;
    wr->processing_bytes = sat_add(wr->processing_bytes, est);
    s.n_processing += 1;
    s.update_idle(*wr);
  }
  to_worker::ComputeTask msg;
  msg.key = t.key;
  msg.priority = priority_of(t);
  msg.run_spec = t.run_spec ? *t.run_spec : RunSpec::blob(SharedBytes());
  msg.dependencies = t.dependencies;
  msg.trace_ctx = t.trace_ctx;
  msg.release_on_complete = compute_release_on_complete(s, t.key, t.dependencies, w.view());
  msg.expected_nbytes = est;
  auto& list = out[w];
  list.push_back(WorkerMessage(std::move(msg)));
  s.total_tasks_seen->fetch_add(1, std::memory_order_relaxed);
  // Clients already waiting for the result get their request sent along, behind the compute
  // message in the same list. The entry in `pending_data_requests` keeps a client from being
  // served by a second request.
  for (const SharedString& client : t.desires_result) {
    if (t.pending_data_requests.contains(client)) continue;
    if (vlog::would_log(vlog::Level::Info, "client")) {
      // The text may be built later, so the lambda holds its own copies of the key, the worker and
      // the client.
      const vlog::DeferredText text([speculative, key = t.key, w, client] {
        return speculative
                   ? fmt::format("Preemptive GetData (speculative) for key {} -> worker {} on behalf of client {}",
                                 key.view(), w.view(), client.view())
                   : fmt::format("Preemptive GetData for key {} -> worker {} on behalf of client {} (task just "
                                 "assigned)",
                                 key.view(), w.view(), client.view());
      });
      vlog::emit_event(vlog::Level::Info, "client", text, {});
    }
    t.pending_data_requests[client] = w;
    list.push_back(WorkerMessage(to_worker::GetData{{t.key}, client}));
  }
}

// A null `worker` means no decision, on which `waiting_to_processing` goes on to its next source.
struct Choice {
  const SchedWorkerState* worker = nullptr;
  Way way = Way::Scored;
  Site site = Site::Scored;  // for shortcuts
};

// A divisor that makes widely used inputs cheaper to move. Five dependents give 1, six give 6, and
// from eight on it stays at 8.
double sharing_of(const TaskState& d) {
  return d.dependents.size() > 5 ? std::min<double>(static_cast<double>(d.dependents.size()), 8.0) : 1.0;
}

// What running the task costs on a given worker: costed input by input (and sibling by
// sibling) for a task with few inputs, as one aggregate over the inputs' holders otherwise.
struct CostModel {
  // `k` is the full score, objective plus sibling penalty, and lower is better. The default is 0,
  // which would look like a good score, so an `Eval` must be filled before it is compared.
  struct Eval {
    int64_t k = 0;
    Objective o;
    int64_t penalty = 0;
  };

  const SchedulerState& s;
  const int64_t est_t;
  // Exactly 32 inputs are still costed one by one; 33 switch to the aggregate. `deps`, `siblings`
  // and `releasable` are filled only in the first case, `agg` only in the second.
  const bool small;
  std::vector<DependencyCost> deps;
  std::vector<SiblingCost> siblings;
  InputAggregate agg;
  int64_t releasable = 0;

  CostModel(const SchedulerState& state, const TaskState& t)
      : s(state), est_t(output_estimate(state, t)), small(t.dependencies.size() <= 32) {
    if (small) {
      cost_inputs(t);
    } else {
      aggregate_inputs(t);
    }
  }

  Eval evaluate(const SchedWorkerState& w) const {
    Eval e;
    if (small) {
      e.o = worker_objective(s, w, deps, est_t, releasable);
      e.penalty = siblings.empty() ? 0 : sibling_penalty(siblings, w);
    } else {
      e.o = worker_objective_aggregate(s, w, agg, est_t);
    }
    // Saturating addition: an extreme score stays at the end of the range, where a wrapped one
    // would turn the worst worker into the best.
    e.k = sat_add(objective_score(e.o), e.penalty);
    return e;
  }

  // Equal scores go to the worker holding fewer bytes. On a full tie neither is better, so callers
  // keep the one they saw first and the order of candidates matters.
  static bool better(const Eval& a, const Eval& b) {
    return a.k < b.k || (a.k == b.k && a.o.worker_nbytes < b.o.worker_nbytes);
  }

 private:
  void cost_inputs(const TaskState& t) {
    deps.reserve(t.dependencies.size());
    for (const TaskKey& k : t.dependencies) {
      const TaskState* d = s.task(k);
      // Unknown inputs cost nothing here; `classify_inputs` reports them as undeliverable once a
      // worker is chosen.
      if (!d) continue;
      DependencyCost c;
      c.key = d->key;
      c.key_hash = static_cast<size_t>(seeded_hash(d->key.view()));
      c.nbytes = output_estimate(s, *d);
      // Points into the input's own state, so the model must not outlive that state or be used
      // after `processing_on` changes.
      if (d->processing_on) c.processing_on = &*d->processing_on;
      // With no bytes to move, neither sharing nor bandwidth makes a difference.
      if (c.nbytes >= 1) {
        c.sharing = sharing_of(*d);
        if (auto cap = input_cap(s, *d)) {
          c.capped = true;
          c.cap_bandwidth = *cap;
        }
      }
      deps.push_back(std::move(c));
    }
    releasable = releasable_input_bytes(s, t);
    siblings = collect_sibling_costs(s, t, est_t);
  }

  // Sums the inputs once, overall and per holder, so that `evaluate` need not go through them
  // again for each worker. Each input adds either to the seconds or to the plain bytes, never to
  // both. An estimate of 1200 bytes with 6 dependents counts as 200; under a cap of 100 that is
  // 2.0 in `capped_s`, without a cap it is 200 in `plain_bytes`.
  void aggregate_inputs(const TaskState& t) {
    agg.releasable_bytes = releasable_input_bytes(s, t);
    for (const TaskKey& k : t.dependencies) {
      const TaskState* d = s.task(k);
      if (!d) continue;
      const int64_t est = output_estimate(s, *d);
      if (est < 1) continue;
      const double sharing = sharing_of(*d);
      const auto cap = input_cap(s, *d);
      const uint64_t ue = static_cast<uint64_t>(est);
      agg.total_bytes = sat_add_u(agg.total_bytes, ue);
      const double plain = static_cast<double>(est) / sharing;
      const double capped = cap ? plain / *cap : 0.0;
      if (cap) {
        agg.capped_s += capped;
      } else {
        agg.plain_bytes += plain;
      }
      auto credit = [&](const SharedString& a) {
        auto [it, inserted] = agg.held_bytes.try_emplace(a, ue);
        // `try_emplace` has already stored the size for a new holder; adding it again would count
        // the first input twice.
        if (!inserted) it->second = sat_add_u(it->second, ue);
        if (cap) {
          add_f64(agg.held_capped_s, a, capped);
        } else {
          add_f64(agg.held_plain, a, plain);
        }
      };
      for (const SharedString& a : d->who_has) credit(a);
      // A worker still computing the input is credited like a holder, since the output will appear
      // there.
      if (d->processing_on) credit(*d->processing_on);
    }
  }
};

using Eval = CostModel::Eval;

// Fractions become integers in millionths for the audit: an imbalance of 0.25 is recorded as
// 250000.
CandidateObjective to_candidate(const SchedWorkerState& w, const Eval& e) {
  return CandidateObjective{w.address,
                            f64_to_i64(1'000'000.0 * e.o.imbalance),
                            f64_to_i64(1'000'000.0 * e.o.transfer_s),
                            f64_to_i64(1'000'000.0 * e.o.spill_s),
                            e.penalty,
                            e.k,
                            e.o.worker_nbytes,
                            e.o.missing_bytes};
}

// Counts the decision in the placement timing and returns it as a scored choice.
Choice timed_choice(const SchedWorkerState* w, std::chrono::steady_clock::time_point started) {
  // Choices that end without a worker are counted too, as the time was spent all the same.
  placement_timing().total_ns.fetch_add(
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()),
      std::memory_order_relaxed);
  placement_timing().count.fetch_add(1, std::memory_order_relaxed);
  return Choice{w, Way::Scored, Site::Scored};
}

// A task tied to some workers is scored among those alone.
const SchedWorkerState* best_of_restricted(SchedulerState& s, const TaskState& t, const CostModel& cost) {
  const SchedWorkerState* best = nullptr;
  Eval best_e;
  // Restrictions may name workers that are not registered; those arrive as null and are passed
  // over. The task's home is not considered on this path.
  auto consider = [&](const SchedWorkerState* w) {
    if (!w || !satisfies(t, w->address.view())) return;
    Eval e = cost.evaluate(*w);
    if (!best || CostModel::better(e, best_e)) {
      best = w;
      best_e = e;
    }
  };
  if (t.worker_restrictions) {
    for (const SharedString& a : *t.worker_restrictions) consider(s.worker(a.view()));
  } else {
    // Reached for a caller-only task without a list: all workers are walked and `satisfies` keeps
    // those of the submitting process.
    for (const auto& [addr, w] : s.workers) consider(&*w);
  }
  if (s.audit) s.audit->note_objective(t.key, Site::ScoredRestricted, {});
  return best;
}

// Keeps the list free of duplicates and in order of arrival, which decides full ties in scoring.
// The search is linear, which suits lists of this kind as long as they stay short.
void add_candidate(std::vector<const SchedWorkerState*>& cands, const SchedWorkerState* w) {
  if (w && std::find(cands.begin(), cands.end(), w) == cands.end()) cands.push_back(w);
}

// A spread sample of the cluster, then every worker that holds (or makes) an input or a
// sibling's input.
std::vector<const SchedWorkerState*> candidate_workers(const SchedulerState& s, const TaskState& t,
                                                       const CostModel& cost, uint64_t start) {
  std::vector<const SchedWorkerState*> cands;
  cands.reserve(cost.small ? 2 * t.dependencies.size() + 4 : cost.agg.held_bytes.size() + 4);
  {
    std::vector<const SchedWorkerState*> sample;
    // The sample lets workers without any input compete, so work can spread beyond the holders.
    push_spread_sample(s, start, sample);
    for (auto* w : sample) add_candidate(cands, w);
  }
  auto add_holders = [&](const TaskState& d) {
    for (const SharedString& a : d.who_has) add_candidate(cands, s.worker(a.view()));
    if (d.processing_on) add_candidate(cands, s.worker(d.processing_on->view()));
  };
  if (cost.small) {
    for (const TaskKey& k : t.dependencies) {
      if (const TaskState* d = s.task(k)) add_holders(*d);
    }
    for (const SiblingCost& c : cost.siblings) add_holders(*c.sibling);
  } else {
    // The keys of `held_bytes` already name the holders of each input of at least one byte, so the
    // inputs are not walked again.
    for (const auto& [a, bytes] : cost.agg.held_bytes) add_candidate(cands, s.worker(a.view()));
  }
  return cands;
}

// A task with few dependents goes straight to its cohort's claimant when one of those
// dependents shares the cohort.
const SchedWorkerState* claimant_shortcut(const SchedulerState& s, const TaskState& t, bool small) {
  // Strand members are left to scoring, whose result may move the claim in `adopt_strand_cohort`.
  if (!(small && !t.dependencies.empty() && t.dependents.size() <= 4 && t.cohort_node &&
        !node_in_strand(s.cohorts, *t.cohort_node))) {
    return nullptr;
  }
  auto u = s.cohorts.peek_claimant(*t.cohort_node);
  if (!u) return nullptr;
  const SchedWorkerState* uw = s.worker(u->view());
  // The search through the dependents comes last, after the cheap tests on the worker.
  if (uw && !uw->paused && any_dependent_in_cohort(s, t, s.cohorts.find_plain(*t.cohort_node))) return uw;
  return nullptr;
}

// The worker the task would rather live on, with the slack it is granted; a home that is
// not firm loses to a better worker once it would spill.
struct Home {
  const SchedWorkerState* worker = nullptr;
  double factor = 0.0;
  bool gated = false;
};

Home home_preference(const SchedulerState& s, const TaskState& t, const PlacementSettings& ps) {
  Home home;
  // With `seed_affinity` set, static homes are out of play, even for a task that has no seed home.
  // A home that is unregistered or paused gives no preference at all.
  if (ps.seed_affinity) {
    auto it = s.seed_homes.find(t.key);
    if (it != s.seed_homes.end()) {
      const SchedWorkerState* h = s.worker(it->second.view());
      if (h && !h->paused) home = Home{h, *ps.seed_affinity, false};
    }
  } else if (ps.homes_on) {
    if (auto v = homes_home(s, t.key.view(), t.cohort_node)) {
      const SchedWorkerState* h = s.worker(v->worker.view());
      // A firm home gets a factor of at least 1.0. With `homes_factor` at 0.5, a firm home may
      // score up to twice the best, any other only half as much again, and the latter is gated on
      // spilling too.
      if (h && !h->paused) home = Home{h, v->firm ? std::max(ps.homes_factor, 1.0) : ps.homes_factor, !v->firm};
    }
  }
  return home;
}

// A worker whose every thread still runs a task a restart cancelled would start nothing
// soon: passed over while another can take the task.
void drop_fully_busy(std::vector<const SchedWorkerState*>& cands, Home& home) {
  auto all_busy = [](const SchedWorkerState* w) { return free_threads(*w) == 0; };
  // When all candidates are busy the list is left as it is, so this step never empties it.
  if (std::all_of(cands.begin(), cands.end(), all_busy)) return;
  cands.erase(std::remove_if(cands.begin(), cands.end(), all_busy), cands.end());
  // The home has to go along with the list. `score_candidates` fills `home_e` only for a worker it
  // visits, and the default score of 0 would otherwise let an unscored home win.
  if (home.worker && all_busy(home.worker)) home.worker = nullptr;
}

struct Scores {
  const SchedWorkerState* best = nullptr;
  Eval best_e, home_e;
  std::vector<CandidateObjective> objectives;  // for the audit only
};

Scores score_candidates(const SchedulerState& s, const CostModel& cost,
                        const std::vector<const SchedWorkerState*>& cands, const SchedWorkerState* home) {
  Scores sc;
  for (const SchedWorkerState* w : cands) {
    Eval e = cost.evaluate(*w);
    if (s.audit) sc.objectives.push_back(to_candidate(*w, e));
    // The home's score is picked up on the way, which is why the caller must have added it to the
    // candidates.
    if (w == home) sc.home_e = e;
    if (!sc.best || CostModel::better(e, sc.best_e)) {
      sc.best = w;
      sc.best_e = e;
    }
  }
  return sc;
}

// The home wins while its score stays within its slack of the best.
const SchedWorkerState* prefer_home_within_slack(const Scores& sc, const Home& home, const PlacementSettings& ps) {
  if (!home.worker || !sc.best) return sc.best;
  // A negative best score grants no slack. With a best of 1000 and a factor of 0.5 the limit is
  // 1500: a home at 1400 wins, one at 1600 loses. With a best of -200 the limit stays at -200.
  const int64_t slack = f64_to_i64(home.factor * static_cast<double>(std::max<int64_t>(sc.best_e.k, 0)));
  const int64_t limit = sat_add(sc.best_e.k, slack);
  if (home.gated && sc.home_e.o.spill_s > 0.0 && !ps.homes_nospillgate) return sc.best;
  return sc.home_e.k <= limit ? home.worker : sc.best;
}

// The scored choice among candidate workers (nothing chosen when none is registered).
Choice scored_choice(SchedulerState& s, TaskState& t) {
  // Left before the clock starts and the cursor moves, so an empty cluster does not count as a
  // decision.
  if (s.workers.empty()) return Choice{};
  const auto started = std::chrono::steady_clock::now();
  auto span = spans::span("scheduler.decide_worker");
  // Advances on each decision, so that successive samples begin at different places.
  const uint64_t start = s.spread_cursor++;
  const PlacementSettings& ps = placement_settings();
  const CostModel cost(s, t);
  if (t.worker_restrictions || caller_only(t)) return timed_choice(best_of_restricted(s, t, cost), started);

  std::vector<const SchedWorkerState*> cands = candidate_workers(s, t, cost, start);
  if (const SchedWorkerState* uw = claimant_shortcut(s, t, cost.small)) {
    if (s.audit) s.audit->note_objective(t.key, Site::ClaimantShortcut, {});
    return timed_choice(uw, started);
  }
  Home home = home_preference(s, t, ps);
  // The order of these steps matters: the home must be in the list before busy workers are
  // dropped, and both must be done before scoring.
  if (home.worker) add_candidate(cands, home.worker);
  drop_fully_busy(cands, home);
  Scores sc = score_candidates(s, cost, cands, home.worker);
  const SchedWorkerState* chosen = prefer_home_within_slack(sc, home, ps);
  if (s.audit) {
    s.audit->note_objective(t.key, cost.small ? Site::Scored : Site::ScoredAggregate, std::move(sc.objectives));
  }
  return timed_choice(chosen, started);
}

// Root-ish test: a ready task without inputs waits in its queue while no worker has room.
bool hold_root_if_no_room(SchedulerState& s, TaskState& t, std::string_view key, Priority prio) {
  // Tasks coming from the queue are let through, as a pull has already released them, and so are
  // tasks with a pin. Without workers the task is not queued here but stays in Waiting.
  if (!(t.state == SchedulerTaskState::Waiting && t.dependencies.empty() && !s.workers.empty() &&
        !s.release_targets.contains(t.key))) {
    return false;
  }
  const double m = rootish_multiplier_for_task(s, t);
  const double window = rootish_window_multiplier(s, t);
  const bool any_limit =
      std::any_of(s.workers.begin(), s.workers.end(), [](const auto& e) { return e.second->memory_limit.has_value(); });
  uint64_t capacity = 0;
  for (const auto& [addr, w] : s.workers) {
    // Capacity is what the cap leaves after the slots in use, never below zero: a cap of 4 with 6
    // in use gives 0, where unsigned subtraction would wrap to a huge number. One memory limit
    // anywhere in the cluster switches the count of used slots for all workers.
    const uint64_t cap = release_cap(*w, m, window);
    const uint64_t used = any_limit ? w->processing.size() : busy_slots(*w);
    capacity = sat_add_u(capacity, cap > used ? cap - used : 0);
    if (capacity != 0) break;  // only whether any room exists matters
  }
  if (capacity != 0) return false;
  s.set_task_state(key, SchedulerTaskState::Queued);
  s.push_queued(t.key, prio);
  return true;
}

// A worker that released a slot for this task takes it, when it still may.
Choice take_release_pin(SchedulerState& s, const TaskState& t, bool& pin_claimed) {
  auto pit = s.release_targets.find(t.key);
  if (pit == s.release_targets.end()) return Choice{};
  // The pin is moved out and erased before it is checked, so it serves once. If its worker is gone
  // or no longer allowed, the other sources decide.
  ReleasePin pin = std::move(pit->second);
  s.release_targets.erase(pit);
  const SchedWorkerState* w = s.worker(pin.worker.view());
  if (!w || !satisfies(t, pin.worker.view())) return Choice{};
  pin_claimed = pin.source == PinSource::Cohort;
  return Choice{w, Way::Pinned, Site::Scored};
}

// A task without inputs follows its cohort's claim, its seed home or its static home, in
// that order, to a worker with room for it.
Choice rootish_shortcut(SchedulerState& s, const TaskState& t) {
  const double m = rootish_multiplier_for_task(s, t);
  const double window = rootish_window_multiplier(s, t);
  auto usable = [&](const SharedString& h) {
    // No tasks are added for the current pass, since earlier placements were already charged to
    // the worker by `assign_and_send`.
    return can_route_rootish_to(s, h.view(), 0, m, window) && satisfies(t, h.view());
  };
  if (t.cohort_node) {
    const uint32_t n = *t.cohort_node;
    bool ok = true;
    // A strand member follows the claim only if it has no static home and its strand's roots
    // follow; otherwise it falls through to the homes below.
    if (node_in_strand(s.cohorts, n)) ok = !s.homes.contains(t.key) && strand_roots_follow(s, n);
    // A cohort of one has no other member to stay close to, so its claim is ignored.
    if (ok && s.cohorts.size[s.cohorts.find_halving(n)] >= 2) {
      if (auto u = s.cohorts.claim_of(n); u && usable(*u)) {
        return Choice{s.worker(u->view()), Way::Shortcut, Site::NoDepsClaimant};
      }
    }
  }
  if (auto it = s.seed_homes.find(t.key); it != s.seed_homes.end() && usable(it->second)) {
    return Choice{s.worker(it->second.view()), Way::Shortcut, Site::Home};
  }
  // Members of an ordinary cohort skip the static home, so that they are not drawn away from the
  // others.
  if (!t.cohort_node || node_in_strand(s.cohorts, *t.cohort_node)) {
    if (auto it = s.homes.find(t.key); it != s.homes.end() && usable(it->second)) {
      return Choice{s.worker(it->second.view()), Way::Shortcut, Site::Home};
    }
  }
  return Choice{};
}

// Audit site and candidates for the record.
struct AuditNote {
  Site site = Site::Scored;
  std::vector<CandidateObjective> candidates;
};

// The first source that applies wins. A shortcut carries its own site; a site noted by a pull is
// more exact than what the pin alone tells, so it is asked before the pin. Candidates exist only
// for a choice that was scored.
AuditNote audit_site(SchedulerState& s, const TaskState& t, const Choice& choice, bool pin_claimed) {
  AuditNote note;
  if (!s.audit) return note;
  if (choice.way == Way::Shortcut) {
    note.site = choice.site;
  } else if (auto noted = s.audit->take_site(t.key.view())) {
    note.site = *noted;
  } else if (choice.way == Way::Pinned) {
    note.site = pin_claimed ? Site::PulledParked : Site::PulledOwnSlot;
  } else if (auto obj = s.audit->take_objective(t.key.view())) {
    note.site = obj->site;
    note.candidates = std::move(obj->candidates);
  }
  return note;
}

// The cohort follows its first placed member.
void claim_cohort_on_first_placement(SchedulerState& s, const TaskState& t, const SharedString& w) {
  // Claimed before the inputs are checked, so the claim remains even if this task is then held
  // back.
  if (!t.cohort_node) return;
  const uint32_t n = *t.cohort_node;
  if (s.cohorts.size[s.cohorts.find_halving(n)] >= 2 && !s.cohorts.claim_of(n)) {
    claim_cohort_anchored(s, n, t.key, w);
  }
}

// Adoption: a strand cohort moves to where its member went when its data came along.
void adopt_strand_cohort(SchedulerState& s, const TaskState& t, const Choice& choice, const SharedString& w) {
  const PlacementSettings& ps = placement_settings();
  // Pins and shortcuts are left out, because only scoring weighs the data against the claim.
  if (!(choice.way == Way::Scored && ps.homes_on && ps.homes_adopt && t.cohort_node &&
        node_in_strand(s.cohorts, *t.cohort_node))) {
    return;
  }
  const uint32_t r = s.cohorts.find_plain(*t.cohort_node);
  auto u = s.cohorts.claim_at_root(r);
  // A cohort just claimed for `w` ends here, so the claim made a step earlier does not count as a
  // move.
  if (!u || u->view() == w.view() || !registered_and_active(s, u->view())) return;
  bool follows = false;
  for (const TaskKey& k : t.dependencies) {
    const TaskState* d = s.task(k);
    // The member must have an input of the same cohort, with at least one byte, on the old
    // claimant. Only then is data drawn away from there, and the rest of the cohort has reason to
    // follow.
    if (d && d->nbytes >= 1 && d->cohort_node && s.cohorts.find_plain(*d->cohort_node) == r &&
        d->who_has.contains(*u)) {
      follows = true;
      break;
    }
  }
  if (!follows) return;
  // Parked tasks move with the claim. `claimed_cohorts` finds heaps through this index, so the old
  // claimant would otherwise go on draining a cohort that is no longer its own.
  if (s.parked.contains(r)) {
    if (auto it = s.parked_index.find(*u); it != s.parked_index.end()) {
      it->second.erase(r);
      if (it->second.empty()) s.parked_index.erase(it);
    }
    s.parked_index[w].insert(r);
  }
  s.cohorts.claim(*t.cohort_node, w);
}

// Inputs: which cannot be delivered, which are still running, which must be copied.
struct Copy {
  SharedString source;
  TaskKey key;
  int64_t nbytes;
};
struct Inputs {
  std::vector<TaskKey> undeliverable, in_flight;
  std::vector<Copy> copies;
};

Inputs classify_inputs(const SchedulerState& s, const TaskState& t, const SharedString& w) {
  Inputs in;
  for (const TaskKey& k : t.dependencies) {
    const TaskState* d = s.task(k);
    // An input is of use only when it is in memory or being computed. Any other state, or an
    // unknown key, means that nothing will deliver it yet.
    if (!d || (d->state != SchedulerTaskState::Memory && d->state != SchedulerTaskState::Processing)) {
      in.undeliverable.push_back(k);
    } else if (d->state == SchedulerTaskState::Processing) {
      in.in_flight.push_back(k);
    } else if (!d->who_has.empty() && !d->who_has.contains(w) &&
               !s.pending_transfers.contains(KeyPair{k, w})) {
      // The first holder serves as the source. Inputs already on `w`, or already on their way
      // there, need no copy.
      in.copies.push_back(Copy{*d->who_has.begin(), k, d->nbytes});
    }
  }
  return in;
}

// The task goes back to Waiting on the inputs it cannot get, which are brought back.
void hold_for_undeliverable(SchedulerState& s, TaskState& t, std::string_view key,
                            const std::vector<TaskKey>& undeliverable, const SharedString& w,
                            Recommendations& recs) {
  if (vlog::would_log(vlog::Level::Warn, "scheduling")) {
    std::string deps = "[";
    for (size_t i = 0; i < undeliverable.size(); ++i) {
      if (i) deps += ", ";
      deps += velmor_base::debug_str(undeliverable[i].view());
    }
    deps += "]";
    vlog::emit_event(vlog::Level::Warn, "scheduling",
                     fmt::format("refusing to place {} on {} with undeliverable deps {}; holding in Waiting",
                                 t.key.view(), w.view(), deps),
                     {});
  }
  for (const TaskKey& k : undeliverable) {
    // The link is made in both directions: the task lists the input it lacks, and the input lists
    // the task as a waiter.
    t.waiting_on.insert(k);
    if (TaskState* d = s.task(k)) {
      d->waiters.insert(t.key);
      // A released input is recommended for Waiting so that it is computed again. `try_emplace`
      // leaves an existing recommendation for that key untouched.
      if (d->state == SchedulerTaskState::Released) recs.try_emplace(k, SchedulerTaskState::Waiting);
    }
  }
  s.set_task_state(key, SchedulerTaskState::Waiting);
}

// The task queues while its worker admits no more incoming copies.
bool hold_for_admission(SchedulerState& s, const TaskState& t, std::string_view key, SchedulerTaskState s0,
                        Priority prio, const std::vector<Copy>& copies, const SharedString& w) {
  if (copies.empty()) return false;
  const SchedWorkerState* wr = s.worker(w.view());
  // The size of the first copy stands for all of them in this test.
  if (!wr || !admission_holds_back(s, *wr, copies.front().nbytes)) return false;
  if (s0 != SchedulerTaskState::Queued) s.set_task_state(key, SchedulerTaskState::Queued);
  // A task from the queue was removed from it by the pull, so it must be pushed again even though
  // its state is already Queued. The next pull recommends it without a pin and its worker is
  // chosen anew.
  s.push_queued(t.key, prio);
  return true;
}

PlacementReason placement_reason(const SchedulerState& s, const TaskState& t, const Choice& choice,
                                 const SharedString& w) {
  // Shortcuts are reported as `Pinned` too, since no data was weighed for them.
  if (choice.way != Way::Scored) return Pinned{};
  if (t.dependencies.empty()) return NoDeps{};
  DataLocality dl;
  dl.deps_total = t.dependencies.size();
  for (const TaskKey& k : t.dependencies) {
    const TaskState* d = s.task(k);
    if (d && d->who_has.contains(w)) {
      dl.deps_local += 1;
      dl.local_bytes = sat_add(dl.local_bytes, d->nbytes);
    }
  }
  return dl;
}

// Records the placement, sends the task with its copies, and lets a dependent follow.
void record_and_send(SchedulerState& s, TaskState& t, std::string_view key, const Choice& choice,
                     const SharedString& w, AuditNote audit, const Inputs& in, WorkerMessages& out) {
  // Reason and audit record are taken first, while the task and the holders of its inputs are
  // still as the decision saw them.
  const PlacementReason reason = placement_reason(s, t, choice, w);
  if (s.audit) s.audit->append_placement(audit_record(s, t, w, audit.site, std::move(audit.candidates)));
  s.events.push(event::Placed{reason, t.key, w});
  if (vlog::would_log(vlog::Level::Debug, "scheduling")) {
    vlog::emit_event(vlog::Level::Debug, "scheduling", fmt::format("{} \u2192 {}", t.key.view(), w.view()), {});
  }

  s.set_task_state(key, SchedulerTaskState::Processing);
  t.processing_on = w;
  // Comes before the copies, so the compute message is queued ahead of them, and before the
  // speculation, which reads the idle set and memory load that this charge updates.
  assign_and_send(s, t, w, false, out);

  const SharedString prefix(key_split(t.key.view()));
  const SharedString group = group_of(s, t);
  for (const Copy& c : in.copies) {
    issue_or_defer_send(s, c.source, c.key, c.nbytes, w, t.key, prefix, group, out);
  }
  for (const TaskKey& k : in.in_flight) {
    // There is nothing to copy yet, so `w` is noted on the producing task as a target for its
    // output.
    if (TaskState* d = s.task(k)) d->pending_sends.insert(w, SendTarget{prefix, group});
  }
  maybe_speculate_dependent(s, t.key, w, out);
}

}  // namespace

void waiting_to_processing(SchedulerState& s, std::string_view key, Recommendations& recs, WorkerMessages& out) {
  TaskState* tp = s.task(key);
  if (!tp) return;
  TaskState& t = *tp;
  // Kept because later steps must know whether the task came from the queue, even after its state
  // has changed.
  const SchedulerTaskState s0 = t.state;
  const Priority prio = priority_of(t);
  // Inputs are still missing, so the call has no effect.
  if (s0 == SchedulerTaskState::Waiting && !t.waiting_on.empty()) return;
  if (hold_root_if_no_room(s, t, key, prio)) return;

  bool pin_claimed = false;
  Choice choice = take_release_pin(s, t, pin_claimed);
  // Each source is asked only while no worker has been found. A graph home that the restrictions
  // rule out falls through to scoring.
  if (!choice.worker && t.dependencies.empty()) choice = rootish_shortcut(s, t);
  if (!choice.worker) {
    const SchedWorkerState* g = take_graph_home(s, t);
    if (g && satisfies(t, g->address.view())) choice = Choice{g, Way::Shortcut, Site::Home};
  }
  if (!choice.worker) choice = scored_choice(s, t);
  if (!choice.worker) {
    // The pull took this task out of its queue; without the push it would stay Queued but no later
    // pull would find it. A waiting task needs nothing, as it was never removed from anywhere.
    if (s0 == SchedulerTaskState::Queued) s.push_queued(t.key, prio);
    return;
  }
  const SharedString w = choice.worker->address;
  AuditNote audit = audit_site(s, t, choice, pin_claimed);
  claim_cohort_on_first_placement(s, t, w);
  adopt_strand_cohort(s, t, choice, w);

  const Inputs in = classify_inputs(s, t, w);
  if (!in.undeliverable.empty()) {
    hold_for_undeliverable(s, t, key, in.undeliverable, w, recs);
    return;
  }
  if (hold_for_admission(s, t, key, s0, prio, in.copies, w)) return;
  record_and_send(s, t, key, choice, w, std::move(audit), in, out);
}

// Sends dependents to the same worker before their input is finished, at most one per level and
// each building on the last. With a depth of 2 and a chain a, b, c, placing a can send b and then
// c. A depth of 0 sends nothing, and the first level without a fitting dependent ends the chain.
void maybe_speculate_dependent(SchedulerState& s, const TaskKey& key, const SharedString& worker,
                               WorkerMessages& out) {
  const uint64_t depth = s.speculate_depth;
  const uint64_t limit = placement_settings().speculate_dependent_limit;
  TaskKey k = key;
  for (uint64_t level = 1; level <= depth; ++level) {
    // While other workers are idle, a worker that is not among them gets no extra work. These
    // tests are repeated at each level because the previous send added load.
    if (!s.idle.empty() && !s.idle.contains(worker.view())) return;
    if (const SchedWorkerState* w = s.worker(worker.view())) {
      if (auto thr = spill_threshold(*w)) {
        // Stops once memory in use is above the spill threshold; a worker without a threshold is
        // not held back.
        if (sat_sub(effective_memory(*w), f64_to_i64(*thr)) > 0) return;
      }
    }
    const TaskState* kt = s.task(k);
    // A task with many dependents is better spread out. The limit itself is excluded: with a limit
    // of 4, three dependents pass and four do not.
    if ((kt ? kt->dependents.size() : 0) >= limit) return;
    if (!kt) return;
    struct Cand {
      Priority p;
      TaskState* d;
    };
    std::vector<Cand> cands;
    for (const TaskKey& dk : kt->dependents) {
      TaskState* d = s.task(dk);
      if (!d || d->state != SchedulerTaskState::Waiting) continue;
      // `k` must be the only input still missing, and the others must be on this worker or being
      // computed there, so the dependent can start without a copy from elsewhere.
      if (d->waiting_on.size() != 1 || !d->waiting_on.contains(k)) continue;
      bool ok = true;
      for (const TaskKey& x : d->dependencies) {
        if (x == k) continue;
        const TaskState* xt = s.task(x);
        if (!xt || !(xt->who_has.contains(worker) ||
                     (xt->state == SchedulerTaskState::Processing && xt->processing_on &&
                      xt->processing_on->view() == worker.view()))) {
          ok = false;
          break;
        }
      }
      if (!ok || !satisfies(*d, worker.view())) continue;
      // A missing priority sorts last here, unlike in `priority_of`, where it counts as 0.
      cands.push_back(Cand{d->priority.value_or(Priority{std::numeric_limits<int64_t>::max(),
                                                          std::numeric_limits<int32_t>::max()}),
                           d});
    }
    if (cands.empty()) return;
    // Lowest value first; equal priorities keep the order in which the dependents are listed.
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.p < b.p; });
    TaskState& d = *cands.front().d;
    if (s.audit) s.audit->append_placement(audit_record(s, d, worker, Site::Speculative, {}));
    // The dependent is now Processing although `k` is unfinished, which is why it is charged as
    // speculative.
    s.set_task_state(d.key.view(), SchedulerTaskState::Processing);
    d.processing_on = worker;
    assign_and_send(s, d, worker, true, out);
    k = d.key;
  }
}

// Lists the inputs the worker can drop by itself once the task is done. An input qualifies when
// this task is its only waiter, no client wants it, it is in memory and this worker holds a copy.
// With `no_spec_release` set the list is always empty.
std::vector<TaskKey> compute_release_on_complete(const SchedulerState& s, const TaskKey& task,
                                                 const SharedKeyList& deps, std::string_view worker) {
  std::vector<TaskKey> out;
  if (placement_settings().no_spec_release) return out;
  for (const TaskKey& k : deps) {
    const TaskState* d = s.task(k);
    // A second waiter would still need the data, so one other task is enough to keep the input.
    if (!d || d->waiters.size() != 1 || !d->waiters.contains(task)) continue;
    if (!d->who_wants.is_empty() || d->state != SchedulerTaskState::Memory) continue;
    bool held = false;
    for (const SharedString& h : d->who_has) held = held || h.view() == worker;
    if (held) out.push_back(k);
  }
  return out;
}

}  // namespace velmor_core::scheduler
