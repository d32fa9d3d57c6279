/*
 * Keeps the client-side bookkeeping for task keys and turns the shared result table into blocking
 * waits. claim_keys and send_release count the live futures per key, so a key's notifier and
 * stored outcome go away with its last future. The slice functions loop over the same steps: check
 * for a restart or lost connection, read the batch counter, scan the table, then sleep until the
 * counter moves, the deadline passes or the slice ends. Where several table mutexes are held
 * together, notifiers comes first and results last. The rest is text and number helpers for
 * tokens, task numbers, metadata and display.
 */
#include "python/client_core.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "python/telemetry.hpp"

namespace velmor::client {

using velmor_core::Message;
using velmor_core::SchedulerMessage;

// Totals of entries examined by the waits, kept so that the cost of scanning can be measured. They
// are added to with relaxed ordering because no other data is published through them.
std::atomic<uint64_t> g_gather_scanned{0};
std::atomic<uint64_t> g_wait_scanned{0};
std::atomic<uint64_t> g_as_completed_scanned{0};
// When set, it runs after a wait has read the batch counter and before it scans, the window in
// which a delivery must not be missed.
std::atomic<void (*)()> g_wait_scan_hook{nullptr};

// Gives no value for NaN, infinities, negative numbers and spans too long for a 64-bit nanosecond
// count. Zero is accepted.
std::optional<std::chrono::nanoseconds> timeout_duration(double seconds) noexcept {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // 2^63 ns is about 292 years; anything at or beyond 9.2e9 s cannot be held.
  if (seconds >= 9.2e9) return std::nullopt;
  // Rounds to the nearest nanosecond, so 1.5 gives 1500000000. The bound above keeps the product
  // below 9.2e18, under the int64_t limit of about 9.22e18, which llround needs.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// Parses a plain decimal with at most one leading plus sign. A missing value, an empty one, a lone
// "+", zero, a stray character (even a space) and an overflow each fall back to the default, so
// the result is never an error. "+64" gives 64 and "64k" gives the default.
uint64_t map_batch_size(const std::optional<std::string>& value) noexcept {
  if (!value) return kDefaultMapBatch;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultMapBatch;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultMapBatch;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently: v * 10 + d fits
    // exactly when v is at most (UINT64_MAX - d) / 10.
    if (v > (UINT64_MAX - d) / 10) return kDefaultMapBatch;
    v = v * 10 + d;
  }
  return v == 0 ? kDefaultMapBatch : v;
}

// The token is made once, on first use, and the language guarantees that concurrent first callers
// get the same one. It is 16 hex digits, zero-padded.
const std::string& process_key_token() {
  static const std::string token = [] {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      // Reached when the system call fails or returns too few bytes. Each rd() call yields 32
      // bits, so two of them fill the 64-bit number.
      std::random_device rd;
      r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    return fmt::format("{:016x}", r);
  }();
  return token;
}

// Joins the client's number to the process token, so clients of one process differ in the prefix:
// number 3 gives "3-" followed by the 16 digits.
std::string client_key_token(uint64_t client_number) {
  return fmt::format("{}-{}", client_number, process_key_token());
}

// Reserves m consecutive numbers and returns the first. The counter holds the last number handed
// out: at 10 with m = 3 it moves to 13 and the caller owns 11 to 13. Threads sharing the counter
// get blocks that do not overlap.
velmor_base::Result<uint64_t, std::string> take_task_numbers(std::atomic<uint64_t>& counter, uint64_t m) noexcept {
  uint64_t c = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (c > UINT64_MAX - m) return velmor_base::Err(std::string("task priority is outside the supported i32 range"));
    // On failure the exchange reloads c with the current value, so the next round repeats the
    // overflow test on fresh data.
    if (counter.compare_exchange_weak(c, c + m, std::memory_order_relaxed)) break;
  }
  // The counter has already moved when this refuses, and it is not moved back. Later calls on the
  // same counter therefore fail as well.
  if (c + m > kMaxTaskNumber)
    return velmor_base::Err(fmt::format("task priority {} is outside the supported i32 range", c + m));
  return c + 1;
}

// Builds the JSON by hand with a fixed key order. Only the function name needs escaping; for "f"
// and 4 tasks the text is {"function":"f","ntasks":4,"op":"map"}.
std::string map_group_metadata(std::string_view function, uint64_t ntasks) {
  std::string out = "{\"function\":";
  velmor_base::append_json_string(out, function);
  out += fmt::format(",\"ntasks\":{},\"op\":\"map\"}}", ntasks);
  return out;
}

namespace {

// Marks that would attach themselves to the character before them; escaping them keeps each one
// visible in a quoted key.
bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Control characters, soft hyphen, zero-width and direction-changing characters, line separators,
// surrogates, private use and noncharacters: code points that would show as nothing or disturb the
// text around them.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

// Puts a key in double quotes for display, copying printable characters as their original UTF-8
// bytes and escaping the rest.
std::string quoted_key(std::string_view key) {
  std::string out = "\"";
  for (size_t i = 0; i < key.size();) {
    size_t len = 1;
    auto c = velmor_base::decode_utf8_at(key, i, len);
    if (!c) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(key[i]));
      i += 1;
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(*c) || is_combining(*c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*c));
        } else {
          out.append(key.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Works in a single pass over the input, so the ampersand that begins an inserted entity is not
// escaped again. Both kinds of quote are covered, which also makes the result usable inside an
// attribute value.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The status is inserted as it is, which suits the fixed words future_status returns; the key can
// hold arbitrary text and is escaped. A status without a colour of its own, such as "pending", is
// shown in grey.
std::string future_card_html(std::string_view status, std::string_view key) {
  std::string_view colour = "#6e7781";
  if (status == "finished") colour = "#1a7f37";
  else if (status == "error") colour = "#cf222e";
  else if (status == "cancelled") colour = "#9a6700";
  return fmt::format(
      "<div style=\"font-family: monospace; padding: 4px 8px; border: 1px solid #d0d7de; border-radius: 6px; "
      "display: inline-block; background: #f6f8fa;\"><span style=\"font-weight: 600;\">velmor.Future</span>&nbsp;"
      "<span style=\"color: {}; font-weight: 600;\">{}</span>&nbsp;<span style=\"color: #57606a;\">key=</span>{}"
      "</div>",
      colour, status, html_escape(key));
}

std::string debug_text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    velmor_base::append_debug_str(out, texts[i]);
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// Futures

void ensure_notify_registered(FutureRecord& f) {
  // try_emplace leaves an existing registration alone, so a notifier that a later claim put there
  // is not replaced by this future's older one.
  std::lock_guard<std::mutex> lock(f.table.notifiers->m);
  f.table.notifiers->value.try_emplace(f.key, f.notifier);
}

void desire(FutureRecord& f) {
  f.sender.push(Message::to_scheduler(SchedulerMessage(SchedulerMessage::ClientDesires{{f.key}, f.client_id})));
}

// Adds one lease per listed key and returns the notifiers in the same order. A key listed twice is
// counted twice: the first entry makes the notifier, the second raises the count to 2 and shares
// it. Both locks are held throughout, so a release on another thread cannot fall between the count
// and the notifier.
std::vector<std::shared_ptr<KeyNotifier>> claim_keys(const ClientResultTable& table, const std::vector<TaskKey>& keys) {
  std::vector<std::shared_ptr<KeyNotifier>> out;
  out.reserve(keys.size());
  std::lock_guard<std::mutex> nlock(table.notifiers->m);
  std::lock_guard<std::mutex> llock(table.leases->m);
  for (const TaskKey& key : keys) {
    const bool held = ++table.leases->value[key] > 1;
    auto& slot = table.notifiers->value[key];
    // Shared while it still waits. One already done is replaced: the request this claim makes
    // is answered again (the scheduler tells a key's state to each graph that wants it), and a
    // notifier a restart left done must not make a new future look finished. A key no live
    // future holds keeps no registration (the last one took it): whatever is there is no one's.
    if (!held || !slot || slot->done()) slot = std::make_shared<KeyNotifier>();
    out.push_back(slot);
  }
  return out;
}

// Gives back this future's lease, and for the last lease also clears the key from the table and
// tells the scheduler. The flag makes repeated calls harmless. False does not always mean a failed
// send: it is also returned for a repeat call or while other futures still hold the key.
bool send_release(FutureRecord& f) {
  if (f.released.exchange(true)) return false;
  // Declared outside the locked block so that whatever these last references own is destroyed
  // after the mutexes are released.
  std::shared_ptr<KeyNotifier> dropped_notifier;
  SharedOutcome dropped_outcome;
  bool queued = false;
  {
    std::lock_guard<std::mutex> nlock(f.table.notifiers->m);
    {
      std::lock_guard<std::mutex> llock(f.table.leases->m);
      auto it = f.table.leases->value.find(f.key);
      if (it != f.table.leases->value.end()) {
        if (it->second > 1) {
          --it->second;
          return false;
        }
        f.table.leases->value.erase(it);
      }
    }
    if (auto it = f.table.notifiers->value.find(f.key); it != f.table.notifiers->value.end()) {
      dropped_notifier = std::move(it->second);
      f.table.notifiers->value.erase(it);
    }
    {
      std::lock_guard<std::mutex> rlock(f.table.results->m);
      if (auto it = f.table.results->value.find(f.key); it != f.table.results->value.end()) {
        dropped_outcome = std::move(it->second);
        f.table.results->value.erase(it);
      }
    }
    // Queued under the lock: a claim of the key by another thread comes either before (and this
    // was not the last future) or after, with its graph queued behind this release.
    queued = f.sender.push(
        Message::to_scheduler(SchedulerMessage(SchedulerMessage::ClientReleasesKeys{{f.key}, f.client_id})));
  }
  // Reached just for the last lease of a key, and recorded whether or not the message could be
  // queued.
  telemetry::push_event("released", f.key, {});
  return queued;
}

// May follow an explicit release, since the second send_release then does nothing. The record's
// own memory is not freed here.
void destroy_future(FutureRecord& f) { send_release(f); }

// After a lost connection every future is done, as its status is "cancelled": the disconnect
// handler clears `connected` before it reaches each key's notifier, and a call that saw the
// connection gone may return to its caller in between.
bool future_done(const FutureRecord& f) {
  return f.notifier->done() || !f.table.connected->load(std::memory_order_acquire);
}

std::string_view future_status(const FutureRecord& f) {
  // The restart check comes first, so a future from before a restart reads as cancelled even if
  // the table holds an outcome under its key. A stored outcome in turn outranks a lost connection:
  // values that arrived before the loss stay readable.
  if (f.table.restart_generation->load(std::memory_order_acquire) != f.generation) return "cancelled";
  {
    std::lock_guard<std::mutex> lock(f.table.results->m);
    auto it = f.table.results->value.find(f.key);
    if (it != f.table.results->value.end()) return is_error(*it->second) ? "error" : "finished";
  }
  if (!f.table.connected->load(std::memory_order_acquire)) return "cancelled";
  return future_done(f) ? "finished" : "pending";
}

std::optional<std::string> disconnect_reason_of(const ClientResultTable& table) {
  std::lock_guard<std::mutex> lock(table.disconnect_reason->m);
  return table.disconnect_reason->value;
}

// The leading space lets callers append the result directly: "closed" gives " (closed)", and no
// reason gives an empty string.
std::string reason_suffix(const std::optional<std::string>& reason) {
  return reason ? fmt::format(" ({})", *reason) : std::string();
}

namespace {

// Takes the results mutex itself, so a caller must not already hold it.
bool has_outcome(Results& results, const TaskKey& key) {
  std::lock_guard<std::mutex> lock(results.m);
  return results.value.count(key) != 0;
}

// The sleep left: the rest of the slice, or less when the deadline comes first. Zero or
// negative means the slice (or the wait) is over.
std::chrono::nanoseconds sleep_left(Clock::time_point now, Clock::time_point start,
                                    std::optional<std::chrono::nanoseconds> timeout, Clock::time_point slice_end) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(slice_end - now);
  if (timeout) {
    // With 50 ms left in the slice, a timeout of 1 s and 980 ms gone, 20 ms remain to the deadline
    // and the shorter sleep wins.
    auto to_deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout - (now - start));
    left = std::min(left, to_deadline);
  }
  return left;
}

bool deadline_passed(Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout) {
  return timeout && Clock::now() - start >= *timeout;
}

WaitOutcome ended(WaitEnd e) {
  WaitOutcome o;
  o.end = e;
  return o;
}

void run_scan_hook() {
  if (auto hook = g_wait_scan_hook.load(std::memory_order_relaxed)) hook();
}

// A lost connection marks every notifier done after clearing the connected flag: a scan that
// found futures done may owe that to the loss, so the lifecycle is checked again before the
// wait reports them ready.
WaitOutcome ready_unless_lost(const std::vector<LifecycleWatch>& watches) {
  if (WaitOutcome life = lifecycle_check(watches); life.end != WaitEnd::SliceOver) return life;
  return ended(WaitEnd::Ready);
}

}  // namespace

// Waits for one future until slice_end at the latest. start marks the beginning of the whole wait,
// not of this slice, so a caller that gets SliceOver can call again with the same start and the
// timeout still covers the total.
WaitOutcome future_wait_slice(const FutureRecord& f, Clock::time_point start,
                              std::optional<std::chrono::nanoseconds> timeout, Clock::time_point slice_end) {
  for (;;) {
    // Tested before the table is looked at, so a timeout of zero ends as TimedOut even if an
    // outcome is already stored.
    if (deadline_passed(start, timeout)) return ended(WaitEnd::TimedOut);
    if (f.table.restart_generation->load(std::memory_order_acquire) != f.generation) {
      WaitOutcome o = ended(WaitEnd::Cancelled);
      o.key = f.key;
      return o;
    }
    // Read before the look-up: a batch applied after it changes the counter.
    const uint64_t seen = f.table.batch_notify->current();
    if (has_outcome(*f.table.results, f.key)) return ended(WaitEnd::Ready);
    if (!f.table.connected->load(std::memory_order_acquire)) {
      WaitOutcome o = ended(WaitEnd::Disconnected);
      o.reason = disconnect_reason_of(f.table);
      return o;
    }
    const auto now = Clock::now();
    if (now >= slice_end) return ended(WaitEnd::SliceOver);
    const auto sleep = sleep_left(now, start, timeout, slice_end);
    // The slice is not over here, so nothing left to sleep means the deadline has come; the next
    // round reports it as TimedOut.
    if (sleep.count() <= 0) continue;
    // Once the flag is set (the key is in memory, its value not here yet) the next batch of
    // the client is what can bring the value: sleep until one is applied rather than spin.
    if (!f.notifier->done()) {
      f.notifier->wait_done_for(sleep);
    } else {
      f.table.batch_notify->wait_past(seen, sleep);
    }
  }
}

// ---------------------------------------------------------------------------
// Waits over many futures

std::vector<LifecycleWatch> lifecycle_watches(const std::vector<const FutureRecord*>& futures) {
  // One watch per client table, recognised by its shared restart counter, so a wait over thousands
  // of futures checks a handful of atomics. Each watch keeps the lowest generation seen: futures
  // of generations 3, 2 and 3 leave 2, and a counter at 3 then reports the older future's key as
  // cancelled.
  std::vector<LifecycleWatch> out;
  for (const FutureRecord* f : futures) {
    LifecycleWatch* w = nullptr;
    for (auto& existing : out) {
      if (existing.table.restart_generation == f->table.restart_generation) {
        w = &existing;
        break;
      }
    }
    if (w == nullptr) {
      out.push_back(LifecycleWatch{f->table, f->key, f->generation});
    } else if (f->generation < w->generation) {
      w->generation = f->generation;
      w->key = f->key;
    }
  }
  return out;
}

// SliceOver here means that nothing has happened, and callers carry on when they see it. For each
// table a restart is looked for before a lost connection, so it is the one reported when both
// apply.
WaitOutcome lifecycle_check(const std::vector<LifecycleWatch>& watches) {
  for (const auto& w : watches) {
    if (w.table.restart_generation->load(std::memory_order_acquire) != w.generation) {
      WaitOutcome o = ended(WaitEnd::Cancelled);
      o.key = w.key;
      return o;
    }
    if (!w.table.connected->load(std::memory_order_acquire)) {
      WaitOutcome o = ended(WaitEnd::Disconnected);
      o.reason = disconnect_reason_of(w.table);
      return o;
    }
  }
  return ended(WaitEnd::SliceOver);
}

// Registers a gather and works out which keys must still be requested. The keys must match the
// futures one for one, duplicates included, because finish_gather later takes back one count per
// key.
GatherWait start_gather(const ClientResultTable& table, std::vector<TaskKey> keys,
                        const std::vector<const FutureRecord*>& futures) {
  GatherWait g;
  g.table = table;
  g.keys = std::move(keys);
  g.watches = lifecycle_watches(futures);
  FirstError dropped;
  {
    std::lock_guard<std::mutex> lock(table.first_error->m);
    // An error left by earlier deliveries must not fail this gather, so the slot is emptied before
    // the keys are registered. The old error is destroyed on return, after the lock is gone.
    dropped = std::move(table.first_error->value);
    table.first_error->value.reset();
  }
  std::optional<Bytes> first_error;
  for (size_t from = 0; from < futures.size(); from += kKeysPerLockHold) {
    const size_t to = std::min(futures.size(), from + kKeysPerLockHold);
    std::lock_guard<std::mutex> nlock(table.notifiers->m);
    std::lock_guard<std::mutex> glock(table.gathers->m);
    std::lock_guard<std::mutex> rlock(table.results->m);
    for (size_t i = from; i < to; ++i) {
      const FutureRecord& f = *futures[i];
      // Restores a registration that an earlier gather dropped, while keeping one that is already
      // there.
      table.notifiers->value.try_emplace(f.key, f.notifier);
      ++table.gathers->value[f.key];
      auto it = table.results->value.find(f.key);
      if (it == table.results->value.end()) {
        g.to_ask.push_back(f.key);
      } else if (!first_error && is_error(*it->second)) {
        first_error = std::get<TaskError>(*it->second).exception;
      }
    }
  }
  g.counted = true;
  // With every future complete and an error already stored, the result is settled and nothing is
  // requested. The test runs after the loop because future_complete takes the notifiers and
  // results mutexes itself.
  if (first_error && std::all_of(futures.begin(), futures.end(), [](const FutureRecord* f) { return future_complete(*f); })) {
    g.settled_error = std::move(first_error);
    g.to_ask.clear();
  }
  return g;
}

namespace {

// Whether the gather asks for `key`; the key set is made on first need (a first error).
bool gathers_key(GatherWait& g, const TaskKey& key) {
  if (g.distinct.empty() && !g.keys.empty()) g.distinct.insert(g.keys.begin(), g.keys.end());
  return g.distinct.count(key) != 0;
}

}  // namespace

// Advances through the keys in order and keeps its place in g.cursor between rounds and slices, so
// a key found with a value is not looked up again. An error ends the wait at once, without waiting
// for the remaining keys.
WaitOutcome gather_wait_slice(GatherWait& g, Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout,
                              Clock::time_point slice_end) {
  for (;;) {
    if (deadline_passed(start, timeout)) return ended(WaitEnd::TimedOut);
    if (WaitOutcome life = lifecycle_check(g.watches); life.end != WaitEnd::SliceOver) return life;
    const uint64_t seen = g.table.batch_notify->current();
    uint64_t count = 0;
    std::optional<Bytes> error;
    {
      std::lock_guard<std::mutex> lock(g.table.results->m);
      auto& map = g.table.results->value;
      if (g.cursor < g.keys.size()) {
        if (map.empty()) {
          count = 1;
        } else {
          while (g.cursor < g.keys.size()) {
            ++count;
            auto it = map.find(g.keys[g.cursor]);
            // Stops at the first missing key. With a and c delivered but b not, the cursor rests
            // on b and an error stored for c goes unseen here; the first_error check below catches
            // that case.
            if (it == map.end()) break;
            if (is_error(*it->second)) {
              error = std::get<TaskError>(*it->second).exception;
              break;
            }
            ++g.cursor;
          }
        }
      }
    }
    g_gather_scanned.fetch_add(count, std::memory_order_relaxed);
    if (error) {
      WaitOutcome o = ended(WaitEnd::Failed);
      o.error = std::move(*error);
      return o;
    }
    {
      std::lock_guard<std::mutex> lock(g.table.first_error->m);
      auto& fe = g.table.first_error->value;
      // The slot is shared by the whole table, so the error may belong to a key this gather did
      // not ask for. It is copied, not moved, and stays for other waiters.
      if (fe && gathers_key(g, fe->first)) {
        WaitOutcome o = ended(WaitEnd::Failed);
        o.error = fe->second;
        return o;
      }
    }
    if (g.cursor >= g.keys.size()) return ended(WaitEnd::Ready);
    const auto now = Clock::now();
    if (now >= slice_end) return ended(WaitEnd::SliceOver);
    const auto sleep = sleep_left(now, start, timeout, slice_end);
    if (sleep.count() > 0) g.table.batch_notify->wait_past(seen, sleep);
  }
}

// Undoes the counts of start_gather, once at most, and with drop set also removes the keys'
// finished notifiers and outcomes.
void finish_gather(GatherWait& g, bool drop) {
  if (!std::exchange(g.counted, false)) return;
  // These collect what is removed and outlive the loop, so the values are destroyed with no lock
  // held.
  std::vector<std::shared_ptr<KeyNotifier>> dropped_notifiers;
  std::vector<SharedOutcome> dropped_outcomes;
  // A run of keys per hold of the locks: an in-process scheduler applies its deliveries on its
  // own thread and must not wait long for them. A delivery between two runs finds its key either
  // still registered (its outcome then removed with the key) or not (dropped).
  for (size_t from = 0; from < g.keys.size(); from += kKeysPerLockHold) {
    const size_t to = std::min(g.keys.size(), from + kKeysPerLockHold);
    std::lock_guard<std::mutex> nlock(g.table.notifiers->m);
    std::lock_guard<std::mutex> glock(g.table.gathers->m);
    std::lock_guard<std::mutex> rlock(g.table.results->m);
    auto& gathers = g.table.gathers->value;
    for (size_t i = from; i < to; ++i) {
      const TaskKey& key = g.keys[i];
      // Two gathers sharing a key give it a count of 2: the first to finish lowers it to 1 and
      // leaves the value, the second reaches 0 and may drop it. A key repeated within one gather
      // works the same way.
      if (auto it = gathers.find(key); it != gathers.end() && --it->second > 0) continue;
      gathers.erase(key);
      if (!drop) continue;
      // A notifier not done yet is a later claim's, waiting for its own answer: it stays.
      if (auto it = g.table.notifiers->value.find(key);
          it != g.table.notifiers->value.end() && it->second->done()) {
        dropped_notifiers.push_back(std::move(it->second));
        g.table.notifiers->value.erase(it);
      }
      if (auto it = g.table.results->value.find(key); it != g.table.results->value.end()) {
        dropped_outcomes.push_back(std::move(it->second));
        g.table.results->value.erase(it);
      }
    }
  }
}

// Returns one slot per future, in the same order. A slot stays empty when nothing is stored or the
// future predates a restart.
std::vector<SharedOutcome> stored_outcomes(const std::vector<const FutureRecord*>& futures) {
  std::vector<SharedOutcome> out(futures.size());
  std::unique_lock<std::mutex> lock;
  const Results* locked = nullptr;
  for (size_t i = 0; i < futures.size(); ++i) {
    const FutureRecord& f = *futures[i];
    if (f.table.restart_generation->load(std::memory_order_acquire) != f.generation) continue;
    if (locked != f.table.results.get() || i % kKeysPerLockHold == 0) {
      // The old lock must go first: the assignment below locks the new mutex before it releases
      // the old one, and would block on itself when both are the same.
      if (lock.owns_lock()) lock.unlock();
      lock = std::unique_lock<std::mutex>(f.table.results->m);
      locked = f.table.results.get();
    }
    auto it = f.table.results->value.find(f.key);
    if (it != f.table.results->value.end()) out[i] = it->second;
  }
  return out;
}

// Asks the cheapest source first: the future's own notifier, then the one now registered for the
// key, which may be a different object after a later claim, and last the stored outcomes. Takes
// mutexes, so call it with none of the table's held.
bool future_complete(const FutureRecord& f) {
  if (f.notifier->done()) return true;
  std::shared_ptr<KeyNotifier> registered;
  {
    std::lock_guard<std::mutex> lock(f.table.notifiers->m);
    auto it = f.table.notifiers->value.find(f.key);
    if (it != f.table.notifiers->value.end()) registered = it->second;
  }
  if (registered && registered != f.notifier && registered->done()) return true;
  return has_outcome(*f.table.results, f.key);
}

WaitOutcome wait_all_slice(WaitAll& w, Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout,
                           Clock::time_point slice_end) {
  for (;;) {
    if (deadline_passed(start, timeout)) return ended(WaitEnd::TimedOut);
    if (WaitOutcome life = lifecycle_check(w.watches); life.end != WaitEnd::SliceOver) return life;
    // Also covers an empty list, which is ready at once and must not reach the indexing below.
    if (w.cursor >= w.futures.size()) return ended(WaitEnd::Ready);
    // The futures may belong to several clients, so the sleep is on the client of the first
    // incomplete one. Nothing can finish the wait before that future does.
    BatchNotify& batch = *w.futures[w.cursor]->table.batch_notify;
    const uint64_t seen = batch.current();
    run_scan_hook();
    uint64_t count = 0;
    while (w.cursor < w.futures.size()) {
      ++count;
      if (!future_complete(*w.futures[w.cursor])) break;
      ++w.cursor;
    }
    g_wait_scanned.fetch_add(count, std::memory_order_relaxed);
    if (w.cursor >= w.futures.size()) return ready_unless_lost(w.watches);
    const auto now = Clock::now();
    if (now >= slice_end) return ended(WaitEnd::SliceOver);
    const auto sleep = sleep_left(now, start, timeout, slice_end);
    if (sleep.count() > 0) batch.wait_past(seen, sleep);
  }
}

AsCompleted start_as_completed(std::vector<const FutureRecord*> futures, std::optional<uint64_t> cursor,
                               bool with_results) {
  AsCompleted a;
  a.futures = std::move(futures);
  a.with_results = with_results;
  // A key may occur at several positions, and each of them is reported when the key completes.
  for (size_t i = 0; i < a.futures.size(); ++i) a.positions[a.futures[i]->key].push_back(i);
  if (cursor) {
    a.cursor = *cursor;
  } else if (!a.futures.empty()) {
    auto& log = *a.futures.front()->table.completion_log;
    std::lock_guard<std::mutex> lock(log.m);
    // The log's length is noted before the first full scan, so a key completing in between appears
    // in the log entries read later. A caller that passes a cursor resumes from there and skips
    // the full scan.
    a.cursor = log.value ? log.value->size() : 0;
  }
  a.full_scan = !cursor.has_value();
  a.watches = lifecycle_watches(a.futures);
  return a;
}

namespace {

bool position_ready(const AsCompleted& a, size_t i) {
  const FutureRecord& f = *a.futures[i];
  if (a.with_results) return has_outcome(*f.table.results, f.key);
  return future_complete(f);
}

}  // namespace

// Returns the positions that became ready, in a.ready. The first pass may look at all futures;
// later passes look just at keys added to the completion log, so their cost follows the number of
// completions. The list of futures must not be empty.
WaitOutcome as_completed_slice(AsCompleted& a, Clock::time_point start, std::optional<std::chrono::nanoseconds> timeout,
                               Clock::time_point slice_end) {
  const FutureRecord& first = *a.futures.front();
  for (;;) {
    if (WaitOutcome life = lifecycle_check(a.watches); life.end != WaitEnd::SliceOver) return life;
    const uint64_t seen = first.table.batch_notify->current();
    run_scan_hook();
    a.ready.clear();
    // A future found by the full scan may also be in the log entries read right after; this keeps
    // it from being listed twice in one pass.
    std::vector<bool> taken(a.futures.size(), false);
    if (a.full_scan) {
      for (size_t i = 0; i < a.futures.size(); ++i) {
        if (position_ready(a, i)) {
          a.ready.push_back(i);
          taken[i] = true;
        }
      }
      g_as_completed_scanned.fetch_add(a.futures.size(), std::memory_order_relaxed);
      a.full_scan = false;
    }
    std::vector<TaskKey> entries;
    {
      auto& log = *first.table.completion_log;
      std::lock_guard<std::mutex> lock(log.m);
      if (log.value) {
        const uint64_t from = std::min<uint64_t>(a.cursor, log.value->size());
        // Copied out so that the log's mutex is free while position_ready takes the table's other
        // ones. A cursor beyond the end is cut back: 9 against a log of 5 yields no entries, and
        // the cursor becomes 5.
        entries.assign(log.value->begin() + static_cast<ptrdiff_t>(from), log.value->end());
        a.cursor = log.value->size();
      }
    }
    g_as_completed_scanned.fetch_add(entries.size(), std::memory_order_relaxed);
    for (const auto& key : entries) {
      auto it = a.positions.find(key);
      if (it == a.positions.end()) continue;
      for (size_t i : it->second) {
        if (!taken[i] && position_ready(a, i)) {
          a.ready.push_back(i);
          taken[i] = true;
        }
      }
    }
    if (!a.ready.empty()) return ready_unless_lost(a.watches);
    // Tested after the scan, unlike in the other waits, so a timeout of zero still returns what is
    // already complete.
    if (deadline_passed(start, timeout)) return ended(WaitEnd::TimedOut);
    const auto now = Clock::now();
    if (now >= slice_end) return ended(WaitEnd::SliceOver);
    const auto sleep = sleep_left(now, start, timeout, slice_end);
    if (sleep.count() > 0) first.table.batch_notify->wait_past(seen, sleep);
  }
}

}  // namespace velmor::client
