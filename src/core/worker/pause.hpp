// Memory pause control and the spill fraction settings.
#pragma once

#include <optional>
#include <string_view>

#include "core/worker/state.hpp"

namespace velmor_core::worker {

// A fraction setting's value when its text parses as a float strictly between 0 and 1,
// else `fallback`. No whitespace is allowed around the number.
double fraction_from_text(std::optional<std::string_view> text, double fallback);

// Reads the named variable through the settings module and applies `fraction_from_text`.
double fraction_from_env(std::string_view name, double fallback);

// VELMOR_SPILL_FRACTION and VELMOR_SPILL_TARGET_FRACTION, each read once per process.
double spill_fraction_setting();
double spill_target_fraction_setting();
// One line on standard error when VELMOR_SPILL_TARGET_FRACTION is set but cannot matter:
// not below the spill fraction. Both values are still used as they are.
void warn_inert_spill_target();
// VELMOR_WORKER_UNSPILL, read once per process: exactly "legacy" selects the legacy planner.
bool legacy_unspill_setting();

// A worker configuration with the process-wide settings filled in.
WorkerConfig worker_config_from_settings(SharedText address, uint64_t nthreads);

// The memory fraction the pause decision uses, or none when no limit is known.
std::optional<double> memory_fraction(const WorkerStateData& s);

// Whether the worker's memory has reached its limit (or its control group's maximum): its whole
// resident memory at the last sample, plus what results added since it was taken.
bool at_memory_limit(const WorkerStateData& s);

// Whether data arriving from a peer goes straight to spill files: a spill directory is
// set, a memory limit is known, and the memory in use (the larger of the managed bytes
// and the process's resident memory) plus the bytes being received exceeds
// `receive_to_disk_fraction` of the limit; never while writes to the spill disk fail.
bool receive_to_disk(const WorkerStateData& s, uint64_t incoming_bytes);

}  // namespace velmor_core::worker
