// A small HTTP router for the dashboard's API: path patterns with single-segment `{name}`
// parameters, nesting under a prefix, a fallback for unmatched paths, middleware around every
// route, HEAD answered like GET without a body, 405 for other methods on a known path, and
// typed query extraction. It holds no socket code: the server hands it a parsed `Request` and
// writes back the `Response`, so handlers compile and test without any network layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime/runtime.hpp"

namespace velmor_scheduler::http {

namespace rt = velmor_base::rt;

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET" → Get and so on (exact, upper case); anything else is Other.
Method parse_method(std::string_view name);
std::string_view method_name(Method m);

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string path;   // raw (still percent-encoded), without the query
  std::string query;  // raw text after the first '?', empty when none
  std::vector<Header> headers;
  std::string body;

  // Splits a request target ("/a/b?x=1") into path and query.
  static Request from_target(Method m, std::string_view target);
  // The first header of that name (compared without regard to case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  static Response json(std::string body);
  static Response text(unsigned status, std::string body);
  // A bare status: no body, no content type.
  static Response empty(unsigned status);
  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string_view name, std::string value);
};

// Path parameters of the matched route, percent-decoded, in pattern order.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> items;
  // The value of `name`; empty text when the pattern has no such parameter.
  const std::string& get(std::string_view name) const;
};

// What a handler is given. Handlers are coroutines on the server's loop; the context is theirs.
struct RequestContext {
  Request request;
  PathParams params;
};

using Handler = std::function<rt::Task<Response>(RequestContext)>;
// Calls the rest of the chain (the route's handler, or the next middleware).
using Next = std::function<rt::Task<Response>(RequestContext)>;
using Middleware = std::function<rt::Task<Response>(RequestContext, Next)>;

class Router {
 public:
  // Registers `handler` for `method` on `pattern` ("/task/{key}/dependents"). A pattern starts
  // with "/"; a segment "{name}" matches exactly one non-empty raw segment, which is then
  // percent-decoded ("+" stays "+"; an encoded "/" belongs to the segment). Where several
  // patterns match, the one with more literal segments wins, then the one registered first.
  Router& route(Method method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler handler) { return route(Method::Get, pattern, std::move(handler)); }

  // Serves every route of `inner` under `prefix` ("/api"): its paths are the prefix followed by
  // the inner pattern. The inner fallback, when set, answers unmatched paths at or below the
  // prefix. Middleware already applied to `inner` stays on its routes only.
  Router& nest(std::string_view prefix, Router inner);

  // Answers paths no route matches (any method). Without one they get a bare 404.
  Router& fallback(Handler handler);

  // Wraps every route and fallback registered so far (the outermost layer is the last added).
  Router& layer(Middleware middleware);

  // Routes `request`. HEAD on a GET route runs the GET handler and drops the body; another
  // method on a known path is 405 with an "allow" header; a parameter that does not decode to
  // valid UTF-8 is 400.
  rt::Task<Response> handle(Request request) const;

  std::size_t route_count() const { return routes_.size(); }

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    Method method;
    std::vector<Segment> segments;
    std::size_t literals = 0;
    Handler handler;
  };
  struct Fallback {
    std::vector<Segment> prefix;  // literal segments the path must start with
    Handler handler;
  };
  static std::vector<Segment> parse_pattern(std::string_view pattern);

  std::vector<Route> routes_;
  std::vector<Fallback> fallbacks_;  // nested ones first (longest prefix wins), own last
};

// ---------------------------------------------------------------------------
// Decoding.

// Percent-decodes a path segment: "%" and two hex digits become that byte; anything else,
// "+" and malformed escapes included, stays as it is. None when the bytes are not UTF-8.
std::optional<std::string> percent_decode_path(std::string_view raw);
// Form-decodes a query name or value: "+" is a space, "%" and two hex digits one byte;
// malformed escapes stay as they are; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view raw);

// ---------------------------------------------------------------------------
// Typed query extraction.
//
// A query type lists its fields:
//
//   struct LimitQuery {
//     std::optional<uint64_t> limit;
//     void fields(QueryFields& f) { f.u64("limit", limit); }
//   };
//
// Pairs of other names are ignored; a known name given twice, a value that does not parse, or a
// required field left out is refused (400). Absent optional fields stay absent.
class QueryFields {
 public:
  // An unsigned decimal integer (digits only, fits in 64 bits).
  void u64(std::string_view name, std::optional<uint64_t>& out);
  void required_u64(std::string_view name, uint64_t& out);
  // Exactly "true" or "false".
  void flag(std::string_view name, std::optional<bool>& out);
  void text(std::string_view name, std::optional<std::string>& out);
  void required_text(std::string_view name, std::string& out);

  // Fills the registered fields from a raw query string; the error is the rejection text.
  velmor_base::Result<void, std::string> parse(std::string_view raw);

 private:
  enum class Kind { U64, RequiredU64, Flag, Text, RequiredText };
  struct Field {
    std::string_view name;
    Kind kind;
    void* out;
    bool seen = false;
  };
  std::vector<Field> fields_;
};

// The query of `request` as `Q`, or the 400 response refusing it.
template <typename Q>
velmor_base::Result<Q, Response> extract_query(const Request& request) {
  Q q{};
  QueryFields f;
  q.fields(f);
  auto r = f.parse(request.query);
  if (!r.ok()) return velmor_base::Err(Response::text(400, "Failed to deserialize query string: " + r.error()));
  return q;
}

namespace detail {
// A coroutine owning its arguments: the calling lambda may be gone before it first runs.
template <typename Q, typename F>
rt::Task<Response> run_with_query(F f, RequestContext ctx) {
  auto q = extract_query<Q>(ctx.request);
  if (!q.ok()) co_return std::move(q).error();
  co_return co_await f(std::move(ctx), std::move(q).value());
}
}  // namespace detail

// A handler that is given its extracted query (`f(RequestContext, Q)` returning
// Task<Response>); the framework answers 400 before it runs when the query does not extract.
template <typename Q, typename F>
Handler with_query(F f) {
  return [f = std::move(f)](RequestContext ctx) { return detail::run_with_query<Q>(f, std::move(ctx)); };
}

}  // namespace velmor_scheduler::http
