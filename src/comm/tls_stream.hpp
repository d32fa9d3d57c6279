// A TLS stream (asio::ssl) over any Asio byte stream, as an AsyncStream, and the
// pieces the TLS and WebSocket sources share. Includes Asio's and OpenSSL's headers:
// include it only from those sources.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "comm/stream.hpp"
#include "comm/tls.hpp"

namespace velmor_comm {

struct TlsContexts {
  boost::asio::ssl::context client{boost::asio::ssl::context::tls_client};
  std::unique_ptr<boost::asio::ssl::context> server;
  bool verifies_client = false;
};

namespace tls_detail {

inline IoError io_error_of_ec(const boost::system::error_code& ec) {
  const int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return IoError{ec == boost::asio::error::operation_aborted ? ECANCELED : code, ec.message()};
}

// Configures `ssl` to check the server's certificate for `name` (an IP literal against
// its IP entries; a DNS name against its DNS entries, also sent as SNI). False when the
// library refuses the name.
bool set_client_server_name(SSL* ssl, const std::string& name);

// The client and server contexts of an inner mutual-TLS layer or a TLS transport,
// built from `config` in the fixed order of their failure texts. `inner` selects the
// inner layer's texts and its mandatory client verification.
CommResult<std::shared_ptr<TlsContexts>> build_contexts(const TlsConfig& config, bool inner);

// The process-wide client context that verifies against the system's public roots.
CommResult<std::shared_ptr<TlsContexts>> public_client_config();

}  // namespace tls_detail

// TLS over `Next` (an Asio stream). The contexts are kept alive by the stream.
template <typename Next>
class TlsStream final : public AsyncStream {
 public:
  TlsStream(Next next, boost::asio::ssl::context& ctx, std::shared_ptr<TlsContexts> keep)
      : ex_(next.get_executor()), s_(std::move(next), ctx), keep_(std::move(keep)) {}

  boost::asio::ssl::stream<Next>& ssl() { return s_; }

  velmor_base::rt::Executor executor() const override { return ex_; }

  velmor_base::rt::Task<IoResult<void>> handshake(boost::asio::ssl::stream_base::handshake_type type) {
    namespace asio = boost::asio;
    auto [ec] = co_await s_.async_handshake(type, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return velmor_base::Err(tls_detail::io_error_of_ec(ec));
    co_return velmor_base::Ok();
  }

  velmor_base::rt::Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf,
                                                         boost::asio::cancellation_slot cancel) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
    // A peer that ends the stream without close_notify ends it all the same: the
    // framing layer tells a cut frame ("early eof") from a clean end.
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return velmor_base::Err(tls_detail::io_error_of_ec(ec));
    co_return n;
  }

  // Small pieces are gathered into one record; a large first piece goes out from its
  // own memory.
  velmor_base::rt::Task<IoResult<std::size_t>> write_some(std::span<const IoSlice> slices) override {
    namespace asio = boost::asio;
    constexpr std::size_t kGather = 16384;
    std::size_t first = 0;
    while (first < slices.size() && slices[first].len == 0) ++first;
    if (first == slices.size()) co_return std::size_t{0};
    asio::const_buffer out;
    if (slices[first].len >= kGather) {
      out = asio::const_buffer(slices[first].data, slices[first].len);
    } else {
      stage_.clear();
      for (std::size_t i = first; i < slices.size() && stage_.size() < kGather; ++i) {
        const std::size_t take = std::min(slices[i].len, kGather - stage_.size());
        stage_.insert(stage_.end(), slices[i].data, slices[i].data + take);
      }
      out = asio::const_buffer(stage_.data(), stage_.size());
    }
    auto [ec, n] = co_await s_.async_write_some(out, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return velmor_base::Err(tls_detail::io_error_of_ec(ec));
    co_return n;
  }

  velmor_base::rt::Task<IoResult<void>> flush() override {
    if constexpr (requires(Next& n) { n.flush_stream(); }) {
      co_return co_await s_.next_layer().flush_stream();
    } else {
      co_return velmor_base::Ok();
    }
  }

 private:
  velmor_base::rt::Executor ex_;
  boost::asio::ssl::stream<Next> s_;
  std::shared_ptr<TlsContexts> keep_;
  std::vector<std::uint8_t> stage_;
};

}  // namespace velmor_comm
