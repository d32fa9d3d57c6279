/*
 * Pins down the spill file format and the two pipelines that move values between memory and disk.
 * A file holds a length and the header, a buffer count, then a length and the bytes for each
 * buffer, with all numbers as little-endian 64-bit words; the first tests cover this layout and
 * the refusal of cut, oversized or damaged files. The later ones send values through
 * SpillPipeline, which compresses and then writes, and UnspillPipeline, which reads, decompresses
 * and deserializes. Leaving the scope of a pipeline closes its input, and its result queue ends
 * once the stages have finished. Byte gauges travel with the values and must return to zero.
 */
#include "worker/spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "base/runtime/pools.hpp"
#include "base/settings.hpp"
#include "comm/compression.hpp"
#include "core/spans.hpp"
#include "worker/setup.hpp"
#include "worker/worker_test_util.hpp"

namespace velmor_worker {
namespace spill_test {

using namespace testing_util;
namespace settings = velmor_base::settings;

// A file that can't be opened gives an empty result, which then fails the caller's comparison.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unlike the spill writers, this truncates in place and follows links, which suits planting
// damaged files.
void put_file(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                 static_cast<std::streamsize>(b.size()));
}

Bytes le64(uint64_t v) {
  Bytes b(8);
  // The lowest byte comes first on any host: 5 gives 05 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frames of whole byte lists, as the spill writers take them.
std::vector<velmor_comm::Frame> frames(std::initializer_list<Bytes> list) {
  std::vector<velmor_comm::Frame> out;
  for (const Bytes& b : list) out.emplace_back(SharedBytes(b));
  return out;
}

TEST(SpillFile, GoldenLayoutAndPrivateMode) {
  TempDir t;
  const std::string p = t / "golden.spill";
  const Bytes header{'h', 'e', 'a', 'd', 'r'};
  ASSERT_TRUE(write_compressed_spill(p, header, frames({Bytes{1, 2, 3}, Bytes{}})).ok());
  // 8 for the header length, 5 for the header, 8 for the count, 8 and 3 for the first buffer and 8
  // for the empty one make 40 bytes.
  const Bytes want = cat({le64(5), header, le64(2), le64(3), Bytes{1, 2, 3}, le64(0)});
  EXPECT_EQ(want.size(), 40u);
  EXPECT_EQ(file_bytes(p), want);
  EXPECT_EQ(mode_of(p), 0600u);

  // This reader finds the frames without decoding them, so the buffers here need not be valid
  // compressed frames.
  auto r = read_file_only(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().header, header);
  EXPECT_EQ(r.value().file_bytes, 40u);
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  // The first buffer starts after 8 + 5 + 8 + 8 = 29 bytes and ends at 32. The next length takes
  // 32 to 40, so the empty buffer sits exactly at the end of the file, which must still count as
  // in range.
  EXPECT_EQ(r.value().ranges, (Ranges{{29, 3}, {40, 0}}));
}

TEST(SpillFile, ReplacesWhatIsAtThePathNeverWritesThroughALink) {
  TempDir t;
  put_file(t / "target", Bytes{9, 9});
  ::symlink((t / "target").c_str(), (t / "v.spill").c_str());
  ASSERT_TRUE(write_received_to_disk(t / "v.spill", Bytes{}, {}).ok());
  // The link itself was replaced by a new file, so its old target keeps its two bytes.
  EXPECT_EQ(file_bytes(t / "target"), (Bytes{9, 9}));
  // An empty header and no buffers still take two 8-byte words, the header length and the count.
  EXPECT_EQ(file_bytes(t / "v.spill").size(), 16u);
  EXPECT_FALSE(read_file_only(t / "target-link-missing").ok());
  ::symlink((t / "target").c_str(), (t / "link.spill").c_str());
  EXPECT_FALSE(read_file_only(t / "link.spill").ok());  // readers do not follow links either
}

TEST(SpillFile, WriteErrorsComeFromTheFailingStep) {
  TempDir t;
  // Takes the write through the path that also syncs to disk; the setting is dropped again before
  // anything is checked.
  settings::set("VELMOR_SPILL_FSYNC", "1");
  auto synced = write_compressed_spill(t / "ok.spill", Bytes{1}, frames({Bytes(4096, 1)}));
  settings::unset("VELMOR_SPILL_FSYNC");
  EXPECT_TRUE(synced.ok());
  // The missing parent was never passed to open_spill_directory, so the writer reports the system
  // error and does not create it.
  auto r = write_compressed_spill(t / "missing/dir.spill", Bytes{}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SpillIoError::Kind::Os);
  EXPECT_NE(r.error().text.find("No such file or directory"), std::string::npos) << r.error().text;
}

// A late write error, reported only by close(), fails the spill and leaves no partial file.
TEST(SpillFile, ACloseErrorFailsTheWriteAndRemovesTheFile) {
  TempDir t;
  set_spill_close_hook_for_testing([](int fd) {
    ::close(fd);
    // Set after the real close, which could otherwise overwrite errno. The descriptor is truly
    // closed, so the test leaks none.
    errno = ENOSPC;
    return -1;
  });
  auto r = write_compressed_spill(t / "late.spill", Bytes{1}, frames({Bytes(4096, 1)}));
  // The hook applies to the whole process, so it is reset before the ASSERT below, which could
  // leave the test early.
  set_spill_close_hook_for_testing(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("No space left on device"), std::string::npos) << r.error().text;
  EXPECT_FALSE(std::filesystem::exists(t / "late.spill"));
}

// A worker's spill directory deleted under it is made again by the next write; once the
// worker removed it itself, it stays gone.
TEST(SpillFile, ADeletedSpillDirectoryIsMadeAgainUntilRetired) {
  TempDir t;
  const std::string dir = t / "worker-dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Makes the path known as a live spill directory, which is what entitles a later write to create
  // it again.
  open_spill_directory(dir);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  ASSERT_TRUE(write_compressed_spill(dir + "/a.spill", Bytes{1}, frames({Bytes(16, 1)})).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory made again must be as private as the first one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Removing the tree this way also retires the path, so the next write fails instead of bringing
  // the directory back.
  EXPECT_FALSE(remove_tree_tolerant(dir));
  EXPECT_FALSE(write_compressed_spill(dir + "/b.spill", Bytes{1}, frames({Bytes(16, 1)})).ok());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SpillFile, EveryTruncationFailsTrailingBytesIgnored) {
  TempDir t;
  const std::string p = t / "v.spill";
  // Real frames, one raw and one zstd, so that the complete file can also be decoded at the end.
  const Bytes frame_a = velmor_comm::raw(Bytes(100, 3)).to_bytes();
  const Bytes frame_b = velmor_comm::compress_zstd(Bytes(5000, 4)).to_bytes();
  ASSERT_TRUE(write_compressed_spill(p, Bytes{'x', 'y'}, frames({frame_a, frame_b})).ok());
  const Bytes full = file_bytes(p);
  // Both readers parse through the layout check: every truncation in memory, a few on disk.
  for (size_t n = 0; n < full.size(); ++n) {
    auto layout = parse_spill_layout(std::span<const uint8_t>(full.data(), n));
    ASSERT_FALSE(layout.ok()) << n;
    EXPECT_EQ(layout.error().kind, SpillIoError::Kind::UnexpectedEof) << n;
  }
  // 7 cuts into the first length and 8 leaves the length without its header. The 2-byte header
  // ends at 10 and the count at 18, so 17 is one byte short of the count.
  for (size_t n : {size_t{0}, size_t{7}, size_t{8}, size_t{17}, full.size() / 2, full.size() - 1}) {
    put_file(p, Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
    auto a = read_file_only(p);
    auto b = read_spill_file_blocking(p);
    ASSERT_FALSE(a.ok()) << n;
    ASSERT_FALSE(b.ok()) << n;
    EXPECT_EQ(a.error().kind, SpillIoError::Kind::UnexpectedEof) << n;
  }
  put_file(p, cat({full, Bytes{7, 7, 7}}));
  auto whole = read_spill_file_blocking(p);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value().value.header, (Bytes{'x', 'y'}));
  ASSERT_EQ(whole.value().value.buffers.size(), 2u);
  EXPECT_EQ(whole.value().value.buffers[0], Bytes(100, 3));
  EXPECT_EQ(whole.value().value.buffers[1], Bytes(5000, 4));
  // Trailing bytes are left out of the value but still counted in the size of the file.
  EXPECT_EQ(whole.value().file_bytes, full.size() + 3);
}

TEST(SpillFile, HostileLengthsFailWithoutLargeAllocations) {
  TempDir t;
  const std::string p = t / "v.spill";
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  // 2^60 buffers would need 2^63 bytes for their lengths alone, so the count has to be held
  // against the file size before memory is reserved for it.
  const uint64_t huge = uint64_t{1} << 60;
  // The lengths of 2^64-1 aim at wrapping sums: a header starting at 8 would seem to end at 7, and
  // the buffer starting at 24 would seem to end at 23, both inside the file. The empty value is
  // the one case that must be read.
  for (const Case& c : {Case{"empty value", cat({le64(0), le64(0)}), true},
                        Case{"0 bytes", Bytes{}, false},
                        Case{"7 bytes", Bytes(7, 0), false},
                        Case{"2^60 buffers", cat({le64(0), le64(huge)}), false},
                        Case{"2^60 buffers, some bytes", cat({le64(0), le64(huge), le64(0), le64(0)}), false},
                        Case{"header of 2^64-1", cat({le64(~uint64_t{0}), le64(0)}), false},
                        Case{"buffer of 2^64-1", cat({le64(0), le64(1), le64(~uint64_t{0}), Bytes(8, 0)}), false}}) {
    put_file(p, c.bytes);
    auto a = read_file_only(p);
    auto b = read_spill_file_blocking(p);
    EXPECT_EQ(a.ok(), c.ok) << c.what;
    EXPECT_EQ(b.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_TRUE(b.value().value.header.empty());
      EXPECT_TRUE(b.value().value.buffers.empty());
    }
  }
}

TEST(SpillFile, DamagedFrameIsInvalidData) {
  TempDir t;
  const std::string p = t / "v.spill";
  Bytes bad = velmor_comm::raw(Bytes(64, 1)).to_bytes();
  bad.back() ^= 0xff;  // the checksum no longer matches
  // The lengths are right and the first frame is whole, so the failure can come only from decoding
  // the second; hence InvalidData and not UnexpectedEof.
  ASSERT_TRUE(write_compressed_spill(p, Bytes{}, frames({velmor_comm::raw(Bytes(8, 0)).to_bytes(), bad})).ok());
  auto r = read_spill_file_blocking(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SpillIoError::Kind::InvalidData);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(SpillFrames, CodecByFirstBytes) {
  auto with_magic = [](const std::array<uint8_t, 16>& magic, std::initializer_list<uint8_t> rest) {
    Bytes b(magic.begin(), magic.end());
    b.insert(b.end(), rest);
    return b;
  };
  struct Case {
    Bytes frame;
    size_t codec;
  };
  // The result is the slot in the per-codec counters. Frames without a known magic get 1,
  // including one of 10 bytes, which is shorter than a magic and must not be read past its end.
  // After the shuffle magic the next byte decides: 1 gives 4, while 0 or no byte at all gives 2.
  for (const Case& c : {Case{Bytes(10, 0), 1}, Case{Bytes(20, 'x'), 1},
                        Case{with_magic(velmor_comm::kShuffleMagic, {}), 2},
                        Case{with_magic(velmor_comm::kShuffleMagic, {0, 8}), 2},
                        Case{with_magic(velmor_comm::kShuffleMagic, {1, 8}), 4},
                        Case{with_magic(velmor_comm::kZstdMagic, {0}), 3},
                        Case{with_magic(velmor_comm::kRawMagic, {0}), 0}}) {
    EXPECT_EQ(spill_frame_codec(c.frame), c.codec) << c.frame.size();
  }
}

// ---- pipelines ------------------------------------------------------------------------------

Bytes smooth_f64(size_t n) {
  Bytes out(n * 8);
  // Neighbouring values differ very little, which gives the codecs something to compress. memcpy
  // writes the doubles without asking for alignment of the byte array.
  for (size_t i = 0; i < n; ++i) {
    const double v = std::sin(static_cast<double>(i) * 1e-3);
    std::memcpy(out.data() + 8 * i, &v, 8);
  }
  return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
  // The fixed seed makes repeated calls return the same bytes, so separate calls of sample_value
  // can be compared with each other.
  std::mt19937 g(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(g());
  return out;
}

SerializedValue sample_value() {
  SerializedValue v;
  v.header = {'h', 'd', 'r'};
  // Smooth, random, empty and tiny buffers, so that one value meets different codec choices. With
  // the 3-byte header they come to 262144 + 65536 + 0 + 10 + 3 = 327693 logical bytes.
  v.buffers = {smooth_f64(32 * 1024), random_bytes(64 * 1024, 1), Bytes{}, Bytes(10, 5)};
  // Shorter than the list of buffers on purpose: the last two have no item size.
  v.buffer_itemsizes = {8, 1};
  return v;
}

uint64_t logical_of(const SerializedValue& v) {
  uint64_t n = v.header.size();
  for (const auto& b : v.buffers) n += b.size();
  return n;
}

// Hands back the decoded value's header and buffers as raw bytes, so that tests can compare.
DeserializerHook capturing_hook(std::shared_ptr<std::vector<SerializedValue>> seen) {
  // The list is shared, so what the hook has seen can still be inspected after the pipeline is
  // gone.
  return make_deserializer_hook([seen](const SerializedValue& v) -> DeserializeResult {
    seen->push_back(v);
    return DataValue{DataValue::Bytes{v.header}};
  });
}

// The pool and counters are shared by both directions, so one test can follow the gauges from
// spill through unspill.
struct Pipes {
  std::shared_ptr<rt::BlockingPool> pool = std::make_shared<rt::BlockingPool>("wtest-blk", 2);
  std::shared_ptr<MetricsCounters> metrics = std::make_shared<MetricsCounters>();
};

PreparedSpill prepared(const std::shared_ptr<MetricsCounters>& m, const std::string& key, const std::string& path,
                       SerializedValue v) {
  // Counted before v is moved from in the next statement. The gauge is charged with this size as
  // soon as the request exists, and 11 is a marker that must come back as serialize_ns.
  const uint64_t n = logical_of(v);
  return PreparedSpill{TaskKey(key), path, std::move(v), CurrentBytes(m, CurrentBytesKind::SpillSerialized, n), 11};
}

// Submits every request, closes the pipeline and collects every outcome.
rt::Task<std::vector<SpillOutcome>> spill_all(Pipes& p, std::vector<PreparedSpill> requests,
                                              CompressSpillFn compress = &compress_spill) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [otx, orx] = rt::make_queue<SpillOutcome>();
  {
    // The sender is moved in and the inner scope ends the pipeline handle. If either stayed alive
    // here, the receive loop below would wait forever.
    SpillPipeline pipe = SpillPipeline::create(ex, p.pool, std::move(otx), p.metrics, compress);
    for (auto& r : requests) {
      const bool sent = co_await pipe.submit(std::move(r));
      EXPECT_TRUE(sent);
    }
  }
  std::vector<SpillOutcome> out;
  while (auto o = co_await orx.recv()) out.push_back(std::move(*o));
  co_return out;
}

rt::Task<std::vector<UnspillResult>> unspill_all(Pipes& p, DeserializerHook hook,
                                                 std::vector<PreparedUnspill> requests) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [rtx, rrx] = rt::make_queue<UnspillResult>();
  {
    // Closed in the same way as in spill_all: no sender may remain in this frame when the results
    // are collected.
    UnspillPipeline pipe = UnspillPipeline::create(ex, p.pool, std::move(hook), p.metrics, std::move(rtx));
    for (auto& r : requests) {
      const bool sent = co_await pipe.submit(std::move(r));
      EXPECT_TRUE(sent);
    }
  }
  std::vector<UnspillResult> out;
  while (auto r = co_await rrx.recv()) out.push_back(std::move(*r));
  co_return out;
}

TEST(Pipelines, SpillThenUnspillRoundTripsAndGaugesReturnToZero) {
  TempDir t;
  Pipes p;
  const SerializedValue original = sample_value();
  std::vector<PreparedSpill> reqs;
  reqs.push_back(prepared(p.metrics, "a-1", t / "a.spill", sample_value()));
  reqs.push_back(prepared(p.metrics, "b-2", t / "b.spill", SerializedValue{Bytes{'e'}, {}, {}, {}}));
  EXPECT_GT(p.metrics->gauge(CurrentBytesKind::SpillSerialized), 0u);
  auto outcomes = run(spill_all(p, std::move(reqs)));
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0].outcome.ok()) << outcomes[0].outcome.error();
  const SpillSuccess& s = outcomes[0].outcome.value();
  EXPECT_EQ(outcomes[0].key, TaskKey("a-1"));
  EXPECT_EQ(s.logical_bytes, logical_of(original));
  EXPECT_EQ(s.serialize_ns, 11u);
  uint64_t wire = 0, logical = 0, count = 0;
  // The codec slots together must account for all stored bytes. The header is never compressed and
  // so is missing from them, while the empty buffer still counts as one of the four frames.
  for (size_t c = 0; c < 5; ++c) {
    wire += s.codecs.wire[c];
    logical += s.codecs.logical[c];
    count += s.codecs.count[c];
  }
  EXPECT_EQ(wire, s.compressed_bytes);
  EXPECT_EQ(logical, s.logical_bytes - original.header.size());
  EXPECT_EQ(count, 4u);
  // No buffers: only the header counts.
  ASSERT_TRUE(outcomes[1].outcome.ok());
  EXPECT_EQ(outcomes[1].outcome.value().compressed_bytes, 0u);
  EXPECT_EQ(outcomes[1].outcome.value().logical_bytes, 1u);
  EXPECT_EQ(p.metrics->gauges_total(), 0u);

  auto seen = std::make_shared<std::vector<SerializedValue>>();
  LogCapture logs;
  auto results = run(unspill_all(p, capturing_hook(seen),
                                 {PreparedUnspill{TaskKey("a-1"), t / "a.spill"},
                                  PreparedUnspill{TaskKey("b-2"), t / "b.spill"}}));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].result.ok()) << results[0].result.error();
  EXPECT_EQ(results[0].logical_bytes, logical_of(original));
  EXPECT_EQ(results[0].compressed_bytes, file_bytes(t / "a.spill").size());
  // A result carries its gauge along, so the decoded bytes stay charged for as long as the result
  // lives. The extra 1 in the total below is the header of b-2.
  EXPECT_EQ(results[0].gauge.bytes(), logical_of(original));
  EXPECT_EQ(p.metrics->gauge(CurrentBytesKind::UnspillDecompressed), logical_of(original) + 1);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].header, original.header);
  EXPECT_EQ((*seen)[0].buffers, original.buffers);
  // Item sizes only guide compression; the file has no place for them, so they come back empty.
  EXPECT_TRUE((*seen)[0].buffer_itemsizes.empty());
  EXPECT_EQ((*seen)[1].header, Bytes{'e'});
  EXPECT_TRUE((*seen)[1].buffers.empty());
  EXPECT_EQ(logs.layer->with_prefix("Unspilled a-1 from disk: ").size(), 1u);
  // The file takes 8 + 1 + 8 = 17 bytes for a single logical byte, and 1/17 rounds to 0.1.
  EXPECT_EQ(logs.layer->with_prefix("Unspilled b-2 from disk: 1 B <- 17 B (0.1x)").size(), 1u);
  // Destroying the results is what releases the remaining charge.
  results.clear();
  EXPECT_EQ(p.metrics->gauges_total(), 0u);
}

TEST(Pipelines, NoCompressStoresRawFrames) {
  // Either variable alone must be enough to turn compression off.
  for (const char* var : {"VELMOR_SPILL_NO_COMPRESS", "VELMOR_NO_COMPRESS"}) {
    TempDir t;
    Pipes p;
    settings::set(var, "1");
    std::vector<PreparedSpill> reqs;
    reqs.push_back(prepared(p.metrics, "k", t / "k.spill", sample_value()));
    auto outcomes = run(spill_all(p, std::move(reqs)));
    settings::unset(var);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].outcome.ok());
    const SpillSuccess& s = outcomes[0].outcome.value();
    EXPECT_EQ(s.codecs.count[0], 4u) << var;
    EXPECT_EQ(s.codecs.wire[0], s.compressed_bytes);
    // Each of the four frames, the empty one included, gets a raw header. The 3 bytes taken off
    // are the value's own header, which is not a frame.
    EXPECT_EQ(s.compressed_bytes, 4 * velmor_comm::kRawHeaderLen + logical_of(sample_value()) - 3);
  }
}

// A value its owner may still write is stored without a checksum taken before the write:
// written into between compression and the file's write, it reads back as what was written
// (torn, at worst), never as a damaged frame, and it is counted as stored raw.
TEST(Pipelines, BytesThatMayChangeStoreWithoutChecksum) {
  TempDir t;
  Pipes p;
  settings::set("VELMOR_SPILL_NO_COMPRESS", "1");
  auto memory = std::make_shared<Bytes>(3 << 20, 5);
  SerializedValue v;
  v.header = {'h'};
  // The aliasing shared_ptr keeps the vector alive while pointing at its bytes, and the last
  // argument marks them as bytes that may still change.
  v.buffers.push_back(SharedBytes::borrowed(std::shared_ptr<const void>(memory, memory->data()), memory->data(),
                                            memory->size(), true));
  // Called directly instead of through the pipeline, to open a gap between compression and write
  // in which the memory can be changed.
  CompressedSpill c = compress_spill(prepared(p.metrics, "k", t / "k.spill", std::move(v)), 0.0);
  settings::unset("VELMOR_SPILL_NO_COMPRESS");
  EXPECT_EQ(c.codecs.count[0], 1u);
  (*memory)[1 << 20] = 9;
  ASSERT_TRUE(write_compressed_spill(t / "k.spill", c.header, c.buffers).ok());
  auto back = read_spill_file_blocking(t / "k.spill");
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_EQ(back.value().value.buffers.size(), 1u);
  // Equality with the changed memory shows that the frame refers to the owner's bytes and that
  // they were picked up at the time of the write.
  EXPECT_EQ(back.value().value.buffers[0], *memory);
}

// Stands in for compress_spill as a job that throws; the exception has to become an outcome and
// must not escape from the pool.
CompressedSpill failing_compress(PreparedSpill&&, double) { throw std::runtime_error("injected"); }

TEST(Pipelines, EveryFailureGivesExactlyOneOutcome) {
  TempDir t;
  Pipes p;
  LogCapture logs;
  std::vector<PreparedSpill> reqs;
  reqs.push_back(prepared(p.metrics, "c", t / "c.spill", sample_value()));
  auto failed = run(spill_all(p, std::move(reqs), &failing_compress));
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_FALSE(failed[0].outcome.ok());
  // The text grows on its way out: the pool wraps the exception's message, then the pipeline adds
  // the stage that failed.
  EXPECT_EQ(failed[0].outcome.error(), "spill compression failed: blocking job failed: injected");
  EXPECT_EQ(logs.layer->with_prefix("SpillPipeline compress failed: blocking job failed: injected").size(), 1u);

  reqs.clear();
  reqs.push_back(prepared(p.metrics, "w", t / "no/such/dir.spill", sample_value()));
  settings::set("VELMOR_SPILL_NO_COMPRESS", "1");  // spares this test the codec calibration
  auto unwritable = run(spill_all(p, std::move(reqs)));
  settings::unset("VELMOR_SPILL_NO_COMPRESS");
  ASSERT_EQ(unwritable.size(), 1u);
  ASSERT_FALSE(unwritable[0].outcome.ok());
  EXPECT_NE(unwritable[0].outcome.error().find("No such file"), std::string::npos);
  EXPECT_EQ(p.metrics->gauges_total(), 0u);

  // Unspill: a missing file, a damaged second frame, a failing deserializer.
  Bytes bad = velmor_comm::raw(Bytes(64, 1)).to_bytes();
  // Flips a bit in the first payload byte, right behind the frame header, so the frame is still
  // recognised as raw but its checksum fails.
  bad[velmor_comm::kRawHeaderLen] ^= 1;
  ASSERT_TRUE(
      write_compressed_spill(t / "bad.spill", Bytes{'h'}, frames({velmor_comm::raw(Bytes(8, 0)).to_bytes(), bad})).ok());
  ASSERT_TRUE(write_compressed_spill(t / "good.spill", Bytes{'h'}, frames({velmor_comm::raw(Bytes(8, 0)).to_bytes()})).ok());
  auto refusing = make_deserializer_hook(
      [](const SerializedValue& v) -> DeserializeResult {
        // The good file has one buffer and is refused here. The bad one has two, but it fails in
        // decoding before any hook is called.
        if (v.buffers.size() == 1) return velmor_base::Err(std::string("hook says no"));
        return DataValue{};
      });
  auto results = run(unspill_all(p, refusing,
                                 {PreparedUnspill{TaskKey("missing"), t / "missing.spill"},
                                  PreparedUnspill{TaskKey("bad"), t / "bad.spill"},
                                  PreparedUnspill{TaskKey("good"), t / "good.spill"}}));
  ASSERT_EQ(results.size(), 3u);
  // Looked up by key, so the test does not depend on the order in which the results arrive.
  std::map<std::string, const UnspillResult*> by_key;
  for (const auto& r : results) by_key[r.key.str()] = &r;
  ASSERT_EQ(by_key.size(), 3u);
  for (const auto& [key, r] : by_key) {
    EXPECT_FALSE(r->result.ok()) << key;
    // A failed result holds no charge and reports no sizes or times, not even for steps that had
    // succeeded before the failure.
    EXPECT_EQ(r->gauge.bytes(), 0u) << key;
    EXPECT_EQ(r->logical_bytes + r->compressed_bytes + r->read_ns + r->decompress_ns + r->deserialize_ns, 0u) << key;
  }
  EXPECT_NE(by_key["missing"]->result.error().find("No such file"), std::string::npos);
  EXPECT_EQ(by_key["bad"]->result.error().rfind("decompress error: ", 0), 0u) << by_key["bad"]->result.error();
  EXPECT_EQ(by_key["good"]->result.error(), "hook says no");
  EXPECT_EQ(logs.layer->with_prefix("UnspillPipeline read failed for missing: ").size(), 1u);
  EXPECT_TRUE(logs.layer->with_prefix("Unspilled").empty());
  EXPECT_EQ(p.metrics->gauges_total(), 0u);
}

TEST(Pipelines, OutOfFileRangeIsRefusedBeforeDecoding) {
  auto m = std::make_shared<MetricsCounters>();
  const Bytes file(32, 0);
  // 30 + 8 = 38 reaches past the 32 bytes of the file.
  auto r = decompress_and_deserialize(file, Bytes{}, {{30, 8}}, default_deserializer, m);
  ASSERT_FALSE(r.ok());
  // The refusal surfaces as a failed job, not as a decoding error; rfind with position 0 is a test
  // for a prefix.
  EXPECT_EQ(r.error().rfind(std::string(kBlockingJobFailed), 0), 0u);
  // 8 + (2^64-1) wraps around to 7, which would seem to lie inside the file if the end were found
  // by plain addition.
  auto wrap = decompress_and_deserialize(file, Bytes{}, {{8, ~uint64_t{0}}}, default_deserializer, m);
  EXPECT_FALSE(wrap.ok());
  EXPECT_EQ(m->gauges_total(), 0u);
}

TEST(Pipelines, ShutDownStageByStageWhenTheSpillLoopIsGone) {
  TempDir t;
  Pipes p;
  LogCapture logs;
  run([](Pipes& p, std::string dir) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [otx, orx] = rt::make_queue<SpillOutcome>();
    SpillPipeline pipe = SpillPipeline::create(ex, p.pool, std::move(otx), p.metrics);
    { auto gone = std::move(orx); }
    // The writer ends at its next outcome; the dispatcher at its next hand-over after that.
    bool accepted = true;
    // A stage notices the closed queue only when it tries to hand something on, so several
    // requests may still be accepted. The short sleep gives the stages time to run, and 40 rounds
    // bound the wait.
    for (int i = 0; i < 40 && accepted; ++i) {
      const std::string key = "k" + std::to_string(i);
      PreparedSpill req = prepared(p.metrics, key, dir + "/" + key + ".spill", SerializedValue{});
      accepted = co_await pipe.submit(std::move(req));
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(accepted);
  }(p, t.path()));
  // The closing moves backwards: the writer loses its result queue and exits, then the dispatcher
  // loses the writer and exits, after which submit returns false. Each step is logged once.
  for (const char* line : {"SpillPipeline result channel closed", "SpillPipeline writer exiting",
                           "SpillPipeline write channel closed", "SpillPipeline compress dispatcher exiting"}) {
    EXPECT_EQ(logs.layer->with_prefix(line).size(), 1u) << line;
  }
  EXPECT_EQ(p.metrics->gauges_total(), 0u);
}

TEST(Pipelines, RecordTheirSpansWhileTracing) {
  namespace sp = velmor_core::spans;
  TempDir t;
  Pipes p;
  settings::set("VELMOR_SPILL_NO_COMPRESS", "1");
  // Tracing is shared by the whole process, so it is restarted and earlier spans are thrown away
  // before the pipelines run.
  sp::disable_tracing();
  sp::enable_tracing(1024);
  (void)sp::take_spans();
  std::vector<PreparedSpill> reqs;
  reqs.push_back(prepared(p.metrics, "s-1", t / "s.spill", sample_value()));
  auto outcomes = run(spill_all(p, std::move(reqs)));
  auto results = run(unspill_all(p, make_deserializer_hook(&default_deserializer),
                                 {PreparedUnspill{TaskKey("s-1"), t / "s.spill"}}));
  sp::disable_tracing();
  settings::unset("VELMOR_SPILL_NO_COMPRESS");
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  std::map<std::string, sp::SpanEvent> by_name;
  for (auto& e : sp::take_spans()) by_name.emplace(std::string(e.name), e);
  for (const char* name : {"worker.spill.compress", "worker.spill.write", "worker.unspill.read",
                           "worker.unspill.decompress", "worker.unspill.deserialize"}) {
    ASSERT_EQ(by_name.count(name), 1u) << name;
    const auto& e = by_name.at(name);
    EXPECT_EQ(e.keys, std::vector<std::string>{"s-1"}) << name;
    EXPECT_LE(e.start_ns, e.end_ns) << name;
  }
  const uint64_t logical = logical_of(sample_value());
  // Writing is counted in logical bytes, reading in bytes of the file.
  EXPECT_EQ(by_name.at("worker.spill.write").count, logical);
  EXPECT_EQ(by_name.at("worker.unspill.read").count, results[0].compressed_bytes);
  EXPECT_EQ(by_name.at("worker.unspill.read").metadata,
            (sp::SpanMetadata{{"compressed_bytes", std::to_string(results[0].compressed_bytes)}}));
  // The two steps share one timestamp, so no time between them goes unaccounted for.
  EXPECT_EQ(by_name.at("worker.unspill.decompress").end_ns, by_name.at("worker.unspill.deserialize").start_ns);
}

TEST(ReadSpillFile, OnThePool) {
  TempDir t;
  ASSERT_TRUE(write_compressed_spill(t / "v.spill", Bytes{1}, {velmor_comm::compress_zstd(Bytes(3000, 2))}).ok());
  auto pool = std::make_shared<rt::BlockingPool>("wtest-blk", 1);
  auto r = run(read_spill_file(pool, t / "v.spill"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().value.buffers.at(0), Bytes(3000, 2));
  // A failed read comes back through the pool as an error result and not as an exception.
  EXPECT_FALSE(run(read_spill_file(pool, t / "none.spill")).ok());
}

}  // namespace spill_test
}  // namespace velmor_worker
