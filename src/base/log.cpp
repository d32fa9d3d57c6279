/*
 * Carries log events from call sites and emit_event to a pipeline of layers, and renders them as
 * terminal lines. A pipeline set for the calling thread replaces the process default. Each call
 * site caches whether some pipeline may want it, and that cache is recomputed under the registry's
 * mutex when a pipeline is installed or removed. wanted_mask then asks the current pipeline's
 * layers, and dispatch hands the event to those whose bits are set. The console layer takes its
 * filter from VELMOR_LOG and passes finished lines to a sink.
 */
#include "base/log.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace velmor_base::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is lowered, so `b` has to be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Blanks are not skipped here, so callers trim first: " info" gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
  if (iequals(text, "trace")) return Level::Trace;
  if (iequals(text, "debug")) return Level::Debug;
  if (iequals(text, "info")) return Level::Info;
  if (iequals(text, "warn") || iequals(text, "warning")) return Level::Warn;
  if (iequals(text, "error")) return Level::Error;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Field visiting

void FieldVisitor::record_str(std::string_view name, std::string_view value) {
  // The five typed methods turn the value into text and end in record_debug, so a visitor that
  // leaves them as they are gets its fields through that one method.
  record_debug(name, debug_str(value));
}
void FieldVisitor::record_i64(std::string_view name, std::int64_t value) {
  record_debug(name, fmt::format("{}", value));
}
void FieldVisitor::record_u64(std::string_view name, std::uint64_t value) {
  record_debug(name, fmt::format("{}", value));
}
void FieldVisitor::record_f64(std::string_view name, double value) {
  record_debug(name, debug_string(value));
}
void FieldVisitor::record_bool(std::string_view name, bool value) {
  record_debug(name, value ? "true" : "false");
}

// Deferred text wins over a plain message, and make() is called anew on each call.
std::optional<std::string> Event::message_text() const {
  if (deferred) return deferred->make();
  if (message) return std::string(*message);
  return std::nullopt;
}

// The message goes first, under the name "message", and through record_debug rather than
// record_str, so it does not pass through debug_str.
void visit_fields(const Event& event, FieldVisitor& visitor) {
  if (event.deferred) {
    visitor.record_debug("message", event.deferred->make());
  } else if (event.message) {
    visitor.record_debug("message", *event.message);
  }
  for (const Field& f : event.fields) {
    switch (f.value.kind) {
      case FieldValue::Kind::Str: visitor.record_str(f.name, f.value.text); break;
      case FieldValue::Kind::I64: visitor.record_i64(f.name, f.value.i64); break;
      case FieldValue::Kind::U64: visitor.record_u64(f.name, f.value.u64); break;
      case FieldValue::Kind::F64: visitor.record_f64(f.name, f.value.f64); break;
      case FieldValue::Kind::Bool: visitor.record_bool(f.name, f.value.boolean); break;
      case FieldValue::Kind::Debug: visitor.record_debug(f.name, f.value.text); break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Filter

Filter Filter::parse(std::string_view spec) {
  // In "warn,net=debug" the bare level sets the fallback and the pair adds a directive; pieces
  // that fit neither form are skipped. When a target or a bare level is repeated, the last usable
  // one wins.
  Filter filter;
  while (true) {
    const std::size_t comma = spec.find(',');
    // With no comma left, `comma` is npos and substr takes the rest of the text.
    const std::string_view piece = trim(spec.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(piece)) filter.fallback = *level;
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!target.empty() && level) {
          auto same = std::find_if(filter.directives.begin(), filter.directives.end(),
                                   [&](const Directive& d) { return d.target == target; });
          if (same != filter.directives.end()) {
            same->level = *level;
          } else {
            filter.directives.push_back(Directive{std::string(target), *level});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // Longest target first lets enabled() stop at its first match: with a=warn and a::b=debug, the
  // target a::b::c meets a::b before a.
  std::stable_sort(filter.directives.begin(), filter.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives) {
    if (target.size() < d.target.size() || target.compare(0, d.target.size(), d.target) != 0) continue;
    const std::string_view rest = target.substr(d.target.size());
    // A prefix counts only if it ends at a `::` boundary. Directive `net` covers `net` and
    // `net::tcp`; for `network` the rest is `work`, so the search goes on and may end at the
    // fallback.
    if (rest.empty() || rest.starts_with("::")) return level >= d.level;
  }
  return level >= fallback;
}

// ---------------------------------------------------------------------------------------------
// Terminal output

namespace {

class StderrSink final : public Sink {
 public:
  void write_line(std::string_view line) override {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write() may take only part of the line, so the loop continues from the first byte not yet
      // written. A call interrupted by a signal is simply repeated.
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard error
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. At -1
  // microsecond, secs is 0 and frac is -1, corrected to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  // Civil date from days since the epoch (proleptic Gregorian); avoids gmtime_r's global lock.
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // The same correction for days: secs -1 becomes day -1 at second 86399, which is 23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Counts days from 0000-03-01, so that a leap day is the last day of its counted year. An era is
  // 400 years or 146097 days, and subtracting 146096 makes the division round down for negative z.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // For 1970-01-01, z is 719468, era 4 and doe 135080. That gives yoe 369, doy 306 and mp 10,
  // hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 to 9 are March to December, while 10 and 11 are January and
  // February, which belong to the next calendar year and so add one below.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, month, day,
                     sod / 3600, sod % 3600 / 60, sod % 60, frac);
}

// A Str goes through append_debug_str, while Debug text counts as already rendered and only passes
// through append_escaped_line.
void append_value(std::string& out, const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::Str: append_debug_str(out, v.text); break;
    case FieldValue::Kind::Debug: append_escaped_line(out, v.text); break;
    case FieldValue::Kind::I64: out += fmt::format("{}", v.i64); break;
    case FieldValue::Kind::U64: out += fmt::format("{}", v.u64); break;
    case FieldValue::Kind::F64: append_f64_debug(out, v.f64); break;
    case FieldValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
  }
}

}  // namespace

std::shared_ptr<Sink> stderr_sink() {
  // Built on the first call, which the language makes thread-safe, and shared by later callers.
  static const std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

void format_terminal_line(const Event& event, bool color, std::string& out) {
  if (color) out += kDim;
  append_timestamp(out, event.time);
  if (color) out += kReset;
  out.push_back(' ');
  const std::string_view name = level_name(event.level);
  if (color) out += level_colour(event.level);
  // Right-aligns the level in five columns: INFO gets one space, ERROR none. The min keeps the
  // unsigned subtraction from wrapping if a name were longer.
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  out += name;
  if (color) out += kReset;
  out.push_back(' ');
  if (color) out += kDim;
  append_escaped_line(out, event.target);
  out.push_back(':');
  if (color) out += kReset;
  if (event.deferred) {
    out.push_back(' ');
    append_escaped_line(out, event.deferred->make());
  } else if (event.message) {
    out.push_back(' ');
    append_escaped_line(out, *event.message);
  }
  for (const Field& f : event.fields) {
    out.push_back(' ');
    if (color) out += kItalic;
    append_escaped_line(out, f.name);
    if (color) {
      // The reset ends the italics before dim begins; without it the equals sign would be both.
      out += kReset;
      out += kDim;
    }
    out.push_back('=');
    if (color) out += kReset;
    append_value(out, f.value);
  }
  out.push_back('\n');
}

// A null sink is replaced by the shared standard error sink, so on_event can use sink_ without a
// check.
TerminalLayer::TerminalLayer(Filter filter, bool color, std::shared_ptr<Sink> sink)
    : filter_(std::move(filter)), color_(color), sink_(sink ? std::move(sink) : stderr_sink()) {}

bool TerminalLayer::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void TerminalLayer::on_event(const Event& event) {
  // Each thread reuses its own buffer, which saves an allocation per event and needs no lock. The
  // sink gets the whole line in one call.
  thread_local std::string line;
  line.clear();
  format_terminal_line(event, color_, line);
  sink_->write_line(line);
  // clear() keeps the capacity, so it takes the swap with an empty string to give the memory back.
  if (line.capacity() > 64 * 1024) std::string().swap(line);  // don't keep one huge line's buffer
}

// ---------------------------------------------------------------------------------------------
// Pipelines and call-site interest

namespace {

// One bit per layer in a 64-bit mask. A larger limit would make the shifts in mask_for and deliver
// undefined.
constexpr std::size_t kMaxLayers = 64;

// State shared by the whole process. Its fields are read and changed under `mu`, except that
// global_default is atomic so the logging path can load it without the lock.
struct Registry {
  // Recursive: computing a site's interest calls layer filters, which may themselves log.
  std::recursive_mutex mu;
  // Head of a list linked through CallSite::next. Sites are added but not unlinked, so a
  // registered site has to live as long as the list is walked.
  detail::CallSite* sites = nullptr;
  // These point into the heap-allocated State of each guard, so they stay valid when a guard is
  // moved.
  std::vector<const Pipeline*> thread_pipelines;
  std::vector<std::shared_ptr<const Pipeline>> defaults;  // every default ever installed stays alive
  std::atomic<const Pipeline*> global_default{nullptr};
  bool import_attempted = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// Where this thread logs; null means the process default. The output scopes swap this pointer
// without touching the stack of guards.
thread_local const Pipeline* t_pipeline = nullptr;

bool pipeline_wants(const Pipeline& p, Level level, std::string_view target) {
  for (const auto& layer : p) {
    if (layer->enabled(level, target)) return true;
  }
  return false;
}

// Looks at the default and the pipelines of all threads, since a site's cache is shared between
// threads. One interested layer anywhere gives kSometimes, and the mask later settles it for the
// calling thread. Call with `mu` held.
std::uint8_t compute_interest(Registry& r, Level level, std::string_view target) {
  const Pipeline* def = r.global_default.load(std::memory_order_acquire);
  if (def && pipeline_wants(*def, level, target)) return detail::CallSite::kSometimes;
  for (const Pipeline* p : r.thread_pipelines) {
    if (pipeline_wants(*p, level, target)) return detail::CallSite::kSometimes;
  }
  return detail::CallSite::kNever;
}

// Call with `mu` held after the default or the list of thread pipelines changes. Otherwise a site
// could keep kNever although a new pipeline wants it.
void rebuild_interest(Registry& r) {
  for (detail::CallSite* s = r.sites; s != nullptr; s = s->next) {
    s->interest.store(compute_interest(r, s->level, s->target), std::memory_order_relaxed);
  }
}

const Pipeline* current_pipeline() {
  if (t_pipeline) return t_pipeline;
  // Pairs with the release store in set_global_default, so a thread that sees the pointer also
  // sees the finished pipeline behind it.
  return registry().global_default.load(std::memory_order_acquire);
}

// Bit i stands for layer i: if layers 0 and 2 want the event, the mask is 1 + 4 = 5.
std::uint64_t mask_for(const Pipeline& p, Level level, std::string_view target) {
  std::uint64_t mask = 0;
  const std::size_t n = std::min(p.size(), kMaxLayers);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i]->enabled(level, target)) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

// Bits are matched to layers by position, so the mask has to come from this same pipeline.
void deliver(const Pipeline& p, std::uint64_t mask, const Event& event) {
  const std::size_t n = std::min(p.size(), kMaxLayers);
  for (std::size_t i = 0; i < n; ++i) {
    if (mask & (std::uint64_t{1} << i)) p[i]->on_event(event);
  }
}

// Later loops call layers without a null check, so nulls are dropped here. Layers after the 64th
// are cut off, as no mask bit could select them.
Pipeline without_null_layers(Pipeline pipeline) {
  std::erase(pipeline, nullptr);
  if (pipeline.size() > kMaxLayers) pipeline.resize(kMaxLayers);
  return pipeline;
}

}  // namespace

bool detail::CallSite::register_site(CallSite& site) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Checked under the lock because two threads may reach a new site together. Linking it twice
  // could make its `next` point to itself, and rebuild_interest would never finish.
  if (site.interest.load(std::memory_order_relaxed) == kUnregistered) {
    site.next = r.sites;
    r.sites = &site;
    site.interest.store(compute_interest(r, site.level, site.target), std::memory_order_relaxed);
  }
  return site.interest.load(std::memory_order_relaxed) == kSometimes;
}

// Zero means that no layer wants the event or that there is no pipeline at all.
std::uint64_t detail::wanted_mask(const CallSite& site) {
  const Pipeline* p = current_pipeline();
  return p ? mask_for(*p, site.level, site.target) : 0;
}

// Trusts the mask from wanted_mask and does not ask the layers again. Both calls have to run on
// the same thread with no pipeline change between them, or the bits would pick the wrong layers.
void detail::dispatch(const CallSite& site, std::uint64_t mask, std::string_view message,
                      std::span<const Field> fields) {
  const Pipeline* p = current_pipeline();
  if (!p) return;
  const Event event{site.level, site.target, message, fields, std::chrono::system_clock::now(), nullptr, true};
  deliver(*p, mask, event);
}

// The text is not made here: the event carries a pointer to it, and a layer calls make() when it
// needs the words. The pointer belongs to the caller, so a layer must not keep it after on_event
// returns.
void detail::dispatch(const CallSite& site, std::uint64_t mask, const DeferredText& message,
                      std::span<const Field> fields) {
  const Pipeline* p = current_pipeline();
  if (!p) return;
  const Event event{site.level, site.target, std::nullopt, fields, std::chrono::system_clock::now(), &message, true};
  deliver(*p, mask, event);
}

// For callers without a CallSite, so there is no cached interest and the layers are asked on each
// call. This happens before the clock is read and the event is built, which keeps unwanted events
// cheap.
void emit_event(Level level, std::string_view target, std::optional<std::string_view> message,
                std::span<const Field> fields) {
  const Pipeline* p = current_pipeline();
  if (!p) return;
  const std::uint64_t mask = mask_for(*p, level, target);
  if (mask == 0) return;
  const Event event{level, target, message, fields, std::chrono::system_clock::now()};
  deliver(*p, mask, event);
}

void emit_event(Level level, std::string_view target, const DeferredText& message, std::span<const Field> fields) {
  const Pipeline* p = current_pipeline();
  if (!p) return;
  const std::uint64_t mask = mask_for(*p, level, target);
  if (mask == 0) return;
  const Event event{level, target, std::nullopt, fields, std::chrono::system_clock::now(), &message};
  deliver(*p, mask, event);
}

bool would_log(Level level, std::string_view target) {
  const Pipeline* p = current_pipeline();
  return p && mask_for(*p, level, target) != 0;
}

// Succeeds once; while a default is set, further calls return the error and leave it in place.
Result<void, std::string> set_global_default(Pipeline pipeline) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.global_default.load(std::memory_order_relaxed) != nullptr) {
    return Err(std::string(
        "Unable to install global subscriber: a process-wide log output is already installed"));
  }
  auto owned = std::make_shared<const Pipeline>(without_null_layers(std::move(pipeline)));
  // Stored before the raw pointer is published, because logging threads use that pointer without
  // the lock or a reference count.
  r.defaults.push_back(owned);
  r.global_default.store(owned.get(), std::memory_order_release);
  // Sites registered earlier may hold kNever from when there was no default.
  rebuild_interest(r);
  return Ok();
}

// The calling thread's guards form a stack; the top one is the thread's pipeline.
struct ThreadPipelineGuard::State {
  Pipeline pipeline;
  // The guard installed before this one on the same thread, or null at the bottom.
  State* below = nullptr;
};

namespace {
// Top of this thread's stack. Inside an output scope, t_pipeline may differ from this guard's
// pipeline.
thread_local ThreadPipelineGuard::State* t_top = nullptr;
}

// The guard has to be destroyed on the thread that installed it: the destructor works on the
// thread-local t_top and t_pipeline, and another thread would repair its own stack instead.
ThreadPipelineGuard install_thread_pipeline(Pipeline pipeline) {
  ThreadPipelineGuard guard;
  guard.state_ = new ThreadPipelineGuard::State{without_null_layers(std::move(pipeline)), t_top};
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.thread_pipelines.push_back(&guard.state_->pipeline);
  t_top = guard.state_;
  t_pipeline = &guard.state_->pipeline;
  rebuild_interest(r);
  return guard;
}

ThreadPipelineGuard::ThreadPipelineGuard(ThreadPipelineGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

ThreadPipelineGuard& ThreadPipelineGuard::operator=(ThreadPipelineGuard&& other) noexcept {
  if (this != &other) {
    // Takes over the current state and uninstalls it at the end of this block, after the new state
    // has been moved in.
    ThreadPipelineGuard old(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

ThreadPipelineGuard::~ThreadPipelineGuard() {
  // A moved-from guard owns nothing and must leave the stack alone.
  if (!state_) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    // Leaves the registry before the delete below, so that rebuild_interest cannot reach freed
    // layers.
    std::erase(r.thread_pipelines, &state_->pipeline);
    // Guards dropped out of order are unlinked from the middle of the stack.
    if (t_top == state_) {
      t_top = state_->below;
    } else {
      // With guards A, B and C installed in that order, dropping B makes C's `below` point to A,
      // and C stays current.
      for (State* s = t_top; s != nullptr; s = s->below) {
        if (s->below == state_) {
          s->below = state_->below;
          break;
        }
      }
    }
    t_pipeline = t_top ? &t_top->pipeline : nullptr;
    rebuild_interest(r);
  }
  // Deleted after this block's lock is released, since this may run the destructors of layers.
  delete state_;
}

// Hides the thread's pipeline until the scope ends, so events go to the process default. Cached
// interest needs no rebuild because it already covers the default. Nested scopes have to end in
// reverse order, as each puts back the pointer it saved.
DefaultOutputScope::DefaultOutputScope() : saved_(std::exchange(t_pipeline, nullptr)) {}
DefaultOutputScope::~DefaultOutputScope() { t_pipeline = saved_; }

const Pipeline* thread_output() { return t_pipeline; }
// Borrows a pipeline, such as one another thread got from thread_output(), without owning it. The
// guard behind it has to outlive this scope; while it lives, the pipeline stays registered and
// cached interest accounts for it.
LentOutputScope::LentOutputScope(const Pipeline* output) : saved_(std::exchange(t_pipeline, output)) {}
LentOutputScope::~LentOutputScope() { t_pipeline = saved_; }

// The former default stays in `defaults`, so a thread that already loaded its pointer can finish
// with it.
void detail::reset_global_state_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.global_default.store(nullptr, std::memory_order_release);
  r.import_attempted = false;
  rebuild_interest(r);
}

namespace {

// A filter piece that is neither a level nor "target=level" is dropped by Filter::parse: say so.
void warn_unusable_filter(std::string_view spec) {
  // The splitting and the test for a good piece mirror Filter::parse. The two have to change
  // together, or the warning would name pieces that the filter accepts.
  std::vector<std::string_view> bad;
  bool any_good = false;
  for (std::string_view rest = spec;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const bool good = eq == std::string_view::npos
                            ? parse_level(piece).has_value()
                            : !trim(piece.substr(0, eq)).empty() && parse_level(trim(piece.substr(eq + 1)));
      if (good) {
        any_good = true;
      } else {
        bad.push_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (bad.empty()) return;
  std::string reason;
  // For "info,foo,x=loud" the reason lists foo and x=loud, followed by "are not a level", and
  // `info` makes the last argument "the rest of the value".
  for (std::string_view b : bad) {
    if (!reason.empty()) reason += ", ";
    append_debug_str(reason, b);
  }
  reason += bad.size() == 1 ? " is not" : " are not";
  reason += " a level (error, warn, info, debug, trace) or target=level";
  settings::warn_unusable_once("VELMOR_LOG", spec, reason, any_good ? "the rest of the value" : "the default error");
}

bool colour_wanted(const detail::EnvReader& read) {
  const auto no_color = read("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves colour on.
  return !no_color || no_color->empty();
}

}  // namespace

Result<void, std::string> detail::install_import_console_with(const EnvReader& read, std::shared_ptr<Sink> sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.import_attempted) return Ok();
  // Set before the variable is read, so later calls return Ok without trying again, even if this
  // one finds no VELMOR_LOG or fails to install.
  r.import_attempted = true;
  const auto spec = read("VELMOR_LOG");
  if (!spec) return Ok();
  const bool colour = colour_wanted(read);
  // set_global_default locks `mu` a second time, which works only because the mutex is recursive.
  return set_global_default({std::make_shared<TerminalLayer>(Filter::parse(*spec), colour, std::move(sink))});
}

// Unlike the import console, this yields a layer even when VELMOR_LOG is unset, then with
// Filter::errors_only(). Nothing is installed here; the caller has to put the layer into a
// pipeline.
std::shared_ptr<Layer> detail::make_host_console_with(const EnvReader& read, std::shared_ptr<Sink> sink) {
  const auto spec = read("VELMOR_LOG");
  // Named when a scheduler or worker starts, not at import: importing stays silent.
  if (spec) warn_unusable_filter(*spec);
  Filter filter = spec ? Filter::parse(*spec) : Filter::errors_only();
  return std::make_shared<TerminalLayer>(std::move(filter), colour_wanted(read), std::move(sink));
}

Result<void, std::string> install_import_console() {
  return detail::install_import_console_with(&settings::get, stderr_sink());
}

std::shared_ptr<Layer> make_host_console() { return detail::make_host_console_with(&settings::get, stderr_sink()); }

}  // namespace velmor_base::log
