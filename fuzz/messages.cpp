// Wire messages from peers: decode_message over any bytes. A decoded message must encode
// back to exactly the bytes it was read from, and its log form must be writable.
#include <cstring>

#include "core/encoding.hpp"
#include "core/message_samples.hpp"
#include "fuzz_util.hpp"

using namespace velmor_core;

namespace {

std::vector<velmor_fuzz::Bytes> seeds() {
  std::vector<velmor_fuzz::Bytes> out;
  for (const auto& m : velmor_test::all_samples()) out.push_back(encode_message(m));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = decode_message({data, size});
  if (!r.ok()) {
    VELMOR_FUZZ_CHECK(!r.error().text.empty());
    return 0;
  }
  const auto again = encode_message(*r);
  VELMOR_FUZZ_CHECK(again.size() == encoded_size(*r));
  VELMOR_FUZZ_CHECK(again.size() <= size);
  VELMOR_FUZZ_CHECK(again.empty() || std::memcmp(again.data(), data, again.size()) == 0);
  VELMOR_FUZZ_CHECK(!debug_text(*r).empty());
  return 0;
}
