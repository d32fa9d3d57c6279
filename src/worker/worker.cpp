// The worker object, its run and its executor threads.
// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is inlined into its
// caller and reports a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "worker/worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/sync.hpp"
#include "base/text.hpp"
#include "comm/cloud.hpp"
#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/process_metrics.hpp"
#include "core/pyref.hpp"
#include "worker/death_dump.hpp"
#include "worker/malloc_trim.hpp"
#include "worker/setup.hpp"

namespace velmor_worker {

namespace mc = velmor_core::metric_counters;
using velmor_core::Message;
using velmor_core::SchedulerMessage;

// The function-local static is built on the first call, which C++ makes thread-safe, and every
// later call returns the same pool. Workers constructed without a pool of their own therefore
// share this one, and blocking work of one can delay another's.
std::shared_ptr<rt::BlockingPool> worker_pool() {
  static const std::shared_ptr<rt::BlockingPool> pool = std::make_shared<rt::BlockingPool>("velmor-wio", 8);
  return pool;
}

// Converting a double outside the range of uint64_t is undefined behaviour, so both ends are cut
// off before the cast: -3.5 gives 0, 7.9 gives 7, 1e30 gives the largest value.
uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;  // NaN and negatives
  // The literal is 2^64, which a double holds exactly. The largest uint64_t is not representable
  // and would round up to it, so the test has to be >= against 2^64.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Moving average in bytes per second, in which a new sample weighs a quarter; the first accepted
// sample is taken whole. With current at 2e8, a transfer measured at 1e8 gives 0.25 * 1e8 + 0.75 *
// 2e8 = 1.75e8. Transfers below kBandwidthSampleMin leave the average as it was, and so does a
// zero duration, which would otherwise be a division by zero.
double updated_bandwidth(double current, uint64_t bytes, uint64_t ns) {
  if (bytes < kBandwidthSampleMin || ns == 0) return current;
  const double sample = static_cast<double>(bytes) * 1e9 / static_cast<double>(ns);
  // Samples above 1e11 bytes per second are dropped rather than capped: 1e9 bytes timed at 1000 ns
  // would be 1e15 and would swamp the average.
  if (!(sample <= 1e11)) return current;
  return current > 0.0 ? 0.25 * sample + 0.75 * current : sample;
}

// Builds the record for a message whose values are already decoded. A caller that already holds
// the in-flight release passes it as `counted` and it is moved in; otherwise one is made here from
// the sizes the message declares.
ReceivedTransfer received_decoded(velmor_core::to_worker::ReceiveData data, uint64_t received_ns,
                                  std::optional<InflightRelease> counted) {
  ReceivedTransfer t;
  if (counted) {
    t.in_flight = std::move(*counted);
  } else {
    int64_t sum = 0;
    for (const auto& kv : data.keys) {
      const int64_t nb = std::get<2>(kv);
      // Sizes of zero or less add nothing. The room left is compared before adding because signed
      // overflow is undefined; the sum stays at the int64_t maximum once it gets there.
      if (nb > 0) sum = sum > std::numeric_limits<int64_t>::max() - nb ? std::numeric_limits<int64_t>::max() : sum + nb;
    }
    t.in_flight = InflightRelease(sum);
  }
  t.key_sizes.reserve(data.keys.size());
  // One key_sizes entry per received entry, in message order, with a repeated key listed again.
  // The loop reads data.keys, so it has to come before `data` is moved into the record.
  for (const auto& [key, value, nbytes] : data.keys) {
    const uint64_t size = value.logical_size(nbytes);
    t.key_sizes.emplace_back(key, size);
    t.logical_bytes = velmor_core::worker::sat_add(t.logical_bytes, size);
  }
  // No separate wire size is passed in here, so the logical size stands for both.
  t.wire_bytes = t.logical_bytes;
  t.received_ns = received_ns;
  t.data = std::move(data);
  return t;
}

// ---- construction ----------------------------------------------------------------------------

std::shared_ptr<Worker> Worker::create(const rt::Executor& executor, WorkerOptions options) {
  // run_inner calls shared_from_this, which throws unless a shared_ptr already owns the object;
  // creating the worker here provides that owner.
  return std::shared_ptr<Worker>(new Worker(executor, std::move(options)));
}

// Holds both ends of each queue while the constructor runs, so that its initializer list can move
// the sender and the receiver of one queue into two separate members.
struct Worker::Queues {
  std::pair<rt::Sender<OutboundMessage>, rt::Receiver<OutboundMessage>> outbound = rt::make_queue<OutboundMessage>();
  std::pair<rt::Sender<IoCheck>, rt::Receiver<IoCheck>> io_check = rt::make_queue<IoCheck>();
  std::pair<rt::Sender<UnspillResult>, rt::Receiver<UnspillResult>> unspill = rt::make_queue<UnspillResult>();
  std::pair<rt::Sender<SpillOutcome>, rt::Receiver<SpillOutcome>> spill = rt::make_queue<SpillOutcome>();
};

Worker::Worker(const rt::Executor& executor, WorkerOptions o) : Worker(executor, std::move(o), Queues{}) {}

// Members are initialized in the order the class declares them, whatever the order here. address_
// and execute_tx_ read state_, and spill_pipeline_ uses pool_, spill_result_tx_ and metrics_, so
// those must stay declared earlier. options.state must not be null. A memory limit of 0 is stored
// as no limit.
Worker::Worker(const rt::Executor& executor, WorkerOptions o, Queues q)
    : executor_(executor),
      state_(std::move(o.state)),
      state_mutex_(std::move(o.state_mutex)),
      comm_(std::move(o.comm)),
      transport_(std::move(o.transport)),
      address_(state_->address),
      outbound_tx_(std::move(q.outbound.first)),
      outbound_rx_(std::move(q.outbound.second)),
      hooks_(default_hooks()),
      execute_tx_(std::make_shared<ExecutorQueue>(state_->nthreads)),
      io_check_tx_(std::move(q.io_check.first)),
      io_check_rx_(std::move(q.io_check.second)),
      unspill_result_tx_(std::move(q.unspill.first)),
      unspill_result_rx_(std::move(q.unspill.second)),
      spill_result_tx_(std::move(q.spill.first)),
      spill_result_rx_(std::move(q.spill.second)),
      metrics_(std::make_shared<MetricsCounters>()),
      memory_limit_(o.memory_limit && *o.memory_limit != 0 ? o.memory_limit : std::nullopt),
      spill_base_dir_(std::move(o.spill_base_dir)),
      pool_(o.pool ? std::move(o.pool) : worker_pool()),
      spill_pipeline_(SpillPipeline::create(executor, pool_, spill_result_tx_, metrics_)),
      install_sigterm_dump_(o.install_sigterm_dump),
      spawn_thread_(std::move(o.spawn_thread)),
      total_memory_(o.total_memory),
      gc_collect_(std::move(o.gc_collect)),
      system_info_(o.system_info),
      cloud_probe_deadline_(o.cloud_probe_deadline) {
  // Nothing runs yet: the state is not shared with any loop before the run.
  if (memory_limit_ && !state_->memory_limit) state_->memory_limit = memory_limit_;
  if (!spawn_thread_) {
    spawn_thread_ = [](rt::UniqueFunction body) { return rt::spawn_thread("velmor-exec", std::move(body)); };
  }
}

// Blocks until the executor threads have returned, so a long task delays destruction. The last
// reference to the worker must not be dropped on one of those threads, since a thread cannot join
// itself.
Worker::~Worker() {
  // The threads end once the queue is closed and drained; nothing else can reach them.
  execute_tx_->close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Call before the run: executor threads and the unspill pipeline receive their hooks when they are
// created, so a later change does not reach them.
void Worker::set_hooks(WorkerHooks hooks) { hooks_ = std::move(hooks); }

// Only queues the message, behind whatever is already in the outbound queue; the sender loop of
// the run takes it from there. The result is that of the push, not of a delivery.
bool Worker::say_goodbye(std::string reason) {
  return outbound_tx_.push(velmor_core::SchedulerMessage(velmor_core::to_scheduler::CloseWorker{address_, std::move(reason)}));
}

CommonSinks Worker::common_sinks() const {
  return CommonSinks{execute_tx_, outbound_tx_, pool_, executor_, spill_deletions_};
}

Worker::ReceiveHandles Worker::receive_handles() const {
  return ReceiveHandles{common_sinks(),
                        state_mutex_,
                        state_,
                        hooks_.deserializer,
                        io_check_tx_,
                        metrics_};
}

// ---- the run ---------------------------------------------------------------------------------

rt::Task<void> Worker::run() { return run_inner(nullptr); }

// The given listener is used as it is and the worker's address is not updated from it, so the
// state must already hold the address peers are to connect to.
rt::Task<void> Worker::run_with_listener(std::unique_ptr<velmor_comm::Listener> listener) {
  return run_inner(std::move(listener));
}

namespace {

// Log text for optional values: 1024 becomes Some(1024) and an empty one None. The string overload
// passes its text through debug_str first.
std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", velmor_base::debug_str(*v)) : std::string("None");
}

// The receiver a run takes out of its slot, leaving the slot empty.
template <typename T>
rt::Receiver<T> take(std::optional<rt::Receiver<T>>& slot) {
  // The slot must be filled, as dereferencing an empty optional is undefined; run_inner checks its
  // slots first. Moving out of the content leaves the optional engaged, so without the reset the
  // slot would still look unused to that check.
  rt::Receiver<T> r = std::move(*slot);
  slot.reset();
  return r;
}

}  // namespace

// Returns null when listening fails. `address` is both input and output: it is rewritten when the
// bound address differs, and as a reference held across suspensions it must outlive the task.
rt::Task<std::shared_ptr<velmor_comm::Listener>> Worker::open_peer_listener(
    std::unique_ptr<velmor_comm::Listener> given, std::string& address) {
  if (given) co_return std::shared_ptr<velmor_comm::Listener>(std::move(given));
  auto opened = co_await transport_->listen(address);
  if (!opened) {
    VELMOR_ERROR("lifecycle", fmt::format("Failed to start peer listener: {}", opened.error().debug()));
    co_return nullptr;
  }
  std::shared_ptr<velmor_comm::Listener> listener = std::move(opened).value();
  // A listener the run opened itself may have bound another address (a port of 0): that one
  // is the worker's from here on.
  const std::string bound(listener->address());
  // For example, a requested port of 0 comes back as the port actually bound. The local text,
  // address_ and the shared state all have to change before registration, which sends address_ to
  // the scheduler.
  if (bound != address) {
    address = bound;
    address_ = TaskKey(bound);
    auto guard = co_await state_mutex_->lock();
    state_->address = address_;
  }
  co_return listener;
}

// True means the run may go on: there is no memory limit, a directory is already set, or setup
// succeeded. The lock is held just for the look at the state and released before setup, which is
// handed the same mutex.
rt::Task<bool> Worker::ensure_spill_directory(const std::string& address) {
  if (!memory_limit_) co_return true;
  bool has_dir = false;
  {
    auto guard = co_await state_mutex_->lock();
    has_dir = state_->spill_dir.has_value();
  }
  if (has_dir) co_return true;
  SpillDirectoryInputs in;
  in.state_mutex = state_mutex_.get();
  in.state = state_.get();
  in.memory_limit = memory_limit_;
  in.configured_dir = spill_base_dir_;
  // The same slot is passed to remove_spill_directory when the run is cleaned up.
  in.lock_fd_slot = &spill_lock_fd_;
  auto setting_up = setup_spill_directory(in);
  if (!co_await std::move(setting_up)) {
    VELMOR_ERROR("lifecycle",
                 fmt::format("Worker {} failed to initialize spill directory for configured memory limit", address));
    co_return false;
  }
  co_return true;
}

// A loopback address skips the probe, and a probe that finds nothing also gives none. Registration
// waits for this result, so a slow probe delays it.
rt::Task<std::optional<std::string>> Worker::probe_instance_type(const std::string& address) {
  std::optional<std::string> instance_type;
  if (!velmor_comm::is_loopback(address)) {
    auto probing = velmor_comm::detect_cloud(cloud_probe_deadline_);
    if (auto info = co_await std::move(probing)) instance_type = info->instance_type;
  }
  co_return instance_type;
}

rt::Task<bool> Worker::register_with_scheduler(const std::string& address, uint64_t nthreads, uint64_t memory_bytes,
                                               std::optional<std::string> instance_type,
                                               const velmor_comm::Listener& listener) {
  VELMOR_INFO("lifecycle", fmt::format("Worker {} registering with scheduler (memory_limit: {} bytes, instance_type: {})",
                                       address, optional_text(memory_limit_), optional_text(instance_type)));

  // Claimed before sending because the dump's text travels inside the registration. The lookup
  // uses the address as finally bound.
  std::optional<death_dump::ClaimedDump> claimed = death_dump::claim_prior_death(address);

  SchedulerMessage::RegisterWorker reg;
  reg.address = address_;
  reg.nthreads = nthreads;
  reg.memory_bytes = memory_bytes;
  reg.memory_limit = memory_limit_;
  reg.instance_type = std::move(instance_type);
  if (claimed) reg.prior_death = claimed->text;
  // Sent straight over the connection and not through the outbound queue, whose sender loop has
  // not started yet. Registration thus goes out ahead of any message queued earlier.
  auto registering = comm_->send(Message::to_scheduler(SchedulerMessage(std::move(reg))));
  if (auto sent = co_await std::move(registering); !sent) {
    VELMOR_ERROR("lifecycle", fmt::format("Failed to register with scheduler: {}", sent.error().debug()));
    co_return false;
  }
  // Only a dump the scheduler has received is gone; after a failed send the next worker may claim it.
  if (claimed) death_dump::remove_claimed(*claimed);
  VELMOR_INFO("lifecycle",
              fmt::format("Worker {} registered, listening for peers on {}", address, listener.address()));
  co_return true;
}

// On a failed spawn the threads already started stay in threads_; they are ended by the
// destructor, which closes their queue and joins them.
bool Worker::start_executor_threads(uint64_t nthreads, const rt::Sender<ExecuteResult>& results_tx) {
  for (uint64_t i = 0; i < nthreads; ++i) {
    // The thread captures copies of the queue handle, the hooks and the result sender but not the
    // worker itself, so a running thread does not keep the worker alive and the destructor can be
    // reached.
    auto started = spawn_thread_(
        [tasks = execute_tx_, hook = hooks_.executor, hold = hooks_.interpreter, results = results_tx]() mutable {
          executor_thread_main(std::move(tasks), std::move(hook), std::move(hold), std::move(results));
        });
    if (!started) {
      VELMOR_ERROR("lifecycle", "failed to spawn thread", ("error", started.error()));
      return false;
    }
    threads_.push_back(std::move(started).value());
  }
  return true;
}

// The steps depend on each other: the listener settles the address, the spill directory and
// instance type come before registration, and executors and loops start only once the scheduler
// has been told of the worker. A failed step ends the run.
rt::Task<void> Worker::run_inner(std::unique_ptr<velmor_comm::Listener> given) {
  // Keeps the worker alive across every suspension, since the loops below work on its members.
  auto self = shared_from_this();
  configure_malloc_trim_threshold();
  (void)malloc_trim::apply_worker_allocator_defaults();

  std::string address;
  uint64_t nthreads = 1;
  {
    auto guard = co_await state_mutex_->lock();
    address = std::string(state_->address.view());
    nthreads = state_->nthreads;
  }
  // The first value present wins: the limit, then the configured total, then the machine's own
  // memory. A 4 GiB limit on a 16 GiB machine registers 4 GiB.
  const uint64_t memory_bytes = memory_limit_ ? *memory_limit_
                                : total_memory_
                                    ? *total_memory_
                                    : velmor_core::process_metrics::linux_system_info().read_total_memory();

  auto opening = open_peer_listener(std::move(given), address);
  const std::shared_ptr<velmor_comm::Listener> listener = co_await std::move(opening);
  if (!listener) co_return;
  auto preparing = ensure_spill_directory(address);
  if (!co_await std::move(preparing)) co_return;
  auto probing = probe_instance_type(address);
  std::optional<std::string> instance_type = co_await std::move(probing);
  auto registering = register_with_scheduler(address, nthreads, memory_bytes, std::move(instance_type), *listener);
  if (!co_await std::move(registering)) co_return;

  if (!outbound_rx_ || executors_started_ || !io_check_rx_ || !unspill_result_rx_ || !spill_result_rx_) {
    VELMOR_ERROR("lifecycle", "run() called twice");
    auto cleaning = cleanup_after_run();
    co_await std::move(cleaning);
    co_return;
  }
  rt::Receiver<OutboundMessage> outbound_rx = take(outbound_rx_);
  // Set before any thread is spawned, so a start that fails halfway also counts and the threads
  // are not started a second time.
  executors_started_ = true;
  auto [results_tx, results_rx] = rt::make_queue<ExecuteResult>();
  if (!start_executor_threads(nthreads, results_tx)) {
    auto cleaning = cleanup_after_run();
    co_await std::move(cleaning);
    co_return;
  }

  rt::Receiver<IoCheck> io_check_rx = take(io_check_rx_);
  rt::Receiver<UnspillResult> unspill_rx = take(unspill_result_rx_);
  rt::Receiver<SpillOutcome> spill_rx = take(spill_result_rx_);
  // Built here and not in the constructor like the spill pipeline, because it takes the
  // deserializer hook, which set_hooks may replace after construction.
  if (!unspill_pipeline_) {
    unspill_pipeline_.emplace(
        UnspillPipeline::create(executor_, pool_, hooks_.deserializer, metrics_, unspill_result_tx_));
  }

  {
    // A race and not a join: the run is over as soon as one loop ends, whichever it is. The
    // enclosing block destroys the race before cleanup begins. The dump loop takes the mutex and
    // state by reference, which `self` keeps valid.
    auto racing = rt::race(scheduler_loop(), peer_loop(listener), sender_loop(std::move(outbound_rx), comm_, address_),
                           result_loop(std::move(results_rx)), unspill_loop(std::move(unspill_rx)),
                           spill_loop(std::move(spill_rx)), heartbeat_loop(nthreads),
                           io_check_loop(std::move(io_check_rx)),
                           death_dump::sigterm_dump_loop(address, *state_mutex_, *state_, metrics_,
                                                         install_sigterm_dump_));
    co_await std::move(racing);
  }

  VELMOR_INFO("lifecycle", fmt::format("Worker {} run loop exited; shutting down", address));
  auto cleaning = cleanup_after_run();
  co_await std::move(cleaning);
}

// Pending spill file deletions are drained first, so that none is still at work in the directory
// when it is removed. Executor threads are not stopped here; that is left to the destructor.
rt::Task<void> Worker::cleanup_after_run() {
  auto draining = spill_deletions_->drain();
  co_await std::move(draining);
  auto removing = remove_spill_directory(*state_mutex_, *state_, spill_lock_fd_);
  co_await std::move(removing);
}

}  // namespace velmor_worker
