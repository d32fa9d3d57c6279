#include "comm/compression.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/settings.hpp"
#include "base/text.hpp"

namespace velmor_comm {

namespace {

constexpr std::array<std::uint8_t, kMagicLen> make_magic(std::string_view text) {
  std::array<std::uint8_t, kMagicLen> m{};
  for (std::size_t i = 0; i < text.size(); ++i) m[i] = static_cast<std::uint8_t>(text[i]);
  return m;
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

bool has_magic(ByteView f, const std::array<std::uint8_t, kMagicLen>& magic) {
  return f.size() >= kMagicLen && std::memcmp(f.data(), magic.data(), kMagicLen) == 0;
}

std::size_t chunk_count(std::size_t len, std::uint64_t chunk) {
  return static_cast<std::size_t>((len + chunk - 1) / chunk);
}

ByteView chunk_at(ByteView payload, std::size_t i, std::uint64_t chunk) {
  std::size_t start = static_cast<std::size_t>(i * chunk);
  return payload.subspan(start, std::min<std::size_t>(static_cast<std::size_t>(chunk), payload.size() - start));
}

std::uint64_t clamp_chunk(std::uint64_t chunk) {
  if (chunk == 0 || chunk > kMaxChunkSize) return kDefaultChunkSize;
  return chunk;
}

// One reusable context per thread: creating them per chunk costs more than small chunks.
ZSTD_CCtx* thread_cctx() {
  struct Holder {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ~Holder() { ZSTD_freeCCtx(c); }
  };
  thread_local Holder h;
  return h.c;
}
ZSTD_DCtx* thread_dctx() {
  struct Holder {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(d); }
  };
  thread_local Holder h;
  return h.d;
}

// Collects the first failure the chunk jobs record.
struct FirstError {
  std::mutex mu;
  std::optional<DecompressError> err;
  bool set(DecompressError e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!err) err = std::move(e);
    return false;
  }
};

// A frame that decodes to more than the process can hold is that frame's error, never an
// exception: jobs run on pool threads, where one that escaped would end the process, and the
// callers read errors as values.
template <typename F>
bool job_without_throwing(FirstError& first, F&& job) {
  try {
    return std::forward<F>(job)();
  } catch (const std::bad_alloc&) {
    return first.set(DecompressError::no_memory());
  }
}

template <typename F>
DecompressResult without_throwing(F&& decode) {
  try {
    return std::forward<F>(decode)();
  } catch (const std::bad_alloc&) {
    return velmor_base::Err(DecompressError::no_memory());
  }
}

std::string lz4_error_text(int code) {
  // The decoder reports -(offset + 1) of the input byte where it gave up.
  long long offset = -static_cast<long long>(code) - 1;
  return fmt::format("corrupt block at input offset {}", offset);
}

DecompressResult decompress_lz4_form(ByteView form, std::uint64_t limit);
DecompressResult decompress_zstd_form(ByteView body, std::uint64_t limit);
ByteBlock lz4_form(ByteView payload, std::uint64_t chunk, std::size_t prefix);
std::optional<ByteBlock> zstd_body(ByteView payload, std::uint64_t chunk, std::int32_t level, std::size_t prefix);

}  // namespace

const std::array<std::uint8_t, kMagicLen> kRawMagic = make_magic("VELMOR_RAW_V3");
const std::array<std::uint8_t, kMagicLen> kZstdMagic = make_magic("VELMOR_ZSTD_V1");
const std::array<std::uint8_t, kMagicLen> kShuffleMagic = make_magic("VELMOR_SHUF_V1");

std::string_view codec_display_name(CompressionCodec c) {
  switch (c) {
    case CompressionCodec::Raw:
      return "raw";
    case CompressionCodec::Lz4:
      return "lz4";
    case CompressionCodec::Lz4Shuffle:
      return "lz4+shuffle";
    case CompressionCodec::Zstd:
      return "zstd";
    case CompressionCodec::ZstdShuffle:
      return "zstd+shuffle";
  }
  return "raw";
}

std::string DecompressError::display() const {
  return kind == Kind::Lz4 ? "LZ4 decompression failed: " + text : "invalid compressed data: " + text;
}

std::string DecompressError::debug() const {
  const char* name = kind == Kind::Lz4 ? "Lz4(" : kind == Kind::TooLarge ? "TooLarge(" : "InvalidData(";
  return name + velmor_base::debug_str(text) + ")";
}

DecompressError DecompressError::no_memory() {
  return {Kind::InvalidData, "cannot allocate memory for the decompressed data"};
}

DecompressError DecompressError::too_large(std::uint64_t declared, std::uint64_t limit) {
  return {Kind::TooLarge, fmt::format("decompressed size {} exceeds the limit of {} bytes", declared, limit)};
}

// --- Encoders -----------------------------------------------------------------------

void write_raw_header(std::uint8_t* out, ByteView payload) {
  std::memcpy(out, kRawMagic.data(), kMagicLen);
  store_u64(out + 16, payload.size());
  store_u32(out + 24, crc32_of(payload));
}

SharedBytes raw(ByteView payload) {
  ByteBlock out = ByteBlock::allocate(kRawHeaderLen + payload.size(), kRawHeaderLen);
  if (!payload.empty()) std::memcpy(out.data() + kRawHeaderLen, payload.data(), payload.size());
  // The checksum of the copy, not of the source: whatever writes the source meanwhile, the
  // frame agrees with itself.
  write_raw_header(out.data(), ByteView(out.data() + kRawHeaderLen, payload.size()));
  return std::move(out).share();
}

Frame raw_frame(const SharedBytes& payload) {
  ByteBlock head = ByteBlock::allocate(kRawHeaderLen);
  write_raw_header(head.data(), payload.span());
  return Frame{std::move(head).share(), payload};
}

std::size_t literal_block_header_len(std::uint64_t n) { return n < 15 ? 1 : 1 + static_cast<std::size_t>((n - 15) / 255 + 1); }

std::size_t write_literal_block_header(std::uint8_t* out, std::uint64_t n) {
  // The token's high nibble counts the literals (15: more bytes follow); the low one, the
  // match length, is 0: the block ends after its literals.
  out[0] = static_cast<std::uint8_t>(std::min<std::uint64_t>(n, 15) << 4);
  if (n < 15) return 1;
  std::size_t at = 1;
  std::uint64_t rest = n - 15;
  for (; rest >= 255; rest -= 255) out[at++] = 255;
  out[at++] = static_cast<std::uint8_t>(rest);
  return at;
}

LiteralHeads literal_heads(std::uint64_t n, std::uint64_t chunk) {
  chunk = clamp_chunk(chunk);
  const std::uint64_t k = n <= chunk ? 1 : chunk_count(static_cast<std::size_t>(n), chunk);
  std::size_t total = 4;
  for (std::uint64_t i = 0; i < k; ++i)
    total += (k == 1 ? 0 : 8) + literal_block_header_len(k == 1 ? n : std::min(chunk, n - i * chunk));
  ByteBlock out = ByteBlock::allocate(total);
  std::uint8_t* p = out.data();
  if (k == 1) {
    store_u32(p, static_cast<std::uint32_t>(n));
    write_literal_block_header(p + 4, n);
  } else {
    store_u32(p, static_cast<std::uint32_t>(k));
    p += 4;
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t len = std::min(chunk, n - i * chunk);
      const std::size_t h = literal_block_header_len(len);
      store_u32(p, static_cast<std::uint32_t>(4 + h + len));
      store_u32(p + 4, static_cast<std::uint32_t>(len));
      write_literal_block_header(p + 8, len);
      p += 8 + h;
    }
  }
  return LiteralHeads{std::move(out).share(), chunk, n};
}

Frame literal_frame(const SharedBytes& payload) { return literal_frame(payload, get_chunk_size()); }

Frame literal_frame(const SharedBytes& payload, std::uint64_t chunk) {
  LiteralHeads h = literal_heads(payload.size(), chunk);
  Frame f{std::move(h.bytes), payload};
  f.literal_chunk = h.chunk;
  return f;
}

void append_lz4_block(ByteView input, Bytes& out) {
  const int in_len = static_cast<int>(input.size());
  const int bound = LZ4_compressBound(in_len);
  const std::size_t base = out.size();
  out.resize(base + 4 + static_cast<std::size_t>(bound));
  store_u32(out.data() + base, static_cast<std::uint32_t>(input.size()));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                               reinterpret_cast<char*>(out.data() + base + 4), in_len, bound);
  out.resize(base + 4 + static_cast<std::size_t>(n));
}

SharedBytes compress_parallel(ByteView payload) { return compress_parallel(payload, get_chunk_size()); }

SharedBytes compress_parallel(ByteView payload, std::uint64_t chunk) {
  return std::move(lz4_form(payload, chunk, 0)).share();
}

namespace {

// Writes k chunk entries (u32 m, then m bytes) after a u32 count, `prefix` bytes into
// one block, untouched beyond what is written. `encode(i, dst, capacity)` writes entry
// i's m bytes at dst and returns m, or nullopt on failure. On several threads each entry
// gets a worst-case slot and the entries are closed up once all are done; on one thread
// each entry is encoded into a small buffer that stays in cache and goes straight after
// the previous one.
template <typename Encode>
std::optional<ByteBlock> chunk_entries(std::size_t k, std::size_t capacity, std::size_t prefix, Encode encode) {
  const std::size_t slot = 4 + capacity;
  ByteBlock out = ByteBlock::allocate(prefix + 4 + k * slot);
  store_u32(out.data() + prefix, static_cast<std::uint32_t>(k));
  std::size_t off = prefix + 4;
  if (compress_parallelism() <= 1) {
    thread_local Bytes scratch;
    if (scratch.size() < slot) scratch.resize(slot);
    for (std::size_t i = 0; i < k; ++i) {
      auto m = encode(i, scratch.data() + 4, capacity);
      if (!m) return std::nullopt;
      store_u32(scratch.data(), static_cast<std::uint32_t>(*m));
      std::memcpy(out.data() + off, scratch.data(), 4 + *m);
      off += 4 + *m;
    }
    out.shrink(off);
    return out;
  }
  std::vector<std::uint32_t> sizes(k);
  bool ok = run_compress_jobs(k, [&](std::size_t i) {
    auto m = encode(i, out.data() + prefix + 4 + i * slot + 4, capacity);
    if (!m) return false;
    sizes[i] = static_cast<std::uint32_t>(*m);
    return true;
  });
  if (!ok) return std::nullopt;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t from = prefix + 4 + i * slot;
    store_u32(out.data() + from, sizes[i]);
    const std::size_t len = 4 + std::size_t{sizes[i]};
    if (from != off) std::memmove(out.data() + off, out.data() + from, len);
    off += len;
  }
  out.shrink(off);
  return out;
}

// The LZ4 form of the payload after `prefix` bytes left for the caller's header.
ByteBlock lz4_form(ByteView payload, std::uint64_t chunk, std::size_t prefix) {
  chunk = clamp_chunk(chunk);
  if (payload.size() <= chunk) {
    const int bound = LZ4_compressBound(static_cast<int>(payload.size()));
    ByteBlock out = ByteBlock::allocate(prefix + 4 + static_cast<std::size_t>(bound));
    store_u32(out.data() + prefix, static_cast<std::uint32_t>(payload.size()));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                       reinterpret_cast<char*>(out.data() + prefix + 4),
                                       static_cast<int>(payload.size()), bound);
    out.shrink(prefix + 4 + static_cast<std::size_t>(n));
    return out;
  }
  const std::size_t k = chunk_count(payload.size(), chunk);
  const std::size_t bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(chunk)));
  auto out = chunk_entries(k, 4 + bound, prefix, [&](std::size_t i, std::uint8_t* dst, std::size_t) {
    ByteView c = chunk_at(payload, i, chunk);
    store_u32(dst, static_cast<std::uint32_t>(c.size()));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(c.data()), reinterpret_cast<char*>(dst + 4),
                                 static_cast<int>(c.size()), static_cast<int>(bound));
    return std::optional<std::size_t>(4 + static_cast<std::size_t>(n));
  });
  return std::move(*out);
}

// The zstd body of the payload after `prefix` bytes; nullopt when any chunk fails.
std::optional<ByteBlock> zstd_body(ByteView payload, std::uint64_t chunk, std::int32_t level, std::size_t prefix) {
  chunk = clamp_chunk(chunk);
  const std::size_t k = chunk_count(payload.size(), chunk);
  const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, payload.size())));
  return chunk_entries(k, 4 + bound, prefix, [&](std::size_t i, std::uint8_t* dst, std::size_t) -> std::optional<std::size_t> {
    ByteView c = chunk_at(payload, i, chunk);
    ZSTD_CCtx* cctx = thread_cctx();
    if (cctx == nullptr) return std::nullopt;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level))) return std::nullopt;
    std::size_t n = ZSTD_compress2(cctx, dst + 4, bound, c.data(), c.size());
    if (ZSTD_isError(n)) {
      ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
      return std::nullopt;
    }
    store_u32(dst, static_cast<std::uint32_t>(c.size()));
    return 4 + n;
  });
}

}  // namespace

std::optional<SharedBytes> zstd_chunked(ByteView payload) {
  return zstd_chunked(payload, get_chunk_size(), get_zstd_level());
}

std::optional<SharedBytes> zstd_chunked(ByteView payload, std::uint64_t chunk, std::int32_t level) {
  auto body = zstd_body(payload, chunk, level, 0);
  if (!body) return std::nullopt;
  return std::move(*body).share();
}

SharedBytes compress_zstd(ByteView payload) { return compress_zstd(payload, get_chunk_size(), get_zstd_level()); }

SharedBytes compress_zstd(ByteView payload, std::uint64_t chunk, std::int32_t level) {
  auto out = zstd_body(payload, chunk, level, kMagicLen);
  if (!out) return compress_parallel(payload, chunk);
  std::memcpy(out->data(), kZstdMagic.data(), kMagicLen);
  return std::move(*out).share();
}

SharedBytes compress_shuffled(ByteView payload, std::uint8_t itemsize, bool use_zstd) {
  return compress_shuffled(payload, itemsize, use_zstd, get_chunk_size(), get_zstd_level());
}

SharedBytes compress_shuffled(ByteView payload, std::uint8_t itemsize, bool use_zstd, std::uint64_t chunk,
                              std::int32_t level) {
  // A length that is not a whole number of items cannot be unshuffled by a reader, so
  // such a payload is stored unshuffled and marked with item size 1.
  const bool do_shuffle = itemsize >= 2 && payload.size() % itemsize == 0;
  ByteBlock shuffled;
  ByteView src = payload;
  if (do_shuffle) {
    shuffled = ByteBlock::allocate(payload.size());
    shuffle_into(payload, shuffled.data(), itemsize);
    src = ByteView(shuffled.data(), shuffled.size());
  }
  std::optional<ByteBlock> out;
  std::uint8_t inner = 0;
  if (use_zstd) {
    out = zstd_body(src, chunk, level, kShuffleHeaderLen);
    if (out) inner = 1;
  }
  if (!out) out = lz4_form(src, chunk, kShuffleHeaderLen);
  std::memcpy(out->data(), kShuffleMagic.data(), kMagicLen);
  out->data()[16] = inner;
  out->data()[17] = do_shuffle ? itemsize : 1;
  return std::move(*out).share();
}

SharedBytes Frame::joined() const {
  if (literal_chunk == 0 && body.empty()) return head;
  if (literal_chunk == 0 && head.empty()) return body;
  ByteBlock out = ByteBlock::allocate(size());
  std::size_t at = 0;
  for_each_run([&](ByteView v) {
    std::memcpy(out.data() + at, v.data(), v.size());
    at += v.size();
  });
  return std::move(out).share();
}

// --- Decoders -----------------------------------------------------------------------

namespace {

// The single-block reading of an LZ4 form: its payload, its error, or none when the form
// is to be read as chunked. Whether it is one block cannot be known without decoding it.
std::optional<DecompressResult> lz4_single_block(ByteView form, std::uint64_t limit) {
  const std::uint64_t n = load_u32(form.data());
  const std::uint64_t body = form.size() - 4;
  if (n > 256 * static_cast<std::uint64_t>(body) || n > kMaxChunkSize || body > INT_MAX) return std::nullopt;
  if (n > limit) return velmor_base::Err(DecompressError::too_large(n, limit));
  ByteBlock out = ByteBlock::allocate(static_cast<std::size_t>(n));
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(form.data() + 4), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(body), static_cast<int>(n));
  if (got >= 0 && static_cast<std::uint64_t>(got) == n) return DecompressResult(std::move(out).share());
  return std::nullopt;
}

DecompressResult decompress_lz4_form(ByteView form, std::uint64_t limit) {
  const std::size_t L = form.size();
  if (L < 4) return velmor_base::Err(DecompressError::invalid("data too short"));
  const std::uint64_t n = load_u32(form.data());
  const std::uint64_t body = L - 4;
  if (auto single = lz4_single_block(form, limit)) return std::move(*single);

  const std::uint64_t max_count = body / 8;
  if (n == 0 || n > max_count)
    return velmor_base::Err(
        DecompressError::invalid(fmt::format("invalid chunk count: {} (max {} for {} bytes)", n, max_count, L)));

  struct Entry {
    std::size_t offset;  // of the size-prefixed block
    std::uint32_t m;
    std::uint32_t declared;
    std::size_t out_offset;
  };
  std::vector<Entry> entries(static_cast<std::size_t>(n));
  std::size_t off = 4;
  std::uint64_t total = 0;
  for (auto& e : entries) {
    if (L - off < 4) return velmor_base::Err(DecompressError::invalid("unexpected end of data"));
    std::uint32_t m = load_u32(form.data() + off);
    if (m > L - off - 4) return velmor_base::Err(DecompressError::invalid("chunk extends past end"));
    if (m < 4) return velmor_base::Err(DecompressError::invalid("chunk missing size header"));
    e.offset = off + 4;
    e.m = m;
    e.declared = load_u32(form.data() + off + 4);
    e.out_offset = static_cast<std::size_t>(total);
    total += e.declared;
    off += 4 + m;
  }
  if (total > limit) return velmor_base::Err(DecompressError::too_large(total, limit));

  // Every declared length is checked against 256x its block's bytes before anything is
  // decoded, so the output allocated up front is bounded by the bytes held.
  for (const auto& e : entries) {
    if (static_cast<std::uint64_t>(e.declared) > 256 * static_cast<std::uint64_t>(e.m - 4) ||
        e.declared > kMaxChunkSize) {
      return velmor_base::Err(DecompressError::invalid(
          fmt::format("lz4 chunk claims impossible size: {} from {} bytes", e.declared, e.m)));
    }
  }
  ByteBlock out = ByteBlock::allocate(static_cast<std::size_t>(total));

  FirstError first;
  bool ok = run_compress_jobs(entries.size(), [&](std::size_t i) {
    const Entry& e = entries[i];
    const std::size_t blen = e.m - 4;
    if (blen > INT_MAX) return first.set(DecompressError::lz4(lz4_error_text(-1)));
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(form.data() + e.offset + 4),
                                  reinterpret_cast<char*>(out.data() + e.out_offset), static_cast<int>(blen),
                                  static_cast<int>(e.declared));
    if (got < 0) return first.set(DecompressError::lz4(lz4_error_text(got)));
    if (static_cast<std::uint32_t>(got) != e.declared)
      return first.set(DecompressError::invalid("lz4 chunk length mismatch"));
    return true;
  });
  if (!ok) return velmor_base::Err(std::move(*first.err));
  return std::move(out).share();
}

// Output reserved before any byte of a zstd body is decoded. The declared lengths are
// only checked against 9-byte frame headers that anyone can write, so the whole body is
// decoded straight into an output of their sum only while the body's own length backs
// that sum: at most the eager floor, or a ratio that ordinary data reaches. Anything
// beyond takes the streaming path, whose buffers grow only as bytes really decode.
constexpr std::uint64_t kZstdEagerBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kZstdEagerRatio = 64;
// First buffer of a streamed chunk when its frame is short for its declared length.
constexpr std::uint64_t kZstdStreamStart = std::uint64_t{64} << 10;

bool zstd_eager(std::uint64_t total, std::uint64_t body_len) {
  return total <= std::max(kZstdEagerBytes, kZstdEagerRatio * body_len);
}

// Streams the entry's zstd bytes into a buffer grown by doubling up to `declared`. Like
// a one-shot decode of the same bytes, frames after the first (skippable ones, say) are
// read too, and the whole must come to exactly the declared length.
std::optional<DecompressError> zstd_stream_into(ByteView frame, std::uint64_t declared, ByteBlock& out) {
  ZSTD_DCtx* dctx = thread_dctx();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  const std::uint64_t start = std::max(kZstdStreamStart, kZstdEagerRatio * frame.size());
  out = ByteBlock::allocate(static_cast<std::size_t>(std::min(declared, start)));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t pos = 0;
  for (;;) {
    const std::size_t in_before = in.pos;
    const std::size_t out_before = pos;
    ZSTD_outBuffer ob{out.data(), out.size(), pos};
    std::size_t r = ZSTD_decompressStream(dctx, &ob, &in);
    pos = ob.pos;
    if (ZSTD_isError(r)) {
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      return DecompressError::invalid(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    }
    if (r == 0 && in.pos == in.size) break;  // the last frame is complete
    if (pos == out.size() && out.size() < declared) {
      ByteBlock bigger = ByteBlock::allocate(static_cast<std::size_t>(std::min<std::uint64_t>(declared, out.size() * 2)));
      std::memcpy(bigger.data(), out.data(), pos);
      out = std::move(bigger);
    } else if (in.pos == in_before && pos == out_before) {
      // Neither input nor room left to make progress with: the frame is cut short, or it
      // holds more than declared.
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      return DecompressError::invalid("zstd chunk length mismatch");
    }
  }
  if (pos != declared) return DecompressError::invalid("zstd chunk length mismatch");
  out.shrink(pos);
  return std::nullopt;
}

}  // namespace

DecompressResult decompress_compressed(ByteView form) {
  return without_throwing([&] { return decompress_lz4_form(form, kMaxDecompressedFrame); });
}

DecompressResult decompress_zstd_chunked(ByteView body) {
  return without_throwing([&] { return decompress_zstd_form(body, kMaxDecompressedFrame); });
}

namespace {

DecompressResult decompress_zstd_form(ByteView body, std::uint64_t limit) {
  const std::size_t L = body.size();
  if (L < 4) return velmor_base::Err(DecompressError::invalid("zstd data too short"));
  const std::uint64_t k = load_u32(body.data());
  if (k == 0) return SharedBytes{};
  const std::uint64_t max_count = (L - 4) / 8;
  if (k > max_count)
    return velmor_base::Err(DecompressError::invalid(
        fmt::format("invalid zstd chunk count: {} (max {} for {} bytes)", k, max_count, L)));

  struct Entry {
    std::size_t frame_offset;
    std::size_t frame_len;
    std::uint32_t declared;
    std::size_t out_offset;
  };
  std::vector<Entry> entries(static_cast<std::size_t>(k));
  std::size_t off = 4;
  std::uint64_t total = 0;
  for (auto& e : entries) {
    if (L - off < 4) return velmor_base::Err(DecompressError::invalid("unexpected end of zstd data"));
    std::uint32_t m = load_u32(body.data() + off);
    if (m < 4 || m > L - off - 4) return velmor_base::Err(DecompressError::invalid("zstd chunk extends past end"));
    e.declared = load_u32(body.data() + off + 4);
    e.frame_offset = off + 8;
    e.frame_len = m - 4;
    unsigned long long cs = ZSTD_getFrameContentSize(body.data() + e.frame_offset, e.frame_len);
    if (cs == ZSTD_CONTENTSIZE_UNKNOWN || cs == ZSTD_CONTENTSIZE_ERROR || cs != e.declared)
      return velmor_base::Err(DecompressError::invalid("zstd chunk content size disagrees with frame header"));
    if (e.declared > kMaxChunkSize)
      return velmor_base::Err(DecompressError::invalid(
          fmt::format("zstd chunk claims impossible size: {} from {} bytes", e.declared, m)));
    e.out_offset = static_cast<std::size_t>(total);
    total += e.declared;
    off += 4 + m;
  }
  if (total > limit) return velmor_base::Err(DecompressError::too_large(total, limit));

  FirstError first;
  if (zstd_eager(total, L)) {
    // Sizes the body backs: decode every chunk straight into its place in the output.
    ByteBlock out = ByteBlock::allocate(static_cast<std::size_t>(total));
    bool ok = run_compress_jobs(entries.size(), [&](std::size_t i) {
      const Entry& e = entries[i];
      ZSTD_DCtx* dctx = thread_dctx();
      std::size_t r = ZSTD_decompressDCtx(dctx, out.data() + e.out_offset, e.declared, body.data() + e.frame_offset,
                                          e.frame_len);
      if (ZSTD_isError(r)) {
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        return first.set(DecompressError::invalid(fmt::format("zstd: {}", ZSTD_getErrorName(r))));
      }
      if (r != e.declared) return first.set(DecompressError::invalid("zstd chunk length mismatch"));
      return true;
    });
    if (!ok) return velmor_base::Err(std::move(*first.err));
    return std::move(out).share();
  }

  // Sizes beyond what the body backs: grow each chunk only as it really decodes, and
  // assemble once all succeeded. Each part goes as soon as it is copied, so the parts and
  // the whole are never held together; a lone part is the whole.
  std::vector<ByteBlock> parts(entries.size());
  bool ok = run_compress_jobs(entries.size(), [&](std::size_t i) {
    return job_without_throwing(first, [&] {
      const Entry& e = entries[i];
      auto err = zstd_stream_into(body.subspan(e.frame_offset, e.frame_len), e.declared, parts[i]);
      if (err) return first.set(std::move(*err));
      return true;
    });
  });
  if (!ok) return velmor_base::Err(std::move(*first.err));
  if (parts.size() == 1) return std::move(parts[0]).share();
  ByteBlock out = ByteBlock::allocate(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() != 0) std::memcpy(out.data() + entries[i].out_offset, parts[i].data(), parts[i].size());
    parts[i] = ByteBlock{};
  }
  return std::move(out).share();
}

// The checks of a raw frame; the payload is bytes 28 onwards.
std::optional<DecompressError> check_raw(ByteView frame) {
  const std::size_t L = frame.size();
  if (L < kRawHeaderLen) return DecompressError::invalid("raw data too short");
  const std::uint64_t n = load_u64(frame.data() + 16);
  if (n != L - kRawHeaderLen) return DecompressError::invalid("raw data truncated");
  if (crc32_of(frame.subspan(kRawHeaderLen)) != load_u32(frame.data() + 24))
    return DecompressError::invalid("raw checksum mismatch");
  return std::nullopt;
}

// Every layout but the raw frame.
DecompressResult decode_frame(ByteView frame, std::uint64_t limit) {
  const std::size_t L = frame.size();
  if (L >= kMagicLen) {
    if (has_magic(frame, kShuffleMagic)) {
      if (L < kShuffleHeaderLen) return velmor_base::Err(DecompressError::invalid("shuffled data too short"));
      const std::uint8_t inner = frame[16];
      const std::uint8_t s = frame[17];
      ByteView body = frame.subspan(kShuffleHeaderLen);
      auto decoded = inner == 1 ? decompress_zstd_form(body, limit) : decompress_lz4_form(body, limit);
      if (!decoded.ok()) return decoded;
      if (s < 2) return decoded;
      if (decoded->size() % s != 0)
        return velmor_base::Err(DecompressError::invalid("shuffled payload not a multiple of itemsize"));
      ByteBlock out = ByteBlock::allocate(decoded->size());
      unshuffle_into(decoded->span(), out.data(), s);
      return std::move(out).share();
    }
    if (has_magic(frame, kZstdMagic)) return decompress_zstd_form(frame.subspan(kMagicLen), limit);
  }
  auto r = decompress_lz4_form(frame, limit);
  if (r.ok()) return r;
  // With compression switched off a peer may send a bare u32-length-prefixed payload.
  // Only an exact fit is taken: a damaged LZ4 form must stay an error, never come back
  // as garbage bytes.
  if (L >= 4 && static_cast<std::uint64_t>(L) == 4 + std::uint64_t{load_u32(frame.data())} &&
      velmor_base::settings::read_switch("VELMOR_NO_COMPRESS", velmor_base::settings::Switch::OnlyOne)) {
    return SharedBytes::copy_of(frame.subspan(4));
  }
  return r;
}

bool is_raw(ByteView frame) { return has_magic(frame, kRawMagic); }

}  // namespace

DecompressResult decompress(ByteView frame) { return decompress(frame, kMaxDecompressedFrame); }

DecompressResult decompress(ByteView frame, std::uint64_t max_decoded) {
  if (frame.empty()) return SharedBytes{};
  if (is_raw(frame)) {
    if (auto e = check_raw(frame)) return velmor_base::Err(std::move(*e));
    if (frame.size() - kRawHeaderLen > max_decoded)
      return velmor_base::Err(DecompressError::too_large(frame.size() - kRawHeaderLen, max_decoded));
    return without_throwing([&] { return DecompressResult(SharedBytes::copy_of(frame.subspan(kRawHeaderLen))); });
  }
  return without_throwing([&] { return decode_frame(frame, max_decoded); });
}

DecompressResult decompress_shared(const SharedBytes& frame) {
  if (frame.empty()) return SharedBytes{};
  if (is_raw(frame.span())) {
    // The payload stays where it arrived: the result is a part of the frame's block, unless
    // it does not lie as a fresh allocation would (elements are read in place).
    if (auto e = check_raw(frame.span())) return velmor_base::Err(std::move(*e));
    SharedBytes payload = frame.slice(kRawHeaderLen, frame.size() - kRawHeaderLen);
    if (reinterpret_cast<std::uintptr_t>(payload.data()) % 16 != 0) return SharedBytes::copy_of(payload.span());
    return payload;
  }
  return without_throwing([&] { return decode_frame(frame.span(), kMaxDecompressedFrame); });
}

DecompressResult decompress_frame(const Frame& frame) {
  // Literals only: the body is the payload.
  if (frame.literal_chunk != 0) return frame.body;
  if (frame.body.empty()) return decompress_shared(frame.head);
  if (frame.head.size() == kRawHeaderLen && is_raw(frame.head.span())) {
    const ByteView head = frame.head.span();
    if (load_u64(head.data() + 16) != frame.body.size())
      return velmor_base::Err(DecompressError::invalid("raw data truncated"));
    if (crc32_of(frame.body.span()) != load_u32(head.data() + 24))
      return velmor_base::Err(DecompressError::invalid("raw checksum mismatch"));
    return frame.body;
  }
  return without_throwing([&] { return decompress_shared(frame.joined()); });
}

namespace {

// The literals of an LZ4 block that holds one run of literals and nothing else: their offset
// in the block and their count; none for any other block.
std::optional<std::pair<std::size_t, std::uint64_t>> literal_run(ByteView block) {
  if (block.empty() || (block[0] & 0x0f) != 0) return std::nullopt;
  std::uint64_t n = block[0] >> 4;
  std::size_t at = 1;
  if (n == 15) {
    for (std::uint8_t b = 255; b == 255; n += b) {
      if (at >= block.size()) return std::nullopt;
      b = block[at++];
    }
  }
  if (block.size() - at != n) return std::nullopt;
  return std::make_pair(at, n);
}

}  // namespace

std::optional<LiteralLayout> literal_layout(ByteView form, std::uint64_t limit) {
  const std::size_t L = form.size();
  if (L < 5 || has_magic(form, kShuffleMagic) || has_magic(form, kZstdMagic) || has_magic(form, kRawMagic))
    return std::nullopt;
  const std::uint64_t n = load_u32(form.data());
  const std::uint64_t body = L - 4;
  LiteralLayout out;
  // Read as one block first, as the decoder does.
  if (n <= kMaxChunkSize && body <= INT_MAX) {
    auto run = literal_run(form.subspan(4));
    if (run && run->second == n) {
      if (n > limit) return std::nullopt;
      out.runs.emplace_back(4 + run->first, static_cast<std::size_t>(n));
      out.total = n;
      return out;
    }
  }
  if (n == 0 || n > body / 8) return std::nullopt;
  out.runs.reserve(static_cast<std::size_t>(n));
  std::size_t off = 4;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (L - off < 4) return std::nullopt;
    const std::uint32_t m = load_u32(form.data() + off);
    if (m < 5 || m > L - off - 4 || m - 4 > INT_MAX) return std::nullopt;
    const std::uint32_t declared = load_u32(form.data() + off + 4);
    auto run = literal_run(form.subspan(off + 8, m - 4));
    if (declared > kMaxChunkSize || !run || run->second != declared) return std::nullopt;
    out.runs.emplace_back(off + 8 + run->first, declared);
    out.total += declared;
    off += 4 + std::size_t{m};
  }
  if (out.total > limit) return std::nullopt;
  // A form whose bytes also read as one block is that block (rare, and cheap to find out:
  // the attempt decodes at most n bytes).
  if (lz4_single_block(form, limit)) return std::nullopt;
  return out;
}

std::size_t move_literals(std::uint8_t* base, const LiteralLayout& layout, std::size_t align_at) {
  // The payload may start anywhere before the first literal: each block's output then still
  // trails its input, so moving the blocks in order never overwrites a byte not yet moved.
  const std::size_t room = layout.runs.empty() ? 0 : layout.runs.front().first;
  const auto at = reinterpret_cast<std::uintptr_t>(base) + align_at;
  std::size_t start = 0;
  for (std::uintptr_t a : {std::uintptr_t{64}, std::uintptr_t{16}}) {
    const auto lead = static_cast<std::size_t>((a - at % a) % a);
    if (lead <= room) {
      start = lead;
      break;
    }
  }
  std::size_t out = start;
  for (const auto& [from, len] : layout.runs) {
    if (len != 0 && from != out) std::memmove(base + out, base + from, len);
    out += len;
  }
  return start;
}

SharedBytes decode_literals_in_place(SharedBytes&& frame, const LiteralLayout& layout, std::size_t align_at) {
  const std::size_t start = move_literals(frame.sole_block_data(), layout, align_at);
  SharedBytes payload = frame.slice(start, static_cast<std::size_t>(layout.total));
  frame = SharedBytes();
  return payload;
}

DecompressResult decompress_owned(SharedBytes&& frame, std::size_t align_at) {
  return without_throwing([&]() -> DecompressResult {
    if (frame.sole_block_data() != nullptr) {
      if (auto layout = literal_layout(frame.span(), kMaxDecompressedFrame))
        return decode_literals_in_place(std::move(frame), *layout, align_at);
    }
    const SharedBytes held = std::move(frame);
    return decompress_shared(held);
  });
}

CompressionCodec codec_of_frame(ByteView frame) {
  if (frame.size() < kMagicLen) return CompressionCodec::Lz4;
  if (has_magic(frame, kShuffleMagic)) {
    if (frame.size() == kMagicLen) return CompressionCodec::Lz4Shuffle;
    return frame[16] == 1 ? CompressionCodec::ZstdShuffle : CompressionCodec::Lz4Shuffle;
  }
  if (has_magic(frame, kZstdMagic)) return CompressionCodec::Zstd;
  if (has_magic(frame, kRawMagic)) return CompressionCodec::Raw;
  return CompressionCodec::Lz4;
}

}  // namespace velmor_comm
