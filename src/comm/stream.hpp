// The byte stream under a framed message connection. StreamComm speaks the frame format
// over any implementation of AsyncStream: plain sockets here, TLS and WebSocket streams
// elsewhere, in-memory streams in tests.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/runtime/runtime.hpp"

namespace velmor_comm {

// An I/O failure of a stream: the operating system's error number when it has one (0
// otherwise) and the error's text. ECANCELED means the operation was aborted through
// its cancellation slot or the awaiting task's cancellation.
struct IoError {
  int code = 0;
  std::string text;
};

template <typename T>
using IoResult = velmor_base::Result<T, IoError>;

// One piece of a gathered write.
struct IoSlice {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
};

// One ordered, reliable byte stream bound to one event loop. Every operation is started
// on that loop (StreamComm moves its operations there); at most one read and one write
// are in progress at a time. Destroying the stream closes it without an orderly
// shutdown.
class AsyncStream {
 public:
  virtual ~AsyncStream();

  // The loop the stream belongs to.
  virtual velmor_base::rt::Executor executor() const = 0;

  // Reads at least one byte into `buf` (not empty) and returns how many; 0 means the
  // peer ended the stream. Emitting on `cancel` aborts a waiting read with ECANCELED.
  virtual velmor_base::rt::Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf,
                                                                 boost::asio::cancellation_slot cancel) = 0;

  // As read_some, and the bytes that follow those `buf` takes, as many as are at hand, into
  // `then` in the same call: one call takes a block's bytes and the small header behind them.
  // Returns the bytes taken by both; the default fills `buf` alone.
  virtual velmor_base::rt::Task<IoResult<std::size_t>> read_some_then(std::span<std::uint8_t> buf,
                                                                      std::span<std::uint8_t> then,
                                                                      boost::asio::cancellation_slot cancel);

  // Writes a prefix of the concatenated slices (at least one byte when they hold any)
  // and returns its length; 0 only when nothing could be taken.
  virtual velmor_base::rt::Task<IoResult<std::size_t>> write_some(std::span<const IoSlice> slices) = 0;

  // Pushes out what the stream itself buffers; sockets buffer nothing.
  virtual velmor_base::rt::Task<IoResult<void>> flush() = 0;
};

}  // namespace velmor_comm
