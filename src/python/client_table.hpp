// The client's shared delivery state. The connection thread writes it as the scheduler's
// replies arrive; Python threads read it after letting go of the interpreter lock. Every
// member is shared and locked on its own, so a future can keep the members it reads alive
// after its client is gone. Nothing here holds a Python object: values and exceptions stay
// serialized until the thread that asks for them decodes them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <variant>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "core/keys.hpp"
#include "core/payload.hpp"
#include "core/seeded_hash.hpp"

namespace velmor::client {

using velmor_core::Bytes;
using velmor_core::SerializedValue;
using velmor_core::TaskKey;

// A member of the table: its content under its own mutex.
template <typename T>
struct Guarded {
  std::mutex m;
  T value{};
};

// A task's pickled exception, kept as received.
struct TaskError {
  Bytes exception;
};

// What the scheduler delivered for one key: the serialized value or the pickled exception.
using TaskOutcome = std::variant<SerializedValue, TaskError>;

// Outcomes are stored behind a shared pointer so a reader takes one under the lock and
// decodes it after unlocking.
using SharedOutcome = std::shared_ptr<const TaskOutcome>;

inline bool is_error(const TaskOutcome& o) noexcept { return std::holds_alternative<TaskError>(o); }

// A done flag that is set once and never cleared, with its waiters.
class KeyNotifier {
 public:
  void set_done() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool done() const {
    std::lock_guard<std::mutex> lock(m_);
    return done_;
  }
  // Waits at most `max_wait` for the flag; returns it.
  bool wait_done_for(std::chrono::nanoseconds max_wait) const {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, max_wait, [&] { return done_; });
    return done_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// A sequence counter advanced once per applied batch (and on disconnection). A waiter over
// many futures reads it, scans, and sleeps only while it still holds the value read, so a
// batch applied between the scan and the sleep is never missed.
class BatchNotify {
 public:
  uint64_t current() const {
    std::lock_guard<std::mutex> lock(m_);
    return seq_;
  }
  // Adds 1 and wakes every waiter.
  void signal() {
    {
      std::lock_guard<std::mutex> lock(m_);
      ++seq_;
    }
    cv_.notify_all();
  }
  // Sleeps while the counter still holds `seen`, at most `max_wait`; returns the counter.
  uint64_t wait_past(uint64_t seen, std::chrono::nanoseconds max_wait) const {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, max_wait, [&] { return seq_ != seen; });
    return seq_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  uint64_t seq_ = 0;
};

// The answer to an expression submission: success, or the scheduler's text with the flag
// that lets the client submit the graph itself.
struct SubmissionAck {
  bool ok = true;
  std::string exception;
  bool fallback = false;
};

// The signal that a restart completed.
struct RestartDone {};

// The tables hold only keys this client registered itself (an outcome for any other key is
// dropped), so a peer cannot choose what they hold: they use the key's own cached hash.
using KeyHash = velmor_core::TaskKeyHash;
using KeyEqual = velmor_core::TaskKeyEqual;
using ResultMap = std::unordered_map<TaskKey, SharedOutcome, KeyHash, KeyEqual>;
// Open addressing: the scheduler's thread looks every finished key up here, and a chained
// table's node per key cost it a cache miss each at a million keys.
using NotifierMap = boost::unordered_flat_map<TaskKey, std::shared_ptr<KeyNotifier>, KeyHash, KeyEqual>;
using LeaseMap = std::unordered_map<TaskKey, uint64_t, KeyHash, KeyEqual>;
using CompletionLog = std::optional<std::vector<TaskKey>>;
using FirstError = std::optional<std::pair<TaskKey, Bytes>>;
using PendingSubmissions = std::unordered_map<uint64_t, velmor_base::rt::OneshotSender<SubmissionAck>>;
using PendingRestarts = std::unordered_map<uint64_t, velmor_base::rt::OneshotSender<RestartDone>>;
using DisconnectReason = std::optional<std::string>;

using Results = Guarded<ResultMap>;
using Notifiers = Guarded<NotifierMap>;
using Leases = Guarded<LeaseMap>;
using CompletionLogCell = Guarded<CompletionLog>;
using FirstErrorCell = Guarded<FirstError>;
using PendingSubmissionsCell = Guarded<PendingSubmissions>;
using PendingRestartsCell = Guarded<PendingRestarts>;
using DisconnectReasonCell = Guarded<DisconnectReason>;

// Lock order wherever two are held: notifiers, then leases or gathers, then results; notifiers,
// then a KeyNotifier, then the completion log. first_error, the pending maps, disconnect_reason
// and the batch mutex are taken with no other table lock held.
struct ClientResultTable {
  std::shared_ptr<Results> results;
  std::shared_ptr<Notifiers> notifiers;
  std::shared_ptr<Leases> leases;
  // Gathers under way per key: the last to finish drops the key's registration and outcome,
  // and no other reader takes a stored outcome out of the table while one counts on its key.
  std::shared_ptr<Leases> gathers;
  std::shared_ptr<BatchNotify> batch_notify;
  std::shared_ptr<CompletionLogCell> completion_log;
  std::shared_ptr<FirstErrorCell> first_error;
  std::shared_ptr<PendingSubmissionsCell> pending_submissions;
  std::shared_ptr<PendingRestartsCell> pending_restarts;
  std::shared_ptr<std::atomic<uint64_t>> restart_generation;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<DisconnectReasonCell> disconnect_reason;

  // An empty table: no outcomes, no registrations, generation 0, connected.
  static ClientResultTable create();
};

// Adds 1 to the counter and wakes every waiter.
void signal_batch_notify(BatchNotify& batch_notify);

// Records that the scheduler connection is gone: clears `connected` first, sets every
// registered notifier done and advances the batch counter, so every waiter wakes and sees it.
void mark_client_disconnected(std::atomic<bool>& connected, Notifiers& notifiers, BatchNotify& batch_notify);

// Keeps the first reason only.
void record_client_disconnect_reason(DisconnectReasonCell& disconnect_reason, std::string reason);

}  // namespace velmor::client
