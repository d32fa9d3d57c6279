#include "comm/compression.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "alloc_watch.hpp"
#include "base/settings.hpp"

namespace velmor_comm {
namespace compression_test {

// The encoders as lists the tests can change byte by byte.
Bytes raw(ByteView p) { return velmor_comm::raw(p).to_bytes(); }
Bytes compress_parallel(ByteView p, std::uint64_t chunk) { return velmor_comm::compress_parallel(p, chunk).to_bytes(); }
Bytes compress_zstd(ByteView p, std::uint64_t chunk, std::int32_t level) {
  return velmor_comm::compress_zstd(p, chunk, level).to_bytes();
}
Bytes compress_shuffled(ByteView p, std::uint8_t itemsize, bool zstd, std::uint64_t chunk, std::int32_t level) {
  return velmor_comm::compress_shuffled(p, itemsize, zstd, chunk, level).to_bytes();
}
std::optional<Bytes> zstd_chunked(ByteView p, std::uint64_t chunk, std::int32_t level) {
  auto z = velmor_comm::zstd_chunked(p, chunk, level);
  if (!z) return std::nullopt;
  return z->to_bytes();
}

Bytes random_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes smooth_doubles(std::size_t count) {
  Bytes b(count * 8);
  for (std::size_t i = 0; i < count; ++i) {
    double v = std::sin(static_cast<double>(i) * 0.001) * 5 + 280;
    std::memcpy(b.data() + i * 8, &v, 8);
  }
  return b;
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes magic_bytes(const std::array<std::uint8_t, kMagicLen>& m) { return Bytes(m.begin(), m.end()); }

std::string err_text(const DecompressResult& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string("<ok>") : r.error().display();
}

// --- Settings -------------------------------------------------------------------------

TEST(CompressionSettings, ParseRules) {
  EXPECT_EQ(parse_chunk_size(std::nullopt), 131072u);
  EXPECT_EQ(parse_chunk_size("+64"), 65536u);
  EXPECT_EQ(parse_chunk_size("64k"), 131072u);
  EXPECT_EQ(parse_chunk_size("0"), 131072u);
  EXPECT_EQ(parse_chunk_size("99999999999999999"), 131072u);  // beyond the codec's chunk limit
  EXPECT_EQ(parse_chunk_size("1048576"), kMaxChunkSize);

  EXPECT_EQ(parse_zstd_level("-5"), -5);
  EXPECT_EQ(parse_zstd_level("+7"), 7);
  EXPECT_EQ(parse_zstd_level("3000000000"), 3);
  EXPECT_EQ(parse_zstd_level("x"), 3);

  EXPECT_DOUBLE_EQ(parse_test_budget("1.5"), 0.02);
  EXPECT_DOUBLE_EQ(parse_test_budget("-0.1"), 0.02);
  EXPECT_DOUBLE_EQ(parse_test_budget("1"), 1.0);
  EXPECT_DOUBLE_EQ(parse_test_budget("0"), 0.0);
  EXPECT_DOUBLE_EQ(parse_test_budget("nan"), 0.02);

  EXPECT_DOUBLE_EQ(parse_cold_ratio("0"), 0.5);
  EXPECT_DOUBLE_EQ(parse_cold_ratio("-1"), 0.5);
  EXPECT_TRUE(std::isinf(parse_cold_ratio("inf")));
  EXPECT_DOUBLE_EQ(parse_cold_ratio("0.25"), 0.25);

  EXPECT_EQ(parse_compress_threads("0"), 0u);
  EXPECT_EQ(parse_compress_threads("-1"), 4u);
  EXPECT_FALSE(parse_compress_bps("0").has_value());
  EXPECT_EQ(parse_compress_bps("1e9"), 1e9);
}

TEST(CompressionSettings, SwitchesStayOnUnlessZero) {
  namespace s = velmor_base::settings;
  for (const char* v : {"", "1", "no", "00"}) {
    s::set("VELMOR_BYTESHUFFLE", v);
    s::reset_for_tests();
    EXPECT_TRUE(get_byteshuffle_enabled()) << v;
  }
  s::set("VELMOR_BYTESHUFFLE", "0");
  s::reset_for_tests();
  EXPECT_FALSE(get_byteshuffle_enabled());
  s::unset("VELMOR_BYTESHUFFLE");
  s::reset_for_tests();
  EXPECT_TRUE(get_byteshuffle_enabled());
}

// --- Shuffle --------------------------------------------------------------------------

TEST(Shuffle, VectorPathsMatchScalarAndRoundTrip) {
  for (std::size_t s : {1, 2, 3, 4, 5, 8}) {
    for (std::size_t items : {0, 1, 15, 16, 17, 33, 1000}) {
      for (std::size_t extra : {std::size_t{0}, s > 1 ? s - 1 : 0}) {
        Bytes in = random_bytes(items * s + extra, static_cast<std::uint32_t>(items * 31 + s));
        Bytes fast = shuffle(in, s);
        Bytes ref(in.size());
        shuffle_scalar(in, ref.data(), s);
        ASSERT_EQ(fast, ref) << "s=" << s << " items=" << items;
        Bytes back = unshuffle(fast, s);
        ASSERT_EQ(back, in) << "s=" << s << " items=" << items;
      }
    }
  }
}

TEST(Shuffle, GroupsBytePlanes) {
  Bytes in = {1, 2, 3, 4, 5, 6, 7, 8};  // two items of 4 bytes
  EXPECT_EQ(shuffle(in, 4), (Bytes{1, 5, 2, 6, 3, 7, 4, 8}));
  EXPECT_EQ(shuffle(in, 1), in);
}

// --- Frames ---------------------------------------------------------------------------

constexpr std::uint64_t kSmallChunk = 1024;

TEST(Frames, EveryCodecRoundTrips) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{kSmallChunk},
                        std::size_t{kSmallChunk + 1}, std::size_t{kSmallChunk * 7 + 24}}) {
    for (int kind : {0, 1}) {
      Bytes payload = kind == 0 ? random_bytes(n) : smooth_doubles((n + 7) / 8);
      payload.resize(n);
      std::vector<std::pair<const char*, Bytes>> frames = {
          {"raw", raw(payload)},
          {"lz4", compress_parallel(payload, kSmallChunk)},
          {"zstd", compress_zstd(payload, kSmallChunk, 3)},
          {"lz4+shuffle", compress_shuffled(payload, 8, false, kSmallChunk, 3)},
          {"zstd+shuffle", compress_shuffled(payload, 8, true, kSmallChunk, 3)},
          {"shuffle size 4", compress_shuffled(payload, 4, true, kSmallChunk, 3)},
      };
      for (auto& [name, frame] : frames) {
        auto r = decompress(frame);
        ASSERT_TRUE(r.ok()) << name << " n=" << n << ": " << r.error().display();
        EXPECT_EQ(*r, payload) << name << " n=" << n;
      }
    }
  }
}

// The pool size is fixed for the life of a process, so the single-thread encoding path
// runs in a child process of this test binary.
TEST(Frames, RoundTripOnASingleCompressionThread) {
  std::string filter =
      "--gtest_filter=Frames.EveryCodecRoundTrips:Frames.LayoutsAndCodecOfFrame:Frames.PoolSizeFollowsTheSetting:"
      "Frames.ForgedZstdSizesReserveOnlyWhatTheBodyBacks:Frames.RealZstdFramesOfEverySizeClassDecode";
  char* argv[] = {const_cast<char*>("compression-child"), filter.data(), nullptr};
  char* envp[] = {const_cast<char*>("VELMOR_COMPRESS_THREADS=1"), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Frames, PoolSizeFollowsTheSetting) {
  auto v = velmor_base::settings::get("VELMOR_COMPRESS_THREADS");
  EXPECT_EQ(compress_parallelism(), v ? parse_compress_threads(*v) : kDefaultCompressThreads);
}

TEST(Frames, LayoutsAndCodecOfFrame) {
  Bytes exact = random_bytes(kSmallChunk);
  Bytes lz = compress_parallel(exact, kSmallChunk);
  EXPECT_EQ(std::memcmp(lz.data(), le32(kSmallChunk).data(), 4), 0);  // one block, prefixed by its length

  Bytes more = random_bytes(kSmallChunk + 1);
  Bytes chunked = compress_parallel(more, kSmallChunk);
  EXPECT_EQ(std::memcmp(chunked.data(), le32(2).data(), 4), 0);
  std::uint32_t m0;
  std::memcpy(&m0, chunked.data() + 4, 4);
  std::uint32_t declared1;
  std::memcpy(&declared1, chunked.data() + 8 + m0 + 4, 4);
  EXPECT_EQ(declared1, 1u);

  Bytes empty_zstd = compress_zstd({}, kSmallChunk, 3);
  EXPECT_EQ(empty_zstd, cat({magic_bytes(kZstdMagic), le32(0)}));
  EXPECT_TRUE(decompress(empty_zstd).ok());
  EXPECT_TRUE(decompress(empty_zstd)->empty());

  Bytes r = raw(Bytes{9, 8, 7});
  EXPECT_EQ(r.size(), kRawHeaderLen + 3);
  EXPECT_EQ(std::string(r.begin(), r.begin() + 13), "VELMOR_RAW_V3");

  // A payload spanning many checksum blocks: the stored CRC-32 covers all of it, and
  // damage far past the first block is still caught.
  Bytes big = random_bytes(300'001);
  Bytes rb = raw(big);
  std::uint32_t stored = std::uint32_t{rb[24]} | std::uint32_t{rb[25]} << 8 | std::uint32_t{rb[26]} << 16 |
                         std::uint32_t{rb[27]} << 24;
  EXPECT_EQ(stored, static_cast<std::uint32_t>(crc32_z(0, big.data(), big.size())));
  EXPECT_EQ(*decompress(rb), big);
  rb[kRawHeaderLen + 250'000] ^= 0x40;
  EXPECT_EQ(decompress(rb).error().display(), "invalid compressed data: raw checksum mismatch");

  Bytes sh = compress_shuffled(smooth_doubles(100), 8, true, kSmallChunk, 3);
  EXPECT_EQ(sh[16], 1);
  EXPECT_EQ(sh[17], 8);
  // A length that is no whole number of items is stored unshuffled.
  Bytes odd = compress_shuffled(random_bytes(13), 4, false, kSmallChunk, 3);
  EXPECT_EQ(odd[17], 1);
  EXPECT_EQ(*decompress(odd), random_bytes(13));

  EXPECT_EQ(codec_of_frame(Bytes(15, 0)), CompressionCodec::Lz4);
  EXPECT_EQ(codec_of_frame(magic_bytes(kShuffleMagic)), CompressionCodec::Lz4Shuffle);
  EXPECT_EQ(codec_of_frame(sh), CompressionCodec::ZstdShuffle);
  EXPECT_EQ(codec_of_frame(compress_shuffled(smooth_doubles(10), 8, false, kSmallChunk, 3)),
            CompressionCodec::Lz4Shuffle);
  EXPECT_EQ(codec_of_frame(empty_zstd), CompressionCodec::Zstd);
  EXPECT_EQ(codec_of_frame(r), CompressionCodec::Raw);
  EXPECT_EQ(codec_of_frame(chunked), CompressionCodec::Lz4);
  EXPECT_EQ(codec_display_name(CompressionCodec::ZstdShuffle), "zstd+shuffle");
}

// A zstd body holding one valid entry for `payload`.
Bytes zstd_body_of(const Bytes& payload) {
  auto body = zstd_chunked(payload, kSmallChunk, 3);
  EXPECT_TRUE(body.has_value());
  return *body;
}

TEST(Frames, MalformedInputsGiveTheirTexts) {
  const Bytes junk8(8, 0xFF);
  Bytes payload = random_bytes(10);
  Bytes block;
  append_lz4_block(payload, block);  // u32 10 + block
  Bytes zb = zstd_body_of(smooth_doubles(64));
  std::uint32_t zm;
  std::memcpy(&zm, zb.data() + 4, 4);

  Bytes bad_len_entry = cat({le32(1), le32(static_cast<std::uint32_t>(block.size())), le32(11),
                             Bytes(block.begin() + 4, block.end())});

  Bytes zstd_extra = zb;
  std::memcpy(zstd_extra.data(), le32(2).data(), 4);
  zstd_extra.push_back(0);
  zstd_extra.push_back(0);

  Bytes zstd_wrong_declared = zb;
  std::memcpy(zstd_wrong_declared.data() + 8, le32(7).data(), 4);

  Bytes raw3 = raw(Bytes{1, 2, 3});
  Bytes raw_flipped = raw3;
  raw_flipped.back() ^= 1;
  Bytes raw_long = raw3;
  raw_long.push_back(0);

  Bytes shuffled_bad = cat({magic_bytes(kShuffleMagic), Bytes{0, 3}, compress_parallel(Bytes(4, 1), kSmallChunk)});

  const std::string inv = "invalid compressed data: ";
  struct Case {
    const char* name;
    Bytes frame;
    std::string text;
  };
  std::vector<Case> cases = {
      {"1 byte", Bytes{1}, inv + "data too short"},
      {"3 bytes", Bytes{1, 2, 3}, inv + "data too short"},
      {"5 chunks in 12 bytes", cat({le32(5), junk8}), inv + "invalid chunk count: 5 (max 1 for 12 bytes)"},
      {"0 chunks", cat({le32(0), junk8}), inv + "invalid chunk count: 0 (max 1 for 12 bytes)"},
      {"entry length due past end", cat({le32(2), le32(10), Bytes(12, 0xEE)}), inv + "unexpected end of data"},
      {"entry past end", cat({le32(1), le32(100), Bytes(4, 0xEE)}), inv + "chunk extends past end"},
      {"entry below 4", cat({le32(1), le32(2), Bytes(4, 0xEE)}), inv + "chunk missing size header"},
      {"impossible size", cat({le32(1), le32(5), le32(5000), Bytes{0xEE}}),
       inv + "lz4 chunk claims impossible size: 5000 from 5 bytes"},
      {"declared length off by one", bad_len_entry, inv + "lz4 chunk length mismatch"},
      {"zstd magic alone", magic_bytes(kZstdMagic), inv + "zstd data too short"},
      {"zstd count too big", cat({magic_bytes(kZstdMagic), le32(3), Bytes(4, 0)}),
       inv + "invalid zstd chunk count: 3 (max 0 for 8 bytes)"},
      {"zstd entry length due past end", cat({magic_bytes(kZstdMagic), zstd_extra}), inv + "unexpected end of zstd data"},
      {"zstd entry below 4", cat({magic_bytes(kZstdMagic), le32(1), le32(2), Bytes(4, 0)}),
       inv + "zstd chunk extends past end"},
      {"zstd declared differs", cat({magic_bytes(kZstdMagic), zstd_wrong_declared}),
       inv + "zstd chunk content size disagrees with frame header"},
      {"raw short", cat({magic_bytes(kRawMagic), Bytes(5, 0)}), inv + "raw data too short"},
      {"raw trailing byte", raw_long, inv + "raw data truncated"},
      {"raw flipped byte", raw_flipped, inv + "raw checksum mismatch"},
      {"shuffle 17 bytes", cat({magic_bytes(kShuffleMagic), Bytes{0}}), inv + "shuffled data too short"},
      {"shuffle item size 3 over 4 bytes", shuffled_bad, inv + "shuffled payload not a multiple of itemsize"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text(decompress(c.frame)), c.text) << c.name;
  EXPECT_EQ(*decompress(Bytes{}), Bytes{});
}

TEST(Frames, DamagedBlocksAndZstdErrors) {
  // A single-block form whose block is damaged is then read as chunked, and its
  // length taken as a count can never fit.
  Bytes payload = smooth_doubles(64);
  Bytes single = compress_parallel(payload, kSmallChunk);
  for (std::size_t i = 4; i < single.size(); ++i) single[i] = 0xFF;
  EXPECT_EQ(err_text(decompress(single)),
            "invalid compressed data: invalid chunk count: 512 (max " + std::to_string((single.size() - 4) / 8) +
                " for " + std::to_string(single.size()) + " bytes)");

  // A damaged chunk of a chunked form is the LZ4 codec's error.
  Bytes chunked = compress_parallel(random_bytes(kSmallChunk * 2), kSmallChunk);
  for (std::size_t i = 12; i < 40; ++i) chunked[i] = 0xFF;
  auto r = decompress(chunked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DecompressError::Kind::Lz4);
  EXPECT_EQ(r.error().display().rfind("LZ4 decompression failed: ", 0), 0u);

  // Damage inside the zstd frame surfaces as zstd's own error name.
  Bytes zb = zstd_body_of(smooth_doubles(512));
  for (std::size_t i = zb.size() - 8; i < zb.size(); ++i) zb[i] ^= 0x5A;
  auto z = decompress(cat({magic_bytes(kZstdMagic), zb}));
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().display().rfind("invalid compressed data: zstd", 0), 0u) << z.error().display();

  // Shuffled frames: item size 0 or 1 returns the body as is; inner byte 2 reads LZ4.
  Bytes body = compress_parallel(Bytes{1, 2, 3, 4, 5}, kSmallChunk);
  for (std::uint8_t s : {0, 1}) EXPECT_EQ(*decompress(cat({magic_bytes(kShuffleMagic), Bytes{2, s}, body})), (Bytes{1, 2, 3, 4, 5}));

  // Bytes after the last chunk are ignored.
  Bytes trailing = compress_parallel(random_bytes(kSmallChunk * 2), kSmallChunk);
  trailing.push_back(0xAB);
  EXPECT_EQ(*decompress(trailing), random_bytes(kSmallChunk * 2));
}

TEST(Frames, DeclaredSizesDoNotDriveAllocation) {
  // A zstd frame header claiming 2 GiB, wrapped as a one-chunk body.
  Bytes header = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  Bytes fcs(8, 0);
  fcs[3] = 0x80;  // 2^31
  Bytes frame = cat({header, fcs, Bytes{1, 0, 0}});
  Bytes body = cat({le32(1), le32(static_cast<std::uint32_t>(4 + frame.size())), le32(0x80000000u), frame});
  EXPECT_EQ(err_text(decompress(cat({magic_bytes(kZstdMagic), body}))),
            "invalid compressed data: zstd chunk claims impossible size: 2147483648 from " +
                std::to_string(4 + frame.size()) + " bytes");

  // Highly compressible chunks far beyond the eager size still decode, grown as they go.
  Bytes zeros(20u << 20, 0);
  Bytes z = compress_zstd(zeros, 20u << 20, 3);
  auto r = decompress(z);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->size(), zeros.size());
  EXPECT_EQ(*r, zeros);
}

// What a frame may decode to is bounded by the caller: a frame declaring more is refused
// before any output is allocated, in every layout.
TEST(Frames, DecodedSizeBoundRefusesBeforeAllocating) {
  const Bytes zeros(1u << 20, 0);
  struct Case {
    const char* what;
    Bytes frame;
  };
  const Case cases[] = {
      {"lz4 one block", compress_parallel(zeros, 1u << 20)},
      {"lz4 chunks", compress_parallel(zeros, 128u << 10)},
      {"zstd", compress_zstd(zeros, 1u << 20, 3)},
      {"zstd chunks", compress_zstd(zeros, 128u << 10, 3)},
      {"zstd shuffled", compress_shuffled(zeros, 8, true, 1u << 20, 3)},
      {"lz4 shuffled", compress_shuffled(zeros, 8, false, 1u << 20, 3)},
      {"raw", raw(zeros)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = ByteBlock::live_bytes();
    auto r = decompress(c.frame, 65536);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DecompressError::too_large(zeros.size(), 65536));
    EXPECT_EQ(r.error().display(), "invalid compressed data: decompressed size 1048576 exceeds the limit of 65536 bytes");
    EXPECT_EQ(ByteBlock::live_bytes(), before);
    auto whole = decompress(c.frame, zeros.size());
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    EXPECT_EQ(*whole, zeros);
  }
}

// A zstd body of `count` entries, each declaring `declared` bytes behind a bare frame
// header that states the same content size and holds no block.
Bytes forged_zstd_body(std::uint32_t count, std::uint32_t declared) {
  Bytes header = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};  // single segment, 4-byte content size
  Bytes entry = cat({le32(static_cast<std::uint32_t>(4 + header.size() + 4)), le32(declared), header, le32(declared)});
  Bytes body = le32(count);
  for (std::uint32_t i = 0; i < count; ++i) body.insert(body.end(), entry.begin(), entry.end());
  return body;
}

TEST(Frames, ForgedZstdSizesReserveOnlyWhatTheBodyBacks) {
  // 65 entries claiming 16 MiB each in about 1 KB, and 4,096 of them in about 70 KB.
  for (std::uint32_t count : {65u, 4096u}) {
    SCOPED_TRACE(count);
    Bytes frame = cat({magic_bytes(kZstdMagic), forged_zstd_body(count, 16u << 20)});
    velmor_test::AllocWatch watch;
    auto r = decompress(frame);
    const std::size_t largest = watch.largest();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("invalid compressed data: zstd", 0), 0u) << r.error().display();
    EXPECT_LE(largest, std::size_t{2} << 20);
  }
}

// A zstd body whose frames carry a checksum, as other zstd writers may produce.
Bytes checksummed_zstd_body(const Bytes& payload, std::size_t chunk) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  Bytes body = le32(static_cast<std::uint32_t>((payload.size() + chunk - 1) / chunk));
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    const std::size_t n = std::min(chunk, payload.size() - at);
    Bytes z(ZSTD_compressBound(n));
    std::size_t m = ZSTD_compress2(cctx, z.data(), z.size(), payload.data() + at, n);
    EXPECT_FALSE(ZSTD_isError(m));
    z.resize(m);
    body = cat({body, le32(static_cast<std::uint32_t>(4 + m)), le32(static_cast<std::uint32_t>(n)), z});
  }
  ZSTD_freeCCtx(cctx);
  return body;
}

// A one-chunk zstd body whose entry holds the payload's frame followed by a skippable
// frame, which zstd's own one-shot decoding reads past.
Bytes with_skippable_frame(const Bytes& payload) {
  Bytes frame(ZSTD_compressBound(payload.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 1));
  const Bytes skippable = cat({le32(0x184D2A50u), le32(3), Bytes{1, 2, 3}});
  return cat({le32(1), le32(static_cast<std::uint32_t>(4 + frame.size() + skippable.size())),
              le32(static_cast<std::uint32_t>(payload.size())), frame, skippable});
}

TEST(Frames, RealZstdFramesOfEverySizeClassDecode) {
  // Small bodies; large ones whose length backs the eager output; and large ones of so
  // high a ratio that they stream, in one chunk or many, with and without checksums.
  Bytes noise = random_bytes(17u << 20, 7);
  Bytes zeros(24u << 20, 0);
  Bytes doubles = smooth_doubles(1u << 18);
  struct Case {
    const char* name;
    const Bytes& payload;
    Bytes body;
  } cases[] = {
      {"small", doubles, zstd_chunked(doubles, kSmallChunk * 64, 3).value()},
      {"large, backed", noise, zstd_chunked(noise, 4u << 20, 1).value()},
      {"large, one high-ratio chunk", zeros, zstd_chunked(zeros, 24u << 20, 1).value()},
      {"large, many high-ratio chunks", zeros, zstd_chunked(zeros, 1u << 20, 1).value()},
      {"checksummed, small", doubles, checksummed_zstd_body(doubles, kSmallChunk * 64)},
      {"checksummed, high-ratio", zeros, checksummed_zstd_body(zeros, 8u << 20)},
      {"skippable frame after, small", doubles, with_skippable_frame(doubles)},
      {"skippable frame after, high-ratio", zeros, with_skippable_frame(zeros)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress(cat({magic_bytes(kZstdMagic), c.body}));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(*r == c.payload);
  }
}

TEST(Frames, DecoderSurvivesMutatedFrames) {
  // Damaged frames of every layout either decode or fail with an error; none may crash
  // or allocate beyond what its bytes allow (the sanitizer build watches the latter).
  Bytes payload = smooth_doubles(700);
  std::vector<Bytes> seeds = {raw(payload), compress_parallel(payload, kSmallChunk),
                              compress_zstd(payload, kSmallChunk, 3),
                              compress_shuffled(payload, 8, false, kSmallChunk, 3),
                              compress_shuffled(payload, 8, true, kSmallChunk, 3)};
  std::mt19937 rng(42);
  int decoded = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes f = seeds[round % seeds.size()];
    switch (rng() % 3) {
      case 0:
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) f[rng() % f.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        f.resize(rng() % f.size());
        break;
      default: {
        // A length field set to something large.
        std::size_t at = rng() % (f.size() - 4);
        std::uint32_t v = rng() | 0x80000000u;
        std::memcpy(f.data() + at, &v, 4);
      }
    }
    auto r = decompress(f);
    (r.ok() ? decoded : failed)++;
    if (r.ok()) {
      EXPECT_LE(r->size(), 256 * f.size() + (std::size_t{16} << 20));
    }
  }
  EXPECT_GT(failed, 0);
}

TEST(Frames, PlainPrefixedPayloadOnlyWithNoCompressAndExactFit) {
  namespace s = velmor_base::settings;
  Bytes exact = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF};
  Bytes longer = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  s::unset("VELMOR_NO_COMPRESS");
  EXPECT_FALSE(decompress(exact).ok());
  EXPECT_EQ(err_text(decompress(longer)), "invalid compressed data: invalid chunk count: 3 (max 0 for 8 bytes)");
  s::set("VELMOR_NO_COMPRESS", "1");
  EXPECT_EQ(*decompress(exact), (Bytes{0xFF, 0xFF, 0xFF}));
  // Leftover bytes mean a damaged frame, not a plain payload.
  EXPECT_EQ(err_text(decompress(longer)), "invalid compressed data: invalid chunk count: 3 (max 0 for 8 bytes)");
  s::unset("VELMOR_NO_COMPRESS");
}

// --- Checksum and frames in two pieces ------------------------------------------------------

// The raw frame's checksum agrees with zlib's at every length (the folded path takes 64
// bytes at a time, with a tail), at every offset, and across the pieces large buffers are
// cut into.
TEST(RawFrames, ChecksumAgreesWithZlib) {
  const Bytes data = random_bytes((9 << 20) + 77, 5);
  auto zlib = [](ByteView v) { return static_cast<std::uint32_t>(::crc32_z(0, v.data(), v.size())); };
  for (std::size_t len = 0; len < 300; ++len)
    for (std::size_t off : {0, 1, 7, 13})
      ASSERT_EQ(crc32_of(ByteView(data).subspan(off, len)), zlib(ByteView(data).subspan(off, len))) << len;
  for (std::size_t len : {std::size_t{1} << 20, (std::size_t{8} << 20) + 3, data.size()})
    EXPECT_EQ(crc32_of(ByteView(data).subspan(0, len)), zlib(ByteView(data).subspan(0, len))) << len;
}

// A raw frame of shared bytes carries only its header: the payload goes out from where it
// lies and reads back as the same bytes; checks hold as for a frame in one piece.
TEST(RawFrames, PayloadStaysWhereItLies) {
  const SharedBytes data(random_bytes(4096, 3));
  const Frame f = raw_frame(data);
  EXPECT_EQ(f.head.size(), kRawHeaderLen);
  EXPECT_EQ(f.body.data(), data.data());
  EXPECT_EQ(f.joined(), raw(data.span()));
  EXPECT_EQ(codec_of_frame(f), CompressionCodec::Raw);
  auto back = decompress_frame(f);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data(), data.data());
  Bytes flipped = data.to_bytes();
  flipped[100] ^= 1;
  EXPECT_EQ(err_text(decompress_frame(Frame{f.head, SharedBytes(flipped)})),
            "invalid compressed data: raw checksum mismatch");
  EXPECT_EQ(err_text(decompress_frame(Frame{f.head, data.slice(0, 4095)})),
            "invalid compressed data: raw data truncated");

  // Received in one piece, the payload is a part of the frame's block when it lies aligned.
  ByteBlock block = ByteBlock::allocate(f.size(), kRawHeaderLen);
  std::memcpy(block.data(), f.head.data(), kRawHeaderLen);
  std::memcpy(block.data() + kRawHeaderLen, data.data(), data.size());
  const SharedBytes received = std::move(block).share();
  auto in_place = decompress_shared(received);
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(in_place->data(), received.data() + kRawHeaderLen);
  EXPECT_EQ(*in_place, data);
}

// --- The LZ4 form made of literals only ------------------------------------------------

// One LZ4 block of literals and nothing else, from the block format: a token whose high
// nibble counts the literals (15: bytes of 255 and a last one below 255 add the rest) and
// whose low nibble (the match length) is 0, then the literals.
Bytes literal_block(ByteView p) {
  Bytes b{static_cast<std::uint8_t>(std::min<std::size_t>(p.size(), 15) << 4)};
  if (p.size() >= 15) {
    std::size_t rest = p.size() - 15;
    for (; rest >= 255; rest -= 255) b.push_back(255);
    b.push_back(static_cast<std::uint8_t>(rest));
  }
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The LZ4 form over such blocks: one size-prefixed block up to the chunk size, else the
// chunk count and an entry (length, size-prefixed block) per chunk.
Bytes literal_form(ByteView p, std::size_t chunk) {
  if (p.size() <= chunk) return cat({le32(static_cast<std::uint32_t>(p.size())), literal_block(p)});
  const std::size_t k = (p.size() + chunk - 1) / chunk;
  Bytes out = le32(static_cast<std::uint32_t>(k));
  for (std::size_t i = 0; i < k; ++i) {
    const ByteView c = p.subspan(i * chunk, std::min(chunk, p.size() - i * chunk));
    const Bytes block = literal_block(c);
    out = cat({out, le32(static_cast<std::uint32_t>(4 + block.size())), le32(static_cast<std::uint32_t>(c.size())),
               block});
  }
  return out;
}

// The frame in a block of its own, laid as the stream reader lays a received buffer.
SharedBytes received(ByteView frame) {
  ByteBlock b = ByteBlock::allocate(frame.size(), kRawHeaderLen);
  if (!frame.empty()) std::memcpy(b.data(), frame.data(), frame.size());
  return std::move(b).share();
}

// Lengths around the literal-length extensions (15 needs one byte, 270 two) and the chunk
// size, one size: the encoder's frame is the layout's, and both the normal decoder and the
// one that works where the bytes lie give the payload back, the latter with no second buffer.
TEST(LiteralFrames, LayoutDecodesBothWays) {
  const Bytes data = random_bytes(5000, 11);
  constexpr std::size_t kChunk = 300;
  for (std::size_t n : {0, 1, 14, 15, 16, 269, 270, 271, 299, 300, 301, 524, 525, 526, 4321}) {
    const SharedBytes payload(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
    const Bytes want = literal_form(payload.span(), kChunk);
    const Frame f = literal_frame(payload, kChunk);
    EXPECT_EQ(f.body.data(), payload.data()) << n;
    EXPECT_EQ(f.joined(), want) << n;
    // Counted as what was meant: nothing was compressed.
    EXPECT_EQ(codec_of_frame(f), CompressionCodec::Raw) << n;
    EXPECT_EQ(codec_of_frame(want), CompressionCodec::Lz4) << n;

    auto normal = decompress(want);
    ASSERT_TRUE(normal.ok()) << n << ": " << normal.error().display();
    EXPECT_EQ(*normal, payload) << n;

    SharedBytes frame = received(want);
    const std::uint8_t* lo = frame.data();
    const std::uint8_t* hi = lo + frame.size();
    auto owned = decompress_owned(std::move(frame));
    ASSERT_TRUE(owned.ok()) << n;
    EXPECT_EQ(*owned, payload) << n;
    if (n != 0) {
      EXPECT_TRUE(owned->data() >= lo && owned->data() + n <= hi) << n;
    }
  }
}

// Only forms the normal decoder reads to their literals take the path that works in place:
// every other one gets the normal decoder's result and error text, and a frame that another
// handle still shares is never changed.
TEST(LiteralFrames, OtherFormsTakeTheNormalDecoder) {
  const Bytes data = random_bytes(700, 12);
  const Bytes good = literal_form(data, 300);  // 3 chunks: 300, 300, 100
  auto patched = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Entry 0 lies at 4: m at 4, declared at 8, token at 12, two length bytes at 13.
  const Bytes with_match = patched(12, {0xF1});
  const Bytes declared_more = patched(8, {0x2D, 0x01});    // 301 for 300 literals
  const Bytes declared_less = patched(8, {0x2B, 0x01});    // 299 for 300 literals
  const Bytes length_short = patched(13, {255, 29});        // the block says 299 literals
  Bytes trailing = good;
  trailing.push_back(7);  // ignored after the last entry, as the decoder ignores it
  Bytes cut = good;
  cut.pop_back();
  const Bytes single_wrong = cat({le32(6), literal_block(ByteView(data).subspan(0, 5))});
  const Bytes ext_cut = cat({le32(20), Bytes{0xF0}});
  const std::vector<std::pair<Bytes, bool>> cases = {
      {with_match, false}, {declared_more, false}, {declared_less, false}, {length_short, false}, {trailing, true},
      {cut, false}, {single_wrong, false}, {ext_cut, false}, {cat({le32(0), Bytes(8, 0)}), false}};
  for (const auto& [frame, literal] : cases) {
    const auto normal = decompress(frame);
    EXPECT_EQ(literal_layout(frame, kMaxDecompressedFrame).has_value(), literal) << frame.size();
    auto owned = decompress_owned(received(frame));
    ASSERT_EQ(owned.ok(), normal.ok()) << (normal.ok() ? "" : normal.error().display());
    if (normal.ok())
      EXPECT_EQ(*owned, *normal);
    else
      EXPECT_EQ(owned.error().display(), normal.error().display());
  }
  EXPECT_EQ(err_text(decompress(declared_more)), "invalid compressed data: lz4 chunk length mismatch");
  EXPECT_EQ(err_text(decompress(single_wrong)), "invalid compressed data: invalid chunk count: 6 (max 0 for 10 bytes)");

  const SharedBytes shared = received(good);
  SharedBytes other = shared;
  auto owned = decompress_owned(std::move(other));
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(*owned, data);
  EXPECT_EQ(shared, good);
  // Bounded like the normal decoder: a form above the bound is refused with its text.
  EXPECT_FALSE(literal_layout(good, 699).has_value());
  EXPECT_EQ(err_text(decompress(good, 699)), "invalid compressed data: decompressed size 700 exceeds the limit of 699 bytes");
}

// The payload lands on a 64-byte boundary (at the offset asked for) where the headers leave
// room: arrays are then rebuilt over it without a copy.
TEST(LiteralFrames, InPlacePayloadLiesAligned) {
  const Bytes data = random_bytes(3 << 20, 13);
  for (std::size_t align_at : {0, 5, 40}) {
    auto owned = decompress_owned(received(literal_form(data, 128 << 10)), align_at);
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(*owned, data);
    EXPECT_EQ((reinterpret_cast<std::uintptr_t>(owned->data()) + align_at) % 64, 0u) << align_at;
  }
}

// Bytes their owner may still write go in the literal form, and whatever is written into
// them after the frame was made, the frame stays valid and reads back as what it then holds;
// bytes nobody can change keep the raw frame and its checksum.
TEST(LiteralFrames, BytesThatMayChangeGoWithoutChecksum) {
  auto memory = std::make_shared<Bytes>(random_bytes(1 << 20, 14));
  auto borrow = [&](bool may_change) {
    return SharedBytes::borrowed(std::shared_ptr<const void>(memory, memory->data()), memory->data(), memory->size(),
                                 may_change);
  };
  for (bool force_raw : {true, false}) {
    const Frame f = compress_frame(borrow(true), 1, force_raw, CompressionEstimates{1.0, 1.0}, 0.0).frame;
    EXPECT_NE(f.literal_chunk, 0u);
    EXPECT_EQ(f.body.data(), memory->data());
    (*memory)[12345] ^= 0xFF;
    auto back = decompress(f.joined());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *memory);
  }
  const Frame fixed = compress_frame(borrow(false), 1, true, cold_estimates(), 0.0).frame;
  EXPECT_EQ(fixed.literal_chunk, 0u);
  EXPECT_EQ(codec_of_frame(fixed.head), CompressionCodec::Raw);
  // A copy carries the checksum of what it copied, never of the source read again.
  EXPECT_TRUE(decompress(raw(ByteView(*memory))).ok());
}

// --- Codec choice -----------------------------------------------------------------------

TEST(CodecChoice, SamplerSequenceAndTrialProbability) {
  constexpr std::uint64_t g = 0x9e3779b97f4a7c15ULL;
  EXPECT_NEAR(splitmix_unit(g * 1), 0.88331, 1e-5);
  EXPECT_NEAR(splitmix_unit(g * 2), 0.43152, 1e-5);
  EXPECT_NEAR(splitmix_unit(g * 3), 0.02643, 1e-5);

  const std::uint64_t c = 131072;
  EXPECT_EQ(trial_probability(0, c, 0.02, 2), 0.0);
  EXPECT_DOUBLE_EQ(trial_probability(1, c, 0.02, 2), 0.01);
  EXPECT_DOUBLE_EQ(trial_probability(c, c, 0.02, 4), 0.005);
  EXPECT_DOUBLE_EQ(trial_probability(100 * c, c, 0.02, 2), 1.0);
  EXPECT_DOUBLE_EQ(trial_probability(200 * c, c, 0.02, 4), 1.0);
  EXPECT_DOUBLE_EQ(trial_probability(2 * c, c, 1.0, 2), 1.0);
  EXPECT_EQ(trial_probability(1000 * c, c, 0.0, 2), 0.0);
}

TEST(CodecChoice, CostModelTable) {
  const double inf = std::numeric_limits<double>::infinity();
  DecideInputs fast{{1e9, 1e8, 1e9, 1e8}, true};
  DecideInputs no_zstd{{1e9, 1e8, 1e9, 1e8}, false};
  DecideInputs instant{{inf, inf, inf, inf}, true};
  CompressionEstimates plain{0.5, 0.4, std::nullopt, std::nullopt};
  CompressionEstimates shuf_exact{0.8, 0.8, 0.8 * 0.97, 0.7};
  CompressionEstimates shuf_above{0.8, 0.8, 0.8 * 0.97 + 1e-9, 0.7};
  CompressionEstimates ties{0.5, 0.5, 0.5, 0.5};
  CompressionEstimates worthwhile{0.85, 0.9, std::nullopt, std::nullopt};
  CompressionEstimates not_worthwhile{0.8500001, 0.9, 0.9, std::nullopt};
  CompressionEstimates zstd_better{0.6, 0.1, std::nullopt, 0.05};
  const std::uint64_t mib = 1 << 20;
  struct Case {
    const char* name;
    std::uint64_t len;
    CompressionEstimates e;
    double bw;
    DecideInputs in;
    CompressionCodec want;
  };
  std::vector<Case> cases = {
      {"bw 0 without shuffle ratio", mib, plain, 0, fast, CompressionCodec::Lz4},
      {"bw 0 shuffle at 0.97", mib, shuf_exact, 0, fast, CompressionCodec::Lz4Shuffle},
      {"bw 0 shuffle just above", mib, shuf_above, 0, fast, CompressionCodec::Lz4},
      {"negative bw", mib, shuf_exact, -1, fast, CompressionCodec::Lz4Shuffle},
      {"equal send times keep the earlier", mib, ties, 1e6, instant, CompressionCodec::Lz4},
      {"a ratio of 0.85 compresses", mib, worthwhile, 0, fast, CompressionCodec::Lz4},
      {"above 0.85 is raw without a link", mib, not_worthwhile, 0, fast, CompressionCodec::Raw},
      {"above 0.85 is raw on a slow link", mib, not_worthwhile, 1e2, fast, CompressionCodec::Raw},
      {"a link faster than the compressor is raw", mib, plain, 1e10, fast, CompressionCodec::Raw},
      {"infinite bandwidth is raw", mib, plain, inf, fast, CompressionCodec::Raw},
      {"slow link favours zstd+shuffle", mib, zstd_better, 1e6, fast, CompressionCodec::ZstdShuffle},
      {"zstd off never picks zstd", mib, zstd_better, 1e6, no_zstd, CompressionCodec::Lz4},
      {"empty buffer with bandwidth", 0, plain, 1e6, fast, CompressionCodec::Lz4},
      {"nan bandwidth does not crash", mib, plain, std::nan(""), fast, CompressionCodec::Lz4},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_with(c.len, c.e, c.bw, c.in), c.want) << c.name;
}

TEST(CodecChoice, TrialMeasuresTheMiddleSample) {
  Bytes data = smooth_doubles(4096);
  auto with = run_trial(data, 8, true, kSmallChunk, 3);
  ASSERT_TRUE(with.lz4_shuffle && with.zstd_shuffle);
  EXPECT_LT(*with.zstd_shuffle, 1.0);
  EXPECT_GT(with.lz4, 0.0);
  auto without = run_trial(data, 1, false, kSmallChunk, 3);
  EXPECT_FALSE(without.lz4_shuffle || without.zstd_shuffle);
  auto noise = run_trial(random_bytes(4096), 1, false, kSmallChunk, 3);
  EXPECT_GT(noise.lz4, 1.0);  // incompressible: the block is larger than its input
  auto empty = run_trial({}, 8, true, kSmallChunk, 3);
  EXPECT_EQ(empty, (CompressionEstimates{1.0, 1.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(trial_bytes(1000, 8), 4000u);
  EXPECT_EQ(trial_bytes(1001, 8), 2002u);
  EXPECT_EQ(trial_bytes(10u << 20, 3), 2 * get_chunk_size());
}

TEST(CodecChoice, CompressBuffer) {
  Bytes noise = random_bytes(64 * 1024);
  std::uint64_t before = trial_sampler_state();
  auto raw_out = compress_buffer(noise, 1, true, cold_estimates(), 0);
  EXPECT_EQ(trial_sampler_state(), before);  // forced raw draws nothing
  EXPECT_EQ(codec_of_frame(raw_out.frame), CompressionCodec::Raw);
  EXPECT_FALSE(raw_out.new_estimates);

  // Without a link speed the payload itself decides, whatever the caller expected: noise
  // goes raw, compressible bytes go through LZ4. Every call draws once.
  Bytes text;
  while (text.size() < noise.size()) {
    const std::string line = "worker-" + std::to_string(text.size() % 977) + " finished task x-" +
                             std::to_string(text.size() % 31) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  for (int i = 0; i < 10; ++i) {
    auto out = compress_buffer(noise, 1, false, cold_estimates(), 0);
    EXPECT_EQ(codec_of_frame(out.frame), CompressionCodec::Raw);
    EXPECT_EQ(*decompress(out.frame), noise);
    out = compress_buffer(text, 1, false, CompressionEstimates{1.0, 1.0, 1.0, 1.0}, 0);
    EXPECT_EQ(codec_of_frame(out.frame), CompressionCodec::Lz4);
    EXPECT_EQ(*decompress(out.frame), text);
  }
  EXPECT_EQ(trial_sampler_state(), before + 20 * 0x9e3779b97f4a7c15ULL);

  // Over shared bytes a raw frame leaves the payload where it lies.
  const SharedBytes shared_noise(noise);
  CompressedFrame framed = compress_frame(shared_noise, 1, false, cold_estimates(), 0);
  EXPECT_EQ(framed.frame.body.data(), shared_noise.data());
  EXPECT_EQ(*decompress_frame(framed.frame), noise);

  // Smooth doubles with a good shuffled ratio go through the shuffle.
  Bytes smooth = smooth_doubles(8192);
  CompressionEstimates good{0.8, 0.7, 0.2, 0.1};
  auto out = compress_buffer(smooth, 8, false, good, 0);
  EXPECT_EQ(codec_of_frame(out.frame), CompressionCodec::Lz4Shuffle);
  EXPECT_EQ(*decompress(out.frame), smooth);

  // With shuffling in play a buffer of 200 chunks is always sampled and reports what it measured.
  Bytes big = smooth_doubles(200 * get_chunk_size() / 8);
  auto sampled = compress_buffer(big, 8, false, cold_estimates(), 1e8);
  ASSERT_TRUE(sampled.new_estimates);
  EXPECT_TRUE(sampled.new_estimates->lz4_shuffle.has_value());
  EXPECT_EQ(*decompress(sampled.frame), big);

  // With a link to send over, the model weighs compression time against transfer time.
  struct Case {
    const char* name;
    Bytes data;
    CompressionEstimates e;
    double bw;
    CompressionCodec want;
  };
  std::vector<Case> cases = {
      {"small payload on a fast link", random_bytes(100), {1.0, 1.0, std::nullopt, std::nullopt}, 1e12,
       CompressionCodec::Raw},
      {"incompressible on a fast link", random_bytes(1 << 20), {1.004, 1.0, std::nullopt, std::nullopt}, 1e11,
       CompressionCodec::Raw},
      // The link is slow enough that no calibrated speed, however a loaded machine skews it,
      // outweighs zstd's smaller frame.
      {"compressible on a slow link", Bytes(1 << 20, 0), {0.004, 0.0001, std::nullopt, std::nullopt}, 1e2,
       CompressionCodec::Zstd},
  };
  for (auto& c : cases) {
    auto r = compress_buffer(c.data, 1, false, c.e, c.bw);
    EXPECT_EQ(codec_of_frame(r.frame), c.want) << c.name;
    EXPECT_EQ(*decompress(r.frame), c.data) << c.name;
  }

  const auto& speeds = get_compress_speeds();
  EXPECT_GT(speeds.lz4, 0);
  EXPECT_GT(speeds.zstd_shuffle, 0);
}

}  // namespace compression_test
}  // namespace velmor_comm
