// What the fuzz targets share: failing a property with a message libFuzzer keeps beside
// the crashing input, and writing a target's seeds.
//
// Seeds are made by the project's own encoders when asked, never stored: running a
// target as `fuzz_NAME --write-seeds DIR` writes DIR/seed-0, seed-1, ... and exits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmor_fuzz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// Seeds of one target; called only when the target is asked to write them.
using SeedMaker = std::vector<Bytes> (*)();

// Call from LLVMFuzzerInitialize, which libFuzzer runs before reading its own flags.
inline void write_seeds_if_asked(int* argc, char*** argv, SeedMaker make) {
  if (*argc < 3 || std::strcmp((*argv)[1], "--write-seeds") != 0) return;
  const std::string dir = (*argv)[2];
  const std::vector<Bytes> seeds = make();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = dir + "/seed-" + std::to_string(i);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::exit(1);
    }
  }
  std::fprintf(stderr, "wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
  std::exit(0);
}

// Reads fields from the front of a fuzz input; past its end every read gives zeros, so
// any input describes some value.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;

  std::size_t left() const { return static_cast<std::size_t>(end - p); }
  template <typename T>
  T le() {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T) && p < end; ++i) v |= static_cast<T>(static_cast<T>(*p++) << (8 * i));
    return v;
  }
  std::string text(std::size_t n) {
    n = n < left() ? n : left();
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

// The writer side of Cursor, for seed makers.
template <typename T>
void put_le(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

}  // namespace velmor_fuzz

#define VELMOR_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::velmor_fuzz::property_failed(#cond, __FILE__, __LINE__))
