// The spill and unspill planner: which values go to disk and which come back.
#pragma once

#include <string>

#include "core/worker/state.hpp"

namespace velmor_core::worker {

// Name of the n-th spill file of a worker. Keys never appear in file names: they may
// hold any text ("/", NUL bytes, hundreds of characters); the key is kept in the spill
// record and in the file's header.
std::string spill_file_name(uint64_t counter);

// The spill file path for `counter` under `dir`.
std::string spill_file_path(const std::string& dir, uint64_t counter);

// Whether reading back `extra` more bytes would push the memory fraction above the
// pause threshold.
bool unspill_exceeds_pause(const WorkerStateData& s, uint64_t extra);

}  // namespace velmor_core::worker
