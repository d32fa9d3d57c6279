// Streaming order: for graphs whose tasks carry array layers and block coordinates, an
// order that walks one block axis step by step, kept instead of the classic order when
// it lowers the simulated peak of held results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_core::order_streaming {

inline constexpr uint32_t kNoLayer = 0xFFFFFFFFu;

enum class StreamOrderMode { Auto, Off, Force };

// All arrays borrowed read-only; n is the length of dep_ends.
struct StructuredGraph {
  std::span<const uint32_t> dep_ends;
  std::span<const uint32_t> dep_targets;  // ids >= n (external keys) are ignored
  std::span<const uint32_t> layers;       // kNoLayer: no layer
  std::span<const uint32_t> coord_offs;   // empty, or n + 1 offsets into coord_vals
  std::span<const uint32_t> coord_vals;
  std::span<const int64_t> nbytes;        // expected output sizes; 0: no estimate
};

struct StreamOrderResult {
  std::vector<uint64_t> priorities;
  uint64_t base_peak = 0;
  uint64_t stream_peak = 0;
  bool attempted = false;
  bool chosen = false;
};

// Never fails: unusable input returns the base order, not attempted.
StreamOrderResult maybe_stream_order(const StructuredGraph& graph, std::vector<uint64_t> base,
                                     bool force);

// Peak of result bytes held by one worker running the tasks in priority order; 0 on
// inconsistent input.
uint64_t simulate_peak(std::span<const uint32_t> dep_ends, std::span<const uint32_t> dep_targets,
                       std::span<const int64_t> nbytes, std::span<const uint64_t> priorities);

struct ParsedStreamOrderMode {
  StreamOrderMode mode = StreamOrderMode::Off;
  std::optional<std::string> warning;  // set for an unrecognised value
};

// Reads the text of the stream-order setting; nullopt stands for unset or not UTF-8.
ParsedStreamOrderMode parse_stream_order_mode(std::optional<std::string_view> raw);

// The process-wide mode from VELMOR_STREAM_ORDER, read (and warned about) on first use.
StreamOrderMode stream_order_mode();

}  // namespace velmor_core::order_streaming
