// The arithmetic and the shared queries of task placement: the cost of a candidate
// worker for a ready task, the root-ish backlog multiplier, free slots and routing
// admission, cohort claims by data anchor, and the static home verdicts.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

// ---- settings (each read once per process) ----------------------------------------------

struct PlacementSettings {
  uint64_t sibling_width = 8;             // VELMOR_SIBLING_WIDTH
  uint64_t speculate_dependent_limit = 5;  // VELMOR_SPECULATE_DEPENDENT_LIMIT
  bool no_spec_release = false;            // VELMOR_EXP_NO_SPEC_RELEASE
  double rootish_multiplier = 8.0;         // VELMOR_ROOTISH_MULTIPLIER
  double rootish_min_multiplier = 2.0;     // VELMOR_ROOTISH_MIN_MULTIPLIER
  double rootish_unknown_multiplier = 2.0;  // VELMOR_ROOTISH_UNKNOWN_MULTIPLIER
  double rootish_target_backlog = 0.8;     // VELMOR_ROOTISH_TARGET_BACKLOG_SECS
  double rootish_gate_fraction = 0.4;      // VELMOR_ROOTISH_GATE_FRACTION
  double spill_fraction = 0.5;             // VELMOR_SPILL_FRACTION, shared with the worker
  bool homes_on = true;                    // VELMOR_HOMES
  double homes_factor = 0.25;
  bool homes_adopt = false;                // VELMOR_HOMES_ADOPT
  bool homes_nospillgate = false;          // VELMOR_HOMES_NOSPILLGATE
  std::optional<double> seed_affinity;     // VELMOR_EXP_SEED_AFFINITY
  uint8_t strand_bundle_mode = 0;          // VELMOR_HOMES_BUNDLE
};
const PlacementSettings& placement_settings();
PlacementSettings read_placement_settings();

// ---- cost model ---------------------------------------------------------------------------

inline constexpr double kDefaultBandwidth = 2e8;

struct Objective {
  double imbalance = 0.0;
  double transfer_s = 0.0;
  double spill_s = 0.0;
  int64_t worker_nbytes = 0;
  int64_t missing_bytes = 0;
};

struct DependencyCost {
  bool capped = false;
  double cap_bandwidth = 0.0;
  TaskKey key;
  int64_t nbytes = 0;
  const SharedString* processing_on = nullptr;
  double sharing = 1.0;
  size_t key_hash = 0;  // keyed hash of `key`, worked out once per placement
};

struct InputAggregate {
  KeyMap<uint64_t> held_bytes;
  KeyMap<double> held_plain;
  KeyMap<double> held_capped_s;
  uint64_t total_bytes = 0;
  double plain_bytes = 0.0;
  double capped_s = 0.0;
  int64_t releasable_bytes = 0;
};

struct SiblingCost {
  const TaskState* sibling = nullptr;
  int64_t bytes = 0;
};

double network_bandwidth(const SchedWorkerState& w);
double disk_write_bandwidth(const SchedWorkerState& w);
double unspill_bandwidth(const SchedWorkerState& w);
std::optional<double> spill_threshold(const SchedWorkerState& w);
int64_t effective_memory(const SchedWorkerState& w);
// The worker's bytes in memory as a signed figure (saturating).
int64_t worker_nbytes(const SchedWorkerState& w);
int64_t output_estimate(const SchedulerState& s, const TaskState& t);
int64_t releasable_input_bytes(const SchedulerState& s, const TaskState& t);
// Whether every registered holder is over its spill threshold; the unspill bandwidth to
// use when so (none: not capped).
std::optional<double> input_cap(const SchedulerState& s, const TaskState& dep);

Objective worker_objective(const SchedulerState& s, const SchedWorkerState& w,
                           const std::vector<DependencyCost>& deps, int64_t output_estimate,
                           int64_t releasable);
Objective worker_objective_aggregate(const SchedulerState& s, const SchedWorkerState& w,
                                     const InputAggregate& agg, int64_t output_estimate);
Objective objective_tail(const SchedulerState& s, const SchedWorkerState& w, int64_t missing_bytes,
                         bool pending_seen, int64_t output_estimate, int64_t releasable,
                         int64_t total_dep_bytes, double weighted_transfer_s);
std::vector<SiblingCost> collect_sibling_costs(const SchedulerState& s, const TaskState& t,
                                               int64_t output_estimate);
int64_t sibling_penalty(const std::vector<SiblingCost>& siblings, const SchedWorkerState& w);
// K of the objective key (without a sibling penalty).
int64_t objective_score(const Objective& o);
void push_spread_sample(const SchedulerState& s, uint64_t start,
                        std::vector<const SchedWorkerState*>& out);
void add_f64(KeyMap<double>& map, const SharedString& address, double x);
bool any_dependent_in_cohort(const SchedulerState& s, const TaskState& t, uint32_t root);

// ---- root-ish queueing --------------------------------------------------------------------

double rootish_multiplier_for_task(const SchedulerState& s, const TaskState& t);
// The queue a worker without a memory limit needs is what covers the round trip to the
// scheduler and back: about kRootishWindowSecs of the prefix's measured work per thread,
// between the minimum multiplier and kRootishWindowDepth times the largest (unknown durations:
// the unknown multiplier). Tiny tasks get a deep window, so that a worker with few threads
// still gets its tasks in batches worth a wake-up.
inline constexpr double kRootishWindowSecs = 0.01;
inline constexpr double kRootishWindowDepth = 4.0;
double rootish_window_multiplier(const SchedulerState& s, const TaskState& t);
// The most tasks one pull may hand out for a worker of `nthreads` threads: the deepest
// window any prefix can have.
uint64_t pull_limit(uint64_t nthreads);
// Processing tasks minus the unrunnable ones, at least 0.
uint64_t runnable_processing(const SchedWorkerState& w);
// Processing tasks minus the larger of unrunnable and the reported waiting count.
uint64_t busy_slots(const SchedWorkerState& w);
double memory_gate_factor(const SchedWorkerState& w);
// `window`: the window multiplier of the task's prefix, used instead of `m` for a worker
// without a memory limit (2 leaves the cap at twice its threads).
uint64_t release_cap(const SchedWorkerState& w, double m, double window = 2.0);
uint64_t rootish_release_slots(const SchedWorkerState& w, bool override_pause, double m, double window = 2.0);
bool can_route_rootish_to(const SchedulerState& s, std::string_view worker, uint64_t extra, double m,
                          double window = 2.0);

// ---- cohorts and homes ----------------------------------------------------------------------

std::optional<SharedString> claim_cohort_anchored(SchedulerState& s, uint32_t node, const TaskKey& task,
                                                  const SharedString& placer);
struct HomeVerdict {
  SharedString worker;
  bool firm = false;
};
std::optional<HomeVerdict> homes_home(const SchedulerState& s, std::string_view key,
                                      std::optional<uint32_t> cohort_node);
bool strand_roots_follow(const SchedulerState& s, uint32_t node);
// Whether the node carries the in-strand flag (a node beyond the flags counts as clear).
bool node_in_strand(const Cohorts& c, uint32_t node);

// ---- small graphs in-process ----------------------------------------------------------------

// Workers of one process hand values over without a copy, but each value moved still costs a
// request and a reply through two worker loops before its dependent can start: for a graph
// this small, that wait outweighs what spreading it over the workers' threads could save.
inline constexpr size_t kColocateMaxTasks = 128;
// The most time keeping the graph on one worker may lose against spreading it, at the tasks'
// measured durations, as if every task could run in parallel with every other.
inline constexpr double kColocateLossSecs = 0.0005;
// The one worker every task of a new graph (`keys`) should run on, when every worker is in
// this process, the graph is small, each of its tasks' prefixes has a measured duration, none
// is restricted, and one worker's threads run all of it about as soon as all the threads
// would. Preferred: the worker holding most bytes of the graph's inputs already in memory,
// then the most idle threads.
std::optional<SharedString> small_graph_home(const SchedulerState& s, const std::vector<TaskKey>& keys);
// The worker `small_graph_home` gave the task's graph, while it can start the task (the entry
// is used up either way).
const SchedWorkerState* take_graph_home(SchedulerState& s, const TaskState& t);

}  // namespace velmor_core::scheduler
