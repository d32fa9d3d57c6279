// GCC 12 misreads the coroutine frames' sized delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "scheduler/observability/observability.hpp"

#include "base/log.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_scheduler::observability {

void AdaptiveTargetReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("workers");
  w.u64(workers);
  w.end_object();
}

unsigned fetch_error_status(FetchError e) { return e == FetchError::Timeout ? 504 : 503; }

// Does not wait for fan-out jobs, so a slow worker does not hold up the next request; a state
// closure does, as it runs to its end here.
void run_request(ObservabilityRequest request, const SchedulerSide& side, const Spawner& spawn) {
  if (auto* st = std::get_if<StateRequest>(&request)) {
    // One synchronous step: nothing else of the scheduler runs while the report is built.
    auto borrow = side.state->borrow();
    st->closure(*borrow);
    return;
  }
  // State requests have returned above, so whatever is not a span request must be a log request.
  FanoutJob& job = std::holds_alternative<SpansRequest>(request) ? std::get<SpansRequest>(request).job
                                                                  : std::get<LogsRequest>(request).job;
  // The request and the job inside it are destroyed when this function returns, while the spawned
  // task may still be running. The task must therefore hold its own query and reply slot.
  spawn(job(side));
}

rt::Task<void> start_observability_handler(RequestReceiver requests, SchedulerSide side, Spawner spawn) {
  for (;;) {
    auto next = co_await requests.recv();
    if (!next) co_return;
    run_request(std::move(*next), side, spawn);
  }
}

http::Response versions_reply(const Versions& versions) {
  velmor_base::JsonWriter w;
  w.begin_object();
  w.key("versions");
  w.begin_object();
  for (const auto& [name, version] : versions) {
    w.key(name);
    w.string(version);
  }
  w.end_object();
  w.end_object();
  return http::Response::json(w.take());
}

}  // namespace velmor_scheduler::observability
