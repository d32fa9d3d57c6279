// Spill files and pipelines against the plain system calls on the same bytes, in one
// directory (VELMOR_BENCH_DIR, else the temporary directory):
//  - a value of 64 MiB and of 1 GiB (random float64, stored raw) spilled with a data sync
//    (compress_spill and the write) against write + fdatasync of the same bytes;
//  - the same values read back from a cold page cache (read_file_only and the decoding into
//    the value) against a plain read of the file into a buffer allocated once;
//  - 256 values of 1 MiB float64 (smooth, random) spilled and read back through the two
//    pipelines, against the same stages run back to back on one thread.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/settings.hpp"
#include "comm/compression.hpp"
#include "worker/spill.hpp"

namespace {

namespace rt = velmor_base::rt;
namespace settings = velmor_base::settings;
using velmor_worker::Bytes;

constexpr size_t kMiB = size_t{1} << 20;

const std::string& bench_dir() {
  static const std::string dir = [] {
    std::string parent = settings::get_raw("VELMOR_BENCH_DIR").value_or(
        settings::get_raw("TMPDIR").value_or(std::string("/tmp")));
    std::string tmpl = parent + "/velmor-spill-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    return std::string(made ? made : parent);
  }();
  return dir;
}

struct DirCleanup {
  ~DirCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(bench_dir(), ec);
  }
} cleanup;

Bytes float64_values(size_t n_bytes, bool smooth, uint64_t seed) {
  Bytes b(n_bytes);
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> d(0, 1);
  for (size_t i = 0; i < n_bytes / 8; ++i) {
    const double v = smooth ? std::sin(static_cast<double>(i + seed) * 0.001) * 5 + 280 : d(g);
    std::memcpy(b.data() + 8 * i, &v, 8);
  }
  return b;
}

void drop_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Arg 0: 64 MiB, arg 1: 1 GiB of random float64 values (one buffer, item size 8): a value
// that does not compress, so it is stored raw.
size_t value_bytes(int64_t arg) { return arg == 0 ? 64 * kMiB : 1024 * kMiB; }

const velmor_worker::SerializedValue& big_value(int64_t arg) {
  static velmor_worker::SerializedValue values[2];
  velmor_worker::SerializedValue& v = values[arg];
  if (v.buffers.empty()) {
    v.header = Bytes(100, 7);
    v.buffers.push_back(velmor_core::SharedBytes(float64_values(value_bytes(arg), false, 7)));
    v.buffer_itemsizes = {8};
  }
  return v;
}

// What the spill file holds: the header fields, the raw frame's header, the payload.
struct PlainPieces {
  Bytes head;
  const velmor_core::SharedBytes* payload;
};
PlainPieces plain_pieces(int64_t arg) {
  const auto& v = big_value(arg);
  PlainPieces p{Bytes(8 + v.header.size() + 8 + 8 + velmor_comm::kRawHeaderLen), &v.buffers[0]};
  return p;
}

// compress_spill (the codec choice, the raw frame's checksum) and the write with its data sync,
// as the spill pipeline runs them for one value.
void BM_SpillWrite(benchmark::State& state) {
  settings::set("VELMOR_SPILL_FSYNC", "1");
  const std::string path = bench_dir() + "/write.spill";
  const auto& v = big_value(state.range(0));
  auto spill = [&] {
    velmor_worker::PreparedSpill req{velmor_worker::TaskKey("v"), path, v, {}, 0};
    auto c = velmor_worker::compress_spill(std::move(req), 0.0);
    return velmor_worker::write_compressed_spill(path, c.header, c.buffers);
  };
  (void)spill();  // untimed: the pools and codec contexts a running worker already has
  for (auto _ : state) {
    auto r = spill();
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
  settings::unset("VELMOR_SPILL_FSYNC");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value_bytes(state.range(0))));
}
BENCHMARK(BM_SpillWrite)->Arg(0)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpillWrite)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes with write and fdatasync.
void BM_PlainWrite(benchmark::State& state) {
  const std::string path = bench_dir() + "/plain.bin";
  const PlainPieces p = plain_pieces(state.range(0));
  bool warm = false;
  for (;;) {
    if (warm && !state.KeepRunning()) break;
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto put = [fd](const void* d, size_t n) {
      size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(fd, static_cast<const uint8_t*>(d) + done, n - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    };
    put(p.head.data(), p.head.size());
    put(p.payload->data(), p.payload->size());
    ::fdatasync(fd);
    ::close(fd);
    warm = true;  // the first round is untimed, as for the spill
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value_bytes(state.range(0))));
}
BENCHMARK(BM_PlainWrite)->Arg(0)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

velmor_worker::DeserializeResult cheap_deserialize(const velmor_worker::SerializedValue& v) {
  benchmark::DoNotOptimize(v.buffers.data());
  return velmor_worker::DataValue{velmor_worker::DataValue::Bytes{}};
}

const std::string& read_file(int64_t arg) {
  static std::string paths[2];
  if (paths[arg].empty()) {
    paths[arg] = bench_dir() + "/read" + std::to_string(arg) + ".spill";
    velmor_worker::PreparedSpill req{velmor_worker::TaskKey("v"), paths[arg], big_value(arg), {}, 0};
    auto c = velmor_worker::compress_spill(std::move(req), 0.0);
    (void)velmor_worker::write_compressed_spill(paths[arg], c.header, c.buffers);
  }
  return paths[arg];
}

// A value read back from a cold page cache as the unspill pipeline does: the whole file in
// one read, then its buffers decoded into the value.
void BM_SpillRead(benchmark::State& state) {
  const std::string& path = read_file(state.range(0));
  auto metrics = std::make_shared<velmor_worker::MetricsCounters>();
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(path);
    state.ResumeTiming();
    auto r = velmor_worker::read_file_only(path);
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    auto d = velmor_worker::decompress_and_deserialize(r.value().file, r.value().header, r.value().ranges,
                                                       &cheap_deserialize, metrics);
    if (!d) state.SkipWithError(d.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value_bytes(state.range(0))));
}
BENCHMARK(BM_SpillRead)->Arg(0)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpillRead)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same file read into one buffer allocated once, outside the timing (arg 0, 1), and into
// a buffer allocated for each read, as a reader that hands the bytes on must (arg 2, 3).
void BM_PlainRead(benchmark::State& state) {
  const int64_t size_arg = state.range(0) % 2;
  const bool fresh = state.range(0) >= 2;
  const std::string& path = read_file(size_arg);
  struct stat st {};
  ::stat(path.c_str(), &st);
  const size_t n = static_cast<size_t>(st.st_size);
  std::unique_ptr<uint8_t[]> kept(new uint8_t[n]);
  std::memset(kept.get(), 0, n);
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(path);
    state.ResumeTiming();
    std::unique_ptr<uint8_t[]> own;
    uint8_t* buf = kept.get();
    if (fresh) {
      own.reset(new uint8_t[n]);
      buf = own.get();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value_bytes(size_arg)));
  state.SetLabel(fresh ? "fresh buffer" : "reused buffer");
}
BENCHMARK(BM_PlainRead)->Arg(0)->Arg(2)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Arg(1)->Arg(3)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- pipelines ------------------------------------------------------------------------------

constexpr size_t kValues = 256;

const std::vector<Bytes>& values(bool smooth) {
  static const std::vector<Bytes> s = [] {
    std::vector<Bytes> v;
    for (size_t i = 0; i < kValues; ++i) v.push_back(float64_values(kMiB, true, i));
    return v;
  }();
  static const std::vector<Bytes> r = [] {
    std::vector<Bytes> v;
    for (size_t i = 0; i < kValues; ++i) v.push_back(float64_values(kMiB, false, i));
    return v;
  }();
  return smooth ? s : r;
}

velmor_worker::SerializedValue value_of(const Bytes& data) {
  velmor_worker::SerializedValue v;
  v.header = Bytes(100, 7);
  v.buffers = {data};
  v.buffer_itemsizes = {8};
  return v;
}

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct PipelineRun {
  double spill_s = 0, unspill_s = 0;
  double spill_latency_ms = 0, unspill_latency_ms = 0;
};

rt::Task<void> submit_spills(velmor_worker::SpillPipeline pipe, bool smooth,
                             std::shared_ptr<std::vector<uint64_t>> submitted) {
  const auto& vals = values(smooth);
  for (size_t i = 0; i < kValues; ++i) {
    velmor_worker::PreparedSpill req{velmor_worker::TaskKey("v-" + std::to_string(i)),
                                     bench_dir() + "/v" + std::to_string(i) + ".spill", value_of(vals[i]), {}, 0};
    (*submitted)[i] = now_ns();
    co_await pipe.submit(std::move(req));
  }
}

rt::Task<void> submit_unspills(velmor_worker::UnspillPipeline pipe, std::shared_ptr<std::vector<uint64_t>> submitted) {
  for (size_t i = 0; i < kValues; ++i) {
    velmor_worker::PreparedUnspill req{velmor_worker::TaskKey("v-" + std::to_string(i)),
                                       bench_dir() + "/v" + std::to_string(i) + ".spill"};
    (*submitted)[i] = now_ns();
    co_await pipe.submit(std::move(req));
  }
}

// Submits from one task and takes the outcomes in another, as the worker's loops do.
rt::Task<PipelineRun> run_pipelines(bool smooth, std::shared_ptr<rt::BlockingPool> pool) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto metrics = std::make_shared<velmor_worker::MetricsCounters>();
  auto submitted = std::make_shared<std::vector<uint64_t>>(kValues);
  PipelineRun out;
  {
    auto [otx, orx] = rt::make_queue<velmor_worker::SpillOutcome>();
    const uint64_t t0 = now_ns();
    rt::spawn_detached(ex, submit_spills(velmor_worker::SpillPipeline::create(ex, pool, std::move(otx), metrics),
                                         smooth, submitted));
    size_t i = 0;
    while (auto o = co_await orx.recv()) {
      out.spill_latency_ms += static_cast<double>(now_ns() - (*submitted)[i++]) / 1e6;
    }
    out.spill_s = static_cast<double>(now_ns() - t0) / 1e9;
    out.spill_latency_ms /= kValues;
  }
  {
    auto [rtx, rrx] = rt::make_queue<velmor_worker::UnspillResult>();
    const uint64_t t0 = now_ns();
    rt::spawn_detached(ex, submit_unspills(velmor_worker::UnspillPipeline::create(
                                               ex, pool, velmor_worker::make_deserializer_hook(&cheap_deserialize),
                                               metrics, std::move(rtx)),
                                           submitted));
    size_t i = 0;
    while (auto r = co_await rrx.recv()) {
      out.unspill_latency_ms += static_cast<double>(now_ns() - (*submitted)[i++]) / 1e6;
    }
    out.unspill_s = static_cast<double>(now_ns() - t0) / 1e9;
    out.unspill_latency_ms /= kValues;
  }
  co_return out;
}

PipelineRun run_back_to_back(bool smooth) {
  auto metrics = std::make_shared<velmor_worker::MetricsCounters>();
  const auto& vals = values(smooth);
  const double bw = metrics->measured_disk_bandwidth.load();
  PipelineRun out;
  uint64_t t0 = now_ns();
  for (size_t i = 0; i < kValues; ++i) {
    const std::string path = bench_dir() + "/v" + std::to_string(i) + ".spill";
    velmor_worker::PreparedSpill req{velmor_worker::TaskKey("v"), path, value_of(vals[i]), {}, 0};
    auto c = velmor_worker::compress_spill(std::move(req), bw);
    (void)velmor_worker::write_compressed_spill(path, c.header, c.buffers);
  }
  out.spill_s = static_cast<double>(now_ns() - t0) / 1e9;
  out.spill_latency_ms = out.spill_s * 1e3 / kValues;
  t0 = now_ns();
  for (size_t i = 0; i < kValues; ++i) {
    auto r = velmor_worker::read_file_only(bench_dir() + "/v" + std::to_string(i) + ".spill");
    if (!r) continue;
    auto d = velmor_worker::decompress_and_deserialize(r.value().file, r.value().header, r.value().ranges,
                                                       &cheap_deserialize, metrics);
    benchmark::DoNotOptimize(d.ok());
  }
  out.unspill_s = static_cast<double>(now_ns() - t0) / 1e9;
  out.unspill_latency_ms = out.unspill_s * 1e3 / kValues;
  return out;
}

void report(benchmark::State& state, const PipelineRun& sum, int64_t runs) {
  const double bytes = static_cast<double>(kValues * kMiB);
  state.counters["spill_GBps"] = bytes * static_cast<double>(runs) / sum.spill_s / 1e9;
  state.counters["unspill_GBps"] = bytes * static_cast<double>(runs) / sum.unspill_s / 1e9;
  state.counters["spill_ms_per_value"] = sum.spill_latency_ms / static_cast<double>(runs);
  state.counters["unspill_ms_per_value"] = sum.unspill_latency_ms / static_cast<double>(runs);
}

// Arg: 1 smooth, 0 random.
void BM_Pipelines(benchmark::State& state) {
  const bool smooth = state.range(0) != 0;
  (void)values(smooth);
  (void)velmor_comm::get_compress_speeds();  // the codec calibration runs once per process
  auto pool = std::make_shared<rt::BlockingPool>("bench-blk", 4);
  PipelineRun sum;
  for (auto _ : state) {
    auto loop = rt::make_loop();
    const PipelineRun r = rt::block_on(*loop, run_pipelines(smooth, pool));
    sum.spill_s += r.spill_s;
    sum.unspill_s += r.unspill_s;
    sum.spill_latency_ms += r.spill_latency_ms;
    sum.unspill_latency_ms += r.unspill_latency_ms;
  }
  report(state, sum, state.iterations());
}
BENCHMARK(BM_Pipelines)->Arg(1)->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BackToBack(benchmark::State& state) {
  const bool smooth = state.range(0) != 0;
  (void)values(smooth);
  (void)velmor_comm::get_compress_speeds();
  PipelineRun sum;
  for (auto _ : state) {
    const PipelineRun r = run_back_to_back(smooth);
    sum.spill_s += r.spill_s;
    sum.unspill_s += r.unspill_s;
    sum.spill_latency_ms += r.spill_latency_ms;
    sum.unspill_latency_ms += r.unspill_latency_ms;
  }
  report(state, sum, state.iterations());
}
BENCHMARK(BM_BackToBack)->Arg(1)->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
