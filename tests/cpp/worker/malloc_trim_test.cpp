/*
 * Checks how the allocator's trim threshold is read from text, which of two variables supplies it,
 * and when the allocator counts as untuned. The precedence test goes through the process-wide
 * settings and removes what it set as it proceeds. The untuned check gets its variables from a map
 * instead, so it depends on nothing left behind there.
 */
#include "worker/malloc_trim.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/settings.hpp"

namespace malloc_trim_test {

namespace mt = velmor_worker::malloc_trim;
namespace settings = velmor_base::settings;

// The whole text must be a number from 0 to 2147483647, the largest int. One more is refused
// rather than wrapped, and a unit suffix is refused too.
TEST(MallocTrim, ThresholdTexts) {
  struct Case {
    const char* text;
    std::optional<int> applied;
  } cases[] = {
      {"134217728", 134217728}, {"+4096", 4096}, {"0", 0},        {"2147483647", 2147483647},
      {"2147483648", std::nullopt}, {"-1", std::nullopt}, {"12MB", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mt::parse_trim_threshold(c.text), c.applied) << c.text;
}

TEST(MallocTrim, OwnVariableWinsOverAllocatorVariable) {
  settings::set("VELMOR_MALLOC_TRIM_THRESHOLD_BYTES", "65536");
  settings::set("MALLOC_TRIM_THRESHOLD_", "131072");
  EXPECT_EQ(mt::apply_from_environment(), 65536);
  // Removing the winning variable uncovers the other, which was set all along.
  settings::unset("VELMOR_MALLOC_TRIM_THRESHOLD_BYTES");
  EXPECT_EQ(mt::apply_from_environment(), 131072);
  settings::unset("MALLOC_TRIM_THRESHOLD_");
  EXPECT_EQ(mt::apply_from_environment(), std::nullopt);
  // glibc's default, so the rest of the test run keeps its usual allocator behaviour.
  EXPECT_EQ(mt::parse_trim_threshold("131072"), 131072);
}

// Presence counts, not value: "0" still marks the allocator as tuned. GLIBC_TUNABLES counts when
// it names a malloc tunable, so the rtld entry leaves the allocator untuned.
TEST(MallocTrim, WorkerThresholdsOnlyForAnUntunedAllocator) {
  struct Case {
    std::map<std::string, std::string> env;
    bool untuned;
  } cases[] = {
      {{}, true},
      {{{"GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=512"}}, true},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, false},
      {{{"VELMOR_MALLOC_TRIM_THRESHOLD_BYTES", "65536"}}, false},
      {{{"MALLOC_TRIM_THRESHOLD_", "65536"}}, false},
      {{{"MALLOC_MMAP_THRESHOLD_", "131072"}}, false},
      {{{"MALLOC_TOP_PAD_", "0"}}, false},
      {{{"MALLOC_MMAP_MAX_", "0"}}, false},
      {{{"MALLOC_ARENA_MAX", "4"}}, false},
  };
  for (const auto& c : cases) {
    const bool untuned = mt::allocator_untuned([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // No case has more than one variable, so the first key is enough to identify a failure.
    EXPECT_EQ(untuned, c.untuned) << (c.env.empty() ? "none" : c.env.begin()->first);
  }
}

}  // namespace malloc_trim_test
