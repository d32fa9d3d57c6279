// The API routes and their handlers.
#pragma once

#include <string_view>
#include <vector>

#include "scheduler/observability/observability.hpp"

namespace velmor_scheduler::observability {

// One route of the API router: its place in the table, its path under "/api", its handler.
struct ApiRoute {
  int number;
  std::string_view path;
  http::Handler handler;
};

// Every route of the API router, each bound to `state`.
std::vector<ApiRoute> api_routes(const ObservabilityStatePtr& state);

rt::Task<http::Response> handle_versions(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_adaptive_target(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_progress(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_cluster(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_workers(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_worker_detail(ObservabilityStatePtr s, http::RequestContext ctx, LimitQuery q);

}  // namespace velmor_scheduler::observability
