// GCC 12 misreads the coroutine frames' sized delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "scheduler/observability/report_routes.hpp"

#include "base/json_writer.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/dashboard/snapshot.hpp"
#include "scheduler/observability/cohorts.hpp"
#include "scheduler/observability/erred.hpp"
#include "scheduler/observability/groups.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/transfers.hpp"

namespace velmor_scheduler::observability {

using http::RequestContext;
using http::Response;

namespace {

// Adapts a handler that takes the state and the request to the router's one-argument form. The
// closure keeps its own s and copies it into the handler's by-value parameter on each call, so a
// suspended coroutine does not depend on the closure for it.
template <typename F>
http::Handler bind_plain(ObservabilityStatePtr s, F f) {
  return [s = std::move(s), f](RequestContext ctx) { return f(s, std::move(ctx)); };
}

// Like bind_plain, for handlers that also take a query: with_query supplies the Q, which is moved
// into the handler.
template <typename Q, typename F>
http::Handler bind_with(ObservabilityStatePtr s, F f) {
  return http::with_query<Q>(
      [s = std::move(s), f](RequestContext ctx, Q q) { return f(s, std::move(ctx), std::move(q)); });
}

// A builder of JSON text as the builder of a JsonText report.
template <typename B>
rt::Task<Response> json_text(ObservabilityStatePtr s, B build) {
  // The wrapper marks the built string as finished JSON, so it is written as it stands and not
  // quoted as a string value. The builder owns its captures, so it carries its settings with it
  // and needs only the SchedulerState when it runs.
  auto builder = [build = std::move(build)](const SchedulerState& st) { return JsonText{build(st)}; };
  co_return co_await fetch_state_json<JsonText>(std::move(s), std::move(builder));
}

}  // namespace

// The text must already be one complete JSON value, because nothing is escaped or checked here.
void JsonText::write_json(velmor_base::JsonWriter& w) const { w.raw(text); }

// The strings are the parameter names that clients put in the query, so renaming one changes the
// interface even if the member keeps its name. handle_spans converts the filled struct to a
// SpansQuery.
void SpansQueryFields::fields(http::QueryFields& f) {
  f.text("name", name);
  f.u64("min_duration_ms", min_duration_ms);
  f.text("task", task);
  f.u64("start_ns", start_ns);
  f.u64("end_ns", end_ns);
  f.u64("limit", limit);
  f.u64("min_span_id", min_span_id);
  f.text("worker", worker);
}

void LogsQueryFields::fields(http::QueryFields& f) {
  f.text("level", level);
  f.text("worker", worker);
  f.text("target", target);
  f.text("message_contains", message_contains);
  f.u64("limit", limit);
  f.u64("since_ns", since_ns);
}

// Gathers what a report needs to reach the workers. Both the span and the log tables are filled
// in, so handle_spans and handle_logs can share this.
FanoutDeps fanout_deps(const SchedulerSide& side) {
  FanoutDeps d;
  d.state = side.state;
  d.connections = side.connections;
  d.span_queries = side.pending_span_queries;
  d.log_queries = side.pending_log_queries;
  return d;
}

rt::Task<Response> handle_erred(ObservabilityStatePtr s, RequestContext, LimitQuery q) {
  // The limit is settled by effective() before the builder is made, so the builder captures just
  // the resulting value and not the query. The other handlers with a LimitQuery do the same.
  auto build = [limit = q.effective()](const SchedulerState& st) { return compute_erred_report(st, limit); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_dashboard_history(ObservabilityStatePtr s, RequestContext) {
  auto build = [](const SchedulerState& st) { return dashboard::history_json(st); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_queued(ObservabilityStatePtr s, RequestContext, LimitQuery q) {
  auto build = [limit = q.effective()](const SchedulerState& st) { return compute_queued_report(st, limit); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_blocked(ObservabilityStatePtr s, RequestContext, LimitQuery q) {
  auto build = [limit = q.effective()](const SchedulerState& st) { return compute_blocked_report(st, limit); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_cohorts(ObservabilityStatePtr s, RequestContext, LimitQuery q) {
  auto build = [limit = q.effective()](const SchedulerState& st) { return compute_cohorts(st, limit); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_groups(ObservabilityStatePtr s, RequestContext, GroupsQuery q) {
  // Metadata is included unless the query turns it off.
  auto build = [metadata = q.metadata.value_or(true)](const SchedulerState& st) { return compute_groups(st, metadata); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_group_detail(ObservabilityStatePtr s, RequestContext, GroupDetailQuery q) {
  // The name is moved into the builder, which then owns the text it looks up and does not refer
  // back to q.
  auto build = [name = std::move(q.name), metadata = q.metadata.value_or(true)](const SchedulerState& st) {
    std::optional<JsonText> out;
    // An empty optional says that compute_group_detail gave no text for this name. This is why the
    // handler uses fetch_state_optional_json where its neighbours use json_text.
    if (auto text = compute_group_detail(st, name, metadata)) out = JsonText{std::move(*text)};
    return out;
  };
  co_return co_await fetch_state_optional_json<JsonText>(std::move(s), std::move(build));
}

rt::Task<Response> handle_groups_graph(ObservabilityStatePtr s, RequestContext, GroupsGraphQuery q) {
  // The two defaults differ: without parameters the graph has all off and metadata on.
  auto build = [all = q.all.value_or(false), metadata = q.metadata.value_or(true)](const SchedulerState& st) {
    return compute_group_graph(st, all, metadata);
  };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_transfers(ObservabilityStatePtr s, RequestContext, LimitQuery q) {
  auto build = [limit = q.effective()](const SchedulerState& st) { return compute_transfers(st, limit); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_transfer_prefixes(ObservabilityStatePtr s, RequestContext) {
  auto build = [](const SchedulerState& st) { return compute_transfer_prefixes(st); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_compression_prefixes(ObservabilityStatePtr s, RequestContext) {
  auto build = [](const SchedulerState& st) { return compute_compression_prefixes(st); };
  co_return co_await json_text(std::move(s), std::move(build));
}

rt::Task<Response> handle_spans(ObservabilityStatePtr s, RequestContext, SpansQueryFields q) {
  // The work is built in two stages: fetch_json supplies the sender, and the job made from it
  // later receives the SchedulerSide. The report travels back through tx rather than as the job's
  // return value.
  auto make_job = [q = SpansQuery(std::move(q))](rt::OneshotSender<SpansReport> tx) mutable {
    // Both closures are mutable because they move q and tx onward. Each is therefore good for one
    // call; a second would pass on a moved-from query and sender.
    return FanoutJob([q = std::move(q), tx = std::move(tx)](const SchedulerSide& side) mutable {
      return compute_spans_report_with_workers(std::move(q), std::move(tx), fanout_deps(side));
    });
  };
  co_return co_await fetch_json<SpansReport, SpansRequest>(std::move(s), std::move(make_job));
}

rt::Task<Response> handle_logs(ObservabilityStatePtr s, RequestContext, LogsQueryFields q) {
  // Follows the same two stages as handle_spans, with the log query and report types.
  auto make_job = [q = LogsQuery(std::move(q))](rt::OneshotSender<LogsReport> tx) mutable {
    return FanoutJob([q = std::move(q), tx = std::move(tx)](const SchedulerSide& side) mutable {
      return compute_logs_report_with_workers(std::move(q), std::move(tx), fanout_deps(side));
    });
  };
  co_return co_await fetch_json<LogsReport, LogsRequest>(std::move(s), std::move(make_job));
}

rt::Task<Response> handle_prometheus_metrics(ObservabilityStatePtr s, RequestContext) {
  auto build = [](const SchedulerState& st) { return compute_prometheus_metrics(st); };
  // The reply is plain text, so this fetches a bare string and builds the response by hand instead
  // of going through json_text.
  auto r = co_await fetch_state<std::string>(std::move(s), std::move(build));
  // On failure the scraper gets only a status derived from the error, with no body that could be
  // taken for metrics.
  if (!r.ok()) co_return Response::empty(fetch_error_status(r.error()));
  Response out;
  out.status = 200;
  out.headers.push_back({"content-type", std::string(kPrometheusContentType)});
  out.body = std::move(r).value();
  co_return out;
}

// Appends to the caller's list and leaves existing entries alone. Each bind call copies s, so the
// routes do not depend on the caller's pointer staying alive.
void add_report_routes(std::vector<ApiRoute>& r, const ObservabilityStatePtr& s) {
  r.push_back({2, "/groups", bind_with<GroupsQuery>(s, handle_groups)});
  r.push_back({3, "/groups/detail", bind_with<GroupDetailQuery>(s, handle_group_detail)});
  r.push_back({4, "/groups/graph", bind_with<GroupsGraphQuery>(s, handle_groups_graph)});
  r.push_back({9, "/logs", bind_with<LogsQueryFields>(s, handle_logs)});
  r.push_back({10, "/spans", bind_with<SpansQueryFields>(s, handle_spans)});
  r.push_back({20, "/queued", bind_with<LimitQuery>(s, handle_queued)});
  r.push_back({21, "/cohorts", bind_with<LimitQuery>(s, handle_cohorts)});
  r.push_back({22, "/transfers", bind_with<LimitQuery>(s, handle_transfers)});
  r.push_back({23, "/transfers/prefixes", bind_plain(s, handle_transfer_prefixes)});
  r.push_back({24, "/compression/prefixes", bind_plain(s, handle_compression_prefixes)});
  r.push_back({25, "/erred", bind_with<LimitQuery>(s, handle_erred)});
  r.push_back({26, "/blocked", bind_with<LimitQuery>(s, handle_blocked)});
  r.push_back({27, "/dashboard/history", bind_plain(s, handle_dashboard_history)});
}

// Builds a separate router that serves /metrics alone. With a single route to bind, the state can
// be moved in rather than copied.
http::Router metrics_router(ObservabilityStatePtr state) {
  http::Router router;
  router.get("/metrics", bind_plain(std::move(state), handle_prometheus_metrics));
  return router;
}

}  // namespace velmor_scheduler::observability
