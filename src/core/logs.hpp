// Log capture and the log buffer of a scheduler or worker.
//
// A host thread puts a LogCaptureLayer into its log pipeline beside the terminal output. The
// layer turns wanted events into CapturedEntry values and offers them, without ever waiting, to
// a bounded queue of 1000 entries; the owning service drains the queue every 10 ms into its
// LogBuffer, which keeps the newest entries and answers filtered queries with LogEntry copies.
//
// Capture sits on hot paths (one event per task key in some handlers), so a captured entry keeps
// what it needs to make its message and makes the text only when the entry is read: queried,
// turned into a LogEntry, or filtered by its message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace velmor_core::logs {

// Same numbering as velmor_base::log::Level.
enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::uint32_t kLogLevelCount = 5;

// After ASCII lower-casing: "trace", "debug", "info", "warn" or "warning", "error".
std::optional<LogLevel> parse_log_level(std::string_view text);
// "Trace", "Debug", "Info", "Warn", "Error".
std::string_view debug_name(LogLevel level);

inline LogLevel from_log_level(velmor_base::log::Level l) { return static_cast<LogLevel>(l); }
inline velmor_base::log::Level to_log_level(LogLevel l) { return static_cast<velmor_base::log::Level>(l); }

// Where an entry was captured: the scheduler, or the worker with this address.
struct LogSource {
  enum class Kind : std::uint8_t { Scheduler = 0, Worker = 1 };
  Kind kind = Kind::Scheduler;
  std::string address;  // Worker only

  static LogSource scheduler() { return LogSource{}; }
  static LogSource worker(std::string address) { return LogSource{Kind::Worker, std::move(address)}; }
  bool is_scheduler() const { return kind == Kind::Scheduler; }

  friend bool operator==(const LogSource& a, const LogSource& b) {
    return a.kind == b.kind && (a.kind == Kind::Scheduler || a.address == b.address);
  }
};

// One captured event; fields in wire order.
struct LogEntry {
  std::uint64_t timestamp_ns = 0;  // wall clock, ns since the Unix epoch; 0 before it
  LogLevel level = LogLevel::Trace;
  std::string target;
  std::string message;  // the event's "message" field; empty when it has none
  LogSource source;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The argument of LogBuffer::query.
struct LogFilter {
  std::optional<LogLevel> min_level;
  std::optional<std::uint64_t> since_ns;  // strictly greater timestamps only
  std::optional<std::string> target_contains;
  std::optional<std::string> message_contains;
  std::optional<LogSource> source;
  std::uint64_t limit = 0;

  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

// Debug forms: "Info"; "Scheduler" / Worker { address: "…" }; records in struct form.
void debug_append(std::string& out, LogLevel level);
void debug_append(std::string& out, const LogSource& source);
void debug_append(std::string& out, const LogEntry& entry);
void debug_append(std::string& out, const LogFilter& filter);

// ---------------------------------------------------------------------------------------------
// Capture

// VELMOR_LOG_CAPTURE_LEVEL, read once per process: a level name, else Info.
LogLevel capture_level();
// The capture level a setting value gives (none: unset or not UTF-8).
LogLevel capture_level_from(const std::optional<std::string>& value);
// Level at least `min_level`, and a target that starts with "velmor" or is exactly one of the
// topics dev, spill, memory, client, scheduling, transfers, execution, lifecycle.
bool capture_wants_at(LogLevel min_level, LogLevel level, std::string_view target);
inline bool capture_wants(LogLevel level, std::string_view target) {
  return capture_wants_at(capture_level(), level, target);
}

// Keeps the "message" field of an event; every other field is ignored.
class MessageVisitor final : public velmor_base::log::FieldVisitor {
 public:
  std::string message;
  void record_str(std::string_view name, std::string_view value) override;
  // Debug texts lose one enclosing pair of double quotes; escapes inside stay as they are.
  void record_debug(std::string_view name, std::string_view debug_text) override;
};

inline constexpr std::size_t kCaptureQueueCapacity = 1000;

// One captured event as the queue and the buffer hold it. The message is made, and the quote
// rule of MessageVisitor applied to it, on first read; reads after that reuse the text.
class CapturedEntry {
 public:
  CapturedEntry() = default;
  // An entry whose message is already text (kept as given).
  explicit CapturedEntry(LogEntry entry);
  // An entry of a captured event: `target` is kept as a view when `static_target`, else copied.
  CapturedEntry(std::uint64_t timestamp_ns, LogLevel level, std::string_view target, bool static_target,
                std::string message, velmor_base::log::DeferredText deferred, std::shared_ptr<const LogSource> source);
  CapturedEntry(CapturedEntry&& o) noexcept;
  CapturedEntry& operator=(CapturedEntry&& o) noexcept;
  CapturedEntry(const CapturedEntry&) = delete;
  CapturedEntry& operator=(const CapturedEntry&) = delete;

  std::uint64_t timestamp_ns() const { return timestamp_ns_; }
  LogLevel level() const { return level_; }
  std::string_view target() const { return target_; }
  const LogSource& source() const;
  const std::string& message() const;
  // A copy with the message made.
  LogEntry to_entry() const;

 private:
  std::uint64_t timestamp_ns_ = 0;
  LogLevel level_ = LogLevel::Trace;
  std::string_view target_;
  std::string owned_target_;  // target_ views it when owns_target_
  bool owns_target_ = false;
  mutable std::string message_;
  mutable velmor_base::log::DeferredText deferred_;  // emptied once message_ is made
  std::shared_ptr<const LogSource> source_;
};

namespace detail {

// Bounded lock-free queue: any number of senders, one receiver. A push that finds it full fails
// at once.
class EntryQueue {
 public:
  explicit EntryQueue(std::size_t capacity);
  EntryQueue(const EntryQueue&) = delete;
  EntryQueue& operator=(const EntryQueue&) = delete;
  bool try_push(CapturedEntry&& entry);
  std::optional<CapturedEntry> try_pop();
  // True when a push now would find the queue full (a hint: pops may make room meanwhile).
  bool looks_full() const {
    return push_pos_.load(std::memory_order_relaxed) - pop_pos_.load(std::memory_order_relaxed) >= capacity_;
  }
  void close_receiver() { receiver_alive_.store(false, std::memory_order_release); }
  bool receiver_alive() const { return receiver_alive_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq{0};
    CapturedEntry entry;
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t capacity_;
  alignas(64) std::atomic<std::uint64_t> push_pos_{0};
  alignas(64) std::atomic<std::uint64_t> pop_pos_{0};
  std::atomic<bool> receiver_alive_{true};
};

}  // namespace detail

class LogBuffer;

// The receiving end of a capture layer's queue. Entries offered after it is gone are dropped.
class LogReceiver {
 public:
  LogReceiver() = default;
  explicit LogReceiver(std::shared_ptr<detail::EntryQueue> queue) : queue_(std::move(queue)) {}
  LogReceiver(LogReceiver&&) noexcept = default;
  LogReceiver& operator=(LogReceiver&& other) noexcept;
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;
  ~LogReceiver();

  // The oldest queued entry, or none when the queue is empty right now.
  std::optional<CapturedEntry> try_recv();
  // Takes entries until the queue reports empty, pushing each into `buffer` in order; returns how
  // many were moved.
  std::size_t drain_into(LogBuffer& buffer);

 private:
  std::shared_ptr<detail::EntryQueue> queue_;
};

class LogCaptureLayer final : public velmor_base::log::Layer {
 public:
  // The layer (to put into a thread's pipeline) and the receiving end of its 1000-entry queue.
  static std::pair<std::shared_ptr<LogCaptureLayer>, LogReceiver> create(LogSource source);

  LogCaptureLayer(LogSource source, std::shared_ptr<detail::EntryQueue> queue);

  bool enabled(velmor_base::log::Level level, std::string_view target) const override;
  // Builds the entry and offers it without waiting; a full queue or a vanished receiver drops it.
  void on_event(const velmor_base::log::Event& event) override;

  const LogSource& source() const { return *source_; }

 private:
  std::shared_ptr<const LogSource> source_;
  std::shared_ptr<detail::EntryQueue> queue_;
};

// ---------------------------------------------------------------------------------------------
// Buffer

inline constexpr std::uint64_t kDefaultLogBufferCapacity = 50'000;
// Storage is reserved up front, so larger settings are refused in favour of the default.
inline constexpr std::uint64_t kMaxLogBufferCapacity = 1'000'000;

// VELMOR_LOG_BUFFER_CAPACITY: digits with an optional "+", not 0, at most kMaxLogBufferCapacity
// (larger values warn); otherwise the default.
std::uint64_t log_buffer_capacity_setting();

class LogBuffer {
 public:
  // Capacity from VELMOR_LOG_BUFFER_CAPACITY.
  LogBuffer();
  // Capacity clamped to [1, kMaxLogBufferCapacity].
  explicit LogBuffer(std::uint64_t capacity);

  void push(CapturedEntry entry);
  void push(LogEntry entry) { push(CapturedEntry(std::move(entry))); }
  // The newest matching entries, at most `limit` (but one even for a limit of 0), oldest first.
  std::vector<LogEntry> query(const LogFilter& filter) const;

  std::size_t len() const { return entries_.size(); }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t total_pushed() const { return total_pushed_; }
  std::uint64_t error_count() const { return error_count_; }

 private:
  std::vector<CapturedEntry> entries_;
  std::uint64_t capacity_;
  std::uint64_t next_ = 0;
  std::uint64_t total_pushed_ = 0;
  std::uint64_t error_count_ = 0;
};

}  // namespace velmor_core::logs
