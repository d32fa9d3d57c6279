// Send-data gathering: values from memory and spill files, the failure reports, and the
// manager's one connection per destination.
#include "transfer_test_util.hpp"
#include "worker_test_util.hpp"

#include <chrono>

#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "comm/compression.hpp"
#include "comm/inproc.hpp"
#include "core/worker/state.hpp"
#include "worker/spill.hpp"
#include "worker/transfer.hpp"

namespace velmor_worker {
namespace transfer_gather_test {

using testing_util::LogCapture;
using testing_util::TempDir;
using velmor_comm::Comm;
using velmor_comm::CommResult;
using velmor_comm::Message;
using velmor_core::DataValue;
using velmor_core::to_scheduler::TaskErred;
using velmor_core::to_scheduler::TransferFailed;
using velmor_core::to_worker::ReceiveData;
using velmor_core::worker::WorkerStateData;

// The in-process transport, counting connection attempts.
class CountingTransport final : public velmor_comm::Transport {
 public:
  velmor_comm::Task<CommResult<std::unique_ptr<velmor_comm::Listener>>> listen(std::string a) override {
    return inner.listen(std::move(a));
  }
  velmor_comm::Task<CommResult<std::unique_ptr<Comm>>> connect(std::string a) override {
    // Counted on entry, before the wait and the inner connect, so an attempt that fails counts too
    // and a total of 0 proves that nothing tried to connect.
    ++connects;
    // A slow handshake, so that a second caller arrives while the first connects.
    co_await rt::sleep_for(std::chrono::milliseconds(2));
    co_return co_await inner.connect(std::move(a));
  }
  velmor_comm::ChannelTransport inner;
  int connects = 0;
};

// Splits at spaces and drops empty pieces: "a  b" pushes "a" (i=0, j=1), skips the gap (i=2, j=2)
// and pushes "b" (i=3, j=4, the end). An empty string gives an empty vector, which is how send()
// turns its default prefixes into none and how the empty key list is made.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Undoes words() for non-empty words without spaces, so a list of keys can be passed to send() and
// results compared as one string.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

DataValue bytes_value(std::string_view s) {
  DataValue v;
  v.v = DataValue::Bytes{velmor_core::Bytes(s.begin(), s.end())};
  return v;
}

// Everything one send needs, with the worker state filled in by hand. in_memory() and on_disk()
// only touch the state and may run before or after start(), but start() must come before send()
// and accept(), since it creates the manager and the listener they use. The body passed to run()
// does this on the loop; reports() is read once run() has returned.
struct Gather {
  TempDir dir;
  std::shared_ptr<rt::BlockingPool> pool = std::make_shared<rt::BlockingPool>("gather-test", 2);
  // Shared, like the state, by all send() calls of a fixture, so sends running at the same time
  // work under the same lock.
  std::shared_ptr<rt::AsyncMutex> mutex = std::make_shared<rt::AsyncMutex>();
  std::shared_ptr<WorkerStateData> state =
      std::make_shared<WorkerStateData>(velmor_core::SharedString("inproc://self"), 1);
  std::shared_ptr<MetricsCounters> metrics = std::make_shared<MetricsCounters>();
  // Sender first, receiver second. The manager and the gathering code both write to this one
  // queue, so reports() sees what either of them sends.
  std::pair<OutboundSender, rt::Receiver<OutboundMessage>> outbound = rt::make_queue<OutboundMessage>();
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
  std::unique_ptr<velmor_comm::Listener> listener;
  std::shared_ptr<SendPipelineManager> manager;
  // Read when start() builds the pipeline options, so a test has to set it before run().
  bool share_in_process = false;
  // Serializes raw bytes as the header; keys beginning with "bad" refuse.
  SerializerHook serializer = make_serializer_hook([](const TaskKey& key, const DataValue& v) -> SerializeResult {
    // The byte 'E' and the text come back as the exception and the traceback of the TaskErred
    // report, where the table test checks them.
    if (key.view().starts_with("bad")) return velmor_base::Err(SerializeFailure{{'E'}, "cannot pickle"});
    SerializedValue out;
    // Only the header is filled, while on_disk() writes an empty header and one frame. The tests
    // therefore find a serialized memory value in the header and a spilled one in the first
    // buffer.
    out.header = std::get<DataValue::Bytes>(v.v).bytes;
    return out;
  });

  rt::Task<void> start() {
    listener = (co_await transport->listen("inproc://dest")).value();
    // Awaited on its own: GCC 12 mishandles temporaries of a call that also awaits.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    manager = SendPipelineManager::create(
        ex, transport, metrics, outbound.first, TaskKey("inproc://self"),
        PipelineOptions{pool, std::nullopt, std::nullopt, &testing_util::raw_precompress, share_in_process}, 1);
  }

  void in_memory(const std::string& key, std::string_view bytes) {
    state->data[TaskKey(key)] = bytes_value(bytes);
    state->data_sizes[TaskKey(key)] = static_cast<int64_t>(bytes.size());
  }

  // Writes a real spill file and records it under the key. The recorded size is that of the plain
  // bytes, not of the file: "from disk" is recorded as 9.
  void on_disk(const std::string& key, std::string_view bytes) {
    const std::string path = dir / (key + ".spill");
    velmor_core::Bytes data(bytes.begin(), bytes.end());
    std::vector<velmor_comm::Frame> frames{
        velmor_comm::compress_buffer(data, 1, true, velmor_comm::cold_estimates(), 0.0).frame};
    // A failed assertion returns from this helper only: the test is marked as failed, but the
    // caller goes on without a spill record for the key.
    ASSERT_TRUE(write_compressed_spill(path, std::span<const uint8_t>(), frames));
    state->spilled[TaskKey(key)] = velmor_core::worker::SpillRecord{path, static_cast<int64_t>(bytes.size())};
  }

  // Keys and consumer prefixes as space-separated words.
  rt::Task<void> send(std::string keys, std::string prefixes = "", std::string to = "inproc://dest") {
    // The string parameters are taken by value because the coroutine keeps its own copies.
    // two_instructions() spawns this detached, and references to the temporaries of that call
    // would dangle by the time it resumes.
    SendDataRequest r;
    for (auto& k : words(keys)) r.keys.emplace_back(k);
    for (auto& p : words(prefixes)) r.consumer_prefixes.emplace_back(p);
    r.to_worker = TaskKey(to);
    co_await execute_send_data_to_worker_pipelined(mutex, state, serializer, manager, outbound.first,
                                                   TaskKey("inproc://self"), pool, std::move(r));
  }

  // The next data transfer the destination receives.
  rt::Task<std::optional<ReceiveData>> received(Comm& far) {
    // Each call consumes one message. A receive error and a message of another kind both give
    // nullopt; the latter is not skipped in favour of the next.
    auto m = co_await far.recv();
    if (!m) co_return std::nullopt;
    auto* tw = std::get_if<Message::ToWorker>(&m.value());
    if (!tw) co_return std::nullopt;
    auto* rd = std::get_if<ReceiveData>(&tw->msg);
    if (!rd) co_return std::nullopt;
    co_return std::move(*rd);
  }

  // Runs `body` on a loop of its own; the manager (which holds the loop's executor) goes with it.
  void run(rt::Task<void> body) {
    // The lambda captures nothing and takes its state as parameters: parameters are kept in the
    // coroutine frame, whereas captures live in the closure object, a temporary here.
    testing_util::run([](Gather* g, rt::Task<void> b) -> rt::Task<void> {
      co_await std::move(b);
      g->manager.reset();
      g->listener.reset();
    }(this, std::move(body)));
  }

  // Two waits: the first yields an accepted connection that is itself still to be awaited, the
  // second yields the Comm.
  rt::Task<std::unique_ptr<Comm>> accept() { co_return (co_await (co_await listener->accept()).value()).value(); }

  // Takes what is queued now without waiting, and empties the queue, so a second call returns only
  // later messages.
  std::vector<OutboundMessage> reports() {
    std::vector<OutboundMessage> out;
    while (auto m = outbound.second.try_recv()) out.push_back(std::move(m).value());
    return out;
  }
};

std::vector<std::string> names(const std::vector<TaskKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.emplace_back(k.view());
  return out;
}

rt::Task<void> gathers_memory_then_disk(Gather& g) {
  co_await g.start();
  g.in_memory("m-1", "memory");
  g.on_disk("d-1", "from disk");
  // The record stays in the state while the file is removed below, so the key looks spilled until
  // the read fails.
  g.on_disk("gone-1", "deleted");
  ::unlink((g.dir / "gone-1.spill").c_str());
  g.in_memory("fr-1", "freed");
  // The bytes are still in memory, but this mark must make the key count as not found.
  g.state->freed_while_spilling.insert(TaskKey("fr-1"));
  // Six keys with one repeated, and a prefix for the first only. The spilled key is asked for
  // first to show that memory values are still sent ahead of it.
  co_await g.send("d-1 m-1 fr-1 zz-1 gone-1 m-1", "cp-d");
  auto far = co_await g.accept();
  auto rd = co_await g.received(*far);
  CO_ASSERT(rd.has_value());
  std::vector<std::string> keys;
  for (const auto& kv : rd->keys) keys.emplace_back(std::get<0>(kv).view());
  EXPECT_EQ(joined(keys), "m-1 m-1 d-1");
  // Prefixes move with their keys: "cp-d" was given for d-1 and ends up last with it. The two m-1
  // entries had none and fall back to the key's own "m".
  EXPECT_EQ(joined(names(rd->consumer_prefixes)), "m m cp-d");
  EXPECT_EQ(text(std::get<1>(rd->keys[0]).header), "memory");
  EXPECT_EQ(text(std::get<1>(rd->keys[2]).buffers.at(0)), "from disk");
  EXPECT_EQ(std::get<2>(rd->keys[2]), 9);
}

TEST(SendDataGathering, MemoryFirstThenSpillFilesAndReportsTheRest) {
  Gather g;
  LogCapture capture;
  g.run(gathers_memory_then_disk(g));
  auto reports = g.reports();
  ASSERT_EQ(reports.size(), 1u);
  auto* f = std::get_if<TransferFailed>(&reports[0]);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(names(f->keys), (std::vector<std::string>{"fr-1", "zz-1", "gone-1"}));
  EXPECT_EQ(f->reason, "data not found on source worker");
  EXPECT_EQ(f->to_worker.view(), "inproc://dest");
  EXPECT_EQ(capture.layer->with_prefix("Failed to read spill file for gone-1: ").size(), 1u);
  // The six count m-1 twice: d-1 and both m-1 were found, the other three were not.
  EXPECT_EQ(capture.layer
                ->with_prefix("SendDataToWorker: 3 of 6 keys not found on source, reporting failed: "
                              "[\"fr-1\", \"zz-1\", \"gone-1\"]")
                .size(),
            1u);
}

// For `failed`, nullopt and an empty vector are different outcomes: the empty key list expects a
// TransferFailed that names no keys, while keys that all fail to serialize expect none.
struct NothingCase {
  const char* name;
  std::vector<std::string> keys;
  std::vector<std::string> erred;
  std::optional<std::vector<std::string>> failed;  // the TransferFailed keys, when one is sent
};

rt::Task<void> send_only(Gather& g, std::string keys) {
  co_await g.start();
  co_await g.send(std::move(keys));
}

TEST(SendDataGathering, NothingTransferableByTable) {
  const std::vector<NothingCase> cases = {
      {"every key fails to serialize", {"bad-1", "bad-2"}, {"bad-1", "bad-2"}, std::nullopt},
      {"a failure and a missing key", {"bad-1", "zz-1"}, {"bad-1"}, std::vector<std::string>{"zz-1"}},
      {"an empty key list", {}, {}, std::vector<std::string>{}},
  };
  for (const NothingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so the report queue and the connection count start empty.
    Gather g;
    LogCapture capture;
    g.in_memory("bad-1", "x");
    g.in_memory("bad-2", "y");
    g.run(send_only(g, joined(c.keys)));
    std::vector<std::string> erred;
    std::optional<std::vector<std::string>> failed;
    for (auto& m : g.reports()) {
      if (auto* e = std::get_if<TaskErred>(&m)) {
        erred.emplace_back(e->key.view());
        EXPECT_EQ(e->traceback, "cannot pickle");
        EXPECT_EQ(e->exception, velmor_core::Bytes{'E'});
        EXPECT_EQ(e->worker.view(), "inproc://self");
      } else if (auto* f = std::get_if<TransferFailed>(&m)) {
        EXPECT_FALSE(failed.has_value());
        failed = names(f->keys);
        EXPECT_EQ(f->reason, "data not found on source worker");
      }
    }
    EXPECT_EQ(erred, c.erred);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(capture.layer->with_prefix("SendDataToWorker: no transferable data found for keys [").size(), 1u);
    // One log line covers all refused keys of an instruction: the first row has two and still
    // expects one.
    EXPECT_EQ(capture.layer->with_prefix("failed to serialize").size(), c.erred.empty() ? 0u : 1u);
    // With nothing to send, no connection may be opened.
    EXPECT_EQ(g.transport->connects, 0);
  }
}

rt::Task<void> two_instructions(Gather& g) {
  co_await g.start();
  g.in_memory("a-1", "aaa");
  g.in_memory("b-1", "bbb");
  auto ex = co_await boost::asio::this_coro::executor;
  // Both sends are started before either is awaited, so the second asks for a pipeline during the
  // first one's 2 ms connect.
  rt::spawn_detached(ex, g.send("a-1"));
  rt::spawn_detached(ex, g.send("b-1"));
  auto far = co_await g.accept();
  // Counts keys, not messages, as the two values may arrive in one transfer or in two.
  size_t keys = 0;
  while (keys < 2) {
    auto rd = co_await g.received(*far);
    CO_ASSERT(rd.has_value());
    keys += rd->keys.size();
  }
  EXPECT_EQ(g.transport->connects, 1);

  // A dead pipeline is evicted and replaced by a new connection.
  auto first = co_await g.manager->get_pipeline("inproc://dest");
  CO_ASSERT(first.ok());
  // Set by hand to stand for a lost connection; the next get_pipeline() call must notice it.
  first.value()->dead->store(true);
  auto second = co_await g.manager->get_pipeline("inproc://dest");
  CO_ASSERT(second.ok());
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(g.transport->connects, 2);
}

TEST(SendDataGathering, TwoInstructionsShareOneConnectionAndADeadPipelineIsReplaced) {
  Gather g;
  LogCapture capture;
  g.run(two_instructions(g));
  EXPECT_TRUE(g.reports().empty());
  EXPECT_EQ(capture.layer->with_prefix("Evicting dead send pipeline to inproc://dest, reconnecting").size(), 1u);
}

rt::Task<void> shares_values(Gather& g) {
  co_await g.start();
  g.in_memory("bad-1", "not serializable");
  g.on_disk("d-1", "from disk");
  co_await g.send("bad-1 d-1");
  auto far = co_await g.accept();
  auto rd = co_await g.received(*far);
  CO_ASSERT(rd.has_value());
  CO_ASSERT(rd->keys.size() == 2u);
  const auto& [key, shared, nbytes] = rd->keys[0];
  EXPECT_EQ(key.view(), "bad-1");
  CO_ASSERT(shared.in_process != nullptr);
  EXPECT_TRUE(shared.header.empty() && shared.buffers.empty());
  EXPECT_EQ(text(std::get<DataValue::Bytes>(shared.in_process->v).bytes), "not serializable");
  // The length of "not serializable", as stored by in_memory(); the size is reported although no
  // bytes are serialized.
  EXPECT_EQ(nbytes, 16);
  // A spilled value is read from its file as before.
  EXPECT_EQ(std::get<1>(rd->keys[1]).in_process, nullptr);
  EXPECT_EQ(text(std::get<1>(rd->keys[1]).buffers.at(0)), "from disk");
}

// Values for a worker of the same process go as they are: the serializer is never asked
// (it would refuse this key), and the transfer is counted as one.
TEST(SendDataGathering, WorkersOfOneProcessShareValues) {
  Gather g;
  g.share_in_process = true;
  g.run(shares_values(g));
  EXPECT_TRUE(g.reports().empty());
  EXPECT_EQ(g.metrics->keys_sent.load(), 2u);
  // 16 for the shared value and 9 for the spilled one, so sharing in process does not lower the
  // totals.
  EXPECT_EQ(g.metrics->bytes_sent.load(), 16u + 9u);
}

rt::Task<void> unreachable(Gather& g) {
  co_await g.start();
  g.in_memory("u-1", "uuu");
  // Nothing listens at this address, so the value is gathered and serialized before the connect
  // fails.
  co_await g.send("u-1", "", "inproc://nowhere");
}

TEST(SendDataGathering, UnreachableDestinationFailsTheSerializedKeys) {
  Gather g;
  LogCapture capture;
  g.run(unreachable(g));
  auto reports = g.reports();
  ASSERT_EQ(reports.size(), 1u);
  auto* f = std::get_if<TransferFailed>(&reports[0]);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(names(f->keys), (std::vector<std::string>{"u-1"}));
  EXPECT_EQ(f->reason, "Failed to connect to inproc://nowhere: Io(\"no listener at inproc://nowhere\")");
  EXPECT_EQ(capture.layer->with_prefix("Failed to get pipeline for inproc://nowhere: Failed to connect").size(), 1u);
  // The gauges must be back at zero after the failure; one raised for the send and not lowered on
  // this path would show here.
  EXPECT_EQ(g.metrics->gauges_total(), 0u);
}

}  // namespace transfer_gather_test
}  // namespace velmor_worker
