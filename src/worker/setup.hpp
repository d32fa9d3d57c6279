// A worker's set-up: its spill directory (a private per-user base, an exclusively locked
// lock file beside the directory, the sweep of directories left by dead workers, the removal
// at the end of the run), the default hooks that a worker holds until the host installs its
// own, the drain of captured log records into the worker's log buffer, and the byte
// formatter of the worker's log lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/runtime/runtime.hpp"
#include "worker/hooks.hpp"

namespace velmor_base::rt {
class AsyncMutex;
}
namespace velmor_core::logs {
class LogBuffer;
class LogReceiver;
}  // namespace velmor_core::logs
namespace velmor_core::worker {
struct WorkerStateData;
}

namespace velmor_worker {

namespace rt = velmor_base::rt;

// ---- spill directory ----------------------------------------------------------------

// The names of one worker's entries inside the base directory.
struct SpillNames {
  std::string base;       // the base directory
  std::string stem;       // worker id, "-", process id
  std::string directory;  // base/spill-<stem>
  std::string lock_file;  // base/spill-<stem>.lock
  // base/.spill-<stem>.lock.tmp-<pid>-<attempt>
  std::string temp_lock_file(unsigned attempt) const;
  uint64_t pid = 0;
};

// Worker name with ":" turned into "-" and "/" into "_".
std::string worker_id(std::string_view worker_name);
SpillNames spill_names(std::string base, std::string_view worker_name, uint64_t pid);

// "velmor-<uid>" under the configured directory, else TMPDIR, else the system temporary
// directory: shared by every worker of this user, never by other users.
std::string spill_base_directory(const std::optional<std::string>& configured_dir);

// Creates the base (and missing parents) and makes sure it is a real directory of ours
// with mode 0700: a looser mode is tightened; a link, a non-directory or a directory of
// another user is refused.
velmor_base::Result<void, std::string> ensure_private_base(const std::string& base);

// Removes what dead workers left in `base`: for every unlocked "spill-<stem>.lock" whose stem
// does not itself end in ".lock", the real directory "spill-<stem>" (never through a link)
// and the lock file. Lock files held by a live process are left alone.
void sweep_orphans(const std::string& base);

// Creates the lock file already locked (exclusive temporary file, flock, hard link, unlink
// of the temporary name); gives the open descriptor or the failing step's error text.
velmor_base::Result<int, std::string> create_locked_lock_file(const SpillNames& names);

// What setup_spill_directory works on; all owned by the worker and outliving the call.
struct SpillDirectoryInputs {
  // The worker state and the asynchronous mutex that guards it.
  rt::AsyncMutex* state_mutex = nullptr;
  velmor_core::worker::WorkerStateData* state = nullptr;
  std::optional<uint64_t> memory_limit;
  // The configured spill directory (the base's parent), if any.
  std::optional<std::string> configured_dir;
  // The lock-descriptor slot: the open, locked lock file; -1 when none.
  int32_t* lock_fd_slot = nullptr;
  // The process id in the names; the real one when 0.
  uint64_t pid = 0;
};

// True when the worker has a spill directory afterwards. A worker without a memory limit
// gets none; one whose state already records a directory keeps it.
rt::Task<bool> setup_spill_directory(SpillDirectoryInputs in);

// Removes a directory tree while no spill file is being written, tolerating entries that
// vanish or appear under the walk; the error of the last attempt, if any.
std::error_code remove_tree_tolerant(const std::string& dir);

// At the end of the run (after the worker's own spill-file deletions have ended): releases the
// lock, then removes the recorded directory and its lock file. Nothing happens when no
// directory is recorded.
rt::Task<void> remove_spill_directory(rt::AsyncMutex& state_mutex, velmor_core::worker::WorkerStateData& state,
                                      int32_t& lock_fd_slot);

// ---- default hooks ----------------------------------------------------------------------

inline constexpr std::string_view kNoExecutorText = "no executor configured; this worker cannot execute tasks";
inline constexpr std::string_view kDefaultSerializerPythonText = "default_serializer called on Python value";

// Refuses every task.
TaskOutcome default_executor(const RunSpec& run_spec, const DependencyValues& data, uint64_t trace_id,
                             uint64_t span_id, const TaskKey& key);
// Arrays in their array form, raw bytes as the header; a Python value is refused (this
// worker has no interpreter to pickle it with).
SerializeResult default_serializer(const TaskKey& key, const DataValue& value);
// An array when the header is one, else raw bytes holding a copy of the header.
DeserializeResult default_deserializer(const SerializedValue& value);
WorkerHooks default_hooks();

// ---- log drain ----------------------------------------------------------------------------

// Every 10 ms (missed ticks are made up at once) moves the records waiting in the capture
// channel into the log buffer, holding `mutex` while it does. Never ends on its own.
rt::Task<void> run_log_drain(velmor_core::logs::LogReceiver receiver, std::shared_ptr<rt::AsyncMutex> mutex,
                             std::shared_ptr<velmor_core::logs::LogBuffer> buffer);
void start_log_drain(const rt::Executor& executor, velmor_core::logs::LogReceiver receiver,
                     std::shared_ptr<rt::AsyncMutex> mutex, std::shared_ptr<velmor_core::logs::LogBuffer> buffer);

// ---- byte counts --------------------------------------------------------------------------

// Below 1024 in magnitude "N B"; else one decimal in KiB, MiB, GiB or TiB; the sign kept.
std::string format_bytes(int64_t n);

}  // namespace velmor_worker
