// Peer send pipelines: settings, merging, failure reports, the time limit, the shared write
// limiter, compression failures, recording of successful writes, and one transfer over TCP.
#include "transfer_test_util.hpp"
#include "worker_test_util.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/runtime/pools.hpp"
#include "base/runtime/sync.hpp"
#include "comm/compression.hpp"
#include "comm/compression_settings.hpp"
#include "comm/inproc.hpp"
#include "comm/tcp.hpp"
#include "core/keys.hpp"
#include "worker/transfer.hpp"

namespace velmor_worker {
namespace transfer_test {

namespace settings = velmor_base::settings;
using testing_util::LogCapture;
using testing_util::run;
using velmor_comm::Comm;
using velmor_comm::CommError;
using velmor_comm::CommResult;
using velmor_comm::Message;
using velmor_comm::WriteTimes;
using velmor_core::SerializedValue;
using velmor_core::to_scheduler::TransferFailed;

// ---- settings ---------------------------------------------------------------------------------

TEST(TransferSettings, ParseTable) {
  using D = settings::Duration;
  // A missing setting and one that does not parse both end up at the default; a whole number is
  // taken as it stands, with or without a plus sign.
  EXPECT_EQ(parse_peer_merge_bytes(std::nullopt), kDefaultPeerMergeBytes);
  EXPECT_EQ(parse_peer_merge_bytes("+1024"), 1024u);
  // Blanks make this parser fall back to the default, unlike the timeout parser below, which
  // accepts them around the text and before the unit.
  EXPECT_EQ(parse_peer_merge_bytes(" 1024"), kDefaultPeerMergeBytes);
  EXPECT_EQ(parse_peer_merge_bytes("0"), 0u);
  // This is 2^64, one more than a uint64_t holds. It must fall back to the default, since wrapping
  // round to 0 would silently switch merging off.
  EXPECT_EQ(parse_peer_merge_bytes("18446744073709551616"), kDefaultPeerMergeBytes);

  // The unit may be ms or s, and a bare number counts as seconds, so "45" is 45 s while "1500ms"
  // is 1.5 s.
  EXPECT_EQ(parse_peer_send_timeout(" 1500ms "), D::from_millis(1500));
  EXPECT_EQ(parse_peer_send_timeout("2s"), D::from_secs(2));
  EXPECT_EQ(parse_peer_send_timeout("2 s"), D::from_secs(2));
  EXPECT_EQ(parse_peer_send_timeout("45"), D::from_secs(45));
  EXPECT_EQ(parse_peer_send_timeout("0"), D::from_secs(0));
  // Fractions are refused on input even though short_duration below prints them: "1.5s" gives the
  // 30 s default here.
  for (const char* bad : {"1.5s", "-1", ""}) EXPECT_EQ(parse_peer_send_timeout(bad), D::from_secs(30)) << bad;

  // The flag starts out true, so the first check also proves that the parser clears it and does
  // not merely leave it alone.
  bool clamped = true;
  // Zero permits would let no write start, so 0 becomes 1. The last text is beyond 64 bits and
  // counts as unreadable: it gives 1, not the upper limit.
  for (const char* one : {"0", "abc", "", "99999999999999999999"}) {
    EXPECT_EQ(parse_peer_write_concurrency(one, &clamped), 1u) << one;
    EXPECT_FALSE(clamped);
  }
  EXPECT_EQ(parse_peer_write_concurrency("+4", &clamped), 4u);
  // 2^61 - 1 is exactly the limit, so it passes unchanged and the flag stays false; the next
  // value, 2^61, is the first to be cut down and flagged.
  EXPECT_EQ(parse_peer_write_concurrency("2305843009213693951", &clamped), kMaxWriteLimiterPermits);
  EXPECT_FALSE(clamped);
  EXPECT_EQ(parse_peer_write_concurrency("2305843009213693952", &clamped), kMaxWriteLimiterPermits);
  EXPECT_TRUE(clamped);

  // These texts end up in failure reasons and log lines such as "timed out after 20ms", so a
  // changed format also breaks the time limit test.
  EXPECT_EQ(short_duration(D::from_millis(1500)), "1.5s");
  EXPECT_EQ(short_duration(D::from_millis(250)), "250ms");
  EXPECT_EQ(short_duration(D::from_secs(0)), "0ns");
  EXPECT_EQ(short_duration(D::from_secs(30)), "30s");
  // No digit is rounded away: one nanosecond over a second still shows in the ninth decimal place.
  EXPECT_EQ(short_duration(D::from_nanos(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(short_duration(D::from_nanos(500'000)), "0.5ms");
}

// ---- fixture ----------------------------------------------------------------------------------

// What the decorated connections of a test saw.
struct CommLog {
  // Filled when a write starts, so failed and stalled attempts are listed too, and two keys in one
  // inner list mean they went out in one write.
  std::vector<std::vector<std::string>> writes;  // keys of each send_precompressed
  int closes = 0;
  int in_flight = 0;
  // The highest value in_flight reached; it stays at 1 as long as writes sharing this log do not
  // overlap.
  int max_in_flight = 0;
};

// Fail and Stall act before the inner connection is touched, so the far end receives nothing in
// either mode.
enum class Mode { Pass, Fail, Stall };

// Wraps an in-process connection; writes pass through, fail, or never finish.
class TestComm final : public Comm {
 public:
  // The log is shared, not owned: a test can read it after the connection is gone, and two
  // connections can be given the same one.
  TestComm(std::unique_ptr<Comm> inner, std::shared_ptr<CommLog> log, Mode mode,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : inner_(std::move(inner)), log_(std::move(log)), mode_(mode), delay_(delay) {}

  velmor_comm::Task<CommResult<void>> send(Message m) override { return inner_->send(std::move(m)); }
  velmor_comm::Task<CommResult<Message>> recv() override { return inner_->recv(); }
  velmor_comm::Task<CommResult<void>> send_batch(std::vector<Message> m) override {
    return inner_->send_batch(std::move(m));
  }
  velmor_comm::Task<CommResult<std::vector<Message>>> recv_batch(std::size_t max) override {
    return inner_->recv_batch(max);
  }
  // The close is counted and not passed on, so a test can check that a failed pipeline closes its
  // connection exactly once.
  void close() override { ++log_->closes; }

  velmor_comm::Task<CommResult<WriteTimes>> send_precompressed(
      const TaskKey& worker, std::span<const KeyedValue> keys, std::span<const TaskKey> cp,
      std::span<const TaskKey> cg, std::span<const TaskKey> sg, const TaskKey& from, uint64_t send_start_ns,
      uint64_t epoch, const velmor_comm::PreCompressedReceiveData& pre) override {
    // The keys arrive as a borrowed span, so their text is copied into strings that can outlive
    // the call.
    std::vector<std::string> names;
    for (const auto& kv : keys) names.emplace_back(std::get<0>(kv).view());
    log_->writes.push_back(names);
    // The counter goes up before the comparison, so a lone write records a peak of 1 and a second
    // overlapping one records 2.
    log_->max_in_flight = std::max(log_->max_in_flight, ++log_->in_flight);
    // A destructor does the decrement because a write cut off by the time limit never reaches its
    // co_return; destroying the coroutine frame still runs it.
    struct Leave {
      CommLog* l;
      ~Leave() { --l->in_flight; }
    } leave{log_.get()};
    // The delay holds the write open while it is already counted as in flight, which gives a
    // competing write the chance to overlap.
    if (delay_.count() > 0) co_await rt::sleep_for(delay_);
    if (mode_ == Mode::Fail) co_return velmor_base::Err(CommError::io("boom"));
    // An hour is far longer than any time limit set here, so only the pipeline's own limit can end
    // this write.
    if (mode_ == Mode::Stall) co_await rt::sleep_for(std::chrono::hours(1));
    co_return co_await inner_->send_precompressed(worker, keys, cp, cg, sg, from, send_start_ns, epoch, pre);
  }

 private:
  std::unique_ptr<Comm> inner_;
  std::shared_ptr<CommLog> log_;
  Mode mode_;
  std::chrono::milliseconds delay_;
};

// Builds one transfer holding a value per key, each with a three-byte header and one buffer of
// `bytes` bytes filled with `fill`.
PreparedTransfer make_transfer(const std::vector<std::string>& keys, size_t bytes, uint64_t epoch = 0,
                               uint8_t fill = 0) {
  PreparedTransfer t;
  for (const auto& k : keys) {
    SerializedValue v;
    v.header = {1, 2, 3};
    v.buffers.push_back(velmor_core::Bytes(bytes, fill));
    // The total includes the header, while the size stored with the value leaves it out: two keys
    // of 1000 bytes give 2006 here and 1000 each there.
    t.total_bytes += 3 + bytes;
    t.values.emplace_back(TaskKey(k), std::move(v), static_cast<int64_t>(bytes));
    t.keys.emplace_back(k);
  }
  // This name is what failure reports and log lines show. It need not match the numbered address
  // the fixture really connects to.
  t.target = TaskKey("inproc://peer");
  t.from = TaskKey("inproc://self");
  t.metrics_epoch = epoch;
  return t;
}

// Everything a pipeline needs, with counters, log, limiter and outbound queue kept outside it so
// that a test can hold back writes and inspect the results afterwards.
struct Fixture {
  std::shared_ptr<rt::BlockingPool> pool = std::make_shared<rt::BlockingPool>("xfer-test", 2);
  std::shared_ptr<MetricsCounters> metrics = std::make_shared<MetricsCounters>();
  std::pair<OutboundSender, rt::Receiver<OutboundMessage>> outbound = rt::make_queue<OutboundMessage>();
  // With a single permit, a test that takes it keeps the writer waiting while compressed transfers
  // pile up behind it.
  std::shared_ptr<rt::Semaphore> limiter = std::make_shared<rt::Semaphore>(1);
  std::shared_ptr<CommLog> log = std::make_shared<CommLog>();
  // Off by default, so that compression takes the raw-frame step; a test that wants the real codec
  // choice sets it before submitting.
  bool real_compression = false;
  velmor_comm::ChannelTransport transport;
  // Kept here so that the accepted ends live as long as the fixture; otherwise they would be gone
  // once pipeline() returns.
  std::vector<std::unique_ptr<Comm>> far_ends;  // the destinations' sides
  // Atomic because compression can run on a pool thread while the test's loop polls these two
  // values.
  std::atomic<int> compressed_calls{0};
  std::atomic<uint64_t> compressed_bytes{0};
  int next_addr = 0;

  // A pipeline over a new in-process connection wrapped in a TestComm.
  rt::Task<std::shared_ptr<PeerSendPipeline>> pipeline(Mode mode, PipelineOptions o = {},
                                                       std::shared_ptr<CommLog> l = nullptr,
                                                       std::chrono::milliseconds delay = {}) {
    const std::string addr = "inproc://peer" + std::to_string(next_addr++);
    auto listener = (co_await transport.listen(addr)).value();
    auto near = (co_await transport.connect(addr)).value();
    far_ends.push_back((co_await (co_await listener->accept()).value()).value());
    auto comm = std::make_shared<TestComm>(std::move(near), l ? l : log, mode, delay);
    // The pool is replaced in every case, but a compression step supplied by the test is kept, and
    // then compressed_calls and compressed_bytes are not updated.
    o.pool = pool;
    if (!o.precompress) {
      // The step captures the fixture by pointer, so the fixture has to outlive every compression
      // job of the pipeline.
      o.precompress = [this](std::span<const KeyedValue> v,
                             std::span<const std::optional<velmor_comm::CompressionEstimates>> e, double bw) {
        auto out = real_compression ? velmor_comm::precompress_receive_data(v, e, bw) : testing_util::raw_precompress(v, e, bw);
        uint64_t sum = 0;
        for (const auto& frames : out.compressed)
          for (const auto& f : frames) sum += f.size();
        // The bytes are added before the call is counted. A reader that sees the full number of
        // calls therefore also sees the full sum.
        compressed_bytes += sum;
        ++compressed_calls;
        return out;
      };
    }
    // Awaited on its own: GCC 12 mishandles temporaries of a call that also awaits.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    co_return PeerSendPipeline::create(ex, std::move(comm), metrics,
                                       outbound.first, TaskKey("inproc://self"), limiter, std::move(o));
  }

  // Waits until `pred` holds, at most 60 s of wall time: a loaded machine running the sanitized
  // build can take seconds to compress a few MiB, and a passing run never waits that long.
  template <typename P>
  rt::Task<bool> until(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) co_return true;
      // Sleeping hands the loop back to the pipeline, which runs on the same executor; a plain
      // busy loop would never let the condition come true.
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline, for a condition that became true during the final sleep.
    co_return pred();
  }

  // Every transfer compressed and handed to the writer.
  rt::Task<bool> all_compressed(int n) {
    // The gauge equals the sum only while all results are waiting and none has been released by a
    // finished write, so callers hold the limiter's permit during this wait.
    co_return co_await until([&] {
      return compressed_calls.load() == n &&
             metrics->gauge(CurrentBytesKind::TransferSendCompressed) == compressed_bytes.load();
    });
  }

  // Empties the outbound queue and keeps only the failure reports. A second call returns just what
  // arrived since the first.
  std::vector<TransferFailed> failures() {
    std::vector<TransferFailed> out;
    while (auto m = outbound.second.try_recv()) {
      if (auto* f = std::get_if<TransferFailed>(&m.value())) out.push_back(*f);
    }
    return out;
  }
};

// Turns keys into plain strings so that whole lists can be compared with literals and printed on a
// mismatch.
std::vector<std::string> names(const std::vector<TaskKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.emplace_back(k.view());
  return out;
}

// ---- merging ----------------------------------------------------------------------------------

struct MergeCase {
  const char* name;
  uint64_t merge_bytes;
  size_t value_bytes;
  std::vector<uint64_t> epochs;  // one transfer of one key each
  // Number of keys in each expected write, in order. The sum has to equal the number of transfers,
  // since each transfer carries one key.
  std::vector<size_t> batch_sizes;
};

// Queues all transfers behind a taken permit, lets them go together, then checks the batches in
// three places: the write log, the messages at the far end and the counters.
rt::Task<void> run_merge_case(Fixture& f, const MergeCase& c) {
  PipelineOptions o;
  o.merge_bytes = c.merge_bytes;
  auto p = co_await f.pipeline(Mode::Pass, o);
  // The result is an optional permit, and holding it is what blocks the writer.
  auto held = f.limiter->try_acquire();  // a busy limiter: transfers queue up
  CO_ASSERT(held.has_value());
  for (size_t i = 0; i < c.epochs.size(); ++i)
    {
      auto t_ = make_transfer({"x-" + std::to_string(i)}, c.value_bytes, c.epochs[i]);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
  // Without this wait the first batch would contain whatever happened to be compressed when the
  // permit came free, and its size would depend on timing.
  CO_ASSERT(co_await f.all_compressed(static_cast<int>(c.epochs.size())));
  // Gives the permit back, so the writer starts with the complete queue in front of it.
  held.reset();
  const size_t batches = c.batch_sizes.size();
  // The log entry is made when a write begins, so this does not yet mean that the messages have
  // arrived; the receives below wait for those.
  CO_ASSERT(co_await f.until([&f, batches] { return f.log->writes.size() == batches; }));
  // Each batch arrives as one data-transfer message.
  size_t first = 0;
  for (size_t b = 0; b < batches; ++b) {
    EXPECT_EQ(f.log->writes[b].size(), c.batch_sizes[b]);
    auto m = co_await f.far_ends[0]->recv();
    CO_ASSERT(m.ok());
    auto* tw = std::get_if<Message::ToWorker>(&m.value());
    CO_ASSERT(tw != nullptr);
    auto* rd = std::get_if<velmor_core::to_worker::ReceiveData>(&tw->msg);
    CO_ASSERT(rd != nullptr);
    CO_ASSERT(rd->keys.size() == c.batch_sizes[b]);
    // `first` is the index of the transfer that opens this batch. With sizes 3 and 1 it is 0 and
    // then 3, so the second batch must begin with x-3.
    EXPECT_EQ(std::get<0>(rd->keys[0]).view(), "x-" + std::to_string(first));
    EXPECT_EQ(std::get<1>(rd->keys[0]).buffers.at(0).size(), c.value_bytes);
    EXPECT_EQ(rd->metrics_epoch, c.epochs[first]);
    first += c.batch_sizes[b];
  }
  const size_t n = c.epochs.size();
  // A write is counted after it has finished, which can be later than the far end's receive, hence
  // another wait.
  CO_ASSERT(co_await f.until([&f, n] { return f.metrics->keys_sent.load() == n; }));
  EXPECT_EQ(f.metrics->send_count.load(), batches);
  // Uncompressed sizes are counted, headers included: four values of 6 MiB give 4 x 6291459 =
  // 25165836 whatever compression achieved.
  EXPECT_EQ(f.metrics->bytes_sent.load(), n * (3 + c.value_bytes));
  EXPECT_TRUE(f.failures().empty());
  EXPECT_FALSE(p->dead->load());
}

TEST(PeerSendPipeline, MergesQueuedTransfersByTable) {
  // The sizes add up to the transfers of each case: 3 + 1 = 4, 2 + 2 = 4 and 1 + 1 + 1 = 3.
  const std::vector<MergeCase> cases = {
      {"three 6 MiB into one 18 MiB, the fourth next", kDefaultPeerMergeBytes, 6 << 20, {0, 0, 0, 0}, {3, 1}},
      {"an epoch change starts the next batch", kDefaultPeerMergeBytes, 1 << 20, {0, 0, 1, 1}, {2, 2}},
      {"merge size 0 writes each alone", 0, 1 << 20, {0, 0, 0}, {1, 1, 1}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, because the counters and the write log add up and the checks
    // expect exact totals.
    Fixture f;
    f.real_compression = true;
    run(run_merge_case(f, c));
    // Bytes added to the gauges on the way through the pipeline must all have been taken off again
    // by the end of the run.
    EXPECT_EQ(f.metrics->gauges_total(), 0u);
  }
}

TEST(PeerSendPipeline, OlderEpochIsWrittenButNotCounted) {
  Fixture f;
  // The counters are at epoch 5, so the transfer made under 4 belongs to an earlier measuring
  // period and the one made under 5 to the current one.
  f.metrics->metrics_epoch = 5;
  run([&]() -> rt::Task<void> {
    auto p = co_await f.pipeline(Mode::Pass);
    {
      auto t_ = make_transfer({"old-1"}, 1000, 4);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    {
      auto t_ = make_transfer({"new-1"}, 1000, 5);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    // Two transfers are written but the count must stop at 1; the write log below confirms that
    // the older one went out too.
    CO_ASSERT(co_await f.until([&] { return f.metrics->send_count.load() == 1; }));
    CO_ASSERT(co_await f.until([&] { return f.log->writes.size() == 2; }));
    EXPECT_EQ(f.metrics->keys_sent.load(), 1u);
    // The map is guarded by its own mutex, which has to be held even for reading. Entries are
    // named by key prefix, so new-1 is found under "new".
    std::lock_guard<std::mutex> lock(f.metrics->transfer_prefixes.mutex);
    EXPECT_EQ(f.metrics->transfer_prefixes.map.count("new"), 1u);
    EXPECT_EQ(f.metrics->transfer_prefixes.map.count("old"), 0u);
  }());
}

// ---- failures ---------------------------------------------------------------------------------

TEST(PeerSendPipeline, WriteErrorReportsEveryMergedKeyOnceThenAlreadyFailed) {
  Fixture f;
  LogCapture capture;
  // Declared outside the coroutine so that the pipeline is still there when the checks after run()
  // are made.
  std::shared_ptr<PeerSendPipeline> p;
  run([&]() -> rt::Task<void> {
    p = co_await f.pipeline(Mode::Fail);
    // Holding the permit lets both transfers queue up, so that they share the one write that
    // fails.
    auto held = f.limiter->try_acquire();
    {
      auto t_ = make_transfer({"a-0", "a-1"}, 1000);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    {
      auto t_ = make_transfer({"b-0"}, 1000);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    CO_ASSERT(co_await f.all_compressed(2));
    held.reset();
    CO_ASSERT(co_await f.until([&] { return p->dead->load(); }));
    {
      auto t_ = make_transfer({"c-0"}, 1000);
      // Submitting to a dead pipeline still returns true. The sender learns of the failure from
      // the report in the outbound queue.
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    // Two reports are expected: one for the merged batch of three keys and one for the late
    // transfer.
    CO_ASSERT(co_await f.until([&] { return f.outbound.second.size() == 2; }));
  }());
  auto fails = f.failures();
  ASSERT_EQ(fails.size(), 2u);
  // The merged report lists keys in the order they were submitted, across the border between the
  // two transfers.
  EXPECT_EQ(names(fails[0].keys), (std::vector<std::string>{"a-0", "a-1", "b-0"}));
  EXPECT_EQ(fails[0].reason, "write failed: Io(\"boom\")");
  EXPECT_EQ(fails[0].from_worker.view(), "inproc://self");
  EXPECT_EQ(fails[0].to_worker.view(), "inproc://peer");
  EXPECT_EQ(names(fails[1].keys), (std::vector<std::string>{"c-0"}));
  EXPECT_EQ(fails[1].reason, "peer send pipeline already failed");
  // One attempt in total: the late transfer c-0 was turned away before it reached the connection.
  EXPECT_EQ(f.log->writes.size(), 1u);
  EXPECT_EQ(f.log->closes, 1);
  EXPECT_EQ(capture.layer->with_prefix("Pipeline write to inproc://peer failed: Io(\"boom\")").size(), 1u);
  EXPECT_EQ(f.metrics->send_count.load(), 0u);
  // Failed transfers give their bytes back to the gauges just as written ones do.
  EXPECT_EQ(f.metrics->gauges_total(), 0u);
}

TEST(PeerSendPipeline, StalledWriteTimesOutUnderTheLimit) {
  Fixture f;
  LogCapture capture;
  run([&]() -> rt::Task<void> {
    PipelineOptions o;
    // Short enough to keep the test quick; it replaces the 30 s default that the parser falls back
    // to.
    o.send_timeout = settings::Duration::from_millis(20);
    auto p = co_await f.pipeline(Mode::Stall, o);
    {
      auto t_ = make_transfer({"s-0"}, 1000);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    // The report is the last effect waited for; the dead flag must already be set by the time it
    // is queued.
    CO_ASSERT(co_await f.until([&] { return f.outbound.second.size() == 1; }));
    EXPECT_TRUE(p->dead->load());
  }());
  auto fails = f.failures();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].reason, "write timed out after 20ms");
  EXPECT_EQ(f.log->closes, 1);
  EXPECT_EQ(f.log->in_flight, 0);  // the abandoned write has stopped
  EXPECT_EQ(capture.layer->with_prefix("Pipeline write to inproc://peer timed out after 20ms").size(), 1u);
}

TEST(PeerSendPipeline, FailedCompressionJobReportsItsKeysAtOnce) {
  Fixture f;
  LogCapture capture;
  run([&]() -> rt::Task<void> {
    PipelineOptions o;
    // Atomic because jobs may run on either of the two pool threads. The lambda holds it by
    // reference, and the wait at the end keeps it alive until both are done.
    std::atomic<int> calls{0};
    o.precompress = [&](std::span<const KeyedValue> v,
                        std::span<const std::optional<velmor_comm::CompressionEstimates>> e, double bw) {
      // Only the first call throws, so the second transfer shows whether the pipeline survives a
      // failed job.
      if (calls++ == 0) throw std::runtime_error("codec exploded");
      return testing_util::raw_precompress(v, e, bw);
    };
    auto p = co_await f.pipeline(Mode::Pass, o);
    {
      auto t_ = make_transfer({"f-0", "f-1"}, 1000);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    {
      auto t_ = make_transfer({"ok-0"}, 1000);
      CO_ASSERT(co_await p->submit(std::move(t_)));
    }
    // Just one write is counted, the one for ok-0, because the failed transfer has nothing left to
    // write.
    CO_ASSERT(co_await f.until([&] { return f.metrics->send_count.load() == 1; }));
  }());
  auto fails = f.failures();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(names(fails[0].keys), (std::vector<std::string>{"f-0", "f-1"}));
  EXPECT_EQ(fails[0].reason, "compression failed: codec exploded");
  // A compression failure costs only its own transfer, whereas a write error ends the whole
  // pipeline.
  EXPECT_EQ(f.log->writes, (std::vector<std::vector<std::string>>{{"ok-0"}}));
  EXPECT_EQ(capture.layer->with_prefix("Peer send compression job failed: codec exploded").size(), 1u);
  EXPECT_EQ(f.metrics->gauges_total(), 0u);
}

// ---- what compression is given ----------------------------------------------------------------

struct Seen {
  std::vector<velmor_comm::CompressionEstimates> estimates;
  // Starts at -1, a value no real bandwidth has, so a step that was never called is easy to tell
  // apart.
  double bandwidth = -1;
};

rt::Task<void> compress_inputs(Fixture& f, Seen& seen) {
  PipelineOptions o;
  o.precompress = [&seen](std::span<const KeyedValue> v,
                          std::span<const std::optional<velmor_comm::CompressionEstimates>> e, double bw) {
    // value() throws on an empty entry, so the test also requires that every key comes with an
    // estimate.
    for (const auto& x : e) seen.estimates.push_back(x.value());
    seen.bandwidth = bw;
    return testing_util::raw_precompress(v, e, bw);
  };
  auto p = co_await f.pipeline(Mode::Pass, o);
  {
    auto t_ = make_transfer({"known-1", "fresh-1"}, 100);
    CO_ASSERT(co_await p->submit(std::move(t_)));
  }
  // Waiting for the write guarantees that compression has finished with `seen` before the caller
  // reads it.
  CO_ASSERT(co_await f.until([&f] { return f.metrics->send_count.load() == 1; }));
}

TEST(PeerSendPipeline, CompressionGetsPrefixEstimatesColdRatiosAndTheBandwidthOverride) {
  const double cold = velmor_comm::get_cold_ratio();
  settings::set("VELMOR_NET_BANDWIDTH_GBPS", "2.5");
  settings::reset_for_tests();
  Fixture f;
  // A measured value far from the override, so that the bandwidth check shows which of the two was
  // used.
  f.metrics->measured_net_bandwidth = 1e6;
  f.metrics->compression_estimates.map["known"].lz4 = 0.3;
  Seen seen;
  run(compress_inputs(f, seen));
  settings::unset("VELMOR_NET_BANDWIDTH_GBPS");
  settings::reset_for_tests();
  // The setting counts in units of 1e9, so "2.5" must arrive as 2.5e9 and not as the measured 1e6.
  EXPECT_EQ(seen.bandwidth, 2.5e9);
  ASSERT_EQ(seen.estimates.size(), 2u);
  // The prefix "known" has only an LZ4 estimate; the other three codecs are filled in with the
  // cold ratio. The unseen prefix "fresh" gets it for all four.
  EXPECT_EQ(seen.estimates[0], (velmor_comm::CompressionEstimates{0.3, cold, cold, cold}));
  EXPECT_EQ(seen.estimates[1], (velmor_comm::CompressionEstimates{cold, cold, cold, cold}));
}

// ---- the shared write limiter -----------------------------------------------------------------

TEST(PeerSendPipeline, OnePermitSharedByTwoPipelinesNeverWritesTwiceAtOnce) {
  Fixture f;
  run([&]() -> rt::Task<void> {
    PipelineOptions o;
    // With merging off, the eight transfers need eight separate writes, which gives the limiter
    // more chances to be wrong.
    o.merge_bytes = 0;
    // Both pipelines write to the same log, so the peak counts writes across the two connections,
    // and the 2 ms delay leaves room for an overlap.
    auto p1 = co_await f.pipeline(Mode::Pass, o, f.log, std::chrono::milliseconds(2));
    auto p2 = co_await f.pipeline(Mode::Pass, o, f.log, std::chrono::milliseconds(2));
    for (int i = 0; i < 4; ++i) {
      {
      auto t_ = make_transfer({"p1-" + std::to_string(i)}, 1000);
      CO_ASSERT(co_await p1->submit(std::move(t_)));
    }
      {
      auto t_ = make_transfer({"p2-" + std::to_string(i)}, 1000);
      CO_ASSERT(co_await p2->submit(std::move(t_)));
    }
    }
    CO_ASSERT(co_await f.until([&] { return f.metrics->send_count.load() == 8; }));
  }());
  EXPECT_EQ(f.log->writes.size(), 8u);
  EXPECT_EQ(f.log->max_in_flight, 1);
}

// ---- recording --------------------------------------------------------------------------------

CompressedTransfer lz4_batch(const std::string& key, const std::string& consumer_prefix) {
  CompressedTransfer b;
  SerializedValue v;
  b.values.emplace_back(TaskKey(key), std::move(v), 100);
  b.keys.emplace_back(key);
  // Without a consumer prefix the write is recorded under the key's own prefix, as the checks on
  // "seen" show.
  if (!consumer_prefix.empty()) b.consumer_prefixes.emplace_back(consumer_prefix);
  b.precompressed.compressed.push_back({});
  b.precompressed.logical_sizes.push_back(100);
  b.precompressed.wire_sizes.push_back(40);
  velmor_core::CodecBuckets cb;
  // Index 1 is the LZ4 bucket, so the ratio derived from it goes into the lz4 estimate.
  cb.logical[1] = 100;
  cb.wire[1] = 40;
  cb.count[1] = 1;
  b.precompressed.codecs.push_back(cb);
  b.precompressed.estimates.push_back(std::nullopt);
  b.precompressed.total_bytes = 100;
  // The fields are positional. The 10 and 20 enclose the first queue wait, and 30 is where the
  // wait for the write begins, which ends at the 40 in WriteTimes.
  b.timings.push_back(TransferTiming{1, 100, 40, 10, 0, 0, 20, 30});
  return b;
}

TEST(RecordSuccessfulWrite, FoldsCompressionSamplesIntoEstimates) {
  MetricsCounters m;
  record_successful_write(m, lz4_batch("fresh-1", ""), WriteTimes{40, 50});
  // The first sample of a prefix is taken as it is: 40 / 100 = 0.4. Codecs without a sample stay
  // empty.
  EXPECT_EQ(m.compression_estimates.map.at("fresh").lz4, 0.4);
  EXPECT_FALSE(m.compression_estimates.map.at("fresh").zstd.has_value());

  m.compression_estimates.map["seen"].lz4 = 0.8;
  record_successful_write(m, lz4_batch("seen-1", ""), WriteTimes{40, 50});
  // A later sample counts for a quarter: 0.75 x 0.8 + 0.25 x 0.4 = 0.7.
  EXPECT_DOUBLE_EQ(*m.compression_estimates.map.at("seen").lz4, 0.7);

  // No LZ4 bytes and no final estimates: the estimate stays.
  CompressedTransfer raw = lz4_batch("seen-2", "");
  raw.precompressed.codecs[0] = velmor_core::CodecBuckets{};
  record_successful_write(m, raw, WriteTimes{40, 50});
  EXPECT_DOUBLE_EQ(*m.compression_estimates.map.at("seen").lz4, 0.7);

  EXPECT_EQ(m.send_count.load(), 3u);
  EXPECT_EQ(m.bytes_sent.load(), 300u);
  // The third batch lost its codec buckets but kept its wire size of 40, so the total is 3 x 40.
  EXPECT_EQ(m.wire_bytes_sent.load(), 120u);
  EXPECT_EQ(m.send_queue_ns.load(), 30u);        // 3 x (20 - 10)
  EXPECT_EQ(m.send_write_queue_ns.load(), 30u);  // 3 x (40 - 30)
  const TransferPrefixMetrics& r = m.transfer_prefixes.map.at("seen");
  EXPECT_EQ(r.send_keys, 2u);
  // Two writes under "seen" at 50 - 40 = 10 ns each.
  EXPECT_EQ(r.send_write_ns, 20u);
  // Only the first of those two writes still had an LZ4 bucket, so its 40 bytes are all there is.
  EXPECT_EQ(r.codecs.wire[1], 40u);
}

TEST(RecordSuccessfulWrite, NewConsumerPrefixBeyondTheCapGoesToOther) {
  MetricsCounters m;
  // Indexing creates an empty entry for each label, which fills the table exactly to its cap
  // before the write is recorded.
  for (size_t i = 0; i < kMaxLabels; ++i) m.transfer_prefixes.map["p" + std::to_string(i)];
  record_successful_write(m, lz4_batch("k-1", "brand-new"), WriteTimes{40, 50});
  EXPECT_EQ(m.transfer_prefixes.map.count("brand-new"), 0u);
  EXPECT_EQ(m.transfer_prefixes.map.at(std::string(kOtherLabel)).send_keys, 1u);
  // This table is keyed by consumer label and producer prefix together, and the replacement label
  // is used for the consumer half only: k-1 still appears as "k".
  EXPECT_EQ(m.transfer_source_prefixes.map.count({std::string(kOtherLabel), "k"}), 1u);
  // The group statistics keep their own record.
  EXPECT_EQ(m.transfer_groups.map.size(), 1u);
  EXPECT_EQ(m.transfer_groups.map.count(std::string(kOtherLabel)), 0u);
}

// ---- in process ------------------------------------------------------------------------------

// Workers of one process hand values over as they are: no compression, no frames, the
// receiver's buffers are the sender's bytes; the write is accounted as a raw one.
TEST(PeerSendPipeline, InProcessSiblingsShareTheValuesBytes) {
  // The connection goes to the pipeline without a TestComm around it, and the fixture's pipeline()
  // is not used.
  Fixture f;
  run([&]() -> rt::Task<void> {
    auto listener = (co_await f.transport.listen("inproc://sibling")).value();
    auto near = (co_await f.transport.connect("inproc://sibling")).value();
    auto far = (co_await (co_await listener->accept()).value()).value();
    velmor_comm::peer_registered(*far);  // transfers pass only once the accepted peer has registered
    PipelineOptions o;
    o.pool = f.pool;
    // The step works normally but counts its calls, so the zero checked below proves that the
    // pipeline never asked for compression.
    o.precompress = [&f](std::span<const KeyedValue> v,
                         std::span<const std::optional<velmor_comm::CompressionEstimates>> e, double bw) {
      ++f.compressed_calls;
      return testing_util::raw_precompress(v, e, bw);
    };
    // Awaited on its own: GCC 12 mishandles temporaries of a call that also awaits.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    auto p = PeerSendPipeline::create(ex, std::move(near), f.metrics, f.outbound.first, TaskKey("inproc://self"),
                                      f.limiter, o);
    PreparedTransfer t = make_transfer({"sib-0"}, 300000, 0, 9);
    // Taken before the transfer is moved away. Holding the handle also keeps the memory alive, so
    // an equal address later cannot come from a reused block.
    const velmor_core::SharedBytes sent = std::get<1>(t.values[0]).buffers[0];
    CO_ASSERT(co_await p->submit(std::move(t)));
    auto m = co_await far->recv();
    CO_ASSERT(m.ok());
    auto* tw = std::get_if<Message::ToWorker>(&m.value());
    CO_ASSERT(tw != nullptr);
    auto* rd = std::get_if<velmor_core::to_worker::ReceiveData>(&tw->msg);
    CO_ASSERT(rd != nullptr && rd->keys.size() == 1);
    // Addresses are compared, not contents: equal bytes in a different place would mean that a
    // copy was made.
    EXPECT_EQ(std::get<1>(rd->keys[0]).buffers.at(0).data(), sent.data());
    EXPECT_EQ(std::get<1>(rd->keys[0]).header, (velmor_core::Bytes{1, 2, 3}));
    CO_ASSERT(co_await f.until([&] { return f.metrics->send_count.load() == 1; }));
    EXPECT_EQ(f.compressed_calls.load(), 0);
    EXPECT_EQ(f.metrics->bytes_sent.load(), 300003u);
  }());
  EXPECT_TRUE(f.failures().empty());
}

// ---- over TCP ---------------------------------------------------------------------------------

TEST(PeerSendPipeline, OneTransferOverTcpLoopback) {
  Fixture f;
  run([&]() -> rt::Task<void> {
    velmor_comm::TcpTransport tcp;
    // Port 0 lets the system choose a free port; the real address is read back from the listener.
    auto listener = (co_await tcp.listen("127.0.0.1:0")).value();
    const std::string addr(listener->address());
    auto near = co_await tcp.connect(addr);
    CO_ASSERT(near.ok());
    auto far = (co_await (co_await listener->accept()).value()).value();
    velmor_comm::peer_registered(*far);  // transfers pass only once the accepted peer has registered
    PipelineOptions o;
    o.pool = f.pool;
    // Awaited on its own: GCC 12 mishandles temporaries of a call that also awaits.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    auto p = PeerSendPipeline::create(ex, std::move(near).value(), f.metrics,
                                      f.outbound.first, TaskKey("inproc://self"), f.limiter, o);
    PreparedTransfer t = make_transfer({"tcp-0", "tcp-1"}, 300000, 0, 7);
    // Replaces the made-up in-process name with the address that was really connected to.
    t.target = TaskKey(addr);
    CO_ASSERT(co_await p->submit(std::move(t)));
    auto m = co_await far->recv();
    CO_ASSERT(m.ok());
    auto* tw = std::get_if<Message::ToWorker>(&m.value());
    CO_ASSERT(tw != nullptr);
    auto* rd = std::get_if<velmor_core::to_worker::ReceiveData>(&tw->msg);
    CO_ASSERT(rd != nullptr);
    CO_ASSERT(rd->keys.size() == 2);
    EXPECT_EQ(rd->from_worker.view(), "inproc://self");
    EXPECT_EQ(std::get<0>(rd->keys[1]).view(), "tcp-1");
    EXPECT_EQ(std::get<1>(rd->keys[1]).header, (velmor_core::Bytes{1, 2, 3}));
    // The fill byte is 7, so a buffer that was only allocated and left at zero would not pass.
    EXPECT_EQ(std::get<1>(rd->keys[1]).buffers.at(0), velmor_core::Bytes(300000, 7));
    CO_ASSERT(co_await f.until([&] { return f.metrics->send_count.load() == 1; }));
    EXPECT_EQ(f.metrics->keys_sent.load(), 2u);
  }());
  EXPECT_TRUE(f.failures().empty());
}

}  // namespace transfer_test
}  // namespace velmor_worker
