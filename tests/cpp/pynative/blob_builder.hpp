// Builds records blobs byte by byte for the decoder and finalisation tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_test {

// Append-only byte buffer. Its methods return *this, so a chain of calls reads in the order the
// fields land in the blob. Integers are split by shifting, lowest byte first, so the layout does
// not depend on the host's byte order.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u32(uint32_t v) {
    // For example, 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& f64(double v) {
    int64_t bits;
    // Copies the bit pattern instead of converting the number: 1.0 ends in the bytes F0 3F.
    std::memcpy(&bits, &v, 8);
    return i64(bits);
  }
  Bytes& text(std::string_view s) {
    // The prefix counts bytes, not characters, and no terminator follows.
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& coords(std::vector<uint32_t> c) {
    // The count takes one byte, so a caller must stay at 255 coordinates or fewer.
    u8(static_cast<uint8_t>(c.size()));
    for (auto v : c) u32(v);
    return *this;
  }
  Bytes& raw(const Bytes& o) {
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
  size_t size() const { return b.size(); }
};

// A layer chunk: header tables, then task records written by the caller.
struct Chunk {
  uint8_t grammar = 3;
  std::vector<std::string> names{"x"};
  std::vector<std::string> dep_names{"d"};
  std::vector<std::string> funcs{"F0"};
  std::vector<Bytes> tasks;

  // A task calling function `func` with the given raw slots.
  Chunk& task(uint32_t name, std::vector<uint32_t> coords, std::vector<Bytes> slots, uint32_t func = 0,
              int64_t nbytes = 0) {
    Bytes t;
    t.u32(name).coords(std::move(coords));
    // Only grammar 3 has this field. Records are encoded here while bytes() writes the grammar
    // later, so set grammar before adding the first task.
    if (grammar == 3) t.i64(nbytes);
    t.u8(0).u32(func).u8(static_cast<uint8_t>(slots.size()));
    for (auto& s : slots) t.raw(s);
    tasks.push_back(std::move(t));
    return *this;
  }
  Chunk& alias(uint32_t name, std::vector<uint32_t> coords, std::vector<Bytes> slots) {
    Bytes t;
    t.u32(name).coords(std::move(coords));
    if (grammar == 3) t.i64(0);
    // Kind 2 takes the place of a task's 0, and no function index follows it.
    t.u8(2).u8(static_cast<uint8_t>(slots.size()));
    for (auto& s : slots) t.raw(s);
    tasks.push_back(std::move(t));
    return *this;
  }
  Bytes bytes() const {
    Bytes out;
    out.u8(grammar).u32(static_cast<uint32_t>(names.size()));
    for (auto& n : names) out.text(n);
    out.u32(static_cast<uint32_t>(dep_names.size()));
    for (auto& n : dep_names) out.text(n);
    out.u32(static_cast<uint32_t>(funcs.size()));
    for (auto& f : funcs) out.text(f);
    out.u32(static_cast<uint32_t>(tasks.size()));
    for (auto& t : tasks) out.raw(t);
    return out;
  }
};

// Slots.
inline Bytes dep_slot(uint32_t idx, std::vector<uint32_t> coords) { return Bytes().u8(0).u32(idx).coords(coords); }
inline Bytes int_slot(int64_t v) { return Bytes().u8(4).u8(0).i64(v); }
inline Bytes float_slot(double v) { return Bytes().u8(4).u8(1).f64(v); }
inline Bytes text_slot(std::string_view s) { return Bytes().u8(5).text(s); }
// Items are whole slots with their own tags, so lists can nest.
inline Bytes list_slot(std::vector<Bytes> items) {
  Bytes b;
  b.u8(3).u32(static_cast<uint32_t>(items.size()));
  for (auto& i : items) b.raw(i);
  return b;
}

inline Bytes blob_v1(const std::vector<Bytes>& chunks) {
  Bytes b;
  b.u8(1).u32(static_cast<uint32_t>(chunks.size()));
  for (auto& c : chunks) b.raw(c);
  return b;
}

// Version 2 with the chunks back to back and offsets computed from them.
inline Bytes blob_v2(const std::vector<Bytes>& chunks) {
  Bytes b;
  b.u8(2).u32(static_cast<uint32_t>(chunks.size()));
  uint32_t off = 0;
  b.u32(off);
  // Writes one more offset than there are chunks, counted from the start of the first chunk: sizes
  // 5 and 7 give 0, 5, 12.
  for (auto& c : chunks) b.u32(off += static_cast<uint32_t>(c.size()));
  for (auto& c : chunks) b.raw(c);
  return b;
}

}  // namespace velmor_test
