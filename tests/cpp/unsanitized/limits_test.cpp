// Limits the sanitizers cannot host: an address-space cap (the sanitizer reserves terabytes of
// shadow memory) and descriptor exhaustion (its reports need descriptors). This binary is built
// and run in the release tree as well, so both run on every full test run.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <zstd.h>

#include <fstream>
#include <functional>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/net.hpp"
#include "comm/comm_test_util.hpp"
#include "comm/stream_test_util.hpp"
#include "comm/compression.hpp"
#include "comm/tcp.hpp"

namespace velmor_comm {
namespace {

namespace rt = velmor_base::rt;
namespace asio = boost::asio;
using namespace testing_util;
using Bytes = std::vector<std::uint8_t>;

std::uint16_t port_of(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

// Unused where the sanitizer build compiles the capped test out.
[[maybe_unused]] Task<rt::Executor> executor() { co_return co_await asio::this_coro::executor; }

// Runs `body` in a child whose address space is capped at what it uses plus 1 GiB; the child's
// exit status is 0 when `body` held.
[[maybe_unused]] void expect_in_capped_child(const char* name, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    rlimit lim{cap, cap};
    ::setrlimit(RLIMIT_AS, &lim);
    ::_exit(body() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " status " << status;
}

// Declared sizes far beyond what arrives, from a peer whose frames take any size: each
// read ends in an error, never the process. A payload or header is allocated at its
// declared size, so one the address space cannot hold fails at once; counts and lengths
// beyond the frame's bounds are refused before anything is allocated. Run in a child whose
// address space is capped below the declared sizes.
TEST(StreamFrames, DeclaredSizesDoNotDriveAllocation) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space cap does not apply under the sanitizer";
#else
  auto key_frame = [](std::uint64_t key_len) {
    Bytes f{1};
    be_text(f, "to");
    be_text(f, "from");
    be(f, 0, 24);
    be(f, 1, 4);
    be(f, key_len, 4);
    return f;
  };
  auto entry_prefix = [] {
    Bytes f{1};
    be_text(f, "to");
    be_text(f, "from");
    be(f, 0, 24);
    be(f, 1, 4);
    for (auto s : {"k", "p", "g", "s"}) be_text(f, s);
    return f;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    CommError want;
  };
  std::vector<Case> cases;
  {
    Bytes f{0};
    be(f, 0xFFFFFFFF, 4);
    f.insert(f.end(), 10, 0);
    cases.push_back(
        {"payload 2^32-1, 10 bytes sent", f, CommError::io("cannot allocate 4294967295 bytes for a frame")});
  }
  {
    Bytes f{1};
    be_text(f, "to");
    be_text(f, "from");
    be(f, 0, 24);
    be(f, 0xFFFFFFFF, 4);
    cases.push_back({"key count 2^32-1", f, CommError::io("early eof")});
  }
  cases.push_back({"key length 2^32-1", key_frame(0xFFFFFFFF),
                   CommError::serialization("ReceiveData key length 4294967295 exceeds the limit of 1048576")});
  {
    Bytes f = entry_prefix();
    be(f, 0xFFFFFFFF, 4);
    f.insert(f.end(), 10, 0);
    cases.push_back(
        {"header 2^32-1, 10 bytes sent", f, CommError::io("cannot allocate 4294967295 bytes for a frame")});
  }
  {
    Bytes f = entry_prefix();
    be(f, 0, 4);
    be(f, 5, 8);
    be(f, 0xFFFFFFFF, 4);
    cases.push_back({"buffer count 2^32-1", f, CommError::io("early eof")});
  }
  for (std::uint64_t len : {std::uint64_t{1} << 63, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    Bytes f = entry_prefix();
    be(f, 0, 4);
    be(f, 5, 8);
    be(f, 1, 4);
    be(f, len, 8);
    f.insert(f.end(), 10, 0);
    cases.push_back({"buffer length", f,
                     CommError::serialization("ReceiveData buffer length " + std::to_string(len) +
                                              " exceeds the limit of " + std::to_string(kMaxFrameBuffer))});
  }
  for (const Case& k : cases) {
    expect_in_capped_child(k.name, [&] {
      return run([](const Case& k) -> Task<bool> {
        auto c = memory_conn(co_await executor());
        c.from_peer->push(k.bytes);
        c.from_peer->end();
        const auto gauge = INBOUND_IN_FLIGHT_BYTES.load();
        auto r = co_await c.comm->recv_raw();
        const bool ok = !r.ok() && r.error() == k.want && INBOUND_IN_FLIGHT_BYTES.load() == gauge;
        if (!ok)
          std::fprintf(stderr, "%s: %s, gauge %lld -> %lld\n", k.name, r.ok() ? "ok" : r.error().debug().c_str(),
                       static_cast<long long>(gauge), static_cast<long long>(INBOUND_IN_FLIGHT_BYTES.load()));
        co_return ok;
      }(k));
    });
  }
#endif
}

// Frames that really decode to 8 GiB (zeros compress 32,000 to one), from a registered peer, whose
// frames may be that large: the decode fails for want of memory, as an error of that frame,
// never an exception that ends the process (decoding runs on pool threads too).
TEST(Decoders, FramesDecodingBeyondTheAddressSpaceFailAsErrors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space cap does not apply under the sanitizer";
#else
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 30;
  constexpr int kChunks = 8;
  auto le32 = [](Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // One zstd frame of 1 GiB of zeros, compressed from a small buffer fed again and again.
  Bytes zeros_frame;
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setPledgedSrcSize(cctx, kChunk);
    const Bytes zero(1 << 20, 0);
    Bytes out(ZSTD_CStreamOutSize());
    for (std::uint64_t fed = 0; fed <= kChunk; fed += zero.size()) {
      const bool last = fed == kChunk;
      ZSTD_inBuffer in{zero.data(), last ? 0 : zero.size(), 0};
      for (;;) {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        const std::size_t left = ZSTD_compressStream2(cctx, &ob, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        ASSERT_FALSE(ZSTD_isError(left));
        zeros_frame.insert(zeros_frame.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ob.pos));
        if (last ? left == 0 : in.pos == in.size) break;
      }
    }
    ZSTD_freeCCtx(cctx);
  }
  Bytes zstd(kZstdMagic.begin(), kZstdMagic.end());
  le32(zstd, kChunks);
  for (int i = 0; i < kChunks; ++i) {
    le32(zstd, static_cast<std::uint32_t>(4 + zeros_frame.size()));
    le32(zstd, static_cast<std::uint32_t>(kChunk));
    zstd.insert(zstd.end(), zeros_frame.begin(), zeros_frame.end());
  }
  ASSERT_LT(zstd.size(), std::size_t{1} << 20);
  // An LZ4 form whose chunks declare what their bytes could hold (256 to one): 8 GiB from 32 MiB.
  Bytes lz4;
  le32(lz4, kChunks);
  for (int i = 0; i < kChunks; ++i) {
    const std::uint32_t block = static_cast<std::uint32_t>(kChunk / 256);
    le32(lz4, 4 + block);
    le32(lz4, static_cast<std::uint32_t>(kChunk));
    lz4.resize(lz4.size() + block, 0);
  }
  const auto no_memory = DecompressError::no_memory();
  expect_in_capped_child("zstd", [&] {
    auto r = decompress(ByteView(zstd));
    return !r.ok() && r.error() == no_memory;
  });
  expect_in_capped_child("lz4", [&] {
    auto r = decompress(ByteView(lz4));
    return !r.ok() && r.error() == no_memory;
  });
  // The same zstd frame as a registered peer's message: that connection's receive fails.
  expect_in_capped_child("message", [&] {
    Bytes f{2};
    be(f, zstd.size(), 4);
    f.insert(f.end(), zstd.begin(), zstd.end());
    return run([](const Bytes& f) -> Task<bool> {
      auto c = memory_conn(co_await executor());
      c.from_peer->push(f);
      c.from_peer->end();
      auto r = co_await c.comm->recv();
      if (r.ok()) co_return false;
      std::fprintf(stderr, "message: %s\n", r.error().debug().c_str());
      co_return r.error().kind == CommError::Kind::Serialization &&
             r.error().text.find("cannot allocate memory") != std::string::npos;
    }(f));
  });
#endif
}

// At the descriptor limit the accept loop warns (once, however many times it retries: a flood
// can keep it there for minutes), waits 100 ms and accepts once a descriptor is free. Runs in
// a child whose descriptor limit is lowered.
TEST(TcpTransport, AcceptSurvivesDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors the test has used up";
#endif
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct Warns final : velmor_base::log::Layer {
      bool enabled(velmor_base::log::Level l, std::string_view) const override {
        return l == velmor_base::log::Level::Warn;
      }
      void on_event(const velmor_base::log::Event& e) override {
        if (e.target == "velmor_comm::tcp" && e.message &&
            e.message->find("accept out of resources (") == 0 && e.message->find("); retrying in 100ms") != std::string_view::npos)
          ++count;
      }
      int count = 0;
    };
    auto warns = std::make_shared<Warns>();
    auto guard = velmor_base::log::install_thread_pipeline({warns});
    auto loop = rt::make_loop();
    const bool ok = rt::block_on(*loop, [](Warns& warns) -> Task<bool> {
      TcpTransport t;
      auto l = (co_await t.listen("127.0.0.1:0")).value();
      // Everything that needs a descriptor (the sanitizer's checks included) happens first.
      const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port_of(l->address()));
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::socket client(ex);
      client.open(asio::ip::tcp::v4());
      std::vector<int> fillers;
      rlimit lim{256, 256};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
      auto [cec] = co_await client.async_connect(target, asio::as_tuple(asio::use_awaitable));
      if (cec || fillers.empty()) co_return false;
      rt::spawn_detached(ex, [](int fd) -> Task<void> {
        co_await rt::sleep_for(std::chrono::milliseconds(250));
        ::close(fd);
      }(fillers.back()));
      const auto t0 = std::chrono::steady_clock::now();
      auto pending = co_await l->accept();
      const auto waited = std::chrono::steady_clock::now() - t0;
      co_return pending.ok() && warns.count == 1 && waited >= std::chrono::milliseconds(200);
    }(*warns));
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velmor_comm
