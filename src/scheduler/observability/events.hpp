// "/story/{key}" (every retained event that concerns one key, oldest first) and "/events" (the
// event log filtered by key, worker, kind and time, newest first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "scheduler/http/router.hpp"

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

// One event with its payload copied; which fields are set depends on the kind.
struct EventInfo {
  uint64_t timestamp_us = 0;
  std::string kind;
  std::optional<std::string> key;
  std::optional<std::string> worker;
  std::optional<std::string> client;
  std::optional<std::string> client_event_kind;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::string> from_worker;
  std::optional<std::string> to_worker;
  std::optional<int64_t> nbytes;
  std::optional<uint64_t> duration_us;
  std::optional<std::string> from_state;
  std::optional<std::string> to_state;
  std::optional<std::string> reason;
  std::optional<std::string> for_task;
  std::optional<std::string> cause_key;
  // Placement figures, shown by the story only.
  std::optional<uint64_t> deps_local;
  std::optional<uint64_t> deps_total;
  std::optional<int64_t> local_bytes;

  // The flat row of "/events".
  void write_json(velmor_base::JsonWriter& w) const;
  // The story's row: timestamp, event type and the kind's details.
  void write_story_json(velmor_base::JsonWriter& w) const;
};

struct LogFigures {
  uint64_t total = 0;
  uint64_t retained = 0;
  uint64_t capacity = 0;
  uint64_t dropped = 0;
};

struct StoryReport {
  uint64_t timestamp_ms = 0;
  std::string key;
  std::vector<EventInfo> events;
  LogFigures log;
  void write_json(velmor_base::JsonWriter& w) const;
};

struct EventsQuery {
  std::optional<std::string> key;
  std::optional<std::string> worker;
  std::optional<std::string> kind;
  std::optional<uint64_t> since_us;
  std::optional<uint64_t> limit;  // absent 200, capped at 2000
  void fields(http::QueryFields& f) {
    f.text("key", key);
    f.text("worker", worker);
    f.text("kind", kind);
    f.u64("since_us", since_us);
    f.u64("limit", limit);
  }
};

struct EventsReport {
  uint64_t timestamp_ms = 0;
  std::vector<EventInfo> events;
  uint64_t total_matching = 0;
  LogFigures log;
  void write_json(velmor_base::JsonWriter& w) const;
};

StoryReport compute_story(const velmor_core::scheduler::SchedulerState& s, std::string_view key);
EventsReport compute_events(const velmor_core::scheduler::SchedulerState& s, const EventsQuery& q);

}  // namespace velmor_scheduler::observability
