// The binary form of `Message`: fixed-width little-endian, schema-driven (no field
// names, type tags or version). u32 variant indexes, u64 lengths and counts, texts as
// u64 length plus UTF-8, optional values behind a u8 tag 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/messages_fwd.hpp"

namespace velmor_core {

class SharedBytes;

// Bytes of a message's encoding left where they lie: they belong at offset `at` of the
// encoding written around them.
struct EncodedPiece {
  std::size_t at = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // The bytes' owner may still write them while they are sent.
  bool may_change = false;
};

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

// The encoding with every byte field of wire::kSharedBufferMin bytes or more left in the
// message (listed in `pieces`, in order) and the rest written to `out`: a large value is
// sent from where it lies. The message must outlive the pieces' use.
void encode_message_gather(const Message& m, std::vector<uint8_t>& out, std::vector<EncodedPiece>& pieces);

// Decodes one message from the start of `bytes`; bytes after its end are ignored. The
// result owns copies of everything it holds. Never reserves more than the input can
// fill (and at most 1 MiB ahead of the elements of any one list).
velmor_base::Result<Message, DecodeError> decode_message(std::span<const uint8_t> bytes);

// The same over a shared block: value buffers of wire::kSharedBufferMin bytes or more become
// parts of the block instead of copies (the block lives while any of them does).
velmor_base::Result<Message, DecodeError> decode_message_shared(const SharedBytes& block);

// Where the first value buffer of wire::kSharedBufferMin bytes or more begins in a message
// whose encoding starts `prefix`, when the prefix reaches that far.
std::optional<std::size_t> first_large_buffer_offset(std::span<const uint8_t> prefix);

}  // namespace velmor_core
