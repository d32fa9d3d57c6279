// StreamComm: one message connection over one AsyncStream.

// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is inlined into its
// caller and warns of a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/sync.hpp"
#include "base/text.hpp"
#include "comm/tcp_internal.hpp"
#include "core/encoding.hpp"
#include "core/keys.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
namespace rt = velmor_base::rt;
namespace spans = velmor_core::spans;
using velmor_base::Err;
using velmor_base::Ok;

AsyncStream::~AsyncStream() = default;

Task<IoResult<std::size_t>> AsyncStream::read_some_then(std::span<std::uint8_t> buf, std::span<std::uint8_t>,
                                                        asio::cancellation_slot cancel) {
  return read_some(buf, cancel);
}

namespace {

namespace settings = velmor_base::settings;

std::uint64_t preregistration_frame_limit() {
  static constinit settings::Once<std::uint64_t> limit{[] {
    return settings::read_u64("VELMOR_PREREGISTRATION_FRAME_LIMIT", kDefaultPreregistrationFrameLimit, 1,
                              kMaxFrameBuffer, settings::Warn::Yes);
  }};
  return limit.get();
}

std::uint64_t unregistered_bytes_limit() {
  static constinit settings::Once<std::uint64_t> limit{[] {
    return settings::read_u64("VELMOR_UNREGISTERED_BYTES_LIMIT", kDefaultUnregisteredBytesLimit, 1, kMaxFrameBuffer,
                              settings::Warn::Yes);
  }};
  return limit.get();
}

std::atomic<std::uint64_t> g_unregistered_held{0};

std::optional<settings::Duration> frame_stall_timeout() {
  static constinit settings::Once<std::optional<settings::Duration>> timeout{
      []() -> std::optional<settings::Duration> {
        auto d = settings::read_duration("VELMOR_FRAME_STALL_TIMEOUT", kDefaultFrameStallTimeout, settings::Warn::Yes);
        if (d.is_zero()) return std::nullopt;
        return d;
      }};
  return timeout.get();
}

}  // namespace

struct StreamComm::State {
  State(std::shared_ptr<AsyncStream> stream, PeerSide side)
      : home(stream->executor()),
        read_half(stream),
        buf(std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_SIZE)),
        write_half(std::move(stream)),
        frame_limit(side == PeerSide::Accepted ? preregistration_frame_limit() : 0),
        stall_timeout(frame_stall_timeout()) {}

  rt::Executor home;
  rt::AsyncMutex reader;
  rt::AsyncMutex writer;
  // Read half: the stream and the read buffer; touched only with `reader` held.
  std::shared_ptr<AsyncStream> read_half;
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t pos = 0;
  std::size_t fill = 0;
  // Write half; touched only with `writer` held.
  std::shared_ptr<AsyncStream> write_half;
  std::atomic<bool> closed{false};
  // Aborts the read in progress; emitted on the home loop only.
  asio::cancellation_signal read_cancel;
  // The most bytes one frame may declare while an accepted peer has not registered; 0 once
  // it has, and for connections this side dialled.
  std::atomic<std::uint64_t> frame_limit;
  // How long a registered peer may send nothing in the middle of a frame.
  std::optional<velmor_base::settings::Duration> stall_timeout;
  // Reader-held: whether a frame is under way, the bytes it has declared so far, and those
  // of its storage counted against what unregistered peers may hold together.
  bool in_frame = false;
  std::uint64_t frame_declared = 0;
  std::uint64_t charged = 0;
  // Whether the peer has sent a single byte yet.
  std::atomic<bool> heard{false};
};

namespace {

using State = StreamComm::State;
using StatePtr = std::shared_ptr<State>;

struct OutField {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  const char* ctx = "";
};

void put_be(std::uint8_t* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
std::uint64_t get_be(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

CommError closed_error() { return CommError::channel_closed(); }

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// ---------------------------------------------------------------------------
// Reading (reader held, on the home loop).

// Reads of at least this many bytes beyond what the read buffer holds go straight to
// their destination instead of through the buffer.
constexpr std::size_t kDirectReadMin = std::size_t{64} << 10;

constexpr std::string_view kPreregistrationRefusal = "exceeds the pre-registration limit";
constexpr std::string_view kUnregisteredBytesRefusal = "awaiting registration would hold more than their share";
// Compressed payloads that decode to more than this are decoded on the transfer pool, so the
// loop never spends long on one.
constexpr std::uint64_t kLoopDecodeMax = std::uint64_t{4} << 20;

std::size_t buffered(const State& s) { return s.fill - s.pos; }

// "90s", "1500ms": the whole-number forms the stall setting takes.
std::string duration_text(const velmor_base::settings::Duration& d) {
  if (d.nanos == 0) return fmt::format("{}s", d.secs);
  return fmt::format("{}ms", d.secs * 1000 + d.nanos / 1'000'000u);
}

// A frame under way: the reader counts the bytes it declares against the pre-registration
// limit and watches for a peer that stops sending in its middle.
struct FrameScope {
  explicit FrameScope(State& st) : s(st) {
    s.in_frame = true;
    s.frame_declared = 1;  // the kind byte
  }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  ~FrameScope() {
    s.in_frame = false;
    s.frame_declared = 0;
    g_unregistered_held.fetch_sub(s.charged, std::memory_order_relaxed);
    s.charged = 0;
  }
  State& s;
};

// Counts `n` more declared bytes of the frame being read. Before the peer has registered,
// a frame beyond the limit is refused before anything is allocated for it.
CommResult<void> declare(State& s, std::uint64_t n) {
  s.frame_declared = n > UINT64_MAX - s.frame_declared ? UINT64_MAX : s.frame_declared + n;
  const std::uint64_t limit = s.frame_limit.load(std::memory_order_relaxed);
  if (limit != 0 && s.frame_declared > limit)
    return Err(CommError::serialization(
        fmt::format("frame of {} bytes {} of {} bytes", s.frame_declared, kPreregistrationRefusal, limit)));
  return Ok();
}

// Counts `n` more bytes of storage of an unregistered peer's frame against what all of them
// may hold together; past it the frame is refused.
CommResult<void> charge(State& s, std::uint64_t n) {
  const std::uint64_t limit = unregistered_bytes_limit();
  const std::uint64_t held = g_unregistered_held.fetch_add(n, std::memory_order_relaxed) + n;
  if (held > limit) {
    g_unregistered_held.fetch_sub(n, std::memory_order_relaxed);
    return Err(CommError::serialization(
        fmt::format("frame refused: frames of peers {} of {} bytes", kUnregisteredBytesRefusal, limit)));
  }
  s.charged += n;
  return Ok();
}

// One read from the stream into `dst`, and what follows into `then` where the stream can. The
// read is aborted by close (ChannelClosed), by a registered peer that sends nothing for the
// stall timeout in the middle of a frame (Io), and by the awaiting task's own cancellation
// (thrown, as every cancelled wait is).
Task<CommResult<std::size_t>> read_raw(State& s, std::span<std::uint8_t> dst, std::span<std::uint8_t> then = {}) {
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected())
    outer.assign([sig = &s.read_cancel](asio::cancellation_type t) { sig->emit(t); });
  std::optional<asio::steady_timer> watchdog;
  std::shared_ptr<tcp_detail::StallWatch> watch;
  if (s.in_frame && s.frame_limit.load(std::memory_order_relaxed) == 0 && s.stall_timeout) {
    watchdog.emplace(s.home, s.stall_timeout->to_chrono());
    watch = std::make_shared<tcp_detail::StallWatch>(
        [sig = &s.read_cancel] { sig->emit(asio::cancellation_type::all); });
    // Runs on the home loop and may outlive the read: past its end it touches nothing.
    watchdog->async_wait([watch](const boost::system::error_code& ec) { watch->on_timer(!ec); });
  }
  std::shared_ptr<AsyncStream> stream = s.read_half;
  // One awaited call: the awaitable is picked first, since g++ 12 destroys the result of a
  // co_await inside a conditional expression twice.
  auto reading = then.empty() ? stream->read_some(dst, s.read_cancel.slot())
                              : stream->read_some_then(dst, then, s.read_cancel.slot());
  auto r = co_await std::move(reading);
  if (watchdog) {
    watch->read_over();
    watchdog->cancel();
  }
  // A completed operation leaves its handler in a slot bound by hand: clear it so a
  // later close does not reach into an operation that is gone.
  s.read_cancel.slot().clear();
  if (outer.is_connected()) outer.clear();
  if (!r.ok()) {
    if (s.closed.load()) co_return Err(closed_error());
    if (watch && watch->stalled())
      co_return Err(CommError::io(fmt::format("peer sent nothing for {} in the middle of a frame",
                                              duration_text(*s.stall_timeout))));
    if (r.error().code == ECANCELED) throw_cancelled();
    co_return Err(CommError::io(r.error().text));
  }
  if (*r == 0) co_return Err(CommError::io("early eof"));
  s.heard.store(true, std::memory_order_relaxed);
  co_return *r;
}

// Exactly n bytes into dst, through the read buffer; once the buffer is empty, reads of at
// least kDirectReadMin go straight to dst. With `ahead`, every read goes straight to dst and
// takes up to `ahead` bytes that follow into the read buffer in the same call (the next small
// header, which then costs no read of its own, while no byte of dst passes the buffer).
Task<CommResult<void>> read_exact_or_closed(State& s, std::uint8_t* dst, std::size_t n, std::size_t ahead = 0) {
  std::size_t got = 0;
  while (got < n) {
    if (s.pos < s.fill) {
      const std::size_t k = std::min(n - got, s.fill - s.pos);
      std::memcpy(dst + got, s.buf.get() + s.pos, k);
      s.pos += k;
      got += k;
      continue;
    }
    // Tested right before every wait, on the loop that runs close's abort: a close is
    // either seen here or aborts the wait that follows.
    if (s.closed.load() || !s.read_half) co_return Err(closed_error());
    const std::size_t want = n - got;
    if (want >= kDirectReadMin || ahead != 0) {
      auto r = co_await read_raw(s, std::span<std::uint8_t>(dst + got, want),
                                 std::span<std::uint8_t>(s.buf.get(), std::min(ahead, READ_BUFFER_SIZE)));
      if (!r.ok()) co_return Err(std::move(r).error());
      got += std::min(*r, want);
      s.pos = 0;
      s.fill = *r - std::min(*r, want);
    } else {
      auto r = co_await read_raw(s, std::span<std::uint8_t>(s.buf.get(), READ_BUFFER_SIZE));
      if (!r.ok()) co_return Err(std::move(r).error());
      s.pos = 0;
      s.fill = *r;
    }
  }
  BYTES_READ.fetch_add(n, std::memory_order_relaxed);
  co_return Ok();
}

Task<CommResult<std::uint64_t>> read_be(State& s, int width) {
  std::uint8_t b[8];
  auto r = co_await read_exact_or_closed(s, b, static_cast<std::size_t>(width));
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return get_be(b, width);
}

// Bytes of a large block faulted in ahead of each read into it.
constexpr std::size_t kFaultAhead = std::size_t{16} << 20;

// n declared bytes into one block. From a registered peer (or one this side dialled) the
// block is allocated at once at its announced size and large reads go straight into it; its
// pages are faulted in a window at a time just ahead of the bytes, so a peer that announces
// much and sends little costs address space, not memory. Before registration it grows with
// what has arrived, never more than one read step ahead of it, and what lies beyond the
// first step counts against what all unregistered peers may hold. data() + aligned_at lies
// 64-byte aligned.
Task<CommResult<ByteBlock>> read_block(State& s, std::uint64_t n, std::size_t aligned_at) {
  if (n == 0) co_return ByteBlock{};
  ByteBlock b;
  const bool whole = s.frame_limit.load(std::memory_order_relaxed) == 0;
  try {
    b = ByteBlock::allocate(static_cast<std::size_t>(whole ? n : std::min<std::uint64_t>(n, READ_BUFFER_SIZE)),
                            aligned_at, ByteBlock::Fault::AsWritten);
  } catch (const std::bad_alloc&) {
    co_return Err(CommError::io(fmt::format("cannot allocate {} bytes for a frame", n)));
  }
  if (whole) {
    for (std::size_t at = 0; at < b.size();) {
      const std::size_t step = std::min(kFaultAhead, b.size() - at);
      b.prepare(at, step);
      auto r = co_await read_exact_or_closed(s, b.data() + at, step);
      if (!r.ok()) co_return Err(std::move(r).error());
      at += step;
    }
    co_return b;
  }
  std::size_t got = 0;
  for (;;) {
    auto r = co_await read_exact_or_closed(s, b.data() + got, b.size() - got);
    if (!r.ok()) co_return Err(std::move(r).error());
    got = b.size();
    if (got == n) co_return b;
    const std::size_t next = static_cast<std::size_t>(std::min<std::uint64_t>(n, 2 * got));
    if (auto c = charge(s, next - got); !c.ok()) co_return Err(std::move(c).error());
    ByteBlock bigger = ByteBlock::allocate(next, aligned_at);
    std::memcpy(bigger.data(), b.data(), got);
    b = std::move(bigger);
  }
}

CommError over_limit(std::string_view field, std::uint64_t n, std::uint64_t max) {
  return CommError::serialization(fmt::format("{} {} exceeds the limit of {}", field, n, max));
}

// A u32 length and that many bytes of UTF-8.
Task<CommResult<TaskKey>> read_text(State& s, const char* field) {
  auto n = co_await read_be(s, 4);
  if (!n.ok()) co_return Err(std::move(n).error());
  if (*n > kMaxFrameText) co_return Err(over_limit(fmt::format("{} length", field), *n, kMaxFrameText));
  if (auto d = declare(s, 4 + *n); !d.ok()) co_return Err(std::move(d).error());
  auto block = co_await read_block(s, *n, 0);
  if (!block.ok()) co_return Err(std::move(block).error());
  std::string_view text(reinterpret_cast<const char*>(block->data()), block->size());
  auto valid = velmor_base::validate_utf8(text);
  if (!valid.ok()) co_return Err(CommError::serialization(velmor_base::utf8_error_text(valid.error())));
  co_return TaskKey(text);
}

// The body of a kind-1 frame, buffers still compressed. Each key's positive nbytes is
// counted in the gauge as soon as it is read; the record gives it back if it is dropped,
// so a failed or abandoned read gives it back too. Each buffer lands in a block of its
// own, placed so that a raw frame's payload lies aligned.
Task<CommResult<CompressedReceiveData>> read_receive_data_compressed(State& s, tcp_detail::InlineRead* inline_read) {
  // A registration is a message: a transfer, whose buffers may decode to far more than
  // they take on the wire, is never taken from a peer that has not registered.
  if (s.frame_limit.load(std::memory_order_relaxed) != 0)
    co_return Err(CommError::serialization(
        fmt::format("a data transfer frame {}: no transfer is taken before registration", kPreregistrationRefusal)));
  const std::uint64_t read_start = spans::now_ns();
  CompressedReceiveData rec;
  auto target = co_await read_text(s, "ReceiveData target");
  if (!target.ok()) co_return Err(std::move(target).error());
  rec.target = std::move(target).value();
  auto source = co_await read_text(s, "ReceiveData source");
  if (!source.ok()) co_return Err(std::move(source).error());
  rec.source = std::move(source).value();
  if (auto d = declare(s, 3 * 8 + 4); !d.ok()) co_return Err(std::move(d).error());
  std::uint64_t* times[] = {&rec.send_start_ns, &rec.write_start_ns, &rec.metrics_epoch};
  for (std::uint64_t* t : times) {
    auto v = co_await read_be(s, 8);
    if (!v.ok()) co_return Err(std::move(v).error());
    *t = *v;
  }
  auto count = co_await read_be(s, 4);
  if (!count.ok()) co_return Err(std::move(count).error());
  rec.keys.reserve(std::min<std::uint64_t>(*count, kMaxReservedKeys));
  std::uint64_t wire = 0;
  for (std::uint64_t k = 0; k < *count; ++k) {
    KeyData kd;
    TaskKey* names[] = {&kd.key, &kd.consumer_prefix, &kd.consumer_group, &kd.source_group};
    const char* fields[] = {"ReceiveData key", "ReceiveData consumer prefix", "ReceiveData consumer group",
                            "ReceiveData source group"};
    for (int i = 0; i < 4; ++i) {
      auto t = co_await read_text(s, fields[i]);
      if (!t.ok()) co_return Err(std::move(t).error());
      *names[i] = std::move(t).value();
    }
    auto hlen = co_await read_be(s, 4);
    if (!hlen.ok()) co_return Err(std::move(hlen).error());
    if (auto d = declare(s, 4 + *hlen + 8 + 4); !d.ok()) co_return Err(std::move(d).error());
    auto header = co_await read_block(s, *hlen, 0);
    if (!header.ok()) co_return Err(std::move(header).error());
    kd.header.assign(header->data(), header->data() + header->size());
    wire += kd.header.size();
    auto nbytes = co_await read_be(s, 8);
    if (!nbytes.ok()) co_return Err(std::move(nbytes).error());
    kd.nbytes = static_cast<std::int64_t>(*nbytes);
    rec.inflight.add(kd.nbytes);
    auto bcount = co_await read_be(s, 4);
    if (!bcount.ok()) co_return Err(std::move(bcount).error());
    kd.buffers.reserve(std::min<std::uint64_t>(*bcount, kMaxReservedBuffers));
    for (std::uint64_t b = 0; b < *bcount; ++b) {
      auto blen = co_await read_be(s, 8);
      if (!blen.ok()) co_return Err(std::move(blen).error());
      if (*blen > kMaxFrameBuffer) co_return Err(over_limit("ReceiveData buffer length", *blen, kMaxFrameBuffer));
      if (auto d = declare(s, 8 + *blen); !d.ok()) co_return Err(std::move(d).error());
      auto buf = co_await read_block(s, *blen, kRawHeaderLen);
      if (!buf.ok()) co_return Err(std::move(buf).error());
      wire += buf->size();
      kd.buffers.push_back(std::move(buf).value().share());
    }
    rec.keys.push_back(std::move(kd));
  }
  rec.read_done_ns = spans::now_ns();
  if (inline_read) {
    inline_read->read_start_ns = read_start;
    inline_read->read_end_ns = rec.read_done_ns;
  } else if (spans::tracing_enabled()) {
    std::vector<std::string> keys;
    std::string prefixes;
    for (std::size_t i = 0; i < rec.keys.size(); ++i) {
      keys.emplace_back(rec.keys[i].key.view());
      if (i) prefixes += ',';
      prefixes += rec.keys[i].consumer_prefix.view();
    }
    spans::SpanMetadata md;
    md.emplace_back("compressed_bytes", std::to_string(wire));
    md.emplace_back("consumer_prefixes", std::move(prefixes));
    spans::record_closed_span("tcp.recv.read", read_start, rec.read_done_ns, std::nullopt, std::move(keys),
                            std::move(md));
  }
  co_return rec;
}

CommResult<Message> decode_plain(ByteView payload) {
  auto m = velmor_core::decode_message(payload);
  if (!m.ok()) return Err(CommError::serialization(m.error().text));
  return std::move(m).value();
}

// A kind-2 payload decoding to at most `limit` bytes. Before registration (`prereg`, the
// frame limit, not 0) one that declares more is refused as a frame over that limit.
CommResult<Message> decode_compressed(ByteView payload, std::uint64_t limit, std::uint64_t prereg) {
  auto d = decompress(payload, limit);
  if (!d.ok()) {
    if (d.error().kind == DecompressError::Kind::TooLarge && prereg != 0)
      return Err(CommError::serialization(
          fmt::format("compressed frame {} of {} bytes: {}", kPreregistrationRefusal, prereg, d.error().text)));
    return Err(CommError::serialization("LZ4 decompress: " + d.error().display()));
  }
  return decode_plain(d->span());
}

// A payload decoded on the loop, or none when it decodes to more than the loop takes on.
std::optional<CommResult<Message>> decode_on_loop(const State& s, std::uint8_t kind, ByteView payload) {
  if (kind != KIND_COMPRESSED_MESSAGE) return decode_plain(payload);
  const std::uint64_t prereg = s.frame_limit.load(std::memory_order_relaxed);
  if (prereg != 0 && prereg <= kLoopDecodeMax) return decode_compressed(payload, prereg, prereg);
  auto d = decompress(payload, kLoopDecodeMax);
  if (!d.ok() && d.error().kind == DecompressError::Kind::TooLarge) return std::nullopt;
  if (!d.ok()) return Err(CommError::serialization("LZ4 decompress: " + d.error().display()));
  return decode_plain(d->span());
}

// A registered peer's raw frame, decoded where it arrived: large value buffers stay parts of
// the received block (a value of a GiB is held once, not three times); none for any other
// payload.
std::optional<CommResult<Message>> decode_raw_in_place(const SharedBytes& payload, std::uint64_t prereg) {
  if (prereg != 0 || payload.size() < kRawHeaderLen || codec_of_frame(payload) != CompressionCodec::Raw) return std::nullopt;
  auto body = decompress_frame(
      Frame{payload.slice(0, kRawHeaderLen), payload.slice(kRawHeaderLen, payload.size() - kRawHeaderLen)});
  if (!body.ok()) return Err(CommError::serialization("LZ4 decompress: " + body.error().display()));
  auto m = velmor_core::decode_message_shared(*body);
  if (!m.ok()) return Err(CommError::serialization(m.error().text));
  return std::move(m).value();
}

// Where a raw frame's first large value buffer will lie in its payload, from the part of it
// already read: the payload's block is placed so that this buffer lies aligned, and arrays
// are rebuilt over it in place. 0 when unknown.
std::size_t large_buffer_at(const State& s, std::uint8_t kind, std::uint64_t n) {
  if (kind != KIND_COMPRESSED_MESSAGE || s.frame_limit.load(std::memory_order_relaxed) != 0) return 0;
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(buffered(s), n));
  const ByteView prefix(s.buf.get() + s.pos, have);
  if (have <= kRawHeaderLen || codec_of_frame(prefix) != CompressionCodec::Raw) return 0;
  auto at = velmor_core::first_large_buffer_offset(prefix.subspan(kRawHeaderLen));
  return at ? kRawHeaderLen + *at : 0;
}

// Decodes a compressed message on the transfer pool; the job owns its payload.
struct DecodeJob final : tcp_detail::PoolJob {
  DecodeJob(SharedBytes p, std::uint64_t prereg, bool decoded) : payload(std::move(p)), prereg(prereg), decoded(decoded) {}
  SharedBytes payload;
  std::uint64_t prereg;
  bool decoded;
  std::optional<CommResult<Message>> out;
  void run() override {
    try {
      if (decoded) {
        auto m = velmor_core::decode_message_shared(payload);
        if (m.ok())
          out.emplace(std::move(m).value());
        else
          out.emplace(Err(CommError::serialization(m.error().text)));
        payload = {};
        return;
      }
      if (auto m = decode_raw_in_place(payload, prereg)) {
        out.emplace(std::move(*m));
        payload = {};
        return;
      }
      out.emplace(decode_compressed(payload.span(), prereg != 0 ? prereg : kMaxDecompressedFrame, prereg));
    } catch (const std::bad_alloc&) {
      out.emplace(Err(CommError::io("cannot allocate the decompressed message")));
    }
    payload = {};
  }
};

// `decoded`: the payload is the message's encoding already, not a compression frame.
Task<CommResult<Message>> decode_on_pool(const State& s, SharedBytes payload, bool decoded = false) {
  tcp_detail::PoolJobRef<DecodeJob> job(
      new DecodeJob(std::move(payload), s.frame_limit.load(std::memory_order_relaxed), decoded));
  co_await tcp_detail::run_on_transfer_pool(&*job);
  co_return std::move(*job->out);
}

// ---------------------------------------------------------------------------
// The LZ4 form made of literals only, read where its bytes belong.
//
// A value its owner may still write comes in that form: u32 block count, then per block a u32
// size, a u32 length, the literal-length header and the literals. Read whole and decoded
// afterwards, every block's literals must then be moved to the front of the frame, a second
// pass over all its bytes; read block by block, each block's literals land at once where the
// decoded payload wants them, and the small header behind them comes in the same read.

std::atomic<std::uint64_t> g_literal_read_min{kLoopDecodeMax};

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void store_le32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Whether `head` is the literal-length header of a block of `len` literals, the one way the
// format writes it (a token, then bytes of 255 and a last one below 255).
bool is_literal_header(ByteView head, std::uint64_t len) {
  if (head.size() != literal_block_header_len(len) || head[0] != std::min<std::uint64_t>(len, 15) << 4) return false;
  if (len < 15) return true;
  for (std::size_t i = 1; i + 1 < head.size(); ++i)
    if (head[i] != 255) return false;
  return head.back() == (len - 15) % 255;
}

// A frame being read block by block.
struct LiteralRead {
  std::size_t n = 0;         // the frame's length
  std::size_t consumed = 0;  // its bytes read so far
  ByteBlock out;             // n bytes: the payload from offset 0, or the frame put back together
  std::size_t filled = 0;    // payload bytes in `out`
  std::size_t faulted = 0;   // bytes of `out` faulted in
  std::vector<std::uint32_t> lens;  // the literals of each block read whole
  // The block under way: bytes of it read (0, 8 or 8 + its header), its size and length
  // fields, its header.
  std::size_t partial = 0;
  std::uint8_t fields[8] = {};
  Bytes head;
};

CommResult<void> allocate_out(LiteralRead& r, std::size_t aligned_at) {
  try {
    r.out = ByteBlock::allocate(r.n, aligned_at, ByteBlock::Fault::AsWritten);
  } catch (const std::bad_alloc&) {
    return Err(CommError::io(fmt::format("cannot allocate {} bytes for a frame", r.n)));
  }
  return Ok();
}

// `len` bytes into `out` at `at`, its pages faulted in a window at a time ahead of them; the
// last read also takes up to `ahead` bytes that follow into the read buffer.
Task<CommResult<void>> read_into_out(State& s, LiteralRead& r, std::size_t at, std::size_t len, std::size_t ahead) {
  while (len != 0) {
    if (at >= r.faulted) {
      const std::size_t step = std::min(kFaultAhead, r.out.size() - at);
      r.out.prepare(at, step);
      r.faulted = at + step;
    }
    const std::size_t take = std::min(len, r.faulted - at);
    auto rd = co_await read_exact_or_closed(s, r.out.data() + at, take, take == len ? ahead : 0);
    if (!rd.ok()) co_return rd;
    at += take;
    len -= take;
  }
  co_return Ok();
}

// Reads the next block when it is one of literals only, exactly as the plain decoder would
// take it; false, keeping what it read of the block, when it is not.
Task<CommResult<bool>> read_literal_block(State& s, LiteralRead& r, bool last) {
  if (r.n - r.consumed < 8) co_return false;
  if (auto rd = co_await read_exact_or_closed(s, r.fields, 8); !rd.ok()) co_return Err(std::move(rd).error());
  r.consumed += 8;
  r.partial = 8;
  const std::uint64_t size = load_le32(r.fields);
  const std::uint64_t len = load_le32(r.fields + 4);
  const std::size_t h = literal_block_header_len(len);
  if (len > kMaxChunkSize || size != 4 + h + len || h + len > r.n - r.consumed) co_return false;
  r.head.resize(h);
  if (auto rd = co_await read_exact_or_closed(s, r.head.data(), h); !rd.ok()) co_return Err(std::move(rd).error());
  r.consumed += h;
  r.partial += h;
  if (!is_literal_header(r.head, len)) co_return false;
  if (!r.out.data()) {
    // The first block begins the message: place the block so that its first large value
    // buffer lies aligned, and arrays are rebuilt over it in place.
    const ByteView prefix(s.buf.get() + s.pos, std::min<std::size_t>(buffered(s), len));
    if (auto a = allocate_out(r, velmor_core::first_large_buffer_offset(prefix).value_or(0)); !a.ok())
      co_return Err(std::move(a).error());
  }
  // Behind the literals comes the next block's size, length and header, most likely as long
  // as this one's.
  auto rd = co_await read_into_out(s, r, r.filled, len, last ? 0 : 8 + h);
  if (!rd.ok()) co_return Err(std::move(rd).error());
  r.filled += len;
  r.consumed += len;
  r.partial = 0;
  r.lens.push_back(static_cast<std::uint32_t>(len));
  co_return true;
}

// Puts the bytes read back where they lay in the frame, within `out`: each block's literals
// lie at or before their place in the frame, so moving the blocks last first overwrites
// nothing not yet moved, and the block under way goes past every literal read.
void restore_frame(LiteralRead& r, std::uint32_t count) {
  std::uint8_t* out = r.out.data();
  std::size_t at = 4;
  for (std::uint32_t len : r.lens) at += 8 + literal_block_header_len(len) + len;
  if (r.partial >= 8) std::memcpy(out + at, r.fields, 8);
  if (r.partial > 8) std::memcpy(out + at + 8, r.head.data(), r.partial - 8);
  std::size_t from = r.filled;
  for (std::size_t i = r.lens.size(); i-- > 0;) {
    const std::uint32_t len = r.lens[i];
    const std::size_t h = literal_block_header_len(len);
    at -= 8 + h + len;
    from -= len;
    std::memmove(out + at + 8 + h, out + from, len);
    store_le32(out + at, 4 + h + len);
    store_le32(out + at + 4, len);
    write_literal_block_header(out + at + 8, len);
  }
  store_le32(out, count);
}

// A registered peer's kind-2 frame of n bytes whose first four (a block count) allow the
// chunked literal-only form. Its blocks' literals are read into their decoded place and the
// message decoded from there; a frame that turns out to be anything else is put back
// together as it came and decoded as any other.
Task<CommResult<Message>> read_literal_frame(State& s, std::size_t n) {
  LiteralRead r;
  r.n = n;
  std::uint8_t count_bytes[4];
  if (auto rd = co_await read_exact_or_closed(s, count_bytes, 4); !rd.ok()) co_return Err(std::move(rd).error());
  r.consumed = 4;
  const std::uint32_t count = load_le32(count_bytes);
  bool literal = true;
  for (std::uint32_t i = 0; i < count && literal; ++i) {
    auto b = co_await read_literal_block(s, r, i + 1 == count);
    if (!b.ok()) co_return Err(std::move(b).error());
    literal = *b;
  }
  if (!r.out.data())
    if (auto a = allocate_out(r, 0); !a.ok()) co_return Err(std::move(a).error());
  if (!literal) restore_frame(r, count);
  // Bytes after the last block (none, from this side's writer) are read and, as the plain
  // decoder does, ignored.
  auto rd = co_await read_into_out(s, r, literal ? r.filled : r.consumed, n - r.consumed, 0);
  if (!rd.ok()) co_return Err(std::move(rd).error());
  SharedBytes bytes = std::move(r.out).share();
  if (!literal) co_return co_await decode_on_pool(s, std::move(bytes));
  co_return co_await decode_on_pool(s, bytes.slice(0, r.filled), true);
}

// Until the read buffer holds at least `want` bytes (at most its size).
Task<CommResult<void>> buffer_at_least(State& s, std::size_t want) {
  while (buffered(s) < want) {
    if (s.pos != 0) {
      std::memmove(s.buf.get(), s.buf.get() + s.pos, buffered(s));
      s.fill -= s.pos;
      s.pos = 0;
    }
    if (s.closed.load() || !s.read_half) co_return Err(closed_error());
    auto r = co_await read_raw(s, std::span<std::uint8_t>(s.buf.get() + s.fill, READ_BUFFER_SIZE - s.fill));
    if (!r.ok()) co_return Err(std::move(r).error());
    s.fill += *r;
  }
  co_return Ok();
}

// Whether a kind-2 frame of n bytes is read block by block: a registered peer's, large, and
// beginning with a block count that its length allows (a frame with a magic never does).
Task<CommResult<bool>> read_as_literals(State& s, std::uint8_t kind, std::uint64_t n) {
  if (kind != KIND_COMPRESSED_MESSAGE || s.frame_limit.load(std::memory_order_relaxed) != 0 ||
      n <= std::max<std::uint64_t>(g_literal_read_min.load(std::memory_order_relaxed), 12))
    co_return false;
  if (auto b = co_await buffer_at_least(s, 4); !b.ok()) co_return Err(std::move(b).error());
  const std::uint32_t count = load_le32(s.buf.get() + s.pos);
  co_return count != 0 && count <= (n - 4) / 8;
}

// The body of a kind-0 or kind-2 frame. A payload already in the read buffer is decoded
// where it lies, unless it decodes to much.
Task<CommResult<Message>> read_message_body(State& s, std::uint8_t kind) {
  auto n = co_await read_be(s, 4);
  if (!n.ok()) co_return Err(std::move(n).error());
  if (auto d = declare(s, 4 + *n); !d.ok()) co_return Err(std::move(d).error());
  if (buffered(s) >= *n) {
    ByteView payload(s.buf.get() + s.pos, static_cast<std::size_t>(*n));
    s.pos += static_cast<std::size_t>(*n);
    BYTES_READ.fetch_add(*n, std::memory_order_relaxed);
    if (auto m = decode_on_loop(s, kind, payload)) co_return std::move(*m);
    co_return co_await decode_on_pool(s, SharedBytes::copy_of(payload));
  }
  auto literals = co_await read_as_literals(s, kind, *n);
  if (!literals.ok()) co_return Err(std::move(literals).error());
  if (*literals) co_return co_await read_literal_frame(s, static_cast<std::size_t>(*n));
  auto payload = co_await read_block(s, *n, large_buffer_at(s, kind, *n));
  if (!payload.ok()) co_return Err(std::move(payload).error());
  // A large raw frame goes to the pool whole: its checksum and decoding are off the loop.
  const bool raw_large = kind == KIND_COMPRESSED_MESSAGE && *n > kLoopDecodeMax && codec_of_frame(payload->span()) == CompressionCodec::Raw;
  if (!raw_large)
    if (auto m = decode_on_loop(s, kind, payload->span())) co_return std::move(*m);
  co_return co_await decode_on_pool(s, std::move(payload).value().share());
}

// Decompresses a received transfer; the job owns the record, so its counted bytes go
// back whatever becomes of the job or of the task that waits for it, unless the message
// reaches the caller.
struct DecompressJob final : tcp_detail::PoolJob {
  DecompressJob(CompressedReceiveData r, std::optional<tcp_detail::InlineRead> ir)
      : rec(std::move(r)), inline_read(ir) {}
  std::optional<CompressedReceiveData> rec;
  std::optional<tcp_detail::InlineRead> inline_read;
  std::optional<tcp_detail::DecompressOutcome> outcome;
  std::string failure;
  void run() override {
    try {
      if (tcp_detail::take_injected_job_failure()) throw std::runtime_error("injected failure");
      outcome.emplace(tcp_detail::decompress_guarded(std::move(*rec), inline_read ? &*inline_read : nullptr));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    rec.reset();
  }
};

// A transfer's buffers decompressed on the transfer pool, off the loop.
Task<CommResult<Message>> decompress_on_pool(CompressedReceiveData rec, std::optional<tcp_detail::InlineRead> ir) {
  tcp_detail::PoolJobRef<DecompressJob> job(new DecompressJob(std::move(rec), ir));
  co_await tcp_detail::run_on_transfer_pool(&*job);
  if (!job->outcome) co_return Err(CommError::io("failed blocking decompression task: " + job->failure));
  auto& outcome = *job->outcome;
  if (!outcome.result.ok()) co_return Err(CommError::serialization(outcome.result.error().message));
  outcome.inflight.hand_over();
  co_return std::move(outcome.result).value();
}

CommError unknown_kind(std::uint8_t kind) {
  return CommError::serialization(fmt::format("unknown message type: {}", kind));
}

Task<CommResult<std::uint8_t>> read_kind(State& s) {
  std::uint8_t kind = 0;
  auto r = co_await read_exact_or_closed(s, &kind, 1);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return kind;
}

// One frame of any kind; a data transfer is decompressed at once, on the transfer pool.
Task<CommResult<Message>> read_message(State& s) {
  auto kind = co_await read_kind(s);
  if (!kind.ok()) co_return Err(std::move(kind).error());
  FrameScope frame(s);
  if (*kind == KIND_MESSAGE || *kind == KIND_COMPRESSED_MESSAGE) co_return co_await read_message_body(s, *kind);
  if (*kind != KIND_RECEIVE_DATA) co_return Err(unknown_kind(*kind));
  tcp_detail::InlineRead ir;
  auto rec = co_await read_receive_data_compressed(s, &ir);
  if (!rec.ok()) co_return Err(std::move(rec).error());
  co_return co_await decompress_on_pool(std::move(rec).value(), ir);
}

// True when the read buffer holds the whole next frame, or enough of it to fail (an
// unknown kind byte).
bool next_frame_buffered(const State& s) {
  const std::uint8_t* p = s.buf.get() + s.pos;
  const std::size_t have = buffered(s);
  if (have == 0) return false;
  const std::uint8_t kind = p[0];
  if (kind == KIND_MESSAGE || kind == KIND_COMPRESSED_MESSAGE)
    return have >= 5 && have - 5 >= get_be(p + 1, 4);
  if (kind != KIND_RECEIVE_DATA) return true;
  return receive_data_frame_length(ByteView(p + 1, have - 1)).has_value();
}

// A message frame already whole in the read buffer, decoded where it lies without waiting;
// none for a data-transfer frame or an unknown kind, which take the awaited path.
std::optional<CommResult<Message>> take_buffered_message(State& s) {
  const std::uint8_t* p = s.buf.get() + s.pos;
  const std::uint8_t kind = p[0];
  if (kind != KIND_MESSAGE && kind != KIND_COMPRESSED_MESSAGE) return std::nullopt;
  const std::uint64_t n = get_be(p + 1, 4);
  FrameScope frame(s);
  if (auto d = declare(s, 4 + n); !d.ok()) return Err(std::move(d).error());
  const ByteView payload(p + 5, static_cast<std::size_t>(n));
  auto m = decode_on_loop(s, kind, payload);
  if (!m) return std::nullopt;  // the awaited path decodes it off the loop
  s.pos += 5 + static_cast<std::size_t>(n);
  BYTES_READ.fetch_add(5 + n, std::memory_order_relaxed);
  return m;
}

// ---------------------------------------------------------------------------
// Writing (writer held, on the home loop).

CommError write_error(const char* ctx, const IoError& e) {
  if (is_no_buffer_space(e))
    VELMOR_WARN("transfers",
                fmt::format("ENOBUFS while writing {}; tearing the connection down (the transfer is re-issued, never "
                            "resumed mid-stream)",
                            ctx));
  return CommError::io(fmt::format("writing {}: {}", ctx, e.text));
}

// Writes every field, gathered into as few writes as the stream takes. A failure names
// the field it falls in; each field fully written counts in BYTES_WRITTEN.
Task<CommResult<void>> write_all_or_fail(State& s, std::span<const OutField> f) {
  constexpr std::size_t kMaxSlices = 64;
  IoSlice slices[kMaxSlices];
  std::size_t i = 0, off = 0;
  std::shared_ptr<AsyncStream> stream = s.write_half;
  while (i < f.size()) {
    if (off == f[i].len) {
      BYTES_WRITTEN.fetch_add(f[i].len, std::memory_order_relaxed);
      ++i;
      off = 0;
      continue;
    }
    std::size_t n = 0;
    slices[n++] = IoSlice{f[i].data + off, f[i].len - off};
    for (std::size_t j = i + 1; j < f.size() && n < kMaxSlices; ++j)
      if (f[j].len) slices[n++] = IoSlice{f[j].data, f[j].len};
    auto r = co_await stream->write_some(std::span<const IoSlice>(slices, n));
    if (!r.ok()) {
      if (r.error().code == ECANCELED && !s.closed.load()) throw_cancelled();
      co_return Err(write_error(f[i].ctx, r.error()));
    }
    if (*r == 0) co_return Err(write_error(f[i].ctx, IoError{0, "write zero"}));
    std::size_t k = *r;
    while (k > 0) {
      const std::size_t take = std::min(k, f[i].len - off);
      off += take;
      k -= take;
      if (off == f[i].len) {
        BYTES_WRITTEN.fetch_add(f[i].len, std::memory_order_relaxed);
        ++i;
        off = 0;
        while (k > 0 && f[i].len == 0) ++i;  // empty fields took no bytes
      }
    }
  }
  co_return Ok();
}

Task<CommResult<void>> flush_or_fail(State& s, const char* ctx) {
  std::shared_ptr<AsyncStream> stream = s.write_half;
  auto r = co_await stream->flush();
  if (r.ok()) co_return Ok();
  if (is_no_buffer_space(r.error()))
    VELMOR_WARN("transfers", fmt::format("ENOBUFS while flushing {}; tearing the connection down", ctx));
  co_return Err(CommError::io(fmt::format("flushing {}: {}", ctx, r.error().text)));
}

// One kind-1 frame. Names a key lacks are filled in: the prefix from key_split, the
// groups with the unassigned group names. Nothing is written when a length does not
// fit its field.
Task<CommResult<WriteTimes>> write_receive_data_precompressed(
    State& s, const TaskKey& worker, std::span<const velmor_core::KeyedValue> keys,
    std::span<const TaskKey> consumer_prefixes, std::span<const TaskKey> consumer_groups,
    std::span<const TaskKey> source_groups, const TaskKey& from_worker, std::uint64_t send_start_ns,
    std::uint64_t metrics_epoch, const PreCompressedReceiveData& pre, std::uint64_t write_start_ns) {
  const std::size_t K = keys.size();
  std::vector<TaskKey> names;  // prefix, consumer group, source group per key
  names.reserve(3 * K);
  std::size_t total_buffers = 0;
  auto check = [](std::uint64_t n, const char* field) { return check_u32_field(n, field); };
  for (auto c : {check(worker.size(), "ReceiveData target"), check(from_worker.size(), "ReceiveData source"),
                 check(K, "ReceiveData key count")})
    if (!c.ok()) co_return Err(std::move(c).error());
  for (std::size_t i = 0; i < K; ++i) {
    const TaskKey& key = std::get<0>(keys[i]);
    TaskKey prefix =
        i < consumer_prefixes.size() ? consumer_prefixes[i] : TaskKey(velmor_core::key_split(key.view()));
    TaskKey group = i < consumer_groups.size() ? consumer_groups[i] : velmor_core::unassigned_group_name(prefix.view());
    TaskKey source = i < source_groups.size() ? source_groups[i]
                                              : velmor_core::unassigned_group_name(velmor_core::key_split(key.view()));
    for (auto c : {check(key.size(), "ReceiveData key"), check(prefix.size(), "ReceiveData consumer prefix"),
                   check(group.size(), "ReceiveData consumer group"),
                   check(source.size(), "ReceiveData source group"),
                   check(std::get<1>(keys[i]).header.size(), "ReceiveData header"),
                   check(pre.compressed[i].size(), "ReceiveData buffer count")})
      if (!c.ok()) co_return Err(std::move(c).error());
    names.push_back(std::move(prefix));
    names.push_back(std::move(group));
    names.push_back(std::move(source));
    total_buffers += pre.compressed[i].size();
  }
  // Numbers live in one block reserved to its final size, so field pointers stay valid.
  Bytes nums;
  nums.reserve(1 + 4 + 4 + 8 + 8 + 8 + 4 + K * (5 * 4 + 8 + 4) + total_buffers * 8);
  std::vector<OutField> f;
  f.reserve(9 + 12 * K + 3 * total_buffers);
  auto num = [&](std::uint64_t v, int width, const char* ctx) {
    const std::size_t at = nums.size();
    nums.resize(at + static_cast<std::size_t>(width));
    put_be(nums.data() + at, v, width);
    f.push_back(OutField{nums.data() + at, static_cast<std::size_t>(width), ctx});
  };
  auto text = [&](const TaskKey& t, const char* len_ctx, const char* ctx) {
    num(t.size(), 4, len_ctx);
    f.push_back(OutField{reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), ctx});
  };
  num(KIND_RECEIVE_DATA, 1, "ReceiveData type");
  text(worker, "ReceiveData target length", "ReceiveData target");
  text(from_worker, "ReceiveData source length", "ReceiveData source");
  num(send_start_ns, 8, "ReceiveData send_start_ns");
  num(write_start_ns, 8, "ReceiveData write_start_ns");
  num(metrics_epoch, 8, "ReceiveData metrics_epoch");
  num(K, 4, "ReceiveData key count");
  for (std::size_t i = 0; i < K; ++i) {
    const auto& [key, value, nbytes] = keys[i];
    text(key, "ReceiveData key length", "ReceiveData key");
    text(names[3 * i], "ReceiveData consumer prefix length", "ReceiveData consumer prefix");
    text(names[3 * i + 1], "ReceiveData consumer group length", "ReceiveData consumer group");
    text(names[3 * i + 2], "ReceiveData source group length", "ReceiveData source group");
    num(value.header.size(), 4, "ReceiveData header length");
    f.push_back(OutField{value.header.data(), value.header.size(), "ReceiveData header"});
    num(static_cast<std::uint64_t>(nbytes), 8, "ReceiveData nbytes");
    num(pre.compressed[i].size(), 4, "ReceiveData buffer count");
    for (const Frame& b : pre.compressed[i]) {
      num(b.size(), 8, "ReceiveData buffer length");
      b.for_each_run([&](ByteView run) { f.push_back(OutField{run.data(), run.size(), "ReceiveData buffer"}); });
    }
  }
  auto w = co_await write_all_or_fail(s, f);
  if (!w.ok()) co_return Err(std::move(w).error());
  co_return WriteTimes{write_start_ns, spans::now_ns()};
}

// ---------------------------------------------------------------------------
// The operations, on the home loop.

// The fields of a gathered frame: they point into it and into its message.
void gathered_fields(const tcp_detail::GatheredFrame& g, std::vector<OutField>& f) {
  const bool literal = !g.literal.bytes.empty();
  f.push_back(OutField{g.head, literal ? std::size_t{5} : sizeof g.head, "message header"});
  std::vector<ByteView> runs;
  runs.reserve(2 * g.pieces.size() + 1);
  std::size_t at = 0;
  for (const auto& piece : g.pieces) {
    if (piece.at > at) runs.emplace_back(g.small.data() + at, piece.at - at);
    runs.emplace_back(piece.data, piece.size);
    at = piece.at;
  }
  if (g.small.size() > at) runs.emplace_back(g.small.data() + at, g.small.size() - at);
  if (!literal) {
    for (ByteView r : runs) f.push_back(OutField{r.data(), r.size(), "message body"});
    return;
  }
  // Each chunk's header, then that chunk's bytes, taken from the runs in order.
  std::size_t r = 0, off = 0;
  for_each_literal_run(
      g.literal, [&](ByteView h) { f.push_back(OutField{h.data(), h.size(), "message body"}); },
      [&](std::uint64_t, std::uint64_t len) {
        while (len != 0) {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, runs[r].size() - off));
          f.push_back(OutField{runs[r].data() + off, take, "message body"});
          off += take;
          len -= take;
          if (off == runs[r].size()) {
            ++r;
            off = 0;
          }
        }
      });
}

// Compresses copies of a transfer's buffers: the job owns what it reads.
struct SendJob final : tcp_detail::PoolJob {
  tcp_detail::SendBuffers input;
  std::optional<PreCompressedReceiveData> pre;
  std::string failure;
  void run() override {
    try {
      if (tcp_detail::take_injected_job_failure()) throw std::runtime_error("injected failure");
      pre.emplace(tcp_detail::compress_for_send(input));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    input = {};
  }
};

Task<CommResult<void>> send_transfer(StatePtr s, Message msg) {
  auto& tw = std::get<Message::ToWorker>(msg);
  auto& rd = std::get<velmor_core::to_worker::ReceiveData>(tw.msg);
  // The job holds its own references to the buffers it compresses (shared, immutable): an
  // abandoned send cannot free them under it. Borrowed regions become shared buffers that
  // keep their owners, without a copy.
  tcp_detail::PoolJobRef<SendJob> job(new SendJob);
  job->input.buffers.resize(rd.keys.size());
  job->input.header_lens.reserve(rd.keys.size());
  for (std::size_t i = 0; i < rd.keys.size(); ++i) {
    velmor_core::SerializedValue& v = std::get<1>(rd.keys[i]);
    v.adopt_zero_copy_buffers();
    job->input.header_lens.push_back(v.header.size());
    job->input.buffers[i] = v.buffers;
  }
  co_await tcp_detail::run_on_transfer_pool(&*job);
  if (!job->pre) co_return Err(CommError::io("failed blocking compression task: " + job->failure));
  const PreCompressedReceiveData& pre = *job->pre;

  auto guard = co_await s->writer.lock();
  if (!s->write_half) co_return Err(closed_error());
  if (auto lat = comm_latency()) co_await sleep_latency(*lat);
  const std::uint64_t write_start = spans::now_ns();
  auto t = co_await write_receive_data_precompressed(*s, tw.worker, rd.keys, rd.consumer_prefixes, rd.consumer_groups,
                                                     rd.source_groups, rd.from_worker, rd.send_start_ns,
                                                     rd.metrics_epoch, pre, write_start);
  if (!t.ok()) co_return Err(std::move(t).error());
  if (spans::tracing_enabled() && pre.total_bytes != 0) {
    std::vector<std::string> keys;
    std::string prefixes;
    std::uint64_t wire = 0;
    for (std::size_t i = 0; i < rd.keys.size(); ++i) {
      const TaskKey& key = std::get<0>(rd.keys[i]);
      keys.emplace_back(key.view());
      if (i) prefixes += ',';
      prefixes += i < rd.consumer_prefixes.size() ? rd.consumer_prefixes[i].view() : velmor_core::key_split(key.view());
      wire += pre.wire_sizes[i];
    }
    auto md = spans::byte_metadata(pre.total_bytes, wire);
    md.emplace_back("consumer_prefixes", std::move(prefixes));
    spans::record_closed_span("tcp.send.compress", pre.compress_start_ns, pre.compress_end_ns, pre.total_bytes, keys, md);
    spans::record_closed_span("tcp.send.write", t->write_start_ns, t->write_end_ns, pre.total_bytes, std::move(keys),
                            std::move(md));
  }
  co_return co_await flush_or_fail(*s, "message");
}

bool is_transfer(const Message& m) {
  const auto* tw = std::get_if<Message::ToWorker>(&m);
  return tw && std::holds_alternative<velmor_core::to_worker::ReceiveData>(tw->msg);
}

Task<CommResult<void>> do_send(StatePtr s, Message msg) {
  if (s->closed.load()) co_return Err(closed_error());
  if (is_transfer(msg)) co_return co_await send_transfer(std::move(s), std::move(msg));
  if (auto g = tcp_detail::gather_frame(msg)) {
    std::vector<OutField> f;
    gathered_fields(*g, f);
    auto guard = co_await s->writer.lock();
    if (!s->write_half) co_return Err(closed_error());
    if (auto lat = comm_latency()) co_await sleep_latency(*lat);
    auto w = co_await write_all_or_fail(*s, f);
    if (!w.ok()) co_return w;
    co_return co_await flush_or_fail(*s, "message");
  }
  auto guard = co_await s->writer.lock();
  if (!s->write_half) co_return Err(closed_error());
  if (auto lat = comm_latency()) co_await sleep_latency(*lat);
  auto p = message_payload(msg);
  if (!p.ok()) co_return Err(std::move(p).error());
  std::uint8_t head[5];
  head[0] = p->kind;
  const ByteView payload = p->payload();
  put_be(head + 1, payload.size(), 4);
  const OutField f[] = {{head, 1, "message type"},
                        {head + 1, 4, "message length"},
                        {payload.data(), payload.size(), "message body"}};
  auto w = co_await write_all_or_fail(*s, f);
  if (!w.ok()) co_return w;
  co_return co_await flush_or_fail(*s, "message");
}

Task<CommResult<void>> do_send_batch(StatePtr s, std::vector<Message> msgs) {
  if (s->closed.load()) co_return Err(closed_error());
  if (msgs.empty()) co_return Ok();
  // Runs of messages framed whole into one buffer each; a message with large values is
  // written from where its bytes lie, between them.
  std::vector<Bytes> runs;
  std::vector<std::unique_ptr<tcp_detail::GatheredFrame>> gathered;
  std::vector<std::pair<bool, std::size_t>> order;  // (gathered, index)
  Bytes buf;
  buf.reserve(64 * msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (auto g = tcp_detail::gather_frame(msgs[i])) {
      if (!buf.empty()) {
        order.emplace_back(false, runs.size());
        runs.push_back(std::move(buf));
        buf = Bytes();
      }
      order.emplace_back(true, gathered.size());
      gathered.push_back(std::move(g));
      continue;
    }
    auto framed = frame_batch(std::span<const Message>(&msgs[i], 1), buf);
    if (!framed.ok()) co_return framed;
  }
  if (!buf.empty()) {
    order.emplace_back(false, runs.size());
    runs.push_back(std::move(buf));
  }
  std::vector<OutField> f;
  for (auto [is_gathered, i] : order) {
    if (is_gathered)
      gathered_fields(*gathered[i], f);
    else
      f.push_back(OutField{runs[i].data(), runs[i].size(), "message batch"});
  }
  auto guard = co_await s->writer.lock();
  if (!s->write_half) co_return Err(closed_error());
  if (auto lat = comm_latency()) co_await sleep_latency(*lat);
  auto w = co_await write_all_or_fail(*s, f);
  if (!w.ok()) co_return w;
  co_return co_await flush_or_fail(*s, "message batch");
}

Task<CommResult<Message>> do_recv(StatePtr s) {
  if (s->closed.load()) co_return Err(closed_error());
  auto guard = co_await s->reader.lock();
  if (!s->read_half) co_return Err(closed_error());
  auto kind = co_await read_kind(*s);
  if (!kind.ok()) co_return Err(std::move(kind).error());
  std::optional<FrameScope> frame(std::in_place, *s);
  if (*kind == KIND_MESSAGE || *kind == KIND_COMPRESSED_MESSAGE) co_return co_await read_message_body(*s, *kind);
  if (*kind != KIND_RECEIVE_DATA) co_return Err(unknown_kind(*kind));
  auto rec = co_await read_receive_data_compressed(*s, nullptr);
  if (!rec.ok()) co_return Err(std::move(rec).error());
  frame.reset();
  guard.unlock();
  co_return co_await decompress_on_pool(std::move(rec).value(), std::nullopt);
}

Task<CommResult<RawMessage>> do_recv_raw(StatePtr s) {
  if (s->closed.load()) co_return Err(closed_error());
  auto guard = co_await s->reader.lock();
  if (!s->read_half) co_return Err(closed_error());
  auto kind = co_await read_kind(*s);
  if (!kind.ok()) co_return Err(std::move(kind).error());
  FrameScope frame(*s);
  RawMessage raw;
  if (*kind == KIND_MESSAGE || *kind == KIND_COMPRESSED_MESSAGE) {
    auto m = co_await read_message_body(*s, *kind);
    if (!m.ok()) co_return Err(std::move(m).error());
    raw.v = std::make_unique<Message>(std::move(m).value());
    co_return raw;
  }
  if (*kind != KIND_RECEIVE_DATA) co_return Err(unknown_kind(*kind));
  auto rec = co_await read_receive_data_compressed(*s, nullptr);
  if (!rec.ok()) co_return Err(std::move(rec).error());
  raw.v = std::move(rec).value();
  co_return raw;
}

Task<CommResult<std::vector<Message>>> do_recv_batch(StatePtr s, std::size_t max) {
  if (s->closed.load()) co_return Err(closed_error());
  auto guard = co_await s->reader.lock();
  if (!s->read_half) co_return Err(closed_error());
  auto span = spans::span("comm.recv");
  std::vector<Message> out;
  out.reserve(std::clamp<std::size_t>(max, 1, 1024));
  // After the first message, only frames already whole in the read buffer are taken: a
  // batch never waits on a frame that has only begun to arrive.
  auto first = co_await read_message(*s);
  if (!first.ok()) co_return Err(std::move(first).error());
  out.push_back(std::move(first).value());
  while (out.size() < max && next_frame_buffered(*s)) {
    std::optional<CommResult<Message>> m = take_buffered_message(*s);
    if (!m) m.emplace(co_await read_message(*s));
    if (!m->ok()) co_return Err(std::move(*m).error());
    out.push_back(std::move(*m).value());
  }
  if (span) span->count = out.size();
  co_return out;
}

Task<CommResult<WriteTimes>> do_send_precompressed(StatePtr s, const TaskKey& worker,
                                                   std::span<const velmor_core::KeyedValue> keys,
                                                   std::span<const TaskKey> consumer_prefixes,
                                                   std::span<const TaskKey> consumer_groups,
                                                   std::span<const TaskKey> source_groups, const TaskKey& from_worker,
                                                   std::uint64_t send_start_ns, std::uint64_t metrics_epoch,
                                                   const PreCompressedReceiveData& pre) {
  if (keys.size() != pre.compressed.size())
    co_return Err(CommError::serialization(fmt::format("precompressed key count mismatch: keys={} compressed={}",
                                                       keys.size(), pre.compressed.size())));
  if (s->closed.load()) co_return Err(closed_error());
  auto guard = co_await s->writer.lock();
  if (!s->write_half) co_return Err(closed_error());
  const std::uint64_t write_start = spans::now_ns();
  if (auto lat = comm_latency()) co_await sleep_latency(*lat);
  if (auto lat = peer_latency()) co_await sleep_latency(*lat);
  auto t = co_await write_receive_data_precompressed(*s, worker, keys, consumer_prefixes, consumer_groups,
                                                     source_groups, from_worker, send_start_ns, metrics_epoch, pre,
                                                     write_start);
  if (!t.ok()) co_return t;
  auto fl = co_await flush_or_fail(*s, "precompressed ReceiveData");
  if (!fl.ok()) co_return Err(std::move(fl).error());
  co_return t;
}

// Takes both halves once the frames in progress are done and drops the stream.
Task<void> teardown(StatePtr s) {
  auto r = co_await s->reader.lock();
  auto w = co_await s->writer.lock();
  s->read_half.reset();
  s->buf.reset();
  s->pos = s->fill = 0;
  s->write_half.reset();
}

template <typename T>
struct Hop {
  std::optional<T> out;
  std::exception_ptr error;
};

// Runs on the connection's loop until the operation ends or the caller gives up.
template <typename T>
Task<void> run_hop(Task<T> task, std::shared_ptr<Hop<T>> hop, rt::detail::WaiterPtr done,
                   rt::detail::WaiterPtr give_up) {
  try {
    auto r = co_await rt::race(std::move(task), rt::detail::wait(std::move(give_up)));
    if (r.index() == 0)
      hop->out.emplace(std::move(std::get<0>(r)));
    else
      hop->error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  } catch (...) {
    hop->error = std::current_exception();
  }
  rt::detail::wake(done);
}

// Runs `task` on the connection's loop and resumes on the caller's. The operation holds
// nothing of the caller's loop, and cancelling the caller cancels it there.
template <typename T>
Task<T> on_home(StatePtr s, Task<T> task) {
  if ((co_await asio::this_coro::executor) == s->home) co_return co_await std::move(task);
  auto hop = std::make_shared<Hop<T>>();
  auto done = rt::detail::make_waiter();
  auto give_up = rt::detail::make_waiter();
  rt::spawn_detached(s->home, run_hop(std::move(task), hop, done, give_up));
  try {
    co_await rt::detail::wait(done);
  } catch (...) {
    rt::detail::wake(give_up);
    throw;
  }
  if (hop->error) std::rethrow_exception(hop->error);
  co_return std::move(*hop->out);
}

}  // namespace

StreamComm::StreamComm(std::shared_ptr<AsyncStream> stream, PeerSide side)
    : s_(std::make_shared<State>(std::move(stream), side)) {}

std::uint64_t set_literal_read_min_for_tests(std::uint64_t bytes) { return g_literal_read_min.exchange(bytes); }

void StreamComm::peer_registered() { s_->frame_limit.store(0, std::memory_order_relaxed); }

std::uint64_t unregistered_bytes_held() { return g_unregistered_held.load(std::memory_order_relaxed); }

bool is_frame_limit_refusal(const CommError& e) {
  return e.kind == CommError::Kind::Serialization && e.text.find(kPreregistrationRefusal) != std::string::npos;
}

void peer_registered(Comm& comm) {
  if (auto* stream = dynamic_cast<StreamComm*>(&comm)) stream->peer_registered();
}

bool peer_sent_nothing(const Comm& comm) {
  const auto* stream = dynamic_cast<const StreamComm*>(&comm);
  return stream != nullptr && !stream->peer_has_sent();
}
StreamComm::~StreamComm() = default;

bool StreamComm::is_closed() const { return s_->closed.load(); }

bool StreamComm::peer_has_sent() const { return s_->heard.load(std::memory_order_relaxed); }

Task<CommResult<void>> StreamComm::send(Message msg) { return on_home(s_, do_send(s_, std::move(msg))); }
Task<CommResult<Message>> StreamComm::recv() { return on_home(s_, do_recv(s_)); }
Task<CommResult<void>> StreamComm::send_batch(std::vector<Message> msgs) {
  return on_home(s_, do_send_batch(s_, std::move(msgs)));
}
Task<CommResult<std::vector<Message>>> StreamComm::recv_batch(std::size_t max) {
  return on_home(s_, do_recv_batch(s_, max));
}
Task<CommResult<RawMessage>> StreamComm::recv_raw() { return on_home(s_, do_recv_raw(s_)); }

Task<CommResult<WriteTimes>> StreamComm::send_precompressed(
    const TaskKey& worker, std::span<const velmor_core::KeyedValue> keys, std::span<const TaskKey> consumer_prefixes,
    std::span<const TaskKey> consumer_groups, std::span<const TaskKey> source_groups, const TaskKey& from_worker,
    std::uint64_t send_start_ns, std::uint64_t metrics_epoch, const PreCompressedReceiveData& precompressed) {
  return on_home(s_, do_send_precompressed(s_, worker, keys, consumer_prefixes, consumer_groups, source_groups,
                                           from_worker, send_start_ns, metrics_epoch, precompressed));
}

void StreamComm::close() {
  if (s_->closed.exchange(true)) return;
  asio::post(s_->home, [s = s_] {
    s->read_cancel.emit(asio::cancellation_type::all);
    rt::spawn_detached(s->home, teardown(s));
  });
}

}  // namespace velmor_comm
