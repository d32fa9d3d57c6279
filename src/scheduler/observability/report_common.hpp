// Small pieces every report shares.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/scheduler/containers.hpp"
#include "core/seeded_hash.hpp"
#include "core/types.hpp"

namespace velmor_scheduler::observability {

// Wall-clock milliseconds since the Unix epoch, read once per report; 0 before the epoch.
uint64_t timestamp_ms();

// A byte count as the reports' signed figures write it, capped at the largest one.
inline int64_t as_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// `s` without the ASCII white space (space, tab, line and page breaks) at either end.
inline std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A task state's name as the reports write it ("Memory").
inline std::string_view state_name(velmor_core::SchedulerTaskState s) { return velmor_core::to_text(s); }

// Per-request maps keyed by peer-chosen text hash with the process secret.
template <typename V>
using TextMap = boost::unordered_flat_map<std::string_view, V, velmor_core::SeededHash, velmor_core::TextEqual>;
using TextSet = boost::unordered_flat_set<std::string_view, velmor_core::SeededHash, velmor_core::TextEqual>;

// Pairs of such texts (a key and a worker, a prefix and its source prefix), order significant.
using TextPair = std::pair<std::string_view, std::string_view>;
struct TextPairHash {
  using is_avalanching = void;
  size_t operator()(const TextPair& p) const noexcept {
    return velmor_core::scheduler::KeyPairHash::combine(velmor_core::seeded_hash(p.first),
                                                         velmor_core::seeded_hash(p.second));
  }
};
template <typename V>
using TextPairMap = boost::unordered_flat_map<TextPair, V, TextPairHash>;

}  // namespace velmor_scheduler::observability
