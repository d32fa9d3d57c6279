#include "worker/malloc_trim.hpp"

#include <malloc.h>

#include <climits>

#include "base/settings.hpp"

namespace velmor_worker {

namespace malloc_trim {

std::optional<int> parse_trim_threshold(std::string_view text) {
  auto v = velmor_base::settings::parse_u64_in(text, 0, static_cast<std::uint64_t>(INT_MAX));
  if (!v) return std::nullopt;
  int value = static_cast<int>(*v);
  // An allocator that ignores the threshold (a sanitizer's, say) is not an error.
  (void)mallopt(M_TRIM_THRESHOLD, value);
  return value;
}

std::optional<int> apply_from_environment() {
  namespace settings = velmor_base::settings;
  if (auto v = settings::get("VELMOR_MALLOC_TRIM_THRESHOLD_BYTES")) return parse_trim_threshold(*v);
  if (auto m = settings::get("MALLOC_TRIM_THRESHOLD_")) return parse_trim_threshold(*m);
  return std::nullopt;
}

}  // namespace malloc_trim

void configure_malloc_trim_threshold() { (void)malloc_trim::apply_from_environment(); }

}  // namespace velmor_worker
