// Cost of a log call site: disabled everywhere, disabled on this thread only, a terminal line,
// and a captured event.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/log.hpp"
#include "core/logs.hpp"

namespace vlog = velmor_base::log;
using velmor_core::logs::LogCaptureLayer;
using velmor_core::logs::LogSource;

namespace {

class DevNullSink final : public vlog::Sink {
 public:
  DevNullSink() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNullSink() override { ::close(fd_); }
  void write_line(std::string_view line) override { benchmark::DoNotOptimize(::write(fd_, line.data(), line.size())); }

 private:
  int fd_;
};

void BM_LogDisabledSite(benchmark::State& state) {
  // A host pipeline as the services run it: terminal errors only, capture at info.
  auto [capture, rx] = LogCaptureLayer::create(LogSource::scheduler());
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::errors_only(), false, std::make_shared<DevNullSink>()),
       capture});
  std::uint64_t i = 0;
  for (auto _ : state) {
    VELMOR_DEBUG("velmor_comm::tcp", "frame written", ("bytes", ++i), ("peer", "tcp://127.0.0.1:1"));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDisabledSite);

void BM_LogWantedElsewhereOnly(benchmark::State& state) {
  // Another thread captures info events; this thread has no pipeline of its own.
  auto [capture, rx] = LogCaptureLayer::create(LogSource::scheduler());
  std::atomic<bool> stop{false}, ready{false};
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
  stop = true;
  other.join();
}
BENCHMARK(BM_LogWantedElsewhereOnly);

void BM_LogTerminalLine(benchmark::State& state) {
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
    if ((i & 511) == 0) {
      while (auto e = rx.try_recv()) benchmark::DoNotOptimize(e);
    }
  }
}
BENCHMARK(BM_LogCapturedEvent);

}  // namespace

namespace {

void BM_LogTerminalFormatOnly(benchmark::State& state) {
  const vlog::Field fields[] = {vlog::make_field("peer", "tcp://127.0.0.1:8786"), vlog::make_field("bytes", 123456u),
                                vlog::make_field("ratio", 0.25)};
  const vlog::Event event{vlog::Level::Info, "velmor_comm::tcp", "connection closed", fields,
                          std::chrono::system_clock::now()};
  std::string line;
  for (auto _ : state) {
    line.clear();
    vlog::format_terminal_line(event, false, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LogTerminalFormatOnly);

}  // namespace
