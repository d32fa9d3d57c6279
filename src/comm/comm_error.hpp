// The one error type of the connection layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace velmor_comm {

struct CommError {
  enum class Kind : std::uint8_t { ChannelClosed = 0, Serialization = 1, Io = 2 };
  Kind kind = Kind::ChannelClosed;
  std::string text;  // empty for ChannelClosed

  static CommError channel_closed() { return {Kind::ChannelClosed, {}}; }
  static CommError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static CommError io(std::string t) { return {Kind::Io, std::move(t)}; }

  // "channel closed", "serialization error: {}", "io error: {}".
  std::string display() const;
  // ChannelClosed, Serialization("…"), Io("…") with the payload quoted and escaped.
  std::string debug() const;

  friend bool operator==(const CommError&, const CommError&) = default;
};

template <typename T>
using CommResult = velmor_base::Result<T, CommError>;

// A text in quoted form: between double quotes, with \" \\ \t \r \n \0 and \u{..}
// for other control characters. Error texts show addresses and ports this way.
std::string quoted(std::string_view s);

}  // namespace velmor_comm
