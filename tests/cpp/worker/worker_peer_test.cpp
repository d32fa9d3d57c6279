// Peer transfers into a running worker over TCP on loopback: into memory or straight to disk,
// corrupt and failed frames, the per-connection read pause, and the in-flight gauge.
#include "worker_test_util.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <set>

#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/sync.hpp"
#include "comm/inproc.hpp"
#include "comm/stream_counters.hpp"
#include "comm/tcp.hpp"
#include "worker/worker.hpp"

namespace velmor_worker {
namespace worker_peer_test {

using testing_util::LogCapture;
using testing_util::TempDir;
using velmor_comm::Message;
using velmor_core::SchedulerMessage;
using velmor_core::TaskKey;
namespace tw = velmor_core::to_worker;
using namespace std::chrono_literals;

// The gauge belongs to the whole process, so the tests compare it with a starting value instead of
// expecting zero.
int64_t gauge() { return velmor_comm::INBOUND_IN_FLIGHT_BYTES.load(); }

// Starts a test with the process-wide gauge at 0 (other tests of the process may have left
// bytes in it) and puts those back afterwards.
struct GaugeFromZero {
  // exchange reads the old value and sets zero in one step, so a change made by another thread in
  // between cannot be lost.
  int64_t saved = velmor_comm::INBOUND_IN_FLIGHT_BYTES.exchange(0);
  // Adds the saved amount instead of storing it, which keeps any change made during the test.
  ~GaugeFromZero() { velmor_comm::INBOUND_IN_FLIGHT_BYTES.fetch_add(saved); }
};

// Runs the worker to its end and then signals it. The shared pointer parameter keeps the worker
// alive while the detached task runs.
rt::Task<void> run_and_signal(std::shared_ptr<Worker> w, rt::Sender<int> done) {
  auto running = w->run();
  co_await std::move(running);
  done.push(1);
}

// A worker listening on 127.0.0.1 port 0 with a scripted scheduler over an in-process connection.
struct PeerHarness {
  // Members are destroyed in reverse order, so the worker goes before the loop it runs on and
  // before the directory it spills into.
  TempDir base;
  std::unique_ptr<boost::asio::io_context> loop = rt::make_loop();
  std::shared_ptr<rt::AsyncMutex> mutex = std::make_shared<rt::AsyncMutex>();
  // Shared with the worker, so a test can set managed bytes or the spill directory and look at the
  // results directly.
  std::shared_ptr<WorkerStateData> state = std::make_shared<WorkerStateData>(TaskKey("127.0.0.1:0"), 1);
  // The queue ends are optional because the pairs are only made in the constructor body.
  std::optional<rt::Sender<Message>> to_worker;
  std::optional<rt::Receiver<Message>> from_worker;
  std::shared_ptr<Worker> worker;
  std::optional<rt::Sender<int>> done_tx;
  std::optional<rt::Receiver<int>> done_rx;
  int heartbeats = 0;
  std::string address;

  explicit PeerHarness(WorkerOptions o = {}) {
    auto [tw_tx, tw_rx] = rt::make_queue<Message>();
    auto [fw_tx, fw_rx] = rt::make_queue<Message>();
    to_worker.emplace(std::move(tw_tx));
    from_worker.emplace(std::move(fw_rx));
    // The worker gets the opposite ends: it reads what the test pushes to to_worker, and what it
    // writes comes out of from_worker.
    o.comm = std::make_shared<velmor_comm::ChannelComm>(std::move(tw_rx), std::move(fw_tx), std::nullopt);
    o.transport = std::make_shared<velmor_comm::TcpTransport>();
    o.state = state;
    o.state_mutex = mutex;
    o.total_memory = 1 << 20;
    // The test process's own memory must not decide where received values go.
    o.system_info = velmor_core::process_metrics::SystemInfo{
        [](uint32_t) { return std::optional<velmor_core::process_metrics::ProcessReading>(
                           velmor_core::process_metrics::ProcessReading{0, 0}); },
        [] { return uint64_t{1} << 20; }};
    // A spill directory is set only together with a memory limit, so tests without a limit keep
    // everything in memory.
    if (o.memory_limit) o.spill_base_dir = base.path();
    worker = Worker::create(loop->get_executor(), std::move(o));
    auto [d_tx, d_rx] = rt::make_queue<int>();
    done_tx.emplace(std::move(d_tx));
    done_rx.emplace(std::move(d_rx));
  }

  // Returns the worker's next message other than a heartbeat. It throws after 10 s without a
  // message, on a closed queue or on a message not meant for the scheduler.
  rt::Task<SchedulerMessage> next() {
    for (;;) {
      auto receiving = from_worker->recv();
      auto r = co_await rt::with_timeout(10s, std::move(receiving));
      if (!r || !*r) throw std::runtime_error("no message from the worker");
      auto* ts = std::get_if<Message::ToScheduler>(&**r);
      if (!ts) throw std::runtime_error("not a scheduler message");
      // Heartbeats come on their own clock: counted, not returned.
      if (std::holds_alternative<SchedulerMessage::Heartbeat>(ts->msg)) {
        ++heartbeats;
        continue;
      }
      co_return std::move(ts->msg);
    }
  }
  // Any other message type throws, so a test has to ask for messages in the exact order sent, and
  // an unexpected extra one makes it fail.
  template <typename T>
  rt::Task<T> next_of() {
    SchedulerMessage m = co_await next();
    auto* v = std::get_if<T>(&m);
    if (!v) throw std::runtime_error("unexpected message " + std::string(m.name()));
    co_return std::move(*v);
  }
  // Starts the run and reads the registration, which names the bound address.
  rt::Task<void> start() {
    // The run is detached because it lasts as long as the worker; close() learns of its end
    // through the done queue.
    rt::spawn_detached(loop->get_executor(), run_and_signal(worker, *done_tx));
    auto reg = co_await next_of<SchedulerMessage::RegisterWorker>();
    address = std::string(reg.address.view());
  }
  // Needs start() to have run, since it uses the bound address. The wait lets the worker wind down
  // before the caller checks the gauge, but gives up after 10 s.
  rt::Task<void> close() {
    to_worker->push(Message::to_worker(TaskKey(address), tw::Close{"done"}));
    auto waiting = done_rx->recv();
    (void)co_await rt::with_timeout(10s, std::move(waiting));
  }
};

// A blocking socket to the worker's listener, for frames written byte by byte.
struct RawPeer {
  int fd = -1;
  explicit RawPeer(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  }
  ~RawPeer() { ::close(fd); }
  void write(const std::string& bytes) {
    size_t off = 0;
    // A socket may accept only part of the data. The call also blocks the thread that runs the
    // worker's loop, so frames have to stay small enough for the socket buffers.
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += static_cast<size_t>(n);
    }
  }
};

// Appends the lowest `width` bytes of v, highest first: 258 at width 4 becomes 00 00 01 02.
void be(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// A string is its length in four bytes followed by its text, so an empty string is four zero
// bytes.
void text(std::string& out, std::string_view s) {
  be(out, s.size(), 4);
  out += s;
}
// One data-transfer frame of one key; `buffer`, when given, is stored as it stands.
std::string frame(std::string_view key, int64_t nbytes, std::string_view header,
                  std::optional<std::string> buffer = std::nullopt, uint64_t epoch = 0) {
  std::string f;
  // The frame is put together by hand, so the order and width of these fields must match what the
  // worker reads; one wrong width shifts everything after it.
  be(f, 1, 1);
  text(f, "target");
  text(f, "127.0.0.1:1");
  be(f, 0, 8);
  be(f, 0, 8);
  be(f, epoch, 8);
  be(f, 1, 4);
  text(f, key);
  text(f, "");
  text(f, "");
  text(f, "");
  text(f, header);
  // The size is only declared and need not match the bytes that follow. The in-flight gauge counts
  // this figure, so a tiny frame can stand for 1000 bytes.
  be(f, static_cast<uint64_t>(nbytes), 8);
  // Number of buffers, 0 or 1. Without one, the value consists of its header alone.
  be(f, buffer ? 1 : 0, 4);
  if (buffer) {
    be(f, buffer->size(), 8);
    f += *buffer;
  }
  return f;
}

std::vector<std::string> key_names(const std::vector<TaskKey>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.emplace_back(k.view());
  return out;
}

// Goes through all captured log events, since a value's contents must not show up in any message,
// error texts included.
void expect_no_value_bytes_logged(const LogCapture& logs, std::string_view secret) {
  for (const auto& e : logs.layer->events()) EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
}

TEST(WorkerPeers, TransfersLandInMemoryOrOnDiskAtTheFractionWithAnyKeyText) {
  GaugeFromZero zero;
  LogCapture logs;
  WorkerOptions o;
  // The line between memory and disk is at three quarters of this limit, that is 750 bytes.
  o.memory_limit = 1000;
  PeerHarness h(o);
  const int64_t base = gauge();
  h.loop->get_executor();
  rt::block_on(*h.loop, [](PeerHarness& h) -> rt::Task<void> {
    co_await h.start();
    EXPECT_NE(h.address, "127.0.0.1:0");
    EXPECT_EQ(h.worker->address().view(), h.address);
    CO_ASSERT(h.state->spill_dir.has_value());
    velmor_comm::TcpTransport tcp;
    auto connecting = tcp.connect(h.address);
    auto comm = (co_await std::move(connecting)).value();
    // The length is given because a plain literal would end at the zero byte: three letters, the
    // zero and three letters make 7.
    const std::string nul_key("nul\0key", 7);
    // At 300 characters this key is longer than common file systems allow for a file name, so
    // spilling it works only if names do not come from keys.
    const std::string long_key(300, 'k');
    // 750 of 1000 used: exactly the fraction stays in memory; one more byte goes to disk.
    for (uint64_t managed : {750u, 751u}) {
      // Set again in each round, so that values stored in the round before do not shift the
      // boundary being tested.
      h.state->managed_bytes = managed;
      tw::ReceiveData rd;
      for (const std::string& k : {std::string("a/b-") + std::to_string(managed), nul_key + std::to_string(managed),
                                   long_key + std::to_string(managed)}) {
        SerializedValue v;
        // A recognisable marker in front of the data, searched for in the logs at the end.
        const std::string payload = "SECRET-PAYLOAD-" + k;
        v.header.assign(payload.begin(), payload.end());
        v.buffers.push_back(velmor_core::Bytes(64, 'z'));
        rd.keys.emplace_back(TaskKey(k), std::move(v), 0);
      }
      rd.from_worker = TaskKey("127.0.0.1:1");
      auto sending = comm->send(Message::to_worker(TaskKey(h.address), std::move(rd)));
      CO_ASSERT((co_await std::move(sending)).ok());
      auto received = co_await h.next_of<SchedulerMessage::DataReceived>();
      EXPECT_EQ(received.keys.size(), 3u);
      EXPECT_EQ(received.from_worker.view(), "127.0.0.1:1");
    }
    const auto& s = *h.state;
    EXPECT_EQ(s.data.count(TaskKey(long_key + "750")), 1u);
    for (const std::string& k : {std::string("a/b-751"), nul_key + "751", long_key + "751"}) {
      auto it = s.spilled.find(TaskKey(k));
      CO_ASSERT(it != s.spilled.end());
      EXPECT_TRUE(testing_util::exists(it->second.path)) << it->second.path;
    }
    // Spill files are numbered from a counter, so a slash, a zero byte or an overlong key never
    // reaches the file system.
    EXPECT_TRUE(testing_util::exists(*s.spill_dir + "/1_recv.spill"));
    EXPECT_TRUE(testing_util::exists(*s.spill_dir + "/3_recv.spill"));
    EXPECT_EQ(s.recv_spill_seq, 3u);
    EXPECT_TRUE(s.receiving_to_disk.empty());
    EXPECT_EQ(s.recv_count, 2u);
    // Two messages of three keys each. Only the three from the second round were spilled, which is
    // the count on the next line.
    EXPECT_EQ(s.recv_keys, 6u);
    EXPECT_EQ(s.spill_count, 3u);

    // A spill directory that cannot be written: every value is discarded and reported once.
    const std::string real_dir = *h.state->spill_dir;
    // The parent directory does not exist, so creating the file fails.
    h.state->spill_dir = real_dir + "/missing/dir";
    tw::ReceiveData rd;
    SerializedValue v;
    v.header = {'h'};
    rd.keys.emplace_back(TaskKey("lost-1"), std::move(v), 0);
    rd.from_worker = TaskKey("127.0.0.1:1");
    auto sending = comm->send(Message::to_worker(TaskKey(h.address), std::move(rd)));
    CO_ASSERT((co_await std::move(sending)).ok());
    auto failed = co_await h.next_of<SchedulerMessage::TransferFailed>();
    EXPECT_EQ(key_names(failed.keys), std::vector<std::string>{"lost-1"});
    EXPECT_EQ(failed.to_worker.view(), h.address);
    // Only the beginning is compared, up to the key; the text after it describes the error and is
    // left open.
    EXPECT_TRUE(failed.reason.starts_with("receive-to-disk write failed: lost-1: ")) << failed.reason;
    // A failed write must leave no trace, neither an entry for a write in progress nor one for a
    // finished file.
    EXPECT_TRUE(h.state->receiving_to_disk.empty());
    EXPECT_EQ(h.state->spilled.count(TaskKey("lost-1")), 0u);
    h.state->spill_dir = real_dir;
    co_await h.close();
  }(h));
  EXPECT_EQ(gauge(), base);
  expect_no_value_bytes_logged(logs, "SECRET-PAYLOAD");
}

TEST(WorkerPeers, CorruptAndFailedFramesAreReportedOnceAndGiveTheirBytesBack) {
  LogCapture logs;
  PeerHarness h;
  const int64_t base = gauge();
  rt::block_on(*h.loop, [](PeerHarness& h, LogCapture& logs, int64_t base) -> rt::Task<void> {
    co_await h.start();
    RawPeer peer(h.address);
    // A buffer that is no compression frame: one TransferFailed naming the key.
    peer.write(frame("bad-1", 500, "SECRET-PAYLOAD-bad", std::string(40, '\x7f')));
    auto failed = co_await h.next_of<SchedulerMessage::TransferFailed>();
    EXPECT_EQ(key_names(failed.keys), std::vector<std::string>{"bad-1"});
    EXPECT_EQ(failed.from_worker.view(), "127.0.0.1:1");
    // The name comes from the frame itself, which says "target"; the disk failure in the test
    // above names the worker's own address instead.
    EXPECT_EQ(failed.to_worker.view(), "target");
    EXPECT_TRUE(failed.reason.starts_with("peer receive decompress failed: ")) << failed.reason;
    // The bytes may be given back slightly after the report is sent, so the gauge is polled for
    // about five seconds before it is judged.
    EXPECT_TRUE(co_await [&]() -> rt::Task<bool> {
      for (int i = 0; i < 5000 && gauge() != base; ++i) co_await rt::sleep_for(1ms);
      co_return gauge() == base;
    }());
    // A decompression job that dies: logged, nothing reported, bytes given back.
    fail_next_decompress_job_for_tests();
    peer.write(frame("crash-1", 700, "SECRET-PAYLOAD-crash"));
    // The log line is the only sign of a crashed job, because no message is sent for it.
    bool seen = false;
    for (int i = 0; i < 5000 && !(seen = !logs.layer->with_prefix("peer receive decompress task failed").empty()); ++i) {
      co_await rt::sleep_for(1ms);
    }
    EXPECT_TRUE(seen);
    // The connection still serves the next frame.
    peer.write(frame("good-1", 300, "SECRET-PAYLOAD-good"));
    // next_of throws on any other message, so getting good-1 here also proves that nothing was
    // reported for crash-1.
    auto received = co_await h.next_of<SchedulerMessage::DataReceived>();
    EXPECT_EQ(key_names(received.keys), std::vector<std::string>{"good-1"});
    EXPECT_EQ(gauge(), base);
    co_await h.close();
  }(h, logs, base));
  EXPECT_EQ(gauge(), base);
  expect_no_value_bytes_logged(logs, "SECRET-PAYLOAD");
}

TEST(WorkerPeers, AConnectionPausesReadingWhileSixteenFramesWaitAndTheNinthIsReadAtOnce) {
  // One pool thread, held busy: decompression jobs queue behind it.
  auto pool = std::make_shared<rt::BlockingPool>("peer-test", 1);
  auto hold = std::make_shared<std::latch>(1);
  // This job occupies the only pool thread until the latch opens, so no frame can be decompressed
  // before then.
  pool->execute([hold] { hold->wait(); });
  WorkerOptions o;
  o.pool = pool;
  PeerHarness h(o);
  const int64_t base = gauge();
  rt::block_on(*h.loop, [](PeerHarness& h, std::shared_ptr<std::latch> hold, int64_t base) -> rt::Task<void> {
    co_await h.start();
    RawPeer peer(h.address);
    std::string frames;
    // Each frame declares 1000 bytes but carries a single one, so the gauge rises by 1000 for
    // every frame read.
    for (int i = 0; i < 20; ++i) frames += frame(fmt::format("f-{}", i), 1000, "v");
    peer.write(frames);
    bool reached = false;
    // Sixteen frames at 1000 bytes each. The assignment inside the condition ends the loop as soon
    // as the mark is reached.
    for (int i = 0; i < 5000 && !(reached = gauge() - base >= 16000); ++i) co_await rt::sleep_for(1ms);
    EXPECT_TRUE(reached);
    // Gives a seventeenth frame time to be read, which would push the gauge to 17000 and fail the
    // next check.
    co_await rt::sleep_for(20ms);
    EXPECT_EQ(gauge() - base, 16000);  // the seventeenth frame is not read yet
    // Frees the pool thread; the waiting frames finish and the remaining four are read.
    hold->count_down();
    std::set<std::string> keys;
    // Collected in a set until all 20 names are there, so neither the order nor the grouping of
    // keys into messages matters.
    while (keys.size() < 20) {
      auto received = co_await h.next_of<SchedulerMessage::DataReceived>();
      for (const auto& k : received.keys) keys.insert(std::string(k.view()));
    }
    EXPECT_EQ(gauge(), base);
    co_await h.close();
  }(h, hold, base));
  EXPECT_EQ(gauge(), base);
}

}  // namespace worker_peer_test
}  // namespace velmor_worker
