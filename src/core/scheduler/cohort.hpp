// Cohorts: sets of related tasks meant to run on one worker, held in a union-find over
// cohort nodes (one per member task), each set claimable by one worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/result.hpp"
#include "core/scheduler/containers.hpp"

namespace velmor_core::scheduler {

// Process-wide counts of cohort placement events, read by the metrics endpoint.
struct CohortEventCounters {
  std::atomic<uint64_t> claim{0};
  std::atomic<uint64_t> route{0};
  std::atomic<uint64_t> defer{0};
  std::atomic<uint64_t> drain{0};
  std::atomic<uint64_t> steal{0};
};
CohortEventCounters& cohort_events() noexcept;
inline void count_event(std::atomic<uint64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

class Cohorts {
 public:
  std::vector<uint32_t> parent;
  std::vector<uint32_t> size;
  std::vector<uint32_t> remaining;
  std::vector<uint32_t> root_count;
  std::vector<uint8_t> outside_input;
  std::vector<uint8_t> in_strand;
  boost::unordered_flat_map<uint32_t, SharedString> claims;
  KeyMap<uint32_t> claim_count;

  size_t node_count() const { return parent.size(); }

  // Appends a node for a task (its own root) and returns its id.
  uint32_t add_node(bool has_dependencies, bool outside, bool paired);
  // Unites the sets of a and b, by size; a claim of the absorbed root moves or drops.
  void unite(uint32_t a, uint32_t b);

  // Root with path halving: each visited node is re-linked to its grandparent.
  uint32_t find_halving(uint32_t node);
  // Root without changing any link.
  uint32_t find_plain(uint32_t node) const;

  void claim(uint32_t node, const SharedString& worker);
  void inc_claim(const SharedString& worker);
  void dec_claim(std::string_view worker);
  std::optional<SharedString> claim_of(uint32_t node);
  std::optional<SharedString> claim_at_root(uint32_t root) const;
  // None for a cohort of a single node, even when claimed.
  std::optional<SharedString> peek_claimant(uint32_t node) const;
  // The first inconsistency between `claims` and `claim_count`, as text.
  velmor_base::Result<void, std::string> validate_claim_index() const;

  // A member reached memory for the first time: lowers the root's remaining count and
  // releases the claim with the last member. Returns the root and the worker whose
  // claim was released, if any.
  std::optional<std::pair<uint32_t, SharedString>> member_done(uint32_t node);
  // Forgets every claim of the worker.
  void drop_claims_of(std::string_view worker);
  void clear();

 private:
  void check(uint32_t node) const;
};

}  // namespace velmor_core::scheduler
