// Helpers shared by the report builders of the observability API: the wall-clock stamp every
// report carries, and per-request hash tables keyed by peer-chosen text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/scheduler/containers.hpp"
#include "core/seeded_hash.hpp"

namespace velmor_scheduler::observability {

// Milliseconds since the Unix epoch (whole seconds x 1000 + nanoseconds / 10^6, truncated);
// 0 when the clock reads earlier than the epoch.
inline uint64_t wall_timestamp_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  const uint64_t u = static_cast<uint64_t>(ns);
  return (u / 1'000'000'000ull) * 1000ull + (u % 1'000'000'000ull) / 1'000'000ull;
}

// Tables of one request keyed by text a peer chose (keys, addresses, prefix and group names):
// hashed with the process secret, so a peer cannot pile its names into one bucket.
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
