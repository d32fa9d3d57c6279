// The scheduler-side tasks of the dashboard: the snapshot loop, which builds a snapshot every
// period while a browser listens and publishes it on the update channel, and the one-shot
// cloud detection whose result the next snapshot carries.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/runtime.hpp"
#include "scheduler/dashboard/channel.hpp"
#include "scheduler/dashboard/snapshot.hpp"
#include "scheduler/local_cell.hpp"

namespace velmor_scheduler::dashboard {

using CloudCell = std::shared_ptr<std::optional<CloudInfo>>;
namespace rt = velmor_base::rt;
using SchedulerStateCell = LocalCell<velmor_core::scheduler::SchedulerState>;

inline constexpr std::chrono::milliseconds kUpdatePeriod{100};
// How often the history of a scheduler without listeners is sampled.
inline constexpr std::chrono::seconds kHistoryPeriod{1};

// Every `period` (the first tick at once, late ticks skipped): with no receiver on `updates`
// a history sample is kept once every kHistoryPeriod (`record_history`); otherwise one snapshot
// is built under one borrow of the state and sent. Runs until its loop goes.
rt::Task<void> run_update_loop(std::shared_ptr<SchedulerStateCell> state, UpdateSender updates, CloudCell cloud,
                               std::chrono::nanoseconds period = kUpdatePeriod);

// Asks the metadata service (the endpoint setting) which cloud this is, the three providers at
// once; the first answer in the order AWS, GCP, Azure goes into `cell` and is logged.
rt::Task<void> run_cloud_detection(CloudCell cell,
                                   std::chrono::milliseconds deadline = velmor_comm::kMetadataRequestDeadline);

// The dashboard's scheduler-side tasks, started through `spawn` on the scheduler's loop: the
// cloud detection unless `listen_address` is a loopback address, then the update loop.
void start_dashboard_tasks(const std::function<void(rt::Task<void>)>& spawn, std::string_view listen_address,
                           std::shared_ptr<SchedulerStateCell> state, UpdateSender updates,
                           std::chrono::nanoseconds period = kUpdatePeriod);

// Whether a scheduler listening on `listen_address` probes the metadata service at all.
bool should_detect_cloud(std::string_view listen_address);

// The "Detected cloud" line, its texts escaped to one line.
std::string detected_cloud_line(const CloudInfo& info);

}  // namespace velmor_scheduler::dashboard
