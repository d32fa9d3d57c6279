// Cost of a log call site: disabled everywhere, disabled on this thread only, a terminal line,
// and a captured event; a per-key line captured eagerly and deferred, and the read of captured
// entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/keys.hpp"
#include "core/logs.hpp"

namespace vlog = velmor_base::log;
using velmor_core::logs::LogCaptureLayer;
using velmor_core::logs::LogSource;

namespace {

// Gives the terminal layer a real write system call per line without any terminal's drawing cost
// in the figures.
class DevNullSink final : public vlog::Sink {
 public:
  DevNullSink() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNullSink() override { ::close(fd_); }
  // The write's result is handed to the benchmark library only so that it counts as used; a failed
  // write goes unreported.
  void write_line(std::string_view line) override { benchmark::DoNotOptimize(::write(fd_, line.data(), line.size())); }

 private:
  int fd_;
};

// Debug lies below both thresholds, so the loop shows what a call site costs when neither layer
// wants its event.
void BM_LogDisabledSite(benchmark::State& state) {
  // A host pipeline as the services run it: terminal errors only, capture at info.
  auto [capture, rx] = LogCaptureLayer::create(LogSource::scheduler());
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::errors_only(), false, std::make_shared<DevNullSink>()),
       capture});
  std::uint64_t i = 0;
  for (auto _ : state) {
    VELMOR_DEBUG("velmor_comm::tcp", "frame written", ("bytes", ++i), ("peer", "tcp://127.0.0.1:1"));
    // Acts as a compiler barrier, so that a call site which does almost nothing still runs once
    // per iteration.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDisabledSite);

void BM_LogWantedElsewhereOnly(benchmark::State& state) {
  // Another thread captures info events; this thread has no pipeline of its own.
  auto [capture, rx] = LogCaptureLayer::create(LogSource::scheduler());
  // A two-way handshake: ready tells this thread that the other pipeline is installed, so timing
  // never starts before it, and stop lets the other thread finish.
  std::atomic<bool> stop{false}, ready{false};
  // The thread gets its own copy of the capture layer but uses stop and ready by reference, so it
  // has to be joined before those locals go away.
  std::thread other([&, layer = capture] {
    auto g = vlog::install_thread_pipeline({layer});
    ready = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!ready) std::this_thread::yield();
  std::uint64_t i = 0;
  for (auto _ : state) {
    VELMOR_INFO("velmor_comm::tcp", "frame written", ("bytes", ++i));
    benchmark::ClobberMemory();
  }
  // Must come before the join: the other thread sleeps in a loop until it sees this flag, and the
  // join would otherwise wait forever.
  stop = true;
  other.join();
}
BENCHMARK(BM_LogWantedElsewhereOnly);

void BM_LogTerminalLine(benchmark::State& state) {
  // The terminal layer is the only one installed, so no capture cost mixes in. The benchmark
  // argument switches colour: 0 is plain, 1 is coloured.
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("info"), state.range(0) != 0,
                                             std::make_shared<DevNullSink>())});
  std::uint64_t i = 0;
  for (auto _ : state) {
    VELMOR_INFO("velmor_comm::tcp", "connection closed", ("peer", "tcp://127.0.0.1:8786"), ("bytes", ++i),
                ("ratio", 0.25));
  }
}
BENCHMARK(BM_LogTerminalLine)->Arg(0)->Arg(1)->ArgName("colour");

void BM_LogCapturedEvent(benchmark::State& state) {
  auto [capture, rx] = LogCaptureLayer::create(LogSource::worker("tcp://127.0.0.1:40000"));
  auto guard = vlog::install_thread_pipeline({capture});
  std::uint64_t i = 0;
  for (auto _ : state) {
    VELMOR_INFO("scheduling", "task placed", ("n", ++i));
    // The mask is zero at each multiple of 512 (512, 1024, ...), and the queue is emptied then so
    // that it cannot grow with the iteration count. This drain is inside the timed region, so its
    // cost is spread over the captured events.
    if ((i & 511) == 0) {
      while (auto e = rx.try_recv()) benchmark::DoNotOptimize(e);
    }
  }
}
BENCHMARK(BM_LogCapturedEvent);

}  // namespace

namespace {

// Formats one prebuilt event again and again, which leaves out the call site, the filter and the
// sink; the difference from the plain terminal line row is roughly their share.
void BM_LogTerminalFormatOnly(benchmark::State& state) {
  const vlog::Field fields[] = {vlog::make_field("peer", "tcp://127.0.0.1:8786"), vlog::make_field("bytes", 123456u),
                                vlog::make_field("ratio", 0.25)};
  // Built once outside the loop, so every iteration formats the same timestamp and reading the
  // clock is not measured.
  const vlog::Event event{vlog::Level::Info, "velmor_comm::tcp", "connection closed", fields,
                          std::chrono::system_clock::now()};
  std::string line;
  for (auto _ : state) {
    // Clearing normally keeps the string's capacity, so after the first iteration the line is
    // rebuilt without a new allocation.
    line.clear();
    vlog::format_terminal_line(event, false, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LogTerminalFormatOnly);

}  // namespace

// The per-key line of a client's request for results, as the scheduler captures it, written
// eagerly (the text made at the call site) and deferred (made when read); and the read of one
// captured entry. Ratios between the rows compare; the queue is drained every 512 events.
namespace {

using Key = velmor_core::TaskKey;

std::string shown(std::string_view s) { return velmor_base::escape_line_cut(s); }

// Shared body of the eager and deferred rows: the pipeline, keys and draining are the same for
// both, so their difference comes from emit alone.
template <typename Emit>
void capture_per_key(benchmark::State& state, Emit emit) {
  auto [capture, rx] = LogCaptureLayer::create(LogSource::scheduler());
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::errors_only(), false, std::make_shared<DevNullSink>()),
       capture});
  const Key client("client-0-5f0e3c2a9b7d1e4f");
  const Key worker("inproc://0/worker-3");
  // The 512 keys are made before timing starts. The count is a power of two, which lets a mask
  // pick the key below.
  std::vector<Key> keys;
  for (int i = 0; i < 512; ++i)
    keys.emplace_back(fmt::format("inc-0-5f0e3c2a9b7d1e4f-{}", i));
  velmor_core::logs::LogBuffer buffer(1024);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Uses the counter before it is advanced: at i = 511 the last key is emitted, then the counter
    // becomes 512, the queue is drained and the next call starts again at key 0.
    emit(keys[i & 511], client, worker);
    if ((++i & 511) == 0) {
      // Draining is kept off the clock, so the rows show only what the emitting thread pays.
      state.PauseTiming();
      rx.drain_into(buffer);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CapturePerKeyEager(benchmark::State& state) {
  // The text, including the escaping of three keys, is made inside the timed call.
  capture_per_key(state, [](const Key& key, const Key& client, const Key& worker) {
    VELMOR_INFO("client", fmt::format("ClientDesires for key {} (client {}): state={}, sending GetData to {}",
                                      shown(key.view()), shown(client.view()), "processing", shown(worker.view())));
  });
}
BENCHMARK(BM_CapturePerKeyEager);

void BM_CapturePerKeyDeferred(benchmark::State& state) {
  capture_per_key(state, [](const Key& key, const Key& client, const Key& worker) {
    // The keys are captured by value because the text may be made after this call has returned.
    // Only the copies and the closure are paid for here, not the formatting.
    VELMOR_INFO("client", vlog::later([key, client, worker] {
                  return fmt::format("ClientDesires for key {} (client {}): state={}, sending GetData to {}",
                                     shown(key.view()), shown(client.view()), "processing", shown(worker.view()));
                }));
  });
}
BENCHMARK(BM_CapturePerKeyDeferred);

// Reading: a query that turns every held entry (deferred texts) into a LogEntry.
void BM_CapturedEntryRead(benchmark::State& state) {
  auto [capture, rx] = LogCaptureLayer::create(LogSource::scheduler());
  velmor_core::logs::LogBuffer buffer(1000);
  const Key client("client-0-5f0e3c2a9b7d1e4f");
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner scope ends the guard's life before the drain and the timed query, so the
      // pipeline is installed only while events are produced.
      auto guard = vlog::install_thread_pipeline({capture});
      for (int i = 0; i < 1000; ++i) {
        const Key key(fmt::format("inc-0-{}", i));
        VELMOR_INFO("client", vlog::later([key, client] {
                      return fmt::format("Forwarding TaskResult for key {} to client {} ({} bytes)", shown(key.view()),
                                         shown(client.view()), 21);
                    }));
      }
    }
    // Still untimed: the timed part is the query alone. Events per iteration, buffer size and
    // query limit are all 1000, so change them together.
    rx.drain_into(buffer);
    state.ResumeTiming();
    benchmark::DoNotOptimize(buffer.query(velmor_core::logs::LogFilter{.limit = 1000}));
  }
  // Scales the rate to entries rather than queries, as each iteration reads 1000 of them.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CapturedEntryRead);

}  // namespace
