// The client's Python-free core: the future record and its release protocol, the waits over one
// or many futures (one 100 ms slice at a time, run with the interpreter lock released), the
// numbering of tasks and keys, and the texts the Python layer raises. Nothing here touches
// Python, so every rule can be tested without an interpreter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "python/client_runtime.hpp"
#include "python/client_table.hpp"

namespace velmor::client {

using Clock = std::chrono::steady_clock;

// Waits release the interpreter lock for at most this long between signal checks.
inline constexpr std::chrono::milliseconds kWaitSlice{100};
// Task numbers end generated keys and rank tasks of equal priority: they must fit an i32.
inline constexpr uint64_t kMaxTaskNumber = 2147483647;
inline constexpr uint64_t kDefaultMapBatch = 1000;

inline constexpr std::string_view kTimeoutInvalid = "timeout must be a non-negative finite number";
inline constexpr std::string_view kConnectTimeoutInvalid = "connect_timeout must be a non-negative finite number";

// A timeout in seconds as a duration; none when it is negative, not a number, infinite or
// beyond what a duration holds.
std::optional<std::chrono::nanoseconds> timeout_duration(double seconds) noexcept;

// VELMOR_MAP_BATCH_SIZE: decimal digits with an optional "+", not 0, fitting a u64; 1000 otherwise.
uint64_t map_batch_size(const std::optional<std::string>& value) noexcept;

// The per-process random token that keeps generated keys and client ids apart between
// processes: 16 lower-case hex digits, drawn once.
const std::string& process_key_token();
// "{n}-{token}": the client number and the process token.
std::string client_key_token(uint64_t client_number);

// Takes `m` task numbers (m >= 1) from `counter`: the first of them, or the OverflowError text.
// The numbers stay used when the last one does not fit an i32.
velmor_base::Result<uint64_t, std::string> take_task_numbers(std::atomic<uint64_t>& counter, uint64_t m) noexcept;

// {"function":f,"ntasks":m,"op":"map"}
std::string map_group_metadata(std::string_view function, uint64_t ntasks);

// The key as a quoted literal: \" \\ \t \r \n \0 escaped, other non-printable characters and
// combining marks as \u{hex}.
std::string quoted_key(std::string_view key);
std::string html_escape(std::string_view text);
// The small status card of a future.
std::string future_card_html(std::string_view status, std::string_view key);

// The three cluster totals' debug-list form, ["a", "b"].
std::string debug_text_list(const std::vector<std::string>& texts);

// ---------------------------------------------------------------------------
// Futures

struct FutureRecord {
  TaskKey key;
  std::shared_ptr<KeyNotifier> notifier;
  ClientResultTable table;
  RequestSender sender;
  TaskKey client_id;
  uint64_t generation = 0;
  std::atomic<bool> released{false};
  // The client's query table, for asking the scheduler why a wait timed out.
  std::shared_ptr<PendingQueriesCell> queries;

  FutureRecord(TaskKey k, std::shared_ptr<KeyNotifier> n, ClientResultTable t, RequestSender s, TaskKey id)
      : key(std::move(k)),
        notifier(std::move(n)),
        table(std::move(t)),
        sender(std::move(s)),
        client_id(std::move(id)),
        generation(table.restart_generation->load(std::memory_order_acquire)) {}
};

// Why waiting on `keys` may never end, as the scheduler tells within a second: a line starting
// with a line feed ("\nThe cluster has no workers: ..."), or "" when nothing explains it.
// Releases no lock: call it with the interpreter lock released.
std::string stall_hint(RequestSender sender, const std::shared_ptr<PendingQueriesCell>& queries,
                       std::vector<TaskKey> keys);
// The same for the first futures of a wait that are not complete.
std::string stall_hint(const std::vector<const FutureRecord*>& futures);

// Takes a lease on each key for one new future and gives the notifier that future waits on: the
// key's registered one while other futures of this client hold the key and it is not done yet
// (every call that wants the key then sees the one delivery), a new registered one otherwise. Leases and registrations
// change under the notifiers' lock, where drop_lease decides that a future was the key's last,
// so a key claimed again before its release was queued is never released under the new claim.
std::vector<std::shared_ptr<KeyNotifier>> claim_keys(const ClientResultTable& table, const std::vector<TaskKey>& keys);
// Registers the future's own notifier when the key has none.
void ensure_notify_registered(FutureRecord& f);
// Queues ClientDesires for the key (a closed queue drops it).
void desire(FutureRecord& f);
// Releases the future once. Its key's last live future takes the key's registration and stored
// outcome with it and queues ClientReleasesKeys (true when queued); any other leaves them to the
// futures still holding the key.
bool send_release(FutureRecord& f);
// What destroying the future does: releases it.
void destroy_future(FutureRecord& f);

bool future_done(const FutureRecord& f);
// "pending", "finished", "error" or "cancelled".
std::string_view future_status(const FutureRecord& f);

// How one slice of a wait ended.
enum class WaitEnd { Ready, TimedOut, Cancelled, Disconnected, SliceOver, Failed };

struct WaitOutcome {
  WaitEnd end = WaitEnd::SliceOver;
  // Cancelled: the key to name. Disconnected: the recorded reason, if any.
  TaskKey key;
  std::optional<std::string> reason;
  // Failed: the error outcome's bytes.
  Bytes error;
};

// The recorded disconnect reason, if any.
std::optional<std::string> disconnect_reason_of(const ClientResultTable& table);
// The " ({reason})" suffix of connection errors, or nothing.
std::string reason_suffix(const std::optional<std::string>& reason);

// One slice of a single future's wait, from now to `slice_end`.
WaitOutcome future_wait_slice(const FutureRecord& f, Clock::time_point start,
                              std::optional<std::chrono::nanoseconds> timeout, Clock::time_point slice_end);

// ---------------------------------------------------------------------------
// Waits over many futures

// One per distinct client among a call's futures: its oldest generation and the first
// future of it.
struct LifecycleWatch {
  ClientResultTable table;
  TaskKey key;
  uint64_t generation = 0;
};
std::vector<LifecycleWatch> lifecycle_watches(const std::vector<const FutureRecord*>& futures);
// Cancelled (naming the watch's key), Disconnected (with the reason) or SliceOver (all well).
WaitOutcome lifecycle_check(const std::vector<LifecycleWatch>& watches);

// Keys handled per hold of a result table's locks where a call walks many of them.
inline constexpr size_t kKeysPerLockHold = 512;

// Runs, when set, in the waits over many futures between their lifecycle check and their scan:
// where a test ends the connection to show that a scan finding everything done looks again.
extern std::atomic<void (*)()> g_wait_scan_hook;

// Process-wide counts of what the three waits inspected.
extern std::atomic<uint64_t> g_gather_scanned;
extern std::atomic<uint64_t> g_wait_scanned;
extern std::atomic<uint64_t> g_as_completed_scanned;

struct GatherWait {
  std::vector<TaskKey> keys;
  std::unordered_set<TaskKey, KeyHash, KeyEqual> distinct;  // made when a first error needs it
  std::vector<LifecycleWatch> watches;
  ClientResultTable table;  // the gathering client's
  size_t cursor = 0;
  // The keys to ask the scheduler for: those with no outcome stored when the gather began.
  std::vector<TaskKey> to_ask;
  // Set when every future was complete at the start and one held an error: the first such in
  // order, which is what the wait would end with. Nothing is asked for then, so no answer is
  // still on its way once the caller has moved on (and perhaps reused the keys).
  std::optional<Bytes> settled_error;
  // Whether the gather is still counted on its keys.
  bool counted = false;
};
// Builds the wait's state, clears the gathering client's first error, registers the futures'
// notifiers where their keys have none and counts the gather on its keys.
GatherWait start_gather(const ClientResultTable& table, std::vector<TaskKey> keys,
                        const std::vector<const FutureRecord*>& futures);
// Ready once every key's outcome is present; Failed on an error outcome met in order, or the
// client's first error for one of the keys.
WaitOutcome gather_wait_slice(GatherWait& g, Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout,
                              Clock::time_point slice_end);
// Ends the gather's count on its keys. With `drop`, the keys no other gather still waits for lose
// their outcomes (the values are the caller's now) and their registrations, unless a later claim
// registered a notifier that still waits.
void finish_gather(GatherWait& g, bool drop = true);
// The outcome stored for each future, in order (a results table locked once per run of up to
// kKeysPerLockHold futures that share it); null where none is stored or the future predates its
// client's last restart.
std::vector<SharedOutcome> stored_outcomes(const std::vector<const FutureRecord*>& futures);

struct WaitAll {
  std::vector<const FutureRecord*> futures;
  std::vector<LifecycleWatch> watches;
  size_t cursor = 0;
};
// A future counts as complete when its own notifier is done, or its key's registered notifier
// is, or its outcome is stored: a later submission of the same key does not hide it.
bool future_complete(const FutureRecord& f);
WaitOutcome wait_all_slice(WaitAll& w, Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout,
                           Clock::time_point slice_end);

struct AsCompleted {
  std::vector<const FutureRecord*> futures;
  std::unordered_map<TaskKey, std::vector<size_t>, KeyHash, KeyEqual> positions;
  std::vector<LifecycleWatch> watches;
  uint64_t cursor = 0;
  bool full_scan = false;
  bool with_results = false;
  std::vector<size_t> ready;
};
AsCompleted start_as_completed(std::vector<const FutureRecord*> futures, std::optional<uint64_t> cursor,
                               bool with_results);
// Ready with `ready` filled; TimedOut only for a timeout above 0 (0 is a poll: SliceOver with
// nothing ready means "return empty").
WaitOutcome as_completed_slice(AsCompleted& a, Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout,
                               Clock::time_point slice_end);

}  // namespace velmor::client
