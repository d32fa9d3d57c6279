// Stream connections over TLS and WebSocket on loopback, beside their baselines in the
// same run (arg 0 of every Transport* benchmark: 0 TCP, 1 TLS, 2 ws, 3 ws with inner
// mutual TLS):
//   - bulk send_precompressed of 256 MiB in 8 MiB buffers (no-compress policy); TLS also
//     beside BareSslTransfer, the same bytes through SSL_write/SSL_read with the same
//     certificate and suites on a blocking socket pair;
//   - round trip of one small message, and messages/s of single sends;
//   - handshake cost per connection, and per generate_self_signed_pems call.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/runtime/loop.hpp"
#include "base/settings.hpp"
#include "comm/tcp.hpp"
#include "comm/tls.hpp"
#include "comm/ws.hpp"
#include "core/messages.hpp"

namespace {

namespace rt = velmor_base::rt;
using namespace velmor_comm;
using Bytes = std::vector<std::uint8_t>;

// Runs the same client and server exchange over four transports chosen by a number, so that their
// costs can be set side by side. transport_for and listen_address must agree on that number;
// with_server uses both, starts serve on its own loop thread, waits for the bound address and
// drives the measured body over one connection. The handshake case does its own setup, because it
// connects anew in each iteration. The TLS kinds and the bare OpenSSL baseline share the
// certificate files made by Material.
constexpr std::size_t kBulkBuffer = std::size_t{8} << 20;
constexpr std::size_t kBulkBuffers = 32;  // 256 MiB
// Used by the sending loop and by the counter in serve; the client waits for one reply per this
// many messages, so both have to use the same value.
constexpr std::size_t kPerIteration = 1000;

Message small_msg() {
  return Message::to_scheduler(
      velmor_core::SchedulerMessage(velmor_core::to_scheduler::RegisterClient{TaskKey("client-1")}));
}

// Certificate material in a private directory, made once per process.
struct Material {
  std::string dir, cert, key;
  std::string cert_pem, key_pem;
  Material() {
    // The names cover the loopback address that the listeners use and localhost, which the bare
    // baseline checks.
    auto pems = generate_self_signed_pems({"127.0.0.1", "localhost", "velmor-ws-mtls"}).value();
    cert_pem = pems.first;
    key_pem = pems.second;
    // mkdtemp replaces the six X characters in place, so it needs this writable string and not a
    // temporary. The directory it makes is open to its owner alone.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cert = dir + "/c.crt";
    key = dir + "/c.key";
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // anything loads it by path.
    std::ofstream(cert) << cert_pem;
    std::ofstream(key) << key_pem;
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~Material() {
    // With an error code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
// Created at the first call and removed at normal process exit. The plain TCP kind creates it too,
// as transport_for asks for it before looking at the kind.
Material& material() {
  static Material m;
  return m;
}

std::shared_ptr<Transport> transport_for(int kind) {
  Material& m = material();
  // The certificate is passed twice because a self-signed one is also its own issuer. As a lambda,
  // the files are loaded just for the kinds that need them.
  auto config = [&] { return TlsConfig::from_files(m.cert, m.key, m.cert).value(); };
  switch (kind) {
    case 1:
      return TlsTransport::create(config()).value();
    case 2:
      return std::make_shared<WsTransport>("/", nullptr);
    case 3:
      return std::make_shared<WsTransport>("/", InnerTls::build(config()).value());
    default:
      return std::make_shared<TcpTransport>();
  }
}
// Kinds 2 and 3 share an address, since the inner TLS is set on the transport and does not show in
// the URL. Port 0 leaves the choice to the kernel.
std::string listen_address(int kind) {
  switch (kind) {
    case 1:
      return "tls://127.0.0.1:0";
    case 2:
    case 3:
      return "ws://127.0.0.1:0/";
    default:
      return "127.0.0.1:0";
  }
}
const char* kind_name(int kind) {
  static const char* names[] = {"tcp", "tls", "ws", "ws+mtls"};
  // Valid for kinds 0 to 3 alone, which the registered ranges keep to; a new kind needs a name
  // here as well.
  return names[kind];
}

enum class Serve { Echo, AckMessages, AckTransfers, AcceptOnly };

// Publishes the address after listening has begun, then either accepts connections in a loop or
// answers on a single one until receiving fails.
Task<void> serve(std::shared_ptr<Transport> t, std::string address, Serve how, std::promise<std::string>* bound) {
  auto listener = (co_await t->listen(address)).value();
  bound->set_value(std::string(listener->address()));
  if (how == Serve::AcceptOnly) {
    for (;;) {
      auto p = co_await listener->accept();
      // A failed accept ends the loop, while a connection that fails in the second await is
      // dropped and the next one is taken. Connections are completed one at a time.
      if (!p.ok()) co_return;
      auto c = co_await std::move(*p);
      benchmark::DoNotOptimize(c.ok());
    }
  }
  auto conn = (co_await (co_await listener->accept()).value()).value();
  std::size_t seen = 0;
  for (;;) {
    if (how == Serve::AckTransfers) {
      auto r = co_await conn->recv_raw();
      if (!r.ok()) co_return;
      if (!r->is_decoded()) {
        auto m = decompress(std::move(std::get<CompressedReceiveData>(r->v)));
        benchmark::DoNotOptimize(m.ok());
        // Matches the uncompressed payload of BM_TransportTransfer, 268435456 bytes, and has to
        // change with it.
        inbound_give_back(static_cast<std::int64_t>(kBulkBuffer * kBulkBuffers));
      }
      if (!(co_await conn->send(small_msg())).ok()) co_return;
      continue;
    }
    auto batch = co_await conn->recv_batch(100);
    if (!batch.ok()) co_return;
    for (auto& m : *batch) {
      // Echo answers each message; otherwise the reply comes at every 1000th, counted across
      // batches.
      if (how == Serve::Echo) {
        co_await conn->send(std::move(m));
      } else if (++seen % kPerIteration == 0) {
        co_await conn->send(small_msg());
      }
    }
  }
}

// The closure is passed by pointer and must outlive the coroutine, which reads its captures
// through it. with_server holds it until block_on returns.
template <typename Body>
Task<void> drive(std::shared_ptr<Transport> transport, std::string where, Body* body) {
  CommResult<std::unique_ptr<Comm>> made = co_await transport->connect(where);
  std::unique_ptr<Comm> conn = std::move(made).value();
  co_await (*body)(*conn);
  conn->close();
}

template <typename Body>
void with_server(int kind, Serve how, Body body) {
  auto t = transport_for(kind);
  auto server = rt::LoopThread::start("bench-srv").value();
  std::promise<std::string> bound;
  auto ready = bound.get_future();
  boost::asio::co_spawn(server->executor(), serve(t, listen_address(kind), how, &bound), boost::asio::detached);
  // Waits for the server thread to listen. The promise is a local, so returning before it is set
  // would leave serve with a dangling pointer.
  const std::string where = ready.get();
  auto loop = rt::make_loop();
  rt::block_on(*loop, drive(t, where, &body));
  server->stop();
}

void BM_TransportTransfer(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<velmor_core::KeyedValue> keys;
  velmor_core::SerializedValue v;
  for (std::size_t i = 0; i < kBulkBuffers; ++i) {
    Bytes b(kBulkBuffer);
    // Varied bytes from a multiplicative pattern: 0, 187, 119 for j 0, 1, 2.
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(j * 2654435761u >> 13);
    v.buffers.push_back(std::move(b));
  }
  keys.emplace_back(TaskKey("x-1"), std::move(v), static_cast<std::int64_t>(kBulkBuffer * kBulkBuffers));
  // Affects the one precompress call below and is cleared before the connection is opened, so
  // later benchmarks do not inherit it.
  velmor_base::settings::set("VELMOR_TCP_NO_COMPRESS", "1");
  PreCompressedReceiveData pre = precompress_receive_data(keys, {}, 0.0);
  velmor_base::settings::unset("VELMOR_TCP_NO_COMPRESS");
  with_server(kind, Serve::AckTransfers, [&](Comm& conn) -> Task<void> {
    for (auto _ : state) {
      // The same prepared frames go out in every iteration, so preparing them is not timed.
      auto t = co_await conn.send_precompressed(TaskKey("w"), keys, {}, {}, {}, TaskKey("s"), 0, 0, pre);
      benchmark::DoNotOptimize(t.ok());
      (void)co_await conn.recv();
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBuffer * kBulkBuffers));
  state.SetLabel(kind_name(kind));
}

void BM_TransportRoundTrip(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  with_server(kind, Serve::Echo, [&state](Comm& conn) -> Task<void> {
    for (auto _ : state) {
      co_await conn.send(small_msg());
      auto r = co_await conn.recv();
      benchmark::DoNotOptimize(r.ok());
    }
  });
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kind_name(kind));
}

void BM_TransportMessages(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  with_server(kind, Serve::AckMessages, [&state](Comm& conn) -> Task<void> {
    for (auto _ : state) {
      // Each send is awaited before the next, and the reply after the loop makes the iteration
      // cover delivery of all 1000.
      for (std::size_t i = 0; i < kPerIteration; ++i) co_await conn.send(small_msg());
      (void)co_await conn.recv();
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  state.SetLabel(kind_name(kind));
}

void BM_TransportHandshake(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto t = transport_for(kind);
  auto server = rt::LoopThread::start("bench-srv").value();
  std::promise<std::string> bound;
  auto ready = bound.get_future();
  boost::asio::co_spawn(server->executor(), serve(t, listen_address(kind), Serve::AcceptOnly, &bound),
                        boost::asio::detached);
  const std::string where = ready.get();
  auto loop = rt::make_loop();
  // The lambda is a temporary, but it lasts until the end of the full expression, so its captures
  // remain valid while block_on runs the coroutine.
  rt::block_on(*loop, [&]() -> Task<void> {
    for (auto _ : state) {
      // The connection is destroyed at the end of the iteration, so its teardown is part of the
      // figure as well.
      auto c = co_await t->connect(where);
      benchmark::DoNotOptimize(c.ok());
    }
  }());
  // The accept loop goes on for as long as accepting works, so stopping its thread is what ends
  // it.
  server->stop();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kind_name(kind));
}

void BM_GenerateSelfSigned(benchmark::State& state) {
  for (auto _ : state) {
    auto r = generate_self_signed_pems({"127.0.0.1", "localhost"});
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations());
}

// --- The bare TLS baseline: blocking SSL_write/SSL_read on a socket pair. ---

SSL_CTX* bare_ctx(bool server) {
  // The caller owns the returned context and frees it.
  Material& m = material();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  // The server presents the self-signed certificate and the client loads the same file as its
  // trust root. With SSL_VERIFY_PEER the client's handshake fails if the certificate does not
  // verify.
  if (server) {
    SSL_CTX_use_certificate_file(ctx, m.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, m.key.c_str(), SSL_FILETYPE_PEM);
  } else {
    SSL_CTX_load_verify_locations(ctx, m.cert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

void BM_BareSslTransfer(benchmark::State& state) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(l, 1);
  // Fetches the port the kernel assigned, for the connect that follows.
  socklen_t len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* sctx = bare_ctx(true);
  SSL_CTX* cctx = bare_ctx(false);
  SSL* srv = SSL_new(sctx);
  SSL_set_fd(srv, b);
  // arg 0: the reader reuses one buffer; 1: it reads every 8 MiB buffer into storage of
  // its own and keeps them until the transfer is whole, as a receiver of values must.
  const bool fresh = state.range(0) != 0;
  // The server side needs its own thread from the handshake on: SSL_accept and SSL_connect both
  // block until the other side has answered.
  std::thread peer([&] {
    if (SSL_accept(srv) != 1) return;
    Bytes buf(kBulkBuffer);
    const std::uint8_t ack = 1;
    for (;;) {
      std::vector<Bytes> kept;
      for (std::size_t i = 0; i < kBulkBuffers; ++i) {
        Bytes* dst = &buf;
        // emplace_back may move the earlier vectors, so the pointer is taken anew for each buffer
        // and is not kept past it.
        if (fresh) dst = &kept.emplace_back(kBulkBuffer);
        std::size_t off = 0;
        while (off < kBulkBuffer) {
          // A read returns at most one TLS record, up to 16 KiB of data, so filling 8 MiB takes at
          // least 512 calls.
          int r = SSL_read(srv, dst->data() + off, static_cast<int>(kBulkBuffer - off));
          if (r <= 0) return;
          off += static_cast<std::size_t>(r);
        }
      }
      if (SSL_write(srv, &ack, 1) != 1) return;
    }
  });
  SSL* cli = SSL_new(cctx);
  SSL_set_fd(cli, a);
  // The certificate must carry this name, although the socket itself was connected by address.
  SSL_set1_host(cli, "localhost");
  // After SkipWithError the timed loop runs no iterations, but the code below it still stops the
  // peer and releases everything.
  if (SSL_connect(cli) != 1) state.SkipWithError("bare TLS handshake failed");
  Bytes chunk(kBulkBuffer, 5);
  std::uint8_t ack = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBulkBuffers; ++i) {
      std::size_t off = 0;
      while (off < chunk.size()) {
        int w = SSL_write(cli, chunk.data() + off, static_cast<int>(chunk.size() - off));
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
    }
    // Waiting for the one-byte answer makes the iteration last until the peer has decrypted the
    // whole transfer.
    SSL_read(cli, &ack, 1);
  }
  ::shutdown(a, SHUT_RDWR);
  // The shutdown makes the peer's SSL_read fail, which ends its loop. The join must come before
  // the frees, as the thread uses srv until then.
  peer.join();
  // SSL_set_fd leaves the descriptors with the caller, so freeing the SSL objects does not close
  // them and they are closed separately.
  SSL_free(cli);
  SSL_free(srv);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  ::close(a);
  ::close(b);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBuffer * kBulkBuffers));
  state.SetLabel(fresh ? "fresh buffer per 8 MiB" : "one reused buffer");
}

}  // namespace

BENCHMARK(BM_TransportTransfer)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSslTransfer)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransportRoundTrip)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_TransportMessages)->DenseRange(0, 3)->UseRealTime();
// Starts at 1, as kind 0 has neither a TLS nor a WebSocket handshake to measure.
BENCHMARK(BM_TransportHandshake)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GenerateSelfSigned)->Unit(benchmark::kMicrosecond);
