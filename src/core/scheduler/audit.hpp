// The optional placement audit: why each task went where it went. Nothing in the system
// attaches one by itself; placement behaves the same with or without it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/scheduler/containers.hpp"

namespace velmor_core::scheduler {

// Where a placement decision was taken.
enum class Site : uint8_t {
  PulledOwnSlot = 0,
  PulledParked = 1,
  RoutedToClaimant = 2,
  Stolen = 3,
  ReleasedAllPaused = 4,
  NoDepsClaimant = 5,
  ClaimantShortcut = 6,
  Scored = 7,
  ScoredAggregate = 8,
  ScoredRestricted = 9,
  Speculative = 10,
  Home = 11,
};

// One evaluated candidate, in microseconds.
struct CandidateObjective {
  SharedString worker;
  int64_t imbalance_us = 0;
  int64_t transfer_us = 0;
  int64_t spill_us = 0;
  int64_t sibling_us = 0;
  int64_t score_us = 0;
  int64_t worker_nbytes = 0;
  int64_t missing_bytes = 0;
};

struct PlacementRecord {
  std::vector<std::pair<TaskKey, std::vector<SharedString>>> dependencies;
  std::vector<CandidateObjective> candidates;
  std::optional<uint32_t> cohort_root;
  TaskKey task;
  SharedString worker;
  uint64_t seq = 0;
  Site site = Site::Scored;
};

struct ClaimRecord {
  SharedString worker;
  TaskKey task;
  uint64_t seq = 0;
  uint32_t root = 0;
  bool anchored = false;
  bool stolen = false;
};

struct NotedObjective {
  TaskKey task;
  Site site = Site::Scored;
  std::vector<CandidateObjective> candidates;
};

class AuditLog {
 public:
  std::vector<PlacementRecord> placements;
  std::vector<ClaimRecord> claims;
  uint64_t next_seq = 0;
  KeyMap<Site> sites;
  std::optional<NotedObjective> last_objective;

  void note_site(const TaskKey& key, Site site) { sites.insert_or_assign(key, site); }
  void note_objective(const TaskKey& key, Site site, std::vector<CandidateObjective> candidates) {
    last_objective = NotedObjective{key, site, std::move(candidates)};
  }
  // A claim taken by a steal.
  void record_claim(uint32_t root, const SharedString& claimant, const TaskKey& task) {
    append_claim(claimant, task, root, false, true);
  }
  std::optional<Site> take_site(std::string_view key) {
    auto it = sites.find(key);
    if (it == sites.end()) return std::nullopt;
    Site s = it->second;
    sites.erase(it);
    return s;
  }
  // The noted objective when it belongs to this task; otherwise none and it stays.
  std::optional<NotedObjective> take_objective(std::string_view key) {
    if (!last_objective || last_objective->task.view() != key) return std::nullopt;
    std::optional<NotedObjective> out = std::move(last_objective);
    last_objective.reset();
    return out;
  }
  void append_placement(PlacementRecord record) {
    record.seq = next_seq++;
    placements.push_back(std::move(record));
  }
  void append_claim(const SharedString& worker, const TaskKey& task, uint32_t root, bool anchored,
                    bool stolen) {
    claims.push_back(ClaimRecord{worker, task, next_seq++, root, anchored, stolen});
  }
};

}  // namespace velmor_core::scheduler
