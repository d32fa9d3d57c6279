// Peer sends over TCP loopback:
//  - 256 MiB as 256 transfers of one 1 MiB value through a send pipeline (random bytes and
//    smooth float64) against a plain blocking write/read loop of the same bytes on a socket
//    pair over 127.0.0.1;
//  - transfers of 4 KiB per second with merging on (the default merge size) and off.
// The destination reads data-transfer frames without decompressing them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "comm/tcp.hpp"
#include "core/messages.hpp"
#include "worker/transfer.hpp"

namespace {

namespace rt = velmor_base::rt;
using velmor_core::Bytes;
using velmor_core::TaskKey;
using velmor_worker::PreparedTransfer;

constexpr size_t kMiB = size_t{1} << 20;
using BenchClock = std::chrono::steady_clock;

// Only whole 8-byte words are written, n / 8 of them, so n should be a multiple of 8; the callers
// pass 1 MiB and 4096. The same n, smooth and seed give the same bytes on each call. In smooth
// mode the seed only shifts the phase of the sine.
Bytes value_bytes(size_t n, bool smooth, uint64_t seed) {
  Bytes b(n);
  std::mt19937_64 g(seed);
  for (size_t i = 0; i < n / 8; ++i) {
    uint64_t bits;
    if (smooth) {
      // The values stay between 275 and 285, and neighbours differ by at most about 0.005 (a step
      // of 0.001 rad times 5). The sign and exponent bits are therefore the same in every double,
      // which gives a compressor repetition to find.
      const double v = std::sin(static_cast<double>(i + seed) * 0.001) * 5 + 280;
      std::memcpy(&bits, &v, 8);
    } else {
      bits = g();
    }
    std::memcpy(b.data() + 8 * i, &bits, 8);
  }
  return b;
}

// Every transfer carries the same payload under its own key, "bench-0", "bench-1" and so on. The
// content is generated once and reused, so the cost of building does not include count runs of the
// generator.
std::vector<PreparedTransfer> make_transfers(size_t count, size_t bytes, bool smooth) {
  const Bytes base = value_bytes(bytes, smooth, 42);
  std::vector<PreparedTransfer> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    PreparedTransfer t;
    velmor_core::SerializedValue v;
    v.header = {1, 2, 3, 4};
    v.buffers.push_back(base);
    // Matches the 8-byte words that value_bytes writes, doubles or random integers.
    v.buffer_itemsizes.push_back(8);
    const std::string key = "bench-" + std::to_string(i);
    t.values.emplace_back(TaskKey(key), std::move(v), static_cast<int64_t>(bytes));
    t.keys.emplace_back(key);
    t.target = TaskKey("peer");
    t.from = TaskKey("self");
    // Payload plus the 4 header bytes: 1048580 for a 1 MiB value. The size given with the value
    // above leaves the header out.
    t.total_bytes = bytes + 4;
    out.push_back(std::move(t));
  }
  return out;
}

// The two sums come from the pipeline's counters and secs from the wall clock, so they need not
// add up to it.
struct RunFigures {
  double secs = 0;            // first submission to the last key read by the destination
  double compress_secs = 0;   // summed compression time
  double write_secs = 0;      // summed write time
  uint64_t writes = 0;
};

// Sends `transfers` through one pipeline to a destination on another thread.
RunFigures pipeline_run(std::vector<PreparedTransfer> transfers, std::optional<uint64_t> merge_bytes) {
  // Static, so all runs share one pool and its setup is not repeated for each iteration.
  static auto pool = std::make_shared<rt::BlockingPool>("bench-xfer", 4);
  // The destination gets a loop on a thread of its own, so its reads do not take turns with the
  // sender's coroutines on one thread.
  auto receiver_loop = rt::LoopThread::start("bench-recv").value();
  auto loop = rt::make_loop();
  const size_t expected = transfers.size();
  // The inputs are passed as parameters, which a coroutine keeps in its own frame. receiver_loop
  // is passed by reference and stays valid because block_on returns before this function's locals
  // are destroyed.
  return rt::block_on(*loop, [](std::vector<PreparedTransfer> ts, size_t expected, rt::LoopThread& rl,
                                std::optional<uint64_t> merge) -> rt::Task<RunFigures> {
    velmor_comm::TcpTransport tcp;
    auto [addr_tx, addr_rx] = rt::make_queue<std::string>();
    auto [done_tx, done_rx] = rt::make_queue<int>();
    // This coroutine outlives the statement that starts it, while the lambda object does not. The
    // lambda therefore captures nothing and receives both senders and the count by value.
    rt::spawn_detached(rl.executor(), [](rt::Sender<std::string> addr, rt::Sender<int> done,
                                         size_t expected) -> rt::Task<void> {
      velmor_comm::TcpTransport t;
      // Port 0 lets the kernel choose a free port, so the usable address is known only after
      // listening has begun.
      auto listener = (co_await t.listen("127.0.0.1:0")).value();
      // This has to come before the accept: the sender waits for the address before it connects,
      // and the accept waits for that connection.
      addr.push(std::string(listener->address()));
      auto comm = (co_await (co_await listener->accept()).value()).value();
      // Keys are counted rather than frames, because a merged frame can hold several transfers.
      // Twenty transfers in one frame advance the count by 20.
      size_t keys = 0;
      while (keys < expected) {
        auto m = co_await comm->recv_raw();
        // A failed receive ends the loop early, but `done` is still pushed below, so the sender is
        // not left waiting.
        if (!m.ok()) break;
        if (auto* d = std::get_if<velmor_comm::CompressedReceiveData>(&m.value().v)) keys += d->keys.size();
      }
      done.push(1);
    }(std::move(addr_tx), std::move(done_tx), expected));
    const std::string addr = *co_await addr_rx.recv();
    auto comm = (co_await tcp.connect(addr)).value();
    auto metrics = std::make_shared<velmor_worker::MetricsCounters>();
    auto [out_tx, out_rx] = rt::make_queue<velmor_worker::OutboundMessage>();
    velmor_worker::PipelineOptions o;
    o.pool = pool;
    // An empty option keeps the pipeline's default merge size, and 0 turns merging off.
    o.merge_bytes = merge;
    // Awaited on its own: GCC 12 mishandles temporaries of a call that also awaits.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    auto p = velmor_worker::PeerSendPipeline::create(ex, std::move(comm),
                                                     metrics, out_tx, TaskKey("self"),
                                                     std::make_shared<rt::Semaphore>(1), o);
    // The clock starts after the connection and the pipeline exist, so neither is part of secs.
    const auto start = BenchClock::now();
    for (auto& t : ts) co_await p->submit(std::move(t));
    co_await done_rx.recv();
    RunFigures f;
    // Taken before the polling below, whose 1 ms sleeps would otherwise be counted.
    f.secs = std::chrono::duration<double>(BenchClock::now() - start).count();
    // The last write is recorded just after the destination has read it.
    for (int i = 0; i < 1000 && metrics->keys_sent.load() < expected; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
    // The counters are read only after the wait above. That wait gives up after 1000 tries, about
    // a second, so a stalled counter cannot hang the run.
    f.compress_secs = static_cast<double>(metrics->compress_ns.load()) / 1e9;
    f.write_secs = static_cast<double>(metrics->send_ns.load()) / 1e9;
    f.writes = metrics->send_count.load();
    co_return f;
  }(std::move(transfers), expected, *receiver_loop, merge_bytes));
}

void BM_PeerSendPipeline(benchmark::State& state) {
  const bool smooth = state.range(0) == 1;
  RunFigures sum;
  for (auto _ : state) {
    // Built anew for each iteration because pipeline_run consumes the vector. Only f.secs is
    // reported as the iteration time, so building is not measured.
    auto ts = make_transfers(256, kMiB, smooth);
    const RunFigures f = pipeline_run(std::move(ts), std::nullopt);
    state.SetIterationTime(f.secs);
    sum.compress_secs += f.compress_secs;
    sum.write_secs += f.write_secs;
  }
  // The sums cover all iterations, so they are divided to give a mean: 1.5 s of compression over 3
  // runs is shown as 500 ms.
  const double runs = static_cast<double>(state.iterations());
  state.counters["compress_ms"] = sum.compress_secs * 1e3 / runs;
  state.counters["write_ms"] = sum.write_secs * 1e3 / runs;
  // Counts the bytes before compression, so a compressible payload can show a rate above what the
  // socket carried.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 256 * kMiB));
  state.SetLabel(smooth ? "smooth float64, logical bytes" : "random bytes");
}
BENCHMARK(BM_PeerSendPipeline)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: the same 256 MiB written in 1 MiB calls on one thread and read on another.
void BM_RawSocketLoop(benchmark::State& state) {
  // Same size, mode and seed as the random payload of the pipeline benchmark, so both send
  // identical bytes.
  const Bytes chunk = value_bytes(kMiB, false, 42);
  for (auto _ : state) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls, 1);
    // The bind above left the port at 0, so the address is read back to learn which port the
    // kernel assigned before connecting to it.
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    // One thread can connect and then accept, because the kernel completes the handshake against
    // the listen backlog without waiting for accept.
    int w = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int r = ::accept(ls, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(w, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const size_t total = 256 * kMiB;
    const auto start = BenchClock::now();
    std::thread reader([r, total] {
      // A 256 KiB scratch buffer is overwritten by each read; the bytes are only counted, not
      // kept.
      std::vector<uint8_t> buf(262144);
      size_t got = 0;
      while (got < total) {
        const ssize_t n = ::read(r, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t i = 0; i < 256; ++i) {
      // A blocking write may take fewer bytes than asked, so `off` marks where the next call
      // resumes within the chunk.
      size_t off = 0;
      while (off < chunk.size()) {
        const ssize_t n = ::write(w, chunk.data() + off, chunk.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    // Joined before the clock is read, so the time runs until the last byte has been read and not
    // merely written.
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(BenchClock::now() - start).count());
    ::close(w);
    ::close(r);
    ::close(ls);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 256 * kMiB));
}
BENCHMARK(BM_RawSocketLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Transfers of 4 KiB per second; Arg(1) merges with the default size, Arg(0) never merges.
void BM_SmallTransfers(benchmark::State& state) {
  const bool merge = state.range(0) == 1;
  // 20000 transfers of 4096 bytes are about 78 MiB per iteration.
  constexpr size_t kCount = 20000;
  uint64_t writes = 0;
  for (auto _ : state) {
    auto ts = make_transfers(kCount, 4096, true);
    const RunFigures f =
        pipeline_run(std::move(ts), merge ? std::optional<uint64_t>() : std::optional<uint64_t>(0));
    state.SetIterationTime(f.secs);
    writes += f.writes;
  }
  state.counters["writes_per_run"] = static_cast<double>(writes) / static_cast<double>(state.iterations());
  // kIsRate divides the total by the measured time, here the manual one: 60000 transfers over
  // three iterations that take 2 s in all give 30000 per second.
  state.counters["transfers_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCount), benchmark::Counter::kIsRate);
  state.SetLabel(merge ? "merging on" : "merging off");
}
BENCHMARK(BM_SmallTransfers)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
