/*
 * Records scheduler events in a ring of fixed length and tells an event's label and whether it
 * concerns a key. push stamps the event through timestamp_now and passes it to push_at, which
 * fills free slots first and then overwrites the oldest. head_ marks the oldest event and size_
 * the slots in use, so event i sits at (head_ + i) modulo the ring length.
 */
#include "core/scheduler/events.hpp"

#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "base/settings.hpp"

namespace velmor_core::scheduler {

namespace {
// Merges the lambdas' call operators into one overload set, so std::visit picks by event type and
// an alternative without a handler fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string_view label(const PlacementReason& r) noexcept {
  // The numbers follow the order of alternatives in PlacementReason; reordering that variant would
  // silently swap labels.
  switch (r.index()) {
    case 0: return "data_locality";
    case 1: return "no_deps";
    default: return "pinned";
  }
}

std::string_view label(const EventKind& kind) noexcept {
  // Indexed by the variant's position, so the entries must keep the order of EventKind, and a new
  // alternative needs its label at the same place.
  static constexpr std::string_view kLabels[] = {
      "transition",     "placed",     "transfer_start", "transfer_complete",
      "transfer_failed", "task_completed", "task_erred", "deps_erred",
      "worker_added",   "worker_removed", "data_freed", "client_event"};
  return kLabels[kind.index()];
}

bool involves_key(const EventKind& kind, std::string_view key) noexcept {
  // An absent optional key matches nothing.
  auto opt = [&](const std::optional<TaskKey>& k) { return k && k->view() == key; };
  return std::visit(
      Overload{
          [&](const event::Transition& e) { return e.key.view() == key; },
          [&](const event::Placed& e) { return e.key.view() == key; },
          [&](const event::TransferStart& e) { return e.key.view() == key || opt(e.consumer); },
          [&](const event::TransferComplete& e) { return e.key.view() == key || opt(e.consumer); },
          [&](const event::TransferFailed& e) { return e.key.view() == key; },
          [&](const event::TaskCompleted& e) { return e.key.view() == key; },
          [&](const event::TaskErred& e) { return e.key.view() == key; },
          [&](const event::DepsErred& e) {
            return e.key.view() == key || e.erred_dependency.view() == key;
          },
          [&](const event::WorkerAdded&) { return false; },
          [&](const event::WorkerRemoved&) { return false; },
          [&](const event::DataFreed& e) { return e.key.view() == key; },
          [&](const event::ClientEvent& e) { return opt(e.key); },
      },
      kind);
}

EventLog::EventLog(uint64_t capacity, Clock::time_point started_at)
    : capacity_(std::max<uint64_t>(capacity, 1)), started_at_(started_at) {
  // Made in full up front: pushes then never allocate, and never fault in fresh pages
  // on the placement path.
  ring_.resize(static_cast<size_t>(capacity_));
}

uint64_t EventLog::timestamp_now() const {
  const auto now = pinned_ ? *pinned_ : Clock::now();
  // An instant before the start, which a pinned one may be, gives 0 instead of a huge unsigned
  // value.
  if (now < started_at_) return 0;
  auto d = now - started_at_;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  // 1.234567890 s becomes 1,000,000 + 234,567 = 1,234,567 µs; the rest below a microsecond is cut
  // off.
  return static_cast<uint64_t>(secs.count()) * 1'000'000u + static_cast<uint64_t>(sub.count()) / 1000u;
}

void EventLog::push(EventKind kind) { push_at(std::move(kind), timestamp_now()); }

void EventLog::push_at(EventKind kind, uint64_t timestamp_us) {
  Event ev{std::move(kind), timestamp_us};
  if (size_ < ring_.size()) {
    ring_[(head_ + size_) % ring_.size()] = std::move(ev);
    ++size_;
  } else {
    // Full: the oldest slot takes the new event.
    ring_[head_] = std::move(ev);
    // With three full slots and head_ 0, the new event takes slot 0 and head_ becomes 1, now the
    // oldest.
    head_ = (head_ + 1) % ring_.size();
  }
  // Overwritten events stay counted, so this total can exceed len().
  ++events_total_;
}

void EventLog::clear() {
  // Assigning empty events frees the text they held while the ring keeps its full length.
  for (size_t i = 0; i < size_; ++i) ring_[(head_ + i) % ring_.size()] = Event{};
  head_ = 0;
  size_ = 0;
  events_total_ = 0;
}

uint64_t event_log_capacity_setting() {
  namespace settings = velmor_base::settings;
  auto raw = settings::get("VELMOR_EVENT_LOG_CAPACITY");
  if (!raw) return kDefaultEventLogCapacity;
  std::string cleaned;
  for (char c : settings::trim(*raw)) {
    // Underscores may group digits: 200_000 reads as 200000.
    if (c != '_') cleaned.push_back(c);
  }
  auto v = settings::parse_u64(cleaned);
  if (!v || *v == 0) {
    settings::warn_ignored("VELMOR_EVENT_LOG_CAPACITY", *raw, "not a whole number of events above 0",
                           std::to_string(kDefaultEventLogCapacity));
    return kDefaultEventLogCapacity;
  }
  // Too large a value falls back to the default rather than the maximum: 20_000_000 yields
  // 200,000.
  if (*v > kMaxEventLogCapacity) {
    settings::warn_ignored("VELMOR_EVENT_LOG_CAPACITY", *raw, "more events than the log can hold",
                           std::to_string(kDefaultEventLogCapacity));
    return kDefaultEventLogCapacity;
  }
  return *v;
}

}  // namespace velmor_core::scheduler
