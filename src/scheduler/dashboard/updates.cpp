/*
 * Runs the dashboard's work on the scheduler's loop: a tick with a listener builds and publishes
 * one snapshot, and a tick without one at most keeps a history sample. Cloud detection is a
 * separate task that leaves its answer in an optional shared with the loop, which hands it to
 * build_snapshot. The cell stays empty when the listen address is loopback or nothing is detected.
 */
#include "scheduler/dashboard/updates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/interval.hpp"
#include "base/text.hpp"
#include "core/process_metrics.hpp"
#include "scheduler/scheduler.hpp"

namespace velmor_scheduler::dashboard {

rt::Task<void> run_update_loop(std::shared_ptr<SchedulerStateCell> state, UpdateSender updates, CloudCell cloud,
                               std::chrono::nanoseconds period) {
  rt::Interval ticks(period, rt::MissedTick::Skip);
  std::optional<velmor_core::process_metrics::ProcessSampler> sampler;
  // While nobody listens, a history sample once a second: what a tab opened later draws first.
  const auto every = std::chrono::nanoseconds(kHistoryPeriod) / std::max(period, std::chrono::nanoseconds(1));
  // Whole ticks per history sample: 1 s over a 100 ms period gives 10. A 3 s period divides to 0
  // and becomes 1, since the modulo below needs a nonzero divisor.
  const uint64_t idle_every = every > 1 ? static_cast<uint64_t>(every) : 1;
  uint64_t idle_ticks = 0;
  for (;;) {
    co_await ticks.tick();
    if (!sampler) sampler.emplace();
    if (updates->receiver_count() == 0) {
      // The post-increment samples on the first idle tick, then on every idle_every-th one; the
      // reset below makes that hold again after each listening spell.
      if (idle_ticks++ % idle_every == 0) {
        auto borrow = state->borrow();
        record_history(*borrow, read_inputs(*sampler));
      }
      continue;
    }
    idle_ticks = 0;
    // Declared outside the block so that the state borrow ends before the send.
    std::shared_ptr<DashboardUpdate> update;
    {
      auto borrow = state->borrow();
      update = build_snapshot(*borrow, read_inputs(*sampler), *cloud);
    }
    updates->send(std::move(update));
  }
}

bool should_detect_cloud(std::string_view listen_address) { return !velmor_comm::is_loopback(listen_address); }

std::string detected_cloud_line(const CloudInfo& info) {
  return fmt::format("Detected cloud: {} ({})", velmor_base::escape_line(info.cloud),
                     velmor_base::escape_line(info.region));
}

rt::Task<void> run_cloud_detection(CloudCell cell, std::chrono::milliseconds deadline) {
  auto found = co_await velmor_comm::detect_cloud(deadline);
  if (!found) co_return;
  // Logged before the move below takes the texts out of found.
  VELMOR_INFO(kTarget, detected_cloud_line(*found));
  *cell = std::move(found);
}

void start_dashboard_tasks(const std::function<void(rt::Task<void>)>& spawn, std::string_view listen_address,
                           std::shared_ptr<SchedulerStateCell> state, UpdateSender updates,
                           std::chrono::nanoseconds period) {
  auto cloud = std::make_shared<std::optional<CloudInfo>>();
  if (should_detect_cloud(listen_address)) spawn(run_cloud_detection(cloud));
  spawn(run_update_loop(std::move(state), std::move(updates), std::move(cloud), period));
}

}  // namespace velmor_scheduler::dashboard

namespace velmor_scheduler {

void Scheduler::start_dashboard_updates(std::string_view listen_address, dashboard::UpdateSender updates) {
  dashboard::start_dashboard_tasks([this](rt::Task<void> t) { spawn(std::move(t)); }, listen_address, state,
                                   std::move(updates));
}

}  // namespace velmor_scheduler
