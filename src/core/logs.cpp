/*
 * Captures log events into memory and answers queries over them. LogCaptureLayer filters an event
 * on the logging thread, turns it into a CapturedEntry and offers it to a bounded queue; a
 * LogReceiver drains that queue into a LogBuffer, a ring that keeps the newest entries. Events are
 * dropped when the queue is full, so logging does not wait for the reader. Formatting of deferred
 * messages is put off until something asks for the text, which is usually a query.
 */
#include "core/logs.hpp"

#include <algorithm>
#include <chrono>
#include <new>

#include "base/settings.hpp"
#include "base/text.hpp"

namespace velmor_core::logs {

namespace settings = velmor_base::settings;
namespace vlog = velmor_base::log;

// Only ASCII letters are folded, so the result does not depend on the locale. Spaces are not
// trimmed: "WARNING" gives Warn, but " info" gives no level.
std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return std::nullopt;
}

std::string_view debug_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "Error";
}

void debug_append(std::string& out, LogLevel level) { out += debug_name(level); }

void debug_append(std::string& out, const LogSource& source) {
  if (source.is_scheduler()) {
    out += "Scheduler";
    return;
  }
  velmor_base::DebugStruct(out, "Worker").field("address", source.address).finish();
}

void debug_append(std::string& out, const LogEntry& e) {
  velmor_base::DebugStruct s(out, "LogEntry");
  s.field("timestamp_ns", e.timestamp_ns).field("level", e.level).field("target", e.target);
  s.field("message", e.message).field("source", e.source).finish();
}

void debug_append(std::string& out, const LogFilter& f) {
  velmor_base::DebugStruct s(out, "LogFilter");
  s.field("min_level", f.min_level).field("since_ns", f.since_ns).field("target_contains", f.target_contains);
  s.field("message_contains", f.message_contains).field("source", f.source).field("limit", f.limit).finish();
}

// ---------------------------------------------------------------------------------------------
// Capture

LogLevel capture_level_from(const std::optional<std::string>& value) {
  if (!value) return LogLevel::Info;
  return parse_log_level(*value).value_or(LogLevel::Info);
}

namespace {

// constinit makes the object itself ready before any dynamic initialisation, so code that logs
// during start-up can already use it. A value that cannot be parsed is reported and then treated
// like an unset one, as Info; an unset one is not reported.
constinit settings::Once<LogLevel> g_capture_level{[] {
  const auto raw = settings::get("VELMOR_LOG_CAPTURE_LEVEL");
  if (raw && !parse_log_level(*raw))
    settings::warn_ignored("VELMOR_LOG_CAPTURE_LEVEL", *raw, "not a level (error, warn, info, debug, trace)", "info");
  return capture_level_from(raw);
}};

constexpr std::string_view kCapturedTopics[] = {"dev",       "spill",     "memory",    "client",
                                                "scheduling", "transfers", "execution", "lifecycle"};

std::uint64_t wall_clock_ns(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before the epoch becomes 0; converting -1 directly would give the largest 64-bit number
  // and make the entry look newest.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

LogLevel capture_level() { return g_capture_level.get(); }

// Targets starting with velmor match by prefix, while the topics must match in full: "memory" is
// captured and "memory.pool" is not.
bool capture_wants_at(LogLevel min_level, LogLevel level, std::string_view target) {
  if (level < min_level) return false;
  if (target.starts_with("velmor")) return true;
  return std::find(std::begin(kCapturedTopics), std::end(kCapturedTopics), target) != std::end(kCapturedTopics);
}

void MessageVisitor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") message.assign(value);
}

void MessageVisitor::record_debug(std::string_view name, std::string_view debug_text) {
  if (name != "message") return;
  // Removes the one pair of quotes that the debug form puts around a string; escapes inside stay
  // as they are. The length check keeps a lone quote from counting as both ends.
  if (debug_text.size() >= 2 && debug_text.front() == '"' && debug_text.back() == '"') {
    debug_text = debug_text.substr(1, debug_text.size() - 2);
  }
  message.assign(debug_text);
}

namespace {

// Applies MessageVisitor's rule to a message made from a deferred text.
void strip_enclosing_quotes(std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text.pop_back();
    text.erase(0, 1);
  }
}

}  // namespace

CapturedEntry::CapturedEntry(LogEntry entry)
    : timestamp_ns_(entry.timestamp_ns),
      level_(entry.level),
      owned_target_(std::move(entry.target)),
      owns_target_(true),
      message_(std::move(entry.message)),
      source_(std::make_shared<const LogSource>(std::move(entry.source))) {
  // target_ is a view into the entry's own string, so it is set only once that string has its
  // final place.
  target_ = owned_target_;
}

CapturedEntry::CapturedEntry(std::uint64_t timestamp_ns, LogLevel level, std::string_view target, bool static_target,
                             std::string message, vlog::DeferredText deferred, std::shared_ptr<const LogSource> source)
    : timestamp_ns_(timestamp_ns),
      level_(level),
      target_(target),
      owns_target_(!static_target),
      message_(std::move(message)),
      deferred_(std::move(deferred)),
      source_(std::move(source)) {
  // A static target is kept as a bare view, so the caller must pass static_target only for text
  // that outlives the entry. Other targets are copied.
  if (owns_target_) {
    owned_target_.assign(target);
    target_ = owned_target_;
  }
}

CapturedEntry::CapturedEntry(CapturedEntry&& o) noexcept
    : timestamp_ns_(o.timestamp_ns_),
      level_(o.level_),
      target_(o.target_),
      owned_target_(std::move(o.owned_target_)),
      owns_target_(o.owns_target_),
      message_(std::move(o.message_)),
      deferred_(std::move(o.deferred_)),
      source_(std::move(o.source_)) {
  // Moving a short string copies its characters into the new object, so the view taken from the
  // old entry has to be pointed at this entry's own string.
  if (owns_target_) target_ = owned_target_;
}

CapturedEntry& CapturedEntry::operator=(CapturedEntry&& o) noexcept {
  if (this != &o) {
    timestamp_ns_ = o.timestamp_ns_;
    level_ = o.level_;
    owned_target_ = std::move(o.owned_target_);
    owns_target_ = o.owns_target_;
    // The view is chosen again after the string has moved, for the same reason as in the move
    // constructor.
    target_ = owns_target_ ? std::string_view(owned_target_) : o.target_;
    message_ = std::move(o.message_);
    deferred_ = std::move(o.deferred_);
    source_ = std::move(o.source_);
  }
  return *this;
}

const LogSource& CapturedEntry::source() const {
  // An entry whose source pointer is null, such as one that was moved from, still yields a valid
  // reference.
  static const LogSource scheduler_source;
  return source_ ? *source_ : scheduler_source;
}

// Builds a deferred text on the first call and keeps it, so later calls return the stored string.
// Although const, that first call changes the entry, so two threads must not make it on the same
// entry at once.
const std::string& CapturedEntry::message() const {
  if (deferred_) {
    message_ = deferred_.make();
    strip_enclosing_quotes(message_);
    deferred_ = vlog::DeferredText();
  }
  return message_;
}

LogEntry CapturedEntry::to_entry() const {
  return LogEntry{timestamp_ns_, level_, std::string(target_), message(), source()};
}

namespace detail {

EntryQueue::EntryQueue(std::size_t capacity)
    : cells_(std::make_unique<Cell[]>(std::max<std::size_t>(capacity, 1))), capacity_(std::max<std::size_t>(capacity, 1)) {
  // Cell i starts out free for push i. With a capacity of 4, cell 0 goes from 0 to 1 when push 0
  // fills it and to 4 when pop 0 empties it, which marks it free for push 4.
  for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

// Each cell's sequence number tells whose turn it is: equal to a push position when free for that
// push, one past it when it holds that push's entry for the pop at the same position.
bool EntryQueue::try_push(CapturedEntry&& entry) {
  std::uint64_t pos = push_pos_.load(std::memory_order_relaxed);
  Cell* cell;
  while (true) {
    cell = &cells_[pos % capacity_];
    const std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
    // The unsigned difference is read as signed: negative means the cell still holds the entry
    // from one lap earlier, positive means another thread has already taken this position.
    const auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      // Winning this exchange gives the thread the cell for itself. On failure pos is reloaded
      // with the current position and the loop tries again.
      if (push_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = push_pos_.load(std::memory_order_relaxed);
    }
  }
  cell->entry = std::move(entry);
  // The release store comes after the entry is written and pairs with the acquire load in
  // try_pop(), so a reader that sees pos + 1 also sees the whole entry.
  cell->seq.store(pos + 1, std::memory_order_release);
  return true;
}

std::optional<CapturedEntry> EntryQueue::try_pop() {
  std::uint64_t pos = pop_pos_.load(std::memory_order_relaxed);
  Cell* cell;
  while (true) {
    cell = &cells_[pos % capacity_];
    const std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
    // A filled cell carries its push position plus one, hence the comparison with pos + 1.
    const auto diff = static_cast<std::int64_t>(seq - (pos + 1));
    if (diff == 0) {
      if (pop_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return std::nullopt;  // empty (or the next entry is still being written)
    } else {
      pos = pop_pos_.load(std::memory_order_relaxed);
    }
  }
  std::optional<CapturedEntry> out(std::move(cell->entry));
  // Resetting the cell lets go of what the entry held now and not a lap later. It has to come
  // before the store below, after which a pusher may write to the cell.
  cell->entry = CapturedEntry{};
  cell->seq.store(pos + capacity_, std::memory_order_release);
  return out;
}

}  // namespace detail

LogReceiver& LogReceiver::operator=(LogReceiver&& other) noexcept {
  // Without this check a self-move would close the queue that the receiver is still using.
  if (this != &other) {
    // The queue given up is closed first, so that its capture layer sees the receiver gone and
    // stops building entries for it.
    if (queue_) queue_->close_receiver();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LogReceiver::~LogReceiver() {
  if (queue_) queue_->close_receiver();
}

std::optional<CapturedEntry> LogReceiver::try_recv() {
  if (!queue_) return std::nullopt;
  return queue_->try_pop();
}

// Runs until the queue reports nothing to pop, so entries that arrive during the drain are moved
// as well. The result is the number moved.
std::size_t LogReceiver::drain_into(LogBuffer& buffer) {
  std::size_t n = 0;
  while (auto entry = try_recv()) {
    buffer.push(std::move(*entry));
    ++n;
  }
  return n;
}

std::pair<std::shared_ptr<LogCaptureLayer>, LogReceiver> LogCaptureLayer::create(LogSource source) {
  // The layer and the receiver share this queue, so either can be destroyed first without leaving
  // the other a dangling pointer.
  auto queue = std::make_shared<detail::EntryQueue>(kCaptureQueueCapacity);
  auto layer = std::make_shared<LogCaptureLayer>(std::move(source), queue);
  return {std::move(layer), LogReceiver(std::move(queue))};
}

// The source is stored once behind a shared pointer that the entries copy, so a worker's address
// is not duplicated for each entry.
LogCaptureLayer::LogCaptureLayer(LogSource source, std::shared_ptr<detail::EntryQueue> queue)
    : source_(std::make_shared<const LogSource>(std::move(source))), queue_(std::move(queue)) {}

bool LogCaptureLayer::enabled(vlog::Level level, std::string_view target) const {
  return capture_wants(from_log_level(level), target);
}

namespace {

bool has_message_field(const vlog::Event& event) {
  for (const vlog::Field& f : event.fields) {
    if (f.name == "message") return true;
  }
  return false;
}

}  // namespace

// Runs on the thread that logs, so the cheap level and target test comes first and the text is
// built last.
void LogCaptureLayer::on_event(const vlog::Event& event) {
  const LogLevel level = from_log_level(event.level);
  if (!capture_wants(level, event.target)) return;
  // An entry offered to a full queue or a vanished receiver is dropped: don't build it.
  if (!queue_->receiver_alive() || queue_->looks_full()) return;
  vlog::DeferredText deferred;
  std::string message;
  // An explicit message field wins over the deferred text. Otherwise the deferred text is handed
  // on unformatted and CapturedEntry::message() makes it later.
  if (event.deferred && !has_message_field(event)) {
    deferred = *event.deferred;
  } else {
    MessageVisitor visitor;
    vlog::visit_fields(event, visitor);
    message = std::move(visitor.message);
  }
  (void)queue_->try_push(CapturedEntry(wall_clock_ns(event.time), level, event.target, event.static_target,
                                       std::move(message), std::move(deferred), source_));
}

// ---------------------------------------------------------------------------------------------
// Buffer

std::uint64_t log_buffer_capacity_setting() {
  return settings::read_capacity("VELMOR_LOG_BUFFER_CAPACITY", kDefaultLogBufferCapacity, 1, kMaxLogBufferCapacity);
}

namespace {

// Reserves the whole ring up front, so pushes do not reallocate. The return value is the capacity
// that was really obtained, and the caller must use it; if the default cannot be reserved either,
// the exception goes on to the caller.
std::uint64_t reserve_or_default(std::vector<CapturedEntry>& entries, std::uint64_t capacity) {
  try {
    entries.reserve(static_cast<std::size_t>(capacity));
    return capacity;
  } catch (const std::bad_alloc&) {
    settings::write_stderr_line("velmor: cannot reserve a log buffer of " + std::to_string(capacity) +
                                " entries; using the default " + std::to_string(kDefaultLogBufferCapacity));
    entries.reserve(static_cast<std::size_t>(kDefaultLogBufferCapacity));
    return kDefaultLogBufferCapacity;
  }
}

// An empty pattern counts as no pattern and filters nothing out.
bool wanted(const std::optional<std::string>& pattern) { return pattern && !pattern->empty(); }

// The message is made only when a message pattern asks for it.
bool matches(const LogFilter& f, const CapturedEntry& e) {
  if (f.min_level && e.level() < *f.min_level) return false;
  // The bound is exclusive: with since_ns at 100, an entry stamped 100 is left out and one stamped
  // 101 passes. A caller can therefore pass the last timestamp it has seen.
  if (f.since_ns && e.timestamp_ns() <= *f.since_ns) return false;
  if (wanted(f.target_contains) && e.target().find(*f.target_contains) == std::string_view::npos) return false;
  if (f.source && !(*f.source == e.source())) return false;
  if (wanted(f.message_contains) && e.message().find(*f.message_contains) == std::string::npos) return false;
  return true;
}

}  // namespace

LogBuffer::LogBuffer() : LogBuffer(log_buffer_capacity_setting()) {}

LogBuffer::LogBuffer(std::uint64_t capacity)
    : capacity_(std::clamp<std::uint64_t>(capacity, 1, kMaxLogBufferCapacity)) {
  // The capacity may have dropped to the default here, and the wrap-around in push() and query()
  // relies on the value that matches the reservation.
  capacity_ = reserve_or_default(entries_, capacity_);
}

void LogBuffer::push(CapturedEntry entry) {
  // Counts the errors pushed so far, including those that have since been overwritten.
  if (entry.level() == LogLevel::Error) ++error_count_;
  if (entries_.size() < capacity_) {
    entries_.push_back(std::move(entry));
  } else {
    // Once the ring is full, next_ points at the oldest entry. With a capacity of 3, the first
    // three pushes append and bring next_ back to 0, and the fourth replaces slot 0.
    entries_[static_cast<std::size_t>(next_)] = std::move(entry);
  }
  next_ = (next_ + 1) % capacity_;
  ++total_pushed_;
}

// Walks from the newest entry to the oldest so that the limit keeps the latest matches, then
// reverses them, so the result runs from oldest to newest.
std::vector<LogEntry> LogBuffer::query(const LogFilter& filter) const {
  std::vector<LogEntry> out;
  const std::size_t n = entries_.size();
  if (n == 0) return out;
  // The newest entry sits just before next_, whether or not the buffer has filled up.
  const auto newest = static_cast<std::size_t>((next_ + capacity_ - 1) % capacity_);
  for (std::size_t k = 0; k < n; ++k) {
    // With a capacity of 3 and four pushes, next_ is 1 and newest is 0, so the slots are visited
    // as 0, 2, 1. With two entries in a ring of 5, newest is 1 and the order is 1, 0. Adding n
    // before subtracting k keeps the unsigned index from going below zero.
    const CapturedEntry& e = entries_[(newest + n - k) % n];
    if (!matches(filter, e)) continue;
    // The copy includes the message, so a deferred text is made here for a matching entry even
    // when the filter has no message pattern.
    out.push_back(e.to_entry());
    if (out.size() >= filter.limit) break;  // a limit of 0 still yields the newest match
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace velmor_core::logs
