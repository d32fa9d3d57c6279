#include "scheduler/expansion_phases.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sched_test_util.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;

using Recorded = std::vector<std::pair<std::string, PhaseAttributes>>;

// Built outside the coroutines: GCC 12 destroys brace-list temporaries in a coroutine body early.
Recorded expected_phases() {
  return {
      {"unpickle", {{"source", "scheduler"}, {"bytes", "3"}}},
      {"build_graph", {{"source", "scheduler"}}},
  };
}

struct OutcomeCase {
  ExpanderFn fn;
  std::string message;
  bool recoverable;
};

std::vector<OutcomeCase> outcome_cases() {
  return {
      {[](std::span<const uint8_t>, const PhaseReporter&) -> ExpansionResult {
         return velmor_base::Err(ExpansionError{"Traceback...\nNotImplementedError", true});
       },
       "Traceback...\nNotImplementedError", true},
      {[](std::span<const uint8_t>, const PhaseReporter&) -> ExpansionResult { throw std::runtime_error("bad"); },
       "expression expansion task panicked: bad", false},
  };
}

// The expander reports two phases from the pool thread; the forwarder records them in order
// with ("source", "scheduler") first, and the drained signal comes after the last record.
rt::Task<void> phases_reach_the_sink() {
  rt::BlockingPool pool("expand-test", 1);
  auto [tx, rx] = rt::make_queue<PhaseReport>();
  auto recorded = std::make_shared<Recorded>();
  // Named before use: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
  PhaseSink sink = [recorded](std::string name, PhaseAttributes attrs) {
    recorded->emplace_back(std::move(name), std::move(attrs));
  };
  auto ex = co_await rt::asio::this_coro::executor;
  auto drained = spawn_phase_forwarder(ex, std::move(rx), std::move(sink));
  Expander expander = std::make_shared<const ExpanderFn>(
      [](std::span<const uint8_t> payload, const PhaseReporter& progress) -> ExpansionResult {
        (*progress)("unpickle", {{"bytes", std::to_string(payload.size())}});
        (*progress)("build_graph", {});
        ExpansionOutput out;
        out.output_keys.emplace_back("x-1");
        return out;
      });
  auto result =
      co_await run_expander(pool, expander, velmor_core::SharedBytes::copy_of(std::string_view("abc")), make_phase_reporter(std::move(tx)));
  CO_ASSERT(result.ok());
  EXPECT_EQ(result.value().output_keys.size(), 1u);
  auto signal = co_await drained.recv();
  EXPECT_FALSE(signal.has_value());
  EXPECT_EQ(*recorded, expected_phases());
}

TEST(ExpansionPhases, PhasesReachTheSinkInOrderBeforeTheDrainSignal) { run(phases_reach_the_sink()); }

// Errors pass through with their flag; an expander that throws is a non-recoverable failure
// with the panic text.
rt::Task<void> outcomes() {
  rt::BlockingPool pool("expand-test", 1);
  const std::vector<OutcomeCase> cases = outcome_cases();
  for (const auto& c : cases) {
    auto [tx, rx] = rt::make_queue<PhaseReport>();
    auto r = co_await run_expander(pool, std::make_shared<const ExpanderFn>(c.fn), velmor_core::SharedBytes(),
                                   make_phase_reporter(std::move(tx)));
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().recoverable, c.recoverable);
    // The reporter went with the expansion: the phase queue has ended.
    EXPECT_FALSE((co_await rx.recv()).has_value());
  }
}

TEST(ExpansionPhases, ErrorsAndPanics) { run(outcomes()); }

TEST(ExpansionPhases, ReportsAfterTheQueueClosedAreDropped) {
  auto [tx, rx] = rt::make_queue<PhaseReport>();
  PhaseReporter r = make_phase_reporter(std::move(tx));
  (*r)("a", {});
  {
    auto gone = std::move(rx);
  }
  (*r)("b", {{"k", "v"}});  // dropped, no failure
  SUCCEED();
}

}  // namespace
}  // namespace velmor_scheduler
