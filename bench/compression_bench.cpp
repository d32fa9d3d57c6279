// Compression throughput: our frame code against the bare library call on the same
// 64 MiB, for smooth and random float64 data and for text. The pool size follows
// VELMOR_COMPRESS_THREADS (run with 1 and with 0 = all cores to see the speed-up).
// Fresh memory is costly where page faults are slow; run with MALLOC_MMAP_MAX_=0 and a
// large MALLOC_TRIM_THRESHOLD_ to measure the codecs rather than the page faults.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "comm/compression.hpp"

namespace {

using velmor_comm::Bytes;

// 64 MiB is 67,108,864 bytes: a multiple of 8, so the float64 sets fill it exactly with 8,388,608
// values, and small enough for the int lengths that the LZ4 calls take. A larger size must still
// fit LZ4's input limit.
constexpr std::size_t kSize = 64u << 20;

// The statics are filled on the first call, all three of them whichever one is asked for, and then
// live until the process ends, so callers may hold the reference. The benchmarks call this before
// their timing loop, which keeps the generation out of the figures. Values other than 0 and 1
// select the text.
const Bytes& dataset(int which) {
  static const Bytes smooth = [] {
    Bytes b(kSize);
    for (std::size_t i = 0; i < kSize / 8; ++i) {
      // The values stay between 275 and 285 and neighbours differ by at most about 0.005. As
      // doubles they all share their two highest bytes, 0x40 and 0x71, the kind of repetition that
      // grouping bytes by position brings out.
      double v = std::sin(static_cast<double>(i) * 0.001) * 5 + 280;
      std::memcpy(b.data() + i * 8, &v, 8);
    }
    return b;
  }();
  static const Bytes random = [] {
    Bytes b(kSize);
    // The fixed seed gives the same input on every run of one build, so ratios and speeds can be
    // compared between runs.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> d(0, 1);
    for (std::size_t i = 0; i < kSize / 8; ++i) {
      double v = d(rng);
      std::memcpy(b.data() + i * 8, &v, 8);
    }
    return b;
  }();
  static const Bytes text = [] {
    static const char* words[] = {"task",  "worker", "scheduler", "graph", "memory", "the",     "of",
                                  "key",   "result", "transfer",  "spill", "and",    "compute", "data",
                                  "value", "in",     "priority",  "queue", "a",      "client"};
    Bytes b;
    b.reserve(kSize);
    std::mt19937 rng(11);
    // Whole words are appended, so the loop can pass the target: from one byte short, "scheduler"
    // and its separator end 9 bytes over. The resize below cuts the text back to exactly kSize,
    // possibly inside a word.
    while (b.size() < kSize) {
      // The 20 must equal the number of entries in words; change both together.
      const char* w = words[rng() % 20];
      b.insert(b.end(), w, w + std::strlen(w));
      b.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    b.resize(kSize);
    return b;
  }();
  return which == 0 ? smooth : which == 1 ? random : text;
}

const char* name_of(int which) { return which == 0 ? "smooth_f64" : which == 1 ? "random_f64" : "text"; }

// The position is the benchmark's second argument, 0 for kLz4 up to 4 for kRaw. Reordering the
// entries changes what the numbers in reported benchmark names mean.
enum Codec { kLz4, kZstd, kLz4Shuffle, kZstdShuffle, kRaw };

// kZstdShuffle has no case of its own and is reached through default, as would be any value
// outside the enum. The shuffled forms pass 8, the size of a double, for the text as well, so
// there the width matches no structure in the data.
velmor_core::SharedBytes encode(const Bytes& d, int codec) {
  switch (codec) {
    case kLz4:
      return velmor_comm::compress_parallel(d);
    case kZstd:
      return velmor_comm::compress_zstd(d);
    case kLz4Shuffle:
      return velmor_comm::compress_shuffled(d, 8, false);
    case kRaw:
      return velmor_comm::raw(d);
    default:
      return velmor_comm::compress_shuffled(d, 8, true);
  }
}

// The first argument picks the dataset and the second the codec. Each iteration builds a new frame
// and drops it at the end of the loop body, so allocating and releasing the result are part of the
// time.
void BM_FrameCompress(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  std::size_t out = 0;
  // Untimed first run: the allocator's first growth to this size costs page faults
  // that a long-running process pays once.
  benchmark::DoNotOptimize(encode(d, static_cast<int>(state.range(1))).data());
  for (auto _ : state) {
    velmor_core::SharedBytes f = encode(d, static_cast<int>(state.range(1)));
    out = f.size();
    benchmark::DoNotOptimize(f.data());
  }
  // Bytes are counted at their uncompressed size here and in the decompression runs, so the
  // throughput of both directions and of all codecs is on one scale, however small the frame is.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  // Frame size over input size, taken from the last iteration: a 16 MiB frame would give 0.25, and
  // a value above 1 means the frame is larger than the data.
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(d.size());
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_FrameDecompress(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  // The frame is encoded once, before the loop, and one decode follows untimed, so the loop
  // measures decoding alone.
  velmor_core::SharedBytes f = encode(d, static_cast<int>(state.range(1)));
  benchmark::DoNotOptimize(velmor_comm::decompress(f)->data());
  for (auto _ : state) {
    auto r = velmor_comm::decompress(f);
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

// The bare library on the whole buffer in one call, single-threaded. Like our frame
// code it allocates the buffer it returns on every call: fresh memory costs page
// faults, and a caller that hands the result on cannot reuse one buffer.
void BM_BareLz4Compress(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The bound is LZ4's worst case, 67,372,052 bytes for this input, so even data that does not
    // shrink fits into the output.
    Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(d.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(d.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(d.size()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_BareLz4Decompress(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  // comp keeps its worst-case size, and only the first n bytes are the block. The decoder must get
  // n, not comp.size(), because an LZ4 block does not record its own length.
  Bytes comp(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(d.size()))));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(d.data()), reinterpret_cast<char*>(comp.data()),
                               static_cast<int>(d.size()), static_cast<int>(comp.size()));
  for (auto _ : state) {
    Bytes out(d.size());
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(comp.data()), reinterpret_cast<char*>(out.data()), n,
                                  static_cast<int>(out.size()));
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_BareZstdCompress(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Bytes out(ZSTD_compressBound(d.size()));
    // The level is read from the frame code's setting, so both sides are compared at the same one.
    // This one-shot call sets up a compression context each time, unlike the chunked variant
    // below, which keeps one.
    std::size_t n = ZSTD_compress(out.data(), out.size(), d.data(), d.size(), velmor_comm::get_zstd_level());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_BareZstdDecompress(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  Bytes comp(ZSTD_compressBound(d.size()));
  std::size_t n = ZSTD_compress(comp.data(), comp.size(), d.data(), d.size(), velmor_comm::get_zstd_level());
  for (auto _ : state) {
    Bytes out(d.size());
    std::size_t got = ZSTD_decompress(out.data(), out.size(), comp.data(), n);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

// The bare library cut at the frame code's chunk size (same chunking, same level, one
// reused zstd context, one output buffer allocated per call): the fair baseline for the
// frame code at one compression thread.
std::size_t bare_chunk() { return static_cast<std::size_t>(velmor_comm::get_chunk_size()); }

void BM_BareLz4CompressChunked(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  const std::size_t chunk = bare_chunk();
  const int bound = LZ4_compressBound(static_cast<int>(chunk));
  // Rounds up so that a partial last chunk is counted: 10 bytes in chunks of 4 give (10 + 3) / 4 =
  // 3. The chunk size must not be 0, since it is the divisor here and the step of the loop.
  const std::size_t k = (d.size() + chunk - 1) / chunk;
  for (auto _ : state) {
    // There is worst-case room for every chunk. Blocks are packed back to back, so after i chunks
    // pos is at most i * bound, and the full bound passed as capacity still lies inside out.
    Bytes out(k * static_cast<std::size_t>(bound));
    std::size_t pos = 0;
    for (std::size_t off = 0; off < d.size(); off += chunk) {
      const int len = static_cast<int>(std::min(chunk, d.size() - off));
      // The block lengths are only added up, not stored, so this output serves for timing and
      // cannot be split again. The decompression benchmark keeps its blocks apart for that reason.
      pos += static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(d.data() + off),
                                                           reinterpret_cast<char*>(out.data() + pos), len, bound));
    }
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_BareLz4DecompressChunked(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  const std::size_t chunk = bare_chunk();
  const int bound = LZ4_compressBound(static_cast<int>(chunk));
  std::vector<Bytes> blocks;
  for (std::size_t off = 0; off < d.size(); off += chunk) {
    const int len = static_cast<int>(std::min(chunk, d.size() - off));
    Bytes b(static_cast<std::size_t>(bound));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(d.data() + off), reinterpret_cast<char*>(b.data()), len,
                                 bound);
    // Shrinking to the real length makes b.size() the exact block length that the decoder is given
    // later.
    b.resize(static_cast<std::size_t>(n));
    blocks.push_back(std::move(b));
  }
  for (auto _ : state) {
    Bytes out(d.size());
    std::size_t pos = 0;
    for (const Bytes& b : blocks) {
      // The last chunk may be shorter, so the capacity is what is left of out. The blocks must be
      // decoded in the order they were cut, as pos alone decides where each one lands.
      const int cap = static_cast<int>(std::min(chunk, d.size() - pos));
      pos += static_cast<std::size_t>(LZ4_decompress_safe(reinterpret_cast<const char*>(b.data()),
                                                          reinterpret_cast<char*>(out.data() + pos),
                                                          static_cast<int>(b.size()), cap));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_BareZstdCompressChunked(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  const std::size_t chunk = bare_chunk();
  const std::size_t bound = ZSTD_compressBound(chunk);
  const std::size_t k = (d.size() + chunk - 1) / chunk;
  // One context serves all chunks and iterations, which saves its setup cost per chunk. Each
  // ZSTD_compressCCtx call still writes a complete, independent frame. It is freed only after the
  // loop.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (auto _ : state) {
    Bytes out(k * bound);
    std::size_t pos = 0;
    for (std::size_t off = 0; off < d.size(); off += chunk) {
      const std::size_t len = std::min(chunk, d.size() - off);
      pos += ZSTD_compressCCtx(cctx, out.data() + pos, bound, d.data() + off, len, velmor_comm::get_zstd_level());
    }
    benchmark::DoNotOptimize(pos);
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_BareZstdDecompressChunked(benchmark::State& state) {
  const Bytes& d = dataset(static_cast<int>(state.range(0)));
  const std::size_t chunk = bare_chunk();
  std::vector<Bytes> frames;
  for (std::size_t off = 0; off < d.size(); off += chunk) {
    const std::size_t len = std::min(chunk, d.size() - off);
    Bytes b(ZSTD_compressBound(len));
    // The inner call runs first and sees the worst-case size; its result then trims b to the
    // frame's real length.
    b.resize(ZSTD_compress(b.data(), b.size(), d.data() + off, len, velmor_comm::get_zstd_level()));
    frames.push_back(std::move(b));
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    Bytes out(d.size());
    std::size_t pos = 0;
    for (const Bytes& b : frames)
      pos += ZSTD_decompressDCtx(dctx, out.data() + pos, std::min(chunk, d.size() - pos), b.data(), b.size());
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_Shuffle8(benchmark::State& state) {
  const Bytes& d = dataset(0);
  // The output buffer is made once outside the loop, so its allocation is not timed, unlike in the
  // frame benchmarks.
  Bytes out(d.size());
  for (auto _ : state) {
    if (state.range(0) == 0)
      velmor_comm::shuffle_into(d, out.data(), 8);
    else
      velmor_comm::shuffle_scalar(d, out.data(), 8);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(state.range(0) == 0 ? "sse2" : "scalar");
}

void BM_Unshuffle8(benchmark::State& state) {
  const Bytes& d = dataset(0);
  Bytes out(d.size());
  for (auto _ : state) {
    // The input is the plain dataset, not a shuffled copy, so out does not hold the original
    // doubles afterwards. Only the speed of the rearrangement is of interest.
    velmor_comm::unshuffle_into(d, out.data(), 8);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// The raw frame's checksum over 64 MiB: arg 0 zlib's crc32_z, 1 ours (folded, one thread
// per 4 MiB piece), 2 memcpy into a reused buffer as the bound.
void BM_Checksum(benchmark::State& state) {
  const Bytes& d = dataset(1);
  Bytes dst(d.size());
  // Writes to every page of dst before the clock starts, so the memcpy case measures copying and
  // not the first page faults.
  std::memcpy(dst.data(), d.data(), d.size());
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(::crc32_z(0, d.data(), d.size()));
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(velmor_comm::crc32_of(d));
    } else {
      std::memcpy(dst.data(), d.data(), d.size());
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(state.range(0) == 0 ? "zlib" : state.range(0) == 1 ? "ours" : "memcpy");
}

// A received frame of random doubles read where it arrived: the raw frame (its checksum
// checked, the payload a part of the block), the LZ4 form made of literals only (the literals
// moved to the front of the block), against memcpy of the same bytes into a buffer of their
// own. Each iteration gets the frame in a block of its own, outside the timing.
void BM_ReceivedFrameDecode(benchmark::State& state) {
  const Bytes& d = dataset(1);
  const velmor_core::SharedBytes payload = velmor_core::SharedBytes::copy_of(std::span<const std::uint8_t>(d));
  // Argument 2 also uses the raw frame, because its memcpy reads the payload that follows the raw
  // header.
  const velmor_core::SharedBytes frame =
      state.range(0) == 1 ? velmor_comm::literal_frame(payload).joined() : velmor_comm::raw(d);
  Bytes dst(d.size());
  for (auto _ : state) {
    // The setup must stay between pause and resume, or the copy into the block would count as
    // decoding time. A block cannot serve twice, as the literal form is decoded by moving bytes
    // inside it.
    state.PauseTiming();
    velmor_core::ByteBlock b = velmor_core::ByteBlock::allocate(frame.size(), velmor_comm::kRawHeaderLen);
    std::memcpy(b.data(), frame.data(), frame.size());
    velmor_core::SharedBytes received = std::move(b).share();
    state.ResumeTiming();
    if (state.range(0) == 2) {
      std::memcpy(dst.data(), received.data() + velmor_comm::kRawHeaderLen, d.size());
      benchmark::DoNotOptimize(dst.data());
      continue;
    }
    // The raw frame is passed on while this loop keeps its handle; the literal frame is moved, so
    // received must not be used after this line.
    auto r = state.range(0) == 0 ? velmor_comm::decompress_shared(received)
                                 : velmor_comm::decompress_owned(std::move(received));
    if (!r.ok() || r->size() != d.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetLabel(state.range(0) == 0 ? "raw frame" : state.range(0) == 1 ? "literals in place" : "memcpy");
}

// Registers 3 * 5 = 15 runs. The bounds repeat the number of datasets and of Codec entries and
// must grow with them, or a new entry is never measured.
void codec_args(benchmark::internal::Benchmark* b) {
  for (int data = 0; data < 3; ++data)
    for (int codec = 0; codec < 5; ++codec) b->Args({data, codec});
}

}  // namespace

// Wall time is needed because the calling thread's CPU time would leave out work done on pool
// threads and overstate the throughput.
BENCHMARK(BM_FrameCompress)->Apply(codec_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameDecompress)->Apply(codec_args)->Unit(benchmark::kMillisecond)->UseRealTime();
// DenseRange includes both ends, so 0 to 2 covers the three datasets.
BENCHMARK(BM_BareLz4Compress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLz4Decompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareZstdCompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareZstdDecompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLz4CompressChunked)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLz4DecompressChunked)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareZstdCompressChunked)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareZstdDecompressChunked)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Shuffle8)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unshuffle8)->Unit(benchmark::kMillisecond)->UseRealTime();
// Here and in the next line the range selects the method to time, not a dataset; both benchmarks
// use the random doubles throughout.
BENCHMARK(BM_Checksum)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceivedFrameDecode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
