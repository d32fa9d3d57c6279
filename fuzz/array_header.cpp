// Arrays that arrive as serialized values: ArrayMeta::from_serialized over any header and
// data. An accepted header describes no more bytes than its data holds, and the array
// serializes back to the same header and data.
//
// Input: u32 header length, the header, then the data, held as one owned buffer, one
// zero-copy buffer or none at all as the last byte of the input picks.
#include <cstring>

#include "core/payload.hpp"
#include "fuzz_util.hpp"

using namespace velmor_core;
using velmor_fuzz::Bytes;

namespace {

ArrayMeta owned_array(std::string dtype, std::vector<std::uint64_t> shape, std::uint64_t itemsize) {
  ArrayMeta a;
  a.dtype = std::move(dtype);
  a.shape = std::move(shape);
  a.itemsize = itemsize;
  Bytes data(a.byte_count().value_or(0));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  a.buffer.v = ArrayBuffer::Owned{SharedBytes(std::move(data))};
  return a;
}

std::vector<Bytes> seeds() {
  const ArrayMeta arrays[] = {
      owned_array("<f8", {4, 5}, 8),          owned_array("|u1", {17}, 1),
      owned_array("<i4", {}, 4),              owned_array("<c16", {2, 0, 3}, 16),
      owned_array("|V3", {3, 2, 1, 2}, 3),    owned_array("<U5", {2}, 20),
      owned_array("datetime64[ns]", {6}, 8),
  };
  std::vector<Bytes> out;
  for (const auto& a : arrays) {
    auto v = a.to_serialized();
    if (!v.ok()) continue;
    Bytes seed;
    velmor_fuzz::put_le<std::uint32_t>(seed, static_cast<std::uint32_t>(v->header.size()));
    seed.insert(seed.end(), v->header.begin(), v->header.end());
    if (!v->buffers.empty()) seed.insert(seed.end(), v->buffers[0].begin(), v->buffers[0].end());
    out.push_back(std::move(seed));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmor_fuzz::Cursor in{data, data + size};
  const std::uint8_t form = size > 0 ? data[size - 1] : 0;
  const std::uint32_t header_len = in.le<std::uint32_t>();
  const std::size_t hlen = std::min<std::size_t>(header_len, in.left());
  SerializedValue value;
  value.header.assign(in.p, in.p + hlen);
  const Bytes rest(in.p + hlen, in.end);
  switch (form % 3) {
    case 0:
      value.buffers.push_back(rest);
      break;
    case 1:
      value.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef(), rest.data(), rest.size()});
      break;
    default:
      break;  // no buffer at all
  }
  const std::span<const std::uint8_t> held = form % 3 == 2 ? std::span<const std::uint8_t>() : std::span(rest);

  auto meta = ArrayMeta::from_serialized(value);
  if (!meta) return 0;
  const auto count = meta->byte_count();
  VELMOR_FUZZ_CHECK(count.has_value());
  VELMOR_FUZZ_CHECK(*count <= held.size());
  VELMOR_FUZZ_CHECK(meta->strides.size() == meta->shape.size());
  const auto* owned = std::get_if<ArrayBuffer::Owned>(&meta->buffer.v);
  VELMOR_FUZZ_CHECK(owned != nullptr);
  VELMOR_FUZZ_CHECK(owned->bytes.size() == held.size());
  VELMOR_FUZZ_CHECK(held.empty() || std::memcmp(owned->bytes.data(), held.data(), held.size()) == 0);

  auto again = meta->to_serialized();
  VELMOR_FUZZ_CHECK(again.ok());
  const std::size_t used = 16 + meta->dtype.size() + 8 * meta->shape.size();
  VELMOR_FUZZ_CHECK(again->header.size() == used && used <= value.header.size());
  VELMOR_FUZZ_CHECK(std::memcmp(again->header.data(), value.header.data(), used) == 0);
  if (*count > 0) {
    VELMOR_FUZZ_CHECK(again->buffers.size() == 1);
    // The array's own bytes go out, shared: trailing bytes of the buffer are no part of it.
    VELMOR_FUZZ_CHECK(again->buffers[0].size() == *count);
    VELMOR_FUZZ_CHECK(again->buffers[0].data() == owned->bytes.data());
  }
  return 0;
}
