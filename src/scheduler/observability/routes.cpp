// The route table of the API router. Every route answers GET (and HEAD like GET); each posts a
// report builder to the scheduler thread except "/versions", which answers from the router's
// own state.
// GCC 12 misreads the coroutine frames' sized delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/scheduler/state.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/workers.hpp"
#include "scheduler/observability/observability.hpp"
#include "scheduler/observability/routes.hpp"

#include <algorithm>

namespace velmor_scheduler::observability {

using http::RequestContext;
using http::Response;

namespace {

// Route handlers as the router holds them: each owns a reference to the router's state.
template <typename F>
http::Handler bind(ObservabilityStatePtr s, F f) {
  return [s = std::move(s), f](RequestContext ctx) { return f(s, std::move(ctx)); };
}

template <typename Q, typename F>
http::Handler bind_query(ObservabilityStatePtr s, F f) {
  return http::with_query<Q>([s = std::move(s), f](RequestContext ctx, Q q) { return f(s, std::move(ctx), std::move(q)); });
}

}  // namespace

rt::Task<Response> handle_versions(ObservabilityStatePtr s, RequestContext) {
  static const Versions kNone;
  co_return versions_reply(s->versions ? *s->versions : kNone);
}

rt::Task<Response> handle_adaptive_target(ObservabilityStatePtr s, RequestContext) {
  co_return co_await fetch_state_json<AdaptiveTargetReport>(
      std::move(s), [](const SchedulerState& st) { return AdaptiveTargetReport{st.adaptive_target()}; });
}

rt::Task<Response> handle_progress(ObservabilityStatePtr s, RequestContext) {
  co_return co_await fetch_state_json<ProgressReport>(std::move(s),
                                                      [](const SchedulerState& st) { return compute_progress_report(st); });
}

rt::Task<Response> handle_cluster(ObservabilityStatePtr s, RequestContext) {
  auto r = co_await fetch_state<ClusterSummary>(s, [](const SchedulerState& st) { return compute_cluster_summary(st); });
  if (!r.ok()) co_return Response::empty(fetch_error_status(r.error()));
  ClusterSummary c = std::move(r).value();
  if (s->versions) {
    auto it = s->versions->find("velmor");
    if (it != s->versions->end()) c.velmor_version = it->second;
  }
  co_return json_reply(c);
}

rt::Task<Response> handle_workers(ObservabilityStatePtr s, RequestContext) {
  co_return co_await fetch_state_json<WorkerListReport>(std::move(s),
                                                        [](const SchedulerState& st) { return compute_workers_list(st); });
}

rt::Task<Response> handle_worker_detail(ObservabilityStatePtr s, RequestContext ctx, LimitQuery q) {
  // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
  auto builder = [address = ctx.params.get("address"), limit = q.effective()](const SchedulerState& st) {
    return compute_worker_detail(st, address, limit);
  };
  co_return co_await fetch_state_optional_json<WorkerDetailReport>(std::move(s), std::move(builder));
}

std::vector<ApiRoute> api_routes(const ObservabilityStatePtr& s) {
  std::vector<ApiRoute> r;
  r.push_back({1, "/progress", bind(s, handle_progress)});
  r.push_back({5, "/v1/adaptive_target", bind(s, handle_adaptive_target)});
  r.push_back({11, "/cluster", bind(s, handle_cluster)});
  r.push_back({12, "/versions", bind(s, handle_versions)});
  r.push_back({13, "/workers", bind(s, handle_workers)});
  r.push_back({14, "/workers/{address}", bind_query<LimitQuery>(s, handle_worker_detail)});
  return r;
}

http::Router api_router(ObservabilityStatePtr state) {
  auto routes = api_routes(state);
  std::stable_sort(routes.begin(), routes.end(), [](const ApiRoute& a, const ApiRoute& b) { return a.number < b.number; });
  http::Router router;
  for (auto& route : routes) router.get(route.path, std::move(route.handler));
  return router;
}

}  // namespace velmor_scheduler::observability
