// The dashboard's costs: one snapshot build on the scheduler thread at 10^5 tasks (beside a bare
// pass over the same worker records), its JSON, and requests per second on one keep-alive
// loopback connection against a bare Beast loop answering a fixed body.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime/loop.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/dashboard/snapshot.hpp"

namespace {

namespace dash = velmor_scheduler::dashboard;
namespace rt = velmor_base::rt;
using velmor_core::scheduler::testing::Builder;

std::unique_ptr<Builder> cluster(int64_t workers, int64_t tasks) {
  auto b = std::make_unique<Builder>(velmor_core::scheduler::testing::quiet_settings(0, 1000));
  for (int64_t w = 0; w < workers; ++w) b->worker("tcp://10.0.0." + std::to_string(w) + ":4000", 4);
  for (int64_t t = 0; t < tasks; ++t) b->task("prefix" + std::to_string(t % 20) + "-" + std::to_string(t));
  return b;
}

dash::SnapshotInputs inputs(uint64_t ts) {
  dash::SnapshotInputs in;
  in.sample = {ts, 10.0, 1 << 20, 1 << 30};
  return in;
}

void BM_SnapshotBuild(benchmark::State& st) {
  auto b = cluster(st.range(0), 100'000);
  std::optional<dash::CloudInfo> cloud;
  uint64_t ts = 1;
  for (auto _ : st) benchmark::DoNotOptimize(dash::build_snapshot(*b->s, inputs(ts++), cloud));
  st.counters["workers"] = static_cast<double>(st.range(0));
}
BENCHMARK(BM_SnapshotBuild)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Baseline: one pass over the worker records reading a handful of fields.
void BM_SnapshotBaselineWorkerPass(benchmark::State& st) {
  auto b = cluster(st.range(0), 100'000);
  for (auto _ : st) {
    uint64_t sum = 0;
    for (const auto& [a, w] : b->s->workers) sum += w->nthreads + w->processing.size() + w->metrics.bytes_sent;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SnapshotBaselineWorkerPass)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SnapshotJson(benchmark::State& st) {
  auto b = cluster(st.range(0), 100'000);
  std::optional<dash::CloudInfo> cloud;
  auto u = dash::build_snapshot(*b->s, inputs(1), cloud);
  size_t size = 0;
  for (auto _ : st) {
    auto text = dash::to_json(*u);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SnapshotJson)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- requests per second --------------------------------------------------------------------

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// One request and its whole answer (Content-Length framed) on a kept-alive connection.
void round_trip(int fd, const std::string& req, std::string& buf) {
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  buf.clear();
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
    auto head = buf.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    auto cl = buf.find("Content-Length: ");
    if (cl == std::string::npos) cl = buf.find("content-length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
    if (buf.size() >= head + 4 + len) return;
  }
}

void BM_DashboardRequests(benchmark::State& st, const char* path) {
  auto loop = std::move(rt::LoopThread::start("bench-sched")).value();
  auto state = std::make_shared<const dash::DashboardState>(dash::DashboardState{dash::make_update_channel()});
  std::promise<std::unique_ptr<dash::DashboardServer>> p;
  rt::spawn_detached(loop->executor(), [](auto* p, auto state) -> rt::Task<void> {
    auto r = co_await dash::DashboardServer::start("127.0.0.1:0", state, std::nullopt, std::nullopt,
                                                   std::make_shared<velmor_core::scheduler::LastActive>());
    p->set_value(std::move(r).value());
  }(&p, state));
  auto server = p.get_future().get();
  int fd = connect_to(server->port());
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  for (auto _ : st) round_trip(fd, req, buf);
  st.SetItemsProcessed(st.iterations());
  ::close(fd);
  server.reset();
  loop->stop();
}
BENCHMARK_CAPTURE(BM_DashboardRequests, health, "/health")->UseRealTime();
BENCHMARK_CAPTURE(BM_DashboardRequests, favicon, "/favicon.png")->UseRealTime();

// Baseline: a bare Beast loop on its own thread answering every request with a fixed body.
void BM_BareBeastRequests(benchmark::State& st) {
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  std::thread server([&] {
    tcp::socket sock = acceptor.accept();
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      beast::error_code ec;
      bhttp::read(sock, buffer, req, ec);
      if (ec) return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = R"({"status":"ok"})";
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec) return;
    }
  });
  int fd = connect_to(port);
  std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  for (auto _ : st) round_trip(fd, req, buf);
  st.SetItemsProcessed(st.iterations());
  ::close(fd);
  server.join();
}
BENCHMARK(BM_BareBeastRequests)->UseRealTime();

}  // namespace
