// Messages for a client (one family of core/messages.hpp, which has the envelope).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/messages/common.hpp"

namespace velmor_core {

namespace to_client {
// Carries the key alone; the value itself travels in TaskResult or TaskResults.
struct KeyInMemory {
  TaskKey key;

  friend bool operator==(const KeyInMemory&, const KeyInMemory&) = default;
};

struct KeysInMemory {
  std::vector<TaskKey> keys;

  friend bool operator==(const KeysInMemory&, const KeysInMemory&) = default;
};

// A pickled exception, or the UTF-8 text of a scheduler rejection.
struct TaskErred {
  TaskKey key;
  // No field says which of the two forms the bytes have, so a reader has to cope with both.
  Bytes exception;

  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};

struct TaskResult {
  TaskKey key;
  SerializedValue value;

  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

// Each element is a (key, value) pair, so one message can carry what would otherwise take one
// TaskResult per key.
struct TaskResults {
  std::vector<KeyValue> results;

  friend bool operator==(const TaskResults&, const TaskResults&) = default;
};

// The id pairs with `submission_id` of to_scheduler::SubmitExpression, so a client with several
// submissions open can tell them apart.
struct SubmissionIngested {
  uint64_t submission_id = 0;

  friend bool operator==(const SubmissionIngested&, const SubmissionIngested&) = default;
};

// The id pairs with `request_id` of to_scheduler::Restart.
struct RestartComplete {
  uint64_t request_id = 0;

  friend bool operator==(const RestartComplete&, const RestartComplete&) = default;
};

// Has no request id, so unlike RestartComplete it cannot be tied to a particular Restart; any two
// compare equal.
struct ClusterRestarted {
  friend bool operator==(const ClusterRestarted&, const ClusterRestarted&) = default;
};

// `exception` is UTF-8 text; `fallback`: the client may submit the graph itself.
struct SubmissionFailed {
  uint64_t submission_id = 0;
  Bytes exception;
  // Stays false unless the sender sets it, so resubmitting by the client is opt-in.
  bool fallback = false;

  friend bool operator==(const SubmissionFailed&, const SubmissionFailed&) = default;
};

}  // namespace to_client

// The lists name the fields in the order the structs declare them. A new member joins the
// defaulted == by itself, but it has to be added to its list here by hand.
VELMOR_RECORD_FIELDS(to_client::KeyInMemory, key);
VELMOR_RECORD_FIELDS(to_client::KeysInMemory, keys);
VELMOR_RECORD_FIELDS(to_client::TaskErred, key, exception);
VELMOR_RECORD_FIELDS(to_client::TaskResult, key, value);
VELMOR_RECORD_FIELDS(to_client::TaskResults, results);
VELMOR_RECORD_FIELDS(to_client::SubmissionIngested, submission_id);
VELMOR_RECORD_FIELDS(to_client::RestartComplete, request_id);
VELMOR_RECORD_FIELDS(to_client::ClusterRestarted);
VELMOR_RECORD_FIELDS(to_client::SubmissionFailed, submission_id, exception, fallback);

// Messages for a client, from the scheduler.
using ClientMessageVariant = std::variant<
    to_client::KeyInMemory,
    to_client::KeysInMemory,
    to_client::TaskErred,
    to_client::TaskResult,
    to_client::TaskResults,
    to_client::SubmissionIngested,
    to_client::RestartComplete,
    to_client::ClusterRestarted,
    to_client::SubmissionFailed>;

// Inherits the variant's converting constructors, so a record such as TaskErred can be passed
// where a ClientMessage is expected.
struct ClientMessage : ClientMessageVariant {
  using Variant = ClientMessageVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  ClientMessage();
  ClientMessage(const ClientMessage&);
  // The noexcept repeats the variant's own guarantee. Without it the move would count as throwing,
  // and a growing std::vector of messages would copy its elements instead of moving them.
  ClientMessage(ClientMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  ClientMessage& operator=(const ClientMessage&);
  ClientMessage& operator=(ClientMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~ClientMessage();

  using KeyInMemory = to_client::KeyInMemory;
  using KeysInMemory = to_client::KeysInMemory;
  using TaskErred = to_client::TaskErred;
  using TaskResult = to_client::TaskResult;
  using TaskResults = to_client::TaskResults;
  using SubmissionIngested = to_client::SubmissionIngested;
  using RestartComplete = to_client::RestartComplete;
  using ClusterRestarted = to_client::ClusterRestarted;
  using SubmissionFailed = to_client::SubmissionFailed;

  // The variant's name, such as "KeyInMemory".
  std::string_view name() const noexcept;

  // For two ClientMessages this is an exact match, so it is chosen over the == template of
  // std::variant, which would need a conversion to the base.
  friend bool operator==(const ClientMessage& a, const ClientMessage& b);
};

std::string debug_text(const ClientMessage& r);
void debug_append(std::string& out, const ClientMessage& r);

}  // namespace velmor_core
