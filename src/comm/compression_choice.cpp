// Codec choice per payload: a cost model over the codecs' calibrated speeds and the
// payload's expected ratios, with an occasional trial on a sample of the payload.
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "comm/compression.hpp"

namespace velmor_comm {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
std::atomic<std::uint64_t> g_sampler{kGolden};

constexpr std::size_t kCalibrationFloats = 2'000'000;
constexpr double kCalibrationBytes = 8'000'000.0;
constexpr double kUnmeasurableSpeed = 4'000'000'000.0;

// Size of one zstd frame of `in` at `level`, or nullopt when zstd fails.
std::optional<std::size_t> zstd_frame_size(ByteView in, std::int32_t level, Bytes& scratch) {
  struct Holder {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ~Holder() { ZSTD_freeCCtx(c); }
  };
  thread_local Holder h;
  if (h.c == nullptr) return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(h.c, ZSTD_c_compressionLevel, level))) return std::nullopt;
  scratch.resize(ZSTD_compressBound(in.size()));
  std::size_t n = ZSTD_compress2(h.c, scratch.data(), scratch.size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    ZSTD_CCtx_reset(h.c, ZSTD_reset_session_only);
    return std::nullopt;
  }
  return n;
}

std::size_t lz4_block_size(ByteView in, Bytes& scratch) {
  scratch.clear();
  append_lz4_block(in, scratch);
  return scratch.size();
}

double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

template <typename F>
double timed_speed(F&& work) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  auto t1 = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  if (!(secs > 0)) return kUnmeasurableSpeed;
  return kCalibrationBytes / secs;
}

template <typename F>
double median_speed(F&& work) {
  double a = timed_speed(work), b = timed_speed(work), c = timed_speed(work);
  return median3(a, b, c);
}

CompressionSpeeds calibrate() {
  std::vector<float> values(kCalibrationFloats);
  for (std::size_t i = 0; i < kCalibrationFloats; ++i)
    values[i] = std::sin(static_cast<float>(i) * 0.001f) * 5.0f + 280.0f;
  ByteView data(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(float));

  CompressionSpeeds s;
  if (auto bps = get_compress_bps()) {
    s.lz4 = *bps;
  } else {
    s.lz4 = median_speed([&] { (void)compress_parallel(data); });
  }
  s.zstd = median_speed([&] { (void)compress_zstd(data); });
  s.lz4_shuffle = median_speed([&] { (void)compress_parallel(shuffle(data, 4)); });
  s.zstd_shuffle = median_speed([&] { (void)zstd_chunked(shuffle(data, 4)); });
  return s;
}

}  // namespace

CompressionEstimates cold_estimates() {
  double r = get_cold_ratio();
  return CompressionEstimates{r, r, r, r};
}

bool shuffle_applies(std::uint8_t itemsize, std::uint64_t len) {
  if (itemsize != 2 && itemsize != 4 && itemsize != 8) return false;
  if (len % itemsize != 0) return false;
  return get_byteshuffle_enabled();
}

std::uint64_t trial_bytes(std::uint64_t len, std::uint8_t itemsize) {
  std::uint64_t k = shuffle_applies(itemsize, len) ? 4 : 2;
  return k * std::min(len, get_chunk_size());
}

double splitmix_unit(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double draw_trial_sample() { return splitmix_unit(g_sampler.fetch_add(kGolden, std::memory_order_relaxed)); }

std::uint64_t trial_sampler_state() { return g_sampler.load(std::memory_order_relaxed); }

double trial_probability(std::uint64_t len, std::uint64_t chunk, double budget, unsigned k) {
  if (len == 0) return 0.0;
  double p = budget * static_cast<double>(std::max(len, chunk)) / (static_cast<double>(k) * static_cast<double>(chunk));
  return std::min(1.0, p);
}

CompressionEstimates run_trial(ByteView data, std::uint8_t itemsize, bool shuffle_ok, std::uint64_t chunk,
                               std::int32_t level) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), chunk));
  CompressionEstimates est;
  if (n == 0) return est;
  ByteView sample = data.subspan((data.size() - n) / 2, n);
  const double dn = static_cast<double>(n);
  thread_local Bytes scratch;
  if (shuffle_ok) {
    Bytes sh = shuffle(sample, itemsize);
    est.lz4_shuffle = static_cast<double>(lz4_block_size(sh, scratch)) / dn;
    auto z = zstd_frame_size(sh, level, scratch);
    est.zstd_shuffle = z ? static_cast<double>(*z) / dn : 1.0;
  }
  est.lz4 = static_cast<double>(lz4_block_size(sample, scratch)) / dn;
  auto z = zstd_frame_size(sample, level, scratch);
  est.zstd = z ? static_cast<double>(*z) / dn : 1.0;
  return est;
}

CompressionCodec decide_with(std::uint64_t len, const CompressionEstimates& e, double bandwidth,
                             const DecideInputs& in) {
  if (bandwidth <= 0) {
    if (e.lz4_shuffle && *e.lz4_shuffle <= 0.97 * e.lz4) return CompressionCodec::Lz4Shuffle;
    return CompressionCodec::Lz4;
  }
  const double n = static_cast<double>(len);
  auto send_time = [&](double ratio, double speed) { return n / speed + ratio * n / bandwidth; };
  CompressionCodec best = CompressionCodec::Lz4;
  double best_t = send_time(e.lz4, in.speeds.lz4);
  auto consider = [&](CompressionCodec c, double ratio, double speed) {
    double t = send_time(ratio, speed);
    if (t < best_t) {
      best = c;
      best_t = t;
    }
  };
  if (in.zstd_enabled) consider(CompressionCodec::Zstd, e.zstd, in.speeds.zstd);
  if (e.lz4_shuffle) consider(CompressionCodec::Lz4Shuffle, *e.lz4_shuffle, in.speeds.lz4_shuffle);
  if (in.zstd_enabled && e.zstd_shuffle) consider(CompressionCodec::ZstdShuffle, *e.zstd_shuffle, in.speeds.zstd_shuffle);
  if (best_t > 0.98 * n / bandwidth) return CompressionCodec::Raw;
  return best;
}

std::pair<CompressionCodec, std::uint8_t> decide(std::uint64_t len, const CompressionEstimates& estimates,
                                                 std::uint8_t itemsize, double bandwidth) {
  DecideInputs in;
  in.speeds = get_compress_speeds();
  // The zstd switch only matters once a bandwidth is known.
  in.zstd_enabled = bandwidth <= 0 ? false : get_zstd_enabled();
  return {decide_with(len, estimates, bandwidth, in), itemsize};
}

const CompressionSpeeds& get_compress_speeds() {
  static const CompressionSpeeds speeds = calibrate();
  return speeds;
}

CompressedBuffer compress_buffer(ByteView data, std::uint8_t itemsize, bool force_raw,
                                 const CompressionEstimates& estimates, double bandwidth) {
  if (force_raw) return {raw(data), std::nullopt};
  const std::uint64_t len = data.size();
  const bool shuffle_ok = shuffle_applies(itemsize, len);
  const unsigned k = shuffle_ok ? 4 : 2;
  const double u = draw_trial_sample();
  const std::uint64_t chunk = get_chunk_size();
  const double p = trial_probability(len, chunk, get_test_budget(), k);

  CompressedBuffer out;
  CompressionEstimates est;
  if (u < p) {
    est = run_trial(data, itemsize, shuffle_ok, chunk, get_zstd_level());
    out.new_estimates = est;
  } else {
    est.lz4 = estimates.lz4;
    est.zstd = estimates.zstd;
    if (shuffle_ok) {
      est.lz4_shuffle = estimates.lz4_shuffle;
      est.zstd_shuffle = estimates.zstd_shuffle;
    }
  }
  (void)get_compress_speeds();
  auto [codec, size] = decide(len, est, itemsize, bandwidth);
  switch (codec) {
    case CompressionCodec::Raw:
      out.frame = raw(data);
      break;
    case CompressionCodec::Lz4:
      out.frame = compress_parallel(data);
      break;
    case CompressionCodec::Lz4Shuffle:
      out.frame = compress_shuffled(data, size, false);
      break;
    case CompressionCodec::Zstd:
      out.frame = compress_zstd(data);
      break;
    case CompressionCodec::ZstdShuffle:
      out.frame = compress_shuffled(data, size, true);
      break;
  }
  return out;
}

}  // namespace velmor_comm
