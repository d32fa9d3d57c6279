#include "python/worker_thread.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/sync.hpp"
#include "base/settings.hpp"
#include "comm/address.hpp"
#include "comm/comm.hpp"
#include "core/logs.hpp"
#include "core/worker/state.hpp"
#include "python/execution.hpp"
#include "python/host_rules.hpp"
#include "python/transport.hpp"
#include "python/worker_gc.hpp"
#include "worker/setup.hpp"
#include "worker/worker.hpp"

namespace velmor::worker_host {

namespace rt = velmor_base::rt;
using velmor_comm::Comm;
using velmor_comm::Transport;

namespace {

// Signals the constructor exactly once: when start-up is decided, or at the latest when the
// thread body ends for any reason, so the constructor never waits forever.
class StartGuard {
 public:
  explicit StartGuard(StartSignal fn) : fn_(std::move(fn)) {}
  ~StartGuard() { signal(); }
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  void signal() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  StartSignal fn_;
};

// The executor threads, started before the constructor is told the worker runs: a machine
// that cannot give the worker its threads fails the start-up instead of the run. Each thread
// waits for the body the worker's run hands it; one never handed a body ends when the pool
// is dropped.
class ParkedThreads {
 public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<rt::UniqueFunction> body;
    bool cancelled = false;
  };

  ~ParkedThreads() {
    for (auto& [slot, thread] : parked_) {
      {
        std::lock_guard lock(slot->mu);
        slot->cancelled = true;
      }
      slot->cv.notify_one();
      if (thread.joinable()) thread.join();
    }
  }

  // Starts `n` threads; the error text of the first that cannot be started.
  // Executors are named after the worker's thread that starts them: "velmor-w3" runs
  // "velmor-w3-x0", "velmor-w3-x1", ...
  explicit ParkedThreads(std::string name_prefix) : prefix_(std::move(name_prefix)) {}

  velmor_base::Result<void, std::string> start(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      auto slot = std::make_shared<Slot>();
      auto t = rt::spawn_thread(next_name(), [slot] {
        std::optional<rt::UniqueFunction> body;
        {
          std::unique_lock lock(slot->mu);
          slot->cv.wait(lock, [&] { return slot->body.has_value() || slot->cancelled; });
          if (slot->cancelled && !slot->body) return;
          body = std::move(slot->body);
        }
        (*body)();
      });
      if (!t.ok()) return velmor_base::Err(t.error());
      parked_.emplace_back(std::move(slot), std::move(t).value());
    }
    return velmor_base::Ok();
  }

  // Hands `body` to the next parked thread; a fresh thread once none is left.
  velmor_base::Result<std::thread, std::string> take(rt::UniqueFunction body) {
    std::unique_lock lock(mu_);
    if (parked_.empty()) {
      std::string name = next_name();
      lock.unlock();
      return rt::spawn_thread(std::move(name), std::move(body));
    }
    auto [slot, thread] = std::move(parked_.front());
    parked_.pop_front();
    lock.unlock();
    {
      std::lock_guard slot_lock(slot->mu);
      slot->body.emplace(std::move(body));
    }
    slot->cv.notify_one();
    return std::move(thread);
  }

 private:
  std::string next_name() { return fmt::format("{}-x{}", prefix_, started_++); }

  std::string prefix_;
  std::atomic<uint64_t> started_{0};
  std::mutex mu_;
  std::deque<std::pair<std::shared_ptr<Slot>, std::thread>> parked_;
};

// What the configure step leaves to the run: the worker, the thread's log pipeline, and the
// spill lock taken before the constructor was signalled (closed once the worker is gone).
struct Configured {
  std::shared_ptr<velmor_worker::Worker> worker;
  velmor_base::log::ThreadPipelineGuard log_guard;
};

struct ThreadOwned {
  std::optional<Configured> configured;
  int32_t spill_lock_fd = -1;
};

// Logs a failed start-up and keeps the reason, in words for the user, for the constructor.
void start_failed(CommonStart& c, std::string_view log_line, StartFailure::Kind kind, std::string reason) {
  VELMOR_ERROR("velmor::worker", log_line);
  std::lock_guard lock(c.slots->mu);
  c.slots->failure = StartFailure{kind, std::move(reason)};
}

rt::Task<bool> configure_and_signal(CommonStart& c, const std::string& address, std::shared_ptr<Comm> comm,
                                    bool termination_dump, StartGuard& start, ThreadOwned& owned) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<velmor_core::worker::WorkerStateData>(velmor_core::TaskKey(address), c.nthreads);
  auto mutex = std::make_shared<rt::AsyncMutex>();
  auto parked = std::make_shared<ParkedThreads>(rt::current_thread_name());

  velmor_worker::WorkerOptions o;
  o.comm = std::move(comm);
  o.transport = c.transport;
  o.state = state;
  o.state_mutex = mutex;
  if (c.memory_limit && *c.memory_limit != 0) o.memory_limit = c.memory_limit;
  o.spill_base_dir = c.spill_dir;
  o.install_sigterm_dump = termination_dump;
  o.spawn_thread = [parked](rt::UniqueFunction body) { return parked->take(std::move(body)); };
  o.gc_collect = [] { return python_gc_collect(); };
  auto worker = velmor_worker::Worker::create(executor, std::move(o));
  worker->set_hooks(execution::python_worker_hooks());

  auto [capture, log_rx] = velmor_core::logs::LogCaptureLayer::create(velmor_core::logs::LogSource::worker(address));
  Configured cfg{worker, velmor_base::log::install_thread_pipeline({velmor_base::log::make_host_console(), capture})};
  velmor_worker::start_log_drain(executor, std::move(log_rx), mutex,
                                 std::shared_ptr<velmor_core::logs::LogBuffer>(state, &state->log_buffer));

  if (c.memory_limit && *c.memory_limit != 0) {
    velmor_worker::SpillDirectoryInputs in;
    in.state_mutex = mutex.get();
    in.state = state.get();
    in.memory_limit = c.memory_limit;
    in.configured_dir = c.spill_dir;
    in.lock_fd_slot = &owned.spill_lock_fd;
    auto setting_up = velmor_worker::setup_spill_directory(in);
    if (!co_await std::move(setting_up)) {
      const std::string line =
          fmt::format("Worker {} failed to initialize spill directory for configured memory limit", address);
      start_failed(c, line, StartFailure::Kind::Setup,
                   "could not set up the spill directory its memory limit needs (VELMOR_LOG=warn shows why)");
      start.signal();
      co_return false;
    }
  }

  if (auto started = parked->start(c.nthreads); !started.ok()) {
    start_failed(c, fmt::format("Worker {} could not start its executor threads: {}", address, started.error()),
                 StartFailure::Kind::Setup,
                 fmt::format("could not start {} executor threads: {}", c.nthreads, started.error()));
    start.signal();
    co_return false;
  }

  {
    std::lock_guard lock(c.slots->mu);
    c.slots->address = address;
    c.slots->state = StateHandle{state, mutex};
  }
  start.signal();
  owned.configured.emplace(std::move(cfg));
  co_return true;
}

// How long a closing worker waits for the scheduler to answer its goodbye.
constexpr std::chrono::seconds kGoodbyeWait{5};

// Signals the run's end to the thread body, which then stops watching for a shutdown.
rt::Task<void> run_and_report(std::shared_ptr<velmor_worker::Worker> worker,
                              std::unique_ptr<velmor_comm::Listener> listener, rt::OneshotSender<Unit> done) {
  co_await worker->run_with_listener(std::move(listener));
  std::move(done).send(Unit{});
}

rt::Task<void> network_body(NetworkStart& s, StartGuard& start, ThreadOwned& owned) {
  CommonStart& c = s.common;
  auto listening = c.transport->listen(s.listen_address);
  auto listened = co_await std::move(listening);
  if (!listened.ok()) {
    start_failed(c, fmt::format("Failed to bind worker listener: {}", listened.error().debug()),
                 StartFailure::Kind::Listen,
                 fmt::format("could not listen on {} for other workers: {}", s.listen_address,
                             listened.error().display()));
    co_return;
  }
  std::unique_ptr<velmor_comm::Listener> listener = std::move(listened).value();
  const std::string bound(listener->address());
  auto advertised = hosts::advertised_address(bound, s.contact_address, c.scheduler_address,
                                              [](std::string_view host) { return velmor_comm::local_host_toward(host); });
  if (!advertised.ok()) {
    start_failed(c, advertised.error(), StartFailure::Kind::Setup, advertised.error());
    co_return;
  }
  transport::warn_if_unverified("Worker", bound, c.transport.get());

  auto connecting = rt::with_timeout(s.connect_timeout, c.transport->connect(c.scheduler_address));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    const std::string line =
        fmt::format("Timed out connecting to scheduler at {} after {}s", c.scheduler_address,
                    hosts::seconds_text(std::chrono::duration<double>(s.connect_timeout).count()));
    start_failed(c, line, StartFailure::Kind::Timeout, line + " (connect_timeout)");
    co_return;
  }
  if (!connected->ok()) {
    start_failed(c, fmt::format("Failed to connect to scheduler: {}", connected->error().debug()),
                 StartFailure::Kind::Connect,
                 fmt::format("could not connect to the scheduler at {}: {}", c.scheduler_address,
                             connected->error().display()));
    co_return;
  }
  std::shared_ptr<Comm> comm = std::move(*connected).value();

  auto configuring = configure_and_signal(c, advertised.value(), std::move(comm), true, start, owned);
  if (!co_await std::move(configuring)) co_return;

  auto [done_tx, done_rx] = rt::make_oneshot<Unit>();
  rt::spawn_detached(co_await boost::asio::this_coro::executor,
                     run_and_report(owned.configured->worker, std::move(listener), std::move(done_tx)));
  auto watching = rt::race(done_rx.recv(), s.shutdown->recv());
  auto which = co_await std::move(watching);
  if (which.index() == 1) {
    VELMOR_DEBUG("velmor::worker", "Worker received shutdown signal");
    // Leaving on its own, it says goodbye: the scheduler then reschedules its tasks as for a
    // close it asked for, with no loss reported and no death counted against them. Its answer
    // (`Close`) ends the run; a scheduler that does not answer in time is not waited for, and
    // the run is dropped where it stands with the runtime (the next worker's sweep removes what
    // it leaves on disk).
    if (owned.configured->worker->say_goodbye("the worker is closing")) {
      auto answered = rt::with_timeout(kGoodbyeWait, done_rx.recv());
      (void)co_await std::move(answered);
    }
    co_return;
  }
  // A worker process usually ends here: written whatever the log filter, so its operator
  // sees why it went.
  const std::string& why = owned.configured->worker->end_reason();
  velmor_base::settings::write_stderr_line(
      fmt::format("VELMOR_WORKER_STOPPED Worker {} stopped: {}", advertised.value(),
                  why.empty() ? std::string("its run ended (VELMOR_LOG=warn shows why)") : why));
}

rt::Task<void> inprocess_body(InprocessStart& s, StartGuard& start, ThreadOwned& owned) {
  CommonStart& c = s.common;
  auto connecting = c.transport->connect(c.scheduler_address);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) {
    start_failed(c, fmt::format("Failed to connect to scheduler: {}", connected.error().debug()),
                 StartFailure::Kind::Connect,
                 fmt::format("could not connect to the scheduler: {}", connected.error().display()));
    co_return;
  }
  std::shared_ptr<Comm> comm = std::move(connected).value();
  // Listening before the worker is configured gives it the address the scheduler will list
  // (a port the system picked, not the ":0" asked for): `Worker.address` and the source of its
  // log lines then name the worker as every view of the scheduler does.
  auto listening = c.transport->listen(s.own_address);
  auto listened = co_await std::move(listening);
  if (!listened.ok()) {
    start_failed(c, fmt::format("Failed to start peer listener: {}", listened.error().debug()),
                 StartFailure::Kind::Listen,
                 fmt::format("could not listen on {} for other workers: {}", s.own_address,
                             listened.error().display()));
    co_return;
  }
  std::unique_ptr<velmor_comm::Listener> listener = std::move(listened).value();
  const std::string bound(listener->address());
  auto configuring = configure_and_signal(c, bound, std::move(comm), false, start, owned);
  if (!co_await std::move(configuring)) co_return;
  auto running = owned.configured->worker->run_with_listener(std::move(listener));
  co_await std::move(running);
}

template <typename Body>
void thread_main(CommonStart& c, Body body) {
  std::shared_ptr<ExitFlag> exit = c.exit;
  {
    StartGuard start(std::move(c.start_signal));
    auto loop = rt::make_loop();
    // Declared after the loop: the worker's sockets and timers must go before their loop does.
    ThreadOwned owned;
    try {
      auto ran = rt::try_block_on(*loop, body(start, owned));
      (void)ran;
    } catch (const std::exception& e) {
      VELMOR_ERROR("velmor::worker", "worker thread ended with an error", ("error", velmor_base::cut_text(e.what())));
    } catch (...) {
      VELMOR_ERROR("velmor::worker", "worker thread ended with an error");
    }
    if (owned.configured) {
      { auto guard = std::move(owned.configured->log_guard); }
      owned.configured.reset();
    }
    // Dropping the runtime cancels what is still spawned on it (the run, the log drain, the
    // spill stages); the worker goes with the last of them.
    loop.reset();
    if (owned.spill_lock_fd >= 0) ::close(owned.spill_lock_fd);
  }
  if (exit) exit->exited.store(true, std::memory_order_release);
}

}  // namespace

void run_network_worker(NetworkStart start) {
  thread_main(start.common,
              [&](StartGuard& g, ThreadOwned& owned) { return network_body(start, g, owned); });
}

void run_inprocess_worker(InprocessStart start) {
  thread_main(start.common,
              [&](StartGuard& g, ThreadOwned& owned) { return inprocess_body(start, g, owned); });
}

}  // namespace velmor::worker_host
