// The report routes through the router and the request path, over fixture states.
#include <gtest/gtest.h>

#include "../observability_fixture.hpp"
#include "obs_test_util.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/report_routes.hpp"

namespace velmor_scheduler::obs_testing {
namespace {

// Sends one request through the metrics router. The router's state keeps the sending end of the
// queue, while the receiver and the scheduler state go to the helper, so request and answer run on
// one loop inside block_on and no scheduler thread is needed.
http::Response get_metrics(const vcs::SchedulerState& s, std::string target) {
  auto [tx, rx] = observability::make_request_queue();
  auto state = std::make_shared<observability::ObservabilityState>(
      observability::ObservabilityState{std::move(tx), std::make_shared<const observability::Versions>()});
  auto router = observability::metrics_router(state);
  auto loop = velmor_base::rt::make_loop();
  return velmor_base::rt::block_on(*loop, obs_test::get_after_serving(router, std::move(target), rx, s));
}

TEST(ObservabilityReportRoutes, QueriesStatusesAndBodies) {
  Builder b;
  // One group with a single released task and metadata "meta". Its name holds a slash, so the
  // detail route has to be asked for a%2Fb.
  add_group(b, "a/b", {1, 0, 0, 0, 0, 0, 0, 0}, {}, 0, std::string("meta"));
  b.task("x-1");
  erred(b, "x-1", std::string("E"));
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // "" for any body
  };
  // A limit of 0 empties the task list but keeps the totals and the error groups. Repeated,
  // negative or non-numeric values give 400, while unknown parameters are ignored. A missing group
  // name is 400 and an unknown one 404. With metadata=false the detail leaves "meta" out, whereas
  // the graph carries it. One group without edges gives dep_indptr two entries, [0,0].
  const Case cases[] = {
      {"/erred?limit=0", 200,
       R"({"timestamp_ms":0,"total":1,"since_start":1,"returned":0,"tasks":[],"n_groups":1,"groups":[{"signature":"E",)"
       R"("count":1,"n_root":0,"n_messages":1,"prefixes":[{"name":"x","count":1}],"sample_key":"x-1","traceback":"E"}],"n_secondary":0})"},
      {"/erred?limit=x", 400, ""},
      {"/erred?limit=1&limit=2", 400, ""},
      {"/blocked?limit=-1", 400, ""},
      {"/queued?other=1", 200, R"({"timestamp_ms":0,"total":0,"returned":0,"tasks":[]})"},
      {"/groups?metadata=1", 400, ""},
      {"/groups/detail", 400, ""},
      {"/groups/detail?name=nope", 404, ""},
      {"/groups/detail?name=a%2Fb&metadata=false", 200,
       R"({"name":"a/b","prefix":"a/b","example_key":"a/b-0","released":1,"waiting":0,"queued":0,"no_worker":0,)"
       R"("processing":0,"memory":0,"erred":0,"forgotten":0,"total":1,"erred_since_start":0,"finished":0,"finished_forgotten":0,"memory_bytes":0,"cumulative_duration":0.0,)"
       R"("cumulative_bytes":0,"order":0})"},
      {"/groups/graph?all=true", 200,
       R"({"timestamp_ms":0,"names":["a/b"],"prefixes":["a/b"],"state":[0],"total":[1],"metadata":["meta"],)"
       R"("dep_indptr":[0,0],"dep_indices":[],"dep_transfer_recv_logical_bytes":[],"dep_transfer_recv_wire_ns":[],)"
       R"("dep_transfer_recv_msgs":[]})"},
      {"/cohorts", 200, ""},
      {"/transfers?limit=1001", 200, ""},
      {"/transfers/prefixes", 200, R"({"timestamp_ms":0,"prefixes":[]})"},
      {"/compression/prefixes", 200, ""},
      {"/spans?limit=1&limit=1", 400, ""},
      {"/logs?since_ns=abc", 400, ""},
  };
  // The cases share one state, so a route that changed it would disturb the rows after it.
  for (const Case& c : cases) {
    auto r = obs_test::get(*b.s, c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

TEST(PrometheusMetrics, ServedWithItsContentType) {
  Builder b;
  // The query string must not affect the match or the output.
  http::Response r = get_metrics(*b.s, "/metrics?ignored=1");
  EXPECT_EQ(r.status, 200u);
  // Stops the test here if the header is absent, since the next line dereferences the optional.
  ASSERT_TRUE(r.header("content-type").has_value());
  EXPECT_EQ(*r.header("content-type"), "text/plain; version=0.0.4");
  // Comparing with a direct computation shows that the trip through the queue leaves the text
  // unaltered.
  EXPECT_EQ(r.body, observability::compute_prometheus_metrics(*b.s));
}

}  // namespace
}  // namespace velmor_scheduler::obs_testing
