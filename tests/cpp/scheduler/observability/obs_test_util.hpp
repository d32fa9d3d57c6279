// Serving API routes over a fixture state on the test thread: the router's requests are taken
// off the queue and run against the state on the same loop.
#pragma once

// GCC 12 misreads the coroutine frames' sized delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <regex>
#include <string>

#include "base/runtime/loop.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/observability.hpp"
#include "scheduler/observability/workers.hpp"

namespace obs_test {

namespace http = velmor_scheduler::http;
namespace rt = velmor_base::rt;
namespace obs = velmor_scheduler::observability;

struct Served {
  unsigned status = 0;
  std::string body;
};

inline rt::Task<void> serve_state(obs::RequestReceiver& rx, const velmor_core::scheduler::SchedulerState& s) {
  auto req = co_await rx.recv();
  if (req) {
    if (auto* st = std::get_if<obs::StateRequest>(&*req)) st->closure(s);
  }
}

inline rt::Task<http::Response> get_after_serving(const http::Router& router, std::string target,
                                                  obs::RequestReceiver& rx,
                                                  const velmor_core::scheduler::SchedulerState& s) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn_detached(ex, serve_state(rx, s));
  co_return co_await router.handle(http::Request::from_target(http::Method::Get, target));
}

// GET `target` on the API router over `s`; `timestamp_ms` values read as 0.
inline Served get(const velmor_core::scheduler::SchedulerState& s, const std::string& target,
                  obs::Versions versions = {}) {
  auto [tx, rx] = obs::make_request_queue();
  auto state = std::make_shared<obs::ObservabilityState>(
      obs::ObservabilityState{std::move(tx), std::make_shared<const obs::Versions>(std::move(versions))});
  auto router = obs::api_router(state);
  auto loop = rt::make_loop();
  auto r = rt::block_on(*loop, get_after_serving(router, target, rx, s));
  static const std::regex ts(R"("timestamp_ms":\d+)");
  return Served{r.status, std::regex_replace(r.body, ts, R"("timestamp_ms":0)")};
}

}  // namespace obs_test
