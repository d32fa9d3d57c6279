/*
 * Holds the bytes of task values and converts them between forms: memory blocks, shared views, run
 * specs and serialized arrays. ByteBlock::allocate takes small blocks from the heap and large ones
 * from mappings, reusing kept mappings out of a mutex-guarded cache. share() turns a filled block
 * into SharedBytes, and when the last reference goes, the deleter returns the memory to the heap,
 * the cache or the kernel. ArrayMeta writes an array as a header plus at most one buffer and reads
 * the same layout back. Python-owned memory travels as zero-copy buffers until it is copied or
 * adopted into SharedBytes.
 */
#include "core/payload.hpp"
#include "core/block_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace velmor_core {

namespace {

// The put and get helpers work byte by byte, lowest byte first, so the format does not depend on
// the host's byte order and `p` needs no alignment. 0x0102 is stored as 02 01.
void put_u16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_u16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (uint16_t(p[1]) << 8));
}

uint32_t get_u32(const uint8_t* p) noexcept {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t get_u64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// An empty shape gives itemsize, the size of a single element. The product runs left to right, so
// a leading 0 extent keeps it at 0 whatever follows.
std::optional<uint64_t> checked_byte_count(uint64_t itemsize,
                                           const std::vector<uint64_t>& shape) noexcept {
  uint64_t n = itemsize;
  for (uint64_t e : shape) {
    if (__builtin_mul_overflow(n, e, &n)) return std::nullopt;
  }
  return n;
}

// Copies a strided array into `out` in row-major order.
void gather_row_major(const uint8_t* base, const std::vector<uint64_t>& shape,
                      const std::vector<int64_t>& strides, uint64_t itemsize, uint8_t* out) {
  // Needs at least one dimension and no zero extent, because the first row is copied before any
  // extent is tested. to_serialized ensures both: it returns early for zero bytes, and an array
  // without dimensions counts as contiguous.
  const size_t nd = shape.size();
  const uint64_t last_extent = shape[nd - 1];
  const int64_t last_stride = strides[nd - 1];
  // Packed rows go in one memcpy; otherwise elements are copied singly. Strides are signed, so a
  // row may also run backwards from its base.
  const bool rows_contiguous = last_stride == static_cast<int64_t>(itemsize);
  const uint64_t row_bytes = last_extent * itemsize;

  auto copy_row = [&](const uint8_t* src) {
    if (rows_contiguous) {
      std::memcpy(out, src, row_bytes);
      out += row_bytes;
    } else {
      for (uint64_t j = 0; j < last_extent; ++j) {
        std::memcpy(out, src + static_cast<int64_t>(j) * last_stride, itemsize);
        out += itemsize;
      }
    }
  };

  if (nd == 1) {
    copy_row(base);
    return;
  }
  // Counts through the outer dimensions like an odometer while copy_row handles the last one.
  // Shape {2, 2, 3} visits (0,0), (0,1), (1,0), (1,1) and copies three elements at each.
  std::vector<uint64_t> idx(nd - 1, 0);
  for (;;) {
    int64_t offset = 0;
    for (size_t d = 0; d + 1 < nd; ++d) offset += static_cast<int64_t>(idx[d]) * strides[d];
    copy_row(base + offset);
    size_t d = nd - 1;
    for (;;) {
      // Reached when the outermost index has rolled over too, which means each row has been
      // copied.
      if (d == 0) return;
      --d;
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
}

void append_bytes_debug(std::string& out, std::span<const uint8_t> b) {
  out.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += fmt::to_string(b[i]);
  }
  out.push_back(']');
}

}  // namespace

// ---------------------------------------------------------------------------
// ByteBlock and SharedBytes

namespace {

constexpr size_t kBlockAlign = 64;
// Blocks from this size up are mapped on their own, in whole huge pages.
constexpr size_t kMappedBlockMin = size_t{4} << 20;
// Also the unit of mapped lengths, so cached blocks come in multiples of it.
constexpr size_t kHugePage = size_t{2} << 20;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

// `n + to - 1` must not overflow; ByteBlock::allocate bounds its sizes for this. 5 MiB rounded to
// 2 MiB gives 6 MiB.
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Bytes of blocks in use, counting whole allocations with their lead and rounding. It rises in
// allocate and falls in the deleters, so a mapping kept in the cache is not included. Relaxed
// order is enough because no other data is published through it.
std::atomic<uint64_t> g_block_bytes{0};

// Mapped blocks let go of lately, kept for the next block of about their size: a fresh
// mapping costs the kernel a zero-filled page per fault, which on a fast link is as much
// work as the bytes' own copy. The kept pages are marked free, so the kernel can take them
// back under memory pressure, and a block kept longer than kBlockCacheAge is unmapped at
// the next use of the cache or the next expiry pass (expire_block_cache).
constexpr auto kBlockCacheAge = std::chrono::seconds(5);

// Returns 0 when the system does not tell, which default_block_cache_bytes turns into its minimum.
uint64_t physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

// Set by the first expiry pass: only a process that runs them (a worker, every second) can
// keep more than the smallest default without pinning it after its last large value.
std::atomic<bool> g_expiry_runs{false};

struct CacheLimit {
  uint64_t bytes;
  bool chosen;  // set by VELMOR_BLOCK_CACHE_BYTES rather than the default
};

// The setting is read once, but the expiry flag is looked at on each call, so a default limit can
// rise after the first expiry pass. A limit the user chose applies from the start.
uint64_t block_cache_limit() {
  namespace settings = velmor_base::settings;
  static constinit settings::Once<CacheLimit> limit{[] {
    constexpr std::string_view kName = "VELMOR_BLOCK_CACHE_BYTES";
    const uint64_t bytes = settings::read_u64(kName, default_block_cache_bytes(physical_memory()), 0,
                                              uint64_t{1} << 40, settings::Warn::Yes);
    // Text that does not parse as a number does not count as chosen, so it stays subject to the
    // smaller limit below.
    const auto raw = settings::get(kName);
    return CacheLimit{bytes, raw && settings::parse_u64(*raw).has_value()};
  }};
  const CacheLimit l = limit.get();
  if (l.chosen || g_expiry_runs.load(std::memory_order_relaxed)) return l.bytes;
  return std::min(l.bytes, kMinDefaultBlockCacheBytes);
}

struct CachedBlock {
  uint8_t* p;
  size_t len;
  std::chrono::steady_clock::time_point since;
};

// `mu` guards both fields, and `bytes` is the sum of the lengths in `blocks`, so each insertion or
// removal must update the two under one lock.
struct BlockCache {
  std::mutex mu;
  std::vector<CachedBlock> blocks;
  size_t bytes = 0;

  // Unmaps the blocks kept too long; mu held.
  void expire(std::chrono::steady_clock::time_point now) {
    // A removed entry is replaced by the last one, so `i` stays put to examine the newcomer. The
    // list is therefore not in order of age.
    for (size_t i = 0; i < blocks.size();) {
      if (now - blocks[i].since < kBlockCacheAge) {
        ++i;
        continue;
      }
      ::munmap(blocks[i].p, blocks[i].len);
      bytes -= blocks[i].len;
      blocks[i] = blocks.back();
      blocks.pop_back();
    }
  }
};

}  // namespace

uint64_t default_block_cache_bytes(uint64_t physical_memory) noexcept {
  return std::clamp(physical_memory / 16, kMinDefaultBlockCacheBytes, kMaxDefaultBlockCacheBytes);
}

namespace {

BlockCache& block_cache() {
  static BlockCache* c = new BlockCache;  // outlives every block freed at exit
  return *c;
}

// A kept mapping of at least `len` bytes and at most an eighth more, or null. Its length is
// stored in `got`.
uint8_t* take_cached(size_t len, size_t& got) {
  // A zero limit switches the cache off without taking the lock.
  if (block_cache_limit() == 0) return nullptr;
  BlockCache& c = block_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  // Expiring first means a block past its age is unmapped, not handed out.
  c.expire(std::chrono::steady_clock::now());
  size_t best = c.blocks.size();
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    const size_t l = c.blocks[i].len;
    // Testing `l >= len` first keeps the unsigned subtraction from wrapping. The smallest fit
    // wins. For 16 MiB a block of up to 18 MiB will do; below 16 MiB an eighth is less than one
    // huge page, so only an exact length fits.
    if (l >= len && l - len <= len / 8 && (best == c.blocks.size() || l < c.blocks[best].len)) best = i;
  }
  if (best == c.blocks.size()) return nullptr;
  uint8_t* p = c.blocks[best].p;
  got = c.blocks[best].len;
  // The block leaves the cache's count here; allocate adds it to g_block_bytes instead.
  c.bytes -= got;
  c.blocks[best] = c.blocks.back();
  c.blocks.pop_back();
  return p;
}

void unmap_or_keep(uint8_t* p, size_t len) noexcept {
  const uint64_t limit = block_cache_limit();
  // A block larger than the whole limit is not kept, and this check also ensures that the eviction
  // loop below ends with room for the block. With a limit of 64 MiB and 60 MiB kept, an 8 MiB
  // block evicts until at most 56 MiB remain.
  if (limit != 0 && len <= limit) {
    BlockCache& c = block_cache();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(c.mu);
    c.expire(now);
    // The oldest go first to make room.
    while (!c.blocks.empty() && c.bytes + len > limit) {
      size_t oldest = 0;
      for (size_t i = 1; i < c.blocks.size(); ++i)
        if (c.blocks[i].since < c.blocks[oldest].since) oldest = i;
      ::munmap(c.blocks[oldest].p, c.blocks[oldest].len);
      c.bytes -= c.blocks[oldest].len;
      c.blocks[oldest] = c.blocks.back();
      c.blocks.pop_back();
    }
    if (::madvise(p, len, MADV_FREE) == 0) {
      // push_back may throw, and this function runs inside a noexcept deleter. The exception is
      // swallowed and the block unmapped below; `bytes` is raised after the push so that a failure
      // leaves the sum right.
      try {
        c.blocks.push_back(CachedBlock{p, len, now});
        c.bytes += len;
        return;
      } catch (...) {
      }
    }
  }
  ::munmap(p, len);
}

// `len` is the full mapped length, which for a reused block may exceed what was asked for, and `p`
// is the start of the mapping, not the address after the lead.
struct Unmap {
  size_t len;
  void operator()(uint8_t* p) const noexcept {
    unmap_or_keep(p, len);
    g_block_bytes.fetch_sub(len, std::memory_order_relaxed);
  }
};
// Memory from an aligned operator new[] must go back through the matching aligned delete, with the
// same alignment.
struct AlignedDelete {
  size_t len;
  void operator()(uint8_t* p) const noexcept {
    ::operator delete[](p, std::align_val_t{kBlockAlign});
    g_block_bytes.fetch_sub(len, std::memory_order_relaxed);
  }
};

// Faults in [p, p + len) by one call rather than one fault per page as bytes are written. A
// kernel without it (before 5.14) or short of memory right now leaves the pages to fault in
// as they are written.
void populate(uint8_t* p, size_t len) noexcept { (void)::madvise(p, len, kPopulateWrite); }

// `len` bytes at a huge-page boundary, or null when the mapping fails.
uint8_t* map_huge(size_t len, ByteBlock::Fault fault) {
  // One spare huge page guarantees an aligned start somewhere inside. If 4 MiB are wanted and the
  // 6 MiB mapping begins at 3 MiB, the start is 4 MiB, and 1 MiB is unmapped at each end.
  const size_t span = len + kHugePage;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(m);
  auto* start = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(base), kHugePage));
  if (start > base) ::munmap(base, static_cast<size_t>(start - base));
  const size_t tail = span - static_cast<size_t>(start - base) - len;
  if (tail > 0) ::munmap(start + len, tail);
  // Advice only: without huge pages the block works the same, with more faults.
  (void)::madvise(start, len, MADV_HUGEPAGE);
  // Populating comes after the huge-page advice so that the faults it causes can already use huge
  // pages.
  if (fault == ByteBlock::Fault::Now) populate(start, len);
  return start;
}

}  // namespace

// The contents are unspecified: a reused mapping may still show its former bytes, and heap memory
// is not cleared. The caller must write the block before reading it.
ByteBlock ByteBlock::allocate(size_t n, size_t aligned_at, Fault fault) {
  ByteBlock b;
  if (n == 0) return b;
  // Shifts the block so that the byte at offset `aligned_at` falls on a 64-byte boundary. For 100
  // the lead is 28, which puts that byte at 128 from the allocation's start.
  const size_t lead = (kBlockAlign - aligned_at % kBlockAlign) % kBlockAlign;
  const size_t total = lead + n;
  // The first test catches a wrapped sum. The second leaves room for rounding up and for the spare
  // huge page in map_huge, so neither can overflow.
  if (total < lead || total > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  if (total >= kMappedBlockMin) {
    size_t len = round_up(total, kHugePage);
    // `len` goes in by value as the wanted size and by reference as the result. It becomes the
    // kept block's real length on a hit and stays as it was on a miss.
    uint8_t* p = take_cached(len, len);
    if (p == nullptr) p = map_huge(len, fault);
    if (p != nullptr) {
      // Counted before the shared_ptr is built: if building its control block throws, it runs the
      // deleter, which subtracts the same length.
      g_block_bytes.fetch_add(len, std::memory_order_relaxed);
      std::shared_ptr<uint8_t> whole(p, Unmap{len});
      b.mapped_ = true;
      // An aliasing pointer: it shares ownership of the whole allocation but points past the lead,
      // so the deleter still receives the original start.
      b.p_ = std::shared_ptr<uint8_t>(std::move(whole), p + lead);
      b.n_ = n;
      return b;
    }
    throw std::bad_alloc();
  }
  auto* p = static_cast<uint8_t*>(::operator new[](total, std::align_val_t{kBlockAlign}));
  g_block_bytes.fetch_add(total, std::memory_order_relaxed);
  std::shared_ptr<uint8_t> whole(p, AlignedDelete{total});
  b.p_ = std::shared_ptr<uint8_t>(std::move(whole), p + lead);
  b.n_ = n;
  return b;
}

// Does nothing for heap blocks, for offsets at or past the end, or after share(), which sets the
// size to 0. A length that runs past the end is cut.
void ByteBlock::prepare(size_t from, size_t len) const noexcept {
  if (!mapped_ || from >= n_) return;
  len = std::min(len, n_ - from);
  // Whole pages only: the range is widened to the pages it touches, all inside the mapping.
  const auto page = static_cast<uintptr_t>(4096);
  const auto first = reinterpret_cast<uintptr_t>(data() + from) / page * page;
  const auto end = round_up(reinterpret_cast<uintptr_t>(data() + from + len), page);
  populate(reinterpret_cast<uint8_t*>(first), end - first);
}

void expire_block_cache(std::chrono::steady_clock::time_point now) noexcept {
  // Set before the cache is touched: from here on, block_cache_limit allows the full default.
  g_expiry_runs.store(true, std::memory_order_relaxed);
  BlockCache& c = block_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.expire(now);
}

// Unmaps kept blocks only; blocks still in use are not in the list and stay valid.
void drop_block_cache() noexcept {
  BlockCache& c = block_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  for (const CachedBlock& b : c.blocks) ::munmap(b.p, b.len);
  c.blocks.clear();
  c.bytes = 0;
}

uint64_t ByteBlock::live_bytes() noexcept { return g_block_bytes.load(std::memory_order_relaxed); }

uint64_t ByteBlock::cached_bytes() noexcept {
  BlockCache& c = block_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.bytes;
}

SharedBytes ByteBlock::share() && {
  const size_t n = n_;
  // The block is left empty, so its pointer and size agree again after the move.
  n_ = 0;
  SharedBytes out(std::shared_ptr<const uint8_t>(std::move(p_)), n);
  out.block_ = out.n_ != 0;
  return out;
}

SharedBytes::SharedBytes(Bytes&& bytes) {
  if (bytes.empty()) return;
  auto held = std::make_shared<const Bytes>(std::move(bytes));
  n_ = held->size();
  // The data pointer is read before `held` is moved into the owner; afterwards `held` would be
  // null.
  const uint8_t* d = held->data();
  p_ = std::shared_ptr<const uint8_t>(std::move(held), d);
}

SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return SharedBytes();
  ByteBlock b = ByteBlock::allocate(bytes.size());
  std::memcpy(b.data(), bytes.data(), bytes.size());
  return std::move(b).share();
}

// The view keeps `owner` alive for as long as any copy or slice of it exists. With n = 0 the owner
// is let go at once and `data` is not looked at.
SharedBytes SharedBytes::borrowed(std::shared_ptr<const void> owner, const uint8_t* data, size_t n,
                                  bool may_change) {
  if (n == 0) return SharedBytes();
  SharedBytes out(std::shared_ptr<const uint8_t>(std::move(owner), data), n);
  out.may_change_ = may_change;
  return out;
}

SharedBytes SharedBytes::slice(size_t off, size_t n) const {
  // The offset is clamped first so that `n_ - off` cannot wrap. On 10 bytes, slice(8, 5) gives 2
  // bytes and slice(12, 1) gives none.
  off = std::min(off, n_);
  n = std::min(n, n_ - off);
  if (n == 0) return SharedBytes();
  // A slice shares ownership of the whole memory, so even a small one keeps a large block alive.
  SharedBytes out(std::shared_ptr<const uint8_t>(p_, p_.get() + off), n);
  out.block_ = block_;
  out.may_change_ = may_change_;
  return out;
}

// ---------------------------------------------------------------------------
// RunSpec

std::optional<RunSpec> RunSpec::split(SharedBytes func, SharedBytes args, PyObjectRef args_object, bool caller_only) {
  // write_blob stores the function's length in 32 bits, and its cast relies on this check.
  if (func.size() > UINT32_MAX) return std::nullopt;
  return RunSpec(Split{std::move(func), std::move(args), std::move(args_object), caller_only});
}

size_t RunSpec::blob_size() const noexcept {
  if (const Blob* b = as_blob()) return b->bytes.size();
  const Split& s = std::get<Split>(v_);
  return 4 + s.func.size() + s.args.size();
}

// `out` must have room for blob_size() bytes. A split spec is written as the function's length,
// the function, then the arguments: 3 and 5 bytes make 12, with the function at 4 and the
// arguments at 7. The empty checks keep null pointers away from memcpy.
void RunSpec::write_blob(uint8_t* out) const noexcept {
  if (const Blob* b = as_blob()) {
    if (!b->bytes.empty()) std::memcpy(out, b->bytes.data(), b->bytes.size());
    return;
  }
  const Split& s = std::get<Split>(v_);
  put_u32(out, static_cast<uint32_t>(s.func.size()));
  if (!s.func.empty()) std::memcpy(out + 4, s.func.data(), s.func.size());
  if (!s.args.empty()) std::memcpy(out + 4 + s.func.size(), s.args.data(), s.args.size());
}

// A blob shares its bytes, while a split spec is joined into a new buffer on each call.
SharedBytes RunSpec::to_blob() const {
  if (const Blob* b = as_blob()) return b->bytes;
  Bytes out(blob_size());
  write_blob(out.data());
  return SharedBytes(std::move(out));
}

// ---------------------------------------------------------------------------
// SerializedValue

void SerializedValue::materialize_buffers() {
  if (zero_copy_buffers.empty() || !buffers.empty()) return;
  uint64_t total = 0;
  for (const ZeroCopyBuffer& z : zero_copy_buffers) total += z.len;
  VELMOR_DEBUG("velmor_core::messages",
               fmt::format("materialize_buffers: {} buffers, {} bytes total",
                           zero_copy_buffers.size(), total));
  buffers.reserve(zero_copy_buffers.size());
  // Copying must finish before the owners are released below, since they keep the source memory
  // alive.
  for (const ZeroCopyBuffer& z : zero_copy_buffers) buffers.push_back(SharedBytes::copy_of(z.span()));
  // The owners may hold large arrays: let them go now, under one interpreter lock, rather
  // than whenever a thread holding the lock next comes by.
  std::vector<void*> owners;
  owners.reserve(zero_copy_buffers.size());
  for (ZeroCopyBuffer& z : zero_copy_buffers) {
    // release() empties the reference, so clearing the list does not drop it a second time.
    if (void* p = z.owner.release()) owners.push_back(p);
  }
  zero_copy_buffers.clear();
  decref_now(owners);
}

// Unlike materialize_buffers this copies nothing: each buffer becomes a view that holds its Python
// owner. When `owners` is given it receives a second handle to each owner, for release_sole_owners
// to drop later in one go.
void SerializedValue::adopt_zero_copy_buffers(std::vector<std::shared_ptr<PyObjectRef>>* owners) {
  if (zero_copy_buffers.empty() || !buffers.empty()) return;
  buffers.reserve(zero_copy_buffers.size());
  for (ZeroCopyBuffer& z : zero_copy_buffers) {
    auto owner = std::make_shared<PyObjectRef>(std::move(z.owner));
    if (owners) owners->push_back(owner);
    buffers.push_back(SharedBytes::borrowed(std::move(owner), z.data, z.len, z.may_change));
  }
  zero_copy_buffers.clear();
}

void release_sole_owners(std::vector<std::shared_ptr<PyObjectRef>>& owners) {
  std::vector<void*> sole;
  // A count of 1 means that this list holds the last handle and the buffers are gone. Owners still
  // in use lose just the list's handle and live on with their buffers.
  for (auto& o : owners)
    if (o.use_count() == 1)
      if (void* p = o->release()) sole.push_back(p);
  owners.clear();
  if (!sole.empty()) decref_now(sole);
}

uint64_t SerializedValue::logical_size(int64_t nbytes) const noexcept {
  // An in-process value is sized by the given estimate, with a negative one taken as 0.
  if (in_process) return nbytes > 0 ? static_cast<uint64_t>(nbytes) : 0;
  uint64_t size = header.size();
  // An unsigned sum that wraps comes out smaller than before, and is then held at the maximum.
  auto add = [&](uint64_t n) { size = size + n < size ? UINT64_MAX : size + n; };
  for (const SharedBytes& b : buffers) add(b.size());
  for (const ZeroCopyBuffer& z : zero_copy_buffers) add(z.len);
  return size;
}

// Zero-copy buffers are compared by content, not by owner. The two buffer lists are compared
// separately, so the same bytes held as a buffer on one side and as zero-copy on the other are
// unequal.
bool operator==(const SerializedValue& a, const SerializedValue& b) noexcept {
  if (a.in_process != b.in_process) return false;
  if (a.header != b.header || a.buffers != b.buffers ||
      a.buffer_itemsizes != b.buffer_itemsizes ||
      a.zero_copy_buffers.size() != b.zero_copy_buffers.size()) {
    return false;
  }
  for (size_t i = 0; i < a.zero_copy_buffers.size(); ++i) {
    auto x = a.zero_copy_buffers[i].span(), y = b.zero_copy_buffers[i].span();
    if (x.size() != y.size() || !std::equal(x.begin(), x.end(), y.begin())) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ArrayMeta

std::optional<uint64_t> ArrayMeta::byte_count() const noexcept {
  return checked_byte_count(itemsize, shape);
}

velmor_base::Result<SerializedValue, std::string> ArrayMeta::to_serialized() const {
  using velmor_base::Err;
  // This check and the next two match the widths of the header fields, so the narrowing casts
  // below lose nothing.
  if (dtype.size() > UINT16_MAX) {
    return Err(fmt::format("array dtype text of {} bytes does not fit the array header",
                           dtype.size()));
  }
  if (shape.size() > UINT16_MAX) {
    return Err(fmt::format("array of {} dimensions does not fit the array header", shape.size()));
  }
  if (itemsize > UINT32_MAX) {
    return Err(fmt::format("array item size {} does not fit the array header", itemsize));
  }
  auto count = byte_count();
  if (!count) return Err(std::string("array byte count overflows 64 bits"));
  const auto* py = std::get_if<ArrayBuffer::Python>(&buffer.v);
  // Strides matter only when there are bytes to read, so an empty array passes without them.
  if (py && *count != 0 && strides.size() != shape.size()) {
    return Err(fmt::format("array has {} strides for {} dimensions", strides.size(),
                           shape.size()));
  }

  SerializedValue out;
  // Layout: 8 bytes of magic, 4 of item size, 2 of dtype length, the dtype, 2 of dimension count,
  // then 8 per extent. A 3-byte dtype with 2 dimensions takes 35 bytes. from_serialized reads the
  // same offsets, so the two must change together.
  out.header.resize(16 + dtype.size() + 8 * shape.size());
  uint8_t* h = out.header.data();
  std::memcpy(h, kArrayMagic, 8);
  put_u32(h + 8, static_cast<uint32_t>(itemsize));
  put_u16(h + 12, static_cast<uint16_t>(dtype.size()));
  if (!dtype.empty()) std::memcpy(h + 14, dtype.data(), dtype.size());
  uint8_t* p = h + 14 + dtype.size();
  put_u16(p, static_cast<uint16_t>(shape.size()));
  p += 2;
  for (uint64_t e : shape) {
    put_u64(p, e);
    p += 8;
  }
  // The entry is one byte wide: 0 is stored as 1 and 300 as 255. The header keeps the exact item
  // size.
  out.buffer_itemsizes.push_back(static_cast<uint8_t>(std::clamp<uint64_t>(itemsize, 1, 255)));

  if (*count == 0) return out;

  // Strides are not consulted on this path, so owned bytes must already be packed in row-major
  // order.
  if (const auto* owned = std::get_if<ArrayBuffer::Owned>(&buffer.v)) {
    // The bytes are immutable: the value shares them.
    out.buffers.push_back(owned->bytes.slice(0, *count));
    return out;
  }

  bool contiguous = true;
  uint64_t expected = itemsize;
  // Walks from the last dimension outwards, comparing each stride with the size of what lies
  // inside it. Extents of 1 are skipped because their stride is not used in addressing. For shape
  // {2, 1, 3} with 8-byte items, strides of 24 and 8 on the outer dimensions count as contiguous.
  for (size_t d = shape.size(); d-- > 0;) {
    if (shape[d] == 1) continue;
    if (strides[d] != static_cast<int64_t>(expected)) {
      contiguous = false;
      break;
    }
    expected *= shape[d];
  }
  if (contiguous) {
    out.zero_copy_buffers.push_back(ZeroCopyBuffer{py->owner, py->data, *count, py->may_change});
    return out;
  }
  // The gathered copy does not refer to Python memory, so it needs neither the owner nor the
  // may_change mark.
  ByteBlock gathered = ByteBlock::allocate(*count);
  gather_row_major(py->data, shape, strides, itemsize, gathered.data());
  out.buffers.push_back(std::move(gathered).share());
  return out;
}

std::optional<ArrayMeta> ArrayMeta::from_serialized(const SerializedValue& value) {
  const Bytes& h = value.header;
  // The length is checked in stages, each just far enough to read the next length field: 14 bytes
  // for the dtype's size, then the dimension count, then the extents.
  if (h.size() < 14) return std::nullopt;
  if (std::memcmp(h.data(), kArrayMagic, 8) != 0) return std::nullopt;
  const size_t dtype_len = get_u16(h.data() + 12);
  if (h.size() < 16 + dtype_len) return std::nullopt;
  if (!velmor_base::is_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(h.data() + 14), dtype_len))) {
    return std::nullopt;
  }
  const size_t ndim = get_u16(h.data() + 14 + dtype_len);
  if (h.size() < 16 + dtype_len + 8 * ndim) return std::nullopt;

  ArrayMeta meta;
  meta.itemsize = get_u32(h.data() + 8);
  meta.dtype.assign(reinterpret_cast<const char*>(h.data() + 14), dtype_len);
  meta.shape.resize(ndim);
  const uint8_t* p = h.data() + 16 + dtype_len;
  for (size_t d = 0; d < ndim; ++d) meta.shape[d] = get_u64(p + 8 * d);

  // The array is rebuilt over the value's own bytes: an owned buffer is shared, a region
  // Python owns is kept alive by a reference to its owner.
  SharedBytes data;
  if (!value.zero_copy_buffers.empty()) {
    const ZeroCopyBuffer& z = value.zero_copy_buffers.front();
    data = SharedBytes::borrowed(std::make_shared<const PyObjectRef>(z.owner), z.data, z.len, z.may_change);
  } else if (!value.buffers.empty()) {
    data = value.buffers.front();
  }
  auto count = meta.byte_count();
  // An overflowing or short payload is refused; a longer one is accepted. An empty array passes
  // without any buffer, since both sizes are 0.
  if (!count || data.size() < *count) return std::nullopt;
  // Elements read in place must lie as a fresh allocation would place them.
  if (reinterpret_cast<uintptr_t>(data.data()) % 16 != 0) data = SharedBytes::copy_of(data.span());

  meta.buffer.v = ArrayBuffer::Owned{std::move(data)};
  // Wrapping is harmless here: a stride can only overflow when another extent is 0.
  meta.strides.resize(ndim);
  // Rebuilds packed row-major strides from the last dimension outwards: shape {2, 3} with 8-byte
  // items gives {24, 8}.
  uint64_t step = meta.itemsize;
  for (size_t d = ndim; d-- > 0;) {
    meta.strides[d] = static_cast<int64_t>(step);
    step *= meta.shape[d];
  }
  return meta;
}

// ---------------------------------------------------------------------------
// Debug forms

void debug_append(std::string& out, const SharedBytes& b) { append_bytes_debug(out, b.span()); }

void debug_append(std::string& out, const RunSpec& r) {
  if (const auto* b = r.as_blob()) {
    velmor_base::DebugTuple(out, "Blob").item(b->bytes).finish();
  } else {
    const auto* s = r.as_split();
    // The argument object and the caller_only mark are left out of the text.
    velmor_base::DebugStruct(out, "Split").field("func", s->func).field("args", s->args).finish();
  }
}

// Prints the length alone, so the Python memory is not read.
void debug_append(std::string& out, const ZeroCopyBuffer& z) {
  velmor_base::DebugStruct(out, "ZeroCopyBuffer").field("len", z.len).finish();
}

void debug_append(std::string& out, const SerializedValue& v) {
  velmor_base::DebugStruct(out, "SerializedValue")
      .field("header", v.header)
      .field("buffers", v.buffers)
      .field("zero_copy_buffers", v.zero_copy_buffers)
      .field("buffer_itemsizes", v.buffer_itemsizes)
      .finish();
}

}  // namespace velmor_core
