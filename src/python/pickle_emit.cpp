/*
 * Turns a tree of `PickleValue` nodes into pickle opcodes appended to a byte buffer, so the bytes
 * can be built without Python. `emit_args` frames one whole pickle, and `emit_value` picks the
 * opcodes by the type held in the variant, recursing through tuples and lists. Each value leaves
 * exactly one object on the unpickler's stack, which is what lets containers, calls and the final
 * STOP find their operands. The buffer is the only state passed along.
 */
#include "python/pickle_emit.hpp"

#include <cstring>

namespace velmor::pickle_emit {

using records_proto::PickleValue;

namespace {

// These are byte values fixed by the pickle format and written to the stream unchanged.
enum : uint8_t {
  PROTO = 0x80,
  STOP = 0x2e,
  NONE = 0x4e,
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  BININT1 = 0x4b,
  BININT2 = 0x4d,
  BININT = 0x4a,
  LONG1 = 0x8a,
  BINFLOAT = 0x47,
  SHORT_BINUNICODE = 0x8c,
  BINUNICODE = 0x58,
  STACK_GLOBAL = 0x93,
  REDUCE = 0x52,
  BUILD = 0x62,
  EMPTY_TUPLE = 0x29,
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  MARK = 0x28,
  TUPLE = 0x74,
  EMPTY_LIST = 0x5d,
  APPEND = 0x61,
  APPENDS = 0x65,
  EMPTY_DICT = 0x7d,
  SETITEM = 0x73,
};

// Writes the low `n` bytes, lowest first: 300 with `n` 2 becomes 2c 01.
void put_le(Buffer& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length goes into a single byte, so callers must pass at most 255 bytes.
void short_str(Buffer& out, std::string_view s) {
  out.push_back(SHORT_BINUNICODE);
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void emit_items(Buffer& out, const std::vector<PickleValue>& items) {
  for (const auto& i : items) emit_value(out, i);
}

}  // namespace

// The one- and two-byte forms are unsigned, so even -1 needs the four-byte signed form, ff ff ff
// ff.
void emit_int(Buffer& out, int64_t v) {
  if (v >= 0 && v <= 255) {
    out.push_back(BININT1);
    out.push_back(static_cast<uint8_t>(v));
  } else if (v >= 256 && v <= 65535) {
    out.push_back(BININT2);
    put_le(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out.push_back(BININT);
    put_le(out, static_cast<uint32_t>(static_cast<int32_t>(v)), 4);
  } else {
    // Fewest bytes whose top bit still carries the sign.
    int n = 8;
    // Drops a byte while the value still fits in `n - 1` signed bytes. 2147483648 stops at 5,
    // since four bytes reach only 2147483647, and is written 00 00 00 80 00; the last zero keeps
    // it positive.
    while (n > 1) {
      int64_t lo = -(int64_t(1) << (8 * (n - 1) - 1));
      int64_t hi = (int64_t(1) << (8 * (n - 1) - 1)) - 1;
      if (v < lo || v > hi) break;
      --n;
    }
    out.push_back(LONG1);
    out.push_back(static_cast<uint8_t>(n));
    put_le(out, static_cast<uint64_t>(v), n);
  }
}

void emit_str(Buffer& out, std::string_view s) {
  if (s.size() <= 255) {
    short_str(out, s);
    return;
  }
  out.push_back(BINUNICODE);
  put_le(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

void emit_value(Buffer& out, const PickleValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, records_proto::PvNone>) {
          out.push_back(NONE);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? NEWTRUE : NEWFALSE);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          emit_int(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          uint64_t bits;
          std::memcpy(&bits, &x, 8);
          out.push_back(BINFLOAT);
          // BINFLOAT is big-endian, unlike the integer forms, so `put_le` cannot be used.
          for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        } else if constexpr (std::is_same_v<T, std::string>) {
          emit_str(out, x);
        } else if constexpr (std::is_same_v<T, records_proto::PvDep>) {
          // Calls `types.SimpleNamespace()` and lets BUILD merge a one-entry dict into its
          // attributes. The result is a placeholder whose `__velmor_future_key__` names the
          // dependency.
          short_str(out, "types");
          short_str(out, "SimpleNamespace");
          out.push_back(STACK_GLOBAL);
          out.push_back(EMPTY_TUPLE);
          out.push_back(REDUCE);
          out.push_back(EMPTY_DICT);
          short_str(out, "__velmor_future_key__");
          emit_str(out, x.key.view());
          out.push_back(SETITEM);
          out.push_back(BUILD);
        } else if constexpr (std::is_same_v<T, records_proto::PvSlice>) {
          short_str(out, "builtins");
          short_str(out, "slice");
          out.push_back(STACK_GLOBAL);
          // Missing parts become None, since `slice` is called with exactly three arguments.
          for (const auto* part : {&x.start, &x.stop, &x.step}) {
            if (*part) {
              emit_int(out, **part);
            } else {
              out.push_back(NONE);
            }
          }
          out.push_back(TUPLE3);
          out.push_back(REDUCE);
        } else if constexpr (std::is_same_v<T, records_proto::PvTuple>) {
          switch (x.items.size()) {
            case 0: out.push_back(EMPTY_TUPLE); break;
            case 1: emit_items(out, x.items); out.push_back(TUPLE1); break;
            case 2: emit_items(out, x.items); out.push_back(TUPLE2); break;
            case 3: emit_items(out, x.items); out.push_back(TUPLE3); break;
            // Longer tuples have no sized opcode, so MARK records where the items start.
            default:
              out.push_back(MARK);
              emit_items(out, x.items);
              out.push_back(TUPLE);
          }
        } else if constexpr (std::is_same_v<T, records_proto::PvList>) {
          out.push_back(EMPTY_LIST);
          // One item can be appended without a MARK; an empty list needs nothing beyond
          // EMPTY_LIST.
          if (x.items.size() == 1) {
            emit_items(out, x.items);
            out.push_back(APPEND);
          } else if (x.items.size() > 1) {
            out.push_back(MARK);
            emit_items(out, x.items);
            out.push_back(APPENDS);
          }
        }
      },
      v.v);
}

void emit_args(Buffer& out, const PickleValue& args) {
  out.clear();
  out.push_back(PROTO);
  out.push_back(4);
  emit_value(out, args);
  out.push_back(STOP);
}

}  // namespace velmor::pickle_emit
