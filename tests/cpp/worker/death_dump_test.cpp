/*
 * Builds death dumps from hand-filled worker state and follows them through sorting, writing and
 * later claiming. A full dump joins the state with a context and a counter snapshot; when the
 * state lock stays taken, a smaller one is built without the state. Writing adds the dump's own
 * path, prints the text as one line to a descriptor and stores the same text in a file, which the
 * claim functions look for by name, owner, age and worker address. Fixed timestamps and injected
 * clocks keep most results exact. Settings and the SIGTERM disposition belong to the whole
 * process, so tests that change them reset them after use.
 */
#include "worker/death_dump.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <fstream>
#include <set>

#include "base/runtime/loop.hpp"
#include "base/runtime/sync.hpp"
#include "base/settings.hpp"
#include "core/worker/state.hpp"
#include "worker_test_util.hpp"

namespace death_dump_test {

namespace dd = velmor_worker::death_dump;
namespace json = boost::json;
namespace rt = velmor_base::rt;
namespace settings = velmor_base::settings;
using velmor_core::TaskKey;
using velmor_core::WorkerTaskState;
using velmor_core::worker::WorkerStateData;
using velmor_worker::testing_util::TempDir;

namespace {

TaskKey key(std::string_view s) { return TaskKey(s); }

WorkerStateData make_state() { return WorkerStateData(velmor_core::SharedString("tcp://127.0.0.1:4000"), 2); }

// Fills `tasks` and nothing else. A test that wants the task in `executing` or `ready` as well
// must add it there itself, as the state fixture does for "x" and "r".
void add_task(WorkerStateData& s, std::string_view k, WorkerTaskState st, std::vector<std::string> deps = {}) {
  velmor_core::worker::WorkerTaskData t;
  t.key = key(k);
  t.state = st;
  for (const auto& d : deps) t.dependencies.insert(key(d));
  s.tasks.emplace(t.key, std::move(t));
}

// Writes both maps, because the dump takes keys from `data` and sizes from `data_sizes`. A key put
// in `data` alone is a value of unknown size, a case the state fixture builds by hand.
void hold(WorkerStateData& s, std::string_view k, int64_t size) {
  s.data.emplace(key(k), velmor_core::DataValue{});
  s.data_sizes[key(k)] = size;
}

// Boost.JSON objects iterate in insertion order, so for parsed text this is the order in which the
// keys were written. The sorting checks depend on that.
std::vector<std::string> keys_in_order(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// Every object of the text (parsed in written order) has its keys in ascending byte order.
void expect_sorted_everywhere(const json::value& v, const std::string& where = "$") {
  if (v.is_object()) {
    auto keys = keys_in_order(v.get_object());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where;
    for (const auto& kv : v.get_object()) expect_sorted_everywhere(kv.value(), where + "." + std::string(kv.key()));
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) expect_sorted_everywhere(e, where + "[]");
  }
}

std::vector<std::string> top_keys(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at("key").as_string());
  return out;
}

// Leaves the cgroup and allocator readings unset, so a dump shows null for the allocator until a
// test fills it in. The 5000 and 100 bytes feed the memory sums worked out in the state fixture.
dd::DumpContext context() {
  dd::DumpContext c;
  c.timestamp_ns = 1'700'000'000'000'000'000ULL;
  c.pid = 4242;
  c.fresh_rss_bytes = 5000;
  c.inbound_in_flight_bytes = 100;
  return c;
}

// A clock that never moves: the scans' time budget never runs out, however slow the machine.
uint64_t frozen_clock() { return 0; }

// A file that cannot be opened yields an empty string, so a missing dump shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DeathDump, EmptyWorkerAndSortedText) {
  auto s = make_state();
  dd::CounterSnapshot c;
  auto doc = dd::build_locked_dump(s, context(), c, 7);
  // The member counts here and below pin the layout: adding or dropping a field in the builder
  // must be matched by a change to these numbers.
  EXPECT_EQ(doc.size(), 22u);  // "dump_path" comes with the write
  EXPECT_EQ(doc.at("state_lock_acquired"), true);
  EXPECT_EQ(doc.at("state_lock_wait_ns").as_uint64(), 7u);
  EXPECT_EQ(doc.at("worker").as_string(), "tcp://127.0.0.1:4000");
  EXPECT_TRUE(doc.at("top_in_memory").as_array().empty());
  EXPECT_EQ(doc.at("top_in_memory_scanned").as_uint64(), 0u);
  EXPECT_EQ(doc.at("top_in_memory_truncated"), false);
  EXPECT_TRUE(doc.at("top_spilled").as_array().empty());
  // A fresh state has no memory limit, so there is nothing to divide by: both the limit and the
  // fraction derived from it are null, not 0.
  EXPECT_EQ(doc.at("memory").at("limit_bytes"), nullptr);
  EXPECT_EQ(doc.at("memory").at("pressure_fraction"), nullptr);
  EXPECT_EQ(doc.at("memory").at("allocator"), nullptr);
  EXPECT_EQ(doc.at("memory").as_object().size(), 22u);
  EXPECT_EQ(doc.at("state").as_object().size(), 16u);
  EXPECT_EQ(doc.at("active_io").as_object().size(), 11u);
  EXPECT_EQ(doc.at("spill").as_object().size(), 19u);
  EXPECT_EQ(doc.at("transfer").as_object().size(), 11u);
  // States without tasks stay in the object with a count of 0, so a reader of the dump need not
  // tell a missing key from an empty state.
  for (const auto& kv : doc.at("task_state_counts").as_object()) EXPECT_EQ(kv.value().as_uint64(), 0u);
  for (const auto& kv : doc.at("samples").as_object()) EXPECT_TRUE(kv.value().as_array().empty());
  EXPECT_EQ(doc.at("task_state_samples").as_object().size(), 8u);

  const std::string text = dd::to_sorted_json(doc);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // "state" is a prefix of "state_lock_acquired", and the shorter key must come first. Searching
  // with the closing quote and colon keeps the first pattern from matching the longer key.
  EXPECT_LT(text.find("\"state\":"), text.find("\"state_lock_acquired\":"));
  EXPECT_LT(text.find("\"top_in_memory_scanned\":"), text.find("\"top_in_memory_truncated\":"));
  expect_sorted_everywhere(json::parse(text));
}

TEST(DeathDump, StateFixture) {
  auto s = make_state();
  s.memory_limit = 10'000;
  s.managed_bytes = 4000;
  s.process_memory = 6000;
  s.paused = true;
  s.paused_since = 99;
  // Top lists: sizes 5, 9, 9 -> the two of size 9 first (smaller key first), then 5.
  hold(s, "b", 9);
  // Inserted after "b", so the expected order a, b has to come from the tie-break on keys and not
  // from the order of insertion.
  hold(s, "a", 9);
  hold(s, "c", 5);
  s.data.emplace(key("no-size"), velmor_core::DataValue{});  // skipped, not counted
  // Spillable estimate: 1023 never counts; 1024 does unless spilling, pending a send or
  // needed by a running or ready task.
  hold(s, "k1023", 1023);
  hold(s, "k1024", 1024);
  hold(s, "spilling", 2000);
  hold(s, "pending", 2000);
  hold(s, "dep-of-exec", 2000);
  hold(s, "dep-of-ready", 2000);
  // From here to the ready task, four values of 2000 bytes each get one different reason not to be
  // spillable. Only "k1024" is left for the estimate, hence its count of 1 and its 1024 bytes.
  s.spilling.insert(key("spilling"));
  s.pending_sends[key("pending")] = {};
  add_task(s, "x", WorkerTaskState::Executing, {"dep-of-exec"});
  s.executing.insert(key("x"));
  add_task(s, "r", WorkerTaskState::Ready, {"dep-of-ready"});
  s.ready.add({key("r"), velmor_core::Priority{}});
  s.spilled[key("s1")] = {"/p1", 300};
  s.spilled[key("s0")] = {"/p0", 300};
  s.spilled[key("s2")] = {"/p2", -4};  // a negative size counts as 0 in the sums
  s.unspilling.insert(key("s1"));
  s.unspilling.insert(key("s2"));
  // "gone" has no entry in `spilled`. It still counts as one unspilling key and appears in the
  // sample, but adds no bytes.
  s.unspilling.insert(key("gone"));
  add_task(s, "m", WorkerTaskState::Memory);

  dd::CounterSnapshot c;
  // The same 50 bytes stand in both the single counter and the gauge sum. The transient total must
  // count them once: 100 inbound + 50 = 150, not 200.
  c.spill_serialized_bytes = 50;
  c.gauge_sum = 50;
  auto ctx = context();
  ctx.cgroup = velmor_worker::sysinfo::CgroupMemory{std::nullopt, 7000, 6500};
  s.cgroup_memory_max = 8000;  // the context has no maximum: the state's is used
  ctx.allocator = velmor_worker::sysinfo::AllocatorSnapshot{1, 2, 3, 4, 5, 6};
  auto doc = dd::build_locked_dump(s, ctx, c, 0, &frozen_clock);

  // Larger sizes come first and equal sizes go by key: four values of 2000, then 1024, 1023, the
  // two of 9, and 5. Index 6, read below, is therefore "a".
  EXPECT_EQ(top_keys(doc.at("top_in_memory")),
            (std::vector<std::string>{"dep-of-exec", "dep-of-ready", "pending", "spilling", "k1024", "k1023", "a",
                                      "b", "c"}));
  // Ten values are held, but "no-size" is passed over without being counted. The spillable
  // estimate further down counts what it looks at, so there the same ten values give 10.
  EXPECT_EQ(doc.at("top_in_memory_scanned").as_uint64(), 9u);
  EXPECT_EQ(doc.at("top_in_memory").as_array()[6].at("nbytes").as_int64(), 9);
  EXPECT_EQ(top_keys(doc.at("top_spilled")), (std::vector<std::string>{"s0", "s1", "s2"}));

  const auto& spill = doc.at("spill");
  EXPECT_EQ(spill.at("spillable_estimate_count").as_uint64(), 1u);
  EXPECT_EQ(spill.at("spillable_estimate_bytes").as_uint64(), 1024u);
  EXPECT_EQ(spill.at("spillable_estimate_scanned").as_uint64(), 10u);
  EXPECT_EQ(spill.at("spillable_estimate_truncated"), false);

  const auto& io = doc.at("active_io");
  EXPECT_EQ(io.at("spilling_bytes").as_uint64(), 2000u);
  EXPECT_EQ(io.at("unspilling").as_uint64(), 3u);
  // 300 for "s1", 0 for "s2" because its size is negative, and nothing for "gone". Adding the -4
  // as it stands would give 296, or wrap in unsigned arithmetic.
  EXPECT_EQ(io.at("unspilling_bytes").as_uint64(), 300u);

  const auto& mem = doc.at("memory");
  // The state's `process_memory` of 6000 shows here, not the context's 5000, and 6000 / 10000
  // gives the pressure of 0.6. The next figure does start from the context: 5000 - 4000 managed =
  // 1000, and less the 150 transient bytes, 850.
  EXPECT_EQ(mem.at("fresh_effective_memory_bytes").as_uint64(), 6000u);
  EXPECT_EQ(mem.at("rss_minus_managed_bytes").as_uint64(), 1000u);
  EXPECT_EQ(mem.at("known_transient_bytes").as_uint64(), 150u);
  EXPECT_EQ(mem.at("rss_minus_managed_minus_transient_bytes").as_uint64(), 850u);
  EXPECT_DOUBLE_EQ(mem.at("pressure_fraction").as_double(), 0.6);
  EXPECT_EQ(mem.at("cgroup_memory_max_bytes").as_uint64(), 8000u);
  EXPECT_EQ(mem.at("cgroup_current_bytes").as_uint64(), 7000u);
  // The nonreclaimable 6500 less the 4000 managed bytes. The fraction below divides the same 6500
  // by the state's maximum of 8000, which is 0.8125.
  EXPECT_EQ(mem.at("cgroup_nonreclaimable_minus_managed_bytes").as_uint64(), 2500u);
  EXPECT_DOUBLE_EQ(mem.at("cgroup_nonreclaimable_fraction").as_double(), 6500.0 / 8000.0);
  EXPECT_EQ(mem.at("allocator").at("kind").as_string(), "glibc_mallinfo2_limited");
  EXPECT_EQ(mem.at("allocator").at("releasable_top_bytes").as_uint64(), 6u);

  EXPECT_EQ(doc.at("state").at("paused_since").as_uint64(), 99u);
  EXPECT_EQ(doc.at("state").at("data").as_uint64(), 10u);
  EXPECT_EQ(doc.at("task_state_counts").at("executing").as_uint64(), 1u);
  EXPECT_EQ(doc.at("task_state_counts").at("memory").as_uint64(), 1u);
  EXPECT_EQ(doc.at("samples").at("unspilling"), json::parse(R"(["gone","s1","s2"])"));
  EXPECT_EQ(doc.at("task_state_samples").at("ready"), json::parse(R"(["r"])"));
  expect_sorted_everywhere(json::parse(dd::to_sorted_json(doc)));
}

TEST(DeathDump, TopListsSamplesAndBudget) {
  auto s = make_state();
  // 25 in-memory keys of equal size: the 20 byte-wise smallest, ascending.
  for (int i = 0; i < 25; ++i) hold(s, fmt::format("k{:02}", 24 - i), 100);
  // 60 executing tasks: 50 sampled, sorted.
  for (int i = 0; i < 60; ++i) {
    // Two digits with a leading zero make byte order equal numeric order; without it "t10" would
    // sort before "t2".
    add_task(s, fmt::format("t{:02}", i), WorkerTaskState::Executing);
    s.executing.insert(key(fmt::format("t{:02}", i)));
  }
  auto doc = dd::build_locked_dump(s, context(), {}, 0, &frozen_clock);
  std::vector<std::string> want;
  // The keys went in from k24 down to k00, so a list that merely kept the first 20 it met would
  // hold the wrong ones.
  for (int i = 0; i < 20; ++i) want.push_back(fmt::format("k{:02}", i));
  EXPECT_EQ(top_keys(doc.at("top_in_memory")), want);
  EXPECT_EQ(doc.at("top_in_memory_scanned").as_uint64(), 25u);
  const auto& sample = doc.at("samples").at("executing").as_array();
  ASSERT_EQ(sample.size(), 50u);
  std::vector<std::string> got;
  for (const auto& v : sample) got.emplace_back(v.as_string());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(dd::sorted_sample(s, WorkerTaskState::Executing).size(), 50u);
  // The cap of 50 applies to the samples alone; the count still covers the 60 tasks.
  EXPECT_EQ(doc.at("task_state_counts").at("executing").as_uint64(), 60u);

  // A clock past the deadline after the first reading: every budgeted scan stops at once
  // and says so; the full passes still run.
  uint64_t reads = 0;
  // The first reading, 0, sets the start and later ones lie past any deadline. The counter is
  // captured by reference, so it keeps counting even if the callable is copied or passed from scan
  // to scan.
  auto late = [&reads]() -> uint64_t { return reads++ == 0 ? 0 : UINT64_MAX; };
  doc = dd::build_locked_dump(s, context(), {}, 0, late);
  EXPECT_EQ(doc.at("top_in_memory_truncated"), true);
  // Zero shows that the clock is read before the first entry is taken, so a spent budget costs no
  // further work under the lock.
  EXPECT_EQ(doc.at("top_in_memory_scanned").as_uint64(), 0u);
  EXPECT_EQ(doc.at("spill").at("spillable_estimate_truncated"), true);
  EXPECT_EQ(doc.at("spill").at("spillable_estimate_scanned").as_uint64(), 0u);
  EXPECT_EQ(doc.at("task_state_counts").at("executing").as_uint64(), 60u);
}

TEST(DeathDump, MinimalDumpAndSaturation) {
  velmor_worker::MetricsCounters m;
  // The true sum is (2^64 - 2) + 10, which would wrap to 8. A tiny figure would hide the very
  // memory use the dump is there to show, so the sum sticks at the maximum.
  m.gauges[0] = UINT64_MAX - 1;
  m.gauges[5] = 10;
  m.bytes_sent = 3;
  const auto c = dd::snapshot_counters(m);
  EXPECT_EQ(c.gauge_sum, UINT64_MAX);  // saturates instead of wrapping
  EXPECT_EQ(c.send_bytes, 3u);

  auto ctx = context();
  ctx.cgroup = velmor_worker::sysinfo::CgroupMemory{1000, 900, 250};
  auto doc = dd::build_minimal_dump("tcp://w:1", ctx, c, 51'000'000);
  EXPECT_EQ(doc.at("state_lock_acquired"), false);
  EXPECT_EQ(doc.at("memory").as_object().size(), 14u);
  EXPECT_EQ(doc.at("transfer").as_object().size(), 5u);
  // The gauge sum is already at the maximum, so adding the 100 inbound bytes must saturate a
  // second time.
  EXPECT_EQ(doc.at("memory").at("known_transient_bytes").as_uint64(), UINT64_MAX);
  EXPECT_DOUBLE_EQ(doc.at("memory").at("cgroup_nonreclaimable_fraction").as_double(), 0.25);

  TempDir tmp;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The pipe stands in for the descriptor that gets the dump line. Writing and reading happen on
  // one thread, so the line has to fit into the pipe's buffer, or the write would block with
  // nobody reading.
  auto written = dd::write_dump(std::move(doc), dd::DumpDirectory{tmp.path(), true}, 4242, 17, pipefd[1]);
  ::close(pipefd[1]);
  char buf[8192];
  const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
  ::close(pipefd[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string(dd::kDumpLinePrefix) + written.text + "\n");
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.path, tmp.path() + "/velmor-worker-sigterm-4242-17.json");
  EXPECT_EQ(read_file(written.path), written.text);
  auto parsed = json::parse(written.text).as_object();
  // These are the ten members of the minimal dump plus "dump_path", which the write adds before
  // sorting, so it stands first and not at the end.
  EXPECT_EQ(keys_in_order(parsed),
            (std::vector<std::string>{"dump_path", "kind", "memory", "pid", "signal", "state_lock_acquired",
                                      "state_lock_timeout_ms", "state_lock_wait_ns", "timestamp_ns", "transfer",
                                      "worker"}));
  // The parser stores a small nonnegative integer as signed, so `as_uint64` would throw here;
  // `to_number` converts it. The builders' own documents hold unsigned values and are read
  // directly.
  EXPECT_EQ(parsed.at("state_lock_timeout_ms").to_number<uint64_t>(), 50u);
}

TEST(DeathDump, LockHeldPastTimeoutGivesMinimalDump) {
  auto s = make_state();
  rt::AsyncMutex mutex;
  auto loop = rt::make_loop();
  {
    // Keeping the guard in this scope while the loop runs means nobody can release the lock, so
    // the builder has to wait out its full 50 ms.
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    auto doc = rt::block_on(*loop, dd::build_best_effort_dump("tcp://w:1", mutex, s, context(), {}));
    EXPECT_EQ(doc.size(), 10u);
    EXPECT_EQ(doc.at("state_lock_acquired"), false);
    EXPECT_GE(doc.at("state_lock_wait_ns").as_uint64(), 50'000'000u);
    // The address passed in differs from the one in the state, which shows that the minimal dump
    // does not read the state it failed to lock.
    EXPECT_EQ(doc.at("worker").as_string(), "tcp://w:1");
  }
  auto doc = rt::block_on(*loop, dd::build_best_effort_dump("tcp://w:1", mutex, s, context(), {}));
  EXPECT_EQ(doc.at("state_lock_acquired"), true);
  EXPECT_LT(doc.at("state_lock_wait_ns").as_uint64(), 50'000'000u);
  EXPECT_TRUE(mutex.try_lock());  // released before returning
}

TEST(DeathDump, FilesAndDirectories) {
  TempDir tmp;
  // A configured directory that does not exist yet: created with its ancestors, 0700.
  const dd::DumpDirectory nested{tmp / "a/b/dumps", true};
  // `/dev/null` swallows the dump line, since this part is about the file and its directory.
  auto w = dd::write_dump(json::object{{"kind", "x"}}, nested, 1, 2, ::open("/dev/null", O_WRONLY));
  EXPECT_FALSE(w.error);
  EXPECT_EQ(velmor_worker::testing_util::mode_of(nested.path), 0700u);
  EXPECT_EQ(velmor_worker::testing_util::mode_of(w.path), 0600u);
  EXPECT_EQ(json::parse(read_file(w.path)).at("dump_path").as_string(), w.path);

  // The same name again is never reused or followed: O_EXCL refuses it, and the dump line
  // stays the only copy, followed by the error line.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The same two numbers, 1 and 2, produce the same file name as the write above.
  auto again = dd::write_dump(json::object{}, nested, 1, 2, pipefd[1]);
  ::close(pipefd[1]);
  std::string err;
  char buf[4096];
  // Reads until end of file, which comes only once the write end is closed. Moving that `close`
  // below this loop would block the test forever.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  ASSERT_TRUE(again.error);
  EXPECT_NE(again.error->find("exists"), std::string::npos) << *again.error;
  EXPECT_EQ(err, std::string(dd::kDumpLinePrefix) + again.text + "\nVELMOR_WORKER_SIGTERM_DUMP_WRITE_ERROR path=" +
                     again.path + " error=" + *again.error + "\n");

  // The default directory: per user under TMPDIR, 0700, a real directory of ours.
  settings::set("TMPDIR", tmp.path() + "/");
  const auto def = dd::dump_directory();
  settings::unset("TMPDIR");
  EXPECT_FALSE(def.configured);
  EXPECT_EQ(def.path, fmt::format("{}/velmor-death-dumps-{}", tmp.path(), ::geteuid()));
  ASSERT_TRUE(dd::prepare_dump_directory(def));
  EXPECT_EQ(velmor_worker::testing_util::mode_of(def.path), 0700u);
  ::chmod(def.path.c_str(), 0777);
  // A default directory of ours whose mode is too wide is tightened when preparing to write.
  // Claiming behaves differently: it refuses such a directory, as the last test shows.
  ASSERT_TRUE(dd::prepare_dump_directory(def));
  EXPECT_EQ(velmor_worker::testing_util::mode_of(def.path), 0700u);
  // A link in its place is refused, and the write reports it.
  const dd::DumpDirectory linked{tmp / "velmor-death-dumps-link", false};
  // The link leads to a directory that is ours and has mode 0700, so nothing but the link itself
  // can cause the refusal. The `exists` test below makes sure no file landed behind it.
  ASSERT_EQ(::symlink(nested.path.c_str(), linked.path.c_str()), 0);
  EXPECT_FALSE(dd::prepare_dump_directory(linked));
  auto refused = dd::write_dump(json::object{}, linked, 1, 3, ::open("/dev/null", O_WRONLY));
  EXPECT_TRUE(refused.error);
  EXPECT_FALSE(velmor_worker::testing_util::exists(nested.path + "/velmor-worker-sigterm-1-3.json"));

  // The input holds quotes, a real newline and a backslash. They must come out escaped, so that
  // the text stays valid JSON on a single line.
  EXPECT_EQ(dd::serialization_error_text("bad \"thing\"\n\\"),
            R"({"kind":"velmor_worker_sigterm_dump","serialization_error":"bad \"thing\"\n\\"})");
}

TEST(DeathDump, ClaimTable) {
  TempDir tmp;
  const uint64_t now = 1'000'000'000'000'000'000ULL;
  const uint64_t s = 1'000'000'000ULL;
  // Sets the mode with `chmod` after writing, so the umask of whoever runs the tests has no
  // influence.
  auto put = [&](const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = tmp / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  auto dump = [](std::string_view worker, uint64_t ts) {
    return fmt::format(R"({{"kind":"velmor_worker_sigterm_dump","timestamp_ns":{},"worker":"{}"}})", ts, worker);
  };
  const std::string me = "tcp://127.0.0.1:4000";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> want;  // file name claimed
  };
  // A dump of our own wins over foreign ones even if it is older: the one aged 10 s beats the
  // foreign one aged 5 s. Among our own the newest is taken, among foreign ones the oldest. An age
  // of exactly 300 s still counts; one nanosecond more, or a stamp in the future, does not. The
  // float 1e18 equals `now`, so it is turned down for its type and not its value. The two misnamed
  // files hold fresh dumps of our own, leaving the name as the sole reason.
  std::vector<Case> cases = {
      {"own newest before foreign",
       {{"velmor-worker-sigterm-1-a.json", dump(me, now - 20 * s)},
        {"velmor-worker-sigterm-1-b.json", dump(me, now - 10 * s)},
        {"velmor-worker-sigterm-1-c.json", dump("tcp://other:1", now - 5 * s)}},
       "velmor-worker-sigterm-1-b.json"},
      {"foreign oldest",
       {{"velmor-worker-sigterm-1-a.json", dump("tcp://o:1", now - 100 * s)},
        {"velmor-worker-sigterm-1-b.json", dump("tcp://o:2", now - 200 * s)}},
       "velmor-worker-sigterm-1-b.json"},
      {"exactly 300 s", {{"velmor-worker-sigterm-1-a.json", dump(me, now - 300 * s)}},
       "velmor-worker-sigterm-1-a.json"},
      {"300 s and 1 ns", {{"velmor-worker-sigterm-1-a.json", dump(me, now - 300 * s - 1)}}, std::nullopt},
      {"future", {{"velmor-worker-sigterm-1-a.json", dump(me, now + 1)}}, std::nullopt},
      {"array", {{"velmor-worker-sigterm-1-a.json", "[1,2]"}}, std::nullopt},
      {"no timestamp", {{"velmor-worker-sigterm-1-a.json", R"({"worker":"x"})"}}, std::nullopt},
      {"float timestamp", {{"velmor-worker-sigterm-1-a.json", R"({"timestamp_ns":1e18})"}}, std::nullopt},
      {"negative timestamp", {{"velmor-worker-sigterm-1-a.json", R"({"timestamp_ns":-1})"}}, std::nullopt},
      {"not UTF-8", {{"velmor-worker-sigterm-1-a.json", "{\"timestamp_ns\":1,\"w\":\"\xff\"}"}}, std::nullopt},
      {"wrong name", {{"velmor-worker-sigterm-1-a.jsonx", dump(me, now)}, {"other.json", dump(me, now)}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Empties the directory between cases, as a file left from an earlier one could be claimed in
    // place of the expected one.
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directory(tmp.path());
    for (const auto& [n, t] : c.files) put(n, t);
    auto got = dd::find_prior_death_in(tmp.path(), me, now);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // A mismatch has been reported by the line above; this condition keeps it from also
    // dereferencing an empty optional.
    if (got && c.want) {
      EXPECT_EQ(got->path, tmp / *c.want) << c.name;
      EXPECT_EQ(got->text, read_file(got->path)) << c.name;
    }
  }

  // Only regular files of our own user, no larger than 16 MiB, never through a link.
  std::filesystem::remove_all(tmp.path());
  std::filesystem::create_directory(tmp.path());
  TempDir elsewhere;
  // The target has a matching name, fresh content and our ownership, so a claim that followed the
  // link would accept it.
  const std::string target = elsewhere / "velmor-worker-sigterm-9-9.json";
  std::ofstream(target) << dump(me, now);
  ASSERT_EQ(::symlink(target.c_str(), (tmp / "velmor-worker-sigterm-1-link.json").c_str()), 0);
  {
    // A valid dump padded with blanks to one byte over the cap.
    std::string big(dd::kMaxDumpFileBytes + 1, ' ');
    const std::string d = dump(me, now);
    // Replaces as many blanks as the dump is long, so the total stays one byte over the cap.
    // Trailing blanks are valid JSON, which leaves the size as the reason to refuse.
    big.replace(0, d.size(), d);
    const int fd = ::open((tmp / "velmor-worker-sigterm-1-big.json").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ::close(fd);
  }
  ::mkdir((tmp / "velmor-worker-sigterm-1-dir.json").c_str(), 0700);
  // Giving a file to another user needs root, so this case is skipped for ordinary users.
  if (::geteuid() == 0) {
    const std::string theirs = put("velmor-worker-sigterm-1-theirs.json", dump(me, now));
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  }
  EXPECT_FALSE(dd::find_prior_death_in(tmp.path(), me, now));
  // One good file among the refused ones is found, so they are passed over one by one and do not
  // end the search.
  put("velmor-worker-sigterm-1-ok.json", dump(me, now));
  auto got = dd::find_prior_death_in(tmp.path(), me, now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, tmp / "velmor-worker-sigterm-1-ok.json");
  dd::remove_claimed(*got);
  EXPECT_FALSE(velmor_worker::testing_util::exists(got->path));
  EXPECT_TRUE(velmor_worker::testing_util::exists(target));
}

TEST(DeathDump, ChoiceTiesFollowListingOrder) {
  const uint64_t now = 1000;
  std::vector<dd::Candidate> c = {
      {"me", "1", "p1", 500}, {"me", "2", "p2", 500}, {"o", "3", "p3", 400}, {"o", "4", "p4", 400}};
  // Both own entries are stamped 500, and index 1 wins although the foreign ones are older. For
  // "x", which owns none, the oldest stamp is 400 and index 2 comes first.
  EXPECT_EQ(dd::choose_candidate(c, "me", now), 1u);  // own: the later of equal stamps
  EXPECT_EQ(dd::choose_candidate(c, "x", now), 2u);   // any: the earlier of equal stamps
  EXPECT_EQ(dd::choose_candidate({}, "x", now), std::nullopt);
}

// A forked worker loop with the switch on: SIGTERM prints one dump line, writes a 0600 file
// and kills the process by the signal; the claim then takes the file.
TEST(DeathDumpDeathTest, SigtermWritesDumpAndDies) {
  // The fast style forks and goes on in the child, which thus shares this temporary directory and
  // the setting below. The threadsafe style would run the binary again and create a different
  // directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const std::string address = "tcp://127.0.0.1:4567";
  settings::set("VELMOR_DEATH_DUMP_DIR", dir.path());
  auto child = [&] {
    auto state = make_state();
    // Replaces the default address, so the dump's "worker" matches the address under which it is
    // claimed below.
    state.address = velmor_core::SharedString(address);
    add_task(state, "held", WorkerTaskState::Memory);
    rt::AsyncMutex mutex;
    auto metrics = std::make_shared<const velmor_worker::MetricsCounters>();
    auto loop = rt::make_loop();
    // The coroutine's captures live in this temporary closure, which lasts until `block_on`
    // returns. Storing just the task and running it later would leave them dangling.
    rt::block_on(*loop, [&]() -> rt::Task<void> {
      rt::spawn_detached(co_await boost::asio::this_coro::executor,
                         dd::sigterm_dump_loop(address, mutex, state, metrics, true));
      // Lets the detached loop run up to its wait for the signal. A SIGTERM sent before that would
      // kill the child by default action, without a dump.
      co_await rt::yield_now();
      ::kill(::getpid(), SIGTERM);
      // Keeps the event loop turning while the dump is written. The process is meant to die during
      // this sleep; if it does not, the child returns and the expectation fails.
      co_await rt::sleep_for(std::chrono::seconds(10));
    }());
  };
  // The pattern relies on sorted keys: "active_io" opens the object, "kind" lies in between and
  // "worker" closes it.
  EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGTERM),
              "VELMOR_WORKER_SIGTERM_DUMP \\{\"active_io\":.*\"kind\":\"velmor_worker_sigterm_dump\".*"
              "\"worker\":\"tcp://127\\.0\\.0\\.1:4567\"\\}\n");
  settings::unset("VELMOR_DEATH_DUMP_DIR");

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(velmor_worker::testing_util::mode_of(files[0]), 0600u);
  // The child stamped its dump with the real time, so the claim needs the real clock too for the
  // age limit to hold.
  auto claimed = dd::find_prior_death_in(dir.path(), address, dd::wall_clock_ns());
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->path, files[0]);
  const auto doc = json::parse(claimed->text);
  EXPECT_EQ(doc.at("state_lock_acquired"), true);
  EXPECT_EQ(doc.at("task_state_samples").at("memory"), json::parse(R"(["held"])"));
  EXPECT_EQ(doc.at("dump_path").as_string(), files[0]);
}

// With the switch off the loop touches no disposition: the earlier one stays in force.
TEST(DeathDump, SwitchOffLeavesSigtermAlone) {
  struct sigaction ignore {};
  // Ignoring the signal serves as a recognisable marker: it differs from the default action and
  // from any handler the loop might install.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &before), 0);
  auto state = make_state();
  rt::AsyncMutex mutex;
  auto metrics = std::make_shared<const velmor_worker::MetricsCounters>();
  auto loop = rt::make_loop();
  // With `install` true the loop may change the disposition while it runs, but must have put back
  // SIG_IGN by the time it has been cancelled.
  for (bool install : {false, true}) {
    rt::block_on(*loop, [&]() -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Run the loop briefly, then drop it as the worker's race drops a loser.
      auto task = dd::sigterm_dump_loop("tcp://w:1", mutex, state, metrics, install);
      boost::asio::cancellation_signal cancel;
      bool done = false;
      boost::asio::co_spawn(ex, std::move(task),
                            boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
      // Gives the loop a chance to start, so that the cancellation meets a running coroutine.
      co_await rt::yield_now();
      // `all` includes terminal cancellation, the kind a spawned coroutine honours by default. The
      // wait for `done` matters because the completion handler writes to locals of this frame.
      cancel.emit(boost::asio::cancellation_type::all);
      while (!done) co_await rt::yield_now();
    }());
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "install=" << install;
  }
  ::sigaction(SIGTERM, &before, nullptr);
}

// The default directory is read only when nobody else can have written into it.
TEST(DeathDump, ClaimFromDefaultDirectory) {
  TempDir tmp;
  // Must stay set until both claims are over, since `claim_prior_death` takes no directory and
  // works out the default one itself.
  settings::set("TMPDIR", tmp.path());
  const auto dir = dd::dump_directory();
  ASSERT_TRUE(dd::prepare_dump_directory(dir));
  auto w = dd::write_dump(json::object{{"timestamp_ns", dd::wall_clock_ns()}, {"worker", "tcp://w:1"}}, dir, 1, 1,
                          ::open("/dev/null", O_WRONLY));
  ASSERT_FALSE(w.error);
  ::chmod(dir.path.c_str(), 0777);
  // The dump inside is fresh and ours; the open mode of the directory alone rules it out. The
  // refusal leaves the file in place, so it can be claimed once the mode is 0700 again.
  EXPECT_FALSE(dd::claim_prior_death("tcp://w:1"));
  ::chmod(dir.path.c_str(), 0700);
  auto claimed = dd::claim_prior_death("tcp://w:1");
  settings::unset("TMPDIR");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->path, w.path);
}

}  // namespace death_dump_test
