// Stream connections over TCP loopback and Unix-domain sockets, each beside a raw loop
// that moves the same bytes with blocking write/read on two threads:
//   - round trip of one small message;
//   - messages/s of single sends and of send_batch(100), encode and decode included;
//   - send_precompressed of 256 MiB in 8 MiB buffers (raw frames, and LZ4 on
//     compressible data).
// Arg 0 is TCP, arg 1 Unix. Compare each figure with its Raw* twin of the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <thread>

#include "base/runtime/loop.hpp"
#include "base/settings.hpp"
#include "comm/tcp.hpp"
#include "comm/unix.hpp"
#include "core/encoding.hpp"
#include "core/messages.hpp"

namespace {

namespace rt = velmor_base::rt;
using namespace velmor_comm;
using Bytes = std::vector<std::uint8_t>;

// Each benchmark here pairs a client on the benchmark thread with a peer on a second thread, and
// times how long the client takes to push work and get an answer. In the Stream cases
// with_stream_server starts serve on its own loop, takes the bound address back through a promise,
// then runs the measured body inside drive. The Raw cases build a RawPair and a plain thread that
// mirrors the same protocol. Client and peer agree on amounts through the shared constants: if one
// side counted differently, the other would wait for an acknowledgement that does not come.
Message small_msg() {
  return Message::to_scheduler(
      velmor_core::SchedulerMessage(velmor_core::to_scheduler::RegisterClient{TaskKey("client-1")}));
}
// The kind byte is followed by a four-byte length of which just the last byte is filled in, so
// this works for encoded messages of up to 255 bytes.
Bytes small_frame() {
  Bytes f{KIND_MESSAGE, 0, 0, 0, 0};
  Bytes enc = velmor_core::encode_message(small_msg());
  f[4] = static_cast<std::uint8_t>(enc.size());
  f.insert(f.end(), enc.begin(), enc.end());
  return f;
}

// Must stay a multiple of 100: the batched loops step by 100, so 1000 gives 10 batches and exactly
// the count at which serve answers.
constexpr std::size_t kPerIteration = 1000;
constexpr std::size_t kBulkBuffer = std::size_t{8} << 20;
constexpr std::size_t kBulkBuffers = 32;  // 256 MiB

std::shared_ptr<Transport> transport_for(bool unix) {
  if (unix) return std::make_shared<UnixTransport>();
  return std::make_shared<TcpTransport>();
}

// Server behaviours, on their own loop thread.
enum class Serve { Echo, AckMessages, AckTransfers };

// Handles a single connection and runs until a receive or an acknowledgement of a transfer fails,
// which is how the client's close ends it. The address is published after listen has succeeded, so
// the client cannot connect too early.
Task<void> serve(std::shared_ptr<Transport> t, std::string address, Serve how, std::promise<std::string>* bound) {
  auto listener = (co_await t->listen(address)).value();
  bound->set_value(std::string(listener->address()));
  // Accepting takes two awaits: the first yields a pending connection, the second turns that into
  // a usable one.
  auto conn = (co_await (co_await listener->accept()).value()).value();
  std::size_t seen = 0;
  for (;;) {
    // One recv_raw stands for one whole transfer here, so there is no counting: each transfer gets
    // one small reply.
    if (how == Serve::AckTransfers) {
      auto r = co_await conn->recv_raw();
      if (!r.ok()) co_return;
      if (!r->is_decoded()) {
        // Decoded here, on the loop, as the receiving worker would on its pool.
        auto m = decompress(std::move(std::get<CompressedReceiveData>(r->v)));
        benchmark::DoNotOptimize(m.ok());
        // The amount is the full uncompressed size, 8388608 * 32 = 268435456 bytes, whatever the
        // frames took on the wire. It must follow the size the client builds.
        inbound_give_back(static_cast<std::int64_t>(kBulkBuffer * kBulkBuffers));
      }
      if (!(co_await conn->send(small_msg())).ok()) co_return;
      continue;
    }
    auto batch = co_await conn->recv_batch(100);
    if (!batch.ok()) co_return;
    for (auto& m : *batch) {
      if (how == Serve::Echo) {
        co_await conn->send(std::move(m));
      } else if (++seen % kPerIteration == 0) {
        co_await conn->send(small_msg());
      }
    }
  }
}

// The body comes in as a pointer because a coroutine lambda reads its captures through the closure
// object. That object is the parameter of with_stream_server, which stays alive until block_on
// returns. The connection lives in this frame while the body uses it.
template <typename Body>
Task<void> drive(std::shared_ptr<Transport> transport, std::string where, Body* body) {
  CommResult<std::unique_ptr<Comm>> made = co_await transport->connect(where);
  std::unique_ptr<Comm> conn = std::move(made).value();
  co_await (*body)(*conn);
  conn->close();
}

template <typename Body>
void with_stream_server(bool unix, Serve how, Body body) {
  auto t = transport_for(unix);
  // Port 0 lets the kernel pick a free port, so the address to connect to is known after listening
  // and not before.
  const std::string address = unix ? t->new_address() : "127.0.0.1:0";
  auto server = rt::LoopThread::start("bench-srv").value();
  std::promise<std::string> bound;
  auto ready = bound.get_future();
  boost::asio::co_spawn(server->executor(), serve(t, address, how, &bound), boost::asio::detached);
  // Blocks this thread until serve has published its address. That works because serve runs on the
  // other loop thread; on this one it would wait for itself.
  const std::string where = ready.get();
  auto loop = rt::make_loop();
  rt::block_on(*loop, drive(t, where, &body));
  server->stop();
}

// --- Raw loops: a connected pair of blocking sockets and a peer thread. ---

struct RawPair {
  // Both descriptors belong to this object. The peer thread must be joined before the destructor
  // closes them, since it reads and writes on b.
  int a = -1;
  int b = -1;
  ~RawPair() {
    ::close(a);
    ::close(b);
  }
};

RawPair raw_pair(bool unix) {
  RawPair p;
  if (unix) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    p.a = fds[0];
    p.b = fds[1];
    return p;
  }
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(l, 1);
  // The bind used port 0, so the chosen port is read back into addr, which the connect below then
  // uses.
  socklen_t len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  // One thread can do both ends in turn: the kernel completes the connect against the listen
  // backlog, before accept4 picks the connection up.
  p.a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  p.b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  // Without TCP_NODELAY a small frame could be held back until earlier data is acknowledged, and
  // the figures would show that delay.
  int one = 1;
  ::setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return p;
}

// A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
// Returns false on an error and also at end of stream, where recv gives 0. The peer threads rely
// on the latter to leave their loops.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
// Reads `n` bytes in buffer-sized reads.
bool drain(int fd, std::size_t n, Bytes& buf) {
  while (n > 0) {
    // The cap keeps the last read from taking bytes of the next round. The data is thrown away, so
    // each read starts at the front of the buffer again.
    ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// --- Round trip ---

void BM_StreamRoundTrip(benchmark::State& state) {
  // The timed loop sits inside the coroutine, so connecting, closing and starting the server stay
  // out of the measurement.
  with_stream_server(state.range(0) != 0, Serve::Echo, [&state](Comm& conn) -> Task<void> {
    for (auto _ : state) {
      co_await conn.send(small_msg());
      auto r = co_await conn.recv();
      benchmark::DoNotOptimize(r.ok());
    }
  });
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRoundTrip(benchmark::State& state) {
  RawPair p = raw_pair(state.range(0) != 0);
  const Bytes frame = small_frame();
  // Echoes whole frames. It uses p and frame by reference, so it has to be joined before they go
  // out of scope.
  std::thread peer([&] {
    Bytes buf(frame.size());
    while (read_all(p.b, buf.data(), buf.size()) && write_all(p.b, buf.data(), buf.size())) {
    }
  });
  Bytes back(frame.size());
  for (auto _ : state) {
    write_all(p.a, frame.data(), frame.size());
    read_all(p.a, back.data(), back.size());
  }
  ::shutdown(p.a, SHUT_RDWR);
  // The shutdown above makes the peer's blocked recv return 0; without it this join would hang.
  peer.join();
  state.SetItemsProcessed(state.iterations());
}

// --- One-way messages ---

void BM_StreamMessages(benchmark::State& state) {
  const bool batched = state.range(1) != 0;
  with_stream_server(state.range(0) != 0, Serve::AckMessages, [&state, batched](Comm& conn) -> Task<void> {
    // An iteration ends with the server's reply to its 1000th message, so the time covers delivery
    // and decoding and not just handing messages over.
    for (auto _ : state) {
      if (batched) {
        for (std::size_t i = 0; i < kPerIteration; i += 100) {
          std::vector<Message> batch;
          batch.reserve(100);
          // The messages are built inside the timed loop in both modes, so that cost does not
          // favour one of them.
          for (int j = 0; j < 100; ++j) batch.push_back(small_msg());
          co_await conn.send_batch(std::move(batch));
        }
      } else {
        for (std::size_t i = 0; i < kPerIteration; ++i) co_await conn.send(small_msg());
      }
      (void)co_await conn.recv();
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  state.SetLabel(batched ? "send_batch(100)" : "send");
}

// Each frame with one write (arg1 0), or 100 frames per write (arg1 1).
void BM_RawMessages(benchmark::State& state) {
  RawPair p = raw_pair(state.range(0) != 0);
  const bool batched = state.range(1) != 0;
  const Bytes frame = small_frame();
  // Joined once ahead of the timing, so the batched mode measures writes and not copying.
  Bytes hundred;
  for (int i = 0; i < 100; ++i) hundred.insert(hundred.end(), frame.begin(), frame.end());
  std::thread peer([&] {
    Bytes buf(READ_BUFFER_SIZE);
    std::uint8_t ack = 1;
    // The peer counts bytes and not frames, so one loop serves both modes: 10 writes of 100 frames
    // and 1000 writes of one frame carry the same total.
    while (drain(p.b, frame.size() * kPerIteration, buf) && write_all(p.b, &ack, 1)) {
    }
  });
  std::uint8_t ack = 0;
  for (auto _ : state) {
    if (batched) {
      for (std::size_t i = 0; i < kPerIteration; i += 100) write_all(p.a, hundred.data(), hundred.size());
    } else {
      for (std::size_t i = 0; i < kPerIteration; ++i) write_all(p.a, frame.data(), frame.size());
    }
    read_all(p.a, &ack, 1);
  }
  ::shutdown(p.a, SHUT_RDWR);
  peer.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  state.SetLabel(batched ? "100 frames per write" : "one write per frame");
}

// --- Bulk transfers ---

// arg1: 0 raw frames (no-compress policy), 1 LZ4 on compressible data.
void BM_StreamTransfer(benchmark::State& state) {
  const bool lz4 = state.range(1) != 0;
  std::vector<velmor_core::KeyedValue> keys;
  velmor_core::SerializedValue v;
  for (std::size_t i = 0; i < kBulkBuffers; ++i) {
    Bytes b(kBulkBuffer);
    // The compressible pattern holds 64 equal bytes at a time: 0 for j 0 to 63, 1 for 64 to 127,
    // back to 0 at 448. The other takes bits 13 to 20 of a product, giving 0, 187, 119 for j 0, 1,
    // 2.
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = lz4 ? static_cast<std::uint8_t>((j / 64) % 7) : static_cast<std::uint8_t>(j * 2654435761u >> 13);
    v.buffers.push_back(std::move(b));
  }
  keys.emplace_back(TaskKey("x-1"), std::move(v), static_cast<std::int64_t>(kBulkBuffer * kBulkBuffers));
  if (!lz4) velmor_base::settings::set("VELMOR_TCP_NO_COMPRESS", "1");
  // Done once and reused by every iteration, so the cost of compressing is not in the figure,
  // while decompressing in serve is. The setting is needed just for this call and is removed right
  // after it.
  PreCompressedReceiveData pre = precompress_receive_data(keys, {}, 0.0);
  velmor_base::settings::unset("VELMOR_TCP_NO_COMPRESS");
  with_stream_server(state.range(0) != 0, Serve::AckTransfers, [&](Comm& conn) -> Task<void> {
    for (auto _ : state) {
      auto t = co_await conn.send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("s"), 0, 0, pre);
      benchmark::DoNotOptimize(t.ok());
      (void)co_await conn.recv();
    }
  });
  // Counts uncompressed bytes in both modes; wire_ratio tells how much really travelled. With 64
  // MiB of frames it would be 0.25.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBuffer * kBulkBuffers));
  std::uint64_t wire = 0;
  // Index 0 is the single key put into keys above.
  for (const auto& f : pre.compressed[0]) wire += f.size();
  state.counters["wire_ratio"] = static_cast<double>(wire) / static_cast<double>(kBulkBuffer * kBulkBuffers);
  state.SetLabel(lz4 ? "lz4, compressible" : "raw frames");
}

// arg1 0: the reader reuses one buffer; 1: it reads every 8 MiB buffer into storage of
// its own and keeps the transfer's buffers until it is whole, as a receiver of values must.
void BM_RawTransfer(benchmark::State& state) {
  RawPair p = raw_pair(state.range(0) != 0);
  const bool fresh = state.range(1) != 0;
  Bytes chunk(kBulkBuffer, 5);
  std::thread peer([&] {
    Bytes buf(kBulkBuffer);
    std::uint8_t ack = 1;
    for (;;) {
      // Lives for one pass of the outer loop, so the buffers are freed after the acknowledgement
      // is written, while the client may already be sending the next transfer.
      std::vector<Bytes> kept;
      bool ok = true;
      for (std::size_t i = 0; i < kBulkBuffers && ok; ++i) {
        if (fresh) {
          // The new buffer is zero-filled before the read overwrites it, and that is part of what
          // this mode costs.
          kept.emplace_back(kBulkBuffer);
          ok = read_all(p.b, kept.back().data(), kBulkBuffer);
        } else {
          ok = read_all(p.b, buf.data(), kBulkBuffer);
        }
      }
      if (!ok || !write_all(p.b, &ack, 1)) break;
    }
  });
  std::uint8_t ack = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBulkBuffers; ++i) write_all(p.a, chunk.data(), chunk.size());
    read_all(p.a, &ack, 1);
  }
  ::shutdown(p.a, SHUT_RDWR);
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBuffer * kBulkBuffers));
  state.SetLabel(fresh ? "fresh buffer per 8 MiB" : "one reused buffer");
}

}  // namespace

// Wall-clock time is used because much of the work happens on the peer's thread, which the CPU
// time of the benchmark thread would miss.
BENCHMARK(BM_StreamRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_StreamMessages)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseRealTime();
BENCHMARK(BM_RawMessages)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseRealTime();
BENCHMARK(BM_StreamTransfer)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTransfer)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
