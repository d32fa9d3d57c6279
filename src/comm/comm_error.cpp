/*
 * Turns a CommError into text by switching on its kind: display puts the payload in raw, while
 * debug and quoted both escape through debug_str.
 */
#include "comm/comm_error.hpp"

#include "base/text.hpp"

namespace velmor_comm {

std::string CommError::display() const {
  switch (kind) {
    case Kind::ChannelClosed:
      return "channel closed";
    case Kind::Serialization:
      return "serialization error: " + text;
    case Kind::Io:
      return "io error: " + text;
  }
  // Reached only if kind holds a value outside the enumerators, since each case returns.
  return "channel closed";
}

std::string CommError::debug() const {
  switch (kind) {
    case Kind::ChannelClosed:
      return "ChannelClosed";
    case Kind::Serialization:
      return "Serialization(" + velmor_base::debug_str(text) + ")";
    case Kind::Io:
      return "Io(" + velmor_base::debug_str(text) + ")";
  }
  return "ChannelClosed";
}

std::string quoted(std::string_view s) { return velmor_base::debug_str(s); }

}  // namespace velmor_comm
