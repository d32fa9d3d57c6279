/*
 * Measures what one span guard costs to open and drop: with tracing off, with it on, and with four
 * threads at once. Each benchmark sets the tracing switch itself, so none depends on which ran
 * before.
 */
#include <benchmark/benchmark.h>

#include "core/spans.hpp"

namespace sp = velmor_core::spans;

static void BM_SpanSiteTracingOff(benchmark::State& state) {
  sp::disable_tracing();
  for (auto _ : state) {
    auto g = sp::span_with_key("worker.task_complete", "x-1", 1, 0);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_SpanSiteTracingOff);

static void BM_SpanSiteTracingOn(benchmark::State& state) {
  sp::disable_tracing();
  sp::enable_tracing(1 << 16);
  for (auto _ : state) {
    auto g = sp::span("scheduler.transition");
    benchmark::DoNotOptimize(g);
  }
  sp::disable_tracing();
  state.counters["kept"] = static_cast<double>(sp::take_spans().size());
}
BENCHMARK(BM_SpanSiteTracingOn);

static void BM_SpanSiteTracingOnContended(benchmark::State& state) {
  // Only thread 0 touches the switch. The library holds all threads at the start and end of the
  // timed loop, so tracing is on before any iterates and goes off after all have finished.
  if (state.thread_index() == 0) {
    sp::disable_tracing();
    sp::enable_tracing(1 << 16);
  }
  for (auto _ : state) {
    auto g = sp::span("scheduler.transition");
    benchmark::DoNotOptimize(g);
  }
  if (state.thread_index() == 0) sp::disable_tracing();
}
BENCHMARK(BM_SpanSiteTracingOnContended)->Threads(4);
