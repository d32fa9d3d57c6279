// The allocator's trim threshold, taken from the environment at import.
#pragma once

#include <optional>
#include <string_view>

namespace velmor_worker {

// Reads VELMOR_MALLOC_TRIM_THRESHOLD_BYTES, else MALLOC_TRIM_THRESHOLD_, and applies the
// first one that is set (the first wins even when both are).
void configure_malloc_trim_threshold();

namespace malloc_trim {
// The work of configure_malloc_trim_threshold, returning the value it applied.
std::optional<int> apply_from_environment();
}  // namespace malloc_trim

namespace malloc_trim {

// Applies a threshold text (decimal bytes) to glibc's allocator. Returns the value applied;
// nothing is applied for a text that is not a byte count that fits the allocator's field.
std::optional<int> parse_trim_threshold(std::string_view text);

}  // namespace malloc_trim
}  // namespace velmor_worker
