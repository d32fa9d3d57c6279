// How the client's send loop packs its queue into writes. Each cycle is one write: either a
// single graph submission (consecutive small ones merged into it) or up to 100 other
// messages, in which consecutive key releases are merged up to 1000 keys. The queue's order
// is kept exactly.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/messages.hpp"

namespace velmor::client {

// A merged graph submission never names more tasks (or keys) than this.
inline constexpr size_t kMaxMergedGraphSize = 1000;
// Keys released per cycle, over all release messages of the cycle.
inline constexpr size_t kMaxReleasedKeysPerCycle = 1000;
// Messages per cycle outside graph submissions.
inline constexpr size_t kMaxMessagesPerCycle = 100;

// One cycle's messages in queue order, and the number of keys released in it so far.
struct SendBatch {
  std::vector<velmor_core::Message> messages;
  size_t released_keys = 0;
};

// The larger of a submission's task count and key count.
size_t graph_size(const velmor_core::SchedulerMessage::UpdateGraph& graph) noexcept;

// A graph submission without group, group metadata or generation, of size 1 to 1000.
bool is_mergeable_graph(const velmor_core::Message& message) noexcept;

// Takes `message` into the batch: merged into the last submission or release of the same
// client where the limits allow, dropped when it is a release of no keys, appended otherwise.
// Returns the message (a release shortened by the keys taken) when it must open the next
// cycle instead.
std::optional<velmor_core::Message> push_client_send_message(SendBatch& batch, velmor_core::Message message);

// Gives the next queued message without waiting, or none when the queue holds nothing now.
using TryNextMessage = std::function<std::optional<velmor_core::Message>()>;

// Builds one cycle from its first message (the one held back from the previous cycle, or the
// next queued) and whatever the queue holds now. A message taken that does not belong in this
// cycle is left in `held_back` to open the next one; otherwise `held_back` is left empty. The
// batch may be empty (a release of no keys alone); it is written all the same.
SendBatch collect_send_cycle(velmor_core::Message first, const TryNextMessage& try_next,
                             std::optional<velmor_core::Message>& held_back);

// Direct delivery to an in-process scheduler, where there are no writes to pack: the queued
// `messages`, in order, taken as a send cycle takes them (small graph submissions and key
// releases merged, releases of no keys dropped, no release of more than 1000 keys).
std::vector<velmor_core::Message> direct_requests(std::span<velmor_core::Message> messages);
// Folds `next` into `last`, a message still waiting at the scheduler, when a send cycle would
// have merged them (a small graph submission into a graph submission, a release into a release,
// of the same client and within the same limits). False leaves both as they are.
bool merge_into_waiting(velmor_core::Message& last, velmor_core::Message& next);

}  // namespace velmor::client
