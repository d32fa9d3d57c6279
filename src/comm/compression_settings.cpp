#include "comm/compression_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "base/settings.hpp"

namespace velmor_comm {

namespace settings = velmor_base::settings;

std::int32_t parse_zstd_level(std::optional<std::string_view> v) {
  if (!v) return kDefaultZstdLevel;
  auto n = settings::parse_i64(*v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return kDefaultZstdLevel;
  return static_cast<std::int32_t>(*n);
}

std::uint64_t parse_chunk_size(std::optional<std::string_view> v) {
  if (!v) return kDefaultChunkSize;
  auto kib = settings::parse_u64(*v);
  // Zero leaves nothing to cut by; above the cap a chunk no longer fits the block codec.
  if (!kib || *kib == 0 || *kib > kMaxChunkSize / 1024) return kDefaultChunkSize;
  return *kib * 1024;
}

double parse_test_budget(std::optional<std::string_view> v) {
  if (!v) return kDefaultTestBudget;
  auto f = settings::parse_f64(*v);
  if (!f || std::isnan(*f) || *f < 0.0 || *f > 1.0) return kDefaultTestBudget;
  return *f;
}

double parse_cold_ratio(std::optional<std::string_view> v) {
  if (!v) return kDefaultColdRatio;
  auto f = settings::parse_f64(*v, settings::FloatWords::Accept);
  if (!f || std::isnan(*f) || !(*f > 0.0)) return kDefaultColdRatio;
  return *f;
}

std::uint64_t parse_compress_threads(std::optional<std::string_view> v) {
  if (!v) return kDefaultCompressThreads;
  auto n = settings::parse_u64(*v);
  return n ? *n : kDefaultCompressThreads;
}

std::optional<double> parse_compress_bps(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  auto f = settings::parse_f64(*v);
  if (!f || std::isnan(*f) || !(*f > 0.0)) return std::nullopt;
  return f;
}

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

constinit settings::Once<bool> g_zstd{[] { return settings::read_switch("VELMOR_ZSTD", settings::Switch::UnlessZero); }};
constinit settings::Once<bool> g_shuffle{
    [] { return settings::read_switch("VELMOR_BYTESHUFFLE", settings::Switch::UnlessZero); }};
// The warnings below are once per name and value: a host names a bad value when it starts
// (warn_unusable_compression_settings), and the first compression must not say it again.
void warn_bad_zstd_level(const std::optional<std::string>& raw) {
  if (!raw) return;
  const auto n = settings::parse_i64(*raw);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    settings::warn_unusable_once("VELMOR_ZSTD_LEVEL", *raw, "not an integer",
                                 "the default " + std::to_string(kDefaultZstdLevel));
}

void warn_bad_compress_threads(const std::optional<std::string>& raw) {
  if (raw && !settings::parse_u64(*raw))
    settings::warn_unusable_once("VELMOR_COMPRESS_THREADS", *raw, "not an unsigned integer",
                                 "the default " + std::to_string(kDefaultCompressThreads));
}

constinit settings::Once<std::int32_t> g_level{[] {
  const auto raw = settings::get("VELMOR_ZSTD_LEVEL");
  warn_bad_zstd_level(raw);
  return parse_zstd_level(view(raw));
}};
constinit settings::Once<std::uint64_t> g_chunk{
    [] { return parse_chunk_size(view(settings::get("VELMOR_COMPRESS_CHUNK_KB"))); }};
constinit settings::Once<double> g_budget{
    [] { return parse_test_budget(view(settings::get("VELMOR_COMPRESS_TEST_BUDGET"))); }};
constinit settings::Once<double> g_cold{[] { return parse_cold_ratio(view(settings::get("VELMOR_COLD_RATIO"))); }};
constinit settings::Once<std::uint64_t> g_threads{[] {
  const auto raw = settings::get("VELMOR_COMPRESS_THREADS");
  warn_bad_compress_threads(raw);
  return parse_compress_threads(view(raw));
}};
constinit settings::Once<std::optional<double>> g_bps{
    [] { return parse_compress_bps(view(settings::get("VELMOR_COMPRESS_BPS"))); }};

}  // namespace

void warn_unusable_compression_settings() {
  warn_bad_zstd_level(settings::get("VELMOR_ZSTD_LEVEL"));
  warn_bad_compress_threads(settings::get("VELMOR_COMPRESS_THREADS"));
  for (std::string_view name : {"VELMOR_NO_COMPRESS", "VELMOR_TCP_NO_COMPRESS", "VELMOR_SPILL_NO_COMPRESS"})
    (void)settings::read_switch(name, settings::Switch::OnlyOne);
  for (std::string_view name : {"VELMOR_ZSTD", "VELMOR_BYTESHUFFLE"})
    (void)settings::read_switch(name, settings::Switch::UnlessZero);
}

bool get_zstd_enabled() { return g_zstd.get(); }
bool get_byteshuffle_enabled() { return g_shuffle.get(); }
std::int32_t get_zstd_level() { return g_level.get(); }
std::uint64_t get_chunk_size() { return g_chunk.get(); }
double get_test_budget() { return g_budget.get(); }
double get_cold_ratio() { return g_cold.get(); }
std::uint64_t get_compress_threads() { return g_threads.get(); }
std::optional<double> get_compress_bps() { return g_bps.get(); }

namespace {

std::mutex g_pool_mu;
std::atomic<velmor_base::rt::ParallelPool*> g_pool{nullptr};

}  // namespace

velmor_base::rt::ParallelPool* get_compress_pool() {
  if (auto* p = g_pool.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(g_pool_mu);
  if (auto* p = g_pool.load(std::memory_order_acquire)) return p;
  // More threads than this cannot help chunk work, and a huge setting must not try to
  // start millions of threads. 0 leaves the size to the pool: one per processor.
  const auto threads = static_cast<std::size_t>(std::min<std::uint64_t>(get_compress_threads(), 1024));
  auto created = velmor_base::rt::ParallelPool::create(threads, "velmor-cmp");
  if (!created.ok()) {
    VELMOR_WARN("velmor_comm::compression", "Failed to create compression thread pool",
                ("error", created.error()));
    return nullptr;
  }
  // Never destroyed: pool threads may still be mid-job while statics are torn down at
  // process exit.
  auto* p = std::move(created).value().release();
  g_pool.store(p, std::memory_order_release);
  return p;
}

std::size_t compress_parallelism() {
  auto* pool = get_compress_pool();
  return pool ? pool->size() : 1;
}

bool run_compress_jobs(std::size_t n, const std::function<bool(std::size_t)>& job) {
  auto run_inline = [&] {
    for (std::size_t i = 0; i < n; ++i)
      if (!job(i)) return false;
    return true;
  };
  if (n <= 1) return run_inline();
  auto* pool = get_compress_pool();
  // A one-thread pool gains nothing over the caller's own thread, and handing jobs to
  // it costs the caller's cache: output it just allocated is written from another core.
  if (pool == nullptr || pool->size() <= 1) return run_inline();
  auto failed = pool->try_run<bool>(n, [&](std::size_t i) -> std::optional<bool> {
    return job(i) ? std::nullopt : std::optional<bool>(true);
  });
  return !failed.has_value();
}

}  // namespace velmor_comm
