// An in-memory duplex byte stream for StreamComm tests: the test side sees the raw
// bytes the connection writes and feeds the bytes it reads, and can script write and
// flush failures.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/stream.hpp"
#include "comm/tcp.hpp"
#include "comm_test_util.hpp"

namespace velmor_comm::testing_util {

// One direction: bytes in flight and a timer that wakes the reader.
struct Pipe {
  explicit Pipe(velmor_base::rt::Executor ex) : waker(ex) {}
  std::deque<std::uint8_t> bytes;
  bool writer_gone = false;
  std::uint64_t generation = 0;
  boost::asio::steady_timer waker;

  void poke() {
    ++generation;
    waker.cancel();
  }
  void push(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    poke();
  }
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    bytes.clear();
    return out;
  }
  void end() {
    writer_gone = true;
    poke();
  }
};

// What one write_some call does: take at most `accept` bytes, or fail.
struct WriteStep {
  std::size_t accept = SIZE_MAX;
  std::optional<IoError> fail;
};

class MemoryStream final : public AsyncStream {
 public:
  MemoryStream(velmor_base::rt::Executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override { out_->end(); }

  velmor_base::rt::Executor executor() const override { return ex_; }

  velmor_base::rt::Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf,
                                                         boost::asio::cancellation_slot cancel) override {
    return read_some_then(buf, {}, cancel);
  }

  velmor_base::rt::Task<IoResult<std::size_t>> read_some_then(std::span<std::uint8_t> buf, std::span<std::uint8_t> then,
                                                              boost::asio::cancellation_slot cancel) override {
    namespace asio = boost::asio;
    auto in = in_;
    for (;;) {
      if (!in->bytes.empty()) {
        std::size_t cap = read_caps.empty() ? SIZE_MAX : read_caps[std::min(reads, read_caps.size() - 1)];
        ++reads;
        std::size_t taken = 0;
        for (std::span<std::uint8_t> into : {buf, then}) {
          const std::size_t n = std::min({into.size(), in->bytes.size(), cap - taken});
          std::copy_n(in->bytes.begin(), n, into.begin());
          in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          taken += n;
          if (n < into.size()) break;
        }
        co_return taken;
      }
      if (in->writer_gone) co_return std::size_t{0};
      const std::uint64_t gen = in->generation;
      in->waker.expires_at(asio::steady_timer::time_point::max());
      co_await in->waker.async_wait(asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
      if (in->generation == gen) co_return velmor_base::Err(IoError{ECANCELED, "Operation canceled"});
    }
  }

  velmor_base::rt::Task<IoResult<std::size_t>> write_some(std::span<const IoSlice> slices) override {
    ++writes;
    WriteStep step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    if (step.fail) co_return velmor_base::Err(*step.fail);
    std::size_t taken = 0;
    for (const IoSlice& s : slices) {
      const std::size_t n = std::min(s.len, step.accept - taken);
      out_->bytes.insert(out_->bytes.end(), s.data, s.data + n);
      taken += n;
      if (taken == step.accept) break;
    }
    out_->poke();
    co_return taken;
  }

  velmor_base::rt::Task<IoResult<void>> flush() override {
    ++flushes;
    if (flush_failure) co_return velmor_base::Err(*flush_failure);
    co_return velmor_base::Ok();
  }

  std::deque<WriteStep> script;
  // The most bytes each read takes, in turn, the last one for every read after; empty: all
  // that is at hand.
  std::vector<std::size_t> read_caps;
  std::size_t reads = 0;
  std::optional<IoError> flush_failure;
  int writes = 0;
  int flushes = 0;

 private:
  velmor_base::rt::Executor ex_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

// A StreamComm over a MemoryStream; `to_peer` holds what it wrote, `from_peer` is fed
// by the test.
struct MemoryConn {
  std::shared_ptr<Pipe> to_peer;
  std::shared_ptr<Pipe> from_peer;
  std::shared_ptr<MemoryStream> stream;
  std::unique_ptr<StreamComm> comm;
};

inline MemoryConn memory_conn(velmor_base::rt::Executor ex, PeerSide side = PeerSide::Dialed) {
  MemoryConn c;
  c.to_peer = std::make_shared<Pipe>(ex);
  c.from_peer = std::make_shared<Pipe>(ex);
  c.stream = std::make_shared<MemoryStream>(ex, c.from_peer, c.to_peer);
  c.comm = std::make_unique<StreamComm>(c.stream, side);
  return c;
}

// Two StreamComms joined back to back.
struct MemoryPair {
  std::unique_ptr<StreamComm> a;
  std::unique_ptr<StreamComm> b;
};
inline MemoryPair memory_pair(velmor_base::rt::Executor ex) {
  auto ab = std::make_shared<Pipe>(ex), ba = std::make_shared<Pipe>(ex);
  MemoryPair p;
  p.a = std::make_unique<StreamComm>(std::make_shared<MemoryStream>(ex, ba, ab));
  p.b = std::make_unique<StreamComm>(std::make_shared<MemoryStream>(ex, ab, ba));
  return p;
}

// Big-endian byte helpers for hand-assembled frames.
inline void be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void be_text(std::vector<std::uint8_t>& out, std::string_view s) {
  be(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace velmor_comm::testing_util
