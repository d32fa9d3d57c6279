// Throughput of the text helpers that sit on message and report paths: UTF-8
// validation of decoded texts, and compact JSON output.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace {

// Times three text routines on synthetic task-key-like strings: UTF-8 validation, JSON row writing
// and debug quoting. sample_text builds the input before the timed loops, so those measure the
// routines alone.
std::string sample_text(bool non_ascii, std::size_t n) {
  std::string s;
  s.reserve(n + 4);
  // Whole units are appended, so a multi-byte character is not cut, but the text can exceed n: the
  // 23-byte ASCII unit gives 46 bytes for n = 32.
  const std::string unit = non_ascii ? "('getitem-4b2f\xc3\xa9', 0, 3) \xe2\x82\xac " : "('getitem-4b2f', 0, 3) ";
  while (s.size() < n) s += unit;
  return s;
}

void BM_ValidateUtf8(benchmark::State& state) {
  const std::string s = sample_text(state.range(1) != 0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velmor_base::is_valid_utf8(s));
  // Uses the real length, which can be larger than the argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_ValidateUtf8)->Args({32, 0})->Args({4096, 0})->Args({4096, 1});

void BM_JsonWriterRows(benchmark::State& state) {
  const std::string key = sample_text(false, 24);
  for (auto _ : state) {
    // A new writer per iteration keeps the growth of its output in the figure.
    velmor_base::JsonWriter w;
    w.begin_array();
    for (int i = 0; i < 100; ++i) {
      w.begin_object();
      w.key("key");
      w.string(key);
      w.key("nbytes");
      w.u64(static_cast<std::uint64_t>(i) * 1000);
      w.key("duration");
      w.f64(i * 0.125);
      w.end_object();
    }
    w.end_array();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_JsonWriterRows);

void BM_DebugStr(benchmark::State& state) {
  const std::string s = sample_text(true, 64);
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity in practice, so later iterations measure escaping and not
    // allocation.
    out.clear();
    velmor_base::append_debug_str(out, s);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DebugStr);

}  // namespace
