/*
 * Groups a batch of new tasks into strands meant to run together, cuts the strands into lanes, and
 * records the result in the scheduler state as cohorts and worker homes. infer_structure only
 * reads that state: it finds one-to-one links between task groups, joins them in a union-find,
 * merges components whose block coordinates agree, then grows dependency chains and numbers lanes.
 * Its results are indexed by position in `keys`, so apply_structure needs the same keys in the
 * same order. apply_structure turns coordinates into worker positions and builds the cohorts. The
 * inference steps share one Uf and one Structure and depend on their order.
 */
#include "core/scheduler/homes.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "base/settings.hpp"

namespace velmor_core::scheduler {

namespace settings = velmor_base::settings;

// Each element starts as its own root with size 1. Later joins update `size` at the surviving root
// only, so it must be read through find().
Uf::Uf(uint32_t n) : parent(n), size(n, 1) {
  for (uint32_t i = 0; i < n; ++i) parent[i] = i;
}

uint32_t Uf::find(uint32_t x) {
  while (parent[x] != x) {
    // Path halving: each visited node is pointed at its grandparent. Roots stay the same but
    // `parent` changes, which is why steps that merely look up roots still need a mutable Uf.
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

void Uf::unite(uint32_t a, uint32_t b) {
  uint32_t ra = find(a), rb = find(b);
  if (ra == rb) return;
  // The larger tree absorbs the smaller to keep paths short; on a tie a's root survives.
  if (size[ra] < size[rb]) std::swap(ra, rb);
  parent[rb] = ra;
  size[ra] += size[rb];
}

uint32_t lane_cap_for(uint64_t n, uint64_t total_threads) {
  const uint64_t t = std::max<uint64_t>(total_threads, 1);
  // Rounds up without the overflow that adding t - 1 to n could cause: 10 tasks on 4 threads give
  // 2 + 1 = 3.
  const uint64_t c = n / t + (n % t != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(c, kNone32));
}

namespace {

bool debug_on() { return settings::is_present("VELMOR_HOMES_DEBUG"); }

uint64_t coord_pos(int64_t v, uint64_t extent) {
  // Centre of block v as a fraction of the extent, in units of 1/1048576, so axes with different
  // block counts share one scale. Block 1 of 4 gives 1.5 / 4 * 1048576 = 393216.
  const double x = (static_cast<double>(v) + 0.5) / static_cast<double>(extent) * 1048576.0;
  const double r = std::round(x);
  // The negated comparison sends negatives and NaN to 0 before the cast to unsigned.
  if (!(r > 0.0)) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(r), 1048576);
}

// A block index v implies at least v + 1 blocks, so 3 gives 4. A negative index counts as one
// block, which by itself stays under the two blocks task_signatures asks for.
uint64_t extent_of(int64_t v) {
  if (v == std::numeric_limits<int64_t>::max()) return static_cast<uint64_t>(v);
  if (v < 0) return 1;
  return static_cast<uint64_t>(v) + 1;
}

// The hash depends on entry order, so equal signatures must list their entries alike:
// task_signatures pushes lead before trail, and the later filtering keeps that order.
struct ListHash {
  size_t operator()(const std::vector<CoordSig>& l) const noexcept {
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (const CoordSig& c : l) {
      h = (h ^ c.pos) * 0xff51afd7ed558ccdull;
      h = (h ^ (c.extent + (uint64_t(c.axis) << 56))) * 0xc4ceb9fe1a85ec53ull;
    }
    return static_cast<size_t>(h ^ (h >> 33));
  }
};

// The graph's new tasks by dense index, with what every step reads about them.
struct NewTasks {
  // Held by reference: the state and the key vector must outlive this object, and the task
  // pointers below stay useful only while the task table is unchanged.
  const SchedulerState& s;
  const std::vector<TaskKey>& keys;
  uint32_t n = 0;
  KeyMap<uint32_t> index;
  std::vector<const TaskState*> task;
  std::vector<bool> eligible;
  std::vector<uint32_t> group;
  boost::unordered_flat_map<uint32_t, uint64_t> group_size;

  uint32_t index_of(const TaskKey& k) const {
    auto it = index.find(k);
    return it == index.end() ? kNone32 : it->second;
  }
  // A new task answers from the dense index even when it has no group; other tasks are looked up
  // in the state. kNone32 stands for both an unknown task and one without a group.
  uint32_t group_of_key(const TaskKey& k) const {
    uint32_t j = index_of(k);
    if (j != kNone32) return group[j];
    const TaskState* t = s.task(k);
    return t && t->group_id ? *t->group_id : kNone32;
  }
  uint64_t gsize(uint32_t g) const {
    auto it = group_size.find(g);
    return it == group_size.end() ? uint64_t{0} : it->second;
  }
  // Both groups of a pair have exactly as many eligible members as the pair has links.
  bool full_pairing(uint32_t ga, uint32_t gb, uint64_t c) const { return gsize(ga) == c && gsize(gb) == c; }
};

// Key to index, task pointers, eligibility (in the table, in no cohort yet), groups and their sizes.
void index_new_tasks(NewTasks& nt) {
  const uint32_t n = nt.n;
  nt.index.reserve(n);
  // emplace leaves an existing entry alone, so a repeated key keeps its first index.
  for (uint32_t i = 0; i < n; ++i) nt.index.emplace(nt.keys[i], i);
  nt.task.assign(n, nullptr);
  nt.eligible.assign(n, false);
  nt.group.assign(n, kNone32);
  for (uint32_t i = 0; i < n; ++i) {
    nt.task[i] = nt.s.task(nt.keys[i]);
    // apply_structure sets cohort_node, so tasks it has already put into a cohort are left out of
    // later inference.
    nt.eligible[i] = nt.task[i] && !nt.task[i]->cohort_node;
    if (nt.task[i] && nt.task[i]->group_id) nt.group[i] = *nt.task[i]->group_id;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Ineligible members are not counted, so full_pairing compares the links with just those
    // members that could form one.
    if (nt.eligible[i] && nt.group[i] != kNone32) nt.group_size[nt.group[i]] += 1;
  }
}

// Related tasks bucketed by group: count and the first member's index. One table serves
// every task in turn, cleared between them.
class Buckets {
 public:
  struct Bucket {
    uint64_t count = 0;
    uint32_t first = kNone32;
    // `first` may itself be kNone32, for a related task that is not among the new ones, so a
    // separate flag tells whether it was recorded.
    bool first_set = false;
  };

  template <typename Keys>
  void fill(const NewTasks& nt, const Keys& related) {
    map_.clear();
    for (const TaskKey& k : related) {
      Bucket& b = map_[nt.group_of_key(k)];
      b.count += 1;
      if (!b.first_set) {
        b.first = nt.index_of(k);
        b.first_set = true;
      }
    }
  }
  // Calls fn(j) for every other group's sole member j that is eligible.
  template <typename Fn>
  void for_each_sole(const NewTasks& nt, uint32_t i, Fn&& fn) const {
    for (const auto& [g, b] : map_) {
      // Tasks without a group all share the kNone32 bucket, which says nothing about pairing, so
      // it is skipped along with the task's own group.
      if (g == kNone32 || b.count != 1 || b.first == kNone32 || g == nt.group[i] || !nt.eligible[b.first]) continue;
      fn(b.first);
    }
  }

 private:
  boost::unordered_flat_map<uint32_t, Bucket> map_;
};

// The order matters: a is the dependency and b the dependent, so both passes of sole_links must
// build the key the same way round.
uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }

// Links (j, i): j is i's only dependency in j's group and i is j's only dependent in i's
// group; counted per group pair.
struct SoleLinks {
  std::vector<std::pair<uint32_t, uint32_t>> links;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> pair_count;
};

// The first pass records sole dependents, the second walks dependencies and keeps the links also
// seen from the other end. With a0->b0 and a1->b1 in groups A and B this gives two links and
// pair_count[A, B] = 2. If b0 also needed a1, neither link would survive: b0 has two dependencies
// in A, and a1 has two dependents in B.
SoleLinks sole_links(const NewTasks& nt) {
  Buckets buckets;
  boost::unordered_flat_set<uint64_t> sole;
  for (uint32_t i = 0; i < nt.n; ++i) {
    if (!nt.eligible[i] || nt.task[i]->dependents.empty()) continue;
    buckets.fill(nt, nt.task[i]->dependents);
    buckets.for_each_sole(nt, i, [&](uint32_t j) { sole.insert(pair_key(i, j)); });
  }
  SoleLinks out;
  for (uint32_t i = 0; i < nt.n; ++i) {
    if (!nt.eligible[i] || nt.task[i]->dependencies.empty()) continue;
    buckets.fill(nt, nt.task[i]->dependencies);
    buckets.for_each_sole(nt, i, [&](uint32_t j) {
      if (!sole.contains(pair_key(j, i))) return;
      out.links.emplace_back(j, i);
      out.pair_count[{nt.group[j], nt.group[i]}] += 1;
    });
  }
  return out;
}

// Groups paired only in part never grow chains; `bijective` counts the full pairings.
struct NonBijective {
  boost::unordered_flat_set<uint32_t> groups;
  uint64_t bijective = 0;
};

NonBijective non_bijective_groups(const NewTasks& nt, const SoleLinks& sl) {
  NonBijective out;
  for (const auto& [gp, c] : sl.pair_count) {
    const bool full = nt.full_pairing(gp.first, gp.second, c);
    if (c > 1 && full) out.bijective += 1;
    // A pair with one link is neither counted nor barred. With two links between groups of 2 and 3
    // eligible members the full test fails, and both groups are barred, even if one is fully
    // paired elsewhere.
    if (c > 1 && !full) {
      out.groups.insert(gp.first);
      out.groups.insert(gp.second);
    }
  }
  return out;
}

// Unites the tasks of fully paired groups; a join that would put one group twice into a
// component is declined. Returns the number of declines.
uint64_t join_bijective_pairs(const NewTasks& nt, const SoleLinks& sl, Uf& uf) {
  std::vector<std::vector<uint32_t>> groups_of(nt.n);  // empty: never joined
  uint64_t declines = 0;
  // A task that was never joined is a component of one, so its set is just its own group.
  auto group_set = [&](uint32_t r) -> std::vector<uint32_t> {
    return groups_of[r].empty() ? std::vector<uint32_t>{nt.group[r]} : groups_of[r];
  };
  for (const auto& [j, i] : sl.links) {
    const uint64_t c = sl.pair_count.at({nt.group[j], nt.group[i]});
    if (!(c > 1 && nt.full_pairing(nt.group[j], nt.group[i], c))) continue;
    uint32_t rj = uf.find(j), ri = uf.find(i);
    if (rj == ri) continue;
    // The survivor is chosen here rather than in Uf::unite because the merged group list has to be
    // stored under the root that remains.
    uint32_t keep = rj, other = ri;
    if (uf.size[ri] > uf.size[rj]) std::swap(keep, other);
    auto a = group_set(keep), b = group_set(other);
    bool shared = false;
    for (uint32_t g : b) shared = shared || std::find(a.begin(), a.end(), g) != a.end();
    // Example: a0-b0-c0 and a1-b1-c1 are joined, then a link a0->c1 arrives. Both components
    // already hold A, B and C, so joining them would put two tasks of one group into one strand.
    if (shared) {
      declines += 1;
      continue;
    }
    uf.parent[other] = keep;
    uf.size[keep] += uf.size[other];
    a.insert(a.end(), b.begin(), b.end());
    // The absorbed root's list goes stale, which is harmless since lists are looked up by current
    // root.
    groups_of[keep] = std::move(a);
  }
  return declines;
}

// Largest extent per (group, axis) over the first 255 coordinates; `cl` gets each eligible
// grouped task's coordinate list.
using Extents = std::map<std::pair<uint32_t, uint32_t>, uint64_t>;

Extents group_extents(const NewTasks& nt, const KeyMap<std::vector<int64_t>>& coords,
                      std::vector<const std::vector<int64_t>*>& cl) {
  Extents extent;
  for (uint32_t i = 0; i < nt.n; ++i) {
    if (!nt.eligible[i] || nt.group[i] == kNone32) continue;
    auto it = coords.find(nt.keys[i]);
    if (it == coords.end()) continue;
    // Points into the coordinate map, which must not change until task_signatures has read it.
    cl[i] = &it->second;
    // Axis indices end at 254, which leaves 255 free as the tag of the last axis.
    const size_t len = std::min<size_t>(it->second.size(), 255);
    for (size_t a = 0; a < len; ++a) {
      uint64_t& e = extent[{nt.group[i], static_cast<uint32_t>(a)}];
      e = std::max(e, extent_of(it->second[a]));
    }
  }
  return extent;
}

// How many tasks carry entries, and per axis tag how many entries of each extent.
struct EntryCounts {
  uint64_t with_entries = 0, lead_n = 0, trail_n = 0;
  std::map<uint8_t, std::map<uint64_t, uint64_t>> extent_freq;
};

// Each task's own lead and trail entries, on axes of its group with at least two blocks.
EntryCounts task_signatures(const NewTasks& nt, const Extents& extent,
                            const std::vector<const std::vector<int64_t>*>& cl, Structure& st) {
  auto ext = [&](uint32_t g, size_t a) {
    auto it = extent.find({g, static_cast<uint32_t>(a)});
    return it == extent.end() ? uint64_t{0} : it->second;
  };
  EntryCounts counts;
  for (uint32_t i = 0; i < nt.n; ++i) {
    if (!cl[i] || cl[i]->empty()) continue;
    const auto& c = *cl[i];
    const size_t len = std::min<size_t>(c.size(), 255);
    const uint32_t g = nt.group[i];
    auto& sig = st.signatures[i];
    // A negative coordinate or an axis with a single block gives no entry, as it would not tell
    // tasks of the group apart.
    if (c[0] >= 0 && ext(g, 0) >= 2) sig.push_back(CoordSig{coord_pos(c[0], ext(g, 0)), 0, ext(g, 0)});
    // The last axis is looked up by its real index but tagged 255, so tasks with different numbers
    // of axes can still match on it. Coordinates (1, 0, 3) in a group with extents 4, 1, 8 give
    // {393216, 0, 4} and {458752, 255, 8}. A task with one axis gets a lead entry only.
    if (len >= 2 && c[len - 1] >= 0 && ext(g, len - 1) >= 2) {
      const uint64_t e = ext(g, len - 1);
      sig.push_back(CoordSig{coord_pos(c[len - 1], e), 255, e});
    }
    if (sig.empty()) continue;
    counts.with_entries += 1;
    for (const CoordSig& e : sig) {
      (e.axis == 0 ? counts.lead_n : counts.trail_n) += 1;
      counts.extent_freq[e.axis][e.extent] += 1;
    }
  }
  return counts;
}

// Layout axes: tags carried by more than half of the signed tasks. The layout holds when the
// grid of their modal extents has a cell per worker; without it no signature is kept.
void choose_layout_axes(EntryCounts& counts, size_t n_workers, Structure& st) {
  uint64_t grid = 1;
  for (auto [tag, cnt] : {std::pair<uint8_t, uint64_t>{0, counts.lead_n}, {255, counts.trail_n}}) {
    // Strict majority: with 10 signed tasks, 6 carriers pass (10 < 12) and 5 do not (10 < 10).
    if (counts.with_entries < 2 * cnt) {
      st.layout_axes.push_back(tag);
      uint64_t modal = 0, best = 0;
      for (const auto& [e, f] : counts.extent_freq[tag]) {
        // Extents come in ascending order, so a tie in frequency goes to the smaller extent.
        if (f > best) {
          best = f;
          modal = e;
        }
      }
      // The product saturates instead of wrapping. Modal extents 4 and 8 make 32 cells, enough for
      // up to 32 workers.
      grid = (modal != 0 && grid > std::numeric_limits<uint64_t>::max() / modal)
                 ? std::numeric_limits<uint64_t>::max()
                 : grid * modal;
    }
  }
  st.coord_layout = !st.layout_axes.empty() && grid >= n_workers;
  if (!st.coord_layout) {
    // With empty signatures the later coordinate steps find nothing to do, and the components stay
    // as the pairing left them.
    for (auto& sig : st.signatures) sig.clear();
  }
}

// Per component of two or more: the entries every signed member shares.
struct Common {
  std::vector<CoordSig> list;
  // `started` tells a list narrowed down to nothing from one not begun yet. `lead` and `trail`
  // remember axes some member carried, even after the list has lost them.
  bool started = false, lead = false, trail = false;
};
using CommonByRoot = std::map<uint32_t, Common>;

CommonByRoot common_signatures(uint32_t n, Uf& uf, const Structure& st) {
  CommonByRoot common;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = uf.find(i);
    // Lone tasks are left out, so equal coordinates alone never tie single tasks into a strand.
    if (uf.size[r] < 2) continue;
    const auto& sig = st.signatures[i];
    // Members without entries do not narrow the common list.
    if (sig.empty()) continue;
    Common& c = common[r];
    for (const CoordSig& e : sig) (e.axis == 0 ? c.lead : c.trail) = true;
    if (!c.started) {
      c.list = sig;
      c.started = true;
    } else {
      std::erase_if(c.list, [&](const CoordSig& e) { return std::find(sig.begin(), sig.end(), e) == sig.end(); });
    }
  }
  return common;
}

// An axis is trusted when most components that met it kept it in their common list.
void axis_reliability(const CommonByRoot& common, Structure& st) {
  uint64_t lead_total = 0, lead_keep = 0, trail_total = 0, trail_keep = 0;
  for (const auto& entry : common) {
    const auto& c = entry.second;
    // A component with no shared entry left counts in neither total.
    if (c.list.empty()) continue;
    auto has = [&](uint8_t a) {
      return std::any_of(c.list.begin(), c.list.end(), [&](const CoordSig& e) { return e.axis == a; });
    };
    if (c.lead) {
      lead_total += 1;
      lead_keep += has(0) ? 1 : 0;
    }
    if (c.trail) {
      trail_total += 1;
      trail_keep += has(255) ? 1 : 0;
    }
  }
  // Keeping 2 of 3 passes (4 > 3), 1 of 2 does not. An axis no counted component met compares 0 >
  // 0 and stays untrusted.
  st.lead_reliable = 2 * lead_keep > lead_total;
  st.trail_reliable = 2 * trail_keep > trail_total;
}

// Components with equal common lists become one; each final root keeps its list.
void unify_by_signature(CommonByRoot& common, Uf& uf, Structure& st) {
  boost::unordered_flat_map<std::vector<CoordSig>, uint32_t, ListHash> by_list;
  uint64_t unified = 0;
  std::vector<uint32_t> signed_roots;
  for (const auto& [r, c] : common) {
    if (c.list.empty()) continue;
    signed_roots.push_back(r);
    // The first root seen with a list stands for it; unite() resolves it to its current root,
    // which may have changed through earlier merges.
    auto [it, inserted] = by_list.try_emplace(c.list, r);
    if (!inserted) {
      uf.unite(it->second, r);
      unified += 1;
    }
  }
  if (debug_on()) {
    settings::write_stderr_line(fmt::format("homes-debug: coord signatures unified {} strand components", unified));
  }
  // Runs after all the merges because only then does find() give the final root. Merged roots hold
  // equal lists, so overwriting an entry changes nothing.
  for (uint32_t r : signed_roots) st.strand_signatures[uf.find(r)] = common[r].list;
}

void coordinate_signatures(const NewTasks& nt, size_t n_workers, Uf& uf, Structure& st) {
  auto coords_flag = settings::get("VELMOR_HOMES_COORDS");
  if (!nt.s.task_coords || (coords_flag && *coords_flag == "0")) return;
  std::vector<const std::vector<int64_t>*> cl(nt.n, nullptr);
  // Needs a full pass over the tasks first, since each position is relative to the largest extent
  // in its group.
  const Extents extent = group_extents(nt, *nt.s.task_coords, cl);
  EntryCounts counts = task_signatures(nt, extent, cl, st);
  choose_layout_axes(counts, n_workers, st);
  CommonByRoot common = common_signatures(nt.n, uf, st);
  axis_reliability(common, st);
  unify_by_signature(common, uf, st);
}

// Chains of single-dependent tasks grow link by link up to the lane cap; `paired` is not
// refreshed meanwhile.
void grow_single_dependent_chains(const NewTasks& nt, const NonBijective& nb, uint32_t lane_cap, Uf& uf,
                                  const Structure& st) {
  for (uint32_t i = 0; i < nt.n; ++i) {
    // Skipping paired tasks here and on the dependency side keeps the paired components' roots
    // unchanged, so strand_signatures can still be looked up by strand_root later.
    if (!nt.eligible[i] || st.paired[i] || nb.groups.contains(nt.group[i])) continue;
    for (const TaskKey& d : nt.task[i]->dependencies) {
      const uint32_t j = nt.index_of(d);
      if (j == kNone32 || !nt.eligible[j] || j == i || st.paired[j] || nb.groups.contains(nt.group[j])) continue;
      if (nt.task[j]->dependents.size() != 1) continue;
      const uint32_t rj = uf.find(j), ri = uf.find(i);
      // The sum is taken in 64 bits so it cannot wrap. With a cap of 3, a chain a->b->c->d in
      // index order joins a, b and c, and d is refused because 3 + 1 > 3. A cap of 1 stops all
      // growth.
      if (rj == ri || uint64_t(uf.size[rj]) + uf.size[ri] > lane_cap) continue;
      uf.unite(j, i);
    }
  }
}

// Lane per strand member in index order; a last lane of one member joins the one before.
void number_lanes(const NewTasks& nt, uint32_t lane_cap, Uf& uf, Structure& st) {
  // A lane holds at least two members, so even a cap of 0 or 1 neither divides by zero nor splits
  // a strand into single tasks.
  const uint64_t k = std::max<uint32_t>(lane_cap, 2);
  boost::unordered_flat_map<uint32_t, uint64_t> numbered;
  for (uint32_t i = 0; i < nt.n; ++i) {
    if (!nt.eligible[i]) continue;
    const uint32_t r = uf.find(i);
    if (uf.size[r] < 2) continue;
    st.strand_root[i] = r;
    uint64_t& c = numbered[r];
    st.strand_lane[i] = static_cast<uint32_t>(c / k);
    if (c % k == 0) st.lane_count += 1;
    c += 1;
  }
  // With k = 3 and 7 members the lanes are 0,0,0,1,1,1,2. Since 7 % 3 == 1, the lone member of
  // lane 2 moves to lane 1, which then holds 4, and lane_count drops by one.
  for (uint32_t i = nt.n; i-- > 0;) {
    if (st.strand_root[i] == kNone32 || st.strand_lane[i] == 0) continue;
    const uint64_t m = numbered[st.strand_root[i]];
    if (m % k == 1 && st.strand_lane[i] == (m - 1) / k) {
      st.strand_lane[i] -= 1;
      st.lane_count -= 1;
    }
  }
}

void mark_outside_inputs(const NewTasks& nt, Structure& st) {
  for (uint32_t i = 0; i < nt.n; ++i) {
    if (st.strand_root[i] == kNone32) continue;
    for (const TaskKey& d : nt.task[i]->dependencies) {
      const uint32_t j = nt.index_of(d);
      // A dependency that already belongs to a cohort counts as outside, just like one that is not
      // among the new tasks.
      if (j == kNone32 || !nt.eligible[j]) {
        st.outside_input[i] = true;
        break;
      }
    }
  }
}

}  // namespace

Structure infer_structure(const SchedulerState& s, const std::vector<TaskKey>& keys, uint32_t lane_cap,
                          size_t n_workers) {
  const uint32_t n = static_cast<uint32_t>(keys.size());
  Structure st;
  st.strand_root.assign(n, kNone32);
  st.strand_lane.assign(n, 0);
  st.paired.assign(n, false);
  st.outside_input.assign(n, false);
  st.signatures.resize(n);

  NewTasks nt{s, keys, n};
  index_new_tasks(nt);
  const SoleLinks sl = sole_links(nt);
  const NonBijective nb = non_bijective_groups(nt, sl);
  Uf uf(n);
  const uint64_t declines = join_bijective_pairs(nt, sl, uf);
  if (debug_on()) {
    settings::write_stderr_line(fmt::format(
        "homes-debug: n={} groups={} lanes={} pairs={} bijective_pairs={} declines={}", n, nt.group_size.size(),
        sl.links.size(), sl.pair_count.size(), nb.bijective, declines));
  }
  coordinate_signatures(nt, n_workers, uf, st);
  // Taken after the signature merges and before chain growth, so it marks only strands that come
  // from group pairing; chain members stay unpaired and get no static home.
  for (uint32_t i = 0; i < n; ++i) st.paired[i] = uf.size[uf.find(i)] >= 2;
  grow_single_dependent_chains(nt, nb, lane_cap, uf, st);
  number_lanes(nt, lane_cap, uf, st);
  mark_outside_inputs(nt, st);
  return st;
}

// `p` must be non-empty and sorted by axis, and `w` at least 1. The last entry picks the cell, the
// first one refines the choice when there are more workers than cells.
size_t position_to_worker(const std::vector<CoordSig>& p, size_t w) {
  const CoordSig& last = p.back();
  const uint64_t e = std::max<uint64_t>(last.extent, 1);
  // Undoes coord_pos up to rounding: position 393216 with extent 4 gives 1.5 - 0.5 = 1, the
  // original block index.
  double r = std::round(static_cast<double>(last.pos) / 1048576.0 * static_cast<double>(e) - 0.5);
  if (!(r > 0.0)) r = 0.0;
  // The large-value test avoids casting a double that does not fit in 64 bits.
  const uint64_t cell = std::min<uint64_t>(e - 1, r >= 1.8e19 ? e - 1 : static_cast<uint64_t>(r));
  // With no more workers than cells, cells are dealt out in turn: cell 5 of 8 on 3 workers goes to
  // worker 2.
  if (w <= e) return static_cast<size_t>(cell % w);
  // With more workers, each cell gets a run of w / e of them. For 10 workers and 4 cells the run
  // is 2; cell 3 with a first position of 0.75 has offset 1 and lands on worker 2 * 3 + 1 = 7. A
  // single entry uses the middle of the run.
  const uint64_t per = std::max<uint64_t>(w / e, 1);
  const double f = p.size() == 1 ? 0.5 : static_cast<double>(p.front().pos) / 1048576.0;
  const uint64_t offset = std::min<uint64_t>(per - 1, static_cast<uint64_t>(f * static_cast<double>(per)));
  return static_cast<size_t>(std::min<uint64_t>(w - 1, per * cell + offset));
}

size_t apply_structure(SchedulerState& s, const std::vector<TaskKey>& keys, const Structure& st) {
  auto layout_flag = settings::get("VELMOR_HOMES_LAYOUT");
  const bool layout = st.coord_layout && !(layout_flag && *layout_flag == "claim");
  const bool debug = debug_on();
  const bool seed_groups_only = settings::is_present("VELMOR_HOMES_SEED_GROUPS_ONLY");
  // Positions are indices into this list, so the iteration order of s.workers decides which worker
  // a cell maps to.
  std::vector<SharedString> workers;
  for (const auto& [a, w] : s.workers) workers.push_back(a);
  auto is_layout_axis = [&](uint8_t a) {
    return std::find(st.layout_axes.begin(), st.layout_axes.end(), a) != st.layout_axes.end();
  };
  auto by_axis = [](std::vector<CoordSig>& p) {
    std::stable_sort(p.begin(), p.end(), [](const CoordSig& a, const CoordSig& b) { return a.axis < b.axis; });
  };
  boost::unordered_flat_map<uint32_t, SharedString> preclaim;
  std::vector<std::pair<TaskKey, SharedString>> homes;
  if (layout && !workers.empty()) {
    for (const auto& [root, list] : st.strand_signatures) {
      std::vector<CoordSig> p;
      for (const CoordSig& c : list) {
        if (is_layout_axis(c.axis)) p.push_back(c);
      }
      if (p.empty()) continue;
      by_axis(p);
      // Keyed by strand, so every lane of the strand is later claimed for the same worker.
      preclaim.emplace(root, workers[position_to_worker(p, workers.size())]);
    }
    if (debug) {
      // The axes in debug list form: [0, 255].
      std::string axes = "[";
      for (size_t i = 0; i < st.layout_axes.size(); ++i) axes += (i ? ", " : "") + std::to_string(st.layout_axes[i]);
      axes += "]";
      settings::write_stderr_line(fmt::format("homes-debug: trust lead={} trail={} layout_axes={} sigs={}",
                                              st.lead_reliable, st.trail_reliable, axes,
                                              st.strand_signatures.size()));
    }
    auto reliable = [&](const CoordSig& c) {
      return is_layout_axis(c.axis) && (c.axis == 0 ? st.lead_reliable : st.trail_reliable);
    };
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<CoordSig> p;
      if (st.strand_root[i] == kNone32) {
        // A task outside any strand has only its own entries to go by, so they must be on trusted
        // layout axes.
        for (const CoordSig& c : st.signatures[i]) {
          if (reliable(c)) p.push_back(c);
        }
      } else {
        // Chain strands get no static home, and VELMOR_HOMES_SEED_GROUPS_ONLY withholds it from
        // paired strands too; their cohorts are still built below.
        if (seed_groups_only || !st.paired[i]) continue;
        if (auto it = st.strand_signatures.find(st.strand_root[i]); it != st.strand_signatures.end()) {
          for (const CoordSig& c : it->second) {
            if (is_layout_axis(c.axis)) p.push_back(c);
          }
        }
        for (const CoordSig& c : st.signatures[i]) {
          if (!reliable(c)) continue;
          // The strand's shared entry wins; a member's own entry only fills an axis the shared
          // list lacks, so `p` never holds two entries for one axis.
          if (std::none_of(p.begin(), p.end(), [&](const CoordSig& q) { return q.axis == c.axis; })) p.push_back(c);
        }
      }
      if (p.empty()) continue;
      by_axis(p);
      homes.emplace_back(keys[i], workers[position_to_worker(p, workers.size())]);
    }
    if (debug) {
      settings::write_stderr_line(fmt::format("homes-debug: static position homes for {} tasks; {} group pre-claims",
                                              homes.size(), preclaim.size()));
    }
    for (auto& [k, w] : homes) s.homes.insert_or_assign(k, w);
  }
  // One cohort per lane.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> lane_node;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (st.strand_root[i] == kNone32) continue;
    TaskState* t = s.task(keys[i]);
    if (!t) continue;
    const uint32_t node = s.cohorts.add_node(!t->dependencies.empty(), st.outside_input[i], st.paired[i]);
    // Marks the task as taken, which makes it ineligible the next time infer_structure runs.
    t->cohort_node = node;
    // The first task of a lane supplies the node that later ones are united with, and it alone
    // carries the claim for the whole lane.
    auto [it, first] = lane_node.try_emplace({st.strand_root[i], st.strand_lane[i]}, node);
    if (first) {
      if (auto pc = preclaim.find(st.strand_root[i]); pc != preclaim.end()) {
        s.cohorts.claim(node, pc->second);
        s.preclaimed_nodes.insert(node);
      }
    } else {
      s.cohorts.unite(it->second, node);
    }
  }
  // Counts static homes only, so it is 0 when the layout is off, even if cohorts were created.
  return homes.size();
}

}  // namespace velmor_core::scheduler
