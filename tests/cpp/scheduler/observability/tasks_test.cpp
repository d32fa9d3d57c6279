// "/tasks", "/task/{key}" and the two relation routes over fixture states.
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "obs_test_util.hpp"
#include "scheduler/observability/tasks.hpp"

using namespace velmor_core::scheduler::testing;
namespace vs = velmor_core::scheduler;
namespace obs = velmor_scheduler::observability;
namespace http = velmor_scheduler::http;
using S = velmor_core::SchedulerTaskState;

namespace {

// Lets the tests compare the order of rows without spelling out whole bodies. It works on text and
// counts brackets inside strings too, so it suits only fixtures whose strings have none.
std::string keys_of(const std::string& body, std::string_view list) {
  // The "key" values inside the named list, joined by ",".
  const auto start = body.find("\"" + std::string(list) + "\":[");
  if (start == std::string::npos) return "<none>";
  int depth = 0;
  // The quotes, colon and bracket add four characters to the name, so end - 1 is the opening "[".
  // For "tasks" found at 0, end is 9 and the bracket is at 8. The scan starts there with depth 1
  // and stops where the depth returns to 0.
  size_t end = start + list.size() + 4;
  for (size_t i = end - 1; i < body.size(); ++i) {
    if (body[i] == '[' || body[i] == '{') ++depth;
    if (body[i] == ']' || body[i] == '}') --depth;
    if (depth == 0) {
      end = i;
      break;
    }
  }
  std::string out;
  const std::string part = body.substr(start, end - start);
  // The pattern includes the opening brace, so "parent_key" is not picked up. It is eight
  // characters long, which puts p + 8 on the first letter of the key.
  for (size_t p = part.find("{\"key\":\""); p != std::string::npos; p = part.find("{\"key\":\"", p + 1)) {
    const size_t b = p + 8;
    if (!out.empty()) out += ',';
    out += part.substr(b, part.find('"', b) - b);
  }
  return out;
}

}  // namespace

// Five tasks in five different states, with prefixes inc (2), add (2) and Inc (1), so each filter
// has a distinct count to hit.
TEST(ObservabilityTasks, ListFilters) {
  Builder b;
  b.worker("tcp://a:1", 4);
  b.worker("tcp://b:1", 4);
  b.task("inc-1");
  b.in_memory("inc-1", 8, {"tcp://a:1"});
  b.task("inc-2");
  b.processing("inc-2", "tcp://b:1");
  b.task("add-1");
  b.s->set_task_state("add-1", S::NoWorker);
  b.task("add-2");
  b.s->set_task_state("add-2", S::Erred);
  b.task("Inc-9");
  Builder empty;

  // total counts the matches before the limit is applied and rows what is left after it.
  struct Case {
    const Builder* fixture;
    std::string query;
    uint64_t total;
    size_t rows;
  };
  // State names are trimmed and compared without regard to case, so " MEMORY" followed by a tab
  // matches. An unknown name such as no_worker, or an empty list, matches nothing instead of
  // failing. Prefixes are case-sensitive. A worker matches both the task it is processing and the
  // one it holds in memory. Commas widen a filter, while separate filters must all hold: inc-2 is
  // on b but not in memory, giving 0.
  const std::vector<Case> cases = {
      {&empty, "", 0, 0},
      {&b, "", 5, 5},
      {&b, "limit=0", 5, 0},
      {&b, "limit=2", 5, 2},
      {&b, "state=memory", 1, 1},
      {&b, "state=%20MEMORY%09", 1, 1},
      {&b, "state=Memory", 1, 1},
      {&b, "state=noworker,erred", 2, 2},
      {&b, "state=no_worker", 0, 0},
      {&b, "state=", 0, 0},
      {&b, "prefix=inc", 2, 2},
      {&b, "prefix=Inc", 1, 1},
      {&b, "prefix=inc,add", 4, 4},
      {&b, "worker=tcp%3A%2F%2Fa%3A1", 1, 1},
      {&b, "worker=tcp%3A%2F%2Fb%3A1", 1, 1},
      {&b, "worker=tcp%3A%2F%2Fb%3A1&state=memory", 0, 0},
  };
  for (const auto& c : cases) {
    // Each query goes through the route and through a direct computation, which ties the text of
    // the body to the report's fields.
    auto r = obs_test::get(*c.fixture->s, "/tasks?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query;
    auto report = obs::compute_tasks(*c.fixture->s, http::extract_query<obs::TasksQuery>(
                                                         http::Request::from_target(http::Method::Get, "/t?" + c.query))
                                                         .value());
    EXPECT_EQ(report.total_matching, c.total) << c.query;
    EXPECT_EQ(report.tasks.size(), c.rows) << c.query;
    EXPECT_NE(r.body.find("\"total_matching\":" + std::to_string(c.total) + "}"), std::string::npos) << r.body;
  }
  EXPECT_EQ(obs_test::get(*b.s, "/tasks?limit=1&limit=2").status, 400u);

  Builder many;
  for (int i = 0; i < 150; ++i) many.task("t-" + std::to_string(i));
  // Without a limit the list stops at 20 rows, and a limit of 500 is cut to 100; 150 tasks are
  // enough to show both.
  EXPECT_EQ(obs::compute_tasks(*many.s, {}).tasks.size(), 20u);
  obs::TasksQuery big;
  big.limit = 500;
  EXPECT_EQ(obs::compute_tasks(*many.s, big).tasks.size(), 100u);

  auto one = obs_test::get(*b.s, "/tasks?state=memory");
  EXPECT_EQ(one.body, R"({"timestamp_ms":0,"tasks":[{"key":"inc-1","prefix":"inc","state":"Memory","nbytes":8,)"
                      R"("worker":"tcp://a:1","n_dependencies":0,"n_dependents":0,"duration_avg":-1.0}],"total_matching":1})");
}

TEST(ObservabilityTasks, DetailTreesAndWorkerFallback) {
  Builder b;
  // top-0 → n-0 → five dependencies of sizes 10, 50, 20, 40, 30.
  const std::vector<std::pair<std::string, int64_t>> sized = {{"d-1", 10}, {"d-2", 50}, {"d-3", 20}, {"d-4", 40}, {"d-5", 30}};
  for (const auto& [k, n] : sized) b.task(k).nbytes = n;
  b.task("n-0", {"d-1", "d-2", "d-3", "d-4", "d-5"});
  b.task("top-0", {"n-0"});
  // Diamond: a depends on b and c, both depend on d.
  b.task("dd-0");
  b.task("db-0", {"dd-0"});
  b.task("dc-0", {"dd-0"});
  b.task("da-0", {"db-0", "dc-0"});
  // A chain of 25: c-0 → c-1 → … → c-24.
  b.task("c-24");
  // Built from the far end, so that each dependency has its record before the task that names it.
  for (int i = 23; i >= 0; --i) b.task("c-" + std::to_string(i), {"c-" + std::to_string(i + 1)});
  // A finished task released since: the detail falls back to its newest event's worker.
  b.task("f-0");
  // Completion is the newer of the two events about f-0, so its worker wins over the one where the
  // task was placed. The last event names no task and has to be passed over.
  b.s->events.push(vs::event::Placed{vs::NoDeps{}, K("f-0"), W("tcp://old:1")});
  b.s->events.push(vs::event::TaskCompleted{K("f-0"), W("tcp://done:1"), 1, 1});
  b.s->events.push(vs::event::WorkerAdded{W("tcp://x:1")});

  auto top = obs_test::get(*b.s, "/task/top-0");
  ASSERT_EQ(top.status, 200u);
  // Only the three largest of the five dependencies are listed: 50, 40 and 30 bytes, that is d-2,
  // d-4, d-5. has_more_deps on n-0 tells the reader that some were left out.
  EXPECT_EQ(keys_of(top.body, "dependency_tree"), "n-0,d-2,d-4,d-5");
  EXPECT_NE(top.body.find(R"("depth":0,"parent_key":null,"has_more_deps":true})"), std::string::npos);
  EXPECT_NE(top.body.find(R"("depth":1,"parent_key":"n-0","has_more_deps":false})"), std::string::npos);
  EXPECT_NE(top.body.find(R"("dependents_tree":[])"), std::string::npos);

  auto diamond = obs_test::get(*b.s, "/task/da-0");
  // The walk goes level by level and lists each task once. dd-0 is reachable through both branches
  // and is credited to db-0, which is visited first.
  EXPECT_EQ(keys_of(diamond.body, "dependency_tree"), "db-0,dc-0,dd-0");
  EXPECT_NE(diamond.body.find(R"({"key":"dd-0","prefix":"dd","state":"Released","nbytes":0,"worker":null,)"
                              R"("n_dependencies":0,"n_dependents":2,"duration_avg":-1.0},"depth":1,"parent_key":"db-0")"),
            std::string::npos);
  auto dd = obs_test::get(*b.s, "/task/dd-0");
  // The same walk upwards: both direct dependents come before da-0, one level further.
  EXPECT_EQ(keys_of(dd.body, "dependents_tree"), "db-0,dc-0,da-0");

  auto chain = obs::compute_task_detail(*b.s, "c-0");
  ASSERT_TRUE(chain);
  // The tree ends after 20 rows. Depth starts at 0 with c-1, so the last row is c-20 at depth 19.
  EXPECT_EQ(chain->dependency_tree.size(), 20u);
  EXPECT_EQ(chain->dependency_tree.back().task.key, "c-20");
  EXPECT_EQ(chain->dependency_tree.back().depth, 19u);

  auto f = obs_test::get(*b.s, "/task/f-0");
  EXPECT_NE(f.body.find(R"("task":{"key":"f-0","prefix":"f","state":"Released","nbytes":0,"worker":"tcp://done:1",)"),
            std::string::npos)
      << f.body;
  b.task("w-0", {"f-0"});
  // The fallback to the event log belongs to the detail view alone; as a dependency row the same
  // f-0 has no worker.
  auto rel = obs_test::get(*b.s, "/task/w-0/dependencies");
  EXPECT_NE(rel.body.find(R"("worker":null)"), std::string::npos);

  EXPECT_EQ(obs_test::get(*b.s, "/task/nope-0").status, 404u);
  EXPECT_EQ(obs_test::get(*b.s, "/task/nope-0/dependents").status, 404u);

  // Thirty keys waited on give twenty rows.
  auto& waiter = b.task("wt-0");
  // The set is filled directly, without making these keys dependencies. c-25 to c-29 have no task
  // record.
  for (int i = 0; i < 30; ++i) waiter.waiting_on.insert(K("c-" + std::to_string(i)));
  EXPECT_EQ(obs::compute_task_detail(*b.s, "wt-0")->waiting_on.size(), 20u);
}

// Both relation routes cut the list to the limit first and sort afterwards, so a small limit does
// not return the largest entries overall.
TEST(ObservabilityTasks, RelationsSelectThenSort) {
  Builder b;
  b.worker("tcp://a:1", 2);
  b.task("m-1");
  b.in_memory("m-1", 100, {"tcp://a:1"});
  b.task("s-1").nbytes = 5;
  b.task("s-2").nbytes = 50;
  b.task("x-0", {"m-1", "s-1", "gone-1", "s-2"});  // gone-1 has no task record
  // Sizes 0, 10 and 20. Together with x-0 they give m-1 its four dependents.
  for (int i = 0; i < 3; ++i) b.task("u-" + std::to_string(i), {"m-1"}).nbytes = i * 10;

  // Tasks not in memory come first, larger ones ahead, and those in memory last. So m-1 is at the
  // end despite its 100 bytes. The key without a record is still listed and counted, as Unknown
  // with size 0.
  auto deps = obs_test::get(*b.s, "/task/x-0/dependencies");
  EXPECT_EQ(deps.body,
            R"({"timestamp_ms":0,"key":"x-0","total":4,"returned":4,"tasks":[)"
            R"({"key":"s-2","prefix":"s","state":"Released","nbytes":50,"worker":null,"n_dependencies":0,"n_dependents":1,"duration_avg":-1.0},)"
            R"({"key":"s-1","prefix":"s","state":"Released","nbytes":5,"worker":null,"n_dependencies":0,"n_dependents":1,"duration_avg":-1.0},)"
            R"({"key":"gone-1","prefix":"gone","state":"Unknown","nbytes":0,"worker":null,"n_dependencies":0,"n_dependents":0,"duration_avg":-1.0},)"
            R"({"key":"m-1","prefix":"m","state":"Memory","nbytes":100,"worker":"tcp://a:1","n_dependencies":0,"n_dependents":4,"duration_avg":-1.0}]})");
  // The first two entries of the list are taken, then sorted.
  EXPECT_EQ(keys_of(obs_test::get(*b.s, "/task/x-0/dependencies?limit=2").body, "tasks"), "s-1,m-1");
  auto zero = obs_test::get(*b.s, "/task/x-0/dependencies?limit=0");
  EXPECT_EQ(zero.body, R"({"timestamp_ms":0,"key":"x-0","total":4,"returned":0,"tasks":[]})");
  auto dependents = obs::compute_dependents(*b.s, "m-1", 50);
  ASSERT_TRUE(dependents);
  EXPECT_EQ(dependents->total, 4u);
  // The four dependents are all Released, so size alone decides and u-2 leads with 20 bytes.
  EXPECT_EQ(dependents->tasks.front().key, "u-2");
  for (size_t i = 1; i < dependents->tasks.size(); ++i)
    EXPECT_GE(dependents->tasks[i - 1].nbytes, dependents->tasks[i].nbytes);

  Builder wide;
  wide.task("hub-0");
  for (int i = 0; i < 1200; ++i) wide.task("leaf-" + std::to_string(i), {"hub-0"});
  // total keeps the real number, 1200, while returned follows the limit, which the route cuts from
  // 5000 to 1000.
  EXPECT_EQ(obs::compute_dependents(*wide.s, "hub-0", 50)->returned, 50u);
  auto capped = obs_test::get(*wide.s, "/task/hub-0/dependents?limit=5000");
  EXPECT_NE(capped.body.find(R"("total":1200,"returned":1000,)"), std::string::npos);
}

TEST(ObservabilityTasks, GroupFieldsAndErrorText) {
  Builder b;
  auto& t = b.task("g-1");
  vs::SchedTaskGroup g;
  g.group.name = W("grp");
  b.s->groups.push_back(g);
  // The id is an index into groups, and the group just added sits at 0.
  t.group_id = 0;
  t.traceback = W("boom");
  auto info = obs_test::get(*b.s, "/task/g-1");
  // With no metadata set, the field is left out instead of being written as null; the check after
  // the assignment below shows where it goes. The stored traceback comes out as exception_text.
  EXPECT_NE(info.body.find(R"("task":{"key":"g-1","prefix":"g","group":"grp","state":"Released",)"), std::string::npos);
  EXPECT_NE(info.body.find(R"("duration_avg":-1.0,"exception_text":"boom"})"), std::string::npos);
  b.s->groups[0].group_metadata = "meta";
  EXPECT_NE(obs_test::get(*b.s, "/task/g-1").body.find(R"("group":"grp","group_metadata":"meta",)"), std::string::npos);
  // A key holding "/" is found only percent-encoded.
  b.task("a/b-1");
  EXPECT_EQ(obs_test::get(*b.s, "/task/a%2Fb-1").status, 200u);
  // The raw slash makes two segments, which match no route.
  EXPECT_EQ(obs_test::get(*b.s, "/task/a/b-1").status, 404u);
}
