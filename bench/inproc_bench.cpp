// In-process transport: round-trip latency between two event-loop threads, and
// one-way message rate (single sends and batches of 100).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime/loop.hpp"
#include "comm/inproc.hpp"

namespace {

namespace rt = velmor_base::rt;
using velmor_comm::ChannelTransport;
using velmor_comm::Comm;
using velmor_comm::Message;
using velmor_comm::Task;
using velmor_comm::TaskKey;

Message small_msg() {
  return Message::to_scheduler(
      velmor_core::SchedulerMessage(velmor_core::to_scheduler::RegisterClient{TaskKey("client-1")}));
}

// Echoes every message back, or (with `ack_every` > 0) answers once per that many.
Task<void> serve(ChannelTransport& t, std::size_t ack_every) {
  // The server end of the benchmark: it accepts one connection and serves that connection until a
  // receive fails.
  auto listener = (co_await t.listen("inproc://0")).value();
  auto conn = (co_await (co_await listener->accept()).value()).value();
  std::size_t seen = 0;
  for (;;) {
    auto batch = co_await conn->recv_batch(100);
    // A failed receive is the only way out of this loop.
    if (!batch.ok()) co_return;
    for (auto& m : *batch) {
      if (ack_every == 0) {
        // Testing for zero first also keeps the modulo below from dividing by zero.
        co_await conn->send(std::move(m));
      } else if (++seen % ack_every == 0) {
        // The count runs on across batches, so how messages are grouped does not matter: with
        // ack_every at 1000, messages 1000, 2000 and so on are answered.
        co_await conn->send(small_msg());
      }
    }
  }
}

// The server coroutine starts on another thread, so the first connect may come before its listen;
// every failure is retried after a yield.
Task<std::unique_ptr<Comm>> connect_when_ready(ChannelTransport& t) {
  for (;;) {
    auto c = co_await t.connect("inproc://0");
    if (c.ok()) co_return std::move(c).value();
    co_await rt::yield_now();
  }
}

template <typename Body>
void with_server(std::size_t ack_every, Body body) {
  // Declared first, so it is destroyed last: the server coroutine holds a reference to it.
  ChannelTransport t;
  auto server = rt::LoopThread::start("bench-srv").value();
  boost::asio::co_spawn(server->executor(), serve(t, ack_every), boost::asio::detached);
  auto loop = rt::make_loop();
  // Transport and body come in as reference parameters; both are locals of this function and
  // outlive the blocking call.
  rt::block_on(*loop, [](ChannelTransport& tr, Body& b) -> Task<void> {
    auto conn = co_await connect_when_ready(tr);
    co_await b(*conn);
  }(t, body));
  server->stop();
}

void BM_InprocRoundTrip(benchmark::State& state) {
  with_server(0, [&state](Comm& conn) -> Task<void> {
    for (auto _ : state) {
      co_await conn.send(small_msg());
      auto r = co_await conn.recv();
      benchmark::DoNotOptimize(r.ok());
    }
  });
  state.SetItemsProcessed(state.iterations());
}

// Must stay a multiple of 100, because the batched loop sends in steps of 100: 1000 gives 10 full
// batches, and the server's single acknowledgement then falls exactly at the end of each run.
constexpr std::size_t kPerIteration = 1000;

void BM_InprocOneWay(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  with_server(kPerIteration, [&state, batched](Comm& conn) -> Task<void> {
    for (auto _ : state) {
      if (batched) {
        for (std::size_t i = 0; i < kPerIteration; i += 100) {
          std::vector<Message> batch;
          batch.reserve(100);
          for (int j = 0; j < 100; ++j) batch.push_back(small_msg());
          co_await conn.send_batch(std::move(batch));
        }
      } else {
        for (std::size_t i = 0; i < kPerIteration; ++i) co_await conn.send(small_msg());
      }
      (void)co_await conn.recv();  // the server's acknowledgement of the whole run
    }
  });
  // Counts the messages sent, not iterations; acknowledgements are left out.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  state.SetLabel(batched ? "send_batch(100)" : "send");
}

}  // namespace

// Wall time is used because part of the work happens on the server's thread, which the calling
// thread's CPU time would miss.
BENCHMARK(BM_InprocRoundTrip)->UseRealTime();
BENCHMARK(BM_InprocOneWay)->Arg(0)->Arg(1)->UseRealTime();
