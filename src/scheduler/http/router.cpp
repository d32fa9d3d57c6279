// GCC 12 misreads the coroutine frames' sized delete as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "scheduler/http/router.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"

namespace velmor_scheduler::http {

using rt::Task;

namespace {

// Method::Other has no row, so both lookups below reach it by falling through: "PROPFIND" parses
// to Other, and Other prints as "OTHER", not as the text that came in.
constexpr std::array<std::pair<std::string_view, Method>, 7> kMethods{{
    {"GET", Method::Get},
    {"HEAD", Method::Head},
    {"POST", Method::Post},
    {"PUT", Method::Put},
    {"DELETE", Method::Delete},
    {"PATCH", Method::Patch},
    {"OPTIONS", Method::Options},
}};

// Folds ASCII letters by hand, so the locale has no say and bytes outside A-Z must match exactly.
// The size test comes first because the loop indexes b by a's length.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns -1 for a character that is not a hex digit; unescape relies on that sign to leave a
// malformed escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes (and "+" as a space when `plus_is_space`); malformed escapes stay.
std::string unescape(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Both digits must lie inside the text. In "a%2" the "%" is at 1 and 1 + 2 < 3 fails, so it is
    // copied as it is.
    if (c == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes all three characters. The decoded byte is not
        // looked at again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// The raw segments of a path: "/a/b" → {"a", "b"}, "/" → {""}, "/a/" → {"a", ""}.
std::vector<std::string_view> split_path(std::string_view path) {
  // The segments are views into the caller's text, which must stay unchanged for as long as they
  // are used.
  std::vector<std::string_view> out;
  // Only one leading slash goes: "//a" gives {"", "a"}. An empty path gives {""}, the same as "/".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    // The push comes before the end test, so the text after the last slash is kept even when
    // empty; that makes "/a/" differ from "/a".
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Continues a middleware chain; a coroutine owning its arguments.
Task<Response> call_layer(Middleware mw, Handler inner, RequestContext ctx) {
  // mw and inner live in this coroutine's frame until the awaited task is done. A middleware that
  // is itself a capturing coroutine lambda needs that, since its captures belong to the callable.
  co_return co_await mw(std::move(ctx), std::move(inner));
}

// The lambda is not mutable, so each call copies mw and inner into call_layer instead of moving
// them out. The same handler can therefore serve many requests, also while earlier ones are still
// suspended.
Handler wrap(const Middleware& mw, Handler inner) {
  return [mw, inner = std::move(inner)](RequestContext ctx) { return call_layer(mw, inner, std::move(ctx)); };
}

// Takes the handler by value so that it stays alive across the await. Status and headers remain as
// the GET handler set them; just the body is emptied.
Task<Response> without_body(Handler h, RequestContext ctx) {
  Response r = co_await h(std::move(ctx));
  r.body.clear();
  co_return r;
}

}  // namespace

Method parse_method(std::string_view name) {
  for (const auto& [text, m] : kMethods)
    if (text == name) return m;
  return Method::Other;
}

std::string_view method_name(Method m) {
  for (const auto& [text, mm] : kMethods)
    if (mm == m) return text;
  return "OTHER";
}

Request Request::from_target(Method m, std::string_view target) {
  Request r;
  r.method = m;
  // The first "?" splits: "/a?x=1?y" gives the query "x=1?y". "/a" and "/a?" both end up with an
  // empty query.
  const auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  return r;
}

// The view points into headers, so it goes stale when that header is changed or the request is
// moved from or destroyed.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Response Response::json(std::string body) {
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Overwrites the first header that matches without regard to case and leaves its stored name
// alone; further ones of the same name stay. A new header is added with its name in lower case.
void Response::set_header(std::string_view name, std::string value) {
  for (auto& h : headers)
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  headers.push_back({velmor_base::ascii_lower(name), std::move(value)});
}

const std::string& PathParams::get(std::string_view name) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string kEmpty;
  for (const auto& [n, v] : items)
    if (n == name) return v;
  return kEmpty;
}

// Validity is checked on the decoded bytes, since escapes can spell what the raw text does not
// show: "%C3%A9" passes, "%FF" gives nullopt.
std::optional<std::string> percent_decode_path(std::string_view raw) {
  std::string out = unescape(raw, false);
  if (!velmor_base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string form_decode(std::string_view raw) {
  std::string bytes = unescape(raw, true);
  if (velmor_base::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    // Reached when the bytes as a whole are not valid. Good sequences are copied unchanged; where
    // decoding fails, one byte is replaced and the scan resumes at the next, so "%FFa" becomes
    // U+FFFD and "a".
    if (auto c = velmor_base::decode_utf8_at(bytes, i, len)) {
      out.append(bytes, i, len);
      i += len;
    } else {
      velmor_base::append_utf8(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Router.

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (auto seg : split_path(pattern)) {
    // The braces must enclose the whole segment: "a{b}" is a literal. "{}" is a parameter with an
    // empty name.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}')
      out.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
    else
      out.push_back({std::string(seg), false});
  }
  return out;
}

Router& Router::route(Method method, std::string_view pattern, Handler handler) {
  Route r{method, parse_pattern(pattern), 0, std::move(handler)};
  // This count ranks matching patterns in handle: "/task/{key}/dependents" has 2. The pattern "/"
  // has 1, its single empty segment being a literal.
  r.literals = static_cast<std::size_t>(std::count_if(r.segments.begin(), r.segments.end(), [](const Segment& s) { return !s.param; }));
  routes_.push_back(std::move(r));
  return *this;
}

// Takes inner apart: its routes and fallbacks are moved here with their segments put behind the
// prefix, so a later layer() on this router wraps them too.
Router& Router::nest(std::string_view prefix, Router inner) {
  std::vector<Segment> pre = parse_pattern(prefix);
  // "/" parses to one empty literal. Without dropping it, "/a" nested under "/" would become {"",
  // "a"} and match "//a" instead of "/a".
  if (pre.size() == 1 && pre.front().text.empty() && !pre.front().param) pre.clear();
  for (auto& r : inner.routes_) {
    std::vector<Segment> segs = pre;
    const bool root = r.segments.size() == 1 && !r.segments.front().param && r.segments.front().text.empty();
    // An inner "/" adds no segment of its own: under "/api" it becomes {"api"}, which serves
    // "/api" and not "/api/". With no prefix its empty segment must stay, or the route would have
    // no segments and match nothing.
    if (!root || segs.empty()) segs.insert(segs.end(), r.segments.begin(), r.segments.end());
    r.segments = std::move(segs);
    r.literals += pre.size();
    // The inner root's empty literal was counted by route() but is not in the joined pattern: "/"
    // under "/api" is 1 + 1 - 1 = 1.
    if (root && !pre.empty()) r.literals -= 1;
    routes_.push_back(std::move(r));
  }
  std::vector<Fallback> nested;
  for (auto& f : inner.fallbacks_) {
    std::vector<Segment> segs = pre;
    segs.insert(segs.end(), f.prefix.begin(), f.prefix.end());
    nested.push_back({std::move(segs), std::move(f.handler)});
  }
  // Goes in front of what is there. handle keeps the first of equally long prefixes, so nesting
  // twice under one prefix lets the later fallback answer.
  fallbacks_.insert(fallbacks_.begin(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
  return *this;
}

Router& Router::fallback(Handler handler) {
  // An empty prefix marks the router's own fallback. A second call replaces its handler, and
  // layers added earlier do not wrap the new one.
  auto own = std::find_if(fallbacks_.begin(), fallbacks_.end(), [](const Fallback& f) { return f.prefix.empty(); });
  if (own != fallbacks_.end())
    own->handler = std::move(handler);
  else
    fallbacks_.push_back({{}, std::move(handler)});
  return *this;
}

Router& Router::layer(Middleware middleware) {
  // Wraps in place, so routes added afterwards stay bare. The 400, 404 and 405 answers that handle
  // builds itself do not pass through any middleware.
  for (auto& r : routes_) r.handler = wrap(middleware, std::move(r.handler));
  for (auto& f : fallbacks_) f.handler = wrap(middleware, std::move(f.handler));
  return *this;
}

// One pass over the routes finds the best path match with a fitting method, the best with any
// method, and the methods to advertise. The answer is then tried in order: the route's handler,
// 405, the longest matching fallback, 404. The task uses the router through this, so the router
// must outlive it.
Task<Response> Router::handle(Request request) const {
  // Split while still encoded, so "%2F" does not make a new segment. Literals are compared raw
  // too: "/t%61sk" does not match "/task".
  const auto segs = split_path(request.path);
  const Route* best = nullptr;        // best path match whose method fits
  const Route* best_any = nullptr;    // best path match of any method
  std::vector<Method> allowed;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segs.size() && match; ++i) {
      const auto& s = r.segments[i];
      match = s.param ? !segs[i].empty() : segs[i] == s.text;
    }
    if (!match) continue;
    // A more specific pattern makes the methods gathered so far irrelevant. With GET "/task/{key}"
    // and POST "/task/list", a DELETE on "/task/list" is told POST alone.
    if (!best_any || r.literals > best_any->literals) {
      best_any = &r;
      allowed.clear();
    }
    if (&r == best_any || r.literals == best_any->literals) {
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
    }
    const bool fits = r.method == request.method || (request.method == Method::Head && r.method == Method::Get);
    if (!fits) continue;
    // An exact method beats HEAD served by GET; more literal segments beat fewer.
    if (!best || r.literals > best->literals ||
        (r.literals == best->literals && r.method == request.method && best->method != request.method))
      best = &r;
  }
  // A fitting route that is less specific than the best path match does not step in. In the same
  // example, GET "/task/list" has best at 1 literal and best_any at 2, so it gets 405.
  if (best && (!best_any || best->literals >= best_any->literals)) {
    RequestContext ctx;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& s = best->segments[i];
      if (!s.param) continue;
      auto decoded = percent_decode_path(segs[i]);
      if (!decoded) co_return Response::text(400, "Invalid URL: path parameter `" + s.text + "` is not valid UTF-8");
      ctx.params.items.emplace_back(s.text, std::move(*decoded));
    }
    // Only HEAD served by a GET route is stripped; a route registered for HEAD returns its
    // response as it is.
    const bool head_as_get = request.method == Method::Head && best->method == Method::Get;
    // Moved after the parameters are decoded, because segs points into request.path and the move
    // may leave those views stale.
    ctx.request = std::move(request);
    if (head_as_get) co_return co_await without_body(best->handler, std::move(ctx));
    co_return co_await best->handler(std::move(ctx));
  }
  if (best_any) {
    std::string allow;
    const bool has_get = std::find(allowed.begin(), allowed.end(), Method::Get) != allowed.end();
    if (has_get && std::find(allowed.begin(), allowed.end(), Method::Head) == allowed.end()) allowed.push_back(Method::Head);
    for (Method m : allowed) {
      if (!allow.empty()) allow += ',';
      allow += method_name(m);
    }
    Response r = Response::empty(405);
    r.set_header("allow", std::move(allow));
    co_return r;
  }
  const Fallback* fb = nullptr;
  for (const auto& f : fallbacks_) {
    // Keeps segs[i] in range below. Prefixes match by whole segments: "/api" covers "/api/x" but
    // not "/apix", and an empty prefix covers every path. The handler gets empty params.
    if (f.prefix.size() > segs.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < f.prefix.size() && match; ++i) match = f.prefix[i].param ? !segs[i].empty() : segs[i] == f.prefix[i].text;
    if (match && (!fb || f.prefix.size() > fb->prefix.size())) fb = &f;
  }
  if (!fb) co_return Response::empty(404);
  RequestContext ctx;
  ctx.request = std::move(request);
  co_return co_await fb->handler(std::move(ctx));
}

// ---------------------------------------------------------------------------
// Query extraction.

void QueryFields::u64(std::string_view name, std::optional<uint64_t>& out) { fields_.push_back({name, Kind::U64, &out}); }
// The target's type is erased to void*, and parse casts it back by kind alone, so the two must
// agree. Target and name are not copied: both must outlive the parse call.
void QueryFields::required_u64(std::string_view name, uint64_t& out) { fields_.push_back({name, Kind::RequiredU64, &out}); }
void QueryFields::flag(std::string_view name, std::optional<bool>& out) { fields_.push_back({name, Kind::Flag, &out}); }
void QueryFields::text(std::string_view name, std::optional<std::string>& out) { fields_.push_back({name, Kind::Text, &out}); }
void QueryFields::required_text(std::string_view name, std::string& out) {
  fields_.push_back({name, Kind::RequiredText, &out});
}

namespace {
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. At v = 1844674407370955161 a next digit
    // 5 still fits (the bound equals v), while 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

// Splits before decoding, so an encoded "&" or "=" stays part of its value. Fields are written as
// they are met, so an error can leave some already filled. The seen marks are not reset: a second
// parse on the same object reports duplicates.
velmor_base::Result<void, std::string> QueryFields::parse(std::string_view raw) {
  using velmor_base::Err;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" splits: "a=b=c" has the value "b=c". A name without "=" has an empty value,
    // which a text field accepts and a number or flag refuses.
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
    if (it == fields_.end()) continue;
    if (it->seen) return Err("duplicate field `" + name + "`");
    it->seen = true;
    switch (it->kind) {
      case Kind::U64:
      case Kind::RequiredU64: {
        auto v = parse_u64(value);
        if (!v) return Err(name + ": invalid digit found in string");
        if (it->kind == Kind::U64)
          *static_cast<std::optional<uint64_t>*>(it->out) = *v;
        else
          *static_cast<uint64_t*>(it->out) = *v;
        break;
      }
      case Kind::Flag:
        if (value == "true")
          *static_cast<std::optional<bool>*>(it->out) = true;
        else if (value == "false")
          *static_cast<std::optional<bool>*>(it->out) = false;
        else
          return Err(name + ": provided string was not `true` or `false`");
        break;
      case Kind::Text:
        *static_cast<std::optional<std::string>*>(it->out) = value;
        break;
      case Kind::RequiredText:
        *static_cast<std::string*>(it->out) = value;
        break;
    }
  }
  // Goes by seen, not by content, so "name=" satisfies a required text. The first missing field in
  // registration order is reported.
  for (const auto& f : fields_)
    if (!f.seen && (f.kind == Kind::RequiredU64 || f.kind == Kind::RequiredText))
      return Err("missing field `" + std::string(f.name) + "`");
  return velmor_base::Ok();
}

}  // namespace velmor_scheduler::http
