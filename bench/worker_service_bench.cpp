// A task's round trip through a running worker: ComputeTasks of 1,000 no-op tasks from a
// scripted scheduler over an in-process connection, until every TasksFinished is back;
// beside the same tasks through the bare state machine (assign, complete, free).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/loop.hpp"
#include "base/runtime/sync.hpp"
#include "comm/inproc.hpp"
#include "core/worker/state.hpp"
#include "worker/setup.hpp"
#include "worker/worker.hpp"

// GCC 12 misreads Asio's coroutine frame allocator (see the worker sources).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace rt = velmor_base::rt;
using velmor_comm::Message;
using velmor_core::SchedulerMessage;
using velmor_core::TaskKey;
using velmor_worker::Worker;

// Used by both the round trip and the bare state machine, so their per-task figures can be
// compared.
constexpr size_t kTasks = 1000;

// The spec carries a one-byte blob. The executor hook below ignores its arguments, so the content
// has no effect on the work done.
velmor_core::ComputeTaskSpec spec_for(const TaskKey& key) {
  velmor_core::ComputeTaskSpec s;
  s.key = key;
  s.run_spec = velmor_core::RunSpec::blob(velmor_core::Bytes{1});
  return s;
}

// Takes the pointer by value, so the coroutine frame keeps the worker alive while run() is in
// progress, even after the benchmark drops its own pointer.
rt::Task<void> run_worker(std::shared_ptr<Worker> w) {
  auto running = w->run();
  co_await std::move(running);
}

// One round: ComputeTasks of kTasks, wait for all reports, then free them (untimed).
rt::Task<double> round(rt::Sender<Message>& to_worker, rt::Receiver<Message>& from_worker, const TaskKey& addr,
                       const std::vector<TaskKey>& keys) {
  std::vector<velmor_core::ComputeTaskSpec> specs;
  specs.reserve(keys.size());
  // The specs are built before the clock starts, so the time begins with the push of the message.
  for (const auto& k : keys) specs.push_back(spec_for(k));
  const auto start = std::chrono::steady_clock::now();
  to_worker.push(Message::to_worker(addr, velmor_core::to_worker::ComputeTasks{std::move(specs)}));
  size_t done = 0;
  // Counts tasks and not messages, because one TasksFinished can report several. Other messages
  // from the worker are taken off the queue and ignored.
  while (done < keys.size()) {
    auto m = co_await from_worker.recv();
    // A closed queue ends the wait, so a worker that stops early does not leave the round hanging.
    if (!m) break;
    if (auto* ts = std::get_if<Message::ToScheduler>(&*m)) {
      if (auto* tf = std::get_if<SchedulerMessage::TasksFinished>(&ts->msg)) done += tf->tasks.size();
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Sent after the time is taken, so that values do not pile up from round to round. The push does
  // not wait for the worker to act on it.
  to_worker.push(Message::to_worker(addr, velmor_core::to_worker::FreeKeys{keys}));
  co_return secs;
}

void BM_WorkerTaskRoundTrip(benchmark::State& state) {
  const uint64_t nthreads = static_cast<uint64_t>(state.range(0));
  auto loop = rt::make_loop();
  // The first queue carries messages to the worker and the second carries its messages back. The
  // worker's comm gets one end of each, and the scripted scheduler keeps the other two.
  auto [tw_tx, tw_rx] = rt::make_queue<Message>();
  auto [fw_tx, fw_rx] = rt::make_queue<Message>();
  velmor_worker::WorkerOptions o;
  o.comm = std::make_shared<velmor_comm::ChannelComm>(std::move(tw_rx), std::move(fw_tx), std::nullopt);
  o.transport = std::make_shared<velmor_comm::ChannelTransport>();
  o.state = std::make_shared<velmor_core::worker::WorkerStateData>(TaskKey("inproc://bench"), nthreads);
  o.state_mutex = std::make_shared<rt::AsyncMutex>();
  o.total_memory = 1 << 30;
  auto worker = Worker::create(loop->get_executor(), std::move(o));
  velmor_worker::WorkerHooks hooks = velmor_worker::default_hooks();
  // Returns a fixed 8-byte result without looking at its arguments, so the measured time is the
  // worker's overhead and not task work.
  hooks.executor = velmor_worker::make_executor_hook(
      [](const velmor_core::RunSpec&, const velmor_worker::DependencyValues&, uint64_t, uint64_t, const TaskKey&) {
        return velmor_worker::TaskOutcome{velmor_worker::TaskSuccess{
            velmor_core::DataValue{velmor_core::DataValue::Bytes{velmor_core::Bytes(8, 1)}}, {}, 8, 1}};
      });
  // The hooks are set before run_worker is spawned, so the worker never starts with the default
  // executor.
  worker->set_hooks(hooks);
  rt::spawn_detached(loop->get_executor(), run_worker(worker));
  (void)rt::block_on(*loop, fw_rx.recv());  // the registration
  const TaskKey addr("inproc://bench");
  uint64_t rounds = 0;
  double total = 0;
  for (auto _ : state) {
    // The round number is part of the key, as in "('bench-2', 17)", so no round reuses a key that
    // an earlier one computed and freed.
    std::vector<TaskKey> keys;
    keys.reserve(kTasks);
    for (size_t i = 0; i < kTasks; ++i) keys.emplace_back(fmt::format("('bench-{}', {})", rounds, i));
    // round takes the queues, the address and the keys by reference. They stay valid because
    // block_on returns only when it has finished.
    const double secs = rt::block_on(*loop, round(tw_tx, fw_rx, addr, keys));
    state.SetIterationTime(secs);
    total += secs;
    ++rounds;
  }
  // Total seconds over all tasks: 0.5 s for 100 rounds of 1000 tasks is 5 microseconds each. The
  // check avoids a division by zero if no round ran.
  state.counters["us_per_task"] = rounds ? total * 1e6 / double(rounds * kTasks) : 0.0;
  // The loop has to run for the worker to see Close, hence the 20 ms of driving it below before
  // the pointer is dropped. `loop` is declared first and so is destroyed after the other locals.
  tw_tx.push(Message::to_worker(addr, velmor_core::to_worker::Close{"bench over"}));
  (void)rt::try_block_on(*loop, rt::sleep_for(std::chrono::milliseconds(20)));
  worker.reset();
}
BENCHMARK(BM_WorkerTaskRoundTrip)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The state machine's part of the same work: assign, complete and free 1,000 tasks.
void BM_WorkerRoundTripStateMachineOnly(benchmark::State& state) {
  std::vector<TaskKey> keys;
  for (size_t i = 0; i < kTasks; ++i) keys.emplace_back(fmt::format("('sm', {})", i));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A new state for each iteration, so the same keys can be assigned again. Building it is
    // inside the measured span.
    velmor_core::worker::WorkerStateData w(TaskKey("inproc://bench"), 8);
    velmor_core::worker::Now now{1, 1};
    // All tasks are assigned before the first one completes, so the state holds 1000 unfinished
    // tasks when the completions begin.
    for (const auto& k : keys) {
      benchmark::DoNotOptimize(w.handle_event(velmor_core::worker::event::ComputeTask{spec_for(k)}, now));
    }
    for (const auto& k : keys) {
      (void)w.store_data(k, velmor_core::DataValue{velmor_core::DataValue::Bytes{velmor_core::Bytes(8, 1)}}, 8, now);
      // The value is stored just before the completion is reported, so the state already holds the
      // data when it handles the event.
      benchmark::DoNotOptimize(w.handle_event(velmor_core::worker::event::TaskComplete{k, 8, 1, {}}, now));
    }
    benchmark::DoNotOptimize(w.handle_event(velmor_core::worker::event::FreeKeys{keys}, now));
    // Read before `w` is destroyed, so us_per_task leaves out the teardown, which the library's
    // own iteration time includes.
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["us_per_task"] = total * 1e6 / double(state.iterations() * kTasks);
}
BENCHMARK(BM_WorkerRoundTripStateMachineOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- 64 MiB transfers over loopback TCP ------------------------------------------------------

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/settings.hpp"
#include "comm/tcp.hpp"

namespace {

constexpr size_t kTransferBytes = size_t{64} << 20;

rt::Task<double> one_transfer(velmor_comm::Comm& comm, rt::Receiver<Message>& from_worker, const TaskKey& addr,
                              Message msg, const TaskKey& key) {
  const auto start = std::chrono::steady_clock::now();
  // The value goes out over the peer connection, while the confirmation awaited below comes back
  // on the worker's scheduler queue. The time covers both.
  auto sending = comm.send(std::move(msg));
  (void)co_await std::move(sending);
  for (;;) {
    auto m = co_await from_worker.recv();
    if (!m) break;
    if (auto* ts = std::get_if<Message::ToScheduler>(&*m)) {
      // The key is not compared. Transfers run one at a time, so the first DataReceived is taken
      // as the answer to this one.
      if (std::holds_alternative<SchedulerMessage::DataReceived>(ts->msg)) break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)addr;
  (void)key;
  co_return secs;
}

// Takes the address by value, because a coroutine may still need it after the caller's string is
// gone. The returned connection outlives the local transport that made it.
rt::Task<std::unique_ptr<velmor_comm::Comm>> connect_to(std::string address) {
  velmor_comm::TcpTransport tcp;
  auto connecting = tcp.connect(std::move(address));
  co_return (co_await std::move(connecting)).value();
}

// One 64 MiB value per iteration into a running worker, raw frames; `to_disk` makes the
// worker's memory look full so the value goes straight to a spill file (synced).
void transfer_bench(benchmark::State& state, bool to_disk) {
  // Set before the worker and the connection are created, and the same for both variants, so they
  // differ only in where the value ends up.
  velmor_base::settings::set("VELMOR_TCP_NO_COMPRESS", "1");
  velmor_base::settings::set("VELMOR_SPILL_NO_COMPRESS", "1");
  velmor_base::settings::set("VELMOR_SPILL_FSYNC", "1");
  auto loop = rt::make_loop();
  auto [tw_tx, tw_rx] = rt::make_queue<Message>();
  auto [fw_tx, fw_rx] = rt::make_queue<Message>();
  velmor_worker::WorkerOptions o;
  o.comm = std::make_shared<velmor_comm::ChannelComm>(std::move(tw_rx), std::move(fw_tx), std::nullopt);
  o.transport = std::make_shared<velmor_comm::TcpTransport>();
  o.state = std::make_shared<velmor_core::worker::WorkerStateData>(TaskKey("127.0.0.1:0"), 1);
  o.state_mutex = std::make_shared<rt::AsyncMutex>();
  o.total_memory = 1 << 30;
  // With a limit of one byte, the managed_bytes figure set before each transfer is far above it.
  if (to_disk) o.memory_limit = 1;
  // Copied before `o` is moved into the worker, so the benchmark can still reach the state.
  auto state_ptr = o.state;
  auto worker = Worker::create(loop->get_executor(), std::move(o));
  rt::spawn_detached(loop->get_executor(), run_worker(worker));
  std::string address;
  // The state was given port 0, so the address to connect to is taken from the worker's
  // registration. Messages before it are discarded.
  for (;;) {
    auto m = rt::block_on(*loop, fw_rx.recv());
    if (auto* ts = std::get_if<Message::ToScheduler>(&*m)) {
      if (auto* r = std::get_if<SchedulerMessage::RegisterWorker>(&ts->msg)) {
        address = std::string(r->address.view());
        break;
      }
    }
  }
  auto comm = rt::block_on(*loop, connect_to(address));
  // Made once; each iteration puts it into a new value before the transfer's clock starts.
  const velmor_core::Bytes payload(kTransferBytes, 'p');
  uint64_t i = 0;
  double total = 0;
  for (auto _ : state) {
    const TaskKey key(fmt::format("big-{}", i++));
    velmor_core::to_worker::ReceiveData rd;
    velmor_core::SerializedValue v;
    v.header = {'h'};
    v.buffers.push_back(payload);
    rd.keys.emplace_back(key, std::move(v), 0);
    rd.from_worker = TaskKey("127.0.0.1:1");
    // Set again for every value, so the worker's own accounting from the last transfer cannot
    // lower it: 1 GiB is claimed against the limit of 1 byte.
    if (to_disk) state_ptr->managed_bytes = 1 << 30;
    const double secs =
        rt::block_on(*loop, one_transfer(*comm, fw_rx, TaskKey(address), Message::to_worker(TaskKey(address), std::move(rd)), key));
    state.SetIterationTime(secs);
    total += secs;
    // Without this the eight iterations would leave up to 512 MiB of values in the worker. It goes
    // through the scheduler queue, not the peer connection, and is not timed.
    tw_tx.push(Message::to_worker(TaskKey(address), velmor_core::to_worker::FreeKeys{{key}}));
  }
  // Eight transfers in 4 s give 8 * 64 / 4 = 128 MiB per second.
  state.counters["MiB_per_s"] = total > 0 ? double(state.iterations()) * 64.0 / total : 0.0;
  // The worker gets 50 ms of loop time to act on Close. The peer connection and then the worker
  // are released while the loop still exists.
  tw_tx.push(Message::to_worker(TaskKey(address), velmor_core::to_worker::Close{"bench over"}));
  (void)rt::try_block_on(*loop, rt::sleep_for(std::chrono::milliseconds(50)));
  comm.reset();
  worker.reset();
}

void BM_PeerTransfer64MiBIntoMemory(benchmark::State& state) { transfer_bench(state, false); }
BENCHMARK(BM_PeerTransfer64MiBIntoMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
void BM_PeerTransfer64MiBToDisk(benchmark::State& state) { transfer_bench(state, true); }
BENCHMARK(BM_PeerTransfer64MiBToDisk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Baseline: the same bytes through a loopback socket pair, plain write and read.
void BM_RawLoopbackSocket64MiB(benchmark::State& state) {
  // Both buffers are filled on construction, so their pages are already mapped when timing starts.
  std::vector<char> out(kTransferBytes, 'p'), in(kTransferBytes);
  double total = 0;
  for (auto _ : state) {
    int sv[2];
    // An AF_UNIX stream pair: the bytes pass through the kernel's socket buffers without TCP or
    // IP.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) break;
    const auto start = std::chrono::steady_clock::now();
    // Reads on a second thread while this one writes. 64 MiB does not fit in the socket buffers,
    // so a single thread would block in write. The captured references stay valid because of the
    // join below.
    std::thread reader([&] {
      size_t got = 0;
      while (got < in.size()) {
        // Unlike a scratch buffer, `in` keeps every byte at its own offset, so the reader also
        // pays for filling 64 MiB of memory.
        const ssize_t n = ::read(sv[1], in.data() + got, in.size() - got);
        if (n <= 0) break;
        got += size_t(n);
      }
    });
    size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::write(sv[0], out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += size_t(n);
    }
    reader.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
    ::close(sv[0]);
    ::close(sv[1]);
  }
  state.counters["MiB_per_s"] = total > 0 ? double(state.iterations()) * 64.0 / total : 0.0;
}
BENCHMARK(BM_RawLoopbackSocket64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Baseline: write the bytes to a file and fdatasync it.
void BM_RawFileWriteSync64MiB(benchmark::State& state) {
  std::vector<char> out(kTransferBytes, 'p');
  // The process id keeps two benchmark processes from writing to the same file.
  const std::string path = fmt::format("/tmp/velmor-bench-sync-{}", ::getpid());
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // O_TRUNC empties the file left by the previous iteration, so each pass writes it from the
    // start. Opening is part of the measured time.
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += size_t(n);
    }
    ::fdatasync(fd);
    ::close(fd);
    // Read after fdatasync and close, so it includes the wait for the data to reach the device and
    // not just the copy into the page cache.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
  }
  ::unlink(path.c_str());
  state.counters["MiB_per_s"] = total > 0 ? double(state.iterations()) * 64.0 / total : 0.0;
}
BENCHMARK(BM_RawFileWriteSync64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The outbound fold per entry: 10,000 queued entries taken in the sender's batches of
// kOutboundBatch, every 50th a heartbeat between runs of task reports (Arg 0) or alternating
// reports and client data (Arg 1); beside moving the same entries into lists unchanged.
using Batch = std::vector<velmor_worker::OutboundMessage>;

std::vector<Batch> fold_batches(bool alternating) {
  std::vector<Batch> batches;
  for (size_t i = 0; i < 10000; ++i) {
    // Index 0 always meets this condition, so batches.back() exists before the first entry is
    // added. The last batch may be shorter than the others.
    if (i % velmor_worker::kOutboundBatch == 0) batches.emplace_back().reserve(velmor_worker::kOutboundBatch);
    const TaskKey key(fmt::format("inc-{}", i));
    // Gives 200 heartbeats in 10000 entries. The other 9800 are task reports, or in alternating
    // mode 5000 reports at even positions and 4800 data messages at odd ones.
    if (i % 50 == 49) {
      batches.back().emplace_back(SchedulerMessage(SchedulerMessage::Heartbeat{}));
    } else if (alternating && i % 2 == 1) {
      batches.back().emplace_back(
          SchedulerMessage(SchedulerMessage::DataForClient{key, velmor_core::SerializedValue{}, TaskKey("client-1")}));
    } else {
      SchedulerMessage::TaskFinished f;
      f.key = key;
      f.nbytes = 8;
      batches.back().emplace_back(SchedulerMessage(std::move(f)));
    }
  }
  return batches;
}

void BM_OutboundFold(benchmark::State& state) {
  const auto base = fold_batches(state.range(0) == 1);
  const TaskKey addr("tcp://127.0.0.1:4000");
  for (auto _ : state) {
    state.PauseTiming();
    // Folding consumes the entries, so every iteration needs its own copy; timing is paused to
    // keep the copying out.
    auto batches = base;
    state.ResumeTiming();
    for (auto& b : batches) {
      // The folded list is destroyed in each pass and the emptied batches at the end of the
      // iteration, both with timing on. The floor below does the same, so the two stay comparable.
      auto out = velmor_worker::fold_outbound(std::move(b), addr);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_OutboundFold)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OutboundFoldFloor(benchmark::State& state) {
  const auto base = fold_batches(state.range(0) == 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto batches = base;
    state.ResumeTiming();
    for (auto& b : batches) {
      std::vector<SchedulerMessage> out;
      // Reserved to the exact size, so the floor has no regrowth and shows just one allocation per
      // batch plus the moves.
      out.reserve(b.size());
      // Moves the SchedulerMessage out of each queued entry without looking at its kind, so
      // nothing is merged and the order stays as it was.
      for (auto& m : b) out.push_back(std::move(static_cast<SchedulerMessage&>(m)));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_OutboundFoldFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
