// The scheduler's bounded history of what happened to tasks, transfers, workers and
// clients, read by the observability layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/keys.hpp"
#include "core/types.hpp"

namespace velmor_core::scheduler {

// Why placement chose a worker.
struct DataLocality {
  uint64_t deps_local = 0;   // dependencies held by the chosen worker
  uint64_t deps_total = 0;   // dependencies of the task
  int64_t local_bytes = 0;   // bytes of the local dependencies
  friend bool operator==(const DataLocality&, const DataLocality&) = default;
};
struct NoDeps {
  friend bool operator==(const NoDeps&, const NoDeps&) = default;
};
struct Pinned {
  friend bool operator==(const Pinned&, const Pinned&) = default;
};
using PlacementReason = std::variant<DataLocality, NoDeps, Pinned>;
std::string_view label(const PlacementReason& r) noexcept;

namespace event {
struct Transition {
  TaskKey key;
  SchedulerTaskState from;
  SchedulerTaskState to;
};
struct Placed {
  PlacementReason reason;
  TaskKey key;
  SharedString worker;
};
struct TransferStart {
  TaskKey key;
  SharedString source;
  SharedString destination;
  uint64_t nbytes = 0;
  std::optional<TaskKey> consumer;
};
struct TransferComplete {
  TaskKey key;
  SharedString destination;
  std::optional<TaskKey> consumer;
};
struct TransferFailed {
  std::string reason;
  TaskKey key;
  SharedString source;
  SharedString destination;
};
struct TaskCompleted {
  TaskKey key;
  SharedString worker;
  uint64_t compute_us = 0;
  uint64_t nbytes = 0;
};
struct TaskErred {
  TaskKey key;
  SharedString worker;
};
struct DepsErred {
  TaskKey key;
  TaskKey erred_dependency;
};
struct WorkerAdded {
  SharedString worker;
};
struct WorkerRemoved {
  SharedString worker;
};
struct DataFreed {
  TaskKey key;
  SharedString worker;
};
struct ClientEvent {
  std::string kind;
  std::vector<std::pair<std::string, std::string>> metadata;
  SharedString client;
  std::optional<TaskKey> key;
};
}  // namespace event

using EventKind =
    std::variant<event::Transition, event::Placed, event::TransferStart, event::TransferComplete,
                 event::TransferFailed, event::TaskCompleted, event::TaskErred, event::DepsErred,
                 event::WorkerAdded, event::WorkerRemoved, event::DataFreed, event::ClientEvent>;

// The label the observability layer prints for the kind.
std::string_view label(const EventKind& kind) noexcept;
// Whether the event names the key.
bool involves_key(const EventKind& kind, std::string_view key) noexcept;

struct Event {
  EventKind kind;
  uint64_t timestamp_us = 0;  // since the log was made, on the monotonic clock
};

// Keeps the newest `capacity` events (at least one); the whole capacity is made up front.
class EventLog {
 public:
  using Clock = std::chrono::steady_clock;

  EventLog(uint64_t capacity, Clock::time_point started_at);

  void push(EventKind kind);
  // As push, with the timestamp given (tests, replays).
  void push_at(EventKind kind, uint64_t timestamp_us);
  uint64_t timestamp_now() const;
  // While an instant is pinned, events take it instead of reading the clock: the events
  // one message causes share the instant its handling began, at one clock read a message.
  void pin_now(std::optional<Clock::time_point> at) { pinned_ = at; }

  size_t len() const { return size_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t events_total() const { return events_total_; }
  Clock::time_point started_at() const { return started_at_; }
  // Oldest first.
  const Event& at(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  template <typename F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < size_; ++i) f(at(i));
  }
  // Drops every event and the running total (a cluster restart).
  void clear();

 private:
  std::vector<Event> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t capacity_;
  uint64_t events_total_ = 0;
  Clock::time_point started_at_;
  std::optional<Clock::time_point> pinned_;
};

// VELMOR_EVENT_LOG_CAPACITY as the state reads it at construction.
uint64_t event_log_capacity_setting();
inline constexpr uint64_t kDefaultEventLogCapacity = 200'000;
// Above this the setting cannot be honoured without risking the allocation.
inline constexpr uint64_t kMaxEventLogCapacity = 10'000'000;

}  // namespace velmor_core::scheduler
