// A TLS stream (asio::ssl) over any Asio byte stream, as an AsyncStream, and the
// pieces the TLS and WebSocket sources share. Includes Asio's and OpenSSL's headers:
// include it only from those sources.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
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

// The text of a failed handshake, or of the alert that ends one: what it means for this end
// ("the server requires a client certificate and none is configured") followed by the
// library's words in brackets; the library's words alone when there is nothing to add.
std::string explain_tls_error(const boost::system::error_code& ec, SSL* ssl);

// How long a client's connect waits for the server's verdict on its certificate; a server
// that sends neither tickets nor an alert only delays the connect by this much.
inline constexpr std::chrono::milliseconds kServerVerdictWait{1000};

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
    if (ec) co_return velmor_base::Err(handshake_error(ec));
    co_return velmor_base::Ok();
  }

  // Under TLS 1.3 a client's handshake ends before the server has checked the client's
  // certificate; the server's verdict follows: session tickets when it accepts, an alert when
  // it refuses. When the server asked for a certificate, waits for that verdict (at most
  // `limit`), so that a refusal fails the connect with its reason instead of a later receive.
  // Application data that arrives first is kept for read_some. Call watch_server_messages
  // before the client handshake and this right after it.
  velmor_base::rt::Task<IoResult<void>> await_server_verdict(std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    SSL* ssl = s_.native_handle();
    if (!seen_.certificate_request || SSL_version(ssl) != TLS1_3_VERSION || seen_.ticket) {
      SSL_set_msg_callback(ssl, nullptr);
      co_return velmor_base::Ok();
    }
    auto stop = std::make_shared<asio::cancellation_signal>();
    // The ticket is seen inside the read; the read is stopped once that step is over.
    seen_.on_ticket = [stop, ex = ex_] {
      asio::post(ex, [stop] { stop->emit(asio::cancellation_type::terminal); });
    };
    asio::steady_timer timer(ex_, limit);
    timer.async_wait([stop](const boost::system::error_code& ec) {
      if (!ec) stop->emit(asio::cancellation_type::terminal);
    });
    early_.resize(4096);
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(early_),
                                               asio::bind_cancellation_slot(stop->slot(), asio::as_tuple(asio::use_awaitable)));
    timer.cancel();
    seen_.on_ticket = nullptr;
    SSL_set_msg_callback(ssl, nullptr);
    early_.resize(ec ? 0 : n);
    if (!ec || ec == asio::error::operation_aborted) co_return velmor_base::Ok();
    co_return velmor_base::Err(handshake_error(ec));
  }

  velmor_base::rt::Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf,
                                                         boost::asio::cancellation_slot cancel) override {
    namespace asio = boost::asio;
    if (early_taken_ < early_.size()) {
      const std::size_t n = std::min(buf.size(), early_.size() - early_taken_);
      std::memcpy(buf.data(), early_.data() + early_taken_, n);
      early_taken_ += n;
      if (early_taken_ == early_.size()) {
        early_ = {};
        early_taken_ = 0;
      }
      co_return n;
    }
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

  void watch_server_messages() {
    SSL_set_msg_callback(s_.native_handle(), &TlsStream::on_message);
    SSL_set_msg_callback_arg(s_.native_handle(), &seen_);
  }

 private:
  // Handshake messages from the server that a client's connect looks at.
  struct ServerMessages {
    bool certificate_request = false;
    bool ticket = false;
    std::function<void()> on_ticket;
  };

  static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (write_p || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
    auto* seen = static_cast<ServerMessages*>(arg);
    const auto type = static_cast<const std::uint8_t*>(buf)[0];
    if (type == SSL3_MT_CERTIFICATE_REQUEST) seen->certificate_request = true;
    if (type == SSL3_MT_NEWSESSION_TICKET) {
      seen->ticket = true;
      if (seen->on_ticket) seen->on_ticket();
    }
  }

  IoError handshake_error(const boost::system::error_code& ec) {
    IoError e = tls_detail::io_error_of_ec(ec);
    e.text = tls_detail::explain_tls_error(ec, s_.native_handle());
    return e;
  }

  velmor_base::rt::Executor ex_;
  boost::asio::ssl::stream<Next> s_;
  std::shared_ptr<TlsContexts> keep_;
  std::vector<std::uint8_t> stage_;
  ServerMessages seen_;
  std::vector<std::uint8_t> early_;  // application data read while waiting for the verdict
  std::size_t early_taken_ = 0;
};

}  // namespace velmor_comm
