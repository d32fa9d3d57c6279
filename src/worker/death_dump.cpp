/*
 * On SIGTERM the worker describes its memory, tasks and I/O as one JSON document, puts it on
 * standard error and in a file, and then dies of the same signal; a later process can find that
 * file and remove it. sigterm_dump_loop waits for the signal and dump_now runs the steps. Context
 * and counters are read without the state lock, build_best_effort_dump tries that lock for a
 * bounded time and builds the full or the minimal document, write_dump prints and stores it, and
 * reraise_sigterm ends the process. Some scans under the lock share one deadline and are flagged
 * when cut short. For the claim, files are parsed into candidates, one is picked by worker address
 * and age, and removal is a separate call.
 */
#include "worker/death_dump.hpp"

// GCC 12 misreads Asio's coroutine frame allocator and warns of a new/delete mismatch that
// is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/runtime/sync.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "comm/stream_counters.hpp"
#include "core/worker/state.hpp"
#include "worker/setup.hpp"

namespace velmor_worker::death_dump {

using velmor_core::WorkerTaskState;
using velmor_core::worker::KeySet;
using velmor_core::worker::sat_add;
using velmor_core::worker::WorkerStateData;

namespace {

// Error 2 on Linux, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

// Stops at 0, because plain unsigned subtraction would turn 3 - 5 into a number near 2^64.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// Signed sizes and gauges pass through here before they join an unsigned sum; a negative one
// counts as 0 rather than as a huge value.
uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

template <typename Clock>
uint64_t clock_ns() {
  const auto d = Clock::now().time_since_epoch();
  // A system clock set before 1970 has a negative count, which the cast to unsigned would turn
  // into a time far in the future.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

// Wall time is what goes into the dump and its file name, since the claiming process compares it
// with its own wall clock. Lock waits use steady_ns, which clock adjustments do not move.
uint64_t wall_clock_ns() { return clock_ns<std::chrono::system_clock>(); }
uint64_t steady_ns() { return clock_ns<std::chrono::steady_clock>(); }

// Needs no state lock, so both the full and the minimal dump can be built from its result.
DumpContext make_context(const sysinfo::SysinfoSource& src) {
  DumpContext c;
  c.timestamp_ns = wall_clock_ns();
  c.pid = static_cast<uint32_t>(::getpid());
  c.inbound_in_flight_bytes =
      std::max<int64_t>(velmor_comm::INBOUND_IN_FLIGHT_BYTES.load(std::memory_order_relaxed), 0);
  // An unreadable RSS is reported as 0. memory_json still gets a usable effective value then,
  // because it takes the largest of this, the managed bytes and the stored process memory.
  c.fresh_rss_bytes = sysinfo::read_resident_bytes(src).value_or(0);
  c.cgroup = sysinfo::read_cgroup_memory(src);
  c.allocator = sysinfo::read_allocator(src);
  return c;
}

// Each counter is loaded on its own with relaxed order, so the values may stem from slightly
// different moments; they are for reading, not for decisions.
CounterSnapshot snapshot_counters(const MetricsCounters& m) {
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  CounterSnapshot c;
  c.send_serialize_ns = ld(m.send_serialize_ns);
  c.send_bytes = ld(m.bytes_sent);
  c.counter_bytes_received = ld(m.counter_bytes_received);
  c.send_count = ld(m.send_count);
  c.send_ns = ld(m.send_ns);
  c.transfer_send_serialized_bytes = m.gauge(CurrentBytesKind::TransferSendSerialized);
  c.transfer_send_compressed_bytes = m.gauge(CurrentBytesKind::TransferSendCompressed);
  c.spill_serialized_bytes = m.gauge(CurrentBytesKind::SpillSerialized);
  c.spill_compressed_bytes = m.gauge(CurrentBytesKind::SpillCompressed);
  c.unspill_current_compressed_bytes = m.gauge(CurrentBytesKind::UnspillCurrentCompressed);
  c.unspill_decompressed_bytes = m.gauge(CurrentBytesKind::UnspillDecompressed);
  // The sum is built from the copies just taken, not from fresh loads, so it agrees with the six
  // gauges printed beside it unless it saturates.
  for (uint64_t g : {c.transfer_send_serialized_bytes, c.transfer_send_compressed_bytes, c.spill_serialized_bytes,
                     c.spill_compressed_bytes, c.unspill_current_compressed_bytes, c.unspill_decompressed_bytes}) {
    c.gauge_sum = sat_add(c.gauge_sum, g);
  }
  return c;
}

// ---- builders --------------------------------------------------------------------------------

namespace {

// Bytes held by transfers and spills under way: the inbound bytes plus the six gauges, saturating.
// memory_json subtracts this from the unmanaged memory to show what remains unexplained.
uint64_t known_transient(const DumpContext& ctx, const CounterSnapshot& c) {
  return sat_add(non_negative(ctx.inbound_in_flight_bytes), c.gauge_sum);
}

void put_gauges(json::object& o, const CounterSnapshot& c) {
  o["transfer_send_serialized_bytes"] = c.transfer_send_serialized_bytes;
  o["transfer_send_compressed_bytes"] = c.transfer_send_compressed_bytes;
  o["spill_serialized_bytes"] = c.spill_serialized_bytes;
  o["spill_compressed_bytes"] = c.spill_compressed_bytes;
  o["unspill_current_compressed_bytes"] = c.unspill_current_compressed_bytes;
  o["unspill_decompressed_bytes"] = c.unspill_decompressed_bytes;
}

void put_send_counters(json::object& o, const CounterSnapshot& c) {
  o["counter_bytes_received"] = c.counter_bytes_received;
  o["send_count"] = c.send_count;
  o["send_bytes"] = c.send_bytes;
  o["send_ns"] = c.send_ns;
  o["send_serialize_ns"] = c.send_serialize_ns;
}

// Shared by both dump forms. The acquired flag tells a reader which form it is: false means that
// the sections taken from worker state are absent.
void put_header(json::object& o, const DumpContext& ctx, std::string_view worker, bool acquired, uint64_t wait_ns) {
  o["kind"] = kKind;
  o["signal"] = "SIGTERM";
  o["timestamp_ns"] = ctx.timestamp_ns;
  o["pid"] = ctx.pid;
  o["worker"] = worker;
  o["state_lock_acquired"] = acquired;
  o["state_lock_wait_ns"] = wait_ns;
  o["state_lock_timeout_ms"] = kLockTimeoutMs;
}

// num / den, or null for an absent or zero denominator (passed as 0).
json::value fraction_or_null(uint64_t num, uint64_t den) {
  // JSON has no infinity or NaN, so a missing limit becomes null. With 3 GB used of 4 GB the
  // result is 0.75.
  if (den == 0) return nullptr;
  return static_cast<double>(num) / static_cast<double>(den);
}

json::value u64_or_null(std::optional<uint64_t> v) {
  if (!v) return nullptr;
  return *v;
}

// The 20 largest entries (ties: smaller key first), scanned within the shared deadline.
struct TopList {
  // The views point into keys of the worker state, so a list must not outlive the lock under which
  // it was filled; to_json copies the text.
  std::vector<std::pair<int64_t, std::string_view>> items;
  uint64_t scanned = 0;
  bool truncated = false;

  // Must stay a strict ordering, as upper_bound relies on it: larger sizes first, and for equal
  // sizes the smaller key.
  static bool before(const std::pair<int64_t, std::string_view>& a, const std::pair<int64_t, std::string_view>& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  }

  // False when the scan must stop.
  bool step(int64_t nbytes, std::string_view key, uint64_t deadline, const MonoClock& clock) {
    // The clock is read at entries 0, 64, 128 and so on to keep its cost low. If the deadline has
    // already passed on entry, the list ends empty with scanned at 0 and truncated set.
    if (scanned % 64 == 0 && clock() >= deadline) {
      truncated = true;
      return false;
    }
    const std::pair<int64_t, std::string_view> c{nbytes, key};
    // The list is kept sorted at every step, so its last item is the smallest kept. Once full, a
    // candidate is compared with that one alone: if the last item has 100 bytes, one of 90 is
    // dropped without moving anything.
    if (items.size() < kTopListLen) {
      items.insert(std::upper_bound(items.begin(), items.end(), c, before), c);
    } else if (before(c, items.back())) {
      items.pop_back();
      items.insert(std::upper_bound(items.begin(), items.end(), c, before), c);
    }
    ++scanned;
    return true;
  }

  json::array to_json() const {
    json::array a;
    a.reserve(items.size());
    for (const auto& [n, k] : items) {
      json::object e;
      e["key"] = k;
      e["nbytes"] = n;
      a.emplace_back(std::move(e));
    }
    return a;
  }
};

// Takes the first kSampleLen items in the container's own order and sorts just those, so the
// sample is not the smallest keys overall. key_of must return a view into the container, since the
// views are kept until the array is built.
template <typename Set, typename KeyOf>
json::array set_sample(const Set& set, KeyOf key_of) {
  std::vector<std::string_view> keys;
  for (const auto& item : set) {
    if (keys.size() == kSampleLen) break;
    keys.push_back(key_of(item));
  }
  std::sort(keys.begin(), keys.end());
  json::array a;
  a.reserve(keys.size());
  for (auto k : keys) a.emplace_back(k);
  return a;
}

// task_states_json prints by walking this table, so a state without a row would be counted but
// left out of the dump.
constexpr std::array<std::pair<WorkerTaskState, std::string_view>, 8> kStateNames{{
    {WorkerTaskState::Released, "released"},
    {WorkerTaskState::Waiting, "waiting"},
    {WorkerTaskState::WaitingOnDisk, "waiting_on_disk"},
    {WorkerTaskState::Ready, "ready"},
    {WorkerTaskState::Executing, "executing"},
    {WorkerTaskState::Memory, "memory"},
    {WorkerTaskState::Disk, "disk"},
    {WorkerTaskState::Error, "error"},
}};

}  // namespace

// Stops at kSampleLen matches in table order and sorts afterwards. The keys are copied, so the
// result may be used after the state has changed.
std::vector<std::string> sorted_sample(const WorkerStateData& state, WorkerTaskState task_state) {
  std::vector<std::string> out;
  for (const auto& [key, task] : state.tasks) {
    if (out.size() == kSampleLen) break;
    if (task.state == task_state) out.emplace_back(key.view());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The figures date from make_context, before the wait for the lock. They are null when no
// allocator reading was available.
json::value allocator_json(const DumpContext& ctx) {
  if (!ctx.allocator) return nullptr;
  const auto& a = *ctx.allocator;
  json::object o;
  o["kind"] = "glibc_mallinfo2_limited";
  o["scope"] = "glibc allocator snapshot; may under-report non-main thread arenas";
  o["arena_bytes"] = a.arena_bytes;
  o["mmap_regions"] = a.mmap_regions;
  o["mmap_bytes"] = a.mmap_bytes;
  o["allocated_bytes"] = a.allocated_bytes;
  o["free_bytes"] = a.free_bytes;
  o["releasable_top_bytes"] = a.releasable_top_bytes;
  return o;
}

// ---- the locked dump's sections ----------------------------------------------------------------

namespace {

// The largest in-memory and spilled values, both scans within the shared deadline.
struct TopLists {
  TopList memory;
  TopList spilled;
};

// The in-memory scan goes first and may use up the whole budget; a non-empty spilled table is then
// reported as truncated with nothing scanned.
TopLists top_lists(const WorkerStateData& s, uint64_t deadline, const MonoClock& clock) {
  TopLists t;
  // Without any recorded sizes every lookup below would miss, and a miss skips the deadline check
  // in step, so the whole table would be walked for nothing.
  if (!s.data.empty() && !s.data_sizes.empty()) {
    for (const auto& [key, value] : s.data) {
      auto it = s.data_sizes.find(key);
      // A value without a recorded size cannot be ranked; it is left out of the scanned count too.
      if (it == s.data_sizes.end()) continue;
      if (!t.memory.step(it->second, key.view(), deadline, clock)) break;
    }
  }
  for (const auto& [key, rec] : s.spilled) {
    if (!t.spilled.step(rec.size, key.view(), deadline, clock)) break;
  }
  return t;
}

// Bytes of the spills and read-backs in flight (full passes).
struct IoInFlight {
  uint64_t spilling_bytes = 0;
  uint64_t unspilling_bytes = 0;
};

// A value being spilled has its size in data_sizes, while one being read back takes it from its
// spill record. Keys without an entry there add nothing to the bytes, though active_io_json still
// counts them.
IoInFlight io_in_flight_bytes(const WorkerStateData& s) {
  IoInFlight io;
  for (const auto& key : s.spilling) {
    if (auto it = s.data_sizes.find(key); it != s.data_sizes.end()) {
      io.spilling_bytes = sat_add(io.spilling_bytes, non_negative(it->second));
    }
  }
  for (const auto& key : s.unspilling) {
    if (auto it = s.spilled.find(key); it != s.spilled.end()) {
      io.unspilling_bytes = sat_add(io.unspilling_bytes, non_negative(it->second.size));
    }
  }
  return io;
}

// Keys the running and next tasks need: never counted as spillable. Past the deadline the
// collection stops and the estimate is abandoned.
struct ProtectedKeys {
  KeySet keys;
  bool abandoned = false;
};

ProtectedKeys protected_keys(const WorkerStateData& s, uint64_t deadline, const MonoClock& clock) {
  ProtectedKeys p;
  auto protect = [&](const velmor_core::TaskKey& key, bool with_release) {
    // Read for each task rather than every 64, because a single task can bring a long dependency
    // list. Returning false ends the caller's loop.
    if (clock() >= deadline) {
      p.abandoned = true;
      return false;
    }
    auto it = s.tasks.find(key);
    // A queued key without a task record has no known dependencies; the collection goes on with
    // the next one.
    if (it == s.tasks.end()) return true;
    for (const auto& d : it->second.dependencies) p.keys.insert(d);
    // Running tasks also guard what they release on completion; tasks still queued guard their
    // dependencies only.
    if (with_release) {
      for (const auto& d : it->second.release_on_complete) p.keys.insert(d);
    }
    return true;
  };
  for (const auto& key : s.executing) {
    if (!protect(key, true)) break;
  }
  // Once the deadline has passed, the remaining queues are skipped, since the estimate is given up
  // anyway.
  if (!p.abandoned) {
    for (const auto& t : s.ready) {
      if (!protect(t.key, false)) break;
    }
  }
  if (!p.abandoned) {
    for (const auto& t : s.waiting_on_disk) {
      if (!protect(t.key, false)) break;
    }
  }
  return p;
}

struct SpillableEstimate {
  uint64_t count = 0;
  uint64_t bytes = 0;
  uint64_t scanned = 0;
  bool truncated = false;
};

// Values a spill could take now: large enough, not already leaving, not being sent, not needed
// by a running or next task.
SpillableEstimate spillable_estimate(const WorkerStateData& s, const ProtectedKeys& guarded, uint64_t deadline,
                                     const MonoClock& clock) {
  SpillableEstimate e;
  e.truncated = guarded.abandoned;
  // With an incomplete set of guarded keys, needed values would be counted as spillable. A count
  // of 0 with truncated set therefore means unknown, not none.
  if (guarded.abandoned) return e;
  for (const auto& [key, value] : s.data) {
    if (e.scanned % 64 == 0 && clock() >= deadline) {
      e.truncated = true;
      break;
    }
    // Counts every value looked at, including those the tests below pass over, unlike the scanned
    // count of the top list.
    ++e.scanned;
    if (s.data_sizes.empty()) continue;
    auto it = s.data_sizes.find(key);
    if (it == s.data_sizes.end() || it->second < kMinSpillableBytes) continue;
    if (s.spilling.contains(key)) continue;
    if (!s.pending_sends.empty() && s.pending_sends.contains(key)) continue;
    if (guarded.keys.contains(key)) continue;
    ++e.count;
    e.bytes = sat_add(e.bytes, static_cast<uint64_t>(it->second));
  }
  return e;
}

json::object memory_json(const WorkerStateData& s, const DumpContext& ctx, const CounterSnapshot& counters) {
  const uint64_t managed = s.managed_bytes;
  const uint64_t rss = s.process_memory;
  const uint64_t fresh = ctx.fresh_rss_bytes;
  // The stored process memory may lag behind and the fresh reading may have failed, so the largest
  // figure wins. Managed 6 GB, stored 5 GB and fresh 7 GB give 7 GB, which is a pressure of 0.875
  // under a limit of 8 GB.
  const uint64_t effective = std::max({managed, rss, fresh});
  const uint64_t transient = known_transient(ctx, counters);
  // The maximum falls back to the stored one even when a fresh reading exists but has no maximum;
  // the two values below fall back only when there is no fresh reading at all.
  std::optional<uint64_t> cgroup_max = ctx.cgroup && ctx.cgroup->max ? ctx.cgroup->max : s.cgroup_memory_max;
  const uint64_t cgroup_current = ctx.cgroup ? ctx.cgroup->current : s.cgroup_current;
  const uint64_t cgroup_nonreclaimable = ctx.cgroup ? ctx.cgroup->nonreclaimable : s.cgroup_nonreclaimable;

  json::object memory;
  memory["limit_bytes"] = u64_or_null(s.memory_limit);
  memory["managed_bytes"] = managed;
  memory["worker_process_rss_bytes"] = rss;
  memory["fresh_rss_bytes"] = fresh;
  memory["fresh_effective_memory_bytes"] = effective;
  // Uses the fresh RSS, not the stored one. With 10 GB fresh, 6 GB managed and 1 GB transient,
  // this is 4 GB and the figure after the transient bytes is 3 GB; with 12 GB managed both are 0.
  memory["rss_minus_managed_bytes"] = sat_sub(fresh, managed);
  memory["known_transient_bytes"] = transient;
  memory["rss_minus_managed_minus_transient_bytes"] = sat_sub(sat_sub(fresh, managed), transient);
  memory["inbound_in_flight_bytes"] = ctx.inbound_in_flight_bytes;
  put_gauges(memory, counters);
  memory["cgroup_memory_max_bytes"] = u64_or_null(cgroup_max);
  memory["cgroup_current_bytes"] = cgroup_current;
  memory["cgroup_nonreclaimable_bytes"] = cgroup_nonreclaimable;
  memory["cgroup_nonreclaimable_minus_managed_bytes"] = sat_sub(cgroup_nonreclaimable, managed);
  memory["pressure_fraction"] = fraction_or_null(effective, s.memory_limit.value_or(0));
  memory["cgroup_nonreclaimable_fraction"] = fraction_or_null(cgroup_nonreclaimable, cgroup_max.value_or(0));
  memory["allocator"] = allocator_json(ctx);
  return memory;
}

struct TaskStatesJson {
  json::object counts;
  json::object samples;
};

// Task-state counts and samples in one full pass: each sample takes the first 50 tasks of
// its state in table order, as sorted_sample does.
TaskStatesJson task_states_json(const WorkerStateData& s) {
  std::array<uint64_t, velmor_core::kWorkerTaskStateCount> counts{};
  // These views borrow the task keys, so they are turned into JSON strings before this function
  // returns.
  std::array<std::vector<std::string_view>, velmor_core::kWorkerTaskStateCount> state_samples;
  for (const auto& [key, task] : s.tasks) {
    const auto i = static_cast<size_t>(task.state);
    // A state value outside the known range would index past the arrays. Such a task appears in no
    // count, though the total in state_json includes it.
    if (i >= counts.size()) continue;
    ++counts[i];
    if (state_samples[i].size() < kSampleLen) state_samples[i].push_back(key.view());
  }
  TaskStatesJson out;
  for (const auto& [st, name] : kStateNames) {
    const auto i = static_cast<size_t>(st);
    // States without tasks are written too, with 0 and an empty sample, so a reader finds the same
    // names in each full dump.
    out.counts[name] = counts[i];
    auto& sample = state_samples[i];
    std::sort(sample.begin(), sample.end());
    json::array a;
    a.reserve(sample.size());
    for (auto k : sample) a.emplace_back(k);
    out.samples[name] = std::move(a);
  }
  return out;
}

json::object state_json(const WorkerStateData& s) {
  json::object state;
  state["paused"] = s.paused;
  state["pause_count"] = s.pause_count;
  // While the worker runs, the field is not consulted, so a time left from an earlier pause cannot
  // be taken for a current one.
  state["paused_since"] = s.paused ? u64_or_null(s.paused_since) : json::value(nullptr);
  state["nthreads"] = s.nthreads;
  state["tasks"] = s.tasks.size();
  state["data"] = s.data.size();
  state["data_sizes"] = s.data_sizes.size();
  state["spilled"] = s.spilled.size();
  state["dependents"] = s.dependents.size();
  state["ready"] = s.ready.len();
  state["executing"] = s.executing.size();
  state["waiting"] = s.waiting.size();
  state["waiting_on_disk"] = s.waiting_on_disk.len();
  state["pending_sends"] = s.pending_sends.size();
  state["transfer_startstops"] = s.transfer_startstops.size();
  state["unspill_startstops"] = s.unspill_startstops.size();
  return state;
}

json::object active_io_json(const WorkerStateData& s, const IoInFlight& io) {
  json::object active_io;
  active_io["spilling"] = s.spilling.size();
  active_io["spilling_bytes"] = io.spilling_bytes;
  active_io["unspilling"] = s.unspilling.size();
  active_io["unspilling_bytes"] = io.unspilling_bytes;
  active_io["freed_while_spilling"] = s.freed_while_spilling.size();
  active_io["freed_while_unspilling"] = s.freed_while_unspilling.size();
  active_io["restored_while_spilling"] = s.restored_while_spilling.size();
  active_io["restored_while_unspilling"] = s.restored_while_unspilling.size();
  active_io["receiving_to_disk"] = s.receiving_to_disk.size();
  active_io["freed_while_receiving"] = s.freed_while_receiving.size();
  active_io["landed_while_freed"] = s.landed_while_freed.size();
  return active_io;
}

json::object spill_json(const WorkerStateData& s, const SpillableEstimate& e) {
  json::object spill;
  spill["data_in_memory_bytes"] = s.managed_bytes;
  // Read these together with the truncated flag below: when it is set, the count and bytes cover
  // only the part that was scanned.
  spill["spillable_estimate_count"] = e.count;
  spill["spillable_estimate_bytes"] = e.bytes;
  spill["spillable_estimate_scanned"] = e.scanned;
  spill["spillable_estimate_truncated"] = e.truncated;
  spill["current_spilled_bytes"] = s.current_spilled_bytes;
  spill["spill_count"] = s.spill_count;
  spill["spill_bytes"] = s.spill_bytes;
  spill["spill_compressed_bytes"] = s.spill_compressed_bytes;
  spill["serialize_ns"] = s.serialize_ns;
  spill["compress_ns"] = s.compress_ns;
  spill["write_ns"] = s.write_ns;
  spill["fsync_ns"] = s.fsync_ns;
  spill["unspill_count"] = s.unspill_count;
  spill["unspill_bytes"] = s.unspill_bytes;
  spill["unspill_compressed_bytes"] = s.unspill_compressed_bytes;
  spill["read_ns"] = s.read_ns;
  spill["decompress_ns"] = s.decompress_ns;
  spill["deserialize_ns"] = s.deserialize_ns;
  return spill;
}

json::object transfer_json(const WorkerStateData& s, const CounterSnapshot& counters) {
  json::object transfer;
  transfer["recv_count"] = s.recv_count;
  transfer["recv_bytes"] = s.recv_bytes;
  transfer["recv_wire_ns"] = s.recv_wire_ns;
  transfer["recv_queue_ns"] = s.recv_queue_ns;
  // These two times belong to receiving and come from the recv_ fields; spill_json uses the same
  // JSON names for the times of read-backs from disk.
  transfer["decompress_ns"] = s.recv_decompress_ns;
  transfer["deserialize_ns"] = s.recv_deserialize_ns;
  put_send_counters(transfer, counters);
  return transfer;
}

json::object samples_json(const WorkerStateData& s) {
  // The containers hold bare keys, entries with a key member, or key-value pairs. Each accessor
  // takes its item by reference, since a view into a by-value copy would dangle in set_sample.
  auto by_key = [](const auto& k) { return k.view(); };
  auto by_task = [](const auto& t) { return t.key.view(); };
  auto by_entry = [](const auto& e) { return e.first.view(); };
  json::object samples;
  samples["executing"] = set_sample(s.executing, by_key);
  samples["waiting"] = set_sample(s.waiting, by_key);
  samples["ready"] = set_sample(s.ready, by_task);
  samples["waiting_on_disk"] = set_sample(s.waiting_on_disk, by_task);
  samples["spilling"] = set_sample(s.spilling, by_key);
  samples["unspilling"] = set_sample(s.unspilling, by_key);
  samples["receiving_to_disk"] = set_sample(s.receiving_to_disk, by_entry);
  return samples;
}

}  // namespace

// The caller must hold the state lock for the whole call, as nothing is locked here. The returned
// document owns its strings, so the lock can be released as soon as it is back.
json::object build_locked_dump(const WorkerStateData& s, const DumpContext& ctx, const CounterSnapshot& counters,
                               uint64_t lock_wait_ns, const MonoClock& clock) {
  // The scans that may be long share one deadline, in this order; the sections after them are
  // counters and sizes.
  const uint64_t deadline = sat_add(clock(), kScanBudgetNs);
  const TopLists top = top_lists(s, deadline, clock);
  const IoInFlight io = io_in_flight_bytes(s);
  const ProtectedKeys guarded = protected_keys(s, deadline, clock);
  const SpillableEstimate spillable = spillable_estimate(s, guarded, deadline, clock);
  TaskStatesJson task_states = task_states_json(s);

  json::object doc;
  put_header(doc, ctx, s.address.view(), true, lock_wait_ns);
  doc["memory"] = memory_json(s, ctx, counters);
  doc["state"] = state_json(s);
  doc["task_state_counts"] = std::move(task_states.counts);
  doc["active_io"] = active_io_json(s, io);
  doc["spill"] = spill_json(s, spillable);
  doc["transfer"] = transfer_json(s, counters);
  doc["top_in_memory"] = top.memory.to_json();
  doc["top_in_memory_truncated"] = top.memory.truncated;
  doc["top_in_memory_scanned"] = top.memory.scanned;
  doc["top_spilled"] = top.spilled.to_json();
  doc["top_spilled_truncated"] = top.spilled.truncated;
  doc["top_spilled_scanned"] = top.spilled.scanned;
  doc["samples"] = samples_json(s);
  doc["task_state_samples"] = std::move(task_states.samples);
  return doc;
}

// Runs without the lock, so it must not touch the worker state: the address is passed in, and
// there are no stored cgroup values to fall back on. Without a fresh cgroup reading the maximum is
// null and the other two are 0.
json::object build_minimal_dump(std::string_view address, const DumpContext& ctx, const CounterSnapshot& counters,
                                uint64_t lock_wait_ns) {
  json::object memory;
  memory["fresh_rss_bytes"] = ctx.fresh_rss_bytes;
  memory["known_transient_bytes"] = known_transient(ctx, counters);
  memory["inbound_in_flight_bytes"] = ctx.inbound_in_flight_bytes;
  put_gauges(memory, counters);
  const std::optional<uint64_t> max = ctx.cgroup ? ctx.cgroup->max : std::nullopt;
  const uint64_t nonreclaimable = ctx.cgroup ? ctx.cgroup->nonreclaimable : 0;
  memory["cgroup_memory_max_bytes"] = u64_or_null(max);
  memory["cgroup_current_bytes"] = ctx.cgroup ? ctx.cgroup->current : 0;
  memory["cgroup_nonreclaimable_bytes"] = nonreclaimable;
  memory["cgroup_nonreclaimable_fraction"] = fraction_or_null(nonreclaimable, max.value_or(0));
  memory["allocator"] = allocator_json(ctx);

  json::object transfer;
  put_send_counters(transfer, counters);

  json::object doc;
  put_header(doc, ctx, address, false, lock_wait_ns);
  doc["memory"] = std::move(memory);
  doc["transfer"] = std::move(transfer);
  return doc;
}

// Polls the lock instead of queueing for it, so a holder that never lets go cannot keep the
// process from exiting. The mutex and the state are held by reference across suspensions and must
// outlive the coroutine.
rt::Task<json::object> build_best_effort_dump(std::string address, rt::AsyncMutex& mutex, const WorkerStateData& state,
                                              DumpContext ctx, CounterSnapshot counters) {
  constexpr uint64_t kTimeoutNs = kLockTimeoutMs * 1'000'000;
  const uint64_t start = steady_ns();
  for (;;) {
    auto guard = mutex.try_lock();
    // Measured after the attempt, so the lock is tried at least once, and a try that succeeds past
    // the timeout still yields the full dump.
    const uint64_t elapsed = sat_sub(steady_ns(), start);
    if (guard) {
      json::object doc = build_locked_dump(state, ctx, counters, elapsed);
      // Released as soon as the document is complete; writing it out needs no state.
      guard->unlock();
      co_return doc;
    }
    if (elapsed < kTimeoutNs) {
      // Suspending gives the event loop back, so a lock holder running on the same loop can finish
      // and unlock.
      co_await rt::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    co_return build_minimal_dump(address, ctx, counters, sat_sub(steady_ns(), start));
  }
}

// ---- text and files ---------------------------------------------------------------------------

namespace {

// Recurses through the value and orders object members by key, so equal content gives equal text
// whatever order the builders inserted it in. Arrays keep their order, which matters for the top
// lists.
void write_sorted(velmor_base::JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.null();
      break;
    case json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case json::kind::int64:
      w.i64(v.get_int64());
      break;
    case json::kind::uint64:
      w.u64(v.get_uint64());
      break;
    case json::kind::double_:
      w.f64(v.get_double());
      break;
    case json::kind::string:
      w.string(std::string_view(v.get_string()));
      break;
    case json::kind::array:
      w.begin_array();
      for (const auto& e : v.get_array()) write_sorted(w, e);
      w.end_array();
      break;
    case json::kind::object: {
      const auto& o = v.get_object();
      // Sorting pointers leaves the document unchanged and avoids copying whole subtrees.
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      // string_view compares through char_traits<char>, byte-wise as unsigned bytes.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.begin_object();
      for (const auto* kv : members) {
        w.key(kv->key());
        write_sorted(w, kv->value());
      }
      w.end_object();
      break;
    }
  }
}

// Writes all of `data`, retrying interrupted and short writes.
bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // A write that takes nothing sets no errno and would loop forever, so it is reported as an I/O
    // error.
    if (n == 0) {
      err = EIO;
      return false;
    }
    // If 6 of 10 bytes were taken, the next round writes the remaining 4.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void print_line(int fd, std::string_view line) {
  // Keep the process's stdio writers out while the line goes out.
  ::flockfile(stderr);
  // The outcome is dropped: this is already the channel on which errors are reported.
  int err = 0;
  (void)write_all(fd, line, err);
  ::funlockfile(stderr);
}

// "/tmp//" becomes "/tmp", while "/" and an empty path stay as they are.
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string to_sorted_json(const json::value& v) {
  velmor_base::JsonWriter w;
  write_sorted(w, v);
  return w.take();
}

// Put together by hand so that it does not depend on the conversion that has just failed. Both
// strings are still escaped, which keeps the result valid JSON.
std::string serialization_error_text(std::string_view message) {
  std::string out = "{\"kind\":";
  velmor_base::append_json_string(out, kKind);
  out += ",\"serialization_error\":";
  velmor_base::append_json_string(out, message);
  out += '}';
  return out;
}

DumpDirectory dump_directory() {
  namespace settings = velmor_base::settings;
  // A setting that is present but empty still counts as configured. The flag matters later: it
  // selects how the directory is created and whether claim_prior_death checks its owner and mode.
  if (auto configured = settings::get_raw("VELMOR_DEATH_DUMP_DIR")) return DumpDirectory{*configured, true};
  std::string parent = "/tmp";
  // An empty TMPDIR is treated like an unset one.
  if (auto tmp = settings::get_raw("TMPDIR"); tmp && !tmp->empty()) parent = strip_trailing_slashes(*tmp);
  // TMPDIR "/var/tmp/" and user id 1000 give "/var/tmp/velmor-death-dumps-1000". A parent of "/"
  // is replaced by nothing to avoid a double slash.
  return DumpDirectory{fmt::format("{}/velmor-death-dumps-{}", parent == "/" ? "" : parent, ::geteuid()), false};
}

velmor_base::Result<void, std::string> prepare_dump_directory(const DumpDirectory& dir) {
  if (!dir.configured) return ensure_private_base(dir.path);
  // An empty setting names the working directory.
  if (dir.path.empty()) return velmor_base::Ok();
  struct stat st {};
  // Anything that exists at the path is accepted and its mode left alone; if it is not a
  // directory, opening the dump file reports the error.
  if (::stat(dir.path.c_str(), &st) == 0) return velmor_base::Ok();
  const std::filesystem::path p(dir.path);
  std::error_code ec;
  if (p.has_parent_path() && p.parent_path() != p) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return velmor_base::Err(os_error_text(ec.value()));
  }
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST) return velmor_base::Err(os_error_text(errno));
  return velmor_base::Ok();
}

// Failures are recorded in the result and printed, not thrown for file errors, so dump_now goes on
// to end the process. The text goes to err_fd before the file system is touched and so is not lost
// when the file cannot be written.
WrittenDump write_dump(json::object doc, const DumpDirectory& dir, uint32_t pid, uint64_t unix_ns, int err_fd) {
  WrittenDump out;
  const std::string name = fmt::format("{}{}-{}{}", kFilePrefix, pid, unix_ns, kFileSuffix);
  out.path = dir.path.empty() ? name : strip_trailing_slashes(dir.path) + "/" + name;
  // For "/" the line above yields two leading slashes, as stripping keeps a lone slash.
  if (dir.path == "/") out.path = "/" + name;
  // Set before conversion so that the printed line also names the file. It stays in the text even
  // if creating that file fails afterwards.
  doc["dump_path"] = out.path;
  try {
    out.text = to_sorted_json(doc);
  } catch (const std::exception& e) {
    out.text = serialization_error_text(e.what());
  }

  // Prefix, text and line feed are joined first, so the line goes out under one hold of the stderr
  // lock and stdio writers cannot split it.
  std::string line;
  line.reserve(kDumpLinePrefix.size() + out.text.size() + 1);
  line.append(kDumpLinePrefix).append(out.text).push_back('\n');
  print_line(err_fd, line);

  auto fail = [&](const std::string& error) {
    out.error = error;
    print_line(err_fd, fmt::format("{} path={} error={}\n", kWriteErrorPrefix, out.path, error));
  };
  if (auto ready = prepare_dump_directory(dir); !ready) {
    fail(ready.error());
    return out;
  }
  // With O_EXCL an existing file or link of that name makes the open fail instead of being
  // overwritten or followed. Mode 0600 keeps the task keys readable by the owner only.
  const int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail(os_error_text(errno));
    return out;
  }
  int err = 0;
  const bool ok = write_all(fd, out.text, err);
  // close can report a delayed write error; it is taken only if the writing succeeded, so an
  // earlier error is not replaced.
  if (::close(fd) != 0 && ok) err = errno;
  // A partly written file stays on disk, but a cut-off JSON object does not parse, so
  // read_candidate rejects it.
  if (!ok || err != 0) fail(os_error_text(err));
  return out;
}

// Dying of the signal itself, rather than exiting with a code, lets the parent process see SIGTERM
// as the cause. The default action must be in place before unblocking, because a pending SIGTERM
// is delivered at that moment.
void reraise_sigterm() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTERM, &dfl, nullptr);
  // The signal may be blocked on this thread (the loop's signal facility may block it).
  sigset_t set;
  // While blocked, the raised signal would merely stay pending and the process would not die of
  // it.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  const int r = ::raise(SIGTERM);
  // Reached only if the signal did not end the process; it leaves at once, without running
  // destructors or exit handlers.
  std::_Exit(r);
}

// Memory and counters are read before the wait for the lock, so they show the process near the
// time of the signal. The file name takes a later clock reading than timestamp_ns, so the two
// numbers differ. The call does not return to its awaiter normally.
rt::Task<void> dump_now(std::string address, rt::AsyncMutex& mutex, const WorkerStateData& state,
                        std::shared_ptr<const MetricsCounters> metrics) {
  DumpContext ctx = make_context();
  const CounterSnapshot counters = snapshot_counters(*metrics);
  json::object doc = co_await build_best_effort_dump(std::move(address), mutex, state, ctx, counters);
  (void)write_dump(std::move(doc), dump_directory(), ctx.pid, wall_clock_ns());
  reraise_sigterm();
}

namespace {

// Puts SIGTERM's earlier disposition back (or the default) when the loop goes.
class SavedDisposition {
 public:
  // With a null new action, sigaction only reads the current disposition and changes nothing.
  SavedDisposition() { saved_ = ::sigaction(SIGTERM, nullptr, &old_) == 0; }
  ~SavedDisposition() {
    if (saved_) {
      ::sigaction(SIGTERM, &old_, nullptr);
    } else {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGTERM, &dfl, nullptr);
    }
  }
  SavedDisposition(const SavedDisposition&) = delete;
  SavedDisposition& operator=(const SavedDisposition&) = delete;

 private:
  struct sigaction old_ {};
  bool saved_ = false;
};

// Never completes by itself: a coroutine that awaits it goes no further until it is cancelled or
// destroyed.
rt::Task<void> wait_forever() {
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

}  // namespace

// The mutex and the state are held by reference until the signal comes, so they must outlive this
// coroutine.
rt::Task<void> sigterm_dump_loop(std::string address, rt::AsyncMutex& mutex, const WorkerStateData& state,
                                 std::shared_ptr<const MetricsCounters> metrics, bool install) {
  // Without installation the wait comes before any signal call, so the process's handling of
  // SIGTERM stays untouched.
  if (!install) co_await wait_forever();
  // Declared first so that it is restored after the listener below is gone.
  SavedDisposition saved;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    VELMOR_WARN("lifecycle", fmt::format("failed to install SIGTERM death dump handler: {}", ec.message()));
    // A handler that cannot be installed costs only the dump; the coroutine stays parked and the
    // worker keeps running.
    co_await wait_forever();
  }
  // One signal is enough, since dump_now ends the process. A cancelled wait throws here, which
  // skips the dump and lets the destructors restore the earlier disposition.
  co_await signals.async_wait(boost::asio::use_awaitable);
  co_await dump_now(std::move(address), mutex, state, std::move(metrics));
}

// ---- the claim ----------------------------------------------------------------------------

std::optional<Candidate> read_candidate(const std::string& dir, std::string_view name) {
  const std::string path = (dir.empty() ? std::string(".") : strip_trailing_slashes(dir)) + "/" + std::string(name);
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test below then
  // rejects. O_NOFOLLOW makes a symbolic link fail to open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the many early returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checked on the open descriptor, not on the path, so the file judged is the very one that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxDumpFileBytes) {
    return std::nullopt;
  }
  std::string text;
  // The spare byte lets the end of the file be seen without growing the buffer: for 100 bytes the
  // buffer has 101, the first read can fill 100 and the next returns 0.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == text.size()) {
      // The file grew since fstat: read on, but never past the cap.
      if (text.size() > kMaxDumpFileBytes) return std::nullopt;
      // Growth stops at one byte over the cap. A file of exactly the cap still leaves that byte
      // free and is accepted; a longer one fills the buffer and is refused on the next pass.
      text.resize(std::min<size_t>(text.size() * 2, kMaxDumpFileBytes + 1));
    }
  }
  text.resize(got);
  if (!velmor_base::is_valid_utf8(text)) return std::nullopt;
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* ts = o.if_contains("timestamp_ns");
  // Age cannot be judged without a timestamp. This also drops files holding just the text of
  // serialization_error_text, which has none.
  if (!ts) return std::nullopt;
  Candidate c;
  // The parser yields int64 for numbers that fit it and uint64 only above that range, so ordinary
  // timestamps take the second branch.
  if (ts->is_uint64()) {
    c.timestamp_ns = ts->get_uint64();
  } else if (ts->is_int64() && ts->get_int64() >= 0) {
    c.timestamp_ns = static_cast<uint64_t>(ts->get_int64());
  } else {
    return std::nullopt;
  }
  // A dump without a worker name is kept; it can still be chosen by age.
  if (const auto* w = o.if_contains("worker"); w && w->is_string()) c.worker = std::string(w->get_string());
  c.text = std::move(text);
  c.path = path;
  return c;
}

// A directory that cannot be opened gives an empty list, the same as one without dumps. Files that
// read_candidate rejects are skipped silently, and the order is whatever readdir delivers.
std::vector<Candidate> list_candidates(const std::string& dir) {
  std::vector<Candidate> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() < kFilePrefix.size() || name.substr(0, kFilePrefix.size()) != kFilePrefix) continue;
    // The length test must come first: for a shorter name the subtraction would wrap and substr
    // would throw.
    if (name.size() < kFileSuffix.size() || name.substr(name.size() - kFileSuffix.size()) != kFileSuffix) continue;
    if (!velmor_base::is_valid_utf8(name)) continue;
    if (auto c = read_candidate(dir, name)) out.push_back(std::move(*c));
  }
  ::closedir(d);
  return out;
}

std::optional<size_t> choose_candidate(const std::vector<Candidate>& candidates, std::string_view address,
                                       uint64_t now_ns) {
  // The first comparison refuses timestamps from the future and also protects the subtraction,
  // which would wrap for now 100 and timestamp 130.
  auto fresh = [&](const Candidate& c) { return c.timestamp_ns <= now_ns && now_ns - c.timestamp_ns <= kFreshnessNs; };
  std::optional<size_t> own, any;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!fresh(c)) continue;
    // For the worker's own address the newest dump wins, and on a tie the later entry. The
    // fallback below takes the oldest fresh dump of whichever worker, and on a tie the earlier
    // entry.
    if (c.worker == address && (!own || c.timestamp_ns >= candidates[*own].timestamp_ns)) own = i;
    if (!any || c.timestamp_ns < candidates[*any].timestamp_ns) any = i;
  }
  // With dumps of A at 10 and 30 and of B at 5, all fresh, address A gets the one at 30 and
  // address C gets the one at 5.
  return own ? own : any;
}

// Leaves the file on disk; until remove_claimed is called, another search can find the same dump.
std::optional<ClaimedDump> find_prior_death_in(const std::string& dir, std::string_view address, uint64_t now_ns) {
  auto candidates = list_candidates(dir);
  const auto i = choose_candidate(candidates, address, now_ns);
  if (!i) return std::nullopt;
  return ClaimedDump{std::move(candidates[*i].path), std::move(candidates[*i].text)};
}

std::optional<ClaimedDump> claim_prior_death(std::string_view address) {
  const DumpDirectory dir = dump_directory();
  if (!dir.configured) {
    // Only a directory that nobody else can have written into.
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in place of the directory is refused. A
    // directory that does not exist simply means there is no earlier dump.
    if (::lstat(dir.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::nullopt;
    }
  }
  return find_prior_death_in(dir.path, address, wall_clock_ns());
}

// A file that is already gone needs no action. If the removal fails, the dump stays and may be
// claimed again while it is fresh.
void remove_claimed(const ClaimedDump& dump) { (void)::unlink(dump.path.c_str()); }

}  // namespace velmor_worker::death_dump
