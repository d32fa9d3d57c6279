// Spill files read back from disk (a shared place, per user, but bytes all the same): the
// layout parser over any bytes, then each stored buffer through the decoder the reader uses.
// A layout that parses lies inside the file: the header and every buffer in order, one
// after the other, none past the end.
#include "comm/compression.hpp"
#include "fuzz_util.hpp"
#include "worker/spill.hpp"

using velmor_fuzz::Bytes;

namespace {

Bytes layout_of(const Bytes& header, const std::vector<Bytes>& frames) {
  Bytes out;
  velmor_fuzz::put_le<std::uint64_t>(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  velmor_fuzz::put_le<std::uint64_t>(out, frames.size());
  for (const auto& f : frames) {
    velmor_fuzz::put_le<std::uint64_t>(out, f.size());
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::vector<Bytes> seeds() {
  const Bytes header{'h', 'e', 'a', 'd'};
  Bytes smooth(6000);
  for (std::size_t i = 0; i < smooth.size(); ++i) smooth[i] = static_cast<std::uint8_t>(i / 64);
  return {
      layout_of(header, {}),
      layout_of(header, {velmor_comm::raw(Bytes(100, 3))}),
      layout_of({}, {velmor_comm::compress_zstd(smooth), velmor_comm::compress_parallel(smooth),
                     velmor_comm::compress_shuffled(smooth, 8, false)}),
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  auto layout = velmor_worker::parse_spill_layout(file);
  if (!layout.ok()) return 0;
  std::uint64_t end = 8 + layout->header.size() + 8;
  VELMOR_FUZZ_CHECK(end <= size);
  VELMOR_FUZZ_CHECK(std::equal(layout->header.begin(), layout->header.end(), data + 8));
  for (const auto& [off, len] : layout->ranges) {
    VELMOR_FUZZ_CHECK(off == end + 8 && len <= size - off);
    end = off + len;
    const auto frame = file.subspan(off, len);
    (void)velmor_worker::spill_frame_codec(frame);
    auto decoded = velmor_comm::decompress(frame);
    if (decoded) VELMOR_FUZZ_CHECK(decoded->size() <= velmor_comm::kMaxDecompressedFrame);
  }
  return 0;
}
