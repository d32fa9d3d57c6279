// Compression frames: the self-describing byte layouts of compressed payloads, their
// encoders, the one decoder that reads them all, and the codec choice per payload.
//
// Layouts (all integers little-endian):
//   raw      "VELMOR_RAW_V3\0\0\0"  u64 n, u32 crc32, payload
//   lz4      no magic: one u32-size-prefixed LZ4 block, or u32 count + (u32 m, block)*
//   zstd     "VELMOR_ZSTD_V1\0\0"   u32 count + (u32 m, u32 len, zstd frame)*
//   shuffled "VELMOR_SHUF_V1\0\0"   u8 inner (1 zstd, else lz4), u8 item size, body
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "comm/compression_settings.hpp"
#include "core/payload.hpp"

namespace velmor_comm {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using velmor_core::ByteBlock;
using velmor_core::SharedBytes;

inline constexpr std::size_t kMagicLen = 16;
inline constexpr std::size_t kRawHeaderLen = 28;
inline constexpr std::size_t kShuffleHeaderLen = 18;
extern const std::array<std::uint8_t, kMagicLen> kRawMagic;
extern const std::array<std::uint8_t, kMagicLen> kZstdMagic;
extern const std::array<std::uint8_t, kMagicLen> kShuffleMagic;

// Upper bound on what one frame may decode to. Declared lengths are checked against
// it before any output is allocated.
inline constexpr std::uint64_t kMaxDecompressedFrame = std::uint64_t{64} << 30;

enum class CompressionCodec : std::uint8_t {
  Raw = 0,
  Lz4 = 1,
  Lz4Shuffle = 2,
  Zstd = 3,
  ZstdShuffle = 4,
};
inline constexpr std::size_t kCodecCount = 5;
// "raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle".
std::string_view codec_display_name(CompressionCodec c);

struct DecompressError {
  // TooLarge: the frame declares more than the caller allows; nothing was allocated for it.
  enum class Kind : std::uint8_t { Lz4, InvalidData, TooLarge };
  Kind kind = Kind::InvalidData;
  std::string text;  // the LZ4 codec's error, or the invalid-data text

  static DecompressError lz4(std::string t) { return {Kind::Lz4, std::move(t)}; }
  static DecompressError invalid(std::string t) { return {Kind::InvalidData, std::move(t)}; }
  static DecompressError too_large(std::uint64_t declared, std::uint64_t limit);
  // The memory for the decoded bytes could not be had (an address-space cap, say).
  static DecompressError no_memory();
  // "LZ4 decompression failed: {}" or "invalid compressed data: {}" (TooLarge too).
  std::string display() const;
  // Lz4("…"), InvalidData("…") or TooLarge("…").
  std::string debug() const;
  friend bool operator==(const DecompressError&, const DecompressError&) = default;
};

// Decoded payloads live in blocks filled without zero-filling first.
using DecompressResult = velmor_base::Result<SharedBytes, DecompressError>;

// One compression frame as it goes out: its bytes are `head` followed by `body`. An
// encoded frame is all head; a raw frame leaves its payload where it lies and carries
// only its 28-byte header in `head`, so the payload is never copied into the frame.
//
// The LZ4 form made of literals only (`literal_chunk` nonzero) also leaves its payload in
// `body`: every block is one run of literals with no match, so its headers follow from the
// lengths alone and `head` holds them all, in order; the frame's bytes are each chunk's
// header followed by that chunk of the body. It carries no checksum, so a payload that its
// owner writes while it is sent still makes a valid frame (of a torn value, at worst).
struct Frame {
  Frame() = default;
  Frame(SharedBytes whole) : head(std::move(whole)) {}  // NOLINT: an encoded frame is all head
  Frame(SharedBytes h, SharedBytes b) : head(std::move(h)), body(std::move(b)) {}
  SharedBytes head;
  SharedBytes body;
  std::uint64_t literal_chunk = 0;
  std::size_t size() const { return head.size() + body.size(); }
  // Calls f(ByteView) for each run of the frame's bytes, in order.
  template <typename F>
  void for_each_run(F&& f) const;
  // The frame in one piece: itself when it is one, else a copy.
  SharedBytes joined() const;
};

// --- The LZ4 form made of literals only -----------------------------------------------

// Length of the header of an LZ4 block holding n literals and nothing else: the token and
// the literal-length bytes that follow it (15 and more spill into bytes of 255 and a last
// byte below 255).
std::size_t literal_block_header_len(std::uint64_t n);
// Writes that header at `out` and returns its length.
std::size_t write_literal_block_header(std::uint8_t* out, std::uint64_t n);

// The headers of the literal-only LZ4 form of an n-byte payload cut at `chunk` (the single
// block when n <= chunk, else the chunked shape), and where each chunk's header ends in them.
struct LiteralHeads {
  SharedBytes bytes;
  std::uint64_t chunk = 0;
  std::uint64_t payload_len = 0;
};
LiteralHeads literal_heads(std::uint64_t n, std::uint64_t chunk);
// Calls head(ByteView) and payload(offset, length) alternately, in frame order: chunk i's
// header, then payload bytes [i * chunk, ...) of that chunk.
template <typename H, typename P>
void for_each_literal_run(const LiteralHeads& h, H&& head, P&& payload) {
  const std::uint64_t n = h.payload_len;
  const std::uint64_t k = n <= h.chunk ? 1 : (n + h.chunk - 1) / h.chunk;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint64_t from = i * h.chunk;
    const std::uint64_t len = k == 1 ? n : std::min<std::uint64_t>(h.chunk, n - from);
    const std::size_t lead = (i == 0 ? 4 : 0) + (k == 1 ? 0 : 8) + literal_block_header_len(len);
    head(ByteView(h.bytes.data() + at, lead));
    at += lead;
    if (len != 0) payload(from, len);
  }
}

// The literal-only LZ4 form of `payload` without a copy of it, at the process's chunk size
// or at `chunk`.
Frame literal_frame(const SharedBytes& payload);
Frame literal_frame(const SharedBytes& payload, std::uint64_t chunk);

template <typename F>
void Frame::for_each_run(F&& f) const {
  if (literal_chunk == 0) {
    if (!head.empty()) f(head.span());
    if (!body.empty()) f(body.span());
    return;
  }
  LiteralHeads h{head, literal_chunk, body.size()};
  for_each_literal_run(h, [&](ByteView v) { f(v); },
                       [&](std::uint64_t from, std::uint64_t len) {
                         f(body.span().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(len)));
                       });
}

// Encoders (never fail). The forms without explicit parameters use the process-wide
// chunk size and zstd level. Outputs are blocks touched only where written.
SharedBytes raw(ByteView payload);
// The raw frame of `payload` without a copy of it.
Frame raw_frame(const SharedBytes& payload);
// Writes the 28-byte raw-frame header of `payload` at `out`.
void write_raw_header(std::uint8_t* out, ByteView payload);
SharedBytes compress_parallel(ByteView payload);
SharedBytes compress_parallel(ByteView payload, std::uint64_t chunk_size);
std::optional<SharedBytes> zstd_chunked(ByteView payload);
std::optional<SharedBytes> zstd_chunked(ByteView payload, std::uint64_t chunk_size, std::int32_t level);
SharedBytes compress_zstd(ByteView payload);
SharedBytes compress_zstd(ByteView payload, std::uint64_t chunk_size, std::int32_t level);
SharedBytes compress_shuffled(ByteView payload, std::uint8_t itemsize, bool use_zstd);
SharedBytes compress_shuffled(ByteView payload, std::uint8_t itemsize, bool use_zstd, std::uint64_t chunk_size,
                              std::int32_t level);

// Byte shuffle: byte j of item i moves to j*k + i (k = number of items). Requires
// bytes.size() to be a multiple of itemsize (itemsize >= 1).
Bytes shuffle(ByteView bytes, std::size_t itemsize);
Bytes unshuffle(ByteView bytes, std::size_t itemsize);
// In-place-free variants writing into a caller buffer of the same length.
void shuffle_into(ByteView in, std::uint8_t* out, std::size_t itemsize);
void unshuffle_into(ByteView in, std::uint8_t* out, std::size_t itemsize);
// The plain per-byte loops, kept as the reference the vector paths must match.
void shuffle_scalar(ByteView in, std::uint8_t* out, std::size_t itemsize);
void unshuffle_scalar(ByteView in, std::uint8_t* out, std::size_t itemsize);

// Decoders.
DecompressResult decompress(ByteView frame);
// The same, refused (TooLarge) before any output is allocated when the frame declares more
// than `max_decoded` bytes.
DecompressResult decompress(ByteView frame, std::uint64_t max_decoded);
// The same; the payload of a raw frame is then a part of the frame's own block, not a copy.
DecompressResult decompress_shared(const SharedBytes& frame);
// The same for a frame in two pieces: a raw frame's payload is its body, shared.
DecompressResult decompress_frame(const Frame& frame);
DecompressResult decompress_compressed(ByteView form);
// Decodes a frame that the caller alone holds: an LZ4 form made of literals only is decoded
// where it lies (each block's literals moved to the front of the frame's own bytes, with
// payload byte `align_at` on a 64-byte boundary where the headers leave room), with no second
// buffer; every other frame as decompress_shared does. When the frame is not the sole handle
// on a block of this process, it is read as decompress_shared reads it.
DecompressResult decompress_owned(SharedBytes&& frame, std::size_t align_at = 0);

// Where the literals of an LZ4 form made of literals only lie: one (offset, length) run per
// block, in payload order. Present exactly when the normal decoder, bounded by `max_decoded`,
// would decode the frame to those literals; none for any other frame.
struct LiteralLayout {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::uint64_t total = 0;
};
std::optional<LiteralLayout> literal_layout(ByteView frame, std::uint64_t max_decoded);
// Moves the literals of such a frame, lying at `frame`, to the front of its own bytes (payload
// byte `align_at` on a 64-byte boundary where the headers leave room) and returns where the
// payload now starts. The caller alone may see those bytes.
std::size_t move_literals(std::uint8_t* frame, const LiteralLayout& layout, std::size_t align_at);
// Decodes such a frame where it lies; `frame` must be the sole handle on its block
// (sole_block_data() not null). The payload is a part of that block.
SharedBytes decode_literals_in_place(SharedBytes&& frame, const LiteralLayout& layout, std::size_t align_at);
DecompressResult decompress_zstd_chunked(ByteView body);

CompressionCodec codec_of_frame(ByteView frame);
inline CompressionCodec codec_of_frame(const SharedBytes& frame) { return codec_of_frame(frame.span()); }
inline CompressionCodec codec_of_frame(const Bytes& frame) { return codec_of_frame(ByteView(frame)); }
inline CompressionCodec codec_of_frame(const Frame& frame) {
  // Literals only: nothing was compressed, the payload goes as it is.
  if (frame.literal_chunk != 0) return CompressionCodec::Raw;
  // A frame's magic, when it has one, lies within its head.
  return frame.body.empty() || frame.head.size() >= kMagicLen ? codec_of_frame(frame.head.span())
                                                              : codec_of_frame(frame.joined().span());
}

// CRC-32 (ISO-HDLC, as zlib computes it) of the bytes.
std::uint32_t crc32_of(ByteView data);

// One size-prefixed LZ4 block (u32 length + block) of the input, appended to out.
void append_lz4_block(ByteView input, Bytes& out);

// --- Codec choice -----------------------------------------------------------------

struct CompressionEstimates {
  double lz4 = 1.0;
  double zstd = 1.0;
  std::optional<double> lz4_shuffle;
  std::optional<double> zstd_shuffle;
  friend bool operator==(const CompressionEstimates&, const CompressionEstimates&) = default;
};

// All four ratios at the cold ratio: what callers use when they know nothing better.
CompressionEstimates cold_estimates();

struct CompressionSpeeds {
  double lz4 = 0;
  double zstd = 0;
  double lz4_shuffle = 0;
  double zstd_shuffle = 0;
};

struct CompressedBuffer {
  SharedBytes frame;
  std::optional<CompressionEstimates> new_estimates;  // present when a trial ran
};

CompressedBuffer compress_buffer(ByteView data, std::uint8_t itemsize, bool force_raw,
                                 const CompressionEstimates& estimates, double bandwidth);

// compress_buffer over bytes that are shared: a raw frame keeps them as its body.
struct CompressedFrame {
  Frame frame;
  std::optional<CompressionEstimates> new_estimates;
};
CompressedFrame compress_frame(const SharedBytes& data, std::uint8_t itemsize, bool force_raw,
                               const CompressionEstimates& estimates, double bandwidth);

std::pair<CompressionCodec, std::uint8_t> decide(std::uint64_t len, const CompressionEstimates& estimates,
                                                 std::uint8_t itemsize, double bandwidth);

bool shuffle_applies(std::uint8_t itemsize, std::uint64_t len);
std::uint64_t trial_bytes(std::uint64_t len, std::uint8_t itemsize);
const CompressionSpeeds& get_compress_speeds();

// The pieces of the model, with every process-wide input passed in; the functions
// above are these with the live settings, sampler and speeds.
struct DecideInputs {
  CompressionSpeeds speeds;
  bool zstd_enabled = true;
};
CompressionCodec decide_with(std::uint64_t len, const CompressionEstimates& estimates, double bandwidth,
                             const DecideInputs& in);
// The sampler's mapping of a 64-bit state to a draw in [0, 1).
double splitmix_unit(std::uint64_t state);
// Advances the process-wide sampler by one step and returns the draw.
double draw_trial_sample();
// The sampler's current state, without advancing it.
std::uint64_t trial_sampler_state();
// Trial probability for a buffer (k = 4 when the shuffle applies, else 2).
double trial_probability(std::uint64_t len, std::uint64_t chunk, double budget, unsigned k);
// Measures the ratios of a buffer's middle sample.
CompressionEstimates run_trial(ByteView data, std::uint8_t itemsize, bool shuffle_ok, std::uint64_t chunk,
                               std::int32_t level);

}  // namespace velmor_comm
