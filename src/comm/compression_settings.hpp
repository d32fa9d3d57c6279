// Process-wide compression settings and the compression thread pool.
//
// Every accessor reads its variable once, on first use, and keeps the value for the
// life of the process. Bad values fall back to the default; an unusable level, thread count
// or switch is named on standard error once per value. The
// parse_* functions are the pure rules behind the accessors (nullopt = unset).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <functional>

#include "base/runtime/parallel_pool.hpp"

namespace velmor_comm {

inline constexpr std::uint64_t kDefaultChunkSize = 128 * 1024;
// Largest chunk the encoders cut and the decoders accept: the LZ4 block codec takes
// int-sized inputs, and a chunk's length travels in a u32 field.
inline constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 30;
inline constexpr std::int32_t kDefaultZstdLevel = 3;
inline constexpr double kDefaultTestBudget = 0.02;
inline constexpr double kDefaultColdRatio = 0.5;
inline constexpr std::uint64_t kDefaultCompressThreads = 4;

// Names now, once per value, the compression settings that are set but cannot be used: they
// are otherwise read only at the first compression, which an in-process run may never make.
void warn_unusable_compression_settings();

bool get_zstd_enabled();
bool get_byteshuffle_enabled();
std::int32_t get_zstd_level();
std::uint64_t get_chunk_size();
double get_test_budget();
double get_cold_ratio();
std::uint64_t get_compress_threads();
// The `VELMOR_COMPRESS_BPS` override of the calibrated LZ4 speed, when set and valid.
std::optional<double> get_compress_bps();

// The compression pool ("compress-{i}" threads), built on first use. Returns nullptr
// when it cannot be built; the next call tries again, and callers then run their
// jobs inline.
velmor_base::rt::ParallelPool* get_compress_pool();

// How many threads chunk jobs run on: the pool's size, or 1 without a pool.
std::size_t compress_parallelism();

// Runs job(0) … job(n-1) on the compression pool (inline when it cannot be built). A
// job returns false on failure; jobs not yet started are then skipped. True when all
// succeeded.
bool run_compress_jobs(std::size_t n, const std::function<bool(std::size_t)>& job);

// Pure parsing rules (nullopt = unset).
std::int32_t parse_zstd_level(std::optional<std::string_view> v);
std::uint64_t parse_chunk_size(std::optional<std::string_view> v);
double parse_test_budget(std::optional<std::string_view> v);
double parse_cold_ratio(std::optional<std::string_view> v);
std::uint64_t parse_compress_threads(std::optional<std::string_view> v);
std::optional<double> parse_compress_bps(std::optional<std::string_view> v);

}  // namespace velmor_comm
