/*
 * Keeps disjoint sets of nodes in parallel arrays indexed by node id, and lets one worker at a
 * time hold a claim on a set. The merged totals (size, remaining, root_count, outside_input) are
 * current only at a set's root, so a node is resolved to its root first. claims is keyed by root
 * id, while claim_count holds the number of claims per worker. Claiming, uniting, finishing
 * members and dropping a worker must keep those two in step, which validate_claim_index checks.
 */
#include "core/scheduler/cohort.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

CohortEventCounters& cohort_events() noexcept {
  static CohortEventCounters counters;
  return counters;
}

void Cohorts::check(uint32_t node) const {
  if (node >= parent.size()) {
    // Node ids come from the state's own records: a bad one is a broken invariant.
    fatal_invariant(fmt::format("cohort node {} out of range ({} nodes)", node, parent.size()));
  }
}

uint32_t Cohorts::add_node(bool has_dependencies, bool outside, bool paired) {
  // The id is the index of the new slot, so all six arrays must grow together.
  const auto id = static_cast<uint32_t>(parent.size());
  parent.push_back(id);
  size.push_back(1);
  remaining.push_back(1);
  root_count.push_back(has_dependencies ? 0 : 1);
  outside_input.push_back(outside ? 1 : 0);
  in_strand.push_back(paired ? 1 : 0);
  return id;
}

uint32_t Cohorts::find_halving(uint32_t node) {
  check(node);
  uint32_t x = node;
  while (parent[x] != x) {
    // With links 3→2→1→0, a lookup of 3 links 3 to 1, steps to 1 and ends at 0, so the next lookup
    // is shorter.
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

uint32_t Cohorts::find_plain(uint32_t node) const {
  check(node);
  uint32_t x = node;
  while (parent[x] != x) x = parent[x];
  return x;
}

void Cohorts::unite(uint32_t a, uint32_t b) {
  uint32_t ra = find_halving(a);
  uint32_t rb = find_halving(b);
  if (ra == rb) return;
  uint32_t r = ra, c = rb;
  // Hanging the smaller tree under the larger keeps paths logarithmic; on a tie the root of a
  // stays.
  if (size[ra] < size[rb]) {
    r = rb;
    c = ra;
  }
  parent[c] = r;
  size[r] += size[c];
  remaining[r] += remaining[c];
  root_count[r] += root_count[c];
  outside_input[r] = static_cast<uint8_t>(outside_input[r] | outside_input[c]);
  auto it = claims.find(c);
  if (it != claims.end()) {
    // The name is moved out before the erase invalidates the iterator. If both sets were claimed,
    // the surviving root's claim wins and the other worker's count drops by one; otherwise the
    // claim is only rekeyed from c to r and the counts stay as they are.
    SharedString w = std::move(it->second);
    claims.erase(it);
    if (claims.contains(r)) {
      dec_claim(w.view());
    } else {
      claims.emplace(r, std::move(w));
    }
  }
}

void Cohorts::inc_claim(const SharedString& worker) {
  auto [it, inserted] = claim_count.try_emplace(worker, 1u);
  if (!inserted) ++it->second;
}

void Cohorts::dec_claim(std::string_view worker) {
  auto it = claim_count.find(worker);
  if (it == claim_count.end()) return;
  uint32_t k = it->second;
  // The entry goes with the last claim, since validate_claim_index reports a zero count as an
  // error.
  if (k <= 1) {
    claim_count.erase(it);
  } else {
    it->second = k - 1;
  }
}

void Cohorts::claim(uint32_t node, const SharedString& worker) {
  uint32_t r = find_halving(node);
  auto [it, inserted] = claims.try_emplace(r, worker);
  if (inserted) {
    inc_claim(worker);
    return;
  }
  if (it->second.view() == worker.view()) return;
  SharedString previous = std::move(it->second);
  it->second = worker;
  dec_claim(previous.view());
  inc_claim(worker);
}

std::optional<SharedString> Cohorts::claim_of(uint32_t node) {
  uint32_t r = find_halving(node);
  return claim_at_root(r);
}

std::optional<SharedString> Cohorts::claim_at_root(uint32_t root) const {
  auto it = claims.find(root);
  if (it == claims.end()) return std::nullopt;
  return it->second;
}

std::optional<SharedString> Cohorts::peek_claimant(uint32_t node) const {
  uint32_t r = find_plain(node);
  if (size[r] <= 1 || claims.empty()) return std::nullopt;
  return claim_at_root(r);
}

velmor_base::Result<void, std::string> Cohorts::validate_claim_index() const {
  KeyMap<uint32_t> implied;
  for (const auto& [root, w] : claims) ++implied[w];
  // Equal sizes plus a matching count for each listed worker also rule out a worker missing from
  // claim_count.
  if (implied.size() != claim_count.size()) {
    return velmor_base::Err(fmt::format("claim_count has {} workers, claims implies {}",
                                        claim_count.size(), implied.size()));
  }
  for (const auto& [w, k] : claim_count) {
    if (k == 0) {
      return velmor_base::Err(
          fmt::format("claim_count[{}] is a phantom zero entry", velmor_base::debug_str(w.view())));
    }
    auto it = implied.find(w);
    uint32_t m = it == implied.end() ? 0 : it->second;
    if (k != m) {
      return velmor_base::Err(fmt::format("claim_count[{}]={} but claims holds {} for it",
                                          velmor_base::debug_str(w.view()), k, m));
    }
  }
  return velmor_base::Ok();
}

std::optional<std::pair<uint32_t, SharedString>> Cohorts::member_done(uint32_t node) {
  uint32_t r = find_halving(node);
  uint32_t k = remaining[r];
  // Stops at zero instead of wrapping. From 2, the first call leaves 1 and returns nothing; the
  // second leaves 0 and releases the claim.
  remaining[r] = k > 0 ? k - 1 : 0;
  if (k > 1) return std::nullopt;
  auto it = claims.find(r);
  if (it == claims.end()) return std::nullopt;
  SharedString w = std::move(it->second);
  claims.erase(it);
  dec_claim(w.view());
  return std::make_pair(r, std::move(w));
}

void Cohorts::drop_claims_of(std::string_view worker) {
  boost::unordered::erase_if(claims, [&](const auto& entry) { return entry.second.view() == worker; });
  // All of the worker's claims are gone, so its whole count is erased rather than lowered one by
  // one.
  claim_count.erase(worker);
}

// Ids start again from 0 afterwards, so node ids handed out earlier must not be used.
void Cohorts::clear() {
  parent.clear();
  size.clear();
  remaining.clear();
  root_count.clear();
  outside_input.clear();
  in_strand.clear();
  claims.clear();
  claim_count.clear();
}

}  // namespace velmor_core::scheduler
