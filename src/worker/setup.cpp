/*
 * Gives a worker a private spill directory, removes it again, and supplies the default hooks and
 * the log drain. Each spill directory is paired with a lock file of the same name plus ".lock",
 * held with flock for as long as the worker uses the directory. Set-up secures the base directory,
 * sweeps pairs whose lock nobody holds, takes its own lock, creates the directory and then
 * publishes it in the worker state. That order matters: the sweep finds directories through their
 * lock files, so a directory must not appear before its lock is held.
 */
#include "worker/setup.hpp"

// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is inlined into its
// caller and warns of a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/sync.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/logs.hpp"
#include "core/worker/state.hpp"
#include "worker/spill.hpp"

namespace velmor_worker {

namespace fs = std::filesystem;
namespace settings = velmor_base::settings;
using velmor_base::Err;
using velmor_base::Ok;

namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A real directory (not a link) owned by this user.
bool is_own_real_directory(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

// ---- names ----------------------------------------------------------------------------------

std::string SpillNames::temp_lock_file(unsigned attempt) const {
  // The leading dot keeps this name from matching the "spill-" prefix that sweep_orphans looks
  // for, so a sweep ignores a lock file still being prepared.
  return fmt::format("{}/.spill-{}.lock.tmp-{}-{}", base, stem, pid, attempt);
}

// Replaces the characters that would be awkward or split the path, so the id fits in one path
// component: "a:b/c" becomes "a-b_c".
std::string worker_id(std::string_view worker_name) {
  std::string id(worker_name);
  for (char& c : id) {
    if (c == ':') c = '-';
  }
  for (char& c : id) {
    if (c == '/') c = '_';
  }
  return id;
}

// With base "/tmp/velmor-1000", worker "w:1" and pid 42, the stem is "w-1-42", the directory
// "/tmp/velmor-1000/spill-w-1-42" and the lock file that same path plus ".lock". sweep_orphans and
// remove_spill_directory derive one path from the other by this suffix, so they must change
// together.
SpillNames spill_names(std::string base, std::string_view worker_name, uint64_t pid) {
  SpillNames n;
  n.base = std::move(base);
  n.pid = pid;
  n.stem = fmt::format("{}-{}", worker_id(worker_name), pid);
  n.directory = fmt::format("{}/spill-{}", n.base, n.stem);
  n.lock_file = n.directory + ".lock";
  return n;
}

// The configured directory comes first, then TMPDIR, then /tmp; an empty value counts as unset.
// For user 1000, "/scratch//" gives "/scratch/velmor-1000", and "/" gives "/velmor-1000" without a
// doubled slash.
std::string spill_base_directory(const std::optional<std::string>& configured_dir) {
  std::string parent;
  if (configured_dir && !configured_dir->empty()) {
    parent = *configured_dir;
  } else if (auto tmp = settings::get_raw("TMPDIR"); tmp && !tmp->empty()) {
    parent = *tmp;
  } else {
    parent = "/tmp";
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return fmt::format("{}/velmor-{}", parent == "/" ? "" : parent, ::geteuid());
}

// Creates missing parents with default permissions and the last component with mode 0700. An
// existing base is accepted only if it is a real directory of this user. On failure the error
// holds the reason as text for the caller to log.
velmor_base::Result<void, std::string> ensure_private_base(const std::string& base) {
  const fs::path p(base);
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Err(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return Err(os_error_text(errno));
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link shows up as one. These checks come before
  // chmod, which would follow a link and change its target.
  if (::lstat(base.c_str(), &st) != 0) return Err(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return Err(std::string("not a real directory (a symbolic link)"));
  if (!S_ISDIR(st.st_mode)) return Err(std::string("not a directory"));
  if (st.st_uid != ::geteuid()) return Err(fmt::format("owned by another user (uid {})", st.st_uid));
  if ((st.st_mode & 07777) != 0700 && ::chmod(base.c_str(), 0700) != 0) return Err(os_error_text(errno));
  return Ok();
}

// ---- sweep ----------------------------------------------------------------------------------

void sweep_orphans(const std::string& base) {
  // A base that cannot be opened means nothing to sweep. Names are gathered first and acted on
  // after closedir, so the removals do not change the directory while it is being read.
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (!velmor_base::is_valid_utf8(name)) continue;
    if (name.substr(0, 6) != "spill-" || !ends_with(name, ".lock")) continue;
    // Drops the 6 characters of "spill-" and the 5 of ".lock": "spill-w-1-42.lock" leaves
    // "w-1-42".
    const std::string_view stem = name.substr(6, name.size() - 6 - 5);
    // Only the exact lock name of a directory: a stray "spill-x.lock.lock" must not
    // lead to the removal of the directory a live "spill-x.lock" guards.
    if (name.size() < 11 || ends_with(stem, ".lock")) continue;
    candidates.emplace_back(name);
  }
  ::closedir(dir);

  for (const std::string& name : candidates) {
    const std::string lock_path = base + "/" + name;
    // Non-blocking so that a planted FIFO cannot stall the worker.
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // The kernel drops a flock once the last descriptor of its open file is closed, also when a
    // process dies. Getting the lock without waiting therefore shows that no running worker holds
    // it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // a live worker owns it (or it is no lock file)
      continue;
    }
    const std::string dir_path = lock_path.substr(0, lock_path.size() - 5);
    struct stat dst {};
    // A missing directory, or a link in its place, is left alone, and the lock file still goes.
    if (::lstat(dir_path.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
      std::error_code ec;
      fs::remove_all(dir_path, ec);  // removes links inside, never follows them
      if (!ec) {
        VELMOR_INFO("velmor_worker::setup", fmt::format("Cleaned up orphaned spill directory {}", velmor_base::debug_str(dir_path)));
      } else {
        VELMOR_WARN("velmor_worker::setup", fmt::format("Failed to remove orphaned spill directory {}: {} (os error {})",
                                                        velmor_base::debug_str(dir_path), ec.message(), ec.value()));
      }
    }
    ::close(fd);
    if (::unlink(lock_path.c_str()) != 0) {
      const int err = errno;
      VELMOR_WARN("velmor_worker::setup",
                  fmt::format("Failed to remove orphaned lock file {}: {}", velmor_base::debug_str(lock_path), os_error_text(err)));
    }
  }
}

// ---- lock file ----------------------------------------------------------------------------

velmor_base::Result<int, std::string> create_locked_lock_file(const SpillNames& names) {
  // Returns a descriptor that holds the lock; the caller owns it, and closing it releases the
  // lock. The file is created and locked under a temporary name and only then linked to its final
  // one, so a concurrent sweep never finds the final name unlocked.
  int fd = -1;
  std::string temp;
  int last_err = EEXIST;
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    temp = names.temp_lock_file(attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    last_err = errno;
    // Only a name already taken is worth another attempt number; other errors would just repeat.
    // After 16 taken names the function gives up with EEXIST.
    if (last_err != EEXIST) return Err(os_error_text(last_err));
  }
  if (fd < 0) return Err(os_error_text(last_err));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    return Err(os_error_text(err));
  }
  // link fails when the final name exists, where a rename would replace it, so another worker's
  // lock file is never overwritten. Both names refer to one file, so the lock stays in force after
  // the temporary name is removed.
  const int linked = ::link(temp.c_str(), names.lock_file.c_str());
  // Saved at once because the unlink below may change errno.
  const int link_err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    ::close(fd);
    return Err(os_error_text(link_err));
  }
  return fd;
}

// ---- set-up and removal -------------------------------------------------------------------

rt::Task<bool> setup_spill_directory(SpillDirectoryInputs in) {
  // Returns true when a spill directory is in place, including one set up earlier, and false when
  // there is no memory limit or a step failed. Failures are logged and leave the worker state
  // untouched, so the worker goes on without spilling.
  if (!in.memory_limit) co_return false;
  std::string name;
  {
    // The state mutex is held just long enough to read the address, and again at the end to
    // publish. The file system work between runs without it, so other tasks are not kept waiting
    // for the state.
    auto guard = co_await in.state_mutex->lock();
    if (in.state->spill_dir) co_return true;
    name = std::string(in.state->address.view());
  }
  const std::string base = spill_base_directory(in.configured_dir);
  if (auto r = ensure_private_base(base); !r) {
    VELMOR_WARN("lifecycle", fmt::format("Failed to create velmor temp directory {}: {}", velmor_base::debug_str(base), r.error()));
    co_return false;
  }
  sweep_orphans(base);
  const SpillNames names =
      spill_names(base, name, in.pid != 0 ? in.pid : static_cast<uint64_t>(::getpid()));
  auto lock = create_locked_lock_file(names);
  if (!lock) {
    VELMOR_WARN("lifecycle",
                fmt::format("Failed to create locked spill file {}: {}", velmor_base::debug_str(names.lock_file), lock.error()));
    co_return false;
  }
  const int fd = lock.value();
  std::string dir_error;
  if (::mkdir(names.directory.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st {};
    // An existing directory of this name is reused if it is a real one of this user, and its mode
    // is set back to 0700. Anything else in its place is an error.
    if (err != EEXIST) {
      dir_error = os_error_text(err);
    } else if (::lstat(names.directory.c_str(), &st) != 0 || !is_own_real_directory(st)) {
      dir_error = "exists and is not a directory of this user";
    } else if (::chmod(names.directory.c_str(), 0700) != 0) {
      dir_error = os_error_text(errno);
    }
  }
  // Undoes the lock step. The name is removed while the lock is still held, so no sweep can take
  // the file in between.
  if (!dir_error.empty()) {
    VELMOR_WARN("lifecycle",
                fmt::format("Failed to create spill directory {}: {}", velmor_base::debug_str(names.directory), dir_error));
    ::unlink(names.lock_file.c_str());
    ::close(fd);
    co_return false;
  }
  // Must come before spill_dir is published below, since other tasks can act on the path from then
  // on.
  open_spill_directory(names.directory);
  VELMOR_DEBUG("lifecycle", fmt::format("Worker {} using spill directory {} with memory limit {} bytes", name,
                                        velmor_base::debug_str(names.directory), *in.memory_limit));
  {
    auto guard = co_await in.state_mutex->lock();
    in.state->memory_limit = in.memory_limit;
    in.state->spill_dir = names.directory;
    // The slot owns its descriptor, so an earlier one is closed before being replaced; -1 means
    // empty.
    if (*in.lock_fd_slot != -1) ::close(*in.lock_fd_slot);
    *in.lock_fd_slot = fd;
  }
  co_return true;
}

// Empties the directory entry by entry and then removes it, returning an empty error code when it
// is gone, whoever deleted it. Entries that appear during a walk cause another, up to four walks;
// after that the result is directory_not_empty.
std::error_code remove_tree_tolerant(const std::string& dir) {
  // Held throughout: no spill write or write of received data is between creating its file and
  // closing it, and one that starts later finds the directory gone and creates nothing.
  std::lock_guard<std::mutex> disk(disk_mutex());
  // Needs the disk mutex taken above, and comes before the walk so that later writers find the
  // directory retired instead of adding entries to it.
  retire_spill_directory_locked(dir);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry;
      fs::remove_all(it->path(), entry);  // removes links inside, never follows them
      // An entry deleted under the walk (a deletion that did not wait) is what was wanted.
      if (entry && entry != std::errc::no_such_file_or_directory) return entry;
    }
    // A failed increment also ends the loop, so the error is checked here before trying rmdir on a
    // directory that may be only partly walked.
    if (ec) return ec;
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return {};
    // POSIX lets rmdir report a non-empty directory as either ENOTEMPTY or EEXIST, so both lead to
    // another walk.
    if (errno != ENOTEMPTY && errno != EEXIST) return std::error_code(errno, std::generic_category());
    // An entry appeared under the walk: walk again.
  }
  return std::make_error_code(std::errc::directory_not_empty);
}

// Does nothing when no spill directory was set up. The path is copied under the state mutex and
// the removal runs without it. Failures are logged and not returned, and the lock file is unlinked
// even when the directory could not be removed.
rt::Task<void> remove_spill_directory(rt::AsyncMutex& state_mutex, velmor_core::worker::WorkerStateData& state,
                                      int32_t& lock_fd_slot) {
  std::string dir;
  {
    auto guard = co_await state_mutex.lock();
    if (!state.spill_dir) co_return;
    dir = *state.spill_dir;
  }
  // Closing releases the flock, so from here another worker's sweep may delete the same directory
  // and lock file. That is why entries already gone count as success below.
  if (lock_fd_slot != -1) {
    ::close(lock_fd_slot);
    lock_fd_slot = -1;
  }
  std::error_code ec = remove_tree_tolerant(dir);
  if (ec) {
    VELMOR_WARN("velmor_worker::loops", fmt::format("Failed to remove spill directory {}: {} (os error {})", velmor_base::debug_str(dir),
                                                    ec.message(), ec.value()));
  } else {
    VELMOR_DEBUG("velmor_worker::loops", fmt::format("Cleaned up spill directory {}", velmor_base::debug_str(dir)));
  }
  const std::string lock_path = dir + ".lock";
  if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    VELMOR_WARN("velmor_worker::loops",
                fmt::format("Failed to remove lock file {}: {}", velmor_base::debug_str(lock_path), os_error_text(err)));
  }
}

// ---- default hooks ------------------------------------------------------------------------

TaskOutcome default_executor(const RunSpec&, const DependencyValues&, uint64_t, uint64_t, const TaskKey&) {
  // Every run fails with the same text, given both as the failure's bytes and as its message,
  // until a real executor hook takes this one's place.
  const std::string_view t = kNoExecutorText;
  return TaskOutcome{TaskFailure{velmor_core::Bytes(t.begin(), t.end()), std::string(t)}};
}

SerializeResult default_serializer(const TaskKey&, const DataValue& value) {
  // Arrays are serialized through their metadata, and a failure there is passed on as bytes and
  // text. Raw bytes travel unchanged in the header. Any other kind of value is logged and refused.
  if (const auto* arr = std::get_if<DataValue::Array>(&value.v)) {
    auto s = arr->meta.to_serialized();
    if (!s) {
      const std::string& t = s.error();
      return Err(SerializeFailure{velmor_core::Bytes(t.begin(), t.end()), t});
    }
    return std::move(s).value();
  }
  if (const auto* raw = std::get_if<DataValue::Bytes>(&value.v)) {
    SerializedValue out;
    out.header = raw->bytes;
    return out;
  }
  VELMOR_WARN("velmor_worker::setup", kDefaultSerializerPythonText);
  const std::string_view t = kDefaultSerializerPythonText;
  return Err(SerializeFailure{velmor_core::Bytes(t.begin(), t.end()), std::string(t)});
}

// Tries the header as array metadata first; what does not parse comes back as raw bytes, the form
// default_serializer gives them.
DeserializeResult default_deserializer(const SerializedValue& value) {
  if (auto arr = velmor_core::ArrayMeta::from_serialized(value)) {
    return DataValue{DataValue::Array{std::move(*arr)}};
  }
  return DataValue{DataValue::Bytes{value.header}};
}

WorkerHooks default_hooks() {
  return WorkerHooks{make_executor_hook(&default_executor), make_serializer_hook(&default_serializer),
                     make_deserializer_hook(&default_deserializer)};
}

// ---- log drain ------------------------------------------------------------------------------

rt::Task<void> run_log_drain(velmor_core::logs::LogReceiver receiver, std::shared_ptr<rt::AsyncMutex> mutex,
                             std::shared_ptr<velmor_core::logs::LogBuffer> buffer) {
  // Loops without end, moving waiting log records into the buffer about every 10 ms. The
  // parameters are taken by value so that they live in the coroutine's frame. With Burst, ticks
  // missed while waiting for the mutex are made up one after another.
  rt::Interval ticks(std::chrono::milliseconds(10), rt::MissedTick::Burst);
  for (;;) {
    co_await ticks.tick();
    // The guard ends with each pass, so the mutex is free while the loop waits for the next tick.
    auto guard = co_await mutex->lock();
    receiver.drain_into(*buffer);
  }
}

// Nothing awaits the detached task, so the receiver and both shared pointers are moved into it,
// and it keeps the mutex and buffer alive by itself.
void start_log_drain(const rt::Executor& executor, velmor_core::logs::LogReceiver receiver,
                     std::shared_ptr<rt::AsyncMutex> mutex, std::shared_ptr<velmor_core::logs::LogBuffer> buffer) {
  rt::spawn_detached(executor, run_log_drain(std::move(receiver), std::move(mutex), std::move(buffer)));
}

// ---- byte counts ----------------------------------------------------------------------------

std::string format_bytes(int64_t n) {
  // Negating as unsigned avoids the overflow that -n would have for the lowest int64_t: it gives
  // 2^63. For -1 the cast gives 2^64 - 1, and subtracting that from 0 wraps to 1.
  const uint64_t m = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string text = velmor_base::format_bytes(m);
  return n < 0 ? "-" + text : text;
}

}  // namespace velmor_worker
