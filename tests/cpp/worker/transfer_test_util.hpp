// A compression step for transfer tests that writes raw frames only.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "comm/compression.hpp"
#include "worker/transfer.hpp"

namespace velmor_worker::testing_util {

// Raw frames only: the codec choice calibrates itself on first use, which failure-path
// tests have no need to wait for.
inline velmor_comm::PreCompressedReceiveData raw_precompress(std::span<const KeyedValue> values,
                                                      std::span<const std::optional<velmor_comm::CompressionEstimates>>,
                                                      double) {
  velmor_comm::PreCompressedReceiveData out;
  for (const KeyedValue& kv : values) {
    const velmor_core::SerializedValue& v = std::get<1>(kv);
    std::vector<velmor_comm::Frame> frames;
    uint64_t logical = v.header.size(), wire = v.header.size();
    velmor_core::CodecBuckets cb;
    for (const auto& b : v.buffers) {
      frames.push_back(velmor_comm::compress_buffer(b, 1, true, velmor_comm::cold_estimates(), 0.0).frame);
      logical += b.size();
      wire += frames.back().size();
      cb.logical[0] += b.size();
      cb.wire[0] += frames.back().size();
      cb.count[0] += 1;
    }
    out.compressed.push_back(std::move(frames));
    out.logical_sizes.push_back(logical);
    out.wire_sizes.push_back(wire);
    out.codecs.push_back(cb);
    out.estimates.push_back(std::nullopt);
    out.total_bytes += logical;
  }
  return out;
}

}  // namespace velmor_worker::testing_util
