/*
 * Moves task values between memory and spill files through two pipelines of coroutines, whose
 * heavy work runs on a blocking pool. A spill request is compressed by a dispatcher, passed
 * through a bounded queue to a writer that puts the frames in a file, and ends as a pushed
 * outcome. An unspill request is read whole into one block, passed on, then decoded and
 * deserialized. Two process-wide mutexes serialize the work: one covers file writes and pipeline
 * reads, the other compression and decoding. A spill directory must be registered for it to be
 * made again after an outside deletion.
 */
#include "worker/spill.hpp"

// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is inlined into its
// caller and warns of a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "comm/compression.hpp"
#include "core/spans.hpp"
#include "core/worker/state.hpp"
#include "worker/setup.hpp"

namespace velmor_worker {

namespace settings = velmor_base::settings;
namespace spans = velmor_core::spans;
using velmor_base::Err;
using velmor_core::ByteBlock;
using velmor_core::worker::steady_ns;
using velmor_core::worker::sat_sub;

// Held through a whole file write, including sync and close, and through a pipeline read; it also
// guards the directory set. It is not recursive, so a holder must not call open_spill_directory or
// the write functions.
std::mutex& disk_mutex() {
  static std::mutex m;
  return m;
}

// Lets one compression or decoding run at a time. No function here takes this mutex while holding
// disk_mutex(), or the other way round, so the two have no order to keep.
std::mutex& codec_mutex() {
  static std::mutex m;
  return m;
}

namespace {

// Null means the plain ::close. The pointer has no lock of its own, so it must be set while no
// spill write is running.
int (*close_hook)(int) = nullptr;

// Used just for the close that ends a successful write, the one whose result decides the outcome.
// Error paths call ::close directly, so a hook does not see those.
int close_spill_fd(int fd) { return close_hook ? close_hook(fd) : ::close(fd); }

// Spill directories this process made and has not removed; guarded by disk_mutex().
std::set<std::string>& live_spill_directories() {
  // Entries match by exact text. create_spill_file looks up the part of the path before the last
  // slash, so a directory registered with a trailing slash would not be found.
  static std::set<std::string> dirs;
  return dirs;
}

}  // namespace

void set_spill_close_hook_for_testing(int (*hook)(int)) { close_hook = hook; }

// The caller must already hold disk_mutex(). Once the name is gone, a late write into the removed
// directory fails with ENOENT instead of bringing the directory back.
void retire_spill_directory_locked(const std::string& dir) { live_spill_directories().erase(dir); }

// Only registers the name; it does not create the directory. It takes disk_mutex() itself, unlike
// retire_spill_directory_locked.
void open_spill_directory(const std::string& dir) {
  std::lock_guard<std::mutex> disk(disk_mutex());
  live_spill_directories().insert(dir);
}

namespace {

// Gives 0 rather than a wrapped, huge number when the clock reads no later than `start`.
uint64_t since(uint64_t start) {
  const uint64_t now = steady_ns();
  return now > start ? now - start : 0;
}

// Error 2, for example, gives "No such file or directory (os error 2)". Callers must pass errno
// before any other call can change it.
SpillIoError os_error(int err) {
  return SpillIoError{SpillIoError::Kind::Os,
                      fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err)};
}

// Writes the lowest byte first whatever the host's byte order: 258 becomes 2, 1 and six zero
// bytes. get_u64 must stay its exact inverse, or stored files become unreadable.
void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

// Turns an exception caught inside a pool job into error text, so that the waiting coroutine gets
// an ordinary failed result.
std::string blocking_job_failure(std::exception_ptr e) {
  return std::string(kBlockingJobFailed) + velmor_base::exception_message(e);
}

// Writes every piece completely with gathered writes of up to IOV_MAX pieces each, retrying
// short and interrupted ones: the small length fields go out in the same calls as the
// buffers beside them.
int write_all(int fd, std::vector<iovec>& pieces) {
  // `at` is the first piece not yet fully written. The pieces are used up on the way, their bases
  // and lengths moving forward, so the vector cannot be written a second time. The result is 0 or
  // an errno value.
  size_t at = 0;
  while (at < pieces.size()) {
    // Empty pieces, such as an empty header, are passed over here. If only empty pieces were
    // handed to writev, it would return 0 and be taken for a lack of progress below.
    if (pieces[at].iov_len == 0) {
      ++at;
      continue;
    }
    // writev refuses a call with more than IOV_MAX pieces, so longer lists go out over several
    // rounds.
    const int n = static_cast<int>(std::min<size_t>(pieces.size() - at, IOV_MAX));
    const ssize_t w = ::writev(fd, pieces.data() + at, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress on non-empty pieces becomes an error; otherwise the loop could spin for ever.
    if (w == 0) return EIO;
    // Steps over what was written. With pieces of 8, 100 and 8 bytes and w = 50, the first is
    // finished, the second moves on by 42 and keeps 58, and the next call starts there.
    size_t left = static_cast<size_t>(w);
    while (left > 0 && at < pieces.size()) {
      const size_t take = std::min(left, pieces[at].iov_len);
      pieces[at].iov_base = static_cast<uint8_t*>(pieces[at].iov_base) + take;
      pieces[at].iov_len -= take;
      left -= take;
      if (pieces[at].iov_len == 0) ++at;
    }
  }
  return 0;
}

// Opens a new spill file. A worker's spill directory deleted under it (by a cleaner of
// temporary files, say) is made again: without it nothing could be spilled any more. One
// the worker removed itself, or any other directory, is not.
int create_spill_file(const std::string& path) {
  // O_EXCL makes the open fail if anything, even a link, already has the name, so write_spill_file
  // unlinks the path first.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  // On failure errno is still the one from open, which the caller turns into the error text. Only
  // a missing directory is handled further.
  if (fd >= 0 || errno != ENOENT) return fd;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return fd;
  const std::string dir = path.substr(0, slash);
  // Reads the set without locking: the caller must hold disk_mutex(), as write_spill_file does.
  if (!live_spill_directories().contains(dir)) {
    // Set again because the allocation and lookup above may have changed errno.
    errno = ENOENT;
    return -1;
  }
  // Only the directory itself: a missing parent is not ours to make.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  VELMOR_WARN("spill", fmt::format("Spill directory {} was deleted under the worker; created it again",
                                   velmor_base::debug_str(dir)));
  // Tried once more only; if the directory vanishes again, the write fails with this errno.
  return ::open(path.c_str(), kFlags, 0600);
}

// File layout: header length, header, buffer count, then for each buffer its length and bytes,
// with all integers as 8 little-endian bytes. A 5-byte header and one 10-byte buffer give 8 + 5 +
// 8 + 8 + 10 = 39 bytes. parse_spill_layout reads the same layout, so both must change together.
velmor_base::Result<SpillWriteTimes, SpillIoError> write_spill_file(const std::string& path,
                                                                    std::span<const uint8_t> header,
                                                                    const std::vector<Frame>& buffers) {
  SpillWriteTimes times;
  const uint64_t wait_start = steady_ns();
  std::lock_guard<std::mutex> disk(disk_mutex());
  // Waiting for other disk work is kept apart, so that write_ns tells only of this file's own
  // writing.
  times.lock_wait_ns = since(wait_start);

  const uint64_t write_start = steady_ns();
  // Created afresh and exclusively: whatever was at the path (a stale file, a planted
  // link) is replaced, never written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(os_error(errno));
  const int fd = create_spill_file(path);
  if (fd < 0) return Err(os_error(errno));
  // A file that failed part way is not left behind for anything to read.
  auto fail = [&path](int err) {
    (void)::unlink(path.c_str());
    // `err` was copied at the call, before unlink could change errno. The descriptor is not closed
    // here: each path that calls this has done so already.
    return Err(os_error(err));
  };

  // Holds all the integers of the file: slot 0 the header length, slot 1 the buffer count, slot 2
  // + i the length of buffer i. The pieces point into it, so it must not be resized before
  // write_all is done.
  std::vector<uint8_t> fields(8 * (2 + buffers.size()));
  std::vector<iovec> iov;
  // An estimate, not a limit: three pieces for the front, then for each buffer its length and two
  // runs. A frame with more runs just grows the vector.
  iov.reserve(3 + 3 * buffers.size());
  // The cast is needed because iovec has no const form; writev only reads the bytes.
  auto add = [&iov](const void* p, size_t n) { iov.push_back(iovec{const_cast<void*>(p), n}); };
  put_u64(fields.data(), header.size());
  add(fields.data(), 8);
  add(header.data(), header.size());
  put_u64(fields.data() + 8, buffers.size());
  add(fields.data() + 8, 8);
  for (size_t i = 0; i < buffers.size(); ++i) {
    // The first 16 bytes of `fields` hold the header length and the count, so the length of buffer
    // 2 lies at 16 + 16 = 32.
    uint8_t* len = fields.data() + 16 + 8 * i;
    put_u64(len, buffers[i].size());
    add(len, 8);
    // A frame may lie in several runs of memory. They go out one after another under the single
    // length above, so no joined copy is needed.
    buffers[i].for_each_run([&](std::span<const uint8_t> run) { add(run.data(), run.size()); });
  }
  if (const int err = write_all(fd, iov); err != 0) {
    ::close(fd);
    return fail(err);
  }

  const uint64_t write_end = steady_ns();
  const bool sync = settings::read_switch("VELMOR_SPILL_FSYNC", settings::Switch::OnlyOne);
  if (sync) {
    int rc;
    do {
      rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Kept because the close that follows may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
  }
  times.fsync_ns = since(write_end);
  // The total covers unlink, open, write and sync; the sync is taken out again. With 10 ms in all
  // and 4 ms of sync, write_ns is 6 ms. The final close is in neither figure.
  times.write_ns = sat_sub(since(write_start), times.fsync_ns);
  // Keeps spilling from growing the page cache of a machine short of memory. Only synced
  // pages are clean and can go at once; on dirty pages the advice would start their
  // writeback on this thread and cost the write several times its own time.
  if (sync) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  // Unsynced, a late write error (a full disk on some file systems) shows first here. EINTR
  // leaves the descriptor closed on Linux: it is not retried.
  if (close_spill_fd(fd) != 0 && errno != EINTR) return fail(errno);
  return times;
}

// Fills `out` from `fd` at `offset`, retrying short and interrupted reads.
int read_into(int fd, uint8_t* out, size_t n, off_t offset, size_t& got) {
  // Returns 0 both when `out` is full and when the file ends early. Only `got` tells the two
  // apart, so the caller must compare it with `n`.
  got = 0;
  while (got < n) {
    // The offset moves on with `got`, so a short read continues behind the bytes already in place.
    // The descriptor's own position is neither used nor changed.
    const ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return 0;
    got += static_cast<size_t>(r);
  }
  return 0;
}

// The whole file in one block, read once into place. The first buffer's raw payload (behind
// the header, the count, its length and its 28-byte frame header) lies 64-byte aligned, so
// the value usually keeps it there.
velmor_base::Result<SharedBytes, SpillIoError> read_whole_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the file type check
  // below then refuses it. O_NOFOLLOW refuses a link as the last part of the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(SpillIoError{SpillIoError::Kind::InvalidData, "not a regular file"});
  }
  // The size is fixed here: bytes appended later are not read, and a file that shrinks meanwhile
  // ends in the "failed to fill whole buffer" error.
  const size_t size = static_cast<size_t>(st.st_size);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The header length is read ahead of the rest because the block's alignment depends on it, and
  // the block must be allocated before the main read.
  uint8_t first[8] = {};
  size_t got = 0;
  int err = read_into(fd, first, std::min<size_t>(8, size), 0, got);
  const uint64_t header_len = got == 8 ? get_u64(first) : 0;
  // The three eights are the header length, the buffer count and the first buffer's length. A
  // 100-byte header gives 100 + 24 + 28 = 152, the offset that is to be aligned. A length not
  // below the file size gives 0, which also keeps the sum from overflowing; the parser reports
  // such a file later.
  const size_t aligned_at = header_len < size ? static_cast<size_t>(header_len) + 8 + 8 + 8 + velmor_comm::kRawHeaderLen : 0;
  ByteBlock out;
  // An empty file skips the allocation and returns an empty block, which parse_spill_layout then
  // refuses for having no header length.
  if (err == 0 && size > 0) {
    out = ByteBlock::allocate(size, aligned_at);
    // The first bytes are copied over, so the second read starts behind them and nothing is read
    // from disk twice.
    std::memcpy(out.data(), first, got);
    size_t rest = 0;
    err = read_into(fd, out.data() + got, size - got, static_cast<off_t>(got), rest);
    got += rest;
  }
  // The file is read once: its pages need not stay cached.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  if (err != 0) return Err(os_error(err));
  if (got < size) return Err(SpillIoError{SpillIoError::Kind::UnexpectedEof, "failed to fill whole buffer"});
  return std::move(out).share();
}

SpillIoError truncated(std::string_view what) {
  return SpillIoError{SpillIoError::Kind::UnexpectedEof, fmt::format("spill file truncated: {}", what)};
}

// Does nothing while tracing is off, so the key is copied to a string only when a span is kept.
// The caller's metadata is built either way.
void record(std::string_view name, uint64_t start, uint64_t end, const TaskKey& key, std::optional<uint64_t> count,
            spans::SpanMetadata metadata) {
  if (!spans::tracing_enabled()) return;
  spans::record_closed_span(name, start, end, count, {std::string(key.view())}, std::move(metadata));
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

velmor_base::Result<SpillWriteTimes, SpillIoError> write_compressed_spill(const std::string& path,
                                                                          std::span<const uint8_t> header,
                                                                          const std::vector<Frame>& buffers) {
  return write_spill_file(path, header, buffers);
}

// Writes the frames as they came, with no compression step, in the same format as
// write_compressed_spill. Either kind of file can thus be read by the same functions.
velmor_base::Result<SpillWriteTimes, SpillIoError> write_received_to_disk(const std::string& path,
                                                                          std::span<const uint8_t> header,
                                                                          const std::vector<Frame>& buffers) {
  return write_spill_file(path, header, buffers);
}

// Finds the parts of a file without decoding them. For the 39-byte file with a 5-byte header and
// one 10-byte buffer, the header is bytes 8 to 12 and the single range is (29, 10). Bytes behind
// the last buffer are ignored.
velmor_base::Result<SpillLayout, SpillIoError> parse_spill_layout(std::span<const uint8_t> file) {
  const uint64_t size = file.size();
  uint64_t pos = 0;
  auto field = [&](uint64_t& v) {
    // `pos` never exceeds `size`, so the subtraction cannot wrap. The length checks below also
    // compare with the remaining bytes instead of adding to `pos`, which a huge stored length
    // could overflow.
    if (size - pos < 8) return false;
    v = get_u64(file.data() + pos);
    pos += 8;
    return true;
  };
  SpillLayout out;
  uint64_t h = 0;
  if (!field(h)) return Err(truncated("no header length"));
  if (h > size - pos) return Err(truncated("header runs past the end"));
  // The header is copied out, while buffers are only noted as ranges; the file's bytes must
  // therefore outlive their use.
  out.header.assign(file.begin() + static_cast<ptrdiff_t>(pos), file.begin() + static_cast<ptrdiff_t>(pos + h));
  pos += h;
  uint64_t n = 0;
  if (!field(n)) return Err(truncated("no buffer count"));
  // Every record needs at least its 8-byte length: a count the bytes cannot hold
  // fails below without reserving for it.
  out.ranges.reserve(static_cast<size_t>(std::min<uint64_t>(n, (size - pos) / 8)));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t len = 0;
    if (!field(len)) return Err(truncated("buffer length runs past the end"));
    if (len > size - pos) return Err(truncated("buffer runs past the end"));
    // The offset counts from the start of the file and points at the buffer itself, behind its
    // length field.
    out.ranges.emplace_back(pos, len);
    pos += len;
  }
  return out;
}

// First stage of an unspill: reads and splits the file but leaves the buffers encoded, so that the
// disk lock is not held while decoding.
velmor_base::Result<FileOnlyRead, SpillIoError> read_file_only(const std::string& path) {
  FileOnlyRead out;
  const uint64_t wait_start = steady_ns();
  // A placeholder, so that the result can be assigned inside the locked block and examined after
  // the lock is released.
  velmor_base::Result<SharedBytes, SpillIoError> file = SharedBytes{};
  uint64_t read_start = 0;
  {
    std::lock_guard<std::mutex> disk(disk_mutex());
    out.lock_wait_ns = since(wait_start);
    read_start = steady_ns();
    file = read_whole_file(path);
  }
  out.read_ns = since(read_start);
  if (!file) return Err(std::move(file).error());
  out.file = std::move(file).value();
  out.file_bytes = out.file.size();
  auto layout = parse_spill_layout(out.file.span());
  if (!layout) return Err(std::move(layout).error());
  out.header = std::move(layout.value().header);
  out.ranges = std::move(layout.value().ranges);
  return out;
}

namespace {

// One stored buffer of a file read whole. While the reader alone holds the file's block
// (`writable`), an LZ4 form made of literals only is decoded where it lies, as a raw frame's
// payload is: the value is then a part of the file's block, not a second copy of it. Stored
// buffers never overlap, so moving the literals of one touches no other.
velmor_comm::DecompressResult decode_stored(const SharedBytes& file, uint8_t* writable, uint64_t off, uint64_t len) {
  // The range must lie inside the file; callers get it from parse_spill_layout or check it first.
  const SharedBytes frame = file.slice(off, len);
  if (writable != nullptr) {
    // Frames of other kinds give no layout and fall through to decompress_shared, as does every
    // frame when the block is shared and `writable` is null.
    if (auto layout = velmor_comm::literal_layout(frame.span(), velmor_comm::kMaxDecompressedFrame)) {
      // The returned start counts from the frame, not from the file, hence the `off + start` in
      // the slice.
      const size_t start = velmor_comm::move_literals(writable + off, *layout, 0);
      return file.slice(off + start, layout->total);
    }
  }
  return velmor_comm::decompress_shared(frame);
}

}  // namespace

// Reads and decodes in one go, stopping short of deserializing. Unlike read_file_only it does not
// take disk_mutex(), so it can run beside a spill write.
velmor_base::Result<SpillFileRead, SpillIoError> read_spill_file_blocking(const std::string& path) {
  SpillFileRead out;
  const uint64_t start = steady_ns();
  auto file = read_whole_file(path);
  out.read_ns = since(start);
  if (!file) return Err(std::move(file).error());
  out.file_bytes = file.value().size();
  auto layout = parse_spill_layout(file.value().span());
  if (!layout) return Err(std::move(layout).error());
  out.value.header = std::move(layout.value().header);
  // Taken only after the file is read, and before the clock starts, so decompress_ns leaves out
  // the wait for other codec work.
  std::lock_guard<std::mutex> codec(codec_mutex());
  const uint64_t dstart = steady_ns();
  out.value.buffers.reserve(layout.value().ranges.size());
  // Asked once, before the loop: decoded buffers may be slices that share the block, so a later
  // call would no longer find a sole holder.
  uint8_t* writable = file.value().sole_block_data();
  for (const auto& [off, len] : layout.value().ranges) {
    auto decoded = decode_stored(file.value(), writable, off, len);
    // One bad buffer fails the whole read; the buffers decoded before it are dropped.
    if (!decoded) return Err(SpillIoError{SpillIoError::Kind::InvalidData, decoded.error().display()});
    out.value.buffers.push_back(std::move(decoded).value());
  }
  out.decompress_ns = since(dstart);
  return out;
}

// The pool and path are taken by value because the coroutine may still be suspended when the
// caller's own copies are gone. An exception in the job comes back as an error of kind Other.
rt::Task<velmor_base::Result<SpillFileRead, SpillIoError>> read_spill_file(std::shared_ptr<rt::BlockingPool> pool,
                                                                          std::string path) {
  auto job = [path = std::move(path)]() -> velmor_base::Result<SpillFileRead, SpillIoError> {
        try {
          return read_spill_file_blocking(path);
        } catch (...) {
          return Err(SpillIoError{SpillIoError::Kind::Other, blocking_job_failure(std::current_exception())});
        }
      };
  auto task = rt::spawn_blocking(*pool, std::move(job));
  co_return co_await std::move(task);
}

// ---- compression and decoding -----------------------------------------------------------------

size_t spill_frame_codec(std::span<const uint8_t> frame) {
  // Gives the codec's index from the frame's leading bytes. A frame too short for a magic, or with
  // none of the known ones, gets 1.
  if (frame.size() < velmor_comm::kMagicLen) return 1;
  auto is = [&](const std::array<uint8_t, velmor_comm::kMagicLen>& magic) {
    return std::equal(magic.begin(), magic.end(), frame.begin());
  };
  // The size is tested first so that frame[16] is not read when the frame ends with its magic. A
  // byte of 1 there gives 4; another value, or no byte, gives 2.
  if (is(velmor_comm::kShuffleMagic)) return frame.size() == velmor_comm::kMagicLen || frame[16] != 1 ? 2 : 4;
  if (is(velmor_comm::kZstdMagic)) return 3;
  if (is(velmor_comm::kRawMagic)) return 0;
  return 1;
}

// Uses up the request: its header and buffers move out or are cleared. The bandwidth is handed to
// compress_frame together with the cost estimates for each buffer.
CompressedSpill compress_spill(PreparedSpill&& request, double disk_bandwidth) {
  CompressedSpill out;
  {
    std::lock_guard<std::mutex> codec(codec_mutex());
    const uint64_t start = steady_ns();
    SerializedValue& v = request.value;
    // Borrowed regions become shared buffers without a copy; their owners go once the
    // frames are written.
    v.adopt_zero_copy_buffers(&out.owners);
    const size_t n = v.buffers.size();
    // Either switch is enough. They are read once for each value, so all its buffers are treated
    // alike, and each still goes through compress_frame to get its frame form.
    const bool off = settings::read_switch("VELMOR_NO_COMPRESS", settings::Switch::OnlyOne) ||
                     settings::read_switch("VELMOR_SPILL_NO_COMPRESS", settings::Switch::OnlyOne);
    const velmor_comm::CompressionEstimates estimates = velmor_comm::cold_estimates();
    uint64_t uncompressed = 0;
    out.buffers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const SharedBytes& data = v.buffers[i];
      // The list of item sizes may be shorter than the list of buffers; a buffer without an entry
      // counts as single bytes.
      const uint8_t itemsize = i < v.buffer_itemsizes.size() ? v.buffer_itemsizes[i] : 1;
      Frame frame = velmor_comm::compress_frame(data, itemsize, off, estimates, disk_bandwidth).frame;
      const size_t c = static_cast<size_t>(velmor_comm::codec_of_frame(frame));
      out.codecs.logical[c] += data.size();
      out.codecs.wire[c] += frame.size();
      out.codecs.count[c] += 1;
      uncompressed += data.size();
      out.compressed_bytes += frame.size();
      out.buffers.push_back(std::move(frame));
    }
    // Buffers that were compressed no longer need their owners: only raw frames hold theirs.
    v.buffers.clear();

    // The header counts here but not in compressed_bytes. A 100-byte header with 1000 bytes of
    // buffers packed into 400 gives 1100 logical and 400 compressed. This must come before the
    // header is moved out below.
    out.logical_bytes = uncompressed + v.header.size();
    out.compress_ns = since(start);
    const uint64_t now = spans::now_ns();
    // The duration was measured with steady_ns, so the span's start is worked out by going back
    // from the span clock's present time.
    record("worker.spill.compress", sat_sub(now, out.compress_ns), now, request.key, out.logical_bytes,
           spans::byte_metadata(out.logical_bytes, out.compressed_bytes));
    out.key = request.key;
    out.path = request.path;
    out.header = std::move(v.header);
    out.serialize_ns = request.serialize_ns;
  }
  // Gives back the bytes counted for the uncompressed value, whose buffers have been cleared. The
  // dispatcher then counts the compressed bytes under a gauge of their own.
  request.gauge.reset();
  return out;
}

// Second stage of an unspill. `file` is taken by value and should be the last reference: if the
// block is shared, its buffers cannot be decoded in place.
velmor_base::Result<DecodedUnspill, std::string> decompress_and_deserialize(
    SharedBytes file, std::span<const uint8_t> header,
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, const DeserializerFn& deserializer,
    const std::shared_ptr<MetricsCounters>& metrics) {
  std::lock_guard<std::mutex> codec(codec_mutex());
  const uint64_t start = steady_ns();
  SerializedValue value;
  value.header.assign(header.begin(), header.end());
  value.buffers.reserve(ranges.size());
  // Starts with the header and grows by each decoded size: a 100-byte header with buffers of 400
  // and 500 bytes gives 1000.
  uint64_t logical = header.size();
  uint8_t* writable = file.sole_block_data();
  for (const auto& [off, len] : ranges) {
    // The offset is tested first, so that the subtraction cannot wrap. In a 39-byte file, offset
    // 29 with length 11 is refused because only 10 bytes remain.
    if (off > file.size() || len > file.size() - off) {
      return Err(std::string(kBlockingJobFailed) + "stored buffer lies outside the file");
    }
    auto decoded = decode_stored(file, writable, off, len);
    if (!decoded) return Err("decompress error: " + decoded.error().display());
    logical += decoded.value().size();
    value.buffers.push_back(std::move(decoded).value());
  }
  DecodedUnspill out;
  out.decompress_ns = since(start);
  out.logical_bytes = logical;
  // Counted before the deserializer runs, so the decoded bytes show in the metrics meanwhile. If
  // it fails, the gauge goes away with `out`.
  out.gauge = CurrentBytes(metrics, CurrentBytesKind::UnspillDecompressed, logical);
  const uint64_t dstart = steady_ns();
  // Runs with codec_mutex() held, so a deserializer must not call back into a function that takes
  // it.
  auto result = deserializer(value);
  out.deserialize_ns = since(dstart);
  if (!result) return Err(std::move(result).error());
  out.value = std::move(result).value();
  return out;
}

// ---- spill pipeline -----------------------------------------------------------------------------

namespace {

// Writes one file at a time, since each job is awaited before the next item is taken. It ends when
// the write queue is closed and drained or when nobody takes outcomes any more.
rt::Task<void> spill_writer(rt::Receiver<CompressedSpill> rx, std::shared_ptr<rt::BlockingPool> pool,
                            rt::Sender<SpillOutcome> outcomes) {
  for (;;) {
    std::optional<CompressedSpill> item = co_await rx.recv();
    if (!item) break;
    // Shared between the job and this coroutine. The job clears the buffers on the pool thread;
    // the coroutine touches the rest only after the job has finished, so no lock is needed.
    auto spill = std::make_shared<CompressedSpill>(std::move(*item));
    auto written_job = [spill]() -> velmor_base::Result<SpillWriteTimes, std::string> {
          try {
            auto r = write_compressed_spill(spill->path, spill->header, spill->buffers);
            // Written or not, the frames are done with: the value's Python owners go now.
            spill->buffers.clear();
            // Must follow the clearing of the frames, because a raw frame still points into its
            // owner's memory.
            velmor_core::release_sole_owners(spill->owners);
            if (!r) {
              return Err(fmt::format("writing {} to {}: {}", velmor_base::escape_line_cut(spill->key.view()),
                                     velmor_base::debug_str(spill->path), r.error().text));
            }
            return r.value();
          } catch (...) {
            return Err(blocking_job_failure(std::current_exception()));
          }
        };
    auto written_task = rt::spawn_blocking(*pool, std::move(written_job));
    auto written = co_await std::move(written_task);
    // The empty error only fills the slot; both branches below replace it.
    SpillOutcome outcome{spill->key, spill->path, Err(std::string())};
    if (!written) {
      outcome.outcome = Err(std::move(written).error());
    } else {
      const SpillWriteTimes t = written.value();
      outcome.outcome = SpillSuccess{spill->logical_bytes, spill->compressed_bytes, spill->serialize_ns,
                                     spill->compress_ns,   t.write_ns,            t.fsync_ns,
                                     spill->codecs};
      const uint64_t now = spans::now_ns();
      // Spans are laid backwards from now. With 30 ms of writing after 20 ms of waiting and now at
      // 100 ms, the write covers 70 to 100 and the wait 50 to 70.
      const uint64_t write_from = sat_sub(now, t.write_ns);
      if (t.lock_wait_ns != 0) {
        record("worker.spill.mutex_wait", sat_sub(write_from, t.lock_wait_ns), write_from, spill->key, std::nullopt, {});
      }
      record("worker.spill.write", write_from, now, spill->key, spill->logical_bytes,
             spans::byte_metadata(spill->logical_bytes, spill->compressed_bytes));
    }
    // The gauge and the frames' holder go before the outcome is pushed, so its receiver sees
    // metrics that no longer count this spill.
    spill->gauge.reset();
    spill.reset();
    // Leaving the loop drops `rx`, which in turn makes the dispatcher's send fail, so both stages
    // stop.
    if (!outcomes.push(std::move(outcome))) {
      VELMOR_DEBUG("spill", "SpillPipeline result channel closed");
      break;
    }
  }
  VELMOR_DEBUG("spill", "SpillPipeline writer exiting");
}

// Compresses one request at a time. A full write queue suspends it, which fills the request queue
// and finally holds back submit().
rt::Task<void> spill_dispatcher(rt::Receiver<PreparedSpill> rx, rt::Sender<CompressedSpill> write_tx,
                                rt::Sender<SpillOutcome> outcomes, std::shared_ptr<rt::BlockingPool> pool,
                                std::shared_ptr<MetricsCounters> metrics, CompressSpillFn compress) {
  for (;;) {
    std::optional<PreparedSpill> request = co_await rx.recv();
    if (!request) break;
    // Read anew for each request, so a changed measurement affects the next value. An override
    // wins over it. Relaxed order is enough for a lone number.
    const double bandwidth =
        disk_bandwidth_override().value_or(metrics->measured_disk_bandwidth.load(std::memory_order_relaxed));
    // The key and path are copied out because the request is moved into the job, and a failure
    // report still needs both.
    const TaskKey key = request->key;
    const std::string path = request->path;
    auto job = std::make_shared<PreparedSpill>(std::move(*request));
    auto compressed_job = [job, bandwidth, compress]() -> velmor_base::Result<CompressedSpill, std::string> {
          try {
            return compress(std::move(*job), bandwidth);
          } catch (...) {
            return Err(blocking_job_failure(std::current_exception()));
          }
        };
    auto compressed_task = rt::spawn_blocking(*pool, std::move(compressed_job));
    auto compressed = co_await std::move(compressed_task);
    job.reset();  // a failed job's gauge goes back here
    if (!compressed) {
      // Reported, or the key would stay "spilling" for ever.
      VELMOR_ERROR("spill", fmt::format("SpillPipeline compress failed: {}", compressed.error()));
      if (!outcomes.push(SpillOutcome{key, path, Err("spill compression failed: " + compressed.error())})) {
        VELMOR_DEBUG("spill", "SpillPipeline result channel closed");
        break;
      }
      // A failed compression ends only this request; the loop goes on to the next.
      continue;
    }
    CompressedSpill c = std::move(compressed).value();
    // Set before the send, so that bytes waiting in the write queue are counted too.
    c.gauge = CurrentBytes(metrics, CurrentBytesKind::SpillCompressed, c.compressed_bytes);
    if (!co_await write_tx.send(std::move(c))) {
      VELMOR_DEBUG("spill", "SpillPipeline write channel closed");
      break;
    }
  }
  VELMOR_DEBUG("spill", "SpillPipeline compress dispatcher exiting");
}

}  // namespace

// Starts both stages and keeps only the request sender. When the last sender is dropped, the
// dispatcher finishes the queued requests and ends, its write sender goes with it, and the writer
// then drains its queue and ends as well.
SpillPipeline SpillPipeline::create(const rt::Executor& executor, std::shared_ptr<rt::BlockingPool> pool,
                                    rt::Sender<SpillOutcome> outcomes, std::shared_ptr<MetricsCounters> metrics,
                                    CompressSpillFn compress) {
  // The two capacities bound the memory held: 8 waiting requests, 1 in the dispatcher, 8 waiting
  // writes and 1 being written make at most 18 accepted values.
  auto [req_tx, req_rx] = rt::make_queue<PreparedSpill>(8);
  auto [write_tx, write_rx] = rt::make_queue<CompressedSpill>(8);
  // The writer gets copies of the pool and the outcome sender, because the next call moves the
  // originals away. Both stages need the sender: compression failures are reported by the
  // dispatcher.
  rt::spawn_detached(executor, spill_writer(std::move(write_rx), pool, outcomes));
  rt::spawn_detached(executor, spill_dispatcher(std::move(req_rx), std::move(write_tx), std::move(outcomes),
                                                std::move(pool), std::move(metrics), compress));
  return SpillPipeline{std::move(req_tx)};
}

// Waits while the request queue is full, and gives false when the dispatcher has ended, in which
// case no outcome will follow.
rt::Task<bool> SpillPipeline::submit(PreparedSpill request) { co_return co_await requests.send(std::move(request)); }

// ---- unspill pipeline ---------------------------------------------------------------------------

namespace {

// Reads one file at a time and reports read failures itself; successful reads go on to the
// decompressor, which pushes their results.
rt::Task<void> unspill_reader(rt::Receiver<PreparedUnspill> rx, rt::Sender<ReadUnspill> decode_tx,
                              rt::Sender<UnspillResult> results, std::shared_ptr<rt::BlockingPool> pool,
                              std::shared_ptr<MetricsCounters> metrics) {
  for (;;) {
    std::optional<PreparedUnspill> request = co_await rx.recv();
    if (!request) break;
    // Taken before the job is queued, so the result's time span includes waiting for a pool thread
    // and for the disk lock.
    const uint64_t started = spans::now_ns();
    auto read_job = [path = request->path]() -> velmor_base::Result<FileOnlyRead, SpillIoError> {
          try {
            return read_file_only(path);
          } catch (...) {
            return Err(SpillIoError{SpillIoError::Kind::Other, blocking_job_failure(std::current_exception())});
          }
        };
    auto read_task = rt::spawn_blocking(*pool, std::move(read_job));
    auto read = co_await std::move(read_task);
    if (!read) {
      const std::string& text = read.error().text;
      VELMOR_ERROR("spill", fmt::format("UnspillPipeline read failed for {}: {}", request->key.view(), text));
      // The key's only result for this request: a failed read never reaches the decompressor.
      UnspillResult failed{request->key, Err(text)};
      failed.started_ns = started;
      failed.finished_ns = spans::now_ns();
      (void)results.push(std::move(failed));
      continue;
    }
    FileOnlyRead r = std::move(read).value();
    const uint64_t now = spans::now_ns();
    const uint64_t read_from = sat_sub(now, r.read_ns);
    if (r.lock_wait_ns != 0) {
      record("worker.unspill.mutex_wait", sat_sub(read_from, r.lock_wait_ns), read_from, request->key, std::nullopt,
             {});
    }
    record("worker.unspill.read", read_from, now, request->key, r.file_bytes,
           {{"compressed_bytes", std::to_string(r.file_bytes)}});
    ReadUnspill item;
    item.key = request->key;
    item.file = std::move(r.file);
    item.header = std::move(r.header);
    item.ranges = std::move(r.ranges);
    item.read_ns = r.read_ns;
    item.file_bytes = r.file_bytes;
    item.started_ns = started;
    // Counts the encoded file from here until the decompressor is done with it, including its time
    // in the queue.
    item.gauge = CurrentBytes(metrics, CurrentBytesKind::UnspillCurrentCompressed, r.file_bytes);
    if (!co_await decode_tx.send(std::move(item))) {
      VELMOR_DEBUG("spill", "UnspillPipeline decompress channel closed");
      break;
    }
  }
  VELMOR_DEBUG("spill", "UnspillPipeline reader exiting");
}

// Decodes and deserializes one item at a time, and ends when the decode queue is closed and
// drained or the result channel is closed.
rt::Task<void> unspill_decompressor(rt::Receiver<ReadUnspill> rx, rt::Sender<UnspillResult> results,
                                    std::shared_ptr<rt::BlockingPool> pool, DeserializerHook deserializer,
                                    std::shared_ptr<MetricsCounters> metrics) {
  for (;;) {
    std::optional<ReadUnspill> next = co_await rx.recv();
    if (!next) break;
    // Keeps the key, sizes and times for the coroutine while the job takes the file's bytes away.
    auto item = std::make_shared<ReadUnspill>(std::move(*next));
    auto decoded_job = [item, deserializer, metrics]() -> velmor_base::Result<DecodedUnspill, std::string> {
          try {
            // The file's bytes go to the job alone: stored buffers may be decoded where they lie.
            return decompress_and_deserialize(std::move(item->file), item->header, item->ranges, *deserializer,
                                              metrics);
          } catch (...) {
            return Err(blocking_job_failure(std::current_exception()));
          }
        };
    auto decoded_task = rt::spawn_blocking(*pool, std::move(decoded_job));
    auto decoded = co_await std::move(decoded_task);
    const uint64_t now = spans::now_ns();
    UnspillResult result{item->key, Err(std::string())};
    if (!decoded) {
      result.result = Err(std::move(decoded).error());
      // A failed decode gets equal start and finish times, so it shows no duration, unlike a
      // failed read, which keeps its real start.
      result.started_ns = now;
      result.finished_ns = now;
    } else {
      DecodedUnspill d = std::move(decoded).value();
      // The job decodes first and deserializes last, so the deserialize span ends now and the
      // decompress span ends where it begins.
      const uint64_t deser_from = sat_sub(now, d.deserialize_ns);
      record("worker.unspill.decompress", sat_sub(deser_from, d.decompress_ns), deser_from, item->key, d.logical_bytes,
             spans::byte_metadata(d.logical_bytes, item->file_bytes));
      record("worker.unspill.deserialize", deser_from, now, item->key, d.logical_bytes, {});
      // An empty file would divide by zero and counts as 1.0 instead. 3000 bytes from a 1000-byte
      // file log as 3.0x.
      const double ratio = item->file_bytes == 0 ? 1.0
                                                 : static_cast<double>(d.logical_bytes) /
                                                       static_cast<double>(item->file_bytes);
      VELMOR_DEBUG("spill",
                   fmt::format("Unspilled {} from disk: {} <- {} ({:.1f}x) in {:.1f}ms (read: {:.1f}ms, decompress: "
                               "{:.1f}ms, deser: {:.1f}ms)",
                               item->key.view(), format_bytes(static_cast<int64_t>(d.logical_bytes)),
                               format_bytes(static_cast<int64_t>(item->file_bytes)), ratio,
                               ms(item->read_ns + d.decompress_ns + d.deserialize_ns), ms(item->read_ns),
                               ms(d.decompress_ns), ms(d.deserialize_ns)));
      result.result = std::move(d.value);
      // The gauge travels with the value, so the decoded bytes stay counted until the receiver
      // lets the result go.
      result.gauge = std::move(d.gauge);
      result.started_ns = item->started_ns;
      result.finished_ns = now;
      result.logical_bytes = d.logical_bytes;
      result.compressed_bytes = item->file_bytes;
      result.read_ns = item->read_ns;
      result.decompress_ns = d.decompress_ns;
      result.deserialize_ns = d.deserialize_ns;
    }
    // The encoded bytes are given back before the result is pushed, so its receiver no longer sees
    // them counted.
    item->gauge.reset();
    item.reset();
    if (!results.push(std::move(result))) {
      VELMOR_DEBUG("spill", "UnspillPipeline result channel closed");
      break;
    }
  }
  VELMOR_DEBUG("spill", "UnspillPipeline decompressor exiting");
}

}  // namespace

// Built like the spill pipeline: dropping the last request sender ends the reader, whose decode
// sender then goes and lets the decompressor finish.
UnspillPipeline UnspillPipeline::create(const rt::Executor& executor, std::shared_ptr<rt::BlockingPool> pool,
                                        DeserializerHook deserializer, std::shared_ptr<MetricsCounters> metrics,
                                        rt::Sender<UnspillResult> results) {
  auto [req_tx, req_rx] = rt::make_queue<PreparedUnspill>(8);
  // Bounds the files held in memory: 8 waiting, 1 with the reader and 1 being decoded.
  auto [decode_tx, decode_rx] = rt::make_queue<ReadUnspill>(8);
  // Takes copies of the result sender, pool and metrics, since the reader's start below moves the
  // originals.
  rt::spawn_detached(executor, unspill_decompressor(std::move(decode_rx), results, pool, std::move(deserializer),
                                                    metrics));
  rt::spawn_detached(executor, unspill_reader(std::move(req_rx), std::move(decode_tx), std::move(results),
                                              std::move(pool), std::move(metrics)));
  return UnspillPipeline{std::move(req_tx)};
}

// Waits while 8 requests are queued; false means the reader has ended and no result will come for
// this request.
rt::Task<bool> UnspillPipeline::submit(PreparedUnspill request) {
  co_return co_await requests.send(std::move(request));
}

}  // namespace velmor_worker
