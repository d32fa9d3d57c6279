// The channel of cluster snapshots from the scheduler thread to the dashboard thread: a ring of
// 64 shared snapshots, one receiver per WebSocket connection.
#pragma once

#include <cstddef>
#include <memory>

#include "base/runtime/broadcast.hpp"

namespace velmor_scheduler::dashboard {

struct DashboardUpdate;
using UpdatePtr = std::shared_ptr<const DashboardUpdate>;
using UpdateChannel = velmor_base::rt::BroadcastSender<UpdatePtr>;
// Shared by the update loop and every connection; the channel closes when the last holder lets go.
using UpdateSender = std::shared_ptr<UpdateChannel>;

inline constexpr std::size_t kUpdateSlots = 64;
// A channel of kUpdateSlots snapshots with no receiver yet.
inline UpdateSender make_update_channel() { return std::make_shared<UpdateChannel>(kUpdateSlots); }

// Shared by every handler of the dashboard router.
struct DashboardState {
  UpdateSender updates;
};

}  // namespace velmor_scheduler::dashboard
