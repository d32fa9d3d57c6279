// What tasks carry: run specs (pickled function and arguments), values in transit
// (`SerializedValue`), numeric arrays held without pickling (`ArrayMeta`, with the
// "VLMRNPY1" header that lets an array travel as a `SerializedValue`), and the values a
// worker holds in memory (`DataValue`).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"
#include "core/pyref.hpp"

namespace velmor_core {

using Bytes = std::vector<uint8_t>;

class SharedBytes;

// The most bytes of freed large blocks kept mapped for the next ones (VELMOR_BLOCK_CACHE_BYTES):
// by default a sixteenth of the machine's memory, within these bounds, so a value of several
// hundred MiB received again and again lands in pages already in place. A process that runs
// no expiry pass (expire_block_cache) keeps at most the lower bound unless the setting asks.
inline constexpr uint64_t kMinDefaultBlockCacheBytes = uint64_t{128} << 20;
inline constexpr uint64_t kMaxDefaultBlockCacheBytes = uint64_t{2} << 30;
uint64_t default_block_cache_bytes(uint64_t physical_memory) noexcept;

// Writable bytes in one block, allocated without zero-filling. Large blocks are mapped on
// their own and asked for huge pages, so filling one takes a fault per 2 MiB rather than per
// 4 KiB. Filled, a block is shared read-only as SharedBytes without a copy.
class ByteBlock {
 public:
  // When a large block's pages are faulted in. `Now`: at allocation, in one call, for a block
  // this process fills whole straight away. `AsWritten`: only as its bytes are written (or
  // as prepare() asks), for a block whose size a peer announced and whose bytes may never
  // come: memory is then taken for what arrives, not for what was announced.
  enum class Fault { Now, AsWritten };

  ByteBlock() noexcept = default;
  // `n` bytes such that data() + aligned_at lies on a 64-byte boundary (a payload read
  // behind a header of that length then lies aligned for any element type).
  static ByteBlock allocate(size_t n, size_t aligned_at = 0, Fault fault = Fault::Now);

  // Faults in the pages of bytes [from, from + len) of a large block in one call, ahead of
  // writing them; does nothing for a small one or where the kernel cannot.
  void prepare(size_t from, size_t len) const noexcept;

  uint8_t* data() const noexcept { return p_.get(); }
  size_t size() const noexcept { return n_; }
  std::span<uint8_t> span() const noexcept { return {data(), size()}; }
  // Keeps only the first n bytes (n <= size()); the block stays allocated.
  void shrink(size_t n) noexcept { n_ = std::min(n, n_); }
  // The bytes written, from now on read-only and shared.
  SharedBytes share() &&;

  // Bytes held by blocks allocated here and not yet freed, over the whole process.
  static uint64_t live_bytes() noexcept;
  // Bytes of freed large blocks kept mapped for reuse (VELMOR_BLOCK_CACHE_BYTES at most).
  static uint64_t cached_bytes() noexcept;

 private:
  std::shared_ptr<uint8_t> p_;
  size_t n_ = 0;
  bool mapped_ = false;  // mapped on its own (large), not from the heap
};

// Immutable bytes in a reference-counted block; copying shares the block. A SharedBytes may
// be a part of a larger block (a payload behind its frame header, a region another object
// owns). An empty buffer holds no block.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  // Takes over the list without copying its bytes.
  SharedBytes(Bytes&& bytes);  // NOLINT: a list handed over is shared as it stands
  // Copies the list.
  SharedBytes(const Bytes& bytes) : SharedBytes(copy_of(std::span<const uint8_t>(bytes))) {}  // NOLINT
  SharedBytes(std::initializer_list<uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}
  static SharedBytes copy_of(std::span<const uint8_t> bytes);
  static SharedBytes copy_of(std::string_view bytes) {
    return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size()));
  }
  // `n` bytes at `data`, kept alive by `owner`. `may_change`: whoever owns them may still
  // write them (a writable array), so a sender must not vouch for them with a checksum
  // taken before it writes them.
  static SharedBytes borrowed(std::shared_ptr<const void> owner, const uint8_t* data, size_t n,
                              bool may_change = true);

  const uint8_t* data() const noexcept { return p_.get(); }
  size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data(), size()}; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + n_; }
  uint8_t operator[](size_t i) const noexcept { return p_.get()[i]; }
  long use_count() const noexcept { return p_.use_count(); }
  // The bytes [off, off + n) of this buffer, sharing its block.
  SharedBytes slice(size_t off, size_t n) const;
  // A copy of the bytes as a list.
  Bytes to_bytes() const { return Bytes(begin(), end()); }
  // True when something outside this process's blocks may still write the bytes.
  bool may_change() const noexcept { return may_change_; }
  // The bytes, writable, when this handle alone holds a block this process allocated (nothing
  // else can see a change made through it); null otherwise.
  uint8_t* sole_block_data() noexcept {
    return block_ && p_.use_count() == 1 ? const_cast<uint8_t*>(p_.get()) : nullptr;
  }
  // True when both handles share one block (or are both empty).
  bool same_block(const SharedBytes& o) const noexcept { return !p_.owner_before(o.p_) && !o.p_.owner_before(p_); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.n_ == b.n_ && (a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const SharedBytes& a, const Bytes& b) noexcept {
    return a.n_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  friend class ByteBlock;
  SharedBytes(std::shared_ptr<const uint8_t> p, size_t n) noexcept : p_(std::move(p)), n_(p_ ? n : 0) {}
  std::shared_ptr<const uint8_t> p_;
  size_t n_ = 0;
  bool block_ = false;       // the bytes of a ByteBlock
  bool may_change_ = false;  // borrowed from an owner that may still write them
};

// A task's callable payload: one blob, or the function and argument pickles held apart.
// Blob form: u32 little-endian function length F, the F function bytes, the arguments.
class RunSpec {
 public:
  struct Blob {
    SharedBytes bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  struct Split {
    SharedBytes func;
    SharedBytes args;
    // The arguments as the submitting process built them, before pickling: a worker of the
    // same process calls with these instead of unpickling `args`. Never encoded, so a task
    // that crosses a connection carries the pickle alone, and two specs compare by their bytes.
    PyObjectRef args_object;
    // `args` does not hold the arguments: they exist only as `args_object`, in the submitting
    // process, and the task runs nowhere else.
    bool caller_only = false;
    friend bool operator==(const Split& a, const Split& b) noexcept { return a.func == b.func && a.args == b.args; }
  };

  // An empty blob.
  RunSpec() = default;
  static RunSpec blob(SharedBytes bytes) { return RunSpec(Blob{std::move(bytes)}); }
  // The blob form from an owned byte list (taken over, not copied).
  static RunSpec blob(Bytes&& bytes) { return RunSpec(Blob{SharedBytes(std::move(bytes))}); }
  // Refuses a function part that does not fit the blob form's u32 length field.
  static std::optional<RunSpec> split(SharedBytes func, SharedBytes args, PyObjectRef args_object = {},
                                      bool caller_only = false);

  bool is_blob() const noexcept { return std::holds_alternative<Blob>(v_); }
  const Blob* as_blob() const noexcept { return std::get_if<Blob>(&v_); }
  const Split* as_split() const noexcept { return std::get_if<Split>(&v_); }

  // Length of the blob form.
  size_t blob_size() const noexcept;
  // Writes the blob form into `out`, which holds at least blob_size() bytes.
  void write_blob(uint8_t* out) const noexcept;
  // The blob form: the same block for a Blob, a new one for a Split.
  SharedBytes to_blob() const;

  friend bool operator==(const RunSpec&, const RunSpec&) = default;

 private:
  explicit RunSpec(Blob b) : v_(std::move(b)) {}
  explicit RunSpec(Split s) : v_(std::move(s)) {}
  std::variant<Blob, Split> v_;
};

// Out-of-band data that still lies in memory owned by a Python object; the owner is
// kept alive while the buffer exists. Never encoded.
struct ZeroCopyBuffer {
  PyObjectRef owner;
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  // Whether the owner (or anything its memory comes from) may still write the bytes.
  bool may_change = true;

  std::span<const uint8_t> span() const noexcept {
    return data ? std::span<const uint8_t>(data, len) : std::span<const uint8_t>();
  }
};

struct DataValue;

// A value in transit: a header byte string plus out-of-band buffers, owned or still
// borrowed from Python. Producers fill either `buffers` or `zero_copy_buffers`.
struct SerializedValue {
  Bytes header;
  std::vector<SharedBytes> buffers;
  std::vector<ZeroCopyBuffer> zero_copy_buffers;
  // Element size of each buffer, clamped to 1..255, for the byte-shuffle filter.
  std::vector<uint8_t> buffer_itemsizes;
  // The value itself, shared, when it goes to a worker of the same process: header and
  // buffers are then empty. Only a connection that passes values carries it.
  std::shared_ptr<const DataValue> in_process;

  // Bytes of header and buffers, or `nbytes` (at least 0) for a value shared in process.
  uint64_t logical_size(int64_t nbytes) const noexcept;

  // Copies zero-copy buffers into owned ones and lets go of their owners; does nothing
  // when there are none or when owned buffers already exist.
  void materialize_buffers();
  // Turns zero-copy buffers into owned ones without copying their bytes: each region's
  // owner reference moves into the buffer that keeps it alive (and into `owners`, when
  // given, so that the caller can let the owners go together once it is done). Does
  // nothing when owned buffers already exist.
  void adopt_zero_copy_buffers(std::vector<std::shared_ptr<PyObjectRef>>* owners = nullptr);

  // Equal when header, owned buffers and item sizes are equal and the zero-copy buffers
  // hold equal bytes.
  friend bool operator==(const SerializedValue& a, const SerializedValue& b) noexcept;
};

// Memory owned by a Python object (an array received from Python).
struct ArrayBufferPython {
  const uint8_t* data = nullptr;
  PyObjectRef owner;
  // Whether the array (or an object down its base chain) may still be written.
  bool may_change = true;
};
// Bytes owned by the system (an array rebuilt from a SerializedValue).
struct ArrayBufferOwned {
  SharedBytes bytes;
};

// Where an array's bytes are.
struct ArrayBuffer {
  using Python = ArrayBufferPython;
  using Owned = ArrayBufferOwned;
  std::variant<Python, Owned> v;
};

// A numeric array held without pickling.
struct ArrayMeta {
  ArrayBuffer buffer;
  std::string dtype;
  std::vector<uint64_t> shape;
  // Byte step of each dimension; may be negative.
  std::vector<int64_t> strides;
  uint64_t itemsize = 0;

  // The header "VLMRNPY1" | u32 itemsize | u16 L | dtype | u16 N | N x u64 extents, and
  // the elements in row-major order as at most one buffer. A row-major contiguous
  // Python-held array becomes one zero-copy buffer; anything else is copied. Refuses
  // values the header cannot describe (dtype text of 65,536 bytes or more, 65,536
  // dimensions or more, an item size above u32) and shapes whose byte count overflows.
  velmor_base::Result<SerializedValue, std::string> to_serialized() const;

  // None unless the value's header is a well-formed array header and its data holds at
  // least itemsize x the product of the extents bytes. The array shares the value's bytes
  // (copied only when they do not lie on a 16-byte boundary).
  static std::optional<ArrayMeta> from_serialized(const SerializedValue& value);

  // itemsize x the product of the extents, or none on overflow.
  std::optional<uint64_t> byte_count() const noexcept;
};

inline constexpr char kArrayMagic[8] = {'V', 'L', 'M', 'R', 'N', 'P', 'Y', '1'};

// The value of a task held in a worker's memory.
struct DataValue {
  struct Python {
    PyObjectRef obj;
  };
  struct Array {
    ArrayMeta meta;
  };
  struct Bytes {
    velmor_core::Bytes bytes;
  };
  std::variant<Python, Array, Bytes> v;
};

// Lets go of the owners no buffer holds any more, together under one interpreter lock, and
// empties the list (owners still held elsewhere go when their last holder does).
void release_sole_owners(std::vector<std::shared_ptr<PyObjectRef>>& owners);

// Debug forms used in log lines (see base/text.hpp for the conventions).
void debug_append(std::string& out, const SharedBytes& b);
void debug_append(std::string& out, const RunSpec& r);
void debug_append(std::string& out, const ZeroCopyBuffer& z);
void debug_append(std::string& out, const SerializedValue& v);
inline std::string debug_text(const SharedBytes& b) { return velmor_base::debug_string(b); }
inline std::string debug_text(const RunSpec& r) { return velmor_base::debug_string(r); }
inline std::string debug_text(const ZeroCopyBuffer& z) { return velmor_base::debug_string(z); }
inline std::string debug_text(const SerializedValue& v) { return velmor_base::debug_string(v); }

}  // namespace velmor_core
