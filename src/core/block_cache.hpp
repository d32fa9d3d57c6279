// The cache of freed large byte blocks kept mapped for reuse (see ByteBlock): its upkeep from
// outside the allocation path.
#pragma once

#include <chrono>

namespace velmor_core {

// Unmaps the blocks kept longer than their time. A worker calls it every second, so an idle
// process gives them back too, not only one that allocates again.
void expire_block_cache(std::chrono::steady_clock::time_point now) noexcept;
// Unmaps every kept block, for a process short of memory.
void drop_block_cache() noexcept;

}  // namespace velmor_core
