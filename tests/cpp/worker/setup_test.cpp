/*
 * Checks how a worker claims a private spill directory on disk, sweeps up after dead workers and
 * gives its own directory up again, along with the default hooks, byte formatting and the log
 * drain. The directory tests share WorkerFixture, whose state and lock descriptor are filled in by
 * setup_spill_directory and read back by remove_spill_directory, so set-up has to run first. A
 * flock held on the lock file beside a directory is what marks its worker as alive, which is why
 * the sweep test forks real lock holders. Coroutines are driven to their end by run, and captured
 * log lines are part of the contract under test.
 */
#include "worker/setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include "base/runtime/pools.hpp"
#include "base/runtime/sync.hpp"
#include "base/settings.hpp"
#include "core/logs.hpp"
#include "core/worker/state.hpp"
#include "worker/executors.hpp"
#include "worker/worker.hpp"
#include "worker/worker_test_util.hpp"

namespace velmor_worker {
namespace setup_test {

using namespace testing_util;
namespace settings = velmor_base::settings;
using velmor_core::worker::WorkerStateData;

// The temporary stream is destroyed at the end of the statement, so the one byte is flushed and
// the file closed before the caller goes on.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(SpillNames, FromWorkerNameAndPid) {
  const SpillNames n = spill_names("/b", "a:b/c", 4242);
  // A colon turns into a dash and a slash into an underscore, so the two slashes of "://" give two
  // underscores and the name stays a single path component.
  EXPECT_EQ(worker_id("tcp://h:1/x"), "tcp-__h-1_x");
  EXPECT_EQ(n.stem, "a-b_c-4242");
  EXPECT_EQ(n.directory, "/b/spill-a-b_c-4242");
  EXPECT_EQ(n.lock_file, "/b/spill-a-b_c-4242.lock");
  // The leading dot keeps temporary names from starting with "spill-", so a sweep does not take
  // them for lock files. The last number is the attempt.
  EXPECT_EQ(n.temp_lock_file(0), "/b/.spill-a-b_c-4242.lock.tmp-4242-0");
  EXPECT_EQ(n.temp_lock_file(15), "/b/.spill-a-b_c-4242.lock.tmp-4242-15");
}

TEST(SpillBase, PerUserUnderConfiguredElseTmpdirElseSystem) {
  const std::string user = "velmor-" + std::to_string(::geteuid());
  // TMPDIR is changed for the whole process, so its earlier value is kept and put back for the
  // tests that follow.
  const auto saved = settings::get_raw("TMPDIR");
  settings::set("TMPDIR", "/var/tmp/x/");
  // A configured directory wins over TMPDIR, and the user part is added in either case, so users
  // sharing a machine get separate bases.
  EXPECT_EQ(spill_base_directory(std::string("/data/spill")), "/data/spill/" + user);
  // The trailing slash of TMPDIR must not double up in the result.
  EXPECT_EQ(spill_base_directory(std::nullopt), "/var/tmp/x/" + user);
  settings::unset("TMPDIR");
  EXPECT_EQ(spill_base_directory(std::nullopt), "/tmp/" + user);
  if (saved) settings::set("TMPDIR", *saved);
}

TEST(SpillBase, PrivateDirectoryOnly) {
  TempDir t;
  const std::string base = t / "deep/base";
  // The missing parent "deep" is created on the way; the mode check is on the last directory.
  ASSERT_TRUE(ensure_private_base(base).ok());
  EXPECT_EQ(mode_of(base), 0700u);
  ::chmod(base.c_str(), 0755);  // looser is tightened
  ASSERT_TRUE(ensure_private_base(base).ok());
  EXPECT_EQ(mode_of(base), 0700u);

  ::mkdir((t / "elsewhere").c_str(), 0700);
  ::symlink((t / "elsewhere").c_str(), (t / "link").c_str());
  // The link points at a directory that already has mode 0700, so its refusal comes from being a
  // link and not from loose permissions.
  touch(t / "file");
  for (const char* bad : {"link", "file"}) {
    auto r = ensure_private_base(t / bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(mode_of(t / "elsewhere"), 0700u);
}

// A worker state, its mutex and lock slot, with the spill base under a temporary directory.
struct WorkerFixture {
  // Declared first and so destroyed last: the directory outlives the other members.
  TempDir t;
  velmor_base::rt::AsyncMutex mutex;
  WorkerStateData state{velmor_core::SharedString("tcp://127.0.0.1:9"), 1};
  // -1 means no lock is held. Set-up stores the locked descriptor here and removal sets it back to
  // -1.
  int32_t lock_fd = -1;

  // The result points into this fixture, so the fixture must outlive the coroutine that takes it.
  // An empty limit turns spilling off, and another pid lets a test ask for a different set of
  // names.
  SpillDirectoryInputs inputs(std::optional<uint64_t> limit, uint64_t pid = 4242) {
    return SpillDirectoryInputs{&mutex, &state, limit, t.path(), &lock_fd, pid};
  }
  std::string base() const { return spill_base_directory(t.path()); }
};

TEST(SpillDirectory, SetUpLockAndRemove) {
  WorkerFixture w;
  LogCapture logs;
  EXPECT_FALSE(run(setup_spill_directory(w.inputs(std::nullopt))));
  EXPECT_FALSE(exists(w.base()));  // nothing created, no sweep

  ASSERT_TRUE(run(setup_spill_directory(w.inputs(1 << 20))));
  const SpillNames names = spill_names(w.base(), "tcp://127.0.0.1:9", 4242);
  ASSERT_TRUE(w.state.spill_dir.has_value());
  EXPECT_EQ(*w.state.spill_dir, names.directory);
  EXPECT_EQ(w.state.memory_limit, std::optional<uint64_t>(1 << 20));
  EXPECT_EQ(mode_of(names.directory), 0700u);
  EXPECT_EQ(mode_of(names.lock_file), 0600u);
  // Once the lock file stands under its final name, the temporary name of the first attempt must
  // be gone.
  EXPECT_FALSE(exists(names.temp_lock_file(0)));
  ASSERT_NE(w.lock_fd, -1);
  // Without close-on-exec a program started by the worker would inherit the descriptor and with it
  // the lock, and the directory would look in use after the worker had died.
  EXPECT_EQ(::fcntl(w.lock_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Another open file description (another worker, even in this process) sees it live.
  const int other = ::open(names.lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  // flock belongs to the open file description, so a second open conflicts even within one
  // process; LOCK_NB makes that a failure instead of a wait.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(logs.layer->with_prefix("Worker tcp://127.0.0.1:9 using spill directory").size(), 1u);

  // A second call keeps what is recorded.
  const int fd = w.lock_fd;
  // The pid 777 would lead to other file names, so the missing lock file for it shows that the
  // second call returned without claiming anything new.
  EXPECT_TRUE(run(setup_spill_directory(w.inputs(1 << 20, 777))));
  EXPECT_EQ(w.lock_fd, fd);
  EXPECT_FALSE(exists(spill_names(w.base(), "tcp://127.0.0.1:9", 777).lock_file));

  // A file left inside makes the removal deal with a directory that is not empty.
  touch(names.directory + "/k.spill");
  run(remove_spill_directory(w.mutex, w.state, w.lock_fd));
  EXPECT_EQ(w.lock_fd, -1);
  EXPECT_FALSE(exists(names.directory));
  EXPECT_FALSE(exists(names.lock_file));
  EXPECT_TRUE(exists(w.base()));  // the base stays
  EXPECT_EQ(logs.layer->with_prefix("Cleaned up spill directory").size(), 1u);
  EXPECT_TRUE(logs.layer->with_prefix("Failed to remove lock file").empty());
}

// Releases delete spill files on the blocking pool while the run ends and removes the directory.
// Whether the removal waits for the deletions (as the worker does) or not (a deletion that began
// after the wait), the directory goes and nothing is reported as failed.
rt::Task<void> releases_racing_the_removal(WorkerFixture& w, bool waited) {
  auto ex = co_await rt::asio::this_coro::executor;
  // A single thread fixes the order: the gate job first, then the deletions as they were queued.
  auto pool = std::make_shared<rt::BlockingPool>("test-delete", 1);
  auto deletions = std::make_shared<SpillDeletions>();
  auto executors = std::make_shared<ExecutorQueue>(1);
  auto [outbound_tx, outbound_rx] = rt::make_queue<OutboundMessage>();
  const CommonSinks sinks{executors, outbound_tx, pool, ex, deletions};
  // The pool's one thread waits at a gate, so the deletions queue up behind it and are still
  // running when the removal walks the directory.
  std::promise<void> gate;
  // share() gives a copyable future, so the closure holding it can be copied as well.
  pool->execute([opened = gate.get_future().share()] { opened.wait(); });
  for (int i = 0; i < 2000; ++i) {
    const std::string path = *w.state.spill_dir + "/k-" + std::to_string(i) + ".spill";
    touch(path);
    execute_common_instruction(sinks, velmor_core::worker::instr::DeleteSpillFile{path});
  }
  // Lets work already posted to this executor run while the gate is still shut.
  co_await rt::yield_now();
  gate.set_value();
  // With the wait, the pool has finished the deletions before the directory is walked; without it,
  // both delete the same files at once.
  if (waited) co_await deletions->drain();
  auto removing = remove_spill_directory(w.mutex, w.state, w.lock_fd);
  co_await std::move(removing);
  if (!waited) co_await deletions->drain();  // the test's own end waits for them
}

TEST(SpillDirectory, ReleasesRacingTheRemovalLeaveNothing) {
  for (bool waited : {true, false}) {
    SCOPED_TRACE(waited);
    WorkerFixture w;
    ASSERT_TRUE(run(setup_spill_directory(w.inputs(1 << 20))));
    // Copied before the run, so that the check afterwards does not depend on what the removal
    // leaves in the state.
    const std::string dir = *w.state.spill_dir;
    LogCapture logs;
    run(releases_racing_the_removal(w, waited));
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(logs.layer->with_prefix("Failed to remove spill directory").empty());
    // Without the wait, the removal may take a file before its own deletion reaches it, so this is
    // asked just of the waited order.
    if (waited) {
      EXPECT_TRUE(logs.layer->with_prefix("Failed to delete spill file").empty());
    }
  }
}

TEST(SpillDirectory, RemovalWithLockFileGoneLogsNothingForIt) {
  WorkerFixture w;
  ASSERT_TRUE(run(setup_spill_directory(w.inputs(100))));
  ::unlink((*w.state.spill_dir + ".lock").c_str());
  LogCapture logs;
  run(remove_spill_directory(w.mutex, w.state, w.lock_fd));
  // Finding the lock file already absent is the wanted end state, so it must not be logged as a
  // failure.
  EXPECT_TRUE(logs.layer->with_prefix("Failed to remove lock file").empty());
}

TEST(SpillDirectory, TemporaryLockAttempts) {
  // Attempts are numbered 0 to 15. With 15 files present, 0 to 14 are taken and attempt 15
  // succeeds; with 16 present no name is left and the set-up gives up.
  for (unsigned present : {15u, 16u}) {
    WorkerFixture w;
    // The base has to exist before the leftover files can be placed in it.
    ASSERT_TRUE(ensure_private_base(w.base()).ok());
    const SpillNames names = spill_names(w.base(), "tcp://127.0.0.1:9", 4242);
    for (unsigned a = 0; a < present; ++a) touch(names.temp_lock_file(a));
    LogCapture logs;
    const bool ok = run(setup_spill_directory(w.inputs(100)));
    if (present == 15) {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(exists(names.temp_lock_file(15)));
      EXPECT_TRUE(exists(names.lock_file));
    } else {
      EXPECT_FALSE(ok);
      auto lines = logs.layer->with_prefix("Failed to create locked spill file");
      ASSERT_EQ(lines.size(), 1u);
      // The system's text for an existing file shows that temporary files are created exclusively:
      // a leftover is passed over, never reused.
      EXPECT_NE(lines[0].find("File exists"), std::string::npos) << lines[0];
      EXPECT_FALSE(exists(names.directory));
    }
  }
}

TEST(SpillDirectory, UnsafeBaseFailsTheSetUp) {
  WorkerFixture w;
  ::mkdir((w.t / "target").c_str(), 0700);
  ::symlink((w.t / "target").c_str(), w.base().c_str());
  LogCapture logs;
  EXPECT_FALSE(run(setup_spill_directory(w.inputs(100))));
  EXPECT_EQ(logs.layer->with_prefix("Failed to create velmor temp directory").size(), 1u);
  // The target is private too, yet nothing may be created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(w.t / "target"));
  EXPECT_EQ(w.lock_fd, -1);
}

// A child that holds an exclusive lock on `path` until killed. Only raw system calls run
// after the fork.
pid_t hold_lock_in_child(const std::string& path) {
  // The pipe lets the parent wait until the child has tried for the lock, so a test never runs
  // ahead of it.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // There is no O_CREAT, so the file must exist before the fork.
    const int fd = ::open(path.c_str(), O_RDONLY);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child must not return into the test runner; it sleeps here until a signal ends it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // The parent has closed its write end, so if the child dies early the read meets end of file, c
  // stays 0 and the caller gets -1.
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  return c == 'y' ? pid : -1;
}

TEST(Sweep, RemovesOnlyWhatDeadWorkersLeft) {
  TempDir t;
  const std::string b = t.path();
  auto mkdir_with_file = [](const std::string& d) {
    ::mkdir(d.c_str(), 0700);
    touch(d + "/v.spill");
  };
  // Dead worker with a directory, dead worker without one.
  touch(b + "/spill-dead.lock");
  mkdir_with_file(b + "/spill-dead");
  touch(b + "/spill-nodir.lock");
  // Names the sweep must ignore.
  mkdir_with_file(b + "/spill-plain");
  touch(b + "/other.lock");
  touch(b + "/.spill-x.lock.tmp-1-0");
  // The byte 0xff can't occur in valid UTF-8, so this name can't be read as text.
  touch(b + "/spill-\xff.lock");
  // A stray double suffix must not take the live sibling's directory with it.
  touch(b + "/spill-live.lock.lock");
  mkdir_with_file(b + "/spill-live");
  // A link in place of a directory is never followed.
  ::mkdir((b + "/victim").c_str(), 0700);
  touch(b + "/victim/keep");
  ::symlink((b + "/victim").c_str(), (b + "/spill-linked").c_str());
  touch(b + "/spill-linked.lock");
  // Held by a live process, and left by one killed with SIGKILL.
  touch(b + "/spill-held.lock");
  mkdir_with_file(b + "/spill-held");
  touch(b + "/spill-killed.lock");
  mkdir_with_file(b + "/spill-killed");
  // Both children need their lock files in place first. The second is killed and reaped before the
  // sweep, as the kernel has surely dropped its lock once waitpid returns; the first stays alive
  // throughout.
  const pid_t holder = hold_lock_in_child(b + "/spill-held.lock");
  const pid_t victim = hold_lock_in_child(b + "/spill-killed.lock");
  ASSERT_GT(holder, 0);
  ASSERT_GT(victim, 0);
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);

  LogCapture logs;
  sweep_orphans(b);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // A stale lock file goes even where its directory is missing or replaced by a link; in the
  // latter case the link itself stays.
  for (const char* gone : {"spill-dead.lock", "spill-dead", "spill-nodir.lock", "spill-killed.lock", "spill-killed",
                           "spill-linked.lock"}) {
    EXPECT_FALSE(exists(b + "/" + gone)) << gone;
  }
  for (const char* kept : {"spill-plain/v.spill", "other.lock", ".spill-x.lock.tmp-1-0", "spill-\xff.lock",
                           "spill-live.lock.lock", "spill-live/v.spill", "victim/keep", "spill-linked",
                           "spill-held.lock", "spill-held/v.spill"}) {
    EXPECT_TRUE(exists(b + "/" + kept)) << kept;
  }
  const auto cleaned = logs.layer->with_prefix("Cleaned up orphaned spill directory");
  EXPECT_EQ(cleaned.size(), 2u);  // dead and killed; none for the lock without a directory
}

TEST(DefaultHooks, ExecutorRefusesEveryTask) {
  const WorkerHooks hooks = default_hooks();
  // Running a task without an executor ends in an ordinary failure outcome, with the same text as
  // traceback and as exception bytes.
  const TaskOutcome out = (*hooks.executor)(RunSpec(), DependencyValues{}, 1, 2, TaskKey("k"));
  ASSERT_NE(out.failure(), nullptr);
  EXPECT_EQ(out.failure()->traceback, kNoExecutorText);
  EXPECT_EQ(std::string(out.failure()->exception.begin(), out.failure()->exception.end()), kNoExecutorText);
}

TEST(DefaultHooks, RoundTripsBytesAndArraysRefusesPython) {
  const WorkerHooks hooks = default_hooks();
  // The zero byte would cut the value short if it were ever handled as a C string.
  const velmor_core::Bytes raw{1, 2, 3, 0, 255};
  auto s = (*hooks.serializer)(TaskKey("k"), DataValue{DataValue::Bytes{raw}});
  ASSERT_TRUE(s.ok());
  // Raw bytes travel in the header alone, which is why an empty serialized value reads back as
  // empty bytes further down.
  EXPECT_EQ(s.value().header, raw);
  EXPECT_TRUE(s.value().buffers.empty());
  auto back = (*hooks.deserializer)(s.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<DataValue::Bytes>(back.value().v).bytes, raw);

  velmor_core::ArrayMeta a;
  a.dtype = "<f8";
  a.itemsize = 8;
  a.shape = {3};
  a.strides = {8};
  // Three elements of 8 bytes make 24, matching the shape and stride above.
  velmor_core::Bytes data(24, 7);
  a.buffer.v = velmor_core::ArrayBuffer::Owned{velmor_core::SharedBytes(velmor_core::Bytes(data))};
  auto sa = (*hooks.serializer)(TaskKey("k"), DataValue{DataValue::Array{a}});
  ASSERT_TRUE(sa.ok());
  auto ba = (*hooks.deserializer)(sa.value());
  ASSERT_TRUE(ba.ok());
  const auto* arr = std::get_if<DataValue::Array>(&ba.value().v);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->meta.shape, a.shape);
  EXPECT_EQ(arr->meta.dtype, "<f8");

  // No interpreter to pickle with: a serializer error, never an empty value.
  LogCapture logs;
  auto sp = (*hooks.serializer)(TaskKey("k"), DataValue{DataValue::Python{}});
  ASSERT_FALSE(sp.ok());
  EXPECT_EQ(sp.error().traceback, kDefaultSerializerPythonText);
  const auto events = logs.layer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, velmor_base::log::Level::Warn);
  EXPECT_EQ(events[0].target, "velmor_worker::setup");
  EXPECT_EQ(events[0].message, kDefaultSerializerPythonText);

  // An empty value reads back as empty raw bytes.
  auto empty = (*hooks.deserializer)(SerializedValue{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(std::get<DataValue::Bytes>(empty.value().v).bytes.empty());
}

TEST(FormatBytes, Table) {
  struct Case {
    int64_t n;
    const char* text;
  };
  // The unit is picked before rounding, so 1048575 prints as 1024.0 KiB and not 1.0 MiB. TiB is
  // the largest unit, so 2^50 stays 1024.0 TiB. INT64_MIN has no positive counterpart in 64 bits;
  // -2^63 divided by 2^40 gives -8388608.
  for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"}, Case{1536, "1.5 KiB"},
                        Case{1048575, "1024.0 KiB"}, Case{1048576, "1.0 MiB"}, Case{int64_t{5} << 30, "5.0 GiB"},
                        Case{int64_t{3} << 40, "3.0 TiB"}, Case{int64_t{1} << 50, "1024.0 TiB"},
                        Case{-2048, "-2.0 KiB"}, Case{-5, "-5 B"},
                        Case{INT64_MIN, "-8388608.0 TiB"}}) {
    EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
  }
}

TEST(LogDrain, OnePassKeepsTheNewestRecords) {
  auto [layer, receiver] = velmor_core::logs::LogCaptureLayer::create(velmor_core::logs::LogSource::scheduler());
  for (int i = 1; i <= 1000; ++i) {
    const std::string msg = std::to_string(i);
    velmor_base::log::Event e;
    e.level = velmor_base::log::Level::Error;
    e.target = "lifecycle";
    e.message = msg;
    layer->on_event(e);
  }
  auto mutex = std::make_shared<velmor_base::rt::AsyncMutex>();
  auto buffer = std::make_shared<velmor_core::logs::LogBuffer>(600);
  // Receiver, mutex and buffer come in as parameters, which live in the coroutine's own frame,
  // while captures would live in the lambda object.
  run([](velmor_core::logs::LogReceiver rx, std::shared_ptr<velmor_base::rt::AsyncMutex> m,
         std::shared_ptr<velmor_core::logs::LogBuffer> b) -> rt::Task<void> {
    start_log_drain(co_await boost::asio::this_coro::executor, std::move(rx), m, b);
    co_await rt::sleep_for(std::chrono::milliseconds(5));  // the first tick is due at once
    // The drain task pushes into the same buffer, so it is read under the shared mutex.
    auto guard = co_await m->lock();
    EXPECT_EQ(b->len(), 600u);
    // The total counts dropped records too: 1000 pushed into 600 places loses the first 400, so
    // the oldest one left is "401".
    EXPECT_EQ(b->total_pushed(), 1000u);
    velmor_core::logs::LogFilter all;
    all.limit = 600;
    const auto entries = b->query(all);
    // The gtest ASSERT macros use a plain return, which a coroutine does not allow. The size must
    // hold before front and back are touched.
    CO_ASSERT(entries.size() == 600u);
    EXPECT_EQ(entries.front().message, "401");
    EXPECT_EQ(entries.back().message, "1000");
  }(std::move(receiver), mutex, buffer));
}

}  // namespace setup_test
}  // namespace velmor_worker
