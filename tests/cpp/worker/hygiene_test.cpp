/*
 * Checks the policy that decides when a worker runs a Python garbage collection or hands free
 * allocator memory back, and the jobs that log the outcome. Settings come from a map standing in
 * for the environment, and the tests step the policy through invented seconds, so nothing sleeps.
 * A step takes settings, the current inputs and a set of instants that carries the memory of
 * earlier steps. Reusing those instants is what makes intervals and idle periods visible, and
 * fresh ones start a history anew. The last test feeds the jobs canned process figures and reads
 * back their log lines.
 */
#include <gtest/gtest.h>

#include <map>

#include "worker/malloc_trim.hpp"
#include "worker_test_util.hpp"

namespace hygiene_test {

namespace mt = velmor_worker::malloc_trim;
using std::chrono::seconds;

namespace {

// Settings are read through a lookup over the map, so a case can neither see nor disturb the real
// environment. A name absent from the map reads as unset, which leaves that setting at its
// default.
mt::HygieneSettings settings_of(std::map<std::string, std::string> env) {
  return mt::hygiene_settings_from([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The tests add whole seconds to this instant. A first GC or trim is expected at offset 0 itself,
// so untouched instants must not count as an action that has just happened.
const mt::Instant t0{};

}  // namespace

// The auto switch is on unless given an off word in any letter case, and "no" is not such a word.
// The two opt-in switches take "1" but not "true" or "yes". For the numbers, 0 seconds is raised
// to 1, while text that does not parse falls back to the default: "+3" gives 3, but "+" alone
// gives 10. A byte minimum may be 0, and twenty nines exceed 64 bits, so that default of 256 MiB
// stays.
TEST(HygienePolicy, Settings) {
  // With nothing set, parsing must agree with the struct's own initial values, which other tests
  // here rely on as the defaults.
  EXPECT_EQ(settings_of({}), mt::HygieneSettings{});
  struct Case {
    const char* name;
    const char* value;
    bool (*check)(const mt::HygieneSettings&);
  } cases[] = {
      {"VELMOR_MALLOC_TRIM_AUTO", "OFF", [](const mt::HygieneSettings& s) { return !s.trim_auto; }},
      {"VELMOR_MALLOC_TRIM_AUTO", "Disable", [](const mt::HygieneSettings& s) { return !s.trim_auto; }},
      {"VELMOR_MALLOC_TRIM_AUTO", "false", [](const mt::HygieneSettings& s) { return !s.trim_auto; }},
      {"VELMOR_MALLOC_TRIM_AUTO", "0", [](const mt::HygieneSettings& s) { return !s.trim_auto; }},
      {"VELMOR_MALLOC_TRIM_AUTO", "no", [](const mt::HygieneSettings& s) { return s.trim_auto; }},
      {"VELMOR_MALLOC_TRIM_ON_SPILL", "true", [](const mt::HygieneSettings& s) { return !s.trim_on_spill; }},
      {"VELMOR_MALLOC_TRIM_ON_SPILL", "1", [](const mt::HygieneSettings& s) { return s.trim_on_spill; }},
      {"VELMOR_PYTHON_GC_ON_PRESSURE", "1", [](const mt::HygieneSettings& s) { return s.gc_on_pressure; }},
      {"VELMOR_PYTHON_GC_ON_PRESSURE", "yes", [](const mt::HygieneSettings& s) { return !s.gc_on_pressure; }},
      {"VELMOR_MALLOC_TRIM_INTERVAL_SECS", "0", [](const mt::HygieneSettings& s) { return s.interval_secs == 1; }},
      {"VELMOR_MALLOC_TRIM_INTERVAL_SECS", "-5", [](const mt::HygieneSettings& s) { return s.interval_secs == 10; }},
      {"VELMOR_MALLOC_TRIM_INTERVAL_SECS", "abc", [](const mt::HygieneSettings& s) { return s.interval_secs == 10; }},
      {"VELMOR_MALLOC_TRIM_INTERVAL_SECS", "+3", [](const mt::HygieneSettings& s) { return s.interval_secs == 3; }},
      {"VELMOR_MALLOC_TRIM_IDLE_SECS", "+", [](const mt::HygieneSettings& s) { return s.idle_secs == 10; }},
      {"VELMOR_MALLOC_TRIM_IDLE_SECS", "0", [](const mt::HygieneSettings& s) { return s.idle_secs == 1; }},
      {"VELMOR_MALLOC_TRIM_MIN_FREE_BYTES", "0", [](const mt::HygieneSettings& s) { return s.min_free_bytes == 0; }},
      {"VELMOR_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "99999999999999999999",
       [](const mt::HygieneSettings& s) { return s.min_rss_excess_bytes == 256ULL << 20; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(settings_of({{c.name, c.value}}))) << c.name << "=" << c.value;
}

// The pressure never lets up, so the default interval of 10 s alone spaces the collections: 0, 10
// and 20 within 25 seconds.
TEST(HygienePolicy, GcUnderContinuousPressureEveryInterval) {
  const auto s = settings_of({{"VELMOR_PYTHON_GC_ON_PRESSURE", "1"}});
  mt::HygieneInstants t;
  mt::HygieneInputs in;
  in.pressure = true;
  std::vector<int> gc_ticks;
  for (int sec = 0; sec <= 25; ++sec) {
    if (mt::hygiene_step(s, t, in, t0 + seconds(sec)).run_gc) gc_ticks.push_back(sec);
  }
  EXPECT_EQ(gc_ticks, (std::vector<int>{0, 10, 20}));
  // Without pressure, or with the switch off, never.
  in.pressure = false;
  // Second 100 is 80 s after the last collection, so the interval cannot be what holds this one
  // back.
  EXPECT_FALSE(mt::hygiene_step(s, t, in, t0 + seconds(100)).run_gc);
  // Fresh instants again rule out the interval; the default settings leave the GC switch off.
  mt::HygieneInstants fresh;
  in.pressure = true;
  EXPECT_FALSE(mt::hygiene_step(mt::HygieneSettings{}, fresh, in, t0).run_gc);
}

// Pressure with trim on spill asks for a trim whatever the figures are. The automatic trim needs
// pressure or idleness, and both the free bytes and the resident excess must reach their minimums.
TEST(HygienePolicy, TrimDecisions) {
  constexpr uint64_t MiB = 1 << 20;
  // Allocator holding 600 MiB free; 1 GiB resident, 300 MiB accounted: 724 MiB excess.
  mt::HygieneInputs big;
  big.allocator_free_bytes = 600 * MiB;
  big.allocator_allocated_bytes = 200 * MiB;
  big.allocator_mmap_bytes = 100 * MiB;
  big.rss_bytes = 1024 * MiB;

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    mt::HygieneInputs in;
    std::optional<mt::TrimReason> want;
  };
  // The inputs are taken by value, so a case changes its own copy and the shared figures stay
  // intact for the next one.
  auto with = [](mt::HygieneInputs in, auto&& f) {
    f(in);
    return in;
  };
  std::vector<Case> cases = {
      {"pressure with trim on spill", {{"VELMOR_MALLOC_TRIM_ON_SPILL", "1"}},
       with(mt::HygieneInputs{}, [](auto& i) { i.pressure = true; }), mt::TrimReason::Pressure},
      {"pressure without trim on spill, nothing free", {}, with(mt::HygieneInputs{}, [](auto& i) { i.pressure = true; }),
       std::nullopt},
      {"auto trim under pressure", {}, with(big, [](auto& i) { i.pressure = true; }), mt::TrimReason::Pressure},
      {"auto trim off", {{"VELMOR_MALLOC_TRIM_AUTO", "off"}}, with(big, [](auto& i) { i.pressure = true; }),
       std::nullopt},
      {"free below the minimum", {}, with(big, [](auto& i) {
         i.pressure = true;
         // One byte short of the 512 MiB minimum; the excess of 724 MiB would pass.
         i.allocator_free_bytes = 512 * MiB - 1;
       }),
       std::nullopt},
      {"excess below the minimum", {}, with(big, [](auto& i) {
         i.pressure = true;
         // Accounted memory is 200 + 100 = 300 MiB, so this resident size leaves an excess one
         // byte below 256 MiB, while the 600 MiB free would pass.
         i.rss_bytes = 300 * MiB + 256 * MiB - 1;
       }),
       std::nullopt},
      {"accounted above resident saturates at 0", {{"VELMOR_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "0"}},
       with(big, [](auto& i) {
         i.pressure = true;
         i.rss_bytes = 0;
         // The excess of 0 still meets a minimum of 0: reaching the minimum is enough, it need not
         // be exceeded.
         i.allocator_allocated_bytes = UINT64_MAX;
       }),
       mt::TrimReason::Pressure},
      {"no snapshot: every figure 0", {}, with(mt::HygieneInputs{}, [](auto& i) { i.pressure = true; }), std::nullopt},
      {"no snapshot with both minimums 0",
       {{"VELMOR_MALLOC_TRIM_MIN_FREE_BYTES", "0"}, {"VELMOR_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES", "0"}},
       with(mt::HygieneInputs{}, [](auto& i) { i.pressure = true; }), mt::TrimReason::Pressure},
      {"not idle, no pressure", {}, big, std::nullopt},
  };
  for (const auto& c : cases) {
    // New instants for every case, or a trim in one would rate-limit the next.
    mt::HygieneInstants t;
    EXPECT_EQ(mt::hygiene_step(settings_of(c.env), t, c.in, t0).trim, c.want) << c.name;
  }

  // Rate limit: one trim request per interval however long the reason lasts.
  mt::HygieneInstants t;
  // The same instants now serve all eight steps, so with an interval of 3 s the trims fall on 0, 3
  // and 6, the next being due at 9.
  auto in = with(big, [](auto& i) { i.pressure = true; });
  const auto s = settings_of({{"VELMOR_MALLOC_TRIM_INTERVAL_SECS", "3"}});
  std::vector<int> trims;
  for (int sec = 0; sec < 8; ++sec) {
    if (mt::hygiene_step(s, t, in, t0 + seconds(sec)).trim) trims.push_back(sec);
  }
  EXPECT_EQ(trims, (std::vector<int>{0, 3, 6}));
}

// Without the interruption at second 5, idleness counted from 0 would already give a trim at 10.
// The first trim at 16 shows that one disturbed tick discards the idle time gathered before it.
TEST(HygienePolicy, IdleTrimNeedsUnbrokenIdlePeriod) {
  constexpr uint64_t MiB = 1 << 20;
  mt::HygieneInputs idle;
  idle.idle = true;
  // Allocated and mapped bytes stay 0, so the excess is the full 1024 MiB. Both minimums are met
  // throughout and the idle clock alone decides.
  idle.allocator_free_bytes = 600 * MiB;
  idle.rss_bytes = 1024 * MiB;
  const auto s = mt::HygieneSettings{};

  // Each interruption restarts the idle clock: a task, I/O in flight, inbound bytes.
  auto busy = idle;
  busy.idle = false;
  auto io = idle;
  io.io = true;
  auto inbound = idle;
  inbound.inbound_in_flight_bytes = 1;
  for (const auto& interruption : {busy, io, inbound}) {
    mt::HygieneInstants t;
    std::vector<int> trims;
    for (int sec = 0; sec <= 30; ++sec) {
      const auto& in = sec == 5 ? interruption : idle;
      if (auto d = mt::hygiene_step(s, t, in, t0 + seconds(sec)); d.trim) {
        EXPECT_EQ(*d.trim, mt::TrimReason::Idle);
        trims.push_back(sec);
      }
    }
    // Idle from 6 on: 10 s of idleness at 16, then again after the interval.
    EXPECT_EQ(trims, (std::vector<int>{16, 26}));
  }
}

TEST(HygienePolicy, KeptBlocksGoBackOnceTheWorkerIsIdle) {
  constexpr uint64_t MiB = 1 << 20;
  // One moment of the timetable. The seconds are uneven on purpose, to land on either side of the
  // 10 s interval.
  struct Tick {
    int sec;
    bool idle;
    uint64_t free_mib;
    bool pressure = false;
  };
  // Far below the usual minimums (512 MiB free, 256 MiB excess), and without 10 s of idleness.
  const std::vector<Tick> ticks = {
      {0, false, 300},  {1, true, 10},   {2, true, 100},         {3, true, 100},  {9, true, 150},
      {13, true, 170},  {14, true, 170}, {15, false, 170},       {16, true, 170}, {26, true, 170},
      {37, false, 300}, {38, true, 30},  {40, false, 100, true}, {51, false, 30, true},
  };
  // Plays the whole timetable from fresh instants, so the three runs below differ in their
  // settings alone.
  auto trims_of = [&](mt::HygieneSettings s) {
    mt::HygieneInstants t;
    std::vector<int> trims;
    for (const Tick& k : ticks) {
      mt::HygieneInputs in;
      in.idle = k.idle;
      in.pressure = k.pressure;
      // Resident bytes stay 0, hence no excess, and free memory never passes 300 MiB. The ordinary
      // minimums therefore cannot cause a trim here.
      in.allocator_free_bytes = k.free_mib * MiB;
      if (auto d = mt::hygiene_step(s, t, in, t0 + seconds(k.sec)); d.trim) {
        EXPECT_EQ(*d.trim, k.pressure ? mt::TrimReason::Pressure : mt::TrimReason::Idle) << k.sec;
        trims.push_back(k.sec);
      }
    }
    return trims;
  };
  mt::HygieneSettings s;
  // At 26 the free memory is the same 170 MiB as at 13, so no growth explains that trim; the busy
  // tick at 15 ended the old idle spell and made a new trim possible.
  s.retained_free_bytes = 64 * MiB;
  // 2: the first idle tick with 64 MiB free. 9: only 50 MiB freed since; 13: 70 MiB, and the
  // interval has passed. 16: a new idle spell, but within the interval of 13; 26 after it.
  // 37 is busy and 38 has too little free; 40 is busy but under pressure; 51 has too little.
  EXPECT_EQ(trims_of(s), (std::vector<int>{2, 13, 26, 40}));
  // The kept-blocks rule also obeys the automatic switch. The default settings give no trim
  // either, so the four above come from the 64 MiB figure.
  s.trim_auto = false;
  EXPECT_EQ(trims_of(s), std::vector<int>{});
  EXPECT_EQ(trims_of(mt::HygieneSettings{}), std::vector<int>{});
}

TEST(HygienePolicy, JobsLogTheirFigures) {
  velmor_worker::sysinfo::SysinfoSource src;
  int reads = 0;
  // Any path but statm reads as absent, which is why the cgroup figures are logged as 0.0. The
  // second statm field is resident pages: 1000 on the first read and 500 later, at 1000 bytes a
  // page, give 1.0 and then 0.5 MB.
  src.read_file = [&](const std::string& path) -> std::optional<std::string> {
    if (path != "/proc/self/statm") return std::nullopt;
    return ++reads == 1 ? "0 1000 0" : "0 500 0";
  };
  src.allocator = [] { return velmor_worker::sysinfo::AllocatorSnapshot{8'000'000, 0, 2'000'000, 0, 3'000'000, 0}; };
  src.page_size = 1000;
  velmor_worker::testing_util::LogCapture capture;
  auto& layer = *capture.layer;

  // This job must come first: it consumes the one read that returns 1000 pages, and its log line
  // is expected to show the drop.
  mt::run_gc_job([] { return velmor_base::Result<uint64_t, std::string>(42); }, 5'000'000, src);
  mt::run_gc_job([] { return velmor_base::Result<uint64_t, std::string>(velmor_base::Err(std::string("boom"))); },
                 0, src);
  mt::run_trim_job(mt::TrimReason::Idle, 0, src, [] { return true; });
  // The prefix stops before the elapsed time, which varies from run to run; the fixed remainder is
  // searched for separately.
  auto gc = layer.with_prefix("python_gc_on_pressure collected=42 elapsed_ms=");
  ASSERT_EQ(gc.size(), 1u);
  EXPECT_NE(gc[0].find(" managed=5.0MB rss=1.0->0.5MB cgroup_nonreclaim=0.0->0.0MB cgroup_current=0.0->0.0MB "
                               "arena_free=3.0->3.0MB arena=8.0->8.0MB mmap=2.0->2.0MB"),
            std::string::npos)
      << gc[0];
  EXPECT_EQ(layer.with_prefix("python_gc_on_pressure failed: boom").size(), 1u);
  EXPECT_EQ(layer.with_prefix("malloc_trim_on_idle released=true").size(), 1u);
}

}  // namespace hygiene_test
