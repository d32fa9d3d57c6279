// The front-end files compiled into the program: a table sorted by path, made at build time from
// the dashboard/ directory (nothing is read from disk at run time), and the media types the
// server answers them with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmor_scheduler::dashboard {

struct AssetEntry {
  std::string_view path;  // relative, "/" as separator
  std::string_view bytes;
  std::string_view sha256;  // lower-case hex
  std::optional<uint64_t> modified;
  std::optional<uint64_t> created;
};

class Assets {
 public:
  // Every entry, sorted by path in ascending byte order.
  static std::span<const AssetEntry> all();
  // The entry of `path` after turning each backslash into "/": exact, case-sensitive.
  static const AssetEntry* get(std::string_view path);
};

// The content type of a path by the extension of its last component (letter case ignored);
// "application/octet-stream" when it has none or an unknown one.
std::string_view media_type(std::string_view path);

}  // namespace velmor_scheduler::dashboard
