// The worker's loops: scheduler messages, peer connections, the outbound sender, task
// results, spill and unspill completions and the I/O check. Each takes the state lock only
// for short synchronous steps and carries instructions out after letting it go.
// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is inlined into its
// caller and reports a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/sync.hpp"
#include "base/text.hpp"
#include "comm/inproc.hpp"
#include "comm/tcp.hpp"
#include "core/keys.hpp"
#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/payload.hpp"
#include "core/spans.hpp"
#include "worker/heartbeat.hpp"
#include "worker/sysinfo.hpp"
#include "worker/worker.hpp"

namespace velmor_worker {

namespace mc = velmor_core::metric_counters;
namespace ev = velmor_core::worker::event;
namespace spans = velmor_core::spans;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::WorkerMessage;
using velmor_core::worker::Now;
using velmor_core::worker::read_now;
using velmor_core::worker::sat_add;
using velmor_core::worker::WorkerEvent;

// ---- work handed over on other threads ---------------------------------------------------------

namespace {

// A loop whose input another thread may apply itself: the other thread does so only while the
// loop has nothing of the same input still unhandled (so nothing is overtaken) and the state lock
// is free; otherwise it hands the input to the loop, as it would have come.
struct DirectGate {
  // Held by each hand-over; `stopped` is set under it, so none runs once the loop has ended.
  std::mutex m;
  bool stopped = false;
  // Handed to the loop (or left over for it) and not yet handled there.
  std::atomic<uint64_t> unhandled{0};

  bool may_apply() const { return !stopped && unhandled.load(std::memory_order_acquire) == 0; }

  struct StopOnExit {
    DirectGate& g;
    ~StopOnExit() {
      std::lock_guard<std::mutex> lock(g.m);
      g.stopped = true;
    }
  };
};

// Instructions of a direct step that only the worker's loop carries out (spills, for one).
rt::Task<void> run_left_over(std::shared_ptr<DirectGate> gate, std::weak_ptr<Worker> w, Instructions list) {
  struct Handled {
    DirectGate& g;
    ~Handled() { g.unhandled.fetch_sub(1, std::memory_order_release); }
  } handled{*gate};
  if (std::shared_ptr<Worker> worker = w.lock()) {
    auto executing = worker->execute_instructions(std::move(list));
    co_await std::move(executing);
  }
}

// The scheduler connection when it is in-process and hands messages over on the sending thread.
velmor_comm::ChannelComm* direct_channel(velmor_comm::Comm& comm) {
  auto* channel = dynamic_cast<velmor_comm::ChannelComm*>(&comm);
  return channel != nullptr && channel->supports_direct() ? channel : nullptr;
}

}  // namespace

// ---- outbound sender ---------------------------------------------------------------------------

std::vector<SchedulerMessage> fold_outbound(std::vector<OutboundMessage> batch, const TaskKey& address) {
  std::vector<SchedulerMessage> out;
  std::vector<velmor_core::TaskFinishedSpec> tasks;
  std::vector<velmor_core::DataForClientSpec> data;
  auto flush_tasks = [&] {
    if (tasks.empty()) return;
    out.emplace_back(SchedulerMessage::TasksFinished{address, std::move(tasks)});
    tasks.clear();
  };
  auto flush_data = [&] {
    if (data.empty()) return;
    out.emplace_back(SchedulerMessage::DataForClients{std::move(data)});
    data.clear();
  };
  for (auto& entry : batch) {
    if (auto* f = std::get_if<SchedulerMessage::TaskFinished>(&entry)) {
      flush_data();
      tasks.push_back(velmor_core::TaskFinishedSpec{std::move(f->key), f->nbytes, f->trace_ctx, f->thread_id,
                                                    std::move(f->startstops), std::move(f->released_keys)});
    } else if (auto* d = std::get_if<SchedulerMessage::DataForClient>(&entry)) {
      flush_tasks();
      data.push_back(
          velmor_core::DataForClientSpec{std::move(d->key), std::move(d->value), std::move(d->client), entry.trace_ctx});
    } else {
      flush_tasks();
      flush_data();
      out.push_back(std::move(static_cast<SchedulerMessage&>(entry)));
    }
  }
  flush_tasks();
  flush_data();
  return out;
}

namespace {

// The scheduler's messages as written: one batch of folded messages.
std::vector<Message> outbound_batch(std::vector<OutboundMessage> batch, const TaskKey& address,
                                    std::optional<spans::SpanGuard>& span) {
  std::vector<SchedulerMessage> folded = fold_outbound(std::move(batch), address);
  for (const auto& m : folded) {
    if (std::holds_alternative<SchedulerMessage::DataForClients>(m)) {
      if (auto g = spans::span("worker.send_data_to_scheduler")) span.emplace(std::move(*g));
      break;
    }
  }
  mc::bump(mc::worker.wire_sends_to_scheduler);
  std::vector<Message> msgs;
  msgs.reserve(folded.size());
  for (auto& m : folded) msgs.push_back(Message::to_scheduler(std::move(m)));
  return msgs;
}

void report_send_failure(const TaskKey& address, std::string_view error) {
  VELMOR_WARN("lifecycle", fmt::format("worker {} failed to send scheduler messages; closing scheduler connection: {}",
                                       address.view(), error));
}

}  // namespace

rt::Task<void> sender_loop(rt::Receiver<OutboundMessage> outbound, std::shared_ptr<velmor_comm::Comm> comm,
                           TaskKey address) {
  if (auto* channel = direct_channel(*comm)) {
    // In-process: whichever thread queues a message hands it to the scheduler's queue itself,
    // folded as this loop folds what one wake-up finds. A refused hand-over closes the queue.
    outbound.deliver_to([to = channel->direct_sender(), address](std::span<OutboundMessage> queued) mutable {
      for (size_t at = 0; at < queued.size(); at += kOutboundBatch) {
        std::span<OutboundMessage> batch = queued.subspan(at, std::min(kOutboundBatch, queued.size() - at));
        std::optional<spans::SpanGuard> span;
        std::vector<OutboundMessage> entries(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        if (to.try_push_all(outbound_batch(std::move(entries), address, span)) != rt::PushStatus::Ok) {
          report_send_failure(address, velmor_comm::CommError::channel_closed().debug());
          return false;
        }
      }
      return true;
    });
    // What the loop below still finds was queued before (a queue already closed keeps it); it
    // ends with the queue.
  }
  for (;;) {
    std::vector<OutboundMessage> batch = co_await outbound.recv_many(kOutboundBatch);
    if (batch.empty()) co_return;
    std::optional<spans::SpanGuard> span;
    auto sending = comm->send_batch(outbound_batch(std::move(batch), address, span));
    auto sent = co_await std::move(sending);
    if (!sent) {
      report_send_failure(address, sent.error().debug());
      comm->close();
      co_return;
    }
  }
}

// ---- scheduler messages ------------------------------------------------------------------------

namespace {

// At most this many messages already received are taken per read of the connection.
constexpr size_t kSchedulerReadBatch = 64;

bool is_compute(const Message& m) {
  auto* tw = std::get_if<Message::ToWorker>(&m);
  return tw && (std::holds_alternative<velmor_core::to_worker::ComputeTask>(tw->msg) ||
                std::holds_alternative<velmor_core::to_worker::ComputeTasks>(tw->msg));
}

}  // namespace

rt::Task<void> Worker::scheduler_loop() {
  if (auto* channel = direct_channel(*comm_)) {
    auto direct = direct_scheduler_loop(*channel);
    co_await std::move(direct);
    co_return;
  }
  bool heard = false;
  for (;;) {
    auto receiving = comm_->recv_batch(kSchedulerReadBatch);
    auto batch = co_await std::move(receiving);
    if (!batch) {
      VELMOR_WARN("lifecycle", fmt::format("Worker {} lost scheduler connection, shutting down: {}", address_.view(),
                                           batch.error().display()));
      // Bytes that are no message before any message came: the address is another service's
      // (an HTTP server such as the dashboard answers the registration with a 400 page).
      if (!heard && batch.error().kind == velmor_comm::CommError::Kind::Serialization) {
        end_reason_ = "the peer at its scheduler address does not speak the scheduler's protocol (its answer was "
                      "not a scheduler message, " + batch.error().display() +
                      "): check that this is the scheduler's address, not its dashboard's or another service's";
      } else {
        end_reason_ = "lost its connection to the scheduler: " + batch.error().display();
      }
      co_return;
    }
    heard = true;
    mc::bump(mc::worker.wire_recv_from_scheduler, batch.value().size());
    mc::bump(mc::worker.wire_batches_recv_from_scheduler);
    auto handling = handle_scheduler_batch(batch.value());
    if (!co_await std::move(handling)) co_return;
  }
}

rt::Task<bool> Worker::handle_scheduler_batch(std::vector<Message>& msgs) {
  for (size_t i = 0; i < msgs.size();) {
    // Runs of task assignments already received are applied under one hold of the state
    // lock and handed to the executors together.
    size_t end = i;
    while (end < msgs.size() && is_compute(msgs[end])) ++end;
    if (end - i > 1) {
      auto applying = handle_compute_messages(std::span<Message>(msgs).subspan(i, end - i));
      co_await std::move(applying);
      i = end;
      continue;
    }
    auto handling = handle_message(std::move(msgs[i]));
    ++i;
    if (!co_await std::move(handling)) {
      VELMOR_INFO("lifecycle", "Worker shutting down due to close message");
      end_reason_ = "the scheduler asked it to close";
      co_return false;
    }
  }
  co_return true;
}

void apply_compute_messages(WorkerStateData& state, std::span<Message> msgs, Instructions& out) {
  for (Message& msg : msgs) {
    mc::bump(mc::worker.messages_received);
    WorkerMessage& wm = std::get<Message::ToWorker>(msg).msg;
    if (auto* one = std::get_if<velmor_core::to_worker::ComputeTask>(&wm)) {
      velmor_core::worker::append(
          out, state.handle_event(ev::ComputeTask{velmor_core::ComputeTaskSpec{
                                      std::move(one->key), one->priority, std::move(one->run_spec),
                                      std::move(one->dependencies), one->trace_ctx, std::move(one->release_on_complete),
                                      one->expected_nbytes}},
                                  read_now()));
      continue;
    }
    for (auto& spec : std::get<velmor_core::to_worker::ComputeTasks>(wm).tasks) {
      velmor_core::worker::append(out, state.handle_event(ev::ComputeTask{std::move(spec)}, read_now()));
    }
  }
}

rt::Task<void> Worker::handle_compute_messages(std::span<Message> msgs) {
  Instructions instructions;
  {
    auto guard = co_await state_mutex_->lock();
    apply_compute_messages(*state_, msgs, instructions);
  }
  auto executing = execute_instructions(std::move(instructions));
  co_await std::move(executing);
}

// ---- scheduler messages handed over on the scheduler's thread ----------------------------------

namespace {

// An in-process connection without a configured latency hands this worker the scheduler's
// messages on the scheduler's own thread. A run of task assignments goes from there through the
// state machine straight to the executors when the state lock is free and nothing handed to the
// scheduler loop before it is still being handled: the worker's loop is not woken on a task's
// way in. Releases and cancellations take the same way, so that the next assignment need not
// wait behind them, and so do requests for values: a client of this process gets the values it
// asks for, once they are in memory, on the thread that put them there. Every other message, and every message behind one still unhandled, goes to the
// scheduler loop, in order, as it would have come.
struct DirectInbound : DirectGate {
  DirectInbound(rt::Sender<Message> loop, CommonSinks common) : to_loop(std::move(loop)), sinks(std::move(common)) {}

  rt::Sender<Message> to_loop;
  CommonSinks sinks;
  std::shared_ptr<rt::AsyncMutex> state_mutex;
  std::shared_ptr<WorkerStateData> state;
  std::weak_ptr<Worker> worker;
  // The worker thread's log destination: the state machine logs as it would on that thread.
  const velmor_base::log::Pipeline* output = nullptr;
  std::shared_ptr<velmor_comm::ReleaseLedger> ledger;
};


// The releases among `msgs`: once applied, they count on the connection's ledger.
uint64_t count_releases(std::span<const Message> msgs) {
  uint64_t n = 0;
  for (const Message& m : msgs) {
    auto* tw = std::get_if<Message::ToWorker>(&m);
    n += tw && std::holds_alternative<velmor_core::to_worker::FreeKeys>(tw->msg) ? 1 : 0;
  }
  return n;
}

void note_applied(const std::shared_ptr<velmor_comm::ReleaseLedger>& ledger, uint64_t n) {
  if (ledger && n > 0) velmor_comm::note_releases_applied(*ledger, n);
}

// Messages that are one step of the state machine each and need nothing of the worker's loop.
bool is_direct_kind(const Message& m) {
  auto* tw = std::get_if<Message::ToWorker>(&m);
  return tw && (std::holds_alternative<velmor_core::to_worker::ComputeTask>(tw->msg) ||
                std::holds_alternative<velmor_core::to_worker::ComputeTasks>(tw->msg) ||
                std::holds_alternative<velmor_core::to_worker::FreeKeys>(tw->msg) ||
                std::holds_alternative<velmor_core::to_worker::CancelCompute>(tw->msg) ||
                std::holds_alternative<velmor_core::to_worker::GetData>(tw->msg));
}

// Applies a run of is_direct_kind messages in order, as handle_message would; the caller holds
// the state lock.
void apply_direct_messages(WorkerStateData& state, std::span<Message> run, Instructions& out) {
  for (size_t i = 0; i < run.size();) {
    size_t end = i;
    while (end < run.size() && is_compute(run[end])) ++end;
    if (end > i) {
      apply_compute_messages(state, run.subspan(i, end - i), out);
      i = end;
      continue;
    }
    mc::bump(mc::worker.messages_received);
    WorkerMessage& wm = std::get<Message::ToWorker>(run[i++]).msg;
    if (auto* f = std::get_if<velmor_core::to_worker::FreeKeys>(&wm)) {
      velmor_core::worker::append(out, state.handle_event(ev::FreeKeys{std::move(f->keys)}, read_now()));
    } else if (auto* g = std::get_if<velmor_core::to_worker::GetData>(&wm)) {
      velmor_core::worker::append(
          out, state.handle_event(ev::GetData{std::move(g->keys), std::move(g->for_client)}, read_now()));
    } else {
      auto& c = std::get<velmor_core::to_worker::CancelCompute>(wm);
      velmor_core::worker::append(out, state.handle_event(ev::CancelCompute{std::move(c.key)}, read_now()));
    }
  }
}

// With d.m held: applies a run of is_direct_kind messages on the calling thread; false (nothing
// applied) when the state lock is taken.
bool apply_directly(const std::shared_ptr<DirectInbound>& d, std::span<Message> run) {
  std::optional<rt::AsyncMutexGuard> guard = d->state_mutex->try_lock();
  if (!guard) return false;
  Instructions instructions;
  {
    velmor_base::log::LentOutputScope output(d->output);
    apply_direct_messages(*d->state, run, instructions);
    std::vector<OutboundMessage> values;
    take_shared_client_values(*d->state, instructions, values);
    guard.reset();
    note_applied(d->ledger, count_releases(run));
    hand_over_batches(d->sinks, instructions, std::move(values));
  }
  if (!instructions.empty()) {
    d->unhandled.fetch_add(1, std::memory_order_relaxed);
    rt::spawn_detached(d->sinks.executor, run_left_over(d, d->worker, std::move(instructions)));
  }
  return true;
}

void deliver_directly(const std::shared_ptr<DirectInbound>& d, std::span<Message> msgs) {
  std::lock_guard<std::mutex> lock(d->m);
  mc::bump(mc::worker.wire_recv_from_scheduler, msgs.size());
  mc::bump(mc::worker.wire_batches_recv_from_scheduler);
  for (size_t i = 0; i < msgs.size();) {
    size_t end = i;
    while (end < msgs.size() && is_direct_kind(msgs[end])) ++end;
    const bool direct = end > i && d->may_apply();
    if (direct && apply_directly(d, msgs.subspan(i, end - i))) {
      i = end;
      continue;
    }
    end = std::max(end, i + 1);
    for (; i < end; ++i) {
      d->unhandled.fetch_add(1, std::memory_order_relaxed);
      (void)d->to_loop.push(std::move(msgs[i]));
    }
  }
}

// Nothing is ever queued on a connection that hands its messages over: a read of it returns
// only when it has ended. The scheduler loop then drains what was handed to it and ends too.
rt::Task<void> watch_connection_end(std::shared_ptr<velmor_comm::Comm> comm, std::shared_ptr<DirectInbound> d,
                                    std::shared_ptr<std::optional<std::string>> ended) {
  for (;;) {
    auto reading = comm->recv_batch(kSchedulerReadBatch);
    auto read = co_await std::move(reading);
    if (!read) {
      *ended = read.error().display();
      d->to_loop.close();
      co_return;
    }
    deliver_directly(d, read.value());
  }
}

}  // namespace

rt::Task<void> Worker::direct_scheduler_loop(velmor_comm::ChannelComm& channel) {
  auto [to_loop, from_sink] = rt::make_queue<Message>();
  auto d = std::make_shared<DirectInbound>(std::move(to_loop), common_sinks());
  d->state_mutex = state_mutex_;
  d->state = state_;
  d->worker = weak_from_this();
  d->output = velmor_base::log::thread_output();
  d->ledger = channel.release_ledger();
  const DirectGate::StopOnExit stop{*d};
  auto ended = std::make_shared<std::optional<std::string>>();
  rt::spawn_detached(executor_, watch_connection_end(comm_, d, ended));
  channel.deliver_inbound_to([d](std::span<Message> msgs) {
    deliver_directly(d, msgs);
    return true;
  });
  for (;;) {
    std::vector<Message> msgs = co_await from_sink.recv_many(kSchedulerReadBatch);
    if (msgs.empty()) {
      const std::string why = ended->value_or(velmor_comm::CommError::channel_closed().display());
      VELMOR_WARN("lifecycle", fmt::format("Worker {} lost scheduler connection, shutting down: {}", address_.view(), why));
      end_reason_ = "lost its connection to the scheduler: " + why;
      co_return;
    }
    const uint64_t n = msgs.size();
    const uint64_t releases = count_releases(msgs);
    auto handling = handle_scheduler_batch(msgs);
    const bool go_on = co_await std::move(handling);
    d->unhandled.fetch_sub(n, std::memory_order_release);
    note_applied(d->ledger, releases);
    if (!go_on) co_return;
  }
}

std::optional<WorkerEvent> Worker::event_of(WorkerMessage& wm) {
  switch (wm.index()) {
    case 0: {  // ComputeTask
      auto& m = std::get<0>(wm);
      return ev::ComputeTask{velmor_core::ComputeTaskSpec{std::move(m.key), m.priority, std::move(m.run_spec),
                                                          std::move(m.dependencies), m.trace_ctx,
                                                          std::move(m.release_on_complete), m.expected_nbytes}};
    }
    case 2:
      return ev::CancelCompute{std::move(std::get<2>(wm).key)};
    case 3:
      return ev::FreeKeys{std::move(std::get<3>(wm).keys)};
    case 4: {
      auto& m = std::get<4>(wm);
      return ev::GetData{std::move(m.keys), std::move(m.for_client)};
    }
    case 6:
      metrics_->reset_for_restart(std::get<6>(wm).metrics_epoch);
      return ev::ClearState{};
    case 7: {
      auto& m = std::get<7>(wm);
      return ev::SendData{std::move(m.keys), std::move(m.consumer_prefixes), std::move(m.consumer_groups),
                          std::move(m.source_groups), std::move(m.to_worker), m.metrics_epoch};
    }
    default:
      return std::nullopt;
  }
}

rt::Task<void> Worker::answer_log_query(const velmor_core::to_worker::QueryLogs& q) {
  velmor_core::logs::LogFilter filter;
  if (q.min_level) filter.min_level = static_cast<velmor_core::logs::LogLevel>(std::min<uint8_t>(*q.min_level, 4));
  filter.target_contains = q.target_contains;
  filter.since_ns = q.since_ns;
  filter.limit = q.limit;
  SchedulerMessage::LogsResponse r;
  {
    auto guard = co_await state_mutex_->lock();
    r.logs = state_->log_buffer.query(filter);
    VELMOR_TRACE("velmor_worker::dispatch", fmt::format("QueryLogs: returning {} entries from buffer of {}",
                                                        r.logs.size(), state_->log_buffer.len()));
    r.total_in_buffer = state_->log_buffer.total_pushed();
  }
  r.query_id = q.query_id;
  r.worker = address_;
  (void)outbound_tx_.push(SchedulerMessage(std::move(r)));
}

void Worker::answer_span_query(const velmor_core::to_worker::QuerySpans& q) {
  std::vector<spans::SpanEvent> found = spans::query_spans(q.filter);
  VELMOR_TRACE("velmor_worker::dispatch",
               fmt::format("QuerySpans: returning {} spans from buffer of {}", found.size(), found.size()));
  SchedulerMessage::SpansResponse r;
  r.query_id = q.query_id;
  r.worker = address_;
  r.total_in_buffer = found.size();
  r.spans.reserve(found.size());
  for (const auto& s : found) r.spans.push_back(spans::to_wire(s));
  (void)outbound_tx_.push(SchedulerMessage(std::move(r)));
}

rt::Task<bool> Worker::handle_message(Message msg) {
  mc::bump(mc::worker.messages_received);
  auto* tw = std::get_if<Message::ToWorker>(&msg);
  if (!tw) {
    VELMOR_WARN("velmor_worker::dispatch", "Worker received non-worker message");
    co_return true;
  }
  WorkerMessage& wm = tw->msg;
  Instructions instructions;
  switch (wm.index()) {
    case 1: {  // ComputeTasks: one lock for the whole batch
      auto& m = std::get<1>(wm);
      {
        auto guard = co_await state_mutex_->lock();
        for (auto& spec : m.tasks) {
          velmor_core::worker::append(instructions, state_->handle_event(ev::ComputeTask{std::move(spec)}, read_now()));
        }
      }
      auto executing = execute_instructions(std::move(instructions));
      co_await std::move(executing);
      co_return true;
    }
    case 5:
      VELMOR_INFO("lifecycle", fmt::format("Worker received close request: {}",
                                           velmor_base::escape_line(std::get<5>(wm).reason)));
      co_return false;
    case 8: {
      ReceivedTransfer t = received_decoded(std::move(std::get<8>(wm)), spans::now_ns());
      auto applying = process_received_keys(std::move(t), receive_handles());
      co_await std::move(applying);
      co_return true;
    }
    case 9: {
      auto answering = answer_log_query(std::get<9>(wm));
      co_await std::move(answering);
      co_return true;
    }
    case 10:
      answer_span_query(std::get<10>(wm));
      co_return true;
    default:
      break;
  }
  std::optional<WorkerEvent> event = event_of(wm);
  if (!event) co_return true;
  {
    auto guard = co_await state_mutex_->lock();
    instructions = state_->handle_event(std::move(*event), read_now());
  }
  auto executing = execute_instructions(std::move(instructions));
  co_await std::move(executing);
  co_return true;
}

// ---- results -----------------------------------------------------------------------------------

namespace {

// At most this many results are taken per wake-up of the result loop: one state-lock hold
// covers them all, so the bound keeps that hold short under a flood of finished tasks.
constexpr size_t kResultBatch = 128;

}  // namespace

// Applies one finished execution to the state (the caller holds the state lock) and appends
// the state machine's instructions to `out`; a stale result only leaves a debug line.
void Worker::apply_result(ExecuteResult& r, const Now& at, Instructions& out) {
  WorkerStateData& s = *state_;
  if (!s.cancelled_executing.empty()) s.cancelled_executing.erase(r.key);
  auto it = s.tasks.find(r.key);
  const bool stale = it == s.tasks.end() || it->second.dispatch_id != r.dispatch_id;
  const bool released = !stale && it->second.state == velmor_core::WorkerTaskState::Released;
  std::optional<WorkerEvent> event;
  if (auto* ok = r.outcome.success()) {
    if (stale) {
      VELMOR_DEBUG("velmor_worker::loops", fmt::format("Discarding stale result for {} (freed or dispatch superseded)",
                                                       r.key.view()));
      return;
    }
    if (released) {
      event.emplace(ev::TaskComplete{r.key, ok->nbytes, ok->thread_id, {}});
    } else {
      mc::bump(mc::worker.tasks_executed);
      // While the spill disk refuses writes only the tasks bound memory: the result and the next
      // start are weighed against the process as it is now, not as the last heartbeat saw it.
      if (s.spill_failures != 0) {
        if (auto rss = sysinfo::read_resident_bytes()) {
          velmor_worker::heartbeat::store_memory_sample(s, *rss, std::nullopt, velmor_core::ByteBlock::cached_bytes());
        }
      }
      auto span = spans::span_with_key("worker.store_data", r.key.view(), r.trace_ctx.trace_id, r.trace_ctx.span_id);
      std::optional<std::string> superseded = s.store_data(r.key, std::move(ok->value), ok->nbytes, at);
      if (superseded) {
        execute_common_instruction(common_sinks(),
                                   velmor_core::worker::instr::DeleteSpillFile{std::move(*superseded)});
      }
      std::vector<velmor_core::Startstop> startstops = std::move(ok->startstops);
      if (auto t = s.tasks.find(r.key); t != s.tasks.end() && !t->second.dependencies.empty() &&
                                        (!s.transfer_startstops.empty() || !s.unspill_startstops.empty())) {
        std::vector<TaskKey> deps(t->second.dependencies.begin(), t->second.dependencies.end());
        for (const auto& d : deps) {
          if (auto f = s.transfer_startstops.find(d); f != s.transfer_startstops.end()) {
            startstops.push_back(f->second);
            s.transfer_startstops.erase(f);
          }
          if (auto f = s.unspill_startstops.find(d); f != s.unspill_startstops.end()) {
            startstops.push_back(f->second);
            s.unspill_startstops.erase(f);
          }
        }
      }
      event.emplace(ev::TaskComplete{r.key, ok->nbytes, ok->thread_id, std::move(startstops)});
    }
  } else {
    auto* failed = r.outcome.failure();
    if (stale) {
      VELMOR_DEBUG("velmor_worker::loops", fmt::format("Discarding stale error for {} (freed or dispatch superseded)",
                                                       r.key.view()));
      return;
    }
    if (!released) {
      VELMOR_ERROR("execution", fmt::format("Task {} failed:\n{}", r.key.view(),
                                            velmor_base::escape_line(failed->traceback)));
      mc::bump(mc::worker.tasks_failed);
    }
    event.emplace(ev::TaskFailed{r.key, std::move(failed->exception), std::move(failed->traceback)});
  }
  auto span = spans::span_with_key("worker.handle_event", r.key.view(), r.trace_ctx.trace_id, r.trace_ctx.span_id);
  Instructions instructions = s.handle_event(std::move(*event), at);
  if (out.empty()) {
    out = std::move(instructions);
  } else {
    out.reserve(out.size() + instructions.size());
    for (auto& i : instructions) out.push_back(std::move(i));
  }
}

// Every result already queued is taken per wake-up and applied under one hold of the state
// lock, in arrival order; their instructions are then carried out together, in the same order.
rt::Task<void> Worker::result_loop(rt::Receiver<ExecuteResult> results) {
  if (direct_channel(*comm_) != nullptr) {
    auto direct = direct_result_loop(std::move(results));
    co_await std::move(direct);
    co_return;
  }
  for (;;) {
    std::vector<ExecuteResult> batch = co_await results.recv_many(kResultBatch);
    if (batch.empty()) co_return;
    auto applying = apply_results(batch);
    co_await std::move(applying);
  }
}

rt::Task<void> Worker::apply_results(std::vector<ExecuteResult>& batch) {
  Instructions instructions;
  {
    auto guard = co_await state_mutex_->lock();
    // The executors' queue follows the durations they measure.
    state_->execute_depth = execute_tx_->depth();
    for (auto& r : batch) apply_result(r, read_now(), instructions);
  }
  batch.clear();
  auto executing = execute_instructions(std::move(instructions));
  co_await std::move(executing);
}

namespace {

struct DirectResults : DirectGate {
  explicit DirectResults(rt::Sender<ExecuteResult> loop) : to_loop(std::move(loop)) {}
  rt::Sender<ExecuteResult> to_loop;
};

// With everything handed over, the results queue ends (its executors gone) without a result:
// the result loop then drains what was handed to it and ends too.
rt::Task<void> watch_results_end(std::shared_ptr<rt::Receiver<ExecuteResult>> results,
                                 std::shared_ptr<DirectResults> d) {
  while (std::optional<ExecuteResult> r = co_await results->recv()) {
    d->unhandled.fetch_add(1, std::memory_order_relaxed);
    (void)d->to_loop.push(std::move(*r));
  }
  d->to_loop.close();
}

}  // namespace

// With an in-process scheduler connection, an executor thread applies the results it finished
// itself and hands the instructions on (the next tasks to the executors, the news to the
// scheduler) without waking this worker's loop; see DirectGate for when it hands them to the
// loop instead.
rt::Task<void> Worker::direct_result_loop(rt::Receiver<ExecuteResult> results) {
  auto [to_loop, from_executors] = rt::make_queue<ExecuteResult>();
  auto d = std::make_shared<DirectResults>(std::move(to_loop));
  const DirectGate::StopOnExit stop{*d};
  auto shared_results = std::make_shared<rt::Receiver<ExecuteResult>>(std::move(results));
  rt::spawn_detached(executor_, watch_results_end(shared_results, d));
  const velmor_base::log::Pipeline* output = velmor_base::log::thread_output();
  // The worker outlives every hand-over: none runs once this loop has ended.
  shared_results->deliver_to([d, output, self = this](std::span<ExecuteResult> batch) {
    std::lock_guard<std::mutex> lock(d->m);
    if (d->may_apply()) {
      if (std::optional<rt::AsyncMutexGuard> guard = self->state_mutex_->try_lock()) {
        Instructions instructions;
        velmor_base::log::LentOutputScope lent(output);
        self->state_->execute_depth = self->execute_tx_->depth();
        for (auto& r : batch) self->apply_result(r, read_now(), instructions);
        std::vector<OutboundMessage> values;
        take_shared_client_values(*self->state_, instructions, values);
        guard.reset();
        hand_over_batches(self->common_sinks(), instructions, std::move(values));
        if (!instructions.empty()) {
          d->unhandled.fetch_add(1, std::memory_order_relaxed);
          rt::spawn_detached(self->executor_, run_left_over(d, self->weak_from_this(), std::move(instructions)));
        }
        return true;
      }
    }
    for (auto& r : batch) {
      d->unhandled.fetch_add(1, std::memory_order_relaxed);
      (void)d->to_loop.push(std::move(r));
    }
    return true;
  });
  for (;;) {
    std::vector<ExecuteResult> batch = co_await from_executors.recv_many(kResultBatch);
    if (batch.empty()) co_return;
    const uint64_t n = batch.size();
    auto applying = apply_results(batch);
    co_await std::move(applying);
    d->unhandled.fetch_sub(n, std::memory_order_release);
  }
}

// ---- spill, unspill, I/O check -----------------------------------------------------------------

rt::Task<void> Worker::unspill_loop(rt::Receiver<UnspillResult> results) {
  for (;;) {
    std::optional<UnspillResult> r = co_await results.recv();
    if (!r) co_return;
    Instructions instructions;
    {
      auto guard = co_await state_mutex_->lock();
      WorkerStateData& s = *state_;
      if (!r->result) {
        instructions = s.handle_event(ev::UnspillFailed{r->key, r->result.error()}, read_now());
      } else {
        s.unspill_count = sat_add(s.unspill_count, 1);
        s.unspill_bytes = sat_add(s.unspill_bytes, r->logical_bytes);
        s.unspill_compressed_bytes = sat_add(s.unspill_compressed_bytes, r->compressed_bytes);
        s.read_ns = sat_add(s.read_ns, r->read_ns);
        s.decompress_ns = sat_add(s.decompress_ns, r->decompress_ns);
        s.deserialize_ns = sat_add(s.deserialize_ns, r->deserialize_ns);
        auto& p = spill_prefix_entry(s.spill_prefixes, velmor_core::key_split(r->key.view()));
        p.unspill_keys = sat_add(p.unspill_keys, 1);
        p.unspill_logical_bytes = sat_add(p.unspill_logical_bytes, r->logical_bytes);
        p.unspill_read_ns = sat_add(p.unspill_read_ns, r->read_ns);
        p.unspill_decompress_ns = sat_add(p.unspill_decompress_ns, r->decompress_ns);
        p.unspill_deserialize_ns = sat_add(p.unspill_deserialize_ns, r->deserialize_ns);
        s.unspill_startstops.insert_or_assign(
            r->key, velmor_core::Startstop{velmor_core::StartstopAction::Disk, r->started_ns, r->finished_ns});
        instructions = s.handle_event(ev::UnspillComplete{r->key, std::move(r->result).value()}, read_now());
      }
    }
    auto executing = execute_instructions(std::move(instructions));
    co_await std::move(executing);
    r.reset();
  }
}

rt::Task<void> wake_io_check_after(rt::Sender<IoCheck> tx, uint64_t delay_ns) {
  co_await rt::sleep_for(std::chrono::nanoseconds(delay_ns));
  (void)tx.push(IoCheck{});
}

std::optional<uint64_t> spill_retry_wake(WorkerStateData& s, uint64_t steady_ns) {
  if (!s.spill_backing_off(steady_ns) || s.spill_retry_at_ns == s.spill_retry_armed_ns) return std::nullopt;
  s.spill_retry_armed_ns = s.spill_retry_at_ns;
  return s.spill_retry_at_ns - steady_ns;
}

rt::Task<void> Worker::spill_loop(rt::Receiver<SpillOutcome> outcomes) {
  for (;;) {
    std::optional<SpillOutcome> o = co_await outcomes.recv();
    if (!o) co_return;
    Instructions instructions;
    std::optional<uint64_t> retry_in_ns;
    {
      auto guard = co_await state_mutex_->lock();
      WorkerStateData& s = *state_;
      if (!o->outcome) {
        const velmor_core::worker::Now now = read_now();
        instructions = s.handle_event(ev::SpillFailed{o->key, o->outcome.error()}, now);
        retry_in_ns = spill_retry_wake(s, now.steady_ns);
      } else {
        const SpillSuccess& w = o->outcome.value();
        metrics_->measured_disk_bandwidth.store(
            updated_bandwidth(metrics_->measured_disk_bandwidth.load(), w.compressed_bytes, w.write_ns));
        count_spill(s, o->key, w);
        instructions = s.handle_event(ev::SpillComplete{o->key, std::move(o->path)}, read_now());
      }
    }
    if (retry_in_ns) rt::spawn_detached(executor_, wake_io_check_after(io_check_tx_, *retry_in_ns));
    auto executing = execute_instructions(std::move(instructions));
    co_await std::move(executing);
  }
}

rt::Task<void> Worker::io_check_loop(rt::Receiver<IoCheck> wakeups) {
  for (;;) {
    std::optional<IoCheck> first = co_await wakeups.recv();
    if (!first) co_return;
    while (wakeups.try_recv()) {
    }
    Instructions instructions;
    {
      auto guard = co_await state_mutex_->lock();
      state_->now_ = read_now();
      instructions = velmor_core::worker::handlers::spill::maybe_do_io(*state_);
    }
    if (!instructions.empty()) {
      auto executing = execute_instructions(std::move(instructions));
      co_await std::move(executing);
    }
  }
}

// ---- peers -------------------------------------------------------------------------------------

namespace {

// At most this many frames of one connection are decompressed or applied at once.
constexpr uint64_t kPeerFramePermits = 8;
// A connection stops reading while this many of its frames wait or are being decompressed, so
// a fast sender cannot queue unbounded compressed data on the receiver.
constexpr uint64_t kPeerFramesQueued = 16;

struct PeerConnection {
  std::shared_ptr<rt::Semaphore> permits = std::make_shared<rt::Semaphore>(kPeerFramePermits);
  std::shared_ptr<rt::Semaphore> queued = std::make_shared<rt::Semaphore>(kPeerFramesQueued);
};

uint64_t frame_wire_bytes(const velmor_comm::CompressedReceiveData& rec) {
  uint64_t n = 0;
  for (const auto& k : rec.keys) {
    n = sat_add(n, k.header.size());
    for (const auto& b : k.buffers) n = sat_add(n, b.size());
  }
  return n;
}

struct DecompressJob {
  velmor_base::Result<velmor_core::Message, velmor_comm::ReceiveDataDecompressError> result =
      velmor_base::Err(velmor_comm::ReceiveDataDecompressError{});
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  bool failed = false;
  std::string failure;
};

// Set by tests: the next decompression job fails as if it had crashed.
std::atomic<bool> g_fail_next_decompress_job{false};

rt::Task<void> handle_peer_request(velmor_comm::CompressedReceiveData rec, uint64_t received_ns, uint64_t wire_bytes,
                                   PeerConnection conn, rt::SemaphorePermit queued, Worker::ReceiveHandles h) {
  const size_t n_keys = rec.keys.size();
  const std::string from(rec.source.view());
  const std::string to(rec.target.view());
  // The frame's in-flight bytes pass to this task: whatever happens below gives them back once.
  InflightRelease inflight(rec.inflight.hand_over());
  auto acquiring = conn.permits->acquire();
  std::optional<rt::SemaphorePermit> permit = co_await std::move(acquiring);
  auto pool = h.sinks.pool;
  auto job = [rec = std::move(rec)]() mutable {
    DecompressJob out;
    if (g_fail_next_decompress_job.exchange(false)) {
      out.failed = true;
      out.failure = "decompression job ended abnormally";
      return out;
    }
    out.start_ns = spans::now_ns();
    out.result = velmor_comm::decompress(std::move(rec));
    out.end_ns = spans::now_ns();
    if (out.result && !std::holds_alternative<Message::ToWorker>(out.result.value())) {
      out.failed = true;
      out.failure = "decompressed frame is not a data transfer";
    }
    return out;
  };
  auto running = rt::spawn_blocking(*pool, std::move(job));
  DecompressJob done = co_await std::move(running);
  queued.release();
  if (done.failed) {
    VELMOR_ERROR("transfers", fmt::format("peer receive decompress task failed {} -> {} (keys={}, wire_bytes={}): {}",
                                          velmor_base::escape_line(from), velmor_base::escape_line(to), n_keys,
                                          wire_bytes, done.failure));
    co_return;
  }
  if (!done.result) {
    auto& e = done.result.error();
    inflight.give_back();
    VELMOR_ERROR("transfers", fmt::format("peer receive decompress failed {} -> {} (keys={}, wire_bytes={}): {}",
                                          velmor_base::escape_line(std::string(e.source.view())),
                                          velmor_base::escape_line(std::string(e.target.view())), n_keys, wire_bytes,
                                          velmor_base::escape_line(e.message)));
    SchedulerMessage::TransferFailed f;
    f.keys = std::move(e.keys);
    f.from_worker = std::move(e.source);
    f.to_worker = std::move(e.target);
    f.reason = "peer receive decompress failed: " + e.message;
    (void)h.sinks.outbound_tx.push(SchedulerMessage(std::move(f)));
    co_return;
  }
  auto& tw = std::get<Message::ToWorker>(done.result.value());
  auto* rd = std::get_if<velmor_core::to_worker::ReceiveData>(&tw.msg);
  if (!rd) {
    VELMOR_ERROR("transfers", fmt::format("peer receive decompress task failed {} -> {} (keys={}, wire_bytes={}): {}",
                                          velmor_base::escape_line(from), velmor_base::escape_line(to), n_keys,
                                          wire_bytes, "decompressed frame is not a data transfer"));
    co_return;
  }
  ReceivedTransfer t = received_decoded(std::move(*rd), received_ns, std::move(inflight));
  t.wire_bytes = wire_bytes;
  t.queue_ns = done.start_ns > received_ns ? done.start_ns - received_ns : 0;
  t.decompress_ns = done.end_ns > done.start_ns ? done.end_ns - done.start_ns : 0;
  auto applying = process_received_keys(std::move(t), std::move(h));
  co_await std::move(applying);
  (void)permit;
}

rt::Task<void> peer_connection(velmor_comm::PendingConnection pending, Worker::ReceiveHandles h) {
  auto comm_r = co_await std::move(pending);
  if (!comm_r) {
    VELMOR_DEBUG("velmor_worker::loops", fmt::format("Peer handshake failed: {}", comm_r.error().display()));
    co_return;
  }
  std::shared_ptr<velmor_comm::Comm> comm = std::move(comm_r).value();
  // Peers send data transfers and never register: their frames take any size.
  velmor_comm::peer_registered(*comm);
  PeerConnection conn;
  for (;;) {
    // Hold off reading while the connection's frames already fill the queue.
    auto reserving = conn.queued->acquire();
    std::optional<rt::SemaphorePermit> slot = co_await std::move(reserving);
    auto receiving = comm->recv_raw();
    auto raw = co_await std::move(receiving);
    if (!raw) {
      if (raw.error().kind == velmor_comm::CommError::Kind::ChannelClosed) {
        VELMOR_DEBUG("transfers", "peer receive connection closed");
      } else {
        VELMOR_WARN("transfers", fmt::format("peer receive failed: {}", raw.error().debug()));
      }
      co_return;
    }
    const uint64_t received_ns = spans::now_ns();
    velmor_comm::RawMessage& m = raw.value();
    if (m.is_decoded()) {
      Message& msg = *std::get<0>(m.v);
      auto* tw = std::get_if<Message::ToWorker>(&msg);
      auto* rd = tw ? std::get_if<velmor_core::to_worker::ReceiveData>(&tw->msg) : nullptr;
      if (!rd) {
        VELMOR_WARN("velmor_worker::dispatch", "Received unexpected message type on peer connection");
        continue;
      }
      ReceivedTransfer t = received_decoded(std::move(*rd), received_ns);
      auto applying = process_received_keys(std::move(t), h);
      co_await std::move(applying);
      continue;
    }
    auto& rec = std::get<1>(m.v);
    const uint64_t wire = frame_wire_bytes(rec);
    rt::spawn_detached(h.sinks.executor,
                       handle_peer_request(std::move(rec), received_ns, wire, conn, std::move(*slot), h));
  }
}

}  // namespace

void fail_next_decompress_job_for_tests() { g_fail_next_decompress_job.store(true); }

rt::Task<void> Worker::peer_loop(std::shared_ptr<velmor_comm::Listener> listener) {
  for (;;) {
    auto accepting = listener->accept();
    auto pending = co_await std::move(accepting);
    if (!pending) {
      VELMOR_DEBUG("velmor_worker::loops", fmt::format("Peer listener closed: {}", pending.error().debug()));
      co_return;
    }
    rt::spawn_detached(executor_, peer_connection(std::move(pending).value(), receive_handles()));
  }
}

}  // namespace velmor_worker
