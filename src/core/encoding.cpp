/*
 * Turns messages into wire bytes and back. Each codec here pairs a size, a write and a read that
 * must agree byte for byte, because buffers are reserved from the size and the reader expects
 * fields in the order they were written. The functions at the end run Codec<Message> over a Writer
 * or a Reader. The Reader carries the position and the error text through the nested reads, plus
 * two optional modes: a backing block that large value buffers are sliced from, and a probe that
 * stops at the first such buffer.
 */
#include "core/encoding.hpp"

#include <algorithm>
#include <ostream>

#include "core/messages.hpp"
#include "core/wire_codec.hpp"

namespace velmor_core {
namespace wire {

// This count is written by hand and has to follow StartstopAction, whereas the log level count
// below comes from its own constant.
template <>
struct EnumCount<StartstopAction> : std::integral_constant<std::size_t, 5> {};
template <>
struct EnumCount<logs::LogLevel> : std::integral_constant<std::size_t, logs::kLogLevelCount> {};

// Shared texts: task keys, worker addresses, client identities, group names.
template <>
struct Codec<TaskKey> {
  // The least a key can take: an empty text is just its 8-byte length.
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const TaskKey& k) { return 8 + k.size(); }
  // The key "abc" becomes the 8-byte count 3 followed by three bytes, which is the 11 that size()
  // gives.
  static void write(Writer& w, const TaskKey& k) {
    w.le(static_cast<uint64_t>(k.size()));
    w.bytes(k.data(), k.size());
  }
  static bool read(Reader& r, TaskKey& k) {
    std::size_t n = 0;
    if (!r.text_length(n)) return false;
    // The text is checked before a key is made from it, since keys are taken to hold UTF-8. The
    // position moves only after the key has its own copy, so a failed check leaves r.p at the
    // start of the text.
    if (!r.utf8(r.p, n)) return false;
    k = TaskKey(std::string_view(reinterpret_cast<const char*>(r.p), n));
    r.p += n;
    return true;
  }
};

template <>
struct Codec<SharedBytes> {
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const SharedBytes& b) { return 8 + b.size(); }
  static void write(Writer& w, const SharedBytes& b) {
    w.le(static_cast<uint64_t>(b.size()));
    // may_change goes along with the bytes because a gathering writer may leave them in place
    // instead of copying them.
    w.bytes(b.data(), b.size(), b.may_change());
  }
  static bool read(Reader& r, SharedBytes& b) {
    const uint8_t* data = nullptr;
    std::size_t n = 0;
    if (!read_byte_list(r, data, n)) return false;
    // These bytes are copied even when the reader has a backing block, unlike the large buffers of
    // a SerializedValue.
    b = SharedBytes::copy_of(std::span<const uint8_t>(data, n));
    return true;
  }
};

// Always the blob form, so both forms of one payload give the same bytes.
template <>
struct Codec<RunSpec> {
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const RunSpec& s) { return 8 + s.blob_size(); }
  static void write(Writer& w, const RunSpec& s) {
    // The outer length covers everything that follows. In the split form that is the 4-byte
    // function length and both parts, so 3 function bytes and 5 argument bytes need a blob_size()
    // of 12.
    w.le(static_cast<uint64_t>(s.blob_size()));
    if (const auto* b = s.as_blob()) {
      w.bytes(b->bytes.data(), b->bytes.size());
    } else if (const auto* sp = s.as_split()) {
      // RunSpec::split refuses a function part beyond the u32 length field.
      w.le(static_cast<uint32_t>(sp->func.size()));
      w.bytes(sp->func.data(), sp->func.size());
      w.bytes(sp->args.data(), sp->args.size());
    }
  }
  static bool read(Reader& r, RunSpec& s) {
    const uint8_t* data = nullptr;
    std::size_t n = 0;
    if (!read_byte_list(r, data, n)) return false;
    // The result is a blob whichever form was written; the split into function and arguments is
    // not restored here.
    s = RunSpec::blob(Bytes(data, data + n));
    return true;
  }
};

// header, then the list of buffers; zero-copy buffers stand in for owned ones when the
// value holds only those, and item sizes are never written.
template <>
struct Codec<SerializedValue> {
  static constexpr std::size_t kMinSize = 16;
  static bool zero_copy_only(const SerializedValue& v) {
    return v.buffers.empty() && !v.zero_copy_buffers.empty();
  }
  // The fixed 16 bytes are the header length and the buffer count, and each buffer adds its own
  // 8-byte length. A 10-byte header with one 100-byte buffer gives 16 + 10 + 108 = 134. The choice
  // of list must match the one in write().
  static std::size_t size(const SerializedValue& v) {
    std::size_t n = 16 + v.header.size();
    if (zero_copy_only(v)) {
      for (const auto& z : v.zero_copy_buffers) n += 8 + z.span().size();
    } else {
      for (const auto& b : v.buffers) n += 8 + b.size();
    }
    return n;
  }
  static void write(Writer& w, const SerializedValue& v) {
    w.le(static_cast<uint64_t>(v.header.size()));
    w.bytes(v.header.data(), v.header.size());
    if (zero_copy_only(v)) {
      w.le(static_cast<uint64_t>(v.zero_copy_buffers.size()));
      for (const auto& z : v.zero_copy_buffers) {
        auto s = z.span();
        w.le(static_cast<uint64_t>(s.size()));
        w.bytes(s.data(), s.size(), z.may_change);
      }
    } else {
      w.le(static_cast<uint64_t>(v.buffers.size()));
      for (const auto& b : v.buffers) {
        w.le(static_cast<uint64_t>(b.size()));
        w.bytes(b.data(), b.size(), b.may_change());
      }
    }
  }
  static bool read_bytes(Reader& r, Bytes& out) {
    std::size_t n = 0;
    if (!r.text_length(n)) return false;
    out.assign(r.p, r.p + n);
    r.p += n;
    return true;
  }
  static bool read(Reader& r, SerializedValue& v) {
    if (!read_bytes(r, v.header)) return false;
    uint64_t count = 0;
    if (!r.le(count)) return false;
    v.buffers.clear();
    // The count comes from the input, so the reservation also takes the remaining bytes into
    // account. A count that is too high ends the loop at the first length that cannot be read.
    v.buffers.reserve(list_reserve<SharedBytes>(count, r.remaining()));
    for (uint64_t i = 0; i < count; ++i) {
      // Probe mode only peeks at the length, because the prefix may end before the buffer's bytes
      // do and the offset is wanted even then. A length field at offset 40 reports 48, the first
      // byte after it.
      if (r.probe != nullptr && r.remaining() >= 8) {
        uint64_t len = 0;
        std::memcpy(&len, r.p, 8);
        if (len >= kSharedBufferMin) {
          *r.probe = static_cast<std::size_t>(r.p + 8 - r.probe_start);
          // Failing is how the probe stops the whole decode; the caller looks at the offset and
          // not at the error.
          return r.fail("probe reached a large buffer");
        }
      }
      std::size_t n = 0;
      if (!r.text_length(n)) return false;
      const std::span<const uint8_t> bytes(r.p, n);
      // The slice offset is counted from the start of the backing block, so r.p must point into
      // that same block. Small buffers are copied and therefore do not keep the block alive.
      if (r.backing != nullptr && n >= kSharedBufferMin)
        v.buffers.push_back(r.backing->slice(static_cast<std::size_t>(r.p - r.backing->data()), n));
      else
        v.buffers.push_back(SharedBytes::copy_of(bytes));
      r.p += n;
    }
    return true;
  }
};

template <>
struct Codec<SharedKeyList> {
  static constexpr std::size_t kMinSize = 8;
  static std::size_t size(const SharedKeyList& l) {
    std::size_t n = 8;
    for (const auto& k : l) n += 8 + k.size();
    return n;
  }
  static void write(Writer& w, const SharedKeyList& l) {
    w.le(static_cast<uint64_t>(l.size()));
    for (const auto& k : l) Codec<TaskKey>::write(w, k);
  }
  static bool read(Reader& r, SharedKeyList& l) {
    std::vector<TaskKey> keys;
    // Decoding into a local vector leaves the caller's list as it was when a key fails to decode.
    if (!Codec<std::vector<TaskKey>>::read(r, keys)) return false;
    l = SharedKeyList(std::move(keys));
    return true;
  }
};

template <typename T>
struct Codec<Box<T>> {
  static constexpr std::size_t kMinSize = Codec<T>::kMinSize;
  static std::size_t size(const Box<T>& b) { return Codec<T>::size(*b); }
  static void write(Writer& w, const Box<T>& b) { Codec<T>::write(w, *b); }
  // A box adds no bytes of its own, and the value is decoded into the object the box already
  // refers to.
  static bool read(Reader& r, Box<T>& b) { return Codec<T>::read(r, *b); }
};

// Scheduler = 0 with nothing after it; Worker = 1 followed by the address text.
template <>
struct Codec<logs::LogSource> {
  using Kind = logs::LogSource::Kind;
  static constexpr std::size_t kMinSize = 4;
  static std::size_t size(const logs::LogSource& s) {
    return 4 + (s.kind == Kind::Worker ? 8 + s.address.size() : 0);
  }
  static void write(Writer& w, const logs::LogSource& s) {
    w.le(static_cast<uint32_t>(s.kind));
    if (s.kind == Kind::Worker) Codec<std::string>::write(w, s.address);
  }
  static bool read(Reader& r, logs::LogSource& s) {
    uint32_t idx = 0;
    if (!r.variant_index(idx, 2)) return false;
    s.kind = static_cast<Kind>(idx);
    // Clearing first keeps a reused object from carrying an old address into a Scheduler source.
    s.address.clear();
    return s.kind == Kind::Scheduler || Codec<std::string>::read(r, s.address);
  }
};

}  // namespace wire

std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << e.text; }

std::size_t encoded_size(const Message& m) { return wire::Codec<Message>::size(m); }

std::vector<uint8_t> encode_message(const Message& m) {
  // Sizing first lets the buffer be allocated once, at the cost of walking the message twice.
  std::size_t n = wire::Codec<Message>::size(m);
  std::vector<uint8_t> out;
  out.reserve(n);
  wire::Writer w(out);
  wire::Codec<Message>::write(w, m);
  w.finish();
  return out;
}

void encode_message_into(const Message& m, std::vector<uint8_t>& out) {
  std::size_t n = wire::Codec<Message>::size(m);
  // Growing to at least twice the capacity keeps repeated appends from reallocating each time.
  // With 90 of 100 bytes used, a 20-byte message reserves 200, while a 300-byte one reserves 390.
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
  wire::Writer w(out);
  wire::Codec<Message>::write(w, m);
  w.finish();
}

void encode_message_gather(const Message& m, std::vector<uint8_t>& out, std::vector<EncodedPiece>& pieces) {
  wire::Writer w(out, pieces);
  wire::Codec<Message>::write(w, m);
  w.finish();
}

velmor_base::Result<Message, DecodeError> decode_message(std::span<const uint8_t> bytes) {
  wire::Reader r{bytes.data(), bytes.data() + bytes.size()};
  Message m;
  if (!wire::Codec<Message>::read(r, m)) return velmor_base::Err(DecodeError{std::move(r.error)});
  return m;
}

velmor_base::Result<Message, DecodeError> decode_message_shared(const SharedBytes& block) {
  wire::Reader r{block.data(), block.data() + block.size()};
  // The slices made while decoding are located relative to this block, which is why the reader's
  // range is taken from it as well.
  r.backing = &block;
  Message m;
  if (!wire::Codec<Message>::read(r, m)) return velmor_base::Err(DecodeError{std::move(r.error)});
  return m;
}

std::optional<std::size_t> first_large_buffer_offset(std::span<const uint8_t> prefix) {
  wire::Reader r{prefix.data(), prefix.data() + prefix.size()};
  std::size_t at = 0;
  r.probe_start = prefix.data();
  r.probe = &at;
  Message m;
  (void)wire::Codec<Message>::read(r, m);
  // Zero can only mean that nothing was found, since a reported offset lies after an 8-byte
  // length. The decode result is ignored because a cut-off prefix is expected to fail.
  if (at == 0) return std::nullopt;
  return at;
}

}  // namespace velmor_core
