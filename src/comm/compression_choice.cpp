// Codec choice per payload: a cost model over the codecs' calibrated speeds and the
// payload's expected ratios, measured on a sample of the payload itself. A payload that
// would not shrink below kWorthwhileRatio travels raw whatever the link; with a known
// link the model weighs compression time against the bytes it saves, so a link faster
// than the compressor gets raw frames too.
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "comm/compression.hpp"

namespace velmor_comm {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
std::atomic<std::uint64_t> g_sampler{kGolden};

// The calibration data: four kinds of payload users send, of this many bytes each.
constexpr std::size_t kCalibrationPart = 2'000'000;
constexpr double kCalibrationBytes = 4.0 * kCalibrationPart;
constexpr double kUnmeasurableSpeed = 4'000'000'000.0;

// Above this ratio compressing does not pay on any link.
constexpr double kWorthwhileRatio = 0.85;
// Payloads from this size are always tried on a sample of themselves; from kProbeMin up,
// a payload whose trial is not drawn is probed with LZ4 on a kProbeBytes sample.
constexpr std::uint64_t kAlwaysTrial = std::uint64_t{8} << 20;
constexpr std::uint64_t kProbeMin = std::uint64_t{64} << 10;
constexpr std::uint64_t kProbeBytes = std::uint64_t{16} << 10;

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

// Random bytes, smooth float64 values, int64 counters with small steps and text: the
// codecs' speeds differ several-fold between them, so a speed measured on one kind alone
// misleads the choice for the others.
std::vector<Bytes> calibration_parts() {
  std::vector<Bytes> parts(4, Bytes(kCalibrationPart));
  std::uint64_t z = 0x2545f4914f6cdd1dULL;
  auto next = [&z] {
    z += 0x9e3779b97f4a7c15ULL;
    std::uint64_t x = z;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  for (std::size_t i = 0; i + 8 <= kCalibrationPart; i += 8) {
    const std::uint64_t r = next();
    std::memcpy(parts[0].data() + i, &r, 8);
    const double smooth = std::sin(static_cast<double>(i / 8) * 0.001) * 5.0 + 280.0;
    std::memcpy(parts[1].data() + i, &smooth, 8);
    const std::int64_t counter = static_cast<std::int64_t>(i / 8) * 3 + static_cast<std::int64_t>(r % 5);
    std::memcpy(parts[2].data() + i, &counter, 8);
  }
  static constexpr std::string_view kWords[] = {"task", "worker", "key ", "value", "graph ", "data, ", "id=",
                                                  "status: ok\n", "memory", "transfer ", "0.25 ", "1024 "};
  std::size_t at = 0;
  while (at < kCalibrationPart) {
    const std::uint64_t r = next();
    std::string word = std::string(kWords[r % std::size(kWords)]);
    if (r & 0x100) word += std::to_string((r >> 9) % 100000) + ' ';
    const std::size_t take = std::min(word.size(), kCalibrationPart - at);
    std::memcpy(parts[3].data() + at, word.data(), take);
    at += take;
  }
  return parts;
}

CompressionSpeeds calibrate() {
  const std::vector<Bytes> parts = calibration_parts();
  auto over_all = [&parts](auto encode) {
    return [&parts, encode] {
      for (const Bytes& p : parts) encode(ByteView(p));
    };
  };
  auto shuffled = [](ByteView p) {
    ByteBlock b = ByteBlock::allocate(p.size());
    shuffle_into(p, b.data(), 8);
    return b;
  };
  CompressionSpeeds s;
  if (auto bps = get_compress_bps()) {
    s.lz4 = *bps;
  } else {
    s.lz4 = median_speed(over_all([](ByteView p) { (void)compress_parallel(p); }));
  }
  s.zstd = median_speed(over_all([](ByteView p) { (void)compress_zstd(p); }));
  s.lz4_shuffle = median_speed(over_all([&](ByteView p) {
    ByteBlock b = shuffled(p);
    (void)compress_parallel(b.span());
  }));
  s.zstd_shuffle = median_speed(over_all([&](ByteView p) {
    ByteBlock b = shuffled(p);
    (void)zstd_chunked(b.span());
  }));
  return s;
}

// LZ4's ratio on a middle sample of `n` bytes, shuffled by `itemsize` when it is above 1.
double probe_ratio(ByteView data, std::uint64_t n, std::uint8_t itemsize) {
  n = std::min<std::uint64_t>(n, data.size());
  if (itemsize > 1) n -= n % itemsize;
  if (n == 0) return 1.0;
  std::uint64_t at = (data.size() - n) / 2;
  if (itemsize > 1) at -= at % itemsize;
  ByteView sample = data.subspan(at, n);
  thread_local Bytes scratch;
  thread_local Bytes planes;
  if (itemsize > 1) {
    planes.resize(n);
    shuffle_into(sample, planes.data(), itemsize);
    sample = ByteView(planes.data(), n);
  }
  return static_cast<double>(lz4_block_size(sample, scratch)) / static_cast<double>(n);
}

struct Choice {
  CompressionCodec codec = CompressionCodec::Lz4;
  std::uint8_t itemsize = 1;
  std::optional<CompressionEstimates> new_estimates;
};

// The codec for `data`: a full trial when one is drawn or the payload is large, else the
// caller's estimates corrected by a quick probe of the payload itself.
Choice choose(ByteView data, std::uint8_t itemsize, const CompressionEstimates& estimates, double bandwidth) {
  const std::uint64_t len = data.size();
  const bool shuffle_ok = shuffle_applies(itemsize, len);
  const unsigned k = shuffle_ok ? 4 : 2;
  const double u = draw_trial_sample();
  const std::uint64_t chunk = get_chunk_size();
  const double p = trial_probability(len, chunk, get_test_budget(), k);

  Choice out;
  CompressionEstimates est;
  if (u < p || len >= kAlwaysTrial) {
    est = run_trial(data, itemsize, shuffle_ok, chunk, get_zstd_level());
    out.new_estimates = est;
  } else {
    est.lz4 = estimates.lz4;
    est.zstd = estimates.zstd;
    if (shuffle_ok) {
      est.lz4_shuffle = estimates.lz4_shuffle;
      est.zstd_shuffle = estimates.zstd_shuffle;
    }
    if (len >= kProbeMin) {
      // zstd keeps the advantage over LZ4 the caller expects, on the ratio measured now.
      auto rescale = [](double zstd, double old_lz4, double lz4) {
        return old_lz4 > 0 && std::isfinite(old_lz4) && std::isfinite(zstd) ? std::min(1.0, zstd / old_lz4 * lz4) : lz4;
      };
      const double lz4 = probe_ratio(data, kProbeBytes, 1);
      est.zstd = rescale(est.zstd, est.lz4, lz4);
      est.lz4 = lz4;
      if (shuffle_ok) {
        const double lz4s = probe_ratio(data, kProbeBytes, itemsize);
        if (est.zstd_shuffle && est.lz4_shuffle) est.zstd_shuffle = rescale(*est.zstd_shuffle, *est.lz4_shuffle, lz4s);
        est.lz4_shuffle = lz4s;
      }
    }
  }
  std::tie(out.codec, out.itemsize) = decide(len, est, itemsize, bandwidth);
  return out;
}

SharedBytes encode(ByteView data, CompressionCodec codec, std::uint8_t itemsize) {
  switch (codec) {
    case CompressionCodec::Raw:
      return raw(data);
    case CompressionCodec::Lz4:
      return compress_parallel(data);
    case CompressionCodec::Lz4Shuffle:
      return compress_shuffled(data, itemsize, false);
    case CompressionCodec::Zstd:
      return compress_zstd(data);
    case CompressionCodec::ZstdShuffle:
      return compress_shuffled(data, itemsize, true);
  }
  return raw(data);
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
    const double best = e.lz4_shuffle ? std::min(e.lz4, *e.lz4_shuffle) : e.lz4;
    if (best > kWorthwhileRatio) return CompressionCodec::Raw;
    if (e.lz4_shuffle && *e.lz4_shuffle <= 0.97 * e.lz4) return CompressionCodec::Lz4Shuffle;
    return CompressionCodec::Lz4;
  }
  const double n = static_cast<double>(len);
  auto send_time = [&](double ratio, double speed) { return n / speed + ratio * n / bandwidth; };
  CompressionCodec best = CompressionCodec::Lz4;
  double best_t = send_time(e.lz4, in.speeds.lz4);
  double best_ratio = e.lz4;
  auto consider = [&](CompressionCodec c, double ratio, double speed) {
    best_ratio = std::min(best_ratio, ratio);
    double t = send_time(ratio, speed);
    if (t < best_t) {
      best = c;
      best_t = t;
    }
  };
  if (in.zstd_enabled) consider(CompressionCodec::Zstd, e.zstd, in.speeds.zstd);
  if (e.lz4_shuffle) consider(CompressionCodec::Lz4Shuffle, *e.lz4_shuffle, in.speeds.lz4_shuffle);
  if (in.zstd_enabled && e.zstd_shuffle) consider(CompressionCodec::ZstdShuffle, *e.zstd_shuffle, in.speeds.zstd_shuffle);
  if (best_ratio > kWorthwhileRatio) return CompressionCodec::Raw;
  if (best_t > 0.98 * n / bandwidth) return CompressionCodec::Raw;
  return best;
}

std::pair<CompressionCodec, std::uint8_t> decide(std::uint64_t len, const CompressionEstimates& estimates,
                                                 std::uint8_t itemsize, double bandwidth) {
  DecideInputs in;
  // Speeds and the zstd switch only matter once a bandwidth is known: without one the
  // payload's own ratio decides, and the calibration is not paid for.
  if (bandwidth > 0) {
    in.speeds = get_compress_speeds();
    in.zstd_enabled = get_zstd_enabled();
  } else {
    in.zstd_enabled = false;
  }
  return {decide_with(len, estimates, bandwidth, in), itemsize};
}

const CompressionSpeeds& get_compress_speeds() {
  static const CompressionSpeeds speeds = calibrate();
  return speeds;
}

CompressedBuffer compress_buffer(ByteView data, std::uint8_t itemsize, bool force_raw,
                                 const CompressionEstimates& estimates, double bandwidth) {
  if (force_raw) return {raw(data), std::nullopt};
  Choice c = choose(data, itemsize, estimates, bandwidth);
  return {encode(data, c.codec, c.itemsize), c.new_estimates};
}

namespace {

// The uncompressed frame of bytes sent from where they lie. Bytes that their owner may still
// write go in the LZ4 form made of literals only, which carries no checksum that a write
// during the send could contradict; the raw frame's checksum is kept for bytes nobody can
// change.
Frame uncompressed_frame(const SharedBytes& data) {
  return data.may_change() ? literal_frame(data) : raw_frame(data);
}

}  // namespace

CompressedFrame compress_frame(const SharedBytes& data, std::uint8_t itemsize, bool force_raw,
                               const CompressionEstimates& estimates, double bandwidth) {
  if (force_raw) return {uncompressed_frame(data), std::nullopt};
  Choice c = choose(data.span(), itemsize, estimates, bandwidth);
  if (c.codec == CompressionCodec::Raw) return {uncompressed_frame(data), c.new_estimates};
  return {Frame{encode(data.span(), c.codec, c.itemsize), {}}, c.new_estimates};
}

}  // namespace velmor_comm
