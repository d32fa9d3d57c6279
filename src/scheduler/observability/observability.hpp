// The observability API's request path: HTTP handlers on the dashboard thread post requests on
// a bounded queue; one handler task on the scheduler thread runs them against the scheduler
// state and sends each report back through its own one-shot reply slot. The dashboard thread
// never touches the state; the queue and the reply slots are the only link between the two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json_writer.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/queue.hpp"
#include "base/runtime/timeout.hpp"
#include "scheduler/http/router.hpp"
#include "scheduler/local_cell.hpp"
#include "scheduler/query_tables.hpp"

namespace velmor_core::scheduler {
class SchedulerState;
}
namespace velmor_comm {
class ConnectionManager;
}

namespace velmor_scheduler::observability {

namespace rt = velmor_base::rt;
using velmor_core::scheduler::SchedulerState;

// Room in the request queue: a stalled scheduler thread holds at most this many requests.
inline constexpr std::size_t kRequestQueueCapacity = 16;
// How long a report handler waits for its reply after the post was accepted.
inline constexpr std::chrono::milliseconds kReportDeadline{8000};

// A move-only callable (the closures own reply slots, which cannot be copied).
template <typename Sig>
class OnceFunction;
template <typename R, typename... A>
class OnceFunction<R(A...)> {
 public:
  OnceFunction() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OnceFunction>>>
  OnceFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(A... a) { return impl_->call(std::forward<A>(a)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    R call(A... a) override { return f(std::forward<A>(a)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// What the scheduler-side handler keeps for its lifetime and lends to the span and log jobs.
struct SchedulerSide {
  std::shared_ptr<LocalCell<SchedulerState>> state;
  std::shared_ptr<velmor_comm::ConnectionManager> connections;
  SpanQueries pending_span_queries;
  LogQueries pending_log_queries;
};

// A closure run on the scheduler thread inside one synchronous step; it owns its reply slot.
using StateClosure = OnceFunction<void(const SchedulerState&)>;
// A span or log job: given the scheduler side, the task that gathers, merges and answers. It
// owns the parsed query and the reply slot.
using FanoutJob = OnceFunction<rt::Task<void>(const SchedulerSide&)>;

struct SpansRequest {
  FanoutJob job;
};
struct StateRequest {
  StateClosure closure;
};
struct LogsRequest {
  FanoutJob job;
};

// One unit of work from an HTTP handler to the scheduler thread.
using ObservabilityRequest = std::variant<SpansRequest, StateRequest, LogsRequest>;
using RequestSender = rt::Sender<ObservabilityRequest>;
using RequestReceiver = rt::Receiver<ObservabilityRequest>;

// The bounded request queue (posting never waits; one consumer).
inline std::pair<RequestSender, RequestReceiver> make_request_queue() {
  return rt::make_queue<ObservabilityRequest>(kRequestQueueCapacity);
}

// Versions of the running software: name → version text, ordered by name.
using Versions = std::map<std::string, std::string>;

// The shared, immutable state of an API router.
struct ObservabilityState {
  mutable RequestSender requests;  // posting is thread-safe; the queue is shared
  std::shared_ptr<const Versions> versions;
  // The reply deadline; the default outside tests.
  std::chrono::steady_clock::duration deadline = kReportDeadline;
};
using ObservabilityStatePtr = std::shared_ptr<const ObservabilityState>;

// The query of routes that only cut a list: absent 50, capped at 1000, 0 stays 0.
struct LimitQuery {
  std::optional<uint64_t> limit;
  void fields(http::QueryFields& f) { f.u64("limit", limit); }
  uint64_t effective() const { return effective_limit(limit, 50, 1000); }
  static uint64_t effective_limit(std::optional<uint64_t> v, uint64_t dflt, uint64_t cap) {
    if (!v) return dflt;
    return *v < cap ? *v : cap;
  }
};

struct AdaptiveTargetReport {
  uint64_t workers = 0;
  void write_json(velmor_base::JsonWriter& w) const;
};

// Why a fetch got no report: 503 (not posted, or the slot closed unanswered) or 504.
enum class FetchError { Unavailable, Timeout };
unsigned fetch_error_status(FetchError e);

// Waits for a posted request's reply until the state's deadline.
template <typename T>
rt::Task<velmor_base::Result<T, FetchError>> await_reply(rt::OneshotReceiver<T> rx,
                                                         std::chrono::steady_clock::duration deadline) {
  auto r = co_await rt::with_timeout_try_first(deadline, rx.recv());
  if (!r) co_return velmor_base::Err(FetchError::Timeout);
  if (!*r) co_return velmor_base::Err(FetchError::Unavailable);
  co_return std::move(**r);
}

// Posts a closure computing `T` from the state, without waiting: the receiving side of its slot,
// or none when the queue is full or closed (the closure and its slot are dropped at once).
template <typename T, typename B>
std::optional<rt::OneshotReceiver<T>> run_on_state_request(const ObservabilityState& s, B builder) {
  auto [tx, rx] = rt::make_oneshot<T>();
  StateClosure closure = [builder = std::move(builder), tx = std::move(tx)](const SchedulerState& state) mutable {
    std::move(tx).send(builder(state));
  };
  if (s.requests.try_push(StateRequest{std::move(closure)}) != rt::PushStatus::Ok) return std::nullopt;
  return std::move(rx);
}

// run_on_state_request, then the wait.
template <typename T, typename B>
rt::Task<velmor_base::Result<T, FetchError>> fetch_state(ObservabilityStatePtr s, B builder) {
  auto rx = run_on_state_request<T>(*s, std::move(builder));
  if (!rx) co_return velmor_base::Err(FetchError::Unavailable);
  co_return co_await await_reply<T>(std::move(*rx), s->deadline);
}

// Handlers pass builders that capture anything as named locals, not as temporaries inside the
// co_await expression: GCC 12 destroys such temporaries wrongly.

// Writes a report with a `write_json(JsonWriter&)` member as the 200 JSON reply.
template <typename T>
http::Response json_reply(const T& report) {
  velmor_base::JsonWriter w;
  report.write_json(w);
  return http::Response::json(w.take());
}

template <typename T, typename B>
rt::Task<http::Response> fetch_state_json(ObservabilityStatePtr s, B builder) {
  auto r = co_await fetch_state<T>(std::move(s), std::move(builder));
  if (!r.ok()) co_return http::Response::empty(fetch_error_status(r.error()));
  co_return json_reply(r.value());
}

// As fetch_state_json with a builder of std::optional<T>; an absent report is 404.
template <typename T, typename B>
rt::Task<http::Response> fetch_state_optional_json(ObservabilityStatePtr s, B builder) {
  auto r = co_await fetch_state<std::optional<T>>(std::move(s), std::move(builder));
  if (!r.ok()) co_return http::Response::empty(fetch_error_status(r.error()));
  if (!r.value()) co_return http::Response::empty(404);
  co_return json_reply(*r.value());
}

// Posts a span or log job that answers into a slot of `T`, then waits like fetch_state_json.
// `make_job` takes the slot's sending side and returns the FanoutJob; `wrap` picks the variant.
template <typename T, typename Variant, typename MakeJob>
rt::Task<http::Response> fetch_json(ObservabilityStatePtr s, MakeJob make_job) {
  auto [tx, rx] = rt::make_oneshot<T>();
  if (s->requests.try_push(Variant{make_job(std::move(tx))}) != rt::PushStatus::Ok)
    co_return http::Response::empty(503);
  auto r = co_await await_reply<T>(std::move(rx), s->deadline);
  if (!r.ok()) co_return http::Response::empty(fetch_error_status(r.error()));
  co_return json_reply(r.value());
}

// Spawns a task on the scheduler's local task set.
using Spawner = std::function<void(rt::Task<void>)>;

// The scheduler-side request handler: takes requests one at a time in queue order until the
// queue is closed and drained. State closures run in place under one borrow of the state cell;
// span and log jobs are spawned through `spawn` and not waited for.
rt::Task<void> start_observability_handler(RequestReceiver requests, SchedulerSide side, Spawner spawn);

// Runs one request (the handler's step). Exposed for tests and benchmarks.
void run_request(ObservabilityRequest request, const SchedulerSide& side, const Spawner& spawn);

// The API router: every report route, each path as "/api" will follow it (the dashboard nests it).
http::Router api_router(ObservabilityStatePtr state);

// "/versions": answered from the router's state without the queue.
http::Response versions_reply(const Versions& versions);

}  // namespace velmor_scheduler::observability
