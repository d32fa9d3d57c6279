// The scheduler's cloud detection against a fake metadata service on loopback (the endpoint
// setting points there): which answer wins, what the snapshot shows, and that a loopback
// scheduler asks nothing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/loop.hpp"
#include "base/settings.hpp"
#include "scheduler/dashboard/updates.hpp"

namespace velmor_scheduler::dashboard {
namespace {

namespace rt = velmor_base::rt;
using namespace std::chrono_literals;

// Answers each request by its path: the mapped body with 200, else 404.
class FakeMetadata {
 public:
  // The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
  // back. The endpoint setting is changed last, when the socket already listens and the thread
  // runs, so a detection started afterwards can connect at once.
  explicit FakeMetadata(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, not the initialiser list: serve uses mu_ and paths_, which
    // are declared after thread_ and would not exist yet. bodies_ is not changed after this point,
    // so serve reads it without the lock.
    thread_ = std::thread([this] { serve(); });
    velmor_base::settings::set("VELMOR_CLOUD_METADATA_ENDPOINT", "127.0.0.1:" + std::to_string(port_));
  }
  // The join comes before the close because serve polls and accepts on fd_ until it sees stop_.
  // The setting then moves off the port just given up.
  ~FakeMetadata() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    velmor_base::settings::set("VELMOR_CLOUD_METADATA_ENDPOINT", "127.0.0.1:9");
  }
  size_t requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_.size();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 ms limit bounds how long a set stop_ goes unnoticed; a plain blocking accept could
      // hang the destructor's join.
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      // Reads up to the blank line that ends the head, in as many pieces as it arrives.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      auto sp = req.find(' ');
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
      // The method is ignored and a query string stays part of the path.
      std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the reply goes out and whether or not the path is mapped, so requests()
        // counts 404s too.
        paths_.push_back(path);
      }
      auto it = bodies_.find(path);
      std::string body = it == bodies_.end() ? "" : it->second;
      std::string head = it == bodies_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK";
      std::string reply = head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::map<std::string, std::string> bodies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

const std::string kAwsToken = "/latest/api/token";
const std::string kGcpZone = "/computeMetadata/v1/instance/zone";
const std::string kGcpType = "/computeMetadata/v1/instance/machine-type";
// The query belongs to the key, since serve looks up the whole request target.
const std::string kAzureRegion = "/metadata/instance/compute/location?api-version=2021-02-01&format=text";

// Runs one detection to its end on a loop of its own; the cell is shared with the coroutine and
// stays empty when no cloud is found.
std::optional<CloudInfo> detect() {
  auto loop = rt::make_loop();
  auto cell = std::make_shared<std::optional<CloudInfo>>();
  rt::block_on(*loop, run_cloud_detection(cell, 500ms));
  return *cell;
}

TEST(DashboardCloud, AwsWithoutRegionLosesToGcpOverAzure) {
  // The AWS token is answered but its region path is unmapped and gets 404, so AWS drops out
  // although it responded. GCP and Azure could both win here. The expected region is the zone's
  // last segment without its "-b".
  FakeMetadata fake({{kAwsToken, "tok"},
                     {kGcpZone, "projects/1/zones/europe-west1-b"},
                     {kGcpType, "projects/1/machineTypes/n2-standard-4"},
                     {kAzureRegion, "westeurope"}});
  auto got = detect();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->cloud, "gcp");
  EXPECT_EQ(got->region, "europe-west1");
  EXPECT_EQ(got->instance_type, "n2-standard-4");
  // The snapshot shows both cloud and region once the cell holds them.
  velmor_core::scheduler::SchedulerState state;
  SnapshotInputs in;
  auto u = build_snapshot(state, in, got);
  EXPECT_NE(u->json().find(R"("cloud":"gcp","region":"europe-west1")"), std::string::npos);
}

TEST(DashboardCloud, AwsWinsAndNothingAnsweringGivesNothing) {
  {
    // Azure is mapped as well, so the result shows precedence and not just the only answer. The
    // block destroys this server before the next one sets the endpoint.
    FakeMetadata fake({{kAwsToken, "tok"},
                       {"/latest/meta-data/placement/region", "us-east-1"},
                       {kAzureRegion, "westeurope"}});
    auto got = detect();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cloud, "aws");
  }
  // With no bodies it still accepts connections, but every path gets 404.
  FakeMetadata silent({});
  EXPECT_FALSE(detect().has_value());
}

TEST(DashboardCloud, DetectedLineEscapesMetadataText) {
  // The escape byte and the newline must come out as visible text, so metadata cannot colour or
  // split the log line.
  EXPECT_EQ(detected_cloud_line(CloudInfo{"azure", "west\x1b[31meurope\nX", std::nullopt}),
            "Detected cloud: azure (west\\u{1b}[31meurope\\nX)");
}

TEST(DashboardCloud, LoopbackSchedulerAsksNothing) {
  EXPECT_FALSE(should_detect_cloud("tcp://127.0.0.1:8786"));
  EXPECT_FALSE(should_detect_cloud("inproc://abc"));
  EXPECT_FALSE(should_detect_cloud("tcp://[::1]:1"));
  EXPECT_TRUE(should_detect_cloud("tcp://10.0.0.5:8786"));  // text only: nothing is bound
  FakeMetadata fake({{kAwsToken, "tok"}});
  auto loop = rt::make_loop();
  auto cell = std::make_shared<SchedulerStateCell>();
  auto updates = make_update_channel();
  // The spawner only stores the tasks and nothing here runs them, so even the start with a remote
  // address sends no request to the fake server.
  std::vector<rt::Task<void>> spawned;
  start_dashboard_tasks([&](rt::Task<void> t) { spawned.push_back(std::move(t)); }, "tcp://127.0.0.1:8786", cell,
                        updates);
  EXPECT_EQ(spawned.size(), 1u);  // the update loop only
  std::vector<rt::Task<void>> remote;
  start_dashboard_tasks([&](rt::Task<void> t) { remote.push_back(std::move(t)); }, "tcp://10.0.0.5:8786", cell,
                        updates);
  // One task more than the loopback start, for an address that should_detect_cloud accepts.
  EXPECT_EQ(remote.size(), 2u);
  EXPECT_EQ(fake.requests(), 0u);
}

}  // namespace
}  // namespace velmor_scheduler::dashboard
