// The binary form of `Message`: fixed-width little-endian, schema-driven (no field
// names, type tags or version). u32 variant indexes, u64 lengths and counts, texts as
// u64 length plus UTF-8, optional values behind a u8 tag 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/messages_fwd.hpp"

namespace velmor_core {

// Why a byte string is not a message; renders as its text.
struct DecodeError {
  std::string text;

  const std::string& what() const noexcept { return text; }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};
std::ostream& operator<<(std::ostream& os, const DecodeError& e);

// Exact length of the message's encoding.
std::size_t encoded_size(const Message& m);

// The encoding in a new buffer whose capacity equals its length.
//
// A SerializedValue whose data still sits only in zero-copy buffers is written with
// those buffers' bytes, exactly as if it had been materialized first: a value is never
// shipped without its data. The message itself is not changed.
std::vector<uint8_t> encode_message(const Message& m);

// Appends the encoding to `out`, which grows as needed.
void encode_message_into(const Message& m, std::vector<uint8_t>& out);

// Decodes one message from the start of `bytes`; bytes after its end are ignored. The
// result owns copies of everything it holds. Never reserves more than the input can
// fill (and at most 1 MiB ahead of the elements of any one list).
velmor_base::Result<Message, DecodeError> decode_message(std::span<const uint8_t> bytes);

}  // namespace velmor_core
