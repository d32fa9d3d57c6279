// The Unix-domain transport, each test in a temporary directory of its own.
#include "comm/unix.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/runtime/net.hpp"
#include "base/settings.hpp"
#include "comm/stream_manager_check.hpp"
#include "comm/tcp.hpp"
#include "comm_test_util.hpp"
#include "core/encoding.hpp"

namespace velmor_comm {
namespace unix_test {

namespace fs = std::filesystem;
namespace settings = velmor_base::settings;
using namespace testing_util;

// Exercises UnixTransport over real socket files: which paths it binds or refuses, who owns the
// file on release, generated addresses, byte counters and the manager check. SetUp gives a test
// its own directory and TearDown removes it with whatever the test left there, so socket paths do
// not collide. The asynchronous tests pass a captureless coroutine to run and hand it the fixture
// by reference, which works because the fixture outlives the call.
class UnixTransportTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array. The
    // short prefix also leaves room for socket names within the small sun_path field.
    char tmpl[] = "/tmp/velmor-unix-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return dir + "/" + name; }
  std::string dir;
};

// A socket file with no listener behind it, as a process that ended leaves one.
void make_stale_socket(const std::string& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies the terminating NUL as well. The path plus that byte must fit in sun_path, which the
  // short names under the fixture directory do.
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  // bind alone creates the file. As listen is never called and close does not unlink, the path
  // stays behind with nobody to answer a connect.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// lstat judges the directory entry itself, so a dangling symlink would also count as existing.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST_F(UnixTransportTest, ListenRefusesWhatItMustNotReplace) {
  run([](UnixTransportTest& t) -> Task<void> {
    UnixTransport u;
    EXPECT_EQ((co_await u.listen("unix://")).error(), CommError::io("unix address \"unix://\" has no socket path"));

    const std::string file = t.path("file"), link = t.path("link"), live = t.path("live.sock");
    std::ofstream(file) << "keep";
    auto l = co_await u.listen("unix://" + live);
    CO_ASSERT(l.ok());
    EXPECT_EQ((*l)->address(), "unix://" + live);
    // The link points at a live socket, so the refusal below shows that the link itself is
    // examined and not its target.
    fs::create_symlink(live, link);
    EXPECT_EQ((co_await u.listen(file)).error(),
              CommError::io(velmor_comm::quoted(file) + " exists and is not a socket; refusing to replace it"));
    EXPECT_EQ((co_await u.listen("unix://" + link)).error(),
              CommError::io(velmor_comm::quoted(link) + " exists and is not a socket; refusing to replace it"));
    // Reading the text back proves that the refused listen neither truncated nor replaced the
    // file.
    std::string content;
    std::ifstream(file) >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_EQ((co_await u.listen(live)).error(),
              CommError::io("socket " + velmor_comm::quoted(live) + " already has a live listener"));
    // The probe reaches the live listener as a connection that ends at once.
    auto probe = co_await (co_await (*l)->accept()).value();
    CO_ASSERT(probe.ok());
    EXPECT_EQ((co_await (*probe)->recv()).error(), CommError::io("early eof"));

    // A stale socket is removed and bound over, without a word.
    const std::string stale = t.path("stale.sock");
    make_stale_socket(stale);
    auto s = co_await u.listen(stale);
    CO_ASSERT(s.ok());
    EXPECT_EQ((*s)->address(), "unix://" + stale);

    // Paths the socket address cannot hold fail as bind errors.
    const std::string longp = t.path(std::string(120, 'x').c_str());
    // 120 characters plus the directory exceed the 108 bytes that Linux gives sun_path.
    EXPECT_EQ((co_await u.listen(longp)).error(), CommError::io("bind " + velmor_comm::quoted(longp) + ": File name too long"));
    // As a C string this path would end after "a" and bind the wrong file. The counted std::string
    // constructor keeps the NUL inside the path.
    const std::string nul = t.path("a") + std::string(1, '\0') + "b";
    EXPECT_EQ((co_await u.listen(nul)).error(), CommError::io("bind " + velmor_comm::quoted(nul) + ": Invalid argument"));
    EXPECT_EQ((co_await u.connect(longp)).error(), CommError::io("connect " + velmor_comm::quoted(longp) + ": File name too long"));
    const std::string nowhere = t.path("none.sock");
    EXPECT_EQ((co_await u.connect("unix://" + nowhere)).error(),
              CommError::io("connect " + velmor_comm::quoted(nowhere) + ": No such file or directory"));
  }(*this));
}

TEST_F(UnixTransportTest, ReleaseRemovesOnlyItsOwnFile) {
  run([](UnixTransportTest& t) -> Task<void> {
    UnixTransport u;
    const std::string p = t.path("a.sock");
    auto first = co_await u.listen("unix://" + p);
    CO_ASSERT(first.ok());
    ::unlink(p.c_str());
    // The first listener is still open but its file was unlinked, so this bind creates a new file
    // under the same name. Releasing the first must then leave that name alone.
    auto second = co_await u.listen(p);  // the bare path binds the same file
    CO_ASSERT(second.ok());
    EXPECT_EQ((*second)->address(), "unix://" + p);
    first->reset();
    EXPECT_TRUE(exists(p));  // someone else's now
    second->reset();
    EXPECT_FALSE(exists(p));

    auto third = co_await u.listen(p);
    CO_ASSERT(third.ok());
    ::unlink(p.c_str());
    // A regular file now holds the name, so release has to notice that the entry is no longer its
    // socket.
    std::ofstream(p) << "other";
    third->reset();
    EXPECT_TRUE(exists(p));
  }(*this));
}

TEST_F(UnixTransportTest, NewAddressesUnderTmpdir) {
  UnixTransport u;
  const std::string pid = std::to_string(::getpid());
  // The trailing slash is kept as given, which is why the expected prefix has a double slash.
  settings::set("TMPDIR", "/var/tmp/");
  const std::string a = u.new_address(), b = u.new_address();
  settings::unset("TMPDIR");
  const std::string c = u.new_address();
  const std::string prefix = "unix:///var/tmp//velmor-" + pid + "-";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  // The counter's start is not assumed: stoi reads the digits up to ".sock". If the first address
  // ends in 4, the next two must end in 5 and 6, even across the change of directory.
  const int n = std::stoi(a.substr(prefix.size()));
  EXPECT_EQ(a, prefix + std::to_string(n) + ".sock");
  EXPECT_EQ(b, prefix + std::to_string(n + 1) + ".sock");
  EXPECT_EQ(c, "unix:///tmp/velmor-" + pid + "-" + std::to_string(n + 2) + ".sock");
}

TEST_F(UnixTransportTest, CountersEqualTheFramedBytes) {
  run([](UnixTransportTest& t) -> Task<void> {
    UnixTransport u;
    auto l = co_await u.listen(t.path("c.sock"));
    CO_ASSERT(l.ok());
    auto a = co_await u.connect(std::string((*l)->address()));
    CO_ASSERT(a.ok());
    auto b = co_await (co_await (*l)->accept()).value();
    CO_ASSERT(b.ok());
    const std::size_t n = 5 + velmor_core::encoded_size(client_msg(1));
    // The counters are global and cumulative, so the test compares differences. The snapshots come
    // after connect and accept, leaving one message between them and the checks.
    const auto uw = UNIX_BYTES_WRITTEN.load(), ur = UNIX_BYTES_READ.load();
    const auto gw = BYTES_WRITTEN.load(), gr = BYTES_READ.load();
    CO_ASSERT((co_await (*a)->send(client_msg(1))).ok());
    EXPECT_EQ(UNIX_BYTES_WRITTEN.load() - uw, n);
    EXPECT_EQ(BYTES_WRITTEN.load() - gw, n);
    CO_ASSERT((co_await (*b)->recv()).ok());
    EXPECT_EQ(UNIX_BYTES_READ.load() - ur, n);
    EXPECT_EQ(BYTES_READ.load() - gr, n);
    // Walks the process's open descriptors. A socket's link reads "socket:[inode]" and the entry
    // name is the descriptor number; the error code overload skips entries that vanish meanwhile.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind("socket:", 0) == 0) {
        EXPECT_TRUE(velmor_base::rt::is_close_on_exec(std::stoi(e.path().filename().string())));
      }
    }
  }(*this));
}

TEST_F(UnixTransportTest, ConnectionManagerOverUnix) {
  run(check_manager_over(std::make_shared<UnixTransport>(), "unix://" + path("m.sock")));
}

}  // namespace unix_test
}  // namespace velmor_comm
