// The worker service: one object per worker, shared by its loops. Its run registers with the
// scheduler, starts the executor threads, and races the worker's loops until the first ends:
// the scheduler connection, the peer listener, the outbound sender, the result loop, the spill
// and unspill loops, the I/O check and the termination-dump switch. Everything but the
// executor threads runs on the worker's one event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/runtime/queue.hpp"
#include "base/runtime/runtime.hpp"
#include "comm/comm.hpp"
#include "comm/stream_counters.hpp"
#include "core/messages/to_worker.hpp"
#include "core/process_metrics.hpp"
#include "core/spans.hpp"
#include "core/worker/state.hpp"
#include "worker/executors.hpp"
#include "worker/hooks.hpp"
#include "worker/metrics.hpp"
#include "worker/spill.hpp"
#include "worker/transfer.hpp"

namespace velmor_base::rt {
class AsyncMutex;
class BlockingPool;
}  // namespace velmor_base::rt

namespace velmor_comm {
class ChannelComm;
}

namespace velmor_worker {

namespace rt = velmor_base::rt;
using velmor_core::TraceContext;
using velmor_core::worker::Instructions;
using velmor_core::worker::WorkerInstruction;
using velmor_core::worker::WorkerStateData;

// A wake-up of the I/O-check loop.
struct IoCheck {};

// Spill-file deletions running on the blocking pool. The removal of the spill directory at the
// end of the run waits for them: a file deleted under its walk would stop it half way.
class SpillDeletions {
 public:
  // Held by one deletion until its file is gone.
  struct Token {
    rt::Sender<std::monostate> held;
  };
  SpillDeletions();
  // A token for a deletion about to start; none once draining has begun (that deletion is not
  // waited for).
  std::optional<Token> begin();
  // Hands out no more tokens and waits until every token handed out has been released. Once only.
  rt::Task<void> drain();

 private:
  explicit SpillDeletions(std::pair<rt::Sender<std::monostate>, rt::Receiver<std::monostate>> queue);
  std::mutex m_;
  std::optional<rt::Sender<std::monostate>> tx_;
  rt::Receiver<std::monostate> rx_;
};

// What an instruction needs that runs without the worker object: the executor and outbound
// queues, the pool for blocking work, the event loop that logs its outcome, and the deletions
// of spill files still running.
struct CommonSinks {
  std::shared_ptr<ExecutorQueue> execute_tx;
  OutboundSender outbound_tx;
  std::shared_ptr<rt::BlockingPool> pool;
  rt::Executor executor;
  std::shared_ptr<SpillDeletions> spill_deletions;
};

// Starts one executor thread running `body`; an error text when the system refuses.
using ThreadSpawner = std::function<velmor_base::Result<std::thread, std::string>(rt::UniqueFunction body)>;

// Bytes of INBOUND_IN_FLIGHT_BYTES owned by one received transfer, given back exactly once:
// when the transfer has been dealt with, or when whatever holds it is dropped.
class InflightRelease {
 public:
  InflightRelease() = default;
  explicit InflightRelease(int64_t n) : n_(n) {}
  InflightRelease(InflightRelease&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
  InflightRelease& operator=(InflightRelease&& o) noexcept {
    if (this != &o) {
      give_back();
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~InflightRelease() { give_back(); }
  void give_back() noexcept { velmor_comm::inbound_give_back(std::exchange(n_, 0)); }
  int64_t amount() const { return n_; }

 private:
  int64_t n_ = 0;
};

// A data transfer received from a peer (or from the scheduler), with the figures its
// receipt measured.
struct ReceivedTransfer {
  velmor_core::to_worker::ReceiveData data;
  // Per key, the header length plus the lengths of all its buffers.
  std::vector<std::pair<TaskKey, uint64_t>> key_sizes;
  uint64_t logical_bytes = 0;
  uint64_t wire_bytes = 0;
  uint64_t received_ns = 0;
  uint64_t queue_ns = 0;
  uint64_t decompress_ns = 0;
  // What the receipt gives back to the in-flight gauge.
  InflightRelease in_flight;
};
// Fills key_sizes and logical_bytes from the values; wire bytes equal the logical bytes.
// `counted`: the in-flight bytes the reader counted; by default the sum of the positive nbytes.
ReceivedTransfer received_decoded(velmor_core::to_worker::ReceiveData data, uint64_t received_ns,
                                  std::optional<InflightRelease> counted = std::nullopt);

struct WorkerOptions {
  std::shared_ptr<velmor_comm::Comm> comm;
  std::shared_ptr<velmor_comm::Transport> transport;
  std::shared_ptr<WorkerStateData> state;
  std::shared_ptr<rt::AsyncMutex> state_mutex;
  // None (or 0): no memory limit, no spill directory.
  std::optional<uint64_t> memory_limit;
  // The base under which the spill directory is made.
  std::optional<std::string> spill_base_dir;
  bool install_sigterm_dump = false;
  // Where blocking work runs; none: the process-wide worker pool.
  std::shared_ptr<rt::BlockingPool> pool;
  // How executor threads start; none: plain unnamed threads.
  ThreadSpawner spawn_thread;
  // The machine's physical memory as the registration reports it; none: asked of the system.
  std::optional<uint64_t> total_memory;
  // How long one request of the cloud probe may take.
  std::chrono::milliseconds cloud_probe_deadline{100};
  // How the heartbeat reads the process's CPU time and resident memory; none: from the system.
  std::optional<velmor_core::process_metrics::SystemInfo> system_info;
  // Runs the interpreter's garbage collector for the memory hygiene; none: never collected.
  std::function<velmor_base::Result<uint64_t, std::string>()> gc_collect;
};

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  // Built on the worker's event loop, whose executor runs the spill pipeline.
  static std::shared_ptr<Worker> create(const rt::Executor& executor, WorkerOptions options);
  // Closes the executor queue and joins the executor threads (the caller releases the
  // interpreter lock first: the threads may be finishing Python work).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hooks; the host replaces the defaults before the run.
  void set_hooks(WorkerHooks hooks);
  const WorkerHooks& hooks() const { return hooks_; }

  // The whole life of the worker after construction (in-process workers open their
  // listener through the transport).
  rt::Task<void> run();
  // With a listener the host bound already.
  rt::Task<void> run_with_listener(std::unique_ptr<velmor_comm::Listener> listener);
  rt::Task<void> run_inner(std::unique_ptr<velmor_comm::Listener> listener);

  // Carries out one list of the state machine's instructions; never fails. The caller
  // does not hold the state lock.
  rt::Task<void> execute_instructions(Instructions instructions);

  // Tells the scheduler that the worker leaves on its own: it asks to be closed (`CloseWorker`
  // naming itself), so the scheduler takes the disconnect that follows for a departure, not a
  // loss, and answers with `Close`, which ends the run. False when the run no longer sends.
  bool say_goodbye(std::string reason);

  // One message of the scheduler; false for a close request.
  rt::Task<bool> handle_message(velmor_core::Message msg);
  // A run of task assignments (ComputeTask, ComputeTasks) received together, applied in order
  // under one hold of the state lock, their instructions carried out together.
  rt::Task<void> handle_compute_messages(std::span<velmor_core::Message> msgs);

  const std::shared_ptr<MetricsCounters>& metrics() const { return metrics_; }
  const std::shared_ptr<WorkerStateData>& state() const { return state_; }
  const std::shared_ptr<rt::AsyncMutex>& state_mutex() const { return state_mutex_; }
  TaskKey address() const { return address_; }
  // Why the scheduler's side of the run ended, in words for the user: the connection was lost
  // or the scheduler asked the worker to close. Empty while the run goes on. Read on the
  // worker's own loop thread.
  const std::string& end_reason() const { return end_reason_; }
  size_t executor_thread_count() const { return threads_.size(); }

  // What instructions that need no worker object carry out with.
  CommonSinks common_sinks() const;

  // Handles the received-data path needs; cloned per peer connection.
  struct ReceiveHandles {
    CommonSinks sinks;
    std::shared_ptr<rt::AsyncMutex> state_mutex;
    std::shared_ptr<WorkerStateData> state;
    DeserializerHook deserializer;
    rt::Sender<IoCheck> io_check_tx;
    std::shared_ptr<MetricsCounters> metrics;
  };
  ReceiveHandles receive_handles() const;

 private:
  friend struct WorkerTestAccess;
  struct Queues;
  Worker(const rt::Executor& executor, WorkerOptions options);
  Worker(const rt::Executor& executor, WorkerOptions options, Queues queues);

  rt::Task<void> scheduler_loop();
  // The scheduler loop of an in-process connection that hands messages over on the scheduler's
  // thread (see loops.cpp).
  rt::Task<void> direct_scheduler_loop(velmor_comm::ChannelComm& channel);
  // One batch of scheduler messages, in order; false once a close request was handled.
  rt::Task<bool> handle_scheduler_batch(std::vector<velmor_core::Message>& msgs);
  // A scheduler message that is one step of the state machine, as that event; none for the others.
  std::optional<velmor_core::worker::WorkerEvent> event_of(velmor_core::WorkerMessage& wm);
  rt::Task<void> answer_log_query(const velmor_core::to_worker::QueryLogs& q);
  void answer_span_query(const velmor_core::to_worker::QuerySpans& q);
  std::string end_reason_;
  rt::Task<void> peer_loop(std::shared_ptr<velmor_comm::Listener> listener);
  rt::Task<void> result_loop(rt::Receiver<ExecuteResult> results);
  rt::Task<void> direct_result_loop(rt::Receiver<ExecuteResult> results);
  // Applies a batch of results under one hold of the state lock, then carries out their
  // instructions; the batch is left empty.
  rt::Task<void> apply_results(std::vector<ExecuteResult>& batch);
  void apply_result(ExecuteResult& r, const velmor_core::worker::Now& at, Instructions& out);
  rt::Task<void> unspill_loop(rt::Receiver<UnspillResult> results);
  rt::Task<void> spill_loop(rt::Receiver<SpillOutcome> outcomes);
  rt::Task<void> io_check_loop(rt::Receiver<IoCheck> wakeups);
  rt::Task<void> heartbeat_loop(uint64_t nthreads);
  // What the heartbeat's pass over the state decided: admitted tasks, memory pressure, idle and
  // I/O flags, the stuck-spill line to write.
  struct HeartbeatPass;
  // Pause state, the stuck-spill line, admission and memory pressure; the caller holds the state lock.
  HeartbeatPass heartbeat_state_pass(WorkerStateData& s, const velmor_core::worker::Now& t);

  rt::Task<void> send_data_for_clients(velmor_core::worker::instr::SendDataForClients in);
  rt::Task<void> stream_spill_file_to_client(velmor_core::worker::instr::StreamSpillFileToClient in);
  rt::Task<void> spill_batch(std::vector<velmor_core::worker::instr::SpillToDisk> batch);
  rt::Task<void> unspill_batch(std::vector<velmor_core::worker::instr::UnspillFromDisk> batch);
  void send_data_to_worker(velmor_core::worker::instr::SendDataToWorker in);
  rt::Task<void> cleanup_after_run();

  // The steps of run_inner before its loops start; each logs its own failure, which ends the run.
  // The given listener, else one the transport opens (its bound address replaces `address`).
  rt::Task<std::shared_ptr<velmor_comm::Listener>> open_peer_listener(std::unique_ptr<velmor_comm::Listener> given,
                                                                       std::string& address);
  // With a memory limit, the spill directory made unless the state has one already.
  rt::Task<bool> ensure_spill_directory(const std::string& address);
  // The cloud instance type; none for a loopback address or when no provider answers.
  rt::Task<std::optional<std::string>> probe_instance_type(const std::string& address);
  // RegisterWorker sent on the scheduler connection, with a prior incarnation's dump when one is claimed.
  rt::Task<bool> register_with_scheduler(const std::string& address, uint64_t nthreads, uint64_t memory_bytes,
                                         std::optional<std::string> instance_type,
                                         const velmor_comm::Listener& listener);
  bool start_executor_threads(uint64_t nthreads, const rt::Sender<ExecuteResult>& results_tx);

  rt::Executor executor_;
  std::shared_ptr<WorkerStateData> state_;
  std::shared_ptr<rt::AsyncMutex> state_mutex_;
  std::shared_ptr<velmor_comm::Comm> comm_;
  std::shared_ptr<velmor_comm::Transport> transport_;
  TaskKey address_;
  OutboundSender outbound_tx_;
  std::optional<rt::Receiver<OutboundMessage>> outbound_rx_;
  WorkerHooks hooks_;
  // The executors' ready queue; the executor threads are started by the run.
  std::shared_ptr<ExecutorQueue> execute_tx_;
  bool executors_started_ = false;
  rt::Sender<IoCheck> io_check_tx_;
  std::optional<rt::Receiver<IoCheck>> io_check_rx_;
  rt::Sender<UnspillResult> unspill_result_tx_;
  std::optional<rt::Receiver<UnspillResult>> unspill_result_rx_;
  rt::Sender<SpillOutcome> spill_result_tx_;
  std::optional<rt::Receiver<SpillOutcome>> spill_result_rx_;
  std::shared_ptr<MetricsCounters> metrics_;
  std::optional<uint64_t> memory_limit_;
  std::optional<std::string> spill_base_dir_;
  int32_t spill_lock_fd_ = -1;
  std::shared_ptr<SendPipelineManager> send_pipelines_;
  std::shared_ptr<rt::BlockingPool> pool_;
  std::shared_ptr<SpillDeletions> spill_deletions_ = std::make_shared<SpillDeletions>();
  SpillPipeline spill_pipeline_;
  std::optional<UnspillPipeline> unspill_pipeline_;
  bool install_sigterm_dump_ = false;
  ThreadSpawner spawn_thread_;
  std::optional<uint64_t> total_memory_;
  std::function<velmor_base::Result<uint64_t, std::string>()> gc_collect_;
  std::optional<velmor_core::process_metrics::SystemInfo> system_info_;
  std::chrono::milliseconds cloud_probe_deadline_;
  std::vector<std::thread> threads_;
  // Whether the line saying that the worker is paused and cannot spill has been written for
  // the present episode.
  bool spill_stuck_reported_ = false;
};

// ---- pieces the loops share ---------------------------------------------------------------

// Wakes the I/O check once a failed spill write's delay has passed, so the retry comes on time
// whatever the heartbeat does.
rt::Task<void> wake_io_check_after(rt::Sender<IoCheck> tx, uint64_t delay_ns);
// After a failed spill write (a spill or a receive-to-disk): the delay until the retry when no
// wake-up is set for that time yet (it is then marked set); the caller starts
// `wake_io_check_after` with it once the state lock is released.
std::optional<uint64_t> spill_retry_wake(WorkerStateData& s, uint64_t steady_ns);

// Carries out an instruction that needs only the two queues (tasks for the executor
// threads, messages for the scheduler, spill-file deletions on `pool`); any other kind is
// logged and dropped.
void execute_common_instruction(const CommonSinks& sinks, WorkerInstruction instruction);
// The same for a whole list, in order, with the tasks for the executors handed over as one
// batch (one wake-up) before the rest.
void execute_common_instructions(const CommonSinks& sinks, Instructions instructions);
// Moves every Execute of the list into one batch for the executors and every SendToScheduler
// into one batch for the sender loop, each handed over with one wake-up; the other
// instructions stay in the list, in order. `then` goes in the same batch, behind those messages.
void hand_over_batches(const CommonSinks& sinks, Instructions& list, std::vector<OutboundMessage> then = {});
// Takes the SendDataForClients of the list that a client of this process gets as the values
// themselves (each key held in memory as an object) out of it and appends their DataForClient
// messages to `out`, so that they go with the step's other messages rather than through the
// worker's loop. Stops at the first one the loop must send (spilled, missing or pickled values),
// so that no value overtakes another. The caller holds the state lock.
void take_shared_client_values(const WorkerStateData& s, Instructions& list, std::vector<OutboundMessage>& out);
// Applies task assignments (ComputeTask, ComputeTasks) to the state machine in order; the
// caller holds the state lock.
void apply_compute_messages(WorkerStateData& state, std::span<velmor_core::Message> msgs, Instructions& out);


// Folds one batch of outbound entries into the messages written: runs of finished tasks
// into TasksFinished (carrying `address`), runs of client data into DataForClients.
std::vector<velmor_core::SchedulerMessage> fold_outbound(std::vector<OutboundMessage> batch, const TaskKey& address);
inline constexpr size_t kOutboundBatch = 20;
// Drains the outbound queue in batches until it ends or a write fails (the connection is
// then closed).
rt::Task<void> sender_loop(rt::Receiver<OutboundMessage> outbound, std::shared_ptr<velmor_comm::Comm> comm,
                           TaskKey address);

// Applies one received transfer: stale test, bandwidth sample, memory or disk, state steps.
rt::Task<void> process_received_keys(ReceivedTransfer transfer, Worker::ReceiveHandles h);

// Per-label receive statistics of one transfer.
void record_recv_prefixes(MetricsCounters& metrics, const std::vector<std::pair<TaskKey, uint64_t>>& key_sizes,
                          const std::vector<TaskKey>& consumer_prefixes, const std::vector<TaskKey>& consumer_groups,
                          const std::vector<TaskKey>& source_groups, uint64_t logical_bytes, uint64_t elapsed_ns,
                          uint64_t queue_ns, uint64_t decompress_ns, uint64_t deserialize_ns);
// The "consumer_prefixes" metadata of a transfer's spans.
velmor_core::spans::SpanMetadata consumer_prefix_metadata(const std::vector<std::pair<TaskKey, uint64_t>>& key_sizes,
                                                          const std::vector<TaskKey>& consumer_prefixes);
// "{n}_recv.spill": the name of the n-th value received straight to disk.
std::string recv_spill_file_name(uint64_t n);

// Exponentially weighted bandwidth: a sample of `bytes` over `ns` counts when `bytes` is at
// least 4 MiB and `ns` above 0, and when it is at most 1e11 bytes per second.
double updated_bandwidth(double current, uint64_t bytes, uint64_t ns);
inline constexpr uint64_t kBandwidthSampleMin = uint64_t{4} << 20;

// f64 to u64, truncating; NaN and negatives give 0, values past the range the largest u64.
uint64_t saturating_u64(double v);

// Adds one written value to the state's spill counters and its prefix's statistics.
void count_spill(WorkerStateData& s, const TaskKey& key, const SpillSuccess& w);

// Makes the next decompression job of a peer frame fail as if it had crashed.
void fail_next_decompress_job_for_tests();

// The process-wide pool for the worker's blocking work.
std::shared_ptr<rt::BlockingPool> worker_pool();

}  // namespace velmor_worker
