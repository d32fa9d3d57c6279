/*
 * Sorts queued client messages into batches, joining neighbouring graph submissions and key
 * releases so that fewer, fuller messages go out. One push function holds the batch merge rules
 * and hands back whatever the batch cannot take; the cycle builder parks that message for the next
 * cycle, while direct delivery opens a fresh batch with it. A last function folds one single
 * message into another without a batch. Merging looks only at the newest message, which is what
 * preserves queue order.
 */
#include "python/client_send.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmor::client {

namespace {

using velmor_core::Message;
using velmor_core::MessageVariant;
using velmor_core::SchedulerMessage;
using velmor_core::SchedulerMessageVariant;
using UpdateGraph = SchedulerMessage::UpdateGraph;
using ClientReleasesKeys = SchedulerMessage::ClientReleasesKeys;

// The result points into `m`, so it must not be used once `m` is moved or destroyed. It is null
// when either the envelope or the message inside is of another kind.
template <typename T>
T* scheduler_message_as(Message& m) noexcept {
  auto* envelope = std::get_if<Message::ToScheduler>(static_cast<MessageVariant*>(&m));
  return envelope ? std::get_if<T>(static_cast<SchedulerMessageVariant*>(&envelope->msg)) : nullptr;
}

template <typename T>
const T* scheduler_message_as(const Message& m) noexcept {
  auto* envelope = std::get_if<Message::ToScheduler>(static_cast<const MessageVariant*>(&m));
  return envelope ? std::get_if<T>(static_cast<const SchedulerMessageVariant*>(&envelope->msg)) : nullptr;
}

// A merge joins only tasks and keys, so a graph with one of these fields set would lose it, or
// impose it on the other graph's tasks.
bool ungrouped(const UpdateGraph& g) noexcept { return !g.group && !g.group_metadata && !g.graph_generation; }

template <typename T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

size_t graph_size(const UpdateGraph& graph) noexcept { return std::max(graph.tasks.size(), graph.keys.size()); }

bool is_mergeable_graph(const Message& message) noexcept {
  const auto* g = scheduler_message_as<UpdateGraph>(message);
  if (!g || !ungrouped(*g)) return false;
  const size_t size = graph_size(*g);
  return size >= 1 && size <= kMaxMergedGraphSize;
}

std::optional<Message> push_client_send_message(SendBatch& batch, Message message) {
  if (is_mergeable_graph(message)) {
    UpdateGraph* last = batch.messages.empty() ? nullptr : scheduler_message_as<UpdateGraph>(batch.messages.back());
    if (last && ungrouped(*last)) {
      auto& graph = *scheduler_message_as<UpdateGraph>(message);
      // Adding the two sizes is stricter than measuring the result: 600 tasks with 1 key plus 1
      // task with 600 keys counts as 1200 and is refused, though the merged graph would hold 601
      // of each.
      if (last->client != graph.client || graph_size(*last) + graph_size(graph) > kMaxMergedGraphSize) {
        return message;
      }
      append_moved(last->tasks, graph.tasks);
      append_moved(last->keys, graph.keys);
      return std::nullopt;
    }
    batch.messages.push_back(std::move(message));
    return std::nullopt;
  }

  if (auto* release = scheduler_message_as<ClientReleasesKeys>(message)) {
    auto& keys = release->keys;
    if (keys.empty()) return std::nullopt;
    size_t taken = 0;
    // Two passes at most: the first uses up either the keys or the batch's allowance. With 900
    // keys already released and 250 arriving, it takes 100, and the second pass returns the other
    // 150.
    for (;;) {
      if (batch.released_keys >= kMaxReleasedKeysPerCycle) {
        // The keys taken have been moved from, so they must be cut off before the rest is handed
        // back.
        keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(taken));
        return message;
      }
      const size_t n = std::min(kMaxReleasedKeysPerCycle - batch.released_keys, keys.size() - taken);
      const auto from = keys.begin() + static_cast<std::ptrdiff_t>(taken);
      const auto to = from + static_cast<std::ptrdiff_t>(n);
      ClientReleasesKeys* last =
          batch.messages.empty() ? nullptr : scheduler_message_as<ClientReleasesKeys>(batch.messages.back());
      batch.released_keys += n;
      taken += n;
      if (last && last->client == release->client) {
        last->keys.insert(last->keys.end(), std::make_move_iterator(from), std::make_move_iterator(to));
      } else if (n == keys.size()) {
        // The whole message fits: it goes in as it is.
        batch.messages.push_back(std::move(message));
        // `release` and `keys` refer to the message just moved away, so the check after this
        // branch must not be reached.
        return std::nullopt;
      } else {
        ClientReleasesKeys part;
        part.keys.assign(std::make_move_iterator(from), std::make_move_iterator(to));
        part.client = release->client;
        batch.messages.push_back(Message::to_scheduler(SchedulerMessage(std::move(part))));
      }
      if (taken == keys.size()) return std::nullopt;
    }
  }

  batch.messages.push_back(std::move(message));
  return std::nullopt;
}

SendBatch collect_send_cycle(Message first, const TryNextMessage& try_next, std::optional<Message>& held_back) {
  held_back.reset();
  SendBatch batch;
  // Read before `first` is moved; it later keeps an unmergeable graph out of general mode.
  const bool first_is_graph = scheduler_message_as<UpdateGraph>(first) != nullptr;
  if (auto back = push_client_send_message(batch, std::move(first))) {
    // Only the remainder of a release of more than 1000 keys comes back here.
    held_back = std::move(back);
    return batch;
  }

  if (batch.messages.size() == 1 && is_mergeable_graph(batch.messages.front())) {
    // Graph mode: merge the small submissions queued right behind it.
    while (graph_size(*scheduler_message_as<UpdateGraph>(batch.messages.front())) < kMaxMergedGraphSize) {
      // Called only while there is room, as a message taken from the queue must be merged or held
      // back.
      auto next = try_next();
      if (!next) break;
      if (!is_mergeable_graph(*next)) {
        held_back = std::move(next);
        break;
      }
      if (auto back = push_client_send_message(batch, std::move(*next))) {
        held_back = std::move(back);
        break;
      }
    }
  } else if (!first_is_graph) {
    // General mode: up to 100 messages, no graph submission among them.
    while (batch.messages.size() < kMaxMessagesPerCycle) {
      // Merged or dropped releases do not raise the message count, so a cycle can draw more than
      // 100 messages from the queue.
      auto next = try_next();
      if (!next) break;
      if (scheduler_message_as<UpdateGraph>(*next)) {
        held_back = std::move(next);
        break;
      }
      if (auto back = push_client_send_message(batch, std::move(*next))) {
        held_back = std::move(back);
        break;
      }
    }
  }
  // A graph submission that cannot be merged goes alone.
  return batch;
}

std::vector<Message> direct_requests(std::span<Message> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  SendBatch batch;
  auto flush = [&] {
    append_moved(out, batch.messages);
    // Clears the moved-from messages and restarts the released-key count.
    batch = SendBatch{};
  };
  for (Message& m : messages) {
    std::optional<Message> next(std::move(m));
    // What comes back does not fit the batch so far: it starts the next one.
    while (next) {
      // This ends because an empty batch accepts any graph and up to 1000 released keys: a release
      // of 2500 becomes 1000, 1000 and 500.
      next = push_client_send_message(batch, std::move(*next));
      if (next) flush();
    }
  }
  flush();
  return out;
}

bool merge_into_waiting(Message& last, Message& next) {
  if (is_mergeable_graph(next)) {
    auto* waiting = scheduler_message_as<UpdateGraph>(last);
    auto& graph = *scheduler_message_as<UpdateGraph>(next);
    // Every check comes before the first move, so a refusal leaves both messages intact.
    if (!waiting || !ungrouped(*waiting) || waiting->client != graph.client ||
        graph_size(*waiting) + graph_size(graph) > kMaxMergedGraphSize) {
      return false;
    }
    append_moved(waiting->tasks, graph.tasks);
    append_moved(waiting->keys, graph.keys);
    return true;
  }
  auto* release = scheduler_message_as<ClientReleasesKeys>(next);
  auto* waiting = scheduler_message_as<ClientReleasesKeys>(last);
  if (!release || !waiting || waiting->client != release->client ||
      waiting->keys.size() + release->keys.size() > kMaxReleasedKeysPerCycle) {
    return false;
  }
  append_moved(waiting->keys, release->keys);
  return true;
}

}  // namespace velmor::client
