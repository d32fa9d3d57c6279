// The dashboard's costs: one snapshot build on the scheduler thread at 10^5 tasks (beside a bare
// pass over the same worker records), its JSON; the scheduler service's 10^5-task map on fake
// workers with the dashboard off, with span recording alone, on without a browser and on with
// 10 "/ws" clients; requests per second on 1 and on 16 keep-alive loopback connections against
// a bare single-threaded Beast loop answering a fixed body.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime/loop.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/dashboard/server.hpp"
#include "scheduler/dashboard/snapshot.hpp"
#include "scheduler/dashboard/updates.hpp"
#include "scheduler/observability/observability.hpp"
#include "scheduler/observability/report_routes.hpp"
#include "scheduler/summary.hpp"
#include "service_map.hpp"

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

// ---- a service with its dashboard --------------------------------------------------------------

namespace obs = velmor_scheduler::observability;
namespace tb = velmor_core::timing_buckets;
namespace sm = velmor_bench::service_map;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The scheduler service on a loop thread of its own and, when asked, its dashboard started the
// way the host starts it: the server with both API routers, the snapshot loop and the
// observability handler on the scheduler's loop.
struct Rig {
  std::shared_ptr<velmor_comm::ChannelTransport> transport = std::make_shared<velmor_comm::ChannelTransport>();
  std::string address = transport->new_address();
  std::unique_ptr<rt::LoopThread> thread;
  sm::SchedulerStart start;
  std::unique_ptr<dash::DashboardServer> server;

  explicit Rig(bool dashboard) {
    thread = rt::LoopThread::start("bench-sched").value();
    std::promise<void> done;
    rt::spawn_detached(thread->executor(), run(this, dashboard, &done));
    done.get_future().get();
  }
  ~Rig() {
    server.reset();
    thread->stop();
    start.scheduler.reset();
  }

  static rt::Task<void> run(Rig* self, bool dashboard, std::promise<void>* done) {
    velmor_scheduler::SchedulerOptions o;
    o.state_settings = sm::bench_state();
    velmor_scheduler::StartupOptions startup;
    startup.start_report_threads = [] {};
    auto starting = velmor_scheduler::start_scheduler(self->transport, self->address, std::move(o), std::move(startup));
    self->start = (co_await std::move(starting)).value();
    if (dashboard) {
      auto [tx, rx] = obs::make_request_queue();
      auto ostate = std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{tx, nullptr});
      auto dstate = std::make_shared<const dash::DashboardState>(dash::DashboardState{dash::make_update_channel()});
      auto starting_server =
          dash::DashboardServer::start("127.0.0.1:0", dstate, obs::api_router(ostate), obs::metrics_router(ostate),
                                       std::make_shared<velmor_core::scheduler::LastActive>());
      self->server = (co_await std::move(starting_server)).value();
      auto sched = self->start.scheduler;
      auto spawn = [sched](rt::Task<void> t) { sched->spawn(std::move(t)); };
      dash::start_dashboard_tasks(spawn, self->start.address, sched->state, self->server->updates());
      sched->spawn(obs::start_observability_handler(
          std::move(rx), obs::SchedulerSide{sched->state, sched->connection_manager, sched->span_queries, sched->log_queries},
          spawn));
    }
    done->set_value();
  }
};

// Browsers on "/ws": one thread reading every frame of `n` connections.
struct WsClients {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<beast::websocket::stream<beast::tcp_stream>>> streams;
  std::atomic<uint64_t> frames{0};
  std::thread runner;

  WsClients(uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(io);
      beast::get_lowest_layer(*ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      ws->handshake("127.0.0.1:" + std::to_string(port), "/ws");
      streams.push_back(std::move(ws));
    }
    for (auto& ws : streams) {
      boost::asio::co_spawn(io, read_all(ws.get()), boost::asio::detached);
    }
    runner = std::thread([this] { io.run(); });
  }
  ~WsClients() {
    io.stop();
    runner.join();
  }
  boost::asio::awaitable<void> read_all(beast::websocket::stream<beast::tcp_stream>* ws) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      buf.clear();
      frames.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

// CPU time so far of this process's threads named `name` (the kernel's per-thread run time, in
// ns): a figure the other loads of a shared machine do not inflate the way they do wall time.
uint64_t thread_cpu_ns(std::string_view name) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    uint64_t run_ns = 0;
    if (stat >> run_ns) total += run_ns;
  }
  return total;
}

struct MapRun {
  double wall_s = 0.0;
  double sched_cpu_us_per_task = 0.0;
  double dash_cpu_ms = 0.0;
  double us_per_snapshot = 0.0;
  double frames = 0.0;
};

// One 10^5-task map. Mode 0: dashboard off; 1: span recording alone (what starting the dashboard
// switches on for the whole process); 2: dashboard on without a browser; 3: dashboard on with 10
// "/ws" clients. Wall time from the submit to the last key in memory; beside it the CPU time of
// the scheduler's thread per task and of the dashboard's thread for the map.
MapRun map_run(int mode, int tasks) {
  if (mode >= 1) {
    velmor_core::spans::enable_tracing(1'000'000);
  } else {
    velmor_core::spans::disable_tracing();
  }
  MapRun out;
  {
    Rig rig(mode >= 2);
    std::unique_ptr<WsClients> browsers;
    if (mode == 3) {
      browsers = std::make_unique<WsClients>(rig.server->port(), 10);
      while (rig.server->updates()->receiver_count() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto& upd = tb::bucket(tb::BucketId::DashboardUpdate);
    const uint64_t upd0 = upd.total_ns.load(), calls0 = upd.count.load();
    const uint64_t frames0 = browsers ? browsers->frames.load() : 0;
    const uint64_t sched_cpu0 = thread_cpu_ns("bench-sched"), dash_cpu0 = thread_cpu_ns("velmor-dashboar");
    auto loop = rt::make_loop();
    out.wall_s = rt::block_on(*loop, sm::cycle_client(rig.transport, rig.address, tasks));
    out.sched_cpu_us_per_task = static_cast<double>(thread_cpu_ns("bench-sched") - sched_cpu0) / 1e3 / tasks;
    out.dash_cpu_ms = static_cast<double>(thread_cpu_ns("velmor-dashboar") - dash_cpu0) / 1e6;
    const uint64_t calls = upd.count.load() - calls0;
    out.us_per_snapshot = calls ? static_cast<double>(upd.total_ns.load() - upd0) / 1e3 / static_cast<double>(calls) : 0.0;
    if (browsers) out.frames = static_cast<double>(browsers->frames.load() - frames0);
  }
  velmor_core::spans::disable_tracing();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The four modes in turn, 5 rounds, medians per mode: on a shared machine the load drifts, and
// interleaving keeps every mode under the same drift.
void BM_ServiceMapDashboard(benchmark::State& st) {
  constexpr int kTasks = 100'000;
  constexpr int kRounds = 5;
  velmor_scheduler::summary::set_stderr_writer([](std::string_view) {});
  std::vector<MapRun> runs[4];
  for (auto _ : st) {
    for (int round = 0; round < kRounds; ++round) {
      for (int mode = 0; mode < 4; ++mode) runs[mode].push_back(map_run(mode, kTasks));
    }
  }
  velmor_scheduler::summary::set_stderr_writer({});
  const char* names[4] = {"off", "tracing", "dash", "dash10"};
  double wall[4];
  for (int mode = 0; mode < 4; ++mode) {
    std::vector<double> w, cpu;
    for (const auto& r : runs[mode]) {
      w.push_back(r.wall_s);
      cpu.push_back(r.sched_cpu_us_per_task);
    }
    wall[mode] = median(w);
    st.counters[std::string(names[mode]) + "_ms"] = wall[mode] * 1e3;
    st.counters[std::string(names[mode]) + "_sched_cpu_us_per_task"] = median(cpu);
  }
  std::vector<double> dash_cpu, snap, frames;
  for (const auto& r : runs[3]) {
    dash_cpu.push_back(r.dash_cpu_ms);
    snap.push_back(r.us_per_snapshot);
    frames.push_back(r.frames);
  }
  st.counters["dash10_thread_cpu_ms"] = median(dash_cpu);
  st.counters["dash10_us_per_snapshot"] = median(snap);
  st.counters["dash10_frames"] = median(frames);
  st.counters["tracing_cost_pct"] = 100.0 * (wall[1] / wall[0] - 1.0);
  st.counters["dash_cost_pct"] = 100.0 * (wall[2] / wall[0] - 1.0);
  st.counters["dash10_cost_pct"] = 100.0 * (wall[3] / wall[2] - 1.0);
  st.counters["dash10_vs_off_pct"] = 100.0 * (wall[3] / wall[0] - 1.0);
}
BENCHMARK(BM_ServiceMapDashboard)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- requests per second ----------------------------------------------------------------------

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Reads one whole answer (Content-Length framed) from a kept-alive connection.
void read_answer(int fd, std::string& buf) {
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

// Each iteration sends one request on every connection, then reads every answer: the server
// always has `fds.size()` requests in hand.
void run_requests(benchmark::State& st, const std::vector<int>& fds, const std::string& req) {
  std::string buf;
  for (auto _ : st) {
    for (int fd : fds) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    for (int fd : fds) read_answer(fd, buf);
  }
  if (buf.find(" 200 ") == std::string::npos) st.SkipWithError("the last answer was not 200");
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(fds.size()));
  for (int fd : fds) ::close(fd);
}

// Requests to the dashboard of a service whose client holds 1000 tasks in memory on 8 workers.
// Args: path index (0 "/health", 1 "/api/cluster", 2 "/api/tasks"), connections.
void BM_DashboardRequests(benchmark::State& st) {
  static const char* kPaths[] = {"/health", "/api/cluster", "/api/tasks"};
  const char* path = kPaths[st.range(0)];
  st.SetLabel(path);
  velmor_scheduler::summary::set_stderr_writer([](std::string_view) {});
  velmor_core::spans::enable_tracing(1'000'000);
  {
    Rig rig(true);
    auto hold = std::make_shared<std::unique_ptr<velmor_comm::Comm>>();
    auto loop = rt::make_loop();
    rt::block_on(*loop, sm::cycle_client(rig.transport, rig.address, 1000, hold));
    std::vector<int> fds;
    for (int64_t i = 0; i < st.range(1); ++i) fds.push_back(connect_to(rig.server->port()));
    run_requests(st, fds, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    hold.reset();
  }
  velmor_core::spans::disable_tracing();
  velmor_scheduler::summary::set_stderr_writer({});
}
BENCHMARK(BM_DashboardRequests)
    ->ArgsProduct({{0, 1, 2}, {1, 16}})
    ->ArgNames({"path", "conns"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

boost::asio::awaitable<void> bare_session(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = R"({"status":"ok"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [ec_w, n_w] = co_await bhttp::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n_w;
    if (ec_w) co_return;
  }
}

// Baseline: a bare Beast loop on one thread of its own answering every request with a fixed
// body. Arg: connections.
void BM_BareBeastRequests(benchmark::State& st) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) co_return;
          boost::asio::co_spawn(io, bare_session(std::move(sock)), boost::asio::detached);
        }
      },
      boost::asio::detached);
  std::thread server([&] { io.run(); });
  std::vector<int> fds;
  for (int64_t i = 0; i < st.range(0); ++i) fds.push_back(connect_to(port));
  run_requests(st, fds, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  io.stop();
  server.join();
}
BENCHMARK(BM_BareBeastRequests)->Arg(1)->Arg(16)->ArgName("conns")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
