// The WebSocket byte stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/settings.hpp"
#include "comm/ws.hpp"
#include "comm/ws_internal.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace rt = velmor_base::rt;
using velmor_base::Err;
using velmor_base::Ok;

// Adapts a WebSocket, over plain TCP or over TLS, to the byte stream interface that the layers
// above read and write. Reads hand out message payload piece by piece, and each write becomes one
// binary message capped by the chunk setting. One template serves both socket types, and the two
// factory functions hide it behind the base class. A failed or closed read is reported once as an
// error and afterwards as end of stream.
std::uint64_t ws_write_chunk() {
  constexpr std::uint64_t kDefault = 8388608;
  auto v = velmor_base::settings::get("VELMOR_WS_WRITE_CHUNK_BYTES");
  if (!v) return kDefault;
  auto n = velmor_base::settings::parse_u64(*v);
  // Zero falls back like an unparsable value: with a chunk of 0, write_some would take no bytes
  // and make no progress.
  if (!n || *n == 0) return kDefault;
  return *n;
}

namespace {

// The read limit is 16 MiB and the default write chunk 8 MiB, so default-sized messages fit a
// receiver configured here; a chunk setting above 16 MiB would not.
template <typename WS>
void configure(WS& ws) {
  ws.binary(true);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWsWriteBufferBytes);
  ws.read_message_max(kWsReadMessageMax);
}

// Only system category values are errno numbers; other categories give code 0 and are told apart
// by their message.
IoError other_error(const beast::error_code& ec) {
  const int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return IoError{ec == asio::error::operation_aborted ? ECANCELED : code, ec.message()};
}

template <typename WS>
class WsByteStream final : public WsByteStreamBase {
 public:
  // The executor is read before ws is moved from, which relies on ex_ being declared ahead of ws_.
  explicit WsByteStream(WS ws) : ex_(ws.get_executor()), ws_(std::move(ws)) {}

  rt::Executor executor() const override { return ex_; }

  // The payload of binary messages goes straight into the caller's buffer, continuing a
  // message across reads; empty messages and control frames are read past.
  rt::Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf, asio::cancellation_slot cancel) override {
    for (;;) {
      if (ended_) co_return std::size_t{0};
      // Closing the connection cancels the socket under the WebSocket, which then fails
      // the read as aborted.
      if (cancel.is_connected())
        cancel.assign([this](asio::cancellation_type) {
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).cancel(ignored);
        });
      auto [ec, n] =
          co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
      // The handler captures this, so it must not outlive the read it was set for.
      if (cancel.is_connected()) cancel.clear();
      if (ec == websocket::error::closed) {
        ended_ = true;
        const websocket::close_reason& why = ws_.reason();
        if (why.code == websocket::close_code::none)
          co_return Err(IoError{ECONNABORTED, "ws closed"});
        co_return Err(IoError{ECONNABORTED, fmt::format("ws closed: code={} reason={}", static_cast<unsigned>(why.code),
                                                        std::string_view(why.reason.data(), why.reason.size()))});
      }
      if (ec) {
        ended_ = true;
        co_return Err(other_error(ec));
      }
      if (ws_.got_text()) co_return Err(IoError{EINVAL, "ws text frame on binary-only transport"});
      if (n > 0) co_return n;
    }
  }

  // One binary message of the gathered slices, cut at the chunk size.
  rt::Task<IoResult<std::size_t>> write_some(std::span<const IoSlice> slices) override {
    // With a chunk of 10 and slices of 6 and 8 bytes, 6 and 4 are sent and 10 is returned; the
    // caller must send the last 4 itself.
    const std::uint64_t chunk = ws_write_chunk();
    std::vector<asio::const_buffer> out;
    out.reserve(slices.size());
    std::uint64_t total = 0;
    for (const IoSlice& s : slices) {
      if (total >= chunk) break;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.len, chunk - total));
      if (take) out.emplace_back(s.data, take);
      total += take;
    }
    auto [ec, n] = co_await ws_.async_write(out, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(other_error(ec));
    (void)n;
    co_return static_cast<std::size_t>(total);
  }

  // Frames go to the underlying stream as they are written; nothing stays queued here.
  rt::Task<IoResult<void>> flush() override { co_return Ok(); }

  rt::Task<IoResult<void>> shutdown() override {
    if (!ws_.is_open()) co_return Ok();
    auto [ec] = co_await ws_.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) co_return Err(other_error(ec));
    co_return Ok();
  }

 private:
  rt::Executor ex_;
  WS ws_;
  // Set by read_some alone; writes and shutdown do not consult it.
  bool ended_ = false;
};

}  // namespace

void configure_ws(WsTcp& ws) { configure(ws); }
void configure_ws(WsTls& ws) { configure(ws); }

// Takes over the socket. Nothing here applies configure_ws, so the caller has to do that on ws
// first.
std::shared_ptr<WsByteStreamBase> make_ws_byte_stream(WsTcp ws) {
  return std::make_shared<WsByteStream<WsTcp>>(std::move(ws));
}
std::shared_ptr<WsByteStreamBase> make_ws_byte_stream(WsTls ws) {
  return std::make_shared<WsByteStream<WsTls>>(std::move(ws));
}

}  // namespace velmor_comm
