// Message frames: payloads, batches and the stream compression policy.
#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "comm/tcp.hpp"
#include "core/encoding.hpp"

namespace velmor_comm {

namespace settings = velmor_base::settings;

bool tcp_compression_policy() {
  if (settings::get("VELMOR_NO_COMPRESS") == "1") return true;
  return settings::get("VELMOR_TCP_NO_COMPRESS") == "1";
}

CommResult<void> check_u32_field(std::uint64_t n, std::string_view field) {
  if (n <= std::numeric_limits<std::uint32_t>::max()) return velmor_base::Ok();
  return velmor_base::Err(
      CommError::serialization(fmt::format("{} of {} does not fit its 32-bit length field", field, n)));
}

bool is_no_buffer_space(const IoError& e) {
  if (e.code == ENOBUFS) return true;
  std::string lower = e.text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("no buffer space available") != std::string::npos || lower.find("enobufs") != std::string::npos;
}

namespace {

Bytes compress_message(ByteView encoding) {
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
  out.payload = velmor_core::encode_message(msg);
  if (out.payload.size() >= COMPRESS_MIN_LEN) {
    out.payload = compress_message(out.payload);
    out.kind = KIND_COMPRESSED_MESSAGE;
  }
  auto fits = check_u32_field(out.payload.size(), "message payload");
  if (!fits.ok()) return velmor_base::Err(std::move(fits).error());
  return out;
}

CommResult<void> frame_batch(std::span<const Message> msgs, Bytes& out) {
  for (const Message& m : msgs) {
    const std::size_t start = out.size();
    out.insert(out.end(), {KIND_MESSAGE, 0, 0, 0, 0});
    velmor_core::encode_message_into(m, out);
    const std::size_t n = out.size() - start - 5;
    if (n < COMPRESS_MIN_LEN) {
      put_u32_be(out.data() + start + 1, static_cast<std::uint32_t>(n));
      continue;
    }
    Bytes frame = compress_message(ByteView(out.data() + start + 5, n));
    auto fits = check_u32_field(frame.size(), "message payload");
    if (!fits.ok()) return velmor_base::Err(std::move(fits).error());
    out.resize(start + 5);
    out[start] = KIND_COMPRESSED_MESSAGE;
    put_u32_be(out.data() + start + 1, static_cast<std::uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return velmor_base::Ok();
}

}  // namespace velmor_comm
