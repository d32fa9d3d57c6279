// The HTTP router and query extraction, without sockets.
// GCC 12 misreads the coroutine frames' sized delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/runtime/loop.hpp"
#include "scheduler/http/router.hpp"
#include "scheduler/observability/observability.hpp"

namespace http = velmor_scheduler::http;
namespace rt = velmor_base::rt;
using velmor_scheduler::observability::LimitQuery;

namespace {

// Feeds the raw target, percent escapes included, straight to the router on a fresh loop.
http::Response run(const http::Router& r, http::Method m, std::string_view target) {
  auto loop = rt::make_loop();
  return rt::block_on(*loop, r.handle(http::Request::from_target(m, target)));
}

// Makes a handler whose body names the route and its decoded parameters, as in "task|key=a/b", so
// the status and text show which route matched. The tag lives in the handler stored in the router,
// which outlasts the call in these tests.
http::Handler echo(std::string tag) {
  return [tag](http::RequestContext ctx) -> rt::Task<http::Response> {
    std::string body = tag;
    for (const auto& [n, v] : ctx.params.items) body += "|" + n + "=" + v;
    co_return http::Response::text(200, body);
  };
}

// Covers the three kinds of field: an optional flag that takes only "true" or "false", a required
// text and an optional text. The extractor fills them through fields().
struct FlagQuery {
  std::optional<bool> flag;
  std::string name;
  std::optional<std::string> note;
  void fields(http::QueryFields& f) {
    f.flag("flag", flag);
    f.required_text("name", name);
    f.text("note", note);
  }
};

}  // namespace

TEST(ObservabilityRouter, MatchesParamsNestingMethodsAndFallback) {
  http::Router inner;
  inner.get("/task/{key}", echo("task"));
  inner.get("/task/{key}/dependents", echo("deps"));
  inner.get("/groups", echo("groups"));
  inner.get("/groups/detail", echo("detail"));
  inner.get("/groups/{name}", echo("named"));
  // The nested fallback sees the full path with "/api" still on it, as the expected bodies show.
  inner.fallback([](http::RequestContext ctx) -> rt::Task<http::Response> {
    co_return http::Response::text(404, "api:" + ctx.request.path);
  });
  http::Router outer;
  outer.get("/", echo("index"));
  // The inner router is moved in, so its routes and fallback are registered first.
  outer.nest("/api", std::move(inner));
  outer.fallback(echo("outer"));

  struct Case {
    http::Method method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // The path is split at raw slashes before decoding, so a%2Fb stays one segment and arrives as
  // "a/b". In a path "+" is kept as it is, unlike in a query. A decoded key that is not UTF-8
  // gives 400. A known path with the wrong method gives 405 and does not reach a fallback, and
  // unknown paths under "/api" end in the inner fallback, not the outer one.
  const std::vector<Case> cases = {
      {http::Method::Get, "/", 200, "index"},
      {http::Method::Get, "/api/task/a%2Fb", 200, "task|key=a/b"},
      {http::Method::Get, "/api/task/a/b", 404, "api:/api/task/a/b"},  // raw "/" splits the segment
      {http::Method::Get, "/api/task/x+y%20z", 200, "task|key=x+y z"},
      {http::Method::Get, "/api/task/k/dependents", 200, "deps|key=k"},
      {http::Method::Get, "/api/task/", 404, "api:/api/task/"},  // an empty segment is no parameter
      {http::Method::Get, "/api/task/%FF", 400, ""},
      {http::Method::Get, "/api/groups/detail", 200, "detail"},  // literal beats parameter
      {http::Method::Get, "/api/groups/other", 200, "named|name=other"},
      {http::Method::Get, "/api/groups/", 404, "api:/api/groups/"},  // trailing slash is another path
      {http::Method::Head, "/api/groups", 200, ""},
      {http::Method::Post, "/api/groups", 405, ""},
      {http::Method::Get, "/api/nothing", 404, "api:/api/nothing"},
      {http::Method::Get, "/elsewhere", 200, "outer"},
  };
  for (const auto& c : cases) {
    auto r = run(outer, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The text of a 400 reply is left open.
    if (c.status != 400) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // HEAD is listed although only GET was registered, because a GET route also serves HEAD.
  auto r = run(outer, http::Method::Post, "/api/groups");
  EXPECT_EQ(r.header("allow").value_or(""), "GET,HEAD");
  EXPECT_FALSE(r.header("content-type"));
  // HEAD drops the body but keeps the headers that GET would send.
  auto head = run(outer, http::Method::Head, "/api/groups");
  EXPECT_EQ(head.header("content-type").value_or(""), "text/plain; charset=utf-8");
}

TEST(ObservabilityRouter, MiddlewareWrapsRoutesAndFallbackRegisteredBefore) {
  http::Router r;
  r.get("/a", echo("a"));
  r.fallback(echo("fb"));
  // The layer calls the inner handler first and then edits its response, so the brackets mark each
  // reply that went through it.
  r.layer([](http::RequestContext ctx, http::Next next) -> rt::Task<http::Response> {
    auto resp = co_await next(std::move(ctx));
    resp.body = "[" + resp.body + "]";
    co_return resp;
  });
  // Registered after the layer, so its reply comes back without brackets.
  r.get("/b", echo("b"));
  EXPECT_EQ(run(r, http::Method::Get, "/a").body, "[a]");
  EXPECT_EQ(run(r, http::Method::Get, "/zzz").body, "[fb]");
  EXPECT_EQ(run(r, http::Method::Get, "/b").body, "b");
}

TEST(ObservabilityQuery, LimitAndTypedFields) {
  struct Case {
    std::string query;
    bool ok;
    uint64_t effective;
  };
  // No limit means 50, and larger values are cut to 1000 rather than refused. The largest 64-bit
  // number still parses and is then cut, while one more overflows and gives 400. Values are
  // percent-decoded before parsing, so %31%30 is 10. Only a repeated known field is an error;
  // repeated unknown ones and empty pieces between "&" are skipped.
  const std::vector<Case> limit_cases = {
      {"", true, 50},
      {"limit=0", true, 0},
      {"limit=1000", true, 1000},
      {"limit=1001", true, 1000},
      {"limit=18446744073709551615", true, 1000},
      {"limit=18446744073709551616", false, 0},
      {"limit=x", false, 0},
      {"limit=-1", false, 0},
      {"limit=", false, 0},
      {"limit=%31%30", true, 10},
      {"limit=1&limit=2", false, 0},
      {"other=1", true, 50},
      {"other=1&other=2&limit=7", true, 7},
      {"&&limit=3&", true, 3},
  };
  for (const auto& c : limit_cases) {
    auto q = http::extract_query<LimitQuery>(http::Request::from_target(http::Method::Get, "/x?" + c.query));
    // Must be an ASSERT, since the branch below reads the value or the error according to the
    // expected outcome.
    ASSERT_EQ(q.ok(), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(q.value().effective(), c.effective) << c.query;
    } else {
      EXPECT_EQ(q.error().status, 400u) << c.query;
    }
  }
  struct FlagCase {
    std::string query;
    bool ok;
    std::optional<bool> flag;
    std::string name;
  };
  // Flags are matched exactly, so "1" and "True" fail. A name without "=" counts as present and
  // empty, which satisfies a required field. In queries "+" is a space, a malformed escape such as
  // %zz stays as written, and a byte that is not UTF-8 becomes the replacement character instead
  // of an error.
  const std::vector<FlagCase> flag_cases = {
      {"name=a&flag=true", true, true, "a"},
      {"name=a&flag=false", true, false, "a"},
      {"name=a&flag=1", false, std::nullopt, ""},
      {"name=a&flag=True", false, std::nullopt, ""},
      {"flag=true", false, std::nullopt, ""},  // required name missing
      {"name=a+b%2Fc", true, std::nullopt, "a b/c"},
      {"name=%zz", true, std::nullopt, "%zz"},
      {"name=%FF", true, std::nullopt, "\xEF\xBF\xBD"},
      {"name", true, std::nullopt, ""},
  };
  for (const auto& c : flag_cases) {
    auto q = http::extract_query<FlagQuery>(http::Request::from_target(http::Method::Get, "/x?" + c.query));
    ASSERT_EQ(q.ok(), c.ok) << c.query;
    // A failed extraction has no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(q.value().flag, c.flag) << c.query;
    EXPECT_EQ(q.value().name, c.name) << c.query;
  }
}
