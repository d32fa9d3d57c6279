// Answers to state queries (one family of core/messages.hpp, which has the envelope).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/messages/common.hpp"

namespace velmor_core {

namespace query_response {
// `state` is absent when no task has the key.
struct TaskState {
  uint64_t query_id = 0;
  TaskKey key;
  std::optional<std::string> state;

  friend bool operator==(const TaskState&, const TaskState&) = default;
};

struct AllTaskStates {
  uint64_t query_id = 0;
  std::vector<KeyState> states;

  friend bool operator==(const AllTaskStates&, const AllTaskStates&) = default;
};

struct DumpState {
  uint64_t query_id = 0;
  std::string dump;

  friend bool operator==(const DumpState&, const DumpState&) = default;
};

struct SchedulerState {
  uint64_t query_id = 0;
  SchedulerStateInfo state;

  friend bool operator==(const SchedulerState&, const SchedulerState&) = default;
};

}  // namespace query_response

VELMOR_RECORD_FIELDS(query_response::TaskState, query_id, key, state);
VELMOR_RECORD_FIELDS(query_response::AllTaskStates, query_id, states);
VELMOR_RECORD_FIELDS(query_response::DumpState, query_id, dump);
VELMOR_RECORD_FIELDS(query_response::SchedulerState, query_id, state);

// The scheduler's answers to a client's state queries.
using SchedulerQueryResponseVariant = std::variant<
    query_response::TaskState,
    query_response::AllTaskStates,
    query_response::DumpState,
    query_response::SchedulerState>;

struct SchedulerQueryResponse : SchedulerQueryResponseVariant {
  using Variant = SchedulerQueryResponseVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  SchedulerQueryResponse();
  SchedulerQueryResponse(const SchedulerQueryResponse&);
  SchedulerQueryResponse(SchedulerQueryResponse&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  SchedulerQueryResponse& operator=(const SchedulerQueryResponse&);
  SchedulerQueryResponse& operator=(SchedulerQueryResponse&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~SchedulerQueryResponse();

  using TaskState = query_response::TaskState;
  using AllTaskStates = query_response::AllTaskStates;
  using DumpState = query_response::DumpState;
  using SchedulerState = query_response::SchedulerState;

  // The variant's name, such as "TaskState".
  std::string_view name() const noexcept;

  friend bool operator==(const SchedulerQueryResponse& a, const SchedulerQueryResponse& b);
};

std::string debug_text(const SchedulerQueryResponse& r);
void debug_append(std::string& out, const SchedulerQueryResponse& r);

}  // namespace velmor_core
