/*
 * Finds embedded front-end files by path and derives a content type from a path's extension. Both
 * lookups binary-search a sorted table, so an entry out of order could be missed without any
 * error. They share no mutable state and can be called in any order.
 */
#include "scheduler/dashboard/assets.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace velmor_scheduler::dashboard {

// Defined by the generated table.
namespace generated {
// `extern` is required: a const object at namespace scope would otherwise be local to this
// translation unit.
extern const AssetEntry kAssets[];
extern const std::size_t kAssetCount;
}  // namespace generated

std::span<const AssetEntry> Assets::all() { return {generated::kAssets, generated::kAssetCount}; }

const AssetEntry* Assets::get(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  auto table = all();
  auto it = std::lower_bound(table.begin(), table.end(), wanted,
                             [](const AssetEntry& e, const std::string& p) { return e.path < p; });
  // lower_bound yields the first path not below the wanted one, which may be a neighbour, so
  // equality is checked before a pointer into the table is returned.
  if (it == table.end() || it->path != wanted) return nullptr;
  return &*it;
}

namespace {

struct MediaType {
  std::string_view ext;  // lower case
  std::string_view type;
};

// Sorted by extension. The first type a common table lists for each; font types as browsers
// have always accepted them.
constexpr std::array<MediaType, 24> kMediaTypes{{
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
}};

}  // namespace

std::string_view media_type(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  // A leading dot starts a name, not an extension: ".css" gets the default, while "app.min.js"
  // yields "js".
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string_view ext = last.substr(dot + 1);
  // The longest extension in the table has 11 letters, so the limit loses no match and keeps the
  // copy short.
  if (ext.empty() || ext.size() > 16) return kDefault;
  std::string lower;
  for (char c : ext) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return kDefault;  // no table entry holds anything but ASCII
    // Upper-case ASCII letters lie 32 below their lower-case forms: 'J' (74) becomes 'j' (106).
    lower.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u));
  }
  auto it = std::lower_bound(kMediaTypes.begin(), kMediaTypes.end(), lower,
                             [](const MediaType& m, const std::string& e) { return m.ext < e; });
  if (it == kMediaTypes.end() || it->ext != lower) return kDefault;
  return it->type;
}

}  // namespace velmor_scheduler::dashboard
