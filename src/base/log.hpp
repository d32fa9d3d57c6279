// Structured logging: levels, targets, a message and named fields, delivered to per-thread
// pipelines of layers that each carry their own filter.
//
//   VELMOR_INFO("velmor_comm::tcp", "connection closed", ("peer", addr), ("bytes", n));
//   VELMOR_WARN("spill", fmt::format("spill of {} failed", key), ("error", err));
//
// A call site whose level and target no installed layer can want costs one relaxed load of a
// per-site cached decision and evaluates none of its arguments. The cache is recomputed for every
// call site whenever a pipeline is installed or removed.
//
// A thread uses the pipeline it installed itself (install_thread_pipeline), else the process-wide
// default (set_global_default / install_import_console), else nothing is emitted.
//
// The level and target of a macro call site must be constants (the site's cache is
// constant-initialised); emit_event serves targets known only at run time.
//
// Field values may be text, integers, floats, bools, or `log::debug_text(s)` (an already formatted
// debug form written as is). Views taken from arguments live until the end of the log statement.
//
// A message that is costly to make and mostly captured rather than printed can be deferred:
//
//   VELMOR_INFO("client", log::later([key, client] { return fmt::format("... {} {}", key, client); }));
//
// The callable runs when the text is read (a captured entry queried, a terminal line printed), on
// whatever thread reads it, possibly long after the statement: it must capture by value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"

namespace velmor_base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Upper-case name as the terminal shows it ("TRACE" … "ERROR").
std::string_view level_name(Level level);
// Case-insensitive "trace", "debug", "info", "warn"/"warning", "error"; anything else gives none.
std::optional<Level> parse_level(std::string_view text);

// A value already in its debug form (quoted, escaped, …); written verbatim.
struct DebugText {
  std::string text;
};
inline DebugText debug_text(std::string text) { return DebugText{std::move(text)}; }

struct FieldValue {
  enum class Kind : std::uint8_t { Str, I64, U64, F64, Bool, Debug };
  Kind kind = Kind::Str;
  std::string_view text;  // Str and Debug
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0.0;
  bool boolean = false;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

inline Field make_field(std::string_view name, std::string_view v) {
  Field f{name, {}};
  f.value.kind = FieldValue::Kind::Str;
  f.value.text = v;
  return f;
}
Field make_field(std::string_view name, char v) = delete;
inline Field make_field(std::string_view name, const std::string& v) {
  return make_field(name, std::string_view(v));
}
inline Field make_field(std::string_view name, const char* v) {
  return make_field(name, std::string_view(v));
}
inline Field make_field(std::string_view name, const DebugText& v) {
  Field f{name, {}};
  f.value.kind = FieldValue::Kind::Debug;
  f.value.text = v.text;
  return f;
}
inline Field make_field(std::string_view name, bool v) {
  Field f{name, {}};
  f.value.kind = FieldValue::Kind::Bool;
  f.value.boolean = v;
  return f;
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
Field make_field(std::string_view name, T v) {
  Field f{name, {}};
  if constexpr (std::is_signed_v<T>) {
    f.value.kind = FieldValue::Kind::I64;
    f.value.i64 = static_cast<std::int64_t>(v);
  } else {
    f.value.kind = FieldValue::Kind::U64;
    f.value.u64 = static_cast<std::uint64_t>(v);
  }
  return f;
}
template <typename T>
  requires std::is_floating_point_v<T>
Field make_field(std::string_view name, T v) {
  Field f{name, {}};
  f.value.kind = FieldValue::Kind::F64;
  f.value.f64 = static_cast<double>(v);
  return f;
}

// A message text made on demand: a callable returning std::string, held with its captures in
// one shared block. Copies share the block (one atomic count), so an entry passed from hand to
// hand never copies the captures again.
class DeferredText {
 public:
  DeferredText() noexcept = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, DeferredText> && std::is_invocable_r_v<std::string, const F&>)
  explicit DeferredText(F&& f) : b_(new Holder<std::decay_t<F>>(std::forward<F>(f))) {}
  DeferredText(const DeferredText& o) noexcept : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  DeferredText(DeferredText&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  DeferredText& operator=(DeferredText o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~DeferredText() {
    if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) b_->destroy(b_);
  }

  explicit operator bool() const noexcept { return b_ != nullptr; }
  // The text; empty when nothing is held.
  std::string make() const { return b_ ? b_->call(b_) : std::string(); }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs{1};
    std::string (*call)(const Block*);
    void (*destroy)(Block*) noexcept;
  };
  template <typename Fn>
  struct Holder final : Block {
    explicit Holder(Fn&& f) : fn(std::move(f)) { init(); }
    explicit Holder(const Fn& f) : fn(f) { init(); }
    void init() {
      this->call = [](const Block* b) -> std::string { return static_cast<const Holder*>(b)->fn(); };
      this->destroy = [](Block* b) noexcept { delete static_cast<Holder*>(b); };
    }
    Fn fn;
  };

  Block* b_ = nullptr;
};

// The message argument of a log statement whose text is made when it is read.
template <typename F>
struct Later {
  F make;
};
template <typename F>
Later<std::decay_t<F>> later(F&& make) {
  return Later<std::decay_t<F>>{std::forward<F>(make)};
}

// One event as the layers see it. `message` is the event's "message" field, if it has one;
// `deferred`, when set instead, makes it on demand.
struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::optional<std::string_view> message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
  const DeferredText* deferred = nullptr;
  // The target is a constant of the program (a call site's), valid for as long as it runs.
  bool static_target = false;

  // The message text, made now when it is deferred; none when the event has no message.
  std::optional<std::string> message_text() const;
};

// Visits an event's fields: first the message (as a debug value whose debug text is the message
// itself), then every named field in order. Kinds without an override go to record_debug with
// their debug text.
class FieldVisitor {
 public:
  virtual ~FieldVisitor() = default;
  virtual void record_str(std::string_view name, std::string_view value);
  virtual void record_debug(std::string_view name, std::string_view debug_text) = 0;
  virtual void record_i64(std::string_view name, std::int64_t value);
  virtual void record_u64(std::string_view name, std::uint64_t value);
  virtual void record_f64(std::string_view name, double value);
  virtual void record_bool(std::string_view name, bool value);
};
void visit_fields(const Event& event, FieldVisitor& visitor);

// An output of a pipeline. `enabled` must depend on nothing but (level, target): its answers are
// cached per call site until the pipelines change.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
};

using Pipeline = std::vector<std::shared_ptr<Layer>>;

// Filter from comma-separated directives, each a level or `target=level`. A directive target
// matches itself and its `::` children; the longest matching target wins. Directives that do not
// parse are skipped; without a bare level, events of unmatched targets pass only at Error.
struct Filter {
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level = Level::Error;
  };
  std::vector<Directive> directives;  // sorted: longest target first
  Level fallback = Level::Error;

  static Filter parse(std::string_view spec);
  static Filter errors_only() { return Filter{}; }
  bool enabled(Level level, std::string_view target) const;
};

// Where terminal lines go. One call per line so concurrent lines never interleave.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
};
std::shared_ptr<Sink> stderr_sink();

// Terminal output: "{UTC RFC 3339 with µs}Z {LEVEL padded to 5} {target}: {message} k=v …\n",
// with ANSI colours when `color` is set.
class TerminalLayer final : public Layer {
 public:
  TerminalLayer(Filter filter, bool color, std::shared_ptr<Sink> sink);
  bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  const Filter& filter() const { return filter_; }
  bool color() const { return color_; }

 private:
  Filter filter_;
  bool color_;
  std::shared_ptr<Sink> sink_;
};

// Formats one terminal line (with the trailing newline) into `out`.
void format_terminal_line(const Event& event, bool color, std::string& out);

// Installs `pipeline` as the process-wide default. Fails with a text beginning "Unable to install
// global subscriber" when a default is already installed.
Result<void, std::string> set_global_default(Pipeline pipeline);

// The import-time console: at most once per process (later calls return Ok and do nothing).
// VELMOR_LOG unset or not UTF-8: nothing is installed and NO_COLOR is not read. Otherwise a
// terminal output on standard error filtered by VELMOR_LOG, coloured unless NO_COLOR is non-empty,
// becomes the process-wide default.
Result<void, std::string> install_import_console();

// The terminal output of a host thread: filtered by VELMOR_LOG (errors only when unset or without
// a valid directive), coloured unless NO_COLOR is non-empty.
std::shared_ptr<Layer> make_host_console();

// Makes `pipeline` the calling thread's own log destination while the guard lives; the thread's
// previous destination comes back when it is dropped. Drop it on the thread that installed it.
class [[nodiscard]] ThreadPipelineGuard {
 public:
  struct State;

  ThreadPipelineGuard() = default;
  ThreadPipelineGuard(ThreadPipelineGuard&& other) noexcept;
  ThreadPipelineGuard& operator=(ThreadPipelineGuard&& other) noexcept;
  ThreadPipelineGuard(const ThreadPipelineGuard&) = delete;
  ThreadPipelineGuard& operator=(const ThreadPipelineGuard&) = delete;
  ~ThreadPipelineGuard();

 private:
  friend ThreadPipelineGuard install_thread_pipeline(Pipeline pipeline);
  State* state_ = nullptr;
};
ThreadPipelineGuard install_thread_pipeline(Pipeline pipeline);

// While it lives, the calling thread's log statements go to the process-wide default output, not
// to the thread's own pipeline: for work done on behalf of a thread that has none of its own.
// Drop it on the thread that made it, before any pipeline guard made after it.
class [[nodiscard]] DefaultOutputScope {
 public:
  DefaultOutputScope();
  ~DefaultOutputScope();
  DefaultOutputScope(const DefaultOutputScope&) = delete;
  DefaultOutputScope& operator=(const DefaultOutputScope&) = delete;

 private:
  const Pipeline* saved_;
};

// The calling thread's own log destination; none when it uses the process-wide default.
const Pipeline* thread_output();

// While it lives, the calling thread's log statements go to `output` (taken from thread_output
// of another thread, whose pipeline guard must outlive the scope): for work done on that thread's
// behalf. Drop it on the thread that made it.
class [[nodiscard]] LentOutputScope {
 public:
  explicit LentOutputScope(const Pipeline* output);
  ~LentOutputScope();
  LentOutputScope(const LentOutputScope&) = delete;
  LentOutputScope& operator=(const LentOutputScope&) = delete;

 private:
  const Pipeline* saved_;
};

// Emits an event through the calling thread's pipeline without a call site (no cached decision).
void emit_event(Level level, std::string_view target, std::optional<std::string_view> message,
                std::span<const Field> fields);
void emit_event(Level level, std::string_view target, const DeferredText& message, std::span<const Field> fields);

// Whether the calling thread's pipeline would deliver an event of this level and target.
bool would_log(Level level, std::string_view target);

namespace detail {

// Per-call-site cache. Constant-initialised, so a static of this type has no guard variable.
struct CallSite {
  enum : std::uint8_t { kUnregistered = 0, kNever = 1, kSometimes = 2 };
  constexpr CallSite(Level l, std::string_view t) : level(l), target(t) {}
  Level level;
  std::string_view target;
  std::atomic<std::uint8_t> interest{kUnregistered};
  CallSite* next = nullptr;  // registry link, guarded by the registry's lock

  bool interested() {
    const std::uint8_t s = interest.load(std::memory_order_relaxed);
    if (s == kNever) [[likely]]
      return false;
    if (s == kSometimes) return true;
    return register_site(*this);
  }
  static bool register_site(CallSite& site);
};

// Layers of the calling thread's pipeline that want the event, as a bit mask (0: none).
std::uint64_t wanted_mask(const CallSite& site);
void dispatch(const CallSite& site, std::uint64_t mask, std::string_view message,
              std::span<const Field> fields);
void dispatch(const CallSite& site, std::uint64_t mask, const DeferredText& message, std::span<const Field> fields);

template <typename... F>
void emit(const CallSite& site, std::uint64_t mask, std::string_view message, F&&... fields) {
  if constexpr (sizeof...(F) == 0) {
    dispatch(site, mask, message, {});
  } else {
    const Field arr[] = {fields...};
    dispatch(site, mask, message, std::span<const Field>(arr, sizeof...(F)));
  }
}

template <typename M, typename... F>
void emit(const CallSite& site, std::uint64_t mask, Later<M>&& message, F&&... fields) {
  const DeferredText text(std::move(message.make));
  if constexpr (sizeof...(F) == 0) {
    dispatch(site, mask, text, {});
  } else {
    const Field arr[] = {fields...};
    dispatch(site, mask, text, std::span<const Field>(arr, sizeof...(F)));
  }
}

// Reads one environment variable: none when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
Result<void, std::string> install_import_console_with(const EnvReader& read, std::shared_ptr<Sink> sink);
std::shared_ptr<Layer> make_host_console_with(const EnvReader& read, std::shared_ptr<Sink> sink);

// Test support: forgets the process-wide default and the import once flag.
void reset_global_state_for_tests();

}  // namespace detail
}  // namespace velmor_base::log

// (a, b) → ::velmor_base::log::make_field(a, b), for each parenthesised pair.
#define VELMOR_LOG_PARENS_ ()
#define VELMOR_LOG_EXPAND_(...) VELMOR_LOG_EXPAND4_(VELMOR_LOG_EXPAND4_(VELMOR_LOG_EXPAND4_(VELMOR_LOG_EXPAND4_(__VA_ARGS__))))
#define VELMOR_LOG_EXPAND4_(...) VELMOR_LOG_EXPAND3_(VELMOR_LOG_EXPAND3_(VELMOR_LOG_EXPAND3_(VELMOR_LOG_EXPAND3_(__VA_ARGS__))))
#define VELMOR_LOG_EXPAND3_(...) VELMOR_LOG_EXPAND2_(VELMOR_LOG_EXPAND2_(VELMOR_LOG_EXPAND2_(VELMOR_LOG_EXPAND2_(__VA_ARGS__))))
#define VELMOR_LOG_EXPAND2_(...) VELMOR_LOG_EXPAND1_(VELMOR_LOG_EXPAND1_(VELMOR_LOG_EXPAND1_(VELMOR_LOG_EXPAND1_(__VA_ARGS__))))
#define VELMOR_LOG_EXPAND1_(...) __VA_ARGS__
#define VELMOR_LOG_FIELDS_(...) __VA_OPT__(VELMOR_LOG_EXPAND_(VELMOR_LOG_FIELDS_HELPER_(__VA_ARGS__)))
#define VELMOR_LOG_FIELDS_HELPER_(pair, ...) \
  , ::velmor_base::log::make_field pair __VA_OPT__(VELMOR_LOG_FIELDS_AGAIN_ VELMOR_LOG_PARENS_(__VA_ARGS__))
#define VELMOR_LOG_FIELDS_AGAIN_() VELMOR_LOG_FIELDS_HELPER_

#define VELMOR_LOG_AT(lvl, target, message, ...)                                                \
  do {                                                                                          \
    static constinit ::velmor_base::log::detail::CallSite velmor_log_site_{(lvl), (target)};    \
    if (velmor_log_site_.interested()) [[unlikely]] {                                           \
      if (const std::uint64_t velmor_log_mask_ =                                                \
              ::velmor_base::log::detail::wanted_mask(velmor_log_site_)) {                      \
        ::velmor_base::log::detail::emit(velmor_log_site_, velmor_log_mask_,                    \
                                         (message)VELMOR_LOG_FIELDS_(__VA_ARGS__));             \
      }                                                                                         \
    }                                                                                           \
  } while (0)

#define VELMOR_TRACE(target, message, ...) \
  VELMOR_LOG_AT(::velmor_base::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_DEBUG(target, message, ...) \
  VELMOR_LOG_AT(::velmor_base::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_INFO(target, message, ...) \
  VELMOR_LOG_AT(::velmor_base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_WARN(target, message, ...) \
  VELMOR_LOG_AT(::velmor_base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_ERROR(target, message, ...) \
  VELMOR_LOG_AT(::velmor_base::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
