/*
 * Checks when a worker pauses and resumes under memory pressure, how a fraction setting is read
 * from text, and when received data goes to disk. Most tests write byte counts straight into the
 * worker state and call update_pause_state, which returns true only when the paused flag changes;
 * the last one lets storing and removing a value trigger that check. Time comes from a Now passed
 * in by the test, so nothing has to wait. Settings and span tracing outlive a single worker, so
 * the tests that use them start from a known state and undo it at the end.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/spans.hpp"
#include "core/worker_builder.hpp"

namespace velmor_core::worker {
namespace worker_pause_test {

using testing::WorkerBuilder;

// A fraction must lie strictly between 0 and 1 and take up the whole text; anything else gives the
// fallback, here 0.5. So "1" and "0" fall back, and so does " 0.7" for its blank, while "+0.7" and
// "7e-1" both give 0.7. The comparison is exact, so parsing must yield the same double as the
// literal.
TEST(WorkerPause, FractionSettingText) {
  struct Case {
    std::optional<std::string_view> text;
    double expected;
  };
  const Case cases[] = {
      {std::nullopt, 0.5}, {"0.7", 0.7},  {"+0.7", 0.7}, {".25", 0.25}, {"7e-1", 0.7}, {"1", 0.5},
      {"0", 0.5},          {"-0.5", 0.5}, {"1.5", 0.5},  {"abc", 0.5},  {" 0.7", 0.5}, {"0.7 ", 0.5},
      {"NaN", 0.5},        {"inf", 0.5},  {"", 0.5},     {"0x0.8", 0.5}, {"++0.5", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "<unset>");
    EXPECT_EQ(fraction_from_text(c.text, 0.5), c.expected);
  }
}

TEST(WorkerPause, FractionSettingThroughTheEnvironment) {
  const char* name = "VELMOR_WSM_TEST_FRACTION";
  // A value left in the environment would otherwise decide the first check, which needs the
  // setting to be absent.
  velmor_base::settings::unset(name);
  EXPECT_EQ(fraction_from_env(name, 0.4), 0.4);
  velmor_base::settings::set(name, "0.65");
  EXPECT_EQ(fraction_from_env(name, 0.4), 0.65);
  velmor_base::settings::set(name, "-0.2");
  EXPECT_EQ(fraction_from_env(name, 0.4), 0.4);
  velmor_base::settings::unset(name);
}

// Sets managed memory so that the fraction is `f` of a 1e9 limit.
void set_fraction(WorkerStateData& s, double f) {
  s.memory_limit = 1'000'000'000;
  // Rounding matters because the cast alone truncates: a product just under a whole number would
  // lose a byte, and the boundary tests need 0.8 to be exactly 800,000,000.
  s.managed_bytes = static_cast<uint64_t>(std::llround(f * 1e9));
}

// Pausing needs more than 0.8 of the limit and resuming less than 0.78. 800,000,000 bytes do not
// pause but 800,000,100 do; then 780,000,000 keep the pause and 779,900,000 end it. Between the
// two thresholds the flag keeps its value, so small swings do not toggle it. The count rises on a
// pause, not on a resume.
TEST(WorkerPause, HysteresisBoundaries) {
  WorkerBuilder w(1);
  set_fraction(w.st(), 0.8);
  EXPECT_FALSE(w->update_pause_state(w.now));
  EXPECT_FALSE(w->paused);
  set_fraction(w.st(), 0.8000001);
  EXPECT_TRUE(w->update_pause_state(w.now));
  EXPECT_TRUE(w->paused);
  EXPECT_EQ(w->pause_count, 1u);
  EXPECT_EQ(w->paused_since, w.now.wall_ns);
  set_fraction(w.st(), 0.78);
  EXPECT_FALSE(w->update_pause_state(w.now));
  EXPECT_TRUE(w->paused);
  set_fraction(w.st(), 0.7799);
  EXPECT_TRUE(w->update_pause_state(w.now));
  EXPECT_FALSE(w->paused);
  EXPECT_FALSE(w->paused_since);
  EXPECT_EQ(w->pause_count, 1u);
}

TEST(WorkerPause, WhichFiguresCount) {
  struct Case {
    const char* name;
    std::optional<uint64_t> limit, cgroup_max;
    uint64_t managed, process, nonreclaimable;
    bool pauses;
  };
  // Managed and process bytes are measured against the memory limit, non-reclaimable cgroup bytes
  // against the cgroup maximum, and one high figure is enough. In the process row managed is only
  // 10/1000, but 900/1000 = 0.9 pauses.
  const Case cases[] = {
      {"no limit at all", std::nullopt, std::nullopt, 1'000'000, 1'000'000, 0, false},
      {"limit of 0 counts as none", 0, std::nullopt, 1'000'000, 1'000'000, 0, false},
      {"managed over the limit", 8'000'000'000, std::nullopt, 7'000'000'000, 6'500'000'000, 0, true},
      {"process memory over the limit", 1000, std::nullopt, 10, 900, 0, true},
      {"cgroup alone", std::nullopt, 1000, 0, 0, 900, true},
      {"cgroup above a calm limit", 1000, 1000, 10, 10, 900, true},
      {"cgroup limit of 0 counts as none", 1000, 0, 10, 10, 900, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerBuilder w(1);
    w->memory_limit = c.limit;
    w->cgroup_memory_max = c.cgroup_max;
    w->managed_bytes = c.managed;
    w->process_memory = c.process;
    w->cgroup_nonreclaimable = c.nonreclaimable;
    EXPECT_EQ(w->update_pause_state(w.now), c.pauses);
    EXPECT_EQ(w->paused, c.pauses);
  }
  // Without any figure a set flag is left alone.
  WorkerBuilder w(1);
  w->paused = true;
  EXPECT_FALSE(w->update_pause_state(w.now));
  EXPECT_TRUE(w->paused);
}

TEST(WorkerPause, PausesLongerThanOneMillisecondLeaveASpan) {
  spans::enable_tracing(1000);
  (void)spans::take_spans();
  auto paused_spans = [] {
    std::vector<spans::SpanEvent> out;
    for (auto& s : spans::take_spans())
      if (s.name == "worker.paused") out.push_back(s);
    return out;
  };
  WorkerBuilder w(1);
  for (uint64_t length : {1'000'000u, 2'000'000u}) {
    set_fraction(w.st(), 0.9);
    // The first field of Now supplies both ends of the span, and the span is recorded on resume.
    // Exactly 1,000,000 ns leaves none; 2,000,000 ns gives one from 5,000,000,000 to
    // 5,002,000,000.
    w->update_pause_state(Now{5'000'000'000, 0});
    set_fraction(w.st(), 0.1);
    w->update_pause_state(Now{5'000'000'000 + length, 0});
    auto spans = paused_spans();
    if (length == 1'000'000u) {
      EXPECT_TRUE(spans.empty());
    } else {
      ASSERT_EQ(spans.size(), 1u);
      EXPECT_EQ(spans[0].start_ns, 5'000'000'000u);
      EXPECT_EQ(spans[0].end_ns, 5'002'000'000u);
    }
  }
  spans::disable_tracing();
}

// Keeps the messages of the events at or above `min` logged on this thread.
struct CaptureLayer : velmor_base::log::Layer {
  velmor_base::log::Level min;
  std::vector<std::string> lines;
  explicit CaptureLayer(velmor_base::log::Level m) : min(m) {}
  // The level filter sits here alone; on_event stores whatever it is handed.
  bool enabled(velmor_base::log::Level level, std::string_view) const override { return level >= min; }
  void on_event(const velmor_base::log::Event& e) override {
    lines.push_back(fmt::format("{} {}", e.target, e.message.value_or("")));
  }
};

TEST(WorkerPause, PauseAndResumeLogLines) {
  auto layer = std::make_shared<CaptureLayer>(velmor_base::log::Level::Info);
  auto guard = velmor_base::log::install_thread_pipeline({layer});
  WorkerBuilder w(1);
  w->memory_limit = 8'000'000'000;
  w->managed_bytes = 7'000'000'000;
  w->process_memory = 6'500'000'000;
  EXPECT_TRUE(w->update_pause_state(w.now));
  w->managed_bytes = 1'000'000'000;
  w->process_memory = 0;
  EXPECT_TRUE(w->update_pause_state(w.now));
  WorkerBuilder c(1);
  c->cgroup_memory_max = 1000;
  c->cgroup_nonreclaimable = 900;
  c->cgroup_current = 2'500'000;
  EXPECT_TRUE(c->update_pause_state(c.now));
  // Percentages come from the figure that decides: 7000/8000 MB = 87.5%, then 1000/8000 = 12.5%. A
  // megabyte is 10^6 bytes, so the 900 cgroup bytes print as 0.0MB although they are 90.0% of
  // 1000. The second worker has its own count and so starts again at pause #1.
  EXPECT_EQ(layer->lines,
            (std::vector<std::string>{
                "memory Worker paused (87.5%): managed=7000.0MB process=6500.0MB limit=8000MB | cgroup "
                "nonreclaim=0.0MB current=0.0MB max=max | pause #1, data=0, ready=0, exec=0",
                "memory Worker resumed: memory 12.5% < 78.0% threshold",
                "memory Worker paused (90.0%): managed=0.0MB process=0.0MB limit=none | cgroup "
                "nonreclaim=0.0MB current=2.5MB max=0MB | pause #1, data=0, ready=0, exec=0",
            }));
}

TEST(WorkerPause, ReceivedDataGoesToDiskUnderPressure) {
  WorkerBuilder w(1);
  w->managed_bytes = 700;
  EXPECT_FALSE(receive_to_disk(w.st(), 100));  // no limit, no directory
  w.limit(1000);
  EXPECT_FALSE(receive_to_disk(w.st(), 100));  // no spill directory
  w.spill_dir();
  EXPECT_FALSE(receive_to_disk(w.st(), 50));   // exactly 0.75
  EXPECT_TRUE(receive_to_disk(w.st(), 51));
  w->managed_bytes = 0;
  // Process memory counts as well as managed bytes: 740 + 20 = 760 is above 750, while managed
  // plus incoming would be only 20.
  w->process_memory = 740;
  EXPECT_TRUE(receive_to_disk(w.st(), 20));
  // Not while writes to the spill disk fail: the copy would only be sent again.
  w->spill_failures = 1;
  EXPECT_FALSE(receive_to_disk(w.st(), 20));
}

TEST(WorkerPause, StoringAndRemovingValuesReevaluatesThePause) {
  WorkerBuilder w(1);
  w.limit(10'000);
  // No explicit update call here: storing 9,000 of 10,000 bytes gives 0.9 and pauses, and removing
  // them must resume by the same route.
  w.memory("big", 9'000);
  EXPECT_TRUE(w->paused);
  (void)w->remove_data(testing::K("big"));
  EXPECT_FALSE(w->paused);
}

}  // namespace worker_pause_test
}  // namespace velmor_core::worker
