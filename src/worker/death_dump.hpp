// The termination dump: on SIGTERM a worker with a peer listener of its own writes one JSON
// document about its memory, task states, spill and transfer activity and the keys it
// holds, echoes it on standard error, stores it in a private per-user directory and dies by
// the re-raised signal. A worker started later picks up a recent dump and hands its text
// to the scheduler in its registration (the claim).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime/runtime.hpp"
#include "core/types.hpp"
#include "worker/metrics.hpp"
#include "worker/sysinfo.hpp"

namespace velmor_base::rt {
class AsyncMutex;
}
namespace velmor_core::worker {
struct WorkerStateData;
}  // namespace velmor_core::worker

namespace velmor_worker::death_dump {

namespace json = boost::json;
namespace rt = velmor_base::rt;

inline constexpr std::string_view kKind = "velmor_worker_sigterm_dump";
inline constexpr std::string_view kDumpLinePrefix = "VELMOR_WORKER_SIGTERM_DUMP ";
inline constexpr std::string_view kWriteErrorPrefix = "VELMOR_WORKER_SIGTERM_DUMP_WRITE_ERROR";
inline constexpr std::string_view kFilePrefix = "velmor-worker-sigterm-";
inline constexpr std::string_view kFileSuffix = ".json";
inline constexpr uint64_t kLockTimeoutMs = 50;
inline constexpr uint64_t kScanBudgetNs = 20'000'000;
inline constexpr size_t kTopListLen = 20;
inline constexpr size_t kSampleLen = 50;
inline constexpr int64_t kMinSpillableBytes = 1024;
inline constexpr uint64_t kFreshnessNs = 300ULL * 1'000'000'000ULL;
// A dump file read back from a shared place is never larger than this.
inline constexpr uint64_t kMaxDumpFileBytes = 16ULL << 20;

// Figures taken at the moment the signal is handled, before the state lock is tried.
struct DumpContext {
  std::optional<sysinfo::AllocatorSnapshot> allocator;
  std::optional<sysinfo::CgroupMemory> cgroup;
  uint64_t timestamp_ns = 0;  // wall clock
  uint64_t fresh_rss_bytes = 0;
  int64_t inbound_in_flight_bytes = 0;  // never negative
  uint32_t pid = 0;
};
// Reads the context from the host (`src` for the process and allocator figures).
DumpContext make_context(const sysinfo::SysinfoSource& src = sysinfo::host_source());

// The worker's metric counters, read without a lock.
struct CounterSnapshot {
  uint64_t send_serialize_ns = 0;
  uint64_t send_bytes = 0;
  uint64_t counter_bytes_received = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  uint64_t transfer_send_serialized_bytes = 0;
  uint64_t transfer_send_compressed_bytes = 0;
  uint64_t spill_serialized_bytes = 0;
  uint64_t spill_compressed_bytes = 0;
  uint64_t unspill_current_compressed_bytes = 0;
  uint64_t unspill_decompressed_bytes = 0;
  uint64_t gauge_sum = 0;  // of the six gauges, saturating
};
CounterSnapshot snapshot_counters(const MetricsCounters& m);

// Wall-clock nanoseconds since the Unix epoch: 0 before it, saturating.
uint64_t wall_clock_ns();

// A monotonic clock in nanoseconds, replaceable so tests can run out the scan budget.
using MonoClock = std::function<uint64_t()>;
uint64_t steady_ns();

// ---- builders --------------------------------------------------------------------------------

// Everything, with the state locked (by the caller).
json::object build_locked_dump(const velmor_core::worker::WorkerStateData& state, const DumpContext& ctx,
                               const CounterSnapshot& counters, uint64_t lock_wait_ns,
                               const MonoClock& clock = &steady_ns);
// What can be had without the state lock.
json::object build_minimal_dump(std::string_view address, const DumpContext& ctx, const CounterSnapshot& counters,
                                uint64_t lock_wait_ns);
// At most 50 keys of the state's tasks in `task_state`, in table order, then sorted byte-wise.
std::vector<std::string> sorted_sample(const velmor_core::worker::WorkerStateData& state,
                                       velmor_core::WorkerTaskState task_state);
// The allocator object, or null without a snapshot.
json::value allocator_json(const DumpContext& ctx);

// Tries the state lock without waiting, every millisecond on the loop's timer, for 50 ms;
// builds the locked dump when it is had (released at once), else the minimal dump.
rt::Task<json::object> build_best_effort_dump(std::string address, rt::AsyncMutex& mutex,
                                              const velmor_core::worker::WorkerStateData& state, DumpContext ctx,
                                              CounterSnapshot counters);

// ---- text and files ---------------------------------------------------------------------------

// Compact JSON with the keys of every object in ascending byte-wise order.
std::string to_sorted_json(const json::value& v);
// The text written when the document cannot be serialized; the message is escaped.
std::string serialization_error_text(std::string_view message);

// VELMOR_DEATH_DUMP_DIR unchanged when set, else "velmor-death-dumps-<uid>" under TMPDIR or
// /tmp. `configured` tells which.
struct DumpDirectory {
  std::string path;
  bool configured = false;
};
DumpDirectory dump_directory();

// Makes the directory ready for a new dump: a configured one is created 0700 (with its
// missing ancestors) when missing and otherwise used as it is; the default one must be a
// real directory of ours, is created 0700 and tightened to 0700.
velmor_base::Result<void, std::string> prepare_dump_directory(const DumpDirectory& dir);

struct WrittenDump {
  std::string path;
  std::string text;  // as printed and stored
  std::optional<std::string> error;  // the failure reported on standard error, if any
};
// Adds "dump_path", prints the dump line on `err_fd`, then stores the text in a new 0600
// file "velmor-worker-sigterm-{pid}-{unix_ns}.json" (O_CREAT|O_EXCL|O_NOFOLLOW). Failures
// are printed as the write-error line; nothing is thrown.
WrittenDump write_dump(json::object doc, const DumpDirectory& dir, uint32_t pid, uint64_t unix_ns,
                       int err_fd = 2);

// Sets SIGTERM to its default action and raises it; exits with the raise's result should
// the process survive.
[[noreturn]] void reraise_sigterm();

// Builds the context and counters, the best-effort dump, writes it and re-raises SIGTERM.
// Does not come back unless the process survives its own signal.
rt::Task<void> dump_now(std::string address, rt::AsyncMutex& mutex, const velmor_core::worker::WorkerStateData& state,
                        std::shared_ptr<const MetricsCounters> metrics);

// The worker's ninth loop. With `install` off it waits for ever and touches no signal
// disposition. Otherwise it remembers SIGTERM's disposition, listens for the signal on the
// loop and runs dump_now on the first one; when the loop is dropped the listener goes and
// the remembered disposition (or the default) is put back. The references must outlive it.
rt::Task<void> sigterm_dump_loop(std::string address, rt::AsyncMutex& mutex,
                                 const velmor_core::worker::WorkerStateData& state,
                                 std::shared_ptr<const MetricsCounters> metrics, bool install);

// ---- the claim ----------------------------------------------------------------------------

struct Candidate {
  std::string worker;  // "" when the dump names none
  std::string text;
  std::string path;
  uint64_t timestamp_ns = 0;
};
// A file of the directory read as a candidate: a regular file of our effective user, opened
// without following links, at most 16 MiB, UTF-8, a JSON object with a non-negative integer
// "timestamp_ns". None otherwise.
std::optional<Candidate> read_candidate(const std::string& dir, std::string_view name);
// The candidates of a directory in listing order (file names filtered by prefix and suffix).
std::vector<Candidate> list_candidates(const std::string& dir);
// The index of the dump to claim: this worker's newest fresh dump (later in the listing on
// ties), else the oldest fresh dump of any worker (earlier on ties). Fresh: 0 to 300 s old.
std::optional<size_t> choose_candidate(const std::vector<Candidate>& candidates, std::string_view address,
                                       uint64_t now_ns);

struct ClaimedDump {
  std::string path;
  std::string text;
};
// The dump to hand over in the registration, from the dump directory. A default directory
// that is not a real directory of ours, not 0700-private, is not read.
std::optional<ClaimedDump> claim_prior_death(std::string_view address);
std::optional<ClaimedDump> find_prior_death_in(const std::string& dir, std::string_view address, uint64_t now_ns);
// Deletes the claimed file once the registration carrying it has been sent; a failure is
// ignored.
void remove_claimed(const ClaimedDump& dump);

}  // namespace velmor_worker::death_dump
