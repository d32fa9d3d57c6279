// Compression frames from peers and spill files: decompress over any bytes, with frames of
// every codec as seeds. The decoder must agree with a plain reference decoder written from
// the layouts alone (single-threaded, one shot per chunk, no shortcuts): whatever the
// decoder accepts, the reference decodes to the same bytes, and whatever the reference
// decodes within a modest size, the decoder accepts.
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/settings.hpp"
#include "comm/compression.hpp"
#include "fuzz_util.hpp"

using namespace velmor_comm;
using velmor_fuzz::Bytes;

namespace {

// Above this many declared bytes the reference is run only on frames the decoder accepted.
constexpr std::uint64_t kReferenceCap = std::uint64_t{32} << 20;

std::uint32_t u32_at(ByteView f, std::size_t at) {
  return std::uint32_t{f[at]} | std::uint32_t{f[at + 1]} << 8 | std::uint32_t{f[at + 2]} << 16 |
         std::uint32_t{f[at + 3]} << 24;
}

struct Ref {
  std::optional<Bytes> out;  // none: the reference refuses the frame
  bool skipped = false;      // declared sizes beyond the cap: not decoded
};

Ref refuse() { return {}; }

Ref ref_lz4(ByteView f) {
  const std::size_t L = f.size();
  if (L < 4) return refuse();
  const std::uint64_t n = u32_at(f, 0);
  const std::uint64_t body = L - 4;
  if (n <= 256 * body && n <= kMaxChunkSize && body <= INT_MAX) {
    Bytes out(n);
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(f.data() + 4), reinterpret_cast<char*>(out.data()),
                                        static_cast<int>(body), static_cast<int>(n));
    if (got >= 0 && static_cast<std::uint64_t>(got) == n) return {std::move(out)};
  }
  if (n == 0 || n > body / 8) return refuse();
  Bytes out;
  std::size_t off = 4;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (L - off < 4) return refuse();
    const std::uint32_t m = u32_at(f, off);
    if (m > L - off - 4 || m < 4) return refuse();
    const std::uint32_t declared = u32_at(f, off + 4);
    const std::size_t blen = m - 4;
    if (declared > 256 * std::uint64_t{blen} || declared > kMaxChunkSize) return refuse();
    Bytes chunk(declared);
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(f.data() + off + 8),
                                        reinterpret_cast<char*>(chunk.data()), static_cast<int>(blen),
                                        static_cast<int>(declared));
    if (got < 0 || static_cast<std::uint32_t>(got) != declared) return refuse();
    out.insert(out.end(), chunk.begin(), chunk.end());
    off += 4 + m;
  }
  return {std::move(out)};
}

Ref ref_zstd(ByteView f, bool decoder_accepted) {
  const std::size_t L = f.size();
  if (L < 4) return refuse();
  const std::uint64_t k = u32_at(f, 0);
  if (k == 0) return {Bytes{}};
  if (k > (L - 4) / 8) return refuse();
  struct Entry {
    std::size_t at, len;
    std::uint32_t declared;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  std::size_t off = 4;
  for (std::uint64_t i = 0; i < k; ++i) {
    if (L - off < 4) return refuse();
    const std::uint32_t m = u32_at(f, off);
    if (m < 4 || m > L - off - 4) return refuse();
    Entry e{off + 8, m - 4u, u32_at(f, off + 4)};
    const unsigned long long cs = ZSTD_getFrameContentSize(f.data() + e.at, e.len);
    if (cs == ZSTD_CONTENTSIZE_UNKNOWN || cs == ZSTD_CONTENTSIZE_ERROR || cs != e.declared) return refuse();
    if (e.declared > kMaxChunkSize) return refuse();
    total += e.declared;
    entries.push_back(e);
    off += 4 + m;
  }
  if (total > kMaxDecompressedFrame) return refuse();
  if (total > kReferenceCap && !decoder_accepted) return {std::nullopt, true};
  Bytes out(total);
  std::size_t at = 0;
  for (const auto& e : entries) {
    const std::size_t r = ZSTD_decompress(out.data() + at, e.declared, f.data() + e.at, e.len);
    if (ZSTD_isError(r) || r != e.declared) return refuse();
    at += e.declared;
  }
  return {std::move(out)};
}

Ref reference(ByteView f, bool decoder_accepted) {
  const std::size_t L = f.size();
  if (L == 0) return {Bytes{}};
  auto magic = [&](const std::array<std::uint8_t, kMagicLen>& m) {
    return L >= kMagicLen && std::memcmp(f.data(), m.data(), kMagicLen) == 0;
  };
  if (magic(kShuffleMagic)) {
    if (L < kShuffleHeaderLen) return refuse();
    const std::uint8_t s = f[17];
    Ref body = f[16] == 1 ? ref_zstd(f.subspan(kShuffleHeaderLen), decoder_accepted) : ref_lz4(f.subspan(kShuffleHeaderLen));
    if (!body.out || s < 2) return body;
    if (body.out->size() % s != 0) return refuse();
    Bytes items(body.out->size());
    unshuffle_scalar(*body.out, items.data(), s);
    return {std::move(items)};
  }
  if (magic(kZstdMagic)) return ref_zstd(f.subspan(kMagicLen), decoder_accepted);
  if (magic(kRawMagic)) {
    if (L < kRawHeaderLen) return refuse();
    const std::uint64_t n = std::uint64_t{u32_at(f, 16)} | std::uint64_t{u32_at(f, 20)} << 32;
    if (n != L - kRawHeaderLen) return refuse();
    if (static_cast<std::uint32_t>(crc32_z(0, f.data() + kRawHeaderLen, n)) != u32_at(f, 24)) return refuse();
    return {Bytes(f.begin() + kRawHeaderLen, f.end())};
  }
  return ref_lz4(f);
}

Bytes smooth_doubles(std::size_t count) {
  Bytes b(count * 8);
  for (std::size_t i = 0; i < count; ++i) {
    const double v = std::sin(static_cast<double>(i) * 0.01) * 5 + 280;
    std::memcpy(b.data() + i * 8, &v, 8);
  }
  return b;
}

std::vector<Bytes> seeds() {
  constexpr std::uint64_t kChunk = 256;
  Bytes text;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "task-" + std::to_string(i * 7919 % 1000) + " finished in memory; ";
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes noise(300);
  std::uint32_t x = 2463534242u;
  for (auto& b : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  std::vector<Bytes> out;
  for (const Bytes& p : {Bytes{}, Bytes{'v'}, text, noise, smooth_doubles(200)}) {
    out.push_back(raw(p).to_bytes());
    // The LZ4 form made of literals only, which the decoder also reads where it lies.
    out.push_back(literal_frame(SharedBytes::copy_of(ByteView(p)), kChunk).joined().to_bytes());
    out.push_back(literal_frame(SharedBytes::copy_of(ByteView(p)), 1u << 20).joined().to_bytes());
    out.push_back(compress_parallel(p, kChunk).to_bytes());
    out.push_back(compress_parallel(p, 1u << 20).to_bytes());
    out.push_back(compress_zstd(p, kChunk, 3).to_bytes());
    out.push_back(compress_zstd(p, 1u << 20, 19).to_bytes());
    for (std::uint8_t s : {2, 4, 8}) {
      out.push_back(compress_shuffled(p, s, false, kChunk, 3).to_bytes());
      out.push_back(compress_shuffled(p, s, true, kChunk, 3).to_bytes());
    }
  }
  // A body whose declared sizes its length does not back, so that it decodes by
  // streaming: entries that claim 16 MiB behind bare frame headers. (Real data of so high
  // a ratio decodes tens of MiB per execution: the unit tests cover it.)
  Bytes forged(kZstdMagic.begin(), kZstdMagic.end());
  velmor_fuzz::put_le<std::uint32_t>(forged, 3);
  for (int i = 0; i < 3; ++i) {
    velmor_fuzz::put_le<std::uint32_t>(forged, 13);
    velmor_fuzz::put_le<std::uint32_t>(forged, 16u << 20);
    forged.insert(forged.end(), {0x28, 0xB5, 0x2F, 0xFD, 0xA0});  // single segment, 4-byte content size
    velmor_fuzz::put_le<std::uint32_t>(forged, 16u << 20);
  }
  out.push_back(std::move(forged));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  // Two pool threads: chunks still decode in parallel, and two targets can run side by side.
  if (!velmor_base::settings::is_present("VELMOR_COMPRESS_THREADS"))
    velmor_base::settings::set("VELMOR_COMPRESS_THREADS", "2");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView frame(data, size);
  const DecompressResult got = decompress(frame);
  const Ref want = reference(frame, got.ok());
  if (got.ok()) {
    VELMOR_FUZZ_CHECK(want.out.has_value());
    VELMOR_FUZZ_CHECK(*got == *want.out);
  } else {
    VELMOR_FUZZ_CHECK(!got.error().text.empty());
    VELMOR_FUZZ_CHECK(want.skipped || !want.out.has_value());
  }
  // Decoded where it lies (a form of literals only) or as above: the same payload or the
  // same error, and a form the fast path takes is one the decoder accepts.
  const bool literal = literal_layout(frame, kMaxDecompressedFrame).has_value();
  VELMOR_FUZZ_CHECK(!literal || got.ok());
  if (got.ok() && got->size() <= kReferenceCap) {
    const DecompressResult owned = decompress_owned(SharedBytes::copy_of(frame));
    VELMOR_FUZZ_CHECK(owned.ok() && *owned == *got);
  } else if (!got.ok() && got.error().kind != DecompressError::Kind::TooLarge) {
    // Refused too (which of several bad chunks is reported depends on the pool's timing).
    VELMOR_FUZZ_CHECK(!decompress_owned(SharedBytes::copy_of(frame)).ok());
  }
  (void)codec_of_frame(frame);
  return 0;
}
