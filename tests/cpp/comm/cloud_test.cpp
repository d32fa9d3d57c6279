/*
 * Tests cloud detection from instance metadata against an HTTP server on loopback that runs on its
 * own thread. A test gives the server canned responses by path, drives a probe coroutine to
 * completion on its own thread and compares the result. Probes reach the server through an address
 * argument or through the endpoint setting. The server records requests under a mutex, so tests
 * can also inspect what was sent. Response parsing, loopback checks and token checks are tested as
 * plain functions without sockets.
 */
#include "comm/cloud.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/runtime/net.hpp"
#include "base/settings.hpp"

namespace velmor_comm {
namespace cloud_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the coroutine on the calling thread. `io.run()` returns once no work is left, so `get()`
// finds the result ready; an exception thrown in the coroutine is rethrown there.
template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// Of this process's sockets connected to 127.0.0.1:`port`, how many are close-on-exec and how
// many are not.
std::pair<int, int> client_sockets_by_cloexec(std::uint16_t port) {
  std::pair<int, int> counts{0, 0};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Descriptors that are not connected sockets fail `getpeername` and are skipped. The server's
    // accepted sockets live in this process too, but their peer port is the client's, so comparing
    // with `port` counts the client ends.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    // The conditional yields a reference to one of the two counters, and the increment applies to
    // that one.
    ++(velmor_base::rt::is_close_on_exec(fd) ? counts.first : counts.second);
  }
  return counts;
}

// A metadata server on loopback: answers each request line's path with a canned
// response; a path marked "hold" gets its response but the connection stays open.
class FakeMetadata {
 public:
  // Port 0 asks for a free port. The acceptor is bound and listening before the body runs, so
  // `address()` is valid as soon as the constructor returns. `io_` must be declared before
  // `acceptor_`, which is built on it.
  explicit FakeMetadata(std::map<std::string, std::string> responses, std::string hold = {})
      : responses_(std::move(responses)), hold_(std::move(hold)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Queued before the thread starts; without pending work `io_.run()` would return at once. The
    // thread starts in the body, when the mutex and the vectors its handlers use already exist.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeMetadata() {
    // An accept is normally pending, so `run()` would not return by itself and `join()` would hang
    // without the stop. Joining here also keeps handlers from using members that are being
    // destroyed.
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // For each request, taken as it arrived (the client still waiting for its answer): this
  // process's sockets to the server, close-on-exec and not.
  std::vector<std::pair<int, int>> client_sockets() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_sockets_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      // An accept error ends the chain, since the next accept is queued at the end of this
      // handler.
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      // Socket and buffer are shared with the handler because the asynchronous read uses them
      // after this function has returned.
      auto buf = std::make_shared<std::string>();
      asio::async_read_until(*sock, asio::dynamic_buffer(*buf), "\r\n\r\n",
                             [this, sock, buf](boost::system::error_code rec, std::size_t n) {
                               if (rec) return;
                               // The read may take in bytes beyond the blank line; `n` counts up
                               // to and including it.
                               std::string req = buf->substr(0, n);
                               {
                                 // Recorded before the response is written, so a test whose probe
                                 // got its answer finds the request here.
                                 std::lock_guard<std::mutex> lock(mu_);
                                 requests_.push_back(req);
                                 client_sockets_.push_back(
                                     client_sockets_by_cloexec(acceptor_.local_endpoint().port()));
                               }
                               // Cuts the path out of the request line: "GET /x HTTP/1.1" becomes
                               // "/x HTTP/1.1" and then "/x". A query string stays part of the
                               // path.
                               std::string path = req.substr(req.find(' ') + 1);
                               path = path.substr(0, path.find(' '));
                               // Needs an exact match, query included. The map is read without the
                               // lock because it does not change after construction.
                               auto it = responses_.find(path);
                               // Kept alive by the write handler's capture, as `asio::buffer` only
                               // refers to the bytes.
                               auto body = std::make_shared<std::string>(
                                   it == responses_.end() ? "HTTP/1.1 404 Not Found\r\n\r\n" : it->second);
                               bool hold = path == hold_;
                               asio::async_write(*sock, asio::buffer(*body),
                                                 [sock, body, hold, this](boost::system::error_code, std::size_t) {
                                                   // Keeping a reference holds the connection open;
                                                   // otherwise closing it tells the client that the
                                                   // response is complete.
                                                   if (hold) held_.push_back(sock);
                                                   else sock->close();
                                                 });
                             });
      accept();
    });
  }

  std::map<std::string, std::string> responses_;
  std::string hold_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::pair<int, int>> client_sockets_;
  // Used by the server thread alone while it runs. Declared after `io_`, so these sockets are
  // destroyed before the context they belong to.
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

// For tests where the request deadline is not what is tested: the fake server answers at once,
// but a loaded machine may take far longer than the real deadline to get there.
constexpr std::chrono::milliseconds kSlack{60'000};

// Sends no Content-Length, so the end of the body is marked by the server closing the connection.
std::string ok(std::string body) { return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body; }

// These serve both as keys of the fake server's table and as request paths; a probe asking for
// anything else gets a 404.
const std::string kAwsToken = "/latest/api/token";
const std::string kAwsRegion = "/latest/meta-data/placement/region";
const std::string kAwsType = "/latest/meta-data/instance-type";
const std::string kGcpZone = "/computeMetadata/v1/instance/zone";
const std::string kGcpType = "/computeMetadata/v1/instance/machine-type";
const std::string kAzLoc = "/metadata/instance/compute/location?api-version=2021-02-01&format=text";
const std::string kAzSize = "/metadata/instance/compute/vmSize?api-version=2021-02-01&format=text";

TEST(Cloud, ResponseParsing) {
  struct Case {
    std::string in;
    // Absent means no usable answer; a successful response with a blank body gives an empty string
    // instead.
    std::optional<std::string> want;
  };
  // The status line decides: a 200 in a later header does not rescue a 500. Bodies are trimmed,
  // and the invalid byte 0xFF becomes the replacement character, EF BF BD in UTF-8.
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n us-east-1\n", "us-east-1"},
           {"HTTP/1.1 404 Not Found\r\n\r\nus-east-1", std::nullopt},
           {"HTTP/1.0 2000 x\r\n\r\nbody", "body"},
           {"HTTP/1.1 500 x\r\nX: 200\r\n\r\nbody", std::nullopt},
           {"HTTP/1.1 200 OK\r\nno blank line", std::nullopt},
           {"\r\n\r\nbody", std::nullopt},
           {"HTTP/1.1 200 OK\r\n\r\n \t\n", ""},
           {"HTTP/1.1 200 OK\r\n\r\nab\xff", "ab\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(parse_metadata_response(c.in), c.want) << c.in;
  }
}

TEST(Cloud, LoopbackAndGcpValues) {
  for (const char* a : {"inproc://0", "unix:///tmp/s.sock", "localhost:786", "LocalHost", "127.0.0.1:786",
                        "127.200.1.1", "tls://127.0.0.1:900/path", "[::1]:786"})
    EXPECT_TRUE(is_loopback(a)) << a;
  // A host that merely starts like a loopback name is refused, as are unbracketed "::1" and a port
  // that does not parse, even after "localhost".
  for (const char* a : {"10.0.0.5:786", "localhost.localdomain:786", "[::ffff:127.0.0.1]:786", "127.0.0.1x:1", "::1",
                        "localhost:notaport"})
    EXPECT_FALSE(is_loopback(a)) << a;

  // The region is the last path segment without its final dash part: "europe-west4-b" gives
  // "europe-west4". No dash, or nothing before it, gives no region.
  EXPECT_EQ(gcp_zone_to_region("projects/123/zones/europe-west4-b"), "europe-west4");
  EXPECT_EQ(gcp_zone_to_region("zonea"), std::nullopt);
  EXPECT_EQ(gcp_zone_to_region("-a"), std::nullopt);
  EXPECT_EQ(gcp_path_tail("projects/123/machineTypes/e2-medium"), "e2-medium");
  EXPECT_EQ(gcp_path_tail("projects/123/machineTypes/"), std::nullopt);
}

TEST(Cloud, TokenMustBeVisibleAscii) {
  EXPECT_TRUE(aws_request_with_token("/x", "h", "AQAAA-token=="));
  auto empty = aws_request_with_token("/x", "h", "");
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("X-aws-ec2-metadata-token: \r\n"), std::string::npos);
  // A line break in the token would end its header line and start another, so no request is built.
  EXPECT_FALSE(aws_request_with_token("/x", "h", "abc\r\nX-Evil: 1"));
  EXPECT_FALSE(aws_request_with_token("/x", "h", "a b"));
}

TEST(Cloud, ProvidersAgainstAFakeServer) {
  // The values cover the cleaning steps: a region with a trailing newline, a machine type path
  // without a tail, and a blank size. The last two must come out as no instance type, not as an
  // empty one.
  FakeMetadata server({{kAwsToken, ok("tok")}, {kAwsRegion, ok("us-east-1\n")}, {kAwsType, ok("m5.large")},
                       {kGcpZone, ok("projects/1/zones/europe-west4-b")}, {kGcpType, ok("projects/1/machineTypes/")},
                       {kAzLoc, ok("westeurope")}, {kAzSize, ok("  ")}});
  auto aws = run(detect_aws(server.address(), kSlack));
  EXPECT_EQ(aws, (CloudInfo{"aws", "us-east-1", "m5.large"}));
  auto gcp = run(detect_gcp(server.address(), kSlack));
  EXPECT_EQ(gcp, (CloudInfo{"gcp", "europe-west4", std::nullopt}));
  auto azure = run(detect_azure(server.address(), kSlack));
  EXPECT_EQ(azure, (CloudInfo{"azure", "westeurope", std::nullopt}));

  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 3u);
  // AWS detection ran first, so its requests lead the list. The token must be fetched before the
  // region, because the next request carries the "tok" returned here. The Host header leaves out
  // the port.
  EXPECT_EQ(reqs[0],
            "PUT /latest/api/token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-aws-ec2-metadata-token-ttl-seconds: 60\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reqs[1],
            "GET /latest/meta-data/placement/region HTTP/1.1\r\nHost: 127.0.0.1\r\nX-aws-ec2-metadata-token: tok\r\n"
            "Connection: close\r\n\r\n");
}

TEST(Cloud, PrecedenceAndEndpointSetting) {
  namespace s = velmor_base::settings;
  {
    FakeMetadata both({{kAwsToken, ok("t")}, {kAwsRegion, ok("us-west-2")}, {kGcpZone, ok("us-central1-a")},
                       {kGcpType, ok("e2-small")}});
    s::set("VELMOR_CLOUD_METADATA_ENDPOINT", both.address());
    // AWS has no instance type here, and GCP's "e2-small" is not borrowed: the result comes from
    // one provider alone.
    EXPECT_EQ(run(detect_cloud(kSlack)), (CloudInfo{"aws", "us-west-2", std::nullopt}));
  }
  {
    // GCP wins over Azure even though only Azure has an instance type.
    FakeMetadata no_aws({{kGcpZone, ok("us-central1-a")}, {kAzLoc, ok("eastus")}, {kAzSize, ok("Standard_D2")}});
    s::set("VELMOR_CLOUD_METADATA_ENDPOINT", no_aws.address());
    // The AWS token path answers 404, which rules AWS out.
    EXPECT_EQ(run(detect_cloud(kSlack)), (CloudInfo{"gcp", "us-central1", std::nullopt}));
  }
  // Nothing is expected to listen on this port, so detection must end without a result rather than
  // an error.
  s::set("VELMOR_CLOUD_METADATA_ENDPOINT", "127.0.0.1:9");
  EXPECT_EQ(run(detect_cloud(kSlack)), std::nullopt);
}

TEST(Cloud, ProbeSocketIsCloseOnExec) {
  FakeMetadata server(std::map<std::string, std::string>{{kAzLoc, ok("westeurope")}});
  EXPECT_EQ(run(http_request(server.address(), "GET " + kAzLoc + " HTTP/1.1\r\n\r\n", kSlack)), "westeurope");
  // One request was made, and while it waited the process had one client socket, marked
  // close-on-exec, and none without the mark. The mark keeps the descriptor from leaking into
  // programs the process starts.
  EXPECT_EQ(server.client_sockets(), (std::vector<std::pair<int, int>>{{1, 0}}));
}

TEST(Cloud, DeadlineAndSizeCap) {
  // The size body alone is as long as the cap, and the headers come on top of it. The location
  // path is the one held open.
  FakeMetadata server({{kAzLoc, ok("westeurope")}, {kAzSize, ok(std::string(kMaxMetadataResponse, 'x'))}}, kAzLoc);
  auto t0 = std::chrono::steady_clock::now();
  // The location response is complete but the connection stays open: no answer.
  EXPECT_EQ(run(http_request(server.address(), "GET " + kAzLoc + " HTTP/1.1\r\n\r\n")), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the probe waited for its default deadline instead of giving up
  // early; the upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(2));
  // A response at the cap counts as no answer by itself, not by running out of time.
  EXPECT_EQ(run(http_request(server.address(), "GET " + kAzSize + " HTTP/1.1\r\n\r\n", kSlack)), std::nullopt);
}

}  // namespace cloud_test
}  // namespace velmor_comm
