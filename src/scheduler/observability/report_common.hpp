// Small pieces every report shares.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/seeded_hash.hpp"
#include "core/types.hpp"

namespace velmor_scheduler::observability {

// Wall-clock milliseconds since the Unix epoch, read once per report; 0 before the epoch.
uint64_t timestamp_ms();

// A task state's name as the reports write it ("Memory").
inline std::string_view state_name(velmor_core::SchedulerTaskState s) { return velmor_core::to_text(s); }

// Per-request maps keyed by peer-chosen text hash with the process secret.
template <typename V>
using TextMap = boost::unordered_flat_map<std::string_view, V, velmor_core::SeededHash, velmor_core::TextEqual>;

}  // namespace velmor_scheduler::observability
