// Message frames: payloads, batches and the stream compression policy.
#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include <zlib.h>

#include <algorithm>

#include "comm/compression.hpp"
#include "comm/tcp.hpp"
#include "comm/tcp_internal.hpp"
#include "core/encoding.hpp"
#include "core/messages.hpp"

namespace velmor_comm {

namespace settings = velmor_base::settings;

// The sense is inverted: true turns compression off. The general switch is asked first, and the
// TCP one only when that is not set.
bool tcp_compression_policy() {
  if (settings::read_switch("VELMOR_NO_COMPRESS", settings::Switch::OnlyOne)) return true;
  return settings::read_switch("VELMOR_TCP_NO_COMPRESS", settings::Switch::OnlyOne);
}

CommResult<void> check_u32_field(std::uint64_t n, std::string_view field) {
  // The bound is inclusive: 4294967295 passes and 4294967296 fails.
  if (n <= std::numeric_limits<std::uint32_t>::max()) return velmor_base::Ok();
  return velmor_base::Err(
      CommError::serialization(fmt::format("{} of {} does not fit its 32-bit length field", field, n)));
}

bool is_no_buffer_space(const IoError& e) {
  if (e.code == ENOBUFS) return true;
  std::string lower = e.text;
  // Folds only A to Z, so the match on the error text does not depend on the process locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("no buffer space available") != std::string::npos || lower.find("enobufs") != std::string::npos;
}

namespace {

// Even with compression switched off the result is still a complete compression frame, so the
// callers mark it kind 2 either way.
SharedBytes compress_message(ByteView encoding) {
  return compress_buffer(encoding, 1, tcp_compression_policy(), cold_estimates(), 0.0).frame;
}

void put_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

CommResult<MessagePayload> message_payload(const Message& msg) {
  MessagePayload out;
  out.encoding = velmor_core::encode_message(msg);
  // Decided on the size of the encoding, not of the compressed result: 4095 bytes go out as kind
  // 0, 4096 as kind 2.
  if (out.encoding.size() >= COMPRESS_MIN_LEN) {
    out.compressed = compress_message(out.encoding);
    out.encoding = Bytes();
    // Must be set before the size check below, since payload() picks the buffer by kind and the
    // encoding has just been emptied.
    out.kind = KIND_COMPRESSED_MESSAGE;
  }
  auto fits = check_u32_field(out.payload().size(), "message payload");
  if (!fits.ok()) return velmor_base::Err(std::move(fits).error());
  return out;
}

CommResult<void> frame_batch(std::span<const Message> msgs, Bytes& out) {
  for (const Message& m : msgs) {
    const std::size_t start = out.size();
    // Reserves the kind byte and four length bytes, so the message is encoded straight into its
    // final place and the length is patched in afterwards.
    out.insert(out.end(), {KIND_MESSAGE, 0, 0, 0, 0});
    velmor_core::encode_message_into(m, out);
    const std::size_t n = out.size() - start - 5;
    if (n < COMPRESS_MIN_LEN) {
      // No range check is needed here, as n is below 4096.
      put_u32_be(out.data() + start + 1, static_cast<std::uint32_t>(n));
      continue;
    }
    // The view points into `out`, so the compressed frame must be finished before `out` is cut
    // back or grown. The five header bytes stay in place; only the encoding behind them is
    // replaced.
    SharedBytes frame = compress_message(ByteView(out.data() + start + 5, n));
    auto fits = check_u32_field(frame.size(), "message payload");
    if (!fits.ok()) return velmor_base::Err(std::move(fits).error());
    out.resize(start + 5);
    out[start] = KIND_COMPRESSED_MESSAGE;
    put_u32_be(out.data() + start + 1, static_cast<std::uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return velmor_base::Ok();
}

namespace tcp_detail {

namespace {

// Messages this large, carrying value buffers, are sent from where their bytes lie.
constexpr std::size_t kGatherMin = std::size_t{4} << 20;
constexpr std::size_t kSampleLen = std::size_t{256} << 10;
constexpr double kCompressBelow = 0.5;

// Samples from the middle of each piece decide. The frame is compressed only where that
// halves it at least: a large value sent from where it lies reaches a fast link at its speed,
// and compressing it whole would first copy it twice.
bool worth_compressing(const std::vector<velmor_core::EncodedPiece>& pieces) {
  if (tcp_compression_policy()) return false;
  double total = 0, packed = 0;
  for (const auto& piece : pieces) {
    const std::size_t n = std::min(piece.size, kSampleLen);
    // A piece no longer than the sample length is taken whole, as the offset is then 0.
    const ByteView sample(piece.data + (piece.size - n) / 2, n);
    const SharedBytes frame = compress_buffer(sample, 1, false, cold_estimates(), 0.0).frame;
    const double ratio = codec_of_frame(frame) == CompressionCodec::Raw
                             ? 1.0
                             : static_cast<double>(frame.size()) / static_cast<double>(n);
    total += static_cast<double>(piece.size);
    packed += ratio * static_cast<double>(piece.size);
  }
  return packed < kCompressBelow * total;
}


// The messages that carry values: results for clients on their way, and scattered data.
bool carries_values(const Message& m) {
  using velmor_core::SchedulerMessage;
  if (const auto* ts = std::get_if<Message::ToScheduler>(&m))
    return std::holds_alternative<SchedulerMessage::DataForClient>(ts->msg) ||
           std::holds_alternative<SchedulerMessage::DataForClients>(ts->msg) ||
           std::holds_alternative<SchedulerMessage::ScatterData>(ts->msg);
  if (const auto* tc = std::get_if<Message::ToClient>(&m))
    return std::holds_alternative<velmor_core::to_client::TaskResult>(tc->msg) ||
           std::holds_alternative<velmor_core::to_client::TaskResults>(tc->msg);
  return false;
}

}  // namespace

namespace {

// The raw frame's header over the encoding in order: the runs of its own bytes and the
// pieces between them, checksummed where they lie.
bool raw_gathered(GatheredFrame& g) {
  std::uint64_t total = 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  auto add = [&](const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    // Joins the checksums of separate runs into that of the whole payload, so nothing has to be
    // copied into one buffer.
    crc = ::crc32_combine(crc, crc32_of(ByteView(p, n)), static_cast<z_off_t>(n));
    total += n;
  };
  std::size_t at = 0;
  for (const auto& piece : g.pieces) {
    add(g.small.data() + at, piece.at - at);
    add(piece.data, piece.size);
    at = piece.at;
  }
  add(g.small.data() + at, g.small.size() - at);
  if (!check_u32_field(kRawHeaderLen + total, "message payload").ok()) return false;
  std::uint8_t* raw = g.head + 5;
  // Written for an empty payload first; the loops below then put in the real length and checksum,
  // both little-endian. That length leaves out the raw header, while the big-endian frame length
  // after them includes it.
  write_raw_header(raw, ByteView());
  for (int i = 0; i < 8; ++i) raw[16 + i] = static_cast<std::uint8_t>(total >> (8 * i));
  for (int i = 0; i < 4; ++i) raw[24 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  put_u32_be(g.head + 1, static_cast<std::uint32_t>(kRawHeaderLen + total));
  return true;
}

// The literal-only LZ4 form over the encoding: its headers depend on the lengths alone, so
// nothing a task writes into a piece meanwhile can make the frame disagree with itself.
bool literal_gathered(GatheredFrame& g) {
  std::uint64_t total = g.small.size();
  for (const auto& piece : g.pieces) total += piece.size;
  g.literal = literal_heads(total, get_chunk_size());
  const std::uint64_t n = g.literal.bytes.size() + total;
  if (!check_u32_field(n, "message payload").ok()) return false;
  put_u32_be(g.head + 1, static_cast<std::uint32_t>(n));
  return true;
}

}  // namespace

// The cheap tests on type and encoded size come before the gathering and sampling. The pieces
// refer to bytes outside the frame, which must stay alive until it is written.
std::unique_ptr<GatheredFrame> gather_frame(const Message& m) {
  if (!carries_values(m) || velmor_core::encoded_size(m) < kGatherMin) return nullptr;
  auto g = std::make_unique<GatheredFrame>();
  velmor_core::encode_message_gather(m, g->small, g->pieces);
  if (g->pieces.empty() || worth_compressing(g->pieces)) return nullptr;
  g->head[0] = KIND_COMPRESSED_MESSAGE;
  // One changeable piece is enough to choose the literal form for the whole frame.
  const bool may_change =
      std::any_of(g->pieces.begin(), g->pieces.end(), [](const auto& piece) { return piece.may_change; });
  if (!(may_change ? literal_gathered(*g) : raw_gathered(*g))) return nullptr;
  return g;
}

}  // namespace tcp_detail

// Walks the lengths without copying or allocating. Bytes beyond the body are ignored. Two empty
// names and no keys give 4 + 4 + 24 + 4 = 36.
std::optional<std::uint64_t> receive_data_frame_length(ByteView bytes) {
  std::uint64_t at = 0;
  const std::uint64_t n = bytes.size();
  auto num = [&](int width, std::uint64_t& v) {
    // `at` never passes `n`, so the subtraction cannot wrap. Comparing what is left, rather than
    // `at + len`, also keeps a huge declared 64-bit length in skip from overflowing.
    if (n - at < static_cast<std::uint64_t>(width)) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
    at += width;
    return true;
  };
  auto skip = [&](std::uint64_t len) {
    if (n - at < len) return false;
    at += len;
    return true;
  };
  std::uint64_t v = 0;
  for (int i = 0; i < 2; ++i)
    if (!num(4, v) || !skip(v)) return std::nullopt;
  if (!skip(3 * 8) || !num(4, v)) return std::nullopt;
  const std::uint64_t keys = v;
  // A huge declared count does not make this run long: each key takes at least 32 bytes (five
  // lengths, nbytes and the buffer count) and each buffer at least 8, so the walk stops once the
  // input runs out.
  for (std::uint64_t k = 0; k < keys; ++k) {
    for (int i = 0; i < 5; ++i)  // key, prefix, groups, header
      if (!num(4, v) || !skip(v)) return std::nullopt;
    if (!skip(8) || !num(4, v)) return std::nullopt;
    const std::uint64_t buffers = v;
    for (std::uint64_t b = 0; b < buffers; ++b)
      if (!num(8, v) || !skip(v)) return std::nullopt;
  }
  return at;
}

}  // namespace velmor_comm
