// Static homes: at ingestion, one look at the shape of a graph's new tasks joins
// one-to-one chains across task groups into strands cut into lanes (each lane one
// cohort), and where block coordinates are known places strands and tasks on fixed
// positions of the worker list.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

inline constexpr uint32_t kNone32 = 4294967295u;

// Union-find over task indices: path halving, union by size (ties keep a's root).
struct Uf {
  std::vector<uint32_t> parent;
  std::vector<uint32_t> size;
  explicit Uf(uint32_t n);
  uint32_t find(uint32_t x);
  void unite(uint32_t a, uint32_t b);
};

// One coordinate of a task's block, as a fixed-point position along its axis.
struct CoordSig {
  uint64_t pos = 0;    // (coordinate + 0.5) / extent in units of 2^-20
  uint8_t axis = 0;    // 0 = lead (first coordinate), 255 = trail (last coordinate)
  uint64_t extent = 0;
  friend bool operator==(const CoordSig&, const CoordSig&) = default;
};

struct Structure {
  std::vector<uint32_t> strand_root;
  std::vector<uint32_t> strand_lane;
  std::vector<bool> paired;
  std::vector<bool> outside_input;
  std::vector<std::vector<CoordSig>> signatures;
  std::vector<uint8_t> layout_axes;
  boost::unordered_flat_map<uint32_t, std::vector<CoordSig>> strand_signatures;
  uint64_t lane_count = 0;
  bool lead_reliable = false;
  bool trail_reliable = false;
  bool coord_layout = false;
};

// Reads the state; `keys` are the new tasks sorted by priority (their positions are the
// task indices).
Structure infer_structure(const SchedulerState& s, const std::vector<TaskKey>& keys, uint32_t lane_cap,
                          size_t n_workers);

// min(ceil(n / max(threads, 1)), 2^32 - 1).
uint32_t lane_cap_for(uint64_t n, uint64_t total_threads);

// Index into a worker list of w workers for a signature list sorted by axis.
size_t position_to_worker(const std::vector<CoordSig>& sorted, size_t w);

// What ingestion stores of a used result: static position homes and pre-claims (with a
// static layout), and one cohort per lane. Returns the number of homes made.
size_t apply_structure(SchedulerState& s, const std::vector<TaskKey>& keys, const Structure& st);

}  // namespace velmor_core::scheduler
