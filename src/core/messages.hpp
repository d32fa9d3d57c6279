// The closed set of wire messages. `Message` is the envelope; its four families hold
// one record per variant, in declared order (the order is the variant index on the wire
// and is never changed; variants are only ever added at the end). Each variant record
// is also reachable by its family, as in `SchedulerMessage::UpdateGraph`.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/messages/query_response.hpp"
#include "core/messages/to_client.hpp"
#include "core/messages/to_scheduler.hpp"
#include "core/messages/to_worker.hpp"

namespace velmor_core {

namespace envelope {

struct ToScheduler {
  SchedulerMessage msg;
  friend bool operator==(const ToScheduler&, const ToScheduler&) = default;
};

// For the worker whose address is `worker`.
struct ToWorker {
  TaskKey worker;
  WorkerMessage msg;
  friend bool operator==(const ToWorker&, const ToWorker&) = default;
};

// For the client whose identity is `client`.
struct ToClient {
  TaskKey client;
  ClientMessage msg;
  friend bool operator==(const ToClient&, const ToClient&) = default;
};

struct QueryResponse {
  SchedulerQueryResponse msg;
  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

}  // namespace envelope

VELMOR_RECORD_FIELDS(envelope::ToScheduler, msg);
VELMOR_RECORD_FIELDS(envelope::ToWorker, worker, msg);
VELMOR_RECORD_FIELDS(envelope::ToClient, client, msg);
VELMOR_RECORD_FIELDS(envelope::QueryResponse, msg);

// Every exchange between scheduler, workers and clients is one Message.
using MessageVariant = std::variant<
    envelope::ToScheduler,
    envelope::ToWorker,
    envelope::ToClient,
    envelope::QueryResponse>;

struct Message : MessageVariant {
  using Variant = MessageVariant;
  using Variant::Variant;
  // Defined in messages.cpp, like ==: inline, they would cost every includer the
  // variant's dispatch tables.
  Message();
  Message(const Message&);
  Message(Message&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  Message& operator=(const Message&);
  Message& operator=(Message&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~Message();

  using ToScheduler = envelope::ToScheduler;
  using ToWorker = envelope::ToWorker;
  using ToClient = envelope::ToClient;
  using QueryResponse = envelope::QueryResponse;

  static Message to_scheduler(SchedulerMessage msg);
  static Message to_worker(TaskKey worker, WorkerMessage msg);
  static Message to_client(TaskKey client, ClientMessage msg);
  static Message query_response(SchedulerQueryResponse msg);

  // "ToScheduler", "ToWorker", "ToClient" or "QueryResponse".
  std::string_view name() const noexcept;

  friend bool operator==(const Message& a, const Message& b);
};

// Debug forms for log lines: the variant's name and its fields as name-value pairs in
// declared order (ToScheduler and QueryResponse print as a one-element tuple).
std::string debug_text(const Message& r);
void debug_append(std::string& out, const Message& r);
std::ostream& operator<<(std::ostream& os, const Message& m);

}  // namespace velmor_core
