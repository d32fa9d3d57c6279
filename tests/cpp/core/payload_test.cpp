#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/block_cache.hpp"
#include "core/types.hpp"

namespace payload_test {

using namespace velmor_core;

namespace {

// Stands in for the interpreter: counts reference changes per fake object.
struct FakeRefs {
  static inline int increfs = 0;
  static inline int decrefs = 0;
  static void incref(void*) { ++increfs; }
  static void decref(void*) { ++decrefs; }
};

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = py_ref_ops();
    FakeRefs::increfs = FakeRefs::decrefs = 0;
    install_py_ref_ops({&FakeRefs::incref, &FakeRefs::decref});
  }
  void TearDown() override { install_py_ref_ops(saved_); }
  PyRefOps saved_;
  int owner_ = 0;  // address used as a fake Python object
};

Bytes iota_bytes(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

ArrayMeta python_array(const uint8_t* data, void* owner, std::vector<uint64_t> shape,
                       std::vector<int64_t> strides, uint64_t itemsize) {
  ArrayMeta m;
  m.buffer.v = ArrayBuffer::Python{data, PyObjectRef::adopt(owner)};
  m.dtype = "<i1";
  m.shape = std::move(shape);
  m.strides = std::move(strides);
  m.itemsize = itemsize;
  return m;
}

}  // namespace

TEST(RunSpec, BlobForms) {
  auto func = SharedBytes::copy_of(std::string_view("FN"));
  auto args = SharedBytes::copy_of(std::string_view("ARGS"));
  auto split = RunSpec::split(func, args);
  ASSERT_TRUE(split);
  SharedBytes blob = split->to_blob();
  EXPECT_EQ(std::string(blob.data(), blob.data() + blob.size()),
            std::string("\x02\x00\x00\x00" "FNARGS", 10));
  EXPECT_EQ(split->blob_size(), 10u);

  auto empty_func = RunSpec::split(SharedBytes(), args);
  SharedBytes b2 = empty_func->to_blob();
  EXPECT_EQ(std::string(b2.data(), b2.data() + b2.size()), std::string("\0\0\0\0ARGS", 8));

  RunSpec as_blob = RunSpec::blob(blob);
  EXPECT_TRUE(as_blob.to_blob().same_block(blob));  // no copy for a blob
  EXPECT_EQ(as_blob.blob_size(), 10u);
  EXPECT_NE(as_blob, *split);  // different forms of one payload are different values
  EXPECT_EQ(RunSpec::blob(split->to_blob()), as_blob);

  EXPECT_EQ(velmor_base::debug_string(*RunSpec::split(SharedBytes::copy_of(std::string_view("\x01")),
                                       SharedBytes())),
            "Split { func: [1], args: [] }");
  EXPECT_EQ(velmor_base::debug_string(RunSpec::blob(Bytes{7, 8})), "Blob([7, 8])");
}

TEST_F(PayloadTest, HeaderLayout) {
  ArrayMeta m;
  m.buffer.v = ArrayBuffer::Owned{SharedBytes(iota_bytes(48))};
  m.dtype = "<f8";
  m.shape = {2, 3};
  m.strides = {24, 8};
  m.itemsize = 8;
  auto v = m.to_serialized();
  ASSERT_TRUE(v.ok()) << v.error();
  const Bytes expected = {'V', 'L', 'M', 'R', 'N', 'P', 'Y', '1', 8, 0, 0, 0, 3, 0, '<', 'f', '8',
                          2,   0,   2,   0,   0,   0,   0,   0,   0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(v->header, expected);
  ASSERT_EQ(v->buffers.size(), 1u);
  EXPECT_EQ(v->buffers[0], iota_bytes(48));
  EXPECT_EQ(v->buffer_itemsizes, (std::vector<uint8_t>{8}));
  EXPECT_TRUE(v->zero_copy_buffers.empty());

  auto back = ArrayMeta::from_serialized(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dtype, "<f8");
  EXPECT_EQ(back->shape, m.shape);
  EXPECT_EQ(back->strides, (std::vector<int64_t>{24, 8}));
  EXPECT_EQ(back->itemsize, 8u);
  const auto& owned = std::get<ArrayBuffer::Owned>(back->buffer.v);
  EXPECT_EQ(Bytes(owned.bytes.data(), owned.bytes.data() + owned.bytes.size()), iota_bytes(48));
}

// A received array is rebuilt over the value's own bytes: an owned buffer is shared, a
// region Python owns is kept by a reference to its owner; only a buffer that does not lie on
// a 16-byte boundary is copied, so elements read in place stay aligned.
TEST_F(PayloadTest, ArraysAreRebuiltOverTheValuesBytes) {
  ArrayMeta m;
  m.buffer.v = ArrayBuffer::Owned{SharedBytes(iota_bytes(64))};
  m.dtype = "<f8";
  m.shape = {8};
  m.strides = {8};
  m.itemsize = 8;
  SerializedValue v = *m.to_serialized();
  ASSERT_EQ(v.buffers.size(), 1u);
  EXPECT_TRUE(v.buffers[0].same_block(std::get<ArrayBuffer::Owned>(m.buffer.v).bytes));
  auto back = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ArrayBuffer::Owned>(back->buffer.v).bytes.data(), v.buffers[0].data());

  const SharedBytes padded = SharedBytes::copy_of(iota_bytes(72));
  v.buffers[0] = padded.slice(8, 64);
  back = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(back);
  const SharedBytes& rebuilt = std::get<ArrayBuffer::Owned>(back->buffer.v).bytes;
  EXPECT_NE(rebuilt.data(), v.buffers[0].data());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rebuilt.data()) % 16, 0u);
  EXPECT_EQ(rebuilt, iota_bytes(64, 8));

  alignas(16) std::array<uint8_t, 64> mem{};
  SerializedValue borrowed = v;
  borrowed.buffers.clear();
  borrowed.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::adopt(&owner_), mem.data(), mem.size()});
  back = ArrayMeta::from_serialized(borrowed);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ArrayBuffer::Owned>(back->buffer.v).bytes.data(), mem.data());
  back.reset();
  borrowed = SerializedValue();
  // The array held the owner beside the value, without a Python reference of its own.
  EXPECT_EQ(FakeRefs::increfs, 0);
  EXPECT_EQ(FakeRefs::decrefs, 1);
}

// Borrowed regions become shared buffers without a copy or a new reference: the owner moves
// into the buffer. The owners let go together are those no buffer holds any more.
TEST_F(PayloadTest, AdoptedRegionsKeepTheirOwners) {
  Bytes a = iota_bytes(8), b = iota_bytes(8, 100);
  int other = 0;
  SerializedValue v;
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::adopt(&owner_), a.data(), a.size()});
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::adopt(&other), b.data(), b.size()});
  std::vector<std::shared_ptr<PyObjectRef>> owners;
  v.adopt_zero_copy_buffers(&owners);
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  ASSERT_EQ(v.buffers.size(), 2u);
  EXPECT_EQ(v.buffers[0].data(), a.data());
  EXPECT_EQ(v.buffers[1], b);
  EXPECT_EQ(FakeRefs::increfs, 0);
  const SharedBytes still_used = v.buffers[1];
  v.buffers.clear();
  release_sole_owners(owners);
  EXPECT_TRUE(owners.empty());
  EXPECT_EQ(FakeRefs::decrefs, 1);  // the first owner; the second is still held
  EXPECT_EQ(still_used, b);
}

TEST_F(PayloadTest, EmptyArraysCarryNoBuffer) {
  struct Case {
    std::vector<uint64_t> shape;
    uint64_t itemsize;
  };
  for (const Case& c : {Case{{3, 0}, 8}, Case{{0}, 4}, Case{{5}, 0}}) {
    ArrayMeta m;
    m.buffer.v = ArrayBuffer::Owned{};
    m.dtype = "V0";
    m.shape = c.shape;
    m.strides.assign(c.shape.size(), 0);
    m.itemsize = c.itemsize;
    auto v = m.to_serialized();
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->buffers.empty());
    EXPECT_TRUE(v->zero_copy_buffers.empty());
    EXPECT_EQ(v->buffer_itemsizes, (std::vector<uint8_t>{uint8_t(c.itemsize == 0 ? 1 : c.itemsize)}));
    auto back = ArrayMeta::from_serialized(*v);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->shape, c.shape);
    EXPECT_TRUE(std::get<ArrayBuffer::Owned>(back->buffer.v).bytes.empty());
  }
}

TEST_F(PayloadTest, ItemsizeClampedOnlyForShuffle) {
  ArrayMeta m;
  m.buffer.v = ArrayBuffer::Owned{SharedBytes(Bytes(600))};
  m.dtype = "V300";
  m.shape = {2};
  m.strides = {300};
  m.itemsize = 300;
  auto v = m.to_serialized();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->buffer_itemsizes, (std::vector<uint8_t>{255}));
  auto back = ArrayMeta::from_serialized(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->itemsize, 300u);
}

TEST_F(PayloadTest, ContiguousPythonArrayIsBorrowedNotCopied) {
  Bytes mem = iota_bytes(4 * 8);
  // Shape (4, 1): the second stride does not matter.
  ArrayMeta m = python_array(mem.data(), &owner_, {4, 1}, {8, 12345}, 8);
  {
    auto v = m.to_serialized();
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->buffers.empty());
    ASSERT_EQ(v->zero_copy_buffers.size(), 1u);
    EXPECT_EQ(v->zero_copy_buffers[0].data, mem.data());
    EXPECT_EQ(v->zero_copy_buffers[0].len, 32u);
    EXPECT_EQ(v->zero_copy_buffers[0].owner.get(), &owner_);
    EXPECT_EQ(velmor_base::debug_string(v->zero_copy_buffers[0]), "ZeroCopyBuffer { len: 32 }");

    SerializedValue copy = *v;  // a clone shares the owner
    EXPECT_EQ(copy, *v);
  }
  EXPECT_EQ(FakeRefs::decrefs, 0);  // the array still holds it
  m = ArrayMeta();
  EXPECT_EQ(FakeRefs::increfs, 0);
  EXPECT_EQ(FakeRefs::decrefs, 1);
}

TEST_F(PayloadTest, StridedPythonArraysAreGatheredRowMajor) {
  // A 2 x 3 array of 2-byte elements stored column-major (transposed).
  // Element (i, j) holds the bytes {10*i + j, 100 + 10*i + j}.
  Bytes colmajor(12);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      colmajor[(j * 2 + i) * 2] = uint8_t(10 * i + j);
      colmajor[(j * 2 + i) * 2 + 1] = uint8_t(100 + 10 * i + j);
    }
  Bytes rowmajor;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      rowmajor.push_back(uint8_t(10 * i + j));
      rowmajor.push_back(uint8_t(100 + 10 * i + j));
    }

  struct Case {
    const char* name;
    ArrayMeta meta;
    Bytes expected;
  };
  Bytes line = iota_bytes(10);
  Bytes cube = iota_bytes(2 * 3 * 4);  // a (2, 3, 4) int8 array, row-major
  Bytes cube_sliced;                   // [:, :, ::2]
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 4; c += 2) cube_sliced.push_back(cube[a * 12 + b * 4 + c]);
  Bytes cube_rows;  // [:, ::2, :] keeps contiguous rows
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; b += 2)
      for (int c = 0; c < 4; ++c) cube_rows.push_back(cube[a * 12 + b * 4 + c]);

  std::vector<Case> cases;
  cases.push_back({"transposed", python_array(colmajor.data(), &owner_, {2, 3}, {2, 4}, 2),
                   rowmajor});
  cases.push_back({"1-D every other", python_array(line.data(), &owner_, {5}, {2}, 1),
                   Bytes{0, 2, 4, 6, 8}});
  cases.push_back({"1-D reversed", python_array(line.data() + 9, &owner_, {10}, {-1}, 1),
                   Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}});
  cases.push_back({"3-D last axis strided",
                   python_array(cube.data(), &owner_, {2, 3, 2}, {12, 4, 2}, 1), cube_sliced});
  cases.push_back({"3-D middle axis strided",
                   python_array(cube.data(), &owner_, {2, 2, 4}, {12, 8, 1}, 1), cube_rows});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = c.meta.to_serialized();
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_TRUE(v->zero_copy_buffers.empty());
    ASSERT_EQ(v->buffers.size(), 1u);
    EXPECT_EQ(v->buffers[0], c.expected);
    auto back = ArrayMeta::from_serialized(*v);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->shape, c.meta.shape);
  }
  auto transposed = ArrayMeta::from_serialized(*cases[0].meta.to_serialized());
  EXPECT_EQ(transposed->strides, (std::vector<int64_t>{6, 2}));
}

TEST_F(PayloadTest, ToSerializedRefusesWhatTheHeaderCannotHold) {
  auto base = [] {
    ArrayMeta m;
    m.buffer.v = ArrayBuffer::Owned{};
    m.dtype = "u1";
    m.shape = {1};
    m.strides = {1};
    m.itemsize = 1;
    return m;
  };
  ArrayMeta long_dtype = base();
  long_dtype.dtype.assign(65536, 'x');
  ArrayMeta max_dtype = base();
  max_dtype.dtype.assign(65535, 'x');
  ArrayMeta many_dims = base();
  many_dims.shape.assign(65536, 1);
  ArrayMeta big_item = base();
  big_item.itemsize = uint64_t(UINT32_MAX) + 1;
  ArrayMeta overflow = base();
  overflow.shape = {uint64_t(1) << 32, uint64_t(1) << 32};
  overflow.strides = {0, 0};
  ArrayMeta overflow_item = base();
  overflow_item.itemsize = 16;
  overflow_item.shape = {uint64_t(1) << 61};

  EXPECT_FALSE(long_dtype.to_serialized().ok());
  EXPECT_TRUE(max_dtype.to_serialized().ok());
  EXPECT_FALSE(many_dims.to_serialized().ok());
  EXPECT_FALSE(big_item.to_serialized().ok());
  EXPECT_FALSE(overflow.to_serialized().ok());
  EXPECT_FALSE(overflow_item.to_serialized().ok());
}

TEST_F(PayloadTest, FromSerializedRefusesMalformedOrShortInput) {
  ArrayMeta m;
  m.buffer.v = ArrayBuffer::Owned{SharedBytes(iota_bytes(12))};
  m.dtype = "<i2";
  m.shape = {2, 3};
  m.itemsize = 2;
  SerializedValue good = *m.to_serialized();
  ASSERT_TRUE(ArrayMeta::from_serialized(good));

  auto with_header = [&](Bytes h) {
    SerializedValue v = good;
    v.header = std::move(h);
    return v;
  };
  Bytes h = good.header;  // 16 + 3 + 16 = 35 bytes
  Bytes bad_magic = h;
  bad_magic[7] = '2';
  Bytes bad_utf8 = h;
  bad_utf8[14] = 0xff;
  Bytes trailing = h;
  trailing.push_back(0xee);
  Bytes huge_dims = h;  // N = 65535 claims more extents than the header holds
  huge_dims[17] = 0xff;
  huge_dims[18] = 0xff;

  struct Case {
    const char* name;
    SerializedValue value;
    bool ok;
  };
  SerializedValue short_data = good;
  short_data.buffers[0] = short_data.buffers[0].slice(0, short_data.buffers[0].size() - 1);
  SerializedValue long_data = good;
  Bytes longer = long_data.buffers[0].to_bytes();
  longer.push_back(0);
  long_data.buffers[0] = std::move(longer);
  SerializedValue no_data = good;
  no_data.buffers.clear();
  SerializedValue overflow = with_header(h);
  for (int i = 0; i < 8; ++i) overflow.header[19 + i] = 0xff;  // first extent 2^64 - 1

  const Case cases[] = {
      {"13-byte header", with_header(Bytes(h.begin(), h.begin() + 13)), false},
      {"bad magic", with_header(bad_magic), false},
      {"cut inside dtype", with_header(Bytes(h.begin(), h.begin() + 16)), false},
      {"dtype not UTF-8", with_header(bad_utf8), false},
      {"one byte short", with_header(Bytes(h.begin(), h.end() - 1)), false},
      {"dimension count beyond the header", with_header(huge_dims), false},
      {"trailing header bytes", with_header(trailing), true},
      {"data shorter than the shape", short_data, false},
      {"data longer than the shape", long_data, true},
      {"no data", no_data, false},
      {"byte count overflows", overflow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArrayMeta::from_serialized(c.value).has_value(), c.ok) << c.name;
  }
}

TEST_F(PayloadTest, ZeroCopyBufferWinsAndMaterializeCopiesOnce) {
  Bytes mem = iota_bytes(6, 50);
  ArrayMeta m = python_array(mem.data(), &owner_, {6}, {1}, 1);
  SerializedValue v = *m.to_serialized();
  ASSERT_EQ(v.zero_copy_buffers.size(), 1u);

  SerializedValue both = v;
  both.buffers.push_back(Bytes(6, 0));
  auto from_both = ArrayMeta::from_serialized(both);
  ASSERT_TRUE(from_both);
  EXPECT_EQ(std::get<ArrayBuffer::Owned>(from_both->buffer.v).bytes,
            SharedBytes::copy_of(std::span<const uint8_t>(mem)));
  int refs_before = FakeRefs::decrefs;
  both.materialize_buffers();  // owned buffers exist: unchanged
  EXPECT_EQ(both.zero_copy_buffers.size(), 1u);
  EXPECT_EQ(FakeRefs::decrefs, refs_before);

  v.materialize_buffers();
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  ASSERT_EQ(v.buffers.size(), 1u);
  EXPECT_EQ(v.buffers[0], mem);
  EXPECT_EQ(v.buffer_itemsizes, (std::vector<uint8_t>{1}));
  EXPECT_EQ(FakeRefs::decrefs, refs_before);  // the array and `both` still hold the owner
  m = ArrayMeta();
  both = SerializedValue();
  from_both.reset();
  EXPECT_EQ(FakeRefs::decrefs, refs_before + 1);
  mem.assign(mem.size(), 0);  // the materialized copy no longer depends on Python memory
  EXPECT_EQ(v.buffers[0], iota_bytes(6, 50));
}

TEST_F(PayloadTest, NullZeroCopyBufferCountsAsEmpty) {
  ArrayMeta m;
  m.buffer.v = ArrayBuffer::Owned{};
  m.dtype = "u1";
  m.shape = {0};
  m.itemsize = 1;
  SerializedValue v = *m.to_serialized();
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef(), nullptr, 99});
  auto back = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<ArrayBuffer::Owned>(back->buffer.v).bytes.empty());
}

TEST_F(PayloadTest, DataValueClones) {
  {
    DataValue py{DataValue::Python{PyObjectRef::adopt(&owner_)}};
    DataValue copy = py;
    DataValue arr{DataValue::Array{ArrayMeta{}}};
    std::get<DataValue::Array>(arr.v).meta.buffer.v = ArrayBuffer::Owned{SharedBytes(Bytes{1})};
    DataValue arr2 = arr;
    EXPECT_TRUE(std::get<ArrayBuffer::Owned>(std::get<DataValue::Array>(arr2.v).meta.buffer.v)
                    .bytes.same_block(std::get<ArrayBuffer::Owned>(
                                          std::get<DataValue::Array>(arr.v).meta.buffer.v)
                                          .bytes));
  }
  EXPECT_EQ(FakeRefs::increfs, 0);
  EXPECT_EQ(FakeRefs::decrefs, 1);  // one Python reference, let go by the last holder
}

namespace {
// Sets the block cache's limit for one test; the default comes back at its end.
struct BlockCacheLimit {
  void set(const char* bytes) {
    velmor_base::settings::set("VELMOR_BLOCK_CACHE_BYTES", bytes);
    velmor_base::settings::reset_for_tests();
  }
  ~BlockCacheLimit() {
    velmor_base::settings::unset("VELMOR_BLOCK_CACHE_BYTES");
    velmor_base::settings::reset_for_tests();
  }
};
}  // namespace

// A freed large block is kept for the next one of about its size, so its pages are not
// faulted in and zero-filled again; nothing is kept beyond the limit or with the cache off.
TEST(ByteBlockCache, LargeBlocksAreReusedWithinTheLimit) {
  BlockCacheLimit limit;
  const size_t mib = size_t{1} << 20;
  auto cycle = [&](size_t n) {
    uint8_t* first;
    {
      ByteBlock b = ByteBlock::allocate(n);
      first = b.data();
      std::memset(b.data(), 7, n);
    }
    const uint64_t kept = ByteBlock::cached_bytes();
    ByteBlock again = ByteBlock::allocate(n - mib);  // a little smaller still fits
    return std::make_tuple(first, kept, again.data(), ByteBlock::cached_bytes());
  };
  struct Case {
    const char* limit;
    size_t n;
    bool kept;
  };
  for (const Case& c : {Case{"33554432", 16 * mib, true}, Case{"8388608", 16 * mib, false}, Case{"0", 16 * mib, false}}) {
    limit.set(c.limit);
    const uint64_t before = ByteBlock::cached_bytes();
    auto [first, kept, second, after] = cycle(c.n);
    EXPECT_EQ(kept > before, c.kept) << c.limit;
    // Not kept, the mapping may still come back at the same address from the kernel.
    if (c.kept) {
      EXPECT_EQ(first, second);
    }
    EXPECT_LE(after, std::max<uint64_t>(before, 32 * mib)) << c.limit;
  }
}

// Without a setting, a worker (which runs the expiry pass) keeps a freed block of a value of
// several hundred MiB too: receiving such values one after another would otherwise fault in
// and zero every page each time.
TEST(ByteBlockCache, DefaultKeepsAHalfGibibyteBlock) {
  const size_t n = size_t{512} << 20;
  const auto phys = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (default_block_cache_bytes(phys) < n + (size_t{2} << 20)) GTEST_SKIP() << "machine memory too small";
  expire_block_cache(std::chrono::steady_clock::now());  // as a worker does every second
  drop_block_cache();
  uint8_t* first;
  {
    ByteBlock b = ByteBlock::allocate(n, 8, ByteBlock::Fault::AsWritten);
    first = b.data();
  }
  EXPECT_GE(ByteBlock::cached_bytes(), n);
  ByteBlock again = ByteBlock::allocate(n, 8, ByteBlock::Fault::AsWritten);
  EXPECT_EQ(again.data(), first);
  drop_block_cache();
}

// A process that never runs the expiry pass (a client, the scheduler) keeps no such block: it
// would stay pinned there after the process's last large value.
TEST(ByteBlockCache, NoLargeDefaultWithoutExpiryPasses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, before any expiry pass
  EXPECT_EXIT(
      {
        { ByteBlock b = ByteBlock::allocate(size_t{512} << 20, 8, ByteBlock::Fault::AsWritten); }
        std::_Exit(ByteBlock::cached_bytes() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Kept blocks go after their time on the expiry pass alone (an idle process allocates
// nothing that would expire them), and all at once when memory runs short.
TEST(ByteBlockCache, KeptBlocksExpireWithoutAnAllocationAndDropOnDemand) {
  const size_t n = size_t{16} << 20;
  auto keep_one = [] {
    drop_block_cache();
    { ByteBlock b = ByteBlock::allocate(n); }
    return ByteBlock::cached_bytes();
  };
  ASSERT_GE(keep_one(), n);
  const auto now = std::chrono::steady_clock::now();
  expire_block_cache(now + std::chrono::seconds(1));
  EXPECT_GE(ByteBlock::cached_bytes(), n);
  expire_block_cache(now + std::chrono::seconds(6));
  EXPECT_EQ(ByteBlock::cached_bytes(), 0u);
  ASSERT_GE(keep_one(), n);
  drop_block_cache();
  EXPECT_EQ(ByteBlock::cached_bytes(), 0u);
}

// A freshly mapped large block comes with its pages in place: filling it faults no page.
TEST(ByteBlockCache, FreshLargeBlocksArePopulated) {
  BlockCacheLimit limit;
  limit.set("0");  // nothing kept: every block is a new mapping
  const size_t n = size_t{8} << 20;
  ByteBlock b = ByteBlock::allocate(n);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(b.data()) / page * page);
  std::vector<unsigned char> resident((b.data() + n - start + page - 1) / page);
  ASSERT_EQ(::mincore(start, static_cast<size_t>(b.data() + n - start), resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }),
            static_cast<std::ptrdiff_t>(resident.size()));
}

TEST(SerializedValue, DebugForm) {
  SerializedValue v;
  v.header = {1, 2};
  v.buffers = {{3}, {}};
  v.buffer_itemsizes = {1, 8};
  EXPECT_EQ(velmor_base::debug_string(v),
            "SerializedValue { header: [1, 2], buffers: [[3], []], zero_copy_buffers: [], "
            "buffer_itemsizes: [1, 8] }");
}

namespace {
struct RecordingLayer : velmor_base::log::Layer {
  std::vector<std::string> lines;
  bool enabled(velmor_base::log::Level level, std::string_view target) const override {
    return level == velmor_base::log::Level::Debug && target == "velmor_core::messages";
  }
  void on_event(const velmor_base::log::Event& e) override {
    lines.emplace_back(e.message.value_or(""));
  }
};
}  // namespace

TEST_F(PayloadTest, MaterializeLogsCountAndBytes) {
  auto layer = std::make_shared<RecordingLayer>();
  auto guard = velmor_base::log::install_thread_pipeline({layer});
  Bytes a = iota_bytes(3), b = iota_bytes(4);
  SerializedValue v;
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::adopt(&owner_), a.data(), a.size()});
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::adopt(&owner_), b.data(), b.size()});
  v.materialize_buffers();
  EXPECT_EQ(layer->lines, (std::vector<std::string>{"materialize_buffers: 2 buffers, 7 bytes total"}));
  EXPECT_EQ(v.buffers, (std::vector<SharedBytes>{a, b}));
  EXPECT_EQ(FakeRefs::decrefs, 2);
}

// Materializing lets the owners go at once, in one batch under the interpreter lock,
// instead of leaving them to the queue of releases deferred to the next lock holder.
TEST_F(PayloadTest, MaterializeReleasesOwnersAtOnce) {
  static std::vector<std::vector<void*>> batches;
  batches.clear();
  install_py_ref_ops({&FakeRefs::incref, &FakeRefs::decref, [](void* const* objs, size_t n) {
                        batches.emplace_back(objs, objs + n);
                      }});
  int other = 0;
  Bytes a = iota_bytes(3), b = iota_bytes(4);
  SerializedValue v;
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::adopt(&owner_), a.data(), a.size()});
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef(), nullptr, 0});
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::adopt(&other), b.data(), b.size()});
  v.materialize_buffers();
  EXPECT_EQ(batches, (std::vector<std::vector<void*>>{{&owner_, &other}}));
  EXPECT_EQ(FakeRefs::decrefs, 0);
  EXPECT_EQ(v.buffers, (std::vector<SharedBytes>{a, Bytes{}, b}));
  EXPECT_TRUE(v.zero_copy_buffers.empty());
}

TEST(PyObjectRefDeathTest, RefusesToCountWithoutInstalledOperations) {
  PyRefOps saved = py_ref_ops();
  install_py_ref_ops({});
  int obj = 0;
  EXPECT_DEATH(
      {
        PyObjectRef r = PyObjectRef::adopt(&obj);
        PyObjectRef copy = r;
      },
      "Python reference operations used before they were installed");
  PyObjectRef null_ref;  // null references never call out
  PyObjectRef null_copy = null_ref;
  install_py_ref_ops(saved);
}

// Copies made and dropped on many threads at once share one count: none reaches Python, and
// the last holder lets go of the one reference exactly once. `release` hands the object only
// to the last holder.
TEST_F(PayloadTest, ReferenceCopiesNeverReachPython) {
  PyObjectRef r = PyObjectRef::adopt(&owner_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&r] {
      for (int i = 0; i < 20000; ++i) {
        PyObjectRef a = r;
        PyObjectRef b = a;
        DataValue v{DataValue::Python{std::move(b)}};
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(FakeRefs::increfs, 0);
  EXPECT_EQ(FakeRefs::decrefs, 0);
  PyObjectRef other = r;
  EXPECT_EQ(other.release(), nullptr);
  EXPECT_FALSE(other);
  EXPECT_EQ(r.get(), &owner_);
  EXPECT_EQ(r.release(), &owner_);
  EXPECT_EQ(FakeRefs::decrefs, 0);  // the caller's to drop
  PyObjectRef last = PyObjectRef::adopt(&owner_);
  last.reset();
  EXPECT_EQ(FakeRefs::decrefs, 1);
}

// Random views (permuted, reversed and stepped axes) of one buffer: the serialized bytes
// must equal a naive row-major walk over the view, borrowed when the view is contiguous.
TEST_F(PayloadTest, RandomViewsMatchNaiveWalk) {
  std::mt19937 rng(11);
  Bytes base(32768);
  for (auto& b : base) b = uint8_t(rng());
  int borrowed_rounds = 0;
  for (int round = 0; round < 500; ++round) {
    const size_t nd = 1 + rng() % 4;
    const uint64_t itemsize = 1 + rng() % 3;
    std::vector<uint64_t> shape(nd);
    for (auto& e : shape) e = 1 + rng() % 4;
    // Row-major strides of the parent, then permute, step and maybe reverse each axis.
    std::vector<int64_t> strides(nd);
    int64_t step = int64_t(itemsize) * 2;  // parent extents are at most 8 after stepping
    for (size_t d = nd; d-- > 0;) {
      strides[d] = step;
      step *= 8;
    }
    std::shuffle(strides.begin(), strides.end(), rng);
    if (rng() % 3 == 0) strides[nd - 1] = int64_t(itemsize);
    if (rng() % 4 == 0) {  // plain row-major
      int64_t s = int64_t(itemsize);
      for (size_t d = nd; d-- > 0;) {
        strides[d] = s;
        s *= int64_t(shape[d]);
      }
    }
    int64_t start = 0;
    for (size_t d = 0; d < nd; ++d) {
      if (rng() % 4 == 0) {
        start += strides[d] * int64_t(shape[d] - 1);
        strides[d] = -strides[d];
      }
    }
    int64_t lo = start, hi = start + int64_t(itemsize);
    for (size_t d = 0; d < nd; ++d) {
      int64_t span = strides[d] * int64_t(shape[d] - 1);
      (span < 0 ? lo : hi) += span;
    }
    ASSERT_GE(lo, 0);
    ASSERT_LE(hi, int64_t(base.size()));

    Bytes expected;
    std::vector<uint64_t> idx(nd, 0);
    for (bool done = false; !done;) {
      int64_t off = start;
      for (size_t d = 0; d < nd; ++d) off += int64_t(idx[d]) * strides[d];
      expected.insert(expected.end(), base.begin() + off, base.begin() + off + int64_t(itemsize));
      done = true;
      for (size_t d = nd; d-- > 0;) {
        if (++idx[d] < shape[d]) {
          done = false;
          break;
        }
        idx[d] = 0;
      }
    }

    ArrayMeta m = python_array(base.data() + start, &owner_, shape, strides, itemsize);
    auto v = m.to_serialized();
    ASSERT_TRUE(v.ok());
    SerializedValue value = std::move(*v);
    bool borrowed = !value.zero_copy_buffers.empty();
    value.materialize_buffers();
    ASSERT_EQ(value.buffers.size(), 1u);
    EXPECT_EQ(value.buffers[0], expected) << "round " << round;
    bool contiguous = true;
    uint64_t want = itemsize;
    for (size_t d = nd; d-- > 0;) {
      if (shape[d] == 1) continue;
      contiguous = contiguous && strides[d] == int64_t(want);
      want *= shape[d];
    }
    EXPECT_EQ(borrowed, contiguous) << "round " << round;
    borrowed_rounds += borrowed;
  }
  EXPECT_GT(borrowed_rounds, 50);
  EXPECT_LT(borrowed_rounds, 450);
}

}  // namespace payload_test
