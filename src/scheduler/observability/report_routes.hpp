// Routes of the reports on where work waits, task groups, transfers, errors, spans and logs,
// and the metrics router with the Prometheus text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scheduler/observability/logs.hpp"
#include "scheduler/observability/routes.hpp"
#include "scheduler/observability/spans.hpp"

namespace velmor_scheduler::observability {

// The query strings of these routes, with the fields the framework extracts.
struct GroupsQuery {
  std::optional<bool> metadata;
  void fields(http::QueryFields& f) { f.flag("metadata", metadata); }
};
struct GroupDetailQuery {
  std::string name;
  std::optional<bool> metadata;
  void fields(http::QueryFields& f) {
    f.required_text("name", name);
    f.flag("metadata", metadata);
  }
};
struct GroupsGraphQuery {
  std::optional<bool> all;
  std::optional<bool> metadata;
  void fields(http::QueryFields& f) {
    f.flag("all", all);
    f.flag("metadata", metadata);
  }
};
struct SpansQueryFields : SpansQuery {
  void fields(http::QueryFields& f);
};
struct LogsQueryFields : LogsQuery {
  void fields(http::QueryFields& f);
};

// A report already written as JSON text, replied as it stands.
struct JsonText {
  std::string text;
  void write_json(velmor_base::JsonWriter& w) const;
};

// What a span or log job borrows, from the scheduler side of the request path.
FanoutDeps fanout_deps(const SchedulerSide& side);

rt::Task<http::Response> handle_erred(ObservabilityStatePtr s, http::RequestContext ctx, LimitQuery q);
rt::Task<http::Response> handle_queued(ObservabilityStatePtr s, http::RequestContext ctx, LimitQuery q);
rt::Task<http::Response> handle_blocked(ObservabilityStatePtr s, http::RequestContext ctx, LimitQuery q);
rt::Task<http::Response> handle_dashboard_history(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_cohorts(ObservabilityStatePtr s, http::RequestContext ctx, LimitQuery q);
rt::Task<http::Response> handle_groups(ObservabilityStatePtr s, http::RequestContext ctx, GroupsQuery q);
rt::Task<http::Response> handle_group_detail(ObservabilityStatePtr s, http::RequestContext ctx, GroupDetailQuery q);
rt::Task<http::Response> handle_groups_graph(ObservabilityStatePtr s, http::RequestContext ctx, GroupsGraphQuery q);
rt::Task<http::Response> handle_transfers(ObservabilityStatePtr s, http::RequestContext ctx, LimitQuery q);
rt::Task<http::Response> handle_transfer_prefixes(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_compression_prefixes(ObservabilityStatePtr s, http::RequestContext ctx);
rt::Task<http::Response> handle_spans(ObservabilityStatePtr s, http::RequestContext ctx, SpansQueryFields q);
rt::Task<http::Response> handle_logs(ObservabilityStatePtr s, http::RequestContext ctx, LogsQueryFields q);
rt::Task<http::Response> handle_prometheus_metrics(ObservabilityStatePtr s, http::RequestContext ctx);

// Adds these routes (numbers 2-4, 9, 10, 20-22, 23-26 of the API table) to `routes`.
void add_report_routes(std::vector<ApiRoute>& routes, const ObservabilityStatePtr& state);

// The metrics router: "/metrics" alone.
http::Router metrics_router(ObservabilityStatePtr state);

}  // namespace velmor_scheduler::observability
